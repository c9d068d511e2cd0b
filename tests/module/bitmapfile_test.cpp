// Granularity, the bitmap file's size, and replacing the file in the root.
#include "tests/module/monitor_fixture.h"

namespace kvtest {
namespace {

using kv::kOk;

// The tests here share a fault on the length request and a look at the file's attributes. The
// reported length does not depend on the mounted volume, so lengths of many TiB can be tried
// without a volume of that size.
class BitmapFileTest : public MonitorTest {
protected:
    // The driver answers `length` to every length request.
    void ReportLength(uint64_t length) {
        kvref::ReplyFault fault;
        fault.overrideLength = true;
        fault.length = length;
        // An open that gets as far as sizing the file asks for the length twice, once to choose
        // the granularity and once for the size. The -1 keeps the fault for both, so the two
        // answers agree.
        driver->SetFault(5, fault, -1);
    }
    // For a missing file the system returns INVALID_FILE_ATTRIBUTES, which has all bits set. A
    // mask test alone would then pass, so pair it with a check that the file exists or of its
    // content.
    DWORD Attributes() const { return GetFileAttributesA(volume->bitmapFile.c_str()); }
};

TEST_F(BitmapFileTest, GranularityIsTheSmallestThatKeepsTheBitmapSmall) {
    // The limit is 4194296 tracked units, 524287 bytes of bits. The granularity is the smallest
    // power of two that brings the length down to it: 4194297 needs 2, and 4294967296 / 1024 =
    // 4194304 is still over, hence 2048. The largest, 8192, reaches 8192 * 4194296 = 34359672832;
    // one unit more gives 0.
    const struct {
        uint64_t length;
        uint32_t granularity;
    } cases[] = {
        {0, 1},           {1, 1},          {4194296, 1},          {4194297, 2},
        {8388592, 2},     {8388593, 4},    {4294967296ull, 2048}, {34359672832ull, 8192},
        {34359672833ull, 0}, {~0ull, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        ReportLength(c.length);
        const ResultCode result = monitor->OpenVolume("Q:\\");
        // The granularity is stored even when a later step fails, as with length 0. A length that
        // is too large must leave 0, not the 8192 of the round before.
        EXPECT_EQ(State().granularity, c.granularity);
        // Length 0 gets granularity 1 and fails only when the file's size is worked out, so it has
        // a different code from a length without a granularity.
        const ResultCode expected = c.granularity == 0 ? 0x11D6401u
                                    : c.length == 0    ? 0x2BD6401u // no size for an empty volume
                                                       : kOk;
        EXPECT_EQ(result, expected);
        driver->ClearFaults();
    }
}

TEST_F(BitmapFileTest, GranularityNeedsAGoodLengthReply) {
    kvref::ReplyFault failed, shortReply, noMagic, junk;
    failed.failCall = true;
    shortReply.overrideReturned = true;
    // The reply takes 0x14 = 20 bytes, so 19 is one short and is refused although the call itself
    // succeeds.
    shortReply.returned = 19;
    noMagic.dropMagic = true;
    junk.overrideStatus = true;
    junk.status = 0xDEADBEEF;
    for (const kvref::ReplyFault &fault : {failed, shortReply, noMagic}) {
        driver->SetFault(5, fault);
        // A bad reply gives the same code as a length too large to track, so the result alone does
        // not tell a host which of the two happened.
        EXPECT_EQ(monitor->OpenVolume("Q:\\"), 0x11D6401u);
        EXPECT_EQ(driver->Log().size(), 1u) << "nothing after the first length request";
        driver->ClearLog();
    }
    // A strange status word does not spoil a reply that is otherwise good. The count of 2 covers
    // both length requests of a successful open.
    driver->SetFault(5, junk, 2);
    EXPECT_EQ(monitor->OpenVolume("Q:\\"), kOk);
#ifndef _WIN32
    PatchReply(5, 3, {'X'}); // the magic is one 32-bit word: its last byte counts
    EXPECT_EQ(monitor->OpenVolume("Q:\\"), 0x11D6401u);
#endif
}

TEST_F(BitmapFileTest, FileSizeCoversTheBitmapInWholeSectorsPlusOne) {
    // The bitmap takes units / 8 + 1 bytes, rounded up to whole sectors, and one sector is added.
    // 4095 units give 511 + 1 = 512 bytes, one sector, so 1024 in all; 4096 give 513 bytes, two
    // sectors, so 1536. At 4194297 the granularity becomes 2 and the bitmap halves: 262144 + 512 =
    // 262656.
    const struct {
        uint64_t length;
        DWORD sectorBytes;
        size_t size;
    } cases[] = {
        {1, 512, 1024},           {4095, 512, 1024},         {4096, 512, 1536},
        {4194296, 512, 524800},   {4194296, 4096, 528384},   {4194297, 512, 262656},
        {34359672832ull, 4096, 528384},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        Mount(kSectors, c.sectorBytes);
        ReportLength(c.length);
        ASSERT_EQ(monitor->OpenVolume("Q:\\"), kOk);
        EXPECT_EQ(ReadWholeFile(volume->bitmapFile), FreshBitmapFile(c.size));
        // The mask leaves out other bits, such as the archive bit, which the system may set by
        // itself.
        EXPECT_EQ(Attributes() & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
                  FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        monitor->CloseVolume();
        SetFileAttributesA(volume->bitmapFile.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

// Without a size the new file stays empty; it counts as ours next time.
TEST_F(BitmapFileTest, NoSizeLeavesAnEmptyFileAndWritesNothing) {
    // The file is created before its size is known, so each row fails with the file already there.
    // In the second row 1 / 8 + 1 = 1 byte of bitmap and one sector of 1 byte make 2, which is
    // treated as no size.
    const struct {
        const char *why;
        DWORD sectorBytes;
        uint64_t length;
        const char *failing; // a system call that fails, or null
        // Counted within the open: the first DeviceIoControl asks the length for the granularity,
        // the second turns compression off and the third asks the length for the size.
        int nth;
    } cases[] = {
        {"zero bytes per sector", 0, kSectors, nullptr, 0},
        {"one byte per sector: two bytes of file", 1, 1, nullptr, 0},
        {"volume length 0", 512, 0, nullptr, 0},
        {"sector size unknown", 512, kSectors, "GetDiskFreeSpaceA", 1},
        {"second length request fails", 512, kSectors, "DeviceIoControl", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Mount(kSectors, c.sectorBytes);
        ReportLength(c.length);
        if (c.failing) FailCall(c.failing, c.nth, ERROR_GEN_FAILURE);
        EXPECT_EQ(monitor->OpenVolume("Q:\\"), 0x2BD6401u);
        ClearFaults();
        EXPECT_EQ(State().opened, 0u);
        EXPECT_TRUE(FileExists(volume->bitmapFile));
        EXPECT_TRUE(ReadWholeFile(volume->bitmapFile).empty());
        // FailCall and ReportLength set separate faults, each with its own clearing call. Both
        // must be gone before the second open, which has to succeed.
        driver->ClearFaults();
        // The other rows keep their odd sector size after the faults are cleared, so a second try
        // would not help them. With 512 the file has 513 sectors of bitmap and one more: 514 * 512
        // = 263168 bytes.
        if (c.sectorBytes == 512) {
            EXPECT_EQ(monitor->OpenVolume("Q:\\"), kOk) << "the empty file is replaced";
            EXPECT_EQ(ReadWholeFile(volume->bitmapFile), FreshBitmapFile(1024 + 512 * 512));
        }
    }
}

TEST_F(BitmapFileTest, OwnFilesAreReplacedForeignOnesKept) {
    // The first four bytes decide. A file that starts with QZMN is ours whatever follows, and so
    // are the beginnings of it cut short, down to the empty file. QZMX differs in the fourth byte
    // alone and is foreign.
    const struct {
        std::vector<uint8_t> before;
        bool own;
    } cases[] = {
        {{}, true},
        {Bytes("Q"), true},
        {Bytes("QZM"), true},
        {Bytes("QZMN"), true},
        {Bytes("QZMN with old bitmap bytes"), true},
        {Bytes("QZMX"), false},
        {Bytes("hello, this is somebody's file"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.before.begin(), c.before.end()));
        // An open that refuses a foreign file keeps the volume handle, so closing first lets each
        // row start from the same state.
        monitor->CloseVolume();
        WriteWholeFile(volume->bitmapFile, c.before, FILE_ATTRIBUTE_HIDDEN);
        const ResultCode result = monitor->OpenVolume("Q:\\");
        if (c.own) {
            EXPECT_EQ(result, kOk);
            EXPECT_EQ(ReadWholeFile(volume->bitmapFile), FreshBitmapFile(1024 + 512 * 512));
        } else {
            EXPECT_EQ(result, 0x23D6401u);
            EXPECT_EQ(ReadWholeFile(volume->bitmapFile), c.before) << "left byte for byte";
            EXPECT_EQ(State().opened, 0u);
            EXPECT_EQ(OpenHandleCount(), 1u) << "the volume stays held";
        }
    }
}

#ifndef _WIN32
// Every platform call of an open that replaces an own file, in order and with
// its arguments, as the system sees them.
TEST_F(BitmapFileTest, OpenMakesEachPlatformCallAsTheSystemExpects) {
    WriteWholeFile(volume->bitmapFile, Bytes("QZMN-old"));
    // Recording starts after the old file is written, so the list holds the calls of the open
    // alone.
    kvw::RecordCalls(true);
    ASSERT_EQ(monitor->OpenVolume("Q:\\"), kOk);
    // Numbers are in hex, and pointers show as 1 when set and 0 when null. The new file is made
    // with CREATE_NEW (1), which fails while the name exists, so the delete has to come first; its
    // attributes, 6, are hidden plus system. The name takes 6 + 260 = 0x10a bytes, the content
    // 263168 = 0x40400.
    const std::vector<std::string> expected = {
        "CreateFileA \\\\.\\Q: c0000000 3 0 3 80 0",
        "DeviceIoControl 10700014 14 1 14 1 0", // request 5, in place
        "HeapAlloc 10a",                        // the name: strlen(devicePath) + 260
        "CreateFileA \\\\.\\Q:\\QZMONBMP.SYS c0000000 0 0 3 80 0",
        "SetFilePointer 0 1 0 0", // offset 0, high part 0 by address, FILE_BEGIN
        "ReadFile 4 1 0",
        "DeleteFileA \\\\.\\Q:\\QZMONBMP.SYS",
        "CreateFileA \\\\.\\Q:\\QZMONBMP.SYS c0000000 0 0 1 6 0",
        "DeviceIoControl 9c040 2 0 0 1 0 [0000]", // compression off, before the size is asked
        "GetDiskFreeSpaceA \\\\.\\Q:\\ 1 1 1 1",
        "DeviceIoControl 10700014 14 1 14 1 0",
        "HeapAlloc 40400", // the content, exactly the file's size
        "WriteFile 40400 1 0",
    };
    EXPECT_EQ(RecordedCallLines(), expected);
    // The recorded lines leave the handle out, so it is checked here: sent to the volume handle,
    // the request would not change the new file's compression.
    for (const kvw::RecordedCall &call : kvw::RecordedCalls()) {
        if (call.function == "DeviceIoControl" && call.args[0] == FSCTL_SET_COMPRESSION) {
            EXPECT_NE(call.args[6], reinterpret_cast<uintptr_t>(State().volumeHandle)) << "on the new file";
        }
    }
}
#endif

// There is no CloseVolume between the two opens, so the second one meets a monitor that is already
// open.
TEST_F(BitmapFileTest, SecondOpenReplacesTheFirstOnesFile) {
    Open();
    WriteWholeFile(volume->bitmapFile, Bytes("QZMN1234"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    ASSERT_EQ(monitor->OpenVolume("Q:\\"), kOk);
    EXPECT_EQ(ReadWholeFile(volume->bitmapFile), FreshBitmapFile(1024 + 512 * 512));
}

// Share mode 0 makes any other open of the file fail with a sharing violation. That is not an
// access denial, so the result is not the denial's code but the one for a failed creation, as when
// the third CreateFileA fails in the table of failing steps.
TEST_F(BitmapFileTest, AFileHeldWithoutSharingCannotBeCreatedAgain) {
    WriteWholeFile(volume->bitmapFile, Bytes("QZMN"));
    HANDLE held = CreateFileA(volume->bitmapFile.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(monitor->OpenVolume("Q:\\"), 0x2856401u);
    // Closed before the content is compared, or the test's own read would meet the same sharing
    // violation.
    CloseHandle(held);
    EXPECT_EQ(ReadWholeFile(volume->bitmapFile), Bytes("QZMN"));
}

TEST_F(BitmapFileTest, AccessDeniedStopsBeforeAnythingChanges) {
    WriteWholeFile(volume->bitmapFile, Bytes("QZMN-old"));
    DenyAccess("\\\\.\\Q:\\QZMONBMP.SYS");
    EXPECT_EQ(monitor->OpenVolume("Q:\\"), 0x25D6696u);
    EXPECT_EQ(ReadWholeFile(volume->bitmapFile), Bytes("QZMN-old"));
    ResetAll();
    DeleteFileA(volume->bitmapFile.c_str());
    // The same denial with no file there: the error of the failed open decides the code, not
    // whether the file exists.
    DenyAccess("\\\\.\\Q:\\QZMONBMP.SYS");
    EXPECT_EQ(monitor->OpenVolume("Q:\\"), 0x25D6696u);
    EXPECT_FALSE(FileExists(volume->bitmapFile)) << "nothing created";
}

TEST_F(BitmapFileTest, ReadOnlyOwnFileIsNotReplaced) {
    WriteWholeFile(volume->bitmapFile, Bytes("QZMN-old"), FILE_ATTRIBUTE_READONLY);
#ifdef _WIN32
    // As root under Wine a read-only file opens for writing; the delete fails.
    EXPECT_EQ(monitor->OpenVolume("Q:\\"), 0x219650Du);
#else
    // Asking for write access to a read-only file fails with ERROR_ACCESS_DENIED, hence the same
    // code as for a denied file.
    EXPECT_EQ(monitor->OpenVolume("Q:\\"), 0x25D6696u);
#endif
    EXPECT_EQ(ReadWholeFile(volume->bitmapFile), Bytes("QZMN-old"));
}

TEST_F(BitmapFileTest, EachFailingStepHasItsCode) {
    // What is on the disk afterwards: the old file untouched, no file, the new file created but
    // empty, or the new file fully written.
    enum Left { kOld, kNone, kNewEmpty, kFresh };
    // The order of the open explains the last column: name buffer, read, delete, create, size,
    // content buffer, write. The first two CreateFileA calls open the volume and the old file, and
    // the third creates the new one. The second HeapAlloc is for the content, after the creation,
    // so its failure leaves an empty file.
    const struct {
        const char *function;
        int nth; // counted from the start of OpenVolume
        DWORD error;
        ResultCode result;
        Left left;
    } cases[] = {
        {"HeapAlloc", 1, ERROR_GEN_FAILURE, 0x1D56401, kOld},
        {"DeleteFileA", 1, ERROR_GEN_FAILURE, 0x219650D, kOld},
        {"CreateFileA", 3, ERROR_GEN_FAILURE, 0x2856401, kNone},
        {"HeapAlloc", 2, ERROR_GEN_FAILURE, 0x2C5640A, kNewEmpty},
        {"WriteFile", 1, ERROR_GEN_FAILURE, 0x3056401, kNewEmpty},
        // The magic unreadable: the file counts as ours and goes; the denial
        // the read left is still the last error after the delete.
        {"ReadFile", 1, ERROR_ACCESS_DENIED, 0x25D6696, kNone},
        // The pointer of a new handle is at 0 already; the move's result is not looked at.
        {"SetFilePointer", 1, ERROR_GEN_FAILURE, kOk, kFresh},
    };
    const size_t blocks = LiveAllocations(); // the monitor itself
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth));
        monitor->CloseVolume();
        WriteWholeFile(volume->bitmapFile, Bytes("QZMN-old"));
        FailCall(c.function, c.nth, c.error);
        EXPECT_EQ(monitor->OpenVolume("Q:\\"), c.result);
        ClearFaults();
        // The buffers for the name and the content must be freed on the failing paths too.
        EXPECT_EQ(LiveAllocations(), blocks);
        EXPECT_EQ(OpenHandleCount(), 1u) << "only the held volume";
        EXPECT_EQ(FileExists(volume->bitmapFile), c.left != kNone);
        if (c.left == kOld) {
            EXPECT_EQ(ReadWholeFile(volume->bitmapFile), Bytes("QZMN-old"));
        }
        if (c.left == kNewEmpty) {
            EXPECT_EQ(Attributes() & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
            EXPECT_TRUE(ReadWholeFile(volume->bitmapFile).empty());
        }
        if (c.left == kFresh) {
            EXPECT_EQ(ReadWholeFile(volume->bitmapFile), FreshBitmapFile(1024 + 512 * 512));
        }
    }
}

// Countdown: the nth call of each system call fails, for growing n, until a
// run injects nothing. Every run ends in success or a code of the open, with
// nothing leaked and the state that code promises.
TEST_F(BitmapFileTest, AnyFailingCallEndsCleanly) {
    const char *functions[] = {"CreateFileA", "ReadFile",       "WriteFile", "SetFilePointer", "DeleteFileA",
                               "DeviceIoControl", "GetDiskFreeSpaceA", "HeapAlloc"};
    const size_t blocks = LiveAllocations(); // the monitor itself
    for (const char *function : functions) {
        // With WriteFile, nth 1 fails the one write of the open. With nth 2 the count stays at 1,
        // so nothing was injected, the open must succeed, and the loop moves on to the next
        // function.
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(function) + " #" + std::to_string(nth));
            monitor->CloseVolume();
            WriteWholeFile(volume->bitmapFile, Bytes("QZMN-old"));
            // The calls made by CloseVolume and by writing the old file must not count, or nth
            // would name a call outside the open.
            ResetCounters();
            FailCall(function, nth, ERROR_GEN_FAILURE);
            const ResultCode result = monitor->OpenVolume("Q:\\");
            const bool injected = CallCount(function) >= static_cast<unsigned long>(nth);
            ClearFaults();
            // Success is tested apart because FindCode has no entry for it. An internal marker
            // that got out would have no entry either and would fail here.
            EXPECT_TRUE(result == kOk || kv::FindCode(result) != nullptr) << std::hex << result;
            EXPECT_EQ(State().opened, result == kOk ? 1u : 0u);
            EXPECT_EQ(LiveAllocations(), blocks);
            // At most one, not exactly one: when opening the volume itself fails, there is no
            // handle to hold.
            EXPECT_LE(OpenHandleCount(), 1u);
            if (!injected) {
                EXPECT_EQ(result, kOk);
                break;
            }
        }
    }
}

} // namespace
} // namespace kvtest
