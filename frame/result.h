// Result codes and the debugger trace.
#pragma once

#include <cstdint>

#include "kestrovan/kestrovan.h"

namespace kv {

constexpr ResultCode kOk = 0;

constexpr ResultCode MakeCode(uint32_t site, uint32_t group, uint32_t kind) {
    return (site << 18) | 0x10000u | (group << 8) | kind;
}

#define KV_CODE(name, value, operation, check, text) constexpr ResultCode name = value;
#include "frame/codes.def"
#undef KV_CODE

// Not a failure the host sees: IsOwnBitmapFile's "fewer than four bytes read",
// which marks the file as the module's own.
constexpr uint32_t kOwnFileUnreadable = 0x7A56401u;

struct CodeInfo {
    ResultCode code;
    const char *name;
    const char *operation;
    const char *check; // the exact condition, for the module's developers
    const char *text;  // for host developers: what happened, what to check
};

// All codes the module can return, in the order of codes.def.
const CodeInfo *CodeTable(unsigned *count);
const CodeInfo *FindCode(ResultCode code);

constexpr unsigned kTraceBufferBytes = 500;
constexpr char kTracePrefix[] = "Kestrovan";

// One line to the debugger: the prefix, then the message, cut at 490
// characters. Understands %I64u.
void Trace(const char *format, ...);

} // namespace kv
