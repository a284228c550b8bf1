// head: print the first lines or bytes of the inputs, or all but the last
// ones.
#include <getopt.h>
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
#include "wrappers.h"

namespace {

constexpr UnitSuffix COUNT_SUFFIXES[] = {
    {"b", 512}, {"k", 1024}, {"m", 1048576}, {"", 0},
};

// Larger counts of "all but the last N" are refused.
constexpr uint64_t MAX_HELD = 536870910;

constexpr size_t CHUNK_SIZE = 8192;

// The block the readers below read into, page-aligned, 4 chunks long.
char *read_block()
{
    static auto *const block = static_cast<char *>(mem_alloc_pages_or_die(4 * CHUNK_SIZE));
    return block;
}

struct HeadJob {
    uint64_t count;
    bool bytes;          // -c: count bytes, else lines
    bool all_but_last;   // the count had a leading '-'
};

void put_bytes(const void *data, size_t length)
{
    fwrite_unlocked(data, 1, length, stdout);
}

// Every reader returns 0, or the error number of a failed read.
int read_error_of(FILE *in, int error)
{
    return ferror_unlocked(in) ? (error ? error : EIO) : 0;
}

// The first count bytes.
int head_first_bytes(FILE *in, uint64_t count)
{
    char *const buffer = read_block();
    while (count) {
        const size_t want = count < CHUNK_SIZE ? size_t(count) : CHUNK_SIZE;
        errno = 0;
        const size_t got = fread_unlocked(buffer, 1, want, in);
        const int error = errno;
        put_bytes(buffer, got);
        if (got < want)
            return read_error_of(in, error);
        count -= got;
    }
    return 0;
}

// The first count lines of a file head opened itself, read in large
// blocks straight from its descriptor (nothing else reads it).
int head_first_lines_of_file(int fd, uint64_t count)
{
    char *const buffer = read_block();
    while (count) {
        const ssize_t got = fd_read_retry(fd, buffer, 4 * CHUNK_SIZE);
        if (got <= 0)
            return got < 0 ? errno : 0;
        const char *p = buffer, *end = buffer + got;
        while (count && (p = static_cast<const char *>(memchr(p, '\n', size_t(end - p))))) {
            p++;
            count--;
        }
        put_bytes(buffer, size_t((count ? end : p) - buffer));
    }
    return 0;
}

// The first count lines, a line at a time through the stream's buffer
// (what is left there stays for a later "-" operand).
int head_first_lines(FILE *in, uint64_t count)
{
    if (in != stdin)
        return head_first_lines_of_file(fileno(in), count);
    char *line = nullptr;
    size_t capacity = 0;
    int error = 0;
    while (count) {
        errno = 0;
        const ssize_t length = getline(&line, &capacity, in);
        if (length < 0) {
            error = read_error_of(in, errno);
            break;
        }
        put_bytes(line, size_t(length));
        if (line[length - 1] == '\n')
            count--;
    }
    free(line);
    return error;
}

// All but the last count bytes: what is read is held until more than
// count bytes follow it.  The buffer grows with the input, never beyond
// count plus two chunks.  Reads are whole chunks landing on a page
// boundary: what is held moves to end on one.
int head_all_but_bytes(FILE *in, uint64_t count)
{
    char *held = nullptr;
    size_t capacity = 0, start = 0, end = 0;
    int error = 0;
    for (;;) {
        if (capacity - end < CHUNK_SIZE) {
            const size_t kept = end - start;
            const size_t kept_end = start ? mem_round_to_pages(kept) : end;
            if (capacity < kept_end + CHUNK_SIZE) {
                capacity = kept_end + (kept_end >> 1) + CHUNK_SIZE;
                held = static_cast<char *>(mem_grow_pages_or_die(held, end, capacity));
            }
            if (start) {
                memmove(held + kept_end - kept, held + start, kept);
                start = kept_end - kept;
                end = kept_end;
            }
        }
        errno = 0;
        const size_t got = fread_unlocked(held + end, 1, CHUNK_SIZE, in);
        error = errno;
        end += got;
        if (end - start > count) {
            const size_t out = end - start - size_t(count);
            put_bytes(held + start, out);
            start += out;
        }
        if (got < CHUNK_SIZE)
            break;
    }
    free(held);
    return read_error_of(in, error);
}

struct HeldLine {
    char *text;
    size_t capacity;
    size_t length;
};

// All but the last count (at least 1) lines: a ring of the newest lines,
// grown as they arrive up to count of them; once it is full the oldest
// goes out for each new one.
int head_all_but_lines(FILE *in, uint64_t count)
{
    HeldLine *ring = nullptr;
    size_t capacity = 0, first = 0, held = 0;
    HeldLine spare{};
    ssize_t length;
    errno = 0;
    while ((length = getline(&spare.text, &spare.capacity, in)) >= 0) {
        spare.length = size_t(length);
        if (held == capacity && capacity < count) {
            size_t grown = capacity ? capacity * 2 : 16;
            if (grown > count)
                grown = size_t(count);
            ring = static_cast<HeldLine *>(mem_realloc_or_die(ring, grown * sizeof(HeldLine)));
            // Keep the lines in ring order: the part from first to the old
            // end moves up to the new end.
            const size_t upper = capacity - first;
            if (first) {
                memmove(ring + grown - upper, ring + first, upper * sizeof(HeldLine));
                first = grown - upper;
            }
            capacity = grown;
        }
        if (held == capacity) {
            HeldLine &oldest = ring[first];
            put_bytes(oldest.text, oldest.length);
            const HeldLine newest = spare;
            spare = oldest;  // its buffer serves the next read
            oldest = newest;
            first = (first + 1) % capacity;
        } else {
            ring[(first + held) % capacity] = spare;
            held++;
            spare = HeldLine{};
        }
        errno = 0;
    }
    const int error = read_error_of(in, errno);
    free(spare.text);
    for (size_t i = 0; i < held; i++)
        free(ring[(first + i) % capacity].text);
    free(ring);
    return error;
}

int head_file(const HeadJob &job, FILE *in)
{
    if (!job.all_but_last)
        return job.bytes ? head_first_bytes(in, job.count) : head_first_lines(in, job.count);
    if (job.count == 0)
        return head_first_bytes(in, UINT64_MAX);
    return job.bytes ? head_all_but_bytes(in, job.count) : head_all_but_lines(in, job.count);
}

}  // namespace

