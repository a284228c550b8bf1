// The bzip2 compressor: run-length coding of the input, block sorting of
// the rotations (radix on two bytes, then a multikey quicksort on eight
// bytes at a time, with a linear-time suffix sort when that gets too
// costly), move-to-front with zero runs, and up to six Huffman tables per
// block.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archivers/coders/coders.h"
#include "core/digest.h"
#include "core/fdio.h"
#include "core/messages.h"
#include "core/wrappers.h"

namespace {

constexpr unsigned IO_SIZE = 8192;
constexpr unsigned MAX_GROUPS = 6;
constexpr unsigned MAX_ALPHA = 258;
constexpr unsigned GROUP_SIZE = 50;
constexpr unsigned MAX_CODE_LEN = 17;
constexpr unsigned RUNA = 0, RUNB = 1;

struct Writer {
    uint64_t bits;
    unsigned count;
    uint8_t out[IO_SIZE + 16];
    size_t len;
    int64_t written;
    bool failed;
};

// Once a write failed, the rest of the output is dropped as it comes (the
// buffer holds only what one write takes): the coder then gives up.
void writer_flush(Writer *w)
{
    if (!w->failed && w->len) {
        const ssize_t n = fd_write_all(STDOUT_FILENO, w->out, w->len);
        if (n != ssize_t(w->len)) {
            msg_print_error_errno_text(n < 0 ? "write error" : "short write");
            w->failed = true;
        }
        w->written += int64_t(w->len);
    }
    w->len = 0;
}

inline void put_bits(Writer *w, unsigned n, uint32_t value)
{
    w->bits = w->bits << n | value;
    w->count += n;
    while (w->count >= 8) {
        w->count -= 8;
        w->out[w->len++] = uint8_t(w->bits >> w->count);
    }
    if (w->len >= IO_SIZE)
        writer_flush(w);
}

void put_u32(Writer *w, uint32_t v)
{
    put_bits(w, 16, v >> 16);
    put_bits(w, 16, v & 0xffff);
}

struct Compressor {
    unsigned level;
    uint32_t max_block;     // RLE bytes per block
    uint8_t *block;         // RLE bytes of the block, doubled for sorting
    uint32_t n;
    // The sorted rotations; once they are turned into MTF symbols, the
    // symbols (16 bits each) take the same memory, written behind what is
    // still to be read.
    uint32_t *sa;
    uint16_t *mtf;
    uint32_t *rank;         // bucket space of the suffix sort
    uint32_t *count;        // radix sort: 65537 bucket ends
    uint32_t block_crc;
    uint32_t combined_crc;
    Crc32Table crc_table;
    Writer w;

