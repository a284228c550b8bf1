// login: authenticate a user on this terminal and run the user's shell in
// a child, with utmp and wtmp records around the session.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fdio.h"
#include "identity.h"
#include "login.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "pwcheck.h"
#include "runtime.h"
#include "spawn.h"
#include "tty.h"
#include "userdb.h"

namespace {

constexpr char OPTIONS[] = "f:h:p";
constexpr OptionMask OPT_F = opt_bit(OPTIONS, 'f');
constexpr OptionMask OPT_H = opt_bit(OPTIONS, 'h');
constexpr OptionMask OPT_P = opt_bit(OPTIONS, 'p');

// Names given as arguments are cut to this length, while a typed line is refused at its 63rd
// character.
constexpr size_t NAME_MAX_BYTES = 63;

struct termios g_saved_tty;
unsigned g_timeout;

// The only thing the handler may do is leave: the message is one write.
void on_alarm(int)
{
    char text[80];
    const int length = snprintf(text, sizeof(text), "\r\nLogin timed out after %u seconds\r\n",
                                g_timeout);
    if (length > 0)
        (void)!write(1, text, size_t(length));
    // The settings saved before the first prompt come back, so a timeout in the middle of a
    // password entry does not leave the terminal altered.
    tcsetattr(0, TCSANOW, &g_saved_tty);
    _exit(0);
}

// Reads the user name after the prompt; false at end of input or when the
// line has no newline.
bool read_user_name(std::string &name)
{
    // Blank lines only bring the prompt back; after ten of them the function gives up.
    for (unsigned empty = 0;; empty++) {
        if (empty == 10)
            return false;
        tty_write_login_prompt();
        char ch;
        // Leading blanks and tabs are skipped.
        do {
            // Reading one byte at a time consumes nothing past the newline, so input for a later
            // prompt stays in the terminal queue.
            if (read(0, &ch, 1) != 1)
                return false;
        } while (ch == ' ' || ch == '\t');
        std::string line;
        while (ch != '\n') {
            if (line.size() >= NAME_MAX_BYTES - 1)
                return false;
            line.push_back(ch);
            if (read(0, &ch, 1) != 1)
                return false;
        }
        size_t end = 0;
        // The name ends at the first blank or control character: "bob smith" becomes "bob". The
        // cast keeps bytes from 0x80 up, which a signed char would make negative and so cut off.
        while (end < line.size() && (unsigned char)line[end] >= '!')
            end++;
        line.resize(end);
        if (!line.empty()) {
            name = line;
            return true;
        }
    }
}

// A password field that locks the account: "!" or "*" in front, in
// /etc/passwd or, for "x", in the shadow entry.
bool account_locked(const UserRecord *user)
{
    // A lock mark in the passwd field decides at once; otherwise the stored hash is fetched and
    // its first character tested.
    const char *field = user->pw_passwd ? user->pw_passwd : "";
    if (field[0] == '!' || field[0] == '*')
        return true;
    char buffer[PW_STORED_HASH_BUFFER];
    const char *stored = pw_stored_hash_of(user, buffer);
    const bool locked = stored && (stored[0] == '!' || stored[0] == '*');
    memset(buffer, 0, sizeof(buffer));
    return locked;
}

}  // namespace

