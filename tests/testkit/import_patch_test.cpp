// Finding and swapping import slots: on images laid out by hand for the cases
// a linker will not make on request (ordinal imports, a descriptor without a
// lookup table, one DLL named twice), and on a real loaded DLL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "probe.h"
#include "testkit/import_patch.h"
#include "testkit/testkit.h"

namespace {

// An import entry: by name, or by ordinal when the name is empty.
struct Entry {
    std::string name;
    WORD ordinal = 0;
};

struct Descriptor {
    std::string dll;
    std::vector<Entry> entries;
    bool lookupTable = true; // false: OriginalFirstThunk 0, bound addresses only
};

// A module image in committed memory of its own: DOS and PE headers, an
// import directory, names and thunks. The address table starts out holding
// made-up "bound" addresses, one per entry.
class FakeImage {
public:
    static constexpr DWORD kSize = 0x10000;

    explicit FakeImage(const std::vector<Descriptor> &descriptors) {
        // A page reserved and never committed right after the image: a read
        // past the image's end faults instead of finding whatever lies there.
        base_ = static_cast<BYTE *>(VirtualAlloc(nullptr, kSize + 0x1000, MEM_RESERVE, PAGE_NOACCESS));
        VirtualAlloc(base_, kSize, MEM_COMMIT, PAGE_READWRITE);
        auto *dos = At<IMAGE_DOS_HEADER>(0);
        dos->e_magic = IMAGE_DOS_SIGNATURE;
        dos->e_lfanew = 0x80;
        auto *nt = At<IMAGE_NT_HEADERS>(0x80);
        nt->Signature = IMAGE_NT_SIGNATURE;
        nt->FileHeader.Machine = IMAGE_FILE_MACHINE_I386;
        nt->FileHeader.SizeOfOptionalHeader = sizeof nt->OptionalHeader;
        nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR_MAGIC;
        nt->OptionalHeader.SizeOfImage = kSize;
        nt->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;

        const DWORD table = 0x1000;
        const DWORD tableBytes = static_cast<DWORD>((descriptors.size() + 1) * sizeof(IMAGE_IMPORT_DESCRIPTOR));
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT] = {table, tableBytes};
        next_ = 0x2000;
        for (size_t d = 0; d < descriptors.size(); ++d) {
            const Descriptor &source = descriptors[d];
            auto *descriptor = At<IMAGE_IMPORT_DESCRIPTOR>(table + d * sizeof(IMAGE_IMPORT_DESCRIPTOR));
            descriptor->Name = Put(source.dll.c_str(), source.dll.size() + 1);
            const size_t thunks = source.entries.size() + 1;
            const DWORD lookup = Reserve(thunks * sizeof(IMAGE_THUNK_DATA));
            const DWORD bound = Reserve(thunks * sizeof(IMAGE_THUNK_DATA));
            if (source.lookupTable) descriptor->OriginalFirstThunk = lookup;
            descriptor->FirstThunk = bound;
            slots_.emplace_back();
            for (size_t e = 0; e < source.entries.size(); ++e) {
                const Entry &entry = source.entries[e];
                auto *byName = At<IMAGE_THUNK_DATA>(lookup + e * sizeof(IMAGE_THUNK_DATA));
                if (entry.name.empty()) {
                    byName->u1.Ordinal = IMAGE_ORDINAL_FLAG | entry.ordinal;
                } else {
                    const DWORD hint = Reserve(sizeof(WORD) + entry.name.size() + 1);
                    memcpy(base_ + hint + sizeof(WORD), entry.name.c_str(), entry.name.size() + 1);
                    byName->u1.AddressOfData = hint;
                }
                auto *slot = At<IMAGE_THUNK_DATA>(bound + e * sizeof(IMAGE_THUNK_DATA));
                slot->u1.Function = 0x70000000u + static_cast<ULONG_PTR>(d * 0x100 + e);
                slots_.back().push_back(reinterpret_cast<void **>(&slot->u1.Function));
            }
        }
    }
    ~FakeImage() {
        if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
    }
    FakeImage(const FakeImage &) = delete;
    FakeImage &operator=(const FakeImage &) = delete;

