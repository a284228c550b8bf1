// Password hashing: MD5-crypt, SHA-256/SHA-512-crypt and the traditional
// DES crypt, with the crypt alphabet helpers and random salts.
#include "pwhash.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "dates.h"
#include "digest.h"
#include "messages.h"
#include "wrappers.h"

namespace {

// A character's position is its 6-bit value, so the ranges in pw_crypt_value_of must stay in step
// with this order.
const char crypt_alphabet[] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Membership needs its own test because pw_crypt_value_of gives 0 both for '.' and for characters
// outside the alphabet. NUL is outside, which des_salt_ok relies on.
bool in_crypt_alphabet(int ch)
{
    return ch == '.' || ch == '/' || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') ||
           (ch >= 'a' && ch <= 'z');
}

// explicit_bzero, unlike a plain memset, is not dropped by the compiler when the area is not read
// again afterwards.
void wipe(void *area, size_t size) { explicit_bzero(area, size); }

// ---- MD5-crypt ---------------------------------------------------------------

constexpr size_t MD5_CRYPT_SALT_MAX = 8;
// The longest result is 3 for "$1$", 8 of salt, 1 for '$', 22 of hash and a NUL, 35 bytes in all.
constexpr size_t MD5_CRYPT_BUFFER = 36;

void md5_add(DigestCtx64 *ctx, const void *data, size_t size)
{
    digest_update_block64(ctx, data, size);
}

// Computes one digest of password, salt, password, mixes it into a second one, then runs 1000
// chained rounds over that. The caller owns the returned block.
char *md5_crypt(const char *clear, const char *salt_text)
{
    const char *salt = salt_text + 3;  // past "$1$"
    // Stopping at '$' or the end of the text lets a whole stored hash serve as the salt; an empty
    // salt is accepted too.
    size_t salt_len = strcspn(salt, "$");
    if (salt_len > MD5_CRYPT_SALT_MAX)
        salt_len = MD5_CRYPT_SALT_MAX;
    const size_t clear_len = strlen(clear);

    DigestCtx64 ctx, alt_ctx;
    uint8_t final[16];

    digest_md5_init(&alt_ctx);
    md5_add(&alt_ctx, clear, clear_len);
    md5_add(&alt_ctx, salt, salt_len);
    md5_add(&alt_ctx, clear, clear_len);
    digest_md5_final(&alt_ctx, final);

    digest_md5_init(&ctx);
    md5_add(&ctx, clear, clear_len);
    md5_add(&ctx, "$1$", 3);
    md5_add(&ctx, salt, salt_len);
    // Stretches the first digest to the password's length: 20 characters take 16 bytes, then 4.
    for (size_t left = clear_len; left > 0; left -= left > 16 ? 16 : left)
        md5_add(&ctx, final, left > 16 ? 16 : left);
    // Walks the bits of the length from the lowest up, adding one byte for each: a NUL (the
    // terminator of "") for a set bit, the first password character for a clear one. Length 5
    // (binary 101) adds NUL, first character, NUL.
    for (size_t bits = clear_len; bits; bits >>= 1)
        md5_add(&ctx, (bits & 1) ? "" : clear, 1);
    digest_md5_final(&ctx, final);

    // Each round hashes the previous round's digest, so the rounds must run in sequence. The tests
    // on 2, 3 and 7 vary which inputs go in and in what order; changing one would make existing
    // hashes stop matching.
    for (unsigned round = 0; round < 1000; round++) {
        digest_md5_init(&ctx);
        if (round & 1)
            md5_add(&ctx, clear, clear_len);
        else
            md5_add(&ctx, final, 16);
        if (round % 3)
            md5_add(&ctx, salt, salt_len);
        if (round % 7)
            md5_add(&ctx, clear, clear_len);
        if (round & 1)
            md5_add(&ctx, final, 16);
        else
            md5_add(&ctx, clear, clear_len);
        digest_md5_final(&ctx, final);
    }

    // The zeroed block supplies the terminating NUL, since the encoder writes none.
    char *result = static_cast<char *>(mem_alloc_zeroed_or_die(MD5_CRYPT_BUFFER));
    char *out = result;
    memcpy(out, "$1$", 3);
    out += 3;
    memcpy(out, salt, salt_len);
    out += salt_len;
    *out++ = '$';
    // Bytes i, i + 6 and i + 12 make one group; the last group is a
    // shorter rotation, then byte 11 alone.
    static const uint8_t order[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
    // The first byte of a group lands in the top 8 bits, so the output starts with the low six
    // bits of the third byte. Five groups of 24 bits give 20 characters.
    for (const auto &g : order)
        out = pw_crypt_encode_low_first(
            out, (uint32_t(final[g[0]]) << 16) | (uint32_t(final[g[1]]) << 8) | final[g[2]], 4);
    // Eight bits need two characters: the low six bits, then the remaining two.
    pw_crypt_encode_low_first(out, final[11], 2);

    // The digest can be cleared only now, because the encoding above reads it.
    wipe(&ctx, sizeof(ctx));
    wipe(&alt_ctx, sizeof(alt_ctx));
    wipe(final, sizeof(final));
    return result;
}

// ---- SHA-256-crypt and SHA-512-crypt -----------------------------------------

constexpr size_t SHA_CRYPT_SALT_MAX = 16;
constexpr uint32_t SHA_CRYPT_ROUNDS_DEFAULT = 5000;
constexpr uint32_t SHA_CRYPT_ROUNDS_MIN = 1000;
constexpr uint32_t SHA_CRYPT_ROUNDS_MAX = 999999999;

// One digest of either width behind a common face.
struct ShaDigest {
    // Must be set before sha_start, as the start, add and finish helpers choose their context by
    // it. sha_crypt sets it once and restarts the same object for each digest.
    bool wide;  // SHA-512 when set, else SHA-256
    DigestCtx64 narrow;
    DigestCtx128 wide_ctx;
};

void sha_start(ShaDigest &d)
{
    if (d.wide)
        digest_sha512_init(&d.wide_ctx);
    else
        digest_sha256_init(&d.narrow);
}

void sha_add(ShaDigest &d, const void *data, size_t size)
{
    if (d.wide)
        digest_sha512_update(&d.wide_ctx, data, size);
    else
        digest_update_block64(&d.narrow, data, size);
}

void sha_finish(ShaDigest &d, uint8_t *out)
{
    if (d.wide)
        digest_sha512_final(&d.wide_ctx, out);
    else
        digest_sha1_sha256_final(&d.narrow, out);
}

// Reads "rounds=N$" at *salt: on success moves *salt past it and returns
// the clamped count, else returns 0 and leaves *salt alone.
uint32_t sha_crypt_rounds_part(const char **salt)
{
    const char *p = *salt;
    // A return of 0 can stand for "no count given" because a successful parse yields at least
    // 1000.
    if (strncmp(p, "rounds=", 7) != 0)
        return 0;
    p += 7;
    if (*p < '0' || *p > '9')
        return 0;
    uint64_t n = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        // Once past the maximum, n is put back to 1000000000 after each further digit, so a digit
        // string of any length cannot overflow 64 bits.
        n = n * 10 + unsigned(*p - '0');
        if (n > SHA_CRYPT_ROUNDS_MAX)
            n = uint64_t(SHA_CRYPT_ROUNDS_MAX) + 1;  // saturate; clamped below
    }
    // Without the closing '$' the caller's pointer has not moved, and the "rounds=" text is then
    // taken as ordinary salt.
    if (*p != '$')
        return 0;
    *salt = p + 1;
    // A count out of range is adjusted, not refused: "rounds=10$" runs 1000 rounds.
    if (n < SHA_CRYPT_ROUNDS_MIN)
        return SHA_CRYPT_ROUNDS_MIN;
    if (n > SHA_CRYPT_ROUNDS_MAX)
        return SHA_CRYPT_ROUNDS_MAX;
    return uint32_t(n);
}

// Fills a sequence of length bytes by repeating the digest.
void fill_from_digest(uint8_t *sequence, size_t length, const uint8_t *digest, size_t digest_size)
{
    // The last copy is cut to what is left: length 70 with a 32-byte digest copies 32, 32 and 6. A
    // length of 0 copies nothing.
    for (size_t done = 0; done < length; done += digest_size)
        memcpy(sequence + done, digest, length - done < digest_size ? length - done : digest_size);
}

// Both widths follow the same steps and differ in digest size and output byte order. The array a
// carries the running digest from its first computation through the rounds to the encoding, while
// b is scratch that is reused for three digests.
char *sha_crypt(const char *clear, const char *salt_text, bool wide)
{
    const size_t hash_size = wide ? 64 : 32;
    const char *salt = salt_text + 3;  // past "$5$" or "$6$"
    // Kept apart from the count actually used, so that the result carries a "rounds=" part just
    // when the salt had one. The clamped number is what gets written back.
    const uint32_t given_rounds = sha_crypt_rounds_part(&salt);
    const uint32_t rounds = given_rounds ? given_rounds : SHA_CRYPT_ROUNDS_DEFAULT;
    size_t salt_len = strcspn(salt, "$");
    if (salt_len > SHA_CRYPT_SALT_MAX)
        salt_len = SHA_CRYPT_SALT_MAX;
    const size_t key_len = strlen(clear);

    ShaDigest d;
    d.wide = wide;
    uint8_t a[64], b[64];

    // B = H(key salt key)
    sha_start(d);
    sha_add(d, clear, key_len);
    sha_add(d, salt, salt_len);
    sha_add(d, clear, key_len);
    sha_finish(d, b);

    // A = H(key salt B-stretched-to-key-length, then key-length bits)
    sha_start(d);
    sha_add(d, clear, key_len);
    sha_add(d, salt, salt_len);
    size_t left = key_len;
    // The strict comparison leaves the last 1 to hash_size bytes for the add after the loop. With
    // SHA-256, a 64-byte key adds 32 and then 32; an empty key adds 0.
    for (; left > hash_size; left -= hash_size)
        sha_add(d, b, hash_size);
    sha_add(d, b, left);
    // Unlike the MD5 variant, this adds a whole digest or the whole key per bit. Length 5 (binary
    // 101) adds digest, key, digest.
    for (size_t bits = key_len; bits > 0; bits >>= 1) {
        if (bits & 1)
            sha_add(d, b, hash_size);
        else
            sha_add(d, clear, key_len);
    }
    sha_finish(d, a);

    // P: key_len bytes from H(key repeated key_len times).
    sha_start(d);
    // Hashes key_len times key_len bytes, so the work grows with the square of the password
    // length.
    for (size_t i = 0; i < key_len; i++)
        sha_add(d, clear, key_len);
    sha_finish(d, b);
    // The extra byte keeps the request above zero for an empty password.
    uint8_t *p_seq = static_cast<uint8_t *>(mem_alloc_or_die(key_len + 1));
    fill_from_digest(p_seq, key_len, b, hash_size);

    // S: salt_len bytes from H(salt repeated 16 + A[0] times).
    sha_start(d);
    // The first byte of A makes this 16 to 271 repeats. It has to be read before the rounds below
    // overwrite a.
    for (unsigned i = 0; i < 16u + a[0]; i++)
        sha_add(d, salt, salt_len);
    sha_finish(d, b);
    uint8_t s_seq[SHA_CRYPT_SALT_MAX];
    fill_from_digest(s_seq, salt_len, b, hash_size);

    // From here on the password and salt enter through their derived sequences P and S, which have
    // the same lengths as the originals. Each round replaces a with a digest that includes the old
    // a.
    for (uint32_t round = 0; round < rounds; round++) {
        sha_start(d);
        if (round & 1)
            sha_add(d, p_seq, key_len);
        else
            sha_add(d, a, hash_size);
        if (round % 3)
            sha_add(d, s_seq, salt_len);
        if (round % 7)
            sha_add(d, p_seq, key_len);
        if (round & 1)
            sha_add(d, a, hash_size);
        else
            sha_add(d, p_seq, key_len);
        sha_finish(d, a);
    }

    // "$6$rounds=999999999$" + 16 + "$" + 86 + NUL fits in 128.
    const size_t size = 128;
    char *result = static_cast<char *>(mem_alloc_zeroed_or_die(size));
    char *out = result;
    memcpy(out, salt_text, 3);
    out += 3;
    // The space left is size - 3 because out already stands past the method prefix.
    if (given_rounds)
        out += snprintf(out, size - 3, "rounds=%u$", given_rounds);
    memcpy(out, salt, salt_len);
    out += salt_len;
    *out++ = '$';
    // Byte i travels with bytes i + n and i + 2n; the three rotate with
    // i % 3, one way for SHA-256 and the other way for SHA-512.
    const unsigned n = wide ? 21 : 10;
    for (unsigned i = 0; i < n; i++) {
        const unsigned x = i, y = i + n, z = i + 2 * n;
        unsigned hi = x, mid = y, lo = z;
        // For i = 1, SHA-256 turns by 1 and takes bytes 21, 1, 11 from high to low; SHA-512 turns
        // by 2 and takes 22, 43, 1.
        const unsigned turn = wide ? (3 - i % 3) % 3 : i % 3;
        if (turn == 1) {
            hi = z, mid = x, lo = y;
        } else if (turn == 2) {
            hi = y, mid = z, lo = x;
        }
        out = pw_crypt_encode_low_first(
            out, (uint32_t(a[hi]) << 16) | (uint32_t(a[mid]) << 8) | a[lo], 4);
    }
    // The groups cover 63 bytes of SHA-512, leaving one byte for 2 characters (84 + 2 = 86), and
    // 30 bytes of SHA-256, leaving two bytes for 3 characters (40 + 3 = 43).
    if (wide)
        pw_crypt_encode_low_first(out, a[63], 2);
    else
        pw_crypt_encode_low_first(out, (uint32_t(a[31]) << 8) | a[30], 3);

    // The length must match the allocation, and the wipe must come before the free.
    wipe(p_seq, key_len + 1);
    free(p_seq);
    wipe(s_seq, sizeof(s_seq));
    wipe(&d, sizeof(d));
    wipe(a, sizeof(a));
    wipe(b, sizeof(b));
    return result;
}

// ---- Traditional DES crypt ----------------------------------------------------
//
// Bits are numbered from 1 at the most significant end, as in the DES
// standard's tables.

const uint8_t des_ip[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

const uint8_t des_expansion[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

const uint8_t des_pbox[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                              2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

const uint8_t des_pc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                             10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                             63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                             14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

const uint8_t des_pc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                             23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                             41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                             44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, one full turn of a 28-bit key half.
const uint8_t des_key_shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Row-major 4 x 16 per box.
const uint8_t des_sbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Tables built on first use: the S-boxes merged with the P permutation,
// one 32-bit word per (box, 6-bit input), and the final permutation.
struct DesTables {
    // Holding the S-box output already permuted lets a round combine eight lookups with OR instead
    // of permuting bit by bit.
    uint32_t sp[8][64];
    uint8_t final_perm[64];
};
// Null until the first DES hash, and again after pw_des_tables_free.
DesTables *des_tables;

// Entry table[i] names the input bit that becomes output bit i + 1, both counted from the top.
// With in_bits 32, entry 1 shifts by 31 and entry 32 by 0. Entries must lie in 1 to in_bits, or
// the shift goes out of range. The result is right-aligned in the 64 bits.
uint64_t des_permute(uint64_t in, unsigned in_bits, const uint8_t *table, unsigned out_bits)
{
    uint64_t out = 0;
    for (unsigned i = 0; i < out_bits; i++)
        out = (out << 1) | ((in >> (in_bits - table[i])) & 1);
    return out;
}

DesTables *des_tables_get()
{
    if (des_tables)
        return des_tables;
    auto *t = static_cast<DesTables *>(mem_alloc_or_die(sizeof(DesTables)));
    for (unsigned box = 0; box < 8; box++) {
        for (unsigned v = 0; v < 64; v++) {
            // The outer two of the six bits choose the row and the middle four the column: v = 45
            // (binary 101101) gives row 3, column 6, entry 54.
            const unsigned row = ((v >> 4) & 2) | (v & 1);
            const unsigned col = (v >> 1) & 15;
            // Box 0 goes to the top four bits and box 7 to the lowest four, the layout the P
            // permutation expects.
            const uint32_t placed = uint32_t(des_sbox[box][row * 16 + col]) << (28 - 4 * box);
            t->sp[box][v] = uint32_t(des_permute(placed, 32, des_pbox, 32));
        }
    }
    // Inverts the initial permutation: des_ip[0] is 58, so final_perm[57] becomes 1.
    for (unsigned i = 0; i < 64; i++)
        t->final_perm[des_ip[i] - 1] = uint8_t(i + 1);
    des_tables = t;
    return t;
}

char *des_crypt(const char *clear, const char *salt)
{
    const DesTables *t = des_tables_get();

    // Seven bits of each of the first eight characters, parity bit clear.
    uint64_t key = 0;
    const unsigned char *c = reinterpret_cast<const unsigned char *>(clear);
    for (unsigned i = 0; i < 8; i++) {
        // 'A' (0x41) becomes 0x82; the character's top bit is lost. At the terminator c stops
        // moving, so a short password is filled up with zero bytes, and characters after the
        // eighth have no effect.
        key = (key << 8) | ((*c << 1) & 0xff);
        if (*c)
            c++;
    }
    uint64_t subkeys[16];
    const uint64_t cd = des_permute(key, 64, des_pc1, 56);
    uint32_t left_half = uint32_t(cd >> 28), right_half = uint32_t(cd & 0xfffffff);
    for (unsigned r = 0; r < 16; r++) {
        const unsigned s = des_key_shifts[r];
        // Rotates within 28 bits: the mask drops what the left shift pushes out, and the right
        // shift brings it back at the bottom.
        left_half = ((left_half << s) | (left_half >> (28 - s))) & 0xfffffff;
        right_half = ((right_half << s) | (right_half >> (28 - s))) & 0xfffffff;
        subkeys[r] =
            des_permute((uint64_t(left_half) << 28) | right_half, 56, des_pc2, 48);
    }

    // Salt bit k swaps expansion outputs k and k + 24.
    const uint32_t salt_bits = pw_crypt_value_of(salt[0]) | (pw_crypt_value_of(salt[1]) << 6);
    uint64_t swap_mask = 0;
    for (unsigned k = 0; k < 12; k++)
        if (salt_bits & (1u << k))
            swap_mask |= uint64_t(1) << (23 - k);

    // Twenty-five encryptions of the zero block.  The initial and final
    // permutations cancel between them, so they are applied once each.
    uint32_t l = 0, r = 0;
    for (unsigned pass = 0; pass < 25; pass++) {
        for (unsigned round = 0; round < 16; round++) {
            uint64_t e = des_permute(r, 32, des_expansion, 48);
            // Marks the places where the two 24-bit halves differ under the mask. Flipping those
            // bits in both halves exchanges them without a branch.
            const uint64_t swap = ((e >> 24) ^ e) & swap_mask;
            e ^= swap | (swap << 24);
            e ^= subkeys[round];
            uint32_t f = 0;
            // Box 0 reads the top six bits (shift 42) and box 7 the lowest six. OR is enough
            // because each box's four output bits land in places of their own.
            for (unsigned box = 0; box < 8; box++)
                f |= t->sp[box][(e >> (42 - 6 * box)) & 63];
            const uint32_t next = l ^ f;
            l = r;
            r = next;
        }
        // Undoes the exchange made by the sixteenth round, as DES requires before its final
        // permutation; the next pass starts from the halves in this order.
        const uint32_t tmp = l;
        l = r;
        r = tmp;
    }
    const uint64_t block = des_permute((uint64_t(l) << 32) | r, 64, t->final_perm, 64);

    // The text takes 2 salt and 11 hash characters, and the zeroed block ends it.
    char *result = static_cast<char *>(mem_alloc_zeroed_or_die(21));
    result[0] = salt[0];
    result[1] = salt[1];
    // Ten characters carry the top 60 bits, with shifts from 58 down to 4.
    for (unsigned i = 0; i < 10; i++)
        result[2 + i] = pw_crypt_char_of(unsigned(block >> (58 - 6 * i)));
    // The last four bits are padded with two zero bits to make a sixth-bit group.
    result[12] = pw_crypt_char_of(unsigned(block << 2));

    wipe(subkeys, sizeof(subkeys));
    wipe(&key, sizeof(key));
    return result;
}

// An empty or one-character salt fails at its NUL, so nothing past the terminator is read.
bool des_salt_ok(const char *salt)
{
    return in_crypt_alphabet(salt[0]) && in_crypt_alphabet(salt[1]);
}

}  // namespace

// ---- Interface ------------------------------------------------------------------

char pw_crypt_char_of(unsigned value) { return crypt_alphabet[value & 63]; }

// Inverse of pw_crypt_char_of: '.' is 0, '/' 1, '0' to '9' 2 to 11, 'A' to 'Z' 12 to 37, 'a' to
// 'z' 38 to 63. Where a bad character must be refused, test membership first, as des_salt_ok does.
unsigned pw_crypt_value_of(int ch)
{
    if (ch == '.' || ch == '/')
        return unsigned(ch - '.');
    if (ch >= '0' && ch <= '9')
        return unsigned(ch - '0' + 2);
    if (ch >= 'A' && ch <= 'Z')
        return unsigned(ch - 'A' + 12);
    if (ch >= 'a' && ch <= 'z')
        return unsigned(ch - 'a' + 38);
    return 0;
}

// Value 200 with count 2 gives "61": the low six bits are 8 ('6'), the rest is 3 ('1'). Bits above
// 6 * count are dropped, and no NUL is written.
char *pw_crypt_encode_low_first(char *output, uint32_t value, unsigned count)
{
    for (unsigned i = 0; i < count; i++) {
        *output++ = pw_crypt_char_of(value);
        value >>= 6;
    }
    return output;
}

// Value 1 gives ".../", where the low-first encoder would give "/...". The shift is signed so that
// it can go below 0 and end the loop. No NUL is written.
char *pw_crypt_encode_24(char *output, uint32_t value)
{
    for (int shift = 18; shift >= 0; shift -= 6)
        *output++ = pw_crypt_char_of(value >> shift);
    return output;
}

// '$' is not in the crypt alphabet, so a prefix other than these three, such as "$2$", fails the
// DES check.
bool pw_salt_is_usable(const char *salt)
{
    if (strncmp(salt, "$1$", 3) == 0 || strncmp(salt, "$5$", 3) == 0 ||
        strncmp(salt, "$6$", 3) == 0)
        return true;
    return des_salt_ok(salt);
}

// Clearing the pointer makes a repeated call harmless and lets des_tables_get build the tables
// afresh.
void pw_des_tables_free()
{
    free(des_tables);
    des_tables = nullptr;
}

char *pw_hash_password(const char *clear, const char *salt, int free_tables)
{
    char *result;
    // The prefixes are tested before the DES check, which would reject their '$'.
    if (strncmp(salt, "$1$", 3) == 0) {
        result = md5_crypt(clear, salt);
    } else if (strncmp(salt, "$5$", 3) == 0 || strncmp(salt, "$6$", 3) == 0) {
        result = sha_crypt(clear, salt, salt[1] == '6');
    } else {
        if (!des_salt_ok(salt))
            msg_die("bad salt");
        result = des_crypt(clear, salt);
    }
    // Comes after hashing because des_crypt reads the tables. It also releases tables left by an
    // earlier DES call when this hash used another method.
    if (free_tables)
        pw_des_tables_free();
    return result;
}

// Seeds a linear generator from the process number and the clock. output needs 2 * pairs + 1
// bytes.
uint32_t pw_salt_random_chars(char *output, unsigned pairs)
{
    uint32_t x = uint32_t(getpid()) + uint32_t(time_now_mono_usec());
    for (unsigned i = 0; i < pairs; i++) {
        // Unsigned arithmetic wraps at 32 bits, as the generator intends. One step feeds two
        // characters, from bits 16 to 21 and 22 to 27.
        x = x * 1664525u + 1013904223u;
        *output++ = pw_crypt_char_of(x >> 16);
        *output++ = pw_crypt_char_of(x >> 22);
    }
    *output = '\0';
    return x;
}

char *pw_salt_make(char *output, const char *method)
{
    const char *prefix = "$1$";
    unsigned pairs = 4;
    // A null method is treated like an empty name and ends up with MD5.
    if (!method)
        method = "";
    // "sha512" has to be tested before the general 's' case, which would otherwise give it "$5$".
    if (method[0] == 'd' || method[0] == 'D') {
        prefix = "";
        pairs = 1;
    } else if (strcasecmp(method, "sha512") == 0) {
        prefix = "$6$";
        pairs = 8;
    } else if (method[0] == 's' || method[0] == 'S') {
        prefix = "$5$";
        pairs = 8;
    }
    const size_t prefix_len = strlen(prefix);
    // The prefix is copied without its NUL; pw_salt_random_chars ends the string. The longest salt
    // takes 3 + 16 + 1 = 20 bytes.
    memcpy(output, prefix, prefix_len);
    char *random_part = output + prefix_len;
    pw_salt_random_chars(random_part, pairs);
    return random_part;
}
