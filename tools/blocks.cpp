#include "tools/blocks.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "refdriver/bitmap_bits.h"

namespace kvtool {

uint64_t BlockCount(uint64_t sectors, uint32_t granularity) {
    return granularity == 0 ? 0 : sectors / granularity + (sectors % granularity != 0 ? 1 : 0);
}

uint64_t BitmapBytesFor(uint64_t blocks) { return blocks / 8 + (blocks % 8 != 0 ? 1 : 0); }

void MarkWrite(std::vector<uint8_t> &bitmap, uint64_t offset, uint64_t length, uint32_t granularity) {
    if (length == 0 || granularity == 0) return;
    const uint64_t blockBytes = kDriverSectorBytes * granularity;
    const uint64_t bits = static_cast<uint64_t>(bitmap.size()) * 8;
    if (bits == 0) return;
    const uint64_t first = offset / blockBytes;
    const uint64_t last = std::min((offset + length - 1) / blockBytes, bits - 1);
    if (first <= last) kvref::MarkBits(bitmap.data(), first, last);
}

bool TestBit(const std::vector<uint8_t> &bitmap, uint64_t bit) {
    return bit / 8 < bitmap.size() && (bitmap[bit / 8] >> (bit % 8) & 1u) != 0;
}

uint64_t CountSetBits(const std::vector<uint8_t> &bitmap) { return kvref::CountSetBits(bitmap.data(), bitmap.size()); }

uint64_t CountSetBits(const std::vector<uint8_t> &bitmap, uint64_t first, uint64_t count) {
    if (count > UINT64_MAX - first) return 0; // [first, first + count) wraps: no bits
    return kvref::CountSetBitsIn(bitmap.data(), bitmap.size(), first, first + count);
}

// Bitmaps of different sizes compare as if the shorter were padded with clear
// bits, over the bits of `a`.
uint64_t FirstDifferentBit(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    const size_t common = std::min(a.size(), b.size());
    const uint64_t bit = kvref::FirstDifferentBit(a.data(), b.data(), common);
    if (bit != kvref::kNoBit || a.size() <= common) return bit;
    const uint64_t rest = kvref::NextSetBit(a.data() + common, a.size() - common, 0);
    return rest == kvref::kNoBit ? kNoBit : static_cast<uint64_t>(common) * 8 + rest;
}

uint64_t CountSetInFirstOnly(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    const size_t common = std::min(a.size(), b.size());
    return kvref::CountSetAndClear(a.data(), b.data(), common) +
           kvref::CountSetBits(a.data() + common, a.size() - common);
}

namespace {

// Run bounds gathered in a small local buffer (a start, then its end, and so
// on) and turned into extents a batch at a time, so that the walk over the
// words keeps its state in registers and the output grows geometrically.
class ExtentSink {
public:
    ExtentSink(std::vector<Extent> &out, uint64_t blockBytes, uint64_t volumeBytes)
        : out_(out), blockBytes_(blockBytes), volumeBytes_(volumeBytes) {}
    static constexpr size_t kBounds = 1024;
    uint64_t bounds[kBounds];

    // Turns the complete pairs among bounds[0, n) into extents; returns how
    // many bounds are left (the start of a run still open).
    size_t Flush(size_t n) {
        const size_t pairs = n / 2;
        if (out_.capacity() - out_.size() < pairs) out_.reserve(std::max(out_.size() + pairs, 2 * out_.capacity()));
        for (size_t i = 0; i < pairs; ++i) {
            const uint64_t start = bounds[2 * i], end = bounds[2 * i + 1];
            const uint64_t begin = std::min(start * blockBytes_, volumeBytes_);
            const uint64_t stop = std::min(end * blockBytes_, volumeBytes_);
            out_.push_back(Extent{start, end - start, begin, stop - begin});
        }
        if (n % 2 == 0) return 0;
        bounds[0] = bounds[n - 1];
        return 1;
    }

private:
    std::vector<Extent> &out_;
    uint64_t blockBytes_, volumeBytes_;
};

uint64_t LoadWord(const uint8_t *p) {
    uint64_t word;
    memcpy(&word, p, sizeof word);
    return word;
}

// Whether the eight words at p all equal fill (0 or all ones).
inline bool AllEqual8(const uint8_t *p, uint64_t fill) {
#if defined(__SSE2__)
    const __m128i f = _mm_set1_epi64x(static_cast<long long>(fill));
    const __m128i *v = reinterpret_cast<const __m128i *>(p);
    const __m128i d = _mm_or_si128(_mm_or_si128(_mm_xor_si128(_mm_loadu_si128(v), f), _mm_xor_si128(_mm_loadu_si128(v + 1), f)),
                                   _mm_or_si128(_mm_xor_si128(_mm_loadu_si128(v + 2), f), _mm_xor_si128(_mm_loadu_si128(v + 3), f)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) == 0xFFFF;
#else
    uint64_t differ = 0;
    for (size_t i = 0; i < 64; i += 8) differ |= LoadWord(p + i) ^ fill;
    return differ == 0;
#endif
}

// Appends the bounds in word w (bit 0 at `base`) after bounds[0, n); returns the new n.
inline size_t WordBounds(uint64_t w, uint64_t carry, uint64_t base, uint64_t *bounds, size_t n) {
    for (uint64_t t = w ^ (w << 1 | carry); t != 0; t &= t - 1) bounds[n++] = base + static_cast<uint64_t>(__builtin_ctzll(t));
    return n;
}

} // namespace

// A run starts or ends where a bit differs from the one below it: a word's
// bounds are the set bits of w ^ (w << 1 | carry), taken lowest first.
std::vector<Extent> ExtentsOf(const std::vector<uint8_t> &bitmap, uint32_t granularity, uint64_t volumeBytes) {
    std::vector<Extent> extents;
    ExtentSink sink(extents, kDriverSectorBytes * granularity, volumeBytes);
    const uint8_t *bits = bitmap.data();
    const size_t bytes = bitmap.size(), whole = bytes / 8;
    uint64_t *const bounds = sink.bounds;
    size_t n = 0;
    uint64_t carry = 0; // the top bit of the word before: 1 inside a run
    size_t k = 0;
    for (; k + 8 <= whole; k += 8) {
        // Eight words equal to the fill (clear outside a run, full inside one) hold no bound.
        if (AllEqual8(bits + 8 * k, 0 - carry)) continue;
        for (size_t i = k; i < k + 8; ++i) {
            const uint64_t w = LoadWord(bits + 8 * i);
            n = WordBounds(w, carry, static_cast<uint64_t>(i) * 64, bounds, n);
            carry = w >> 63;
        }
        if (n > ExtentSink::kBounds - 8 * 64) n = sink.Flush(n);
    }
    for (; k < whole; ++k) {
        const uint64_t w = LoadWord(bits + 8 * k);
        n = WordBounds(w, carry, static_cast<uint64_t>(k) * 64, bounds, n);
        carry = w >> 63;
        if (n > ExtentSink::kBounds - 64) n = sink.Flush(n);
    }
    if (whole * 8 != bytes) {
        // The partial last word reads zeros past the end: a run there ends at the end.
        uint64_t last = 0;
        memcpy(&last, bits + 8 * whole, bytes - 8 * whole);
        n = WordBounds(last, carry, static_cast<uint64_t>(whole) * 64, bounds, n);
    }
    if (n % 2 != 0) bounds[n++] = static_cast<uint64_t>(bytes) * 8;
    sink.Flush(n);
    return extents;
}

} // namespace kvtool
