/*
 * Finds the slots through which a loaded module calls an imported function and swaps the pointers
 * in them. Image checks the module's headers and turns RVAs into pointers; FindImportSlots walks
 * the import descriptors with it and returns slot addresses. Install saves what each slot held
 * before WriteSlot changes it, and Restore puts those values back where the replacement is still
 * in place. An ImportPatch owns its saved slots alone, so a move empties the source.
 */
#include "testkit/import_patch.h"

#include <cctype>
#include <cstddef>
#include <cstring>

namespace kvtk {

namespace {

// A loaded image, read through RVAs that are checked against its size, so that
// a damaged or foreign header gives "absent" instead of a wild read.
class Image {
public:
    // size_ stays 0 until both signatures and the header's extent have passed, and At refuses
    // every RVA while it is 0. A rejected image therefore needs no flag: its import directory is
    // zero and lookups give null.
    explicit Image(HMODULE module) : base_(reinterpret_cast<const BYTE *>(module)) {
        if (base_ == nullptr) return;
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base_);
        if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0) return;
        const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base_ + dos->e_lfanew);
        // The optional header magic differs between 32-bit and 64-bit images. Only this build's
        // own kind passes, so the thunk types used later have the right width.
        if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC) return;
        size_ = nt->OptionalHeader.SizeOfImage;
        if (static_cast<DWORD>(dos->e_lfanew) + sizeof *nt > size_) {
            size_ = 0;
            return;
        }
        if (nt->OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_IMPORT)
            imports_ = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    }

    template <class T>
    const T *At(DWORD rva, size_t count = 1) const {
        // Dividing the room left avoids the overflow that count * sizeof(T) could have. With size_
        // 0x5000, rva 0x4FF0 and a 20-byte T, 16 bytes are left, 16 / 20 is 0, and a count of 1 is
        // refused.
        if (size_ == 0 || rva == 0 || rva > size_ || count > (size_ - rva) / sizeof(T)) return nullptr;
        return reinterpret_cast<const T *>(base_ + rva);
    }

    // A terminated string inside the image, or null.
    const char *String(DWORD rva) const {
        const char *text = At<char>(rva);
        if (text == nullptr) return nullptr;
        return memchr(text, '\0', size_ - rva) != nullptr ? text : nullptr;
    }

    const IMAGE_DATA_DIRECTORY &Imports() const { return imports_; }

private:
    const BYTE *base_;
    DWORD size_ = 0;
    IMAGE_DATA_DIRECTORY imports_{};
};

