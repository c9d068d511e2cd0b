// `kestrovan backup` and `restore` on a 64 GiB machine (a sparse image) with
// 1 GiB changed, against the plain loops that move the same bytes: reading
// the changed extents with a buffer of the same size and writing them
// (flushed, as a backup is), and writing the restored bytes at their places
// (flushed). A backup with nothing changed against one open, info and bitmap
// copy through the module. The module is loaded once, from beside the
// program, as the tool loads it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/copy.h"
#include "hostio/file_io.h"
#include "machine/machine.h"
#include "tools/commands.h"
#include "backup/repository.h"
#include "backup/restore.h"

namespace {

namespace fs = std::filesystem;
using namespace kvtool;

constexpr uint64_t kVolume = 64ull << 30;
constexpr uint64_t kExtent = 8ull << 20;
constexpr uint64_t kExtents = 128; // 1 GiB changed, one extent every 512 MiB
constexpr uint64_t kStride = kVolume / kExtents;

struct Setup {
    std::string dir, machineDir, repo, out;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<HostBackend> host;
    BackupOptions options;
    std::string error;

    Setup() {
        // On the disk, not in memory: the flushes are part of what a backup costs.
        const char *tmp = std::getenv("KV_BENCH_DIR");
        dir = (fs::path(tmp != nullptr ? tmp : "/var/tmp") / ("kv-backup-bench-" + std::to_string(getpid()))).string();
        machineDir = dir + "/machine";
        repo = dir + "/repo";
        out = dir + "/restored.img";
        fs::create_directories(dir);
        if (!CreateMachine(machineDir, kVolume, 512, &error)) Die();
        machine = Machine::Open(machineDir, true, &error);
        host = MakeHostBackend();
        if (!machine || !host->LoadModule(&error)) Die();
        options.machine = machineDir;
        options.repo = repo;
        options.quiet = true;
        if (Backup() != 0) Die(); // the full copy: holes only
        std::vector<uint8_t> data(kExtent);
        std::mt19937_64 random(1);
        for (uint64_t i = 0; i < kExtents; ++i) {
            for (size_t b = 0; b < data.size(); b += 8) {
                const uint64_t word = random();
                std::memcpy(&data[b], &word, 8);
            }
            if (!machine->Write(i * kStride, data.data(), data.size(), &error)) Die();
        }
        if (Backup() != 0) Die(); // backup 2: the increment the restores rebuild
    }
    ~Setup() {
        machine.reset();
        host->UnloadModule(&error);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    [[noreturn]] void Die() {
        std::fprintf(stderr, "backup bench: %s\n", error.c_str());
        std::exit(1);
    }
    int Backup() {
        std::ostringstream report;
        BackupResult result;
        const int status = kvtool::ExitCode(kvtool::BackupMachine(options, *host, report, report, &result));
        if (status != 0) error = report.str();
        return status;
    }
    // The changed extents marked again (their bytes are in the image), and
    // the repository back to backups 1 and 2.
    void MarkChanges() {
        for (uint64_t i = 0; i < kExtents; ++i) machine->Driver().RecordWrite(i * kStride, kExtent);
        const Repository r(repo);
        for (uint32_t n = r.Last(); n > 2; --n) files::Remove(r.ManifestPath(n)), files::Remove(r.DataPath(n));
    }
};

// Every round of a case and of its baseline starts with nothing dirty: else
// each pays for the write-back the previous round left, whichever ran it.
void Settle(benchmark::State &state) {
    state.PauseTiming();
    sync();
    state.ResumeTiming();
}

Setup &S() {
    static Setup setup;
    return setup;
}

void BM_Backup(benchmark::State &state) {
    Setup &s = S();
    for (auto _ : state) {
        state.PauseTiming();
        s.MarkChanges();
        sync();
        state.ResumeTiming();
        if (s.Backup() != 0) s.Die();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kExtents * kExtent));
}

void BM_Backup_Baseline(benchmark::State &state) {
    Setup &s = S();
    AlignedBuffer buffer(kCopyBufferBytes);
    const std::string path = s.dir + "/plain.data";
    for (auto _ : state) {
        Settle(state);
        File image, data;
        if (!image.OpenRead(s.machine->Paths().image, &s.error) || !data.CreateAlways(path, &s.error)) s.Die();
        uint64_t at = 0;
        for (uint64_t i = 0; i < kExtents; ++i)
            for (uint64_t done = 0; done < kExtent; done += buffer.size()) {
                if (!image.ReadAt(i * kStride + done, buffer.data(), buffer.size(), &s.error) ||
                    !data.WriteAt(at, buffer.data(), buffer.size(), &s.error))
                    s.Die();
                at += buffer.size();
            }
        if (!data.Flush(&s.error)) s.Die();
        data.Close();
        state.PauseTiming();
        files::Remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kExtents * kExtent));
    state.SetLabel("goal<=1.15");
}

