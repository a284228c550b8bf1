// Number parsing and number formatting.
//
// The _or_die parsers take the whole text: anything that is not a number
// of the type ends the applet with "invalid number '%s'", a number outside
// the range with "number %s is not in MIN..MAX range".  The _errno parsers
// never print: they report through errno.  The formatters write sizes with
// binary unit letters and plain decimal numbers.
#pragma once

#include <cstddef>
#include <cstdint>

// One row of a unit-suffix table.  A table ends with a row whose
// multiplier is 0.  The rest of the text after the digits must equal one
// row's name (first match wins; an empty name matches an empty rest); an
// empty rest that no row names counts once.
struct UnitSuffix {
    char name[4];
    uint32_t multiplier;
};

// ---- Dying parsers: the engines -------------------------------------------

// Unsigned: no leading blank, '+' or '-'.  Signed: one optional sign; the
// type's minimum is accepted.  suffixes may be NULL (then the digits must
// end the text).
uint64_t num_parse_u64_base_range_sfx_or_die(const char *text, int base, uint64_t min,
                                             uint64_t max, const UnitSuffix *suffixes);
int64_t num_parse_i64_base_range_sfx_or_die(const char *text, int base, int64_t min,
                                            int64_t max, const UnitSuffix *suffixes);
uint32_t num_parse_u32_base_range_sfx_or_die(const char *text, int base, uint32_t min,
                                             uint32_t max, const UnitSuffix *suffixes);
int32_t num_parse_i32_base_range_sfx_or_die(const char *text, int base, int32_t min,
                                            int32_t max, const UnitSuffix *suffixes);

// ---- Dying parsers: front ends (base 10, full range, no suffixes unless
// named) ----------------------------------------------------------------------

inline uint64_t num_parse_u64_base_range_or_die(const char *text, int base, uint64_t min,
                                                uint64_t max)
{
    return num_parse_u64_base_range_sfx_or_die(text, base, min, max, nullptr);
}
inline uint64_t num_parse_u64_base_sfx_or_die(const char *text, int base,
                                              const UnitSuffix *suffixes)
{
    return num_parse_u64_base_range_sfx_or_die(text, base, 0, UINT64_MAX, suffixes);
}
inline uint64_t num_parse_u64_base_or_die(const char *text, int base)
{
    return num_parse_u64_base_range_sfx_or_die(text, base, 0, UINT64_MAX, nullptr);
}
inline uint64_t num_parse_u64_range_sfx_or_die(const char *text, uint64_t min, uint64_t max,
                                               const UnitSuffix *suffixes)
{
    return num_parse_u64_base_range_sfx_or_die(text, 10, min, max, suffixes);
}
inline uint64_t num_parse_u64_range_or_die(const char *text, uint64_t min, uint64_t max)
{
    return num_parse_u64_base_range_sfx_or_die(text, 10, min, max, nullptr);
}
inline uint64_t num_parse_u64_sfx_or_die(const char *text, const UnitSuffix *suffixes)
{
    return num_parse_u64_base_range_sfx_or_die(text, 10, 0, UINT64_MAX, suffixes);
}
inline uint64_t num_parse_u64_or_die(const char *text)
{
    return num_parse_u64_base_range_sfx_or_die(text, 10, 0, UINT64_MAX, nullptr);
}

inline int64_t num_parse_i64_base_range_or_die(const char *text, int base, int64_t min,
                                               int64_t max)
{
    return num_parse_i64_base_range_sfx_or_die(text, base, min, max, nullptr);
}
inline int64_t num_parse_i64_base_or_die(const char *text, int base)
{
    return num_parse_i64_base_range_sfx_or_die(text, base, INT64_MIN, INT64_MAX, nullptr);
}
inline int64_t num_parse_i64_range_sfx_or_die(const char *text, int64_t min, int64_t max,
                                              const UnitSuffix *suffixes)
{
    return num_parse_i64_base_range_sfx_or_die(text, 10, min, max, suffixes);
}
inline int64_t num_parse_i64_range_or_die(const char *text, int64_t min, int64_t max)
{
    return num_parse_i64_base_range_sfx_or_die(text, 10, min, max, nullptr);
}
inline int64_t num_parse_i64_sfx_or_die(const char *text, const UnitSuffix *suffixes)
{
    return num_parse_i64_base_range_sfx_or_die(text, 10, INT64_MIN, INT64_MAX, suffixes);
}
inline int64_t num_parse_i64_or_die(const char *text)
{
    return num_parse_i64_base_range_sfx_or_die(text, 10, INT64_MIN, INT64_MAX, nullptr);
}

