// basename: strip the directory part (and optionally a suffix) of names.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^+as:" "\0" "-1";
enum : OptionMask { OPT_ALL = opt_bit(OPTIONS, 'a'), OPT_SUFFIX = opt_bit(OPTIONS, 's') };

// Writes the last component of name, less suffix when suffix is shorter
// than it and ends it, with a newline in one write.  0, or 1 when the
// write failed.
int print_base_name(const char *name, const char *suffix)
{
    // The name belongs to the caller (we may run inside its process), so
    // the stripping happens on a copy with room for the newline.
    const size_t len = strlen(name);
    char *copy = static_cast<char *>(mem_alloc_or_die(len + 2));
    memcpy(copy, name, len + 1);
    char *base = path_last_component_stripped(copy);
    if (suffix) {
        char *at = str_at_suffix(base, suffix);
        if (at && at != base)
            *at = '\0';
    }
    size_t n = strlen(base);
    base[n] = '\n';
    int status = 0;
    if (fd_write_all(STDOUT_FILENO, base, n + 1) != ssize_t(n + 1)) {
        msg_print_error_errno_text("standard output");
        status = 1;
    }
    free(copy);
    return status;
}

}  // namespace

int basename_applet(int /*argc*/, char **argv)
{
    const char *suffix = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &suffix);
    argv += optind;

    if (!(opts & (OPT_ALL | OPT_SUFFIX))) {
        // basename NAME [SUFFIX]
        if (argv[1]) {
            if (argv[2])
                applet_print_usage_exit();
            suffix = argv[1];
        }
        return print_base_name(argv[0], suffix);
    }
    for (; *argv; argv++) {
        if (print_base_name(*argv, suffix) != 0)
            return 1;
    }
    return 0;
}
