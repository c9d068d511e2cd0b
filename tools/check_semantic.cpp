/*
 * Tests a driver's change tracking by writing to a file on the volume and watching which bits the
 * driver's replies gain, keep or lose. One object runs the sequence: setup makes the file, starts
 * an epoch and records the bitmap size, the rules follow in a fixed order, and cleanup ends the
 * epoch and deletes the file. The rules share one driver state, so those that depend on a clean
 * bitmap begin by taking a snapshot and handing it back. The first rule also records which bits a
 * write to region A sets, and later rules compare against that. A failing helper leaves its reason
 * in a shared string, which the calling rule prints as its verdict.
 */
#include "tools/check_semantic.h"

#include <cstring>
#include <set>
#include <vector>

#include "demo/report.h"
#include "monitor/bitmapfile/sizing.h"
#include "monitor/driver/records.h"

namespace kvtool {

namespace {

constexpr uint64_t kSemanticTag = 0x4B5653454D000001ull; // "KVSEM", run 1
// Epochs starts a run under this second tag, then one under the first again, so new numbers are
// asked for both on a change of tag and on a return to one.
constexpr uint64_t kOtherTag = 0x4B5653454D000002ull;
// The file's regions: A is written, then written again; B and C once each.
constexpr uint64_t kRegion = 64 * 1024;
// Offsets in the file: A at 0, B at 1 MiB, C at 1.5 MiB (3 << 19 = 1572864). With 64 KiB regions
// none overlap, and C ends well inside the 2 MiB that Setup allocates.
constexpr uint64_t kA = 0, kB = 1 << 20, kC = 3 << 19, kFileBytes = 2 << 20;
// Where the check's file lies on the reference driver's volume.
constexpr uint64_t kFilePlace = 256ull << 20;

using Bits = std::vector<uint8_t>;

// Set bits, not bytes: {0x03, 0x80} counts 3.
size_t Count(const Bits &bits) {
    size_t n = 0;
    for (uint8_t b : bits) n += static_cast<size_t>(__builtin_popcount(b));
    return n;
}

// Bits of `need` missing from `have`.
size_t Missing(const Bits &need, const Bits &have) {
    // One-sided on purpose: bits only in `have` are ignored, since other writes on the volume may
    // set more. A `have` that is too short counts as zeros. With need 0x0F and have 0x15, need &
    // ~have is 0x0A, so 2 are missing.
    size_t n = 0;
    for (size_t i = 0; i < need.size(); ++i)
        n += static_cast<size_t>(__builtin_popcount(need[i] & ~(i < have.size() ? have[i] : 0)));
    return n;
}

// The upper half of a status is ignored where only the code matters: 0x00010158 compares equal to
// 0x158. Messages still print the full value.
uint32_t Low16(uint32_t status) { return status & 0xFFFFu; }

// The helpers return false after putting the reason in why_; the rule methods return nothing and
// report through Verdict.
class Semantics {
public:
    Semantics(const SemanticLink &link, std::ostream &out, unsigned *passed, unsigned *failed)
        : l_(link), out_(out), passed_(passed), failed_(failed) {}

    // TwoPhase must come before WrittenAgain and Continued, which compare with the written_ it
    // fills. Epochs must come last: it ends the run whose number epoch_ holds, and Continued needs
    // that run alive. A rule that fails does not stop the ones after it.
    void Run() {
        if (!Setup()) {
            Verdict("setup", why_);
            Cleanup();
            return;
        }
        TwoPhase();
        Lifetime();
        WrittenAgain();
        Continued();
        Missed();
        Epochs();
        Cleanup();
    }

private:
    // An empty `failure` is the pass signal, so a caller reporting an error must pass a non-empty
    // text. `note` is printed on a pass only.
    void Verdict(const char *rule, const std::string &failure, const std::string &note = "") {
        out_ << "rule " << rule << ": ";
        if (failure.empty()) {
            ++*passed_;
            out_ << "pass" << (note.empty() ? "" : " \xE2\x80\x94 " + note) << "\n";
        } else {
            ++*failed_;
            out_ << "FAIL \xE2\x80\x94 " << failure << "\n";
        }
    }

