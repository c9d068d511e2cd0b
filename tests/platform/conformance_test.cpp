// Conformance: the platform's answers that the stand-in copies, Wine-test
// style (sentinel, call, result and last error), run on both builds. Natively
// they check the stand-in; in the Windows build (kv_platform_conformance, under
// Wine) they check that the platform still answers what the stand-in assumes.
// Where the stand-in deliberately differs from Wine, the case lives in the
// native-only files and platform/README.md says why.
#include <atomic>
#include <thread>
#include <vector>

#include "platform_fixture.h"

namespace kvwtest {
namespace {

// The sharing tests loop over these four access masks. The 0 entry stands for a handle without
// data access, the case SharingCompatible and DeleteAgainstEveryHolder treat apart. Adding an
// entry changes the 1024 cases EveryAccessAgainstEveryShareMode expects.
const DWORD kAccesses[] = {0, GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
// Answers of GetFileAttributesA are cut down to these bits before they are compared.
// FILE_ATTRIBUTE_NORMAL is not among them, so a file set to it compares as 0.
const DWORD kKinds = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;

// The expected outcome of opening a file that another handle holds, as Wine's
// conformance test computes it: each side's access must be shared by the
// other; a handle without data access takes no part.
bool SharingCompatible(DWORD access1, DWORD share1, DWORD access2, DWORD share2) {
    // Raising the share mode of a handle without data access to full sharing lets the other side's
    // access pass, and its own access has no bits to test. So access 0 with share 0 against
    // GENERIC_WRITE with share 0 gives true.
    if (access1 == 0) share1 = kAllShare;
    if (access2 == 0) share2 = kAllShare;
    // The first handle's access is held against the second's share mode, then the other way round.
    // GENERIC_READ with full sharing against GENERIC_WRITE with only FILE_SHARE_WRITE fails here,
    // because the second does not share reading. FILE_SHARE_DELETE is not tested, as no mask in
    // kAccesses asks to delete.
    if ((access1 & GENERIC_READ) && !(share2 & FILE_SHARE_READ)) return false;
    if ((access1 & GENERIC_WRITE) && !(share2 & FILE_SHARE_WRITE)) return false;
    if ((access2 & GENERIC_READ) && !(share1 & FILE_SHARE_READ)) return false;
    if ((access2 & GENERIC_WRITE) && !(share1 & FILE_SHARE_WRITE)) return false;
    return true;
}

// Adds nothing to VolumeTest but a suite name of its own. The interlocked and last-error tests at
// the end need no volume and use plain TEST instead.
class ConformanceTest : public VolumeTest {};

// Holds one handle while opening a second on the same file, for each pairing of access and share
// mode, and takes the expected outcome from SharingCompatible.
TEST_F(ConformanceTest, EveryAccessAgainstEveryShareMode) {
    PutHostFile("share.txt", "x");
    int cases = 0;
    for (DWORD access1 : kAccesses)
        for (DWORD share1 = 0; share1 <= kAllShare; ++share1)
            for (DWORD access2 : kAccesses)
                for (DWORD share2 = 0; share2 <= kAllShare; ++share2) {
                    SCOPED_TRACE(::testing::Message() << std::hex << "first " << access1 << "/" << share1
                                                      << ", second " << access2 << "/" << share2);
                    HANDLE first = Open("Q:\\share.txt", access1, share1, OPEN_EXISTING);
                    // An assertion, not an expectation: without a first handle nothing holds the
                    // file, and the outcome of the second open would say nothing about sharing.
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
                    // Both handles must be gone before the next round, as one left open would
                    // cause sharing violations in combinations that should succeed.
                    CloseHandle(first);
                    ++cases;
                }
    // 4 access masks times 8 share modes make 32 ways to open each handle, and 32 times 32 is
    // 1024. The count catches a loop bound or a mask list that has changed.
    EXPECT_EQ(cases, 1024);
}

TEST_F(ConformanceTest, DeleteAgainstEveryHolder) {
    for (DWORD access : kAccesses)
        for (DWORD share = 0; share <= kAllShare; ++share) {
            SCOPED_TRACE(::testing::Message() << std::hex << access << "/" << share);
            // OPEN_ALWAYS makes the file again after a round that deleted it and opens the one
            // left by a round that did not, so no round needs its own setup.
            HANDLE held = Open("Q:\\held.txt", access, share, OPEN_ALWAYS);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
            auto [deleted, error] = Observe([] { return DeleteFileA("Q:\\held.txt"); });
            // The holder is closed before the host is asked about the file, because a file deleted
            // while a handle is open may keep its name until the last handle closes. Observe has
            // already taken the last error, so this call cannot disturb it.
            CloseHandle(held);
            // Deletion follows the sharing rule for handles: a holder with data access must share
            // deletion, while one opened with access 0 does not stand in the way, even with share
            // 0.
            if (access == 0 || (share & FILE_SHARE_DELETE)) {
                EXPECT_TRUE(deleted);
                EXPECT_EQ(error, kSentinel) << "a successful delete leaves the last error alone";
                EXPECT_FALSE(HostExists("held.txt"));
            } else {
                EXPECT_FALSE(deleted);
                EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
                EXPECT_TRUE(HostExists("held.txt"));
            }
        }
}

TEST_F(ConformanceTest, OneFileUnderEverySpelling) {
    PutHostFile("Name.txt", "");
    // Held with share mode 0, so any further open for reading that reaches this file must fail
    // with a sharing violation. That error is the proof of identity: a spelling that led elsewhere
    // would report a missing file or succeed.
    HANDLE held = Open("Q:\\Name.txt", GENERIC_READ, 0, OPEN_EXISTING);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The spellings vary letter case, device prefix, slashes, a drive-relative form, dot
    // components and a trailing dot. No directory "sub" is made, so "sub/.." has to be folded away
    // in the text of the name before the lookup.
    for (const char *name : {"q:\\NAME.TXT", "\\\\.\\Q:\\name.txt", "\\\\?\\Q:\\Name.txt", "Q:name.txt",
                             "Q:/sub/../Name.txt", "Q:\\Name.txt.", "\\\\.\\q:\\.\\NAME.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Observe([&] { return Open(name, GENERIC_READ, kAllShare, OPEN_EXISTING); }),
                  std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_SHARING_VIOLATION}))
            << "the same file, held without sharing";
    }
    CloseHandle(held);
    // Writing through one spelling and reading the host's file under its original name shows that
    // data reaches that file too, and not a second one whose name differs in case. The first
    // handle had to be closed for this open to succeed.
    HANDLE writer = Open("\\\\.\\q:\\NAME.txt", GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer, "written", 7, &written, nullptr));
    CloseHandle(writer);
    EXPECT_EQ(HostFile("Name.txt"), "written");
}

