// The reference driver's decisions, written once: how each request is
// checked, what it is answered and what it changes. The state lives in a
// store: MonitorDriver keeps it in this process's memory, SharedDriver in a
// simulated machine's state file. A store answers questions about its state
// and makes the changes the core asks for; it decides nothing. Both are
// friends of DriverCore, which calls them as
//
//   uint64_t VolumeSectors()           the volume's length in 512-byte units
//   uint32_t Epoch()                   the running epoch's number; 0: none
//   uint64_t Tag(), uint32_t Granularity(), bool Paused(), bool SnapshotOut(),
//   bool MissedWrites()                the state request 6 reports
//   uint64_t BitmapBytes()             the running epoch's bitmap; 0 without one
//   uint64_t SetBits()                 set bits of the live bitmap
//   uint32_t HandBackAddress()         where the snapshot this caller may hand
//                                      back lies; 0: none
//   void StartEpoch(tag, granularity)  the next epoch: its bitmap clear, tracking,
//                                      no snapshot out, no writes missed
//   void SetPaused(bool)
//   void MarkMissed(bool whileOut)     writes go untracked, and no request 6 has
//                                      reported that yet; whileOut: also since
//                                      the snapshot that is out
//   void ReportMissed()                a request 6 has shown the missed-writes bit
//   uint32_t Capabilities()            request 9's bits that the store's own life
//                                      gives (kvref::Capability)
//   void ClearBits(bool dropped)       the live bitmap and what was written since
//                                      the snapshot, cleared; dropped (set bits
//                                      went): writes missed, in the same step
//   bool TakeSnapshot(uint32_t *at)    copies the live bitmap to a 32-bit
//                                      address, noting whether every missed write
//                                      was reported before it; false (nothing
//                                      changed): no memory
//   void HandBack()                    live &= ~(snapshot & ~written since); the
//                                      missed flag clears only when the snapshot
//                                      came after a report of it and nothing was
//                                      missed since
//   void EndEpoch()                    no epoch, no snapshot, nothing kept
#pragma once

#include <cstdint>
#include <cstring>

#include "monitor/driver/records.h"
#include "protocol/monitor_protocol.h"
#include "refdriver/monitor_driver.h"
#include "refdriver/version_query.h"

namespace kvref {

// 1..8 for the module's requests, 9 for the version query, 0 for anything else.
inline int RequestNumber(uint32_t code) { return code == kRequest9Query ? 9 : kv::RequestOf(code); }

// The record each request number carries (2, 3, 6 and 7 share the bitmap record).
inline uint32_t RecordSize(int request) {
    switch (request) {
    case 1: return sizeof(kv::MonitorTagRecord);
    case 9: return sizeof(QueryRecord);
    case 4:
    case 8: return sizeof(kv::MonitorSimpleRecord);
    case 5: return sizeof(kv::MonitorLengthRecord);
    default: return sizeof(kv::MonitorBitmapRecord);
    }
}

// Every record keeps its status in bytes 4..7 (the reserved word of the small ones).
inline void PutStatus(uint8_t *record, uint32_t status) { memcpy(record + 4, &status, sizeof status); }

inline bool MagicOk(const uint8_t *record) {
    uint32_t magic;
    memcpy(&magic, record, sizeof magic);
    return magic == kv::kRecordMagic;
}

inline bool ValidGranularity(uint32_t granularity) {
    return granularity != 0 && (granularity & (granularity - 1)) == 0 && granularity <= kv::kLargestGranularity;
}

inline unsigned Log2(uint32_t powerOfTwo) {
    unsigned shift = 0;
    while ((1u << shift) < powerOfTwo) ++shift;
    return shift;
}

// DeviceIoControl's failure: the error for the caller, FALSE.
inline bool Fail(uint32_t *error, uint32_t code) {
    if (error != nullptr) *error = code;
    return false;
}

// A record's fields are read and written where they lie, one at a time: a
// copy of the whole record through a local costs more than the request (its
// wide loads wait for the caller's narrower stores to land).
template <class T>
T Field(const uint8_t *record, size_t at) {
    T value;
    memcpy(&value, record + at, sizeof value);
    return value;
}
template <class T>
void SetField(uint8_t *record, size_t at, T value) {
    memcpy(record + at, &value, sizeof value);
}
#define KVREF_GET(record, Record, field) \
    ::kvref::Field<decltype(kv::Record::field)>(record, offsetof(kv::Record, field))
#define KVREF_SET(record, Record, field, value) \
    ::kvref::SetField<decltype(kv::Record::field)>(record, offsetof(kv::Record, field), value)

struct DriverCore {
    // The buffers of a call: the request's record in, and its reply out
    // unless the caller gives no output buffer (request 3 never replies).
    static bool BuffersFit(int request, const void *in, uint32_t inSize, const void *out, uint32_t outSize) {
        const uint32_t size = RecordSize(request);
        const bool replies = request != 3 && outSize != 0;
        return in != nullptr && inSize >= size && (!replies || (out != nullptr && outSize >= size));
    }

