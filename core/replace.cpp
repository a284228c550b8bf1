// Atomic replacement of a file: see replace.h for the rules.
#include "replace.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "fdio.h"
#include "messages.h"
#include "modes.h"
#include "signals.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Read by every run on its way out (file_replace_discard_all).
FileReplace *g_active_replacements PEL_START_DATA;

void replace_register(FileReplace *r)
{
    r->active = true;
    r->next_active = g_active_replacements;
    g_active_replacements = r;
}

// Closes the directory descriptor r holds (errno kept).
void replace_release_directory(FileReplace *r)
{
    if (r->dirfd != AT_FDCWD) {
        const int error = errno;
        close(r->dirfd);
        errno = error;
    }
    r->dirfd = AT_FDCWD;
}

void replace_unregister(FileReplace *r)
{
    for (FileReplace **p = &g_active_replacements; *p; p = &(*p)->next_active) {
        if (*p == r) {
            *p = r->next_active;
            break;
        }
    }
    r->active = false;
    r->next_active = nullptr;
    replace_release_directory(r);
}

// Records what failed; always -1, errno kept.
int replace_failed(FileReplace *r, const char *what, const std::string &name)
{
    r->failed = what;
    r->failed_name = name;
    return -1;
}

// Closes the new file (its stream, when there is one) unless it was moved
// onto one of the standard descriptors, which the applet still owns.
// Returns close's result.
int replace_close(FileReplace *r)
{
    int result = 0;
    if (r->stream)
        result = fclose(r->stream);
    else if (r->fd > STDERR_FILENO)
        result = close(r->fd);
    r->stream = nullptr;
    r->fd = -1;
    return result;
}

// Abandons the replacement, keeping errno for the caller's message.
int replace_abandon(FileReplace *r)
{
    const int error = errno;
    file_replace_discard(r);
    errno = error;
    return -1;
}

