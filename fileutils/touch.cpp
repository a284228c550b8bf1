// touch: set the access and modification times of files, creating the
// files that do not exist.  May run inside the caller's process: no exit,
// no state kept, every descriptor closed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "dates.h"
#include "messages.h"
#include "options.h"
#include "wrappers.h"

namespace {

constexpr char LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("no-create", "c")
    OPT_LONG_NO_ARG("no-dereference", "h")
    OPT_LONG_REQ_ARG("reference", "r")
    OPT_LONG_REQ_ARG("date", "d");

constexpr char OPTIONS[] = "^chr:d:t:amf" "\0" "-1:r--t:t--r";
enum : OptionMask {
    OPT_NO_CREATE = opt_bit(OPTIONS, 'c'),
    OPT_NO_DEREFERENCE = opt_bit(OPTIONS, 'h'),
    OPT_REFERENCE = opt_bit(OPTIONS, 'r'),
    OPT_DATE = opt_bit(OPTIONS, 'd'),
    OPT_TIMESTAMP = opt_bit(OPTIONS, 't'),
    OPT_ACCESS = opt_bit(OPTIONS, 'a'),
    OPT_MODIFY = opt_bit(OPTIONS, 'm'),
    OPT_FORCE = opt_bit(OPTIONS, 'f'),  // accepted and ignored
};

// The time a -d or -t text names, read from the current local time.
struct timespec time_from_date_text(const char *text)
{
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    if (time_parse_date_or_die(text, &tm))
        tm.tm_isdst = -1;  // fields were set: let mktime settle summer time
    struct timespec ts;
    ts.tv_sec = time_t(time_tm_to_seconds_or_die(text, &tm));
    ts.tv_nsec = 0;
    return ts;
}

}  // namespace

int touch_applet(int /*argc*/, char **argv)
{
    const char *reference = nullptr;
    const char *date = nullptr;
    const char *timestamp = nullptr;
    const OptionMask opts = opt_parse_with_longopts(
        argv, OPTIONS, LONG_OPTIONS, &reference, &date, &timestamp);
    argv += optind;

    struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    bool time_given = false;
    if (opts & OPT_REFERENCE) {
        struct stat st;
        path_stat_or_die(reference, &st);
        times[0] = st.st_atim;
        times[1] = st.st_mtim;
        time_given = true;
    }
    if (opts & (OPT_DATE | OPT_TIMESTAMP)) {
        times[0] = times[1] = time_from_date_text(timestamp ? timestamp : date);
        time_given = true;
    }
    // -a alone keeps the modification time, -m alone the access time.
    const OptionMask which = opts & (OPT_ACCESS | OPT_MODIFY);
    if (which == OPT_ACCESS)
        times[1].tv_nsec = UTIME_OMIT;
    else if (which == OPT_MODIFY)
        times[0].tv_nsec = UTIME_OMIT;

    const int at_flags = (opts & OPT_NO_DEREFERENCE) ? AT_SYMLINK_NOFOLLOW : 0;
    int status = 0;
    for (; *argv; argv++) {
        const char *file = *argv;
        if (utimensat(AT_FDCWD, file, times, at_flags) == 0)
            continue;
        if (errno == ENOENT) {
            if (opts & OPT_NO_CREATE)
                continue;
            const int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0) {
                const int r = time_given ? futimens(fd, times) : 0;
                const int saved = errno;
                close(fd);
                if (r == 0)
                    continue;
                errno = saved;
            }
        }
        msg_print_error_errno_text(file);
        status = 1;
    }
    return status;
}
