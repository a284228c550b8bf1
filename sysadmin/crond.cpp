// crond: runs the commands of the users' crontab files in the spool
// directory at the times they name, as their users, mailing what they
// print.  It wakes once a minute (every 10 seconds while jobs run), catches
// up on minutes it slept through, reloads the files when the spool changes
// or crontab names users in "cron.update", and runs "@reboot" jobs once per
// boot.
#include "crond.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "applet.h"
#include "config.h"
#include "identity.h"
#include "login.h"
#include "messages.h"
#include "options.h"
#include "procscan.h"
#include "runtime.h"
#include "spawn.h"
#include "strutil.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

// The default behind cron_clock, which the main loop calls for the time.
int64_t cron_system_clock() { return int64_t(time(nullptr)); }

// Holds the mail files and is also the working directory of a job whose home cannot be entered.
constexpr const char CRON_MAIL_DIR[] = "/var/spool/cron";
constexpr const char CRON_REBOOT_MARK[] = "/var/run/crond.reboot";
constexpr const char CRON_UPDATE[] = "cron.update";

// Log levels of the messages: shown when the level set is at most theirs.
constexpr unsigned CRON_LOG_NORMAL = 8;
// Needs a level of 7 or lower to show, so the default of 8 hides it.
constexpr unsigned CRON_LOG_NO_USER = 7;
constexpr unsigned CRON_LOG_DEBUG = 5;

// The daemon's single shared state. tabs heads a linked list with one record per loaded crontab; a
// user can appear twice while jobs of a replaced crontab still run.
struct CronState {
    unsigned log_level;
    const char *log_file;  // -L, or NULL for syslog
    const char *spool;
    int64_t spool_mtime;
    const char *default_shell;
    CrontabRecord *tabs;
};

CronState g_cron = {CRON_LOG_NORMAL, nullptr, nullptr, 0, nullptr, nullptr};

void cron_log(unsigned level, const char *format, ...) PEL_PRINTF(2, 3);
void cron_log(unsigned level, const char *format, ...)
{
    // A lower setting shows more: at the default of 8 a message of level 5 is dropped, and at 5 it
    // is printed.
    if (level < g_cron.log_level)
        return;
    va_list args;
    va_start(args, format);
    msg_print_info_va(format, args);
    va_end(args);
}

void cron_log_error(const char *format, ...) PEL_PRINTF(1, 2);
// Errors take no level and are printed whatever log_level says.
void cron_log_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    msg_print_va(format, args, nullptr);
    va_end(args);
}

// ---- Parsing ------------------------------------------------------------------

constexpr const char CRON_MONTH_NAMES[] = "jan\0feb\0mar\0apr\0may\0jun\0jul\0aug\0sep\0oct\0nov\0dec\0";
// The names lie four bytes apart, each with its NUL. The literal's own extra NUL is the empty name
// that ends the search.
constexpr const char CRON_DAY_NAMES[] = "sun\0mon\0tue\0wed\0thu\0fri\0sat\0";

// A number or (when names is set) a three-letter name at *text; -1 when
// neither.  names are counted from first.
int cron_field_value(const char **text, const char *names, int first)
{
    const char *p = *text;
    if (*p >= '0' && *p <= '9') {
        int value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            // The cap keeps long digit strings from overflowing the int and lies far above the
            // largest field value. On failure *text is left where it was.
            if (value > 1000)
                return -1;
            p++;
        }
        *text = p;
        return value;
    }
    if (names) {
        int index = 0;
        // Compares three letters without regard to case. For months, "Mar" has index 2 and first
        // is 1, which gives 3. Further letters, as in "march", stay in the text and make the
        // caller reject the field.
        for (const char *n = names; *n; n += 4, index++)
            if (strncasecmp(p, n, 3) == 0) {
                *text = p + 3;
                return first + index;
            }
    }
    return -1;
}

