// od: the bytes of the inputs (read as one stream) in one or more formats
// per line, each line led by the input offset; or the NUL-ended strings of
// the input.  The format engine is od's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// "traditional" has no letter of its own, so it takes the value 0xf0, outside ASCII, and
// OPT_TRADITIONAL must look up the same value.
constexpr char OD_LONG_OPTIONS[] =
    OPT_LONG_REQ_ARG("skip-bytes", "j")
    OPT_LONG_REQ_ARG("address-radix", "A")
    OPT_LONG_REQ_ARG("read-bytes", "N")
    OPT_LONG_REQ_ARG("format", "t")
    OPT_LONG_NO_ARG("output-duplicates", "v")
    OPT_LONG_OPT_ARG("strings", "S")
    OPT_LONG_OPT_ARG("width", "w")
    OPT_LONG_NO_ARG("traditional", "\xf0");

// The options with an argument stand in the order A, N, j, t, S, w. The pointers that od_applet
// passes to the parser follow that same order, so a change here needs the matching change there.
constexpr char OPTIONS[] = "A:N:abcdDfhHiIj:lLoOBt:*vxXsS:w:+:";
enum : OptionMask {
    OPT_A = opt_bit(OPTIONS, 'A'),
    OPT_N = opt_bit(OPTIONS, 'N'),
    OPT_a = opt_bit(OPTIONS, 'a'),
    OPT_b = opt_bit(OPTIONS, 'b'),
    OPT_c = opt_bit(OPTIONS, 'c'),
    OPT_d = opt_bit(OPTIONS, 'd'),
    OPT_D = opt_bit(OPTIONS, 'D'),
    OPT_f = opt_bit(OPTIONS, 'f'),
    OPT_h = opt_bit(OPTIONS, 'h'),
    OPT_H = opt_bit(OPTIONS, 'H'),
    OPT_i = opt_bit(OPTIONS, 'i'),
    OPT_I = opt_bit(OPTIONS, 'I'),
    OPT_j = opt_bit(OPTIONS, 'j'),
    OPT_l = opt_bit(OPTIONS, 'l'),
    OPT_L = opt_bit(OPTIONS, 'L'),
    OPT_o = opt_bit(OPTIONS, 'o'),
    OPT_O = opt_bit(OPTIONS, 'O'),
    OPT_B = opt_bit(OPTIONS, 'B'),
    OPT_t = opt_bit(OPTIONS, 't'),
    OPT_v = opt_bit(OPTIONS, 'v'),
    OPT_x = opt_bit(OPTIONS, 'x'),
    OPT_X = opt_bit(OPTIONS, 'X'),
    OPT_s = opt_bit(OPTIONS, 's'),
    OPT_S = opt_bit(OPTIONS, 'S'),
    OPT_w = opt_bit(OPTIONS, 'w'),
    OPT_TRADITIONAL = opt_bit(OPTIONS, 0xf0, OD_LONG_OPTIONS),
};

// The option letters that stand for a type, in the order their types are
// added (whatever the order on the command line).
struct OdLetterType {
    // May hold several bits: -h and -x share a row, so giving both adds the "x2" format once.
    OptionMask letters;
    const char *type;
};
constexpr OdLetterType OD_LETTER_TYPES[] = {
    {OPT_a, "a"},
    {OPT_b, "oC"},
    {OPT_c, "c"},
    {OPT_d, "u2"},
    {OPT_D, "uI"},
    {OPT_f, "fF"},
    {OPT_h | OPT_x, "x2"},
    {OPT_H | OPT_X, "xI"},
    {OPT_i | OPT_I | OPT_l | OPT_L, "dI"},
    {OPT_o | OPT_B, "o2"},
    {OPT_O, "oI"},
    {OPT_s, "d2"},
};

// Sizes for -N, -j and -S.
constexpr UnitSuffix OD_SIZE_SUFFIXES[] = {
    {"b", 512}, {"k", 1024}, {"m", 1024 * 1024}, {"", 0},
};

// Declared ahead because the printer type takes a pointer to the format and the format holds a
// printer.
struct OdFormat;
using OdPrinter = void (*)(const OdFormat *format, const unsigned char *data, size_t count);

struct OdFormat {
    uint8_t size;        // bytes of one item: 1, 2, 4 or 8
    // print_line relies on this to pad a short last line, so it must agree with what print really
    // writes.
    uint8_t width;       // columns of one item, its leading blank not counted
    OdPrinter print;     // prints the items of count bytes
    // Filled in by parse_type_string for integers and floats; the two character printers ignore it
    // and leave it empty.
    char text[16];       // printf format of one item (" %06llo")
    bool show_text;      // 'z': the bytes as text after the items
};

