/*
 * Sorts paths by a single stat call, builds a source's name inside a directory, and takes the
 * destination off the operand list.
 */
#include "pathclass.h"

#include <cerrno>
#include <cstdlib>

#include "applet.h"
#include "messages.h"
#include "strutil.h"
#include "wrappers.h"

int path_stat_kind(const char *path, struct stat *st, PathStatFunction stat_function)
{
    if (stat_function(path, st) != 0) {
        if (errno == ENOENT)
            return PATH_KIND_MISSING;
        if (errno == ENOTDIR)
            msg_print_error("can't stat '%s': Path has non-directory component", path);
        else
            msg_print_error_errno("can't stat '%s'", path);
        return PATH_KIND_ERROR;
    }
    // With lstat a link to a directory gives PATH_KIND_FILE, because st then describes the link
    // itself.
    return S_ISDIR(st->st_mode) ? PATH_KIND_DIR : PATH_KIND_FILE;
}

int path_stat_kind_follow(const char *path, struct stat *st)
{
    return path_stat_kind(path, st, stat);
}

char *path_join_last_component(const char *directory, const char *path)
{
    // Stripping cuts trailing slashes in place, so it works on a copy, which must outlive the
    // join.
    char *copy = str_dup_or_die(path);
    char *joined = path_join_or_die(directory, path_last_component_stripped(copy));
    free(copy);
    return joined;
}

const char *path_pick_destination(char **operands, size_t *sources,
                                  const char *target_directory, bool no_target_directory)
{
    if (target_directory)
        return target_directory;
    if (*sources < 2 || (*sources > 2 && no_target_directory))
        applet_print_usage_exit();
    // For operands a b dir, *sources drops from 3 to 2 and operands[2] is returned.
    return operands[--*sources];
}
