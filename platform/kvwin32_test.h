// Test controls of the Win32 stand-in: volumes, fault injection, counters and
// the debugger sink. Every call of the stand-in goes through one place that
// consults these controls, so a test can fail any call, once or from then on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kvwin32.h"

#define KV_PLATFORM_CXX __attribute__((visibility("default")))

namespace kvw {

// The target of device control requests sent on a volume handle. Codes other
// than the file system's own (FSCTL_SET_COMPRESSION) go here. Returns the call's
// BOOL; on FALSE, *error becomes the thread's last error.
class KV_PLATFORM_CXX DeviceControlTarget {
public:
    virtual ~DeviceControlTarget();
    virtual BOOL Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD *returned,
                         DWORD *error) = 0;
};

struct VolumeConfig {
    char letter = 'Q';            // drive letter, upper or lower case
    std::string guid;             // "{...}" part of \\?\Volume{...}; empty: none
    std::string rootDir;          // host directory holding the volume's root
    DWORD bytesPerSector = 512;   // GetDiskFreeSpaceA answer; 0 is allowed (tests)
    bool supportsCompression = false;
    DeviceControlTarget *device = nullptr; // not owned; may be null
};

// Maps letter and GUID name to the volume. Mounting the same letter again
// replaces it.
KV_PLATFORM_CXX void MountVolume(const VolumeConfig &config);
KV_PLATFORM_CXX void UnmountAll();

// Names are the Win32 function names ("CreateFileA", "DeviceIoControl", ...,
// "HeapAlloc"). The nth call from now (1 or less = the next) fails with error; with
// persistent, that call and every later one fails. A failing call returns the
// function's failure value and sets the last error.
KV_PLATFORM_CXX void FailCall(const std::string &function, int nth, DWORD error, bool persistent = false);
// Calls counted since the last ResetCounters/ResetAll.
KV_PLATFORM_CXX unsigned long CallCount(const std::string &function);
KV_PLATFORM_CXX void ClearFaults();

// CreateFileA of this host-visible path (as the caller spells it, compared
// without regard to case) fails with ERROR_ACCESS_DENIED.
KV_PLATFORM_CXX void DenyAccess(const std::string &path);

KV_PLATFORM_CXX size_t OpenHandleCount();    // handles from CreateFileA not yet closed
KV_PLATFORM_CXX size_t LiveAllocations();    // HeapAlloc blocks not yet freed

using DebugSink = std::function<void(const char *)>;
// With no sink attached a line is lost, as on the platform.
KV_PLATFORM_CXX void SetDebugSink(DebugSink sink);

// The arguments of each call, for tests that check how a call was made. Only
// CreateFileA, ReadFile, WriteFile, SetFilePointer, DeleteFileA,
// DeviceIoControl, GetDiskFreeSpaceA and HeapAlloc are recorded, failed calls
// included, while recording is on (off after ResetAll).
struct RecordedCall {
    std::string function;       // Win32 name
    std::string name;           // the path argument, where the call takes one
    std::vector<uint64_t> args; // the other arguments in order; see platform/README.md
    std::vector<uint8_t> input; // DeviceIoControl: the input buffer's bytes
};
KV_PLATFORM_CXX void RecordCalls(bool on); // on: starts an empty record
KV_PLATFORM_CXX std::vector<RecordedCall> RecordedCalls();

// The disk record, for crash tests in SQLite's manner: every change that
// reaches the host's files through the stand-in, in order, with what the
// platform promises about its durability. A write is durable once a flush of
// its file follows; a name (create, move, delete) once its folder is flushed,
// which a move with MOVEFILE_WRITE_THROUGH does before it returns. A test
// replays any prefix and, for the changes not yet durable, any way a crash
// can lose, reorder or tear them.
struct DiskEvent {
    enum Kind {
        Create,      // a new empty file: `file` under `path`
        Truncate,    // `file` cut to 0 bytes (CREATE_ALWAYS or TRUNCATE_EXISTING of an existing file)
        Write,       // `bytes` at `offset` of `file`
        Flush,       // FlushFileBuffers of `file`: its writes are on the disk
        Move,        // `path` renamed to `to` (replacing it)
        Delete,      // `path` removed
        FolderFlush, // the folder `path`: its names are on the disk
    } kind;
    uint64_t file = 0;   // the file: a number per file made, kept while it exists
    std::string path;    // host path (a folder for FolderFlush)
    std::string to;      // Move: the new host path
    uint64_t offset = 0; // Write
    std::vector<uint8_t> bytes;
};
KV_PLATFORM_CXX void RecordDisk(bool on); // on: starts an empty record
KV_PLATFORM_CXX std::vector<DiskEvent> DiskEvents();

KV_PLATFORM_CXX void ResetCounters();
// Unmounts, clears faults, denials, counters, the records and the sink; closes nothing (open
// handles stay counted so that leaks show).
KV_PLATFORM_CXX void ResetAll();

} // namespace kvw
