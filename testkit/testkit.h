// The Windows test kit: takes over the system calls a loaded DLL makes through
// its import table, so that tests can count them, fail them, deny access, see
// leaks, and put the reference MonitorDriver behind the DLL's volume handles.
// The DLL itself carries no test hooks; calls of every other module of the
// process (the test's own included) are not touched.
//
// One DLL at a time. The hooks may run on any thread; the controls are meant
// to be used between the DLL's calls.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>

#include "refdriver/monitor_driver.h"
#include "testkit/import_patch.h"

namespace kvtk {

// The KERNEL32.dll functions the kit takes over when the DLL imports them:
// CreateFileA, ReadFile, WriteFile, SetFilePointer, DeleteFileA, CloseHandle,
// DeviceIoControl, GetDiskFreeSpaceA, OutputDebugStringA, HeapAlloc, HeapFree.
bool IsHookName(const std::string &function);

// Patches the DLL's imports of those functions. True when at least one import
// is now ours. Attaching the attached DLL again changes nothing; attaching
// another one detaches the first.
bool Attach(HMODULE dll);
// Restores every import and forgets all state: faults, denials, counters,
// tracked handles and blocks, the sink, the driver and the sector override.
// Call it before the DLL is unloaded.
void Detach();
HMODULE AttachedModule();
// The attached DLL imports this function and its slot points at the kit.
bool Hooked(const std::string &function);

// The volume a device name or root path names: a drive letter, or the
// "{...}" part of a volume GUID name.
struct VolumeName {
    char letter = 0; // 'A'..'Z', 0 when named by GUID
    std::string guid;
};
// "\\.\X:", "\\?\X:", "\\.\Volume{...}", "\\?\Volume{...}": the volume device
// itself, no file part (a trailing backslash is the root directory instead).
bool ParseVolumeDevice(const char *name, VolumeName *out);
// "X:\", "\\.\X:\", "\\?\X:\", "\\?\Volume{...}\", "\\.\Volume{...}\".
bool ParseVolumeRoot(const char *root, VolumeName *out);
// "{...}" of the volume GUID name of drive `letter`, or empty where the
// platform gives it none.
std::string VolumeGuidOf(char letter);

// Driver control codes (0x10700004..0x10700020) that the DLL sends on a
// handle it opened as the device of drive `letter` (or of that drive's volume
// GUID name) go to `driver` instead of the system; letter 0: on the device of
// every volume without a driver of its own (and every driver set before is
// dropped). Each volume has its own driver: setting one for a letter replaces
// only that letter's. Every other request goes to the system. The driver is
// not owned; null detaches it (letter 0: every driver).
void SetDriver(kvref::MonitorDriver *driver, char letter = 0);
// The same for any target of driver requests, such as a simulated machine's
// shared driver.
void SetDevice(kvref::RequestTarget *device, char letter = 0);
// The driver for letter 0 (or else the first one set); null when none is an
// in-process driver.
kvref::MonitorDriver *Driver();

// Called, under the kit's lock, for a volume that has no driver when the DLL
// first sends one a request (or DeviceFor asks): the target it returns (and
// the in-process driver behind it, if any) becomes that volume's from then
// on. Null: the request goes to the system. Detach forgets it.
using VolumeResolver = kvref::RequestTarget *(*)(const VolumeName &, kvref::MonitorDriver **);
void SetVolumeResolver(VolumeResolver resolver);
// The target of a volume's requests (resolved as for the DLL's), and its
// in-process driver, or null.
kvref::RequestTarget *DeviceFor(const VolumeName &volume, kvref::MonitorDriver **driver = nullptr);
// Runs work(context) under the lock the hooks take around each driver
// request, so that a driver is never used from two threads at once.
void WithKitLock(void (*work)(void *context), void *context);
template <class Work>
void WithKitLock(Work &&work) {
    using Callable = typename std::remove_reference<Work>::type;
    WithKitLock([](void *w) { (*static_cast<Callable *>(w))(); }, &work);
}

// The bytes-per-sector answer of GetDiskFreeSpaceA for the root of every
// volume that has a driver; 0 is allowed. The other answers
// stay the system's.
void OverrideSectorBytes(DWORD bytes);
void ClearSectorBytes();

// The nth call of `function` from now (1: the next) fails: the function's
// failure value, SetLastError(error), and the system is not called. With
// persistent, that call and every later one fails. Faults add up: several on
// one function each count down on their own. False for a name the kit does
// not take over.
bool FailCall(const std::string &function, int nth, DWORD error, bool persistent = false);
void ClearFaults();

// Calls of `function` made by the DLL since attaching or ResetCounters, failed
// ones included.
unsigned long CallCount(const std::string &function);
void ResetCounters();

// The DLL's CreateFileA of this name (compared as the DLL spells it, without
// regard to case) fails with ERROR_ACCESS_DENIED. Under Wine as root a
// read-only file still opens for writing; this is how a test gets the denial.
void DenyAccess(const std::string &path);
void ClearDenials();

// Handles the DLL opened with CreateFileA and has not closed with CloseHandle.
size_t OpenHandleCount();
// Blocks the DLL got from HeapAlloc and has not freed with HeapFree.
size_t LiveAllocations();

// Receives every OutputDebugStringA line of the DLL (the line still goes on to
// the system). Null detaches it.
void SetDebugSink(std::function<void(const char *)> sink);

// Faults, denials, counters and the sink cleared; tracked handles and blocks
// are kept, so that leaks still show; the driver stays.
void Reset();

} // namespace kvtk