TEST_F(ConformanceTest, DispositionsAndTheirAnswers) {
    // A nonzero error does not mean failure: CREATE_ALWAYS and OPEN_ALWAYS on an existing file
    // return a handle and still set ERROR_ALREADY_EXISTS, hence separate fields for the two. The
    // rows with 0 and 6 lie just outside the valid dispositions, 1 to 5.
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
        // Each row starts from a clean name, so that its exists field alone decides what the
        // disposition meets and not what the previous row left behind.
        RemoveHostFile("d.txt");
        if (c.exists) PutHostFile("d.txt", "old");
        auto [handle, error] = Observe([&] { return Open("Q:\\d.txt", kRW, 0, c.disposition); });
        EXPECT_EQ(handle != INVALID_HANDLE_VALUE, c.opens);
        EXPECT_EQ(error, c.error);
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        EXPECT_EQ(HostExists("d.txt"), c.contents != nullptr);
        // Contents tell apart dispositions that all succeed: on an existing file OPEN_ALWAYS keeps
        // "old", while CREATE_ALWAYS and TRUNCATE_EXISTING leave it empty. A refused call must
        // leave "old" untouched.
        if (c.contents != nullptr) {
            EXPECT_EQ(HostFile("d.txt"), c.contents);
        }
    }
    // A file held without sharing: CREATE_NEW still says "exists", the others "sharing".
    HANDLE held = Open("Q:\\d.txt", kRW, 0, OPEN_EXISTING);
    // The handle held here exists only because the last row of the table leaves d.txt in place; a
    // row added after it must do so too. CREATE_NEW is refused for the name alone, before the
    // holder's share mode matters.
    EXPECT_EQ(Observe([] { return Open("Q:\\d.txt", GENERIC_READ, kAllShare, CREATE_NEW); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_FILE_EXISTS}));
    EXPECT_EQ(Observe([] { return Open("Q:\\d.txt", GENERIC_WRITE, kAllShare, CREATE_ALWAYS); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_SHARING_VIOLATION}));
    CloseHandle(held);
}

// Separates the calls that write the last error on success from those that do not. CreateFileA
// replaces the sentinel with 0, while the writing, seeking, closing, attribute and delete calls
// here leave it, so their last error means something only after a failure.
TEST_F(ConformanceTest, LastErrorOfSuccessfulCalls) {
    PutHostFile("e.txt", "");
    auto [handle, openError] = Observe([] { return Open("Q:\\e.txt", kRW, 0, OPEN_EXISTING); });
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(openError, 0u) << "a successful CreateFileA sets 0";
    DWORD done = 0;
    EXPECT_EQ(Observe([&] { return WriteFile(handle, "ab", 2, &done, nullptr); }), std::make_pair(TRUE, kSentinel));
    EXPECT_EQ(Observe([&] { return SetFilePointer(handle, 0, nullptr, FILE_BEGIN); }), std::make_pair(DWORD{0}, kSentinel));
    EXPECT_EQ(Observe([&] { return GetFileSize(handle, nullptr); }), std::make_pair(DWORD{2}, kSentinel));
    EXPECT_EQ(Observe([&] { return CloseHandle(handle); }), std::make_pair(TRUE, kSentinel));
    EXPECT_EQ(Observe([] { return SetFileAttributesA("Q:\\e.txt", FILE_ATTRIBUTE_HIDDEN); }), std::make_pair(TRUE, kSentinel));
    EXPECT_EQ(Observe([] { return SetFileAttributesA("Q:\\e.txt", FILE_ATTRIBUTE_NORMAL); }), std::make_pair(TRUE, kSentinel));
    EXPECT_EQ(Observe([] { return DeleteFileA("Q:\\e.txt"); }), std::make_pair(TRUE, kSentinel))
        << "a successful DeleteFileA leaves the last error as it was";
    // The two errors tell where the lookup stopped: a missing last component gives
    // ERROR_FILE_NOT_FOUND, a missing directory before it gives ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(Observe([] { return DeleteFileA("Q:\\e.txt"); }), std::make_pair(FALSE, DWORD{ERROR_FILE_NOT_FOUND}));
    EXPECT_EQ(Observe([] { return DeleteFileA("Q:\\nodir\\e.txt"); }), std::make_pair(FALSE, DWORD{ERROR_PATH_NOT_FOUND}));
}

