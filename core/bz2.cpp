// The bzip2 decoder core.
//
// A block is decoded in one go into the block buffer (Huffman and
// move-to-front stages, then the inverse Burrows-Wheeler links); the read
// function then walks the links, undoes the initial run-length stage and
// keeps the block CRC.  Every count read from the input is checked against
// the block size and every index against its table before use.
#include "bz2.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "messages.h"

namespace {

constexpr uint32_t BLOCK_MAGIC_HI = 0x314159, BLOCK_MAGIC_LO = 0x265359;
constexpr uint32_t END_MAGIC_HI = 0x177245, END_MAGIC_LO = 0x385090;
constexpr unsigned SYMBOLS_PER_GROUP = 50;
// Bits a Huffman code is looked up with.  In a whole stream a block's codes
// are followed by the 80 bits of a block header or end marker; in a cut one
// the last code of a block may be followed by fewer, so the peek is padded
// with zeros there and a code is taken only when it lies within the input.
constexpr unsigned PEEK_BITS = BZ2_MAX_CODE_LENGTH;

[[noreturn]] void bz2_input_ended(Bz2Decoder *s)
{
    s->result = BZ2_INPUT_END;
    throw Bz2InputEnd{BZ2_INPUT_END};
}

// Tries to make at least need (<= 32) bits available, then takes whole
// bytes while they fit and are already in the input buffer.  False when
// the input ended first (what there was is still taken).
bool bz2_try_fill_bits(Bz2Decoder *s, unsigned need)
{
    while (s->bit_count < need) {
        if (s->in_pos == s->in_size) {
            if (s->in_fd < 0 || s->in_ended)
                return false;
            ssize_t n;
            do
                n = read(s->in_fd, s->in_buffer, BZ2_IO_BUFFER_SIZE);
            while (n < 0 && errno == EINTR);
            if (n <= 0) {
                s->in_ended = true;
                return false;
            }
            s->in_pos = 0;
            s->in_size = size_t(n);
        }
        do {
            s->bit_buffer = s->bit_buffer << 8 | s->in_buf[s->in_pos++];
            s->bit_count += 8;
        } while (s->bit_count <= 56 && s->in_pos < s->in_size);
    }
    return true;
}

void bz2_fill_bits(Bz2Decoder *s, unsigned need)
{
    if (!bz2_try_fill_bits(s, need))
        bz2_input_ended(s);
}

// Builds the decoding tables of one Huffman group from its code lengths
// (1..20 each).  Codes are canonical: shorter first, then by symbol.
void bz2_build_group(Bz2HuffmanGroup *g, const uint8_t *length, unsigned alpha_size)
{
    unsigned count[BZ2_MAX_CODE_LENGTH + 1] = {};
    for (unsigned i = 0; i < alpha_size; i++)
        count[length[i]]++;
    unsigned n = 0;
    for (unsigned len = 1; len <= BZ2_MAX_CODE_LENGTH; len++)
        for (unsigned i = 0; i < alpha_size; i++)
            if (length[i] == len)
                g->permute[n++] = uint16_t(i);

    memset(g->quick, 0, sizeof g->quick);
    int32_t code = 0;
    unsigned first = 0;  // permute index of the first code of this length
    g->max_length = 0;
    for (unsigned len = 1; len <= BZ2_MAX_CODE_LENGTH; len++) {
        const unsigned c = count[len];
        g->base[len] = code - int32_t(first);
        g->limit[len] = c ? code + int32_t(c) - 1 : -1;
        if (c)
            g->max_length = uint8_t(len);
        if (len <= BZ2_QUICK_BITS) {
            const unsigned shift = BZ2_QUICK_BITS - len;
            for (unsigned i = 0; i < c; i++) {
                const uint32_t lo = uint32_t(code + int32_t(i)) << shift;
                const uint32_t hi = lo + (1u << shift);
                if (hi > (1u << BZ2_QUICK_BITS))
                    break;  // over-subscribed lengths: those codes stay undecodable
                const uint16_t entry = uint16_t(g->permute[first + i] << 5 | len);
                for (uint32_t k = lo; k < hi; k++)
                    g->quick[k] = entry;
            }
        }
        first += c;
        code = (code + int32_t(c)) << 1;
    }
    g->limit[BZ2_MAX_CODE_LENGTH + 1] = -1;
    g->base[BZ2_MAX_CODE_LENGTH + 1] = 0;
}

// Looks up the code at the top of the PEEK_BITS bits of peek in g: its
// symbol and length, or false when no code of g starts there.  Always
// inlined: it runs once per symbol of every block.
[[gnu::always_inline]] inline bool bz2_look_up(const Bz2HuffmanGroup *g, uint32_t peek,
                                               unsigned alpha_size, unsigned *symbol,
                                               unsigned *len)
{
    const unsigned quick = g->quick[peek >> (PEEK_BITS - BZ2_QUICK_BITS)];
    if (quick) {
        *symbol = quick >> 5;
        *len = quick & 31;
        return true;
    }
    for (unsigned n = BZ2_QUICK_BITS + 1; n <= g->max_length; n++) {
        const int32_t code = int32_t(peek >> (PEEK_BITS - n));
        if (code <= g->limit[n]) {
            const int32_t index = code - g->base[n];
            if (index < 0 || index >= int32_t(alpha_size))
                return false;
            *symbol = g->permute[index];
            *len = n;
            return true;
        }
    }
    return false;
}

// Reads the symbol map, the selectors and the code lengths.  Returns the
// alphabet size (used bytes + 2), or 0 when the header is corrupt; the used
// bytes go to symbol_byte, the selector count to *selector_count.
unsigned bz2_read_tables(Bz2Decoder *s, uint8_t *symbol_byte, unsigned *selector_count)
{
    unsigned used = 0;
    const uint32_t ranges = bz2_read_bits(s, 16);
    for (unsigned i = 0; i < 16; i++) {
        if (!(ranges & (0x8000u >> i)))
            continue;
        const uint32_t bytes = bz2_read_bits(s, 16);
        for (unsigned j = 0; j < 16; j++)
            if (bytes & (0x8000u >> j))
                symbol_byte[used++] = uint8_t(i * 16 + j);
    }
    if (used == 0)
        return 0;
    const unsigned alpha_size = used + 2;

    const unsigned groups = bz2_read_bits(s, 3);
    if (groups < 2 || groups > BZ2_MAX_GROUPS)
        return 0;
    unsigned selectors = bz2_read_bits(s, 15);
    if (selectors == 0)
        return 0;
    uint8_t order[BZ2_MAX_GROUPS] = {0, 1, 2, 3, 4, 5};
    for (unsigned i = 0; i < selectors; i++) {
        unsigned j = 0;
        while (bz2_read_bits(s, 1))
            if (++j >= groups)
                return 0;
        const uint8_t g = order[j];
        memmove(order + 1, order, j);
        order[0] = g;
        if (i < BZ2_MAX_SELECTORS)
            s->selectors[i] = g;
    }
    *selector_count = selectors < BZ2_MAX_SELECTORS ? selectors : BZ2_MAX_SELECTORS;

    for (unsigned t = 0; t < groups; t++) {
        uint8_t length[BZ2_MAX_ALPHA];
        int len = int(bz2_read_bits(s, 5));
        for (unsigned i = 0; i < alpha_size; i++) {
            for (;;) {
                if (len < 1 || len > int(BZ2_MAX_CODE_LENGTH))
                    return 0;
                if (!bz2_read_bits(s, 1))
                    break;
                len += bz2_read_bits(s, 1) ? -1 : 1;
            }
            length[i] = uint8_t(len);
        }
        bz2_build_group(&s->groups[t], length, alpha_size);
    }
    return alpha_size;
}

}  // namespace

