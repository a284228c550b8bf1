// tail: print the last lines or bytes of the inputs (or everything from a
// given line or byte on), and optionally keep following them as they grow.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "textscan.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^fc:n:qs:+vF" "\0" "Ff";
enum : OptionMask {
    OPT_FOLLOW = opt_bit(OPTIONS, 'f'),   // -f
    OPT_BYTES = opt_bit(OPTIONS, 'c'),    // -c
    OPT_LINES = opt_bit(OPTIONS, 'n'),    // -n
    OPT_QUIET = opt_bit(OPTIONS, 'q'),    // -q
    OPT_SLEEP = opt_bit(OPTIONS, 's'),    // -s
    OPT_VERBOSE = opt_bit(OPTIONS, 'v'),  // -v
    OPT_RETRY = opt_bit(OPTIONS, 'F'),    // -F
};

constexpr UnitSuffix COUNT_SUFFIXES[] = {
    {"b", 512}, {"k", 1024}, {"m", 1048576}, {"", 0},
};

constexpr size_t CHUNK_SIZE = 8192;

struct TailJob {
    uint64_t count;
    bool bytes;       // -c: count bytes, else lines
    bool from_start;  // the count had a leading '+'
};

struct TailFile {
    const char *name;  // as shown in headers and messages
    int fd;            // -1: not open now (-F retries it)
    bool by_name;      // may be reopened by name (-F, not standard input)
    dev_t device;
    ino_t inode;
};

struct TailState {
    TailFile *files;
    size_t count;
    bool headers;
    size_t last_written;  // the file whose data went out last
};

void tail_write(const void *data, size_t length)
{
    fd_write_all_or_die(STDOUT_FILENO, data, length);
}

void tail_print_header(const char *format, const char *name)
{
    if (dprintf(STDOUT_FILENO, format, name) < 0)
        msg_die_errno_only();
}

void tail_report_read_error() { msg_print_error_errno_text("read error"); }

// The text kept for output: data[start, end) of a buffer that grows with
// what it must hold.
struct KeptText {
    char *data;
    size_t capacity, start, end;
    uint64_t newlines;  // in the kept text (lines mode)
};

// Reads one chunk at the end of the kept text.  Bytes read, 0 at end of
// file, -1 after a read error (reported).
ssize_t kept_read(KeptText *kept, int fd)
{
    if (kept->capacity - kept->end < CHUNK_SIZE) {
        if (kept->start) {
            memmove(kept->data, kept->data + kept->start, kept->end - kept->start);
            kept->end -= kept->start;
            kept->start = 0;
        }
        if (kept->capacity - kept->end < CHUNK_SIZE) {
            kept->capacity = kept->end + (kept->end >> 1) + CHUNK_SIZE;
            kept->data = static_cast<char *>(mem_realloc_or_die(kept->data, kept->capacity));
        }
    }
    const ssize_t got = fd_read_retry(fd, kept->data + kept->end, CHUNK_SIZE);
    if (got < 0)
        tail_report_read_error();
    else
        kept->end += size_t(got);
    return got;
}

void kept_drop_first_line(KeptText *kept)
{
    const char *text = kept->data + kept->start;
    const char *newline = static_cast<const char *>(memchr(text, '\n', kept->end - kept->start));
    kept->start = newline ? size_t(newline + 1 - kept->data) : kept->end;
    if (newline)
        kept->newlines--;
}

// Reads to the end of fd keeping the last count lines (a last line
// without newline counts).  0, or 1 after a read error.
int keep_last_lines(KeptText *kept, int fd, uint64_t count)
{
    for (;;) {
        const ssize_t got = kept_read(kept, fd);
        if (got <= 0) {
            const size_t length = kept->end - kept->start;
            if (length && kept->data[kept->end - 1] != '\n' && kept->newlines + 1 > count)
                kept_drop_first_line(kept);
            return got < 0;
        }
        // The chunk read (the text may have moved down before it).
        for (const char *p = kept->data + kept->end - got, *end = kept->data + kept->end;
             (p = static_cast<const char *>(memchr(p, '\n', size_t(end - p)))) != nullptr; p++)
            kept->newlines++;
        while (kept->newlines > count)
            kept_drop_first_line(kept);
    }
}

// Reads to the end of fd keeping the last count bytes.
int keep_last_bytes(KeptText *kept, int fd, uint64_t count)
{
    for (;;) {
        const ssize_t got = kept_read(kept, fd);
        if (kept->end - kept->start > count)
            kept->start = kept->end - size_t(count);
        if (got <= 0)
            return got < 0;
    }
}

