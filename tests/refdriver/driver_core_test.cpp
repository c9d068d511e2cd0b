// One set of decisions (refdriver/driver_core.h) over two stores: the same
// requests and writes, sent to the in-process driver and to a machine's
// shared driver, give the same replies byte for byte (the snapshot's address
// aside) and leave the same live bitmap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "monitor/driver/records.h"
#include "refdriver/driver_core.h"
#include "refdriver/monitor_driver.h"
#include "refdriver/shared_driver.h"
#include "refdriver/version_query.h"
#include "tests/support/driver_request.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kVolume = 4 << 20; // bytes: 8192 sectors, a bitmap of 1 KiB at granularity 1

using Reply = kvtest::DriverReply;

Reply Send(kvref::RequestTarget &driver, int request, const void *record, uint32_t size) {
    return kvtest::SendRequest(driver, kv::RequestCode(request), record, size);
}

class DriverCoreTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv-driver-core-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        const std::string path = (dir_ / "driver.state").string();
        std::string error;
        ASSERT_TRUE(kvref::SharedDriver::Create(path, kVolume, 512, &error)) << error;
        shared_ = kvref::SharedDriver::Open(path, &error);
        ASSERT_TRUE(shared_) << error;
    }
    void TearDown() override {
        shared_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
    kvref::MonitorDriver local_{kVolume / 512};
    std::unique_ptr<kvref::SharedDriver> shared_;
};

TEST_F(DriverCoreTest, BothStoresAnswerAlike) {
    std::mt19937_64 rng(5);
    auto below = [&](uint64_t n) { return rng() % n; };
    const uint32_t granularities[] = {1, 2, 8, 3, 0, 16384};
    // Each driver's last request 2 reply, to hand back from its own.
    Reply takenLocal{}, takenShared{};
    bool out = false;
    int compared = 0, handedBack = 0, refused = 0;
    for (int step = 0; step < 20000; ++step) {
        SCOPED_TRACE(step);
        const uint64_t pick = below(20);
        if (pick < 7) {
            const uint64_t offset = below(kVolume + 4096), length = below(9000);
            local_.RecordWrite(offset, length);
            shared_->RecordWrite(offset, length);
        } else if (pick < 9 && takenLocal.ok) {
            // Request 3 with each driver's last request 2 reply; now and then
            // a wrong address or a lost magic, and after a hand-back or a new
            // epoch a stale one, which both refuse.
            Reply a = takenLocal, b = takenShared;
            const uint64_t spoil = below(6);
            if (spoil == 0) a.record.bitmapAddress ^= 0x1000, b.record.bitmapAddress ^= 0x1000;
            if (spoil == 1) a.record.magic = b.record.magic = 0;
            const Reply ra = Send(local_, 3, &a.record, sizeof a.record);
            const Reply rb = Send(*shared_, 3, &b.record, sizeof b.record);
            ASSERT_EQ(ra.ok, rb.ok);
            ASSERT_EQ(ra.error, rb.error);
            ASSERT_EQ(ra.returned, rb.returned);
            ASSERT_EQ(ra.ok, out && spoil > 1) << "only the snapshot out is handed back, as it was given";
            (ra.ok ? handedBack : refused)++;
            if (ra.ok) out = false;
        } else {
            int request = static_cast<int>(1 + below(8));
            if (request == 3) request = 2;
            kv::MonitorBitmapRecord record = kv::FreshRecord<kv::MonitorBitmapRecord>();
            uint32_t size = kvref::RecordSize(request);
            if (request == 1) {
                kv::MonitorTagRecord tag = kv::FreshRecord<kv::MonitorTagRecord>();
                tag.tag = 1 + below(3);
                tag.granularity = granularities[below(6)];
                memcpy(&record, &tag, sizeof tag);
            } else if (request == 7) {
                record.invertedFlag = static_cast<uint32_t>(below(3));
            }
            if (below(12) == 0) record.magic = 0;
            Reply a = Send(local_, request, &record, size), b = Send(*shared_, request, &record, size);
            ASSERT_EQ(a.ok, b.ok);
            ASSERT_EQ(a.returned, b.returned);
            if (request == 2 && a.record.status == kv::kStatusOk) {
                // Packed fields are copied out: a reference to one may be misaligned.
                const uint64_t bytes = a.record.bitmapSize, bytesB = b.record.bitmapSize;
                ASSERT_EQ(bytes, bytesB);
                const auto *pa = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(a.record.bitmapAddress));
                const auto *pb = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(b.record.bitmapAddress));
                ASSERT_TRUE(std::equal(pa, pa + bytes, pb));
                takenLocal = a, takenShared = b, out = true;
            }
            if (!local_.SnapshotOut()) out = false; // a new epoch or its end took it back
            a.record.bitmapAddress = b.record.bitmapAddress = 0;
            ASSERT_EQ(memcmp(&a.record, &b.record, size), 0) << "request " << request;
            ++compared;
        }
        const kvref::SharedDriver::Status status = shared_->ReadStatus();
        ASSERT_EQ(local_.LiveBitmap(), status.live) << "the live bitmaps part";
        ASSERT_EQ(local_.SnapshotOut(), status.header.snapshotOut != 0);
    }
    // Every kind of answer was met.
    EXPECT_GT(compared, 8000);
    EXPECT_GT(handedBack, 100);
    EXPECT_GT(refused, 100) << "stale, foreign and magic-less hand-backs";
}

