// Reference MonitorDriver: a portable changed-block tracker that answers the
// module's device control requests (protocol/monitor_protocol.h). No OS
// calls: the Win32 stand-in and the Windows test kit route requests here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/monitor_protocol.h"
#include "refdriver/bitmap_bits.h"
#include "refdriver/request_target.h"

namespace kvref {


// The driver's failure statuses (bytes 4..7 of a reply; success and
// "continued" are the protocol's): NTSTATUS values a kernel driver would
// answer, all with nonzero low 16 bits, which the module tests.
constexpr uint32_t kStatusInvalidParameter = 0xC000000Du; // granularity, pause flag, same tag other granularity
constexpr uint32_t kStatusBadRecord = 0xC0000010u;        // wrong magic
constexpr uint32_t kStatusNoMemory = 0xC0000017u;         // no snapshot below 4 GiB
constexpr uint32_t kStatusNoEpoch = 0xC0000184u;          // needs a running epoch

// Call failures (the Win32 last error).
constexpr uint32_t kErrorInvalidParameter = 87;

// A reply rule for one request number: applied to the next `count` requests of
// that number (count < 0: until cleared). The driver acts on the request as
// usual; a fault changes only what the caller sees, as a reply spoiled on its
// way back would. Rules set for the same request apply one after the other.
// With `refuse` the driver does not act at all: the call fails with `error`,
// or, with overrideStatus, the record comes back as sent with that status.
struct ReplyFault {
    bool refuse = false;            // a real refusal: nothing done
    bool failCall = false;          // the call returns FALSE with `error`
    bool keepReturned = false;      // a failed call leaves the caller's count as it was (Wine)
    uint32_t error = 31;            // ERROR_GEN_FAILURE
    bool dropMagic = false;         // first four bytes of the reply cleared
    bool overrideReturned = false;  // bytes-returned count forced to `returned`
    uint32_t returned = 0;
    bool overrideStatus = false;    // bytes 4..7 of the reply forced to `status`
    uint32_t status = 0;
    bool overrideBitmapSize = false; // request 2/6: bitmapSize forced to `bitmapSize`
    uint64_t bitmapSize = 0;
    bool overrideLength = false;    // request 5: volumeLength forced to `length`
    uint64_t length = 0;
    bool partReadable = false;      // request 2: only the first half of the bitmap at bitmapAddress can be read
};

struct LoggedRequest {
    uint32_t code;
    std::vector<uint8_t> input; // byte for byte as received
    uint32_t outSize;
};

// final: calls through a MonitorDriver pointer stay direct.
class MonitorDriver final : public RequestTarget {
public:
    explicit MonitorDriver(uint64_t volumeSectors);
    // Frees the snapshot if one is out.
    ~MonitorDriver();
    MonitorDriver(const MonitorDriver &) = delete;
    MonitorDriver &operator=(const MonitorDriver &) = delete;

    // DeviceIoControl's contract: nonzero on success; *error set on failure.
    bool Control(uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize, uint32_t *returned,
                 uint32_t *error) override;

    // A write of bytes [offset, offset + length) on the volume: marks its
    // granules while tracking; the part past the volume's end is ignored.
    // Inline: a host's write path calls it for every write. The common case
    // (tracking, no snapshot out, a write wholly inside the volume) takes two
    // tests, then the bits are the bytes' own >> (9 + shift). The members are
    // read before the bit is set, since a byte store may alias any of them.
    void RecordWrite(uint64_t offset, uint64_t length) {
        uint8_t *const bits = markBits_;
        const uint64_t end = markEnd_;
        const unsigned shift = markShift_;
        // length - 1 wraps for an empty write, which takes the slow way out.
        if (__builtin_expect(bits == nullptr || offset >= end || length - 1 >= end - offset, 0)) {
            RecordWriteSlow(offset, length);
            return;
        }
        MarkBits(bits, offset >> shift, (offset + length - 1) >> shift);
    }

    // Bytes of bitmap for `sectors` at `granularity`: ceil(ceil(sectors/g)/8).
    static uint64_t BitmapBytesFor(uint64_t sectors, uint32_t granularity);

    // What becomes of a snapshot's memory once request 3 brings it back. A
    // driver may reuse or free it then; a host that reads the address after
    // the hand-back must see that in its tests.
    enum class Release {
        Keep,     // stays readable, with the snapshot's bits, until the next request 2
        Scramble, // stays readable with every bit inverted
        Free,     // given back to the system: reading it faults
    };
    void SetRelease(Release release) { release_ = release; }
    Release GetRelease() const { return release_; }

    // A rule of the driver's contract broken on purpose, so that a checker
    // of drivers (kestrovan check --semantic) can be shown to catch it. Each
    // is a loss, or a full copy on every start, that a backup cannot see
    // from the replies' syntax.
    enum class Broken {
        None,
        ClearAtSnapshot,       // request 2 clears the bits it copied: request 3 no longer decides
        ForgetWrittenAgain,    // request 3 clears every bit it held, those written since included
        FalseContinue,         // request 1 of the running tag says "continued" and drops the bits
        NeverMissed,           // writes while paused never set the missed-writes bit
        AlwaysMissed,          // any pause sets it, written or not
        ReuseEpoch,            // every new epoch is number 1
        SnapshotFollowsWrites, // writes after request 2 change the snapshot the caller reads
    };
    void Break(Broken rule) { broken_ = rule; }
    Broken BrokenRule() const { return broken_; }

