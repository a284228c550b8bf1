// System-call and memory wrappers: _or_die members report and end the
// applet through the die path, _with_warning members report and return
// the failure, the rest hand the C library's result back untouched.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "messages.h"

// ---- Allocation (a NULL result for a size of 0 is not an error) ----------

void *mem_alloc_or_die(size_t size);
void *mem_realloc_or_die(void *pointer, size_t size);
void *mem_alloc_zeroed_or_die(size_t size);
void *mem_alloc_with_warning(size_t size);
char *str_dup_or_die(const char *text);
char *str_dup_n_or_die(const char *text, size_t n);
void *mem_dup_or_die(const void *source, size_t size);
char *str_format_alloc_or_die(const char *format, ...) PEL_PRINTF(1, 2);

// Buffers that files are read into in large blocks start on a page
// boundary: the kernel copies from the page cache, which is page-aligned,
// and on some processors that copy runs several times slower into a
// destination a few bytes past a boundary.  The size is rounded up to whole
// pages; free() releases the buffer.
size_t mem_page_size();
// size rounded up to whole pages (0 stays 0); past SIZE_MAX dies "out of
// memory" (it sizes an allocation).
size_t mem_round_to_pages(size_t size);
void *mem_alloc_pages_or_die(size_t size);
void *mem_alloc_pages(size_t size);  // NULL when there is no memory, no message
// A page-aligned buffer grown (or shrunk) to size, keeping its first used
// bytes; the result starts on a page boundary again.
void *mem_grow_pages_or_die(void *buffer, size_t used, size_t size);

// A page-aligned buffer that grows with what it must hold and that an
// applet may keep from one input to the next (so that a run over many
// files maps no buffer per file).  Its size is whole pages; an empty
// record ({}) holds nothing.
struct PageBuffer {
    char *data;
    size_t size;
};
// The largest buffer kept from one input to the next: a bigger one, grown
// for one long record or one big input, is given back when that input
// ends, so that it does not raise the memory of the rest of the run.
constexpr size_t MEM_KEEP_LIMIT = size_t(1) << 20;
// The growth rule: the size a buffer of size bytes takes to hold need
// bytes.  size itself when need fits; else need, but at least half as much
// again as size, rounded up to whole pages.  A size past SIZE_MAX dies
// "out of memory".
size_t mem_grown_size_or_die(size_t size, size_t need);
// Makes buffer hold at least need bytes by that rule, keeping its first
// used bytes; returns its (maybe moved) data.
char *mem_buffer_reserve_or_die(PageBuffer *buffer, size_t used, size_t need);
// At the end of an input: a buffer up to MEM_KEEP_LIMIT is kept for the
// next one, a bigger one is freed (the record left empty).
void mem_buffer_keep_or_release(PageBuffer *buffer);
void mem_buffer_free(PageBuffer *buffer);
// Releases with free(), for a buffer held in a std::unique_ptr.
struct MemFree {
    void operator()(void *p) const { free(p); }
};

// MAP_FAILED on failure, no message.
void *mem_map_anon(size_t size);
void *mem_map_anon_or_die(size_t size);
void *fd_map_readonly(int fd, size_t size);

// Grows a vector in blocks.  size_and_shift is (element size << 8) |
// log2(block).  When count is a multiple of the block the vector is
// reallocated to count + block + 1 elements and elements count ..
// count + block are zeroed, so one zero element always follows the used
// ones; otherwise the vector is returned unchanged.
void *mem_grow_vector(void *vector, unsigned size_and_shift, size_t count);

// Calls read(buffer, size), a reader of an extended attribute's value or
// name list (which fails with ERANGE when the buffer is short, as when the
// list grew meanwhile), with a buffer that grows until the answer fits.
// The length, with the heap buffer in *buffer; or -1 with errno set
// (*buffer is then NULL).
template <typename Reader>
ssize_t mem_read_grown(char **buffer, Reader read)
{
    size_t size = 1024;
    for (;;) {
        *buffer = static_cast<char *>(mem_alloc_or_die(size));
        const ssize_t length = read(*buffer, size);
        if (length >= 0)
            return length;
        const int saved = errno;
        free(*buffer);
        *buffer = nullptr;
        errno = saved;
        if (errno != ERANGE)
            return -1;
        size = (size + 512) * 2;
    }
}

// ---- Files, streams and descriptors --------------------------------------

FILE *stdio_open_read(const char *path);
FILE *stdio_open_write(const char *path);
FILE *stdio_open_or_die(const char *path, const char *mode);
FILE *stdio_open_read_or_die(const char *path);
FILE *stdio_open_write_or_die(const char *path);
FILE *stream_open_with_warning(const char *path, const char *mode);
FILE *fd_open_stream_read_or_die(int fd);
FILE *fd_open_stream_write_or_die(int fd);

int fd_open_mode_or_die(const char *path, int flags, mode_t mode);
int fd_open_or_die(const char *path, int flags);
int fd_open_mode_with_warning(const char *path, int flags, mode_t mode);
int fd_open_with_warning(const char *path, int flags);
int fd_open_read_nonblock_or_die(const char *path);
int fd_open_as_user_or_die(const char *path, int flags, uid_t uid, gid_t gid);

