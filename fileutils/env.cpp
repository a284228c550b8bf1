// env: print the environment, or run a program in a changed one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "options.h"
#include "spawn.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Builds the environment in a fixed order: clear it, remove the -u names, then apply the
// NAME=VALUE operands. A remaining operand starts the program to run; without one the result is
// printed.
constexpr char OPTIONS[] = "+i0u:*";
constexpr char LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("ignore-environment", "i") OPT_LONG_NO_ARG("null", "0")
    OPT_LONG_REQ_ARG("unset", "u");
enum : OptionMask {
    OPT_CLEAR = opt_bit(OPTIONS, 'i'),
    OPT_NUL = opt_bit(OPTIONS, '0'),
    OPT_UNSET = opt_bit(OPTIONS, 'u'),
};

}  // namespace

int env_applet(int /*argc*/, char **argv)
{
    ListLink *unset = nullptr;
    const OptionMask opts = opt_parse_with_longopts(argv, OPTIONS, LONG_OPTIONS, &unset);
    argv += optind;

    if (argv[0] && strcmp(argv[0], "-") == 0) {
        clearenv();
        argv++;
    }
    if (opts & OPT_CLEAR)
        clearenv();
    // Removal comes before the assignments, so "-u A A=1" leaves A set to 1.
    for (; unset; unset = unset->next)
        env_remove_name(static_cast<const char *>(unset->data));

    for (; *argv && strchr(*argv, '='); argv++) {
        // putenv keeps the pointer itself, which is fine because argv lasts as long as the
        // process.
        if (putenv(*argv) != 0)
            msg_die_errno_text("putenv");
    }
    if (*argv)
        spawn_exec_or_die(argv);

    const char end = (opts & OPT_NUL) ? '\0' : '\n';
    // environ can be null after clearenv, hence the first test.
    for (char **entry = environ; entry && *entry; entry++)
        printf("%s%c", *entry, end);
    msg_flush_stdout_exit(0);
}
