// Base64 and uuencode encoding and base64 decoding.
#include "base64.h"

#include <cstdint>
#include <cstring>

#include "messages.h"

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

int digit_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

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

void b64_decode_stream(FILE *input, FILE *output, int flags)
{
    const int end_char = flags & 0xff;
    constexpr size_t CHUNK = 80;
    char chunk[CHUNK + 1];
    char decoded[CHUNK / 4 * 3];
    size_t have = 0;
    bool ended = false;
    for (;;) {
        while (!ended && have < CHUNK) {
            const int c = getc(input);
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
        if ((flags & B64_STOP_AT_EQUALS_LINE) && strcmp(chunk, "====") == 0)
            return;
        DecodeStop stop;
        const char *end = decode_groups(decoded, chunk, &stop);
        fwrite(decoded, 1, size_t(end - decoded), output);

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
            return;
        }
    }
}
