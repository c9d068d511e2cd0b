#include "refdriver/bitmap_bits.h"

#include <algorithm>

namespace kvref {

namespace {

uint64_t Load(const uint8_t *p) {
    uint64_t word;
    memcpy(&word, p, sizeof word);
    return word;
}

void Store(uint8_t *p, uint64_t word) { memcpy(p, &word, sizeof word); }

// Word k of a bitmap of `bytes` bytes; the missing bytes of a partial last word read as zero.
uint64_t WordAt(const uint8_t *bits, size_t bytes, size_t k) {
    const size_t at = k * 8;
    if (bytes - at >= 8) return Load(bits + at);
    uint64_t word = 0;
    memcpy(&word, bits + at, bytes - at);
    return word;
}

size_t WordsOf(size_t bytes) { return bytes / 8 + (bytes % 8 != 0); }

// Bits [from % 64, 63] of a word.
uint64_t FromBit(uint64_t from) { return ~uint64_t{0} << (from % 64); }

unsigned LowestBit(uint64_t word) { return static_cast<unsigned>(__builtin_ctzll(word)); }

uint64_t PopWord(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (x * 0x0101010101010101ull) >> 56;
}

// The counting loops, once with the processor's own population count where it
// has one (most x86 processors; the build targets the base instruction set)
// and once without. kAndNot counts a & ~b, else a.
template <bool kAndNot>
uint64_t CountWordsPortable(const uint8_t *a, const uint8_t *b, size_t words) {
    uint64_t n = 0;
    for (size_t k = 0; k < words; ++k) n += PopWord(kAndNot ? Load(a + 8 * k) & ~Load(b + 8 * k) : Load(a + 8 * k));
    return n;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
template <bool kAndNot>
__attribute__((target("popcnt"))) uint64_t CountWordsPopcnt(const uint8_t *a, const uint8_t *b, size_t words) {
    // Four sums, so that the additions do not wait on each other.
    uint64_t n0 = 0, n1 = 0, n2 = 0, n3 = 0;
    size_t k = 0;
    auto word = [&](size_t i) { return kAndNot ? Load(a + 8 * i) & ~Load(b + 8 * i) : Load(a + 8 * i); };
    for (; k + 4 <= words; k += 4) {
        n0 += static_cast<uint64_t>(__builtin_popcountll(word(k)));
        n1 += static_cast<uint64_t>(__builtin_popcountll(word(k + 1)));
        n2 += static_cast<uint64_t>(__builtin_popcountll(word(k + 2)));
        n3 += static_cast<uint64_t>(__builtin_popcountll(word(k + 3)));
    }
    for (; k < words; ++k) n0 += static_cast<uint64_t>(__builtin_popcountll(word(k)));
    return n0 + n1 + n2 + n3;
}

bool HasPopcnt() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
}
#else
template <bool kAndNot>
uint64_t CountWordsPopcnt(const uint8_t *a, const uint8_t *b, size_t words) {
    return CountWordsPortable<kAndNot>(a, b, words);
}
bool HasPopcnt() { return false; }
#endif

template <bool kAndNot>
uint64_t CountWords(const uint8_t *a, const uint8_t *b, size_t words) {
    static const bool popcnt = HasPopcnt();
    return popcnt ? CountWordsPopcnt<kAndNot>(a, b, words) : CountWordsPortable<kAndNot>(a, b, words);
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
    uint64_t n = CountWords<false>(bits, nullptr, whole);
    if (whole * 8 != bytes) n += PopWord(WordAt(bits, bytes, whole));
    return n;
}

uint64_t CountSetBitsIn(const uint8_t *bits, size_t bytes, uint64_t first, uint64_t end) {
    end = std::min<uint64_t>(end, static_cast<uint64_t>(bytes) * 8);
    if (first >= end) return 0;
    const size_t firstWord = static_cast<size_t>(first / 64), lastWord = static_cast<size_t>((end - 1) / 64);
    const uint64_t head = FromBit(first), tail = ~uint64_t{0} >> (63 - (end - 1) % 64);
    if (firstWord == lastWord) return PopWord(WordAt(bits, bytes, firstWord) & head & tail);
    uint64_t n = PopWord(WordAt(bits, bytes, firstWord) & head) + PopWord(WordAt(bits, bytes, lastWord) & tail);
    // Words strictly between are whole: the last word holds bit end - 1 < bytes * 8.
    n += CountWords<false>(bits + (firstWord + 1) * 8, nullptr, lastWord - firstWord - 1);
    return n;
}

uint64_t CountSetAndClear(const uint8_t *a, const uint8_t *b, size_t bytes) {
    const size_t whole = bytes / 8;
    uint64_t n = CountWords<true>(a, b, whole);
    if (whole * 8 != bytes) n += PopWord(WordAt(a, bytes, whole) & ~WordAt(b, bytes, whole));
    return n;
}

uint64_t NextSetBit(const uint8_t *bits, size_t bytes, uint64_t from) {
    const size_t words = WordsOf(bytes);
    size_t k = static_cast<size_t>(from / 64);
    if (from >= static_cast<uint64_t>(bytes) * 8) return kNoBit;
    uint64_t word = WordAt(bits, bytes, k) & FromBit(from);
    while (word == 0) {
        if (++k == words) return kNoBit;
        word = WordAt(bits, bytes, k);
    }
    return static_cast<uint64_t>(k) * 64 + LowestBit(word);
}

uint64_t NextClearBit(const uint8_t *bits, size_t bytes, uint64_t from) {
    const uint64_t end = static_cast<uint64_t>(bytes) * 8;
    const size_t words = WordsOf(bytes);
    size_t k = static_cast<size_t>(from / 64);
    if (from >= end) return end;
    // A partial last word reads zeros past the end, which end the run there.
    uint64_t word = ~WordAt(bits, bytes, k) & FromBit(from);
    while (word == 0) {
        if (++k == words) return end;
        word = ~WordAt(bits, bytes, k);
    }
    return std::min(end, static_cast<uint64_t>(k) * 64 + LowestBit(word));
}

uint64_t FirstDifferentBit(const uint8_t *a, const uint8_t *b, size_t bytes) {
    const size_t words = WordsOf(bytes);
    for (size_t k = 0; k < words; ++k) {
        const uint64_t differ = WordAt(a, bytes, k) ^ WordAt(b, bytes, k);
        if (differ != 0) return static_cast<uint64_t>(k) * 64 + LowestBit(differ);
    }
    return kNoBit;
}

void ClearTaken(uint8_t *live, const uint8_t *snapshot, const uint8_t *keep, size_t bytes, size_t keepFrom,
                size_t keepTo) {
    keepTo = std::min(keepTo, bytes);
    keepFrom = std::min(keepFrom, keepTo);
    // Local pointers and whole words: byte stores through a member would make
    // the compiler reload every pointer after each one.
    auto clear = [live, snapshot](size_t from, size_t to) {
        size_t i = from;
        for (; i + 8 <= to; i += 8) Store(live + i, Load(live + i) & ~Load(snapshot + i));
        for (; i < to; ++i) live[i] = static_cast<uint8_t>(live[i] & ~snapshot[i]);
    };
    clear(0, keepFrom);
    size_t i = keepFrom;
    for (; i + 8 <= keepTo; i += 8) Store(live + i, Load(live + i) & ~(Load(snapshot + i) & ~Load(keep + i)));
    for (; i < keepTo; ++i) live[i] = static_cast<uint8_t>(live[i] & ~(snapshot[i] & ~keep[i]));
    clear(keepTo, bytes);
}

} // namespace kvref
