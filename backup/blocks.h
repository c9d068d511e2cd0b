// Changed-block bitmaps as a backup tool reads them: bit i (bit i % 8 of byte
// i / 8) stands for the block of sectors [i * g, (i + 1) * g), sectors being
// the driver's 512-byte units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrovan/hostkit.h"

inline bool operator==(const kvhk_extent &a, const kvhk_extent &b) {
    return a.first_block == b.first_block && a.blocks == b.blocks && a.offset == b.offset && a.length == b.length;
}

namespace kvtool {

// A run of set bits, and the bytes of the volume it stands for (the last block
// of a volume may be cut short by the volume's end): the host library's, so
// that its walk's output is the tool's without a copy field by field.
using Extent = kvhk_extent;

// Blocks of g sectors needed to cover a volume of `sectors` (a bitmap of them
// takes kvhk_bitmap_bytes(blocks) bytes).
uint64_t BlockCount(uint64_t sectors, uint32_t granularity);

// Sets the bits of every block that bytes [offset, offset + length) touch.
// Blocks past the bitmap's end are ignored. length 0 marks nothing.
void MarkWrite(std::vector<uint8_t> &bitmap, uint64_t offset, uint64_t length, uint32_t granularity);

// False for a bit past the bitmap's end. Counts and differences: the host
// library's kvhk_count_bits, kvhk_count_bits_in, kvhk_first_difference.
bool TestBit(const std::vector<uint8_t> &bitmap, uint64_t bit);

// Bits set in `a` and clear in `b`; a shorter `b` reads as padded with clear
// bits.
uint64_t CountSetInFirstOnly(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b);

// The runs of set bits over the whole bitmap, in order, with byte ranges
// clipped to volumeBytes.
std::vector<Extent> ExtentsOf(const std::vector<uint8_t> &bitmap, uint32_t granularity, uint64_t volumeBytes);

// Receives the runs of set bits of a bitmap in batches, in order: run k is
// [bounds[2k], bounds[2k + 1]).
class RunSink {
public:
    virtual void Runs(const uint64_t *bounds, size_t runs) = 0;

protected:
    ~RunSink() = default;
};

// The host library's run scan (kestrovan/hostkit.h); kPortable forces its
// portable tier, kFastest the processor's best.
enum class ScanPath { kFastest, kPortable };
void ScanRuns(const std::vector<uint8_t> &bitmap, RunSink &sink, ScanPath path = ScanPath::kFastest);

} // namespace kvtool
