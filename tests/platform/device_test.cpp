// The volume device where only the stand-in can be asked: its GUID name,
// share modes between volume handles (Wine does not enforce them; Windows
// does), device control routed to the volume's target, a file system that
// compresses, and free space with a chosen sector size. The platform's common
// answers are in conformance_test.cpp.
#include <cstring>
#include <vector>

#include "platform_fixture.h"

namespace kvwtest {
namespace {

// A device control target that records what it gets and answers as told.
class Recorder : public kvw::DeviceControlTarget {
public:
    // The input is copied rather than pointed to, because callers here pass one buffer for both
    // input and output, and the reply overwrites it before a test looks.
    struct Request {
        DWORD code;
        std::vector<uint8_t> input;
        DWORD outSize;
    };
    // Records first, then runs the hook, then writes the reply, count and error. The order matters
    // when in and out are the same buffer: recording after the copy would store the reply as the
    // input.
    BOOL Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD *returned,
                 DWORD *error) override {
        const uint8_t *bytes = static_cast<const uint8_t *>(in);
        // A null input gives an empty range whatever inSize says, so nothing is read through it.
        requests.push_back(Request{code, std::vector<uint8_t>(bytes, bytes + (in ? inSize : 0)), outSize});
        // An empty std::function throws when called, hence the test; most recorders have no hook.
        if (during) during();
        // The reply is copied whole or not at all. A 4-byte reply into an 8-byte buffer changes
        // bytes 0 to 3 and leaves the rest; a buffer too short gets nothing, while the answer
        // stays as told.
        if (out != nullptr && outSize >= reply.size()) memcpy(out, reply.data(), reply.size());
        if (writesCount) *returned = answerReturned;
        *error = answerError;
        return answer;
    }
    // In order of arrival, with requests the target refuses included, so the size tells whether a
    // call got as far as the target.
    std::vector<Request> requests;
    std::vector<uint8_t> reply;
    DWORD answerReturned = 0;
    bool writesCount = true;
    DWORD answerError = 0;
    BOOL answer = TRUE;
    std::function<void()> during;
};

// SetUp has already mounted Q: without a target; a test that wants one mounts Q: again on the same
// root. TearDown compares handle counts, so a test must close every handle it opens, on either
// volume.
class DeviceTest : public PlatformTest {};

TEST_F(DeviceTest, TheVolumeGuidNameOpensTheDevice) {
    for (const std::string &name : {GuidDevice(), std::string("\\\\.\\Volume") + kGuid}) {
        SCOPED_TRACE(name);
        auto [volume, error] = Observe([&] { return Open(name, kRW, kShareRW, OPEN_EXISTING); });
        EXPECT_NE(volume, INVALID_HANDLE_VALUE);
        // A successful open is expected to set the last error to 0, unlike a successful device
        // control, which leaves the sentinel.
        EXPECT_EQ(error, 0u);
        CloseHandle(volume);
    }
}

TEST_F(DeviceTest, VolumeHandlesShareLikeFiles) {
    HANDLE shared = Open("\\\\.\\Q:", kRW, kShareRW, OPEN_EXISTING);
    HANDLE second = Open(GuidDevice(), GENERIC_READ, kShareRW, OPEN_EXISTING);
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << "both share";
    // Reading is allowed by both open handles. The refusal comes from the other direction: this
    // open does not share writing, and the first handle already holds write access.
    EXPECT_EQ(Observe([] { return Open("\\\\.\\Q:", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_SHARING_VIOLATION}))
        << "would not share the writers";
    CloseHandle(second);
    CloseHandle(shared);

    // The two handles above must be closed first, since an open that shares nothing would conflict
    // with them.
    HANDLE exclusive = Open(GuidDevice(), kRW, 0, OPEN_EXISTING);
    EXPECT_EQ(Observe([] { return Open("\\\\.\\Q:", GENERIC_READ, kShareRW, OPEN_EXISTING); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_SHARING_VIOLATION}))
        << "the GUID name and the letter name one volume";
    HANDLE file = Open("Q:\\f.txt", kRW, 0, CREATE_NEW);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << "files of the volume are other objects";
    CloseHandle(file);
    CloseHandle(exclusive);
}

TEST_F(DeviceTest, RequestsReachTheVolumesTarget) {
    Recorder target;
    // The first two arguments repeat the defaults to reach the third. The mount gets a plain
    // pointer to a local, so requests belong inside the test body, while the target lives.
    MountQ(512, false, &target);
    HANDLE volume = Open("\\\\.\\Q:", kRW, kShareRW, OPEN_EXISTING);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);

    uint8_t record[8] = {'Q', 'Z', 'M', 'N', 1, 2, 3, 4};
    target.reply = {9, 8, 7, 6};
    target.answerReturned = 4;
    // 1234 is a count the target never gives, so an untouched value can be told from a written
    // one.
    DWORD returned = 1234;
    EXPECT_EQ(Observe([&] { return DeviceIoControl(volume, 0x10700014, record, 8, record, 8, &returned, nullptr); }),
              std::make_pair(TRUE, kSentinel));
    EXPECT_EQ(returned, 4u) << "set from the target";
    ASSERT_EQ(target.requests.size(), 1u);
    EXPECT_EQ(target.requests[0].code, 0x10700014u);
    EXPECT_EQ(target.requests[0].input, std::vector<uint8_t>({'Q', 'Z', 'M', 'N', 1, 2, 3, 4}));
    EXPECT_EQ(target.requests[0].outSize, 8u);
    // The buffer now holds 9, 8, 7, 6, 1, 2, 3, 4, while the recorded input above still shows the
    // original bytes.
    EXPECT_EQ(record[0], 9) << "the reply lands in the caller's buffer";

    // A refusal: the target's error becomes the last error, returned is still set.
    target.answer = FALSE;
    target.answerError = ERROR_GEN_FAILURE;
    target.answerReturned = 0;
    returned = 1234;
    EXPECT_EQ(Observe([&] { return DeviceIoControl(volume, 0x10700004, record, 8, record, 8, &returned, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_GEN_FAILURE}));
    EXPECT_EQ(returned, 0u);
    // A target that writes no count, as Wine's failed requests do: the caller's stays.
    target.writesCount = false;
    returned = 1234;
    EXPECT_FALSE(DeviceIoControl(volume, 0x10700004, record, 8, record, 8, &returned, nullptr));
    EXPECT_EQ(returned, 1234u);
    target.writesCount = true;

    // Null returned without overlapped: refused before the target sees it.
    EXPECT_EQ(Observe([&] { return DeviceIoControl(volume, 0x10700004, record, 8, record, 8, nullptr, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_INVALID_PARAMETER}));
    // One success and two refusals by the target make three; the call with the null count added
    // none.
    EXPECT_EQ(target.requests.size(), 3u);
    CloseHandle(volume);

    // The volume's GUID name reaches the same target.
    target.answer = TRUE;
    HANDLE byGuid = Open(GuidDevice(), kRW, kShareRW, OPEN_EXISTING);
    // Only the result was turned back to TRUE; answerError still holds ERROR_GEN_FAILURE, and the
    // call must succeed by its result alone.
    EXPECT_TRUE(DeviceIoControl(byGuid, 0x10700018, record, 8, record, 8, &returned, nullptr));
    EXPECT_EQ(target.requests.size(), 4u);
    CloseHandle(byGuid);
}

TEST_F(DeviceTest, TheTargetMayCallTheStandInItself) {
    Recorder target;
    target.during = [&] {
        OutputDebugStringA("from the driver\n");
        HANDLE log = Open("Q:\\driver.log", GENERIC_WRITE, 0, OPEN_ALWAYS);
        CloseHandle(log);
    };
    MountQ(512, false, &target);
    HANDLE volume = Open("\\\\.\\Q:", kRW, kShareRW, OPEN_EXISTING);
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(volume, 0x10700010, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_TRUE(HostExists("driver.log"));
    CloseHandle(volume);
}

TEST_F(DeviceTest, RemountingReplacesTheTargetForOpenHandles) {
    Recorder first, second;
    MountQ(512, false, &first);
    HANDLE volume = Open("\\\\.\\Q:", kRW, kShareRW, OPEN_EXISTING);
    // The handle stays open across the reset. Both mounts use the same root directory, which is
    // what lets the old handle find the new target.
    kvw::ResetAll();
    MountQ(512, false, &second);
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(volume, 0x10700010, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_TRUE(first.requests.empty());
    EXPECT_EQ(second.requests.size(), 1u);
    kvw::UnmountAll();
    EXPECT_EQ(Observe([&] { return DeviceIoControl(volume, 0x10700010, nullptr, 0, nullptr, 0, &returned, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_INVALID_FUNCTION}));
    CloseHandle(volume);
}

TEST_F(DeviceTest, AnotherDirectoryIsAnotherVolume) {
    Recorder first, second;
    MountQ(512, false, &first);
    // Opened with no sharing, so the open after the remount would fail if volumes were told apart
    // by drive letter alone.
    HANDLE old = Open("\\\\.\\Q:", kRW, 0, OPEN_EXISTING);
    ASSERT_NE(old, INVALID_HANDLE_VALUE);

    char pattern[] = "/tmp/kv-platform-XXXXXX";
    // The fixture removes only its own root, so this second directory is removed at the end of the
    // test.
    const std::string other = mkdtemp(pattern);
    kvw::VolumeConfig config;
    config.letter = 'Q';
    config.rootDir = other;
    config.device = &second;
    kvw::MountVolume(config);
    HANDLE fresh = Open("\\\\.\\Q:", kRW, 0, OPEN_EXISTING);
    EXPECT_NE(fresh, INVALID_HANDLE_VALUE) << "the old volume's handle does not block the new volume";
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(fresh, 0x10700010, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(Observe([&] { return DeviceIoControl(old, 0x10700010, nullptr, 0, nullptr, 0, &returned, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_INVALID_FUNCTION}))
        << "the old handle's volume is gone";
    EXPECT_TRUE(first.requests.empty());
    EXPECT_EQ(second.requests.size(), 1u);
    CloseHandle(fresh);
    CloseHandle(old);
    std::filesystem::remove_all(other);
}

TEST_F(DeviceTest, NobodyTakesTheCode) {
    HANDLE volume = Open("\\\\.\\Q:", kRW, kShareRW, OPEN_EXISTING);
    DWORD returned = 0;
    uint8_t record[8] = {};
    EXPECT_EQ(Observe([&] { return DeviceIoControl(volume, 0x10700014, record, 8, record, 8, &returned, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_INVALID_FUNCTION}))
        << "a volume without a target";
    HANDLE file = Open("Q:\\f.txt", kRW, 0, CREATE_NEW);
    EXPECT_EQ(Observe([&] { return DeviceIoControl(file, 0x10700014, record, 8, record, 8, &returned, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_INVALID_FUNCTION}))
        << "no device behind a file handle";
    CloseHandle(file);
    CloseHandle(volume);
}

TEST_F(DeviceTest, CodesAskForTheHandlesAccess) {
    Recorder target;
    MountQ(512, false, &target);
    HANDLE reader = Open("\\\\.\\Q:", GENERIC_READ, kShareRW, OPEN_EXISTING);
    DWORD returned = 0;
    // Shifted right by 14 and masked with 3, 0x10708000 gives 2 (write), 0x10704000 gives 1 (read)
    // and 0x10700000 gives 0 (any).
    const DWORD needsWrite = 0x10708000; // access bits 14-15: write
    const DWORD needsRead = 0x10704000;
    EXPECT_EQ(Observe([&] { return DeviceIoControl(reader, needsWrite, nullptr, 0, nullptr, 0, &returned, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_ACCESS_DENIED}));
    EXPECT_TRUE(DeviceIoControl(reader, needsRead, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_TRUE(DeviceIoControl(reader, 0x10700000, nullptr, 0, nullptr, 0, &returned, nullptr)) << "any access";
    // The two permitted codes arrived; the denied one was stopped before the target.
    EXPECT_EQ(target.requests.size(), 2u);
    CloseHandle(reader);
}

TEST_F(DeviceTest, CompressionWhereTheFileSystemHasIt) {
    Recorder target;
    // Compression is on and a target is present, so the check at the end can show that the target
    // was never asked.
    MountQ(512, true, &target);
    HANDLE file = Open("Q:\\c.bin", kRW, 0, CREATE_NEW);
    for (USHORT format : {USHORT{COMPRESSION_FORMAT_NONE}, USHORT{COMPRESSION_FORMAT_DEFAULT},
                          USHORT{COMPRESSION_FORMAT_LZNT1}}) {
        // Starts away from 0, so that the expected 0 must have been written by the call.
        DWORD returned = 77;
        EXPECT_EQ(Observe([&] {
                      return DeviceIoControl(file, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
                                             &returned, nullptr);
                  }),
                  std::make_pair(TRUE, kSentinel));
        EXPECT_EQ(returned, 0u);
    }
    USHORT unknown = 9;
    DWORD returned = 0;
    EXPECT_EQ(Observe([&] {
                  return DeviceIoControl(file, FSCTL_SET_COMPRESSION, &unknown, sizeof unknown, nullptr, 0, &returned,
                                         nullptr);
              }),
              std::make_pair(FALSE, DWORD{ERROR_INVALID_PARAMETER}));
    // With no input there is no format to read, and the answer is the same as for an unknown one.
    EXPECT_EQ(Observe([&] { return DeviceIoControl(file, FSCTL_SET_COMPRESSION, nullptr, 0, nullptr, 0, &returned, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_INVALID_PARAMETER}));
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "x", 1, &written, nullptr));
    CloseHandle(file);
    EXPECT_TRUE(target.requests.empty()) << "the file system's own code never reaches the driver";
}

TEST_F(DeviceTest, FreeSpaceWithTheMountsSectorSize) {
    // 0 and 1 are no real sector sizes; the mount is expected to report whatever it was given,
    // without correcting it.
    for (DWORD sectorBytes : {DWORD{512}, DWORD{4096}, DWORD{0}, DWORD{1}}) {
        MountQ(sectorBytes);
        for (const std::string &root : {std::string("Q:\\"), GuidDevice() + "\\", std::string("\\\\.\\Q:\\")}) {
            SCOPED_TRACE(::testing::Message() << root << " with " << sectorBytes << " bytes per sector");
            // 77 is none of the sizes tried, so even the 0 case proves that the value was written.
            DWORD sectorsPerCluster = 0, bytesPerSector = 77, freeClusters = 0, totalClusters = 0;
            EXPECT_EQ(Observe([&] {
                          return GetDiskFreeSpaceA(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                                                   &totalClusters);
                      }),
                      std::make_pair(TRUE, kSentinel));
            EXPECT_EQ(sectorsPerCluster, 8u);
            EXPECT_EQ(bytesPerSector, sectorBytes) << "0 too: tests ask for it";
            EXPECT_GT(totalClusters, 0u);
            EXPECT_LE(freeClusters, totalClusters);
        }
    }
    // Two unknown drives, by both spellings, and a missing directory on Q:, which is still mounted
    // from the last round above.
    const struct {
        const char *root;
        DWORD error;
    } failing[] = {
        {"Z:\\", ERROR_PATH_NOT_FOUND},
        {"\\\\.\\Z:\\", ERROR_PATH_NOT_FOUND},
        {"Q:\\nodir\\deeper\\", ERROR_PATH_NOT_FOUND}, // Wine sets no error here
    };
    for (const auto &c : failing) {
        SCOPED_TRACE(c.root);
        DWORD a = 0, b = 0, d = 0, e = 0;
        EXPECT_EQ(Observe([&] { return GetDiskFreeSpaceA(c.root, &a, &b, &d, &e); }), std::make_pair(FALSE, c.error));
    }
}

} // namespace
} // namespace kvwtest
