// Opening and closing volumes: paths, the retry, the state each result leaves.
#include "module/sys.h"
#include "tests/module/monitor_fixture.h"

namespace kvtest {
namespace {

using kv::kOk;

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
        EXPECT_EQ(request.outSize, 20u);
    }
    EXPECT_EQ(OpenHandleCount(), 1u) << "only the volume stays open";
}

struct PathCase {
    std::string path;
    ResultCode result;
    std::string devicePath;
};

TEST_F(VolumeTest, PathsNormalizeAsTheHostExpects) {
    const std::string guid = VolumeGuidPath();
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
    if (!guid.empty()) {
        const std::string bare = guid.substr(0, guid.size() - 1);
        cases.push_back({guid, kOk, bare});
        cases.push_back({"\\\\." + guid.substr(3), kOk, bare});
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
    ASSERT_EQ(monitor->OpenDrive('q'), kOk);
    EXPECT_STREQ(State().devicePath, "\\\\.\\q:");
    for (char letter : {'1', '#', '\0', '['}) {
        EXPECT_EQ(monitor->OpenDrive(letter), 0x1596645u);
        EXPECT_EQ(State().opened, 1u) << "an opened monitor stays opened";
    }
    EXPECT_EQ(monitor->OpenVolume(nullptr), 0xAD640Au);
    EXPECT_EQ(State().opened, 1u);
    EXPECT_STREQ(State().devicePath, "\\\\.\\q:");
}

TEST_F(VolumeTest, ReopeningClosesTheOldHandleFirst) {
    Open();
    EXPECT_EQ(monitor->OpenVolume("Q:\\"), kOk) << "no conflict with its own old handle";
    EXPECT_EQ(OpenHandleCount(), 1u);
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
        monitor->CloseVolume();
        ResetCounters();
        for (size_t i = 0; i < c.errors.size(); ++i) FailCall("CreateFileA", static_cast<int>(i + 1), c.errors[i]);
        EXPECT_EQ(monitor->OpenVolume("Q:\\"), c.result);
        ClearFaults();
        // The bitmap file adds two opens after a volume open succeeds.
        EXPECT_EQ(CallCount("CreateFileA"), c.volumeOpens + (c.result == kOk ? 2 : 0));
        if (c.result != kOk) {
            EXPECT_EQ(State().volumeHandle, INVALID_HANDLE_VALUE);
            EXPECT_STREQ(State().devicePath, "\\\\.\\Q:");
        }
    }
}

TEST_F(VolumeTest, NoGranularityLeavesTheVolumeHeld) {
    kvref::ReplyFault huge;
    huge.overrideLength = true;
    huge.length = 34359672833ull;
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
    EXPECT_EQ(monitor->GetVolumeLength(&length), 0x5AD6405u);
}

TEST_F(VolumeTest, CloseTellsNewFromClosed) {
    uint64_t length = 99;
    EXPECT_EQ(monitor->CloseVolume(), kOk);
    EXPECT_EQ(State().volumeHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(monitor->GetVolumeLength(&length), 0x5B16405u);
    Open();
    EXPECT_EQ(monitor->GetVolumeLength(&length), kOk);
    EXPECT_EQ(length, kSectors);
    EXPECT_EQ(monitor->CloseVolume(), kOk);
    EXPECT_EQ(monitor->CloseVolume(), kOk);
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
    kvref::ReplyFault failed, shortReply, noMagic, junk;
    failed.failCall = true;
    shortReply.overrideReturned = true;
    shortReply.returned = 19;
    noMagic.dropMagic = true;
    junk.overrideStatus = true; // bytes 4 to 7 are not read
    junk.status = 0xFFFFFFFF;
    const Case cases[] = {{failed, 0x5E96401}, {shortReply, 0x5F16401}, {noMagic, 0x5F96401}, {junk, kOk}};
    for (const Case &c : cases) {
        driver->SetFault(5, c.fault);
        uint64_t length = 42;
        EXPECT_EQ(monitor->GetVolumeLength(&length), c.result);
        EXPECT_EQ(length, c.result == kOk ? kSectors : 42u);
    }
}

} // namespace
} // namespace kvtest
