// Opening and closing volumes: paths, the retry, the state each result leaves.
#include <functional>

#include "frame/sys.h"
#include "tests/module/monitor_fixture.h"

namespace kvtest {
namespace {

using kv::kOk;

// Opens, closes and measures the test volume, checking result codes, the monitor's fields and the
// number of open handles. The handle field separates the states: INVALID_HANDLE_VALUE on a new
// monitor or after the device could not be opened, null after a close, and a real handle that can
// be held while the opened mark is 0. An accepted open closes the old handle, opens the device,
// asks for the length and deals with the bitmap file, so each failure leaves its own state. The
// native tests at the end patch the object's table to watch operations call one another.
class VolumeTest : public MonitorTest {};

TEST_F(VolumeTest, OpenByDriveLetterAsksTheLengthTwiceAndMarksOpened) {
    ASSERT_EQ(monitor->OpenVolume("Q:\\"), kOk);
    EXPECT_EQ(State().opened, 1u);
    EXPECT_STREQ(State().devicePath, "\\\\.\\Q:");
    EXPECT_EQ(State().granularity, 1u);
    EXPECT_TRUE(kv::HoldsHandle(State().volumeHandle));
    ASSERT_EQ(driver->Log().size(), 2u);
    for (const kvref::LoggedRequest &request : driver->Log()) {
        EXPECT_EQ(request.code, kv::kRequest5Length);
        EXPECT_EQ(request.input, PlainRecord<kv::MonitorLengthRecord>());
        // The length reply is 20 bytes; counts of 19 and 21 are refused in the test of the length
        // replies.
        EXPECT_EQ(request.outSize, 20u);
    }
    EXPECT_EQ(OpenHandleCount(), 1u) << "only the volume stays open";
}

// The expected devicePath holds for failures too, since a refused path can still leave text in the
// field.
struct PathCase {
    std::string path;
    ResultCode result;
    std::string devicePath;
};

TEST_F(VolumeTest, PathsNormalizeAsTheHostExpects) {
    const std::string guid = VolumeGuidPath();
    // The field has 260 bytes, so 259 characters and the terminating null just fit. A path
    // containing "Volume" gets a backslash at index 1 and a question mark at index 2, and loses
    // its last backslash: "E:\Volume\" becomes "E\?Volume". It passes the path check and then
    // fails when the device is opened, hence the different code.
    std::vector<PathCase> cases = {
        {"Q:", kOk, "\\\\.\\Q:"},
        {"q:\\", kOk, "\\\\.\\q:"},
        {"Q:\\data\\file.txt", kOk, "\\\\.\\Q:"},
        {"Q:" + std::string(257, 'x'), kOk, "\\\\.\\Q:"},            // 259 characters: copied whole
        {"Q:" + std::string(258, 'x'), 0xC56405, ""},                // 260: does not fit
        {"", 0xC56405, ""},
        {"\\\\.\\C:", 0xC56405, "\\\\.\\C:"},                        // a device path of the caller's
        {"1:\\", 0xC56405, "1:\\"},
        {"E:\\Volume\\", 0xFD6405, "E\\?Volume"},                    // contains "Volume"
        {"\\\\?\\volume{0}\\", 0xC56405, "\\\\?\\volume{0}\\"},      // the match is case-sensitive
    };
    // The volume's GUID path can be empty, and then these cases are left out.
    if (!guid.empty()) {
        const std::string bare = guid.substr(0, guid.size() - 1);
        cases.push_back({guid, kOk, bare});
        cases.push_back({"\\\\." + guid.substr(3), kOk, bare});
        // 0xFFFFFFFF marks a result that is not compared with a fixed code; the field and the
        // opened mark are still checked.
        cases.push_back({guid + "\\", ResultCode{0xFFFFFFFF}, guid}); // only one backslash goes
    }
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.path);
        const ResultCode result = monitor->OpenVolume(c.path.c_str());
        if (c.result != 0xFFFFFFFF) {
            EXPECT_EQ(result, c.result) << std::hex << result;
        }
        EXPECT_EQ(std::string(State().devicePath), c.devicePath);
        EXPECT_EQ(State().opened, result == kOk ? 1u : 0u);
    }
}

