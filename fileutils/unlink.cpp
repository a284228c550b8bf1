// unlink: remove one name with the bare system call.
#include <unistd.h>

#include "messages.h"
#include "options.h"

int unlink_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "^" "\0" "=1");
    argv += optind;
    if (unlink(argv[0]) != 0)
        msg_die_errno("can't remove file '%s'", argv[0]);
    return 0;
}
