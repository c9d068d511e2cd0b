// Kestrovan.dll as a file: what a host's loader sees before any of its code
// runs. Reads the headers from the file itself (no LoadLibrary), so a DLL that
// would not even load is still diagnosed.
//
//   pe_check [PATH]   PATH defaults to Kestrovan.dll beside this program
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrovan/version.h"

namespace {

std::string dllPath;

// The DLL this program's own architecture loads: PE32 for i386, PE32+ for
// x86-64.
#if defined(_WIN64)
using NtHeaders = IMAGE_NT_HEADERS64;
using ThunkData = IMAGE_THUNK_DATA64;
constexpr WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
constexpr WORD kOptionalMagic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
constexpr ULONGLONG kOrdinalFlag = IMAGE_ORDINAL_FLAG64;
#else
using NtHeaders = IMAGE_NT_HEADERS32;
using ThunkData = IMAGE_THUNK_DATA32;
constexpr WORD kMachine = IMAGE_FILE_MACHINE_I386;
constexpr WORD kOptionalMagic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
constexpr DWORD kOrdinalFlag = IMAGE_ORDINAL_FLAG32;
#endif

class PeFile {
public:
    bool Load(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return Fail("cannot open " + path);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (bytes.size() < sizeof(IMAGE_DOS_HEADER)) return Fail("shorter than a DOS header");
        const auto *dos = At<IMAGE_DOS_HEADER>(0);
        if (dos->e_magic != IMAGE_DOS_SIGNATURE) return Fail("no MZ signature");
        ntOffset = static_cast<size_t>(dos->e_lfanew);
        if (ntOffset + sizeof(NtHeaders) > bytes.size()) return Fail("NT headers lie past the end");
        if (Nt()->Signature != IMAGE_NT_SIGNATURE) return Fail("no PE signature");
        // The optional header's own fields are read only once its kind is known.
        if (Nt()->FileHeader.Machine != kMachine || Nt()->OptionalHeader.Magic != kOptionalMagic)
            return Fail("machine 0x" + Hex(Nt()->FileHeader.Machine) + ", optional header 0x" +
                        Hex(Nt()->OptionalHeader.Magic) + ": not a DLL for this program's architecture");
        size_t first = ntOffset + offsetof(NtHeaders, OptionalHeader) + Nt()->FileHeader.SizeOfOptionalHeader;
        size_t count = Nt()->FileHeader.NumberOfSections;
        if (first + count * sizeof(IMAGE_SECTION_HEADER) > bytes.size()) return Fail("section table lies past the end");
        for (size_t i = 0; i < count; ++i)
            sections.push_back(*At<IMAGE_SECTION_HEADER>(first + i * sizeof(IMAGE_SECTION_HEADER)));
        return true;
    }

    const NtHeaders *Nt() const { return At<NtHeaders>(ntOffset); }
    const decltype(NtHeaders::OptionalHeader) &Optional() const { return Nt()->OptionalHeader; }

    IMAGE_DATA_DIRECTORY Directory(unsigned index) const {
        if (index >= Optional().NumberOfRvaAndSizes) return IMAGE_DATA_DIRECTORY{0, 0};
        return Optional().DataDirectory[index];
    }

    const IMAGE_SECTION_HEADER *SectionOf(DWORD rva) const {
        for (const auto &s : sections) {
            DWORD extent = std::max(s.Misc.VirtualSize, s.SizeOfRawData);
            if (rva >= s.VirtualAddress && rva - s.VirtualAddress < extent) return &s;
        }
        return nullptr;
    }

