// Unicode for display and the visible renderings of bytes.
#include "unicode.h"

#include <cstdlib>
#include <cstring>

#include "strutil.h"
#include "wrappers.h"
#include <initializer_list>

// Converts between bytes and code points, classifies characters, and makes text or single bytes
// printable. uni_state holds the decision between UTF-8 and single-byte text; uni_detect_from_env
// takes it from the environment while it is still undecided, and the conversions, counts and
// printable copies follow it. The copies and uni_display_width share printable_form, so a measured
// width matches the copy that would be made. The two byte renderers at the end do not look at the
// state.
int uni_state;

void uni_check_locale_name(const char *text)
{
    const bool utf8 = text && (strstr(text, ".utf") || strstr(text, ".UTF"));
    uni_state = utf8 ? UNI_ON : UNI_OFF;
}

void uni_detect_from_env()
{
    if (uni_state != UNI_UNDECIDED)
        return;
    // An empty variable counts as unset, as it does for the C library.
    const char *name = nullptr;
    // The first variable that is not empty decides alone: LC_ALL=C with LANG=en_US.UTF-8 gives
    // UNI_OFF.
    for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *value = getenv(variable);
        if (value && *value) {
            name = value;
            break;
        }
    }
    uni_check_locale_name(name);
}

// ---- UTF-8 ------------------------------------------------------------------

int uni_encode_utf8(char *output, uint32_t code_point)
{
    code_point &= 0x7FFFFFFF;
    if (code_point < 0x80) {
        output[0] = char(code_point);
        return 1;
    }
    int length = 2;
    // A sequence of n bytes holds 5n + 1 bits. 0x20AC is above the 11 bits of two bytes and within
    // the 16 of three, so it becomes E2 82 AC. The mask above keeps the value to 31 bits, which
    // six bytes hold; no NUL is added.
    while (length < 6 && code_point >= (uint32_t(1) << (5 * length + 1)))
        length++;
    // Lead byte: length one-bits, a zero, then the top bits.
    for (int i = length - 1; i > 0; i--) {
        output[i] = char(0x80 | (code_point & 0x3F));
        code_point >>= 6;
    }
    output[0] = char((0xFF00 >> length) | code_point);
    return length;
}

const char *uni_decode_utf8(UniChar *code_point, const char *text)
{
    auto p = reinterpret_cast<const unsigned char *>(text);
    const unsigned lead = *p++;
    if (lead < 0x80) {
        *code_point = UniChar(lead);
        return reinterpret_cast<const char *>(p);
    }
    *code_point = -1;
    if (lead < 0xC0 || lead >= 0xFE)  // stray continuation, or no such lead
        return reinterpret_cast<const char *>(p);
    int more = 1;
    // Each further one-bit in the lead adds a continuation byte, and the mask keeps the bits below
    // them. Lead E2 gives more = 2 and value = 2.
    while (more < 5 && (lead & (0x40 >> more)))
        more++;
    uint32_t value = lead & (0x3F >> more);
    for (; more > 0; more--) {
        // A bad continuation (a NUL included) is left for the next call.
        if ((*p & 0xC0) != 0x80)
            return reinterpret_cast<const char *>(p);
        value = (value << 6) | (*p++ & 0x3F);
    }
    // Multi-byte forms of ASCII are refused: C0 AF decodes to 0x2F and leaves *code_point at -1,
    // though both bytes are consumed.
    if (value >= 0x80)
        *code_point = UniChar(value);
    return reinterpret_cast<const char *>(p);
}

int uni_wide_char_to_multibyte(char *output, UniChar code_point)
{
    if (code_point < 0) {
        output[0] = '?';
        return 1;
    }
    if (uni_is_on())
        return uni_encode_utf8(output, uint32_t(code_point));
    output[0] = char(code_point);
    return 1;
}

size_t uni_wide_to_multibyte(char *output, const UniChar *wide, size_t size)
{
    size_t stored = 0;
    for (;; wide++) {
        char bytes[6];
        const int length = uni_wide_char_to_multibyte(bytes, *wide);
        // Only whole characters are stored. With size 3, an a followed by 0x20AC in UTF-8 stores
        // one byte and returns 1, without a NUL; the terminator is written only when it fits and
        // is never counted.
        if (size - stored < size_t(length))
            return stored;
        memcpy(output + stored, bytes, size_t(length));
        if (*wide == 0)
            return stored;
        stored += size_t(length);
    }
}

int uni_multibyte_to_wide(UniChar *output, const char *text, size_t max)
{
    size_t count = 0;
    while (count < max) {
        UniChar c;
        const char *next;
        if (uni_is_on()) {
            next = uni_decode_utf8(&c, text);
            if (c < 0)
                return -1;
        } else {
            c = static_cast<unsigned char>(*text);
            next = text + 1;
        }
        if (output)
            output[count] = c;
        // The NUL is stored but not counted; when max is reached first, output has no terminator.
        if (c == 0)
            break;
        count++;
        text = next;
    }
    return int(count);
}

// ---- Classes ------------------------------------------------------------------

int uni_char_width(UniChar code_point)
{
    if (code_point == 0)
        return 0;
    // Code points from 768 up count as unprintable here, so printable_form shows them as a single
    // ?.
    if (code_point < 32 || (code_point >= 127 && code_point < 160) || code_point >= 768)
        return -1;
    return 1;
}