// A snapshot of another process (an address this one never got) is refused,
// though one of the same epoch is out.
TEST_F(DriverCoreTest, SharedStoreRefusesAnotherProcesssSnapshot) {
    kv::MonitorTagRecord start = kv::FreshRecord<kv::MonitorTagRecord>();
    start.tag = 9;
    start.granularity = 1;
    const uint32_t started = Send(*shared_, 1, &start, sizeof start).record.status;
    ASSERT_EQ(started, kv::kStatusOk);
    kv::MonitorBitmapRecord take = kv::FreshRecord<kv::MonitorBitmapRecord>();
    const Reply taken = Send(*shared_, 2, &take, sizeof take);
    const uint32_t status = taken.record.status;
    ASSERT_EQ(status, kv::kStatusOk);
    std::string error;
    std::unique_ptr<kvref::SharedDriver> other = kvref::SharedDriver::Open((dir_ / "driver.state").string(), &error);
    ASSERT_TRUE(other) << error;
    EXPECT_FALSE(Send(*other, 3, &taken.record, sizeof taken.record).ok) << "another process's address";
    kv::MonitorBitmapRecord foreign = taken.record;
    foreign.bitmapAddress = 0x1000;
    EXPECT_FALSE(Send(*shared_, 3, &foreign, sizeof foreign).ok);
    EXPECT_TRUE(Send(*shared_, 3, &taken.record, sizeof taken.record).ok);
}

uint32_t StartTag(kvref::RequestTarget &driver, uint64_t tag) {
    kv::MonitorTagRecord start = kv::FreshRecord<kv::MonitorTagRecord>();
    start.tag = tag;
    start.granularity = 1;
    return Send(driver, 1, &start, sizeof start).record.status;
}
Reply Bitmap(kvref::RequestTarget &driver, int request, uint32_t invertedFlag = 0) {
    kv::MonitorBitmapRecord r = kv::FreshRecord<kv::MonitorBitmapRecord>();
    r.invertedFlag = invertedFlag;
    return Send(driver, request, &r, sizeof r);
}
void Simple(kvref::RequestTarget &driver, int request) {
    const kv::MonitorSimpleRecord r = kv::FreshRecord<kv::MonitorSimpleRecord>();
    Send(driver, request, &r, sizeof r);
}
bool Missed(kvref::RequestTarget &driver) {
    return (Bitmap(driver, 6).record.driverDword2 & kv::kStateMissedWrites) != 0;
}
bool TakeAndHandBack(kvref::RequestTarget &driver) {
    const Reply taken = Bitmap(driver, 2);
    return taken.ok && taken.record.status == kv::kStatusOk &&
           Send(driver, 3, &taken.record, sizeof taken.record).ok;
}

