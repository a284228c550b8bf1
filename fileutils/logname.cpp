// logname: the name the session logged in with.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fdio.h"
#include "login.h"
#include "messages.h"
#include "options.h"
#include "strutil.h"
#include "userdb.h"

namespace {

constexpr size_t LOGIN_NAME_ROOM = 64;  // 63 characters and the terminator

// The session's login uid as the kernel keeps it; false when it was never
// set (or cannot be read).
bool session_login_uid(uid_t *uid)
{
    char text[16];
    const ssize_t n = file_read_into_buffer("/proc/self/loginuid", text, sizeof(text) - 1);
    if (n <= 0)
        return false;
    text[n] = '\0';
    char *end;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno || end == text || value >= 0xFFFFFFFFull)
        return false;
    *uid = uid_t(value);
    return true;
}

// The user utmp records on the terminal of standard input.  0, or an
// errno value.
int login_name_from_utmp(char *name)
{
    char *terminal = nullptr;
    char path[128];
    if (ttyname_r(STDIN_FILENO, path, sizeof(path)) != 0)
        return errno;
    terminal = path_skip_dev_prefix(path);

    const int fd = open(utmp_file_path(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = ENOENT;
    LoginRecord record;
    while (utmp_read_record(fd, &record) > 0) {
        if (record.type != UTMP_USER_PROCESS || !record.user[0] ||
            strncmp(record.line, terminal, sizeof(record.line)) != 0)
            continue;
        // The field need not end with a NUL when the name fills it.
        const size_t length = strnlen(record.user, sizeof(record.user));
        memcpy(name, record.user, length);
        name[length] = '\0';
        error = 0;
        break;
    }
    close(fd);
    return error;
}

// The login name of the session into name: the user the kernel's audit
// session belongs to when it has one, else the one utmp records on this
// terminal.  0, or an errno value.
int session_login_name(char *name)
{
    uid_t uid;
    if (!session_login_uid(&uid))
        return login_name_from_utmp(name);
    const char *found = pw_user_name_of_uid(uid);
    if (!found)
        return ENOENT;
    if (strlen(found) >= LOGIN_NAME_ROOM)
        return ERANGE;
    strcpy(name, found);
    return 0;
}

}  // namespace

int logname_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "^" "\0" "=0");
    char name[LOGIN_NAME_ROOM];
    const int error = session_login_name(name);
    if (error) {
        errno = error;
        msg_die_errno_text("getlogin");
    }
    puts(name);
    return fflush(nullptr);
}
