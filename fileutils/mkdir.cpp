// mkdir: make directories, with -p also their missing parents.  May run
// inside the caller's process: no exit, no state kept.
#include <unistd.h>

#include "applet.h"
#include "messages.h"
#include "modes.h"
#include "options.h"
#include "treewalk.h"

namespace {

// Creates the directories named as operands, one after another, handing each to
// path_create_directory with the same mode and flags worked out once from the options. An operand
// that fails turns the exit status to 1, but the later ones are still tried.
constexpr char LONG_OPTIONS[] =
    OPT_LONG_REQ_ARG("mode", "m")
    OPT_LONG_NO_ARG("parents", "p")
    OPT_LONG_NO_ARG("verbose", "v");

constexpr char OPTIONS[] = "m:pv";
enum : OptionMask {
    OPT_MODE = opt_bit(OPTIONS, 'm'),
    OPT_PARENTS = opt_bit(OPTIONS, 'p'),
    OPT_VERBOSE = opt_bit(OPTIONS, 'v'),
};

}  // namespace

int mkdir_applet(int /*argc*/, char **argv)
{
    const char *mode_text = nullptr;
    // mode_text is filled in only by -m, so it is read only under OPT_MODE; without it the mode
    // stays MKDIR_DEFAULT_MODE.
    const OptionMask opts = opt_parse_with_longopts(argv, OPTIONS, LONG_OPTIONS, &mode_text);
    argv += optind;
    if (!*argv)
        applet_print_usage_exit();

    uint32_t mode = MKDIR_DEFAULT_MODE;
    if (opts & OPT_MODE) {
        mode = mode_parse_spec(mode_text, 0777);
        if (mode == MODE_INVALID)
            msg_die("invalid mode '%s'", mode_text);
    }
    uint32_t flags = 0;
    if (opts & OPT_PARENTS)
        flags |= MKDIR_PARENTS;
    if (opts & OPT_VERBOSE)
        flags |= MKDIR_VERBOSE;

    int status = 0;
    for (; *argv; argv++) {
        if (path_create_directory(*argv, mode, flags) != 0)
            status = 1;
    }
    return status;
}
