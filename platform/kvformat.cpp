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
#include <cstring>

#include "kvwin32_internal.h"

namespace {

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\''; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The format with Microsoft's size prefixes spelled the C way, into out, which
// has room for strlen(format) + 1 bytes: no translation makes the text longer
// (I64 -> ll, I32 -> nothing, I -> z).
void TranslateFormat(const char *format, char *out) {
    for (const char *p = format; *p != '\0';) {
        if (*p != '%') {
            // The text up to the next conversion, in one piece.
            const char *end = strchrnul(p, '%');
            memcpy(out, p, static_cast<size_t>(end - p));
            out += end - p;
            p = end;
            continue;
        }
        *out++ = *p++;
        if (*p == '%') {
            *out++ = *p++;
            continue;
        }
        while (IsFlag(*p)) *out++ = *p++;
        if (*p == '*') *out++ = *p++;
        while (IsDigit(*p)) *out++ = *p++;
        if (*p == '.') {
            *out++ = *p++;
            if (*p == '*') *out++ = *p++;
            while (IsDigit(*p)) *out++ = *p++;
        }
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            *out++ = 'l';
            *out++ = 'l';
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            p += 3; // int-sized: no prefix in C
        } else if (p[0] == 'I') {
            *out++ = 'z'; // pointer-sized
            p += 1;
        }
        // The rest of the conversion (h, l, ll, the letter) is copied as it is.
    }
    *out = '\0';
}

// Formats straight into the caller's buffer; only a text that does not fit
// with its terminator is formatted a second time, whole, to copy what fits.
int FormatTranslated(char *buffer, size_t count, const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(buffer, buffer == nullptr ? 0 : count, format, args);
    int result = length;
    if (length >= 0 && buffer != nullptr && static_cast<size_t>(length) >= count) {
        const size_t needed = static_cast<size_t>(length);
        char *whole = static_cast<char *>(malloc(needed + 1));
        if (whole == nullptr) {
            result = -1;
        } else {
            vsnprintf(whole, needed + 1, format, again);
            memcpy(buffer, whole, count);
            free(whole);
            result = needed == count ? length : -1;
        }
    }
    va_end(again);
    return length < 0 ? -1 : result;
}

} // namespace

KV_PLATFORM_API int _vsnprintf(char *buffer, size_t count, const char *format, va_list args) {
    return kvw::detail::Dispatch(kvw::detail::Call::vsnprintf, -1, [&]() -> int {
        if (format == nullptr) return -1; // the runtime's invalid parameter
        // buffer null: the length it would need (msvcrt under Wine).
        const size_t bytes = strlen(format) + 1;
        char local[512];
        if (bytes <= sizeof local) {
            TranslateFormat(format, local);
            return FormatTranslated(buffer, count, local, args);
        }
        char *translated = static_cast<char *>(malloc(bytes));
        if (translated == nullptr) return -1;
        TranslateFormat(format, translated);
        const int result = FormatTranslated(buffer, count, translated, args);
        free(translated);
        return result;
    });
}
