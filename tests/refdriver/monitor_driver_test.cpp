// The reference MonitorDriver through its device control interface, as the
// module drives it: one buffer both ways, records checked byte for byte.
#include "kestrovan/hostkit.h"
#include "refdriver/monitor_driver.h"
#include "refdriver/version_query.h"
#ifndef _WIN32
#include "refdriver/stand_in_target.h"
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "monitor/driver/records.h"

namespace {

using kv::MonitorBitmapRecord;
using kv::MonitorLengthRecord;
using kv::MonitorSimpleRecord;
using kv::MonitorTagRecord;
using kv::RequestCode;
using kvref::MonitorDriver;
using kvref::ReplyFault;

// What one Control call gave back. Send and HandBack load error and returned with 0xEEEE first, so
// a value the driver left alone can be told from a zero it wrote.
struct Call {
    bool ok;
    uint32_t error;
    uint32_t returned;
};

// Packed fields go to the checks by value: a reference to one may be misaligned.
template <class T>
T Read(T value) {
    return value;
}

// Copies the record's raw bytes, so a picture taken before a call can still be compared after the
// reply has overwritten the record in place.
template <class Record>
std::vector<uint8_t> Bytes(const Record &record) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
    return std::vector<uint8_t>(p, p + sizeof record);
}

// Turns a bitmap into the ascending list of its set bits, lowest bit of each byte first: byte 1
// with the value 0x02 gives bit 9. Spare bits of the last byte are listed too, so a mark past the
// volume's end shows up in a comparison.
std::vector<uint64_t> SetBits(const std::vector<uint8_t> &bitmap) {
    std::vector<uint64_t> bits;
    for (uint64_t i = 0; i < bitmap.size() * 8; ++i)
        if (bitmap[i / 8] & (1u << (i % 8))) bits.push_back(i);
    return bits;
}

// Widens the reply's address without sign, so an address with bit 31 set still leads to the
// snapshot. The memory belongs to the driver; the tests read it while that snapshot is out, before
// it is handed back.
const uint8_t *SnapshotAt(const MonitorBitmapRecord &reply) {
    return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(reply.bitmapAddress));
}

// Gives each test a new driver over a small volume, with helpers that build a fresh record, send
// it and check what an answered request has in common. The helpers leave the status to the test,
// because a refusal is also a successful call with a full reply.
class DriverTest : public ::testing::Test {
protected:
    // 1000 is not a multiple of 64, so the bitmap ends in a partial word. At granularity 2 the 500
    // bits need 63 bytes, and at 8 the 125 bits need 16, the last byte of each having spare bits.
    static constexpr uint64_t kSectors = 1000; // 125 bytes of bitmap at granularity 1

    // In place, as the module sends every request but 3.
    template <class Record>
    Call Send(int request, Record *record) {
        // On a success the driver leaves error alone, so 0xEEEE is what the tests expect to find
        // there after a good call.
        Call call{false, 0xEEEE, 0xEEEE};
        call.ok = driver.Control(RequestCode(request), record, sizeof *record, record, sizeof *record, &call.returned,
                                 &call.error);
        return call;
    }
    // Request 3 has no reply: the output is null with size 0, and the outcome is told by ok and
    // error instead of a status. The record is const because the driver has nothing to write into
    // it.
    Call HandBack(const MonitorBitmapRecord &record) {
        Call call{false, 0xEEEE, 0xEEEE};
        call.ok = driver.Control(RequestCode(3), &record, sizeof record, nullptr, 0, &call.returned, &call.error);
        return call;
    }

    // Sends request 1. A tag other than the running one begins an epoch, and the running tag
    // continues its epoch. The expectations here hold for a refused start as well, so callers must
    // look at status to learn which of these happened.
    MonitorTagRecord Start(uint64_t tag, uint32_t granularity = 1) {
        MonitorTagRecord record = kv::FreshRecord<MonitorTagRecord>();
        record.tag = tag;
        record.granularity = granularity;
        const Call call = Send(1, &record);
        EXPECT_TRUE(call.ok);
        EXPECT_EQ(call.returned, sizeof record);
        EXPECT_EQ(Read(record.magic), kv::kRecordMagic);
        return record;
    }
    // Serves the three requests that share this record: 2 takes a snapshot, 6 reports the state, 7
    // pauses with invertedFlag 1 and resumes with 0. Request 6 has a side effect, since a missed
    // write it reports may then be cleared by a later hand-back.
    MonitorBitmapRecord Bitmap(int request, uint32_t invertedFlag = 0) {
        MonitorBitmapRecord record = kv::FreshRecord<MonitorBitmapRecord>();
        record.invertedFlag = invertedFlag;
        const Call call = Send(request, &record);
        EXPECT_TRUE(call.ok);
        EXPECT_EQ(call.returned, sizeof record);
        EXPECT_EQ(Read(record.magic), kv::kRecordMagic);
        return record;
    }
    // Sends request 4 (clear) or 8 (end). This short record carries its status in reserved4, which
    // is what is returned.
    uint32_t Simple(int request) {
        MonitorSimpleRecord record = kv::FreshRecord<MonitorSimpleRecord>();
        const Call call = Send(request, &record);
        EXPECT_TRUE(call.ok);
        EXPECT_EQ(call.returned, sizeof record);
        return record.reserved4;
    }
    // Reports a write of one whole sector. RecordWrite takes bytes, so sector 3 becomes offset
    // 1536 and length 512.
    void WriteSector(uint64_t sector) { driver.RecordWrite(sector * 512, 512); }
    std::vector<uint64_t> Live() const { return SetBits(driver.LiveBitmap()); }

    MonitorDriver driver{kSectors};
};

// A code is 0x10700000 plus four times the request number, so request 8 is 0x10700020. The
// rejected codes include number 0, number 9 (0x10700024), two with low bits set, and one with
// another upper half; each must give 0 and not the nearest request.
TEST(RequestOf, NamesOnlyTheEightDriverCodes) {
    for (int n = 1; n <= 8; ++n) EXPECT_EQ(kv::RequestOf(RequestCode(n)), n);
    for (uint32_t code : {0x10700000u, 0x10700024u, 0x10700006u, 0x1070000Bu, 0x20700004u, 0u, 0xFFFFFFFCu})
        EXPECT_EQ(kv::RequestOf(code), 0) << std::hex << code;
}

// Both divisions round up: 513 sectors at granularity 8 are 65 granules, and those need 9 bytes.
// The largest sector count checks that rounding does not overflow, since adding 8191 to it before
// dividing would wrap in 64 bits and give a tiny bitmap.
TEST(BitmapBytes, RoundsGranulesAndBytesUp) {
    const struct {
        uint64_t sectors;
        uint32_t granularity;
        uint64_t bytes;
    } cases[] = {
        {0, 1, 0},        {1, 1, 1},       {8, 1, 1},         {9, 1, 2},
        {9, 8, 1},        {65, 8, 2},      {64 * 8 + 1, 8, 9}, {4194296, 1, 524287},
        {4194297, 1, 524288}, {~0ull, 8192, 1ull << 48},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MonitorDriver::BitmapBytesFor(c.sectors, c.granularity), c.bytes) << c.sectors << "/" << c.granularity;
}

