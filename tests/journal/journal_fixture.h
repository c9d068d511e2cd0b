// The change journal's tests: a journal file on drive Q: (the stand-in
// natively, Wine's drive under Windows), info records as the reference driver
// gives them, and bitmaps as bit lists.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "kestrovan/hostkit.h"
#include "tests/platform/platform_fixture.h"

namespace kvjtest {

constexpr uint64_t kSectors = 3 * 4096 * 8; // 3 KiB of bitmap at granularity 1: a record spans sectors
constexpr uint64_t kTag = 0x5EED0000CAFEull;
constexpr uint32_t kEpoch = 4;

inline uint64_t BitmapBytesFor(uint64_t sectors, uint32_t granularity) {
    const uint64_t blocks = (sectors + granularity - 1) / granularity;
    return (blocks + 7) / 8;
}

// An info record as GetMonitorBitmapInfo gives it.
inline MonitorBitmapInfo Info(uint64_t tag = kTag, uint32_t epoch = kEpoch, uint32_t granularity = 1,
                              uint64_t sectors = kSectors, uint32_t flags = 3) {
    MonitorBitmapInfo info = {};
    info.driverQword1 = tag;
    info.driverQword2 = sectors;
    info.driverDword1 = granularity;
    info.bitmapSize = BitmapBytesFor(sectors, granularity != 0 ? granularity : 1);
    info.driverDword2 = flags;
    info.driverDword3 = epoch;
    return info;
}

inline std::vector<uint8_t> Bits(std::initializer_list<uint64_t> set, uint64_t bytes = BitmapBytesFor(kSectors, 1)) {
    std::vector<uint8_t> bitmap(bytes, 0);
    for (uint64_t bit : set) bitmap[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    return bitmap;
}

inline std::vector<uint8_t> Union(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    if (a.size() < b.size()) a.resize(b.size(), 0);
    for (size_t i = 0; i < b.size(); ++i) a[i] |= b[i];
    return a;
}

// Whether every bit of `need` is set in `have` (`have` may be longer).
inline bool Covers(const uint8_t *have, size_t haveBytes, const std::vector<uint8_t> &need) {
    for (size_t i = 0; i < need.size(); ++i) {
        const uint8_t got = i < haveBytes && have != nullptr ? have[i] : 0;
        if ((got & need[i]) != need[i]) return false;
    }
    return true;
}

inline std::vector<uint8_t> PendingBits(const kvhk_pending &p) {
    return p.bitmap != nullptr ? std::vector<uint8_t>(p.bitmap, p.bitmap + p.bitmap_bytes) : std::vector<uint8_t>();
}

class JournalTest : public kvwtest::VolumeTest {
protected:
    const std::string path = "Q:\\volume-c.kvj";
    const std::string file = "volume-c.kvj"; // the same, as the host folder names it

    void TearDown() override {
        kvhk_journal_close(journal);
        journal = nullptr;
        kvwtest::VolumeTest::TearDown();
    }
    void Open() {
        kvhk_journal_close(journal);
        journal = nullptr;
        ASSERT_EQ(kvhk_journal_open(path.c_str(), &journal), KVHK_OK);
    }
    // A hand-back: begin, then record.
    int Record(const MonitorBitmapInfo &info, const std::vector<uint8_t> &bitmap) {
        const int begun = kvhk_journal_begin(journal);
        if (begun != KVHK_OK) return begun;
        return kvhk_journal_record(journal, &info, bitmap.data(), static_cast<uint32_t>(bitmap.size()));
    }
    kvhk_pending Pending() {
        kvhk_pending p = {};
        EXPECT_EQ(kvhk_journal_pending(journal, &p), KVHK_OK);
        return p;
    }
    // Records `info` with `bitmap`, reads the pending set and acknowledges it.
    void RecordAndAcknowledge(const MonitorBitmapInfo &info, const std::vector<uint8_t> &bitmap) {
        ASSERT_EQ(Record(info, bitmap), KVHK_OK);
        ASSERT_EQ(kvhk_journal_acknowledge(journal, Pending().sequence), KVHK_OK);
    }

    kvhk_journal *journal = nullptr;
};

} // namespace kvjtest
