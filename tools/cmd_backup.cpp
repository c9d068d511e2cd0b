// `kestrovan backup`, `restore` and `verify`: the backup engine (backup/)
// over a simulated machine (machine/), and what the commands print.
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/restore.h"
#include "backup/verify.h"
#include "hostio/file_io.h"
#include "hostio/host.h"
#include "machine/machine.h"
#include "tools/commands.h"
#include "tools/restore_serve.h"

namespace kvtool {

namespace {

// Reads a plain decimal backup number from 1 to 999999999 and accepts no sign, space or hex
// digits. *number is written only on success, so a refused text leaves the caller's value as it
// was.
bool ParseBackupNumber(const std::string &text, uint64_t *number) {
    // Nine characters at most keeps the value under 1,000,000,000, so the callers' casts of it to
    // uint32_t lose nothing; ten digits could pass 4,294,967,295. Leading zeros count too:
    // "0000000012" is refused for its length.
    if (text.empty() || text.size() > 9) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // "120" goes through 1, then 12, then 120.
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // Zero is refused because RestoreArgs::at uses it for "no --at given"; accepted here, "--at 0"
    // could not be told from leaving the option out.
    if (v == 0) return false;
    *number = v;
    return true;
}

// REPO, --to IMAGE, --at N, --force, --quiet, --serve, --socket PATH.
struct RestoreArgs {
    // Kept in command-line order: verify takes the first as the repository and the second as the
    // machine.
    std::vector<std::string> positional;
    std::string to, socket;
    // 0 when --at was not given, which the help texts define as the last backup. ParseBackupNumber
    // refuses 0, so a nonzero value means the option was there.
    uint64_t at = 0;
    bool force = false, quiet = false, help = false, serve = false;
};

// Shared by restore and verify. It stops at the first bad argument with *error set, and *r may
// then be partly filled. --help only sets a flag and parsing goes on, so a later bad option still
// wins over the help. How many positionals are right is left to each Run.
bool ParseRestoreArgs(const CommandArgs &args, const char *command, RestoreArgs *r, std::string *error) {
    // The std::string makes this a comparison of text; == on two char pointers would compare
    // addresses. With verify, --force and --serve skip their branches and go on to the tests
    // below.
    const bool allowTarget = std::string(command) == "restore";
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h") r->help = true;
        else if (a == "--force" && allowTarget) r->force = true;
        else if (a == "--serve" && allowTarget) r->serve = true;
        else if (a == "--quiet") r->quiet = true;
        else if (TakesValue(*FindCommand(command), a)) {
            // The comma operator fills *error and then yields false as the return value.
            if (i + 1 >= args.size()) return *error = a + " needs a value", false;
            // Advancing i consumes the value, so the loop does not look at it again and a value
            // that starts with '-' is taken as it stands: "--to -x" sets to to "-x".
            const std::string &v = args[++i];
            if (a == "--to") r->to = v;
            else if (a == "--socket") r->socket = v;
            else if (!ParseBackupNumber(v, &r->at)) return *error = "--at " + v + ": not a backup number", false;
        } else if (!a.empty() && a[0] == '-') {
            return *error = "unknown option '" + a + "'", false;
        } else {
            // An empty argument lands here as well, since the test above needs a first character
            // to look at.
            r->positional.push_back(a);
        }
    }
    return true;
}

} // namespace

