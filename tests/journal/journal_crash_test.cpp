// Crash consistency of the change journal, in the manner of SQLite's crash
// tests. A script of journal operations runs once with the stand-in's disk
// record on. Then, for every prefix of the recorded changes, the disk a crash
// at that point can leave is built: what was flushed stays; of the writes
// since their file's last flush, any subset of their 512-byte sectors lands
// (lost, reordered or torn writes), and of the names made since their
// folder's last flush, any leading part. The journal reopened on each such
// disk must read back a state the script could have left: the one before the
// operation the crash cut short, or the one after it, never a silent loss:
//  - after an operation returned, nothing it made durable is lost;
//  - the pending set covers every recorded, unacknowledged change and holds
//    no bit that was never recorded;
//  - a full copy is asked for exactly with the reason that state has (a
//    begin without its record: UNRECORDED); a crash alone never damages it.
// Subsets are all tried up to 10 sectors in flight (a sector of zeros goes
// with the one before it in its file: it only lengthens the file by zeros);
// beyond that, a fixed sample (none, all, each leading run, each one alone
// lost or kept, and 48 seeded random ones). The test prints the counts.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "tests/journal/journal_fixture.h"

namespace kvjtest {
namespace {

enum class Op { Open, Begin, Record, Pending, Acknowledge, PendingAcknowledge, Close };

struct Step {
    Op op;
    int reason = KVHK_REASON_NONE; // the reason the journal has once the step returned
    MonitorBitmapInfo info = {};
    std::vector<uint8_t> bits;
};

// What a reopened journal must show for one point of the script.
struct Expected {
    int reason;
    std::vector<uint8_t> required; // every bit recorded and not acknowledged
};

struct Piece { // one sector's part of one write, or a truncation
    uint64_t file;
    bool truncate;
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

using Files = std::map<uint64_t, std::vector<uint8_t>>;
using Names = std::map<std::string, uint64_t>;

void Apply(Files &files, const Piece &piece) {
    std::vector<uint8_t> &data = files[piece.file];
    if (piece.truncate) {
        data.clear();
        return;
    }
    if (data.size() < piece.offset + piece.bytes.size()) data.resize(piece.offset + piece.bytes.size(), 0);
    std::copy(piece.bytes.begin(), piece.bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(piece.offset));
}

void ApplyName(Names &names, const kvw::DiskEvent &event) {
    switch (event.kind) {
    case kvw::DiskEvent::Create: names[event.path] = event.file; break;
    case kvw::DiskEvent::Delete: names.erase(event.path); break;
    case kvw::DiskEvent::Move: {
        auto from = names.find(event.path);
        if (from == names.end()) break; // its making was lost: nothing to move
        const uint64_t file = from->second;
        names.erase(from);
        names[event.to] = file;
        break;
    }
    default: break;
    }
}

// The disk after events [0, k): flushed state, plus what is still in flight.
struct InFlight {
    Names names;
    Files files;
    std::vector<Piece> pieces;           // data not yet flushed, in order
    std::vector<kvw::DiskEvent> renames; // names not yet flushed, in order
};

InFlight Replay(const std::vector<kvw::DiskEvent> &events, size_t k) {
    InFlight disk;
    std::map<uint64_t, std::vector<Piece>> unflushed;
    for (size_t i = 0; i < k; ++i) {
        const kvw::DiskEvent &e = events[i];
        switch (e.kind) {
        case kvw::DiskEvent::Create:
            disk.files[e.file].clear();
            disk.renames.push_back(e);
            break;
        case kvw::DiskEvent::Move:
        case kvw::DiskEvent::Delete: disk.renames.push_back(e); break;
        case kvw::DiskEvent::Truncate: unflushed[e.file].push_back({e.file, true, 0, {}}); break;
        case kvw::DiskEvent::Write:
            // Torn at sectors: each sector's part of the write lands or not.
            for (uint64_t at = e.offset; at < e.offset + e.bytes.size();) {
                const uint64_t end = std::min<uint64_t>((at / 512 + 1) * 512, e.offset + e.bytes.size());
                unflushed[e.file].push_back({e.file, false, at,
                                             std::vector<uint8_t>(e.bytes.begin() + static_cast<std::ptrdiff_t>(at - e.offset),
                                                                  e.bytes.begin() + static_cast<std::ptrdiff_t>(end - e.offset))});
                at = end;
            }
            break;
        case kvw::DiskEvent::Flush:
            for (const Piece &piece : unflushed[e.file]) Apply(disk.files, piece);
            unflushed.erase(e.file);
            break;
        case kvw::DiskEvent::FolderFlush:
            for (const kvw::DiskEvent &name : disk.renames) ApplyName(disk.names, name);
            disk.renames.clear();
            break;
        }
    }
    for (auto &entry : unflushed)
        for (Piece &piece : entry.second) disk.pieces.push_back(std::move(piece));
    return disk;
}

// The subsets of n pieces a crash may keep: all of them for small n, else a sample.
std::vector<std::vector<bool>> Subsets(size_t n, uint64_t seed, bool *exhaustive) {
    std::vector<std::vector<bool>> out;
    *exhaustive = n <= 10;
    if (*exhaustive) {
        for (uint64_t mask = 0; mask < (uint64_t{1} << n); ++mask) {
            std::vector<bool> keep(n);
            for (size_t i = 0; i < n; ++i) keep[i] = (mask >> i) & 1;
            out.push_back(keep);
        }
        return out;
    }
    for (size_t lead = 0; lead <= n; ++lead) { // each leading run, none and all included
        std::vector<bool> keep(n, false);
        for (size_t i = 0; i < lead; ++i) keep[i] = true;
        out.push_back(keep);
    }
    for (size_t i = 0; i < n; ++i) {
        std::vector<bool> lost(n, true), kept(n, false);
        lost[i] = false;
        kept[i] = true;
        out.push_back(lost);
        out.push_back(kept);
    }
    std::mt19937_64 random(seed);
    for (int r = 0; r < 48; ++r) {
        std::vector<bool> keep(n);
        for (size_t i = 0; i < n; ++i) keep[i] = random() & 1;
        out.push_back(keep);
    }
    return out;
}

class CrashTest : public JournalTest {
protected:
    // Runs the script with the disk record on; expected[i] is the state once
    // step i returned, before[i] the one before it; ends[i] its last event.
    void Run(const std::vector<Step> &script) {
        kvw::RecordDisk(true);
        std::vector<std::vector<uint8_t>> records; // each record's bits, in order
        std::vector<size_t> coveredAt;             // records a pending read had seen
        size_t covered = 0;                        // records acknowledged
        size_t readSeen = 0;
        uint64_t readSequence = 0;
        int reason = KVHK_REASON_NONE;
        bool begun = false;
        auto state = [&] {
            Expected e;
            e.reason = begun ? KVHK_REASON_UNRECORDED : reason;
            for (size_t i = covered; i < records.size(); ++i) e.required = Union(e.required, records[i]);
            return e;
        };
        expected.push_back(Expected{KVHK_REASON_NO_JOURNAL, {}}); // before the journal exists
        for (const Step &step : script) {
            switch (step.op) {
            case Op::Open: ASSERT_EQ(kvhk_journal_open(path.c_str(), &journal), KVHK_OK); break;
            case Op::Close:
                kvhk_journal_close(journal);
                journal = nullptr;
                break;
            case Op::Begin:
                ASSERT_EQ(kvhk_journal_begin(journal), KVHK_OK);
                begun = true;
                break;
            case Op::Record:
                ASSERT_EQ(kvhk_journal_record(journal, &step.info, step.bits.data(), static_cast<uint32_t>(step.bits.size())),
                          KVHK_OK);
                records.push_back(step.bits);
                begun = false;
                break;
            case Op::Pending:
            case Op::PendingAcknowledge: {
                const kvhk_pending p = Pending();
                readSeen = records.size();
                readSequence = p.sequence;
                if (step.op == Op::Pending) break;
            }
                // fall through
            case Op::Acknowledge:
                ASSERT_EQ(kvhk_journal_acknowledge(journal, readSequence), KVHK_OK);
                covered = std::max(covered, readSeen);
                break;
            }
            if (step.op != Op::Pending && step.op != Op::Begin) reason = step.reason;
            expected.push_back(state());
            ends.push_back(kvw::DiskEvents().size());
            everything = Union(everything, step.bits);
        }
        events = kvw::DiskEvents();
        kvw::RecordDisk(false);
        kvhk_journal_close(journal);
        journal = nullptr;
    }

