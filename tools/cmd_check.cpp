// `kestrovan check`: the command over the check of tools/check.h.
#include <memory>
#include <string>

#include "hostio/host.h"
#include "tools/check.h"
#include "tools/commands.h"

namespace kvtool {
namespace cmd_check {

// The adjacent literals join into one string, and extern gives this const the external linkage it
// would otherwise lack. Backslashes are doubled for the compiler: the volume form prints as
// \\?\Volume{...}\. The options described here are parsed in ParseCheckArgs, so a change to one
// has to be made in both places.
extern const char kHelp[] =
    "\n"
    "Asks whatever driver answers on VOLUME (Q:, or \\\\?\\Volume{...}\\) whether it speaks\n"
    "the protocol Kestrovan.dll expects. The volume is opened as the module opens\n"
    "it; each request goes with the record the module builds, and each reply is\n"
    "held to the module's checks in their order: the line of a request says pass,\n"
    "or FAIL with the first check that failed and the code a host would get. Then\n"
    "the module itself runs a cycle on the volume. Last, request 9 asks the driver's\n"
    "contract version and capabilities (version 0, none: the driver does not say).\n"
    "\n"
    "By default only what loses nothing a backup relies on: request 5 (length),\n"
    "6 (bitmap info), 2 (take the bitmap) without its request 3, so the driver\n"
    "keeps the changes, and 7 (pause or resume) only to set the state it found.\n"
    "\n"
    "  --all                 requests 1, 3, 4 and 8 as well: request 3 makes the\n"
    "                        driver drop the changes it handed out, 4 clears them\n"
    "                        all, 8 ends the epoch and 1 starts one with the check's\n"
    "                        own tag; the next backup must be a full copy\n"
    "  --semantic            instead of the requests one by one, what a backup relies\n"
    "                        on: writes KVCHECK.TMP in the volume's root and checks\n"
    "                        two-phase clearing, the written-again rule, the\n"
    "                        continued status, the missed-writes bit, new epoch\n"
    "                        numbers and the snapshot's lifetime; it hands back the\n"
    "                        changes and ends the epoch: the next backup must be a\n"
    "                        full copy\n"
    "  --reference-driver    the reference driver answers instead of the volume's\n"
    "                        own (Windows: through the test kit; natively always:\n"
    "                        the stand-in's volume, a temporary folder or --root DIR)\n"
    "  --spoil-reply R:FAULT the reference driver spoils every reply to request R (1\n"
    "                        to 9) as the test kit's faults do: fail (the call\n"
    "                        fails), magic (cleared), short (0 bytes returned),\n"
    "                        status=N (bytes 4 to 7), or for request 2 part (only\n"
    "                        half of the bitmap at its address can be read); for\n"
    "                        trying the check itself\n"
    "  --break-rule RULE     the reference driver breaks one rule --semantic checks:\n"
    "                        clear-at-snapshot, forget-written-again, false-continue,\n"
    "                        never-missed, always-missed, reuse-epoch or\n"
    "                        snapshot-follows-writes; for trying the check itself\n"
    "\n"
    "Exit status: 0 when every reply passes and the module's cycle succeeds, 1 when\n"
    "one does not, 2 for a bad command line or a volume that cannot be opened.\n";

// Only parses, answers --help and passes the options on; the requests and their verdicts belong to
// RunCheck. The result of RunCheck is returned as the exit code directly, without the ExitCode
// mapping that the backup command applies to its Status.
int Run(const CommandArgs &args, std::ostream &out, std::ostream &err) {
    CheckOptions options;
    std::string error;
    // Parsing has to succeed before help is looked at, so a command line that ParseCheckArgs
    // rejects ends as a usage error even if it also asks for help.
    if (!ParseCheckArgs(args, &options, &error)) return UsageError(err, error, "check");
    if (options.help) return PrintCommandHelp(out, "check"), kExitOk;
    // Made only after the arguments are accepted, so neither a usage error nor --help creates a
    // host backend. The pointer owns it until Run returns, which covers the whole of RunCheck,
    // where it is used by reference.
    std::unique_ptr<HostBackend> host = MakeHostBackend();
    return RunCheck(options, *host, out, err);
}

} // namespace cmd_check
} // namespace kvtool
