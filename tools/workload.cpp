#include "tools/workload.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace kvtool {

// The state steps by an odd constant, so it passes through all 2^64 values before one returns; the
// shifts and multiplications then scramble it. The unsigned arithmetic is meant to wrap, which
// gives the same sequence on every platform.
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
    case WriteKind::Maintenance: return "maintenance";
    case WriteKind::Listed: return "listed";
    }
    return "?";
}

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kChunkBytes = kMiB; // a file copy's writes
// The Round1 counts serve the first round and the Round2 counts the later ones, except that the
// Scattered mix keeps 256 writes in every round.
constexpr unsigned kScatteredRound1 = 256;
constexpr unsigned kScatteredRound2 = 64;
constexpr unsigned kHotRound1 = 512;
constexpr unsigned kHotRound2 = 256;

uint64_t AlignDown(uint64_t value, uint64_t unit) { return value / unit * unit; }

// Every draw advances rng, so the order of the calls is part of the result: moving one changes all
// the writes drawn after it for the same seed.
struct Builder {
    Rng rng;
    uint64_t volumeBytes;
    uint64_t sector;

    // 1 to maxUnits units of at least 4 KiB (a file system's page), never
    // more than `room`.
    uint64_t SmallLength(uint64_t maxUnits, uint64_t room) {
        const uint64_t unit = std::max<uint64_t>(sector, 4096);
        // The room may cut a length short, but only to whole sectors: with 512-byte sectors, a
        // room of 3000 bytes leaves 2560.
        return std::max(sector, AlignDown(std::min(unit * (1 + rng.Below(maxUnits)), room), sector));
    }
    // A sector-aligned offset where `length` bytes fit inside [base, base + span).
    uint64_t OffsetIn(uint64_t base, uint64_t span, uint64_t length) {
        // The + 1 counts the last place that fits: a span of 4096, a length of 1024 and sectors of
        // 512 give 7 places, offsets 0 to 3072 from base. The length must not exceed the span, or
        // the unsigned subtraction wraps.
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
    // Splits one long run into consecutive writes: 2.5 MiB becomes two writes of 1 MiB and one of
    // 512 KiB. It draws nothing from rng.
    static void Run(std::vector<Write> &out, uint64_t offset, uint64_t length, WriteKind kind) {
        for (uint64_t done = 0; done < length; done += kChunkBytes)
            out.push_back({offset + done, std::min(kChunkBytes, length - done), kind});
    }
};

} // namespace

// The layout is drawn before the rounds and for every mix, so one seed gives the same places
// whichever mix is chosen. On a 64 GiB volume the run is 1 GiB, the hot area 16 MiB, the growth
// per round 128 MiB and the maintenance run 64 MiB. The lower bound of one sector keeps these
// lengths from becoming 0 on tiny volumes.
Workload MakeWorkload(uint64_t seed, uint64_t volumeBytes, uint32_t sectorBytes, unsigned rounds, Mix mix) {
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
    // The 0 is for a volume with no room on either side. On a volume of a single sector the run
    // fills it all, so the growth has to overwrite it from the start.
    l.appendOffset = volumeBytes - runEnd >= l.appendLength ? runEnd
                     : l.runOffset >= l.appendLength        ? l.runOffset - l.appendLength
                                                            : 0;

    const bool all = mix == Mix::Mixed;
    w.rounds.resize(rounds);
    for (unsigned round = 0; round < rounds; ++round) {
        std::vector<Write> &out = w.rounds[round];
        if (round == 0) {
            if (all) {
                // The partition table and its backup copy at the volume's end.
                out.push_back({0, b.sector, WriteKind::Boot});
                out.push_back({volumeBytes - b.sector, b.sector, WriteKind::Tail});
            }
            if (all || mix == Mix::Scattered) b.Scattered(out, kScatteredRound1);
            if (all || mix == Mix::Sequential) Builder::Run(out, l.runOffset, l.runLength, WriteKind::Sequential);
            if (all || mix == Mix::Hot) b.Hot(out, l, kHotRound1);
            continue;
        }
        if (all || mix == Mix::Hot) b.Hot(out, l, kHotRound2);
        if (all) b.Scattered(out, kScatteredRound2);
        if (mix == Mix::Scattered) b.Scattered(out, kScatteredRound1);
        if (all || mix == Mix::Sequential) {
            // The file keeps growing while the volume has room after it;
            // then a new file somewhere.
            uint64_t offset = l.appendOffset + (round - 1) * l.appendLength;
            // The comparison lets a write end exactly at the volume's end. appendLength is never
            // more than the volume, so the subtraction cannot wrap.
            if (offset > volumeBytes - l.appendLength) offset = b.OffsetIn(0, volumeBytes, l.appendLength);
            Builder::Run(out, offset, l.appendLength, WriteKind::Append);
        }
    }
    // With a single round nothing follows the window, so w.pause stays empty.
    if (rounds >= 2) {
        // The maintenance window: a tool rewrites 1/256 of the volume (at
        // most 64 MiB) in one place and touches a few blocks elsewhere.
        // Its own stream ("PAUSE"), so that it is the same for any number of rounds.
        Builder p{Rng(seed ^ 0x5041555345ull), volumeBytes, sectorBytes};
        const uint64_t length = std::max(p.sector, AlignDown(std::min(volumeBytes / 256, 64 * kMiB), p.sector));
        Builder::Run(w.pause, p.OffsetIn(0, volumeBytes, length), length, WriteKind::Maintenance);
        // Scattered marks its writes as Scattered, so they go into a list of their own first and
        // are copied with the Maintenance kind.
        std::vector<Write> few;
        p.Scattered(few, 8);
        for (Write &write : few) w.pause.push_back({write.offset, write.length, WriteKind::Maintenance});
    }
    return w;
}

