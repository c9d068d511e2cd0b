// The stand-in's own controls: fault countdowns, counters, mounts, heap
// accounting and the debugger sink.
#include <atomic>
#include <cstdarg>
#include <stdexcept>
#include <vector>

#include "platform_fixture.h"

namespace kvwtest {
namespace {


class FaultTest : public PlatformTest {};

TEST_F(FaultTest, TheNthCallFromNowFailsOnce) {
    kvw::ResetCounters();
    // The countdown starts here: calls 1 and 2 pass, call 3 fails, and call 4 passes because the
    // fault is used up.
    kvw::FailCall("CreateFileA", 3, 0x1234);
    for (int call = 1; call <= 4; ++call) {
        SCOPED_TRACE(call);
        const std::string name = "Q:\\f" + std::to_string(call);
        auto [handle, error] = Observe([&] { return Open(name, kRW, 0, CREATE_NEW); });
        if (call == 3) {
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(error, 0x1234u) << "the error given to FailCall";
            EXPECT_FALSE(HostExists("f3")) << "a failing call does nothing";
        } else {
            EXPECT_NE(handle, INVALID_HANDLE_VALUE);
            // A successful create sets the last error to 0; the sentinel that Observe put there
            // would show if the call had left it alone.
            EXPECT_EQ(error, 0u);
            CloseHandle(handle);
        }
    }
    EXPECT_EQ(kvw::CallCount("CreateFileA"), 4u) << "the failing call counts too";
}

TEST_F(FaultTest, PersistentFaultsFailFromThenOn) {
    HANDLE file = Open("Q:\\p.bin", kRW, 0, CREATE_NEW);
    // The last argument keeps the fault armed once it has fired: write 1 passes and writes 2 to 5
    // all fail, until ClearFaults.
    kvw::FailCall("WriteFile", 2, ERROR_WRITE_FAULT, true);
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(file, "a", 1, &done, nullptr));
    for (int call = 2; call <= 5; ++call)
        EXPECT_EQ(Observe([&] { return WriteFile(file, "b", 1, &done, nullptr); }),
                  std::make_pair(FALSE, DWORD{ERROR_WRITE_FAULT}))
            << call;
    kvw::ClearFaults();
    EXPECT_TRUE(WriteFile(file, "c", 1, &done, nullptr));
    CloseHandle(file);
    // The failed writes neither stored a byte nor moved the file position, so "c" follows "a"
    // directly.
    EXPECT_EQ(HostFile("p.bin"), "ac");
}

TEST_F(FaultTest, SeveralCountdownsOnOneFunction) {
    kvw::FailCall("GetFileAttributesA", 1, 11);
    kvw::FailCall("GetFileAttributesA", 2, 22);
    kvw::FailCall("GetFileAttributesA", 4, 44);
    kvw::FailCall("GetFileAttributesA", 4, 45); // fires with 44's: the earliest armed gives the error
    // Each countdown counts every call, also those that another one fails: call 1 gives 11, call 2
    // gives 22, call 3 passes and call 4 gives 44. The countdown with 45 runs out on that same
    // call, so call 5 passes.
    const DWORD expected[] = {11, 22, 0, 44, 0};
    for (DWORD error : expected) {
        auto [attributes, seen] = Observe([] { return GetFileAttributesA("Q:\\"); });
        if (error != 0) {
            EXPECT_EQ(attributes, INVALID_FILE_ATTRIBUTES);
            EXPECT_EQ(seen, error);
        } else {
            EXPECT_EQ(attributes, FILE_ATTRIBUTE_DIRECTORY);
        }
    }
}

TEST_F(FaultTest, ACountdownBelowOneFailsTheNextCall) {
    // A count of -2 acts as 1 and fires once only: the second call below succeeds.
    kvw::FailCall("GetFileAttributesA", -2, 7);
    EXPECT_EQ(Observe([] { return GetFileAttributesA("Q:\\"); }), std::make_pair(INVALID_FILE_ATTRIBUTES, DWORD{7}));
    EXPECT_EQ(GetFileAttributesA("Q:\\"), FILE_ATTRIBUTE_DIRECTORY);
}

// Every function that can fail answers its failure value and leaves the
// error of the fault, doing nothing else.
TEST_F(FaultTest, EachFunctionsFailureValue) {
    const DWORD kError = 0xC0DE;
    PutHostFile("f.txt", "data");
    HANDLE file = Open("Q:\\f.txt", kRW, 0, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE heap = GetProcessHeap();
    void *block = HeapAlloc(heap, 0, 16);
    char bytes[4];
    DWORD done = 0;
    // The sentinel is set again for each step because all steps use the same kError: without it,
    // the error left by the step before would satisfy the next check even if the call under test
    // set none.
    auto fail = [&](const char *function) {
        kvw::FailCall(function, 1, kError);
        SetLastError(kSentinel);
    };

    fail("CreateFileA");
    EXPECT_EQ(Open("Q:\\new.txt", kRW, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), kError);
    EXPECT_FALSE(HostExists("new.txt"));
    fail("ReadFile");
    EXPECT_FALSE(ReadFile(file, bytes, 4, &done, nullptr));
    EXPECT_EQ(GetLastError(), kError);
    fail("WriteFile");
    EXPECT_FALSE(WriteFile(file, "xxxx", 4, &done, nullptr));
    EXPECT_EQ(GetLastError(), kError);
    // Read through the host, which shows that the failing write did not reach the file.
    EXPECT_EQ(HostFile("f.txt"), "data");
    fail("SetFilePointer");
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), kError);
    fail("GetFileSize");
    EXPECT_EQ(GetFileSize(file, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), kError);
    fail("GetFileAttributesA");
    EXPECT_EQ(GetFileAttributesA("Q:\\f.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), kError);
    fail("SetFileAttributesA");
    EXPECT_FALSE(SetFileAttributesA("Q:\\f.txt", FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetLastError(), kError);
    EXPECT_EQ(GetFileAttributesA("Q:\\f.txt"), FILE_ATTRIBUTE_NORMAL);
    fail("DeviceIoControl");
    USHORT format = 0;
    EXPECT_FALSE(DeviceIoControl(file, FSCTL_SET_COMPRESSION, &format, 2, nullptr, 0, &done, nullptr));
    EXPECT_EQ(GetLastError(), kError);
    fail("GetDiskFreeSpaceA");
    EXPECT_FALSE(GetDiskFreeSpaceA("Q:\\", &done, &done, &done, &done));
    EXPECT_EQ(GetLastError(), kError);
    fail("CloseHandle");
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), kError);
    // The handle has to be closed a second time here, or TearDown would report it as left open.
    EXPECT_TRUE(CloseHandle(file)) << "the handle stayed open";
    fail("DeleteFileA");
    EXPECT_FALSE(DeleteFileA("Q:\\f.txt"));
    EXPECT_EQ(GetLastError(), kError);
    EXPECT_TRUE(HostExists("f.txt"));
    fail("GetProcessHeap");
    EXPECT_EQ(GetProcessHeap(), nullptr);
    EXPECT_EQ(GetLastError(), kError);
    fail("HeapAlloc");
    // This uses the heap handle fetched at the start of the test, so the GetProcessHeap failure
    // just before has no effect on the heap steps.
    EXPECT_EQ(HeapAlloc(heap, 0, 16), nullptr);
    EXPECT_EQ(GetLastError(), kError);
    fail("HeapFree");
    EXPECT_FALSE(HeapFree(heap, 0, block));
    EXPECT_EQ(GetLastError(), kError);
    EXPECT_TRUE(HeapFree(heap, 0, block)) << "the block stayed live";
    fail("DisableThreadLibraryCalls");
    EXPECT_FALSE(DisableThreadLibraryCalls(nullptr));
    EXPECT_EQ(GetLastError(), kError);
    int heard = 0;
    // The sink refers to the local heard, so no debug line may be sent between the end of this
    // test body and the ResetAll in TearDown that removes the sink.
    kvw::SetDebugSink([&](const char *) { ++heard; });
    fail("OutputDebugStringA");
    OutputDebugStringA("lost\n");
    EXPECT_EQ(heard, 0) << "a failing debug line is lost";
    OutputDebugStringA("heard\n");
    EXPECT_EQ(heard, 1);
    fail("_vsnprintf");
    // The text "keep" shows that a failing format writes nothing, not even a terminator.
    char text[8] = "keep";
    EXPECT_EQ(Format(text, sizeof text, "x"), -1);
    EXPECT_STREQ(text, "keep");
}

TEST_F(FaultTest, CountersAndNames) {
    kvw::ResetCounters();
    EXPECT_EQ(kvw::CallCount("GetFileAttributesA"), 0u);
    GetFileAttributesA("Q:\\");
    GetFileAttributesA("Q:\\missing");
    kvw::FailCall("GetFileAttributesA", 1, 5);
    GetFileAttributesA("Q:\\");
    EXPECT_EQ(kvw::CallCount("GetFileAttributesA"), 3u) << "successes, failures and faults alike";
    kvw::ResetCounters();
    EXPECT_EQ(kvw::CallCount("GetFileAttributesA"), 0u);
    // A wrong name throws, because a count of 0 for it would let a misspelt check pass unnoticed.
    EXPECT_THROW(kvw::CallCount("GetFileAttributes"), std::invalid_argument) << "a misspelt name is loud";
    EXPECT_THROW(kvw::FailCall("CreateFileW", 1, 5), std::invalid_argument);
    EXPECT_THROW(kvw::FailCall("InterlockedIncrement", 1, 5), std::invalid_argument) << "it cannot fail";
}

// SQLite's way: the nth call fails, for growing n, until a run injects
// nothing; every run ends in success or a clean failure, leaking nothing.
TEST_F(FaultTest, CountdownOverAFileRoundTrip) {
    // One create, write, rewind, read and delete, stopping at the first step that fails. Once the
    // file is open the handle is closed on every path, so a fault in the middle leaves no handle
    // behind, though it can leave the file.
    auto roundTrip = [&]() -> bool {
        HANDLE file = Open("Q:\\round.bin", kRW, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
        if (file == INVALID_HANDLE_VALUE) return false;
        DWORD done = 0;
        char back[5] = {};
        const bool ok = WriteFile(file, "round", 5, &done, nullptr) && SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 &&
                        ReadFile(file, back, 5, &done, nullptr) && done == 5;
        CloseHandle(file);
        return ok && DeleteFileA("Q:\\round.bin");
    };
    for (const char *function : {"CreateFileA", "WriteFile", "SetFilePointer", "ReadFile", "DeleteFileA"}) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(function) + " #" + std::to_string(nth));
            // A failed run can leave round.bin behind for the next one to overwrite. The result is
            // ignored because the file may just as well be absent, and the call stands before the
            // reset and the arming so that it takes no part in the counted run.
            SetFileAttributesA("Q:\\round.bin", FILE_ATTRIBUTE_HIDDEN);
            kvw::ResetCounters();
            kvw::FailCall(function, nth, ERROR_GEN_FAILURE);
            const bool ok = roundTrip();
            // With fewer than nth calls the fault did not fire. The round trip makes each of these
            // calls once, so nth = 1 is injected and must fail, while nth = 2 finds a count of 1,
            // must succeed and ends the loop.
            const bool injected = kvw::CallCount(function) >= static_cast<unsigned long>(nth);
            // A countdown that did not fire is still armed and would otherwise strike during the
            // runs for the next function.
            kvw::ClearFaults();
            EXPECT_EQ(kvw::OpenHandleCount(), handlesBefore);
            if (!injected) {
                EXPECT_TRUE(ok);
                break;
            }
            EXPECT_FALSE(ok);
            // The error of the fault has to outlast the CloseHandle that roundTrip makes after a
            // failed write, seek or read.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
        }
    }
}

