/* A Kestrovan host in C, the whole job: load the module, make a monitor, open
 * a volume, start tracking, read the bitmap's description, read the bitmap
 * and turn it into extents of changed bytes (with the host library), close,
 * release, unload.
 *
 *   kestrovan_sample [VOLUME]        VOLUME: a root such as C:\ (the default)
 *
 * Built with KESTROVAN_SAMPLE_TESTKIT it needs no kernel driver: the test kit
 * puts the reference driver behind the volume and plays four writes, the last
 * at the volume's end. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "kestrovan/hostkit.h"
#include "kestrovan/kestrovan.h"
#ifdef KESTROVAN_SAMPLE_TESTKIT
#include "kestrovan/testkit.h"
#endif

static int fail(const char *what, ResultCode code) {
    printf("%s failed: 0x%lX: %s\n", what, (unsigned long)code, VxResultText(code));
    return 1;
}

/* The changed bytes, from the bitmap: runs of set blocks, the last one cut at
 * the volume's end. Runs closer than 16 blocks could be merged into one read
 * (the walk's last argument); the sample prints each as it is. */
static void print_extents(const unsigned char *bitmap, uint32_t bytes, uint32_t granularity, uint64_t volume_bytes) {
    kvhk_extents it;
    kvhk_extent out[64];
    size_t n, i;
    if (kvhk_extents_begin(&it, bitmap, bytes, granularity, volume_bytes, 0) != KVHK_OK) return;
    while ((n = kvhk_extents_next(&it, out, 64)) != 0)
        for (i = 0; i < n; ++i)
            printf("changed: bytes %llu to %llu\n", (unsigned long long)out[i].offset,
                   (unsigned long long)(out[i].offset + out[i].length - 1));
}

static int track(VxDiskMonitor *m, const char *volume) {
    MonitorBitmapInfo info;
    unsigned char *bitmap;
    uint32_t epoch = 0;
    uint64_t volume_units = 0;
    ResultCode code;

    if ((code = VxDiskMonitor_OpenVolume(m, volume)) != 0) return fail("OpenVolume", code);
    /* Any tag but 0 starts an epoch (the running epoch's tag continues it). */
    if ((code = VxDiskMonitor_MonitorRequest1(m, 0x0000C0DEu, 0x5A4D0001u, &epoch)) != 0) {
        fail("MonitorRequest1", code);
        goto close;
    }
    printf("tracking %s, epoch %lu\n", volume, (unsigned long)epoch);
#ifdef KESTROVAN_SAMPLE_TESTKIT
    kvtk_record_write(5120, 1536);          /* sectors 10 to 12 */
    kvtk_record_write(1048576, 1);          /* sector 2048 */
    kvtk_record_write(1048576 + 512, 4096); /* sectors 2049 to 2056 */
    kvtk_record_write(1073741824 - 4096, 4096); /* the last 8 sectors of the 1 GiB volume */
#else
    printf("press Enter to read what changed\n");
    getchar();
#endif
    /* The driver's length is in 512-byte units, as the bitmap's blocks are. */
    if ((code = VxDiskMonitor_GetVolumeLength(m, &volume_units)) != 0) {
        fail("GetVolumeLength", code);
        goto close;
    }
    if ((code = VxDiskMonitor_GetMonitorBitmapInfo(m, &info)) != 0) {
        fail("GetMonitorBitmapInfo", code);
        goto close;
    }
    printf("bitmap: %llu bytes, %lu sectors a bit, %llu bits set\n", (unsigned long long)info.bitmapSize,
           (unsigned long)info.driverDword1, (unsigned long long)info.driverQword3);
    if ((bitmap = (unsigned char *)malloc((size_t)info.bitmapSize)) == NULL) {
        code = 1;
        printf("no memory for the bitmap\n");
        goto close;
    }
    /* Exactly bitmapSize bytes: any other length is refused. */
    if ((code = VxDiskMonitor_GetMonitorBitmap(m, bitmap, (uint32_t)info.bitmapSize)) != 0) fail("GetMonitorBitmap", code);
    else print_extents(bitmap, (uint32_t)info.bitmapSize, info.driverDword1, volume_units * KVHK_SECTOR_BYTES);
    free(bitmap);
close:
    VxDiskMonitor_CloseVolume(m);
    return code != 0;
}

int main(int argc, char **argv) {
    const char *volume = argc > 1 ? argv[1] : "C:\\";
    HMODULE dll = LoadLibraryA("Kestrovan.dll");
    VXCreateObjectFn createObject;
    VXCanUnloadNowFn canUnloadNow;
    VxCreator *creator = NULL;
    VxDiskMonitor *m;
    ResultCode code;
    int status;

    if (dll == NULL) {
        printf("cannot load Kestrovan.dll (error %lu)\n", GetLastError());
        return 1;
    }
    createObject = (VXCreateObjectFn)(void (*)(void))GetProcAddress(dll, "VXCreateObject");
    canUnloadNow = (VXCanUnloadNowFn)(void (*)(void))GetProcAddress(dll, "VXCanUnloadNow");
    if (createObject == NULL || canUnloadNow == NULL) {
        printf("not a Kestrovan module\n");
        return 1;
    }
#ifdef KESTROVAN_SAMPLE_TESTKIT
    if (!kvtk_attach(dll, 1u << 21)) { /* 1 GiB of sectors */
        printf("the test kit cannot attach\n");
        return 1;
    }
#endif
    if ((code = createObject(VX_VERSION, VX_IID_DISK_MONITOR, (void **)&creator)) != 0) return fail("VXCreateObject", code);
    if ((m = VxCreator_CreateInstance(creator)) != NULL) {
        status = track(m, volume);
        VxDiskMonitor_Release(m); /* the last reference: the monitor is destroyed */
    } else {
        printf("CreateInstance: out of memory\n");
        status = 1;
    }
    VxCreator_Release(creator);
#ifdef KESTROVAN_SAMPLE_TESTKIT
    if (kvtk_open_handle_count() != 0 || kvtk_live_allocations() != 0) {
        printf("left behind: %lu handles, %lu heap blocks\n", kvtk_open_handle_count(), kvtk_live_allocations());
        status = 1;
    }
    kvtk_detach(); /* before the module goes */
#endif
    if (canUnloadNow() == 1) {
        FreeLibrary(dll);
    } else {
        printf("the module is still in use\n");
        status = 1;
    }
    printf("%s\n", status == 0 ? "done" : "failed");
    return status;
}
