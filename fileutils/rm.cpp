// rm: remove files and, with -r, directory trees.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "messages.h"
#include "options.h"
#include "strutil.h"
#include "treewalk.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^fiRrv" "\0" "f-i:i-f";
enum : OptionMask {
    OPT_f = opt_bit(OPTIONS, 'f'),
    OPT_i = opt_bit(OPTIONS, 'i'),
    OPT_R = opt_bit(OPTIONS, 'R'),
    OPT_r = opt_bit(OPTIONS, 'r'),
    OPT_v = opt_bit(OPTIONS, 'v'),
};

// 0, or 1 when the operand (or something below it) stayed.
int remove_operand(const char *operand, uint32_t flags)
{
    char *stripped = str_dup_or_die(operand);
    const char *last = path_last_component_stripped(stripped);
    int status = 0;
    if (strcmp(last, ".") == 0 || strcmp(last, "..") == 0) {
        msg_print_error("can't remove '.' or '..'");
        status = 1;
    } else {
        // "link/" would make the kernel follow the link, and the tree it
        // leads to would be emptied; what the operand names is the link.
        struct stat st;
        const bool link_with_slash =
            strcmp(stripped, operand) != 0 && lstat(stripped, &st) == 0 && S_ISLNK(st.st_mode);
        if (path_remove_with_prompts(link_with_slash ? stripped : operand, flags) != 0)
            status = 1;
    }
    free(stripped);
    return status;
}

}  // namespace

int rm_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    argv += optind;
    if (!*argv) {
        if (opts & OPT_f)
            return 0;
        applet_print_usage_exit();
    }

    uint32_t flags = 0;
    if (opts & OPT_f)
        flags |= REMOVE_FORCE;
    if (opts & OPT_i)
        flags |= REMOVE_INTERACTIVE;
    if (opts & (OPT_R | OPT_r))
        flags |= REMOVE_RECURSIVE;
    if (opts & OPT_v)
        flags |= REMOVE_VERBOSE;

    int status = 0;
    for (; *argv; argv++)
        status |= remove_operand(*argv, flags);
    return status;
}
