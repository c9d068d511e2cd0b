// The kit attached to kvprobe.dll: what the DLL's calls do once they go
// through the kit, and that nothing else is touched. The driver sits on drive
// C: of the Wine prefix; drive Q: (mapped by scripts/wine-run) is another
// volume.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "monitor/driver/records.h"
#include "probe.h"
#include "test_files.h"
#include "testkit/testkit.h"

namespace {

using kvtk_test::FileExists;
using kvtk_test::MakeFile;
using kvtk_test::OpenOwn;
using kvtk_test::ReadFileText;
using kvtk_test::TempFolder;

HMODULE Probe() { return GetModuleHandleA("kvprobe.dll"); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

HANDLE ProbeOpenExisting(const std::string &name) {
    return probe_open(name.c_str(), kReadWrite, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

// A record as the module sends it: the magic, then zeros.
std::vector<uint8_t> Record(size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    memcpy(bytes.data(), &kv::kRecordMagic, sizeof kv::kRecordMagic);
    return bytes;
}

struct Reply {
    BOOL ok;
    DWORD error;    // last error right after the call
    DWORD returned; // 0xFFFFFFFF unless the call wrote it
    std::vector<uint8_t> record;
};

// One request with the record as input and as output buffer, as the module
// sends them.
Reply Control(HANDLE device, DWORD code, std::vector<uint8_t> record) {
    Reply reply{FALSE, 0, 0xFFFFFFFFu, std::move(record)};
    const DWORD size = static_cast<DWORD>(reply.record.size());
    SetLastError(0xBADC0DE);
    reply.ok = probe_control(device, code, reply.record.data(), size, reply.record.data(), size, &reply.returned);
    reply.error = GetLastError();
    return reply;
}

Reply Control(HANDLE device, DWORD code, size_t size) { return Control(device, code, Record(size)); }

class KitTest : public ::testing::Test {
protected:
    static constexpr uint64_t kSectors = 1u << 20;

    void SetUp() override {
        ASSERT_NE(Probe(), nullptr);
        ASSERT_TRUE(kvtk::Attach(Probe()));
        driver = std::make_unique<kvref::MonitorDriver>(kSectors);
        driver->SetLogLimit(kvref::MonitorDriver::kDefaultLogLimit);
        kvtk::SetDriver(driver.get(), 'C');
    }

    void TearDown() override {
        for (HANDLE handle : held) probe_close(handle);
        kvtk::Detach();
        driver.reset();
    }

    // Opened through the DLL and closed at the end of the test.
    HANDLE Hold(const std::string &name) {
        HANDLE handle = ProbeOpenExisting(name);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE) << name;
        if (handle != INVALID_HANDLE_VALUE) held.push_back(handle);
        return handle;
    }

    std::unique_ptr<kvref::MonitorDriver> driver;
    std::vector<HANDLE> held;
    TempFolder folder;
};

// ---- attaching ----------------------------------------------------------

TEST_F(KitTest, TakesOverEveryListedImport) {
    const char *const names[] = {"CreateFileA", "ReadFile",          "WriteFile",          "SetFilePointer",
                                 "DeleteFileA", "CloseHandle",       "DeviceIoControl",    "GetDiskFreeSpaceA",
                                 "OutputDebugStringA", "HeapAlloc", "HeapFree"};
    for (const char *name : names) {
        EXPECT_TRUE(kvtk::IsHookName(name)) << name;
        EXPECT_TRUE(kvtk::Hooked(name)) << name;
    }
    for (const char *other : {"GetLastError", "CreateFileW", "createfilea", ""}) {
        EXPECT_FALSE(kvtk::IsHookName(other)) << other;
        EXPECT_FALSE(kvtk::FailCall(other, 1, 5)) << other;
    }
    EXPECT_EQ(kvtk::AttachedModule(), Probe());
    EXPECT_TRUE(kvtk::Attach(Probe())); // again: nothing changes
    EXPECT_FALSE(kvtk::Attach(nullptr));
}

TEST_F(KitTest, DetachPutsTheSystemBackAndForgets) {
    kvtk::FailCall("CreateFileA", 1, 1234, true);
    kvtk::DenyAccess(folder / "a.txt");
    ASSERT_TRUE(MakeFile(folder / "a.txt", "x"));
    HANDLE volume = probe_open("\\\\.\\C:", kReadWrite, kShareAll, OPEN_EXISTING, 0);
    ASSERT_EQ(volume, INVALID_HANDLE_VALUE); // the persistent fault

    kvtk::Detach();
    EXPECT_EQ(kvtk::AttachedModule(), nullptr);
    EXPECT_FALSE(kvtk::Hooked("CreateFileA"));
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    for (const char *name : {"CreateFileA", "DeviceIoControl", "HeapAlloc"}) {
        const std::vector<void **> slots = kvtk::FindImportSlots(Probe(), "KERNEL32.dll", name);
        ASSERT_EQ(slots.size(), 1u) << name;
        EXPECT_EQ(*slots[0], reinterpret_cast<void *>(GetProcAddress(kernel32, name))) << name;
    }

    // No fault, no denial, no counting, no driver.
    HANDLE file = ProbeOpenExisting(folder / "a.txt");
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    probe_close(file);
    volume = ProbeOpenExisting("\\\\.\\C:");
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    const Reply reply = Control(volume, kv::kRequest5Length, sizeof(kv::MonitorLengthRecord));
    probe_close(volume);
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(driver->Log().empty());
    EXPECT_EQ(kvtk::CallCount("CreateFileA"), 0u);
    EXPECT_EQ(kvtk::OpenHandleCount(), 0u);

    // And it attaches again.
    ASSERT_TRUE(kvtk::Attach(Probe()));
    EXPECT_TRUE(kvtk::Hooked("CreateFileA"));
    file = ProbeOpenExisting(folder / "a.txt");
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvtk::CallCount("CreateFileA"), 1u);
    probe_close(file);
}

// ---- the driver behind the volume device --------------------------------

struct Request {
    uint32_t code;
    size_t size;
};

const Request kRequests[] = {
    {kv::kRequest1StartTag, sizeof(kv::MonitorTagRecord)},      {kv::kRequest2TakeBitmap, sizeof(kv::MonitorBitmapRecord)},
    {kv::kRequest3ReturnBitmap, sizeof(kv::MonitorBitmapRecord)}, {kv::kRequest4Clear, sizeof(kv::MonitorSimpleRecord)},
    {kv::kRequest5Length, sizeof(kv::MonitorLengthRecord)},     {kv::kRequest6BitmapInfo, sizeof(kv::MonitorBitmapRecord)},
    {kv::kRequest7Pause, sizeof(kv::MonitorBitmapRecord)},      {kv::kRequest8End, sizeof(kv::MonitorSimpleRecord)},
};

TEST_F(KitTest, EveryDriverCodeOnTheVolumeDeviceReachesTheDriver) {
    HANDLE volume = Hold("\\\\.\\C:");
    for (const Request &request : kRequests) {
        SCOPED_TRACE(testing::Message() << std::hex << request.code);
        const size_t before = driver->Log().size();
        Control(volume, request.code, request.size);
        ASSERT_EQ(driver->Log().size(), before + 1);
        const kvref::LoggedRequest &logged = driver->Log().back();
        EXPECT_EQ(logged.code, request.code);
        EXPECT_EQ(logged.input, Record(request.size));
        EXPECT_EQ(logged.outSize, request.size);
    }
}

TEST_F(KitTest, TheDriversAnswerIsTheCallers) {
    HANDLE volume = Hold("\\\\.\\C:");
    const Reply reply = Control(volume, kv::kRequest5Length, sizeof(kv::MonitorLengthRecord));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.returned, sizeof(kv::MonitorLengthRecord));
    kv::MonitorLengthRecord record;
    memcpy(&record, reply.record.data(), sizeof record);
    EXPECT_EQ(record.magic, kv::kRecordMagic);
    EXPECT_EQ(record.volumeLength, kSectors);

    kvref::ReplyFault fault;
    fault.failCall = true;
    fault.error = ERROR_IO_DEVICE; // 1117
    driver->SetFault(5, fault);
    const Reply failed = Control(volume, kv::kRequest5Length, sizeof(kv::MonitorLengthRecord));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, static_cast<DWORD>(ERROR_IO_DEVICE));
}

