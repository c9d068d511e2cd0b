/* The x86 tiers, 32- and 64-bit alike: popcnt, and AVX2 (with popcnt and
 * BMI1). The build targets the base instruction set; each function here is
 * built for its tier by a target attribute, and tiers.c calls it only where
 * cpuid says the processor has it. */
#include "hostkit/bits.h"
#include "hostkit/walk.h"

#if defined(KVHK_X86)

#include <immintrin.h>
#if defined(_MSC_VER) && defined(__clang__) && !defined(__AVX2__)
/* clang in MSVC mode leaves out of immintrin.h the parts the command line
 * does not enable; the functions below enable them themselves. */
#include <xmmintrin.h>
#include <emmintrin.h>
#include <avxintrin.h>
#include <avx2intrin.h>
#endif

#define KVHK_POPCNT __attribute__((target("popcnt")))
#define KVHK_AVX2 __attribute__((target("avx2,popcnt,bmi")))

/* The instruction on a register of its own: for the builtin the compilers
 * clear the destination first (a false dependency of some Intel parts), an
 * instruction per word that cost a quarter of the count. 32-bit targets
 * count the two halves. Only run where the processor has popcnt. */
KVHK_INLINE uint64_t pop_hardware(uint64_t x) {
#if defined(KVHK_32BIT)
    uint32_t low = (uint32_t)x, high = (uint32_t)(x >> 32);
    __asm__("popcnt %0, %0" : "+r"(low));
    __asm__("popcnt %0, %0" : "+r"(high));
    return (uint64_t)low + high;
#else
    __asm__("popcnt %0, %0" : "+r"(x));
    return x;
#endif
}

/* The same for a word of the extent walk's listing: 32 bits on 32-bit
 * targets. */
#if defined(KVHK_32BIT)
KVHK_INLINE uint64_t pop_part_hardware(uint32_t x) {
    __asm__("popcnt %0, %0" : "+r"(x));
    return x;
}
#define KVHK_POP_PART(x) pop_part_hardware(x)
#endif

/* Eight sums of a, or of a & ~b when b is given. */
KVHK_INLINE uint64_t popcnt_words(const uint8_t *a, const uint8_t *b, size_t words) {
    uint64_t n0 = 0, n1 = 0, n2 = 0, n3 = 0, n4 = 0, n5 = 0, n6 = 0, n7 = 0;
    size_t k = 0;
#define KVHK_AT(i) (b == NULL ? kvhk__load(a + 8 * (i)) : kvhk__load(a + 8 * (i)) & ~kvhk__load(b + 8 * (i)))
    for (; k + 8 <= words; k += 8) {
        n0 += pop_hardware(KVHK_AT(k));
        n1 += pop_hardware(KVHK_AT(k + 1));
        n2 += pop_hardware(KVHK_AT(k + 2));
        n3 += pop_hardware(KVHK_AT(k + 3));
        n4 += pop_hardware(KVHK_AT(k + 4));
        n5 += pop_hardware(KVHK_AT(k + 5));
        n6 += pop_hardware(KVHK_AT(k + 6));
        n7 += pop_hardware(KVHK_AT(k + 7));
    }
    for (; k < words; ++k) n0 += pop_hardware(KVHK_AT(k));
#undef KVHK_AT
    return ((n0 + n1) + (n2 + n3)) + ((n4 + n5) + (n6 + n7));
}

#define KVHK_TIER popcnt
#define KVHK_TIER_NAME "popcnt"
#define KVHK_TARGET KVHK_POPCNT
#define KVHK_POP(x) pop_hardware(x)
#define KVHK_COUNT_WORDS(a, n) popcnt_words((a), NULL, (n))
#define KVHK_COUNT_AND_NOT_WORDS(a, b, n) popcnt_words((a), (b), (n))
#define KVHK_MARK(bits, first, n, masks) kvhk__mark_words((bits), (first), (n), (masks))
#define KVHK_SKIP_EQUAL(a, b, k, whole) kvhk__skip_equal_words((a), (b), (k), (whole))
#if defined(KVHK_32BIT)
#define KVHK_MARK_PARTS(bits, first, n, masks) kvhk__mark_parts((bits), (first), (n), (masks))
#endif
#include "hostkit/kernels_tpl.h"
#undef KVHK_TIER
#undef KVHK_TIER_NAME
#undef KVHK_TARGET
#undef KVHK_COUNT_WORDS
#undef KVHK_COUNT_AND_NOT_WORDS
#undef KVHK_MARK
#undef KVHK_SKIP_EQUAL
#if defined(KVHK_32BIT)
#define KVHK_POP_PART(x) pop_part_hardware(x)
#endif

