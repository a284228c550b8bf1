// Recursive directory walk driven by two callbacks, the remover with rm's
// prompts, directory creation with missing parents, and small directory
// helpers.  Nothing here ends the applet: failures are warned and handed
// back.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

// ---- Tree walk ---------------------------------------------------------------

constexpr uint32_t WALK_RECURSE = 0x1;          // descend into directories
constexpr uint32_t WALK_FOLLOW_ALL = 0x2;       // stat instead of lstat everywhere
constexpr uint32_t WALK_FOLLOW_TOP = 0x4;       // ... for the start path only
constexpr uint32_t WALK_DIR_AFTER = 0x8;        // directory callback after the contents
constexpr uint32_t WALK_QUIET = 0x10;           // no messages
constexpr uint32_t WALK_DANGLING_TO_FILE = 0x20;  // dangling links reach the file callback
// The callbacks need only the file type (st_mode & S_IFMT) of the entries
// below the start path: it is taken from the directory entry where the
// file system gives it, saving a stat call per entry.  Directories always
// come with their full status.
constexpr uint32_t WALK_TYPE_ONLY = 0x40;

struct TreeWalk;

// A walk callback: nonzero success.  A directory callback called before
// the contents may return 2 to skip them (that counts as success).
using TreeWalkCallback = int (*)(TreeWalk *walk, const char *path, const struct stat *st);

// The path given to a callback may be longer than the kernel takes
// (PATH_MAX): callbacks that act on the file use dir_fd and name with the
// *at system calls instead.
struct TreeWalk {
    uint32_t flags;
    uint32_t depth;  // 0 at the start path
    void *user_data;
    TreeWalkCallback file_callback;
    TreeWalkCallback dir_callback;
    int dir_fd;        // the directory holding the current path (AT_FDCWD at depth 0)
    const char *name;  // the current path's name in dir_fd
};

// 1 when every path succeeded, else 0.  A NULL callback is replaced by
// callback_always_true.  The walk goes through directory descriptors, so
// the depth of a tree is limited neither by PATH_MAX nor by the
// descriptor limit; a directory met again inside itself (through a
// followed link or a bind mount) is reported with ELOOP and not entered.
int path_walk_tree(const char *path, uint32_t flags, TreeWalkCallback file_callback,
                   TreeWalkCallback dir_callback, void *user_data);
int callback_always_true(TreeWalk *walk, const char *path, const struct stat *st);

// ---- Removal -------------------------------------------------------------------

constexpr uint32_t REMOVE_RECURSIVE = 0x4;
constexpr uint32_t REMOVE_FORCE = 0x8;
constexpr uint32_t REMOVE_INTERACTIVE = 0x10;
constexpr uint32_t REMOVE_VERBOSE = 0x2000;

// Removes path (a directory with its contents under REMOVE_RECURSIVE),
// asking on standard error the way rm does.  Symbolic links are removed,
// never followed, and a directory that is swapped for something else
// while it is being emptied is left alone.  0, or -1 after a message.
int path_remove_with_prompts(const char *path, uint32_t flags);

// ---- Directory creation --------------------------------------------------------

constexpr uint32_t MKDIR_PARENTS = 0x4;
constexpr uint32_t MKDIR_VERBOSE = 0x2000;
constexpr uint32_t MKDIR_CHMOD_FAILURE_OK = 0x80000000u;
// The mode argument that leaves a new directory as mkdir made it.
constexpr uint32_t MKDIR_DEFAULT_MODE = 0xFFFFFFFFu;

// Creates path (with MKDIR_PARENTS also its missing parents, which are
// always made usable by their owner, and an existing directory is fine),
// then sets mode on a directory it created.  0, or -1 after a message.
int path_create_directory(const char *path, uint32_t mode, uint32_t flags);

// ---- Small helpers -------------------------------------------------------------

// 1 when stat (follow) or lstat shows a directory, else 0; no message.
int path_check_directory(const char *path, bool follow);

// Calls callback(directory, entry, user_data) for every entry, "." and
// ".." included; -1 (no message) when the directory cannot be opened.
int dir_foreach_entry(const char *directory,
                      int (*callback)(const char *directory, struct dirent *entry,
                                      void *user_data),
                      void *user_data);

// The names in the open directory fd, "." and ".." left out, appended to
// names as "one\0two\0"; fd itself stays open.  0, or -1 with errno set.
int dir_read_names(int fd, std::string *names);

// The same with each name preceded by one byte, its directory entry type
// (DT_DIR, DT_REG..., DT_UNKNOWN when the file system does not say).
int dir_read_entries(int fd, std::string *entries);

// ---- Descending by directory descriptors ---------------------------------------
//
// The directories from a start path down to the one being read, each
// opened relative to the one above it.  Only a few of them hold a
// descriptor at a time: the others are closed while the walk is deeper and
// opened again on the way back, through ".." of the directory below
// (checked to be the same directory) or, when that directory was reached
// through a symbolic link, by their names from the nearest open one above.

struct DirStackLevel {
    int fd;            // -1 while closed
    dev_t device;
    ino_t inode;
    bool follow;       // a symbolic link at name was followed
    std::string name;  // in the directory above (the start path for the first)
};

struct DirStack {
    std::vector<DirStackLevel> levels;
    size_t open_count;
};

// Opens name, a directory in the top one (for the first level: a path
// relative to the working directory), as the new top; a symbolic link is
// followed only when follow is set.  Its status goes to *st.  The
// directory's descriptor, or -1 with errno set (nothing pushed).
int dir_stack_push(DirStack *stack, const char *name, bool follow, struct stat *st);

// Closes the top level; the one below is the top again, with a
// descriptor.  0, or -1 with errno set when it could not be found again
// (the level is popped all the same).
int dir_stack_pop(DirStack *stack);

// The top directory's descriptor, or AT_FDCWD when the stack is empty.
int dir_stack_top_fd(const DirStack *stack);

// Whether a directory with this device and inode is on the stack.
bool dir_stack_holds(const DirStack *stack, dev_t device, ino_t inode);

// Closes every level.
void dir_stack_clear(DirStack *stack);

// Writes the prompt format (given the applet name and path) to standard
// error and reads the answer: 1 for yes.
int path_ask_about(const char *format, const char *path);
