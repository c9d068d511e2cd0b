#include "tools/blocks.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define KVTOOL_AVX2_SCAN 1
#endif

#include "refdriver/bitmap_bits.h"

namespace kvtool {

// Rounds up by testing the remainder instead of adding granularity - 1 first, which could wrap
// near the top of uint64_t. 2049 sectors at granularity 2048 give 1 + 1 = 2 blocks.
uint64_t BlockCount(uint64_t sectors, uint32_t granularity) {
    return granularity == 0 ? 0 : sectors / granularity + (sectors % granularity != 0 ? 1 : 0);
}

uint64_t BitmapBytesFor(uint64_t blocks) { return blocks / 8 + (blocks % 8 != 0 ? 1 : 0); }

void MarkWrite(std::vector<uint8_t> &bitmap, uint64_t offset, uint64_t length, uint32_t granularity) {
    if (length == 0 || granularity == 0) return;
    const uint64_t blockBytes = kDriverSectorBytes * granularity;
    const uint64_t bits = static_cast<uint64_t>(bitmap.size()) * 8;
    if (bits == 0) return;
    // At granularity 8 a block is 4096 bytes, so 2 bytes at offset 4095 mark blocks 0 and 1. A
    // write that starts past the bitmap's end leaves last clamped below first, and the test below
    // drops it.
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

#define KVTOOL_INLINE inline __attribute__((always_inline))

// A run starts or ends where a bit differs from the one below it: word i's
// bounds are the set bits of t = w[i] ^ (w[i] << 1 | w[i - 1] >> 63), and t is
// zero just when w[i] equals the top bit of w[i - 1] spread over all 64. On a
// map with bounds in every other block, a branch on each word (or each few
// words) mispredicts about twice a word that holds one; so the scan first
// marks, for a chunk at a time and without branches, which words hold a bound
// (a mask bit per word), then visits only those, one mispredicted loop exit
// per 64 words at most.
constexpr size_t kChunkWords = 512;
constexpr size_t kChunkMasks = kChunkWords / 64;
// Bounds gathered before a batch goes to the sink; a word adds at most 64.
constexpr size_t kBoundRoom = 1024;

KVTOOL_INLINE uint64_t Load(const uint8_t *p) {
    uint64_t word;
    memcpy(&word, p, sizeof word);
    return word;
}

// Word i's bounds, i >= 1.
KVTOOL_INLINE uint64_t BoundsIn(const uint8_t *bits, size_t i) {
    const uint64_t w = Load(bits + 8 * i);
    return w ^ (w << 1 | Load(bits + 8 * i - 8) >> 63);
}

KVTOOL_INLINE unsigned Lowest(uint64_t t) { return static_cast<unsigned>(__builtin_ctzll(t)); }

// masks[k] bit j: whether word first + 64k + j holds a bound, for the
// `words` words from first >= 1.
KVTOOL_INLINE void MarkWordsWithBounds(const uint8_t *bits, size_t first, size_t words, uint64_t *masks) {
    for (size_t k = 0; k * 64 < words; ++k) masks[k] = 0;
    for (size_t j = 0; j < words; ++j) masks[j / 64] |= uint64_t{BoundsIn(bits, first + j) != 0} << (j % 64);
}

struct PortableIsa {
    KVTOOL_INLINE static unsigned Pop(uint64_t x) {
        x -= (x >> 1) & 0x5555555555555555ull;
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
        return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
    }
    static void Mark(const uint8_t *bits, size_t first, size_t words, uint64_t *masks) {
        MarkWordsWithBounds(bits, first, words, masks);
    }
};

#if defined(KVTOOL_AVX2_SCAN)
// Whether each of the four words at p equals the top bit of the word below
// spread over 64 (holds no bound): four mask bits.
KVTOOL_INLINE __attribute__((target("avx2,popcnt,bmi"))) uint64_t Same4(const uint8_t *p) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i fill =
        _mm256_cmpgt_epi64(_mm256_setzero_si256(), _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 8)));
    return static_cast<uint64_t>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(w, fill))));
}

