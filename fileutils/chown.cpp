// chown and chgrp: change the owner and group of files, optionally of
// whole trees.  chgrp rewrites its GROUP operand as ":GROUP" and runs the
// chown code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "messages.h"
#include "options.h"
#include "treewalk.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

constexpr char LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("recursive", "R")
    OPT_LONG_NO_ARG("dereference", "\xf0")
    OPT_LONG_NO_ARG("no-dereference", "h")
    OPT_LONG_NO_ARG("changes", "c")
    OPT_LONG_NO_ARG("silent", "f")
    OPT_LONG_NO_ARG("quiet", "f");

constexpr char OPTIONS[] = "^RhvcfLHP" "\0" "-2";
enum : OptionMask {
    OPT_RECURSIVE = opt_bit(OPTIONS, 'R'),
    OPT_NO_DEREFERENCE = opt_bit(OPTIONS, 'h'),  // -h
    OPT_VERBOSE = opt_bit(OPTIONS, 'v'),
    OPT_CHANGES = opt_bit(OPTIONS, 'c'),
    OPT_SILENT = opt_bit(OPTIONS, 'f'),
    OPT_FOLLOW_ALL = opt_bit(OPTIONS, 'L'),   // -L
    OPT_FOLLOW_ARGS = opt_bit(OPTIONS, 'H'),  // -H
    OPT_PHYSICAL = opt_bit(OPTIONS, 'P'),     // -P: the default walk, links not followed
};

struct ChownJob {
    OwnerIds ids;
    OptionMask opts;
    bool use_lchown;
};

// Changes one path.  report says whether a failure is ours to print: a
// directory that fails inside a recursive walk is reported by the walk.
int change_owner(TreeWalk *walk, const char *path, const struct stat *seen, bool report)
{
    const ChownJob *job = static_cast<const ChownJob *>(walk->user_data);

    // The ids before the change, of what is changed: a link's target when
    // the change follows links.
    // Through the walk's directory: the path may be too long to pass.
    struct stat before = *seen;
    if (!job->use_lchown && S_ISLNK(seen->st_mode))
        fstatat(walk->dir_fd, walk->name, &before, 0);

    const uid_t uid = uid_t(job->ids.uid);  // OWNER_UNCHANGED is chown's -1
    const gid_t gid = gid_t(job->ids.gid);
    const int r = fchownat(walk->dir_fd, walk->name, uid, gid,
                           job->use_lchown ? AT_SYMLINK_NOFOLLOW : 0);
    if (r != 0) {
        if (report && !(job->opts & OPT_SILENT))
            msg_print_error_errno_text(path);
        return 0;
    }

    const uint32_t new_uid = job->ids.uid == OWNER_UNCHANGED ? before.st_uid : job->ids.uid;
    const uint32_t new_gid = job->ids.gid == OWNER_UNCHANGED ? before.st_gid : job->ids.gid;
    if ((job->opts & OPT_VERBOSE) ||
        ((job->opts & OPT_CHANGES) && (new_uid != before.st_uid || new_gid != before.st_gid)))
        printf("changed ownership of '%s' to %u:%u\n", path, unsigned(new_uid),
               unsigned(new_gid));
    return 1;
}

int change_file_owner(TreeWalk *walk, const char *path, const struct stat *st)
{
    return change_owner(walk, path, st, true);
}

int change_dir_owner(TreeWalk *walk, const char *path, const struct stat *st)
{
    return change_owner(walk, path, st, !(walk->flags & WALK_RECURSE));
}

}  // namespace

int chown_applet(int /*argc*/, char **argv)
{
    const OptionMask opts =
        opt_parse_with_longopts(argv, OPTIONS, LONG_OPTIONS);
    argv += optind;

    ChownJob job;
    pw_parse_owner_spec_or_die(&job.ids, argv[0]);
    job.opts = opts;
    // Inside a tree, links are changed themselves unless the walk follows
    // them.
    job.use_lchown = (opts & OPT_NO_DEREFERENCE) ||
                     ((opts & OPT_RECURSIVE) && !(opts & (OPT_FOLLOW_ALL | OPT_FOLLOW_ARGS)));

    uint32_t flags = WALK_DIR_AFTER;
    if (opts & OPT_RECURSIVE)
        flags |= WALK_RECURSE;
    if (opts & OPT_FOLLOW_ALL)
        flags |= WALK_FOLLOW_ALL;
    if (opts & OPT_FOLLOW_ARGS)
        flags |= WALK_FOLLOW_TOP;
    if (opts & OPT_SILENT)
        flags |= WALK_QUIET;

    int status = 0;
    for (char **file = argv + 1; *file; file++) {
        if (!path_walk_tree(*file, flags, change_file_owner, change_dir_owner, &job))
            status = 1;
    }
    return status;
}

int chgrp_applet(int argc, char **argv)
{
    for (char **arg = argv + 1; *arg; arg++) {
        if ((*arg)[0] != '-') {
            *arg = str_format_alloc_or_die(":%s", *arg);
            break;
        }
    }
    return chown_applet(argc, argv);
}