TEST_F(VolumeTest, OpenDriveTakesLettersInEitherCase) {
    for (char letter : {'A', 'Z', 'a', 'z'}) { // letters, but not of a volume here
        EXPECT_EQ(monitor->OpenDrive(letter), 0xFD6405u) << letter;
    }
    ASSERT_EQ(monitor->OpenDrive('q'), kOk);
    EXPECT_STREQ(State().devicePath, "\\\\.\\q:");
    // '@', '[', '`' and '{' are the direct neighbours of the two letter ranges in ASCII, so a
    // range that is off by one shows here.
    for (char letter : {'1', '#', '\0', '@', '[', '`', '{'}) {
        EXPECT_EQ(monitor->OpenDrive(letter), 0x1596645u);
        EXPECT_EQ(State().opened, 1u) << "an opened monitor stays opened";
    }
    // Like a bad letter, a null path is refused before the old volume is closed, so the monitor
    // keeps its handle and its path.
    EXPECT_EQ(monitor->OpenVolume(nullptr), 0xAD640Au);
    EXPECT_EQ(State().opened, 1u);
    EXPECT_STREQ(State().devicePath, "\\\\.\\q:");
    WriteWholeFile(volume->bitmapFile, Bytes("somebody's"));
    EXPECT_EQ(monitor->OpenDrive('Q'), 0x23D6401u) << "OpenVolume's code, unchanged";
}

TEST_F(VolumeTest, ReopeningClosesTheOldHandleFirst) {
    Open();
    EXPECT_EQ(monitor->OpenVolume("Q:\\"), kOk) << "no conflict with its own old handle";
    EXPECT_EQ(OpenHandleCount(), 1u);
    // Unlike a null path, a malformed one is refused only after the old handle has been closed, so
    // the monitor ends up closed.
    EXPECT_EQ(monitor->OpenVolume("#"), 0xC56405u);
    EXPECT_EQ(State().volumeHandle, nullptr) << "refused path: Closed, not back to the old state";
    EXPECT_EQ(State().opened, 0u);
    EXPECT_EQ(State().granularity, 1u) << "kept on close";
    EXPECT_EQ(OpenHandleCount(), 0u);
}

TEST_F(VolumeTest, AccessDeniedGetsExactlyOneMoreAttempt) {
    struct Case {
        std::vector<DWORD> errors; // of the volume opens, in order
        ResultCode result;
        unsigned long volumeOpens;
    } cases[] = {
        {{ERROR_ACCESS_DENIED}, kOk, 2},
        {{ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED}, 0xFD6405, 2},
        {{ERROR_FILE_NOT_FOUND}, 0xFD6405, 1},
        {{ERROR_SHARING_VIOLATION}, 0xFD6405, 1},
    };
    for (const Case &c : cases) {
        // Closing comes before the counters are reset, so each row starts without a held volume
        // and counts its own calls alone.
        monitor->CloseVolume();
        ResetCounters();
#ifndef _WIN32
        kvw::RecordCalls(true);
#endif
        // The number is the position of the CreateFileA call that fails. The volume is opened
        // before the bitmap file, so the first positions belong to the volume.
        for (size_t i = 0; i < c.errors.size(); ++i) FailCall("CreateFileA", static_cast<int>(i + 1), c.errors[i]);
        EXPECT_EQ(monitor->OpenVolume("Q:\\"), c.result);
        ClearFaults();
        // The bitmap file adds two opens after a volume open succeeds.
        EXPECT_EQ(CallCount("CreateFileA"), c.volumeOpens + (c.result == kOk ? 2 : 0));
#ifndef _WIN32
        // Both attempts as the system sees them: name, access, share mode,
        // security, disposition, attributes, template.
        const std::vector<std::string> opens = RecordedCallLines({"CreateFileA"});
        ASSERT_GE(opens.size(), c.volumeOpens);
        // c0000000 is GENERIC_READ with GENERIC_WRITE, share mode 3 allows reading and writing,
        // disposition 3 is OPEN_EXISTING and 80 is FILE_ATTRIBUTE_NORMAL. The retry keeps the
        // access but changes the share mode and the attributes to 1.
        EXPECT_EQ(opens[0], "CreateFileA \\\\.\\Q: c0000000 3 0 3 80 0");
        if (c.volumeOpens == 2) {
            EXPECT_EQ(opens[1], "CreateFileA \\\\.\\Q: c0000000 1 0 3 1 0") << "shares reading only, read-only";
        }
        kvw::RecordCalls(false);
#endif
        if (c.result != kOk) {
            // A device that could not be opened leaves the invalid handle and not the null of a
            // close, and the path stays readable.
            EXPECT_EQ(State().volumeHandle, INVALID_HANDLE_VALUE);
            EXPECT_STREQ(State().devicePath, "\\\\.\\Q:");
        }
    }
}

