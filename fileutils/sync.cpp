// sync: write out everything the kernel holds, or only what belongs to
// the named files (or their file systems).  May run inside the caller's
// process: no exit, no state kept, every descriptor closed.
#include <fcntl.h>
#include <unistd.h>

#include "messages.h"
#include "options.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^df" "\0" "d--f:f--d";
enum : OptionMask {
    OPT_DATA_ONLY = opt_bit(OPTIONS, 'd'),    // -d: fdatasync
    OPT_FILE_SYSTEM = opt_bit(OPTIONS, 'f'),  // -f: syncfs
};

}  // namespace

int sync_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    argv += optind;

    if (!*argv) {
        sync();
        return 0;
    }
    int status = 0;
    for (; *argv; argv++) {
        const int fd = fd_open_with_warning(*argv, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            status = 1;
            continue;
        }
        const int r = (opts & OPT_FILE_SYSTEM) ? syncfs(fd)
                      : (opts & OPT_DATA_ONLY) ? fdatasync(fd)
                                               : fsync(fd);
        if (r != 0) {
            msg_print_error_errno_text(*argv);
            status = 1;
        }
        close(fd);
    }
    return status;
}
