/*
 * Puts a failure policy around C library and system calls: depending on the function, a failure
 * ends the applet with a message, prints a warning, or is simply returned. Memory comes as plain
 * heap blocks, as page-aligned buffers that grow by at least half, as zero-terminated vectors and
 * as mappings. The standard descriptors share state: fd_hold_closed_stdio occupies the closed ones
 * and records what it opened in stdio_stand_ins, later calls recognise those descriptors by
 * comparing them with the record, and fd_replace_stdio_stand_ins clears it.
 */
#include "wrappers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "fdio.h"

// ---- Allocation -----------------------------------------------------------

void *mem_alloc_or_die(size_t size)
{
    void *p = malloc(size);
    // malloc(0) may return null without having failed, so callers can see null for size 0 and only
    // then.
    if (!p && size)
        msg_die_out_of_memory();
    return p;
}

void *mem_realloc_or_die(void *pointer, size_t size)
{
    void *p = realloc(pointer, size);
    if (!p && size)
        msg_die_out_of_memory();
    return p;
}

void *mem_alloc_zeroed_or_die(size_t size)
{
    void *p = mem_alloc_or_die(size);
    if (p)
        memset(p, 0, size);
    return p;
}

void *mem_alloc_with_warning(size_t size)
{
    void *p = malloc(size);
    if (!p && size)
        msg_print_error_text("out of memory");
    return p;
}

char *str_dup_or_die(const char *text)
{
    // Null is passed through, so optional texts need no test by the caller.
    if (!text)
        return nullptr;
    char *p = strdup(text);
    if (!p)
        msg_die_out_of_memory();
    return p;
}

char *str_dup_n_or_die(const char *text, size_t n)
{
    // Stops at a NUL or after n bytes and adds a NUL of its own, so text need not be terminated
    // within n.
    char *p = strndup(text, n);
    if (!p)
        msg_die_out_of_memory();
    return p;
}

void *mem_dup_or_die(const void *source, size_t size)
{
    void *p = mem_alloc_or_die(size);
    if (size)
        memcpy(p, source, size);
    return p;
}

char *str_format_alloc_or_die(const char *format, ...)
{
    char *p = nullptr;
    va_list ap;
    va_start(ap, format);
    int r = vasprintf(&p, format, ap);
    va_end(ap);
    if (r < 0)
        msg_die_out_of_memory();
    return p;
}

size_t mem_page_size()
{
    static size_t page;
    // Asked once and then kept. The masks built from it rely on a power of two.
    if (!page) {
        const long size = sysconf(_SC_PAGESIZE);
        page = size > 0 ? size_t(size) : 4096;
    }
    return page;
}

size_t mem_round_to_pages(size_t size)
{
    const size_t page = mem_page_size();
    // Tested before the addition, which would wrap for sizes near SIZE_MAX and give a tiny result.
    // With 4096-byte pages, 5000 becomes 8192 and 4096 stays.
    if (size > SIZE_MAX - (page - 1))
        msg_die_out_of_memory();
    return (size + page - 1) & ~(page - 1);
}

namespace {

// What an allocation of size takes: whole pages, at least one.
size_t round_to_pages(size_t size)
{
    return size ? mem_round_to_pages(size) : mem_page_size();
}

bool page_aligned(const void *p)
{
    return (reinterpret_cast<uintptr_t>(p) & (mem_page_size() - 1)) == 0;
}

}  // namespace

void *mem_alloc_pages(size_t size)
{
    const size_t page = mem_page_size();
    void *p = nullptr;
    // The overflow test comes first because mem_round_to_pages would die, while this function
    // reports failure as null. The block is released with free().
    if (size > SIZE_MAX - (page - 1) || posix_memalign(&p, page, round_to_pages(size)) != 0)
        return nullptr;
    return p;
}

void *mem_alloc_pages_or_die(size_t size)
{
    void *p = mem_alloc_pages(size);
    if (!p)
        msg_die_out_of_memory();
    return p;
}

// Resizes to whole pages and keeps the start page-aligned, which realloc alone does not promise.
// If a block has to be moved again, only its first used bytes are copied, so used must cover
// everything worth keeping.
void *mem_grow_pages_or_die(void *buffer, size_t used, size_t size)
{
    // realloc keeps the place within the page when it moves a large block
    // by remapping it, which costs no copy; any other move is redone.
    if (!buffer)
        return mem_alloc_pages_or_die(size);
    size = round_to_pages(size);
    void *p = mem_realloc_or_die(buffer, size);
    if (page_aligned(p))
        return p;
    void *aligned = mem_alloc_pages_or_die(size);
    memcpy(aligned, p, used < size ? used : size);
    free(p);
    return aligned;
}