std::string replace_directory(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// An unnamed file can be given a name through /proc/self/fd only.
bool replace_can_link_unnamed()
{
    static const bool can = access("/proc/self/fd", X_OK) == 0;
    return can;
}

// Gives the unnamed new file a name beside the target that no entry has.
int replace_link_unnamed(FileReplace *r)
{
    char fd_path[32];
    snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", r->fd);
    return path_make_unique_sibling(r->path, &r->temp, [&](const char *name) {
        return linkat(AT_FDCWD, fd_path, r->dirfd, name, AT_SYMLINK_FOLLOW);
    });
}

void replace_sync_directory(const FileReplace *r)
{
    const int fd =
        openat(r->dirfd, replace_directory(r->path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Copies path to the new file backup (made with O_EXCL), both in the
// directory dirfd, with path's owner and mode under the same rules as a
// replacement.
int replace_copy_file(int dirfd, const char *path, const char *backup)
{
    constexpr size_t BLOCK = 16 * 1024;
    const std::unique_ptr<char, MemFree> owned(static_cast<char *>(mem_alloc_pages_or_die(BLOCK)));
    char *const buffer = owned.get();
    const int in = openat(dirfd, path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    struct stat st;
    int out = -1;
    bool ok = fstat(in, &st) == 0;
    if (ok) {
        out = openat(dirfd, backup, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ok = out >= 0;
    }
    if (ok) {
        mode_t mode = st.st_mode & 07777;
        if (fchown(out, st.st_uid, st.st_gid) != 0)
            mode &= ~mode_t(S_ISUID | S_ISGID);
        ok = fchmod(out, mode) == 0;
    }
    while (ok) {
        const ssize_t got = fd_read_retry(in, buffer, BLOCK);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = fd_write_all(out, buffer, size_t(got)) == got;
    }
    ok = ok && fsync(out) == 0;
    const int error = errno;
    if (out >= 0 && close(out) != 0 && ok)
        ok = false;
    else
        errno = error;
    close(in);
    if (!ok && out >= 0) {
        const int saved = errno;
        unlinkat(dirfd, backup, 0);
        errno = saved;
    }
    return ok ? 0 : -1;
}

// Makes backup a second name of path, or a copy (path_make_backup), both
// in the directory dirfd.
int replace_make_backup(int dirfd, const char *path, const char *backup)
{
    if (unlinkat(dirfd, backup, 0) != 0 && errno != ENOENT)
        return -1;
    if (linkat(dirfd, path, dirfd, backup, 0) == 0)
        return 0;
    // No second name possible here (another file system, or one without
    // hard links): a copy.
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        return -1;
    return replace_copy_file(dirfd, path, backup);
}

// Makes the new file beside r->path (or under fixed_temp), open for
// reading and writing.  0, or -1 with r->failed set.
int replace_make_temp(FileReplace *r, const char *fixed_temp)
{
    constexpr int TEMP_FLAGS = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
    if (fixed_temp) {
        r->fd = openat(r->dirfd, fixed_temp, TEMP_FLAGS, 0600);
        if (r->fd < 0)
            return replace_failed(r, "can't create '%s'", fixed_temp);
        r->temp = fixed_temp;
        return 0;
    }
    if (replace_can_link_unnamed()) {
        r->fd = openat(r->dirfd, replace_directory(r->path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC,
                       0600);
        r->unnamed = r->fd >= 0;
        if (r->unnamed)
            return 0;
    }
    // The file system cannot make unnamed files: a named one.
    const int made = path_make_unique_sibling(r->path, &r->temp, [&](const char *name) {
        r->fd = openat(r->dirfd, name, TEMP_FLAGS, 0600);
        return r->fd >= 0 ? 0 : -1;
    });
    if (made != 0)
        return replace_failed(r, "can't create temporary file for '%s'", r->target);
    return 0;
}

// Whether a failure to copy an attribute other than the access control
// list only says that this process may not set it (or that it is gone).
bool replace_attribute_not_ours(int error)
{
    return error == EPERM || error == EACCES || error == ENOTSUP || error == ENODATA;
}

// Gives the new file the old one's access control list and the other
// extended attributes this process may set, read through old_fd when it
// is open, by the name otherwise.  0, or -1 with r->failed set (the
// caller abandons the replacement).
int replace_copy_attributes(FileReplace *r, int old_fd)
{
    static const char ACL[] = "system.posix_acl_access";
    const char *path = r->path.c_str();
    char *list;
    const ssize_t length = mem_read_grown(&list, [&](char *b, size_t room) {
        return old_fd >= 0 ? flistxattr(old_fd, b, room) : listxattr(path, b, room);
    });
    std::unique_ptr<char, MemFree> names(list);
    // A file system without attributes: there are none to copy.
    if (length < 0 && errno != ENOTSUP && errno != ENOSYS)
        return replace_failed(r, "can't copy the attributes of '%s'", r->target);
    bool had_acl = false;
    for (ssize_t at = 0; at < length; at += ssize_t(strlen(list + at)) + 1) {
        const char *name = list + at;
        const bool acl = strcmp(name, ACL) == 0;
        had_acl = had_acl || acl;
        char *value;
        const ssize_t size = mem_read_grown(&value, [&](char *b, size_t room) {
            return old_fd >= 0 ? fgetxattr(old_fd, name, b, room) : getxattr(path, name, b, room);
        });
        std::unique_ptr<char, MemFree> kept(value);
        if (size >= 0 && fsetxattr(r->fd, name, value, size_t(size), 0) == 0)
            continue;
        if (acl && errno != ENODATA)
            return replace_failed(r, "can't copy the ACL of '%s'", r->target);
        if (!replace_attribute_not_ours(errno))
            return replace_failed(r, "can't copy the attributes of '%s'", r->target);
    }
    // A list the new file took from its directory's default one would let
    // in users the old file kept out.
    if (!had_acl && fremovexattr(r->fd, ACL) != 0 && errno != ENODATA && errno != ENOTSUP)
        return replace_failed(r, "can't copy the ACL of '%s'", r->target);
    return 0;
}

// Gives the new file the old one's owner, attributes and mode (old is
// null for a new file; old_fd, when open, is the old file).  Owner first:
// giving the file away clears its set-id bits and file capabilities,
// which the attributes and the mode then set again, but the set-id bits
// only when the owner could be kept.  The attributes come while the new
// file is still writable by its maker.
int replace_take_owner(FileReplace *r, const struct stat *old, int old_fd)
{
    if (old) {
        r->mode = old->st_mode & 07777;
        if (fchown(r->fd, old->st_uid, old->st_gid) != 0)
            r->mode &= ~mode_t(S_ISUID | S_ISGID);
        if (replace_copy_attributes(r, old_fd) != 0)
            return replace_abandon(r);
    } else {
        r->mode = 0666 & ~mode_get_umask();
    }
    if (fchmod(r->fd, r->mode) != 0) {
        replace_failed(r, "can't set the mode of '%s'", r->target);
        return replace_abandon(r);
    }
    return 0;
}

// The old file, open while its owner, mode and attributes are read.
struct ReplaceOldFile {
    int fd = -1;

    ReplaceOldFile() = default;
    ReplaceOldFile(const ReplaceOldFile &) = delete;
    ReplaceOldFile &operator=(const ReplaceOldFile &) = delete;
    ~ReplaceOldFile()
    {
        const int error = errno;
        if (fd >= 0)
            close(fd);
        errno = error;
    }
};

// The start of both: r->dirfd and r->path are set.  In a directory held
// open, the old file is looked at through a descriptor, so that its
// owner, mode and attributes all come from the one file.
int replace_begin(FileReplace *r, unsigned flags, const char *fixed_temp)
{
    const char *path = r->path.c_str();
    struct stat st;
    ReplaceOldFile old;
    bool exists;
    if (flags & REPLACE_AS_NEW) {
        exists = false;
        errno = ENOENT;
    } else if (r->dirfd == AT_FDCWD) {
        exists = stat(path, &st) == 0;
    } else {
        // The entry itself, never where a link leads: a link counts as no
        // file (the new one takes its place as a new file would).
        old.fd = openat(r->dirfd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        exists = old.fd >= 0 && fstat(old.fd, &st) == 0;
        if (!exists && errno == ELOOP && fstatat(r->dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            errno = ENOENT;
    }
    if (!exists && errno != ENOENT) {
        replace_release_directory(r);
        return replace_failed(r, "can't stat '%s'", r->target);
    }
    if (exists && (flags & REPLACE_NEED_WRITE_ACCESS) && faccessat(r->dirfd, path, W_OK, 0) != 0) {
        replace_release_directory(r);
        return replace_failed(r, "can't open '%s'", r->target);
    }

    if (replace_make_temp(r, fixed_temp) != 0) {
        replace_release_directory(r);
        return -1;
    }
    replace_register(r);
    return replace_take_owner(r, exists ? &st : nullptr, old.fd);
}

// Makes r ready for a new start.
void replace_reset(FileReplace *r, const char *target)
{
    if (r->active)
        file_replace_discard(r);
    replace_release_directory(r);
    r->target = target;
    r->temp.clear();
    r->failed = nullptr;
    r->unnamed = false;
    r->fd = -1;
}

// Writes bytes from..to of the new file at the same offsets of the target.
int replace_copy_range(int from_fd, int to_fd, off_t from, off_t to)
{
    constexpr size_t BLOCK = 64 * 1024;
    const std::unique_ptr<char, MemFree> owned(static_cast<char *>(mem_alloc_pages_or_die(BLOCK)));
    char *const buffer = owned.get();
    while (from < to) {
        const size_t want = to - from < off_t(BLOCK) ? size_t(to - from) : BLOCK;
        const ssize_t got = pread(from_fd, buffer, want, from);
        if (got <= 0) {
            if (got == 0)
                errno = EIO;  // the new file shrank under us
            if (got == 0 || errno != EINTR)
                return -1;
            continue;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = pwrite(to_fd, buffer + done, size_t(got - done), from + done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                if (put == 0)
                    errno = ENOSPC;
                return -1;
            }
            done += put;
        }
        from += got;
    }
    return 0;
}

}  // namespace

FileReplace::~FileReplace()
{
    if (active)
        file_replace_discard(this);
    replace_release_directory(this);
}

int file_replace_begin(FileReplace *r, const char *target, unsigned flags, const char *fixed_temp)
{
    replace_reset(r, target);
    r->path = target;
    return replace_begin(r, flags, fixed_temp);
}

int file_replace_begin_at(FileReplace *r, int dirfd, const char *name, const char *target,
                          unsigned flags, const char *fixed_temp)
{
    replace_reset(r, target);
    r->path = name;
    if (dirfd != AT_FDCWD) {
        r->dirfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        if (r->dirfd < 0) {
            r->dirfd = AT_FDCWD;
            return replace_failed(r, "can't open '%s'", r->target);
        }
    }
    return replace_begin(r, flags, fixed_temp);
}

FILE *file_replace_stream(FileReplace *r)
{
    if (!r->stream) {
        r->stream = fdopen(r->fd, "w");
        if (!r->stream)
            replace_failed(r, "can't write '%s'", r->target);
    }
    return r->stream;
}

void file_replace_move_fd(FileReplace *r, int to)
{
    fd_move_or_die(r->fd, to);
    r->fd = to;
}

int file_replace_commit(FileReplace *r, const char *backup)
{
    if (!r->active) {
        errno = EBADF;
        return replace_failed(r, "can't write '%s'", r->target);
    }
    if (r->stream && (fflush(r->stream) != 0 || ferror(r->stream))) {
        if (!errno)
            errno = EIO;
        replace_failed(r, "can't write '%s'", r->target);
        return replace_abandon(r);
    }
    // Writing may have cleared the set-id bits (the kernel does so for a
    // writer without the right to keep them): they are set again.
    if ((r->mode & (S_ISUID | S_ISGID)) && fchmod(r->fd, r->mode) != 0) {
        replace_failed(r, "can't set the mode of '%s'", r->target);
        return replace_abandon(r);
    }
    if (fsync(r->fd) != 0) {
        replace_failed(r, "can't write '%s'", r->target);
        return replace_abandon(r);
    }
    if (r->unnamed && replace_link_unnamed(r) != 0) {
        replace_failed(r, "can't create temporary file for '%s'", r->target);
        return replace_abandon(r);
    }
    if (replace_close(r) != 0) {
        replace_failed(r, "can't write '%s'", r->target);
        return replace_abandon(r);
    }
    if (backup && faccessat(r->dirfd, r->path.c_str(), F_OK, 0) == 0 &&
        replace_make_backup(r->dirfd, r->path.c_str(), backup) != 0) {
        replace_failed(r, "can't make backup '%s'", backup);
        return replace_abandon(r);
    }
    if (renameat(r->dirfd, r->temp.c_str(), r->dirfd, r->path.c_str()) != 0) {
        replace_failed(r, "can't replace '%s'", r->target);
        return replace_abandon(r);
    }
    r->temp.clear();
    replace_sync_directory(r);
    replace_unregister(r);
    return 0;
}

void file_replace_commit_or_die(FileReplace *r, const char *backup)
{
    if (file_replace_commit(r, backup) != 0) {
        file_replace_report(r);
        msg_die_silently();
    }
}

void file_replace_stdout_or_die(FileReplace *r, const char *name)
{
    struct stat st;
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
        fd_move_or_die(fd_open_mode_or_die(name, O_WRONLY | O_TRUNC, 0666), STDOUT_FILENO);
        return;
    }
    if (file_replace_begin(r, name, REPLACE_NEED_WRITE_ACCESS) != 0)
        msg_die_errno("can't open '%s'", name);
    file_replace_move_fd(r, STDOUT_FILENO);
}

void file_replace_stdout_commit_or_die(FileReplace *r)
{
    if (fflush(stdout) != 0 || ferror(stdout))
        msg_die_errno_text("standard output");
    if (r->active)
        file_replace_commit_or_die(r);
}

void file_replace_discard(FileReplace *r)
{
    if (!r->active)
        return;
    replace_close(r);
    if (!r->temp.empty())
        unlinkat(r->dirfd, r->temp.c_str(), 0);
    r->temp.clear();
    replace_unregister(r);
}

void file_replace_report(const FileReplace *r)
{
    msg_print_error_errno(r->failed ? r->failed : "can't replace '%s'",
                          (r->failed ? r->failed_name : r->target).c_str());
}

PEL_START_PATH void file_replace_discard_all()
{
    while (g_active_replacements)
        file_replace_discard(g_active_replacements);
}

int path_make_unique_sibling(const std::string &path, std::string *made,
                             const std::function<int(const char *)> &make)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static uint32_t counter;
    for (int tries = 0; tries < 100; tries++) {
        // Only noise for the name: a clock that cannot be read gives zeros.
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t noise = (uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec)) ^
                         (uint64_t(getpid()) << 20) ^
                         (uint64_t(++counter) * 0x9e3779b97f4a7c15ull);
        std::string name = path + ".";
        for (int i = 0; i < 6; i++) {
            name += letters[noise % 36];
            noise /= 36;
        }
        if (make(name.c_str()) == 0) {
            *made = name;
            return 0;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

int path_make_backup(const char *path, const char *backup)
{
    return replace_make_backup(AT_FDCWD, path, backup);
}

// ---- Outputs the user named ---------------------------------------------------

namespace {

// An unnamed file under $TMPDIR (default /tmp), open for reading and
// writing; where the file system cannot make unnamed files, a named one
// removed at once.  -1 with errno.
int output_open_spool()
{
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
    const int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR))
        return fd;
    std::string name = std::string(dir) + "/spool.XXXXXX";
    const int named = mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0)
        unlink(name.c_str());
    return named;
}

// A signal caught while an output is in use (0: none); see "Signals while
// an output is written" below.
volatile sig_atomic_t g_output_signal;

// Reserves room for length bytes of fd's file from offset on, its length
// kept.  0, or -1 with errno; a file system that cannot reserve room
// counts as done (the writes will tell).  Interrupted by a caught signal,
// it stops there (EINTR): the run ends by that signal.
int output_reserve(int fd, off_t offset, off_t length)
{
    if (length <= 0)
        return 0;
    int result;
    do {
        result = fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
    } while (result != 0 && errno == EINTR && !g_output_signal);
    if (result != 0 && (errno == EOPNOTSUPP || errno == ENOSYS))
        return 0;
    return result;
}

// The file's owner gets back the set-id bits of mode, which a write or a
// cut cleared (the kernel does so for a writer without the right to keep
// them); for anyone else they stay cleared.
void output_keep_set_id(int fd, mode_t mode)
{
    struct stat st;
    if ((mode & (S_ISUID | S_ISGID)) && fstat(fd, &st) == 0 && (st.st_mode & 07777) != mode &&
        fchmod(fd, mode) != 0) {
        // Not the owner: the file goes on without them.
    }
}

// Cuts the file fd to length (which also frees what is reserved past
// it).  0, or -1 with errno.
int output_cut(int fd, bool regular, mode_t mode, off_t length)
{
    if (!regular)
        return 0;
    if (ftruncate(fd, length) != 0)
        return -1;
    output_keep_set_id(fd, mode);
    return 0;
}

// Cuts the file fd where its text ends: what was reserved beyond a text
// stopped midway goes back to the file system.  errno kept.
void output_cut_at_end(int fd, mode_t mode)
{
    const int error = errno;
    struct stat st;
    if (fstat(fd, &st) == 0)
        output_cut(fd, true, mode, st.st_size);
    errno = error;
}

// How many of the first end bytes of the file the extent map shows as
// data of this file alone (a cut frees them; blocks shared with another
// file, a reflinked copy or a snapshot, stay taken).  -1 where the file
// system keeps no extent map.
off_t output_own_data_below(int fd, off_t end)
{
    constexpr unsigned EXTENTS = 32;
    alignas(struct fiemap) unsigned char
        request[sizeof(struct fiemap) + EXTENTS * sizeof(struct fiemap_extent)];
    auto *const map = reinterpret_cast<struct fiemap *>(request);
    off_t total = 0;
    for (off_t at = 0; at < end;) {
        memset(map, 0, sizeof *map);
        map->fm_start = uint64_t(at);
        map->fm_length = uint64_t(end - at);
        map->fm_extent_count = EXTENTS;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0)
            return -1;
        const unsigned count = map->fm_mapped_extents;
        if (count == 0)
            break;
        for (unsigned i = 0; i < count; i++) {
            const struct fiemap_extent &e = map->fm_extents[i];
            const uint64_t from = std::max<uint64_t>(e.fe_logical, uint64_t(at));
            const uint64_t to = std::min<uint64_t>(e.fe_logical + e.fe_length, uint64_t(end));
            if (to > from && !(e.fe_flags & FIEMAP_EXTENT_SHARED))
                total += off_t(to - from);
        }
        const struct fiemap_extent &last = map->fm_extents[count - 1];
        const uint64_t next = last.fe_logical + last.fe_length;
        if ((last.fe_flags & FIEMAP_EXTENT_LAST) || next <= uint64_t(at))
            break;
        at = off_t(std::min<uint64_t>(next, uint64_t(end)));
    }
    return total;
}

// How many of the first end bytes of the file a cut to zero gives back:
// its own data up to its length, less the holes of a sparse file and the
// blocks it shares with other files.  Moves the file's offset.
off_t output_data_below(int fd, const struct stat &st, off_t end)
{
    end = std::min(end, st.st_size);
    if (end <= 0)
        return 0;
    const off_t own = output_own_data_below(fd, end);
    if (own >= 0)
        return own;
    // No extent map (tmpfs): the holes are found by seeking.
    if (off_t(st.st_blocks) * 512 >= st.st_size)
        return end;
    off_t total = 0;
    for (off_t at = 0; at < end;) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0 || data >= end)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || hole > end)
            hole = end;
        total += hole - data;
        at = hole;
    }
    return total;
}

// The file back to the length and blocks it had (old): what a reservation
// past its end kept goes, by a cut to that length, which leaves its text
// as it was; its owner keeps its set-id bits.  errno kept.
void output_give_back_room(int fd, const struct stat &old, mode_t mode)
{
    const int error = errno;
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_blocks != old.st_blocks &&
        ftruncate(fd, old.st_size) != 0) {
        // Nothing more to give back with.
    }
    output_keep_set_id(fd, mode);
    errno = error;
}

// Makes sure the new text of length bytes will fit once the old one is
// cut: the room it needs beyond what the cut frees is reserved past the
// old end, or the file stays as it was.  A failed reservation may keep
// the blocks it got (ext4 does, until the file is cut): the file is cut
// to its old length, which frees them, and its owner keeps its set-id
// bits.  0, or -1 with errno.
int output_check_room(int fd, const struct stat &old, mode_t mode, off_t length)
{
    const off_t missing = length - output_data_below(fd, old, length);
    if (missing <= 0)
        return 0;
    // Fewer free blocks than that, by the file system's own count: no
    // room, found without touching the file (a reservation that fails
    // midway may leave the file's block map grown on ext4).
    struct statvfs fs;
    if (fstatvfs(fd, &fs) == 0 && fs.f_blocks > 0 &&
        uint64_t(fs.f_bfree) * fs.f_frsize < uint64_t(missing)) {
        errno = ENOSPC;
        return -1;
    }
    // Past the old end, in whole blocks.  A file so near the largest size
    // (of the file system, or of an offset) that the room does not fit
    // there is told by the count above alone.
    const off_t block = old.st_blksize > 0 ? off_t(old.st_blksize) : 4096;
    const off_t largest = std::numeric_limits<off_t>::max();
    if (old.st_size > largest - block - missing)
        return 0;
    const off_t past_end = (old.st_size + block - 1) / block * block;
    if (output_reserve(fd, past_end, missing) == 0)
        return 0;
    if (errno == EFBIG)
        return 0;
    output_give_back_room(fd, old, mode);
    return -1;
}

// Reserves the room of the new text once the old one is cut.  Only a
// write can fail from here on: where the room cannot be had the text is
// written as far as the disk takes it (compression, for one, needs less
// than a reservation asks for).  ext4 lends the cut text's blocks again
// only once its journal commits: on a full disk the reservation fails,
// keeping scattered blocks that would need one more for their map.  So
// what it kept goes, the file is synced (which commits), and it is tried
// once more; what a second failure kept goes as well.
void output_reserve_after_cut(int fd, off_t length)
{
    if (output_reserve(fd, 0, length) == 0 || (errno != ENOSPC && errno != EDQUOT))
        return;
    if (ftruncate(fd, 0) == 0 && fsync(fd) == 0 && output_reserve(fd, 0, length) != 0 &&
        ftruncate(fd, 0) != 0) {
        // The writes will tell.
    }
}

// Whether a file may grow to length bytes under the size limit; EFBIG if
// not.
int output_check_size_limit(off_t length)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        uint64_t(length) > uint64_t(limit.rlim_cur)) {
        errno = EFBIG;
        return -1;
    }
    return 0;
}

