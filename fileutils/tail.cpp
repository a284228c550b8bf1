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
#include <limits>
#include <utility>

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

// The block the readers below read into, page-aligned, 4 chunks long.
char *read_block()
{
    static auto *const block = static_cast<char *>(mem_alloc_pages_or_die(4 * CHUNK_SIZE));
    return block;
}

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
    off_t size;  // the real size when opened (fd_real_size), or -1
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

// The text kept for output: a ring of blocks, the oldest first.  A block
// is dropped from the front as soon as the blocks after it hold all that
// is wanted, so kept text is never moved.  A slot keeps its block's memory
// for the blocks read later, from this input and the next ones (it goes
// back with the process: unmapping block after block costs more than it
// saves).
constexpr size_t KEEP_BLOCK = 65536;

struct KeptBlock {
    char *data;  // KEEP_BLOCK bytes, or NULL before first use
    size_t length;
    uint64_t newlines;  // lines mode
};

struct KeptText {
    KeptBlock *ring;
    size_t slots, first, used;  // used blocks from ring[first] on, wrapping
    uint64_t bytes, newlines;   // in the used blocks
};

KeptBlock &kept_block(KeptText *kept, size_t i) { return kept->ring[(kept->first + i) % kept->slots]; }

// A new empty block at the end.
KeptBlock &kept_add_block(KeptText *kept)
{
    if (kept->used == kept->slots) {
        const size_t slots = kept->slots ? kept->slots * 2 : 16;
        auto *ring = static_cast<KeptBlock *>(mem_alloc_zeroed_or_die(slots * sizeof(KeptBlock)));
        for (size_t i = 0; i < kept->used; i++)
            ring[i] = kept_block(kept, i);
        free(kept->ring);
        kept->ring = ring;
        kept->slots = slots;
        kept->first = 0;
    }
    KeptBlock &block = kept_block(kept, kept->used++);
    if (!block.data) {
        // The block dropped last lies just before the first one.
        KeptBlock &dropped = kept->ring[(kept->first + kept->slots - 1) % kept->slots];
        std::swap(block.data, dropped.data);
    }
    if (!block.data)
        block.data = static_cast<char *>(mem_alloc_pages_or_die(KEEP_BLOCK));
    block.length = 0;
    block.newlines = 0;
    return block;
}

void kept_drop_first_block(KeptText *kept)
{
    const KeptBlock &block = kept->ring[kept->first];
    kept->bytes -= block.length;
    kept->newlines -= block.newlines;
    kept->first = (kept->first + 1) % kept->slots;
    kept->used--;
}

// Reads to the end of fd keeping the last count lines (a last line
// without newline counts) or bytes.  0, or 1 after a read error
// (reported).
int kept_read_all(KeptText *kept, int fd, uint64_t count, bool bytes)
{
    for (;;) {
        KeptBlock *block = kept->used ? &kept_block(kept, kept->used - 1) : nullptr;
        if (!block || block->length == KEEP_BLOCK)
            block = &kept_add_block(kept);
        const ssize_t got = fd_read_retry(fd, block->data + block->length, KEEP_BLOCK - block->length);
        if (got <= 0) {
            if (got < 0)
                tail_report_read_error();
            return got < 0;
        }
        if (!bytes) {
            const uint64_t newlines = mem_count_byte(block->data + block->length, size_t(got), '\n');
            block->newlines += newlines;
            kept->newlines += newlines;
        }
        block->length += size_t(got);
        kept->bytes += uint64_t(got);
        // The first block can go when the rest holds count bytes, or more
        // than count newlines (the text after the last newline of a dropped
        // block starts a line that may be wanted).
        while (kept->used > 1) {
            const KeptBlock &front = kept->ring[kept->first];
            if (bytes ? kept->bytes - front.length < count
                      : kept->newlines - front.newlines <= count)
                break;
            kept_drop_first_block(kept);
        }
    }
}

// Writes the kept text after its first skip lines (or bytes).
void kept_write(KeptText *kept, uint64_t skip, bool bytes)
{
    for (size_t i = 0; i < kept->used; i++) {
        const KeptBlock &block = kept_block(kept, i);
        if (bytes ? skip >= block.length : skip > block.newlines) {
            skip -= bytes ? block.length : block.newlines;
            continue;
        }
        size_t from = 0;
        if (bytes) {
            from = size_t(skip);
        } else {
            for (; skip; skip--)
                from = size_t(static_cast<const char *>(
                                  memchr(block.data + from, '\n', block.length - from)) -
                              block.data) + 1;
        }
        skip = 0;
        tail_write(block.data + from, block.length - from);
    }
}

// Reads fd to its end and writes its last count lines or bytes.  0, or 1
// after a read error.
int tail_keep_and_write(KeptText *kept, int fd, uint64_t count, bool bytes)
{
    kept->first = kept->used = 0;
    kept->bytes = kept->newlines = 0;
    const int status = kept_read_all(kept, fd, count, bytes);
    uint64_t have = kept->bytes;
    if (!bytes && kept->bytes) {
        const KeptBlock &last = kept_block(kept, kept->used - 1);
        have = kept->newlines;
        if (last.length && last.data[last.length - 1] != '\n')
            have++;  // a last line without newline
        else if (!last.length && kept->used > 1) {
            const KeptBlock &before = kept_block(kept, kept->used - 2);
            if (before.data[before.length - 1] != '\n')
                have++;
        }
    } else if (!bytes) {
        have = 0;
    }
    kept_write(kept, have > count ? have - count : 0, bytes);
    return status;
}

