// The host library's bitmap operations against a model that reads one bit at
// a time and shares no code with it. Every kernel runs in every tier the
// processor has, by name, on one table of bitmaps whose sizes reach the
// four-, eight-, 64- and 512-word paths with whole and partial last words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "kestrovan/hostkit_bits.h"

// The generic walk, the plain merge over the run scan that the tiers' walks
// are measured against (the library's own, not in the header).
extern "C" size_t kvhk__extents_generic(kvhk_extents *it, kvhk_extent *out, size_t capacity);

namespace {

using Bitmap = std::vector<uint8_t>;
using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

// ---- the model ----

bool Bit(const Bitmap &m, uint64_t i) { return i / 8 < m.size() && (m[i / 8] >> (i % 8) & 1) != 0; }
// The lowest bit of byte 0 is bit 0, so bit 10 is mask 0x04 in byte 1. Unlike Bit, which reads 0
// past the end, this does not check the index: i must be below Bits(m).
void SetBit(Bitmap &m, uint64_t i) { m[i / 8] = static_cast<uint8_t>(m[i / 8] | 1u << (i % 8)); }
uint64_t Bits(const Bitmap &m) { return static_cast<uint64_t>(m.size()) * 8; }

// Counts the half-open range [first, end). An end past the bitmap is clipped, and a range with
// first at or behind end counts 0, which the kernels are held to as well.
uint64_t ModelCount(const Bitmap &m, uint64_t first, uint64_t end) {
    uint64_t n = 0;
    for (uint64_t i = first; i < end && i < Bits(m); ++i) n += Bit(m, i);
    return n;
}

// Gives the longest possible runs as half-open pairs in ascending order, with at least one clear
// bit between two of them. The bytes 0xC0, 0x03 give the single pair (6, 10). ModelExtents relies
// on this order.
Runs ModelRuns(const Bitmap &m) {
    Runs runs;
    for (uint64_t i = 0; i < Bits(m);) {
        if (!Bit(m, i)) {
            ++i;
            continue;
        }
        const uint64_t first = i;
        while (i < Bits(m) && Bit(m, i)) ++i;
        runs.emplace_back(first, i);
    }
    return runs;
}

// Scans to the end of the longer bitmap. As Bit reads 0 past a bitmap's end, a longer one with
// nothing but clear bits in its tail counts as equal, and a set bit there is the difference.
uint64_t ModelFirstDifference(const Bitmap &a, const Bitmap &b) {
    for (uint64_t i = 0; i < std::max(Bits(a), Bits(b)); ++i)
        if (Bit(a, i) != Bit(b, i)) return i;
    return KVHK_NO_BIT;
}

// ---- the table of bitmaps ----

struct Rng {
    // The state of a shift-and-xor generator. It must start nonzero, since a zero state would
    // yield zero for good. The seed is fixed, so each run of the tests sees the same bitmaps.
    uint64_t s;
    uint64_t Next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// One row of the table; the text goes into failure messages, so it names both the pattern and the
// size.
struct Fixture {
    std::string what;
    Bitmap map;
};

// Sizes around each path's edge in whole and partial words: 4 words (the
// four-at-a-time loops), 8 (the popcnt loop), 64 (one mask of the run scan
// and one block of the vector count), 512 (one chunk of the scan), and
// beyond (several chunks, and the vector count's carry-save blocks).
const size_t kSizes[] = {1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 8 * 63 + 5, 8 * 64, 8 * 64 + 3,
                         8 * 255 + 1, 8 * 256, 8 * 511 + 7, 8 * 512, 8 * 513 + 2, 8 * 1025 + 5, 8 * 2048};

// Puts the empty bitmap first and then eight patterns for each size, in the order of kSizes. The
// order matters to two tests: CountAndNotMatchesTheModel pairs neighbours, and PublicCalls takes
// the last entry, the random map of the largest size. One generator serves all sizes, so an added
// or moved draw changes the maps made after it.
std::vector<Fixture> MakeFixtures() {
    std::vector<Fixture> all;
    all.push_back({"empty", {}});
    Rng rng{0x9E3779B97F4A7C15ull};
    for (size_t bytes : kSizes) {
        const std::string at = " (" + std::to_string(bytes) + " bytes)";
        const uint64_t bits = bytes * 8;
        Bitmap clear(bytes, 0), full(bytes, 0xFF), alternate(bytes, 0x55), last(bytes, 0), edges(bytes, 0),
            sparse(bytes, 0), dense(bytes, 0xFF), random(bytes, 0);
        SetBit(last, bits - 1);
        // Runs that start, end or cross every word, 4-word, 64-word and
        // 512-word edge.
        for (uint64_t w = 64; w < bits; w += 64) {
            // The first eight word edges each get a run; further on only each fourth word edge
            // does, which takes in the 64-word and 512-word edges too.
            if (w % (64 * 4) == 0 || w % (64 * 64) == 0 || w % (64 * 512) == 0 || w < 64 * 9) {
                // Five bits across the edge and then a lone one: for w = 64, bits 61 to 65 are
                // set, and bit 69 by itself. The scan must join the first run over the edge and
                // still keep the two apart.
                for (uint64_t i = w - 3; i < w + 2 && i < bits; ++i) SetBit(edges, i);
                SetBit(edges, w + 5 < bits ? w + 5 : bits - 1);
            }
        }
        // The set bits lie 97 to 996 apart, so whole words between them are clear and the scan can
        // skip them. In the smallest maps the first position may already be past the end, which
        // leaves them clear.
        for (uint64_t i = rng.Next() % 97; i < bits; i += 97 + rng.Next() % 900) SetBit(sparse, i);
        for (uint64_t i = rng.Next() % 50; i < bits; i += 1 + rng.Next() % 300)
            dense[i / 8] = static_cast<uint8_t>(dense[i / 8] & ~(1u << (i % 8)));
        for (size_t i = 0; i < bytes; ++i) random[i] = static_cast<uint8_t>(rng.Next() >> 23);
        all.push_back({"clear" + at, clear});
        all.push_back({"full" + at, full});
        all.push_back({"alternate bits" + at, alternate});
        all.push_back({"the last bit alone" + at, last});
        all.push_back({"runs at word edges" + at, edges});
        all.push_back({"sparse" + at, sparse});
        all.push_back({"dense" + at, dense});
        all.push_back({"random" + at, random});
    }
    return all;
}

// Built at the first call and shared by the tests from then on. It is const, so a test that needs
// to change a map has to copy it.
const std::vector<Fixture> &Fixtures() {
    static const std::vector<Fixture> all = MakeFixtures();
    return all;
}

// ---- every tier by name ----

class Tier : public ::testing::TestWithParam<int> {
protected:
    // A skip in SetUp keeps the test body from running, so the bodies can use k_ without a null
    // check.
    void SetUp() override {
        k_ = kvhk_tier_kernels(GetParam());
        if (k_ == nullptr) GTEST_SKIP() << "this processor or build lacks the tier";
    }
    const kvhk_kernels *k_ = nullptr;
};

// The tier constant is the index, so the names must stay in the order of the constants. kWide lies
// outside this array, and the Walks suite has to handle it before it calls here.
std::string TierName(const ::testing::TestParamInfo<int> &info) {
    static const char *const names[] = {"portable", "popcnt", "avx2"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(ByName, Tier, ::testing::Values(KVHK_TIER_PORTABLE, KVHK_TIER_POPCNT, KVHK_TIER_AVX2),
                         TierName);

// TierName reads the parameter alone, so the index of 0 passed with it has no effect.
TEST_P(Tier, NameMatchesTheTier) { EXPECT_STREQ(k_->name, TierName({GetParam(), 0}).c_str()); }

TEST_P(Tier, CountsMatchTheModel) {
    for (const Fixture &f : Fixtures()) {
        const Bitmap &m = f.map;
        const uint64_t bits = Bits(m);
        EXPECT_EQ(k_->count_bits(m.data(), m.size()), ModelCount(m, 0, bits)) << f.what;
        // Ranges whose ends fall on and around word edges, and past the end.
        const uint64_t ends[] = {0, 1, 63, 64, 65, 255, 256, 257, 511, 512, 4095, 4096, 4097, bits / 2 + 3,
                                 bits - 1, bits, bits + 100};
        // Each end is paired with each other one, so reversed and empty ranges occur and must
        // count 0. For the empty map bits - 1 wraps to the largest 64-bit value, which has to be
        // clipped like the other ends past the map.
        for (uint64_t first : ends)
            for (uint64_t end : ends)
                ASSERT_EQ(k_->count_bits_in(m.data(), m.size(), first, end), ModelCount(m, first, end))
                    << f.what << " [" << first << ", " << end << ")";
        // Cells of the picture: uneven widths, empty cells, a bound past the end.
        std::vector<uint64_t> bounds = {0};
        // Each bound closes one cell and opens the next. The first ones are 0, 90, 233, 429, 429,
        // 731: each fourth step adds nothing and so makes an empty cell. The loop stops once a
        // bound is at least 70 bits past the end.
        for (uint64_t i = 1, at = 0; at < bits + 70; ++i) bounds.push_back(at += i % 4 == 0 ? 0 : 37 + i * 53 % 300);
        // There is one cell fewer than there are bounds. The all-ones fill is no possible count,
        // so a cell the kernel leaves unwritten fails the comparison.
        std::vector<uint64_t> counts(bounds.size() - 1, ~uint64_t{0});
        k_->count_between(m.data(), m.size(), bounds.data(), counts.size(), counts.data());
        for (size_t i = 0; i < counts.size(); ++i)
            ASSERT_EQ(counts[i], ModelCount(m, bounds[i], bounds[i + 1])) << f.what << " cell " << i;
    }
}

TEST_P(Tier, CountAndNotMatchesTheModel) {
    const std::vector<Fixture> &all = Fixtures();
    // Neighbours are mostly two patterns of one size. Where the next fixture starts a larger size,
    // b is cut to the length of a, because the kernel takes a single length for both.
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        const Bitmap &a = all[i].map;
        Bitmap b = all[i + 1].map;
        b.resize(a.size(), 0x0F);
        uint64_t want = 0;
        for (uint64_t bit = 0; bit < Bits(a); ++bit) want += Bit(a, bit) && !Bit(b, bit);
        EXPECT_EQ(k_->count_and_not(a.data(), b.data(), a.size()), want) << all[i].what;
    }
}

TEST_P(Tier, FirstDifferenceFindsEveryFlip) {
    for (const Fixture &f : Fixtures()) {
        const Bitmap &a = f.map;
        EXPECT_EQ(k_->first_difference(a.data(), a.data(), a.size()), KVHK_NO_BIT) << f.what;
        // One flipped bit at each position of interest, the earliest of two flips.
        const uint64_t bits = Bits(a);
        for (uint64_t flip : {uint64_t{0}, uint64_t{63}, uint64_t{64}, uint64_t{130}, uint64_t{200}, uint64_t{255},
                              uint64_t{256}, bits / 2, bits - 9, bits - 1}) {
            // Drops positions that a small map does not have. It also drops bits - 9 and bits - 1
            // where they wrap around: in a one-byte map bits - 9 becomes a huge number.
            if (flip >= bits) continue;
            Bitmap b = a;
            b[flip / 8] ^= static_cast<uint8_t>(1u << (flip % 8));
            EXPECT_EQ(k_->first_difference(a.data(), b.data(), a.size()), flip) << f.what << " flip " << flip;
            // The second flip is the map's last bit. If flip is that same bit, this undoes the
            // first flip and the maps are equal again, so the expected value has to come from the
            // model and cannot simply be flip.
            b[(bits - 1) / 8] ^= 0x80;
            EXPECT_EQ(k_->first_difference(a.data(), b.data(), a.size()), ModelFirstDifference(a, b))
                << f.what << " flips " << flip << " and " << bits - 1;
        }
    }
}

// The runs of a bitmap, read `capacity` at a time.
Runs ScanRuns(const kvhk_kernels *k, const Bitmap &m, size_t capacity) {
    kvhk_runs it;
    kvhk_runs_begin(&it, m.data(), m.size());
    // A run takes two slots, its start and its end. The slots behind 2 * capacity are a guard:
    // with room for 3 runs, slots 0 to 5 may be written and slot 6 must keep its mark.
    std::vector<uint64_t> bounds(2 * capacity + 2, 0xDEAD);
    Runs got;
    size_t n;
    // The iterator carries the position from one call to the next, and only a return of 0 means
    // the end. A call may return fewer runs than there is room for without the scan being over.
    while ((n = k->runs_next(&it, bounds.data(), capacity)) != 0) {
        EXPECT_LE(n, capacity);
        EXPECT_EQ(bounds[2 * capacity], 0xDEADu) << "wrote past the room it was given";
        for (size_t i = 0; i < n; ++i) got.emplace_back(bounds[2 * i], bounds[2 * i + 1]);
    }
    EXPECT_EQ(k->runs_next(&it, bounds.data(), capacity), 0u) << "a finished scan stays finished";
    return got;
}

TEST_P(Tier, RunsMatchTheModelAtAnyCapacity) {
    for (const Fixture &f : Fixtures()) {
        // The expected list does not depend on the capacity: a run must come out whole and once,
        // even when a call stops right before or behind it.
        const Runs want = ModelRuns(f.map);
        // 1 and 3: stops inside a word's bounds; 31, 32, 33: around the room
        // for a word's worst case; large: the whole map at once.
        for (size_t capacity : {size_t{1}, size_t{3}, size_t{31}, size_t{32}, size_t{33}, size_t{100}, size_t{100000}})
            ASSERT_EQ(ScanRuns(k_, f.map, capacity), want) << f.what << ", room for " << capacity << " runs";
    }
}

// ---- the host-facing operations ----

TEST(Tiers, TheBestIsAvailableAndThePortableAlways) {
    ASSERT_NE(kvhk_tier_kernels(KVHK_TIER_PORTABLE), nullptr);
    EXPECT_NE(kvhk_tier_kernels(kvhk_best_tier()), nullptr);
    // Ties the choice of the best tier to what is available: a tier above it that had kernels
    // would mean a faster one was passed over.
    for (int t = kvhk_best_tier() + 1; t < KVHK_TIER_COUNT; ++t)
        EXPECT_EQ(kvhk_tier_kernels(t), nullptr) << "a better tier than the one used: " << t;
    EXPECT_EQ(kvhk_tier_kernels(-1), nullptr);
    EXPECT_EQ(kvhk_tier_kernels(KVHK_TIER_COUNT), nullptr);
}

// Extents by the model: runs merged across gaps of up to `gap` clear blocks,
// blocks from the volume's end on dropped, bytes cut at the end.
std::vector<kvhk_extent> ModelExtents(const Bitmap &m, uint32_t g, uint64_t volumeBytes, uint64_t gap) {
    // Widened before the multiply, because a granularity of 1 << 24 sectors makes blocks of 2^33
    // bytes, too large for 32 bits.
    const uint64_t block = uint64_t{g} * 512;
    // Rounds up, so a partly covered last block counts: 12 * 512 + 100 bytes are 13 blocks of one
    // sector.
    const uint64_t volumeBlocks = (volumeBytes + block - 1) / block;
    std::vector<kvhk_extent> out;
    for (auto [first, end] : ModelRuns(m)) {
        // Runs come in ascending order, so the first one that starts behind the volume ends the
        // search. One that merely reaches past it is shortened below.
        if (first >= volumeBlocks) break;
        end = std::min(end, volumeBlocks);
        // The difference is the number of clear blocks between the last extent and this run, and
        // it cannot wrap because runs are ascending and disjoint. For 0x09 the runs are [0, 1) and
        // [3, 4); 3 - 1 = 2, so a gap of 2 joins them into four blocks, while a gap of 1 would
        // not.
        if (!out.empty() && first - (out.back().first_block + out.back().blocks) <= gap)
            out.back().blocks = end - out.back().first_block;
        else
            out.push_back({first, end - first, 0, 0});
    }
    // Bytes are worked out after all merging, since a later run can still lengthen the last
    // extent. Only an extent that touches the volume's end is cut: block 12 of a volume of 12 *
    // 512 + 100 bytes starts at 6144 and is 100 bytes long.
    for (kvhk_extent &e : out) {
        e.offset = e.first_block * block;
        e.length = std::min((e.first_block + e.blocks) * block, volumeBytes) - e.offset;
    }
    return out;
}

// A walk by name: a tier's, or the generic one that also takes bitmaps too
// large for the tiers' size_t positions (only 32-bit targets ever need that,
// so it is tested here on small ones).
using Walk = size_t (*)(kvhk_extents *, kvhk_extent *, size_t);
constexpr int kGeneric = KVHK_TIER_COUNT;

std::vector<kvhk_extent> Extents(Walk walk, const Bitmap &m, uint32_t g, uint64_t volumeBytes, uint64_t gap,
                                 size_t capacity) {
    kvhk_extents it;
    EXPECT_EQ(kvhk_extents_begin(&it, m.data(), m.size(), g, volumeBytes, gap), KVHK_OK);
    // One element more than the walk is told about; its first_block serves as the guard mark.
    std::vector<kvhk_extent> got, batch(capacity + 1);
    batch[capacity].first_block = 0xDEAD;
    size_t n;
    while ((n = walk(&it, batch.data(), capacity)) != 0) {
        EXPECT_LE(n, capacity);
        EXPECT_EQ(batch[capacity].first_block, 0xDEADu) << "wrote past the room it was given";
        got.insert(got.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(walk(&it, batch.data(), capacity), 0u) << "a finished walk stays finished";
    return got;
}

class Walks : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (GetParam() == kGeneric) {
            walk_ = &kvhk__extents_generic;
            return;
        }
        const kvhk_kernels *k = kvhk_tier_kernels(GetParam());
        if (k == nullptr) GTEST_SKIP() << "this processor or build lacks the tier";
        walk_ = k->extents_next;
    }
    Walk walk_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(ByName, Walks,
                         ::testing::Values(KVHK_TIER_PORTABLE, KVHK_TIER_POPCNT, KVHK_TIER_AVX2, kGeneric),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == kGeneric ? std::string("generic") : TierName(info);
                         });

// Turns a list into text, so that two lists can be compared as strings and a failure prints both.
// Four one-sector blocks from block 6 read as [6+4 3072+2048].
std::string Show(const std::vector<kvhk_extent> &v) {
    std::string s;
    for (const kvhk_extent &e : v)
        s += "[" + std::to_string(e.first_block) + "+" + std::to_string(e.blocks) + " " + std::to_string(e.offset) +
             "+" + std::to_string(e.length) + "] ";
    return s;
}

// The listed bits must be below bytes * 8, as SetBit does not check them.
Bitmap BitsSet(size_t bytes, std::initializer_list<uint64_t> bits) {
    Bitmap m(bytes, 0);
    for (uint64_t b : bits) SetBit(m, b);
    return m;
}

TEST_P(Walks, ClippedMergedAndResumable) {
    constexpr uint64_t kB = 512;
    // The expected extents are written out by hand, as first block, blocks, offset and length, so
    // these cases do not lean on ModelExtents. In the case of the run cut at the end, blocks are
    // 1024 bytes and the volume has 6143, so blocks 4 to 7 shrink to 4 and 5, with 2047 bytes.
    struct Case {
        const char *what;
        Bitmap map;
        uint32_t g;
        uint64_t volume, gap;
        std::vector<kvhk_extent> want;
    } cases[] = {
        {"nothing set", Bitmap(3, 0), 1, 24 * kB, 5, {}},
        {"a run across a byte", {0xC0, 0x03}, 1, 16 * kB, 0, {{6, 4, 6 * kB, 4 * kB}}},
        {"the last block cut at the volume's end", {0, 0x10}, 1, 12 * kB + 100, 0, {{12, 1, 12 * kB, 100}}},
        {"the end inside a sector counts the sector's bytes only", {0x01}, 4, 700, 0, {{0, 1, 0, 700}}},
        {"set bits past the volume's end are padding", {0x30, 0xFF}, 1, 5 * kB, 0, {{4, 1, 4 * kB, kB}}},
        {"a run reaching past the end is cut", {0xF0}, 2, 6 * 2 * kB - 1, 0, {{4, 2, 4 * 2 * kB, 2 * 2 * kB - 1}}},
        {"gap of 2 bridged with a gap of 2", {0x09}, 1, 8 * kB, 2, {{0, 4, 0, 4 * kB}}},
        {"gap of 3 kept apart with a gap of 2", {0x11}, 1, 8 * kB, 2, {{0, 1, 0, kB}, {4, 1, 4 * kB, kB}}},
        {"merging chains over several runs", {0x55, 0x01}, 1, 16 * kB, 1, {{0, 9, 0, 9 * kB}}},
        {"blocks of 3 sectors: bytes by a multiply", {0x36, 0x01}, 3, 9 * 3 * kB - 5, 0,
         {{1, 2, 3 * kB, 6 * kB}, {4, 2, 12 * kB, 6 * kB}, {8, 1, 24 * kB, 3 * kB - 5}}},
        {"block bytes past 4 GiB", {0x02}, 1u << 24, uint64_t{1} << 40, 0,
         {{1, 1, uint64_t{1} << 33, uint64_t{1} << 33}}},
    };
    // With room for one extent the walk stops after each. It must then have looked far enough
    // ahead to know that the next run is not to be merged, and must not lose that run for the next
    // call.
    for (const Case &c : cases)
        for (size_t capacity : {size_t{1}, size_t{2}, size_t{1000}})
            EXPECT_EQ(Show(Extents(walk_, c.map, c.g, c.volume, c.gap, capacity)), Show(c.want))
                << c.what << ", room for " << capacity;
}

TEST_P(Walks, MatchTheModelOnTheTable) {
    for (const Fixture &f : Fixtures()) {
        const uint64_t bits = Bits(f.map);
        for (uint64_t gap : {uint64_t{0}, uint64_t{1}, uint64_t{40}})
            for (uint64_t volume : {bits * 8 * 512, bits * 8 * 512 - 1000, bits * 4 * 512 + 7}) {
                // At granularity 8 a block has 4096 bytes. The three volumes end exactly with the
                // map, 1000 bytes short so that its last block has 3096 bytes, and 7 bytes into
                // the block at the middle of the map, which makes the set bits behind it padding.
                const std::string what = f.what + ", gap " + std::to_string(gap) + ", volume " + std::to_string(volume);
                const std::vector<kvhk_extent> want = ModelExtents(f.map, 8, volume, gap);
                // 7: a stop inside each list of runs; 4096: the whole map
                // at once.
                for (size_t capacity : {size_t{7}, size_t{4096}})
                    ASSERT_EQ(Show(Extents(walk_, f.map, 8, volume, gap, capacity)), Show(want))
                        << what << ", room for " << capacity;
            }
    }
}

TEST(Extents, RefusesWhatItCannotWalk) {
    kvhk_extents it;
    const uint8_t byte = 1;
    EXPECT_EQ(kvhk_extents_begin(&it, &byte, 1, 0, 4096, 0), KVHK_E_ARGUMENT);
    EXPECT_EQ(kvhk_extents_begin(&it, nullptr, 1, 1, 4096, 0), KVHK_E_ARGUMENT);
    EXPECT_EQ(kvhk_extents_begin(nullptr, &byte, 1, 1, 4096, 0), KVHK_E_ARGUMENT);
    // A null bitmap is accepted if its size is 0, and the walk is then over at its first call.
    ASSERT_EQ(kvhk_extents_begin(&it, nullptr, 0, 1, 4096, 0), KVHK_OK);
    kvhk_extent e;
    EXPECT_EQ(kvhk_extents_next(&it, &e, 1), 0u);
}

TEST(Sizes, BlocksAndBitmapBytes) {
    EXPECT_EQ(kvhk_block_count(0, 8), 0u);
    EXPECT_EQ(kvhk_block_count(1, 8), 1u);
    EXPECT_EQ(kvhk_block_count(8 * 512, 8), 1u);
    EXPECT_EQ(kvhk_block_count(8 * 512 + 1, 8), 2u);
    EXPECT_EQ(kvhk_block_count(4096, 0), 0u);
    // Past 32 bits of sectors, with a granularity that is no power of two:
    // the 32-bit build's long division.
    const uint64_t sectors = (uint64_t{1} << 45) + 12345;
    EXPECT_EQ(kvhk_block_count(sectors * 512, 3), (sectors + 2) / 3);
    EXPECT_EQ(kvhk_block_count(~uint64_t{0}, 0xFFFFFFFFu), ((~uint64_t{0} >> 9) + 1 + 0xFFFFFFFEull) / 0xFFFFFFFFull);
    EXPECT_EQ(kvhk_bitmap_bytes(0), 0u);
    EXPECT_EQ(kvhk_bitmap_bytes(1), 1u);
    EXPECT_EQ(kvhk_bitmap_bytes(8), 1u);
    EXPECT_EQ(kvhk_bitmap_bytes(9), 2u);
    EXPECT_EQ(kvhk_bitmap_bytes(~uint64_t{0}), (uint64_t{1} << 61)) << "the last byte of 2^64 - 1 bits, no overflow";
    static_assert(KVHK_BITMAP_BYTES(17) == 3, "the macro is the same rule, as a constant expression");
}

TEST(Union, OrsEveryByte) {
    for (const Fixture &f : Fixtures()) {
        Bitmap other(f.map.size());
        // The factor is odd, so 256 bytes in a row all differ, and a byte taken from a wrong
        // position shows up.
        for (size_t i = 0; i < other.size(); ++i) other[i] = static_cast<uint8_t>(i * 37 + 11);
        Bitmap got = f.map;
        kvhk_union(got.data(), other.data(), got.size());
        for (uint64_t i = 0; i < Bits(got); ++i)
            ASSERT_EQ(Bit(got, i), Bit(f.map, i) || Bit(other, i)) << f.what << " bit " << i;
        // Source and destination may be the same buffer; the union of a map with itself must leave
        // it as it was.
        Bitmap same = f.map;
        kvhk_union(same.data(), same.data(), same.size());
        EXPECT_EQ(same, f.map);
    }
}

TEST(SetBits, SetsTheRangeAndNothingElse) {
    // The map has 80 bits, more than one word. The pairs include ranges with first at or behind
    // end, which must set nothing, and an end of 1000, which must stop at bit 79 without an error.
    for (uint64_t first : {0, 1, 7, 8, 13, 64, 70})
        for (uint64_t end : {0, 1, 8, 9, 16, 63, 64, 71, 80, 1000}) {
            Bitmap m(10, 0);
            kvhk_set_bits(m.data(), m.size(), first, end);
            for (uint64_t i = 0; i < Bits(m); ++i)
                ASSERT_EQ(Bit(m, i), i >= first && i < end) << "[" << first << ", " << end << ") bit " << i;
        }
}

// A dst block is set when any set src block shares a sector with it.
Bitmap ModelConvert(const Bitmap &src, uint32_t from, size_t dstBytes, uint32_t to) {
    Bitmap dst(dstBytes, 0);
    // Block j covers the sectors from j * to up to (j + 1) * to. The first source block to look at
    // is the one that holds sector j * to, even if it starts earlier. From 2 to 3 sectors, block 1
    // covers sectors 3 to 5, so source blocks 1 (sectors 2 and 3) and 2 (4 and 5) are read.
    for (uint64_t j = 0; j < Bits(dst); ++j)
        for (uint64_t i = j * to / from; i * from < (j + 1) * to; ++i)
            if (Bit(src, i)) {
                SetBit(dst, j);
                break;
            }
    return dst;
}

TEST(ConvertGranularity, CoarserFinerAndUneven) {
    const std::pair<uint32_t, uint32_t> pairs[] = {{1, 8}, {8, 1}, {4, 4}, {2, 3}, {3, 2}, {8, 128}, {64, 8}, {5, 7}};
    for (const Fixture &f : Fixtures()) {
        if (f.map.size() > 4200) continue; // the model is quadratic in the worst case
        for (auto [from, to] : pairs) {
            const uint64_t sectors = Bits(f.map) * from;
            // Just enough bytes for all sectors the source describes, so the call has no reason to
            // report a lack of space.
            const size_t dstBytes = static_cast<size_t>(kvhk_bitmap_bytes(kvhk_block_count(sectors * 512, to)));
            // Filled with a pattern that is not zero, so the conversion must also clear bits and
            // cannot merely add to what is there.
            Bitmap dst(dstBytes, 0xA5);
            ASSERT_EQ(kvhk_convert_granularity(dst.data(), dst.size(), to, f.map.data(), f.map.size(), from), KVHK_OK)
                << f.what << " " << from << " -> " << to;
            ASSERT_EQ(dst, ModelConvert(f.map, from, dstBytes, to)) << f.what << " " << from << " -> " << to;
        }
    }
}

TEST(ConvertGranularity, NeverLosesABlock) {
    // Block 17 at granularity 1 is block 8 at 2: a one-byte dst holds 0 to 7.
    const Bitmap src = BitsSet(3, {3, 17});
    Bitmap dst(1, 0);
    EXPECT_EQ(kvhk_convert_granularity(dst.data(), 1, 2, src.data(), src.size(), 1), KVHK_E_SPACE);
    // Block 3 at granularity 1 is block 1 at 2, hence 0x02. The call converts what it can before
    // it reports the lack of space, so after that error dst does hold a partial result.
    EXPECT_EQ(dst[0], 0x02) << "what fits is still there";
    Bitmap room(2, 0);
    EXPECT_EQ(kvhk_convert_granularity(room.data(), 2, 2, src.data(), src.size(), 1), KVHK_OK);
    EXPECT_EQ(room, BitsSet(2, {1, 8}));
    // Unset blocks past dst's end are fine.
    EXPECT_EQ(kvhk_convert_granularity(dst.data(), 1, 1, BitsSet(3, {2}).data(), 3, 1), KVHK_OK);
    // The 0x02 from the first call is gone: the destination is overwritten, not merged.
    EXPECT_EQ(dst[0], 0x04);
}

// A block whose first sector passes 64 bits (bit 2^33 at 2^31 sectors a bit:
// a source bitmap of 1 GiB, which a 64-bit host may pass) reaches past any
// dst: refused, never wrapped to the volume's start. The bitmap is calloc'ed
// and read, so its zero pages cost no memory.
TEST(ConvertGranularity, ABlockPastSixtyFourBitsOfSectorsIsNeverWrapped) {
#if UINTPTR_MAX <= 0xFFFFFFFFu || defined(_WIN32)
    GTEST_SKIP() << "a 1 GiB bitmap on a 64-bit native build only";
#else
    const size_t bytes = (size_t{1} << 30) + 1;
    uint8_t *src = static_cast<uint8_t *>(calloc(bytes, 1));
    if (src == nullptr) GTEST_SKIP() << "no 1 GiB for the source bitmap";
    src[bytes - 1] = 0x01; // bit 2^33
    uint8_t dst[8] = {};
    EXPECT_EQ(kvhk_convert_granularity(dst, sizeof dst, 1u << 31, src, bytes, 1u << 31), KVHK_E_SPACE);
    EXPECT_EQ(std::count(dst, dst + sizeof dst, 0), 8) << "no block at the volume's start";
    free(src);
#endif
}

TEST(ConvertGranularity, RefusesBadArguments) {
    // One buffer serves as both maps, bytes 0 to 3 as the destination and 4 to 7 as the source. A
    // destination of 5 bytes would reach into the source and is refused, while halves that only
    // touch are accepted.
    Bitmap m(8, 0);
    EXPECT_EQ(kvhk_convert_granularity(m.data(), 4, 0, m.data() + 4, 4, 1), KVHK_E_ARGUMENT);
    EXPECT_EQ(kvhk_convert_granularity(m.data(), 4, 1, m.data() + 4, 4, 0), KVHK_E_ARGUMENT);
    EXPECT_EQ(kvhk_convert_granularity(m.data(), 5, 1, m.data() + 4, 4, 1), KVHK_E_ARGUMENT) << "overlapping";
    EXPECT_EQ(kvhk_convert_granularity(nullptr, 4, 1, m.data(), 4, 1), KVHK_E_ARGUMENT);
    EXPECT_EQ(kvhk_convert_granularity(m.data(), 4, 1, m.data() + 4, 4, 1), KVHK_OK);
}

TEST(FirstDifference, BitmapsOfDifferentSizes) {
    const Bitmap shorter = BitsSet(10, {3, 70});
    Bitmap longer = BitsSet(40, {3, 70, 300});
    // Bit 300 lies behind the 80 bits of the shorter map. Both orders are tried because either
    // argument may be the longer one.
    EXPECT_EQ(kvhk_first_difference(shorter.data(), shorter.size(), longer.data(), longer.size()), 300u);
    EXPECT_EQ(kvhk_first_difference(longer.data(), longer.size(), shorter.data(), shorter.size()), 300u);
    longer = BitsSet(40, {3, 70});
    EXPECT_EQ(kvhk_first_difference(shorter.data(), shorter.size(), longer.data(), longer.size()), KVHK_NO_BIT)
        << "a clear tail is no difference";
    // A null map of size 0 reads as all clear, so the answer is the first set bit of the other
    // map.
    EXPECT_EQ(kvhk_first_difference(nullptr, 0, longer.data(), longer.size()), 3u);
    EXPECT_EQ(kvhk_first_difference(shorter.data(), shorter.size(), BitsSet(10, {3, 71}).data(), 10), 70u);
}

TEST(NextSetBit, FromEveryKindOfStart) {
    for (const Fixture &f : Fixtures()) {
        const uint64_t bits = Bits(f.map);
        for (uint64_t from : {uint64_t{0}, uint64_t{1}, uint64_t{63}, uint64_t{64}, uint64_t{300}, bits / 3, bits - 1,
                              bits, bits + 9}) {
            uint64_t want = from;
            while (want < bits && !Bit(f.map, want)) ++want;
            // The start itself counts, so a set bit at from is returned as it is. A start at or
            // past the end gives KVHK_NO_BIT, also for the empty map, where bits - 1 wraps.
            ASSERT_EQ(kvhk_next_set_bit(f.map.data(), f.map.size(), from), want >= bits ? KVHK_NO_BIT : want)
                << f.what << " from " << from;
        }
    }
}

// Clear or not, on sizes that end in each of its paths (blocks of 256 bytes,
// whole words, bytes): every single set bit is seen, wherever it is.
TEST(BitmapClear, SeesEverySingleBit) {
    EXPECT_TRUE(kvhk_bitmap_clear(nullptr, 0));
    for (size_t bytes : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{255}, size_t{256}, size_t{264}, size_t{519}}) {
        Bitmap m(bytes, 0);
        EXPECT_TRUE(kvhk_bitmap_clear(m.data(), m.size())) << bytes;
        for (uint64_t bit = 0; bit < Bits(m); ++bit) {
            SetBit(m, bit);
            ASSERT_FALSE(kvhk_bitmap_clear(m.data(), m.size())) << bytes << " bytes, bit " << bit;
            m[bit / 8] = 0;
        }
        // Set bits past `bytes` are not the bitmap's.
        m.push_back(0xFF);
        EXPECT_TRUE(kvhk_bitmap_clear(m.data(), bytes)) << bytes;
    }
}

TEST(PublicCalls, UseTheBestTier) {
    // The dispatching calls on a map that needs every path.
    const Fixture &f = Fixtures().back();
    const kvhk_kernels *best = kvhk_tier_kernels(kvhk_best_tier());
    EXPECT_EQ(kvhk_count_bits(f.map.data(), f.map.size()), best->count_bits(f.map.data(), f.map.size()));
    // Checked against the model too, since agreement with the best tier alone would not notice an
    // error common to both.
    EXPECT_EQ(kvhk_count_bits(f.map.data(), f.map.size()), ModelCount(f.map, 0, Bits(f.map)));
    EXPECT_EQ(kvhk_count_bits_in(f.map.data(), f.map.size(), 77, 9000), ModelCount(f.map, 77, 9000));
    EXPECT_EQ(kvhk_count_and_not(f.map.data(), f.map.data(), f.map.size()), 0u);
    kvhk_extents it;
    // One slot for each block is more than the extents can need, so a single call returns them
    // all, and the vector is then cut to the number returned.
    std::vector<kvhk_extent> got(Bits(f.map));
    ASSERT_EQ(kvhk_extents_begin(&it, f.map.data(), f.map.size(), 8, Bits(f.map) * 4096, 3), KVHK_OK);
    got.resize(kvhk_extents_next(&it, got.data(), got.size()));
    EXPECT_EQ(Show(got), Show(ModelExtents(f.map, 8, Bits(f.map) * 4096, 3)));
    EXPECT_EQ(kvhk_count_bits(nullptr, 0), 0u);
    EXPECT_EQ(kvhk_count_bits_in(nullptr, 0, 0, 100), 0u);
}

} // namespace
