// Builds without a PNG library (the Windows cross-build): --png is refused.
#include "tools/picture.h"

namespace kvtool {

bool PictureAvailable() { return false; }

bool WritePicture(const std::string &, const std::vector<VolumeMap> &, unsigned, std::string *error) {
    *error = "PNG output is not available in this build";
    return false;
}

} // namespace kvtool
