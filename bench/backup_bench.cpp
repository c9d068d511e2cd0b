// `kestrovan backup` and `restore` on a 64 GiB machine (a sparse image) with
// 1 GiB changed, against the plain loops that move the same bytes: reading
// the changed extents with a buffer of the same size and writing them, and
// reading the increment's data file and writing its bytes at their places.
// Round by round (paired_rows.h), each run with the files it reads dropped
// from the page cache, and every write as the engine makes it: around the
// cache where it can (DirectWrites) and flushed. A backup with nothing
// changed against the module's part of it. The module is loaded once, from
// beside the program, as the tool loads it.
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
#include "bench/paired_rows.h"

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

Setup &S() {
    static Setup setup;
    return setup;
}

constexpr double kChanged = static_cast<double>(kExtents * kExtent);

// The changed extents read with the engine's buffer and written one after
// the other to a new file, as a backup's data file is written.
void PlainBackup(Setup &s) {
    AlignedBuffer buffer(kCopyBufferBytes);
    File image, data;
    if (!image.OpenRead(s.machine->Paths().image, &s.error) || !data.CreateAlways(s.dir + "/plain.data", &s.error))
        s.Die();
    data.DirectWrites();
    uint64_t at = 0;
    for (uint64_t i = 0; i < kExtents; ++i)
        for (uint64_t done = 0; done < kExtent; done += buffer.size()) {
            if (!image.ReadAt(i * kStride + done, buffer.data(), buffer.size(), &s.error) ||
                !data.WriteAt(at, buffer.data(), buffer.size(), &s.error))
                s.Die();
            at += buffer.size();
        }
    if (!data.Flush(&s.error)) s.Die();
}

// The increment's data file read in order and its bytes written at their
// places of a new image of the volume's size.
void PlainRestore(Setup &s) {
    AlignedBuffer buffer(kCopyBufferBytes);
    File data, out;
    if (!data.OpenRead(Repository(s.repo).DataPath(2), &s.error) || !out.CreateAlways(s.out, &s.error) ||
        !out.SetSize(kVolume, &s.error))
        s.Die();
    out.DirectWrites();
    uint64_t at = 0;
    for (uint64_t i = 0; i < kExtents; ++i)
        for (uint64_t done = 0; done < kExtent; done += buffer.size()) {
            if (!data.ReadAt(at, buffer.data(), buffer.size(), &s.error) ||
                !out.WriteAt(i * kStride + done, buffer.data(), buffer.size(), &s.error))
                s.Die();
            at += buffer.size();
        }
    if (!out.Flush(&s.error)) s.Die();
}

// The module's part of an unchanged backup: the volume mounted, one open,
// info and bitmap copy, closed and unmounted.
void ModuleCalls(Setup &s) {
    static VxCreator *creator = [&s] {
        void *made = nullptr;
        s.host->CreateObject()(VX_VERSION, VX_IID_DISK_MONITOR, &made);
        return static_cast<VxCreator *>(made);
    }();
    static std::vector<uint8_t> bitmap(1u << 19);
    if (!MountMachine(*s.host, *s.machine, 'Q', &s.error)) s.Die();
    VxDiskMonitor *m = creator->vtbl->CreateInstance(creator VX_EDX_ARG);
    MonitorBitmapInfo info{};
    if (m->vtbl->OpenDrive(m VX_EDX_ARG, 'Q') != 0 || m->vtbl->GetMonitorBitmapInfo(m VX_EDX_ARG, &info) != 0 ||
        m->vtbl->GetMonitorBitmap(m VX_EDX_ARG, bitmap.data(), static_cast<uint32_t>(info.bitmapSize)) != 0 ||
        m->vtbl->CloseVolume(m VX_EDX_ARG) != 0)
        s.error = "the module failed", s.Die();
    m->vtbl->Release(m);
    s.host->UnmountVolume();
}

} // namespace

int main(int argc, char **argv) {
    Setup &s = S();
    kvbench::Rows rows;
    // Cold: the image's extents come from the disk for both.
    rows.Add("backup/changed_1GiB")
        .Dropped({s.machine->Paths().image})
        .Before([&s] { s.MarkChanges(); })
        .After([&s] { files::Remove(s.dir + "/plain.data"); })
        .Bytes(kChanged)
        .Case([&s] {
            if (s.Backup() != 0) s.Die();
        })
        .Baseline("goal<=1.15 the extents read and written to a new file", [&s] { PlainBackup(s); });
    // Cold: the repository's files come from the disk for both.
    rows.Add("backup/restore_1GiB")
        .Dropped({s.repo})
        .After([&s] { files::Remove(s.out); })
        .Bytes(kChanged)
        .Case([&s] {
            const RestoreOutcome o = RestoreImage(s.repo, 2, s.out, true, nullptr);
            if (o.status != kvtool::Status::kOk) s.error = o.error, s.Die();
        })
        .Baseline("goal<=1.15 the increment's data file written at its places", [&s] { PlainRestore(s); });
    // Warm: what both read (the driver's state, the bitmap file, the
    // repository's last manifest) is small and stays in the cache.
    rows.Add("backup/unchanged")
        .Once([&s] {
            if (s.Backup() != 0) s.Die(); // what the rows before left marked
        })
        .Case([&s] {
            if (s.Backup() != 0) s.Die();
        })
        .Baseline("goal<=2 the module's calls of it", [&s] { ModuleCalls(s); });
    return rows.Main(argc, argv);
}
