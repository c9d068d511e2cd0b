/* The extent walk's parts shared by the tiers' kernels (kernels_tpl.h).
 *
 * The walk reads the bitmap in parts of the machine's word (32 bits on
 * 32-bit targets, where a 64-bit value is two registers). Each part with a
 * run bound in it has its run starts and its run ends listed apart, every
 * position written without a branch; the k-th start then pairs with the k-th
 * end, so no state says which kind of bound comes next. The pairs merge
 * across small gaps, and the finished extents are written out in a batch.
 * A branch that goes one way or the other at random costs more than all the
 * rest of a run's work: the only ones left are taken almost always the same
 * way.
 *
 * Positions are size_t: a 32-bit target walks bitmaps of up to 2^31 bits
 * this way, larger ones by the generic walk (bitmap.c). */
#ifndef KVHK_WALK_H
#define KVHK_WALK_H

#include "hostkit/bits.h"

/* The largest bit count the walk takes. */
#define KVHK_WALK_BITS (SIZE_MAX / 2)

#if defined(KVHK_32BIT)
typedef uint32_t kvhk__part;
#else
typedef uint64_t kvhk__part;
#endif
#define KVHK_PART_BITS (8 * sizeof(kvhk__part))
#define KVHK_PART_TOP ((kvhk__part)1 << (KVHK_PART_BITS - 1))

/* The walk's lists live on the stack, under a page (a larger frame would
 * call the platform's stack probe, which a host of the platform's compiler
 * gets from its C runtime only): a chunk of 2 KiB of the bitmap at a time,
 * its marked parts listed by their offset in it; starts listed before they
 * are paired, 384 bytes of them whatever a position's size. The marked parts
 * go in groups whose worst case (half a part's bits each, 64 in all) fits
 * beyond that, so that the check for room comes once a group; a listing
 * writes up to four past what it counts. */
#define KVHK_WALK_CHUNK (2048 / sizeof(kvhk__part))
#define KVHK_LISTED (384 / sizeof(size_t))
#define KVHK_GROUP (128 / KVHK_PART_BITS)
#define KVHK_LIST_ROOM (KVHK_LISTED + 64 + 8)

