// Files on a mounted volume, where only the stand-in can be asked: its test
// controls (denied paths, mounts, the volume GUID name) and the places where
// it answers as Windows documents rather than as Wine does (see
// platform/README.md). What both platforms answer alike is in
// conformance_test.cpp.
#include "platform_fixture.h"

namespace kvwtest {
namespace {

class FilesTest : public PlatformTest {};

TEST_F(FilesTest, TheVolumeGuidNameOpensTheSameFiles) {
    PutHostFile("Name.txt", "");
    HANDLE held = Open("Q:\\Name.txt", GENERIC_READ, 0, OPEN_EXISTING);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::string lower = GuidDevice();
    lower.replace(4, 6, "volume"); // object names compare without case (Wine opens it too)
    for (const std::string &name : {GuidDevice() + "\\name.TXT", std::string("\\\\.\\Volume") + kGuid + "\\NAME.txt",
                                    lower + "\\Name.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Observe([&] { return Open(name, GENERIC_READ, kAllShare, OPEN_EXISTING); }),
                  std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_SHARING_VIOLATION}));
    }
    CloseHandle(held);
    HANDLE writer = Open(GuidDevice() + "\\NAME.txt", GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer, "via guid", 8, &written, nullptr));
    CloseHandle(writer);
    EXPECT_EQ(HostFile("Name.txt"), "via guid") << "the host file keeps its own spelling";
    EXPECT_EQ(GetFileAttributesA((GuidDevice() + "\\").c_str()), FILE_ATTRIBUTE_DIRECTORY);
}

// Exact answers: Wine marks every plain file for archiving and never says
// FILE_ATTRIBUTE_NORMAL; Windows (and the stand-in) mark new files for
// archiving and keep what SetFileAttributesA sets.
TEST_F(FilesTest, AttributesExactly) {
    const DWORD HS = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    HANDLE made = Open("Q:\\QZMONBMP.SYS", kRW, 0, CREATE_NEW, HS);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    CloseHandle(made);
    EXPECT_EQ(GetFileAttributesA("Q:\\QZMONBMP.SYS"), HS | FILE_ATTRIBUTE_ARCHIVE);
    const struct {
        DWORD set;
        DWORD reads;
    } cases[] = {
        {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
        {0, FILE_ATTRIBUTE_NORMAL},
        {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_HIDDEN},
        {HS, HS},
        {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
        {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_SYSTEM},
        {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.set);
        EXPECT_EQ(Observe([&] { return SetFileAttributesA("Q:\\QZMONBMP.SYS", c.set); }), std::make_pair(TRUE, kSentinel));
        EXPECT_EQ(Observe([] { return GetFileAttributesA("Q:\\QZMONBMP.SYS"); }), std::make_pair(c.reads, kSentinel));
    }
    PutHostFile("plain.txt", "made outside");
    EXPECT_EQ(GetFileAttributesA("Q:\\plain.txt"), FILE_ATTRIBUTE_NORMAL) << "none kept: normal";

    // Deleting forgets them: a new file of the same name starts plain.
    ASSERT_TRUE(DeleteFileA("Q:\\QZMONBMP.SYS"));
    HANDLE again = Open("Q:\\QZMONBMP.SYS", kRW, 0, CREATE_NEW);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    EXPECT_EQ(GetFileAttributesA("Q:\\QZMONBMP.SYS"), FILE_ATTRIBUTE_ARCHIVE);
}

// Windows documents it; Wine lets it through.
TEST_F(FilesTest, CreateAlwaysReplacesHiddenOrSystemOnlyWhenTheyAreNamed) {
    const DWORD HS = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    HANDLE made = Open("Q:\\hs.sys", kRW, 0, CREATE_NEW, HS);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    CloseHandle(made);
    EXPECT_EQ(Observe([] { return Open("Q:\\hs.sys", kRW, 0, CREATE_ALWAYS); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_ACCESS_DENIED}));
    EXPECT_EQ(Observe([] { return Open("Q:\\hs.sys", kRW, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_ACCESS_DENIED}));
    auto [replaced, error] = Observe([&] { return Open("Q:\\hs.sys", kRW, 0, CREATE_ALWAYS, HS); });
    ASSERT_NE(replaced, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(replaced);
    EXPECT_EQ(GetFileAttributesA("Q:\\hs.sys"), HS | FILE_ATTRIBUTE_ARCHIVE);
}

// Under Wine, as root, a read-only file still opens for writing; Windows
// (and the stand-in) refuse it.
TEST_F(FilesTest, ReadOnlyFilesRefuseWriting) {
    PutHostFile("ro.txt", "kept");
    ASSERT_TRUE(SetFileAttributesA("Q:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    for (DWORD access : {DWORD{GENERIC_WRITE}, kRW}) {
        EXPECT_EQ(Observe([&] { return Open("Q:\\ro.txt", access, kAllShare, OPEN_EXISTING); }),
                  std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_ACCESS_DENIED}));
    }
    for (DWORD disposition : {DWORD{CREATE_ALWAYS}, DWORD{TRUNCATE_EXISTING}}) {
        EXPECT_EQ(Observe([&] {
                      return Open("Q:\\ro.txt", GENERIC_READ, kAllShare, disposition, FILE_ATTRIBUTE_READONLY);
                  }),
                  std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_ACCESS_DENIED}));
    }
    EXPECT_EQ(HostFile("ro.txt"), "kept");
}

TEST_F(FilesTest, DeniedPathsAsSpelled) {
    PutHostFile("QZMONBMP.SYS", "QZMN-old");
    kvw::DenyAccess("\\\\.\\Q:\\QZMONBMP.SYS");
    for (DWORD disposition : {DWORD{OPEN_EXISTING}, DWORD{CREATE_NEW}, DWORD{CREATE_ALWAYS}, DWORD{OPEN_ALWAYS}}) {
        EXPECT_EQ(Observe([&] { return Open("\\\\.\\q:\\qzmonbmp.sys", kRW, 0, disposition); }),
                  std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_ACCESS_DENIED}));
    }
    EXPECT_EQ(HostFile("QZMONBMP.SYS"), "QZMN-old");
    EXPECT_NE(GetFileAttributesA("\\\\.\\Q:\\QZMONBMP.SYS"), INVALID_FILE_ATTRIBUTES) << "only opening is denied";

    // Another spelling of the same file is not denied.
    HANDLE other = Open("Q:\\QZMONBMP.SYS", GENERIC_READ, 0, OPEN_EXISTING);
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    CloseHandle(other);

    // Denied before the file is looked for: a missing file is denied too.
    ASSERT_TRUE(DeleteFileA("Q:\\QZMONBMP.SYS"));
    EXPECT_EQ(Observe([] { return Open("\\\\.\\Q:\\QZMONBMP.SYS", kRW, 0, OPEN_EXISTING); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_ACCESS_DENIED}));
    EXPECT_FALSE(HostExists("QZMONBMP.SYS"));

    kvw::ResetAll();
    MountQ();
    HANDLE free = Open("\\\\.\\Q:\\QZMONBMP.SYS", kRW, 0, CREATE_NEW);
    EXPECT_NE(free, INVALID_HANDLE_VALUE) << "ResetAll forgets denials";
    CloseHandle(free);
}

