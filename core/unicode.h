// Unicode for display: whether text is UTF-8 (decided once per applet from
// the locale variables), conversion between UTF-8 and code points, and
// printable copies of text with one column per character.  Also the
// visible renderings of single bytes (cat -v, ed's l, stty).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One character as a code point; -1 marks an invalid sequence.
using UniChar = int32_t;

enum : int { UNI_UNDECIDED = 0, UNI_OFF = 1, UNI_ON = 2 };
// Process-wide: UNI_UNDECIDED until a locale name decides it.
extern int uni_state;

inline bool uni_is_on() { return uni_state == UNI_ON; }

// On when text contains ".utf" or ".UTF", else off (also for NULL).
void uni_check_locale_name(const char *text);
// While undecided: the first of LC_ALL, LC_CTYPE and LANG that is set and
// not empty decides.
void uni_detect_from_env();

// Length 1..6 of the UTF-8 form of code point (up to 0x7FFFFFFF).
int uni_encode_utf8(char *output, uint32_t code_point);
// Decodes the sequence at text into *code_point and returns the byte after
// it.  A stray continuation byte, a bad continuation or an overlong form
// gives -1; the returned pointer then never passes a NUL.
const char *uni_decode_utf8(UniChar *code_point, const char *text);

// Bytes written: UTF-8 when on, else one byte.
int uni_wide_char_to_multibyte(char *output, UniChar code_point);
// Converts NUL-terminated wide text into at most size bytes; a character is
// stored only when it fits whole.  Stops after storing a NUL or when size
// is used up.  Returns the bytes stored, not counting the NUL.
size_t uni_wide_to_multibyte(char *output, const UniChar *wide, size_t size);
// Converts up to max characters of text (NULL output: only counts).  Stores
// the terminating 0 when it fits.  Returns the characters produced without
// the terminator, or -1 on an invalid UTF-8 sequence.  Off: one per byte.
int uni_multibyte_to_wide(UniChar *output, const char *text, size_t max);

// 0 for NUL; -1 for C0 and C1 controls, DEL and everything from U+0300
// up; 1 otherwise.
int uni_char_width(UniChar code_point);
// ASCII only: code points from 128 up are none of these.
bool uni_is_space(UniChar c);
bool uni_is_alnum(UniChar c);
bool uni_is_punct(UniChar c);

// Characters when on and text is valid UTF-8, else its byte length.
size_t uni_char_count(const char *text);

struct TextWidthStats {
    uint32_t bytes;
    uint32_t characters;
    uint32_t columns;
};

// New heap string for display, one column per character: on, invalid
// sequences and characters that are not exactly one column wide (controls,
// U+0300 and up) become '?'; off, every byte outside 0x20..0x7e does.
// Stops at the NUL or after columns characters; with pad, blanks fill the
// result to columns.  stats (may be NULL) describe the result.
char *uni_printable_convert(TextWidthStats *stats, const char *text, size_t columns, bool pad);
char *uni_printable_copy_stats(TextWidthStats *stats, const char *text);
char *uni_printable_padded_to_columns(const char *text, size_t columns);
// text itself when every byte is 0x20..0x7e, else a printable copy kept in
// the auto-free ring.
const char *str_printable_autofree_stats(TextWidthStats *stats, const char *text);
const char *str_printable_autofree(const char *text);
// Columns of the printable form of text.
size_t uni_display_width(const char *text);

// Flags of str_render_byte_visible.
enum : unsigned { VISIBLE_NEWLINE_DOLLAR = 1, VISIBLE_TAB_CARET = 2 };
// Writes byte in visible form and a NUL into output (5 bytes): "M-" for
// 128..255 (then the low 7 bits), '^' forms for controls and DEL; tab and
// newline stay themselves unless the flags ask for "^I" or "$\n".
void str_render_byte_visible(unsigned byte, char *output, unsigned flags);
// Writes ch (0..255, plus 0x100 to show high bytes as "M-" forms) visibly
// on stream: controls as '^' forms, DEL as "^?", 0x9b as "^{" when high
// bytes go out raw.
void stdio_put_char_visibly(unsigned ch, FILE *stream);
