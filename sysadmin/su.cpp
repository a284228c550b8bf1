// su: run a shell or a command as another user; sulogin: root's password
// for a maintenance shell at boot.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "identity.h"
#include "login.h"
#include "messages.h"
#include "options.h"
#include "pwcheck.h"
#include "runtime.h"
#include "spawn.h"
#include "strutil.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

// True when shell is one of the system's login shells.
bool shell_is_listed(const char *shell)
{
    bool listed = false;
    setusershell();
    for (const char *line; (line = getusershell()) != nullptr;) {
        // The whole string has to match, so "/bin/sh" in the list does not cover "/usr/bin/sh".
        if (strcmp(line, shell) == 0) {
            listed = true;
            break;
        }
    }
    endusershell();
    return listed;
}

// The short name of descriptor 0's terminal, or "none".
std::string terminal_short_name()
{
    const char *path = ttyname(0);
    if (!path)
        return "none";
    const char *slash = strrchr(path, '/');
    // "/dev/tty1" becomes "tty1" and "/dev/pts/3" becomes "3".
    return slash ? slash + 1 : path;
}

// Copies the parts of a database record that outlive the next lookup.
struct KeptUser {
    std::string name, passwd, gecos, dir, shell;
    UserRecord record{};
    explicit KeptUser(const UserRecord *user)
        : name(user->pw_name), passwd(user->pw_passwd ? user->pw_passwd : ""),
          gecos(user->pw_gecos ? user->pw_gecos : ""), dir(user->pw_dir ? user->pw_dir : ""),
          shell(user->pw_shell ? user->pw_shell : ""), record(*user)
    {
        // The copied record still points into the database's own storage, so its string pointers
        // are turned to the members here. A null field of the source has become an empty string by
        // now.
        record.pw_name = name.data();
        record.pw_passwd = passwd.data();
        record.pw_gecos = gecos.data();
        record.pw_dir = dir.data();
        record.pw_shell = shell.data();
    }
    // A copy would carry pointers into the strings of the object it was made from, so copying is
    // ruled out.
    KeptUser(const KeptUser &) = delete;
    KeptUser &operator=(const KeptUser &) = delete;
};

// The letters with a colon take an argument, and su_applet passes its output pointers in the same
// order: c, then s.
constexpr char SU_OPTIONS[] = "mplc:s:";
constexpr OptionMask SU_OPT_M = opt_bit(SU_OPTIONS, 'm');
constexpr OptionMask SU_OPT_P = opt_bit(SU_OPTIONS, 'p');
constexpr OptionMask SU_OPT_L = opt_bit(SU_OPTIONS, 'l');
constexpr OptionMask SU_OPT_C = opt_bit(SU_OPTIONS, 'c');
constexpr OptionMask SU_OPT_S = opt_bit(SU_OPTIONS, 's');

constexpr char SULOGIN_OPTIONS[] = "pt:+";
constexpr OptionMask SULOGIN_OPT_P = opt_bit(SULOGIN_OPTIONS, 'p');

}  // namespace

