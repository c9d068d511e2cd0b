#include "refdriver/monitor_driver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "monitor/driver/records.h"
#include "refdriver/bitmap_bits.h"
#include "refdriver/driver_core.h"
#include "refdriver/low_memory.h"

namespace kvref {

namespace {

// An empty bitmap still gets a real address, so that a zero address always
// means "no snapshot".
size_t SnapshotAllocation(uint64_t bytes) { return bytes == 0 ? 1 : static_cast<size_t>(bytes); }

constexpr size_t kLargestRecord = sizeof(kv::MonitorBitmapRecord);

} // namespace

MonitorDriver::MonitorDriver(uint64_t volumeSectors) : volumeSectors_(volumeSectors) {}

MonitorDriver::~MonitorDriver() {
    FreeSnapshotBuffers();
    if (partBlock_ != nullptr) FreeLow(partBlock_, partBytes_);
}

// A copy of the snapshot's first half at an address whose second half
// faults; the snapshot itself stays out for request 3.
uint32_t MonitorDriver::PartReadableCopy(uint32_t address, uint64_t bytes) {
    if (partBlock_ != nullptr) FreeLow(partBlock_, partBytes_);
    partBlock_ = nullptr;
    const size_t readable = static_cast<size_t>(bytes / 2);
    uint8_t *part = address == 0 || bytes == 0 ? nullptr
                                               : AllocateLowReadableInPart(static_cast<size_t>(bytes), readable,
                                                                           &partBlock_, &partBytes_);
    if (part == nullptr) return address;
    memcpy(part, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address)), readable);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(part));
}

uint64_t MonitorDriver::BitmapBytesFor(uint64_t sectors, uint32_t granularity) {
    // Written so that a length near 2^64 cannot wrap.
    const uint64_t bits = sectors / granularity + (sectors % granularity != 0);
    return kvhk_bitmap_bytes(bits);
}

uint64_t MonitorDriver::BitmapBytes() const { return epoch_ == 0 ? 0 : live_.size(); }

// The buffers stay for the next snapshot; only the epoch's end frees them.
void MonitorDriver::ReleaseSnapshot() {
    snapshot_ = nullptr;
    snapshotBytes_ = 0;
    UpdateMarkBits();
}

void MonitorDriver::UpdateMarkBits() {
    // A running epoch's volume is below 2^35 sectors (its bitmap below 512 KiB).
    const bool common = recording_ && snapshot_ == nullptr && !live_.empty() && volumeSectors_ <= UINT64_MAX / 512;
    markBits_ = common ? live_.data() : nullptr;
    markEnd_ = common ? volumeSectors_ * 512 : 0;
    markShift_ = 9 + granularityShift_;
}

void MonitorDriver::RecordWriteSlow(uint64_t offset, uint64_t length) {
    uint64_t first, last;
    if (!WrittenBits(offset, length, volumeSectors_, granularityShift_, &first, &last)) return;
    if (!recording_) {
        if (paused_) MarkMissed(snapshot_ != nullptr); // a write the paused epoch does not track
        return;
    }
    MarkBits(live_.data(), first, last);
    if (snapshot_ != nullptr) MarkSinceSnapshot(first, last);
    if (snapshot_ != nullptr && broken_ == Broken::SnapshotFollowsWrites) MarkBits(snapshot_, first, last);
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
    if (request < 1 || request > 9 || count == 0) return;
    rules_[request].push_back(Rule{fault, count});
}

void MonitorDriver::ClearFaults() {
    for (std::vector<Rule> &rules : rules_) rules.clear();
}

inline bool MonitorDriver::TakeFault(int request, ReplyFault *fault) {
    std::vector<Rule> &rules = rules_[request];
    if (rules.empty()) return false;
    *fault = rules.front().fault;
    if (rules.front().remaining > 0 && --rules.front().remaining == 0) rules.erase(rules.begin());
    return true;
}

bool MonitorDriver::Control(uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                            uint32_t *returned, uint32_t *error) {
    // Logged before anything is written: the module passes one buffer both ways.
    if (logLimit_ != 0) LogRequest(code, in, inSize, outSize);
    const int request = RequestNumber(code);
    // Before the count is cleared: a fault may leave it as the caller had it.
    // rules_[0] stays empty, so an unknown code never gets here.
    if (__builtin_expect(!rules_[request].empty(), 0))
        return ControlWithFault(request, in, inSize, out, outSize, returned, error);
    if (returned != nullptr) *returned = 0;
    if (request == 0) return Fail(error, kErrorInvalidParameter);

    uint8_t scratch[kLargestRecord];
    uint8_t *reply;
    uint32_t count;
    if (!Answer(request, in, inSize, out, outSize, scratch, &reply, &count)) return Fail(error, kErrorInvalidParameter);
    if (returned != nullptr) *returned = count;
    return true;
}

