// The command table (from tools/commands.def), the usage texts and the exit
// codes of the command. main, `kestrovan --help` and ./kv all take the list
// of commands from commands.def; each command's help and run live in its
// group's file (tools/cmd_<name>.cpp).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "hostio/status.h"

namespace kvtool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // the module or the check of its answers failed
constexpr int kExitUsage = 2;  // bad command line

// The exit code of a job's status.
int ExitCode(Status status);

using CommandArgs = std::vector<std::string>;
using RunCommand = int (*)(const CommandArgs &args, std::ostream &out, std::ostream &err);

// Each command's help (what `kestrovan NAME --help` prints after the usage
// line) and run (the arguments after the name; an exit code), defined in its
// group's file.
#define KV_COMMAND(name, synopsis, summary, paths, values) \
    namespace cmd_##name {                                 \
    extern const char kHelp[];                             \
    int Run(const CommandArgs &args, std::ostream &out, std::ostream &err); \
    }
#include "tools/commands.def"
#undef KV_COMMAND

struct Command {
    const char *name;
    const char *synopsis; // after "kestrovan NAME ", one line
    const char *summary;  // what it is for
    const char *paths;    // options that take a path, space-separated
    const char *values;   // options that take another value
    const char *help;
    RunCommand run;
};

// Every command, in the order of commands.def.
const std::vector<Command> &Commands();
// Null for an unknown name.
const Command *FindCommand(const std::string &name);
// Whether `option` of the command takes a value (a path or another).
bool TakesValue(const Command &command, const std::string &option);
// "(commands: demo, explain, ...)".
std::string CommandList();

// The synopsis of every command; with full, what each one is for.
void PrintUsage(std::ostream &out, bool full);
// A command's own help; false for an unknown command.
bool PrintCommandHelp(std::ostream &out, const std::string &command);
// "kestrovan <version> (Kestrovan.dll <version>)".
void PrintVersion(std::ostream &out);

// "kestrovan: <message>" and the synopsis (of `command` when given) on err;
// returns kExitUsage.
int UsageError(std::ostream &err, const std::string &message, const std::string &command = "");

} // namespace kvtool
