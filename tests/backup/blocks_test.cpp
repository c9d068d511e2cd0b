// The backup engine's bitmap helpers (backup/blocks.h): bitmaps to extents,
// the blocks a write touches, the bits set in one bitmap only, and the run
// scan on both of the host library's paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "backup/blocks.h"
#include "tests/support/bitmap_cases.h"

namespace kvtool {
namespace {

using namespace kvtest;

// Blocks are numbered from each byte's lowest bit, so {0xC0, 0x03} sets bits 6 to 9 and reads as
// one run of four. An expected Extent lists first block, block count, byte offset and byte length,
// in that order.
TEST(Extents, RunsOfSetBits) {
    constexpr uint64_t kBlock = 512; // granularity 1
    struct Case {
        const char *what;
        std::vector<uint8_t> bitmap;
        uint64_t volumeBytes;
        std::vector<Extent> want;
    } cases[] = {
        {"empty bitmap", {}, 0, {}},
        {"all clear", {0, 0, 0}, 24 * kBlock, {}},
        {"bit 0 alone", {0x01, 0}, 16 * kBlock, {{0, 1, 0, kBlock}}},
        {"bit 7 is the byte's last block", {0x80, 0}, 16 * kBlock, {{7, 1, 7 * kBlock, kBlock}}},
        {"a run across a byte boundary", {0xC0, 0x03}, 16 * kBlock, {{6, 4, 6 * kBlock, 4 * kBlock}}},
        {"a whole byte between clear ones", {0, 0xFF, 0}, 24 * kBlock, {{8, 8, 8 * kBlock, 8 * kBlock}}},
        {"alternate bits are separate runs", {0x05}, 8 * kBlock, {{0, 1, 0, kBlock}, {2, 1, 2 * kBlock, kBlock}}},
        {"a run up to the bitmap's last bit", {0, 0xF0}, 16 * kBlock, {{12, 4, 12 * kBlock, 4 * kBlock}}},
        {"the last block cut short by the volume's end", {0, 0x10}, 12 * kBlock + 100, {{12, 1, 12 * kBlock, 100}}},
        {"every bit", {0xFF, 0xFF}, 16 * kBlock, {{0, 16, 0, 16 * kBlock}}},
    };
    // The volume size shortens an extent's byte length but not its block count: bit 12 starts at
    // byte 6144 of a 6244-byte volume, so the extent is still one block, with 100 bytes.
    for (const Case &c : cases) EXPECT_EQ(ExtentsOf(c.bitmap, 1, c.volumeBytes), c.want) << c.what;
}

TEST(Extents, ByteRangesScaleWithGranularity) {
    // Granularity 64: a block is 32 KiB.
    const std::vector<Extent> got = ExtentsOf(BitsSet(4, {3, 4, 20}), 64, 1ull << 30);
    // Bits 3 and 4 touch and merge into one extent of 65536 bytes from byte 98304; bit 20 stands
    // alone at byte 655360.
    const std::vector<Extent> want = {{3, 2, 3 * 32768, 2 * 32768}, {20, 1, 20 * 32768, 32768}};
    EXPECT_EQ(got, want);
}

// A block counts as touched when the write covers at least one byte of it. In "spans several
// blocks" the write runs from byte 1024 up to 7168, its last byte 7167 lies in block 3 (6144 to
// 8191), so blocks 0 to 3 are marked.
TEST(MarkWrite, BlocksAWriteTouches) {
    constexpr uint64_t kBlock = 4 * 512; // granularity 4
    struct Case {
        const char *what;
        uint64_t offset, length;
        std::set<uint64_t> want;
    } cases[] = {
        {"inside one block", kBlock + 512, 512, {1}},
        {"one whole block", 2 * kBlock, kBlock, {2}},
        {"ends exactly on a boundary: the next block stays clear", 0, kBlock, {0}},
        {"one byte over the boundary", 0, kBlock + 1, {0, 1}},
        {"starts on a block's last byte", kBlock - 1, 2, {0, 1}},
        {"spans several blocks", kBlock / 2, 3 * kBlock, {0, 1, 2, 3}},
        {"empty write", 3 * kBlock, 0, {}},
        {"past the bitmap's end is ignored", 15 * kBlock, 4 * kBlock, {15}},
    };
    for (const Case &c : cases) {
        // Two bytes track 16 blocks, so the write that starts at block 15 and runs four blocks on
        // can mark bit 15 only. The bitmap is fresh for each case, or marks from an earlier one
        // would show up in the next.
        std::vector<uint8_t> bitmap(2, 0);
        MarkWrite(bitmap, c.offset, c.length, 4);
        std::set<uint64_t> got;
        for (uint64_t bit = 0; bit < 16; ++bit)
            if (TestBit(bitmap, bit)) got.insert(bit);
        EXPECT_EQ(got, c.want) << c.what;
    }
}

// 128 is exactly two 64s; 129 leaves one over, which needs a third block.
TEST(Blocks, CountsRoundUp) {
    EXPECT_EQ(BlockCount(128, 64), 2u);
    EXPECT_EQ(BlockCount(129, 64), 3u);
}

TEST(BitmapWords, ExtentsAndOnlyInFirstAgreeWithABitByBitReadingAtWordEdges) {
    for (const WordCase &c : WordCases()) {
        const std::vector<uint8_t> bitmap = WithRuns(c);
        const uint64_t bits = c.bytes * 8;
        std::vector<Extent> want;
        // Runs are half-open, [first, second), and are compared one to one with the extents. A
        // case must therefore list them in ascending order with a clear bit between neighbours,
        // since touching runs would come back as one extent.
        for (const auto &run : c.runs)
            want.push_back(Extent{run.first, run.second - run.first, run.first * 512, (run.second - run.first) * 512});
        EXPECT_EQ(ExtentsOf(bitmap, 1, bits * 512), want) << c.what;
        // A bitmap has nothing that it lacks itself, so the count is 0; against an all-clear one,
        // below, it is the number of set bits.
        EXPECT_EQ(CountSetInFirstOnly(bitmap, bitmap), 0u) << c.what;
        const std::vector<uint8_t> clear(c.bytes, 0);
        EXPECT_EQ(CountSetInFirstOnly(bitmap, clear), SlowCount(bitmap, 0, bits)) << c.what;
        for (uint64_t flip : {uint64_t{0}, uint64_t{63}, uint64_t{64}, uint64_t{150}, uint64_t{250}, bits - 1}) {
            // Short bitmaps skip the positions they don't have. An empty one skips bits - 1 too,
            // which wraps round to the largest uint64_t.
            if (flip >= bits) continue;
            std::vector<uint8_t> other = bitmap;
            other[flip / 8] ^= static_cast<uint8_t>(1u << (flip % 8));
            // The two bitmaps differ in this one bit. If it was set in the first, the flip cleared
            // it in the other and it counts once; if it was clear, it is now set only in the
            // second, which must not count.
            EXPECT_EQ(CountSetInFirstOnly(bitmap, other), TestBit(bitmap, flip) ? 1u : 0u) << c.what << " bit " << flip;
        }
    }
}

TEST(BitmapWords, LongBitmapsOnlyInFirstLikeBits) {
    // 1003 bytes are 125 words of eight bytes and three bytes over, so the tail after the last
    // whole word is counted too.
    std::vector<uint8_t> a(1003), b(1003);
    SplitMix rng(3);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<uint8_t>(rng.Next());
        b[i] = static_cast<uint8_t>(rng.Next());
    }
    a[500] = 0xFF;
    const uint64_t bits = a.size() * 8;
    uint64_t onlyA = 0;
    for (uint64_t bit = 0; bit < bits; ++bit) onlyA += TestBit(a, bit) && !TestBit(b, bit);
    EXPECT_EQ(CountSetInFirstOnly(a, b), onlyA);
    // The largest count this size allows: all 8024 bits.
    const std::vector<uint8_t> full(1003, 0xFF);
    EXPECT_EQ(CountSetInFirstOnly(full, std::vector<uint8_t>(1003, 0)), bits);
}

// Extents read bit by bit: the reference for long bitmaps.
std::vector<Extent> SlowExtents(const std::vector<uint8_t> &bitmap, uint64_t volumeBytes) {
    std::vector<Extent> runs;
    const uint64_t bits = bitmap.size() * 8;
    // The loop has no step of its own: a clear bit moves it on by one, a run moves it to the run's
    // end.
    for (uint64_t bit = 0; bit < bits;) {
        if (!TestBit(bitmap, bit)) {
            ++bit;
            continue;
        }
        uint64_t end = bit;
        while (end < bits && TestBit(bitmap, end)) ++end;
        // Both ends are capped at the volume's size, so stop - begin can't wrap below zero, even
        // for a run that lies wholly past the end.
        const uint64_t begin = std::min(bit * 512, volumeBytes), stop = std::min(end * 512, volumeBytes);
        runs.push_back(Extent{bit, end - bit, begin, stop - begin});
        bit = end;
    }
    return runs;
}

TEST(Extents, LongBitmapsWithManyRunsAndFullStretches) {
    struct Case {
        const char *what;
        size_t bytes;
        std::vector<std::pair<size_t, uint8_t>> fill; // from byte, the byte to repeat up to the next
    } cases[] = {
        // More runs than the walk gathers before it writes extents out.
        {"thousands of one-bit runs", 4001, {{0, 0x55}}},
        {"full stretches over many words, between clear ones", 1000, {{0, 0}, {64, 0xFF}, {640, 0}, {700, 0xFF}}},
        {"full from a word's middle to the end", 517, {{0, 0}, {67, 0xFF}}},
        {"runs, then a full stretch, then runs", 2048, {{0, 0x33}, {300, 0xFF}, {1500, 0x81}, {1999, 0x0F}}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bitmap(c.bytes, 0);
        for (size_t i = 0; i < c.fill.size(); ++i) {
            // Each fill reaches to the start of the next one, the last to the bitmap's end: {300,
            // 0xFF} before {1500, 0x81} covers bytes 300 to 1499.
            const size_t to = i + 1 < c.fill.size() ? c.fill[i + 1].first : c.bytes;
            std::fill(bitmap.begin() + static_cast<std::ptrdiff_t>(c.fill[i].first),
                      bitmap.begin() + static_cast<std::ptrdiff_t>(to), c.fill[i].second);
        }
        // The cut shows only in the two maps that end in 0xFF, whose last block keeps 412 bytes;
        // 0x55 and 0x0F leave the last bit clear.
        const uint64_t volumeBytes = c.bytes * 8 * 512 - 100; // the last block cut short
        EXPECT_EQ(ExtentsOf(bitmap, 1, volumeBytes), SlowExtents(bitmap, volumeBytes)) << c.what;
    }
}

// The run scan marks words four and 64 at a time, in chunks of 512 words
// from word 1, and writes two bounds a word before it loops: runs placed on
// those edges, against the bit-by-bit reading, on both of its paths.
struct RunCollector final : RunSink {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    // count is the number of runs, so bounds holds twice as many values, begin and end in turn.
    // Appending keeps runs that arrive over several calls in one list.
    void Runs(const uint64_t *bounds, size_t count) override {
        for (size_t k = 0; k < count; ++k) runs.emplace_back(bounds[2 * k], bounds[2 * k + 1]);
    }
};

std::vector<WordCase> ScanEdgeCases() {
    std::vector<WordCase> cases = {
        {"a run across words 4 and 5 (a group of four's edge)", 64, {{4 * 64 + 60, 5 * 64 + 3}}},
        {"a run from word 1's first bit", 64, {{64, 70}}},
        {"runs across words 64 and 65 (a mask's edge)", 1024, {{64 * 64 + 10, 65 * 64 + 1}, {65 * 64 + 63, 66 * 64}}},
        {"a run across the chunk edge at word 513", 8 * 600, {{513 * 64 - 5, 513 * 64 + 5}}},
        {"a run from word 0 over several chunks", 8 * 1200, {{0, 1100 * 64 + 7}}},
        {"three runs in one word, and four bounds", 64, {{64 * 3 + 1, 64 * 3 + 2}, {64 * 3 + 5, 64 * 3 + 9}, {64 * 3 + 20, 64 * 4}}},
        {"a word of 32 runs after clear words", 80, {}},
        {"a word with exactly three bounds", 32, {{64 + 10, 64 + 20}, {64 + 30, 2 * 64 + 5}}},
        {"bits 63 and 64 of a long map", 8 * 520, {{63, 65}, {512 * 64 + 63, 512 * 64 + 65}}},
        {"the partial last word after a chunk", 8 * 513 + 3, {{512 * 64 + 40, 513 * 64 + 24}}},
        {"a partial word alone", 5, {{3, 40}}},
    };
    // Fills in "a word of 32 runs" by its position, so a case added before it must move this
    // index. Bits 256, 258 and so on to 318 give 32 one-bit runs, all in word 4.
    for (uint64_t bit = 4 * 64; bit < 5 * 64; bit += 2) cases[6].runs.emplace_back(bit, bit + 1);
    return cases;
}

TEST(Extents, RunScanAtGroupMaskAndChunkEdges) {
    std::vector<std::pair<const char *, std::vector<uint8_t>>> maps;
    for (const WordCase &c : ScanEdgeCases()) maps.emplace_back(c.what, WithRuns(c));
    maps.emplace_back("alternating bits over chunks", std::vector<uint8_t>(8 * 1030 + 1, 0xAA));
    maps.emplace_back("all set over chunks, partial end", std::vector<uint8_t>(8 * 1030 + 7, 0xFF));
    SplitMix rng(11);
    std::vector<uint8_t> noisy(8 * 1500 + 2);
    // Two random bytes ANDed leave a bit set about one time in four.
    for (uint8_t &byte : noisy) byte = static_cast<uint8_t>(rng.Next() & rng.Next()); // runs of every length
    maps.emplace_back("random bytes", noisy);
    for (const auto &map : maps) {
        const std::vector<Extent> want = SlowExtents(map.second, map.second.size() * 8 * 512 - 1);
        EXPECT_EQ(ExtentsOf(map.second, 1, map.second.size() * 8 * 512 - 1), want) << map.first;
        // ExtentsOf takes no path, so the scan is called directly to run both, each held to the
        // same bit-by-bit runs.
        for (ScanPath path : {ScanPath::kFastest, ScanPath::kPortable}) {
            RunCollector got;
            ScanRuns(map.second, got, path);
            std::vector<std::pair<uint64_t, uint64_t>> runs;
            for (const Extent &e : want) runs.emplace_back(e.first_block, e.first_block + e.blocks);
            EXPECT_EQ(got.runs, runs) << map.first << (path == ScanPath::kPortable ? " (portable)" : "");
        }
    }
}

TEST(BitmapWords, OnlyInFirstOfDifferentSizesReadsPaddedWithClearBits) {
    // The shorter bitmap ends at bit 79, so bit 150 of the longer one has no partner and counts as
    // set in the first only. Bit 70 is in both and never counts.
    const std::vector<uint8_t> longer = BitsSet(20, {70, 150}), shorter = BitsSet(10, {70});
    EXPECT_EQ(CountSetInFirstOnly(longer, shorter), 1u);
    EXPECT_EQ(CountSetInFirstOnly(shorter, longer), 0u);
}

TEST(BitmapWords, MarkWriteFillsWholeWordsAndStopsAtTheEnd) {
    // Granularity 1: block i is sector i.
    struct Case {
        const char *what;
        uint64_t firstSector, sectors;
        std::pair<uint64_t, uint64_t> want; // [first, end) of set bits
    } cases[] = {
        {"bit 63 alone", 63, 1, {63, 64}},
        {"bit 64 alone", 64, 1, {64, 65}},
        {"across the word edge", 60, 10, {60, 70}},
        {"several whole words", 3, 300, {3, 303}},
        {"into the partial last word and past the end", 300, 1000, {300, 328}},
        {"all of it", 0, 328, {0, 328}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bitmap(41, 0); // five words and a byte
        MarkWrite(bitmap, c.firstSector * 512, c.sectors * 512, 1);
        std::vector<uint8_t> want(41, 0);
        // The expected bitmap is built bit by bit and compared whole, so a stray bit outside the
        // range fails as well as a missing one. With 41 bytes the last bit is 327, which is where
        // the write of sectors 300 to 1299 has to stop.
        for (uint64_t bit = c.want.first; bit < c.want.second; ++bit) want[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_EQ(bitmap, want) << c.what;
    }
}

} // namespace
} // namespace kvtool
