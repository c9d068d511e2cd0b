// The demo's own logic: bitmaps to extents, the expected blocks of a write,
// the seeded workload, the command line and the code texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "frame/result.h"
#include "monitor/bitmapfile/sizing.h"
#include "tools/blocks.h"
#include "tools/explain.h"
#include "tools/options.h"
#include "tools/report.h"
#include "tools/workload.h"
#include "tools/written_extents.h"

namespace kvtool {
namespace {

// Checks the demo's bitmap, workload, command-line and code-text helpers against answers worked
// out by hand or by a slow reference. Bitmaps are built from bit numbers or runs, passed to the
// helper under test, and compared with fixed tables or with SlowCount, SlowExtents and SlowShares,
// which read through TestBit one position at a time. Most tests walk a table whose text entry is
// streamed into the failure message, so a failing row names itself. Where random data is used, the
// generator starts from a fixed seed, so a failure repeats on the next run.
std::vector<uint8_t> BitsSet(size_t bytes, std::initializer_list<uint64_t> bits) {
    std::vector<uint8_t> bitmap(bytes, 0);
    // Bit b lives in byte b / 8 under mask 1 << (b % 8), lowest bit first: bit 20 sets 0x10 in
    // byte 2. The index is not checked, so callers must pass bits below bytes * 8.
    for (uint64_t bit : bits) bitmap[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    return bitmap;
}

// An Extent is listed as first block, block count, byte offset, byte length. Bits 6 to 9 are set
// in {0xC0, 0x03}, so the one run is {6, 4, 6 * 512, 4 * 512}; a run must not break at the byte
// boundary.
TEST(Extents, RunsOfSetBits) {
    constexpr uint64_t kBlock = 512; // granularity 1
    struct Case {
        const char *what;
        std::vector<uint8_t> bitmap;
        // Bounds the byte length but not the block count. With 12 * 512 + 100 bytes, bit 12 still
        // counts as one whole block while its extent is 100 bytes long.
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
    for (const Case &c : cases) EXPECT_EQ(ExtentsOf(c.bitmap, 1, c.volumeBytes), c.want) << c.what;
}

TEST(Extents, ByteRangesScaleWithGranularity) {
    // Granularity 64: a block is 32 KiB.
    const std::vector<Extent> got = ExtentsOf(BitsSet(4, {3, 4, 20}), 64, 1ull << 30);
    // Block numbers stay in bitmap units while both byte fields are multiplied by 64 * 512 =
    // 32768. Bits 3 and 4 join into one extent at byte 98304 of length 65536; bit 20 stands alone
    // at byte 655360.
    const std::vector<Extent> want = {{3, 2, 3 * 32768, 2 * 32768}, {20, 1, 20 * 32768, 32768}};
    EXPECT_EQ(got, want);
}

// The last block is found from the write's last byte, not from its end offset. With 2048-byte
// blocks, a write of 2048 bytes at 0 ends on byte 2047 and marks block 0 alone; one byte more
// reaches byte 2048 and marks block 1 too. A length of zero has no last byte and must mark
// nothing.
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
        // Two bytes hold 16 blocks, made afresh for each case so that marks cannot carry over. The
        // last case covers blocks 15 to 18, of which just block 15 has a bit.
        std::vector<uint8_t> bitmap(2, 0);
        MarkWrite(bitmap, c.offset, c.length, 4);
        std::set<uint64_t> got;
        for (uint64_t bit = 0; bit < 16; ++bit)
            if (TestBit(bitmap, bit)) got.insert(bit);
        EXPECT_EQ(got, c.want) << c.what;
    }
}

// A partial unit takes a whole one: 129 over 64 gives 3 blocks, and 17 bits need 3 bytes. The
// ranged count takes a first bit and a length, so (9, 14) covers bits 9 to 22; it finds 9 and 10
// and stops just before the set bit 23.
TEST(Blocks, CountsRoundUp) {
    EXPECT_EQ(BlockCount(128, 64), 2u);
    EXPECT_EQ(BlockCount(129, 64), 3u);
    EXPECT_EQ(BitmapBytesFor(16), 2u);
    EXPECT_EQ(BitmapBytesFor(17), 3u);
    EXPECT_EQ(CountSetBits(BitsSet(3, {0, 9, 10, 23})), 4u);
    EXPECT_EQ(CountSetBits(BitsSet(3, {0, 9, 10, 23}), 9, 14), 2u);
}

// The word-wise scans against a reading one bit at a time, on bitmaps whose
// runs start and end at word edges (bits 63 and 64), fill the partial last
// word, or cover everything.
struct WordCase {
    const char *what;
    // Sizes that are no multiple of 8 leave a partial last 64-bit word: 13 bytes are 104 bits, one
    // full word and 40 bits more.
    size_t bytes;
    // Runs must be in ascending order with at least one clear bit between neighbours. The tests
    // turn each pair into one expected extent, and touching pairs would be merged by the scan and
    // fail the comparison.
    std::vector<std::pair<uint64_t, uint64_t>> runs; // [first, end)
};

// A new row must keep its runs below bytes * 8, because WithRuns writes them without a bounds
// check. Rows whose last run ends exactly at that limit, such as {62, 104} in 13 bytes, check that
// a run still open when the bitmap ends is closed there.
std::vector<WordCase> WordCases() {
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

// Sets bits one by one, with no word-wide shortcut, so an error in the code under test cannot also
// be in its input.
std::vector<uint8_t> WithRuns(const WordCase &c) {
    std::vector<uint8_t> bitmap(c.bytes, 0);
    for (const auto &run : c.runs)
        for (uint64_t bit = run.first; bit < run.second; ++bit) bitmap[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    return bitmap;
}

// Hands positions beyond the bitmap straight to TestBit without clamping. Callers do this on
// purpose, for instance with a count of 200 on a one-byte map, and their comparisons hold because
// such bits are expected to read as clear.
uint64_t SlowCount(const std::vector<uint8_t> &bitmap, uint64_t first, uint64_t count) {
    uint64_t n = 0;
    for (uint64_t bit = first; bit < first + count; ++bit) n += TestBit(bitmap, bit);
    return n;
}

// Each map goes through the extent walk, the total and ranged counts, and the two-bitmap
// comparisons. The same runs serve as input and as expected extents, so a disagreement points at
// the scan or at the row itself.
TEST(BitmapWords, AgreeWithABitByBitReadingAtWordEdges) {
    for (const WordCase &c : WordCases()) {
        const std::vector<uint8_t> bitmap = WithRuns(c);
        const uint64_t bits = c.bytes * 8;
        std::vector<Extent> want;
        for (const auto &run : c.runs)
            want.push_back(Extent{run.first, run.second - run.first, run.first * 512, (run.second - run.first) * 512});
        EXPECT_EQ(ExtentsOf(bitmap, 1, bits * 512), want) << c.what;
        EXPECT_EQ(CountSetBits(bitmap), SlowCount(bitmap, 0, bits)) << c.what;
        // The starts and lengths lie on and beside 64, so a range may begin or end just before, on
        // or just after a word edge, or be empty. Length 200 runs past the end of the small maps,
        // which must not add bits.
        for (uint64_t first : {0, 1, 63, 64, 65, 100})
            for (uint64_t count : {0, 1, 2, 63, 64, 65, 200}) {
                if (first >= bits) continue; // ranges past the end: below
                EXPECT_EQ(CountSetBits(bitmap, first, count), SlowCount(bitmap, first, count))
                    << c.what << " [" << first << ", +" << count << ")";
            }
        // A range that overshoots is cut at the bitmap's end: from bits - 1, a length of 1000
        // counts one bit at most. A range starting exactly at the end counts zero.
        EXPECT_EQ(CountSetBits(bitmap, bits - 1, 1000), SlowCount(bitmap, bits - 1, 1)) << c.what;
        EXPECT_EQ(CountSetBits(bitmap, bits, 1000), 0u) << c.what;

        EXPECT_EQ(FirstDifferentBit(bitmap, bitmap), kNoBit) << c.what;
        EXPECT_EQ(CountSetInFirstOnly(bitmap, bitmap), 0u) << c.what;
        // Against an all-clear partner of the same size, the set difference is the full bit count
        // and the first difference is the start of the first run. The row without runs must give
        // kNoBit, since nothing differs.
        const std::vector<uint8_t> clear(c.bytes, 0);
        EXPECT_EQ(CountSetInFirstOnly(bitmap, clear), CountSetBits(bitmap)) << c.what;
        EXPECT_EQ(FirstDifferentBit(bitmap, clear), c.runs.empty() ? kNoBit : c.runs[0].first) << c.what;
        // Exactly one bit is inverted in a copy, so the first difference has one right answer, at
        // a word edge, inside a later word or at the last bit. The casts give the braced list a
        // single element type, which the range loop needs to deduce it.
        for (uint64_t flip : {uint64_t{0}, uint64_t{63}, uint64_t{64}, uint64_t{150}, uint64_t{250}, bits - 1}) {
            // A flip position beyond a short map has no byte to change, and indexing it would
            // write outside the vector.
            if (flip >= bits) continue;
            std::vector<uint8_t> other = bitmap;
            other[flip / 8] ^= static_cast<uint8_t>(1u << (flip % 8));
            EXPECT_EQ(FirstDifferentBit(bitmap, other), flip) << c.what << " bit " << flip;
            // The count is one-sided. Inverting a set bit leaves it set in the first map alone and
            // gives 1; inverting a clear bit sets it in the second map alone and gives 0.
            EXPECT_EQ(CountSetInFirstOnly(bitmap, other), TestBit(bitmap, flip) ? 1u : 0u) << c.what << " bit " << flip;
        }
    }
}

// 1003 bytes are 125 full words and 3 bytes over, 8024 bits in total.
TEST(BitmapWords, LongBitmapsCountLikeBits) {
    // Long enough for the counts that take many words at once, with an odd tail.
    std::vector<uint8_t> a(1003), b(1003);
    Rng rng(3);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<uint8_t>(rng.Next());
        b[i] = static_cast<uint8_t>(rng.Next());
    }
    a[500] = 0xFF; // a byte count of 8, the largest
    const uint64_t bits = a.size() * 8;
    uint64_t onlyA = 0;
    // A bit counts when set in a and clear in b; the bool adds 0 or 1. This is the slow form of
    // CountSetInFirstOnly, kept apart from the function it checks.
    for (uint64_t bit = 0; bit < bits; ++bit) onlyA += TestBit(a, bit) && !TestBit(b, bit);
    EXPECT_EQ(CountSetBits(a), SlowCount(a, 0, bits));
    EXPECT_EQ(CountSetInFirstOnly(a, b), onlyA);
    // Starts 0 and 64 lie on word edges, 3 and 1000 do not. From 64 or 1000 a length of 8000
    // passes the end at bit 8024, so the cut at the end is checked on long maps as well.
    for (uint64_t first : {0, 3, 64, 1000})
        for (uint64_t count : {1000, 4000, 8000})
            EXPECT_EQ(CountSetBits(a, first, count), SlowCount(a, first, count)) << first << " +" << count;
    const std::vector<uint8_t> full(1003, 0xFF);
    EXPECT_EQ(CountSetBits(full), bits);
    EXPECT_EQ(CountSetInFirstOnly(full, std::vector<uint8_t>(1003, 0)), bits);
}

// Extents read bit by bit: the reference for long bitmaps.
std::vector<Extent> SlowExtents(const std::vector<uint8_t> &bitmap, uint64_t volumeBytes) {
    std::vector<Extent> runs;
    const uint64_t bits = bitmap.size() * 8;
    // There is no step in the loop head: a clear bit advances by one, and a run jumps to its end.
    // A run is therefore reported once, however long it is.
    for (uint64_t bit = 0; bit < bits;) {
        if (!TestBit(bitmap, bit)) {
            ++bit;
            continue;
        }
        uint64_t end = bit;
        while (end < bits && TestBit(bitmap, end)) ++end;
        // Both ends are cut to the volume, with a block fixed at 512 bytes, so callers must ask
        // ExtentsOf for granularity 1. A run of bits 12 to 15 on a volume of 12 * 512 + 100 bytes
        // gives begin 6144, stop 6244 and a length of 100, while the block count stays 4.
        const uint64_t begin = std::min(bit * 512, volumeBytes), stop = std::min(end * 512, volumeBytes);
        runs.push_back(Extent{bit, end - bit, begin, stop - begin});
        bit = end;
    }
    return runs;
}

// Expected extents come from SlowExtents here, as 4001 bytes of 0x55 hold 16004 runs, too many to
// list by hand.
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
            // A fill entry reaches to the start of the next one, and the last entry to the end of
            // the map. In {{0, 0}, {67, 0xFF}} over 517 bytes, bytes 0 to 66 are clear and 67 to
            // 516 full. Entries must therefore be in ascending order, or the range given to
            // std::fill would be reversed.
            const size_t to = i + 1 < c.fill.size() ? c.fill[i + 1].first : c.bytes;
            std::fill(bitmap.begin() + static_cast<std::ptrdiff_t>(c.fill[i].first),
                      bitmap.begin() + static_cast<std::ptrdiff_t>(to), c.fill[i].second);
        }
        // The cut shows in the result when the map's last bit is set: a map ending in 0xFF gets a
        // last extent 100 bytes shorter. Maps ending in 0x55 or 0x0F have that bit clear and keep
        // whole blocks.
        const uint64_t volumeBytes = c.bytes * 8 * 512 - 100; // the last block cut short
        EXPECT_EQ(ExtentsOf(bitmap, 1, volumeBytes), SlowExtents(bitmap, volumeBytes)) << c.what;
    }
}

