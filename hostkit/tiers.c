/* Which tier runs: decided once, at the first call, by what the processor
 * and the OS offer. Two threads that decide at once store the same answer. */
#include "hostkit/bits.h"

#if defined(KVHK_X86)
#include <cpuid.h>

/* Whether the OS saves the vector registers AVX uses (XCR0 bits 1 and 2),
 * read with xgetbv (encoded by hand: the mnemonic needs the XSAVE target). */
static int os_saves_ymm(void) {
    uint32_t low, high;
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
    (void)high;
    return (low & 6u) == 6u;
}

static int has_tier(int tier) {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    if (!(c & bit_POPCNT)) return 0;
    if (tier == KVHK_TIER_POPCNT) return 1;
    if (!(c & bit_OSXSAVE) || !os_saves_ymm()) return 0;
    if (__get_cpuid_max(0, NULL) < 7) return 0;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_AVX2) && (b & bit_BMI);
}
#endif

const kvhk_kernels *kvhk_tier_kernels(int tier) {
    switch (tier) {
    case KVHK_TIER_PORTABLE: return &kvhk__portable;
#if defined(KVHK_X86)
    case KVHK_TIER_POPCNT: return has_tier(tier) ? &kvhk__popcnt : NULL;
    case KVHK_TIER_AVX2: return has_tier(tier) ? &kvhk__avx2 : NULL;
#endif
    default: return NULL;
    }
}

static const kvhk_kernels *chosen;

const kvhk_kernels *kvhk__best(void) {
    const kvhk_kernels *k = __atomic_load_n(&chosen, __ATOMIC_ACQUIRE);
    int tier;
    if (k != NULL) return k;
    for (tier = KVHK_TIER_COUNT - 1; (k = kvhk_tier_kernels(tier)) == NULL; --tier) {}
    __atomic_store_n(&chosen, k, __ATOMIC_RELEASE);
    return k;
}

int kvhk_best_tier(void) {
    const kvhk_kernels *best = kvhk__best();
    int tier;
    for (tier = 0; tier < KVHK_TIER_COUNT; ++tier)
        if (kvhk_tier_kernels(tier) == best) return tier;
    return KVHK_TIER_PORTABLE;
}
