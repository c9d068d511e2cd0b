// The demo's backups: after the tracking cycle, a small volume of its own
// behind the module, real bytes written to its image, and three backups into
// a repository, the second ending as a crash right after the bitmap was
// handed back and recorded. The third must hold every block of rounds 2 and
// 3, and the restored image must equal the volume's.
#pragma once

#include <ostream>
#include <vector>

#include "hostio/host.h"
#include "demo/options.h"
#include "hostio/status.h"
#include "demo/picture.h"

namespace kvtool {

constexpr uint64_t kDemoBackupVolumeBytes = 64ull << 20;

// The module loaded, no volume mounted. kOk when the restore matched, kFailed
// when anything failed or differed.
Status RunDemoBackups(const DemoOptions &options, HostBackend &host, std::ostream &out, std::ostream &detail,
                   std::ostream &err, std::vector<PicturePanel> *panels);

} // namespace kvtool
