// kestrovan: the module's command-line companion.
#include <iostream>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "tools/check.h"
#include "demo/demo.h"
#include "tools/explain.h"
#include "hostio/host.h"
#include "machine/machine.h"
#include "hostio/safe_output.h"
#include "tools/size.h"
#include "tools/usage.h"

namespace {

constexpr char kCommands[] = "(commands: demo, explain, size, check, machine, backup, restore, verify)";

int Run(int argc, char **argv) {
    using namespace kvtool;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return UsageError(std::cerr, "no command given");
    const std::string command = args[0];
    args.erase(args.begin());

    if (command == "--help" || command == "-h" || command == "help") {
        if (args.empty()) {
            PrintUsage(std::cout, true);
            return kExitOk;
        }
        if (args.size() == 1 && PrintCommandHelp(std::cout, args[0])) return kExitOk;
        return UsageError(std::cerr, "no help for '" + args[0] + "' " + kCommands);
    }
    if (command == "--version") {
        if (!args.empty()) return UsageError(std::cerr, "--version takes no arguments");
        PrintVersion(std::cout);
        return kExitOk;
    }
    if (command == "explain") return RunExplain(args, std::cout, std::cerr);
    if (command == "size") return RunSize(args, std::cout, std::cerr);
    if (command == "backup") return RunBackup(args, std::cout, std::cerr);
    if (command == "restore") return RunRestore(args, std::cout, std::cerr);
    if (command == "verify") return RunVerify(args, std::cout, std::cerr);
    if (command == "check") {
        CheckOptions options;
        std::string error;
        if (!ParseCheckArgs(args, &options, &error)) return UsageError(std::cerr, error, "check");
        if (options.help) return PrintCommandHelp(std::cout, "check"), kExitOk;
        std::unique_ptr<HostBackend> host = MakeHostBackend();
        return RunCheck(options, *host, std::cout, std::cerr);
    }
    if (command == "machine") return RunMachine(args, std::cout, std::cerr);
    if (command == "demo") {
        DemoOptions options;
        std::string error;
        if (!ParseDemoArgs(args, &options, &error)) return UsageError(std::cerr, error, "demo");
        if (options.help) return PrintCommandHelp(std::cout, "demo"), kExitOk;
        // Standard output carries the data; the report goes beside it.
        const bool dataOut = options.jsonPath == "-" || options.pngPath == "-";
        if (dataOut) UseBinaryStdout();
        std::unique_ptr<HostBackend> host = MakeHostBackend();
        return RunDemo(options, *host, dataOut ? std::cerr : std::cout, std::cerr, std::cout);
    }
    return UsageError(std::cerr, "unknown command '" + command + "' " + kCommands);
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
    if (!FlushChecked(std::cout, "standard output", &error) && status == kExitOk) {
        std::cerr << "kestrovan: " << error << "\n";
        status = kExitFailed;
    }
    return status;
}
