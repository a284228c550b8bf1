// cp: copy files and directory trees through the shared copier.
#include <sys/stat.h>
#include <unistd.h>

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

constexpr char cp_long_options[] =
    OPT_LONG_NO_ARG("archive", "a")
    OPT_LONG_NO_ARG("force", "f")
    OPT_LONG_NO_ARG("interactive", "i")
    OPT_LONG_NO_ARG("no-clobber", "n")
    OPT_LONG_NO_ARG("link", "l")
    OPT_LONG_NO_ARG("dereference", "L")
    OPT_LONG_NO_ARG("no-dereference", "P")
    OPT_LONG_NO_ARG("recursive", "R")
    OPT_LONG_NO_ARG("symbolic-link", "s")
    OPT_LONG_NO_ARG("no-target-directory", "T")
    OPT_LONG_REQ_ARG("target-directory", "t")
    OPT_LONG_NO_ARG("verbose", "v")
    OPT_LONG_NO_ARG("update", "u")
    OPT_LONG_NO_ARG("remove-destination", "\xf0")
    OPT_LONG_NO_ARG("parents", "\xf1")
    OPT_LONG_OPT_ARG("reflink", "\xf2");

constexpr char OPTIONS[] = "^pdRfinlsLHarPvuTt:" "\0" "-1:l--s:s--l:Pd:rRd:Rd:apdR:i-n:n-i";

// The option letters own the bits the copier reads for the same meaning;
// the long-only options follow the letters.
enum : OptionMask {
    OPT_p = opt_bit(OPTIONS, 'p'),
    OPT_d = opt_bit(OPTIONS, 'd'),
    OPT_R = opt_bit(OPTIONS, 'R'),
    OPT_f = opt_bit(OPTIONS, 'f'),
    OPT_i = opt_bit(OPTIONS, 'i'),
    OPT_n = opt_bit(OPTIONS, 'n'),
    OPT_l = opt_bit(OPTIONS, 'l'),
    OPT_s = opt_bit(OPTIONS, 's'),
    OPT_L = opt_bit(OPTIONS, 'L'),
    OPT_H = opt_bit(OPTIONS, 'H'),
    OPT_a = opt_bit(OPTIONS, 'a'),
    OPT_r = opt_bit(OPTIONS, 'r'),
    OPT_P = opt_bit(OPTIONS, 'P'),
    OPT_v = opt_bit(OPTIONS, 'v'),
    OPT_u = opt_bit(OPTIONS, 'u'),
    OPT_T = opt_bit(OPTIONS, 'T'),
    OPT_t = opt_bit(OPTIONS, 't'),
    OPT_REMOVE_DESTINATION = opt_bit(OPTIONS, 0xf0, cp_long_options),
    OPT_PARENTS = opt_bit(OPTIONS, 0xf1, cp_long_options),
    OPT_REFLINK = opt_bit(OPTIONS, 0xf2, cp_long_options),
};

static_assert(OPT_p == COPY_PRESERVE && OPT_d == COPY_DEREFERENCE && OPT_R == COPY_RECURSIVE &&
              OPT_f == COPY_FORCE && OPT_i == COPY_INTERACTIVE && OPT_n == COPY_NO_CLOBBER &&
              OPT_l == COPY_MAKE_HARDLINK && OPT_s == COPY_MAKE_SYMLINK &&
              OPT_H == COPY_DEREFERENCE_OPERAND && OPT_v == COPY_VERBOSE &&
              OPT_u == COPY_UPDATE && OPT_REFLINK == COPY_REFLINK);

// The options handed to the copier unchanged.  --parents sits in the bit
// the copier reads as "remove the destination first", so it is kept out;
// --remove-destination is what asks for that.
constexpr uint32_t PASSED_TO_COPIER = OPT_p | OPT_d | OPT_R | OPT_f | OPT_i | OPT_n | OPT_l |
                                      OPT_s | OPT_H | OPT_v | OPT_u | OPT_REFLINK;

