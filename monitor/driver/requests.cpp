#include "monitor/driver/requests.h"

#include "monitor/monitor.h"

namespace kv {

ResultCode RequestVolumeLength(HANDLE volume, uint64_t *length) {
    if (volume == nullptr) return kLengthHandleNull;
    if (volume == INVALID_HANDLE_VALUE) return kLengthHandleInvalid;
    MonitorLengthRecord record = FreshRecord<MonitorLengthRecord>();
    DWORD returned;
    const bool ok = SendRequest(volume, kRequest5Length, &record, &returned);
    const ResultCode code = CheckLengthReply(ok, returned, record);
    if (code == kOk) *length = record.volumeLength;
    return code;
}

// Works on a held handle whether or not the volume counts as opened: opening
// needs it before that.
ResultCode VX_THISCALL CKestrovan::GetVolumeLength(uint64_t *volumeLength) {
    return RequestVolumeLength(volumeHandle, volumeLength);
}

} // namespace kv
