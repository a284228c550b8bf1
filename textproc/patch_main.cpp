// patch: the options and operands; the work is patch_run's (patch.cpp).
#include <unistd.h>

#include <cstdio>

#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "patch.h"
#include "wrappers.h"

namespace {

// Turns the command line into a PatchRequest and hands it to patch_run together with standard
// input. One parse over the option string and the long-option table yields a bit mask that fills
// the request. The operands are looked at afterwards, because the second one overrides the diff
// named by -i.
constexpr char PATCH_LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("reverse", "R")
    OPT_LONG_NO_ARG("unified", "u")
    OPT_LONG_REQ_ARG("strip", "p")
    OPT_LONG_REQ_ARG("input", "i")
    OPT_LONG_NO_ARG("forward", "N")
    OPT_LONG_NO_ARG("remove-empty-files", "E")
    OPT_LONG_NO_ARG("force", "f")
    OPT_LONG_NO_ARG("dry-run", "\xf0")
    OPT_LONG_REQ_ARG("get", "\xf1")
    OPT_LONG_NO_ARG("backup-if-mismatch", "\xf2")
    OPT_LONG_NO_ARG("no-backup-if-mismatch", "\xf3");

constexpr char OPTIONS[] = "^Rup:+i:NEfg" "\0" "?2";
enum : OptionMask {
    OPT_REVERSE = opt_bit(OPTIONS, 'R'),                       // -R
    OPT_UNIFIED = opt_bit(OPTIONS, 'u'),                       // -u
    OPT_STRIP = opt_bit(OPTIONS, 'p'),                         // -p N
    OPT_INPUT = opt_bit(OPTIONS, 'i'),                         // -i DIFF
    OPT_FORWARD = opt_bit(OPTIONS, 'N'),                       // -N
    OPT_REMOVE_EMPTY = opt_bit(OPTIONS, 'E'),                  // -E
    OPT_FORCE = opt_bit(OPTIONS, 'f'),                         // -f
    OPT_GET = opt_bit(OPTIONS, 'g'),                           // -g
    // No short letter exists for this one, so its bit is found through the long table; 0xf0 must
    // match the value there.
    OPT_DRY_RUN = opt_bit(OPTIONS, 0xf0, PATCH_LONG_OPTIONS),  // --dry-run
};

}  // namespace

int patch_applet(int /*argc*/, char **argv)
{
    const char *patch_file = nullptr;
    int strip = 0;
    // The result pointers follow the order of the argument-taking options in OPTIONS: p, then i.
    const OptionMask opts = opt_parse_with_longopts(argv, OPTIONS, PATCH_LONG_OPTIONS,
                                                    &strip, &patch_file, nullptr);
    PatchRequest request;
    request.reverse = opts & OPT_REVERSE;
    request.forward = opts & OPT_FORWARD;
    request.remove_empty = opts & OPT_REMOVE_EMPTY;
    request.dry_run = opts & OPT_DRY_RUN;
    // Without -p the request keeps its own default, so -p0 stays distinct from no -p.
    if (opts & OPT_STRIP)
        request.strip = strip;
    argv += optind;
    if (argv[0]) {
        request.orig_file = argv[0];
        if (argv[1])
            patch_file = argv[1];
    }
    // Must precede any read of stdin, which then delivers the chosen diff.
    if (patch_file)
        fd_move_or_die(fd_open_input_or_die(patch_file), STDIN_FILENO);
    msg_flush_stdout_exit(patch_run(stdin, request));
}
