// Backups killed at random points, again and again, on a machine whose
// writes go on between them (and, in part of the runs, during them from a
// writer of its own): after each, a backup that runs to its end and a restore
// compared with the machine's image. Nothing may ever be lost: no mismatch,
// no broken chain. Natively the kill is SIGKILL, under Windows
// TerminateProcess; the backup killed is the real `kestrovan backup`.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "backup/backup.h"
#include "monitor/driver/records.h"
#include "backup/copy.h"
#include "hostio/file_io.h"
#include "hostio/host.h"
#include "machine/machine.h"
#include "tools/commands.h"
#include "backup/repository.h"
#include "backup/restore.h"
#include "tests/backup/machine_fixture.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string g_tool; // kestrovan, beside this program

std::string Env(const char *name, const std::string &otherwise) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : otherwise;
}

// A child process: the tool with `args`, its reports discarded.
class Child : public kvtest::ChildProcess {
public:
    explicit Child(const std::vector<std::string> &args) : ChildProcess(g_tool, args, true) {}
};

struct Counts {
    int runs = 0, killed = 0, finishedFirst = 0, crashedOnPurpose = 0, withWriter = 0, raced = 0, refusedBusy = 0;
    int fullAfter = 0, wholeRestores = 0, mismatches = 0, brokenChains = 0, failedBackups = 0;
    int uncleanReboots = 0, cleanReboots = 0;
};

