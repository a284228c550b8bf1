// Message digests and CRC-32 tables.
//
// MD5's 64 steps are unrolled whole, so every message word and constant is
// known where it is used; SHA-2 runs 16 steps at a time over a 16-word
// window of the message schedule (the working variables rotate by renaming
// and stay in registers); SHA-1 is unrolled whole over its 16-word
// schedule buffer.  The words are read from the caller's block where they
// lie.
#include "digest.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "messages.h"

// The small helpers below must inline even under -Os, or every round
// becomes a call.
#define PEL_INLINE inline __attribute__((always_inline))

namespace {

constexpr bool host_is_little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

PEL_INLINE uint32_t rotl32(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }
PEL_INLINE uint32_t rotr32(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
PEL_INLINE uint64_t rotl64(uint64_t x, unsigned n) { return (x << n) | (x >> (64 - n)); }
PEL_INLINE uint64_t rotr64(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

PEL_INLINE uint32_t load_le32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return host_is_little_endian ? v : __builtin_bswap32(v);
}
PEL_INLINE uint32_t load_be32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return host_is_little_endian ? __builtin_bswap32(v) : v;
}
PEL_INLINE uint64_t load_le64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return host_is_little_endian ? v : __builtin_bswap64(v);
}
PEL_INLINE uint64_t load_be64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return host_is_little_endian ? __builtin_bswap64(v) : v;
}
PEL_INLINE void store_le32(uint8_t *p, uint32_t v)
{
    v = host_is_little_endian ? v : __builtin_bswap32(v);
    memcpy(p, &v, 4);
}
PEL_INLINE void store_be32(uint8_t *p, uint32_t v)
{
    v = host_is_little_endian ? __builtin_bswap32(v) : v;
    memcpy(p, &v, 4);
}
PEL_INLINE void store_le64(uint8_t *p, uint64_t v)
{
    v = host_is_little_endian ? v : __builtin_bswap64(v);
    memcpy(p, &v, 8);
}
PEL_INLINE void store_be64(uint8_t *p, uint64_t v)
{
    v = host_is_little_endian ? __builtin_bswap64(v) : v;
    memcpy(p, &v, 8);
}

// ---- MD5 ----

constexpr uint32_t md5_constants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The message word of step i: in order in round 1, then stepping by 5, 3
// and 7 from words 1, 5 and 0.
constexpr unsigned md5_word(unsigned i)
{
    return i < 16 ? i : i < 32 ? (1 + 5 * i) % 16 : i < 48 ? (5 + 3 * i) % 16 : (7 * i) % 16;
}
constexpr unsigned md5_shifts[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// The step functions, written so that the part that does not need b (the
// previous step's result) can be computed before b is known.
template <unsigned I>
PEL_INLINE void md5_step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, const uint8_t *block)
{
    uint32_t sum = a + load_le32(block + 4 * md5_word(I)) + md5_constants[I];
    if constexpr (I < 16)
        sum += d ^ (b & (c ^ d));
    else if constexpr (I < 32)
        sum += (c & ~d) + (b & d);
    else if constexpr (I < 48)
        sum += b ^ (c ^ d);
    else
        sum += c ^ (b | ~d);
    a = rotl32(sum, md5_shifts[I / 16 * 4 + I % 4]) + b;
}

// Four steps at a time, the variables renamed between them.
template <unsigned... Four>
PEL_INLINE void md5_steps(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d,
                          const uint8_t *block, std::integer_sequence<unsigned, Four...>)
{
    ((md5_step<4 * Four>(a, b, c, d, block), md5_step<4 * Four + 1>(d, a, b, c, block),
      md5_step<4 * Four + 2>(c, d, a, b, block), md5_step<4 * Four + 3>(b, c, d, a, block)),
     ...);
}

// ---- SHA-1 ----

// SHA-1 step I on the variables renamed I times.  The schedule word and
// the constant, which do not wait for the previous step, are added to e
// first; from step 16 on the word is made in the 16-word circular buffer.
template <unsigned I>
PEL_INLINE void sha1_step(uint32_t a, uint32_t &b, uint32_t c, uint32_t d, uint32_t &e,
                          uint32_t *w)
{
    uint32_t x;
    if constexpr (I < 16) {
        x = w[I];
    } else {
        x = rotl32(w[(I + 13) & 15] ^ w[(I + 8) & 15] ^ w[(I + 2) & 15] ^ w[I & 15], 1);
        w[I & 15] = x;
    }
    constexpr uint32_t k = I < 20 ? 0x5a827999 : I < 40 ? 0x6ed9eba1 : I < 60 ? 0x8f1bbcdc : 0xca62c1d6;
    e += x + k;
    if constexpr (I < 20)
        e += d ^ (b & (c ^ d));
    else if constexpr (I >= 40 && I < 60)
        e += (c & d) + (b & (c ^ d));  // majority: the two terms share no bit
    else
        e += b ^ c ^ d;
    e += rotl32(a, 5);
    b = rotl32(b, 30);
}

