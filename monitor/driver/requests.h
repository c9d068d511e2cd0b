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

} // namespace kv
