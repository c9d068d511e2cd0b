/* The host's guide's kit example ("In a test of your own"), line by line,
 * against the package: each control it shows gives the result its comment
 * says; and the limit of a volume of length 0. Drive Q: holds the volume. Prints a line per claim that fails; the
 * exit code is their count. */
#include <windows.h>

#include <stdio.h>

#include "kestrovan/kestrovan.h"
#include "kestrovan/testkit.h"

/* Drives the module through its C interface on volumes simulated by the test kit, and counts the
   claims that do not hold. The claims form one continuous run: the same monitor, epoch and bitmap
   carry through the first part, and injected failures must leave them usable for what follows.
   Moving or removing a step can therefore change the result of later ones. The last part attaches
   a volume of length 0 and then takes everything down. */
static int failed;
/* The condition often performs the step itself, such as opening the volume, so it must be
   evaluated exactly once and must not be compiled out. A failed claim is counted and the run goes
   on. */
#define CLAIM(ok, what)                                                                       \
    do {                                                                                      \
        if (!(ok)) {                                                                          \
            printf("the guide's claim fails: %s\n", what);                                   \
            ++failed;                                                                         \
        }                                                                                     \
    } while (0)

/* One bit for each of 2^21 sectors: 2097152 / 8 = 262144 bytes. Static storage keeps it off the
   stack. */
static unsigned char bitmap[262144];

