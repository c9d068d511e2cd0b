// The command's own logic, run in process: the explain command's answers
// and exit codes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "frame/result.h"
#include "hostio/explain.h"
#include "tools/commands.h"

namespace kvtool {
namespace {

TEST(Explain, Command) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out; // a line of the output, or null
    } cases[] = {
        {{"0x25D6696"}, 0, "0x25D6696 VX_E_FILE_ACCESS_DENIED: PrepareBitmapFile"},
        {{"39675542"}, 0, "0x25D6696 VX_E_FILE_ACCESS_DENIED: PrepareBitmapFile"}, // the same code in decimal
        {{"0x25d6696"}, 0, "0x25D6696 VX_E_FILE_ACCESS_DENIED: PrepareBitmapFile"},
        {{"VX_E_FILE_ACCESS_DENIED"}, 0, "0x25D6696 VX_E_FILE_ACCESS_DENIED: PrepareBitmapFile"},
        {{"0"}, 0, "0x0: success"},
        {{"0x12345"}, 1, "0x12345: not a result code of Kestrovan"},
        {{"0x356409", "0x12345"}, 1, "0x356409 VX_E_CREATE_OBJECT_NO_OUT: VXCreateObject"},
        {{}, 2, nullptr},
        {{"zz"}, 2, nullptr},
        {{"0x"}, 2, nullptr},
        {{"0x100000000"}, 2, nullptr},
        {{"--list", "0"}, 2, nullptr},
    };
    for (const Case &c : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(cmd_explain::Run(c.args, out, err), c.status) << (c.args.empty() ? "(none)" : c.args[0]);
        if (c.out != nullptr) {
            EXPECT_NE(out.str().find(c.out), std::string::npos) << out.str();
        }
        if (c.status == 2) {
            EXPECT_NE(err.str().find("usage:"), std::string::npos) << err.str();
        }
    }

    std::ostringstream out, err;
    ASSERT_EQ(cmd_explain::Run({"--list"}, out, err), 0);
    unsigned count = 0;
    kv::CodeTable(&count);
    std::istringstream lines(out.str());
    unsigned listed = 0;
    for (std::string line; std::getline(lines, line); ++listed) {
        ResultCode code = 0;
        // "0x... VX_E_...: ": both halves name the code.
        const std::string head = line.substr(0, line.find(':'));
        const size_t space = head.find(' ');
        ASSERT_TRUE(ParseCode(head.substr(0, space), &code)) << line;
        ResultCode named = 0;
        ASSERT_TRUE(space != std::string::npos && ParseCode(head.substr(space + 1), &named)) << line;
        EXPECT_EQ(named, code) << line;
        EXPECT_NE(kv::FindCode(code), nullptr) << line;
    }
    EXPECT_EQ(listed, count);
}

} // namespace
} // namespace kvtool
