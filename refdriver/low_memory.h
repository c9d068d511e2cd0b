// Memory at a 32-bit address, for bitmaps handed out through a record's 32-bit
// bitmapAddress: the module reads it zero-extended, so in a 64-bit process
// the block must lie below 4 GiB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvref {

// A block below 4 GiB, or null when no room is left low enough.
uint8_t *AllocateLow(size_t bytes);
void FreeLow(uint8_t *block, size_t bytes);

} // namespace kvref
