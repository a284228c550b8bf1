// mkfifo: make named pipes.
#include <sys/stat.h>
#include <unistd.h>

#include "applet.h"
#include "messages.h"
#include "modes.h"
#include "options.h"

// Makes one FIFO per operand with a mode settled beforehand: 0666 less the umask by default (0644
// under umask 022), or the -m mode with the umask cleared. A name that fails is reported and sets
// the status to 1, and the rest are still made.
int mkfifo_applet(int /*argc*/, char **argv)
{
    const char *mode_text = nullptr;
    const OptionMask opts = opt_parse_argv(argv, "m:", &mode_text);
    argv += optind;
    if (!*argv)
        applet_print_usage_exit();

    mode_t mode = 0666;
    if (opts) {
        const uint32_t parsed = mode_parse_spec(mode_text, 0666);
        if (parsed == MODE_INVALID)
            msg_die("invalid mode '%s'", mode_text);
        mode = mode_t(parsed);
        // The mode asked for is the mode the pipes get.
        umask(0);
    }

    int status = 0;
    for (; *argv; argv++) {
        if (mkfifo(*argv, mode) != 0) {
            msg_print_error_errno_text(*argv);
            status = 1;
        }
    }
    return status;
}
