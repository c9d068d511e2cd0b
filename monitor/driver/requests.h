// Sending one request to the monitor driver and reading back its reply.
#pragma once

#include "frame/result.h"
#include "frame/sys.h"
#include "monitor/driver/records.h"

namespace kv {

inline bool StatusLowClear(uint32_t status) { return (status & 0xFFFFu) == 0; }

// One synchronous request; the reply overwrites the record in place.
template <class Record>
bool SendRequest(HANDLE volume, uint32_t code, Record *record, DWORD *returned) {
    *returned = 0;
    return DeviceIoControl(volume, code, record, sizeof *record, record, sizeof *record, returned, nullptr) != 0;
}

// Request 5 and its checks, shared by the length query and the granularity
// choice. Writes *length only on success.
ResultCode RequestVolumeLength(HANDLE volume, uint64_t *length);

// The checks of each reply, in the module's order: the first that fails
// gives the operation's result code, kOk when all pass. `ok` is what
// DeviceIoControl returned, `returned` its byte count. The module's
// operations and `kestrovan check` both judge a reply by these.

// Request 5: the call before the count.
inline ResultCode CheckLengthReply(bool ok, DWORD returned, const MonitorLengthRecord &record) {
    if (!ok) return kLengthCallFailed;
    if (returned != sizeof record) return kLengthShortReply;
    if (!MagicKept(record)) return kLengthMagic;
    return kOk;
}

// Request 1. `held` runs once the reply is the driver's (its count and
// magic), before the status is judged: the host gets replyValue even when
// the status refuses.
template <class Held>
ResultCode CheckTagReply(bool ok, DWORD returned, const MonitorTagRecord &record, Held held) {
    if (returned != sizeof record) return kRequest1ShortReply;
    if (!MagicKept(record)) return kRequest1Magic;
    held();
    const uint32_t status = record.status & 0xFFFFu;
    if (!ok || (status != 0 && status != kStatusContinued)) return kRequest1Status;
    return kOk;
}

// Request 6.
inline ResultCode CheckInfoReply(bool ok, DWORD returned, const MonitorBitmapRecord &record) {
    if (returned != sizeof record) return kInfoShortReply;
    if (!MagicKept(record)) return kInfoMagic;
    if (!ok || !StatusLowClear(record.status)) return kInfoStatus;
    return kOk;
}

// Request 2 for a host's buffer of `length` bytes. `held` runs once the
// reply is the driver's, before its size and status are judged.
template <class Held>
ResultCode CheckBitmapReply(bool ok, DWORD returned, const MonitorBitmapRecord &record, uint32_t length, Held held) {
    if (returned != sizeof record) return kBitmapShortReply;
    if (!MagicKept(record)) return kBitmapMagic;
    held();
    if (record.bitmapSize != static_cast<uint64_t>(length)) return kBitmapLength;
    if (!ok || !StatusLowClear(record.status)) return kBitmapStatus;
    return kOk;
}

// Request 7: no count is asked of it, and all 32 bits of status must be 0.
inline ResultCode CheckPauseReply(bool ok, const MonitorBitmapRecord &record) {
    if (!MagicKept(record)) return kRequest7Magic;
    if (!ok || record.status != 0) return kRequest7Status;
    return kOk;
}

} // namespace kv
