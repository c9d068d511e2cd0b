#include "monitor/monitor.h"

#include <cstring>

namespace kv {

CKestrovan::CKestrovan() : volumeHandle(INVALID_HANDLE_VALUE), opened(0), granularity(0) {
    memset(devicePath, 0, sizeof devicePath);
}

CKestrovan::~CKestrovan() { ReleaseVolume(); }

// Closing keeps the granularity and sends nothing to the driver.
void CKestrovan::ReleaseVolume() {
    if (HoldsHandle(volumeHandle)) {
        CloseHandle(volumeHandle);
        volumeHandle = nullptr;
    }
    memset(devicePath, 0, sizeof devicePath);
    opened = 0;
}

} // namespace kv
