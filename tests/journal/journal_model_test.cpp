// The change journal against a model of what it owes, on random sequences
// of begin, record, pending read, acknowledge, cancel, rewrite, clean
// reopen, the start of a tracking run, damage and crash. The model keeps the records no acknowledgement
// covers (their union must be in every pending set that asks for no full
// copy), the bits the journal may still show (never one that was not
// recorded or was already forgotten), and the full copy's reason with the
// hand-back it arose at (a begin with no record before the next begin or a
// reopen, a tag, epoch, granularity or length change, missed writes, a
// run the host started, damage). After every step a copy of the disk is opened as a restarted host
// would open it, and must read back the model's state; a crash stops the
// process at a random file call of an operation (through the journal's call
// table, memory_disk.h), loses or tears at 512-byte sectors what was not
// flushed, and the journal reopened must read back the state before that
// operation or after it, never less. Rewrites are put right after begins,
// where the mark of a hand-back in progress must survive them.
//
// A failure prints its sequence's seed: KV_JOURNAL_MODEL_SEED=S runs that
// one. KV_JOURNAL_MODEL_SEQUENCES=N runs N sequences instead of the budget.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "hostkit/journal_calls.h"
#include "hostkit/journal_format.h"
#include "tests/journal/journal_fixture.h"
#include "tests/journal/memory_disk.h"

namespace kvjtest {
namespace {

const char kPath[] = "Q:\\volume-c.kvj";
constexpr uint64_t kModelSectors = 1536 * 8; // a 1536-byte bitmap: three sectors
constexpr int kStepsPerSequence = 48;
constexpr int kBudgetSequences = 250;

enum Op { kBegin, kRecord, kPending, kAcknowledge, kCancel, kRewrite, kReopen, kStartRun, kDamage, kOps };
const char *const kOpNames[kOps] = {"begin",  "record",  "pending",   "acknowledge", "cancel",
                                    "rewrite", "reopen", "start run", "damage"};

struct Model {
    struct Record {
        uint64_t at; // the model's sequence
        std::vector<uint8_t> bits;
    };
    struct Read {
        uint64_t at;
        uint64_t sequence; // the journal's, to acknowledge
    };
    int reason = KVHK_REASON_NO_JOURNAL;
    uint64_t reasonAt = 0;
    bool begun = false;
    bool hasInfo = false;
    MonitorBitmapInfo info = {};
    uint64_t latest = 0;           // counts records, lost hand-backs and damage
    std::vector<Record> owed;      // not covered by an acknowledgement
    std::vector<uint8_t> may;      // every bit the journal may show
    bool mayAnything = false;      // after damage, until an acknowledgement settles it
    std::vector<Read> reads;       // of this process
    bool cut = false;              // a pending read no acknowledgement settled yet

