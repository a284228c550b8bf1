// The DEFLATE compressor behind gzip: hash chains over a 64 KiB window,
// lazy matching, and blocks coded with dynamic or static Huffman codes or
// stored, whichever is smallest.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "archivers/coders/coders.h"
#include "core/fdio.h"
#include "core/messages.h"
#include "core/wrappers.h"

namespace {

constexpr unsigned WSIZE = 32768;
constexpr unsigned WMASK = WSIZE - 1;
constexpr unsigned WINDOW_BYTES = 2 * WSIZE;
constexpr unsigned MIN_MATCH = 3;
constexpr unsigned MAX_MATCH = 258;
// A match compare may look MAX_MATCH bytes ahead and hashing the next position needs MIN_MATCH
// more, so the main loop refills whenever less than this is left, until the input ends.
constexpr unsigned MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1;
// Staying below WSIZE keeps each candidate's entry in prev, a ring of WSIZE positions, from being
// overwritten while the candidate is still in reach.
constexpr unsigned MAX_DIST = WSIZE - MIN_LOOKAHEAD;  // 32506
constexpr unsigned HASH_BITS = 15;
constexpr unsigned HASH_SIZE = 1u << HASH_BITS;
constexpr unsigned HASH_MASK = HASH_SIZE - 1;
// Three shifts of 5 push a byte out of the 15-bit hash, so the rolling hash depends on just the
// last MIN_MATCH bytes. HASH_BITS, HASH_SHIFT and MIN_MATCH have to change together.
constexpr unsigned HASH_SHIFT = 5;
constexpr unsigned MAX_CHAIN = 128;
constexpr unsigned GOOD_LENGTH = 8;
constexpr unsigned LAZY_LIMIT = 16;
constexpr unsigned NICE_LENGTH = 128;
// A match of 3 bytes further back than this is dropped in favour of literals: beyond 4096 the
// distance alone takes at least 11 extra bits on top of its code.
constexpr unsigned TOO_FAR = 4096;
constexpr unsigned SYMBOLS_MAX = 32768;  // pending symbols of a block
constexpr unsigned OUT_SIZE = 16384;

constexpr unsigned LITERALS = 256;
constexpr unsigned END_BLOCK = 256;
constexpr unsigned L_CODES = 286;
constexpr unsigned D_CODES = 30;
constexpr unsigned BL_CODES = 19;
constexpr unsigned MAX_BITS = 15;
// The bit-length code's own lengths are sent in 3 bits each, so none may exceed 7.
constexpr unsigned MAX_BL_BITS = 7;

const uint8_t extra_lbits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint8_t extra_dbits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t extra_blbits[BL_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// Order in which the bit-length code's lengths are sent. The rarely used ones come last, so
// flush_block can cut off trailing zeros.
const uint8_t bl_order[BL_CODES] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                    11, 4,  12, 3, 13, 2, 14, 1, 15};

// One Huffman code: frequencies in, lengths and (bit-reversed) codes out.
template <unsigned N>
struct Tree {
    uint32_t freq[N];
    uint8_t len[N + 1];  // one more for the run scanner's guard
    uint16_t code[N];
    int max_code;        // largest symbol with a non-zero frequency
};

struct Tables {
    uint8_t length_code[256];   // match length - 3 -> code - 257
    uint8_t dist_code[512];     // distance - 1 -> code (see d_code)
    uint16_t base_length[29];
    uint16_t base_dist[30];
    Tree<L_CODES + 2> static_l;
    Tree<D_CODES> static_d;
};

// Allocated on a page boundary, the window first: the first read of the
// input fills the window and each later one its upper half, so every read
// lands on a page boundary.
struct Deflate {
    // Window with padding for the 8-byte match compare, which may look up
    // to a match length and a word past the last position.
    uint8_t window[WINDOW_BYTES + 512];
    // Hash chains, indexed by position & WMASK: each entry is the previous position with the same
    // hash. Position 0 doubles as the end of a chain, so no match ever starts there.
    uint16_t prev[WSIZE];
    uint16_t head[HASH_SIZE];
    unsigned strstart, lookahead, match_start;
    long block_start;          // window position of the block; < 0 once slid out
    bool eof;
    bool read_failed;
    int read_errno;

    // Pending block: per symbol the literal or match length - 3, and the
    // distance (0 for a literal).
    uint8_t sym_lc[SYMBOLS_MAX];
    uint16_t sym_dist[SYMBOLS_MAX];
    unsigned last_lit, last_dist;

