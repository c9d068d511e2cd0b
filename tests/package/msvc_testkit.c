/* A host's test in the platform's main compiler's ABI (clang in MSVC mode,
 * linked by lld-link) against the package alone: Kestrovan.lib and
 * KestrovanTestKit.lib, the headers as shipped, no stubs. It runs one backup
 * cycle on drive Q: with the kit's reference driver behind the DLL, spoils
 * replies and sees the module's code for each, and finds nothing left open.
 * No C runtime; the exit code is a mask of failed checks. */
#include <stdint.h>

#include "kestrovan/kestrovan.h"
#include "kestrovan/testkit.h"

__declspec(dllimport) void *__stdcall LoadLibraryA(const char *name);
__declspec(dllimport) int __stdcall FreeLibrary(void *module);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

/* 1 GiB in 512-byte sectors: a bitmap of 262,144 bytes. */
#define SECTORS 2097152ull
static unsigned char bitmap[262144];

void __cdecl start(void) {
    unsigned failed = 0;
    void *dll = LoadLibraryA("Kestrovan.dll");
    if (dll == 0) ExitProcess(1u << 31);
    if (!kvtk_attach(dll, SECTORS)) failed |= 1u << 0;

    void *made = 0;
    if (VXCreateObject(VX_VERSION, VX_IID_DISK_MONITOR, &made) != VX_OK || made == 0) ExitProcess(failed | 1u << 1);
    VxCreator *creator = (VxCreator *)made;
    VxDiskMonitor *m = VxCreator_CreateInstance(creator);
    VxCreator_Release(creator);
    if (m == 0) ExitProcess(failed | 1u << 2);

    uint32_t epoch = 0;
    if (VxDiskMonitor_OpenDrive(m, 'Q') != VX_OK) failed |= 1u << 3;
    if (VxDiskMonitor_MonitorRequest1(m, 0x4B56u, 0x4D535643u, &epoch) != VX_OK || epoch == 0) failed |= 1u << 4;
    kvtk_record_write(0, 4096);          /* blocks 0 to 7 */
    kvtk_record_write(1u << 20, 512);    /* block 2048 */

    static MonitorBitmapInfo info;
    if (VxDiskMonitor_GetMonitorBitmapInfo(m, &info) != VX_OK) failed |= 1u << 5;
    if (info.bitmapSize != sizeof bitmap || info.driverQword3 != 9) failed |= 1u << 6;
    if (VxDiskMonitor_GetMonitorBitmap(m, bitmap, (uint32_t)sizeof bitmap) != VX_OK) failed |= 1u << 7;
    if (bitmap[0] != 0xFF || bitmap[256] != 0x01 || bitmap[1] != 0 || bitmap[257] != 0) failed |= 1u << 8;

    /* A spoiled reply: the module answers the code a host would meet. */
    if (!kvtk_driver_fault(6, KVTK_REPLY_NO_MAGIC, 1)) failed |= 1u << 9;
    if (VxDiskMonitor_GetMonitorBitmapInfo(m, &info) != VX_E_INFO_MAGIC) failed |= 1u << 10;
    if (VxDiskMonitor_GetMonitorBitmapInfo(m, &info) != VX_OK) failed |= 1u << 11;
    if (kvtk_driver_log_count() == 0) failed |= 1u << 12;
    /* A failed request returns no bytes: the short-reply code, whether the
     * count comes back 0 or as the module left it (Wine). */
    if (!kvtk_driver_fault(2, KVTK_REPLY_FAIL_CALL, 1)) failed |= 1u << 15;
    if (VxDiskMonitor_GetMonitorBitmap(m, bitmap, (uint32_t)sizeof bitmap) != VX_E_BITMAP_SHORT_REPLY) failed |= 1u << 16;
    if (!kvtk_driver_fault(6, KVTK_REPLY_KEEP_COUNT, 1)) failed |= 1u << 17;
    if (VxDiskMonitor_GetMonitorBitmapInfo(m, &info) != VX_E_INFO_SHORT_REPLY) failed |= 1u << 18;

    VxDiskMonitor_CloseVolume(m);
    VxDiskMonitor_Release(m);
    if (kvtk_open_handle_count() != 0 || kvtk_live_allocations() != 0) failed |= 1u << 13;
    if (VXCanUnloadNow() != 1) failed |= 1u << 14;
    kvtk_detach();
    FreeLibrary(dll);
    ExitProcess(failed);
}