// Copies fd to its end, or until left bytes were read, leaving out its
// first skip lines (or bytes).  0, or 1 after a read error.
int copy_skipping(int fd, uint64_t skip, bool bytes, uint64_t left = UINT64_MAX)
{
    char *const buffer = read_block();
    while (left) {
        const ssize_t got = fd_read_retry(fd, buffer, left < CHUNK_SIZE ? size_t(left) : CHUNK_SIZE);
        if (got < 0) {
            tail_report_read_error();
            return 1;
        }
        if (got == 0)
            return 0;
        left -= uint64_t(got);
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
    return 0;
}

// Where the last count lines of fd's [origin, end) start (a last line
// without newline counts), found by reading back from the end a block at
// a time, so that only what is printed is ever read forward.  -1 after a
// read error (reported).
off_t last_lines_start(int fd, off_t origin, off_t end, uint64_t count)
{
    if (count == 0)
        return end;
    char *const buffer = read_block();
    off_t at = end;
    bool last_block = true;
    while (at > origin) {
        const size_t want = uint64_t(at - origin) < 4 * CHUNK_SIZE ? size_t(at - origin)
                                                                    : 4 * CHUNK_SIZE;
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

// The bytes from offset at to offset end; all there are when either is
// not known (-1).
uint64_t bytes_up_to(off_t at, off_t end)
{
    if (at < 0 || end < 0)
        return UINT64_MAX;
    return end > at ? uint64_t(end - at) : 0;
}

// From line or byte count (counted from 1) on.
int copy_from(int fd, const TailJob &job, off_t size, off_t end)
{
    uint64_t skip = job.count ? job.count - 1 : 0;
    off_t at = size >= 0 ? lseek(fd, 0, SEEK_CUR) : -1;
    // A skip that no offset past at can hold (2^63 bytes and more) would
    // wrap round to a seek backwards: it is left to the reading, which
    // finds the end of the input first.
    if (job.bytes && at >= 0 && skip && skip <= uint64_t(std::numeric_limits<off_t>::max() - at)) {
        const off_t after = lseek(fd, off_t(skip), SEEK_CUR);
        if (after >= 0) {
            at = after;
            skip = 0;
        }
    }
    return copy_skipping(fd, skip, job.bytes, bytes_up_to(at, end));
}

// Prints what the job asks for of one input, whose real size is size (-1:
// not known, the input is read to its end).  With limited, a file is read
// no further than that size, so that an output appended to it cannot keep
// it growing under us.  0, or 1 after a read error.
int tail_print_input(int fd, off_t size, bool limited, const TailJob &job, KeptText *kept)
{
    const off_t end = limited ? size : -1;
    if (job.from_start)
        return copy_from(fd, job, size, end);

    // A file of known size is read from near its end; origin is where its
    // input starts (standard input may be part read already).
    const off_t origin = size >= 0 ? lseek(fd, 0, SEEK_CUR) : -1;
    if (origin >= 0 && job.bytes) {
        const off_t at = bytes_up_to(origin, size) > job.count ? size - off_t(job.count) : origin;
        if (lseek(fd, at, SEEK_SET) >= 0)
            return copy_skipping(fd, 0, true, bytes_up_to(at, end));
    }
    if (origin >= 0) {
        const off_t at = last_lines_start(fd, origin, size, job.count);
        if (at < 0)
            return 1;
        if (lseek(fd, at, SEEK_SET) >= 0)
            return copy_skipping(fd, 0, true, bytes_up_to(at, end));
    }

    // Anything else is read to its end, keeping what the count asks for.
    return tail_keep_and_write(kept, fd, job.count, job.bytes);
}

// The file's identity (for -F) and its real size now.
void tail_remember_identity(TailFile *file)
{
    struct stat st;
    file->size = -1;
    if (fstat(file->fd, &st) == 0) {
        file->device = st.st_dev;
        file->inode = st.st_ino;
        file->size = fd_real_size(file->fd, &st);
    }
}

// Writes whatever new data the file holds, under a header when the output
// last came from another file.  A read error ends following the file.
void tail_pump(TailState *state, size_t index)
{
    TailFile &file = state->files[index];
    char *const buffer = read_block();
    for (;;) {
        const ssize_t got = fd_read_retry(file.fd, buffer, CHUNK_SIZE);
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
    KeptText kept{};
    for (size_t i = 0; i < state.count; i++) {
        TailFile &file = state.files[i];
        if (file.fd < 0)
            continue;
        if (state.headers) {
            tail_print_header(first_header ? "==> %s <==\n" : "\n==> %s <==\n", file.name);
            first_header = false;
        }
        state.last_written = i;
        if (tail_print_input(file.fd, file.size, !follow, job, &kept) != 0) {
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
