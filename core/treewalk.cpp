#include "treewalk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fdio.h"
#include "messages.h"
#include "strutil.h"
#include "wrappers.h"

// ---- Small helpers -------------------------------------------------------------

int callback_always_true(TreeWalk *, const char *, const struct stat *) { return 1; }

int path_check_directory(const char *path, bool follow)
{
    struct stat st;
    const int r = follow ? stat(path, &st) : lstat(path, &st);
    return r == 0 && S_ISDIR(st.st_mode);
}

int dir_foreach_entry(const char *directory,
                      int (*callback)(const char *directory, struct dirent *entry,
                                      void *user_data),
                      void *user_data)
{
    DIR *dir = opendir(directory);
    if (!dir)
        return -1;
    while (struct dirent *entry = readdir(dir))
        callback(directory, entry, user_data);
    closedir(dir);
    return 0;
}

namespace {

// The entries of fd, "." and ".." left out, each as an optional type byte
// and its name with a NUL.  The directory is read from its start with
// getdents64 into a buffer on the stack: a DIR stream would take (and give
// back) a buffer of its own from the heap for every directory.
int read_directory(int fd, std::string *out, bool with_types)
{
    if (lseek(fd, 0, SEEK_SET) < 0)
        return -1;
    alignas(8) char buffer[16384];
    for (;;) {
        const ssize_t got = getdents64(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            return 0;
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
            at += entry->d_reclen;
            const char *n = entry->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
                continue;
            if (with_types)
                out->push_back(char(entry->d_type));
            out->append(n, strlen(n) + 1);
        }
    }
}

}  // namespace

int dir_read_names(int fd, std::string *names) { return read_directory(fd, names, false); }

int dir_read_entries(int fd, std::string *entries) { return read_directory(fd, entries, true); }

// ---- Descending by directory descriptors ---------------------------------------