// One field: a ','-separated list of "*", N, NAME or A-B, each with an
// optional "/STEP".  Values lo..hi go to map[value - base].
bool cron_parse_field(uint8_t *map, int lo, int hi, int base, const char *text,
                      const char *names)
{
    const char *p = text;
    for (;;) {
        int a, b, step = 1;
        bool single = false;
        if (*p == '*') {
            a = lo;
            b = hi;
            p++;
        } else {
            a = cron_field_value(&p, names, lo);
            // This also catches the -1 for unreadable text, since lo is never below 0 in the five
            // field specifications.
            if (a < lo || a > hi)
                return false;
            b = a;
            single = true;
            if (*p == '-') {
                single = false;
                p++;
                b = cron_field_value(&p, names, lo);
                if (b < lo || b > hi)
                    return false;
            }
        }
        if (*p == '/') {
            p++;
            if (*p < '0' || *p > '9')
                return false;
            step = cron_field_value(&p, nullptr, 0);
            if (step < 1)
                return false;
            // "5/20" in the minutes field gives 5, 25 and 45, whereas "5-30/20" keeps its own end
            // and gives 5 and 25.
            if (single)
                b = hi;  // "N/STEP": from N to the end
        }
        if (*p != ',' && *p != '\0')
            return false;
        // Walk from a to b (wrapping past hi), taking every step-th value.
        int value = a;
        for (int walked = 0;; walked++) {
            if (walked > 1024)
                return false;
            if (walked % step == 0)
                map[value - base] = 1;
            // Tested after the marking, so b itself belongs to the range.
            if (value == b)
                break;
            // A range may run backwards through the end: hours "22-2" mark 22, 23, 0, 1 and 2.
            value = value == hi ? lo : value + 1;
        }
        if (*p == '\0')
            return true;
        // Steps over the comma. A trailing comma leaves empty text, which the next round rejects.
        p++;
    }
}

bool cron_all_set(const uint8_t *map, int from, int to)
{
    for (int i = from; i <= to; i++)
        if (!map[i])
            return false;
    return true;
}

// Only a restricted day field decides; when both are, either matches.
void cron_apply_day_rule(CronEntry *entry)
{
    const bool all_mdays = cron_all_set(entry->days_of_month, 1, 31);
    const bool all_wdays = cron_all_set(entry->days_of_week, 0, 6);
    // "0 0 13 * *" has every weekday set; clearing them leaves the 13th alone to decide. "0 0 13 *
    // 5" keeps both maps and runs on the 13th and on Fridays. When both fields are open, both maps
    // stay full and each day matches.
    if (all_mdays && !all_wdays)
        memset(entry->days_of_month, 0, sizeof entry->days_of_month);
    else if (all_wdays && !all_mdays)
        memset(entry->days_of_week, 0, sizeof entry->days_of_week);
}

// A keyword is shorthand for a five-field schedule. A null schedule marks the one that has no time
// at all.
struct CronKeyword {
    const char *name;
    const char *schedule;  // minute hour day-of-month month day-of-week
};
constexpr CronKeyword CRON_KEYWORDS[] = {
    {"yearly", "0 0 1 1 *"}, {"annually", "0 0 1 1 *"}, {"monthly", "0 0 1 * *"},
    {"weekly", "0 0 * * 0"}, {"daily", "0 0 * * *"},    {"midnight", "0 0 * * *"},
    {"hourly", "0 * * * *"}, {"reboot", nullptr},
};

// Fills the entry's maps from the five fields. On failure the maps may be partly filled, so an
// entry read from a line is freed by the caller.
bool cron_parse_schedule(CronEntry *entry, char **fields, const char *user)
{
    struct {
        uint8_t *map;
        int lo, hi, base;
        // Months use base 1, so January lands at index 0 as in tm_mon. Days of the month keep
        // their own number and leave index 0 unused.
        const char *names;
    } const spec[5] = {
        {entry->minutes, 0, 59, 0, nullptr},
        {entry->hours, 0, 23, 0, nullptr},
        {entry->days_of_month, 1, 31, 0, nullptr},
        {entry->months, 1, 12, 1, CRON_MONTH_NAMES},
        {entry->days_of_week, 0, 6, 0, CRON_DAY_NAMES},
    };
    for (int i = 0; i < 5; i++)
        if (!cron_parse_field(spec[i].map, spec[i].lo, spec[i].hi, spec[i].base, fields[i],
                              spec[i].names)) {
            cron_log_error("user %s: parse error at %s", user, fields[i]);
            return false;
        }
    // Has to wait for the whole loop, because the rule compares both day maps.
    cron_apply_day_rule(entry);
    return true;
}

