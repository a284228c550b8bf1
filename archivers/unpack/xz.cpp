// The xz container: streams of blocks holding LZMA2 data, each checked by
// CRC-32, CRC-64 or SHA-256, with the index and footer verified.
#include <cstdlib>
#include <cstddef>
#include <cstring>

#include "core/digest.h"
#include "core/fdio.h"
#include "core/messages.h"
#include "core/wrappers.h"
#include "lzma.h"
#include "unpack.h"

namespace {

constexpr size_t XZ_INPUT_SIZE = 8192;
constexpr size_t XZ_CHUNK_MAX = 65536;
constexpr uint32_t XZ_DICT_MAX = 64u << 20;
constexpr uint8_t XZ_MAGIC[6] = {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00};

enum XzCheck : unsigned { CHECK_NONE = 0, CHECK_CRC32 = 1, CHECK_CRC64 = 4, CHECK_SHA256 = 10 };
constexpr uint8_t CHECK_SIZE[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};

// Thrown on any format error; caught at the decoder's entry.
struct XzFail {
    const char *text;  // NULL: reported already
};
[[noreturn]] void fail(const char *text = "corrupted data") { throw XzFail{text}; }

// Allocated on a page boundary with the input buffer first, so that each
// read of the input lands on a page boundary.
struct XzState {
    // The buffers (not cleared: bytes are read before they are used).
    uint8_t input[XZ_INPUT_SIZE];
    uint8_t chunk[XZ_CHUNK_MAX + LZMA_SYMBOL_INPUT_MAX];

    UnpackState *job;
    size_t in_pos, in_end;
    bool at_end;
    uint64_t consumed;  // bytes taken from the input

    // Check of the current block.
    unsigned check_type;
    uint32_t crc32;
    uint64_t crc64;
    DigestCtx64 sha256;
    uint64_t block_out;  // decoded bytes of the block
    int64_t total;
    // The output so far is window[0 .. total) of the decoder, not yet
    // copied to the job (its memory_may_borrow).
    bool borrowing;

    // What the blocks said, to compare with the index.
    uint64_t records;
    uint32_t record_hash;
    uint64_t record_sum[2];

    LzmaDecoder lzma;
};

// ---- Input ------------------------------------------------------------------

bool fill(XzState *s)
{
    if (s->in_pos < s->in_end)
        return true;
    if (s->at_end)
        return false;
    const ssize_t got = fd_read_retry(s->job->input_fd, s->input, XZ_INPUT_SIZE);
    if (got < 0)
        fail("read error");
    if (got == 0) {
        s->at_end = true;
        return false;
    }
    s->in_pos = 0;
    s->in_end = size_t(got);
    return true;
}

// The next byte, -1 at the end of input (not consumed).
int peek(XzState *s) { return fill(s) ? s->input[s->in_pos] : -1; }

void read_bytes(XzState *s, void *to, size_t n)
{
    auto *out = static_cast<uint8_t *>(to);
    while (n) {
        if (!fill(s))
            fail();
        size_t k = s->in_end - s->in_pos;
        if (k > n)
            k = n;
        memcpy(out, s->input + s->in_pos, k);
        s->in_pos += k;
        s->consumed += k;
        out += k;
        n -= k;
    }
}

// Up to n bytes, fewer only at the end of input.
size_t read_some(XzState *s, uint8_t *to, size_t n)
{
    size_t done = 0;
    while (done < n && fill(s)) {
        size_t k = s->in_end - s->in_pos;
        if (k > n - done)
            k = n - done;
        memcpy(to + done, s->input + s->in_pos, k);
        s->in_pos += k;
        s->consumed += k;
        done += k;
    }
    return done;
}

uint8_t read_byte(XzState *s)
{
    uint8_t b;
    read_bytes(s, &b, 1);
    return b;
}

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t crc32_of(const void *data, size_t n)
{
    return ~digest_crc32_update_lsb(0xffffffff, data, n, g_crc32_table);
}

// A variable-length integer from memory; advances *p (never past end).
uint64_t vli_mem(const uint8_t **p, const uint8_t *end)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < 9; i++) {
        if (*p >= end)
            fail();
        const uint8_t b = *(*p)++;
        value |= uint64_t(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) {
            if (b == 0 && i > 0)
                fail();  // not the shortest form
            return value;
        }
    }
    fail();
}

// A variable-length integer from the input, folded into *crc.
uint64_t vli_read(XzState *s, uint32_t *crc)
{
    uint8_t bytes[9];
    for (unsigned i = 0; i < 9; i++) {
        bytes[i] = read_byte(s);
        if (!(bytes[i] & 0x80)) {
            *crc = digest_crc32_update_lsb(*crc, bytes, i + 1, g_crc32_table);
            const uint8_t *p = bytes;
            return vli_mem(&p, bytes + i + 1);
        }
    }
    fail();
}

