#include "numbers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

bool is_blank_char(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_ascii_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

[[noreturn]] void die_invalid(const char *shown) { msg_die("invalid number '%s'", shown); }

[[noreturn]] void die_unsigned_range(const char *shown, uint64_t min, uint64_t max)
{
    msg_die("number %s is not in %llu..%llu range", shown, (unsigned long long)min,
            (unsigned long long)max);
}

// The unsigned engine for both widths (limit is the type's maximum).  shown
// is the argument as the user gave it, digits where the magnitude starts.
uint64_t parse_unsigned(const char *shown, const char *digits, int base, uint64_t min,
                        uint64_t max, const UnitSuffix *suffixes, uint64_t limit)
{
    if (is_blank_char(digits[0]) || digits[0] == '+' || digits[0] == '-')
        die_invalid(shown);

    const int saved_errno = errno;
    errno = 0;
    char *rest;
    uint64_t value = strtoull(digits, &rest, base);
    // Width is checked here rather than trusted to strtoul, whose
    // unsigned long is 64 bits on some hosts and 32 on others.
    if (errno || rest == digits || value > limit)
        die_invalid(shown);
    errno = saved_errno;

    if (suffixes) {
        const UnitSuffix *row = suffixes;
        while (row->multiplier && strcmp(rest, row->name) != 0)
            row++;
        if (row->multiplier) {
            if (value > limit / row->multiplier)
                die_unsigned_range(shown, min, max);
            value *= row->multiplier;
        } else if (*rest) {
            die_invalid(shown);
        }
    } else if (*rest) {
        die_invalid(shown);
    }

    if (value < min || value > max)
        die_unsigned_range(shown, min, max);
    return value;
}

// The signed engine: the magnitude goes through the unsigned one with a
// bound one higher after '-', so the type's minimum fits.
int64_t parse_signed(const char *text, int base, int64_t min, int64_t max,
                     const UnitSuffix *suffixes, uint64_t positive_limit, uint64_t width_limit)
{
    const char *digits = text;
    const bool negative = *digits == '-';
    if (*digits == '-' || *digits == '+')
        digits++;
    const uint64_t bound = positive_limit + (negative ? 1 : 0);
    const uint64_t magnitude = parse_unsigned(text, digits, base, 0, bound, suffixes, width_limit);
    const int64_t value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    if (value < min || value > max)
        msg_die("number %s is not in %lld..%lld range", text, (long long)min, (long long)max);
    return value;
}

// The errno parsers share this: conversion of the magnitude with the
// conversion's own overflow report, then the verdict on what is left.
// limit_neg / limit_pos bound the result (as a magnitude for negatives).
template <typename T>
T parse_errno(const char *text, char **end, int base, bool is_signed, uint64_t limit_pos,
              uint64_t limit_neg)
{
    const char *first = text;
    const bool negative = is_signed && *first == '-';
    if (negative)
        first++;
    if (!is_ascii_alnum(*first)) {
        if (end)
            *end = const_cast<char *>(text);
        errno = ERANGE;
        return T(-1);
    }

    errno = 0;
    char *stop;
    const uint64_t magnitude = strtoull(first, &stop, base);
    if (end)
        *end = stop;
    const bool overflow =
        errno == ERANGE || magnitude > (negative ? limit_neg : limit_pos);
    if (overflow || stop == first || is_ascii_alnum(*stop)) {
        errno = ERANGE;
        return T(-1);
    }
    errno = *stop ? EINVAL : 0;
    return negative ? T(0 - magnitude) : T(magnitude);
}

}  // namespace

// ---- Dying parsers ----------------------------------------------------------

uint64_t num_parse_u64_base_range_sfx_or_die(const char *text, int base, uint64_t min,
                                             uint64_t max, const UnitSuffix *suffixes)
{
    return parse_unsigned(text, text, base, min, max, suffixes, UINT64_MAX);
}

uint32_t num_parse_u32_base_range_sfx_or_die(const char *text, int base, uint32_t min,
                                             uint32_t max, const UnitSuffix *suffixes)
{
    return uint32_t(parse_unsigned(text, text, base, min, max, suffixes, UINT32_MAX));
}

int64_t num_parse_i64_base_range_sfx_or_die(const char *text, int base, int64_t min,
                                            int64_t max, const UnitSuffix *suffixes)
{
    return parse_signed(text, base, min, max, suffixes, INT64_MAX, UINT64_MAX);
}

int32_t num_parse_i32_base_range_sfx_or_die(const char *text, int base, int32_t min,
                                            int32_t max, const UnitSuffix *suffixes)
{
    return int32_t(parse_signed(text, base, min, max, suffixes, INT32_MAX, UINT32_MAX));
}

// ---- Errno parsers ----------------------------------------------------------

uint64_t num_parse_u64_errno(const char *text, char **end, int base)
{
    return parse_errno<uint64_t>(text, end, base, false, UINT64_MAX, 0);
}

