/*
 * Computes SHA-256 over a message that arrives in pieces of any size. Update hands whole 64-byte
 * blocks to Blocks and keeps a remainder of under 64 bytes in pending_ for the next call; Final
 * pads that remainder, writes the digest and resets the object for another message. Two block
 * routines work on the same eight-word state and must agree on every input: one in portable C++,
 * one on the x86 SHA instructions. The constructor picks between them.
 */
#include "backup/sha256.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
// Says only that the instruction path can be built; whether the processor can run it is asked at
// run time.
#define KV_SHA_X86 1
#endif

namespace kvtool {

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first 64
// primes.
alignas(16) const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The first 32 bits of the fractional parts of the square roots of the first
// eight primes.
const uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31: a shift by 32, as n = 0 would need, is undefined.
inline uint32_t Rotr(uint32_t x, unsigned n) { return x >> n | x << (32 - n); }

void PortableBlocks(uint32_t state[8], const uint8_t *data, size_t blocks) {
    uint32_t w[64];
    for (; blocks > 0; --blocks, data += 64) {
        for (int t = 0; t < 16; ++t)
            w[t] = uint32_t{data[4 * t]} << 24 | uint32_t{data[4 * t + 1]} << 16 | uint32_t{data[4 * t + 2]} << 8 |
                   data[4 * t + 3];
        // Each later word mixes four earlier ones, so the words must be made in rising order:
        // w[16] comes from w[0], w[1], w[9] and w[14].
        for (int t = 16; t < 64; ++t) {
            const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            // (e & f) ^ (~e & g) takes each bit from f where e has a 1 and from g where it has a
            // 0; the second sum's last term is the majority bit of a, b and c.
            const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
            const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The state from before the block is added back, which chains the blocks and keeps the
        // rounds from being run backwards.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef KV_SHA_X86
// The state is kept as two vectors, ABEF and CDGH, the order the instructions
// take; each SHA256RNDS2 does two rounds, the message schedule four words per
// SHA256MSG1/MSG2 pair.
__attribute__((target("sha,sse4.1,ssse3"))) void InstructionBlocks(uint32_t state[8], const uint8_t *data,
                                                                   size_t blocks) {
    // Reverses the bytes within each 32-bit lane, since the message words are big-endian and the
    // lanes little-endian.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
    // The vector names read from the highest lane to the lowest. A load puts state[0], a, in the
    // lowest lane, hence dcba; the two shuffles, the align and the blend regroup the eight words
    // without changing any.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    // Aligned loads read through k, so kRound must keep its 16-byte alignment; k + i is the group
    // of constants for rounds 4i to 4i + 3.
    const __m128i *k = reinterpret_cast<const __m128i *>(kRound);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abefBefore = abef, cdghBefore = cdgh;
        // Four rounds on the words w, with the round constants of group i.
        // After the first pair of rounds cdgh holds ABEF; after the second
        // the names are right again.
#define KV_SHA_ROUNDS(w, i)                                                                                           \
    do {                                                                                                               \
        __m128i m = _mm_add_epi32(w, _mm_load_si128(k + (i)));                                                         \
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);                                                                   \
        m = _mm_shuffle_epi32(m, 0x0E);                                                                                \
        abef = _mm_sha256rnds2_epu32(abef, cdgh, m);                                                                   \
    } while (0)
        // The next four schedule words from the sixteen before them.
#define KV_SHA_SCHEDULE(w4, w3, w2, w1)                                                                               \
    w4 = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w4, w3), _mm_alignr_epi8(w1, w2, 4)), w1)
        const __m128i *in = reinterpret_cast<const __m128i *>(data);
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(in), byteSwap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byteSwap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byteSwap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byteSwap);
        KV_SHA_ROUNDS(w0, 0);
        KV_SHA_ROUNDS(w1, 1);
        KV_SHA_ROUNDS(w2, 2);
        KV_SHA_ROUNDS(w3, 3);
        // Three passes of sixteen rounds follow the first sixteen. Each schedule step overwrites
        // the oldest four words: at i = 4, w0 goes from words 0-3 to words 16-19, which w1 then
        // needs for words 20-23.
        for (int i = 4; i < 16; i += 4) {
            KV_SHA_SCHEDULE(w0, w1, w2, w3);
            KV_SHA_ROUNDS(w0, i);
            KV_SHA_SCHEDULE(w1, w2, w3, w0);
            KV_SHA_ROUNDS(w1, i + 1);
            KV_SHA_SCHEDULE(w2, w3, w0, w1);
            KV_SHA_ROUNDS(w2, i + 2);
            KV_SHA_SCHEDULE(w3, w0, w1, w2);
            KV_SHA_ROUNDS(w3, i + 3);
        }