// Closes out's descriptor; close's result, errno kept when error is set.
int output_close(FileOutput *out, int result)
{
    const int error = errno;
    if (out->fd >= 0 && close(out->fd) != 0 && result == 0)
        result = -1;
    else
        errno = error;
    out->fd = -1;
    return result;
}

// Where out's file is open: its own descriptor, or standard output once
// it was moved there.  -1 when neither.
int output_descriptor(const FileOutput *out)
{
    if (out->fd >= 0)
        return out->fd;
    return out->on_stdout ? STDOUT_FILENO : -1;
}

// ---- Signals while an output is written ----
//
// From the room check on, a file may hold room reserved beyond its text:
// past the old end until the cut, then beyond the new text written so
// far.  The signals that end a process by default, and that a user, another
// process or the kernel may send meanwhile, are caught instead (where
// their action is the default one): the writers look at the flag after
// the room check and between writes, give the room back (before the cut
// the file goes back to its old length and blocks, its text untouched;
// after it the file is cut where its text ends), and take the signal's
// default action.  Those that tell of the program's own fault (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) are not: a handler
// that only notes them cannot let the program go on.  A streamed output
// with nothing reserved catches only SIGXFSZ, so that passing the size
// limit is a message (a read waiting for input is never held up by the
// others).  SIGKILL cannot be caught: after it the room stays reserved
// until the file is next cut.

