// crontab: lists, edits, replaces or removes a user's crontab in crond's
// spool directory, then names the user in "cron.update" there so that
// crond reloads the file.  Runs set-uid root, so the files it writes are
// root's (crond takes no other).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applet.h"
#include "fdio.h"
#include "identity.h"
#include "login.h"
#include "messages.h"
#include "options.h"
#include "replace.h"
#include "runtime.h"
#include "spawn.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

constexpr const char CRONTAB_UPDATE[] = "cron.update";

// Appends "user\n" to cron.update; when crond took the file away while we
// wrote, the name goes into a new one.
void crontab_note_update(const char *spool, const char *user)
{
    const std::string line = std::string(user) + "\n";
    for (int tries = 0; tries < 2; tries++) {
        const int fd = open(CRONTAB_UPDATE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            msg_print_error_errno("can't append to %s/%s", spool, CRONTAB_UPDATE);
            return;
        }
        if (fd_write_all(fd, line.data(), line.size()) != ssize_t(line.size())) {
            msg_print_error_errno("can't append to %s/%s", spool, CRONTAB_UPDATE);
            close(fd);
            return;
        }
        struct stat st;
        const bool gone = fstat(fd, &st) == 0 && st.st_nlink == 0;
        close(fd);
        if (!gone)
            return;
    }
}

// Runs the user's editor on path and waits for it.
void crontab_edit(const UserRecord *pw, const char *path)
{
    const char *editor = getenv("VISUAL");
    if (!editor || !*editor)
        editor = getenv("EDITOR");
    if (!editor || !*editor)
        editor = "vi";
    stdio_flush_every_stream();
    const pid_t pid = spawn_fork_or_die();
    if (pid == 0) {
        pw_become_user_or_die(pw);
        env_setup_login(pw->pw_shell, ENV_LOGIN_SET_ALL | ENV_LOGIN_CHDIR | ENV_LOGIN_TMP_FALLBACK,
                        pw);
        char *args[] = {const_cast<char *>(editor), const_cast<char *>(path), nullptr};
        spawn_exec_prefer_applet(editor, args);
        msg_print_error_errno("can't execute '%s'", editor);
        _exit(1);
    }
    spawn_wait_exit_code(pid);
}

// Opens what the editor left at path: many editors save by writing a new
// file and renaming it over the name, so the file made before the editor
// ran may no longer be the one named.  Only a regular file of the user's
// is taken (never a link, nor a FIFO or device the open could hang on or
// act upon); -1 after a message otherwise.
int crontab_open_edited(const UserRecord *pw, const char *path)
{
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno != ELOOP) {
        msg_print_error_errno("can't open '%s'", path);
        return -1;
    }
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == pw->pw_uid)
        return fd;
    if (fd >= 0)
        close(fd);
    msg_print_error("'%s' is not a regular file owned by %s", path, pw->pw_name);
    return -1;
}

}  // namespace

int crontab_applet(int argc, char **argv)
{
    (void)argc;
    char *user_name = nullptr, *spool_option = nullptr;
    const OptionMask options =
        opt_parse_argv(argv, "^u:c:lerd" "\0" "?1:dr", &user_name, &spool_option);
    enum : OptionMask { OPT_U = 1, OPT_C = 2, OPT_L = 4, OPT_E = 8, OPT_R = 16 };
    const char *spool = (options & OPT_C) ? spool_option : "/var/spool/cron/crontabs";

    const UserRecord *found;
    if (getuid() != geteuid()) {
        env_scrub_when_setuid();
        if (options & (OPT_U | OPT_C))
            msg_die_text("you must be root");
        found = pw_user_by_uid_or_die(getuid());
    } else {
        found = (options & OPT_U) ? pw_user_by_name_or_die(user_name)
                                  : pw_user_by_uid_or_die(getuid());
    }
    // The record lives in the database's static storage: keep a copy.
    UserRecord pw = *found;
    pw.pw_name = str_dup_or_die(found->pw_name);
    pw.pw_dir = str_dup_or_die(found->pw_dir);
    pw.pw_shell = str_dup_or_die(found->pw_shell);
    const char *user = pw.pw_name;

    const unsigned actions = ((options & OPT_L) != 0) + ((options & OPT_E) != 0) +
                             ((options & OPT_R) != 0);
    const char *file = argv[optind];
    if (actions > 1 || (actions == 0 && !file))
        applet_print_usage_exit();

    int input = -1;
    if (actions == 0)
        input = strcmp(file, "-") == 0
                    ? STDIN_FILENO
                    : fd_open_as_user_or_die(file, O_RDONLY | O_CLOEXEC, pw.pw_uid, pw.pw_gid);

    // The editor runs elsewhere, so its file is named absolutely.
    std::string temporary;
    if (options & OPT_E) {
        std::string base = spool;
        if (base[0] != '/') {
            char *cwd = getcwd(nullptr, 0);
            base = std::string(cwd ? cwd : ".") + "/" + base;
            free(cwd);
        }
        temporary = base + "." + std::to_string(unsigned(getpid()));
    }

    path_change_dir_or_die(spool);

    if (options & OPT_L) {
        const char *names[] = {user, nullptr};
        return file_copy_list_to_stdout(names);
    }
    if (options & OPT_R) {
        unlink(user);
        crontab_note_update(spool, user);
        return 0;
    }
    if (options & OPT_E) {
        // Made new: a name already there (a link put in the way, another
        // run's file) is never opened, truncated or given away.
        input = fd_open_mode_or_die(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                                    0600);
        if (fchown(input, pw.pw_uid, pw.pw_gid) != 0)
            msg_die_errno("can't change owner of %s", temporary.c_str());
        const int current = open(user, O_RDONLY | O_CLOEXEC);
        if (current >= 0) {
            fd_copy_until_eof(current, input);
            close(current);
        }
        close(input);
        crontab_edit(&pw, temporary.c_str());
        input = crontab_open_edited(&pw, temporary.c_str());
        if (input < 0) {
            unlink(temporary.c_str());
            return 1;
        }
    }

    // The new table is made beside the old one and renamed over it once
    // whole: crond reads the old table or the new one, and a failure (or a
    // kill) leaves nothing half-written in the spool.
    int status = 0;
    const std::string fresh_name = std::string(user) + ".new";
    FileReplace fresh;
    bool ok = file_replace_begin(&fresh, user) == 0;
    if (ok) {
        // Always the caller's (root's) and private, whatever the old file was.
        fresh.mode = 0600;
        ok = fchown(fresh.fd, geteuid(), getegid()) == 0 && fchmod(fresh.fd, 0600) == 0;
    }
    if (ok && fd_copy_until_eof(input, fresh.fd) < 0) {
        file_replace_discard(&fresh);
        status = 1;
    } else if (!ok || file_replace_commit(&fresh) != 0) {
        msg_print_error_errno("can't create %s/%s", spool, fresh_name.c_str());
        file_replace_discard(&fresh);
        status = 1;
    }
    if (!temporary.empty())
        unlink(temporary.c_str());
    if (status)
        return status;
    crontab_note_update(spool, user);
    return 0;
}
