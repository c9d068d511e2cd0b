// What the driver does to its bitmaps beyond the host library's kernels
// (kestrovan/hostkit.h, which it uses for the rest): the bits a write marks,
// marking them, and clearing what a hand-back took. Bit i lives in byte i / 8
// under the mask 1 << (i % 8), the order the module and its hosts read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kestrovan/hostkit.h"

namespace kvref {

// The bits [*first, *last] that a write of bytes [offset, offset + length)
// marks on a volume of `sectors` 512-byte sectors at 1 << shift sectors per
// bit. False when it marks none (empty, or wholly past the end).
inline bool WrittenBits(uint64_t offset, uint64_t length, uint64_t sectors, unsigned shift, uint64_t *first,
                        uint64_t *last) {
    if (length == 0) return false;
    const uint64_t firstSector = offset / 512;
    if (firstSector >= sectors) return false;
    // offset + length may pass 2^64; such a write runs to the volume's end anyway.
    const uint64_t lastByte = length - 1 > UINT64_MAX - offset ? UINT64_MAX : offset + length - 1;
    uint64_t lastSector = lastByte / 512;
    if (lastSector >= sectors) lastSector = sectors - 1;
    *first = firstSector >> shift;
    *last = lastSector >> shift;
    return true;
}

// Sets bits first..last inclusive; the common one-bit write (a write inside
// one block) stays inline at the caller.
inline void MarkBits(uint8_t *bits, uint64_t first, uint64_t last) {
    if (first == last)
        bits[first / 8] = static_cast<uint8_t>(bits[first / 8] | 1u << (first % 8));
    else
        kvhk_set_bits(bits, static_cast<size_t>(last / 8 + 1), first, last + 1);
}

// live &= ~(snapshot & ~keep) over `bytes`: the bits a snapshot held go,
// unless set in keep.
void ClearTaken(uint8_t *live, const uint8_t *snapshot, const uint8_t *keep, size_t bytes);

} // namespace kvref
