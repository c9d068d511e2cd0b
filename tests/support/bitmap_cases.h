// Bitmaps for the bit-level tests of the host library (tests/hostkit) and of
// the backup engine's helpers (tests/backup): runs placed at word edges, and a
// count that reads one bit at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace kvtest {

inline std::vector<uint8_t> BitsSet(size_t bytes, std::initializer_list<uint64_t> bits) {
    std::vector<uint8_t> bitmap(bytes, 0);
    for (uint64_t bit : bits) bitmap[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    return bitmap;
}

// The word-wise scans against a reading one bit at a time, on bitmaps whose
// runs start and end at word edges (bits 63 and 64), fill the partial last
// word, or cover everything.
struct WordCase {
    const char *what;
    size_t bytes;
    std::vector<std::pair<uint64_t, uint64_t>> runs; // [first, end)
};

inline std::vector<WordCase> WordCases() {
    return {
        {"empty", 16, {}},
        {"bit 63 alone", 16, {{63, 64}}},
        {"bit 64 alone", 16, {{64, 65}}},
        {"a run across bits 63 and 64", 16, {{60, 70}}},
        {"a run ending at bit 63, another from bit 64", 24, {{0, 64}, {65, 128}}},
        {"whole words", 32, {{64, 192}}},
        {"the partial last word, to the end", 13, {{62, 104}}},
        {"the last bit of a partial word", 9, {{71, 72}}},
        {"one byte, full", 1, {{0, 8}}},
        {"full", 21, {{0, 168}}},
        {"many short runs", 40, {{1, 2}, {3, 5}, {62, 66}, {127, 129}, {191, 250}, {255, 256}, {300, 320}}},
    };
}

inline std::vector<uint8_t> WithRuns(const WordCase &c) {
    std::vector<uint8_t> bitmap(c.bytes, 0);
    for (const auto &run : c.runs)
        for (uint64_t bit = run.first; bit < run.second; ++bit) bitmap[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    return bitmap;
}

// SplitMix64, as the demo's workload generator: the same bytes for the same
// seed wherever a table is made.
class SplitMix {
public:
    explicit SplitMix(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

private:
    uint64_t state_;
};

inline bool BitAt(const std::vector<uint8_t> &bitmap, uint64_t bit) {
    return bit / 8 < bitmap.size() && (bitmap[bit / 8] >> (bit % 8) & 1u) != 0;
}

inline uint64_t SlowCount(const std::vector<uint8_t> &bitmap, uint64_t first, uint64_t count) {
    uint64_t n = 0;
    for (uint64_t bit = first; bit < first + count; ++bit) n += BitAt(bitmap, bit);
    return n;
}

} // namespace kvtest
