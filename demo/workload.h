// The demo's write workload: what a volume sees between two backups, the same
// for the same seed on every build.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <istream>
#include <string>
#include <vector>

#include "demo/options.h"
#include "hostio/safe_output.h"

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

// One line of a writes file: round 1 to 16, or 0 for the pause.
struct ListedWrite {
    unsigned round;
    uint64_t offset, length;
};

// Writes text parsed in place, line by line, without a stream or a string per
// line; each write checked against the volume. Line numbers run on across
// calls.
class WritesParser {
public:
    WritesParser(uint64_t volumeBytes, uint32_t sectorBytes) : volumeBytes_(volumeBytes), sectorBytes_(sectorBytes) {}
    // One line without its '\n'; *isWrite false for a blank or comment line.
    bool Line(const char *begin, const char *end, ListedWrite *out, bool *isWrite, std::string *error);
    // Every line of [data, data + size); the last may lack its '\n'.
    bool Buffer(const char *data, size_t size, const std::function<void(const ListedWrite &)> &visit,
                std::string *error);

private:
    uint64_t volumeBytes_;
    uint32_t sectorBytes_;
    unsigned line_ = 0;
};

// A whole writes file, a block at a time (memory bounded by the longest
// line), every write to `visit` in the file's order. False with "line N: ..."
// at the first bad line, or when the stream fails.
bool ScanWrites(std::istream &in, uint64_t volumeBytes, uint32_t sectorBytes,
                const std::function<void(const ListedWrite &)> &visit, std::string *error);

// The rounds a file's writes need: empty when `*rounds` (0: as many as the
// writes name, set here) can hold them.
std::string CheckWriteRounds(unsigned highest, bool anyPause, unsigned *rounds);

// Writes from text, one a line: ROUND OFFSET LENGTH (ROUND from 1, or
// `pause`; sizes as ParseSize reads them or hex with 0x, multiples of sectorBytes, inside the
// volume); `#` starts a comment. rounds: at least the highest round named
// (0: exactly that many). False with the line and the fault.
bool ReadWrites(std::istream &in, uint64_t volumeBytes, uint32_t sectorBytes, unsigned rounds, Workload *workload,
                std::string *error);

// "1200 writes: 2 boot and tail, 256 scattered, ..."
std::string DescribeRound(const std::vector<Write> &writes);

// The writes of each round and of the pause, from a generated workload (held:
// it is small) or from a file, which is read again for every pass and never
// held whole, so that memory does not grow with the number of writes.
class WriteSource {
public:
    static constexpr int kPause = -1;

    WriteSource() = default;
    ~WriteSource();
    WriteSource(const WriteSource &) = delete;
    WriteSource &operator=(const WriteSource &) = delete;

    void UseWorkload(Workload workload);
    // Checks every line of the file (path, or "-" for standard input, which
    // is kept in a temporary file for the later passes) and counts the writes;
    // rounds 0: as many as the file names. Empty, or what is wrong.
    std::string UseFile(const std::string &path, uint64_t volumeBytes, uint32_t sectorBytes, unsigned rounds);

    unsigned Rounds() const { return static_cast<unsigned>(counts_.size()); }
    // round: 0 for the first, kPause for the pause.
    uint64_t Count(int round) const;
    uint64_t Bytes(int round) const;
    // As DescribeRound says it.
    std::string Describe(int round) const;
    // Every write of the round, in order. False (with *error) when the file
    // can no longer be read as it was.
    bool ForEach(int round, const std::function<void(const Write &)> &visit, std::string *error) const;
    // The generated workload's layout (zero for a file).
    const WorkloadLayout &Layout() const { return workload_.layout; }

private:
    struct Tally {
        uint64_t count = 0, bytes = 0;
        std::map<WriteKind, uint64_t> kinds;
    };
    const Tally &TallyOf(int round) const { return round == kPause ? pause_ : counts_[static_cast<size_t>(round)]; }

    // One pass over the file (or the kept standard input) from its start.
    bool Pass(const std::function<bool(std::istream &)> &scan, std::string *error) const;

    Workload workload_;
    bool fromFile_ = false;
    std::string path_;                     // the file read on every pass
    std::unique_ptr<ScratchFile> spooled_; // standard input, kept for the passes
    uint64_t volumeBytes_ = 0;
    uint32_t sectorBytes_ = 512;
    std::vector<Tally> counts_;
    Tally pause_;
};

} // namespace kvtool