    Tree<L_CODES + 2> dyn_l;
    Tree<D_CODES> dyn_d;
    Tree<BL_CODES> bl;
    uint64_t opt_len, static_len;

    // Bits not yet written, the oldest lowest. Between calls of send_bits fewer than 32 are
    // pending, which leaves room for the next value.
    uint64_t bits;
    unsigned bit_count;
    // Both writers flush as soon as out_len reaches OUT_SIZE, so a write starts at OUT_SIZE - 1 at
    // the latest and the 4 bytes of send_bits still fit in the slack.
    uint8_t out[OUT_SIZE + 16];
    size_t out_len;
    uint64_t written;

    uint32_t crc;
    uint64_t in_bytes;
};

Tables tables;
bool tables_ready;

// DEFLATE packs Huffman codes starting from their top bit while send_bits fills from the lowest
// bit, so codes are stored reversed. Code 0b001 of length 3 becomes 0b100.
unsigned reverse(unsigned code, unsigned len)
{
    unsigned r = 0;
    while (len--) {
        r = r << 1 | (code & 1);
        code >>= 1;
    }
    return r;
}

// Assigns canonical codes: within a length they count upwards by symbol, and each length starts
// after the codes of the shorter ones, doubled. The decoder rebuilds the same codes from the
// lengths alone, so this order is fixed by the format. Lengths 1, 2, 2 give 0, 10 and 11 before
// reversal.
template <unsigned N>
void gen_codes(Tree<N> *t, int max_code)
{
    uint16_t next[MAX_BITS + 2] = {};
    unsigned count[MAX_BITS + 2] = {};
    for (int n = 0; n <= max_code; n++)
        count[t->len[n]]++;
    // Unused symbols have length 0 and must not shift the first code of length 1.
    count[0] = 0;
    unsigned code = 0;
    for (unsigned bits = 1; bits <= MAX_BITS; bits++) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = uint16_t(code);
    }
    for (int n = 0; n <= max_code; n++)
        if (t->len[n])
            t->code[n] = uint16_t(reverse(next[t->len[n]]++, t->len[n]));
}

void init_tables()
{
    unsigned length = 0;
    for (unsigned code = 0; code < 28; code++) {
        tables.base_length[code] = uint16_t(length);
        for (unsigned n = 0; n < (1u << extra_lbits[code]); n++)
            tables.length_code[length++] = uint8_t(code);
    }
    // The loop has filled all 256 entries, the last as code 27 with 5 extra bits. Overwriting it
    // gives length 258 (index 255) code 28 without extra bits.
    tables.length_code[length - 1] = 28;  // 258 has a code of its own
    tables.base_length[28] = 255;
    unsigned dist = 0;
    for (unsigned code = 0; code < 16; code++) {
        tables.base_dist[code] = uint16_t(dist);
        for (unsigned n = 0; n < (1u << extra_dbits[code]); n++)
            tables.dist_code[dist++] = uint8_t(code);
    }
    // Codes 0 to 15 cover distances 1 to 256. From code 16 on each code has at least 7 extra bits,
    // so one entry per 128 distances is enough. The index restarts at 256 >> 7 = 2, leaving
    // entries 256 and 257 unused.
    dist >>= 7;
    for (unsigned code = 16; code < D_CODES; code++) {
        tables.base_dist[code] = uint16_t(dist << 7);
        for (unsigned n = 0; n < (1u << (extra_dbits[code] - 7)); n++)
            tables.dist_code[256 + dist++] = uint8_t(code);
    }
    // The fixed literal/length code of RFC 1951, bit-reversed.
    auto &sl = tables.static_l;
    // All 288 symbols are laid out although only L_CODES can occur, because the fixed code is
    // defined over the full set.
    for (unsigned n = 0; n < 288; n++) {
        unsigned len, code;
        if (n < 144)
            len = 8, code = 0x30 + n;
        else if (n < 256)
            len = 9, code = 0x190 + (n - 144);
        else if (n < 280)
            len = 7, code = n - 256;
        else
            len = 8, code = 0xc0 + (n - 280);
        sl.len[n] = uint8_t(len);
        sl.code[n] = uint16_t(reverse(code, len));
    }
    for (unsigned n = 0; n < D_CODES; n++) {
        tables.static_d.len[n] = 5;
        tables.static_d.code[n] = uint16_t(reverse(n, 5));
    }
    tables_ready = true;
}

// Takes the distance less one. Distance 1000 gives 999, then entry 256 + (999 >> 7) = 263, which
// holds code 19; its base is 768, so the 8 extra bits carry 231.
inline unsigned d_code(unsigned dist)
{
    return dist < 256 ? tables.dist_code[dist] : tables.dist_code[256 + (dist >> 7)];
}