inline uint32_t num_parse_u32_base_range_or_die(const char *text, int base, uint32_t min,
                                                uint32_t max)
{
    return num_parse_u32_base_range_sfx_or_die(text, base, min, max, nullptr);
}
inline uint32_t num_parse_u32_base_sfx_or_die(const char *text, int base,
                                              const UnitSuffix *suffixes)
{
    return num_parse_u32_base_range_sfx_or_die(text, base, 0, UINT32_MAX, suffixes);
}
inline uint32_t num_parse_u32_base_or_die(const char *text, int base)
{
    return num_parse_u32_base_range_sfx_or_die(text, base, 0, UINT32_MAX, nullptr);
}
inline uint32_t num_parse_u32_range_sfx_or_die(const char *text, uint32_t min, uint32_t max,
                                               const UnitSuffix *suffixes)
{
    return num_parse_u32_base_range_sfx_or_die(text, 10, min, max, suffixes);
}
inline uint32_t num_parse_u32_range_or_die(const char *text, uint32_t min, uint32_t max)
{
    return num_parse_u32_base_range_sfx_or_die(text, 10, min, max, nullptr);
}
inline uint32_t num_parse_u32_sfx_or_die(const char *text, const UnitSuffix *suffixes)
{
    return num_parse_u32_base_range_sfx_or_die(text, 10, 0, UINT32_MAX, suffixes);
}
inline uint32_t num_parse_u32_or_die(const char *text)
{
    return num_parse_u32_base_range_sfx_or_die(text, 10, 0, UINT32_MAX, nullptr);
}

inline int32_t num_parse_i32_base_range_or_die(const char *text, int base, int32_t min,
                                               int32_t max)
{
    return num_parse_i32_base_range_sfx_or_die(text, base, min, max, nullptr);
}
inline int32_t num_parse_i32_base_or_die(const char *text, int base)
{
    return num_parse_i32_base_range_sfx_or_die(text, base, INT32_MIN, INT32_MAX, nullptr);
}
inline int32_t num_parse_i32_range_sfx_or_die(const char *text, int32_t min, int32_t max,
                                              const UnitSuffix *suffixes)
{
    return num_parse_i32_base_range_sfx_or_die(text, 10, min, max, suffixes);
}
inline int32_t num_parse_i32_range_or_die(const char *text, int32_t min, int32_t max)
{
    return num_parse_i32_base_range_sfx_or_die(text, 10, min, max, nullptr);
}
inline int32_t num_parse_i32_sfx_or_die(const char *text, const UnitSuffix *suffixes)
{
    return num_parse_i32_base_range_sfx_or_die(text, 10, INT32_MIN, INT32_MAX, suffixes);
}
inline int32_t num_parse_i32_or_die(const char *text)
{
    return num_parse_i32_base_range_sfx_or_die(text, 10, INT32_MIN, INT32_MAX, nullptr);
}

// 0..2147483647 (the option parser's numeric arguments).
inline int num_parse_nonneg_int_or_die(const char *text)
{
    return int(num_parse_u32_base_range_sfx_or_die(text, 10, 0, INT32_MAX, nullptr));
}
// 0..65535 (ports and other 16-bit values).
inline uint16_t num_parse_u16_or_die(const char *text)
{
    return uint16_t(num_parse_u32_base_range_sfx_or_die(text, 10, 0, UINT16_MAX, nullptr));
}

// ---- Errno parsers ----------------------------------------------------------
// The text must start with a digit or letter (after one '-' for the signed
// ones).  Clean end: errno 0 and the value.  Stopped at another character:
// errno EINVAL and the value converted so far (*end points there).  A digit
// or letter left over, no digits, or overflow: errno ERANGE and all ones.
// end may be NULL.

uint64_t num_parse_u64_errno(const char *text, char **end, int base);
int64_t num_parse_i64_errno(const char *text, char **end, int base);
uint32_t num_parse_u32_errno(const char *text, char **end, int base);
int32_t num_parse_i32_errno(const char *text, char **end, int base);

// ---- Formatters -------------------------------------------------------------

// A size for people: "0", "1023", "1.5K", "1024.0K"...  The value counts
// blocks of block_size bytes when block_size is 2 or more.  A display_unit
// other than 0 prints the rounded number of such units.  block_size 0
// drops the tenth ("2K" for 1536).  The text lives in the auto-free ring:
// it stays valid until four more ring texts are made; never free it.
const char *num_format_human_size(uint64_t value, uint64_t block_size, uint64_t display_unit);

// Fixed-width sizes: exactly 5 (or 4) characters, no terminator; returns
// output + 5 (or + 4).  units[n] is the letter after n divisions by 1024
// (units[0] is never used), e.g. " KMGTPEZY".
char *num_format_scaled_5col(uint64_t value, char *output, const char *units);
char *num_format_scaled_4col(uint64_t value, char *output, const char *units);

// Decimal digits without leading zeros ("0" for 0), at most size - 1
// characters (the leading ones), no terminator; returns the end.  The
// signed one writes '-' first for negatives.
char *str_put_unsigned_digits(uint32_t value, char *buffer, size_t size);
char *str_put_signed_digits(int32_t value, char *buffer, size_t size);

// The decimal text of value in one shared 12-byte static buffer,
// overwritten by the next call of either.
char *str_from_unsigned(uint32_t value);
char *str_from_signed(int32_t value);
