#include "fdio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "wrappers.h"

const char *const stdin_name = "standard input";

namespace {

constexpr size_t SENDFILE_CHUNK = 16 * 1024 * 1024;
constexpr size_t COPY_MAP_SIZE = 64 * 1024;
constexpr size_t COPY_STACK_SIZE = 4096;
constexpr size_t LINE_STEP = 128;
constexpr size_t WHOLE_MAX_CHUNK = 64 * 1024;
constexpr size_t CHUNK_STEP = 256;
constexpr size_t UNTIL_STEP = 200;

bool is_stdin_name(const char *name)
{
    return name == stdin_name || strcmp(name, "-") == 0;
}

// Reads until length bytes, end of file or an error.  *got receives the
// bytes read either way; the result is -1 on error, else 0.
int read_full(int fd, void *buffer, size_t length, size_t *got)
{
    char *p = static_cast<char *>(buffer);
    size_t done = 0;
    int result = 0;
    while (done < length) {
        ssize_t r = fd_read_retry(fd, p + done, length - done);
        if (r < 0) {
            result = -1;
            break;
        }
        if (r == 0)
            break;
        done += size_t(r);
    }
    *got = done;
    return result;
}

// The copy engine's read/write fallback for what sendfile left.
int64_t copy_by_buffer(int source, int destination, int64_t size, int64_t total,
                       bool keep_reading)
{
    const bool until_eof = size == 0;
    char stack[COPY_STACK_SIZE];
    char *buffer = stack;
    size_t buffer_size = sizeof(stack);
    if (until_eof || size - total > int64_t(COPY_STACK_SIZE)) {
        void *map = mem_map_anon(COPY_MAP_SIZE);
        if (map != MAP_FAILED) {
            buffer = static_cast<char *>(map);
            buffer_size = COPY_MAP_SIZE;
        }
    }

    for (;;) {
        size_t want = buffer_size;
        if (!until_eof) {
            if (total >= size)
                break;
            want = size_t(std::min<int64_t>(int64_t(buffer_size), size - total));
        }
        ssize_t r = fd_read_retry(source, buffer, want);
        if (r == 0)
            break;
        if (r < 0) {
            msg_print_error_errno_text("read error");
            total = -1;
            break;
        }
        if (destination >= 0) {
            errno = 0;
            if (fd_write_all(destination, buffer, size_t(r)) != r) {
                msg_print_error_errno_text("write error");
                if (!keep_reading) {
                    total = -1;
                    break;
                }
                destination = -1;
            }
        }
        total += r;
    }

    if (buffer != stack)
        munmap(buffer, buffer_size);
    return total;
}

}  // namespace

// ---- Copy engine -------------------------------------------------------------

int64_t fd_copy_engine(int source, int destination, int64_t size)
{
    if (source < 0)
        return -1;
    const bool keep_reading = size < 0;
    if (keep_reading)
        size = size == INT64_MIN ? INT64_MAX : -size;

    int64_t total = 0;
    if (destination >= 0) {
        for (;;) {
            size_t chunk = SENDFILE_CHUNK;
            if (size) {
                if (total >= size)
                    return total;
                chunk = size_t(std::min<int64_t>(int64_t(chunk), size - total));
            }
            ssize_t r = sendfile(destination, source, nullptr, chunk);
            if (r == 0)
                return total;
            if (r < 0)
                break;  // not supported here, or a failure the fallback reports
            total += r;
        }
    }
    return copy_by_buffer(source, destination, size, total, keep_reading);
}

int64_t fd_copy_bytes(int source, int destination, int64_t size)
{
    if (size == 0)
        return 0;
    return fd_copy_engine(source, destination, size);
}

int64_t fd_copy_until_eof(int source, int destination)
{
    return fd_copy_engine(source, destination, 0);
}

int64_t fd_copy_exact_or_die(int source, int destination, int64_t size)
{
    // Size 0 asks for nothing; the engine would take it as "until end".
    if (size == 0)
        return 0;
    const int64_t wanted = size < 0 ? (size == INT64_MIN ? INT64_MAX : -size) : size;
    int64_t r = fd_copy_engine(source, destination, size);
    if (r == wanted)
        return r;
    if (r == -1)
        msg_die_silently();
    msg_die_text("short read");
}