namespace {

// Descriptors a stack holds at most; deeper trees close the levels
// nearest the start until the walk comes back to them.
constexpr size_t DIR_STACK_MAX_OPEN = 16;

int open_directory_at(int at, const char *name, bool follow)
{
    return openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

bool is_level(int fd, const DirStackLevel &level)
{
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == level.device && st.st_ino == level.inode;
}

// Opens the top level again by the names of all levels from the start
// path down (every level below it is closed too), checking each.
int reopen_by_names(const DirStack *stack)
{
    int fd = AT_FDCWD;
    for (const DirStackLevel &level : stack->levels) {
        const int next = open_directory_at(fd, level.name.c_str(), level.follow);
        if (fd != AT_FDCWD)
            close(fd);
        if (next < 0)
            return -1;
        if (!is_level(next, level)) {
            close(next);
            errno = ESTALE;
            return -1;
        }
        fd = next;
    }
    return fd;
}

}  // namespace

int dir_stack_top_fd(const DirStack *stack)
{
    return stack->levels.empty() ? AT_FDCWD : stack->levels.back().fd;
}

bool dir_stack_holds(const DirStack *stack, dev_t device, ino_t inode)
{
    for (const DirStackLevel &level : stack->levels) {
        if (level.device == device && level.inode == inode)
            return true;
    }
    return false;
}

int dir_stack_push(DirStack *stack, const char *name, bool follow, struct stat *st)
{
    const int fd = open_directory_at(dir_stack_top_fd(stack), name, follow);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    stack->levels.push_back({fd, st->st_dev, st->st_ino, follow, name});
    if (++stack->open_count > DIR_STACK_MAX_OPEN) {
        // The open level nearest the start gives up its descriptor.
        for (DirStackLevel &level : stack->levels) {
            if (level.fd >= 0) {
                close(level.fd);
                level.fd = -1;
                stack->open_count--;
                break;
            }
        }
    }
    return fd;
}

int dir_stack_pop(DirStack *stack)
{
    DirStackLevel child = std::move(stack->levels.back());
    stack->levels.pop_back();
    int result = 0;
    if (!stack->levels.empty() && stack->levels.back().fd < 0) {
        DirStackLevel &top = stack->levels.back();
        int up = child.fd >= 0 ? openat(child.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        if (up >= 0 && !is_level(up, top)) {
            close(up);
            up = -1;
        }
        if (up < 0)
            up = reopen_by_names(stack);  // the child was reached through a link
        if (up < 0) {
            result = -1;
        } else {
            top.fd = up;
            stack->open_count++;
        }
    }
    if (child.fd >= 0) {
        const int e = errno;
        close(child.fd);
        stack->open_count--;
        errno = e;
    }
    return result;
}

void dir_stack_clear(DirStack *stack)
{
    while (!stack->levels.empty())
        dir_stack_pop(stack);
}

int path_ask_about(const char *format, const char *path)
{
    stdio_flush_every_stream();
    fprintf(stderr, format, g_rt.applet_name, path);
    fflush(stderr);
    return read_yes_no_answer_stdin();
}

// ---- Tree walk ---------------------------------------------------------------

namespace {

void walk_warn(const TreeWalk *walk, const char *path)
{
    if (!(walk->flags & WALK_QUIET))
        msg_print_error_errno_text(path);
}

// The entry name in the top directory of stack (the start path itself at
// depth 0), whose whole path is in path; type is its directory entry type.
int walk_entry(TreeWalk *walk, DirStack *stack, std::string &path, const char *name,
               unsigned char type)
{
    const uint32_t flags = walk->flags;
    const bool follow =
        (flags & WALK_FOLLOW_ALL) || ((flags & WALK_FOLLOW_TOP) && walk->depth == 0);
    const int dir_fd = dir_stack_top_fd(stack);
    struct stat st;
    if ((flags & WALK_TYPE_ONLY) && walk->depth > 0 && type != DT_UNKNOWN && type != DT_DIR &&
        !(type == DT_LNK && follow)) {
        memset(&st, 0, sizeof st);
        st.st_mode = DTTOIF(type);
    } else if (fstatat(dir_fd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        walk->dir_fd = dir_fd;
        walk->name = name;
        if ((flags & WALK_DANGLING_TO_FILE) && errno == ENOENT &&
            fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            return walk->file_callback(walk, path.c_str(), &st);
        walk_warn(walk, path.c_str());
        return 0;
    }
    walk->dir_fd = dir_fd;
    walk->name = name;
    if (!S_ISDIR(st.st_mode))
        return walk->file_callback(walk, path.c_str(), &st);
    if (!(flags & WALK_RECURSE))
        return walk->dir_callback(walk, path.c_str(), &st);

    if (!(flags & WALK_DIR_AFTER)) {
        const int r = walk->dir_callback(walk, path.c_str(), &st);
        if (r == 0) {
            walk_warn(walk, path.c_str());
            return 0;
        }
        if (r == 2)
            return 1;
    }

    // A directory that holds itself (a followed link to one above, a bind
    // mount) would never end.
    if (dir_stack_holds(stack, st.st_dev, st.st_ino)) {
        errno = ELOOP;
        walk_warn(walk, path.c_str());
        return 0;
    }
    // The entries are read first, so callbacks may change the directory.
    struct stat opened;
    const int fd = dir_stack_push(stack, name, follow, &opened);
    std::string entries;
    if (fd < 0 || dir_read_entries(fd, &entries) != 0) {
        const int e = errno;
        if (fd >= 0)
            dir_stack_pop(stack);
        errno = e;
        walk_warn(walk, path.c_str());
        return 0;
    }

    int result = 1;
    const size_t length = path.size();
    const bool add_slash = path.empty() || path.back() != '/';
    for (const char *entry = entries.data(); entry < entries.data() + entries.size();) {
        const unsigned char entry_type = static_cast<unsigned char>(*entry++);
        const size_t entry_length = strlen(entry);
        if (add_slash)
            path += '/';
        path.append(entry, entry_length);
        walk->depth++;
        if (!walk_entry(walk, stack, path, entry, entry_type))
            result = 0;
        walk->depth--;
        path.resize(length);
        entry += entry_length + 1;
    }

    if (dir_stack_pop(stack) != 0) {
        msg_print_error_errno("can't return to the directory above '%s'", path.c_str());
        return 0;
    }
    if (flags & WALK_DIR_AFTER) {
        walk->dir_fd = dir_stack_top_fd(stack);
        walk->name = name;
        if (!walk->dir_callback(walk, path.c_str(), &st)) {
            walk_warn(walk, path.c_str());
            return 0;
        }
    }
    return result;
}

}  // namespace

int path_walk_tree(const char *path, uint32_t flags, TreeWalkCallback file_callback,
                   TreeWalkCallback dir_callback, void *user_data)
{
    TreeWalk walk = {flags, 0, user_data,
                     file_callback ? file_callback : callback_always_true,
                     dir_callback ? dir_callback : callback_always_true, AT_FDCWD, path};
    DirStack stack{};
    std::string whole(path);
    const int result = walk_entry(&walk, &stack, whole, path, DT_UNKNOWN);
    dir_stack_clear(&stack);
    return result;
}

// ---- Removal -------------------------------------------------------------------
//
// Everything below a directory is reached through descriptors relative to
// that directory, never through a path that the kernel would resolve
// again, so a symbolic link planted inside the tree (or a directory
// swapped for one) cannot lead the removal elsewhere.  Only the directory
// being emptied holds a descriptor: the one above it is closed while going
// down and found again through "..", checked to be the same directory, so
// the depth of a tree is not limited by the descriptor limit.

namespace {

struct DirId {
    dev_t device;
    ino_t inode;
};

bool same_dir(const struct stat &st, const DirId &id)
{
    return st.st_dev == id.device && st.st_ino == id.inode;
}

bool prompting_applies(int dirfd, const char *name, const struct stat &st, uint32_t flags)
{
    if (flags & REMOVE_INTERACTIVE)
        return true;
    if ((flags & REMOVE_FORCE) || S_ISLNK(st.st_mode))
        return false;
    return faccessat(dirfd, name, W_OK, 0) != 0 && isatty(STDIN_FILENO);
}

// The directory above fd again, when it still is the one we came from.
int reopen_parent(int fd, const DirId &parent)
{
    const int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0)
        return -1;
    struct stat st;
    if (fstat(up, &st) != 0 || !same_dir(st, parent)) {
        close(up);
        errno = ESTALE;
        return -1;
    }
    return up;
}

int remove_empty_directory(int dirfd, const char *name, const std::string &path,
                           uint32_t flags)
{
    if ((flags & REMOVE_INTERACTIVE) &&
        !path_ask_about("%s: remove directory '%s'? ", path.c_str()))
        return 0;
    if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0) {
        msg_print_error_errno("can't remove '%s'", path.c_str());
        return -1;
    }
    if (flags & REMOVE_VERBOSE)
        printf("removed directory: '%s'\n", path.c_str());
    return 0;
}

int remove_entry(int *dirfd, const DirId *parent, const char *name, const std::string &path,
                 uint32_t flags);

// Empties and removes the directory name (under *dirfd) that st describes.
// While it is being emptied *dirfd is closed when parent is given, and
// afterwards reopened; it is -1 when the way back was lost.
int remove_directory(int *dirfd, const DirId *parent, const char *name,
                     const std::string &path, const struct stat &st, uint32_t flags)
{
    int fd = openat(*dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Unreadable: it can still go when it is empty.
        const int open_error = errno;
        if ((flags & REMOVE_INTERACTIVE) &&
            !path_ask_about("%s: remove directory '%s'? ", path.c_str()))
            return 0;
        if (unlinkat(*dirfd, name, AT_REMOVEDIR) == 0) {
            if (flags & REMOVE_VERBOSE)
                printf("removed directory: '%s'\n", path.c_str());
            return 0;
        }
        errno = (errno == ENOTEMPTY || errno == EEXIST) ? open_error : errno;
        msg_print_error_errno("can't remove '%s'", path.c_str());
        return -1;
    }
    struct stat self;
    const DirId self_id = {st.st_dev, st.st_ino};
    std::string names;
    if (fstat(fd, &self) != 0 || !same_dir(self, self_id)) {
        close(fd);
        msg_print_error("can't remove '%s': it changed while being removed", path.c_str());
        return -1;
    }
    if (dir_read_names(fd, &names) != 0) {
        msg_print_error_errno("can't remove '%s'", path.c_str());
        close(fd);
        return -1;
    }

    if (parent) {
        close(*dirfd);
        *dirfd = -1;
    }
    int result = 0;
    std::string child;
    for (const char *entry = names.data(); entry < names.data() + names.size();
         entry += strlen(entry) + 1) {
        child = path;
        if (child.empty() || child.back() != '/')
            child += '/';
        child += entry;
        if (remove_entry(&fd, &self_id, entry, child, flags) != 0)
            result = -1;
        if (fd < 0)
            break;
    }
    if (parent) {
        if (fd >= 0)
            *dirfd = reopen_parent(fd, *parent);
        if (*dirfd < 0) {
            if (fd >= 0) {
                msg_print_error("can't return to the directory above '%s'", path.c_str());
                close(fd);
            }
            return -1;
        }
    }
    if (fd < 0)
        return -1;
    close(fd);
    if (result != 0)
        return -1;
    return remove_empty_directory(*dirfd, name, path, flags);
}

int remove_entry(int *dirfd, const DirId *parent, const char *name, const std::string &path,
                 uint32_t flags)
{
    struct stat st;
    if (fstatat(*dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            if (flags & REMOVE_FORCE)
                return 0;
            msg_print_error_errno("can't remove '%s'", path.c_str());
        } else {
            msg_print_error_errno("can't stat '%s'", path.c_str());
        }
        return -1;
    }

    if (S_ISDIR(st.st_mode)) {
        if (!(flags & REMOVE_RECURSIVE)) {
            msg_print_error("'%s' is a directory", path.c_str());
            return -1;
        }
        if (prompting_applies(*dirfd, name, st, flags) &&
            !path_ask_about("%s: descend into directory '%s'? ", path.c_str()))
            return 0;
        return remove_directory(dirfd, parent, name, path, st, flags);
    }

    if (prompting_applies(*dirfd, name, st, flags) &&
        !path_ask_about("%s: remove '%s'? ", path.c_str()))
        return 0;
    if (unlinkat(*dirfd, name, 0) != 0) {
        msg_print_error_errno("can't remove '%s'", path.c_str());
        return -1;
    }
    if (flags & REMOVE_VERBOSE)
        printf("removed '%s'\n", path.c_str());
    return 0;
}

}  // namespace

int path_remove_with_prompts(const char *path, uint32_t flags)
{
    int dirfd = AT_FDCWD;
    return remove_entry(&dirfd, nullptr, path, path, flags);
}

// ---- Directory creation --------------------------------------------------------

namespace {

// mkdir that accepts an existing directory; errno is mkdir's on failure.
// 1 made, 0 already there, -1 failed.
int make_one_directory(const char *path, bool existing_ok)
{
    if (mkdir(path, 0777) == 0)
        return 1;
    const int e = errno;
    struct stat st;
    if (existing_ok && (e == EEXIST || e == EISDIR) && stat(path, &st) == 0 &&
        S_ISDIR(st.st_mode))
        return 0;
    errno = e;
    return -1;
}

void announce_created(const char *path, uint32_t flags)
{
    if (flags & MKDIR_VERBOSE)
        printf("created directory: '%s'\n", path);
}

}  // namespace

int path_create_directory(const char *path_text, uint32_t mode, uint32_t flags)
{
    if (strcmp(path_text, ".") == 0 || strcmp(path_text, "/") == 0)
        return 0;
    std::string copy(path_text);
    char *path = copy.data();

    if (flags & MKDIR_PARENTS) {
        // Parents are made writable and searchable by their owner whatever
        // the umask says, or the rest could not be made inside them.
        const mode_t saved = umask(0);
        umask(saved & ~mode_t(S_IWUSR | S_IXUSR));
        char *p = path;
        for (;;) {
            while (*p == '/')
                p++;
            char *slash = strchr(p, '/');
            if (!slash)
                break;
            char *next = slash;
            while (*next == '/')
                next++;
            if (!*next)
                break;  // only trailing slashes: that was the last component
            *slash = '\0';
            const int r = make_one_directory(path, true);
            if (r < 0) {
                const int e = errno;
                umask(saved);
                errno = e;
                msg_print_error_errno("can't %s directory '%s'", "create", path);
                return -1;
            }
            if (r > 0)
                announce_created(path, flags);
            *slash = '/';
            p = next;
        }
        umask(saved);
    }

    const int r = make_one_directory(path, flags & MKDIR_PARENTS);
    if (r < 0) {
        msg_print_error_errno("can't %s directory '%s'", "create", path);
        return -1;
    }
    if (r == 0)
        return 0;  // an existing directory keeps its mode
    announce_created(path, flags);
    if (mode != MKDIR_DEFAULT_MODE && chmod(path, mode) != 0) {
        msg_print_error_errno("can't %s directory '%s'", "set permissions of", path);
        if (!(flags & MKDIR_CHMOD_FAILURE_OK))
            return -1;
    }
    return 0;
}
