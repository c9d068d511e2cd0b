// Result codes in words, from the module's own code table.
#pragma once

#include <cstdint>
#include <string>

#include "kestrovan/kestrovan.h"

namespace kvtool {

// "0x25D6696 VX_E_FILE_ACCESS_DENIED: PrepareBitmapFile — <host text>; site
// 151, group 0x66, kind 0x96";
// "0x0: success"; for a value the module never returns, says so.
std::string DescribeCode(ResultCode code);
bool IsKnownCode(ResultCode code);

// A constant's name (VX_E_OPEN_FAILED, VX_OK; any case), hex with 0x;
// without it, hex when it has the letters a to f, else decimal
// unless only its hex reading is a code of the module. note (may be null)
// tells how digits alone were read when that matters. False when text is no
// number or does not fit 32 bits.
bool ParseCode(const std::string &text, ResultCode *code, std::string *note = nullptr);


} // namespace kvtool
