#include "refdriver/shared_driver.h"

#include <algorithm>
#include <cstring>

#include "monitor/driver/records.h"
#include "refdriver/bitmap_bits.h"
#include "refdriver/low_memory.h"
#include "refdriver/request_rules.h"

namespace kvref {

using namespace machine;

namespace {

using namespace rules;

SharedDriver::CrashHook g_crashHook = nullptr;

template <class Record>
Record Load(const uint8_t *bytes) {
    Record record;
    memcpy(&record, bytes, sizeof record);
    return record;
}
template <class Record>
void Store(uint8_t *bytes, const Record &record) {
    memcpy(bytes, &record, sizeof record);
}

// The pending fields are written before pendingOp and pendingOp is cleared
// after the work; another process reads them only under the lock, so the
// compiler must not move these stores across the work.
void Publish(uint32_t *field, uint32_t value) { __atomic_store_n(field, value, __ATOMIC_SEQ_CST); }

std::string CheckHeader(const StateHeader &h, uint64_t fileBytes) {
    if (h.magic != kStateMagic) return "not a driver state file (wrong magic)";
    if (h.version != kStateVersion)
        return "driver state version " + std::to_string(h.version) + ", this program reads version " +
               std::to_string(kStateVersion);
    if (h.headerBytes != kHeaderBytes || h.regionBytes != kRegionBytes || fileBytes < kStateFileBytes)
        return "driver state file of the wrong layout";
    if (h.sectorBytes < 512 || (h.sectorBytes & (h.sectorBytes - 1)) != 0 || h.volumeBytes == 0 ||
        h.volumeBytes % h.sectorBytes != 0)
        return "driver state file with a bad volume size";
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
        const std::string problem =
            CheckHeader(*reinterpret_cast<const StateHeader *>(file->Data()), file->Size());
        if (!problem.empty()) return *error = path + ": " + problem, nullptr;
    }
    return std::unique_ptr<SharedDriver>(new SharedDriver(std::move(file)));
}

SharedDriver::SharedDriver(std::unique_ptr<StateFile> file)
    : file_(std::move(file)), volumeBytes_(H().volumeBytes), sectorBytes_(H().sectorBytes) {}

SharedDriver::~SharedDriver() {
    for (uint8_t *copy : copies_)
        if (copy != nullptr) FreeLow(copy, copyBytes_);
}

void SharedDriver::Recover() {
    StateHeader &h = H();
    const uint32_t op = __atomic_load_n(&h.pendingOp, __ATOMIC_SEQ_CST);
    if (op == kOpNone) return;
    const uint64_t args[3] = {h.pendingArg[0], h.pendingArg[1], h.pendingArg[2]};
    Apply(op, args, false);
    ++h.recoveries;
    Publish(&h.pendingOp, kOpNone);
}

void SharedDriver::Run(uint32_t op, uint64_t a0, uint64_t a1, uint64_t a2) {
    StateHeader &h = H();
    h.pendingArg[0] = a0;
    h.pendingArg[1] = a1;
    h.pendingArg[2] = a2;
    h.pendingPid = CurrentProcessId();
    Publish(&h.pendingOp, op);
    const uint64_t args[3] = {a0, a1, a2};
    Apply(op, args, g_crashHook != nullptr);
    Publish(&h.pendingOp, kOpNone);
}

// Every operation can run again over its own partial result and give the
// same state: that is what lets a later process finish it.
void SharedDriver::Apply(uint32_t op, const uint64_t *args, bool hook) {
    StateHeader &h = H();
    const size_t bytes = static_cast<size_t>(std::min<uint64_t>(h.bitmapBytes, kRegionBytes));
    switch (op) {
    case kOpMark: {
        const uint64_t first = args[0], last = args[1];
        const uint64_t middle = first + (last - first) / 2;
        MarkBits(Live(), first, middle);
        if (hook) g_crashHook(op);
        if (middle < last) MarkBits(Live(), middle + 1, last);
        if (h.snapshotOut) MarkBits(Since(), first, last);
        break;
    }
    case kOpStart: {
        memset(Live(), 0, static_cast<size_t>(std::min<uint64_t>(args[2], kRegionBytes)));
        if (hook) g_crashHook(op);
        h.snapshotOut = 0;
        h.tag = args[0];
        h.granularity = static_cast<uint32_t>(args[1]);
        h.sequence = static_cast<uint32_t>(args[1] >> 32);
        h.epoch = h.sequence;
        h.paused = 0;
        h.missed = h.missedSinceSnapshot = 0;
        h.bitmapBytes = MonitorDriver::BitmapBytesFor(volumeBytes_ / kSectorBytes, h.granularity);
        break;
    }
    case kOpSnapshot:
        memcpy(Snapshot(), Live(), bytes);
        if (hook) g_crashHook(op);
        memset(Since(), 0, bytes);
        h.missedSinceSnapshot = 0;
        h.snapshotSerial = static_cast<uint32_t>(args[0]);
        h.snapshotOut = 1;
        break;
    case kOpReturn: {
        const size_t half = bytes / 2;
        ClearTaken(Live(), Snapshot(), Since(), half);
        if (hook) g_crashHook(op);
        ClearTaken(Live() + half, Snapshot() + half, Since() + half, bytes - half);
        h.missed = h.missedSinceSnapshot;
        h.snapshotOut = 0;
        break;
    }
    case kOpClear:
        memset(Live(), 0, bytes);
        if (hook) g_crashHook(op);
        memset(Since(), 0, bytes);
        break;
    case kOpEnd:
        memset(Live(), 0, bytes);
        if (hook) g_crashHook(op);
        h.snapshotOut = 0;
        h.epoch = 0;
        h.tag = 0;
        h.granularity = 0;
        h.paused = 0;
        h.missed = h.missedSinceSnapshot = 0;
        h.bitmapBytes = 0;
        break;
    }
}

bool SharedDriver::RecordWrite(uint64_t offset, uint64_t length, const std::function<bool()> &write) {
    StateLock lock(*file_);
    Recover();
    StateHeader &h = H();
    ++h.writes;
    h.writtenBytes += length;
    uint64_t first, last;
    if (h.epoch != 0 && WrittenBits(offset, length, volumeBytes_ / kSectorBytes, Log2(h.granularity), &first, &last)) {
        if (!h.paused) Run(kOpMark, first, last);
        else MissWrites(); // a write the paused epoch does not track
    }
    return !write || write();
}

SharedDriver::Status SharedDriver::ReadStatus() {
    StateLock lock(*file_);
    Recover();
    Status status;
    status.header = H();
    const size_t bytes = static_cast<size_t>(std::min<uint64_t>(H().bitmapBytes, kRegionBytes));
    status.live.assign(Live(), Live() + bytes);
    status.setBits = CountSetBits(Live(), bytes);
    return status;
}

bool SharedDriver::Control(uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                           uint32_t *returned, uint32_t *error) {
    if (returned != nullptr) *returned = 0;
    const int request = RequestOf(code);
    if (request == 0) return Fail(error, kErrorInvalidParameter);
    const uint32_t size = RecordSize(request);
    const bool replies = request != 3 && outSize != 0;
    if (in == nullptr || inSize < size || (replies && (out == nullptr || outSize < size)))
        return Fail(error, kErrorInvalidParameter);

    StateLock lock(*file_);
    Recover();
    ++H().requests;
    const uint8_t *record = static_cast<const uint8_t *>(in);
    if (request == 3) // no reply to carry a status: a bad record refuses the call
        return MagicOk(record) && ReturnSnapshot(record) ? true : Fail(error, kErrorInvalidParameter);
    uint8_t scratch[sizeof(kv::MonitorBitmapRecord)];
    uint8_t *reply = replies ? static_cast<uint8_t *>(out) : scratch;
    if (reply != record) memmove(reply, record, size);
    Dispatch(request, reply);
    if (returned != nullptr) *returned = replies ? size : 0;
    return true;
}

void SharedDriver::Dispatch(int request, uint8_t *record) {
    if (!MagicOk(record)) return PutStatus(record, kStatusBadRecord);
    StateHeader &h = H();
    switch (request) {
    case 1: return StartTag(record);
    case 2: return TakeSnapshot(record);
    case 4:
        if (h.epoch == 0) return PutStatus(record, kStatusNoEpoch);
        Run(kOpClear);
        MissWrites();
        return PutStatus(record, kStatusOk);
    case 5: {
        kv::MonitorLengthRecord r = Load<kv::MonitorLengthRecord>(record);
        r.reserved4 = kStatusOk;
        r.volumeLength = volumeBytes_ / kSectorBytes;
        return Store(record, r);
    }
    case 6: return Describe(record);
    case 7: {
        kv::MonitorBitmapRecord r = Load<kv::MonitorBitmapRecord>(record);
        if (h.epoch == 0) r.status = kStatusNoEpoch;
        else if (r.invertedFlag > 1) r.status = kStatusInvalidParameter;
        else {
            r.status = kStatusOk;
            h.paused = r.invertedFlag; // a pause loses nothing until a write comes
        }
        return Store(record, r);
    }
    case 8:
        PutStatus(record, h.epoch == 0 ? kStatusNoEpoch : kStatusOk);
        Run(kOpEnd);
        return;
    }
}

void SharedDriver::StartTag(uint8_t *bytes) {
    StateHeader &h = H();
    kv::MonitorTagRecord r = Load<kv::MonitorTagRecord>(bytes);
    const uint64_t sectors = volumeBytes_ / kSectorBytes;
    if (!ValidGranularity(r.granularity) || MonitorDriver::BitmapBytesFor(sectors, r.granularity) >= kBitmapBytesLimit) {
        r.status = kStatusInvalidParameter;
    } else if (h.epoch != 0 && r.tag == h.tag) {
        // Continuing keeps the bits; they mean nothing at another granularity.
        if (r.granularity != h.granularity) {
            r.status = kStatusInvalidParameter;
        } else {
            r.status = kStatusContinued;
            h.paused = 0;
            r.replyValue = h.epoch;
        }
    } else {
        const uint64_t zero = std::max<uint64_t>(h.bitmapBytes, MonitorDriver::BitmapBytesFor(sectors, r.granularity));
        Run(kOpStart, r.tag, r.granularity | static_cast<uint64_t>(h.sequence + 1) << 32, zero);
        r.status = kStatusOk;
        r.replyValue = h.epoch;
    }
    Store(bytes, r);
}

void SharedDriver::TakeSnapshot(uint8_t *bytes) {
    StateHeader &h = H();
    kv::MonitorBitmapRecord r = Load<kv::MonitorBitmapRecord>(bytes);
    if (h.epoch == 0) {
        r.status = kStatusNoEpoch;
        return Store(bytes, r);
    }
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
    if (copy == nullptr) { // the previous snapshot, if any, stays out
        r.status = kStatusNoMemory;
        return Store(bytes, r);
    }
    // A snapshot not handed back is simply replaced: its bits are still live.
    Run(kOpSnapshot, h.snapshotSerial + 1u);
    memcpy(copy, Snapshot(), size);
    out_ = copy;
    outSerial_ = h.snapshotSerial;
    r.status = kStatusOk;
    r.bitmapSize = size;
    r.bitmapAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy));
    Store(bytes, r);
}

