// The C API of the kit (kestrovan/testkit.h) over its C++ one. The kit owns
// the driver it attaches and keeps the DLL's trace lines for the host.
#include "kestrovan/testkit.h"

#include <memory>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

struct CState {
    CState() { InitializeCriticalSection(&traceLock); }

    std::unique_ptr<kvref::MonitorDriver> driver;
    // The sink may run on any thread the DLL is called from.
    CRITICAL_SECTION traceLock;
    std::vector<std::unique_ptr<std::string>> trace; // stable addresses for kvtk_trace_line
};

// Never destroyed: the DLL may still call through the hooks at process exit.
CState &C() {
    static CState *state = new CState;
    return *state;
}

class TraceLocked {
public:
    TraceLocked() { EnterCriticalSection(&C().traceLock); }
    ~TraceLocked() { LeaveCriticalSection(&C().traceLock); }
    TraceLocked(const TraceLocked &) = delete;
    TraceLocked &operator=(const TraceLocked &) = delete;
};

void ForgetTrace() {
    TraceLocked locked;
    C().trace.clear();
}

void KeepTraceLine(const char *line) {
    TraceLocked locked;
    C().trace.push_back(std::make_unique<std::string>(line));
}

bool ValidRequest(int request) { return request >= 1 && request <= 8; }

} // namespace

extern "C" int kvtk_attach(void *dll, unsigned long long volumeSectors) {
    kvtk::Detach(); // attaching again starts afresh, also on the same DLL
    C().driver.reset();
    ForgetTrace();
    if (!kvtk::Attach(static_cast<HMODULE>(dll))) return 0;
    auto driver = std::make_unique<kvref::MonitorDriver>(volumeSectors);
    driver->SetLogLimit(kvref::MonitorDriver::kDefaultLogLimit); // read back through kvtk_request_*
    kvtk::SetDriver(driver.get());
    C().driver = std::move(driver);
    kvtk::SetDebugSink(KeepTraceLine);
    return 1;
}

extern "C" void kvtk_detach(void) {
    kvtk::Detach();
    C().driver.reset();
    ForgetTrace();
}

extern "C" void kvtk_record_write(unsigned long long offset, unsigned long long length) {
    if (C().driver) C().driver->RecordWrite(offset, length);
}

extern "C" unsigned long kvtk_driver_log_count(void) {
    return C().driver ? static_cast<unsigned long>(C().driver->Log().size()) : 0;
}

extern "C" int kvtk_driver_log_entry(unsigned long index, unsigned *request, const unsigned char **record,
                                     unsigned long *size) {
    if (!C().driver || index >= C().driver->Log().size()) return 0;
    const kvref::LoggedRequest &entry = C().driver->Log()[index];
    if (request != nullptr) *request = static_cast<unsigned>(kvref::RequestOf(entry.code));
    if (record != nullptr) *record = entry.input.data();
    if (size != nullptr) *size = static_cast<unsigned long>(entry.input.size());
    return 1;
}

extern "C" int kvtk_driver_fault(int request, unsigned flags, int count) {
    if (!C().driver || !ValidRequest(request)) return 0;
    kvref::ReplyFault fault;
    fault.failCall = (flags & KVTK_REPLY_FAIL_CALL) != 0;
    fault.dropMagic = (flags & KVTK_REPLY_NO_MAGIC) != 0;
    fault.overrideReturned = (flags & KVTK_REPLY_SHORT) != 0;
    fault.returned = 0;
    C().driver->SetFault(request, fault, count);
    return 1;
}

extern "C" int kvtk_driver_status(int request, unsigned long status, int count) {
    if (!C().driver || !ValidRequest(request)) return 0;
    kvref::ReplyFault fault;
    fault.overrideStatus = true;
    fault.status = static_cast<uint32_t>(status);
    C().driver->SetFault(request, fault, count);
    return 1;
}

extern "C" void kvtk_driver_clear_faults(void) {
    if (C().driver) C().driver->ClearFaults();
}

extern "C" int kvtk_fail_call(const char *function, int nth, unsigned long error, int persistent) {
    if (function == nullptr) return 0;
    return kvtk::FailCall(function, nth, static_cast<DWORD>(error), persistent != 0) ? 1 : 0;
}

extern "C" void kvtk_clear_faults(void) { kvtk::ClearFaults(); }

extern "C" unsigned long kvtk_call_count(const char *function) {
    return function == nullptr ? 0 : kvtk::CallCount(function);
}

extern "C" void kvtk_deny_access(const char *path) {
    if (path != nullptr) kvtk::DenyAccess(path);
}

extern "C" void kvtk_clear_denials(void) { kvtk::ClearDenials(); }

extern "C" void kvtk_set_sector_bytes(unsigned long bytes) { kvtk::OverrideSectorBytes(static_cast<DWORD>(bytes)); }

extern "C" unsigned long kvtk_trace_count(void) {
    TraceLocked locked;
    return static_cast<unsigned long>(C().trace.size());
}

extern "C" const char *kvtk_trace_line(unsigned long index) {
    TraceLocked locked;
    return index < C().trace.size() ? C().trace[index]->c_str() : nullptr;
}

extern "C" void kvtk_trace_clear(void) { ForgetTrace(); }

extern "C" unsigned long kvtk_open_handle_count(void) { return static_cast<unsigned long>(kvtk::OpenHandleCount()); }

extern "C" unsigned long kvtk_live_allocations(void) { return static_cast<unsigned long>(kvtk::LiveAllocations()); }
