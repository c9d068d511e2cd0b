#include "tools/usage.h"

namespace kvtool {

void PrintUsage(std::ostream &out, bool full) {
    out << "usage: kestrovan demo [--size BYTES] [--sector-size N] [--seed N] [--root DIR | --drive LETTER]\n"
           "                      [--json FILE] [--png FILE] [--trace]\n"
           "       kestrovan explain CODE... | --list\n";
    if (!full) {
        out << "(kestrovan --help tells more)\n";
        return;
    }
    out << "\n"
           "  demo      load the module, track writes on a simulated volume and read the\n"
           "            changed blocks back as a backup tool does (two rounds)\n"
           "  explain   the operation and the failed check behind a result code\n"
           "\n"
           "  --size BYTES      volume size, e.g. 64G (default), 1T, 512M, 1073741824\n"
           "  --sector-size N   the volume's bytes per sector (default 512)\n"
           "  --seed N          workload seed (default 1)\n"
           "  --root DIR        folder that holds the volume's root (default: a new\n"
           "                    temporary folder, removed afterwards)\n"
           "  --drive LETTER    drive letter of the volume (default Q)\n"
           "  --json FILE       write the changed extents of both rounds as JSON\n"
           "  --png FILE        draw the volume maps of both rounds as a PNG picture\n"
           "  --trace           show the module's debugger lines\n";
}

int UsageError(std::ostream &err, const std::string &message) {
    err << "kestrovan: " << message << "\n";
    PrintUsage(err, false);
    return kExitUsage;
}

} // namespace kvtool
