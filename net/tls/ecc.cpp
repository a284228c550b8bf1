// X25519 (key agreement) and P-256 (key agreement and ECDSA verification).
#include <cstring>

#include "net/tls/tls.h"

// ---- X25519 ------------------------------------------------------------------
//
// Field elements mod 2^255 - 19: 32 bytes, little-endian.  Intermediate sums
// are held in 32-bit accumulators and carried back into bytes, folding
// whatever passes 2^256 back in as 38 times that amount.

namespace {

using Fe = uint8_t[32];

void fe_carry(uint8_t *out, int32_t *t)
{
    for (int pass = 0; pass < 3; pass++) {
        int32_t carry = 0;
        for (int i = 0; i < 32; i++) {
            t[i] += carry;
            carry = t[i] >> 8;
            t[i] &= 0xff;
        }
        t[0] += 38 * carry;
    }
    for (int i = 0; i < 32; i++)
        out[i] = uint8_t(t[i]);
}

void fe_add(uint8_t *out, const uint8_t *a, const uint8_t *b)
{
    int32_t t[32];
    for (int i = 0; i < 32; i++)
        t[i] = int32_t(a[i]) + b[i];
    fe_carry(out, t);
}

void fe_sub(uint8_t *out, const uint8_t *a, const uint8_t *b)
{
    // a + 4p - b stays positive: 4p = 2^257 - 76.
    int32_t t[32];
    for (int i = 0; i < 32; i++)
        t[i] = int32_t(a[i]) - b[i] + 0xff;
    t[0] += 0xb4 - 0xff;
    t[31] += 0x100;
    fe_carry(out, t);
}

void fe_mul(uint8_t *out, const uint8_t *a, const uint8_t *b)
{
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
        const int32_t pi = i == 0 ? 0xed : i == 31 ? 0x7f : 0xff;
        int32_t v = t[i] - pi - borrow;
        borrow = v < 0;
        minus[i] = uint8_t(v + (borrow << 8));
    }
    for (int i = 0; i < 32; i++)
        out[i] = borrow ? uint8_t(t[i]) : minus[i];
}

void fe_invert(uint8_t *out, const uint8_t *z)
{
    // z^(p-2); p - 2 = 2^255 - 21 has every bit below 255 set except 2 and 4.
    Fe r;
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
    k[0] &= 0xf8;
    k[31] = (k[31] & 0x7f) | 0x40;
    Fe x1 = {9};
    if (point) {
        memcpy(x1, point, 32);
        x1[31] &= 0x7f;
    }
    Fe x2 = {1}, z2 = {}, x3, z3 = {1};
    memcpy(x3, x1, 32);
    unsigned swap = 0;
    Fe a, aa, b, bb, e, c, d, da, cb, t;
    for (int bit = 254; bit >= 0; bit--) {
        const unsigned kt = (k[bit >> 3] >> (bit & 7)) & 1;
        swap ^= kt;
        fe_cswap(x2, x3, swap);
        fe_cswap(z2, z3, swap);
        swap = kt;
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
        fe_mul_small(t, e, 121665);
        fe_add(t, aa, t);
        fe_mul(z2, e, t);
    }
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    fe_invert(z2, z2);
    fe_mul(x2, x2, z2);
    fe_freeze(output, x2);
    memset(k, 0, sizeof(k));
}

