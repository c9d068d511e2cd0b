/*
 * Turns changed-block bitmaps into counts, runs and byte extents, and sets the bits that a write
 * touches. No state outlives a call. Counting and walking go to the host library; ScanRuns and
 * ExtentsOf both drain one of its iterators through a fixed stack buffer until a batch comes back
 * empty.
 */
#include "backup/blocks.h"

#include <algorithm>

#include "kestrovan/hostkit.h"
#include "refdriver/bitmap_bits.h"

namespace kvtool {

// The remainder is tested apart, as adding granularity - 1 first could overflow: 17 sectors at
// granularity 8 give 2 + 1 = 3.
uint64_t BlockCount(uint64_t sectors, uint32_t granularity) {
    return granularity == 0 ? 0 : sectors / granularity + (sectors % granularity != 0 ? 1 : 0);
}

// With granularity 8 a block is 4096 bytes, so offset 4000 and length 200 end at byte 4199 and
// mark blocks 0 and 1. A write starting past the bitmap leaves first above last and marks nothing.
void MarkWrite(std::vector<uint8_t> &bitmap, uint64_t offset, uint64_t length, uint32_t granularity) {
    if (length == 0 || granularity == 0) return;
    const uint64_t blockBytes = KVHK_SECTOR_BYTES * granularity;
    const uint64_t bits = static_cast<uint64_t>(bitmap.size()) * 8;
    // Keeps bits - 1 below from wrapping.
    if (bits == 0) return;
    const uint64_t first = offset / blockBytes;
    const uint64_t last = std::min((offset + length - 1) / blockBytes, bits - 1);
    if (first <= last) kvref::MarkBits(bitmap.data(), first, last);
}

bool TestBit(const std::vector<uint8_t> &bitmap, uint64_t bit) {
    return bit / 8 < bitmap.size() && (bitmap[bit / 8] >> (bit % 8) & 1u) != 0;
}

uint64_t CountSetInFirstOnly(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    const size_t common = std::min(a.size(), b.size());
    // Past the common length every set bit of `a` counts; a longer `b` leaves this tail empty.
    return kvhk_count_and_not(a.data(), b.data(), common) + kvhk_count_bits(a.data() + common, a.size() - common);
}

void ScanRuns(const std::vector<uint8_t> &bitmap, RunSink &sink, ScanPath path) {
    const kvhk_kernels *kernels = kvhk_tier_kernels(path == ScanPath::kPortable ? KVHK_TIER_PORTABLE : kvhk_best_tier());
    constexpr size_t kBatch = 512;
    uint64_t bounds[2 * kBatch];
    kvhk_runs it;
    kvhk_runs_begin(&it, bitmap.data(), bitmap.size());
    size_t runs;
    while ((runs = kernels->runs_next(&it, bounds, kBatch)) != 0)
        sink.Runs(bounds, runs);
}

std::vector<Extent> ExtentsOf(const std::vector<uint8_t> &bitmap, uint32_t granularity, uint64_t volumeBytes) {
    std::vector<Extent> extents;
    kvhk_extents it;
    // The final 0 is the gap to merge: clear blocks are never read through here.
    if (kvhk_extents_begin(&it, bitmap.data(), bitmap.size(), granularity, volumeBytes, 0) != KVHK_OK) return extents;
    constexpr size_t kBatch = 256;
    kvhk_extent batch[kBatch];
    const uint64_t bits = static_cast<uint64_t>(bitmap.size()) * 8;
    size_t n;
    while ((n = kvhk_extents_next(&it, batch, kBatch)) != 0) {
        if (extents.capacity() - extents.size() < n) {
            // Sized ahead by the runs seen so far over the blocks they reach,
            // so that the output is mostly allocated once.
            const uint64_t scanned = batch[n - 1].first_block + batch[n - 1].blocks;
            size_t want = extents.size() + n;
            if (scanned > 0 && scanned < bits) {
                const double ahead = static_cast<double>(want) * static_cast<double>(bits - scanned) /
                                     static_cast<double>(scanned);
                // With 256 extents in 10000 of 40000 blocks, ahead is 768, and want becomes 256 +
                // 864 + 16 = 1136. The cap holds because separate runs need a clear block between
                // them.
                want += static_cast<size_t>(std::min(ahead * 1.125, static_cast<double>((bits - scanned) / 2 + 1))) + 16;
            }
            // Growing by at least half keeps reallocations few when the estimate falls short.
            extents.reserve(std::max(want, extents.capacity() + extents.capacity() / 2));
        }
        extents.insert(extents.end(), batch, batch + n);
    }
    return extents;
}

} // namespace kvtool
