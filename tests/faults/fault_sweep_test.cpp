// Every platform call of every operation failed in turn, countdown style: the
// nth call of one function fails (once, or from then on) with an error that
// call really gives, for n = 1, 2, ... until a run injects nothing. The calls an
// operation makes are written down as steps, in order; each step knows what its
// failure must lead to. After each run: that code, the state it leaves (checked
// by the next operation), nothing left behind once the monitor is released, a
// foreign file unchanged. The same source runs natively and under Wine.
#include <map>
#include <sstream>

#include "tests/module/monitor_fixture.h"

namespace kvtest {
namespace {

using namespace kv;

constexpr uint32_t kSweepBitmapBytes = (1u << 21) / 8; // MonitorTest's volume, granularity 1

// What a step's failure leads to; Clean: the result of the run without faults.
enum class Step {
    Volume1, Length1, NameAlloc, Existing, Seek, Read, CloseExisting, CloseForeign, Delete, Create, Compression,
    NameFree, DiskFree, Length2, DataAlloc, Write, DataFree, CloseNew, // opening
    Pause, Tag, Send, SendStatus, Trace, ReturnBitmap, LengthRequest, // monitor operations
    CloseVolume, ObjectFree, ObjectAlloc,
};

struct Call {
    const char *function;
    Step step;
};

// The errors each call really gives.
const std::map<std::string, std::vector<DWORD>> kErrors = {
    {"CreateFileA", {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}},
    {"ReadFile", {ERROR_ACCESS_DENIED, 38 /* ERROR_HANDLE_EOF */}},
    {"WriteFile", {ERROR_DISK_FULL, ERROR_ACCESS_DENIED}},
    {"SetFilePointer", {ERROR_NEGATIVE_SEEK}},
    {"DeleteFileA", {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}},
    {"CloseHandle", {ERROR_INVALID_HANDLE}},
    {"DeviceIoControl", {1 /* ERROR_INVALID_FUNCTION */, 31 /* ERROR_GEN_FAILURE */}},
    {"GetDiskFreeSpaceA", {3 /* ERROR_PATH_NOT_FOUND */, 21 /* ERROR_NOT_READY */}},
    {"HeapAlloc", {8 /* ERROR_NOT_ENOUGH_MEMORY */}},
    {"HeapFree", {87 /* ERROR_INVALID_PARAMETER */}},
    {"OutputDebugStringA", {31}},
};

enum class Before { NoFile, OwnFile, ForeignFile, HeldFile, ReadOnlyOwnFile, Opened, OpenedTracking };

struct Scenario {
    const char *name;
    Before setup;
    std::vector<Call> calls; // the clean run's platform calls, in order
    std::function<ResultCode(IDiskMonitor *)> operation;
    bool opens; // an open: the result decides `opened`
};

ResultCode OpenQ(IDiskMonitor *m) { return m->OpenVolume("Q:\\"); }

const std::vector<Call> kOpenNoFile = {
    {"CreateFileA", Step::Volume1},  {"DeviceIoControl", Step::Length1}, {"HeapAlloc", Step::NameAlloc},
    {"CreateFileA", Step::Existing}, {"CreateFileA", Step::Create},      {"DeviceIoControl", Step::Compression},
    {"HeapFree", Step::NameFree},    {"GetDiskFreeSpaceA", Step::DiskFree}, {"DeviceIoControl", Step::Length2},
    {"HeapAlloc", Step::DataAlloc},  {"WriteFile", Step::Write},         {"HeapFree", Step::DataFree},
    {"CloseHandle", Step::CloseNew},
};
const std::vector<Call> kOpenOwnFile = {
    {"CreateFileA", Step::Volume1},  {"DeviceIoControl", Step::Length1}, {"HeapAlloc", Step::NameAlloc},
    {"CreateFileA", Step::Existing}, {"SetFilePointer", Step::Seek},     {"ReadFile", Step::Read},
    {"CloseHandle", Step::CloseExisting}, {"DeleteFileA", Step::Delete}, {"CreateFileA", Step::Create},
    {"DeviceIoControl", Step::Compression}, {"HeapFree", Step::NameFree}, {"GetDiskFreeSpaceA", Step::DiskFree},
    {"DeviceIoControl", Step::Length2}, {"HeapAlloc", Step::DataAlloc}, {"WriteFile", Step::Write},
    {"HeapFree", Step::DataFree},    {"CloseHandle", Step::CloseNew},
};
const std::vector<Call> kOpenForeignFile = {
    {"CreateFileA", Step::Volume1},  {"DeviceIoControl", Step::Length1}, {"HeapAlloc", Step::NameAlloc},
    {"CreateFileA", Step::Existing}, {"SetFilePointer", Step::Seek},     {"ReadFile", Step::Read},
    {"HeapFree", Step::NameFree},    {"CloseHandle", Step::CloseForeign},
};
const std::vector<Call> kOpenHeldFile = {
    {"CreateFileA", Step::Volume1},  {"DeviceIoControl", Step::Length1}, {"HeapAlloc", Step::NameAlloc},
    {"CreateFileA", Step::Existing}, {"CreateFileA", Step::Create},      {"HeapFree", Step::NameFree},
};
#ifdef _WIN32
// As root under Wine a read-only file opens for writing; its delete fails.
const std::vector<Call> kOpenReadOnlyFile = {
    {"CreateFileA", Step::Volume1},  {"DeviceIoControl", Step::Length1}, {"HeapAlloc", Step::NameAlloc},
    {"CreateFileA", Step::Existing}, {"SetFilePointer", Step::Seek},     {"ReadFile", Step::Read},
    {"CloseHandle", Step::CloseExisting}, {"DeleteFileA", Step::Delete}, {"HeapFree", Step::NameFree},
};
constexpr bool kReadOnlyDeletes = false;
#else
const std::vector<Call> kOpenReadOnlyFile = {
    {"CreateFileA", Step::Volume1}, {"DeviceIoControl", Step::Length1}, {"HeapAlloc", Step::NameAlloc},
    {"CreateFileA", Step::Existing}, {"HeapFree", Step::NameFree},
};
#endif

std::vector<Scenario> Scenarios() {
    return {
        {"OpenVolume, no file", Before::NoFile, kOpenNoFile, OpenQ, true},
        {"OpenVolume, own file", Before::OwnFile, kOpenOwnFile, OpenQ, true},
        {"OpenVolume, foreign file", Before::ForeignFile, kOpenForeignFile, OpenQ, true},
        {"OpenVolume, held file", Before::HeldFile, kOpenHeldFile, OpenQ, true},
        {"OpenVolume, read-only own file", Before::ReadOnlyOwnFile, kOpenReadOnlyFile, OpenQ, true},
        {"OpenDrive, no file", Before::NoFile, kOpenNoFile, [](IDiskMonitor *m) { return m->OpenDrive('Q'); }, true},
        {"OpenVolume, reopened", Before::Opened,
         [] {
             std::vector<Call> calls = {{"CloseHandle", Step::CloseVolume}};
             calls.insert(calls.end(), kOpenOwnFile.begin(), kOpenOwnFile.end());
             return calls;
         }(),
         OpenQ, true},
        {"CloseVolume", Before::Opened, {{"CloseHandle", Step::CloseVolume}},
         [](IDiskMonitor *m) { return m->CloseVolume(); }, true},
        {"MonitorRequest1", Before::Opened, {{"DeviceIoControl", Step::Pause}, {"DeviceIoControl", Step::Tag}},
         [](IDiskMonitor *m) {
             uint32_t value = 0;
             return m->MonitorRequest1(5, 0, &value);
         },
         false},
        {"MonitorRequest8", Before::Opened, {{"DeviceIoControl", Step::Send}},
         [](IDiskMonitor *m) { return m->MonitorRequest8(); }, false},
        {"MonitorRequest4", Before::Opened, {{"DeviceIoControl", Step::Send}},
         [](IDiskMonitor *m) { return m->MonitorRequest4(); }, false},
        {"MonitorRequest7", Before::Opened, {{"DeviceIoControl", Step::SendStatus}},
         [](IDiskMonitor *m) { return m->MonitorRequest7(1); }, false},
        {"GetMonitorBitmapInfo", Before::OpenedTracking,
         {{"DeviceIoControl", Step::Send}, {"OutputDebugStringA", Step::Trace}},
         [](IDiskMonitor *m) {
             MonitorBitmapInfo info;
             return m->GetMonitorBitmapInfo(&info);
         },
         false},
        {"GetMonitorBitmap", Before::OpenedTracking,
         {{"DeviceIoControl", Step::Send}, {"OutputDebugStringA", Step::Trace},
          {"DeviceIoControl", Step::ReturnBitmap}},
         [](IDiskMonitor *m) {
             std::vector<uint8_t> buffer(kSweepBitmapBytes);
             return m->GetMonitorBitmap(buffer.data(), kSweepBitmapBytes);
         },
         false},
        {"GetVolumeLength", Before::Opened, {{"DeviceIoControl", Step::LengthRequest}},
         [](IDiskMonitor *m) {
             uint64_t length = 0;
             return m->GetVolumeLength(&length);
         },
         false},
    };
}

// The expected result when the step fails with `error`; clean: the result
// without faults. From the order of the checks of each operation.
ResultCode Expected(const Scenario &s, Step step, DWORD error, bool persistent, ResultCode clean) {
    const bool denied = error == ERROR_ACCESS_DENIED;
    switch (step) {
    case Step::Volume1: return denied && !persistent ? clean : kOpenFailed; // the second attempt
    case Step::Length1: return kOpenNoGranularity;
    case Step::NameAlloc: return kFileNameAlloc;
    case Step::Existing:
        if (denied) return kFileAccessDenied;
        // Any other error: on to CREATE_NEW, which fails where the file exists.
        return s.setup == Before::NoFile && !persistent ? clean : kFileCreate;
    case Step::Seek: return clean; // not examined
    case Step::Read:
        // Unreadable counts as the module's own: closed and deleted; the read's
        // error is still the thread's last error after the delete.
#ifdef _WIN32
        if (s.setup == Before::ReadOnlyOwnFile) return kFileDelete;
#endif
        return denied ? kFileAccessDenied : kOk;
    case Step::CloseExisting: return kFileDelete; // the handle still holds the file, share mode 0
    case Step::CloseForeign: return clean;
    case Step::Delete: return kFileDelete;
    case Step::Create: return kFileCreate;
    case Step::Compression: return persistent ? kFileNoSize : clean; // then the length request fails too
    case Step::NameFree: case Step::DataFree: case Step::CloseNew: return clean;
    case Step::DiskFree: case Step::Length2: return kFileNoSize;
    case Step::DataAlloc: return kFileDataAlloc;
    case Step::Write: return kFileWrite;
    case Step::Pause: return persistent ? kRequest1ShortReply : kOk; // request 7's outcome is ignored
    case Step::Tag: return kRequest1ShortReply; // a failed call returns no bytes
    case Step::Send:
        if (s.name == std::string("MonitorRequest8")) return kRequest8Failed;
        if (s.name == std::string("MonitorRequest4")) return kRequest4Failed;
        if (s.name == std::string("GetMonitorBitmapInfo")) return kInfoShortReply;
        return kBitmapShortReply;
    case Step::SendStatus: return kRequest7Status; // the untouched record keeps its magic
    case Step::Trace: return kOk; // the line is lost
    case Step::ReturnBitmap: return kBitmapReturn;
    case Step::LengthRequest: return kLengthCallFailed;
    case Step::CloseVolume:
        if (s.calls.size() == 1) return kOk; // CloseVolume itself ignores it
        // Reopening: ignored, but from then on the old bitmap file's close
        // fails too, and its delete meets the handle still open.
        return persistent ? kFileDelete : clean;
    case Step::ObjectFree: case Step::ObjectAlloc: return kOk;
    }
    return 0xFFFFFFFFu;
}

class FaultSweep : public MonitorTest {
protected:
    void Prepare(Before setup) {
        Mount(kSectors);
        const std::vector<uint8_t> own = FreshBitmapFile(1024);
        switch (setup) {
        case Before::NoFile: break;
        case Before::OwnFile: WriteWholeFile(volume->bitmapFile, own); break;
        case Before::ForeignFile: WriteWholeFile(volume->bitmapFile, foreign); break;
        case Before::HeldFile:
            WriteWholeFile(volume->bitmapFile, own);
            holder = CreateFileA(volume->bitmapFile.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(holder, INVALID_HANDLE_VALUE);
            break;
        case Before::ReadOnlyOwnFile: WriteWholeFile(volume->bitmapFile, own, FILE_ATTRIBUTE_READONLY); break;
        case Before::Opened: ASSERT_EQ(monitor->OpenVolume("Q:\\"), kOk); break;
        case Before::OpenedTracking: {
            ASSERT_EQ(monitor->OpenVolume("Q:\\"), kOk);
            uint32_t value = 0;
            ASSERT_EQ(monitor->MonitorRequest1(9, 0, &value), kOk);
            MonitorBitmapInfo info;
            ASSERT_EQ(monitor->GetMonitorBitmapInfo(&info), kOk);
            ASSERT_EQ(info.bitmapSize, kSweepBitmapBytes);
            break;
        }
        }
    }

    void Unhold() {
        if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
        holder = INVALID_HANDLE_VALUE;
    }

    struct Outcome {
        ResultCode code;
        unsigned long calls; // of the faulted function
        long leakedHandles, leakedBlocks; // after the monitor's release
        bool canUnload;
        std::vector<uint8_t> file;
        bool fileExists;
        ResultCode infoAfter, lengthAfter;
        uint32_t opened;
    };

    // One run: prepare, fail, operate, look.
    Outcome RunOnce(const Scenario &s, const char *function, int nth, DWORD error, bool persistent) {
        Outcome o{};
        Prepare(s.setup);
        const size_t handles = OpenHandleCount(), blocks = LiveAllocations();
        ResetCounters();
        if (function != nullptr) FailCall(function, nth, error, persistent);
        o.code = s.operation(monitor);
        o.calls = function != nullptr ? CallCount(function) : 0;
        ClearFaults();
        o.opened = State().opened;
        MonitorBitmapInfo info;
        uint64_t length = 0;
        o.infoAfter = monitor->GetMonitorBitmapInfo(&info);
        o.lengthAfter = monitor->GetVolumeLength(&length);
        monitor->Release();
        monitor = nullptr;
        // What is left beyond the setup's own: an opened setup's volume handle
        // goes with the monitor, and so does the monitor's block.
        const bool hadVolume = s.setup == Before::Opened || s.setup == Before::OpenedTracking;
        o.leakedHandles = static_cast<long>(OpenHandleCount()) + (hadVolume ? 1 : 0) - static_cast<long>(handles);
        o.leakedBlocks = static_cast<long>(LiveAllocations()) + 1 - static_cast<long>(blocks);
        o.canUnload = CanUnloadNow()() == 1;
        Unhold();
        o.fileExists = FileExists(volume->bitmapFile);
        o.file = ReadWholeFile(volume->bitmapFile);
        return o;
    }

    void TearDown() override {
        Unhold();
        if (monitor) monitor->Release();
        monitor = nullptr;
        ClearFaults();
        ResetAll();
        SetFileAttributesA(volume->bitmapFile.c_str(), FILE_ATTRIBUTE_NORMAL);
        UnmountVolume();
    }

    const std::vector<uint8_t> foreign = {'M', 'Z', 0x90, 0, 'n', 'o', 't', ' ', 'o', 'u', 'r', 's'};
    HANDLE holder = INVALID_HANDLE_VALUE;
};

TEST_F(FaultSweep, EveryCallOfEveryOperationFails) {
    int runs = 0, faulted = 0;
    // Every successful open leaves this file: magic and zeros, sized for the
    // volume.
    const std::vector<uint8_t> fresh = RunOnce(Scenarios()[0], nullptr, 0, 0, false).file;
    ASSERT_EQ(fresh.size(), 263168u);
    for (const Scenario &s : Scenarios()) {
        SCOPED_TRACE(s.name);
        const int runsBefore = runs, faultedBefore = faulted;
        const Outcome clean = RunOnce(s, nullptr, 0, 0, false);
        EXPECT_EQ(clean.leakedHandles, 0);
        EXPECT_EQ(clean.leakedBlocks, 0);
        const bool hadVolume = s.setup == Before::Opened || s.setup == Before::OpenedTracking;
        // The steps are the calls the operation really makes.
        std::map<std::string, int> perFunction;
        for (const Call &c : s.calls) ++perFunction[c.function];
        for (const auto &fault : kErrors) {
#ifdef _WIN32
            // A failed CloseHandle leaks a real handle that may hold drive Q:'s
            // files without sharing; natively each run has a volume of its own.
            if (fault.first == "CloseHandle") continue;
#endif
            for (bool persistent : {false, true}) {
                for (DWORD error : fault.second) {
                    int injected = 0;
                    for (int nth = 1;; ++nth) {
                        std::ostringstream where;
                        where << fault.first << " #" << nth << " error " << error
                              << (persistent ? " from then on" : " once");
                        SCOPED_TRACE(where.str());
                        const Outcome o = RunOnce(s, fault.first.c_str(), nth, error, persistent);
                        ++runs;
                        if (o.calls < static_cast<unsigned long>(nth)) {
                            // Nothing injected: a clean run.
                            EXPECT_EQ(o.code, clean.code) << std::hex << o.code;
                            break;
                        }
                        ++injected;
                        ++faulted;
                        // The step this call is.
                        int seen = 0;
                        const Call *call = nullptr;
                        for (const Call &c : s.calls)
                            if (fault.first == c.function && ++seen == nth) call = &c;
                        ASSERT_NE(call, nullptr) << "a call not in the scenario's steps";
                        const ResultCode want = Expected(s, call->step, error, persistent, clean.code);
                        EXPECT_EQ(o.code, want) << std::hex << "got 0x" << o.code << " want 0x" << want;
                        EXPECT_TRUE(o.code == 0 || FindCode(o.code) != nullptr) << std::hex << o.code;

                        // The state it leaves, seen by the next operations.
                        const bool opened = s.opens ? o.code == kOk && s.name != std::string("CloseVolume")
                                                    : hadVolume;
                        EXPECT_EQ(o.opened, opened ? 1u : 0u);
                        EXPECT_EQ(o.infoAfter, opened ? kOk : kInfoNotOpen) << std::hex << o.infoAfter;
                        const bool volumeFailed = call->step == Step::Volume1 && o.code == kOpenFailed;
                        if (s.name == std::string("CloseVolume")) {
                            EXPECT_EQ(o.lengthAfter, kLengthHandleNull);
                        } else if (volumeFailed) {
                            EXPECT_EQ(o.lengthAfter, kLengthHandleInvalid);
                        } else {
                            EXPECT_EQ(o.lengthAfter, kOk) << "the volume handle is held";
                        }

                        // Nothing left but what a failed close or free keeps.
                        const unsigned long failed = persistent ? o.calls - nth + 1 : 1;
                        EXPECT_EQ(o.leakedHandles, fault.first == "CloseHandle" ? static_cast<long>(failed) : 0)
                            << "handles";
                        EXPECT_EQ(o.leakedBlocks, fault.first == "HeapFree" ? static_cast<long>(failed) : 0)
                            << "heap blocks";
                        EXPECT_TRUE(o.canUnload);

                        // The files, where no leaked handle holds them.
                        if (fault.first == "CloseHandle") continue;
                        if (s.setup == Before::ForeignFile && call->step != Step::Read) {
                            EXPECT_EQ(o.file, foreign) << "the foreign file changed";
                        }
                        if (o.code == kOk && s.opens && s.name != std::string("CloseVolume")) {
                            EXPECT_EQ(o.file, fresh) << "the new bitmap file";
                        }
                        if (o.code == kFileNoSize) {
                            EXPECT_TRUE(o.fileExists && o.file.empty());
                        }
                    }
                    EXPECT_EQ(injected, perFunction[fault.first]) << fault.first << " calls in the operation";
                }
            }
        }
        printf("fault sweep: %-32s %3zu calls, %4d runs, %4d with a failed call\n", s.name, s.calls.size(),
               runs - runsBefore, faulted - faultedBefore);
    }
    // One line for the record of what the sweep did.
    printf("fault sweep: %d runs, %d with a failed call\n", runs, faulted);
}

// Allocation of the object itself, and the last Release.
TEST_F(FaultSweep, CreateInstanceAndLastRelease) {
    monitor->Release();
    monitor = nullptr;
    void *out = nullptr;
    ASSERT_EQ(CreateObject()(VX_VERSION, VX_IID_DISK_MONITOR, &out), kOk);
    auto *creator = static_cast<CVxBaseCreator<IDiskMonitor> *>(out);
    const size_t blocks = LiveAllocations();
    for (bool persistent : {false, true}) {
        FailCall("HeapAlloc", 1, 8, persistent);
        EXPECT_EQ(creator->CreateInstance(), nullptr);
        ClearFaults();
        EXPECT_EQ(LiveAllocations(), blocks);
    }
    creator->Release();
    EXPECT_EQ(CanUnloadNow()(), 1) << "a failed CreateInstance hands out no reference";

    // The last Release closes the volume, then frees the object: either may fail.
    const struct {
        const char *function;
        DWORD error;
        size_t handles, blocks;
    } cases[] = {{"CloseHandle", ERROR_INVALID_HANDLE, 1, 0}, {"HeapFree", 87, 0, 1}};
    for (const auto &c : cases) {
#ifdef _WIN32
        if (std::string(c.function) == "CloseHandle") continue;
#endif
        SCOPED_TRACE(c.function);
        Mount(kSectors);
        ASSERT_EQ(monitor->OpenVolume("Q:\\"), kOk);
        const size_t handles = OpenHandleCount() - 1, before = LiveAllocations() - 1;
        ResetCounters();
        FailCall(c.function, 1, c.error);
        EXPECT_EQ(monitor->Release(), kOk);
        EXPECT_EQ(CallCount(c.function), 1u);
        ClearFaults();
        monitor = nullptr;
        EXPECT_EQ(OpenHandleCount(), handles + c.handles);
        EXPECT_EQ(LiveAllocations(), before + c.blocks);
        EXPECT_EQ(CanUnloadNow()(), 1);
    }
}

} // namespace
} // namespace kvtest
