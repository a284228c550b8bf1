// Base64 and uuencode encoding and base64 decoding.
#include "base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "messages.h"
#include "wrappers.h"

const char b64_base64_table[66] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
const char b64_uuencode_table[66] =
    "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`";

char *b64_encode_with_table(char *output, const void *data, size_t count, const char *table)
{
    const unsigned char *in = static_cast<const unsigned char *>(data);
    char *out = output;
    while (count) {
        const size_t n = count < 3 ? count : 3;
        uint32_t bits = uint32_t(in[0]) << 16;
        if (n > 1)
            bits |= uint32_t(in[1]) << 8;
        if (n > 2)
            bits |= in[2];
        out[0] = table[bits >> 18];
        out[1] = table[bits >> 12 & 63];
        out[2] = n > 1 ? table[bits >> 6 & 63] : table[64];
        out[3] = n > 2 ? table[bits & 63] : table[64];
        out += 4;
        in += n;
        count -= n;
    }
    *out = '\0';
    return out;
}

namespace {

// The value of each base64 digit, -1 for every other byte.
constexpr auto DIGIT_VALUES = [] {
    std::array<signed char, 256> values{};
    for (int c = 0; c < 256; c++) {
        values[c] = c >= 'A' && c <= 'Z'   ? c - 'A'
                    : c >= 'a' && c <= 'z' ? c - 'a' + 26
                    : c >= '0' && c <= '9' ? c - '0' + 52
                    : c == '+'             ? 62
                    : c == '/'             ? 63
                                           : -1;
    }
    return values;
}();

inline int digit_value(unsigned char c) { return DIGIT_VALUES[c]; }

struct DecodeStop {
    const char *rest;  // where decoding stopped
    bool at_equals;    // a '=' ended it (else the end of the text)
    int pending;       // digits of the incomplete group at the end of the text
};

// Decodes text into out (which may be text itself: the output never
// overtakes the input); returns the end of the bytes written.
char *decode_groups(char *out, const char *text, DecodeStop *stop)
{
    const char *p = text;
    for (;;) {
        // Four digits in a row: the common case, taken at once.
        const auto *u = reinterpret_cast<const unsigned char *>(p);
        const int v0 = DIGIT_VALUES[u[0]];
        if (v0 >= 0) {
            const int v1 = DIGIT_VALUES[u[1]], v2 = v1 >= 0 ? DIGIT_VALUES[u[2]] : -1,
                      v3 = v2 >= 0 ? DIGIT_VALUES[u[3]] : -1;
            if (v3 >= 0) {
                const uint32_t bits =
                    uint32_t(v0) << 18 | uint32_t(v1) << 12 | uint32_t(v2) << 6 | uint32_t(v3);
                *out++ = char(bits >> 16);
                *out++ = char(bits >> 8);
                *out++ = char(bits);
                p += 4;
                continue;
            }
        }
        const char *group_start = nullptr;
        uint32_t bits = 0;
        int digits = 0;
        while (digits < 4) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '\0') {
                *stop = {group_start ? group_start : p, false, digits};
                return out;
            }
            p++;
            if (c == '=') {
                if (digits == 3) {
                    bits <<= 6;
                    *out++ = char(bits >> 16);
                    *out++ = char(bits >> 8);
                    *stop = {p, true, 0};
                    return out;
                }
                if (digits == 2 && *p == '=') {
                    *out++ = char(bits >> 4);
                    *stop = {p + 1, true, 0};
                    return out;
                }
                continue;  // '=' anywhere else is skipped
            }
            const int value = digit_value(c);
            if (value < 0)
                continue;
            if (!group_start)
                group_start = p - 1;
            bits = bits << 6 | uint32_t(value);
            digits++;
        }
        *out++ = char(bits >> 16);
        *out++ = char(bits >> 8);
        *out++ = char(bits);
    }
}

}  // namespace

char *b64_decode_text(char *output, const char **source)
{
    DecodeStop stop;
    char *end = decode_groups(output, source ? *source : output, &stop);
    if (source)
        *source = stop.rest;
    return end;
}

