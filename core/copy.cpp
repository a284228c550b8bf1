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

// One end of a copy: name in the top directory of stack (the working
// directory while the stack is empty), and its whole path for messages.
// Trees are copied through directory descriptors, so their depth is not
// limited by PATH_MAX; the descriptor is looked up each time, since the
// stack may have closed and reopened it while the copy was deeper.
struct CopyPlace {
    DirStack *stack;
    const char *name;
    const char *path;
};

int at_fd(const CopyPlace &p) { return dir_stack_top_fd(p.stack); }

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Replacement result (1 retry, 0 declined, -1 failed) as an outcome when
// it is not a go-ahead.
CopyOutcome replace_refused(int result) { return result == 0 ? COPY_SKIPPED : COPY_FAILED; }

// A name the copy makes anew (a node, a link, a second name of a file)
// takes the place of an existing non-directory as a regular file's data
// take the old data's place: the old name goes without -f, and only -i
// asks first.  A directory in the way is never removed.
uint32_t replacing_existing(uint32_t flags) { return flags | COPY_FORCE; }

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
int preserve_attributes(const CopyPlace &destination, const struct stat &source)
{
    int result = 0;
    const int at = at_fd(destination);
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (utimensat(at, destination.name, times, 0) != 0) {
        warn_not_preserved("times", destination.path);
        result = -1;
    }
    mode_t mode = source.st_mode & 07777;
    if (fchownat(at, destination.name, source.st_uid, source.st_gid, 0) != 0) {
        mode &= ~mode_t(S_ISUID | S_ISGID);
        warn_not_preserved("ownership", destination.path);
        result = -1;
    }
    if (fchmodat(at, destination.name, mode, 0) != 0) {
        warn_not_preserved("permissions", destination.path);
        result = -1;
    }
    return result;
}

CopyOutcome finish_with_preserve(const CopyPlace &destination, const struct stat &source,
                                 uint32_t flags)
{
    if ((flags & COPY_PRESERVE) && preserve_attributes(destination, source) != 0)
        return COPY_PARTIAL;
    return COPY_DONE;
}

// A symbolic link named destination holding target, or a hard link to the
// file target names, replacing what is in the way once (when the flags
// allow it, or when a name in the way is to be replaced anyway).
CopyOutcome make_link(const CopyPlace &target, const CopyPlace &destination, uint32_t flags,
                      bool symbolic, bool replace_existing = false)
{
    auto make = [&] {
        const int at = at_fd(destination);
        return symbolic ? symlinkat(target.path, at, destination.name)
                        : linkat(at_fd(target), target.name, at, destination.name, 0);
    };
    if (make() != 0) {
        if (replace_existing && errno == EEXIST)
            flags = replacing_existing(flags);
        const int r = file_copy_replace_destination_at(at_fd(destination), destination.name,
                                                       destination.path, flags, errno);
        if (r != 1)
            return replace_refused(r);
        if (make() != 0) {
            msg_print_error_errno("can't create link '%s'", destination.path);
            return COPY_FAILED;
        }
    }
    return COPY_DONE;
}

// True when source is a symbolic link that resolves to the existing
// destination: recreating the link there would destroy its own target.
bool link_leads_to(const CopyPlace &source, const struct stat &source_st,
                   const struct stat &destination_st)
{
    struct stat target;
    return S_ISLNK(source_st.st_mode) && fstatat(at_fd(source), source.name, &target, 0) == 0 &&
           same_inode(target, destination_st);
}