    // Every prefix, every crash of it.
    void CrashEverywhere(uint64_t seed) {
        const std::string recorded = root; // host paths in the record begin with it
        // The crashed disks are checked in memory where the host has a file
        // system there: reopening flushes, and nothing here must survive.
        std::string check = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/kv-journal-crash-" + std::to_string(getpid())
                                                                       : root + "-crash";
        std::filesystem::create_directory(check);
        size_t step = 0;
        for (size_t k = 0; k <= events.size(); ++k) {
            while (step < ends.size() && ends[step] < k) ++step;
            // Cut short inside step `step`, or just after it returned.
            const bool boundary = step < ends.size() ? ends[step] == k : true;
            const Expected &after = expected[std::min(step + 1, expected.size() - 1)];
            const Expected &before = expected[step];
            InFlight disk = Replay(events, k);
            // A sector of zeros lands or not with the sector before it in its
            // file (it only makes the file longer by zeros); every other
            // sector is a choice of its own.
            std::vector<size_t> choiceOf(disk.pieces.size());
            size_t choices = 0;
            for (size_t i = 0; i < disk.pieces.size(); ++i) {
                const Piece &piece = disk.pieces[i];
                const bool zeros = !piece.truncate && std::all_of(piece.bytes.begin(), piece.bytes.end(),
                                                                    [](uint8_t b) { return b == 0; });
                const bool follows = zeros && i > 0 && disk.pieces[i - 1].file == piece.file;
                choiceOf[i] = follows ? choiceOf[i - 1] : choices++;
            }
            bool exhaustive = false;
            const auto subsets = Subsets(choices, seed + k, &exhaustive);
            ++prefixes;
            for (size_t names = 0; names <= disk.renames.size(); ++names) {
                for (const std::vector<bool> &keep : subsets) {
                    Names crashedNames = disk.names;
                    for (size_t i = 0; i < names; ++i) ApplyName(crashedNames, disk.renames[i]);
                    Files crashedFiles = disk.files;
                    for (size_t i = 0; i < disk.pieces.size(); ++i)
                        if (keep[choiceOf[i]]) Apply(crashedFiles, disk.pieces[i]);
                    ++(exhaustive ? variantsAll : variantsSampled);
                    std::filesystem::remove_all(check);
                    std::filesystem::create_directory(check);
                    for (const auto &name : crashedNames) {
                        ASSERT_EQ(name.first.compare(0, recorded.size(), recorded), 0) << name.first;
                        std::ofstream out(check + name.first.substr(recorded.size()), std::ios::binary);
                        const std::vector<uint8_t> &data = crashedFiles[name.second];
                        out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
                    }
                    std::string why;
                    if (!Sound(check, boundary ? after : before, after, &why)) {
                        ++failures;
                        if (failures <= 5)
                            ADD_FAILURE() << "crash after " << k << " of " << events.size() << " changes (in step "
                                          << step << ", " << names << " of " << disk.renames.size()
                                          << " names, " << std::count(keep.begin(), keep.end(), true) << " of "
                                          << keep.size() << " sector choices landed): " << why;
                    }
                }
            }
        }
        std::filesystem::remove_all(check);
        MountQ();
    }