// A fault changes only what the caller sees, after the driver has acted.
bool MonitorDriver::ControlWithFault(int request, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                                     uint32_t *returned, uint32_t *error) {
    ReplyFault fault;
    TakeFault(request, &fault); // taken even when the call turns out invalid
    const uint32_t before = returned != nullptr ? *returned : 0;
    const bool ok = Spoil(request, fault, in, inSize, out, outSize, returned, error);
    // Wine's DeviceIoControl writes no count for a request that failed.
    if (!ok && fault.keepReturned && returned != nullptr) *returned = before;
    return ok;
}

bool MonitorDriver::Spoil(int request, const ReplyFault &fault, const void *in, uint32_t inSize, void *out,
                          uint32_t outSize, uint32_t *returned, uint32_t *error) {
    if (returned != nullptr) *returned = 0;
    if (fault.refuse) return Refuse(request, fault, in, inSize, out, outSize, returned, error);
    uint8_t scratch[kLargestRecord];
    uint8_t *reply;
    uint32_t count;
    if (!Answer(request, in, inSize, out, outSize, scratch, &reply, &count)) return Fail(error, kErrorInvalidParameter);
    if (count != 0) {
        if (fault.dropMagic) memset(reply, 0, 4);
        if (fault.overrideStatus) PutStatus(reply, fault.status);
        if (fault.overrideBitmapSize && (request == 2 || request == 6))
            KVREF_SET(reply, MonitorBitmapRecord, bitmapSize, fault.bitmapSize);
        if (fault.overrideLength && request == 5) KVREF_SET(reply, MonitorLengthRecord, volumeLength, fault.length);
        if (fault.partReadable && request == 2)
            KVREF_SET(reply, MonitorBitmapRecord, bitmapAddress,
                      PartReadableCopy(KVREF_GET(reply, MonitorBitmapRecord, bitmapAddress),
                                       KVREF_GET(reply, MonitorBitmapRecord, bitmapSize)));
    }
    if (fault.overrideReturned) count = fault.returned;
    if (returned != nullptr) *returned = count;
    if (fault.failCall) return Fail(error, fault.error);
    return true;
}

// A refusal leaves the driver's state alone: the request is not looked at
// beyond its size.
bool MonitorDriver::Refuse(int request, const ReplyFault &fault, const void *in, uint32_t inSize, void *out,
                           uint32_t outSize, uint32_t *returned, uint32_t *error) {
    const uint32_t size = RecordSize(request);
    if (!fault.overrideStatus || request == 3 || in == nullptr || inSize < size || out == nullptr || outSize < size)
        return Fail(error, fault.error);
    uint8_t *reply = static_cast<uint8_t *>(out);
    if (reply != in) memmove(reply, in, size);
    PutStatus(reply, fault.status);
    if (returned != nullptr) *returned = fault.overrideReturned ? fault.returned : size;
    return true;
}

inline bool MonitorDriver::Answer(int request, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                                  uint8_t *scratch, uint8_t **reply, uint32_t *replySize) {
    const bool ok = DriverCore::BuffersFit(request, in, inSize, out, outSize) &&
                    DriverCore::Answer(*this, request, in, out, outSize, scratch, reply, replySize);
    if (__builtin_expect(broken_ == Broken::FalseContinue, 0) && ok && request == 1 &&
        KVREF_GET(*reply, MonitorTagRecord, status) == kv::kStatusContinued)
        ClearBits(false);
    return ok;
}

// ---- the store of DriverCore (refdriver/driver_core.h) ----------------------

void MonitorDriver::StartEpoch(uint64_t tag, uint32_t granularity) {
    ReleaseSnapshot(); // it belongs to the epoch that ends here
    if (BitmapBytesFor(volumeSectors_, granularity) != live_.size()) FreeSnapshotBuffers();
    tag_ = tag;
    granularity_ = granularity;
    granularityShift_ = Log2(granularity);
    epoch_ = ++sequence_;
    if (broken_ == Broken::ReuseEpoch) epoch_ = 1;
    paused_ = false;
    missed_ = missedSinceSnapshot_ = missedReported_ = snapshotAfterReport_ = false; // its own record of writes
    recording_ = true;
    live_.assign(static_cast<size_t>(BitmapBytesFor(volumeSectors_, granularity_)), 0);
    UpdateMarkBits();
}