uint32_t bz2_read_bits(Bz2Decoder *s, unsigned n)
{
    if (n == 0)
        return 0;
    if (s->bit_count < n)
        bz2_fill_bits(s, n);
    s->bit_count -= n;
    return uint32_t((s->bit_buffer >> s->bit_count) & ((uint64_t(1) << n) - 1));
}

int bz2_decode_block(Bz2Decoder *s)
{
    const uint32_t magic_hi = bz2_read_bits(s, 24);
    const uint32_t magic_lo = bz2_read_bits(s, 24);
    s->stored_crc = bz2_read_bits(s, 32);
    if (magic_hi == END_MAGIC_HI && magic_lo == END_MAGIC_LO) {
        // Hand the whole bytes read ahead back to the input buffer: they
        // belong to whatever follows the stream.
        size_t back = s->bit_count / 8;
        if (back > s->in_pos)
            back = s->in_pos;
        s->in_pos -= back;
        s->bit_count = 0;
        return BZ2_END;
    }
    if (magic_hi != BLOCK_MAGIC_HI || magic_lo != BLOCK_MAGIC_LO)
        return BZ2_NOT_BZIP2;
    if (bz2_read_bits(s, 1))
        return BZ2_RANDOMISED;
    const uint32_t origin = bz2_read_bits(s, 24);
    if (origin > s->block_size)
        return BZ2_CORRUPT;

    uint8_t mtf[256];
    unsigned selector_count = 0;
    const unsigned alpha_size = bz2_read_tables(s, mtf, &selector_count);
    if (alpha_size == 0)
        return BZ2_CORRUPT;
    const unsigned end_of_block = alpha_size - 1;

    // Huffman and move-to-front stages: the block buffer receives the bytes
    // of the last BWT column.
    uint32_t *const block = s->block;
    const uint32_t block_size = s->block_size;
    uint32_t *const byte_count = s->byte_count;
    memset(byte_count, 0, sizeof s->byte_count);
    uint32_t count = 0, run = 0, run_weight = 1;
    unsigned selector = 0, group_left = 0;
    const Bz2HuffmanGroup *g = nullptr;
    for (;;) {
        if (group_left == 0) {
            if (selector >= selector_count)
                return BZ2_CORRUPT;
            g = &s->groups[s->selectors[selector++]];
            group_left = SYMBOLS_PER_GROUP;
        }
        group_left--;

        unsigned symbol, len;
        if (s->bit_count < PEEK_BITS && !bz2_try_fill_bits(s, PEEK_BITS)) {
            // The input ended: the code must lie within what is left,
            // which is padded with zeros for the look-up.
            const uint32_t peek =
                uint32_t(s->bit_buffer << (PEEK_BITS - s->bit_count)) & ((1u << PEEK_BITS) - 1);
            if (!bz2_look_up(g, peek, alpha_size, &symbol, &len) || len > s->bit_count)
                bz2_input_ended(s);
        } else {
            const uint32_t peek =
                uint32_t(s->bit_buffer >> (s->bit_count - PEEK_BITS)) & ((1u << PEEK_BITS) - 1);
            if (!bz2_look_up(g, peek, alpha_size, &symbol, &len))
                return BZ2_CORRUPT;
        }
        s->bit_count -= len;

        if (symbol <= 1) {
            // RUNA / RUNB: a digit of the run length in bijective base 2.
            run += run_weight << symbol;
            run_weight <<= 1;
            if (run > block_size)
                return BZ2_CORRUPT;
            continue;
        }
        if (run) {
            if (run > block_size - count)
                return BZ2_CORRUPT;
            const uint8_t b = mtf[0];
            byte_count[b] += run;
            for (uint32_t end = count + run; count < end; count++)
                block[count] = b;
            run = 0;
            run_weight = 1;
        }
        if (symbol == end_of_block)
            break;
        if (count >= block_size)
            return BZ2_CORRUPT;
        const unsigned pos = symbol - 1;
        const uint8_t b = mtf[pos];
        memmove(mtf + 1, mtf, pos);
        mtf[0] = b;
        byte_count[b]++;
        block[count++] = b;
    }
    if (origin >= count)
        return BZ2_CORRUPT;

    // Inverse Burrows-Wheeler: link each byte's position to the position
    // of the text that follows it.
    uint32_t next[256];
    uint32_t sum = 0;
    for (unsigned i = 0; i < 256; i++) {
        next[i] = sum;
        sum += byte_count[i];
    }
    for (uint32_t i = 0; i < count; i++)
        block[next[block[i] & 0xff]++] |= i << 8;

    s->write_pos = block[origin] >> 8;
    s->write_left = count;
    s->write_current = 256;
    s->write_run_length = 0;
    s->write_repeat = 0;
    s->write_crc = 0xffffffff;
    s->write_active = true;
    return BZ2_OK;
}

