// The requests an opened monitor relays, the records it sends and what each
// failure leaves behind.
#include "kestrovan/hostkit_journal.h"
#include "tests/module/monitor_fixture.h"

#include "kestrovan/hostkit.h"

namespace kvtest {
namespace {

using kv::kOk;

// Runs the relayed operations of an opened monitor against the mounted test driver and checks the
// result code, the exact bytes sent, the output left to the caller and the debug line. A test
// opens the volume, usually starts an epoch with StartTracking, then sets a fault on a request
// number and makes the call. The driver's log shows which requests arrived and in what order, and
// `lines` collects the module's debug output. Both the log and the driver's bitmap carry over from
// one call to the next, so tests clear the log before they index it and tables of cases depend on
// what earlier cases left.
class OperationsTest : public MonitorTest {
protected:
    void SetUp() override {
        MonitorTest::SetUp();
        // The text is copied into a std::string, so a line stays valid after the module reuses its
        // own buffer.
        SetDebugSink([this](const char *line) { lines.emplace_back(line); });
    }

    static kvref::ReplyFault Status(uint32_t status) {
        kvref::ReplyFault fault;
        fault.overrideStatus = true;
        fault.status = status;
        return fault;
    }
    // The flag is apart from the value, so Returned(0) really asks for a count of zero instead of
    // meaning no override.
    static kvref::ReplyFault Returned(uint32_t bytes) {
        kvref::ReplyFault fault;
        fault.overrideReturned = true;
        fault.returned = bytes;
        return fault;
    }
    static kvref::ReplyFault NoMagic() {
        kvref::ReplyFault fault;
        fault.dropMagic = true;
        return fault;
    }
    static kvref::ReplyFault Failed() {
        kvref::ReplyFault fault;
        fault.failCall = true; // the reply itself is complete
        return fault;
    }
    // Two faults in one reply, to show which check runs first.
    static kvref::ReplyFault Both(kvref::ReplyFault a, const kvref::ReplyFault &b) {
        // Only these two flags and the count are taken from `b`. A status or bitmap size override
        // has to be in `a`, or it is lost.
        a.failCall |= b.failCall;
        a.dropMagic |= b.dropMagic;
        // If both faults set a count, the one in `b` wins.
        if (b.overrideReturned) {
            a.overrideReturned = true;
            a.returned = b.returned;
        }
        return a;
    }

    // Needs an opened monitor and a tag other than 0, which the module refuses. The tag is split
    // into halves: 0xAABBCCDD11223344 goes in as 0x11223344 and 0xAABBCCDD. The log is emptied
    // afterwards so that index 0 is the first request of the test itself, not the pause that
    // precedes the tag.
    void StartTracking(uint64_t tag = 7) {
        uint32_t value = 0;
        ASSERT_EQ(monitor->MonitorRequest1(static_cast<uint32_t>(tag), static_cast<uint32_t>(tag >> 32), &value), kOk);
        driver->ClearLog();
    }

