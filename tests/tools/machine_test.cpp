// The simulated machine: its driver state shared by processes that come, go
// and are killed, its rules held across them, its state file checked, and
// the module working on its volume. Child processes are this program started
// again with --machine-child (natively and under Wine alike).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "monitor/driver/records.h"
#include "kestrovan/hostkit.h"
#include "refdriver/monitor_driver.h"
#include "machine/machine.h"
#include "demo/workload.h"
#include "tests/support/child_process.h"
#include "tests/support/driver_request.h"

namespace {

namespace fs = std::filesystem;
using kvref::SharedDriver;
using kvtool::Machine;

std::string g_self;

// ---- requests as the module sends them -----------------------------------

using Reply = kvtest::DriverReply;
using kvtest::SendRequest;

uint32_t StartTag(kvref::RequestTarget &driver, uint64_t tag, uint32_t granularity) {
    kv::MonitorTagRecord r = kv::FreshRecord<kv::MonitorTagRecord>();
    r.tag = tag;
    r.granularity = granularity;
    Reply reply = SendRequest(driver, kv::kRequest1StartTag, &r, sizeof r);
    memcpy(&r, &reply.record, sizeof r);
    return r.status;
}

// Request 2, the bitmap read at its address, a pause (a slow host's copy),
// request 3.
bool TakeBitmap(kvref::RequestTarget &driver, std::vector<uint8_t> *bits, bool handBack = true,
                bool slow = false) {
    kv::MonitorBitmapRecord r = kv::FreshRecord<kv::MonitorBitmapRecord>();
    Reply taken = SendRequest(driver, kv::kRequest2TakeBitmap, &r, sizeof r);
    if (!taken.ok || taken.record.status != 0) return false;
    const uint8_t *at = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(taken.record.bitmapAddress));
    bits->assign(at, at + taken.record.bitmapSize);
    if (slow) std::this_thread::sleep_for(std::chrono::microseconds(300));
    if (!handBack) return true;
    return SendRequest(driver, kv::kRequest3ReturnBitmap, &taken.record, sizeof taken.record).ok;
}

uint32_t Simple(kvref::RequestTarget &driver, uint32_t code) {
    kv::MonitorSimpleRecord r = kv::FreshRecord<kv::MonitorSimpleRecord>();
    return SendRequest(driver, code, &r, sizeof r).record.status;
}

// ---- child processes -----------------------------------------------------

constexpr uint32_t kBlock = 512; // granularity 1: a bit per 512 bytes
constexpr uint64_t kVolume = 4 << 20;
constexpr uint64_t kBlocks = kVolume / kBlock;

// Writes of one to eight blocks at random inside the first `span` blocks,
// each with fresh bytes: rewriting a few blocks often is what tests the
// snapshot's rules.
void Writes(Machine &machine, uint64_t seed, uint64_t count, uint64_t span, const std::string &log = "") {
    kvtool::Rng rng(seed);
    std::vector<uint8_t> data;
    std::string error;
    for (uint64_t i = 0; count == 0 || i < count; ++i) {
        const uint64_t blocks = 1 + rng.Below(8);
        const uint64_t first = rng.Below(span - blocks + 1);
        data.resize(static_cast<size_t>(blocks * kBlock));
        for (uint8_t &byte : data) byte = static_cast<uint8_t>(rng.Next());
        if (!machine.Write(first * kBlock, data.data(), data.size(), &error)) std::exit(3);
        if (!log.empty()) std::ofstream(log, std::ios::app) << i << "\n";
    }
}

// One backup round: the changed blocks copied from the image into `copy`,
// after the snapshot is handed back (as through the module), or while it is
// out (copyFirst: the strictest order, where a block written during the
// copy must stay marked for the next round).
void BackupRound(Machine &machine, kvtool::ImageFile &copy, bool copyFirst = false) {
    std::vector<uint8_t> block(kBlock);
    std::string error;
    kv::MonitorBitmapRecord r = kv::FreshRecord<kv::MonitorBitmapRecord>();
    Reply taken = SendRequest(machine.Driver(), kv::kRequest2TakeBitmap, &r, sizeof r);
    ASSERT_TRUE(taken.ok && taken.record.status == 0);
    const uint8_t *at = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(taken.record.bitmapAddress));
    const std::vector<uint8_t> bits(at, at + taken.record.bitmapSize);
    auto handBack = [&] { ASSERT_TRUE(SendRequest(machine.Driver(), kv::kRequest3ReturnBitmap, &taken.record, sizeof taken.record).ok); };
    if (!copyFirst) handBack();
    for (uint64_t b = kvhk_next_set_bit(bits.data(), bits.size(), 0); b != KVHK_NO_BIT;
         b = kvhk_next_set_bit(bits.data(), bits.size(), b + 1)) {
        ASSERT_TRUE(machine.Image().ReadAt(b * kBlock, block.data(), kBlock, &error)) << error;
        ASSERT_TRUE(copy.WriteAt(b * kBlock, block.data(), kBlock, &error)) << error;
    }
    if (copyFirst) handBack();
}

