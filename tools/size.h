// `kestrovan size`: what the module chooses for a volume of a given size.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kvtool {

// 0, or 2 for bad arguments and sizes the module cannot track.
int RunSize(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace kvtool
