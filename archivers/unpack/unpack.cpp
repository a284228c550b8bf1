// The unpacking job: format detection, the decoder children and the
// whole-file reader that decompresses on the way.
#include "unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fdio.h"
#include "core/messages.h"
#include "core/signals.h"
#include "core/wrappers.h"

void unpack_state_clear(UnpackState *state)
{
    memset(static_cast<void *>(state), 0, sizeof *state);
}

static UnpackState *new_state(int fd)
{
    auto *state = static_cast<UnpackState *>(mem_alloc_zeroed_or_die(sizeof(UnpackState)));
    state->input_fd = fd;
    return state;
}

// Reads the signature into a new record and picks the decoder.  When the
// input ends (or fails) before the signature is whole, "short read" ends
// the applet; with may_fail the message (or the read error) is only
// printed and NULL returned.
static UnpackState *read_signature(int fd, bool may_fail)
{
    UnpackState *state = new_state(fd);
    uint8_t *sig = state->signature_bytes;
    auto got_all = [&](uint8_t *into, size_t count) {
        const ssize_t got = fd_read_all(fd, into, count);
        if (got == ssize_t(count))
            return true;
        if (!may_fail)
            msg_die_text("short read");
        if (got < 0)
            msg_print_error_errno_text("read error");
        else
            msg_print_error_text("short read");
        free(state);
        return false;
    };
    state->signature_state = 2;
    if (!got_all(sig, 2))
        return nullptr;
    if (sig[0] == 0x1f && sig[1] == 0x8b) {
        state->decoder = unpack_gz_stream;
    } else if (sig[0] == 0x1f && sig[1] == 0x9d) {
        state->decoder = unpack_z_stream;
    } else if (sig[0] == 'B' && sig[1] == 'Z') {
        state->decoder = unpack_bz2_stream;
    } else if (sig[0] == 0xfd && sig[1] == 0x37) {
        state->signature_state = 6;
        if (!got_all(sig + 2, 4))
            return nullptr;
        static const uint8_t xz_rest[4] = {0x7a, 0x58, 0x5a, 0x00};
        if (memcmp(sig + 2, xz_rest, 4) == 0)
            state->decoder = unpack_xz_stream;
    }
    return state;
}

UnpackState *unpack_detect_format(int fd, int fail_if_unknown)
{
    UnpackState *state = read_signature(fd, false);
    if (!state->decoder && fail_if_unknown)
        msg_die_text("no gzip/bzip2/xz magic");
    return state;
}

static bool ends_with(const char *text, const char *suffix)
{
    const size_t n = strlen(text);
    const size_t m = strlen(suffix);
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

// Opens path: NULL (no message) when that fails.  With cut, a file too
// short for a signature (or a read failing there) gives NULL after a
// message and sets *cut.
static UnpackState *open_by_name(const char *path, int fail_if_unknown, bool *cut)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    if (ends_with(path, ".lzma")) {
        UnpackState *state = new_state(fd);
        state->decoder = unpack_lzma_stream;
        return state;
    }
    if (cut) {
        UnpackState *state = read_signature(fd, true);
        if (!state) {
            *cut = true;
            close(fd);
        }
        return state;
    }
    return unpack_detect_format(fd, fail_if_unknown);
}

UnpackState *unpack_open_by_name(const char *path, int fail_if_unknown)
{
    return open_by_name(path, fail_if_unknown, nullptr);
}

int unpack_check_signature(UnpackState *state, const uint8_t expected[2])
{
    if (state->signature_state != 0)
        return 0;
    uint8_t got[2];
    if (fd_read_all(state->input_fd, got, 2) != 2 || got[0] != expected[0] ||
        got[1] != expected[1]) {
        msg_print_error_text("invalid magic");
        return -1;
    }
    state->signature_state = 2;
    return 0;
}

