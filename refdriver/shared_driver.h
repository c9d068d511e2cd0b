// The reference driver of a simulated machine: the same requests and rules as
// MonitorDriver, with its state in a file that every attached process maps
// (refdriver/machine_state.h), so the driver keeps tracking while hosts come,
// go and crash. Each request and each write runs under the state file's lock;
// the snapshot of request 2 is copied into this process's memory at a 32-bit
// address, and only the process that took it can hand it back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "refdriver/machine_state.h"
#include "refdriver/request_target.h"
#include "refdriver/state_file.h"

namespace kvref {

class SharedDriver final : public RequestTarget {
public:
    // A new state file for a volume of `volumeBytes` (a nonzero multiple of
    // sectorBytes, a power of two from 512); an existing file is refused.
    static bool Create(const std::string &path, uint64_t volumeBytes, uint32_t sectorBytes, std::string *error);
    // Attaches to an existing state file. Null with *error when it is missing
    // or not a state file this program reads (magic, version, sizes checked);
    // a file of the older version is brought to this one.
    static std::unique_ptr<SharedDriver> Open(const std::string &path, std::string *error);
    ~SharedDriver();
    SharedDriver(const SharedDriver &) = delete;
    SharedDriver &operator=(const SharedDriver &) = delete;

    bool Control(uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize, uint32_t *returned,
                 uint32_t *error) override;

    // A write of bytes [offset, offset + length) as the driver sees it: marks
    // its blocks while tracking, then runs `write` (the data's own write, may
    // be empty) before any other process gets the lock. So a snapshot taken
    // before the data lands still holds the bit, one taken after sees the
    // data, and a writer killed in between leaves the bit set. False when
    // `write` returned false (the bits stay set).
    bool RecordWrite(uint64_t offset, uint64_t length, const std::function<bool()> &write = {});
    // The same with a plain callback (null: none), for code that must not
    // build a std::function: the test kit's merged object, whose linker
    // mishandles the unwind tables of COMDAT functions two of its parts hold.
    bool RecordWrite(uint64_t offset, uint64_t length, bool (*write)(void *context), void *context);

    // The machine's own use of the lock (its volume snapshots,
    // machine/snapshot.h): runs `fn` holding it, once any update a dead
    // holder left is finished.
    void Locked(const std::function<void()> &fn);
    // Only while holding the lock (inside Locked, or a RecordWrite's
    // `write`): the state, whose snapshot table the machine reads, and the
    // table's two updates, which the next holder finishes when their process
    // dies in the middle.
    machine::StateHeader &LockedState() { return H(); }
    void PublishSnapshot(uint32_t slot, uint64_t id, uint32_t blockBytes, uint32_t madeAt, uint32_t flags);
    void RetireSnapshot(uint32_t slot, uint64_t id);

    // The machine starting again. After a clean shutdown the driver kept its
    // state (a kernel driver persists its bitmap then and continues the
    // epoch), but no snapshot is out; after an unclean one (a crash, a power
    // cut) it restarts with nothing: no epoch, which a backup takes for what
    // it is.
    void Reboot(bool clean);

    uint64_t VolumeBytes() const { return volumeBytes_; }
    uint32_t SectorBytes() const { return sectorBytes_; }

    // A consistent copy of the state, taken under the lock.
    struct Status {
        machine::StateHeader header;
        uint64_t setBits; // in the live bitmap
        std::vector<uint8_t> live;
    };
    Status ReadStatus();

    // Tests: called inside the lock after every store of an update, with the
    // operation and the store's number (a test ends the process there to
    // tear the update). Stores 0 to 3 put its arguments and the process's id
    // in place, store kAnnounceStore names the operation: an update killed
    // before that left nothing to finish; from it on, the next holder of the
    // lock finishes the update. The last store is the one before the update
    // is marked done.
    static constexpr uint32_t kAnnounceStore = 4;
    using CrashHook = void (*)(uint32_t op, uint32_t store);
    static void SetCrashHook(CrashHook hook);

private:
    explicit SharedDriver(std::unique_ptr<StateFile> file);
    machine::StateHeader &H() const { return *reinterpret_cast<machine::StateHeader *>(file_->Data()); }
    uint8_t *Live() const { return file_->Data() + machine::kLiveOffset; }
    uint8_t *Snapshot() const { return file_->Data() + machine::kSnapshotOffset; }
    uint8_t *Since() const { return file_->Data() + machine::kSinceOffset; }
    // Under the lock: finishes an operation a dead holder left.
    void Recover();
    // Announces an operation, does it, and marks it done.
    void Run(uint32_t op, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0);
    void Apply(uint32_t op, const uint64_t *args, bool hook);
    static void Stored(uint32_t op, uint32_t store);

    // The store of the decisions (refdriver/driver_core.h), called under the
    // lock: its questions and changes, which decide nothing.
    friend struct DriverCore;
    uint64_t VolumeSectors() const { return volumeBytes_ / kv::kUnitBytes; }
    uint32_t Epoch() const { return H().epoch; }
    uint64_t Tag() const { return H().tag; }
    uint32_t Granularity() const { return H().granularity; }
    bool Paused() const { return H().paused != 0; }
    bool SnapshotOut() const { return H().snapshotOut != 0; }
    bool MissedWrites() const { return H().missed != 0; }
    uint64_t BitmapBytes() const { return H().epoch == 0 ? 0 : H().bitmapBytes; }
    uint64_t SetBits() const { return kvhk_count_bits(Live(), static_cast<size_t>(BitmapBytes())); }
    uint32_t HandBackAddress() const;
    void StartEpoch(uint64_t tag, uint32_t granularity);
    void SetPaused(bool paused) { H().paused = paused ? 1 : 0; }
    void MarkMissed(bool whileOut);
    void ReportMissed() { H().missedReported = 1; }
    uint32_t Capabilities() const;
    void ClearBits(bool dropped) { Run(machine::kOpClear, dropped ? 1 : 0); }
    bool TakeSnapshot(uint32_t *address);
    void HandBack();
    void EndEpoch() { Run(machine::kOpEnd); }

    std::unique_ptr<StateFile> file_;
    uint64_t volumeBytes_;
    uint32_t sectorBytes_;
    // This process's copies of the snapshot: two, so that a replaced snapshot
    // never shares the new one's address.
    uint8_t *copies_[2] = {nullptr, nullptr};
    size_t copyBytes_ = 0;
    uint8_t *out_ = nullptr;   // the copy handed out, until request 3
    uint32_t outSerial_ = 0;   // the state's snapshotSerial when it was taken
};

} // namespace kvref