TEST_F(KitTest, VolumeDeviceNamesThatReachTheDriver) {
    std::vector<std::string> names = {"\\\\.\\C:", "\\\\?\\C:", "\\\\.\\c:"};
    const std::string guid = kvtk::VolumeGuidOf('C');
    if (!guid.empty()) names.push_back("\\\\?\\Volume" + guid);
    else ADD_FAILURE() << "Wine gave drive C: no volume GUID name";
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        HANDLE volume = Hold(name);
        const size_t before = driver->Log().size();
        EXPECT_TRUE(Control(volume, kv::kRequest5Length, sizeof(kv::MonitorLengthRecord)).ok);
        EXPECT_EQ(driver->Log().size(), before + 1);
    }
}

TEST_F(KitTest, EverythingElseGoesToTheSystem) {
    ASSERT_TRUE(MakeFile(folder / "bitmap.bin", "QZMN"));
    HANDLE volume = Hold("\\\\.\\C:");
    HANDLE otherVolume = Hold("\\\\.\\Q:");
    HANDLE file = Hold(folder / "bitmap.bin");
    HANDLE ownVolume = OpenOwn("\\\\.\\C:"); // opened by the test, not by the DLL
    ASSERT_NE(ownVolume, INVALID_HANDLE_VALUE);

    struct Case {
        const char *what;
        HANDLE handle;
        DWORD code;
        std::vector<uint8_t> record;
    };
    const std::vector<uint8_t> length = Record(sizeof(kv::MonitorLengthRecord));
    const std::vector<uint8_t> noCompression = {0, 0}; // COMPRESSION_FORMAT_NONE
    const Case cases[] = {
        {"below the driver's codes", volume, 0x10700000u, length},
        {"above the driver's codes", volume, 0x10700024u, length},
        {"between two driver codes", volume, 0x10700015u, length},
        {"another device type", volume, 0x20700014u, length},
        {"compression on the bitmap file", file, FSCTL_SET_COMPRESSION, noCompression},
        {"a driver code on a file", file, kv::kRequest5Length, length},
        {"a driver code on another volume", otherVolume, kv::kRequest5Length, length},
        {"a driver code on a handle the DLL did not open", ownVolume, kv::kRequest5Length, length},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = Control(c.handle, c.code, c.record);
        // Wine supports none of these: the system's own refusal.
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
        EXPECT_EQ(reply.returned, 0xFFFFFFFFu);
    }
    EXPECT_TRUE(driver->Log().empty());
    EXPECT_EQ(kvtk::CallCount("DeviceIoControl"), sizeof cases / sizeof cases[0]);
    // The file is still usable after the refused compression.
    DWORD got = 0;
    char head[4] = {};
    EXPECT_EQ(probe_seek(file, 0, nullptr, FILE_BEGIN), 0u);
    EXPECT_TRUE(probe_read(file, head, 4, &got));
    EXPECT_EQ(std::string(head, got), "QZMN");
    CloseHandle(ownVolume);
}