int head_applet(int argc, char **argv)
{
    // An old-style first argument -N counts lines: it becomes -n N.
    if (argv[1] && argv[1][0] == '-' && argv[1][1] >= '0' && argv[1][1] <= '9') {
        char **rewritten = static_cast<char **>(mem_alloc_or_die((size_t(argc) + 2) * sizeof(char *)));
        rewritten[0] = argv[0];
        rewritten[1] = const_cast<char *>("-n");
        rewritten[2] = argv[1] + 1;
        memcpy(rewritten + 3, argv + 2, size_t(argc - 1) * sizeof(char *));
        argv = rewritten;
        argc++;
    }

    const char *count_text = "10";
    bool bytes = false;
    int headers = 0;  // 1 always, -1 never, 0 with several files
    opt_reset_scan_state();
    int option;
    while ((option = getopt(argc, argv, "n:c:qv")) != -1) {
        switch (option) {
        case 'n':
        case 'c':
            bytes = option == 'c';
            count_text = optarg;
            break;
        case 'q':
            headers = -1;
            break;
        case 'v':
            headers = 1;
            break;
        default:
            applet_print_usage_exit();
        }
    }

    HeadJob job{};
    job.bytes = bytes;
    if (*count_text == '-') {
        job.all_but_last = true;
        count_text++;
    }
    job.count = num_parse_u64_sfx_or_die(count_text, COUNT_SUFFIXES);
    if (job.all_but_last && job.count > MAX_HELD)
        msg_die("count is too big: %llu", static_cast<unsigned long long>(job.count));

    static const char *const only_stdin[] = {"-", nullptr};
    const char *const *names = argv[optind] ? argv + optind : only_stdin;
    const bool show_headers = headers > 0 || (headers == 0 && names[1]);
    bool first_header = true;
    int status = 0;
    for (; *names; names++) {
        FILE *in = stream_open_input_with_warning(*names);
        if (!in) {
            status = 1;
            continue;
        }
        const char *shown = in == stdin ? stdin_name : *names;
        if (show_headers) {
            printf(first_header ? "==> %s <==\n" : "\n==> %s <==\n", shown);
            first_header = false;
        }
        const int error = head_file(job, in);
        if (error) {
            errno = error;
            msg_print_error_errno("%s", shown);
            status = 1;
        }
        stdio_check_stdout_or_die();
        if (in == stdin) {
            clearerr(in);
        } else if (fclose(in) != 0 && !error) {
            msg_print_error_errno("%s", shown);
            status = 1;
        }
    }
    msg_flush_stdout_exit(status);
}
