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

struct UniqLine {
    char *text = nullptr;
    size_t capacity = 0;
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

// One line of input without its terminator; false at the end.
bool uniq_read(const UniqJob &job, UniqLine &line, size_t *length)
{
    const ssize_t got = getdelim(&line.text, &line.capacity, job.terminator, stdin);
    if (got < 0)
        return false;
    size_t n = size_t(got);
    if (n && line.text[n - 1] == job.terminator)
        line.text[--n] = '\0';
    *length = n;
    return true;
}

void uniq_print_run(const UniqJob &job, const UniqLine &line, size_t length, uint64_t count)
{
    if ((job.opts & OPT_REPEATED) && count == 1)
        return;
    if ((job.opts & OPT_UNIQUE) && count > 1)
        return;
    if (job.opts & OPT_COUNT)
        printf("%7llu ", static_cast<unsigned long long>(count));
    fwrite_unlocked(line.text, 1, length, stdout);
    putchar_unlocked(job.terminator);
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
    FileReplace replace;
    if (argv[0]) {
        if (argv[1] && argv[2])
            applet_print_usage_exit();
        if (strcmp(argv[0], "-") != 0) {
            input_name = argv[0];
            fd_move_or_die(fd_open_or_die(argv[0], O_RDONLY), STDIN_FILENO);
        }
        if (argv[1] && strcmp(argv[1], "-") != 0)
            file_replace_stdout_or_die(&replace, argv[1]);
    }
    if (!replace.active && fd_is_output_file(STDIN_FILENO, input_name))
        msg_die_silently();

    // The first line of the current run is kept; each new line is read
    // into the other buffer.
    UniqLine buffers[2];
    UniqLine *run = &buffers[0], *next = &buffers[1];
    size_t run_length = 0, next_length = 0;
    if (uniq_read(job, *run, &run_length)) {
        const char *run_key = uniq_key(job, run->text);
        uint64_t count = 1;
        while (uniq_read(job, *next, &next_length)) {
            if (uniq_keys_equal(job, run_key, uniq_key(job, next->text))) {
                count++;
                continue;
            }
            uniq_print_run(job, *run, run_length, count);
            UniqLine *swap = run;
            run = next;
            next = swap;
            run_length = next_length;
            run_key = uniq_key(job, run->text);
            count = 1;
        }
        uniq_print_run(job, *run, run_length, count);
    }
    if (ferror(stdin))
        msg_die("%s: I/O error", input_name);
    file_replace_stdout_commit_or_die(&replace);
    msg_flush_stdout_exit(0);
}
