// The C API of the kit (kestrovan/testkit.h) over its C++ one. The kit owns
// the drivers it attaches, one per volume, and keeps the DLL's trace lines
// for the host.
#include "kestrovan/testkit.h"

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

struct CState {
    CState() { InitializeCriticalSection(&traceLock); }

    // drivers[0] is the first volume's (made at attach, bound to the first
    // volume the DLL or the host names); each other volume gets one of its
    // own when first named. Used under the kit's lock.
    std::vector<std::unique_ptr<kvref::MonitorDriver>> drivers;
    bool firstBound = false;
    unsigned long long volumeSectors = 0;
    kvref::MonitorDriver::Release release = kvref::MonitorDriver::Release::Keep;
    kvref::MonitorDriver::Broken broken = kvref::MonitorDriver::Broken::None;
    // The sink may run on any thread the DLL is called from.
    CRITICAL_SECTION traceLock;
    std::vector<std::unique_ptr<std::string>> trace; // stable addresses for kvtk_trace_line
};

// Never destroyed: the DLL may still call through the hooks at process exit.
CState &C() {
    static CState *state = new CState;
    return *state;
}

// Holds the trace lock for a scope. A copy would leave the critical section twice for one enter,
// hence no copying.
class TraceLocked {
public:
    TraceLocked() { EnterCriticalSection(&C().traceLock); }
    ~TraceLocked() { LeaveCriticalSection(&C().traceLock); }
    TraceLocked(const TraceLocked &) = delete;
    TraceLocked &operator=(const TraceLocked &) = delete;
};

// Destroys the strings, so pointers handed out by kvtk_trace_line end here.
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

namespace {

std::unique_ptr<kvref::MonitorDriver> MakeDriver() {
    auto driver = std::make_unique<kvref::MonitorDriver>(C().volumeSectors);
    driver->SetLogLimit(kvref::MonitorDriver::kDefaultLogLimit); // read back through kvtk_driver_log_*
    driver->SetRelease(C().release);
    driver->Break(C().broken);
    return driver;
}

// A volume with no driver yet: the first takes drivers[0], every other a new one.
kvref::RequestTarget *Resolve(const kvtk::VolumeName &, kvref::MonitorDriver **driver) {
    CState &c = C();
    // Null sends the request on to the system.
    if (c.drivers.empty()) return nullptr;
    if (!c.firstBound) {
        // If the DLL sends to C: and then to Q:, C: takes drivers[0] here and Q: gets a new
        // drivers[1] below.
        c.firstBound = true;
        *driver = c.drivers[0].get();
    } else {
        // Growing the vector moves the owning pointers, not the drivers, so addresses the kit
        // already holds stay good.
        c.drivers.push_back(MakeDriver());
        *driver = c.drivers.back().get();
    }
    return *driver;
}

// "Q", "Q:", "Q:\", "\\.\Q:", "\\?\Volume{...}\" and the like.
bool ParseVolume(const char *text, kvtk::VolumeName *volume) {
    if (text == nullptr) return false;
    // The tests stop at the first mismatch, so no character past the terminator is read. The casts
    // matter because isalpha and toupper are undefined for negative char values.
    if (isalpha(static_cast<unsigned char>(text[0])) &&
        (text[1] == '\0' || (text[1] == ':' && (text[2] == '\0' || (text[2] == '\\' && text[3] == '\0'))))) {
        volume->letter = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
        volume->guid.clear();
        return true;
    }
    return kvtk::ParseVolumeDevice(text, volume) || kvtk::ParseVolumeRoot(text, volume);
}

// Runs `work` on a driver under the kit's lock: the first volume's (null
// name) or the named volume's. False when there is no such driver.
template <class Work>
bool OnDriver(const char *volume, bool named, Work work) {
    kvtk::VolumeName name;
    // Parsed before the lock is taken; a name that is no volume makes no driver.
    if (named && !ParseVolume(volume, &name)) return false;
    bool done = false;
    kvtk::WithKitLock([&] {
        kvref::MonitorDriver *driver = nullptr;
        // Without a name, drivers[0] is used even while unbound: a write recorded before the DLL's
        // first request lands on the driver the first volume will get. With a name, DeviceFor may
        // call Resolve, and so bind or create a driver.
        if (!named) driver = C().drivers.empty() ? nullptr : C().drivers[0].get();
        else kvtk::DeviceFor(name, &driver);
        if (driver == nullptr) return;
        work(*driver);
        done = true;
    });
    return done;
}

// A module that is loaded now and exports what Kestrovan.dll exports; a
// stale handle or another module is never patched.
bool IsKestrovanModule(HMODULE dll) {
    char path[MAX_PATH];
    // A handle that is not a loaded module yields 0 here, before its exports are looked up. The
    // path itself is not used, so a truncated one does no harm.
    if (dll == nullptr || GetModuleFileNameA(dll, path, sizeof path) == 0) return false;
    return GetProcAddress(dll, "VXCreateObject") != nullptr && GetProcAddress(dll, "VXCanUnloadNow") != nullptr;
}

bool AddFault(const char *volume, bool named, int request, const kvref::ReplyFault &fault, int count) {
    // Checked first, so that a bad request number does not bind or create a driver for the named
    // volume.
    if (!ValidRequest(request)) return false;
    return OnDriver(volume, named, [&](kvref::MonitorDriver &d) { d.SetFault(request, fault, count); });
}

kvref::ReplyFault FaultOf(unsigned flags) {
    kvref::ReplyFault fault;
    // A failed request returns no bytes: 0 in the count, or (KEEP_COUNT) the
    // count left as the caller had it, as Wine's DeviceIoControl leaves it.
    fault.failCall = (flags & (KVTK_REPLY_FAIL_CALL | KVTK_REPLY_KEEP_COUNT)) != 0;
    fault.keepReturned = (flags & KVTK_REPLY_KEEP_COUNT) != 0;
    fault.dropMagic = (flags & KVTK_REPLY_NO_MAGIC) != 0;
    fault.overrideReturned = (flags & KVTK_REPLY_SHORT) != 0 || (fault.failCall && !fault.keepReturned);
    fault.returned = 0;
    return fault;
}

// Overrides the status even when it is 0, unlike Refusal.
kvref::ReplyFault StatusFault(unsigned long status) {
    kvref::ReplyFault fault;
    fault.overrideStatus = true;
    fault.status = static_cast<uint32_t>(status);
    return fault;
}

// With status 0 the call itself fails. With another value, such as 0xC0000022, the call succeeds
// and the reply carries that status.
kvref::ReplyFault Refusal(unsigned long status) {
    kvref::ReplyFault fault;
    fault.refuse = true;
    fault.overrideStatus = status != 0;
    fault.status = static_cast<uint32_t>(status);
    return fault;
}

// Call it only after kvtk::Detach, while the kit no longer points at the drivers.
void DropDrivers() {
    kvtk::WithKitLock([] {
        C().drivers.clear();
        C().firstBound = false;
    });
}

} // namespace

