#include "refdriver/bitmap_bits.h"

#include <algorithm>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kvref {

namespace {

// Forced inline: the helpers then take the instruction set of the function
// they are built into (see the counting loops below).
#define KVREF_INLINE inline __attribute__((always_inline))

KVREF_INLINE uint64_t Load(const uint8_t *p) {
    uint64_t word;
    memcpy(&word, p, sizeof word);
    return word;
}

// Word k of a bitmap of `bytes` bytes; the missing bytes of a partial last word read as zero.
KVREF_INLINE uint64_t WordAt(const uint8_t *bits, size_t bytes, size_t k) {
    const size_t at = k * 8;
    if (bytes - at >= 8) return Load(bits + at);
    uint64_t word = 0;
    memcpy(&word, bits + at, bytes - at);
    return word;
}

size_t WordsOf(size_t bytes) { return bytes / 8 + (bytes % 8 != 0); }

// Bits [from % 64, 63] of a word.
KVREF_INLINE uint64_t FromBit(uint64_t from) { return ~uint64_t{0} << (from % 64); }

unsigned LowestBit(uint64_t word) { return static_cast<unsigned>(__builtin_ctzll(word)); }

KVREF_INLINE uint64_t PopWord(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (x * 0x0101010101010101ull) >> 56;
}

// The counting loops are built once per instruction set: the build targets
// the base x86 set, which has no population count, while most processors this
// runs on have one (POPCNT), and many can count 32 bytes at once (AVX2).
// Which one runs is decided once, at the first count.
struct PortablePop {
    KVREF_INLINE static uint64_t Pop(uint64_t x) { return PopWord(x); }
};

// a, or a & ~b when b is given: the words of a bitmap, or of a difference.
struct Plain {
    KVREF_INLINE static uint64_t At(const uint8_t *a, const uint8_t *, size_t i) { return Load(a + 8 * i); }
};
struct AndNot {
    KVREF_INLINE static uint64_t At(const uint8_t *a, const uint8_t *b, size_t i) { return Load(a + 8 * i) & ~Load(b + 8 * i); }
};

template <class P, class W>
KVREF_INLINE uint64_t CountWordsWith(const uint8_t *a, const uint8_t *b, size_t words) {
    // Four sums, so that the additions do not wait on each other.
    uint64_t n0 = 0, n1 = 0, n2 = 0, n3 = 0;
    size_t k = 0;
    for (; k + 4 <= words; k += 4) {
        n0 += P::Pop(W::At(a, b, k));
        n1 += P::Pop(W::At(a, b, k + 1));
        n2 += P::Pop(W::At(a, b, k + 2));
        n3 += P::Pop(W::At(a, b, k + 3));
    }
    for (; k < words; ++k) n0 += P::Pop(W::At(a, b, k));
    return n0 + n1 + n2 + n3;
}

// Set bits among [first, end) with end <= bytes * 8 and first < end; the
// words between the two ends are counted by `middle`.
template <class P>
KVREF_INLINE uint64_t CountRangeWith(const uint8_t *bits, size_t bytes, uint64_t first, uint64_t end,
                                     uint64_t (*middle)(const uint8_t *, const uint8_t *, size_t)) {
    const size_t firstWord = static_cast<size_t>(first / 64), lastWord = static_cast<size_t>((end - 1) / 64);
    const uint64_t head = FromBit(first), tail = ~uint64_t{0} >> (63 - (end - 1) % 64);
    if (firstWord == lastWord) return P::Pop(WordAt(bits, bytes, firstWord) & head & tail);
    return P::Pop(WordAt(bits, bytes, firstWord) & head) + P::Pop(WordAt(bits, bytes, lastWord) & tail) +
           middle(bits + (firstWord + 1) * 8, nullptr, lastWord - firstWord - 1);
}

// counts[i] = set bits among [bounds[i], bounds[i + 1]), bounds ascending:
// one walk over the words, counting up to each bound in turn.
template <class P>
KVREF_INLINE void CountBetweenWith(const uint8_t *bits, size_t bytes, const uint64_t *bounds, size_t cells,
                                   uint64_t *counts, uint64_t (*stretch)(const uint8_t *, const uint8_t *, size_t)) {
    const uint64_t end = static_cast<uint64_t>(bytes) * 8;
    const size_t whole = bytes / 8;
    size_t word = 0;     // words [0, word) are counted in `below`
    uint64_t below = 0;
    uint64_t previous = 0; // set bits below bounds[i]
    for (size_t i = 0; i <= cells; ++i) {
        const uint64_t at = std::min(bounds[i], end);
        const size_t target = static_cast<size_t>(at / 64);
        const size_t upTo = std::min(target, whole);
        if (upTo > word) {
            below += upTo - word >= 16 ? stretch(bits + 8 * word, nullptr, upTo - word)
                                       : CountWordsWith<P, Plain>(bits + 8 * word, nullptr, upTo - word);
            word = upTo;
        }
        uint64_t here = below;
        if (at % 64 != 0) here += P::Pop(WordAt(bits, bytes, target) & ~FromBit(at));
        if (i > 0) counts[i - 1] = here - previous;
        previous = here;
    }
}

uint64_t CountPlainPortable(const uint8_t *a, const uint8_t *, size_t words) {
    return CountWordsWith<PortablePop, Plain>(a, nullptr, words);
}
uint64_t CountAndNotPortable(const uint8_t *a, const uint8_t *b, size_t words) {
    return CountWordsWith<PortablePop, AndNot>(a, b, words);
}
uint64_t CountRangePortable(const uint8_t *bits, size_t bytes, uint64_t first, uint64_t end) {
    return CountRangeWith<PortablePop>(bits, bytes, first, end, CountPlainPortable);
}

void CountBetweenPortable(const uint8_t *bits, size_t bytes, const uint64_t *bounds, size_t cells,
                          uint64_t *counts) {
    CountBetweenWith<PortablePop>(bits, bytes, bounds, cells, counts, CountPlainPortable);
}

struct Counters {
    uint64_t (*plain)(const uint8_t *, const uint8_t *, size_t);
    uint64_t (*andNot)(const uint8_t *, const uint8_t *, size_t);
    uint64_t (*range)(const uint8_t *, size_t, uint64_t, uint64_t);
    void (*between)(const uint8_t *, size_t, const uint64_t *, size_t, uint64_t *);
};

#if defined(__GNUC__) && defined(__x86_64__)
#define KVREF_X86_COUNTERS 1

// The instruction where the surrounding function is built for it.
struct HardwarePop {
    KVREF_INLINE static uint64_t Pop(uint64_t x) { return static_cast<uint64_t>(__builtin_popcountll(x)); }
};

// The counting kernels' word loop: eight sums, and the instruction on a
// register of its own. For __builtin_popcountll the compilers clear the
// destination first (a false dependency of some Intel parts), an instruction
// per word that cost a quarter of the count here. Only called where the
// processor has popcnt.
template <class W>
KVREF_INLINE uint64_t PopcntWords(const uint8_t *a, const uint8_t *b, size_t words) {
    auto pop = [](uint64_t x) {
        __asm__("popcnt %0, %0" : "+r"(x));
        return x;
    };
    uint64_t n0 = 0, n1 = 0, n2 = 0, n3 = 0, n4 = 0, n5 = 0, n6 = 0, n7 = 0;
    size_t k = 0;
    for (; k + 8 <= words; k += 8) {
        n0 += pop(W::At(a, b, k));
        n1 += pop(W::At(a, b, k + 1));
        n2 += pop(W::At(a, b, k + 2));
        n3 += pop(W::At(a, b, k + 3));
        n4 += pop(W::At(a, b, k + 4));
        n5 += pop(W::At(a, b, k + 5));
        n6 += pop(W::At(a, b, k + 6));
        n7 += pop(W::At(a, b, k + 7));
    }
    for (; k < words; ++k) n0 += pop(W::At(a, b, k));
    return ((n0 + n1) + (n2 + n3)) + ((n4 + n5) + (n6 + n7));
}

__attribute__((target("popcnt"))) uint64_t CountPlainPopcnt(const uint8_t *a, const uint8_t *, size_t words) {
    return PopcntWords<Plain>(a, nullptr, words);
}
__attribute__((target("popcnt"))) uint64_t CountAndNotPopcnt(const uint8_t *a, const uint8_t *b, size_t words) {
    return PopcntWords<AndNot>(a, b, words);
}
__attribute__((target("popcnt"))) uint64_t CountRangePopcnt(const uint8_t *bits, size_t bytes, uint64_t first,
                                                            uint64_t end) {
    return CountRangeWith<HardwarePop>(bits, bytes, first, end, CountPlainPopcnt);
}
__attribute__((target("popcnt"))) void CountBetweenPopcnt(const uint8_t *bits, size_t bytes, const uint64_t *bounds,
                                                          size_t cells, uint64_t *counts) {
    CountBetweenWith<HardwarePop>(bits, bytes, bounds, cells, counts, CountPlainPopcnt);
}

#define KVREF_AVX2 __attribute__((target("avx2,popcnt")))

// Bit counts of a vector's bytes by a nibble table, summed into its four 64-bit lanes.
KVREF_INLINE KVREF_AVX2 __m256i LaneCounts(__m256i v) {
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                           2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(v, low)),
                                          _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
    return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

// A carry-save adder: a + b + c as *high * 2 + *low, bit by bit.
KVREF_INLINE KVREF_AVX2 void CarrySave(__m256i *high, __m256i *low, __m256i a, __m256i b, __m256i c) {
    const __m256i u = _mm256_xor_si256(a, b);
    *high = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(u, c));
    *low = _mm256_xor_si256(u, c);
}

