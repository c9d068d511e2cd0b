// Files on a mounted volume: share modes, dispositions, the last error,
// attributes, read-only files, denied access, path forms, reading, writing,
// seeking, deleting and closing.
#include <vector>

#include "platform_fixture.h"

namespace kvwtest {
namespace {

const DWORD kRW = GENERIC_READ | GENERIC_WRITE;
const DWORD kAllShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
const DWORD kAccesses[] = {0, GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};

// The expected outcome of opening a file that another handle holds, as Wine's
// conformance test computes it: each side's access must be shared by the
// other; a handle without data access takes no part.
bool SharingCompatible(DWORD access1, DWORD share1, DWORD access2, DWORD share2) {
    if (access1 == 0) share1 = kAllShare;
    if (access2 == 0) share2 = kAllShare;
    if ((access1 & GENERIC_READ) && !(share2 & FILE_SHARE_READ)) return false;
    if ((access1 & GENERIC_WRITE) && !(share2 & FILE_SHARE_WRITE)) return false;
    if ((access2 & GENERIC_READ) && !(share1 & FILE_SHARE_READ)) return false;
    if ((access2 & GENERIC_WRITE) && !(share1 & FILE_SHARE_WRITE)) return false;
    return true;
}

class FilesTest : public PlatformTest {};

TEST_F(FilesTest, EveryAccessAgainstEveryShareMode) {
    PutHostFile("share.txt", "x");
    int cases = 0;
    for (DWORD access1 : kAccesses)
        for (DWORD share1 = 0; share1 <= kAllShare; ++share1)
            for (DWORD access2 : kAccesses)
                for (DWORD share2 = 0; share2 <= kAllShare; ++share2) {
                    SCOPED_TRACE(::testing::Message() << std::hex << "first " << access1 << "/" << share1
                                                      << ", second " << access2 << "/" << share2);
                    HANDLE first = Open("Q:\\share.txt", access1, share1, OPEN_EXISTING);
                    ASSERT_NE(first, INVALID_HANDLE_VALUE);
                    auto [second, error] = Observe([&] { return Open("Q:\\share.txt", access2, share2, OPEN_EXISTING); });
                    if (SharingCompatible(access1, share1, access2, share2)) {
                        EXPECT_NE(second, INVALID_HANDLE_VALUE);
                        EXPECT_EQ(error, 0u);
                        CloseHandle(second);
                    } else {
                        EXPECT_EQ(second, INVALID_HANDLE_VALUE);
                        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
                    }
                    CloseHandle(first);
                    ++cases;
                }
    EXPECT_EQ(cases, 1024);
}

TEST_F(FilesTest, DeleteAgainstEveryHolder) {
    for (DWORD access : kAccesses)
        for (DWORD share = 0; share <= kAllShare; ++share) {
            SCOPED_TRACE(::testing::Message() << std::hex << access << "/" << share);
            HANDLE held = Open("Q:\\held.txt", access, share, OPEN_ALWAYS);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
            auto [deleted, error] = Observe([] { return DeleteFileA("Q:\\held.txt"); });
            if (access == 0 || (share & FILE_SHARE_DELETE)) {
                EXPECT_TRUE(deleted);
                EXPECT_EQ(error, kSentinel) << "a successful delete leaves the last error alone";
                EXPECT_FALSE(HostExists("held.txt"));
            } else {
                EXPECT_FALSE(deleted);
                EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
                EXPECT_TRUE(HostExists("held.txt"));
            }
            CloseHandle(held);
        }
}

TEST_F(FilesTest, OneFileUnderEverySpelling) {
    PutHostFile("Name.txt", "");
    HANDLE held = Open("Q:\\Name.txt", GENERIC_READ, 0, OPEN_EXISTING);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    for (const std::string &name : {std::string("q:\\NAME.TXT"), std::string("\\\\.\\Q:\\name.txt"),
                                    std::string("\\\\?\\Q:\\Name.txt"), GuidDevice() + "\\name.TXT",
                                    std::string("Q:name.txt"), std::string("Q:/sub/../Name.txt"),
                                    std::string("Q:\\Name.txt.")}) {
        SCOPED_TRACE(name);
        auto [handle, error] = Observe([&] { return Open(name, GENERIC_READ, kAllShare, OPEN_EXISTING); });
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << "the same file, held without sharing";
    }
    CloseHandle(held);
    HANDLE writer = Open(GuidDevice() + "\\NAME.txt", GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer, "via guid", 8, &written, nullptr));
    CloseHandle(writer);
    EXPECT_EQ(HostFile("Name.txt"), "via guid") << "the host file keeps its own spelling";
}

TEST_F(FilesTest, DispositionsAndTheirAnswers) {
    const struct {
        DWORD disposition;
        bool exists;
        bool opens;
        DWORD error;          // last error afterwards
        const char *contents; // of the file afterwards, or null: no file
    } cases[] = {
        {CREATE_NEW, false, true, 0, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, 0, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, 0, "old"},
        {OPEN_ALWAYS, false, true, 0, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, 0, ""},
        {0, true, false, ERROR_INVALID_PARAMETER, "old"},
        {6, true, false, ERROR_INVALID_PARAMETER, "old"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "disposition " << c.disposition << (c.exists ? ", file exists" : ""));
        std::filesystem::remove(Host("d.txt"));
        if (c.exists) PutHostFile("d.txt", "old");
        auto [handle, error] = Observe([&] { return Open("Q:\\d.txt", kRW, 0, c.disposition); });
        EXPECT_EQ(handle != INVALID_HANDLE_VALUE, c.opens);
        EXPECT_EQ(error, c.error);
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        EXPECT_EQ(HostExists("d.txt"), c.contents != nullptr);
        if (c.contents != nullptr) {
            EXPECT_EQ(HostFile("d.txt"), c.contents);
        }
    }
}

TEST_F(FilesTest, LastErrorOfSuccessfulCalls) {
    PutHostFile("e.txt", "");
    auto [handle, openError] = Observe([] { return Open("Q:\\e.txt", kRW, 0, OPEN_EXISTING); });
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(openError, 0u) << "a successful CreateFileA sets 0";
    DWORD done = 0;
    EXPECT_EQ(Observe([&] { return WriteFile(handle, "ab", 2, &done, nullptr); }), std::make_pair(TRUE, kSentinel));
    EXPECT_EQ(Observe([&] { return SetFilePointer(handle, 0, nullptr, FILE_BEGIN); }), std::make_pair(DWORD{0}, kSentinel));
    EXPECT_EQ(Observe([&] { return GetFileSize(handle, nullptr); }), std::make_pair(DWORD{2}, kSentinel));
    EXPECT_EQ(Observe([&] { return CloseHandle(handle); }), std::make_pair(TRUE, kSentinel));
    EXPECT_EQ(Observe([] { return DeleteFileA("Q:\\e.txt"); }), std::make_pair(TRUE, kSentinel))
        << "a successful DeleteFileA leaves the last error as it was";
    EXPECT_EQ(Observe([] { return DeleteFileA("Q:\\e.txt"); }), std::make_pair(FALSE, DWORD{ERROR_FILE_NOT_FOUND}));
}

TEST_F(FilesTest, AttributesStayWithTheFile) {
    const DWORD HS = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    HANDLE made = Open("Q:\\QZMONBMP.SYS", kRW, 0, CREATE_NEW, HS);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    CloseHandle(made);
    // A new file is marked for archiving, as Windows and Wine do.
    EXPECT_EQ(GetFileAttributesA("Q:\\QZMONBMP.SYS"), HS | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetFileAttributesA("\\\\.\\q:\\qzmonbmp.sys"), HS | FILE_ATTRIBUTE_ARCHIVE);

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
    EXPECT_EQ(GetFileAttributesA("Q:\\"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesA((GuidDevice() + "\\").c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(Observe([] { return GetFileAttributesA("Q:\\missing"); }),
              std::make_pair(INVALID_FILE_ATTRIBUTES, DWORD{ERROR_FILE_NOT_FOUND}));
    EXPECT_EQ(Observe([] { return GetFileAttributesA("Q:\\nodir\\missing"); }),
              std::make_pair(INVALID_FILE_ATTRIBUTES, DWORD{ERROR_PATH_NOT_FOUND}));
    EXPECT_EQ(Observe([] { return GetFileAttributesA("\\\\.\\Q:"); }),
              std::make_pair(INVALID_FILE_ATTRIBUTES, DWORD{ERROR_BAD_DEV_TYPE}));
    EXPECT_EQ(Observe([] { return SetFileAttributesA("Q:\\missing", FILE_ATTRIBUTE_HIDDEN); }),
              std::make_pair(FALSE, DWORD{ERROR_FILE_NOT_FOUND}));

    // Deleting forgets them: a new file of the same name starts plain.
    ASSERT_TRUE(DeleteFileA("Q:\\QZMONBMP.SYS"));
    HANDLE again = Open("Q:\\QZMONBMP.SYS", kRW, 0, CREATE_NEW);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    EXPECT_EQ(GetFileAttributesA("Q:\\QZMONBMP.SYS"), FILE_ATTRIBUTE_ARCHIVE);
}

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

TEST_F(FilesTest, ReadOnlyFilesRefuseWritingAndDeleting) {
    PutHostFile("ro.txt", "kept");
    ASSERT_TRUE(SetFileAttributesA("Q:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    for (DWORD access : {DWORD{GENERIC_WRITE}, kRW}) {
        EXPECT_EQ(Observe([&] { return Open("Q:\\ro.txt", access, kAllShare, OPEN_EXISTING); }),
                  std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_ACCESS_DENIED}));
    }
    for (DWORD disposition : {DWORD{CREATE_ALWAYS}, DWORD{TRUNCATE_EXISTING}}) {
        EXPECT_EQ(Observe([&] { return Open("Q:\\ro.txt", GENERIC_READ, kAllShare, disposition, FILE_ATTRIBUTE_READONLY); }),
                  std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_ACCESS_DENIED}));
    }
    HANDLE reader = Open("Q:\\ro.txt", GENERIC_READ, kAllShare, OPEN_EXISTING);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "reading is allowed";
    CloseHandle(reader);
    EXPECT_EQ(Observe([] { return DeleteFileA("Q:\\ro.txt"); }), std::make_pair(FALSE, DWORD{ERROR_ACCESS_DENIED}));
    EXPECT_EQ(HostFile("ro.txt"), "kept");

    ASSERT_TRUE(SetFileAttributesA("Q:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileA("Q:\\ro.txt"));

    // The handle that makes a read-only file may write it.
    HANDLE made = Open("Q:\\new-ro.txt", kRW, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(made, "abc", 3, &written, nullptr));
    CloseHandle(made);
    EXPECT_EQ(HostFile("new-ro.txt"), "abc");
    EXPECT_EQ(GetFileAttributesA("Q:\\new-ro.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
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

TEST_F(FilesTest, NamesThatOpenNothing) {
    PutHostFile("f.txt", "");
    std::filesystem::create_directory(Host("dir"));
    const std::string tooLong = "Q:\\" + std::string(258, 'x'); // 261 characters
    const struct {
        std::string name;
        DWORD error;
    } cases[] = {
        {"\\\\.\\Z:", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\Z:\\f.txt", ERROR_PATH_NOT_FOUND},
        {"Z:\\f.txt", ERROR_PATH_NOT_FOUND},
        {"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", ERROR_FILE_NOT_FOUND},
        {"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\f.txt", ERROR_PATH_NOT_FOUND},
        {"\\\\?\\volume{0}\\", ERROR_PATH_NOT_FOUND},
        {"\\\\.\\NoSuchDevice", ERROR_FILE_NOT_FOUND},
        {"Q:\\f.txt:stream", ERROR_FILE_NOT_FOUND}, // no alternate data streams
        {"Q:\\f.txt::$DATA", ERROR_FILE_NOT_FOUND},
        {"\\\\?\\Q:/f.txt", ERROR_FILE_NOT_FOUND}, // literal: "Q:/f.txt" is one unknown object
        {"E\\?Volume", ERROR_INVALID_NAME},
        {"f.txt", ERROR_FILE_NOT_FOUND}, // relative: the stand-in has no current directory
        {"\\\\server\\share\\f.txt", ERROR_PATH_NOT_FOUND},
        {"", ERROR_PATH_NOT_FOUND},
        {"Q:\\", ERROR_ACCESS_DENIED},      // a directory
        {"\\\\.\\Q:\\", ERROR_ACCESS_DENIED},
        {"Q:\\dir", ERROR_ACCESS_DENIED},
        {"Q:\\nodir\\f.txt", ERROR_PATH_NOT_FOUND},
        {"Q:\\f.txt\\x", ERROR_PATH_NOT_FOUND},
        {"Q:\\f.txt\\", ERROR_INVALID_NAME},
        {"Q:\\a?b", ERROR_INVALID_NAME},
        {"Q:\\a*b", ERROR_INVALID_NAME},
        {"\\\\?\\Q:\\a<b", ERROR_INVALID_NAME},
        {"\\\\?\\Q:\\..\\f.txt", ERROR_INVALID_NAME},
        {tooLong, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Observe([&] { return Open(c.name, kRW, kAllShare, OPEN_EXISTING); }),
                  std::make_pair(INVALID_HANDLE_VALUE, c.error));
    }
    EXPECT_EQ(Observe([] { return CreateFileA(nullptr, kRW, 0, nullptr, OPEN_EXISTING, 0, nullptr); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_PATH_NOT_FOUND}));
    EXPECT_EQ(Observe([] { return Open("Q:\\dir", kRW, 0, CREATE_NEW); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_FILE_EXISTS}));
    EXPECT_EQ(Observe([] { return Open("Q:\\nodir\\new.txt", kRW, 0, CREATE_ALWAYS); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_PATH_NOT_FOUND}));
    EXPECT_EQ(Observe([&] { return DeleteFileA(tooLong.c_str()); }),
              std::make_pair(FALSE, DWORD{ERROR_FILENAME_EXCED_RANGE}));
    EXPECT_EQ(Observe([] { return DeleteFileA("Q:\\dir"); }), std::make_pair(FALSE, DWORD{ERROR_ACCESS_DENIED}));
}

TEST_F(FilesTest, SubdirectoriesHoldFilesToo) {
    std::filesystem::create_directory(Host("Sub"));
    HANDLE made = Open("Q:\\SUB\\g.txt", kRW, 0, CREATE_NEW);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    CloseHandle(made);
    EXPECT_TRUE(HostExists("Sub/g.txt"));
    EXPECT_EQ(GetFileAttributesA("Q:\\sub"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(DeleteFileA("\\\\?\\Q:\\Sub\\G.TXT"));
    EXPECT_FALSE(HostExists("Sub/g.txt"));
}

TEST_F(FilesTest, ReadWriteAndThePointer) {
    HANDLE file = Open("Q:\\rw.bin", kRW, 0, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file, "hello", 5, &done, nullptr));
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(SetFilePointer(file, 1, nullptr, FILE_BEGIN), 1u);
    char bytes[16] = {};
    ASSERT_TRUE(ReadFile(file, bytes, 3, &done, nullptr));
    EXPECT_EQ(std::string(bytes, done), "ell");
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 4u);
    EXPECT_EQ(SetFilePointer(file, -2, nullptr, FILE_END), 3u);
    ASSERT_TRUE(ReadFile(file, bytes, sizeof bytes, &done, nullptr));
    EXPECT_EQ(std::string(bytes, done), "lo") << "a short read at the end";
    ASSERT_TRUE(ReadFile(file, bytes, sizeof bytes, &done, nullptr));
    EXPECT_EQ(done, 0u) << "at the end: success, nothing read";

    // Writing past the end grows the file; the gap reads as zeros.
    EXPECT_EQ(SetFilePointer(file, 10, nullptr, FILE_BEGIN), 10u);
    ASSERT_TRUE(WriteFile(file, "x", 1, &done, nullptr));
    DWORD high = 99;
    EXPECT_EQ(GetFileSize(file, &high), 11u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(HostFile("rw.bin"), std::string("hello\0\0\0\0\0x", 11));

    // 64-bit positions through the high part.
    LONG positionHigh = 1;
    EXPECT_EQ(SetFilePointer(file, 2, &positionHigh, FILE_BEGIN), 2u);
    EXPECT_EQ(positionHigh, 1);
    positionHigh = 0;
    EXPECT_EQ(Observe([&] { return SetFilePointer(file, -1, &positionHigh, FILE_BEGIN); }),
              std::make_pair(INVALID_SET_FILE_POINTER, DWORD{0}))
        << "a real position of 0xFFFFFFFF: the last error tells it from a failure";
    positionHigh = -1;
    EXPECT_EQ(SetFilePointer(file, -16, &positionHigh, FILE_CURRENT), 0xFFFFFFEFu);
    EXPECT_EQ(positionHigh, 0);

    EXPECT_EQ(Observe([&] { return SetFilePointer(file, -100, nullptr, FILE_BEGIN); }),
              std::make_pair(INVALID_SET_FILE_POINTER, DWORD{ERROR_NEGATIVE_SEEK}));
    EXPECT_EQ(Observe([&] { return SetFilePointer(file, 0, nullptr, 3); }),
              std::make_pair(INVALID_SET_FILE_POINTER, DWORD{ERROR_INVALID_PARAMETER}));
    EXPECT_EQ(Observe([&] { return ReadFile(file, nullptr, 1, &done, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_NOACCESS}));
    EXPECT_EQ(Observe([&] { return WriteFile(file, nullptr, 1, &done, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_INVALID_USER_BUFFER}));
    CloseHandle(file);

    // Each handle may do only what it was opened for.
    HANDLE writer = Open("Q:\\rw.bin", GENERIC_WRITE, kAllShare, OPEN_EXISTING);
    done = 77;
    EXPECT_EQ(Observe([&] { return ReadFile(writer, bytes, 1, &done, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_ACCESS_DENIED}));
    EXPECT_EQ(done, 0u);
    HANDLE reader = Open("Q:\\rw.bin", GENERIC_READ, kAllShare, OPEN_EXISTING);
    EXPECT_EQ(Observe([&] { return WriteFile(reader, "y", 1, &done, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_ACCESS_DENIED}));
    EXPECT_TRUE(ReadFile(reader, bytes, 5, nullptr, nullptr)) << "the count may be left out";
    EXPECT_EQ(std::string(bytes, 5), "hello") << "every handle has its own pointer";
    CloseHandle(reader);
    CloseHandle(writer);
}

TEST_F(FilesTest, UnknownHandles) {
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234));
    char byte = 0;
    DWORD done = 0;
    EXPECT_EQ(Observe([&] { return ReadFile(bogus, &byte, 1, &done, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_INVALID_HANDLE}));
    EXPECT_EQ(Observe([&] { return WriteFile(bogus, &byte, 1, &done, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_INVALID_HANDLE}));
    EXPECT_EQ(Observe([&] { return SetFilePointer(bogus, 0, nullptr, FILE_BEGIN); }),
              std::make_pair(INVALID_SET_FILE_POINTER, DWORD{ERROR_INVALID_HANDLE}));
    EXPECT_EQ(Observe([&] { return GetFileSize(bogus, nullptr); }),
              std::make_pair(INVALID_FILE_SIZE, DWORD{ERROR_INVALID_HANDLE}));
    EXPECT_EQ(Observe([&] { return CloseHandle(bogus); }), std::make_pair(FALSE, DWORD{ERROR_INVALID_HANDLE}));
    EXPECT_EQ(Observe([] { return CloseHandle(nullptr); }), std::make_pair(FALSE, DWORD{ERROR_INVALID_HANDLE}));
    // The current process's pseudo handle: closing it does nothing.
    EXPECT_EQ(Observe([] { return CloseHandle(INVALID_HANDLE_VALUE); }), std::make_pair(TRUE, kSentinel));

    HANDLE file = Open("Q:\\c.txt", kRW, 0, CREATE_NEW);
    EXPECT_EQ(kvw::OpenHandleCount(), handlesBefore + 1);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(kvw::OpenHandleCount(), handlesBefore);
    EXPECT_EQ(Observe([&] { return CloseHandle(file); }), std::make_pair(FALSE, DWORD{ERROR_INVALID_HANDLE}))
        << "closed twice";
}

TEST_F(FilesTest, DeletingAnOpenSharedFile) {
    HANDLE held = Open("Q:\\gone.txt", kRW, FILE_SHARE_DELETE, CREATE_NEW);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Observe([] { return DeleteFileA("Q:\\gone.txt"); }), std::make_pair(TRUE, kSentinel));
    EXPECT_EQ(GetFileAttributesA("Q:\\gone.txt"), INVALID_FILE_ATTRIBUTES) << "the name goes at once";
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
    kvw::UnmountAll();
    EXPECT_EQ(Observe([] { return Open("Q:\\keep.txt", GENERIC_READ, kAllShare, OPEN_EXISTING); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_PATH_NOT_FOUND}));
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(file, "kept", 4, &done, nullptr));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(HostFile("keep.txt"), "kept");
}

} // namespace
} // namespace kvwtest
