// Classifying and naming paths for cp, mv, ln and install: missing, a
// directory, or anything else, with the one message printed when a path
// cannot be examined; where a source lands inside a target directory; and
// which operand is the destination.
#pragma once

#include <sys/stat.h>

#include <cstddef>

// stat or lstat.
using PathStatFunction = int (*)(const char *path, struct stat *st);

constexpr int PATH_KIND_ERROR = -1;  // could not be examined (reported)
constexpr int PATH_KIND_MISSING = 0; // does not exist (not reported)
constexpr int PATH_KIND_FILE = 1;    // exists and is not a directory
constexpr int PATH_KIND_DIR = 3;

// Examines path with stat_function into *st.  A missing path gives
// PATH_KIND_MISSING silently; any other failure prints "can't stat '%s'"
// (with "Path has non-directory component" for ENOTDIR).
int path_stat_kind(const char *path, struct stat *st, PathStatFunction stat_function);
// The same with stat (symbolic links followed).
int path_stat_kind_follow(const char *path, struct stat *st);

// directory + "/" + the last component of path (its trailing slashes
// left out), as a new string.
char *path_join_last_component(const char *directory, const char *path);

// The destination among cp's or mv's operands: target_directory when -t
// gave one (every operand is then a source), else the last operand, which
// *sources (the operand count) then leaves out.  Fewer than two operands,
// or more than two with -T, print the usage text.
const char *path_pick_destination(char **operands, size_t *sources,
                                  const char *target_directory, bool no_target_directory);
