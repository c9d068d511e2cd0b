// The demo's files: the run as JSON (--json) and the picture (--png), each
// to a path (whole or not at all) or to standard output ("-").
#pragma once

#include <ostream>
#include <vector>

#include "demo/options.h"
#include "hostio/status.h"
#include "demo/picture.h"
#include "demo/report.h"

namespace kvtool {

// out takes the "written to" lines, err the failures, data what "-" writes.
// kOk when every file asked for was written, else kFailed.
Status WriteDemoFiles(const DemoOptions &options, const DemoReport &report, const std::vector<PicturePanel> &panels,
                   const WritesOf &writes, std::ostream &out, std::ostream &err, std::ostream &data);

} // namespace kvtool