// ---- Output -------------------------------------------------------------------

void flush_out(Deflate *s)
{
    if (s->out_len == 0)
        return;
    const ssize_t n = fd_write_all(STDOUT_FILENO, s->out, s->out_len);
    if (n != ssize_t(s->out_len)) {
        if (n < 0)
            msg_die_errno_text("write error");
        msg_die_errno_text("short write");
    }
    // Output is counted only here, so written is the full size only after a last flush_out.
    s->written += s->out_len;
    s->out_len = 0;
}

// The value must have no bits set above length, or it would corrupt the bits that follow. With 30
// bits pending and 5 added, 32 go out as four bytes, lowest first, and 3 stay.
inline void send_bits(Deflate *s, unsigned value, unsigned length)
{
    s->bits |= uint64_t(value) << s->bit_count;
    s->bit_count += length;
    if (s->bit_count >= 32) {
        const uint32_t word = uint32_t(s->bits);
        uint8_t *o = s->out + s->out_len;
        o[0] = uint8_t(word);
        o[1] = uint8_t(word >> 8);
        o[2] = uint8_t(word >> 16);
        o[3] = uint8_t(word >> 24);
        s->out_len += 4;
        s->bits >>= 32;
        s->bit_count -= 32;
        if (s->out_len >= OUT_SIZE)
            flush_out(s);
    }
}

// Goes straight to the output buffer, past the bit buffer. Pending bits must have been written
// with align_bits first, or the bytes would overtake them.
void put_byte(Deflate *s, uint8_t b)
{
    s->out[s->out_len++] = b;
    if (s->out_len >= OUT_SIZE)
        flush_out(s);
}

// Writes the whole bytes of the bit buffer and drops the rest of a byte.
void align_bits(Deflate *s)
{
    while (s->bit_count > 0) {
        put_byte(s, uint8_t(s->bits));
        s->bits >>= 8;
        s->bit_count = s->bit_count > 8 ? s->bit_count - 8 : 0;
    }
    s->bits = 0;
}

// ---- Huffman trees ----------------------------------------------------------------

