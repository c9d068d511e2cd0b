/* The host-facing bitmap operations, on top of the chosen tier's kernels. */
#include "hostkit/bits.h"
#include "hostkit/walk.h"

/* n / d for a 32-bit d. 32-bit targets have no 64-bit divide instruction and
 * the compilers call a runtime helper for it, which a host of the platform's
 * compiler gets from its C runtime only: long division here keeps the library
 * free of it. Used a few times per call, never per bit. */
static uint64_t divide(uint64_t n, uint32_t d, uint32_t *remainder) {
#if defined(KVHK_32BIT)
    const uint32_t high = (uint32_t)(n >> 32), low = (uint32_t)n;
    uint32_t r = high % d, q = 0;
    int i;
    for (i = 31; i >= 0; --i) {
        uint64_t at = (uint64_t)r << 1 | (low >> i & 1u);
        if (at >= d) {
            at -= d;
            q |= 1u << i;
        }
        r = (uint32_t)at;
    }
    if (remainder != NULL) *remainder = r;
    return (uint64_t)(high / d) << 32 | q;
#else
    if (remainder != NULL) *remainder = (uint32_t)(n % d);
    return n / d;
#endif
}

static uint64_t divide_up(uint64_t n, uint32_t d) {
    uint32_t r;
    uint64_t q;
    if (d != 0 && (d & (d - 1)) == 0) {
        /* The usual granularities: a shift, where a divide costs tens of
         * cycles (and on 32-bit targets the long division above). */
        const unsigned shift = (unsigned)__builtin_ctz(d);
        return (n >> shift) + ((n & (d - 1)) != 0);
    }
    q = divide(n, d, &r);
    return q + (r != 0);
}

/* a * b, or KVHK_NO_BIT where it does not fit 64 bits (from 32-bit products,
 * which every target multiplies inline). */
static uint64_t multiply(uint64_t a, uint32_t b) {
    const uint64_t high = (a >> 32) * b, low = (a & 0xFFFFFFFFu) * b;
    uint64_t product;
    if (high >> 32 != 0) return KVHK_NO_BIT;
    product = (high << 32) + low;
    return product < low ? KVHK_NO_BIT : product;
}

uint64_t kvhk_block_count(uint64_t volume_bytes, uint32_t granularity) {
    if (granularity == 0) return 0;
    return divide_up(volume_bytes / KVHK_SECTOR_BYTES + (volume_bytes % KVHK_SECTOR_BYTES != 0), granularity);
}

uint64_t kvhk_bitmap_bytes(uint64_t blocks) { return KVHK_BITMAP_BYTES(blocks); }

void kvhk_runs_begin(kvhk_runs *it, const void *bitmap, size_t bytes) {
    it->bits = (const uint8_t *)bitmap;
    it->bytes = bitmap != NULL ? bytes : 0;
    it->word = 0;
    it->pending = 0;
    it->open = KVHK_NO_BIT;
    it->finished = 0;
}

size_t kvhk_runs_next(kvhk_runs *it, uint64_t *bounds, size_t capacity) {
    return kvhk__best()->runs_next(it, bounds, capacity);
}

int kvhk_extents_begin(kvhk_extents *it, const void *bitmap, size_t bytes, uint32_t granularity,
                       uint64_t volume_bytes, uint64_t merge_gap) {
    if (it == NULL || granularity == 0 || (bitmap == NULL && bytes != 0)) return KVHK_E_ARGUMENT;
    kvhk_runs_begin(&it->runs, bitmap, bytes);
    it->block_bytes = (uint64_t)granularity * KVHK_SECTOR_BYTES;
    it->volume_bytes = volume_bytes;
    it->volume_blocks = kvhk_block_count(volume_bytes, granularity);
    it->merge_gap = merge_gap;
    it->held_first = it->held_end = 0;
    it->held = 0;
    it->done = 0;
    return KVHK_OK;
}

/* Runs taken from the scan at a time. */
#define KVHK_RUN_BATCH 128

/* The generic walk, the plain merge the tiers' walks are measured against,
 * and the walk for bitmaps of more bits than a size_t position holds (32-bit
 * targets only): runs from the scan, merged one by one. Runs come at most as
 * many as there is room for extents (each run closes at most one), so none
 * is left over between calls; the extent being grown waits in the cursor
 * until a run too far away, or the end, closes it. */
