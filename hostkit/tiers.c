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

/* The x86 tiers this processor has, as bits 1 << tier. */
static unsigned x86_tiers(void) {
    unsigned a, b, c, d, tiers = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_POPCNT)) return 0;
    tiers |= 1u << KVHK_TIER_POPCNT;
    if (!(c & bit_OSXSAVE) || !os_saves_ymm() || __get_cpuid_max(0, NULL) < 7) return tiers;
    __cpuid_count(7, 0, a, b, c, d);
    if ((b & bit_AVX2) && (b & bit_BMI)) tiers |= 1u << KVHK_TIER_AVX2;
    return tiers;
}

/* Asked once: cpuid leaves a virtual machine's guest for its host, tens of
 * microseconds each time. Two threads that ask at once store the same
 * answer; bit 31 says it is known. */
static unsigned known_tiers;

static int has_tier(int tier) {
    unsigned tiers = __atomic_load_n(&known_tiers, __ATOMIC_RELAXED);
    if (tiers == 0) {
        tiers = x86_tiers() | 1u << 31;
        __atomic_store_n(&known_tiers, tiers, __ATOMIC_RELAXED);
    }
    return (tiers >> tier & 1u) != 0;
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
