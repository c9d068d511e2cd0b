#include "tools/workload.h"

#include <algorithm>
#include <map>

namespace kvtool {

uint64_t Rng::Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

const char *KindName(WriteKind kind) {
    switch (kind) {
    case WriteKind::Boot: return "boot";
    case WriteKind::Tail: return "tail";
    case WriteKind::Scattered: return "scattered";
    case WriteKind::Sequential: return "sequential";
    case WriteKind::Hot: return "hot";
    case WriteKind::Append: return "append";
    }
    return "?";
}

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kChunkBytes = kMiB; // a file copy's writes
constexpr unsigned kScatteredRound1 = 256;
constexpr unsigned kScatteredRound2 = 64;
constexpr unsigned kHotRound1 = 512;
constexpr unsigned kHotRound2 = 256;

uint64_t AlignDown(uint64_t value, uint64_t unit) { return value / unit * unit; }

struct Builder {
    Rng rng;
    uint64_t volumeBytes;
    uint64_t sector;

    // 1 to maxUnits units of at least 4 KiB (a file system's page), never
    // more than `room`.
    uint64_t SmallLength(uint64_t maxUnits, uint64_t room) {
        const uint64_t unit = std::max<uint64_t>(sector, 4096);
        return std::max(sector, AlignDown(std::min(unit * (1 + rng.Below(maxUnits)), room), sector));
    }
    // A sector-aligned offset where `length` bytes fit inside [base, base + span).
    uint64_t OffsetIn(uint64_t base, uint64_t span, uint64_t length) {
        return base + sector * rng.Below((span - length) / sector + 1);
    }
    void Scattered(std::vector<Write> &out, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            const uint64_t length = SmallLength(16, volumeBytes);
            out.push_back({OffsetIn(0, volumeBytes, length), length, WriteKind::Scattered});
        }
    }
    void Hot(std::vector<Write> &out, const WorkloadLayout &layout, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            const uint64_t length = SmallLength(4, layout.hotLength);
            out.push_back({OffsetIn(layout.hotOffset, layout.hotLength, length), length, WriteKind::Hot});
        }
    }
    static void Run(std::vector<Write> &out, uint64_t offset, uint64_t length, WriteKind kind) {
        for (uint64_t done = 0; done < length; done += kChunkBytes)
            out.push_back({offset + done, std::min(kChunkBytes, length - done), kind});
    }
};

} // namespace

Workload MakeWorkload(uint64_t seed, uint64_t volumeBytes, uint32_t sectorBytes) {
    Builder b{Rng(seed), volumeBytes, sectorBytes};
    Workload w;
    WorkloadLayout &l = w.layout;

    // A file copied in one go: 1/64 of the volume, at most 4 GiB.
    l.runLength = std::max(b.sector, AlignDown(std::min(volumeBytes / 64, 4096 * kMiB), b.sector));
    l.runOffset = b.OffsetIn(0, volumeBytes, l.runLength);
    // A database's log and metadata: 16 MiB, or 1/16 of a small volume.
    l.hotLength = std::max(b.sector, AlignDown(std::min(volumeBytes / 16, 16 * kMiB), b.sector));
    l.hotOffset = b.OffsetIn(0, volumeBytes, l.hotLength);
    // The copied file grows by 1/8 of its size, right after its end while
    // that fits, else just before its start.
    l.appendLength = std::max(b.sector, AlignDown(l.runLength / 8, b.sector));
    const uint64_t runEnd = l.runOffset + l.runLength;
    l.appendOffset = volumeBytes - runEnd >= l.appendLength ? runEnd
                     : l.runOffset >= l.appendLength        ? l.runOffset - l.appendLength
                                                            : 0;

    std::vector<Write> &first = w.rounds[0];
    // The partition table and its backup copy at the volume's end.
    first.push_back({0, b.sector, WriteKind::Boot});
    first.push_back({volumeBytes - b.sector, b.sector, WriteKind::Tail});
    b.Scattered(first, kScatteredRound1);
    Builder::Run(first, l.runOffset, l.runLength, WriteKind::Sequential);
    b.Hot(first, l, kHotRound1);

    std::vector<Write> &second = w.rounds[1];
    b.Hot(second, l, kHotRound2);
    b.Scattered(second, kScatteredRound2);
    Builder::Run(second, l.appendOffset, l.appendLength, WriteKind::Append);
    return w;
}

std::string DescribeRound(const std::vector<Write> &writes) {
    std::map<WriteKind, uint64_t> counts;
    for (const Write &write : writes) ++counts[write.kind];
    std::string text = std::to_string(writes.size()) + " writes (";
    bool firstPart = true;
    for (const auto &entry : counts) {
        if (!firstPart) text += ", ";
        firstPart = false;
        text += std::to_string(entry.second) + " " + KindName(entry.first);
    }
    return text + ")";
}

} // namespace kvtool