size_t kvhk__extents_generic(kvhk_extents *it, kvhk_extent *out, size_t capacity) {
    uint64_t bounds[2 * KVHK_RUN_BATCH];
    kvhk__out o;
    kvhk__out_begin(&o, it, out, capacity);
    while (o.n < capacity && !it->done) {
        const size_t room = capacity - o.n;
        const size_t runs = kvhk_runs_next(&it->runs, bounds, room < KVHK_RUN_BATCH ? room : KVHK_RUN_BATCH);
        size_t k;
        if (runs == 0) it->done = 1;
        for (k = 0; k < runs && !it->done; ++k) {
            const uint64_t first = bounds[2 * k];
            uint64_t end = bounds[2 * k + 1];
            if (first >= it->volume_blocks) {
                it->done = 1; /* set bits past the volume's end stand for nothing */
                break;
            }
            if (end > it->volume_blocks) end = it->volume_blocks;
            if (it->held && first - it->held_end <= it->merge_gap) {
                it->held_end = end;
                continue;
            }
            if (it->held) kvhk__put(&o, it->held_first, it->held_end);
            it->held_first = first;
            it->held_end = end;
            it->held = 1;
        }
        if (it->done && it->held) {
            kvhk__put(&o, it->held_first, it->held_end);
            it->held = 0;
        }
    }
    return o.n;
}

size_t kvhk_extents_next(kvhk_extents *it, kvhk_extent *out, size_t capacity) {
    if (it == NULL || out == NULL) return 0;
    if ((uint64_t)it->runs.bytes * 8 > KVHK_WALK_BITS && it->volume_blocks > KVHK_WALK_BITS)
        return kvhk__extents_generic(it, out, capacity);
    return kvhk__best()->extents_next(it, out, capacity);
}

void kvhk_union(void *dst, const void *src, size_t bytes) {
    uint8_t *__restrict to = (uint8_t *)dst;
    const uint8_t *__restrict from = (const uint8_t *)src;
    size_t i;
    if (dst == src) return;
    for (i = 0; i < bytes; ++i) to[i] = (uint8_t)(to[i] | from[i]);
}

void kvhk_set_bits(void *bitmap, size_t bytes, uint64_t first, uint64_t end) {
    uint8_t *bits = (uint8_t *)bitmap;
    uint64_t first_byte, last_byte, i;
    uint8_t head, tail;
    if (end > (uint64_t)bytes * 8) end = (uint64_t)bytes * 8;
    if (first >= end) return;
    first_byte = first / 8;
    last_byte = (end - 1) / 8;
    head = (uint8_t)(0xFFu << (first % 8));
    tail = (uint8_t)(0xFFu >> (7 - (end - 1) % 8));
    if (first_byte == last_byte) {
        bits[first_byte] |= (uint8_t)(head & tail);
        return;
    }
    bits[first_byte] |= head;
    for (i = first_byte + 1; i < last_byte; ++i) bits[i] = 0xFF;
    bits[last_byte] |= tail;
}

int kvhk_convert_granularity(void *dst, size_t dst_bytes, uint32_t dst_granularity, const void *src,
                             size_t src_bytes, uint32_t src_granularity) {
    const uintptr_t d = (uintptr_t)dst, s = (uintptr_t)src;
    const uint64_t dst_bits = (uint64_t)dst_bytes * 8;
    uint64_t bounds[2 * KVHK_RUN_BATCH];
    kvhk_runs runs;
    size_t got, k, i;
    int status = KVHK_OK;
    if (dst_granularity == 0 || src_granularity == 0 || (dst == NULL && dst_bytes != 0) ||
        (src == NULL && src_bytes != 0))
        return KVHK_E_ARGUMENT;
    if (dst_bytes != 0 && src_bytes != 0 && d < s + src_bytes && s < d + dst_bytes) return KVHK_E_ARGUMENT;
    for (i = 0; i < dst_bytes; ++i) ((uint8_t *)dst)[i] = 0;
    kvhk_runs_begin(&runs, src, src_bytes);
    while ((got = kvhk_runs_next(&runs, bounds, KVHK_RUN_BATCH)) != 0) {
        for (k = 0; k < got; ++k) {
            /* Sectors [first, end) of the run, then the dst blocks that share one. */
            const uint64_t first = multiply(bounds[2 * k], src_granularity);
            const uint64_t end = multiply(bounds[2 * k + 1], src_granularity);
            const uint64_t to_first = first == KVHK_NO_BIT ? KVHK_NO_BIT : divide(first, dst_granularity, NULL);
            const uint64_t to_end = end == KVHK_NO_BIT ? KVHK_NO_BIT : divide_up(end, dst_granularity);
            if (to_end > dst_bits) status = KVHK_E_SPACE;
            kvhk_set_bits(dst, dst_bytes, to_first, to_end);
        }
    }
    return status;
}

