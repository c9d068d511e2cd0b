// The host library's bitmap calls against the floor of the same run: its
// extents, with and without merging, against one pass over the map's words
// and against the generic walk (the run scan and a plain merge, which every
// tier's walk must match), and its bit count against a plain popcount loop,
// on maps of 4 KiB, 64 KiB and 512 KiB that are sparse, dense, random or
// full.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/bitmap_maps.h"
#include "kestrovan/hostkit_bits.h"

// The generic walk (the library's own, not in the header).
extern "C" size_t kvhk__extents_generic(kvhk_extents *it, kvhk_extent *out, size_t capacity);

namespace {

using kvbench::Fill;

constexpr uint32_t kGranularity = 8;
// An output a host might give the walk: 1024 extents, reused.
constexpr size_t kRoom = 1024;
// Merging bridges gaps of up to this many clear blocks.
constexpr uint64_t kMergeGap = 64;

std::vector<uint8_t> MapOf(const benchmark::State &state) {
    return kvbench::MakeMap(static_cast<size_t>(state.range(0)), static_cast<Fill>(state.range(1)));
}

using Walk = size_t (*)(kvhk_extents *, kvhk_extent *, size_t);

void Extents(benchmark::State &state, uint64_t gap, Walk walk = &kvhk_extents_next) {
    const std::vector<uint8_t> map = MapOf(state);
    const uint64_t volumeBytes = map.size() * 8 * kGranularity * KVHK_SECTOR_BYTES - 1000;
    std::vector<kvhk_extent> out(kRoom);
    uint64_t extents = 0;
    for (auto _ : state) {
        kvhk_extents it;
        kvhk_extents_begin(&it, map.data(), map.size(), kGranularity, volumeBytes, gap);
        extents = 0;
        size_t n;
        while ((n = walk(&it, out.data(), out.size())) != 0) {
            extents += n;
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["extents"] = static_cast<double>(extents);
}

void BM_Extents(benchmark::State &state) { Extents(state, 0); }
void BM_ExtentsMerged(benchmark::State &state) { Extents(state, kMergeGap); }

// The generic walk on the same maps, as a second baseline of each (info).
void BM_Extents_Generic(benchmark::State &state) {
    Extents(state, 0, &kvhk__extents_generic);
    state.SetLabel("the generic walk: the run scan, merged run by run");
}
void BM_ExtentsMerged_Generic(benchmark::State &state) {
    Extents(state, kMergeGap, &kvhk__extents_generic);
    state.SetLabel("the generic walk: the run scan, merged run by run");
}

void Pass(benchmark::State &state, const char *label) {
    const std::vector<uint8_t> map = MapOf(state);
    for (auto _ : state) benchmark::DoNotOptimize(kvbench::PassOverWords(map));
    state.SetLabel(label);
}

void BM_Extents_Baseline(benchmark::State &state) {
    Pass(state, "goal<=2 one pass over the words (arg 2: 0 sparse, 1 dense, 2 random, 3 full)");
}
void BM_ExtentsMerged_Baseline(benchmark::State &state) {
    Pass(state, "goal<=2 one pass over the words; gaps of up to 64 blocks bridged");
}

void BM_Count(benchmark::State &state) {
    const std::vector<uint8_t> map = MapOf(state);
    for (auto _ : state) benchmark::DoNotOptimize(kvhk_count_bits(map.data(), map.size()));
    state.SetLabel(kvhk_tier_kernels(kvhk_best_tier())->name);
}

void BM_Count_Baseline(benchmark::State &state) {
    const std::vector<uint8_t> map = MapOf(state);
    for (auto _ : state) benchmark::DoNotOptimize(kvbench::PopcountLoop(map));
    state.SetLabel("goal<=1.2 a plain loop of the popcnt instruction over the words");
}

void Maps(benchmark::internal::Benchmark *b) {
    for (int64_t bytes : {4096, 65536, 524288})
        for (int fill = 0; fill < 4; ++fill) b->Args({bytes, fill});
}

void RandomMaps(benchmark::internal::Benchmark *b) {
    for (int64_t bytes : {4096, 65536, 524288}) b->Args({bytes, kvbench::kRandom});
}

} // namespace

BENCHMARK(BM_Extents)->Name("hostkit/extents")->Apply(Maps);
BENCHMARK(BM_Extents_Baseline)->Name("hostkit/extents:baseline")->Apply(Maps);
BENCHMARK(BM_Extents_Generic)->Name("hostkit/extents:baseline.generic")->Apply(Maps);
BENCHMARK(BM_ExtentsMerged)->Name("hostkit/extents_merged")->Apply(Maps);
BENCHMARK(BM_ExtentsMerged_Baseline)->Name("hostkit/extents_merged:baseline")->Apply(Maps);
BENCHMARK(BM_ExtentsMerged_Generic)->Name("hostkit/extents_merged:baseline.generic")->Apply(Maps);
BENCHMARK(BM_Count)->Name("hostkit/count")->Apply(RandomMaps);
BENCHMARK(BM_Count_Baseline)->Name("hostkit/count:baseline")->Apply(RandomMaps);
