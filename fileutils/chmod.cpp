// chmod: change the permission bits of files, optionally of whole trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "messages.h"
#include "modes.h"
#include "options.h"
#include "treewalk.h"

namespace {

constexpr char OPTIONS[] = "^Rvcf" "\0" "-2";
enum : OptionMask {
    OPT_RECURSIVE = opt_bit(OPTIONS, 'R'),
    OPT_VERBOSE = opt_bit(OPTIONS, 'v'),
    OPT_CHANGES = opt_bit(OPTIONS, 'c'),
    OPT_SILENT = opt_bit(OPTIONS, 'f'),
};

struct ChmodJob {
    const char *mode_text;
    OptionMask opts;
};

// Applies the mode text to one path.  report says whether a failure is
// ours to print: a directory that fails inside a recursive walk is
// reported by the walk itself, so it is not printed twice.
int change_mode(TreeWalk *walk, const char *path, const struct stat *seen, bool report)
{
    const ChmodJob *job = static_cast<const ChmodJob *>(walk->user_data);
    // Links met inside a tree are left alone: their own mode means
    // nothing, and following them would leave the tree.
    if ((walk->flags & WALK_RECURSE) && S_ISLNK(seen->st_mode))
        return 1;

    // Through the walk's directory: the path may be too long to pass.
    struct stat st;
    if (fstatat(walk->dir_fd, walk->name, &st, 0) != 0) {
        if (report && !(job->opts & OPT_SILENT))
            msg_print_error_errno_text(path);
        return 0;
    }
    const uint32_t mode = mode_parse_spec(job->mode_text, st.st_mode);
    if (mode == MODE_INVALID)
        msg_die("invalid mode '%s'", job->mode_text);
    if (fchmodat(walk->dir_fd, walk->name, mode & 07777, 0) != 0) {
        if (report && !(job->opts & OPT_SILENT))
            msg_print_error_errno_text(path);
        return 0;
    }
    if ((job->opts & OPT_VERBOSE) ||
        ((job->opts & OPT_CHANGES) && (st.st_mode & 07777) != (mode & 07777))) {
        char letters[11];
        file_mode_to_letters(letters, mode);
        printf("mode of '%s' changed to %04o (%s)\n", path, unsigned(mode & 07777),
               letters + 1);
    }
    return 1;
}

int change_file_mode(TreeWalk *walk, const char *path, const struct stat *st)
{
    return change_mode(walk, path, st, true);
}

int change_dir_mode(TreeWalk *walk, const char *path, const struct stat *st)
{
    return change_mode(walk, path, st, !(walk->flags & WALK_RECURSE));
}

}  // namespace

int chmod_applet(int /*argc*/, char **argv)
{
    // A mode such as -w looks like an option: hide the first such word
    // from the option parser and put its dash back afterwards.
    char *hidden = nullptr;
    for (char **arg = argv + 1; *arg; arg++) {
        const char *a = *arg;
        if (a[0] == '-' && a[1] && !strchr("-Rvcf", a[1])) {
            hidden = *arg;
            hidden[0] = 'a';
            break;
        }
    }
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    if (hidden)
        hidden[0] = '-';
    argv += optind;

    ChmodJob job = {argv[0], opts};
    // The mode's syntax does not depend on the file: check it once, before
    // any file is touched.
    if (mode_parse_spec(job.mode_text, 0) == MODE_INVALID)
        msg_die("invalid mode '%s'", job.mode_text);

    uint32_t flags = 0;
    if (opts & OPT_RECURSIVE)
        flags |= WALK_RECURSE | WALK_FOLLOW_TOP;
    if (opts & OPT_SILENT)
        flags |= WALK_QUIET;

    int status = 0;
    for (char **file = argv + 1; *file; file++) {
        if (!path_walk_tree(*file, flags, change_file_mode, change_dir_mode, &job))
            status = 1;
    }
    return status;
}
