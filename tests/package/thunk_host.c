/* The module's tables called as a caller without thiscall calls them
 * (Python's ctypes, Go's syscall.SyscallN): slots by number from the raw
 * table, the exports as cdecl, slots 0 to 2 as stdcall, and every other slot
 * through a thunk on x86 that turns a stdcall call (the object on the stack)
 * into thiscall (the object in ECX). On x86-64 there is one convention: the
 * slots are called straight, the object first. The kit's reference driver
 * stands behind drive Q:. Prints what it did; the exit code is a mask of
 * failed checks. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "kestrovan/kestrovan.h"
#include "kestrovan/testkit.h"

#if defined(__i386__)
#define FOREIGN __stdcall /* what ctypes' WINFUNCTYPE and Go's SyscallN call */
#else
#define FOREIGN
#endif
typedef uint32_t(FOREIGN *NoArgs)(void *self);
typedef void *(FOREIGN *Make)(void *self);
typedef uint32_t(FOREIGN *Letter)(void *self, int letter);
typedef uint32_t(FOREIGN *Start)(void *self, uint32_t tagLow, uint32_t tagHigh, uint32_t *value);
typedef uint32_t(FOREIGN *Info)(void *self, MonitorBitmapInfo *info);
typedef uint32_t(FOREIGN *Bitmap)(void *self, void *buffer, uint32_t length);
typedef uint32_t(__stdcall *Release)(void *self); /* slots 0 to 2 are stdcall everywhere */
typedef uint32_t(__cdecl *CreateObject)(uint32_t version, uint32_t id, void **creator);

#if defined(__i386__)
/* One thunk a slot, for every object: 8 bytes each.
 *   58        pop  eax          the return address
 *   59        pop  ecx          the object: thiscall's ECX
 *   50        push eax          the return address again
 *   8B 01     mov  eax, [ecx]   the object's table
 *   FF 60 nn  jmp  [eax + nn]   slot nn / 4: it removes the other arguments
 * The caller pushed the object and the arguments and expects the callee to
 * remove them all (stdcall): the thunk removes the object, the slot the
 * rest. */
static unsigned char *thunks;
static void make_thunks(void) {
    int i;
    thunks = (unsigned char *)VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    for (i = 0; i < VX_DISK_MONITOR_SLOTS; ++i) {
        static const unsigned char code[8] = {0x58, 0x59, 0x50, 0x8B, 0x01, 0xFF, 0x60, 0x00};
        memcpy(thunks + 8 * i, code, sizeof code);
        thunks[8 * i + 7] = (unsigned char)(4 * i);
    }
}
static void *slot(void *object, int index) {
    (void)object;
    return thunks + 8 * index;
}
#else
static void make_thunks(void) {}
static void *slot(void *object, int index) { return (*(void ***)object)[index]; }
#endif

static unsigned char bitmap[262144];

int main(void) {
    unsigned failed = 0, i;
    uint32_t epoch = 0;
    volatile uint32_t canary = 0x5AFE5AFE;
    void *creator = NULL, *m;
    MonitorBitmapInfo info;
    HMODULE dll = LoadLibraryA("Kestrovan.dll");
    CreateObject create;

    if (dll == NULL || !kvtk_attach(dll, 1u << 21)) return printf("cannot load and attach Kestrovan.dll\n"), 1;
    make_thunks();
    create = (CreateObject)(void (*)(void))GetProcAddress(dll, "VXCreateObject");
    if (create(VX_VERSION, VX_IID_DISK_MONITOR, &creator) != VX_OK) return printf("VXCreateObject failed\n"), 1;
    m = ((Make)slot(creator, 5))(creator); /* CreateInstance */
    if (m == NULL) return printf("CreateInstance failed\n"), 1;
    if (((Letter)slot(m, 4))(m, 'Q') != VX_OK) failed |= 1u << 0; /* OpenDrive */
    if (((Start)slot(m, 7))(m, 0x0000C0DEu, 0x5A4D0001u, &epoch) != VX_OK || epoch == 0) failed |= 1u << 1;
    kvtk_record_write(4096, 512);           /* block 8 */
    kvtk_record_write(1073741824 - 512, 512); /* the last block */
    /* Many calls: a thunk that left the stack one word off would have
     * wrecked this frame long before the last. */
    for (i = 0; i < 1000; ++i)
        if (((Info)slot(m, 9))(m, &info) != VX_OK) failed |= 1u << 2;
    if (canary != 0x5AFE5AFE) failed |= 1u << 3;
    printf("info: tag 0x%llx, %llu bits set, %llu bytes\n", (unsigned long long)info.driverQword1,
           (unsigned long long)info.driverQword3, (unsigned long long)info.bitmapSize);
    if (info.driverQword1 != 0x5A4D00010000C0DEull || info.driverQword3 != 2 || info.bitmapSize != sizeof bitmap)
        failed |= 1u << 4;
    if (((Bitmap)slot(m, 10))(m, bitmap, (uint32_t)sizeof bitmap) != VX_OK) failed |= 1u << 5;
    if (bitmap[1] != 0x01 || bitmap[sizeof bitmap - 1] != 0x80) failed |= 1u << 6;
    if (((Bitmap)slot(m, 10))(m, NULL, (uint32_t)sizeof bitmap) != VX_E_BITMAP_NO_BUFFER) failed |= 1u << 7;
    if (((NoArgs)slot(m, 6))(m) != VX_OK) failed |= 1u << 8; /* CloseVolume */
    ((Release)(*(void ***)m)[0])(m);
    ((Release)(*(void ***)creator)[0])(creator);
    if (kvtk_open_handle_count() != 0 || kvtk_live_allocations() != 0) failed |= 1u << 9;
    kvtk_detach();
    FreeLibrary(dll);
    printf("%s slots: checks failed: 0x%x\n", sizeof(void *) == 4 ? "thunked" : "direct", failed);
    return (int)failed;
}
