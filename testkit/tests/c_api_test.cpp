// The C view of the kit, as the C host uses it.
#include <gtest/gtest.h>

#include <cstring>

#include "monitor/driver/records.h"
#include "probe.h"
#include "testkit/testkit.h"
#include "kestrovan/testkit.h"

namespace {

// GetModuleHandleA finds only a DLL that is already loaded and adds no reference. If the probe
// isn't loaded the result is null, which kvtk_attach refuses, so each test stops at its first
// assertion.
HMODULE Probe() { return GetModuleHandleA("kvprobe.dll"); }

// One buffer serves as request and reply, so the record sent is overwritten by what comes back. A
// call that succeeds but returns fewer bytes than the record counts as a failure here; tests that
// must tell the two apart call probe_control themselves.
template <class Record>
bool Send(HANDLE volume, uint32_t code, Record *record) {
    DWORD returned = 0;
    return probe_control(volume, code, record, sizeof *record, record, sizeof *record, &returned) &&
           returned == sizeof *record;
}

// Detaches before and after each test, so none starts with another's driver, faults or log.
// TearDown runs even when an ASSERT leaves the test early.
class CApi : public ::testing::Test {
protected:
    void SetUp() override { kvtk::Detach(); }
    void TearDown() override { kvtk_detach(); }

    HANDLE OpenVolume(const char *name) {
        return probe_open(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL);
    }
};

TEST_F(CApi, AttachPutsADriverOfThatLengthBehindEveryVolume) {
    // 123456 is no multiple of 512 (241 * 512 = 123392), so the reply also shows that the length
    // is not rounded to sectors.
    ASSERT_EQ(kvtk_attach(Probe(), 123456), 1);
    for (const char *name : {"\\\\.\\C:", "\\\\.\\Q:"}) {
        SCOPED_TRACE(name);
        HANDLE volume = OpenVolume(name);
        ASSERT_NE(volume, INVALID_HANDLE_VALUE);
        EXPECT_EQ(kvtk_open_handle_count(), 1u);
        kv::MonitorLengthRecord length = kv::FreshRecord<kv::MonitorLengthRecord>();
        EXPECT_TRUE(Send(volume, kv::kRequest5Length, &length));
        EXPECT_EQ(length.volumeLength, 123456u);
        probe_close(volume);
        EXPECT_EQ(kvtk_open_handle_count(), 0u);
    }
    // One request on each of the two volumes: they share a log, and opening and closing add
    // nothing to it.
    EXPECT_EQ(kvtk_driver_log_count(), 2u);

    // Attaching again: a new driver, nothing logged yet.
    ASSERT_EQ(kvtk_attach(Probe(), 99), 1);
    EXPECT_EQ(kvtk_driver_log_count(), 0u);
    HANDLE volume = OpenVolume("\\\\.\\C:");
    kv::MonitorLengthRecord length = kv::FreshRecord<kv::MonitorLengthRecord>();
    EXPECT_TRUE(Send(volume, kv::kRequest5Length, &length));
    EXPECT_EQ(length.volumeLength, 99u);
    probe_close(volume);
}

TEST_F(CApi, RecordedWritesShowInTheDriversBitmap) {
    // 65536 bytes are 128 sectors of 512, so the writes below, which end at byte 11264, lie inside
    // the volume.
    ASSERT_EQ(kvtk_attach(Probe(), 1u << 16), 1);
    HANDLE volume = OpenVolume("\\\\.\\C:");
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    kv::MonitorTagRecord tag = kv::FreshRecord<kv::MonitorTagRecord>();
    tag.tag = 0x1234;
    tag.granularity = 1;
    ASSERT_TRUE(Send(volume, kv::kRequest1StartTag, &tag));

    kvtk_record_write(0, 512);          // sector 0
    // Byte 5121 alone, inside sector 10 (5120 to 5631): a write that touches part of a sector
    // marks it.
    kvtk_record_write(10 * 512 + 1, 1); // sector 10
    kvtk_record_write(20 * 512, 1024);  // sectors 20 and 21
    kv::MonitorBitmapRecord info = kv::FreshRecord<kv::MonitorBitmapRecord>();
    ASSERT_TRUE(Send(volume, kv::kRequest6BitmapInfo, &info));
    // 1 + 1 + 2 sectors from the three writes; the other field gives back the tag started above.
    EXPECT_EQ(info.driverQword3, 4u);
    EXPECT_EQ(info.driverQword1, 0x1234u);
    probe_close(volume);
}

TEST_F(CApi, CountsLeaksAndLetsGoOnDetach) {
    ASSERT_EQ(kvtk_attach(Probe(), 100), 1);
    void *block = probe_alloc(10);
    EXPECT_EQ(kvtk_live_allocations(), 1u);
    probe_free(block);
    EXPECT_EQ(kvtk_live_allocations(), 0u);

    kvtk_detach();
    EXPECT_EQ(kvtk::AttachedModule(), nullptr);
    // With the kit detached this opens the real volume, so the test needs an account that Windows
    // lets open C: for reading and writing.
    HANDLE volume = OpenVolume("\\\\.\\C:");
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvtk_open_handle_count(), 0u);
    kv::MonitorLengthRecord length = kv::FreshRecord<kv::MonitorLengthRecord>();
    EXPECT_FALSE(Send(volume, kv::kRequest5Length, &length)); // the system has no such driver
    EXPECT_EQ(kvtk_driver_log_count(), 0u);
    CloseHandle(volume);
    kvtk_record_write(0, 512); // no driver: nothing to record, no crash

