// A write of a simulated machine under a snapshot against the same write
// without one, in the same run: tracking on, so the driver marks each write
// under the machine's lock. Every measured write under the snapshot is the
// first overwrite of a block that holds data, the worst case of
// copy-on-write: the old bytes are copied into the snapshot's file before the
// new ones land. The writes visit the volume's blocks in a scattered order
// that repeats only after every block was written once; the snapshot is made
// again (outside the timing) each time they have all been kept, in the same
// slot, whose file stays mapped, as in a long-lived writer (the NBD server).
// The goal is on 4 KiB writes (a file system's page); a 64 KiB first
// overwrite copies as many bytes again as the write itself, so its row is
// information.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "monitor/driver/records.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kVolume = 64ull << 20;

struct Bench {
    fs::path dir;
    std::unique_ptr<kvtool::Machine> machine;
    std::string error;

    Bench() {
        dir = fs::temp_directory_path() / ("kv-snapshot-bench-" + std::to_string(getpid()));
        fs::remove_all(dir);
        const std::string m = (dir / "m").string();
        if (!kvtool::CreateMachine(m, kVolume, 512, &error) || !(machine = kvtool::Machine::Open(m, true, &error)))
            return;
        kv::MonitorTagRecord tag = kv::FreshRecord<kv::MonitorTagRecord>();
        tag.tag = 0x5eed;
        tag.granularity = 8;
        uint32_t returned = 0, failure = 0;
        if (!machine->Driver().Control(kv::kRequest1StartTag, &tag, sizeof tag, &tag, sizeof tag, &returned, &failure) ||
            tag.status != 0) {
            error = "cannot start tracking";
            return;
        }
        // Data everywhere: the old bytes a snapshot keeps are real.
        std::vector<uint8_t> data(1 << 20);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
        for (uint64_t at = 0; at < kVolume && error.empty(); at += data.size())
            machine->Write(at, data.data(), data.size(), &error);
    }
    ~Bench() {
        machine.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Bench &B() {
    static Bench bench;
    return bench;
}

void Writes(benchmark::State &state, bool snapshot) {
    Bench &b = B();
    if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
    const uint64_t bytes = static_cast<uint64_t>(state.range(0)), slots = kVolume / bytes;
    std::vector<uint8_t> data(static_cast<size_t>(bytes), 0xA5);
    kvtool::SnapshotInfo made;
    std::string error;
    auto fresh = [&] {
        if (made.id != 0) b.machine->DeleteSnapshot(made.id, &error);
        made = kvtool::SnapshotInfo();
        if (snapshot && !b.machine->MakeSnapshot("bench", &made, &error)) state.SkipWithError(error.c_str());
    };
    fresh();
    // A stride prime to the slots' count: each slot once per cycle.
    const uint64_t stride = 7919 % slots == 0 ? 1 : 7919;
    uint64_t slot = 0, written = 0;
    for (auto _ : state) {
        if (written == slots) {
            state.PauseTiming();
            fresh();
            written = 0;
            state.ResumeTiming();
        }
        slot = (slot + stride) % slots;
        ++written;
        data[0] = static_cast<uint8_t>(written);
        if (!b.machine->Write(slot * bytes, data.data(), data.size(), &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    if (made.id != 0) b.machine->DeleteSnapshot(made.id, &error);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_WriteUnderSnapshot(benchmark::State &state) { Writes(state, true); }

void BM_Write_Baseline(benchmark::State &state) {
    Writes(state, false);
    if (state.range(0) == 4096) state.SetLabel("goal<=1.5");
}

} // namespace

BENCHMARK(BM_WriteUnderSnapshot)->Name("snapshot/write")->Arg(4096)->Arg(65536);
BENCHMARK(BM_Write_Baseline)->Name("snapshot/write:baseline")->Arg(4096)->Arg(65536);
