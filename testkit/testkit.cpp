#include "testkit/testkit.h"

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/fault_engine.h"

namespace kvtk {

namespace {

// The calls of the stand-in's list that the kit hooks (kit 1 in
// platform/calls.def): their enumerators, names and hook functions.
#define KVTK_IF_1(...) __VA_ARGS__
// The kit column of calls.def is pasted onto KVTK_IF_, so an entry with 0 expands to nothing and
// one with 1 to its argument.
#define KVTK_IF_0(...)
// Numbered from 0 without gaps. The name table and the hook table apply the same filter to the
// same list, so one index serves all three as well as the patches, counts and faults.
enum Hook {
#define KV_CALL(id, name, canFail, kit) KVTK_IF_##kit(k##id, )
#include "platform/calls.def"
#undef KV_CALL
    kHookCount
};

const char *const kHookNames[kHookCount] = {
#define KV_CALL(id, name, canFail, kit) KVTK_IF_##kit(name, )
#include "platform/calls.def"
#undef KV_CALL
};

int HookIndex(const std::string &function) {
    for (int i = 0; i < kHookCount; ++i)
        if (function == kHookNames[i]) return i;
    return -1;
}

// Where one volume's driver requests go.
struct Binding {
    bool any;         // every volume without a binding of its own
    char letter;      // 'A'..'Z'; 0 for a volume known only by its GUID name
    std::string guid; // "{...}" of the volume GUID name, where known
    // Borrowed: the kit never deletes it, so it has to outlive the binding.
    kvref::RequestTarget *device;
    kvref::MonitorDriver *driver; // the device, when it is an in-process driver
};

struct OpenedHandle {
    // When false, volume holds nothing useful and requests on the handle go to the system.
    bool volumeDevice;
    VolumeName volume;
};

struct State {
    State() { InitializeCriticalSection(&lock); }