TEST_F(KitTest, DriverForAnyVolumeOrNone) {
    ASSERT_TRUE(MakeFile(folder / "a.txt", "x"));
    HANDLE otherVolume = Hold("\\\\.\\Q:");
    HANDLE file = Hold(folder / "a.txt");
    kvtk::SetDriver(driver.get());
    EXPECT_TRUE(Control(otherVolume, kv::kRequest5Length, sizeof(kv::MonitorLengthRecord)).ok);
    EXPECT_EQ(driver->Log().size(), 1u);
    EXPECT_FALSE(Control(file, kv::kRequest5Length, sizeof(kv::MonitorLengthRecord)).ok); // still only devices
    EXPECT_EQ(driver->Log().size(), 1u);

    kvtk::SetDriver(nullptr);
    EXPECT_EQ(kvtk::Driver(), nullptr);
    EXPECT_FALSE(Control(otherVolume, kv::kRequest5Length, sizeof(kv::MonitorLengthRecord)).ok);
    EXPECT_EQ(driver->Log().size(), 1u);
}

// A volume's own driver wins over the one for any volume, whichever name the
// volume is opened by; dropping it leaves the volume to the one for any.
TEST_F(KitTest, AVolumesOwnDriverBesideTheOneForAnyVolume) {
    const std::string guid = kvtk::VolumeGuidOf('C');
    ASSERT_FALSE(guid.empty()) << "Wine gave drive C: no volume GUID name";
    kvref::MonitorDriver any(kSectors);
    any.SetLogLimit(kvref::MonitorDriver::kDefaultLogLimit);
    kvtk::SetDriver(&any);              // drops C:'s
    kvtk::SetDriver(driver.get(), 'C'); // and C: has one of its own again
    HANDLE c = Hold("\\\\.\\C:"), cByGuid = Hold("\\\\?\\Volume" + guid), q = Hold("\\\\.\\Q:");
    for (HANDLE volume : {c, cByGuid, q}) EXPECT_TRUE(Control(volume, kv::kRequest5Length, sizeof(kv::MonitorLengthRecord)).ok);
    EXPECT_EQ(driver->Log().size(), 2u) << "C: by its letter and by its GUID name";
    EXPECT_EQ(any.Log().size(), 1u) << "Q:";

    kvtk::SetDriver(nullptr, 'C');
    EXPECT_TRUE(Control(c, kv::kRequest5Length, sizeof(kv::MonitorLengthRecord)).ok);
    EXPECT_EQ(any.Log().size(), 2u);
    EXPECT_EQ(driver->Log().size(), 2u);
    kvtk::SetDriver(nullptr);
}