// Returns the text after the prefix, a pointer into line itself, or null if line does not start
// with name.
char *cron_setting(const char *line, const char *name)
{
    const size_t length = strlen(name);
    return strncmp(line, name, length) == 0 ? const_cast<char *>(line + length) : nullptr;
}

// Takes a copy, as value points into the line buffer. A blank value leaves the slot null, which
// means unset.
void cron_replace_text(char **slot, char *value)
{
    str_trim_in_place(value);
    free(*slot);
    *slot = (value && *value) ? str_dup_or_die(value) : nullptr;
}

// Splits the next blank-separated word off *rest.
char *cron_next_word(char **rest)
{
    // Ends the word by writing a NUL into the text, so the text must be writable. At the end of
    // the text it returns null and leaves *rest alone.
    char *p = *rest + strspn(*rest, " \t");
    if (!*p)
        return nullptr;
    char *end = p + strcspn(p, " \t");
    if (*end) {
        *end = '\0';
        end++;
    }
    *rest = end;
    return p;
}

void cron_debug_maps(const CronEntry *entry)
{
    if (g_cron.log_level >= 6 || !g_cron.log_file)
        return;
    const struct {
        const uint8_t *map;
        int count;
    } maps[5] = {{entry->minutes, 60}, {entry->hours, 24}, {entry->days_of_month, 32},
                 {entry->months, 12}, {entry->days_of_week, 7}};
    for (const auto &m : maps) {
        // The longest map has 60 values, which with the final NUL fits the 64 bytes.
        char digits[64];
        for (int i = 0; i < m.count; i++)
            digits[i] = char('0' + m.map[i]);
        digits[m.count] = '\0';
        msg_print_info_text(digits);
    }
}

}  // namespace

// The time source is a variable, so it can be replaced without touching the main loop.
CronClock cron_clock = cron_system_clock;

// Frees the entry and the strings it owns but does not unlink it; the caller must have taken it
// off its list.
void cron_free_entry(CronEntry *entry)
{
    free(entry->command);
    free(entry->mailto);
    free(entry->shell);
    free(entry->path);
    free(entry);
}