void BM_Restore(benchmark::State &state) {
    Setup &s = S();
    for (auto _ : state) {
        Settle(state);
        const RestoreOutcome o = RestoreImage(s.repo, 2, s.out, true, nullptr);
        if (o.status != kvtool::Status::kOk) s.error = o.error, s.Die();
        state.PauseTiming();
        files::Remove(s.out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kExtents * kExtent));
}

void BM_Restore_Baseline(benchmark::State &state) {
    Setup &s = S();
    AlignedBuffer buffer(kCopyBufferBytes);
    std::memset(buffer.data(), 0x5A, buffer.size());
    for (auto _ : state) {
        Settle(state);
        File out;
        if (!out.CreateAlways(s.out, &s.error) || !out.SetSize(kVolume, &s.error)) s.Die();
        for (uint64_t i = 0; i < kExtents; ++i)
            for (uint64_t done = 0; done < kExtent; done += buffer.size())
                if (!out.WriteAt(i * kStride + done, buffer.data(), buffer.size(), &s.error)) s.Die();
        if (!out.Flush(&s.error)) s.Die();
        out.Close();
        state.PauseTiming();
        files::Remove(s.out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kExtents * kExtent));
    state.SetLabel("goal<=1.15");
}

void BM_Unchanged(benchmark::State &state) {
    Setup &s = S();
    for (auto _ : state)
        if (s.Backup() != 0) s.Die();
}

// One open, info and bitmap copy through the module on the machine's volume.
void BM_Unchanged_Baseline(benchmark::State &state) {
    Setup &s = S();
    if (!MountMachine(*s.host, *s.machine, 'Q', &s.error)) s.Die();
    void *made = nullptr;
    s.host->CreateObject()(VX_VERSION, VX_IID_DISK_MONITOR, &made);
    auto *creator = static_cast<VxCreator *>(made);
    std::vector<uint8_t> bitmap(1u << 19);
    for (auto _ : state) {
        VxDiskMonitor *m = creator->vtbl->CreateInstance(creator VX_EDX_ARG);
        MonitorBitmapInfo info{};
        if (m->vtbl->OpenDrive(m VX_EDX_ARG, 'Q') != 0 || m->vtbl->GetMonitorBitmapInfo(m VX_EDX_ARG, &info) != 0 ||
            m->vtbl->GetMonitorBitmap(m VX_EDX_ARG, bitmap.data(), static_cast<uint32_t>(info.bitmapSize)) != 0 ||
            m->vtbl->CloseVolume(m VX_EDX_ARG) != 0)
            s.error = "the module failed", s.Die();
        m->vtbl->Release(m);
    }
    creator->vtbl->Release(creator);
    s.host->UnmountVolume();
    state.SetLabel("goal<=2");
}

BENCHMARK(BM_Backup)->Name("backup/changed_1GiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup_Baseline)->Name("backup/changed_1GiB:baseline")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore)->Name("backup/restore_1GiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore_Baseline)->Name("backup/restore_1GiB:baseline")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unchanged)->Name("backup/unchanged")->UseRealTime();
BENCHMARK(BM_Unchanged_Baseline)->Name("backup/unchanged:baseline")->UseRealTime();

} // namespace
