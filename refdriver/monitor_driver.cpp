#include "refdriver/monitor_driver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "monitor/driver/records.h"
#include "refdriver/bitmap_bits.h"

#if defined(__linux__) && defined(__x86_64__)
#include <sys/mman.h>
#define KVREF_LOW_MMAP 1
#endif

namespace kvref {

namespace {

// Request 2 hands the snapshot out as a 32-bit address. A 32-bit process gets
// one from any allocator; a 64-bit Linux build asks the kernel for the low 2 GiB.
// Elsewhere the allocation is used only if it happens to sit low enough.
uint8_t *AllocateLow(size_t bytes) {
#if defined(KVREF_LOW_MMAP)
    void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<uint8_t *>(block);
#else
    return static_cast<uint8_t *>(std::malloc(bytes));
#endif
}

void FreeLow(uint8_t *block, size_t bytes) {
#if defined(KVREF_LOW_MMAP)
    munmap(block, bytes);
#else
    (void)bytes;
    std::free(block);
#endif
}

// An empty bitmap still gets a real address, so that a zero address always
// means "no snapshot".
size_t SnapshotAllocation(uint64_t bytes) { return bytes == 0 ? 1 : static_cast<size_t>(bytes); }

uint32_t RecordSize(int request) {
    switch (request) {
    case 1: return sizeof(kv::MonitorTagRecord);
    case 4:
    case 8: return sizeof(kv::MonitorSimpleRecord);
    case 5: return sizeof(kv::MonitorLengthRecord);
    default: return sizeof(kv::MonitorBitmapRecord);
    }
}

constexpr size_t kLargestRecord = sizeof(kv::MonitorBitmapRecord);

// Every record keeps its status in bytes 4..7 (the reserved word of the small ones).
void PutStatus(uint8_t *record, uint32_t status) { memcpy(record + 4, &status, sizeof status); }

bool MagicOk(const uint8_t *record) {
    uint32_t magic;
    memcpy(&magic, record, sizeof magic);
    return magic == kv::kRecordMagic;
}

bool ValidGranularity(uint32_t granularity) {
    return granularity != 0 && (granularity & (granularity - 1)) == 0 && granularity <= kMaxGranularity;
}

unsigned Log2(uint32_t powerOfTwo) {
    unsigned shift = 0;
    while ((1u << shift) < powerOfTwo) ++shift;
    return shift;
}

bool Fail(uint32_t *error, uint32_t code) {
    if (error != nullptr) *error = code;
    return false;
}

} // namespace

int RequestOf(uint32_t code) {
    if (code < ControlCode(1) || code > ControlCode(8) || (code & 3u) != 0) return 0;
    return static_cast<int>((code - ControlCode(0)) / 4u);
}

MonitorDriver::MonitorDriver(uint64_t volumeSectors) : volumeSectors_(volumeSectors) {}

MonitorDriver::~MonitorDriver() { ReleaseSnapshot(); }

uint64_t MonitorDriver::BitmapBytesFor(uint64_t sectors, uint32_t granularity) {
    // Written so that a length near 2^64 cannot wrap.
    const uint64_t bits = sectors / granularity + (sectors % granularity != 0);
    return bits / 8 + (bits % 8 != 0);
}

uint64_t MonitorDriver::BitmapBytes() const { return epoch_ == 0 ? 0 : live_.size(); }

void MonitorDriver::ReleaseSnapshot() {
    if (snapshot_ != nullptr) FreeLow(snapshot_, SnapshotAllocation(snapshotBytes_));
    snapshot_ = nullptr;
    snapshotBytes_ = 0;
    sinceSnapshot_.clear();
    sinceSnapshot_.shrink_to_fit();
}

void MonitorDriver::RecordWrite(uint64_t offset, uint64_t length) {
    if (!Tracking()) return;
    uint64_t first, last;
    if (!WrittenBits(offset, length, volumeSectors_, granularityShift_, &first, &last)) return;
    SetBitRange(live_.data(), first, last);
    if (snapshot_ != nullptr) SetBitRange(sinceSnapshot_.data(), first, last);
}

void MonitorDriver::SetFault(int request, const ReplyFault &fault, int count) {
    if (request < 1 || request > 8 || count == 0) return;
    rules_[request].push_back(Rule{fault, count});
}

void MonitorDriver::ClearFaults() {
    for (std::vector<Rule> &rules : rules_) rules.clear();
}

bool MonitorDriver::TakeFault(int request, ReplyFault *fault) {
    std::vector<Rule> &rules = rules_[request];
    if (rules.empty()) return false;
    *fault = rules.front().fault;
    if (rules.front().remaining > 0 && --rules.front().remaining == 0) rules.erase(rules.begin());
    return true;
}

bool MonitorDriver::Control(uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                            uint32_t *returned, uint32_t *error) {
    // Logged before anything is written: the module passes one buffer both ways.
    LoggedRequest entry{code, {}, outSize};
    if (in != nullptr) {
        const uint8_t *bytes = static_cast<const uint8_t *>(in);
        entry.input.assign(bytes, bytes + inSize);
    }
    log_.push_back(std::move(entry));
    if (returned != nullptr) *returned = 0;

    const int request = RequestOf(code);
    if (request == 0) return Fail(error, kErrorInvalidParameter);
    ReplyFault fault;
    const bool faulted = TakeFault(request, &fault);

    // Request 3 only hands a record in; the others answer in place of it, or
    // not at all when the caller gives no output buffer.
    const uint32_t size = RecordSize(request);
    const bool replies = request != 3 && outSize != 0;
    if (in == nullptr || inSize < size || (replies && (out == nullptr || outSize < size)))
        return Fail(error, kErrorInvalidParameter);

    uint8_t record[kLargestRecord];
    memcpy(record, in, size);
    if (!Dispatch(request, record)) return Fail(error, kErrorInvalidParameter);

    uint32_t count = 0;
    if (replies) {
        if (faulted) {
            if (fault.dropMagic) memset(record, 0, 4);
            if (fault.overrideStatus) PutStatus(record, fault.status);
            if (fault.overrideBitmapSize && (request == 2 || request == 6))
                memcpy(record + offsetof(kv::MonitorBitmapRecord, bitmapSize), &fault.bitmapSize, 8);
            if (fault.overrideLength && request == 5)
                memcpy(record + offsetof(kv::MonitorLengthRecord, volumeLength), &fault.length, 8);
        }
        memcpy(out, record, size);
        count = size;
    }
    if (faulted && fault.overrideReturned) count = fault.returned;
    if (returned != nullptr) *returned = count;
    if (faulted && fault.failCall) return Fail(error, fault.error);
    return true;
}

bool MonitorDriver::Dispatch(int request, uint8_t *record) {
    if (!MagicOk(record)) {
        if (request == 3) return false; // no reply to carry a status: refuse the call
        PutStatus(record, kStatusBadRecord);
        return true;
    }
    switch (request) {
    case 1: StartTag(record); return true;
    case 2: TakeSnapshot(record); return true;
    case 3: return ReturnSnapshot(record);
    case 4:
        if (epoch_ == 0) {
            PutStatus(record, kStatusNoEpoch);
            return true;
        }
        std::fill(live_.begin(), live_.end(), 0);
        std::fill(sinceSnapshot_.begin(), sinceSnapshot_.end(), 0);
        PutStatus(record, kStatusOk);
        return true;
    case 5: {
        kv::MonitorLengthRecord reply;
        memcpy(&reply, record, sizeof reply);
        reply.reserved4 = kStatusOk;
        reply.volumeLength = volumeSectors_;
        memcpy(record, &reply, sizeof reply);
        return true;
    }
    case 6: Describe(record); return true;
    case 7: Pause(record); return true;
    case 8:
        PutStatus(record, epoch_ == 0 ? kStatusNoEpoch : kStatusOk);
        EndEpoch();
        return true;
    }
    return false;
}

void MonitorDriver::StartTag(uint8_t *record) {
    kv::MonitorTagRecord reply;
    memcpy(&reply, record, sizeof reply);
    reply.status = kStatusOk;
    const bool valid = ValidGranularity(reply.granularity) &&
                       BitmapBytesFor(volumeSectors_, reply.granularity) < kBitmapBytesLimit;
    if (!valid) {
        reply.status = kStatusInvalidParameter;
    } else if (epoch_ != 0 && reply.tag == tag_) {
        // Continuing keeps the bits; they mean nothing at another granularity.
        if (reply.granularity != granularity_) {
            reply.status = kStatusInvalidParameter;
        } else {
            reply.status = kStatusContinued;
            paused_ = false;
            reply.replyValue = epoch_;
        }
    } else {
        ReleaseSnapshot(); // it belongs to the epoch that ends here
        tag_ = reply.tag;
        granularity_ = reply.granularity;
        granularityShift_ = Log2(reply.granularity);
        epoch_ = ++sequence_;
        paused_ = false;
        live_.assign(static_cast<size_t>(BitmapBytesFor(volumeSectors_, granularity_)), 0);
        reply.replyValue = epoch_;
    }
    memcpy(record, &reply, sizeof reply);
}

void MonitorDriver::TakeSnapshot(uint8_t *record) {
    kv::MonitorBitmapRecord reply;
    memcpy(&reply, record, sizeof reply);
    if (epoch_ == 0) {
        reply.status = kStatusNoEpoch;
        memcpy(record, &reply, sizeof reply);
        return;
    }
    const uint64_t bytes = live_.size();
    uint8_t *copy = AllocateLow(SnapshotAllocation(bytes));
    if (copy != nullptr && reinterpret_cast<uintptr_t>(copy) > UINT32_MAX) {
        FreeLow(copy, SnapshotAllocation(bytes));
        copy = nullptr;
    }
    if (copy == nullptr) { // the previous snapshot, if any, stays out
        reply.status = kStatusNoMemory;
        memcpy(record, &reply, sizeof reply);
        return;
    }
    // A snapshot not handed back is simply replaced: its bits are still live.
    ReleaseSnapshot();
    std::copy(live_.begin(), live_.end(), copy);
    snapshot_ = copy;
    snapshotBytes_ = bytes;
    sinceSnapshot_.assign(static_cast<size_t>(bytes), 0);
    reply.status = kStatusOk;
    reply.bitmapSize = bytes;
    reply.bitmapAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy));
    memcpy(record, &reply, sizeof reply);
}

