// mv: rename files, or copy them and remove the originals when they go to
// another file system.
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "copy.h"
#include "messages.h"
#include "options.h"
#include "pathclass.h"
#include "strutil.h"
#include "treewalk.h"
#include "wrappers.h"

namespace {

constexpr char mv_long_options[] =
    OPT_LONG_NO_ARG("interactive", "i")
    OPT_LONG_NO_ARG("force", "f")
    OPT_LONG_NO_ARG("no-clobber", "n")
    OPT_LONG_NO_ARG("no-target-directory", "T")
    OPT_LONG_REQ_ARG("target-directory", "t")
    OPT_LONG_NO_ARG("verbose", "v");

constexpr char OPTIONS[] = "^finTt:v" "\0" "-1:f-in:i-fn:n-fi:t--T:T--t";
enum : OptionMask {
    OPT_f = opt_bit(OPTIONS, 'f'),
    OPT_i = opt_bit(OPTIONS, 'i'),
    OPT_n = opt_bit(OPTIONS, 'n'),
    OPT_T = opt_bit(OPTIONS, 'T'),
    OPT_t = opt_bit(OPTIONS, 't'),
    OPT_v = opt_bit(OPTIONS, 'v'),
};

// True when a and b differ only in the letter case of their last
// components: on a file system that ignores case both name one file, and
// renaming is how its name's case gets changed.
bool case_change_only(const char *a, const char *b)
{
    char *ca = str_dup_or_die(a);
    char *cb = str_dup_or_die(b);
    const char *la = path_last_component_stripped(ca);
    const char *lb = path_last_component_stripped(cb);
    const bool result = strcmp(la, lb) != 0 && strcasecmp(la, lb) == 0;
    free(ca);
    free(cb);
    return result;
}

// Moves across file systems: the source is copied, and removed only when
// the whole copy succeeded.  target_st describes the existing target when
// target_exists.  0 or 1.
int move_by_copying(const char *source, const char *target, bool target_exists,
                    const struct stat &target_st)
{
    struct stat source_st;
    if (lstat(source, &source_st) != 0) {
        msg_print_error_errno("can't rename '%s'", source);
        return 1;
    }
    if (target_exists) {
        const bool source_dir = S_ISDIR(source_st.st_mode);
        const bool target_dir = S_ISDIR(target_st.st_mode);
        if (source_dir != target_dir) {
            msg_print_error("can't overwrite %sdirectory with %sdirectory",
                            target_dir ? "" : "non-", source_dir ? "" : "non-");
            return 1;
        }
        // As rename would: a directory is replaced only when it is empty.
        if ((target_dir ? rmdir(target) : unlink(target)) != 0) {
            msg_print_error_errno("can't remove '%s'", target);
            return 1;
        }
    }
    if (file_copy_path(source, target, COPY_PRESERVE | COPY_RECURSIVE) != 0)
        return 1;
    return path_remove_with_prompts(source, REMOVE_RECURSIVE | REMOVE_FORCE) == 0 ? 0 : 1;
}

// 0, or 1 when the move failed.
int move_one(const char *source, const char *target, OptionMask opts)
{
    struct stat target_st;
    const bool target_exists = lstat(target, &target_st) == 0;
    if (target_exists) {
        struct stat source_st;
        if (lstat(source, &source_st) == 0 && source_st.st_dev == target_st.st_dev &&
            source_st.st_ino == target_st.st_ino && !case_change_only(source, target)) {
            msg_print_error("'%s' and '%s' are the same file", source, target);
            return 1;
        }
        if (opts & OPT_n)
            return 0;
        if (!(opts & OPT_f) &&
            ((opts & OPT_i) || (access(target, W_OK) != 0 && isatty(STDIN_FILENO))) &&
            !path_ask_about("%s: overwrite '%s'? ", target))
            return 0;
    }

    if (rename(source, target) != 0) {
        if (errno != EXDEV) {
            msg_print_error_errno("can't rename '%s'", source);
            return 1;
        }
        if (move_by_copying(source, target, target_exists, target_st) != 0)
            return 1;
    }
    if (opts & OPT_v)
        printf("'%s' -> '%s'\n", source, target);
    return 0;
}

int move_into_directory(const char *source, const char *directory, OptionMask opts)
{
    char *target = path_join_last_component(directory, source);
    const int result = move_one(source, target, opts);
    free(target);
    return result;
}

}  // namespace

int mv_applet(int /*argc*/, char **argv)
{
    // A forked runner may reuse a process that copied before.
    file_inode_table_clear();

    char *target_directory = nullptr;
    const OptionMask opts =
        opt_parse_with_longopts(argv, OPTIONS,
                                mv_long_options, &target_directory);
    argv += optind;
    size_t sources = str_array_length(argv);

    const char *destination =
        path_pick_destination(argv, &sources, (opts & OPT_t) ? target_directory : nullptr,
                              opts & OPT_T);
    if (!(opts & OPT_t) && sources == 1) {
        struct stat source_st, destination_st;
        const int source_kind = path_stat_kind(argv[0], &source_st, lstat);
        if (source_kind == PATH_KIND_ERROR)
            return 1;
        const int destination_kind = path_stat_kind_follow(destination, &destination_st);
        if (destination_kind == PATH_KIND_ERROR)
            return 1;
        if (destination_kind != PATH_KIND_DIR || (opts & OPT_T)) {
            if ((opts & OPT_T) && destination_kind == PATH_KIND_DIR &&
                source_kind == PATH_KIND_FILE)
                msg_die("'%s' is a directory", destination);
            return move_one(argv[0], destination, opts);
        }
    }

    int status = 0;
    for (size_t i = 0; i < sources; i++)
        status |= move_into_directory(argv[i], destination, opts);
    return status;
}