// The radix picks between the first two modes; a label given with --traditional then turns NONE
// into PAREN and PLAIN into LABEL.
enum OdAddressMode : uint8_t {
    OD_ADDRESS_NONE,    // -A n
    OD_ADDRESS_PLAIN,   // the offset
    OD_ADDRESS_LABEL,   // the offset and the label in parentheses
    OD_ADDRESS_PAREN,   // the label in parentheses alone (-A n with a label)
};

struct OdState {
    int status;                // 1 after any open or read error
    uint32_t string_min;       // -S
    OdFormat *formats;
    size_t format_count;
    OdAddressMode address_mode;
    char address_format[8];    // "%07llo"
    unsigned address_width;    // columns the address part of a line takes
    // Added to an offset to get its label. With skip 16 and label 0 it wraps to 2^64 - 16, and
    // offset 16 plus that wraps back to 0.
    uint64_t label_delta;      // label minus skip (wraps)
    size_t bytes_per_line;
    size_t lcm;                // of the item sizes

    // Input: the stream of files.
    char **next_file;
    const char *file_name;     // the open input, for messages
    int fd;                    // -1 between inputs
    bool used_stdin;
    unsigned char *buffer;     // read-ahead of the open input
    // The unread bytes are those from buffer_start up to but not including buffer_end; equal
    // values mean an empty buffer.
    size_t buffer_start, buffer_end;
    bool limited;              // -N given
    // Goes down when bytes enter the buffer, not when they are handed out, so it can be 0 while
    // buffered bytes still wait.
    uint64_t limit_left;       // bytes -N still allows
};

OdState g_od;

constexpr size_t OD_READ_SIZE = 65536;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- Type strings ----------------------------------------------------------

void print_named_chars(const OdFormat *, const unsigned char *data, size_t count)
{
    // Three characters for each code from 0 to 32, so the name of code c starts at 3 * c. Short
    // names carry a leading blank to keep that spacing.
    static const char names[] =
        "nul" "soh" "stx" "etx" "eot" "enq" "ack" "bel" " bs" " ht" " nl" " vt" " ff" " cr"
        " so" " si" "dle" "dc1" "dc2" "dc3" "dc4" "nak" "syn" "etb" "can" " em" "sub" "esc"
        " fs" " gs" " rs" " us" " sp";
    for (size_t i = 0; i < count; i++) {
        // The top bit is dropped, so 0x8a prints as "nl" just like 0x0a. Code 127 lies outside the
        // table and is handled on its own.
        const unsigned c = data[i] & 0x7f;
        if (c == 127)
            fputs(" del", stdout);
        else if (c > 32)
            printf("   %c", c);
        else
            printf(" %.3s", names + 3 * c);
    }
}

// Each branch writes four columns, matching the width of 3 plus the leading blank set for this
// type. Byte 200, for instance, prints as " 310".
void print_chars(const OdFormat *, const unsigned char *data, size_t count)
{
    // The two strings run in parallel: newline is found at index 3, and letters[3] is 'n'. The
    // search length of 7 leaves out the closing NUL.
    static const char escaped[] = "\a\b\t\n\v\f\r";
    static const char letters[] = "abtnvfr";
    for (size_t i = 0; i < count; i++) {
        const unsigned char c = data[i];
        const char *hit = c ? static_cast<const char *>(memchr(escaped, c, 7)) : nullptr;
        if (c >= 32 && c <= 126)
            printf("   %c", c);
        else if (c == 0)
            fputs("  \\0", stdout);
        else if (hit)
            printf("  \\%c", letters[hit - escaped]);
        else
            printf(" %03o", c);
    }
}

template <typename T>
T load_as(const unsigned char *p)
{
    T value;
    // Copying lets an item start at any address and avoids reading the byte buffer through a
    // pointer of another type.
    memcpy(&value, p, sizeof(value));
    return value;
}

