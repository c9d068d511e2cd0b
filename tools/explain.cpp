#include "tools/explain.h"

#include <cstdio>

#include "module/result.h"
#include "tools/usage.h"

namespace kvtool {

namespace {

// "0x", at most eight digits and the final zero take 11 bytes, so the buffer is large enough for
// each 32-bit value.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

std::string Fields(ResultCode code) {
    return "site " + std::to_string(VX_RESULT_SITE(code)) + ", group " + Hex(VX_RESULT_GROUP(code)) + ", kind " +
           Hex(VX_RESULT_KIND(code));
}

} // namespace

bool IsKnownCode(ResultCode code) { return code == kv::kOk || kv::FindCode(code) != nullptr; }

std::string DescribeCode(ResultCode code) {
    if (code == kv::kOk) return "0x0: success";
    const kv::CodeInfo *info = kv::FindCode(code);
    if (info == nullptr) return Hex(code) + ": not a result code of Kestrovan";
    return Hex(code) + ": " + info->operation + " \xE2\x80\x94 " + info->text + "; " + Fields(code);
}

bool ParseCode(const std::string &text, ResultCode *code) {
    size_t start = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        start = 2;
        base = 16;
    }
    if (start == text.size()) return false;
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (value > 0xFFFFFFFFull) return false;
    }
    *code = static_cast<ResultCode>(value);
    return true;
}

int RunExplain(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    if (args.size() == 1 && args[0] == "--list") {
        unsigned count = 0;
        const kv::CodeInfo *table = kv::CodeTable(&count);
        for (unsigned i = 0; i < count; ++i) out << DescribeCode(table[i].code) << "\n";
        return 0;
    }
    if (args.empty()) return UsageError(err, "explain needs a code (hex like 0x25D6696, or decimal) or --list");
    std::vector<ResultCode> codes;
    for (const std::string &arg : args) {
        ResultCode code = 0;
        if (!ParseCode(arg, &code)) return UsageError(err, "not a result code value: '" + arg + "'");
        codes.push_back(code);
    }
    int status = 0;
    for (ResultCode code : codes) {
        out << DescribeCode(code) << "\n";
        if (!IsKnownCode(code)) status = 1;
    }
    return status;
}

} // namespace kvtool