// Five steps at a time, the variables renamed between them.
template <unsigned... Five>
PEL_INLINE void sha1_steps(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, uint32_t &e,
                           uint32_t *w, std::integer_sequence<unsigned, Five...>)
{
    ((sha1_step<5 * Five>(a, b, c, d, e, w), sha1_step<5 * Five + 1>(e, a, b, c, d, w),
      sha1_step<5 * Five + 2>(d, e, a, b, c, w), sha1_step<5 * Five + 3>(c, d, e, a, b, w),
      sha1_step<5 * Five + 4>(b, c, d, e, a, w)),
     ...);
}

// ---- SHA-256 and SHA-512 ----

constexpr uint32_t sha256_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint64_t sha512_constants[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

const uint32_t sha256_initial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};
// The high halves are the SHA-256 words above.
const uint32_t sha512_initial_low[8] = {
    0xf3bcc908, 0x84caa73b, 0xfe94f82b, 0x5f1d36f1, 0xade682d1, 0x2b3e6c1f, 0xfb41bd6b, 0x137e2179,
};

// ---- SHA3 ----

const uint64_t keccak_round_constants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};
// Rho rotation and pi destination, walked along the pi cycle from lane 1.
const uint8_t keccak_rho[24] = {
    1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44,
};
const uint8_t keccak_pi[24] = {
    10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1,
};

// Absorbs n bytes at the queued position (the caller keeps it below the rate).
void keccak_xor_bytes(DigestCtxKeccak *ctx, const uint8_t *p, size_t n)
{
    unsigned pos = ctx->bytes_queued;
    for (size_t i = 0; i < n; i++, pos++)
        ctx->state[pos / 8] ^= uint64_t(p[i]) << (8 * (pos % 8));
}

// SHA-256 (32-bit words, 64 rounds) and SHA-512 (64-bit words, 80 rounds)
// share one compression routine.
template <typename Word>
struct Sha2;
template <>
struct Sha2<uint32_t> {
    static constexpr unsigned rounds = 64;
    static constexpr const uint32_t *constants = sha256_constants;
    static PEL_INLINE uint32_t load(const uint8_t *p) { return load_be32(p); }
    static PEL_INLINE uint32_t big0(uint32_t x) { return rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22); }
    static PEL_INLINE uint32_t big1(uint32_t x) { return rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25); }
    static PEL_INLINE uint32_t small0(uint32_t x) { return rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3); }
    static PEL_INLINE uint32_t small1(uint32_t x) { return rotr32(x, 17) ^ rotr32(x, 19) ^ (x >> 10); }
};
template <>
struct Sha2<uint64_t> {
    static constexpr unsigned rounds = 80;
    static constexpr const uint64_t *constants = sha512_constants;
    static PEL_INLINE uint64_t load(const uint8_t *p) { return load_be64(p); }
    static PEL_INLINE uint64_t big0(uint64_t x) { return rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39); }
    static PEL_INLINE uint64_t big1(uint64_t x) { return rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41); }
    static PEL_INLINE uint64_t small0(uint64_t x) { return rotr64(x, 1) ^ rotr64(x, 8) ^ (x >> 7); }
    static PEL_INLINE uint64_t small1(uint64_t x) { return rotr64(x, 19) ^ rotr64(x, 61) ^ (x >> 6); }
};

// SHA-2 step I: it works on the variables renamed I times (v[(j - I) mod 8]
// plays the j-th) and, from round 16 on, first extends the message
// schedule in its 16-word window.
template <typename Word, bool Schedule, unsigned I>
PEL_INLINE void sha2_step(Word *v, Word *w, const Word *k)
{
    using T = Sha2<Word>;
    constexpr unsigned j = I & 15;
    if constexpr (Schedule)
        w[j] += T::small1(w[(j + 14) & 15]) + w[(j + 9) & 15] + T::small0(w[(j + 1) & 15]);
    const Word a = v[(8 - I % 8) & 7], b = v[(9 - I % 8) & 7], c = v[(10 - I % 8) & 7];
    Word &d = v[(11 - I % 8) & 7];
    const Word e = v[(12 - I % 8) & 7], f = v[(13 - I % 8) & 7], g = v[(14 - I % 8) & 7];
    Word &h = v[(15 - I % 8) & 7];
    const Word t1 = h + T::big1(e) + (g ^ (e & (f ^ g))) + k[I] + w[j];
    // Majority written so that the next step's b ^ c is this one's a ^ b.
    const Word t2 = T::big0(a) + (b ^ ((a ^ b) & (b ^ c)));
    d += t1;
    h = t1 + t2;
}

