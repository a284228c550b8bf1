// truncate: set the size of files, creating them unless -c.  May run
// inside the caller's process: no exit, no state kept, every descriptor
// closed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "messages.h"
#include "numbers.h"
#include "options.h"

namespace {

// Parses a single size before touching any file, then opens each operand in turn and sets its
// length. A file that fails is reported and the loop goes on, with the failure kept in the exit
// status.
constexpr char OPTIONS[] = "^cs:" "\0" "s:-1";
enum : OptionMask {
    OPT_NO_CREATE = opt_bit(OPTIONS, 'c'),
    OPT_SIZE = opt_bit(OPTIONS, 's'),
};

constexpr UnitSuffix SIZE_SUFFIXES[] = {
    {"kB", 1000}, {"kD", 1000}, {"k", 1024},
    {"KB", 1000}, {"KD", 1000}, {"K", 1024},
    {"MB", 1000000}, {"MD", 1000000}, {"M", 1048576},
    {"GB", 1000000000}, {"GD", 1000000000}, {"G", 1073741824},
    {"", 0},
};

}  // namespace

int truncate_applet(int /*argc*/, char **argv)
{
    const char *size_text = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &size_text);
    argv += optind;

    const off_t size = off_t(num_parse_u64_range_sfx_or_die(size_text, 0, INT64_MAX,
                                                             SIZE_SUFFIXES));
    // Without O_TRUNC, existing bytes below the new size survive. O_NONBLOCK makes opening a FIFO
    // that has no reader fail at once instead of hanging.
    const int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | ((opts & OPT_NO_CREATE) ? 0 : O_CREAT);

    int status = 0;
    for (; *argv; argv++) {
        const int fd = open(*argv, flags, 0666);
        if (fd < 0) {
            // Under -c a missing file is no error, so the status stays as it was.
            if (errno == ENOENT && (opts & OPT_NO_CREATE))
                continue;
            msg_print_error_errno("%s: open", *argv);
            status = 1;
            continue;
        }
        // Growing a file fills the new part with zero bytes. A failure still falls through to the
        // close.
        if (ftruncate(fd, size) != 0) {
            msg_print_error_errno("%s: truncate", *argv);
            status = 1;
        }
        close(fd);
    }
    return status;
}