// Returns size if it suffices, else the larger of one and a half times size and need, in whole
// pages. With 4096-byte pages, size 4096 and need 5000 give 6144, rounded to 8192; need 20000
// gives 20480. Growing by half keeps reallocations few when need creeps up.
size_t mem_grown_size_or_die(size_t size, size_t need)
{
    if (need <= size)
        return size;
    const size_t half_again = size + size / 2;
    if (half_again < size)
        msg_die_out_of_memory();
    return mem_round_to_pages(half_again > need ? half_again : need);
}

char *mem_buffer_reserve_or_die(PageBuffer *buffer, size_t used, size_t need)
{
    // A buffer without data gets a page even for need 0, since round_to_pages turns 0 into one
    // page. The data may move, so pointers into it must be taken again after each call.
    if (need > buffer->size || !buffer->data) {
        const size_t size = round_to_pages(mem_grown_size_or_die(buffer->size, need));
        buffer->data = static_cast<char *>(mem_grow_pages_or_die(buffer->data, used, size));
        buffer->size = size;
    }
    return buffer->data;
}

void mem_buffer_keep_or_release(PageBuffer *buffer)
{
    if (buffer->size > MEM_KEEP_LIMIT)
        mem_buffer_free(buffer);
}

void mem_buffer_free(PageBuffer *buffer)
{
    free(buffer->data);
    // Leaves an empty buffer that mem_buffer_reserve_or_die can fill again.
    buffer->data = nullptr;
    buffer->size = 0;
}