// Unknown drives: Wine maps Z: to the host's root and answers odd things for
// other letters; Windows says "not found".
TEST_F(FilesTest, UnknownVolumes) {
    const struct {
        const char *name;
        DWORD error;
    } cases[] = {
        {"\\\\.\\Z:", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\Z:\\f.txt", ERROR_PATH_NOT_FOUND},
        {"Z:\\f.txt", ERROR_PATH_NOT_FOUND},
        {"Z:f.txt", ERROR_PATH_NOT_FOUND},
        {"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", ERROR_FILE_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Observe([&] { return Open(c.name, kRW, kAllShare, CREATE_ALWAYS); }),
                  std::make_pair(INVALID_HANDLE_VALUE, c.error));
        EXPECT_EQ(Observe([&] { return GetFileAttributesA(c.name); }), std::make_pair(INVALID_FILE_ATTRIBUTES, c.error));
    }
}

// The name goes at once, as on Windows 10's NTFS (Wine keeps it until the
// last handle closes).
TEST_F(FilesTest, DeletingAnOpenSharedFile) {
    HANDLE held = Open("Q:\\gone.txt", kRW, FILE_SHARE_DELETE, CREATE_NEW);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Observe([] { return DeleteFileA("Q:\\gone.txt"); }), std::make_pair(TRUE, kSentinel));
    EXPECT_EQ(GetFileAttributesA("Q:\\gone.txt"), INVALID_FILE_ATTRIBUTES);
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(held, "still", 5, &done, nullptr)) << "the open handle goes on working";
    HANDLE fresh = Open("Q:\\gone.txt", kRW, 0, CREATE_NEW);
    EXPECT_NE(fresh, INVALID_HANDLE_VALUE) << "a new file of that name shares nothing with the old one";
    CloseHandle(fresh);
    CloseHandle(held);
    EXPECT_EQ(HostFile("gone.txt"), "");
}

TEST_F(FilesTest, HandlesOutliveTheirVolume) {
    HANDLE file = Open("Q:\\keep.txt", kRW, 0, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvw::OpenHandleCount(), handlesBefore + 1);
    kvw::UnmountAll();
    EXPECT_EQ(Observe([] { return Open("Q:\\keep.txt", GENERIC_READ, kAllShare, OPEN_EXISTING); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_PATH_NOT_FOUND}));
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(file, "kept", 4, &done, nullptr));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(kvw::OpenHandleCount(), handlesBefore);
    EXPECT_EQ(HostFile("keep.txt"), "kept");
}

TEST_F(FilesTest, AnswersWhereTheStandInHasNoCurrentDirectory) {
    DWORD a = 0;
    EXPECT_EQ(Observe([&] { return GetDiskFreeSpaceA(nullptr, &a, &a, &a, &a); }),
              std::make_pair(FALSE, DWORD{ERROR_PATH_NOT_FOUND}));
    EXPECT_EQ(Observe([] { return Open("a\\b.txt", kRW, 0, OPEN_EXISTING); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_PATH_NOT_FOUND}));
}

} // namespace
} // namespace kvwtest