TEST_F(VolumeTest, NoGranularityLeavesTheVolumeHeld) {
    Open(); // granularity 1, replaced by the 0 of the failed open
    // With the file gone, its absence at the end proves that the failed open did not create one.
    ASSERT_TRUE(DeleteFileA(volume->bitmapFile.c_str()));
    kvref::ReplyFault huge;
    huge.overrideLength = true;
    huge.length = 34359672833ull;
    // The count of -1 keeps the fault armed, so the later GetVolumeLength sees the same huge
    // length as the open did.
    driver->SetFault(5, huge, -1);
    EXPECT_EQ(monitor->OpenVolume("Q:\\"), 0x11D6401u);
    EXPECT_EQ(State().granularity, 0u);
    EXPECT_EQ(State().opened, 0u);
    EXPECT_EQ(OpenHandleCount(), 1u);
    uint64_t length = 0;
    EXPECT_EQ(monitor->GetVolumeLength(&length), kOk) << "the handle is held";
    EXPECT_EQ(length, 34359672833ull);
    EXPECT_EQ(monitor->MonitorRequest4(), 0x7F96405u) << "but the volume is not open";
    EXPECT_FALSE(FileExists(volume->bitmapFile));
    EXPECT_EQ(monitor->CloseVolume(), kOk);
    EXPECT_EQ(OpenHandleCount(), 0u);
    // Null after the close gives this code; a monitor that never held a volume gives 0x5B16405.
    EXPECT_EQ(monitor->GetVolumeLength(&length), 0x5AD6405u);
}

