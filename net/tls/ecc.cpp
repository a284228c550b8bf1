// X25519 (key agreement), P-256 (key agreement and ECDSA verification) and
// P-384 (ECDSA verification).
#include <cstring>
#include <type_traits>

#include "net/tls/tls.h"

// ---- X25519 ------------------------------------------------------------------
//
// Field elements mod 2^255 - 19: 32 bytes, little-endian.  Intermediate sums
// are held in 32-bit accumulators and carried back into bytes, folding
// whatever passes 2^256 back in as 38 times that amount.

namespace {

using Fe = uint8_t[32];

// Does the elliptic-curve arithmetic for TLS in two separate halves that share nothing but
// tls_random_bytes. The X25519 half works on loosely reduced byte arrays: fe_carry brings sums and
// products back to 32 bytes, and fe_freeze gives the unique value once, at the end of the ladder.
// The other half is templates over the word count: big-endian bytes become words, then Montgomery
// form, then points with X, Y, Z and an infinity flag, and point_to_affine leads back out. Peer
// points go through point_valid before any scalar multiplication uses them. Nothing is kept
// between calls; the curve tables are constants.
void fe_carry(uint8_t *out, int32_t *t)
{
    // The first pass can leave a large carry to fold, the second at most a small one, and the
    // third settles the ripple from that. The result fits 32 bytes but may still be p or more, so
    // equal field elements can differ in their bytes until fe_freeze.
    for (int pass = 0; pass < 3; pass++) {
        int32_t carry = 0;
        for (int i = 0; i < 32; i++) {
            // Entries may be negative after fe_sub. The shift rounds down and the mask keeps the
            // low byte, so -75 becomes byte 181 with a carry of -1, and -256 + 181 = -75 holds.
            t[i] += carry;
            carry = t[i] >> 8;
            t[i] &= 0xff;
        }
        // 2^256 = 2 * 2^255, and 2^255 is 19 mod p, hence the factor 38.
        t[0] += 38 * carry;
    }
    for (int i = 0; i < 32; i++)
        out[i] = uint8_t(t[i]);
}

void fe_add(uint8_t *out, const uint8_t *a, const uint8_t *b)
{
    // Sums are built apart from the inputs, so out may be the same array as a or b; the ladder
    // depends on this in several calls.
    int32_t t[32];
    for (int i = 0; i < 32; i++)
        t[i] = int32_t(a[i]) + b[i];
    fe_carry(out, t);
}

void fe_sub(uint8_t *out, const uint8_t *a, const uint8_t *b)
{
    // a + 4p - b stays positive: 4p = 2^257 - 76.
    int32_t t[32];
    // Adding 0xff to all 32 bytes adds 2^256 - 1. The next two lines turn that into 4p: byte 0
    // gets 0xb4 in place of 0xff, giving 2^256 - 76, and 0x100 more in byte 31 adds another 2^256.
    for (int i = 0; i < 32; i++)
        t[i] = int32_t(a[i]) - b[i] + 0xff;
    t[0] += 0xb4 - 0xff;
    t[31] += 0x100;
    fe_carry(out, t);
}

void fe_mul(uint8_t *out, const uint8_t *a, const uint8_t *b)
{
    // Schoolbook product by columns: a column sums at most 32 products of 255 * 255, about 2.1
    // million, so 32 bits are ample. out may alias either input because it is written last, by
    // fe_carry.
    uint32_t t[64] = {};
    for (int i = 0; i < 32; i++)
        for (int j = 0; j < 32; j++)
            t[i + j] += uint32_t(a[i]) * b[j];
    // Carry the upper half first so 38 times it fits.
    int32_t r[32];
    uint32_t carry = 0;
    for (int i = 32; i < 64; i++) {
        t[i] += carry;
        carry = t[i] >> 8;
        t[i] &= 0xff;
    }
    // Column i + 32 weighs 2^256 times column i, so it folds down as 38 times its value.
    for (int i = 0; i < 32; i++)
        t[i] += 38 * t[i + 32];
    t[0] += 38 * 38 * carry;  // carry sits at 2^512 = 38^2 mod p
    uint32_t c = 0;
    for (int i = 0; i < 32; i++) {
        t[i] += c;
        c = t[i] >> 8;
        r[i] = int32_t(t[i] & 0xff);
    }
    r[0] += int32_t(38 * c);
    fe_carry(out, r);
}

void fe_mul_small(uint8_t *out, const uint8_t *a, uint32_t k)
{
    // k must be small enough that 255 * k plus the carry fits 32 bits, and that 38 times the last
    // carry fits an int32_t. For the ladder's 121665 the products stay near 31 million and the
    // last fold below 5 million.
    uint32_t c = 0;
    int32_t r[32];
    for (int i = 0; i < 32; i++) {
        const uint32_t v = a[i] * k + c;
        r[i] = int32_t(v & 0xff);
        c = v >> 8;
    }
    r[0] += int32_t(38 * c);
    fe_carry(out, r);
}

// Fully reduced into 0..p-1.
void fe_freeze(uint8_t *out, const uint8_t *a)
{
    int32_t t[32];
    for (int i = 0; i < 32; i++)
        t[i] = a[i];
    // Bit 255 is worth 19 mod p. The first pass can carry back into bit 255 when the low bits were
    // nearly all ones, so a second pass folds that last bit.
    for (int pass = 0; pass < 2; pass++) {
        const int32_t top = t[31] >> 7;
        t[31] &= 0x7f;
        t[0] += 19 * top;
        int32_t carry = 0;
        for (int i = 0; i < 32; i++) {
            t[i] += carry;
            carry = t[i] >> 8;
            t[i] &= 0xff;
        }
    }
    // Now below 2^255; subtract p once when the value is at least p.
    uint8_t minus[32];
    int32_t borrow = 0;
    for (int i = 0; i < 32; i++) {
        // The bytes of p = 2^255 - 19, lowest first: 0xed is 256 - 19, the middle ones are 0xff
        // and the top one is 0x7f.
        const int32_t pi = i == 0 ? 0xed : i == 31 ? 0x7f : 0xff;
        int32_t v = t[i] - pi - borrow;
        borrow = v < 0;
        minus[i] = uint8_t(v + (borrow << 8));
    }
    // A final borrow means the value was already below p and is kept; otherwise the difference is
    // taken. An input equal to p leaves no borrow and comes out as 0.
    for (int i = 0; i < 32; i++)
        out[i] = borrow ? uint8_t(t[i]) : minus[i];
}

void fe_invert(uint8_t *out, const uint8_t *z)
{
    // z^(p-2); p - 2 = 2^255 - 21 has every bit below 255 set except 2 and 4.
    Fe r;
    // Starting from z accounts for exponent bit 254, so the loop begins at 253. The separate r
    // lets out alias z, as z is read until the last step. Zero has no inverse and gives zero.
    memcpy(r, z, 32);
    for (int bit = 253; bit >= 0; bit--) {
        fe_mul(r, r, r);
        if (bit != 2 && bit != 4)
            fe_mul(r, r, z);
    }
    memcpy(out, r, 32);
}

void fe_cswap(uint8_t *a, uint8_t *b, unsigned swap)
{
    // swap must be 0 or 1: the mask is then 0x00 or 0xff, and the same instructions run whether or
    // not the arrays are exchanged.
    const uint8_t mask = uint8_t(0 - swap);
    for (int i = 0; i < 32; i++) {
        const uint8_t t = mask & (a[i] ^ b[i]);
        a[i] ^= t;
        b[i] ^= t;
    }
}

}  // namespace