/* ---- AVX2 ---- */

KVHK_INLINE KVHK_AVX2 __m256i vector_at(const uint8_t *a, const uint8_t *b, size_t v) {
    const __m256i x = _mm256_loadu_si256((const __m256i *)(const void *)(a + 32 * v));
    return b == NULL ? x : _mm256_andnot_si256(_mm256_loadu_si256((const __m256i *)(const void *)(b + 32 * v)), x);
}

/* Bit counts of a vector's bytes by a nibble table, summed into its four
 * 64-bit lanes. */
KVHK_INLINE KVHK_AVX2 __m256i lane_counts(__m256i v) {
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                           2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(v, low)),
                                          _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
    return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

/* A carry-save adder: a + b + c as *high * 2 + *low, bit by bit. */
KVHK_INLINE KVHK_AVX2 void carry_save(__m256i *high, __m256i *low, __m256i a, __m256i b, __m256i c) {
    const __m256i u = _mm256_xor_si256(a, b);
    *high = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(u, c));
    *low = _mm256_xor_si256(u, c);
}

/* Blocks of 16 vectors (64 words) through a tree of carry-save adders
 * (Harley-Seal): the bits end up in counters of weight 1, 2, 4, 8 and 16,
 * and only the 16s are counted each block, by the nibble table. So there are
 * few shuffles, which cost most where 256-bit operations are split in two
 * (the nibble table alone was slower than popcnt there). The rest go by
 * popcnt, as do counts of up to a few blocks, which the final sums of the
 * counters would outweigh. */
#define KVHK_FEW_WORDS 256

KVHK_INLINE KVHK_AVX2 uint64_t avx2_words(const uint8_t *a, const uint8_t *b, size_t words) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i total = zero, ones = zero, twos = zero, fours = zero, eights = zero;
    __m256i twos_a, twos_b, fours_a, fours_b, eights_a, eights_b, sixteens;
    const size_t blocks = words / 64, done = blocks * 64;
    uint64_t lanes[4];
    size_t v;
    if (words < KVHK_FEW_WORDS) return popcnt_words(a, b, words);
    for (v = 0; v < blocks * 16; v += 16) {
        carry_save(&twos_a, &ones, ones, vector_at(a, b, v), vector_at(a, b, v + 1));
        carry_save(&twos_b, &ones, ones, vector_at(a, b, v + 2), vector_at(a, b, v + 3));
        carry_save(&fours_a, &twos, twos, twos_a, twos_b);
        carry_save(&twos_a, &ones, ones, vector_at(a, b, v + 4), vector_at(a, b, v + 5));
        carry_save(&twos_b, &ones, ones, vector_at(a, b, v + 6), vector_at(a, b, v + 7));
        carry_save(&fours_b, &twos, twos, twos_a, twos_b);
        carry_save(&eights_a, &fours, fours, fours_a, fours_b);
        carry_save(&twos_a, &ones, ones, vector_at(a, b, v + 8), vector_at(a, b, v + 9));
        carry_save(&twos_b, &ones, ones, vector_at(a, b, v + 10), vector_at(a, b, v + 11));
        carry_save(&fours_a, &twos, twos, twos_a, twos_b);
        carry_save(&twos_a, &ones, ones, vector_at(a, b, v + 12), vector_at(a, b, v + 13));
        carry_save(&twos_b, &ones, ones, vector_at(a, b, v + 14), vector_at(a, b, v + 15));
        carry_save(&fours_b, &twos, twos, twos_a, twos_b);
        carry_save(&eights_b, &fours, fours, fours_a, fours_b);
        carry_save(&sixteens, &eights, eights, eights_a, eights_b);
        total = _mm256_add_epi64(total, lane_counts(sixteens));
    }
    total = _mm256_slli_epi64(total, 4);
    total = _mm256_add_epi64(total, _mm256_slli_epi64(lane_counts(eights), 3));
    total = _mm256_add_epi64(total, _mm256_slli_epi64(lane_counts(fours), 2));
    total = _mm256_add_epi64(total, _mm256_slli_epi64(lane_counts(twos), 1));
    total = _mm256_add_epi64(total, lane_counts(ones));
    _mm256_storeu_si256((__m256i *)(void *)lanes, total);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3] +
           popcnt_words(a + 8 * done, b == NULL ? NULL : b + 8 * done, words - done);
}

