#include "hostio/explain.h"

#include <cctype>
#include <cstdio>

#include "frame/result.h"

namespace kvtool {

namespace {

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
    // The host's name for it, as its code compares against.
    const VxResultInfo *host = VxFindResult(code);
    return Hex(code) + (host != nullptr ? std::string(" ") + host->name : std::string()) + ": " + info->operation +
           " \xE2\x80\x94 " + info->text + "; " + Fields(code);
}

namespace {

// Digits of `base` from `start` to the end, at most 32 bits.
bool ReadDigits(const std::string &text, size_t start, int base, uint32_t *value) {
    if (start >= text.size()) return false;
    uint64_t v = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (v > 0xFFFFFFFFull) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

} // namespace

bool ParseCode(const std::string &text, ResultCode *code, std::string *note) {
    if (note != nullptr) note->clear();
    // A name as the host's code spells it: VX_E_OPEN_FAILED (any case), VX_OK.
    std::string upper;
    for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "VX_OK") return *code = 0, true;
    if (upper.rfind("VX_E_", 0) == 0) {
        unsigned count = 0;
        const VxResultInfo *table = VxResultTable(&count);
        for (unsigned i = 0; i < count; ++i)
            if (upper == table[i].name) return *code = table[i].code, true;
        return false;
    }
    uint32_t value = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (!ReadDigits(text, 2, 16, &value)) return false;
        *code = value;
        return true;
    }
    uint32_t decimal = 0;
    const bool isDecimal = ReadDigits(text, 0, 10, &decimal);
    if (!ReadDigits(text, 0, 16, &value)) {
        if (!isDecimal) return false;
        value = decimal; // too long for hex, fits as decimal
    }
    if (!isDecimal) {
        *code = value; // has hex letters: hex without 0x
        return true;
    }
    // Decimal digits only: decimal, unless only the hex reading is a code
    // (codes are shown in hex, and pasted without their 0x).
    if (!IsKnownCode(decimal) && IsKnownCode(value)) {
        *code = value;
        if (note != nullptr) *note = "'" + text + "' read as hex " + Hex(value) + " (as decimal it is no code)";
        return true;
    }
    *code = decimal;
    if (note != nullptr && !IsKnownCode(decimal))
        *note = "hint: '" + text + "' was read as decimal " + Hex(decimal) + "; as hex it is no code either";
    return true;
}

} // namespace kvtool