// ---- Output and checks ---------------------------------------------------------

// A window lent to the last job that borrowed its output; it goes back to
// the decoders' spare buffers when the next stream starts.
struct LentWindow {
    uint8_t *window;
    size_t allocated;
};
LentWindow g_lent;
// The record of the last stream, kept for the next one: it is big enough
// to be mapped and unmapped afresh each time, which many small streams
// (compressed kernel modules) would pay for again and again.
XzState *g_spare_state;

// Borrowed output stops living in the window: it moves to the job's buffer
// and the output from here on is copied as it comes.
bool stop_borrowing(XzState *s)
{
    s->borrowing = false;
    const size_t n = size_t(s->total);
    return n == 0 || unpack_write(s->job, s->lzma.window, n) == ssize_t(n);
}

// The window is about to be emptied (a new dictionary, at the start of
// every block).
void keep_borrowed_output(XzState *s)
{
    if (s->borrowing && s->total && !stop_borrowing(s))
        fail(nullptr);
}

bool emit(void *context, const uint8_t *bytes, size_t count)
{
    auto *s = static_cast<XzState *>(context);
    switch (s->check_type) {
    case CHECK_CRC32:
        s->crc32 = unpack_crc32_update(s->crc32, bytes, count);
        break;
    case CHECK_CRC64:
        s->crc64 = unpack_crc64_update(s->crc64, bytes, count);
        break;
    case CHECK_SHA256:
        digest_update_block64(&s->sha256, bytes, count);
        break;
    default:
        break;
    }
    s->block_out += count;
    s->total += int64_t(count);
    if (s->borrowing) {
        // A full window wraps with the next byte.
        const LzmaDecoder *d = &s->lzma;
        if (uint64_t(s->total) <= s->job->memory_limit &&
            !(d->pos == d->capacity && d->capacity >= d->limit_capacity))
            return true;
        return stop_borrowing(s);
    }
    return unpack_write(s->job, bytes, count) == ssize_t(count);
}

void flush_output(XzState *s)
{
    if (!lzma_flush(&s->lzma))
        fail(nullptr);
}

// ---- LZMA2 ----------------------------------------------------------------------

void lzma2_data(XzState *s)
{
    LzmaDecoder *d = &s->lzma;
    bool need_dict_reset = true;
    bool need_properties = true;
    for (;;) {
        const uint8_t control = read_byte(s);
        if (control == 0x00)
            break;
        if (control >= 0xe0 || control == 0x01) {
            flush_output(s);
            keep_borrowed_output(s);
            lzma_reset_window(d);
            need_dict_reset = false;
            // The coder state of before the reset (its distances) must not
            // reach into the new dictionary: the next LZMA chunk starts
            // afresh with properties of its own.
            need_properties = true;
        } else if (need_dict_reset) {
            fail();
        }
        uint8_t sizes[5];
        if (control < 0x80) {
            if (control > 0x02)
                fail();
            read_bytes(s, sizes, 2);
            size_t size = (size_t(sizes[0]) << 8 | sizes[1]) + 1;
            while (size) {
                uint8_t piece[4096];
                const size_t n = size < sizeof piece ? size : sizeof piece;
                const size_t got = read_some(s, piece, n);
                if (!lzma_put_stored(d, piece, got))
                    fail(nullptr);
                if (got < n)
                    fail();  // cut short: the bytes there are written first
                size -= n;
            }
            flush_output(s);
            continue;
        }

        read_bytes(s, sizes, 4);
        const uint32_t out_size =
            (uint32_t(control & 0x1f) << 16 | uint32_t(sizes[0]) << 8 | sizes[1]) + 1;
        const size_t in_size = (size_t(sizes[2]) << 8 | sizes[3]) + 1;
        const unsigned reset = (control >> 5) & 3;
        if (reset >= 2) {
            const uint8_t properties = read_byte(s);
            const unsigned saved_lc = d->lc, saved_lp = d->lp, saved_pb = d->pb;
            if (!lzma_set_properties(d, properties) || d->lc + d->lp > 4) {
                d->lc = saved_lc, d->lp = saved_lp, d->pb = saved_pb;
                fail();
            }
            const size_t need = size_t(0x300) << (d->lc + d->lp);
            if (need > d->literal_count) {
                free(d->literal);
                d->literal = static_cast<uint16_t *>(mem_alloc_or_die(need * sizeof(uint16_t)));
                d->literal_count = need;
            }
            need_properties = false;
        } else if (need_properties) {
            fail();
        }
        if (reset >= 1)
            lzma_reset_state(d);
        if (in_size < 5)
            fail();
        const size_t got = read_some(s, s->chunk, in_size);
        memset(s->chunk + got, 0, LZMA_SYMBOL_INPUT_MAX);
        d->in = s->chunk;
        d->in_check = s->chunk + in_size;
        if (got < 5 || !lzma_range_start(d) || d->pending_len)
            fail();
        uint64_t produced = 0;
        if (got < in_size) {
            // The input ends inside the chunk: what its bytes hold is
            // written before the failure.
            if (lzma_decode_cut(d, s->chunk + got, out_size, &produced) == LzmaStatus(-2))
                fail(nullptr);
            fail();
        }
        const LzmaStatus status = lzma_decode(d, out_size, &produced);
        if (status == LzmaStatus(-2))
            fail(nullptr);
        // The coder's last normalisation belongs to the chunk too.
        if (d->range < (1u << 24)) {
            d->range <<= 8;
            d->code = d->code << 8 | *d->in++;
        }
        if (status != LZMA_OK || produced != out_size || d->pending_len ||
            d->in != s->chunk + in_size || d->code != 0)
            fail();
        flush_output(s);
    }
    flush_output(s);
}

