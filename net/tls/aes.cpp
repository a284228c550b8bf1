// AES (128/192/256), CBC, counter mode and GHASH.  Two 256-byte tables
// (the S-box and its inverse) and the round keys are all the state; the
// column mixing works on whole 32-bit columns.
#include <cstring>

#include "net/tls/tls.h"

namespace {

constexpr uint8_t SBOX[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// The inverse table, built from the forward one at compile time.
struct InverseSbox {
    uint8_t table[256];
    constexpr InverseSbox() : table()
    {
        for (int i = 0; i < 256; i++)
            table[SBOX[i]] = uint8_t(i);
    }
};
constexpr InverseSbox INV_SBOX_TABLE;
constexpr const uint8_t *INV_SBOX = INV_SBOX_TABLE.table;

const uint8_t ROUND_CONSTANTS[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

inline uint32_t load_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint32_t sub_word(uint32_t w)
{
    return uint32_t(SBOX[w >> 24]) << 24 | uint32_t(SBOX[(w >> 16) & 0xff]) << 16 |
           uint32_t(SBOX[(w >> 8) & 0xff]) << 8 | SBOX[w & 0xff];
}

// xtime on the four bytes of a word at once.
inline uint32_t xtime4(uint32_t w)
{
    const uint32_t high = w & 0x80808080u;
    return ((w & 0x7f7f7f7fu) << 1) ^ ((high >> 7) * 0x1b);
}

inline uint32_t rotl8(uint32_t w, int n)
{
    return (w << (8 * n)) | (w >> (32 - 8 * n));
}

// MixColumns of one column held big-endian (row 0 in the top byte).
inline uint32_t mix_column(uint32_t c)
{
    // out_r = 2 c_r ^ 3 c_{r+1} ^ c_{r+2} ^ c_{r+3}
    const uint32_t t = c ^ rotl8(c, 1);
    return xtime4(t) ^ rotl8(c, 1) ^ rotl8(c, 2) ^ rotl8(c, 3);
}

inline uint32_t inv_mix_column(uint32_t c)
{
    // Multiply by 04 (x^2) + 05 x^2 rotation trick: InvMix = Mix(c ^ x4(c ^ rot2(c))).
    const uint32_t u = xtime4(xtime4(c ^ rotl8(c, 2)));
    return mix_column(c ^ u);
}

}  // namespace

void aes_set_key(AesKey *key, const uint8_t *bytes, unsigned length)
{
    const unsigned nk = length / 4;
    const unsigned rounds = nk + 6;
    uint32_t *w = key->round_keys;
    for (unsigned i = 0; i < nk; i++)
        w[i] = load_be32(bytes + 4 * i);
    for (unsigned i = nk; i < 4 * (rounds + 1); i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0)
            t = sub_word(rotl8(t, 1)) ^ (uint32_t(ROUND_CONSTANTS[i / nk - 1]) << 24);
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        w[i] = w[i - nk] ^ t;
    }
    key->rounds = rounds;
}

void aes_encrypt_block(const AesKey *key, const uint8_t *input, uint8_t *output)
{
    const uint32_t *rk = key->round_keys;
    uint32_t s[4], t[4];
    for (int c = 0; c < 4; c++)
        s[c] = load_be32(input + 4 * c) ^ rk[c];
    for (uint32_t round = 1; round <= key->rounds; round++) {
        // SubBytes and ShiftRows: row r of column c comes from column c + r.
        for (int c = 0; c < 4; c++)
            t[c] = uint32_t(SBOX[s[c] >> 24]) << 24 |
                   uint32_t(SBOX[(s[(c + 1) & 3] >> 16) & 0xff]) << 16 |
                   uint32_t(SBOX[(s[(c + 2) & 3] >> 8) & 0xff]) << 8 |
                   SBOX[s[(c + 3) & 3] & 0xff];
        rk += 4;
        for (int c = 0; c < 4; c++)
            s[c] = (round == key->rounds ? t[c] : mix_column(t[c])) ^ rk[c];
    }
    for (int c = 0; c < 4; c++)
        store_be32(output + 4 * c, s[c]);
}

void aes_decrypt_block(const AesKey *key, const uint8_t *input, uint8_t *output)
{
    const uint32_t *rk = key->round_keys + 4 * key->rounds;
    uint32_t s[4], t[4];
    for (int c = 0; c < 4; c++)
        s[c] = load_be32(input + 4 * c) ^ rk[c];
    for (uint32_t round = 1; round <= key->rounds; round++) {
        // InvShiftRows and InvSubBytes: row r of column c comes from c - r.
        for (int c = 0; c < 4; c++)
            t[c] = uint32_t(INV_SBOX[s[c] >> 24]) << 24 |
                   uint32_t(INV_SBOX[(s[(c + 3) & 3] >> 16) & 0xff]) << 16 |
                   uint32_t(INV_SBOX[(s[(c + 2) & 3] >> 8) & 0xff]) << 8 |
                   INV_SBOX[s[(c + 1) & 3] & 0xff];
        rk -= 4;
        for (int c = 0; c < 4; c++) {
            const uint32_t v = t[c] ^ rk[c];
            s[c] = round == key->rounds ? v : inv_mix_column(v);
        }
    }
    for (int c = 0; c < 4; c++)
        store_be32(output + 4 * c, s[c]);
}

void tls_xor_bytes(uint8_t *destination, const uint8_t *source, size_t length)
{
    for (size_t i = 0; i < length; i++)
        destination[i] ^= source[i];
}

void aes_cbc_encrypt(const AesKey *key, const uint8_t *iv, const uint8_t *data, size_t length,
                     uint8_t *output)
{
    uint8_t chain[16];
    memcpy(chain, iv, 16);
    for (size_t at = 0; at + 16 <= length; at += 16) {
        tls_xor_bytes(chain, data + at, 16);
        aes_encrypt_block(key, chain, chain);
        memcpy(output + at, chain, 16);
    }
}

void aes_cbc_decrypt(const AesKey *key, const uint8_t *iv, const uint8_t *data, size_t length,
                     uint8_t *output)
{
    uint8_t chain[16], saved[16], block[16];
    memcpy(chain, iv, 16);
    for (size_t at = 0; at + 16 <= length; at += 16) {
        memcpy(saved, data + at, 16);
        aes_decrypt_block(key, saved, block);
        tls_xor_bytes(block, chain, 16);
        memcpy(output + at, block, 16);
        memcpy(chain, saved, 16);
    }
}

// ---- GHASH ------------------------------------------------------------------------
//
// Carry-less products from ordinary integer multiplications: with only
// every fourth bit of each operand kept, no column of a product sums to
// more than 8, so the carries stay inside their own 4-bit group and the
// group's low bit is the carry-less result.  No tables, no branches on
// data; 32-bit multiplies with 64-bit results suit the ARM target.

namespace {

struct U128 {
    uint64_t hi, lo;
};

inline uint64_t clmul32(uint32_t x, uint32_t y)
{
    const uint64_t x0 = x & 0x11111111u, x1 = x & 0x22222222u, x2 = x & 0x44444444u,
                   x3 = x & 0x88888888u;
    const uint64_t y0 = y & 0x11111111u, y1 = y & 0x22222222u, y2 = y & 0x44444444u,
                   y3 = y & 0x88888888u;
    const uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
    const uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
    const uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
    const uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
    return (z0 & 0x1111111111111111ull) | (z1 & 0x2222222222222222ull) |
           (z2 & 0x4444444444444444ull) | (z3 & 0x8888888888888888ull);
}

// 64 x 64 bits by Karatsuba over 32-bit halves.
inline U128 clmul64(uint64_t x, uint64_t y)
{
    const uint32_t x1 = uint32_t(x >> 32), x0 = uint32_t(x), y1 = uint32_t(y >> 32),
                   y0 = uint32_t(y);
    const uint64_t lo = clmul32(x0, y0), hi = clmul32(x1, y1);
    const uint64_t mid = clmul32(x0 ^ x1, y0 ^ y1) ^ lo ^ hi;
    return {hi ^ (mid >> 32), lo ^ (mid << 32)};
}

inline uint64_t load_be64(const uint8_t *p)
{
    return uint64_t(load_be32(p)) << 32 | load_be32(p + 4);
}

inline void store_be64(uint8_t *p, uint64_t v)
{
    store_be32(p, uint32_t(v >> 32));
    store_be32(p + 4, uint32_t(v));
}

// x * h in GCM's field.  A block read big-endian holds the coefficient of
// x^i in bit 127 - i, so the carry-less product of two blocks is the
// reflected product, one bit short: shifted left by one, its high half is
// degrees 0-127 and its low half degrees 128-255, which fold back through
// x^128 = x^7 + x^2 + x + 1 (a right shift by k is a multiplication by x^k).
U128 gcm_multiply(U128 x, U128 h)
{
    const U128 lo = clmul64(x.lo, h.lo), hi = clmul64(x.hi, h.hi);
    U128 mid = clmul64(x.lo ^ x.hi, h.lo ^ h.hi);
    mid.hi ^= lo.hi ^ hi.hi;
    mid.lo ^= lo.lo ^ hi.lo;
    // The 256-bit product, most significant word first.
    uint64_t w3 = hi.hi, w2 = hi.lo ^ mid.hi, w1 = lo.hi ^ mid.lo, w0 = lo.lo;
    w3 = w3 << 1 | w2 >> 63;
    w2 = w2 << 1 | w1 >> 63;
    w1 = w1 << 1 | w0 >> 63;
    w0 <<= 1;
    // Fold degrees 128-255 (w1:w0) into 0-127 (w3:w2); what passes degree
    // 127 on the way (at most 7 bits) is folded once more.
    // (The overflow sits at the top of a 128-bit value; folded with the
    // rest, it can pass degree 127 no more.)
    w1 ^= (w0 << 63) ^ (w0 << 62) ^ (w0 << 57);
    w3 ^= w1 ^ (w1 >> 1) ^ (w1 >> 2) ^ (w1 >> 7);
    w2 ^= w0 ^ (w0 >> 1 | w1 << 63) ^ (w0 >> 2 | w1 << 62) ^ (w0 >> 7 | w1 << 57);
    return {w3, w2};
}

}  // namespace

void gcm_mul_h(uint8_t *value, const uint8_t *h)
{
    const U128 r = gcm_multiply({load_be64(value), load_be64(value + 8)},
                                {load_be64(h), load_be64(h + 8)});
    store_be64(value, r.hi);
    store_be64(value + 8, r.lo);
}

void gcm_ghash(const uint8_t *h, const uint8_t *aad_block, const uint8_t *data, size_t length,
               uint8_t *output)
{
    const U128 key = {load_be64(h), load_be64(h + 8)};
    U128 acc = gcm_multiply({load_be64(aad_block), load_be64(aad_block + 8)}, key);
    size_t at = 0;
    for (; at + 16 <= length; at += 16) {
        acc.hi ^= load_be64(data + at);
        acc.lo ^= load_be64(data + at + 8);
        acc = gcm_multiply(acc, key);
    }
    if (at < length) {
        uint8_t last[16] = {};
        memcpy(last, data + at, length - at);
        acc.hi ^= load_be64(last);
        acc.lo ^= load_be64(last + 8);
        acc = gcm_multiply(acc, key);
    }
    // The lengths block: 13 bytes of additional data, then the data's bits.
    acc.hi ^= uint64_t(13) * 8;
    acc.lo ^= uint64_t(length) * 8;
    acc = gcm_multiply(acc, key);
    store_be64(output, acc.hi);
    store_be64(output + 8, acc.lo);
}

void gcm_ctr_crypt(const AesKey *key, uint8_t *counter_block, uint8_t *data, size_t length)
{
    uint8_t stream[16];
    uint32_t counter = load_be32(counter_block + 12);
    for (size_t at = 0; at < length; at += 16) {
        store_be32(counter_block + 12, counter++);
        aes_encrypt_block(key, counter_block, stream);
        tls_xor_bytes(data + at, stream, length - at < 16 ? length - at : 16);
    }
    store_be32(counter_block + 12, counter);
}
