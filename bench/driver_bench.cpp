// The reference driver against the floor of each job, in the same run:
// request 2 + 3 against a memcpy of the map, request 6 against one pass over
// the map's words, RecordWrite against a plain per-bit loop, and the memory the
// request log holds over a million requests.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "monitor/driver/records.h"
#include "refdriver/bitmap_bits.h"
#include "refdriver/monitor_driver.h"

namespace {

using kv::RequestCode;
using kvref::MonitorDriver;

constexpr int64_t kLargestMap = kv::kBitmapLimitBytes - 1; // "512 KiB": the largest map the driver takes

// Sectors for a map of `bytes` at granularity g.
uint64_t SectorsFor(int64_t bytes, uint32_t g) { return static_cast<uint64_t>(bytes) * 8 * g; }

void StartEpoch(MonitorDriver &driver, uint32_t granularity) {
    kv::MonitorTagRecord record = kv::FreshRecord<kv::MonitorTagRecord>();
    record.tag = 1;
    record.granularity = granularity;
    uint32_t returned = 0, error = 0;
    if (!driver.Control(RequestCode(1), &record, sizeof record, &record, sizeof record, &returned, &error) ||
        record.status != 0)
        std::abort();
}

// Host buffers aligned as a host's would be: an unaligned destination makes
// memcpy several times slower here.
struct Aligned {
    explicit Aligned(size_t bytes) : size(bytes), data(static_cast<uint8_t *>(std::aligned_alloc(64, Round(bytes)))) {
        memset(data, 0, Round(bytes));
    }
    ~Aligned() { std::free(data); }
    static size_t Round(size_t bytes) { return (bytes + 63) / 64 * 64; }
    size_t size;
    uint8_t *data;
};

// Sets every 97th bit: a map with work in every word.
void Scatter(MonitorDriver &driver, uint64_t sectors, uint32_t g) {
    for (uint64_t sector = 0; sector < sectors; sector += 97 * g) driver.RecordWrite(sector * 512, 512);
}

// ---- request 2 + request 3 ----

void BM_Request23(benchmark::State &state) {
    const int64_t bytes = state.range(0);
    MonitorDriver driver(SectorsFor(bytes, 1));
    StartEpoch(driver, 1);
    Scatter(driver, SectorsFor(bytes, 1), 1);
    uint32_t returned = 0, error = 0;
    for (auto _ : state) {
        kv::MonitorBitmapRecord record = kv::FreshRecord<kv::MonitorBitmapRecord>();
        driver.Control(RequestCode(2), &record, sizeof record, &record, sizeof record, &returned, &error);
        benchmark::DoNotOptimize(record);
        driver.Control(RequestCode(3), &record, sizeof record, nullptr, 0, &returned, &error);
        benchmark::ClobberMemory();
    }
    if (driver.SnapshotOut()) state.SkipWithError("the snapshot was not handed back");
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_Request23_Baseline(benchmark::State &state) {
    const int64_t bytes = state.range(0);
    Aligned from(static_cast<size_t>(bytes)), to(static_cast<size_t>(bytes));
    for (auto _ : state) {
        memcpy(to.data, from.data, static_cast<size_t>(bytes));
        benchmark::DoNotOptimize(to.data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.SetLabel("goal<=3 memcpy of the map");
}

// ---- request 6: the bit count ----

// The floor of any count: one pass over the map's words.
uint64_t PassOverWords(const uint8_t *bits, size_t bytes) {
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t word;
        memcpy(&word, bits + i, 8);
        sum ^= word;
    }
    for (; i < bytes; ++i) sum ^= bits[i];
    return sum;
}

enum Fill { kSparse, kFull };

void FillDriver(MonitorDriver &driver, uint64_t sectors, Fill fill) {
    if (fill == kFull)
        driver.RecordWrite(0, sectors * 512);
    else
        Scatter(driver, sectors, 1);
}

void BM_Request6(benchmark::State &state) {
    const int64_t bytes = state.range(0);
    MonitorDriver driver(SectorsFor(bytes, 1));
    StartEpoch(driver, 1);
    FillDriver(driver, SectorsFor(bytes, 1), static_cast<Fill>(state.range(1)));
    uint32_t returned = 0, error = 0;
    for (auto _ : state) {
        kv::MonitorBitmapRecord record = kv::FreshRecord<kv::MonitorBitmapRecord>();
        driver.Control(RequestCode(6), &record, sizeof record, &record, sizeof record, &returned, &error);
        benchmark::DoNotOptimize(record);
    }
}

void BM_Request6_Baseline(benchmark::State &state) {
    const int64_t bytes = state.range(0);
    MonitorDriver driver(SectorsFor(bytes, 1));
    StartEpoch(driver, 1);
    FillDriver(driver, SectorsFor(bytes, 1), static_cast<Fill>(state.range(1)));
    const std::vector<uint8_t> &map = driver.LiveBitmap();
    for (auto _ : state) benchmark::DoNotOptimize(PassOverWords(map.data(), map.size()));
    state.SetLabel("goal<=2 one pass over the words (arg 2: 0 sparse, 1 full)");
}

void MapSizesAndFills(benchmark::internal::Benchmark *b) {
    for (int64_t bytes : {int64_t{4096}, int64_t{65536}, kLargestMap})
        for (int64_t fill : {kSparse, kFull}) b->Args({bytes, fill});
}

// ---- RecordWrite ----

// The plain loop: the same mapping of bytes to bits, then one bit at a time.
struct PerBitMap {
    PerBitMap(uint64_t sectors, unsigned shift)
        : sectors(sectors), shift(shift), bits(MonitorDriver::BitmapBytesFor(sectors, 1u << shift)) {}
    void Write(uint64_t offset, uint64_t length) {
        uint64_t first, last;
        if (!kvref::WrittenBits(offset, length, sectors, shift, &first, &last)) return;
        for (uint64_t bit = first; bit <= last; ++bit) bits[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
    uint64_t sectors;
    unsigned shift;
    std::vector<uint8_t> bits;
};

unsigned ShiftOf(uint32_t g) { return static_cast<unsigned>(__builtin_ctz(g)); }

// 4 KiB writes at random 4 KiB-aligned places on the largest volume for g.
std::vector<uint64_t> RandomOffsets(uint64_t sectors) {
    std::mt19937_64 random(7);
    std::vector<uint64_t> offsets(1 << 14);
    for (uint64_t &offset : offsets) offset = random() % (sectors * 512 / 4096) * 4096;
    return offsets;
}

void BM_MarkRandom(benchmark::State &state) {
    const uint32_t g = static_cast<uint32_t>(state.range(0));
    const uint64_t sectors = SectorsFor(kLargestMap, g);
    MonitorDriver driver(sectors);
    StartEpoch(driver, g);
    const std::vector<uint64_t> offsets = RandomOffsets(sectors);
    // The list in locals: the vector's own fields escaped into RandomOffsets,
    // so any call in the loop (the driver's rare paths) would reload them.
    const uint64_t *const at = offsets.data();
    const size_t mask = offsets.size() - 1;
    size_t i = 0;
    for (auto _ : state) {
        driver.RecordWrite(at[i], 4096);
        i = (i + 1) & mask;
    }
    benchmark::DoNotOptimize(driver.LiveBitmap().data());
    state.SetItemsProcessed(state.iterations());
}

void BM_MarkRandom_Baseline(benchmark::State &state) {
    const uint32_t g = static_cast<uint32_t>(state.range(0));
    PerBitMap map(SectorsFor(kLargestMap, g), ShiftOf(g));
    const std::vector<uint64_t> offsets = RandomOffsets(map.sectors);
    // Its state in memory, as a driver's is: a byte store may alias it, so
    // each write reloads it, as each RecordWrite reloads the driver's.
    benchmark::DoNotOptimize(&map);
    const uint64_t *const at = offsets.data();
    const size_t mask = offsets.size() - 1;
    size_t i = 0;
    for (auto _ : state) {
        map.Write(at[i], 4096);
        i = (i + 1) & mask;
    }
    benchmark::DoNotOptimize(map.bits.data());
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("goal<=1 per-bit loop, random 4 KiB writes (arg: granularity)");
}

// One long write from an odd sector at granularity 1: a long run of whole words.
void BM_MarkLong(benchmark::State &state) {
    const uint64_t sectors = SectorsFor(kLargestMap, 1);
    MonitorDriver driver(sectors);
    StartEpoch(driver, 1);
    const uint64_t length = static_cast<uint64_t>(state.range(0)) << 20;
    for (auto _ : state) {
        driver.RecordWrite(3 * 512, length);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(driver.LiveBitmap().data());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}

void BM_MarkLong_Baseline(benchmark::State &state) {
    PerBitMap map(SectorsFor(kLargestMap, 1), 0);
    benchmark::DoNotOptimize(&map);
    const uint64_t length = static_cast<uint64_t>(state.range(0)) << 20;
    for (auto _ : state) {
        map.Write(3 * 512, length);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(map.bits.data());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
    state.SetLabel("goal<=0.01 per-bit loop, one write of arg MiB");
}

// ---- the request log ----

size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The heap the driver has grown by after range(0) requests (request 2 and 3
// pairs and request 6, as a backup host sends them), as the counter
// heap_bytes: the request log is all that can grow. The baseline measures it
// after a thousand: equal figures mean constant memory.
void LogAfter(benchmark::State &state, int64_t requests) {
    const size_t before = HeapInUse();
    MonitorDriver driver(SectorsFor(4096, 1));
    driver.SetLogLimit(MonitorDriver::kDefaultLogLimit); // kept, as a test keeps it: bounded
    StartEpoch(driver, 1);
    uint32_t returned = 0, error = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        for (int64_t n = 1; n < requests; n += 3) {
            kv::MonitorBitmapRecord record = kv::FreshRecord<kv::MonitorBitmapRecord>();
            driver.Control(RequestCode(6), &record, sizeof record, &record, sizeof record, &returned, &error);
            record = kv::FreshRecord<kv::MonitorBitmapRecord>();
            driver.Control(RequestCode(2), &record, sizeof record, &record, sizeof record, &returned, &error);
            driver.Control(RequestCode(3), &record, sizeof record, nullptr, 0, &returned, &error);
        }
        bytes = HeapInUse() - before;
    }
    state.counters["heap_bytes"] = static_cast<double>(bytes);
    state.counters["log_records"] = static_cast<double>(driver.Log().size());
}

void BM_LogMemory(benchmark::State &state) {
    LogAfter(state, state.range(0));
    state.SetLabel("check:heap_bytes<=262144 after a million requests");
}

void BM_LogMemory_Baseline(benchmark::State &state) {
    LogAfter(state, 1000);
    state.SetLabel("the log after 1000 requests (time ratio: info)");
}

} // namespace

BENCHMARK(BM_Request23)->Name("driver/request23")->Arg(4096)->Arg(65536)->Arg(kLargestMap);
BENCHMARK(BM_Request23_Baseline)->Name("driver/request23:baseline")->Arg(4096)->Arg(65536)->Arg(kLargestMap);
BENCHMARK(BM_Request6)->Name("driver/request6")->Apply(MapSizesAndFills);
BENCHMARK(BM_Request6_Baseline)->Name("driver/request6:baseline")->Apply(MapSizesAndFills);
BENCHMARK(BM_MarkRandom)->Name("driver/mark")->Arg(1)->Arg(8)->Arg(64)->Arg(512)->Arg(8192);
BENCHMARK(BM_MarkRandom_Baseline)->Name("driver/mark:baseline")->Arg(1)->Arg(8)->Arg(64)->Arg(512)->Arg(8192);
BENCHMARK(BM_MarkLong)->Name("driver/mark_long")->Arg(1)->Arg(64)->Arg(1024);
BENCHMARK(BM_MarkLong_Baseline)->Name("driver/mark_long:baseline")->Arg(1)->Arg(64)->Arg(1024);
BENCHMARK(BM_LogMemory)->Name("driver/log_memory")->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogMemory_Baseline)
    ->Name("driver/log_memory:baseline")
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
