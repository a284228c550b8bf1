// ts: prefix every line of standard input with a time stamp.
#include <unistd.h>

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Reads standard input line by line, takes the clock after each read and prints the formatted time
// before the line. With -i or -s the time shown is a difference, formatted through the same
// localtime and strftime path as a clock time.
constexpr char OPTIONS[] = "^is" "\0" "?1";
enum : OptionMask { OPT_INCREMENTAL = opt_bit(OPTIONS, 'i'), OPT_SINCE_START = opt_bit(OPTIONS, 's') };

}  // namespace

int ts_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    const bool relative = opts & (OPT_INCREMENTAL | OPT_SINCE_START);

    struct timeval start{};
    if (relative) {
        // Differences are broken down as times of day in UTC, so 75
        // seconds read 00:01:15.
        env_set_or_die("TZ", "UTC0");
        tzset();
        gettimeofday(&start, nullptr);
    }

    // A private copy, because the format may be edited in place below.
    char *format = str_dup_or_die(argv[optind] ? argv[optind]
                                  : relative     ? "%H:%M:%S"
                                                 : "%b %d %H:%M:%S");
    bool micro = false;
    const size_t length = strlen(format);
    if (length >= 3 && format[length - 3] == '%' && format[length - 2] == '.' &&
        (format[length - 1] == 'S' || format[length - 1] == 's')) {
        // A trailing "%.S" is cut to "%S", so "%H:%M:%.S" becomes "%H:%M:%S". Only the end of the
        // format qualifies, since the microseconds are printed after the whole stamp.
        format[length - 2] = format[length - 1];
        format[length - 1] = '\0';
        micro = true;
    }

    struct timeval previous = start;
    while (char *line = stdio_read_line_keep_newline(stdin)) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        struct timeval shown = now;
        if (relative) {
            // -s wins when both options are given. Under -i the first line is measured from the
            // program's start.
            const struct timeval &from = (opts & OPT_SINCE_START) ? start : previous;
            shown.tv_sec = now.tv_sec - from.tv_sec;
            shown.tv_usec = now.tv_usec - from.tv_usec;
            // Borrows a second: 5.100000 minus 3.900000 gives 2 and -800000, which becomes 1 and
            // 200000.
            if (shown.tv_usec < 0) {
                shown.tv_usec += 1000000;
                shown.tv_sec--;
            }
            // Must follow the subtraction, as from may refer to previous.
            previous = now;
        }
        const time_t seconds = shown.tv_sec;
        char stamp[1024];
        stamp[0] = '\0';
        if (const struct tm *tm = localtime(&seconds))
            strftime(stamp, sizeof stamp, format, tm);
        if (micro)
            printf("%s.%06u %s", stamp, unsigned(shown.tv_usec), line);
        else
            printf("%s %s", stamp, line);
        free(line);
    }
    // errno still tells why the last read failed.
    if (ferror(stdin))
        msg_die_errno_text("read error");
    free(format);
    msg_flush_stdout_terminate_ok();
}