    // Acts on a call whose buffers fit. The reply is built in `out` when the
    // caller takes one, else in `scratch`; *reply is where, *replySize what
    // reached `out`. False: the call is refused (a bad hand-back).
    template <class Store>
    static bool Answer(Store &s, int request, const void *in, void *out, uint32_t outSize, uint8_t *scratch,
                       uint8_t **reply, uint32_t *replySize) {
        const uint8_t *record = static_cast<const uint8_t *>(in);
        if (request == 3) {
            *replySize = 0;
            return MagicOk(record) && HandBack(s, record); // no reply to carry a status: refuse the call
        }
        // The reply is built where it goes; the module passes one buffer both
        // ways, so usually nothing is copied.
        const uint32_t size = RecordSize(request);
        const bool replies = outSize != 0;
        *reply = replies ? static_cast<uint8_t *>(out) : scratch;
        if (*reply != record) memmove(*reply, record, size);
        Dispatch(s, request, *reply);
        *replySize = replies ? size : 0;
        return true;
    }

private:
    template <class Store>
    static void Dispatch(Store &s, int request, uint8_t *record) {
        if (!MagicOk(record)) {
            PutStatus(record, kStatusBadRecord);
            return;
        }
        switch (request) {
        case 1: StartTag(s, record); return;
        case 2: TakeSnapshot(s, record); return;
        case 4:
            if (s.Epoch() == 0) {
                PutStatus(record, kStatusNoEpoch);
                return;
            }
            {
                // Only a clear that dropped set bits loses writes.
                const bool dropped = s.SetBits() != 0;
                s.ClearBits(dropped);
            }
            PutStatus(record, kv::kStatusOk);
            return;
        case 5:
            KVREF_SET(record, MonitorLengthRecord, reserved4, kv::kStatusOk);
            KVREF_SET(record, MonitorLengthRecord, volumeLength, s.VolumeSectors());
            return;
        case 6: Describe(s, record); return;
        case 7: Pause(s, record); return;
        case 8:
            PutStatus(record, s.Epoch() == 0 ? kStatusNoEpoch : kv::kStatusOk);
            s.EndEpoch();
            return;
        case 9: Query(s, record); return;
        }
    }

    // The bits the decisions here give on any store: the missed-writes bit
    // is cleared only by a hand-back that followed its report (HandBack).
    template <class Store>
    static void Query(Store &s, uint8_t *record) {
        PutStatus(record, kv::kStatusOk);
        SetField<uint32_t>(record, offsetof(QueryRecord, contractVersion), kContractVersion);
        SetField<uint32_t>(record, offsetof(QueryRecord, capabilities), s.Capabilities() | kCapMissedReported);
        SetField<uint32_t>(record, offsetof(QueryRecord, driverVersion), static_cast<uint32_t>(KESTROVAN_VERSION));
    }