void x25519_scalarmult(uint8_t *output, const uint8_t *scalar, const uint8_t *point)
{
    uint8_t k[32];
    memcpy(k, scalar, 32);
    // Clamping: clearing the low three bits makes the scalar a multiple of 8, clearing bit 255 and
    // setting bit 254 fixes its length, so the ladder can start at bit 254 for any input.
    k[0] &= 0xf8;
    k[31] = (k[31] & 0x7f) | 0x40;
    // A null point selects the base point, whose x coordinate is 9. For a given point the unused
    // top bit of the last byte is ignored.
    Fe x1 = {9};
    if (point) {
        memcpy(x1, point, 32);
        x1[31] &= 0x7f;
    }
    // Montgomery ladder on x coordinates as fractions x/z. (x2, z2) starts as the neutral element
    // 1/0 and (x3, z3) as the input point; their difference stays equal to the input point, which
    // is why x1 alone suffices for the addition.
    Fe x2 = {1}, z2 = {}, x3, z3 = {1};
    memcpy(x3, x1, 32);
    unsigned swap = 0;
    Fe a, aa, b, bb, e, c, d, da, cb, t;
    for (int bit = 254; bit >= 0; bit--) {
        const unsigned kt = (k[bit >> 3] >> (bit & 7)) & 1;
        // The swap back after one bit and the swap for the next are merged: the pairs are
        // exchanged when neighbouring bits differ. The pair of swaps after the loop undoes the
        // last one.
        swap ^= kt;
        fe_cswap(x2, x3, swap);
        fe_cswap(z2, z3, swap);
        swap = kt;
        // One step adds the two points into (x3, z3) and doubles the first into (x2, z2). Both
        // halves use a and b, so x2 and z2 must not be overwritten before these are formed.
        fe_add(a, x2, z2);
        fe_mul(aa, a, a);
        fe_sub(b, x2, z2);
        fe_mul(bb, b, b);
        fe_sub(e, aa, bb);
        fe_add(c, x3, z3);
        fe_sub(d, x3, z3);
        fe_mul(da, d, a);
        fe_mul(cb, c, b);
        fe_add(t, da, cb);
        fe_mul(x3, t, t);
        fe_sub(t, da, cb);
        fe_mul(t, t, t);
        fe_mul(z3, x1, t);
        fe_mul(x2, aa, bb);
        // 121665 is (486662 - 2) / 4, from the curve's coefficient 486662. This form of the
        // constant goes with aa in the next sum; with bb it would have to be a different one.
        fe_mul_small(t, e, 121665);
        fe_add(t, aa, t);
        fe_mul(z2, e, t);
    }
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    // x2 / z2 is the affine result. A zero z2 inverts to zero, so the neutral element is output as
    // 32 zero bytes, the case x25519_keypair_and_shared tests for.
    fe_invert(z2, z2);
    fe_mul(x2, x2, z2);
    fe_freeze(output, x2);
    memset(k, 0, sizeof(k));
}