namespace cmd_backup {

// A const at namespace scope has internal linkage by default; extern on the definition makes the
// text visible to other source files. Each command's namespace has its own kHelp and Run, so the
// names do not collide.
extern const char kHelp[] =
    "\n"
    "One backup of the simulated machine in DIR (kestrovan machine) into the\n"
    "repository REPO (made by the first backup; docs/backup-repository.md): opens\n"
    "the machine's volume through the module, takes the driver's bitmap, records\n"
    "it in the repository's change journal and copies every changed extent not\n"
    "yet in a durable backup. The first backup, and any the journal cannot vouch\n"
    "for, copies the whole volume and says why.\n"
    "\n"
    "It copies from a snapshot of the volume (kestrovan machine snapshot), so a\n"
    "restore is the volume exactly as at one instant while writers go on: the\n"
    "bitmap is handed back, the snapshot made, the bitmap handed back again;\n"
    "both are copied from the snapshot, and only the first is acknowledged, so\n"
    "the blocks written after the snapshot are copied again next time. The\n"
    "snapshot is deleted when the backup ends (a backup that died leaves its\n"
    "snapshot to the next backup of the repository to delete).\n"
    "\n"
    "  --live            copy the live image instead: exact only while nothing\n"
    "                    writes the volume\n"
    "  --keep-snapshot   leave the snapshot the backup copied from (its id is\n"
    "                    printed) for the caller: the volume as at the backup's\n"
    "                    instant, for kestrovan machine snapshot DIR export; the\n"
    "                    caller deletes it (the repository's next backup does too)\n"
    "  --crash-at POINT  end abruptly there, as a crash would: after-bitmap (the\n"
    "                    bitmap handed back and recorded), mid-copy, before-ack\n"
    "                    (data and manifest durable, not acknowledged), or\n"
    "                    before-record (handed back, not recorded yet)\n"
    "  --drive LETTER    the drive the machine's volume is mounted as (default M;\n"
    "                    under Wine, drive M: is the machine's root folder)\n"
    "  --check-data      before building on the chain, read every data file of it\n"
    "                    and check each extent's checksum, as a restore does (a\n"
    "                    chain that fails gives a full copy); without it, each\n"
    "                    data file's size is checked\n"
    "  --quiet           no progress line on standard error\n"
    "\n"
    "Exit status: 0, 1 when the module or the storage failed, 2 for a bad command\n"
    "line, no machine in DIR, or a repository that is not of this volume or is\n"
    "damaged.\n";

// Turns the arguments into BackupOptions, checks the combinations once all are read, then hands
// the work to BackupMachine and maps its status to an exit code. Unlike ParseRestoreArgs, --help
// returns at once: "--help --bad" prints the help, "--bad --help" is a usage error.
int Run(const CommandArgs &args, std::ostream &out, std::ostream &err) {
    BackupOptions o;
    bool keep = false;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h") return PrintCommandHelp(out, "backup"), kExitOk;
        if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--check-data") {
            o.checkData = true;
        } else if (a == "--live") {
            o.live = true;
        } else if (a == "--keep-snapshot") {
            keep = true;
        } else if (TakesValue(*FindCommand("backup"), a)) {
            if (i + 1 >= args.size()) return UsageError(err, a + " needs a value", "backup");
            const std::string &v = args[++i];
            // ParseCrashPoint is given o.crashAt to fill as part of the condition. For a valid
            // point the condition is false, the --drive test then fails too, and the loop simply
            // moves on.
            if (a == "--to") o.repo = v;
            else if (a == "--crash-at" && !ParseCrashPoint(v, &o.crashAt))
                return UsageError(err, "--crash-at " + v + ": after-bitmap, mid-copy, before-ack or before-record",
                                  "backup");
            else if (a == "--drive") {
                // Exactly one character, so "Q:" is refused. The size test comes first so that
                // v[0] exists, and the cast matters because isalpha is undefined for negative char
                // values.
                if (v.size() != 1 || !std::isalpha(static_cast<unsigned char>(v[0])))
                    return UsageError(err, "--drive " + v + ": a letter", "backup");
                // Stored in upper case: "q" and "Q" give the same drive.
                o.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
            }
        } else if (!a.empty() && a[0] == '-') {
            return UsageError(err, "unknown option '" + a + "'", "backup");
        } else {
            positional.push_back(a);
        }
    }
    // These checks wait until the loop is done, so options and the folder may come in any order.
    if (positional.size() != 1) return UsageError(err, "backup takes one machine folder", "backup");
    // An empty value, as in --to "", counts as no repository.
    if (o.repo.empty()) return UsageError(err, "backup needs --to REPO", "backup");
    if (keep && o.live)
        return UsageError(err, "--keep-snapshot keeps the snapshot a backup copies from: --live makes none", "backup");
    o.machine = positional[0];
    // Owned here for the whole call: BackupMachine gets only a reference, so the host must outlive
    // it.
    std::unique_ptr<HostBackend> host = MakeHostBackend();
    BackupResult result;
    const Status status = BackupMachine(o, *host, out, err, &result, keep);
    // Tested apart from status, so the id of a snapshot that was kept is printed even when the
    // backup failed; the caller needs it to delete the snapshot. An id of 0 means there is none to
    // report.
    if (keep && result.snapshot != 0)
        out << "kept snapshot " << result.snapshot << " (kestrovan machine snapshot " << o.machine << " export "
            << result.snapshot << " FILE; delete " << result.snapshot << ")\n";
    return ExitCode(status);
}

} // namespace cmd_backup

