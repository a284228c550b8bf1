#include "copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fdio.h"
#include "messages.h"
#include "modes.h"
#include "strutil.h"
#include "treewalk.h"
#include "wrappers.h"

// ---- Inode table ---------------------------------------------------------------

namespace {

InodeSeenTable *g_inode_table;

InodeSeenEntry **inode_bucket(const struct stat *st)
{
    return &g_inode_table->buckets[uint64_t(st->st_ino) % INODE_TABLE_BUCKETS];
}

}  // namespace

const char *file_inode_table_find(const struct stat *st)
{
    if (!g_inode_table)
        return nullptr;
    const uint8_t is_directory = S_ISDIR(st->st_mode) ? 1 : 0;
    for (const InodeSeenEntry *e = *inode_bucket(st); e; e = e->next) {
        if (e->inode == uint64_t(st->st_ino) && e->device == uint64_t(st->st_dev) &&
            e->is_directory == is_directory)
            return e->name;
    }
    return nullptr;
}

void file_inode_table_add(const struct stat *st, const char *name)
{
    if (!name)
        name = "";
    if (!g_inode_table)
        g_inode_table =
            static_cast<InodeSeenTable *>(mem_alloc_zeroed_or_die(sizeof(InodeSeenTable)));
    const size_t length = strlen(name);
    auto *e = static_cast<InodeSeenEntry *>(mem_alloc_or_die(sizeof(InodeSeenEntry) + length + 1));
    e->inode = uint64_t(st->st_ino);
    e->device = uint64_t(st->st_dev);
    e->is_directory = S_ISDIR(st->st_mode) ? 1 : 0;
    e->name = reinterpret_cast<char *>(e + 1);
    memcpy(e->name, name, length + 1);
    InodeSeenEntry **head = inode_bucket(st);
    e->next = *head;
    *head = e;
}

void file_inode_table_clear()
{
    if (!g_inode_table)
        return;
    for (InodeSeenEntry *&head : g_inode_table->buckets) {
        while (InodeSeenEntry *e = head) {
            head = e->next;
            free(e);
        }
    }
    free(g_inode_table);
    g_inode_table = nullptr;
}

// ---- Copying -------------------------------------------------------------------

