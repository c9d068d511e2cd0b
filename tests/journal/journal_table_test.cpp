// What a host can do with the journal from the package alone: open it with a
// table of calls of its own (faults it injects are reported as the header
// says), tell it that a failed GetMonitorBitmap handed nothing back
// (kvhk_journal_cancel), and open it while a killed agent's handle is still
// going away. The disk is memory_disk.h's, behind the public table.
#include "tests/journal/journal_fixture.h"
#include "tests/journal/memory_disk.h"

namespace kvjtest {
namespace {

const char kPath[] = "Q:\\volume-c.kvj";

class TableTest : public ::testing::Test {
protected:
    void SetUp() override {
        disk.Use();
        calls = MemoryDisk::Calls();
    }
    void TearDown() override {
        kvhk_journal_close(journal);
        EXPECT_EQ(disk.OpenHandles(), 0u);
    }
    int Open() {
        kvhk_journal_close(journal);
        journal = nullptr;
        return kvhk_journal_open_with(kPath, &calls, &journal);
    }
    int Record(const std::vector<uint8_t> &bits) {
        const MonitorBitmapInfo info = Info();
        const int begun = kvhk_journal_begin(journal);
        return begun != KVHK_OK ? begun : kvhk_journal_record(journal, &info, bits.data(), uint32_t(bits.size()));
    }
    // A journal that vouches for its changes: one record, backed up.
    void Baseline() {
        ASSERT_EQ(Open(), KVHK_OK);
        ASSERT_EQ(Record(Bits({1})), KVHK_OK);
        ASSERT_EQ(kvhk_journal_acknowledge(journal, Pending().sequence), KVHK_OK);
    }
    kvhk_pending Pending() {
        kvhk_pending p = {};
        EXPECT_EQ(kvhk_journal_pending(journal, &p), KVHK_OK);
        return p;
    }

    MemoryDisk disk;
    kvhk_journal_calls calls = {};
    kvhk_journal *journal = nullptr;
};

// A file call the host's table fails: KVHK_E_IO with the error the entry
// set, then only close is taken; opened again, nothing recorded is lost.
TEST_F(TableTest, AFaultOfTheHostsTableIsReportedWithItsError) {
    struct Case {
        const char *function;
        uint64_t nth; // counted from the operation on
        kvhk_dword error;
        int op; // 0 begin, 1 record, 2 acknowledge (a rewrite), 3 start a run (a rewrite)
    } cases[] = {
        {"WriteFile", 1, 112 /* ERROR_DISK_FULL */, 0},   {"FlushFileBuffers", 1, 29 /* ERROR_WRITE_FAULT */, 0},
        {"WriteFile", 2, 112, 1},                         {"CreateFileA", 1, 5 /* ERROR_ACCESS_DENIED */, 2},
        {"MoveFileExA", 1, 5, 2},                         {"FlushFileBuffers", 1, 21 /* ERROR_NOT_READY */, 2},
        {"MoveFileExA", 1, 5, 3},                         {"WriteFile", 1, 112, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth) + " of op " + std::to_string(c.op));
        disk = MemoryDisk();
        disk.Use();
        Baseline();
        ASSERT_EQ(Record(Bits({2})), KVHK_OK);
        ASSERT_EQ(kvhk_journal_begin(journal), KVHK_OK);
        const MonitorBitmapInfo info = Info();
        const std::vector<uint8_t> three = Bits({3});
        if (c.op != 0) ASSERT_EQ(kvhk_journal_record(journal, &info, three.data(), uint32_t(three.size())), KVHK_OK);
        const uint64_t sequence = Pending().sequence;
        if (c.op == 0) ASSERT_EQ(kvhk_journal_cancel(journal), KVHK_OK);
        disk.failName = c.function;
        disk.failNth = disk.made[c.function] + c.nth;
        disk.failError = c.error;
        const std::vector<uint8_t> bits = Bits({4});
        const int status = c.op == 0   ? kvhk_journal_begin(journal)
                           : c.op == 1 ? (kvhk_journal_begin(journal) == KVHK_OK
                                              ? kvhk_journal_record(journal, &info, bits.data(), uint32_t(bits.size()))
                                              : -1)
                           : c.op == 2 ? kvhk_journal_acknowledge(journal, sequence)
                                       : kvhk_journal_start_run(journal);
        EXPECT_EQ(status, KVHK_E_IO);
        EXPECT_EQ(kvhk_journal_error(journal), c.error);
        kvhk_pending p = {};
        EXPECT_EQ(kvhk_journal_pending(journal, &p), KVHK_E_BROKEN);
        EXPECT_EQ(kvhk_journal_begin(journal), KVHK_E_BROKEN);
        disk.failName = nullptr;
        ASSERT_EQ(Open(), KVHK_OK);
        const kvhk_pending after = Pending();
        if (after.reason == KVHK_REASON_NONE)
            EXPECT_TRUE(Covers(after.bitmap, after.bitmap_bytes, c.op == 0 ? Bits({2}) : Bits({2, 3})));
        kvhk_journal_close(journal);
        journal = nullptr;
    }
}

void *KVHK_WINAPI NoMemory(void *, kvhk_dword, kvhk_size) { return nullptr; }

TEST_F(TableTest, AnAllocationTheTableRefusesIsNoMemory) {
    calls.HeapAlloc = NoMemory;
    EXPECT_EQ(Open(), KVHK_E_MEMORY);
    EXPECT_EQ(journal, nullptr);
}

// A begin undone by cancel owes nothing, in this process and after a
// restart; a cancel undoes only the last begin, and only an open one.
TEST_F(TableTest, CancelUndoesTheOpenBeginAndNothingElse) {
    Baseline();
    ASSERT_EQ(kvhk_journal_begin(journal), KVHK_OK);
    EXPECT_EQ(kvhk_journal_cancel(journal), KVHK_OK);
    EXPECT_EQ(Pending().reason, KVHK_REASON_NONE);
    EXPECT_EQ(kvhk_journal_cancel(journal), KVHK_E_ORDER);
    const MonitorBitmapInfo info = Info();
    const std::vector<uint8_t> bits = Bits({5});
    EXPECT_EQ(kvhk_journal_record(journal, &info, bits.data(), uint32_t(bits.size())), KVHK_E_ORDER);
    ASSERT_EQ(Open(), KVHK_OK);
    EXPECT_EQ(Pending().reason, KVHK_REASON_NONE);

    // Enough begins and cancels for the journal to rewrite itself between them.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(kvhk_journal_begin(journal), KVHK_OK);
        ASSERT_EQ(kvhk_journal_cancel(journal), KVHK_OK);
    }
    ASSERT_EQ(Open(), KVHK_OK);
    EXPECT_EQ(Pending().reason, KVHK_REASON_NONE);