bool x25519_keypair_and_shared(uint8_t *public_key, uint8_t *shared, const uint8_t *server_key)
{
    uint8_t scalar[32];
    tls_random_bytes(scalar, 32);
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

// ---- P-256 -------------------------------------------------------------------
//
// Eight 32-bit words, least significant first.  One Montgomery multiplier
// (R = 2^256) serves the field prime p and the group order n.

namespace {

struct Modulus {
    uint32_t m[8];
    uint32_t n0;     // -m^-1 mod 2^32
    uint32_t rr[8];  // R^2 mod m
};

constexpr Modulus FIELD = {
    {0xffffffff, 0xffffffff, 0xffffffff, 0x00000000, 0x00000000, 0x00000000, 0x00000001,
     0xffffffff},
    1,
    {0x00000003, 0x00000000, 0xffffffff, 0xfffffffb, 0xfffffffe, 0xffffffff, 0xfffffffd,
     0x00000004},
};

constexpr Modulus ORDER = {
    {0xfc632551, 0xf3b9cac2, 0xa7179e84, 0xbce6faad, 0xffffffff, 0xffffffff, 0x00000000,
     0xffffffff},
    0xee00bc4f,
    {0xbe79eea2, 0x83244c95, 0x49bd6fa6, 0x4699799c, 0x2b6bec59, 0x2845b239, 0xf3d95620,
     0x66e12d94},
};

const uint8_t P256_G[64] = {
    0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2,
    0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96,
    0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16,
    0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5,
};

using Word8 = uint32_t[8];

// a >= b
bool ge(const uint32_t *a, const uint32_t *b)
{
    for (int i = 7; i >= 0; i--)
        if (a[i] != b[i])
            return a[i] > b[i];
    return true;
}

uint32_t add_words(uint32_t *r, const uint32_t *a, const uint32_t *b)
{
    uint64_t c = 0;
    for (int i = 0; i < 8; i++) {
        c += uint64_t(a[i]) + b[i];
        r[i] = uint32_t(c);
        c >>= 32;
    }
    return uint32_t(c);
}

uint32_t sub_words(uint32_t *r, const uint32_t *a, const uint32_t *b)
{
    int64_t c = 0;
    for (int i = 0; i < 8; i++) {
        c += int64_t(a[i]) - b[i];
        r[i] = uint32_t(c);
        c >>= 32;
    }
    return uint32_t(c) & 1;
}

void mod_add(uint32_t *r, const uint32_t *a, const uint32_t *b, const Modulus &m)
{
    const uint32_t carry = add_words(r, a, b);
    if (carry || ge(r, m.m))
        sub_words(r, r, m.m);
}

void mod_sub(uint32_t *r, const uint32_t *a, const uint32_t *b, const Modulus &m)
{
    if (sub_words(r, a, b))
        add_words(r, r, m.m);
}

void mont_mul(uint32_t *r, const uint32_t *a, const uint32_t *b, const Modulus &m)
{
    uint32_t t[10] = {};
    for (int i = 0; i < 8; i++) {
        uint64_t c = 0;
        for (int j = 0; j < 8; j++) {
            c += uint64_t(a[j]) * b[i] + t[j];
            t[j] = uint32_t(c);
            c >>= 32;
        }
        c += t[8];
        t[8] = uint32_t(c);
        t[9] = uint32_t(c >> 32);
        const uint32_t q = t[0] * m.n0;
        c = uint64_t(q) * m.m[0] + t[0];
        c >>= 32;
        for (int j = 1; j < 8; j++) {
            c += uint64_t(q) * m.m[j] + t[j];
            t[j - 1] = uint32_t(c);
            c >>= 32;
        }
        c += t[8];
        t[7] = uint32_t(c);
        t[8] = t[9] + uint32_t(c >> 32);
    }
    if (t[8] || ge(t, m.m))
        sub_words(t, t, m.m);
    memcpy(r, t, 32);
}

void to_mont(uint32_t *r, const uint32_t *a, const Modulus &m)
{
    mont_mul(r, a, m.rr, m);
}

void from_mont(uint32_t *r, const uint32_t *a, const Modulus &m)
{
    const uint32_t one[8] = {1};
    mont_mul(r, a, one, m);
}

// a^(m-2) in Montgomery form: the inverse for a prime modulus.
void mont_invert(uint32_t *r, const uint32_t *a, const Modulus &m)
{
    Word8 e, acc;
    const uint32_t two[8] = {2};
    sub_words(e, m.m, two);
    const uint32_t one[8] = {1};
    to_mont(acc, one, m);
    for (int bit = 255; bit >= 0; bit--) {
        mont_mul(acc, acc, acc, m);
        if ((e[bit >> 5] >> (bit & 31)) & 1)
            mont_mul(acc, acc, a, m);
    }
    memcpy(r, acc, 32);
}

void words_from_be(uint32_t *w, const uint8_t *bytes)
{
    for (int i = 0; i < 8; i++) {
        const uint8_t *p = bytes + 28 - 4 * i;
        w[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
}

void words_to_be(uint8_t *bytes, const uint32_t *w)
{
    for (int i = 0; i < 8; i++) {
        uint8_t *p = bytes + 28 - 4 * i;
        p[0] = uint8_t(w[i] >> 24);
        p[1] = uint8_t(w[i] >> 16);
        p[2] = uint8_t(w[i] >> 8);
        p[3] = uint8_t(w[i]);
    }
}

bool is_zero(const uint32_t *a)
{
    uint32_t acc = 0;
    for (int i = 0; i < 8; i++)
        acc |= a[i];
    return acc == 0;
}

#define F_MUL(r, a, b) mont_mul(r, a, b, FIELD)
#define F_ADD(r, a, b) mod_add(r, a, b, FIELD)
#define F_SUB(r, a, b) mod_sub(r, a, b, FIELD)

}  // namespace

void p256_point_double(P256Point *r, const P256Point *p)
{
    if (p->infinity || is_zero(p->y)) {
        *r = *p;
        r->infinity = 1;
        return;
    }
    Word8 delta, gamma, beta, alpha, t1, t2, x3, y3, z3;
    F_MUL(delta, p->z, p->z);
    F_MUL(gamma, p->y, p->y);
    F_MUL(beta, p->x, gamma);
    F_SUB(t1, p->x, delta);
    F_ADD(t2, p->x, delta);
    F_MUL(alpha, t1, t2);
    F_ADD(t1, alpha, alpha);
    F_ADD(alpha, alpha, t1);  // 3 (X - delta)(X + delta)
    F_MUL(x3, alpha, alpha);
    F_ADD(t1, beta, beta);
    F_ADD(t1, t1, t1);  // 4 beta
    F_ADD(t2, t1, t1);  // 8 beta
    F_SUB(x3, x3, t2);
    F_ADD(z3, p->y, p->z);
    F_MUL(z3, z3, z3);
    F_SUB(z3, z3, gamma);
    F_SUB(z3, z3, delta);
    F_SUB(t1, t1, x3);
    F_MUL(y3, alpha, t1);
    F_MUL(t2, gamma, gamma);
    F_ADD(t2, t2, t2);
    F_ADD(t2, t2, t2);
    F_ADD(t2, t2, t2);  // 8 gamma^2
    F_SUB(y3, y3, t2);
    memcpy(r->x, x3, 32);
    memcpy(r->y, y3, 32);
    memcpy(r->z, z3, 32);
    r->infinity = 0;
}

void p256_point_add(P256Point *r, const P256Point *p, const P256Point *q)
{
    if (p->infinity) {
        *r = *q;
        return;
    }
    if (q->infinity) {
        *r = *p;
        return;
    }
    Word8 z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;
    F_MUL(z1z1, p->z, p->z);
    F_MUL(z2z2, q->z, q->z);
    F_MUL(u1, p->x, z2z2);
    F_MUL(u2, q->x, z1z1);
    F_MUL(t, q->z, z2z2);
    F_MUL(s1, p->y, t);
    F_MUL(t, p->z, z1z1);
    F_MUL(s2, q->y, t);
    F_SUB(h, u2, u1);
    F_SUB(rr, s2, s1);
    if (is_zero(h)) {
        if (is_zero(rr)) {
            p256_point_double(r, p);
        } else {
            memset(r, 0, sizeof(*r));
            r->infinity = 1;
        }
        return;
    }
    F_ADD(i, h, h);
    F_MUL(i, i, i);
    F_MUL(j, h, i);
    F_ADD(rr, rr, rr);
    F_MUL(v, u1, i);
    Word8 x3, y3, z3;
    F_MUL(x3, rr, rr);
    F_SUB(x3, x3, j);
    F_SUB(x3, x3, v);
    F_SUB(x3, x3, v);
    F_SUB(t, v, x3);
    F_MUL(y3, rr, t);
    F_MUL(t, s1, j);
    F_ADD(t, t, t);
    F_SUB(y3, y3, t);
    F_ADD(z3, p->z, q->z);
    F_MUL(z3, z3, z3);
    F_SUB(z3, z3, z1z1);
    F_SUB(z3, z3, z2z2);
    F_MUL(z3, z3, h);
    memcpy(r->x, x3, 32);
    memcpy(r->y, y3, 32);
    memcpy(r->z, z3, 32);
    r->infinity = 0;
}

namespace {

// An affine point from x ‖ y bytes, in Montgomery form with Z = 1.
void point_from_bytes(P256Point *p, const uint8_t *xy)
{
    Word8 w;
    words_from_be(w, xy);
    to_mont(p->x, w, FIELD);
    words_from_be(w, xy + 32);
    to_mont(p->y, w, FIELD);
    const uint32_t one[8] = {1};
    to_mont(p->z, one, FIELD);
    p->infinity = 0;
}

// Affine x (and y) out of Montgomery form, reduced below p.
bool point_to_affine(const P256Point *p, uint32_t *x, uint32_t *y)
{
    if (p->infinity)
        return false;
    Word8 zi, zi2, t;
    mont_invert(zi, p->z, FIELD);
    F_MUL(zi2, zi, zi);
    F_MUL(t, p->x, zi2);
    from_mont(x, t, FIELD);
    if (y) {
        F_MUL(zi2, zi2, zi);
        F_MUL(t, p->y, zi2);
        from_mont(y, t, FIELD);
    }
    return true;
}

// y^2 = x^3 - 3x + b, with x, y in Montgomery form.
bool point_on_curve(const P256Point *p)
{
    static const uint8_t B[32] = {0x5a, 0xc6, 0x35, 0xd8, 0xaa, 0x3a, 0x93, 0xe7,
                                  0xb3, 0xeb, 0xbd, 0x55, 0x76, 0x98, 0x86, 0xbc,
                                  0x65, 0x1d, 0x06, 0xb0, 0xcc, 0x53, 0xb0, 0xf6,
                                  0x3b, 0xce, 0x3c, 0x3e, 0x27, 0xd2, 0x60, 0x4b};
    Word8 b, lhs, rhs, t;
    words_from_be(t, B);
    to_mont(b, t, FIELD);
    F_MUL(lhs, p->y, p->y);
    F_MUL(rhs, p->x, p->x);
    F_MUL(rhs, rhs, p->x);
    F_SUB(rhs, rhs, p->x);
    F_SUB(rhs, rhs, p->x);
    F_SUB(rhs, rhs, p->x);
    F_ADD(rhs, rhs, b);
    return memcmp(lhs, rhs, 32) == 0;
}

}  // namespace

bool p256_point_valid(const uint8_t *xy)
{
    Word8 x, y;
    words_from_be(x, xy);
    words_from_be(y, xy + 32);
    if (ge(x, FIELD.m) || ge(y, FIELD.m))
        return false;
    P256Point p;
    point_from_bytes(&p, xy);
    return point_on_curve(&p);
}

void p256_scalarmult(P256Point *result, const P256Point *point, const uint32_t *scalar)
{
    P256Point r0 = {}, r1 = *point;
    r0.infinity = 1;
    for (int bit = 255; bit >= 0; bit--) {
        if ((scalar[bit >> 5] >> (bit & 31)) & 1) {
            p256_point_add(&r0, &r0, &r1);
            p256_point_double(&r1, &r1);
        } else {
            p256_point_add(&r1, &r0, &r1);
            p256_point_double(&r0, &r0);
        }
    }
    *result = r0;
}

bool p256_keypair_and_shared(uint8_t *public_key, uint8_t *shared, const uint8_t *server_point)
{
    if (!p256_point_valid(server_point))
        return false;
    uint32_t scalar[8];
    tls_random_bytes(scalar, sizeof(scalar));
    if (scalar[0] == 0)
        scalar[0] = 1;
    if (scalar[7] == 0xffffffff)
        scalar[7] = 0xfffffffe;
    P256Point g, p;
    Word8 x, y;
    point_from_bytes(&g, P256_G);
    p256_scalarmult(&p, &g, scalar);
    point_to_affine(&p, x, y);
    words_to_be(public_key, x);
    words_to_be(public_key + 32, y);
    point_from_bytes(&g, server_point);
    p256_scalarmult(&p, &g, scalar);
    if (!point_to_affine(&p, x, nullptr))
        memset(x, 0, sizeof(x));
    words_to_be(shared, x);
    memset(scalar, 0, sizeof(scalar));
    return true;
}

bool p256_ecdsa_verify(const uint8_t *public_key, const uint8_t *hash, size_t hash_length,
                       const uint8_t *r_bytes, const uint8_t *s_bytes)
{
    Word8 r, s, e, w, u1, u2, t;
    words_from_be(r, r_bytes);
    words_from_be(s, s_bytes);
    if (is_zero(r) || is_zero(s) || ge(r, ORDER.m) || ge(s, ORDER.m) ||
        !p256_point_valid(public_key))
        return false;
    uint8_t digest[32] = {};
    if (hash_length >= 32)
        memcpy(digest, hash, 32);
    else
        memcpy(digest + 32 - hash_length, hash, hash_length);
    words_from_be(e, digest);
    if (ge(e, ORDER.m))
        sub_words(e, e, ORDER.m);
    // w = s^-1; u1 = e w; u2 = r w (mod n).
    to_mont(t, s, ORDER);
    mont_invert(w, t, ORDER);  // Montgomery form of s^-1
    mont_mul(u1, e, w, ORDER);
    mont_mul(u2, r, w, ORDER);
    P256Point g, q, a, b;
    point_from_bytes(&q, public_key);
    point_from_bytes(&g, P256_G);
    p256_scalarmult(&a, &g, u1);
    p256_scalarmult(&b, &q, u2);
    p256_point_add(&a, &a, &b);
    Word8 x;
    if (!point_to_affine(&a, x, nullptr))
        return false;
    if (ge(x, ORDER.m))
        sub_words(x, x, ORDER.m);
    return memcmp(x, r, 32) == 0;
}
