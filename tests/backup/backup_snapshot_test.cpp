// Point-in-time backups while the volume is written. Writers (separate
// processes, the real `kestrovan machine write`) run throughout; between the
// protocol's steps each backup waits until they have written again, so
// writes land between the hand-backs and the snapshot every time. At each
// snapshot's instant, holding the machine's lock, the test copies the image
// as it is: each backup's restore must equal that copy byte for byte (a
// backup of one instant), and since every later restore is compared with its
// own instant too, a block missing from a later backup fails as well. The
// two wrong orders of the snapshot and the hand-back must fail the same
// check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "backup/backup.h"
#include "backup/restore.h"
#include "hostio/file_io.h"
#include "machine/machine.h"
#include "tests/backup/machine_fixture.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using kvtool::SnapshotOrder;

std::string g_tool; // kestrovan, beside this program
// Writes each step waits for: what lands between a hand-back and the snapshot.
constexpr uint64_t kWindowWrites = 12;

// The image copied whole at a snapshot's instant (called holding the lock).
std::string g_instantDir;
void CopyAtInstant(kvtool::Machine &machine, uint64_t id) {
    std::vector<uint8_t> bytes(static_cast<size_t>(machine.VolumeBytes()));
    std::string error;
    kvtool::File copy;
    if (!machine.Image().ReadAt(0, bytes.data(), bytes.size(), &error) ||
        !copy.CreateAlways(g_instantDir + "/instant-" + std::to_string(id) + ".img", &error) ||
        !copy.WriteAt(0, bytes.data(), bytes.size(), &error))
        ADD_FAILURE() << "the copy at snapshot " << id << "'s instant: " << error;
}

// Writers that keep the machine busy until stopped: `machine write` runs one
// after the other, in two threads, each of 64 writes of 4 KiB at offsets of
// its own (few enough that a block lost or mixed up is seldom written again
// before the next restore shows it), and bytes of its own.
class Writers {
public:
    Writers(const std::string &machineDir, const std::string &scratch, uint64_t volumeBytes) {
        for (int t = 0; t < 2; ++t)
            threads_.emplace_back([this, machineDir, scratch, volumeBytes, t] {
                std::mt19937_64 random(static_cast<uint64_t>(t) + 7);
                const std::string list = scratch + "/writes-" + std::to_string(t) + ".txt";
                for (int run = 0; !stop_; ++run) {
                    {
                        std::ofstream file(list, std::ios::trunc);
                        for (int i = 0; i < 64; ++i)
                            file << "1 " << 4096 * (random() % (volumeBytes / 4096)) << " 4K\n";
                    }
                    kvtest::ChildProcess w(g_tool,
                                           {"machine", "write", machineDir, "--writes", list, "--seed",
                                            std::to_string(1000 * t + run + 1)},
                                           true);
                    if (!w.Started() || !w.WaitFor(-1) || w.Status() != 0) failed_ = true;
                }
            });
    }
    ~Writers() { Stop(); }
    void Stop() {
        stop_ = true;
        for (std::thread &t : threads_) t.join();
        threads_.clear();
    }
    bool Failed() const { return failed_; }

private:
    std::atomic<bool> stop_{false}, failed_{false};
    std::vector<std::thread> threads_;
};

class PointInTime : public kvtest::MachineFixture {
protected:
    void SetUp() override {
        Make("KV_SNAPSHOT_TEST_DIR", "kv-pit", 32ull << 20);
        g_instantDir = dir;
        kvtool::Machine::SetSnapshotHook(CopyAtInstant);
    }
    void TearDown() override {
        kvtool::Machine::SetSnapshotHook(nullptr);
        MachineFixture::TearDown();
    }

    struct Outcome {
        int backups = 0, compared = 0, mismatches = 0;
        uint64_t writesDuring = 0;
        std::string first; // the first mismatch, in words
    };