// Blocks of 16 vectors (64 words) through a tree of carry-save adders
// (Harley-Seal): the bits end up in counters of weight 1, 2, 4, 8 and 16, and
// only the 16s are counted each block, by the nibble table. So there are few
// shuffles, which cost most where 256-bit operations are split in two (the
// nibble table alone was slower than popcnt there). The rest go by popcnt.
template <bool kAndNot>
KVREF_AVX2 uint64_t CountAvx2(const uint8_t *a, const uint8_t *b, size_t words) {
    auto vectorAt = [a, b](size_t v) KVREF_AVX2 {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + 32 * v));
        return kAndNot ? _mm256_andnot_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + 32 * v)), x) : x;
    };
    const __m256i zero = _mm256_setzero_si256();
    __m256i total = zero, ones = zero, twos = zero, fours = zero, eights = zero;
    __m256i twosA, twosB, foursA, foursB, eightsA, eightsB, sixteens;
    const size_t blocks = words / 64;
    for (size_t v = 0; v < blocks * 16; v += 16) {
        CarrySave(&twosA, &ones, ones, vectorAt(v), vectorAt(v + 1));
        CarrySave(&twosB, &ones, ones, vectorAt(v + 2), vectorAt(v + 3));
        CarrySave(&foursA, &twos, twos, twosA, twosB);
        CarrySave(&twosA, &ones, ones, vectorAt(v + 4), vectorAt(v + 5));
        CarrySave(&twosB, &ones, ones, vectorAt(v + 6), vectorAt(v + 7));
        CarrySave(&foursB, &twos, twos, twosA, twosB);
        CarrySave(&eightsA, &fours, fours, foursA, foursB);
        CarrySave(&twosA, &ones, ones, vectorAt(v + 8), vectorAt(v + 9));
        CarrySave(&twosB, &ones, ones, vectorAt(v + 10), vectorAt(v + 11));
        CarrySave(&foursA, &twos, twos, twosA, twosB);
        CarrySave(&twosA, &ones, ones, vectorAt(v + 12), vectorAt(v + 13));
        CarrySave(&twosB, &ones, ones, vectorAt(v + 14), vectorAt(v + 15));
        CarrySave(&foursB, &twos, twos, twosA, twosB);
        CarrySave(&eightsB, &fours, fours, foursA, foursB);
        CarrySave(&sixteens, &eights, eights, eightsA, eightsB);
        total = _mm256_add_epi64(total, LaneCounts(sixteens));
    }
    total = _mm256_slli_epi64(total, 4);
    total = _mm256_add_epi64(total, _mm256_slli_epi64(LaneCounts(eights), 3));
    total = _mm256_add_epi64(total, _mm256_slli_epi64(LaneCounts(fours), 2));
    total = _mm256_add_epi64(total, _mm256_slli_epi64(LaneCounts(twos), 1));
    total = _mm256_add_epi64(total, LaneCounts(ones));
    uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes), total);
    const size_t done = blocks * 64;
    const uint64_t rest = kAndNot ? PopcntWords<AndNot>(a + 8 * done, b + 8 * done, words - done)
                                  : PopcntWords<Plain>(a + 8 * done, nullptr, words - done);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3] + rest;
}

