// svc and svok: clients of a service supervisor (runsv).  svc writes
// one-letter commands into each service's supervise/control pipe; svok
// tells whether the supervisor keeps supervise/ok open for reading.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applet.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "runtime.h"
#include "wrappers.h"

namespace {

// Base directory of bare service names when SVDIR is not set: none, so
// that a bare name fails unless the caller says where services live.
constexpr const char SV_DEFAULT_BASE[] = "";

// The supervisor's 20-byte status record, in file order.
struct SupervisorStatus {
    uint8_t change_time[8];  // TAI64 label, big-endian
    uint8_t nanoseconds[4];
    uint8_t pid[4];          // machine byte order
    uint8_t paused;
    uint8_t want;            // 'u' or 'd'
    uint8_t got_term;
    uint8_t state;           // 0 down, 1 run, 2 finish
};
static_assert(sizeof(SupervisorStatus) == 20);

// Per-letter state of svc.
struct SvcRun {
    const char *service;
    unsigned failures;
    char letter;
    SupervisorStatus status;
};

// "PREFIX SERVICE: TEXT[: errno text]" on standard output.
void sv_report(SvcRun &run, const char *prefix, const char *text, bool counts)
{
    const int saved = errno;
    printf("%s%s: %s", prefix, run.service, text);
    if (saved)
        printf(": %s", strerror(saved));
    putchar('\n');
    if (counts)
        run.failures++;
}

void sv_warn(SvcRun &run, const char *text) { sv_report(run, "warning: ", text, true); }
void sv_fail(SvcRun &run, const char *text) { sv_report(run, "fail: ", text, true); }
void sv_ok(SvcRun &run, const char *text) { sv_report(run, "ok: ", text, false); }

// A pipe nobody reads: Linux says ENXIO; ENODEV is what other systems say.
bool sv_no_reader(int err) { return err == ENXIO || err == ENODEV; }

// sv_open_pipe's answer for anything but a named pipe.
constexpr int SV_NOT_A_PIPE = -2;

// Opens one of the supervisor's pipes (supervise/ok, supervise/control)
// for writing without waiting for a reader.  Only a named pipe will do:
// a link there is not followed and a device not even opened (opening
// one may act on it); whatever else opens is closed again.  The
// descriptor, -1 with errno as open failed, or SV_NOT_A_PIPE.
int sv_open_pipe(const char *name)
{
    struct stat st;
    if (lstat(name, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
        return SV_NOT_A_PIPE;
    const int fd = open(name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP && lstat(name, &st) == 0 && S_ISLNK(st.st_mode))
            return SV_NOT_A_PIPE;
        errno = error;
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        return SV_NOT_A_PIPE;
    }
    return fd;
}

// The warning for a pipe that sv_open_pipe could not open (opened is its
// answer).
void sv_warn_open(SvcRun &run, const char *what, int opened)
{
    if (opened == SV_NOT_A_PIPE) {
        errno = 0;
        std::string text = std::string(what) + ": not a named pipe";
        sv_warn(run, text.c_str());
    } else {
        sv_warn(run, what);
    }
}

// The supervisor is not there: fine when it was asked to exit anyway.
void sv_report_not_running(SvcRun &run)
{
    errno = 0;
    if (run.letter == 'x')
        sv_ok(run, "runsv not running");
    else
        sv_fail(run, "runsv not running");
}

// 1 with the status read, 0 when the supervisor is not running, -1 after a
// warning.  Runs inside the service directory.
int sv_read_status(SvcRun &run)
{
    int fd = sv_open_pipe("supervise/ok");
    if (fd < 0) {
        if (fd == -1 && sv_no_reader(errno)) {
            sv_report_not_running(run);
            return 0;
        }
        sv_warn_open(run, "can't open supervise/ok", fd);
        return -1;
    }
    close(fd);
    fd = open("supervise/status", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        sv_warn(run, "can't open supervise/status");
        return -1;
    }
    const ssize_t got = read(fd, &run.status, sizeof run.status);
    const int saved = errno;
    close(fd);
    errno = saved;
    if (got < 0) {
        sv_warn(run, "can't read supervise/status");
        return -1;
    }
    if (size_t(got) != sizeof run.status) {
        errno = 0;
        sv_warn(run, "can't read supervise/status: bad format");
        return -1;
    }
    return 1;
}

// 1 when the letter was written, 0 when nothing needed writing, -1 when
// the service is done with (reported).
int sv_send_control(SvcRun &run)
{
    if (sv_read_status(run) != 1)
        return -1;
    if (run.status.want == uint8_t(run.letter)) {
        if (run.letter != 'd' || run.status.got_term == 1)
            return 0;
    }
    const int fd = sv_open_pipe("supervise/control");
    if (fd < 0) {
        if (fd == -1 && sv_no_reader(errno)) {
            sv_report_not_running(run);
            return -1;
        }
        sv_warn_open(run, "can't open supervise/control", fd);
        return -1;
    }
    const ssize_t wrote = write(fd, &run.letter, 1);
    const int saved = errno;
    close(fd);
    if (wrote != 1) {
        errno = wrote < 0 ? saved : 0;
        sv_warn(run, "can't write to supervise/control");
        return -1;
    }
    return 1;
}

// Names starting with '/' or '.', or ending with '/', stand as they are;
// others live under BASE.
int sv_enter_service(const char *base, const char *name)
{
    const size_t len = strlen(name);
    if (name[0] == '/' || name[0] == '.' || (len && name[len - 1] == '/'))
        return chdir(name);
    if (chdir(base) != 0)
        return -1;
    return chdir(name);
}

[[noreturn]] void svc_fatal(const char *what)
{
    fflush(stdout);
    msg_print_error_errno("fatal: can't %s", what);
    _exit(151);
}

}  // namespace

int svc_applet(int /*argc*/, char **argv)
{
    static constexpr char letters[] = "udopchaitkx";
    const OptionMask opts = opt_parse_argv(argv, letters);
    char **services = argv + optind;
    if (!opts || !*services)
        applet_print_usage_exit();

    for (unsigned bit = 0; letters[bit]; bit++) {
        if (!(opts & (1u << bit)))
            continue;
        SvcRun run{};
        run.letter = letters[bit];
        g_rt.exit_code = 100;
        const char *base = getenv("SVDIR");
        if (!base)
            base = SV_DEFAULT_BASE;
        if (const char *wait = getenv("SVWAIT"))
            (void)num_parse_u32_or_die(wait);

        const int home = open(".", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (home < 0)
            svc_fatal("open current directory");
        for (char **s = services; *s; s++) {
            run.service = *s;
            errno = 0;
            if (sv_enter_service(base, *s) != 0)
                sv_fail(run, "can't change to service directory");
            else
                (void)sv_send_control(run);
            if (fchdir(home) != 0)
                svc_fatal("change to original directory");
        }
        close(home);
        if (run.failures)
            msg_flush_stdout_exit(1);
    }
    msg_flush_stdout_exit(0);
}

int svok_applet(int /*argc*/, char **argv)
{
    const char *name = argv[1];
    if (!name)
        applet_print_usage_exit();
    g_rt.exit_code = 111;
    const size_t len = strlen(name);
    if (!(name[0] == '/' || name[0] == '.' || (len && name[len - 1] == '/')))
        path_change_dir_or_die(SV_DEFAULT_BASE);
    path_change_dir_or_die(name);
    // Anything but the supervisor's pipe there: not supervised.
    const int fd = sv_open_pipe("supervise/ok");
    if (fd >= 0)
        return 0;
    if (fd == SV_NOT_A_PIPE || errno == ENOENT || errno == ENXIO)
        return 100;
    msg_die_errno("can't open '%s'", "supervise/ok");
}