void *mem_map_anon(size_t size)
{
    // Failure is MAP_FAILED, not null, and size 0 fails too. The memory starts zeroed and is
    // released with munmap, not free.
    return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

void *mem_map_anon_or_die(size_t size)
{
    void *p = mem_map_anon(size);
    if (p == MAP_FAILED)
        msg_die_out_of_memory();
    return p;
}

void *fd_map_readonly(int fd, size_t size)
{
    // Returns MAP_FAILED on failure, which the caller must test for. The mapping stays valid after
    // fd is closed.
    return mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
}

void *mem_grow_vector(void *vector, unsigned size_and_shift, size_t count)
{
    // The low 8 bits hold the block length as a power of two, the bits above them the element
    // size: (4 << 8) | 2 means 4-byte elements in blocks of 4.
    const size_t element = size_and_shift >> 8;
    const unsigned shift = size_and_shift & 0xff;
    if (shift >= sizeof(size_t) * 8)
        msg_die_out_of_memory();
    const size_t block = size_t(1) << shift;
    // Memory is added only when count is a multiple of the block. The function must therefore be
    // called with the current count before every append; missing the call at a boundary leaves the
    // appends after it without room.
    if (element == 0 || count & (block - 1))
        return vector;

    // count + block + 1 elements, refusing sizes that wrap around.
    const size_t max = size_t(-1);
    if (count > max - block - 1 || (element && count + block + 1 > max / element))
        msg_die_out_of_memory();
    char *p = static_cast<char *>(mem_realloc_or_die(vector, (count + block + 1) * element));
    // Zeroes the new block and one element more, so a zero element follows the last one after each
    // append. With blocks of 4, count 0 gives 5 elements and count 4 gives 9.
    memset(p + count * element, 0, (block + 1) * element);
    return p;
}

// ---- Files, streams and descriptors ---------------------------------------

FILE *stdio_open_read(const char *path) { return fopen(path, "r"); }
FILE *stdio_open_write(const char *path) { return fopen(path, "w"); }

FILE *stdio_open_or_die(const char *path, const char *mode)
{
    FILE *f = fopen(path, mode);
    if (!f)
        msg_die_errno("can't open '%s'", path);
    return f;
}

FILE *stdio_open_read_or_die(const char *path) { return stdio_open_or_die(path, "r"); }
FILE *stdio_open_write_or_die(const char *path) { return stdio_open_or_die(path, "w"); }

FILE *stream_open_with_warning(const char *path, const char *mode)
{
    FILE *f = fopen(path, mode);
    if (!f)
        msg_print_error_errno("%s", path);
    return f;
}

static FILE *fdopen_or_die(int fd, const char *mode)
{
    FILE *f = fdopen(fd, mode);
    if (!f)
        msg_die_out_of_memory();
    return f;
}

FILE *fd_open_stream_read_or_die(int fd) { return fdopen_or_die(fd, "r"); }
FILE *fd_open_stream_write_or_die(int fd) { return fdopen_or_die(fd, "w"); }

int fd_open_mode_or_die(const char *path, int flags, mode_t mode)
{
    int fd = open(path, flags, mode);
    if (fd < 0)
        msg_die_errno("can't open '%s'", path);
    return fd;
}

// The mode matters only when flags create the file, and the umask still takes bits away.
int fd_open_or_die(const char *path, int flags) { return fd_open_mode_or_die(path, flags, 0666); }

int fd_open_mode_with_warning(const char *path, int flags, mode_t mode)
{
    int fd = open(path, flags, mode);
    if (fd < 0)
        msg_print_error_errno("can't open '%s'", path);
    return fd;
}

int fd_open_with_warning(const char *path, int flags)
{
    return fd_open_mode_with_warning(path, flags, 0666);
}

int fd_open_read_nonblock_or_die(const char *path)
{
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of waiting. The
    // flag stays set for later reads.
    return fd_open_mode_or_die(path, O_RDONLY | O_NONBLOCK, 0666);
}

int fd_open_as_user_or_die(const char *path, int flags, uid_t uid, gid_t gid)
{
    const uid_t saved_uid = geteuid();
    const gid_t saved_gid = getegid();
    // Group before user: once the effective user id is given up, the process may lack the right to
    // change its group. The way back runs in the opposite order for the same reason.
    cred_set_egid_or_die(gid);
    cred_set_euid_or_die(uid);
    int fd = open(path, flags, 0666);
    // Switching the ids back may change errno, and the message needs the error from open.
    const int open_errno = errno;
    // Back to our own ids before any report, so a runner that catches the
    // die does not carry on under the user's ids.
    cred_set_euid_or_die(saved_uid);
    cred_set_egid_or_die(saved_gid);
    if (fd < 0) {
        errno = open_errno;
        msg_die_errno("can't open '%s'", path);
    }
    return fd;
}

void path_unlink_or_die(const char *path)
{
    if (unlink(path) != 0)
        msg_die_errno("can't remove file '%s'", path);
}

void path_rename_or_die(const char *old_path, const char *new_path)
{
    if (rename(old_path, new_path) != 0)
        msg_die_errno("can't move '%s' to '%s'", old_path, new_path);
}

void fd_pipe_or_die(int fds[2])
{
    if (pipe(fds) != 0)
        msg_die_errno_text("can't create pipe");
}

int fd_dup2_or_die(int old_fd, int new_fd)
{
    if (dup2(old_fd, new_fd) != new_fd)
        msg_die_errno_text("can't duplicate file descriptor");
    return new_fd;
}

void fd_move_or_die(int from, int to)
{
    // Without this test the close below would shut the very descriptor the caller wants.
    if (from == to)
        return;
    fd_dup2_or_die(from, to);
    close(from);
}

namespace {

void write_all_or_die_with(ssize_t (*write_all)(int, const void *, size_t), int fd,
                           const void *buffer, size_t count)
{
    if (count == 0)
        return;
    // A short count may come without an error code; clearing errno keeps an older, unrelated error
    // out of the message.
    errno = 0;
    ssize_t written = write_all(fd, buffer, count);
    if (written < 0)
        msg_die_errno_text("write error");
    if (size_t(written) != count)
        msg_die_errno_text("short write");
}

}  // namespace

void fd_write_all_or_die(int fd, const void *buffer, size_t count)
{
    write_all_or_die_with(fd_write_all, fd, buffer, count);
}

void sock_write_all_or_die(int fd, const void *buffer, size_t count)
{
    write_all_or_die_with(sock_write_all, fd, buffer, count);
}

void fd_write_text_or_die(int fd, const char *text) { fd_write_all_or_die(fd, text, strlen(text)); }

void fd_close_or_die(int fd)
{
    if (close(fd) != 0)
        msg_die_errno_text("close failed");
}

off_t fd_seek_or_die(int fd, off_t offset, int whence)
{
    off_t r = lseek(fd, offset, whence);
    if (r == off_t(-1))
        msg_die_errno("lseek(%llu, %d)", (unsigned long long)offset, whence);
    return r;
}

int fd_make_temp_or_die(char *name_template)
{
    // mkstemp replaces the final XXXXXX in place, so name_template must be writable and afterwards
    // holds the real name.
    int fd = mkstemp(name_template);
    if (fd < 0)
        msg_die_errno("can't create temp file '%s'", name_template);
    return fd;
}

void fd_stat_or_die(int fd, struct stat *st, const char *message)
{
    if (fstat(fd, st) != 0)
        msg_die_errno_text(message);
}

void path_stat_or_die(const char *path, struct stat *st)
{
    if (stat(path, st) != 0)
        msg_die_errno("can't stat '%s'", path);
}

void stdio_check_error_or_die(FILE *stream, const char *name)
{
    // The flag covers only what stdio has already tried to transfer; output still in the buffer
    // needs a flush before its failure can show here.
    if (ferror(stream))
        msg_die("%s: I/O error", name);
}

void stdio_check_stdout_or_die() { stdio_check_error_or_die(stdout, "standard output"); }

int stdio_flush_every_stream() { return fflush(nullptr); }
int stdio_put_text(const char *text) { return fputs_unlocked(text, stdout); }
int stdio_put_char(int ch) { return putchar_unlocked(ch); }

int fd_enable_nonblocking(int fd)
{
    // Returns the flags from before the change, so the caller can restore them, or -1 if they
    // cannot be read. They belong to the open file, so other descriptors sharing it, even in other
    // processes, change too.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return flags;
}

int fd_disable_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return flags;
}