uint64_t kvhk_count_bits(const void *bitmap, size_t bytes) {
    return bytes == 0 ? 0 : kvhk__best()->count_bits(bitmap, bytes);
}

uint64_t kvhk_count_bits_in(const void *bitmap, size_t bytes, uint64_t first, uint64_t end) {
    return bytes == 0 ? 0 : kvhk__best()->count_bits_in(bitmap, bytes, first, end);
}

void kvhk_count_between(const void *bitmap, size_t bytes, const uint64_t *bounds, size_t cells, uint64_t *counts) {
    kvhk__best()->count_between(bitmap, bytes, bounds, cells, counts);
}

uint64_t kvhk_count_and_not(const void *a, const void *b, size_t bytes) {
    return bytes == 0 ? 0 : kvhk__best()->count_and_not(a, b, bytes);
}

uint64_t kvhk_next_set_bit(const void *bitmap, size_t bytes, uint64_t from) {
    const uint8_t *bits = (const uint8_t *)bitmap;
    const size_t words = kvhk__words_of(bytes), whole = bytes / 8;
    size_t k;
    uint64_t word;
    if (from >= (uint64_t)bytes * 8) return KVHK_NO_BIT;
    k = (size_t)(from / 64);
    word = kvhk__word_at(bits, bytes, k) & kvhk__from_bit(from);
    if (word == 0) {
        /* Clear stretches four words at a time, then word by word. */
        ++k;
        while (k + 4 <= whole && (kvhk__load(bits + 8 * k) | kvhk__load(bits + 8 * k + 8) |
                                  kvhk__load(bits + 8 * k + 16) | kvhk__load(bits + 8 * k + 24)) == 0)
            k += 4;
        for (; k < words; ++k)
            if ((word = kvhk__word_at(bits, bytes, k)) != 0) break;
        if (k == words) return KVHK_NO_BIT;
    }
    return (uint64_t)k * 64 + kvhk__lowest(word);
}

/* The OR of 256 bytes at a time, tested once for them: a pending bitmap is
 * megabytes, and an exit in every word costs more than its reads. */
int kvhk_bitmap_clear(const void *bitmap, size_t bytes) {
    const uint8_t *bits = (const uint8_t *)bitmap;
    size_t i = 0, k;
    for (; i + 256 <= bytes; i += 256) {
        uint64_t any = 0;
        for (k = 0; k < 256; k += 8) any |= kvhk__load(bits + i + k);
        if (any != 0) return 0;
    }
    for (; i + 8 <= bytes; i += 8)
        if (kvhk__load(bits + i) != 0) return 0;
    for (; i < bytes; ++i)
        if (bits[i] != 0) return 0;
    return 1;
}

uint64_t kvhk_first_difference(const void *a, size_t a_bytes, const void *b, size_t b_bytes) {
    const size_t common = a_bytes < b_bytes ? a_bytes : b_bytes;
    const uint8_t *longer = (const uint8_t *)(a_bytes > b_bytes ? a : b);
    const size_t longer_bytes = a_bytes > b_bytes ? a_bytes : b_bytes;
    uint64_t bit = common == 0 ? KVHK_NO_BIT : kvhk__best()->first_difference(a, b, common);
    if (bit != KVHK_NO_BIT || longer_bytes == common) return bit;
    bit = kvhk_next_set_bit(longer + common, longer_bytes - common, 0);
    return bit == KVHK_NO_BIT ? bit : (uint64_t)common * 8 + bit;
}
