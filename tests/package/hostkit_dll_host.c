/* A host of kestrovan_hostkit.dll that loads it at run time, as a program
 * without a C linker for our libraries would (LoadLibrary, GetProcAddress):
 * it resolves every name listed in NAMES (the header's functions, one a
 * line), then walks a bitmap's extents and runs the change journal's cycle
 * through the DLL alone. Built with KVHK_LINKED, the same code calls the
 * functions through MinGW's import library instead.
 *
 *   hostkit_dll_host NAMES JOURNAL
 *
 * Prints what it found; the exit code is a mask of failed checks. */
#include <windows.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "kestrovan/hostkit.h"

/* The calls it makes, typed by the header's own declarations. */
struct api {
    __typeof__(kvhk_extents_begin) *extents_begin;
    __typeof__(kvhk_extents_next) *extents_next;
    __typeof__(kvhk_count_bits) *count_bits;
    __typeof__(kvhk_reason_text) *reason_text;
    __typeof__(kvhk_journal_open) *journal_open;
    __typeof__(kvhk_journal_begin) *journal_begin;
    __typeof__(kvhk_journal_record) *journal_record;
    __typeof__(kvhk_journal_pending) *journal_pending;
    __typeof__(kvhk_journal_acknowledge) *journal_acknowledge;
    __typeof__(kvhk_journal_close) *journal_close;
};

static unsigned resolve(HMODULE dll, const char *names, struct api *a) {
    unsigned failed = 0, count = 0, missing = 0;
    char line[128];
    FILE *f = fopen(names, "r");
    if (f == NULL) return printf("cannot read %s\n", names), 1u << 1;
    while (fgets(line, sizeof line, f) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0') continue;
        ++count;
        if (GetProcAddress(dll, line) == NULL) {
            printf("missing export: %s\n", line);
            ++missing;
            failed |= 1u << 2;
        }
    }
    fclose(f);
    printf("resolved %u of %u names\n", count - missing, count);
    if (count == 0) failed |= 1u << 1;
#if defined(KVHK_LINKED)
    (void)dll;
#define TAKE(field, name) a->field = name
#else
#define TAKE(field, name) a->field = (__typeof__(a->field))(void (*)(void))GetProcAddress(dll, #name)
#endif
    TAKE(extents_begin, kvhk_extents_begin);
    TAKE(extents_next, kvhk_extents_next);
    TAKE(count_bits, kvhk_count_bits);
    TAKE(reason_text, kvhk_reason_text);
    TAKE(journal_open, kvhk_journal_open);
    TAKE(journal_begin, kvhk_journal_begin);
    TAKE(journal_record, kvhk_journal_record);
    TAKE(journal_pending, kvhk_journal_pending);
    TAKE(journal_acknowledge, kvhk_journal_acknowledge);
    TAKE(journal_close, kvhk_journal_close);
#undef TAKE
    {
        void (**p)(void) = (void (**)(void))a;
        size_t i;
        for (i = 0; i < sizeof *a / sizeof *p; ++i)
            if (p[i] == NULL) failed |= 1u << 3;
    }
    return failed;
}