    // With `replies` false the output size is 0 and the returned byte count is not looked at.
    // Otherwise the count must equal the record size exactly; longer fails as shorter does. why_
    // is not cleared on success, so it means something only right after a helper returned false.
    bool Send(int request, void *record, uint32_t size, bool replies = true) {
        DWORD got = 0, error = 0;
        const bool ok = l_.send(kv::RequestCode(request), record, size, replies ? size : 0, &got, &error);
        if (!ok) why_ = "request " + std::to_string(request) + " failed (error " + std::to_string(error) + ")";
        else if (replies && got != size)
            why_ = "request " + std::to_string(request) + " returned " + std::to_string(got) + " bytes";
        return ok && (!replies || got == size);
    }

    bool Info(kv::MonitorBitmapRecord *r) {
        *r = kv::FreshRecord<kv::MonitorBitmapRecord>();
        if (!Send(6, r, sizeof *r)) return false;
        // The comma operator: the assignment to why_ runs first, then false is the value returned.
        // The same form recurs below.
        if (Low16(r->status) != 0) return why_ = "request 6 answered status " + FormatHex(r->status), false;
        return true;
    }

    // Here the whole status must be 0, not just its low 16 bits as with requests 2 and 6.
    bool Pause(bool pause) {
        kv::MonitorBitmapRecord r = kv::FreshRecord<kv::MonitorBitmapRecord>();
        r.invertedFlag = pause ? 1 : 0;
        if (!Send(7, &r, sizeof r)) return false;
        if (r.status != 0) return why_ = "request 7 answered status " + FormatHex(r.status), false;
        return true;
    }

    // As MonitorRequest1 sends it: request 7 pausing, then request 1.
    bool Start(uint64_t tag, kv::MonitorTagRecord *r) {
        Pause(true); // refused without an epoch, as the module does not look
        *r = kv::FreshRecord<kv::MonitorTagRecord>();
        r->tag = tag;
        r->granularity = granularity_;
        // The reply's status is left to the caller, because the right answer differs: Setup takes
        // 0 or 0x158, Continued wants 0x158, Epochs wants 0.
        return Send(1, r, sizeof *r);
    }

    bool End() {
        kv::MonitorSimpleRecord r = kv::FreshRecord<kv::MonitorSimpleRecord>();
        return Send(8, &r, sizeof r);
    }

    // Request 2 and a copy of the snapshot; *record is kept for request 3.
    bool Take(kv::MonitorBitmapRecord *record, Bits *bits) {
        *record = kv::FreshRecord<kv::MonitorBitmapRecord>();
        // Needs bitmapBytes_ from Setup: a snapshot of any other size is refused before its memory
        // is touched.
        if (!Send(2, record, sizeof *record)) return false;
        if (Low16(record->status) != 0) return why_ = "request 2 answered status " + FormatHex(record->status), false;
        if (record->bitmapSize != bitmapBytes_)
            return why_ = "request 2 gave " + std::to_string(record->bitmapSize) + " bytes, request 6 " +
                          std::to_string(bitmapBytes_),
                   false;
        return Read(*record, bits);
    }

    // The address comes from the driver's reply, so it is probed before memcpy, which would fault
    // on an unreadable one. Lifetime calls this again with an old record to see whether the same
    // memory still holds the same bytes.
    bool Read(const kv::MonitorBitmapRecord &record, Bits *bits) {
        if (!l_.readable(record.bitmapAddress, record.bitmapSize))
            return why_ = std::to_string(record.bitmapSize) + " bytes at " + FormatHex(record.bitmapAddress) +
                          " cannot be read",
                   false;
        bits->resize(static_cast<size_t>(record.bitmapSize));
        std::memcpy(bits->data(), reinterpret_cast<const void *>(static_cast<uintptr_t>(record.bitmapAddress)),
                    bits->size());
        return true;
    }

    // Takes the record as request 2 filled it. No reply is asked for, so success means only that
    // the call went through.
    bool HandBack(kv::MonitorBitmapRecord *record) { return Send(3, record, sizeof *record, false); }

    // Whatever the driver holds handed back, so that a step starts clean.
    bool Drain() {
        kv::MonitorBitmapRecord r;
        Bits ignored;
        return Take(&r, &ignored) && HandBack(&r);
    }