ssize_t unpack_write(UnpackState *state, const void *bytes, size_t count)
{
    if (state->memory_limit == 0) {
        if (fd_write_all(state->output_fd, bytes, count) != ssize_t(count)) {
            msg_print_error_errno_text("write");
            return -1;
        }
        return ssize_t(count);
    }
    const uint64_t length = uint64_t(state->memory_length) + count;
    if (length > state->memory_limit) {
        free(state->memory_buffer);
        state->memory_buffer = nullptr;
        state->memory_capacity = 0;
        msg_print_error("buffer %u too small", state->memory_limit);
        return -1;
    }
    if (length + 1 > state->memory_capacity) {
        // Doubling, up to the limit: a stream written in many pieces
        // moves its bytes a few times, not once a piece.
        uint64_t grown = uint64_t(state->memory_capacity) * 2;
        if (grown < 4096)
            grown = 4096;
        if (grown < length + 1)
            grown = length + 1;
        if (grown > uint64_t(state->memory_limit) + 1)
            grown = uint64_t(state->memory_limit) + 1;
        state->memory_buffer =
            static_cast<uint8_t *>(mem_realloc_or_die(state->memory_buffer, size_t(grown)));
        state->memory_capacity = uint32_t(grown);
    }
    memcpy(state->memory_buffer + state->memory_length, bytes, count);
    state->memory_length = uint32_t(length);
    state->memory_buffer[length] = 0;
    return ssize_t(count);
}

void unpack_write_or_die(UnpackState *state, const void *bytes, size_t count)
{
    if (unpack_write(state, bytes, count) != ssize_t(count))
        msg_die_silently();
}

// In a decoder child every way out ends the process at once: no exit
// handlers, no stdio flush of what the parent had buffered.
[[noreturn]] static void child_die_hook() { _exit(g_rt.exit_code); }

void unpack_fork_decoder(int fd, uint32_t signature_state, UnpackDecoder decoder)
{
    int fds[2];
    if (pipe(fds) != 0)
        msg_die_text("can't create pipe");
    // Whatever the parent buffered must not be written twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        msg_die_errno_text("fork");
    if (pid == 0) {
        close(fds[0]);
        g_rt.die_hook = child_die_hook;
        int status = 1;
        try {
            UnpackState state;
            unpack_state_clear(&state);
            state.signature_state = signature_state;
            state.input_fd = fd;
            state.output_fd = fds[1];
            status = decoder(&state) < 0 ? 1 : 0;
        } catch (...) {
            status = 1;
        }
        _exit(status);
    }
    close(fds[1]);
    if (dup2(fds[0], fd) < 0)
        msg_die_errno_text("can't duplicate file descriptor");
    close(fds[0]);
}

int unpack_fd_autodetect(int fd, int fail_if_unknown)
{
    UnpackState *state = unpack_detect_format(fd, fail_if_unknown);
    const UnpackDecoder decoder = state->decoder;
    free(state);
    if (!decoder)
        return 1;
    unpack_fork_decoder(fd, 1, decoder);
    return 0;
}

int unpack_fd_autodetect_or_warn(int fd, const char *name)
{
    UnpackDecoder decoder = unpack_lzma_stream;
    if (!name || !ends_with(name, ".lzma")) {
        UnpackState *state = read_signature(fd, true);
        if (!state)
            return -1;
        decoder = state->decoder;
        free(state);
        if (!decoder) {
            msg_print_error_text("no gzip/bzip2/xz magic");
            return -1;
        }
    }
    unpack_fork_decoder(fd, 1, decoder);
    return 0;
}

int unpack_open_file_autodetect(const char *path, int fail_if_unknown)
{
    UnpackState *state = unpack_open_by_name(path, fail_if_unknown);
    if (!state)
        return -1;
    const int fd = state->input_fd;
    if (state->decoder)
        unpack_fork_decoder(fd, 1, state->decoder);
    else
        fd_seek_or_die(fd, -off_t(state->signature_state), SEEK_CUR);
    free(state);
    return fd;
}

void unpack_fork_lzma(int fd)
{
    unpack_fork_decoder(fd, 1, unpack_lzma_stream);
}

void unpack_reap_children(int nonblocking)
{
    int status = 0;
    pid_t pid = 0;
    if (!nonblocking)
        pid = waitpid(-1, &status, 0);
    for (;;) {
        if (pid > 0 && status != 0)
            sig_last_caught = 1;
        pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            break;
    }
}

