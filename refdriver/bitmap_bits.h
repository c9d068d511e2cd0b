// Marking and clearing bits of the tracking bitmap. Bit i lives in byte i / 8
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

// Sets bits first..last inclusive.
inline void SetBitRange(uint8_t *bits, uint64_t first, uint64_t last) {
    kvhk_set_bits(bits, static_cast<size_t>(last / 8 + 1), first, last + 1);
}

// SetBitRange with the common one-bit write (a write inside one block) kept
// inline at the caller.
inline void MarkBits(uint8_t *bits, uint64_t first, uint64_t last) {
    if (first == last)
        bits[first / 8] = static_cast<uint8_t>(bits[first / 8] | 1u << (first % 8));
    else
        SetBitRange(bits, first, last);
}

// Counting, scanning and comparing are the host library's
// (kestrovan/hostkit.h); these are its calls under the driver's names.
constexpr uint64_t kNoBit = KVHK_NO_BIT;

inline uint64_t CountSetBits(const uint8_t *bits, size_t bytes) { return kvhk_count_bits(bits, bytes); }
// Set bits among [first, end) of a bitmap of `bytes` bytes; bits past its end
// count as clear.
inline uint64_t CountSetBitsIn(const uint8_t *bits, size_t bytes, uint64_t first, uint64_t end) {
    return kvhk_count_bits_in(bits, bytes, first, end);
}
// counts[i] = set bits among [bounds[i], bounds[i + 1]) for i < cells; bounds
// (cells + 1 of them) never decrease. Bits past the bitmap's end count as clear.
inline void CountSetBitsBetween(const uint8_t *bits, size_t bytes, const uint64_t *bounds, size_t cells,
                                uint64_t *counts) {
    kvhk_count_between(bits, bytes, bounds, cells, counts);
}
// Bits set in a and clear in b, both of `bytes` bytes.
inline uint64_t CountSetAndClear(const uint8_t *a, const uint8_t *b, size_t bytes) {
    return kvhk_count_and_not(a, b, bytes);
}
// The first set bit at or after `from`, or kNoBit.
inline uint64_t NextSetBit(const uint8_t *bits, size_t bytes, uint64_t from) {
    return kvhk_next_set_bit(bits, bytes, from);
}
// The first bit in which a and b (both of `bytes` bytes) differ, or kNoBit.
inline uint64_t FirstDifferentBit(const uint8_t *a, const uint8_t *b, size_t bytes) {
    return kvhk_first_difference(a, bytes, b, bytes);
}

// live &= ~(snapshot & ~keep) over `bytes`: the bits a snapshot held go,
// unless set in keep.
void ClearTaken(uint8_t *live, const uint8_t *snapshot, const uint8_t *keep, size_t bytes);

} // namespace kvref