    CRITICAL_SECTION lock;
    HMODULE module = nullptr;
    ImportPatch patches[kHookCount];
    unsigned long counts[kHookCount] = {};
    kvfault::FaultTable<kHookCount, DWORD> faults;
    std::vector<std::string> denied;
    // Holds only handles opened through the CreateFileA hook and not yet closed through the
    // CloseHandle hook.
    std::map<HANDLE, OpenedHandle> handles;
    std::set<void *> blocks;
    std::function<void(const char *)> sink;
    std::vector<Binding> bindings;
    VolumeResolver resolver = nullptr;
    bool overrideSectors = false;
    DWORD sectorBytes = 512;
};

// Never destroyed: the DLL may still call through the hooks while the
// process runs its exit code.
State &S() {
    static State *state = new State;
    return *state;
}

// A critical section may be entered again by the thread that owns it. A resolver or a WithKitLock
// callback, which run with the lock held, can therefore call the kit's functions.
class Locked {
public:
    Locked() { EnterCriticalSection(&S().lock); }
    ~Locked() { LeaveCriticalSection(&S().lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

// Our own bookkeeping must not change what the caller sees in the last error.
class KeepLastError {
public:
    // Declare it before Locked: destructors run in reverse, so the lock is left first and the
    // caller's error is put back last.
    KeepLastError() : error_(GetLastError()) {}
    ~KeepLastError() { SetLastError(error_); }
    KeepLastError(const KeepLastError &) = delete;
    KeepLastError &operator=(const KeepLastError &) = delete;

private:
    DWORD error_;
};

// Counts the call and decides whether it fails: true with the last error set
// to the fault's error.
bool Enter(Hook hook) {
    DWORD error = 0;
    bool fail = false;
    {
        Locked locked;
        State &s = S();
        ++s.counts[hook];
        fail = s.faults.Take(hook, &error);
    }
    if (fail) SetLastError(error);
    return fail;
}

// What the DLL's slot held before the kit: where a passed-through call goes.
template <class F>
F Original(Hook hook) {
    return reinterpret_cast<F>(S().patches[hook].Original());
}

bool SameText(const char *a, const char *b) {
    for (;; ++a, ++b) {
        const int x = tolower(static_cast<unsigned char>(*a));
        const int y = tolower(static_cast<unsigned char>(*b));
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

// *length is written only on a match. ParseVolumeRoot relies on this: with neither prefix present
// its offset stays 0 and parsing starts at the first character.
bool StartsWith(const char *text, const char *prefix, size_t *length) {
    const size_t n = strlen(prefix);
    if (strncmp(text, prefix, n) != 0) return false;
    *length = n;
    return true;
}

// "X:" or "Volume{...}" and what follows it.
const char *ParseVolumePart(const char *text, VolumeName *volume) {
    if (isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':') {
        volume->letter = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
        volume->guid.clear();
        return text + 2;
    }
    static const char kVolume[] = "volume{";
    // Compares the seven characters before the terminator. A shorter text differs at its own
    // terminator, so nothing beyond it is read.
    for (size_t i = 0; i + 1 < sizeof kVolume; ++i)
        if (tolower(static_cast<unsigned char>(text[i])) != kVolume[i]) return nullptr;
    // text + 6 is the opening brace. For "Volume{ab}\" the guid becomes "{ab}" and the result
    // points at the backslash; "{}" closes at text + 7 and is refused.
    const char *close = strchr(text + 6, '}');
    if (close == nullptr || close == text + 7) return nullptr;
    volume->letter = 0;
    volume->guid.assign(text + 6, close + 1);
    return close + 1;
}

// A volume named by letter is matched by letter alone, one named by GUID by GUID alone. A binding
// that knows both is found either way.
bool Names(const Binding &b, const VolumeName &volume) {
    if (volume.letter != 0) return b.letter == volume.letter;
    return !b.guid.empty() && SameText(volume.guid.c_str(), b.guid.c_str());
}

// The binding of a volume: its own, else the one for any volume, else one
// the resolver makes (kept from then on); null when there is none.
const Binding *BindingFor(State &s, const VolumeName &volume) {
    const Binding *any = nullptr;
    bool guidOnly = false;
    for (const Binding &b : s.bindings) {
        if (b.any) any = &b;
        else if (Names(b, volume)) return &b;
        else guidOnly = guidOnly || b.letter == 0;
    }
    // A volume first named by its GUID name and now by its letter is the same
    // volume: its binding learns the letter.
    if (guidOnly && volume.letter != 0) {
        const std::string guid = VolumeGuidOf(volume.letter);
        for (Binding &b : s.bindings)
            if (!b.any && b.letter == 0 && !guid.empty() && SameText(b.guid.c_str(), guid.c_str())) {
                b.letter = volume.letter;
                return &b;
            }
    }
    if (any != nullptr || s.resolver == nullptr) return any;
    Binding made{false, volume.letter, volume.guid, nullptr, nullptr};
    if (made.guid.empty() && made.letter != 0) made.guid = VolumeGuidOf(made.letter);
    made.device = s.resolver(volume, &made.driver);
    if (made.device == nullptr) return nullptr;
    s.bindings.push_back(made);
    return &s.bindings.back();
}

// ---- the hooks ----------------------------------------------------------

HANDLE WINAPI HookCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE tmpl) {
    if (Enter(kCreateFileA)) return INVALID_HANDLE_VALUE;
    if (name != nullptr) {
        bool denied = false;
        {
            Locked locked;
            // The whole string is compared without regard to case; another spelling of the same
            // path is not denied.
            for (const std::string &path : S().denied) denied = denied || SameText(path.c_str(), name);
        }
        if (denied) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    }
    HANDLE handle = Original<decltype(&CreateFileA)>(kCreateFileA)(name, access, share, security, disposition, flags, tmpl);
    if (handle != INVALID_HANDLE_VALUE) {
        // CreateFileA reports through the last error even on success: ERROR_ALREADY_EXISTS when it
        // opened a file that was there. The bookkeeping below must not lose that.
        KeepLastError keep;
        OpenedHandle opened{};
        opened.volumeDevice = ParseVolumeDevice(name, &opened.volume);
        Locked locked;
        // Assignment, not insertion: the system reuses handle values, and a leftover entry must
        // give way to the new one.
        S().handles[handle] = opened;
    }
    return handle;
}

BOOL WINAPI HookReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    if (Enter(kReadFile)) {
        // A real failing read reports zero bytes as well, so the caller does not see a stale
        // count.
        if (read != nullptr) *read = 0;
        return FALSE;
    }
    return Original<decltype(&ReadFile)>(kReadFile)(file, buffer, size, read, overlapped);
}

BOOL WINAPI HookWriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (Enter(kWriteFile)) {
        if (written != nullptr) *written = 0;
        return FALSE;
    }
    return Original<decltype(&WriteFile)>(kWriteFile)(file, buffer, size, written, overlapped);
}

DWORD WINAPI HookSetFilePointer(HANDLE file, LONG distance, PLONG high, DWORD method) {
    // This value can also be the low half of a valid position, so callers tell failure by the last
    // error, which Enter has set.
    if (Enter(kSetFilePointer)) return INVALID_SET_FILE_POINTER;
    return Original<decltype(&SetFilePointer)>(kSetFilePointer)(file, distance, high, method);
}

BOOL WINAPI HookDeleteFileA(LPCSTR name) {
    if (Enter(kDeleteFileA)) return FALSE;
    return Original<decltype(&DeleteFileA)>(kDeleteFileA)(name);
}

// Forgotten before the real close: once that returns, another thread's
// CreateFileA may get the same value, and its entry must not be erased here.
// A close that fails leaves the handle open, so it is known again.
BOOL WINAPI HookCloseHandle(HANDLE handle) {
    if (Enter(kCloseHandle)) return FALSE;
    OpenedHandle held{};
    bool known = false;
    {
        KeepLastError keep;
        Locked locked;
        auto found = S().handles.find(handle);
        if (found != S().handles.end()) {
            held = found->second;
            known = true;
            S().handles.erase(found);
        }
    }
    const BOOL closed = Original<decltype(&CloseHandle)>(kCloseHandle)(handle);
    if (!closed && known) {
        KeepLastError keep;
        Locked locked;
        S().handles[handle] = held;
    }
    return closed;
}

BOOL WINAPI HookDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                LPDWORD returned, LPOVERLAPPED overlapped) {
    if (Enter(kDeviceIoControl)) return FALSE;
    if (kv::RequestOf(code) != 0) {
        Locked locked;
        State &s = S();
        auto opened = s.handles.find(device);
        const Binding *binding = opened != s.handles.end() && opened->second.volumeDevice
                                     ? BindingFor(s, opened->second.volume)
                                     : nullptr;
        if (binding != nullptr) {
            // The driver sees the caller's count, which a failed call may leave as it was.
            uint32_t got = returned != nullptr ? *returned : 0, error = 0;
            const bool ok = binding->device->Control(code, in, inSize, out, outSize, &got, &error);
            if (returned != nullptr) *returned = got;
            if (!ok) SetLastError(error);
            return ok ? TRUE : FALSE;
        }
    }
    return Original<decltype(&DeviceIoControl)>(kDeviceIoControl)(device, code, in, inSize, out, outSize, returned,
                                                        overlapped);
}

BOOL WINAPI HookGetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                                  LPDWORD freeClusters, LPDWORD totalClusters) {
    if (Enter(kGetDiskFreeSpaceA)) return FALSE;
    const BOOL ok = Original<decltype(&GetDiskFreeSpaceA)>(kGetDiskFreeSpaceA)(root, sectorsPerCluster, bytesPerSector,
                                                                     freeClusters, totalClusters);
    if (ok && bytesPerSector != nullptr) {
        KeepLastError keep;
        VolumeName volume;
        const bool isRoot = ParseVolumeRoot(root, &volume);
        Locked locked;
        State &s = S();
        // Only volumes with a binding get the overridden size. The flag is tested first, so
        // without an override no lookup takes place and the resolver is not called.
        if (s.overrideSectors && isRoot && BindingFor(s, volume) != nullptr) *bytesPerSector = s.sectorBytes;
    }
    return ok;
}

void WINAPI HookOutputDebugStringA(LPCSTR line) {
    if (Enter(kOutputDebugStringA)) return; // the line is lost
    // A copy, so that SetDebugSink can replace the stored sink while this one is running.
    std::function<void(const char *)> sink;
    {
        KeepLastError keep;
        Locked locked;
        sink = S().sink;
    }
    // Outside the lock: a sink may do anything, calling into the DLL included.
    if (sink && line != nullptr) sink(line);
    Original<decltype(&OutputDebugStringA)>(kOutputDebugStringA)(line);
}

LPVOID WINAPI HookHeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (Enter(kHeapAlloc)) return nullptr;
    void *block = Original<decltype(&HeapAlloc)>(kHeapAlloc)(heap, flags, bytes);
    if (block != nullptr) {
        KeepLastError keep;
        Locked locked;
        // Only the attached module's slots are patched, so the set's own allocation does not come
        // back into this hook as long as the kit lies outside that module.
        S().blocks.insert(block);
    }
    return block;
}

BOOL WINAPI HookHeapFree(HANDLE heap, DWORD flags, LPVOID block) {
    // The block is not freed and stays in the live count.
    if (Enter(kHeapFree)) return FALSE;
    const BOOL freed = Original<decltype(&HeapFree)>(kHeapFree)(heap, flags, block);
    if (freed) {
        KeepLastError keep;
        Locked locked;
        S().blocks.erase(block);
    }
    return freed;
}

void *const kHooks[kHookCount] = {
#define KV_CALL(id, name, canFail, kit) KVTK_IF_##kit(reinterpret_cast<void *>(&Hook##id), )
#include "platform/calls.def"
#undef KV_CALL
};

// Needs the lock. Patches and module are left alone; Detach deals with those before it calls this.
void ForgetAll(State &s) {
    for (unsigned long &count : s.counts) count = 0;
    s.faults.Clear();
    s.denied.clear();
    s.handles.clear();
    s.blocks.clear();
    s.sink = nullptr;
    s.bindings.clear();
    s.resolver = nullptr;
    s.overrideSectors = false;
    s.sectorBytes = 512;
}

} // namespace