// Below the real-time signals; those the C library leaves to programs
// (SIGRTMIN to SIGRTMAX, known at run time) are caught as well.
constexpr int OUTPUT_STOP_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE,   SIGALRM,
                                       SIGTERM, SIGUSR1, SIGUSR2, SIGXFSZ,   SIGXCPU,
                                       SIGPROF, SIGIO,   SIGPWR,  SIGVTALRM, SIGSTKFLT};

// Which signals have the handler: bit n - 1 for signal n.  Each had the
// default action before.
uint64_t g_output_caught;

// Outputs from their start to their end: the die path cuts them, and the
// signals are caught while there are any.
FileOutput *g_outputs_in_use PEL_START_DATA;

void output_note_signal(int signal_number) { g_output_signal = signal_number; }

uint64_t output_signal_bit(int signal_number) { return uint64_t(1) << (signal_number - 1); }

// Swaps signal_number's action for the handler; one that had not the
// default action gets its own back (the caller holds every signal back
// meanwhile, so none comes to the handler that was not its own).
void output_catch_signal(int signal_number)
{
    if (g_output_caught & output_signal_bit(signal_number))
        return;
    struct sigaction mine {};
    mine.sa_handler = output_note_signal;
    mine.sa_flags = SA_RESTART;
    sigemptyset(&mine.sa_mask);
    struct sigaction old;
    if (sigaction(signal_number, &mine, &old) != 0)
        return;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
        sigaction(signal_number, &old, nullptr);  // ignored, or the applet's own
    else
        g_output_caught |= output_signal_bit(signal_number);
}

