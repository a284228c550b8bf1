// Recursive directory walk driven by two callbacks, the remover with rm's
// prompts, directory creation with missing parents, and small directory
// helpers.  Nothing here ends the applet: failures are warned and handed
// back.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

// ---- Tree walk ---------------------------------------------------------------

constexpr uint32_t WALK_RECURSE = 0x1;          // descend into directories
constexpr uint32_t WALK_FOLLOW_ALL = 0x2;       // stat instead of lstat everywhere
constexpr uint32_t WALK_FOLLOW_TOP = 0x4;       // ... for the start path only
constexpr uint32_t WALK_DIR_AFTER = 0x8;        // directory callback after the contents
constexpr uint32_t WALK_QUIET = 0x10;           // no messages
constexpr uint32_t WALK_DANGLING_TO_FILE = 0x20;  // dangling links reach the file callback

struct TreeWalk;

// A walk callback: nonzero success.  A directory callback called before
// the contents may return 2 to skip them (that counts as success).
using TreeWalkCallback = int (*)(TreeWalk *walk, const char *path, const struct stat *st);

struct TreeWalk {
    uint32_t flags;
    uint32_t depth;  // 0 at the start path
    void *user_data;
    TreeWalkCallback file_callback;
    TreeWalkCallback dir_callback;
};

// 1 when every path succeeded, else 0.  A NULL callback is replaced by
// callback_always_true.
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

// Writes the prompt format (given the applet name and path) to standard
// error and reads the answer: 1 for yes.
int path_ask_about(const char *format, const char *path);
