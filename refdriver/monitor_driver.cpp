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

MonitorDriver::~MonitorDriver() { FreeSnapshotBuffers(); }

uint64_t MonitorDriver::BitmapBytesFor(uint64_t sectors, uint32_t granularity) {
    // Written so that a length near 2^64 cannot wrap.
    const uint64_t bits = sectors / granularity + (sectors % granularity != 0);
    return bits / 8 + (bits % 8 != 0);
}

uint64_t MonitorDriver::BitmapBytes() const { return epoch_ == 0 ? 0 : live_.size(); }

// The buffers stay for the next snapshot; only the epoch's end frees them.
void MonitorDriver::ReleaseSnapshot() {
    snapshot_ = nullptr;
    snapshotBytes_ = 0;
}

void MonitorDriver::FreeSnapshotBuffers() {
    ReleaseSnapshot();
    for (uint8_t *&buffer : buffers_) {
        if (buffer != nullptr) FreeLow(buffer, bufferBytes_);
        buffer = nullptr;
    }
    bufferBytes_ = 0;
    sinceSnapshot_.clear();
    sinceSnapshot_.shrink_to_fit();
    sinceFrom_ = sinceTo_ = 0;
}

void MonitorDriver::MarkSinceSnapshot(uint64_t first, uint64_t last) {
    MarkBits(sinceSnapshot_.data(), first, last);
    const size_t from = static_cast<size_t>(first / 8), to = static_cast<size_t>(last / 8) + 1;
    if (sinceFrom_ == sinceTo_) {
        sinceFrom_ = from;
        sinceTo_ = to;
    } else {
        sinceFrom_ = std::min(sinceFrom_, from);
        sinceTo_ = std::max(sinceTo_, to);
    }
}

void MonitorDriver::ClearLog() {
    for (LoggedRequest &entry : log_) spareInputs_.push_back(std::move(entry.input));
    log_.clear();
}

void MonitorDriver::SetLogLimit(size_t records) {
    logLimit_ = records;
    if (log_.size() > records) {
        for (size_t i = 0; i < log_.size() - records; ++i) spareInputs_.push_back(std::move(log_[i].input));
        log_.erase(log_.begin(), log_.end() - static_cast<std::ptrdiff_t>(records));
    }
    if (spareInputs_.size() > records) spareInputs_.resize(records);
    if (records == 0) {
        std::vector<LoggedRequest>().swap(log_);
        std::vector<std::vector<uint8_t>>().swap(spareInputs_);
    }
}

size_t MonitorDriver::LogBytes() const {
    size_t bytes = log_.capacity() * sizeof(LoggedRequest) + spareInputs_.capacity() * sizeof(std::vector<uint8_t>);
    for (const LoggedRequest &entry : log_) bytes += entry.input.capacity();
    for (const std::vector<uint8_t> &input : spareInputs_) bytes += input.capacity();
    return bytes;
}

void MonitorDriver::LogRequest(uint32_t code, const void *in, uint32_t inSize, uint32_t outSize) {
    if (logLimit_ == 0) return;
    if (log_.size() >= logLimit_) {
        // Drop the older half (at least one record); their buffers take the next inputs.
        const size_t drop = log_.size() - logLimit_ / 2;
        for (size_t i = 0; i < drop; ++i) spareInputs_.push_back(std::move(log_[i].input));
        log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    LoggedRequest entry{code, {}, outSize};
    if (!spareInputs_.empty()) {
        entry.input = std::move(spareInputs_.back());
        spareInputs_.pop_back();
        entry.input.clear();
    }
    if (in != nullptr) {
        const uint8_t *bytes = static_cast<const uint8_t *>(in);
        entry.input.assign(bytes, bytes + inSize);
    }
    log_.push_back(std::move(entry));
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
    LogRequest(code, in, inSize, outSize);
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
        sinceFrom_ = sinceTo_ = 0;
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
            recording_ = true;
            reply.replyValue = epoch_;
        }
    } else {
        ReleaseSnapshot(); // it belongs to the epoch that ends here
        if (BitmapBytesFor(volumeSectors_, reply.granularity) != live_.size()) FreeSnapshotBuffers();
        tag_ = reply.tag;
        granularity_ = reply.granularity;
        granularityShift_ = Log2(reply.granularity);
        epoch_ = ++sequence_;
        paused_ = false;
        recording_ = true;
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
    const size_t bytes = live_.size();
    const size_t allocation = SnapshotAllocation(bytes);
    if (bufferBytes_ != allocation) FreeSnapshotBuffers(); // of an earlier epoch's size
    uint8_t *&copy = buffers_[snapshot_ == buffers_[0] ? 1 : 0];
    if (copy == nullptr) {
        copy = AllocateLow(allocation);
        if (copy != nullptr && reinterpret_cast<uintptr_t>(copy) > UINT32_MAX) {
            FreeLow(copy, allocation);
            copy = nullptr;
        }
        if (copy == nullptr) { // the previous snapshot, if any, stays out
            reply.status = kStatusNoMemory;
            memcpy(record, &reply, sizeof reply);
            return;
        }
        bufferBytes_ = allocation;
    }
    // A snapshot not handed back is simply replaced: its bits are still live.
    ReleaseSnapshot();
    if (bytes != 0) memcpy(copy, live_.data(), bytes);
    snapshot_ = copy;
    snapshotBytes_ = bytes;
    // Only the part written since the last snapshot needs clearing.
    if (sinceSnapshot_.size() != bytes) {
        sinceSnapshot_.assign(bytes, 0);
    } else {
        std::fill(sinceSnapshot_.begin() + static_cast<std::ptrdiff_t>(sinceFrom_),
                  sinceSnapshot_.begin() + static_cast<std::ptrdiff_t>(sinceTo_), 0);
    }
    sinceFrom_ = sinceTo_ = 0;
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
    // The caller has the snapshot's bits now; clear them unless written again
    // since. Where nothing was written since, the live bits are the snapshot's
    // (or none, after request 4): all of them go.
    if (!live_.empty()) {
        uint8_t *live = live_.data();
        memset(live, 0, sinceFrom_);
        ClearTaken(live + sinceFrom_, snapshot_ + sinceFrom_, sinceSnapshot_.data() + sinceFrom_,
                   sinceTo_ - sinceFrom_);
        memset(live + sinceTo_, 0, live_.size() - sinceTo_);
    }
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
        recording_ = !paused_;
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
    FreeSnapshotBuffers();
    epoch_ = 0;
    tag_ = 0;
    granularity_ = 0;
    granularityShift_ = 0;
    paused_ = false;
    recording_ = false;
    live_.clear();
    live_.shrink_to_fit();
}

} // namespace kvref