TEST(KillLoop, NoChangedBlockIsEverLost) {
#ifdef _WIN32
    const int defaultRuns = 50;
    const std::string dir = Env("KV_KILL_TEST_DIR", "");
    const char drive = 'M';
    ASSERT_FALSE(dir.empty()) << "KV_KILL_TEST_DIR names the machine's folder (its root/ is drive M:)";
#else
    const int defaultRuns = 200;
    // Memory-backed where there is such a folder: a killed process leaves the
    // system's cache in place, so flushes to a disk would add time, not cover.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const std::string dir = (base / ("kv-kill-" + std::to_string(getpid()))).string();
    const char drive = 'M';
#endif
    const int runs = std::atoi(Env("KV_KILL_RUNS", std::to_string(defaultRuns)).c_str());
    const std::string machineDir = dir + "/machine", repo = dir + "/repo", restored = dir + "/restored.img";
    std::error_code ec;
    fs::remove(machineDir + "/driver.state", ec);
    fs::remove(machineDir + "/volume.img", ec);
    fs::remove_all(repo, ec);
    fs::create_directories(machineDir + "/root", ec);
    std::string error;
    ASSERT_TRUE(kvtool::CreateMachine(machineDir, 8ull << 20, 512, &error)) << error;
    std::unique_ptr<kvtool::Machine> machine = kvtool::Machine::Open(machineDir, true, &error);
    ASSERT_TRUE(machine) << error;

    std::mt19937_64 random(Env("KV_KILL_SEED", "1") == "1" ? 1 : std::stoull(Env("KV_KILL_SEED", "1")));
    const uint64_t volume = machine->VolumeBytes();
    std::vector<uint8_t> data(64 * 1024);
    auto writeSome = [&]() {
        const int count = 1 + static_cast<int>(random() % 16);
        for (int i = 0; i < count; ++i) {
            const uint64_t length = 512 * (1 + random() % (data.size() / 512));
            const uint64_t offset = 512 * (random() % ((volume - length) / 512 + 1));
            // Zeros over data and blocks that repeat come as often as fresh
            // bytes: an increment must restore both as they were written.
            const uint64_t kind = random() % 3, fresh = kind == 2 ? 512 : length;
            for (size_t b = 0; b < length; b += 8) {
                const uint64_t word = kind == 0 ? 0 : b < fresh ? random() : 0;
                if (b < fresh) std::memcpy(&data[b], &word, 8);
                else std::memcpy(&data[b], &data[b % fresh], 8);
            }
            ASSERT_TRUE(machine->Write(offset, data.data(), static_cast<size_t>(length), &error)) << error;
        }
    };
    const std::string driveText(1, drive);
    const std::vector<std::string> backupArgs = {"backup", machineDir, "--to", repo, "--quiet", "--drive", driveText};
    // The backups that must finish run here, the module loaded once.
    std::unique_ptr<kvtool::HostBackend> host = kvtool::MakeHostBackend();
    ASSERT_TRUE(host->LoadModule(&error)) << error;
    kvtool::BackupOptions options;
    options.machine = machineDir;
    options.repo = repo;
    options.drive = drive;
    options.quiet = true;
    std::ostringstream report;
    auto backup = [&]() {
        kvtool::BackupResult result;
        report.str("");
        const int status = kvtool::ExitCode(kvtool::BackupMachine(options, *host, report, report, &result));
        if (status != 0) std::printf("%s", report.str().c_str());
        return status;
    };

    writeSome();
    ASSERT_EQ(backup(), 0) << "the first backup";
    // How long a whole backup process takes (the quicker of two): the kills
    // fall anywhere within it.
    int spanMs = 1 << 30;
    for (int i = 0; i < 2; ++i) {
        writeSome();
        const Clock::time_point t0 = Clock::now();
        Child whole(backupArgs);
        ASSERT_TRUE(whole.Started() && whole.WaitFor(-1));
        ASSERT_EQ(whole.Status(), 0);
        spanMs = std::min(spanMs, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       Clock::now() - t0)
                                                       .count()));
    }
    spanMs = std::max(spanMs, 5);

    const char *points[] = {"after-bitmap", "mid-copy", "before-ack", "before-record"};
    Counts n;
    uint32_t applied = 0;
    for (int run = 0; run < runs; ++run) {
        ++n.runs;
        writeSome();
        std::vector<std::string> args = backupArgs;
        const bool onPurpose = run % 8 == 7;
        if (onPurpose) args.insert(args.end(), {"--crash-at", points[(run / 8) % 4]});
        std::unique_ptr<Child> writer;
        if (run % 3 == 1) {
            ++n.withWriter;
            writer.reset(new Child({"machine", "write", machineDir, "--workload", "scattered", "--data", "mixed", "--seed",
                                    std::to_string(run + 1)}));
        }
        Child victim(args);
        ASSERT_TRUE(victim.Started());
        // A second backup into the same repository at the same moment: one
        // of the two waits its turn (exit 2) or runs after the other, and
        // neither may take the other's number.
        std::unique_ptr<Child> rival;
        if (run % 5 == 3) {
            ++n.raced;
            rival.reset(new Child(backupArgs));
            ASSERT_TRUE(rival->Started());
        }
        const int delay = static_cast<int>(random() % static_cast<uint64_t>(spanMs));
        if (victim.WaitFor(onPurpose ? -1 : delay)) {
            if (victim.Status() == 137) ++n.crashedOnPurpose;
            else if (victim.Status() == 0) ++n.finishedFirst;
            else if (victim.Status() == 2 && rival) ++n.refusedBusy;
            else ADD_FAILURE() << "run " << run << ": the backup failed with status " << victim.Status();
        } else {
            victim.Kill();
            ++n.killed;
        }
        if (rival) {
            ASSERT_TRUE(rival->WaitFor(-1));
            if (rival->Status() == 2) ++n.refusedBusy;
            else EXPECT_EQ(rival->Status(), 0) << "run " << run << ": the racing backup failed";
        }
        if (writer) {
            ASSERT_TRUE(writer->WaitFor(-1));
            ASSERT_EQ(writer->Status(), 0) << "run " << run << ": the writer failed";
        }
        // The machine starts again between the kill and the next backup: an
        // unclean start drops the driver's bits and starts its epochs from 1
        // again with the same tag; a clean one keeps them. Writes before and
        // after it must all reach the next backup.
        if (run % 6 == 4) {
            const bool unclean = (run / 6) % 2 == 0;
            std::vector<std::string> reboot = {"machine", "reboot", machineDir};
            if (unclean) reboot.push_back("--unclean");
            Child restart(reboot);
            ASSERT_TRUE(restart.Started() && restart.WaitFor(-1));
            ASSERT_EQ(restart.Status(), 0) << "run " << run << ": machine reboot";
            ++(unclean ? n.uncleanReboots : n.cleanReboots);
            writeSome();
        }

        const int status = backup();
        if (status != 0) {
            ++n.failedBackups;
            ADD_FAILURE() << "run " << run << ": the backup after the kill exited " << status;
            continue;
        }
        // The restore: the whole chain every 20 runs and after a new full
        // copy; else the new backups applied to the last restore, every
        // checksum checked either way. O(runs), where a whole restore after
        // every run would cost O(runs^2).
        kvtool::Repository r(repo);
        std::vector<kvtool::Manifest> chain;
        if (!r.Chain(r.Last(), &chain, &error)) {
            ++n.brokenChains;
            ADD_FAILURE() << "run " << run << ": " << error;
            continue;
        }
        if (chain.back().number != applied && chain.back().full) ++n.fullAfter;
        const bool whole = run % 20 == 19 || chain.front().number > applied || run == runs - 1;
        if (whole) {
            ++n.wholeRestores;
            const kvtool::RestoreOutcome o = kvtool::RestoreImage(repo, 0, restored, true, nullptr);
            if (o.status != kvtool::Status::kOk) {
                ++n.brokenChains;
                ADD_FAILURE() << "run " << run << ": " << o.error;
                continue;
            }
        } else {
            kvtool::File target;
            ASSERT_TRUE(target.OpenReadWrite(restored, &error)) << error;
            for (const kvtool::Manifest &m : chain) {
                if (m.number <= applied) continue;
                kvtool::File data;
                kvtool::Progress quiet(nullptr, "", 0);
                bool damaged = false;
                if (!data.OpenRead(r.DataPath(m.number), &error) ||
                    !kvtool::ApplyBackup(data, m, target, kvtool::kCopyBufferBytes, quiet, &damaged, &error)) {
                    ++n.brokenChains;
                    ADD_FAILURE() << "run " << run << ": " << error;
                }
            }
        }
        applied = chain.back().number;
        kvtool::Comparison c;
        ASSERT_TRUE(kvtool::CompareFiles(restored, machine->Paths().image, &c, nullptr, &error, false)) << error;
        if (c.firstDifference != UINT64_MAX) {
            ++n.mismatches;
            ADD_FAILURE() << "run " << run << ": the restore differs from the image at byte " << c.firstDifference;
        }
    }
    std::printf("kill loop: %d runs: %d killed at random, %d finished before the kill, %d ended on purpose "
                "(--crash-at), %d with a writer running alongside, %d with a second backup racing (%d of them "
                "refused as busy), %d unclean and %d clean reboots of the machine; %d full copies after them; "
                "%d whole restores; %d mismatches, %d broken chains, %d failed backups\n",
                n.runs, n.killed, n.finishedFirst, n.crashedOnPurpose, n.withWriter, n.raced, n.refusedBusy,
                n.uncleanReboots, n.cleanReboots, n.fullAfter, n.wholeRestores,
                n.mismatches, n.brokenChains, n.failedBackups);
    EXPECT_EQ(n.mismatches, 0);
    EXPECT_EQ(n.brokenChains, 0);
    EXPECT_GT(n.killed, runs / 4) << "the kills must land inside the backups";
    machine.reset();
    host->UnloadModule(&error);
