// The LZW format of compress(1): ".Z" files.
#include <cstdlib>
#include <cstring>

#include "core/fdio.h"
#include "core/messages.h"
#include "core/wrappers.h"
#include "unpack.h"

namespace {

constexpr unsigned Z_FIRST_BITS = 9;
constexpr unsigned Z_MAX_BITS = 16;
constexpr unsigned Z_CLEAR = 256;
constexpr size_t Z_READ_SIZE = 2048;
constexpr size_t Z_SLACK = 64;
constexpr size_t Z_OUT_SIZE = 2048;
constexpr size_t Z_TABLE_SIZE = size_t(1) << Z_MAX_BITS;

// Heap blocks of one stream: the suffix table with the decode stack above
// it, the prefix table, input and output.
struct ZState {
    uint8_t suffix[Z_TABLE_SIZE * 2];  // upper half: the decode stack
    uint16_t prefix[Z_TABLE_SIZE];
    uint8_t input[Z_READ_SIZE + Z_SLACK + 4];  // a code is read as 3 bytes
    uint8_t output[Z_OUT_SIZE];
};

// Kept from one stream to the next and cleared for each, so that a run
// over many files maps no tables per file.
ZState *g_kept;

}  // namespace

int64_t unpack_z_stream(UnpackState *state)
{
    static const uint8_t magic[2] = {0x1f, 0x9d};
    if (unpack_check_signature(state, magic) != 0)
        return -1;
    uint8_t header;
    if (fd_read_all(state->input_fd, &header, 1) != 1) {
        msg_print_error_text("short read");
        return -1;
    }
    const unsigned max_bits = header & 0x1f;
    const bool block_mode = (header & 0x80) != 0;
    if (max_bits > Z_MAX_BITS) {
        msg_print_error("compressed with %d bits, can only handle 16 bits", int(max_bits));
        return -1;
    }

    if (!g_kept)
        g_kept = static_cast<ZState *>(mem_alloc_or_die(sizeof(ZState)));
    ZState *const z = g_kept;
    memset(z, 0, sizeof(ZState));
    uint8_t *const stack_top = z->suffix + sizeof z->suffix;
    uint8_t *const stack_bottom = z->suffix + Z_TABLE_SIZE;
    for (unsigned c = 0; c < 256; c++)
        z->suffix[c] = uint8_t(c);

    const uint32_t table_limit = uint32_t(1) << max_bits;  // no entry at or above
    unsigned bits = Z_FIRST_BITS;
    // Codes widen when the next free code passes the largest code of
    // the current width, up to the maximum width.
    auto widest_code = [&](unsigned width) {
        return width >= max_bits ? table_limit : (uint32_t(1) << width) - 1;
    };
    uint32_t max_code = widest_code(Z_FIRST_BITS);
    uint32_t next_free = block_mode ? 257 : 256;
    int32_t previous = -1;
    uint8_t first_byte = 0;

    size_t have = 0;       // bytes in input
    size_t bit_pos = 0;    // next code's bit position in input
    size_t out_len = 0;
    int64_t total = 0;
    bool failed = false;
    const char *problem = nullptr;

    // Skips to the end of the current group of eight codes of the given
    // width, as compress writes its groups.
    auto skip_group = [&](unsigned width) {
        const size_t group = size_t(width) * 8;
        bit_pos = (bit_pos + group - 1) / group * group;
    };
    auto flush = [&]() {
        if (out_len && unpack_write(state, z->output, out_len) != ssize_t(out_len))
            failed = true;
        total += int64_t(out_len);
        out_len = 0;
    };

    for (bool more = true; more && !failed && !problem;) {
        // Drop the bytes already used and top the buffer up.
        size_t used = bit_pos >> 3;
        if (used > have)
            used = have;
        memmove(z->input, z->input + used, have - used);
        have -= used;
        bit_pos = 0;
        ssize_t got = 1;
        if (have < Z_SLACK) {
            got = fd_read_retry(state->input_fd, z->input + have, Z_READ_SIZE);
            if (got < 0) {
                msg_print_error_text("read error");
                failed = true;
                break;
            }
            have += size_t(got);
        }
        more = got > 0;
        // While input goes on, whole groups of codes; at its end every
        // complete code left.
        const size_t end_bits = more ? (have - have % bits) * 8
                                     : (have * 8 >= bits ? have * 8 - (bits - 1) : 0);

        while (bit_pos < end_bits) {
            if (next_free > max_code) {
                if (bits == Z_MAX_BITS) {
                    problem = "corrupted data";
                    break;
                }
                skip_group(bits);
                bits++;
                max_code = widest_code(bits);
                more = true;  // re-read the buffer at the new width
                break;
            }
            const uint8_t *p = z->input + (bit_pos >> 3);
            const uint32_t window = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
            uint32_t code = (window >> (bit_pos & 7)) & ((uint32_t(1) << bits) - 1);
            bit_pos += bits;

            if (previous < 0) {
                if (code >= 256) {
                    problem = "corrupted data";
                    break;
                }
                previous = int32_t(code);
                first_byte = uint8_t(code);
                z->output[out_len++] = first_byte;
                if (out_len == Z_OUT_SIZE)
                    flush();
                continue;
            }
            if (code == Z_CLEAR && block_mode) {
                memset(z->prefix, 0, 256 * sizeof z->prefix[0]);
                next_free = 256;
                skip_group(bits);
                bits = Z_FIRST_BITS;
                max_code = widest_code(bits);
                more = true;
                break;
            }
            const uint32_t this_code = code;
            uint8_t *sp = stack_top;
            if (code >= next_free) {
                if (code > next_free) {
                    problem = "corrupted data";
                    break;
                }
                *--sp = first_byte;
                code = uint32_t(previous);
            }
            while (code >= 256) {
                if (sp == stack_bottom) {
                    problem = "corrupted data";
                    break;
                }
                *--sp = z->suffix[code];
                code = z->prefix[code];
            }
            if (problem)
                break;
            *--sp = first_byte = z->suffix[code];
            while (sp < stack_top) {
                size_t n = size_t(stack_top - sp);
                if (n > Z_OUT_SIZE - out_len)
                    n = Z_OUT_SIZE - out_len;
                memcpy(z->output + out_len, sp, n);
                sp += n;
                out_len += n;
                if (out_len == Z_OUT_SIZE) {
                    flush();
                    if (failed)
                        break;
                }
            }
            if (next_free < table_limit) {
                z->prefix[next_free] = uint16_t(previous);
                z->suffix[next_free] = first_byte;
                next_free++;
            }
            previous = int32_t(this_code);
            if (failed)
                break;
        }
    }
    // What was decoded before a broken code is written all the same.
    if (!failed)
        flush();
    if (problem)
        msg_print_error_text(problem);
    return failed || problem ? -1 : total;
}
