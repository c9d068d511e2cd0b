#include "demo/workload.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "hostio/safe_output.h"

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
    case WriteKind::Maintenance: return "maintenance";
    case WriteKind::Listed: return "listed";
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
            if (offset > volumeBytes - l.appendLength) offset = b.OffsetIn(0, volumeBytes, l.appendLength);
            Builder::Run(out, offset, l.appendLength, WriteKind::Append);
        }
    }
    if (rounds >= 2) {
        // The maintenance window: a tool rewrites 1/256 of the volume (at
        // most 64 MiB) in one place and touches a few blocks elsewhere.
        // Its own stream ("PAUSE"), so that it is the same for any number of rounds.
        Builder p{Rng(seed ^ 0x5041555345ull), volumeBytes, sectorBytes};
        const uint64_t length = std::max(p.sector, AlignDown(std::min(volumeBytes / 256, 64 * kMiB), p.sector));
        Builder::Run(w.pause, p.OffsetIn(0, volumeBytes, length), length, WriteKind::Maintenance);
        std::vector<Write> few;
        p.Scattered(few, 8);
        for (Write &write : few) w.pause.push_back({write.offset, write.length, WriteKind::Maintenance});
    }
    return w;
}

namespace {

// A size as ParseSize reads it, or hex with 0x.
bool ReadBytes(const char *text, size_t size, uint64_t *bytes) {
    if (size > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return ParseUnsigned(text, size, bytes);
    return ParseSize(text, size, bytes);
}

// istringstream's idea of a field separator.
inline bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

} // namespace

bool WritesParser::Line(const char *begin, const char *end, ListedWrite *out, bool *isWrite, std::string *error) {
    const unsigned number = ++line_;
    *isWrite = false;
    const char *hash = static_cast<const char *>(std::memchr(begin, '#', static_cast<size_t>(end - begin)));
    if (hash != nullptr) end = hash;
    // Up to four fields: three wanted, a fourth is one too many.
    const char *field[4];
    size_t size[4];
    unsigned fields = 0;
    for (const char *at = begin;;) {
        while (at < end && Space(*at)) ++at;
        if (at == end) break;
        if (fields == 4) break;
        const char *start = at;
        while (at < end && !Space(*at)) ++at;
        field[fields] = start;
        size[fields] = static_cast<size_t>(at - start);
        ++fields;
    }
    if (fields == 0) return true; // blank or comment only
    const auto at = [&] { return "line " + std::to_string(number) + ": "; };
    const auto text = [&](unsigned i) { return std::string(field[i], size[i]); };
    if (fields != 3) return *error = at() + "expected ROUND OFFSET LENGTH", false;
    uint64_t r = 0, o = 0, n = 0;
    if (size[0] == 5 && std::memcmp(field[0], "pause", 5) == 0) {
        r = 0;
    } else if (!ParseUnsigned(field[0], size[0], &r) || r < 1 || r > kMaxRounds) {
        return *error = at() + "round '" + text(0) + "' is not a number from 1 to " + std::to_string(kMaxRounds) +
                        " or `pause`",
               false;
    }
    if (!ReadBytes(field[1], size[1], &o)) return *error = at() + "bad offset '" + text(1) + "'", false;
    if (!ReadBytes(field[2], size[2], &n) || n == 0) return *error = at() + "bad length '" + text(2) + "'", false;
    if (o % sectorBytes_ != 0 || n % sectorBytes_ != 0)
        return *error = at() + "offset and length must be multiples of the sector size (" +
                        std::to_string(sectorBytes_) + ")",
               false;
    if (o >= volumeBytes_ || n > volumeBytes_ - o)
        return *error = at() + "the write ends past the volume's end (" + std::to_string(volumeBytes_) + " bytes)",
               false;
    *out = ListedWrite{static_cast<unsigned>(r), o, n};
    *isWrite = true;
    return true;
}

bool WritesParser::Buffer(const char *data, size_t size, const std::function<void(const ListedWrite &)> &visit,
                          std::string *error) {
    const char *const end = data + size;
    for (const char *line = data; line < end;) {
        const char *newline = static_cast<const char *>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        const char *stop = newline != nullptr ? newline : end;
        ListedWrite w;
        bool isWrite = false;
        if (!Line(line, stop, &w, &isWrite, error)) return false;
        if (isWrite) visit(w);
        line = newline != nullptr ? newline + 1 : end;
    }
    return true;
}

bool ScanWrites(std::istream &in, uint64_t volumeBytes, uint32_t sectorBytes,
                const std::function<void(const ListedWrite &)> &visit, std::string *error) {
    WritesParser parser(volumeBytes, sectorBytes);
    // A MiB at a time; a line cut at the end of a block waits for the next.
    std::vector<char> buffer(1 << 20);
    size_t held = 0;
    bool atStart = true;
    for (;;) {
        if (held == buffer.size()) buffer.resize(buffer.size() * 2); // one line longer than the block
        in.read(buffer.data() + held, static_cast<std::streamsize>(buffer.size() - held));
        const size_t got = static_cast<size_t>(in.gcount());
        if (in.bad()) return *error = "cannot read the writes", false;
        held += got;
        const bool last = got == 0 || in.eof();
        // Editors on Windows start a UTF-8 file with a byte-order mark.
        if (atStart) {
            if (held < 3 && !last) continue;
            if (held >= 3 && std::memcmp(buffer.data(), "\xEF\xBB\xBF", 3) == 0) {
                std::memmove(buffer.data(), buffer.data() + 3, held - 3);
                held -= 3;
            }
            atStart = false;
        }
        size_t complete = held;
        if (!last) {
            while (complete > 0 && buffer[complete - 1] != '\n') --complete;
            if (complete == 0) continue;
        }
        if (!parser.Buffer(buffer.data(), complete, visit, error)) return false;
        std::memmove(buffer.data(), buffer.data() + complete, held - complete);
        held -= complete;
        if (last) return true;
    }
}

std::string CheckWriteRounds(unsigned highest, bool anyPause, unsigned *rounds) {
    if (highest == 0) return "no writes for any round";
    if (*rounds == 0) *rounds = highest;
    if (*rounds < highest)
        return "the writes name round " + std::to_string(highest) + ", --rounds is " + std::to_string(*rounds);
    if (anyPause && *rounds < 2) return "writes for the pause need a round 2 to follow it";
    return "";
}

bool ReadWrites(std::istream &in, uint64_t volumeBytes, uint32_t sectorBytes, unsigned rounds, Workload *workload,
                std::string *error) {
    std::vector<ListedWrite> listed;
    unsigned highest = 0;
    bool anyPause = false;
    if (!ScanWrites(in, volumeBytes, sectorBytes,
                    [&](const ListedWrite &w) {
                        listed.push_back(w);
                        highest = std::max(highest, w.round);
                        anyPause = anyPause || w.round == 0;
                    },
                    error))
        return false;
    *error = CheckWriteRounds(highest, anyPause, &rounds);
    if (!error->empty()) return false;
    Workload w{};
    w.layout = WorkloadLayout{};
    w.rounds.resize(rounds);
    for (const ListedWrite &entry : listed)
        (entry.round == 0 ? w.pause : w.rounds[entry.round - 1])
            .push_back(Write{entry.offset, entry.length, entry.round == 0 ? WriteKind::Maintenance : WriteKind::Listed});
    *workload = std::move(w);
    return true;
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

WriteSource::~WriteSource() = default;

void WriteSource::UseWorkload(Workload workload) {
    workload_ = std::move(workload);
    fromFile_ = false;
    counts_.assign(workload_.rounds.size(), Tally{});
    const auto tally = [](const std::vector<Write> &writes, Tally *t) {
        for (const Write &w : writes) {
            ++t->count;
            t->bytes += w.length;
            ++t->kinds[w.kind];
        }
    };
    for (size_t r = 0; r < workload_.rounds.size(); ++r) tally(workload_.rounds[r], &counts_[r]);
    pause_ = Tally{};
    tally(workload_.pause, &pause_);
}

bool WriteSource::Pass(const std::function<bool(std::istream &)> &scan, std::string *error) const {
    if (spooled_) {
        std::istream *in = spooled_->Read(error);
        return in != nullptr && scan(*in);
    }
    // Binary: a 0x1A byte ends a text stream on Windows.
    std::ifstream in(path_, std::ios::binary);
    if (!in) return *error = std::string("cannot read it (") + std::strerror(errno) + ")", false;
    return scan(in);
}

std::string WriteSource::UseFile(const std::string &path, uint64_t volumeBytes, uint32_t sectorBytes,
                                 unsigned rounds) {
    fromFile_ = true;
    workload_ = Workload{};
    volumeBytes_ = volumeBytes;
    sectorBytes_ = sectorBytes;
    path_ = path;
    std::string error;
    if (path == "-") {
        // Kept for the later passes in a file the system removes at the end.
        spooled_.reset(new ScratchFile);
        if (!spooled_->Create(&error)) return error;
        std::vector<char> block(1 << 20);
        while (std::cin && spooled_->Out()) {
            std::cin.read(block.data(), static_cast<std::streamsize>(block.size()));
            spooled_->Out().write(block.data(), std::cin.gcount());
        }
        if (std::cin.bad()) return "cannot read standard input";
    }
    std::vector<Tally> counts(kMaxRounds);
    Tally pause;
    unsigned highest = 0;
    if (!Pass(
            [&](std::istream &in) {
                return ScanWrites(in, volumeBytes, sectorBytes,
                                  [&](const ListedWrite &w) {
                                      Tally &t = w.round == 0 ? pause : counts[w.round - 1];
                                      ++t.count;
                                      t.bytes += w.length;
                                      highest = std::max(highest, w.round);
                                  },
                                  &error);
            },
            &error))
        return error;
    error = CheckWriteRounds(highest, pause.count != 0, &rounds);
    if (!error.empty()) return error;
    counts.resize(rounds);
    for (Tally &t : counts)
        if (t.count != 0) t.kinds[WriteKind::Listed] = t.count;
    if (pause.count != 0) pause.kinds[WriteKind::Maintenance] = pause.count;
    counts_ = std::move(counts);
    pause_ = std::move(pause);
    return "";
}

uint64_t WriteSource::Count(int round) const { return TallyOf(round).count; }

uint64_t WriteSource::Bytes(int round) const { return TallyOf(round).bytes; }

std::string WriteSource::Describe(int round) const {
    const Tally &t = TallyOf(round);
    std::string text = std::to_string(t.count) + " writes (";
    bool firstPart = true;
    for (const auto &entry : t.kinds) {
        if (!firstPart) text += ", ";
        firstPart = false;
        text += std::to_string(entry.second) + " " + KindName(entry.first);
    }
    return text + ")";
}

bool WriteSource::ForEach(int round, const std::function<void(const Write &)> &visit, std::string *error) const {
    if (!fromFile_) {
        for (const Write &w : round == kPause ? workload_.pause : workload_.rounds[static_cast<size_t>(round)])
            visit(w);
        return true;
    }
    const unsigned wanted = round == kPause ? 0u : static_cast<unsigned>(round) + 1;
    const WriteKind kind = round == kPause ? WriteKind::Maintenance : WriteKind::Listed;
    uint64_t seen = 0;
    std::string why;
    const bool ok = Pass(
        [&](std::istream &in) {
            return ScanWrites(in, volumeBytes_, sectorBytes_,
                              [&](const ListedWrite &w) {
                                  if (w.round != wanted) return;
                                  ++seen;
                                  visit(Write{w.offset, w.length, kind});
                              },
                              &why);
        },
        &why);
    if (ok && seen == Count(round)) return true;
    *error = "--writes " + path_ + ": the file changed while it was read" + (why.empty() ? "" : " (" + why + ")");
    return false;
}

} // namespace kvtool