bool uni_is_space(UniChar c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool uni_is_alnum(UniChar c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool uni_is_punct(UniChar c) { return c > ' ' && c < 127 && !uni_is_alnum(c); }

size_t uni_char_count(const char *text)
{
    if (uni_is_on()) {
        // The count has no limit here, and text that does not decode as UTF-8 falls back to its
        // byte length.
        const int count = uni_multibyte_to_wide(nullptr, text, size_t(-1));
        if (count >= 0)
            return size_t(count);
    }
    return strlen(text);
}

// ---- Printable copies -----------------------------------------------------------

namespace {

bool is_printable_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// The printable form of text into output (NULL: only measure).  output
// needs strlen(text) + (pad ? columns : 0) + 1 bytes: a kept character
// is copied as it came, and '?' replaces at least one byte.
void printable_form(char *output, TextWidthStats *stats, const char *text, size_t columns,
                    bool pad)
{
    size_t bytes = 0, characters = 0;
    auto put = [&](const char *from, size_t length) {
        if (output)
            memcpy(output + bytes, from, length);
        bytes += length;
        characters++;
    };
    while (*text && characters < columns) {
        if (!uni_is_on()) {
            if (is_printable_ascii(static_cast<unsigned char>(*text)))
                put(text, 1);
            else
                put("?", 1);
            text++;
            continue;
        }
        UniChar c;
        const char *next = uni_decode_utf8(&c, text);
        // A multi-byte character or broken sequence becomes one ?, so the copy can be shorter than
        // text. Every kept character is one column wide, which is why characters also serves as
        // the column count.
        if (c < 0 || uni_char_width(c) != 1)
            put("?", 1);
        else
            put(text, size_t(next - text));
        text = next;
    }
    // Padding needs a real column limit; callers that pass size_t(-1) for no limit leave pad off.
    if (pad) {
        while (characters < columns)
            put(" ", 1);
    }
    if (output)
        output[bytes] = '\0';
    if (stats) {
        stats->bytes = uint32_t(bytes);
        stats->characters = uint32_t(characters);
        stats->columns = uint32_t(characters);
    }
}

}  // namespace

char *uni_printable_convert(TextWidthStats *stats, const char *text, size_t columns, bool pad)
{
    size_t size = strlen(text) + 1;
    if (pad)
        size += columns;
    char *output = static_cast<char *>(mem_alloc_or_die(size));
    printable_form(output, stats, text, columns, pad);
    return output;
}

char *uni_printable_copy_stats(TextWidthStats *stats, const char *text)
{
    return uni_printable_convert(stats, text, size_t(-1), false);
}

char *uni_printable_padded_to_columns(const char *text, size_t columns)
{
    return uni_printable_convert(nullptr, text, columns, true);
}

const char *str_printable_autofree_stats(TextWidthStats *stats, const char *text)
{
    const char *p = text;
    while (is_printable_ascii(static_cast<unsigned char>(*p)))
        p++;
    // Plain ASCII needs no copy: the result is then text itself and lives no longer than it does.
    if (*p == '\0') {
        if (stats)
            stats->bytes = stats->characters = stats->columns = uint32_t(p - text);
        return text;
    }
    return str_autofree_keep(uni_printable_copy_stats(stats, text));
}

const char *str_printable_autofree(const char *text)
{
    return str_printable_autofree_stats(nullptr, text);
}

size_t uni_display_width(const char *text)
{
    TextWidthStats stats;
    printable_form(nullptr, &stats, text, size_t(-1), false);
    return stats.columns;
}

// ---- Visible bytes ------------------------------------------------------------

void str_render_byte_visible(unsigned byte, char *output, unsigned flags)
{
    // The longest result is M-^? for 0xFF, so output needs 5 bytes with the NUL.
    byte &= 0xff;
    // Tab and newline are judged before the high bit is stripped, so 0x89
    // and 0x8a come out as "M-^I" and "M-^J".
    if (byte == '\n') {
        if (flags & VISIBLE_NEWLINE_DOLLAR)
            *output++ = '$';
    } else if (byte != '\t' || (flags & VISIBLE_TAB_CARET)) {
        if (byte >= 128) {
            *output++ = 'M';
            *output++ = '-';
            byte -= 128;
        }
        if (byte < 32 || byte == 127) {
            *output++ = '^';
            // Flipping bit 6 maps 1 to A and 127 to ?.
            byte ^= 0x40;
        }
    }
    *output++ = char(byte);
    *output = '\0';
}

void stdio_put_char_visibly(unsigned ch, FILE *stream)
{
    // Bit 8 asks for the M- form: 0x181 prints M-^A. Without it a byte from 0x80 up goes out
    // unchanged, except 0x9b.
    if (ch & 0x100) {
        ch &= 0xff;
        if (ch >= 0x80) {
            fputs("M-", stream);
            ch -= 0x80;
        }
    } else if (ch == 0x9b) {
        fputs("^{", stream);
        return;
    }
    if (ch < 0x20) {
        putc('^', stream);
        ch += 0x40;
    } else if (ch == 0x7f) {
        putc('^', stream);
        ch = '?';
    }
    putc(int(ch), stream);
}
