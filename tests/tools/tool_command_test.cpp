// The `kestrovan` command as a user runs it: exit codes, what it prints, the
// files it leaves. Runs the built program against the built module.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef KV_HAVE_PNG
#include <png.h>
#endif

#include "module/result.h"
#include "tools/explain.h"

namespace {

namespace fs = std::filesystem;

struct Ran {
    int status;
    std::string out, err;
};

std::string Slurp(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class Command : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kv-tool-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    Ran Run(const std::vector<std::string> &args) {
        std::string command = "'" KV_TOOL_PATH "'";
        for (const std::string &arg : args) command += " '" + arg + "'";
        const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        command += " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
        const int raw = std::system(command.c_str());
        return Ran{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
    }

    static size_t Count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    fs::path dir_;
};

TEST_F(Command, DemoVerifiesBothRoundsAndCleansUp) {
    const Ran r = Run({"demo", "--size", "1G", "--seed", "3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Count(r.out, "verified: reported extents match the workload"), 2u) << r.out;
    EXPECT_NE(r.out.find("blocks changed in round 1 only are not reported again"), std::string::npos);
    EXPECT_NE(r.out.find("VXCanUnloadNow() = 1\nmodule unloaded\n"), std::string::npos) << r.out;
    // 1 GiB in 512-byte blocks: the bitmap is 2^21 bits.
    EXPECT_NE(r.out.find("granularity 1 sectors (blocks of 512 B, 2097152 blocks), bitmap 262144 bytes"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("[debugger]"), std::string::npos) << "no trace unless asked";

    // Two framed maps of 16 rows of 64 cells.
    EXPECT_EQ(Count(r.out, "+" + std::string(64, '-') + "+"), 4u);
    std::istringstream lines(r.out);
    unsigned rows = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t bar = line.find('|');
        if (bar == std::string::npos) continue;
        const std::string cells = line.substr(bar + 1);
        EXPECT_EQ(cells.size(), 65u) << line;
        EXPECT_EQ(cells.find_first_not_of(" .:#"), 64u) << line;
        ++rows;
    }
    EXPECT_EQ(rows, 32u);

    // The temporary root is gone afterwards.
    const std::string label = "volume root  ", mark = " (temporary)";
    const size_t from = r.out.find(label), to = r.out.find(mark);
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << r.out;
    const std::string root = r.out.substr(from + label.size(), to - from - label.size());
    EXPECT_EQ(root.rfind("/tmp/kestrovan-demo-", 0), 0u) << root;
    EXPECT_FALSE(fs::exists(root)) << root;
}

TEST_F(Command, TraceShowsTheModulesDebuggerLines) {
    const Ran r = Run({"demo", "--size", "1G", "--trace"});
    ASSERT_EQ(r.status, 0) << r.err;
    // One size report per round from each of the two bitmap calls.
    EXPECT_EQ(Count(r.out, "[debugger] Kestrovan"), 4u) << r.out;
    EXPECT_EQ(Count(r.out, "GetMonitorBitmap sys=262144,buf=262144"), 2u) << r.out;
}

TEST_F(Command, GivenRootKeepsTheBitmapFile) {
    const Ran r = Run({"demo", "--size", "64G", "--root", dir_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path file = dir_ / "QZMONBMP.SYS";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_NE(r.out.find("QZMONBMP.SYS in the root: " + std::to_string(fs::file_size(file)) + " bytes"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("hidden, system"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("granularity 64 sectors (blocks of 32 KiB"), std::string::npos) << r.out;
}

TEST_F(Command, ModuleFailuresAreExplainedAndStillUnload) {
    // A file of the same name that is not the module's: the module refuses it.
    std::ofstream(dir_ / "QZMONBMP.SYS") << "someone else's file";
    Ran r = Run({"demo", "--size", "1G", "--root", dir_.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("OpenDrive failed: " + kvtool::DescribeCode(kv::kFileForeign)), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("VXCanUnloadNow() = 1\nmodule unloaded"), std::string::npos) << r.out;
    EXPECT_EQ(Slurp(dir_ / "QZMONBMP.SYS"), "someone else's file");

    // Too large for any granularity the module may choose.
    r = Run({"demo", "--size", "32T"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("OpenDrive failed: " + kvtool::DescribeCode(kv::kOpenNoGranularity)), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("VXCanUnloadNow() = 1"), std::string::npos) << r.out;
}

TEST_F(Command, UnusableRootIsNamed) {
    std::ofstream(dir_ / "plain") << "x";
    for (const fs::path &root : {dir_ / "missing", dir_ / "plain"}) {
        const Ran r = Run({"demo", "--root", root.string()});
        EXPECT_EQ(r.status, 2) << root;
        EXPECT_NE(r.err.find("--root " + root.string() + ": "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "nothing is loaded for a root that cannot be used";
    }
}

TEST_F(Command, BadArgumentsGiveUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"demo", "--bogus"},
        {"demo", "--size"},
        {"demo", "--size", "12Q"},
        {"demo", "--sector-size", "1000"},
        {"demo", "--seed", "-3"},
        {"explain"},
        {"explain", "0xZZ"},
    };
    for (const auto &args : cases) {
        const Ran r = Run(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args.back());
        EXPECT_NE(r.err.find("usage: kestrovan demo"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const Ran help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--sector-size N"), std::string::npos);
}

TEST_F(Command, Explain) {
    Ran r = Run({"explain", "0x25D6696"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "0x25D6696: PrepareBitmapFile \xE2\x80\x94 access to QZMONBMP.SYS in the volume's root was denied: run "
              "the host with the rights to write there (administrator); site 151, group 0x66, kind 0x96\n");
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
    EXPECT_EQ(Count(r.out, "\n"), count);
}

#ifdef KV_HAVE_PNG
TEST_F(Command, PictureShowsBothRounds) {
    const fs::path picture = dir_ / "map.png";
    const Ran r = Run({"demo", "--size", "1G", "--png", picture.string()});
    ASSERT_EQ(r.status, 0) << r.err;

    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, picture.c_str())) << image.message;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
    // Two maps of 256 x 64 cells of 4 pixels, 8 white rows between them.
    ASSERT_EQ(image.width, 1024u);
    ASSERT_EQ(image.height, 2 * 256u + 8);

    auto changedIn = [&](unsigned top, unsigned rows) {
        size_t n = 0;
        for (size_t y = top; y < top + rows; ++y)
            for (size_t x = 0; x < image.width; ++x) n += pixels[(y * image.width + x) * 3] == 255;
        return n;
    };
    const size_t first = changedIn(0, 256), gap = changedIn(256, 8), second = changedIn(264, 256);
    EXPECT_EQ(gap, 8u * 1024);
    EXPECT_GT(second, 0u);
    EXPECT_GT(first, second) << "round 1 wrote more than round 2";
}
#endif

} // namespace
