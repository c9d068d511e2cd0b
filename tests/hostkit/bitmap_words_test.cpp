// The host library's counts and differences against a reading one bit at a
// time, on bitmaps whose runs start and end at word edges (the tables the
// backup engine's helpers are also checked on, tests/backup/blocks_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "kestrovan/hostkit.h"
#include "tests/support/bitmap_cases.h"

namespace {

using namespace kvtest;

uint64_t Count(const std::vector<uint8_t> &bitmap) { return kvhk_count_bits(bitmap.data(), bitmap.size()); }
uint64_t CountIn(const std::vector<uint8_t> &bitmap, uint64_t first, uint64_t count) {
    return kvhk_count_bits_in(bitmap.data(), bitmap.size(), first, first + count);
}
// Over the bits of `a`, `b` padded with clear bits.
uint64_t FirstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    return kvhk_first_difference(a.data(), a.size(), b.data(), std::min(a.size(), b.size()));
}

TEST(BitmapWords, CountsAgreeWithABitByBitReadingAtWordEdges) {
    for (const WordCase &c : WordCases()) {
        const std::vector<uint8_t> bitmap = WithRuns(c);
        const uint64_t bits = c.bytes * 8;
        EXPECT_EQ(Count(bitmap), SlowCount(bitmap, 0, bits)) << c.what;
        for (uint64_t first : {0, 1, 63, 64, 65, 100})
            for (uint64_t count : {0, 1, 2, 63, 64, 65, 200}) {
                if (first >= bits) continue; // ranges past the end: below
                EXPECT_EQ(CountIn(bitmap, first, count), SlowCount(bitmap, first, count))
                    << c.what << " [" << first << ", +" << count << ")";
            }
        EXPECT_EQ(CountIn(bitmap, bits - 1, 1000), SlowCount(bitmap, bits - 1, 1)) << c.what;
        EXPECT_EQ(CountIn(bitmap, bits, 1000), 0u) << c.what;

        EXPECT_EQ(FirstDifference(bitmap, bitmap), KVHK_NO_BIT) << c.what;
        const std::vector<uint8_t> clear(c.bytes, 0);
        EXPECT_EQ(FirstDifference(bitmap, clear), c.runs.empty() ? KVHK_NO_BIT : c.runs[0].first) << c.what;
        for (uint64_t flip : {uint64_t{0}, uint64_t{63}, uint64_t{64}, uint64_t{150}, uint64_t{250}, bits - 1}) {
            if (flip >= bits) continue;
            std::vector<uint8_t> other = bitmap;
            other[flip / 8] ^= static_cast<uint8_t>(1u << (flip % 8));
            EXPECT_EQ(FirstDifference(bitmap, other), flip) << c.what << " bit " << flip;
        }
    }
}

TEST(BitmapWords, LongBitmapsCountLikeBits) {
    // Long enough for the counts that take many words at once, with an odd tail.
    std::vector<uint8_t> a(1003);
    SplitMix rng(3);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<uint8_t>(rng.Next());
        rng.Next(); // the second bitmap's byte (tests/backup/blocks_test.cpp)
    }
    a[500] = 0xFF; // a byte count of 8, the largest
    const uint64_t bits = a.size() * 8;
    EXPECT_EQ(Count(a), SlowCount(a, 0, bits));
    for (uint64_t first : {0, 3, 64, 1000})
        for (uint64_t count : {1000, 4000, 8000})
            EXPECT_EQ(CountIn(a, first, count), SlowCount(a, first, count)) << first << " +" << count;
    const std::vector<uint8_t> full(1003, 0xFF);
    EXPECT_EQ(Count(full), bits);
}

TEST(BitmapWords, BitmapsOfDifferentSizesReadAsPaddedWithClearBits) {
    const std::vector<uint8_t> longer = BitsSet(20, {70, 150}), shorter = BitsSet(10, {70});
    EXPECT_EQ(FirstDifference(longer, shorter), 150u);
    EXPECT_EQ(FirstDifference(shorter, longer), KVHK_NO_BIT) << "only the first bitmap's bits are compared";
}

TEST(Blocks, BitmapBytesAndCountsRoundUp) {
    EXPECT_EQ(kvhk_bitmap_bytes(16), 2u);
    EXPECT_EQ(kvhk_bitmap_bytes(17), 3u);
    EXPECT_EQ(Count(BitsSet(3, {0, 9, 10, 23})), 4u);
    EXPECT_EQ(CountIn(BitsSet(3, {0, 9, 10, 23}), 9, 14), 2u);
}

} // namespace
