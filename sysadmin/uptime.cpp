// uptime: the time, how long the system has been up, users and load.
#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "login.h"
#include "messages.h"
#include "options.h"

namespace {

constexpr char OPTIONS[] = "s";
constexpr OptionMask OPT_SINCE = opt_bit(OPTIONS, 's');  // -s

// An unreadable login file counts as zero users, so uptime still prints the rest of its line.
unsigned count_logged_in_users()
{
    unsigned users = 0;
    const int fd = open(utmp_file_path(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    LoginRecord record;
    while (utmp_read_record(fd, &record) > 0) {
        if (record.type == UTMP_USER_PROCESS && record.user[0])
            users++;
    }
    close(fd);
    return users;
}

// A 16.16 fixed-point load average as "%u.%02u".
void print_load(unsigned long load, const char *after)
{
    // For 98304 the whole part is 98304 >> 16 = 1 and the fraction is 32768 * 100 >> 16 = 50,
    // giving "1.50". Digits are cut off, not rounded.
    const unsigned whole = unsigned(load >> SI_LOAD_SHIFT);
    const unsigned hundredths = unsigned(((load & ((1u << SI_LOAD_SHIFT) - 1)) * 100) >> SI_LOAD_SHIFT);
    printf("%u.%02u%s", whole, hundredths, after);
}

}  // namespace

int uptime_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);

    struct sysinfo info;
    if (sysinfo(&info) != 0)
        msg_die_errno_text("sysinfo");
    const time_t now = time(nullptr);
    const uint64_t up = info.uptime > 0 ? uint64_t(info.uptime) : 0;

    struct tm tm;
    if (opts & OPT_SINCE) {
        // The kernel reports elapsed seconds, so the boot moment is derived by subtracting them
        // from the current clock.
        const time_t boot = now - time_t(up);
        localtime_r(&boot, &tm);
        printf("%04u-%02u-%02u %02u:%02u:%02u\n", unsigned(tm.tm_year + 1900),
               unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday), unsigned(tm.tm_hour),
               unsigned(tm.tm_min), unsigned(tm.tm_sec));
        msg_flush_stdout_exit(0);
    }

    localtime_r(&now, &tm);
    printf(" %02u:%02u:%02u up ", unsigned(tm.tm_hour), unsigned(tm.tm_min),
           unsigned(tm.tm_sec));
    // At 90061 seconds days is 1, hours is 25 % 24 = 1 and minutes is 1501 % 60 = 1, which prints
    // "1 day,  1:01".
    if (up > 86399) {
        const unsigned days = unsigned(up / 86400);
        printf("%u day%s, ", days, days == 1 ? "" : "s");
    }
    const unsigned hours = unsigned(up / 3600 % 24);
    const unsigned minutes = unsigned(up / 60 % 60);
    // The hour within the day decides the form, so two days and five minutes reads "2 days, 5
    // min".
    if (hours)
        printf("%2u:%02u", hours, minutes);
    else
        printf("%u min", minutes);
    printf(",  %u users,  load average: ", count_logged_in_users());
    // The kernel's order is kept: averages over 1, 5 and 15 minutes.
    print_load(info.loads[0], ", ");
    print_load(info.loads[1], ", ");
    print_load(info.loads[2], "\n");
    msg_flush_stdout_exit(0);
}
