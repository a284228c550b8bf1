// Login helpers: issue file, login prompt, securetty and nologin, the
// environment of set-uid programs and of new sessions, and the utmp/wtmp
// records.
#include "login.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dates.h"
#include "fdio.h"
#include "messages.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Prints the texts a terminal shows around login, checks the securetty list, prepares the
// environment of a session, and keeps the utmp and wtmp records. The three paths below are shared
// state, read at each use, and point either at the built-in defaults or at heap copies set by
// tests. A session change is written to utmp first, over the session's old record when there is
// one, and is then appended to wtmp. Writers lock the whole file before they look for their
// position, so the offset they find still holds when they write.
const char default_utmp_path[] = "/var/run/utmp";
const char default_wtmp_path[] = "/var/log/wtmp";
const char default_securetty_path[] = "/etc/securetty";

const char *utmp_path = default_utmp_path;
const char *wtmp_path = default_wtmp_path;
const char *securetty_path = default_securetty_path;

// A test's own copy of path in place of current (NULL: back to fallback).
const char *test_path_copy(const char *current, const char *fallback, const char *path)
{
    // Compares addresses, not text: a pointer other than the default array can only be the heap
    // copy of an earlier call, so it is freed, while the default array must never reach free.
    if (current != fallback)
        free(const_cast<char *>(current));
    return path ? str_dup_or_die(path) : fallback;
}

constexpr size_t RECORD_SIZE = sizeof(LoginRecord);

// The on-disk layout that who, w and last read.
static_assert(offsetof(LoginRecord, pid) == 4);
static_assert(offsetof(LoginRecord, line) == 8);
static_assert(offsetof(LoginRecord, id) == 40);
static_assert(offsetof(LoginRecord, user) == 44);
static_assert(offsetof(LoginRecord, host) == 76);
static_assert(offsetof(LoginRecord, exit_status) == 332);
static_assert(offsetof(LoginRecord, session) == 336);
static_assert(offsetof(LoginRecord, time) == 340);
static_assert(offsetof(LoginRecord, address) == 348);
static_assert(offsetof(LoginRecord, reserved) == 364);

// ---- Issue file ---------------------------------------------------------------

void put_local_time(const char *format)
{
    char text[64];
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // When the text and its NUL do not fit, strftime returns 0 and leaves the array's contents
    // unspecified, so nothing is printed.
    if (strftime(text, sizeof(text), format, &tm) > 0)
        fputs(text, stdout);
}

// Prints the expansion of one escape letter.
void put_issue_escape(int letter, const struct utsname &uts, const char *terminal)
{
    switch (letter) {
    case 's':
    case 'S':
        fputs(uts.sysname, stdout);
        break;
    case 'n':
    case 'h':
        fputs(uts.nodename, stdout);
        break;
    case 'r':
        fputs(uts.release, stdout);
        break;
    case 'v':
        fputs(uts.version, stdout);
        break;
    case 'm':
        fputs(uts.machine, stdout);
        break;
    case 'D':
    case 'o':
    case 'O':
        fputs(uts.domainname, stdout);
        break;
    case 'l':
        fputs(terminal ? terminal : "", stdout);
        break;
    case 'd':
        put_local_time("%A, %d %B %Y");
        break;
    case 't':
        put_local_time("%H:%M:%S");
        break;
    // An escaped newline prints just as a plain one does.
    case '\n':
        fputs("\n\r", stdout);
        break;
    // The character that introduced the escape is not printed, so a doubled backslash gives one
    // backslash and "%%" gives one percent sign.
    default:
        putchar(letter);
        break;
    }
}

// ---- utmp file access ----------------------------------------------------------

// A whole-file lock of kind on fd, waiting at most about five seconds for
// a holder to let go (a stuck holder must not hang a login for ever).
bool lock_whole_file(int fd, short kind)
{
    // Zero l_start and l_len with SEEK_SET cover the file from its first byte to its end, however
    // far it grows, so an appended record is covered too.
    struct flock lock = {};
    lock.l_type = kind;
    lock.l_whence = SEEK_SET;
    // F_SETLK returns at once instead of waiting, so the limit comes from this loop: 50 tries with
    // 100 ms after each make about 5 seconds.
    for (int tries = 0; tries < 50; tries++) {
        if (fcntl(fd, F_SETLK, &lock) == 0)
            return true;
        // These two errors mean that another process holds the lock; for any other, trying again
        // would not help.
        if (errno != EACCES && errno != EAGAIN)
            return false;
        time_sleep_millis(100);
    }
    return false;
}

