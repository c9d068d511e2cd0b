// Usage text and the exit codes of the command.
#pragma once

#include <ostream>
#include <string>

namespace kvtool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // the module or the check of its answers failed
constexpr int kExitUsage = 2;  // bad command line

// The synopsis; with full, what every command and option does.
void PrintUsage(std::ostream &out, bool full);
// "kestrovan: <message>" and the synopsis on err; returns kExitUsage.
int UsageError(std::ostream &err, const std::string &message);

} // namespace kvtool
