// mknod: make a FIFO or a character or block device node.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "applet.h"
#include "messages.h"
#include "modes.h"
#include "numbers.h"
#include "options.h"

namespace {

// The largest numbers the kernel's device-number encoding holds.
constexpr uint32_t MAJOR_MAX = 0xfff;
constexpr uint32_t MINOR_MAX = 0xfffff;

}  // namespace

int mknod_applet(int /*argc*/, char **argv)
{
    const char *mode_text = nullptr;
    const OptionMask opts = opt_parse_argv(argv, "m:", &mode_text);
    argv += optind;

    mode_t mode = 0666;
    // -m is the only option, so any bit set here means mode_text was given.
    if (opts) {
        const uint32_t parsed = mode_parse_spec(mode_text, 0666);
        if (parsed == MODE_INVALID)
            msg_die("invalid mode '%s'", mode_text);
        mode = mode_t(parsed);
    }

    // NAME TYPE, and MAJOR MINOR for a device.
    int operands = 0;
    // The count must come before argv[1] is looked at, since with fewer than two operands there is
    // no type to read.
    while (argv[operands])
        operands++;
    if (operands < 2)
        applet_print_usage_exit();
    mode_t type;
    // Only the first letter counts, so "pipe" works like "p"; u is another name for c.
    switch (argv[1][0]) {
    case 'p':
        type = S_IFIFO;
        break;
    case 'c':
    case 'u':
        type = S_IFCHR;
        break;
    case 'b':
        type = S_IFBLK;
        break;
    default:
        applet_print_usage_exit();
    }
    dev_t device = 0;
    // A FIFO has no device number: it takes exactly two operands and device stays 0.
    if (type == S_IFIFO) {
        if (operands != 2)
            applet_print_usage_exit();
    } else {
        if (operands != 4)
            applet_print_usage_exit();
        const uint32_t major_number = num_parse_u32_range_or_die(argv[2], 0, MAJOR_MAX);
        const uint32_t minor_number = num_parse_u32_range_or_die(argv[3], 0, MINOR_MAX);
        device = makedev(major_number, minor_number);
    }

    // Without -m the umask still applies, so 0666 under umask 022 gives 0644.
    if (opts)
        umask(0);
    // The file type and the permission bits share one argument, hence the OR.
    if (mknod(argv[0], type | mode, device) != 0)
        msg_die_errno_text(argv[0]);
    return 0;
}