// Drops a destination whose data did not arrive whole, when it is the
// regular file written (not a device, nor a link leading to the file).
void discard_partial(const CopyPlace &destination, const struct stat &written)
{
    struct stat now;
    const int at = at_fd(destination);
    if (S_ISREG(written.st_mode) &&
        fstatat(at, destination.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(now, written))
        unlinkat(at, destination.name, 0);
}

CopyOutcome copy_contents_once(const CopyPlace &source, const CopyPlace &destination,
                               const struct stat &source_st, uint32_t flags);

// existing describes the destination when it is there.
CopyOutcome copy_contents(const CopyPlace &source, const CopyPlace &destination,
                          const struct stat &source_st, const struct stat *existing,
                          uint32_t flags)
{
    const bool keep_links = !(flags & COPY_DEREFERENCE);
    // Keep hard links: a second name of a file already copied becomes a
    // link to that copy.
    const bool linked = keep_links && source_st.st_nlink > 1;
    if (linked) {
        if (const char *earlier = file_inode_table_find(&source_st)) {
            DirStack none{};
            return make_link({&none, earlier, earlier}, destination, flags, false, true);
        }
    }
    // Nor are links in the destination carried into the copy: a file
    // there with other names is replaced, not written through (the other
    // names keep the old data).
    if (keep_links && existing && S_ISREG(existing->st_mode) && existing->st_nlink > 1) {
        const int r = file_copy_replace_destination_at(at_fd(destination), destination.name,
                                                       destination.path,
                                                       replacing_existing(flags), EEXIST);
        if (r != 1)
            return replace_refused(r);
    }
    const CopyOutcome outcome = copy_contents_once(source, destination, source_st, flags);
    // Only a copy that was made may receive the later names.
    if (linked && (outcome == COPY_DONE || outcome == COPY_PARTIAL))
        file_inode_table_add(&source_st, destination.path);
    return outcome;
}

// Copies the data of source into destination, made or opened.
CopyOutcome copy_contents_once(const CopyPlace &source, const CopyPlace &destination,
                               const struct stat &source_st, uint32_t flags)
{

    const int in = openat(at_fd(source), source.name, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        msg_print_error_errno("can't open '%s'", source.path);
        return COPY_FAILED;
    }
    struct stat in_st;
    if (fstat(in, &in_st) != 0) {
        msg_print_error_errno("can't stat '%s'", source.path);
        close(in);
        return COPY_FAILED;
    }

    // Opened without O_TRUNC: an existing destination is truncated only
    // once it is known not to be the source itself (say, through a
    // symbolic link).  A file made here is empty already and is not
    // truncated: on ext4 a truncated file is flushed at its close.  It is
    // made without its set-id bits, which it gets once written, and only
    // with an owner they came with (below, or preserve_attributes).
    const mode_t mode = S_ISREG(source_st.st_mode) ? (source_st.st_mode & 07777) : 0666;
    const mode_t set_id = S_ISUID | S_ISGID;
    bool created = true;
    int out = openat(at_fd(destination), destination.name,
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & ~set_id);
    // What is there is written into, through a link to an existing file
    // too; never through a link to nothing, which would make a file
    // wherever it points.
    if (out < 0 && errno == EEXIST && !(flags & COPY_INTERACTIVE)) {
        created = false;
        out = openat(at_fd(destination), destination.name, O_WRONLY | O_CLOEXEC);
        const int error = errno;
        struct stat link;
        if (out < 0 && error == ENOENT &&
            fstatat(at_fd(destination), destination.name, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode)) {
            msg_print_error("not writing through dangling symlink '%s'", destination.path);
            close(in);
            return COPY_FAILED;
        }
        errno = error;
    }
    if (out < 0) {
        const int r = file_copy_replace_destination_at(at_fd(destination), destination.name,
                                                       destination.path, flags, errno);
        if (r != 1) {
            close(in);
            return replace_refused(r);
        }
        created = true;
        out = openat(at_fd(destination), destination.name,
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & ~set_id);
        if (out < 0) {
            msg_print_error_errno("can't create '%s'", destination.path);
            close(in);
            return COPY_FAILED;
        }
    }

    struct stat out_st;
    bool ok = true;
    bool written = false;  // the destination's old data are gone
    if (fstat(out, &out_st) != 0) {
        msg_print_error_errno("can't stat '%s'", destination.path);
        close(in);
        close(out);
        return COPY_FAILED;
    }
    if (same_inode(in_st, out_st)) {
        msg_print_error("'%s' and '%s' are the same file", source.path, destination.path);
        close(in);
        close(out);
        return COPY_FAILED;
    }
    if (!created && S_ISREG(out_st.st_mode) && ftruncate(out, 0) != 0) {
        msg_print_error_errno("can't create '%s'", destination.path);
        ok = false;
    }
    written = ok;

    bool cloned = false;
    if (ok && (flags & COPY_REFLINK)) {
        if (ioctl(out, FICLONE, in) == 0) {
            cloned = true;
        } else if (flags & COPY_REFLINK_ALWAYS) {
            msg_print_error_errno("failed to clone '%s' from '%s'", destination.path,
                                  source.path);
            ok = false;
        }
    }
    if (ok && !cloned && fd_copy_until_eof(in, out) < 0)
        ok = false;
    close(in);
    if (!ok) {
        // A destination that still holds its own data stays: only a
        // partial copy is dropped.
        if (written)
            discard_partial(destination, out_st);
        close(out);
        return COPY_FAILED;
    }
    // Unless preserving, which sets them with the owner, a new copy's
    // set-id bits go only to an owner they came with: root's copy of
    // another user's set-uid program must not run as root.
    CopyOutcome outcome = COPY_DONE;
    if (created && (mode & set_id) && !(flags & COPY_PRESERVE)) {
        mode_t kept = 0;
        if (out_st.st_uid == source_st.st_uid)
            kept |= mode & S_ISUID;
        if (out_st.st_gid == source_st.st_gid)
            kept |= mode & S_ISGID;
        if (kept && fchmod(out, (out_st.st_mode & 07777) | kept) != 0) {
            warn_not_preserved("permissions", destination.path);
            outcome = COPY_PARTIAL;
        }
    }
    if (close(out) != 0) {
        msg_print_error_errno("error writing to '%s'", destination.path);
        discard_partial(destination, out_st);
        return COPY_FAILED;
    }
    if (!S_ISREG(source_st.st_mode))
        return COPY_DONE;
    if (finish_with_preserve(destination, source_st, flags) != COPY_DONE)
        outcome = COPY_PARTIAL;
    return outcome;
}

// Symbolic links, devices, FIFOs and sockets made anew.
CopyOutcome recreate_node(const CopyPlace &source, const CopyPlace &destination,
                          const struct stat &source_st, bool destination_exists, uint32_t flags)
{
    if (destination_exists) {
        const int r = file_copy_replace_destination_at(at_fd(destination), destination.name,
                                                       destination.path,
                                                       replacing_existing(flags), EEXIST);
        if (r != 1)
            return replace_refused(r);
    }
    const int at = at_fd(destination);
    const mode_t type = source_st.st_mode & S_IFMT;
    if (type == S_IFLNK) {
        char *target = path_read_link_at_with_warning(at_fd(source), source.name, source.path);
        if (!target)
            return COPY_FAILED;
        if (symlinkat(target, at, destination.name) != 0) {
            msg_print_error_errno("can't create %slink '%s' to '%s'", "sym", destination.path,
                                  target);
            free(target);
            return COPY_FAILED;
        }
        free(target);
        if ((flags & COPY_PRESERVE) &&
            fchownat(at, destination.name, source_st.st_uid, source_st.st_gid,
                     AT_SYMLINK_NOFOLLOW) != 0) {
            warn_not_preserved("ownership", destination.path);
            return COPY_PARTIAL;
        }
        return COPY_DONE;
    }
    if (type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK) {
        if (mknodat(at, destination.name, source_st.st_mode, source_st.st_rdev) != 0) {
            msg_print_error_errno("can't create '%s'", destination.path);
            return COPY_FAILED;
        }
        return finish_with_preserve(destination, source_st, flags);
    }
    msg_print_error("unrecognized file '%s' with mode %x", source.path,
                    unsigned(source_st.st_mode));
    return COPY_FAILED;
}

CopyOutcome copy_one(const CopyPlace &source, const CopyPlace &destination, uint32_t flags);
CopyOutcome copy_directory_contents(const CopyPlace &source, const CopyPlace &destination,
                                    bool follow, uint32_t flags);

CopyOutcome copy_directory(const CopyPlace &source, const CopyPlace &destination,
                           const struct stat &source_st, bool destination_exists,
                           const struct stat &destination_st, bool follow, uint32_t flags)
{
    if (!(flags & COPY_RECURSIVE)) {
        msg_print_error("omitting directory '%s'", source.path);
        return COPY_FAILED;
    }
    if (file_inode_table_find(&source_st)) {
        msg_print_error("recursion detected, omitting directory '%s'", source.path);
        return COPY_FAILED;
    }

    const mode_t mask = mode_get_umask();
    struct stat made = destination_st;
    if (destination_exists) {
        if (!S_ISDIR(destination_st.st_mode)) {
            msg_print_error("target '%s' is not a directory", destination.path);
            return COPY_FAILED;
        }
    } else {
        mode_t mode = source_st.st_mode & 07777;
        if (!(flags & COPY_PRESERVE))
            mode &= ~mask;
        // The owner needs full access while the contents go in.
        const int at = at_fd(destination);
        if (mkdirat(at, destination.name, mode | S_IRWXU) != 0) {
            msg_print_error_errno("can't create directory '%s'", destination.path);
            return COPY_FAILED;
        }
        if (fstatat(at, destination.name, &made, 0) != 0) {
            msg_print_error_errno("can't stat '%s'", destination.path);
            return COPY_FAILED;
        }
        if ((made.st_mode & S_IRWXU) != S_IRWXU)
            fchmodat(at, destination.name, (made.st_mode & 07777) | S_IRWXU, 0);
    }
    // Both ends are remembered: meeting either again below means the copy
    // is walking into itself.
    file_inode_table_add(&source_st, nullptr);
    file_inode_table_add(&made, nullptr);

    CopyOutcome result = copy_directory_contents(source, destination, follow, flags);
    if (!destination_exists &&
        fchmodat(at_fd(destination), destination.name, source_st.st_mode & 07777 & ~mask, 0) !=
            0) {
        warn_not_preserved("permissions", destination.path);
        result = COPY_PARTIAL;
    }
    if (finish_with_preserve(destination, source_st, flags) != COPY_DONE)
        result = COPY_PARTIAL;
    return result;
}

// Copies what is in the directory source into the directory destination.
CopyOutcome copy_directory_contents(const CopyPlace &source, const CopyPlace &destination,
                                    bool follow, uint32_t flags)
{
    std::string names;
    struct stat opened;
    const int fd = dir_stack_push(source.stack, source.name, follow, &opened);
    if (fd < 0 || dir_read_names(fd, &names) != 0) {
        msg_print_error_errno("can't open '%s'", source.path);
        if (fd >= 0)
            dir_stack_pop(source.stack);
        return COPY_PARTIAL;
    }
    if (dir_stack_push(destination.stack, destination.name, false, &opened) < 0) {
        msg_print_error_errno("can't open '%s'", destination.path);
        dir_stack_pop(source.stack);
        return COPY_PARTIAL;
    }
    CopyOutcome result = COPY_DONE;
    for (const char *name = names.data(); name < names.data() + names.size();
         name += strlen(name) + 1) {
        char *from = path_join_or_die(source.path, name);
        char *to = path_join_or_die(destination.path, name);
        const CopyOutcome outcome = copy_one({source.stack, name, from},
                                             {destination.stack, name, to},
                                             flags & ~COPY_DEREFERENCE_OPERAND);
        if ((outcome == COPY_DONE || outcome == COPY_PARTIAL) && (flags & COPY_VERBOSE))
            printf("'%s' -> '%s'\n", from, to);
        if (outcome == COPY_FAILED || outcome == COPY_PARTIAL)
            result = COPY_PARTIAL;
        free(from);
        free(to);
    }
    // Back to the directories holding the two: a way back that is lost
    // leaves the rest undone.
    const bool lost_source = dir_stack_pop(source.stack) != 0;
    if (dir_stack_pop(destination.stack) != 0 || lost_source) {
        msg_print_error_errno("can't return to the directory above '%s'",
                              lost_source ? source.path : destination.path);
        return COPY_PARTIAL;
    }
    return result;
}

CopyOutcome copy_one(const CopyPlace &source, const CopyPlace &destination, uint32_t flags)
{
    const bool follow = flags & (COPY_DEREFERENCE | COPY_DEREFERENCE_OPERAND);
    struct stat source_st;
    if (fstatat(at_fd(source), source.name, &source_st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        if (flags & COPY_LINK_MODES)
            return make_link(source, destination, flags, flags & COPY_MAKE_SYMLINK);
        msg_print_error_errno("can't stat '%s'", source.path);
        return COPY_FAILED;
    }

    struct stat destination_st;
    const bool destination_exists = fstatat(at_fd(destination), destination.name,
                                            &destination_st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!destination_exists && errno != ENOENT) {
        msg_print_error_errno("can't stat '%s'", destination.path);
        return COPY_FAILED;
    }
    if (destination_exists) {
        if (same_inode(source_st, destination_st) ||
            link_leads_to(source, source_st, destination_st)) {
            msg_print_error("'%s' and '%s' are the same file", source.path, destination.path);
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
            const int r = file_copy_replace_destination_at(at_fd(destination), destination.name,
                                                           destination.path, flags, EEXIST);
            if (r != 1)
                return replace_refused(r);
            in_the_way = false;
        }
    }

    if (flags & COPY_LINK_MODES)
        return make_link(source, destination, flags, flags & COPY_MAKE_SYMLINK);
    const mode_t type = source_st.st_mode & S_IFMT;
    if (type == S_IFREG || (!(flags & COPY_RECURSIVE) && type != S_IFLNK))
        return copy_contents(source, destination, source_st,
                             in_the_way ? &destination_st : nullptr, flags);
    return recreate_node(source, destination, source_st, in_the_way, flags);
}

}  // namespace

int file_copy_replace_destination(const char *destination, uint32_t flags, int error)
{
    return file_copy_replace_destination_at(AT_FDCWD, destination, destination, flags, error);
}

int file_copy_replace_destination_at(int dir_fd, const char *name, const char *destination,
                                     uint32_t flags, int error)
{
    if (!(flags & (COPY_FORCE | COPY_INTERACTIVE | COPY_REMOVE_FIRST))) {
        errno = error;
        msg_print_error_errno("can't create '%s'", destination);
        return -1;
    }
    if ((flags & COPY_INTERACTIVE) && !path_ask_about("%s: overwrite '%s'? ", destination))
        return 0;
    if (unlinkat(dir_fd, name, 0) == 0) {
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
    DirStack from{}, to{};
    const CopyOutcome outcome = copy_one({&from, source, source}, {&to, destination, destination},
                                         flags);
    dir_stack_clear(&from);
    dir_stack_clear(&to);
    if ((outcome == COPY_DONE || outcome == COPY_PARTIAL) && (flags & COPY_VERBOSE))
        printf("'%s' -> '%s'\n", source, destination);
    return (outcome == COPY_FAILED || outcome == COPY_PARTIAL) ? -1 : 0;
}