int main(int argc, char **argv) {
    /* Blocks 1, 8 to 9 and 15 of 16 (granularity 1): a 16-sector volume. */
    static const uint8_t bitmap[2] = {0x02, 0x83};
    MonitorBitmapInfo info;
    struct api a;
    kvhk_extents it;
    kvhk_extent e[8];
    kvhk_journal *j = NULL;
    kvhk_pending p;
    unsigned failed = 0;
    size_t n, i;
    HMODULE dll;

    if (argc != 3) return printf("usage: hostkit_dll_host NAMES JOURNAL\n"), 1;
    /* The layouts a caller in another language declares, by the guide's names. */
    printf("layout: sizeof(kvhk_extent) %u\n", (unsigned)sizeof(kvhk_extent));
    printf("layout: kvhk_extent.first_block, .blocks, .offset, .length %u, %u, %u, %u\n",
           (unsigned)offsetof(kvhk_extent, first_block), (unsigned)offsetof(kvhk_extent, blocks),
           (unsigned)offsetof(kvhk_extent, offset), (unsigned)offsetof(kvhk_extent, length));
    printf("layout: sizeof(kvhk_extents) %u\n", (unsigned)sizeof(kvhk_extents));
    printf("layout: sizeof(kvhk_pending) %u\n", (unsigned)sizeof(kvhk_pending));
    printf("layout: kvhk_pending.sequence, .reason %u, %u\n", (unsigned)offsetof(kvhk_pending, sequence),
           (unsigned)offsetof(kvhk_pending, reason));
    printf("layout: kvhk_pending.bitmap, .bitmap_bytes, .has_info %u, %u, %u\n", (unsigned)offsetof(kvhk_pending, bitmap),
           (unsigned)offsetof(kvhk_pending, bitmap_bytes), (unsigned)offsetof(kvhk_pending, has_info));
    printf("layout: kvhk_pending.info %u\n", (unsigned)offsetof(kvhk_pending, info));
    dll = LoadLibraryA("kestrovan_hostkit.dll");
    if (dll == NULL) return printf("LoadLibrary: error %lu\n", (unsigned long)GetLastError()), 1;
    memset(&a, 0, sizeof a);
    failed |= resolve(dll, argv[1], &a);
    if (failed & (1u << 3)) return printf("checks failed: 0x%x\n", failed), (int)failed;

    if (a.extents_begin(&it, bitmap, sizeof bitmap, 1, 16 * KVHK_SECTOR_BYTES, 0) != KVHK_OK) failed |= 1u << 4;
    n = a.extents_next(&it, e, 8);
    for (i = 0; i < n; ++i)
        printf("extent: bytes %lu to %lu\n", (unsigned long)e[i].offset, (unsigned long)(e[i].offset + e[i].length - 1));
    if (n != 3 || e[1].offset != 8 * 512 || e[1].length != 1024 || e[2].offset + e[2].length != 16 * 512)
        failed |= 1u << 5;
    if (a.count_bits(bitmap, sizeof bitmap) != 4) failed |= 1u << 6;

    /* The journal's cycle twice: a new journal asks for a full copy, the
     * second record is vouched for and gives back the bitmap. */
    memset(&info, 0, sizeof info);
    info.driverQword1 = 0x5A4D0001C0DEull; /* tag */
    info.driverQword2 = 16;                /* volume length, 512-byte units */
    info.driverDword1 = 1;                 /* granularity */
    info.bitmapSize = sizeof bitmap;
    info.driverDword2 = 3; /* an epoch runs, tracking */
    info.driverDword3 = 1; /* epoch */
    if (a.journal_open(argv[2], &j) != KVHK_OK) return printf("journal_open failed\n"), (int)(failed | 1u << 7);
    if (a.journal_begin(j) != KVHK_OK || a.journal_record(j, &info, bitmap, sizeof bitmap) != KVHK_OK ||
        a.journal_pending(j, &p) != KVHK_OK)
        failed |= 1u << 8;
    printf("first pending: %s\n", a.reason_text(p.reason));
    if (p.reason != KVHK_REASON_NO_JOURNAL || a.journal_acknowledge(j, p.sequence) != KVHK_OK) failed |= 1u << 9;
    if (a.journal_begin(j) != KVHK_OK || a.journal_record(j, &info, bitmap, sizeof bitmap) != KVHK_OK ||
        a.journal_pending(j, &p) != KVHK_OK)
        failed |= 1u << 10;
    printf("second pending: reason %d, %lu bytes\n", p.reason, (unsigned long)p.bitmap_bytes);
    if (p.reason != KVHK_REASON_NONE || p.bitmap_bytes != sizeof bitmap || memcmp(p.bitmap, bitmap, sizeof bitmap) != 0)
        failed |= 1u << 11;
    if (a.journal_acknowledge(j, p.sequence) != KVHK_OK) failed |= 1u << 12;
    a.journal_close(j);
    FreeLibrary(dll);
    printf("checks failed: 0x%x\n", failed);
    return (int)failed;
}