// The run scan marks words four and 64 at a time, in chunks of 512 words
// from word 1, and writes two bounds a word before it loops: runs placed on
// those edges, against the bit-by-bit reading, on both of its paths.
struct RunCollector final : RunSink {
    // Gathers runs over however many calls the scan makes. The tests compare this list in order
    // with the reference, so batches must arrive in ascending order and no run may be split
    // between two of them.
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    // count is the number of runs, not of bounds: the array holds 2 * count values, first and end
    // in turn, with the end exclusive.
    void Runs(const uint64_t *bounds, size_t count) override {
        for (size_t k = 0; k < count; ++k) runs.emplace_back(bounds[2 * k], bounds[2 * k + 1]);
    }
};

// Bit positions are written as word * 64 + bit to keep the edge visible. Groups start at word 1,
// so words 1 to 4 form the first group, words 1 to 64 the first mask and words 1 to 512 the first
// chunk; this is why the runs cross 4 to 5, 64 to 65 and 512 to 513.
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
    // Fills the row left without runs above with 32 one-bit runs in word 4: bits 256, 258 and so
    // on to 318. The index 6 is that row's position in the list, so a row inserted before it must
    // move the index too.
    for (uint64_t bit = 4 * 64; bit < 5 * 64; bit += 2) cases[6].runs.emplace_back(bit, bit + 1);
    return cases;
}

