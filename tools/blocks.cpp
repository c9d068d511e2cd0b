#include "tools/blocks.h"

#include <algorithm>

namespace kvtool {

uint64_t BlockCount(uint64_t sectors, uint32_t granularity) {
    return granularity == 0 ? 0 : sectors / granularity + (sectors % granularity != 0 ? 1 : 0);
}

uint64_t BitmapBytesFor(uint64_t blocks) { return blocks / 8 + (blocks % 8 != 0 ? 1 : 0); }

void MarkWrite(std::vector<uint8_t> &bitmap, uint64_t offset, uint64_t length, uint32_t granularity) {
    if (length == 0 || granularity == 0) return;
    const uint64_t blockBytes = kDriverSectorBytes * granularity;
    const uint64_t bits = static_cast<uint64_t>(bitmap.size()) * 8;
    const uint64_t first = offset / blockBytes;
    const uint64_t last = std::min((offset + length - 1) / blockBytes, bits == 0 ? 0 : bits - 1);
    for (uint64_t bit = first; bit <= last && bit < bits; ++bit)
        bitmap[bit / 8] = static_cast<uint8_t>(bitmap[bit / 8] | (1u << (bit % 8)));
}

bool TestBit(const std::vector<uint8_t> &bitmap, uint64_t bit) {
    return bit / 8 < bitmap.size() && (bitmap[bit / 8] >> (bit % 8) & 1u) != 0;
}

uint64_t CountSetBits(const std::vector<uint8_t> &bitmap) {
    uint64_t n = 0;
    for (uint8_t byte : bitmap)
        for (uint8_t b = byte; b != 0; b = static_cast<uint8_t>(b & (b - 1))) ++n;
    return n;
}

uint64_t CountSetBits(const std::vector<uint8_t> &bitmap, uint64_t first, uint64_t count) {
    uint64_t n = 0;
    for (uint64_t bit = first; bit < first + count; ++bit) n += TestBit(bitmap, bit) ? 1 : 0;
    return n;
}

uint64_t FirstDifferentBit(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    for (uint64_t bit = 0; bit < static_cast<uint64_t>(a.size()) * 8; ++bit)
        if (TestBit(a, bit) != TestBit(b, bit)) return bit;
    return kNoBit;
}

uint64_t CountSetInFirstOnly(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    uint64_t n = 0;
    for (uint64_t bit = 0; bit < static_cast<uint64_t>(a.size()) * 8; ++bit) n += TestBit(a, bit) && !TestBit(b, bit);
    return n;
}

std::vector<Extent> ExtentsOf(const std::vector<uint8_t> &bitmap, uint32_t granularity, uint64_t volumeBytes) {
    std::vector<Extent> extents;
    const uint64_t blockBytes = kDriverSectorBytes * granularity;
    const uint64_t bits = static_cast<uint64_t>(bitmap.size()) * 8;
    uint64_t bit = 0;
    while (bit < bits) {
        // Whole clear bytes are skipped at once: most of a bitmap is clear.
        if (bit % 8 == 0 && bitmap[bit / 8] == 0) {
            bit += 8;
            continue;
        }
        if (!TestBit(bitmap, bit)) {
            ++bit;
            continue;
        }
        const uint64_t start = bit;
        while (bit < bits && TestBit(bitmap, bit)) ++bit;
        const uint64_t begin = std::min(start * blockBytes, volumeBytes);
        const uint64_t end = std::min(bit * blockBytes, volumeBytes);
        extents.push_back(Extent{start, bit - start, begin, end - begin});
    }
    return extents;
}

} // namespace kvtool