/* Out of line, once per chunk of the run scan. */
static KVHK_AVX2 uint64_t plain_avx2_words(const uint8_t *a, size_t words) { return avx2_words(a, NULL, words); }
static KVHK_AVX2 uint64_t and_not_avx2_words(const uint8_t *a, const uint8_t *b, size_t words) {
    return avx2_words(a, b, words);
}

/* Whether each of the four words at p equals the top bit of the word below
 * spread over 64 (holds no bound): four mask bits. */
KVHK_INLINE KVHK_AVX2 uint64_t same4(const uint8_t *p) {
    const __m256i w = _mm256_loadu_si256((const __m256i *)(const void *)p);
    const __m256i fill =
        _mm256_cmpgt_epi64(_mm256_setzero_si256(), _mm256_loadu_si256((const __m256i *)(const void *)(p - 8)));
    return (uint64_t)(unsigned)_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(w, fill)));
}

/* Four words a compare, against the same memory one word lower. */
static KVHK_AVX2 void mark_avx2(const uint8_t *bits, size_t first, size_t words, uint64_t *masks) {
    size_t k = 0;
    for (; 64 * (k + 1) <= words; ++k) {
        const uint8_t *p = bits + 8 * (first + 64 * k);
        uint64_t same = 0;
        unsigned q;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 16
#endif
        for (q = 0; q < 16; ++q) same |= same4(p + 32 * q) << (4 * q);
        masks[k] = ~same;
    }
    if (64 * k < words) {
        /* The last mask: groups of four, then single words. */
        const size_t rest = words - 64 * k;
        const uint8_t *p = bits + 8 * (first + 64 * k);
        uint64_t held = 0;
        size_t j = 0;
        for (; j + 4 <= rest; j += 4) held |= (~same4(p + 8 * j) & 0xFu) << j;
        for (; j < rest; ++j)
            held |= (uint64_t)(kvhk__bounds_at(bits, 8 * (first + words), first + 64 * k + j) != 0) << j;
        masks[k] = held;
    }
}

/* Equal stretches sixteen words at a time, then four. */
static KVHK_AVX2 size_t skip_equal_avx2(const uint8_t *a, const uint8_t *b, size_t k, size_t whole) {
    for (; k + 16 <= whole; k += 16) {
        const __m256i d = _mm256_or_si256(
            _mm256_or_si256(_mm256_xor_si256(vector_at(a + 8 * k, NULL, 0), vector_at(b + 8 * k, NULL, 0)),
                            _mm256_xor_si256(vector_at(a + 8 * k, NULL, 1), vector_at(b + 8 * k, NULL, 1))),
            _mm256_or_si256(_mm256_xor_si256(vector_at(a + 8 * k, NULL, 2), vector_at(b + 8 * k, NULL, 2)),
                            _mm256_xor_si256(vector_at(a + 8 * k, NULL, 3), vector_at(b + 8 * k, NULL, 3))));
        if (!_mm256_testz_si256(d, d)) break;
    }
    return kvhk__skip_equal_words(a, b, k, whole);
}

#if defined(KVHK_32BIT)
/* The extent walk's marked parts on 32-bit targets (as marked_parts in
 * kernels_tpl.h): eight parts a compare, each against the top bit of the part
 * below spread over 32, and each 32 parts' marks listed at once. */
