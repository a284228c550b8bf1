// sleep: pause for the sum of the durations given, or forever for "inf".
#include <strings.h>
#include <unistd.h>

#include <climits>

#include "core/applet.h"
#include "core/dates.h"
#include "core/options.h"

int sleep_applet(int, char **argv)
{
    char **args = opt_args_after_dashdash(argv);
    if (!args[0])
        applet_print_usage_exit();

    if (strncasecmp(args[0], "inf", 3) == 0) {
        for (;;)
            sleep(INT_MAX);
    }

    double total = 0;
    for (; *args; args++)
        total += time_duration_from_text_or_die(*args);
    time_sleep_fractional_seconds(total);
    return 0;
}
