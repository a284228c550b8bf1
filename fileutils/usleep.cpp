// usleep: pause for a number of microseconds.
#include <unistd.h>

#include "core/applet.h"
#include "core/numbers.h"

int usleep_applet(int, char **argv)
{
    if (!argv[1])
        applet_print_usage_exit();
    // usleep(3) takes more than a second's worth in one call.
    usleep(num_parse_u32_or_die(argv[1]));
    return 0;
}