// Up to a few blocks popcnt is as fast, without the final sums of the counters.
constexpr size_t kFewWords = 256;
__attribute__((target("avx2,popcnt"))) uint64_t CountPlainAvx2(const uint8_t *a, const uint8_t *, size_t words) {
    return words < kFewWords ? PopcntWords<Plain>(a, nullptr, words) : CountAvx2<false>(a, nullptr, words);
}
__attribute__((target("avx2,popcnt"))) uint64_t CountAndNotAvx2(const uint8_t *a, const uint8_t *b, size_t words) {
    return words < kFewWords ? PopcntWords<AndNot>(a, b, words) : CountAvx2<true>(a, b, words);
}
__attribute__((target("avx2,popcnt"))) uint64_t CountRangeAvx2(const uint8_t *bits, size_t bytes, uint64_t first,
                                                               uint64_t end) {
    return CountRangeWith<HardwarePop>(bits, bytes, first, end, CountPlainAvx2);
}
__attribute__((target("avx2,popcnt"))) void CountBetweenAvx2(const uint8_t *bits, size_t bytes, const uint64_t *bounds,
                                                             size_t cells, uint64_t *counts) {
    CountBetweenWith<HardwarePop>(bits, bytes, bounds, cells, counts, CountPlainAvx2);
}
#endif