// ---- Reads and writes ----------------------------------------------------------

ssize_t fd_read_retry(int fd, void *buffer, size_t count)
{
    ssize_t r;
    while ((r = read(fd, buffer, count)) < 0 && errno == EINTR)
        errno = 0;
    return r;
}

off_t fd_real_size(int fd, const struct stat *st)
{
    if (!S_ISREG(st->st_mode) || st->st_size <= 0)
        return -1;
    char last;
    ssize_t got;
    while ((got = pread(fd, &last, 1, st->st_size - 1)) < 0 && errno == EINTR)
        errno = 0;
    return got == 1 ? st->st_size : -1;
}

ssize_t fd_write_retry(int fd, const void *buffer, size_t count)
{
    ssize_t r;
    while ((r = write(fd, buffer, count)) < 0 && errno == EINTR)
        errno = 0;
    return r;
}

ssize_t sock_write_retry(int fd, const void *buffer, size_t count)
{
    ssize_t r;
    while ((r = send(fd, buffer, count, MSG_NOSIGNAL)) < 0 && errno == EINTR)
        errno = 0;
    if (r < 0 && errno == ENOTSOCK) {
        errno = 0;
        return fd_write_retry(fd, buffer, count);
    }
    return r;
}

namespace {

ssize_t write_all_with(ssize_t (*write_some)(int, const void *, size_t), int fd,
                       const void *buffer, size_t length)
{
    const char *p = static_cast<const char *>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t r = write_some(fd, p + done, length - done);
        if (r < 0)
            return done ? ssize_t(done) : -1;
        if (r == 0)
            break;
        done += size_t(r);
    }
    return ssize_t(done);
}

}  // namespace

ssize_t fd_write_all(int fd, const void *buffer, size_t length)
{
    return write_all_with(fd_write_retry, fd, buffer, length);
}

ssize_t sock_write_all(int fd, const void *buffer, size_t length)
{
    return write_all_with(sock_write_retry, fd, buffer, length);
}

ssize_t fd_read_all(int fd, void *buffer, size_t length)
{
    size_t got;
    if (read_full(fd, buffer, length, &got) < 0 && got == 0)
        return -1;
    return ssize_t(got);
}

ssize_t fd_read_all_then_close(int fd, void *buffer, size_t length)
{
    ssize_t r = fd_read_all(fd, buffer, length);
    close(fd);
    return r;
}

ssize_t file_read_into_buffer(const char *path, void *buffer, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    return fd_read_all_then_close(fd, buffer, size);
}

ssize_t fd_read_despite_nonblock(int fd, void *buffer, size_t count)
{
    for (;;) {
        ssize_t r = fd_read_retry(fd, buffer, count);
        if (r >= 0 || errno != EAGAIN)
            return r;
        struct pollfd pfd = {fd, POLLIN, 0};
        (void)poll(&pfd, 1, -1);
    }
}

void fd_read_exact_or_die(int fd, void *buffer, size_t count)
{
    if (count == 0)
        return;
    if (fd_read_all(fd, buffer, count) != ssize_t(count))
        msg_die_text("short read");
}

unsigned char fd_read_byte_or_die(int fd)
{
    unsigned char byte;
    fd_read_exact_or_die(fd, &byte, 1);
    return byte;
}

char *fd_read_line_alloc(int fd, size_t *limit)
{
    const size_t max = limit ? *limit : READ_WHOLE_LIMIT;
    char *line = nullptr;
    size_t size = 0;
    size_t len = 0;
    bool got_any = false;
    while (len < max) {
        char ch;
        if (fd_read_despite_nonblock(fd, &ch, 1) != 1)
            break;
        got_any = true;
        if (ch == '\n')
            break;
        if (len + 1 >= size) {
            size += LINE_STEP;
            line = static_cast<char *>(mem_realloc_or_die(line, size));
        }
        line[len++] = ch;
    }
    if (!got_any) {
        free(line);
        if (limit)
            *limit = 0;
        return nullptr;
    }
    line = static_cast<char *>(mem_realloc_or_die(line, len + 1));
    line[len] = '\0';
    if (limit)
        *limit = len;
    return line;
}