void path_unlink_or_die(const char *path);
void path_rename_or_die(const char *old_path, const char *new_path);
void fd_pipe_or_die(int fds[2]);
int fd_dup2_or_die(int old_fd, int new_fd);
void fd_move_or_die(int from, int to);
void fd_write_all_or_die(int fd, const void *buffer, size_t count);
// For a connection (sock_write_all): a peer that has gone is a "write error".
void sock_write_all_or_die(int fd, const void *buffer, size_t count);
void fd_write_text_or_die(int fd, const char *text);
void fd_close_or_die(int fd);
off_t fd_seek_or_die(int fd, off_t offset, int whence);
int fd_make_temp_or_die(char *name_template);
void fd_stat_or_die(int fd, struct stat *st, const char *message);
void path_stat_or_die(const char *path, struct stat *st);
void stdio_check_error_or_die(FILE *stream, const char *name);
void stdio_check_stdout_or_die();

int stdio_flush_every_stream();
int stdio_put_text(const char *text);
int stdio_put_char(int ch);

int fd_enable_nonblocking(int fd);
int fd_disable_nonblocking(int fd);
int fd_set_close_on_exec(int fd);
ssize_t fd_write_char_stderr(char ch);
int fd_write_text_stdout(const char *text);
int fd_write_text_stderr(const char *text);

// Kernel requests: the failure message is the request's name (or the
// formatted text) with the system's error text.
int fd_ioctl_or_die(int fd, unsigned long request, void *argument, const char *name);
int fd_ioctl_or_warn(int fd, unsigned long request, void *argument, const char *name);
int fd_ioctl_or_die_fmt(int fd, unsigned long request, void *argument,
                        const char *format, ...) PEL_PRINTF(4, 5);
int fd_ioctl_or_warn_fmt(int fd, unsigned long request, void *argument,
                         const char *format, ...) PEL_PRINTF(4, 5);

// Makes sure descriptors 0, 1 and 2 are open (missing ones on /dev/null,
// for reading and writing).  A stand-in put there by fd_hold_closed_stdio
// counts as missing.
void fd_fill_missing_stdio();
// Puts /dev/null (fd, open for reading and writing) on every stand-in of
// fd_hold_closed_stdio that is still in place: a daemon's descriptors then
// read as empty and take writes, as they did when it filled the gaps itself.
void fd_replace_stdio_stand_ins(int fd);
// Run once at the start of an applet's process, before anything is opened:
// a closed descriptor 0, 1 or 2 gets a stand-in, so that no file the applet
// opens lands there and receives what is meant for standard output or
// standard error.  The stand-in is /dev/null open the other way round (0
// write-only, 1 and 2 read-only; "/" as a path-only descriptor when
// /dev/null cannot be opened), so using it still fails with "Bad file
// descriptor" as the closed descriptor did.  It is close-on-exec: a
// program the applet starts finds the descriptor closed.
void fd_hold_closed_stdio();
// Whether descriptor fd is one of 0..2 still holding the stand-in of
// fd_hold_closed_stdio.  Whatever is opened or duplicated onto the number
// later is an ordinary descriptor, whatever its access mode.
bool fd_is_stdio_stand_in(int fd);
// Whether descriptor fd is closed or holds a stand-in: what a closed
// descriptor means to an applet or a redirection holds for the stand-in.
bool fd_stdio_is_closed(int fd);
// Puts copy (a duplicate kept of the stand-in of fd) back on fd as its
// stand-in again (close-on-exec); the result of dup3.
int fd_put_back_stdio_stand_in(int copy, int fd);

// ---- Directories, credentials, environment, sockets, time ----------------

int path_change_dir_with_warning(const char *path);
void path_change_dir_or_die(const char *path);
void fd_change_dir_or_die(int fd);
void path_change_root_or_die(const char *path);
DIR *dir_open_with_warning(const char *path);
DIR *dir_open_or_die(const char *path);

void cred_set_gid_or_die(gid_t gid);
void cred_set_uid_or_die(uid_t uid);
// Takes back the rights of a set-uid or set-gid start: effective and saved
// ids become the real ones.  Nothing is asked of the kernel when they
// already are (inside a user namespace without id maps it refuses).
void cred_drop_to_real_ids_or_die();
void cred_set_egid_or_die(gid_t gid);
void cred_set_euid_or_die(uid_t uid);

void env_set_or_die(const char *name, const char *value);
// entry is NAME or NAME=VALUE.
void env_remove_name(const char *entry);
// For entries handed to putenv earlier: unsets, then frees the entry.
void env_remove_pair_and_free(char *entry);

int sock_open_or_die(int domain, int type, int protocol);
void sock_bind_or_die(int fd, const struct sockaddr *address, socklen_t length);
void sock_listen_or_die(int fd, int backlog);
ssize_t sock_send_to_or_die(int fd, const void *buffer, size_t length,
                            const struct sockaddr *address, socklen_t address_length);

void time_set_wall_clock_or_die(const struct timeval *now);
int time_get_now_timeval(struct timeval *now);

// Random version-4 UUID into 16 bytes.
void uuid_make_random_v4(unsigned char *out);