bool IsHookName(const std::string &function) { return HookIndex(function) >= 0; }

bool Attach(HMODULE dll) {
    if (dll == nullptr) return false;
    // Attaching again to the same module keeps all settings and counts.
    if (AttachedModule() == dll) return true;
    Detach();
    Locked locked;
    State &s = S();
    // Install stands before the || so that it runs for every hook, even after one has succeeded.
    // One import found is enough for success; Hooked tells which ones were.
    bool any = false;
    for (int i = 0; i < kHookCount; ++i)
        any = s.patches[i].Install(dll, "KERNEL32.dll", kHookNames[i], kHooks[i]) || any;
    if (any) s.module = dll;
    return any;
}

void Detach() {
    Locked locked;
    State &s = S();
    // Slots are put back before the records go, so the DLL calls the system directly again.
    for (ImportPatch &patch : s.patches) patch.Restore();
    s.module = nullptr;
    ForgetAll(s);
}

HMODULE AttachedModule() {
    Locked locked;
    return S().module;
}

// False both for a name the kit does not know and for a function the attached DLL does not import
// by name.
bool Hooked(const std::string &function) {
    const int index = HookIndex(function);
    if (index < 0) return false;
    Locked locked;
    return S().patches[index].Installed();
}

bool ParseVolumeDevice(const char *name, VolumeName *out) {
    if (name == nullptr) return false;
    size_t prefix = 0;
    if (!StartsWith(name, "\\\\.\\", &prefix) && !StartsWith(name, "\\\\?\\", &prefix)) return false;
    VolumeName volume;
    const char *rest = ParseVolumePart(name + prefix, &volume);
    // Nothing may follow: "\\.\C:" names the device, while "\\.\C:\" is its root directory and is
    // left to ParseVolumeRoot.
    if (rest == nullptr || *rest != '\0') return false;
    if (out != nullptr) *out = volume;
    return true;
}

