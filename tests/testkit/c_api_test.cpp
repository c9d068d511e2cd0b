// The C view of the kit, as the C host uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

#include "monitor/driver/records.h"
#include "probe.h"
#include "testkit/testkit.h"
#include "kestrovan/testkit.h"

namespace {

// Drives the kit's C functions against a small probe DLL whose probe_ calls reach the system
// through the imports the kit takes over. A test attaches the kit, opens a volume through the
// probe, sends request records and compares the replies with the kit's own log, counts and trace.
// The fixture detaches before and after a test, so no driver or fault carries over. Functions
// without a volume name act on the first volume named since the attach, which makes the order of
// the opens matter. The last test attaches to Kestrovan.dll itself.
HMODULE Probe() { return GetModuleHandleA("kvprobe.dll"); }

// Sends the record in place: the same buffer carries the request out and the reply back. A reply
// of another length counts as a failure even when the call succeeded. The record's status is not
// looked at, so callers check it themselves.
template <class Record>
bool Send(HANDLE volume, uint32_t code, Record *record) {
    DWORD returned = 0;
    return probe_control(volume, code, record, sizeof *record, record, sizeof *record, &returned) &&
           returned == sizeof *record;
}

class CApi : public ::testing::Test {
protected:
    void SetUp() override { kvtk::Detach(); }
    // Runs after a failed ASSERT as well, so a test that stops halfway still leaves the imports
    // unpatched for the next one.
    void TearDown() override { kvtk_detach(); }

    // Opens through the probe, not directly, because the kit counts and redirects the attached
    // DLL's calls and not those of the test program.
    HANDLE OpenVolume(const char *name) {
        return probe_open(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL);
    }
};

TEST_F(CApi, AttachPutsADriverOfThatLengthBehindEachVolume) {
    ASSERT_EQ(kvtk_attach(Probe(), 123456), 1);
    // C: comes first and so becomes the volume that kvtk_driver_log_count speaks of below. Q: gets
    // a driver of its own with the same length.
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
    EXPECT_EQ(kvtk_driver_log_count(), 1u); // the first volume's driver heard only C:'s request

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
    // The write starts at byte 5121, one past the sector's start, and is one byte long; it still
    // marks the whole of sector 5121 / 512 = 10.
    kvtk_record_write(10 * 512 + 1, 1); // sector 10
    kvtk_record_write(20 * 512, 1024);  // sectors 20 and 21
    kv::MonitorBitmapRecord info = kv::FreshRecord<kv::MonitorBitmapRecord>();
    ASSERT_TRUE(Send(volume, kv::kRequest6BitmapInfo, &info));
    // driverQword3 counts marked sectors, not writes: 1 + 1 + 2 = 4 from three writes.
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

    // From here the probe's calls go to the system again. The open below gets the real device,
    // which the kit does not count and which does not know request 5.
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

    // A null module is refused with 0, not taken to mean the program itself.
    EXPECT_EQ(kvtk_attach(nullptr, 100), 0);
}

TEST_F(CApi, LogHoldsEachRecordAsSentAndFaultsSpoilTheReplies) {
    ASSERT_EQ(kvtk_attach(Probe(), 1000), 1);
    HANDLE volume = OpenVolume("\\\\.\\Q:");
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    kv::MonitorLengthRecord length = kv::FreshRecord<kv::MonitorLengthRecord>();
    // A recognisable pattern in a reserved field shows that the log keeps the bytes as they were
    // sent, reserved ones included.
    length.reserved4 = 0xA5A5A5A5u;
    ASSERT_TRUE(Send(volume, kv::kRequest5Length, &length));

    unsigned request = 0;
    const unsigned char *record = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(kvtk_driver_log_entry(0, &request, &record, &size), 1);
    EXPECT_EQ(request, 5u);
    ASSERT_EQ(size, sizeof length);
    // The magic reads as QZMN in memory, and reserved4 follows it at offset 4.
    EXPECT_EQ(memcmp(record, "QZMN\xA5\xA5\xA5\xA5", 8), 0);
    EXPECT_EQ(kvtk_driver_log_entry(1, &request, &record, &size), 0);

    // What one spoiled reply looks like to the caller: the result of the call, the byte count
    // afterwards, and whether the record still carries its magic. The good reply is 20 bytes, the
    // size of the record.
    struct Case {
        unsigned flags;
        bool callOk;
        DWORD returned;
        bool magic;
    } cases[] = {
        {KVTK_REPLY_FAIL_CALL, false, 0, true}, // a failed request returns no bytes
        {KVTK_REPLY_NO_MAGIC, true, 20, false},
        {KVTK_REPLY_SHORT, true, 0, true},
        {KVTK_REPLY_KEEP_COUNT, false, 99, true}, // as Wine: the count is not written
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_EQ(kvtk_driver_fault(5, c.flags, 1), 1);
        // The record is made afresh for each round, since the KVTK_REPLY_NO_MAGIC round leaves the
        // shared buffer without its magic.
        length = kv::FreshRecord<kv::MonitorLengthRecord>();
        // 99 is a count no reply gives, so it tells a count that was set to 0 from one that was
        // not written at all.
        DWORD returned = 99;
        SetLastError(0);
        EXPECT_EQ(probe_control(volume, kv::kRequest5Length, &length, sizeof length, &length, sizeof length,
                                &returned) != FALSE,
                  c.callOk);
        EXPECT_EQ(returned, c.returned);
        if (!c.callOk) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
        }
        EXPECT_EQ(length.magic == kv::kRecordMagic, c.magic);
    }
    length = kv::FreshRecord<kv::MonitorLengthRecord>();
    EXPECT_TRUE(Send(volume, kv::kRequest5Length, &length)); // each fault was for one reply