    uint64_t budget;        // work left for the quick sort
};

// ---- Block sorting ------------------------------------------------------------------

inline uint64_t key8(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

struct OverBudget {};

// Rotations a and b from depth on: true when a sorts first.
inline bool rotation_less(Compressor *c, uint32_t a, uint32_t b, uint32_t depth)
{
    const uint8_t *bl = c->block;
    for (; depth < c->n; depth += 8) {
        const uint64_t ka = key8(bl + a + depth), kb = key8(bl + b + depth);
        if (ka != kb)
            return ka < kb;
        if (c->budget-- == 0)
            throw OverBudget{};
    }
    return false;
}

// Multikey quicksort of sa[lo, hi), all equal in their first depth bytes.
void quick_sort(Compressor *c, uint32_t lo, uint32_t hi, uint32_t depth)
{
    struct Range {
        uint32_t lo, hi, depth;
    };
    Range stack[256];
    unsigned top = 0;
    stack[top++] = {lo, hi, depth};
    uint32_t *const sa = c->sa;
    const uint8_t *const bl = c->block;
    while (top) {
        const Range r = stack[--top];
        const uint32_t size = r.hi - r.lo;
        if (size < 2 || r.depth >= c->n)
            continue;
        if (size < 16 || top >= 250) {
            for (uint32_t i = r.lo + 1; i < r.hi; i++) {
                const uint32_t v = sa[i];
                uint32_t j = i;
                while (j > r.lo && rotation_less(c, v, sa[j - 1], r.depth)) {
                    sa[j] = sa[j - 1];
                    j--;
                }
                sa[j] = v;
            }
            continue;
        }
        if (c->budget < size)
            throw OverBudget{};
        c->budget -= size;
        const uint64_t a = key8(bl + sa[r.lo] + r.depth);
        const uint64_t b = key8(bl + sa[r.lo + size / 2] + r.depth);
        const uint64_t z = key8(bl + sa[r.hi - 1] + r.depth);
        const uint64_t pivot = a < b ? (b < z ? b : (a < z ? z : a)) : (a < z ? a : (b < z ? z : b));
        // Dutch flag: [lo, lt) less, [lt, i) equal, (gt, hi) greater.
        uint32_t lt = r.lo, i = r.lo, gt = r.hi;
        while (i < gt) {
            const uint64_t k = key8(bl + sa[i] + r.depth);
            if (k < pivot)
                std::swap(sa[lt++], sa[i++]);
            else if (k > pivot)
                std::swap(sa[i], sa[--gt]);
            else
                i++;
        }
        stack[top++] = {r.lo, lt, r.depth};
        stack[top++] = {gt, r.hi, r.depth};
        stack[top++] = {lt, gt, r.depth + 8};
    }
}

// ---- Suffix sorting by induced sorting --------------------------------------
//
// The fallback when the quick sort gives up (long repeats: periodic data,
// padding, disk images) and the sort of small blocks: linear time whatever
// the data.  Suffixes of s[0, n) are sorted as if a unique smallest
// symbol followed s.  A suffix is S-type when it sorts before the suffix
// after it, else L-type; an LMS position is an S-type one after an L-type
// one.  The LMS substrings are sorted by inducing from their first
// symbols, named, and when two are alike the string of names is sorted the
// same way; from the sorted LMS suffixes the L-type suffixes are induced
// left to right and the S-type ones right to left.

constexpr uint32_t EMPTY = 0xffffffff;

struct SuffixTypes {
    uint64_t *bits;  // bit i set: suffix i is S-type
    bool s_type(uint32_t i) const { return bits[i / 64] >> (i % 64) & 1; }
    bool lms(uint32_t i) const { return i > 0 && s_type(i) && !s_type(i - 1); }
};

// Bucket ends (end) or starts of the symbols of s[0, n) in bucket[0, k).
template <typename Sym>
void suffix_buckets(const Sym *s, uint32_t n, uint32_t k, uint32_t *bucket, bool end)
{
    memset(bucket, 0, sizeof(uint32_t) * k);
    for (uint32_t i = 0; i < n; i++)
        bucket[s[i]]++;
    uint32_t sum = 0;
    for (uint32_t c = 0; c < k; c++) {
        sum += bucket[c];
        bucket[c] = end ? sum : sum - bucket[c];
    }
}

// From the LMS suffixes at the ends of their buckets (in sorted order as
// far as they are sorted), the L-type suffixes and then the S-type ones.
template <typename Sym>
void induce(const Sym *s, uint32_t *sa, uint32_t n, uint32_t k, uint32_t *bucket, SuffixTypes t)
{
    suffix_buckets(s, n, k, bucket, false);
    // The empty suffix comes first; the last suffix is L-type.
    sa[bucket[s[n - 1]]++] = n - 1;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t j = sa[i];
        if (j != EMPTY && j > 0 && !t.s_type(j - 1))
            sa[bucket[s[j - 1]]++] = j - 1;
    }
    suffix_buckets(s, n, k, bucket, true);
    for (uint32_t i = n; i-- > 0;) {
        const uint32_t j = sa[i];
        if (j != EMPTY && j > 0 && t.s_type(j - 1))
            sa[--bucket[s[j - 1]]] = j - 1;
    }
}

// Whether the LMS substrings at a and b (up to the next LMS position, or
// the end) are alike; the one that reaches the end is like no other.
template <typename Sym>
bool lms_alike(const Sym *s, uint32_t n, SuffixTypes t, uint32_t a, uint32_t b)
{
    for (uint32_t d = 0;; d++) {
        if (a + d == n || b + d == n || s[a + d] != s[b + d] ||
            t.s_type(a + d) != t.s_type(b + d))
            return false;
        if (d > 0 && t.lms(a + d))
            return true;
    }
}

// Sorts the suffixes of s[0, n) (n >= 1, symbols below k) into sa[0, n).
// bucket has k words; spare has room for the buckets of the reduced
// strings (fewer words than n in all); bits has room for the type bits of
// every level.
template <typename Sym>
void suffix_sort(const Sym *s, uint32_t *sa, uint32_t n, uint32_t k, uint32_t *bucket,
                 uint32_t *spare, uint64_t *bits)
{
    const SuffixTypes t{bits};
    const size_t words = size_t(n) / 64 + 1;
    memset(bits, 0, sizeof(uint64_t) * words);
    bool next_s = false;
    for (uint32_t i = n - 1; i-- > 0;) {
        next_s = s[i] < s[i + 1] || (s[i] == s[i + 1] && next_s);
        if (next_s)
            bits[i / 64] |= uint64_t(1) << (i % 64);
    }

    // The LMS substrings in order.
    for (uint32_t i = 0; i < n; i++)
        sa[i] = EMPTY;
    suffix_buckets(s, n, k, bucket, true);
    for (uint32_t i = 1; i < n; i++)
        if (t.lms(i))
            sa[--bucket[s[i]]] = i;
    induce(s, sa, n, k, bucket, t);

    // Their names, at n1 + position / 2 (LMS positions are two apart at
    // least, and there are at most n / 2 of them), then gathered at the end
    // in the order of their positions: the reduced string.
    uint32_t n1 = 0;
    for (uint32_t i = 0; i < n; i++)
        if (t.lms(sa[i]))
            sa[n1++] = sa[i];
    for (uint32_t i = n1; i < n; i++)
        sa[i] = EMPTY;
    uint32_t names = 0, prev = EMPTY;
    for (uint32_t i = 0; i < n1; i++) {
        const uint32_t pos = sa[i];
        if (prev == EMPTY || !lms_alike(s, n, t, pos, prev))
            names++;
        prev = pos;
        sa[n1 + pos / 2] = names - 1;
    }
    uint32_t *const reduced = sa + n - n1;
    for (uint32_t i = n, j = n; i-- > n1;)
        if (sa[i] != EMPTY)
            sa[--j] = sa[i];

    // The LMS suffixes in order.
    if (names < n1) {
        suffix_sort<uint32_t>(reduced, sa, n1, names, spare, spare + names, bits + words);
    } else {
        for (uint32_t i = 0; i < n1; i++)
            sa[reduced[i]] = i;
    }
    for (uint32_t i = 1, j = 0; i < n; i++)
        if (t.lms(i))
            reduced[j++] = i;
    for (uint32_t i = 0; i < n1; i++)
        sa[i] = reduced[sa[i]];
    for (uint32_t i = n1; i < n; i++)
        sa[i] = EMPTY;
    // Each to the end of its bucket, the last first: none lands below
    // where it is read from.
    suffix_buckets(s, n, k, bucket, true);
    for (uint32_t i = n1; i-- > 0;) {
        const uint32_t j = sa[i];
        sa[i] = EMPTY;
        sa[--bucket[s[j]]] = j;
    }
    induce(s, sa, n, k, bucket, t);
}

// Sorts the rotations through the suffixes of the least rotation: that
// one is a Lyndon word (smaller than each of its rotations), and the
// rotations of a Lyndon word sort as its suffixes do.  A periodic block is
// the least rotation of its period repeated: the period's rotations are
// sorted and each stands for its copies, which sort by position.
void lyndon_sort(Compressor *c)
{
    const uint32_t n = c->n;
    const uint8_t *bl = c->block;  // doubled
    uint32_t *sa = c->sa;
    // The least rotation: candidates i and j, alike for k bytes.
    uint32_t i = 0, j = 1, k = 0;
    while (i < n && j < n && k < n) {
        const uint8_t a = bl[i + k], b = bl[j + k];
        if (a == b) {
            k++;
            continue;
        }
        if (a > b)
            i += k + 1;
        else
            j += k + 1;
        if (i == j)
            j++;
        k = 0;
    }
    const uint32_t least = std::min(i, j);
    const uint8_t *w = bl + least;
    // Its first Lyndon factor: the period when the block repeats it, else
    // the whole block.
    uint32_t end = 1, back = 0;
    while (end < n && w[back] <= w[end]) {
        back = w[back] < w[end] ? 0 : back + 1;
        end++;
    }
    // (The least rotation of a block that is not periodic is a Lyndon
    // word, its own first factor.)
    const uint32_t period = end - back;
    uint32_t bucket[256];
    // Type bits of every level: n / 64 + 1 words, then half as many...
    uint64_t *bits =
        static_cast<uint64_t *>(mem_alloc_or_die(sizeof(uint64_t) * (2 * (size_t(period) / 64) + 64)));
    suffix_sort<uint8_t>(w, sa, period, 256, bucket, c->rank, bits);
    free(bits);
    const uint32_t copies = n / period;
    for (uint32_t row = period; row-- > 0;) {
        const uint32_t at = (least + sa[row]) % period;
        for (uint32_t m = 0; m < copies; m++)
            sa[row * copies + m] = at + m * period;
    }
}

// Sorts every two-byte bucket (count[k]: the end of bucket k), first byte
// by first byte in order of their sizes.  Once all rotations starting with
// byte b are in order, they give the order of the buckets "a b" for every
// first byte a not done yet, which then need no sorting of their own.
void radix_buckets(Compressor *c, const uint32_t *count)
{
    const uint32_t n = c->n;
    const uint8_t *bl = c->block;
    uint32_t *sa = c->sa;
    auto bucket_start = [&](unsigned k) { return k ? count[k - 1] : 0; };
    unsigned order[256];
    uint32_t big_size[256];
    for (unsigned b = 0; b < 256; b++) {
        order[b] = b;
        big_size[b] = count[(b << 8) | 255] - bucket_start(b << 8);
    }
    std::stable_sort(order, order + 256, [&](unsigned a, unsigned b) { return big_size[a] < big_size[b]; });
    bool big_done[256] = {};
    static bool small_done[65536];
    memset(small_done, 0, sizeof small_done);
    uint32_t copy_start[256], copy_end[256];
    for (unsigned i = 0; i < 256; i++) {
        const unsigned ss = order[i];
        for (unsigned j = 0; j < 256; j++) {
            const unsigned k = (ss << 8) | j;
            if (j != ss && !small_done[k]) {
                const uint32_t lo = bucket_start(k), hi = count[k];
                if (hi - lo > 1)
                    quick_sort(c, lo, hi, 2);
                small_done[k] = true;
            }
        }
        for (unsigned j = 0; j < 256; j++) {
            copy_start[j] = bucket_start((j << 8) | ss);
            copy_end[j] = count[(j << 8) | ss];  // one past the end
        }
        const uint32_t big_lo = bucket_start(ss << 8), big_hi = count[(ss << 8) | 255];
        for (uint32_t k = big_lo; k < copy_start[ss]; k++) {
            const uint32_t p = sa[k] ? sa[k] - 1 : n - 1;
            const unsigned c1 = bl[p];
            if (!big_done[c1])
                sa[copy_start[c1]++] = p;
        }
        for (uint32_t k = big_hi; k > copy_end[ss]; k--) {
            const uint32_t p = sa[k - 1] ? sa[k - 1] - 1 : n - 1;
            const unsigned c1 = bl[p];
            if (!big_done[c1])
                sa[--copy_end[c1]] = p;
        }
        big_done[ss] = true;
        for (unsigned j = 0; j < 256; j++)
            small_done[(j << 8) | ss] = true;
    }
}

// Sorts the rotations of block[0, n) (doubled after itself); returns the
// row of the rotation that starts at 0.
uint32_t sort_block(Compressor *c)
{
    const uint32_t n = c->n;
    uint8_t *bl = c->block;
    memcpy(bl + n, bl, n);
    memset(bl + 2 * n, 0, 16);
    uint32_t *sa = c->sa;
    bool done = false;
    if (n >= 10000) {
        // Radix sort on the first two bytes, then each bucket on its own.
        uint32_t *count = c->count;
        memset(count, 0, sizeof(uint32_t) * 65537);
        for (uint32_t i = 0; i < n; i++)
            count[(unsigned(bl[i]) << 8 | bl[i + 1]) + 1]++;
        for (unsigned k = 1; k <= 65536; k++)
            count[k] += count[k - 1];
        for (uint32_t i = 0; i < n; i++)
            sa[count[unsigned(bl[i]) << 8 | bl[i + 1]]++] = i;
        // Ordinary data takes less than 16 units a byte (text and code about
        // 4, C headers up to 15); past 32 the suffix sort is the quicker.
        c->budget = uint64_t(n) * 32;
        try {
            radix_buckets(c, count);
            done = true;
        } catch (const OverBudget &) {
            done = false;
        }
    }
    if (!done)
        lyndon_sort(c);
    for (uint32_t i = 0; i < n; i++)
        if (sa[i] == 0)
            return i;
    return 0;
}

// ---- Huffman code lengths -------------------------------------------------------------

// Lengths for freq[0, n) (every symbol gets a code), at most max_len bits.
void make_code_lengths(uint8_t *len, const uint32_t *freq, unsigned n, unsigned max_len)
{
    uint32_t weight[2 * MAX_ALPHA];
    for (unsigned i = 0; i < n; i++)
        weight[i] = freq[i] ? freq[i] : 1;
    for (;;) {
        uint16_t order[MAX_ALPHA];
        for (unsigned i = 0; i < n; i++)
            order[i] = uint16_t(i);
        std::stable_sort(order, order + n,
                         [&](uint16_t a, uint16_t b) { return weight[a] < weight[b]; });
        uint64_t w[2 * MAX_ALPHA];
        uint16_t parent[2 * MAX_ALPHA];
        for (unsigned i = 0; i < n; i++)
            w[i] = weight[order[i]];
        unsigned leaf = 0, node = n, made = n;
        auto take = [&]() -> unsigned {
            if (leaf < n && (node >= made || w[leaf] <= w[node]))
                return leaf++;
            return node++;
        };
        while (made < 2 * n - 1) {
            const unsigned a = take(), b = take();
            w[made] = w[a] + w[b];
            parent[a] = parent[b] = uint16_t(made);
            made++;
        }
        uint8_t depth[2 * MAX_ALPHA];
        depth[made - 1] = 0;
        bool too_long = false;
        for (int i = int(made) - 2; i >= 0; i--) {
            depth[i] = uint8_t(depth[parent[i]] + 1);
            if (i < int(n) && depth[i] > max_len)
                too_long = true;
        }
        if (!too_long) {
            for (unsigned i = 0; i < n; i++)
                len[order[i]] = depth[i];
            return;
        }
        for (unsigned i = 0; i < n; i++)
            weight[i] = weight[i] / 2 + 1;
    }
}

// ---- One block ------------------------------------------------------------------------

void write_block(Compressor *c)
{
    Writer *w = &c->w;
    const uint32_t n = c->n;
    c->block_crc = ~c->block_crc;
    c->combined_crc = (c->combined_crc << 1 | c->combined_crc >> 31) ^ c->block_crc;
    const uint32_t origin = sort_block(c);

    put_bits(w, 24, 0x314159);
    put_bits(w, 24, 0x265359);
    put_u32(w, c->block_crc);
    put_bits(w, 1, 0);
    put_bits(w, 24, origin);

    // Bytes in use and their MTF alphabet.
    bool in_use[256] = {};
    for (uint32_t i = 0; i < n; i++)
        in_use[c->block[i]] = true;
    uint8_t seq_of[256];
    unsigned used = 0;
    for (unsigned b = 0; b < 256; b++)
        if (in_use[b])
            seq_of[b] = uint8_t(used++);
    const unsigned alpha = used + 2;
    const unsigned eob = used + 1;

    // Move-to-front of the last column, with zero runs as RUNA/RUNB.
    uint8_t list[256];
    for (unsigned i = 0; i < used; i++)
        list[i] = uint8_t(i);
    uint32_t freq[MAX_ALPHA] = {};
    uint32_t nmtf = 0;
    uint32_t zeros = 0;
    uint16_t *mtf = c->mtf;
    auto put_symbol = [&](uint32_t index, uint16_t sym) {
        memcpy(reinterpret_cast<uint8_t *>(mtf) + 2 * size_t(index), &sym, 2);
    };
    auto flush_zeros = [&]() {
        if (!zeros)
            return;
        zeros--;  // bijective base 2: RUNA = 1, RUNB = 2
        for (;;) {
            const uint16_t sym = (zeros & 1) ? RUNB : RUNA;
            put_symbol(nmtf++, sym);
            freq[sym]++;
            if (zeros < 2)
                break;
            zeros = (zeros - 2) / 2;
        }
        zeros = 0;
    };
    // sa[i] is read (through memcpy: the memory changes type under the
    // loop) before mtf[i] or anything before it is written.
    const auto *sorted = reinterpret_cast<const uint8_t *>(c->sa);
    // The byte before rotation at is block[at + n - 1]: the block is doubled.
    const uint8_t *before = c->block + n - 1;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t at;
        memcpy(&at, sorted + 4 * size_t(i), 4);
        const uint8_t sym = seq_of[before[at]];
        if (list[0] == sym) {
            zeros++;
            continue;
        }
        flush_zeros();
        unsigned j = 1;
        uint8_t carry = list[0];
        while (list[j] != sym) {
            std::swap(carry, list[j]);
            j++;
        }
        list[j] = carry;
        list[0] = sym;
        put_symbol(nmtf++, uint16_t(j + 1));
        freq[j + 1]++;
    }
    flush_zeros();
    put_symbol(nmtf++, uint16_t(eob));
    freq[eob]++;