    // `count` backups in the given order with the writers running, each
    // restore compared with the image at its snapshot's instant.
    Outcome Run(SnapshotOrder order, int count) {
        Outcome o;
        std::unique_ptr<kvtool::Machine> watch = kvtool::Machine::Open(machineDir, false, &error);
        EXPECT_TRUE(watch) << error;
        if (!watch) return o;
        auto writes = [&] { return watch->Driver().ReadStatus().header.writes; };
        options.order = order;
        options.onStep = [&](const char *) {
            // Let writes land here: the window a wrong order loses or mixes.
            const uint64_t before = writes();
            for (int i = 0; i < 5000 && writes() < before + kWindowWrites; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_GE(writes(), before + kWindowWrites) << "the writers stopped writing";
        };
        Writers writers(machineDir, dir, volume);
        for (int b = 0; b < count; ++b) {
            kvtool::BackupResult r;
            std::string report;
            const uint64_t before = writes();
            if (Backup(&r, &report) != 0) {
                ADD_FAILURE() << "backup " << b + 1 << ": " << report;
                break;
            }
            o.writesDuring += writes() - before;
            if (r.number != static_cast<uint32_t>(b + 1) || r.snapshot == 0) {
                ADD_FAILURE() << "backup " << b + 1 << " made no new backup from a snapshot: " << report;
                break;
            }
            ++o.backups;
            const kvtool::RestoreOutcome restore = kvtool::RestoreImage(repo, r.number, restored, true, nullptr);
            if (restore.status != kvtool::Status::kOk) {
                ADD_FAILURE() << "restore of backup " << r.number << ": " << restore.error;
                break;
            }
            kvtool::Comparison c;
            const std::string instant = dir + "/instant-" + std::to_string(r.snapshot) + ".img";
            EXPECT_TRUE(kvtool::CompareFiles(restored, instant, &c, nullptr, &error, false)) << error;
            ++o.compared;
            if (c.firstDifference != UINT64_MAX) {
                if (o.mismatches++ == 0)
                    o.first = "the restore of backup " + std::to_string(r.number) + " differs from the image at its " +
                              "snapshot's instant at byte " + std::to_string(c.firstDifference);
            }
            fs::remove(instant, ec);
        }
        writers.Stop();
        options.onStep = nullptr;
        options.order = SnapshotOrder::kTwoCuts;
        EXPECT_FALSE(writers.Failed()) << "a writer failed";
        EXPECT_TRUE(watch->Snapshots().empty()) << "a backup left its snapshot behind";
        return o;
    }
};

const char *Name(SnapshotOrder order) {
    switch (order) {
    case SnapshotOrder::kTwoCuts: return "two hand-backs around the snapshot";
    case SnapshotOrder::kBeforeHandBack: return "snapshot before the hand-back";
    case SnapshotOrder::kAfterOneCut: return "snapshot after one hand-back";
    }
    return "?";
}

#ifdef _WIN32
constexpr int kBackups = 10;
#else
constexpr int kBackups = 16;
#endif

TEST_F(PointInTime, EveryRestoreIsTheVolumeAtItsSnapshot) {
    const Outcome o = Run(SnapshotOrder::kTwoCuts, kBackups);
    std::printf("point in time (%s): %d backups with writers running (%llu writes during them), %d restores "
                "compared with the image at their snapshot's instant, %d mismatches\n",
                Name(SnapshotOrder::kTwoCuts), o.backups, static_cast<unsigned long long>(o.writesDuring), o.compared,
                o.mismatches);
    EXPECT_EQ(o.compared, kBackups);
    EXPECT_EQ(o.mismatches, 0) << o.first;

    // Nothing lost at the end either: with the writers stopped, one more
    // backup restores to the live image.
    kvtool::BackupResult r;
    std::string report;
    ASSERT_EQ(Backup(&r, &report), 0) << report;
    ASSERT_EQ(kvtool::RestoreImage(repo, 0, restored, true, nullptr).status, kvtool::Status::kOk);
    kvtool::Comparison c;
    ASSERT_TRUE(kvtool::CompareFiles(restored, paths.image, &c, nullptr, &error, false)) << error;
    EXPECT_EQ(c.firstDifference, UINT64_MAX) << "the last restore differs from the image at byte " << c.firstDifference;
}

// The check above must catch both wrong orders: a snapshot before the
// hand-back loses the blocks written between the two for good (a later
// restore lacks them), one after a single hand-back copies blocks written
// in between from neither moment's bitmap (the restore mixes two instants).
class WrongOrder : public PointInTime, public ::testing::WithParamInterface<SnapshotOrder> {};

TEST_P(WrongOrder, FailsTheCheck) {
    const Outcome o = Run(GetParam(), kBackups / 2);
    std::printf("point in time (%s, a wrong order): %d backups, %d restores compared, %d mismatches%s%s\n",
                Name(GetParam()), o.backups, o.compared, o.mismatches, o.first.empty() ? "" : "; first: ",
                o.first.c_str());
    EXPECT_GT(o.mismatches, 0) << "a wrong order passed the check";
}

INSTANTIATE_TEST_SUITE_P(Planted, WrongOrder,
                         ::testing::Values(SnapshotOrder::kBeforeHandBack, SnapshotOrder::kAfterOneCut),
                         [](const ::testing::TestParamInfo<SnapshotOrder> &info) {
                             return info.param == SnapshotOrder::kBeforeHandBack ? std::string("SnapshotBeforeHandBack")
                                                                                  : std::string("SnapshotAfterOneCut");
                         });

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    g_tool = (fs::path(argv[0]).parent_path() /
#ifdef _WIN32
              "kestrovan.exe"
#else
              "kestrovan"
#endif
              )
                 .string();
    if (fs::path(argv[0]).parent_path().empty()) g_tool = fs::absolute(g_tool).string();
    return RUN_ALL_TESTS();
}