    void Raise(int why, uint64_t at) {
        reason = why;
        reasonAt = at;
    }
    void LoseOpenBegin() {
        if (!begun) return;
        Raise(KVHK_REASON_UNRECORDED, ++latest);
        begun = false;
    }
    void Begin() {
        LoseOpenBegin();
        begun = true;
    }
    // A run the host had to start: a sequence of its own, unless nothing
    // was ever recorded (the journal owes a full copy then anyway).
    void StartRun() {
        if (!hasInfo && reason == KVHK_REASON_NO_JOURNAL) return;
        Raise(KVHK_REASON_DRIVER_RESTARTED, ++latest);
    }
    void Recorded(const MonitorBitmapInfo &now, const std::vector<uint8_t> &bits) {
        int why = KVHK_REASON_NONE;
        if (!hasInfo) why = KVHK_REASON_NO_JOURNAL;
        else if (now.driverQword1 != info.driverQword1) why = KVHK_REASON_TAG_CHANGED;
        else if (now.driverDword3 != info.driverDword3) why = KVHK_REASON_EPOCH_CHANGED;
        else if (now.driverDword1 != info.driverDword1) why = KVHK_REASON_GRANULARITY_CHANGED;
        else if (now.driverQword2 != info.driverQword2) why = KVHK_REASON_LENGTH_CHANGED;
        else if (now.driverDword2 & KVHK_DRIVER_MISSED_WRITES) why = KVHK_REASON_MISSED_WRITES;
        ++latest;
        if (why != KVHK_REASON_NONE) Raise(why, latest);
        hasInfo = true;
        info = now;
        begun = false;
        owed.push_back(Record{latest, bits});
        may = Union(may, bits);
    }
    void PendingRead(uint64_t sequence) {
        reads.push_back(Read{latest, sequence});
        cut = true;
    }
    void Acknowledge(const Read &read) {
        std::vector<Record> after;
        std::vector<uint8_t> afterBits;
        for (const Record &r : owed)
            if (r.at > read.at) after.push_back(r), afterBits = Union(afterBits, r.bits);
        if (read.at == latest || (cut && read.at == reads.back().at)) {
            may = afterBits; // exactly what came after the read
            mayAnything = false;
            cut = false;
        }
        owed = after;
        if (reason != KVHK_REASON_NONE && reasonAt <= read.at && (hasInfo || reason != KVHK_REASON_NO_JOURNAL))
            reason = KVHK_REASON_NONE;
    }
    // As a host that starts again finds it.
    Model Reopened() const {
        Model m = *this;
        m.LoseOpenBegin();
        m.reads.clear();
        m.cut = false;
        return m;
    }
    void Damaged() {
        *this = Reopened();
        latest += uint64_t{1} << 40;
        Raise(KVHK_REASON_DAMAGED, latest);
        owed.clear();
        mayAnything = true;
    }
    std::vector<uint8_t> Owed() const {
        std::vector<uint8_t> bits;
        for (const Record &r : owed) bits = Union(bits, r.bits);
        return bits;
    }
    // Whether the journal's pending read is this state; why not, if not.
    bool Matches(const kvhk_pending &p, std::string *why) const {
        std::ostringstream text;
        if (p.reason != reason) {
            text << "reason " << p.reason << " (" << kvhk_reason_text(p.reason) << "), the model's " << reason << " ("
                 << kvhk_reason_text(reason) << ")";
        } else if (reason == KVHK_REASON_NONE) {
            const std::vector<uint8_t> bits = PendingBits(p);
            if (!Covers(bits.data(), bits.size(), Owed())) text << "a recorded, unacknowledged bit is not pending";
            else if (!mayAnything && !Covers(may.data(), may.size(), bits))
                text << "a pending bit was never recorded or was acknowledged";
        }
        *why = text.str();
        return why->empty();
    }
};

// A little-endian field of the journal's file.
uint64_t Get(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

uint64_t Ones(const std::vector<uint8_t> &bits) { return kvhk_count_bits(bits.data(), bits.size()); }

struct Counts {
    size_t sequences = 0, steps = 0, crashes = 0, crashesAfter = 0, fullExpected = 0, fullSeen = 0;
    size_t rewritesAfterBegin = 0, cancels = 0, damages = 0, failures = 0;
    std::map<int, std::set<uint64_t>> crashedAt; // per operation, the file calls a crash stopped
    std::map<int, std::vector<size_t>> reached;  // per operation and file call, the whole ones that made it
};

class Sequence {
public:
    Sequence(uint64_t seed, Counts *counts) : random_(seed), seed_(seed), counts_(counts) {}

    // Runs the sequence; false, with *why, at the first step that parts from the model.
    bool Run(std::string *why) {
        disk_.Use();
        calls_ = MemoryDisk::Calls();
        if (!Open(why)) return false;
        model_.Raise(KVHK_REASON_NO_JOURNAL, 0);
        if (!CheckDurable(why)) return false;
        int previous = -1;
        for (int step = 0; step < kStepsPerSequence; ++step) {
            int op = Choose(previous);
            const bool crash = op != kPending && op != kDamage && random_() % 5 == 0;
            if (previous == kBegin && (op == kRewrite || op == kAcknowledge || op == kReopen))
                ++counts_->rewritesAfterBegin;
            history_ << " " << (crash ? "crash-" : "") << kOpNames[op];
            const bool ok = crash ? Crash(op, why) : Do(op, why) && CheckDurable(why);
            ++counts_->steps;
            if (!ok) {
                *why = "step " + std::to_string(step) + " (" + history_.str() + "): " + *why;
                return false;
            }
            previous = op;
        }
        kvhk_journal_close(journal_);
        journal_ = nullptr;
        return true;
    }

private:
    int Choose(int previous) {
        // Right after a begin, often a rewrite: an acknowledgement, a
        // compaction or a restart while the hand-back is open.
        if (previous == kBegin && random_() % 5 < 2) {
            const int pick = static_cast<int>(random_() % 3);
            if (pick == 1 && !model_.reads.empty()) return kAcknowledge;
            return pick == 2 ? kReopen : kRewrite;
        }
        for (;;) {
            const uint64_t r = random_() % 100;
            int op = r < 24 ? kBegin : r < 50 ? kRecord : r < 63 ? kPending : r < 76 ? kAcknowledge
                   : r < 84 ? kCancel : r < 91 ? kRewrite : r < 94 ? kReopen : r < 97 ? kStartRun : kDamage;
            if (op == kAcknowledge && model_.reads.empty()) continue;
            // Records and cancels mostly where a begin is open; otherwise each is refused.
            if ((op == kRecord || op == kCancel) && !model_.begun && random_() % 8 != 0) continue;
            return op;
        }
    }

    bool Open(std::string *why) {
        const int status = kvhk_journal_open_with(kPath, &calls_, &journal_);
        if (status != KVHK_OK) *why = "open failed with " + std::to_string(status);
        return status == KVHK_OK;
    }

    // The driver's next info record: mostly the same tracking.
    MonitorBitmapInfo NextInfo() {
        const uint64_t r = random_() % 40;
        if (r == 0) tag_ += 1;
        else if (r == 1) epoch_ += 1;
        else if (r == 2) granularity_ = granularity_ == 1 ? 2 : 1;
        else if (r == 3) sectors_ = sectors_ == kModelSectors ? kModelSectors - 4096 : kModelSectors;
        return Info(tag_, epoch_, granularity_, sectors_, r == 4 ? 3 | KVHK_DRIVER_MISSED_WRITES : 3);
    }
    std::vector<uint8_t> NextBits(uint64_t bytes) {
        std::vector<uint8_t> bits(bytes, 0);
        // A bit in every sector, so that each sector of a record carries data.
        for (uint64_t bit = random_() % 4096; bit < bytes * 8; bit += 4096) bits[bit / 8] |= uint8_t(1u << (bit % 8));
        for (int i = 0; i < 3; ++i) {
            const uint64_t bit = random_() % (bytes * 8);
            bits[bit / 8] |= uint8_t(1u << (bit % 8));
        }
        return bits;
    }

    // Runs `op` on the journal; the journal's status.
    int Call(int op) {
        switch (op) {
        case kBegin: return kvhk_journal_begin(journal_);
        case kRecord:
            return kvhk_journal_record(journal_, &info_, bits_.data(), static_cast<uint32_t>(bits_.size()));
        case kAcknowledge: return kvhk_journal_acknowledge(journal_, model_.reads[read_].sequence);
        case kCancel: return kvhk_journal_cancel(journal_);
        case kStartRun: return kvhk_journal_start_run(journal_);
        case kRewrite: return kvhk_journal_compact(journal_);
        case kReopen:
            kvhk_journal_close(journal_);
            journal_ = nullptr;
            return kvhk_journal_open_with(kPath, &calls_, &journal_);
        }
        return -1;
    }
    // What `op`, done, makes of the model.
    Model Done(int op) const {
        Model m = model_;
        if (Refused(op)) return m;
        switch (op) {
        case kBegin: m.Begin(); break;
        case kRecord: m.Recorded(info_, bits_); break;
        case kAcknowledge: m.Acknowledge(m.reads[read_]); break;
        case kCancel: m.begun = false; break;
        case kStartRun: m.StartRun(); break;
        case kReopen: m = m.Reopened(); break;
        }
        return m;
    }
    // A record or cancel with no begin open is refused.
    bool Refused(int op) const { return (op == kRecord || op == kCancel) && !model_.begun; }

    // The arguments an operation takes, chosen before it runs.
    void Prepare(int op) {
        if (op == kRecord) {
            info_ = NextInfo();
            bits_ = NextBits(info_.bitmapSize);
        }
        if (op == kAcknowledge) // mostly the last read, sometimes an older one
            read_ = random_() % 4 != 0 ? model_.reads.size() - 1 : random_() % model_.reads.size();
    }

    bool Do(int op, std::string *why) {
        Prepare(op);
        if (op == kPending) {
            kvhk_pending p = {};
            if (kvhk_journal_pending(journal_, &p) != KVHK_OK) return *why = "pending failed", false;
            counts_->fullExpected += model_.reason != KVHK_REASON_NONE;
            counts_->fullSeen += p.reason != KVHK_REASON_NONE;
            if (!model_.Matches(p, why)) return false;
            model_.PendingRead(p.sequence);
            return true;
        }
        if (op == kDamage) return Damage(why);
        const bool refused = Refused(op);
        const uint64_t before = disk_.calls;
        const Model done = Done(op);
        const int status = Call(op);
        if (status != (refused ? KVHK_E_ORDER : KVHK_OK)) {
            *why = std::string(kOpNames[op]) + " returned " + std::to_string(status);
            return false;
        }
        model_ = done;
        counts_->cancels += op == kCancel && !refused;
        uint64_t &most = most_[op];
        most = std::max(most, disk_.calls - before);
        std::vector<size_t> &reached = counts_->reached[op];
        if (reached.size() < most) reached.resize(most, 0);
        for (uint64_t call = 0; call < disk_.calls - before; ++call) ++reached[call];
        return true;
    }

    // A host that starts again on a copy of the disk as it is reads back the model.
    bool CheckDurable(std::string *why) {
        MemoryDisk copy = disk_.Settled();
        copy.Use();
        kvhk_journal *j = nullptr;
        const int status = kvhk_journal_open_with(kPath, &calls_, &j);
        kvhk_pending p = {};
        if (status == KVHK_OK) kvhk_journal_pending(j, &p);
        const bool same = status == KVHK_OK && model_.Reopened().Matches(p, why);
        kvhk_journal_close(j);
        disk_.Use();
        if (status != KVHK_OK) return *why = "a copy of the disk did not open: " + std::to_string(status), false;
        if (!same) *why = "reopened after the step: " + *why;
        return same;
    }

    bool Crash(int op, std::string *why) {
        Prepare(op);
        const bool refused = Refused(op);
        const Model before = model_.Reopened();
        const Model after = Done(op);
        const uint64_t start = disk_.calls;
        if (op == kReopen) return CrashEveryOpen(why);
        // Any of its file calls, or none (the crash comes once it returned).
        const uint64_t span = std::max<uint64_t>(16, most_[op] + 2);
        disk_.stopAt = start + random_() % span;
        const int status = Call(op);
        const bool stopped = disk_.stopped;
        const uint64_t stopCall = disk_.stopAt - start;
        const int expect = stopped ? KVHK_E_IO : refused ? KVHK_E_ORDER : KVHK_OK;
        if (status != expect) {
            *why = std::string(kOpNames[op]) + " returned " + std::to_string(status) + " with the process " +
                   (stopped ? "stopped" : "running");
            return false;
        }
        if (stopped) {
            ++counts_->crashes;
            counts_->crashedAt[op].insert(stopCall);
        } else {
            ++counts_->crashesAfter;
        }
        kvhk_journal_close(journal_); // the process is gone: nothing of it reaches the disk
        journal_ = nullptr;
        disk_ = disk_.Crash(random_);
        disk_.Use();
        if (!Open(why)) return false;
        kvhk_pending p = {};
        kvhk_journal_pending(journal_, &p);
        // Before the operation or after it (once it returned: after); of
        // two that fit, the one that owes more.
        std::string whyBefore, whyAfter;
        const Model afterReopened = after.Reopened();
        const bool isAfter = afterReopened.Matches(p, &whyAfter);
        const bool isBefore = stopped && before.Matches(p, &whyBefore);
        const std::string where = " in " + std::string(kOpNames[op]) + " at its file call " +
                                  std::to_string(stopCall);
        if (!stopped && !isAfter) return *why = "a crash once " + std::string(kOpNames[op]) + " returned: " + whyAfter, false;
        if (!isBefore && !isAfter)
            return *why = "a crash" + where + ": neither before (" + whyBefore + ") nor after (" + whyAfter + ")", false;
        if (isBefore && isAfter) model_ = Ones(before.Owed()) >= Ones(afterReopened.Owed()) ? before : afterReopened;
        else model_ = isAfter ? afterReopened : before;
        // What the reopened journal shows is what it may show from now on.
        if (p.reason == KVHK_REASON_NONE) {
            model_.may = PendingBits(p);
            model_.mayAnything = false;
        }
        return CheckDurable(why);
    }

    // A restart, stopped at each of its file calls in turn on a copy of the
    // disk: opening changes nothing the journal owes, so each crashed disk
    // must read back the model, reopened.
    bool CrashEveryOpen(std::string *why) {
        kvhk_journal_close(journal_);
        journal_ = nullptr;
        const Model reopened = model_.Reopened();
        for (uint64_t call = 0;; ++call) {
            MemoryDisk trial = disk_.Settled();
            trial.stopAt = call;
            trial.Use();
            kvhk_journal *j = nullptr;
            const int status = kvhk_journal_open_with(kPath, &calls_, &j);
            const bool stopped = trial.stopped;
            kvhk_journal_close(j);
            if (status != (stopped ? KVHK_E_IO : KVHK_OK)) {
                disk_.Use();
                return *why = "open returned " + std::to_string(status), false;
            }
            if (!stopped) break;
            ++counts_->crashes;
            counts_->crashedAt[kReopen].insert(call + 1); // after the close
            MemoryDisk crashed = trial.Crash(random_);
            crashed.Use();
            const int again = kvhk_journal_open_with(kPath, &calls_, &j);
            kvhk_pending p = {};
            if (again == KVHK_OK) kvhk_journal_pending(j, &p);
            const bool same = again == KVHK_OK && reopened.Matches(p, why);
            kvhk_journal_close(j);
            disk_.Use();
            if (!same) return *why = "a crash in open at its file call " + std::to_string(call) + ": " + *why, false;
        }
        counts_->crashedAt[kReopen].insert(0); // the close: as a crash once the step returned
        ++counts_->crashesAfter;
        disk_.Use();
        if (!Open(why)) return false;
        model_ = reopened;
        return CheckDurable(why);
    }

    // A byte of a record that is not the last one (or of the only one) flipped.
    bool Damage(std::string *why) {
        kvhk_journal_close(journal_);
        journal_ = nullptr;
        std::vector<uint8_t> *file = disk_.Content("Q:\\volume-c.kvj");
        if (file == nullptr) return *why = "no journal file", false;
        std::vector<std::pair<uint64_t, uint64_t>> records; // header offset, payload bytes
        for (uint64_t at = 0; at + KVJ_BLOCK <= file->size();) {
            const uint64_t bytes = Get(file->data() + at + KVJ_PAYLOAD_BYTES_AT, 4);
            records.push_back({at, bytes});
            at += KVJ_BLOCK + bytes + KVJ_PADDING(bytes);
        }
        const size_t which = records.size() <= 1 ? 0 : random_() % (records.size() - 1);
        const auto &record = records[which];
        const bool inPayload = record.second > 0 && random_() % 2 == 0;
        const uint64_t at = inPayload ? record.first + KVJ_BLOCK + random_() % record.second
                                      : record.first + random_() % KVJ_HEADER_USED;
        (*file)[at] ^= uint8_t(1u << (random_() % 8));
        // The journal keeps the info record of what it read before the damage.
        bool hasInfo = false;
        MonitorBitmapInfo info = {};
        for (size_t i = 0; i < which; ++i) {
            const uint8_t *h = file->data() + records[i].first;
            const uint32_t type = Get(h + KVJ_TYPE_AT, 4);
            if (type == KVJ_RECORD || (type == KVJ_STATE && (Get(h + KVJ_FLAGS_AT, 4) & KVJ_STATE_HAS_INFO))) {
                hasInfo = true;
                info = Info(Get(h + KVJ_INFO_AT, 8), static_cast<uint32_t>(Get(h + KVJ_INFO_AT + 44, 4)),
                            static_cast<uint32_t>(Get(h + KVJ_INFO_AT + 16, 4)), Get(h + KVJ_INFO_AT + 8, 8),
                            static_cast<uint32_t>(Get(h + KVJ_INFO_AT + 40, 4)));
            }
        }
        disk_ = disk_.Settled();
        disk_.Use();
        if (!Open(why)) return false;
        model_.Damaged();
        model_.hasInfo = hasInfo;
        model_.info = info;
        ++counts_->damages;
        return CheckDurable(why);
    }

    std::mt19937_64 random_;
    uint64_t seed_;
    Counts *counts_;
    std::map<int, uint64_t> most_; // per operation, the most file calls a whole one made (so far in this sequence)
    MemoryDisk disk_;
    kvhk_journal_calls calls_ = {};
    kvhk_journal *journal_ = nullptr;
    Model model_;
    std::ostringstream history_;
    uint64_t tag_ = kTag;
    uint32_t epoch_ = kEpoch, granularity_ = 1;
    uint64_t sectors_ = kModelSectors;
    MonitorBitmapInfo info_ = {};
    std::vector<uint8_t> bits_;
    size_t read_ = 0;
};

uint64_t FromEnvironment(const char *name, uint64_t otherwise) {
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : otherwise;
}

TEST(JournalModel, RandomSequencesKeepWhatIsOwed) {
    Counts counts;
    const uint64_t only = FromEnvironment("KV_JOURNAL_MODEL_SEED", 0);
    const uint64_t sequences = only != 0 ? 1 : FromEnvironment("KV_JOURNAL_MODEL_SEQUENCES", kBudgetSequences);
    for (uint64_t i = 0; i < sequences && counts.failures < 3; ++i) {
        const uint64_t seed = only != 0 ? only : 0x6A6F75726E616C00ull + i;
        Sequence sequence(seed, &counts);
        std::string why;
        ++counts.sequences;
        if (!sequence.Run(&why)) {
            ++counts.failures;
            ADD_FAILURE() << "seed " << seed << " (KV_JOURNAL_MODEL_SEED=" << seed << "): " << why;
        }
    }
    // The file calls of each operation that at least 20 of its runs made:
    // a crash must have stopped each of them.
    size_t points = 0, hit = 0;
    for (const auto &entry : counts.reached) {
        for (uint64_t call = 0; call < entry.second.size(); ++call) {
            if (entry.second[call] < 20) continue;
            ++points;
            if (counts.crashedAt[entry.first].count(call)) ++hit;
            else std::printf("journal model: no crash at file call %llu of %s\n", (unsigned long long)call, kOpNames[entry.first]);
        }
    }
    std::printf("journal model: %zu sequences, %zu steps, %zu crashes inside an operation (at %zu of the %zu file "
                "calls the operations make 20 times or more) and %zu after one, %zu rewrites right after a begin, %zu cancels, %zu "
                "damaged files; full copies expected %zu, seen %zu; %zu failing sequences\n",
                counts.sequences, counts.steps, counts.crashes, hit, points, counts.crashesAfter,
                counts.rewritesAfterBegin, counts.cancels, counts.damages, counts.fullExpected, counts.fullSeen,
                counts.failures);
    EXPECT_EQ(counts.fullExpected, counts.fullSeen);
    if (only == 0 && sequences >= kBudgetSequences) {
        EXPECT_EQ(hit, points) << "a file call of some operation was never the one a crash stopped";
        EXPECT_GT(counts.rewritesAfterBegin, 0u);
    }
}

} // namespace
} // namespace kvjtest