// Both records stand for the same session slot of the process-kind types.
bool same_session_slot(const LoginRecord &a, const LoginRecord &b)
{
    // Only types 5 to 8 belong to a session. Boot time, run level and clock change records never
    // match, so a new session cannot overwrite them.
    if (a.type < UTMP_INIT_PROCESS || a.type > UTMP_DEAD_PROCESS)
        return false;
    // The id decides when both records have one. All four bytes are compared because an id may
    // fill its field without a NUL; otherwise the terminal names are compared, at most 32 bytes.
    if (a.id[0] && b.id[0])
        return memcmp(a.id, b.id, sizeof(a.id)) == 0;
    return strncmp(a.line, b.line, sizeof(a.line)) == 0;
}

// Writes record into utmp over the record of the same session, or after
// the last whole record.  0 or -1.
int utmp_put_record(const LoginRecord &record)
{
    const int fd = open(utmp_path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int result = -1;
    if (lock_whole_file(fd, F_WRLCK)) {
        LoginRecord old;
        off_t offset = 0;
        // Steps through the file one whole record at a time and stops at a match or at the first
        // short read. In a file of 800 bytes without a match, the read at 768 gets only 32 bytes,
        // so the new record goes to 768 and covers the partial tail.
        while (pread(fd, &old, RECORD_SIZE, offset) == ssize_t(RECORD_SIZE)) {
            if (same_session_slot(old, record))
                break;
            offset += off_t(RECORD_SIZE);
        }
        if (pwrite(fd, &record, RECORD_SIZE, offset) == ssize_t(RECORD_SIZE))
            result = 0;
    }
    close(fd);  // also drops the lock
    return result;
}

void set_record_now(LoginRecord &record)
{
    record.time.seconds = int32_t(time(nullptr));
    record.time.microseconds = 0;
}

// A NULL text leaves its field as it was, which lets a caller change a record's state and keep the
// terminal, user or host already stored.
void set_record_texts(LoginRecord &record, const char *terminal, const char *user,
                      const char *host)
{
    if (terminal)
        str_copy_bounded(record.line, path_skip_dev_prefix(terminal), sizeof(record.line));
    if (user)
        str_copy_bounded(record.user, user, sizeof(record.user));
    if (host)
        str_copy_bounded(record.host, host, sizeof(record.host));
}

// The inittab-style id of a terminal line: "pts/3" -> "p/3", "ttyS0" ->
// "S0", "tty1" -> "1"; a name of three characters or less whole.
void make_record_id(char id[4], const char *line)
{
    // Unused bytes must be zero, since same_session_slot compares all four.
    memset(id, 0, 4);
    if (strlen(line) <= 3) {
        memcpy(id, line, strlen(line));
    } else if (line[0] == 'p') {
        id[0] = 'p';
        // The id is four raw bytes, not a string: "pts/12" gives "p/12", which fills the field and
        // leaves no room for a NUL.
        strncpy(id + 1, line + 3, 3);
    } else {
        strncpy(id, line + 3, 4);
    }
}

}  // namespace

// ---- Terminal texts ---------------------------------------------------------------

void tty_show_issue_with_escapes(const char *issue_path, const char *terminal)
{
    puts("\r");
    FILE *issue = fopen(issue_path, "r");
    if (issue) {
        struct utsname uts;
        // If uname fails, the zeroed fields print as empty strings.
        if (uname(&uts) != 0)
            memset(&uts, 0, sizeof(uts));
        int ch;
        while ((ch = getc(issue)) != EOF) {
            if (ch == '\n') {
                fputs("\n\r", stdout);
            } else if (ch == '\\' || ch == '%') {
                const int letter = getc(issue);
                // A backslash or percent sign that is the file's last character has nothing to
                // expand and is printed as it stands.
                if (letter == EOF) {
                    putchar(ch);
                    break;
                }
                put_issue_escape(letter, uts, terminal);
            } else {
                putchar(ch);
            }
        }
        fclose(issue);
    }
    fflush(stdout);
}

void tty_write_login_prompt()
{
    char *host = sys_hostname_alloc();
    fputs(host, stdout);
    fputs(" login: ", stdout);
    fflush(stdout);
    free(host);
}

int tty_listed_as_secure(const char *terminal)
{
    FILE *list = fopen(securetty_path, "r");
    // A list that cannot be opened restricts nothing, so each terminal counts as listed.
    if (!list)
        return 1;
    int found = 0;
    char *line;
    // found is tested before the next read, so no line is allocated after a match; each line that
    // was read is freed in the body.
    while (!found && (line = stdio_read_line(list)) != nullptr) {
        // One word per line; '#' starts a comment.
        line[strcspn(line, "#")] = '\0';
        char *word = line + strspn(line, " \t");
        word[strcspn(word, " \t")] = '\0';
        // The whole first word must equal the name: an entry "tty1" does not admit "tty10". The
        // test of *word keeps blank and comment-only lines from matching an empty name.
        found = *word && strcmp(word, terminal) == 0;
        free(line);
    }
    fclose(list);
    return found;
}