// Makes a fresh key pair and the shared secret from one random scalar. Both outputs are written
// even when the result is false, so the caller must check it before using shared.
bool x25519_keypair_and_shared(uint8_t *public_key, uint8_t *shared, const uint8_t *server_key)
{
    uint8_t scalar[32];
    tls_random_bytes(scalar, 32);
    // x25519_scalarmult clamps its own copy in the same way, so both calls below work with this
    // same scalar.
    scalar[0] &= 0xf8;
    scalar[31] = (scalar[31] & 0x3f) | 0x40;
    x25519_scalarmult(public_key, scalar, nullptr);
    x25519_scalarmult(shared, scalar, server_key);
    memset(scalar, 0, sizeof(scalar));
    // A point of small order gives zero whatever the scalar.
    uint8_t any = 0;
    for (int i = 0; i < 32; i++)
        any |= shared[i];
    return any != 0;
}

// ---- P-256 and P-384 ---------------------------------------------------------
//
// Numbers are N 32-bit words, least significant first: 8 for P-256, 12 for
// P-384.  One Montgomery multiplier (R = 2^(32 N)) serves a curve's field
// prime p and its group order n.  Both curves have a = -3.  The helpers
// take arrays by reference, so N comes from their types.

namespace {

// Constants mont_mul needs for one odd modulus. n0 and rr are derived from m and must change with
// it.
template <int N>
struct Modulus {
    uint32_t m[N];
    // Chosen so that adding t[0] * n0 times m clears the lowest word of t. Where m[0] is
    // 0xffffffff, that is -1 mod 2^32, n0 is 1.
    uint32_t n0;     // -m^-1 mod 2^32
    // Multiplying by this in mont_mul, which divides by R, leaves a R: the way into Montgomery
    // form.
    uint32_t rr[N];  // R^2 mod m
};

// b and g are held as plain bytes and converted where they are used, by the same routines that
// read a peer's key.
template <int N>
struct Curve {
    Modulus<N> field, order;
    uint8_t b[4 * N];  // the curve's b, big-endian
    uint8_t g[8 * N];  // the generator, x ‖ y big-endian
};

constexpr Curve<8> P256 = {
    {{0xffffffff, 0xffffffff, 0xffffffff, 0x00000000, 0x00000000, 0x00000000, 0x00000001,
      0xffffffff},
     1,
     {0x00000003, 0x00000000, 0xffffffff, 0xfffffffb, 0xfffffffe, 0xffffffff, 0xfffffffd,
      0x00000004}},
    {{0xfc632551, 0xf3b9cac2, 0xa7179e84, 0xbce6faad, 0xffffffff, 0xffffffff, 0x00000000,
      0xffffffff},
     0xee00bc4f,
     {0xbe79eea2, 0x83244c95, 0x49bd6fa6, 0x4699799c, 0x2b6bec59, 0x2845b239, 0xf3d95620,
      0x66e12d94}},
    {0x5a, 0xc6, 0x35, 0xd8, 0xaa, 0x3a, 0x93, 0xe7, 0xb3, 0xeb, 0xbd, 0x55,
     0x76, 0x98, 0x86, 0xbc, 0x65, 0x1d, 0x06, 0xb0, 0xcc, 0x53, 0xb0, 0xf6,
     0x3b, 0xce, 0x3c, 0x3e, 0x27, 0xd2, 0x60, 0x4b},
    {0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5,
     0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0,
     0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96, 0x4f, 0xe3, 0x42, 0xe2,
     0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16,
     0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68,
     0x37, 0xbf, 0x51, 0xf5},
};

constexpr Curve<12> P384 = {
    {{0xffffffff, 0x00000000, 0x00000000, 0xffffffff, 0xfffffffe, 0xffffffff, 0xffffffff,
      0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
     1,
     {0x00000001, 0xfffffffe, 0x00000000, 0x00000002, 0x00000000, 0xfffffffe, 0x00000000,
      0x00000002, 0x00000001, 0x00000000, 0x00000000, 0x00000000}},
    {{0xccc52973, 0xecec196a, 0x48b0a77a, 0x581a0db2, 0xf4372ddf, 0xc7634d81, 0xffffffff,
      0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
     0xe88fdc45,
     {0x19b409a9, 0x2d319b24, 0xdf1aa419, 0xff3d81e5, 0xfcb82947, 0xbc3e483a, 0x4aab1cc5,
      0xd40d4917, 0x28266895, 0x3fb05b7a, 0x2b39bf21, 0x0c84ee01}},
    {0xb3, 0x31, 0x2f, 0xa7, 0xe2, 0x3e, 0xe7, 0xe4, 0x98, 0x8e, 0x05, 0x6b,
     0xe3, 0xf8, 0x2d, 0x19, 0x18, 0x1d, 0x9c, 0x6e, 0xfe, 0x81, 0x41, 0x12,
     0x03, 0x14, 0x08, 0x8f, 0x50, 0x13, 0x87, 0x5a, 0xc6, 0x56, 0x39, 0x8d,
     0x8a, 0x2e, 0xd1, 0x9d, 0x2a, 0x85, 0xc8, 0xed, 0xd3, 0xec, 0x2a, 0xef},
    {0xaa, 0x87, 0xca, 0x22, 0xbe, 0x8b, 0x05, 0x37, 0x8e, 0xb1, 0xc7, 0x1e,
     0xf3, 0x20, 0xad, 0x74, 0x6e, 0x1d, 0x3b, 0x62, 0x8b, 0xa7, 0x9b, 0x98,
     0x59, 0xf7, 0x41, 0xe0, 0x82, 0x54, 0x2a, 0x38, 0x55, 0x02, 0xf2, 0x5d,
     0xbf, 0x55, 0x29, 0x6c, 0x3a, 0x54, 0x5e, 0x38, 0x72, 0x76, 0x0a, 0xb7,
     0x36, 0x17, 0xde, 0x4a, 0x96, 0x26, 0x2c, 0x6f, 0x5d, 0x9e, 0x98, 0xbf,
     0x92, 0x92, 0xdc, 0x29, 0xf8, 0xf4, 0x1d, 0xbd, 0x28, 0x9a, 0x14, 0x7c,
     0xe9, 0xda, 0x31, 0x13, 0xb5, 0xf0, 0xb8, 0xc0, 0x0a, 0x60, 0xb1, 0xce,
     0x1d, 0x7e, 0x81, 0x9d, 0x7a, 0x43, 0x1d, 0x7c, 0x90, 0xea, 0x0e, 0x5f},
};

// a >= b
template <int N>
bool ge(const uint32_t (&a)[N], const uint32_t (&b)[N])
{
    // The highest differing word decides; equal numbers count as ge, so a value equal to the
    // modulus is reduced to 0.
    for (int i = N - 1; i >= 0; i--)
        if (a[i] != b[i])
            return a[i] > b[i];
    return true;
}

template <int N>
uint32_t add_words(uint32_t (&r)[N], const uint32_t (&a)[N], const uint32_t (&b)[N])
{
    uint64_t c = 0;
    for (int i = 0; i < N; i++) {
        // Words are read before r[i] is written, so r may be a or b, here and in sub_words.
        c += uint64_t(a[i]) + b[i];
        r[i] = uint32_t(c);
        c >>= 32;
    }
    return uint32_t(c);
}

template <int N>
uint32_t sub_words(uint32_t (&r)[N], const uint32_t (&a)[N], const uint32_t (&b)[N])
{
    int64_t c = 0;
    for (int i = 0; i < N; i++) {
        c += int64_t(a[i]) - b[i];
        r[i] = uint32_t(c);
        // The signed shift leaves 0 or -1, carrying the borrow into the next word; the last one is
        // returned as 0 or 1.
        c >>= 32;
    }
    return uint32_t(c) & 1;
}

template <int N>
void mod_add(uint32_t (&r)[N], const uint32_t (&a)[N], const uint32_t (&b)[N],
             const Modulus<N> &m)
{
    // With both inputs below m the sum is below 2m, so one subtraction is enough. When the sum
    // passed the top word, the borrow out of sub_words cancels that carry and can be ignored.
    const uint32_t carry = add_words(r, a, b);
    if (carry || ge(r, m.m))
        sub_words(r, r, m.m);
}

template <int N>
void mod_sub(uint32_t (&r)[N], const uint32_t (&a)[N], const uint32_t (&b)[N],
             const Modulus<N> &m)
{
    // A borrow means r holds a - b + 2^(32 N); adding m wraps past the top and leaves a - b + m.
    // Inputs must be below m.
    if (sub_words(r, a, b))
        add_words(r, r, m.m);
}

// Gives a b / R mod m, fully reduced, by adding one row of the product and dropping one word in
// turn. It is enough that one factor is below m and the other fits N words. The result is built in
// t, so r may alias a or b.
template <int N>
void mont_mul(uint32_t (&r)[N], const uint32_t (&a)[N], const uint32_t (&b)[N],
              const Modulus<N> &m)
{
    // t plus the words above it: top, and over while a row is added.
    uint32_t t[N] = {}, top = 0;
    for (int i = 0; i < N; i++) {
        uint64_t c = 0;
        for (int j = 0; j < N; j++) {
            c += uint64_t(a[j]) * b[i] + t[j];
            t[j] = uint32_t(c);
            c >>= 32;
        }
        c += top;
        top = uint32_t(c);
        const uint32_t over = uint32_t(c >> 32);
        // q makes t + q m divisible by 2^32. The low word of the next sum is therefore zero and
        // just its carry is kept, while the inner loop stores the other words one place lower.
        const uint32_t q = t[0] * m.n0;
        c = uint64_t(q) * m.m[0] + t[0];
        c >>= 32;
        for (int j = 1; j < N; j++) {
            c += uint64_t(q) * m.m[j] + t[j];
            t[j - 1] = uint32_t(c);
            c >>= 32;
        }
        c += top;
        t[N - 1] = uint32_t(c);
        top = over + uint32_t(c >> 32);
    }
    // The loop leaves a value below 2m, perhaps with one bit above the N words, so a single
    // subtraction completes the reduction.
    if (top || ge(t, m.m))
        sub_words(t, t, m.m);
    memcpy(r, t, sizeof(r));
}

template <int N>
void to_mont(uint32_t (&r)[N], const uint32_t (&a)[N], const Modulus<N> &m)
{
    mont_mul(r, a, m.rr, m);
}

template <int N>
void from_mont(uint32_t (&r)[N], const uint32_t (&a)[N], const Modulus<N> &m)
{
    const uint32_t one[N] = {1};
    // Multiplying by plain 1 leaves just the division by R, which undoes to_mont.
    mont_mul(r, a, one, m);
}

bool bit_of(const uint32_t *w, int bit)
{
    // Bit 37, for example, is bit 5 of word 1.
    return (w[bit >> 5] >> (bit & 31)) & 1;
}

// a^(m-2) in Montgomery form: the inverse for a prime modulus.
template <int N>
void mont_invert(uint32_t (&r)[N], const uint32_t (&a)[N], const Modulus<N> &m)
{
    uint32_t e[N], acc[N];
    const uint32_t two[N] = {2};
    sub_words(e, m.m, two);
    const uint32_t one[N] = {1};
    // The accumulator starts as 1 in Montgomery form, so leading zero bits of the exponent merely
    // square 1. The branch below follows the modulus, not the value being inverted. Zero yields
    // zero.
    to_mont(acc, one, m);
    for (int bit = 32 * N - 1; bit >= 0; bit--) {
        mont_mul(acc, acc, acc, m);
        if (bit_of(e, bit))
            mont_mul(acc, acc, a, m);
    }
    memcpy(r, acc, sizeof(r));
}

template <int N>
void words_from_be(uint32_t (&w)[N], const uint8_t *bytes)
{
    for (int i = 0; i < N; i++) {
        // Word 0 is the least significant and so comes from the last four bytes: bytes 28 to 31
        // when N is 8.
        const uint8_t *p = bytes + 4 * (N - 1 - i);
        w[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
}

template <int N>
void words_to_be(uint8_t *bytes, const uint32_t (&w)[N])
{
    for (int i = 0; i < N; i++) {
        uint8_t *p = bytes + 4 * (N - 1 - i);
        p[0] = uint8_t(w[i] >> 24);
        p[1] = uint8_t(w[i] >> 16);
        p[2] = uint8_t(w[i] >> 8);
        p[3] = uint8_t(w[i]);
    }
}

template <int N>
bool is_zero(const uint32_t (&a)[N])
{
    uint32_t acc = 0;
    for (int i = 0; i < N; i++)
        acc |= a[i];
    return acc == 0;
}

// Doubles a point in Jacobian coordinates, where the affine x is X / Z^2 and y is Y / Z^3. Results
// are copied out at the end, so r may be p.
template <int N>
void point_double(EcPoint<N> *r, const EcPoint<N> *p, const Modulus<N> &f)
{
    // A point with y = 0 is its own negative, so its double is infinity. Once the flag is set the
    // coordinates carry no meaning.
    if (p->infinity || is_zero(p->y)) {
        *r = *p;
        r->infinity = 1;
        return;
    }
    uint32_t delta[N], gamma[N], beta[N], alpha[N], t1[N], t2[N], x3[N], y3[N], z3[N];
    mont_mul(delta, p->z, p->z, f);
    mont_mul(gamma, p->y, p->y, f);
    mont_mul(beta, p->x, gamma, f);
    // The tangent needs 3 X^2 + a Z^4. With a = -3 this factors into 3 (X - Z^2)(X + Z^2), so the
    // routine is wrong for a curve with another a.
    mod_sub(t1, p->x, delta, f);
    mod_add(t2, p->x, delta, f);
    mont_mul(alpha, t1, t2, f);
    mod_add(t1, alpha, alpha, f);
    mod_add(alpha, alpha, t1, f);  // 3 (X - delta)(X + delta)
    mont_mul(x3, alpha, alpha, f);
    mod_add(t1, beta, beta, f);
    mod_add(t1, t1, t1, f);  // 4 beta
    mod_add(t2, t1, t1, f);  // 8 beta
    mod_sub(x3, x3, t2, f);
    // (Y + Z)^2 - Y^2 - Z^2 = 2 Y Z, one squaring in place of a product.
    mod_add(z3, p->y, p->z, f);
    mont_mul(z3, z3, z3, f);
    mod_sub(z3, z3, gamma, f);
    mod_sub(z3, z3, delta, f);
    mod_sub(t1, t1, x3, f);
    mont_mul(y3, alpha, t1, f);
    mont_mul(t2, gamma, gamma, f);
    mod_add(t2, t2, t2, f);
    mod_add(t2, t2, t2, f);
    mod_add(t2, t2, t2, f);  // 8 gamma^2
    mod_sub(y3, y3, t2, f);
    memcpy(r->x, x3, sizeof(x3));
    memcpy(r->y, y3, sizeof(y3));
    memcpy(r->z, z3, sizeof(z3));
    r->infinity = 0;
}

template <int N>
void point_add(EcPoint<N> *r, const EcPoint<N> *p, const EcPoint<N> *q, const Modulus<N> &f)
{
    // Infinity has no usable coordinates, so these cases must come before the formulas; the other
    // operand is the sum.
    if (p->infinity) {
        *r = *q;
        return;
    }
    if (q->infinity) {
        *r = *p;
        return;
    }
    uint32_t z1z1[N], z2z2[N], u1[N], u2[N], s1[N], s2[N], h[N], i[N], j[N], rr[N], v[N], t[N];
    mont_mul(z1z1, p->z, p->z, f);
    mont_mul(z2z2, q->z, q->z, f);
    // Brings both points to a common denominator: u1 and u2 compare the x coordinates, s1 and s2
    // the y coordinates, without an inversion.
    mont_mul(u1, p->x, z2z2, f);
    mont_mul(u2, q->x, z1z1, f);
    mont_mul(t, q->z, z2z2, f);
    mont_mul(s1, p->y, t, f);
    mont_mul(t, p->z, z1z1, f);
    mont_mul(s2, q->y, t, f);
    mod_sub(h, u2, u1, f);
    mod_sub(rr, s2, s1, f);
    // Equal x means the same point or opposite ones. The general formula would give Z = 0 for
    // both, so the first goes to point_double and the second becomes infinity.
    if (is_zero(h)) {
        if (is_zero(rr)) {
            point_double(r, p, f);
        } else {
            memset(r, 0, sizeof(*r));
            r->infinity = 1;
        }
        return;
    }
    mod_add(i, h, h, f);
    mont_mul(i, i, i, f);
    mont_mul(j, h, i, f);
    mod_add(rr, rr, rr, f);
    mont_mul(v, u1, i, f);
    uint32_t x3[N], y3[N], z3[N];
    mont_mul(x3, rr, rr, f);
    mod_sub(x3, x3, j, f);
    mod_sub(x3, x3, v, f);
    mod_sub(x3, x3, v, f);
    mod_sub(t, v, x3, f);
    mont_mul(y3, rr, t, f);
    mont_mul(t, s1, j, f);
    mod_add(t, t, t, f);
    mod_sub(y3, y3, t, f);
    // Yields 2 Z1 Z2 h. It reads p->z and q->z, so r, which may be p or q, is filled in only
    // afterwards.
    mod_add(z3, p->z, q->z, f);
    mont_mul(z3, z3, z3, f);
    mod_sub(z3, z3, z1z1, f);
    mod_sub(z3, z3, z2z2, f);
    mont_mul(z3, z3, h, f);
    memcpy(r->x, x3, sizeof(x3));
    memcpy(r->y, y3, sizeof(y3));
    memcpy(r->z, z3, sizeof(z3));
    r->infinity = 0;
}

// An affine point from x ‖ y bytes, in Montgomery form with Z = 1.
template <int N>
void point_from_bytes(EcPoint<N> *p, const uint8_t *xy, const Modulus<N> &f)
{
    // No range or curve check is made here; bytes from a peer need point_valid as well.
    uint32_t w[N];
    words_from_be(w, xy);
    to_mont(p->x, w, f);
    words_from_be(w, xy + 4 * N);
    to_mont(p->y, w, f);
    const uint32_t one[N] = {1};
    to_mont(p->z, one, f);
    p->infinity = 0;
}

// Affine x (and y) out of Montgomery form, reduced below p.
template <int N>
bool point_to_affine(const EcPoint<N> *p, uint32_t (&x)[N],
                     std::type_identity_t<uint32_t (*)[N]> y, const Modulus<N> &f)
{
    // Infinity has no affine form: x and y are left as they were, and the caller must look at the
    // result.
    if (p->infinity)
        return false;
    uint32_t zi[N], zi2[N], t[N];
    mont_invert(zi, p->z, f);
    mont_mul(zi2, zi, zi, f);
    mont_mul(t, p->x, zi2, f);
    from_mont(x, t, f);
    // Callers that need just x pass nullptr. The type_identity_t in the signature keeps y out of
    // template deduction, which nullptr would otherwise defeat.
    if (y) {
        mont_mul(zi2, zi2, zi, f);
        mont_mul(t, p->y, zi2, f);
        from_mont(*y, t, f);
    }
    return true;
}

// Whether x ‖ y (8 N bytes big-endian) is a point of the curve, both
// coordinates below the prime: y^2 = x^3 - 3x + b.
template <int N>
bool point_valid(const Curve<N> &c, const uint8_t *xy)
{
    const Modulus<N> &f = c.field;
    uint32_t x[N], y[N];
    words_from_be(x, xy);
    words_from_be(y, xy + 4 * N);
    // Must be tested on the plain words: conversion reduces mod p, after which x and x + p could
    // not be told apart.
    if (ge(x, f.m) || ge(y, f.m))
        return false;
    EcPoint<N> p;
    point_from_bytes(&p, xy, f);
    uint32_t b[N], lhs[N], rhs[N], t[N];
    words_from_be(t, c.b);
    to_mont(b, t, f);
    mont_mul(lhs, p.y, p.y, f);
    mont_mul(rhs, p.x, p.x, f);
    mont_mul(rhs, rhs, p.x, f);
    mod_sub(rhs, rhs, p.x, f);
    mod_sub(rhs, rhs, p.x, f);
    mod_sub(rhs, rhs, p.x, f);
    mod_add(rhs, rhs, b, f);
    // Comparing bytes is valid because mont_mul and mod_add return values below p, which have a
    // single representation.
    return memcmp(lhs, rhs, sizeof(lhs)) == 0;
}

// The public key is x ‖ y, r and s 4 N bytes each, all big-endian.  Only
// public data is involved: the work need not take the same time whatever
// the numbers.
template <int N>
bool ecdsa_verify(const Curve<N> &c, const uint8_t *public_key, const uint8_t *hash,
                  size_t hash_length, const uint8_t *r_bytes, const uint8_t *s_bytes)
{
    const Modulus<N> &n = c.order, &f = c.field;
    uint32_t r[N], s[N], e[N], w[N], u1[N], u2[N], t[N];
    words_from_be(r, r_bytes);
    words_from_be(s, s_bytes);
    // r and s must lie in 1..n-1; zero s would have no inverse. The key is checked last, as the
    // costliest test.
    if (is_zero(r) || is_zero(s) || ge(r, n.m) || ge(s, n.m) || !point_valid(c, public_key))
        return false;
    // e: as many of the hash's leftmost bits as the order has (whole bytes
    // on these curves), or the whole of a shorter hash; below 2n, so one
    // subtraction reduces it.
    uint8_t digest[4 * N] = {};
    // A 48-byte hash on P-256 keeps its first 32 bytes; a 32-byte hash on P-384 lands in bytes 16
    // to 47 behind zeros, keeping its numeric value.
    if (hash_length >= 4 * N)
        memcpy(digest, hash, 4 * N);
    else
        memcpy(digest + 4 * N - hash_length, hash, hash_length);
    words_from_be(e, digest);
    if (ge(e, n.m))
        sub_words(e, e, n.m);
    // w = s^-1; u1 = e w; u2 = r w (mod n).
    to_mont(t, s, n);
    mont_invert(w, t, n);  // Montgomery form of s^-1
    // e is plain and w carries a factor R, which mont_mul divides away, so u1 and u2 come out
    // plain and their bits can be read directly.
    mont_mul(u1, e, w, n);
    mont_mul(u2, r, w, n);
    // u1 G + u2 Q in one pass: a doubling per bit, then an addition of G,
    // Q or G + Q as the two scalars' bits say.
    EcPoint<N> table[4], a = {};
    point_from_bytes(&table[1], c.g, f);
    point_from_bytes(&table[2], public_key, f);
    point_add(&table[3], &table[1], &table[2], f);
    a.infinity = 1;
    for (int bit = 32 * N - 1; bit >= 0; bit--) {
        point_double(&a, &a, f);
        const int pick = bit_of(u1, bit) | bit_of(u2, bit) << 1;
        if (pick)
            point_add(&a, &a, &table[pick], f);
    }
    uint32_t x[N];
    if (!point_to_affine(&a, x, nullptr, f))
        return false;
    // x is reduced mod p but r is mod n. On both curves p lies between n and 2n, so one
    // subtraction suffices.
    if (ge(x, n.m))
        sub_words(x, x, n.m);
    return memcmp(x, r, sizeof(x)) == 0;
}

}  // namespace

bool p256_point_valid(const uint8_t *xy)
{
    return point_valid(P256, xy);
}

bool p384_point_valid(const uint8_t *xy)
{
    return point_valid(P384, xy);
}

// Ladder that keeps r1 = r0 + point. For scalar 5, bits 101, r0 goes P, 2P, 5P while r1 goes 2P,
// 3P, 6P; leading zero bits leave r0 at infinity. scalar is 8 words, least significant first, and
// the point's coordinates are in Montgomery form.
void p256_scalarmult(P256Point *result, const P256Point *point, const uint32_t *scalar)
{
    P256Point r0 = {}, r1 = *point;
    r0.infinity = 1;
    for (int bit = 255; bit >= 0; bit--) {
        if (bit_of(scalar, bit)) {
            // The addition needs both old values, so it comes before the doubling in either
            // branch.
            point_add(&r0, &r0, &r1, P256.field);
            point_double(&r1, &r1, P256.field);
        } else {
            point_add(&r1, &r0, &r1, P256.field);
            point_double(&r0, &r0, P256.field);
        }
    }
    *result = r0;
}

// Returns false, with neither output written, when the server's point is not on the curve.
// Otherwise public_key gets x and y, 64 bytes, and shared the 32-byte x coordinate of the product.
bool p256_keypair_and_shared(uint8_t *public_key, uint8_t *shared, const uint8_t *server_point)
{
    if (!p256_point_valid(server_point))
        return false;
    uint32_t scalar[8];
    tls_random_bytes(scalar, sizeof(scalar));
    // A nonzero low word rules out scalar 0. The order's top word is 0xffffffff, so a smaller top
    // word keeps the scalar below the order. Within that range the multiple of the generator
    // cannot be infinity, so the first point_to_affine has a result to give.
    if (scalar[0] == 0)
        scalar[0] = 1;
    if (scalar[7] == 0xffffffff)
        scalar[7] = 0xfffffffe;
    P256Point g, p;
    uint32_t x[8], y[8];
    point_from_bytes(&g, P256.g, P256.field);
    p256_scalarmult(&p, &g, scalar);
    point_to_affine(&p, x, &y, P256.field);
    words_to_be(public_key, x);
    words_to_be(public_key + 32, y);
    point_from_bytes(&g, server_point, P256.field);
    p256_scalarmult(&p, &g, scalar);
    // x still holds the public key's coordinate at this point, so a failed conversion must clear
    // it rather than let it pass into shared.
    if (!point_to_affine(&p, x, nullptr, P256.field))
        memset(x, 0, sizeof(x));
    words_to_be(shared, x);
    memset(scalar, 0, sizeof(scalar));
    return true;
}

// public_key is 64 bytes, r and s 32 each, padded with leading zeros to full width.
bool p256_ecdsa_verify(const uint8_t *public_key, const uint8_t *hash, size_t hash_length,
                       const uint8_t *r, const uint8_t *s)
{
    return ecdsa_verify(P256, public_key, hash, hash_length, r, s);
}

// Here public_key is 96 bytes and r and s are 48 each; the hash may be shorter or longer than
// that.
bool p384_ecdsa_verify(const uint8_t *public_key, const uint8_t *hash, size_t hash_length,
                       const uint8_t *r, const uint8_t *s)
{
    return ecdsa_verify(P384, public_key, hash, hash_length, r, s);
}