int fd_set_close_on_exec(int fd) { return fcntl(fd, F_SETFD, FD_CLOEXEC); }

ssize_t fd_write_char_stderr(char ch) { return write(STDERR_FILENO, &ch, 1); }

int fd_write_text_stdout(const char *text)
{
    // Bypasses the stdio buffer: text still waiting in stdout comes out after this unless it is
    // flushed first.
    return int(fd_write_all(STDOUT_FILENO, text, strlen(text)));
}

int fd_write_text_stderr(const char *text)
{
    return int(fd_write_all(STDERR_FILENO, text, strlen(text)));
}

int fd_ioctl_or_die(int fd, unsigned long request, void *argument, const char *name)
{
    int r = ioctl(fd, request, argument);
    if (r < 0)
        msg_die_errno_text(name);
    return r;
}

int fd_ioctl_or_warn(int fd, unsigned long request, void *argument, const char *name)
{
    int r = ioctl(fd, request, argument);
    if (r < 0)
        msg_print_error_errno_text(name);
    return r;
}

// The request's failure, reported with the caller's formatted text.
static void print_ioctl_failure(const char *format, va_list args)
{
    msg_print_va(format, args, strerror(errno));
}

int fd_ioctl_or_die_fmt(int fd, unsigned long request, void *argument, const char *format, ...)
{
    int r = ioctl(fd, request, argument);
    // print_ioctl_failure reads errno, so no call that could change it may come between the ioctl
    // and the report.
    if (r < 0) {
        va_list ap;
        va_start(ap, format);
        print_ioctl_failure(format, ap);
        va_end(ap);
        // The message is already out; this only ends the applet.
        msg_die_silently();
    }
    return r;
}

int fd_ioctl_or_warn_fmt(int fd, unsigned long request, void *argument, const char *format, ...)
{
    int r = ioctl(fd, request, argument);
    if (r < 0) {
        va_list ap;
        va_start(ap, format);
        print_ioctl_failure(format, ap);
        va_end(ap);
    }
    return r;
}

namespace {

// The open file fd_hold_closed_stdio put on descriptor n (entry n), told
// by what no later open or redirection onto n reproduces whole: the
// device, inode and status flags of that open, on a descriptor that is
// still close-on-exec (dup2 and a plain open leave that flag off).
struct StdioStandIn {
    bool made;
    int status_flags;
    dev_t device;
    ino_t inode;
};
// Indexed by descriptor 0..2. Static storage starts zeroed, so no entry counts before
// fd_hold_closed_stdio sets one.
StdioStandIn stdio_stand_ins[3];

}  // namespace

bool fd_is_stdio_stand_in(int fd)
{
    if (fd < STDIN_FILENO || fd > STDERR_FILENO || !stdio_stand_ins[fd].made)
        return false;
    const StdioStandIn &s = stdio_stand_ins[fd];
    const int fd_flags = fcntl(fd, F_GETFD);
    struct stat st;
    // Every part has to match, and a failing fcntl or fstat means no. A file put on fd with dup2
    // already fails the close-on-exec test.
    return fd_flags >= 0 && (fd_flags & FD_CLOEXEC) && fcntl(fd, F_GETFL) == s.status_flags &&
           fstat(fd, &st) == 0 && st.st_dev == s.device && st.st_ino == s.inode;
}