void KillSelf() {
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), kvtest::kKilled);
#else
    raise(SIGKILL);
#endif
}

// Once the update is announced and its first part stored: half done.
uint32_t g_crashOp = 0;
void CrashAt(uint32_t op, uint32_t store) {
    if (op == g_crashOp && store == SharedDriver::kAnnounceStore + 1) KillSelf();
}

int Child(int argc, char **argv) {
    const std::string role = argv[2], dir = argv[3];
    std::string error;
    std::unique_ptr<Machine> machine = Machine::Open(dir, true, &error);
    if (!machine) return 4;
    if (role == "writer" && argc == 7) {
        Writes(*machine, std::stoull(argv[4]), std::stoull(argv[5]), std::stoull(argv[6]));
        return 0;
    }
    if (role == "endless" && argc == 6) {
        Writes(*machine, std::stoull(argv[4]), 0, kBlocks, argv[5]);
        return 0;
    }
    if (role == "backup" && argc == 6) { // rounds until the file argv[5] exists; prints their count
        std::unique_ptr<kvtool::ImageFile> copy = kvtool::ImageFile::Open(argv[4], true, &error);
        if (!copy) return 4;
        int rounds = 0;
        for (std::error_code ec; !fs::exists(argv[5], ec); ++rounds) {
            BackupRound(*machine, *copy, true);
            if (testing::Test::HasFatalFailure()) return 5;
        }
        std::ofstream(argv[5]) << rounds << "\n";
        return 0;
    }
    if (role == "pause-write" || role == "clear") { // another program on the machine, between a host's calls
        if (role == "clear") return Simple(machine->Driver(), kv::kRequest4Clear) == 0 ? 0 : 8;
        kv::MonitorBitmapRecord r = kv::FreshRecord<kv::MonitorBitmapRecord>();
        r.invertedFlag = 1;
        if (SendRequest(machine->Driver(), kv::kRequest7Pause, &r, sizeof r).record.status != 0) return 8;
        const std::vector<uint8_t> data(kBlock, 0x5A);
        if (!machine->Write(7 * kBlock, data.data(), data.size(), &error)) return 3;
        r = kv::FreshRecord<kv::MonitorBitmapRecord>();
        return SendRequest(machine->Driver(), kv::kRequest7Pause, &r, sizeof r).record.status == 0 ? 0 : 8;
    }
    if (role == "crash" && argc == 5) {
        g_crashOp = static_cast<uint32_t>(std::stoul(argv[4]));
        SharedDriver::SetCrashHook(CrashAt);
        std::vector<uint8_t> bits;
        switch (g_crashOp) {
        case kvref::machine::kOpMark: machine->Driver().RecordWrite(100 * kBlock, 64 * kBlock); break;
        case kvref::machine::kOpStart: StartTag(machine->Driver(), 0xBEEF, 1); break;
        case kvref::machine::kOpSnapshot:
        case kvref::machine::kOpReturn: TakeBitmap(machine->Driver(), &bits); break;
        case kvref::machine::kOpClear: Simple(machine->Driver(), kv::kRequest4Clear); break;
        case kvref::machine::kOpEnd: Simple(machine->Driver(), kv::kRequest8End); break;
        case kvref::machine::kOpSnapshotMake: {
            kvtool::SnapshotInfo made;
            machine->MakeSnapshot("torn", &made, &error);
            break;
        }
        case kvref::machine::kOpSnapshotDrop:
            for (const kvtool::SnapshotInfo &s : machine->Snapshots()) machine->DeleteSnapshot(s.id, &error);
            break;
        }
        return 6; // the hook did not fire
    }
    return 7;
}

// This program again, as the child named by args.
class Process : public kvtest::ChildProcess {
public:
    explicit Process(const std::vector<std::string> &args) : ChildProcess(g_self, WithChildFlag(args)) {}

private:
    static std::vector<std::string> WithChildFlag(std::vector<std::string> args) {
        args.insert(args.begin(), "--machine-child");
        return args;
    }
};

// ---- fixture -------------------------------------------------------------

