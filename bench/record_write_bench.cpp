// RecordWrite throughput. The baseline maps a write to bits the same way and
// then sets them one at a time; the driver fills whole bytes between the ends.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "monitor/driver/records.h"
#include "refdriver/bitmap_bits.h"
#include "refdriver/monitor_driver.h"

namespace {

constexpr uint64_t kSectors = 4194296; // about 2 GiB: the largest bitmap at granularity 1
constexpr uint64_t kVolumeBytes = kSectors * kvref::kSectorBytes;

void StartEpoch(kvref::MonitorDriver &driver, uint32_t granularity) {
    kv::MonitorTagRecord record{};
    record.magic = kv::kRecordMagic;
    record.tag = 1;
    record.granularity = granularity;
    uint32_t returned = 0, error = 0;
    driver.Control(kvref::ControlCode(1), &record, sizeof record, &record, sizeof record, &returned, &error);
}

void BitByBit(std::vector<uint8_t> &bits, uint64_t offset, uint64_t length) {
    uint64_t first, last;
    if (!kvref::WrittenBits(offset, length, kSectors, 0, &first, &last)) return;
    for (uint64_t bit = first; bit <= last; ++bit) bits[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

std::vector<uint64_t> ScatteredOffsets() {
    std::mt19937_64 random(7);
    std::vector<uint64_t> offsets(1 << 14);
    for (uint64_t &offset : offsets) offset = random() % (kVolumeBytes / 4096) * 4096;
    return offsets;
}

// 4 KiB writes at random 4 KiB-aligned places: 8 bits each, rarely a whole byte.
void BM_ScatteredSmall_Driver(benchmark::State &state) {
    kvref::MonitorDriver driver(kSectors);
    StartEpoch(driver, 1);
    const std::vector<uint64_t> offsets = ScatteredOffsets();
    size_t i = 0;
    for (auto _ : state) {
        driver.RecordWrite(offsets[i], 4096 + 100); // straddles into a ninth sector
        i = (i + 1) % offsets.size();
    }
    benchmark::DoNotOptimize(driver.LiveBitmap().data());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScatteredSmall_Driver);

void BM_ScatteredSmall_BitByBit(benchmark::State &state) {
    std::vector<uint8_t> bits(kvref::MonitorDriver::BitmapBytesFor(kSectors, 1));
    const std::vector<uint64_t> offsets = ScatteredOffsets();
    size_t i = 0;
    for (auto _ : state) {
        BitByBit(bits, offsets[i], 4096 + 100);
        i = (i + 1) % offsets.size();
    }
    benchmark::DoNotOptimize(bits.data());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScatteredSmall_BitByBit);

// One write of range(0) MiB from an odd sector: a long run of whole bytes.
void BM_LongRun_Driver(benchmark::State &state) {
    kvref::MonitorDriver driver(kSectors);
    StartEpoch(driver, 1);
    const uint64_t length = static_cast<uint64_t>(state.range(0)) << 20;
    for (auto _ : state) {
        driver.RecordWrite(3 * 512, length);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(driver.LiveBitmap().data());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}
BENCHMARK(BM_LongRun_Driver)->Arg(1)->Arg(64)->Arg(1024);

void BM_LongRun_BitByBit(benchmark::State &state) {
    std::vector<uint8_t> bits(kvref::MonitorDriver::BitmapBytesFor(kSectors, 1));
    const uint64_t length = static_cast<uint64_t>(state.range(0)) << 20;
    for (auto _ : state) {
        BitByBit(bits, 3 * 512, length);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(bits.data());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}
BENCHMARK(BM_LongRun_BitByBit)->Arg(1)->Arg(64)->Arg(1024);

} // namespace
