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

int dir_read_names(int fd, std::string *names)
{
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return -1;
    DIR *dir = fdopendir(own);
    if (!dir) {
        const int e = errno;
        close(own);
        errno = e;
        return -1;
    }
    rewinddir(dir);
    errno = 0;
    while (struct dirent *entry = readdir(dir)) {
        const char *n = entry->d_name;
        if (!(n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))))
            names->append(n, strlen(n) + 1);
        errno = 0;
    }
    const int e = errno;
    closedir(dir);
    errno = e;
    return e ? -1 : 0;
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

int walk_path(TreeWalk *walk, const char *path)
{
    const uint32_t flags = walk->flags;
    const bool follow =
        (flags & WALK_FOLLOW_ALL) || ((flags & WALK_FOLLOW_TOP) && walk->depth == 0);
    struct stat st;
    if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) {
        if ((flags & WALK_DANGLING_TO_FILE) && errno == ENOENT && lstat(path, &st) == 0)
            return walk->file_callback(walk, path, &st);
        walk_warn(walk, path);
        return 0;
    }
    if (!S_ISDIR(st.st_mode))
        return walk->file_callback(walk, path, &st);
    if (!(flags & WALK_RECURSE))
        return walk->dir_callback(walk, path, &st);

    if (!(flags & WALK_DIR_AFTER)) {
        const int r = walk->dir_callback(walk, path, &st);
        if (r == 0) {
            walk_warn(walk, path);
            return 0;
        }
        if (r == 2)
            return 1;
    }

    // The names are read first, so callbacks may change the directory
    // and no descriptor stays open while the walk goes deeper.
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    std::string names;
    if (fd < 0 || dir_read_names(fd, &names) != 0) {
        const int e = errno;
        if (fd >= 0)
            close(fd);
        errno = e;
        walk_warn(walk, path);
        return 0;
    }
    close(fd);

    int result = 1;
    for (const char *name = names.data(); name < names.data() + names.size();
         name += strlen(name) + 1) {
        char *child = path_join_or_die(path, name);
        walk->depth++;
        if (!walk_path(walk, child))
            result = 0;
        walk->depth--;
        free(child);
    }

    if (flags & WALK_DIR_AFTER) {
        if (!walk->dir_callback(walk, path, &st)) {
            walk_warn(walk, path);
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
                     dir_callback ? dir_callback : callback_always_true};
    return walk_path(&walk, path);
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