class MachineTest : public testing::Test {
protected:
    void SetUp() override {
        const auto *test = testing::UnitTest::GetInstance()->current_test_info();
        dir_ = (fs::temp_directory_path() / ("kv-machine-" + std::to_string(
#ifdef _WIN32
                                                                 GetCurrentProcessId()
#else
                                                                 getpid()
#endif
                                                                     ) +
                                             "-" + test->name()))
                   .string();
        fs::remove_all(dir_);
        std::string error;
        ASSERT_TRUE(kvtool::CreateMachine(dir_, kVolume, 512, &error)) << error;
        machine_ = Machine::Open(dir_, true, &error);
        ASSERT_TRUE(machine_) << error;
    }
    void TearDown() override {
        machine_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // An empty volume of the machine's size beside it, as a backup's copy.
    std::unique_ptr<kvtool::ImageFile> MakeCopy(const std::string &name) {
        const std::string path = (fs::path(dir_) / name).string();
        std::ofstream(path, std::ios::binary).close();
        fs::resize_file(path, kVolume);
        std::string error;
        return kvtool::ImageFile::Open(path, true, &error);
    }
    std::vector<uint8_t> ReadAll(kvtool::ImageFile &file) {
        std::vector<uint8_t> bytes(static_cast<size_t>(kVolume));
        std::string error;
        EXPECT_TRUE(file.ReadAt(0, bytes.data(), bytes.size(), &error)) << error;
        return bytes;
    }
    // The first block where the copy differs from the image, or -1.
    long long FirstDifference(kvtool::ImageFile &copy) {
        const std::vector<uint8_t> a = ReadAll(machine_->Image()), b = ReadAll(copy);
        const auto where = std::mismatch(a.begin(), a.end(), b.begin());
        return where.first == a.end() ? -1 : static_cast<long long>((where.first - a.begin()) / kBlock);
    }

    std::string dir_;
    std::unique_ptr<Machine> machine_;
};

// Three writers rewrite a small region, with three threads of this process,
// while a backup process copies rounds of changed blocks: once a last round
// has run, the copy is the image, so no process ever lost a set bit (a write
// during a copy stays marked).
TEST_F(MachineTest, ConcurrentWritersAndABackupLoseNoWrite) {
#ifdef _WIN32
    const int writes = 2000;
#else
    const int writes = 10000;
#endif
    int rounds = 0;
    const std::string stop = (fs::path(dir_) / "stop").string();
    ASSERT_EQ(StartTag(machine_->Driver(), 0x1234, 1), kv::kStatusOk);
    std::unique_ptr<kvtool::ImageFile> copy = MakeCopy("copy.img");
    ASSERT_TRUE(copy);
    const std::string copyPath = (fs::path(dir_) / "copy.img").string();
    {
        std::vector<std::unique_ptr<Process>> children;
        for (int w = 0; w < 3; ++w)
            children.emplace_back(new Process(
                {"writer", dir_, std::to_string(w + 1), std::to_string(writes), std::to_string(256)}));
        Process backup({"backup", dir_, copyPath, stop});
        ASSERT_TRUE(backup.Started());
        // And threads of this process sharing an attachment of their own, as
        // a server's do (they hand the state file's lock on to each other).
        std::string error;
        std::unique_ptr<Machine> other = Machine::Open(dir_, true, &error);
        ASSERT_TRUE(other) << error;
        std::vector<std::thread> local;
        for (uint64_t t = 0; t < 3; ++t) local.emplace_back([&, t] { Writes(*other, 99 + t, writes / 3, kBlocks); });
        for (auto &child : children) {
            ASSERT_TRUE(child->Started());
            EXPECT_EQ(child->Wait(), 0);
        }
        for (std::thread &t : local) t.join();
        std::ofstream(stop).close();
        EXPECT_EQ(backup.Wait(), 0);
        std::ifstream(stop) >> rounds;
    }
    BackupRound(*machine_, *copy);
    const SharedDriver::Status status = machine_->Driver().ReadStatus();
    EXPECT_EQ(status.setBits, 0u); // nothing written since the last round
    const long long lost = FirstDifference(*copy);
    EXPECT_EQ(lost, -1) << "block " << lost << " of the copy is not the image's";
    std::printf("machine: 3 writers and 3 threads, %llu writes, %d backup rounds in another process, %s\n",
                static_cast<unsigned long long>(status.header.writes), rounds + 1,
                lost < 0 ? "no block lost" : "a block lost");
}

// A writer killed at random points, between backup rounds: each time the
// lock comes free, and what it wrote is caught by the next rounds.
TEST_F(MachineTest, WriterKilledAtRandomPointsLosesNothing) {
#ifdef _WIN32
    const int kills = 6;
#else
    const int kills = 25;
#endif
    ASSERT_EQ(StartTag(machine_->Driver(), 0x55, 1), kv::kStatusOk);
    std::unique_ptr<kvtool::ImageFile> copy = MakeCopy("copy.img");
    ASSERT_TRUE(copy);
    std::mt19937 random(7);
    const std::string log = (fs::path(dir_) / "writes.log").string();
    for (int k = 0; k < kills; ++k) {
        Process writer({"endless", dir_, std::to_string(k + 1), log});
        ASSERT_TRUE(writer.Started());
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + random() % 60);
        while (std::chrono::steady_clock::now() < until) BackupRound(*machine_, *copy);
        writer.Kill();
        EXPECT_EQ(writer.Wait(), kvtest::kKilled);
    }
    BackupRound(*machine_, *copy);
    const long long lost = FirstDifference(*copy);
    EXPECT_EQ(lost, -1) << "block " << lost << " of the copy is not the image's";
    std::ifstream lines(log);
    long long logged = 0;
    for (std::string line; std::getline(lines, line);) ++logged;
    EXPECT_GT(logged, 0); // the writers did write before they were killed
    std::printf("machine: writer killed %d times after %lld writes in all, %s\n", kills, logged,
                lost < 0 ? "no block lost" : "a block lost");
}