// Code lengths for freq[0 .. n): a Huffman code limited to max_bits, at
// least two codes.  Returns the largest used symbol; adds the coded size
// to *opt_len.
template <unsigned N>
int build_tree(Tree<N> *t, unsigned n, unsigned max_bits, uint64_t *opt_len)
{
    // Leaves sorted by frequency (ties by symbol), merged with the
    // internal nodes in order (two queues).
    uint16_t leaves[N];
    unsigned count = 0;
    int max_code = -1;
    for (unsigned i = 0; i < n; i++) {
        t->len[i] = 0;
        if (t->freq[i]) {
            leaves[count++] = uint16_t(i);
            max_code = int(i);
        }
    }
    // At least two codes, so that every code has at least one bit.
    int forced[2] = {-1, -1};
    // Adds unused symbols with a made-up frequency of 1. With no symbol at all these are 0 and 1;
    // with only symbol 5 used, max_code is past 2 and symbol 0 is taken. They are remembered in
    // forced so that their cost can be taken off again, but their frequencies stay changed until
    // init_block.
    while (count < 2) {
        const unsigned node = max_code < 2 ? unsigned(++max_code) : 0;
        if (t->freq[node] == 0) {
            t->freq[node] = 1;
            forced[count] = int(node);
            leaves[count++] = uint16_t(node);
        }
    }
    for (unsigned i = 1; i < count; i++) {  // insertion sort, small n
        const uint16_t v = leaves[i];
        unsigned j = i;
        while (j > 0 && (t->freq[leaves[j - 1]] > t->freq[v] ||
                         (t->freq[leaves[j - 1]] == t->freq[v] && leaves[j - 1] > v))) {
            leaves[j] = leaves[j - 1];
            j--;
        }
        leaves[j] = v;
    }

    // Internal nodes: weight and children (index < count: leaf position).
    uint32_t weight[2 * N];
    uint16_t parent[2 * N];
    for (unsigned i = 0; i < count; i++)
        weight[i] = t->freq[leaves[i]];
    unsigned leaf = 0, node = count, made = count;
    // Takes the lighter head of the two queues. Merged weights never decrease, so the internal
    // nodes are already sorted and no heap is needed. On a tie the leaf wins, which keeps the tree
    // shallow. Weights 1, 1, 2, 4 merge into 2, 4 and 8, giving depths 3, 3, 2, 1.
    auto take = [&]() -> unsigned {
        if (leaf < count && (node >= made || weight[leaf] <= weight[node]))
            return leaf++;
        return node++;
    };
    while (made < 2 * count - 1) {
        const unsigned a = take();
        const unsigned b = take();
        weight[made] = weight[a] + weight[b];
        parent[a] = parent[b] = uint16_t(made);
        made++;
    }
    // Depths from the root down.
    uint8_t depth[2 * N];
    depth[made - 1] = 0;
    // A parent is made after its children and so has the higher index; going downwards, its depth
    // is known before theirs.
    for (int i = int(made) - 2; i >= 0; i--)
        depth[i] = uint8_t(depth[parent[i]] + 1);

    unsigned bl_count[MAX_BITS + 2] = {};
    for (unsigned i = 0; i < count; i++)
        bl_count[depth[i] > max_bits ? max_bits : depth[i]]++;
    // Clamping the deep leaves to max_bits oversubscribes the code.  The
    // excess, in units of 2^-max_bits, is the Kraft sum less one; it is
    // not half the clamped leaves, since a subtree below max_bits may hold
    // more than two of them.
    uint32_t kraft = 0;
    for (unsigned bits = 1; bits <= max_bits; bits++)
        kraft += bl_count[bits] << (max_bits - bits);
    // Each pass moves a shorter leaf one level down and pairs it with a
    // leaf of the longest length, taking one unit off the excess.
    for (uint32_t excess = kraft > (1u << max_bits) ? kraft - (1u << max_bits) : 0; excess;
         excess--) {
        // Example with max_bits 3: depths 1, 2, 3, 4, 4 clamp to 1, 2, 3, 3, 3, whose sum is 4 + 2
        // + 3 = 9 against 8. One pass splits the leaf at 2 bits, giving 1, 3, 3, 3, 3 and a sum of
        // 8. The number of leaves does not change.
        unsigned bits = max_bits - 1;
        while (bl_count[bits] == 0)
            bits--;
        bl_count[bits]--;
        bl_count[bits + 1] += 2;
        bl_count[max_bits]--;
    }
    // The rarest leaves get the longest codes.
    unsigned i = 0;
    // The leaves are sorted rarest first, so handing out lengths from the longest down keeps the
    // total size minimal for these counts.
    for (unsigned bits = max_bits; bits >= 1; bits--)
        for (unsigned k = 0; k < bl_count[bits]; k++, i++)
            t->len[leaves[i]] = uint8_t(bits);
    for (unsigned j = 0; j < count; j++) {
        const unsigned sym = leaves[j];
        *opt_len += uint64_t(t->freq[sym]) * t->len[sym];
    }
    for (int node : forced)  // never sent: costs nothing
        if (node >= 0)
            *opt_len -= t->len[node];
    gen_codes(t, max_code);
    t->max_code = max_code;
    return max_code;
}

// Counts (send == false) or sends the code lengths of a tree in the
// run-length form of the bit-length code.
template <unsigned N>
void walk_tree_lengths(Deflate *s, Tree<N> *t, int max_code, bool send)
{
    int prevlen = -1;
    int nextlen = t->len[0];
    int count = 0;
    // Limits of one run. A new non-zero length is sent once and then repeated 3 to 6 times by
    // symbol 16, hence 4 to 7; zeros use symbols 17 (3 to 10) and 18 (11 to 138). If the same
    // length goes on after a full run, it need not be sent again, hence 3 to 6 below.
    int max_count = 7, min_count = 4;
    if (nextlen == 0)
        max_count = 138, min_count = 3;
    // No real length equals 0xff, so the last run is always closed inside the loop. The entry
    // exists even for the last symbol, as len has one spare place.
    t->len[max_code + 1] = 0xff;  // guard
    auto emit = [&](unsigned sym) {
        if (send)
            send_bits(s, s->bl.code[sym], s->bl.len[sym]);
        else
            s->bl.freq[sym]++;
    };
    for (int n = 0; n <= max_code; n++) {
        const int curlen = nextlen;
        nextlen = t->len[n + 1];
        if (++count < max_count && curlen == nextlen)
            continue;
        if (count < min_count) {
            while (count--)
                emit(unsigned(curlen));
        } else if (curlen != 0) {
            // Ten lengths of 8 come out as one 8, symbol 16 for six more, and then, as prevlen is
            // now 8, symbol 16 for the remaining three.
            if (curlen != prevlen) {
                emit(unsigned(curlen));
                count--;
            }
            emit(16);
            if (send)
                send_bits(s, unsigned(count - 3), 2);
        } else if (count <= 10) {
            emit(17);
            if (send)
                send_bits(s, unsigned(count - 3), 3);
        } else {
            emit(18);
            if (send)
                send_bits(s, unsigned(count - 11), 7);
        }
        count = 0;
        prevlen = curlen;
        if (nextlen == 0)
            max_count = 138, min_count = 3;
        else if (curlen == nextlen)
            max_count = 6, min_count = 3;
        else
            max_count = 7, min_count = 4;
    }
    // The symbol after max_code is unused, so its length goes back to 0.
    t->len[max_code + 1] = 0;
}