namespace cmd_restore {

extern const char kHelp[] =
    "\n"
    "Rebuilds the image as it was at backup N (default: the last) from the full\n"
    "copy and the increments of REPO: each block written once, from the newest\n"
    "backup that holds it, every extent read checked against its checksum. The\n"
    "image is written beside IMAGE under a temporary name and renamed when\n"
    "complete.\n"
    "\n"
    "With --serve, instead: backup N as an NBD export through nbdkit (Linux\n"
    "only), so a guest boots or a file system is mounted from it without\n"
    "restoring it first. Every extent it takes is checked before the export\n"
    "opens; a client's writes go to a throw-away overlay and never to the\n"
    "repository.\n"
    "\n"
    "  --at N         the backup to restore\n"
    "  --force        replace IMAGE when it exists\n"
    "  --quiet        no progress line on standard error\n"
    "  --serve        serve the backup instead of writing it\n"
    "  --socket PATH  the server's Unix socket (default backup-N.sock here);\n"
    "                 PATH.pid names the server once it accepts connections\n"
    "\n"
    "Exit status: 0, 1 when the storage failed, 2 for a bad command line, an\n"
    "existing IMAGE without --force, or a broken or damaged chain.\n";

// Two modes share one parser: with --serve the backup is handed to ServeBackup, otherwise
// RestoreImage writes it to --to. Options belonging to the other mode are refused instead of
// ignored.
int Run(const CommandArgs &args, std::ostream &out, std::ostream &err) {
    RestoreArgs r;
    std::string error;
    if (!ParseRestoreArgs(args, "restore", &r, &error)) return UsageError(err, error, "restore");
    // Looked at before the positionals are counted, so "restore --help" works without a
    // repository.
    if (r.help) return PrintCommandHelp(out, "restore"), kExitOk;
    if (r.positional.size() != 1) return UsageError(err, "restore takes one repository", "restore");
    if (r.serve) {
        if (!r.to.empty() || r.force) return UsageError(err, "--serve writes no image: no --to, no --force", "restore");
        // at is 0 without --at and otherwise at most 999999999, so the cast keeps its value.
        return ServeBackup(r.positional[0], static_cast<uint32_t>(r.at), r.socket, out, err);
    }
    if (!r.socket.empty()) return UsageError(err, "--socket is the socket of --serve", "restore");
    if (r.to.empty()) return UsageError(err, "restore needs --to IMAGE", "restore");
    // The driver never sees a restore's writes: onto a machine's own image
    // they would be in no later backup.
    const MachinePaths machine = MachinePathsOf(files::Parent(r.to));
    // A state file in the folder that holds the target marks it as a machine's folder. Only the
    // machine's image itself is refused, so another file name beside it passes this test. --force
    // does not lift the refusal, since it is not consulted here.
    if (files::Exists(machine.state) && files::SameFile(machine.image, r.to))
        return err << "kestrovan: restore: " << r.to << " is the image of the machine " << machine.dir
                   << ": write it through the machine, not around its driver\n",
               kExitUsage;
    // A null stream stands for no progress output; --quiet selects it.
    const RestoreOutcome o =
        RestoreImage(r.positional[0], static_cast<uint32_t>(r.at), r.to, r.force, r.quiet ? nullptr : &err);
    if (o.status != Status::kOk) return err << "kestrovan: restore: " << o.error << "\n", ExitCode(o.status);
    // Prints o.at, not r.at, because r.at is still 0 when the last backup was chosen by default.
    out << "restored backup " << o.at << " to " << r.to << " (" << o.volumeBytes << " bytes, " << o.bytesWritten
        << " bytes written from the repository, " << o.bytesRead << " bytes of its data read)\n";
    return kExitOk;
}

} // namespace cmd_restore