#ifndef _WIN32
    fs::remove_all(dir, ec);
#endif
}

std::string ReadAll(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    std::string text;
    if (f == nullptr) return text;
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    std::fclose(f);
    return text;
}

// Every file of a folder with its bytes: what "nothing written" compares.
std::vector<std::pair<std::string, std::string>> Snapshot(const std::string &dir) {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec))
        files.emplace_back(entry.path().filename().string(), ReadAll(entry.path().string()));
    std::sort(files.begin(), files.end());
    return files;
}

int RunTool(const std::vector<std::string> &args) {
    Child c(args);
    if (!c.Started() || !c.WaitFor(-1)) return -1;
    return c.Status();
}

// Bad input: a clear refusal, exit 2, and nothing written over what exists.
TEST(BackupCommand, BadInputIsRefusedAndTouchesNothing) {
#ifdef _WIN32
    const std::string dir = Env("KV_KILL_TEST_DIR", "");
    ASSERT_FALSE(dir.empty());
#else
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const std::string dir = (base / ("kv-badinput-" + std::to_string(getpid()))).string();
#endif
    const std::string machineDir = dir + "/machine", other = dir + "/other", repo = dir + "/repo";
    std::error_code ec;
    for (const std::string &d : {machineDir, other}) {
        fs::remove(d + "/driver.state", ec);
        fs::remove(d + "/volume.img", ec);
    }
    fs::remove_all(repo, ec);
    fs::remove_all(dir + "/plain", ec);
    fs::create_directories(machineDir + "/root", ec);
    std::string error;
    ASSERT_TRUE(kvtool::CreateMachine(machineDir, 4ull << 20, 512, &error)) << error;
    ASSERT_TRUE(kvtool::CreateMachine(other, 8ull << 20, 512, &error)) << error;
    {
        std::unique_ptr<kvtool::Machine> m = kvtool::Machine::Open(machineDir, true, &error);
        ASSERT_TRUE(m) << error;
        const std::string bytes(70000, 'k');
        ASSERT_TRUE(m->Write(123 * 512, bytes.data(), bytes.size(), &error)) << error;
    }

    EXPECT_EQ(RunTool({"backup", dir + "/no-machine", "--to", repo}), 2) << "a missing machine";
    EXPECT_FALSE(fs::exists(repo)) << "a refused backup makes no repository";
    fs::create_directories(dir + "/plain", ec);
    kvtool::Repository::WriteDurably(dir + "/plain/notes.txt", "mine", &error);
    EXPECT_EQ(RunTool({"backup", machineDir, "--to", dir + "/plain"}), 2) << "a folder that is no repository";
    EXPECT_EQ(ReadAll(dir + "/plain/notes.txt"), "mine");
    EXPECT_EQ(Snapshot(dir + "/plain").size(), 1u);

    // What a first backup that ended abruptly leaves (its lock, a temporary
    // of the identity) is a repository still being made, not a stranger's.
    fs::create_directories(repo, ec);
    kvtool::Repository::WriteDurably(repo + "/repository.tmp-12345", "torn", &error);
    kvtool::Repository::WriteDurably(repo + "/lock", "12345\n", &error);
    ASSERT_EQ(RunTool({"backup", machineDir, "--to", repo, "--quiet"}), 0);
    EXPECT_FALSE(fs::exists(repo + "/repository.tmp-12345"));
    EXPECT_EQ(RunTool({"verify", repo, machineDir, "--quiet"}), 0);
    const auto kept = Snapshot(repo);
    EXPECT_EQ(RunTool({"backup", other, "--to", repo}), 2) << "a repository of another volume";
    EXPECT_EQ(Snapshot(repo), kept);
    {
        // Another backup holds the repository: refused at once, naming it.
        kvtool::FileLock held;
        uint64_t holder = 0;
        ASSERT_EQ(held.Take(kvtool::Repository(repo).LockPath(), &holder, &error), kvtool::FileLock::kTaken) << error;
        EXPECT_EQ(RunTool({"backup", machineDir, "--to", repo}), 2) << "a repository another backup holds";
        std::ostringstream out, err;
        EXPECT_EQ(kvtool::cmd_backup::Run({machineDir, "--to", repo}, out, err), 2);
#ifdef _WIN32
        const uint64_t self = GetCurrentProcessId();
#else
        const uint64_t self = static_cast<uint64_t>(getpid());
#endif
        EXPECT_NE(err.str().find("another backup of " + repo + " is running (pid " + std::to_string(self) + ")"),
                  std::string::npos)
            << err.str();
    }
    EXPECT_EQ(Snapshot(repo), kept);
    EXPECT_EQ(RunTool({"restore", repo, "--to", dir + "/at5.img", "--at", "5"}), 2) << "--at beyond the chain";
    EXPECT_FALSE(fs::exists(dir + "/at5.img"));

    kvtool::Repository::WriteDurably(dir + "/existing.img", "precious", &error);
    EXPECT_EQ(RunTool({"restore", repo, "--to", dir + "/existing.img"}), 2) << "an image that exists";
    EXPECT_EQ(ReadAll(dir + "/existing.img"), "precious");
    // What killed restores and verifies left (2147483647 is no process's id,
    // natively or on Windows) goes with the next; a running one's stays.
#ifdef _WIN32
    const std::string self = std::to_string(GetCurrentProcessId());
#else
    const std::string self = std::to_string(getpid());
#endif
    const std::string verifyScratch = kvtool::files::TemporaryFolder() + "/kestrovan-verify.tmp-2147483647";
    for (const std::string &leftover : {dir + "/existing.img.tmp-2147483647", dir + "/existing.img.tmp-" + self,
                                        dir + "/existing.img.tmp-x1", verifyScratch})
        kvtool::Repository::WriteDurably(leftover, "left", &error);
    EXPECT_EQ(RunTool({"restore", repo, "--to", dir + "/existing.img", "--force"}), 0);
    EXPECT_EQ(ReadAll(dir + "/existing.img"), ReadAll(machineDir + "/volume.img"));
    EXPECT_FALSE(fs::exists(dir + "/existing.img.tmp-2147483647"));
    EXPECT_TRUE(fs::exists(dir + "/existing.img.tmp-" + self));
    EXPECT_TRUE(fs::exists(dir + "/existing.img.tmp-x1")) << "not a name the tool gives";
    fs::remove(dir + "/existing.img.tmp-" + self, ec);
    fs::remove(dir + "/existing.img.tmp-x1", ec);
    EXPECT_EQ(RunTool({"verify", repo, machineDir, "--quiet"}), 0);
    EXPECT_FALSE(fs::exists(verifyScratch));
    // Targets even --force must not replace: the machine's own image (the
    // driver would never see those writes), the repository's own files, and
    // what is no plain file.
    {
        const std::string image = ReadAll(machineDir + "/volume.img");
        {
            std::unique_ptr<kvtool::Machine> m = kvtool::Machine::Open(machineDir, true, &error);
            ASSERT_TRUE(m) << error;
            ASSERT_TRUE(m->Write(0, "newer", 5, &error)) << error;
        }
        const auto repoBefore = Snapshot(repo);
        const std::string newer = ReadAll(machineDir + "/volume.img");
        std::vector<std::string> refused = {machineDir + "/volume.img", kvtool::Repository(repo).DataPath(1),
                                            kvtool::Repository(repo).ManifestPath(1), repo + "/new.img"};
#ifndef _WIN32
        ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
        fs::create_symlink(dir + "/nowhere", dir + "/dangling", ec);
        fs::create_symlink(dir + "/existing.img", dir + "/link", ec);
        // Only targets of the test's own: a restore that wrongly replaced a
        // device of the system (/dev/null) would break the machine it runs on.
        refused.insert(refused.end(), {dir + "/fifo", dir + "/dangling", dir + "/link"});
#endif
        for (const std::string &target : refused)
            EXPECT_EQ(RunTool({"restore", repo, "--to", target, "--force", "--quiet"}), 2) << target;
        EXPECT_EQ(ReadAll(machineDir + "/volume.img"), newer);
        EXPECT_EQ(Snapshot(repo), repoBefore);
#ifndef _WIN32
        EXPECT_EQ(fs::status(dir + "/fifo").type(), fs::file_type::fifo);
        EXPECT_TRUE(fs::is_symlink(dir + "/dangling"));
        EXPECT_TRUE(fs::is_symlink(dir + "/link"));
        fs::remove(dir + "/fifo", ec);
        fs::remove(dir + "/dangling", ec);
        fs::remove(dir + "/link", ec);
#endif
        // The machine's next backup takes the write the refused restore would
        // have hidden from it.
        ASSERT_EQ(RunTool({"backup", machineDir, "--to", repo, "--quiet"}), 0);
        EXPECT_EQ(RunTool({"verify", repo, machineDir, "--quiet"}), 0);
        EXPECT_NE(image, newer);
    }

    // A damaged manifest: restore and verify refuse it; the next backup does
    // not build on it (a full copy, NeverBuildsOnWhatItCannotTrust).
    const std::string manifest = kvtool::Repository(repo).ManifestPath(1);
    std::string text = ReadAll(manifest);
    text[text.size() / 2] ^= 0x20;
    ASSERT_TRUE(kvtool::Repository::WriteDurably(manifest, text, &error)) << error;
    const auto damaged = Snapshot(repo);
    EXPECT_EQ(RunTool({"restore", repo, "--to", dir + "/d.img"}), 2);
    EXPECT_EQ(RunTool({"verify", repo, machineDir}), 2);
    EXPECT_EQ(Snapshot(repo), damaged);
    {
        std::unique_ptr<kvtool::Machine> m = kvtool::Machine::Open(machineDir, true, &error);
        ASSERT_TRUE(m) << error;
        ASSERT_TRUE(m->Write(8192, "waiting", 7, &error)) << error;
    }
    ASSERT_EQ(RunTool({"backup", machineDir, "--to", repo, "--quiet"}), 0);
    EXPECT_EQ(RunTool({"verify", repo, machineDir, "--quiet"}), 0);

    // Nothing changed: no new backup. A mismatch is exit 1; the next backup
    // takes the change.
    fs::remove_all(repo, ec);
    ASSERT_EQ(RunTool({"backup", machineDir, "--to", repo, "--quiet"}), 0);
    ASSERT_EQ(RunTool({"backup", machineDir, "--to", repo, "--quiet"}), 0);
    EXPECT_EQ(kvtool::Repository(repo).Last(), 1u) << "nothing changed, yet a backup was made";
    {
        std::unique_ptr<kvtool::Machine> m = kvtool::Machine::Open(machineDir, true, &error);
        ASSERT_TRUE(m) << error;
        ASSERT_TRUE(m->Write(4096, "changed", 7, &error)) << error;
    }
    EXPECT_EQ(RunTool({"verify", repo, machineDir, "--quiet"}), 1);
    ASSERT_EQ(RunTool({"backup", machineDir, "--to", repo, "--quiet"}), 0);
    EXPECT_EQ(kvtool::Repository(repo).Last(), 2u);
    EXPECT_EQ(RunTool({"verify", repo, machineDir, "--quiet"}), 0);
#ifndef _WIN32
    fs::remove_all(dir, ec);
#endif
}

