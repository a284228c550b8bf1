// fold: break input lines that are wider than a given width.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "textinput.h"
#include "unicode.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "bsw:";
enum : OptionMask {
    OPT_BYTES = opt_bit(OPTIONS, 'b'),   // -b
    OPT_SPACES = opt_bit(OPTIONS, 's'),  // -s
    OPT_WIDTH = opt_bit(OPTIONS, 'w'),   // -w
};

struct FoldJob {
    OptionMask opts;
    size_t width;
    bool unicode;
};

// The column after ch when it is written at column.
size_t fold_advance(const FoldJob &job, size_t column, unsigned char ch)
{
    if (job.opts & OPT_BYTES)
        return column + 1;
    switch (ch) {
    case '\t': return (column / 8 + 1) * 8;
    case '\b': return column ? column - 1 : 0;
    case '\r': return 0;
    default: break;
    }
    if (job.unicode && (ch & 0xc0) == 0x80)
        return column;
    return column + 1;
}

// Output lines are gathered here and written in large pieces.
struct FoldOutput {
    char data[16384];
    size_t used;
};

FoldOutput g_fold_out;

void fold_put(const char *text, size_t length)
{
    FoldOutput &out = g_fold_out;
    if (length > sizeof out.data - out.used) {
        fwrite_unlocked(out.data, 1, out.used, stdout);
        out.used = 0;
        if (length > sizeof out.data) {
            fwrite_unlocked(text, 1, length, stdout);
            return;
        }
    }
    memcpy(out.data + out.used, text, length);
    out.used += length;
}

void fold_emit(const char *text, size_t length)
{
    fold_put(text, length);
    fold_put("\n", 1);
}

void fold_flush()
{
    fwrite_unlocked(g_fold_out.data, 1, g_fold_out.used, stdout);
    g_fold_out.used = 0;
}

// Before the input is read again: the lines made so far go out.
void fold_flush_out()
{
    fold_flush();
    text_flush_stdout_or_die();
}

// The input is taken a line at a time; the output line being built is
// always a stretch of the input line, [start, at), so it is written from
// there in one piece when it breaks.  A line still being read comes in
// parts, each holding the one before: the pieces it makes go out at once,
// and it goes on from at.
void fold_stream(FoldJob &job, TextLineReader &in)
{
    char *text;
    size_t end;
    bool newline;
    size_t start = 0, at = 0, column = 0;
    while ((text = text_line_read(in, &end, &newline))) {
        while (at < end) {
            // A run of ordinary bytes (one column each) that still fits is
            // taken at once.
            size_t limit = job.width > column ? at + (job.width - column) : at;
            if (limit > end)
                limit = end;
            size_t run = at;
            if (job.opts & OPT_BYTES) {
                run = limit;
            } else {
                while (run < limit) {
                    const unsigned char c = static_cast<unsigned char>(text[run]);
                    if (c == '\t' || c == '\b' || c == '\r' || (job.unicode && (c & 0xc0) == 0x80))
                        break;
                    run++;
                }
            }
            column += run - at;
            at = run;
            if (at >= end)
                break;
            const unsigned char ch = static_cast<unsigned char>(text[at]);
            // Most bytes take one column; the others are worked out.
            size_t next = column + 1;
            if (ch == '\t' || ch == '\b' || ch == '\r' || (job.unicode && (ch & 0xc0) == 0x80))
                next = fold_advance(job, column, ch);
            if (next <= job.width || at == start) {
                column = next;
                at++;
                continue;
            }
            // ch would go past the width: break the line before it.
            size_t cut = at;
            if (job.opts & OPT_SPACES) {
                for (size_t i = at; i > start; i--) {
                    if (text[i - 1] == ' ' || text[i - 1] == '\t') {
                        cut = i;
                        break;
                    }
                }
            }
            fold_emit(text + start, cut - start);
            start = cut;
            column = 0;
            for (size_t i = start; i < at; i++)
                column = fold_advance(job, column, static_cast<unsigned char>(text[i]));
        }
        if (!newline && !in.at_end)
            continue;  // the rest of the line is still to come
        if (newline)
            fold_emit(text + start, end - start);
        else
            fold_put(text + start, end - start);
        start = at = column = 0;
    }
    fold_flush();
}

// "-N" (digits only) is the old spelling of "-w N".
void fold_rewrite_width_args(char **argv)
{
    for (size_t i = 1; argv[i]; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--") == 0)
            break;
        if (strcmp(arg, "-w") == 0) {
            if (!argv[++i])
                break;
            continue;
        }
        if (arg[0] == '-' && arg[1] && strspn(arg + 1, "0123456789") == strlen(arg + 1))
            argv[i] = str_format_alloc_or_die("-w%s", arg + 1);
    }
}

}  // namespace

int fold_applet(int /*argc*/, char **argv)
{
    fold_rewrite_width_args(argv);
    const char *width_text = nullptr;
    FoldJob job{};
    job.opts = opt_parse_argv(argv, OPTIONS, &width_text);
    argv += optind;
    job.width = width_text ? num_parse_u32_range_or_die(width_text, 1, 10000) : 80;
    if (!(job.opts & OPT_BYTES)) {
        uni_detect_from_env();
        job.unicode = uni_is_on();
    }

    TextLineReader in;
    in.partial_lines = true;
    in.flush = fold_flush_out;
    int status = 0;
    for (const char *const *name = text_input_names(argv); *name; name++) {
        const int fd = fd_open_filter_input(*name);
        if (fd < 0) {
            status = 1;
            continue;
        }
        text_line_reader_start(in, fd);
        fold_stream(job, in);
        if (in.error) {
            errno = in.error;
            msg_print_error_errno("%s", *name);
            status = 1;
        }
        if (fd != STDIN_FILENO)
            close(fd);
    }
    msg_flush_stdout_exit(status);
}