TEST_F(KitTest, AClosedVolumeHandleForgetsWhatItWas) {
    ASSERT_TRUE(MakeFile(folder / "data.bin", "data"));
    // Handle values come back after a close: the next handle, likely the
    // same value, is a file and must not reach the driver.
    for (int round = 0; round < 3; ++round) {
        HANDLE volume = ProbeOpenExisting("\\\\.\\C:");
        ASSERT_NE(volume, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(probe_close(volume));
        HANDLE file = ProbeOpenExisting(folder / "data.bin");
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(Control(file, kv::kRequest5Length, sizeof(kv::MonitorLengthRecord)).ok);
        probe_close(file);
    }
    EXPECT_TRUE(driver->Log().empty());
}

// ---- faults ---------------------------------------------------------------

struct Outcome {
    bool failed; // the function's failure value
    DWORD error; // the last error right after the call
};

TEST_F(KitTest, TheNthCallFailsOnceWithTheFunctionsFailureValue) {
    const std::string existing = folder / "existing.txt";
    const std::string doomed = folder / "doomed.txt";
    ASSERT_TRUE(MakeFile(existing, "content"));
    HANDLE volume = Hold("\\\\.\\C:");
    std::vector<std::string> lines;
    kvtk::SetDebugSink([&lines](const char *line) { lines.push_back(line); });
    const size_t logBefore = driver->Log().size();

    struct Case {
        const char *function;
        std::function<Outcome()> call; // one call of the function through the DLL
    };
    const std::vector<Case> cases = {
        {"CreateFileA",
         [&] {
             HANDLE h = ProbeOpenExisting(existing);
             const DWORD error = GetLastError();
             if (h != INVALID_HANDLE_VALUE) probe_close(h);
             return Outcome{h == INVALID_HANDLE_VALUE, error};
         }},
        {"ReadFile",
         [&] {
             HANDLE h = OpenOwn(existing);
             char buffer[8];
             DWORD got = 99;
             const BOOL ok = probe_read(h, buffer, sizeof buffer, &got);
             const DWORD error = GetLastError();
             if (!ok) {
                 EXPECT_EQ(got, 0u);
             }
             CloseHandle(h);
             return Outcome{!ok, error};
         }},
        {"WriteFile",
         [&] {
             HANDLE h = OpenOwn(existing);
             DWORD put = 99;
             const BOOL ok = probe_write(h, "CONTENT", 7, &put);
             const DWORD error = GetLastError();
             CloseHandle(h);
             if (!ok) {
                 EXPECT_EQ(put, 0u);
                 EXPECT_EQ(ReadFileText(existing), "content"); // nothing written
             }
             MakeFile(existing, "content");
             return Outcome{!ok, error};
         }},
        {"SetFilePointer",
         [&] {
             HANDLE h = OpenOwn(existing);
             const DWORD at = probe_seek(h, 3, nullptr, FILE_BEGIN);
             const DWORD error = GetLastError();
             CloseHandle(h);
             if (at != INVALID_SET_FILE_POINTER) {
                 EXPECT_EQ(at, 3u);
             }
             return Outcome{at == INVALID_SET_FILE_POINTER, error};
         }},
        {"DeleteFileA",
         [&] {
             MakeFile(doomed, "x");
             const BOOL ok = probe_delete(doomed.c_str());
             const DWORD error = GetLastError();
             EXPECT_EQ(FileExists(doomed), !ok); // a failed call never reached the system
             return Outcome{!ok, error};
         }},
        {"CloseHandle",
         [&] {
             HANDLE h = OpenOwn(existing);
             const BOOL ok = probe_close(h);
             const DWORD error = GetLastError();
             if (!ok) {
                 EXPECT_TRUE(CloseHandle(h)); // still open
             }
             return Outcome{!ok, error};
         }},
        {"DeviceIoControl",
         [&] {
             const size_t before = driver->Log().size();
             const Reply reply = Control(volume, kv::kRequest5Length, sizeof(kv::MonitorLengthRecord));
             EXPECT_EQ(driver->Log().size(), before + (reply.ok ? 1 : 0));
             return Outcome{!reply.ok, reply.error};
         }},
        {"GetDiskFreeSpaceA",
         [&] {
             DWORD cluster = 0, sector = 0;
             const BOOL ok = probe_free_space("C:\\", &cluster, &sector);
             return Outcome{!ok, GetLastError()};
         }},
        {"OutputDebugStringA",
         [&] {
             const size_t before = lines.size();
             SetLastError(0);
             probe_debug("line\n");
             const DWORD error = GetLastError();
             return Outcome{lines.size() == before, error};
         }},
        {"HeapAlloc",
         [&] {
             void *block = probe_alloc(32);
             const DWORD error = GetLastError();
             if (block != nullptr) probe_free(block);
             return Outcome{block == nullptr, error};
         }},
        {"HeapFree",
         [&] {
             void *block = probe_alloc(32);
             const size_t live = kvtk::LiveAllocations();
             const BOOL ok = probe_free(block);
             const DWORD error = GetLastError();
             EXPECT_EQ(kvtk::LiveAllocations(), ok ? live - 1 : live);
             if (!ok) HeapFree(GetProcessHeap(), 0, block);
             return Outcome{!ok, error};
         }},
    };
    DWORD error = 40000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        ++error;
        kvtk::ResetCounters();
        ASSERT_TRUE(kvtk::FailCall(c.function, 2, error));
        EXPECT_FALSE(c.call().failed) << "first call";
        SetLastError(0);
        const Outcome second = c.call();
        EXPECT_TRUE(second.failed) << "second call";
        if (second.failed) {
            EXPECT_EQ(second.error, error);
        }
        EXPECT_FALSE(c.call().failed) << "third call";
        EXPECT_FALSE(c.call().failed) << "fourth call";
        EXPECT_EQ(kvtk::CallCount(c.function), 4u);
    }
    EXPECT_EQ(driver->Log().size(), logBefore + 3); // the failed request never reached it
}

