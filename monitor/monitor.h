// CKestrovan: the disk monitor.
#pragma once

#include "kestrovan/kestrovan.h"
#include "frame/objects.h"
#include "monitor/driver/records.h"

namespace kv {

// Declares the object that ties one volume handle to the host's monitor calls. The calls relayed
// to the driver test opened first, then use volumeHandle; GetVolumeLength needs the handle alone,
// because opening calls it before opened is set.
constexpr unsigned kPathBytes = 260;     // 259 characters and the terminator

class CKestrovan : public CInterfaceImpl<IDiskMonitor> {
public:
    CKestrovan();
    ~CKestrovan();
    KV_DELETING_DESTRUCTOR(CKestrovan)

    ResultCode VX_THISCALL OpenDrive(char letter) override;
    ResultCode VX_THISCALL OpenVolume(const char *path) override;
    ResultCode VX_THISCALL CloseVolume() override;
    ResultCode VX_THISCALL MonitorRequest1(uint32_t tagLow, uint32_t tagHigh, uint32_t *value) override;
    ResultCode VX_THISCALL MonitorRequest8() override;
    ResultCode VX_THISCALL GetMonitorBitmapInfo(MonitorBitmapInfo *info) override;
    ResultCode VX_THISCALL GetMonitorBitmap(void *buffer, uint32_t length) override;
    ResultCode VX_THISCALL MonitorRequest7(uint32_t flag) override;
    ResultCode VX_THISCALL GetVolumeLength(uint64_t *volumeLength) override;
    ResultCode VX_THISCALL MonitorRequest4() override;

    // Only the monitor's own operations call these.
    ResultCode NormalizeVolumePath(const char *source);
    uint32_t ChooseGranularity();
    uint32_t BitmapFileSize(uint32_t granularity);
    uint32_t IsOwnBitmapFile(HANDLE file);
    ResultCode PrepareBitmapFile(uint32_t granularity);
    ResultCode ReturnMonitorBitmap(MonitorBitmapRecord *record);

    // INVALID_HANDLE_VALUE after construction but null after a release, so test it with
    // HoldsHandle rather than against one of the two.
    HANDLE volumeHandle;
    uint32_t opened;
    char devicePath[kPathBytes];
    // Sent with request 1. It survives ReleaseVolume, so a value here does not show that a volume
    // is open.
    uint32_t granularity;

private:
    void ReleaseVolume();
};

} // namespace kv
