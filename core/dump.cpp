// The dump engine: format groups, their preparation into print units, and
// the display loop over the inputs.
#include "dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fdio.h"
#include "messages.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Larger blocks are refused as "out of memory" before any allocation, so
// that no size computation can wrap on a 32-bit machine.
constexpr uint64_t BLOCK_SIZE_LIMIT = 0x3fffffff;
// This is both the size of job->input and the most that fill_block asks for in one read, so the
// two cannot drift apart.
constexpr size_t INPUT_AHEAD = 16384;  // bytes read from an input at a time

// close_input compares file_name with this array by address, not by text, so a real file called
// "stdin" is still closed. Assign this very array when the input is standard input.
const char STDIN_LABEL[] = "stdin";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The range from '\t' to '\r' takes in tab, newline, vertical tab, form feed and carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// No constructor runs: the record starts as zero bytes, so links are null and counts and flags are
// 0. Callers set just the fields that need another value. Use it for plain structs only.
template <typename T>
T *new_zeroed()
{
    return static_cast<T *>(mem_alloc_zeroed_or_die(sizeof(T)));
}

// ---- Format groups ---------------------------------------------------------

// Decimal digits at *p, advanced past them; -1 when there are none or the
// value passes INT32_MAX.
int64_t take_count(const char **p)
{
    // Works on a copy of the pointer, so *p stays where it was when -1 is returned.
    const char *s = *p;
    if (!is_digit(*s))
        return -1;
    int64_t value = 0;
    while (is_digit(*s)) {
        value = value * 10 + (*s++ - '0');
        // Testing after every digit keeps value at or below INT32_MAX before the next
        // multiplication, so the 64-bit arithmetic cannot overflow however long the digit string
        // is.
        if (value > INT32_MAX)
            return -1;
    }
    *p = s;
    return value;
}

[[noreturn]] void die_bad_format(const char *format) { msg_die("bad format {%s}", format); }

}  // namespace

// A length of -1 means no limit, and an fd of -1 means no input is open; zero would be a real
// value for both, so they are set by hand after the zero fill.
DumpJob *dump_job_new()
{
    DumpJob *job = new_zeroed<DumpJob>();
    job->length = -1;
    job->duplicate_mode = DUMP_FOLD_REPEATS;
    job->fd = -1;
    return job;
}

// Parses a list of units, each an optional repeat count, an optional '/' with a byte count, and a
// quoted text. For example, 8/1 "%02x " gives repeat 8, byte_count 1 and the text between the
// quotes. The group is linked to the job only after the whole format has parsed, and at the end of
// the list, so groups print in the order they were added. A blank format still adds a group, one
// without units.
void dump_job_add_format_or_die(DumpJob *job, const char *format)
{
    DumpGroup *group = new_zeroed<DumpGroup>();
    DumpFormatUnit **tail = &group->units;
    const char *p = format;
    for (;;) {
        p = str_skip_blanks(p);
        if (!*p)
            break;
        DumpFormatUnit *unit = new_zeroed<DumpFormatUnit>();
        unit->repeat = 1;
        if (is_digit(*p)) {
            const int64_t count = take_count(&p);
            // A count must be followed by a blank or a '/', so 4"%x" is refused while 4 "%x" and
            // 4/2 "%x" pass.
            if (count < 0 || (!is_space(*p) && *p != '/'))
                die_bad_format(format);
            unit->repeat = uint32_t(count);
            // Lets prepare tell a written count, even a written 1, from the default 1, which it
            // may raise to fill the block.
            unit->flags |= DUMP_UNIT_REPEAT_GIVEN;
            p = str_skip_blanks(p);
        }
        if (*p == '/') {
            p++;
            const int64_t count = take_count(&p);
            if (count < 0 || (!is_space(*p) && *p != '/'))
                die_bad_format(format);
            // A byte count of 0 ends up the same as none, since later code tests this field for
            // nonzero.
            unit->byte_count = uint32_t(count);
            p = str_skip_blanks(p);
        }
        if (*p != '"')
            die_bad_format(format);
        const char *start = ++p;
        // The closing quote is looked for before escapes are decoded, so the first quote ends the
        // text even after a backslash.
        const char *end = strchr(start, '"');
        if (!end)
            die_bad_format(format);
        unit->text = str_dup_n_or_die(start, size_t(end - start));
        // Decodes the copy in place, so the caller's format string is left untouched.
        str_copy_unescaped(unit->text, unit->text);
        p = end + 1;
        *tail = unit;
        tail = &unit->next;
    }
    DumpGroup **link = &job->groups;
    while (*link)
        link = &(*link)->next;
    *link = group;
}