Counters PickCounters() {
#if defined(KVREF_X86_COUNTERS)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
        return Counters{CountPlainAvx2, CountAndNotAvx2, CountRangeAvx2, CountBetweenAvx2};
    if (__builtin_cpu_supports("popcnt"))
        return Counters{CountPlainPopcnt, CountAndNotPopcnt, CountRangePopcnt, CountBetweenPopcnt};
#endif
    return Counters{CountPlainPortable, CountAndNotPortable, CountRangePortable, CountBetweenPortable};
}

const Counters &Count() {
    static const Counters counters = PickCounters();
    return counters;
}

} // namespace

void SetBitRange(uint8_t *bits, uint64_t first, uint64_t last) {
    const uint64_t firstByte = first / 8, lastByte = last / 8;
    const uint8_t head = static_cast<uint8_t>(0xFFu << (first % 8));
    const uint8_t tail = static_cast<uint8_t>(0xFFu >> (7 - last % 8));
    if (firstByte == lastByte) {
        bits[firstByte] |= head & tail;
        return;
    }
    bits[firstByte] |= head;
    memset(bits + firstByte + 1, 0xFF, static_cast<size_t>(lastByte - firstByte - 1));
    bits[lastByte] |= tail;
}

uint64_t CountSetBits(const uint8_t *bits, size_t bytes) {
    const size_t whole = bytes / 8;
    uint64_t n = Count().plain(bits, nullptr, whole);
    if (whole * 8 != bytes) n += PopWord(WordAt(bits, bytes, whole));
    return n;
}

