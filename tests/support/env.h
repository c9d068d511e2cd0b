// What a module test needs from its surroundings, the same natively (the Win32
// stand-in, the module linked in) and under Windows (the real Kestrovan.dll,
// the real system, the reference driver attached through the DLL's imports).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kestrovan/kestrovan.h"
#include "refdriver/monitor_driver.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "kvwin32.h"
#endif

namespace kvtest {

// The module's exports (resolved with GetProcAddress under Windows).
VXCreateObjectFn CreateObject();
VXCanUnloadNowFn CanUnloadNow();

// A new monitor from the module's creator; the creator reference taken for it
// is released again, so ModuleRefCount rises by exactly one.
IDiskMonitor *NewMonitor();

// The test volume: drive letter Q. Its root is a real, empty folder; request
// codes on its volume handle reach `driver`. Mounting again replaces the
// volume (new driver, root emptied).
struct Volume {
    char letter;              // 'Q'
    std::string drivePath;    // "Q:\\" : for OpenVolume
    std::string bitmapFile;   // "Q:\\QZMONBMP.SYS" as the test itself opens it
    kvref::MonitorDriver *driver;
};
// sectors: the length the driver reports; bytesPerSector: the answer of
// GetDiskFreeSpaceA for the volume root (0 allowed).
Volume &MountVolume(uint64_t sectors, DWORD bytesPerSector = 512);
void UnmountVolume();
// "\\?\Volume{GUID}\" of the test volume, or empty where the platform gives
// the test drive no volume name.
std::string VolumeGuidPath();

// Faults and counters on the module's own system calls, by Win32 name
// ("CreateFileA", "DeleteFileA", "HeapAlloc", ...): the nth call from now fails
// with error (persistent: and every later one).
void FailCall(const std::string &function, int nth, DWORD error, bool persistent = false);
unsigned long CallCount(const std::string &function);  // since ResetCounters
void ResetCounters();
void ClearFaults();
// The module's CreateFileA of this path (as the module spells it) is denied.
void DenyAccess(const std::string &path);

size_t OpenHandleCount();  // files and devices the module opened and holds
size_t LiveAllocations();  // the module's heap blocks not freed

#ifndef _WIN32
// Native only: the test volume's device stands between the module and the
// driver. Each patch overwrites bytes of every later reply to `request` (1..8)
// after the driver answered, until ResetAll; LastReply is the reply to the
// latest such request as the module received it (empty before one).
void PatchReply(int request, size_t offset, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> LastReply(int request);
#endif

// Debugger lines of the module; with none attached they are lost.
void SetDebugSink(std::function<void(const char *)> sink);

// Clears faults, denials, counters and the sink.
void ResetAll();

} // namespace kvtest