// A snapshot reads as the image read at its instant, whatever comes after:
// writes inside a block, across blocks and up to the volume's end, zeros
// over data (a discard) and data over holes, from this process and from
// another; two snapshots keep their own old bytes; the stretches a full copy
// reads cover every byte of data the snapshot holds; a deleted one reads
// no more.
TEST_F(MachineTest, SnapshotIsTheImageAsAtItsInstant) {
    std::string error;
    auto write = [&](uint64_t offset, size_t bytes, uint8_t seed) {
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
        ASSERT_TRUE(machine_->Write(offset, data.data(), bytes, &error)) << error;
    };
    write(0, 64 << 10, 1);
    write(1 << 20, 4096, 2);
    write(kVolume - 3000, 3000, 3);
    kvtool::SnapshotInfo first, second;
    ASSERT_TRUE(machine_->MakeSnapshot("first", &first, &error)) << error;
    const std::vector<uint8_t> atFirst = ReadAll(machine_->Image());
    write(100, 1, 4);                 // one byte inside a block
    write(4096 - 10, 8192 + 20, 5);   // across four blocks
    write(kVolume - 1, 1, 6);         // the last byte
    ASSERT_TRUE(machine_->Zero(1 << 20, 4096, &error)) << error; // data discarded
    write(2 << 20, 16384, 7);         // a hole filled
    ASSERT_TRUE(machine_->MakeSnapshot("second", &second, &error)) << error;
    const std::vector<uint8_t> atSecond = ReadAll(machine_->Image());
    Process writer({"writer", dir_, "9", "400", std::to_string(kBlocks)}); // another process, over everything
    ASSERT_TRUE(writer.Started());
    ASSERT_EQ(writer.Wait(), 0);
    write(0, 64 << 10, 8);
    ASSERT_NE(ReadAll(machine_->Image()), atSecond);

    for (const auto &c : {std::make_pair(first.id, &atFirst), std::make_pair(second.id, &atSecond)}) {
        SCOPED_TRACE("snapshot " + std::to_string(c.first));
        std::unique_ptr<kvtool::VolumeReader> view = machine_->OpenSnapshot(c.first, &error);
        ASSERT_TRUE(view) << error;
        std::vector<uint8_t> seen(static_cast<size_t>(kVolume), 0xEE);
        ASSERT_TRUE(view->ReadAt(0, seen.data(), seen.size(), &error)) << error;
        EXPECT_TRUE(seen == *c.second) << "differs at byte "
                                       << std::mismatch(seen.begin(), seen.end(), c.second->begin()).first - seen.begin();
        std::vector<bool> covered(static_cast<size_t>(kVolume), false);
        uint64_t start = 0, end = 0;
        for (uint64_t at = 0; view->NextData(at, kVolume, &start, &end); at = end)
            std::fill(covered.begin() + start, covered.begin() + end, true);
        for (uint64_t i = 0; i < kVolume; ++i)
            if ((*c.second)[i] != 0 && !covered[i]) {
                ADD_FAILURE() << "byte " << i << " holds data outside every stretch";
                break;
            }
    }
    std::unique_ptr<kvtool::VolumeReader> view = machine_->OpenSnapshot(first.id, &error);
    ASSERT_TRUE(view) << error;
    ASSERT_TRUE(machine_->DeleteSnapshot(first.id, &error)) << error;
    uint8_t byte;
    EXPECT_FALSE(view->ReadAt(0, &byte, 1, &error));
    EXPECT_NE(error.find("is gone"), std::string::npos) << error;
    ASSERT_EQ(machine_->Snapshots().size(), 1u);
    EXPECT_GT(machine_->Snapshots()[0].keptBlocks, 0u);

    // The next snapshot in the first one's slot uses its file, which holds
    // the data the first kept of the block discarded since: a block of zeros
    // kept there must read as zeros.
    kvtool::SnapshotInfo third;
    ASSERT_TRUE(machine_->MakeSnapshot("third", &third, &error)) << error;
    const std::vector<uint8_t> atThird = ReadAll(machine_->Image());
    write(1 << 20, 4096, 9);
    view = machine_->OpenSnapshot(third.id, &error);
    ASSERT_TRUE(view) << error;
    std::vector<uint8_t> seen(static_cast<size_t>(kVolume));
    ASSERT_TRUE(view->ReadAt(0, seen.data(), seen.size(), &error)) << error;
    EXPECT_TRUE(seen == atThird) << "differs at byte "
                                 << std::mismatch(seen.begin(), seen.end(), atThird.begin()).first - seen.begin();
}

