// link: make a hard link with the bare system call.
#include <unistd.h>

#include "messages.h"
#include "options.h"

int link_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "^" "\0" "=2");
    argv += optind;
    if (link(argv[0], argv[1]) != 0)
        msg_die_errno("can't create %slink '%s' to '%s'", "hard", argv[1], argv[0]);
    return 0;
}
