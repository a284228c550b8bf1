// realpath: print the canonical absolute name of each operand.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "applet.h"
#include "messages.h"
#include "strutil.h"

int realpath_applet(int /*argc*/, char **argv)
{
    if (!argv[1])
        applet_print_usage_exit();

    int status = 0;
    // No options are parsed, so an operand like -x is taken as a path.
    for (argv++; *argv; argv++) {
        char *resolved = path_resolve_missing_ok(*argv);
        if (!resolved) {
            msg_print_error_errno("%s", *argv);
            // One bad operand makes the final status 1, but the rest are still resolved.
            status = 1;
            continue;
        }
        int written = dprintf(STDOUT_FILENO, "%s\n", resolved);
        free(resolved);
        if (written < 0) {
            msg_print_error_errno_text("standard output");
            // A failed write ends the run, leaving later operands unresolved.
            return 1;
        }
    }
    return status;
}
