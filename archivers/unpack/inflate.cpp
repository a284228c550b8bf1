// DEFLATE decoder (stored, fixed and dynamic Huffman blocks, 32 KiB
// history) and the gzip member reader around it.
#include <endian.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/digest.h"
#include "core/fdio.h"
#include "core/messages.h"
#include "core/wrappers.h"
#include "unpack.h"

namespace {

constexpr size_t INFLATE_INPUT_SIZE = 16384;
constexpr size_t WINDOW_SIZE = 32768;
constexpr uint64_t UNLIMITED = ~uint64_t(0);
constexpr unsigned MAX_CODE_BITS = 15;
constexpr unsigned MAX_FAST_BITS = 10;

const char TEXT_CORRUPTED[] = "corrupted data";
const char TEXT_EOF[] = "unexpected end of file";

// A canonical Huffman code: a direct lookup of the first fast_bits bits
// (symbol << 4 | length, 0 when the code is longer or absent) and the
// per-length counts with the symbols in code order for the longer codes.
struct HuffmanCode {
    uint16_t fast[1 << MAX_FAST_BITS];
    unsigned fast_bits;
    uint16_t count[MAX_CODE_BITS + 1];
    uint16_t symbol[288];
};

// The input buffer is page-aligned; its first page is headroom.  The reads
// land on the page boundary after it and ask for whole pages, the unread
// bytes kept from before going in front of them (into the headroom or, when
// more, the pages after it).  Bytes pushed back at the end of a stream fit
// where they came from or into the headroom.
struct InflateState {
    uint8_t *input;            // input_head + input_size bytes
    size_t input_head;         // a page
    size_t input_size;         // whole pages, at least INFLATE_INPUT_SIZE
    size_t in_pos;
    size_t in_end;
    uint64_t compressed_left;  // UNLIMITED: read to end of file
    int fd;
    uint64_t bit_buffer;       // the low bit_count bits are unread input; bits
                               // above them, if any, are the next input bits
    unsigned bit_count;

    uint8_t *window;
    size_t window_pos;         // bytes in the window not flushed yet
    uint32_t crc;              // register, not inverted
    uint64_t bytes_out;        // flushed bytes
    UnpackState *job;

