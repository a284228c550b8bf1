// uname: the kernel's system name fields, always in their fixed order.
#include <getopt.h>
#include <sys/utsname.h>

#include <cstdio>

#include "core/applet.h"
#include "core/messages.h"
#include "core/options.h"

namespace {

// Option bits double as field selectors: kernel name, node name, release,
// version, machine, processor, hardware platform, operating system.
constexpr char OPTIONS[] = "snrvmpioa";
constexpr unsigned FIELD_COUNT = 8;
constexpr OptionMask OPT_KERNEL_NAME = opt_bit(OPTIONS, 's');
constexpr OptionMask OPT_ALL = opt_bit(OPTIONS, 'a');
constexpr OptionMask ALL_FIELDS = OPT_ALL - 1;
static_assert(OPT_KERNEL_NAME == 1 && OPT_ALL == 1u << FIELD_COUNT,
              "the field letters come first, in the order the fields are printed");

}  // namespace

int uname_applet(int, char **argv)
{
    static const char long_options[] =
        OPT_LONG_NO_ARG("all", "a")
        OPT_LONG_NO_ARG("kernel-name", "s")
        OPT_LONG_NO_ARG("nodename", "n")
        OPT_LONG_NO_ARG("kernel-release", "r")
        OPT_LONG_NO_ARG("release", "r")
        OPT_LONG_NO_ARG("kernel-version", "v")
        OPT_LONG_NO_ARG("machine", "m")
        OPT_LONG_NO_ARG("processor", "p")
        OPT_LONG_NO_ARG("hardware-platform", "i")
        OPT_LONG_NO_ARG("operating-system", "o");
    OptionMask opts = opt_parse_with_longopts(argv, OPTIONS, long_options);
    if (argv[optind])
        applet_print_usage_exit();

    struct utsname name;
    if (uname(&name) != 0)
        msg_die_errno_text("uname");
    // Under -a the two fields the kernel does not know are left out.
    const char *unknown = (opts & OPT_ALL) ? "" : "unknown";
    const char *const fields[FIELD_COUNT] = {
        name.sysname, name.nodename, name.release, name.version,
        name.machine, unknown, unknown, "GNU/Linux",
    };

    if (opts & OPT_ALL)
        opts = ALL_FIELDS;
    else if (opts == 0)
        opts = OPT_KERNEL_NAME;
    const char *separator = "";
    for (unsigned i = 0; i < FIELD_COUNT; i++) {
        if ((opts & (1u << i)) && fields[i][0]) {
            printf("%s%s", separator, fields[i]);
            separator = " ";
        }
    }
    putchar('\n');
    msg_flush_stdout_terminate_ok();
}
