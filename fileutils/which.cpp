// which: show where along PATH a command would be found.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "options.h"
#include "spawn.h"

namespace {

// Looks up each command named on the command line and prints where it is found. which_one gives a
// result code for one name, and which_applet combines the codes into the exit status, stopping at
// the first failed write. The search path is PATH, or DEFAULT_PATH when PATH is unset.
constexpr char OPTIONS[] = "^a" "\0" "-1";
enum : OptionMask { OPT_ALL = opt_bit(OPTIONS, 'a') };

constexpr const char DEFAULT_PATH[] = "/sbin:/usr/sbin:/bin:/usr/bin";

// Prints one found name; false (after the message) when the write failed.
bool print_found(const char *path)
{
    if (dprintf(STDOUT_FILENO, "%s\n", path) >= 0)
        return true;
    msg_print_error_errno_text("standard output");
    return false;
}

// 0 found, 1 not found, 2 output failed.
int which_one(const char *command, const char *search_path, bool all)
{
    if (strchr(command, '/')) {
        if (!path_is_executable_file(command))
            return 1;
        return print_found(command) ? 0 : 2;
    }
    bool found = false;
    const char *cursor = search_path;
    // path_search_executable moves cursor on, so under -a the next call resumes after the last
    // hit. Each hit is freed here once printed.
    while (cursor) {
        char *hit = path_search_executable(command, &cursor);
        if (!hit)
            break;
        found = true;
        bool ok = print_found(hit);
        free(hit);
        if (!ok)
            return 2;
        if (!all)
            break;
    }
    return found ? 0 : 1;
}

}  // namespace

int which_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    const char *search_path = getenv("PATH");
    if (!search_path)
        search_path = DEFAULT_PATH;

    int status = 0;
    for (argv += optind; *argv; argv++) {
        int r = which_one(*argv, search_path, opts & OPT_ALL);
        if (r == 2)
            return 1;
        // Only 0 or 1 gets this far, so one missing name fixes the status at 1.
        status |= r;
    }
    return status;
}