int su_applet(int /*argc*/, char **argv)
{
    char *command = nullptr;
    char *shell_option = nullptr;
    OptionMask opts = opt_parse_argv(argv, SU_OPTIONS, &command, &shell_option);
    argv += optind;
    bool login = opts & SU_OPT_L;
    if (argv[0] && strcmp(argv[0], "-") == 0) {
        login = true;
        argv++;
    }
    const char *target_name = "root";
    if (argv[0]) {
        target_name = argv[0];
        argv++;
    }

    const std::string terminal = terminal_short_name();
    std::string caller;
    char login_name[LOGIN_NAME_MAX + 1];
    // getlogin_r() returns 0 on success. Without a login name the real uid's name is used, and if
    // that fails too the log line has an empty caller.
    if (getlogin_r(login_name, sizeof(login_name)) == 0) {
        caller = login_name;
    } else if (const char *name = pw_user_name_of_uid(getuid())) {
        caller = name;
    }
    openlog(g_rt.applet_name, 0, LOG_AUTH);

    const UserRecord *found = pw_user_by_name(target_name);
    if (!found)
        msg_die("unknown user %s", target_name);
    KeptUser target(found);

    // Read before the switch of identity, because the shell check further down still needs to know
    // who called. Root is not asked for a password.
    const uid_t real_uid = getuid();
    if (real_uid != 0) {
        const int verdict = pw_prompt_and_verify_default(&target.record);
        const char mark = verdict > 0 ? '+' : '-';
        // Both outcomes are logged, and before the failure branch ends the program: "+ tty1
        // ann:root" for a success, "-" in front for a failure.
        syslog(LOG_NOTICE, "%c %s %s:%s", mark, terminal.c_str(), caller.c_str(),
               target.name.c_str());
        if (verdict <= 0) {
            sleep(3);
            msg_die_text("incorrect password");
        }
    }

    std::string shell;
    bool chosen = false;
    // The order of preference is -s, then $SHELL when -m or -p is given, then the target's own
    // shell.
    if (shell_option) {
        shell = shell_option;
        chosen = true;
    } else if ((opts & (SU_OPT_M | SU_OPT_P)) && getenv("SHELL")) {
        shell = getenv("SHELL");
        chosen = true;
    } else {
        shell = target.shell;
    }
    // The test is on the target's shell, not on the chosen one. If a target's shell is
    // /sbin/nologin and that is not listed, a non-root "su -s /bin/sh" gets /sbin/nologin all the
    // same.
    if (chosen && real_uid != 0 && !shell_is_listed(target.shell.c_str())) {
        msg_print_error_text("using restricted shell");
        shell = target.shell;
    }

    pw_become_user_or_die(&target.record);
    // With -l the flags are CHDIR and CLEAR, plus SET_VARS unless -m or -p is given. Without -l
    // they are SET_VARS alone, or 0 with -m or -p.
    unsigned flags = 0;
    if (login)
        flags = ENV_LOGIN_CHDIR | ENV_LOGIN_CLEAR;
    else if (!(opts & (SU_OPT_M | SU_OPT_P)))
        flags = ENV_LOGIN_SET_VARS;
    if (login && !(opts & (SU_OPT_M | SU_OPT_P)))
        flags |= ENV_LOGIN_SET_VARS;
    env_setup_login(shell.c_str(), flags, &target.record);

    if (opts & SU_OPT_C) {
        // Two slots already consumed by parsing are reused in front of the remaining arguments.
        // For "su -c id bob x", argv stands at "x"; "id" and "-c" go into the slots before it, and
        // the shell gets "-c id x".
        argv--;
        argv[0] = command;
        argv--;
        argv[0] = const_cast<char *>("-c");
    }
    spawn_exec_shell(shell.c_str(), login, argv);
}

int sulogin_applet(int /*argc*/, char **argv)
{
    unsigned timeout = 0;
    int timeout_option = 0;
    const OptionMask opts = opt_parse_argv(argv, SULOGIN_OPTIONS, &timeout_option);
    timeout = unsigned(timeout_option);
    argv += optind;
    openlog(g_rt.applet_name, 0, LOG_AUTH);
    g_rt.output_mode = 3;

    if (argv[0]) {
        // With 0 and 1 closed, open() returns the lowest free descriptor, so the named terminal
        // becomes descriptor 0 and is then duplicated onto 1 and 2.
        close(0);
        close(1);
        fd_open_or_die(argv[0], O_RDWR);
        fd_dup2_or_die(0, 1);
        fd_dup2_or_die(0, 2);
    }

    const UserRecord *root_entry = pw_user_by_uid(0);
    if (!root_entry)
        msg_die_text("no password entry for root");
    KeptUser root(root_entry);

    for (;;) {
        // A negative verdict ends the applet with status 0, a positive one goes on to the shell,
        // and zero waits three seconds and asks again.
        const int verdict = pw_prompt_and_verify(
            &root.record, timeout,
            "Give root password for maintenance\n(or type Ctrl-D to continue): ");
        if (verdict < 0) {
            g_rt.exit_code = 0;
            return 0;
        }
        if (verdict > 0)
            break;
        sleep(3);
        msg_print_error_text("Login incorrect");
    }

    const char *shell = getenv("SUSHELL");
    if (!shell || !*shell)
        shell = getenv("sushell");
    if (!shell || !*shell)
        shell = root.shell.c_str();
    // Copied because the value may point into the environment, which the next call sets up anew.
    std::string kept_shell = shell ? shell : "";
    env_setup_login(kept_shell.c_str(), ENV_LOGIN_CHDIR | ENV_LOGIN_SET_ALL, &root.record);

    // The shell needs this terminal as its controlling one for job control. TIOCSCTTY works only
    // for a session leader, so if the first try fails the process starts a session of its own and
    // tries again.
    if (getsid(0) != tcgetsid(0)) {
        if (ioctl(0, TIOCSCTTY, 1) != 0) {
            setsid();
            ioctl(0, TIOCSCTTY, 1);
        }
    }
    spawn_exec_shell(kept_shell.c_str(), (opts & SULOGIN_OPT_P) ? 1 : 0, nullptr);
}