// ---- Blocks, index, streams ----------------------------------------------------------

void hash_record(uint32_t *hash, uint64_t unpadded, uint64_t uncompressed)
{
    uint8_t bytes[16];
    for (unsigned i = 0; i < 8; i++) {
        bytes[i] = uint8_t(unpadded >> (8 * i));
        bytes[8 + i] = uint8_t(uncompressed >> (8 * i));
    }
    *hash = digest_crc32_update_lsb(*hash, bytes, sizeof bytes, g_crc32_table);
}

void check_start(XzState *s)
{
    s->crc32 = 0xffffffff;
    s->crc64 = ~uint64_t(0);
    digest_sha256_init(&s->sha256);
    s->block_out = 0;
}

void block(XzState *s, unsigned header_size_byte)
{
    const size_t header_size = (size_t(header_size_byte) + 1) * 4;
    uint8_t header[1024];
    header[0] = uint8_t(header_size_byte);  // read by the caller
    read_bytes(s, header + 1, header_size - 1);
    if (crc32_of(header, header_size - 4) != le32(header + header_size - 4))
        fail();
    const uint8_t flags = header[1];
    if (flags & 0x3c)
        fail();  // reserved bits
    if ((flags & 3) != 0)
        fail();  // more than one filter
    const uint8_t *p = header + 2;
    const uint8_t *const end = header + header_size - 4;
    uint64_t compressed_size = ~uint64_t(0), uncompressed_size = ~uint64_t(0);
    if (flags & 0x40)
        compressed_size = vli_mem(&p, end);
    if (flags & 0x80)
        uncompressed_size = vli_mem(&p, end);
    const uint64_t filter = vli_mem(&p, end);
    const uint64_t property_size = vli_mem(&p, end);
    if (filter != 0x21 || property_size != 1 || p >= end)
        fail();
    const uint8_t property = *p++;
    if (property >= 40)
        fail();
    while (p < end)
        if (*p++ != 0)
            fail();
    const uint32_t dict_size = (2u | (property & 1)) << (property / 2 + 11);
    if (dict_size > XZ_DICT_MAX)
        fail();  // beyond the memory this decoder allows

    LzmaDecoder *d = &s->lzma;
    // A block that says how much it holds needs no window beyond that (one
    // that holds more fails below anyway).
    d->dict_size = uncompressed_size < dict_size ? uint32_t(uncompressed_size) : dict_size;
    if (!d->literal) {
        d->lc = d->lp = 0;
        d->pb = 0;
    }
    lzma_decoder_setup(d);
    check_start(s);
    const uint64_t data_start = s->consumed;
    lzma2_data(s);
    const uint64_t compressed = s->consumed - data_start;
    if ((compressed_size != ~uint64_t(0) && compressed != compressed_size) ||
        (uncompressed_size != ~uint64_t(0) && s->block_out != uncompressed_size))
        fail();
    for (uint64_t n = compressed; n % 4; n++)
        if (read_byte(s) != 0)
            fail();

    uint8_t stored[64];
    const unsigned check_size = CHECK_SIZE[s->check_type];
    read_bytes(s, stored, check_size);
    uint8_t computed[32];
    switch (s->check_type) {
    case CHECK_CRC32: {
        const uint32_t crc = ~s->crc32;
        if (le32(stored) != crc)
            fail();
        break;
    }
    case CHECK_CRC64: {
        const uint64_t crc = ~s->crc64;
        if ((uint64_t(le32(stored + 4)) << 32 | le32(stored)) != crc)
            fail();
        break;
    }
    case CHECK_SHA256:
        digest_sha1_sha256_final(&s->sha256, computed);
        if (memcmp(computed, stored, 32) != 0)
            fail();
        break;
    default:
        break;  // no check, or one this decoder does not know: skipped
    }
    const uint64_t unpadded = header_size + compressed + check_size;
    s->records++;
    s->record_sum[0] += unpadded;
    s->record_sum[1] += s->block_out;
    hash_record(&s->record_hash, unpadded, s->block_out);
}

