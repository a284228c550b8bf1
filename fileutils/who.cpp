// who and w: the login sessions the utmp file records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "login.h"
#include "messages.h"
#include "options.h"

namespace {

// Prints one line for each utmp record that passes the filters, for both who and w. who_applet
// reads the records in turn, has idle_text derive the idle column from the terminal's last access
// time, and formats the rest itself. If the utmp file cannot be opened, no sessions are listed and
// the status is still 0.
constexpr char OPTIONS[] = "^aH" "\0" "=0";
enum : OptionMask { OPT_ALL = opt_bit(OPTIONS, 'a'), OPT_HEADERS = opt_bit(OPTIONS, 'H') };

constexpr int USER_WIDTH = int(sizeof(LoginRecord::user));
constexpr int LINE_WIDTH = int(sizeof(LoginRecord::line));
constexpr int HOST_WIDTH = int(sizeof(LoginRecord::host));
constexpr int64_t ONE_DAY = 86400;

// How long the terminal of record has been idle: "old" from a day on,
// hours and minutes below, "?" when the terminal cannot be examined.
void idle_text(const LoginRecord &record, time_t now, char out[8])
{
    // This sizeof counts the NUL, so a line field filled to its full width still fits. Such a
    // field has no NUL of its own, hence strnlen.
    char path[sizeof("/dev/") + LINE_WIDTH];
    const int length = int(strnlen(record.line, LINE_WIDTH));
    snprintf(path, sizeof(path), "%s%.*s", record.line[0] == '/' ? "" : "/dev/", length,
             record.line);
    struct stat st;
    if (stat(path, &st) != 0) {
        strcpy(out, "?");
        return;
    }
    const int64_t idle = int64_t(now) - int64_t(st.st_atime);
    // An access time later than now makes idle negative and also shows as "old". An idle of 5430
    // seconds prints as 01:30.
    if (idle >= ONE_DAY || idle < 0)
        strcpy(out, "old");
    else
        snprintf(out, 8, "%02d:%02d", int(idle / 3600), int(idle / 60 % 60));
}

}  // namespace

int who_applet(int /*argc*/, char **argv)
{
    const bool is_w = strcmp(g_rt.applet_name, "w") == 0;
    const OptionMask opts =
        is_w ? opt_parse_argv(argv, "^" "\0" "=0") : opt_parse_argv(argv, OPTIONS);

    if (is_w || (opts & OPT_HEADERS))
        puts("USER\t\tTTY\t\tIDLE\tTIME\t\t HOST");

    const time_t now = time(nullptr);
    const int fd = open(utmp_file_path(), O_RDONLY | O_CLOEXEC);
    LoginRecord record;
    while (fd >= 0 && utmp_read_record(fd, &record) > 0) {
        if (!record.user[0])
            continue;
        if (!(opts & OPT_ALL) && record.type != UTMP_USER_PROCESS)
            continue;
        char idle[8];
        idle_text(record, now, idle);
        const time_t login_time = record.time.seconds;
        char when[32];
        if (!ctime_r(&login_time, when))
            strcpy(when, "????????????????????????");
        // From "Thu Jan  1 00:00:00 1970", when + 4 drops the weekday and the 16 characters end
        // before the year.
        printf("%-15.*s %-15.*s %-7s %-16.16s %.*s\n", USER_WIDTH, record.user, LINE_WIDTH,
               record.line, idle, when + 4, HOST_WIDTH, record.host);
    }
    if (fd >= 0)
        close(fd);
    msg_flush_stdout_exit(0);
}
