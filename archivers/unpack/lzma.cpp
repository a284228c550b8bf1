// The LZMA decoder (range coder, probability model, output window) and the
// ".lzma" stream reader on top of it.
#include "lzma.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "core/fdio.h"
#include "core/messages.h"
#include "core/wrappers.h"
#include "unpack.h"

namespace {

constexpr unsigned PROB_BITS = 11;
constexpr uint16_t PROB_INIT = 1 << (PROB_BITS - 1);
constexpr unsigned MOVE_BITS = 5;
constexpr uint32_t TOP = uint32_t(1) << 24;
constexpr size_t WINDOW_START = 65536;
constexpr size_t WINDOW_MIN = 4096;
// The largest window a freed decoder leaves for the next one.
constexpr size_t WINDOW_KEEP_MAX = size_t(8) << 20;

// Buffers of the last freed decoder, taken by the next one set up.
struct LzmaSpare {
    uint8_t *window;
    size_t allocated;
    uint16_t *literal;
    size_t literal_count;
};
LzmaSpare g_spare;

// The window is mapped, not taken from the heap: page aligned, so the
// kernel copies a write from it into the file's pages without shifting
// every byte (an unaligned source costs it several times as much), and
// once large, asked for huge pages, as matches reach anywhere in it and
// with small pages most land on a page whose translation is not cached.
constexpr size_t HUGE_WINDOW = size_t(2) << 20;

size_t page_round(size_t n)
{
    const size_t page = 4096;
    return n + (page - 1) < n ? n : (n + page - 1) & ~(page - 1);
}

void advise_window(uint8_t *window, size_t size)
{
#ifdef MADV_HUGEPAGE
    if (size >= HUGE_WINDOW)
        madvise(window, size, MADV_HUGEPAGE);  // a hint: refusal changes nothing
#else
    (void)window, (void)size;
#endif
}

uint8_t *window_map(size_t size)
{
    void *p = mem_map_anon_or_die(page_round(size));
    advise_window(static_cast<uint8_t *>(p), page_round(size));
    return static_cast<uint8_t *>(p);
}

uint8_t *window_remap(uint8_t *window, size_t old_size, size_t size)
{
    void *p = mremap(window, page_round(old_size), page_round(size), MREMAP_MAYMOVE);
    if (p == MAP_FAILED)
        msg_die_out_of_memory();
    advise_window(static_cast<uint8_t *>(p), page_round(size));
    return static_cast<uint8_t *>(p);
}

void window_unmap(uint8_t *window, size_t size)
{
    if (window)
        munmap(window, page_round(size));
}

void fill_probs(uint16_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        p[i] = PROB_INIT;
}

inline void move8(uint8_t *to, const uint8_t *from)
{
    uint64_t v;
    memcpy(&v, from, 8);
    memcpy(to, &v, 8);
}

inline void move4(uint8_t *to, const uint8_t *from)
{
    uint32_t v;
    memcpy(&v, from, 4);
    memcpy(to, &v, 4);
}

// Copies n bytes within the window as a forward byte-at-a-time copy would
// (a match may repeat the bytes it is writing), a word at a time where
// source and destination are a word or more apart: each word read is
// written already, and the last word overlaps the one before it rather
// than writing past the end.
inline void window_copy(uint8_t *to, const uint8_t *from, size_t n)
{
    const size_t gap = to > from ? size_t(to - from) : size_t(from - to);
    if (gap >= 8 && n >= 8) {
        for (size_t k = 0; k + 8 < n; k += 8)
            move8(to + k, from + k);
        move8(to + n - 8, from + n - 8);
    } else if (gap >= 4 && n >= 4) {
        for (size_t k = 0; k + 4 < n; k += 4)
            move4(to + k, from + k);
        move4(to + n - 4, from + n - 4);
    } else {
        for (size_t k = 0; k < n; k++)
            to[k] = from[k];
    }
}

// The window is full: grow it while it is smaller than the dictionary,
// else hand everything to the sink and start again at 0.
bool make_room(LzmaDecoder *d)
{
    if (d->capacity < d->limit_capacity) {
        size_t grown = d->capacity * 2;
        if (grown > d->limit_capacity || grown < d->capacity)
            grown = d->limit_capacity;
        if (grown > d->allocated) {
            d->window = window_remap(d->window, d->allocated, grown);
            d->allocated = grown;
        }
        d->capacity = grown;
        return true;
    }
    if (!lzma_flush(d))
        return false;
    d->pos = 0;
    d->flushed = 0;
    d->wrapped = true;
    return true;
}

// Copies n bytes from rep0 + 1 back where the copy wraps around the
// window or fills it; false when the sink failed.
bool copy_wrapping(LzmaDecoder *d, uint32_t rep0, uint32_t n)
{
    size_t src = 0;
    bool moved = true;
    while (n--) {
        if (d->pos == d->capacity) {
            if (!make_room(d))
                return false;
            moved = true;
        }
        if (moved) {
            src = d->pos > rep0 ? d->pos - rep0 - 1 : d->pos + d->capacity - rep0 - 1;
            moved = false;
        }
        d->window[d->pos++] = d->window[src++];
        if (src == d->capacity)
            src = 0;
    }
    return true;
}

// Takes the next input byte when the range has fallen below 2^24.  A
// function, not a lambda capturing the coder: a closure holding the
// addresses of code and in kept both in memory throughout the decoder.
inline void normalize(uint32_t &range, uint32_t &code, const uint8_t *&in)
{
    if (range < TOP) {
        range <<= 8;
        code = code << 8 | *in++;
    }
}

}  // namespace

