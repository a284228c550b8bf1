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
    return path_make_unique_sibling(r->target, &r->temp, [&](const char *name) {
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
    r->temp.clear();
    r->failed = nullptr;
    r->unnamed = false;

    struct stat st;
    const bool exists = stat(target, &st) == 0;
    if (!exists && errno != ENOENT)
        return replace_failed(r, "can't stat '%s'", r->target);
    if (exists && (flags & REPLACE_NEED_WRITE_ACCESS) && access(target, W_OK) != 0)
        return replace_failed(r, "can't open '%s'", r->target);

    if (fixed_temp) {
        r->fd = open(fixed_temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (r->fd < 0)
            return replace_failed(r, "can't create '%s'", fixed_temp);
        r->temp = fixed_temp;
    } else {
        r->fd = -1;
        if (replace_can_link_unnamed()) {
            r->fd = open(replace_directory(r->target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                         0600);
            r->unnamed = r->fd >= 0;
        }
        if (r->fd < 0) {
            // The file system cannot make unnamed files: a named one.
            std::string name = r->target + ".XXXXXX";
            r->fd = mkostemp(name.data(), O_CLOEXEC);
            if (r->fd < 0)
                return replace_failed(r, "can't create temporary file for '%s'", r->target);
            r->temp = name;
        }
    }
    replace_register(r);

    // Owner first: giving the file away clears its set-id bits, which the
    // mode then sets again, but only when the owner could be kept.
    if (exists) {
        r->mode = st.st_mode & 07777;
        if (fchown(r->fd, st.st_uid, st.st_gid) != 0)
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
    if (backup && access(r->target.c_str(), F_OK) == 0 &&
        path_make_backup(r->target.c_str(), backup) != 0) {
        replace_failed(r, "can't make backup '%s'", backup);
        return replace_abandon(r);
    }
    if (rename(r->temp.c_str(), r->target.c_str()) != 0) {
        replace_failed(r, "can't replace '%s'", r->target);
        return replace_abandon(r);
    }
    replace_unregister(r);
    r->temp.clear();
    replace_sync_directory(r->target);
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