    HuffmanCode lengths;       // literal/length code of the block
    HuffmanCode distances;
};

[[noreturn]] void abandon(const char *text) { throw UnpackAbort{text}; }

// ---- Input ------------------------------------------------------------------

// Refills the empty buffer after the headroom.  false at end of input.
bool refill(InflateState *s)
{
    size_t want = s->input_size;
    if (s->compressed_left != UNLIMITED && s->compressed_left < want)
        want = size_t(s->compressed_left);
    if (want == 0)
        return false;
    const ssize_t got = fd_read_retry(s->fd, s->input + s->input_head, want);
    if (got < 1)
        return false;
    if (s->compressed_left != UNLIMITED)
        s->compressed_left -= uint64_t(got);
    s->in_pos = s->input_head;
    s->in_end = s->input_head + size_t(got);
    return true;
}

// Tops the bit buffer up to n bits (n <= 56); false when input ends first.
// With 8 bytes at hand one unaligned load brings it to 56 bits or more.
inline bool fill_bits(InflateState *s, unsigned n)
{
    if (s->bit_count >= n)
        return true;
    if (s->in_end - s->in_pos >= 8) {
        uint64_t word;
        memcpy(&word, s->input + s->in_pos, 8);
        word = le64toh(word);
        s->bit_buffer |= word << s->bit_count;
        s->in_pos += (63 - s->bit_count) >> 3;
        s->bit_count |= 56;
        return true;
    }
    while (s->bit_count < n) {
        if (s->in_pos == s->in_end && !refill(s))
            return false;
        s->bit_buffer |= uint64_t(s->input[s->in_pos++]) << s->bit_count;
        s->bit_count += 8;
    }
    return true;
}

inline void need_bits(InflateState *s, unsigned n)
{
    if (!fill_bits(s, n))
        abandon(TEXT_EOF);
}

inline uint32_t take_bits(InflateState *s, unsigned n)
{
    if (n == 0)
        return 0;
    need_bits(s, n);
    const uint32_t value = uint32_t(s->bit_buffer & ((uint64_t(1) << n) - 1));
    s->bit_buffer >>= n;
    s->bit_count -= n;
    return value;
}

// ---- Output -----------------------------------------------------------------

void flush_window(InflateState *s)
{
    if (s->window_pos == 0)
        return;
    s->crc = unpack_crc32_update(s->crc, s->window, s->window_pos);
    s->bytes_out += s->window_pos;
    if (unpack_write(s->job, s->window, s->window_pos) != ssize_t(s->window_pos))
        abandon(nullptr);  // the write failure was reported
    s->window_pos = 0;
}

inline void put_byte(InflateState *s, uint8_t byte)
{
    s->window[s->window_pos++] = byte;
    if (s->window_pos == WINDOW_SIZE)
        flush_window(s);
}

void copy_match(InflateState *s, unsigned length, unsigned distance)
{
    // The history holds everything flushed (at most the window) plus the
    // unflushed part; a distance beyond it is a broken stream.
    const uint64_t produced = s->bytes_out + s->window_pos;
    if (distance > produced)
        abandon(TEXT_CORRUPTED);
    // Most copies neither wrap around the window nor fill it.
    if (distance <= s->window_pos && s->window_pos + length < WINDOW_SIZE) {
        uint8_t *to = s->window + s->window_pos;
        const uint8_t *from = to - distance;
        if (distance >= 8 && s->window_pos + length + 8 <= WINDOW_SIZE) {
            // 8-byte chunks: each reads only bytes already written, and
            // the last may write up to 7 scratch bytes past the copy.
            for (unsigned k = 0; k < length; k += 8)
                memcpy(to + k, from + k, 8);
        } else if (distance >= length) {
            memcpy(to, from, length);
        } else {
            for (unsigned k = 0; k < length; k++)
                to[k] = from[k];
        }
        s->window_pos += length;
        return;
    }
    while (length--) {
        const size_t from = (s->window_pos + WINDOW_SIZE - distance) % WINDOW_SIZE;
        put_byte(s, s->window[from]);
    }
}

// ---- Huffman codes ----------------------------------------------------------

// Builds code from n code lengths.  An over-subscribed set is refused, and
// so is an incomplete one unless it is a single code of length 1 or, with
// allow_empty, no code at all.
void build_code(HuffmanCode *code, const uint8_t *lengths, unsigned n, unsigned fast_bits,
                bool allow_empty)
{
    memset(code->count, 0, sizeof code->count);
    for (unsigned i = 0; i < n; i++)
        code->count[lengths[i]]++;
    code->count[0] = 0;

    int left = 1;
    unsigned used = 0;
    for (unsigned len = 1; len <= MAX_CODE_BITS; len++) {
        left = left * 2 - code->count[len];
        if (left < 0)
            abandon(TEXT_CORRUPTED);
        used += code->count[len];
    }
    if (left > 0) {
        const bool single = used == 1 && code->count[1] == 1;
        if (!single && !(allow_empty && used == 0))
            abandon(TEXT_CORRUPTED);
    }

    uint16_t offset[MAX_CODE_BITS + 2];
    offset[1] = 0;
    for (unsigned len = 1; len <= MAX_CODE_BITS; len++)
        offset[len + 1] = uint16_t(offset[len] + code->count[len]);
    for (unsigned i = 0; i < n; i++)
        if (lengths[i])
            code->symbol[offset[lengths[i]]++] = uint16_t(i);

    // Direct lookup: canonical codes, bit-reversed since input is read
    // least significant bit first.
    code->fast_bits = fast_bits;
    memset(code->fast, 0, sizeof(code->fast[0]) << fast_bits);
    unsigned next = 0;
    unsigned index = 0;
    for (unsigned len = 1; len <= fast_bits; len++) {
        for (unsigned k = 0; k < code->count[len]; k++, index++, next++) {
            unsigned reversed = 0;
            for (unsigned b = 0; b < len; b++)
                reversed |= ((next >> b) & 1) << (len - 1 - b);
            const uint16_t entry = uint16_t(code->symbol[index] << 4 | len);
            for (unsigned slot = reversed; slot < (1u << fast_bits); slot += 1u << len)
                code->fast[slot] = entry;
        }
        next <<= 1;
    }
}

// The bit-by-bit walk for codes longer than the lookup width and for the
// last bits of input.
[[gnu::noinline]] unsigned decode_symbol_slow(InflateState *s, const HuffmanCode *code)
{
    int value = 0;
    int first = 0;
    int index = 0;
    for (unsigned len = 1; len <= MAX_CODE_BITS; len++) {
        value |= int(take_bits(s, 1));
        const int count = code->count[len];
        if (value - first < count)
            return code->symbol[index + value - first];
        index += count;
        first = (first + count) << 1;
        value <<= 1;
    }
    abandon(TEXT_CORRUPTED);
}

inline unsigned decode_symbol(InflateState *s, const HuffmanCode *code)
{
    // Near the end of input fewer bits than the lookup width may remain;
    // then the slow walk takes them one at a time.
    fill_bits(s, MAX_CODE_BITS);
    const unsigned mask = (1u << code->fast_bits) - 1;
    const uint16_t entry = code->fast[s->bit_buffer & mask];
    const unsigned len = entry & 15;
    if (entry && len <= s->bit_count) {
        s->bit_buffer >>= len;
        s->bit_count -= len;
        return entry >> 4;
    }
    return decode_symbol_slow(s, code);
}

// ---- Blocks -----------------------------------------------------------------

const uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t distance_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t code_length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

void stored_block(InflateState *s)
{
    s->bit_buffer >>= s->bit_count % 8;
    s->bit_count -= s->bit_count % 8;
    const uint32_t len = take_bits(s, 16);
    const uint32_t nlen = take_bits(s, 16);
    if (len != (~nlen & 0xffff))
        abandon(TEXT_CORRUPTED);
    uint32_t left = len;
    while (left && s->bit_count) {
        put_byte(s, uint8_t(take_bits(s, 8)));
        left--;
    }
    if (left)
        s->bit_buffer = 0;  // bits above the empty buffer would go stale
    while (left) {
        if (s->in_pos == s->in_end && !refill(s))
            abandon(TEXT_EOF);
        size_t n = s->in_end - s->in_pos;
        n = n < left ? n : left;
        n = n < WINDOW_SIZE - s->window_pos ? n : WINDOW_SIZE - s->window_pos;
        memcpy(s->window + s->window_pos, s->input + s->in_pos, n);
        s->in_pos += n;
        s->window_pos += n;
        left -= uint32_t(n);
        if (s->window_pos == WINDOW_SIZE)
            flush_window(s);
    }
}

void fixed_codes(InflateState *s)
{
    // 32 distance codes make the code complete; 30 and 31 never occur in
    // valid data and are refused when decoded.
    uint8_t lengths[288 + 32];
    memset(lengths, 8, 144);
    memset(lengths + 144, 9, 112);
    memset(lengths + 256, 7, 24);
    memset(lengths + 280, 8, 8);
    memset(lengths + 288, 5, 32);
    build_code(&s->lengths, lengths, 288, 9, false);
    build_code(&s->distances, lengths + 288, 32, 5, false);
}

void dynamic_codes(InflateState *s)
{
    const unsigned nlen = take_bits(s, 5) + 257;
    const unsigned ndist = take_bits(s, 5) + 1;
    const unsigned ncode = take_bits(s, 4) + 4;
    if (nlen > 286 || ndist > 30)
        abandon(TEXT_CORRUPTED);

    uint8_t lengths[286 + 30] = {};
    for (unsigned i = 0; i < ncode; i++)
        lengths[code_length_order[i]] = uint8_t(take_bits(s, 3));
    build_code(&s->lengths, lengths, 19, 7, false);

    memset(lengths, 0, sizeof lengths);
    unsigned i = 0;
    while (i < nlen + ndist) {
        const unsigned sym = decode_symbol(s, &s->lengths);
        if (sym < 16) {
            lengths[i++] = uint8_t(sym);
            continue;
        }
        uint8_t value = 0;
        unsigned repeat;
        if (sym == 16) {
            if (i == 0)
                abandon(TEXT_CORRUPTED);
            value = lengths[i - 1];
            repeat = 3 + take_bits(s, 2);
        } else if (sym == 17) {
            repeat = 3 + take_bits(s, 3);
        } else {
            repeat = 11 + take_bits(s, 7);
        }
        if (i + repeat > nlen + ndist)
            abandon(TEXT_CORRUPTED);
        while (repeat--)
            lengths[i++] = value;
    }
    if (lengths[256] == 0)  // no end-of-block code: the block could never end
        abandon(TEXT_CORRUPTED);
    build_code(&s->lengths, lengths, nlen, 10, false);
    build_code(&s->distances, lengths + nlen, ndist, 8, true);
}

void huffman_block(InflateState *s)
{
    for (;;) {
        unsigned sym = decode_symbol(s, &s->lengths);
        if (sym < 256) {
            put_byte(s, uint8_t(sym));
            continue;
        }
        if (sym == 256)
            return;
        sym -= 257;
        if (sym >= 29)
            abandon(TEXT_CORRUPTED);
        const unsigned length = length_base[sym] + take_bits(s, length_extra[sym]);
        const unsigned dsym = decode_symbol(s, &s->distances);
        if (dsym >= 30)
            abandon(TEXT_CORRUPTED);
        const unsigned distance = distance_base[dsym] + take_bits(s, distance_extra[dsym]);
        copy_match(s, length, distance);
    }
}

// The block loop.  Returns the bytes written; UnpackAbort on any failure.
int64_t inflate_blocks(InflateState *s)
{
    bool last;
    do {
        last = take_bits(s, 1) != 0;
        switch (take_bits(s, 2)) {
        case 0:
            stored_block(s);
            break;
        case 1:
            fixed_codes(s);
            huffman_block(s);
            break;
        case 2:
            dynamic_codes(s);
            huffman_block(s);
            break;
        default:
            abandon(TEXT_CORRUPTED);
        }
    } while (!last);
    flush_window(s);

    // Whole bytes still in the bit buffer belong to what follows the
    // stream (a gzip trailer): put them back in front of the unread input.
    // They were taken during this run, so they fit where they came from or
    // into the headroom.
    const unsigned whole = s->bit_count / 8;
    uint64_t bits = s->bit_buffer >> (s->bit_count % 8);
    s->in_pos -= whole;
    for (unsigned i = 0; i < whole; i++, bits >>= 8)
        s->input[s->in_pos + i] = uint8_t(bits);
    s->bit_buffer = 0;
    s->bit_count = 0;
    return int64_t(s->bytes_out);
}

// The state of the last stream, kept with its input buffer and window for
// the next one: a run over many files maps no buffer per file.
InflateState *g_spare;

struct InflateStateFree {
    void operator()(InflateState *s) const
    {
        if (!g_spare) {
            g_spare = s;
            return;
        }
        free(s->input);
        free(s->window);
        free(s);
    }
};
using InflateStatePtr = std::unique_ptr<InflateState, InflateStateFree>;

// A state cleared for a new stream, its buffers kept from the last one.
InflateStatePtr inflate_state_new(UnpackState *job, uint64_t compressed_left)
{
    if (!g_crc32_table)
        digest_crc32_table_new_shared();
    InflateState *kept = g_spare;
    g_spare = nullptr;
    if (!kept) {
        kept = static_cast<InflateState *>(mem_alloc_or_die(sizeof(InflateState)));
        kept->input_head = mem_page_size();
        kept->input_size = mem_round_to_pages(INFLATE_INPUT_SIZE);
        kept->input =
            static_cast<uint8_t *>(mem_alloc_pages_or_die(kept->input_head + kept->input_size));
        kept->window = static_cast<uint8_t *>(mem_alloc_pages_or_die(WINDOW_SIZE));
    }
    uint8_t *const input = kept->input, *const window = kept->window;
    const size_t input_head = kept->input_head, input_size = kept->input_size;
    memset(static_cast<void *>(kept), 0, sizeof(InflateState));
    InflateStatePtr s(kept);
    s->input = input;
    s->input_head = input_head;
    s->input_size = input_size;
    s->window = window;
    s->in_pos = s->in_end = s->input_head;
    s->fd = job->input_fd;
    s->job = job;
    s->compressed_left = compressed_left;
    return s;
}

}  // namespace