// Steps I... with the constants from k; Schedule for the rounds from 16 on
// (WithSchedule marks which of the steps I are such rounds).
template <typename Word, bool WithSchedule, unsigned... I>
PEL_INLINE void sha2_steps(Word *v, Word *w, const Word *k, std::integer_sequence<unsigned, I...>)
{
    (sha2_step<Word, WithSchedule || I >= 16, I>(v, w, k), ...);
}

// SHA-256 is unrolled whole (its constants become immediates); SHA-512,
// whose 64-bit steps cost four times the code on a 32-bit target, runs
// 16 steps at a time.
template <typename Word>
void sha2_compress(Word *hash, const uint8_t *block)
{
    using T = Sha2<Word>;
    Word w[16];
    for (unsigned i = 0; i < 16; i++)
        w[i] = T::load(block + sizeof(Word) * i);
    Word v[8];
    for (unsigned i = 0; i < 8; i++)
        v[i] = hash[i];
    if constexpr (sizeof(Word) == 4) {
        sha2_steps<Word, false>(v, w, T::constants, std::make_integer_sequence<unsigned, T::rounds>());
    } else {
        constexpr auto sixteen = std::make_integer_sequence<unsigned, 16>();
        sha2_steps<Word, false>(v, w, T::constants, sixteen);
        for (unsigned round = 16; round < T::rounds; round += 16)
            sha2_steps<Word, true>(v, w, T::constants + round, sixteen);
    }
    for (unsigned i = 0; i < 8; i++)
        hash[i] += v[i];
}

// The update step of the block digests: fills the block buffer (queued
// bytes in it already), compresses whole blocks of the caller's data in
// place and queues the rest.
template <unsigned BlockSize, typename Compress>
void feed_blocks(uint8_t *wbuffer, unsigned queued, const uint8_t *p, size_t length,
                 Compress compress)
{
    if (queued) {
        const size_t room = BlockSize - queued;
        if (length < room) {
            memcpy(wbuffer + queued, p, length);
            return;
        }
        memcpy(wbuffer + queued, p, room);
        compress(wbuffer);
        p += room;
        length -= room;
    }
    for (; length >= BlockSize; p += BlockSize, length -= BlockSize)
        compress(p);
    memcpy(wbuffer, p, length);
}

// The finish step: 0x80 after the queued bytes, then zeros up to the last
// count_size bytes of a block (an extra block when they do not fit).  The
// caller writes the bit count there and compresses once more.
template <unsigned BlockSize, typename Compress>
void pad_blocks(uint8_t *wbuffer, unsigned queued, unsigned count_size, Compress compress)
{
    wbuffer[queued++] = 0x80;
    if (queued > BlockSize - count_size) {
        memset(wbuffer + queued, 0, BlockSize - queued);
        compress(wbuffer);
        queued = 0;
    }
    memset(wbuffer + queued, 0, BlockSize - count_size - queued);
}

}  // namespace

// ---- 64-byte-block digests --------------------------------------------------

void digest_md5_block(DigestCtx64 *ctx, const uint8_t *block)
{
    uint32_t a = ctx->hash[0], b = ctx->hash[1], c = ctx->hash[2], d = ctx->hash[3];
    md5_steps(a, b, c, d, block, std::make_integer_sequence<unsigned, 16>());
    ctx->hash[0] += a;
    ctx->hash[1] += b;
    ctx->hash[2] += c;
    ctx->hash[3] += d;
}

void digest_sha1_block(DigestCtx64 *ctx, const uint8_t *block)
{
    uint32_t w[16];
    for (unsigned i = 0; i < 16; i++)
        w[i] = load_be32(block + 4 * i);
    uint32_t a = ctx->hash[0], b = ctx->hash[1], c = ctx->hash[2], d = ctx->hash[3],
             e = ctx->hash[4];
    sha1_steps(a, b, c, d, e, w, std::make_integer_sequence<unsigned, 16>());
    ctx->hash[0] += a;
    ctx->hash[1] += b;
    ctx->hash[2] += c;
    ctx->hash[3] += d;
    ctx->hash[4] += e;
}

void digest_sha256_block(DigestCtx64 *ctx, const uint8_t *block)
{
    sha2_compress(ctx->hash, block);
}

