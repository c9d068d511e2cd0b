/* A template: the kernels of one processor tier, included once per tier by a
 * file that first defines:
 *
 *   KVHK_TIER                    the tier's name, a suffix of every function here
 *   KVHK_TIER_NAME               the same as a string
 *   KVHK_TARGET                  the attribute that builds a function for the tier
 *   KVHK_WALK_TARGET             the same for the extent walk, whose work is scalar
 *                                (32-bit targets keep its 64-bit values out of
 *                                vector registers); KVHK_TARGET if not defined
 *   KVHK_POP(x)                  set bits of a word
 *   KVHK_COUNT_WORDS(a, n)       set bits of n whole words at a
 *   KVHK_COUNT_AND_NOT_WORDS(a, b, n)   set bits of a & ~b over n whole words
 *   KVHK_MARK(bits, first, n, masks)    masks[k] bit j: whether word first + 64k + j
 *                                (first >= 1, all n words whole) holds a run bound
 *   KVHK_SKIP_EQUAL(a, b, k, whole)     the first k' >= k at which an equal stretch of
 *                                whole words ends (any k' <= the first differing word)
 *
 * and may define, for the extent walk (walk.h):
 *
 *   KVHK_POP_PART(x)             set bits of a part; KVHK_POP if not defined
 *   KVHK_MARK_PARTS(bits, first, n, masks)  KVHK_MARK on parts (32-bit targets
 *                                define it or KVHK_MARKED; 64-bit ones get KVHK_MARK)
 *   KVHK_MARKED(bits, first, n, marked)  the marked parts listed (marked_parts below)
 *   KVHK_PUT_ALL(o, first, end, n)      the extents [first[k], end[k]) written out;
 *                                kvhk__put_all if not defined
 *
 * and it gets the table kvhk__<tier>. Every helper it calls is forced inline,
 * so it takes the tier's instruction set. */
#include "hostkit/bits.h"
#include "hostkit/walk.h"