// The item of size bytes at p (machine byte order), sign-extended or not.
long long load_integer(const unsigned char *p, unsigned size, bool sign)
{
    // The value is widened to long long because the integer formats use the "ll" length. The bytes
    // ff ff give -1 when signed and 65535 when not. At 8 bytes the sign flag makes no difference,
    // as the conversion in the format decides how the bits are shown.
    switch (size) {
    case 1: return sign ? (long long)load_as<int8_t>(p) : (long long)load_as<uint8_t>(p);
    case 2: return sign ? (long long)load_as<int16_t>(p) : (long long)load_as<uint16_t>(p);
    case 4: return sign ? (long long)load_as<int32_t>(p) : (long long)load_as<uint32_t>(p);
    default: return load_as<long long>(p);
    }
}

void print_integers(const OdFormat *format, const unsigned char *data, size_t count, bool sign)
{
    // Stops before an incomplete item. dump_lines hands over whole items, having padded the last
    // line with zeros.
    for (size_t i = 0; i + format->size <= count; i += format->size)
        printf(format->text, load_integer(data + i, format->size, sign));
}

// This and print_signed exist to fit the OdPrinter signature, which has no place for the sign
// flag.
void print_unsigned(const OdFormat *format, const unsigned char *data, size_t count)
{
    print_integers(format, data, count, false);
}

void print_signed(const OdFormat *format, const unsigned char *data, size_t count)
{
    print_integers(format, data, count, true);
}

void print_floats(const OdFormat *format, const unsigned char *data, size_t count)
{
    // A 4-byte item is widened to double, so the same "%e" conversion serves both sizes.
    for (size_t i = 0; i + format->size <= count; i += format->size)
        printf(format->text,
               format->size == 4 ? double(load_as<float>(data + i)) : load_as<double>(data + i));
}

OdFormat *new_format()
{
    // The array may move when it grows, so a pointer from an earlier call must not be used after
    // the next one. g_od.formats starts as null, which makes the first call a plain allocation.
    g_od.formats = static_cast<OdFormat *>(
        mem_realloc_or_die(g_od.formats, (g_od.format_count + 1) * sizeof(OdFormat)));
    OdFormat *f = &g_od.formats[g_od.format_count++];
    // Zeroing leaves show_text off until a 'z' is seen.
    memset(f, 0, sizeof(*f));
    return f;
}

// A byte count after a type letter: decimal digits (saturating, the value
// only goes into the message).
unsigned take_size_digits(const char **p)
{
    unsigned value = 0;
    while (is_digit(**p)) {
        // Past 100000000 the value sticks at 1000000000, which fits 32 bits and is no supported
        // size, so the callers reject it. Digits are still consumed to the end.
        value = value > 100000000u ? 1000000000u : value * 10 + unsigned(**p - '0');
        (*p)++;
    }
    return value;
}

