// rmdir: remove empty directories, with -p also the parents that become
// empty.  May run inside the caller's process: no exit, no state kept.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "applet.h"
#include "messages.h"
#include "options.h"

namespace {

constexpr char LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("parents", "p")
    OPT_LONG_NO_ARG("ignore-fail-on-non-empty", "\xf0")
    OPT_LONG_NO_ARG("verbose", "v");

constexpr char OPTIONS[] = "pv";
enum : OptionMask {
    OPT_PARENTS = opt_bit(OPTIONS, 'p'),
    OPT_VERBOSE = opt_bit(OPTIONS, 'v'),
    OPT_IGNORE_NON_EMPTY = opt_bit(OPTIONS, 0xf0, LONG_OPTIONS),
};

// Cuts path to its directory part; false when nothing is left to remove
// (the name had no directory part, or it was "/").
bool cut_to_parent(std::string &path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return false;  // "." comes next
    path.resize(slash);
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return !path.empty();  // empty: "/" comes next
}

}  // namespace

int rmdir_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_with_longopts(argv, OPTIONS, LONG_OPTIONS);
    argv += optind;
    if (!*argv)
        applet_print_usage_exit();

    int status = 0;
    for (; *argv; argv++) {
        std::string path = *argv;
        for (;;) {
            if (opts & OPT_VERBOSE)
                printf("rmdir: removing directory, '%s'\n", path.c_str());
            if (rmdir(path.c_str()) != 0) {
                if (!(errno == ENOTEMPTY && (opts & OPT_IGNORE_NON_EMPTY))) {
                    msg_print_error_errno("'%s'", path.c_str());
                    status = 1;
                }
                break;
            }
            if (!(opts & OPT_PARENTS) || !cut_to_parent(path))
                break;
        }
    }
    return status;
}