KVHK_INLINE kvhk__part kvhk__part_at(const uint8_t *p) {
    kvhk__part v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

/* Part k of a bitmap of `bytes` bytes, the bytes past the end read as zero. */
KVHK_INLINE kvhk__part kvhk__part_of(const uint8_t *bits, size_t bytes, size_t k) {
    const size_t at = k * sizeof(kvhk__part);
    kvhk__part v = 0;
    size_t i;
    if (bytes - at >= sizeof v) return kvhk__part_at(bits + at);
    for (i = bytes - at; i-- > 0;) v = (kvhk__part)(v << 8 | bits[at + i]);
    return v;
}

/* Part i's value as far as the walk reads it (cut at the limit) in *v, and
 * the bit below each of its bits in *below: starts are v & ~below, ends
 * ~v & below. */
KVHK_INLINE void kvhk__part_bits(const uint8_t *bits, size_t bytes, size_t limit, size_t i, kvhk__part *v,
                                 kvhk__part *below) {
    kvhk__part x = kvhk__part_of(bits, bytes, i);
    if (i == limit / KVHK_PART_BITS) x &= (kvhk__part)~(~(kvhk__part)0 << (limit % KVHK_PART_BITS));
    *v = x;
    *below = (kvhk__part)(x << 1) |
             (i > 0 ? kvhk__part_at(bits + (i - 1) * sizeof(kvhk__part)) >> (KVHK_PART_BITS - 1) : 0);
}

/* The lowest set bit's position; for 0, the top one's (a value a listing
 * writes past its end and never counts). */
KVHK_INLINE size_t kvhk__part_lowest(kvhk__part t) {
#if defined(KVHK_32BIT)
    return (size_t)__builtin_ctz(t | KVHK_PART_TOP);
#else
    return (size_t)__builtin_ctzll(t | KVHK_PART_TOP);
#endif
}

/* Lists the positions of the set bits of `t`, each plus `base`, at `p + n`
 * and moves n on by their count (`pop`): the first `fixed` (1 or 4) are
 * written whatever their number, and only more take a loop. */
#define KVHK_LIST(p, n, t, base, pop, fixed)                                 \
    do {                                                                     \
        kvhk__part rest_ = (t);                                              \
        const size_t count_ = (size_t)(pop), base_ = (base);                 \
        size_t j_;                                                           \
        (p)[(n)] = base_ + kvhk__part_lowest(rest_);                         \
        rest_ &= rest_ - 1;                                                  \
        if ((fixed) > 1) {                                                   \
            (p)[(n) + 1] = base_ + kvhk__part_lowest(rest_);                 \
            rest_ &= rest_ - 1;                                              \
            (p)[(n) + 2] = base_ + kvhk__part_lowest(rest_);                 \
            rest_ &= rest_ - 1;                                              \
            (p)[(n) + 3] = base_ + kvhk__part_lowest(rest_);                 \
            rest_ &= rest_ - 1;                                              \
        }                                                                    \
        if (count_ > (fixed))                                                \
            for (j_ = (fixed); j_ < count_; ++j_, rest_ &= rest_ - 1)        \
                (p)[(n) + j_] = base_ + kvhk__part_lowest(rest_);            \
        (n) += count_;                                                       \
    } while (0)

/* masks[k] bit j: whether part first + 32k + j (first >= 1, all `parts`
 * whole) holds a run bound; for 32-bit targets' tiers without vectors. */
KVHK_INLINE void kvhk__mark_parts(const uint8_t *bits, size_t first, size_t parts, kvhk__part *masks) {
    size_t k, j;
    for (k = 0; k * KVHK_PART_BITS < parts; ++k) {
        const size_t n = parts - k * KVHK_PART_BITS < KVHK_PART_BITS ? parts - k * KVHK_PART_BITS : KVHK_PART_BITS;
        const uint8_t *p = bits + (first + k * KVHK_PART_BITS) * sizeof(kvhk__part);
        kvhk__part m = 0, previous = kvhk__part_at(p - sizeof(kvhk__part));
        for (j = 0; j < n; ++j) {
            const kvhk__part x = kvhk__part_at(p + j * sizeof(kvhk__part));
            m |= (kvhk__part)(x != (kvhk__part)(0 - (previous >> (KVHK_PART_BITS - 1)))) << j;
            previous = x;
        }
        masks[k] = m;
    }
}

/* Where the finished extents go, and how blocks become bytes: by a shift
 * when the block's bytes are a power of two (`shift` < 64), else by a
 * multiply. */
typedef struct kvhk__out {
    kvhk_extent *out;
    size_t n, capacity;
    uint64_t block_bytes, volume_bytes, volume_blocks;
    unsigned shift;
} kvhk__out;

/* The walk's output: `capacity` extents at `out`, for the cursor's blocks. */
KVHK_INLINE void kvhk__out_begin(kvhk__out *o, const kvhk_extents *it, kvhk_extent *out, size_t capacity) {
    o->out = out;
    o->n = 0;
    o->capacity = capacity;
    o->block_bytes = it->block_bytes;
    o->volume_bytes = it->volume_bytes;
    o->volume_blocks = it->volume_blocks;
    o->shift = (it->block_bytes & (it->block_bytes - 1)) == 0 ? kvhk__lowest(it->block_bytes) : 64;
}

KVHK_INLINE void kvhk__put(kvhk__out *o, uint64_t first, uint64_t end) {
    kvhk_extent *e = &o->out[o->n++];
    const uint64_t stop = end >= o->volume_blocks ? o->volume_bytes
                          : o->shift < 64         ? end << o->shift
                                                  : end * o->block_bytes;
    e->first_block = first;
    e->blocks = end - first;
    e->offset = o->shift < 64 ? first << o->shift : first * o->block_bytes;
    e->length = stop - e->offset;
}

/* The extents [first[k], end[k]) for k < count, in a plain loop. */
KVHK_INLINE void kvhk__put_all(kvhk__out *o, const size_t *first, const size_t *end, size_t count) {
    size_t k;
    for (k = 0; k < count; ++k) kvhk__put(o, first[k], end[k]);
}

/* The merging: `held` is an extent [first, end) not written out yet, and a
 * start below `apart` (end + the gap + 1; 0 while nothing is held) grows
 * it. */
typedef struct kvhk__merging {
    size_t first, end, apart, gap;
    int held;
} kvhk__merging;

/* end + gap + 1, or SIZE_MAX where that does not fit: the first start that
 * no longer grows an extent ending at `end`. */
KVHK_INLINE size_t kvhk__apart(size_t end, size_t gap) {
    const size_t apart = end + gap + 1;
    return apart > end ? apart : SIZE_MAX;
}

KVHK_INLINE void kvhk__close(kvhk__merging *g, size_t end) {
    g->end = end;
    g->apart = kvhk__apart(end, g->gap);
}

/* Merges the runs [starts[k], ends[k]) for k < count, in order, into `g`,
 * and rewrites the extents they finish over the front of the two lists
 * (never ahead of what is read). Returns how many it finished, at most
 * `room`; `*taken` is how many runs it took: fewer than count when one more
 * would have finished an extent with no room left (the walk resumes at that
 * run's start). */
KVHK_INLINE size_t kvhk__merge(kvhk__merging *g, size_t *starts, size_t *ends, size_t count, size_t room,
                               size_t *taken) {
    /* In locals, so that the loop keeps them in registers; run 0 makes the
     * held extent when there is none, and from then on one is held. */
    size_t k = 0, done = 0, first = g->first, end = g->end, apart = g->apart;
    const size_t gap = g->gap;
    if (count != 0 && !g->held) {
        first = starts[0];
        end = ends[0];
        apart = kvhk__apart(end, gap);
        g->held = 1;
        k = 1;
    }
    for (; k < count; ++k) {
        const size_t start = starts[k], stop = ends[k]; /* read before the write below may cover them */
        if (start >= apart) {
            if (done == room) break;
            starts[done] = first;
            ends[done] = end;
            ++done;
            first = start;
        }
        end = stop;
        apart = kvhk__apart(stop, gap);
    }
    g->first = first;
    g->end = end;
    g->apart = apart;
    *taken = k;
    return done;
}

#endif
