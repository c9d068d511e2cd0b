// The code table with its texts, for tools and tests; not part of the DLL.
#include "frame/result.h"

namespace kv {

namespace {
const CodeInfo kCodes[] = {
#define KV_CODE(name, value, operation, check, text) {value, #name, operation, check, text},
#include "frame/codes.def"
#undef KV_CODE
};
} // namespace

const CodeInfo *CodeTable(unsigned *count) {
    *count = sizeof kCodes / sizeof kCodes[0];
    return kCodes;
}

const CodeInfo *FindCode(ResultCode code) {
    for (const CodeInfo &info : kCodes)
        if (info.code == code) return &info;
    return nullptr;
}

} // namespace kv
