// A host built in the platform's main compiler's ABI: clang in MSVC mode, no
// exceptions, no RTTI, no C runtime, linked by lld-link against import
// libraries of Kestrovan.def and of the few kernel32 functions it calls
// (load-time linking through the header's prototypes).
//
// This half uses the header's C++ view, whose virtual tables this compiler
// lays out by its own rules: slot 3 is one entry, so a module whose
// destructor took GCC's two entries would answer every later slot with the
// function one place before it. host_c.c uses the C view. No kernel driver
// is attached: the host checks every slot's answer on a monitor with no
// volume, and the codes of an open that finds a volume (Q:) but no driver;
// then, with a stand-in driver behind the DLL's DeviceIoControl import
// (host_driver.c), every operation's success and what it passed on.
#include "tests/windows/msvc_host/host.h"

unsigned host_checks;
unsigned host_failures;

// The compiler may emit calls to these for copies and zeroing; there is no C
// runtime to give them. Volatile stores, so that the loops are not turned
// back into calls to themselves.
extern "C" void *memset(void *to, int value, size_t n) {
    volatile unsigned char *p = static_cast<volatile unsigned char *>(to);
    while (n-- > 0) *p++ = static_cast<unsigned char>(value);
    return to;
}
extern "C" void *memcpy(void *to, const void *from, size_t n) {
    volatile unsigned char *p = static_cast<volatile unsigned char *>(to);
    const unsigned char *q = static_cast<const unsigned char *>(from);
    while (n-- > 0) *p++ = *q++;
    return to;
}

extern "C" void host_out(const char *text) {
    uint32_t n = 0, written = 0;
    while (text[n] != '\0') ++n;
    WriteFile(GetStdHandle(0xFFFFFFF5u /* STD_OUTPUT_HANDLE */), text, n, &written, nullptr);
}

extern "C" void host_out_hex(uint32_t value) {
    char text[11] = {'0', 'x'};
    int at = 2;
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
        uint32_t digit = (value >> shift) & 0xFu;
        if (digit == 0 && !started && shift != 0) continue;
        started = true;
        text[at++] = "0123456789ABCDEF"[digit];
    }
    text[at] = '\0';
    host_out(text);
}