// Adds the formats of one type string ("x2", "dIz", "ac"...).
void parse_type_string(const char *types)
{
    const char *p = types;
    // One turn takes one type: a letter, an optional size and an optional 'z'. "dIz" gives one
    // format, "ac" gives two, and an empty string adds none.
    while (*p) {
        const char letter = *p++;
        unsigned size;
        OdFormat *f;
        switch (letter) {
        case 'a':
        case 'c':
            f = new_format();
            f->size = 1;
            f->width = 3;
            f->print = letter == 'a' ? print_named_chars : print_chars;
            break;
        case 'd':
        case 'o':
        case 'u':
        case 'x': {
            // The test of *p comes first because strchr would also match the closing NUL of "CSIL"
            // at the end of the string.
            const char *named = *p ? strchr("CSIL", *p) : nullptr;
            if (named) {
                static const uint8_t sizes[] = {1, 2, 4, 4};
                size = sizes[named - "CSIL"];
                p++;
            } else if (is_digit(*p)) {
                size = take_size_digits(&p);
                // The check also guards the width tables below, which have eight entries and are
                // indexed by size - 1.
                if (size != 1 && size != 2 && size != 4 && size != 8)
                    msg_die("invalid type string '%s'; %u-byte %s type is not supported", types,
                            size, "integral");
            } else {
                size = 4;
            }
            // Columns of the longest value, at index size - 1; the zeros sit at sizes that cannot
            // occur. Two bytes reach 177777 in octal (6), 65535 unsigned (5) and -32768 signed
            // (6).
            static const uint8_t octal_width[] = {3, 6, 0, 11, 0, 0, 0, 22};
            static const uint8_t unsigned_width[] = {3, 5, 0, 10, 0, 0, 0, 20};
            static const uint8_t signed_width[] = {4, 6, 0, 11, 0, 0, 0, 20};
            f = new_format();
            f->size = uint8_t(size);
            switch (letter) {
            case 'x':
                // Two hexadecimal digits per byte: size 2 gives width 4 and the format " %04llx".
                // Hexadecimal and octal are zero-padded, decimal is padded with blanks.
                f->width = uint8_t(2 * size);
                snprintf(f->text, sizeof(f->text), " %%0%ullx", unsigned(f->width));
                break;
            case 'o':
                f->width = octal_width[size - 1];
                snprintf(f->text, sizeof(f->text), " %%0%ullo", unsigned(f->width));
                break;
            case 'u':
                f->width = unsigned_width[size - 1];
                snprintf(f->text, sizeof(f->text), " %%%ullu", unsigned(f->width));
                break;
            default:
                f->width = signed_width[size - 1];
                snprintf(f->text, sizeof(f->text), " %%%ulld", unsigned(f->width));
                break;
            }
            f->print = letter == 'd' ? print_signed : print_unsigned;
            break;
        }
        case 'f': {
            // F means 4 bytes, D and L both mean 8; without a size the default is 8.
            const char *named = *p ? strchr("FDL", *p) : nullptr;
            if (named) {
                size = *named == 'F' ? 4 : 8;
                p++;
            } else if (is_digit(*p)) {
                size = take_size_digits(&p);
                if (size != 4 && size != 8)
                    msg_die("invalid type string '%s'; %u-byte %s type is not supported", types,
                            size, "floating point");
            } else {
                size = 8;
            }
            f = new_format();
            f->size = uint8_t(size);
            // Room for the longest value at the precision below: for 8 bytes a sign, a digit, a
            // point, 15 decimals and "e+308" make 23 columns.
            f->width = size == 4 ? 15 : 23;
            snprintf(f->text, sizeof(f->text), " %%%d.%de", int(f->width), size == 4 ? 7 : 15);
            f->print = print_floats;
            break;
        }
        default:
            msg_die("invalid character '%c' in type string '%s'", letter, types);
        }
        // Placed after the switch so that each type letter can take it. f still points at the
        // format just added, as nothing has grown the array since.
        if (*p == 'z') {
            f->show_text = true;
            p++;
        }
    }
}

// ---- Addresses -------------------------------------------------------------

// Prints an input offset the way the address mode wants it, then sep
// (none when 0).
void print_address(uint64_t address, char sep)
{
    // NONE returns before sep is written, so the closing address of dump_lines leaves no blank
    // line under -A n.
    switch (g_od.address_mode) {
    case OD_ADDRESS_NONE:
        return;
    case OD_ADDRESS_PLAIN:
        printf(g_od.address_format, (unsigned long long)address);
        break;
    // Prints the offset and then falls through to add the label, as in "0000020 (0000000)".
    case OD_ADDRESS_LABEL:
        printf(g_od.address_format, (unsigned long long)address);
        putchar(' ');
        [[fallthrough]];
    case OD_ADDRESS_PAREN:
        putchar('(');
        printf(g_od.address_format, (unsigned long long)(address + g_od.label_delta));
        putchar(')');
        break;
    }
    if (sep)
        putchar(sep);
}

// [+]DIGITS[.][b|B]: octal, hexadecimal after "0x", decimal with the dot;
// 'b' counts 512-byte blocks, 'B' kilobytes.  false when the text is no
// such offset (or does not fit).
bool parse_traditional_offset(const char *text, uint64_t *result)
{
    const char *p = text;
    if (*p == '+')
        p++;
    // Octal unless a "0x" prefix or a dot after the digits says otherwise: "10" is 8, "10." is 10
    // and "0x10" is 16. The dot comes last, so the digits are scanned once ahead to find the base
    // before they are converted.
    int base = 8;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else {
        const char *q = p;
        while (is_digit(*q))
            q++;
        if (*q == '.')
            base = 10;
    }
    uint64_t value = 0;
    const char *digits = p;
    for (;; p++) {
        unsigned digit;
        if (is_digit(*p))
            digit = unsigned(*p - '0');
        else if (base == 16 && ((*p | 0x20) >= 'a' && (*p | 0x20) <= 'f'))
            digit = unsigned((*p | 0x20) - 'a' + 10);
        else
            break;
        // Refuses 8 and 9 in octal, and tests for overflow before multiplying so that value cannot
        // wrap.
        if (digit >= unsigned(base) || value > (UINT64_MAX - digit) / unsigned(base))
            return false;
        value = value * unsigned(base) + digit;
    }
    // "+", "0x" and an empty string have no digits and are refused, which lets od_applet take them
    // as file names.
    if (p == digits)
        return false;
    if (base == 10)
        p++;  // the dot
    uint64_t multiplier = 1;
    // "10b" is 8 * 512 = 4096 and "2.b" is 1024. After "0x" a 'b' has already been read as a
    // digit, so "0x1b" is 27.
    if (*p == 'b' || *p == 'B') {
        multiplier = *p == 'b' ? 512 : 1024;
        p++;
    }
    // Anything left over, as in "10x", makes the text no offset. *result is written only on
    // success.
    if (*p || value > UINT64_MAX / multiplier)
        return false;
    *result = value * multiplier;
    return true;
}