    // Two begins: the first hand-back's loss stays.
    ASSERT_EQ(kvhk_journal_begin(journal), KVHK_OK);
    ASSERT_EQ(kvhk_journal_begin(journal), KVHK_OK);
    ASSERT_EQ(kvhk_journal_cancel(journal), KVHK_OK);
    EXPECT_EQ(Pending().reason, KVHK_REASON_UNRECORDED);
    ASSERT_EQ(Open(), KVHK_OK);
    EXPECT_EQ(Pending().reason, KVHK_REASON_UNRECORDED);
}

// The journal file still held by another handle (a killed agent's, closing):
// open tries again, sleeping through the table, and gives up with the
// sharing violation after KVHK_JOURNAL_OPEN_TRIES tries.
TEST_F(TableTest, OpenWaitsForAHandleThatIsGoingAway) {
    Baseline();
    EXPECT_EQ(disk.sleeps, 0u); // a missing file is made at once
    kvhk_journal_close(journal);
    journal = nullptr;
    for (uint64_t sleeps : {1, 3, KVHK_JOURNAL_OPEN_TRIES - 1}) {
        SCOPED_TRACE(sleeps);
        disk.Hold(kPath);
        disk.sleeps = 0;
        disk.releaseHolderAfter = sleeps;
        EXPECT_EQ(Open(), KVHK_OK);
        EXPECT_EQ(disk.sleeps, sleeps);
        EXPECT_EQ(Pending().reason, KVHK_REASON_NONE);
        kvhk_journal_close(journal);
        journal = nullptr;
    }
    disk.Hold(kPath);
    disk.sleeps = 0;
    disk.releaseHolderAfter = ~0ull;
    const uint64_t before = disk.made["CreateFileA"];
    EXPECT_EQ(Open(), KVHK_E_IO);
    EXPECT_EQ(journal, nullptr);
    EXPECT_EQ(calls.GetLastError(), 32u); // ERROR_SHARING_VIOLATION: open elsewhere
    EXPECT_EQ(disk.made["CreateFileA"] - before, uint64_t{KVHK_JOURNAL_OPEN_TRIES});
    EXPECT_EQ(disk.sleeps, uint64_t{KVHK_JOURNAL_OPEN_TRIES} - 1);
    disk.ReleaseHolder();
}

} // namespace
} // namespace kvjtest