// One DEFLATE stream from the current input position.  Returns its decoded
// size, or -1 after printing the failure.
static int64_t inflate_run(InflateState *s, UnpackState *job)
{
    s->job = job;
    s->window_pos = 0;
    s->bytes_out = 0;
    s->bit_buffer = 0;
    s->bit_count = 0;
    s->crc = 0xffffffff;
    int64_t result;
    try {
        result = inflate_blocks(s);
    } catch (const UnpackAbort &abort) {
        // A broken or cut stream still gives every byte decoded before the
        // fault (after a failed write there is nowhere to put them).
        if (abort.text) {
            try {
                flush_window(s);
            } catch (const UnpackAbort &) {
            }
            msg_print_error_text(abort.text);
        }
        result = -1;
    }
    return result;
}

int64_t unpack_inflate_zip_member(UnpackState *state)
{
    const InflateStatePtr s = inflate_state_new(state, state->compressed_left);
    const int64_t result = inflate_run(s.get(), state);
    state->bytes_out = s->bytes_out;
    state->member_crc = s->crc;
    return result;
}

// ---- gzip -------------------------------------------------------------------

namespace {

// Makes n bytes available at in_pos, moving the unread ones to end on a
// page boundary (the headroom's end when they fit there) and reading more
// after them.  false when input ends first.
bool gz_have(InflateState *s, size_t n)
{
    if (s->in_end - s->in_pos >= n)
        return true;
    const size_t unread = s->in_end - s->in_pos;
    size_t end = mem_round_to_pages(unread);
    if (end < s->input_head)
        end = s->input_head;
    memmove(s->input + end - unread, s->input + s->in_pos, unread);
    s->in_pos = end - unread;
    s->in_end = end;
    if (n > INFLATE_INPUT_SIZE)
        return false;
    const ssize_t got = fd_read_all(s->fd, s->input + end, s->input_head + s->input_size - end);
    if (got < 0) {
        msg_print_error_text("read error");
        return false;
    }
    s->in_end += size_t(got);
    return s->in_end - s->in_pos >= n;
}

uint32_t get_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void gz_skip_string(InflateState *s)
{
    for (;;) {
        if (!gz_have(s, 1))
            abandon(TEXT_CORRUPTED);
        if (s->input[s->in_pos++] == 0)
            return;
    }
}

// The member header after the magic.
void gz_read_header(InflateState *s, UnpackState *state)
{
    if (!gz_have(s, 8))
        abandon(TEXT_CORRUPTED);
    const uint8_t *h = s->input + s->in_pos;
    const uint8_t method = h[0];
    const uint8_t flags = h[1];
    state->modification_time = get_le32(h + 2);
    s->in_pos += 8;
    if (method != 8)
        abandon(TEXT_CORRUPTED);
    if (flags & 4) {  // FEXTRA
        if (!gz_have(s, 2))
            abandon(TEXT_CORRUPTED);
        const size_t length = s->input[s->in_pos] | size_t(s->input[s->in_pos + 1]) << 8;
        s->in_pos += 2;
        if (!gz_have(s, length))
            abandon(TEXT_CORRUPTED);
        s->in_pos += length;
    }
    if (flags & 8)  // FNAME
        gz_skip_string(s);
    if (flags & 16)  // FCOMMENT
        gz_skip_string(s);
    if (flags & 2) {  // FHCRC, not verified
        if (!gz_have(s, 2))
            abandon(TEXT_CORRUPTED);
        s->in_pos += 2;
    }
}

}  // namespace