// A host reads request 6 with nothing missed; another caller (here another
// process's driver on the same state) pauses, a write goes untracked, and
// tracking resumes or the bits are cleared; the host then takes and hands
// back its snapshot. Its next request 6 must still say that writes were
// missed, on either store.
TEST_F(DriverCoreTest, WriteMissedBeforeTheHostsHandBackIsReportedNext) {
    std::string error;
    std::unique_ptr<kvref::SharedDriver> other = kvref::SharedDriver::Open((dir_ / "driver.state").string(), &error);
    ASSERT_TRUE(other) << error;
    struct Store {
        const char *name;
        kvref::RequestTarget &host, &other;
        std::function<void(uint64_t)> write;
    } stores[] = {{"in process", local_, local_, [&](uint64_t at) { local_.RecordWrite(at, 512); }},
                  {"shared", *shared_, *other, [&](uint64_t at) { other->RecordWrite(at, 512); }}};
    for (const Store &store : stores) {
        const struct {
            const char *name;
            std::function<void()> between;
        } cases[] = {
            {"a paused write", [&] { Bitmap(store.other, 7, 1), store.write(0), Bitmap(store.other, 7, 0); }},
            {"a clear", [&] { Simple(store.other, 4); }},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(store.name) + ", " + c.name);
            ASSERT_EQ(StartTag(store.host, 3), kv::kStatusOk);
            store.write(4096);
            EXPECT_FALSE(Missed(store.host));
            c.between();
            ASSERT_TRUE(TakeAndHandBack(store.host));
            EXPECT_TRUE(Missed(store.host)) << "the host's hand-back cleared a bit no request 6 had shown";
            ASSERT_TRUE(TakeAndHandBack(store.host));
            EXPECT_FALSE(Missed(store.host)) << "reported, then handed back";
            Simple(store.host, 8);
        }
    }
}

// Request 9 on each store: the core's bit on both, persistence and the
// marking of trims only where the machine gives them.
TEST_F(DriverCoreTest, VersionQueryNamesEachStoresCapabilities) {
    const struct {
        kvref::RequestTarget &driver;
        uint32_t capabilities;
    } cases[] = {{local_, kvref::kCapMissedReported},
                 {*shared_, kvref::kCapMissedReported | kvref::kCapPersistsEpoch | kvref::kCapMarksTrims}};
    for (const auto &c : cases) {
        kvref::QueryRecord query{};
        query.magic = kv::kRecordMagic;
        const Reply reply = kvtest::SendRequest(c.driver, kvref::kRequest9Query, &query, sizeof query);
        memcpy(&query, &reply.record, sizeof query);
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.returned, sizeof query);
        EXPECT_EQ(query.status, 0u);
        EXPECT_EQ(query.contractVersion, kvref::kContractVersion);
        EXPECT_EQ(query.capabilities, c.capabilities);
        EXPECT_EQ(query.driverVersion, uint32_t(KESTROVAN_VERSION));
    }
}

// A machine made before the report fields (version 1: the header ends at
// 680) opens, keeps its epoch and bits, and holds a missed bit until a
// request 6 reports it, whatever the bytes past the old header held.
TEST_F(DriverCoreTest, StateFileOfTheOlderVersionStillWorks) {
    ASSERT_EQ(StartTag(*shared_, 5), kv::kStatusOk);
    shared_->RecordWrite(8192, 512);
    Bitmap(*shared_, 7, 1);
    shared_->RecordWrite(0, 512);
    Bitmap(*shared_, 7, 0);
    ASSERT_TRUE(Missed(*shared_)); // reported: a version 2 file would clear it at the next hand-back
    const kvref::machine::StateHeader before = shared_->ReadStatus().header;
    shared_.reset();
    const std::string path = (dir_ / "driver.state").string();
    {
        // The older layout: version 1, nothing past its 680 header bytes
        // but what a version 1 program left (never written, zero; here junk
        // that must not be read as a report).
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        const uint32_t version = 1;
        file.seekp(8);
        file.write(reinterpret_cast<const char *>(&version), sizeof version);
        const uint32_t junk[2] = {1, 1};
        file.seekp(680);
        file.write(reinterpret_cast<const char *>(junk), sizeof junk);
        ASSERT_TRUE(file.good());
    }
    std::string error;
    shared_ = kvref::SharedDriver::Open(path, &error);
    ASSERT_TRUE(shared_) << error;
    const kvref::SharedDriver::Status after = shared_->ReadStatus();
    EXPECT_EQ(after.header.version, kvref::machine::kStateVersion) << "brought to this version";
    EXPECT_EQ(after.header.epoch, before.epoch);
    EXPECT_EQ(after.header.tag, 5u);
    EXPECT_EQ(after.setBits, 1u);
    EXPECT_EQ(after.header.missed, 1u);
    EXPECT_EQ(StartTag(*shared_, 5), kv::kStatusContinued);
    ASSERT_TRUE(TakeAndHandBack(*shared_));
    EXPECT_TRUE(Missed(*shared_)) << "a report the older file cannot vouch for";
    ASSERT_TRUE(TakeAndHandBack(*shared_));
    EXPECT_FALSE(Missed(*shared_));
}

} // namespace