// A write marks each granule that holds at least one of its bytes. Offset 511 with length 2 covers
// bytes 511 and 512, hence sectors 0 and 1; at granularity 2, sectors 3 and 4 fall in granules 1
// and 2. A length of zero marks nothing.
TEST_F(DriverTest, WriteMarksTheGranulesItTouches) {
    std::vector<uint64_t> all125;
    for (uint64_t i = 0; i < 125; ++i) all125.push_back(i);
    // Clipping has to happen in sectors, before the division into granules. At granularity 8,
    // sector 1000 would be bit 125, which exists in the sixteenth byte but stands for no part of
    // the volume.
    const struct {
        uint32_t granularity;
        uint64_t offset, length;
        std::vector<uint64_t> bits;
    } cases[] = {
        {1, 0, 1, {0}},
        {1, 511, 1, {0}},
        {1, 511, 2, {0, 1}},
        {1, 512, 512, {1}},
        {1, 512 * 10, 512 * 3, {10, 11, 12}},
        {1, 512 * 6, 512 * 4, {6, 7, 8, 9}}, // across a byte boundary
        {1, 512 * 5, 0, {}},
        {1, 512 * 999, 4096, {999}},            // clipped at the end
        {1, 512 * 999, 513, {999}},             // by one byte
        {8, 512 * 999, 513, {124}},             // by one byte, into the last byte's spare bits
        {1, 512 * 1000, 1, {}},                 // wholly past it
        {1, 512 * 998, ~0ull, {998, 999}},      // offset + length passes 2^64
        {1, ~0ull - 10, 100, {}},
        {2, 512 * 3, 512 * 2, {1, 2}},
        {8, 8 * 512 - 1, 2, {0, 1}},
        {8, 0, 512 * 1000, all125},
        {8, 512 * 999, 1, {124}},
        {4096, 512 * 999, 1, {0}},
    };
    // Each case needs a tag of its own: the same tag would keep the bits of the case before, or be
    // refused when the granularity differs.
    uint64_t tag = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "g=" << c.granularity << " offset=" << c.offset << " length=" << c.length);
        Start(++tag, c.granularity);
        // An exact size matters because Live lists every bit in the vector, and a bitmap of the
        // wrong length could hide or invent marks.
        ASSERT_EQ(driver.LiveBitmap().size(), MonitorDriver::BitmapBytesFor(kSectors, c.granularity));
        driver.RecordWrite(c.offset, c.length);
        EXPECT_EQ(Live(), c.bits);
    }
}

// Word-wise marking against a sector-by-sector model, over many runs whose
// ends fall at every bit position.
TEST_F(DriverTest, RunsMatchASectorBySectorModel) {
    // The fixed seed makes a failing run repeatable from the write number in the message.
    std::mt19937_64 random(20240611);
    uint64_t tag = 1;
    // The bitmaps are 125, 63, 16 and 2 bytes long, so marking is tried on many words, on whole
    // words alone, and on a map shorter than one word.
    for (uint32_t granularity : {1u, 2u, 8u, 64u}) {
        SCOPED_TRACE(granularity);
        Start(++tag, granularity);
        std::vector<uint8_t> model(driver.LiveBitmap().size(), 0);
        for (int i = 0; i < 400; ++i) {
            // Offsets reach 2047 bytes past the volume's end, so some writes start outside it and
            // others run over the edge.
            const uint64_t offset = random() % (kSectors * 512 + 2048);
            // Every fourth write may cover some 586 sectors and so fill whole words; the others
            // stay under ten or so and mostly exercise the ends of a run.
            const uint64_t length = random() % (i % 4 == 0 ? 300000 : 5000);
            driver.RecordWrite(offset, length);
            // The length test must come first: with offset and length both 0, offset + length - 1
            // wraps to the largest value and the loop would mark the whole model.
            for (uint64_t s = offset / 512; length != 0 && s <= (offset + length - 1) / 512 && s < kSectors; ++s)
                model[(s / granularity) / 8] |= static_cast<uint8_t>(1u << ((s / granularity) % 8));
            // Comparing after each write, spare bits included, stops at the first write that goes
            // wrong, before later ones can cover the difference.
            ASSERT_EQ(driver.LiveBitmap(), model) << "after write " << i << " at " << offset << "+" << length;
            if (i % 50 == 49) { // start over so that the bitmap does not simply fill up
                ASSERT_EQ(Simple(4), kv::kStatusOk);
                model.assign(model.size(), 0);
            }
        }
    }
}

// With no epoch there is no bitmap to mark, so RecordWrite has to drop the write without touching
// memory or starting to track.
TEST_F(DriverTest, WritesOutsideAnEpochMarkNothing) {
    WriteSector(1);
    EXPECT_TRUE(driver.LiveBitmap().empty());
    EXPECT_FALSE(driver.Tracking());
}

// replyValue is the epoch's number. It rises with each new epoch and stays the same on a continue,
// so together with the status it tells a caller whether the bits collected so far still count.
TEST_F(DriverTest, NewTagStartsANumberedEpochSameTagContinuesIt) {
    MonitorTagRecord reply = Start(7);
    EXPECT_EQ(Read(reply.status), kv::kStatusOk);
    EXPECT_EQ(Read(reply.replyValue), 1u);
    EXPECT_TRUE(driver.Tracking());
    EXPECT_EQ(driver.Tag(), 7u);
    EXPECT_EQ(driver.LiveBitmap(), std::vector<uint8_t>(125, 0));
    WriteSector(3);

    reply = Start(7);
    EXPECT_EQ(Read(reply.status), kv::kStatusContinued);
    EXPECT_EQ(Read(reply.replyValue), 1u);
    EXPECT_EQ(Live(), (std::vector<uint64_t>{3})) << "continued without clearing";

    // A new tag may change the granularity, because the bitmap is made anew: 1000 sectors at 2 are
    // 500 bits, hence 63 bytes.
    reply = Start(0x1122334455667788ull, 2);
    EXPECT_EQ(Read(reply.status), kv::kStatusOk);
    EXPECT_EQ(Read(reply.replyValue), 2u);
    EXPECT_EQ(driver.LiveBitmap(), std::vector<uint8_t>(63, 0)) << "cleared, sized for granularity 2";
    EXPECT_EQ(driver.Tag(), 0x1122334455667788ull);

    // The driver compares with the running tag alone, so coming back to an earlier tag begins
    // epoch 3 with an empty bitmap instead of finding epoch 1 again.
    reply = Start(7);
    EXPECT_EQ(Read(reply.status), kv::kStatusOk) << "tag 7 no longer runs";
    EXPECT_EQ(Read(reply.replyValue), 3u);
}

// Guards against marking through a pointer or size kept from the epoch before. Sector 999 needs
// byte 124, which the first epoch's 16-byte bitmap does not have.
TEST_F(DriverTest, EachNewEpochMarksItsOwnBitmap) {
    // Each bitmap larger than the one before, so that each is a new block.
    Start(1, 8);
    WriteSector(8);
    EXPECT_EQ(Live(), (std::vector<uint64_t>{1}));
    Start(2, 1);
    WriteSector(999);
    EXPECT_EQ(Live(), (std::vector<uint64_t>{999}));
    EXPECT_EQ(Simple(8), kv::kStatusOk);
    // Falls between the end and the next start, so it must not turn up in the epoch that follows.
    WriteSector(5);
    Start(3, 1);
    WriteSector(6);
    EXPECT_EQ(Live(), (std::vector<uint64_t>{6})) << "after an end";
}

// Request 1 with the running tag also lifts a pause, as request 7 with 0 does. The write to sector
// 8 is lost for good; continuing does not bring it back.
TEST_F(DriverTest, ContinuingResumesAPausedEpoch) {
    Start(7);
    EXPECT_EQ(Read(Bitmap(7, 1).status), 0u);
    ASSERT_FALSE(driver.Tracking());
    WriteSector(8);
    EXPECT_EQ(Read(Start(7).status), kv::kStatusContinued);
    EXPECT_TRUE(driver.Tracking());
    WriteSector(9);
    EXPECT_EQ(Live(), (std::vector<uint64_t>{9})) << "written while paused: untracked; after: tracked";
}