// ---- Inputs ----------------------------------------------------------------

void close_input()
{
    // Standard input stays open here and is closed by od_applet at the end; the test also covers
    // -1, when nothing is open.
    if (g_od.fd > STDIN_FILENO)
        close(g_od.fd);
    g_od.fd = -1;
    g_od.buffer_start = g_od.buffer_end = 0;
}

// Opens the next input that can be opened; false when none is left.
bool open_next_input()
{
    while (char *name = *g_od.next_file) {
        // Moves on before the attempt, so a name that fails is not tried again. Failures set the
        // status and the loop goes on to the next name.
        g_od.next_file++;
        if (strcmp(name, "-") == 0) {
            g_od.fd = STDIN_FILENO;
            g_od.file_name = stdin_name;
            g_od.used_stdin = true;
            if (fd_is_output_file(STDIN_FILENO, stdin_name)) {
                g_od.status = 1;
                continue;
            }
        } else {
            g_od.fd = fd_open_filter_input(name);
            if (g_od.fd < 0) {
                g_od.status = 1;
                continue;
            }
            g_od.file_name = name;
        }
        return true;
    }
    return false;
}

// Skips skip bytes of the combined input; the inputs that end inside the
// skip are passed over.  Dies when the skip runs past them all.
void skip_input(uint64_t skip)
{
    // Skipping 15 bytes over files of 10 and 20 bytes closes the first with 5 left to skip, then
    // seeks to offset 5 in the second. Must run before read_input has buffered anything, since it
    // works on the descriptor directly.
    while (skip) {
        if (g_od.fd < 0 && !open_next_input())
            msg_die_text("can't skip past end of combined input");
        struct stat st;
        if (fstat(g_od.fd, &st) == 0 && S_ISREG(st.st_mode)) {
            // The position may not be 0, as standard input can arrive partly read; only the bytes
            // after it count towards the skip.
            off_t here = lseek(g_od.fd, 0, SEEK_CUR);
            if (here < 0)
                here = 0;
            const uint64_t rest = st.st_size > here ? uint64_t(st.st_size - here) : 0;
            // An exact fit closes the file as well, and the next read opens the one after it.
            if (rest <= skip) {
                skip -= rest;
                close_input();
                continue;
            }
            // If the seek fails, control drops to the loop below, which reads the bytes and throws
            // them away.
            if (lseek(g_od.fd, off_t(here + off_t(skip)), SEEK_SET) >= 0)
                return;
        }
        unsigned char scratch[1024];
        while (skip) {
            // Asks for no more than is left to skip, so the first byte to be dumped stays unread
            // in a pipe.
            const ssize_t got =
                fd_read_retry(g_od.fd, scratch, skip < sizeof(scratch) ? size_t(skip) : sizeof(scratch));
            // The end of the input and a read error both move on to the next one; the outer loop
            // opens it if bytes remain to be skipped.
            if (got <= 0) {
                if (got < 0) {
                    msg_print_error("%s: read error", g_od.file_name);
                    g_od.status = 1;
                }
                close_input();
                break;
            }
            skip -= uint64_t(got);
        }
    }
}