bool ParseVolumeRoot(const char *root, VolumeName *out) {
    if (root == nullptr) return false;
    size_t prefix = 0;
    const bool device = StartsWith(root, "\\\\.\\", &prefix) || StartsWith(root, "\\\\?\\", &prefix);
    VolumeName volume;
    const char *rest = ParseVolumePart(root + prefix, &volume);
    // Exactly one backslash must remain: "C:\" passes, "C:" and "C:\dir" do not.
    if (rest == nullptr || strcmp(rest, "\\") != 0) return false;
    if (!device && volume.letter == 0) return false; // "Volume{...}\" alone is a relative path
    if (out != nullptr) *out = volume;
    return true;
}

std::string VolumeGuidOf(char letter) {
    if (!isalpha(static_cast<unsigned char>(letter))) return std::string();
    // The call demands the trailing backslash. It answers in the form "\\?\Volume{...}\", which
    // ParseVolumeRoot takes apart.
    const char root[] = {letter, ':', '\\', '\0'};
    char name[MAX_PATH] = {};
    if (!GetVolumeNameForVolumeMountPointA(root, name, sizeof name)) return std::string();
    VolumeName volume;
    if (!ParseVolumeRoot(name, &volume) || volume.guid.empty()) return std::string();
    return volume.guid;
}

