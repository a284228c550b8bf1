// The dump engine behind hexdump and xxd.  The caller describes each
// output line with format groups of printf-like units; the engine reads
// the inputs as one stream, in blocks the size of the largest group,
// prints every block through every group, and folds runs of identical
// blocks into one "*" line.
//
// A format group is a text of units separated by white space, each an
// optional iteration count, an optional '/' and byte count, and a text in
// double quotes (backslash escapes decoded).  Conversions in a unit's text:
//
//   %_ad %_ao %_ax   the address of the data at this point
//   %_Ad %_Ao %_Ax   the address after the last byte, printed once at the end
//   %_c              the byte, its C escape (\0 \a \b \f \n \r \t \v) or %03o
//   %_p              the byte when printable, else '.'
//   %_u              the byte, its control name (nul..us, del) or its hex
//   %c               the raw byte
//   %d %i            signed integer of 1, 2, 4 (default) or 8 bytes
//   %o %u %x %X      unsigned integer of 1, 2, 4 (default) or 8 bytes
//   %e %E %f %g %G   floating point of 4 or 8 (default) bytes
//   %s               string of the precision's or the unit's byte count
//
// with the flags "#-+ 0", a width and a precision.  Integers are read in
// the machine's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

// Duplicate-line modes.
constexpr uint32_t DUMP_SHOW_ALL = 0;      // print every block
constexpr uint32_t DUMP_FOLD_REPEATS = 2;  // "*" once for a run of repeated blocks

enum DumpKind : uint8_t {
    DUMP_TEXT,          // literal text only
    DUMP_ADDRESS,       // %_a
    DUMP_END_ADDRESS,   // %_A
    DUMP_NAMED_CHAR,    // %_c
    DUMP_PRINTABLE,     // %_p
    DUMP_CONTROL_NAME,  // %_u
    DUMP_CHAR,          // %c
    DUMP_SIGNED,        // %d %i
    DUMP_UNSIGNED,      // %o %u %x %X
    DUMP_FLOAT,         // %e %E %f %g %G
    DUMP_STRING,        // %s
};

// One conversion with the literal text around it.
struct DumpPrintUnit {
    DumpPrintUnit *next;
    DumpKind kind;
    bool trailing_blank;    // the unit's last repetition drops text's last character
    uint32_t byte_count;    // bytes of data the conversion takes
    int pad_width;          // field width kept when the data has run out
    char *lead;             // literal text before the conversion, or NULL
    char *conversion;       // printf text of the conversion alone ("%08llx"), or NULL
    char *conversion_char;  // its last character, which the character kinds swap
    char *text;             // literal text after the conversion ("%%" decoded)
    size_t text_length;
    // A conversion printed without printf: the number of zero-padded hex
    // digits of "%0Nllx", or -1 for the plain "%c" of %_p; 0 for printf.
    int8_t direct;
};

// Unit flags.
constexpr uint32_t DUMP_UNIT_REPEAT_GIVEN = 1;  // the unit carried an iteration count

struct DumpFormatUnit {
    DumpFormatUnit *next;
    DumpPrintUnit *print_units;
    uint32_t flags;
    uint32_t repeat;      // 1 unless given
    uint32_t byte_count;  // given after '/', 0 to take it from the conversions
    char *text;           // the quoted text, escapes decoded
};

// Group flags.
constexpr uint32_t DUMP_GROUP_END_ADDRESS = 1;  // printed once, after the input ends

struct DumpGroup {
    DumpGroup *next;
    DumpFormatUnit *units;
    uint64_t byte_count;  // bytes of one pass
    uint32_t flags;
};

// Zero-filled heap record from dump_job_new; never freed.  The caller sets
// the first four fields; the rest is the engine's.
struct DumpJob {
    uint64_t skip;            // bytes to skip at the start of the input
    int32_t length;           // bytes to dump at most, -1 for all
    uint32_t duplicate_mode;  // DUMP_FOLD_REPEATS or DUMP_SHOW_ALL
    int64_t address_offset;   // added to every address printed
    DumpGroup *groups;

    // Engine state.
    uint64_t address;          // input offset of the current block
    uint64_t bytes_read;       // data bytes dumped (skipped ones not counted)
    const char *const *next_file;
    const char *file_name;     // the open input, for messages
    int fd;                    // the open input, -1 between inputs
    int status;                // 1 once an input failed
    uint64_t skip_left;
    int64_t length_left;       // -1: no limit
    uint32_t block_size;
    bool prepared;
    bool have_previous;        // previous holds the last block printed
    bool run_marked;           // "*" printed for the current run of repeats
    unsigned char *block;      // current block
    unsigned char *previous;   // block printed before it
    char *string_buffer;       // NUL-terminated copy for %s
    // Read ahead from the open input: input[input_at, input_length).
    unsigned char *input;
    size_t input_at, input_length;
};

DumpJob *dump_job_new();
// Appends one format group; a malformed text dies "bad format {%s}".
void dump_job_add_format_or_die(DumpJob *job, const char *format);
// Dumps the files (NULL or an empty list, and "-", mean standard input).
// Returns 1 when an input could not be opened or read, else 0.  A bad
// conversion in the formats dies.
int dump_job_run(DumpJob *job, const char *const *files);
