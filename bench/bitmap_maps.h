// The bitmaps the bitmap benchmarks run on, and the baselines they are held
// to, for the native programs and the Windows benchmark host alike: maps of
// a given size that are sparse, dense, random or full; one pass over a map's
// words; a plain popcount loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kvbench {

enum Fill { kSparse, kDense, kRandom, kFull, kBounds };

inline void SetRun(std::vector<uint8_t> &map, uint64_t first, uint64_t count) {
    const uint64_t bits = map.size() * 8;
    for (uint64_t bit = first; bit < first + count && bit < bits; ++bit) map[bit / 8] |= uint8_t(1u << (bit % 8));
}

// sparse: 8 blocks every 4096; dense: runs of 2000 blocks with 48 clear
// between; random: a block in a thousand starts a write of 1 to 64 blocks,
// as the demo's scattered writes; full: every block; bounds: each block set
// or clear at random, a run bound every second bit (the worst case for code
// that pays per run).
inline std::vector<uint8_t> MakeMap(size_t bytes, Fill fill) {
    std::vector<uint8_t> map(bytes, 0);
    const uint64_t bits = bytes * 8;
    switch (fill) {
    case kSparse:
        for (uint64_t bit = 1000; bit < bits; bit += 4096) SetRun(map, bit, 8);
        break;
    case kDense:
        for (uint64_t bit = 0; bit < bits; bit += 2048) SetRun(map, bit, 2000);
        break;
    case kRandom: {
        uint64_t s = 9;
        auto below = [&s](uint64_t n) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            return (s >> 33) % n;
        };
        for (uint64_t n = 0; n < bits / 1000; ++n) {
            const uint64_t at = below(bits);
            SetRun(map, at, 1 + below(64));
        }
        break;
    }
    case kFull: memset(map.data(), 0xFF, bytes); break;
    case kBounds: {
        uint64_t s = 7;
        for (uint8_t &byte : map) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            byte = static_cast<uint8_t>(s >> 56);
        }
        break;
    }
    }
    return map;
}

inline uint64_t PassOverWords(const std::vector<uint8_t> &map) {
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 8 <= map.size(); i += 8) {
        uint64_t word;
        memcpy(&word, map.data() + i, 8);
        sum ^= word;
    }
    for (; i < map.size(); ++i) sum ^= map[i];
    return sum;
}

// The count's floor: the processor's popcount instruction on each word, in a
// plain loop (the machines this runs on have it).
__attribute__((target("popcnt"))) inline uint64_t PopcountLoop(const std::vector<uint8_t> &map) {
    uint64_t n = 0;
    size_t i = 0;
    for (; i + 8 <= map.size(); i += 8) {
        uint64_t word;
        memcpy(&word, map.data() + i, 8);
        n += static_cast<uint64_t>(__builtin_popcountll(word));
    }
    for (; i < map.size(); ++i) n += static_cast<uint64_t>(__builtin_popcount(map[i]));
    return n;
}

} // namespace kvbench