// A granularity must be a power of two from 1 to 8192. 0, 3 and 6 fail the first rule, 16384 and
// 0x80000000 fail the second, and 12288 fails both. All checks have to come before any change, or
// a refusal would cost the running epoch its bits.
TEST_F(DriverTest, RefusedStartLeavesTheRunningEpochAlone) {
    Start(7, 4);
    WriteSector(40); // bit 10
    const struct {
        uint64_t tag;
        uint32_t granularity;
    } cases[] = {{8, 0}, {8, 3}, {8, 6}, {8, 12288}, {8, 16384}, {8, 0x80000000u}, {8, ~0u}, {7, 8} /* same tag */};
    // The last case asks for the running tag at granularity 8 while the epoch has 4. Accepting it
    // would leave the caller reading bit 10 as sectors 80 to 87 instead of 40 to 43.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.granularity);
        const MonitorTagRecord reply = Start(c.tag, c.granularity);
        EXPECT_EQ(Read(reply.status), kvref::kStatusInvalidParameter) << "refused, not continued";
        EXPECT_EQ(driver.Tag(), 7u);
        EXPECT_EQ(driver.Granularity(), 4u);
        EXPECT_EQ(driver.Epoch(), 1u);
        EXPECT_EQ(Live(), (std::vector<uint64_t>{10}));
    }
}

// A bitmap must stay below 524288 bytes. 4194296 sectors at granularity 1 give 524287 bytes and
// pass, one more sector gives 524288 and is refused, and doubling the granularity brings that
// volume down to 262144. At 8192 the same edge lies at 34359672832 sectors.
TEST(BitmapLimit, RefusesABitmapOfHalfAMebibyte) {
    const struct {
        uint64_t sectors;
        uint32_t granularity;
        bool accepted;
    } cases[] = {
        {4194296, 1, true},         {4194297, 1, false},         {4194297, 2, true},
        {34359672832ull, 8192, true}, {34359672833ull, 8192, false}, {0, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sectors << " sectors, g=" << c.granularity);
        // The sector count is fixed at construction, so each case needs a driver of its own rather
        // than the fixture's.
        MonitorDriver driver(c.sectors);
        MonitorTagRecord record = kv::FreshRecord<MonitorTagRecord>();
        record.tag = 1;
        record.granularity = c.granularity;
        uint32_t returned = 0, error = 0;
        ASSERT_TRUE(driver.Control(RequestCode(1), &record, sizeof record, &record, sizeof record, &returned, &error));
        EXPECT_EQ(returned, sizeof record);
        EXPECT_EQ(Read(record.magic), kv::kRecordMagic);
        // The low sixteen bits are enough to tell success from refusal, whichever refusal status
        // the driver picks. An empty volume is accepted: its bitmap has no bytes, yet the epoch
        // runs.
        EXPECT_EQ((record.status & 0xFFFFu) == 0, c.accepted);
        EXPECT_EQ(driver.EpochRunning(), c.accepted);
    }
}

// A pause stops marking but keeps the epoch and its bits, so tracking and running are separate
// states. Bit 2 stays missing after the resume, which is why a caller has to watch the
// missed-writes flag.
TEST_F(DriverTest, PauseKeepsTheBitsAndStopsRecording) {
    EXPECT_EQ(Read(Bitmap(7, 1).status), kvref::kStatusNoEpoch);
    Start(7);
    WriteSector(1);
    EXPECT_EQ(Read(Bitmap(7, 1).status), 0u);
    EXPECT_FALSE(driver.Tracking());
    EXPECT_TRUE(driver.EpochRunning());
    WriteSector(2);
    EXPECT_EQ(Live(), (std::vector<uint64_t>{1}));
    // A refused value must leave the pause as it was; treating every value but 1 as a resume would
    // start tracking again here.
    EXPECT_EQ(Read(Bitmap(7, 2).status), kvref::kStatusInvalidParameter) << "only 0 and 1 mean something";
    EXPECT_FALSE(driver.Tracking());
    EXPECT_EQ(Read(Bitmap(7, 0).status), 0u);
    WriteSector(3);
    EXPECT_EQ(Live(), (std::vector<uint64_t>{1, 3}));
}

// Request 6 succeeds even without an epoch. It then gives the volume's sector count and zeros
// elsewhere, so a caller can ask before it has started anything.
TEST_F(DriverTest, InfoDescribesTheEpoch) {
    MonitorBitmapRecord info = Bitmap(6);
    EXPECT_EQ(Read(info.status), 0u);
    EXPECT_EQ(Read(info.driverQword1), 0u);
    EXPECT_EQ(Read(info.driverDword1), 0u);
    EXPECT_EQ(Read(info.driverQword3), 0u);
    EXPECT_EQ(Read(info.bitmapSize), 0u);
    EXPECT_EQ(Read(info.driverDword2), 0u);
    EXPECT_EQ(Read(info.driverDword3), 0u);
    EXPECT_EQ(Read(info.driverQword2), kSectors);

    // This first epoch is there so that the second has number 2, which keeps driverDword3 from
    // matching by chance a constant or a flag of 1.
    Start(1);
    Start(0xAABBCCDD11223344ull, 8);
    driver.RecordWrite(0, 512 * 20); // bits 0..2
    driver.RecordWrite(512 * 999, 512); // bit 124
    // The reply holds the tag, the sector count, the granularity, the count of set bits, the
    // bitmap's size in bytes, the state flags and the epoch number. Sectors 0 to 19 at granularity
    // 8 make three bits and sector 999 a fourth; 125 bits take 16 bytes.
    info = Bitmap(6);
    EXPECT_EQ(Read(info.status), 0u);
    EXPECT_EQ(Read(info.driverQword1), 0xAABBCCDD11223344ull);
    EXPECT_EQ(Read(info.driverQword2), kSectors);
    EXPECT_EQ(Read(info.driverDword1), 8u);
    EXPECT_EQ(Read(info.driverQword3), 4u);
    EXPECT_EQ(Read(info.bitmapSize), 16u);
    EXPECT_EQ(Read(info.driverDword2), kv::kStateEpochRunning | kv::kStateTracking);
    EXPECT_EQ(Read(info.driverDword3), 2u);

    Bitmap(7, 1);
    EXPECT_EQ(Read(Bitmap(6).driverDword2), kv::kStateEpochRunning) << "paused, nothing lost yet";
    // The pause by itself sets no flag; this write is what the driver failed to record.
    driver.RecordWrite(0, 512);
    EXPECT_EQ(Read(Bitmap(6).driverDword2), kv::kStateEpochRunning | kv::kStateMissedWrites);
    // A snapshot can be taken while paused, and it adds its flag without disturbing the other two.
    Bitmap(2);
    EXPECT_EQ(Read(Bitmap(6).driverDword2),
              kv::kStateEpochRunning | kv::kStateSnapshotOut | kv::kStateMissedWrites);
}

