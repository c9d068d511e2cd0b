// The debugger line: prefix, message, cut at 490 characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/result.h"
#include "tests/support/env.h"

namespace {

// Checks the text that kv::Trace hands to the debugger, through a sink that copies each line into
// a vector. The sink captures the fixture, so TearDown removes it before the fixture goes away.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        kvtest::SetDebugSink([this](const char *line) { lines.emplace_back(line); });
    }
    void TearDown() override { kvtest::SetDebugSink(nullptr); }
    std::vector<std::string> lines;
};

TEST_F(TraceTest, PrefixThenMessageWithFull64BitValues) {
    // 0x100000000 has 32 zero low bits and would print as 0 if it were cut.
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
    // The limit covers the message alone: 9 characters of prefix and 490 of message make 499.
    EXPECT_EQ(lines[0].size(), 499u);
    EXPECT_EQ(lines[1], "Kestrovan" + exact);
    EXPECT_EQ(lines[2], "Kestrovan" + std::string(490, 'y'));
}

// A line nobody hears (no listener, or the debugger call fails) is gone: the
// next listener hears only what comes after it, each line whole.
TEST_F(TraceTest, ALineNobodyHearsIsGone) {
    kvtest::SetDebugSink(nullptr);
    // At 13 + 480 + 1 = 494 characters this line is also over the limit, and none of it may turn
    // up later.
    kv::Trace("nobody hears %s\n", std::string(480, 'n').c_str());
    kvtest::SetDebugSink([this](const char *line) { lines.emplace_back(line); });
    // The sink is back, but the first debugger call fails, so the next line is lost.
    kvtest::FailCall("OutputDebugStringA", 1, 0);
    kv::Trace("lost %u\n", 2u);
    kvtest::ClearFaults();
    kv::Trace("heard %u\n", 3u);
    EXPECT_EQ(lines, std::vector<std::string>{"Kestrovanheard 3\n"});
}

} // namespace