namespace {

// How one path went.  PARTIAL: the path itself was made, but something
// about it or inside it failed.
enum CopyOutcome : int { COPY_FAILED = -1, COPY_SKIPPED = 0, COPY_DONE = 1, COPY_PARTIAL = 2 };

constexpr uint32_t COPY_LINK_MODES = COPY_MAKE_HARDLINK | COPY_MAKE_SYMLINK;

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Replacement result (1 retry, 0 declined, -1 failed) as an outcome when
// it is not a go-ahead.
CopyOutcome replace_refused(int result) { return result == 0 ? COPY_SKIPPED : COPY_FAILED; }

bool older_than(const struct stat &a, const struct stat &b)
{
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec)
        return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

void warn_not_preserved(const char *what, const char *destination)
{
    msg_print_error_errno("can't preserve %s of '%s'", what, destination);
}

// Times, then owner and group, then permissions (the set-id bits only when
// the owner could be kept).  0, or -1 after messages.
int preserve_attributes(const char *destination, const struct stat &source)
{
    int result = 0;
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (utimensat(AT_FDCWD, destination, times, 0) != 0) {
        warn_not_preserved("times", destination);
        result = -1;
    }
    mode_t mode = source.st_mode & 07777;
    if (chown(destination, source.st_uid, source.st_gid) != 0) {
        mode &= ~mode_t(S_ISUID | S_ISGID);
        warn_not_preserved("ownership", destination);
        result = -1;
    }
    if (chmod(destination, mode) != 0) {
        warn_not_preserved("permissions", destination);
        result = -1;
    }
    return result;
}

CopyOutcome finish_with_preserve(const char *destination, const struct stat &source,
                                 uint32_t flags)
{
    if ((flags & COPY_PRESERVE) && preserve_attributes(destination, source) != 0)
        return COPY_PARTIAL;
    return COPY_DONE;
}

// A symbolic (or hard) link named destination to target, replacing what
// is in the way once.
CopyOutcome make_link(const char *target, const char *destination, uint32_t flags, bool symbolic)
{
    auto make = [&] { return symbolic ? symlink(target, destination) : link(target, destination); };
    if (make() != 0) {
        const int r = file_copy_replace_destination(destination, flags, errno);
        if (r != 1)
            return replace_refused(r);
        if (make() != 0) {
            msg_print_error_errno("can't create link '%s'", destination);
            return COPY_FAILED;
        }
    }
    return COPY_DONE;
}

// True when source is a symbolic link that resolves to the existing
// destination: recreating the link there would destroy its own target.
bool link_leads_to(const char *source, const struct stat &source_st,
                   const struct stat &destination_st)
{
    struct stat target;
    return S_ISLNK(source_st.st_mode) && stat(source, &target) == 0 &&
           same_inode(target, destination_st);
}

// Drops a destination whose data did not arrive whole, when it is the
// regular file written (not a device, nor a link leading to the file).
void discard_partial(const char *destination, const struct stat &written)
{
    struct stat now;
    if (S_ISREG(written.st_mode) && lstat(destination, &now) == 0 && same_inode(now, written))
        unlink(destination);
}

CopyOutcome copy_contents(const char *source, const char *destination,
                          const struct stat &source_st, uint32_t flags)
{
    // Keep hard links: a second name of a file already copied becomes a
    // link to that copy.
    if (!(flags & COPY_DEREFERENCE) && source_st.st_nlink > 1) {
        if (const char *earlier = file_inode_table_find(&source_st))
            return make_link(earlier, destination, flags, false);
        file_inode_table_add(&source_st, destination);
    }

    const int in = fd_open_mode_with_warning(source, O_RDONLY | O_CLOEXEC, 0);
    if (in < 0)
        return COPY_FAILED;
    struct stat in_st;
    if (fstat(in, &in_st) != 0) {
        msg_print_error_errno("can't stat '%s'", source);
        close(in);
        return COPY_FAILED;
    }

    // Opened without O_TRUNC: the destination is truncated only once it is
    // known not to be the source itself (say, through a symbolic link).
    const mode_t mode = S_ISREG(source_st.st_mode) ? (source_st.st_mode & 07777) : 0666;
    const int exclusive = (flags & COPY_INTERACTIVE) ? O_EXCL : 0;
    int out = open(destination, O_WRONLY | O_CREAT | O_CLOEXEC | exclusive, mode);
    if (out < 0) {
        const int r = file_copy_replace_destination(destination, flags, errno);
        if (r != 1) {
            close(in);
            return replace_refused(r);
        }
        out = open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (out < 0) {
            msg_print_error_errno("can't create '%s'", destination);
            close(in);
            return COPY_FAILED;
        }
    }

    struct stat out_st;
    bool ok = true;
    if (fstat(out, &out_st) != 0) {
        msg_print_error_errno("can't stat '%s'", destination);
        close(in);
        close(out);
        return COPY_FAILED;
    }
    if (same_inode(in_st, out_st)) {
        msg_print_error("'%s' and '%s' are the same file", source, destination);
        close(in);
        close(out);
        return COPY_FAILED;
    }
    if (S_ISREG(out_st.st_mode) && ftruncate(out, 0) != 0) {
        msg_print_error_errno("can't create '%s'", destination);
        ok = false;
    }

    bool cloned = false;
    if (ok && (flags & COPY_REFLINK)) {
        if (ioctl(out, FICLONE, in) == 0) {
            cloned = true;
        } else if (flags & COPY_REFLINK_ALWAYS) {
            msg_print_error_errno("failed to clone '%s' from '%s'", destination, source);
            ok = false;
        }
    }
    if (ok && !cloned && fd_copy_until_eof(in, out) < 0)
        ok = false;
    close(in);
    if (!ok) {
        discard_partial(destination, out_st);
        close(out);
        return COPY_FAILED;
    }
    if (close(out) != 0) {
        msg_print_error_errno("error writing to '%s'", destination);
        discard_partial(destination, out_st);
        return COPY_FAILED;
    }
    if (!S_ISREG(source_st.st_mode))
        return COPY_DONE;
    return finish_with_preserve(destination, source_st, flags);
}

// Symbolic links, devices, FIFOs and sockets made anew.
CopyOutcome recreate_node(const char *source, const char *destination,
                          const struct stat &source_st, bool destination_exists, uint32_t flags)
{
    if (destination_exists) {
        const int r = file_copy_replace_destination(destination, flags, EEXIST);
        if (r != 1)
            return replace_refused(r);
    }
    const mode_t type = source_st.st_mode & S_IFMT;
    if (type == S_IFLNK) {
        char *target = path_read_link_with_warning(source);
        if (!target)
            return COPY_FAILED;
        if (symlink(target, destination) != 0) {
            msg_print_error_errno("can't create %slink '%s' to '%s'", "sym", destination, target);
            free(target);
            return COPY_FAILED;
        }
        free(target);
        if ((flags & COPY_PRESERVE) &&
            lchown(destination, source_st.st_uid, source_st.st_gid) != 0) {
            warn_not_preserved("ownership", destination);
            return COPY_PARTIAL;
        }
        return COPY_DONE;
    }
    if (type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK) {
        if (mknod(destination, source_st.st_mode, source_st.st_rdev) != 0) {
            msg_print_error_errno("can't create '%s'", destination);
            return COPY_FAILED;
        }
        return finish_with_preserve(destination, source_st, flags);
    }
    msg_print_error("unrecognized file '%s' with mode %x", source, unsigned(source_st.st_mode));
    return COPY_FAILED;
}

CopyOutcome copy_directory(const char *source, const char *destination,
                           const struct stat &source_st, bool destination_exists,
                           const struct stat &destination_st, bool follow, uint32_t flags)
{
    if (!(flags & COPY_RECURSIVE)) {
        msg_print_error("omitting directory '%s'", source);
        return COPY_FAILED;
    }
    if (file_inode_table_find(&source_st)) {
        msg_print_error("recursion detected, omitting directory '%s'", source);
        return COPY_FAILED;
    }

    const mode_t mask = mode_get_umask();
    struct stat made = destination_st;
    if (destination_exists) {
        if (!S_ISDIR(destination_st.st_mode)) {
            msg_print_error("target '%s' is not a directory", destination);
            return COPY_FAILED;
        }
    } else {
        mode_t mode = source_st.st_mode & 07777;
        if (!(flags & COPY_PRESERVE))
            mode &= ~mask;
        // The owner needs full access while the contents go in.
        if (mkdir(destination, mode | S_IRWXU) != 0) {
            msg_print_error_errno("can't create directory '%s'", destination);
            return COPY_FAILED;
        }
        if (stat(destination, &made) != 0) {
            msg_print_error_errno("can't stat '%s'", destination);
            return COPY_FAILED;
        }
        if ((made.st_mode & S_IRWXU) != S_IRWXU)
            chmod(destination, (made.st_mode & 07777) | S_IRWXU);
    }
    // Both ends are remembered: meeting either again below means the copy
    // is walking into itself.
    file_inode_table_add(&source_st, nullptr);
    file_inode_table_add(&made, nullptr);

    CopyOutcome result = COPY_DONE;
    std::string names;
    const int fd = open(source, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0 || dir_read_names(fd, &names) != 0) {
        msg_print_error_errno("can't open '%s'", source);
        result = COPY_PARTIAL;
    }
    if (fd >= 0)
        close(fd);
    for (const char *name = names.data(); name < names.data() + names.size();
         name += strlen(name) + 1) {
        char *from = path_join_or_die(source, name);
        char *to = path_join_or_die(destination, name);
        if (file_copy_path(from, to, flags & ~COPY_DEREFERENCE_OPERAND) != 0)
            result = COPY_PARTIAL;
        free(from);
        free(to);
    }

    if (!destination_exists && chmod(destination, source_st.st_mode & 07777 & ~mask) != 0) {
        warn_not_preserved("permissions", destination);
        result = COPY_PARTIAL;
    }
    if (finish_with_preserve(destination, source_st, flags) != COPY_DONE)
        result = COPY_PARTIAL;
    return result;
}

CopyOutcome copy_one(const char *source, const char *destination, uint32_t flags)
{
    const bool follow = flags & (COPY_DEREFERENCE | COPY_DEREFERENCE_OPERAND);
    struct stat source_st;
    if ((follow ? stat(source, &source_st) : lstat(source, &source_st)) != 0) {
        if (flags & COPY_LINK_MODES)
            return make_link(source, destination, flags, flags & COPY_MAKE_SYMLINK);
        msg_print_error_errno("can't stat '%s'", source);
        return COPY_FAILED;
    }

    struct stat destination_st;
    const bool destination_exists = lstat(destination, &destination_st) == 0;
    if (!destination_exists && errno != ENOENT) {
        msg_print_error_errno("can't stat '%s'", destination);
        return COPY_FAILED;
    }
    if (destination_exists) {
        if (same_inode(source_st, destination_st) ||
            link_leads_to(source, source_st, destination_st)) {
            msg_print_error("'%s' and '%s' are the same file", source, destination);
            return COPY_FAILED;
        }
        // An existing directory still receives what it lacks.
        if ((flags & COPY_NO_CLOBBER) && !S_ISDIR(source_st.st_mode))
            return COPY_SKIPPED;
    }

    if (S_ISDIR(source_st.st_mode))
        return copy_directory(source, destination, source_st, destination_exists,
                              destination_st, follow, flags);

    bool in_the_way = destination_exists;
    if (in_the_way) {
        if ((flags & COPY_UPDATE) && !older_than(destination_st, source_st))
            return COPY_SKIPPED;
        if (flags & COPY_REMOVE_FIRST) {
            const int r = file_copy_replace_destination(destination, flags, EEXIST);
            if (r != 1)
                return replace_refused(r);
            in_the_way = false;
        }
    }

    if (flags & COPY_LINK_MODES)
        return make_link(source, destination, flags, flags & COPY_MAKE_SYMLINK);
    const mode_t type = source_st.st_mode & S_IFMT;
    if (type == S_IFREG || (!(flags & COPY_RECURSIVE) && type != S_IFLNK))
        return copy_contents(source, destination, source_st, flags);
    return recreate_node(source, destination, source_st, in_the_way, flags);
}

}  // namespace

