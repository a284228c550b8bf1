// lzop files: the LZO1X-1 compressor (one-entry hash of 4-byte strings,
// greedy matches), the bounds-checked LZO1X decompressor, Adler-32, and
// the container's header, blocks and checksums.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "archivers/coders/coders.h"
#include "core/fdio.h"
#include "core/messages.h"
#include "core/wrappers.h"

namespace {

constexpr size_t BLOCK_SIZE = 256 * 1024;
constexpr size_t BLOCK_LIMIT = 64u << 20;  // largest block accepted
constexpr uint8_t LZOP_MAGIC[9] = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};

enum : uint32_t {
    F_ADLER32_D = 1u << 0,
    F_ADLER32_C = 1u << 1,
    F_H_EXTRA_FIELD = 1u << 6,
    F_CRC32_D = 1u << 8,
    F_CRC32_C = 1u << 9,
    F_H_FILTER = 1u << 11,
    F_H_CRC32 = 1u << 12,
    F_RESERVED = 0x3fu << 14,
};

// Thrown on any failure; text NULL when reported already.
struct LzopFail {
    const char *text;
};
[[noreturn]] void fail(const char *text) { throw LzopFail{text}; }

#if defined(__SSE2__)
// Sixteen bytes a step in vector registers: a sums them (psadbw); b
// gains a sixteen times per step, which a running sum of the step sums
// gives, plus each byte times its distance from the end of the step
// (pmaddwd with the weights 16 to 1).  Returns the bytes taken: whole
// steps only.
size_t adler32_steps(uint32_t *a_io, uint32_t *b_io, const uint8_t *p, size_t steps)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights_low = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weights_high = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sums = zero, earlier = zero, weighted = zero;
    for (size_t k = 0; k < steps; k++) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
        earlier = _mm_add_epi64(earlier, sums);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(x, zero));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), weights_low));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), weights_high));
    }
    uint64_t lanes[2], before[2];
    uint32_t w[4];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), sums);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(before), earlier);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(w), weighted);
    const uint64_t a = *a_io, n = 16 * steps;
    *b_io = uint32_t((*b_io + n * a + 16 * (before[0] + before[1]) + w[0] + w[1] + w[2] + w[3]) % 65521);
    *a_io = uint32_t((a + lanes[0] + lanes[1]) % 65521);
    return n;
}
#endif

