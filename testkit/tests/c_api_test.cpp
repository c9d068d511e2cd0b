// The C view of the kit, as the C host uses it.
#include <gtest/gtest.h>

#include <cstring>

#include "monitor/driver/records.h"
#include "probe.h"
#include "testkit/testkit.h"
#include "testkit/testkit_c.h"

namespace {

HMODULE Probe() { return GetModuleHandleA("kvprobe.dll"); }

template <class Record>
bool Send(HANDLE volume, uint32_t code, Record *record) {
    DWORD returned = 0;
    return probe_control(volume, code, record, sizeof *record, record, sizeof *record, &returned) &&
           returned == sizeof *record;
}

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
    ASSERT_EQ(kvtk_attach(Probe(), 1u << 16), 1);
    HANDLE volume = OpenVolume("\\\\.\\C:");
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    kv::MonitorTagRecord tag = kv::FreshRecord<kv::MonitorTagRecord>();
    tag.tag = 0x1234;
    tag.granularity = 1;
    ASSERT_TRUE(Send(volume, kv::kRequest1StartTag, &tag));

    kvtk_record_write(0, 512);          // sector 0
    kvtk_record_write(10 * 512 + 1, 1); // sector 10
    kvtk_record_write(20 * 512, 1024);  // sectors 20 and 21
    kv::MonitorBitmapRecord info = kv::FreshRecord<kv::MonitorBitmapRecord>();
    ASSERT_TRUE(Send(volume, kv::kRequest6BitmapInfo, &info));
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

} // namespace