// Each map is read by the bit-by-bit reference once, then by ExtentsOf and by both scan paths. A
// fault in one path shows as a failure of that path alone, while one in turning bounds into
// extents shows in ExtentsOf.
TEST(Extents, RunScanAtGroupMaskAndChunkEdges) {
    std::vector<std::pair<const char *, std::vector<uint8_t>>> maps;
    for (const WordCase &c : ScanEdgeCases()) maps.emplace_back(c.what, WithRuns(c));
    // 0xAA sets the odd bits, so the map's last bit is set and the final run has no clear bit
    // after it to end it. The one byte over 1030 words puts that end in a partial word.
    maps.emplace_back("alternating bits over chunks", std::vector<uint8_t>(8 * 1030 + 1, 0xAA));
    maps.emplace_back("all set over chunks, partial end", std::vector<uint8_t>(8 * 1030 + 7, 0xFF));
    Rng rng(11);
    std::vector<uint8_t> noisy(8 * 1500 + 2);
    for (uint8_t &byte : noisy) byte = static_cast<uint8_t>(rng.Next() & rng.Next()); // runs of every length
    maps.emplace_back("random bytes", noisy);
    for (const auto &map : maps) {
        // The volume ends one byte before the last block does, so a run reaching the map's end
        // must have a length one byte under a multiple of 512.
        const std::vector<Extent> want = SlowExtents(map.second, map.second.size() * 8 * 512 - 1);
        EXPECT_EQ(ExtentsOf(map.second, 1, map.second.size() * 8 * 512 - 1), want) << map.first;
        for (ScanPath path : {ScanPath::kFastest, ScanPath::kPortable}) {
            RunCollector got;
            ScanRuns(map.second, got, path);
            std::vector<std::pair<uint64_t, uint64_t>> runs;
            // Extents carry a start and a count, the sink a start and an end; the sum converts one
            // form to the other, for example {6, 4} to [6, 10).
            for (const Extent &e : want) runs.emplace_back(e.first_block, e.first_block + e.blocks);
            EXPECT_EQ(got.runs, runs) << map.first << (path == ScanPath::kPortable ? " (portable)" : "");
        }
    }
}

// Each cell's share counted bit by bit.
std::vector<double> SlowShares(const std::vector<uint8_t> &bitmap, uint64_t blocks, uint64_t cells) {
    std::vector<double> shares(cells, 0.0);
    for (uint64_t cell = 0; cell < cells; ++cell) {
        // Cell limits are rounded down, and one cell's end is the next one's start, so each block
        // falls in exactly one cell even when widths differ. For 2 blocks in 4 cells the ranges
        // are [0, 0), [0, 1), [1, 1) and [1, 2).
        const uint64_t first = cell * blocks / cells, end = (cell + 1) * blocks / cells;
        // A cell without blocks keeps its share of 0.0, and the test also prevents a division by
        // zero. The division matters for the comparisons too: they are exact, so shares must come
        // from dividing the same two whole numbers.
        if (end > first) shares[cell] = static_cast<double>(SlowCount(bitmap, first, end - first)) / (end - first);
    }
    return shares;
}