    EXPECT_EQ(kvtk_attach(nullptr, 100), 0);
}

TEST_F(CApi, LogHoldsEachRecordAsSentAndFaultsSpoilTheReplies) {
    ASSERT_EQ(kvtk_attach(Probe(), 1000), 1);
    HANDLE volume = OpenVolume("\\\\.\\Q:");
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    kv::MonitorLengthRecord length = kv::FreshRecord<kv::MonitorLengthRecord>();
    // A marker in the request, so that the log entry can be told from a record holding only
    // default values.
    length.reserved4 = 0xA5A5A5A5u;
    ASSERT_TRUE(Send(volume, kv::kRequest5Length, &length));

    unsigned request = 0;
    const unsigned char *record = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(kvtk_driver_log_entry(0, &request, &record, &size), 1);
    EXPECT_EQ(request, 5u);
    ASSERT_EQ(size, sizeof length);
    EXPECT_EQ(memcmp(record, "QZMN\xA5\xA5\xA5\xA5", 8), 0);
    EXPECT_EQ(kvtk_driver_log_entry(1, &request, &record, &size), 0);

    // The returned count is compared only where the call succeeds, so the 20 in the failing row is
    // never checked. The magic may be the request's own, still in the shared buffer; only
    // KVTK_REPLY_NO_MAGIC has to change it.
    struct Case {
        unsigned flags;
        bool callOk;
        DWORD returned;
        bool magic;
    } cases[] = {
        {KVTK_REPLY_FAIL_CALL, false, 20, true},
        {KVTK_REPLY_NO_MAGIC, true, 20, false},
        {KVTK_REPLY_SHORT, true, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_EQ(kvtk_driver_fault(5, c.flags, 1), 1);
        length = kv::FreshRecord<kv::MonitorLengthRecord>();
        // No case expects 99, so a matching count must have been written by the call.
        DWORD returned = 99;
        EXPECT_EQ(probe_control(volume, kv::kRequest5Length, &length, sizeof length, &length, sizeof length,
                                &returned) != FALSE,
                  c.callOk);
        if (c.callOk) {
            EXPECT_EQ(returned, c.returned);
        }
        EXPECT_EQ(length.magic == kv::kRecordMagic, c.magic);
    }
    length = kv::FreshRecord<kv::MonitorLengthRecord>();
    EXPECT_TRUE(Send(volume, kv::kRequest5Length, &length)); // each fault was for one reply

    kv::MonitorBitmapRecord info = kv::FreshRecord<kv::MonitorBitmapRecord>();
    // A count of -1 keeps the status on every reply until the faults are cleared, unlike the
    // single replies above.
    ASSERT_EQ(kvtk_driver_status(6, 0x12345678u, -1), 1);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(Send(volume, kv::kRequest6BitmapInfo, &info));
        EXPECT_EQ(info.status, 0x12345678u);
    }
    kvtk_driver_clear_faults();
    // The record still holds 0x12345678 from the loop, so the check below passes only if this
    // reply writes another status.
    ASSERT_TRUE(Send(volume, kv::kRequest6BitmapInfo, &info));
    EXPECT_NE(info.status, 0x12345678u);
    EXPECT_EQ(kvtk_driver_fault(0, KVTK_REPLY_FAIL_CALL, 1), 0);
    EXPECT_EQ(kvtk_driver_fault(9, KVTK_REPLY_FAIL_CALL, 1), 0);
    probe_close(volume);
}

