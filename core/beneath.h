// Names that must stay beneath a directory: a name read from an archive,
// a diff or an encoded file is resolved one component at a time, so that
// no symbolic link on the way (nor a "..") leads out of the directory it
// is meant for.  Done in user space with openat and readlinkat, so it
// works on kernels without openat2.
#pragma once

#include <string>

enum : unsigned {
    // Directories missing on the way are made (mkdirat): the one that
    // holds the last component with 0777 less the umask, those above it
    // also writable and searchable by their owner whatever the umask says
    // (the rest could not be made inside them otherwise), as mkdir -p
    // makes them.  What is made stays beneath as well.
    BENEATH_MAKE_DIRECTORIES = 1u << 0,
    // A trailing slash of name stays on *last, so that a call on it acts
    // as one on the whole name would (EISDIR, ENOTDIR ...).
    BENEATH_KEEP_SLASH = 1u << 1,
};

// Opens the directory holding the last component of name, a relative
// name, resolving each directory component beneath the directory dirfd
// (AT_FDCWD: the current directory).  A symbolic link on the way is
// followed while where it leads stays beneath (a relative target, its
// ".." never climbing above dirfd); an absolute target, or a ".." above
// dirfd (in name or in a link), fails with EXDEV.  At most 40 links
// (ELOOP).  The last component itself is not looked at (never followed).
// Returns an O_PATH|O_DIRECTORY|O_CLOEXEC descriptor and puts the last
// component, without trailing slashes, in *last ("." when name names
// dirfd itself, e.g. "." or "a/.."); -1 with errno on failure (ENOENT,
// ENOTDIR, EXDEV, ELOOP ...).  A ".." as the last component is resolved
// (it is a directory) and *last is ".".
//
// The descriptor serves as the directory of the *at calls (openat,
// fstatat, unlinkat, renameat, mkdirat ...); an absolute name is EXDEV,
// an empty one ENOENT.  Each directory is entered with its own
// descriptor, and ".." goes back to the one the walk came from: a
// directory moved meanwhile cannot take the walk above dirfd.
int path_open_parent_beneath(int dirfd, const char *name, std::string *last,
                             unsigned flags = 0);