// Copies fd to its end, leaving out its first skip lines (or bytes).  0,
// or 1 after a read error.
int copy_skipping(int fd, uint64_t skip, bool bytes)
{
    char buffer[CHUNK_SIZE];
    for (;;) {
        const ssize_t got = fd_read_retry(fd, buffer, sizeof(buffer));
        if (got < 0) {
            tail_report_read_error();
            return 1;
        }
        if (got == 0)
            return 0;
        size_t used = 0;
        if (bytes) {
            used = skip < uint64_t(got) ? size_t(skip) : size_t(got);
            skip -= used;
        }
        while (skip && used < size_t(got)) {
            const char *newline = static_cast<const char *>(
                memchr(buffer + used, '\n', size_t(got) - used));
            used = newline ? size_t(newline + 1 - buffer) : size_t(got);
            skip -= newline ? 1 : 0;
        }
        tail_write(buffer + used, size_t(got) - used);
    }
}

// Where the last count lines of fd's [origin, end) start (a last line
// without newline counts), found by reading back from the end a block at
// a time, so that only what is printed is ever read forward.  -1 after a
// read error (reported).
off_t last_lines_start(int fd, off_t origin, off_t end, uint64_t count)
{
    if (count == 0)
        return end;
    char buffer[4 * CHUNK_SIZE];
    off_t at = end;
    bool last_block = true;
    while (at > origin) {
        const size_t want = uint64_t(at - origin) < sizeof buffer ? size_t(at - origin)
                                                                   : sizeof buffer;
        at -= off_t(want);
        size_t have = 0;
        while (have < want) {
            const ssize_t got = pread(fd, buffer + have, want - have, at + off_t(have));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                if (got == 0)
                    errno = EIO;  // the file was cut shorter meanwhile
                tail_report_read_error();
                return -1;
            }
            have += size_t(got);
        }
        size_t length = want;
        if (last_block) {
            last_block = false;
            if (buffer[length - 1] == '\n')
                length--;  // the last line's own newline
        }
        const size_t newlines = mem_count_byte(buffer, length, '\n');
        if (newlines < count) {
            count -= newlines;
            continue;
        }
        const char *p = buffer + length;
        for (;;) {
            p = static_cast<const char *>(memrchr(buffer, '\n', size_t(p - buffer)));
            if (--count == 0)
                return at + off_t(p + 1 - buffer);
        }
    }
    return origin;
}

// From line or byte count (counted from 1) on.
int copy_from(int fd, const TailJob &job, bool regular)
{
    uint64_t skip = job.count ? job.count - 1 : 0;
    if (job.bytes && regular && skip && lseek(fd, off_t(skip), SEEK_CUR) >= 0)
        skip = 0;
    return copy_skipping(fd, skip, job.bytes);
}

// Prints what the job asks for of one input.  0, or 1 after a read error.
int tail_print_input(int fd, const TailJob &job)
{
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (job.from_start)
        return copy_from(fd, job, regular);

    // A regular file is read from near its end; origin is where its
    // input starts (standard input may be part read already).
    const off_t origin = regular ? lseek(fd, 0, SEEK_CUR) : -1;
    const off_t end = origin >= 0 ? lseek(fd, 0, SEEK_END) : -1;
    const uint64_t size = end >= origin ? uint64_t(end - origin) : 0;
    if (end >= 0 && job.bytes) {
        const off_t at = size > job.count ? end - off_t(job.count) : origin;
        if (lseek(fd, at, SEEK_SET) >= 0)
            return copy_skipping(fd, 0, true);
    }
    if (end >= 0) {
        const off_t at = last_lines_start(fd, origin, end, job.count);
        if (at < 0)
            return 1;
        if (lseek(fd, at, SEEK_SET) >= 0)
            return copy_skipping(fd, 0, true);
    }

    // Anything else is read to its end, keeping what the count asks for.
    KeptText kept{};
    const int status = job.bytes ? keep_last_bytes(&kept, fd, job.count)
                                 : keep_last_lines(&kept, fd, job.count);
    tail_write(kept.data + kept.start, kept.end - kept.start);
    free(kept.data);
    return status;
}

void tail_remember_identity(TailFile *file)
{
    struct stat st;
    if (fstat(file->fd, &st) == 0) {
        file->device = st.st_dev;
        file->inode = st.st_ino;
    }
}

// Writes whatever new data the file holds, under a header when the output
// last came from another file.  A read error ends following the file.
void tail_pump(TailState *state, size_t index)
{
    TailFile &file = state->files[index];
    char buffer[CHUNK_SIZE];
    for (;;) {
        const ssize_t got = fd_read_retry(file.fd, buffer, sizeof(buffer));
        if (got == 0)
            return;
        if (got < 0) {
            tail_report_read_error();
            close(file.fd);
            file.fd = -1;
            file.by_name = false;
            return;
        }
        if (state->headers && state->last_written != index)
            tail_print_header("\n==> %s <==\n", file.name);
        state->last_written = index;
        tail_write(buffer, size_t(got));
    }
}

