#include "refdriver/bitmap_bits.h"

#include <cstring>

#include "refdriver/monitor_driver.h"

namespace kvref {

bool WrittenBits(uint64_t offset, uint64_t length, uint64_t sectors, unsigned shift, uint64_t *first,
                 uint64_t *last) {
    if (length == 0) return false;
    const uint64_t firstSector = offset / kSectorBytes;
    if (firstSector >= sectors) return false;
    // offset + length may pass 2^64; such a write runs to the volume's end anyway.
    const uint64_t lastByte = length - 1 > UINT64_MAX - offset ? UINT64_MAX : offset + length - 1;
    uint64_t lastSector = lastByte / kSectorBytes;
    if (lastSector >= sectors) lastSector = sectors - 1;
    *first = firstSector >> shift;
    *last = lastSector >> shift;
    return true;
}

void SetBitRange(uint8_t *bits, uint64_t first, uint64_t last) {
    const uint64_t firstByte = first / 8, lastByte = last / 8;
    const uint8_t head = static_cast<uint8_t>(0xFFu << (first % 8));
    const uint8_t tail = static_cast<uint8_t>(0xFFu >> (7 - last % 8));
    if (firstByte == lastByte) {
        bits[firstByte] |= head & tail;
        return;
    }
    bits[firstByte] |= head;
    memset(bits + firstByte + 1, 0xFF, static_cast<size_t>(lastByte - firstByte - 1));
    bits[lastByte] |= tail;
}

uint64_t CountSetBits(const uint8_t *bits, size_t bytes) {
    uint64_t count = 0;
    for (size_t i = 0; i < bytes; ++i) {
        for (unsigned byte = bits[i]; byte != 0; byte &= byte - 1) ++count;
    }
    return count;
}

} // namespace kvref