TEST_F(KitTest, PersistentFaultsFailUntilCleared) {
    ASSERT_TRUE(MakeFile(folder / "a.txt", "x"));
    kvtk::FailCall("CreateFileA", 2, 1450, true);
    std::vector<bool> failed;
    for (int i = 0; i < 5; ++i) {
        HANDLE h = ProbeOpenExisting(folder / "a.txt");
        failed.push_back(h == INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE) probe_close(h);
    }
    EXPECT_EQ(failed, (std::vector<bool>{false, true, true, true, true}));
    kvtk::ClearFaults();
    HANDLE h = ProbeOpenExisting(folder / "a.txt");
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    probe_close(h);
}

TEST_F(KitTest, FaultsOnOneFunctionCountDownEachOnTheirOwn) {
    kvtk::FailCall("HeapAlloc", 3, 8);
    kvtk::FailCall("HeapAlloc", 1, 14);
    kvtk::FailCall("HeapFree", 1, 87); // another function: not counted here
    std::vector<DWORD> errors;
    for (int i = 0; i < 5; ++i) {
        SetLastError(0);
        void *block = probe_alloc(8);
        errors.push_back(block == nullptr ? GetLastError() : 0);
        if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
    }
    EXPECT_EQ(errors, (std::vector<DWORD>{14, 0, 8, 0, 0}));
}

TEST_F(KitTest, CountsOnlyTheDllsCalls) {
    ASSERT_TRUE(MakeFile(folder / "a.txt", "x"));
    HANDLE own = OpenOwn(folder / "a.txt");
    CloseHandle(own);
    EXPECT_EQ(kvtk::CallCount("CreateFileA"), 0u);
    EXPECT_EQ(kvtk::CallCount("CloseHandle"), 0u);
    HANDLE h = ProbeOpenExisting(folder / "a.txt");
    probe_close(h);
    HANDLE missing = ProbeOpenExisting(folder / "missing.txt");
    EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvtk::CallCount("CreateFileA"), 2u); // failed calls count too
    EXPECT_EQ(kvtk::CallCount("CloseHandle"), 1u);
    EXPECT_EQ(kvtk::CallCount("ReadFile"), 0u);
    kvtk::ResetCounters();
    EXPECT_EQ(kvtk::CallCount("CreateFileA"), 0u);
}