struct Avx2Isa {
    KVTOOL_INLINE static unsigned Pop(uint64_t x) { return static_cast<unsigned>(__builtin_popcountll(x)); }
    // Four words a compare, against the same memory one word lower. Out of line, once a chunk: a function built
    // for AVX2 is not inlined into the generic template.
    __attribute__((target("avx2,popcnt,bmi"))) static void Mark(const uint8_t *bits, size_t first, size_t words,
                                                            uint64_t *masks) {
        size_t k = 0;
        for (; 64 * (k + 1) <= words; ++k) {
            const uint8_t *p = bits + 8 * (first + 64 * k);
            uint64_t same = 0;
#pragma GCC unroll 16
            for (unsigned q = 0; q < 16; ++q) same |= Same4(p + 32 * q) << (4 * q);
            masks[k] = ~same;
        }
        if (64 * k < words) {
            // The last mask: groups of four, then single words.
            const size_t rest = words - 64 * k;
            const uint8_t *p = bits + 8 * (first + 64 * k);
            uint64_t held = 0;
            size_t j = 0;
            for (; j + 4 <= rest; j += 4) held |= (~Same4(p + 8 * j) & 0xFu) << j;
            for (; j < rest; ++j) held |= uint64_t{BoundsIn(p, j) != 0} << j;
            masks[k] = held;
        }
    }
};
#endif

template <class Isa>
KVTOOL_INLINE void ScanWith(const uint8_t *bits, size_t bytes, RunSink &sink) {
    uint64_t bounds[kBoundRoom + 64 + 2];
    uint64_t masks[kChunkMasks];
    size_t n = 0;
    // Hands the complete runs over; an open run's start stays.
    auto flush = [&](uint64_t scanned) {
        sink.Runs(bounds, n / 2, scanned);
        if (n % 2 != 0) bounds[0] = bounds[n - 1];
        n %= 2;
    };
    auto wordBounds = [&](uint64_t t, uint64_t base) {
        for (; t != 0; t &= t - 1) bounds[n++] = base + Lowest(t);
    };
    const size_t whole = bytes / 8;
    if (whole > 0) {
        const uint64_t w = Load(bits);
        wordBounds(w ^ w << 1, 0);
    }
    for (size_t first = 1; first < whole; first += kChunkWords) {
        const size_t words = std::min(kChunkWords, whole - first);
        Isa::Mark(bits, first, words, masks);
        for (size_t k = 0; k * 64 < words; ++k) {
            for (uint64_t held = masks[k]; held != 0; held &= held - 1) {
                // Most words hold one or two bounds: those two are written
                // unconditionally, n advances by the count, and only a word
                // with more takes a loop.
                const size_t i = first + 64 * k + Lowest(held);
                const uint64_t t = BoundsIn(bits, i), base = static_cast<uint64_t>(i) * 64;
                const uint64_t second = t & (t - 1);
                const unsigned count = Isa::Pop(t);
                bounds[n] = base + Lowest(t);
                bounds[n + 1] = base + Lowest(second | uint64_t{1} << 63);
                if (count > 2) {
                    size_t at = n + 2;
                    for (uint64_t rest = second & (second - 1); rest != 0; rest &= rest - 1)
                        bounds[at++] = base + Lowest(rest);
                }
                n += count;
                if (n > kBoundRoom) flush(base);
            }
        }
        if (first + words < whole && n > 1) flush(static_cast<uint64_t>(first + words) * 64);
    }
    if (whole * 8 != bytes) {
        // The partial last word reads zeros past the end: a run there ends at the end.
        uint64_t last = 0;
        memcpy(&last, bits + 8 * whole, bytes - 8 * whole);
        const uint64_t below = whole > 0 ? Load(bits + 8 * whole - 8) : 0;
        wordBounds(last ^ (last << 1 | below >> 63), static_cast<uint64_t>(whole) * 64);
    }
    if (n % 2 != 0) bounds[n++] = static_cast<uint64_t>(bytes) * 8;
    if (n > 0) flush(static_cast<uint64_t>(bytes) * 8);
}

