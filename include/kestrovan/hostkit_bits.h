/* Kestrovan host library, its bit kernels: the bitmap work every backup host
 * does, in C (kestrovan/hostkit.h includes this header and the change
 * journal's).
 *
 * A changed-block bitmap as GetMonitorBitmap returns it: bit i is bit i % 8
 * of byte i / 8 and stands for block i, the `granularity` 512-byte sectors
 * from sector i * granularity on (MonitorBitmapInfo.driverDword1 gives the
 * granularity; GetVolumeLength and driverQword2 the volume's length in
 * 512-byte units, not bytes).
 *
 * The kernels are freestanding C: they call no platform and no C runtime,
 * allocate nothing, keep no state but the processor tier they pick once, and
 * link into MinGW hosts (libkestrovan_hostkit_bits.a) and hosts of the
 * platform's main compiler (kestrovan_hostkit_bits.lib) alike; the combined
 * library (kestrovan_hostkit) holds them too. Every function may be called
 * from any thread; a cursor belongs to one thread at a time.
 *
 * Pointers to bitmaps may be NULL when their byte count is 0; a bitmap needs
 * no alignment. Bit positions and counts are 64-bit. KVHK_NO_BIT stands for
 * "no such bit". */
#ifndef KESTROVAN_HOSTKIT_BITS_H
#define KESTROVAN_HOSTKIT_BITS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVHK_SECTOR_BYTES 512u
#define KVHK_NO_BIT UINT64_MAX

/* Status of the functions that can refuse their arguments. */
#define KVHK_OK 0
#define KVHK_E_ARGUMENT 1 /* a NULL pointer with a non-zero size, a granularity of 0 */
#define KVHK_E_SPACE 2    /* the output bitmap is too small to hold a set block */

/* ---- sizes ------------------------------------------------------------- */

/* Blocks of `granularity` sectors that cover a volume of `volume_bytes`
 * (a partial last sector and a partial last block count whole); 0 for a
 * granularity of 0. */
uint64_t kvhk_block_count(uint64_t volume_bytes, uint32_t granularity);

/* Bytes of a bitmap with a bit for each of `blocks` blocks. The macro is the
 * same rule as a constant expression, for code that sizes a buffer with it
 * or links no library (it reads `blocks` twice). */
#define KVHK_BITMAP_BYTES(blocks) ((blocks) / 8 + ((blocks) % 8 != 0))
uint64_t kvhk_bitmap_bytes(uint64_t blocks);

/* ---- extents of changed bytes ------------------------------------------ */

/* A stretch of the volume to copy: blocks [first_block, first_block + blocks)
 * and their bytes [offset, offset + length). length is cut at the volume's
 * end, so the last block of a volume whose size is not a multiple of the
 * block gives only the bytes that exist; it is never 0. With merging, an
 * extent spans the clear blocks it bridged. */
typedef struct kvhk_extent {
    uint64_t first_block;
    uint64_t blocks;
    uint64_t offset; /* bytes */
    uint64_t length; /* bytes */
} kvhk_extent;

/* Resumable scan for runs of set bits (kvhk_runs_begin, kvhk_runs_next).
 * The fields are the library's; hosts only allocate the struct. */
typedef struct kvhk_runs {
    const uint8_t *bits;
    size_t bytes;
    size_t word;      /* the next word to read */
    uint64_t pending; /* bounds of word `word - 1` not handed out yet */
    uint64_t open;    /* start of a run whose end is not known yet, or KVHK_NO_BIT */
    int finished;
} kvhk_runs;

/* Resumable extent walk (kvhk_extents_begin, kvhk_extents_next). The fields
 * are the library's; hosts only allocate the struct (on the stack is fine,
 * it is small). */
typedef struct kvhk_extents {
    kvhk_runs runs;
    uint64_t block_bytes;
    uint64_t volume_bytes;
    uint64_t volume_blocks;
    uint64_t merge_gap;
    uint64_t held_first, held_end; /* the extent being grown, while `held` */
    int held;
    int done;
} kvhk_extents;

/* Starts a walk over the extents of `bitmap` (`bytes` bytes, blocks of
 * `granularity` sectors) on a volume of `volume_bytes` bytes. GetVolumeLength
 * and MonitorBitmapInfo.driverQword2 give the length in 512-byte units: pass
 * that length times KVHK_SECTOR_BYTES, or every block past the first 1/512 of
 * the volume counts as past its end and is dropped. Runs of set blocks
 * separated by at most `merge_gap` clear blocks come out as one extent
 * (0: every run its own extent; a larger gap trades bytes read for fewer,
 * larger reads). Blocks at or past the volume's end are never reported, set
 * or not. The bitmap must stay unchanged until the walk ends.
 * KVHK_E_ARGUMENT for a NULL cursor, a NULL bitmap of non-zero size or a
 * granularity of 0. */
int kvhk_extents_begin(kvhk_extents *it, const void *bitmap, size_t bytes, uint32_t granularity,
                       uint64_t volume_bytes, uint64_t merge_gap);

/* Writes up to `capacity` of the next extents, in volume order, to `out` and
 * returns how many; 0 (for a capacity above 0) means the walk is over, and
 * every later call returns 0. Memory stays at the caller's array whatever the
 * bitmap's size; an array of a few hundred extents keeps the walk at the
 * speed of one pass over the bitmap. */
