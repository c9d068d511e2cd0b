/* The portable tier: any processor, population counts by arithmetic. */
#include "hostkit/bits.h"
#include "hostkit/walk.h"

/* Four sums, so that the additions do not wait on each other. */
KVHK_INLINE uint64_t count_words(const uint8_t *a, const uint8_t *b, size_t words) {
    uint64_t n0 = 0, n1 = 0, n2 = 0, n3 = 0;
    size_t k = 0;
    /* A null b means a plain count. KVHK_COUNT_WORDS passes the literal NULL, so once inlined the
       test can be settled at compile time. */
    if (b == NULL) {
        /* Written as k + 4 <= words because words - 4 would wrap around for fewer than four words. */
        for (; k + 4 <= words; k += 4) {
            n0 += kvhk__pop_portable(kvhk__load(a + 8 * k));
            n1 += kvhk__pop_portable(kvhk__load(a + 8 * k + 8));
            n2 += kvhk__pop_portable(kvhk__load(a + 8 * k + 16));
            n3 += kvhk__pop_portable(kvhk__load(a + 8 * k + 24));
        }
        /* The up to three words left over: of 10, the loop above takes 0 to 7 and this one 8 and
           9. */
        for (; k < words; ++k) n0 += kvhk__pop_portable(kvhk__load(a + 8 * k));
    } else {
        for (; k + 4 <= words; k += 4) {
            n0 += kvhk__pop_portable(kvhk__load(a + 8 * k) & ~kvhk__load(b + 8 * k));
            n1 += kvhk__pop_portable(kvhk__load(a + 8 * k + 8) & ~kvhk__load(b + 8 * k + 8));
            n2 += kvhk__pop_portable(kvhk__load(a + 8 * k + 16) & ~kvhk__load(b + 8 * k + 16));
            n3 += kvhk__pop_portable(kvhk__load(a + 8 * k + 24) & ~kvhk__load(b + 8 * k + 24));
        }
        for (; k < words; ++k) n0 += kvhk__pop_portable(kvhk__load(a + 8 * k) & ~kvhk__load(b + 8 * k));
    }
    return n0 + n1 + n2 + n3;
}

#if defined(KVHK_32BIT)
/* The template supplies no default for this on 32-bit targets, and its marked_parts needs masks of
   32-bit parts. */
#define KVHK_MARK_PARTS(bits, first, n, masks) kvhk__mark_parts((bits), (first), (n), (masks))
#define KVHK_POP_PART(x) kvhk__pop_portable(x)
#endif
/* Pasted into each name, so the table becomes kvhk__portable, which kvhk_tier_kernels returns. */
#define KVHK_TIER portable
#define KVHK_TIER_NAME "portable"
#define KVHK_TARGET
#define KVHK_POP(x) kvhk__pop_portable(x)
#define KVHK_COUNT_WORDS(a, n) count_words((a), NULL, (n))
#define KVHK_COUNT_AND_NOT_WORDS(a, b, n) count_words((a), (b), (n))
#define KVHK_MARK(bits, first, n, masks) kvhk__mark_words((bits), (first), (n), (masks))
/* May stop early: first_difference compares word by word from there. */
#define KVHK_SKIP_EQUAL(a, b, k, whole) kvhk__skip_equal_words((a), (b), (k), (whole))
#include "hostkit/kernels_tpl.h"