// The kinds of attribute the platforms agree on (Wine marks every plain file
// for archiving and never answers FILE_ATTRIBUTE_NORMAL).
TEST_F(ConformanceTest, AttributesKeptWithTheFile) {
    const DWORD HS = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    HANDLE made = Open("Q:\\QZMONBMP.SYS", kRW, 0, CREATE_NEW, HS);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    CloseHandle(made);
    EXPECT_EQ(GetFileAttributesA("Q:\\QZMONBMP.SYS") & kKinds, HS);
    EXPECT_EQ(GetFileAttributesA("\\\\.\\q:\\qzmonbmp.sys") & kKinds, HS);
    // Each call replaces the whole set of attributes and does not add to it, so the first round
    // must clear hidden and system. The step from read-only to 0 also shows that a read-only file
    // still lets its attributes be changed.
    for (DWORD set : {DWORD{FILE_ATTRIBUTE_NORMAL}, DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NORMAL}, HS,
                      DWORD{FILE_ATTRIBUTE_READONLY}, DWORD{0}}) {
        SCOPED_TRACE(set);
        EXPECT_EQ(Observe([&] { return SetFileAttributesA("Q:\\QZMONBMP.SYS", set); }), std::make_pair(TRUE, kSentinel));
        // The expected value needs the mask as well: hidden with normal must compare as hidden
        // alone, and both normal and 0 as no bits at all.
        EXPECT_EQ(GetFileAttributesA("Q:\\QZMONBMP.SYS") & kKinds, set & kKinds);
    }
    EXPECT_EQ(GetFileAttributesA("Q:\\") & kKinds, DWORD{FILE_ATTRIBUTE_DIRECTORY});
    EXPECT_EQ(GetFileAttributesA("\\\\.\\Q:\\") & kKinds, DWORD{FILE_ATTRIBUTE_DIRECTORY});
    MakeHostDir("dir");
    EXPECT_EQ(GetFileAttributesA("Q:\\DIR") & kKinds, DWORD{FILE_ATTRIBUTE_DIRECTORY});
    EXPECT_EQ(Observe([] { return GetFileAttributesA("Q:\\missing"); }),
              std::make_pair(INVALID_FILE_ATTRIBUTES, DWORD{ERROR_FILE_NOT_FOUND}));
    EXPECT_EQ(Observe([] { return GetFileAttributesA("Q:\\nodir\\missing"); }),
              std::make_pair(INVALID_FILE_ATTRIBUTES, DWORD{ERROR_PATH_NOT_FOUND}));
    // Without the trailing backslash the name means the volume device and not its root directory,
    // so there are no attributes to report, unlike the same name with the backslash above.
    EXPECT_EQ(Observe([] { return GetFileAttributesA("\\\\.\\Q:"); }),
              std::make_pair(INVALID_FILE_ATTRIBUTES, DWORD{ERROR_BAD_DEV_TYPE}));
    EXPECT_EQ(Observe([] { return SetFileAttributesA("Q:\\missing", FILE_ATTRIBUTE_HIDDEN); }),
              std::make_pair(FALSE, DWORD{ERROR_FILE_NOT_FOUND}));

    // Held without sharing, the attributes still answer.
    HANDLE held = Open("Q:\\QZMONBMP.SYS", GENERIC_READ, 0, OPEN_EXISTING);
    // Asking for attributes needs no data access, so the holder's share mode 0 does not block it,
    // just as access 0 passes in SharingCompatible.
    EXPECT_NE(GetFileAttributesA("Q:\\QZMONBMP.SYS"), INVALID_FILE_ATTRIBUTES);
    CloseHandle(held);
}