    // The journal on `folder` reads back `a` or `b`.
    bool Sound(const std::string &folder, const Expected &a, const Expected &b, std::string *why) {
        kvw::VolumeConfig config;
        config.letter = 'Q';
        config.rootDir = folder;
        kvw::MountVolume(config);
        kvhk_journal *j = nullptr;
        const int opened = kvhk_journal_open(path.c_str(), &j);
        if (opened != KVHK_OK) {
            *why = "open failed with " + std::to_string(opened);
            return false;
        }
        kvhk_pending p = {};
        kvhk_journal_pending(j, &p);
        const std::vector<uint8_t> bits = PendingBits(p);
        kvhk_journal_close(j);
        for (const Expected *e : {&a, &b}) {
            if (p.reason != e->reason) continue;
            if (p.reason != KVHK_REASON_NONE) return true;
            if (!Covers(bits.data(), bits.size(), e->required)) continue;
            if (!Covers(everything.data(), everything.size(), bits)) {
                *why = "pending bits that were never recorded";
                return false;
            }
            return true;
        }
        std::ostringstream text;
        text << "read back reason " << p.reason << " (" << kvhk_reason_text(p.reason) << ")";
        if (p.reason == KVHK_REASON_NONE) text << " missing recorded bits";
        text << "; expected reason " << a.reason << " or " << b.reason;
        *why = text.str();
        return false;
    }

    void Report(const char *name) {
        std::printf("crash test %s: %zu prefixes of %zu changes, %zu crash variants (%zu of them all subsets of "
                    "the sectors in flight, %zu sampled), %zu unsound\n",
                    name, prefixes, events.size(), variantsAll + variantsSampled, variantsAll, variantsSampled,
                    failures);
        EXPECT_EQ(failures, 0u);
        EXPECT_GT(variantsAll + variantsSampled, prefixes); // crashes inside the steps were tried
    }

