/* A stand-in monitor driver for the MSVC-ABI host, which cannot link the
 * MinGW test kit: it replaces Kestrovan.dll's import of DeviceIoControl
 * (found through the DLL's import table, as the test kit does) and answers
 * the eight driver requests with fixed, recognisable values, passing every
 * other control code on. Enough for every slot to succeed once and for the
 * host to check what went through: the tag's halves, the buffer and its
 * length, the info fields at their offsets. */
#include "tests/windows/msvc_host/host.h"

/* From the NT headers: signature, file header, the optional header's fields
 * before its directories (PE32+ has wider ones), the export directory. */
#if defined(_M_X64)
#define IMPORT_DIRECTORY_AT 144
#define ORDINAL_FLAG 0x8000000000000000ull
#else
#define IMPORT_DIRECTORY_AT 128
#define ORDINAL_FLAG 0x80000000u
#endif

typedef int(VX_STDCALL *DeviceIoControlFn)(void *device, uint32_t code, void *in, uint32_t inSize, void *out,
                                          uint32_t outSize, uint32_t *returned, void *overlapped);

static DeviceIoControlFn real_ioctl;
FakeDriver fake_driver;

static uint32_t get32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static void put32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}
static void put64(unsigned char *p, uint64_t v) {
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}

static int VX_STDCALL fake_ioctl(void *device, uint32_t code, void *in, uint32_t inSize, void *out,
                                uint32_t outSize, uint32_t *returned, void *overlapped) {
    unsigned char *r = (unsigned char *)in;
    uint32_t request = (code - 0x10700000u) / 4;
    if ((code & 0xFFFF0003u) != 0x10700000u || request < 1 || request > 8)
        return real_ioctl(device, code, in, inSize, out, outSize, returned, overlapped);
    fake_driver.sent[request]++;
    fake_driver.last = request;
    if (get32(r) != 0x4E4D5A51u) return 0; /* "QZMN" */
    switch (request) {
    case 1:
        fake_driver.tag = (uint64_t)get32(r + 8) | (uint64_t)get32(r + 12) << 32;
        fake_driver.granularity = get32(r + 16);
        put32(r + 28, FAKE_REPLY_VALUE);
        *returned = 52;
        return 1;
    case 2:
        put64(r + 80, FAKE_BITMAP_BYTES);
        put32(r + 88, (uint32_t)(uintptr_t)fake_driver.bitmap);
        *returned = 164;
        return 1;
    case 3:
        fake_driver.returnedAddress = get32(r + 88);
        return 1;
    case 5:
        put64(r + 8, FAKE_VOLUME_SECTORS);
        *returned = 20;
        return 1;
    case 6:
        put32(r + 20, 0xD2D2D2D2u);
        put32(r + 28, 0xD3D3D3D3u);
        put64(r + 44, 0x1111111122222222ull);
        put64(r + 52, FAKE_VOLUME_SECTORS);
        put32(r + 68, 0xD1D1D1D1u);
        put64(r + 72, 0x3333333344444444ull);
        put64(r + 80, FAKE_BITMAP_BYTES);
        *returned = 164;
        return 1;
    case 7:
        fake_driver.invertedFlag = get32(r + 8);
        *returned = 164;
        return 1;
    default: /* 4 and 8: the module looks only at the call's result */
        *returned = outSize;
        return 1;
    }
}

/* The bitmap goes out as a 32-bit address, which the module reads
 * zero-extended. In a 64-bit process it must lie below 4 GiB; it is put
 * above 2 GiB, so that reading the address sign-extended would miss it. */
static unsigned char *allocate_bitmap(void) {
    enum { kMemCommitReserve = 0x3000, kPageReadWrite = 0x04 };
#if defined(_M_X64)
    uintptr_t at;
    for (at = 0x80000000u; at < 0x100000000ull; at += 0x10000u) {
        void *block = VirtualAlloc((void *)at, FAKE_BITMAP_BYTES, kMemCommitReserve, kPageReadWrite);
        if (block != NULL) return (unsigned char *)block;
    }
    return NULL;
#else
    return (unsigned char *)VirtualAlloc(NULL, FAKE_BITMAP_BYTES, kMemCommitReserve, kPageReadWrite);
#endif
}

int attach_fake_driver(void) {
    const unsigned char *base = (const unsigned char *)GetModuleHandleA("Kestrovan.dll");
    const unsigned char *nt, *desc;
    unsigned i;
    if (base == NULL) return 0;
    fake_driver.bitmap = allocate_bitmap();
    if (fake_driver.bitmap == NULL) {
        host_out("no room for the driver's bitmap between 2 and 4 GiB\n");
        return 0;
    }
    for (i = 0; i < FAKE_BITMAP_BYTES; ++i) fake_driver.bitmap[i] = (unsigned char)(i * 7 + 1);
    nt = base + get32(base + 0x3C);
    /* The import address table's slots are pointers; the lookup table's
     * entries are as wide, an RVA of the name in the low 32 bits. */
    for (desc = base + get32(nt + IMPORT_DIRECTORY_AT); get32(desc + 12) != 0; desc += 20) {
        const char *dll = (const char *)base + get32(desc + 12);
        const uintptr_t *names = (const uintptr_t *)(base + get32(desc));
        void **slots = (void **)(base + get32(desc + 16));
        const char *k = "kernel32.dll";
        int same = 1;
        for (i = 0; same && k[i] != '\0'; ++i) same = (dll[i] | 0x20) == k[i];
        if (!same || dll[i] != '\0') continue;
        for (i = 0; names[i] != 0; ++i) {
            const char *name = (const char *)base + (uint32_t)names[i] + 2, *want = "DeviceIoControl";
            uint32_t old;
            int j = 0;
            if (names[i] & ORDINAL_FLAG) continue; /* by ordinal */
            while (name[j] != '\0' && name[j] == want[j]) ++j;
            if (name[j] != want[j]) continue;
            if (!VirtualProtect(&slots[i], sizeof slots[i], 0x04 /* PAGE_READWRITE */, &old)) return 0;
            real_ioctl = (DeviceIoControlFn)slots[i];
            slots[i] = (void *)&fake_ioctl;
            VirtualProtect(&slots[i], sizeof slots[i], old, &old);
            return 1;
        }
    }
    return 0;
}