void stream(XzState *s)
{
    uint8_t header[12];
    read_bytes(s, header, sizeof header);
    if (memcmp(header, XZ_MAGIC, 6) != 0 || header[6] != 0 || header[7] > 15 ||
        crc32_of(header + 6, 2) != le32(header + 8))
        fail();
    s->check_type = header[7];
    s->records = 0;
    s->record_hash = 0xffffffff;
    s->record_sum[0] = s->record_sum[1] = 0;

    int first;
    while ((first = read_byte(s)) != 0)
        block(s, unsigned(first));

    // Index: indicator 0 (read above), count, records, padding, CRC-32.
    const uint64_t index_start = s->consumed - 1;
    uint32_t crc = digest_crc32_update_lsb(0xffffffff, "\0", 1, g_crc32_table);
    const uint64_t count = vli_read(s, &crc);
    if (count != s->records)
        fail();
    uint32_t hash = 0xffffffff;
    uint64_t sum[2] = {0, 0};
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t unpadded = vli_read(s, &crc);
        const uint64_t uncompressed = vli_read(s, &crc);
        if (unpadded == 0)
            fail();
        sum[0] += unpadded;
        sum[1] += uncompressed;
        hash_record(&hash, unpadded, uncompressed);
    }
    if (hash != s->record_hash || sum[0] != s->record_sum[0] || sum[1] != s->record_sum[1])
        fail();
    while ((s->consumed - index_start) % 4) {
        const uint8_t zero = read_byte(s);
        if (zero != 0)
            fail();
        crc = digest_crc32_update_lsb(crc, &zero, 1, g_crc32_table);
    }
    uint8_t stored[4];
    read_bytes(s, stored, 4);
    if (le32(stored) != ~crc)
        fail();
    const uint64_t index_size = s->consumed - index_start;

    uint8_t footer[12];
    read_bytes(s, footer, sizeof footer);
    if (footer[10] != 'Y' || footer[11] != 'Z' || crc32_of(footer + 4, 6) != le32(footer) ||
        (uint64_t(le32(footer + 4)) + 1) * 4 != index_size || footer[8] != header[6] ||
        footer[9] != header[7])
        fail();
}

}  // namespace

int64_t unpack_xz_stream(UnpackState *state)
{
    if (!g_crc32_table)
        digest_crc32_table_new_shared();
    if (g_lent.window) {
        LzmaDecoder returned{};
        returned.window = g_lent.window;
        returned.allocated = g_lent.allocated;
        g_lent = {};
        lzma_decoder_free(&returned);
    }
    XzState *s = g_spare_state;
    g_spare_state = nullptr;
    if (!s)
        s = static_cast<XzState *>(mem_alloc_pages_or_die(sizeof(XzState)));
    static_assert(offsetof(XzState, input) == 0);
    memset(reinterpret_cast<char *>(s) + offsetof(XzState, job), 0,
           sizeof(XzState) - offsetof(XzState, job));
    s->job = state;
    s->borrowing = state->memory_limit != 0 && state->memory_may_borrow;
    s->lzma.sink = emit;
    s->lzma.sink_context = s;
    if (state->signature_state != 0) {
        memcpy(s->input, XZ_MAGIC, 6);
        s->in_end = 6;
    }
    int64_t result;
    try {
        // An empty input holds no stream: it is no xz file either.
        if (peek(s) != 0xfd)
            fail();
        while (peek(s) == 0xfd) {
            stream(s);
            // Stream padding, whole 4-byte words of zeros, then another
            // stream or the end.
            uint64_t padding = 0;
            while (peek(s) == 0)
                s->in_pos++, s->consumed++, padding++;
            if (padding % 4)
                fail();
        }
        if (peek(s) >= 0)
            fail();  // bytes after the streams that start none
        result = s->total;
        if (s->borrowing && s->total) {
            state->memory_buffer = s->lzma.window;
            state->memory_length = uint32_t(s->total);
            state->memory_borrowed = true;
            g_lent = {s->lzma.window, s->lzma.allocated};
            s->lzma.window = nullptr;
            s->lzma.allocated = 0;
        }
    } catch (const XzFail &failure) {
        // Bytes decoded before the fault are written first (not after a
        // failed write).
        if (failure.text) {
            lzma_flush(&s->lzma);
            msg_print_error_text(failure.text);
        }
        result = -1;
    }
    lzma_decoder_free(&s->lzma);
    g_spare_state = s;
    return result;
}