extern "C" int kvtk_attach(void *dll, unsigned long long volumeSectors) {
    kvtk::Detach(); // attaching again starts afresh, also on the same DLL
    DropDrivers();
    ForgetTrace();
    if (!IsKestrovanModule(static_cast<HMODULE>(dll)) || !kvtk::Attach(static_cast<HMODULE>(dll))) return 0;
    kvtk::WithKitLock([volumeSectors] {
        C().volumeSectors = volumeSectors;
        C().release = kvref::MonitorDriver::Release::Keep;
        C().broken = kvref::MonitorDriver::Broken::None;
        C().drivers.push_back(MakeDriver());
    });
    kvtk::SetVolumeResolver(Resolve);
    kvtk::SetDebugSink(KeepTraceLine);
    return 1;
}

extern "C" void kvtk_detach(void) {
    kvtk::Detach();
    DropDrivers();
    ForgetTrace();
}

// Does nothing when no driver is attached.
extern "C" void kvtk_record_write(unsigned long long offset, unsigned long long length) {
    OnDriver(nullptr, false, [&](kvref::MonitorDriver &d) { d.RecordWrite(offset, length); });
}

extern "C" int kvtk_record_volume_write(const char *volume, unsigned long long offset, unsigned long long length) {
    return OnDriver(volume, true, [&](kvref::MonitorDriver &d) { d.RecordWrite(offset, length); }) ? 1 : 0;
}

extern "C" unsigned long kvtk_driver_log_count(void) {
    unsigned long count = 0;
    OnDriver(nullptr, false, [&](kvref::MonitorDriver &d) { count = static_cast<unsigned long>(d.Log().size()); });
    return count;
}

extern "C" int kvtk_driver_log_entry(unsigned long index, unsigned *request, const unsigned char **record,
                                     unsigned long *size) {
    bool found = false;
    OnDriver(nullptr, false, [&](kvref::MonitorDriver &d) {
        if (index >= d.Log().size()) return;
        const kvref::LoggedRequest &entry = d.Log()[index];
        if (request != nullptr) *request = static_cast<unsigned>(kv::RequestOf(entry.code));
        if (record != nullptr) *record = entry.input.data();
        if (size != nullptr) *size = static_cast<unsigned long>(entry.input.size());
        found = true;
    });
    return found ? 1 : 0;
}