bool MonitorDriver::ReturnSnapshot(const uint8_t *record) {
    kv::MonitorBitmapRecord back;
    memcpy(&back, record, sizeof back);
    if (snapshot_ == nullptr || back.bitmapAddress != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(snapshot_)))
        return false;
    // The caller has the snapshot's bits now; clear them unless written again since.
    for (size_t i = 0; i < live_.size(); ++i) live_[i] &= static_cast<uint8_t>(~(snapshot_[i] & ~sinceSnapshot_[i]));
    ReleaseSnapshot();
    return true;
}

void MonitorDriver::Pause(uint8_t *record) {
    kv::MonitorBitmapRecord reply;
    memcpy(&reply, record, sizeof reply);
    if (epoch_ == 0) {
        reply.status = kStatusNoEpoch;
    } else if (reply.invertedFlag > 1) {
        reply.status = kStatusInvalidParameter;
    } else {
        paused_ = reply.invertedFlag == 1;
        reply.status = kStatusOk;
    }
    memcpy(record, &reply, sizeof reply);
}

void MonitorDriver::Describe(uint8_t *record) const {
    kv::MonitorBitmapRecord reply;
    memcpy(&reply, record, sizeof reply);
    reply.status = kStatusOk;
    reply.driverQword1 = tag_;
    reply.driverQword2 = volumeSectors_;
    reply.driverDword1 = granularity_;
    reply.driverQword3 = CountSetBits(live_.data(), live_.size());
    reply.bitmapSize = BitmapBytes();
    reply.driverDword2 = (epoch_ != 0 ? kStateEpochRunning : 0u) | (Tracking() ? kStateTracking : 0u) |
                         (snapshot_ != nullptr ? kStateSnapshotOut : 0u);
    reply.driverDword3 = epoch_;
    memcpy(record, &reply, sizeof reply);
}

void MonitorDriver::EndEpoch() {
    ReleaseSnapshot();
    epoch_ = 0;
    tag_ = 0;
    granularity_ = 0;
    granularityShift_ = 0;
    paused_ = false;
    live_.clear();
    live_.shrink_to_fit();
}

} // namespace kvref
