// What the demo shows: sizes in words, the volume map, the JSON document.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "backup/blocks.h"
#include "hostio/format.h"
#include "demo/workload.h"

namespace kvtool {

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

// What request 6 answered (GetMonitorBitmapInfo), in the reference driver's
// meaning of the fields.
struct InfoRecord {
    uint64_t tag = 0;         // driverQword1
    uint64_t volumeUnits = 0; // driverQword2, 512-byte units
    uint32_t granularity = 0; // driverDword1
    uint64_t bitsSet = 0;     // driverQword3
    uint64_t bitmapBytes = 0; // bitmapSize
    uint32_t state = 0;       // driverDword2
    uint32_t epoch = 0;       // driverDword3
};
// "epoch running, tracking", "epoch running, paused", "no epoch".
std::string DescribeState(uint32_t state);

// One step of the tracking cycle and the info record right after it.
struct Step {
    std::string name; // "start", "round 1 handed back", "pause", ...
    std::string call; // what the host called
    InfoRecord info;
};

struct RoundTimings {
    double infoMs = 0, bitmapMs = 0, extentsMs = 0;
};

struct RoundReport {
    int number;
    uint64_t writes; // how many; the writes themselves stay with their source
    std::vector<Extent> extents;
    uint64_t changedBlocks;
    uint64_t changedBytes;
    bool verified;
    RoundTimings timings;
};

struct PauseReport {
    bool made = false;
    int afterRound = 0;
    uint64_t writes = 0;       // how many
    uint64_t blocks = 0;       // blocks the writes touched
    uint64_t bitsBefore = 0;   // the driver's count when the pause began
    uint64_t bitsAfter = 0;    // and after the writes
    uint64_t unreported = 0;   // of `blocks`, those the next round does not report
};

struct DemoReport {
    char drive;
    uint64_t volumeBytes;
    uint32_t sectorBytes;
    uint64_t seed;
    std::string workload; // a mix's name, or "file"
    uint64_t tag;
    uint64_t nextTag = 0;
    uint32_t granularity; // sectors of 512 bytes
    uint64_t blocks;
    uint64_t bitmapBytes;
    uint64_t bitmapFileBytes;
    double openMs = 0;
    std::vector<Step> steps;
    std::vector<RoundReport> rounds;
    PauseReport pause;
};

// The writes of a round (0 the first, -1 the pause), each to visit; false
// when they cannot be had (the reason told elsewhere).
using WritesOf = std::function<bool(int round, const std::function<void(const Write &)> &visit)>;

// The document, with every round's writes streamed from `writes`; false when
// a round's writes could not be had.
bool WriteJson(std::ostream &out, const DemoReport &report, const WritesOf &writes);

} // namespace kvtool