// Serves both the fixed and the dynamic codes; the trees must have a code for each symbol recorded
// by tally. A match of length 20 is stored as 17, which gives code 12, symbol 269, and 17 - 16 = 1
// in 2 extra bits.
template <unsigned LN, unsigned DN>
void compress_symbols(Deflate *s, const Tree<LN> &l, const Tree<DN> &d)
{
    for (unsigned i = 0; i < s->last_lit; i++) {
        const unsigned lc = s->sym_lc[i];
        const unsigned dist = s->sym_dist[i];
        if (dist == 0) {
            send_bits(s, l.code[lc], l.len[lc]);
            continue;
        }
        const unsigned code = tables.length_code[lc];
        send_bits(s, l.code[code + LITERALS + 1], l.len[code + LITERALS + 1]);
        if (extra_lbits[code])
            send_bits(s, lc - tables.base_length[code], extra_lbits[code]);
        const unsigned dd = dist - 1;
        const unsigned dcode = d_code(dd);
        send_bits(s, d.code[dcode], d.len[dcode]);
        if (extra_dbits[dcode])
            send_bits(s, dd - tables.base_dist[dcode], extra_dbits[dcode]);
    }
    send_bits(s, l.code[END_BLOCK], l.len[END_BLOCK]);
}

void init_block(Deflate *s)
{
    memset(s->dyn_l.freq, 0, sizeof s->dyn_l.freq);
    memset(s->dyn_d.freq, 0, sizeof s->dyn_d.freq);
    memset(s->bl.freq, 0, sizeof s->bl.freq);
    // The end marker is sent once per block without passing through tally, so it is counted here.
    // It also keeps the largest literal/length symbol at 256 or more, as the header field l_max +
    // 1 - 257 requires.
    s->dyn_l.freq[END_BLOCK] = 1;
    s->last_lit = s->last_dist = 0;
    s->opt_len = s->static_len = 0;
}