extern "C" void host_out_dec(uint32_t value) {
    char text[11];
    int at = 10;
    text[at] = '\0';
    do {
        text[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    host_out(text + at);
}

static void where(const char *file, int line) {
    host_out(file);
    host_out(":");
    host_out_dec(static_cast<uint32_t>(line));
    host_out(": FAILED: ");
}

extern "C" void host_failed(const char *file, int line, const char *what) {
    ++host_failures;
    where(file, line);
    host_out(what);
    host_out("\n");
}

// The header's lookup gives the words for both codes.
static void describe(uint32_t code) {
    host_out_hex(code);
    host_out(" (");
    if (VxResultOperation(code)[0] != '\0') {
        host_out(VxResultOperation(code));
        host_out(": ");
    }
    host_out(VxResultText(code));
    host_out(")");
}

extern "C" void host_code_failed(const char *file, int line, const char *what, uint32_t got, uint32_t want) {
    ++host_failures;
    where(file, line);
    host_out(what);
    host_out(" is ");
    describe(got);
    host_out(", expected ");
    describe(want);
    host_out("\n");
}

extern "C" void host_stack_moved(const char *file, int line, const char *call, uint32_t before, uint32_t after) {
    ++host_failures;
    where(file, line);
    host_out("ESP moved by ");
    if (after < before) host_out("-");
    host_out_dec(after < before ? before - after : after - before);
    host_out(" bytes across ");
    host_out(call);
    host_out(" (a calling convention or a slot differs); stopping\n");
    ExitProcess(1);
}

namespace {

using Creator = CVxBaseCreator<IDiskMonitor>;

// Every slot of a monitor that holds no volume: each answers with its own
// code, so a slot reached at the wrong index shows.
void CheckNewMonitor(IDiskMonitor *m) {
    MonitorBitmapInfo info;
    uint64_t length = 0x1122334455667788ull;
    uint32_t value = 0xA5A5A5A5u;
    unsigned char buffer[64];
    void *out = &info;

    CHECK_CODE(CALL(m->QueryInterface(VX_IID_DISK_MONITOR, nullptr)), VX_E_MONITOR_QUERY_NO_OUT);
    CHECK_CODE(CALL(m->QueryInterface(VX_IID_DISK_MONITOR, &out)), VX_E_MONITOR_QUERY_REFUSED);
    CHECK(out == &info);
    CHECK_CODE(CALL(m->OpenDrive('1')), VX_E_DRIVE_LETTER);
    CHECK_CODE(CALL(m->OpenVolume(nullptr)), VX_E_OPEN_NO_PATH);
    CHECK_CODE(CALL(m->OpenVolume("")), VX_E_OPEN_BAD_PATH);
    CHECK_CODE(CALL(m->CloseVolume()), VX_OK);
    CHECK_CODE(CALL(m->MonitorRequest1(0x89ABCDEFu, 0x01234567u, &value)), VX_E_REQUEST1_NOT_OPEN);
    CHECK(value == 0xA5A5A5A5u);
    CHECK_CODE(CALL(m->MonitorRequest8()), VX_E_REQUEST8_NOT_OPEN);
    CHECK_CODE(CALL(m->GetMonitorBitmapInfo(nullptr)), VX_E_INFO_NO_RECORD);
    CHECK_CODE(CALL(m->GetMonitorBitmapInfo(&info)), VX_E_INFO_NOT_OPEN);
    CHECK_CODE(CALL(m->GetMonitorBitmap(nullptr, sizeof buffer)), VX_E_BITMAP_NO_BUFFER);
    CHECK_CODE(CALL(m->GetMonitorBitmap(buffer, 0)), VX_E_BITMAP_NO_BUFFER);
    CHECK_CODE(CALL(m->GetMonitorBitmap(buffer, sizeof buffer)), VX_E_BITMAP_NOT_OPEN);
    CHECK_CODE(CALL(m->MonitorRequest7(1)), VX_E_REQUEST7_NOT_OPEN);
    // CloseVolume above left the new monitor's "no handle yet".
    CHECK_CODE(CALL(m->GetVolumeLength(&length)), VX_E_LENGTH_HANDLE_INVALID);
    CHECK(length == 0x1122334455667788ull);
    CHECK_CODE(CALL(m->MonitorRequest4()), VX_E_REQUEST4_NOT_OPEN);
    CHECK_CODE(CALL(m->AddRef()), VX_OK);
    CHECK_CODE(CALL(m->Release()), VX_OK);
}

// Q: is a folder of the build tree: the volume opens, but no driver answers
// the length request. The handle stays held until CloseVolume, so the length
// request reaches the device and fails there.
void CheckOpenWithoutDriver(IDiskMonitor *m) {
    uint64_t length = 7;
    uint32_t value = 0;
    CHECK_CODE(CALL(m->OpenDrive('q')), VX_E_OPEN_NO_GRANULARITY);
    CHECK_CODE(CALL(m->GetVolumeLength(&length)), VX_E_LENGTH_CALL_FAILED);
    CHECK(length == 7);
    CHECK_CODE(CALL(m->MonitorRequest1(1, 0, &value)), VX_E_REQUEST1_NOT_OPEN);
    CHECK_CODE(CALL(m->OpenVolume("Q:\\")), VX_E_OPEN_NO_GRANULARITY);
    CHECK_CODE(CALL(m->CloseVolume()), VX_OK);
    CHECK_CODE(CALL(m->GetVolumeLength(&length)), VX_E_LENGTH_HANDLE_NULL);
}

// False when the creator's table is not the header's: its other slots would
// call unknown functions.
bool CheckCppView(Creator *c) {
    void *out = c;
    const uint32_t first = host_failures;
    CHECK_CODE(CALL(c->GetInterfaceId()), VX_IID_DISK_MONITOR);
    if (host_failures != first) {
        host_out("the creator's slot 4 is not GetInterfaceId: not calling its other slots\n");
        return false;
    }
    CHECK_CODE(CALL(c->QueryInterface(VX_IID_DISK_MONITOR, nullptr)), VX_E_CREATOR_QUERY_NO_OUT);
    CHECK_CODE(CALL(c->QueryInterface(VX_IID_DISK_MONITOR, &out)), VX_E_CREATOR_QUERY_REFUSED);
    CHECK(out == c);
    CHECK_CODE(CALL(c->AddRef()), VX_OK);
    CHECK_CODE(CALL(c->Release()), VX_OK);

    IDiskMonitor *m = CALL(c->CreateInstance());
    CHECK(m != nullptr);
    if (m == nullptr) return true;
    const uint32_t before = host_failures;
    CheckNewMonitor(m);
    if (host_failures != before) {
        host_out("the C++ view's table does not match the module's: not going on with it\n");
        return true;
    }
    CheckOpenWithoutDriver(m);

    // Slot 3 destroys and frees, as a host never should: it skips Release's
    // bookkeeping, so the creator's Release gives back the module's count.
    CHECK(CALL(m->DeletingDestructor(VX_DESTROY_FREE)) == m);
    CHECK_CODE(CALL(c->Release()), VX_OK);
    return true;
}

// With the stand-in driver behind the DLL: every operation succeeds once, and
// what reached the driver (or came back from it) is what the host passed.
void CheckCppViewWithDriver(Creator *c) {
    DeleteFileA("Q:\\QZMONBMP.SYS"); // whatever an earlier program left
    IDiskMonitor *m = CALL(c->CreateInstance());
    CHECK(m != nullptr);
    if (m == nullptr) return;
    CHECK_CODE(CALL(m->OpenDrive('Q')), VX_OK);
    CHECK(fake_driver.sent[5] == 2); // the granularity, then the file's size

    uint64_t length = 0;
    CHECK_CODE(CALL(m->GetVolumeLength(&length)), VX_OK);
    CHECK(length == FAKE_VOLUME_SECTORS);

    uint32_t value = 0;
    CHECK_CODE(CALL(m->MonitorRequest1(0x89ABCDEFu, 0x01234567u, &value)), VX_OK);
    CHECK(value == FAKE_REPLY_VALUE);
    CHECK(fake_driver.tag == 0x0123456789ABCDEFull); // low half first
    CHECK(fake_driver.granularity == 1);
    CHECK(fake_driver.sent[7] == 1 && fake_driver.invertedFlag == 1); // resumed first
    CHECK_CODE(CALL(m->MonitorRequest7(1)), VX_OK);
    CHECK(fake_driver.sent[7] == 2 && fake_driver.invertedFlag == 0);

    MonitorBitmapInfo info;
    memset(&info, 0xEE, sizeof info);
    CHECK_CODE(CALL(m->GetMonitorBitmapInfo(&info)), VX_OK);
    CHECK(info.driverQword1 == 0x1111111122222222ull);
    CHECK(info.driverQword2 == FAKE_VOLUME_SECTORS);
    CHECK(info.driverDword1 == 0xD1D1D1D1u);
    CHECK(info.filler == 0xEEEEEEEEu);
    CHECK(info.driverQword3 == 0x3333333344444444ull);
    CHECK(info.bitmapSize == FAKE_BITMAP_BYTES);
    CHECK(info.driverDword2 == 0xD2D2D2D2u);
    CHECK(info.driverDword3 == 0xD3D3D3D3u);

    unsigned char bitmap[FAKE_BITMAP_BYTES];
    memset(bitmap, 0, sizeof bitmap);
    CHECK_CODE(CALL(m->GetMonitorBitmap(bitmap, sizeof bitmap - 1)), VX_E_BITMAP_LENGTH);
    CHECK(fake_driver.sent[3] == 0);
    CHECK_CODE(CALL(m->GetMonitorBitmap(bitmap, sizeof bitmap)), VX_OK);
    bool same = true;
    for (unsigned i = 0; i < sizeof bitmap; ++i) same = same && bitmap[i] == fake_driver.bitmap[i];
    CHECK(same);
    CHECK(fake_driver.sent[3] == 1);
    CHECK(fake_driver.returnedAddress == reinterpret_cast<uintptr_t>(fake_driver.bitmap));

    CHECK_CODE(CALL(m->MonitorRequest4()), VX_OK);
    CHECK(fake_driver.last == 4);
    CHECK_CODE(CALL(m->MonitorRequest8()), VX_OK);
    CHECK(fake_driver.last == 8);
    CHECK_CODE(CALL(m->CloseVolume()), VX_OK);
    CHECK_CODE(CALL(m->GetVolumeLength(&length)), VX_E_LENGTH_HANDLE_NULL);
    CHECK_CODE(CALL(m->Release()), VX_OK);
}

} // namespace

extern "C" void __cdecl host_entry() {
    void *out = &out;
    CHECK_CODE(CALL(VXCanUnloadNow()), 1);
    CHECK_CODE(CALL(VXCreateObject(VX_VERSION, VX_IID_DISK_MONITOR, nullptr)), VX_E_CREATE_OBJECT_NO_OUT);
    CHECK_CODE(CALL(VXCreateObject(VX_VERSION + 1, VX_IID_DISK_MONITOR, &out)), VX_E_CREATE_OBJECT_VERSION);
    CHECK_CODE(CALL(VXCreateObject(VX_VERSION, VX_IID_DISK_MONITOR + 1, &out)), VX_E_CREATE_OBJECT_INTERFACE);
    CHECK(out == &out);
    CHECK_CODE(CALL(VXCreateObject(VX_VERSION, VX_IID_DISK_MONITOR, &out)), VX_OK);
    CHECK(out != &out && out != nullptr);
    if (out != &out && out != nullptr) {
        CHECK_CODE(CALL(VXCanUnloadNow()), 0);
        Creator *creator = static_cast<Creator *>(out);
        if (!CheckCppView(creator)) {
            host_out("msvc_host: stopped, ");
            host_out_dec(host_failures);
            host_out(" failed\n");
            ExitProcess(1);
        }
        check_c_view(static_cast<VxCreator *>(out));
        const int attached = attach_fake_driver();
        CHECK(attached);
        if (attached) {
            CheckCppViewWithDriver(creator);
            check_c_view_with_driver(static_cast<VxCreator *>(out));
            DeleteFileA("Q:\\QZMONBMP.SYS");
        }
        CHECK_CODE(CALL(VXCanUnloadNow()), 0);
        CHECK_CODE(CALL(creator->Release()), VX_OK);
        // Last, slot 3 of the creator without the free flag: the creator is
        // static and holds nothing, so it only runs the (empty) destructor
        // and answers itself; its other slots still answer.
        CHECK(CALL(creator->DeletingDestructor(0)) == creator);
        CHECK_CODE(CALL(creator->GetInterfaceId()), VX_IID_DISK_MONITOR);
    }
    CHECK_CODE(CALL(VXCanUnloadNow()), 1);

    host_out("msvc_host: ");
    host_out_dec(host_checks);
    host_out(" checks, ");
    host_out_dec(host_failures);
    host_out(" failed\n");
    ExitProcess(host_failures == 0 ? 0 : 1);
}
