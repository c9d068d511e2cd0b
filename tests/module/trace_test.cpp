// The debugger line: prefix, message, cut at 490 characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/result.h"
#include "tests/support/env.h"

namespace {

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        kvtest::SetDebugSink([this](const char *line) { lines.emplace_back(line); });
    }
    void TearDown() override { kvtest::SetDebugSink(nullptr); }
    std::vector<std::string> lines;
};

TEST_F(TraceTest, PrefixThenMessageWithFull64BitValues) {
    kv::Trace("GetMonitorBitmap sys=%I64u,buf=%u\n", 0x100000000ull, 4096u);
    kv::Trace("GetMonitorBitmapInfo size=%I64u\n", 0xFFFFFFFFFFFFFFFFull);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "KestrovanGetMonitorBitmap sys=4294967296,buf=4096\n");
    EXPECT_EQ(lines[1], "KestrovanGetMonitorBitmapInfo size=18446744073709551615\n");
}

TEST_F(TraceTest, MessageIsCutAt490Characters) {
    const std::string exact(490, 'x');
    kv::Trace("%s", exact.c_str());
    kv::Trace("%s", (exact + "tail that does not fit").c_str());
    kv::Trace("%s", std::string(5000, 'y').c_str());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Kestrovan" + exact);
    EXPECT_EQ(lines[0].size(), 499u);
    EXPECT_EQ(lines[1], "Kestrovan" + exact);
    EXPECT_EQ(lines[2], "Kestrovan" + std::string(490, 'y'));
}

TEST_F(TraceTest, LostWithoutAListener) {
    kvtest::SetDebugSink(nullptr);
    kv::Trace("nobody hears %u\n", 1u); // must simply return
    EXPECT_TRUE(lines.empty());
}

} // namespace
