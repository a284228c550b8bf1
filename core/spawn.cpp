// Running applets and programs.
#include "spawn.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "applet.h"
#include "messages.h"
#include "options.h"
#include "signals.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

const char *toolbox_path = nullptr;

int count_args(char *const *argv)
{
    int n = 0;
    while (argv[n])
        n++;
    return n;
}

// Puts back the caller's per-applet state however the applet ended.
struct InProcessRestore {
    InProcessSave save;
    ~InProcessRestore()
    {
        opt_reset_scan_state();
        g_rt = save.runtime;
        optind = save.option_index;
        opterr = save.option_error;
        optopt = save.option_char;
        optarg = save.option_arg;
    }
};

// The copy of the argument vector an in-process applet may reorder.
struct ArgvCopy {
    char **vec = nullptr;
    ~ArgvCopy() { free(vec); }
};

}  // namespace

void spawn_set_toolbox_path(const char *path) { toolbox_path = path; }

const char *spawn_toolbox_path() { return toolbox_path ? toolbox_path : "/proc/self/exe"; }

// ---- Runners ------------------------------------------------------------------

// The in-process runner's die hook: unwinds back into the runner with the
// exit code the applet died with.
[[noreturn]] static void applet_die_hook_jump_back()
{
    throw AppletExit{g_rt.exit_code};
}

int applet_run_entry_in_process(AppletMain main, int index, char **argv, bool keep_name, bool flush)
{
    // What the caller left in the buffer of standard output is written
    // before the applet writes anything: a failure there is the caller's,
    // kept for its own end check, and the applet starts on a clean stream.
    if (flush)
        stdio_flush_stdout_keep_error();
    InProcessRestore restore{{g_rt, optind, opterr, optopt, optarg}};
    g_rt.stdout_error = 0;
    g_rt.exit_code = 1;
    g_rt.output_mode = 1;
    opt_reset_scan_state();
    const int argc = count_args(argv);
    g_rt.die_hook = applet_die_hook_jump_back;

    int code;
    int failure = 1;     // the status when the output check below fails
    bool check = true;
    try {
        ArgvCopy copy;
        copy.vec = static_cast<char **>(mem_alloc_or_die(sizeof(char *) * size_t(argc + 1)));
        memcpy(copy.vec, argv, sizeof(char *) * size_t(argc + 1));
        if (!keep_name)
            g_rt.applet_name = argv[0];
        if (index >= 0)
            applet_help_option_check(index, argv);
        code = main(argc, copy.vec) & 0xff;
        if (g_rt.exit_code != 0)
            failure = g_rt.exit_code;
    } catch (const AppletExit &e) {
        code = e.code & 0xff;
        check = code == 0;  // a run that failed has said why
    }
    if (flush) {
        // The check a process ends with, for this run: output it could not
        // write is reported, and its failure status comes back.  A run
        // that failed has said why; its lost output is dropped all the
        // same, so the caller's stream comes back without its failure.
        if (!check)
            stdio_flush_stdout_keep_error();
        else if (msg_report_stdout_failure())
            code = failure;
        stdio_flush_every_stream();
    }
    return code;
}

int applet_run_in_process(int index, char **argv)
{
    return applet_run_entry_in_process(applet_entries[index], index, argv);
}

void applet_run_after_fork(int index, const char *name, char **argv)
{
    g_rt.output_mode = 1;
    g_rt.exit_code = 1;
    g_rt.die_hook = nullptr;
    opt_reset_scan_state();
    // What the parent could not write before the fork is the parent's
    // failure, not this run's.
    stdio_forget_stdout_failure();
    g_rt.stdout_error = 0;
    // Started afresh as if by exec: the caller (a shell that closed one of
    // them for this command) may have left 0, 1 or 2 closed.
    fd_hold_closed_stdio();
    proc_set_name(name);
    // A child must never unwind into the code of the process it was forked
    // from: whatever escapes the applet ends the child here.
    try {
        applet_run_with_privileges(index, name, argv);
    } catch (const AppletExit &e) {
        exit(e.code);
    } catch (...) {
        std::terminate();
    }
}

ChildStatus spawn_run_command_wait(char **argv)
{
    if (!argv || !argv[0]) {
        errno = EINVAL;
        return -1;
    }
    const int index = applet_lookup_index(argv[0]);
    if (index >= 0) {
        const unsigned flags = applet_run_flags(index);
        if (flags & RUN_IN_PROCESS)
            return applet_run_in_process(index, argv);
        if (flags & RUN_AFTER_FORK) {
            stdio_flush_every_stream();
            const pid_t pid = fork();
            if (pid == 0)
                applet_run_after_fork(index, argv[0], argv);
            return spawn_wait_exit_code(pid);
        }
    }
    return spawn_wait_exit_code(spawn_vfork_exec(argv));
}

// ---- Exec -----------------------------------------------------------------------

int spawn_exec_prefer_applet(const char *file, char *const *argv)
{
    // The toolbox dispatches on argv[0] and renames itself from "exe".
    if (applet_lookup_index(file) >= 0)
        execv(spawn_toolbox_path(), argv);
    execvp(file, argv);
    return -1;
}