namespace {

// The characters of the input: taken from the stream one at a time when
// decoding may stop before its end (what follows is the caller's), read
// in large blocks when the whole input is decoded.
constexpr size_t DECODE_BLOCK = 16384;

// The significant characters decoded at a time.
constexpr size_t CHUNK = 80;

struct DecodeInput {
    FILE *stream;
    bool whole;
    size_t at, length;
    unsigned char *block;  // DECODE_BLOCK bytes, page-aligned
};

inline int decode_input_next(DecodeInput *in)
{
    if (!in->whole)
        return getc_unlocked(in->stream);
    if (in->at == in->length) {
        in->length = fread_unlocked(in->block, 1, DECODE_BLOCK, in->stream);
        in->at = 0;
        if (in->length == 0)
            return EOF;
    }
    return in->block[in->at++];
}

// Decodes text that nothing follows, whose last group may come without
// its '=' padding (two or three digits); a lone digit is "truncated input".
void decode_last_groups(const char *text, FILE *output)
{
    char decoded[CHUNK / 4 * 3 + 2];
    DecodeStop stop;
    char *end = decode_groups(decoded, text, &stop);
    if (stop.pending == 1)
        msg_die_text("truncated input");
    if (stop.pending) {
        char group[5] = "====";
        int digits = 0;
        for (const char *q = stop.rest; digits < stop.pending; q++)
            if (digit_value(static_cast<unsigned char>(*q)) >= 0)
                group[digits++] = *q;
        end = decode_groups(end, group, &stop);
    }
    fwrite_unlocked(decoded, 1, size_t(end - decoded), output);
}

}  // namespace

bool b64_decode_stream(FILE *input, FILE *output, int flags)
{
    const int end_char = flags & 0xff;
    static DecodeInput in;
    in.stream = input;
    in.whole = flags == B64_NO_END_CHAR;
    in.at = in.length = 0;
    if (in.whole && !in.block)
        in.block = static_cast<unsigned char *>(mem_alloc_pages_or_die(DECODE_BLOCK));
    char chunk[CHUNK + 1];
    char decoded[CHUNK / 4 * 3];
    size_t have = 0;
    bool ended = false;
    for (;;) {
        // Carried from the chunk before: an incomplete group, or the text
        // after a '='.
        const size_t carried = have;
        bool chunk_ended = false;
        while (!ended && !chunk_ended && have < CHUNK) {
            if (in.whole && in.at < in.length) {
                // A run of characters up to a separator, in one piece.
                const unsigned char *p = in.block + in.at;
                const size_t room = CHUNK - have;
                const unsigned char *limit =
                    p + (in.length - in.at < room ? in.length - in.at : room);
                const unsigned char *q = p;
                while (q < limit && *q > ' ' && *q != 0x7f)
                    q++;
                memcpy(chunk + have, p, size_t(q - p));
                have += size_t(q - p);
                in.at += size_t(q - p);
                if (q < limit) {
                    in.at++;  // the separator ends the chunk
                    chunk_ended = true;
                }
                continue;
            }
            const int c = decode_input_next(&in);
            if (c == EOF && ferror(input))
                msg_die_errno_text("read error");
            if (c == EOF || (end_char != B64_NO_END_CHAR && c == end_char)) {
                ended = true;
                break;
            }
            if (c <= ' ' || c == 0x7f)
                break;
            chunk[have++] = char(c);
        }
        chunk[have] = '\0';
        if ((flags & B64_STOP_AT_EQUALS_LINE) && strcmp(chunk + carried, "====") == 0) {
            // What came before the "====" line ends the body: its last group
            // may lack the '=' padding.
            chunk[carried] = '\0';
            decode_last_groups(chunk, output);
            return true;
        }
        DecodeStop stop;
        const char *end = decode_groups(decoded, chunk, &stop);
        fwrite_unlocked(decoded, 1, size_t(end - decoded), output);

        // Carry what is left into the next chunk: after a '=' the rest of
        // this one; else only the digits of the incomplete group (and a '='
        // after two of them, which the next chunk may complete).
        const char *rest = stop.rest;
        if (stop.at_equals) {
            have = strlen(rest);
            memmove(chunk, rest, have);
        } else {
            const size_t rest_length = strlen(rest);
            const bool equals_last = rest_length && rest[rest_length - 1] == '=';
            size_t kept = 0;
            for (const char *q = rest; *q; q++)
                if (digit_value(static_cast<unsigned char>(*q)) >= 0)
                    chunk[kept++] = *q;
            if (stop.pending == 2 && equals_last)
                chunk[kept++] = '=';
            have = kept;
        }
        if (ended && (!stop.at_equals || have == 0)) {
            if (stop.pending)
                msg_die_text("truncated input");
            return false;
        }
    }
}