int login_applet(int /*argc*/, char **argv)
{
    char *forced = nullptr;
    char *host = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &forced, &host);
    argv += optind;

    const char *timeout_text = getenv("LOGIN_TIMEOUT");
    // A value of 0 turns the limit off, since alarm(0) schedules nothing.
    g_timeout = num_parse_u32_range_or_die(timeout_text ? timeout_text : "60", 0, 0x7fffffff);
    const bool set_uid = getuid() != geteuid();
    env_scrub_when_setuid();
    spawn_daemon_prepare(DAEMON_NO_FORK | DAEMON_CLOSE_EXTRA_FDS);

    if ((opts & OPT_F) && set_uid)
        msg_die_text("-f is for root only");
    bool no_auth = opts & OPT_F;
    std::string name;
    if (forced)
        name = forced;
    else if (argv[0])
        name = argv[0];
    if (name.size() > NAME_MAX_BYTES)
        name.resize(NAME_MAX_BYTES);

    // Input and output must both be terminals. The settings are saved before the handler that
    // restores them is installed.
    if (tcgetattr(0, &g_saved_tty) != 0 || !isatty(1))
        return 1;
    signal(SIGALRM, on_alarm);
    alarm(g_timeout);

    std::string terminal = "UNKNOWN";
    if (char *path = tty_name_alloc(0)) {
        // "/dev/tty1" is shortened to "tty1", the form used for the secure terminal check, the
        // utmp record and the log lines.
        terminal = strncmp(path, "/dev/", 5) == 0 ? path + 5 : path;
        free(path);
    }
    std::string suffix = " on '" + terminal + "'";
    if (host)
        suffix += std::string(" from '") + host + "'";
    openlog(g_rt.applet_name, LOG_PID | LOG_CONS, LOG_AUTH);

    UserRecord *user = nullptr;
    for (int attempt = 1;; attempt++) {
        // Anything typed ahead, for instance during the delay after a failure, is dropped rather
        // than taken as a name or password.
        tcflush(0, TCIFLUSH);
        if (name.empty() && !read_user_name(name))
            return 1;
        user = pw_user_by_name(name.c_str());
        bool accepted = false;
        if (user && !account_locked(user)) {
            // Keep what the checks below need: the next lookup reuses it.
            const bool root_ok = user->pw_uid != 0 || tty_listed_as_secure(terminal.c_str());
            if (no_auth) {
                accepted = true;
            } else {
                user = pw_user_by_name(name.c_str());
                // Only a positive verdict counts as success; a user who vanished between the
                // lookups gets 0.
                const int verdict = user ? pw_prompt_and_verify_default(user) : 0;
                accepted = root_ok && verdict > 0;
            }
        } else if (!no_auth) {
            // An unknown or locked user is asked too, and always fails.
            pw_prompt_and_verify_default(nullptr);
        }
        if (accepted)
            break;
        // The -f exemption covers the first attempt only. If that user is unknown or locked, the
        // next round asks for a name and a password.
        no_auth = false;
        sleep(3);
        puts("Login incorrect");
        fflush(stdout);
        syslog(LOG_WARNING, "invalid password for '%s'%s", name.c_str(), suffix.c_str());
        if (attempt == 3)
            return 1;
        name.clear();
    }
    // A pending alarm would otherwise end this process during the session, and the utmp record
    // would not be marked dead.
    alarm(0);

    // The password check may have reused the record, so it is looked up afresh for the session.
    user = pw_user_by_name(name.c_str());
    if (!user)
        return 1;
    if (user->pw_uid != 0 && tty_show_nologin_notice("/etc/nologin"))
        return 1;

    // The record carries this process's pid, not the shell's, because this process outlives the
    // shell and closes the record under the same pid. The host is recorded only when the real user
    // is root.
    utmp_set_session_state(getpid(), UTMP_USER_PROCESS, terminal.c_str(), user->pw_name,
                           getuid() == 0 ? host : nullptr);

    // The session child does a lot (identity, environment, motd, logging):
    // a real fork, not vfork.
    const pid_t child = fork();
    if (child < 0)
        msg_die_errno_text("fork");
    if (child == 0) {
        // The terminal must change hands before the switch to the user, who may not have the right
        // to do it. A failure is reported but does not stop the login.
        if (fchown(0, user->pw_uid, user->pw_gid) != 0 || fchmod(0, 0600) != 0)
            msg_print_error_errno_text("can't set terminal owner");
        const std::string shell = user->pw_shell ? user->pw_shell : "";
        const std::string home = user->pw_dir ? user->pw_dir : "/";
        const bool is_root = user->pw_uid == 0;
        pw_become_user_or_die(user);
        env_setup_login(shell.c_str(),
                        ENV_LOGIN_CHDIR | ((opts & OPT_P) ? ENV_LOGIN_SET_VARS : ENV_LOGIN_CLEAR),
                        user);
        // The relative path relies on the login setup having changed to the home directory. If the
        // file exists there, the message of the day is skipped.
        if (access(".hushlogin", F_OK) != 0) {
            const int motd = open("/etc/motd", O_RDONLY | O_CLOEXEC);
            if (motd >= 0) {
                fd_copy_until_eof(motd, 1);
                close(motd);
            }
        }
        if (is_root)
            syslog(LOG_INFO, "root login%s", suffix.c_str());
        // An ignored signal stays ignored across exec, so the default is restored for the shell.
        signal(SIGINT, SIG_DFL);
        spawn_replace_with_login_shell(shell.c_str());
    }
    int status;
    // An interrupted wait is repeated, so the record is not closed while the shell still runs. The
    // shell's exit status does not affect the result.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    utmp_mark_dead_process(getpid());
    return 0;
}