// Each way a backup used to build an increment on what it could not vouch
// for, and so lose blocks with exit 0: a driver that restarted (its epochs
// start again from 1 with the same tag), the newest backup removed, a data
// file of the chain damaged, a repository that does not say which backup its
// journal's changes went to. Each gives a full copy that names why, a
// restore equal to the image, and increments again afterwards.
// A machine with a repository, the module loaded in this process: backups,
// writes and restores compared with the image, step by step.
class MachineAndRepository : public kvtest::MachineFixture {
protected:
    void SetUp() override { Make("KV_KILL_TEST_DIR", "kv-trust", 64ull << 20); }

    int Backup(kvtool::BackupResult *r) {
        std::string report;
        const int status = MachineFixture::Backup(r, &report);
        if (status != 0) std::printf("%s", report.c_str());
        return status;
    }
    // 4 KiB of one letter somewhere new each time.
    void Write() {
        std::unique_ptr<kvtool::Machine> m = kvtool::Machine::Open(machineDir, true, &error);
        ASSERT_TRUE(m) << error;
        const std::string bytes(4096, static_cast<char>('a' + next % 26));
        ASSERT_TRUE(m->Write((next++ * 7919 % (volume / 4096)) * 4096, bytes.data(), bytes.size(), &error)) << error;
    }
    // The newest backup restored equals the image.
    bool Matches() {
        const kvtool::RestoreOutcome o = kvtool::RestoreImage(repo, 0, restored, true, nullptr);
        if (o.status != kvtool::Status::kOk) return ADD_FAILURE() << o.error, false;
        kvtool::Comparison c;
        return kvtool::CompareFiles(restored, paths.image, &c, nullptr, &error, false) &&
               c.firstDifference == UINT64_MAX;
    }