TEST_F(VolumeTest, CloseTellsNewFromClosed) {
    uint64_t length = 99;
    // Closing a new monitor succeeds but does not turn its invalid handle into null, so the two
    // states stay distinguishable.
    EXPECT_EQ(monitor->CloseVolume(), kOk);
    EXPECT_EQ(State().volumeHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(monitor->GetVolumeLength(&length), 0x5B16405u);
    Open();
    EXPECT_EQ(monitor->GetVolumeLength(&length), kOk);
    EXPECT_EQ(length, kSectors);
    EXPECT_EQ(monitor->CloseVolume(), kOk);
    EXPECT_EQ(State().opened, 0u);
    EXPECT_EQ(monitor->MonitorRequest4(), 0x7F96405u);
    // The monitor is already closed here, so a second close must succeed without touching a
    // handle.
    ResetCounters();
    EXPECT_EQ(monitor->CloseVolume(), kOk);
    EXPECT_EQ(CallCount("CloseHandle"), 0u) << "null holds no handle";
    EXPECT_EQ(State().volumeHandle, nullptr);
    EXPECT_EQ(std::vector<char>(State().devicePath, State().devicePath + 260), std::vector<char>(260, 0));
    length = 99;
    EXPECT_EQ(monitor->GetVolumeLength(&length), 0x5AD6405u);
    EXPECT_EQ(length, 99u);
    EXPECT_TRUE(FileExists(volume->bitmapFile)) << "closing leaves the bitmap file";
}

TEST_F(VolumeTest, LastReleaseClosesTheVolume) {
    Open();
    EXPECT_EQ(OpenHandleCount(), 1u);
    monitor->Release();
    // TearDown releases any monitor that is not null, so the pointer is cleared to avoid a second
    // release.
    monitor = nullptr;
    EXPECT_EQ(OpenHandleCount(), 0u);
    EXPECT_TRUE(FileExists(volume->bitmapFile));
}

TEST_F(VolumeTest, LengthRepliesAreCheckedInOrder) {
    Open();
    struct Case {
        kvref::ReplyFault fault;
        ResultCode result;
    };
    kvref::ReplyFault failed, shortReply, longReply, noMagic, junk;
    failed.failCall = true;
    shortReply.overrideReturned = true;
    shortReply.returned = 19;
    longReply = shortReply;
    longReply.returned = 21;
    noMagic.dropMagic = true;
    junk.overrideStatus = true; // bytes 4 to 7 are not read
    junk.status = 0xFFFFFFFF;
    kvref::ReplyFault failedShort = shortReply, shortNoMagic = shortReply;
    failedShort.failCall = true; // the call's result is tested first,
    shortNoMagic.dropMagic = true; // then the count, then the magic
    const Case cases[] = {{failed, 0x5E96401},      {shortReply, 0x5F16401},   {longReply, 0x5F16401},
                          {noMagic, 0x5F96401},     {junk, kOk},               {failedShort, 0x5E96401},
                          {shortNoMagic, 0x5F16401}};
    // 42 marks an output that was not written: only an accepted reply may replace it with the
    // length.
    for (const Case &c : cases) {
        driver->SetFault(5, c.fault);
        uint64_t length = 42;
        EXPECT_EQ(monitor->GetVolumeLength(&length), c.result);
        EXPECT_EQ(length, c.result == kOk ? kSectors : 42u);
    }
}

#ifndef _WIN32
// Sibling operations are reached through the object's table: a host that
// patches a slot sees each call.
struct Spied {
    // Table slots hold plain function pointers that cannot carry state of their own, so the
    // counter and the current spy are static.
    static int calls;
    static SlotSpy *spy;
    static ResultCode Close(IDiskMonitor *m) {
        ++calls;
        // Calls the saved pointer and not the object's method, which would go through the patched
        // slot and come back here without end.
        return spy->Original<ResultCode (*)(IDiskMonitor *)>()(m);
    }
    static ResultCode Open(IDiskMonitor *m, const char *path) {
        ++calls;
        return spy->Original<ResultCode (*)(IDiskMonitor *, const char *)>()(m, path);
    }
    static ResultCode Length(IDiskMonitor *m, uint64_t *length) {
        ++calls;
        return spy->Original<ResultCode (*)(IDiskMonitor *, uint64_t *)>()(m, length);
    }
    static ResultCode Pause(IDiskMonitor *m, uint32_t flag) {
        ++calls;
        return spy->Original<ResultCode (*)(IDiskMonitor *, uint32_t)>()(m, flag);
    }
};
int Spied::calls = 0;
SlotSpy *Spied::spy = nullptr;

TEST_F(VolumeTest, SiblingOperationsGoThroughTheTable) {
    uint32_t value = 0;
    // The rows share one monitor and their order matters: the last needs the volume that the
    // earlier ones opened. The first expects a call to close even though nothing is open yet.
    const struct {
        const char *why;
        int slot;
        const void *replacement;
        std::function<ResultCode()> call;
        int calls;
    } cases[] = {
        {"OpenVolume closes through slot 6", 6, reinterpret_cast<const void *>(&Spied::Close),
         [&] { return monitor->OpenVolume("Q:\\"); }, 1},
        {"OpenDrive opens through slot 5", 5, reinterpret_cast<const void *>(&Spied::Open),
         [&] { return monitor->OpenDrive('Q'); }, 1},
        {"the file's size asks the length through slot 12", 12, reinterpret_cast<const void *>(&Spied::Length),
         [&] { return monitor->OpenVolume("Q:\\"); }, 1},
        {"MonitorRequest1 pauses through slot 11", 11, reinterpret_cast<const void *>(&Spied::Pause),
         [&] { return monitor->MonitorRequest1(5, 0, &value); }, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The spy lives for one round, and its destructor restores the original table, so one
        // row's patch is gone before the next is made.
        SlotSpy spy(monitor, c.slot, c.replacement);
        Spied::spy = &spy;
        Spied::calls = 0;
        EXPECT_EQ(c.call(), kOk);
        EXPECT_EQ(Spied::calls, c.calls);
    }
    // The last spy has been destroyed, so the pointer must not keep its address.
    Spied::spy = nullptr;
}
#endif

} // namespace
} // namespace kvtest
