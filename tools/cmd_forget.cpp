// `kestrovan forget`: the retention of a repository (backup/forget.h), and
// what the command prints.
#include <string>
#include <vector>

#include "backup/forget.h"
#include "tools/commands.h"

namespace kvtool {

namespace cmd_forget {

// Reads the retention rules for one repository into ForgetOptions and passes them to Forget, whose
// result becomes the exit status. Each option is checked as it is read; the rules that need the
// whole command line, exactly one repository and at least one keep rule, are checked after the
// loop. Forget is called only when all of this has passed.
extern const char kHelp[] =
    "\n"
    "Keeps the newest backups of REPO and forgets the older ones: the oldest\n"
    "backup kept becomes a full copy of its image (the chain it built on merged\n"
    "into it), every backup before it goes, and so does the data no kept backup\n"
    "needs. Each kept backup keeps its number and restores as before; the next\n"
    "backup is still an increment. Killed at any point, the repository still\n"
    "restores every backup it holds, and the next forget or backup finishes or\n"
    "undoes the step (docs/backup-repository.md).\n"
    "\n"
    "  --keep-last N           keep the N newest backups\n"
    "  --keep-within DURATION  keep the backups made within DURATION of now:\n"
    "                          numbers with units s, m, h, d, w (seconds,\n"
    "                          minutes, hours, days, weeks), as 7d, 12h, 1d12h\n"
    "  --dry-run               print what would go and change nothing\n"
    "  --quiet                 no progress line on standard error\n"
    "\n"
    "With both rules a backup either keeps stays. The newest backup always\n"
    "stays, and so does every backup after the oldest one kept. A backup made\n"
    "before backups recorded their time is never too old for --keep-within.\n"
    "\n"
    "Exit status: 0, 1 when the storage failed, 2 for a bad command line, no\n"
    "repository, another backup or forget running on it, or a kept backup that\n"
    "does not restore.\n";

int Run(const CommandArgs &args, std::ostream &out, std::ostream &err) {
    ForgetOptions o;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Takes effect when the loop reaches it, so an error further left is reported instead, and
        // a --help right after --keep-last is read as that option's value.
        if (a == "--help" || a == "-h") return PrintCommandHelp(out, "forget"), kExitOk;
        if (a == "--dry-run") {
            o.dryRun = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (TakesValue(*FindCommand("forget"), a)) {
            // Which options take a value comes from the command's entry, not from a list here. The
            // last branch below handles whatever is neither --keep-last nor --keep-within, so
            // another valued option needs its own branch before it.
            if (i + 1 >= args.size()) return UsageError(err, a + " needs a value", "forget");
            const std::string &v = args[++i];
            if (a == "--keep-last") {
                uint64_t n = 0;
                // Nine digits at most keep n at 999999999 or less, which fits the uint32_t it is
                // cast to below.
                bool digits = !v.empty() && v.size() <= 9;
                // The comma makes both assignments the loop's body. "12" gives 1, then 1 * 10 + 2
                // = 12; after a character that is no digit, n is meaningless but digits stays
                // false and the value is refused.
                for (char c : v) digits = digits && c >= '0' && c <= '9', n = n * 10 + static_cast<uint64_t>(c - '0');
                if (!digits || n == 0) return UsageError(err, "--keep-last " + v + ": a count from 1", "forget");
                o.keepLast = static_cast<uint32_t>(n);
            } else if (a == "--keep-within") {
                if (!ParseDuration(v, &o.withinSeconds))
                    return UsageError(err, "--keep-within " + v + ": a duration such as 7d, 12h or 1d12h", "forget");
                o.keepWithin = true;
            } else if (!ParseForgetCrashPoint(v, &o.crashAt)) {
                return UsageError(err, "--crash-at " + v + ": mid-merge, before-commit, after-commit or mid-removal",
                                  "forget");
            }
        } else if (!a.empty() && a[0] == '-') {
            return UsageError(err, "unknown option '" + a + "'", "forget");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 1) return UsageError(err, "forget takes one repository", "forget");
    // A keepLast of 0 stands for no count rule, which is why --keep-last 0 is refused above; the
    // duration has a flag of its own.
    if (o.keepLast == 0 && !o.keepWithin) return UsageError(err, "forget needs --keep-last or --keep-within", "forget");
    o.repo = positional[0];
    ForgetResult result;
    return ExitCode(Forget(o, out, err, &result));
}

} // namespace cmd_forget

} // namespace kvtool
