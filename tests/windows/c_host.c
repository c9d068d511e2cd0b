/* A host written in C: it knows Kestrovan.dll only through its two exports and
 * the raw slot tables of the objects, called with the conventions of
 * kestrovan.h. Each slot is also reached by its index into the table as an
 * array of pointers, so a table that is laid out differently from the header
 * (a two-entry destructor moving every later slot, say) shows up as a wrong
 * answer from the wrong function.
 *
 * On i386, a call through the wrong convention leaves the stack pointer off
 * by the bytes of arguments that nobody (or both sides) removed; every call
 * into the module goes through CALL, which compares ESP before and after.
 * Built -O0, with a frame pointer, so the compiler neither hides nor repairs
 * a difference. x86-64 has one convention, with the caller removing what it
 * pushed: there CALL is the plain call, and a wrong slot or a wrong argument
 * shows in the answers. The same checks run on both architectures.
 *
 * Add checks as functions taking the Host; CHECK counts, never stops.
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kestrovan/kestrovan.h"
#include "kestrovan/testkit.h"

#if !defined(__i386__) && !defined(__x86_64__)
#error "c_host is built for i386 or x86-64 Windows"
#endif

static unsigned checks;
static unsigned failures;

#define CHECK(cond)                                                          \
    do {                                                                     \
        ++checks;                                                            \
        if (!(cond)) {                                                       \
            ++failures;                                                      \
            printf("%s:%d: FAILED: %s\n", __FILE__, __LINE__, #cond);        \
        }                                                                    \
    } while (0)

#define CHECK_CODE(expr, expected)                                                      \
    do {                                                                                \
        uint32_t got_ = (uint32_t)(expr), want_ = (uint32_t)(expected);                \
        ++checks;                                                                       \
        if (got_ != want_) {                                                            \
            ++failures;                                                                 \
            printf("%s:%d: FAILED: %s is 0x%lX, expected 0x%lX\n", __FILE__, __LINE__, #expr, \
                   (unsigned long)got_, (unsigned long)want_);                          \
        }                                                                               \
    } while (0)

#if defined(__i386__)
#define READ_ESP(v) __asm__ __volatile__("movl %%esp, %0" : "=r"(v))

/* After a call that left ESP elsewhere, this frame's locals are no longer
 * where the code expects them: stop before the next call overwrites them. */
static void check_balanced(uintptr_t before, uintptr_t after, const char *call, int line) {
    ++checks;
    if (before != after) {
        printf("%s:%d: FAILED: ESP moved by %ld bytes across %s (a calling convention differs); stopping\n",
               __FILE__, line, (long)(after - before), call);
        fflush(stdout);
        ExitProcess(1);
    }
}