// A clean reboot keeps a snapshot, as a persisted shadow copy; an unclean
// one (a crash, a power cut: its kept blocks may be torn) drops it, and its
// files go with the next snapshot made.
TEST_F(MachineTest, SnapshotLivesThroughACleanRebootOnly) {
    std::string error;
    const std::vector<uint8_t> data(8192, 0x3c);
    ASSERT_TRUE(machine_->Write(0, data.data(), data.size(), &error)) << error;
    kvtool::SnapshotInfo made;
    ASSERT_TRUE(machine_->MakeSnapshot("reboot", &made, &error)) << error;
    const std::vector<uint8_t> atInstant = ReadAll(machine_->Image());
    const std::vector<uint8_t> other(8192, 0x77);
    ASSERT_TRUE(machine_->Write(4096, other.data(), other.size(), &error)) << error;

    machine_->Driver().Reboot(true);
    std::unique_ptr<kvtool::VolumeReader> view = machine_->OpenSnapshot(made.id, &error);
    ASSERT_TRUE(view) << error;
    std::vector<uint8_t> seen(static_cast<size_t>(kVolume));
    ASSERT_TRUE(view->ReadAt(0, seen.data(), seen.size(), &error)) << error;
    EXPECT_TRUE(seen == atInstant);

    machine_->Driver().Reboot(false);
    EXPECT_TRUE(machine_->Snapshots().empty());
    EXPECT_FALSE(view->ReadAt(0, seen.data(), 1, &error));
    EXPECT_FALSE(machine_->OpenSnapshot(made.id, &error));
    view.reset();
    kvtool::SnapshotInfo next;
    ASSERT_TRUE(machine_->MakeSnapshot("after", &next, &error)) << error;
    EXPECT_GT(next.id, made.id);
    EXPECT_FALSE(fs::exists(kvtool::snapshots::FolderOf(dir_, made.id))) << "the dropped snapshot's files stayed";
}