namespace cmd_verify {

extern const char kHelp[] =
    "\n"
    "With a machine: whether restoring backup N (default: the last) of REPO would\n"
    "give the image of the machine in DIR, without writing it: the backup's data,\n"
    "read and checked as a restore reads it, against the image's bytes there, and\n"
    "the image's allocated stretches elsewhere, where the backup holds zeros\n"
    "(its holes are equal unread).\n"
    "\n"
    "Without one: the repository's own integrity, as before trusting old\n"
    "backups: every manifest, every data file and every extent's checksum of\n"
    "every backup, and each backup's chain back to its full copy.\n"
    "\n"
    "  --at N     the backup to compare (with a machine)\n"
    "  --quiet    no progress line on standard error\n"
    "\n"
    "Exit status: 0 when they match (the repository is sound), 1 when they\n"
    "differ (a backup is damaged) or the storage failed, 2 for a bad command\n"
    "line, no repository, or, with a machine, a broken or damaged chain.\n";

// The number of positionals picks the mode: one checks the repository by itself through
// CheckRepository, two compare a backup with a machine's image through VerifyImage. Both end in
// kExitFailed when the data is found wrong, while a check that could not be carried out returns
// the code of its status.
int Run(const CommandArgs &args, std::ostream &out, std::ostream &err) {
    RestoreArgs r;
    std::string error;
    if (!ParseRestoreArgs(args, "verify", &r, &error)) return UsageError(err, error, "verify");
    if (r.help) return PrintCommandHelp(out, "verify"), kExitOk;
    if (r.positional.empty() || r.positional.size() > 2)
        return UsageError(err, "verify takes a repository and, to compare with, a machine", "verify");
    const std::string &repo = r.positional[0];
    std::ostream *progress = r.quiet ? nullptr : &err;
    if (r.positional.size() == 1) {
        // Refused because the repository check covers every backup, so a chosen number would have
        // no effect.
        if (r.at != 0) return UsageError(err, "--at compares one backup with a machine: name the machine", "verify");
        const RepositoryCheck c = CheckRepository(repo, progress);
        // This status tells whether the check itself could run. Damage found in a backup is
        // reported separately, in that backup's problem text below.
        if (c.status != Status::kOk) return err << "kestrovan: verify: " << c.error << "\n", ExitCode(c.status);
        size_t damaged = 0;
        // Goes through all the backups without stopping at a damaged one, so one run lists every
        // problem; the count then decides the exit code.
        for (const RepositoryCheck::Backup &b : c.backups) {
            if (b.problem.empty()) {
                out << "backup " << b.number << ": sound (" << (b.full ? "full copy" : "increment") << ", "
                    << b.dataBytes << " bytes of data)\n";
            } else {
                out << "backup " << b.number << ": DAMAGED: " << b.problem << "\n";
                ++damaged;
            }
        }
        if (damaged == 0)
            return out << c.backups.size() << " backups, " << c.bytesRead << " bytes of data checked: sound\n", kExitOk;
        out << damaged << " of " << c.backups.size() << " backups DAMAGED\n";
        return kExitFailed;
    }
    // What killed verifies of an earlier version, which restored to a
    // temporary file, left behind.
    files::RemoveStaleTemporaries(files::Join(files::TemporaryFolder(), "kestrovan-verify"));
    std::string image;
    // A machine whose image cannot be found counts as a bad command line, not as a mismatch, so
    // scripts can tell the two apart by exit code.
    if (!MachineImage(r.positional[1], &image, &error)) return err << "kestrovan: verify: " << error << "\n", kExitUsage;
    const VerifyOutcome o = VerifyImage(repo, static_cast<uint32_t>(r.at), image, progress);
    if (o.status != Status::kOk) return err << "kestrovan: verify: " << o.error << "\n", ExitCode(o.status);
    out << "backup " << o.at << " against the machine's image: " << o.dataCompared << " bytes of the backup's data compared, "
        << o.zerosChecked << " bytes of the image's checked for zeros, the rest holes\n";
    // UINT64_MAX stands for "no difference". Zero could not, because it is a real offset: images
    // that differ in their very first byte give 0.
    if (o.firstDifference == UINT64_MAX) return out << "match\n", kExitOk;
    out << "MISMATCH: first difference at byte " << o.firstDifference;
    // Different sizes are added to the message because they can explain the mismatch: volumeBytes
    // is what a restore would give, imageBytes what the machine has now.
    if (o.imageBytes != o.volumeBytes)
        out << " (the restored image holds " << o.volumeBytes << " bytes, the machine's " << o.imageBytes << ")";
    out << "\n";
    return kExitFailed;
}

} // namespace cmd_verify

} // namespace kvtool
