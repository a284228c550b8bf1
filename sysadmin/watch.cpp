// watch: run a command again and again, showing its output under a header.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dates.h"
#include "messages.h"
#include "options.h"
#include "tty.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^+dtn:" "\0" "-1";
enum : OptionMask { OPT_DIFFERENCES = opt_bit(OPTIONS, 'd'), OPT_NO_TITLE = opt_bit(OPTIONS, 't'), OPT_INTERVAL = opt_bit(OPTIONS, 'n') };

// "Every 2.0s: COMMAND" padded to the width, with the local time over its
// last 20 columns when the terminal is wide enough for it.
std::string make_header(double period, int width, const std::string &command)
{
    char *text = str_format_alloc_or_die("Every %.1fs: %-*s", period, width, command.c_str());
    std::string header(text);
    free(text);
    if (width > 20) {
        char stamp[20];
        time_format_ymd_hms(stamp, sizeof stamp, nullptr);
        header.resize(size_t(width - 20));
        header += stamp;
    }
    return header;
}

}  // namespace

int watch_applet(int /*argc*/, char **argv)
{
    const char *interval_text = "2";
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &interval_text);
    const double period = time_duration_from_text_or_die(interval_text);

    std::string command;
    for (char **word = argv + optind; *word; word++) {
        if (!command.empty())
            command += ' ';
        command += *word;
    }

    int last_width = -1;
    std::string header;
    for (;;) {
        fputs("\033[H\033[J", stdout);
        if (!(opts & OPT_NO_TITLE)) {
            const int width = tty_get_width(2);
            if (width != last_width || width > 20) {
                // The time in it changes every round.
                header = make_header(period, width, command);
                last_width = width;
            }
            printf("%s\n\n", header.c_str());
        }
        // With nobody left to read the output, stop rather than go on.
        if (fflush(stdout) != 0 || ferror(stdout))
            msg_die_errno_text("standard output");
        stdio_flush_every_stream();
        if (system(command.c_str()) != 0) {
            // The command's own status does not matter here.
        }
        time_sleep_fractional_seconds(period);
    }
}