// A holder killed in the middle of each kind of update: the next process to
// take the lock finishes it, and the state is the one the update makes.
TEST_F(MachineTest, UpdateTornByAKilledHolderIsFinished) {
    using namespace kvref::machine;
    SharedDriver &driver = machine_->Driver();
    struct Case {
        uint32_t op;
        const char *name;
    };
    const Case cases[] = {{kOpMark, "mark"},   {kOpSnapshot, "snapshot"}, {kOpReturn, "hand back"},
                          {kOpClear, "clear"}, {kOpStart, "new epoch"},   {kOpEnd, "end of epoch"},
                          {kOpSnapshotMake, "volume snapshot made"}, {kOpSnapshotDrop, "volume snapshot deleted"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t started = StartTag(driver, 0x77, 1);
        ASSERT_TRUE(started == kv::kStatusOk || started == kv::kStatusContinued) << started;
        Simple(driver, kv::kRequest4Clear);
        for (uint64_t b = 0; b < kBlocks; b += 3) driver.RecordWrite(b * kBlock, 1);
        kvtool::SnapshotInfo kept;
        std::string error;
        if (c.op == kOpSnapshotDrop) {
            ASSERT_TRUE(machine_->MakeSnapshot("kept", &kept, &error)) << error;
        }
        const SharedDriver::Status before = driver.ReadStatus();

        Process child({"crash", dir_, std::to_string(c.op)});
        ASSERT_TRUE(child.Started());
        ASSERT_EQ(child.Wait(), kvtest::kKilled) << "the child did not die in the update";

        const SharedDriver::Status after = driver.ReadStatus();
        EXPECT_EQ(after.header.pendingOp, kOpNone);
        EXPECT_EQ(after.header.recoveries, before.header.recoveries + 1);
        uint64_t expectedBits = before.setBits;
        switch (c.op) {
        case kOpMark:
        {
            std::vector<uint8_t> marked = before.live;
            kvhk_set_bits(marked.data(), marked.size(), 100, 164);
            EXPECT_EQ(after.live, marked);
            expectedBits = kvhk_count_bits(marked.data(), marked.size());
            break;
        }
        case kOpSnapshot:
            EXPECT_EQ(after.header.snapshotOut, 1u);
            EXPECT_EQ(after.header.snapshotSerial, before.header.snapshotSerial + 1);
            break;
        case kOpReturn:
            EXPECT_EQ(after.header.snapshotOut, 0u);
            expectedBits = 0; // every bit the snapshot held, none written since
            break;
        case kOpClear: expectedBits = 0; break;
        case kOpStart:
            EXPECT_EQ(after.header.tag, 0xBEEFu);
            EXPECT_EQ(after.header.epoch, before.header.epoch + 1);
            expectedBits = 0;
            break;
        case kOpEnd:
            EXPECT_EQ(after.header.epoch, 0u);
            expectedBits = 0;
            break;
        case kOpSnapshotMake: {
            // Made whole, at the instant its maker held the lock: readable.
            const std::vector<kvtool::SnapshotInfo> made = machine_->Snapshots();
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(made[0].label, "torn");
            EXPECT_EQ(made[0].writes, before.header.writes);
            std::unique_ptr<kvtool::VolumeReader> view = machine_->OpenSnapshot(made[0].id, &error);
            ASSERT_TRUE(view) << error;
            std::vector<uint8_t> bytes(kBlock);
            EXPECT_TRUE(view->ReadAt(0, bytes.data(), bytes.size(), &error)) << error;
            view.reset();
            EXPECT_TRUE(machine_->DeleteSnapshot(made[0].id, &error)) << error;
            break;
        }
        case kOpSnapshotDrop:
            EXPECT_TRUE(machine_->Snapshots().empty());
            EXPECT_FALSE(machine_->OpenSnapshot(kept.id, &error)) << "a deleted snapshot opened";
            break;
        }
        EXPECT_EQ(after.setBits, expectedBits);
    }
}

// A state file of another format is refused by name, never used.
TEST_F(MachineTest, StateFileOfAnotherFormatIsRefused) {
    const std::string state = machine_->Paths().state;
    machine_.reset();
    std::vector<uint8_t> good;
    {
        std::ifstream in(state, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    struct Case {
        const char *name;
        size_t offset; // of a 32-bit field changed
        uint32_t value;
        size_t keep;   // bytes kept (0: all)
        const char *says;
    } cases[] = {
        {"wrong magic", 0, 0x12345678, 0, "magic"},
        {"newer version", 8, kvref::machine::kStateVersion + 1, 0, "version 3"},
        {"no version", 8, 0, 0, "version 0"},
        {"other region size", 28, 4096, 0, "layout"},
        {"cut short", 0, 0, 4096, "layout"},
        {"bad granularity", 40, 3, 0, "epoch"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        if (c.keep != 0) bytes.resize(c.keep);
        else memcpy(bytes.data() + c.offset, &c.value, 4);
        std::ofstream(state, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::string error;
        EXPECT_FALSE(Machine::Open(dir_, false, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(Machine::Open(dir_ + "-none", false, &error));
    EXPECT_NE(error.find("no machine"), std::string::npos) << error;
}

// A write that reaches past the volume's end, or whose end wraps, is refused
// whole: no bit marked, no byte written, the image as long as the volume.
TEST_F(MachineTest, WritePastTheEndIsRefused) {
    ASSERT_EQ(StartTag(machine_->Driver(), 0x99, 1), kv::kStatusOk);
    const std::vector<uint8_t> data(1024, 0xAB);
    const struct {
        uint64_t offset, length;
    } cases[] = {{kVolume, 1}, {kVolume - 512, 1024}, {kVolume - 1, 2}, {UINT64_MAX - 511, 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        std::string error;
        EXPECT_FALSE(machine_->Write(c.offset, data.data(), static_cast<size_t>(c.length), &error));
        EXPECT_NE(error.find("past the volume's end"), std::string::npos) << error;
    }
    EXPECT_EQ(machine_->Driver().ReadStatus().setBits, 0u);
    EXPECT_EQ(fs::file_size(machine_->Paths().image), kVolume);
    std::string error;
    EXPECT_TRUE(machine_->Write(kVolume - 1024, data.data(), data.size(), &error)) << error; // the last bytes
}

// An image of another length than the driver's volume is no machine.
TEST_F(MachineTest, ImageOfAnotherSizeIsRefused) {
    const std::string image = machine_->Paths().image;
    machine_.reset();
    for (uint64_t size : {kVolume - 512, kVolume + 512}) {
        fs::resize_file(image, size);
        std::string error;
        EXPECT_FALSE(Machine::Open(dir_, false, &error)) << size;
        EXPECT_NE(error.find("the volume " + std::to_string(kVolume)), std::string::npos) << error;
    }
}

// The module on the machine's volume: natively drive Q:, under Windows drive
// M:, which must be the machine's root folder (ctest has scripts/wine-run
// link M: to the root of a machine folder it names). Null: skipped.
VxDiskMonitor *MonitorOnMachine(std::string &dir, std::unique_ptr<Machine> &machine, kvtool::HostBackend &host,
                                char *letter) {
    std::string error;
    *letter = 'Q';
#ifdef _WIN32
    const char *given = std::getenv("KV_MACHINE_TEST_DIR");
    if (given == nullptr) return nullptr;
    machine.reset();
    fs::remove_all(dir);
    fs::remove(fs::path(kvtool::MachinePathsOf(given).state));
    fs::remove(fs::path(kvtool::MachinePathsOf(given).image));
    EXPECT_TRUE(kvtool::CreateMachine(given, kVolume, 512, &error)) << error;
    dir = kvtool::MachinePathsOf(given).dir;
    machine = Machine::Open(dir, true, &error);
    *letter = 'M';
#endif
    void *made = nullptr;
    if (!machine || !host.LoadModule(&error) || !kvtool::MountMachine(host, *machine, *letter, &error) ||
        host.CreateObject()(VX_VERSION, VX_IID_DISK_MONITOR, &made) != 0) {
        ADD_FAILURE() << "the module on the machine: " << error;
        return nullptr;
    }
    auto *creator = static_cast<VxCreator *>(made);
    VxDiskMonitor *m = creator->vtbl->CreateInstance(creator VX_EDX_ARG);
    creator->vtbl->Release(creator);
    return m;
}

// A host's cycle with the change journal, through the module, while another
// process pauses tracking and writes, or clears the bitmap, between the
// host's GetMonitorBitmapInfo and its GetMonitorBitmap: that round's info
// cannot tell, so the hand-back must leave the driver's missed-writes bit
// for the next round, whose journal then owes a full copy.
TEST_F(MachineTest, WriteMissedByAnotherProcessBeforeAHandBackCostsTheNextBackupAFullCopy) {
    std::unique_ptr<kvtool::HostBackend> host = kvtool::MakeHostBackend();
    char letter;
    VxDiskMonitor *m = MonitorOnMachine(dir_, machine_, *host, &letter);
    if (m == nullptr && !HasFailure()) GTEST_SKIP() << "KV_MACHINE_TEST_DIR names no machine folder for drive M:";
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->vtbl->OpenDrive(m VX_EDX_ARG, letter), 0u);
    uint32_t epoch = 0;
    ASSERT_EQ(m->vtbl->MonitorRequest1(m VX_EDX_ARG, 0xABD, 0, &epoch), 0u);
    kvhk_journal *journal = nullptr;
    const std::string journalPath = std::string(1, letter) + ":\\missed.kvj";
    ASSERT_EQ(kvhk_journal_open(journalPath.c_str(), &journal), KVHK_OK);
    const std::vector<uint8_t> data(kBlock, 0xA5);
    std::string error;
    // One backup: info, [another process], begin, bitmap, record; the
    // journal's verdict, acknowledged as a durable backup would.
    auto round = [&](const char *between) {
        MonitorBitmapInfo info;
        EXPECT_EQ(m->vtbl->GetMonitorBitmapInfo(m VX_EDX_ARG, &info), 0u);
        if (between != nullptr) {
            Process other({between, dir_});
            EXPECT_TRUE(other.Started());
            EXPECT_EQ(other.Wait(), 0) << between;
        }
        std::vector<uint8_t> bitmap(static_cast<size_t>(info.bitmapSize));
        EXPECT_EQ(kvhk_journal_begin(journal), KVHK_OK);
        EXPECT_EQ(m->vtbl->GetMonitorBitmap(m VX_EDX_ARG, bitmap.data(), static_cast<uint32_t>(bitmap.size())), 0u);
        EXPECT_EQ(kvhk_journal_record(journal, &info, bitmap.data(), static_cast<uint32_t>(bitmap.size())), KVHK_OK);
        kvhk_pending pending;
        EXPECT_EQ(kvhk_journal_pending(journal, &pending), KVHK_OK);
        EXPECT_EQ(kvhk_journal_acknowledge(journal, pending.sequence), KVHK_OK);
        return pending.reason;
    };
    EXPECT_EQ(round(nullptr), KVHK_REASON_NO_JOURNAL);
    for (const char *between : {"pause-write", "clear"}) {
        SCOPED_TRACE(between);
        ASSERT_TRUE(machine_->Write(3 * kBlock, data.data(), data.size(), &error)) << error; // a bit to clear
        EXPECT_EQ(round(between), KVHK_REASON_NONE) << "its info was read before the other process came";
        EXPECT_EQ(round(nullptr), KVHK_REASON_MISSED_WRITES) << "a write no backup copied, and no full copy owed";
        EXPECT_EQ(round(nullptr), KVHK_REASON_NONE) << "reported and handed back: nothing missed since";
    }
    kvhk_journal_close(journal);
    EXPECT_EQ(m->vtbl->CloseVolume(m VX_EDX_ARG), 0u);
    m->vtbl->Release(m);
    host->UnmountVolume();
    ASSERT_TRUE(host->UnloadModule(&error)) << error;
}

// The module opens the machine's volume and reads back what the machine's
// writers wrote; a second host process then sees the same epoch continue.
TEST_F(MachineTest, ModuleTracksTheMachinesWrites) {
    char letter = 'Q';
    std::string error;
#ifdef _WIN32
    // The drive must be the machine's root folder: ctest has scripts/wine-run
    // link M: to the root of a machine folder it names.
    const char *given = std::getenv("KV_MACHINE_TEST_DIR");
    if (given == nullptr) GTEST_SKIP() << "KV_MACHINE_TEST_DIR names no machine folder for drive M:";
    machine_.reset();
    fs::remove_all(dir_);
    fs::remove(fs::path(kvtool::MachinePathsOf(given).state));
    fs::remove(fs::path(kvtool::MachinePathsOf(given).image));
    ASSERT_TRUE(kvtool::CreateMachine(given, kVolume, 512, &error)) << error;
    dir_ = kvtool::MachinePathsOf(given).dir;
    machine_ = Machine::Open(dir_, true, &error);
    ASSERT_TRUE(machine_) << error;
    letter = 'M';
#endif
    std::unique_ptr<kvtool::HostBackend> host = kvtool::MakeHostBackend();
    ASSERT_TRUE(host->LoadModule(&error)) << error;
    ASSERT_TRUE(kvtool::MountMachine(*host, *machine_, letter, &error)) << error;
    void *made = nullptr;
    ASSERT_EQ(host->CreateObject()(VX_VERSION, VX_IID_DISK_MONITOR, &made), 0u);
    auto *creator = static_cast<VxCreator *>(made);
    VxDiskMonitor *m = creator->vtbl->CreateInstance(creator VX_EDX_ARG);
    creator->vtbl->Release(creator);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->vtbl->OpenDrive(m VX_EDX_ARG, letter), 0u);
    EXPECT_TRUE(fs::exists(fs::path(machine_->Paths().root) / "QZMONBMP.SYS"));
    uint32_t epoch = 0;
    ASSERT_EQ(m->vtbl->MonitorRequest1(m VX_EDX_ARG, 0xABC, 0, &epoch), 0u);

    Process writer({"writer", dir_, "3", "50", std::to_string(kBlocks)});
    ASSERT_TRUE(writer.Started());
    ASSERT_EQ(writer.Wait(), 0);

    MonitorBitmapInfo info;
    ASSERT_EQ(m->vtbl->GetMonitorBitmapInfo(m VX_EDX_ARG, &info), 0u);
    const kvref::machine::StateHeader h = machine_->Driver().ReadStatus().header;
    EXPECT_EQ(info.driverQword1, 0xABCu);
    EXPECT_EQ(info.driverDword3, h.epoch);
    std::vector<uint8_t> live = machine_->Driver().ReadStatus().live, bitmap(static_cast<size_t>(info.bitmapSize));
    ASSERT_GT(kvhk_count_bits(live.data(), live.size()), 0u);
    ASSERT_EQ(m->vtbl->GetMonitorBitmap(m VX_EDX_ARG, bitmap.data(), static_cast<uint32_t>(bitmap.size())), 0u);
    EXPECT_EQ(bitmap, live); // handed out once...
    EXPECT_EQ(machine_->Driver().ReadStatus().setBits, 0u); // ...and taken back
    EXPECT_EQ(m->vtbl->CloseVolume(m VX_EDX_ARG), 0u);
    m->vtbl->Release(m);
    host->UnmountVolume();
    ASSERT_TRUE(host->UnloadModule(&error)) << error;
}

} // namespace

int main(int argc, char **argv) {
    g_self = argv[0];
#ifdef _WIN32
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    if (length > 0 && length < sizeof self) g_self.assign(self, length);
#else
    g_self = fs::canonical("/proc/self/exe").string();
#endif
    if (argc >= 3 && std::string(argv[1]) == "--machine-child") return Child(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