// -F: when the name now leads to another file, or to one where there was
// none, switch to it (after taking what the old one still had).
void tail_check_name(TailState *state, size_t index)
{
    TailFile &file = state->files[index];
    struct stat st;
    if (file.fd >= 0 && stat(file.name, &st) == 0 && st.st_dev == file.device &&
        st.st_ino == file.inode)
        return;
    const int fd = open(file.name, O_RDONLY);
    const bool was_open = file.fd >= 0;
    if (was_open) {
        tail_pump(state, index);
        if (file.fd >= 0)
            close(file.fd);
        file.fd = -1;
    }
    if (fd >= 0) {
        msg_print_error("%s has %s; following end of new file", file.name,
                        was_open ? "been replaced" : "appeared");
        file.fd = fd;
        tail_remember_identity(&file);
    } else if (was_open) {
        msg_print_error("%s has been renamed or deleted", file.name);
    }
}

[[noreturn]] void tail_follow(TailState *state, unsigned seconds)
{
    for (;;) {
        sleep(seconds);
        for (size_t i = 0; i < state->count; i++) {
            TailFile &file = state->files[i];
            if (file.by_name)
                tail_check_name(state, i);
            if (file.fd < 0)
                continue;
            // A file cut shorter than where we are is read again from its
            // start.
            struct stat st;
            if (fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode)) {
                const off_t at = lseek(file.fd, 0, SEEK_CUR);
                if (at > st.st_size)
                    lseek(file.fd, 0, SEEK_SET);
            }
            tail_pump(state, i);
        }
    }
}

}  // namespace

int tail_applet(int argc, char **argv)
{
    // An old-style first argument +N or -N counts lines: it becomes -n.
    if (argv[1] && (argv[1][0] == '-' || argv[1][0] == '+') && argv[1][1] >= '0' &&
        argv[1][1] <= '9') {
        char **rewritten = static_cast<char **>(mem_alloc_or_die((size_t(argc) + 2) * sizeof(char *)));
        rewritten[0] = argv[0];
        rewritten[1] = const_cast<char *>("-n");
        memcpy(rewritten + 2, argv + 1, size_t(argc) * sizeof(char *));
        argv = rewritten;
    }

    const char *bytes_text = nullptr;
    const char *lines_text = nullptr;
    int seconds = 1;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &bytes_text,
                                           &lines_text, &seconds);
    argv += optind;

    TailJob job{};
    job.bytes = opts & OPT_BYTES;
    const char *count_text = job.bytes ? bytes_text : lines_text ? lines_text : "10";
    if (*count_text == '+') {
        job.from_start = true;
        count_text++;
    } else if (*count_text == '-') {
        count_text++;
    }
    job.count = num_parse_u64_sfx_or_die(count_text, COUNT_SUFFIXES);

    bool follow = opts & OPT_FOLLOW;
    const bool retry = opts & OPT_RETRY;
    static const char *const only_stdin[] = {"-", nullptr};
    const char *const *names = *argv ? argv : only_stdin;
    if (!*argv) {
        struct stat st;
        if (fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode))
            follow = false;
    }
    size_t operands = 0;
    while (names[operands])
        operands++;

    TailState state{};
    state.files = static_cast<TailFile *>(mem_alloc_zeroed_or_die(operands * sizeof(TailFile)));
    state.headers = (opts & OPT_VERBOSE) || (!(opts & OPT_QUIET) && operands > 1);
    int status = 0;
    size_t opened = 0;
    for (size_t i = 0; i < operands; i++) {
        TailFile file{};
        file.fd = fd_open_input_with_warning(names[i]);
        file.name = file.fd == STDIN_FILENO ? stdin_name : names[i];
        file.by_name = retry && file.fd != STDIN_FILENO;
        if (file.fd < 0) {
            status = 1;
            if (!file.by_name)
                continue;
        } else {
            opened++;
            tail_remember_identity(&file);
        }
        state.files[state.count++] = file;
    }
    if (!opened)
        msg_die_text("no files");

    bool first_header = true;
    for (size_t i = 0; i < state.count; i++) {
        TailFile &file = state.files[i];
        if (file.fd < 0)
            continue;
        if (state.headers) {
            tail_print_header(first_header ? "==> %s <==\n" : "\n==> %s <==\n", file.name);
            first_header = false;
        }
        state.last_written = i;
        if (tail_print_input(file.fd, job) != 0) {
            status = 1;
            if (file.fd != STDIN_FILENO)
                close(file.fd);
            file.fd = -1;
            file.by_name = false;
        }
    }
    if (follow)
        tail_follow(&state, unsigned(seconds));
    msg_flush_stdout_exit(status);
}