void tty_set_securetty_path_for_tests(const char *path)
{
    securetty_path = test_path_copy(securetty_path, default_securetty_path, path);
}

int tty_show_nologin_notice(const char *path)
{
    FILE *notice = fopen(path, "r");
    if (!notice)
        return 0;
    // Stays true only if the file has no characters at all; a single newline already counts as a
    // notice of its own.
    bool empty = true;
    int ch;
    while ((ch = getc(notice)) != EOF) {
        empty = false;
        if (ch == '\n')
            putchar('\r');
        putchar(ch);
    }
    fclose(notice);
    if (empty)
        fputs("\r\nSystem closed for routine maintenance\r\n", stdout);
    fflush(stdout);
    // fflush only hands the text to the kernel; tcdrain waits until the terminal has sent it, so
    // the notice is not lost if the caller ends the session right after this.
    tcdrain(STDOUT_FILENO);
    return 1;
}

// ---- Environment and identity -------------------------------------------------------

int env_scrub_when_setuid()
{
    if (getuid() == geteuid())
        return 0;
    static const char *const unsafe[] = {
        "ENV",        "BASH_ENV",     "HOME",        "IFS",
        "SHELL",      "LD_LIBRARY_PATH", "LD_PRELOAD", "LD_TRACE_LOADED_OBJECTS",
        "LD_BIND_NOW", "LD_AOUT_LIBRARY_PATH", "LD_AOUT_PRELOAD", "LD_NOWARN",
        "LD_KEEPDIR"};
    for (const char *name : unsafe)
        unsetenv(name);
    // putenv stores the pointer itself, not a copy, so the array becomes part of the environment
    // and must be static to outlive this call.
    static char safe_path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
    putenv(safe_path);
    return 1;
}

void env_setup_login(const char *shell, unsigned flags, const UserRecord *user)
{
    if (!shell || !*shell)
        shell = "/bin/sh";
    if (flags & ENV_LOGIN_CHDIR) {
        // A home directory that cannot be entered only causes a warning, but the fallback
        // directory must work or the program ends.
        if (path_change_dir_with_warning(user->pw_dir) != 0)
            path_change_dir_or_die((flags & ENV_LOGIN_TMP_FALLBACK) ? "/tmp" : "/");
    }
    if (flags & ENV_LOGIN_CLEAR) {
        const char *term = getenv("TERM");
        // The value from getenv lies in the environment that clearenv discards, so it is copied
        // first and put back afterwards.
        char *term_copy = term ? str_dup_or_die(term) : nullptr;
        clearenv();
        if (term_copy)
            env_set_or_die("TERM", term_copy);
        free(term_copy);
        env_set_or_die("PATH", user->pw_uid ? "/bin:/usr/bin" : "/sbin:/usr/sbin:/bin:/usr/bin");
    } else {
        // Without a flag that asks for variables, the environment stays as it is; only the
        // directory may have changed.
        if (!(flags & (ENV_LOGIN_SET_VARS | ENV_LOGIN_SET_ALL)))
            return;
        // With ENV_LOGIN_SET_VARS alone, root gets HOME and SHELL while USER and LOGNAME keep
        // their earlier values. ENV_LOGIN_SET_ALL skips this branch, and ENV_LOGIN_CLEAR never
        // gets here, so both set all four.
        if (!(flags & ENV_LOGIN_SET_ALL) && user->pw_uid == 0) {
            env_set_or_die("HOME", user->pw_dir);
            env_set_or_die("SHELL", shell);
            return;
        }
    }
    env_set_or_die("USER", user->pw_name);
    env_set_or_die("LOGNAME", user->pw_name);
    env_set_or_die("HOME", user->pw_dir);
    env_set_or_die("SHELL", shell);
}

const char *pw_current_shell_path()
{
    // Owns the last copy taken from a passwd record. A later call that needs the record again
    // frees it, so callers must not hold the result across calls.
    static char *kept;
    const char *shell = getenv("SHELL");
    if (shell && *shell)
        return shell;
    const UserRecord *user = pw_user_by_uid(getuid());
    if (user && user->pw_shell && *user->pw_shell) {
        // The record is replaced by the next lookup: keep a copy.
        char *copy = str_dup_or_die(user->pw_shell);
        free(kept);
        kept = copy;
        return kept;
    }
    return "/bin/sh";
}

char *sys_hostname_alloc()
{
    struct utsname uts;
    if (uname(&uts) != 0 || !uts.nodename[0])
        return str_dup_or_die("?");
    // The length is bounded by the field's size, so the copy does not depend on a terminating NUL.
    return str_dup_n_or_die(uts.nodename, strnlen(uts.nodename, sizeof(uts.nodename)));
}

