// tac: print every line of the inputs in reverse order, the last line of
// the last input first.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "wrappers.h"

namespace {

constexpr size_t CHUNK_SIZE = 16384;

// One input, read whole into the kept block.
struct TacInput {
    char *data;
    size_t length;
};

// Reads all of fd from where it stands.  0, or the error number of a failed
// read (what was read before it is kept).  stated is the size of a regular
// file stated below the first request, else 0: a read that gives fewer
// bytes than asked for is the end once what was read reaches it (an
// ordinary file gives all of it in the first read; a kernel file may give
// it in pieces, such as a binary attribute 4096 bytes a read).  A full read
// means the size was wrong, and from then on, as for every other input,
// reading goes on until a read gives nothing.
int tac_read_input(int fd, PageBuffer *buffer, TacInput *input, size_t stated)
{
    input->length = 0;
    for (;;) {
        input->data =
            mem_buffer_reserve_or_die(buffer, input->length, input->length + CHUNK_SIZE);
        // Up to a chunk boundary (whole pages), so that after a short read
        // the next one lands on a page boundary again.
        const size_t want = CHUNK_SIZE - input->length % CHUNK_SIZE;
        const ssize_t got = fd_read_retry(fd, input->data + input->length, want);
        if (got < 0)
            return errno;
        if (got == 0)
            return 0;
        input->length += size_t(got);
        if (size_t(got) < want) {
            if (stated && input->length >= stated)
                return 0;
        } else {
            stated = 0;
        }
    }
}

// Collects output lines into large writes.
struct TacOutput {
    char buffer[CHUNK_SIZE];
    size_t used;
};

void tac_put(TacOutput *out, const char *text, size_t length)
{
    if (length > sizeof(out->buffer) - out->used) {
        fd_write_all_or_die(STDOUT_FILENO, out->buffer, out->used);
        out->used = 0;
        if (length > sizeof(out->buffer)) {
            fd_write_all_or_die(STDOUT_FILENO, text, length);
            return;
        }
    }
    memcpy(out->buffer + out->used, text, length);
    out->used += length;
}

// Writes the lines of text[0, length) whose start is known, the last one
// first: each ends just past its newline (the last one, without a newline,
// at length) and starts after the newline before it.  Returns the length
// of what is left, the first line, whose start may lie before text.
size_t tac_put_known_lines(TacOutput *out, const char *text, size_t length)
{
    while (length) {
        const char *newline = static_cast<const char *>(memrchr(text, '\n', length - 1));
        if (!newline)
            break;
        const size_t start = size_t(newline + 1 - text);
        tac_put(out, text + start, length - start);
        length = start;
    }
    return length;
}

// The lines of one input from its last to its first.
void tac_put_reversed(TacOutput *out, const TacInput &input)
{
    const size_t first = tac_put_known_lines(out, input.data, input.length);
    if (first)
        tac_put(out, input.data, first);
}

// A regular file is read from its end a block at a time, each line
// written as soon as its start is known, so that only the longest line
// (not the whole file) needs to be in memory.  0, or the error number of
// a failed read (what was written before it stays).
int tac_put_file_reversed(TacOutput *out, PageBuffer *buffer, int fd, off_t origin, off_t size)
{
    // held[0, length) is the text from the current block on that has not
    // been written; its first line may begin in an earlier block.
    char *held = nullptr;
    size_t length = 0;
    off_t at = size;
    int error = 0;
    while (at > origin) {
        const size_t want = uint64_t(at - origin) < CHUNK_SIZE ? size_t(at - origin) : CHUNK_SIZE;
        held = mem_buffer_reserve_or_die(buffer, length, want + length);
        if (length)
            memmove(held + want, held, length);
        at -= off_t(want);
        size_t have = 0;
        while (have < want) {
            const ssize_t got = pread(fd, held + have, want - have, at + off_t(have));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                error = got < 0 ? errno : EIO;  // EIO: the file was cut shorter meanwhile
                break;
            }
            have += size_t(got);
        }
        if (error)
            break;
        length = tac_put_known_lines(out, held, length + want);
    }
    if (!error && length)
        tac_put(out, held, length);  // the first line of the file
    return error;
}

}  // namespace

int tac_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "");
    argv += optind;
    static const char *const only_stdin[] = {"-", nullptr};
    const char *const *names = *argv ? argv : only_stdin;
    size_t count = 0;
    while (names[count])
        count++;

    // Inputs are read from the last operand to the first, as they are
    // written out.
    int status = 0;
    auto *out = static_cast<TacOutput *>(mem_alloc_or_die(sizeof(TacOutput)));
    out->used = 0;
    // The block that inputs are read into, kept from one input to the
    // next: a run over many files maps and unmaps no block per file.
    PageBuffer buffer{};
    while (count--) {
        const char *name = names[count];
        const int fd = fd_open_input_with_warning(name);
        if (fd < 0) {
            status = 1;
            continue;
        }
        // A regular file smaller than a chunk is read whole, in one read
        // (a short one that reaches its size is its end).  A larger one of
        // known size is read back from its end, from where its input
        // starts (standard input may be part read already).  Anything else
        // (a pipe, a kernel file that states a size of 0 or one it does not
        // have) is read whole until a read gives nothing.
        struct stat st;
        const bool stated = fstat(fd, &st) == 0;
        const bool small = stated && S_ISREG(st.st_mode) && st.st_size > 0 &&
                           uint64_t(st.st_size) < CHUNK_SIZE;
        const off_t size = stated && !small ? fd_real_size(fd, &st) : -1;
        const off_t origin = size >= 0 ? lseek(fd, 0, SEEK_CUR) : -1;
        int error;
        if (origin >= 0) {
            error = tac_put_file_reversed(out, &buffer, fd, origin, size);
        } else {
            TacInput input{};
            error = tac_read_input(fd, &buffer, &input, small ? size_t(st.st_size) : 0);
            tac_put_reversed(out, input);
        }
        if (error) {
            errno = error;
            msg_print_error_errno("%s", fd == STDIN_FILENO ? stdin_name : name);
            status = 1;
        }
        if (fd != STDIN_FILENO)
            close(fd);
        mem_buffer_keep_or_release(&buffer);
    }
    fd_write_all_or_die(STDOUT_FILENO, out->buffer, out->used);
    free(out);
    mem_buffer_free(&buffer);
    msg_flush_stdout_exit(status);
}