    // `bytes` at `offset` of the file, through to the disk.
    bool Write(uint64_t offset, uint64_t bytes, uint8_t fill) {
        // For the reference driver the same range is marked by hand, shifted by kFilePlace: a
        // write to B at 1 MiB is recorded at 257 MiB.
        std::vector<uint8_t> data(static_cast<size_t>(bytes), fill);
        LONG high = static_cast<LONG>(offset >> 32);
        DWORD done = 0;
        // The flush belongs to the write: data still in the cache would reach the volume later,
        // perhaps after the snapshot meant to show it. INVALID_SET_FILE_POINTER cannot be mistaken
        // for a real position here, as offsets stay below 2 MiB.
        if (SetFilePointer(file_, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN) ==
                INVALID_SET_FILE_POINTER ||
            !WriteFile(file_, data.data(), static_cast<DWORD>(data.size()), &done, nullptr) || done != data.size() ||
            !FlushFileBuffers(file_))
            return why_ = "cannot write " + l_.file + " (error " + std::to_string(GetLastError()) + ")", false;
        // The reference driver sees no file system: the check marks for it.
        if (l_.driver != nullptr) l_.driver->RecordWrite(kFilePlace + offset, bytes);
        return true;
    }

    bool Setup() {
        kv::MonitorLengthRecord length = kv::FreshRecord<kv::MonitorLengthRecord>();
        if (!Send(5, &length, sizeof length)) return false;
        // Start puts this into the request 1 record, so it has to be known first.
        granularity_ = kv::GranularityForLength(length.volumeLength);
        if (granularity_ == 0) return why_ = "request 5 gave a length no granularity covers", false;
        file_ = CreateFileA(l_.file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file_ == INVALID_HANDLE_VALUE)
            return why_ = "cannot make " + l_.file + " (error " + std::to_string(GetLastError()) + ")", false;
        // Its clusters allocated before the epoch, so later writes land in place.
        if (!Write(0, kFileBytes, 0)) return false;
        kv::MonitorTagRecord r;
        if (!Start(kSemanticTag, &r)) return false;
        // 0x158 is accepted too: a run under this tag may still be open on the driver, and the
        // rules can work on it just as well.
        if (Low16(r.status) != 0 && Low16(r.status) != kv::kStatusContinued)
            return why_ = "request 1 answered status " + FormatHex(r.status), false;
        // epoch_ is what Continued expects to get back; the set is what Epochs checks new numbers
        // against.
        epochs_.insert(epoch_ = r.replyValue);
        kv::MonitorBitmapRecord info;
        if (!Info(&info)) return false;
        // Must be set before Drain, whose Take compares the snapshot size with it.
        bitmapBytes_ = info.bitmapSize;
        if (bitmapBytes_ == 0) return why_ = "request 6 reports no bitmap after request 1", false;
        return Drain();
    }

    // Also runs after a Setup that stopped halfway, hence the handle test and the ignored results.
    // The handle is closed before the delete because the file was opened without sharing.
    void Cleanup() {
        End();
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
        DeleteFileA(l_.file.c_str());
    }

    // Request 2 takes a copy; only request 3 clears. A host that dies
    // between the two must find the bits still set.
    void TwoPhase() {
        kv::MonitorBitmapRecord first, second;
        Bits bits, again;
        if (!Write(kA, kRegion, 'a') || !Take(&first, &bits)) return Verdict("two-phase", why_);
        // Kept for later rules as well: region A is rewritten at the same offset, so it should set
        // these bits each time.
        written_ = bits;
        if (Count(written_) == 0)
            return Verdict("two-phase", "a write of " + std::to_string(kRegion) + " bytes through " + l_.file +
                                            " set no bit: the driver does not track this volume's writes");
        // No HandBack between the two Takes; that gap is the whole test.
        if (!Take(&second, &again)) return Verdict("two-phase", why_);
        const size_t lost = Missing(written_, again);
        Verdict("two-phase",
                lost == 0 ? ""
                          : std::to_string(lost) + " of the " + std::to_string(Count(written_)) +
                                " bits request 2 handed out were gone at the next request 2, with no request 3 "
                                "between: a host that dies before request 3 loses those blocks",
                std::to_string(Count(written_)) + " bits set by the write, still set at a second request 2");
        if (!HandBack(&second)) Verdict("two-phase", why_);
    }