    std::vector<std::string> lines;
};

TEST_F(OperationsTest, NothingIsSentBeforeTheVolumeIsOpened) {
    uint32_t value = 5;
    MonitorBitmapInfo info{};
    uint8_t buffer[16];
    // Two rounds with the same expectations: a monitor on which OpenVolume was not yet called, and
    // one whose OpenVolume failed part way. A failed open must leave the monitor as closed as a
    // new one.
    for (int held = 0; held < 2; ++held) {
        if (held) { // opened the volume, then failed on the bitmap file
            WriteWholeFile(volume->bitmapFile, Bytes("not ours"));
            ASSERT_EQ(monitor->OpenVolume("Q:\\"), 0x23D6401u);
            // The failed open may have logged requests of its own; they must not count against the
            // empty log expected below.
            driver->ClearLog();
        }
        // An opened monitor answers the tag 0 with 0x3216401, so this code shows that the test for
        // an opened volume runs before the test of the tag.
        EXPECT_EQ(monitor->MonitorRequest1(0, 0, &value), 0x3196405u) << "even with the tag 0";
        EXPECT_EQ(monitor->MonitorRequest8(), 0x3A96405u);
        EXPECT_EQ(monitor->GetMonitorBitmapInfo(&info), 0x5016405u);
        // For the two bitmap calls the order is the other way round: a null pointer or a zero
        // length is reported ahead of the missing volume.
        EXPECT_EQ(monitor->GetMonitorBitmapInfo(nullptr), 0x4F9640Au);
        EXPECT_EQ(monitor->GetMonitorBitmap(buffer, sizeof buffer), 0x4056405u);
        EXPECT_EQ(monitor->GetMonitorBitmap(nullptr, sizeof buffer), 0x3FD640Au);
        EXPECT_EQ(monitor->GetMonitorBitmap(buffer, 0), 0x3FD640Au);
        EXPECT_EQ(monitor->MonitorRequest7(0), 0x4856405u);
        EXPECT_EQ(monitor->MonitorRequest4(), 0x7F96405u);
        EXPECT_TRUE(driver->Log().empty());
        // So the host library lets a host cancel its journal's begin for them.
        EXPECT_TRUE(KVHK_NOTHING_HANDED_BACK(0x4056405u) && KVHK_NOTHING_HANDED_BACK(0x3FD640Au));
        EXPECT_EQ(value, 5u);
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(OperationsTest, TagRequestFollowsAPauseRequestAndCarriesBothHalves) {
    Open();
    uint32_t value = 0;
    EXPECT_EQ(monitor->MonitorRequest1(0, 0, &value), 0x3216401u);
    EXPECT_TRUE(driver->Log().empty()) << "a tag of 0 sends nothing, not even request 7";

    // With a low half of 0 and a high half of 1 the tag is 0x100000000. This shows that the
    // refusal of 0 looks at both halves together, and that the halves are not swapped on the way.
    ASSERT_EQ(monitor->MonitorRequest1(0, 1, &value), kOk);
    EXPECT_EQ(value, driver->Epoch());
    ASSERT_EQ(LoggedCodes(), (std::vector<uint32_t>{kv::kRequest7Pause, kv::kRequest1StartTag}));

    kv::MonitorBitmapRecord pause;
    // RecordBytes compares the whole object, so the fields not named here and any padding must be
    // zero too.
    memset(&pause, 0, sizeof pause);
    pause.magic = kv::kRecordMagic;
    // The flag is sent inverted: 1 pauses tracking, 0 resumes it.
    pause.invertedFlag = 1;
    EXPECT_EQ(driver->Log()[0].input, RecordBytes(pause));

    kv::MonitorTagRecord tag;
    memset(&tag, 0, sizeof tag);
    tag.magic = kv::kRecordMagic;
    tag.tag = 0x100000000ull;
    tag.granularity = 1;
    const std::vector<uint8_t> sent = driver->Log()[1].input;
    EXPECT_EQ(sent, RecordBytes(tag));
    EXPECT_EQ(sent[8], 0) << "low half at offset 8";
    EXPECT_EQ(sent[12], 1) << "high half at offset 12";
    EXPECT_EQ(driver->Tag(), 0x100000000ull);

    // Mount replaces volume, driver and monitor, so the new monitor has to be opened again and the
    // log starts afresh. The size is chosen for a granularity other than 1; a record that sent a
    // fixed 1 would pass on the first volume and fail here.
    Mount(8388593); // granularity 4
    Open();
    ASSERT_EQ(monitor->MonitorRequest1(3, 0, &value), kOk);
    EXPECT_EQ(value, driver->Epoch()) << "replyValue, not the granularity";
    tag.tag = 3;
    tag.granularity = 4;
    // The pause is logged first, so the tag record is the last entry. `tag` keeps its zeroed
    // remainder from above and only the two changed fields are set anew.
    EXPECT_EQ(driver->Log().back().input, RecordBytes(tag)) << "the monitor's granularity";
}

TEST_F(OperationsTest, TagReplyChecksAndWhenTheValueIsWritten) {
    Open();
    // The rows fix the order of the checks: the returned count, which must be 52, then the magic,
    // then the call's result and the status. Only the low 16 bits of the status count: 0xFFFF0158
    // and 0xABCD0000 pass, 1 does not. The value is stored before that last check, so a caller can
    // find it changed although the call reports 0x3956401.
    const struct {
        const char *why;
        kvref::ReplyFault fault;
        ResultCode result;
        bool written;
    } cases[] = {
        {"continued, high bytes ignored", Status(0xFFFF0158), kOk, true},
        {"low bits clear", Status(0xABCD0000), kOk, true},
        {"refused", Status(1), 0x3956401, true},
        {"failed call, full reply", Failed(), 0x3956401, true},
        {"short", Returned(51), 0x3716401, false},
        {"long", Returned(53), 0x3716401, false},
        {"no magic", NoMagic(), 0x3796401, false},
        {"short before no magic", Both(Returned(51), NoMagic()), 0x3716401, false},
        {"short before failed", Both(Returned(0), Failed()), 0x3716401, false},
        {"no magic before failed", Both(NoMagic(), Failed()), 0x3796401, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        driver->SetFault(1, c.fault);
        // A marker the driver's reply is not expected to hold, so any write to the output shows.
        uint32_t value = 0xEEEEEEEE;
        EXPECT_EQ(monitor->MonitorRequest1(0x1234, 0, &value), c.result);
        EXPECT_EQ(value != 0xEEEEEEEE, c.written);
    }
}

TEST_F(OperationsTest, TagRequestIsSentWhateverThePauseAnswered) {
    Open();
    // The same fault makes a direct MonitorRequest7 fail with 0x4E56401. Inside MonitorRequest1
    // the result of the pause is dropped and the tag request decides alone.
    driver->SetFault(7, Failed());
    uint32_t value = 0;
    EXPECT_EQ(monitor->MonitorRequest1(9, 0, &value), kOk);
    EXPECT_EQ(LoggedCodes(), (std::vector<uint32_t>{kv::kRequest7Pause, kv::kRequest1StartTag}));
}

TEST_F(OperationsTest, PauseFlagIsInvertedAndItsStatusTestedInFull) {
    Open();
    StartTracking();
    // 0x100 has a zero low byte. A flag cut to 8 bits would read it as 0 and pause tracking
    // instead of resuming it.
    for (uint32_t flag : {0u, 1u, 0x100u, 0xFFFFFFFFu}) {
        driver->ClearLog();
        EXPECT_EQ(monitor->MonitorRequest7(flag), kOk);
        ASSERT_EQ(driver->Log().size(), 1u);
        kv::MonitorBitmapRecord sent;
        memset(&sent, 0, sizeof sent);
        sent.magic = kv::kRecordMagic;
        sent.invertedFlag = flag == 0 ? 1 : 0;
        EXPECT_EQ(driver->Log()[0].input, RecordBytes(sent)) << flag;
        EXPECT_EQ(driver->Tracking(), flag != 0);
    }
    // Here the status is compared in all 32 bits: 0x00010000 fails, while the tag and bitmap info
    // requests accept it because its low 16 bits are zero. The returned count is not checked, so a
    // reply of 10 bytes passes, and the magic is tested before the call's result.
    const struct {
        kvref::ReplyFault fault;
        ResultCode result;
    } cases[] = {
        {Status(0x00010000), 0x4E56401}, {Failed(), 0x4E56401}, {NoMagic(), 0x4DD6401}, {Returned(10), kOk},
        {Both(NoMagic(), Failed()), 0x4DD6401},
    };
    for (const auto &c : cases) {
        driver->SetFault(7, c.fault);
        EXPECT_EQ(monitor->MonitorRequest7(1), c.result);
    }
}

TEST_F(OperationsTest, ClearAndEndAnswerOnlyTheCallsResult) {
    Open();
    StartTracking();
    EXPECT_EQ(monitor->MonitorRequest4(), kOk);
    EXPECT_EQ(monitor->MonitorRequest8(), kOk);
    EXPECT_FALSE(driver->EpochRunning());
    EXPECT_EQ(LoggedCodes(), (std::vector<uint32_t>{kv::kRequest4Clear, kv::kRequest8End}));
    EXPECT_EQ(driver->Log()[0].input, PlainRecord<kv::MonitorSimpleRecord>());
    EXPECT_EQ(driver->Log()[1].input, PlainRecord<kv::MonitorSimpleRecord>());
    // Two defects in one reply, a missing magic and a status of 1, either of which would fail
    // request 7. Requests 4 and 8 report success all the same; only a failed call changes their
    // result.
    kvref::ReplyFault spoiled = NoMagic();
    spoiled.overrideStatus = true;
    spoiled.status = 1;
    driver->SetFault(4, spoiled);
    driver->SetFault(8, spoiled);
    EXPECT_EQ(monitor->MonitorRequest4(), kOk) << "the reply is not examined";
    EXPECT_EQ(monitor->MonitorRequest8(), kOk);
    driver->SetFault(4, Failed());
    driver->SetFault(8, Failed());
    EXPECT_EQ(monitor->MonitorRequest4(), 0x8356401u);
    EXPECT_EQ(monitor->MonitorRequest8(), 0x3E16401u);
}

TEST_F(OperationsTest, BitmapInfoCopiesTheDriversFieldsAndKeepsTheFiller) {
    Open();
    StartTracking(0xAABBCCDD11223344ull);
    // 4096 bytes are eight sectors of 512. At granularity 1 a sector has one bit, so the driver
    // counts 8 set bits.
    driver->RecordWrite(0, 4096);
    MonitorBitmapInfo info;
    // The pattern makes two things visible: a field the module forgot to fill, and a write to the
    // filler, which must keep the caller's bytes.
    memset(&info, 0xA5, sizeof info);
    ASSERT_EQ(monitor->GetMonitorBitmapInfo(&info), kOk);
    EXPECT_EQ(driver->Log().back().input, PlainRecord<kv::MonitorBitmapRecord>());
    EXPECT_EQ(info.driverQword1, 0xAABBCCDD11223344ull);
    EXPECT_EQ(info.driverQword2, kSectors);
    EXPECT_EQ(info.driverDword1, 1u);
    EXPECT_EQ(info.driverQword3, 8u) << "eight sectors written";
    // One bit for each of the 2^21 sectors gives 262144 bytes.
    EXPECT_EQ(info.bitmapSize, kSectors / 8);
    EXPECT_EQ(info.driverDword2, kv::kStateEpochRunning | kv::kStateTracking);
    EXPECT_EQ(info.driverDword3, driver->Epoch());
    EXPECT_EQ(info.filler, 0xA5A5A5A5u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "KestrovanGetMonitorBitmapInfo size=" + std::to_string(kSectors / 8) + "\n");
}

#ifndef _WIN32
// Every byte of the reply that a field comes from holds its own offset, so a
// field taken from the wrong place or cut to 32 bits shows.
TEST_F(OperationsTest, BitmapInfoTakesEachFieldFromItsOffset) {
    Open();
    std::vector<uint8_t> pattern;
    // Starts at 8 so that the start of the record, with the magic, stays as the driver wrote it;
    // otherwise the reply would be rejected before a field is copied.
    for (int offset = 8; offset < 164; ++offset) pattern.push_back(static_cast<uint8_t>(offset));
    PatchReply(6, 8, pattern);
    MonitorBitmapInfo info;
    memset(&info, 0xA5, sizeof info);
    ASSERT_EQ(monitor->GetMonitorBitmapInfo(&info), kOk);
    auto at = [](int offset, int size) {
        uint64_t value = 0;
        // Builds the value from its highest byte down, as a little-endian load would see it:
        // at(20, 4) is 0x17161514. For the size, at(80, 8) is 0x5756555453525150, so a trace line
        // cut to 32 bits would print a different number.
        for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(offset + i);
        return value;
    };
    EXPECT_EQ(info.driverQword1, at(44, 8));
    EXPECT_EQ(info.driverQword2, at(52, 8));
    EXPECT_EQ(info.driverDword1, at(68, 4));
    EXPECT_EQ(info.filler, 0xA5A5A5A5u);
    EXPECT_EQ(info.driverQword3, at(72, 8));
    EXPECT_EQ(info.bitmapSize, at(80, 8));
    EXPECT_EQ(info.driverDword2, at(20, 4));
    EXPECT_EQ(info.driverDword3, at(28, 4));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "KestrovanGetMonitorBitmapInfo size=" + std::to_string(at(80, 8)) + "\n") << "in 64 bits";
}
#endif

TEST_F(OperationsTest, BitmapInfoWritesNothingOnFailure) {
    Open();
    // The count must be exactly 164, since 163 and 165 both fail, and it is tested before the
    // magic, which is tested before status and call result. The status is cut to 16 bits, not 8:
    // 0x100 is refused and 0x00010000 passes.
    const struct {
        kvref::ReplyFault fault;
        ResultCode result;
    } cases[] = {
        {Returned(163), 0x5396401}, {Returned(165), 0x5396401}, {NoMagic(), 0x5416401}, {Status(1), 0x5516401},
        {Status(0x100), 0x5516401}, {Failed(), 0x5516401},      {Status(0x00010000), kOk},
        {Both(Returned(100), NoMagic()), 0x5396401}, {Both(Returned(0), Failed()), 0x5396401},
        {Both(NoMagic(), Failed()), 0x5416401},
    };
    for (const auto &c : cases) {
        lines.clear();
        driver->SetFault(6, c.fault);
        MonitorBitmapInfo info;
        memset(&info, 0x5C, sizeof info);
        EXPECT_EQ(monitor->GetMonitorBitmapInfo(&info), c.result);
        // Looks at two fields as samples, one taken from early in the reply and one from late. On
        // success both must have changed, so the same expression serves both outcomes.
        const bool untouched = info.driverQword1 == 0x5C5C5C5C5C5C5C5Cull && info.bitmapSize == 0x5C5C5C5C5C5C5C5Cull;
        EXPECT_EQ(untouched, c.result != kOk);
        EXPECT_EQ(lines.size(), c.result == kOk ? 1u : 0u);
    }
}

TEST_F(OperationsTest, BitmapIsCopiedThenHandedBackUnchanged) {
    Open();
    StartTracking();
    // Byte offset 5120 and length 1536 cover sectors 10 to 12. They are bits 2, 3 and 4 of byte 1:
    // 0x04 + 0x08 + 0x10 = 0x1C.
    driver->RecordWrite(512 * 10, 512 * 3); // bits 10, 11, 12
    // Taken before the call, because the hand-back clears the driver's live bitmap.
    const std::vector<uint8_t> expected = driver->LiveBitmap();
    std::vector<uint8_t> buffer(expected.size(), 0xFF);
    // The low 16 bits are zero, so the reply is accepted. The high bits would be missing from
    // request 3 if the module built a new record instead of sending back the one it received.
    driver->SetFault(2, Status(0x77770000)); // odd high bytes travel back in request 3
    ASSERT_EQ(monitor->GetMonitorBitmap(buffer.data(), static_cast<uint32_t>(buffer.size())), kOk);
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(buffer[1], 0x1C);
    ASSERT_EQ(LoggedCodes(), (std::vector<uint32_t>{kv::kRequest2TakeBitmap, kv::kRequest3ReturnBitmap}));
    EXPECT_EQ(driver->Log()[0].input, PlainRecord<kv::MonitorBitmapRecord>());
    const std::vector<uint8_t> &back = driver->Log()[1].input;
    ASSERT_EQ(back.size(), 164u);
    // Request 3 gives the driver no room for an answer, so only the call's own result can tell
    // whether the hand-back worked.
    EXPECT_EQ(driver->Log()[1].outSize, 0u);
    kv::MonitorBitmapRecord returned;
    memcpy(&returned, back.data(), sizeof returned);
    EXPECT_EQ(returned.magic, kv::kRecordMagic);
    EXPECT_EQ(returned.status, 0x77770000u);
    EXPECT_EQ(returned.bitmapSize, expected.size());
    EXPECT_NE(returned.bitmapAddress, 0u);
    EXPECT_EQ(std::vector<uint8_t>(driver->LiveBitmap().size(), 0), driver->LiveBitmap()) << "handed back: cleared";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "KestrovanGetMonitorBitmap sys=" + std::to_string(expected.size()) + ",buf=" +
                            std::to_string(buffer.size()) + "\n");
#ifndef _WIN32
    // Bytes the module never reads, set by the driver, travel back as they came.
    EXPECT_EQ(back, LastReply(2));
    // The two patches fill offsets 8 to 79 and 92 to 163. Offsets 80 to 91 are spared because the
    // module takes the bitmap size from offset 80 and still has to find the real bitmap.
    std::vector<uint8_t> before(72), after(72);
    for (int i = 0; i < 72; ++i) {
        before[i] = static_cast<uint8_t>(0x80 + i);
        after[i] = static_cast<uint8_t>(0x10 + i);
    }
    PatchReply(2, 8, before);  // invertedFlag up to driverQword3
    PatchReply(2, 92, after); // the tail
    // The hand-back above cleared the bitmap, so a new write gives this second round something to
    // fetch.
    driver->RecordWrite(0, 512);
    driver->ClearLog();
    ASSERT_EQ(monitor->GetMonitorBitmap(buffer.data(), static_cast<uint32_t>(buffer.size())), kOk);
    ASSERT_EQ(driver->Log().size(), 2u);
    EXPECT_EQ(driver->Log()[1].input, LastReply(2));
    EXPECT_EQ(driver->Log()[1].input[8], 0x80);
    EXPECT_EQ(driver->Log()[1].input[163], 0x10 + 71);
#endif
}

TEST_F(OperationsTest, BitmapChecksDecideCopyTraceAndHandBack) {
    Open();
    StartTracking();
    driver->RecordWrite(0, 512);
    const uint32_t size = static_cast<uint32_t>(driver->LiveBitmap().size());
    kvref::ReplyFault tooBig;
    tooBig.overrideBitmapSize = true;
    // The low 32 bits equal the buffer length, 262144, but the whole size is 4295229440. A
    // comparison in 32 bits would accept it.
    tooBig.bitmapSize = size + 0x100000000ull;
    kvref::ReplyFault returnFails = Failed();
    // The rows spell out the sequence in GetMonitorBitmap: count, magic, debug line, buffer
    // length, status and call result, copy, hand-back. A length failure is therefore traced and
    // wins over a bad status. The hand-back case has to stay last: the write is recorded once,
    // before the loop, and the earlier cases leave it in the driver for this one to copy. There
    // the buffer is filled although the call reports an error.
    const struct {
        const char *why;
        int request;
        kvref::ReplyFault fault;
        uint32_t length;
        ResultCode result;
        bool traced, copied, handedBack;
    } cases[] = {
        {"one byte short", 2, {}, size - 1, 0x4516401, true, false, false},
        {"size above 32 bits", 2, tooBig, size, 0x4516401, true, false, false},
        {"refused", 2, Status(2), size, 0x4616401, true, false, false},
        {"failed call", 2, Failed(), size, 0x4616401, true, false, false},
        {"short reply", 2, Returned(100), size, 0x43D6401, false, false, false},
        {"long reply", 2, Returned(165), size, 0x43D6401, false, false, false},
        {"no magic", 2, NoMagic(), size, 0x4456401, false, false, false},
        {"short before no magic", 2, Both(Returned(100), NoMagic()), size, 0x43D6401, false, false, false},
        {"short before failed", 2, Both(Returned(0), Failed()), size, 0x43D6401, false, false, false},
        {"no magic before failed", 2, Both(NoMagic(), Failed()), size, 0x4456401, false, false, false},
        {"length before status", 2, Status(2), size - 1, 0x4516401, true, false, false},
        {"status 0x100", 2, Status(0x100), size, 0x4616401, true, false, false},
        {"hand-back fails", 3, returnFails, size, 0x7E56401, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        driver->ClearLog();
        lines.clear();
        driver->SetFault(c.request, c.fault);
        // One byte longer than needed and filled with 0xEE, so an untouched first byte differs
        // from the 0x01 of the recorded write.
        std::vector<uint8_t> buffer(size + 1, 0xEE);
        EXPECT_EQ(monitor->GetMonitorBitmap(buffer.data(), c.length), c.result);
        EXPECT_EQ(lines.size(), c.traced ? 1u : 0u);
        if (c.traced && !lines.empty()) {
            const uint64_t sys = c.fault.overrideBitmapSize ? c.fault.bitmapSize : size;
            EXPECT_EQ(lines[0], "KestrovanGetMonitorBitmap sys=" + std::to_string(sys) + ",buf=" +
                                    std::to_string(c.length) + "\n");
        }
        EXPECT_EQ(buffer[0], c.copied ? 0x01 : 0xEE);
        EXPECT_EQ(driver->Log().size(), c.handedBack ? 2u : 1u);
        // The host library's list of the codes after which a host cancels its journal's begin.
        EXPECT_EQ(KVHK_NOTHING_HANDED_BACK(c.result), !c.handedBack);
        if (c.request == 2) {
            EXPECT_EQ(driver->LiveBitmap()[0], 0x01) << "nothing lost without a hand-back";
        }
        driver->ClearFaults();
    }
}

// Wine's DeviceIoControl writes no count for a request that failed, so the
// module reads the count it set itself: a short reply, never a count left on
// the stack by the same call a moment before.
TEST_F(OperationsTest, AFailedCallThatWritesNoCountIsAShortReply) {
    Open();
    StartTracking();
    const std::vector<uint8_t> live = driver->LiveBitmap();
    std::vector<uint8_t> buffer(live.size());
    kvref::ReplyFault keep = Failed();
    keep.keepReturned = true;
    // These are the codes of a short reply. Had the count of the first, successful call survived,
    // 52 for request 1 or 164 for the other two, the length check would pass and a later check
    // would answer with another code.
    const struct {
        int request;
        ResultCode code;
    } cases[] = {{1, 0x3716401}, {6, 0x5396401}, {2, 0x43D6401}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        // The faults queue up: an empty one for a single call lets the first call through, and the
        // next one hits the second call.
        driver->SetFault(c.request, kvref::ReplyFault{}, 1); // the first call goes through
        driver->SetFault(c.request, keep, 1);
        ResultCode got[2];
        for (ResultCode &code : got) { // one call site: the same stack slots twice
            uint32_t value = 0;
            MonitorBitmapInfo info;
            code = c.request == 1   ? monitor->MonitorRequest1(7, 0, &value)
                   : c.request == 6 ? monitor->GetMonitorBitmapInfo(&info)
                                    : monitor->GetMonitorBitmap(buffer.data(), static_cast<uint32_t>(buffer.size()));
        }
        EXPECT_EQ(got[0], kOk);
        EXPECT_EQ(got[1], c.code);
    }
}

// An agent started again and again, each time a new monitor and its journal
// opened anew: MonitorRequest1 with its running tag pauses for a moment and
// continues the epoch. A pause that no write meets loses nothing, so the
// journal vouches for the changes at every start; a write while tracking is
// paused is a full copy, once.
TEST_F(OperationsTest, AnAgentRestartedWithoutWritesNeedsNoFullCopy) {
    const std::string journal = volume->drivePath + "agent.kvj";
    auto start = [&](bool writeWhilePaused) {
        // A monitor of its own for each start, apart from the fixture's, and released at the end
        // without MonitorRequest8. The epoch thus stays running in the driver, as after an agent
        // that simply stopped.
        IDiskMonitor *m = kvtest::NewMonitor();
        kvhk_journal *j = nullptr;
        // Stays -1 unless the whole chain below succeeds, so a failed journal step is not mistaken
        // for the first start's reason.
        int reason = -1;
        uint32_t epoch = 0;
        MonitorBitmapInfo info;
        kvhk_pending p;
        EXPECT_EQ(m->OpenVolume(volume->drivePath.c_str()), kOk);
        EXPECT_EQ(kvhk_journal_open(journal.c_str(), &j), KVHK_OK);
        if (writeWhilePaused) {
            // This write falls between the explicit pause and the resumption in MonitorRequest1,
            // so the bitmap cannot show it. The journal has to notice the gap by other means and
            // ask for a full copy.
            EXPECT_EQ(m->MonitorRequest7(0), kOk);
            driver->RecordWrite(4096, 512);
        }
        // The tag is the same at each start; that is what lets the driver continue the epoch
        // rather than begin another.
        EXPECT_EQ(m->MonitorRequest1(0xA6E, 0, &epoch), kOk);
        driver->RecordWrite(0, 512);
        EXPECT_EQ(m->GetMonitorBitmapInfo(&info), kOk);
        std::vector<uint8_t> bitmap(static_cast<size_t>(info.bitmapSize));
        const uint32_t size = static_cast<uint32_t>(bitmap.size());
        // The order matters: the journal notes its begin before GetMonitorBitmap, because the
        // hand-back clears the bits in the driver and from then on this buffer holds the only
        // copy. The chain stops at the first failure, and the acknowledgement comes only after the
        // pending entry was read.
        if (j != nullptr && kvhk_journal_begin(j) == KVHK_OK && m->GetMonitorBitmap(bitmap.data(), size) == kOk &&
            kvhk_journal_record(j, &info, bitmap.data(), size) == KVHK_OK && kvhk_journal_pending(j, &p) == KVHK_OK &&
            kvhk_journal_acknowledge(j, p.sequence) == KVHK_OK)
            reason = p.reason;
        kvhk_journal_close(j);
        m->Release();
        return reason;
    };
    EXPECT_EQ(start(false), KVHK_REASON_NO_JOURNAL);
    int full = 0;
    for (int again = 0; again < 100; ++again) full += start(false) != KVHK_REASON_NONE;
    EXPECT_EQ(full, 0) << "of 100 starts without a write while paused";
    EXPECT_EQ(start(true), KVHK_REASON_MISSED_WRITES);
    // The full copy was acknowledged in the start before, so the missed write is not reported a
    // second time.
    EXPECT_EQ(start(false), KVHK_REASON_NONE);
    EXPECT_TRUE(DeleteFileA(journal.c_str()));
}

TEST_F(OperationsTest, OperationsAllocateNothing) {
    Open();
    // After Open, so that what opening the volume allocates and requests is left out of the
    // counts.
    ResetCounters();
    uint32_t value = 0;
    MonitorBitmapInfo info{};
    ASSERT_EQ(monitor->MonitorRequest1(1, 0, &value), kOk);
    driver->RecordWrite(0, 1 << 20);
    ASSERT_EQ(monitor->GetMonitorBitmapInfo(&info), kOk);
    std::vector<uint8_t> buffer(static_cast<size_t>(info.bitmapSize));
    ASSERT_EQ(monitor->GetMonitorBitmap(buffer.data(), static_cast<uint32_t>(buffer.size())), kOk);
    ASSERT_EQ(monitor->MonitorRequest7(1), kOk);
    ASSERT_EQ(monitor->MonitorRequest4(), kOk);
    ASSERT_EQ(monitor->MonitorRequest8(), kOk);
    // Covers the debug lines of the two bitmap calls as well: they are formatted without a heap
    // block.
    EXPECT_EQ(CallCount("HeapAlloc"), 0u);
    EXPECT_EQ(CallCount("DeviceIoControl"), 8u) << "one request each, two for the tag, two for the bitmap";
}

} // namespace
} // namespace kvtest