char *fd_read_all_alloc_append(int fd, size_t *limit, char *buffer, size_t already)
{
    const size_t max = limit ? *limit : READ_WHOLE_LIMIT;
    const size_t page = mem_page_size();
    size_t total = already;

    struct stat st;
    off_t file_size = 0;
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        file_size = st.st_size;
    // Big enough to take a regular file in one read: its size, rounded up
    // to whole pages.  Every read asks for whole pages from a page
    // boundary of the buffer, which is page-aligned.
    uint64_t first = (uint64_t(file_size) | (page - 1)) + 1;
    bool first_chunk = true;

    for (;;) {
        const size_t room = total < max ? max - total : 0;
        uint64_t chunk;
        if (total % page) {
            // What the caller had ends within a page: up to its end first.
            chunk = page - total % page;
        } else if (first_chunk) {
            chunk = first;
            first_chunk = false;
        } else {
            chunk = std::min<uint64_t>((uint64_t(total / 8) | (page - 1)) + 1, WHOLE_MAX_CHUNK);
        }
        chunk = std::min<uint64_t>(chunk, room);
        if (chunk == 0)
            break;
        buffer = static_cast<char *>(mem_grow_pages_or_die(buffer, total, total + size_t(chunk) + 1));
        size_t got;
        if (read_full(fd, buffer + total, size_t(chunk), &got) < 0) {
            free(buffer);
            return nullptr;
        }
        total += got;
        if (got < chunk)
            break;
    }

    buffer = static_cast<char *>(mem_realloc_or_die(buffer, total + 1));
    buffer[total] = '\0';
    if (limit)
        *limit = total;
    return buffer;
}

char *fd_read_whole_alloc(int fd, size_t *limit)
{
    return fd_read_all_alloc_append(fd, limit, nullptr, 0);
}

char *file_read_whole_alloc(const char *path, size_t *limit)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    char *text = fd_read_whole_alloc(fd, limit);
    const int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return text;
}

char *file_read_whole_or_die(const char *path, size_t *limit)
{
    char *text = file_read_whole_alloc(path, limit);
    if (!text)
        msg_die_errno("can't read '%s'", path);
    return text;
}

// ---- Stream readers ------------------------------------------------------------

char *stdio_read_chunk(FILE *stream, size_t *length)
{
    char *text = nullptr;
    size_t size = 0;
    size_t len = 0;
    int ch;
    while ((ch = getc(stream)) != EOF) {
        if (len + 1 >= size) {
            if (size > SIZE_MAX - CHUNK_STEP)
                msg_die_out_of_memory();
            size += CHUNK_STEP;
            text = static_cast<char *>(mem_realloc_or_die(text, size));
        }
        text[len++] = char(ch);
        if (ch == '\0' || (length && ch == '\n'))
            break;
    }
    if (length)
        *length = len;
    if (!text)
        return nullptr;
    text[len] = '\0';
    return text;
}

char *stdio_read_line_keep_newline(FILE *stream)
{
    size_t len;
    return stdio_read_chunk(stream, &len);
}

char *stdio_read_line(FILE *stream)
{
    size_t len;
    char *line = stdio_read_chunk(stream, &len);
    if (line && len && line[len - 1] == '\n')
        line[len - 1] = '\0';
    return line;
}

char *stdio_read_until_text(FILE *stream, const char *terminator, bool keep_terminator,
                            size_t *limit)
{
    const size_t max = limit ? *limit : READ_WHOLE_LIMIT;
    const size_t tlen = strlen(terminator);
    char *text = nullptr;
    size_t size = 0;
    size_t len = 0;
    bool found = false;
    int ch;
    for (;;) {
        if (len + 1 >= size) {
            if (size >= max)
                break;
            size += UNTIL_STEP;
            text = static_cast<char *>(mem_realloc_or_die(text, size));
        }
        if ((ch = getc(stream)) == EOF)
            break;
        text[len++] = char(ch);
        if (tlen && len >= tlen && char(ch) == terminator[tlen - 1]
            && memcmp(text + len - tlen, terminator, tlen) == 0) {
            found = true;
            break;
        }
    }
    if (len == 0) {
        free(text);
        if (limit)
            *limit = 0;
        return nullptr;
    }
    if (found && !keep_terminator)
        len -= tlen;
    text[len] = '\0';
    if (limit)
        *limit = len;
    return text;
}

