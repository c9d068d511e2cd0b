#include <cstdarg>
#include <cstring>

#include "frame/result.h"
#include "frame/sys.h"

namespace kv {

void Trace(const char *format, ...) {
    char line[kTraceBufferBytes];
    memset(line, 0, sizeof line);
    const size_t prefix = sizeof kTracePrefix - 1;
    memcpy(line, kTracePrefix, prefix);
    // The counted form cuts an overlong message at 490 characters where the
    // checked form (vsprintf_s) would end the process; the zero fill gives the
    // terminator in every case.
    va_list args;
    va_start(args, format);
    _vsnprintf(line + prefix, sizeof line - prefix - 1, format, args);
    va_end(args);
    OutputDebugStringA(line);
}

} // namespace kv