int file_copy_replace_destination(const char *destination, uint32_t flags, int error)
{
    if (!(flags & (COPY_FORCE | COPY_INTERACTIVE | COPY_REMOVE_FIRST))) {
        errno = error;
        msg_print_error_errno("can't create '%s'", destination);
        return -1;
    }
    if ((flags & COPY_INTERACTIVE) && !path_ask_about("%s: overwrite '%s'? ", destination))
        return 0;
    if (unlink(destination) == 0) {
        if ((flags & COPY_REMOVE_FIRST) && (flags & COPY_VERBOSE))
            printf("removed '%s'\n", destination);
        return 1;
    }
    if (errno == ENOENT && error == ENOENT) {
        msg_print_error("can't create '%s': Path does not exist", destination);
        return -1;
    }
    errno = error;
    msg_print_error_errno("can't create '%s'", destination);
    return -1;
}

int file_copy_path(const char *source, const char *destination, uint32_t flags)
{
    const CopyOutcome outcome = copy_one(source, destination, flags);
    if ((outcome == COPY_DONE || outcome == COPY_PARTIAL) && (flags & COPY_VERBOSE))
        printf("'%s' -> '%s'\n", source, destination);
    return (outcome == COPY_FAILED || outcome == COPY_PARTIAL) ? -1 : 0;
}
