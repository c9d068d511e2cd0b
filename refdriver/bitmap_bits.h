// Bit runs in the tracking bitmap. Bit i lives in byte i / 8 under the mask
// 1 << (i % 8), the order the module and its hosts read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvref {

// The bits [*first, *last] that a write of bytes [offset, offset + length)
// marks on a volume of `sectors` 512-byte sectors at 1 << shift sectors per
// bit. False when it marks none (empty, or wholly past the end).
bool WrittenBits(uint64_t offset, uint64_t length, uint64_t sectors, unsigned shift, uint64_t *first,
                 uint64_t *last);

// Sets bits first..last inclusive; whole bytes in between go at once.
void SetBitRange(uint8_t *bits, uint64_t first, uint64_t last);

uint64_t CountSetBits(const uint8_t *bits, size_t bytes);

} // namespace kvref
