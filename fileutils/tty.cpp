// tty: the name of the terminal on standard input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "messages.h"
#include "options.h"
#include "tty.h"

namespace {

constexpr char OPTIONS[] = "s";
enum : OptionMask { OPT_SILENT = opt_bit(OPTIONS, 's') };

}  // namespace

int tty_applet(int /*argc*/, char **argv)
{
    // Usage errors and write failures end with 2; 1 only says "not a
    // terminal".
    g_rt.exit_code = 2;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    opt_warn_ignored_args(argv[optind]);

    char *name = tty_name_alloc(STDIN_FILENO);
    const int status = name ? 0 : 1;
    if (!(opts & OPT_SILENT))
        puts(name ? name : "not a tty");
    free(name);
    msg_flush_stdout_exit(status);
}
