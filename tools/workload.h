// The demo's write workload: what a volume sees between two backups, the same
// for the same seed on every build.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "tools/options.h"

namespace kvtool {

// SplitMix64: small, fast and defined to the bit, so a seed gives the same
// workload everywhere (the standard library's distributions do not).
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next();
    // Uniform enough in [0, n); 0 when n is 0.
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }

private:
    uint64_t state_;
};

enum class WriteKind { Boot, Tail, Scattered, Sequential, Hot, Append, Maintenance, Listed };
const char *KindName(WriteKind kind);

struct Write {
    uint64_t offset; // bytes, a multiple of the volume's sector size
    uint64_t length; // bytes, a nonzero multiple of the sector size
    WriteKind kind;
    bool operator==(const Write &o) const { return offset == o.offset && length == o.length && kind == o.kind; }
};

// Where the workload's regions lie, for the demo's description.
struct WorkloadLayout {
    uint64_t runOffset, runLength;       // long sequential run (round 1)
    uint64_t hotOffset, hotLength;       // region rewritten often (every round)
    uint64_t appendOffset, appendLength; // run continued (round 2; later rounds go on from there)
};

struct Workload {
    WorkloadLayout layout;
    std::vector<std::vector<Write>> rounds;
    // Made while tracking is paused after round 1 (when there is a round 2).
    std::vector<Write> pause;
};

// volumeBytes: a multiple of sectorBytes and at least 16 sectors; sectorBytes a
// power of two of at least 512. The rounds of a mix are a prefix of the same
// mix with more rounds, and the pause is the same whatever the rounds.
Workload MakeWorkload(uint64_t seed, uint64_t volumeBytes, uint32_t sectorBytes, unsigned rounds = 2,
                      Mix mix = Mix::Mixed);

// Writes from text, one a line: ROUND OFFSET LENGTH (ROUND from 1, or
// `pause`; sizes as ParseSize reads them or hex with 0x, multiples of sectorBytes, inside the
// volume); `#` starts a comment. rounds: at least the highest round named
// (0: exactly that many). False with the line and the fault.
bool ReadWrites(std::istream &in, uint64_t volumeBytes, uint32_t sectorBytes, unsigned rounds, Workload *workload,
                std::string *error);

// "1200 writes: 2 boot and tail, 256 scattered, ..."
std::string DescribeRound(const std::vector<Write> &writes);

} // namespace kvtool
