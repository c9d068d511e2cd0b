/* The MSVC-ABI host's C half: the header's C view, as a C host built with the
 * platform's main compiler declares it (member slots in the fastcall form),
 * called through the call macros and by raw index into the table. */
#include "tests/windows/msvc_host/host.h"

/* Slot `index` of the raw table, typed as the header's entry `field`. */
#define SLOT(obj, vtbl_type, index, field) \
    ((__typeof__(((vtbl_type *)0)->field))((void *const *)(obj)->vtbl)[index])

static void check_monitor(VxDiskMonitor *m) {
    MonitorBitmapInfo info;
    uint64_t length = 0x1122334455667788ull;
    uint32_t value = 0xA5A5A5A5u;
    unsigned char buffer[64];
    void *out = &info;

    CHECK_CODE(CALL(VxDiskMonitor_QueryInterface(m, VX_IID_DISK_MONITOR, NULL)), VX_E_MONITOR_QUERY_NO_OUT);
    CHECK_CODE(CALL(VxDiskMonitor_QueryInterface(m, VX_IID_DISK_MONITOR, &out)), VX_E_MONITOR_QUERY_REFUSED);
    CHECK(out == &info);
    CHECK_CODE(CALL(VxDiskMonitor_OpenDrive(m, '1')), VX_E_DRIVE_LETTER);
    CHECK_CODE(CALL(VxDiskMonitor_OpenVolume(m, NULL)), VX_E_OPEN_NO_PATH);
    CHECK_CODE(CALL(VxDiskMonitor_CloseVolume(m)), VX_OK);
    CHECK_CODE(CALL(VxDiskMonitor_MonitorRequest1(m, 0x89ABCDEFu, 0x01234567u, &value)), VX_E_REQUEST1_NOT_OPEN);
    CHECK(value == 0xA5A5A5A5u);
    CHECK_CODE(CALL(VxDiskMonitor_MonitorRequest8(m)), VX_E_REQUEST8_NOT_OPEN);
    CHECK_CODE(CALL(VxDiskMonitor_GetMonitorBitmapInfo(m, NULL)), VX_E_INFO_NO_RECORD);
    CHECK_CODE(CALL(VxDiskMonitor_GetMonitorBitmapInfo(m, &info)), VX_E_INFO_NOT_OPEN);
    CHECK_CODE(CALL(VxDiskMonitor_GetMonitorBitmap(m, NULL, sizeof buffer)), VX_E_BITMAP_NO_BUFFER);
    CHECK_CODE(CALL(VxDiskMonitor_GetMonitorBitmap(m, buffer, sizeof buffer)), VX_E_BITMAP_NOT_OPEN);
    CHECK_CODE(CALL(VxDiskMonitor_MonitorRequest7(m, 0)), VX_E_REQUEST7_NOT_OPEN);
    CHECK_CODE(CALL(VxDiskMonitor_GetVolumeLength(m, &length)), VX_E_LENGTH_HANDLE_INVALID);
    CHECK(length == 0x1122334455667788ull);
    CHECK_CODE(CALL(VxDiskMonitor_MonitorRequest4(m)), VX_E_REQUEST4_NOT_OPEN);

    /* The same slots by index, as a host that reads the table as an array. */
    CHECK_CODE(CALL(SLOT(m, VxDiskMonitorVtbl, 4, OpenDrive)(m VX_EDX_ARG, '#')), VX_E_DRIVE_LETTER);
    CHECK_CODE(CALL(SLOT(m, VxDiskMonitorVtbl, 12, GetVolumeLength)(m VX_EDX_ARG, &length)),
               VX_E_LENGTH_HANDLE_INVALID);
    CHECK_CODE(CALL(SLOT(m, VxDiskMonitorVtbl, 13, MonitorRequest4)(m VX_EDX_ARG)), VX_E_REQUEST4_NOT_OPEN);

    /* Found a volume, but no driver (see host_main.cpp). */
    CHECK_CODE(CALL(VxDiskMonitor_OpenDrive(m, 'Q')), VX_E_OPEN_NO_GRANULARITY);
    CHECK_CODE(CALL(VxDiskMonitor_GetVolumeLength(m, &length)), VX_E_LENGTH_CALL_FAILED);
    CHECK_CODE(CALL(VxDiskMonitor_GetMonitorBitmapInfo(m, &info)), VX_E_INFO_NOT_OPEN);
    CHECK_CODE(CALL(VxDiskMonitor_CloseVolume(m)), VX_OK);
    CHECK_CODE(CALL(VxDiskMonitor_GetVolumeLength(m, &length)), VX_E_LENGTH_HANDLE_NULL);
    CHECK(length == 0x1122334455667788ull);
}