static KVHK_AVX2 size_t marked_parts_avx2(const uint8_t *bits, size_t first, size_t parts, uint32_t *marked) {
    size_t k = 0, m = 0;
    for (; 32 * (k + 1) <= parts; ++k) {
        const uint8_t *p = bits + 4 * (first + 32 * k);
        uint32_t same = 0;
        unsigned q;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 4
#endif
        for (q = 0; q < 4; ++q) {
            const __m256i w = _mm256_loadu_si256((const __m256i *)(const void *)(p + 32 * q));
            const __m256i fill =
                _mm256_srai_epi32(_mm256_loadu_si256((const __m256i *)(const void *)(p + 32 * q - 4)), 31);
            same |= (uint32_t)_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(w, fill))) << (8 * q);
        }
        KVHK_LIST(marked, m, ~same, 32 * k, pop_part_hardware(~same), 4);
    }
    if (32 * k < parts) {
        uint32_t rest;
        kvhk__mark_parts(bits, first + 32 * k, parts - 32 * k, &rest);
        KVHK_LIST(marked, m, rest, 32 * k, pop_part_hardware(rest), 4);
    }
    return m;
}
#define KVHK_MARKED(bits, first, n, marked) marked_parts_avx2((bits), (first), (n), (marked))
#endif

/* Four extents at a time from their bounds, when the block's bytes are a
 * power of two: the four fields as four vectors, then turned into four
 * extents' rows. */
static KVHK_AVX2 void put_all_avx2(kvhk__out *o, const size_t *first, const size_t *end, size_t count) {
    size_t k = 0;
    if (o->shift < 64) {
        const __m256i shift = _mm256_set1_epi64x((long long)o->shift);
        const __m256i blocks = _mm256_set1_epi64x((long long)o->volume_blocks);
        const __m256i volume = _mm256_set1_epi64x((long long)o->volume_bytes);
        for (; k + 4 <= count; k += 4) {
#if defined(KVHK_32BIT)
            const __m256i f = _mm256_cvtepu32_epi64(_mm_loadu_si128((const __m128i *)(const void *)(first + k)));
            const __m256i e = _mm256_cvtepu32_epi64(_mm_loadu_si128((const __m128i *)(const void *)(end + k)));
#else
            const __m256i f = _mm256_loadu_si256((const __m256i *)(const void *)(first + k));
            const __m256i e = _mm256_loadu_si256((const __m256i *)(const void *)(end + k));
#endif
            const __m256i offset = _mm256_sllv_epi64(f, shift);
            /* Both below 2^63, so the signed compare holds: e < the volume's blocks. */
            const __m256i inside = _mm256_cmpgt_epi64(blocks, e);
            const __m256i length =
                _mm256_sub_epi64(_mm256_blendv_epi8(volume, _mm256_sllv_epi64(e, shift), inside), offset);
            const __m256i n = _mm256_sub_epi64(e, f);
            const __m256i a = _mm256_unpacklo_epi64(f, n), b = _mm256_unpackhi_epi64(f, n);
            const __m256i c = _mm256_unpacklo_epi64(offset, length), d = _mm256_unpackhi_epi64(offset, length);
            kvhk_extent *x = o->out + o->n;
            _mm256_storeu_si256((__m256i *)(void *)(x + 0), _mm256_permute2x128_si256(a, c, 0x20));
            _mm256_storeu_si256((__m256i *)(void *)(x + 1), _mm256_permute2x128_si256(b, d, 0x20));
            _mm256_storeu_si256((__m256i *)(void *)(x + 2), _mm256_permute2x128_si256(a, c, 0x31));
            _mm256_storeu_si256((__m256i *)(void *)(x + 3), _mm256_permute2x128_si256(b, d, 0x31));
            o->n += 4;
        }
    }
    kvhk__put_all(o, first + k, end + k, count - k);
}
#define KVHK_PUT_ALL(o, first, end, count) put_all_avx2((o), (first), (end), (count))

#define KVHK_TIER avx2
#define KVHK_TIER_NAME "avx2"
#define KVHK_TARGET KVHK_AVX2
#define KVHK_WALK_TARGET __attribute__((target("popcnt,bmi")))
#define KVHK_COUNT_WORDS(a, n) plain_avx2_words((a), (n))
#define KVHK_COUNT_AND_NOT_WORDS(a, b, n) and_not_avx2_words((a), (b), (n))
#define KVHK_MARK(bits, first, n, masks) mark_avx2((bits), (first), (n), (masks))
#define KVHK_SKIP_EQUAL(a, b, k, whole) skip_equal_avx2((a), (b), (k), (whole))
#include "hostkit/kernels_tpl.h"

#endif
