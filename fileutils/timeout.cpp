// timeout: run a program and signal it when a time limit passes.
//
// The program keeps timeout's own pid: a detached watcher process is made
// first, then timeout replaces itself with the program.  The watcher polls
// the pid once a second and sends the signal when the time is up.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "applet.h"
#include "dates.h"
#include "messages.h"
#include "options.h"
#include "signals.h"
#include "spawn.h"

namespace {

// Sleeps up to seconds while pid lives; true when the time ran out, false
// when pid went away first.
bool time_runs_out(pid_t pid, double seconds)
{
    while (seconds >= 1) {
        sleep(1);
        seconds -= 1;
        if (seconds <= 0)
            return true;
        if (kill(pid, 0) != 0)
            return false;
    }
    time_sleep_fractional_seconds(seconds);
    return true;
}

[[noreturn]] void watch_process(pid_t pid, double seconds, int signal_number,
                                double kill_seconds)
{
    if (time_runs_out(pid, seconds)) {
        kill(pid, signal_number);
        if (kill_seconds > 0 && time_runs_out(pid, kill_seconds))
            kill(pid, SIGKILL);
    }
    _exit(0);
}

}  // namespace

int timeout_applet(int /*argc*/, char **argv)
{
    const char *signal_text = "TERM";
    const char *kill_text = nullptr;
    opt_parse_argv(argv, "+s:k:", &signal_text, &kill_text);
    argv += optind;

    const int signal_number = sig_name_to_number(signal_text);
    if (signal_number < 0)
        msg_die("unknown signal '%s'", signal_text);
    const double kill_seconds = kill_text ? time_duration_from_text_or_die(kill_text) : 0;
    if (!argv[0] || !argv[1])
        applet_print_usage_exit();
    const double seconds = time_duration_from_text_or_die(argv[0]);
    argv++;

    const pid_t watched = getpid();
    fflush(nullptr);
    // A plain fork: the child goes on to fork again and live on, which a
    // vfork child sharing our memory must not do.
    const pid_t child = fork();
    if (child < 0)
        msg_die_errno_text("vfork");
    if (child == 0) {
        // The watcher: detached, its own session, quiet descriptors.  The
        // middle process ends at once, which tells the parent to go on.
        spawn_daemon_prepare(0);
        watch_process(watched, seconds, signal_number, kill_seconds);
    }
    int status;
    if (spawn_waitpid_retry(child, &status, 0) < 0 || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return 1;
    spawn_exec_or_die(argv);
}