void check_c_view(VxCreator *c) {
    void *out = c;
    VxDiskMonitor *m, *other;
    unsigned before;

    CHECK_CODE(CALL(VxCreator_GetInterfaceId(c)), VX_IID_DISK_MONITOR);
    CHECK_CODE(CALL(SLOT(c, VxCreatorVtbl, 4, GetInterfaceId)(c VX_EDX_ARG)), VX_IID_DISK_MONITOR);
    CHECK_CODE(CALL(VxCreator_QueryInterface(c, VX_IID_DISK_MONITOR, NULL)), VX_E_CREATOR_QUERY_NO_OUT);
    CHECK_CODE(CALL(VxCreator_QueryInterface(c, VX_IID_DISK_MONITOR, &out)), VX_E_CREATOR_QUERY_REFUSED);
    CHECK(out == c);
    CHECK_CODE(CALL(VxCreator_AddRef(c)), VX_OK);
    CHECK_CODE(CALL(VxCreator_Release(c)), VX_OK);

    m = CALL(VxCreator_CreateInstance(c));
    other = CALL(SLOT(c, VxCreatorVtbl, 5, CreateInstance)(c VX_EDX_ARG));
    CHECK(m != NULL && other != NULL && m != other);
    if (m == NULL || other == NULL) return;
    CHECK(m->vtbl == other->vtbl);

    before = host_failures;
    check_monitor(m);
    if (host_failures != before) host_out("the C view's table does not match the module's\n");

    /* References: the extra one keeps the object; the last Release destroys. */
    CHECK_CODE(CALL(VxDiskMonitor_AddRef(m)), VX_OK);
    CHECK_CODE(CALL(VxDiskMonitor_Release(m)), VX_OK);
    CHECK_CODE(CALL(VxDiskMonitor_OpenDrive(m, '!')), VX_E_DRIVE_LETTER);
    CHECK_CODE(CALL(VxDiskMonitor_Release(m)), VX_OK);

    /* Slot 3 of the other: destroys and frees, and skips Release's count,
     * which the creator's Release gives back. */
    CHECK(CALL(other->vtbl->DeletingDestructor(other VX_EDX_ARG, VX_DESTROY_FREE)) == (void *)other);
    CHECK_CODE(CALL(VxCreator_Release(c)), VX_OK);
}

/* The stand-in driver is attached (host_driver.c): the whole job once. */
void check_c_view_with_driver(VxCreator *c) {
    MonitorBitmapInfo info;
    unsigned char bitmap[FAKE_BITMAP_BYTES];
    uint32_t value = 0;
    unsigned i, same = 1;
    VxDiskMonitor *m = CALL(VxCreator_CreateInstance(c));
    CHECK(m != NULL);
    if (m == NULL) return;
    CHECK_CODE(CALL(VxDiskMonitor_OpenVolume(m, "Q:\\")), VX_OK);
    CHECK_CODE(CALL(VxDiskMonitor_MonitorRequest1(m, 0x00000001u, 0x80000000u, &value)), VX_OK);
    CHECK(value == FAKE_REPLY_VALUE);
    CHECK(fake_driver.tag == 0x8000000000000001ull);
    CHECK_CODE(CALL(VxDiskMonitor_GetMonitorBitmapInfo(m, &info)), VX_OK);
    CHECK(info.bitmapSize == sizeof bitmap && info.driverDword3 == 0xD3D3D3D3u);
    CHECK_CODE(CALL(VxDiskMonitor_GetMonitorBitmap(m, bitmap, sizeof bitmap)), VX_OK);
    for (i = 0; i < sizeof bitmap; ++i) same = same && bitmap[i] == fake_driver.bitmap[i];
    CHECK(same);
    CHECK_CODE(CALL(VxDiskMonitor_MonitorRequest7(m, 0)), VX_OK);
    CHECK(fake_driver.invertedFlag == 1);
    CHECK_CODE(CALL(VxDiskMonitor_MonitorRequest4(m)), VX_OK);
    CHECK_CODE(CALL(VxDiskMonitor_MonitorRequest8(m)), VX_OK);
    CHECK_CODE(CALL(VxDiskMonitor_CloseVolume(m)), VX_OK);
    CHECK_CODE(CALL(VxDiskMonitor_Release(m)), VX_OK);
}