extern "C" int kvtk_driver_fault(int request, unsigned flags, int count) {
    return AddFault(nullptr, false, request, FaultOf(flags), count) ? 1 : 0;
}

extern "C" int kvtk_driver_status(int request, unsigned long status, int count) {
    return AddFault(nullptr, false, request, StatusFault(status), count) ? 1 : 0;
}

extern "C" int kvtk_driver_refuse(int request, unsigned long status, int count) {
    return AddFault(nullptr, false, request, Refusal(status), count) ? 1 : 0;
}

// Naming a volume the DLL has not used yet gives it a driver, so a fault can be set before its
// first request.
extern "C" int kvtk_volume_driver_fault(const char *volume, int request, unsigned flags, int count) {
    return AddFault(volume, true, request, FaultOf(flags), count) ? 1 : 0;
}

extern "C" int kvtk_volume_driver_status(const char *volume, int request, unsigned long status, int count) {
    return AddFault(volume, true, request, StatusFault(status), count) ? 1 : 0;
}

extern "C" int kvtk_volume_driver_refuse(const char *volume, int request, unsigned long status, int count) {
    return AddFault(volume, true, request, Refusal(status), count) ? 1 : 0;
}

// Covers the drivers of all volumes; faults on system calls are cleared by kvtk_clear_faults.
extern "C" void kvtk_driver_clear_faults(void) {
    kvtk::WithKitLock([] {
        for (auto &driver : C().drivers) driver->ClearFaults();
    });
}

extern "C" int kvtk_driver_bitmap_release(int mode) {
    // Unknown modes must stop here, because the mapping below turns whatever is left into Keep.
    if (mode != KVTK_BITMAP_KEEP && mode != KVTK_BITMAP_SCRAMBLE && mode != KVTK_BITMAP_FREE) return 0;
    const auto release = mode == KVTK_BITMAP_FREE       ? kvref::MonitorDriver::Release::Free
                         : mode == KVTK_BITMAP_SCRAMBLE ? kvref::MonitorDriver::Release::Scramble
                                                        : kvref::MonitorDriver::Release::Keep;
    kvtk::WithKitLock([release] {
        // Stored for drivers made later, then applied to those that exist.
        C().release = release;
        for (auto &driver : C().drivers) driver->SetRelease(release);
    });
    return 1;
}

extern "C" int kvtk_driver_break_rule(int rule) {
    using B = kvref::MonitorDriver::Broken;
    static const B kRules[] = {B::None,        B::ClearAtSnapshot, B::ForgetWrittenAgain, B::FalseContinue,
                               B::NeverMissed, B::AlwaysMissed,    B::ReuseEpoch,         B::SnapshotFollowsWrites};
    static_assert(sizeof kRules / sizeof kRules[0] == KVTK_RULE_SNAPSHOT_FOLLOWS_WRITES + 1, "a rule each");
    if (rule < KVTK_RULE_NONE || rule > KVTK_RULE_SNAPSHOT_FOLLOWS_WRITES) return 0;
    kvtk::WithKitLock([rule] {
        C().broken = kRules[rule];
        for (auto &driver : C().drivers) driver->Break(kRules[rule]);
    });
    return 1;
}

extern "C" int kvtk_fail_call(const char *function, int nth, unsigned long error, int persistent) {
    // Building a std::string from null is undefined, so null is answered before the conversion.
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

// 0 is an override as well, not a way back to the system's answer; a detach or a new attach ends
// it.
extern "C" void kvtk_set_sector_bytes(unsigned long bytes) { kvtk::OverrideSectorBytes(static_cast<DWORD>(bytes)); }

extern "C" unsigned long kvtk_trace_count(void) {
    TraceLocked locked;
    return static_cast<unsigned long>(C().trace.size());
}

// The pointer outlives the lock: later lines do not move the string, and it stays valid until the
// trace is cleared, by kvtk_trace_clear, an attach or a detach.
extern "C" const char *kvtk_trace_line(unsigned long index) {
    TraceLocked locked;
    return index < C().trace.size() ? C().trace[index]->c_str() : nullptr;
}

extern "C" void kvtk_trace_clear(void) { ForgetTrace(); }

extern "C" unsigned long kvtk_open_handle_count(void) { return static_cast<unsigned long>(kvtk::OpenHandleCount()); }

extern "C" unsigned long kvtk_live_allocations(void) { return static_cast<unsigned long>(kvtk::LiveAllocations()); }