// Codes the pending block the cheapest way.
void flush_block(Deflate *s, bool last)
{
    // A block whose start has slid out of the window can no longer be stored, since its raw bytes
    // are gone. The length below still comes out right, because block_start goes negative by as
    // much as strstart was moved back.
    const uint8_t *const block = s->block_start >= 0 ? s->window + s->block_start : nullptr;
    const uint64_t stored_len = uint64_t(long(s->strstart) - s->block_start);

    // Static cost of the symbols.
    uint8_t static_l_len[L_CODES + 2];
    memcpy(static_l_len, tables.static_l.len, sizeof static_l_len);
    // Has to be computed before build_tree, which may add made-up frequencies to the trees.
    uint64_t static_len = 0;
    for (unsigned n = 0; n < L_CODES; n++)
        static_len += uint64_t(s->dyn_l.freq[n]) * static_l_len[n];
    for (unsigned n = 0; n < D_CODES; n++)
        static_len += uint64_t(s->dyn_d.freq[n]) * 5;
    uint64_t extra = 0;
    for (unsigned n = 0; n < 29; n++)
        extra += uint64_t(s->dyn_l.freq[LITERALS + 1 + n]) * extra_lbits[n];
    for (unsigned n = 0; n < D_CODES; n++)
        extra += uint64_t(s->dyn_d.freq[n]) * extra_dbits[n];
    static_len += extra;

    // Extra bits cost the same with either code, so both totals start from them.
    uint64_t opt_len = extra;
    const int l_max = build_tree(&s->dyn_l, L_CODES, MAX_BITS, &opt_len);
    const int d_max = build_tree(&s->dyn_d, D_CODES, MAX_BITS, &opt_len);
    walk_tree_lengths(s, &s->dyn_l, l_max, false);
    walk_tree_lengths(s, &s->dyn_d, d_max, false);
    uint64_t bl_cost = 0;
    build_tree(&s->bl, BL_CODES, MAX_BL_BITS, &bl_cost);
    for (unsigned n = 16; n < BL_CODES; n++)
        bl_cost += uint64_t(s->bl.freq[n]) * extra_blbits[n];
    // Drops trailing zero lengths in sending order, but at least four are sent because the header
    // field holds the count less 4.
    int max_blindex = BL_CODES - 1;
    while (max_blindex >= 3 && s->bl.len[bl_order[max_blindex]] == 0)
        max_blindex--;
    // Adds the tree description: 3 bits per bit-length code sent and the three header counts of 5,
    // 5 and 4 bits.
    opt_len += bl_cost + 3 * (uint64_t(max_blindex) + 1) + 5 + 5 + 4;

    // Sizes in bytes, with the 3 bits of block header, rounded up. On a tie the fixed code wins
    // over the dynamic one.
    uint64_t opt_lenb = (opt_len + 3 + 7) >> 3;
    const uint64_t static_lenb = (static_len + 3 + 7) >> 3;
    if (static_lenb <= opt_lenb)
        opt_lenb = static_lenb;

    // The 4 bytes are the length and its complement, which precede the raw data.
    if (block && stored_len + 4 <= opt_lenb) {
        uint64_t left = stored_len;
        const uint8_t *p = block;
        do {
            // The length field has 16 bits, so longer data is split; only the final piece may
            // carry the last-block bit.
            const unsigned n = left > 65535 ? 65535 : unsigned(left);
            left -= n;
            send_bits(s, (last && left == 0) ? 1 : 0, 3);
            align_bits(s);
            put_byte(s, uint8_t(n));
            put_byte(s, uint8_t(n >> 8));
            put_byte(s, uint8_t(~n));
            put_byte(s, uint8_t(~n >> 8));
            for (unsigned k = 0; k < n; k++)
                put_byte(s, p[k]);
            p += n;
        } while (left);
    } else if (static_lenb == opt_lenb) {
        send_bits(s, (1 << 1) | (last ? 1 : 0), 3);
        compress_symbols(s, tables.static_l, tables.static_d);
    } else {
        send_bits(s, (2 << 1) | (last ? 1 : 0), 3);
        send_bits(s, unsigned(l_max + 1 - 257), 5);
        send_bits(s, unsigned(d_max + 1 - 1), 5);
        send_bits(s, unsigned(max_blindex + 1 - 4), 4);
        for (int n = 0; n <= max_blindex; n++)
            send_bits(s, s->bl.len[bl_order[n]], 3);
        walk_tree_lengths(s, &s->dyn_l, l_max, true);
        walk_tree_lengths(s, &s->dyn_d, d_max, true);
        compress_symbols(s, s->dyn_l, s->dyn_d);
    }
    init_block(s);
    // Holds only if the symbols just coded cover the window exactly up to strstart, so callers
    // must place the flush accordingly.
    s->block_start = long(s->strstart);
}

// Records a literal (dist 0) or a match; true when the block should end.
inline bool tally(Deflate *s, unsigned dist, unsigned lc)
{
    s->sym_lc[s->last_lit] = uint8_t(lc);
    s->sym_dist[s->last_lit] = uint16_t(dist);
    s->last_lit++;
    if (dist == 0) {
        s->dyn_l.freq[lc]++;
    } else {
        s->last_dist++;
        s->dyn_l.freq[tables.length_code[lc] + LITERALS + 1]++;
        s->dyn_d.freq[d_code(dist - 1)]++;
    }
    // Checked every 4096 symbols, with a guess of 8 bits per symbol plus the distance costs. The
    // block ends if fewer than half the symbols are matches and the guess is below half the input.
    // With 4096 literals alone the guess is 4096 bytes for about as much input, so the block goes
    // on.
    if ((s->last_lit & 0xfff) == 0) {
        // Poorly compressible so far: end the block early.
        uint64_t out_length = uint64_t(s->last_lit) * 8;
        const uint64_t in_length = uint64_t(long(s->strstart) - s->block_start);
        for (unsigned dcode = 0; dcode < D_CODES; dcode++)
            out_length += uint64_t(s->dyn_d.freq[dcode]) * (5 + extra_dbits[dcode]);
        out_length >>= 3;
        if (s->last_dist < s->last_lit / 2 && out_length < in_length / 2)
            return true;
    }
    // Stops one short of the arrays' size.
    return s->last_lit == SYMBOLS_MAX - 1 || s->last_dist == SYMBOLS_MAX;
}

// ---- Input and matching -----------------------------------------------------------