    bool IsCode(DWORD rva) const {
        const IMAGE_SECTION_HEADER *s = SectionOf(rva);
        return s != nullptr && (s->Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0;
    }

    // `size` bytes at an RVA, or null when they are not all in the file.
    const unsigned char *Bytes(DWORD rva, size_t size) const {
        const IMAGE_SECTION_HEADER *s = SectionOf(rva);
        if (s == nullptr) return nullptr;
        size_t inSection = rva - s->VirtualAddress;
        if (inSection + size > s->SizeOfRawData) return nullptr;
        size_t offset = s->PointerToRawData + inSection;
        if (offset + size > bytes.size()) return nullptr;
        return bytes.data() + offset;
    }

    template <class T> const T *Struct(DWORD rva) const { return reinterpret_cast<const T *>(Bytes(rva, sizeof(T))); }

    // A section's name; a long one ("/4") lies in the COFF string table.
    std::string Name(const IMAGE_SECTION_HEADER &s) const {
        const std::string shortName(reinterpret_cast<const char *>(s.Name),
                                    strnlen(reinterpret_cast<const char *>(s.Name), 8));
        if (shortName.empty() || shortName[0] != '/') return shortName;
        const size_t table = Nt()->FileHeader.PointerToSymbolTable + Nt()->FileHeader.NumberOfSymbols * 18;
        const size_t at = table + std::strtoul(shortName.c_str() + 1, nullptr, 10);
        if (table == 0 || at >= bytes.size()) return shortName;
        return std::string(reinterpret_cast<const char *>(bytes.data() + at),
                           strnlen(reinterpret_cast<const char *>(bytes.data() + at), bytes.size() - at));
    }
    const IMAGE_SECTION_HEADER *Section(const std::string &name) const {
        for (const auto &s : sections)
            if (Name(s) == name) return &s;
        return nullptr;
    }

    // A terminated string at an RVA; "<bad rva>" when it runs off the file.
    std::string String(DWORD rva) const {
        const IMAGE_SECTION_HEADER *s = SectionOf(rva);
        const unsigned char *p = Bytes(rva, 1);
        if (p == nullptr) return "<bad rva>";
        size_t room = s->SizeOfRawData - (rva - s->VirtualAddress);
        const void *end = std::memchr(p, 0, room);
        if (end == nullptr) return "<bad rva>";
        return std::string(reinterpret_cast<const char *>(p), static_cast<const unsigned char *>(end) - p);
    }

    std::vector<unsigned char> bytes;
    std::vector<IMAGE_SECTION_HEADER> sections;
    std::string error;

private:
    static std::string Hex(unsigned value) {
        char text[16];
        std::snprintf(text, sizeof text, "%X", value);
        return text;
    }
    template <class T> const T *At(size_t offset) const { return reinterpret_cast<const T *>(bytes.data() + offset); }
    bool Fail(const std::string &why) {
        error = why;
        return false;
    }

    size_t ntOffset = 0;
};

const PeFile &Dll() {
    static PeFile file;
    static bool loaded = file.Load(dllPath);
    (void)loaded;
    return file;
}

#define REQUIRE_DLL() ASSERT_TRUE(Dll().error.empty()) << dllPath << ": " << Dll().error

std::string Lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(Headers, DllForThisArchitecture) {
    REQUIRE_DLL();
    const NtHeaders *nt = Dll().Nt();
    EXPECT_EQ(nt->FileHeader.Machine, kMachine);
    ASSERT_GE(nt->FileHeader.SizeOfOptionalHeader, sizeof nt->OptionalHeader);
    EXPECT_EQ(nt->OptionalHeader.Magic, kOptionalMagic);
    EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
    EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE);
    EXPECT_TRUE(Dll().IsCode(nt->OptionalHeader.AddressOfEntryPoint))
        << "entry point 0x" << std::hex << nt->OptionalHeader.AddressOfEntryPoint;
}

// Nothing of the DLL may run at load but its entry point: no TLS callbacks
// (a static thread runtime brings them) and no delay-loaded imports.
TEST(Headers, NothingRunsOrLoadsBehindTheEntryPoint) {
    REQUIRE_DLL();
    EXPECT_EQ(Dll().Directory(IMAGE_DIRECTORY_ENTRY_TLS).Size, 0u);
    EXPECT_EQ(Dll().Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u);
}

// The module's own code and data fit in 10,752 bytes (21 file sectors) on
// i386, and in 11,776 on x86-64, whose image carries its unwind tables; more
// means something of a runtime came in with it. The debug link (a section and
// the string table that names it) comes after them.
TEST(Headers, SmallFile) {
    REQUIRE_DLL();
#if defined(_WIN64)
    const size_t limit = 11776;
#else
    const size_t limit = 10752;
#endif
    const IMAGE_SECTION_HEADER *link = Dll().Section(".gnu_debuglink");
    const size_t own = link != nullptr ? link->PointerToRawData : Dll().bytes.size();
    std::printf("%s: %zu bytes, %zu before the debug link\n", dllPath.c_str(), Dll().bytes.size(), own);
    EXPECT_LE(own, limit);
}

// The PE header's image version is the project's.
TEST(Headers, ImageVersion) {
    REQUIRE_DLL();
    EXPECT_EQ(Dll().Optional().MajorImageVersion, KESTROVAN_VERSION_MAJOR);
    EXPECT_EQ(Dll().Optional().MinorImageVersion, KESTROVAN_VERSION_MINOR);
}

// The symbols live in Kestrovan.dll.debug: the DLL holds no DWARF and no
// symbol table, only the link (the file's name, padding, a CRC-32 of it).
TEST(Headers, DebugLinkToTheSymbolFile) {
    REQUIRE_DLL();
    for (const IMAGE_SECTION_HEADER &s : Dll().sections)
        EXPECT_NE(Dll().Name(s).rfind(".debug_", 0), 0u) << "section " << Dll().Name(s) << " left in the DLL";
    EXPECT_EQ(Dll().Nt()->FileHeader.NumberOfSymbols, 0u);
    const IMAGE_SECTION_HEADER *link = Dll().Section(".gnu_debuglink");
    ASSERT_NE(link, nullptr) << "no .gnu_debuglink section";
    ASSERT_LE(link->PointerToRawData + link->SizeOfRawData, Dll().bytes.size());
    const char *name = reinterpret_cast<const char *>(Dll().bytes.data() + link->PointerToRawData);
    EXPECT_STREQ(name, "Kestrovan.dll.debug");

    // The CRC names the very file beside the DLL.
    std::string debugPath = dllPath + ".debug";
    std::ifstream in(debugPath, std::ios::binary);
    ASSERT_TRUE(in) << "no " << debugPath;
    const std::vector<unsigned char> debug((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : debug) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    const size_t crcAt = (std::strlen(name) + 1 + 3) & ~size_t(3);
    uint32_t stored = 0;
    std::memcpy(&stored, Dll().bytes.data() + link->PointerToRawData + crcAt, 4);
    EXPECT_EQ(stored, crc) << "the debug link's CRC does not match " << debugPath;
}

// The module is built without DWARF unwind tables; the only code that brings
// them is the compiler's runtime (libgcc's 64-bit division helpers, above all).
TEST(Headers, NoUnwindTablesOfACompilerRuntime) {
    REQUIRE_DLL();
    for (const IMAGE_SECTION_HEADER &s : Dll().sections) {
        const std::string name(reinterpret_cast<const char *>(s.Name), strnlen(reinterpret_cast<const char *>(s.Name), 8));
        EXPECT_NE(name.rfind(".eh_fram", 0), 0u) << "section " << name;
    }
}

#if defined(_WIN64)
// x86-64 Windows unwinds a frame only through the image's function table: a
// function with a frame and no entry there stops the unwinder, and a host's
// exception handler is never reached. The compiler gives every function an
// entry; the entry point and the exports, where calls come in, must have one.
TEST(Headers, FunctionTableCoversTheEntryAndTheExports) {
    REQUIRE_DLL();
    IMAGE_DATA_DIRECTORY dir = Dll().Directory(IMAGE_DIRECTORY_ENTRY_EXCEPTION);
    ASSERT_NE(dir.Size, 0u) << "no function table (.pdata)";
    const size_t count = dir.Size / sizeof(IMAGE_RUNTIME_FUNCTION_ENTRY);
    const auto *table = reinterpret_cast<const IMAGE_RUNTIME_FUNCTION_ENTRY *>(
        Dll().Bytes(dir.VirtualAddress, count * sizeof(IMAGE_RUNTIME_FUNCTION_ENTRY)));
    ASSERT_NE(table, nullptr);
    auto covered = [&](DWORD rva) {
        for (size_t i = 0; i < count; ++i)
            if (rva >= table[i].BeginAddress && rva < table[i].EndAddress) return true;
        return false;
    };
    EXPECT_TRUE(covered(Dll().Optional().AddressOfEntryPoint)) << "the entry point";
    IMAGE_DATA_DIRECTORY exports = Dll().Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    const auto *exp = Dll().Struct<IMAGE_EXPORT_DIRECTORY>(exports.VirtualAddress);
    ASSERT_NE(exp, nullptr);
    const auto *functions = reinterpret_cast<const DWORD *>(
        Dll().Bytes(exp->AddressOfFunctions, exp->NumberOfFunctions * sizeof(DWORD)));
    ASSERT_NE(functions, nullptr);
    for (DWORD i = 0; i < exp->NumberOfFunctions; ++i)
        EXPECT_TRUE(covered(functions[i])) << "export " << i << " at 0x" << std::hex << functions[i];
}
#endif

TEST(Exports, ExactlyTheTwoPlainNames) {
    REQUIRE_DLL();
    IMAGE_DATA_DIRECTORY dir = Dll().Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_NE(dir.Size, 0u) << "no export directory";
    const auto *exp = Dll().Struct<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
    ASSERT_NE(exp, nullptr);
    EXPECT_EQ(Lower(Dll().String(exp->Name)), "kestrovan.dll");
    // No function exported by ordinal only.
    EXPECT_EQ(exp->NumberOfFunctions, 2u);
    ASSERT_EQ(exp->NumberOfNames, 2u);

    const auto *names = reinterpret_cast<const DWORD *>(Dll().Bytes(exp->AddressOfNames, 2 * sizeof(DWORD)));
    const auto *ordinals = reinterpret_cast<const WORD *>(Dll().Bytes(exp->AddressOfNameOrdinals, 2 * sizeof(WORD)));
    const auto *functions = reinterpret_cast<const DWORD *>(
        Dll().Bytes(exp->AddressOfFunctions, exp->NumberOfFunctions * sizeof(DWORD)));
    ASSERT_TRUE(names && ordinals && functions);

    std::vector<std::string> found;
    for (unsigned i = 0; i < 2; ++i) {
        std::string name = Dll().String(names[i]);
        found.push_back(name);
        ASSERT_LT(ordinals[i], exp->NumberOfFunctions) << name;
        DWORD rva = functions[ordinals[i]];
        // A forwarder's RVA points into the export directory, not at code.
        EXPECT_TRUE(Dll().IsCode(rva)) << name << " at 0x" << std::hex << rva;
    }
    // Case-sensitive and exact: GetProcAddress finds neither "_VXCreateObject"
    // nor "VXCreateObject@12" under the plain name.
    EXPECT_EQ(found, (std::vector<std::string>{"VXCanUnloadNow", "VXCreateObject"}));
}

TEST(Imports, OnlyKernel32AndMsvcrt) {
    REQUIRE_DLL();
    IMAGE_DATA_DIRECTORY dir = Dll().Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(dir.Size, 0u) << "no import directory";

    std::vector<std::string> dlls, functionNames;
    for (DWORD at = dir.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto *desc = Dll().Struct<IMAGE_IMPORT_DESCRIPTOR>(at);
        ASSERT_NE(desc, nullptr) << "import table runs off the file";
        if (desc->Name == 0 && desc->FirstThunk == 0) break;
        std::string dll = Dll().String(desc->Name);
        dlls.push_back(Lower(dll));

        DWORD thunks = desc->OriginalFirstThunk != 0 ? desc->OriginalFirstThunk : desc->FirstThunk;
        unsigned functions = 0;
        for (;; thunks += sizeof(ThunkData)) {
            const auto *thunk = Dll().Struct<ThunkData>(thunks);
            ASSERT_NE(thunk, nullptr) << dll << ": thunks run off the file";
            const auto value = thunk->u1.AddressOfData;
            if (value == 0) break;
            ++functions;
            if (value & kOrdinalFlag)
                std::printf("import %s!#%lu\n", dll.c_str(), static_cast<unsigned long>(value & 0xFFFF));
            else {
                functionNames.push_back(Dll().String(static_cast<DWORD>(value) + offsetof(IMAGE_IMPORT_BY_NAME, Name)));
                std::printf("import %s!%s\n", dll.c_str(), functionNames.back().c_str());
            }
        }
        EXPECT_GT(functions, 0u) << dll << " is imported for nothing";
    }
    std::sort(dlls.begin(), dlls.end());
    EXPECT_EQ(dlls, (std::vector<std::string>{"kernel32.dll", "msvcrt.dll"}));
    // Every heap block comes from HeapAlloc, where the tests count them.
    for (const char *allocator : {"malloc", "calloc", "realloc", "free", "_aligned_malloc"})
        EXPECT_EQ(std::count(functionNames.begin(), functionNames.end(), allocator), 0) << allocator;
    EXPECT_EQ(std::count(functionNames.begin(), functionNames.end(), "HeapAlloc"), 1);
}

// The resource tree is type, then name, then language; the data entry's RVA
// is an image RVA, the directory offsets are relative to the tree's start.
const IMAGE_RESOURCE_DATA_ENTRY *FindVersionResource(const PeFile &pe) {
    IMAGE_DATA_DIRECTORY dir = pe.Directory(IMAGE_DIRECTORY_ENTRY_RESOURCE);
    if (dir.Size == 0) return nullptr;
    DWORD root = dir.VirtualAddress;
    DWORD level = root;
    bool wantType = true;
    for (int depth = 0; depth < 3; ++depth) {
        const auto *table = pe.Struct<IMAGE_RESOURCE_DIRECTORY>(level);
        if (table == nullptr) return nullptr;
        unsigned entries = table->NumberOfNamedEntries + table->NumberOfIdEntries;
        const IMAGE_RESOURCE_DIRECTORY_ENTRY *chosen = nullptr;
        for (unsigned i = 0; i < entries && chosen == nullptr; ++i) {
            const auto *entry = pe.Struct<IMAGE_RESOURCE_DIRECTORY_ENTRY>(
                level + sizeof(IMAGE_RESOURCE_DIRECTORY) + i * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY));
            if (entry == nullptr) return nullptr;
            if (!wantType || (!entry->NameIsString && entry->Id == reinterpret_cast<uintptr_t>(RT_VERSION)))
                chosen = entry;
        }
        if (chosen == nullptr) return nullptr;
        wantType = false;
        if (!chosen->DataIsDirectory) return pe.Struct<IMAGE_RESOURCE_DATA_ENTRY>(root + chosen->OffsetToData);
        level = root + chosen->OffsetToDirectory;
    }
    return nullptr;
}

// The headers a host compiles with and the DLL it loads carry one version.
TEST(Resources, VersionOfTheHeaders) {
    REQUIRE_DLL();
    const IMAGE_RESOURCE_DATA_ENTRY *data = FindVersionResource(Dll());
    ASSERT_NE(data, nullptr) << "no RT_VERSION resource";
    const unsigned char *block = Dll().Bytes(data->OffsetToData, data->Size);
    ASSERT_NE(block, nullptr);

    // VS_VERSIONINFO: three WORDs, the key "VS_VERSION_INFO" in UTF-16, padding
    // to 32 bits, then VS_FIXEDFILEINFO.
    static const wchar_t key[] = L"VS_VERSION_INFO";
    size_t fixedAt = (3 * sizeof(WORD) + sizeof(key) + 3) & ~size_t(3);
    ASSERT_GE(data->Size, fixedAt + sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(std::memcmp(block + 3 * sizeof(WORD), key, sizeof(key)), 0);
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, block + fixedAt, sizeof fixed);
    EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
    const DWORD ms = (KESTROVAN_VERSION_MAJOR << 16) | KESTROVAN_VERSION_MINOR;
    const DWORD ls = KESTROVAN_VERSION_PATCH << 16;
    EXPECT_EQ(fixed.dwFileVersionMS, ms);
    EXPECT_EQ(fixed.dwFileVersionLS, ls);
    EXPECT_EQ(fixed.dwProductVersionMS, ms);
    EXPECT_EQ(fixed.dwProductVersionLS, ls);
    EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_DLL));

    // The copyright field names the licence.
    const std::wstring text(reinterpret_cast<const wchar_t *>(block), data->Size / sizeof(wchar_t));
    const size_t key2 = text.find(L"LegalCopyright");
    ASSERT_NE(key2, std::wstring::npos) << "no LegalCopyright in the version resource";
    EXPECT_NE(text.find(L"Kestrovan developers. MIT licence", key2), std::wstring::npos);
}

std::string BesideThisProgram(const char *name) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string dir(path, n);
    size_t slash = dir.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : dir.substr(0, slash + 1)) + name;
}

} // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    dllPath = argc > 1 ? argv[1] : BesideThisProgram("Kestrovan.dll");
    return RUN_ALL_TESTS();
}