size_t kvhk_extents_next(kvhk_extents *it, kvhk_extent *out, size_t capacity);

/* The lower-level scan: runs of set bits over the whole bitmap, bits past its
 * end clear. kvhk_runs_next writes up to `capacity` runs as pairs of bit
 * positions, run k being bits [bounds[2k], bounds[2k + 1]) (so `bounds` holds
 * 2 * capacity values), and returns how many; 0 means the scan is over. */
void kvhk_runs_begin(kvhk_runs *it, const void *bitmap, size_t bytes);
size_t kvhk_runs_next(kvhk_runs *it, uint64_t *bounds, size_t capacity);

/* ---- bit operations ---------------------------------------------------- */

/* dst |= src over `bytes` bytes: the changes of two bitmaps of the same
 * volume and granularity. dst and src may be the same; they must not
 * overlap otherwise. */
void kvhk_union(void *dst, const void *src, size_t bytes);

/* Sets bits [first, end) of a bitmap of `bytes` bytes; the part past the
 * bitmap's end is ignored. */
void kvhk_set_bits(void *bitmap, size_t bytes, uint64_t first, uint64_t end);

/* Rewrites `dst` (`dst_bytes`, blocks of `dst_granularity` sectors) as the
 * blocks of `src` (`src_bytes`, `src_granularity`): a dst block is set when
 * any src block that shares a sector with it is set. Coarser, that is the OR
 * of each group; finer, each block is replicated; granularities that are not
 * multiples of each other work the same way. No set block is ever lost:
 * KVHK_E_SPACE (dst then holds what fitted) when a set src block reaches past
 * dst's end; size dst with kvhk_bitmap_bytes(kvhk_block_count(volume, g)).
 * KVHK_E_ARGUMENT for a granularity of 0, a NULL bitmap of non-zero size or
 * dst overlapping src. */
int kvhk_convert_granularity(void *dst, size_t dst_bytes, uint32_t dst_granularity, const void *src,
                             size_t src_bytes, uint32_t src_granularity);

/* Set bits of a bitmap of `bytes` bytes. */
uint64_t kvhk_count_bits(const void *bitmap, size_t bytes);

/* Set bits among [first, end); bits past the bitmap's end count as clear, so
 * any range is valid (first >= end counts 0). */
uint64_t kvhk_count_bits_in(const void *bitmap, size_t bytes, uint64_t first, uint64_t end);

/* counts[i] = set bits among [bounds[i], bounds[i + 1]) for i < cells, in one
 * pass: bounds (cells + 1 values) must never decrease. Bits past the end
 * count as clear. For a picture of the volume, say. */
void kvhk_count_between(const void *bitmap, size_t bytes, const uint64_t *bounds, size_t cells, uint64_t *counts);

/* Bits set in `a` and clear in `b`, both of `bytes` bytes: blocks of one
 * bitmap the other misses. */
uint64_t kvhk_count_and_not(const void *a, const void *b, size_t bytes);

/* The first bit in which two bitmaps differ, or KVHK_NO_BIT when they are
 * equal. Bitmaps of different sizes compare as if the shorter one were
 * padded with clear bits to the longer's size, so a set bit in the longer
 * one's tail is a difference. */
uint64_t kvhk_first_difference(const void *a, size_t a_bytes, const void *b, size_t b_bytes);

/* The first set bit at or after `from`, or KVHK_NO_BIT. */
uint64_t kvhk_next_set_bit(const void *bitmap, size_t bytes, uint64_t from);

/* 1 when no bit of a bitmap of `bytes` bytes is set (nothing changed), else
 * 0; a bitmap of 0 bytes is clear. */
int kvhk_bitmap_clear(const void *bitmap, size_t bytes);

/* ---- processor tiers --------------------------------------------------- */

/* The counting, scanning and comparing kernels exist in tiers, picked once by
 * what the processor has; the functions above use the best. A tier's table
 * lets tests and benchmarks call one by name. */
#define KVHK_TIER_PORTABLE 0 /* any processor */
#define KVHK_TIER_POPCNT 1   /* x86 with POPCNT */
#define KVHK_TIER_AVX2 2     /* x86 with AVX2, POPCNT and BMI1, and an OS that saves the vector state */
#define KVHK_TIER_COUNT 3

/* Same contracts as the functions of the same names above (first_difference
 * on two bitmaps of the same size). */
typedef struct kvhk_kernels {
    const char *name; /* "portable", "popcnt", "avx2" */
    uint64_t (*count_bits)(const void *bitmap, size_t bytes);
    uint64_t (*count_bits_in)(const void *bitmap, size_t bytes, uint64_t first, uint64_t end);
    void (*count_between)(const void *bitmap, size_t bytes, const uint64_t *bounds, size_t cells, uint64_t *counts);
    uint64_t (*count_and_not)(const void *a, const void *b, size_t bytes);
    size_t (*runs_next)(kvhk_runs *it, uint64_t *bounds, size_t capacity);
    uint64_t (*first_difference)(const void *a, const void *b, size_t bytes);
    size_t (*extents_next)(kvhk_extents *it, kvhk_extent *out, size_t capacity);
} kvhk_kernels;

/* The kernels of `tier`, or NULL when this processor (or this build) lacks
 * it. */
const kvhk_kernels *kvhk_tier_kernels(int tier);

/* The tier the library uses. */
int kvhk_best_tier(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVAN_HOSTKIT_BITS_H */