    kv::MonitorBitmapRecord info = kv::FreshRecord<kv::MonitorBitmapRecord>();
    // A count of -1 keeps the status in place for reply after reply until the faults are cleared,
    // hence the two rounds below. The call itself still succeeds; just the status in the record is
    // replaced.
    ASSERT_EQ(kvtk_driver_status(6, 0x12345678u, -1), 1);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(Send(volume, kv::kRequest6BitmapInfo, &info));
        EXPECT_EQ(info.status, 0x12345678u);
    }
    kvtk_driver_clear_faults();
    ASSERT_TRUE(Send(volume, kv::kRequest6BitmapInfo, &info));
    EXPECT_NE(info.status, 0x12345678u);
    // Request numbers run from 1 to 8; the two neighbours are refused with 0.
    EXPECT_EQ(kvtk_driver_fault(0, KVTK_REPLY_FAIL_CALL, 1), 0);
    EXPECT_EQ(kvtk_driver_fault(9, KVTK_REPLY_FAIL_CALL, 1), 0);
    probe_close(volume);
}

TEST_F(CApi, FailsCountsAndDeniesTheDllsCalls) {
    ASSERT_EQ(kvtk_attach(Probe(), 100), 1);
    // The count starts at this call: the first allocation passes, the second fails, and the third
    // passes again because the last argument, persistent, is 0.
    ASSERT_EQ(kvtk_fail_call("HeapAlloc", 2, ERROR_NOT_ENOUGH_MEMORY, 0), 1);
    void *first = probe_alloc(8);
    SetLastError(0);
    void *second = probe_alloc(8);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    void *third = probe_alloc(8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // The failed call is counted too: two blocks were handed out, but three calls were made.
    EXPECT_EQ(kvtk_call_count("HeapAlloc"), 3u);
    probe_free(first);
    probe_free(third);

    // Persistent from the first call on, so both closes fail. The handle stays open meanwhile,
    // which is why the close after kvtk_clear_faults can succeed.
    ASSERT_EQ(kvtk_fail_call("CloseHandle", 1, ERROR_INVALID_HANDLE, 1), 1);
    HANDLE volume = OpenVolume("\\\\.\\Q:");
    EXPECT_FALSE(probe_close(volume));
    EXPECT_FALSE(probe_close(volume));
    kvtk_clear_faults();
    EXPECT_TRUE(probe_close(volume));
    // GetTickCount is not among the calls the kit takes over. Refusing the name keeps a test from
    // waiting for a fault that cannot fire.
    EXPECT_EQ(kvtk_fail_call("GetTickCount", 1, 1, 0), 0);
    EXPECT_EQ(kvtk_fail_call(nullptr, 1, 1, 0), 0);

    // The denied path and the opened one differ in case on purpose: the match ignores it.
    kvtk_deny_access("q:\\DENIED.TXT");
    SetLastError(0);
    // OPEN_ALWAYS creates a missing file, so the absence of denied.txt cannot be what makes this
    // open fail.
    EXPECT_EQ(probe_open("Q:\\denied.txt", GENERIC_READ, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    kvtk_clear_denials();
    HANDLE file = probe_open("Q:\\denied.txt", GENERIC_READ, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    probe_close(file);
    // The open after kvtk_clear_denials may have created the file; it must not stay on the volume
    // for other tests.
    DeleteFileA("Q:\\denied.txt");
}

TEST_F(CApi, KeepsTheTraceLinesUntilCleared) {
    ASSERT_EQ(kvtk_attach(Probe(), 100), 1);
    probe_debug("GetMonitorBitmapInfo size=8\n");
    probe_debug("second\n");
    ASSERT_EQ(kvtk_trace_count(), 2u);
    EXPECT_STREQ(kvtk_trace_line(0), "GetMonitorBitmapInfo size=8\n");
    EXPECT_STREQ(kvtk_trace_line(1), "second\n");
    // An index past the end gives a null pointer, the same edge as the 0 from
    // kvtk_driver_log_entry.
    EXPECT_EQ(kvtk_trace_line(2), nullptr);
    OutputDebugStringA("the test's own line\n"); // not the attached DLL's
    EXPECT_EQ(kvtk_trace_count(), 2u);
    kvtk_trace_clear();
    EXPECT_EQ(kvtk_trace_count(), 0u);
    probe_debug("third\n");
    ASSERT_EQ(kvtk_attach(Probe(), 100), 1); // attaching again starts afresh
    EXPECT_EQ(kvtk_trace_count(), 0u);
}

// Request 2 and request 3 on a volume device, through the probe.
bool TakeAndHandBack(HANDLE volume, kv::MonitorBitmapRecord *taken, bool handBack = true) {
    *taken = kv::FreshRecord<kv::MonitorBitmapRecord>();
    // Two ways to fail: the call itself, or a good call whose record carries a status other than
    // 0. In both cases nothing is handed back.
    if (!Send(volume, kv::kRequest2TakeBitmap, taken) || taken->status != 0) return false;
    // The snapshot stays out, and the caller has to return it with the same record.
    if (!handBack) return true;
    DWORD returned = 0;
    // Request 3 is sent without an output buffer, so Send, which expects a whole record back, does
    // not fit here.
    return probe_control(volume, kv::kRequest3ReturnBitmap, taken, sizeof *taken, nullptr, 0, &returned) != FALSE;
}

// Returns the driver's status, or 0xFFFFFFFF when the call failed. That keeps a failed call apart
// from a request the driver answered with an error status such as 0xC0000022.
uint32_t StartTag(HANDLE volume, uint64_t tag) {
    kv::MonitorTagRecord r = kv::FreshRecord<kv::MonitorTagRecord>();
    r.tag = tag;
    r.granularity = 1;
    return Send(volume, kv::kRequest1StartTag, &r) ? r.status : 0xFFFFFFFFu;
}

// Uses EXPECT, so a failed request is reported but the caller goes on with the record as it
// stands.
kv::MonitorBitmapRecord Info(HANDLE volume) {
    kv::MonitorBitmapRecord info = kv::FreshRecord<kv::MonitorBitmapRecord>();
    EXPECT_TRUE(Send(volume, kv::kRequest6BitmapInfo, &info));
    return info;
}

// Each volume its own epoch, tag, bits and snapshot: a second volume's
// request 2 no longer takes the first one's snapshot away, from two threads
// at once with no lock of the host's.
TEST_F(CApi, EachVolumeHasItsOwnDriver) {
    ASSERT_EQ(kvtk_attach(Probe(), 1u << 16), 1);
    // The order counts: C: is opened first, so the kvtk_record_write below, which names no volume,
    // lands on its driver.
    HANDLE c = OpenVolume("\\\\.\\C:"), q = OpenVolume("\\\\.\\Q:");
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    ASSERT_NE(q, INVALID_HANDLE_VALUE);
    ASSERT_EQ(StartTag(c, 0xC), 0u);
    ASSERT_EQ(StartTag(q, 0x9), 0u);
    EXPECT_EQ(kvtk_record_volume_write("Q:", 512, 512), 1);
    // Another spelling of Q:, with the device prefix and in lower case, reaches the same driver.
    // Sector 1 from the line above and sector 4096 / 512 = 8 give the 2 marked sectors expected
    // below, against 1 on C:.
    EXPECT_EQ(kvtk_record_volume_write("\\\\.\\q:", 4096, 512), 1);
    kvtk_record_write(0, 512); // the first volume's: C:
    EXPECT_EQ(kvtk_record_volume_write("not a volume", 0, 512), 0);
    EXPECT_EQ(Info(c).driverQword1, 0xCu);
    EXPECT_EQ(Info(c).driverQword3, 1u);
    EXPECT_EQ(Info(q).driverQword1, 0x9u);
    EXPECT_EQ(Info(q).driverQword3, 2u);

    kv::MonitorBitmapRecord onC, onQ;
    // Both snapshots are out at the same time before either goes back. With one driver behind both
    // volumes the second take would upset the first, and its return below would fail.
    ASSERT_TRUE(TakeAndHandBack(c, &onC, false));
    ASSERT_TRUE(TakeAndHandBack(q, &onQ, false));
    DWORD returned = 0;
    EXPECT_TRUE(probe_control(c, kv::kRequest3ReturnBitmap, &onC, sizeof onC, nullptr, 0, &returned));
    EXPECT_TRUE(probe_control(q, kv::kRequest3ReturnBitmap, &onQ, sizeof onQ, nullptr, 0, &returned));

    std::atomic<int> failures{0}, rounds{0};
    // The threads share no handle, volume or record, just the two counters, which are atomic.
    // Failures are counted here and checked once after both joins.
    auto work = [&](HANDLE volume, const char *name) {
        for (int i = 0; i < 300; ++i) {
            // Walks through sectors 0 to 63 and starts over: i = 65 writes at byte 512. That stays
            // well inside the volume's 65536 sectors.
            kvtk_record_volume_write(name, (i % 64) * 512, 512);
            kv::MonitorBitmapRecord taken;
            if (!TakeAndHandBack(volume, &taken)) ++failures;
            ++rounds;
        }
    };
    std::thread a(work, c, "C"), b(work, q, "Q");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0) << "of " << rounds.load() << " rounds on two volumes";
    probe_close(c);
    probe_close(q);
}

// One volume, two names: its letter and its volume GUID name reach one
// driver, whichever of them the host names first and however the DLL opens it.
TEST_F(CApi, ALetterAndItsGuidNameShareOneDriver) {
    const std::string guid = kvtk::VolumeGuidOf('C');
    ASSERT_FALSE(guid.empty()) << "Wine gave drive C: no volume GUID name";
    // No trailing backslash: with one, the name would mean the root folder and not the volume
    // device.
    const std::string byGuid = "\\\\?\\Volume" + guid;
    for (bool guidFirst : {false, true}) {
        SCOPED_TRACE(guidFirst ? "named by its GUID first" : "named by its letter first");
        // A fresh attach per round drops the driver of the round before, so the second order
        // starts with no name known.
        ASSERT_EQ(kvtk_attach(Probe(), 1u << 16), 1);
        const char *first = guidFirst ? byGuid.c_str() : "C:", *second = guidFirst ? "C:" : byGuid.c_str();
        // Set before any handle is open: naming a volume in a kit call is enough to give it its
        // driver, and the opens below must find that one.
        ASSERT_EQ(kvtk_volume_driver_status(first, 7, 0x77, 1), 1);
        HANDLE letter = OpenVolume("\\\\.\\C:"), named = OpenVolume(byGuid.c_str());
        ASSERT_NE(letter, INVALID_HANDLE_VALUE);
        ASSERT_NE(named, INVALID_HANDLE_VALUE);
        ASSERT_EQ(StartTag(named, 0xC), 0u);
        EXPECT_EQ(Info(letter).driverQword1, 0xCu) << "one epoch behind both handles";
        EXPECT_EQ(kvtk_record_volume_write(second, 4096, 512), 1);
        EXPECT_EQ(Info(named).driverQword3, 1u) << "a write named by the other name";
        kv::MonitorBitmapRecord pause = kv::FreshRecord<kv::MonitorBitmapRecord>();
        ASSERT_TRUE(Send(letter, kv::kRequest7Pause, &pause));
        EXPECT_EQ(pause.status, 0x77u) << "the fault set through the first name";
        // The four are request 1, request 6 twice and request 7. The recorded write is no request
        // and does not show in the log.
        EXPECT_EQ(kvtk_driver_log_count(), 4u) << "the first volume's driver heard every request";
        probe_close(letter);
        probe_close(named);
    }
}

// A refusal leaves the driver as it was; a reply fault does not.
TEST_F(CApi, ARefusedRequestIsNotActedOn) {
    ASSERT_EQ(kvtk_attach(Probe(), 1u << 16), 1);
    HANDLE volume = OpenVolume("\\\\.\\Q:");
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);

    // With status 0 a refusal makes the call itself fail; with another status the call succeeds
    // and the record carries that status, as the second refusal of request 1 below shows.
    ASSERT_EQ(kvtk_driver_refuse(1, 0, 1), 1);
    EXPECT_EQ(StartTag(volume, 5), 0xFFFFFFFFu); // the call failed...
    // driverDword3 is the number of the running epoch, 0 while none has been started.
    EXPECT_EQ(Info(volume).driverDword3, 0u);   // ...and no epoch runs
    // To the caller this looks like the refusal above. The difference lies in the driver, which
    // carries out the request before its reply is spoiled and so holds tag 5 afterwards.
    ASSERT_EQ(kvtk_driver_fault(1, KVTK_REPLY_FAIL_CALL, 1), 1);
    EXPECT_EQ(StartTag(volume, 5), 0xFFFFFFFFu); // the call failed, but the driver acted
    EXPECT_EQ(Info(volume).driverQword1, 5u);

    ASSERT_EQ(kvtk_driver_refuse(1, 0xC0000022u, 1), 1);
    EXPECT_EQ(StartTag(volume, 6), 0xC0000022u); // answered with that status
    EXPECT_EQ(Info(volume).driverQword1, 5u);     // still the old tag

    kvtk_record_write(0, 512);
    kv::MonitorBitmapRecord taken;
    ASSERT_TRUE(TakeAndHandBack(volume, &taken, false));
    // Refuses the hand-back once. The marked sector and the snapshot must both survive it, so that
    // the same record can be sent again.
    ASSERT_EQ(kvtk_driver_refuse(3, 0, 1), 1);
    DWORD returned = 0;
    EXPECT_FALSE(probe_control(volume, kv::kRequest3ReturnBitmap, &taken, sizeof taken, nullptr, 0, &returned));
    EXPECT_EQ(Info(volume).driverQword3, 1u); // the bit stays
    EXPECT_TRUE(Info(volume).driverDword2 & 4u) << "the snapshot is still out";
    // Now the hand-back goes through, and with it the driver drops the sector the snapshot
    // covered: driverQword3 goes from 1 to 0.
    EXPECT_TRUE(probe_control(volume, kv::kRequest3ReturnBitmap, &taken, sizeof taken, nullptr, 0, &returned));
    EXPECT_EQ(Info(volume).driverQword3, 0u);

    EXPECT_EQ(kvtk_volume_driver_refuse("Q:", 4, 0, 1), 1); // the same volume's driver, by name
    // Marks a sector first; without it the count would be 0 whether or not request 4 was carried
    // out.
    kvtk_record_write(0, 512);
    kv::MonitorSimpleRecord clear = kv::FreshRecord<kv::MonitorSimpleRecord>();
    EXPECT_FALSE(probe_control(volume, kv::kRequest4Clear, &clear, sizeof clear, &clear, sizeof clear, &returned));
    EXPECT_EQ(Info(volume).driverQword3, 1u);
    EXPECT_EQ(kvtk_driver_refuse(9, 0, 1), 0);
    probe_close(volume);
}

// After request 3 the driver may reuse or free the bitmap's memory.
TEST_F(CApi, TheBitmapsMemoryAfterItsHandBack) {
    ASSERT_EQ(kvtk_attach(Probe(), 1u << 16), 1);
    HANDLE volume = OpenVolume("\\\\.\\Q:");
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    ASSERT_EQ(StartTag(volume, 1), 0u);
    for (int mode : {KVTK_BITMAP_KEEP, KVTK_BITMAP_SCRAMBLE, KVTK_BITMAP_FREE}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(kvtk_driver_bitmap_release(mode), 1);
        // Three sectors from byte 0 on mark sectors 0, 1 and 2, the low three bits of the first
        // bitmap byte: 1 + 2 + 4 = 0x07.
        kvtk_record_write(0, 3 * 512);
        kv::MonitorBitmapRecord taken;
        ASSERT_TRUE(TakeAndHandBack(volume, &taken, false));
        // The driver runs in this process, so the address in the record can be read directly as
        // long as the snapshot is out.
        const auto *bits = reinterpret_cast<const unsigned char *>(static_cast<uintptr_t>(taken.bitmapAddress));
        ASSERT_EQ(bits[0], 0x07);
        DWORD returned = 0;
        ASSERT_TRUE(probe_control(volume, kv::kRequest3ReturnBitmap, &taken, sizeof taken, nullptr, 0, &returned));
        MEMORY_BASIC_INFORMATION region;
        // Asks the system about the page and does not read it, because after KVTK_BITMAP_FREE a
        // read would crash the test.
        ASSERT_NE(VirtualQuery(bits, &region, sizeof region), 0u);
        if (mode == KVTK_BITMAP_FREE) {
            EXPECT_NE(region.State, static_cast<DWORD>(MEM_COMMIT));
        } else {
            ASSERT_EQ(region.State, static_cast<DWORD>(MEM_COMMIT));
            // Scrambling turns the bits over, 0x07 into 0xF8, so a host that reads on after the
            // hand-back sees wrong sectors and not plausible old ones.
            EXPECT_EQ(bits[0], mode == KVTK_BITMAP_KEEP ? 0x07 : 0xF8);
        }
    }
    EXPECT_EQ(kvtk_driver_bitmap_release(3), 0);
    probe_close(volume);
}

// A broken rule reaches the driver of a volume named later too, and
// KVTK_RULE_NONE mends it; the number maps to its own rule.
TEST_F(CApi, ABrokenRuleReachesEveryDriver) {
    ASSERT_EQ(kvtk_attach(Probe(), 1u << 16), 1);
    // Starts two tags on a volume and returns the epoch number seen after each. A start that fails
    // gives 0, which matches none of the pairs expected below.
    const auto epochs = [&](const char *name) {
        HANDLE volume = OpenVolume(name);
        const uint32_t a = StartTag(volume, 1) == 0 ? Info(volume).driverDword3 : 0;
        const uint32_t b = StartTag(volume, 2) == 0 ? Info(volume).driverDword3 : 0;
        probe_close(volume);
        return std::make_pair(a, b);
    };
    EXPECT_EQ(epochs("\\\\.\\Q:"), std::make_pair(1u, 2u));
    ASSERT_EQ(kvtk_driver_break_rule(KVTK_RULE_REUSE_EPOCH), 1);
    // Both starts report epoch 1 under this rule, although the same driver had already reached 2.
    EXPECT_EQ(epochs("\\\\.\\Q:"), std::make_pair(1u, 1u));
    EXPECT_EQ(epochs("\\\\.\\C:"), std::make_pair(1u, 1u)) << "a volume named after the call";
    // Replaces the rule set before and does not add to it: the next epoch number is a new one
    // again.
    ASSERT_EQ(kvtk_driver_break_rule(KVTK_RULE_NEVER_MISSED), 1);
    HANDLE volume = OpenVolume("\\\\.\\Q:");
    ASSERT_EQ(StartTag(volume, 3), 0u);
    // This is the fifth start on Q:, after two under the normal rules and two under
    // KVTK_RULE_REUSE_EPOCH. The driver went on counting while it reported 1.
    EXPECT_EQ(Info(volume).driverDword3, 5u) << "the numbers counted on";
    kv::MonitorBitmapRecord pause = kv::FreshRecord<kv::MonitorBitmapRecord>();
    // Request 7 with this flag set pauses the volume, and a write during the pause should be noted
    // as missed. The broken rule hides that; after KVTK_RULE_NONE the next write sets the state
    // bit without a new pause.
    pause.invertedFlag = 1;
    ASSERT_TRUE(Send(volume, kv::kRequest7Pause, &pause));
    kvtk_record_write(0, 512);
    EXPECT_EQ(Info(volume).driverDword2 & kv::kStateMissedWrites, 0u);
    ASSERT_EQ(kvtk_driver_break_rule(KVTK_RULE_NONE), 1);
    kvtk_record_write(0, 512);
    EXPECT_NE(Info(volume).driverDword2 & kv::kStateMissedWrites, 0u);
    probe_close(volume);
    // 8 and -1 lie just outside the known rules and are refused.
    EXPECT_EQ(kvtk_driver_break_rule(8), 0);
    EXPECT_EQ(kvtk_driver_break_rule(-1), 0);
}

// Only a module that is loaded and is Kestrovan.dll (by its exports) is patched.
TEST_F(CApi, AttachRefusesAStaleHandleAndOtherModules) {
    EXPECT_EQ(kvtk_attach(GetModuleHandleA(nullptr), 100), 0); // this program
    EXPECT_EQ(kvtk_attach(GetModuleHandleA("kernel32.dll"), 100), 0);
    // A made-up address: the handle has to be checked against the loaded modules before anything
    // is read through it.
    EXPECT_EQ(kvtk_attach(reinterpret_cast<void *>(uintptr_t{0x12340000}), 100), 0);
    HMODULE dll = LoadLibraryA("Kestrovan.dll");
    ASSERT_NE(dll, nullptr);
    // Makes the handle stale, provided this was the last reference to the DLL; if something else
    // kept it loaded, the attach below would succeed.
    ASSERT_TRUE(FreeLibrary(dll));
    EXPECT_EQ(kvtk_attach(dll, 100), 0); // unloaded since
    EXPECT_EQ(kvtk::AttachedModule(), nullptr);
    // Loaded again, the same DLL is accepted, so it was the stale handle that was refused and not
    // the module.
    dll = LoadLibraryA("Kestrovan.dll");
    ASSERT_NE(dll, nullptr);
    EXPECT_EQ(kvtk_attach(dll, 100), 1);
    // Detach comes before FreeLibrary, so the kit lets go of the import table while it is still
    // mapped.
    kvtk_detach();
    FreeLibrary(dll);
}

} // namespace
