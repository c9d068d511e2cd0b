// Test surroundings under Windows: the real Kestrovan.dll from the program's
// own folder, the real system, and the test kit on the DLL's imports for the
// reference driver, faults and counters. Drive Q: is the harness's volume: a
// real folder whose root the tests own.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/env.h"
#include "testkit/testkit.h"
#include "tests/support/windows_folder.h"

namespace kvtest {

namespace {

constexpr char kLetter = 'Q';
const char kRoot[] = "Q:\\";

struct Module {
    HMODULE dll = nullptr;
    VXCreateObjectFn createObject = nullptr;
    VXCanUnloadNowFn canUnloadNow = nullptr;
};

[[noreturn]] void Fatal(const std::string &what) {
    fprintf(stderr, "kvtest: %s\n", what.c_str());
    fflush(stderr);
    std::abort();
}

// GetProcAddress's type says nothing of the export's: a plain function
// pointer, cast once more by the caller.
using AnyFunction = void (*)();
AnyFunction Export(HMODULE dll, const char *name) { return reinterpret_cast<AnyFunction>(GetProcAddress(dll, name)); }

// Loaded once and never unloaded: the kit's patches live in its import table.
const Module &Loaded() {
    static const Module module = [] {
        char path[MAX_PATH] = {};
        const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
        if (length == 0 || length >= sizeof path) Fatal("cannot find the test program's own path");
        std::string dll(path, length);
        dll.erase(dll.find_last_of("\\/") + 1);
        dll += "Kestrovan.dll";

        Module m;
        m.dll = LoadLibraryA(dll.c_str());
        if (m.dll == nullptr) Fatal("cannot load " + dll + " (error " + std::to_string(GetLastError()) + ")");
        m.createObject = reinterpret_cast<VXCreateObjectFn>(Export(m.dll, "VXCreateObject"));
        m.canUnloadNow = reinterpret_cast<VXCanUnloadNowFn>(Export(m.dll, "VXCanUnloadNow"));
        if (m.createObject == nullptr || m.canUnloadNow == nullptr) Fatal(dll + " lacks VXCreateObject or VXCanUnloadNow");
        if (!kvtk::Attach(m.dll)) Fatal("the test kit cannot patch the imports of " + dll);
        return m;
    }();
    return module;
}

// A name the kit does not take over would make a fault that never fires or a
// count that is always 0: a test that passes for the wrong reason.
void RequireHookName(const std::string &function) {
    if (!kvtk::IsHookName(function)) Fatal("the test kit does not take over " + function);
}

void EmptyTestVolume() {
    // Never touch a drive the harness did not map.
    if (GetDriveTypeA(kRoot) == DRIVE_NO_ROOT_DIR) Fatal("drive Q: is not mapped (run through scripts/wine-run)");
    EmptyFolder(kRoot);
}

struct Mounted {
    std::unique_ptr<kvref::MonitorDriver> driver;
    Volume volume;
};

// Never destroyed at exit: the kit may still point at the driver then.
std::unique_ptr<Mounted> &Current() {
    static auto *mounted = new std::unique_ptr<Mounted>;
    return *mounted;
}

} // namespace

VXCreateObjectFn CreateObject() { return Loaded().createObject; }
VXCanUnloadNowFn CanUnloadNow() { return Loaded().canUnloadNow; }

Volume &MountVolume(uint64_t sectors, DWORD bytesPerSector) {
    Loaded();
    UnmountVolume();
    EmptyTestVolume();
    std::unique_ptr<Mounted> &mounted = Current();
    mounted = std::make_unique<Mounted>();
    mounted->driver = std::make_unique<kvref::MonitorDriver>(sectors);
    mounted->driver->SetLogLimit(kvref::MonitorDriver::kDefaultLogLimit); // the tests read the requests
    kvtk::SetDriver(mounted->driver.get(), kLetter);
    // Wine answers 512 for every volume; other sizes come from the kit.
    if (bytesPerSector != 512) kvtk::OverrideSectorBytes(bytesPerSector);
    mounted->volume = Volume{kLetter, kRoot, "Q:\\QZMONBMP.SYS", mounted->driver.get()};
    return mounted->volume;
}

void UnmountVolume() {
    std::unique_ptr<Mounted> &mounted = Current();
    if (!mounted) return;
    kvtk::SetDriver(nullptr);
    kvtk::ClearSectorBytes();
    mounted.reset();
    EmptyTestVolume();
}

// Only a name through which the whole volume is reachable counts. Wine names
// every drive's volume and opens its device by that name, but resolves no file
// below it (its root has no attributes, a file in it is "not found"): the
// module could open the volume and never make its bitmap file there.
std::string VolumeGuidPath() {
    const std::string guid = kvtk::VolumeGuidOf(kLetter);
    if (guid.empty()) return std::string();
    const std::string root = "\\\\?\\Volume" + guid + "\\";
    return GetFileAttributesA(root.c_str()) != INVALID_FILE_ATTRIBUTES ? root : std::string();
}

void FailCall(const std::string &function, int nth, DWORD error, bool persistent) {
    Loaded();
    RequireHookName(function);
    kvtk::FailCall(function, nth, error, persistent);
}

unsigned long CallCount(const std::string &function) {
    Loaded();
    RequireHookName(function);
    return kvtk::CallCount(function);
}

void ResetCounters() {
    Loaded();
    kvtk::ResetCounters();
}

void ClearFaults() {
    Loaded();
    kvtk::ClearFaults();
}

void DenyAccess(const std::string &path) {
    Loaded();
    kvtk::DenyAccess(path);
}

size_t OpenHandleCount() {
    Loaded();
    return kvtk::OpenHandleCount();
}

size_t LiveAllocations() {
    Loaded();
    return kvtk::LiveAllocations();
}

void SetDebugSink(std::function<void(const char *)> sink) {
    Loaded();
    kvtk::SetDebugSink(std::move(sink));
}

void ResetAll() {
    Loaded();
    kvtk::Reset();
}

} // namespace kvtest
