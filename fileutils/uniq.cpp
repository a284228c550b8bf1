// uniq: print each run of adjacent equal lines once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "replace.h"
#include "textinput.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "cduf:+s:+w:+iz";
enum : OptionMask {
    OPT_COUNT = opt_bit(OPTIONS, 'c'),        // -c
    OPT_REPEATED = opt_bit(OPTIONS, 'd'),     // -d
    OPT_UNIQUE = opt_bit(OPTIONS, 'u'),       // -u
    OPT_SKIP_FIELDS = opt_bit(OPTIONS, 'f'),  // -f
    OPT_SKIP_CHARS = opt_bit(OPTIONS, 's'),   // -s
    OPT_WIDTH = opt_bit(OPTIONS, 'w'),        // -w
    OPT_IGNORE_CASE = opt_bit(OPTIONS, 'i'),  // -i
    OPT_ZERO = opt_bit(OPTIONS, 'z'),         // -z
};

struct UniqJob {
    OptionMask opts;
    int skip_fields;
    int skip_chars;
    int width;  // -1: the whole rest of the line
    char terminator;
};

// The run's OUTPUT (a failed write to it ends the run there), also for the
// flush before a read that would wait.
FileOutput *g_uniq_output;

void uniq_flush() { file_output_flush_or_die(g_uniq_output); }

// The first line of the current run, kept apart from the input block.
struct UniqLine {
    char *text = nullptr;
    size_t capacity = 0;
    size_t length = 0;
    size_t key_length = 0;  // of the whole line as a C string (default key)
    ~UniqLine() { free(text); }
};

bool uniq_is_blank(char c) { return c == ' ' || c == '\t'; }

// Where the comparison starts: past -f fields, then past -s characters.
const char *uniq_key(const UniqJob &job, const char *line)
{
    // Past the line's end there is nothing left to skip.
    for (int i = 0; i < job.skip_fields && *line; i++) {
        while (uniq_is_blank(*line))
            line++;
        while (*line && !uniq_is_blank(*line))
            line++;
    }
    for (int i = 0; i < job.skip_chars && *line; i++)
        line++;
    return line;
}

bool uniq_keys_equal(const UniqJob &job, const char *a, const char *b)
{
    const size_t n = job.width < 0 ? SIZE_MAX : size_t(job.width);
    return ((job.opts & OPT_IGNORE_CASE) ? strncasecmp(a, b, n) : strncmp(a, b, n)) == 0;
}

// Whether the whole line (length bytes, a NUL after them) equals the run's
// line as C strings compare: the run's text up to its first NUL, then a
// NUL in the line at that place.  Without -f, -s, -w and -i this is the
// key comparison, done with memcmp.
bool uniq_lines_equal(const UniqLine &run, const char *line, size_t length)
{
    const size_t n = run.key_length;
    return length >= n && line[n] == '\0' && memcmp(run.text, line, n) == 0;
}

// Makes line the first line of a new run.
void uniq_keep(UniqLine &run, const char *line, size_t length)
{
    if (run.capacity < length + 1) {
        run.capacity = length + 1 > 2 * run.capacity ? length + 1 : 2 * run.capacity;
        run.text = static_cast<char *>(mem_realloc_or_die(run.text, run.capacity));
    }
    memcpy(run.text, line, length + 1);
    run.length = length;
    run.key_length = strlen(run.text);
}

void uniq_print_run(const UniqJob &job, const UniqLine &line, uint64_t count)
{
    if ((job.opts & OPT_REPEATED) && count == 1)
        return;
    if ((job.opts & OPT_UNIQUE) && count > 1)
        return;
    if (job.opts & OPT_COUNT) {
        // "%7llu ": right-aligned in seven columns, then a blank.
        char field[24];
        char *p = field + sizeof field;
        *--p = ' ';
        do {
            *--p = char('0' + count % 10);
            count /= 10;
        } while (count);
        while (field + sizeof field - p < 8)
            *--p = ' ';
        fwrite_unlocked(p, 1, size_t(field + sizeof field - p), stdout);
    }
    fwrite_unlocked(line.text, 1, line.length, stdout);
    putchar_unlocked(job.terminator);
    file_output_check_or_die(g_uniq_output);
}

}  // namespace

int uniq_applet(int /*argc*/, char **argv)
{
    UniqJob job{};
    job.width = -1;
    job.opts = opt_parse_argv(argv, OPTIONS, &job.skip_fields, &job.skip_chars,
                              &job.width);
    argv += optind;
    job.terminator = (job.opts & OPT_ZERO) ? '\0' : '\n';

    const char *input_name = "standard input";
    FileOutput output;
    g_uniq_output = &output;
    if (argv[0]) {
        if (argv[1] && argv[2])
            applet_print_usage_exit();
        if (strcmp(argv[0], "-") != 0) {
            input_name = argv[0];
            fd_move_or_die(fd_open_or_die(argv[0], O_RDONLY), STDIN_FILENO);
        }
        if (argv[1] && strcmp(argv[1], "-") != 0)
            file_output_stdout_streamed_or_die(&output, argv[1], input_name);
    }
    if (!output.on_stdout && fd_is_output_file(STDIN_FILENO, input_name))
        msg_die_silently();

    // The first line of the current run is copied out; each new line is
    // compared where it was read.  A run is printed as soon as its line is
    // sure to be printed as it is: at its first line, at its second under
    // -d, only at its end when its count matters (-c, -u).
    const bool whole_lines = !(job.opts & OPT_IGNORE_CASE) && job.skip_fields == 0 &&
                             job.skip_chars == 0 && job.width < 0;
    const uint64_t print_at = (job.opts & (OPT_COUNT | OPT_UNIQUE)) ? 0
                              : (job.opts & OPT_REPEATED)          ? 2
                                                                   : 1;
    TextLineReader in;
    in.terminator = job.terminator;
    in.flush = uniq_flush;
    UniqLine run;
    size_t length;
    bool terminated;
    if (const char *first = text_line_read(in, &length, &terminated)) {
        uniq_keep(run, first, length);
        const char *run_key = uniq_key(job, run.text);
        uint64_t count = 1;
        if (print_at == 1)
            uniq_print_run(job, run, count);
        while (const char *line = text_line_read(in, &length, &terminated)) {
            if (whole_lines ? uniq_lines_equal(run, line, length)
                            : uniq_keys_equal(job, run_key, uniq_key(job, line))) {
                if (++count == print_at)
                    uniq_print_run(job, run, count);
                continue;
            }
            if (!print_at)
                uniq_print_run(job, run, count);
            uniq_keep(run, line, length);
            run_key = uniq_key(job, run.text);
            count = 1;
            if (print_at == 1)
                uniq_print_run(job, run, count);
        }
        if (!print_at)
            uniq_print_run(job, run, count);
    }
    if (in.error)
        msg_die("%s: I/O error", input_name);
    file_output_stdout_commit_or_die(&output);
    msg_flush_stdout_exit(0);
}
