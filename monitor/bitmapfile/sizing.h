// The arithmetic of the granularity choice and of the bitmap file's size, on
// plain numbers: the module applies it to what the driver and the volume
// report, tools apply it to a size a person types.
#pragma once

#include <cstdint>

namespace kv {

constexpr uint32_t kLargestGranularity = 8192;
constexpr uint64_t kBitmapLimitBytes = 0x80000;
// Bits of the largest bitmap that stays below the limit: 8 * 0x7FFFF.
constexpr uint64_t kLargestBitmapBits = 8 * (kBitmapLimitBytes - 1);
// The longest volume, in the driver's units, that any granularity serves.
constexpr uint64_t kLargestTrackableLength = kLargestGranularity * kLargestBitmapBits;

// The smallest power of two from 1 to 8192 whose bitmap over `length` units
// stays below kBitmapLimitBytes; 0 when none does.
inline uint32_t GranularityForLength(uint64_t length) {
    for (uint32_t g = 1; g <= kLargestGranularity; g <<= 1) {
        uint64_t bits = length / g + (length % g != 0 ? 1 : 0);
        uint64_t bytes = (bits >> 3) + ((bits & 7) != 0 ? 1 : 0);
        if (bytes < kBitmapLimitBytes) return g;
    }
    return 0;
}

// Bytes of the bitmap file for `length` units at granularity g on a volume of
// sectorBytes per sector: the whole sectors that hold one bit more than the
// bitmap needs when g divides the length, plus one sector. The sector
// arithmetic is 32-bit, on the low half of the byte count.
inline uint32_t BitmapFileBytes(uint64_t length, uint32_t g, uint32_t sectorBytes) {
    if (g == 0 || sectorBytes == 0) return 0;
    uint64_t bits = (length + g) / g;
    uint64_t bytes = (bits + 7) >> 3;
    uint32_t t = static_cast<uint32_t>(bytes) + sectorBytes - 1;
    uint32_t sectors = t / sectorBytes;
    return (sectors + 1) * sectorBytes;
}

} // namespace kv