    uint64_t next = 0;
};

TEST_F(MachineAndRepository, NeverBuildsOnWhatItCannotTrust) {
    auto backup = [&](kvtool::BackupResult *r) { return Backup(r); };
    auto write = [&]() { Write(); };
    auto matches = [&]() { return Matches(); };
    const kvtool::Repository r(repo);

    const struct {
        const char *name, *reason;
        std::function<void()> spoil;
    } kCases[] = {
        {"the driver restarted", "the driver restarted: the host had to start the tracking run itself",
         [&] {
             write(); // tracked by the driver that is gone
             ASSERT_TRUE(fs::remove(paths.state, ec));
             ASSERT_TRUE(kvref::SharedDriver::Create(paths.state, volume, 512, &error)) << error;
             write();
         }},
        {"the machine rebooted uncleanly", "the driver restarted: the host had to start the tracking run itself",
         [&] {
             write();
             ASSERT_EQ(RunTool({"machine", "reboot", machineDir, "--unclean"}), 0);
             write();
         }},
        {"the newest backup removed", "the journal's changes went to backup",
         [&] {
             write();
             kvtool::BackupResult made;
             ASSERT_EQ(backup(&made), 0);
             ASSERT_FALSE(made.full);
             ASSERT_TRUE(fs::remove(r.ManifestPath(made.number)) && fs::remove(r.DataPath(made.number)));
         }},
        {"a data file of the chain cut short", "cannot be restored",
         [&] {
             write();
             kvtool::BackupResult made;
             ASSERT_EQ(backup(&made), 0);
             fs::resize_file(r.DataPath(made.number), fs::file_size(r.DataPath(made.number)) / 2);
             write();
         }},
        {"no record of the acknowledged backup", "does not say which backup",
         [&] {
             ASSERT_TRUE(fs::remove(fs::path(repo) / "acknowledged"));
             write();
         }},
        // Its size as before: only reading the data (--check-data) finds it.
        {"a byte of a data file flipped", "does not match its checksum",
         [&] {
             write();
             kvtool::BackupResult made;
             ASSERT_EQ(backup(&made), 0);
             std::fstream data(r.DataPath(made.number), std::ios::in | std::ios::out | std::ios::binary);
             data.seekg(100);
             const char byte = static_cast<char>(data.get() ^ 0x40);
             data.seekp(100);
             data.put(byte);
             data.close();
             write();
             options.checkData = true;
         }},
    };
    write();
    kvtool::BackupResult first;
    ASSERT_EQ(backup(&first), 0);
    ASSERT_TRUE(first.full);
    for (const auto &c : kCases) {
        c.spoil();
        kvtool::BackupResult made;
        ASSERT_EQ(backup(&made), 0) << c.name;
        EXPECT_TRUE(made.full) << c.name << ": backup " << made.number << " built on it";
        EXPECT_NE(made.reason.find(c.reason), std::string::npos) << c.name << ": " << made.reason;
        EXPECT_TRUE(matches()) << c.name;
        write();
        ASSERT_EQ(backup(&made), 0) << c.name;
        EXPECT_FALSE(made.full) << c.name << ": after the full copy, " << made.reason;
        EXPECT_TRUE(matches()) << c.name;
    }
}