bool SameDllName(const char *a, const char *b) {
    for (;; ++a, ++b) {
        const int x = tolower(static_cast<unsigned char>(*a));
        const int y = tolower(static_cast<unsigned char>(*b));
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

// Replaces one pointer-sized slot. The page may also hold code (linkers may
// merge the table into a code section): keep execute rights while it is
// writable.
bool WriteSlot(void **slot, void *value) {
    MEMORY_BASIC_INFORMATION page;
    if (VirtualQuery(slot, &page, sizeof page) == 0 || page.State != MEM_COMMIT) return false;
    const DWORD executable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const DWORD writable = (page.Protect & executable) != 0 ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE;
    DWORD previous = 0;
    if (!VirtualProtect(slot, sizeof *slot, writable, &previous)) return false;
    // Other threads may be calling through the slot, so the pointer is swapped in one atomic step:
    // they see the old address or the new one.
    InterlockedExchangePointer(slot, value);
    DWORD ignored = 0;
    VirtualProtect(slot, sizeof *slot, previous, &ignored);
    return true;
}

// The module still occupies the memory around the slot.
bool StillMapped(HMODULE module, void **slot) {
    // An image is mapped as one allocation whose base is its module handle. The query does not
    // touch the slot, so it works on an address that is no longer mapped.
    MEMORY_BASIC_INFORMATION page;
    return VirtualQuery(slot, &page, sizeof page) != 0 && page.State == MEM_COMMIT &&
           page.AllocationBase == reinterpret_cast<void *>(module);
}

} // namespace

std::vector<void **> FindImportSlots(HMODULE module, const char *dll, const char *function) {
    std::vector<void **> slots;
    if (dll == nullptr || function == nullptr) return slots;
    const Image image(module);
    const IMAGE_DATA_DIRECTORY &directory = image.Imports();
    if (directory.VirtualAddress == 0 || directory.Size == 0) return slots;

    // The table ends with an all-zero descriptor; the directory size is not
    // trusted for that.
    for (DWORD at = directory.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto *descriptor = image.At<IMAGE_IMPORT_DESCRIPTOR>(at);
        if (descriptor == nullptr || (descriptor->Name == 0 && descriptor->FirstThunk == 0)) break;
        const char *name = image.String(descriptor->Name);
        // The search goes on after a match too, since several descriptors may name the same DLL.
        // Without a name table there is nothing to compare.
        if (name == nullptr || !SameDllName(name, dll) || descriptor->OriginalFirstThunk == 0) continue;

        for (DWORD i = 0;; ++i) {
            const DWORD offset = i * sizeof(IMAGE_THUNK_DATA);
            // The two tables run in parallel: entry i of the first names the function whose
            // address entry i of the second holds. The loader overwrites only the second, so the
            // names are still readable in a loaded module.
            const auto *lookup = image.At<IMAGE_THUNK_DATA>(descriptor->OriginalFirstThunk + offset);
            const auto *bound = image.At<IMAGE_THUNK_DATA>(descriptor->FirstThunk + offset);
            if (lookup == nullptr || bound == nullptr || lookup->u1.AddressOfData == 0) break;
            if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) continue;
            const auto *byName = image.At<IMAGE_IMPORT_BY_NAME>(static_cast<DWORD>(lookup->u1.AddressOfData));
            if (byName == nullptr) continue;
            const char *imported = image.String(static_cast<DWORD>(lookup->u1.AddressOfData) +
                                                offsetof(IMAGE_IMPORT_BY_NAME, Name));
            if (imported != nullptr && strcmp(imported, function) == 0)
                slots.push_back(reinterpret_cast<void **>(const_cast<ULONG_PTR *>(&bound->u1.Function)));
        }
    }
    return slots;
}

ImportPatch &ImportPatch::operator=(ImportPatch &&other) noexcept {
    if (this != &other) {
        Restore();
        module_ = other.module_;
        // Restore has just emptied slots_, so the swap leaves the source with no slots and its
        // destructor writes nothing.
        slots_.swap(other.slots_);
        original_ = other.original_;
        replacement_ = other.replacement_;
        other.module_ = nullptr;
        other.original_ = other.replacement_ = nullptr;
    }
    return *this;
}

bool ImportPatch::Install(HMODULE module, const char *dll, const char *function, void *replacement) {
    Restore();
    // Collected locally, so that the members still describe an uninstalled patch if a write fails
    // halfway.
    std::vector<Slot> slots;
    for (void **at : FindImportSlots(module, dll, function)) {
        slots.push_back(Slot{at, *at});
        if (!WriteSlot(at, replacement)) {
            // This slot was not changed; only the ones before it need their old values back.
            slots.pop_back();
            for (const Slot &done : slots) WriteSlot(done.at, done.held);
            return false;
        }
    }
    if (slots.empty()) return false;
    module_ = module;
    slots_.swap(slots);
    // Each slot keeps its own held value for Restore; pass-through calls use the first one's.
    original_ = slots_.front().held;
    replacement_ = replacement;
    return true;
}

void ImportPatch::Restore() {
    // The mapping check comes first because reading a slot of an unloaded module would fault. With
    // no slots this does nothing, so repeated calls are harmless.
    for (const Slot &slot : slots_)
        if (StillMapped(module_, slot.at) && *slot.at == replacement_) WriteSlot(slot.at, slot.held);
    slots_.clear();
    module_ = nullptr;
    original_ = replacement_ = nullptr;
}

} // namespace kvtk