    HMODULE Module() const { return reinterpret_cast<HMODULE>(base_); }
    void **Slot(size_t descriptor, size_t entry) const { return slots_[descriptor][entry]; }
    IMAGE_NT_HEADERS *Headers() { return At<IMAGE_NT_HEADERS>(0x80); }
    IMAGE_DOS_HEADER *Dos() { return At<IMAGE_DOS_HEADER>(0); }
    // Puts bytes at the image's very end and returns their address.
    DWORD PutAtEnd(const void *data, size_t bytes) {
        memcpy(base_ + kSize - bytes, data, bytes);
        return static_cast<DWORD>(kSize - bytes);
    }

private:
    template <class T>
    T *At(size_t rva) {
        return reinterpret_cast<T *>(base_ + rva);
    }
    DWORD Reserve(size_t bytes) {
        const DWORD at = next_;
        next_ += static_cast<DWORD>((bytes + 7) & ~size_t{7});
        return at;
    }
    DWORD Put(const void *data, size_t bytes) {
        const DWORD at = Reserve(bytes);
        memcpy(base_ + at, data, bytes);
        return at;
    }

    BYTE *base_ = nullptr;
    DWORD next_ = 0;
    std::vector<std::vector<void **>> slots_;
};

Entry ByOrdinal(WORD ordinal) { return Entry{"", ordinal}; }

struct FindCase {
    const char *what;
    std::vector<Descriptor> image;
    const char *dll;
    const char *function;
    std::vector<std::pair<size_t, size_t>> expected; // (descriptor, entry)
};

TEST(FindImportSlots, FindsExactlyTheNamedImportsOfTheNamedDll) {
    const std::vector<FindCase> cases = {
        {"plain", {{"KERNEL32.dll", {{"ReadFile"}, {"CreateFileA"}}}}, "KERNEL32.dll", "CreateFileA", {{0, 1}}},
        {"dll name in another case", {{"kernel32.DLL", {{"CreateFileA"}}}}, "KERNEL32.dll", "CreateFileA", {{0, 0}}},
        {"function names are exact", {{"KERNEL32.dll", {{"CreateFileA"}}}}, "KERNEL32.dll", "createfilea", {}},
        {"no prefix match", {{"KERNEL32.dll", {{"CreateFileA"}}}}, "KERNEL32.dll", "CreateFile", {}},
        {"ordinal entries are skipped, not read as names",
         {{"KERNEL32.dll", {ByOrdinal(7), {"CreateFileA"}, ByOrdinal(0x1234)}}},
         "KERNEL32.dll",
         "CreateFileA",
         {{0, 1}}},
        {"the same function of another dll", {{"USER32.dll", {{"CreateFileA"}}}}, "KERNEL32.dll", "CreateFileA", {}},
        {"dll named twice", {{"KERNEL32.dll", {{"ReadFile"}}}, {"kernel32.dll", {{"CreateFileA"}}}},
         "KERNEL32.dll",
         "CreateFileA",
         {{1, 0}}},
        {"imported twice", {{"KERNEL32.dll", {{"CreateFileA"}}}, {"USER32.dll", {{"X"}}}, {"KERNEL32.DLL", {{"CreateFileA"}}}},
         "kernel32.dll",
         "CreateFileA",
         {{0, 0}, {2, 0}}},
        {"bound addresses only", {{"KERNEL32.dll", {{"CreateFileA"}}, false}}, "KERNEL32.dll", "CreateFileA", {}},
        {"no imports at all", {}, "KERNEL32.dll", "CreateFileA", {}},
    };
    for (const FindCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakeImage image(c.image);
        std::vector<void **> expected;
        for (const auto &at : c.expected) expected.push_back(image.Slot(at.first, at.second));
        EXPECT_EQ(kvtk::FindImportSlots(image.Module(), c.dll, c.function), expected);
    }
}