    // State, for tests and the demo.
    uint64_t VolumeSectors() const { return volumeSectors_; }
    bool EpochRunning() const { return epoch_ != 0; }
    bool Tracking() const { return epoch_ != 0 && !paused_; }
    uint64_t Tag() const { return tag_; }
    uint32_t Granularity() const { return granularity_; }
    uint32_t Epoch() const { return epoch_; }
    bool MissedWrites() const { return missed_; }
    const std::vector<uint8_t> &LiveBitmap() const { return live_; }
    bool SnapshotOut() const { return snapshot_ != nullptr; }

    // Test controls. Requests 1 to 9.
    void SetFault(int request, const ReplyFault &fault, int count = 1);
    void ClearFaults();
    // The requests received, oldest first, kept only once a test asks for
    // them with SetLogLimit (a request's copy is most of the cost of a small
    // one). The log keeps at most LogLimit() records (0, none, until set):
    // once full, the older half is dropped, so a long run holds constant
    // memory. kDefaultLogLimit is the limit test fixtures ask for.
    static constexpr size_t kDefaultLogLimit = 1024;
    const std::vector<LoggedRequest> &Log() const { return log_; }
    void ClearLog();
    size_t LogLimit() const { return logLimit_; }
    void SetLogLimit(size_t records);
    // Heap bytes the log holds now (records and their inputs, spare ones included).
    size_t LogBytes() const;

private:
    // The store of the decisions (refdriver/driver_core.h): its questions
    // and changes, which decide nothing.
    friend struct DriverCore;
    bool Paused() const { return paused_; }
    uint64_t BitmapBytes() const;
    uint64_t SetBits() const { return kvhk_count_bits(live_.data(), live_.size()); }
    uint32_t HandBackAddress() const;
    void StartEpoch(uint64_t tag, uint32_t granularity);
    void SetPaused(bool paused);
    void MarkMissed(bool whileOut);
    void ReportMissed() { missedReported_ = true; }
    // Nothing outlives this object: no persistence, no restarts.
    uint32_t Capabilities() const { return 0; }
    void ClearBits(bool dropped);
    bool TakeSnapshot(uint32_t *address);
    void HandBack();
    void EndEpoch();

    struct Rule {
        ReplyFault fault;
        int remaining;
    };
    bool TakeFault(int request, ReplyFault *fault);
    void ReleaseSnapshot();
    void FreeSnapshotBuffers();
    void MarkSinceSnapshot(uint64_t first, uint64_t last);
    // RecordWrite while not tracking or with a snapshot out.
    void RecordWriteSlow(uint64_t offset, uint64_t length);
    // Sets markBits_ after any change of recording_, snapshot_ or live_.
    void UpdateMarkBits();
    // Control's work once the fault rules are taken: checks the buffers and
    // has DriverCore act on the request. The reply is built in `out` when the caller takes
    // one, else in `scratch`; *replySize is what reached `out`. False: an
    // invalid call.
    bool Answer(int request, const void *in, uint32_t inSize, void *out, uint32_t outSize, uint8_t *scratch,
                uint8_t **reply, uint32_t *replySize);
    bool Refuse(int request, const ReplyFault &fault, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                uint32_t *returned, uint32_t *error);
    bool ControlWithFault(int request, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                          uint32_t *returned, uint32_t *error);
    bool Spoil(int request, const ReplyFault &fault, const void *in, uint32_t inSize, void *out, uint32_t outSize,
               uint32_t *returned, uint32_t *error);
    void LogRequest(uint32_t code, const void *in, uint32_t inSize, uint32_t outSize);

    uint64_t volumeSectors_;
    uint64_t tag_ = 0;
    uint32_t granularity_ = 0;
    unsigned granularityShift_ = 0; // granularity_ == 1 << granularityShift_
    uint32_t epoch_ = 0;       // 0: no epoch running
    uint32_t sequence_ = 0;    // epochs started so far
    bool paused_ = false;
    bool missed_ = false;         // kv::kStateMissedWrites
    bool missedSinceSnapshot_ = false; // set again while the snapshot is out: request 3 keeps it
    bool missedReported_ = false;      // a request 6 showed missed_ since the last missed write
    bool snapshotAfterReport_ = false; // the snapshot out was taken with missedReported_
    bool recording_ = false; // Tracking(), kept in one flag
    // RecordWrite's common case: live_'s bits while tracking with no snapshot
    // out (else null), the volume's bytes and the bytes per bit as a shift.
    uint8_t *markBits_ = nullptr;
    uint64_t markEnd_ = 0;
    unsigned markShift_ = 0;
    std::vector<uint8_t> live_;
    uint8_t *snapshot_ = nullptr; // readable at a 32-bit address until request 3
    uint64_t snapshotBytes_ = 0;
    // Two buffers below 4 GiB, kept for the epoch: a snapshot goes to the one
    // not out, so a replaced snapshot never shares the new one's address.
    uint8_t *buffers_[2] = {nullptr, nullptr};
    size_t bufferBytes_ = 0; // allocation size of each
    // Bits written while the snapshot is out: request 3 keeps them even where
    // the snapshot held them too, since the caller may have read older data.
    // Kept zero outside bytes [sinceFrom_, sinceTo_), the part ever written.
    std::vector<uint8_t> sinceSnapshot_;
    size_t sinceFrom_ = 0, sinceTo_ = 0;
    std::vector<Rule> rules_[10]; // by RequestNumber; [0] stays empty
    std::vector<LoggedRequest> log_;
    std::vector<std::vector<uint8_t>> spareInputs_; // inputs of dropped records, reused
    size_t logLimit_ = 0;
    Release release_ = Release::Keep;
    // The bitmap of a partReadable fault: its block and the block's size.
    uint8_t *partBlock_ = nullptr;
    size_t partBytes_ = 0;
    uint32_t PartReadableCopy(uint32_t address, uint64_t bytes);
    Broken broken_ = Broken::None;
};

} // namespace kvref
