// xxd: a hex dump through the dump engine (the classic layout, plain hex
// or a C array), and back from such a dump to bytes with -r.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "dump.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^l:s:apirg:+c:o:" "\0" "?1";
enum : OptionMask {
    OPT_LENGTH = opt_bit(OPTIONS, 'l'),    // -l
    OPT_SKIP = opt_bit(OPTIONS, 's'),      // -s
    OPT_AUTOSKIP = opt_bit(OPTIONS, 'a'),  // -a (no effect)
    OPT_PLAIN = opt_bit(OPTIONS, 'p'),     // -p
    OPT_INCLUDE = opt_bit(OPTIONS, 'i'),   // -i
    OPT_REVERSE = opt_bit(OPTIONS, 'r'),   // -r
    OPT_GROUP = opt_bit(OPTIONS, 'g'),     // -g
    OPT_COLUMNS = opt_bit(OPTIONS, 'c'),   // -c
    OPT_OFFSET = opt_bit(OPTIONS, 'o'),    // -o
};

constexpr uint32_t XXD_MAX_COLUMNS = 65536;

// ---- Forward: formats --------------------------------------------------------

// A format text built piece by piece.
struct FormatText {
    char *text;
    size_t length, capacity;
};

void format_append(FormatText &f, const char *piece)
{
    const size_t n = strlen(piece);
    if (f.length + n + 1 > f.capacity) {
        f.capacity = (f.length + n + 1) * 2;
        f.text = static_cast<char *>(mem_realloc_or_die(f.text, f.capacity));
    }
    memcpy(f.text + f.length, piece, n + 1);
    f.length += n;
}

void format_append_count(FormatText &f, unsigned count, const char *unit)
{
    char number[16];
    snprintf(number, sizeof(number), " %u", count);
    format_append(f, number);
    format_append(f, unit);
}

// The hex bytes of a line of cols bytes in groups of group bytes: a blank
// after each group, never after the last byte of the line.
void add_hex_units(FormatText &f, unsigned cols, unsigned group, bool c_array)
{
    if (group == 0 || group >= cols) {
        format_append_count(f, cols, "/1 \"%02x\"");
    } else if (group == 1) {
        format_append_count(f, cols, c_array ? "/1 \" 0x%02x,\"" : "/1 \"%02x \"");
    } else {
        for (unsigned done = 0; done < cols; done += group) {
            const unsigned left = cols - done;
            if (left <= group) {
                format_append_count(f, left, "/1 \"%02x\"");
            } else {
                format_append_count(f, group - 1, "/1 \"%02x\"");
                format_append(f, " /1 \"%02x \"");
            }
        }
    }
}

// The engine fills the missing fields of a short last line with blanks.
// Plain hex wants no trailing blanks and a C array no empty items, so under
// -p and -i the output passes through this line filter.
struct LineFilter {
    FILE *real;
    char *line;
    size_t length, capacity;
};

void filter_emit_line(LineFilter *f)
{
    size_t n = f->length;
    const bool newline = n && f->line[n - 1] == '\n';
    if (newline)
        n--;
    if (const void *pad = memmem(f->line, n, " 0x  ,", 6))
        n = size_t(static_cast<const char *>(pad) - f->line);
    while (n && f->line[n - 1] == ' ')
        n--;
    fwrite(f->line, 1, n, f->real);
    if (newline)
        putc('\n', f->real);
    f->length = 0;
}

ssize_t filter_write(void *cookie, const char *data, size_t size)
{
    auto *f = static_cast<LineFilter *>(cookie);
    for (size_t i = 0; i < size; i++) {
        if (f->length == f->capacity) {
            f->capacity = f->capacity ? 2 * f->capacity : 256;
            f->line = static_cast<char *>(mem_realloc_or_die(f->line, f->capacity));
        }
        f->line[f->length++] = data[i];
        if (data[i] == '\n')
            filter_emit_line(f);
    }
    // A broken standard output ends the dump early.
    return ferror(f->real) ? -1 : ssize_t(size);
}

int run_filtered(DumpJob *job, const char *const *files)
{
    LineFilter filter{};
    filter.real = stdout;
    cookie_io_functions_t io{};
    io.write = filter_write;
    FILE *filtered = fopencookie(&filter, "w", io);
    if (!filtered)
        msg_die_out_of_memory();
    stdout = filtered;
    const int status = dump_job_run(job, files);
    fclose(filtered);
    stdout = filter.real;
    if (filter.length)
        filter_emit_line(&filter);
    free(filter.line);
    return status;
}