TEST(FindImportSlots, UnreadableImagesHaveNoImports) {
    const std::vector<Descriptor> imports = {{"KERNEL32.dll", {{"CreateFileA"}}}};
    struct Damage {
        const char *what;
        void (*apply)(FakeImage &);
    };
    const Damage damages[] = {
        {"no MZ", [](FakeImage &i) { i.Dos()->e_magic = 0; }},
        {"no PE signature", [](FakeImage &i) { i.Headers()->Signature = 0; }},
        {"optional header of the other width",
         [](FakeImage &i) {
             i.Headers()->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR_MAGIC == IMAGE_NT_OPTIONAL_HDR32_MAGIC
                                                     ? IMAGE_NT_OPTIONAL_HDR64_MAGIC
                                                     : IMAGE_NT_OPTIONAL_HDR32_MAGIC;
         }},
        {"no import directory entry", [](FakeImage &i) { i.Headers()->OptionalHeader.NumberOfRvaAndSizes = 1; }},
        {"import directory outside the image",
         [](FakeImage &i) { i.Headers()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress = FakeImage::kSize + 0x1000; }},
        {"image size too small for the table", [](FakeImage &i) { i.Headers()->OptionalHeader.SizeOfImage = 0x1000; }},
        {"the table runs past the image's end",
         [](FakeImage &i) {
             const DWORD filled[2] = {0x1111, 0x2222}; // not the all-zero end
             i.Headers()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress =
                 i.PutAtEnd(filled, sizeof filled);
         }},
        {"the dll name runs past the image's end without its terminator",
         [](FakeImage &i) {
             auto *descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(
                 reinterpret_cast<BYTE *>(i.Module()) +
                 i.Headers()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress);
             descriptor->Name = i.PutAtEnd("KERN", 4);
         }},
    };
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.what);
        FakeImage image(imports);
        ASSERT_EQ(kvtk::FindImportSlots(image.Module(), "KERNEL32.dll", "CreateFileA").size(), 1u);
        damage.apply(image);
        EXPECT_TRUE(kvtk::FindImportSlots(image.Module(), "KERNEL32.dll", "CreateFileA").empty());
    }
    EXPECT_TRUE(kvtk::FindImportSlots(nullptr, "KERNEL32.dll", "CreateFileA").empty());
}

int Replacement() { return 0; }
int OtherReplacement() { return 1; }
void *const kReplacement = reinterpret_cast<void *>(&Replacement);
void *const kOther = reinterpret_cast<void *>(&OtherReplacement);

TEST(ImportPatch, SwapsEverySlotAndPutsEachBack) {
    FakeImage image({{"KERNEL32.dll", {{"CreateFileA"}}}, {"KERNEL32.dll", {{"ReadFile"}, {"CreateFileA"}}}});
    void *const first = *image.Slot(0, 0);
    void *const second = *image.Slot(1, 1);
    void *const untouched = *image.Slot(1, 0);
    {
        kvtk::ImportPatch patch;
        ASSERT_TRUE(patch.Install(image.Module(), "kernel32.dll", "CreateFileA", kReplacement));
        EXPECT_TRUE(patch.Installed());
        EXPECT_EQ(patch.Original(), first);
        EXPECT_EQ(*image.Slot(0, 0), kReplacement);
        EXPECT_EQ(*image.Slot(1, 1), kReplacement);
        EXPECT_EQ(*image.Slot(1, 0), untouched);
    } // destroyed: restored
    EXPECT_EQ(*image.Slot(0, 0), first);
    EXPECT_EQ(*image.Slot(1, 1), second);
}

TEST(ImportPatch, AbsentImportChangesNothing) {
    FakeImage image({{"KERNEL32.dll", {{"ReadFile"}, ByOrdinal(3)}}});
    void *const before = *image.Slot(0, 0);
    kvtk::ImportPatch patch;
    EXPECT_FALSE(patch.Install(image.Module(), "KERNEL32.dll", "CreateFileA", kReplacement));
    EXPECT_FALSE(patch.Installed());
    EXPECT_EQ(patch.Original(), nullptr);
    EXPECT_FALSE(patch.Install(nullptr, "KERNEL32.dll", "ReadFile", kReplacement));
    EXPECT_EQ(*image.Slot(0, 0), before);
    patch.Restore(); // nothing to restore: harmless
    EXPECT_EQ(*image.Slot(0, 0), before);
}

