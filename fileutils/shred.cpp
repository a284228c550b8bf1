// shred: overwrite files with random data (and zeros), then optionally
// remove them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^fuzn:+vxs:" "\0" "-1";
enum : OptionMask {
    OPT_FORCE = opt_bit(OPTIONS, 'f'),
    OPT_REMOVE = opt_bit(OPTIONS, 'u'),
    OPT_ZERO = opt_bit(OPTIONS, 'z'),
    OPT_PASSES = opt_bit(OPTIONS, 'n'),
    OPT_VERBOSE = opt_bit(OPTIONS, 'v'),  // accepted without effect
    OPT_EXACT = opt_bit(OPTIONS, 'x'),    // accepted without effect
    OPT_SIZE = opt_bit(OPTIONS, 's'),
};

// One pass: size bytes from source over the file from its start, pushed
// to the disk.  False (with a message) when the data may not have reached
// it; a file that cannot be synced at all (EINVAL) is no failure.
bool overwrite_pass(int source, int fd, int64_t size, const char *file)
{
    fd_copy_exact_or_die(source, fd, size);
    if (fdatasync(fd) != 0 && errno != EINVAL) {
        msg_print_error_errno("can't sync '%s'", file);
        return false;
    }
    fd_seek_or_die(fd, 0, SEEK_SET);
    return true;
}

}  // namespace

int shred_applet(int /*argc*/, char **argv)
{
    int passes = 3;
    const char *size_text = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &passes, &size_text);
    argv += optind;

    int64_t fixed_size = -1;
    if (opts & OPT_SIZE) {
        fixed_size = num_parse_i64_errno(size_text, nullptr, 0);
        if (errno != 0 || fixed_size < 0)
            applet_print_usage_exit();
    }

    const int zero_fd = fd_open_or_die("/dev/zero", O_RDONLY);
    const int random_fd = passes > 0 ? fd_open_or_die("/dev/urandom", O_RDONLY) : -1;

    int status = 0;
    for (; *argv; argv++) {
        const char *file = *argv;
        int fd = open(file, O_WRONLY);
        if (fd < 0 && (opts & OPT_FORCE))
            chmod(file, 0666);
        if (fd < 0)
            fd = fd_open_with_warning(file, O_WRONLY);
        if (fd < 0) {
            status = 1;
            continue;
        }
        int64_t size = fixed_size;
        if (size < 0) {
            struct stat st;
            fd_stat_or_die(fd, &st, file);
            size = st.st_size;
        }
        bool done = true;
        for (int i = 0; i < passes && done; i++)
            done = overwrite_pass(random_fd, fd, size, file);
        if (done && (opts & OPT_ZERO))
            done = overwrite_pass(zero_fd, fd, size, file);
        if (!done) {
            // Not removed: the file may still hold its data.
            status = 1;
        } else if (opts & OPT_REMOVE) {
            if (ftruncate(fd, 0) != 0 || unlink(file) != 0) {
                msg_print_error_errno("can't remove file '%s'", file);
                status = 1;
            }
        }
        close(fd);
    }
    return status;
}