// A plain file read for file_read_maybe_compressed_borrow: into one buffer
// kept from call to call (as big as the biggest file so far, up to the
// keep limit: one grown past it is given back at the next call), not a new
// allocation per file.  The buffer is page-aligned with a page of headroom
// in front, where the signature bytes go to end at its boundary: the reads
// after them land on page boundaries and ask for whole pages.  Its last
// page is spare, for the NUL after the text.
static char *read_plain_lent(UnpackState *state, size_t limit, size_t *size_limit)
{
    static PageBuffer lent;
    const size_t page = mem_page_size();
    const size_t already = state->signature_state;
    // Room for the whole file as it stands, and for the read that finds
    // its end.
    struct stat st;
    size_t want = already;
    if (fstat(state->input_fd, &st) == 0 && st.st_size > off_t(want))
        want = uint64_t(st.st_size) < limit ? size_t(st.st_size) : limit;
    const size_t after = want > already ? want - already : 0;
    mem_buffer_keep_or_release(&lent);
    mem_buffer_reserve_or_die(&lent, 0, 2 * page + (after < 65536 ? 65536 : after + 1));
    memcpy(lent.data + page - already, state->signature_bytes, already);
    size_t total = already;
    while (total < limit) {
        const size_t body = lent.size - 2 * page;
        if (total - already == body) {
            mem_buffer_reserve_or_die(&lent, page + body, lent.size + page);
            continue;
        }
        size_t room = body - (total - already);
        if (room > limit - total)
            room = limit - total;
        const ssize_t got =
            fd_read_all(state->input_fd, lent.data + page + (total - already), room);
        if (got < 0)
            return nullptr;
        total += size_t(got);
        if (size_t(got) < room)
            break;
    }
    char *const result = lent.data + page - already;
    result[total] = '\0';
    if (size_limit)
        *size_limit = total;
    return result;
}

char *file_read_maybe_compressed(const char *path, size_t *size_limit)
{
    return file_read_maybe_compressed_borrow(path, size_limit, nullptr);
}

char *file_read_maybe_compressed_borrow(const char *path, size_t *size_limit, bool *borrowed)
{
    if (borrowed)
        *borrowed = false;
    // A file too short to tell its format is not read (a module tool takes
    // it for an unreadable module rather than dying on it).
    bool cut = false;
    UnpackState *state = open_by_name(path, 0, &cut);
    if (!state) {
        if (cut)
            msg_print_error("read error from '%s'", path);
        return nullptr;
    }
    const size_t limit = size_limit ? *size_limit : READ_WHOLE_LIMIT;
    char *result;
    if (state->decoder) {
        state->memory_limit = uint32_t(limit < READ_WHOLE_LIMIT ? limit : READ_WHOLE_LIMIT);
        if (state->memory_limit == 0)
            state->memory_limit = 1;  // 0 would mean "write to a descriptor"
        state->memory_may_borrow = borrowed != nullptr;
        const int64_t got = state->decoder(state);
        result = reinterpret_cast<char *>(state->memory_buffer);
        // A failed stream is no file, even with bytes collected before the
        // failure; an empty stream is an empty file.
        if (got < 0) {
            if (!state->memory_borrowed)
                free(result);
            result = nullptr;
        } else if (state->memory_borrowed) {
            *borrowed = true;
        } else if (!result) {
            result = static_cast<char *>(mem_alloc_zeroed_or_die(1));
        }
        if (result && size_limit)
            *size_limit = state->memory_length;
    } else if (borrowed) {
        result = read_plain_lent(state, limit, size_limit);
        *borrowed = result != nullptr;
    } else {
        const size_t already = state->signature_state;
        char *buffer = static_cast<char *>(mem_alloc_or_die(already + 1));
        memcpy(buffer, state->signature_bytes, already);
        size_t room = limit;
        result = fd_read_all_alloc_append(state->input_fd, &room, buffer, already);
        if (result && size_limit)
            *size_limit = room;
    }
    if (!result)
        msg_print_error("read error from '%s'", path);
    close(state->input_fd);
    free(state);
    return result;
}
