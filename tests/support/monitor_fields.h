// The monitor object as a host sees it in memory: table pointer, reference
// count, then the monitor's own fields. Tests read the fields through it.
#pragma once

#include <cstdint>

#include "kestrovan/kestrovan.h"

namespace kvtest {

struct MonitorFields {
    const void *table;
    LONG refCount;
    HANDLE volumeHandle;
    uint32_t opened;
    char devicePath[260];
    uint32_t granularity;
};

inline const MonitorFields &Fields(IDiskMonitor *monitor) {
    return *reinterpret_cast<const MonitorFields *>(monitor);
}

} // namespace kvtest
