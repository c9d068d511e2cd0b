// The change journal on the stand-in's files (a folder of the build disk):
// recording a 512 KiB bitmap, on the disk before it returns, against one
// write and flush of the same bytes appended to a file on the same storage
// (records between acknowledged backups, as a host makes them; records
// without any, which make the journal rewrite itself, as information);
// and reading the pending changes (the pending read and one pass over the
// words it gives) against one pass over the words of a bitmap of that size.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrovan/hostkit.h"
#include "kvwin32.h"
#include "kvwin32_test.h"

namespace {

constexpr uint32_t kBytes = 512 * 1024;
constexpr uint64_t kSectors = uint64_t{kBytes} * 8; // granularity 1

// Drive Q: on a fresh folder of the build disk, for one benchmark.
class Volume {
public:
    Volume() {
        std::string pattern = (std::filesystem::current_path() / "kv-journal-bench-XXXXXX").string();
        root_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        kvw::VolumeConfig config;
        config.letter = 'Q';
        config.rootDir = root_;
        kvw::MountVolume(config);
    }
    ~Volume() {
        kvw::UnmountAll();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    bool ok() const { return !root_.empty(); }

private:
    std::string root_;
};

MonitorBitmapInfo Info() {
    MonitorBitmapInfo info = {};
    info.driverQword1 = 0x5EED;
    info.driverQword2 = kSectors;
    info.driverDword1 = 1;
    info.bitmapSize = kBytes;
    info.driverDword2 = 3;
    info.driverDword3 = 1;
    return info;
}

// A bitmap of scattered writes: a few bits set in every word.
std::vector<uint8_t> Bitmap(uint32_t seed) {
    std::vector<uint8_t> bitmap(kBytes);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : bitmap) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x & (x >> 8));
    }
    return bitmap;
}

uint64_t PassOverWords(const uint8_t *bytes, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t word;
        memcpy(&word, bytes + i, 8);
        sum ^= word;
    }
    return sum;
}

// The host's cycle: each hand-back after an acknowledged backup (the
// acknowledgement, which rewrites the journal, belongs to the backup's end and
// is left out of the time, as the begin before the hand-back is).
void BM_Record(benchmark::State &state) {
    Volume volume;
    kvhk_journal *journal = nullptr;
    if (!volume.ok() || kvhk_journal_open("Q:\\bench.kvj", &journal) != KVHK_OK) {
        state.SkipWithError("no journal");
        return;
    }
    const MonitorBitmapInfo info = Info();
    const std::vector<uint8_t> bitmaps[2] = {Bitmap(1), Bitmap(2)};
    size_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kvhk_pending p;
        if (kvhk_journal_pending(journal, &p) != KVHK_OK || kvhk_journal_acknowledge(journal, p.sequence) != KVHK_OK ||
            kvhk_journal_begin(journal) != KVHK_OK)
            state.SkipWithError("begin failed");
        state.ResumeTiming();
        const std::vector<uint8_t> &bitmap = bitmaps[++n & 1];
        if (kvhk_journal_record(journal, &info, bitmap.data(), kBytes) != KVHK_OK) state.SkipWithError("record failed");
    }
    kvhk_journal_close(journal);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

// Hand-backs while no backup completes: every 16th record rewrites the
// journal, which is timed here.
void BM_RecordUnacknowledged(benchmark::State &state) {
    Volume volume;
    kvhk_journal *journal = nullptr;
    if (!volume.ok() || kvhk_journal_open("Q:\\bench.kvj", &journal) != KVHK_OK) {
        state.SkipWithError("no journal");
        return;
    }
    const MonitorBitmapInfo info = Info();
    const std::vector<uint8_t> bitmaps[2] = {Bitmap(1), Bitmap(2)};
    size_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (kvhk_journal_begin(journal) != KVHK_OK) state.SkipWithError("begin failed");
        state.ResumeTiming();
        const std::vector<uint8_t> &bitmap = bitmaps[++n & 1];
        if (kvhk_journal_record(journal, &info, bitmap.data(), kBytes) != KVHK_OK) state.SkipWithError("record failed");
    }
    kvhk_journal_close(journal);
}

// The same bytes appended to a file and flushed, through the same calls. The
// file starts again every 16 writes, as the journal rewrites itself.
void BM_Record_Baseline(benchmark::State &state) {
    Volume volume;
    const std::vector<uint8_t> bitmaps[2] = {Bitmap(1), Bitmap(2)};
    HANDLE file = INVALID_HANDLE_VALUE;
    size_t n = 0;
    for (auto _ : state) {
        if (n % 16 == 0) {
            state.PauseTiming();
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
            file = CreateFileA("Q:\\plain.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
            state.ResumeTiming();
        }
        DWORD done = 0;
        if (!WriteFile(file, bitmaps[++n & 1].data(), kBytes, &done, nullptr) || !FlushFileBuffers(file))
            state.SkipWithError("write failed");
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
    state.SetLabel("goal<=1.2 one write and flush of the same bytes, appended");
}

// Begin and record together: the two flushes a hand-back costs.
void BM_BeginAndRecord(benchmark::State &state) {
    Volume volume;
    kvhk_journal *journal = nullptr;
    if (!volume.ok() || kvhk_journal_open("Q:\\bench.kvj", &journal) != KVHK_OK) {
        state.SkipWithError("no journal");
        return;
    }
    const MonitorBitmapInfo info = Info();
    const std::vector<uint8_t> bitmap = Bitmap(3);
    for (auto _ : state) {
        if (kvhk_journal_begin(journal) != KVHK_OK ||
            kvhk_journal_record(journal, &info, bitmap.data(), kBytes) != KVHK_OK)
            state.SkipWithError("record failed");
    }
    kvhk_journal_close(journal);
}

void BM_Pending(benchmark::State &state) {
    Volume volume;
    kvhk_journal *journal = nullptr;
    if (!volume.ok() || kvhk_journal_open("Q:\\bench.kvj", &journal) != KVHK_OK) {
        state.SkipWithError("no journal");
        return;
    }
    const MonitorBitmapInfo info = Info();
    const std::vector<uint8_t> bitmap = Bitmap(4);
    for (int i = 0; i < 3; ++i) {
        kvhk_journal_begin(journal);
        kvhk_journal_record(journal, &info, bitmap.data(), kBytes);
    }
    for (auto _ : state) {
        kvhk_pending p;
        if (kvhk_journal_pending(journal, &p) != KVHK_OK) state.SkipWithError("pending failed");
        benchmark::DoNotOptimize(PassOverWords(p.bitmap, p.bitmap_bytes));
    }
    kvhk_journal_close(journal);
}

void BM_Pending_Baseline(benchmark::State &state) {
    const std::vector<uint8_t> bitmap = Bitmap(4);
    for (auto _ : state) benchmark::DoNotOptimize(PassOverWords(bitmap.data(), bitmap.size()));
    state.SetLabel("goal<=2 one pass over the words");
}

BENCHMARK(BM_Record)->Name("journal/record/524288")->UseRealTime();
BENCHMARK(BM_Record_Baseline)->Name("journal/record:baseline/524288")->UseRealTime();
BENCHMARK(BM_RecordUnacknowledged)->Name("journal/record_unacknowledged/524288")->UseRealTime();
BENCHMARK(BM_BeginAndRecord)->Name("journal/begin_and_record/524288")->UseRealTime();
BENCHMARK(BM_Pending)->Name("journal/pending/524288");
BENCHMARK(BM_Pending_Baseline)->Name("journal/pending:baseline/524288");

} // namespace
