// The change journal's promises, through its C interface, on both builds:
// the pending set is the union of every unacknowledged record and survives
// reopening; an acknowledgement forgets only what the pending read it names
// had seen; every reason for a full copy arises from what causes it, stays
// until a backup after it is acknowledged, and is read back after reopening.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "hostkit/journal_format.h"
#include "tests/journal/journal_fixture.h"

namespace kvjtest {
namespace {

TEST_F(JournalTest, ANewJournalAsksForAFullCopyUntilABackupAfterItsFirstRecord) {
    Open();
    kvhk_pending p = Pending();
    EXPECT_EQ(p.reason, KVHK_REASON_NO_JOURNAL);
    EXPECT_EQ(p.bitmap, nullptr);
    EXPECT_EQ(p.has_info, 0);
    // An acknowledgement before anything is recorded vouches for nothing:
    // the driver's bits from before the journal are unknown to it.
    ASSERT_EQ(kvhk_journal_acknowledge(journal, p.sequence), KVHK_OK);
    EXPECT_EQ(Pending().reason, KVHK_REASON_NO_JOURNAL);
    ASSERT_EQ(Record(Info(), Bits({5})), KVHK_OK);
    p = Pending();
    EXPECT_EQ(p.reason, KVHK_REASON_NO_JOURNAL);
    ASSERT_EQ(kvhk_journal_acknowledge(journal, p.sequence), KVHK_OK);
    p = Pending();
    EXPECT_EQ(p.reason, KVHK_REASON_NONE);
    EXPECT_EQ(PendingBits(p), Bits({}));
    EXPECT_EQ(p.has_info, 1);
    EXPECT_EQ(p.info.driverQword1, kTag);
}

TEST_F(JournalTest, PendingIsTheUnionOfUnacknowledgedRecordsAcrossReopening) {
    Open();
    RecordAndAcknowledge(Info(), Bits({1}));
    const auto a = Bits({0, 9, 4095, 3 * 4096 * 8 - 1}), b = Bits({9, 10, 20000});
    ASSERT_EQ(Record(Info(), a), KVHK_OK);
    ASSERT_EQ(Record(Info(), b), KVHK_OK);
    // A failed backup acknowledges nothing: the next one sees both again.
    EXPECT_EQ(PendingBits(Pending()), Union(a, b));
    Open();
    kvhk_pending p = Pending();
    EXPECT_EQ(p.reason, KVHK_REASON_NONE);
    EXPECT_EQ(PendingBits(p), Union(a, b));
    ASSERT_EQ(kvhk_journal_acknowledge(journal, p.sequence), KVHK_OK);
    Open();
    EXPECT_EQ(PendingBits(Pending()), Bits({}));
}

TEST_F(JournalTest, AnAcknowledgementKeepsWhatWasRecordedAfterItsPendingRead) {
    Open();
    RecordAndAcknowledge(Info(), Bits({1}));
    ASSERT_EQ(Record(Info(), Bits({100})), KVHK_OK);
    const kvhk_pending first = Pending();
    ASSERT_EQ(Record(Info(), Bits({200})), KVHK_OK); // during the backup
    const kvhk_pending second = Pending();
    ASSERT_EQ(Record(Info(), Bits({300})), KVHK_OK);
    // The first read's sequence is older than the second's: the journal can
    // no longer tell the records apart, so it keeps them all.
    ASSERT_EQ(kvhk_journal_acknowledge(journal, first.sequence), KVHK_OK);
    EXPECT_EQ(PendingBits(Pending()), Bits({100, 200, 300}));
    // The pending read just made is now the cut; a record after it survives its acknowledgement.
    const kvhk_pending third = Pending();
    EXPECT_GT(third.sequence, second.sequence);
    ASSERT_EQ(Record(Info(), Bits({400})), KVHK_OK);
    ASSERT_EQ(kvhk_journal_acknowledge(journal, third.sequence), KVHK_OK);
    EXPECT_EQ(PendingBits(Pending()), Bits({400}));
    Open(); // and on the disk
    const kvhk_pending reread = Pending();
    EXPECT_EQ(PendingBits(reread), Bits({400}));
    EXPECT_EQ(kvhk_journal_acknowledge(journal, reread.sequence + 1), KVHK_E_SEQUENCE);
    EXPECT_EQ(PendingBits(Pending()), Bits({400}));
}

// The same tracking, asked of two info records alone: each field of the
// tracking changed by itself gives its reason, several give the first in
// the order tag, epoch, granularity, length, and what changes within one
// tracking (the count of set bits, the state flags, the reported size) is
// no change.
TEST(TrackingChange, EachFieldOfTheTrackingAndOnlyThose) {
    struct Case {
        const char *name;
        void (*change)(MonitorBitmapInfo &);
        int reason;
    } cases[] = {
        {"nothing", [](MonitorBitmapInfo &) {}, KVHK_REASON_NONE},
        {"set bits", [](MonitorBitmapInfo &i) { i.driverQword3 += 5; }, KVHK_REASON_NONE},
        {"state flags", [](MonitorBitmapInfo &i) { i.driverDword2 ^= 0xFF; }, KVHK_REASON_NONE},
        {"reported size", [](MonitorBitmapInfo &i) { i.bitmapSize += 1; }, KVHK_REASON_NONE},
        {"tag", [](MonitorBitmapInfo &i) { i.driverQword1 ^= uint64_t{1} << 63; }, KVHK_REASON_TAG_CHANGED},
        {"epoch", [](MonitorBitmapInfo &i) { i.driverDword3 += 1; }, KVHK_REASON_EPOCH_CHANGED},
        {"granularity", [](MonitorBitmapInfo &i) { i.driverDword1 = 2; }, KVHK_REASON_GRANULARITY_CHANGED},
        {"length", [](MonitorBitmapInfo &i) { i.driverQword2 ^= uint64_t{1} << 40; }, KVHK_REASON_LENGTH_CHANGED},
        {"tag and epoch", [](MonitorBitmapInfo &i) { i.driverQword1 += 1, i.driverDword3 += 1; },
         KVHK_REASON_TAG_CHANGED},
        {"epoch and granularity", [](MonitorBitmapInfo &i) { i.driverDword3 += 1, i.driverDword1 = 4; },
         KVHK_REASON_EPOCH_CHANGED},
        {"granularity and length", [](MonitorBitmapInfo &i) { i.driverDword1 = 4, i.driverQword2 += 1; },
         KVHK_REASON_GRANULARITY_CHANGED},
    };
    for (const Case &c : cases) {
        const MonitorBitmapInfo last = Info();
        MonitorBitmapInfo now = last;
        c.change(now);
        EXPECT_EQ(kvhk_tracking_change(&last, &now), c.reason) << c.name;
        EXPECT_EQ(kvhk_tracking_change(&now, &last), c.reason) << c.name << ", the other way";
    }
    const MonitorBitmapInfo info = Info();
    EXPECT_EQ(kvhk_tracking_change(nullptr, &info), KVHK_REASON_NO_JOURNAL) << "no record yet";
}

// Each reason a record can give, from a journal that vouched before it.
struct RecordCase {
    const char *name;
    int reason;
    MonitorBitmapInfo info;
    uint64_t bytes; // of the bitmap passed
};

TEST_F(JournalTest, EveryRecordThatBreaksTheChainAsksForAFullCopyUntilABackupAfterIt) {
    MonitorBitmapInfo lyingSize = Info();
    lyingSize.bitmapSize += 1;
    const RecordCase cases[] = {
        {"same tracking", KVHK_REASON_NONE, Info(), BitmapBytesFor(kSectors, 1)},
        {"another tag", KVHK_REASON_TAG_CHANGED, Info(kTag + 1), BitmapBytesFor(kSectors, 1)},
        {"another epoch", KVHK_REASON_EPOCH_CHANGED, Info(kTag, kEpoch + 1), BitmapBytesFor(kSectors, 1)},
        {"another granularity", KVHK_REASON_GRANULARITY_CHANGED, Info(kTag, kEpoch, 2), BitmapBytesFor(kSectors, 2)},
        {"a longer volume", KVHK_REASON_LENGTH_CHANGED, Info(kTag, kEpoch, 1, kSectors + 64),
         BitmapBytesFor(kSectors + 64, 1)},
        {"missed writes", KVHK_REASON_MISSED_WRITES, Info(kTag, kEpoch, 1, kSectors, 3 | KVHK_DRIVER_MISSED_WRITES),
         BitmapBytesFor(kSectors, 1)},
        {"bitmap shorter than its info", KVHK_REASON_WRONG_SIZE, Info(), BitmapBytesFor(kSectors, 1) - 1},
        {"info's size not the geometry's", KVHK_REASON_WRONG_SIZE, lyingSize, lyingSize.bitmapSize},
        {"granularity 0", KVHK_REASON_WRONG_SIZE, Info(kTag, kEpoch, 0, kSectors, 3), BitmapBytesFor(kSectors, 1)},
        {"granularity not a power of two", KVHK_REASON_WRONG_SIZE, Info(kTag, kEpoch, 3), BitmapBytesFor(kSectors, 3)},
    };
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveHostFile(file);
        Open();
        RecordAndAcknowledge(Info(), Bits({1}));
        ASSERT_EQ(Record(c.info, Bits({7}, c.bytes)), KVHK_OK);
        ASSERT_EQ(Record(Info(c.info.driverQword1, c.info.driverDword3, c.info.driverDword1, c.info.driverQword2),
                         Bits({8}, c.info.bitmapSize)),
                  KVHK_OK); // a later, ordinary record does not clear it
        kvhk_pending p = Pending();
        EXPECT_EQ(p.reason, c.reason) << kvhk_reason_text(p.reason);
        const std::vector<uint8_t> bits = PendingBits(p);
        Open();
        const kvhk_pending reread = Pending();
        EXPECT_EQ(reread.reason, c.reason);
        EXPECT_EQ(reread.sequence, p.sequence);
        ASSERT_EQ(kvhk_journal_acknowledge(journal, reread.sequence), KVHK_OK);
        EXPECT_EQ(Pending().reason, KVHK_REASON_NONE);
        if (c.reason == KVHK_REASON_NONE) {
            EXPECT_EQ(bits, Bits({7, 8}));
        }
    }
}

TEST_F(JournalTest, AReasonStaysWhenOnlyABackupFromBeforeItIsAcknowledged) {
    Open();
    RecordAndAcknowledge(Info(), Bits({1}));
    const kvhk_pending before = Pending();
    ASSERT_EQ(Record(Info(kTag + 1), Bits({2})), KVHK_OK);
    ASSERT_EQ(kvhk_journal_acknowledge(journal, before.sequence), KVHK_OK);
    EXPECT_EQ(Pending().reason, KVHK_REASON_TAG_CHANGED);
}

TEST_F(JournalTest, AHandBackThatWasNeverRecordedAsksForAFullCopy) {
    for (bool reopen : {true, false}) {
        SCOPED_TRACE(reopen ? "the host stopped after begin" : "a second begin without a record");
        RemoveHostFile(file);
        Open();
        RecordAndAcknowledge(Info(), Bits({1}));
        const kvhk_pending before = Pending();
        ASSERT_EQ(kvhk_journal_begin(journal), KVHK_OK);
        if (reopen) Open();
        ASSERT_EQ(Record(Info(), Bits({3})), KVHK_OK);
        kvhk_pending p = Pending();
        EXPECT_EQ(p.reason, KVHK_REASON_UNRECORDED);
        EXPECT_EQ(PendingBits(p), Bits({3}));
        EXPECT_GT(p.sequence, before.sequence + 1); // the lost hand-back took a sequence of its own
        // A backup from before the loss does not cover it.
        ASSERT_EQ(kvhk_journal_acknowledge(journal, before.sequence), KVHK_OK);
        EXPECT_EQ(Pending().reason, KVHK_REASON_UNRECORDED);
        Open();
        p = Pending();
        EXPECT_EQ(p.reason, KVHK_REASON_UNRECORDED);
        ASSERT_EQ(kvhk_journal_acknowledge(journal, p.sequence), KVHK_OK);
        EXPECT_EQ(Pending().reason, KVHK_REASON_NONE);
    }
}

// A driver that restarted starts its epochs again from 1 with the host's
// tag: its records look like the run before, so only the host's word that
// it had to start the run tells the journal. That word is on the disk at
// once (an agent that stops before its first record still owes the full
// copy), and only a backup from after it clears it.
TEST_F(JournalTest, ARunTheHostStartedItselfAsksForAFullCopyUntilABackupAfterIt) {
    // Closed first: under Windows an open file is not removed.
    const auto fresh = [&] {
        kvhk_journal_close(journal);
        journal = nullptr;
        RemoveHostFile(file);
        Open();
    };
    for (bool stopBeforeRecord : {false, true}) {
        SCOPED_TRACE(stopBeforeRecord ? "the agent stopped before its first record" : "recorded at once");
        fresh();
        RecordAndAcknowledge(Info(kTag, 1), Bits({1}));
        ASSERT_EQ(Record(Info(kTag, 1), Bits({2})), KVHK_OK);
        const kvhk_pending before = Pending();
        ASSERT_EQ(before.reason, KVHK_REASON_NONE);
        ASSERT_EQ(kvhk_journal_start_run(journal), KVHK_OK);
        if (stopBeforeRecord) Open();
        // The new run: the same tag, epoch 1 again.
        ASSERT_EQ(Record(Info(kTag, 1), Bits({3})), KVHK_OK);
        kvhk_pending p = Pending();
        EXPECT_EQ(p.reason, KVHK_REASON_DRIVER_RESTARTED) << kvhk_reason_text(p.reason);
        EXPECT_EQ(PendingBits(p), Bits({2, 3}));
        ASSERT_EQ(kvhk_journal_acknowledge(journal, before.sequence), KVHK_OK);
        EXPECT_EQ(Pending().reason, KVHK_REASON_DRIVER_RESTARTED) << "a backup from before the restart";
        Open();
        p = Pending();
        EXPECT_EQ(p.reason, KVHK_REASON_DRIVER_RESTARTED);
        ASSERT_EQ(kvhk_journal_acknowledge(journal, p.sequence), KVHK_OK);
        EXPECT_EQ(Pending().reason, KVHK_REASON_NONE);
        // Started and nothing recorded since: the next backup is still full.
        ASSERT_EQ(kvhk_journal_start_run(journal), KVHK_OK);
        ASSERT_EQ(kvhk_journal_start_run(journal), KVHK_OK);
        Open();
        EXPECT_EQ(Pending().reason, KVHK_REASON_DRIVER_RESTARTED);
    }
    // A new journal asks for its own full copy, and keeps saying why.
    fresh();
    ASSERT_EQ(kvhk_journal_start_run(journal), KVHK_OK);
    EXPECT_EQ(Pending().reason, KVHK_REASON_NO_JOURNAL);
    EXPECT_EQ(kvhk_journal_start_run(nullptr), KVHK_E_ARGUMENT);
}

TEST_F(JournalTest, ARecordWithoutBeginIsRefused) {
    Open();
    const auto bits = Bits({1});
    const MonitorBitmapInfo info = Info();
    EXPECT_EQ(kvhk_journal_record(journal, &info, bits.data(), static_cast<uint32_t>(bits.size())), KVHK_E_ORDER);
    EXPECT_EQ(kvhk_journal_record(journal, nullptr, bits.data(), 1), KVHK_E_ARGUMENT);
    EXPECT_EQ(kvhk_journal_record(journal, &info, nullptr, 1), KVHK_E_ARGUMENT);
    kvhk_journal *other = journal;
    EXPECT_EQ(kvhk_journal_open(nullptr, &other), KVHK_E_ARGUMENT);
    EXPECT_EQ(other, nullptr);
}

TEST_F(JournalTest, OneOpenJournalPerFile) {
    Open();
    kvhk_journal *second = nullptr;
    EXPECT_EQ(kvhk_journal_open(path.c_str(), &second), KVHK_E_IO);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(second, nullptr);
}

// The file as the host folder sees it: damage made outside the journal.
class DamageTest : public JournalTest {
protected:
    std::string Bytes() { return HostFile(file); }
    void Put(const std::string &bytes) {
        RemoveHostFile(file);
        PutHostFile(file, bytes);
    }
};

TEST_F(DamageTest, ADamagedFileOpensAndAsksForAFullCopyUntilABackupAfterIt) {
    Open();
    RecordAndAcknowledge(Info(), Bits({1}));
    ASSERT_EQ(Record(Info(), Bits({2})), KVHK_OK);
    ASSERT_EQ(Record(Info(), Bits({3})), KVHK_OK);
    const uint64_t sequence = Pending().sequence;
    kvhk_journal_close(journal);
    journal = nullptr;
    const std::string good = Bytes();
    // A STATE (a 4 KiB header block; the bitmap's size, no bits: nothing was
    // pending), then BEGIN, RECORD, BEGIN, RECORD.
    const size_t block = KVJ_BLOCK, state = block, record = block + BitmapBytesFor(kSectors, 1);
    ASSERT_EQ(good.size(), state + 2 * (block + record));
    struct Damage {
        const char *name;
        std::string bytes;
    };
    auto flip = [&](size_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
        return bytes;
    };
    const Damage damages[] = {
        {"the first record's header", flip(KVJ_SEQUENCE_AT + 1)},
        {"the first record's size", flip(KVJ_BITMAP_BYTES_AT)},
        {"a record's header in the middle", flip(state + block + KVJ_REASON_SEQUENCE_AT)},
        {"a recorded bitmap in the middle", flip(state + block + block + 2000)},
        {"an empty file", ""},
        {"not a journal", std::string(KVJ_BLOCK, 'x')},
        {"garbage after the last record", good + std::string(512, '\x07')},
        {"cut inside the first record", good.substr(0, 700)},
        {"a record without its begin", good.substr(0, state) + good.substr(state + block)},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        Put(d.bytes);
        Open();
        const kvhk_pending p = Pending();
        EXPECT_EQ(p.reason, KVHK_REASON_DAMAGED) << kvhk_reason_text(p.reason);
        EXPECT_GT(p.sequence, 0u);
        // An acknowledgement of a pending read before the damage does not clear it.
        ASSERT_EQ(kvhk_journal_acknowledge(journal, sequence), KVHK_OK);
        EXPECT_LT(sequence, p.sequence) << "a sequence from before the damage could come back";
        EXPECT_EQ(Pending().reason, KVHK_REASON_DAMAGED);
        Open(); // the journal rewrote itself: the damage report stays, and nothing else is wrong
        const kvhk_pending reread = Pending();
        EXPECT_EQ(reread.reason, KVHK_REASON_DAMAGED);
        ASSERT_EQ(kvhk_journal_acknowledge(journal, reread.sequence), KVHK_OK);
        RecordAndAcknowledge(Info(), Bits({5}));
        ASSERT_EQ(Record(Info(), Bits({6})), KVHK_OK);
        Open();
        EXPECT_EQ(Pending().reason, KVHK_REASON_NONE);
        EXPECT_EQ(PendingBits(Pending()), Bits({6}));
        kvhk_journal_close(journal);
        journal = nullptr;
    }
}

// A cancel read back closes the begin before it; one with no begin before it
// is out of order, as a record without its begin is.
TEST_F(DamageTest, ACancelWithoutItsBeginIsDamage) {
    Open();
    RecordAndAcknowledge(Info(), Bits({1}));
    ASSERT_EQ(kvhk_journal_begin(journal), KVHK_OK);
    ASSERT_EQ(kvhk_journal_cancel(journal), KVHK_OK);
    kvhk_journal_close(journal);
    journal = nullptr;
    const std::string good = Bytes();
    ASSERT_EQ(good.size(), 3u * KVJ_BLOCK) << "STATE, BEGIN, CANCEL";
    const struct {
        std::string bytes;
        int reason;
    } cases[] = {
        {good, KVHK_REASON_NONE},
        {good.substr(0, KVJ_BLOCK) + good.substr(2 * KVJ_BLOCK), KVHK_REASON_DAMAGED},
    };
    for (const auto &c : cases) {
        Put(c.bytes);
        Open();
        EXPECT_EQ(Pending().reason, c.reason) << kvhk_reason_text(Pending().reason);
        kvhk_journal_close(journal); // Windows replaces no file that is open
        journal = nullptr;
    }
}

TEST_F(DamageTest, ADamagedPendingBitmapInARewriteIsDamage) {
    Open();
    RecordAndAcknowledge(Info(), Bits({1}));
    ASSERT_EQ(Record(Info(), Bits({2})), KVHK_OK);
    const uint64_t sequence = Pending().sequence;
    ASSERT_EQ(Record(Info(), Bits({3000})), KVHK_OK);
    ASSERT_EQ(kvhk_journal_acknowledge(journal, sequence), KVHK_OK); // the rewrite keeps bit 3000
    kvhk_journal_close(journal);
    journal = nullptr;
    std::string bytes = Bytes();
    ASSERT_EQ(bytes.size(), KVJ_BLOCK + BitmapBytesFor(kSectors, 1)) << "one STATE with its bitmap";
    Open();
    EXPECT_EQ(PendingBits(Pending()), Bits({3000}));
    kvhk_journal_close(journal);
    journal = nullptr;
    bytes[KVJ_BLOCK + 3000 / 8] = 0; // the bit gone
    Put(bytes);
    Open();
    EXPECT_EQ(Pending().reason, KVHK_REASON_DAMAGED);
}

// A torn last record and a damaged one look alike: both say that the
// hand-back it held did not reach the journal whole.
TEST_F(DamageTest, ALastRecordThatIsNotWholeIsAnUnrecordedHandBack) {
    Open();
    RecordAndAcknowledge(Info(), Bits({1}));
    ASSERT_EQ(Record(Info(), Bits({2})), KVHK_OK);
    kvhk_journal_close(journal);
    journal = nullptr;
    const std::string good = Bytes();
    for (size_t cut : {size_t(1), size_t(512), size_t(KVJ_BLOCK)}) {
        std::string bytes = good;
        bytes[bytes.size() - cut] = static_cast<char>(bytes[bytes.size() - cut] ^ 1);
        Put(bytes);
        Open();
        EXPECT_EQ(Pending().reason, KVHK_REASON_UNRECORDED) << cut;
        kvhk_journal_close(journal);
        journal = nullptr;
    }
}

TEST_F(DamageTest, ZerosAfterTheLastRecordAreAWriteThatNeverLanded) {
    Open();
    RecordAndAcknowledge(Info(), Bits({1}));
    ASSERT_EQ(Record(Info(), Bits({2})), KVHK_OK);
    kvhk_journal_close(journal);
    journal = nullptr;
    Put(Bytes() + std::string(KVJ_BLOCK, '\0'));
    Open();
    const kvhk_pending p = Pending();
    EXPECT_EQ(p.reason, KVHK_REASON_NONE);
    EXPECT_EQ(PendingBits(p), Bits({2}));
}

TEST_F(JournalTest, TheFileStaysBoundedHoweverManyBitmapsAreRecorded) {
    Open();
    RecordAndAcknowledge(Info(), Bits({1}));
    std::vector<uint8_t> all = Bits({});
    size_t largest = 0;
    for (uint64_t i = 0; i < 200; ++i) {
        const auto bits = Bits({i * 97 % (kSectors - 1), i});
        all = Union(all, bits);
        ASSERT_EQ(Record(Info(), bits), KVHK_OK);
        largest = std::max(largest, HostFile(file).size());
    }
    EXPECT_LE(largest, 20 * BitmapBytesFor(kSectors, 1) + 128 * 1024);
    EXPECT_EQ(PendingBits(Pending()), all);
    Open();
    EXPECT_EQ(PendingBits(Pending()), all);
}

TEST(JournalReasons, EveryReasonHasItsOwnTextAndUnknownOnesSaySo) {
    std::set<std::string> texts;
    std::set<int> values;
#define KVHK_REASON(name, value, text)                                     \
    EXPECT_STREQ(kvhk_reason_text(KVHK_REASON_##name), text) << #name;     \
    EXPECT_TRUE(values.insert(value).second) << #name " reuses a value";   \
    EXPECT_TRUE(texts.insert(text).second) << #name " repeats a text";
#include "kestrovan/hostkit_reasons.def"
#undef KVHK_REASON
    EXPECT_EQ(values.size(), static_cast<size_t>(KVHK_REASON_END - 1));
    EXPECT_STREQ(kvhk_reason_text(KVHK_REASON_NONE), "the journal vouches for the pending changes");
    EXPECT_STREQ(kvhk_reason_text(KVHK_REASON_END), "unknown reason");
    EXPECT_STREQ(kvhk_reason_text(-1), "unknown reason");
}

} // namespace
} // namespace kvjtest