    // The snapshot stays readable and unchanged until request 3, whatever is
    // written or asked meanwhile.
    void Lifetime() {
        // B has not been written since Setup, so its bits should be absent from `taken`. A
        // snapshot that follows live writes therefore differs from its first copy.
        kv::MonitorBitmapRecord r, info;
        Bits taken, later;
        if (!Drain() || !Write(kA, kRegion, 'b') || !Take(&r, &taken) || !Write(kB, kRegion, 'b') || !Info(&info))
            return Verdict("snapshot", why_);
        // why_ from Read already names the size and address and is set into the middle of this
        // sentence.
        if (!Read(r, &later))
            return Verdict("snapshot", "the snapshot of request 2 " + why_ + " before its request 3");
        const bool same = later == taken;
        if (!HandBack(&r)) return Verdict("snapshot", why_);
        Verdict("snapshot",
                same ? ""
                     : "the snapshot at " + FormatHex(r.bitmapAddress) +
                           " changed before request 3 (a write after request 2 shows in it): the host copies "
                           "blocks it never recorded as handed out, and request 3 clears them",
                "readable and unchanged at " + FormatHex(r.bitmapAddress) + " until request 3");
    }

    // A block written again between requests 2 and 3 stays set: the host
    // may have read it before that write.
    void WrittenAgain() {
        // The second write to A falls between Take and HandBack. The last Take shows whether
        // request 3 cleared only what was handed out or also what was written since.
        kv::MonitorBitmapRecord r;
        Bits taken, after;
        if (!Drain() || !Write(kA, kRegion, 'c') || !Take(&r, &taken) || !Write(kA, kRegion, 'd') ||
            !HandBack(&r) || !Take(&r, &after))
            return Verdict("written-again", why_);
        const size_t lost = Missing(written_, after);
        if (!HandBack(&r)) return Verdict("written-again", why_);
        Verdict("written-again",
                lost == 0 ? ""
                          : std::to_string(lost) + " bits written again between requests 2 and 3 were cleared by "
                                "request 3: the host copied their older bytes, and no later backup copies the "
                                "newer",
                "bits written again after request 2 stay set after request 3");
    }

    // The running tag again continues: status 0x158, the same epoch, the
    // bits kept. And the pause MonitorRequest1 sends first, with nothing
    // written in it, loses nothing.
    void Continued() {
        // Gives two verdicts, so an early failure is reported under both names.
        kv::MonitorTagRecord start;
        kv::MonitorBitmapRecord r, info;
        Bits taken;
        if (!Drain() || !Write(kA, kRegion, 'e') || !Start(kSemanticTag, &start))
            return Verdict("continued", why_), Verdict("quiet-pause", why_);
        // Before the hand-back below, which would clear the bit.
        if (!Info(&info)) return Verdict("continued", why_), Verdict("quiet-pause", why_);
        // Read now, but reported only at the end, after the bits have been compared.
        const bool missed = (info.driverDword2 & kv::kStateMissedWrites) != 0;
        std::string failure;
        if (Low16(start.status) != kv::kStatusContinued || start.replyValue != epoch_)
            failure = "request 1 of the running tag answered status " + FormatHex(start.status) + " and epoch " +
                      std::to_string(start.replyValue) + ", not 0x158 and epoch " + std::to_string(epoch_) +
                      ": a restarted host cannot tell a continue from a new run";
        else if (!Take(&r, &taken))
            failure = why_;
        else {
            const size_t lost = Missing(written_, taken);
            if (lost != 0)
                failure = "request 1 answered 0x158 (continued), but " + std::to_string(lost) +
                          " bits written before it are gone: a host that trusts the continue loses them";
            // Handed back even when bits were lost; an earlier failure text is kept over this one.
            if (!HandBack(&r) && failure.empty()) failure = why_;
        }
        Verdict("continued", failure, "status 0x158, epoch " + std::to_string(epoch_) + ", the bits kept");
        Verdict("quiet-pause",
                missed ? "bit 3 of the state (missed writes) is set after a pause in which nothing was written "
                         "(the one request 1 sends first): every host start would cost a full copy"
                       : "",
                "the pause request 1 sends first, with nothing written, set no missed-writes bit");
    }