TEST_F(CApi, FailsCountsAndDeniesTheDllsCalls) {
    ASSERT_EQ(kvtk_attach(Probe(), 100), 1);
    // Counting starts here: the second call fails, and with a last argument of 0 the third works
    // again. The failed call is counted too, hence 3 below.
    ASSERT_EQ(kvtk_fail_call("HeapAlloc", 2, ERROR_NOT_ENOUGH_MEMORY, 0), 1);
    void *first = probe_alloc(8);
    SetLastError(0);
    void *second = probe_alloc(8);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    void *third = probe_alloc(8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(kvtk_call_count("HeapAlloc"), 3u);
    probe_free(first);
    probe_free(third);

    // With a last argument of 1 the first call and those after it fail until the faults are
    // cleared. The handle stays open meanwhile, which is why the third close succeeds.
    ASSERT_EQ(kvtk_fail_call("CloseHandle", 1, ERROR_INVALID_HANDLE, 1), 1);
    HANDLE volume = OpenVolume("\\\\.\\Q:");
    EXPECT_FALSE(probe_close(volume));
    EXPECT_FALSE(probe_close(volume));
    kvtk_clear_faults();
    EXPECT_TRUE(probe_close(volume));
    EXPECT_EQ(kvtk_fail_call("GetTickCount", 1, 1, 0), 0);
    EXPECT_EQ(kvtk_fail_call(nullptr, 1, 1, 0), 0);

    // The path differs in case from the one opened below, so the match must ignore case.
    kvtk_deny_access("q:\\DENIED.TXT");
    SetLastError(0);
    EXPECT_EQ(probe_open("Q:\\denied.txt", GENERIC_READ, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    kvtk_clear_denials();
    // OPEN_ALWAYS creates the file if it is missing, so the test has to delete it at the end.
    HANDLE file = probe_open("Q:\\denied.txt", GENERIC_READ, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    probe_close(file);
    DeleteFileA("Q:\\denied.txt");
}

TEST_F(CApi, KeepsTheTraceLinesUntilCleared) {
    ASSERT_EQ(kvtk_attach(Probe(), 100), 1);
    probe_debug("GetMonitorBitmapInfo size=8\n");
    probe_debug("second\n");
    ASSERT_EQ(kvtk_trace_count(), 2u);
    EXPECT_STREQ(kvtk_trace_line(0), "GetMonitorBitmapInfo size=8\n");
    EXPECT_STREQ(kvtk_trace_line(1), "second\n");
    EXPECT_EQ(kvtk_trace_line(2), nullptr);
    OutputDebugStringA("the test's own line\n"); // not the attached DLL's
    EXPECT_EQ(kvtk_trace_count(), 2u);
    kvtk_trace_clear();
    EXPECT_EQ(kvtk_trace_count(), 0u);
    // Leaves a line in the trace, so the zero below is the work of attaching and not of the
    // earlier clear.
    probe_debug("third\n");
    ASSERT_EQ(kvtk_attach(Probe(), 100), 1); // attaching again starts afresh
    EXPECT_EQ(kvtk_trace_count(), 0u);
}

} // namespace
