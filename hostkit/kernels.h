/* The kernels of one processor tier, included once per tier by a file that
 * first defines:
 *
 *   KVHK_TIER                    the tier's name, a suffix of every function here
 *   KVHK_TIER_NAME               the same as a string
 *   KVHK_TARGET                  the attribute that builds a function for the tier
 *   KVHK_POP(x)                  set bits of a word
 *   KVHK_COUNT_WORDS(a, n)       set bits of n whole words at a
 *   KVHK_COUNT_AND_NOT_WORDS(a, b, n)   set bits of a & ~b over n whole words
 *   KVHK_MARK(bits, first, n, masks)    masks[k] bit j: whether word first + 64k + j
 *                                (first >= 1, all n words whole) holds a run bound
 *   KVHK_SKIP_EQUAL(a, b, k, whole)     the first k' >= k at which an equal stretch of
 *                                whole words ends (any k' <= the first differing word)
 *
 * and it gets the table kvhk__<tier>. Every helper it calls is forced inline,
 * so it takes the tier's instruction set. */
#include "hostkit/bits.h"

#define KVHK_CAT2(a, b) a##_##b
#define KVHK_CAT(a, b) KVHK_CAT2(a, b)
#define KVHK_FN(name) KVHK_CAT(name, KVHK_TIER)

/* Words visited per pass of the run scan: first marked without branches
 * (which words hold a bound), then only those visited, so that a map with a
 * bound in every few words costs one mispredicted loop exit per 64 words,
 * not one or two per word. */
#define KVHK_CHUNK_WORDS 512

KVHK_TARGET static uint64_t KVHK_FN(count_bits)(const void *bitmap, size_t bytes) {
    const uint8_t *bits = (const uint8_t *)bitmap;
    const size_t whole = bytes / 8;
    uint64_t n = KVHK_COUNT_WORDS(bits, whole);
    if (whole * 8 != bytes) n += KVHK_POP(kvhk__word_at(bits, bytes, whole));
    return n;
}

KVHK_TARGET static uint64_t KVHK_FN(count_bits_in)(const void *bitmap, size_t bytes, uint64_t first, uint64_t end) {
    const uint8_t *bits = (const uint8_t *)bitmap;
    size_t first_word, last_word;
    uint64_t head, tail;
    if (end > (uint64_t)bytes * 8) end = (uint64_t)bytes * 8;
    if (first >= end) return 0;
    /* The words strictly between the two ends are whole: the last holds bit
     * end - 1, inside the bitmap. */
    first_word = (size_t)(first / 64);
    last_word = (size_t)((end - 1) / 64);
    head = kvhk__from_bit(first);
    tail = KVHK_ALL_ONES >> (63 - (end - 1) % 64);
    if (first_word == last_word) return KVHK_POP(kvhk__word_at(bits, bytes, first_word) & head & tail);
    return KVHK_POP(kvhk__word_at(bits, bytes, first_word) & head) +
           KVHK_POP(kvhk__word_at(bits, bytes, last_word) & tail) +
           KVHK_COUNT_WORDS(bits + (first_word + 1) * 8, last_word - first_word - 1);
}

/* One walk over the words, counting up to each bound in turn. */
KVHK_TARGET static void KVHK_FN(count_between)(const void *bitmap, size_t bytes, const uint64_t *bounds, size_t cells,
                                               uint64_t *counts) {
    const uint8_t *bits = (const uint8_t *)bitmap;
    const uint64_t end = (uint64_t)bytes * 8;
    const size_t whole = bytes / 8;
    size_t word = 0;       /* words [0, word) are counted in `below` */
    uint64_t below = 0;
    uint64_t previous = 0; /* set bits below bounds[i - 1] */
    size_t i;
    if (cells == 0) return;
    for (i = 0; i <= cells; ++i) {
        const uint64_t at = bounds[i] < end ? bounds[i] : end;
        const size_t target = (size_t)(at / 64);
        const size_t up_to = target < whole ? target : whole;
        uint64_t here;
        if (up_to > word) {
            below += KVHK_COUNT_WORDS(bits + 8 * word, up_to - word);
            word = up_to;
        }
        here = below;
        if (at % 64 != 0) here += KVHK_POP(kvhk__word_at(bits, bytes, target) & ~kvhk__from_bit(at));
        if (i > 0) counts[i - 1] = here - previous;
        previous = here;
    }
}

KVHK_TARGET static uint64_t KVHK_FN(count_and_not)(const void *a, const void *b, size_t bytes) {
    const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
    const size_t whole = bytes / 8;
    uint64_t n = KVHK_COUNT_AND_NOT_WORDS(x, y, whole);
    if (whole * 8 != bytes) n += KVHK_POP(kvhk__word_at(x, bytes, whole) & ~kvhk__word_at(y, bytes, whole));
    return n;
}