uint64_t CountSetBitsIn(const uint8_t *bits, size_t bytes, uint64_t first, uint64_t end) {
    end = std::min<uint64_t>(end, static_cast<uint64_t>(bytes) * 8);
    if (first >= end) return 0;
    // The words strictly between the ends are whole: the last holds bit end - 1 < bytes * 8.
    return Count().range(bits, bytes, first, end);
}

void CountSetBitsBetween(const uint8_t *bits, size_t bytes, const uint64_t *bounds, size_t cells, uint64_t *counts) {
    if (cells != 0) Count().between(bits, bytes, bounds, cells, counts);
}

uint64_t CountSetAndClear(const uint8_t *a, const uint8_t *b, size_t bytes) {
    const size_t whole = bytes / 8;
    uint64_t n = Count().andNot(a, b, whole);
    if (whole * 8 != bytes) n += PopWord(WordAt(a, bytes, whole) & ~WordAt(b, bytes, whole));
    return n;
}

uint64_t NextSetBit(const uint8_t *bits, size_t bytes, uint64_t from) {
    if (from >= static_cast<uint64_t>(bytes) * 8) return kNoBit;
    const size_t words = WordsOf(bytes), whole = bytes / 8;
    size_t k = static_cast<size_t>(from / 64);
    uint64_t word = WordAt(bits, bytes, k) & FromBit(from);
    if (word == 0) {
        // Clear stretches four words at a time, then word by word.
        ++k;
        while (k + 4 <= whole && (Load(bits + 8 * k) | Load(bits + 8 * k + 8) | Load(bits + 8 * k + 16) |
                                  Load(bits + 8 * k + 24)) == 0)
            k += 4;
        for (; k < words; ++k)
            if ((word = WordAt(bits, bytes, k)) != 0) break;
        if (k == words) return kNoBit;
    }
    return static_cast<uint64_t>(k) * 64 + LowestBit(word);
}

uint64_t NextClearBit(const uint8_t *bits, size_t bytes, uint64_t from) {
    const uint64_t end = static_cast<uint64_t>(bytes) * 8;
    if (from >= end) return end;
    const size_t words = WordsOf(bytes), whole = bytes / 8;
    size_t k = static_cast<size_t>(from / 64);
    // A partial last word reads zeros past the end, which end the run there.
    uint64_t word = ~WordAt(bits, bytes, k) & FromBit(from);
    if (word == 0) {
        ++k;
        while (k + 4 <= whole && (Load(bits + 8 * k) & Load(bits + 8 * k + 8) & Load(bits + 8 * k + 16) &
                                  Load(bits + 8 * k + 24)) == ~uint64_t{0})
            k += 4;
        for (; k < words; ++k)
            if ((word = ~WordAt(bits, bytes, k)) != 0) break;
        if (k == words) return end;
    }
    return std::min(end, static_cast<uint64_t>(k) * 64 + LowestBit(word));
}

uint64_t FirstDifferentBit(const uint8_t *a, const uint8_t *b, size_t bytes) {
    const size_t words = WordsOf(bytes), whole = bytes / 8;
    // Equal stretches four words at a time, then word by word.
    size_t k = 0;
    auto differ = [a, b](size_t at) { return Load(a + at) ^ Load(b + at); };
    while (k + 4 <= whole && (differ(8 * k) | differ(8 * k + 8) | differ(8 * k + 16) | differ(8 * k + 24)) == 0) k += 4;
    for (; k < words; ++k) {
        const uint64_t differ = WordAt(a, bytes, k) ^ WordAt(b, bytes, k);
        if (differ != 0) return static_cast<uint64_t>(k) * 64 + LowestBit(differ);
    }
    return kNoBit;
}

void ClearTaken(uint8_t *live, const uint8_t *snapshot, const uint8_t *keep, size_t bytes) {
    // A plain loop over restrict pointers, which the compiler turns into vector
    // code; byte stores through a member would reload every pointer after each.
    uint8_t *__restrict out = live;
    const uint8_t *__restrict taken = snapshot;
    const uint8_t *__restrict again = keep;
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(out[i] & ~(taken[i] & ~again[i]));
}

} // namespace kvref