void MonitorDriver::SetPaused(bool paused) {
    if (paused && broken_ == Broken::AlwaysMissed) MarkMissed(snapshot_ != nullptr);
    paused_ = paused;
    recording_ = !paused;
    UpdateMarkBits();
}

void MonitorDriver::MarkMissed(bool whileOut) {
    if (broken_ == Broken::NeverMissed) return;
    missed_ = true;
    missedReported_ = false;
    if (whileOut) missedSinceSnapshot_ = true;
}

void MonitorDriver::ClearBits(bool dropped) {
    std::fill(live_.begin(), live_.end(), 0);
    std::fill(sinceSnapshot_.begin(), sinceSnapshot_.end(), 0);
    sinceFrom_ = sinceTo_ = 0;
    if (dropped) MarkMissed(SnapshotOut());
}

bool MonitorDriver::TakeSnapshot(uint32_t *address) {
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
        if (copy == nullptr) return false;
        bufferBytes_ = allocation;
    }
    ReleaseSnapshot();
    missedSinceSnapshot_ = false;
    snapshotAfterReport_ = missedReported_;
    if (bytes != 0) memcpy(copy, live_.data(), bytes);
    snapshot_ = copy;
    snapshotBytes_ = bytes;
    if (broken_ == Broken::ClearAtSnapshot) std::fill(live_.begin(), live_.end(), 0);
    UpdateMarkBits();
    // Only the part written since the last snapshot needs clearing.
    if (sinceSnapshot_.size() != bytes) {
        sinceSnapshot_.assign(bytes, 0);
    } else {
        std::fill(sinceSnapshot_.begin() + static_cast<std::ptrdiff_t>(sinceFrom_),
                  sinceSnapshot_.begin() + static_cast<std::ptrdiff_t>(sinceTo_), 0);
    }
    sinceFrom_ = sinceTo_ = 0;
    *address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy));
    return true;
}

uint32_t MonitorDriver::HandBackAddress() const {
    return snapshot_ == nullptr ? 0 : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(snapshot_));
}

void MonitorDriver::HandBack() {
    // The caller has the snapshot's bits now; clear them unless written again
    // since. Where nothing was written since, the live bits are the snapshot's
    // (or none, after request 4): all of them go.
    if (broken_ == Broken::ForgetWrittenAgain) {
        for (uint64_t i = 0; i < snapshotBytes_; ++i) live_[i] &= static_cast<uint8_t>(~snapshot_[i]);
    } else if (!live_.empty()) {
        uint8_t *live = live_.data();
        memset(live, 0, sinceFrom_);
        ClearTaken(live + sinceFrom_, snapshot_ + sinceFrom_, sinceSnapshot_.data() + sinceFrom_,
                   sinceTo_ - sinceFrom_);
        memset(live + sinceTo_, 0, live_.size() - sinceTo_);
    }
    if (release_ == Release::Scramble) {
        for (uint64_t i = 0; i < snapshotBytes_; ++i) snapshot_[i] = static_cast<uint8_t>(~snapshot_[i]);
    } else if (release_ == Release::Free) {
        for (uint8_t *&buffer : buffers_)
            if (buffer == snapshot_) {
                FreeLow(buffer, bufferBytes_);
                buffer = nullptr;
            }
    }
    ReleaseSnapshot();
    // A write missed before a report reached a host, or since the snapshot,
    // is in no bitmap the host has: the bit stays for its next request 6.
    if (snapshotAfterReport_ && !missedSinceSnapshot_) missed_ = missedReported_ = false;
    snapshotAfterReport_ = false; // of the snapshot out only
}

void MonitorDriver::EndEpoch() {
    FreeSnapshotBuffers();
    missed_ = missedSinceSnapshot_ = missedReported_ = snapshotAfterReport_ = false;
    epoch_ = 0;
    tag_ = 0;
    granularity_ = 0;
    granularityShift_ = 0;
    paused_ = false;
    recording_ = false;
    live_.clear();
    live_.shrink_to_fit();
    UpdateMarkBits();
}

} // namespace kvref