int main(void) {
    HMODULE dll = LoadLibraryA("Kestrovan.dll");
    /* The step through a generic function pointer avoids the compiler's warning about casting
       between incompatible function types. */
    VXCreateObjectFn create = (VXCreateObjectFn)(void (*)(void))GetProcAddress(dll, "VXCreateObject");
    VxCreator *creator = NULL;
    VxDiskMonitor *m;
    MonitorBitmapInfo info;
    uint32_t epoch = 0;

    CLAIM(kvtk_attach(dll, 1u << 21), "kvtk_attach(dll, 1u << 21)");
    create(VX_VERSION, VX_IID_DISK_MONITOR, (void **)&creator);
    m = VxCreator_CreateInstance(creator);
    CLAIM(VxDiskMonitor_OpenVolume(m, "Q:\\") == VX_OK, "OpenVolume(\"Q:\\\\\")");
    CLAIM(VxDiskMonitor_MonitorRequest1(m, 1, 0, &epoch) == VX_OK, "MonitorRequest1");
    /* Offset 4096 is sector 8, which is bit 0 of byte 1. Hence the 0x01 in bitmap[1] and the 0 in
       bitmap[0] below. */
    kvtk_record_write(4096, 512);
    CLAIM(VxDiskMonitor_GetMonitorBitmapInfo(m, &info) == VX_OK && info.bitmapSize == sizeof bitmap &&
              info.driverQword3 == 1,
          "a volume of 2^21 sectors (1 GiB): one bit set");
    CLAIM(VxDiskMonitor_GetMonitorBitmap(m, bitmap, sizeof bitmap) == VX_OK && bitmap[1] == 0x01 && bitmap[0] == 0,
          "kvtk_record_write(4096, 512): bit 8 gets set");

    kvtk_fail_call("HeapAlloc", 1, ERROR_NOT_ENOUGH_MEMORY, 0);
    CLAIM(VxCreator_CreateInstance(creator) == NULL, "kvtk_fail_call(\"HeapAlloc\", ...): CreateInstance returns null");
    /* The denial stays in force until kvtk_clear_denials, so the reopening below has to come after
       it. */
    kvtk_deny_access("\\\\.\\Q:\\QZMONBMP.SYS");
    CLAIM(VxDiskMonitor_OpenVolume(m, "Q:\\") == 0x25D6696, "kvtk_deny_access(...QZMONBMP.SYS): OpenVolume: 0x25D6696");
    kvtk_clear_denials();
    CLAIM(VxDiskMonitor_OpenVolume(m, "Q:\\") == VX_OK, "OpenVolume again, access allowed");
    /* The answer is the code for a short reply, not the 0x4616401 of a failed call that brings a
       complete one. */
    kvtk_driver_fault(2, KVTK_REPLY_FAIL_CALL, 1);
    CLAIM(VxDiskMonitor_GetMonitorBitmap(m, bitmap, sizeof bitmap) == 0x43D6401,
          "kvtk_driver_fault(2, KVTK_REPLY_FAIL_CALL, 1): GetMonitorBitmap: 0x43D6401");
    kvtk_driver_fault(6, KVTK_REPLY_KEEP_COUNT, 1);
    CLAIM(VxDiskMonitor_GetMonitorBitmapInfo(m, &info) == 0x5396401,
          "kvtk_driver_fault(6, KVTK_REPLY_KEEP_COUNT, 1): GetMonitorBitmapInfo: 0x5396401");
    kvtk_driver_status(7, 1, 1);
    CLAIM(VxDiskMonitor_MonitorRequest7(m, 1) == 0x4E56401, "kvtk_driver_status(7, 1, 1): MonitorRequest7: 0x4E56401");
    /* The module sends its pause before the tag request, so the refusal leaves the old epoch in
       place but no longer tracking. */
    kvtk_driver_refuse(1, 0, 1);
    CLAIM(VxDiskMonitor_MonitorRequest1(m, 2, 0, &epoch) != VX_OK, "kvtk_driver_refuse(1, 0, 1): MonitorRequest1 fails");
    CLAIM(VxDiskMonitor_GetMonitorBitmapInfo(m, &info) == VX_OK && info.driverQword1 == 1,
          "kvtk_driver_refuse(1, 0, 1): no epoch starts (the running one, tag 1, stays)");
    VxDiskMonitor_MonitorRequest7(m, 1); /* the refused request 1 left it paused */
    /* From here on the driver frees its bitmap at the hand-back. The bit of the next write reaches
       the caller only if the copy was finished before request 3. */
    kvtk_driver_bitmap_release(KVTK_BITMAP_FREE);
    kvtk_record_write(0, 512);
    CLAIM(VxDiskMonitor_GetMonitorBitmapInfo(m, &info) == VX_OK &&
              VxDiskMonitor_GetMonitorBitmap(m, bitmap, sizeof bitmap) == VX_OK && (bitmap[0] & 1),
          "kvtk_driver_bitmap_release(KVTK_BITMAP_FREE): the module copied the bitmap before the hand-back");
    CLAIM(kvtk_record_volume_write("R:", 0, 4096), "kvtk_record_volume_write(\"R:\", 0, 4096)");
    /* The count can be 0 because the hand-back just above cleared the write to sector 0. Without
       that step this claim would fail for a reason unrelated to R:. */
    CLAIM(VxDiskMonitor_GetMonitorBitmapInfo(m, &info) == VX_OK && info.driverQword3 == 0,
          "a second volume has a driver of its own: Q:'s bits stay clear");

    VxDiskMonitor_CloseVolume(m);
    VxDiskMonitor_Release(m);
    /* The creator is still held at this point, so the claim also means that it keeps no counted
       heap block. */
    CLAIM(kvtk_open_handle_count() == 0 && kvtk_live_allocations() == 0,
          "after CloseVolume and the last Release: no handle, no heap block");
    /* The limits table: "a volume of length 0 opens with granularity 1 but
     * fails with 0x2BD6401 (the new file stays, empty)". */
    CLAIM(kvtk_attach(dll, 0), "kvtk_attach(dll, 0)");
    m = VxCreator_CreateInstance(creator);
    CLAIM(VxDiskMonitor_OpenVolume(m, "Q:\\") == 0x2BD6401, "a volume of length 0: OpenVolume fails with 0x2BD6401");
    {
        WIN32_FILE_ATTRIBUTE_DATA file;
        CLAIM(GetFileAttributesExA("Q:\\QZMONBMP.SYS", GetFileExInfoStandard, &file) && file.nFileSizeLow == 0 &&
                  file.nFileSizeHigh == 0,
              "a volume of length 0: the new bitmap file stays, empty");
    }
    VxDiskMonitor_CloseVolume(m);
    VxDiskMonitor_Release(m);
    /* The remaining object is released before the kit is detached and the library unloaded,
       because its methods are code inside the DLL. */
    VxCreator_Release(creator);
    kvtk_detach();
    FreeLibrary(dll);
    printf("guide's kit example: %d claims fail\n", failed);
    return failed;
}
