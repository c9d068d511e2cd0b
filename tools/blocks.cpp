#include "tools/blocks.h"

#include <algorithm>

#include "refdriver/bitmap_bits.h"

namespace kvtool {

uint64_t BlockCount(uint64_t sectors, uint32_t granularity) {
    return granularity == 0 ? 0 : sectors / granularity + (sectors % granularity != 0 ? 1 : 0);
}

uint64_t BitmapBytesFor(uint64_t blocks) { return blocks / 8 + (blocks % 8 != 0 ? 1 : 0); }

void MarkWrite(std::vector<uint8_t> &bitmap, uint64_t offset, uint64_t length, uint32_t granularity) {
    if (length == 0 || granularity == 0) return;
    const uint64_t blockBytes = kDriverSectorBytes * granularity;
    const uint64_t bits = static_cast<uint64_t>(bitmap.size()) * 8;
    if (bits == 0) return;
    const uint64_t first = offset / blockBytes;
    const uint64_t last = std::min((offset + length - 1) / blockBytes, bits - 1);
    if (first <= last) kvref::MarkBits(bitmap.data(), first, last);
}

bool TestBit(const std::vector<uint8_t> &bitmap, uint64_t bit) {
    return bit / 8 < bitmap.size() && (bitmap[bit / 8] >> (bit % 8) & 1u) != 0;
}

uint64_t CountSetBits(const std::vector<uint8_t> &bitmap) { return kvref::CountSetBits(bitmap.data(), bitmap.size()); }

uint64_t CountSetBits(const std::vector<uint8_t> &bitmap, uint64_t first, uint64_t count) {
    if (count > UINT64_MAX - first) return 0; // [first, first + count) wraps: no bits
    return kvref::CountSetBitsIn(bitmap.data(), bitmap.size(), first, first + count);
}

// Bitmaps of different sizes compare as if the shorter were padded with clear
// bits, over the bits of `a`.
uint64_t FirstDifferentBit(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    const size_t common = std::min(a.size(), b.size());
    const uint64_t bit = kvref::FirstDifferentBit(a.data(), b.data(), common);
    if (bit != kvref::kNoBit || a.size() <= common) return bit;
    const uint64_t rest = kvref::NextSetBit(a.data() + common, a.size() - common, 0);
    return rest == kvref::kNoBit ? kNoBit : static_cast<uint64_t>(common) * 8 + rest;
}

uint64_t CountSetInFirstOnly(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    const size_t common = std::min(a.size(), b.size());
    return kvref::CountSetAndClear(a.data(), b.data(), common) +
           kvref::CountSetBits(a.data() + common, a.size() - common);
}

std::vector<Extent> ExtentsOf(const std::vector<uint8_t> &bitmap, uint32_t granularity, uint64_t volumeBytes) {
    std::vector<Extent> extents;
    const uint64_t blockBytes = kDriverSectorBytes * granularity;
    kvref::ForEachRun(bitmap.data(), bitmap.size(), [&](uint64_t start, uint64_t end) {
        const uint64_t begin = std::min(start * blockBytes, volumeBytes);
        const uint64_t stop = std::min(end * blockBytes, volumeBytes);
        extents.push_back(Extent{start, end - start, begin, stop - begin});
    });
    return extents;
}

} // namespace kvtool
