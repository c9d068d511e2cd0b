// How much an increment stores on the largest volumes, whose blocks are
// larger than the pieces the repository hashes: 4 TiB (2 MiB blocks) and the
// largest volume the module tracks (16 TiB less 32 MiB, 4 MiB blocks), each
// a sparse machine image on the disk. 256 blocks spread over the volume hold
// data that a full copy stored; before every timed `kestrovan backup`, 16 MiB
// of writes (random bytes at random 4 KiB-aligned offsets) land inside those
// blocks. `growth` is what the backup added to the repository (its data,
// piece and manifest files) over the bytes written; `blocks` what storing the
// changed blocks whole would have cost, the same way. Writes of 256 KiB are
// judged; writes of 64 KiB show the floor of the 64 KiB pieces (a write that
// is not aligned to them touches two).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/repository.h"
#include "hostio/host.h"
#include "machine/machine.h"
#include "tools/commands.h"

namespace {

namespace fs = std::filesystem;
using namespace kvtool;

constexpr uint64_t kTiB = 1ull << 40;
constexpr uint64_t kWritten = 16ull << 20;
constexpr uint64_t kBlocks = 256; // that hold data before the writes

HostBackend &Host() {
    static std::unique_ptr<HostBackend> host = [] {
        std::unique_ptr<HostBackend> h = MakeHostBackend();
        std::string error;
        if (!h->LoadModule(&error)) std::fprintf(stderr, "pieces bench: %s\n", error.c_str()), std::exit(1);
        return h;
    }();
    return *host;
}

struct Setup {
    std::string dir, machineDir, repo, error;
    uint64_t volume, block = 0;
    std::unique_ptr<Machine> machine;
    BackupOptions options;
    std::mt19937_64 random{7};

    explicit Setup(uint64_t volumeBytes) : volume(volumeBytes) {
        // On the disk: a sparse image of 16 TiB does not fit a memory folder's limits.
        const char *tmp = std::getenv("KV_BENCH_DIR");
        dir = (fs::path(tmp != nullptr ? tmp : "/var/tmp") /
               ("kv-pieces-bench-" + std::to_string(getpid()) + "-" + std::to_string(volume >> 30)))
                  .string();
        machineDir = dir + "/machine";
        repo = dir + "/repo";
        fs::create_directories(dir);
        if (!CreateMachine(machineDir, volume, 512, &error)) Die();
        machine = Machine::Open(machineDir, true, &error);
        if (!machine) Die();
        options.machine = machineDir;
        options.repo = repo;
        options.quiet = true;
        // The module's block for the volume, from a first full copy of holes.
        BackupResult made;
        if (!Backup(&made) || !made.full) Die();
        block = uint64_t{made.granularity} * 512;
        std::vector<uint8_t> bytes(block);
        for (uint64_t i = 0; i < kBlocks; ++i) {
            Fill(bytes);
            if (!machine->Write(i * (volume / kBlocks / block) * block, bytes.data(), bytes.size(), &error)) Die();
        }
        if (!Backup(&made) || made.full) Die();
    }
    ~Setup() {
        machine.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    [[noreturn]] void Die() {
        std::fprintf(stderr, "pieces bench: %s\n", error.c_str());
        std::exit(1);
    }
    bool Backup(BackupResult *result) {
        std::ostringstream report;
        const int status = ExitCode(BackupMachine(options, Host(), report, report, result));
        if (status != 0) error = report.str();
        return status == 0;
    }
    void Fill(std::vector<uint8_t> &bytes) {
        for (size_t i = 0; i < bytes.size(); i += 8) {
            const uint64_t word = random();
            std::memcpy(&bytes[i], &word, 8);
        }
    }
    // 16 MiB in writes of `length` bytes, each at a random 4 KiB page of one
    // of the blocks that hold data.
    void Scatter(uint64_t length) {
        std::vector<uint8_t> bytes(length);
        for (uint64_t done = 0; done < kWritten; done += length) {
            Fill(bytes);
            const uint64_t at = random() % kBlocks * (volume / kBlocks / block) * block +
                                random() % ((block - length) / 4096 + 1) * 4096;
            if (!machine->Write(at, bytes.data(), bytes.size(), &error)) Die();
        }
    }
    uint64_t Stored(uint32_t number) const {
        const Repository r(repo);
        uint64_t bytes = 0;
        for (const std::string &path : {r.DataPath(number), r.PiecesPath(number), r.ManifestPath(number)})
            bytes += fs::file_size(path);
        return bytes;
    }
};

Setup &S(uint64_t volume) {
    static std::map<uint64_t, std::unique_ptr<Setup>> setups;
    std::unique_ptr<Setup> &s = setups[volume];
    if (!s) s.reset(new Setup(volume));
    return *s;
}

// args: the volume (0: 4 TiB, 1: the largest), the writes' length in KiB
void BM_Growth(benchmark::State &state) {
    Setup &s = S(state.range(0) == 0 ? 4 * kTiB : 16 * kTiB - (32ull << 20));
    const uint64_t length = static_cast<uint64_t>(state.range(1)) << 10;
    uint64_t stored = 0, blocks = 0, rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.Scatter(length);
        sync();
        state.ResumeTiming();
        BackupResult made;
        if (!s.Backup(&made)) s.Die();
        state.PauseTiming();
        if (made.full) s.error = "a full copy: " + made.reason, s.Die();
        stored += s.Stored(made.number);
        blocks += made.changedBlocks * made.granularity * 512ull;
        ++rounds;
        state.ResumeTiming();
    }
    state.counters["growth"] = static_cast<double>(stored) / static_cast<double>(rounds * kWritten);
    state.counters["blocks"] = static_cast<double>(blocks) / static_cast<double>(rounds * kWritten);
    state.SetBytesProcessed(static_cast<int64_t>(rounds * kWritten));
    if (length >= (256u << 10)) state.SetLabel("check:growth<=1.5");
}

BENCHMARK(BM_Growth)->Name("pieces/growth_4TiB")->Args({0, 256})->Args({0, 64})->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Growth)->Name("pieces/growth_16TiB")->Args({1, 256})->Args({1, 64})->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