void ScanPortable(const uint8_t *bits, size_t bytes, RunSink &sink) { ScanWith<PortableIsa>(bits, bytes, sink); }

#if defined(KVTOOL_AVX2_SCAN)
__attribute__((target("avx2,popcnt,bmi"))) void ScanAvx2(const uint8_t *bits, size_t bytes, RunSink &sink) {
    ScanWith<Avx2Isa>(bits, bytes, sink);
}
#endif

using ScanFunction = void (*)(const uint8_t *, size_t, RunSink &);

ScanFunction PickScan() {
#if defined(KVTOOL_AVX2_SCAN)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi")) return ScanAvx2;
#endif
    return ScanPortable;
}

// Extents from runs, the byte ranges clipped to the volume. The output grows
// by a projection of the runs still to come from those seen so far, so that
// it is mostly sized once.
class ExtentSink final : public RunSink {
public:
    ExtentSink(std::vector<Extent> &out, uint64_t blockBytes, uint64_t volumeBytes, uint64_t bits)
        : out_(out), blockBytes_(blockBytes), volumeBytes_(volumeBytes), bits_(bits) {}

    void Runs(const uint64_t *bounds, size_t runs, uint64_t scannedBits) override {
        if (out_.capacity() - out_.size() < runs) Grow(runs, scannedBits);
        // Built in place from a range that makes each extent as it is read:
        // resize would zero them first, push_back check the room each time.
        out_.insert(out_.end(), Making{bounds, this}, Making{bounds + 2 * runs, this});
    }

private:
    // The extents of runs [bounds[0], bounds[1]), ... as a forward range.
    struct Making {
        using iterator_category = std::forward_iterator_tag;
        using value_type = Extent;
        using difference_type = std::ptrdiff_t;
        using pointer = const Extent *;
        using reference = Extent;
        const uint64_t *at;
        const ExtentSink *sink;
        Extent operator*() const {
            const uint64_t begin = std::min(at[0] * sink->blockBytes_, sink->volumeBytes_);
            const uint64_t stop = std::min(at[1] * sink->blockBytes_, sink->volumeBytes_);
            return Extent{at[0], at[1] - at[0], begin, stop - begin};
        }
        Making &operator++() {
            at += 2;
            return *this;
        }
        Making operator++(int) {
            Making was = *this;
            at += 2;
            return was;
        }
        bool operator==(const Making &o) const { return at == o.at; }
        bool operator!=(const Making &o) const { return at != o.at; }
        friend difference_type operator-(const Making &a, const Making &b) { return (a.at - b.at) / 2; }
    };

    void Grow(size_t runs, uint64_t scannedBits) {
        const size_t need = out_.size() + runs;
        size_t want = need;
        if (scannedBits > 0 && scannedBits < bits_) {
            // No more runs than half the bits left, plus one.
            const double ahead = static_cast<double>(need) * static_cast<double>(bits_ - scannedBits) /
                                 static_cast<double>(scannedBits);
            const double most = static_cast<double>((bits_ - scannedBits) / 2 + 1);
            want += static_cast<size_t>(std::min(ahead * 1.125, most)) + 16;
        }
        out_.reserve(std::max(want, out_.capacity() + out_.capacity() / 2));
    }

    std::vector<Extent> &out_;
    uint64_t blockBytes_, volumeBytes_, bits_;
};

} // namespace

void ScanRuns(const std::vector<uint8_t> &bitmap, RunSink &sink, ScanPath path) {
    static const ScanFunction fastest = PickScan();
    (path == ScanPath::kPortable ? ScanPortable : fastest)(bitmap.data(), bitmap.size(), sink);
}

std::vector<Extent> ExtentsOf(const std::vector<uint8_t> &bitmap, uint32_t granularity, uint64_t volumeBytes) {
    std::vector<Extent> extents;
    ExtentSink sink(extents, kDriverSectorBytes * granularity, volumeBytes, static_cast<uint64_t>(bitmap.size()) * 8);
    ScanRuns(bitmap, sink);
    return extents;
}

} // namespace kvtool