pid_t spawn_vfork_exec(char *const *argv)
{
    // An exec failure comes back through a close-on-exec pipe: a
    // successful exec closes it empty.  (Not through the shared frame: an
    // emulator or C library may give vfork the semantics of fork.)
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    stdio_flush_every_stream();
    const pid_t pid = vfork();
    if (pid == 0) {
        spawn_exec_prefer_applet(argv[0], argv);
        const int e = errno ? errno : ENOEXEC;
        if (write(report[1], &e, sizeof e) != sizeof e) {
            // Nothing more to tell: the parent sees exit code 111.
        }
        _exit(111);
    }
    const int fork_errno = errno;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        errno = fork_errno;
        return -1;
    }
    int child_errno = 0;
    ssize_t n;
    do
        n = read(report[0], &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == sizeof child_errno) {
        int status;
        spawn_waitpid_retry(pid, &status, 0);
        errno = child_errno;
        return -1;
    }
    return pid;
}

void spawn_exec_or_die(char *const *argv)
{
    spawn_exec_prefer_applet(argv[0], argv);
    g_rt.exit_code = errno == ENOENT ? 127 : 126;
    msg_die_errno("can't execute '%s'", argv[0]);
}

// ---- Waiting and forking ------------------------------------------------------

pid_t spawn_waitpid_retry(pid_t pid, int *status, int options)
{
    pid_t r;
    do
        r = waitpid(pid, status, options);
    while (r < 0 && errno == EINTR);
    return r;
}

ChildStatus spawn_wait_exit_code(pid_t pid)
{
    if (pid <= 0)
        return -1;
    int status;
    if (spawn_waitpid_retry(pid, &status, 0) < 0)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return CHILD_STATUS_SIGNAL + WTERMSIG(status);
    return 0;
}

pid_t spawn_reap_any_child(int *status)
{
    return spawn_waitpid_retry(-1, status, WNOHANG);
}

pid_t spawn_fork_or_die()
{
    const pid_t pid = fork();
    if (pid < 0)
        msg_die_errno_text("fork");
    return pid;
}

int spawn_waitpid_or_die(pid_t pid)
{
    int status;
    if (spawn_waitpid_retry(pid, &status, 0) < 0)
        msg_die_errno_text("waitpid");
    return status;
}

int spawn_continue_in_child_or_die()
{
    stdio_flush_every_stream();
    const pid_t pid = fork();
    if (pid < 0)
        msg_die_errno_text("vfork");
    if (pid == 0)
        return 0;
    const int status = spawn_waitpid_or_die(pid);
    if (WIFSIGNALED(status))
        sig_reraise_default_and_exit(WTERMSIG(status));
    _exit(WEXITSTATUS(status));
}

void spawn_daemon_prepare(DaemonFlags flags)
{
    if (flags & DAEMON_CHDIR_ROOT)
        path_change_dir_or_die("/");
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        fd = fd_open_or_die("/", O_RDONLY);
    fd_replace_stdio_stand_ins(fd);
    if (flags & (DAEMON_DEVNULL_STDIN | DAEMON_DEVNULL_STDOUT)) {
        if (flags & DAEMON_DEVNULL_STDIN)
            fd_dup2_or_die(fd, STDIN_FILENO);
        if (flags & DAEMON_DEVNULL_STDOUT) {
            fd_dup2_or_die(fd, STDOUT_FILENO);
            fd_dup2_or_die(fd, STDERR_FILENO);
        }
    } else {
        // Whatever of 0, 1 and 2 was missing is now filled in order.
        while (fd < STDERR_FILENO) {
            fd = dup(fd);
            if (fd < 0)
                msg_die_errno_text("can't duplicate file descriptor");
        }
    }
    if (!(flags & DAEMON_NO_FORK)) {
        if (spawn_fork_or_die() > 0)
            _exit(0);
        setsid();
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
    }
    if (fd > STDERR_FILENO) {
        const int top = fd;
        close(fd);
        if (flags & DAEMON_CLOSE_EXTRA_FDS)
            for (fd = top - 1; fd > STDERR_FILENO; fd--)
                close(fd);
    }
}

// ---- PATH search ----------------------------------------------------------------

int path_is_executable_file(const char *path)
{
    struct stat st;
    return access(path, X_OK) == 0 && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

char *path_search_executable(const char *name, const char **cursor)
{
    const char *element = *cursor;
    while (element) {
        const char *colon = strchr(element, ':');
        const size_t length = colon ? size_t(colon - element) : strlen(element);
        const char *next = colon ? colon + 1 : nullptr;
        char *path;
        if (length == 0)
            path = path_join_or_die(".", name);
        else {
            char *dir = str_dup_n_or_die(element, length);
            path = path_join_or_die(dir, name);
            free(dir);
        }
        if (path_is_executable_file(path)) {
            *cursor = next;
            return path;
        }
        free(path);
        element = next;
    }
    return nullptr;
}

// ---- Shells ----------------------------------------------------------------------

void spawn_exec_shell(const char *shell, int login, char *const *extra)
{
    if (!shell || !*shell)
        shell = "/bin/sh";
    const int extras = extra ? count_args(extra) : 0;
    char **argv = static_cast<char **>(mem_alloc_or_die(sizeof(char *) * size_t(extras + 2)));
    const char *base = path_after_last_slash(shell);
    argv[0] = login ? str_format_alloc_or_die("-%s", base) : const_cast<char *>(base);
    for (int i = 0; i < extras; i++)
        argv[i + 1] = extra[i];
    argv[extras + 1] = nullptr;
    execv(shell, argv);
    msg_die_errno("can't execute '%s'", shell);
}

void spawn_replace_with_login_shell(const char *shell)
{
    spawn_exec_shell(shell, 1, nullptr);
}

void spawn_exec_args_or_shell(char *const *argv)
{
    if (argv[0])
        spawn_exec_or_die(argv);
    spawn_replace_with_login_shell(getenv("SHELL"));
}
