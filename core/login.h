// What the login path shares: the issue file with its escapes, the login
// prompt, the securetty and nologin checks, the environment of set-uid
// programs and of logged-in users, the user's shell, the host name, and the
// utmp/wtmp login records that who, w and last read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "userdb.h"

// One utmp/wtmp record: the C library's 384-byte layout with 32-bit times,
// spelled out so that it stays the on-disk layout whatever size time_t
// has in this build.
struct LoginRecord {
    int16_t type;
    int32_t pid;
    char line[32];  // terminal name without "/dev/"
    char id[4];
    char user[32];
    char host[256];
    struct {
        int16_t termination;
        int16_t exit;
    } exit_status;
    int32_t session;
    struct {
        int32_t seconds;
        int32_t microseconds;
    } time;
    uint32_t address[4];
    char reserved[20];
};
static_assert(sizeof(LoginRecord) == 384, "utmp record layout");

// Record types.
constexpr int16_t UTMP_RUN_LEVEL = 1;
constexpr int16_t UTMP_BOOT_TIME = 2;
constexpr int16_t UTMP_OLD_TIME = 3;
constexpr int16_t UTMP_NEW_TIME = 4;
constexpr int16_t UTMP_INIT_PROCESS = 5;
constexpr int16_t UTMP_LOGIN_PROCESS = 6;
constexpr int16_t UTMP_USER_PROCESS = 7;
constexpr int16_t UTMP_DEAD_PROCESS = 8;

// ---- Terminal texts ---------------------------------------------------------

// "\r\n", then the issue file on standard output with each newline sent as
// "\n\r" and the escapes after '\\' or '%' expanded (s/S system, n/h node,
// r release, v version, m machine, D/o/O domain, l terminal, d date, t
// time; any other character stands for itself).  Flushes.
void tty_show_issue_with_escapes(const char *issue_path, const char *terminal);
// The host name and " login: " on standard output, flushed.
void tty_write_login_prompt();
// 1 when root may log in on terminal: /etc/securetty is missing or one of
// its lines begins with the name; 0 otherwise.
int tty_listed_as_secure(const char *terminal);
// When path (normally "/etc/nologin") can be read: prints it with each
// newline as "\r\n" (an empty file prints a standard notice), drains
// standard output and returns 1.  Returns 0 when it cannot be read.
int tty_show_nologin_notice(const char *path);

// ---- Environment and identity -----------------------------------------------

// Flags of env_setup_login.
constexpr unsigned ENV_LOGIN_SET_VARS = 0x1;      // user variables (root: HOME, SHELL)
constexpr unsigned ENV_LOGIN_SET_ALL = 0x2;       // all four even for root
constexpr unsigned ENV_LOGIN_CLEAR = 0x4;         // clear first, keeping TERM
constexpr unsigned ENV_LOGIN_TMP_FALLBACK = 0x8;  // "/tmp", not "/", without a home
constexpr unsigned ENV_LOGIN_CHDIR = 0x10;        // change to the home directory

// When the real and effective uids differ: removes the variables that
// could steer a privileged program, sets a safe PATH and returns 1;
// otherwise returns 0 and changes nothing.
int env_scrub_when_setuid();
// Prepares the directory and environment of a session of user running
// shell (NULL or "" for "/bin/sh").
void env_setup_login(const char *shell, unsigned flags, const UserRecord *user);
// $SHELL, else the caller's passwd shell, else "/bin/sh".  Not the
// caller's to free.
const char *pw_current_shell_path();
// The node name in a new heap string, "?" when it is empty.
char *sys_hostname_alloc();

// ---- utmp and wtmp ----------------------------------------------------------

const char *utmp_file_path();  // "/var/run/utmp"
const char *wtmp_file_path();  // "/var/log/wtmp"

// Creates the utmp file when it is not readable and writable.
void utmp_ensure_file();
// Records a new session of pid on terminal (with or without "/dev/") in
// utmp and appends it to wtmp; returns the wtmp append's result.
int utmp_add_session_entry(pid_t pid, int type, const char *terminal, const char *user,
                           const char *host);
// Moves pid's record to type, replacing the terminal, user and host that
// are given; without a record one is added unless type is DEAD_PROCESS.
void utmp_set_session_state(pid_t pid, int type, const char *terminal, const char *user,
                            const char *host);
void utmp_mark_dead_process(pid_t pid);
// Appends one record to wtmp (which is not created when missing); 0 or -1.
int utmp_append_wtmp(const LoginRecord *record);
// The next whole record from fd: 1, 0 at the end (a partial tail counts as
// the end), -1 on a read error.
int utmp_read_record(int fd, LoginRecord *record);

// ---- Unit tests only ----------------------------------------------------------

// Uses these files instead of the system's (NULL: back to the default).
void utmp_set_paths_for_tests(const char *utmp, const char *wtmp);
void tty_set_securetty_path_for_tests(const char *path);