// The last two arguments of MapVolume multiply to the number of cells, here 64 * 16 = 1024. The
// block count is given apart from the bitmap's size, so a map may have fewer or more bits than
// blocks.
TEST(VolumeMap, CellsFromRunsCountLikeBits) {
    // Cells of 32 bits (two a word), of 37 (bounds anywhere in a word), of
    // 4096 or more (counted cell by cell), and as many blocks as cells.
    Rng rng(5);
    std::vector<uint8_t> scattered(4096, 0);
    for (int n = 0; n < 60; ++n) {
        const uint64_t first = rng.Below(scattered.size() * 8), length = 1 + rng.Below(100);
        // The second condition cuts a run that starts near the end of the map, where the unchecked
        // byte index below would leave the vector. Runs may overlap, which does no harm as bits
        // are just set again.
        for (uint64_t bit = first; bit < first + length && bit < scattered.size() * 8; ++bit)
            scattered[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
    struct Case {
        const char *what;
        std::vector<uint8_t> bitmap;
        // Fixes the cell width together with the 1024 cells: 37893 blocks give widths of 37 and
        // 38, and 32765 give 31 and 32. With 4096 * 1024 blocks a cell is 4096 wide, so the 32768
        // bits fill the first 8 cells and the rest must be clear.
        uint64_t blocks;
    } cases[] = {
        {"scattered runs, 32 blocks a cell", scattered, 4096 * 8},
        {"scattered runs, uneven cells", scattered, 1024 * 37 + 5},
        {"scattered runs, fewer blocks than bits", scattered, 20000},
        {"scattered runs, more blocks than bits", scattered, 50000},
        {"alternating bits, many runs a cell", std::vector<uint8_t>(4096, 0x55), 4096 * 8},
        {"all set, uneven cells", std::vector<uint8_t>(4096, 0xFF), 4096 * 8 - 3},
        {"all set, one block a cell", std::vector<uint8_t>(128, 0xFF), 1024},
        {"wide cells, counted", scattered, 4096 * 1024},
        {"a run across one cell and into the next", BitsSet(8, {31, 32, 33}), 64},
    };
    for (const Case &c : cases) {
        const VolumeMap map = MapVolume(c.bitmap, c.blocks, 64, 16);
        EXPECT_EQ(map.shares, SlowShares(c.bitmap, c.blocks, 1024)) << c.what;
    }
    const std::vector<uint8_t> edge = BitsSet(8, {31, 32, 33});
    // The run of bits 31 to 33 is divided at the cell edge: bit 31 is one of the first cell's 32
    // blocks, and bits 32 and 33 are two of the second's.
    EXPECT_EQ(MapVolume(edge, 64, 2, 1).shares, (std::vector<double>{1.0 / 32, 2.0 / 32}));

    // Every block count from one per cell to two, over a cell count that is no
    // power of two: cells of one and two blocks in every mix, where a cell
    // found or started from a reciprocal is off by one if uncorrected.
    std::vector<uint8_t> mixed(256);
    for (uint8_t &byte : mixed) byte = static_cast<uint8_t>(rng.Next() | rng.Next());
    // 60 * 17 gives the 1020 cells. The map has 2048 bits, enough for the largest count of 2040,
    // so no block lies past its end. The assertion ends the test at the first bad count instead of
    // reporting up to a thousand.
    for (uint64_t blocks = 1020; blocks <= 2040; ++blocks) {
        ASSERT_EQ(MapVolume(mixed, blocks, 60, 17).shares, SlowShares(mixed, blocks, 1020)) << blocks << " blocks";
    }
}

// The maps have 160 and 80 bits and share bit 70. Bit 150 exists in the longer one alone, so it is
// the difference when that map comes first and goes unseen when it comes second: the order of the
// arguments matters.
TEST(BitmapWords, BitmapsOfDifferentSizesReadAsPaddedWithClearBits) {
    const std::vector<uint8_t> longer = BitsSet(20, {70, 150}), shorter = BitsSet(10, {70});
    EXPECT_EQ(FirstDifferentBit(longer, shorter), 150u);
    EXPECT_EQ(FirstDifferentBit(shorter, longer), kNoBit) << "only the first bitmap's bits are compared";
    EXPECT_EQ(CountSetInFirstOnly(longer, shorter), 1u);
    EXPECT_EQ(CountSetInFirstOnly(shorter, longer), 0u);
}

TEST(BitmapWords, MarkWriteFillsWholeWordsAndStopsAtTheEnd) {
    // Granularity 1: block i is sector i.
    struct Case {
        const char *what;
        // Given in sectors and multiplied by 512 for the call. The write may reach beyond the map,
        // whose 41 bytes hold 328 bits: 1000 sectors from 300 set bits 300 to 327.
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
        for (uint64_t bit = c.want.first; bit < c.want.second; ++bit) want[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        // Whole bitmaps are compared, so a stray bit outside the wanted range fails as surely as a
        // missing one inside it.
        EXPECT_EQ(bitmap, want) << c.what;
    }
}

TEST(VolumeMap, CellsAcrossWordEdgesCountLikeBits) {
    // 100 bits in 7 cells of uneven width (100 / 7), over words 0 and 1.
    const std::vector<uint8_t> bitmap = WithRuns({"", 13, {{10, 20}, {60, 70}, {99, 100}}});
    const VolumeMap map = MapVolume(bitmap, 100, 7, 1);
    ASSERT_EQ(map.shares.size(), 7u);
    for (uint64_t cell = 0; cell < 7; ++cell) {
        // The limits come out as 0, 14, 28, 42, 57, 71, 85 and 100, so widths are 14 or 15. The
        // run 10 to 19 gives 4 bits to cell 0 and 6 to cell 1; the run 60 to 69 crosses the word
        // edge at 64 but stays within cell 4, a share of 10 / 14.
        const uint64_t first = cell * 100 / 7, end = (cell + 1) * 100 / 7;
        EXPECT_EQ(map.shares[cell], static_cast<double>(SlowCount(bitmap, first, end - first)) / (end - first))
            << "cell " << cell;
    }
    // More blocks than the bitmap holds: the cells past its end are clear.
    const VolumeMap past = MapVolume(std::vector<uint8_t>(2, 0xFF), 32, 4, 1);
    // Cells are 8 blocks wide and the map has 16 bits, so the first two cells are full and the
    // other two have no bits behind them.
    EXPECT_EQ(past.shares, (std::vector<double>{1.0, 1.0, 0.0, 0.0}));
}

TEST(Workload, GeneratorIsPinnedToTheBit) {
    // SplitMix64's published first outputs for seed 0: every build, 32 or 64
    // bits, must make the same workload.
    Rng rng(0);
    EXPECT_EQ(rng.Next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(rng.Next(), 0x6E789E6AA1B965F4ull);
}

// Both rounds are compared separately, so a generator that used the seed for the first round alone
// would be caught by the second.
TEST(Workload, SameSeedSameWritesOtherSeedOther) {
    const uint64_t size = 64 * kGiB;
    const Workload a = MakeWorkload(7, size, 512), b = MakeWorkload(7, size, 512), c = MakeWorkload(8, size, 512);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(a.rounds[round], b.rounds[round]) << "round " << round + 1;
        EXPECT_NE(a.rounds[round], c.rounds[round]) << "round " << round + 1;
    }
}

TEST(Workload, WritesAreAlignedInsideTheVolumeAndOfEveryKind) {
    // From the smallest size the command line accepts, 1 MiB, to 2 TiB with 64 KiB sectors. The
    // second size is 12 KiB over a whole GiB, so a layout that assumed round volumes would break
    // alignment or pass the end.
    struct Case {
        uint64_t size;
        uint32_t sector;
    } cases[] = {{1 << 20, 512}, {kGiB + 3 * 4096, 4096}, {64 * kGiB, 512}, {2048 * kGiB, 65536}};
    for (const Case &c : cases) {
        for (uint64_t seed : {1ull, 0xDEADBEEFull}) {
            const Workload w = MakeWorkload(seed, c.size, c.sector);
            std::set<WriteKind> kinds;
            for (const auto &round : w.rounds)
                for (const Write &write : round) {
                    kinds.insert(write.kind);
                    ASSERT_GT(write.length, 0u);
                    ASSERT_EQ(write.offset % c.sector, 0u) << c.size;
                    ASSERT_EQ(write.length % c.sector, 0u) << c.size;
                    ASSERT_LE(write.offset + write.length, c.size) << c.size << " " << KindName(write.kind);
                }
            // Six kinds are the five of a mixed first round and Append, which comes in later
            // rounds. Maintenance writes sit in the pause, not in the rounds, so they are not
            // counted.
            EXPECT_EQ(kinds.size(), 6u) << c.size;
            EXPECT_EQ(w.rounds[0].back().kind, WriteKind::Hot);
            const WorkloadLayout &l = w.layout;
            EXPECT_LE(l.hotOffset + l.hotLength, c.size);
            EXPECT_LE(l.appendOffset + l.appendLength, c.size);
        }
    }
}

// Each mix is checked by the set of kinds in a round, so a kind missing and a kind too many both
// fail. Round 1 has its own set because appending starts from round 2 on: a sequential mix writes
// Sequential first and Append afterwards.
TEST(Workload, MixesRoundsAndThePause) {
    const uint64_t size = 64 * kGiB;
    struct Case {
        Mix mix;
        std::set<WriteKind> first, later; // the kinds of round 1 and of every later round
    } cases[] = {
        {Mix::Mixed,
         {WriteKind::Boot, WriteKind::Tail, WriteKind::Scattered, WriteKind::Sequential, WriteKind::Hot},
         {WriteKind::Hot, WriteKind::Scattered, WriteKind::Append}},
        {Mix::Scattered, {WriteKind::Scattered}, {WriteKind::Scattered}},
        {Mix::Sequential, {WriteKind::Sequential}, {WriteKind::Append}},
        {Mix::Hot, {WriteKind::Hot}, {WriteKind::Hot}},
    };
    for (const Case &c : cases) {
        const Workload w = MakeWorkload(3, size, 4096, 5, c.mix);
        // Must be an assertion that ends the test, as rounds[1] is read further down.
        ASSERT_EQ(w.rounds.size(), 5u);
        for (size_t round = 0; round < w.rounds.size(); ++round) {
            std::set<WriteKind> kinds;
            for (const Write &write : w.rounds[round]) {
                kinds.insert(write.kind);
                ASSERT_LE(write.offset + write.length, size) << MixName(c.mix);
            }
            EXPECT_EQ(kinds, round == 0 ? c.first : c.later) << MixName(c.mix) << " round " << round + 1;
        }
        // Fewer rounds are a prefix; the pause does not depend on them.
        const Workload two = MakeWorkload(3, size, 4096, 2, c.mix);
        // Asking for another number of rounds must not shift what earlier rounds or the pause
        // contain, so runs of different lengths from one seed stay comparable.
        EXPECT_EQ(two.rounds[1], w.rounds[1]) << MixName(c.mix);
        EXPECT_EQ(two.pause, w.pause) << MixName(c.mix);
        ASSERT_FALSE(w.pause.empty());
        for (const Write &write : w.pause) EXPECT_EQ(write.kind, WriteKind::Maintenance);
        EXPECT_TRUE(MakeWorkload(3, size, 4096, 1, c.mix).pause.empty()) << "no round 2, no pause";
    }
    // A growing file goes on where the last round's growth ended.
    const Workload seq = MakeWorkload(1, size, 512, 3, Mix::Sequential);
    // Depends on the order of writes within a round: the end of round 2's last write must be the
    // offset of round 3's first, leaving neither gap nor overlap.
    EXPECT_EQ(seq.rounds[2].front().offset, seq.rounds[1].back().offset + seq.rounds[1].back().length);
}

// Covers what the text form allows: comments, blank lines, extra spaces, size suffixes, hex
// offsets and rounds in any order.
TEST(Workload, WritesFromText) {
    const uint64_t volume = 64ull << 20;
    Workload w;
    std::string error;
    std::istringstream good("# a comment\n\n1 0 4K\n 2  1M   512 # trailing\npause 8M 64K\n1 0x1000 1K\n");
    ASSERT_TRUE(ReadWrites(good, volume, 512, 0, &w, &error)) << error;
    ASSERT_EQ(w.rounds.size(), 2u);
    // Both round 1 lines land in the same round in file order, though a round 2 line and a pause
    // stand between them. The rounds argument of 0 leaves the count to the text, whose highest
    // round is 2.
    EXPECT_EQ(w.rounds[0], (std::vector<Write>{{0, 4096, WriteKind::Listed}, {4096, 1024, WriteKind::Listed}}));
    EXPECT_EQ(w.rounds[1], (std::vector<Write>{{1 << 20, 512, WriteKind::Listed}}));
    EXPECT_EQ(w.pause, (std::vector<Write>{{8 << 20, 64 << 10, WriteKind::Maintenance}}));
    std::istringstream again("1 0 4K\n");
    ASSERT_TRUE(ReadWrites(again, volume, 512, 4, &w, &error)) << error;
    EXPECT_EQ(w.rounds.size(), 4u) << "--rounds may add rounds without writes";

    struct Bad {
        const char *text;
        unsigned rounds;
        uint32_t sector;
        const char *named;
    } bad[] = {
        {"1 0\n", 0, 512, "line 1: expected ROUND OFFSET LENGTH"},
        {"1 0 4K 5\n", 0, 512, "line 1: expected"},
        {"\n0 0 4K\n", 0, 512, "line 2: round '0'"},
        {"17 0 4K\n", 0, 512, "round '17'"},
        {"x 0 4K\n", 0, 512, "round 'x'"},
        {"1 zz 4K\n", 0, 512, "bad offset 'zz'"},
        {"1 0 0\n", 0, 512, "bad length '0'"},
        {"1 100 4K\n", 0, 512, "multiples of the sector size (512)"},
        {"1 0 512\n", 0, 4096, "multiples of the sector size (4096)"},
        {"1 63M 2M\n", 0, 512, "past the volume's end"},
        {"1 64M 512\n", 0, 512, "past the volume's end"},
        {"# nothing\n", 0, 512, "no writes"},
        {"pause 0 4K\n", 0, 512, "no writes"},
        {"1 0 4K\npause 0 4K\n", 0, 512, "need a round 2"},
        {"3 0 4K\n", 2, 512, "name round 3, --rounds is 2"},
    };
    for (const Bad &b : bad) {
        std::istringstream in(b.text);
        std::string message;
        EXPECT_FALSE(ReadWrites(in, volume, b.sector, b.rounds, &w, &message)) << b.text;
        // Looks for a part of the message, so the wording around it may change without touching
        // the table.
        EXPECT_NE(message.find(b.named), std::string::npos) << b.text << ": " << message;
    }
}

// A file longer than the reader's block: lines cut at the block's end are
// read whole, and line numbers run on across blocks.
TEST(Workload, WritesAcrossReadBlocks) {
    const uint64_t volume = 64ull << 30;
    std::string text;
    uint64_t sum = 0, count = 0;
    Rng rng(11);
    while (text.size() < (5u << 19)) { // 2.5 MiB: three blocks of 1 MiB
        const uint64_t offset = rng.Below(volume / 4096 - 1) * 4096, length = 4096 * (1 + rng.Below(4));
        // Every third write goes to round 1, the others to round 2. Offsets are written in hex and
        // lengths in decimal, so both number forms meet the block edges, and the notes make line
        // lengths vary.
        text += (count % 3 == 0 ? "1 0x" : "2 0x");
        char hex[24];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(offset));
        text += std::string(hex) + " " + std::to_string(length) + (count % 7 == 0 ? "   # note\n" : "\n");
        // A running sum stands in for the list of writes. Offset and length are multiples of 4096,
        // so the round number occupies low bits that are otherwise zero, and a wrong round changes
        // the sum. Overflow wraps, as the type is unsigned, in the same way on both sides.
        sum += offset ^ (length << 1) ^ (count % 3 == 0 ? 1 : 2);
        ++count;
    }
    std::istringstream in(text);
    uint64_t seenSum = 0, seen = 0;
    std::string error;
    ASSERT_TRUE(ScanWrites(in, volume, 512,
                           [&](const ListedWrite &w) {
                               // Must mix the fields exactly as the sum built with the text does;
                               // the two expressions change together.
                               seenSum += w.offset ^ (w.length << 1) ^ w.round;
                               ++seen;
                           },
                           &error))
        << error;
    EXPECT_EQ(seen, count);
    EXPECT_EQ(seenSum, sum);

    // A bad line past the first block is named by its number in the file.
    std::istringstream bad(text + "1 0 12\n");
    // The text ends in a newline and has one line per write, so the added line is number count +
    // 1. Its length of 12 is no multiple of 512.
    EXPECT_FALSE(ScanWrites(bad, volume, 512, [](const ListedWrite &) {}, &error));
    // rfind with position 0 can match at the start alone, so this checks that the message begins
    // with the line number, not merely that it contains it.
    EXPECT_EQ(error.rfind("line " + std::to_string(count + 1) + ": offset and length must be multiples", 0), 0u)
        << error;
}

// The model fed write by write gives the extents of the whole list at once.
TEST(WrittenExtents, OneWriteAtATimeAsAllAtOnce) {
    Rng rng(4);
    for (int trial = 0; trial < 200; ++trial) {
        // Blocks are 512 bytes shifted left by a random step, and the volume is sometimes 512
        // bytes short of whole blocks, which leaves larger blocks with a partial last one.
        const uint64_t block = 512u << rng.Below(4), volume = block * (64 + rng.Below(64)) - 512 * rng.Below(2);
        WrittenExtentsModel model(block, volume);
        std::vector<std::pair<uint64_t, uint64_t>> all;
        for (uint64_t n = rng.Below(40); n > 0; --n) {
            const uint64_t offset = 512 * rng.Below(volume / 512), length = 512 * (1 + rng.Below(24));
            // The clipped length goes to both sides, so the comparison is about merging and
            // rounding to blocks, not about how either treats a write past the end.
            const uint64_t clipped = std::min(length, volume - offset);
            model.Add(offset, clipped);
            all.push_back({offset, clipped});
        }
        const std::vector<ByteRange> got = model.Extents(), want = WrittenExtents(all, block, volume);
        // An empty text means that the two lists agree. Some trials have no writes at all, so the
        // empty model is compared too.
        EXPECT_EQ(CompareExtents(got, want), "") << "trial " << trial;
    }
}

// The granularity steps the host's guide gives, in bytes of 512-byte units,
// each with the volume one unit larger.
TEST(Sizing, TheGuidesGranularitySteps) {
    const struct {
        uint64_t bytes;
        uint32_t granularity, next;
    } steps[] = {
        {(2ull << 30) - 4096, 1, 2},                    // 2 GiB less 4 KiB
        {2ull << 40, 2048, 2048},                       // 2 TiB
        {(8ull << 40) - (16ull << 20), 4096, 8192},     // 8 TiB less 16 MiB
    };
    for (const auto &s : steps) {
        // Three limits share one cause, a bitmap of at most 0x7FFFF bytes or 4194296 bits. 2 GiB
        // less 4 KiB is 4194296 units, full at granularity 1; 8 TiB less 16 MiB is full at 4096.
        // One unit more needs the next step. 2 TiB needs just 2097152 bits at 2048, so one unit
        // more changes nothing there.
        EXPECT_EQ(kv::GranularityForLength(s.bytes / 512), s.granularity) << s.bytes;
        EXPECT_EQ(kv::GranularityForLength(s.bytes / 512 + 1), s.next) << s.bytes;
    }
    // 1024 * 4194296 units fill the largest bitmap at granularity 1024. That is 8192 units below 2
    // TiB, so 2 TiB itself already needs 2048.
    EXPECT_EQ(kv::GranularityForLength(1024ull * 4194296), 1024u) << "1024 reaches just short of 2 TiB";
    EXPECT_EQ(kv::GranularityForLength(1024ull * 4194296 + 1), 2048u);
}

TEST(Sizing, TheLargestTrackableVolume) {
    // 8192 units a bit, and a bitmap of at most 0x7FFFF bytes.
    const uint64_t largest = 8192ull * 8 * 0x7FFFF;
    EXPECT_EQ(kv::kLargestTrackableLength, largest);
    EXPECT_EQ(kv::GranularityForLength(largest), 8192u);
    // 0 means that no granularity fits, so a caller must test for it before dividing by the
    // result.
    EXPECT_EQ(kv::GranularityForLength(largest + 1), 0u);
    // An empty text means the size can be tracked. The argument is in bytes, unlike the units of
    // 512 bytes that GranularityForLength takes.
    EXPECT_EQ(UntrackableSize(largest * 512), "");
    // What the driver cannot count (a part of a unit) does not count.
    EXPECT_EQ(UntrackableSize(largest * 512 + 511), "");
    const std::string refusal = UntrackableSize((largest + 1) * 512);
    EXPECT_NE(refusal.find("the largest volume is 17592152489984 bytes (16 TiB less 32 MiB)"), std::string::npos)
        << refusal;

    // Bitmap files as the module writes them: one bit more when g divides
    // the length, whole sectors, one sector more.
    EXPECT_EQ(kv::BitmapFileBytes(2097152, 1, 512), 514u * 512);   // 1 GiB: 262145 bytes
    // One unit less than 1 GiB needs 2097151 + 1 bits, exactly 262144 bytes or 512 sectors, plus
    // one: 513. The full 1 GiB spills one byte into another sector and takes 514.
    EXPECT_EQ(kv::BitmapFileBytes(2097151, 1, 512), 513u * 512);   // 262144 bytes exactly
    EXPECT_EQ(kv::BitmapFileBytes(134217728, 64, 4096), 66u * 4096); // 64 GiB: 262145 bytes
    // A granularity of 0, the answer for a volume that is too large, gives a size of 0 here
    // instead of a division by zero.
    EXPECT_EQ(kv::BitmapFileBytes(1, 0, 512), 0u);
}

// 1153PB and 2048P (2 to the 61st) would both fit in 64 bits and are still refused, so the
// parser's limit lies below what the type can hold. Signs, fractions, inner spaces and doubled
// suffixes are refused too.
TEST(Options, Sizes) {
    struct Case {
        const char *text;
        bool ok;
        uint64_t bytes;
    } cases[] = {
        {"1073741824", true, kGiB}, {"64G", true, 64 * kGiB}, {"64g", true, 64 * kGiB},
        {"1GiB", true, kGiB},       {"2TiB", true, 2048 * kGiB}, {"512M", true, 512ull << 20},
        // Decimal with a B, as disks are sold; binary without it or with iB.
        {"64GB", true, 64000000000ull}, {"2tb", true, 2000000000000ull}, {"1KB", true, 1000},
        {"1MB", true, 1000000},     {"3PB", true, 3000000000000000ull}, {"1153PB", false, 0},
        {"4k", true, 4096},         {"100b", true, 100},        {"1P", true, 1ull << 50},
        {"", false, 0},             {"G", false, 0},            {"1X", false, 0},
        {"-1", false, 0},           {"1.5G", false, 0},         {"1GG", false, 0},
        {"1 G", false, 0},          {"2048P", false, 0},        {"99999999999999999999", false, 0},
    };
    for (const Case &c : cases) {
        uint64_t bytes = 0;
        EXPECT_EQ(ParseSize(c.text, &bytes), c.ok) << c.text;
        // On a refusal the output value is not looked at, so callers should not rely on what it
        // holds then.
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

TEST(Options, DemoArguments) {
    DemoOptions o;
    std::string error;
    ASSERT_TRUE(ParseDemoArgs({"--size=1G", "--sector-size", "4K", "--seed", "0x10", "--drive", "r:", "--trace",
                               "--json", "out.json"},
                              &o, &error))
        << error;
    // The arguments mix the forms --name=value and --name value. The seed may be hex, and the
    // drive is reduced to one upper-case letter without its colon.
    EXPECT_EQ(o.sizeBytes, kGiB);
    EXPECT_EQ(o.sectorBytes, 4096u);
    EXPECT_EQ(o.seed, 16u);
    EXPECT_EQ(o.drive, 'R');
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.jsonPath, "out.json");

    struct Bad {
        // Must not be empty, since the failure message prints args[0]. Some rows fail on the text
        // of a value, others on what it means: 512K is a valid size but below the minimum, and
        // 1048577 is one byte over a multiple of the sector size.
        std::vector<std::string> args;
        const char *named; // the message must point at this
    } bad[] = {
        {{"--bogus"}, "--bogus"},
        {{"--size"}, "--size"},
        {{"--size", "12Q"}, "12Q"},
        {{"--size="}, "--size"},
        {{"--sector-size", "1000"}, "1000"},
        {{"--sector-size", "256"}, "256"},
        {{"--seed", "x1"}, "x1"},
        {{"--drive", "QQ"}, "QQ"},
        {{"--drive", "1"}, "1"},
        {{"--trace=yes"}, "--trace"},
        {{"--size", "512K"}, "1 MiB"},
        {{"--size", "1048577"}, "multiple of the sector size"},
        {{"-size", "1G"}, "-size"},
        {{"1G"}, "unexpected argument '1G'"},
        {{"--size", "16T"}, "more than the module can track"},
        {{"--rounds", "x"}, "--rounds"},
        {{"--workload", "hot", "--writes", "f"}, "exclude each other"},
    };
    for (const Bad &b : bad) {
        DemoOptions options;
        std::string message;
        EXPECT_FALSE(ParseDemoArgs(b.args, &options, &message)) << b.args[0];
        EXPECT_NE(message.find(b.named), std::string::npos) << message;
    }
}

// Starts from two fixed lines and then goes through the whole code table, so a code added to the
// table is checked without a new row here.
TEST(Explain, TextsComeFromTheCodeTable) {
    EXPECT_EQ(DescribeCode(0x25D6696u),
              "0x25D6696 VX_E_FILE_ACCESS_DENIED: PrepareBitmapFile \xE2\x80\x94 access to QZMONBMP.SYS in the volume's root was denied: run "
              "the host with the rights to write there (administrator); site 151, group 0x66, kind 0x96");
    EXPECT_EQ(DescribeCode(0), "0x0: success");
    EXPECT_EQ(DescribeCode(0x12345u), "0x12345: not a result code of Kestrovan");

    unsigned count = 0;
    const kv::CodeInfo *table = kv::CodeTable(&count);
    // An empty table would let the loop below pass without checking anything.
    ASSERT_GT(count, 0u);
    for (unsigned i = 0; i < count; ++i) {
        const std::string text = DescribeCode(table[i].code);
        EXPECT_NE(text.find(table[i].operation), std::string::npos) << text;
        EXPECT_NE(text.find(table[i].text), std::string::npos) << text;
        // The site is the code without its low 18 bits: 0x25D6696 is 39675542, and shifted right
        // by 18 that gives 151, as in the fixed text above. The comma keeps site 15 from matching
        // site 151.
        EXPECT_NE(text.find("site " + std::to_string(table[i].code >> 18) + ","), std::string::npos) << text;
        // The host's constant, and its name read back as the code.
        const VxResultInfo *host = VxFindResult(table[i].code);
        // Ends the test when the host's table lacks a code, as the lines below read through the
        // pointer.
        ASSERT_NE(host, nullptr) << text;
        // The space before and the colon after make the match cover the whole name, so a name that
        // is part of a longer one does not pass.
        EXPECT_NE(text.find(std::string(" ") + host->name + ": "), std::string::npos) << text;
        ResultCode back = 0;
        EXPECT_TRUE(ParseCode(host->name, &back)) << host->name;
        EXPECT_EQ(back, table[i].code) << host->name;
    }
}

// Digits alone can be read in two ways. Decimal wins when it gives a code, as 39675542 does;
// 356409 is a code just as hex, so it is taken as hex and the note says so. When neither reading
// is a code, the decimal value is kept with a hint.
TEST(Explain, CodesWithAndWithoutTheirPrefix) {
    struct Case {
        const char *text;
        bool ok;
        ResultCode code;
        const char *note; // in the note, or "" for none
    } cases[] = {
        {"0x356409", true, 0x356409u, ""},
        {"0X356409", true, 0x356409u, ""},
        {"356409", true, 0x356409u, "read as hex 0x356409"},    // hex pasted without 0x
        {"25d6696", true, 0x25D6696u, ""},                       // hex letters: hex
        {"39675542", true, 0x25D6696u, ""},                      // a code in decimal stays decimal
        {"0", true, 0, ""},
        {"1234", true, 1234, "hint: '1234' was read as decimal"}, // neither reading is a code
        {"FFFFFFFF", true, 0xFFFFFFFFu, ""},
        {"4294967295", true, 0xFFFFFFFFu, "hint"},
        {"100000000", true, 100000000u, "hint"}, // nine digits: too long as hex, fine as decimal
        {"1FFFFFFFF", false, 0, ""},
        {"0x", false, 0, ""},
        {"", false, 0, ""},
        {"12g", false, 0, ""},
        {"-1", false, 0, ""},
        {"VX_E_OPEN_FAILED", true, 0xFD6405u, ""},
        {"vx_e_open_failed", true, 0xFD6405u, ""},
        {"VX_OK", true, 0, ""},
        {"VX_E_NO_SUCH_CODE", false, 0, ""},
        {"VX_E_", false, 0, ""},
    };
    for (const Case &c : cases) {
        // 7 is expected by no row, so a parse that reports success without storing a code fails
        // the comparison.
        ResultCode code = 7;
        std::string note;
        EXPECT_EQ(ParseCode(c.text, &code, &note), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(code, c.code) << c.text;
        // An empty expectation demands that there be no note at all. Searching for an empty text
        // would succeed in any note and hide an unwanted one.
        if (*c.note == '\0') {
            EXPECT_EQ(note, "") << c.text;
        } else {
            EXPECT_NE(note.find(c.note), std::string::npos) << c.text << ": " << note;
        }
    }
}

TEST(Explain, Command) {
    struct Case {
        std::vector<std::string> args;
        // 0 when all codes given are known, 1 when a well-formed code is not in the table, even
        // beside a known one, and 2 when the arguments cannot be used, with the usage text on the
        // error stream.
        int status;
        const char *out; // a line of the output, or null
    } cases[] = {
        {{"0x25D6696"}, 0, "0x25D6696 VX_E_FILE_ACCESS_DENIED: PrepareBitmapFile"},
        {{"39675542"}, 0, "0x25D6696 VX_E_FILE_ACCESS_DENIED: PrepareBitmapFile"}, // the same code in decimal
        {{"0x25d6696"}, 0, "0x25D6696 VX_E_FILE_ACCESS_DENIED: PrepareBitmapFile"},
        {{"VX_E_FILE_ACCESS_DENIED"}, 0, "0x25D6696 VX_E_FILE_ACCESS_DENIED: PrepareBitmapFile"},
        {{"0"}, 0, "0x0: success"},
        {{"0x12345"}, 1, "0x12345: not a result code of Kestrovan"},
        {{"0x356409", "0x12345"}, 1, "0x356409 VX_E_CREATE_OBJECT_NO_OUT: VXCreateObject"},
        {{}, 2, nullptr},
        {{"zz"}, 2, nullptr},
        {{"0x"}, 2, nullptr},
        {{"0x100000000"}, 2, nullptr},
        {{"--list", "0"}, 2, nullptr},
    };
    for (const Case &c : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(RunExplain(c.args, out, err), c.status) << (c.args.empty() ? "(none)" : c.args[0]);
        if (c.out != nullptr) {
            EXPECT_NE(out.str().find(c.out), std::string::npos) << out.str();
        }
        if (c.status == 2) {
            EXPECT_NE(err.str().find("usage:"), std::string::npos) << err.str();
        }
    }

    std::ostringstream out, err;
    ASSERT_EQ(RunExplain({"--list"}, out, err), 0);
    unsigned count = 0;
    // Called for the count alone; the returned table is not needed here.
    kv::CodeTable(&count);
    std::istringstream lines(out.str());
    unsigned listed = 0;
    // listed goes up after a line has been read and checked, so it ends as the number of lines, to
    // be compared with the table's size.
    for (std::string line; std::getline(lines, line); ++listed) {
        ResultCode code = 0;
        // "0x... VX_E_...: ": both halves name the code.
        const std::string head = line.substr(0, line.find(':'));
        const size_t space = head.find(' ');
        ASSERT_TRUE(ParseCode(head.substr(0, space), &code)) << line;
        ResultCode named = 0;
        // The test for npos must come first. npos + 1 wraps to 0, so without it a line with no
        // space would have its whole head parsed a second time and agree with itself.
        ASSERT_TRUE(space != std::string::npos && ParseCode(head.substr(space + 1), &named)) << line;
        EXPECT_EQ(named, code) << line;
        EXPECT_NE(kv::FindCode(code), nullptr) << line;
    }
    EXPECT_EQ(listed, count);
}

// 0x10 sets one bit of cell 1's eight, 0x0F half of cell 2 and 0xFF all of cell 3. The shares are
// exact binary fractions, so comparing them for equality is sound.
TEST(VolumeMap, CellSharesAndCharacters) {
    // 32 blocks in 4 cells of 8: clear, one block, half, all.
    const std::vector<uint8_t> bitmap = {0x00, 0x10, 0x0F, 0xFF};
    const VolumeMap map = MapVolume(bitmap, 32, 2, 2);
    ASSERT_EQ(map.shares.size(), 4u);
    EXPECT_EQ(map.shares[0], 0.0);
    EXPECT_EQ(map.shares[1], 1.0 / 8);
    EXPECT_EQ(map.shares[2], 0.5);
    EXPECT_EQ(map.shares[3], 1.0);
    // A share of zero alone shows as a blank. 0.05 still gets a dot, so a cell with few changed
    // blocks stays visible, and half full already looks the same as full.
    EXPECT_EQ(std::string({CellChar(0.0), CellChar(0.05), CellChar(1.0 / 8), CellChar(0.5), CellChar(1.0)}),
              " .:##");

    // More cells than blocks: the cells without blocks show unchanged.
    const VolumeMap sparse = MapVolume({0x03}, 2, 4, 1);
    // Cells 1 and 3 hold one block each, both set; cells 0 and 2 have the empty ranges [0, 0) and
    // [1, 1) and stay at 0.0.
    EXPECT_EQ(sparse.shares, (std::vector<double>{0.0, 1.0, 0.0, 1.0}));
}

// Exact multiples of a unit print without decimals, others with two. A share above zero but too
// small for two decimals prints as <0.01%, so it cannot be mistaken for none: 1 in 1000000 is
// 0.0001%.
TEST(Report, Sizes) {
    EXPECT_EQ(FormatBytes(0), "0 B");
    EXPECT_EQ(FormatBytes(1023), "1023 B");
    EXPECT_EQ(FormatBytes(32768), "32 KiB");
    EXPECT_EQ(FormatBytes(64 * kGiB), "64 GiB");
    EXPECT_EQ(FormatBytes(kGiB + kGiB / 2), "1.50 GiB");
    EXPECT_EQ(FormatShare(0, 10), "0%");
    EXPECT_EQ(FormatShare(1, 1000000), "<0.01%");
    EXPECT_EQ(FormatShare(1, 64), "1.56%");
}

} // namespace
} // namespace kvtool
