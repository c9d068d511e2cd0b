/* Word access and single-word helpers shared by the kernels of every tier.
 * Bit i of a bitmap is bit i % 8 of byte i / 8: on a little-endian machine,
 * bit i % 64 of the 64-bit word at byte i / 64 * 8, so the kernels read whole
 * words; a bitmap's last word may be partial (its missing bytes read as
 * zero) and no word needs to be aligned.
 *
 * Memory is read through __builtin_memcpy of a constant size, which the
 * compilers turn into a plain load even where they are told there is no C
 * library (-ffreestanding): the library then calls nothing it does not define
 * itself. */
#ifndef KVHK_BITS_H
#define KVHK_BITS_H

#include <stddef.h>
#include <stdint.h>

#include "kestrovan/hostkit_bits.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the word-wise bitmap kernels assume a little-endian machine"
#endif

#define KVHK_INLINE static inline __attribute__((always_inline))
#define KVHK_ALL_ONES (~(uint64_t)0)

#if defined(__x86_64__) || defined(__i386__)
#define KVHK_X86 1
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
#define KVHK_32BIT 1
#endif

KVHK_INLINE uint64_t kvhk__load(const uint8_t *p) {
    uint64_t word;
    __builtin_memcpy(&word, p, sizeof word);
    return word;
}

KVHK_INLINE size_t kvhk__words_of(size_t bytes) { return bytes / 8 + (bytes % 8 != 0); }

/* Word k of a bitmap of `bytes` bytes; the bytes of a partial last word past
 * the end read as zero. */
KVHK_INLINE uint64_t kvhk__word_at(const uint8_t *bits, size_t bytes, size_t k) {
    const size_t at = k * 8;
    uint64_t word = 0;
    size_t i;
    if (bytes - at >= 8) return kvhk__load(bits + at);
    for (i = bytes - at; i-- > 0;) word = word << 8 | bits[at + i];
    return word;
}

/* Bits [from % 64, 63] of a word. */
KVHK_INLINE uint64_t kvhk__from_bit(uint64_t from) { return KVHK_ALL_ONES << (from % 64); }

/* The lowest set bit of a non-zero word. On 32-bit targets by halves: the
 * 64-bit builtin is a call into the compiler's runtime there. */
KVHK_INLINE unsigned kvhk__lowest(uint64_t word) {
#if defined(KVHK_32BIT)
    const uint32_t low = (uint32_t)word;
    return low != 0 ? (unsigned)__builtin_ctz(low) : 32u + (unsigned)__builtin_ctz((uint32_t)(word >> 32));
#else
    return (unsigned)__builtin_ctzll(word);
#endif
}

KVHK_INLINE uint64_t kvhk__pop_portable(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (x * 0x0101010101010101ull) >> 56;
}

/* Where a run of set bits starts or ends in word i: a bit that differs from
 * the one below it. The bit below bit 0 of word i is the top bit of word
 * i - 1 (clear for word 0). */
KVHK_INLINE uint64_t kvhk__bounds_at(const uint8_t *bits, size_t bytes, size_t i) {
    const uint64_t w = kvhk__word_at(bits, bytes, i);
    const uint64_t below = i > 0 ? kvhk__load(bits + 8 * i - 8) >> 63 : 0;
    return w ^ (w << 1 | below);
}

/* The scalar mark and equal-stretch skip, for the tiers without vectors
 * (kernels_tpl.h's KVHK_MARK and KVHK_SKIP_EQUAL). */
KVHK_INLINE void kvhk__mark_words(const uint8_t *bits, size_t first, size_t words, uint64_t *masks) {
    size_t j, k;
    for (k = 0; k * 64 < words; ++k) masks[k] = 0;
    for (j = 0; j < words; ++j)
        masks[j / 64] |= (uint64_t)(kvhk__bounds_at(bits, 8 * (first + words), first + j) != 0) << (j % 64);
}

/* Equal stretches four words at a time. */
KVHK_INLINE size_t kvhk__skip_equal_words(const uint8_t *a, const uint8_t *b, size_t k, size_t whole) {
    while (k + 4 <= whole && ((kvhk__load(a + 8 * k) ^ kvhk__load(b + 8 * k)) |
                              (kvhk__load(a + 8 * k + 8) ^ kvhk__load(b + 8 * k + 8)) |
                              (kvhk__load(a + 8 * k + 16) ^ kvhk__load(b + 8 * k + 16)) |
                              (kvhk__load(a + 8 * k + 24) ^ kvhk__load(b + 8 * k + 24))) == 0)
        k += 4;
    return k;
}

/* The kernels of each tier (kernels_tpl.h makes them). */
extern const kvhk_kernels kvhk__portable;
#if defined(KVHK_X86)
extern const kvhk_kernels kvhk__popcnt;
extern const kvhk_kernels kvhk__avx2;
#endif

/* The generic walk: runs from the run scan, merged one by one. Every tier's
 * walk must give its extents, and is measured against it; it also takes the
 * bitmaps too large for the tiers' size_t positions. The tests and the
 * benchmarks call it by name. */
size_t kvhk__extents_generic(kvhk_extents *it, kvhk_extent *out, size_t capacity);

/* The chosen tier's kernels. */
const kvhk_kernels *kvhk__best(void);

#endif