    // A write while paused sets bit 3; a hand-back after which nothing was
    // lost clears it.
    void Missed() {
        // Three readings of the same state word: after a hand-back, after a write made while
        // paused and then resumed, and after one more hand-back.
        kv::MonitorBitmapRecord before, paused, after;
        if (!Drain() || !Info(&before) || !Pause(true) || !Write(kC, kRegion, 'f') || !Pause(false) ||
            !Info(&paused) || !Drain() || !Info(&after))
            return Verdict("missed-writes", why_);
        std::string failure;
        // Tested first: if the bit was already set beforehand, finding it after the pause would
        // prove nothing.
        if (before.driverDword2 & kv::kStateMissedWrites)
            failure = "bit 3 of the state was set with nothing missed (after a hand-back, no pause)";
        else if (!(paused.driverDword2 & kv::kStateMissedWrites))
            failure = "a write while tracking was paused left bit 3 of the state clear: the host never learns "
                      "that those blocks are in no bitmap";
        else if (after.driverDword2 & kv::kStateMissedWrites)
            failure = "bit 3 stayed set after a hand-back with nothing missed since: every later backup is a "
                      "full copy";
        Verdict("missed-writes", failure, "set by a write while paused, cleared by the next hand-back");
    }

    // Every epoch a new number, within the driver's life: a host that
    // recorded one must never see it again for another run.
    void Epochs() {
        kv::MonitorTagRecord r;
        std::string failure;
        for (uint64_t tag : {kOtherTag, kSemanticTag}) {
            // Request 8 comes first each time, so request 1 has no run to continue and must answer
            // 0, even for the tag used in Setup.
            if (!End() || !Start(tag, &r)) return Verdict("epochs", why_);
            if (Low16(r.status) != 0) return Verdict("epochs", "request 1 answered status " + FormatHex(r.status));
            // insert().second is false when the number is already in the set. With 7 from Setup,
            // then 8, then 7 again, the third start fails. Only the first repeat is described.
            if (!epochs_.insert(r.replyValue).second && failure.empty())
                failure = "request 8 then request 1 (tag " + FormatHex(tag) + ") gave epoch " +
                          std::to_string(r.replyValue) +
                          " again: a host that recorded the first takes the new run for the old one";
        }
        std::string seen;
        // The set lists the numbers in ascending order, not in the order they were given.
        for (uint32_t e : epochs_) seen += (seen.empty() ? "" : ", ") + std::to_string(e);
        Verdict("epochs", failure, "epochs " + seen + ", each new");
    }

    // Held by reference, so the link must outlive this object; CheckSemantics uses it within a
    // single call.
    const SemanticLink &l_;
    std::ostream &out_;
    unsigned *passed_, *failed_;
    std::string why_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    uint32_t granularity_ = 0, epoch_ = 0;
    uint64_t bitmapBytes_ = 0;
    Bits written_; // the bits region A sets
    std::set<uint32_t> epochs_;
};

} // namespace

// Names must match exactly. On an unknown name *rule is left untouched and false is returned.
bool ParseBrokenRule(const std::string &name, kvref::MonitorDriver::Broken *rule) {
    using B = kvref::MonitorDriver::Broken;
    static const struct {
        const char *name;
        B rule;
    } kRules[] = {
        {"clear-at-snapshot", B::ClearAtSnapshot}, {"forget-written-again", B::ForgetWrittenAgain},
        {"false-continue", B::FalseContinue},     {"never-missed", B::NeverMissed},
        {"always-missed", B::AlwaysMissed},       {"reuse-epoch", B::ReuseEpoch},
        {"snapshot-follows-writes", B::SnapshotFollowsWrites},
    };
    for (const auto &r : kRules)
        if (name == r.name) return *rule = r.rule, true;
    return false;
}

// Adds to the caller's counters without resetting them, so both must be valid and initialised. A
// failed setup adds a single failure and no rule is tried.
void CheckSemantics(const SemanticLink &link, std::ostream &out, unsigned *passed, unsigned *failed) {
    Semantics(link, out, passed, failed).Run();
}

} // namespace kvtool
