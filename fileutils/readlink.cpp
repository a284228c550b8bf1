// readlink: print the target of a symbolic link, or (-f) the canonical
// absolute name of a path.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "messages.h"
#include "options.h"
#include "strutil.h"

namespace {

constexpr char OPTIONS[] = "^nfvsq" "\0" "=1";
enum : OptionMask {
    OPT_NO_NEWLINE = opt_bit(OPTIONS, 'n'),
    OPT_CANONICAL = opt_bit(OPTIONS, 'f'),
    OPT_VERBOSE = opt_bit(OPTIONS, 'v'),
    // -s and -q (silent, the default) are accepted and change nothing.
};

}  // namespace

int readlink_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    const char *name = argv[optind];

    // Failures to find the name are silent unless -v asks for them; a
    // failing write of the result is still reported.
    const uint32_t output_mode = g_rt.output_mode;
    if (!(opts & OPT_VERBOSE))
        g_rt.output_mode = 0;

    char *result;
    if (opts & OPT_CANONICAL) {
        result = path_resolve_missing_ok(name);
        if (!result)
            msg_print_error_errno("%s", name);
    } else {
        result = path_read_link_with_warning(name);
    }
    g_rt.output_mode = output_mode;
    if (!result)
        return 1;

    int status = 0;
    if (dprintf(STDOUT_FILENO, "%s%s", result, opts & OPT_NO_NEWLINE ? "" : "\n") < 0) {
        msg_print_error_errno_text("standard output");
        status = 1;
    }
    free(result);
    return status;
}