    // Tables: start from ranges of equal total frequency, then refine.
    const unsigned groups = nmtf < 200 ? 2 : nmtf < 600 ? 3 : nmtf < 1200 ? 4 : nmtf < 2400 ? 5 : 6;
    uint8_t len[MAX_GROUPS][MAX_ALPHA];
    {
        unsigned parts = groups;
        uint32_t remaining = nmtf;
        int start = 0;
        while (parts > 0) {
            const uint32_t target = remaining / parts;
            int end = start - 1;
            uint32_t have = 0;
            while (have < target && end < int(alpha) - 1)
                have += freq[++end];
            if (end > start && parts != groups && parts != 1 && (groups - parts) % 2 == 1)
                have -= freq[end--];
            for (unsigned v = 0; v < alpha; v++)
                len[parts - 1][v] = (int(v) >= start && int(v) <= end) ? 0 : 15;
            parts--;
            start = end + 1;
            remaining -= have;
        }
    }
    const uint32_t selectors = (nmtf + GROUP_SIZE - 1) / GROUP_SIZE;
    uint8_t *selector = static_cast<uint8_t *>(mem_alloc_or_die(selectors));
    // A group's cost in every table at once: ten bits per table hold the
    // sum of 50 lengths of at most 17 bits.
    static_assert(GROUP_SIZE * MAX_CODE_LEN < 1024 && MAX_GROUPS * 10 <= 64);
    for (int pass = 0; pass < 4; pass++) {
        uint32_t rfreq[MAX_GROUPS][MAX_ALPHA] = {};
        uint64_t lengths[MAX_ALPHA];
        for (unsigned v = 0; v < alpha; v++) {
            lengths[v] = 0;
            for (unsigned t = 0; t < groups; t++)
                lengths[v] |= uint64_t(len[t][v]) << (10 * t);
        }
        for (uint32_t g = 0; g < selectors; g++) {
            const uint32_t from = g * GROUP_SIZE;
            const uint32_t to = std::min(from + GROUP_SIZE, nmtf);
            uint64_t costs = 0;
            for (uint32_t i = from; i < to; i++)
                costs += lengths[mtf[i]];
            unsigned cost[MAX_GROUPS];
            for (unsigned t = 0; t < groups; t++)
                cost[t] = unsigned(costs >> (10 * t)) & 1023;
            unsigned best = 0;
            for (unsigned t = 1; t < groups; t++)
                if (cost[t] < cost[best])
                    best = t;
            selector[g] = uint8_t(best);
            for (uint32_t i = from; i < to; i++)
                rfreq[best][mtf[i]]++;
        }
        for (unsigned t = 0; t < groups; t++)
            make_code_lengths(len[t], rfreq[t], alpha, MAX_CODE_LEN);
    }