// Reads up to want bytes across the inputs; fewer only at the end of the
// combined input or of the -N limit.  Never reads past the limit, so that
// a descriptor shared with others keeps the rest of its bytes.
size_t read_input(unsigned char *out, size_t want)
{
    size_t got = 0;
    while (got < want) {
        // Buffered bytes go out before the limit is tested, because they were charged to it when
        // read. With -N 20 on a 100-byte file, one read takes 20 bytes and sets limit_left to 0;
        // lines of 16 then get 16 bytes and 4.
        if (g_od.buffer_start < g_od.buffer_end) {
            size_t n = g_od.buffer_end - g_od.buffer_start;
            if (n > want - got)
                n = want - got;
            memcpy(out + got, g_od.buffer + g_od.buffer_start, n);
            g_od.buffer_start += n;
            got += n;
            continue;
        }
        if (g_od.limited && g_od.limit_left == 0)
            break;
        if (g_od.fd < 0 && !open_next_input())
            break;
        size_t ask = OD_READ_SIZE;
        if (g_od.limited && g_od.limit_left < ask)
            ask = size_t(g_od.limit_left);
        const ssize_t n = fd_read_retry(g_od.fd, g_od.buffer, ask);
        // Ending one input does not end the call: the loop opens the next, so a line can hold the
        // end of one file and the start of another.
        if (n <= 0) {
            if (n < 0) {
                msg_print_error("%s: read error", g_od.file_name);
                g_od.status = 1;
            }
            close_input();
            continue;
        }
        g_od.buffer_start = 0;
        g_od.buffer_end = size_t(n);
        if (g_od.limited)
            g_od.limit_left -= uint64_t(n);
    }
    return got;
}

// ---- Output ----------------------------------------------------------------

// One line of count bytes (count a multiple of every item size) at address,
// in every format.
void print_line(uint64_t address, const unsigned char *data, size_t count)
{
    for (size_t i = 0; i < g_od.format_count; i++) {
        const OdFormat *f = &g_od.formats[i];
        // The address leads the first format's line; the lines of the other formats get blanks of
        // the same width, so the items stay aligned.
        if (i == 0)
            print_address(address, 0);
        else
            printf("%*s", int(g_od.address_width), "");
        f->print(f, data, count);
        if (f->show_text) {
            // Blanks where the items of a short last line would be.
            const size_t missing = (g_od.bytes_per_line - count) / f->size;
            // The extra 1 is the leading blank of an item. With 16 bytes per line, "x2z" and 6
            // bytes left, 5 items of 5 columns are missing, which makes 25 blanks.
            for (size_t blanks = missing * (f->width + 1u); blanks; blanks--)
                putchar(' ');
            fputs("  >", stdout);
            // count includes the zero padding of a last line, so padding bytes show as dots too.
            for (size_t j = 0; j < count; j++)
                putchar(data[j] >= 32 && data[j] <= 126 ? data[j] : '.');
            putchar('<');
        }
        putchar('\n');
    }
}

void dump_lines(uint64_t address, bool verbose)
{
    const size_t per_line = g_od.bytes_per_line;
    auto *line = static_cast<unsigned char *>(mem_alloc_zeroed_or_die(per_line));
    auto *previous = static_cast<unsigned char *>(mem_alloc_zeroed_or_die(per_line));
    bool have_previous = false, star_printed = false;
    for (;;) {
        const size_t got = read_input(line, per_line);
        if (got == per_line) {
            // Four equal lines in a row print as the first line and a single "*". Only full lines
            // are compared, so a short last piece is printed in any case.
            if (!verbose && have_previous && memcmp(line, previous, per_line) == 0) {
                if (!star_printed)
                    puts("*");
                star_printed = true;
            } else {
                print_line(address, line, per_line);
                star_printed = false;
            }
            // Swapping the buffers keeps the line just read for the next comparison without
            // copying it.
            unsigned char *t = previous;
            previous = line;
            line = t;
            have_previous = true;
            // Moves on for suppressed lines too, so the next printed line shows its true offset.
            address += got;
            continue;
        }
        // read_input comes back short only at the end, so this is the last piece and the loop
        // stops after it.
        if (got > 0) {
            // The last piece, zero-padded to whole items.
            const size_t count = (got + g_od.lcm - 1) / g_od.lcm * g_od.lcm;
            // With lcm 4 and 5 bytes read, count is 8 and three bytes are cleared; the buffer
            // still holds older data there. count fits the buffer because the line length is a
            // multiple of lcm.
            memset(line + got, 0, count - got);
            print_line(address, line, count);
            // Adds the bytes really read, not the padding, so the closing address is the true end
            // of the input.
            address += got;
        }
        break;
    }
    print_address(address, '\n');
    free(line);
    free(previous);
}

