// _vsnprintf with the semantics of the platform's C runtime (msvcrt.dll, as
// Wine 8 answers on this machine):
//   length < count : the text and a terminator, returns length
//   length == count: the text, no terminator, returns length
//   length > count : count characters, no terminator, returns -1
//   buffer null: nothing written, returns length, whatever the count
// The Microsoft size prefixes I64, I32 and I are translated to C's ll, none
// and z before formatting; everything else is C's printf.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvwin32_internal.h"

namespace {

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\''; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The format with Microsoft's size prefixes spelled the C way.
std::string TranslateFormat(const char *format) {
    std::string out;
    for (const char *p = format; *p != '\0';) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        out += *p++;
        if (*p == '%') {
            out += *p++;
            continue;
        }
        while (IsFlag(*p)) out += *p++;
        if (*p == '*') out += *p++;
        while (IsDigit(*p)) out += *p++;
        if (*p == '.') {
            out += *p++;
            if (*p == '*') out += *p++;
            while (IsDigit(*p)) out += *p++;
        }
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            out += "ll";
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            p += 3; // int-sized: no prefix in C
        } else if (p[0] == 'I') {
            out += 'z'; // pointer-sized
            p += 1;
        }
        // The rest of the conversion (h, l, ll, the letter) is copied as it is.
    }
    return out;
}

} // namespace

KV_PLATFORM_API int _vsnprintf(char *buffer, size_t count, const char *format, va_list args) {
    return kvw::detail::Dispatch(kvw::detail::Call::vsnprintf, -1, [&]() -> int {
        if (format == nullptr) return -1; // the runtime's invalid parameter
        const std::string translated = TranslateFormat(format);

        va_list measure;
        va_copy(measure, args);
        const int length = vsnprintf(nullptr, 0, translated.c_str(), measure);
        va_end(measure);
        if (length < 0) return -1;
        const size_t needed = static_cast<size_t>(length);
        if (buffer == nullptr) return length; // the length it would need (msvcrt under Wine)

        if (needed < count) {
            vsnprintf(buffer, count, translated.c_str(), args);
            return length;
        }
        // Too long for a terminator: format whole, then copy what fits.
        char *whole = static_cast<char *>(malloc(needed + 1));
        if (whole == nullptr) return -1;
        vsnprintf(whole, needed + 1, translated.c_str(), args);
        for (size_t i = 0; i < count; ++i) buffer[i] = whole[i];
        free(whole);
        return needed == count ? length : -1;
    });
}