// A clean reboot keeps the driver's epoch and bits, as a driver that
// persists its bitmap at shutdown: the next backup is an increment that
// holds what was written before it, even with a snapshot out at the time.
TEST_F(MachineAndRepository, ACleanRebootCostsNoFullCopy) {
    kvtool::BackupResult made;
    Write();
    ASSERT_EQ(Backup(&made), 0);
    Write();
    {
        // A host that took the snapshot out and died with the machine.
        std::unique_ptr<kvtool::Machine> m = kvtool::Machine::Open(machineDir, true, &error);
        ASSERT_TRUE(m) << error;
        kv::MonitorBitmapRecord r = kv::FreshRecord<kv::MonitorBitmapRecord>();
        uint32_t returned = 0, code = 0;
        ASSERT_TRUE(m->Driver().Control(kv::kRequest2TakeBitmap, &r, sizeof r, &r, sizeof r, &returned, &code));
    }
    ASSERT_EQ(RunTool({"machine", "reboot", machineDir}), 0);
    EXPECT_EQ(kvtool::Machine::Open(machineDir, false, &error)->Driver().ReadStatus().header.snapshotOut, 0u);
    ASSERT_EQ(Backup(&made), 0);
    EXPECT_FALSE(made.full) << made.reason;
    EXPECT_TRUE(Matches());
}

