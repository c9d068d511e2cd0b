// The requests an opened monitor relays to the driver. None allocates.
#include <cstring>

#include "monitor/driver/requests.h"
#include "monitor/monitor.h"

namespace kv {

// Turns each host call into one or more synchronous driver requests on the open volume. Each
// operation refuses while opened is 0, builds a fresh record on the stack, sends it and maps the
// outcome to its own result code. Two calls take more than one request: this one sends request 7
// before request 1, and GetMonitorBitmap follows request 2 with request 3.
ResultCode VX_THISCALL CKestrovan::MonitorRequest1(uint32_t tagLow, uint32_t tagHigh, uint32_t *value) {
    if (opened == 0) return kRequest1NotOpen;
    if (tagLow == 0 && tagHigh == 0) return kRequest1NoTag;
    this->MonitorRequest7(0); // its outcome does not stop the tag request

    MonitorTagRecord record = FreshRecord<MonitorTagRecord>();
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 2
    // give 0x100000002.
    record.tag = static_cast<uint64_t>(tagHigh) << 32 | tagLow;
    record.granularity = granularity;
    DWORD returned;
    const bool ok = SendRequest(volumeHandle, kRequest1StartTag, &record, &returned);
    return CheckTagReply(ok, returned, record, [&] { *value = record.replyValue; });
}

// Judged by the call's result alone: neither the byte count nor the reply's magic is looked at.
ResultCode VX_THISCALL CKestrovan::MonitorRequest8() {
    if (opened == 0) return kRequest8NotOpen;
    MonitorSimpleRecord record = FreshRecord<MonitorSimpleRecord>();
    DWORD returned;
    return SendRequest(volumeHandle, kRequest8End, &record, &returned) ? kOk : kRequest8Failed;
}

ResultCode VX_THISCALL CKestrovan::GetMonitorBitmapInfo(MonitorBitmapInfo *info) {
    if (info == nullptr) return kInfoNoRecord;
    if (opened == 0) return kInfoNotOpen;
    MonitorBitmapRecord record = FreshRecord<MonitorBitmapRecord>();
    DWORD returned;
    const bool ok = SendRequest(volumeHandle, kRequest6BitmapInfo, &record, &returned);
    const ResultCode code = CheckInfoReply(ok, returned, record);
    // The host's record is untouched on any failure, as its fields are filled only after this.
    if (code != kOk) return code;
    // Field by field: the filler at offset 20 stays as the host left it.
    info->driverQword1 = record.driverQword1;
    info->driverQword2 = record.driverQword2;
    info->driverDword1 = record.driverDword1;
    info->driverQword3 = record.driverQword3;
    info->bitmapSize = record.bitmapSize;
    info->driverDword2 = record.driverDword2;
    info->driverDword3 = record.driverDword3;
    Trace("GetMonitorBitmapInfo size=%I64u\n", static_cast<unsigned long long>(record.bitmapSize));
    return kOk;
}

// Takes the driver's bitmap, copies it into the host's buffer and hands it back. The length must
// equal the driver's bitmap size exactly; a larger buffer is refused too.
ResultCode VX_THISCALL CKestrovan::GetMonitorBitmap(void *buffer, uint32_t length) {
    if (buffer == nullptr || length == 0) return kBitmapNoBuffer;
    if (opened == 0) return kBitmapNotOpen;
    MonitorBitmapRecord record = FreshRecord<MonitorBitmapRecord>();
    DWORD returned;
    const bool ok = SendRequest(volumeHandle, kRequest2TakeBitmap, &record, &returned);
    const ResultCode code = CheckBitmapReply(ok, returned, record, length, [&] {
        Trace("GetMonitorBitmap sys=%I64u,buf=%u\n", static_cast<unsigned long long>(record.bitmapSize), length);
    });
    if (code != kOk) return code;
    // The address is valid in this process and is widened through uintptr_t to make a pointer. The
    // copy has to come before request 3 gives the bitmap back.
    memcpy(buffer, reinterpret_cast<const void *>(static_cast<uintptr_t>(record.bitmapAddress)), length);
    // The buffer is already filled here, so the host can hold the whole bitmap and still get
    // kBitmapReturn.
    return ReturnMonitorBitmap(&record);
}

// The record goes back exactly as the driver's reply left it.
ResultCode CKestrovan::ReturnMonitorBitmap(MonitorBitmapRecord *record) {
    DWORD returned = 0;
    // Called directly because SendRequest would offer the record as a reply buffer too; this
    // request takes no reply.
    return DeviceIoControl(volumeHandle, kRequest3ReturnBitmap, record, sizeof *record, nullptr, 0, &returned,
                           nullptr)
               ? kOk
               : kBitmapReturn;
}

ResultCode VX_THISCALL CKestrovan::MonitorRequest7(uint32_t flag) {
    if (opened == 0) return kRequest7NotOpen;
    MonitorBitmapRecord record = FreshRecord<MonitorBitmapRecord>();
    // The driver's field has the opposite sense: flag 0 sends 1, and any other flag, such as 5,
    // sends 0.
    record.invertedFlag = flag == 0 ? 1 : 0;
    DWORD returned;
    const bool ok = SendRequest(volumeHandle, kRequest7Pause, &record, &returned);
    return CheckPauseReply(ok, record);
}

ResultCode VX_THISCALL CKestrovan::MonitorRequest4() {
    if (opened == 0) return kRequest4NotOpen;
    MonitorSimpleRecord record = FreshRecord<MonitorSimpleRecord>();
    DWORD returned;
    return SendRequest(volumeHandle, kRequest4Clear, &record, &returned) ? kOk : kRequest4Failed;
}

} // namespace kv