int64_t num_parse_i64_errno(const char *text, char **end, int base)
{
    return parse_errno<int64_t>(text, end, base, true, INT64_MAX, uint64_t(INT64_MAX) + 1);
}

uint32_t num_parse_u32_errno(const char *text, char **end, int base)
{
    return parse_errno<uint32_t>(text, end, base, false, UINT32_MAX, 0);
}

int32_t num_parse_i32_errno(const char *text, char **end, int base)
{
    return parse_errno<int32_t>(text, end, base, true, INT32_MAX, uint64_t(INT32_MAX) + 1);
}

// ---- Formatters -------------------------------------------------------------

const char *num_format_human_size(uint64_t value, uint64_t block_size, uint64_t display_unit)
{
    static const char letters[] = "KMGTPEZY";

    if (value == 0)
        return "0";
    if (block_size >= 2)
        value *= block_size;

    char *text;
    if (display_unit) {
        // (value + unit / 2) / unit without the sum overflowing.
        const uint64_t rounded =
            value / display_unit + (value % display_unit + display_unit / 2) / display_unit;
        text = str_format_alloc_or_die("%llu", (unsigned long long)rounded);
    } else {
        unsigned tenth = 0;
        int divisions = 0;
        while (value > 1023) {
            tenth = unsigned(((value % 1024) * 10 + 512) / 1024);
            value /= 1024;
            divisions++;
        }
        if (tenth == 10) {
            value++;
            tenth = 0;
        }
        if (divisions == 0)
            text = str_format_alloc_or_die("%llu", (unsigned long long)value);
        else if (block_size == 0)
            text = str_format_alloc_or_die("%llu%c", (unsigned long long)(value + (tenth >= 5)),
                                           letters[divisions - 1]);
        else
            text = str_format_alloc_or_die("%llu.%u%c", (unsigned long long)value, tenth,
                                           letters[divisions - 1]);
    }
    return str_autofree_keep(text);
}

namespace {

// Right-aligns the decimal digits of value in width columns (blank padded;
// the value must fit).
void put_right_aligned(uint64_t value, char *field, int width)
{
    int i = width;
    do {
        field[--i] = char('0' + value % 10);
        value /= 10;
    } while (value && i > 0);
    while (i > 0)
        field[--i] = ' ';
}

// The fixed-column layout shared by the 5- and 4-column writers: width
// columns of digits up to plain_max, else tenths of binary units.
char *format_scaled(uint64_t value, char *output, const char *units, int width,
                    uint64_t plain_max)
{
    if (value <= plain_max) {
        put_right_aligned(value, output, width);
        return output + width;
    }
    // floor(value * 10 / 1024) without overflowing, then whole 1024ths:
    // nested floors of divisions give the exact quotient.
    uint64_t tenths = value / 1024 * 10 + value % 1024 * 10 / 1024;
    int divisions = 1;
    while (tenths > plain_max) {
        tenths /= 1024;
        divisions++;
    }
    const char letter = units[divisions];
    if (tenths < (plain_max + 1) / 100) {
        // Two (one) digits, the tenth and the letter: " 9.8M", "12.3G".
        put_right_aligned(tenths / 10, output, width - 3);
        output[width - 3] = '.';
        output[width - 2] = char('0' + tenths % 10);
    } else {
        put_right_aligned(tenths / 10, output, width - 1);
    }
    output[width - 1] = letter;
    return output + width;
}

}  // namespace

char *num_format_scaled_5col(uint64_t value, char *output, const char *units)
{
    return format_scaled(value, output, units, 5, 99999);
}

char *num_format_scaled_4col(uint64_t value, char *output, const char *units)
{
    return format_scaled(value, output, units, 4, 9999);
}

char *str_put_unsigned_digits(uint32_t value, char *buffer, size_t size)
{
    if (size < 2)
        return buffer;
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    // The leading digits when the buffer is short.
    size_t room = size - 1;
    for (size_t i = n; i > 0 && room > 0; i--, room--)
        *buffer++ = digits[i - 1];
    return buffer;
}

char *str_put_signed_digits(int32_t value, char *buffer, size_t size)
{
    uint32_t magnitude = uint32_t(value);
    if (value < 0) {
        if (size < 2)
            return buffer;
        *buffer++ = '-';
        size--;
        magnitude = 0 - magnitude;
    }
    return str_put_unsigned_digits(magnitude, buffer, size);
}

namespace {
char decimal_buffer[12];
}

char *str_from_unsigned(uint32_t value)
{
    *str_put_unsigned_digits(value, decimal_buffer, sizeof(decimal_buffer)) = '\0';
    return decimal_buffer;
}

char *str_from_signed(int32_t value)
{
    *str_put_signed_digits(value, decimal_buffer, sizeof(decimal_buffer)) = '\0';
    return decimal_buffer;
}