void digest_md5_init(DigestCtx64 *ctx)
{
    ctx->hash[0] = 0x67452301;
    ctx->hash[1] = 0xefcdab89;
    ctx->hash[2] = 0x98badcfe;
    ctx->hash[3] = 0x10325476;
    ctx->total64 = 0;
    ctx->process_block = digest_md5_block;
}

void digest_sha1_init(DigestCtx64 *ctx)
{
    digest_md5_init(ctx);
    ctx->hash[4] = 0xc3d2e1f0;
    ctx->process_block = digest_sha1_block;
}

void digest_sha256_init(DigestCtx64 *ctx)
{
    memcpy(ctx->hash, sha256_initial, sizeof sha256_initial);
    ctx->total64 = 0;
    ctx->process_block = digest_sha256_block;
}

void digest_update_block64(DigestCtx64 *ctx, const void *data, size_t length)
{
    const unsigned queued = unsigned(ctx->total64 & 63);
    ctx->total64 += length;
    feed_blocks<64>(ctx->wbuffer, queued, static_cast<const uint8_t *>(data), length,
                    [ctx](const uint8_t *block) { ctx->process_block(ctx, block); });
}

// Pads the queued bytes and appends the bit count (little- or big-endian).
static void digest_finish_block64(DigestCtx64 *ctx, bool big_endian)
{
    pad_blocks<64>(ctx->wbuffer, unsigned(ctx->total64 & 63), 8,
                   [ctx](const uint8_t *block) { ctx->process_block(ctx, block); });
    const uint64_t bits = ctx->total64 << 3;
    if (big_endian)
        store_be64(ctx->wbuffer + 56, bits);
    else
        store_le64(ctx->wbuffer + 56, bits);
    ctx->process_block(ctx, ctx->wbuffer);
}

unsigned digest_md5_final(DigestCtx64 *ctx, void *output)
{
    digest_finish_block64(ctx, false);
    uint8_t *out = static_cast<uint8_t *>(output);
    for (unsigned i = 0; i < 4; i++)
        store_le32(out + 4 * i, ctx->hash[i]);
    return 16;
}

unsigned digest_sha1_sha256_final(DigestCtx64 *ctx, void *output)
{
    digest_finish_block64(ctx, true);
    const unsigned words = ctx->process_block == digest_sha1_block ? 5 : 8;
    uint8_t *out = static_cast<uint8_t *>(output);
    for (unsigned i = 0; i < words; i++)
        store_be32(out + 4 * i, ctx->hash[i]);
    return 4 * words;
}

// ---- SHA-512 ----------------------------------------------------------------

void digest_sha512_block(DigestCtx128 *ctx, const uint8_t *block)
{
    sha2_compress(ctx->hash, block);
}

void digest_sha512_init(DigestCtx128 *ctx)
{
    for (unsigned i = 0; i < 8; i++)
        ctx->hash[i] = uint64_t(sha256_initial[i]) << 32 | sha512_initial_low[i];
    ctx->total64[0] = ctx->total64[1] = 0;
}

void digest_sha512_update(DigestCtx128 *ctx, const void *data, size_t length)
{
    const unsigned queued = unsigned(ctx->total64[0] & 127);
    ctx->total64[0] += length;
    if (ctx->total64[0] < length)
        ctx->total64[1]++;
    feed_blocks<128>(ctx->wbuffer, queued, static_cast<const uint8_t *>(data), length,
                     [ctx](const uint8_t *block) { digest_sha512_block(ctx, block); });
}

unsigned digest_sha512_final(DigestCtx128 *ctx, void *output)
{
    pad_blocks<128>(ctx->wbuffer, unsigned(ctx->total64[0] & 127), 16,
                    [ctx](const uint8_t *block) { digest_sha512_block(ctx, block); });
    // Bit count = byte count * 8 as a 128-bit number.
    store_be64(ctx->wbuffer + 112, ctx->total64[1] << 3 | ctx->total64[0] >> 61);
    store_be64(ctx->wbuffer + 120, ctx->total64[0] << 3);
    digest_sha512_block(ctx, ctx->wbuffer);
    uint8_t *out = static_cast<uint8_t *>(output);
    for (unsigned i = 0; i < 8; i++)
        store_be64(out + 8 * i, ctx->hash[i]);
    return 64;
}

// ---- SHA3 -------------------------------------------------------------------