namespace {

// ---- Preparing: print units ------------------------------------------------

// The literal text at *p up to the next conversion, "%%" decoded, as a new
// string; *p is left at the conversion's '%' or at the end.
char *take_literal(const char **p, size_t *length)
{
    // Two passes: the first counts the decoded characters and finds the end, the second copies.
    // With "a%%b%d" the first stops at "%d" with n = 3 and the second yields "a%b". A single '%'
    // at the very end counts as a conversion, which parse_conversion then refuses.
    const char *s = *p;
    size_t n = 0;
    for (; *s && !(s[0] == '%' && s[1] != '%'); n++)
        s += *s == '%' ? 2 : 1;
    char *text = static_cast<char *>(mem_alloc_or_die(n + 1));
    const char *r = *p;
    for (size_t i = 0; i < n; i++) {
        text[i] = *r;
        r += *r == '%' ? 2 : 1;
    }
    text[n] = '\0';
    *p = s;
    *length = n;
    return text;
}

// A width or precision; large values saturate (printf refuses them later).
int take_field_number(const char **p)
{
    int value = 0;
    while (is_digit(**p)) {
        // A digit is added only below 100000000, so the largest result is 99999999 * 10 + 9 =
        // 999999999, which fits an int. Further digits are consumed but ignored. Without any
        // digits the result is 0.
        if (value < 100000000)
            value = value * 10 + (**p - '0');
        (*p)++;
    }
    return value;
}

[[noreturn]] void die_bad_conversion(const char *letters, size_t length)
{
    msg_die("bad conversion character %%%.*s", int(length), letters);
}

// Decides which explicit byte counts a conversion accepts. The readers depend on it: read_unsigned
// treats every size other than 1, 2 and 4 as 8, and print_value treats every float size other than
// 4 as 8. Address conversions read no data, so they fall to the default and accept no count.
bool byte_count_allowed(DumpKind kind, uint32_t count)
{
    switch (kind) {
    case DUMP_NAMED_CHAR:
    case DUMP_PRINTABLE:
    case DUMP_CONTROL_NAME:
    case DUMP_CHAR:
        return count == 1;
    case DUMP_SIGNED:
    case DUMP_UNSIGNED:
        return count == 1 || count == 2 || count == 4 || count == 8;
    case DUMP_FLOAT:
        return count == 4 || count == 8;
    case DUMP_STRING:
        return true;
    default:
        return false;
    }
}

// Parses the conversion after a '%' at *p into pu and advances *p past it.
void parse_conversion(const DumpFormatUnit *unit, DumpPrintUnit *pu, const char **p)
{
    const char *conversion_text = *p;
    const char *s = conversion_text;
    // The test of *s is needed because strchr also finds the terminating NUL, which would carry
    // the loop past the end of the text.
    while (*s && strchr("#-+ 0", *s))
        s++;
    pu->pad_width = take_field_number(&s);
    int precision = 0;
    if (*s == '.') {
        s++;
        precision = take_field_number(&s);
    }
    // Covers flags, width and precision but not the letter, so that this part can be copied
    // unchanged into the rebuilt conversion below.
    const size_t conversion_length = size_t(s - conversion_text);

    const char *letters = s;
    size_t letters_length = 1;
    const char *modifier = "";
    char letter = *s;
    switch (*s) {
    case '_':
        letters_length = 2;
        switch (s[1]) {
        case 'a':
        case 'A':
            // s[2] may be read because s[1] is known to be a letter here. When the text ends after
            // it, only the two characters present are reported.
            if (s[2] != 'd' && s[2] != 'o' && s[2] != 'x')
                die_bad_conversion(letters, s[2] ? 3 : 2);
            letters_length = 3;
            pu->kind = s[1] == 'a' ? DUMP_ADDRESS : DUMP_END_ADDRESS;
            modifier = "ll";
            letter = s[2];
            break;
        case 'c':
            pu->kind = DUMP_NAMED_CHAR;
            letter = 'c';
            break;
        case 'p':
            pu->kind = DUMP_PRINTABLE;
            letter = 'c';
            break;
        case 'u':
            pu->kind = DUMP_CONTROL_NAME;
            letter = 'c';
            break;
        default:
            die_bad_conversion(letters, s[1] ? 2 : 1);
        }
        // Addresses consume no input, so they do not move the position inside the block; the other
        // underscore conversions take one byte.
        pu->byte_count = pu->kind == DUMP_ADDRESS || pu->kind == DUMP_END_ADDRESS ? 0 : 1;
        break;
    case 'c':
        pu->kind = DUMP_CHAR;
        pu->byte_count = 1;
        break;
    case 'd':
    case 'i':
        pu->kind = DUMP_SIGNED;
        pu->byte_count = 4;
        // Integers of all sizes are widened to 64 bits before printing, hence the "ll" modifier
        // here and for the unsigned letters.
        modifier = "ll";
        break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        pu->kind = DUMP_UNSIGNED;
        pu->byte_count = 4;
        modifier = "ll";
        break;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
        pu->kind = DUMP_FLOAT;
        pu->byte_count = 8;
        break;
    case 's':
        pu->kind = DUMP_STRING;
        // For %s the precision doubles as the number of bytes to read, unless the unit gives its
        // own byte count below.
        pu->byte_count = uint32_t(precision);
        break;
    default:
        die_bad_conversion(letters, *s ? 1 : 0);
    }

    if (unit->byte_count) {
        if (!byte_count_allowed(pu->kind, unit->byte_count))
            msg_die("bad byte count for conversion character %.*s", int(letters_length), letters);
        pu->byte_count = unit->byte_count;
    } else if (pu->kind == DUMP_STRING && pu->byte_count == 0) {
        msg_die_text("%s needs precision or byte count");
    }

    // Rebuilds a conversion that printf understands. "%07.7_ax" has the prefix "07.7", the
    // modifier "ll" and the letter x, which gives "%07.7llx"; "%_p" becomes "%c".
    pu->conversion = str_format_alloc_or_die("%%%.*s%s%c", int(conversion_length), conversion_text, modifier,
                                             letter);
    // Points at the final letter inside the allocated string. print_named_char and
    // print_control_name overwrite it for each byte, so the string has to stay writable.
    pu->conversion_char = pu->conversion + strlen(pu->conversion) - 1;
    *p = letters + letters_length;
}

// Splits a unit's text into print units, one per conversion.
void split_unit(DumpFormatUnit *unit)
{
    // Text before the first conversion becomes that print unit's lead, and text after a conversion
    // belongs to that conversion. "a %02x b" gives one print unit with lead "a " and text " b".
    const char *p = unit->text;
    size_t lead_length;
    char *lead = take_literal(&p, &lead_length);
    DumpPrintUnit **tail = &unit->print_units;
    // No conversion at all: the literal becomes a single DUMP_TEXT unit, which takes over the
    // string.
    if (!*p) {
        DumpPrintUnit *pu = new_zeroed<DumpPrintUnit>();
        pu->kind = DUMP_TEXT;
        pu->text = lead;
        pu->text_length = lead_length;
        *tail = pu;
        return;
    }
    // print_block tests only the lead pointer, so an empty lead is released and stored as null.
    if (lead_length == 0) {
        free(lead);
        lead = nullptr;
    }
    for (int conversions = 0; *p == '%'; conversions++) {
        // A byte count applies to a single conversion; with two or more it would be unclear which
        // one it sizes.
        if (conversions > 0 && unit->byte_count)
            msg_die_text("byte count with multiple conversion characters");
        DumpPrintUnit *pu = new_zeroed<DumpPrintUnit>();
        pu->lead = lead;
        // Only the first print unit owns the lead; clearing the variable keeps later ones from
        // sharing the pointer.
        lead = nullptr;
        p++;
        parse_conversion(unit, pu, &p);
        pu->text = take_literal(&p, &pu->text_length);
        *tail = pu;
        tail = &pu->next;
    }
}

// Bytes one repetition of the unit covers.
uint64_t unit_byte_count(const DumpFormatUnit *unit)
{
    // A given byte count also counts for a unit of pure text, whose print unit itself has 0 bytes.
    if (unit->byte_count)
        return unit->byte_count;
    uint64_t sum = 0;
    for (const DumpPrintUnit *pu = unit->print_units; pu; pu = pu->next)
        sum += pu->byte_count;
    return sum;
}

DumpPrintUnit *last_print_unit(DumpFormatUnit *unit)
{
    DumpPrintUnit *pu = unit->print_units;
    while (pu && pu->next)
        pu = pu->next;
    return pu;
}

// How a unit's conversion can be printed without printf (see direct).
int8_t direct_form(const DumpPrintUnit *pu)
{
    // -1 selects the plain printable character path in print_value. A width or flag leaves a
    // longer conversion string and so goes through printf.
    if (pu->kind == DUMP_PRINTABLE && strcmp(pu->conversion, "%c") == 0)
        return -1;
    if (pu->kind != DUMP_UNSIGNED || pu->byte_count > 8)
        return 0;
    // "%0" digits "llx", with room for every digit the value can have.
    const char *c = pu->conversion;
    if (c[0] != '%' || c[1] != '0' || !is_digit(c[2]))
        return 0;
    char *end;
    const unsigned long width = strtoul(c + 2, &end, 10);
    // The width must hold two digits per byte and fit the 16-character buffer in print_value.
    // "%02llx" with one byte returns 2; with the default four bytes it needs at least 8, so it
    // returns 0 and printf prints it.
    if (strcmp(end, "llx") != 0 || width < 2 * pu->byte_count || width > 16)
        return 0;
    return int8_t(width);
}

// Runs once per job, after all formats are added. It splits units and sums group sizes, takes the
// largest group as the block size, stretches the last group to that size, then sets the blank and
// direct marks and allocates the buffers. The stretching must come before the marks, since it can
// raise a repeat above 1.
void prepare(DumpJob *job)
{
    uint64_t block = 0;
    uint32_t string_max = 0;
    DumpGroup *last_group = nullptr;
    for (DumpGroup *group = job->groups; group; group = group->next) {
        group->byte_count = 0;
        for (DumpFormatUnit *unit = group->units; unit; unit = unit->next) {
            split_unit(unit);
            for (const DumpPrintUnit *pu = unit->print_units; pu; pu = pu->next) {
                if (pu->kind == DUMP_END_ADDRESS)
                    group->flags |= DUMP_GROUP_END_ADDRESS;
                if (pu->kind == DUMP_STRING && pu->byte_count > string_max)
                    string_max = pu->byte_count;
            }
            const uint64_t bytes = unit_byte_count(unit);
            // Dividing the remaining room instead of multiplying avoids overflow. The group total
            // never exceeds the limit, so the subtraction cannot wrap, and testing bytes first
            // avoids dividing by zero.
            if (bytes > BLOCK_SIZE_LIMIT ||
                (bytes && unit->repeat > (BLOCK_SIZE_LIMIT - group->byte_count) / bytes))
                msg_die_out_of_memory();
            group->byte_count += unit->repeat * bytes;
        }
        if (group->byte_count > block)
            block = group->byte_count;
        last_group = group;
    }
    // A format that reads no data still steps through the input byte by byte.
    if (block == 0)
        block = 1;

    // The last group's last unit is repeated to fill a longer block, unless
    // it carries its own iteration count.
    if (last_group && last_group->units && last_group->byte_count < block) {
        DumpFormatUnit *unit = last_group->units;
        while (unit->next)
            unit = unit->next;
        const uint64_t bytes = unit_byte_count(unit);
        // A unit that covers no bytes cannot fill anything and would divide by zero below.
        if (!(unit->flags & DUMP_UNIT_REPEAT_GIVEN) && bytes) {
            // With a block of 16 and a last unit of one byte repeated once, more is 15 and the
            // repeat becomes 16. The division rounds down: a lone 3-byte unit gets 4 more rounds
            // and covers 15 of the 16 bytes.
            const uint64_t more = (block - last_group->byte_count) / bytes;
            unit->repeat += uint32_t(more);
            last_group->byte_count += more * bytes;
        }
    }

    // A repeated unit drops the blank that ends its text on the last
    // repetition.
    for (DumpGroup *group = job->groups; group; group = group->next)
        for (DumpFormatUnit *unit = group->units; unit; unit = unit->next) {
            DumpPrintUnit *pu = last_print_unit(unit);
            // So 16/1 "%02x " prints sixteen values with blanks between them and none at the end
            // of the line.
            if (unit->repeat > 1 && pu && pu->text_length &&
                (pu->text[pu->text_length - 1] == ' ' || pu->text[pu->text_length - 1] == '\t'))
                pu->trailing_blank = true;
            for (pu = unit->print_units; pu; pu = pu->next)
                pu->direct = direct_form(pu);
        }

    job->block_size = uint32_t(block);
    job->block = static_cast<unsigned char *>(mem_alloc_zeroed_or_die(block));
    // The second block buffer swaps places with the first after each printed block, so both need
    // the same size.
    job->previous = static_cast<unsigned char *>(mem_alloc_zeroed_or_die(block));
    // Sized for the longest %s in any group, plus the NUL that print_value adds.
    job->string_buffer = static_cast<char *>(mem_alloc_or_die(size_t(string_max) + 1));
    job->input = static_cast<unsigned char *>(mem_alloc_pages_or_die(INPUT_AHEAD));
    // Keeps a second dump_job_run from splitting the same units again.
    job->prepared = true;
}

// ---- Inputs ----------------------------------------------------------------

void close_input(DumpJob *job)
{
    // Standard input belongs to the process and is left open; only descriptors opened here are
    // closed.
    if (job->fd >= 0 && job->file_name != STDIN_LABEL)
        close(job->fd);
    job->fd = -1;
    // Emptying the read-ahead window makes fill_block read afresh from the next input instead of
    // reusing bytes of this one.
    job->input_at = job->input_length = 0;
}

void input_failed(DumpJob *job, const char *name)
{
    msg_print_error_errno("%s", name);
    // The failure is recorded in the final status while the dump goes on with the remaining
    // inputs.
    job->status = 1;
}

// Skips the rest of the skip offset within the open input.  false when the
// input was used up (and closed) before the skip ended.
bool skip_within_input(DumpJob *job)
{
    struct stat st;
    if (fstat(job->fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Standard input may already stand part way into a file, so only the bytes from the
        // current offset on count.
        off_t here = lseek(job->fd, 0, SEEK_CUR);
        if (here < 0)
            here = 0;
        const uint64_t rest = st.st_size > here ? uint64_t(st.st_size - here) : 0;
        // The skip runs across inputs. With a skip of 100 and files of 60 and 80 bytes, the first
        // is dropped whole, leaving 40 to skip and address 60; the second is then entered at
        // offset 40 with address 100. A file that ends exactly where the skip does is dropped as
        // well.
        if (rest <= job->skip_left) {
            job->skip_left -= rest;
            job->address += rest;
            close_input(job);
            return false;
        }
    }
    if (lseek(job->fd, off_t(job->skip_left), SEEK_CUR) >= 0) {
        job->address += job->skip_left;
        job->skip_left = 0;
        return true;
    }
    // A pipe or a terminal: read the bytes and drop them.
    unsigned char scratch[4096];
    while (job->skip_left) {
        const size_t want =
            job->skip_left < sizeof(scratch) ? size_t(job->skip_left) : sizeof(scratch);
        const ssize_t got = fd_read_retry(job->fd, scratch, want);
        // On end or error the remaining skip_left is kept, so the next input carries on with it.
        if (got <= 0) {
            if (got < 0)
                input_failed(job, job->file_name);
            close_input(job);
            return false;
        }
        job->skip_left -= uint64_t(got);
        job->address += uint64_t(got);
    }
    return true;
}

// Opens the next input that has data left after the skip; false when the
// list is used up.
bool open_next_input(DumpJob *job)
{
    while (const char *name = *job->next_file) {
        job->next_file++;
        if (name == stdin_name || strcmp(name, "-") == 0) {
            job->fd = STDIN_FILENO;
            job->file_name = STDIN_LABEL;
        } else {
            job->fd = open(name, O_RDONLY | O_CLOEXEC);
            if (job->fd < 0) {
                input_failed(job, name);
                continue;
            }
            job->file_name = name;
        }
        if (fd_is_output_file(job->fd, job->file_name)) {
            if (job->fd != STDIN_FILENO)
                close(job->fd);
            // The descriptor is reset so that close_input and fill_block do not take the refused
            // input for an open one.
            job->fd = -1;
            job->status = 1;
            continue;
        }
        // When the skip uses up an input, skip_within_input has already closed it, so the loop
        // simply moves on to the next name.
        if (job->skip_left == 0 || skip_within_input(job))
            return true;
    }
    return false;
}

// Reads up to want bytes across the inputs; fewer only when the input or
// the length limit has ended.  Inputs are read ahead in large pieces, but
// never past the length limit.
size_t fill_block(DumpJob *job, unsigned char *buffer, size_t want)
{
    size_t got = 0;
    while (got < want && job->length_left != 0) {
        // A block may span several inputs: two 10-byte files with a block of 16 give one full
        // block and then a short one of 4.
        if (job->fd < 0 && !open_next_input(job))
            break;
        if (job->input_at == job->input_length) {
            size_t ahead = INPUT_AHEAD;
            // Bytes beyond the length limit are left unread in the descriptor. A negative
            // length_left means no limit and must not reach the unsigned comparison.
            if (job->length_left > 0 && uint64_t(job->length_left) < ahead)
                ahead = size_t(job->length_left);
            const ssize_t n = fd_read_retry(job->fd, job->input, ahead);
            if (n <= 0) {
                if (n < 0)
                    input_failed(job, job->file_name);
                close_input(job);
                continue;
            }
            job->input_at = 0;
            job->input_length = size_t(n);
        }
        size_t chunk = std::min(want - got, job->input_length - job->input_at);
        if (job->length_left > 0 && uint64_t(job->length_left) < chunk)
            chunk = size_t(job->length_left);
        memcpy(buffer + got, job->input + job->input_at, chunk);
        job->input_at += chunk;
        got += chunk;
        job->bytes_read += uint64_t(chunk);
        // The value -1 for no limit must stay as it is; only a real limit counts down, and
        // reaching 0 ends the loop.
        if (job->length_left > 0)
            job->length_left -= int64_t(chunk);
    }
    return got;
}

// ---- Output ----------------------------------------------------------------

uint64_t read_unsigned(const unsigned char *p, uint32_t size)
{
    // memcpy is used because the data may lie at any alignment. Values are read in the machine's
    // byte order, so on a little-endian machine the bytes 01 02 read as 0x0201.
    switch (size) {
    case 1:
        return *p;
    case 2: {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    case 4: {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    default: {
        uint64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    }
}

int64_t read_signed(const unsigned char *p, uint32_t size)
{
    const uint64_t v = read_unsigned(p, size);
    // Narrowing to the exact width first makes the sign extend on return: a byte 0xff gives -1,
    // while the two-byte value 0x00ff stays 255.
    switch (size) {
    case 1:
        return int8_t(v);
    case 2:
        return int16_t(v);
    case 4:
        return int32_t(v);
    default:
        return int64_t(v);
    }
}

// A fixed ASCII range rather than isprint, so the result does not depend on the locale.
bool is_printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

void print_address(const DumpPrintUnit *pu, uint64_t address)
{
    // The signedness of the argument has to match the conversion letter.
    if (*pu->conversion_char == 'd')
        printf(pu->conversion, (long long)address);
    else
        printf(pu->conversion, (unsigned long long)address);
}

// %_c: the character, its C escape, or three octal digits.
void print_named_char(const DumpPrintUnit *pu, unsigned char c)
{
    // The letter is set on every call because the previous byte may have left a different one in
    // the shared conversion string. Flags and width stay in force for all forms.
    if (is_printable(c)) {
        *pu->conversion_char = 'c';
        printf(pu->conversion, c);
        return;
    }
    static const char escaped[] = "\a\b\f\n\r\t\v";
    static const char letters[] = "abfnrtv";
    char text[4];
    // The two arrays run in parallel: '\n' is found at index 3, where letters holds 'n'. The
    // length 7 leaves out the array's own NUL; zero is written as \0 below.
    const char *hit = c ? static_cast<const char *>(memchr(escaped, c, 7)) : nullptr;
    if (c == 0 || hit) {
        text[0] = '\\';
        text[1] = c ? letters[hit - escaped] : '0';
        text[2] = '\0';
    } else {
        // The largest byte, 0xff, gives "377", which together with the NUL exactly fills text.
        snprintf(text, sizeof(text), "%03o", c);
    }
    *pu->conversion_char = 's';
    printf(pu->conversion, text);
}

// %_u: the character, its control name, or its hex value.
void print_control_name(const DumpPrintUnit *pu, unsigned char c)
{
    static const char *const names[32] = {
        "nul", "soh", "stx", "etx", "eot", "enq", "ack", "bel", "bs", "ht",  "lf",
        "vt",  "ff",  "cr",  "so",  "si",  "dle", "dc1", "dc2", "dc3", "dc4", "nak",
        "syn", "etb", "can", "em",  "sub", "esc", "fs",  "gs",  "rs",  "us",
    };
    // Control bytes index the name table directly; 0x7f lies outside it and is named separately.
    // Bytes from 0x80 up reach the last branch, so 0x80 prints as 80.
    if (c < 0x20 || c == 0x7f) {
        *pu->conversion_char = 's';
        printf(pu->conversion, c == 0x7f ? "del" : names[c]);
    } else if (is_printable(c)) {
        *pu->conversion_char = 'c';
        printf(pu->conversion, c);
    } else {
        *pu->conversion_char = 'x';
        printf(pu->conversion, unsigned(c));
    }
}

void print_value(DumpJob *job, const DumpPrintUnit *pu, const unsigned char *data,
                 uint64_t address)
{
    if (pu->direct > 0) {
        static const char hex[] = "0123456789abcdef";
        uint64_t value = read_unsigned(data, pu->byte_count);
        char digits[16];
        // Digits are filled from the right, so leading places become zeros: 0x1f with four digits
        // gives 001f. direct_form guarantees that the count fits the buffer.
        for (int i = pu->direct; i > 0; i--, value >>= 4)
            digits[i - 1] = hex[value & 15];
        fwrite_unlocked(digits, 1, size_t(pu->direct), stdout);
        return;
    }
    if (pu->direct < 0) {
        putchar_unlocked(is_printable(*data) ? *data : '.');
        return;
    }
    switch (pu->kind) {
    case DUMP_ADDRESS:
    case DUMP_END_ADDRESS:
        print_address(pu, address);
        break;
    case DUMP_NAMED_CHAR:
        print_named_char(pu, *data);
        break;
    case DUMP_PRINTABLE:
        printf(pu->conversion, is_printable(*data) ? *data : '.');
        break;
    case DUMP_CONTROL_NAME:
        print_control_name(pu, *data);
        break;
    case DUMP_CHAR:
        printf(pu->conversion, *data);
        break;
    case DUMP_SIGNED:
        printf(pu->conversion, (long long)read_signed(data, pu->byte_count));
        break;
    case DUMP_UNSIGNED:
        printf(pu->conversion, (unsigned long long)read_unsigned(data, pu->byte_count));
        break;
    case DUMP_FLOAT:
        if (pu->byte_count == 4) {
            float f;
            memcpy(&f, data, 4);
            // A float passed to printf travels as a double, so the four-byte form needs no
            // modifier of its own.
            printf(pu->conversion, double(f));
        } else {
            double d;
            memcpy(&d, data, 8);
            printf(pu->conversion, d);
        }
        break;
    case DUMP_STRING:
        // The data need not hold a NUL: print a terminated copy.
        memcpy(job->string_buffer, data, pu->byte_count);
        job->string_buffer[pu->byte_count] = '\0';
        printf(pu->conversion, job->string_buffer);
        break;
    // Nothing to convert; the caller prints the literal text through print_text.
    case DUMP_TEXT:
        break;
    }
}

void print_text(const DumpPrintUnit *pu, bool drop_blank)
{
    // drop_blank needs a text of at least one character, which prepare ensures by setting
    // trailing_blank only on such units.
    fwrite_unlocked(pu->text, 1, pu->text_length - (drop_blank ? 1 : 0), stdout);
}

// Prints the current block (valid bytes of data, zeros after them) through
// every group.
void print_block(DumpJob *job, size_t valid)
{
    const bool partial = valid < job->block_size;
    for (const DumpGroup *group = job->groups; group; group = group->next) {
        if (group->flags & DUMP_GROUP_END_ADDRESS)
            continue;
        // Each group starts again at the first byte of the block, so several groups show the same
        // data in different forms.
        uint64_t position = 0;
        for (const DumpFormatUnit *unit = group->units; unit; unit = unit->next)
            for (uint32_t round = unit->repeat; round; round--)
                for (const DumpPrintUnit *pu = unit->print_units; pu; pu = pu->next) {
                    if (pu->lead)
                        fputs_unlocked(pu->lead, stdout);
                    if (pu->kind != DUMP_TEXT) {
                        // Units that start beyond the data print blanks of their width, which
                        // keeps the columns after them aligned. With 5 valid bytes and 4-byte
                        // units, the unit at 4 prints one real byte filled up with zeros and the
                        // unit at 8 prints blanks. The second test keeps reads inside the block.
                        if ((partial && position >= valid) ||
                            position + pu->byte_count > job->block_size)
                            printf("%*s", pu->pad_width, "");
                        else
                            print_value(job, pu, job->block + position,
                                        job->address + position + uint64_t(job->address_offset));
                    }
                    print_text(pu, round == 1 && pu->trailing_blank);
                    // The position also advances over blanked units, so later ones in the row are
                    // judged by their own place.
                    position += pu->byte_count;
                }
    }
}

// The groups with an end address, once, after the input: their address
// and text units only.
void print_end_groups(DumpJob *job)
{
    // The address is still 0 when nothing was skipped or read, and then no end line appears.
    if (job->address == 0)
        return;
    const uint64_t shown = job->address + uint64_t(job->address_offset);
    for (const DumpGroup *group = job->groups; group; group = group->next) {
        if (!(group->flags & DUMP_GROUP_END_ADDRESS))
            continue;
        for (const DumpFormatUnit *unit = group->units; unit; unit = unit->next)
            for (const DumpPrintUnit *pu = unit->print_units; pu; pu = pu->next) {
                // No data is left to show at this point, so units that need some are passed over
                // together with their text. Repeat counts are not applied either.
                if (pu->kind != DUMP_TEXT && pu->kind != DUMP_ADDRESS &&
                    pu->kind != DUMP_END_ADDRESS)
                    continue;
                if (pu->lead)
                    fputs(pu->lead, stdout);
                if (pu->kind != DUMP_TEXT)
                    print_address(pu, shown);
                print_text(pu, false);
            }
    }
}

}  // namespace

// Prepares the job if needed, then reads, compares and prints block by block, and closes with the
// end address groups. The result is 0, or 1 once an input could not be used.
int dump_job_run(DumpJob *job, const char *const *files)
{
    static const char *const standard_input[] = {"-", nullptr};
    if (!job->prepared)
        prepare(job);
    job->next_file = files && files[0] ? files : standard_input;
    job->fd = -1;
    // The run counts down copies, so the skip and length settings of the job keep their values.
    job->skip_left = job->skip;
    job->length_left = job->length < 0 ? -1 : job->length;

    const size_t block_size = job->block_size;
    for (;;) {
        const size_t got = fill_block(job, job->block, block_size);
        if (got == 0)
            break;
        if (got == block_size) {
            // previous holds the last printed block. Only full blocks are compared, so a short
            // final block is always printed.
            if (job->duplicate_mode == DUMP_FOLD_REPEATS && job->have_previous &&
                memcmp(job->block, job->previous, block_size) == 0) {
                // One "*" stands for a whole run of repeats; the address still advances, so the
                // next printed line shows its true offset.
                if (!job->run_marked)
                    fputs("*\n", stdout);
                job->run_marked = true;
                job->address += got;
                continue;
            }
        } else {
            // The buffer still holds bytes of an earlier block, which a unit reaching past the
            // data would otherwise show.
            memset(job->block + got, 0, block_size - got);
        }
        job->run_marked = false;
        print_block(job, got);
        // Swapping the pointers keeps the printed block for the next comparison without copying
        // it; the older buffer is filled next.
        unsigned char *printed = job->block;
        job->block = job->previous;
        job->previous = printed;
        job->have_previous = true;
        job->address += got;
        // A short block is the last; a broken standard output ends the
        // dump early (its error is reported when the applet flushes).
        if (got < block_size || ferror(stdout))
            break;
    }
    close_input(job);
    // Runs after the loop because only then does job->address hold the end offset.
    print_end_groups(job);
    return job->status;
}
