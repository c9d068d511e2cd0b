// Rewriting one import of a loaded module: the slot of its import address
// table through which it calls a function of another DLL.
#pragma once

#include <windows.h>

#include <vector>

namespace kvtk {

// The import address table slots through which `module` calls `function` of
// `dll`. The DLL name is compared without regard to case (the loader does the
// same), the function name exactly. Only imports by name are found: an import
// by ordinal carries no name, and a descriptor without an import name table
// holds nothing but bound addresses. Empty when there is no such import or the
// image cannot be read.
std::vector<void **> FindImportSlots(HMODULE module, const char *dll, const char *function);

// One import of one module pointed at a replacement, until Restore or
// destruction. Restore the patch before the module is unloaded; a patch whose
// module is gone is dropped without writing.
class ImportPatch {
public:
    ImportPatch() = default;
    ~ImportPatch() { Restore(); }
    ImportPatch(const ImportPatch &) = delete;
    ImportPatch &operator=(const ImportPatch &) = delete;
    ImportPatch(ImportPatch &&other) noexcept { *this = static_cast<ImportPatch &&>(other); }
    ImportPatch &operator=(ImportPatch &&other) noexcept;

    // Points every slot of the import at `replacement` and keeps what they
    // held. False, with nothing changed, when the import is absent or a slot
    // cannot be made writable. An installed patch is restored first.
    bool Install(HMODULE module, const char *dll, const char *function, void *replacement);

    // Writes the original back into the slots that still hold the
    // replacement; a slot rewritten by someone else since is left alone.
    void Restore();

    bool Installed() const { return !slots_.empty(); }
    // The address the module called before the patch: what a replacement
    // passes calls on to.
    void *Original() const { return original_; }

private:
    struct Slot {
        void **at;
        void *held; // its value before the patch
    };
    HMODULE module_ = nullptr;
    std::vector<Slot> slots_;
    void *original_ = nullptr;
    void *replacement_ = nullptr;
};

} // namespace kvtk
