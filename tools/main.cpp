// kestrovan: the module's command-line companion.
#include <iostream>
#include <string>
#include <vector>

#include "tools/demo.h"
#include "tools/explain.h"
#include "tools/host.h"
#include "tools/usage.h"

int main(int argc, char **argv) {
    using namespace kvtool;
    PrepareConsole();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return UsageError(std::cerr, "no command given");
    const std::string command = args[0];
    args.erase(args.begin());

    if (command == "--help" || command == "-h" || command == "help") {
        PrintUsage(std::cout, true);
        return kExitOk;
    }
    if (command == "explain") return RunExplain(args, std::cout, std::cerr);
    if (command == "demo") {
        DemoOptions options;
        std::string error;
        if (!ParseDemoArgs(args, &options, &error)) return UsageError(std::cerr, error);
        std::unique_ptr<HostBackend> host = MakeHostBackend();
        return RunDemo(options, *host, std::cout, std::cerr);
    }
    return UsageError(std::cerr, "unknown command '" + command + "'");
}