TEST_F(FaultTest, ResetAllStartsOverButClosesNothing) {
    HANDLE file = Open("Q:\\r.txt", kRW, 0, CREATE_NEW);
    kvw::DenyAccess("Q:\\other.txt");
    kvw::FailCall("ReadFile", 1, 5, true);
    int heard = 0;
    kvw::SetDebugSink([&](const char *) { ++heard; });
    kvw::ResetAll();
    EXPECT_EQ(kvw::CallCount("CreateFileA"), 0u);
    OutputDebugStringA("nobody listens\n");
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(Observe([] { return Open("Q:\\other.txt", kRW, 0, CREATE_NEW); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_PATH_NOT_FOUND}))
        << "unmounted";
    EXPECT_EQ(kvw::OpenHandleCount(), handlesBefore + 1) << "the open handle still shows";
    char byte;
    DWORD done = 0;
    // The handle works on although its volume is no longer mounted. The file is empty, so success
    // here means a read of no bytes.
    EXPECT_TRUE(ReadFile(file, &byte, 1, &done, nullptr)) << "the fault is gone";
    EXPECT_TRUE(CloseHandle(file));
    // Q: has to be mounted again first: without a volume the open would fail whether or not the
    // denial was still in force.
    MountQ();
    HANDLE other = Open("Q:\\other.txt", kRW, 0, CREATE_NEW);
    EXPECT_NE(other, INVALID_HANDLE_VALUE) << "the denial is gone";
    CloseHandle(other);
}