char *stdio_read_until_str(FILE *stream, const char *terminator)
{
    return stdio_read_until_text(stream, terminator, true, nullptr);
}

char *stdio_read_until_str_limited(FILE *stream, const char *terminator, size_t *limit)
{
    return stdio_read_until_text(stream, terminator, true, limit);
}

char *stdio_read_until_str_chopped(FILE *stream, const char *terminator)
{
    return stdio_read_until_text(stream, terminator, false, nullptr);
}

int read_yes_no_answer(FILE *stream)
{
    stdio_flush_every_stream();
    int first = 0;
    int ch;
    while ((ch = getc(stream)) != EOF && ch != '\n') {
        if (!first && ch != ' ' && ch != '\t')
            first = ch;
    }
    return first == 'y' || first == 'Y';
}

int read_yes_no_answer_stdin() { return read_yes_no_answer(stdin); }

// ---- Openers and closers ---------------------------------------------------------

FILE *stream_open_input_with_warning(const char *name)
{
    if (is_stdin_name(name))
        return stdin;
    FILE *f = fopen(name, "r");
    if (!f)
        msg_print_error_errno("can't open '%s'", name);
    return f;
}

int fd_open_input_with_warning(const char *name)
{
    if (is_stdin_name(name))
        return STDIN_FILENO;
    return fd_open_mode_with_warning(name, O_RDONLY, 0666);
}

bool fd_is_output_file(int fd, const char *name)
{
    struct stat in, out;
    if (fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode))
        return false;
    if (fstat(fd, &in) != 0 || in.st_dev != out.st_dev || in.st_ino != out.st_ino)
        return false;
    off_t in_pos = lseek(fd, 0, SEEK_CUR);
    if (in_pos < 0)
        in_pos = 0;
    if (in_pos >= in.st_size)
        return false;
    const int out_flags = fcntl(STDOUT_FILENO, F_GETFL);
    const off_t out_pos = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (!(out_flags & O_APPEND) && out_pos >= 0 && out_pos < in_pos)
        return false;
    msg_print_error("%s: input file is output file", name);
    return true;
}

int fd_open_filter_input(const char *name)
{
    const int fd = fd_open_input_with_warning(name);
    if (fd < 0 || !fd_is_output_file(fd, name))
        return fd;
    if (fd != STDIN_FILENO)
        close(fd);
    return -1;
}

FILE *stream_open_filter_input(const char *name)
{
    FILE *f = stream_open_input_with_warning(name);
    if (!f || !fd_is_output_file(fileno(f), name))
        return f;
    if (f != stdin)
        fclose(f);
    return nullptr;
}

FILE *stdio_open_input_or_die(const char *name)
{
    FILE *f = stream_open_input_with_warning(name);
    if (!f)
        msg_die_silently();
    return f;
}

int fd_open_input_or_die(const char *name)
{
    int fd = fd_open_input_with_warning(name);
    if (fd < 0)
        msg_die_silently();
    return fd;
}

int stdio_close_nonstdin_checked(FILE *stream)
{
    int r = ferror(stream);
    if (r)
        errno = EIO;
    if (stream != stdin)
        r |= fclose(stream);
    return r;
}

int file_write_string_or_die(const char *path, const char *text)
{
    int fd = fd_open_or_die(path, O_WRONLY);
    fd_write_text_or_die(fd, text);
    return close(fd);
}

int file_copy_list_to_stdout(const char *const *names)
{
    static const char *const only_stdin[] = {"-", nullptr};
    if (!names || !*names)
        names = only_stdin;
    int status = 0;
    for (; *names; names++) {
        int fd = fd_open_filter_input(*names);
        if (fd < 0) {
            status = 1;
            continue;
        }
        if (fd_copy_until_eof(fd, STDOUT_FILENO) < 0)
            status = 1;
        if (fd != STDIN_FILENO)
            close(fd);
    }
    return status;
}

// ---- Polling -------------------------------------------------------------------------

int fd_poll_retry(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    for (;;) {
        int r = poll(fds, count, timeout_ms);
        if (r >= 0)
            return r;
        if (errno != EINTR && errno != ENOMEM) {
            msg_print_error_errno_text("poll");
            return r;
        }
        if (timeout_ms > 0)
            timeout_ms--;
    }
}
