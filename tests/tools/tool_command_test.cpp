// The `kestrovan` command as a user runs it: exit codes, what it prints, the
// files it leaves. Runs the built program against the built module.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <png.h>

#include "frame/result.h"
#include "hostio/explain.h"
#include "demo/options.h"

namespace {

namespace fs = std::filesystem;

// What one finished run of the tool left behind. `status` is the exit code, or -1 when the shell
// that started the tool did not exit normally. `out` and `err` are complete copies of both
// streams, so they outlive the capture files that the next run overwrites.
struct Ran {
    int status;
    std::string out, err;
};

// Reads in binary mode, so picture and volume bytes arrive unchanged. A file that cannot be opened
// gives an empty string, the same as an empty file, so a test that depends on the file being there
// has to check its existence or size as well.
std::string Slurp(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Gives each test a new folder that serves as the tool's working directory, holds the captured
// streams and is deleted afterwards. Tests share no files, but several runs within one test do,
// which is how the machine and backup tests carry state from one process to the next.
class Command : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal. `dir_` is set only after it succeeds; the fatal
        // assertion otherwise keeps the test body from running without a folder.
        char pattern[] = "/tmp/kv-tool-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The overload taking an error code reports a failed removal through it instead of
        // throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Runs the tool through the shell and waits for it to end. The single quotes let spaces and
    // other shell characters through unchanged, as the label "before the upgrade" needs, but an
    // argument that itself contains a single quote would end the quoting early. Relative paths in
    // the arguments resolve inside `dir_`.
    Ran Run(const std::vector<std::string> &args) {
        // In the test's own folder, so that a file named "-" would show.
        std::string command = "cd '" + dir_.string() + "' && '" KV_TOOL_PATH "'";
        for (const std::string &arg : args) command += " '" + arg + "'";
        const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        // Each run truncates the same two capture files, so the names "stdout" and "stderr" are
        // taken in the test's folder. Standard input is /dev/null, so a command that reads it
        // meets end of file and cannot hang the test.
        command += " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
        const int raw = std::system(command.c_str());
        // std::system returns a wait status, not an exit code, and has to be unpacked. The status
        // is the shell's: a tool killed by a signal may show up as 128 plus the signal number
        // instead of -1.
        return Ran{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
    }

    // Counts matches of `what`, overlapping ones included, because the search resumes one
    // character after the last hit: "aa" is found twice in "aaa".
    static size_t Count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    // Absolute path of the test's folder. It stays empty if SetUp could not create one.
    fs::path dir_;
};

// Runs the default two rounds on a volume of 1 GiB and checks the whole report: both
// verifications, the unload, the bitmap's size, the drawn maps and the removal of the temporary
// root.
TEST_F(Command, DemoVerifiesBothRoundsAndCleansUp) {
    const Ran r = Run({"demo", "--size", "1G", "--seed", "3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The whole phrase must appear once for each round, so a round whose independent count
    // differed from the driver's would be missed here.
    EXPECT_EQ(Count(r.out, " touched (worked out from the writes alone), and the driver counts as many bits\n"), 2u)
        << r.out;
    EXPECT_NE(r.out.find("blocks changed in round 1 only are not reported again"), std::string::npos);
    EXPECT_NE(r.out.find("VXCanUnloadNow() = 1\nmodule unloaded\n"), std::string::npos) << r.out;
    // 1 GiB in 512-byte blocks: the bitmap is 2^21 bits.
    EXPECT_NE(r.out.find("granularity 1 units of 512 bytes (blocks of 512 B, 2097152 blocks), bitmap 262144 bytes"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("[debugger]"), std::string::npos) << "no trace unless asked";

    // Two framed maps of 16 rows of 64 cells.
    EXPECT_EQ(Count(r.out, "+" + std::string(64, '-') + "+"), 4u);
    // Picks out the map rows by their first bar; the frame lines are drawn with plus signs and
    // dashes and are skipped. This relies on no other line of the report containing a bar.
    std::istringstream lines(r.out);
    unsigned rows = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t bar = line.find('|');
        if (bar == std::string::npos) continue;
        const std::string cells = line.substr(bar + 1);
        // After the opening bar come 64 cells and the closing bar, 65 characters in all. The next
        // check wants the first character that is not a cell symbol at index 64, which is that
        // closing bar.
        EXPECT_EQ(cells.size(), 65u) << line;
        EXPECT_EQ(cells.find_first_not_of(" .:#"), 64u) << line;
        ++rows;
    }
    // Two maps of 16 rows each. Without this total, a report with no maps would pass the loop
    // unchecked.
    EXPECT_EQ(rows, 32u);

    // The temporary root is gone afterwards.
    const std::string label = "volume root  ", mark = " (temporary)";
    const size_t from = r.out.find(label), to = r.out.find(mark);
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << r.out;
    // The path is what lies between the label and the mark: it starts 13 characters after the
    // label's start and ends where the mark begins. The assertion above has to come first, since
    // npos in this arithmetic would give a meaningless range.
    const std::string root = r.out.substr(from + label.size(), to - from - label.size());
    // rfind with position 0 can match only at the very start, so comparing it with 0 is a prefix
    // test. The other tests here use the same idiom.
    EXPECT_EQ(root.rfind("/tmp/kestrovan-demo-", 0), 0u) << root;
    EXPECT_FALSE(fs::exists(root)) << root;
}

TEST_F(Command, TraceShowsTheModulesDebuggerLines) {
    const Ran r = Run({"demo", "--size", "1G", "--trace"});
    ASSERT_EQ(r.status, 0) << r.err;
    // One line for every bitmap copy and every info call of the cycle: one
    // per backup, one after each hand-back, three around the pause, two for
    // the clear, end of epoch (no bitmap then), new tag and the start.
    EXPECT_EQ(Count(r.out, "GetMonitorBitmap sys=262144,buf=262144"), 2u) << r.out;
    // Two backups and two hand-backs make 4, the pause adds 3, the clear 2, and the new tag and
    // the start one each: 11. The call after the end of the epoch is the twelfth and is counted
    // below, with size 0. A step added to the demo's cycle changes these totals.
    EXPECT_EQ(Count(r.out, "GetMonitorBitmapInfo size=262144"), 11u) << r.out;
    EXPECT_EQ(Count(r.out, "GetMonitorBitmapInfo size=0"), 1u) << "after the end of the epoch\n" << r.out;
}

// A root named by the caller is not cleaned up, so the bitmap file is still there to measure after
// the run. The volume of 64 GiB also moves the granularity: 64 units of 512 bytes make blocks of
// 32 KiB, which again gives 2097152 blocks, as for 1 GiB in blocks of 512 bytes.
TEST_F(Command, GivenRootKeepsTheBitmapFile) {
    const Ran r = Run({"demo", "--size", "64G", "--root", dir_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path file = dir_ / "QZMONBMP.SYS";
    // Fatal, because fs::file_size below throws when the file does not exist.
    ASSERT_TRUE(fs::exists(file));
    EXPECT_NE(r.out.find("QZMONBMP.SYS in the root: " + std::to_string(fs::file_size(file)) + " bytes"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("hidden, system"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("granularity 64 units of 512 bytes (blocks of 32 KiB"), std::string::npos) << r.out;

    // The sizing query tells the same file size, from the same arithmetic.
    const Ran size = Run({"size", "64G"});
    ASSERT_EQ(size.status, 0) << size.err;
    EXPECT_NE(size.out.find("QZMONBMP.SYS of " + std::to_string(fs::file_size(file)) + " bytes"), std::string::npos)
        << size.out;
    EXPECT_NE(size.out.find("granularity   64 "), std::string::npos) << size.out;
}

// A failure inside the module exits with 1, where bad usage exits with 2. The run must still
// unload the module and must leave the foreign file's contents as they were. The temporary stream
// that writes that file is closed at the end of its statement, before the tool starts.
TEST_F(Command, ModuleFailuresAreExplainedAndStillUnload) {
    // A file of the same name that is not the module's: the module refuses it.
    std::ofstream(dir_ / "QZMONBMP.SYS") << "someone else's file";
    Ran r = Run({"demo", "--size", "1G", "--root", dir_.string()});
    EXPECT_EQ(r.status, 1);
    // The expected text comes from the same DescribeCode the test links against, so rewording a
    // description needs no change here; only the link between this failure and kFileForeign is
    // fixed.
    EXPECT_NE(r.err.find("OpenDrive failed: " + kvtool::DescribeCode(kv::kFileForeign)), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("VXCanUnloadNow() = 1\nmodule unloaded"), std::string::npos) << r.out;
    EXPECT_EQ(Slurp(dir_ / "QZMONBMP.SYS"), "someone else's file");

}

// Covers a root that does not exist and one that is a plain file. Both count as bad usage, status
// 2, and the empty standard output shows that the run stopped before it reported anything.
TEST_F(Command, UnusableRootIsNamed) {
    std::ofstream(dir_ / "plain") << "x";
    for (const fs::path &root : {dir_ / "missing", dir_ / "plain"}) {
        const Ran r = Run({"demo", "--root", root.string()});
        EXPECT_EQ(r.status, 2) << root;
        EXPECT_NE(r.err.find("--root " + root.string() + ": "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "nothing is loaded for a root that cannot be used";
    }
}

// The command line as a table: exit status, what reaches each stream. Usage
// errors are 2 everywhere and print nothing on standard output.
TEST_F(Command, CommandLine) {
    std::ofstream(dir_ / "folder-marker") << "x";
    // 16 TiB lies just above the limit probed in the table: 17592152489984 bytes are 4194296
    // blocks of 8192 x 512 bytes and are accepted, while one sector of 512 bytes more is refused.
    const std::string untrackable = kvtool::UntrackableSize(16ull << 40);
    // An empty text would turn the rows that use it around: an empty `err` demands an empty
    // standard error instead of a message.
    ASSERT_NE(untrackable, "");
    // The parent folder does not exist, so the file cannot be created. The check after the loop
    // makes sure the tool did not create that folder either.
    const std::string missing = (dir_ / "no-such-folder" / "x.json").string();
    // One command line and what it must produce. Both texts are matched as substrings; where one
    // holds "\nusage: ", it also fixes that the usage follows directly after the message. `err` is
    // a std::string because some rows build it from paths and sizes known only at run time.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out; // in standard output, or null: standard output empty
        std::string err; // in standard error, or empty: standard error empty
    } cases[] = {
        {{"--help"}, 0, "kestrovan COMMAND --help", ""},
        {{"-h"}, 0, "  size      the granularity", ""},
        {{"help", "demo"}, 0, "--rounds N", ""},
        {{"demo", "--help"}, 0, "--workload MIX", ""},
        {{"demo", "--size", "1G", "-h"}, 0, "Exit status:", ""},
        {{"explain", "--help"}, 0, "with or without 0x", ""},
        {{"explain", "-h"}, 0, "--list", ""},
        {{"size", "--help"}, 0, "Refuses a volume above the", ""},
        {{"size", "-h"}, 0, "--sector-size N", ""},
        {{"--version"}, 0, "kestrovan " KV_VERSION " (Kestrovan.dll " KV_VERSION ")\n", ""},
        {{}, 2, nullptr, "no command given"},
        {{"bogus"}, 2, nullptr, "unknown command 'bogus'"},
        {{"help", "bogus"}, 2, nullptr, "no help for 'bogus'"},
        {{"--version", "x"}, 2, nullptr, "--version takes no arguments"},
        {{"demo", "--bogus"}, 2, nullptr, "unknown option '--bogus'\nusage: kestrovan demo"},
        {{"demo", "extra"}, 2, nullptr, "unexpected argument 'extra'"},
        {{"demo", "--size"}, 2, nullptr, "--size needs a value"},
        {{"demo", "--size", "12Q"}, 2, nullptr, "bad value for --size: '12Q'"},
        {{"demo", "--size", "16T"}, 2, nullptr, untrackable},
        {{"demo", "--sector-size", "1000"}, 2, nullptr, "a power of two from 512 to 65536"},
        {{"demo", "--seed", "-3"}, 2, nullptr, "bad value for --seed"},
        {{"demo", "--rounds", "0"}, 2, nullptr, "(1 to 16)"},
        {{"demo", "--rounds", "17"}, 2, nullptr, "(1 to 16)"},
        {{"demo", "--workload", "random"}, 2, nullptr, "scattered, sequential, hot or mixed"},
        {{"demo", "--workload", "hot", "--writes", "w.txt"}, 2, nullptr, "exclude each other"},
        {{"demo", "--quiet=1"}, 2, nullptr, "--quiet takes no value"},
        {{"demo", "--json", "-", "--png", "-"}, 2, nullptr, "cannot share standard output"},
        {{"demo", "--json", "same", "--png", "same"}, 2, nullptr, "the same file"},
        // Output paths are tried before the run: nothing is loaded.
        {{"demo", "--size", "1G", "--json", missing}, 2, nullptr, "--json " + missing + ": cannot be written"},
        {{"demo", "--size", "1G", "--png", dir_.string()}, 2, nullptr, "--png " + dir_.string() + ": is a folder"},
        {{"demo", "--size", "1G", "--writes", "nothing-here"}, 2, nullptr, "--writes nothing-here: cannot read it"},
        {{"explain"}, 2, nullptr, "or --list\nusage: kestrovan explain"},
        {{"explain", "0xZZ"}, 2, nullptr, "not a result code value: '0xZZ'"},
        {{"explain", "--bogus"}, 2, nullptr, "unknown option '--bogus'"},
        {{"explain", "25D6696"}, 0, "0x25D6696 VX_E_FILE_ACCESS_DENIED: PrepareBitmapFile", ""},
        {{"explain", "356409"}, 0, "0x356409 VX_E_CREATE_OBJECT_NO_OUT: VXCreateObject",
         "'356409' read as hex 0x356409"},
        // The host's constants by name, and the name in every answer.
        {{"explain", "VX_E_OPEN_FAILED"}, 0, "0xFD6405 VX_E_OPEN_FAILED: OpenVolume \xE2\x80\x94 ", ""},
        {{"explain", "VX_E_NOT_A_CODE"}, 2, nullptr, "not a result code value: 'VX_E_NOT_A_CODE'"},
        {{"explain", "1234"}, 1, "0x4D2: not a result code", "hint: '1234' was read as decimal"},
        {{"size"}, 2, nullptr, "size needs the volume's size"},
        {{"size", "1G", "2G"}, 2, nullptr, "size takes one size"},
        {{"size", "16T"}, 2, nullptr, untrackable + "\nusage: kestrovan size"},
        {{"size", "1G", "--sector-size", "1000"}, 2, nullptr, "a power of two"},
        {{"size", "1G", "--bogus"}, 2, nullptr, "unknown option '--bogus'"},
        {{"size", "1T"}, 0, "granularity   1024 (units of 512 bytes per bit)\nblock size    524288 bytes", ""},
        {{"size", "17592152489984"}, 0, "granularity   8192 ", ""},
        {{"size", "17592152490496"}, 2, nullptr, "is more than the module can track"},
        // Down to one sector, as the module opens it.
        {{"size", "512"}, 0, "volume        512 bytes (512 B): 1 sectors of 512 bytes", ""},
        {{"size", "4K", "--sector-size", "4096"}, 0, "granularity   1 ", ""},
        {{"size", "511"}, 2, nullptr, "at least one sector (512 bytes), not 511 bytes"},
        {{"size", "0"}, 2, nullptr, "at least one sector"},
        {{"size", "1K", "--sector-size", "4096"}, 2, nullptr, "at least one sector (4096 bytes)"},
        {{"demo", "--size", "512K"}, 2, nullptr, "at least 1 MiB, not 524288 bytes"},
        // GB is decimal, G and GiB binary.
        {{"size", "64GB"}, 0, "volume        64000000000 bytes (59.60 GiB)", ""},
        {{"size", "64G"}, 0, "volume        68719476736 bytes (64 GiB)", ""},
        {{"size", "64GiB"}, 0, "volume        68719476736 bytes (64 GiB)", ""},
        // check: the volume and the faults it is tried with.
        {{"check", "--help"}, 0, "Asks whatever driver answers on VOLUME", ""},
        {{"help", "check"}, 0, "--spoil-reply R:FAULT", ""},
        {{"check"}, 2, nullptr, "check needs a volume (a drive such as Q: or a volume name)\nusage: kestrovan check"},
        {{"check", "Q:", "R:"}, 2, nullptr, "check takes one volume, got 'Q:' and 'R:'"},
        {{"check", "12"}, 2, nullptr, "bad volume '12'"},
        {{"check", "Q:", "--bogus"}, 2, nullptr, "unknown option '--bogus'"},
        {{"check", "Q:", "--spoil-reply", "0:fail"}, 2, nullptr, "bad value for --spoil-reply: '0:fail'"},
        {{"check", "Q:", "--spoil-reply", "10:fail"}, 2, nullptr, "bad value for --spoil-reply: '10:fail'"},
        {{"check", "Q:", "--spoil-reply", "2:late"}, 2, nullptr, "bad value for --spoil-reply: '2:late'"},
        {{"check", "Q:", "--spoil-reply"}, 2, nullptr, "--spoil-reply needs a value"},
        {{"check", "Q:", "--root", (dir_ / "missing").string()}, 2, nullptr, "--root " + (dir_ / "missing").string()},
        // The trace is asked for by name: --quiet keeps it.
        {{"demo", "--size", "1G", "--trace", "--quiet"}, 0, "  [debugger] ", ""},
    };
    // Runs one process for each row, all in the same folder. The checks are not fatal, so a broken
    // row does not hide the ones after it, and `name` tells in the failure message which command
    // line it was.
    for (const Case &c : cases) {
        std::string name;
        for (const std::string &arg : c.args) name += arg + " ";
        const Ran r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
        // The null case has to be handled before the search, since std::string::find must not be
        // given a null pointer.
        if (c.out == nullptr) {
            EXPECT_EQ(r.out, "") << name;
        } else {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << name << "\n" << r.out;
        }
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << name;
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << name << "\n" << r.err;
        }
    }
    EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
    EXPECT_FALSE(fs::exists(dir_ / "same")) << "a refused run leaves no file";
}

// With "-" the data takes standard output and the report moves to standard error, so a reader of
// the pipe gets nothing but the document. No file called "-" may appear in the working directory.
TEST_F(Command, DashIsStandardOutput) {
    Ran r = Run({"demo", "--size", "1G", "--json", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\n  \"volume\": {\"drive\": \"Q:\", \"bytes\": 1073741824", 0), 0u) << r.out.substr(0, 200);
    // The last four characters close the array and the object, each followed by a newline, so the
    // document is complete and no report text trails it.
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "]\n}\n");
    // Neither a seed nor a workload is given, so this number of writes belongs to the demo's
    // defaults and may move when they change.
    EXPECT_NE(r.err.find("round 2: 322 writes;"), std::string::npos) << "the report goes to standard error";
    EXPECT_FALSE(fs::exists(dir_ / "-"));

    r = Run({"demo", "--size", "1G", "--png", "-", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The eight signature bytes every PNG starts with. They include both CR LF and a lone LF, so
    // newline translation on the way to standard output would show up here.
    EXPECT_EQ(r.out.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_FALSE(fs::exists(dir_ / "-"));
}

TEST_F(Command, QuietPrintsTheSummaryLines) {
    const Ran r = Run({"demo", "--size", "1G", "--quiet", "--rounds", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // The start of every expected line, in order. Only the beginnings are compared, which leaves
    // the figures after them free to change. Even with three rounds there is one pause, after
    // round 1.
    const std::vector<std::string> want = {"Kestrovan demo: ",      "round 1: ",          "pause after round 1: ",
                                           "round 2: ",             "round 3: ",          "cleared ",
                                           "every round verified; ", "backup round 1: ",  "backup round 2: ",
                                           "backup round 3: ",      "restored backup 2: ", "the volume's image: ",
                                           "equal: "};
    // Fatal, because the loop below indexes both lists by the same counter and would run past the
    // end of a shorter one.
    ASSERT_EQ(got.size(), want.size()) << r.out;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].rfind(want[i], 0), 0u) << got[i];
    EXPECT_NE(r.out.find("round 3: "), std::string::npos);
    EXPECT_NE(r.out.find("; verified; bitmap copy "), std::string::npos) << r.out;
}

TEST_F(Command, PauseWritesAreNotTrackedAndAFileGivesTheWrites) {
    // Round 2 rewrites one block of the pause's writes: only that one is reported.
    std::ofstream(dir_ / "writes.txt") << "# round offset length\n"
                                          "1 0 4K\n"
                                          "1 1M 1M   # a run\n"
                                          "pause 8M 64K\n"
                                          "2 8M 512\n";
    const Ran r = Run({"demo", "--size", "64M", "--writes", (dir_ / "writes.txt").string(), "--json",
                       (dir_ / "run.json").string()});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // In blocks of 512 bytes, 4K is 8 blocks and 1M is 2048, together 2056.
    EXPECT_NE(r.out.find("round 1: 2 writes; 2056 blocks changed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 writes (64 KiB, 128 blocks) made while paused: NOT TRACKED"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("round 2: 1 writes; 1 blocks changed"), std::string::npos) << r.out;
    // The pause writes 64 KiB at 8M, which is 128 blocks. Round 2 then writes 512 bytes at the
    // same offset, so the first of them is reported and the other 127 stay unknown to the driver.
    // The JSON file must give the same number.
    EXPECT_NE(r.out.find("127 of the 128 blocks written during the pause are not reported"), std::string::npos);
    const std::string json = Slurp(dir_ / "run.json");
    EXPECT_NE(json.find("\"unreportedBlocks\": 127"), std::string::npos) << json;
    EXPECT_NE(json.find("\"workload\": \"file\""), std::string::npos);

    // The volume is 64 MiB and the second write would end at 65 MiB. The valid first line proves
    // that the message names the offending line, and the empty output that the whole file is
    // checked before any round is run.
    std::ofstream(dir_ / "bad.txt") << "1 0 4K\n2 63M 2M\n";
    const Ran bad = Run({"demo", "--size", "64M", "--writes", (dir_ / "bad.txt").string()});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("line 2: the write ends past the volume's end"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
}

// Exit status separates a known code or success (0) from a well-formed value that is no result
// code (1); text that is not a value at all exits with 2, as the command line table checks.
TEST_F(Command, Explain) {
    Ran r = Run({"explain", "0x25D6696"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "0x25D6696 VX_E_FILE_ACCESS_DENIED: PrepareBitmapFile \xE2\x80\x94 access to QZMONBMP.SYS in the "
              "volume's root was denied: run the host with the rights to write there (administrator); site 151, group 0x66, kind 0x96\n");
    r = Run({"explain", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0x0: success\n");
    r = Run({"explain", "0x12345"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "0x12345: not a result code of Kestrovan\n");
    r = Run({"explain", "--list"});
    EXPECT_EQ(r.status, 0);
    unsigned count = 0;
    kv::CodeTable(&count);
    // The list must have one line for each table entry and no heading. The expected number is read
    // from the table, so adding a code needs no edit here.
    EXPECT_EQ(Count(r.out, "\n"), count);
}

// Reads a PNG the tool wrote; RGB pixels.
std::vector<uint8_t> ReadPng(const fs::path &path, unsigned *width, unsigned *height) {
    png_image image;
    // libpng's simplified interface expects the structure zeroed and its version set before the
    // first call.
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // On failure the result is empty and `width` and `height` keep the caller's values, so callers
    // check for an empty vector before they use the sizes.
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    // Must be set before the buffer is sized: PNG_IMAGE_SIZE works from the format, and libpng
    // converts the file's pixels to it, three bytes each.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, so the buffer is plain triples with no padding,
    // as CountColour assumes.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    *width = image.width;
    *height = image.height;
    return pixels;
}

// Counts pixels of exactly this colour. Moving three bytes at a time keeps the comparison on pixel
// boundaries, so a match cannot straddle two neighbours; a blended or slightly different shade is
// not counted.
size_t CountColour(const std::vector<uint8_t> &pixels, uint8_t r, uint8_t g, uint8_t b) {
    size_t n = 0;
    for (size_t i = 0; i + 2 < pixels.size(); i += 3) n += pixels[i] == r && pixels[i + 1] == g && pixels[i + 2] == b;
    return n;
}

// Compares pictures of runs with one, two and three rounds instead of fixed dimensions. If a panel
// adds h, going from one round to two adds 2h, for the pause and round 2, and going from two to
// three adds h.
TEST_F(Command, PictureHasAPanelPerRoundAndMarksThePause) {
    unsigned width2 = 0, height2 = 0, width3 = 0, height3 = 0, width1 = 0, height1 = 0;
    ASSERT_EQ(Run({"demo", "--size", "1G", "--png", (dir_ / "2.png").string()}).status, 0);
    ASSERT_EQ(Run({"demo", "--size", "1G", "--rounds", "3", "--png", (dir_ / "3.png").string()}).status, 0);
    ASSERT_EQ(Run({"demo", "--size", "1G", "--rounds", "1", "--png", (dir_ / "1.png").string()}).status, 0);
    const std::vector<uint8_t> two = ReadPng(dir_ / "2.png", &width2, &height2);
    const std::vector<uint8_t> three = ReadPng(dir_ / "3.png", &width3, &height3);
    const std::vector<uint8_t> one = ReadPng(dir_ / "1.png", &width1, &height1);
    ASSERT_FALSE(two.empty() || three.empty() || one.empty());
    EXPECT_EQ(width2, width3);
    // Rounds 1 and 2 with the pause between them; a third round adds a panel
    // of the same height; one round has no pause panel.
    EXPECT_EQ(height3 - height2, height2 - height1 - (height3 - height2));
    // The equation above would also hold if all three heights were the same, since both sides
    // would be 0; this makes sure the picture really grows.
    EXPECT_GT(height3, height2);

    // The pause colour: its legend swatch (12 x 12 inside the frame) and the
    // pause panel's cells; one round has the swatch alone.
    const size_t swatch = 12 * 12;
    EXPECT_EQ(CountColour(one, 80, 160, 255), swatch);
    EXPECT_GT(CountColour(two, 80, 160, 255), swatch + 49) << "the pause's writes are drawn";
    // A further round must not alter the pause panel. This holds only while runs of different
    // lengths make the same pause writes, as all three use the default seed.
    EXPECT_EQ(CountColour(two, 80, 160, 255), CountColour(three, 80, 160, 255));
    // More changed cells with a third round.
    EXPECT_GT(CountColour(three, 250, 214, 60), CountColour(two, 250, 214, 60));
}
} // namespace

// The machine commands: a machine made, written and described, in separate
// processes; bad input exits 2 and leaves what exists alone.
TEST_F(Command, MachineInitWriteStatus) {
    // Each command is a process of its own, so everything the later ones know about the machine
    // comes from the folder "m" that this one creates.
    Ran r = Run({"machine", "init", "m", "--size", "64M", "--sector-size", "4096"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(fs::file_size(dir_ / "m" / "volume.img"), 64u << 20);
    EXPECT_TRUE(fs::is_directory(dir_ / "m" / "root"));
    r = Run({"machine", "write", "m", "--workload", "hot", "--seed", "4"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // No backup has started tracking yet, so the write goes to the image and the driver has
    // nothing to record.
    EXPECT_NE(r.out.find("driver: no epoch, nothing tracked"), std::string::npos) << r.out;
    // Real bytes, from the seed: the image is no longer all zero.
    const std::string image = Slurp(dir_ / "m" / "volume.img");
    EXPECT_NE(image.find_first_not_of('\0'), std::string::npos);
    std::ofstream(dir_ / "writes.txt") << "1 0 4096\n1 0x10000 8K\n";
    r = Run({"machine", "write", "m", "--writes", "writes.txt"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // 4096 bytes and 8K, written once in decimal and once with a suffix, make 12288. Both offsets
    // and lengths are multiples of this machine's sector size of 4096.
    EXPECT_NE(r.out.find("wrote 2 writes, 12288 bytes"), std::string::npos) << r.out;
    // Kept as the reference for the refused commands below, which must leave the image byte for
    // byte the same.
    const std::string written = Slurp(dir_ / "m" / "volume.img");
    EXPECT_NE(written, image);
    r = Run({"machine", "status", "m"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("volume        67108864 bytes (64 MiB), sectors of 4096 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("epoch         none"), std::string::npos) << r.out;

    const struct {
        std::vector<std::string> args;
        const char *says;
    } bad[] = {
        {{"machine", "init", "m", "--size", "64M"}, "already holds a machine"},
        {{"machine", "init", "n"}, "needs --size"},
        {{"machine", "init", "n", "--size", "100000"}, "at least 1 MiB"},
        {{"machine", "init", "n", "--size", "17T"}, "more than the module can track"},
        {{"machine", "init", "n", "--size", "8M", "--sector-size", "1000"}, "power of two"},
        {{"machine", "write", "none"}, "no machine there"},
        {{"machine", "write", "m", "--workload", "odd"}, "bad value for --workload"},
        {{"machine", "write", "m", "--writes", "absent.txt"}, "cannot read absent.txt"},
        {{"machine", "status"}, "no machine folder"},
        {{"machine", "status", "m", "extra"}, "unexpected argument"},
        {{"machine", "halt", "m"}, "unknown machine command"},
        {{"machine", "reboot"}, "no machine folder"},
        {{"machine", "reboot", "m", "--clean"}, "unknown option"},
    };
    for (const auto &b : bad) {
        r = Run(b.args);
        EXPECT_EQ(r.status, 2) << b.says;
        EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
    }
    // Every init of "n" in the table is refused, so no state file may have been written for it.
    EXPECT_FALSE(fs::exists(dir_ / "n" / "driver.state"));
    // The failed init left the machine as it was.
    EXPECT_TRUE(Slurp(dir_ / "m" / "volume.img") == written);
    r = Run({"machine", "status", "m"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("writes        "), std::string::npos);
}

// A backup's snapshot kept for the caller: exported, it is the image the
// backup's restore holds, not the image writes changed since; bad exports
// exit 2 and leave no file.
TEST_F(Command, BackupKeepsItsSnapshotForExport) {
    // The order of the steps matters: a first backup, writes, a second backup that keeps its
    // snapshot, then more writes. The kept snapshot thus differs from the live volume, and the
    // export can be told apart from a plain copy of the current image.
    ASSERT_EQ(Run({"machine", "init", "m", "--size", "8M"}).status, 0);
    ASSERT_EQ(Run({"backup", "m", "--to", "repo", "--quiet"}).status, 0);
    ASSERT_EQ(Run({"machine", "write", "m", "--seed", "1"}).status, 0);
    Ran r = Run({"backup", "m", "--to", "repo", "--quiet", "--keep-snapshot"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The first backup used up id 1 although its snapshot is gone, so the second one gets id 2.
    // The export and delete commands below depend on that number.
    EXPECT_NE(r.out.find("from snapshot 2\nkept snapshot 2 "), std::string::npos) << r.out;
    ASSERT_EQ(Run({"machine", "write", "m", "--seed", "2"}).status, 0);
    r = Run({"machine", "snapshot", "m", "export", "2", "at2.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Run({"restore", "repo", "--to", "restored.img", "--quiet"}).status, 0);
    const std::string exported = Slurp(dir_ / "at2.img");
    // Checks the size first, because two unreadable files would both come back empty and compare
    // as equal.
    EXPECT_EQ(exported.size(), 8u << 20);
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a mismatch does not print two images
    // of 8 MiB.
    EXPECT_TRUE(exported == Slurp(dir_ / "restored.img")) << "the export is not the backup's instant";
    EXPECT_FALSE(exported == Slurp(dir_ / "m" / "volume.img")) << "the later writes changed nothing";

    const struct {
        std::vector<std::string> args;
        const char *says;
    } bad[] = {
        {{"machine", "snapshot", "m", "export", "2", "at2.img"}, "File exists"},
        {{"machine", "snapshot", "m", "export", "7", "new.img"}, "no snapshot 7"},
        {{"machine", "snapshot", "m", "export", "2"}, "takes a snapshot id and a new file"},
        {{"backup", "m", "--to", "repo", "--live", "--keep-snapshot"}, "--live makes none"},
    };
    for (const auto &b : bad) {
        r = Run(b.args);
        EXPECT_EQ(r.status, 2) << b.says;
        EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir_ / "new.img"));
    // The first refused export named the file that already exists; it must not have been
    // overwritten or cut short.
    EXPECT_TRUE(Slurp(dir_ / "at2.img") == exported) << "a refused export changed the file";
    // A kept snapshot stays until it is deleted by id. The empty list afterwards also shows that
    // the first backup left none behind.
    ASSERT_EQ(Run({"machine", "snapshot", "m", "delete", "2"}).status, 0);
    EXPECT_NE(Run({"machine", "snapshot", "m", "list"}).out.find("no snapshots"), std::string::npos);
}

// Snapshots from the command line: made, listed with the blocks each keeps,
// deleted; a backup copies from one of its own and leaves none behind, or
// copies live with --live; bad use exits 2 and changes nothing.
TEST_F(Command, MachineSnapshotCreateListDelete) {
    ASSERT_EQ(Run({"machine", "init", "m", "--size", "8M"}).status, 0);
    ASSERT_EQ(Run({"machine", "write", "m", "--seed", "1"}).status, 0);
    Ran r = Run({"machine", "snapshot", "m", "create", "--label", "before the upgrade"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("snapshot 1 of m"), std::string::npos) << r.out;
    // Overwrites blocks after the snapshot was made, which forces it to keep their old contents;
    // the list then has something to count.
    ASSERT_EQ(Run({"machine", "write", "m", "--seed", "2"}).status, 0);
    r = Run({"machine", "snapshot", "m", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("before the upgrade"), std::string::npos) << r.out;
    // The leading space keeps a count such as 10 from matching as 0.
    EXPECT_EQ(r.out.find(" 0 of 4 KiB"), std::string::npos) << "the writes kept no old bytes:\n" << r.out;

    r = Run({"backup", "m", "--to", "repo", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("from snapshot 2"), std::string::npos) << r.out;
    ASSERT_EQ(Run({"machine", "write", "m", "--seed", "3"}).status, 0);
    r = Run({"backup", "m", "--to", "repo", "--quiet", "--live"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("from snapshot"), std::string::npos) << r.out;
    r = Run({"machine", "snapshot", "m", "list"});
    // One newline for the header and one for snapshot 1. The backup's own snapshot 2 is gone, and
    // the live backup made none.
    EXPECT_EQ(Count(r.out, "\n"), 2u) << "the header and snapshot 1 only:\n" << r.out;

    // Taken right before the refused commands, so that any change they made to the state would
    // show. Their label of 32 characters is one over the limit of 31.
    const std::string state = Slurp(dir_ / "m" / "driver.state");
    const struct {
        std::vector<std::string> args;
        const char *says;
    } bad[] = {
        {{"machine", "snapshot", "m"}, "needs DIR and create, list, delete ID or export ID FILE"},
        {{"machine", "snapshot", "m", "take"}, "unknown snapshot command"},
        {{"machine", "snapshot", "m", "delete"}, "takes one snapshot id"},
        {{"machine", "snapshot", "m", "delete", "one"}, "takes one snapshot id"},
        {{"machine", "snapshot", "m", "delete", "7"}, "no snapshot 7"},
        {{"machine", "snapshot", "m", "list", "extra"}, "unexpected argument"},
        {{"machine", "snapshot", "m", "list", "--label", "x"}, "--label is for create"},
        {{"machine", "snapshot", "m", "create", "--label", std::string(32, 'x')}, "1 to 31 characters"},
        {{"machine", "snapshot", "m", "create", "--force"}, "unknown option"},
        {{"machine", "snapshot", "none", "create"}, "no machine there"},
    };
    for (const auto &b : bad) {
        r = Run(b.args);
        EXPECT_EQ(r.status, 2) << b.says;
        EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
    }
    EXPECT_TRUE(Slurp(dir_ / "m" / "driver.state") == state) << "a refused command changed the state";

    // Eight at most, as a volume's shadow copies are bounded.
    for (int i = 2; i <= 8; ++i) ASSERT_EQ(Run({"machine", "snapshot", "m", "create"}).status, 0) << i;
    // Snapshot 1 and the seven made by the loop fill the limit of 8, so this ninth is refused. The
    // loop variable counts snapshots held, not their ids.
    r = Run({"machine", "snapshot", "m", "create"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("keeps 8 snapshots already"), std::string::npos) << r.err;
    r = Run({"machine", "snapshot", "m", "delete", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "m" / "snapshots" / "1")) << "its files stayed";
    // Deleting one snapshot frees its place, so creating works again.
    EXPECT_EQ(Run({"machine", "snapshot", "m", "create"}).status, 0);
}
