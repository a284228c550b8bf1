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
#include "wrappers.h"

namespace {

enum : OptionMask {
    OPT_COUNT = 1 << 0,        // -c
    OPT_REPEATED = 1 << 1,     // -d
    OPT_UNIQUE = 1 << 2,       // -u
    OPT_SKIP_FIELDS = 1 << 3,  // -f
    OPT_SKIP_CHARS = 1 << 4,   // -s
    OPT_WIDTH = 1 << 5,        // -w
    OPT_IGNORE_CASE = 1 << 6,  // -i
    OPT_ZERO = 1 << 7,         // -z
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
    for (int i = 0; i < job.skip_fields; i++) {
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

// OUTPUT on descriptor 1.  When it is the very file the input comes from,
// truncating it would lose the input: the output then goes to a new file
// beside it (returned) that replaces it once everything is written.
char *uniq_open_output(const char *name)
{
    struct stat input, output;
    if (fstat(STDIN_FILENO, &input) == 0 && stat(name, &output) == 0 &&
        S_ISREG(output.st_mode) && input.st_dev == output.st_dev && input.st_ino == output.st_ino) {
        char *temp_path = str_format_alloc_or_die("%s.XXXXXX", name);
        const int fd = fd_make_temp_or_die(temp_path);
        fchmod(fd, output.st_mode & 07777);
        fd_move_or_die(fd, STDOUT_FILENO);
        return temp_path;
    }
    fd_move_or_die(fd_open_mode_or_die(name, O_WRONLY | O_CREAT | O_TRUNC, 0666), STDOUT_FILENO);
    return nullptr;
}

void uniq_replace_output(char *temp_path, const char *name)
{
    if (fflush(stdout) != 0 || ferror(stdout)) {
        const int e = errno;
        unlink(temp_path);
        errno = e;
        msg_die_errno_text("standard output");
    }
    if (rename(temp_path, name) != 0) {
        const int e = errno;
        unlink(temp_path);
        errno = e;
        msg_die_errno("can't move '%s' to '%s'", temp_path, name);
    }
    free(temp_path);
}

}  // namespace

int uniq_applet(int /*argc*/, char **argv)
{
    UniqJob job{};
    job.width = -1;
    job.opts = opt_parse_argv(argv, "cduf:+s:+w:+iz", &job.skip_fields, &job.skip_chars,
                              &job.width);
    argv += optind;
    job.terminator = (job.opts & OPT_ZERO) ? '\0' : '\n';

    const char *input_name = "standard input";
    char *temp_path = nullptr;
    if (argv[0]) {
        if (argv[1] && argv[2])
            applet_print_usage_exit();
        if (strcmp(argv[0], "-") != 0) {
            input_name = argv[0];
            fd_move_or_die(fd_open_or_die(argv[0], O_RDONLY), STDIN_FILENO);
        }
        if (argv[1] && strcmp(argv[1], "-") != 0)
            temp_path = uniq_open_output(argv[1]);
    }
    if (!temp_path && fd_is_output_file(STDIN_FILENO, input_name))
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
    if (ferror(stdin)) {
        if (temp_path)
            unlink(temp_path);
        msg_die("%s: I/O error", input_name);
    }
    if (temp_path)
        uniq_replace_output(temp_path, argv[1]);
    msg_flush_stdout_exit(0);
}
