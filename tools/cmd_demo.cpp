// `kestrovan demo`: a backup host's whole job against the module.
#include <memory>
#include <string>

#include "demo/demo.h"
#include "demo/options.h"
#include "hostio/host.h"
#include "tools/commands.h"

namespace kvtool {
namespace cmd_demo {

// Turns the arguments of the demo command into DemoOptions and passes them to RunDemo together
// with a host backend. Before anything is printed, Run settles which stream gets what: as soon as
// the JSON or the picture is sent to standard output, the report moves to the error stream.
// ExitCode then turns the result of RunDemo into the exit status.
extern const char kHelp[] =
    "\n"
    "Plays a backup tool against the module: loads it, opens a simulated volume\n"
    "whose device is the reference driver, starts tracking with a tag, and reads\n"
    "the changed blocks back after each round of writes, checking them against\n"
    "the writes. Between rounds 1 and 2 tracking is paused for a maintenance\n"
    "window and resumed; at the end the bitmap is cleared, the epoch ended and a\n"
    "new tag started.\n"
    "\n"
    "  --size BYTES      volume size, e.g. 64G (default), 1T, 512M, 1073741824; K,\n"
    "                    M, G, T and KiB ... TiB are binary, KB, MB, GB, TB decimal\n"
    "                    (64GB is 64 000 000 000 bytes); at least 1 MiB, at most\n"
    "                    16 TiB - 32 MiB (`kestrovan size` tells why)\n"
    "  --sector-size N   the volume's bytes per sector (default 512); the driver\n"
    "                    counts 512-byte units whatever this is\n"
    "  --seed N          workload seed (default 1)\n"
    "  --rounds N        backup rounds, 1 to 16 (default 2)\n"
    "  --workload MIX    the writes of each round: scattered, sequential, hot or\n"
    "                    mixed (default: all three)\n"
    "  --writes FILE     the writes from a file (- for standard input), one a line:\n"
    "                    ROUND OFFSET LENGTH, ROUND a number from 1 or `pause`,\n"
    "                    sizes as for --size (or hex with 0x), multiples of the\n"
    "                    sector size; # starts a comment\n"
    "  --root DIR        folder that holds the volume's root (native build; default:\n"
    "                    a new temporary folder, removed afterwards)\n"
    "  --drive LETTER    drive letter of the volume (default Q)\n"
    "  --json FILE       the whole run as JSON (- for standard output; the report\n"
    "                    then goes to standard error)\n"
    "  --png FILE        a picture of every round's changed blocks (- for standard\n"
    "                    output)\n"
    "  --trace           show the module's debugger lines (with --quiet too)\n"
    "  --quiet           print only the summary lines (and the trace, if asked)\n"
    "\n"
    "Exit status: 0 when every call succeeded and every round checked out, 1 when\n"
    "the module failed or an answer did not match the writes, 2 for a bad command\n"
    "line.\n";

int Run(const CommandArgs &args, std::ostream &out, std::ostream &err) {
    DemoOptions options;
    std::string error;
    if (!ParseDemoArgs(args, &options, &error)) return UsageError(err, error, "demo");
    // Looked at only once ParseDemoArgs has succeeded, so an error it reports comes before the
    // help. The comma operator drops what PrintCommandHelp gives and makes kExitOk the returned
    // value.
    if (options.help) return PrintCommandHelp(out, "demo"), kExitOk;
    // Standard output carries the data; the report goes beside it.
    const bool dataOut = options.jsonPath == "-" || options.pngPath == "-";
    // Has to come before the first byte is written: on Windows a text stream turns each newline
    // byte into two bytes, which would corrupt a PNG.
    if (dataOut) UseBinaryStdout();
    std::unique_ptr<HostBackend> host = MakeHostBackend();
    // With `--json -` the report goes to err and a pipe on standard output reads only the data;
    // without a `-` path it goes to out. The last argument is out in both cases. The backend is
    // owned here and lives until the run has returned.
    return ExitCode(RunDemo(options, *host, dataOut ? err : out, err, out));
}

} // namespace cmd_demo
} // namespace kvtool