// Returns a new entry that the caller owns, or null for a setting or a rejected line. Settings are
// kept in the caller's three slots and copied into later entries, so they affect only the jobs
// below them.
CronEntry *cron_parse_line(const char *user, char *line, char **mailto, char **shell,
                           char **path)
{
    if (char *value = cron_setting(line, "MAILTO=")) {
        cron_replace_text(mailto, value);
        if (!*mailto)
            *mailto = str_dup_or_die("");  // empty: no mail
        return nullptr;
    }
    if (char *value = cron_setting(line, "SHELL=")) {
        cron_replace_text(shell, value);
        return nullptr;
    }
    if (char *value = cron_setting(line, "PATH=")) {
        cron_replace_text(path, value);
        return nullptr;
    }
    cron_log(CRON_LOG_DEBUG, " line %s", line);
    // Zeroed memory gives an idle job: pid 0, empty maps and no successor.
    auto *entry = static_cast<CronEntry *>(mem_alloc_zeroed_or_die(sizeof(CronEntry)));
    char *rest = line;
    if (line[0] == '@') {
        // Cannot be null, because the line begins with "@"; a lone "@" yields an empty keyword
        // that matches nothing.
        char *keyword = cron_next_word(&rest);
        const CronKeyword *found = nullptr;
        for (const auto &k : CRON_KEYWORDS)
            if (strcmp(keyword + 1, k.name) == 0)
                found = &k;
        if (!found) {
            free(entry);
            return nullptr;
        }
        if (found->schedule) {
            char schedule[16];
            // Splitting writes NULs into the text, so the constant schedule is copied first. The
            // longest one, nine characters, fits with room to spare.
            str_copy_bounded(schedule, found->schedule, sizeof schedule);
            char *fields[5];
            char *cursor = schedule;
            for (auto &f : fields)
                f = cron_next_word(&cursor);
            cron_parse_schedule(entry, fields, user);
        } else {
            // The maps stay empty, so no minute ever makes this entry due. It is started through
            // its pid mark alone.
            entry->pid = CRON_PID_REBOOT;
        }
    } else {
        char *fields[5];
        for (auto &f : fields)
            if (!(f = cron_next_word(&rest))) {
                cron_log_error("user %s: parse error at %s", user, line);
                free(entry);
                return nullptr;
            }
        if (!cron_parse_schedule(entry, fields, user)) {
            free(entry);
            return nullptr;
        }
    }
    rest += strspn(rest, " \t");
    if (!*rest) {
        cron_log_error("user %s: parse error at %s", user, line);
        free(entry);
        return nullptr;
    }
    // Takes the remainder of the line as one string, so blanks inside the command survive.
    entry->command = str_dup_or_die(rest);
    // An unset and an empty MAILTO both end up null, and cron_start_jobs creates a mail file only
    // when there is an address.
    entry->mailto = *mailto && **mailto ? str_dup_or_die(*mailto) : nullptr;
    entry->shell = *shell ? str_dup_or_die(*shell) : nullptr;
    entry->path = *path ? str_dup_or_die(*path) : nullptr;
    cron_debug_maps(entry);
    cron_log(CRON_LOG_DEBUG, " job: %d %s", int(entry->pid), entry->command);
    return entry;
}

int cron_entry_due_at(const CronEntry *entry, const struct tm *tm)
{
    // Either day map is enough here. That works because cron_apply_day_rule has emptied an
    // unrestricted one when the other is restricted.
    return entry->minutes[tm->tm_min] && entry->hours[tm->tm_hour] &&
           entry->months[tm->tm_mon] &&
           (entry->days_of_month[tm->tm_mday] || entry->days_of_week[tm->tm_wday]);
}

// Marks idle jobs due for the minutes after t1 up to and including t2; cron_start_jobs does the
// starting. Returns how many were newly marked, or -1 when the clock jumped by more than an hour,
// in which case nothing is marked.
int cron_mark_due_jobs(CrontabRecord *tabs, int64_t t1, int64_t t2)
{
    const int64_t dt = t2 - t1;
    if (dt < -3600 || dt > 3600) {
        cron_log_error("time disparity of %ld minutes detected", long(dt / 60));
        return -1;
    }
    int marked = 0;
    if (dt <= 0)
        return 0;
    // Begins at the first full minute after t1: t1 = 125 and t2 = 250 check 180 and 240. The start
    // is excluded and the end included, so successive calls, where t2 becomes the next t1, do not
    // check a minute twice.
    for (int64_t minute = t1 - t1 % 60 + 60; minute <= t2; minute += 60) {
        const time_t t = time_t(minute);
        struct tm tm;
        localtime_r(&t, &tm);
        for (CrontabRecord *tab = tabs; tab; tab = tab->next) {
            if (tab->deleted)
                continue;
            for (CronEntry *job = tab->jobs; job; job = job->next) {
                if (!cron_entry_due_at(job, &tm))
                    continue;
                cron_log(CRON_LOG_DEBUG, "user:%s entry:%s", tab->user, job->command);
                // A positive pid is a running child and 0 an idle job, so the due and reboot marks
                // must be neither. A job that matches several missed minutes is marked at the
                // first and started once.
                if (job->pid > 0) {
                    cron_log(CRON_LOG_NORMAL, "user %s: process already running: %s",
                             tab->user, job->command);
                } else if (job->pid == 0) {
                    job->pid = CRON_PID_DUE;
                    tab->has_due = true;
                    marked++;
                }
            }
        }
    }
    return marked;
}

