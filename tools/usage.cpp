/*
 * Holds the command line's help texts and prints them in three ways: the general usage, one
 * command's full help, and an error followed by a short reminder. Synopses are kept apart from the
 * long texts, because an error shows only the synopsis while help shows both. The commands are
 * matched by name in PrintCommandHelp and again in UsageError, and the general usage lists them by
 * hand, so a new command has to be added in each place. Everything goes to the stream the caller
 * passes.
 */
#include "tools/usage.h"

#include "machine/machine.h"

namespace kvtool {

namespace {

// Also the opening of the general usage, which continues right after it; the closing line break is
// therefore needed, and the "usage: " prefix must stay on the first line only.
const char kDemoSynopsis[] =
    "usage: kestrovan demo [--size BYTES] [--sector-size N] [--seed N] [--rounds N]\n"
    "                      [--workload scattered|sequential|hot|mixed | --writes FILE]\n"
    "                      [--root DIR | --drive LETTER] [--json FILE] [--png FILE] [--trace] [--quiet]\n";
// PrintUsage repeats this form and that of size in its own text rather than using the constants,
// so a changed argument has to be edited there too.
const char kExplainSynopsis[] = "usage: kestrovan explain CODE... | --list\n";
const char kSizeSynopsis[] = "usage: kestrovan size BYTES [--sector-size N]\n";
// The crash points are spelled out here and explained in kBackupHelp, while the general usage says
// only POINT; a new point belongs in both constants.
const char kBackupSynopsis[] =
    "usage: kestrovan backup DIR --to REPO [--crash-at after-bitmap|mid-copy|before-ack|before-record]\n"
    "                        [--drive LETTER] [--quiet]\n";
const char kRestoreSynopsis[] = "usage: kestrovan restore REPO --to IMAGE [--at N] [--force] [--quiet]\n";
const char kVerifySynopsis[] = "usage: kestrovan verify REPO DIR [--at N] [--quiet]\n";

// Like the other long texts it starts with an empty line, which separates it from the synopsis
// printed just before. The crash points are not listed in the order of a run: before-record, the
// last in the list, comes ahead of after-bitmap, because the bitmap is handed back first and
// recorded afterwards.
const char kBackupHelp[] =
    "\n"
    "One backup of the simulated machine in DIR (kestrovan machine) into the\n"
    "repository REPO (made by the first backup; docs/backup-repository.md): opens\n"
    "the machine's volume through the module, takes the driver's bitmap, records\n"
    "it in the repository's change journal and copies every changed extent not\n"
    "yet in a durable backup. The first backup, and any the journal cannot vouch\n"
    "for, copies the whole volume and says why.\n"
    "\n"
    "  --crash-at POINT  end abruptly there, as a crash would: after-bitmap (the\n"
    "                    bitmap handed back and recorded), mid-copy, before-ack\n"
    "                    (data and manifest durable, not acknowledged), or\n"
    "                    before-record (handed back, not recorded yet)\n"
    "  --drive LETTER    the drive the machine's volume is mounted as (default M;\n"
    "                    under Wine, drive M: is the machine's root folder)\n"
    "  --quiet           no progress line on standard error\n"
    "\n"
    "Exit status: 0, 1 when the module or the storage failed, 2 for a bad command\n"
    "line, no machine in DIR, or a repository that is not of this volume or is\n"
    "damaged.\n";

// Scripts can tell the failures apart by status: 1 is for storage that failed, 2 for a request
// that cannot be met as given, such as an existing IMAGE without --force or a damaged chain.
const char kRestoreHelp[] =
    "\n"
    "Rebuilds the image as it was at backup N (default: the last) from the full\n"
    "copy and the increments of REPO, checking every checksum. The image is\n"
    "written beside IMAGE under a temporary name and renamed when complete.\n"
    "\n"
    "  --at N     the backup to restore\n"
    "  --force    replace IMAGE when it exists\n"
    "  --quiet    no progress line on standard error\n"
    "\n"
    "Exit status: 0, 1 when the storage failed, 2 for a bad command line, an\n"
    "existing IMAGE without --force, or a broken or damaged chain.\n";

// Status 1 means something else here than for restore: the images were compared and differ.
const char kVerifyHelp[] =
    "\n"
    "Restores backup N (default: the last) of REPO to a temporary file and\n"
    "compares it with the image of the machine in DIR, printing the SHA-256 of\n"
    "both.\n"
    "\n"
    "Exit status: 0 when they match, 1 when they differ, 2 as for restore.\n";
// The nested brackets say that --spoil-reply goes with --reference-driver, and the dots that it
// may be repeated, once for each reply to spoil.
const char kCheckSynopsis[] = "usage: kestrovan check VOLUME [--all] [--reference-driver [--spoil-reply R:FAULT]...]\n";

const char kCheckHelp[] =
    "\n"
    "Asks whatever driver answers on VOLUME (Q:, or \\\\?\\Volume{...}\\) whether it speaks\n"
    "the protocol Kestrovan.dll expects. The volume is opened as the module opens\n"
    "it; each request goes with the record the module builds, and each reply is\n"
    "held to the module's checks in their order: the line of a request says pass,\n"
    "or FAIL with the first check that failed and the code a host would get. Then\n"
    "the module itself runs a cycle on the volume.\n"
    "\n"
    "By default only what loses nothing a backup relies on: request 5 (length),\n"
    "6 (bitmap info), 2 (take the bitmap) without its request 3, so the driver\n"
    "keeps the changes, and 7 (pause or resume) only to set the state it found.\n"
    "\n"
    "  --all                 requests 1, 3, 4 and 8 as well: request 3 makes the\n"
    "                        driver drop the changes it handed out, 4 clears them\n"
    "                        all, 8 ends the epoch and 1 starts one with the check's\n"
    "                        own tag; the next backup must be a full copy\n"
    "  --reference-driver    the reference driver answers instead of the volume's\n"
    "                        own (Windows: through the test kit; natively always:\n"
    "                        the stand-in's volume, a temporary folder or --root DIR)\n"
    "  --spoil-reply R:FAULT the reference driver spoils every reply to request R (1\n"
    "                        to 8) as the test kit's faults do: fail (the call\n"
    "                        fails), magic (cleared), short (0 bytes returned),\n"
    "                        status=N (bytes 4 to 7); for trying the check itself\n"
    "\n"
    "Exit status: 0 when every reply passes and the module's cycle succeeds, 1 when\n"
    "one does not, 2 for a bad command line or a volume that cannot be opened.\n";

// The defaults are plain text, not taken from DemoOptions: 64G, 512 bytes per sector, seed 1 and
// drive Q repeat its initial values and must be changed together with them. The upper size limit
// is also written out here, whereas the size command prints it through LargestVolumeText. A lone
// dash stands for a standard stream, and with --json it moves the report to standard error so that
// the JSON stays parseable.
const char kDemoHelp[] =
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

// Digits alone are ambiguous: 100 can be decimal 100 or hex 0x100, which is 256. The text promises
// the decimal reading unless only the hex one is a known code; a 0x prefix settles it.
const char kExplainHelp[] =
    "\n"
    "Tells which check of which operation gave a result code, and its name in\n"
    "kestrovan/codes.h. Codes are hex, with or without 0x (0x25D6696, 25D6696), or\n"
    "that name (VX_E_FILE_ACCESS_DENIED); a number of decimal digits alone is read\n"
    "as decimal unless only its hex reading is a code of the module.\n"
    "\n"
    "  --list   every code the module can return\n"
    "\n"
    "Exit status: 0 when every code is one of the module's, 1 when one is not, 2\n"
    "for a bad command line.\n";

// The bitmap file's name is literal here, while RunSize prints it from kv::kBitmapFileName, so a
// new name needs both. The remark on --sector-size matches RunSize, where the granularity is
// computed from the 512-byte units alone.
const char kSizeHelp[] =
    "\n"
    "What the module chooses for a volume of BYTES: the granularity (512-byte units\n"
    "per bitmap bit), the bitmap's size, the size of the bitmap file QZMONBMP.SYS\n"
    "on the volume, and the block size in bytes. Refuses a volume above the\n"
    "largest the module can track. BYTES takes K, M, G, T and KiB, MiB, GiB, TiB\n"
    "(binary) or KB, MB, GB, TB (decimal: 64GB is 64 000 000 000 bytes); a volume\n"
    "of one sector is the smallest.\n"
    "\n"
    "  --sector-size N   the volume's bytes per sector (default 512); it sizes the\n"
    "                    bitmap file, never the granularity\n"
    "\n"
    "Exit status: 0, or 2 for a bad command line or a size the module cannot track.\n";

} // namespace

// The short form is the synopses and a pointer to --help; the full form adds a line or two on each
// command. UsageError uses the short one when it has no synopsis for the command.
void PrintUsage(std::ostream &out, bool full) {
    // The first synopsis brings the "usage: " prefix, and the seven spaces before the later forms
    // equal its width, so the program names line up in one column.
    out << kDemoSynopsis << "       kestrovan explain CODE... | --list\n"
        << "       kestrovan size BYTES [--sector-size N]\n"
        << "       kestrovan backup DIR --to REPO [--crash-at POINT] [--quiet]\n"
        << "       kestrovan restore REPO --to IMAGE [--at N] [--force]\n"
        << "       kestrovan verify REPO DIR [--at N]\n"
        << "       kestrovan check VOLUME [--all]\n"
        << "       kestrovan machine init|write|status DIR ...\n"
        << "       kestrovan --version | --help | COMMAND --help\n";
    if (!full) {
        out << "(kestrovan --help tells more)\n";
        return;
    }
    out << "\n"
           "  demo      load the module, track writes on a simulated volume and read the\n"
           "            changed blocks back as a backup tool does, round after round\n"
           "  explain   the operation and the failed check behind a result code\n"
           "  size      the granularity and bitmap sizes the module chooses for a volume\n"
           "  backup    back up a simulated machine's changed blocks into a repository\n"
           "  restore   rebuild a volume's image from a repository\n"
           "  verify    restore to a temporary file and compare it with a machine's image\n"
           "  check     whether the driver on a volume answers as the module expects\n"
           "  machine   a simulated machine: a volume image and a driver that outlives\n"
           "            its hosts (init, write, status)\n"
           "\n"
           "kestrovan COMMAND --help tells a command's options.\n";
}

// Names must match exactly, case included. An unknown name writes nothing and returns false, which
// leaves the reply to the caller; RunSize can ignore the result because its name is fixed and
// known here. The machine command is the one whose text comes from elsewhere, through
// PrintMachineHelp.
bool PrintCommandHelp(std::ostream &out, const std::string &command) {
    if (command == "demo") out << kDemoSynopsis << kDemoHelp;
    else if (command == "explain") out << kExplainSynopsis << kExplainHelp;
    else if (command == "size") out << kSizeSynopsis << kSizeHelp;
    else if (command == "backup") out << kBackupSynopsis << kBackupHelp;
    else if (command == "restore") out << kRestoreSynopsis << kRestoreHelp;
    else if (command == "verify") out << kVerifySynopsis << kVerifyHelp;
    else if (command == "check") out << kCheckSynopsis << kCheckHelp;
    else if (command == "machine") PrintMachineHelp(out);
    else return false;
    return true;
}

// KV_VERSION has to be a string literal, since it is joined to its neighbours at compile time; the
// program and the DLL show the same version.
void PrintVersion(std::ostream &out) { out << "kestrovan " KV_VERSION " (Kestrovan.dll " KV_VERSION ")\n"; }

// Returns kExitUsage on every path, so a command can report and leave in one statement, as RunSize
// does.
int UsageError(std::ostream &err, const std::string &message, const std::string &command) {
    err << "kestrovan: " << message << "\n";
    // Only the synopsis is shown, to keep the message above it in view. A name without a branch
    // here, machine among them, falls through to the general usage.
    if (command == "demo") err << kDemoSynopsis;
    else if (command == "explain") err << kExplainSynopsis;
    else if (command == "size") err << kSizeSynopsis;
    else if (command == "backup") err << kBackupSynopsis;
    else if (command == "restore") err << kRestoreSynopsis;
    else if (command == "verify") err << kVerifySynopsis;
    else if (command == "check") err << kCheckSynopsis;
    else {
        // PrintUsage ends its short form with its own pointer to --help, so this branch returns
        // before the command's pointer below; otherwise there would be two, the second with a name
        // that may be empty or unknown.
        PrintUsage(err, false);
        return kExitUsage;
    }
    err << "(kestrovan " << command << " --help tells more)\n";
    return kExitUsage;
}

} // namespace kvtool
