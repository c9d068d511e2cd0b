// `kestrovan demo`: a backup host's whole job against the module, on a
// simulated volume whose device is the reference driver.
#pragma once

#include <ostream>

#include "hostio/host.h"
#include "demo/options.h"
#include "hostio/status.h"

namespace kvtool {

// out takes the report, err the failures, data what --json - and --png -
// write. kOk when every call succeeded and every answer checked out, kFailed
// when the module failed or an answer did not, kBadInput for options this
// build or this machine cannot use (found before the module is loaded).
Status RunDemo(const DemoOptions &options, HostBackend &host, std::ostream &out, std::ostream &err,
            std::ostream &data);

} // namespace kvtool