uint32_t adler32(uint32_t adler, const uint8_t *p, size_t n)
{
    uint32_t a = adler & 0xffff, b = adler >> 16;
    while (n) {
        size_t k = n < 5552 ? n : 5552;
        n -= k;
#if defined(__SSE2__)
        const size_t taken = adler32_steps(&a, &b, p, k / 16);
        p += taken;
        k -= taken;
#endif
        // Eight bytes a step: b gains a eight times and each byte times
        // its distance from the end of the step.
        for (; k >= 8; k -= 8, p += 8) {
            const uint32_t s0 = p[0] + p[1], s1 = p[2] + p[3], s2 = p[4] + p[5], s3 = p[6] + p[7];
            b += 8 * a + 8 * s0 - p[1] + 6 * s1 - p[3] + 4 * s2 - p[5] + 2 * s3 - p[7];
            a += s0 + s1 + s2 + s3;
        }
        while (k--) {
            a += *p++;
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    return b << 16 | a;
}

uint32_t lzop_crc32(uint32_t crc, const uint8_t *p, size_t n)
{
    return ~unpack_crc32_update(~crc, p, n);
}

uint32_t get_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// ---- LZO1X compressor -----------------------------------------------------------

constexpr unsigned M2_MAX_LEN = 8, M2_MAX_OFFSET = 0x0800;
constexpr unsigned M3_MAX_OFFSET = 0x4000;
constexpr unsigned M4_MAX_OFFSET = 0xbfff;

// A count beyond what the opcode holds: zero bytes worth 255 each, then
// the rest (never 0).
uint8_t *put_long_count(uint8_t *op, size_t count)
{
    while (count > 255) {
        *op++ = 0;
        count -= 255;
    }
    *op++ = uint8_t(count);
    return op;
}

// Bytes the compressor may write past its result, and read past its
// input: short literal runs and match codes are stored a word at a time.
constexpr size_t COMPRESS_SLACK = 32;

// first: nothing written yet (the count then has an opcode of its own).
uint8_t *put_literals(uint8_t *op, bool first, const uint8_t *from, size_t t)
{
    if (t == 0)
        return op;
    if (first && t <= 238) {
        *op++ = uint8_t(17 + t);
    } else if (t <= 3) {
        op[-2] = uint8_t(op[-2] | t);  // the previous match's literal count
    } else if (t <= 18) {
        *op++ = uint8_t(t - 3);
    } else {
        *op++ = 0;
        op = put_long_count(op, t - 18);
    }
    memcpy(op, from, t);
    return op + t;
}

uint8_t *put_match(uint8_t *op, size_t len, size_t off)
{
    if (len <= M2_MAX_LEN && off <= M2_MAX_OFFSET) {
        off -= 1;
        *op++ = uint8_t(((len - 1) << 5) | ((off & 7) << 2));
        *op++ = uint8_t(off >> 3);
        return op;
    }
    if (off <= M3_MAX_OFFSET) {
        off -= 1;
        if (len - 2 <= 31) {
            *op++ = uint8_t(32 | (len - 2));
        } else {
            *op++ = 32;
            op = put_long_count(op, len - 33);
        }
    } else {
        off -= 0x4000;
        const uint8_t high = uint8_t((off >> 11) & 8);
        if (len - 2 <= 7) {
            *op++ = uint8_t(16 | high | (len - 2));
        } else {
            *op++ = uint8_t(16 | high);
            op = put_long_count(op, len - 9);
        }
    }
    *op++ = uint8_t(off << 2);
    *op++ = uint8_t(off >> 6);
    return op;
}

inline void store32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

// Compresses in[0, n) into op (room for n + n / 16 + 67 bytes, and
// COMPRESS_SLACK more; as many readable bytes after the input); returns
// the end of the compressed data.  dict has 1 << DICT_BITS entries, each
// a position counted from the start of the current stretch of input: the
// table starts empty again every 48 KiB (fewer stale candidates to reject,
// and 16-bit entries that keep it in the first-level cache), so every
// candidate lies inside the stretch and within a match's reach.
template <unsigned DICT_BITS>
__attribute__((noinline)) uint8_t *lzo1x_1_compress(const uint8_t *in, size_t n, uint8_t *op, uint16_t *dict)
{
    static_assert(BYTE_ORDER == LITTLE_ENDIAN, "match codes are stored as little-endian words");
    const uint8_t *ii = in;  // first literal not written yet
    if (n > 20) {
        constexpr size_t STRETCH = 49152;
        const uint8_t *const limit = in + n - 12;  // room to read and to end
        const uint32_t mask = (1u << DICT_BITS) - 1;
        auto hash = [&](uint32_t v) { return (v * 0x9e3779b1u) >> (32 - DICT_BITS) & mask; };
        const uint8_t *ip = in + 1;
        const uint8_t *base = ip;  // start of the current stretch
        const uint8_t *stretch_end = ip;
        while (ip < limit) {
            if (__builtin_expect(ip >= stretch_end, 0)) {
                memset(dict, 0, sizeof(uint16_t) << DICT_BITS);
                base = ip;
                stretch_end = ip + STRETCH;
            }
            // The candidate is read from the table before the position is
            // entered there, so it lies before ip and not before base (an
            // empty entry is base itself); off 0 is refused below.
            const uint32_t v = load32(ip);
            uint16_t *const slot = dict + hash(v);
            const uint32_t off = uint32_t(ip - base) - *slot;
            *slot = uint16_t(ip - base);
            if (__builtin_expect((off - 1 >= M4_MAX_OFFSET) | (load32(ip - off) != v), 1)) {
                // Skip faster through data that does not match.
                ip += 1 + (size_t(ip - ii) >> 5);
                continue;
            }
            const uint8_t *const m = ip - off;
            // The literals before the match.  Runs of up to 18 after a
            // match, the most common, are written without branching on
            // their length: 1 to 3 go into the match's last code byte,
            // 0 changes nothing.
            const size_t t = size_t(ip - ii);
            if (__builtin_expect(ii != in && t <= 18, 1)) {  // ii is in until the first match
                const size_t own_code = t > 3;
                op[-2] = uint8_t(op[-2] | (t & (own_code - 1)));
                *op = uint8_t(t - 3);
                op += own_code;
                memcpy(op, ii, 16);
                memcpy(op + 16, ii + 16, 16);
                op += t;
            } else {
                op = put_literals(op, ii == in, ii, t);
            }
            // The length: most often found in the first eight bytes after
            // the four known.
            size_t len = 4;
            const size_t most = size_t(limit + 8 - ip);  // keeps the last 4 bytes literal
            uint64_t a, b;
            memcpy(&a, ip + 4, 8);
            memcpy(&b, m + 4, 8);
            if (__builtin_expect(a != b && most >= 12, 1)) {
                len += size_t(__builtin_ctzll(a ^ b)) >> 3;
                goto extended;
            }
            while (len + 8 <= most) {
                uint64_t a, b;
                memcpy(&a, ip + len, 8);
                memcpy(&b, m + len, 8);
                if (a != b) {
                    len += size_t(__builtin_ctzll(a ^ b)) >> 3;
                    goto extended;
                }
                len += 8;
            }
            while (len < most && ip[len] == m[len])
                len++;
        extended:
            ip += len;
            ii = ip;
            // The match, coded without branching on its kind: near and
            // short ones in two bytes, the others in three, or four when
            // the length needs a count byte; longer counts out of line.
            const uint32_t near = off <= M3_MAX_OFFSET;
            const uint32_t l2 = uint32_t(len) - 2;
            const uint32_t room = 7 + 24 * near;  // the largest l2 the code byte holds
            if (__builtin_expect(l2 > room + 255, 0)) {
                op = put_match(op, len, off);
                continue;
            }
            const uint32_t o = off - 1 - ((near - 1) & 0x3fff);
            // Masks rather than conditions: the compiler would branch.
            const uint32_t over = l2 > room;
            const uint32_t over_mask = 0u - over;
            const uint32_t first = (l2 & ~over_mask) | (16u << near) | ((o >> 11) & 8);
            const uint32_t tail = (o << 2) & 0xffff;
            const uint32_t long_code = first | ((l2 - room) << 8 & over_mask) | tail << (8 + 8 * over);
            const uint32_t short_code = (l2 + 1) << 5 | (o & 7) << 2 | (o >> 3) << 8;
            const uint32_t two = (len <= M2_MAX_LEN) & (off <= M2_MAX_OFFSET);
            const uint32_t two_mask = 0u - two;
            store32(op, (short_code & two_mask) | (long_code & ~two_mask));
            op += 3 + over - two;
        }
    }
    op = put_literals(op, ii == in, ii, size_t(in + n - ii));
    // End: a distant match of distance 16384.
    *op++ = 16 | 1;
    *op++ = 0;
    *op++ = 0;
    return op;
}

// ---- LZO1X decompressor ---------------------------------------------------------------

// Decompresses in[0, in_len) into out[0, out_cap); the decoded size, or -1
// for data that is not LZO1X or does not fit.  slack bytes after out_cap
// may be scribbled on.
long lzo1x_decompress_safe(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap,
                           size_t slack)
{
    const uint8_t *ip = in, *const ip_end = in + in_len;
    uint8_t *op = out, *const op_end = out + out_cap;
    auto need_in = [&](size_t k) { return size_t(ip_end - ip) >= k; };
    auto long_count = [&](size_t base) -> long {
        size_t count = base;
        for (;;) {
            if (!need_in(1))
                return -1;
            const uint8_t b = *ip++;
            if (b) {
                count += b;
                return count > (size_t(1) << 30) ? -1 : long(count);
            }
            count += 255;
            if (count > (size_t(1) << 30))
                return -1;
        }
    };
    auto copy_literals = [&](size_t t) -> bool {
        if (!need_in(t) || size_t(op_end - op) < t)
            return false;
        memcpy(op, ip, t);
        op += t;
        ip += t;
        return true;
    };
    auto copy_match = [&](size_t dist, size_t len) -> bool {
        if (dist > size_t(op - out) || size_t(op_end - op) < len)
            return false;
        const uint8_t *from = op - dist;
        if (dist >= 8 && size_t(op_end - op) + slack >= len + 8) {
            // Eight bytes at a step, each read from bytes already written;
            // the last step may spill into the slack after the output.
            for (size_t k = 0; k < len; k += 8)
                memcpy(op + k, from + k, 8);
        } else {
            for (size_t k = 0; k < len; k++)
                op[k] = from[k];
        }
        op += len;
        return true;
    };

    if (!need_in(1))
        return -1;
    unsigned state = 0;  // literals copied by the last instruction (4: four or more)
    if (*ip > 17) {
        const size_t t = size_t(*ip++) - 17;
        if (!copy_literals(t))
            return -1;
        state = t < 4 ? unsigned(t) : 4;
    }
    for (;;) {
        if (!need_in(1))
            return -1;
        const unsigned t = *ip++;
        size_t len, dist;
        unsigned after;
        if (t < 16) {
            if (state == 0) {
                long count = t ? long(t) : long_count(15);
                if (count < 0 || !copy_literals(size_t(count) + 3))
                    return -1;
                state = 4;
                continue;
            }
            if (!need_in(1))
                return -1;
            dist = (size_t(*ip++) << 2) + (t >> 2) + (state == 4 ? 2049 : 1);
            len = state == 4 ? 3 : 2;
            after = t & 3;
        } else if (t < 32) {
            long count = (t & 7) ? long(t & 7) : long_count(7);
            if (count < 0 || !need_in(2))
                return -1;
            len = size_t(count) + 2;
            const unsigned v = ip[0] | unsigned(ip[1]) << 8;
            ip += 2;
            dist = 16384 + (size_t(t & 8) << 11) + (v >> 2);
            after = v & 3;
            if (dist == 16384)  // end of stream
                return (len == 3 && ip == ip_end) ? long(op - out) : -1;
        } else if (t < 64) {
            long count = (t & 31) ? long(t & 31) : long_count(31);
            if (count < 0 || !need_in(2))
                return -1;
            len = size_t(count) + 2;
            const unsigned v = ip[0] | unsigned(ip[1]) << 8;
            ip += 2;
            dist = (v >> 2) + 1;
            after = v & 3;
        } else {
            if (!need_in(1))
                return -1;
            len = (t >> 5) + 1;
            dist = (size_t(*ip++) << 3) + ((t >> 2) & 7) + 1;
            after = t & 3;
        }
        if (!copy_match(dist, len) || !copy_literals(after))
            return -1;
        state = after;
    }
}

// ---- The container ----------------------------------------------------------------

struct Lzop {
    int in_fd, out_fd;
    PageBuffer raw;     // uncompressed block
    PageBuffer packed;  // compressed block
    uint16_t *dict;    // the compressor's table, room for 1 << 15 entries
    int64_t written;
    int64_t decoded;
};

void write_all(Lzop *z, const void *p, size_t n)
{
    if (fd_write_all(z->out_fd, p, n) != ssize_t(n)) {
        msg_print_error_errno_text("write error");
        fail(nullptr);
    }
    z->written += int64_t(n);
}

// Up to n bytes, fewer only at the end of input.
size_t read_upto(Lzop *z, void *p, size_t n)
{
    const ssize_t got = fd_read_all(z->in_fd, p, n);
    if (got < 0) {
        msg_print_error_errno_text("read error");
        fail(nullptr);
    }
    return size_t(got);
}

void read_exact(Lzop *z, void *p, size_t n)
{
    if (read_upto(z, p, n) != n)
        fail("short read");
}

// The blocks are read straight into these buffers: page-aligned, so each
// read lands on a page boundary.  What they held is not kept.
uint8_t *grow(PageBuffer *buffer, size_t want)
{
    return reinterpret_cast<uint8_t *>(mem_buffer_reserve_or_die(buffer, 0, want));
}

void compress_file(Lzop *z, uint32_t options)
{
    const bool fast = options & LZOP_LEVEL1;
    uint32_t flags = 0x03000000;
    if (!(options & LZOP_NO_CHECKSUMS)) {
        flags |= F_ADLER32_D;
        if (options & LZOP_BLOCK_CHECKSUMS)
            flags |= F_ADLER32_C;
    }
    uint8_t header[9 + 25 + 4];
    memcpy(header, LZOP_MAGIC, 9);
    uint8_t *h = header + 9;
    h[0] = 0x10, h[1] = 0x10;  // version
    h[2] = 0x20, h[3] = 0x30;  // library version
    h[4] = 0x09, h[5] = 0x40;  // version needed to extract
    h[6] = fast ? 2 : 1;       // method
    h[7] = fast ? 1 : 5;       // level
    put_be32(h + 8, flags);
    memset(h + 12, 0, 13);     // mode, times, name length
    put_be32(h + 25, adler32(1, h, 25));
    write_all(z, header, sizeof header);

    if (!z->dict)
        z->dict = static_cast<uint16_t *>(mem_alloc_or_die(sizeof(uint16_t) << 15));
    uint16_t *const dict = z->dict;
    uint8_t *const raw = grow(&z->raw, BLOCK_SIZE + COMPRESS_SLACK);
    uint8_t *const out =
        grow(&z->packed, BLOCK_SIZE + BLOCK_SIZE / 16 + 64 + 3 + COMPRESS_SLACK);
    for (;;) {
        const size_t n = read_upto(z, raw, BLOCK_SIZE);
        if (n == 0)
            break;
        uint8_t head[8 + 8];
        size_t head_len = 8;
        put_be32(head, uint32_t(n));
        if (flags & F_ADLER32_D)
            put_be32(head + head_len, adler32(1, raw, n)), head_len += 4;
        const size_t packed = size_t((fast ? lzo1x_1_compress<15>(raw, n, out, dict)
                                           : lzo1x_1_compress<14>(raw, n, out, dict)) -
                                     out);
        const uint8_t *data = raw;
        size_t data_len = n;
        if (packed < n) {
            data = out;
            data_len = packed;
            if (flags & F_ADLER32_C)
                put_be32(head + head_len, adler32(1, out, packed)), head_len += 4;
        }
        // The compressed length goes after the uncompressed one.
        uint8_t lengths[8];
        memcpy(lengths, head, 4);
        put_be32(lengths + 4, uint32_t(data_len));
        write_all(z, lengths, 8);
        write_all(z, head + 8, head_len - 8);
        write_all(z, data, data_len);
    }
    static const uint8_t end[4] = {0, 0, 0, 0};
    write_all(z, end, 4);
}

[[noreturn]] void header_error(int code)
{
    msg_print_error("header_error %d", code);
    fail(nullptr);
}

// One lzop file after its magic, up to its end block.
void decompress_one(Lzop *z, uint32_t options)
{
    uint8_t h[25 + 255];
    read_exact(z, h, 25);
    const unsigned version = unsigned(h[0]) << 8 | h[1];
    const unsigned needed = unsigned(h[4]) << 8 | h[5];
    const unsigned method = h[6];
    unsigned level = h[7];
    const uint32_t flags = get_be32(h + 8);
    if (version < 0x0940)
        header_error(3);
    if (needed > 0x1010)
        header_error(16);
    if (needed < 0x0940)
        header_error(3);
    if (method == 0)
        header_error(14);
    if (method > 3)
        header_error(-1);
    if (level == 0)
        level = method == 1 ? 3 : method == 2 ? 1 : 9;
    if (level > 9)
        header_error(15);
    if (flags & F_H_FILTER)
        header_error(16);
    if (flags & F_RESERVED)
        header_error(-13);
    const size_t name_len = h[24];
    read_exact(z, h + 25, name_len);
    uint8_t stored[4];
    read_exact(z, stored, 4);
    const uint32_t sum = (flags & F_H_CRC32) ? lzop_crc32(0, h, 25 + name_len)
                                             : adler32(1, h, 25 + name_len);
    if (get_be32(stored) != sum)
        header_error(2);
    if (flags & F_H_EXTRA_FIELD) {
        uint8_t len_bytes[4];
        read_exact(z, len_bytes, 4);
        uint32_t extra_sum = (flags & F_H_CRC32) ? lzop_crc32(0, len_bytes, 4)
                                                 : adler32(1, len_bytes, 4);
        uint32_t left = get_be32(len_bytes);
        uint8_t piece[4096];
        while (left) {
            const size_t k = left < sizeof piece ? left : sizeof piece;
            read_exact(z, piece, k);
            extra_sum = (flags & F_H_CRC32) ? lzop_crc32(extra_sum, piece, k)
                                            : adler32(extra_sum, piece, k);
            left -= uint32_t(k);
        }
        read_exact(z, stored, 4);
        if (get_be32(stored) != extra_sum)
            header_error(3);
    }

    const bool verify = !(options & LZOP_NO_CHECKSUMS);
    for (;;) {
        uint8_t word[4];
        read_exact(z, word, 4);
        const uint32_t raw_len = get_be32(word);
        if (raw_len == 0)
            break;
        if (raw_len == 0xffffffff)
            fail("this file is a split lzop file");
        if (raw_len > BLOCK_LIMIT)
            fail("corrupted data");
        read_exact(z, word, 4);
        const uint32_t packed_len = get_be32(word);
        if (packed_len == 0 || packed_len > raw_len)
            fail("corrupted data");
        uint8_t sums[16];
        size_t nsums = 0;
        const bool compressed = packed_len < raw_len;
        const uint32_t kinds[4] = {F_ADLER32_D, F_CRC32_D, F_ADLER32_C, F_CRC32_C};
        uint32_t present = 0;
        for (unsigned k = 0; k < 4; k++) {
            if ((flags & kinds[k]) && (k < 2 || compressed)) {
                read_exact(z, sums + nsums, 4);
                nsums += 4;
                present |= 1u << k;
            }
        }
        // Room for the largest block lzop writes from the start, so that
        // blocks of other sizes in file after file do not grow the buffers
        // again and again.
        const size_t first = BLOCK_SIZE + BLOCK_SIZE / 16 + 67;
        uint8_t *const packed = grow(&z->packed, std::max(size_t(packed_len) + 64, first));
        uint8_t *const raw =
            grow(&z->raw, std::max(size_t(raw_len) + size_t(raw_len) / 16 + 67, first));
        read_exact(z, packed, packed_len);
        const uint8_t *sum = sums;
        auto stored_sum = [&]() {
            const uint32_t v = get_be32(sum);
            sum += 4;
            return v;
        };
        uint32_t d_adler = 0, d_crc = 0;
        if (present & 1)
            d_adler = stored_sum();
        if (present & 2)
            d_crc = stored_sum();
        if (compressed) {
            if ((present & 4) && stored_sum() != adler32(1, packed, packed_len) && verify)
                fail("checksum error");
            if ((present & 8) && stored_sum() != lzop_crc32(0, packed, packed_len) && verify)
                fail("checksum error");
        }
        const uint8_t *data = packed;
        if (compressed) {
            const long got = lzo1x_decompress_safe(packed, packed_len, raw, raw_len,
                                                   z->raw.size - raw_len);
            if (got != long(raw_len))
                fail("corrupted data");
            data = raw;
        }
        if (verify) {
            if ((present & 1) && d_adler != adler32(1, data, raw_len))
                fail("checksum error");
            if ((present & 2) && d_crc != lzop_crc32(0, data, raw_len))
                fail("checksum error");
        }
        write_all(z, data, raw_len);
        z->decoded += raw_len;
    }
}

bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

// lzop files written one after another decode one after another, and zero
// bytes after the last one (a tape block's padding) are let be; anything
// else after an end block is refused.
void decompress_file(Lzop *z, uint32_t options)
{
    uint8_t magic[9];
    read_exact(z, magic, 9);
    for (;;) {
        if (memcmp(magic, LZOP_MAGIC, 9) != 0)
            fail("bad magic number");
        decompress_one(z, options);
        const size_t got = read_upto(z, magic, 9);
        if (got == 0)
            return;
        if (all_zero(magic, got)) {
            uint8_t rest[4096];
            size_t more;
            while ((more = read_upto(z, rest, sizeof rest)) > 0)
                if (!all_zero(rest, more))
                    fail("bad magic number");
            return;
        }
        if (got < 9)
            fail("short read");
    }
}

}  // namespace

int64_t lzop_code(UnpackState *state, uint32_t options)
{
    // The block buffers are kept from one file to the next, so that a run
    // over many files maps none per file (unless a file's blocks grew them
    // past the keep limit).
    static Lzop z;
    z.in_fd = state->input_fd;
    z.out_fd = state->output_fd;
    z.written = 0;
    z.decoded = 0;
    int64_t result;
    try {
        if (options & LZOP_DECOMPRESS) {
            decompress_file(&z, options);
            result = z.decoded;
        } else {
            compress_file(&z, options);
            result = z.written;
        }
    } catch (const LzopFail &failure) {
        if (failure.text)
            msg_print_error_text(failure.text);
        result = -1;
    }
    mem_buffer_keep_or_release(&z.raw);
    mem_buffer_keep_or_release(&z.packed);
    return result;
}