KVHK_TARGET static uint64_t KVHK_FN(first_difference)(const void *a, const void *b, size_t bytes) {
    const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
    const size_t words = kvhk__words_of(bytes), whole = bytes / 8;
    size_t k = KVHK_SKIP_EQUAL(x, y, 0, whole);
    for (; k < words; ++k) {
        const uint64_t differ = kvhk__word_at(x, bytes, k) ^ kvhk__word_at(y, bytes, k);
        if (differ != 0) return (uint64_t)k * 64 + kvhk__lowest(differ);
    }
    return KVHK_NO_BIT;
}

/* The run scan hands out the bounds of runs (bits that differ from the one
 * below) in order, as many as fit, and keeps where it stopped in the cursor:
 * the next word, the bounds of the last word not handed out yet, and the
 * start of a run whose end is still to come. Whole words from word 1 on go
 * by chunks while the output has room for a word's worst case (64 bounds);
 * word 0, a partial last word and the last bounds before the output is full
 * go one word at a time. */
KVHK_TARGET static size_t KVHK_FN(runs_next)(kvhk_runs *it, uint64_t *out, size_t capacity) {
    const uint8_t *bits = it->bits;
    const size_t bytes = it->bytes, whole = bytes / 8, words = kvhk__words_of(bytes);
    const size_t cap = capacity > SIZE_MAX / 2 ? SIZE_MAX - 1 : capacity * 2;
    uint64_t masks[KVHK_CHUNK_WORDS / 64];
    size_t word = it->word, n = 0;
    uint64_t pending = it->pending;
    if (it->finished || capacity == 0) return 0;
    if (it->open != KVHK_NO_BIT) out[n++] = it->open;
    for (;;) {
        if (pending != 0) {
            const uint64_t base = (uint64_t)(word - 1) * 64;
            for (; pending != 0; pending &= pending - 1) {
                if (n == cap) goto stop;
                out[n++] = base + kvhk__lowest(pending);
            }
        }
        if (word >= words) break;
        if (word == 0 || word >= whole || cap - n < 64) {
            pending = kvhk__bounds_at(bits, bytes, word++);
            continue;
        }
        {
            const size_t first = word;
            const size_t count = whole - first < KVHK_CHUNK_WORDS ? whole - first : KVHK_CHUNK_WORDS;
            size_t k;
            KVHK_MARK(bits, first, count, masks);
            word = first + count;
            for (k = 0; k * 64 < count; ++k) {
                uint64_t held;
                for (held = masks[k]; held != 0; held &= held - 1) {
                    /* Most words hold one or two bounds: both are written
                     * unconditionally, n moves by the count, and only a word
                     * with more takes a loop. */
                    const size_t i = first + 64 * k + kvhk__lowest(held);
                    const uint64_t t = kvhk__bounds_at(bits, bytes, i), base = (uint64_t)i * 64;
                    const uint64_t second = t & (t - 1);
                    const unsigned count_here = (unsigned)KVHK_POP(t);
                    if (cap - n < 64) {
                        word = i; /* the rest one word at a time */
                        goto next;
                    }
                    out[n] = base + kvhk__lowest(t);
                    out[n + 1] = base + kvhk__lowest(second | (uint64_t)1 << 63);
                    if (count_here > 2) {
                        size_t at = n + 2;
                        uint64_t rest;
                        for (rest = second & (second - 1); rest != 0; rest &= rest - 1)
                            out[at++] = base + kvhk__lowest(rest);
                    }
                    n += count_here;
                }
            }
        }
    next:;
    }
    /* Every word read: a run still open ends at the bitmap's end (n is odd,
     * so below the even cap). */
    if (n % 2 != 0) out[n++] = (uint64_t)bytes * 8;
    it->finished = 1;
    it->word = word;
    it->pending = 0;
    it->open = KVHK_NO_BIT;
    return n / 2;
stop:
    it->word = word;
    it->pending = pending;
    it->open = n % 2 != 0 ? out[--n] : KVHK_NO_BIT;
    return n / 2;
}

const kvhk_kernels KVHK_CAT(kvhk_, KVHK_TIER) = {
    KVHK_TIER_NAME,
    KVHK_FN(count_bits),
    KVHK_FN(count_bits_in),
    KVHK_FN(count_between),
    KVHK_FN(count_and_not),
    KVHK_FN(runs_next),
    KVHK_FN(first_difference),
};

#undef KVHK_FN
#undef KVHK_CAT
#undef KVHK_CAT2