// Strings of at least string_min printable bytes that a NUL ends.
void dump_strings(uint64_t address)
{
    // run, length and run_start live outside the read loop, so a string may cross from one chunk
    // into the next.
    size_t capacity = g_od.string_min > 100 ? g_od.string_min : 100;
    auto *run = static_cast<char *>(mem_alloc_or_die(capacity));
    size_t length = 0;
    uint64_t run_start = address;
    unsigned char chunk[4096];
    for (;;) {
        const size_t got = read_input(chunk, sizeof(chunk));
        if (got == 0)
            break;
        for (size_t i = 0; i < got; i++, address++) {
            const unsigned char c = chunk[i];
            if (c >= 32 && c <= 126) {
                if (length == 0)
                    run_start = address;
                if (length == capacity) {
                    // Grows by an eighth plus one, from 100 to 113 for example, so it gets larger
                    // even at small sizes.
                    capacity += capacity / 8 + 1;
                    run = static_cast<char *>(mem_realloc_or_die(run, capacity));
                }
                run[length++] = char(c);
                continue;
            }
            // Only a NUL completes a string. Another unprintable byte, a newline or tab included,
            // drops the run, and so does the end of the input.
            if (c == 0 && length >= g_od.string_min) {
                print_address(run_start, ' ');
                fwrite(run, 1, length, stdout);
                putchar('\n');
            }
            length = 0;
        }
    }
    free(run);
}

// Least common multiple of the item sizes (all powers of two).
size_t sizes_lcm()
{
    // Among powers of two the largest is a multiple of the others, so the maximum is the answer:
    // sizes 1, 4 and 2 give 4.
    size_t lcm = 1;
    for (size_t i = 0; i < g_od.format_count; i++)
        if (g_od.formats[i].size > lcm)
            lcm = g_od.formats[i].size;
    return lcm;
}

}  // namespace