int bz2_read_decoded(Bz2Decoder *s, uint8_t *buffer, size_t length)
{
    s->produced = 0;
    if (s->result < 0)
        return s->result;
    uint8_t *out = buffer;
    uint8_t *const end = buffer + length;
    const uint32_t *const table = s->crc_table.entry;
    while (out < end) {
        if (s->write_left == 0 && s->write_repeat == 0) {
            // The next block may be broken or cut: what came out of the
            // last one is counted before it is read.
            s->produced = size_t(out - buffer);
            if (s->write_active) {
                s->write_active = false;
                const uint32_t crc = ~s->write_crc;
                if (crc != s->stored_crc) {
                    s->combined_crc = s->stored_crc + 1;
                    return s->result = BZ2_END;
                }
                s->combined_crc = (s->combined_crc << 1 | s->combined_crc >> 31) ^ crc;
            }
            const int r = bz2_decode_block(s);
            if (r == BZ2_END) {
                s->result = BZ2_END;
                return int(end - out);
            }
            if (r < 0)
                return s->result = r;
            continue;
        }

        // The hot loop works on locals and saves them when the buffer is
        // full or the block is used up.
        const uint32_t *const block = s->block;
        uint32_t pos = s->write_pos, left = s->write_left, crc = s->write_crc;
        int current = s->write_current, run_length = s->write_run_length;
        int repeat = s->write_repeat;
        while (out < end) {
            int b;
            if (repeat) {
                repeat--;
                b = current;
            } else {
                if (left == 0)
                    break;
                const uint32_t v = block[pos];
                pos = v >> 8;
                b = int(v & 0xff);
                left--;
                if (run_length == 4) {
                    // Four equal bytes are followed by a count of more.
                    repeat = b;
                    run_length = 0;
                    continue;
                }
                if (b == current) {
                    run_length++;
                } else {
                    current = b;
                    run_length = 1;
                }
            }
            crc = crc << 8 ^ table[(crc >> 24) ^ unsigned(b)];
            *out++ = uint8_t(b);
        }
        s->write_pos = pos;
        s->write_left = left;
        s->write_crc = crc;
        s->write_current = current;
        s->write_run_length = run_length;
        s->write_repeat = repeat;
    }
    s->produced = length;
    return 0;
}

