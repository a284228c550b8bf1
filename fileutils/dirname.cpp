// dirname: print a name with its last component removed.
#include <libgen.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "messages.h"
#include "options.h"
#include "wrappers.h"

int dirname_applet(int /*argc*/, char **argv)
{
    // dirname(3) may write into its argument, which is the caller's.
    char *copy = str_dup_or_die(opt_single_arg_or_usage(argv));
    int status = 0;
    if (dprintf(STDOUT_FILENO, "%s\n", dirname(copy)) < 0) {
        msg_print_error_errno_text("standard output");
        status = 1;
    }
    free(copy);
    return status;
}
