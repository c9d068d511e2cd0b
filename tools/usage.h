// Usage texts and the exit codes of the command.
#pragma once

#include <ostream>
#include <string>

namespace kvtool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // the module or the check of its answers failed
constexpr int kExitUsage = 2;  // bad command line

// The synopsis of every command; with full, what each one is for.
void PrintUsage(std::ostream &out, bool full);
// A command's own help (demo, explain, size, check); false for an unknown command.
bool PrintCommandHelp(std::ostream &out, const std::string &command);
// "kestrovan <version> (Kestrovan.dll <version>)".
void PrintVersion(std::ostream &out);

// "kestrovan: <message>" and the synopsis (of `command` when given) on err;
// returns kExitUsage.
int UsageError(std::ostream &err, const std::string &message, const std::string &command = "");

} // namespace kvtool
