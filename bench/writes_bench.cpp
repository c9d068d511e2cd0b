// The demo's writes-file reader (WritesParser: every field checked, sizes with
// suffixes, comments, line numbers for errors) against a plain reader of the
// same text in the same run: split at '\n', three fields by strtoull, nothing
// checked. 100,000 lines as a tool writes them (decimal rounds, hex offsets,
// lengths with a suffix, a comment now and then).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo/workload.h"

namespace {

constexpr uint64_t kVolume = 64ull << 30;

const std::string &Text() {
    static const std::string text = [] {
        std::string t;
        kvtool::Rng rng(5);
        char line[96];
        for (int i = 0; i < 100000; ++i) {
            const uint64_t offset = rng.Below(kVolume / 4096 - 16) * 4096;
            if (i % 1000 == 0) t += "# a comment line\n";
            std::snprintf(line, sizeof line, "%d 0x%llx %lluK\n", 1 + i % 4, static_cast<unsigned long long>(offset),
                          static_cast<unsigned long long>(4 * (1 + rng.Below(16))));
            t += line;
        }
        return t;
    }();
    return text;
}

void BM_WritesReader(benchmark::State &state) {
    const std::string &text = Text();
    for (auto _ : state) {
        kvtool::WritesParser parser(kVolume, 512);
        uint64_t sum = 0;
        std::string error;
        const bool ok = parser.Buffer(text.data(), text.size(),
                                      [&](const kvtool::ListedWrite &w) { sum += w.offset + w.length + w.round; },
                                      &error);
        if (!ok) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Lines split and their three numbers taken, with the C library and no checks.
void BM_WritesReader_Baseline(benchmark::State &state) {
    const std::string &text = Text();
    for (auto _ : state) {
        uint64_t sum = 0;
        const char *at = text.c_str();
        const char *const end = at + text.size();
        while (at < end) {
            const char *newline = static_cast<const char *>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
            if (newline == nullptr) newline = end;
            if (*at != '#') {
                char *next;
                const uint64_t round = std::strtoull(at, &next, 0);
                const uint64_t offset = std::strtoull(next, &next, 0);
                const uint64_t length = std::strtoull(next, &next, 0) * 1024;
                sum += offset + length + round;
            }
            at = newline + 1;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel("goal<=1.5");
}

} // namespace

BENCHMARK(BM_WritesReader)->Name("writes/reader");
BENCHMARK(BM_WritesReader_Baseline)->Name("writes/reader:baseline");