void fill_window(Deflate *s)
{
    do {
        unsigned more = WINDOW_BYTES - s->lookahead - s->strstart;
        // Moves the upper half down once strstart is so far up that everything within MAX_DIST
        // lies in that half. All stored positions must move with the data; match_start too, since
        // a match found for the previous position may still be waiting to be coded.
        if (s->strstart >= WSIZE + MAX_DIST) {
            memcpy(s->window, s->window + WSIZE, WSIZE);
            s->match_start -= WSIZE;
            s->strstart -= WSIZE;
            s->block_start -= long(WSIZE);
            // Positions in the dropped half become 0, the end of a chain. The entries of prev keep
            // their places, because moving by WSIZE does not change position & WMASK.
            for (unsigned n = 0; n < HASH_SIZE; n++)
                s->head[n] = uint16_t(s->head[n] >= WSIZE ? s->head[n] - WSIZE : 0);
            for (unsigned n = 0; n < WSIZE; n++)
                s->prev[n] = uint16_t(s->prev[n] >= WSIZE ? s->prev[n] - WSIZE : 0);
            more += WSIZE;
        }
        if (s->eof || more == 0)
            return;
        const ssize_t got =
            fd_read_retry(STDIN_FILENO, s->window + s->strstart + s->lookahead, more);
        if (got <= 0) {
            if (got < 0) {
                s->read_failed = true;
                s->read_errno = errno;
            }
            s->eof = true;
            return;
        }
        s->crc = unpack_crc32_update(s->crc, s->window + s->strstart + s->lookahead, size_t(got));
        s->in_bytes += uint64_t(got);
        s->lookahead += unsigned(got);
    } while (s->lookahead < MIN_LOOKAHEAD);
}

inline uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// The longest match at strstart along the chain from cur_match, longer
// than prev_length; its start goes to match_start.
inline unsigned longest_match(Deflate *s, unsigned cur_match, unsigned prev_length)
{
    // With a good match already in hand, a quarter of the search effort is enough.
    unsigned chain = prev_length >= GOOD_LENGTH ? MAX_CHAIN / 4 : MAX_CHAIN;
    const uint8_t *const window = s->window;
    const uint8_t *const scan = window + s->strstart;
    unsigned best_len = prev_length;
    // Candidates must lie above limit. As it is never below 0, the end-of-chain value 0 stops the
    // search as well.
    const unsigned limit = s->strstart > MAX_DIST ? s->strstart - MAX_DIST : 0;
    // A longer match must agree at the two bytes around the current best length, so testing these
    // first rejects most candidates without a full compare. This needs a best_len of at least 1;
    // the caller passes 2 or more.
    uint16_t scan_end = uint16_t(scan[best_len - 1] | scan[best_len] << 8);
    const uint16_t scan_start = uint16_t(scan[0] | scan[1] << 8);
    do {
        const uint8_t *match = window + cur_match;
        if (uint16_t(match[best_len - 1] | match[best_len] << 8) != scan_end ||
            uint16_t(match[0] | match[1] << 8) != scan_start)
            continue;
        unsigned len = 2;
        for (;;) {
            const uint64_t diff = load64(scan + len) ^ load64(match + len);
            if (diff) {
                // The lowest set bit of the difference lies in the first unequal byte, as
                // little-endian loads put the first byte lowest. If the third byte differs, the
                // count is 16 to 23, and shifted by 3 gives 2 equal bytes.
                len += unsigned(__builtin_ctzll(diff)) >> 3;
                break;
            }
            len += 8;
            if (len >= MAX_MATCH)
                break;
        }
        if (len > MAX_MATCH)
            len = MAX_MATCH;
        if (len > best_len) {
            s->match_start = cur_match;
            best_len = len;
            if (len >= NICE_LENGTH)
                break;
            scan_end = uint16_t(scan[best_len - 1] | scan[best_len] << 8);
        }
    } while ((cur_match = s->prev[cur_match & WMASK]) > limit && --chain != 0);
    // The result may run past the end of the input, as the compare does not look at lookahead; the
    // caller cuts it down. If nothing longer was found, it is prev_length and match_start is
    // unchanged.
    return best_len;
}

}  // namespace

