// ln: make hard or symbolic links.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applet.h"
#include "messages.h"
#include "options.h"
#include "pathclass.h"
#include "replace.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^sfnbS:vT" "\0" "-1";
enum : OptionMask {
    OPT_s = opt_bit(OPTIONS, 's'),
    OPT_f = opt_bit(OPTIONS, 'f'),
    OPT_n = opt_bit(OPTIONS, 'n'),
    OPT_b = opt_bit(OPTIONS, 'b'),
    OPT_S = opt_bit(OPTIONS, 'S'),
    OPT_v = opt_bit(OPTIONS, 'v'),
    OPT_T = opt_bit(OPTIONS, 'T'),
};

// True when removing link_name would remove the very file the new link
// is to lead to (ln -f file file, or a symbolic link whose target, read
// from the link's own directory, resolves to link_name).
bool link_replaces_its_target(const char *target, const char *link_name, bool symbolic)
{
    struct stat existing, wanted;
    if (lstat(link_name, &existing) != 0)
        return false;
    if (!symbolic)
        return lstat(target, &wanted) == 0 && wanted.st_dev == existing.st_dev &&
               wanted.st_ino == existing.st_ino;
    std::string seen_from_link = target;
    if (target[0] != '/') {
        const char *slash = strrchr(link_name, '/');
        if (slash)
            seen_from_link.insert(0, link_name, size_t(slash - link_name) + 1);
    }
    return stat(seen_from_link.c_str(), &wanted) == 0 && wanted.st_dev == existing.st_dev &&
           wanted.st_ino == existing.st_ino;
}

// Makes one link; 0, or 1 after a message.
int make_link(const char *target, const char *link_name, OptionMask opts, const char *suffix)
{
    const bool symbolic = opts & OPT_s;
    if (!symbolic) {
        struct stat st;
        if (stat(target, &st) != 0 && lstat(target, &st) != 0) {
            msg_print_error_errno_text(target);
            return 1;
        }
    }
    if ((opts & OPT_f) && !(opts & OPT_b) &&
        link_replaces_its_target(target, link_name, symbolic)) {
        msg_print_error("'%s' and '%s' are the same file", target, link_name);
        return 1;
    }
    if (opts & OPT_b) {
        char *backup = str_format_alloc_or_die("%s%s", link_name, suffix);
        const int r = rename(link_name, backup);
        free(backup);
        if (r != 0 && errno != ENOENT) {
            msg_print_error_errno_text(link_name);
            return 1;
        }
    }
    if (opts & OPT_v)
        printf("'%s' -> '%s'\n", link_name, target);
    auto make = [&](const char *name) {
        return symbolic ? symlink(target, name) : link(target, name);
    };
    if (!(opts & OPT_f)) {
        if (make(link_name) != 0) {
            msg_print_error_errno_text(link_name);
            return 1;
        }
        return 0;
    }
    // -f: the new link is made beside the old name and renamed over it, so
    // that the name never goes missing, whatever fails.
    std::string temp;
    if (path_make_unique_sibling(link_name, &temp, make) != 0) {
        msg_print_error_errno_text(link_name);
        return 1;
    }
    if (rename(temp.c_str(), link_name) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        errno = error;
        msg_print_error_errno_text(link_name);
        return 1;
    }
    // (Two names of one file: rename leaves both.)
    unlink(temp.c_str());
    return 0;
}

}  // namespace

int ln_applet(int /*argc*/, char **argv)
{
    const char *suffix = "~";
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &suffix);
    argv += optind;
    size_t targets = str_array_length(argv);
    if ((opts & OPT_T) && targets > 2)
        msg_die("-T accepts 2 args max");

    if (targets == 1) {
        // The link goes into the current directory, named like the target.
        char *copy = str_dup_or_die(argv[0]);
        const int status = make_link(argv[0], path_last_component_stripped(copy), opts, suffix);
        free(copy);
        return status;
    }

    const char *destination = argv[--targets];
    struct stat st;
    const bool follow = !(opts & (OPT_n | OPT_T));
    const bool into_directory =
        (follow ? stat(destination, &st) : lstat(destination, &st)) == 0 && S_ISDIR(st.st_mode);
    if (into_directory && (opts & OPT_T))
        msg_die("'%s' is a directory", destination);
    // Several links under one name would replace each other (and with -f
    // whatever file had that name).
    if (!into_directory && targets > 1)
        msg_die("'%s' is not a directory", destination);

    int status = 0;
    for (size_t i = 0; i < targets; i++) {
        if (!into_directory) {
            status |= make_link(argv[i], destination, opts, suffix);
            continue;
        }
        char *link_name = path_join_last_component(destination, argv[i]);
        status |= make_link(argv[i], link_name, opts, suffix);
        free(link_name);
    }
    return status;
}