TEST_F(FaultTest, MountingNeedsALetterAndARoot) {
    // One config is changed step by step so that each throw has a single cause: first a digit as
    // the letter with a good root, then a good letter with an empty root.
    kvw::VolumeConfig config;
    config.rootDir = root;
    config.letter = '1';
    EXPECT_THROW(kvw::MountVolume(config), std::invalid_argument);
    config.letter = 'r';
    config.rootDir.clear();
    EXPECT_THROW(kvw::MountVolume(config), std::invalid_argument);
    // The root may end in a slash. It is the directory that Q: already uses, which puts one file
    // behind two letters.
    config.rootDir = root + "/";
    kvw::MountVolume(config);
    PutHostFile("r.txt", "on R");
    HANDLE file = Open("R:\\r.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << "a lower-case letter mounts its drive";
    HANDLE same = Open("Q:\\r.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(same, INVALID_HANDLE_VALUE);
    // Both open handles share reading only, so asking for write access breaks their sharing. The
    // handle opened through R: and the one opened through Q: are held against the same file.
    EXPECT_EQ(Observe([] { return Open("Q:\\r.txt", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_SHARING_VIOLATION}))
        << "two letters on one directory: one file";
    CloseHandle(same);
    CloseHandle(file);
}

// Blocks are compared with allocationsBefore, taken in SetUp, and not with zero, so blocks that
// were live before the test do not matter.
class HeapTest : public PlatformTest {};

TEST_F(HeapTest, BlocksAreCounted) {
    HANDLE heap = GetProcessHeap();
    uint8_t *plain = static_cast<uint8_t *>(HeapAlloc(heap, 0, 64));
    ASSERT_NE(plain, nullptr);
    memset(plain, 0xAB, 64);
    void *zeroed = HeapAlloc(heap, HEAP_ZERO_MEMORY, 4096);
    // A request for no bytes still gives a block that is counted and has to be freed.
    void *empty = HeapAlloc(heap, 0, 0);
    EXPECT_EQ(kvw::LiveAllocations(), allocationsBefore + 3);
    EXPECT_TRUE(HeapFree(heap, 0, plain));
    EXPECT_TRUE(HeapFree(heap, 0, zeroed));
    EXPECT_TRUE(HeapFree(heap, 0, empty));
    EXPECT_EQ(kvw::LiveAllocations(), allocationsBefore);
}

TEST_F(HeapTest, FailuresLeaveNothingBehind) {
    HANDLE heap = GetProcessHeap();
    kvw::FailCall("HeapAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Observe([&] { return HeapAlloc(heap, 0, 32); }), std::make_pair(LPVOID(nullptr), DWORD{ERROR_NOT_ENOUGH_MEMORY}));
    EXPECT_EQ(kvw::LiveAllocations(), allocationsBefore);
    EXPECT_EQ(Observe([&] { return HeapAlloc(heap, 0, SIZE_T{0xFFFFFFF0}); }),
              std::make_pair(LPVOID(nullptr), DWORD{ERROR_NOT_ENOUGH_MEMORY}))
        << "more than a 32-bit process holds";
    void *block = HeapAlloc(heap, 0, 8);
    ASSERT_NE(block, nullptr) << "the fault was for one call";
    EXPECT_TRUE(HeapFree(heap, 0, block));
    EXPECT_EQ(Observe([&] { return HeapFree(heap, 0, block); }), std::make_pair(FALSE, DWORD{ERROR_INVALID_PARAMETER}))
        << "freed twice";
    int local = 0;
    EXPECT_EQ(Observe([&] { return HeapFree(heap, 0, &local); }), std::make_pair(FALSE, DWORD{ERROR_INVALID_PARAMETER}))
        << "not a heap block";
    // 0x40 is not the handle that GetProcessHeap gave, and the error blames the handle, not the
    // memory.
    EXPECT_EQ(Observe([] { return HeapAlloc(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x40)), 0, 8); }),
              std::make_pair(LPVOID(nullptr), DWORD{ERROR_INVALID_HANDLE}));
}

TEST(DebugSinkTest, LinesReachTheSinkOrAreLost) {
    // This test does without the fixture, so it resets the shared controls itself, here for its
    // counts and at the end to leave nothing for the tests after it.
    kvw::ResetAll();
    OutputDebugStringA("nobody listens\n"); // must simply return
    OutputDebugStringA(nullptr);
    std::vector<std::string> lines;
    kvw::SetDebugSink([&](const char *line) { lines.emplace_back(line); });
    OutputDebugStringA("one\n");
    OutputDebugStringA("two\n");
    kvw::SetDebugSink(nullptr);
    OutputDebugStringA("three\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n"}));
    // All five calls count: two before there was a sink, among them the null one, two that were
    // heard, and one after the sink was removed.
    EXPECT_EQ(kvw::CallCount("OutputDebugStringA"), 5u);
    kvw::ResetAll();
}

TEST(RuntimeTest, TheCallsWithoutFailureCountToo) {
    kvw::ResetAll();
    LONG volatile value = 0;
    InterlockedIncrement(&value);
    InterlockedCompareExchange(&value, 3, 1);
    SetLastError(1);
    // The result does not matter: this call is here to be counted, and it must come before the
    // CallCount checks below.
    GetLastError();
    EXPECT_EQ(kvw::CallCount("InterlockedIncrement"), 1u);
    EXPECT_EQ(kvw::CallCount("InterlockedCompareExchange"), 1u);
    EXPECT_EQ(kvw::CallCount("SetLastError"), 1u);
    EXPECT_EQ(kvw::CallCount("GetLastError"), 1u);
    EXPECT_TRUE(DisableThreadLibraryCalls(nullptr));
    kvw::ResetAll();
}

} // namespace
} // namespace kvwtest
