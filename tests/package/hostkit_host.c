/* A host of the host library in the platform's main compiler's ABI (clang in
 * MSVC mode, linked by lld-link against kestrovan_hostkit.lib from the
 * installed package): no Microsoft headers and no C runtime of its own, only
 * printf and ExitProcess from import libraries made from .def files. It walks
 * the extents of a bitmap with a one-extent output (the cursor resumes), merges,
 * converts and counts, and prints what it found; the exit code is a mask of
 * failed checks. Built with KVHK_HOST_BITS_ONLY, the same host uses only the
 * kernels' header and links kestrovan_hostkit_bits.lib whole. */
#include <stddef.h>
#include <stdint.h>

#if defined(KVHK_HOST_BITS_ONLY)
#include "kestrovan/hostkit_bits.h" /* the kernels alone, linked from kestrovan_hostkit_bits.lib */
#else
#include "kestrovan/hostkit.h"
#endif

__declspec(dllimport) int __cdecl printf(const char *format, ...);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

/* Blocks 3 to 5, 9, and 70 to 71 of 72 (granularity 2, so 1 KiB blocks); the
 * volume ends 100 bytes into block 71. */
static uint8_t bitmap[9] = {0x38, 0x02, 0, 0, 0, 0, 0, 0, 0xC0};
#define VOLUME_BYTES (71u * 1024u + 100u)

void __cdecl start(void) {
    unsigned failed = 0;
    kvhk_extents it;
    kvhk_extent e;
    uint8_t coarse[5], back[9];
    uint64_t total = 0;
    size_t i;

    if (kvhk_extents_begin(&it, bitmap, sizeof bitmap, 2, VOLUME_BYTES, 0) != KVHK_OK) failed |= 1;
    while (kvhk_extents_next(&it, &e, 1) == 1) {
        printf("extent: bytes %lu to %lu\n", (unsigned long)e.offset, (unsigned long)(e.offset + e.length - 1));
        total += e.length;
    }
    if (total != 3 * 1024 + 1024 + 1024 + 100) failed |= 2;
    /* Merged across gaps of up to 3 blocks: 3 to 9 is one read. */
    if (kvhk_extents_begin(&it, bitmap, sizeof bitmap, 2, VOLUME_BYTES, 3) != KVHK_OK) failed |= 1;
    if (kvhk_extents_next(&it, &e, 1) != 1 || e.first_block != 3 || e.blocks != 7) failed |= 4;
    printf("merged: blocks %lu to %lu\n", (unsigned long)e.first_block, (unsigned long)(e.first_block + e.blocks - 1));
    /* Twice as coarse and back: every set block is still set. */
    if (kvhk_convert_granularity(coarse, sizeof coarse, 4, bitmap, sizeof bitmap, 2) != KVHK_OK) failed |= 8;
    if (kvhk_convert_granularity(back, sizeof back, 2, coarse, sizeof coarse, 4) != KVHK_OK) failed |= 8;
    for (i = 0; i < sizeof bitmap; ++i)
        if ((bitmap[i] & ~back[i]) != 0) failed |= 16;
    kvhk_union(back, bitmap, sizeof back);
    if (kvhk_count_bits(bitmap, sizeof bitmap) != 6 || kvhk_count_bits_in(bitmap, sizeof bitmap, 4, 71) != 4)
        failed |= 32;
    if (kvhk_first_difference(bitmap, sizeof bitmap, back, sizeof back) != 2) failed |= 64;
    if (kvhk_bitmap_clear(bitmap, sizeof bitmap) || !kvhk_bitmap_clear(bitmap + 2, 6)) failed |= 128;
    printf("tier: %s, checks failed: 0x%x\n", kvhk_tier_kernels(kvhk_best_tier())->name, failed);
    ExitProcess(failed);
}
