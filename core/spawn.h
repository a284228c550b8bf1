// Running applets and programs: run-and-wait in the cheapest way an
// applet's run flags allow (inside this process, in a forked child without
// exec, or by exec), the exec helpers that prefer the toolbox's own
// applets, the PATH search, the wait helpers, the daemon preparer and the
// shell starters.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "runtime.h"

// What the in-process runner keeps on its stack while an applet runs: the
// whole per-applet state (applet name, exit code, die hook, output mode,
// syslog priority, line end, option mask) and the option scanner's globals.
struct InProcessSave {
    AppletRuntime runtime;
    int option_index;  // optind
    int option_error;  // opterr
    int option_char;   // optopt
    char *option_arg;  // optarg
};

// Result of waiting for a child: 0..255 its exit code; CHILD_STATUS_SIGNAL
// + n when signal n killed it; 0 when it only stopped; -1 when there was
// no child, none could be made, or waiting failed.
using ChildStatus = int;
constexpr ChildStatus CHILD_STATUS_SIGNAL = 0x180;

// How spawn_daemon_prepare detaches and tidies the descriptors.
using DaemonFlags = uint32_t;
constexpr DaemonFlags DAEMON_CHDIR_ROOT = 0x01;       // chdir("/") first
constexpr DaemonFlags DAEMON_DEVNULL_STDIN = 0x02;    // /dev/null on 0
constexpr DaemonFlags DAEMON_DEVNULL_STDOUT = 0x04;   // /dev/null on 1 and 2
constexpr DaemonFlags DAEMON_CLOSE_EXTRA_FDS = 0x08;  // close from /dev/null's fd down to 3
constexpr DaemonFlags DAEMON_NO_FORK = 0x10;          // only make sure 0..2 exist

// ---- The toolbox executable -------------------------------------------------

// The path the exec helpers start the toolbox by when the command names
// one of its applets: "/proc/self/exe" unless set (NULL restores that).
// A program that links the toolbox's library but is not the toolbox (the
// unit tests) points it at the real executable.
void spawn_set_toolbox_path(const char *path);
const char *spawn_toolbox_path();

// ---- Runners ------------------------------------------------------------------

// Runs argv[0] (an applet, else a program found along PATH) and waits.
// No message of its own; -1 with errno set when nothing could be started.
ChildStatus spawn_run_command_wait(char **argv);

// Runs the applet inside this process with the per-applet state saved and
// restored; its exit code 0..255 (its own return value, or the exit code
// it died with) comes back.
int applet_run_in_process(int index, char **argv);
// The runner proper: main on a copy of argv.  index >= 0 names the applet
// for the "--help" check; -1 skips the check (a main outside the table).
// The applet name becomes argv[0] unless keep_name is set: a shell's
// builtin runs an applet's main as a command of the shell itself.  Every
// stdio stream is flushed afterwards unless flush is false: a caller that
// flushes the applet's output itself (the shell after each builtin) spares
// the walk over all streams.  With the flush, standard output is checked
// as at the end of a process: output of the run that could not be written
// is reported and the status is the applet's failure status.
int applet_run_entry_in_process(AppletMain main, int index, char **argv, bool keep_name = false,
                                bool flush = true);

// The child side of a fork: starts the applet afresh (output mode 1, exit
// code 1, no die hook) under name and ends the process with its status.
[[noreturn]] void applet_run_after_fork(int index, const char *name, char **argv);

// ---- Exec -----------------------------------------------------------------------

// vfork + exec of argv[0]: the child's pid, or -1 with the child's errno.
pid_t spawn_vfork_exec(char *const *argv);
// Execs the toolbox when file is an applet name, else (or when that
// fails) file along PATH.  Returns only on failure: -1 with errno set.
int spawn_exec_prefer_applet(const char *file, char *const *argv);
// Like spawn_exec_prefer_applet (argv[0], argv); a failure dies with
// "can't execute '%s'", exit code 127 when not found, else 126.
[[noreturn]] void spawn_exec_or_die(char *const *argv);

// ---- Waiting and forking ------------------------------------------------------

ChildStatus spawn_wait_exit_code(pid_t pid);
pid_t spawn_waitpid_retry(pid_t pid, int *status, int options);
// A finished child's pid, 0 when none has finished, -1 on error.
pid_t spawn_reap_any_child(int *status);
pid_t spawn_fork_or_die();
// The raw wait status.
int spawn_waitpid_or_die(pid_t pid);
// Returns 0 in a new child; the caller's process waits for it and ends the
// way the child ended (same exit code, or the same signal).
int spawn_continue_in_child_or_die();

void spawn_daemon_prepare(DaemonFlags flags);

// ---- PATH search ----------------------------------------------------------------

// 1 for a regular file this process may execute, else 0.
int path_is_executable_file(const char *path);
// Searches the ':'-separated list at *cursor (an empty element is ".")
// for an executable name.  A match comes back as a new string and *cursor
// moves past its element (NULL after the last), so the search can go on;
// no match gives NULL and leaves *cursor alone.
char *path_search_executable(const char *name, const char **cursor);

// ---- Shells ----------------------------------------------------------------------

// Execs shell ("/bin/sh" when NULL or empty) with argv[0] its last path
// component ("-" in front for a login shell), then extra (NULL-terminated,
// or NULL).  Dies "can't execute '%s'" on failure.
[[noreturn]] void spawn_exec_shell(const char *shell, int login, char *const *extra);
[[noreturn]] void spawn_replace_with_login_shell(const char *shell);
// argv[0] set: spawn_exec_or_die (argv); else the login shell $SHELL.
[[noreturn]] void spawn_exec_args_or_shell(char *const *argv);