// ---- utmp and wtmp ---------------------------------------------------------------------

const char *utmp_file_path() { return utmp_path; }
const char *wtmp_file_path() { return wtmp_path; }

void utmp_set_paths_for_tests(const char *utmp, const char *wtmp)
{
    utmp_path = test_path_copy(utmp_path, default_utmp_path, utmp);
    wtmp_path = test_path_copy(wtmp_path, default_wtmp_path, wtmp);
}

void utmp_ensure_file()
{
    if (access(utmp_path, R_OK | W_OK) == 0)
        return;
    // Without O_TRUNC, a file that exists but failed the access check keeps its records. A failure
    // here is not reported; the callers open the file again and meet the error themselves.
    const int fd = open(utmp_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
    if (fd >= 0)
        close(fd);
}

int utmp_read_record(int fd, LoginRecord *record)
{
    const ssize_t n = fd_read_all(fd, record, RECORD_SIZE);
    if (n < 0)
        return -1;
    return n == ssize_t(RECORD_SIZE) ? 1 : 0;
}

int utmp_append_wtmp(const LoginRecord *record)
{
    const int fd = open(wtmp_path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int result = -1;
    if (lock_whole_file(fd, F_WRLCK)) {
        struct stat st;
        // The size is read only under the lock; read earlier, it could be out of date, and two
        // writers could choose the same offset.
        if (fstat(fd, &st) == 0) {
            // A torn record left by a crash is cut off, and a short write
            // is undone, so the file stays a whole number of records.
            const off_t end = st.st_size - st.st_size % off_t(RECORD_SIZE);
            if (end != st.st_size && ftruncate(fd, end) != 0) {
                close(fd);
                return -1;
            }
            if (pwrite(fd, record, RECORD_SIZE, end) == ssize_t(RECORD_SIZE))
                result = 0;
            else if (ftruncate(fd, end) != 0)
                result = -1;
        }
    }
    close(fd);
    return result;
}

int utmp_add_session_entry(pid_t pid, int type, const char *terminal, const char *user,
                           const char *host)
{
    utmp_ensure_file();
    LoginRecord record = {};
    record.type = int16_t(type);
    record.pid = pid;
    set_record_texts(record, terminal ? terminal : "", user, host);
    // The id is derived from record.line, so the terminal name must already be stored there with
    // its "/dev/" removed.
    make_record_id(record.id, record.line);
    set_record_now(record);
    // The result is ignored on purpose of the return value: wtmp gets its entry even when utmp
    // could not be written.
    utmp_put_record(record);
    return utmp_append_wtmp(&record);
}

void utmp_set_session_state(pid_t pid, int type, const char *terminal, const char *user,
                            const char *host)
{
    utmp_ensure_file();
    const int fd = open(utmp_path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        // If the lock cannot be had, the change is dropped altogether: no record is added and wtmp
        // gets nothing.
        if (!lock_whole_file(fd, F_WRLCK)) {
            close(fd);
            return;
        }
        LoginRecord record;
        off_t offset = 0;
        bool found = false;
        while (pread(fd, &record, RECORD_SIZE, offset) == ssize_t(RECORD_SIZE)) {
            if (record.pid == pid && record.id[0] && record.type >= UTMP_INIT_PROCESS &&
                record.type <= UTMP_DEAD_PROCESS) {
                found = true;
                break;
            }
            offset += off_t(RECORD_SIZE);
        }
        bool written = false;
        if (found) {
            // A session moving forward, say from type 6 to 7, keeps its stored host. Staying at
            // the same type or going back, say from 7 to 6, clears it, so an old host does not
            // carry over; this comes before set_record_texts so that a host given now is still
            // stored.
            if (record.type >= type)
                memset(record.host, 0, sizeof(record.host));
            record.type = int16_t(type);
            set_record_texts(record, terminal, user, host);
            set_record_now(record);
            written = pwrite(fd, &record, RECORD_SIZE, offset) == ssize_t(RECORD_SIZE);
        }
        close(fd);
        // The record goes to wtmp only once utmp holds it, and after the close, so the utmp lock
        // is not held while waiting for the wtmp lock.
        if (written)
            utmp_append_wtmp(&record);
        if (found)
            return;
    }
    // Reached when utmp could not be opened or has no record for pid. A process that ended without
    // a record leaves nothing to mark, so none is made up for it.
    if (type != UTMP_DEAD_PROCESS)
        utmp_add_session_entry(pid, type, terminal, user, host);
}

void utmp_mark_dead_process(pid_t pid)
{
    // The NULL texts keep the terminal, user and host of the record, so the wtmp entry still tells
    // which session ended.
    utmp_set_session_state(pid, UTMP_DEAD_PROCESS, nullptr, nullptr, nullptr);
}
