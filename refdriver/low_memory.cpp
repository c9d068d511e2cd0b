#include "refdriver/low_memory.h"

#if defined(_WIN64)
#include <windows.h>

#include <algorithm>
#elif defined(_WIN32)
#include <windows.h>
#elif defined(__linux__) && defined(__x86_64__)
#include <sys/mman.h>
#include <unistd.h>
#else
#include <cstdlib>
#endif

namespace kvref {

#if defined(_WIN64)

// VirtualAlloc takes no upper bound, so the free regions below 4 GiB are
// walked and the block is placed at the top of the highest that fits, as
// MEM_TOP_DOWN would: its address has bit 31 set wherever the room is there,
// so a reader that sign-extends the 32-bit address instead of zero-extending
// it fails at once. Another thread may take the region between the walk and
// the allocation: then the walk starts over.
uint8_t *AllocateLow(size_t bytes) {
    constexpr uintptr_t kLimit = uintptr_t(1) << 32;
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const uintptr_t granule = system.dwAllocationGranularity;
    if (bytes == 0 || bytes > kLimit - granule) return nullptr;
    for (int attempt = 0; attempt < 8; ++attempt) {
        uintptr_t best = 0;
        MEMORY_BASIC_INFORMATION region;
        for (uintptr_t at = granule;
             at < kLimit && VirtualQuery(reinterpret_cast<void *>(at), &region, sizeof region) != 0;) {
            const uintptr_t base = reinterpret_cast<uintptr_t>(region.BaseAddress);
            const uintptr_t end = std::min(base + region.RegionSize, kLimit);
            if (region.State == MEM_FREE && end - base >= bytes) {
                const uintptr_t start = (end - bytes) / granule * granule;
                if (start >= base && start >= granule) best = start;
            }
            at = base + region.RegionSize;
        }
        if (best == 0) return nullptr;
        void *block = VirtualAlloc(reinterpret_cast<void *>(best), bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (block != nullptr) return static_cast<uint8_t *>(block);
    }
    return nullptr;
}

void FreeLow(uint8_t *block, size_t) { VirtualFree(block, 0, MEM_RELEASE); }

#elif defined(__linux__) && defined(__x86_64__)

// The kernel places MAP_32BIT mappings in the low 2 GiB.
uint8_t *AllocateLow(size_t bytes) {
    void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<uint8_t *>(block);
}

void FreeLow(uint8_t *block, size_t bytes) { munmap(block, bytes); }

#elif defined(_WIN32)

// Every address fits; pages of their own, so that a freed bitmap is really
// gone (reading it faults) rather than kept by the heap.
uint8_t *AllocateLow(size_t bytes) {
    return static_cast<uint8_t *>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void FreeLow(uint8_t *block, size_t) { VirtualFree(block, 0, MEM_RELEASE); }

#endif

#if defined(_WIN32) || (defined(__linux__) && defined(__x86_64__))

namespace {

size_t PageBytes() {
#if defined(_WIN32)
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

bool MakeUnreadable(uint8_t *from, size_t bytes) {
#if defined(_WIN32)
    DWORD old = 0;
    return VirtualProtect(from, bytes, PAGE_NOACCESS, &old) != 0;
#else
    return mprotect(from, bytes, PROT_NONE) == 0;
#endif
}

} // namespace

// The block starts inside a page so that the readable part ends on a page
// boundary; the pages after it are protected.
uint8_t *AllocateLowReadableInPart(size_t bytes, size_t readable, uint8_t **base, size_t *allocation) {
    const size_t page = PageBytes();
    if (readable >= bytes) return nullptr;
    const size_t offset = (page - readable % page) % page;
    const size_t total = (offset + bytes + page - 1) / page * page;
    uint8_t *block = AllocateLow(total);
    if (block == nullptr) return nullptr;
    if (!MakeUnreadable(block + offset + readable, total - offset - readable)) {
        FreeLow(block, total);
        return nullptr;
    }
    *base = block;
    *allocation = total;
    return block + offset;
}

#else

uint8_t *AllocateLowReadableInPart(size_t, size_t, uint8_t **, size_t *) { return nullptr; }

#endif

#if !defined(_WIN32) && !(defined(__linux__) && defined(__x86_64__))

// A 32-bit process: every address fits. Elsewhere the block is used only if
// it happens to sit low enough (the driver checks).
uint8_t *AllocateLow(size_t bytes) { return static_cast<uint8_t *>(std::malloc(bytes)); }

void FreeLow(uint8_t *block, size_t) { std::free(block); }

#endif

} // namespace kvref