// The file name as a C identifier.
char *c_identifier(const char *name)
{
    const bool leading_digit = name[0] >= '0' && name[0] <= '9';
    char *id = str_format_alloc_or_die("%s%s", leading_digit ? "__" : "", name);
    for (char *p = id + (leading_digit ? 2 : 0); *p; p++) {
        const char c = *p;
        if (!((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')))
            *p = '_';
    }
    return id;
}

// ---- Reverse -----------------------------------------------------------------

struct ReverseOutput {
    int64_t position;  // where the next byte goes
};

// Makes target the output position: a seek, or on a stream that cannot
// seek, zero bytes up to it.
void reverse_move_to(ReverseOutput &out, int64_t target)
{
    if (target == out.position)
        return;
    if (fseeko(stdout, off_t(target), SEEK_SET) == 0) {
        out.position = target;
        return;
    }
    if (target < out.position)
        msg_die_text("cannot seek");
    static const char zeros[1024] = {};
    while (out.position < target) {
        const int64_t left = target - out.position;
        const size_t n = left < int64_t(sizeof(zeros)) ? size_t(left) : sizeof(zeros);
        if (fwrite(zeros, 1, n, stdout) != n)
            msg_die_text("write error");
        out.position += int64_t(n);
    }
}

void reverse_put(ReverseOutput &out, int byte)
{
    putc_unlocked(byte, stdout);
    out.position++;
}

int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A line's position: hex digits up to ':', a blank or the end, plus the
// offset.
int64_t reverse_line_position(const char *word, size_t length, int64_t offset)
{
    uint64_t value = 0;
    bool good = length > 0;
    for (size_t i = 0; good && i < length; i++) {
        const int digit = hex_value(static_cast<unsigned char>(word[i]));
        if (digit < 0 || value > (uint64_t(INT64_MAX) - uint64_t(digit)) / 16)
            good = false;
        else
            value = value * 16 + uint64_t(digit);
    }
    if (!good || value > uint64_t(INT64_MAX - offset)) {
        char *text = str_dup_n_or_die(word, length);
        msg_die("invalid number '%s'", text);
    }
    return int64_t(value) + offset;
}

// Dump lines: a position, then byte pairs; one other character between
// pairs is skipped, a second ends the line's data.
void reverse_lines(FILE *in, int64_t offset)
{
    ReverseOutput out{};
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t got;
    while ((got = getline(&line, &capacity, in)) > 0) {
        const char *p = line;
        const char *end = line + got;
        if (end[-1] == '\n')
            end--;
        while (p < end && is_blank(*p))
            p++;
        if (p == end)
            continue;
        const char *word = p;
        while (p < end && *p != ':' && !is_blank(*p))
            p++;
        reverse_move_to(out, reverse_line_position(word, size_t(p - word), offset));
        if (p < end && *p == ':')
            p++;
        int others = 0;
        while (p < end) {
            const int high = hex_value(static_cast<unsigned char>(*p));
            const int low = p + 1 < end ? hex_value(static_cast<unsigned char>(p[1])) : -1;
            if (high >= 0 && low >= 0) {
                reverse_put(out, high * 16 + low);
                p += 2;
                others = 0;
                continue;
            }
            if (++others == 2)
                break;
            p++;
        }
    }
    free(line);
}

// Plain hex: digit pairs, whatever stands between them.
void reverse_plain(FILE *in, int64_t offset)
{
    ReverseOutput out{};
    reverse_move_to(out, offset);
    int high = -1;
    int c;
    while ((c = getc_unlocked(in)) != EOF) {
        const int digit = hex_value(c);
        if (digit < 0)
            continue;
        if (high < 0) {
            high = digit;
        } else {
            reverse_put(out, high * 16 + digit);
            high = -1;
        }
    }
}

}  // namespace

int xxd_applet(int /*argc*/, char **argv)
{
    const char *length_text = nullptr, *skip_text = nullptr, *offset_text = nullptr;
    const char *cols_text = nullptr;
    int group = 2;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &length_text,
                                           &skip_text, &group, &cols_text, &offset_text);
    argv += optind;
    const char *file = argv[0];

    uint64_t skip = 0;
    if (opts & OPT_SKIP)
        skip = num_parse_u64_base_range_or_die(skip_text, 0, 0, INT64_MAX);

    if (opts & OPT_REVERSE) {
        FILE *in = file ? stdio_open_read_or_die(file) : stdin;
        if (opts & OPT_PLAIN)
            reverse_plain(in, int64_t(skip));
        else
            reverse_lines(in, int64_t(skip));
        msg_flush_stdout_exit(0);
    }

    DumpJob *job = dump_job_new();
    job->duplicate_mode = DUMP_SHOW_ALL;
    job->skip = skip;
    if (opts & OPT_LENGTH)
        job->length = int32_t(num_parse_u32_base_range_or_die(length_text, 0, 0, INT32_MAX));
    if (opts & OPT_OFFSET)
        job->address_offset = num_parse_i64_base_or_die(offset_text, 0);

    const bool plain = opts & OPT_PLAIN;
    const bool c_array = !plain && (opts & OPT_INCLUDE);
    // A line is one format unit per group of bytes: a width past any
    // screen would only cost time and memory.
    unsigned cols = 0;
    if (cols_text)
        cols = num_parse_u32_range_or_die(cols_text, 0, XXD_MAX_COLUMNS);
    if (cols == 0)
        cols = plain ? 30 : c_array ? 12 : 16;
    if (c_array)
        group = 1;
    if (plain)
        group = 0;

    FormatText line{};
    format_append(line, plain ? "" : c_array ? "\" \"" : "\"%08_ax: \"");
    add_hex_units(line, cols, unsigned(group), c_array);
    if (plain || c_array) {
        format_append(line, " \"\\n\"");
        dump_job_add_format_or_die(job, line.text);
    } else {
        dump_job_add_format_or_die(job, line.text);
        FormatText text{};
        format_append(text, "\"  \"");
        format_append_count(text, cols, "/1 \"%_p\" \"\\n\"");
        dump_job_add_format_or_die(job, text.text);
        free(text.text);
    }
    free(line.text);

    const char *const files[] = {file, nullptr};
    char *name = nullptr;
    if (c_array && file) {
        name = c_identifier(file);
        printf("unsigned char %s[] = {\n", name);
    }
    const int status = plain || c_array ? run_filtered(job, files) : dump_job_run(job, files);
    if (name && status == 0)
        printf("};\nunsigned int %s_len = %llu;\n", name, (unsigned long long)job->bytes_read);
    msg_flush_stdout_exit(status);
}