void output_catch_signals(bool all)
{
    sigset_t every, saved;
    sigfillset(&every);
    sigprocmask(SIG_BLOCK, &every, &saved);
    if (all) {
        for (const int signal_number : OUTPUT_STOP_SIGNALS)
            output_catch_signal(signal_number);
        for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; signal_number++)
            output_catch_signal(signal_number);
    } else {
        output_catch_signal(SIGXFSZ);
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

// Each caught signal gets its default action back.
void output_release_signals()
{
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int signal_number = 1; g_output_caught; signal_number++) {
        if (g_output_caught & output_signal_bit(signal_number)) {
            sigaction(signal_number, &fallback, nullptr);
            g_output_caught &= ~output_signal_bit(signal_number);
        }
    }
}

// The caught signal takes its default action now that it is no longer
// caught: the process ends as it would have.
[[noreturn]] void output_take_signal()
{
    sig_reraise_default_and_exit(g_output_signal);
}

void output_watch(FileOutput *out, bool all_signals)
{
    if (!out->in_use) {
        out->in_use = true;
        out->next_in_use = g_outputs_in_use;
        g_outputs_in_use = out;
    }
    output_catch_signals(all_signals);
}

// out is done with; after the last one, a signal caught meanwhile takes
// its course.
void output_unwatch(FileOutput *out)
{
    if (!out->in_use)
        return;
    for (FileOutput **p = &g_outputs_in_use; *p; p = &(*p)->next_in_use) {
        if (*p == out) {
            *p = out->next_in_use;
            break;
        }
    }
    out->in_use = false;
    out->next_in_use = nullptr;
    if (g_outputs_in_use)
        return;
    output_release_signals();
    if (g_output_signal)
        output_take_signal();
}