    template <class Store>
    static void StartTag(Store &s, uint8_t *record) {
        const uint64_t tag = KVREF_GET(record, MonitorTagRecord, tag);
        const uint32_t granularity = KVREF_GET(record, MonitorTagRecord, granularity);
        uint32_t status = kv::kStatusOk;
        if (!ValidGranularity(granularity) ||
            MonitorDriver::BitmapBytesFor(s.VolumeSectors(), granularity) >= kv::kBitmapLimitBytes) {
            status = kStatusInvalidParameter;
        } else if (s.Epoch() != 0 && tag == s.Tag()) {
            // Continuing keeps the bits; they mean nothing at another granularity.
            if (granularity != s.Granularity()) {
                status = kStatusInvalidParameter;
            } else {
                status = kv::kStatusContinued;
                s.SetPaused(false);
                KVREF_SET(record, MonitorTagRecord, replyValue, s.Epoch());
            }
        } else {
            s.StartEpoch(tag, granularity);
            KVREF_SET(record, MonitorTagRecord, replyValue, s.Epoch());
        }
        KVREF_SET(record, MonitorTagRecord, status, status);
    }

    // A snapshot not handed back is simply replaced: its bits are still live.
    template <class Store>
    static void TakeSnapshot(Store &s, uint8_t *record) {
        if (s.Epoch() == 0) {
            KVREF_SET(record, MonitorBitmapRecord, status, kStatusNoEpoch);
            return;
        }
        uint32_t address = 0;
        if (!s.TakeSnapshot(&address)) { // the previous snapshot, if any, stays out
            KVREF_SET(record, MonitorBitmapRecord, status, kStatusNoMemory);
            return;
        }
        KVREF_SET(record, MonitorBitmapRecord, status, kv::kStatusOk);
        KVREF_SET(record, MonitorBitmapRecord, bitmapSize, s.BitmapBytes());
        KVREF_SET(record, MonitorBitmapRecord, bitmapAddress, address);
    }

    // Only the snapshot that is out, at the address it was given.
    template <class Store>
    static bool HandBack(Store &s, const uint8_t *record) {
        const uint32_t address = s.HandBackAddress();
        if (address == 0 || KVREF_GET(record, MonitorBitmapRecord, bitmapAddress) != address) return false;
        s.HandBack();
        return true;
    }

    template <class Store>
    static void Pause(Store &s, uint8_t *record) {
        const uint32_t flag = KVREF_GET(record, MonitorBitmapRecord, invertedFlag);
        uint32_t status = kv::kStatusOk;
        if (s.Epoch() == 0) {
            status = kStatusNoEpoch;
        } else if (flag > 1) {
            status = kStatusInvalidParameter;
        } else {
            s.SetPaused(flag == 1); // a pause loses nothing until a write comes
        }
        KVREF_SET(record, MonitorBitmapRecord, status, status);
    }

    template <class Store>
    static void Describe(Store &s, uint8_t *record) {
        const bool running = s.Epoch() != 0;
        KVREF_SET(record, MonitorBitmapRecord, status, kv::kStatusOk);
        KVREF_SET(record, MonitorBitmapRecord, driverQword1, s.Tag());
        KVREF_SET(record, MonitorBitmapRecord, driverQword2, s.VolumeSectors());
        KVREF_SET(record, MonitorBitmapRecord, driverDword1, s.Granularity());
        KVREF_SET(record, MonitorBitmapRecord, driverQword3, s.SetBits());
        KVREF_SET(record, MonitorBitmapRecord, bitmapSize, s.BitmapBytes());
        KVREF_SET(record, MonitorBitmapRecord, driverDword2,
                  (running ? kv::kStateEpochRunning : 0u) | (running && !s.Paused() ? kv::kStateTracking : 0u) |
                      (s.SnapshotOut() ? kv::kStateSnapshotOut : 0u) | (s.MissedWrites() ? kv::kStateMissedWrites : 0u));
        KVREF_SET(record, MonitorBitmapRecord, driverDword3, s.Epoch());
        // From here the host can know; a hand-back of a snapshot taken
        // before this could not clear what the host never saw.
        if (s.MissedWrites()) s.ReportMissed();
    }
};

} // namespace kvref