    // Canonical codes per table.
    uint32_t code[MAX_GROUPS][MAX_ALPHA];
    for (unsigned t = 0; t < groups; t++) {
        uint32_t next = 0;
        for (unsigned l = 1; l <= MAX_CODE_LEN; l++) {
            for (unsigned v = 0; v < alpha; v++)
                if (len[t][v] == l)
                    code[t][v] = next++;
            next <<= 1;
        }
    }

    // Mapping table.
    unsigned in_use16 = 0;
    for (unsigned i = 0; i < 16; i++)
        for (unsigned j = 0; j < 16; j++)
            if (in_use[i * 16 + j])
                in_use16 |= 1u << (15 - i);
    put_bits(w, 16, in_use16);
    for (unsigned i = 0; i < 16; i++) {
        if (!(in_use16 & (1u << (15 - i))))
            continue;
        unsigned bits = 0;
        for (unsigned j = 0; j < 16; j++)
            if (in_use[i * 16 + j])
                bits |= 1u << (15 - j);
        put_bits(w, 16, bits);
    }

    // Tables and selectors.
    put_bits(w, 3, groups);
    put_bits(w, 15, selectors);
    uint8_t order[MAX_GROUPS];
    for (unsigned t = 0; t < groups; t++)
        order[t] = uint8_t(t);
    for (uint32_t g = 0; g < selectors; g++) {
        unsigned j = 0;
        while (order[j] != selector[g])
            j++;
        for (unsigned k = j; k > 0; k--)
            order[k] = order[k - 1];
        order[0] = selector[g];
        for (unsigned k = 0; k < j; k++)
            put_bits(w, 1, 1);
        put_bits(w, 1, 0);
    }
    for (unsigned t = 0; t < groups; t++) {
        unsigned current = len[t][0];
        put_bits(w, 5, current);
        for (unsigned v = 0; v < alpha; v++) {
            while (current < len[t][v]) {
                put_bits(w, 2, 2);
                current++;
            }
            while (current > len[t][v]) {
                put_bits(w, 2, 3);
                current--;
            }
            put_bits(w, 1, 0);
        }
    }