// A begun output is cut where its text ends, giving back the room
// reserved beyond it, and is begun no more.  errno kept.
void output_cut_if_begun(FileOutput *out)
{
    const int fd = output_descriptor(out);
    if (fd >= 0 && out->regular && out->begun)
        output_cut_at_end(fd, out->mode);
    out->begun = false;
}

// Every output in use is cut where its text ends; the signals are no
// longer caught.  errno kept.
void output_cut_all_in_use()
{
    for (FileOutput *out = g_outputs_in_use; out; out = out->next_in_use) {
        output_cut_if_begun(out);
        out->in_use = false;
    }
    g_outputs_in_use = nullptr;
    output_release_signals();
}

// Between writes: after a caught signal the outputs are cut where their
// text ends (what standard output still holds is dropped) and the signal
// ends the run.
void output_stop_if_signalled()
{
    if (!g_output_signal)
        return;
    __fpurge(stdout);
    output_cut_all_in_use();
    output_take_signal();
}

// A write failed with error: passing the size limit raised SIGXFSZ as
// well, which is that failure and no stop.
void output_write_failed(int error)
{
    if (error == EFBIG && g_output_signal == SIGXFSZ)
        g_output_signal = 0;
}

// Ends an output begun and never finished: cut where its text ends,
// giving back the room reserved beyond it, and closed.  errno kept.
void output_abandon(FileOutput *out)
{
    output_cut_if_begun(out);
    output_close(out, -1);
    output_unwatch(out);
}