bool SharedDriver::ReturnSnapshot(const uint8_t *bytes) {
    StateHeader &h = H();
    const kv::MonitorBitmapRecord r = Load<kv::MonitorBitmapRecord>(bytes);
    // Only the snapshot that is out, and only from the process that took it
    // (another process's address means nothing here).
    if (out_ == nullptr || !h.snapshotOut || h.snapshotSerial != outSerial_ ||
        r.bitmapAddress != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out_)))
        return false;
    Run(kOpReturn);
    out_ = nullptr;
    return true;
}

// As the in-process driver: the flag that a write while paused or a clear sets. The flag
// for the snapshot goes first, so that a holder killed between the two leaves
// the more cautious state.
void SharedDriver::MissWrites() {
    StateHeader &h = H();
    if (h.snapshotOut) h.missedSinceSnapshot = 1;
    h.missed = 1;
}

void SharedDriver::Describe(uint8_t *bytes) {
    const StateHeader &h = H();
    kv::MonitorBitmapRecord r = Load<kv::MonitorBitmapRecord>(bytes);
    const size_t size = static_cast<size_t>(h.epoch == 0 ? 0 : h.bitmapBytes);
    r.status = kStatusOk;
    r.driverQword1 = h.tag;
    r.driverQword2 = volumeBytes_ / kSectorBytes;
    r.driverDword1 = h.granularity;
    r.driverQword3 = CountSetBits(Live(), size);
    r.bitmapSize = size;
    r.driverDword2 = (h.epoch != 0 ? kStateEpochRunning : 0u) | (h.epoch != 0 && !h.paused ? kStateTracking : 0u) |
                     (h.snapshotOut ? kStateSnapshotOut : 0u) | (h.missed ? kStateMissedWrites : 0u);
    r.driverDword3 = h.epoch;
    Store(bytes, r);
}

} // namespace kvref