namespace {

// ---- Loading --------------------------------------------------------------------

bool cron_tab_has_running(const CrontabRecord *tab)
{
    for (const CronEntry *job = tab->jobs; job; job = job->next)
        if (job->pid > 0)
            return true;
    return false;
}

// Drops the records of user (all users for NULL); a record whose jobs
// still run stays, marked deleted, until they end.
void cron_drop_user(const char *user)
{
    // link points at the pointer that leads to the current record, so the first record is unlinked
    // like any other.
    for (CrontabRecord **link = &g_cron.tabs; *link;) {
        CrontabRecord *tab = *link;
        if (user && strcmp(tab->user, user) != 0) {
            link = &tab->next;
            continue;
        }
        CronEntry **job_link = &tab->jobs;
        while (*job_link) {
            CronEntry *job = *job_link;
            // A running job keeps its entry, because its pid is needed to recognise its end and to
            // find its mail file.
            if (job->pid > 0) {
                job_link = &job->next;
                continue;
            }
            *job_link = job->next;
            cron_free_entry(job);
        }
        if (tab->jobs) {
            tab->deleted = true;
            // The idle jobs, due ones included, are gone, so nothing is left to start here.
            tab->has_due = false;
            link = &tab->next;
            continue;
        }
        *link = tab->next;
        free(tab->user);
        free(tab);
    }
}

void cron_load_user(const char *user)
{
    // Comes before the checks below, so a crontab whose user or file has disappeared loses its
    // jobs too.
    cron_drop_user(user);
    if (!pw_user_by_name(user)) {
        cron_log(CRON_LOG_NO_USER, "ignoring file '%s' (no such user)", user);
        return;
    }
    // The bare name works because crond_applet has changed into the spool directory.
    const int fd = open(user, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    // Only a file owned by root is read. Once fdopen succeeds the stream owns fd, which is why fd
    // is closed by hand only on the failure path.
    FILE *stream = (fstat(fd, &st) == 0 && st.st_uid == 0) ? fdopen(fd, "r") : nullptr;
    if (!stream) {
        close(fd);
        return;
    }
    cron_log(CRON_LOG_DEBUG, "file %s:", user);
    auto *reader = static_cast<ConfigReader *>(mem_alloc_zeroed_or_die(sizeof(ConfigReader)));
    reader->stream = stream;
    auto *tab = static_cast<CrontabRecord *>(mem_alloc_zeroed_or_die(sizeof(CrontabRecord)));
    tab->user = str_dup_or_die(user);
    CronEntry **tail = &tab->jobs;
    char *mailto = nullptr, *shell = nullptr, *path = nullptr;
    // The limit counts setting lines as well as jobs. Jobs read before it is reached are kept.
    const unsigned max_lines = strcmp(user, "root") == 0 ? 65534 : 255;
    unsigned lines = 0;
    char *line;
    while (cfg_read_tokens(reader, &line,
                           CFG_TRIM_DELIMITERS | CFG_REST_OF_LINE | CFG_SKIP_WHITE_BEFORE_COMMENT |
                               cfg_token_counts(1, 1),
                           "# \t")) {
        if (++lines > max_lines) {
            cron_log_error("user %s: too many lines", user);
            break;
        }
        if (CronEntry *entry = cron_parse_line(user, line, &mailto, &shell, &path)) {
            *tail = entry;
            // Appending through tail keeps the jobs in file order.
            tail = &entry->next;
        }
    }
    // The entries hold copies of their own, so these can go.
    free(mailto);
    free(shell);
    free(path);
    cfg_reader_close(reader);
    tab->next = g_cron.tabs;
    g_cron.tabs = tab;
}

void cron_load_all()
{
    cron_drop_user(nullptr);
    DIR *dir = opendir(".");
    if (!dir)
        msg_die_errno("can't open '%s'", g_cron.spool);
    // Skipping names with a dot leaves out ".", ".." and cron.update itself.
    while (struct dirent *d = readdir(dir))
        if (!strchr(d->d_name, '.'))
            cron_load_user(d->d_name);
    closedir(dir);
}

void cron_read_updates()
{
    FILE *update = fopen(CRON_UPDATE, "r");
    if (!update)
        return;
    // Removed right after opening: the stream can still be read, and names written later go into a
    // new file for the next wake.
    unlink(CRON_UPDATE);
    char line[256];
    while (fgets(line, sizeof line, update)) {
        char *rest = line;
        str_chop_final_newline(line);
        if (char *user = cron_next_word(&rest))
            cron_load_user(user);
    }
    fclose(update);
}

// ---- Running --------------------------------------------------------------------

char *cron_mail_path(const char *user, int pid)
{
    return str_format_alloc_or_die("%s/cron.%s.%d", CRON_MAIL_DIR, user, pid);
}

// Starts command (a job, with the mail file on its output) or sendmail
// (the mail file as its input) as user; the child's pid, or -1.
pid_t cron_start_process(const char *user, const CronEntry *job, int mail_fd, bool sendmail)
{
    const UserRecord *pw = pw_user_by_name(user);
    if (!pw) {
        cron_log_error("can't get uid for %s", user);
        return -1;
    }
    const char *shell = job->shell ? job->shell : g_cron.default_shell;
    // Set in the daemon's own environment before the fork, which is harmless to other jobs because
    // each start sets these four again.
    env_set_or_die("LOGNAME", pw->pw_name);
    env_set_or_die("USER", pw->pw_name);
    env_set_or_die("HOME", pw->pw_dir);
    env_set_or_die("SHELL", shell);
    // Buffered text would otherwise be copied by the fork and could be written twice.
    stdio_flush_every_stream();
    const pid_t pid = fork();
    if (pid < 0) {
        msg_print_error_errno_text("fork");
        return -1;
    }
    if (pid > 0)
        return pid;
    // The child: become the user, then the job's shell or sendmail.
    pw_become_user_or_die(pw);
    if (chdir(pw->pw_dir) != 0)
        chdir(CRON_MAIL_DIR);
    // Set only in the child, so one crontab's PATH does not leak into the jobs of another.
    if (job->path)
        setenv("PATH", job->path, 1);
    cron_log(CRON_LOG_DEBUG, "child running %s", shell);
    if (mail_fd >= 0) {
        // The same file serves both ways: a job writes to it and sendmail reads from it.
        dup2(mail_fd, sendmail ? STDIN_FILENO : STDOUT_FILENO);
        if (mail_fd > STDERR_FILENO)
            close(mail_fd);
    }
    // Puts the job's error output in the same place as its normal output, so both arrive in the
    // mail.
    if (!sendmail || mail_fd >= 0)
        dup2(STDOUT_FILENO, STDERR_FILENO);
    setpgid(0, 0);
    // An ignored signal would stay ignored across exec, so the default is restored for the
    // program.
    signal(SIGPIPE, SIG_DFL);
    if (sendmail)
        execlp("sendmail", "sendmail", "-ti", static_cast<char *>(nullptr));
    else
        execlp(shell, shell, "-c", job->command, static_cast<char *>(nullptr));
    cron_log_error("can't execute '%s' for user %s", sendmail ? "sendmail" : shell, user);
    // Leaves the forked copy without running the daemon's exit handlers or flushing its streams.
    _exit(1);
}

// Starts the jobs whose pid field holds state, either the due or the reboot mark. has_due only
// spares a walk through the list for due jobs and says nothing about reboot jobs.
void cron_start_jobs(int32_t state)
{
    for (CrontabRecord *tab = g_cron.tabs; tab; tab = tab->next) {
        if (tab->deleted || (state == CRON_PID_DUE && !tab->has_due))
            continue;
        bool retry = false;
        for (CronEntry *job = tab->jobs; job; job = job->next) {
            if (job->pid != state)
                continue;
            job->pid = 0;
            job->mail_size = 0;
            int mail_fd = -1;
            char *mail = nullptr;
            if (job->mailto) {
                // The child's pid is unknown before the fork, so the file first carries the
                // daemon's pid. It is renamed afterwards to the name cron_job_ended will look for.
                mail = cron_mail_path(tab->user, int(getpid()));
                mail_fd = open(mail, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_APPEND | O_CLOEXEC,
                               0600);
                if (mail_fd < 0) {
                    cron_log_error("can't create mail file %s for user %s, discarding output",
                                   mail, tab->user);
                } else {
                    char *header = str_format_alloc_or_die("To: %s\nSubject: cron: %s\n\n",
                                                           job->mailto, job->command);
                    fd_write_all_or_die(mail_fd, header, strlen(header));
                    // Remembers the length of the header, so that output can later be told from an
                    // empty mail.
                    job->mail_size = uint32_t(strlen(header));
                    free(header);
                }
            }
            const pid_t pid = cron_start_process(tab->user, job, mail_fd, false);
            if (mail_fd >= 0) {
                close(mail_fd);
                if (pid > 0) {
                    char *named = cron_mail_path(tab->user, int(pid));
                    // Even if the child has already ended, the rename comes in time, as children
                    // are reaped later in cron_check_jobs.
                    rename(mail, named);
                    free(named);
                } else {
                    unlink(mail);
                    job->mail_size = 0;
                }
            }
            free(mail);
            cron_log(CRON_LOG_NORMAL, "USER %s pid %3d cmd %s", tab->user, int(pid), job->command);
            if (pid > 0) {
                job->pid = pid;
                tab->has_running = true;
            } else {
                // The mark is put back, and has_due with it, so that a due job that could not be
                // started is tried again on a later pass.
                job->pid = state;
                retry = true;
            }
        }
        if (state == CRON_PID_DUE)
            tab->has_due = retry;
    }
}

// A job ended: its output, when it wrote any, goes to sendmail.
void cron_job_ended(CrontabRecord *tab, CronEntry *job)
{
    // Saved before the field is cleared, because the mail file is named after it.
    const int pid = job->pid;
    job->pid = 0;
    if (!job->mail_size)
        return;
    const uint32_t header = job->mail_size;
    job->mail_size = 0;
    char *mail = cron_mail_path(tab->user, pid);
    const int fd = open(mail, O_RDONLY | O_CLOEXEC);
    // The open descriptor keeps the contents readable for sendmail, so no file is left behind
    // however that ends.
    unlink(mail);
    free(mail);
    if (fd < 0)
        return;
    struct stat st;
    // A file still exactly as long as its header means the job printed nothing, and no mail is
    // sent. sendmail's pid is not recorded, so its end matches no job in cron_check_jobs.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size != off_t(header))
        cron_start_process(tab->user, job, fd, true);
    close(fd);
}

// Reaps every ended child; returns whether jobs still run.
bool cron_check_jobs()
{
    for (;;) {
        int status;
        // Does not wait: 0 means children are still running and -1 that there are none, and both
        // end the loop.
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            break;
        for (CrontabRecord *tab = g_cron.tabs; tab; tab = tab->next)
            for (CronEntry *job = tab->jobs; job; job = job->next)
                if (job->pid == pid)
                    cron_job_ended(tab, job);
    }
    bool running = false;
    for (CrontabRecord **link = &g_cron.tabs; *link;) {
        CrontabRecord *tab = *link;
        tab->has_running = cron_tab_has_running(tab);
        running |= tab->has_running;
        // A record that cron_drop_user had to keep is freed here, once its last job has ended and
        // its mail has been handed over.
        if (tab->deleted && !tab->has_running) {
            *link = tab->next;
            while (CronEntry *job = tab->jobs) {
                tab->jobs = job->next;
                cron_free_entry(job);
            }
            free(tab->user);
            free(tab);
            continue;
        }
        link = &tab->next;
    }
    return running;
}

void cron_reopen_log()
{
    if (!g_cron.log_file)
        return;
    // Opening the file by name at each wake means that a log that was moved away is replaced by a
    // new one. If the open fails, the previous descriptor stays in use.
    const int fd = open(g_cron.log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
}

}  // namespace

int crond_applet(int argc, char **argv)
{
    (void)argc;
    g_cron = CronState{};
    g_cron.log_level = CRON_LOG_NORMAL;
    g_cron.spool = "/var/spool/cron/crontabs";
    int level = int(CRON_LOG_NORMAL);
    char *log_file = nullptr, *spool = nullptr;
    const OptionMask options = opt_parse_argv(argv, "^l:L:fbSc:" "\0" "f-b:b-f:S-L:L-S:l+",
                                              &level, &log_file, &spool);
    // Bits follow the position of the letters in the option string: l is 0, L is 1, f is 2 and c
    // is 5. Reordering the string would break these masks.
    enum : OptionMask { OPT_F = 1 << 2, OPT_L_FILE = 1 << 1, OPT_C = 1 << 5 };
    g_cron.log_level = unsigned(level);
    if (options & OPT_C)
        g_cron.spool = spool;
    if (options & OPT_L_FILE)
        g_cron.log_file = log_file;
    if (!(options & OPT_F))
        spawn_daemon_prepare(DAEMON_CHDIR_ROOT);
    if (!g_cron.log_file) {
        openlog("crond", LOG_CONS | LOG_PID, LOG_CRON);
        g_rt.output_mode = 2;
    } else {
        cron_reopen_log();
    }
    // From here on the spool is the current directory, and the loading code uses bare file names
    // and ".".
    path_change_dir_or_die(g_cron.spool);
    g_cron.default_shell = str_dup_or_die(pw_current_shell_path());
    cron_log(CRON_LOG_NORMAL, "crond (pelmora %s) started, log level %d", PELMORA_VERSION,
             int(g_cron.log_level));
    {
        struct stat st;
        // Read before the files are loaded, so a change during loading still shows as a different
        // time at the next wake.
        g_cron.spool_mtime = stat(".", &st) == 0 ? int64_t(st.st_mtime) : 0;
    }
    cron_load_all();
    pid_file_store_named("crond");

    // O_EXCL lets the creation succeed only if the mark is not there yet, so restarting the daemon
    // does not run the reboot jobs again while the mark exists.
    const int mark = open(CRON_REBOOT_MARK, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (mark >= 0) {
        close(mark);
        cron_start_jobs(CRON_PID_REBOOT);
    }

    int64_t t1 = cron_clock();
    int period = 60;
    int rescan = 60;
    bool running = cron_check_jobs();
    if (running)
        period = 10;
    for (;;) {
        const int64_t now = cron_clock();
        // Sleeps to the next multiple of the period: at 125 with a period of 60 it waits 55
        // seconds and wakes at 180.
        sleep(unsigned(period - now % period));
        const int64_t t2 = cron_clock();
        cron_reopen_log();

        struct stat st;
        const int64_t mtime = stat(".", &st) == 0 ? int64_t(st.st_mtime) : 0;
        if (mtime != g_cron.spool_mtime) {
            g_cron.spool_mtime = mtime;
            cron_load_all();
            rescan = 60;
        } else if (--rescan <= 0) {
            // Rewriting a file in place does not change the directory's time, so the files are
            // also reloaded after 60 wakes without a change, about an hour when no jobs run.
            cron_load_all();
            rescan = 60;
        }
        // Loading comes before the marking below, because a reload frees idle entries and would
        // drop fresh due marks with them.
        cron_read_updates();

        const int64_t dt = t2 - t1;
        cron_log(CRON_LOG_DEBUG, "wakeup dt=%ld", long(dt));
        // Jobs are started even when none was newly marked, since some may be left over from a
        // failed start.
        if (cron_mark_due_jobs(g_cron.tabs, t1, t2) >= 0 && dt > 0)
            cron_start_jobs(CRON_PID_DUE);
        running = cron_check_jobs();
        // The shorter period while jobs run lets their end be noticed and their output mailed
        // sooner.
        period = running ? 10 : 60;
        // Moves on even after a large clock jump, so the skipped stretch is given up and the next
        // pass counts from the new time.
        t1 = t2;
    }
}
