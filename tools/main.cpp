// kestrovan: the module's command-line companion.
#include <iostream>
#include <string>
#include <vector>

#include "hostio/host.h"
#include "hostio/safe_output.h"
#include "tools/commands.h"

namespace {

int Run(int argc, char **argv) {
    using namespace kvtool;
    // Leaves out the program's name; the command is then taken off the front as well, so a
    // command's run function sees just its own arguments.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return UsageError(std::cerr, "no command given");
    const std::string command = args[0];
    args.erase(args.begin());

    if (command == "--help" || command == "-h" || command == "help") {
        if (args.empty()) {
            PrintUsage(std::cout, true);
            return kExitOk;
        }
        // An unknown name makes PrintCommandHelp return false and falls through to the error, as
        // do two or more names.
        if (args.size() == 1 && PrintCommandHelp(std::cout, args[0])) return kExitOk;
        return UsageError(std::cerr, "no help for '" + args[0] + "' " + CommandList());
    }
    if (command == "--version") {
        if (!args.empty()) return UsageError(std::cerr, "--version takes no arguments");
        PrintVersion(std::cout);
        return kExitOk;
    }
    if (const Command *c = FindCommand(command)) return c->run(args, std::cout, std::cerr);
    return UsageError(std::cerr, "unknown command '" + command + "' " + CommandList());
}

} // namespace

int main(int argc, char **argv) {
    using namespace kvtool;
    PrepareConsole();
    InstallInterruptCleanup();
    int status = Run(argc, argv);
    // A report that did not reach its reader (a closed pipe, a full disk) is
    // a failure, never a silent success.
    std::string error;
    // The flush stands first in the condition, so it happens whatever the status is. The exit code
    // changes only after a successful run, which lets an earlier failure keep its own code.
    if (!FlushChecked(std::cout, "standard output", &error) && status == kExitOk) {
        std::cerr << "kestrovan: " << error << "\n";
        status = kExitFailed;
    }
    return status;
}
