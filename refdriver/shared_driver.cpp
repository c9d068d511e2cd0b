#include "refdriver/shared_driver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "monitor/driver/records.h"
#include "refdriver/bitmap_bits.h"
#include "refdriver/driver_core.h"
#include "refdriver/low_memory.h"

namespace kvref {

using namespace machine;

namespace {

// Called partway through an operation started by Run, when set; Recover passes false to Apply so
// that finishing an operation does not trigger it.
SharedDriver::CrashHook g_crashHook = nullptr;

// The pending fields are written before pendingOp and pendingOp is cleared
// after the work; another process reads them only under the lock, so the
// compiler must not move these stores across the work.
void Publish(uint32_t *field, uint32_t value) { __atomic_store_n(field, value, __ATOMIC_SEQ_CST); }

// The start of the system the machine counts as: KV_MACHINE_BOOT_ID when set
// (how tests cut the power), else the system's own; 0 where neither tells.
uint64_t CurrentBootId() {
    const char *named = std::getenv("KV_MACHINE_BOOT_ID");
    const std::string text = named != nullptr && *named != '\0' ? std::string(named) : SystemBootId();
    if (text.empty()) return 0;
    uint64_t hash = 0xCBF29CE484222325ull; // FNV-1a
    for (unsigned char c : text) hash = (hash ^ c) * 0x100000001B3ull;
    return hash == 0 ? 1 : hash;
}

// A driver that starts again with its memory gone: whatever the mapped pages
// held (perhaps torn, after a power cut) is no state of it.
void Restart(StateHeader &h) {
    h.tag = 0;
    h.granularity = h.epoch = h.sequence = h.paused = h.snapshotOut = 0;
    h.bitmapBytes = 0;
    h.pendingOp = kOpNone;
    h.missed = h.missedSinceSnapshot = h.missedReported = h.snapshotAfterReport = 0;
    // The volume snapshots' kept blocks may be torn as well: gone, as a
    // shadow copy a backup was reading is given up.
    for (SnapshotSlot &slot : h.snapshots) slot.id = 0;
    ++h.restarts;
}

void ComeBackFromPowerCut(StateHeader &h, uint64_t boot) {
    if (h.bootId != 0) Restart(h);
    h.bootId = boot;
}

std::string CheckHeader(const StateHeader &h, uint64_t fileBytes) {
    if (h.magic != kStateMagic) return "not a driver state file (wrong magic)";
    if (h.version != kStateVersion && h.version != kStateVersionWithoutReport)
        return "driver state version " + std::to_string(h.version) + ", this program reads version " +
               std::to_string(kStateVersion);
    if (h.headerBytes != kHeaderBytes || h.regionBytes != kRegionBytes || fileBytes < kStateFileBytes)
        return "driver state file of the wrong layout";
    if (h.sectorBytes < 512 || (h.sectorBytes & (h.sectorBytes - 1)) != 0 || h.volumeBytes == 0 ||
        h.volumeBytes % h.sectorBytes != 0)
        return "driver state file with a bad volume size";
    return "";
}

std::string CheckEpoch(const StateHeader &h) {
    if (h.granularity != 0 && (!ValidGranularity(h.granularity) || h.bitmapBytes > kRegionBytes))
        return "driver state file with a bad epoch";
    return "";
}

} // namespace

void SharedDriver::SetCrashHook(CrashHook hook) { g_crashHook = hook; }

bool SharedDriver::Create(const std::string &path, uint64_t volumeBytes, uint32_t sectorBytes, std::string *error) {
    if (sectorBytes < 512 || (sectorBytes & (sectorBytes - 1)) != 0 || volumeBytes == 0 ||
        volumeBytes % sectorBytes != 0)
        return *error = "the volume size must be a nonzero multiple of the sector size", false;
    std::unique_ptr<StateFile> file = StateFile::Open(path, true, kStateFileBytes, error);
    if (!file) return false;
    StateHeader h;
    // This leaves the magic zero, so the header copied in below is refused until the final store.
    memset(&h, 0, sizeof h);
    h.version = kStateVersion;
    h.headerBytes = kHeaderBytes;
    h.volumeBytes = volumeBytes;
    h.sectorBytes = sectorBytes;
    h.regionBytes = kRegionBytes;
    StateLock lock(*file);
    memcpy(file->Data(), &h, sizeof h);
    // The magic last: a creator killed before it leaves a file that is refused.
    __atomic_store_n(reinterpret_cast<uint64_t *>(file->Data()), kStateMagic, __ATOMIC_SEQ_CST);
    return true;
}

std::unique_ptr<SharedDriver> SharedDriver::Open(const std::string &path, std::string *error) {
    std::unique_ptr<StateFile> file = StateFile::Open(path, false, 0, error);
    if (!file) return nullptr;
    if (file->Size() < sizeof(StateHeader)) return *error = path + ": not a driver state file (too short)", nullptr;
    {
        StateLock lock(*file);
        StateHeader &h = *reinterpret_cast<StateHeader *>(file->Data());
        std::string problem = CheckHeader(h, file->Size());
        if (!problem.empty()) return *error = path + ": " + problem, nullptr;
        if (h.version == kStateVersionWithoutReport) {
            // Nothing was reported yet as far as this file knows: a bit set
            // stays until a request 6 shows it. A clear that version left
            // torn has no argument: it is finished as one that dropped bits.
            // The version last.
            h.missedReported = h.snapshotAfterReport = 0;
            if (h.pendingOp == kOpClear) h.pendingArg[0] = 1;
            Publish(&h.version, kStateVersion);
        }
        // Before the epoch's fields are judged: after a power cut they may be torn.
        const uint64_t boot = CurrentBootId();
        if (boot != 0 && h.bootId != boot) ComeBackFromPowerCut(h, boot);
        problem = CheckEpoch(h);
        if (!problem.empty()) return *error = path + ": " + problem, nullptr;
    }
    return std::unique_ptr<SharedDriver>(new SharedDriver(std::move(file)));
}

SharedDriver::SharedDriver(std::unique_ptr<StateFile> file)
    : file_(std::move(file)), volumeBytes_(H().volumeBytes), sectorBytes_(H().sectorBytes) {}

// Frees this process's copies, whose shared allocation size is copyBytes_. The file is not told: a
// snapshot still out stays marked so until another one, a new epoch or the epoch's end replaces
// that state.
SharedDriver::~SharedDriver() {
    for (uint8_t *copy : copies_)
        if (copy != nullptr) FreeLow(copy, copyBytes_);
}

// The caller must hold the lock. The operation is cleared last, so a process killed during
// recovery leaves it pending for the next one.
void SharedDriver::Recover() {
    StateHeader &h = H();
    const uint32_t op = __atomic_load_n(&h.pendingOp, __ATOMIC_SEQ_CST);
    if (op == kOpNone) return;
    const uint64_t args[3] = {h.pendingArg[0], h.pendingArg[1], h.pendingArg[2]};
    Apply(op, args, false);
    ++h.recoveries;
    Publish(&h.pendingOp, kOpNone);
}

void SharedDriver::Stored(uint32_t op, uint32_t store) { g_crashHook(op, store); }

void SharedDriver::Run(uint32_t op, uint64_t a0, uint64_t a1, uint64_t a2) {
    StateHeader &h = H();
    const bool hook = g_crashHook != nullptr;
    h.pendingArg[0] = a0;
    if (hook) Stored(op, 0);
    h.pendingArg[1] = a1;
    if (hook) Stored(op, 1);
    h.pendingArg[2] = a2;
    if (hook) Stored(op, 2);
    h.pendingPid = CurrentProcessId();
    if (hook) Stored(op, 3);
    Publish(&h.pendingOp, op);
    if (hook) Stored(op, kAnnounceStore);
    const uint64_t args[3] = {a0, a1, a2};
    Apply(op, args, hook);
    Publish(&h.pendingOp, kOpNone);
}

// Every operation can run again over its own partial result and give the
// same state: that is what lets a later process finish it.
void SharedDriver::Apply(uint32_t op, const uint64_t *args, bool hook) {
    StateHeader &h = H();
    const size_t bytes = static_cast<size_t>(std::min<uint64_t>(h.bitmapBytes, kRegionBytes));
    uint32_t store = kAnnounceStore;
    auto stored = [&] {
        if (hook) Stored(op, ++store);
    };
    switch (op) {
    case kOpMark: {
        const uint64_t first = args[0], last = args[1];
        const uint64_t middle = first + (last - first) / 2;
        MarkBits(Live(), first, middle);
        stored();
        if (middle < last) MarkBits(Live(), middle + 1, last);
        stored();
        if (h.snapshotOut) MarkBits(Since(), first, last);
        stored();
        break;
    }
    case kOpStart: {
        memset(Live(), 0, static_cast<size_t>(std::min<uint64_t>(args[2], kRegionBytes)));
        stored();
        h.snapshotOut = 0;
        stored();
        h.tag = args[0];
        stored();
        h.granularity = static_cast<uint32_t>(args[1]);
        stored();
        h.sequence = static_cast<uint32_t>(args[1] >> 32);
        stored();
        h.epoch = h.sequence;
        stored();
        h.paused = 0;
        stored();
        h.missed = h.missedSinceSnapshot = h.missedReported = h.snapshotAfterReport = 0;
        stored();
        h.bitmapBytes = MonitorDriver::BitmapBytesFor(volumeBytes_ / kv::kUnitBytes, h.granularity);
        stored();
        break;
    }
    case kOpSnapshot:
        memcpy(Snapshot(), Live(), bytes);
        stored();
        memset(Since(), 0, bytes);
        stored();
        h.missedSinceSnapshot = 0;
        h.snapshotAfterReport = h.missedReported;
        stored();
        h.snapshotSerial = static_cast<uint32_t>(args[0]);
        stored();
        h.snapshotOut = 1;
        stored();
        break;
    case kOpReturn: {
        const size_t half = bytes / 2;
        ClearTaken(Live(), Snapshot(), Since(), half);
        stored();
        ClearTaken(Live() + half, Snapshot() + half, Since() + half, bytes - half);
        stored();
        // As the in-process driver: only a snapshot taken after the bit was
        // reported, with nothing missed since, clears it.
        if (h.snapshotAfterReport && !h.missedSinceSnapshot) h.missed = h.missedReported = 0;
        stored();
        h.snapshotOut = h.snapshotAfterReport = 0;
        stored();
        break;
    }
    case kOpClear:
        // The flags are the clear's own when it drops set bits (arg0): a
        // holder killed once the clear is announced leaves them set by
        // whoever finishes it.
        if (args[0] && h.snapshotOut) h.missedSinceSnapshot = 1;
        stored();
        if (args[0]) h.missed = 1, h.missedReported = 0;
        stored();
        memset(Live(), 0, bytes);
        stored();
        memset(Since(), 0, bytes);
        stored();
        break;
    case kOpSnapshotMake: {
        // The slot's label is written while it is still free; the id last,
        // so that no writer sees a half-made entry.
        SnapshotSlot &slot = h.snapshots[static_cast<uint32_t>(args[0]) % kSnapshotSlots];
        slot.blockBytes = static_cast<uint32_t>(args[2]);
        slot.madeAt = args[2] >> 32;
        slot.writes = h.writes;
        slot.flags = static_cast<uint32_t>(args[0] >> 32);
        stored();
        __atomic_store_n(&slot.id, args[1], __ATOMIC_SEQ_CST);
        break;
    }
    case kOpSnapshotDrop: {
        SnapshotSlot &slot = h.snapshots[args[0] % kSnapshotSlots];
        if (slot.id == args[1]) __atomic_store_n(&slot.id, uint64_t{0}, __ATOMIC_SEQ_CST);
        stored();
        break;
    }
    case kOpEnd:
        memset(Live(), 0, bytes);
        stored();
        h.snapshotOut = 0;
        stored();
        h.epoch = 0;
        stored();
        h.tag = 0;
        stored();
        h.granularity = 0;
        stored();
        h.paused = 0;
        stored();
        h.missed = h.missedSinceSnapshot = h.missedReported = h.snapshotAfterReport = 0;
        stored();
        h.bitmapBytes = 0;
        stored();
        break;
    }
}

void SharedDriver::Reboot(bool clean) {
    StateLock lock(*file_);
    if (!clean) return Restart(H());
    Recover();
    // No process outlives the shutdown, so no snapshot is out; its bits are
    // still in the live bitmap.
    H().snapshotOut = 0;
}

bool SharedDriver::RecordWrite(uint64_t offset, uint64_t length, const std::function<bool()> &write) {
    if (!write) return RecordWrite(offset, length, nullptr, nullptr);
    return RecordWrite(
        offset, length, [](void *f) { return (*static_cast<const std::function<bool()> *>(f))(); },
        const_cast<std::function<bool()> *>(&write));
}

bool SharedDriver::RecordWrite(uint64_t offset, uint64_t length, bool (*write)(void *context), void *context) {
    StateLock lock(*file_);
    Recover();
    StateHeader &h = H();
    ++h.writes;
    h.writtenBytes += length;
    uint64_t first, last;
    if (h.epoch != 0 && WrittenBits(offset, length, volumeBytes_ / kv::kUnitBytes, Log2(h.granularity), &first, &last)) {
        if (!h.paused) Run(kOpMark, first, last);
        else MarkMissed(h.snapshotOut != 0); // a write the paused epoch does not track
    }
    return write == nullptr || write(context);
}

void SharedDriver::Locked(const std::function<void()> &fn) {
    StateLock lock(*file_);
    Recover();
    fn();
}

void SharedDriver::PublishSnapshot(uint32_t slot, uint64_t id, uint32_t blockBytes, uint32_t madeAt, uint32_t flags) {
    Run(kOpSnapshotMake, slot | static_cast<uint64_t>(flags) << 32, id, blockBytes | static_cast<uint64_t>(madeAt) << 32);
}

void SharedDriver::RetireSnapshot(uint32_t slot, uint64_t id) { Run(kOpSnapshotDrop, slot, id); }

SharedDriver::Status SharedDriver::ReadStatus() {
    StateLock lock(*file_);
    Recover();
    Status status;
    status.header = H();
    const size_t bytes = static_cast<size_t>(std::min<uint64_t>(H().bitmapBytes, kRegionBytes));
    status.live.assign(Live(), Live() + bytes);
    status.setBits = kvhk_count_bits(Live(), bytes);
    return status;
}

bool SharedDriver::Control(uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                           uint32_t *returned, uint32_t *error) {
    if (returned != nullptr) *returned = 0;
    const int request = RequestNumber(code);
    if (request == 0 || !DriverCore::BuffersFit(request, in, inSize, out, outSize))
        return Fail(error, kErrorInvalidParameter);
    StateLock lock(*file_);
    Recover();
    ++H().requests;
    uint8_t scratch[sizeof(kv::MonitorBitmapRecord)];
    uint8_t *reply;
    uint32_t count;
    if (!DriverCore::Answer(*this, request, in, out, outSize, scratch, &reply, &count))
        return Fail(error, kErrorInvalidParameter);
    if (returned != nullptr) *returned = count;
    return true;
}

// ---- the store of DriverCore (refdriver/driver_core.h), under the lock -------

void SharedDriver::StartEpoch(uint64_t tag, uint32_t granularity) {
    const StateHeader &h = H();
    const uint64_t zero = std::max<uint64_t>(h.bitmapBytes, MonitorDriver::BitmapBytesFor(VolumeSectors(), granularity));
    Run(kOpStart, tag, granularity | static_cast<uint64_t>(h.sequence + 1) << 32, zero);
}

// As the in-process driver: the flag that a pause or a clear sets. The flag
// for the snapshot goes first, so that a holder killed between the two leaves
// the more cautious state.
void SharedDriver::MarkMissed(bool whileOut) {
    StateHeader &h = H();
    h.missedReported = 0;
    if (whileOut) h.missedSinceSnapshot = 1;
    h.missed = 1;
}

// The machine's driver keeps its state across a clean reboot (machine reboot),
// and the machine marks every write, zero and trim it is served.
uint32_t SharedDriver::Capabilities() const { return kCapPersistsEpoch | kCapMarksTrims; }

bool SharedDriver::TakeSnapshot(uint32_t *address) {
    StateHeader &h = H();
    const size_t size = static_cast<size_t>(h.bitmapBytes);
    const size_t allocation = size == 0 ? 1 : size; // a real address even for an empty bitmap
    if (copyBytes_ != allocation) {
        for (uint8_t *&copy : copies_) {
            if (copy != nullptr) FreeLow(copy, copyBytes_);
            copy = nullptr;
        }
        out_ = nullptr;
        copyBytes_ = allocation;
    }
    uint8_t *&copy = copies_[out_ == copies_[0] && out_ != nullptr ? 1 : 0];
    if (copy == nullptr) {
        copy = AllocateLow(allocation);
        if (copy != nullptr && reinterpret_cast<uintptr_t>(copy) + allocation - 1 > UINT32_MAX) {
            FreeLow(copy, allocation);
            copy = nullptr;
        }
    }
    if (copy == nullptr) return false;
    Run(kOpSnapshot, h.snapshotSerial + 1u);
    memcpy(copy, Snapshot(), size);
    out_ = copy;
    outSerial_ = h.snapshotSerial;
    *address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy));
    return true;
}

// Only from the process that took it (another process's address means
// nothing here), and only while the state still has that snapshot out.
uint32_t SharedDriver::HandBackAddress() const {
    const StateHeader &h = H();
    if (out_ == nullptr || !h.snapshotOut || h.snapshotSerial != outSerial_) return 0;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out_));
}

void SharedDriver::HandBack() {
    Run(kOpReturn);
    out_ = nullptr;
}

} // namespace kvref
