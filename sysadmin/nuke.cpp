// nuke: remove each operand and everything under it, without questions.
#include <unistd.h>

#include "applet.h"
#include "options.h"
#include "treewalk.h"

int nuke_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "");
    argv += optind;
    if (!argv[0])
        applet_print_usage_exit();
    int status = 0;
    for (; *argv; argv++)
        if (path_remove_with_prompts(*argv, REMOVE_FORCE | REMOVE_RECURSIVE) != 0)
            status = 1;
    return status;
}