namespace {

int decoder_start(Bz2Decoder **state, Bz2Decoder **spare, int fd, const void *bytes,
                  size_t count)
{
    *state = nullptr;
    size_t extra = 0;
    if (fd >= 0)
        extra = count > BZ2_IO_BUFFER_SIZE ? count : BZ2_IO_BUFFER_SIZE;
    Bz2Decoder *s = spare ? *spare : nullptr;
    if (spare)
        *spare = nullptr;
    if (s && s->in_capacity < extra) {
        bz2_decoder_free(s);
        s = nullptr;
    }
    if (s) {
        // Zero-filled as a new record is; the block buffer stays.
        uint32_t *const block = s->block;
        const uint32_t block_capacity = s->block_capacity;
        const size_t in_capacity = s->in_capacity;
        memset(static_cast<void *>(s), 0, sizeof(Bz2Decoder) + in_capacity);
        s->block = block;
        s->block_capacity = block_capacity;
        s->in_capacity = in_capacity;
    } else {
        s = static_cast<Bz2Decoder *>(calloc(1, sizeof(Bz2Decoder) + extra));
        if (!s)
            msg_die_out_of_memory();
        s->in_capacity = extra;
    }
    s->in_fd = fd;
    if (fd >= 0) {
        if (count)
            memcpy(s->in_buffer, bytes, count);
        s->in_buf = s->in_buffer;
    } else {
        s->in_buf = static_cast<const uint8_t *>(bytes);
    }
    s->in_size = count;
    digest_crc32_table_build(&s->crc_table, 1);

    uint32_t header;
    try {
        header = bz2_read_bits(s, 16);
    } catch (Bz2InputEnd &) {
        bz2_decoder_keep(s, spare);
        throw;
    }
    const uint32_t digit = header & 0xff;
    if (header >> 8 != 'h' || digit < '1' || digit > '9') {
        bz2_decoder_keep(s, spare);
        return BZ2_NOT_BZIP2;
    }
    s->block_size = (digit - '0') * 100000;
    if (s->block_capacity < s->block_size) {
        free(s->block);
        s->block = static_cast<uint32_t *>(malloc(size_t(s->block_size) * sizeof(uint32_t)));
        if (!s->block) {
            free(s);
            msg_die_out_of_memory();
        }
        s->block_capacity = s->block_size;
    }
    *state = s;
    return BZ2_OK;
}

}  // namespace

int bz2_decoder_start(Bz2Decoder **state, int fd, const void *bytes, size_t count)
{
    return decoder_start(state, nullptr, fd, bytes, count);
}

int bz2_decoder_start_reusing(Bz2Decoder **state, Bz2Decoder **spare, int fd, const void *bytes,
                              size_t count)
{
    return decoder_start(state, spare, fd, bytes, count);
}

void bz2_decoder_keep(Bz2Decoder *state, Bz2Decoder **spare)
{
    if (spare && !*spare)
        *spare = state;
    else
        bz2_decoder_free(state);
}

void bz2_decoder_free(Bz2Decoder *state)
{
    if (!state)
        return;
    free(state->block);
    free(state);
}

char *bz2_decode_memory(const void *packed, size_t packed_length, size_t unpacked_length)
{
    Bz2Decoder *s = nullptr;
    char *out = nullptr;
    try {
        if (bz2_decoder_start(&s, -1, packed, packed_length) != BZ2_OK)
            return nullptr;
        out = static_cast<char *>(calloc(unpacked_length ? unpacked_length : 1, 1));
        if (!out) {
            msg_print_error_text("out of memory");
        } else if (bz2_read_decoded(s, reinterpret_cast<uint8_t *>(out), unpacked_length) < 0) {
            free(out);
            out = nullptr;
        }
    } catch (Bz2InputEnd &) {
        free(out);
        out = nullptr;
    }
    bz2_decoder_free(s);
    return out;
}