namespace {

void Bind(kvref::RequestTarget *device, kvref::MonitorDriver *driver, char letter) {
    const char upper = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
    // Asked before the lock is taken, so hooks on other threads do not wait for the system's
    // answer.
    std::string guid = device != nullptr && letter != 0 ? VolumeGuidOf(upper) : std::string();
    Locked locked;
    std::vector<Binding> &bindings = S().bindings;
    // Letter 0 stands for any volume and drops every earlier binding, those for single letters
    // included. Bind single letters after it.
    if (letter == 0) {
        bindings.clear();
    } else {
        // Erasing moves the next element to index i, so i advances only past an element that is
        // kept.
        for (size_t i = 0; i < bindings.size();)
            if (!bindings[i].any && bindings[i].letter == upper) bindings.erase(bindings.begin() + i);
            else ++i;
    }
    // A null device only removes: the old binding is gone and none takes its place.
    if (device != nullptr) bindings.push_back(Binding{letter == 0, upper, std::move(guid), device, driver});
}

} // namespace

void SetDevice(kvref::RequestTarget *device, char letter) { Bind(device, nullptr, letter); }

// The same object goes in twice, as the device that answers requests and as the typed pointer that
// Driver and DeviceFor hand out. After SetDevice that typed pointer is null.
void SetDriver(kvref::MonitorDriver *driver, char letter) { Bind(driver, driver, letter); }

void SetVolumeResolver(VolumeResolver resolver) {
    Locked locked;
    S().resolver = resolver;
}

// Not a pure query: for a volume without a binding it may call the resolver and keep what it
// makes.
kvref::RequestTarget *DeviceFor(const VolumeName &volume, kvref::MonitorDriver **driver) {
    Locked locked;
    const Binding *binding = BindingFor(S(), volume);
    if (driver != nullptr) *driver = binding != nullptr ? binding->driver : nullptr;
    return binding != nullptr ? binding->device : nullptr;
}

// Null also when the chosen binding holds a device that is not an in-process driver.
kvref::MonitorDriver *Driver() {
    Locked locked;
    for (const Binding &b : S().bindings)
        if (b.any) return b.driver;
    return S().bindings.empty() ? nullptr : S().bindings.front().driver;
}

// While work runs, driver requests that the DeviceIoControl hook answers wait, so it can look at
// or change a driver between two requests.
void WithKitLock(void (*work)(void *context), void *context) {
    Locked locked;
    work(context);
}

void OverrideSectorBytes(DWORD bytes) {
    Locked locked;
    S().overrideSectors = true;
    S().sectorBytes = bytes;
}

void ClearSectorBytes() {
    Locked locked;
    S().overrideSectors = false;
    S().sectorBytes = 512;
}

// error is what the failing hook leaves as the last error. An unknown name arms nothing.
bool FailCall(const std::string &function, int nth, DWORD error, bool persistent) {
    const int index = HookIndex(function);
    if (index < 0) return false;
    Locked locked;
    S().faults.Arm(static_cast<size_t>(index), nth, error, persistent);
    return true;
}

void ClearFaults() {
    Locked locked;
    S().faults.Clear();
}

unsigned long CallCount(const std::string &function) {
    const int index = HookIndex(function);
    if (index < 0) return 0;
    Locked locked;
    return S().counts[index];
}

void ResetCounters() {
    Locked locked;
    for (unsigned long &count : S().counts) count = 0;
}

void DenyAccess(const std::string &path) {
    Locked locked;
    S().denied.push_back(path);
}

void ClearDenials() {
    Locked locked;
    S().denied.clear();
}

size_t OpenHandleCount() {
    Locked locked;
    return S().handles.size();
}

// Blocks allocated through the hook since attaching and not freed through it; blocks from before
// Attach are not counted.
size_t LiveAllocations() {
    Locked locked;
    return S().blocks.size();
}

void SetDebugSink(std::function<void(const char *)> sink) {
    Locked locked;
    S().sink = std::move(sink);
}

// Lighter than Detach: patches, bindings, resolver, sector override and the open handles and
// blocks all stay. Leak counts thus carry on across a Reset.
void Reset() {
    Locked locked;
    State &s = S();
    for (unsigned long &count : s.counts) count = 0;
    s.faults.Clear();
    s.denied.clear();
    s.sink = nullptr;
}

} // namespace kvtk