// ---- CreateFileA: denials and the last error ----------------------------

TEST_F(KitTest, DeniedNamesFailWithAccessDeniedAsTheDllSpellsThem) {
    const std::string denied = folder / "Denied.Sys";
    kvtk::DenyAccess(denied);
    std::string upper = denied;
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

    for (const std::string &name : {denied, upper}) {
        SetLastError(0);
        HANDLE h = probe_open(name.c_str(), kReadWrite, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << name;
    }
    EXPECT_FALSE(FileExists(denied)); // the system never saw the call
    EXPECT_EQ(kvtk::OpenHandleCount(), 0u);

    // Another name opens; the test's own calls are never denied.
    HANDLE other = probe_open((folder / "other.sys").c_str(), kReadWrite, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    probe_close(other);
    ASSERT_TRUE(MakeFile(denied, "x"));

    kvtk::ClearDenials();
    HANDLE h = ProbeOpenExisting(denied);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    probe_close(h);
}

TEST_F(KitTest, TheSystemsLastErrorSurvivesTheBookkeeping) {
    const std::string path = folder / "a.txt";
    ASSERT_TRUE(MakeFile(path, "x"));
    SetLastError(77);
    HANDLE again = probe_open(path.c_str(), kReadWrite, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    probe_close(again);
    SetLastError(77);
    HANDLE plain = ProbeOpenExisting(path);
    EXPECT_EQ(GetLastError(), 0u); // Wine clears it on success
    SetLastError(78);
    EXPECT_TRUE(probe_close(plain));
    EXPECT_EQ(GetLastError(), 78u);
    SetLastError(79);
    void *block = probe_alloc(4);
    EXPECT_EQ(GetLastError(), 79u);
    probe_free(block);
}

// ---- leaks ----------------------------------------------------------------

TEST_F(KitTest, OpenHandlesAreThoseTheDllOpenedAndHasNotClosed) {
    ASSERT_TRUE(MakeFile(folder / "a.txt", "x"));
    HANDLE file = ProbeOpenExisting(folder / "a.txt");
    HANDLE volume = ProbeOpenExisting("\\\\.\\C:");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvtk::OpenHandleCount(), 2u);
    EXPECT_EQ(ProbeOpenExisting(folder / "missing.txt"), INVALID_HANDLE_VALUE);
    HANDLE own = OpenOwn(folder / "a.txt");
    EXPECT_EQ(kvtk::OpenHandleCount(), 2u);
    CloseHandle(own);

    kvtk::FailCall("CloseHandle", 1, ERROR_INVALID_HANDLE);
    EXPECT_FALSE(probe_close(file));
    EXPECT_EQ(kvtk::OpenHandleCount(), 2u);
    EXPECT_TRUE(probe_close(file));
    EXPECT_EQ(kvtk::OpenHandleCount(), 1u);
    EXPECT_FALSE(probe_close(file)); // already closed: the system refuses
    EXPECT_EQ(kvtk::OpenHandleCount(), 1u);

    // Closed behind the DLL's back: still the DLL's leak.
    CloseHandle(volume);
    EXPECT_EQ(kvtk::OpenHandleCount(), 1u);
}

TEST_F(KitTest, LiveAllocationsAreTheDllsBlocksNotFreed) {
    void *a = probe_alloc(16);
    void *b = probe_alloc(16);
    void *c = probe_alloc(16);
    EXPECT_EQ(kvtk::LiveAllocations(), 3u);
    EXPECT_TRUE(probe_free(b));
    EXPECT_EQ(kvtk::LiveAllocations(), 2u);

    kvtk::FailCall("HeapAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(probe_alloc(16), nullptr);
    EXPECT_EQ(kvtk::LiveAllocations(), 2u);

    // A block of the test program freed by the DLL is not one of its own.
    void *foreign = HeapAlloc(GetProcessHeap(), 0, 16);
    EXPECT_TRUE(probe_free(foreign));
    EXPECT_EQ(kvtk::LiveAllocations(), 2u);

    EXPECT_TRUE(probe_free(a));
    EXPECT_TRUE(probe_free(c));
    EXPECT_EQ(kvtk::LiveAllocations(), 0u);
}

TEST_F(KitTest, BookkeepingHoldsUnderCallsFromSeveralThreads) {
    constexpr int kRounds = 2000;
    auto work = [] {
        for (int i = 0; i < kRounds; ++i) {
            void *block = probe_alloc(24);
            if (block != nullptr) probe_free(block);
        }
    };
    std::thread first(work), second(work);
    work();
    first.join();
    second.join();
    EXPECT_EQ(kvtk::CallCount("HeapAlloc"), 3u * kRounds);
    EXPECT_EQ(kvtk::CallCount("HeapFree"), 3u * kRounds);
    EXPECT_EQ(kvtk::LiveAllocations(), 0u);
}

// ---- the debugger sink --------------------------------------------------

TEST_F(KitTest, DebugLinesGoToTheSinkWhileOneIsAttached) {
    std::vector<std::string> lines;
    probe_debug("lost\n");
    kvtk::SetDebugSink([&lines](const char *line) { lines.push_back(line); });
    probe_debug("first\n");
    probe_debug("second\n");
    kvtk::SetDebugSink(nullptr);
    probe_debug("lost too\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"first\n", "second\n"}));
    EXPECT_EQ(kvtk::CallCount("OutputDebugStringA"), 4u);
}

// ---- sector size --------------------------------------------------------

TEST_F(KitTest, SectorBytesOverrideAnswersForTheDriversVolumeOnly) {
    DWORD realCluster = 0, realSector = 0;
    ASSERT_TRUE(probe_free_space("C:\\", &realCluster, &realSector));
    ASSERT_EQ(realSector, 512u); // Wine's answer everywhere

    std::vector<std::string> roots = {"C:\\", "c:\\", "\\\\.\\C:\\", "\\\\?\\C:\\"};
    const std::string guid = kvtk::VolumeGuidOf('C');
    if (!guid.empty()) roots.push_back("\\\\?\\Volume" + guid + "\\");
    for (DWORD bytes : {4096u, 0u, 2048u}) {
        kvtk::OverrideSectorBytes(bytes);
        for (const std::string &root : roots) {
            SCOPED_TRACE(root);
            DWORD cluster = 0, sector = 1;
            ASSERT_TRUE(probe_free_space(root.c_str(), &cluster, &sector));
            EXPECT_EQ(sector, bytes);
            EXPECT_EQ(cluster, realCluster); // the rest is the system's
        }
        DWORD cluster = 0, sector = 0;
        ASSERT_TRUE(probe_free_space("\\\\.\\Q:\\", &cluster, &sector));
        EXPECT_EQ(sector, realSector);
    }
    kvtk::ClearSectorBytes();
    DWORD cluster = 0, sector = 0;
    ASSERT_TRUE(probe_free_space("\\\\.\\C:\\", &cluster, &sector));
    EXPECT_EQ(sector, realSector);
}

// ---- reset ----------------------------------------------------------------

TEST_F(KitTest, ResetClearsTheControlsButKeepsLeaksAndTheDriver) {
    ASSERT_TRUE(MakeFile(folder / "a.txt", "x"));
    HANDLE volume = Hold("\\\\.\\C:");
    void *block = probe_alloc(8);
    std::vector<std::string> lines;
    kvtk::SetDebugSink([&lines](const char *line) { lines.push_back(line); });
    kvtk::FailCall("ReadFile", 1, 5, true);
    kvtk::DenyAccess(folder / "a.txt");

    kvtk::Reset();
    EXPECT_EQ(kvtk::CallCount("CreateFileA"), 0u);
    EXPECT_EQ(kvtk::OpenHandleCount(), 1u);
    EXPECT_EQ(kvtk::LiveAllocations(), 1u);
    HANDLE file = ProbeOpenExisting(folder / "a.txt");
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    char c = 0;
    DWORD got = 0;
    EXPECT_TRUE(probe_read(file, &c, 1, &got));
    probe_close(file);
    probe_debug("unseen\n");
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(Control(volume, kv::kRequest5Length, sizeof(kv::MonitorLengthRecord)).ok);
    EXPECT_EQ(driver->Log().size(), 1u);
    probe_free(block);
}

} // namespace