/* The value of a call into the module, with the stack checked around it. */
#define CALL(call)                                                   \
    __extension__({                                                  \
        uintptr_t esp0_, esp1_;                                      \
        READ_ESP(esp0_);                                             \
        __typeof__(call) result_ = (call);                           \
        READ_ESP(esp1_);                                             \
        check_balanced(esp0_, esp1_, #call, __LINE__);               \
        result_;                                                     \
    })
#else
#define CALL(call) (call)
#endif

/* Slot `index` of an object's table, typed as the header's entry `field`. */
#define SLOT(obj, vtbl_type, index, field) \
    ((__typeof__(((vtbl_type *)0)->field))((void *const *)(obj)->vtbl)[index])
#define CREATOR_SLOT(c, index, field) SLOT(c, VxCreatorVtbl, index, field)
#define MONITOR_SLOT(m, index, field) SLOT(m, VxDiskMonitorVtbl, index, field)

/* The header's C view must put each entry at the slot a host indexes. */
#define SLOT_AT(vtbl_type, field, index) \
    VX_STATIC_ASSERT(c_host_##vtbl_type##_##field, offsetof(vtbl_type, field) == (index) * sizeof(void *))
SLOT_AT(VxCreatorVtbl, Release, 0);
SLOT_AT(VxCreatorVtbl, AddRef, 1);
SLOT_AT(VxCreatorVtbl, QueryInterface, 2);
SLOT_AT(VxCreatorVtbl, DeletingDestructor, 3);
SLOT_AT(VxCreatorVtbl, GetInterfaceId, 4);
SLOT_AT(VxCreatorVtbl, CreateInstance, 5);
VX_STATIC_ASSERT(c_host_creator_slots, sizeof(VxCreatorVtbl) == VX_CREATOR_SLOTS * sizeof(void *));
SLOT_AT(VxDiskMonitorVtbl, Release, 0);
SLOT_AT(VxDiskMonitorVtbl, AddRef, 1);
SLOT_AT(VxDiskMonitorVtbl, QueryInterface, 2);
SLOT_AT(VxDiskMonitorVtbl, DeletingDestructor, 3);
SLOT_AT(VxDiskMonitorVtbl, OpenDrive, 4);
SLOT_AT(VxDiskMonitorVtbl, OpenVolume, 5);
SLOT_AT(VxDiskMonitorVtbl, CloseVolume, 6);
SLOT_AT(VxDiskMonitorVtbl, MonitorRequest1, 7);
SLOT_AT(VxDiskMonitorVtbl, MonitorRequest8, 8);
SLOT_AT(VxDiskMonitorVtbl, GetMonitorBitmapInfo, 9);
SLOT_AT(VxDiskMonitorVtbl, GetMonitorBitmap, 10);
SLOT_AT(VxDiskMonitorVtbl, MonitorRequest7, 11);
SLOT_AT(VxDiskMonitorVtbl, GetVolumeLength, 12);
SLOT_AT(VxDiskMonitorVtbl, MonitorRequest4, 13);
VX_STATIC_ASSERT(c_host_monitor_slots, sizeof(VxDiskMonitorVtbl) == VX_DISK_MONITOR_SLOTS * sizeof(void *));
#if defined(__i386__)
VX_STATIC_ASSERT(c_host_32_bit_target, sizeof(void *) == 4 && sizeof(HANDLE) == 4);
#else
VX_STATIC_ASSERT(c_host_64_bit_target, sizeof(void *) == 8 && sizeof(HANDLE) == 8);
#endif

/* Enough repetitions that a convention mismatch, if ESP were not checked,
 * would run the stack off its frame. */
enum { kRepeat = 200 };

#define SENTINEL ((void *)0x5EA1F00D)

typedef struct Host {
    HMODULE dll;
    VXCreateObjectFn createObject;
    VXCanUnloadNowFn canUnloadNow;
} Host;

/* ---- the DLL's image -------------------------------------------------- */

/* IMAGE_NT_HEADERS: this program's own architecture's, as is the DLL's. */
static const IMAGE_NT_HEADERS *nt_headers(HMODULE dll) {
    const unsigned char *base = (const unsigned char *)dll;
    return (const IMAGE_NT_HEADERS *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
}

static int in_image(HMODULE dll, const void *p) {
    uintptr_t base = (uintptr_t)dll, at = (uintptr_t)p;
    return at >= base && at - base < nt_headers(dll)->OptionalHeader.SizeOfImage;
}

static int in_code(HMODULE dll, const void *p) {
    const IMAGE_NT_HEADERS *nt = nt_headers(dll);
    const IMAGE_SECTION_HEADER *s = IMAGE_FIRST_SECTION(nt);
    uintptr_t rva = (uintptr_t)p - (uintptr_t)dll;
    unsigned i;
    if (!in_image(dll, p)) return 0;
    for (i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++s)
        if ((s->Characteristics & IMAGE_SCN_MEM_EXECUTE) && rva >= s->VirtualAddress &&
            rva - s->VirtualAddress < s->Misc.VirtualSize)
            return 1;
    return 0;
}

static void check_table(HMODULE dll, const void *vtbl, unsigned slots, const char *what) {
    void *const *raw = (void *const *)vtbl;
    unsigned i;
    ++checks;
    if (!in_image(dll, vtbl)) {
        ++failures;
        printf("FAILED: the %s's table %p lies outside the DLL\n", what, vtbl);
        return;
    }
    for (i = 0; i < slots; ++i) {
        ++checks;
        if (!in_code(dll, raw[i])) {
            ++failures;
            printf("FAILED: slot %u of the %s's table (%p) is not code of the DLL\n", i, what, raw[i]);
        }
    }
}

#if defined(__i386__)
/* Proves that CALL's ESP comparison sees a convention mismatch: a cdecl
 * function called as stdcall leaves its argument on the stack. The frame
 * pointer restores the stack on return. */
static int __cdecl takes_one_cdecl(int x) { return x; }
typedef int(__stdcall *TakesOneStdcall)(int);

static __attribute__((noinline)) long probe_mismatch(void) {
    volatile TakesOneStdcall wrong = (TakesOneStdcall)(void *)takes_one_cdecl;
    uintptr_t before, after;
    READ_ESP(before);
    wrong(1);
    READ_ESP(after);
    return (long)(before - after);
}
#endif

/* ---- the exports -------------------------------------------------------- */

static void test_create_object_refusals(Host *h) {
    static const struct {
        uint32_t version, id;
        int withOut;
        ResultCode expected;
    } cases[] = {
        {VX_VERSION, VX_IID_DISK_MONITOR, 0, 0x356409}, /* the null pointer comes first */
        {VX_VERSION + 1, VX_IID_DISK_MONITOR + 1, 0, 0x356409},
        {VX_VERSION + 1, VX_IID_DISK_MONITOR, 1, 0x356402},
        {0xFFFFFFFFu, VX_IID_DISK_MONITOR, 1, 0x356402},
        {VX_VERSION + 1, VX_IID_DISK_MONITOR + 1, 1, 0x356402}, /* version before identifier */
        {VX_VERSION, VX_IID_DISK_MONITOR + 1, 1, 0x3D6406},
        {VX_VERSION, 0, 1, 0x3D6406},
        {0, 0x6400, 1, 0x3D6406},
    };
    unsigned i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        void *out = SENTINEL;
        ResultCode got = CALL(h->createObject(cases[i].version, cases[i].id, cases[i].withOut ? &out : NULL));
        ++checks;
        if (got != cases[i].expected || out != SENTINEL) {
            ++failures;
            printf("FAILED: VXCreateObject(0x%lX, 0x%lX, %s) = 0x%lX, out %p; expected 0x%lX, out untouched\n",
                   (unsigned long)cases[i].version, (unsigned long)cases[i].id, cases[i].withOut ? "&out" : "NULL",
                   (unsigned long)got, out, (unsigned long)cases[i].expected);
        }
    }
    /* No refusal takes a reference. */
    CHECK(CALL(h->canUnloadNow()) == 1);
}

static VxCreator *create_creator(Host *h, uint32_t version) {
    void *out = NULL;
    CHECK_CODE(CALL(h->createObject(version, VX_IID_DISK_MONITOR, &out)), 0);
    CHECK(out != NULL);
    return (VxCreator *)out;
}

/* ---- the creator -------------------------------------------------------- */

/* Returns 0 when the table is not the one kestrovan.h describes: calling its
 * other slots would call unknown functions. */
static int test_creator(Host *h, VxCreator *c) {
    unsigned before = failures;
    void *out;
    int i;
    check_table(h->dll, c->vtbl, VX_CREATOR_SLOTS, "creator");

    CHECK_CODE(CALL(c->vtbl->GetInterfaceId(c VX_EDX_ARG)), VX_IID_DISK_MONITOR);
    CHECK_CODE(CALL(CREATOR_SLOT(c, 4, GetInterfaceId)(c VX_EDX_ARG)), VX_IID_DISK_MONITOR);
    if (failures != before) {
        printf("the creator's slot 4 is not GetInterfaceId: not calling its other slots\n");
        return 0;
    }

    CHECK_CODE(CALL(CREATOR_SLOT(c, 2, QueryInterface)(c, VX_IID_DISK_MONITOR, NULL)), 0x10D640A);
    out = SENTINEL;
    CHECK_CODE(CALL(CREATOR_SLOT(c, 2, QueryInterface)(c, VX_IID_DISK_MONITOR, &out)), 0x1116406);
    CHECK(out == SENTINEL);

    for (i = 0; i < kRepeat; ++i) {
        CHECK_CODE(CALL(CREATOR_SLOT(c, 1, AddRef)(c)), 0);
        CHECK_CODE(CALL(CREATOR_SLOT(c, 0, Release)(c)), 0);
        CHECK_CODE(CALL(CREATOR_SLOT(c, 4, GetInterfaceId)(c VX_EDX_ARG)), VX_IID_DISK_MONITOR);
        if (failures != before) break; /* one round tells it all */
    }
    CHECK(CALL(h->canUnloadNow()) == 0);
    return failures == before;
}

/* ---- a monitor ---------------------------------------------------------- */

/* Every operation answers a new monitor (no volume) with a code of its own,
 * so each answer names the function that gave it. */
static void test_new_monitor_slots(VxDiskMonitor *m) {
    unsigned before = failures;
    int i;
    for (i = 0; i < kRepeat; ++i) {
        uint32_t value = 0xA5A5A5A5u;
        uint64_t length = 0x1122334455667788ull;
        MonitorBitmapInfo info;
        unsigned char buffer[16];
        void *out = SENTINEL;
        memset(&info, 0xA5, sizeof info);

        CHECK_CODE(CALL(MONITOR_SLOT(m, 2, QueryInterface)(m, VX_IID_DISK_MONITOR, NULL)), 0xB5640A);
        CHECK_CODE(CALL(MONITOR_SLOT(m, 2, QueryInterface)(m, VX_IID_DISK_MONITOR, &out)), 0xBD6406);
        CHECK(out == SENTINEL);
        CHECK_CODE(CALL(MONITOR_SLOT(m, 4, OpenDrive)(m VX_EDX_ARG, '1')), 0x1596645);
        CHECK_CODE(CALL(MONITOR_SLOT(m, 5, OpenVolume)(m VX_EDX_ARG, NULL)), 0xAD640A);
        CHECK_CODE(CALL(MONITOR_SLOT(m, 6, CloseVolume)(m VX_EDX_ARG)), 0);
        /* The 64-bit tag as two 32-bit arguments: 12 bytes for the callee to remove. */
        CHECK_CODE(CALL(MONITOR_SLOT(m, 7, MonitorRequest1)(m VX_EDX_ARG, 0x89ABCDEFu, 0x01234567u, &value)), 0x3196405);
        CHECK(value == 0xA5A5A5A5u);
        CHECK_CODE(CALL(MONITOR_SLOT(m, 8, MonitorRequest8)(m VX_EDX_ARG)), 0x3A96405);
        CHECK_CODE(CALL(MONITOR_SLOT(m, 9, GetMonitorBitmapInfo)(m VX_EDX_ARG, NULL)), 0x4F9640A);
        CHECK_CODE(CALL(MONITOR_SLOT(m, 9, GetMonitorBitmapInfo)(m VX_EDX_ARG, &info)), 0x5016405);
        CHECK_CODE(CALL(MONITOR_SLOT(m, 10, GetMonitorBitmap)(m VX_EDX_ARG, NULL, sizeof buffer)), 0x3FD640A);
        CHECK_CODE(CALL(MONITOR_SLOT(m, 10, GetMonitorBitmap)(m VX_EDX_ARG, buffer, sizeof buffer)), 0x4056405);
        CHECK_CODE(CALL(MONITOR_SLOT(m, 11, MonitorRequest7)(m VX_EDX_ARG, 1)), 0x4856405);
        /* CloseVolume above left the new monitor's INVALID_HANDLE_VALUE. */
        CHECK_CODE(CALL(MONITOR_SLOT(m, 12, GetVolumeLength)(m VX_EDX_ARG, &length)), 0x5B16405);
        CHECK(length == 0x1122334455667788ull);
        CHECK_CODE(CALL(MONITOR_SLOT(m, 13, MonitorRequest4)(m VX_EDX_ARG)), 0x7F96405);
        CHECK_CODE(CALL(MONITOR_SLOT(m, 1, AddRef)(m)), 0);
        CHECK_CODE(CALL(MONITOR_SLOT(m, 0, Release)(m)), 0);
        if (failures != before) break; /* one round tells it all */
    }
}

static void test_monitors(Host *h, VxCreator *c) {
    VxDiskMonitor *m = CALL(c->vtbl->CreateInstance(c VX_EDX_ARG));
    VxDiskMonitor *other = CALL(CREATOR_SLOT(c, 5, CreateInstance)(c VX_EDX_ARG));
    void *const *creatorRaw = (void *const *)c->vtbl;
    void *const *monitorRaw;
    unsigned before;
    int i;

    CHECK(m != NULL);
    CHECK(other != NULL && other != m);
    if (m == NULL || other == NULL) return;
    CHECK(m->vtbl == other->vtbl);
    CHECK((const void *)m->vtbl != (const void *)c->vtbl);
    check_table(h->dll, m->vtbl, VX_DISK_MONITOR_SLOTS, "monitor");

    /* The common slots differ in what they do for the two kinds of object:
     * a creator's Release never destroys, a monitor's does. */
    monitorRaw = (void *const *)m->vtbl;
    for (i = 0; i < 4; ++i) CHECK(monitorRaw[i] != creatorRaw[i]);

    /* First and last operation: where the table's layout goes wrong, one of
     * these answers with a code of another function (or none). */
    before = failures;
    CHECK_CODE(CALL(m->vtbl->OpenDrive(m VX_EDX_ARG, '1')), 0x1596645);
    CHECK_CODE(CALL(m->vtbl->MonitorRequest4(m VX_EDX_ARG)), 0x7F96405);
    if (failures != before) {
        printf("the monitor's table is not laid out as kestrovan.h says: not calling its other slots\n");
        return;
    }
    test_new_monitor_slots(m);

    /* Extra references keep the object alive; the last Release destroys it. */
    CHECK_CODE(CALL(other->vtbl->AddRef(other)), 0);
    CHECK_CODE(CALL(other->vtbl->Release(other)), 0);
    CHECK_CODE(CALL(other->vtbl->GetVolumeLength(other VX_EDX_ARG, &(uint64_t){0})), 0x5B16405);
    CHECK_CODE(CALL(other->vtbl->Release(other)), 0);
    CHECK(CALL(h->canUnloadNow()) == 0);
    CHECK_CODE(CALL(m->vtbl->Release(m)), 0);
}

/* ---- load to unload ----------------------------------------------------- */

static int load(Host *h) {
    memset(h, 0, sizeof *h);
    h->dll = LoadLibraryA("Kestrovan.dll");
    CHECK(h->dll != NULL);
    if (h->dll == NULL) {
        printf("LoadLibraryA(\"Kestrovan.dll\") failed with %lu\n", (unsigned long)GetLastError());
        return 0;
    }
    h->createObject = (VXCreateObjectFn)(void *)GetProcAddress(h->dll, "VXCreateObject");
    h->canUnloadNow = (VXCanUnloadNowFn)(void *)GetProcAddress(h->dll, "VXCanUnloadNow");
    CHECK(h->createObject != NULL);
    CHECK(h->canUnloadNow != NULL);
    CHECK(in_code(h->dll, (void *)h->createObject) && in_code(h->dll, (void *)h->canUnloadNow));
    return h->createObject != NULL && h->canUnloadNow != NULL;
}

static void unload(Host *h) {
    CHECK(FreeLibrary(h->dll));
    /* Nothing (no reference of the DLL to itself) keeps it mapped. */
    CHECK(GetModuleHandleA("Kestrovan.dll") == NULL);
}

static void test_lifecycle(void) {
    Host h;
    VxCreator *c, *again;
    if (!load(&h)) return;

    CHECK(CALL(h.canUnloadNow()) == 1);
    test_create_object_refusals(&h);

    c = create_creator(&h, VX_VERSION);
    CHECK(CALL(h.canUnloadNow()) == 0);
    /* One creator for the module; version 0 is as good as any lower one. */
    again = create_creator(&h, 0);
    CHECK(again == c);
    if (c != NULL) {
        if (test_creator(&h, c)) test_monitors(&h, c);
        CHECK_CODE(CALL(c->vtbl->Release(c)), 0);
        CHECK(CALL(h.canUnloadNow()) == 0); /* `again` still counts */
        CHECK_CODE(CALL(c->vtbl->Release(c)), 0);
    }
    CHECK(CALL(h.canUnloadNow()) == 1);
    unload(&h);

    /* Loaded again, the module starts over. */
    if (!load(&h)) return;
    CHECK(CALL(h.canUnloadNow()) == 1);
    c = create_creator(&h, VX_VERSION);
    if (c != NULL) {
        CHECK_CODE(CALL(c->vtbl->GetInterfaceId(c VX_EDX_ARG)), VX_IID_DISK_MONITOR);
        CHECK_CODE(CALL(c->vtbl->Release(c)), 0);
    }
    CHECK(CALL(h.canUnloadNow()) == 1);
    unload(&h);
}

/* ---- a host's whole job ----------------------------------------------- */

/* Load to unload as a backup tool does it, with the reference driver behind
 * drive Q: (1 GiB of 512-byte sectors: granularity 1, a bitmap of 262144
 * bytes, a bitmap file of 263168). */
static void test_typical_use(void) {
    enum { kSectors = 1 << 21, kBitmapBytes = kSectors / 8, kFileBytes = 263168 };
    Host h;
    VxCreator *c;
    VxDiskMonitor *m;
    MonitorBitmapInfo info;
    uint8_t *bitmap;
    uint32_t value = 0, i, stray = 0;
    HANDLE file;
    DWORD attributes;

    if (!load(&h)) return;
    CHECK(kvtk_attach(h.dll, kSectors));

    /* 1. The creator; the module now counts one reference. */
    c = create_creator(&h, VX_VERSION);
    CHECK(CALL(h.canUnloadNow()) == 0);
    if (c == NULL) goto out;

    /* 2. A monitor from the creator that serves IDiskMonitor. */
    CHECK_CODE(CALL(c->vtbl->GetInterfaceId(c VX_EDX_ARG)), VX_IID_DISK_MONITOR);
    m = CALL(c->vtbl->CreateInstance(c VX_EDX_ARG));
    CHECK(m != NULL);
    if (m == NULL) goto release_creator;

    /* 3. Open the volume: the bitmap file is made anew in its root. */
    CHECK_CODE(CALL(m->vtbl->OpenVolume(m VX_EDX_ARG, "Q:\\")), 0);
    attributes = GetFileAttributesA("Q:\\QZMONBMP.SYS");
    CHECK(attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) == (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    file = CreateFileA("Q:\\QZMONBMP.SYS", GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       NULL);
    CHECK(file != INVALID_HANDLE_VALUE);
    if (file != INVALID_HANDLE_VALUE) {
        char head[4] = {0};
        DWORD got = 0;
        CHECK(GetFileSize(file, NULL) == kFileBytes);
        CHECK(ReadFile(file, head, 4, &got, NULL) && got == 4 && memcmp(head, "QZMN", 4) == 0);
        CloseHandle(file);
    }

    /* 4. Track with a tag whose low half is 0: the two halves travel apart. */
    CHECK_CODE(CALL(MONITOR_SLOT(m, 7, MonitorRequest1)(m VX_EDX_ARG, 0, 1, &value)), 0);
    CHECK(value == 1); /* the driver's first epoch */
    kvtk_record_write(512 * 10, 512 * 3);

    /* 5. What changed: the size from the info, then exactly that many bytes. */
    memset(&info, 0, sizeof info);
    CHECK_CODE(CALL(m->vtbl->GetMonitorBitmapInfo(m VX_EDX_ARG, &info)), 0);
    CHECK(info.bitmapSize == kBitmapBytes);
    CHECK(info.driverQword1 == 0x100000000ull); /* the tag */
    CHECK(info.driverQword2 == kSectors && info.driverDword1 == 1 && info.driverQword3 == 3);
    bitmap = (uint8_t *)HeapAlloc(GetProcessHeap(), 0, kBitmapBytes);
    CHECK(bitmap != NULL);
    if (bitmap != NULL) {
        memset(bitmap, 0xEE, kBitmapBytes);
        CHECK_CODE(CALL(m->vtbl->GetMonitorBitmap(m VX_EDX_ARG, bitmap, (uint32_t)info.bitmapSize)), 0);
        CHECK(bitmap[1] == 0x1C); /* blocks 10, 11 and 12 */
        for (i = 0; i < kBitmapBytes; ++i) stray += i != 1 && bitmap[i] != 0;
        CHECK(stray == 0);
        HeapFree(GetProcessHeap(), 0, bitmap);
    }
    /* Handed back: the driver starts counting afresh. */
    CHECK_CODE(CALL(m->vtbl->GetMonitorBitmapInfo(m VX_EDX_ARG, &info)), 0);
    CHECK(info.driverQword3 == 0);
    /* Open 5, 5; tag 7, 1; info 6; bitmap 2, 3; info 6. */
    CHECK(kvtk_driver_log_count() == 8);

    /* 6. Close, release, unload. */
    CHECK_CODE(CALL(m->vtbl->CloseVolume(m VX_EDX_ARG)), 0);
    CHECK(kvtk_open_handle_count() == 0);
    CHECK_CODE(CALL(m->vtbl->Release(m)), 0);
    CHECK(kvtk_live_allocations() == 0);
release_creator:
    CHECK_CODE(CALL(c->vtbl->Release(c)), 0);
    CHECK(CALL(h.canUnloadNow()) == 1);
out:
    kvtk_detach();
    DeleteFileA("Q:\\QZMONBMP.SYS"); /* hidden and system: a plain delete is enough */
    unload(&h);
}

int main(void) {
#if defined(__i386__)
    long leftBehind = probe_mismatch();
    ++checks;
    if (leftBehind != 4) {
        ++failures;
        printf("FAILED: the stack probe saw %ld bytes, not 4, after a mismatched call: ESP checks are blind\n",
               leftBehind);
    }
#endif

    test_lifecycle();
    test_typical_use();

    printf("c_host: %u checks, %u failed\n", checks, failures);
    /* Wine passes only the low 8 bits of the exit code. */
    return failures == 0 ? 0 : 1;
}
