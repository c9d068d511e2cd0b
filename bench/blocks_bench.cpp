// The tool's bitmap code against one pass over the map's words, in the same
// run: changed extents (ExtentsOf), the volume map (MapVolume) and the cost of
// its output alone, and the demo's self-check (kvhk_first_difference,
// CountSetInFirstOnly), on maps of 4 KiB, 64 KiB and 512 KiB that are sparse,
// dense, random or full (the volume map also on one with a run bound every
// second bit).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bitmap_maps.h"
#include "backup/blocks.h"
#include "demo/report.h"
#include "demo/workload.h"

namespace {

using kvtool::Extent;

using kvbench::Fill;
using kvbench::kDense;
using kvbench::kFull;
using kvbench::kRandom;
using kvbench::kSparse;
using kvbench::MakeMap;
using kvbench::PassOverWords;

constexpr uint32_t kGranularity = 8;

void Pass(benchmark::State &state, const char *label) {
    const std::vector<uint8_t> map = MakeMap(static_cast<size_t>(state.range(0)), static_cast<Fill>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(PassOverWords(map));
    state.SetLabel(label);
}

void BM_Extents(benchmark::State &state) {
    const std::vector<uint8_t> map = MakeMap(static_cast<size_t>(state.range(0)), static_cast<Fill>(state.range(1)));
    const uint64_t volumeBytes = map.size() * 8 * kGranularity * KVHK_SECTOR_BYTES;
    size_t extents = 0;
    for (auto _ : state) {
        std::vector<Extent> got = kvtool::ExtentsOf(map, kGranularity, volumeBytes);
        extents = got.size();
        benchmark::DoNotOptimize(got.data());
    }
    state.counters["extents"] = static_cast<double>(extents);
}

void BM_Extents_Baseline(benchmark::State &state) {
    Pass(state, "goal<=2 one pass over the words (arg 2: 0 sparse, 1 dense, 2 random, 3 full)");
}

void BM_Map(benchmark::State &state) {
    const std::vector<uint8_t> map = MakeMap(static_cast<size_t>(state.range(0)), static_cast<Fill>(state.range(1)));
    for (auto _ : state) {
        kvtool::VolumeMap got = kvtool::MapVolume(map, map.size() * 8, 64, 16);
        benchmark::DoNotOptimize(got.shares.data());
    }
}

// The map counts each of its 1024 cells (a few ns a cell): below 512 KiB
// that outweighs the pass, so only the largest maps carry the goal.
void BM_Map_Baseline(benchmark::State &state) {
    Pass(state, state.range(0) >= 524288 ? "goal<=3 one pass over the words, 64 x 16 cells as the demo draws"
                                         : "one pass over the words; the map's 1024 cell counts outweigh it here");
}

// What the map cannot go below: its output alone, 64 x 16 doubles allocated
// and zeroed (at 4 KiB it outweighs the map), against the same pass.
void BM_MapOutput(benchmark::State &state) {
    for (auto _ : state) {
        std::vector<double> shares;
        shares.assign(64 * 16, 0.0);
        benchmark::DoNotOptimize(shares.data());
    }
}

void BM_MapOutput_Baseline(benchmark::State &state) {
    Pass(state, "the volume map's output alone (1024 doubles allocated and zeroed), against the pass");
}

// The demo's check: the driver's map against the expected one, equal (so read
// to the end), and the count of blocks of one round not in the next.
void BM_FirstDifferent(benchmark::State &state) {
    const std::vector<uint8_t> a = MakeMap(static_cast<size_t>(state.range(0)), static_cast<Fill>(state.range(1)));
    const std::vector<uint8_t> b = a;
    for (auto _ : state) benchmark::DoNotOptimize(kvhk_first_difference(a.data(), a.size(), b.data(), b.size()));
}

void BM_FirstDifferent_Baseline(benchmark::State &state) {
    Pass(state, "one pass over one map's words; the check reads two");
}

void BM_SetInFirstOnly(benchmark::State &state) {
    const std::vector<uint8_t> a = MakeMap(static_cast<size_t>(state.range(0)), static_cast<Fill>(state.range(1)));
    const std::vector<uint8_t> b = MakeMap(static_cast<size_t>(state.range(0)), kSparse);
    for (auto _ : state) benchmark::DoNotOptimize(kvtool::CountSetInFirstOnly(a, b));
}

void BM_SetInFirstOnly_Baseline(benchmark::State &state) {
    Pass(state, "one pass over one map's words; the count reads two");
}

void AllMaps(benchmark::internal::Benchmark *b) {
    for (int64_t bytes : {4096, 65536, 524288})
        for (int64_t fill : {kSparse, kDense, kRandom, kFull}) b->Args({bytes, fill});
}

// The map also on one with a run bound every second bit.
void MapMaps(benchmark::internal::Benchmark *b) {
    AllMaps(b);
    for (int64_t bytes : {4096, 65536, 524288}) b->Args({bytes, kvbench::kBounds});
}

void RandomMaps(benchmark::internal::Benchmark *b) {
    for (int64_t bytes : {4096, 65536, 524288}) b->Args({bytes, kRandom});
}

} // namespace

BENCHMARK(BM_Extents)->Name("blocks/extents")->Apply(AllMaps);
BENCHMARK(BM_Extents_Baseline)->Name("blocks/extents:baseline")->Apply(AllMaps);
BENCHMARK(BM_Map)->Name("blocks/map")->Apply(MapMaps);
BENCHMARK(BM_Map_Baseline)->Name("blocks/map:baseline")->Apply(MapMaps);
BENCHMARK(BM_MapOutput)->Name("blocks/map_output")->Args({4096, kSparse})->Args({65536, kSparse});
BENCHMARK(BM_MapOutput_Baseline)->Name("blocks/map_output:baseline")->Args({4096, kSparse})->Args({65536, kSparse});
BENCHMARK(BM_FirstDifferent)->Name("blocks/first_different")->Apply(RandomMaps);
BENCHMARK(BM_FirstDifferent_Baseline)->Name("blocks/first_different:baseline")->Apply(RandomMaps);
BENCHMARK(BM_SetInFirstOnly)->Name("blocks/set_in_first_only")->Apply(RandomMaps);
BENCHMARK(BM_SetInFirstOnly_Baseline)->Name("blocks/set_in_first_only:baseline")->Apply(RandomMaps);