// The missed-writes flag: set by what loses writes, cleared only by a hand-back
// of a snapshot taken after a request 6 reported it, with nothing lost since;
// or by a new epoch. Request 6 reports, so the flag is read without it where
// a report would change the outcome.
TEST_F(DriverTest, MissedWritesLastUntilAReportedHandBack) {
    // Calling this is itself a request 6 and arms the next snapshot to clear the flag. Where the
    // test must look without doing that, it uses driver.MissedWrites() instead.
    auto reported = [&] { return (Read(Bitmap(6).driverDword2) & kv::kStateMissedWrites) != 0; };
    Start(7);
    EXPECT_FALSE(reported());
    HandBack(Bitmap(2));
    EXPECT_FALSE(reported());
    // Two ways to lose writes, each started from the running, tracking state and returning to it,
    // so that the same sequence can be played with both.
    struct {
        const char *name;
        std::function<void()> lose;
    } losses[] = {{"a write while paused", [&] { Bitmap(7, 1), WriteSector(1), Bitmap(7, 0); }},
                  {"a clear of set bits", [&] { WriteSector(2), Simple(4); }}};
    for (const auto &loss : losses) {
        SCOPED_TRACE(loss.name);
        loss.lose();
        EXPECT_TRUE(driver.MissedWrites());
        // The hand-back itself is valid and accepted; acceptance alone does not settle the flag.
        EXPECT_TRUE(HandBack(Bitmap(2)).ok);
        EXPECT_TRUE(driver.MissedWrites()) << "no request 6 had reported it before that snapshot";
        EXPECT_TRUE(reported());
        // This snapshot comes after a report, so handing it back could clear the flag if nothing
        // else went wrong in the meantime.
        MonitorBitmapRecord take = Bitmap(2);
        // Changing one address bit makes the record name no snapshot. The refusal must leave both
        // the flag and the snapshot alone, and the second XOR restores the address so the real
        // hand-back can follow.
        take.bitmapAddress ^= 0x1000; // a refused hand-back
        EXPECT_FALSE(HandBack(take).ok);
        EXPECT_TRUE(driver.MissedWrites());
        take.bitmapAddress ^= 0x1000;
        loss.lose(); // again while the snapshot is out: that hand-back predates it
        EXPECT_TRUE(HandBack(take).ok);
        EXPECT_TRUE(driver.MissedWrites());
        EXPECT_TRUE(reported());
        loss.lose(); // after the report, before the snapshot: not reported either
        EXPECT_TRUE(HandBack(Bitmap(2)).ok);
        EXPECT_TRUE(driver.MissedWrites());
        // Now the order is complete: report, snapshot, hand-back, with no loss between. This is
        // the one sequence in the loop that clears the flag, and it leaves the next case a clean
        // start.
        EXPECT_TRUE(reported());
        EXPECT_TRUE(HandBack(Bitmap(2)).ok);
        EXPECT_FALSE(driver.MissedWrites());
        EXPECT_FALSE(reported());
    }
    Bitmap(7, 1);
    // Sector 5000 lies outside the 1000, so nothing could have been marked even while tracking. A
    // paused driver must apply the same clipping before it counts a write as missed.
    driver.RecordWrite(512 * 5000, 512 * 8); // past the volume's end: no write of it
    Bitmap(7, 0);
    EXPECT_FALSE(reported()) << "a pause without a write loses nothing";
    Bitmap(7, 1);
    WriteSector(0);
    Start(8);
    EXPECT_FALSE(reported()) << "a new epoch";
    static_assert(kv::kStateMissedWrites == KVHK_DRIVER_MISSED_WRITES, "the journal reads the driver's flag");
}

// A host reads request 6 (nothing missed); another caller pauses, a write
// goes untracked, tracking resumes (or the bits are cleared); the host's
// hand-back must not clear a bit no request 6 has shown it.
TEST_F(DriverTest, WriteMissedBetweenAHostsInfoAndItsHandBackIsReportedNext) {
    const struct {
        const char *name;
        std::function<void()> between;
    } cases[] = {{"paused and resumed", [&] { Bitmap(7, 1), WriteSector(3), Bitmap(7, 0); }},
                 {"paused, cleared by a continue", [&] { Bitmap(7, 1), WriteSector(3), Start(7); }},
                 {"cleared", [&] { Simple(4); }}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Start(7);
        // Gives the case that clears the bitmap a set bit to drop; without it request 4 would lose
        // nothing and the flag would rightly stay down.
        WriteSector(1);
        const MonitorBitmapRecord info = Bitmap(6);
        EXPECT_EQ(Read(info.driverDword2) & kv::kStateMissedWrites, 0u);
        c.between();
        // The snapshot is newer than the loss, but the last request 6 is older. A driver that
        // compared the loss with the snapshot alone would clear the flag here and the host would
        // not hear of it.
        EXPECT_TRUE(HandBack(Bitmap(2)).ok);
        EXPECT_NE(Read(Bitmap(6).driverDword2) & kv::kStateMissedWrites, 0u) << "the next info must say so";
        // Ends the epoch so that the next case's Start(7) begins a new one with the flag down,
        // instead of continuing this one.
        Simple(8);
    }
}

