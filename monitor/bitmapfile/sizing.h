// The arithmetic of the granularity choice and of the bitmap file's size, on
// plain numbers: the module applies it to what the driver and the volume
// report, tools apply it to a size a person types.
#pragma once

#include <cstdint>

#include "kestrovan/hostkit_bits.h" // KVHK_BITMAP_BYTES: the hosts' rule, in the header so the module links nothing
#include "protocol/monitor_protocol.h"

namespace kv {

// Bits of the largest bitmap that stays below the limit: 8 * 0x7FFFF.
constexpr uint64_t kLargestBitmapBits = 8 * (kBitmapLimitBytes - 1);
// The longest volume, in the driver's units, that any granularity serves.
constexpr uint64_t kLargestTrackableLength = kLargestGranularity * kLargestBitmapBits;

// The granularity is always a power of two: dividing by it is a shift, so
// the 32-bit DLL needs no 64-bit division helper of the compiler's runtime
// (it links none). Any other divisor is divided bit by bit.

// The exponent of a power of two, or -1 for anything else.
inline int PowerOfTwo(uint32_t value) {
    if (value == 0 || (value & (value - 1)) != 0) return -1;
    int shift = 0;
    while ((value >> shift) != 1) ++shift;
    return shift;
}

inline uint64_t DivideLong(uint64_t value, uint32_t divisor) {
    uint64_t quotient = 0, remainder = 0;
    for (int bit = 63; bit >= 0; --bit) {
        remainder = remainder << 1 | ((value >> bit) & 1);
        if (remainder >= divisor) {
            remainder -= divisor;
            quotient |= uint64_t{1} << bit;
        }
    }
    return quotient;
}

// The smallest power of two from 1 to 8192 whose bitmap over `length` units
// stays below kBitmapLimitBytes; 0 when none does.
inline uint32_t GranularityForLength(uint64_t length) {
    for (int shift = 0; (uint32_t{1} << shift) <= kLargestGranularity; ++shift) {
        const uint64_t rest = length & ((uint64_t{1} << shift) - 1);
        uint64_t bits = (length >> shift) + (rest != 0 ? 1 : 0);
        const uint64_t bytes = KVHK_BITMAP_BYTES(bits);
        if (bytes < kBitmapLimitBytes) return uint32_t{1} << shift;
    }
    return 0;
}

// Bytes of the bitmap file for `length` units at granularity g on a volume of
// sectorBytes per sector: the whole sectors that hold one bit more than the
// bitmap needs when g divides the length, plus one sector. The sector
// arithmetic is 32-bit, on the low half of the byte count.
inline uint32_t BitmapFileBytes(uint64_t length, uint32_t g, uint32_t sectorBytes) {
    if (g == 0 || sectorBytes == 0) return 0;
    const int shift = PowerOfTwo(g);
    uint64_t bits = shift >= 0 ? (length + g) >> shift : DivideLong(length + g, g);
    const uint64_t bytes = KVHK_BITMAP_BYTES(bits);
    uint32_t t = static_cast<uint32_t>(bytes) + sectorBytes - 1;
    uint32_t sectors = t / sectorBytes;
    return (sectors + 1) * sectorBytes;
}

} // namespace kv
