// What the demo shows: sizes in words, the volume map, the JSON document.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/blocks.h"
#include "tools/workload.h"

namespace kvtool {

// "64 GiB", "1.50 GiB", "32 KiB", "700 B".
std::string FormatBytes(uint64_t bytes);
// "1.60%", "<0.01%", "0%".
std::string FormatShare(uint64_t part, uint64_t whole);
std::string FormatHex(uint64_t value);

// The volume cut into columns x rows cells (left to right, top to bottom); each
// cell's share of changed blocks, 0 to 1. Cell i covers blocks
// [i * blocks / n, (i + 1) * blocks / n); a cell without blocks has share 0.
struct VolumeMap {
    unsigned columns = 0, rows = 0;
    uint64_t blocks = 0;
    std::vector<double> shares;
};
VolumeMap MapVolume(const std::vector<uint8_t> &bitmap, uint64_t blocks, unsigned columns, unsigned rows);

// ' ' none, '.' under 10 %, ':' 10 % to under 50 %, '#' 50 % or more.
char CellChar(double share);
// The framed map with row labels (byte offset of the row's first block) and
// the legend; every line starts with indent.
void PrintMap(std::ostream &out, const VolumeMap &map, uint64_t blockBytes, uint64_t volumeBytes,
              const std::string &indent);

struct RoundReport {
    int number;
    std::vector<Write> writes;
    std::vector<Extent> extents;
    uint64_t changedBlocks;
    uint64_t changedBytes;
    bool verified;
};

struct DemoReport {
    char drive;
    uint64_t volumeBytes;
    uint32_t sectorBytes;
    uint64_t seed;
    uint64_t tag;
    uint32_t granularity; // sectors of 512 bytes
    uint64_t blocks;
    uint64_t bitmapBytes;
    uint64_t bitmapFileBytes;
    std::vector<RoundReport> rounds;
};

void WriteJson(std::ostream &out, const DemoReport &report);

} // namespace kvtool