bool lzma_set_properties(LzmaDecoder *d, unsigned properties)
{
    if (properties > 224)
        return false;
    d->lc = properties % 9;
    d->lp = properties / 9 % 5;
    d->pb = properties / 45;
    return true;
}

void lzma_decoder_setup(LzmaDecoder *d)
{
    const size_t need = size_t(0x300) << (d->lc + d->lp);
    if (!d->literal && g_spare.literal) {
        d->literal = g_spare.literal;
        d->literal_count = g_spare.literal_count;
        g_spare.literal = nullptr;
        g_spare.literal_count = 0;
    }
    if (need > d->literal_count) {
        free(d->literal);
        d->literal = static_cast<uint16_t *>(mem_alloc_or_die(need * sizeof(uint16_t)));
        d->literal_count = need;
    }
    size_t limit = d->dict_size < WINDOW_MIN ? WINDOW_MIN : d->dict_size;
    d->limit_capacity = limit;
    if (!d->window && g_spare.window) {
        d->window = g_spare.window;
        d->allocated = g_spare.allocated;
        g_spare.window = nullptr;
        g_spare.allocated = 0;
        d->capacity = d->allocated < limit ? d->allocated : limit;
    } else if (!d->window) {
        d->capacity = limit < WINDOW_START ? limit : WINDOW_START;
        d->window = window_map(d->capacity);
        d->allocated = d->capacity;
    } else if (d->capacity > limit) {
        // A smaller dictionary than before (a new xz block): the window
        // shrinks back so distances stay within the new limit.
        d->capacity = limit;
    }
    lzma_reset_window(d);
}

void lzma_decoder_free(LzmaDecoder *d)
{
    if (d->literal && d->literal_count > g_spare.literal_count) {
        free(g_spare.literal);
        g_spare.literal = d->literal;
        g_spare.literal_count = d->literal_count;
    } else {
        free(d->literal);
    }
    if (d->window && d->allocated <= WINDOW_KEEP_MAX && d->allocated > g_spare.allocated) {
        window_unmap(g_spare.window, g_spare.allocated);
        g_spare.window = d->window;
        g_spare.allocated = d->allocated;
    } else {
        window_unmap(d->window, d->allocated);
    }
    d->literal = nullptr;
    d->window = nullptr;
    d->literal_count = 0;
    d->capacity = 0;
    d->allocated = 0;
}

void lzma_reset_state(LzmaDecoder *d)
{
    fill_probs(reinterpret_cast<uint16_t *>(&d->model), sizeof d->model / sizeof(uint16_t));
    fill_probs(d->literal, size_t(0x300) << (d->lc + d->lp));
    d->state = 0;
    d->rep[0] = d->rep[1] = d->rep[2] = d->rep[3] = 0;
    d->pending_len = 0;
}