// A write to standard output failed: what the stream still holds is
// dropped (no later flush may put it after the cut), the file is cut where
// its text ends, and the run ends naming the file.
[[noreturn]] void output_stdout_failed(FileOutput *out)
{
    const int error = errno ? errno : EIO;
    output_write_failed(error);
    output_stop_if_signalled();
    __fpurge(stdout);
    clearerr(stdout);
    // Written straight into the file (not into uniq's spool).
    if (out->regular && out->fd < 0)
        output_cut_at_end(STDOUT_FILENO, out->mode);
    errno = error;
    msg_die_errno("can't write '%s'", out->name.c_str());
}

}  // namespace

FileOutput::~FileOutput() { output_abandon(this); }

PEL_START_PATH void file_output_abandon_all()
{
    if (g_outputs_in_use)
        output_cut_all_in_use();
}

int file_output_open(FileOutput *out, const char *name)
{
    out->name = name;
    out->begun = false;
    out->fd = open(name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    struct stat st;
    if (out->fd < 0 || fstat(out->fd, &st) != 0)
        return output_close(out, -1);
    out->regular = S_ISREG(st.st_mode);
    out->mode = st.st_mode & 07777;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    return 0;
}

int file_output_begin(FileOutput *out, off_t length)
{
    if (!out->regular)
        return 0;
    struct stat old;
    if (output_check_size_limit(length) != 0 || fstat(out->fd, &old) != 0)
        return -1;
    // The signals are caught from before the room is reserved past the old
    // end: one caught before the cut gives that room back and ends the run,
    // the old text kept.
    const bool watched = out->in_use;
    output_watch(out, length > 0);
    const int room = output_check_room(out->fd, old, out->mode, length);
    if (g_output_signal) {
        output_give_back_room(out->fd, old, out->mode);
        output_stop_if_signalled();
    }
    if (room != 0) {
        if (!watched) {
            const int error = errno;
            output_unwatch(out);
            errno = error;
        }
        return -1;
    }
    // The room is there: the old text goes only now.  From here on a stop
    // cuts the file where its new text ends.
    out->begun = true;
    if (ftruncate(out->fd, 0) != 0 || lseek(out->fd, 0, SEEK_SET) != 0) {
        output_cut_at_end(out->fd, out->mode);
        return -1;
    }
    output_reserve_after_cut(out->fd, length);
    return 0;
}

int file_output_put(FileOutput *out, const char *data, size_t length)
{
    const bool written = fd_write_all(out->fd, data, length) == ssize_t(length);
    if (!written)
        output_write_failed(errno);
    output_stop_if_signalled();
    return written ? 0 : -1;
}

int file_output_finish(FileOutput *out, off_t length)
{
    const int result = output_cut(out->fd, out->regular, out->mode, length);
    out->begun = false;
    return output_close(out, result);
}

int file_output_write(FileOutput *out, const char *data, size_t length)
{
    if (file_output_begin(out, off_t(length)) != 0 || file_output_put(out, data, length) != 0)
        return -1;
    return file_output_finish(out, off_t(length));
}

void file_output_stdout_or_die(FileOutput *out, const char *name, off_t length)
{
    if (file_output_open(out, name) != 0)
        msg_die_errno("can't open '%s'", name);
    if (file_output_begin(out, length) != 0)
        msg_die_errno("can't write '%s'", name);
    fd_move_or_die(out->fd, STDOUT_FILENO);
    out->fd = -1;
    out->on_stdout = true;
}

void file_output_stdout_streamed_or_die(FileOutput *out, const char *name, const char *input_name)
{
    if (file_output_open(out, name) != 0)
        msg_die_errno("can't open '%s'", name);
    out->on_stdout = true;
    if (out->regular) {
        // Whether the input is this very file must be known before either
        // changes.
        struct stat input;
        if (fstat(STDIN_FILENO, &input) != 0)
            msg_die_errno("%s", input_name);
        if (input.st_dev == out->dev && input.st_ino == out->ino) {
            // The input itself: it is read to its end before anything of
            // it changes.
            const int spool = output_open_spool();
            if (spool < 0)
                msg_die_errno("can't create temporary file for '%s'", name);
            fd_move_or_die(spool, STDOUT_FILENO);
            output_watch(out, false);
            return;
        }
    }
    if (file_output_begin(out, 0) != 0)
        msg_die_errno("can't open '%s'", name);
    fd_move_or_die(out->fd, STDOUT_FILENO);
    out->fd = -1;
}

void file_output_check_or_die(FileOutput *out)
{
    if (out->on_stdout && ferror_unlocked(stdout))
        output_stdout_failed(out);
    output_stop_if_signalled();
}

void file_output_flush_or_die(FileOutput *out)
{
    if (fflush(stdout) == 0 && !ferror(stdout)) {
        output_stop_if_signalled();
        return;
    }
    if (out->on_stdout)
        output_stdout_failed(out);
    msg_die_errno_text("standard output");
}

void file_output_stdout_commit_or_die(FileOutput *out)
{
    file_output_flush_or_die(out);
    if (!out->on_stdout)
        return;
    const off_t length = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    bool ok = length >= 0 || !out->regular;
    if (out->fd < 0) {
        // Written straight into the file: the reservation left beyond the
        // new text goes.
        ok = ok && output_cut(STDOUT_FILENO, out->regular, out->mode, length) == 0;
        if (ok)
            out->begun = false;
    } else {
        // The spool: copied into the file, which begins only now, in
        // slices between which a signal may stop the run.
        constexpr off_t SLICE = off_t(8) << 20;
        ok = ok && file_output_begin(out, length) == 0;
        for (off_t at = 0; ok && at < length; at += SLICE) {
            ok = replace_copy_range(STDOUT_FILENO, out->fd, at,
                                    std::min(length, at + SLICE)) == 0;
            if (!ok)
                output_write_failed(errno);
            output_stop_if_signalled();
        }
        ok = ok && file_output_finish(out, length) == 0;
    }
    if (!ok)
        msg_die_errno("can't write '%s'", out->name.c_str());
    output_abandon(out);
}
