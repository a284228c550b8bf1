// Atomic replacement of a file: see replace.h for the rules.
#include "replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fdio.h"
#include "messages.h"
#include "modes.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

FileReplace *g_active_replacements;

void replace_register(FileReplace *r)
{
    r->active = true;
    r->next_active = g_active_replacements;
    g_active_replacements = r;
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
        return linkat(AT_FDCWD, fd_path, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
    });
}

void replace_sync_directory(const std::string &path)
{
    const int fd = open(replace_directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Copies path to the new file backup (made with O_EXCL), with path's
// owner and mode under the same rules as a replacement.
int replace_copy_file(const char *path, const char *backup)
{
    constexpr size_t BLOCK = 16 * 1024;
    const std::unique_ptr<char, MemFree> owned(static_cast<char *>(mem_alloc_pages_or_die(BLOCK)));
    char *const buffer = owned.get();
    const int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    struct stat st;
    int out = -1;
    bool ok = fstat(in, &st) == 0;
    if (ok) {
        out = open(backup, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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
        unlink(backup);
        errno = saved;
    }
    return ok ? 0 : -1;
}

// Makes the new file beside r->path (or under fixed_temp), open for
// reading and writing.  0, or -1 with r->failed set.
int replace_make_temp(FileReplace *r, const char *fixed_temp)
{
    if (fixed_temp) {
        r->fd = open(fixed_temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (r->fd < 0)
            return replace_failed(r, "can't create '%s'", fixed_temp);
        r->temp = fixed_temp;
        return 0;
    }
    if (replace_can_link_unnamed()) {
        r->fd = open(replace_directory(r->path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        r->unnamed = r->fd >= 0;
        if (r->unnamed)
            return 0;
    }
    // The file system cannot make unnamed files: a named one.
    std::string name = r->path + ".XXXXXX";
    r->fd = mkostemp(name.data(), O_CLOEXEC);
    if (r->fd < 0)
        return replace_failed(r, "can't create temporary file for '%s'", r->target);
    r->temp = name;
    return 0;
}

// Gives the new file the old one's owner and mode (old is null for a new
// file).  Owner first: giving the file away clears its set-id bits, which
// the mode then sets again, but only when the owner could be kept.
int replace_take_owner(FileReplace *r, const struct stat *old)
{
    if (old) {
        r->mode = old->st_mode & 07777;
        if (fchown(r->fd, old->st_uid, old->st_gid) != 0)
            r->mode &= ~mode_t(S_ISUID | S_ISGID);
    } else {
        r->mode = 0666 & ~mode_get_umask();
    }
    if (fchmod(r->fd, r->mode) != 0) {
        replace_failed(r, "can't set the mode of '%s'", r->target);
        return replace_abandon(r);
    }
    return 0;
}

// A file that only holds the new text until the commit copies it into the
// target: unnamed, beside the target when its directory allows, else in
// /tmp.  0 with r->fd open for reading and writing, or -1.
int replace_open_spool(FileReplace *r)
{
    const std::string places[] = {r->path, "/tmp/replace"};
    for (const std::string &place : places) {
        r->fd = open(replace_directory(place).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (r->fd >= 0)
            return 0;
        std::string name = place + ".XXXXXX";
        r->fd = mkostemp(name.data(), O_CLOEXEC);
        if (r->fd >= 0) {
            unlink(name.c_str());
            return 0;
        }
    }
    return -1;
}

// The start of a replacement of an output the user named.
int replace_begin_through(FileReplace *r)
{
    const char *target = r->target.c_str();
    struct stat st;
    // Opening it (without truncating) finds the file the name leads to, as
    // the kernel follows links, and tells whether the caller may write it.
    int fd = open(target, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && lstat(target, &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link to nothing: the file is made where it points.
        fd = open(target, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        if (errno != ENOENT)
            return replace_failed(r, "can't open '%s'", r->target);
        if (replace_make_temp(r, nullptr) != 0)
            return -1;
        replace_register(r);
        return replace_take_owner(r, nullptr);
    }
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return replace_failed(r, "can't stat '%s'", r->target);
    }
    r->mode = st.st_mode & 07777;
    if (!S_ISREG(st.st_mode)) {
        // A device, a FIFO or a terminal takes the text as it comes.
        r->fd = fd;
        r->way = REPLACE_DIRECT;
        replace_register(r);
        return 0;
    }
    r->file_fd = fd;
    replace_register(r);
    if (st.st_nlink == 1) {
        // Its only name, reached through the links: a new file renamed over
        // it, when it can be the old one's in all but the text.
        std::unique_ptr<char, MemFree> resolved(path_follow_links(target));
        struct stat named;
        if (resolved && stat(resolved.get(), &named) == 0 && named.st_dev == st.st_dev &&
            named.st_ino == st.st_ino) {
            r->path = resolved.get();
            if (replace_make_temp(r, nullptr) == 0) {
                if (fchown(r->fd, st.st_uid, st.st_gid) == 0) {
                    close(r->file_fd);
                    r->file_fd = -1;
                    if (fchmod(r->fd, r->mode) == 0)
                        return 0;
                    replace_failed(r, "can't set the mode of '%s'", r->target);
                    return replace_abandon(r);
                }
                // Its owner cannot be kept: this file only holds the text.
                if (!r->temp.empty())
                    unlink(r->temp.c_str());
                r->temp.clear();
                r->unnamed = false;
                r->way = REPLACE_IN_PLACE;
                return 0;
            }
        }
    }
    r->way = REPLACE_IN_PLACE;
    if (replace_open_spool(r) != 0) {
        replace_failed(r, "can't create temporary file for '%s'", r->target);
        return replace_abandon(r);
    }
    return 0;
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

// Copies the new text into the target.  The part beyond the old end goes
// first: it is the one that needs room, and when it cannot be written the
// file is cut back to its old length, as it was.  What follows overwrites
// room the file already has.
int replace_copy_into(FileReplace *r)
{
    struct stat spool, file;
    if (fstat(r->fd, &spool) != 0 || fstat(r->file_fd, &file) != 0)
        return -1;
    const off_t size = spool.st_size;
    const off_t old = file.st_size;
    if (size > old && replace_copy_range(r->fd, r->file_fd, old, size) != 0) {
        const int error = errno;
        if (ftruncate(r->file_fd, old) != 0) {
            // Nothing more to do: the error already reported tells.
        }
        errno = error;
        return -1;
    }
    if (replace_copy_range(r->fd, r->file_fd, 0, size < old ? size : old) != 0 ||
        (size < old && ftruncate(r->file_fd, size) != 0) || fsync(r->file_fd) != 0)
        return -1;
    // Writing cleared the set-id bits (the kernel does so for a writer
    // without the right to keep them): the owner sets them again; for
    // anyone else they stay cleared.
    if ((r->mode & (S_ISUID | S_ISGID)) && fstat(r->file_fd, &file) == 0 &&
        (file.st_mode & 07777) != r->mode && fchmod(r->file_fd, r->mode) != 0) {
        // Not the owner: the file goes on without them.
    }
    return 0;
}

}  // namespace

FileReplace::~FileReplace()
{
    if (active)
        file_replace_discard(this);
}

int file_replace_begin(FileReplace *r, const char *target, unsigned flags, const char *fixed_temp)
{
    if (r->active)
        file_replace_discard(r);
    r->target = target;
    r->path = target;
    r->temp.clear();
    r->failed = nullptr;
    r->unnamed = false;
    r->way = REPLACE_BY_RENAME;
    r->file_fd = -1;
    r->fd = -1;

    if (flags & REPLACE_WRITE_THROUGH)
        return replace_begin_through(r);

    struct stat st;
    const bool exists = stat(target, &st) == 0;
    if (!exists && errno != ENOENT)
        return replace_failed(r, "can't stat '%s'", r->target);
    if (exists && (flags & REPLACE_NEED_WRITE_ACCESS) && access(target, W_OK) != 0)
        return replace_failed(r, "can't open '%s'", r->target);

    if (replace_make_temp(r, fixed_temp) != 0)
        return -1;
    replace_register(r);
    return replace_take_owner(r, exists ? &st : nullptr);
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
    if (r->way != REPLACE_BY_RENAME) {
        if ((r->way == REPLACE_IN_PLACE && replace_copy_into(r) != 0) || replace_close(r) != 0 ||
            (r->file_fd >= 0 && close(r->file_fd) != 0)) {
            r->file_fd = -1;
            replace_failed(r, "can't write '%s'", r->target);
            return replace_abandon(r);
        }
        r->file_fd = -1;
        replace_unregister(r);
        return 0;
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
    if (backup && access(r->path.c_str(), F_OK) == 0 &&
        path_make_backup(r->path.c_str(), backup) != 0) {
        replace_failed(r, "can't make backup '%s'", backup);
        return replace_abandon(r);
    }
    if (rename(r->temp.c_str(), r->path.c_str()) != 0) {
        replace_failed(r, "can't replace '%s'", r->target);
        return replace_abandon(r);
    }
    replace_unregister(r);
    r->temp.clear();
    replace_sync_directory(r->path);
    return 0;
}

void file_replace_commit_or_die(FileReplace *r, const char *backup)
{
    if (file_replace_commit(r, backup) != 0) {
        file_replace_report(r);
        msg_die_silently();
    }
}

void file_replace_stdout_or_die(FileReplace *r, const char *name, unsigned flags)
{
    struct stat st;
    if (!(flags & REPLACE_WRITE_THROUGH) && stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
        fd_move_or_die(fd_open_mode_or_die(name, O_WRONLY | O_TRUNC, 0666), STDOUT_FILENO);
        return;
    }
    if (file_replace_begin(r, name, flags | REPLACE_NEED_WRITE_ACCESS) != 0)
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
    if (r->file_fd >= 0)
        close(r->file_fd);
    r->file_fd = -1;
    if (!r->temp.empty())
        unlink(r->temp.c_str());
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
    if (unlink(backup) != 0 && errno != ENOENT)
        return -1;
    if (link(path, backup) == 0)
        return 0;
    // No second name possible here (another file system, or one without
    // hard links): a copy.
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        return -1;
    return replace_copy_file(path, backup);
}