#ifndef KVHK_WALK_TARGET
#define KVHK_WALK_TARGET KVHK_TARGET
#endif
#ifndef KVHK_POP_PART
#define KVHK_POP_PART(x) KVHK_POP(x)
#endif
#ifndef KVHK_PUT_ALL
#define KVHK_PUT_ALL(o, first, end, count) kvhk__put_all((o), (first), (end), (count))
#endif
#if !defined(KVHK_MARK_PARTS) && !defined(KVHK_32BIT)
#define KVHK_MARK_PARTS(bits, first, n, masks) KVHK_MARK((bits), (first), (n), (masks))
#endif
#ifndef KVHK_MARKED
#define KVHK_MARKED(bits, first, n, marked) KVHK_FN(marked_parts)((bits), (first), (n), (marked))
#define KVHK_MARKED_DEFAULT 1
#endif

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
 * the next word, the bounds of the word below it not handed out yet, and the
 * start of a run whose end is still to come. Whole words from word 1 on go
 * by chunks; word 0 and a partial last word go alone. A word whose bounds do
 * not all fit leaves the rest pending, so the output is filled to the last
 * pair however many bounds a word holds. */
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
        if (word == 0 || word >= whole) {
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
                    if (cap - n < 2 || cap - n < count_here) {
                        word = i + 1; /* what fits, then stop */
                        pending = t;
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

#if defined(KVHK_MARKED_DEFAULT)
/* The parts of [first, first + parts) (first >= 1, all whole, parts <= a
 * chunk) that hold a run bound, listed at `marked` by their offset from
 * first; returns how many. */
KVHK_TARGET static size_t KVHK_FN(marked_parts)(const uint8_t *bits, size_t first, size_t parts, uint32_t *marked) {
    kvhk__part masks[KVHK_WALK_CHUNK / KVHK_PART_BITS];
    size_t k, m = 0;
    KVHK_MARK_PARTS(bits, first, parts, masks);
    for (k = 0; k * KVHK_PART_BITS < parts; ++k)
        KVHK_LIST(marked, m, masks[k], KVHK_PART_BITS * k, KVHK_POP_PART(masks[k]), 4);
    return m;
}
#endif

/* Takes the runs [starts[k], ends[k]) for k < count into the walk: merged,
 * and the extents they finish written out. Returns how many runs it took:
 * fewer than count when the next would have finished an extent with no
 * room left (the walk resumes at that run's start). With no gap to bridge
 * every run but the last finishes the one before it, and the runs are the
 * extents as listed. */
KVHK_INLINE size_t KVHK_FN(take_runs)(kvhk__merging *g, kvhk__out *o, size_t *starts, size_t *ends, size_t count) {
    size_t taken, done;
    if (count == 0) return 0;
    if (g->gap == 0 && (size_t)g->held + count - 1 <= o->capacity - o->n) {
        if (g->held) kvhk__put(o, g->first, g->end);
        KVHK_PUT_ALL(o, starts, ends, count - 1);
        g->first = starts[count - 1];
        g->held = 1;
        kvhk__close(g, ends[count - 1]);
        return count;
    }
    done = kvhk__merge(g, starts, ends, count, o->capacity - o->n, &taken);
    KVHK_PUT_ALL(o, starts, ends, done);
    return taken;
}

/* The extent walk, for bitmaps of up to KVHK_WALK_BITS bits (walk.h): the
 * parts as far as the volume reaches (bits from its last block on are
 * clear), whole ones by chunks of marked parts, part 0 and a cut last part
 * alone. Stops only where a finished extent finds the output full: the
 * cursor then holds the part of the run start that waits, with its bounds
 * from that start on, and the walk lists again from there. */
KVHK_WALK_TARGET static size_t KVHK_FN(extents_next)(kvhk_extents *it, kvhk_extent *out, size_t capacity) {
    const uint8_t *bits = it->runs.bits;
    const size_t bytes = it->runs.bytes;
    const uint64_t all = (uint64_t)bytes * 8;
    const size_t limit = (size_t)(all < it->volume_blocks ? all : it->volume_blocks);
    const size_t whole = limit / KVHK_PART_BITS, parts = whole + (limit % KVHK_PART_BITS != 0);
    size_t starts[KVHK_LIST_ROOM], ends[KVHK_LIST_ROOM];
    uint32_t marked[KVHK_WALK_CHUNK + 4];
    size_t part = it->runs.word, ns = 0, ne = 0, taken;
    kvhk__part v, below;
    kvhk__merging g;
    kvhk__out o;
    if (it->done || capacity == 0) return 0;
    g.gap = it->merge_gap < SIZE_MAX ? (size_t)it->merge_gap : SIZE_MAX;
    g.held = it->held;
    g.first = (size_t)it->held_first;
    if (g.held) kvhk__close(&g, (size_t)it->held_end);
    else g.end = g.apart = 0;
    kvhk__out_begin(&o, it, out, capacity);
    if (!it->runs.finished) {
        if (it->runs.pending != 0) {
            const kvhk__part from = (kvhk__part)it->runs.pending;
            kvhk__part_bits(bits, bytes, limit, part - 1, &v, &below);
            KVHK_LIST(starts, ns, v & ~below & from, (part - 1) * KVHK_PART_BITS, KVHK_POP_PART(v & ~below & from), 1);
            KVHK_LIST(ends, ne, ~v & below & from, (part - 1) * KVHK_PART_BITS, KVHK_POP_PART(~v & below & from), 1);
        }
        while (part < parts) {
            if (part == 0 || part >= whole) {
                kvhk__part_bits(bits, bytes, limit, part, &v, &below);
                KVHK_LIST(starts, ns, v & ~below, part * KVHK_PART_BITS, KVHK_POP_PART(v & ~below), 1);
                KVHK_LIST(ends, ne, ~v & below, part * KVHK_PART_BITS, KVHK_POP_PART(~v & below), 1);
                ++part;
            } else {
                const size_t first = part;
                const size_t count = whole - first < KVHK_WALK_CHUNK ? whole - first : KVHK_WALK_CHUNK;
                size_t k, m = 0;
                m = KVHK_MARKED(bits, first, count, marked);
                part = first + count;
                for (k = 0; k < m;) {
                    const size_t group = m - k < KVHK_GROUP ? m : k + KVHK_GROUP;
                    for (; k < group; ++k) {
                        const size_t i = first + marked[k], base = i * KVHK_PART_BITS;
                        const kvhk__part x = kvhk__part_at(bits + i * sizeof(kvhk__part));
                        const kvhk__part b = (kvhk__part)(x << 1) |
                                             kvhk__part_at(bits + (i - 1) * sizeof(kvhk__part)) >> (KVHK_PART_BITS - 1);
                        KVHK_LIST(starts, ns, x & ~b, base, KVHK_POP_PART(x & ~b), 1);
                        KVHK_LIST(ends, ne, ~x & b, base, KVHK_POP_PART(~x & b), 1);
                    }
                    /* Merged once the list is full, or holds more runs than
                     * the output has room for: the runs listed past a stop
                     * are listed again by the next call. */
                    if (ns > KVHK_LISTED || ns > capacity - o.n) {
                        if ((taken = KVHK_FN(take_runs)(&g, &o, starts, ends, ne)) < ne) goto full;
                        starts[0] = starts[ne];
                        ns -= ne;
                        ne = 0;
                    }
                }
            }
        }
        /* A run still open ends at the limit. */
        if (ns > ne) ends[ne++] = limit;
        if ((taken = KVHK_FN(take_runs)(&g, &o, starts, ends, ne)) < ne) goto full;
        it->runs.finished = 1;
        it->runs.pending = 0;
    }
    /* Every part taken: the held extent is the last. */
    if (g.held) {
        if (o.n == capacity) goto keep;
        kvhk__put(&o, g.first, g.end);
        g.held = 0;
    }
    it->done = 1;
    goto keep;
full: {
    /* Resume at the start that waits: its part, from that bit on. */
    const size_t at = starts[taken], i = at / KVHK_PART_BITS;
    kvhk__part_bits(bits, bytes, limit, i, &v, &below);
    part = i + 1;
    it->runs.pending = (v ^ below) & (kvhk__part)(~(kvhk__part)0 << (at % KVHK_PART_BITS));
}
keep:
    it->runs.word = part;
    it->held_first = g.first;
    it->held_end = g.end;
    it->held = g.held;
    return o.n;
}

const kvhk_kernels KVHK_CAT(kvhk_, KVHK_TIER) = {
    KVHK_TIER_NAME,
    KVHK_FN(count_bits),
    KVHK_FN(count_bits_in),
    KVHK_FN(count_between),
    KVHK_FN(count_and_not),
    KVHK_FN(runs_next),
    KVHK_FN(first_difference),
    KVHK_FN(extents_next),
};

#undef KVHK_FN
#undef KVHK_CAT
#undef KVHK_CAT2
#undef KVHK_WALK_TARGET
#undef KVHK_POP_PART
#undef KVHK_PUT_ALL
#undef KVHK_MARK_PARTS
#undef KVHK_MARKED
#undef KVHK_MARKED_DEFAULT
