// last: the login history in the wtmp file, newest first.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "fdio.h"
#include "login.h"
#include "messages.h"
#include "options.h"
#include "wrappers.h"

namespace {

// The type last gives a shutdown record; it shows nothing.
constexpr int16_t SHUTDOWN_RECORD = 254;
// A record that is not shown at all.
constexpr int16_t SKIPPED_RECORD = -1;

// A record's text field as a C string (the field need not end with a NUL).
template <size_t N>
void field_text(char (&out)[N + 1], const char (&field)[N])
{
    const size_t n = strnlen(field, N);
    memcpy(out, field, n);
    out[n] = '\0';
}

// What the record stands for: its type after the special lines and
// names, or SKIPPED_RECORD.
int16_t record_kind(const LoginRecord &record, const char *user, const char *line)
{
    if (strcmp(line, "~") == 0) {
        if (strcmp(user, "runlevel") == 0)
            return UTMP_RUN_LEVEL;
        if (strcmp(user, "reboot") == 0)
            return UTMP_BOOT_TIME;
        if (strcmp(user, "shutdown") == 0)
            return SHUTDOWN_RECORD;
        return record.type;
    }
    if (!user[0] || strcmp(user, "LOGIN") == 0)
        return SKIPPED_RECORD;
    int16_t type = record.type;
    if (type != UTMP_DEAD_PROCESS && line[0])
        type = UTMP_USER_PROCESS;
    if (strcmp(user, "date") == 0) {
        if (strcmp(line, "|") == 0)
            type = UTMP_NEW_TIME;
        else if (strcmp(line, "{") == 0)
            type = UTMP_OLD_TIME;
    }
    return type;
}

}  // namespace

int last_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "^" "\0" "=0");
    const int fd = fd_open_or_die(wtmp_file_path(), O_RDONLY | O_CLOEXEC);
    printf("%-10s %-14s %-18s %-12.12s %s\n", "USER", "TTY", "HOST", "LOGIN", "TIME");

    off_t position = fd_seek_or_die(fd, 0, SEEK_END);
    position -= position % off_t(sizeof(LoginRecord));
    while (position > 0) {
        position -= off_t(sizeof(LoginRecord));
        LoginRecord record;
        if (pread(fd, &record, sizeof(record), position) != ssize_t(sizeof(record)))
            msg_die_text("short read");

        char user[sizeof(record.user) + 1];
        char line[sizeof(record.line) + 1];
        char host[sizeof(record.host) + 1];
        field_text(user, record.user);
        field_text(line, record.line);
        field_text(host, record.host);
        switch (record_kind(record, user, line)) {
        case SKIPPED_RECORD:
        case UTMP_RUN_LEVEL:
        case UTMP_OLD_TIME:
        case UTMP_NEW_TIME:
        case SHUTDOWN_RECORD:
            continue;
        case UTMP_BOOT_TIME:
            strcpy(line, "system boot");
            break;
        default:
            break;
        }
        const time_t login_time = record.time.seconds;
        char when[32];
        if (!ctime_r(&login_time, when))
            strcpy(when, "????????????????????????");
        printf("%-10s %-14s %-18s %-12.12s\n", user, line, host, when + 4);
    }
    close(fd);
    msg_flush_stdout_exit(0);
}