void lzma_reset_window(LzmaDecoder *d)
{
    d->pos = 0;
    d->flushed = 0;
    d->wrapped = false;
    d->total = 0;
    d->pending_len = 0;
}

bool lzma_range_start(LzmaDecoder *d)
{
    const uint8_t *in = d->in;
    d->range = 0xffffffff;
    d->code = uint32_t(in[1]) << 24 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 8 | in[4];
    d->in = in + 5;
    return in[0] == 0;
}

bool lzma_flush(LzmaDecoder *d)
{
    if (d->pos > d->flushed) {
        if (!d->sink(d->sink_context, d->window + d->flushed, d->pos - d->flushed))
            return false;
        d->flushed = d->pos;
    }
    return true;
}

bool lzma_put_stored(LzmaDecoder *d, const uint8_t *bytes, size_t count)
{
    while (count) {
        if (d->pos == d->capacity && !make_room(d))
            return false;
        size_t n = d->capacity - d->pos;
        if (n > count)
            n = count;
        memcpy(d->window + d->pos, bytes, n);
        d->pos += n;
        d->total += n;
        bytes += n;
        count -= n;
    }
    return true;
}

LzmaStatus lzma_decode(LzmaDecoder *d, uint64_t want, uint64_t *produced)
{
    uint32_t range = d->range;
    uint32_t code = d->code;
    const uint8_t *in = d->in;
    const uint8_t *const in_check = d->in_check;
    uint8_t *window = d->window;
    size_t capacity = d->capacity;
    size_t pos = d->pos;
    bool wrapped = d->wrapped;
    uint64_t total = d->total;
    unsigned state = d->state;
    uint32_t rep0 = d->rep[0], rep1 = d->rep[1], rep2 = d->rep[2], rep3 = d->rep[3];
    uint32_t pending = d->pending_len;
    uint16_t *const literal = d->literal;
    LzmaModel &m = d->model;
    const unsigned lc = d->lc;
    const uint32_t lp_mask = (uint32_t(1) << d->lp) - 1;
    const uint32_t pb_mask = (uint32_t(1) << d->pb) - 1;
    uint64_t left = want;
    LzmaStatus status = LZMA_OK;

    auto bit = [&](uint16_t &p) -> unsigned {
        normalize(range, code, in);
        const uint32_t bound = (range >> PROB_BITS) * p;
        if (code < bound) {
            range = bound;
            p = uint16_t(p + (((1u << PROB_BITS) - p) >> MOVE_BITS));
            return 0;
        }
        range -= bound;
        code -= bound;
        p = uint16_t(p - (p >> MOVE_BITS));
        return 1;
    };
    // The same without a branch on the bit, for bits of literals, lengths
    // and distances, which are close to random: a mispredicted branch
    // costs more than computing both outcomes.  The probability moves as
    // above: for a 0, p - ((p - 2017) >> 5) with the shift rounding down
    // is p + ((2048 - p) >> 5).
    auto bit_free = [&](uint16_t &prob) -> unsigned {
        normalize(range, code, in);
        const uint32_t p = prob;
        const uint32_t bound = (range >> PROB_BITS) * p;
        const uint32_t b = code >= bound;
        const uint32_t mask = 0 - b;
        range = b ? range - bound : bound;
        code -= bound & mask;
        const int32_t target = int32_t(((1u << PROB_BITS) - (1u << MOVE_BITS) + 1) & ~mask);
        prob = uint16_t(int32_t(p) - ((int32_t(p) - target) >> MOVE_BITS));
        return b;
    };
    auto tree = [&](uint16_t *probs, unsigned bits) -> unsigned {
        unsigned symbol = 1;
#pragma GCC unroll 8
        for (unsigned i = 0; i < bits; i++)
            symbol = symbol << 1 | bit_free(probs[symbol]);
        return symbol - (1u << bits);
    };
    // Bits least significant first; node n (from 1) is probs[n - 1].
    auto reverse_tree = [&](uint16_t *probs, unsigned bits) -> uint32_t {
        unsigned node = 1;
        uint32_t value = 0;
        for (unsigned i = 0; i < bits; i++) {
            const unsigned b = bit_free(probs[node - 1]);
            node = node << 1 | b;
            value |= uint32_t(b) << i;
        }
        return value;
    };
    auto direct = [&](unsigned bits) -> uint32_t {
        uint32_t value = 0;
        while (bits--) {
            normalize(range, code, in);
            range >>= 1;
            code -= range;
            const uint32_t t = 0 - (code >> 31);  // all ones when code was below range
            code += range & t;
            value = value << 1 | (t + 1);
        }
        return value;
    };
    auto length = [&](LzmaLengthModel &lm,
                      unsigned pos_state) __attribute__((always_inline)) -> unsigned {
        if (!bit(lm.choice))
            return 2 + tree(lm.low[pos_state], 3);
        if (!bit(lm.choice2))
            return 10 + tree(lm.mid[pos_state], 3);
        return 18 + tree(lm.high, 8);
    };
    auto sync_out = [&]() {
        d->pos = pos;
        d->total = total;
    };
    auto reload_out = [&]() {
        window = d->window;
        capacity = d->capacity;
        pos = d->pos;
        wrapped = d->wrapped;
    };
    // Copies n bytes from rep0 + 1 back; false when the sink failed.  The
    // common case is inline; a copy that wraps or fills the window is not.
    auto copy = [&](uint32_t n) __attribute__((always_inline)) -> bool {
        const size_t src = pos > rep0 ? pos - rep0 - 1 : pos + capacity - rep0 - 1;
        total += n;
        if (pos + n <= capacity && src + n <= capacity) {
            window_copy(window + pos, window + src, n);
            pos += n;
            return true;
        }
        d->pos = pos;
        const bool ok = copy_wrapping(d, rep0, n);
        reload_out();
        return ok;
    };
    while (left) {
        if (pending) {
            const uint32_t n = pending < left ? pending : uint32_t(left);
            if (!copy(n)) {
                status = LzmaStatus(-2);
                break;
            }
            pending -= n;
            left -= n;
            continue;
        }
        if (in > in_check) {
            status = LZMA_NEED_INPUT;
            break;
        }
        const unsigned pos_state = unsigned(total) & pb_mask;
        const size_t available = wrapped ? capacity : pos;
        if (!bit(m.is_match[state][pos_state])) {
            unsigned prev = 0;
            if (pos)
                prev = window[pos - 1];
            else if (wrapped)
                prev = window[capacity - 1];
            uint16_t *probs = literal + 0x300 * (((uint32_t(total) & lp_mask) << lc) + (prev >> (8 - lc)));
            unsigned symbol = 1;
            if (state < 7) {
#pragma GCC unroll 8
                for (unsigned i = 0; i < 8; i++)
                    symbol = symbol << 1 | bit_free(probs[symbol]);
                state = state < 4 ? 0 : state - 3;
            } else {
                // The byte rep0 + 1 back must have been written since the
                // window was last emptied, as for a match.
                if (rep0 >= available) {
                    status = LZMA_CORRUPT;
                    break;
                }
                const size_t src = pos > rep0 ? pos - rep0 - 1 : pos + capacity - rep0 - 1;
                unsigned match_byte = window[src];
                unsigned offset = 0x100;
#pragma GCC unroll 8
                for (unsigned i = 0; i < 8; i++) {
                    match_byte <<= 1;
                    const unsigned match_bit = match_byte & offset;
                    const unsigned b = bit_free(probs[offset + match_bit + symbol]);
                    symbol = symbol << 1 | b;
                    offset &= ~(match_bit ^ (0 - b));  // match_bit after a 1, else its complement
                }
                state = state < 10 ? state - 3 : state - 6;
            }
            if (pos == capacity) {
                d->pos = pos;
                if (!make_room(d)) {
                    status = LzmaStatus(-2);
                    break;
                }
                reload_out();
            }
            window[pos++] = uint8_t(symbol);
            total++;
            left--;
            continue;
        }

        unsigned len;
        if (!bit(m.is_rep[state])) {
            len = length(m.match_len, pos_state);
            state = state < 7 ? 7 : 10;
            const unsigned len_state = len - 2 < 4 ? len - 2 : 3;
            const unsigned slot = tree(m.dist_slot[len_state], 6);
            uint32_t dist;
            if (slot < 4) {
                dist = slot;
            } else {
                const unsigned extra = (slot >> 1) - 1;
                dist = (2 | (slot & 1)) << extra;
                if (slot < 14) {
                    dist += reverse_tree(m.dist_special + (dist - slot), extra);
                } else {
                    dist += direct(extra - 4) << 4;
                    dist += reverse_tree(m.align, 4);
                }
            }
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            rep0 = dist;
            if (dist == 0xffffffff) {
                status = LZMA_END_MARK;
                break;
            }
        } else {
            if (!bit(m.is_rep_g0[state])) {
                if (!bit(m.is_rep0_long[state][pos_state])) {
                    state = state < 7 ? 9 : 11;
                    len = 1;
                    goto do_copy;
                }
            } else {
                uint32_t dist;
                if (!bit(m.is_rep_g1[state])) {
                    dist = rep1;
                } else {
                    if (!bit(m.is_rep_g2[state])) {
                        dist = rep2;
                    } else {
                        dist = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = dist;
            }
            len = length(m.rep_len, pos_state);
            state = state < 7 ? 8 : 11;
        }
    do_copy:
        if (rep0 >= available) {
            status = LZMA_CORRUPT;
            break;
        }
        {
            const uint32_t n = len < left ? len : uint32_t(left);
            if (!copy(n)) {
                status = LzmaStatus(-2);
                break;
            }
            pending = len - n;
            left -= n;
        }
    }

    sync_out();
    d->range = range;
    d->code = code;
    d->in = in;
    d->state = state;
    d->rep[0] = rep0;
    d->rep[1] = rep1;
    d->rep[2] = rep2;
    d->rep[3] = rep3;
    d->pending_len = pending;
    *produced = want - left;
    return status;
}

LzmaStatus lzma_decode_cut(LzmaDecoder *d, const uint8_t *end, uint64_t want, uint64_t *produced)
{
    *produced = 0;
    // In bulk while a whole symbol's worst case is there.
    if (size_t(end - d->in) > LZMA_SYMBOL_INPUT_MAX) {
        d->in_check = end - LZMA_SYMBOL_INPUT_MAX;
        const LzmaStatus status = lzma_decode(d, want, produced);
        if (status != LZMA_NEED_INPUT)
            return status;
        want -= *produced;
    }
    // Then a symbol at a time, one byte of it (the rest of a match takes
    // no input): a symbol that took bytes past end (the zero padding) was
    // not in the input, and its first byte is taken back.
    d->in_check = end;
    while (want) {
        uint64_t got = 0;
        const uint64_t step = d->pending_len ? std::min<uint64_t>(want, d->pending_len) : 1;
        const LzmaStatus status = lzma_decode(d, step, &got);
        if (d->in > end) {
            if (got) {
                d->pos--;
                d->total--;
            }
            return LZMA_NEED_INPUT;
        }
        *produced += got;
        want -= got;
        if (status != LZMA_OK)
            return status;
    }
    return LZMA_OK;
}

// ---- .lzma files ------------------------------------------------------------

namespace {

constexpr size_t LZMA_INPUT_SIZE = 65536;

bool write_to_job(void *context, const uint8_t *bytes, size_t count)
{
    return unpack_write(static_cast<UnpackState *>(context), bytes, count) == ssize_t(count);
}

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

int64_t unpack_lzma_stream(UnpackState *state)
{
    uint8_t header[13];
    LzmaDecoder d{};
    if (fd_read_all(state->input_fd, header, sizeof header) != ssize_t(sizeof header) ||
        !lzma_set_properties(&d, header[0])) {
        msg_print_error_text("bad lzma header");
        return -1;
    }
    d.dict_size = le32(header + 1);
    if (d.dict_size == 0)
        d.dict_size = 1;
    const uint64_t size = uint64_t(le32(header + 5)) | uint64_t(le32(header + 9)) << 32;
    const bool size_known = (size >> 32) == 0;
    d.sink = write_to_job;
    d.sink_context = state;

    // The buffer is page-aligned and each refill's read lands on fresh, a
    // page into it: what the last read left unread goes in front of fresh.
    // It is kept from one stream to the next, so that a run over many files
    // maps no buffer per file.
    static uint8_t *kept_input;
    const size_t page = mem_page_size();
    if (!kept_input)
        kept_input = static_cast<uint8_t *>(
            mem_alloc_pages_or_die(page + LZMA_INPUT_SIZE + LZMA_SYMBOL_INPUT_MAX));
    uint8_t *const fresh = kept_input + page;
    static_assert(LZMA_SYMBOL_INPUT_MAX <= 4096, "the unread input fits in front of fresh");
    uint8_t *input = fresh;  // the buffered input: have bytes
    size_t have = 0;
    bool at_end = false;
    const char *problem = nullptr;
    bool failed = false;
    uint64_t left = size_known ? size : ~uint64_t(0);

    // Moves the unread input (less than a symbol takes: decoding stops only
    // past in_check) to end at fresh and reads more after it (one read per
    // call), up to LZMA_INPUT_SIZE buffered; at the end of input zero
    // padding follows the last byte.
    auto refill = [&](const uint8_t *from) {
        const size_t unread = have - size_t(from - input);
        input = fresh - unread;
        memmove(input, from, unread);
        have = unread;
        while (!at_end && have <= LZMA_SYMBOL_INPUT_MAX) {
            const ssize_t got =
                fd_read_retry(state->input_fd, input + have, LZMA_INPUT_SIZE - have);
            if (got > 0)
                have += size_t(got);
            else
                at_end = true;
        }
        memset(input + have, 0, LZMA_INPUT_SIZE + LZMA_SYMBOL_INPUT_MAX - have);
        d.in = input;
        d.in_check = at_end ? input + have : input + have - LZMA_SYMBOL_INPUT_MAX;
    };

    lzma_decoder_setup(&d);
    lzma_reset_state(&d);
    refill(input);
    if (have < 5) {
        problem = "unexpected EOF";
    } else if (!lzma_range_start(&d)) {
        problem = "corrupted data";
    }
    LzmaStatus status = LZMA_OK;
    while (!problem && !failed && left) {
        uint64_t produced = 0;
        const uint64_t step = left < (1u << 20) ? left : (1u << 20);
        status = at_end ? lzma_decode_cut(&d, input + have, step, &produced)
                        : lzma_decode(&d, step, &produced);
        left -= produced;
        if (status == LZMA_CORRUPT) {
            problem = "corrupted data";
            break;
        }
        if (status < 0 || !lzma_flush(&d)) {
            failed = true;
            break;
        }
        if (status == LZMA_END_MARK) {
            // A stream that states its size ends there, not before.
            if (size_known && left)
                problem = "corrupted data";
            break;
        }
        if (status == LZMA_NEED_INPUT) {
            if (at_end) {
                problem = "unexpected EOF";
                break;
            }
            refill(d.in);
        }
    }
    // Nothing follows the stream: after its last symbol only the range
    // coder's last byte remains, when its range still asks for one.  A
    // stream that states its size may close with an end marker all the
    // same; a match running past that size is broken.
    if (!problem && !failed) {
        auto finished = [&]() {
            if (d.in > input + have)
                return false;  // into the padding after the input
            // More than a symbol's input left: more than the last byte
            // follows (and refill keeps no more than that).
            if (size_t(input + have - d.in) > LZMA_SYMBOL_INPUT_MAX)
                return false;
            refill(d.in);
            return at_end && have == (d.range < TOP ? 1u : 0u);
        };
        uint64_t produced = 0;
        if (status != LZMA_END_MARK && d.pending_len)
            problem = "corrupted data";
        else if (!finished() &&
                 (status == LZMA_END_MARK || lzma_decode(&d, 1, &produced) != LZMA_END_MARK ||
                  produced != 0 || !finished()))
            problem = "corrupted data";
        // A byte the probe for an end marker found lies past the stated
        // size: it is no output.
        if (produced) {
            d.pos--;
            d.total--;
        }
    }
    // What was decoded before a fault is written all the same.
    if (problem && !lzma_flush(&d))
        failed = true;
    const int64_t total = int64_t(d.total);
    lzma_decoder_free(&d);
    if (failed)
        return -1;
    if (problem) {
        msg_print_error_text(problem);
        return -1;
    }
    return total;
}