// Request 4 loses writes only when it drops set bits.
TEST_F(DriverTest, ClearSetsTheMissedBitOnlyWhenItDropsBits) {
    const struct {
        const char *name;
        std::function<void()> before;
        bool missed;
    } cases[] = {
        {"nothing written", [] {}, false},
        {"written", [&] { WriteSector(9); }, true},
        {"written and handed back", [&] { WriteSector(9), HandBack(Bitmap(2)); }, false},
        {"written, snapshot out", [&] { WriteSector(9), Bitmap(2); }, true},
        {"paused, nothing written", [&] { Bitmap(7, 1); }, false},
        {"cleared already", [&] { Simple(4); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Start(7);
        c.before();
        EXPECT_EQ(Simple(4), kv::kStatusOk);
        EXPECT_TRUE(Live().empty());
        // Read from the driver directly, so the check does not depend on a report.
        EXPECT_EQ(driver.MissedWrites(), c.missed);
        Simple(8);
    }
}

// Request 9: the contract's version, the capabilities true of this driver.
TEST_F(DriverTest, VersionQueryNamesTheContractAndCapabilities) {
    kvref::QueryRecord query{};
    query.magic = kv::kRecordMagic;
    memset(query.reserved, 0, sizeof query.reserved);
    Call call = Send(9, &query);
    EXPECT_TRUE(call.ok);
    EXPECT_EQ(call.returned, sizeof query);
    EXPECT_EQ(Read(query.status), 0u);
    EXPECT_EQ(Read(query.contractVersion), 1u);
    EXPECT_EQ(Read(query.capabilities), uint32_t(kvref::kCapMissedReported)) << "no persistence, no access checks";
    EXPECT_EQ(Read(query.driverVersion), uint32_t(KESTROVAN_VERSION));
    for (uint8_t byte : query.reserved) EXPECT_EQ(byte, 0u);
    EXPECT_FALSE(driver.EpochRunning()) << "a query changes nothing";

    kvref::QueryRecord spoiled{};
    call = Send(9, &spoiled); // no magic
    EXPECT_TRUE(call.ok);
    EXPECT_EQ(Read(spoiled.status), kvref::kStatusBadRecord);
    EXPECT_EQ(Read(spoiled.contractVersion), 0u);

    // The fault covers one call. The failed call is what a caller must take to mean that the
    // driver has no such request.
    ReplyFault fail;
    fail.failCall = true;
    driver.SetFault(9, fail);
    query.contractVersion = 0;
    call = Send(9, &query);
    EXPECT_FALSE(call.ok) << "a driver without the query, as the check's fault shows it";
}

// Uses the largest bitmap request 1 accepts at granularity 1, so that placing the block below 4
// GiB and reading it to its end are both put to the test.
TEST(Snapshot, SitsAtAUsable32BitAddress) {
    const uint64_t sectors = 4194296; // the largest bitmap at granularity 1: 524287 bytes
    MonitorDriver driver(sectors);
    MonitorTagRecord start = kv::FreshRecord<MonitorTagRecord>();
    start.tag = 5;
    start.granularity = 1;
    uint32_t returned = 0, error = 0;
    ASSERT_TRUE(driver.Control(RequestCode(1), &start, sizeof start, &start, sizeof start, &returned, &error));
    // The first bit, one in the second byte, one in the middle (byte 262144) and the very last,
    // which is the top bit of byte 524286. A copy cut short or shifted would lose one of them.
    for (uint64_t sector : {uint64_t{0}, uint64_t{9}, uint64_t{2097152}, sectors - 1}) driver.RecordWrite(sector * 512, 512);

    MonitorBitmapRecord take = kv::FreshRecord<MonitorBitmapRecord>();
    ASSERT_TRUE(driver.Control(RequestCode(2), &take, sizeof take, &take, sizeof take, &returned, &error));
    EXPECT_EQ(returned, sizeof take);
    EXPECT_EQ(Read(take.magic), kv::kRecordMagic);
    EXPECT_EQ(Read(take.status), 0u);
    ASSERT_EQ(Read(take.bitmapSize), 524287u);
    ASSERT_NE(Read(take.bitmapAddress), 0u);
    // Rebuilt from the 32 bits alone, as a 32-bit caller would.
    const std::vector<uint8_t> copy(SnapshotAt(take), SnapshotAt(take) + take.bitmapSize);
    EXPECT_EQ(copy, driver.LiveBitmap());
    EXPECT_EQ(SetBits(copy), (std::vector<uint64_t>{0, 9, 2097152, sectors - 1}));
}

// The hand-back removes the snapshot's bits from the live bitmap except those written again since
// the copy. Here 1, 2 and 3 were copied, then 100, 3 and 5 written, so 3, 5 and 100 remain.
// Without a separate record of later writes the second write to 3 would be lost.
TEST_F(DriverTest, HandBackClearsWhatTheSnapshotHeldButNotLaterWrites) {
    Start(7);
    for (uint64_t s : {1, 2, 3}) WriteSector(s);
    const MonitorBitmapRecord take = Bitmap(2);
    EXPECT_EQ(Read(take.status), 0u);
    EXPECT_EQ(Read(take.bitmapSize), 125u);
    EXPECT_TRUE(driver.SnapshotOut());
    WriteSector(100); // after the copy, a later write lower than an earlier one
    WriteSector(3);   // written again after the copy
    WriteSector(5);
    EXPECT_EQ(SetBits(std::vector<uint8_t>(SnapshotAt(take), SnapshotAt(take) + 125)),
              (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(Live(), (std::vector<uint64_t>{1, 2, 3, 5, 100})) << "nothing cleared before the hand-back";

    const Call call = HandBack(take);
    EXPECT_TRUE(call.ok);
    EXPECT_EQ(call.returned, 0u);
    EXPECT_FALSE(driver.SnapshotOut());
    EXPECT_EQ(Live(), (std::vector<uint64_t>{3, 5, 100}));
}

// Taking a snapshot clears nothing, so a caller that dies before handing it back costs no bits:
// the next snapshot holds the old ones and the new. The replacement has another address, which is
// how the driver can tell a late hand-back of the first from the valid one.
TEST_F(DriverTest, ALostHandBackLosesNothing) {
    Start(7);
    WriteSector(1);
    const MonitorBitmapRecord first = Bitmap(2);
    WriteSector(2);
    const MonitorBitmapRecord second = Bitmap(2); // replaces the first
    EXPECT_NE(Read(first.bitmapAddress), Read(second.bitmapAddress));
    EXPECT_EQ(Live(), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(SetBits(std::vector<uint8_t>(SnapshotAt(second), SnapshotAt(second) + 125)),
              (std::vector<uint64_t>{1, 2}));

    // An address inside the snapshot is not enough; it must be the exact start that the reply
    // gave.
    MonitorBitmapRecord foreign = second;
    foreign.bitmapAddress += 1;
    // Other requests answer a wrong magic with a status, but a hand-back has no reply to put one
    // in, so the call itself fails.
    MonitorBitmapRecord noMagic = second;
    noMagic.magic = 0;
    for (const MonitorBitmapRecord &record : {first, foreign, noMagic}) {
        const Call call = HandBack(record);
        EXPECT_FALSE(call.ok);
        EXPECT_EQ(call.error, kvref::kErrorInvalidParameter);
        EXPECT_EQ(call.returned, 0u);
        EXPECT_TRUE(driver.SnapshotOut());
        EXPECT_EQ(Live(), (std::vector<uint64_t>{1, 2}));
    }
    EXPECT_TRUE(HandBack(second).ok);
    EXPECT_TRUE(Live().empty());
    // The first hand-back released the snapshot, so the same record names nothing now. Accepting
    // it again could wipe bits written since.
    EXPECT_EQ(HandBack(second).error, kvref::kErrorInvalidParameter) << "only once";
}

TEST_F(DriverTest, CountAndHandBackReachEveryWordAndTheLastPartialOne) {
    // 1000 bits: fifteen whole words and five bytes.
    Start(7);
    // Bits 0 and 63 are the ends of the first word, 64 starts the second, 500 lies in the middle,
    // and 999 is in the partial word that starts at bit 960.
    for (uint64_t s : {0, 63, 64, 500, 999}) WriteSector(s);
    EXPECT_EQ(Read(Bitmap(6).driverQword3), 5u);
    const MonitorBitmapRecord take = Bitmap(2);
    WriteSector(700);
    WriteSector(999); // again, after the copy
    // Five bits and the new 700 make six; 999 was set already, and writing it again does not count
    // twice.
    EXPECT_EQ(Read(Bitmap(6).driverQword3), 6u);
    ASSERT_TRUE(HandBack(take).ok);
    // 0, 63, 64 and 500 go because the snapshot held them. 999 was in it too but stays for its
    // second write, which shows that the later writes are honoured in the partial word as well.
    EXPECT_EQ(Live(), (std::vector<uint64_t>{700, 999}));

    driver.RecordWrite(0, kSectors * 512);
    EXPECT_EQ(Read(Bitmap(6).driverQword3), kSectors) << "full";
}

// Maps long enough to be counted in blocks of 64 words, over several blocks
// and with a partial last word, against a bit-by-bit count.
TEST(BitCounts, LongMapsCountLikeBits) {
    std::mt19937 random(5);
    for (size_t bytes : {size_t{511}, size_t{512}, size_t{4096}, size_t{5003}}) {
        std::vector<uint8_t> a(bytes), b(bytes);
        for (size_t i = 0; i < bytes; ++i) {
            a[i] = static_cast<uint8_t>(random());
            b[i] = static_cast<uint8_t>(random());
        }
        uint64_t set = 0, setAndClear = 0;
        for (size_t i = 0; i < bytes * 8; ++i) {
            // The shift binds tighter than the &, so each expression takes a single bit from its
            // map.
            const bool inA = a[i / 8] >> (i % 8) & 1, inB = b[i / 8] >> (i % 8) & 1;
            set += inA;
            setAndClear += inA && !inB;
        }
        EXPECT_EQ(kvhk_count_bits(a.data(), bytes), set) << bytes << " bytes";
        EXPECT_EQ(kvhk_count_and_not(a.data(), b.data(), bytes), setAndClear) << bytes << " bytes";
        // Maps with every bit set give the highest count each stage can reach, so a partial sum
        // that overflows its field shows here where random data, about half set, might not reach
        // it.
        const std::vector<uint8_t> full(bytes, 0xFF), clear(bytes, 0);
        EXPECT_EQ(kvhk_count_bits(full.data(), bytes), bytes * 8) << bytes << " bytes, full";
        EXPECT_EQ(kvhk_count_and_not(full.data(), clear.data(), bytes), bytes * 8) << bytes << " bytes, full";
    }
}

TEST_F(DriverTest, EachSnapshotHoldsOnlyItsOwnBits) {
    // The buffers and the record of later writes are kept from one snapshot to
    // the next: nothing of an earlier one may show through.
    Start(7);
    for (uint64_t s : {1, 2, 900}) WriteSector(s);
    const MonitorBitmapRecord first = Bitmap(2);
    // Goes into the record of later writes for the first snapshot. If that record were not emptied
    // when the second is taken, bit 3 would wrongly survive the second hand-back.
    WriteSector(3); // while the first is out
    ASSERT_TRUE(HandBack(first).ok);
    EXPECT_EQ(Live(), (std::vector<uint64_t>{3}));

    WriteSector(5);
    const MonitorBitmapRecord second = Bitmap(2);
    EXPECT_EQ(SetBits(std::vector<uint8_t>(SnapshotAt(second), SnapshotAt(second) + 125)),
              (std::vector<uint64_t>{3, 5}));
    WriteSector(4); // beside bit 3, after this copy
    ASSERT_TRUE(HandBack(second).ok);
    EXPECT_EQ(Live(), (std::vector<uint64_t>{4})) << "bit 3 was written before this snapshot, not after";

    // A replaced snapshot and its replacement never share an address, however often.
    MonitorBitmapRecord out = Bitmap(2);
    for (int i = 0; i < 3; ++i) {
        WriteSector(10 + i);
        const MonitorBitmapRecord next = Bitmap(2);
        EXPECT_NE(Read(next.bitmapAddress), Read(out.bitmapAddress));
        // The replaced record must fail each time; if an address came round again while its
        // successor was out, a late hand-back would clear bits its caller had not read.
        EXPECT_FALSE(HandBack(out).ok);
        out = next;
    }
    ASSERT_TRUE(HandBack(out).ok);
    EXPECT_TRUE(Live().empty());
}

// A snapshot belongs to the epoch it was taken in. Without an epoch the reply has a failure status
// and address 0, and both ending the epoch and starting another release a snapshot that is still
// out.
TEST_F(DriverTest, SnapshotNeedsAnEpochAndEndsWithIt) {
    MonitorBitmapRecord take = Bitmap(2);
    EXPECT_NE(take.status & 0xFFFFu, 0u);
    EXPECT_EQ(Read(take.bitmapAddress), 0u);
    EXPECT_FALSE(driver.SnapshotOut());

    Start(7);
    take = Bitmap(2);
    EXPECT_EQ(Simple(8), kv::kStatusOk);
    EXPECT_FALSE(driver.SnapshotOut());
    EXPECT_EQ(HandBack(take).error, kvref::kErrorInvalidParameter);

    Start(8);
    take = Bitmap(2);
    Start(9);
    EXPECT_FALSE(driver.SnapshotOut()) << "a new epoch drops the old epoch's snapshot";
}

// Request 4 drops the bits but keeps the epoch, its number and its snapshot. The earlier snapshot
// can still be handed back, and it must not take away bit 1, which was written again in between.
TEST_F(DriverTest, ClearEmptiesTheBitmapAndKeepsTracking) {
    EXPECT_EQ(Simple(4), kvref::kStatusNoEpoch);
    Start(7);
    WriteSector(1);
    const MonitorBitmapRecord take = Bitmap(2);
    EXPECT_EQ(Simple(4), kv::kStatusOk);
    EXPECT_TRUE(Live().empty());
    EXPECT_TRUE(driver.Tracking());
    EXPECT_EQ(driver.Epoch(), 1u);
    WriteSector(1);
    EXPECT_TRUE(HandBack(take).ok);
    EXPECT_EQ(Live(), (std::vector<uint64_t>{1})) << "written after the clear, so after the copy";
}

// Ending forgets the tag as well as the bitmap, so the same tag afterwards starts epoch 2 instead
// of continuing. The number is not reset, which lets a caller see that there was a break.
TEST_F(DriverTest, EndStopsTrackingAndFreesTheBitmap) {
    Start(7);
    WriteSector(1);
    EXPECT_EQ(Simple(8), kv::kStatusOk);
    EXPECT_FALSE(driver.EpochRunning());
    EXPECT_TRUE(driver.LiveBitmap().empty());
    EXPECT_EQ(Read(Bitmap(6).driverQword1), 0u) << "no tag outside an epoch";
    WriteSector(2);
    EXPECT_TRUE(driver.LiveBitmap().empty());
    EXPECT_EQ(Simple(8), kvref::kStatusNoEpoch);
    EXPECT_EQ(Read(Start(7).replyValue), 2u) << "the sequence goes on";
}

TEST_F(DriverTest, MalformedCallsFailAndChangeNothing) {
    // The log is off by default, and the check that a refused call is logged all the same needs it
    // on.
    driver.SetLogLimit(MonitorDriver::kDefaultLogLimit);
    Start(7);
    WriteSector(1);
    MonitorBitmapRecord buffer = kv::FreshRecord<MonitorBitmapRecord>(); // large enough for every record
    // Each size case is one byte short of its record: 52 for the tag, 8 for clear and end, 20 for
    // the length, 164 for the bitmap record and 32 for the query. The two null cases give a
    // non-zero size with no buffer, which is refused although null with size 0 is allowed.
    const struct {
        const char *why;
        uint32_t code, inSize, outSize;
        bool noIn, noOut;
    } cases[] = {
        {"request 0", 0x10700000u, 164, 164, false, false},
        {"request 10", 0x10700028u, 164, 164, false, false},
        {"query short", kvref::kRequest9Query, 31, 32, false, false},
        {"unaligned", 0x10700022u, 164, 164, false, false},
        {"other device", 0x20700020u, 164, 164, false, false},
        {"tag record short", RequestCode(1), 51, 52, false, false},
        {"tag reply short", RequestCode(1), 52, 51, false, false},
        {"clear short", RequestCode(4), 7, 8, false, false},
        {"length short", RequestCode(5), 19, 20, false, false},
        {"info reply short", RequestCode(6), 164, 163, false, false},
        {"pause short", RequestCode(7), 163, 164, false, false},
        {"end, no input", RequestCode(8), 8, 8, true, false},
        {"end, no output", RequestCode(8), 8, 8, false, true},
        {"hand-back short", RequestCode(3), 163, 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        driver.ClearLog();
        const std::vector<uint8_t> before = Bytes(buffer);
        // The starting values differ from the expected ones, so the checks prove that a refused
        // call sets both the error and the count.
        uint32_t returned = 0xEEEE, error = 0;
        EXPECT_FALSE(driver.Control(c.code, c.noIn ? nullptr : &buffer, c.inSize, c.noOut ? nullptr : &buffer,
                                    c.outSize, &returned, &error));
        EXPECT_EQ(error, kvref::kErrorInvalidParameter);
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(Bytes(buffer), before) << "no reply written";
        EXPECT_EQ(driver.Log().size(), 1u) << "logged all the same";
        EXPECT_TRUE(driver.Tracking());
        EXPECT_EQ(driver.Epoch(), 1u);
        EXPECT_EQ(Live(), (std::vector<uint64_t>{1}));
    }
}

// The reply may go to a buffer other than the input. It is written at its own length of 164, so
// the last 36 of the 200 bytes keep their fill, and the input stays as sent.
TEST_F(DriverTest, ReplyGoesToTheOutputBufferWhenItIsAnother) {
    Start(7);
    const MonitorBitmapRecord in = kv::FreshRecord<MonitorBitmapRecord>();
    std::vector<uint8_t> out(200, 0xCC);
    uint32_t returned = 0, error = 0;
    ASSERT_TRUE(driver.Control(RequestCode(6), &in, sizeof in, out.data(), 200, &returned, &error));
    EXPECT_EQ(returned, 164u);
    EXPECT_EQ(Bytes(in), Bytes(kv::FreshRecord<MonitorBitmapRecord>())) << "input untouched";
    MonitorBitmapRecord reply;
    // Copied out because the byte buffer promises no particular alignment or type for the record.
    memcpy(&reply, out.data(), sizeof reply);
    EXPECT_EQ(Read(reply.magic), kv::kRecordMagic);
    EXPECT_EQ(Read(reply.driverQword1), 7u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 164, out.end()), std::vector<uint8_t>(36, 0xCC));

    // An output buffer of no size is not written.
    std::vector<uint8_t> none(200, 0xCC);
    // Size 0 means that no reply is wanted, even with a valid pointer. It is not treated as a
    // buffer too small, which would fail the call.
    ASSERT_TRUE(driver.Control(RequestCode(6), &in, sizeof in, none.data(), 0, &returned, &error));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(none, std::vector<uint8_t>(200, 0xCC));

    // No output buffer at all: acted on, nothing answered.
    const MonitorSimpleRecord end = kv::FreshRecord<MonitorSimpleRecord>();
    EXPECT_TRUE(driver.Control(RequestCode(8), &end, sizeof end, nullptr, 0, &returned, &error));
    EXPECT_EQ(returned, 0u);
    EXPECT_FALSE(driver.EpochRunning());
}

// A wrong magic is a fault in the record, not in the call: the call succeeds with the full count
// and a failure status, and the magic is not repaired. Nothing else happens, so tag, tracking and
// bits stay and no snapshot is taken.
TEST_F(DriverTest, WrongMagicIsAnsweredButNotActedOn) {
    Start(7);
    WriteSector(1);
    const uint32_t wrong = kv::kRecordMagic + 1;
    MonitorTagRecord tag = kv::FreshRecord<MonitorTagRecord>();
    tag.magic = wrong;
    // Everything but the magic is valid here, so a driver that skipped that check would switch to
    // tag 8 and be caught below.
    tag.tag = 8;
    tag.granularity = 1;
    const Call tagCall = Send(1, &tag);
    MonitorBitmapRecord take = kv::FreshRecord<MonitorBitmapRecord>(), pause = take;
    take.magic = pause.magic = wrong;
    pause.invertedFlag = 1;
    const Call takeCall = Send(2, &take), pauseCall = Send(7, &pause);
    MonitorSimpleRecord clear = kv::FreshRecord<MonitorSimpleRecord>(), end = clear;
    clear.magic = end.magic = wrong;
    const Call clearCall = Send(4, &clear), endCall = Send(8, &end);
    MonitorLengthRecord length = kv::FreshRecord<MonitorLengthRecord>();
    length.magic = wrong;
    const Call lengthCall = Send(5, &length);

    const struct {
        Call call;
        uint32_t size, magic, status;
    } replies[] = {
        {tagCall, 52, tag.magic, tag.status},        {takeCall, 164, take.magic, take.status},
        {pauseCall, 164, pause.magic, pause.status}, {clearCall, 8, clear.magic, clear.reserved4},
        {endCall, 8, end.magic, end.reserved4},      {lengthCall, 20, length.magic, length.reserved4},
    };
    for (const auto &r : replies) {
        EXPECT_TRUE(r.call.ok);
        EXPECT_EQ(r.call.returned, r.size);
        EXPECT_EQ(r.magic, wrong) << "left as it came";
        EXPECT_NE(r.status & 0xFFFFu, 0u);
    }
    // The length is withheld as well, so a caller that ignores the status does not come away with
    // a plausible value.
    EXPECT_EQ(Read(length.volumeLength), 0u);
    EXPECT_EQ(driver.Tag(), 7u);
    EXPECT_TRUE(driver.Tracking());
    EXPECT_FALSE(driver.SnapshotOut());
    EXPECT_EQ(Live(), (std::vector<uint64_t>{1}));
}

// Request 5 serves as the subject because it needs no epoch and changes nothing, so each row
// differs from the first by its fault alone. A failure without an error of its own gives 31, and
// the reply and count are still complete unless the fault spoils them too.
TEST_F(DriverTest, EachFaultSpoilsOnlyItsPartOfTheReply) {
    auto fault = [](void (*set)(ReplyFault &)) {
        ReplyFault f;
        set(f);
        return f;
    };
    const struct {
        const char *why;
        ReplyFault fault;
        bool ok;
        uint32_t error, returned, magic, status;
        uint64_t length;
    } cases[] = {
        {"none", {}, true, 0xEEEE, 20, kv::kRecordMagic, 0, kSectors},
        {"fail", fault([](ReplyFault &f) { f.failCall = true; }), false, 31, 20, kv::kRecordMagic, 0, kSectors},
        {"fail, own error", fault([](ReplyFault &f) { f.failCall = true; f.error = 1117; }), false, 1117, 20,
         kv::kRecordMagic, 0, kSectors},
        {"fail, count as the caller had it", fault([](ReplyFault &f) { f.failCall = f.keepReturned = true; }), false,
         31, 0xEEEE, kv::kRecordMagic, 0, kSectors},
        {"count kept only by a failure", fault([](ReplyFault &f) { f.keepReturned = true; }), true, 0xEEEE, 20,
         kv::kRecordMagic, 0, kSectors},
        {"no magic", fault([](ReplyFault &f) { f.dropMagic = true; }), true, 0xEEEE, 20, 0, 0, kSectors},
        {"short", fault([](ReplyFault &f) { f.overrideReturned = true; f.returned = 19; }), true, 0xEEEE, 19,
         kv::kRecordMagic, 0, kSectors},
        {"status", fault([](ReplyFault &f) { f.overrideStatus = true; f.status = 0xDEADBEEF; }), true, 0xEEEE, 20,
         kv::kRecordMagic, 0xDEADBEEF, kSectors},
        {"length", fault([](ReplyFault &f) { f.overrideLength = true; f.length = 1ull << 40; }), true, 0xEEEE, 20,
         kv::kRecordMagic, 0, 1ull << 40},
        {"bitmap size: not a length reply", fault([](ReplyFault &f) { f.overrideBitmapSize = true; f.bitmapSize = 9; }),
         true, 0xEEEE, 20, kv::kRecordMagic, 0, kSectors},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Set once per case and used up by the one call that follows, so no fault carries over
        // into the next row.
        driver.SetFault(5, c.fault);
        MonitorLengthRecord record = kv::FreshRecord<MonitorLengthRecord>();
        const Call call = Send(5, &record);
        EXPECT_EQ(call.ok, c.ok);
        EXPECT_EQ(call.error, c.error);
        EXPECT_EQ(call.returned, c.returned);
        EXPECT_EQ(Read(record.magic), c.magic);
        EXPECT_EQ(Read(record.reserved4), c.status);
        EXPECT_EQ(Read(record.volumeLength), c.length);
    }
}

// The size given is 2^32 + 125. Cut to 32 bits it would look like the true 125, so this value
// shows whether a reader keeps all 64 bits.
TEST_F(DriverTest, BitmapSizeFaultLeavesTheRealSnapshot) {
    Start(7);
    WriteSector(9);
    ReplyFault size;
    size.overrideBitmapSize = true;
    size.bitmapSize = 0x100000000ull + 125;
    driver.SetFault(6, size);
    driver.SetFault(2, size);
    EXPECT_EQ(Read(Bitmap(6).bitmapSize), 0x100000000ull + 125);
    const MonitorBitmapRecord take = Bitmap(2);
    EXPECT_EQ(Read(take.bitmapSize), 0x100000000ull + 125);
    // Sector 9 is bit 1 of byte 1, so the memory is the genuine snapshot whatever size the reply
    // claims.
    EXPECT_EQ(SnapshotAt(take)[1], 0x02);
    EXPECT_TRUE(HandBack(take).ok) << "the address alone names the snapshot";
    EXPECT_TRUE(Live().empty());
}

// The fault is applied after the request has been carried out. A caller that sees a failed start
// may therefore have an epoch running, and after a failed hand-back the snapshot is gone and its
// bits cleared, so repeating either is not the same as doing it for the first time.
TEST_F(DriverTest, AFailedCallHasStillBeenActedOn) {
    ReplyFault failed;
    failed.failCall = true;
    driver.SetFault(1, failed);
    MonitorTagRecord start = kv::FreshRecord<MonitorTagRecord>();
    start.tag = 7;
    start.granularity = 1;
    const Call call = Send(1, &start);
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.returned, 52u);
    EXPECT_EQ(Read(start.replyValue), 1u) << "a full reply";
    EXPECT_TRUE(driver.Tracking());

    WriteSector(1);
    const MonitorBitmapRecord take = Bitmap(2);
    driver.SetFault(3, failed);
    EXPECT_FALSE(HandBack(take).ok);
    EXPECT_FALSE(driver.SnapshotOut());
    EXPECT_TRUE(Live().empty());
}

#ifndef _WIN32
// The stand-in's volumes reach the driver through StandInTarget: a count the
// driver leaves alone (a failed call, as Wine answers it) reaches the caller
// as the caller had it.
TEST_F(DriverTest, TheStandInPassesTheCountTheDriverLeft) {
    kvref::StandInTarget target(&driver);
    ReplyFault keep;
    keep.failCall = keep.keepReturned = true;
    driver.SetFault(5, keep);
    MonitorLengthRecord record = kv::FreshRecord<MonitorLengthRecord>();
    DWORD returned = 0xEEEE, error = 0;
    EXPECT_FALSE(target.Control(kv::RequestCode(5), &record, sizeof record, &record, sizeof record, &returned, &error));
    EXPECT_EQ(returned, 0xEEEEu);
    EXPECT_EQ(error, 31u);
    // The fault is used up, so the same call now succeeds and its count replaces the 0xEEEE left
    // from before.
    EXPECT_TRUE(target.Control(kv::RequestCode(5), &record, sizeof record, &record, sizeof record, &returned, &error));
    EXPECT_EQ(returned, 20u);
}
#endif

// Faults for a request form a queue. Here the first serves two calls, the second one call by
// default, and the third has a count of 0 and adds nothing, so the statuses come out as 1, 1, 2
// and then 0.
TEST_F(DriverTest, FaultsCountDownPerRequestInTheOrderSet) {
    auto status = [](uint32_t value) {
        ReplyFault f;
        f.overrideStatus = true;
        f.status = value;
        return f;
    };
    auto lengthStatus = [this] {
        MonitorLengthRecord record = kv::FreshRecord<MonitorLengthRecord>();
        Send(5, &record);
        return record.reserved4;
    };
    Start(7);
    driver.SetFault(5, status(1), 2);
    driver.SetFault(5, status(2));
    driver.SetFault(5, status(3), 0); // nothing
    driver.SetFault(9, status(4), -1); // no such request
    EXPECT_EQ(Read(Bitmap(6).status), 0u) << "another request is not touched";
    EXPECT_EQ(lengthStatus(), 1u);
    EXPECT_EQ(lengthStatus(), 1u);
    EXPECT_EQ(lengthStatus(), 2u);
    EXPECT_EQ(lengthStatus(), 0u);

    // A count of -1 does not run down; the fault stays until ClearFaults removes it.
    driver.SetFault(5, status(5), -1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lengthStatus(), 5u);
    driver.ClearFaults();
    EXPECT_EQ(lengthStatus(), 0u);
}

// Without a limit set the driver stores nothing and uses no log memory. Setting one later does not
// bring back earlier requests, so the first entry is the second Start.
TEST_F(DriverTest, LogIsKeptOnlyOnceAsked) {
    EXPECT_EQ(driver.LogLimit(), 0u);
    Start(1);
    EXPECT_TRUE(driver.Log().empty());
    EXPECT_EQ(driver.LogBytes(), 0u);
    driver.SetLogLimit(MonitorDriver::kDefaultLogLimit);
    Start(1);
    ASSERT_EQ(driver.Log().size(), 1u);
    EXPECT_EQ(driver.Log()[0].code, RequestCode(1));
}

TEST_F(DriverTest, LogKeepsEveryRecordAsReceived) {
    driver.SetLogLimit(MonitorDriver::kDefaultLogLimit);
    MonitorTagRecord start = kv::FreshRecord<MonitorTagRecord>();
    start.tag = 0x0102030405060708ull;
    start.granularity = 1;
    // Taken before sending, because the reply lands in the same record and would change what it is
    // compared with.
    const std::vector<uint8_t> sent = Bytes(start);
    Send(1, &start);
    ASSERT_EQ(Read(start.replyValue), 1u);
    const MonitorBitmapRecord take = Bitmap(2);
    HandBack(take);
    // An unknown request with three bytes of input is refused but still logged with its exact
    // bytes. The call after it has no input at all and is logged with an empty one.
    const uint8_t junk[3] = {1, 2, 3};
    uint32_t returned, error;
    driver.Control(0x10700028u, junk, 3, nullptr, 0, &returned, &error);
    driver.Control(RequestCode(8), nullptr, 0, nullptr, 0, &returned, &error);

    const std::vector<kvref::LoggedRequest> &log = driver.Log();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].code, RequestCode(1));
    EXPECT_EQ(log[0].input, sent) << "before the reply overwrote it";
    EXPECT_EQ(log[0].outSize, 52u);
    EXPECT_EQ(log[1].input, Bytes(kv::FreshRecord<MonitorBitmapRecord>()));
    EXPECT_EQ(log[2].code, RequestCode(3));
    // The hand-back's input is the snapshot's reply sent back unchanged, so the log shows which
    // address was released.
    EXPECT_EQ(log[2].input, Bytes(take));
    EXPECT_EQ(log[2].outSize, 0u);
    EXPECT_EQ(log[3].code, 0x10700028u);
    EXPECT_EQ(log[3].input, std::vector<uint8_t>(junk, junk + 3));
    EXPECT_EQ(log[4].code, RequestCode(8));
    EXPECT_TRUE(log[4].input.empty());
    driver.ClearLog();
    EXPECT_TRUE(driver.Log().empty());
}

// The log may drop old entries in batches: after it has filled, its size may lie anywhere from
// half the limit to the limit, provided that what remains is the newest run without gaps.
TEST_F(DriverTest, LogKeepsTheLatestRecordsInBoundedMemory) {
    auto info = [this](uint32_t mark) {
        MonitorBitmapRecord record = kv::FreshRecord<MonitorBitmapRecord>();
        record.invertedFlag = mark; // tells the records apart
        Send(6, &record);
    };
    const size_t limit = MonitorDriver::kDefaultLogLimit;
    driver.SetLogLimit(limit);
    ASSERT_EQ(driver.LogLimit(), limit);
    for (uint32_t i = 0; i < 3 * limit; ++i) info(i);
    ASSERT_LE(driver.Log().size(), limit);
    ASSERT_GE(driver.Log().size(), limit / 2);
    for (size_t i = 0; i < driver.Log().size(); ++i) {
        // The last mark sent was 3 * limit - 1, so with n entries kept, entry i must carry 3 *
        // limit - n + i. With a full log the oldest would be 2 * limit.
        const uint32_t want = static_cast<uint32_t>(3 * limit - driver.Log().size() + i);
        ASSERT_EQ(driver.Log()[i].input, Bytes([&] {
                      MonitorBitmapRecord r = kv::FreshRecord<MonitorBitmapRecord>();
                      r.invertedFlag = want;
                      return r;
                  }()))
            << "record " << i << ": the latest, in order";
    }
    const size_t bytes = driver.LogBytes();
    for (uint32_t i = 0; i < 3 * limit; ++i) info(i);
    EXPECT_EQ(driver.LogBytes(), bytes) << "no growth once full";

    // A limit of 0 discards what was kept and gives the memory back as well, so LogBytes returns
    // to 0 even after the log had been full.
    driver.SetLogLimit(0);
    info(1);
    EXPECT_TRUE(driver.Log().empty());
    EXPECT_EQ(driver.LogBytes(), 0u);
    driver.SetLogLimit(2);
    for (uint32_t i = 0; i < 5; ++i) info(i);
    EXPECT_LE(driver.Log().size(), 2u);
    // Byte 8 of the input is the low byte of invertedFlag, where info puts its mark. The marks ran
    // from 0 to 4, so 4 shows that the newest request is the last entry even under a tiny limit.
    EXPECT_EQ(driver.Log().back().input[8], 4u);
}

} // namespace
