// `kestrovan demo`: a backup host's whole job against the module, on a
// simulated volume whose device is the reference driver.
#pragma once

#include <ostream>

#include "tools/host.h"
#include "tools/options.h"

namespace kvtool {

// 0 when every call succeeded and both rounds' extents matched their writes,
// 1 when the module failed or an answer did not check out, 2 for options this
// build cannot use.
int RunDemo(const DemoOptions &options, HostBackend &host, std::ostream &out, std::ostream &err);

} // namespace kvtool