bool fd_stdio_is_closed(int fd)
{
    return fcntl(fd, F_GETFD) < 0 || fd_is_stdio_stand_in(fd);
}

PEL_START_PATH void fd_hold_closed_stdio()
{
    // One call tells which of the three are closed.
    struct pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    // No events are requested and the timeout is 0, so 0 means all three are open. A positive
    // count can also come from a hangup or error on an open descriptor, hence the POLLNVAL test
    // below; if poll itself fails, fcntl is asked about each one.
    const int ready = poll(fds, 3, 0);
    if (ready == 0)
        return;
    for (int n = STDIN_FILENO; n <= STDERR_FILENO; n++) {
        if (ready > 0 ? !(fds[n].revents & POLLNVAL) : fcntl(n, F_GETFD) >= 0)
            continue;
        // Close-on-exec: a program the applet starts sees the descriptor
        // closed, as it would without us.  The lower ones are open now, so
        // the lowest free number is n.
        int fd = open("/dev/null", (n == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        // The access modes are the wrong way round for each descriptor, so reading stdin or
        // writing stdout and stderr still fails as on a closed one. An O_PATH descriptor, used
        // when /dev/null cannot be opened, allows neither.
        if (fd < 0)
            fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Happens when both opens failed for a lower number, which then is still the lowest free
        // one.
        if (fd != n) {
            dup3(fd, n, O_CLOEXEC);
            close(fd);
        }
        StdioStandIn &s = stdio_stand_ins[n];
        struct stat st;
        s.status_flags = fcntl(n, F_GETFL);
        // Read back from n itself; if either call fails, the entry stays unmarked and
        // fd_is_stdio_stand_in answers no.
        s.made = s.status_flags >= 0 && fstat(n, &st) == 0;
        if (s.made) {
            s.device = st.st_dev;
            s.inode = st.st_ino;
        }
    }
}

int fd_put_back_stdio_stand_in(int copy, int fd)
{
    // dup2 would clear close-on-exec, and fd_is_stdio_stand_in would no longer recognise the
    // descriptor. copy must differ from fd, because dup3 refuses equal numbers.
    return dup3(copy, fd, O_CLOEXEC);
}

void fd_replace_stdio_stand_ins(int fd)
{
    for (int n = STDIN_FILENO; n <= STDERR_FILENO; n++) {
        // dup2 leaves close-on-exec off, so programs started later inherit this descriptor. The
        // marks are cleared for all three, even where nothing was replaced.
        if (n != fd && fd_is_stdio_stand_in(n))
            dup2(fd, n);
        stdio_stand_ins[n].made = false;
    }
}

void fd_fill_missing_stdio()
{
    // Nothing to do (and no /dev/null needed) when all three are open.
    if (!fd_is_stdio_stand_in(STDIN_FILENO) && !fd_is_stdio_stand_in(STDOUT_FILENO) &&
        !fd_is_stdio_stand_in(STDERR_FILENO) && fcntl(STDIN_FILENO, F_GETFD) >= 0 &&
        fcntl(STDOUT_FILENO, F_GETFD) >= 0 && fcntl(STDERR_FILENO, F_GETFD) >= 0)
        return;
    int fd;
    while ((fd = fd_open_or_die("/dev/null", O_RDWR)) <= STDERR_FILENO) {
    }
    fd_replace_stdio_stand_ins(fd);
    close(fd);
}

// ---- Directories, credentials, environment, sockets, time -----------------

int path_change_dir_with_warning(const char *path)
{
    int r = chdir(path);
    if (r != 0)
        msg_print_error_errno("can't change directory to '%s'", path);
    return r;
}

void path_change_dir_or_die(const char *path)
{
    if (path_change_dir_with_warning(path) != 0)
        msg_die_silently();
}

void fd_change_dir_or_die(int fd)
{
    if (fchdir(fd) != 0)
        msg_die_errno_text("fchdir");
}

void path_change_root_or_die(const char *path)
{
    if (chroot(path) != 0)
        msg_die_errno("can't change root directory to '%s'", path);
    // chroot does not move the working directory, which could otherwise still lie outside the new
    // root.
    path_change_dir_or_die("/");
}

DIR *dir_open_with_warning(const char *path)
{
    DIR *d = opendir(path);
    if (!d)
        msg_print_error_errno("can't open '%s'", path);
    return d;
}

DIR *dir_open_or_die(const char *path)
{
    DIR *d = opendir(path);
    if (!d)
        msg_die_errno("can't open '%s'", path);
    return d;
}

void cred_set_gid_or_die(gid_t gid)
{
    if (setgid(gid) != 0)
        msg_die_errno_text("setgid");
}

void cred_set_uid_or_die(uid_t uid)
{
    if (setuid(uid) != 0)
        msg_die_errno_text("setuid");
}

void cred_drop_to_real_ids_or_die()
{
    gid_t rgid, egid, sgid;
    // Group before user, because changing the user id first could take away the right to change
    // the group. When all three ids already agree, no call is made.
    if (getresgid(&rgid, &egid, &sgid) != 0 || egid != rgid || sgid != rgid)
        cred_set_gid_or_die(getgid());
    uid_t ruid, euid, suid;
    if (getresuid(&ruid, &euid, &suid) != 0 || euid != ruid || suid != ruid)
        cred_set_uid_or_die(getuid());
}

void cred_set_egid_or_die(gid_t gid)
{
    if (setegid(gid) != 0)
        msg_die_errno_text("setegid");
}

void cred_set_euid_or_die(uid_t uid)
{
    if (seteuid(uid) != 0)
        msg_die_errno_text("seteuid");
}

void env_set_or_die(const char *name, const char *value)
{
    // The 1 replaces an existing value. setenv copies both strings, so the caller keeps its own.
    if (setenv(name, value, 1) != 0)
        msg_die_out_of_memory();
}

void env_remove_name(const char *entry)
{
    // Takes "NAME" as well as "NAME=value". The name is copied out because unsetenv refuses a '=';
    // up to 111 characters fit the stack array with their NUL, longer names go to the heap.
    const size_t n = strcspn(entry, "=");
    char stack[112];
    char *name = stack;
    if (n < sizeof(stack)) {
        memcpy(stack, entry, n);
        stack[n] = '\0';
    } else {
        name = str_dup_n_or_die(entry, n);
    }
    unsetenv(name);
    if (name != stack)
        free(name);
}

void env_remove_pair_and_free(char *entry)
{
    // The order matters if entry was given to putenv: the environment then points at this very
    // string and must drop it before it is freed.
    env_remove_name(entry);
    free(entry);
}

int sock_open_or_die(int domain, int type, int protocol)
{
    int fd = socket(domain, type, protocol);
    if (fd < 0)
        msg_die_errno_text("socket");
    return fd;
}

void sock_bind_or_die(int fd, const struct sockaddr *address, socklen_t length)
{
    if (bind(fd, address, length) != 0)
        msg_die_errno_text("bind");
}

void sock_listen_or_die(int fd, int backlog)
{
    if (listen(fd, backlog) != 0)
        msg_die_errno_text("listen");
}

ssize_t sock_send_to_or_die(int fd, const void *buffer, size_t length,
                            const struct sockaddr *address, socklen_t address_length)
{
    ssize_t r = sendto(fd, buffer, length, 0, address, address_length);
    if (r < 0)
        msg_die_errno_text("sendto");
    return r;
}

void time_set_wall_clock_or_die(const struct timeval *now)
{
    if (settimeofday(now, nullptr) != 0)
        msg_die_errno_text("settimeofday");
}

int time_get_now_timeval(struct timeval *now) { return gettimeofday(now, nullptr); }

static void xor_with_rand(unsigned char *out, unsigned seed)
{
    // Reseeds the process-wide generator, so other users of rand() get a different sequence after
    // this.
    srand(seed);
    for (int i = 0; i < 16; i++)
        out[i] ^= (unsigned char)(rand() >> 5);
}

void uuid_make_random_v4(unsigned char *out)
{
    // Cleared because xor_with_rand combines its bytes with what is already there, whether or not
    // /dev/urandom could be read.
    memset(out, 0, 16);
    int fd = open("/dev/urandom", O_RDONLY);
    if (fd >= 0) {
        (void)fd_read_all(fd, out, 16);
        close(fd);
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    xor_with_rand(out, unsigned(uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u));
    xor_with_rand(out, unsigned(getpid()));
    // Sets the version, 4, in the high half of byte 6 and the variant, binary 10, in the top two
    // bits of byte 8: 0xAB becomes 0x4B and 0xFF becomes 0xBF. This must come last, as the mixing
    // would alter those bits.
    out[6] = (out[6] & 0x0F) | 0x40;
    out[8] = (out[8] & 0x3F) | 0x80;
}
