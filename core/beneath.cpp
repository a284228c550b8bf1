// Resolving a name beneath a directory: see beneath.h.
#include "beneath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "modes.h"

namespace {

// As the kernel counts them on one lookup.
constexpr int BENEATH_LINK_LIMIT = 40;

constexpr int BENEATH_DIR_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The directories walked, from the start down to the current one, each
// held open; every one left is closed when the walk ends.
struct BeneathWalk {
    std::vector<int> dirs;

    BeneathWalk() = default;
    BeneathWalk(const BeneathWalk &) = delete;
    BeneathWalk &operator=(const BeneathWalk &) = delete;
    ~BeneathWalk()
    {
        for (const int fd : dirs)
            close(fd);
    }

    int current() const { return dirs.back(); }

    // Back to the directory the walk came from; EXDEV at the start.
    bool leave()
    {
        if (dirs.size() < 2) {
            errno = EXDEV;
            return false;
        }
        close(dirs.back());
        dirs.pop_back();
        return true;
    }

    // The current directory, now the caller's.
    int release()
    {
        const int fd = dirs.back();
        dirs.pop_back();
        return fd;
    }
};

// Makes the directory name in at, for BENEATH_MAKE_DIRECTORIES; another
// one there already is no failure (the walk opens whatever it is).
// 0, or -1 with errno.
int beneath_make_directory(int at, const char *name, bool more_below)
{
    const mode_t mask = mode_get_umask();
    const mode_t kept = mode_t(S_IWUSR | S_IXUSR);
    const bool widen = more_below && (mask & kept);
    if (widen)
        umask(mask & ~kept);
    const int made = mkdirat(at, name, 0777);
    const int error = errno;
    if (widen)
        umask(mask);
    if (made == 0 || error == EEXIST)
        return 0;
    errno = error;
    return -1;
}

// The target of the link name in at, into *target.  false with errno
// (EINVAL: not a link).
bool beneath_read_link(int at, const char *name, std::string *target)
{
    char buffer[PATH_MAX];
    const ssize_t length = readlinkat(at, name, buffer, sizeof buffer);
    if (length < 0)
        return false;
    if (size_t(length) >= sizeof buffer) {
        errno = ENAMETOOLONG;
        return false;
    }
    target->assign(buffer, size_t(length));
    return true;
}

// Whether what is left of a name, from its next component on, is no more
// than one component (and slashes).
bool beneath_one_left(std::string_view rest)
{
    const size_t slash = rest.find('/');
    return slash == std::string_view::npos ||
           rest.find_first_not_of('/', slash) == std::string_view::npos;
}

}  // namespace

int path_open_parent_beneath(int dirfd, const char *name, std::string *last, unsigned flags)
{
    if (!*name) {
        errno = ENOENT;
        return -1;
    }
    if (*name == '/') {
        errno = EXDEV;
        return -1;
    }
    BeneathWalk walk;
    const int start = openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (start < 0)
        return -1;
    walk.dirs.push_back(start);

    // What is left to walk: the name's components, with the targets of the
    // links met put in place of theirs.
    std::string rest = name;
    size_t at = 0;
    int links = 0;
    bool made = false;  // the component at hand was made just now
    for (;;) {
        const size_t end = std::min(rest.find('/', at), rest.size());
        const std::string component = rest.substr(at, end - at);
        const size_t next = std::min(rest.find_first_not_of('/', end), rest.size());
        if (next == rest.size()) {
            // The last component: only ".." is looked at (it is a
            // directory to go back to).
            if (component == "..") {
                if (!walk.leave())
                    return -1;
                *last = ".";
            } else {
                *last = component;
                if ((flags & BENEATH_KEEP_SLASH) && end < rest.size() && component != ".")
                    *last += '/';
            }
            return walk.release();
        }
        if (component == "." || component == "..") {
            if (component == ".." && !walk.leave())
                return -1;
            at = next;
            continue;
        }

        const int fd = openat(walk.current(), component.c_str(), BENEATH_DIR_FLAGS);
        if (fd >= 0) {
            walk.dirs.push_back(fd);
            at = next;
            made = false;
            continue;
        }
        if (errno == ENOENT && (flags & BENEATH_MAKE_DIRECTORIES) && !made) {
            // Made, then opened as any other: whatever stands there now
            // is what the walk goes through.
            if (beneath_make_directory(walk.current(), component.c_str(),
                                       !beneath_one_left(std::string_view(rest).substr(next))) != 0)
                return -1;
            made = true;
            continue;
        }
        // Not a directory: a link is walked through in its place.
        if (errno != ENOTDIR && errno != ELOOP)
            return -1;
        std::string target;
        if (!beneath_read_link(walk.current(), component.c_str(), &target)) {
            if (errno == EINVAL)
                errno = ENOTDIR;
            return -1;
        }
        if (++links > BENEATH_LINK_LIMIT) {
            errno = ELOOP;
            return -1;
        }
        if (target.empty()) {
            errno = ENOENT;
            return -1;
        }
        if (target[0] == '/') {
            errno = EXDEV;
            return -1;
        }
        rest = target + '/' + rest.substr(next);
        at = 0;
        made = false;
    }
}