// A region wiped with zeros after a backup held its data: the increment
// stores the wipe as zeros, not as data, and the restore has zeros there.
TEST_F(MachineAndRepository, AWipeIsRestoredAsZerosAndStoredAsNone) {
    std::string bytes(1 << 20, 'd');
    for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i >> 12);
    {
        std::unique_ptr<kvtool::Machine> m = kvtool::Machine::Open(machineDir, true, &error);
        ASSERT_TRUE(m) << error;
        ASSERT_TRUE(m->Write(3 << 20, bytes.data(), bytes.size(), &error)) << error;
    }
    kvtool::BackupResult made;
    ASSERT_EQ(Backup(&made), 0);
    {
        std::unique_ptr<kvtool::Machine> m = kvtool::Machine::Open(machineDir, true, &error);
        ASSERT_TRUE(m) << error;
        const std::string zeros(bytes.size(), '\0');
        ASSERT_TRUE(m->Write(3 << 20, zeros.data(), zeros.size(), &error)) << error;
    }
    ASSERT_EQ(Backup(&made), 0);
    EXPECT_FALSE(made.full);
    EXPECT_EQ(made.bytes, 0u) << "the wipe stored as data";
    EXPECT_TRUE(Matches());
}

// A volume whose blocks are larger than the pieces (256 GiB: 128 KiB
// blocks): a backup reads the changed blocks and stores only the pieces that
// differ from what its chain holds. Natively only: under Windows a full copy
// of the sparse image reads all of it.
class LargeBlocks : public kvtest::MachineFixture {
protected:
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "a full copy of a 256 GiB image reads it whole under Windows";
#else
        Make("KV_KILL_TEST_DIR", "kv-large-blocks", 256ull << 30);
#endif
    }
    void Write(uint64_t offset, const std::string &bytes) {
        std::unique_ptr<kvtool::Machine> m = kvtool::Machine::Open(machineDir, true, &error);
        ASSERT_TRUE(m) << error;
        ASSERT_TRUE(m->Write(offset, bytes.data(), bytes.size(), &error)) << error;
    }
    std::string Read(const std::string &path, uint64_t offset, size_t length) {
        kvtool::File f;
        std::string bytes(length, '\0');
        EXPECT_TRUE(f.OpenRead(path, &error) && f.ReadAt(offset, &bytes[0], length, &error)) << error;
        return bytes;
    }
};