#undef KV_SHA_ROUNDS
#undef KV_SHA_SCHEDULE
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    // Undoes the regrouping, so that state is again a to h in memory, as PortableBlocks and Final
    // expect.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), hgfe);
}
#endif

} // namespace

namespace {
bool AskProcessor() {
#ifdef KV_SHA_X86
    unsigned a = 0, b = 0, c = 0, d = 0;
    // __get_cpuid returns 0 when the processor lacks the leaf, which counts as no support.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    // The SHA bit alone is not enough: InstructionBlocks also uses SSSE3 byte shuffles and SSE4.1
    // blends.
    return ssse3 && sse41 && ((b >> 29) & 1);
#else
    return false;
#endif
}
} // namespace

// Asked once: CPUID is slow in a virtual machine.
bool Sha256::HasShaInstructions() {
    static const bool has = AskProcessor();
    return has;
}

Sha256::Sha256(Path path) {
    // kShaInstructions is taken at its word, without asking the processor, so a caller that names
    // it must have checked HasShaInstructions first.
    instructions_ = path == Path::kShaInstructions || (path == Path::kFastest && HasShaInstructions());
    Reset();
}

void Sha256::Reset() {
    std::memcpy(state_, kInitial, sizeof state_);
    // The old bytes in pending_ can stay, as only the first pendingBytes_ of them count.
    pendingBytes_ = 0;
    totalBytes_ = 0;
}

void Sha256::Blocks(const uint8_t *data, size_t blocks) {
#ifdef KV_SHA_X86
    if (instructions_) return InstructionBlocks(state_, data, blocks);
#endif
    PortableBlocks(state_, data, blocks);
}

void Sha256::Update(const void *data, size_t bytes) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    totalBytes_ += bytes;
    if (pendingBytes_ > 0) {
        // Tops up the waiting block first: with 60 bytes pending and 10 given, 4 complete it and 6
        // go on to the code below.
        const size_t take = bytes < 64 - pendingBytes_ ? bytes : 64 - pendingBytes_;
        std::memcpy(pending_ + pendingBytes_, p, take);
        pendingBytes_ += take;
        p += take;
        bytes -= take;
        // Without this return, the end of the function would set pendingBytes_ to 0 and lose the
        // bytes gathered so far.
        if (pendingBytes_ < 64) return;
        Blocks(pending_, 1);
        pendingBytes_ = 0;
    }
    if (bytes >= 64) {
        // Whole blocks are hashed straight from the caller's buffer, with no copy and no need for
        // alignment.
        Blocks(p, bytes / 64);
        p += bytes / 64 * 64;
        bytes %= 64;
    }
    std::memcpy(pending_, p, bytes);
    pendingBytes_ = bytes;
}

void Sha256::Final(uint8_t digest[32]) {
    // Taken before the padding goes through Update, which adds to totalBytes_ too.
    const uint64_t bits = totalBytes_ * 8;
    uint8_t tail[72] = {0x80};
    // Brings the length field to the end of a block: 55 bytes pending take 1 byte of padding,
    // while 56 take 64 and spill into a second block. That is the longest case, and with the 8
    // length bytes it fills tail's 72.
    const size_t padding = (pendingBytes_ < 56 ? 56 : 120) - pendingBytes_;
    for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // Ends exactly on a block boundary, so state_ now covers the entire message.
    Update(tail, padding + 8);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
    Reset();
}

std::string Sha256::FinalHex() {
    uint8_t digest[32];
    Final(digest);
    return HexOf(digest, sizeof digest);
}

std::string HexOf(const uint8_t *bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(2 * count, '0');
    for (size_t i = 0; i < count; ++i) {
        // High four bits first, so 0x0f becomes "0f"; each byte gives two lower-case digits, and a
        // count of 0 an empty string.
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return text;
}

std::string Sha256Hex(const void *data, size_t bytes) {
    Sha256 hash;
    hash.Update(data, bytes);
    return hash.FinalHex();
}

} // namespace kvtool