int64_t gzip_compress(UnpackState *)
{
    if (!tables_ready)
        init_tables();
    // One state for the run, cleared for each file: a run over many files
    // maps no state per file.
    static_assert(offsetof(Deflate, window) == 0);
    static Deflate *kept;
    if (!kept)
        kept = static_cast<Deflate *>(mem_alloc_pages_or_die(sizeof(Deflate)));
    Deflate *const s = kept;
    // Also empties the hash chains, so no position of an earlier file can be matched.
    memset(static_cast<void *>(s), 0, sizeof(Deflate));
    s->crc = 0xffffffff;
    init_block(s);

    static const uint8_t header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    for (uint8_t b : header)
        put_byte(s, b);

    fill_window(s);
    unsigned ins_h = 0;
    // Primes the rolling hash with the first two bytes; insert adds the third.
    if (s->lookahead >= 2)
        ins_h = ((unsigned(s->window[0]) << HASH_SHIFT) ^ s->window[1]) & HASH_MASK;
    // Enters pos in the chains and returns the position that headed its chain before, or 0.
    // Positions have to be entered one after another, since the hash carries over the two bytes
    // before the newest.
    auto insert = [&](unsigned pos) -> unsigned {
        ins_h = ((ins_h << HASH_SHIFT) ^ s->window[pos + MIN_MATCH - 1]) & HASH_MASK;
        const unsigned head = s->head[ins_h];
        s->prev[pos & WMASK] = uint16_t(head);
        s->head[ins_h] = uint16_t(pos);
        return head;
    };

    unsigned match_length = MIN_MATCH - 1;
    bool match_available = false;
    // Lazy matching: a match found at one position is held back until the next has been tried. If
    // that gives a longer one, the held position becomes a literal; otherwise the held match is
    // coded. match_available says that the byte at strstart - 1 is still undecided.
    while (s->lookahead != 0) {
        unsigned hash_head = 0;
        if (s->lookahead >= MIN_MATCH)
            hash_head = insert(s->strstart);
        const unsigned prev_length = match_length;
        const unsigned prev_match = s->match_start;
        match_length = MIN_MATCH - 1;
        // A held match of LAZY_LIMIT or more is taken without searching for a better one.
        if (hash_head != 0 && prev_length < LAZY_LIMIT && s->strstart - hash_head <= MAX_DIST) {
            match_length = longest_match(s, hash_head, prev_length);
            if (match_length > s->lookahead)
                match_length = s->lookahead;
            if (match_length == MIN_MATCH && s->strstart - s->match_start > TOO_FAR)
                match_length--;
            // The held match wins, so its start is put back.
            if (match_length <= prev_length)
                s->match_start = prev_match;
        }
        if (prev_length >= MIN_MATCH && match_length <= prev_length) {
            const bool full = tally(s, s->strstart - 1 - prev_match, prev_length - MIN_MATCH);
            // The match began at strstart - 1, and that byte has already been taken off lookahead.
            // For a match of 5 at position 100, strstart is 101 and already in the chains; the
            // loop enters 102 to 104 and strstart ends at 105.
            s->lookahead -= prev_length - 1;
            // Every position the match covers goes into the chains.
            for (unsigned n = prev_length - 2; n > 0; n--) {
                s->strstart++;
                insert(s->strstart);
            }
            match_available = false;
            match_length = MIN_MATCH - 1;
            s->strstart++;
            // The flush waits until strstart is past the match, since the block then ends exactly
            // there.
            if (full)
                flush_block(s, false);
        } else if (match_available) {
            // The literal is the byte before strstart, so here the flush comes before the step
            // forward; the byte at strstart belongs to the next block.
            if (tally(s, 0, s->window[s->strstart - 1]))
                flush_block(s, false);
            s->strstart++;
            s->lookahead--;
        } else {
            match_available = true;
            s->strstart++;
            s->lookahead--;
        }
        if (s->lookahead < MIN_LOOKAHEAD)
            fill_window(s);
    }
    // The last byte may still be held back when the input ends. The result of tally does not
    // matter, as the final block follows at once.
    if (match_available)
        tally(s, 0, s->window[s->strstart - 1]);

    int64_t result;
    if (s->read_failed) {
        errno = s->read_errno;
        msg_print_error_errno_text("read error");
        result = -1;
    } else {
        // Runs for empty input too: the block then holds just the end marker, and a valid stream
        // still comes out.
        flush_block(s, true);
        align_bits(s);
        // The trailer starts on a byte boundary, hence align_bits before it. The size is kept
        // modulo 2^32, and both values go out lowest byte first.
        const uint32_t crc = ~s->crc;
        const uint32_t size = uint32_t(s->in_bytes);
        for (int i = 0; i < 4; i++)
            put_byte(s, uint8_t(crc >> (8 * i)));
        for (int i = 0; i < 4; i++)
            put_byte(s, uint8_t(size >> (8 * i)));
        flush_out(s);
        result = int64_t(s->written);
    }
    return result;
}
