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

// Tests: `bytes` bytes below 4 GiB of which only the first `readable` can be
// read (the rest is in pages that fault), in a block of their own: *base and
// *allocation go to FreeLow. Null where the platform cannot protect pages.
uint8_t *AllocateLowReadableInPart(size_t bytes, size_t readable, uint8_t **base, size_t *allocation);

} // namespace kvref