    // The symbols.
    for (uint32_t g = 0; g < selectors; g++) {
        const unsigned t = selector[g];
        const uint32_t to = std::min((g + 1) * GROUP_SIZE, nmtf);
        for (uint32_t i = g * GROUP_SIZE; i < to; i++)
            put_bits(w, len[t][mtf[i]], code[t][mtf[i]]);
    }
    free(selector);
}

}  // namespace

int64_t bzip2_compress(UnpackState *, unsigned level)
{
    auto *c = static_cast<Compressor *>(mem_alloc_zeroed_or_die(sizeof(Compressor)));
    c->level = level;
    c->max_block = level * 100000 - 19;
    const size_t cap = size_t(level) * 100000;
    c->block = static_cast<uint8_t *>(mem_alloc_or_die(2 * cap + 16));
    c->sa = static_cast<uint32_t *>(mem_alloc_or_die(sizeof(uint32_t) * cap));
    c->mtf = reinterpret_cast<uint16_t *>(c->sa);
    c->rank = static_cast<uint32_t *>(mem_alloc_or_die(sizeof(uint32_t) * cap));
    c->count = static_cast<uint32_t *>(mem_alloc_or_die(sizeof(uint32_t) * 65537));
    digest_crc32_table_build(&c->crc_table, 1);
    Writer *w = &c->w;

    put_bits(w, 8, 'B');
    put_bits(w, 8, 'Z');
    put_bits(w, 8, 'h');
    put_bits(w, 8, '0' + level);

    // Page-aligned: each read of the input lands on a page boundary.
    const std::unique_ptr<uint8_t, MemFree> input_block(
        static_cast<uint8_t *>(mem_alloc_pages_or_die(IO_SIZE)));
    uint8_t *const input = input_block.get();
    int run_byte = -1;
    unsigned run_len = 0;
    bool read_failed = false;
    c->block_crc = 0xffffffff;
    // Adds the pending run to the block: up to 3 bytes as they are, 4 to
    // 255 as four bytes and a count.
    auto put_run = [&]() {
        if (run_len == 0)
            return;
        const uint8_t b = uint8_t(run_byte);
        for (unsigned k = 0; k < run_len; k++)
            c->block_crc = c->block_crc << 8 ^ c->crc_table.entry[(c->block_crc >> 24) ^ b];
        const unsigned copies = run_len < 4 ? run_len : 4;
        for (unsigned k = 0; k < copies; k++)
            c->block[c->n++] = b;
        if (run_len >= 4)
            c->block[c->n++] = uint8_t(run_len - 4);
        run_len = 0;
    };
    auto end_block = [&]() {
        if (c->n == 0)
            return;
        write_block(c);
        c->n = 0;
        c->block_crc = 0xffffffff;
    };

    for (;;) {
        const ssize_t got = fd_read_retry(STDIN_FILENO, input, IO_SIZE);
        if (got < 0) {
            msg_print_error_errno_text("read error");
            read_failed = true;
            break;
        }
        if (got == 0)
            break;
        for (ssize_t i = 0; i < got && !w->failed; i++) {
            const uint8_t b = input[i];
            if (int(b) == run_byte && run_len < 255) {
                run_len++;
                continue;
            }
            put_run();
            if (c->n >= c->max_block)
                end_block();
            run_byte = b;
            run_len = 1;
        }
        if (w->failed)
            break;
    }
    int64_t result = -1;
    if (!read_failed && !w->failed) {
        put_run();
        end_block();
        put_bits(w, 24, 0x177245);
        put_bits(w, 24, 0x385090);
        put_u32(w, c->combined_crc);
        if (w->count)
            put_bits(w, 8 - w->count, 0);
        writer_flush(w);
        if (!w->failed)
            result = w->written;
    }
    free(c->block);
    free(c->sa);
    free(c->rank);
    free(c->count);
    free(c);
    return result;
}