namespace {

// A size as ParseSize reads it, or hex with 0x.
bool ReadBytes(const std::string &text, uint64_t *bytes) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return ParseUnsigned(text, bytes);
    return ParseSize(text, bytes);
}

} // namespace

bool ReadWrites(std::istream &in, uint64_t volumeBytes, uint32_t sectorBytes, unsigned rounds, Workload *workload,
                std::string *error) {
    Workload w{};
    std::vector<std::pair<unsigned, Write>> listed; // round 0: the pause
    unsigned highest = 0;
    bool anyPause = false;
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        const std::string at = "line " + std::to_string(number) + ": ";
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::string round, offset, length, extra;
        if (!(fields >> round)) continue; // blank or comment only
        if (!(fields >> offset >> length) || (fields >> extra))
            return *error = at + "expected ROUND OFFSET LENGTH", false;
        uint64_t r = 0, o = 0, n = 0;
        if (round == "pause") {
            anyPause = true;
        } else if (!ParseUnsigned(round, &r) || r < 1 || r > kMaxRounds) {
            return *error = at + "round '" + round + "' is not a number from 1 to " + std::to_string(kMaxRounds) +
                            " or `pause`",
                   false;
        }
        if (!ReadBytes(offset, &o)) return *error = at + "bad offset '" + offset + "'", false;
        if (!ReadBytes(length, &n) || n == 0) return *error = at + "bad length '" + length + "'", false;
        if (o % sectorBytes != 0 || n % sectorBytes != 0)
            return *error = at + "offset and length must be multiples of the sector size (" +
                            std::to_string(sectorBytes) + ")",
                   false;
        if (o >= volumeBytes || n > volumeBytes - o)
            return *error = at + "the write ends past the volume's end (" + std::to_string(volumeBytes) + " bytes)",
                   false;
        highest = std::max(highest, static_cast<unsigned>(r));
        listed.push_back({static_cast<unsigned>(r), Write{o, n, r == 0 ? WriteKind::Maintenance : WriteKind::Listed}});
    }
    if (in.bad()) return *error = "cannot read the writes", false;
    if (highest == 0) return *error = "no writes for any round", false;
    if (rounds == 0) rounds = highest;
    if (rounds < highest)
        return *error = "the writes name round " + std::to_string(highest) + ", --rounds is " + std::to_string(rounds),
               false;
    if (anyPause && rounds < 2) return *error = "writes for the pause need a round 2 to follow it", false;
    w.layout = WorkloadLayout{};
    w.rounds.resize(rounds);
    for (const auto &entry : listed) (entry.first == 0 ? w.pause : w.rounds[entry.first - 1]).push_back(entry.second);
    *workload = std::move(w);
    return true;
}

// The map sorts the kinds by their enum value, so the order of the text does not depend on the
// order of the writes. No writes give "0 writes ()".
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
