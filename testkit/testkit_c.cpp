#include "testkit/testkit_c.h"

#include <memory>

#include "testkit/testkit.h"

namespace {

std::unique_ptr<kvref::MonitorDriver> &OwnDriver() {
    static std::unique_ptr<kvref::MonitorDriver> *driver = new std::unique_ptr<kvref::MonitorDriver>;
    return *driver;
}

} // namespace

extern "C" int kvtk_attach(HMODULE dll, unsigned long long volumeSectors) {
    if (!kvtk::Attach(dll)) return 0;
    auto driver = std::make_unique<kvref::MonitorDriver>(volumeSectors);
    kvtk::SetDriver(driver.get());
    OwnDriver() = std::move(driver);
    return 1;
}

extern "C" void kvtk_detach(void) {
    kvtk::Detach();
    OwnDriver().reset();
}

extern "C" void kvtk_record_write(unsigned long long offset, unsigned long long length) {
    if (OwnDriver()) OwnDriver()->RecordWrite(offset, length);
}

extern "C" unsigned long kvtk_driver_log_count(void) {
    return OwnDriver() ? static_cast<unsigned long>(OwnDriver()->Log().size()) : 0;
}

extern "C" unsigned long kvtk_open_handle_count(void) {
    return static_cast<unsigned long>(kvtk::OpenHandleCount());
}

extern "C" unsigned long kvtk_live_allocations(void) {
    return static_cast<unsigned long>(kvtk::LiveAllocations());
}