int64_t unpack_gz_stream(UnpackState *state)
{
    if (state->signature_state == 0) {
        uint8_t magic[2];
        if (fd_read_all(state->input_fd, magic, 2) != 2 || magic[0] != 0x1f ||
            (magic[1] != 0x8b && magic[1] != 0x9d)) {
            msg_print_error_text("invalid magic");
            return -1;
        }
        state->signature_state = 2;
        if (magic[1] == 0x9d)
            return unpack_z_stream(state);
    }

    const InflateStatePtr owner = inflate_state_new(state, UNLIMITED);
    InflateState *const s = owner.get();
    int64_t total = 0;
    try {
        for (;;) {
            gz_read_header(s, state);
            const int64_t got = inflate_run(s, state);
            if (got < 0) {
                total = -1;
                break;
            }
            total += got;
            if (!gz_have(s, 8))
                abandon(TEXT_CORRUPTED);
            const uint8_t *t = s->input + s->in_pos;
            s->in_pos += 8;
            if (get_le32(t) != ~s->crc)
                abandon("crc error");
            if (get_le32(t + 4) != uint32_t(s->bytes_out))
                abandon("incorrect length");
            if (!gz_have(s, 2) || s->input[s->in_pos] != 0x1f || s->input[s->in_pos + 1] != 0x8b)
                break;  // end of input or trailing bytes: done
            s->in_pos += 2;
        }
    } catch (const UnpackAbort &abort) {
        if (abort.text)
            msg_print_error_text(abort.text);
        total = -1;
    }
    return total;
}
