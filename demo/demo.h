// `kestrovan demo`: a backup host's whole job against the module, on a
// simulated volume whose device is the reference driver.
#pragma once

#include <ostream>

#include "hostio/host.h"
#include "demo/options.h"

namespace kvtool {

// out takes the report, err the failures, data what --json - and --png -
// write. 0 when every call succeeded and every answer checked out, 1 when the
// module failed or an answer did not, 2 for options this build or this
// machine cannot use (found before the module is loaded).
int RunDemo(const DemoOptions &options, HostBackend &host, std::ostream &out, std::ostream &err,
            std::ostream &data);

} // namespace kvtool
