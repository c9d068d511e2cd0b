// The hosts' I/O helpers: result codes in words from the module's code
// table, sizes and shares in words.
#include <gtest/gtest.h>

#include <string>

#include "frame/result.h"
#include "hostio/explain.h"
#include "hostio/format.h"

namespace kvtool {
namespace {

// Pins down the exact words and numbers a host shows to people and accepts back from them. Codes
// go through DescribeCode into text and through ParseCode back into numbers, with the module's
// code table as the reference for both directions. The size and share checks stand apart and
// compare fixed strings.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

TEST(Explain, TextsComeFromTheCodeTable) {
    // The three escaped bytes are a dash in UTF-8; the space after them ends the last hex escape,
    // which would otherwise swallow the "acce" of "access".
    EXPECT_EQ(DescribeCode(0x25D6696u),
              "0x25D6696 VX_E_FILE_ACCESS_DENIED: PrepareBitmapFile \xE2\x80\x94 access to QZMONBMP.SYS in the volume's root was denied: run "
              "the host with the rights to write there (administrator); site 151, group 0x66, kind 0x96");
    EXPECT_EQ(DescribeCode(0), "0x0: success");
    EXPECT_EQ(DescribeCode(0x12345u), "0x12345: not a result code of Kestrovan");

    unsigned count = 0;
    const kv::CodeInfo *table = kv::CodeTable(&count);
    // An empty table would let the loop below pass without checking anything.
    ASSERT_GT(count, 0u);
    for (unsigned i = 0; i < count; ++i) {
        const std::string text = DescribeCode(table[i].code);
        EXPECT_NE(text.find(table[i].operation), std::string::npos) << text;
        EXPECT_NE(text.find(table[i].text), std::string::npos) << text;
        // The site is the code without its low 18 bits: 0x25D6696 >> 18 is 151. The comma keeps
        // site 15 from matching "site 151,".
        EXPECT_NE(text.find("site " + std::to_string(table[i].code >> 18) + ","), std::string::npos) << text;
        // The host's constant, and its name read back as the code.
        const VxResultInfo *host = VxFindResult(table[i].code);
        ASSERT_NE(host, nullptr) << text;
        EXPECT_NE(text.find(std::string(" ") + host->name + ": "), std::string::npos) << text;
        ResultCode back = 0;
        EXPECT_TRUE(ParseCode(host->name, &back)) << host->name;
        EXPECT_EQ(back, table[i].code) << host->name;
    }
}

TEST(Explain, CodesWithAndWithoutTheirPrefix) {
    struct Case {
        const char *text;
        bool ok;
        ResultCode code;
        const char *note; // in the note, or "" for none
    } cases[] = {
        {"0x356409", true, 0x356409u, ""},
        {"0X356409", true, 0x356409u, ""},
        {"356409", true, 0x356409u, "read as hex 0x356409"},    // hex pasted without 0x
        {"25d6696", true, 0x25D6696u, ""},                       // hex letters: hex
        {"39675542", true, 0x25D6696u, ""},                      // a code in decimal stays decimal
        {"0", true, 0, ""},
        {"1234", true, 1234, "hint: '1234' was read as decimal"}, // neither reading is a code
        {"FFFFFFFF", true, 0xFFFFFFFFu, ""},
        {"4294967295", true, 0xFFFFFFFFu, "hint"},
        {"100000000", true, 100000000u, "hint"}, // nine digits: too long as hex, fine as decimal
        {"1FFFFFFFF", false, 0, ""},
        {"0x", false, 0, ""},
        {"", false, 0, ""},
        {"12g", false, 0, ""},
        {"-1", false, 0, ""},
        {"VX_E_OPEN_FAILED", true, 0xFD6405u, ""},
        {"vx_e_open_failed", true, 0xFD6405u, ""},
        {"VX_OK", true, 0, ""},
        {"VX_E_NO_SUCH_CODE", false, 0, ""},
        {"VX_E_", false, 0, ""},
    };
    for (const Case &c : cases) {
        // No case expects 7, so a successful parse that leaves the output unwritten fails the
        // comparison.
        ResultCode code = 7;
        std::string note;
        EXPECT_EQ(ParseCode(c.text, &code, &note), c.ok) << c.text;
        // After a refusal neither the code nor the note is checked.
        if (!c.ok) continue;
        EXPECT_EQ(code, c.code) << c.text;
        // find("") succeeds in any string, so a case without a note needs the exact comparison.
        if (*c.note == '\0') {
            EXPECT_EQ(note, "") << c.text;
        } else {
            EXPECT_NE(note.find(c.note), std::string::npos) << c.text << ": " << note;
        }
    }
}

TEST(Report, Sizes) {
    EXPECT_EQ(FormatBytes(0), "0 B");
    EXPECT_EQ(FormatBytes(1023), "1023 B");
    EXPECT_EQ(FormatBytes(32768), "32 KiB");
    EXPECT_EQ(FormatBytes(64 * kGiB), "64 GiB");
    EXPECT_EQ(FormatBytes(kGiB + kGiB / 2), "1.50 GiB");
    EXPECT_EQ(FormatShare(0, 10), "0%");
    // The share is 0.0001%, which two decimals would round to zero; only a true zero prints as
    // "0%".
    EXPECT_EQ(FormatShare(1, 1000000), "<0.01%");
    // 1/64 is 1.5625%, cut to two decimals.
    EXPECT_EQ(FormatShare(1, 64), "1.56%");
}

} // namespace
} // namespace kvtool