int od_applet(int /*argc*/, char **argv)
{
    memset(&g_od, 0, sizeof(g_od));
    // Set after the clearing, because 0 would stand for an open standard input.
    g_od.fd = -1;

    const char *radix = nullptr, *size_text = nullptr, *skip_text = nullptr;
    const char *strings_text = nullptr;
    ListLink *types = nullptr;
    // Looked at only when OPT_w is set, so 32 is the width for -w without a number.
    int width = 32;
    const OptionMask opts = opt_parse_with_longopts(argv, OPTIONS, OD_LONG_OPTIONS, &radix,
                                                    &size_text, &skip_text, &types,
                                                    &strings_text, &width);
    argv += optind;

    // Addresses.
    char radix_letter = 'o';
    if (opts & OPT_A) {
        // The empty argument is tested first, since strchr would match the NUL that ends "doxn".
        // Only the first letter counts.
        if (!radix[0] || !strchr("doxn", radix[0]))
            msg_die("bad output address radix '%.1s' (must be [doxn])", radix);
        radix_letter = radix[0];
    }
    g_od.address_mode = radix_letter == 'n' ? OD_ADDRESS_NONE : OD_ADDRESS_PLAIN;
    const unsigned digits = radix_letter == 'x' ? 6 : 7;
    // The address is unsigned, so 'd' becomes "%07llu". Mode 'n' gets an octal format as well,
    // which a label printed under -A n uses.
    snprintf(g_od.address_format, sizeof(g_od.address_format), "%%0%ull%c", digits,
             radix_letter == 'd' ? 'u' : radix_letter == 'n' ? 'o' : radix_letter);

    uint64_t skip = 0;
    if (opts & OPT_j)
        skip = num_parse_u64_base_sfx_or_die(skip_text, 0, OD_SIZE_SUFFIXES);
    if (opts & OPT_N) {
        // A flag of its own tells -N 0, which reads nothing, from no limit at all.
        g_od.limited = true;
        g_od.limit_left = num_parse_u64_base_sfx_or_die(size_text, 0, OD_SIZE_SUFFIXES);
    }
    // Stays at 3 when -S is absent or came without a number, which leaves strings_text null.
    g_od.string_min = 3;
    if (strings_text)
        g_od.string_min = num_parse_u32_base_range_sfx_or_die(strings_text, 0, 0, INT32_MAX,
                                                              OD_SIZE_SUFFIXES);

    // Formats: the letters in table order, then the -t types in order.
    for (const OdLetterType &row : OD_LETTER_TYPES)
        if (opts & row.letters)
            parse_type_string(row.type);
    // Comes after the letters, so -t types print below them whatever the order on the command
    // line.
    for (ListLink *t = types; t; t = t->next)
        parse_type_string(static_cast<const char *>(t->data));
    if (g_od.format_count == 0)
        parse_type_string("o2");

    g_od.lcm = sizes_lcm();
    // Item sizes go up to 8, so this gives 16 bytes per line: an lcm of 8 is taken twice, an lcm
    // of 1 sixteen times.
    g_od.bytes_per_line = g_od.lcm < 16 ? g_od.lcm * (16 / g_od.lcm) : g_od.lcm;
    if (opts & OPT_w) {
        // The width must hold whole items of each format; the padding and the printers depend on
        // it. The sign is tested before the cast, which would turn a negative width into a huge
        // one. With 4-byte items -w 10 warns and uses 4.
        if (width > 0 && size_t(width) % g_od.lcm == 0) {
            g_od.bytes_per_line = size_t(width);
        } else {
            msg_print_error("warning: invalid width %u; using %d instead", unsigned(width),
                            int(g_od.lcm));
            g_od.bytes_per_line = g_od.lcm;
        }
    }

    // Operands.
    static char stdin_operand[] = "-";
    static char *standard_input[] = {stdin_operand, nullptr};
    char **files = argv[0] ? argv : standard_input;
    if (opts & OPT_TRADITIONAL) {
        uint64_t offset, label;
        bool have_label = false;
        const int count = int(str_array_length(argv));
        if (count > 3)
            msg_die_text("too many arguments");
        if (count == 1) {
            // An operand that reads as an offset wins over a file name: a lone "10" skips 8 bytes
            // of standard input. Anything else remains a file.
            if (parse_traditional_offset(argv[0], &offset)) {
                skip = offset;
                files = standard_input;
            }
        } else if (count == 2) {
            // Two offsets mean offset and label on standard input; otherwise the first operand is
            // a file and the second must be its offset.
            if (parse_traditional_offset(argv[0], &offset) &&
                parse_traditional_offset(argv[1], &label)) {
                skip = offset;
                have_label = true;
                files = standard_input;
            } else if (parse_traditional_offset(argv[1], &offset)) {
                skip = offset;
                // Cuts the list after the file name, so that open_next_input does not take the
                // offset for a file.
                argv[1] = nullptr;
            } else {
                msg_die("invalid second argument '%s'", argv[1]);
            }
        } else if (count == 3) {
            if (!parse_traditional_offset(argv[1], &offset) ||
                !parse_traditional_offset(argv[2], &label))
                msg_die_text("the last two arguments must be offsets");
            skip = offset;
            have_label = true;
            argv[1] = nullptr;
        }
        if (have_label) {
            // Unsigned subtraction may wrap when the label is smaller than the skip; print_address
            // adds it back with the same wrap.
            g_od.label_delta = label - skip;
            if (g_od.address_mode == OD_ADDRESS_NONE) {
                g_od.address_mode = OD_ADDRESS_PAREN;
                strcpy(g_od.address_format, "%07llo");
            } else {
                g_od.address_mode = OD_ADDRESS_LABEL;
            }
        }
    }
    switch (g_od.address_mode) {
    case OD_ADDRESS_NONE: g_od.address_width = 0; break;
    case OD_ADDRESS_PLAIN: g_od.address_width = digits; break;
    // Two numbers, a blank and two parentheses: 17 columns with 7 digits, 15 with 6. This must
    // match what print_address writes, or the later formats lose their alignment.
    case OD_ADDRESS_LABEL: g_od.address_width = 2 * digits + 3; break;
    case OD_ADDRESS_PAREN: g_od.address_width = 9; break;
    }

    // Keeps the offsets from wrapping: with a limit, the last address is at most skip plus that
    // limit.
    if (g_od.limited && skip > UINT64_MAX - g_od.limit_left)
        msg_die_text("SKIP + SIZE is too large");

    g_od.next_file = files;
    g_od.buffer = static_cast<unsigned char *>(mem_alloc_pages_or_die(OD_READ_SIZE));
    // Opening comes before skipping, so a run in which no input opens ends with status 1 rather
    // than with the message about skipping too far.
    if (!open_next_input())
        return 1;  // nothing could be opened: no output at all
    skip_input(skip);

    // Both start at skip, so addresses count from the start of the combined input. -S ignores the
    // formats set up above.
    if (opts & OPT_S)
        dump_strings(skip);
    else
        dump_lines(skip, opts & OPT_v);
    // An input is still open here when the -N limit stopped the reading before its end.
    close_input();

    // close_input leaves standard input alone, so a late error on it is caught here.
    if (g_od.used_stdin && close(STDIN_FILENO) != 0)
        msg_die_errno_text("standard input");
    // Output is buffered, so a full disk may show up only at this flush; ferror also catches
    // earlier failures.
    if (fflush(stdout) != 0 || ferror(stdout))
        msg_die_text("write error");
    return g_od.status;
}
