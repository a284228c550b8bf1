// Descriptor and stream I/O helpers: copy engine, retrying read/write
// loops, whole-file and line readers, input openers, poll wrapper.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The name an applet without a file operand passes for standard input.
// The input openers recognise this pointer (and "-") as standard input.
extern const char *const stdin_name;

// A descriptor closed when it goes out of scope.
struct ScopedFd {
    int fd = -1;
    ScopedFd() = default;
    explicit ScopedFd(int d) : fd(d) {}
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    ~ScopedFd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Default size limit of the whole-input readers.
constexpr size_t READ_WHOLE_LIMIT = 0x7ffff000;

// ---- Copy engine -----------------------------------------------------------

// Copies from source to destination (-1: read and discard).  size 0: until
// end of file; size > 0: at most size bytes; size < 0: |size| bytes, and
// after a write failure keep reading (discarding) until |size| were read.
// Returns the bytes copied, or -1 after a "read error" / "write error".
int64_t fd_copy_engine(int source, int destination, int64_t size);
int64_t fd_copy_bytes(int source, int destination, int64_t size);
int64_t fd_copy_until_eof(int source, int destination);
// Exactly |size| bytes or the applet dies ("short read").
int64_t fd_copy_exact_or_die(int source, int destination, int64_t size);

// ---- Reads and writes ------------------------------------------------------

ssize_t fd_read_retry(int fd, void *buffer, size_t count);
// The size fstat gave (st) for the regular file fd, when the file really
// reaches it: its last byte can be read.  -1 for any other file, an empty
// one, and one whose size is not its real length (/proc states 0 for files
// full of text, sysfs a whole page for a few bytes): those are read
// forward to their end.
off_t fd_real_size(int fd, const struct stat *st);
ssize_t fd_write_retry(int fd, const void *buffer, size_t count);
// length, or the count before an error, or -1 when the error came first.
ssize_t fd_write_all(int fd, const void *buffer, size_t length);
// The same for a connection: a socket is written with send and
// MSG_NOSIGNAL, so a peer that has gone gives EPIPE, not SIGPIPE; any
// other descriptor is written as by the fd_ versions.
ssize_t sock_write_retry(int fd, const void *buffer, size_t count);
ssize_t sock_write_all(int fd, const void *buffer, size_t length);
ssize_t fd_read_all(int fd, void *buffer, size_t length);
ssize_t fd_read_all_then_close(int fd, void *buffer, size_t length);
// Reads up to size bytes of a small file; no terminator added.
ssize_t file_read_into_buffer(const char *path, void *buffer, size_t size);
ssize_t fd_read_despite_nonblock(int fd, void *buffer, size_t count);
void fd_read_exact_or_die(int fd, void *buffer, size_t count);
unsigned char fd_read_byte_or_die(int fd);

// The next line without its newline (heap), at most *limit bytes (default
// READ_WHOLE_LIMIT); *limit receives the length.  NULL when end of file or
// an error comes before the first byte.
char *fd_read_line_alloc(int fd, size_t *limit);
// Appends everything up to end of file or the limit to buffer (which holds
// already bytes), NUL-terminates; *limit receives the total.  NULL (buffer
// freed) on a read error.
char *fd_read_all_alloc_append(int fd, size_t *limit, char *buffer, size_t already);
char *fd_read_whole_alloc(int fd, size_t *limit);
char *file_read_whole_alloc(const char *path, size_t *limit);
char *file_read_whole_or_die(const char *path, size_t *limit);

// ---- Stream readers --------------------------------------------------------

// Reads up to end of file or a NUL byte (kept), and with a length pointer
// also up to a newline (kept).  NULL when nothing was read.
char *stdio_read_chunk(FILE *stream, size_t *length);
char *stdio_read_line(FILE *stream);
char *stdio_read_line_keep_newline(FILE *stream);
// Up to and including the first terminator (dropped unless
// keep_terminator), or to end of file.  *limit (default READ_WHOLE_LIMIT)
// is checked when the buffer grows; it receives the length.
char *stdio_read_until_text(FILE *stream, const char *terminator, bool keep_terminator,
                            size_t *limit);
char *stdio_read_until_str(FILE *stream, const char *terminator);
char *stdio_read_until_str_limited(FILE *stream, const char *terminator, size_t *limit);
char *stdio_read_until_str_chopped(FILE *stream, const char *terminator);

// 1 when the answer line's first non-blank is 'y' or 'Y', else 0.
int read_yes_no_answer(FILE *stream);
int read_yes_no_answer_stdin();

// ---- Openers and closers ---------------------------------------------------

FILE *stream_open_input_with_warning(const char *name);
int fd_open_input_with_warning(const char *name);
FILE *stdio_open_input_or_die(const char *name);
int fd_open_input_or_die(const char *name);
// True, after "%s: input file is output file", when fd reads the regular
// file standard output writes to and copying it there would never end:
// there is input left and the output appends or is not behind the input.
// Filters that copy their input to standard output check each input.
bool fd_is_output_file(int fd, const char *name);
// The input openers of those filters: a file that is the output is
// reported (above) and refused like one that cannot be opened.
int fd_open_filter_input(const char *name);
FILE *stream_open_filter_input(const char *name);
// Nonzero when the stream had an error or fclose failed; stdin is checked
// but never closed.
int stdio_close_nonstdin_checked(FILE *stream);
int file_write_string_or_die(const char *path, const char *text);
// Copies each named file ("-" or an empty list: standard input) to
// descriptor 1; 1 when any could not be opened or copied.
int file_copy_list_to_stdout(const char *const *names);

// ---- Polling -----------------------------------------------------------------

int fd_poll_retry(struct pollfd *fds, nfds_t count, int timeout_ms);
