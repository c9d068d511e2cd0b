/* Compiled by header_matrix.cmake as C and as C++, by every compiler and
 * standard a host may use, with warnings as errors: the public headers must
 * draw no diagnostic. It touches each part a host uses, so that macros are
 * expanded and inline functions instantiated in the host's own code. */
/* Each part of the host library's header first, so that each stands alone
 * (the journal's includes the kernels' before anything else). */
#include "kestrovan/hostkit_journal.h"
#include "kestrovan/hostkit.h"
#include "kestrovan/kestrovan.h"

/* Calls the C view of the creator and monitor, the result-code helpers and the host kit, and folds
   whatever they return into one unsigned sum that header_use hands back. When compiled as C++ it
   also implements the abstract monitor interface and calls the same creator through its C++ class.
   The sums and OR-ed codes only consume results, so they carry no meaning as a status. */
static ResultCode use_c_view(VxCreator *c, VxDiskMonitor *m) {
    MonitorBitmapInfo info;
    uint64_t length = 0;
    uint32_t value = 0;
    unsigned char buffer[16];
    ResultCode r = VxCreator_GetInterfaceId(c);
    void *out = VX_NULL;
    r |= VxCreator_QueryInterface(c, VX_IID_DISK_MONITOR, &out);
    r |= VxDiskMonitor_OpenDrive(m, 'C');
    r |= VxDiskMonitor_OpenVolume(m, "C:\\");
    r |= VxDiskMonitor_MonitorRequest1(m, 1u, 0u, &value);
    r |= VxDiskMonitor_MonitorRequest7(m, 0u);
    r |= VxDiskMonitor_GetMonitorBitmapInfo(m, &info);
    r |= VxDiskMonitor_GetMonitorBitmap(m, buffer, sizeof buffer);
    r |= VxDiskMonitor_GetVolumeLength(m, &length);
    r |= VxDiskMonitor_MonitorRequest4(m);
    r |= VxDiskMonitor_MonitorRequest8(m);
    r |= VxDiskMonitor_CloseVolume(m);
    r |= VxDiskMonitor_AddRef(m);
    r |= VxDiskMonitor_Release(m);
    (void)m->vtbl->DeletingDestructor;
    if (VxCreator_CreateInstance(c) == VX_NULL) r |= VxCreator_Release(c);
    return r;
}

static unsigned use_journal(const MonitorBitmapInfo *info) {
    kvhk_journal *j = VX_NULL;
    unsigned n = kvhk_journal_open("C:\\journal", &j) == KVHK_OK;
    n += kvhk_tracking_change(info, info) == KVHK_REASON_NONE;
    kvhk_journal_close(j);
    return n;
}

/* VxResultTable writes the entry count through its argument, so it runs before count is read. Each
   comparison adds 0 or 1. Both text lookups are indexed without a null test, so they must return a
   string even for a code that VxFindResult does not know. */
static unsigned use_codes(ResultCode code) {
    unsigned count = 0;
    const VxResultInfo *table = VxResultTable(&count);
    const VxResultInfo *found = VxFindResult(code);
    return VX_RESULT_SITE(code) + VX_RESULT_GROUP(VX_E_OPEN_NO_GRANULARITY) + VX_RESULT_KIND(table[0].code) +
           (found != VX_NULL) + (VxResultText(code)[0] != '\0') + (VxResultOperation(code)[0] != '\0') + count +
           KESTROVAN_VERSION + VX_RESULT_COUNT;
}

#ifdef __cplusplus
/* Each override makes a changed signature in the interface a compile error, and use_cpp_view's
   local object compiles only while no pure virtual is left without a body. */
class Monitor : public IDiskMonitor {
public:
    ResultCode VX_STDCALL Release() override { return 0; }
    ResultCode VX_STDCALL AddRef() override { return 0; }
    ResultCode VX_STDCALL QueryInterface(uint32_t, void **) override { return VX_E_MONITOR_QUERY_REFUSED; }
    void *VX_THISCALL DeletingDestructor(uint32_t) override { return this; }
    ResultCode VX_THISCALL OpenDrive(char) override { return 0; }
    ResultCode VX_THISCALL OpenVolume(const char *) override { return 0; }
    ResultCode VX_THISCALL CloseVolume() override { return 0; }
    ResultCode VX_THISCALL MonitorRequest1(uint32_t, uint32_t, uint32_t *) override { return 0; }
    ResultCode VX_THISCALL MonitorRequest8() override { return 0; }
    ResultCode VX_THISCALL GetMonitorBitmapInfo(MonitorBitmapInfo *) override { return 0; }
    ResultCode VX_THISCALL GetMonitorBitmap(void *, uint32_t) override { return 0; }
    ResultCode VX_THISCALL MonitorRequest7(uint32_t) override { return 0; }
    ResultCode VX_THISCALL GetVolumeLength(uint64_t *) override { return 0; }
    ResultCode VX_THISCALL MonitorRequest4() override { return 0; }
};

static ResultCode use_cpp_view(CVxBaseCreator<IDiskMonitor> *creator) {
    Monitor local;
    IDiskMonitor *m = creator->CreateInstance();
    /* The local stands in when no instance comes back, so the calls below have an object. Its
       Release returns 0 and destroys nothing, which suits an object on the stack. */
    if (m == nullptr) m = &local;
    return m->OpenDrive('C') | m->Release() | creator->GetInterfaceId();
}
#endif

static unsigned use_hostkit(void) {
    static const uint8_t bitmap[8] = {1};
    const size_t bytes = sizeof bitmap;
    kvhk_extents it;
    kvhk_extent e;
    const kvhk_kernels *k = kvhk_tier_kernels(KVHK_TIER_PORTABLE);
    unsigned n = kvhk_extents_begin(&it, bitmap, bytes, 8u, KVHK_SECTOR_BYTES * 64u, 4u) == KVHK_OK;
    n += kvhk_extents_next(&it, &e, 1) == 1;
    n += kvhk_first_difference(bitmap, bytes, bitmap, bytes) == KVHK_NO_BIT;
    n += k != VX_NULL && k->count_bits(bitmap, bytes) == kvhk_count_bits(bitmap, bytes);
    n += (kvhk_bitmap_clear(bitmap, bytes) == 0) + (KVHK_BITMAP_BYTES(bytes * 8u) == bytes);
    return n;
}

/* Uses everything above, so that nothing is unused; the exports' prototypes
 * must match their pointer types. */
unsigned header_use(VxCreator *c, VxDiskMonitor *m, ResultCode code);
unsigned header_use(VxCreator *c, VxDiskMonitor *m, ResultCode code) {
    VXCreateObjectFn create = &VXCreateObject;
    VXCanUnloadNowFn canUnload = &VXCanUnloadNow;
    static MonitorBitmapInfo info;
    unsigned sum = use_c_view(c, m) + use_codes(code) + use_hostkit() + use_journal(&info) +
                   (create != VX_NULL) + (canUnload != VX_NULL);
#ifdef __cplusplus
    sum += use_cpp_view(reinterpret_cast<CVxBaseCreator<IDiskMonitor> *>(c));
#endif
    return sum;
}