TEST_F(ConformanceTest, ReadOnlyFilesAreNotDeleted) {
    PutHostFile("ro.txt", "kept");
    ASSERT_TRUE(SetFileAttributesA("Q:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(Observe([] { return DeleteFileA("Q:\\ro.txt"); }), std::make_pair(FALSE, DWORD{ERROR_ACCESS_DENIED}));
    EXPECT_EQ(HostFile("ro.txt"), "kept");
    HANDLE reader = Open("Q:\\ro.txt", GENERIC_READ, kAllShare, OPEN_EXISTING);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "reading is allowed";
    CloseHandle(reader);
    // The attribute has to go first: deletion is refused for as long as the file is read-only, and
    // no share mode or handle is involved.
    ASSERT_TRUE(SetFileAttributesA("Q:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileA("Q:\\ro.txt"));

    // The handle that makes a read-only file may write it.
    HANDLE made = Open("Q:\\new-ro.txt", kRW, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    // The attribute given at creation restricts later opens, not the handle that creates the file,
    // which keeps the write access it asked for.
    EXPECT_TRUE(WriteFile(made, "abc", 3, &written, nullptr));
    CloseHandle(made);
    EXPECT_EQ(HostFile("new-ro.txt"), "abc");
    EXPECT_EQ(GetFileAttributesA("Q:\\new-ro.txt") & kKinds, DWORD{FILE_ATTRIBUTE_READONLY});
    // Cleared again because a file left read-only would refuse a later DeleteFileA.
    SetFileAttributesA("Q:\\new-ro.txt", FILE_ATTRIBUTE_NORMAL);
}

TEST_F(ConformanceTest, NamesThatOpenNothing) {
    PutHostFile("f.txt", "");
    MakeHostDir("dir");
    // "Q:\" gives 3 characters and the run of x another 258, which is more than MAX_PATH, 260 with
    // the terminating null, allows.
    const std::string tooLong = "Q:\\" + std::string(258, 'x'); // 261 characters
    // The error shows how far a name got. A forbidden character gives ERROR_INVALID_NAME, a parent
    // that is missing or is a file gives ERROR_PATH_NOT_FOUND, and a directory opened as a file
    // gives ERROR_ACCESS_DENIED. After "\\?\" the name is taken literally, so "." and ".." are not
    // folded but refused. The rows count on f.txt and dir existing and nodir being absent.
    const struct {
        std::string name;
        DWORD error;
    } cases[] = {
        {"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", ERROR_FILE_NOT_FOUND},
        {"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\f.txt", ERROR_PATH_NOT_FOUND},
        {"\\\\?\\volume{0}\\", ERROR_PATH_NOT_FOUND},
        {"\\\\.\\NoSuchDevice", ERROR_FILE_NOT_FOUND},
        {"E\\?Volume", ERROR_INVALID_NAME},
        {"kv-no-such-file.txt", ERROR_FILE_NOT_FOUND}, // relative
        {"\\\\server\\share\\f.txt", ERROR_PATH_NOT_FOUND},
        {"", ERROR_PATH_NOT_FOUND},
        {"Q:\\", ERROR_ACCESS_DENIED}, // a directory
        {"\\\\.\\Q:\\", ERROR_ACCESS_DENIED},
        {"Q:\\dir", ERROR_ACCESS_DENIED},
        {"Q:\\nodir\\f.txt", ERROR_PATH_NOT_FOUND},
        {"Q:\\f.txt\\x", ERROR_PATH_NOT_FOUND},
        {"Q:\\f.txt\\", ERROR_INVALID_NAME},
        {"Q:\\a?b", ERROR_INVALID_NAME},
        {"Q:\\a*b", ERROR_INVALID_NAME},
        {"Q:\\a<b", ERROR_INVALID_NAME},
        {"\\\\?\\Q:\\a<b", ERROR_INVALID_NAME},
        {"\\\\?\\Q:\\..\\f.txt", ERROR_INVALID_NAME},
        {"\\\\?\\Q:\\.\\f.txt", ERROR_INVALID_NAME},
        {"\\\\?\\Q:/f.txt", ERROR_FILE_NOT_FOUND}, // literal: "Q:/f.txt" is one unknown object
        {"Q:\\f.txt:stream", ERROR_FILE_NOT_FOUND},
        {"Q:\\f.txt::$DATA", ERROR_FILE_NOT_FOUND},
        {tooLong, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Observe([&] { return Open(c.name, kRW, kAllShare, OPEN_EXISTING); }),
                  std::make_pair(INVALID_HANDLE_VALUE, c.error));
    }
    // A null name answers as the empty one in the table does.
    EXPECT_EQ(Observe([] { return CreateFileA(nullptr, kRW, 0, nullptr, OPEN_EXISTING, 0, nullptr); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_PATH_NOT_FOUND}));
    // For CREATE_NEW existence comes first, so a directory gives ERROR_FILE_EXISTS, where
    // OPEN_EXISTING in the table gave ERROR_ACCESS_DENIED. The next call shows that creating a
    // file does not create its missing parent.
    EXPECT_EQ(Observe([] { return Open("Q:\\dir", kRW, 0, CREATE_NEW); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_FILE_EXISTS}));
    EXPECT_EQ(Observe([] { return Open("Q:\\nodir\\new.txt", kRW, 0, CREATE_ALWAYS); }),
              std::make_pair(INVALID_HANDLE_VALUE, DWORD{ERROR_PATH_NOT_FOUND}));
    // The length limit belongs to the name and not to opening: deletion and the attribute query
    // report the same error.
    EXPECT_EQ(Observe([&] { return DeleteFileA(tooLong.c_str()); }),
              std::make_pair(FALSE, DWORD{ERROR_FILENAME_EXCED_RANGE}));
    EXPECT_EQ(Observe([&] { return GetFileAttributesA(tooLong.c_str()); }),
              std::make_pair(INVALID_FILE_ATTRIBUTES, DWORD{ERROR_FILENAME_EXCED_RANGE}));
    EXPECT_EQ(Observe([] { return DeleteFileA("Q:\\dir"); }), std::make_pair(FALSE, DWORD{ERROR_ACCESS_DENIED}));
    EXPECT_EQ(Observe([] { return DeleteFileA("Q:\\"); }), std::make_pair(FALSE, DWORD{ERROR_ACCESS_DENIED}));
}

TEST_F(ConformanceTest, SubdirectoriesHoldFilesToo) {
    MakeHostDir("Sub");
    HANDLE made = Open("Q:\\SUB\\g.txt", kRW, 0, CREATE_NEW);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    CloseHandle(made);
    // Checked under the exact host name: the file made through "SUB" must land in the existing
    // "Sub", not in a second directory that differs only in case.
    EXPECT_TRUE(HostExists("Sub/g.txt"));
    EXPECT_TRUE(DeleteFileA("\\\\?\\Q:\\Sub\\G.TXT"));
    EXPECT_FALSE(HostExists("Sub/g.txt"));
}

TEST_F(ConformanceTest, ReadWriteAndThePointer) {
    HANDLE file = Open("Q:\\rw.bin", kRW, 0, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file, "hello", 5, &done, nullptr));
    EXPECT_EQ(done, 5u);
    // The pointer can be traced by hand. Writing 5 bytes leaves it at 5, this call sets it to 1,
    // reading "ell" moves it to 4, and 2 back from the end of 5 is 3, from where only "lo" is
    // left.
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
    EXPECT_TRUE(WriteFile(file, "x", 0, &done, nullptr)) << "writing nothing";
    // Starts at 99 so that the 0 expected below proves the call stored the high part. One byte
    // written at position 10 makes the size 11, and the write of zero bytes must not change it.
    DWORD high = 99;
    EXPECT_EQ(GetFileSize(file, &high), 11u);
    EXPECT_EQ(high, 0u);

    // 64-bit positions through the high part.
    LONG positionHigh = 1;
    // High part 1 and low part 2 make the position 4294967298, far past the end. Moving the
    // pointer alone does not grow the file, as its 11 bytes at the end of this section confirm.
    EXPECT_EQ(SetFilePointer(file, 2, &positionHigh, FILE_BEGIN), 2u);
    EXPECT_EQ(positionHigh, 1);
    positionHigh = 0;
    // With a high part given, the low part counts as unsigned: 0 and -1 combine to 4294967295, not
    // to a step backwards. Here success sets the last error to 0, where other successful seeks
    // leave the sentinel.
    EXPECT_EQ(Observe([&] { return SetFilePointer(file, -1, &positionHigh, FILE_BEGIN); }),
              std::make_pair(INVALID_SET_FILE_POINTER, DWORD{0}))
        << "a real position of 0xFFFFFFFF: the last error tells it from a failure";
    positionHigh = -1;
    // High and low parts of -1 and -16 form the single 64-bit distance -16. From 0xFFFFFFFF that
    // leads to 0xFFFFFFEF, and the high part comes back as 0.
    EXPECT_EQ(SetFilePointer(file, -16, &positionHigh, FILE_CURRENT), 0xFFFFFFEFu);
    EXPECT_EQ(positionHigh, 0);

    // Without a high part the distance is a signed 32-bit number, so this one would end before the
    // start of the file and is refused.
    EXPECT_EQ(Observe([&] { return SetFilePointer(file, -100, nullptr, FILE_BEGIN); }),
              std::make_pair(INVALID_SET_FILE_POINTER, DWORD{ERROR_NEGATIVE_SEEK}));
    EXPECT_EQ(Observe([&] { return SetFilePointer(file, 0, nullptr, 3); }),
              std::make_pair(INVALID_SET_FILE_POINTER, DWORD{ERROR_INVALID_PARAMETER}));
    // A null buffer is reported differently by the two directions: ERROR_NOACCESS for reading,
    // ERROR_INVALID_USER_BUFFER for writing.
    EXPECT_EQ(Observe([&] { return ReadFile(file, nullptr, 1, &done, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_NOACCESS}));
    EXPECT_EQ(Observe([&] { return WriteFile(file, nullptr, 1, &done, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_INVALID_USER_BUFFER}));
    CloseHandle(file);
    // The explicit length is needed because the literal holds zero bytes; without it the expected
    // string would end after "hello". Bytes 5 to 9 are the gap left by the write at position 10.
    EXPECT_EQ(HostFile("rw.bin"), std::string("hello\0\0\0\0\0x", 11));

    // Each handle may do only what it was opened for.
    HANDLE writer = Open("Q:\\rw.bin", GENERIC_WRITE, kAllShare, OPEN_EXISTING);
    // A value no one-byte read could produce, so that the 0 expected afterwards shows that even a
    // refused read resets the count.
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

// The calls a crash-safe replacement needs: 64-bit pointer and size, flush,
// and a move that replaces a file and is on the disk when it returns.
TEST_F(ConformanceTest, PointerSizeFlushAndMove) {
    // Sharing only reading serves two later steps: a second handle can open the file for reading,
    // and the move is refused because deletion is not shared.
    HANDLE file = Open("Q:\\new.bin", kRW, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file, "fresh", 5, &done, nullptr));
    LARGE_INTEGER size, move, at;
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 5);
    move.QuadPart = -2;
    ASSERT_TRUE(SetFilePointerEx(file, move, &at, FILE_END));
    EXPECT_EQ(at.QuadPart, 3);
    // The pointer stands at 3 after the seek above, so 4 back would be position -1.
    move.QuadPart = -4;
    auto negative = Observe([&] { return SetFilePointerEx(file, move, &at, FILE_CURRENT); });
    EXPECT_FALSE(negative.first);
    EXPECT_EQ(negative.second, static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_TRUE(FlushFileBuffers(file));
    // This handle must share writing, since the first one holds write access; with less sharing
    // the open itself would fail before flushing could be tried.
    HANDLE reader = Open("Q:\\new.bin", GENERIC_READ, kAllShare, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    auto readOnly = Observe([&] { return FlushFileBuffers(reader); });
    EXPECT_FALSE(readOnly.first) << "flushing needs write access";
    EXPECT_EQ(readOnly.second, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(reader);

    PutHostFile("old.bin", "old");
    const DWORD through = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    // The error depends on which end is held: a held source gives ERROR_SHARING_VIOLATION, a held
    // target ERROR_ACCESS_DENIED. Each refused move must leave both files as they were, since the
    // later attempts use them again.
    auto held = Observe([&] { return MoveFileExA("Q:\\new.bin", "Q:\\old.bin", through); });
    EXPECT_FALSE(held.first) << "a file open without delete sharing does not move";
    EXPECT_EQ(held.second, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // The source is released before the target is opened, so that only one obstacle stands in the
    // way of each move and its error can have only one cause.
    CloseHandle(file);
    HANDLE target = Open("Q:\\old.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(target, INVALID_HANDLE_VALUE);
    auto replacingHeld = Observe([&] { return MoveFileExA("Q:\\new.bin", "Q:\\old.bin", through); });
    EXPECT_FALSE(replacingHeld.first) << "nor does it replace a file held so";
    EXPECT_EQ(replacingHeld.second, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(target);
    auto existing = Observe([&] { return MoveFileExA("Q:\\new.bin", "Q:\\old.bin", MOVEFILE_WRITE_THROUGH); });
    EXPECT_FALSE(existing.first) << "replacing needs MOVEFILE_REPLACE_EXISTING";
    EXPECT_EQ(existing.second, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    auto replaced = Observe([&] { return MoveFileExA("Q:\\new.bin", "Q:\\old.bin", through); });
    EXPECT_TRUE(replaced.first);
    EXPECT_EQ(replaced.second, kSentinel);
    EXPECT_EQ(HostFile("old.bin"), "fresh");
    EXPECT_FALSE(HostExists("new.bin"));
    // The same call again, now that the source has been moved away: the missing source decides,
    // although the target exists.
    auto missing = Observe([&] { return MoveFileExA("Q:\\new.bin", "Q:\\old.bin", through); });
    EXPECT_FALSE(missing.first);
    EXPECT_EQ(missing.second, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ConformanceTest, UnknownHandles) {
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234));
    char byte = 0;
    DWORD done = 0;
    // The buffers and counts passed to these calls are valid, so only the handle can be at fault.
    // Each call fails with its own value, FALSE, INVALID_SET_FILE_POINTER or INVALID_FILE_SIZE,
    // but with the same last error.
    EXPECT_EQ(Observe([&] { return ReadFile(bogus, &byte, 1, &done, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_INVALID_HANDLE}));
    EXPECT_EQ(Observe([&] { return WriteFile(bogus, &byte, 1, &done, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_INVALID_HANDLE}));
    EXPECT_EQ(Observe([&] { return SetFilePointer(bogus, 0, nullptr, FILE_BEGIN); }),
              std::make_pair(INVALID_SET_FILE_POINTER, DWORD{ERROR_INVALID_HANDLE}));
    EXPECT_EQ(Observe([&] { return GetFileSize(bogus, nullptr); }),
              std::make_pair(INVALID_FILE_SIZE, DWORD{ERROR_INVALID_HANDLE}));
    EXPECT_EQ(Observe([&] { return DeviceIoControl(bogus, 0x10700014, &byte, 1, &byte, 1, &done, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_INVALID_HANDLE}));
    EXPECT_EQ(Observe([&] { return CloseHandle(bogus); }), std::make_pair(FALSE, DWORD{ERROR_INVALID_HANDLE}));
    // Null is refused, while INVALID_HANDLE_VALUE, tried next, is accepted. A caller that closes
    // the result of a failed CreateFileA is therefore told that all went well.
    EXPECT_EQ(Observe([] { return CloseHandle(nullptr); }), std::make_pair(FALSE, DWORD{ERROR_INVALID_HANDLE}));
    // The current process's pseudo handle: closing it does nothing.
    EXPECT_EQ(Observe([] { return CloseHandle(INVALID_HANDLE_VALUE); }), std::make_pair(TRUE, kSentinel));

    HANDLE file = Open("Q:\\c.txt", kRW, 0, CREATE_NEW);
    EXPECT_TRUE(CloseHandle(file));
    // Nothing may be opened between the two closes: handle values are reused, and the second close
    // could then hit the new handle and succeed.
    EXPECT_EQ(Observe([&] { return CloseHandle(file); }), std::make_pair(FALSE, DWORD{ERROR_INVALID_HANDLE}))
        << "closed twice";
}

TEST_F(ConformanceTest, TheVolumeDevice) {
    for (const char *name : {"\\\\.\\Q:", "\\\\.\\q:", "\\\\?\\Q:"}) {
        SCOPED_TRACE(name);
        auto [volume, error] = Observe([&] { return Open(name, kRW, kShareRW, OPEN_EXISTING); });
        EXPECT_NE(volume, INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, 0u);
        CloseHandle(volume);
    }
    // One handle at a time, closed in each round, so the share modes are tried on their own and
    // not against each other.
    for (DWORD share = 0; share <= kAllShare; ++share) {
        SCOPED_TRACE(share);
        HANDLE volume = Open("\\\\.\\Q:", kRW, share, OPEN_EXISTING);
        EXPECT_NE(volume, INVALID_HANDLE_VALUE) << "any share mode opens";
        CloseHandle(volume);
    }
    HANDLE created = Open("\\\\.\\Q:", kRW, kShareRW, CREATE_NEW);
    EXPECT_NE(created, INVALID_HANDLE_VALUE) << "a device exists already: every disposition opens it";
    char bytes[512];
    DWORD done = 0;
    // The handle is open and was granted reading, yet data and size requests fail with
    // ERROR_INVALID_FUNCTION, not ERROR_INVALID_HANDLE: the device is there but does not offer
    // them.
    EXPECT_EQ(Observe([&] { return ReadFile(created, bytes, sizeof bytes, &done, nullptr); }),
              std::make_pair(FALSE, DWORD{ERROR_INVALID_FUNCTION}));
    EXPECT_EQ(Observe([&] { return GetFileSize(created, nullptr); }),
              std::make_pair(INVALID_FILE_SIZE, DWORD{ERROR_INVALID_FUNCTION}));
    CloseHandle(created);
}

TEST_F(ConformanceTest, CompressionWhereTheFileSystemHasNone) {
    HANDLE file = Open("Q:\\QZMONBMP.SYS", kRW, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Even a request for no compression is refused, so a caller must take ERROR_NOT_SUPPORTED as
    // an ordinary answer and go on using the file.
    USHORT format = COMPRESSION_FORMAT_NONE;
    DWORD returned = 0;
    EXPECT_EQ(Observe([&] {
                  return DeviceIoControl(file, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned,
                                         nullptr);
              }),
              std::make_pair(FALSE, DWORD{ERROR_NOT_SUPPORTED}));
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "QZMN", 4, &written, nullptr)) << "the file stays usable";
    EXPECT_EQ(written, 4u);
    CloseHandle(file);
    EXPECT_EQ(HostFile("QZMONBMP.SYS"), "QZMN");

    // Access is checked before support: a handle opened only for reading gets ERROR_ACCESS_DENIED,
    // where the read-write handle above got ERROR_NOT_SUPPORTED.
    HANDLE reader = Open("Q:\\QZMONBMP.SYS", GENERIC_READ, 0, OPEN_EXISTING);
    EXPECT_EQ(Observe([&] {
                  return DeviceIoControl(reader, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned,
                                         nullptr);
              }),
              std::make_pair(FALSE, DWORD{ERROR_ACCESS_DENIED}))
        << "the code asks for reading and writing";
    CloseHandle(reader);

    HANDLE volume = Open("\\\\.\\Q:", kRW, kShareRW, OPEN_EXISTING);
    EXPECT_EQ(Observe([&] {
                  return DeviceIoControl(volume, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned,
                                         nullptr);
              }),
              std::make_pair(FALSE, DWORD{ERROR_NOT_SUPPORTED}));
    CloseHandle(volume);
    SetFileAttributesA("Q:\\QZMONBMP.SYS", FILE_ATTRIBUTE_NORMAL);
}

TEST_F(ConformanceTest, FreeSpaceOfTheRoot) {
    MakeHostDir("dir");
    PutHostFile("f.txt", "");
    // The root may lack its trailing backslash, carry a device prefix or name a directory below
    // it; each form must lead to the same volume.
    for (const char *root : {"\\\\.\\Q:\\", "Q:\\", "q:\\", "Q:", "\\\\.\\Q:", "\\\\?\\Q:\\", "Q:\\dir\\"}) {
        SCOPED_TRACE(root);
        // Declared inside the loop so that each spelling has to fill in the answers itself and
        // cannot pass on those of the one before.
        DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
        EXPECT_EQ(Observe([&] {
                      return GetDiskFreeSpaceA(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters);
                  }),
                  std::make_pair(TRUE, kSentinel));
        // 8 sectors of 512 bytes make clusters of 4096 bytes. The cluster counts depend on the
        // disk underneath, so they are only checked for plausible bounds.
        EXPECT_EQ(sectorsPerCluster, 8u);
        EXPECT_EQ(bytesPerSector, 512u);
        EXPECT_GT(totalClusters, 0u);
        EXPECT_LE(freeClusters, totalClusters);
    }
    DWORD bytesPerSector = 0;
    EXPECT_TRUE(GetDiskFreeSpaceA("Q:\\", nullptr, &bytesPerSector, nullptr, nullptr)) << "answers may be left out";

    // These errors differ from those for opening files: an existing file gives ERROR_DIRECTORY,
    // and a missing directory gives ERROR_FILE_NOT_FOUND, although opening a file below it gives
    // ERROR_PATH_NOT_FOUND.
    const struct {
        const char *root;
        DWORD error;
    } failing[] = {
        {"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", ERROR_PATH_NOT_FOUND},
        {"E\\?Volume\\", ERROR_INVALID_NAME},
        {"", ERROR_PATH_NOT_FOUND},
        {"Q:\\f.txt", ERROR_DIRECTORY},
        {"Q:\\nodir\\", ERROR_FILE_NOT_FOUND},
    };
    for (const auto &c : failing) {
        SCOPED_TRACE(c.root);
        DWORD a = 0, b = 0, d = 0, e = 0;
        EXPECT_EQ(Observe([&] { return GetDiskFreeSpaceA(c.root, &a, &b, &d, &e); }), std::make_pair(FALSE, c.error));
    }
}

TEST_F(ConformanceTest, HeapBasics) {
    HANDLE heap = GetProcessHeap();
    ASSERT_NE(heap, nullptr);
    uint8_t *zeroed = static_cast<uint8_t *>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 4096));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(zeroed, zeroed + 4096), std::vector<uint8_t>(4096, 0));
    // A null result is kept for failure, so a request for zero bytes has to return a real block,
    // which must be freed like any other.
    void *empty = HeapAlloc(heap, 0, 0);
    EXPECT_NE(empty, nullptr) << "a zero-byte block is a block";
    EXPECT_TRUE(HeapFree(heap, 0, zeroed));
    EXPECT_TRUE(HeapFree(heap, 0, empty));
    // Freeing null counts as success and leaves the last error alone, so cleanup code needs no
    // check of its own.
    EXPECT_EQ(Observe([&] { return HeapFree(heap, 0, nullptr); }), std::make_pair(TRUE, kSentinel));
#if defined(_WIN64)
    const SIZE_T tooLarge = ~SIZE_T{0} - 15; // more than any process holds
#else
    const SIZE_T tooLarge = 0xFFFFFFF0; // more than a 32-bit process holds (the stand-in is one)
#endif
    EXPECT_EQ(Observe([&] { return HeapAlloc(heap, 0, tooLarge); }),
              std::make_pair(LPVOID(nullptr), DWORD{ERROR_NOT_ENOUGH_MEMORY}))
        << "a block of " << tooLarge << " bytes";
}

TEST(InterlockedTest, AnswersAndAtomicity) {
    LONG volatile value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6) << "the new value";
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchange(&value, 9), 5) << "the old value";
    EXPECT_EQ(value, 9);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 8), 9) << "no match: old value, unchanged";
    EXPECT_EQ(value, 9);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 9), 9) << "match: old value, replaced";
    EXPECT_EQ(value, 1);
    // The largest positive LONG. Incrementing it must give the most negative one, where a plain
    // signed increment in C++ would be undefined.
    LONG volatile edge = 0x7FFFFFFF;
    EXPECT_EQ(InterlockedIncrement(&edge), static_cast<LONG>(0x80000000u)) << "wraps";

    LONG volatile counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Each round adds 1, takes 1 away and adds 1, a net gain of 1, so 8 threads of 10000
            // rounds end at 80000. An update lost in either direction would shift the total.
            for (int i = 0; i < 10000; ++i) {
                InterlockedIncrement(&counter);
                InterlockedDecrement(&counter);
                InterlockedIncrement(&counter);
            }
        });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(counter, 80000);
}

// Only plain atomics between the two threads: thread creation and joining
// are platform calls that may themselves set the last error.
TEST(LastErrorTest, EachThreadHasItsOwn) {
    // The steps force one order: at 1 the other thread has set 7, at 2 this thread has set 42, at
    // 3 the other has read its value back. Both values are thus live at once, and a shared last
    // error would give the other thread 42.
    std::atomic<int> step{0};
    // Each variable starts with a value other than the one expected, so a read that never happened
    // cannot pass for a right answer.
    DWORD seenByOther = 1, otherAfter = 0, mainAfter = 0;
    std::thread other([&] {
        seenByOther = GetLastError();
        SetLastError(7);
        step.store(1);
        while (step.load() != 2) {
        }
        otherAfter = GetLastError();
        step.store(3);
    });
    while (step.load() != 1) {
    }
    SetLastError(42);
    step.store(2);
    while (step.load() != 3) {
    }
    // Read before the join, which may itself change this thread's last error.
    mainAfter = GetLastError();
    other.join();
    EXPECT_EQ(seenByOther, 0u) << "a new thread starts with 0";
    EXPECT_EQ(otherAfter, 7u);
    EXPECT_EQ(mainAfter, 42u);
}

} // namespace
} // namespace kvwtest
