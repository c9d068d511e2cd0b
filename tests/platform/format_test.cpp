// _vsnprintf as the platform's C runtime answers: the count, the terminator,
// -1 when cut, and the I64 size prefix. Built both ways: natively against the
// stand-in, and for Windows against msvcrt.dll (kv_platform_conformance).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "platform_fixture.h"

namespace {

using kvwtest::Format;

// Formats into a buffer of `count` bytes followed by guard bytes '#'.
struct Formatted {
    int result;
    std::string bytes; // count bytes and two guards
};
template <class... Args>
Formatted Into(size_t count, const char *format, Args... args) {
    // The whole buffer starts as '#', not only the guards, so bytes the call leaves alone show as
    // well as bytes it writes past the count. With a count of 0 the two guards still give
    // &buffer[0] something to point at.
    std::string buffer(count + 2, '#');
    const int result = Format(&buffer[0], count, format, args...);
    return Formatted{result, buffer};
}

TEST(FormatTest, TheI64Prefix) {
    char text[64];
    // 0x100000000 is 2^32 and needs 33 bits: an argument read as 32 bits would print 0 instead of
    // these ten digits.
    EXPECT_EQ(Format(text, sizeof text, "%I64u", 0x100000000ull), 10);
    EXPECT_STREQ(text, "4294967296");
    Format(text, sizeof text, "%I64u|%I64d|%I64x|%I64X", 0xFFFFFFFFFFFFFFFFull, -5ll, 0xABCull, 0xABCull);
    EXPECT_STREQ(text, "18446744073709551615|-5|abc|ABC");
    // Flag, width and precision stand before the prefix: 0x1F is filled with zeros to eight
    // digits, 42 is padded on the right to six, and precision 3 turns 7 into 007.
    Format(text, sizeof text, "[%08I64X] [%-6I64u] [%.3I64d]", 0x1Full, 42ull, 7ll);
    EXPECT_STREQ(text, "[0000001F] [42    ] [007]");
    Format(text, sizeof text, "%I32u|%Iu|%I32d", 7u, size_t{8}, -9);
    EXPECT_STREQ(text, "7|8|-9");
    // "%%" is consumed as one percent sign, so the I64u after it is plain text and takes no
    // argument; "s" must still reach the %s.
    Format(text, sizeof text, "%%I64u %s %u %c %lu %llu", "s", 3u, 'c', 4ul, 5ull);
    EXPECT_STREQ(text, "%I64u s 3 c 4 5") << "everything else as C's printf";
    Format(text, sizeof text, "sys=%I64u,buf=%u", 0x100000000ull, 4096u);
    EXPECT_STREQ(text, "sys=4294967296,buf=4096");
}

TEST(FormatTest, ShorterThanTheCountIsTerminated) {
    const Formatted f = Into(8, "%s", "abcde");
    EXPECT_EQ(f.result, 5);
    // The explicit length 6 keeps the terminator in the expected string; built from the literal
    // alone it would end before it.
    EXPECT_EQ(f.bytes.substr(0, 6), std::string("abcde\0", 6));
    EXPECT_EQ(f.bytes.substr(8), "##");
}

TEST(FormatTest, AnExactFitHasNoTerminator) {
    const Formatted f = Into(5, "%s", "abcde");
    EXPECT_EQ(f.result, 5);
    EXPECT_EQ(f.bytes, "abcde##");
    const std::string exact(490, 'x');
    const Formatted line = Into(490, "%s", exact.c_str());
    EXPECT_EQ(line.result, 490);
    EXPECT_EQ(line.bytes, exact + "##");
}

TEST(FormatTest, TooLongIsCutAndAnswersMinusOne) {
    const Formatted f = Into(5, "%s", "abcdef");
    EXPECT_EQ(f.result, -1);
    EXPECT_EQ(f.bytes, "abcde##");
    // A number is cut like text: 4294967296 keeps its leading digits 4294, and only the -1 tells
    // that it is not the whole value.
    const Formatted number = Into(4, "%I64u", 0x100000000ull);
    EXPECT_EQ(number.result, -1);
    EXPECT_EQ(number.bytes, "4294##");
    const Formatted huge = Into(490, "%s", std::string(5000, 'y').c_str());
    EXPECT_EQ(huge.result, -1);
    EXPECT_EQ(huge.bytes, std::string(490, 'y') + "##");
}

TEST(FormatTest, ACountOfZero) {
    const Formatted f = Into(0, "%s", "abc");
    EXPECT_EQ(f.result, -1) << "cut to nothing";
    EXPECT_EQ(f.bytes, "##");
    // No characters fit into no bytes, so this counts as an exact fit and answers 0 rather than
    // -1.
    EXPECT_EQ(Into(0, "").result, 0);
    EXPECT_EQ(Format(nullptr, 0, "%s", "abcdef"), 6) << "no buffer: the length it would need";
    EXPECT_EQ(Format(nullptr, 5, "%s", "abcdef"), 6) << "whatever the count";
}

} // namespace