TEST_F(LargeBlocks, AnIncrementStoresThePiecesThatDiffer) {
    constexpr uint64_t kBlock = 128 << 10, kPiece = 64 << 10, kAt = 40 * kBlock, kFar = 100ull << 30;
    std::string data(4 * kBlock, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 / 4096 + 1);
    Write(kAt, data);
    kvtool::BackupResult made;
    std::string report;
    ASSERT_EQ(Backup(&made, &report), 0) << report;
    ASSERT_TRUE(made.full);
    ASSERT_EQ(made.granularity * 512u, kBlock) << "the module's block at 256 GiB";
    // A piece rewritten with its own bytes, one changed, one wiped, and 4 KiB
    // where no backup held data: four blocks read, two pieces of data stored.
    Write(kAt, data.substr(0, kPiece));
    Write(kAt + kBlock + kPiece + 100, "changed");
    Write(kAt + 3 * kBlock, std::string(kPiece, '\0'));
    Write(kFar, std::string(4096, 'f'));
    ASSERT_EQ(Backup(&made, &report), 0) << report;
    ASSERT_FALSE(made.full) << made.reason;
    EXPECT_EQ(made.bytes, 2 * kPiece) << report;
    const kvtool::RestoreOutcome o = kvtool::RestoreImage(repo, 0, restored, true, nullptr);
    ASSERT_EQ(o.status, kvtool::Status::kOk) << o.error;
    for (const uint64_t at : {kAt, kFar})
        EXPECT_TRUE(Read(restored, at, 4 * kBlock) == Read(paths.image, at, 4 * kBlock)) << at;
}

// After a power cut the state file holds whatever pages reached the disk
// (torn at 512-byte sectors between two moments of the driver); the driver
// must come back as one that restarted, never as the old one with torn
// bits. Each crash state is laid as the state file of a new start of the
// system; the next backup must restore to the image.
void SetBootId(const std::string &boot) {
#ifdef _WIN32
    _putenv_s("KV_MACHINE_BOOT_ID", boot.c_str());
#else
    if (boot.empty()) unsetenv("KV_MACHINE_BOOT_ID");
    else setenv("KV_MACHINE_BOOT_ID", boot.c_str(), 1);
#endif
}

TEST_F(MachineAndRepository, PowerCutOfTheMachineNeverGivesAWrongBackup) {
    // Named from the start: under Windows the system's own is not used.
    SetBootId("before-the-cuts");
    kvtool::BackupResult made;
    Write();
    ASSERT_EQ(Backup(&made), 0);
    Write();
    ASSERT_EQ(Backup(&made), 0);
    ASSERT_FALSE(made.full);
    auto state = [&] {
        std::ifstream in(paths.state, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Two moments of the driver: before and after writes, a hand-back and
    // more writes.
    const std::string before = state();
    for (int i = 0; i < 40; ++i) Write();
    ASSERT_EQ(Backup(&made), 0);
    for (int i = 0; i < 40; ++i) Write();
    const std::string after = state();
    ASSERT_EQ(before.size(), after.size());
    std::vector<size_t> torn;
    for (size_t at = 0; at < before.size(); at += 512)
        if (before.compare(at, 512, after, at, 512) != 0) torn.push_back(at);
    ASSERT_FALSE(torn.empty());

    std::mt19937_64 random(7);
    const int states = std::atoi(Env("KV_POWER_CUT_STATES", "24").c_str());
    int wrong = 0, full = 0;
    for (int n = 0; n < states; ++n) {
        std::string crashed = n == 0 ? before : n == 1 ? after : before;
        for (size_t at : torn)
            if (n > 1 && random() % 2) crashed.replace(at, 512, after, at, 512);
        {
            std::ofstream out(paths.state, std::ios::binary | std::ios::trunc);
            out.write(crashed.data(), static_cast<std::streamsize>(crashed.size()));
        }
        SetBootId("power-cut-" + std::to_string(n));
        ASSERT_EQ(Backup(&made), 0) << "crash state " << n;
        full += made.full;
        if (!Matches()) ++wrong, ADD_FAILURE() << "crash state " << n << ": the backup after the power cut differs";
        Write();
        ASSERT_EQ(Backup(&made), 0) << "crash state " << n;
        if (!Matches()) ++wrong, ADD_FAILURE() << "crash state " << n << ": the increment after it differs";
    }
    SetBootId("");
    std::printf("machine power cuts: %d crash states of the driver's state file (%zu sectors torn between two "
                "moments), %d full copies after them, %d wrong backups\n",
                states, torn.size(), full, wrong);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(full, states) << "a driver back from a power cut is a restarted one";
}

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