    std::vector<Expected> expected;
    std::vector<size_t> ends;
    std::vector<kvw::DiskEvent> events;
    std::vector<uint8_t> everything;
    size_t prefixes = 0, variantsAll = 0, variantsSampled = 0, failures = 0;
};

// Bit `seed % 4096` of every 512-byte sector of a bitmap of `bytes`.
std::vector<uint8_t> Spread(uint64_t bytes, uint64_t seed) {
    std::vector<uint8_t> bitmap(bytes, 0);
    for (uint64_t bit = seed % 4096; bit < bytes * 8; bit += 4096) bitmap[bit / 8] |= uint8_t(1u << (bit % 8));
    return bitmap;
}

Step Do(Op op, int reason = KVHK_REASON_NONE) { return Step{op, reason, {}, {}}; }
Step Rec(const MonitorBitmapInfo &info, std::vector<uint8_t> bits, int reason = KVHK_REASON_NONE) {
    return Step{Op::Record, reason, info, std::move(bits)};
}

// The life cycle, with a bitmap of exactly three sectors (so every subset of
// a record's sectors is tried): the first backup, records, a backup that
// acknowledges only what its pending read saw, missed writes, enough records
// for a rewrite, a new epoch.
TEST_F(CrashTest, EveryCrashOfTheLifeCycleLeavesASoundJournal) {
    const uint64_t sectors = 1536 * 8;
    const MonitorBitmapInfo info = Info(kTag, kEpoch, 1, sectors);
    // A bit in every sector as well, so that every sector of a record carries data.
    auto bits = [&](std::initializer_list<uint64_t> set) { return Union(Spread(1536, *set.begin()), Bits(set, 1536)); };
    std::vector<Step> script = {
        Do(Op::Open, KVHK_REASON_NO_JOURNAL),
        Do(Op::Begin), Rec(info, bits({1, 600}), KVHK_REASON_NO_JOURNAL),
        Do(Op::PendingAcknowledge),
        Do(Op::Begin), Rec(info, bits({2, 5000})),
        Do(Op::Begin), Rec(info, bits({3, 9000})),
        Do(Op::Pending), Do(Op::Begin), Rec(info, bits({4, 12000})), Do(Op::Acknowledge),
        Do(Op::Begin), Rec(Info(kTag, kEpoch, 1, sectors, 3 | KVHK_DRIVER_MISSED_WRITES), bits({5}),
                           KVHK_REASON_MISSED_WRITES),
        Do(Op::PendingAcknowledge),
    };
    for (uint64_t i = 0; i < 17; ++i) { // past the appends that make the journal rewrite itself
        script.push_back(Do(Op::Begin));
        script.push_back(Rec(info, bits({10 + i, 4096 + 7 * i})));
    }
    script.push_back(Do(Op::Begin));
    script.push_back(Rec(Info(kTag, kEpoch + 1, 1, sectors), bits({7}), KVHK_REASON_EPOCH_CHANGED));
    script.push_back(Do(Op::PendingAcknowledge));
    script.push_back(Do(Op::Close));
    Run(script);
    CrashEverywhere(1);
    Report("life cycle");
}

// A bitmap that ends inside a sector and spans seven: padding writes of
// their own, and more sectors in flight than are tried in every subset.
TEST_F(CrashTest, EveryCrashOfALargerUnalignedBitmapLeavesASoundJournal) {
    const uint64_t sectors = (3 * 1024 + 100) * 8;
    const MonitorBitmapInfo info = Info(kTag, kEpoch, 1, sectors);
    auto bits = [&](std::initializer_list<uint64_t> set) {
        return Union(Spread(3 * 1024 + 100, *set.begin()), Bits(set, 3 * 1024 + 100));
    };
    const std::vector<Step> script = {
        Do(Op::Open, KVHK_REASON_NO_JOURNAL),
        Do(Op::Begin), Rec(info, bits({1}), KVHK_REASON_NO_JOURNAL),
        Do(Op::PendingAcknowledge),
        Do(Op::Begin), Rec(info, bits({2, 25000})),
        Do(Op::Begin), Rec(info, bits({3, 4100})),
        Do(Op::PendingAcknowledge),
        Do(Op::Close),
    };
    Run(script);
    CrashEverywhere(2);
    Report("unaligned bitmap");
}

} // namespace
} // namespace kvjtest