// The copier's flag word for the parsed options.
uint32_t copy_flags_from_options(OptionMask opts, const char *reflink_when)
{
    uint32_t flags = opts & PASSED_TO_COPIER;
    // Links are followed unless -d (or an option implying it) was given;
    // -L follows them whatever else was said.
    if (opts & OPT_L)
        flags |= COPY_DEREFERENCE;
    else
        flags ^= COPY_DEREFERENCE;
    if (opts & OPT_REMOVE_DESTINATION)
        flags |= COPY_REMOVE_FIRST;
    if (opts & OPT_REFLINK) {
        if (!reflink_when || strcmp(reflink_when, "always") == 0)
            flags |= COPY_REFLINK_ALWAYS;
        else if (strcmp(reflink_when, "auto") != 0)
            applet_print_usage_exit();
    }
    return flags;
}

// Copies source into the directory destination: under its last component,
// or with --parents under its whole path, whose directories are made
// first.  0, 1 when the copy failed, -1 when the directories could not be
// made.
int copy_into_directory(const char *source, const char *destination, uint32_t flags,
                        bool parents)
{
    char *target;
    if (parents) {
        target = path_join_or_die(destination, source);
        // The directory part of the target (there always is one).
        char *parent = str_dup_or_die(target);
        path_last_component_stripped(parent);
        *strrchr(parent, '/') = '\0';
        const int made = path_create_directory(parent, MKDIR_DEFAULT_MODE, MKDIR_PARENTS);
        free(parent);
        if (made != 0) {
            free(target);
            return -1;
        }
    } else {
        target = path_join_last_component(destination, source);
    }
    const int result = file_copy_path(source, target, flags) == 0 ? 0 : 1;
    free(target);
    return result;
}

}  // namespace

int cp_applet(int /*argc*/, char **argv)
{
    // A forked runner may reuse a process that copied before.
    file_inode_table_clear();

    char *target_directory = nullptr;
    char *reflink_when = nullptr;
    const OptionMask opts = opt_parse_with_longopts(
        argv, OPTIONS,
        cp_long_options, &target_directory, &reflink_when);
    const uint32_t flags = copy_flags_from_options(opts, reflink_when);
    const bool parents = opts & OPT_PARENTS;
    argv += optind;
    size_t sources = str_array_length(argv);

    const char *destination =
        path_pick_destination(argv, &sources, (opts & OPT_t) ? target_directory : nullptr,
                              opts & OPT_T);
    if (parents && !path_check_directory(destination, true))
        msg_die("with --parents, the destination must be a directory");

    if (sources == 1 && !(opts & OPT_t) && !parents) {
        struct stat source_st, destination_st;
        const bool follow = flags & (COPY_DEREFERENCE | COPY_DEREFERENCE_OPERAND);
        const int source_kind = path_stat_kind(argv[0], &source_st, follow ? stat : lstat);
        if (source_kind == PATH_KIND_ERROR)
            return 1;
        const int destination_kind = path_stat_kind_follow(destination, &destination_st);
        if (destination_kind == PATH_KIND_ERROR)
            return 1;
        if ((opts & OPT_T) && destination_kind == PATH_KIND_DIR &&
            source_kind == PATH_KIND_FILE)
            msg_die("'%s' is a directory", destination);
        if ((source_kind != PATH_KIND_DIR && destination_kind != PATH_KIND_DIR) ||
            ((flags & COPY_RECURSIVE) && source_kind == PATH_KIND_DIR &&
             destination_kind == PATH_KIND_MISSING) ||
            (opts & OPT_T))
            return file_copy_path(argv[0], destination, flags) == 0 ? 0 : 1;
    }

    int status = 0;
    for (size_t i = 0; i < sources; i++) {
        const int r = copy_into_directory(argv[i], destination, flags, parents);
        if (r < 0)
            return 1;
        status |= r;
    }
    return status;
}
