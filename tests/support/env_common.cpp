// The parts of the test surroundings that are the same on both builds.
#include "tests/support/env.h"

namespace kvtest {

IDiskMonitor *NewMonitor() {
    void *out = nullptr;
    if (CreateObject()(VX_VERSION, VX_IID_DISK_MONITOR, &out) != 0 || out == nullptr) return nullptr;
    auto *creator = static_cast<CVxBaseCreator<IDiskMonitor> *>(out);
    IDiskMonitor *monitor = creator->CreateInstance();
    creator->Release();
    return monitor;
}

} // namespace kvtest
