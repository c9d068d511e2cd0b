// The volume maps as a PNG picture, where the build has a PNG library.
#pragma once

#include <string>
#include <vector>

#include "tools/report.h"

namespace kvtool {

bool PictureAvailable();

// The maps one under the other, a gap between them; every cell a square of
// cellPixels, dark for unchanged, yellow to red by its share of changed blocks.
bool WritePicture(const std::string &path, const std::vector<VolumeMap> &maps, unsigned cellPixels,
                  std::string *error);

} // namespace kvtool