TEST(ImportPatch, RestoreLeavesASlotThatWasRewrittenSince) {
    FakeImage image({{"KERNEL32.dll", {{"CreateFileA"}, {"ReadFile"}}}});
    kvtk::ImportPatch outer;
    ASSERT_TRUE(outer.Install(image.Module(), "KERNEL32.dll", "CreateFileA", kReplacement));
    {
        // A second patch stacked on the first sees the first as its original.
        kvtk::ImportPatch inner;
        ASSERT_TRUE(inner.Install(image.Module(), "KERNEL32.dll", "CreateFileA", kOther));
        EXPECT_EQ(inner.Original(), kReplacement);
        outer.Restore(); // out of order: the slot is the inner patch's now
        EXPECT_EQ(*image.Slot(0, 0), kOther);
    }
    EXPECT_EQ(*image.Slot(0, 0), kReplacement); // the inner one put back what it found
}

TEST(ImportPatch, InstallingAgainRestoresFirst) {
    FakeImage image({{"KERNEL32.dll", {{"CreateFileA"}, {"ReadFile"}}}});
    void *const createFile = *image.Slot(0, 0);
    void *const readFile = *image.Slot(0, 1);
    kvtk::ImportPatch patch;
    ASSERT_TRUE(patch.Install(image.Module(), "KERNEL32.dll", "CreateFileA", kReplacement));
    ASSERT_TRUE(patch.Install(image.Module(), "KERNEL32.dll", "ReadFile", kOther));
    EXPECT_EQ(*image.Slot(0, 0), createFile);
    EXPECT_EQ(*image.Slot(0, 1), kOther);
    EXPECT_EQ(patch.Original(), readFile);
    kvtk::ImportPatch moved(std::move(patch));
    EXPECT_FALSE(patch.Installed());
    patch.Restore(); // the moved-from patch owns nothing
    EXPECT_EQ(*image.Slot(0, 1), kOther);
    moved.Restore();
    EXPECT_EQ(*image.Slot(0, 1), readFile);
}

// ---- on a loaded DLL ----------------------------------------------------

HMODULE Probe() { return GetModuleHandleA("kvprobe.dll"); }

BOOL WINAPI FakeFreeSpace(LPCSTR, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD, LPDWORD) {
    *sectorsPerCluster = 3;
    *bytesPerSector = 1234;
    return TRUE;
}

class LoadedImportPatch : public ::testing::Test {
protected:
    void SetUp() override {
        kvtk::Detach(); // the slots as the loader left them
        ASSERT_NE(Probe(), nullptr);
    }
};

TEST_F(LoadedImportPatch, ProbeCallsGoToTheReplacementUntilRestored) {
    DWORD cluster = 0, sector = 0;
    ASSERT_TRUE(probe_free_space("C:\\", &cluster, &sector));
    const DWORD realSector = sector;
    ASSERT_NE(realSector, 1234u);

    kvtk::ImportPatch patch;
    ASSERT_TRUE(patch.Install(Probe(), "KERNEL32.dll", "GetDiskFreeSpaceA", reinterpret_cast<void *>(&FakeFreeSpace)));
    // What the loader bound is the system's function itself.
    EXPECT_EQ(patch.Original(), reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetDiskFreeSpaceA")));
    ASSERT_TRUE(probe_free_space("C:\\", &cluster, &sector));
    EXPECT_EQ(sector, 1234u);
    EXPECT_EQ(cluster, 3u);

    // The test program's own import is not the DLL's.
    DWORD freeClusters = 0, total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("C:\\", &cluster, &sector, &freeClusters, &total));
    EXPECT_EQ(sector, realSector);

    patch.Restore();
    ASSERT_TRUE(probe_free_space("C:\\", &cluster, &sector));
    EXPECT_EQ(sector, realSector);
}

TEST_F(LoadedImportPatch, FunctionsTheDllDoesNotImportAreAbsent) {
    kvtk::ImportPatch patch;
    EXPECT_FALSE(patch.Install(Probe(), "KERNEL32.dll", "GetDiskFreeSpaceW", kReplacement));
    EXPECT_FALSE(patch.Install(Probe(), "USER32.dll", "GetDiskFreeSpaceA", kReplacement));
    EXPECT_FALSE(patch.Install(Probe(), "NOSUCH.dll", "Anything", kReplacement));
    EXPECT_EQ(kvtk::FindImportSlots(Probe(), "KERNEL32.dll", "GetDiskFreeSpaceA").size(), 1u);
}

} // namespace