void digest_keccak_permute(DigestCtxKeccak *ctx)
{
    uint64_t *s = ctx->state;
    for (unsigned round = 0; round < 24; round++) {
        // theta
        uint64_t col[5];
        for (unsigned x = 0; x < 5; x++)
            col[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
        const uint64_t d[5] = {
            col[4] ^ rotl64(col[1], 1), col[0] ^ rotl64(col[2], 1), col[1] ^ rotl64(col[3], 1),
            col[2] ^ rotl64(col[4], 1), col[3] ^ rotl64(col[0], 1),
        };
        for (unsigned y = 0; y < 25; y += 5) {
            s[y] ^= d[0];
            s[y + 1] ^= d[1];
            s[y + 2] ^= d[2];
            s[y + 3] ^= d[3];
            s[y + 4] ^= d[4];
        }
        // rho and pi
        uint64_t carry = s[1];
        for (unsigned i = 0; i < 24; i++) {
            const unsigned j = keccak_pi[i];
            const uint64_t t = s[j];
            s[j] = rotl64(carry, keccak_rho[i]);
            carry = t;
        }
        // chi
        for (unsigned y = 0; y < 25; y += 5) {
            const uint64_t r0 = s[y], r1 = s[y + 1], r2 = s[y + 2], r3 = s[y + 3], r4 = s[y + 4];
            s[y] = r0 ^ (~r1 & r2);
            s[y + 1] = r1 ^ (~r2 & r3);
            s[y + 2] = r2 ^ (~r3 & r4);
            s[y + 3] = r3 ^ (~r4 & r0);
            s[y + 4] = r4 ^ (~r0 & r1);
        }
        // iota
        s[0] ^= keccak_round_constants[round];
    }
}

void digest_sha3_init(DigestCtxKeccak *ctx)
{
    memset(ctx, 0, sizeof *ctx);
    ctx->input_block_bytes = SHA3_512_RATE;
}

void digest_sha3_update(DigestCtxKeccak *ctx, const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const unsigned rate = ctx->input_block_bytes;
    while (length) {
        if (ctx->bytes_queued == 0 && length >= rate) {
            // A whole block with nothing queued: XOR lane by lane.
            for (unsigned i = 0; i < rate / 8; i++)
                ctx->state[i] ^= load_le64(p + 8 * i);
            digest_keccak_permute(ctx);
            p += rate;
            length -= rate;
            continue;
        }
        size_t n = rate - ctx->bytes_queued;
        if (n > length)
            n = length;
        keccak_xor_bytes(ctx, p, n);
        ctx->bytes_queued += unsigned(n);
        p += n;
        length -= n;
        if (ctx->bytes_queued == rate) {
            digest_keccak_permute(ctx);
            ctx->bytes_queued = 0;
        }
    }
}

unsigned digest_sha3_final(DigestCtxKeccak *ctx, void *output)
{
    const unsigned pos = ctx->bytes_queued, last = ctx->input_block_bytes - 1;
    ctx->state[pos / 8] ^= uint64_t(0x06) << (8 * (pos % 8));
    ctx->state[last / 8] ^= uint64_t(0x80) << (8 * (last % 8));
    digest_keccak_permute(ctx);
    uint8_t *out = static_cast<uint8_t *>(output);
    for (unsigned i = 0; i < 8; i++)
        store_le64(out + 8 * i, ctx->state[i]);
    return 64;
}

// ---- CRC-32 -----------------------------------------------------------------

Crc32Table *g_crc32_table;

Crc32Table *digest_crc32_table_build(Crc32Table *table, int msb_first)
{
    if (!table) {
        table = static_cast<Crc32Table *>(malloc(sizeof *table));
        if (!table)
            msg_die_out_of_memory();
    }
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v;
        if (msb_first) {
            v = i << 24;
            for (int k = 0; k < 8; k++)
                v = (v << 1) ^ (v & 0x80000000 ? 0x04C11DB7 : 0);
        } else {
            v = i;
            for (int k = 0; k < 8; k++)
                v = (v >> 1) ^ (v & 1 ? 0xEDB88320 : 0);
        }
        table->entry[i] = v;
    }
    return table;
}

Crc32Table *digest_crc32_table_new()
{
    return digest_crc32_table_build(nullptr, 0);
}

Crc32Table *digest_crc32_table_new_shared()
{
    g_crc32_table = digest_crc32_table_new();
    return g_crc32_table;
}

uint32_t digest_crc32_update_lsb(uint32_t crc, const void *data, size_t length,
                                 const Crc32Table *table)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const uint32_t *t = table->entry;
    for (size_t i = 0; i < length; i++)
        crc = t[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

uint32_t digest_crc32_update_msb(uint32_t crc, const void *data, size_t length,
                                 const Crc32Table *table)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const uint32_t *t = table->entry;
    for (size_t i = 0; i < length; i++)
        crc = t[(crc >> 24) ^ p[i]] ^ (crc << 8);
    return crc;
}
