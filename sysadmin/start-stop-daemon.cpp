// start-stop-daemon: find the processes matching an executable, a process
// name, an owner or a pid file, then start a program unless one runs (-S)
// or signal every match (-K).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>

#include "applet.h"
#include "identity.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "procscan.h"
#include "signals.h"
#include "spawn.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

// One matching process. Nodes are put at the head of the list, so it runs in reverse order of
// discovery; ssd_stop sets pid to 0 when a signal could not be sent.
struct DaemonPidNode {
    DaemonPidNode *next;
    uint32_t pid;
};

// The search criteria and their result. A null text pointer means that criterion was not given,
// and a process must meet all that were. The start and stop paths both judge by the found list:
// starting needs it empty, stopping signals its members.
struct DaemonMatch {
    DaemonPidNode *found;
    const char *user_text;
    const char *process_name;
    const char *executable;
    const char *pid_file;
    // Allocated only when executable is set, which is also the only case in which it is read.
    char *cmdline_buffer;
    int32_t cmdline_size;
    // Meaningful only while user_text is set.
    uint32_t uid;
    int32_t signal;
};

constexpr char ssd_longopts[] =
    OPT_LONG_NO_ARG("stop", "K")
    OPT_LONG_NO_ARG("start", "S")
    OPT_LONG_NO_ARG("background", "b")
    OPT_LONG_NO_ARG("quiet", "q")
    OPT_LONG_NO_ARG("test", "t")
    OPT_LONG_NO_ARG("make-pidfile", "m")
    OPT_LONG_REQ_ARG("startas", "a")
    OPT_LONG_REQ_ARG("name", "n")
    OPT_LONG_REQ_ARG("signal", "s")
    OPT_LONG_REQ_ARG("user", "u")
    OPT_LONG_REQ_ARG("chuid", "c")
    OPT_LONG_REQ_ARG("chdir", "d")
    OPT_LONG_REQ_ARG("exec", "x")
    OPT_LONG_REQ_ARG("pidfile", "p")
    OPT_LONG_REQ_ARG("output", "O")
    OPT_LONG_NO_ARG("oknodo", "o")
    OPT_LONG_NO_ARG("verbose", "v")
    OPT_LONG_REQ_ARG("nicelevel", "N")
    OPT_LONG_REQ_ARG("retry", "R");

constexpr char OPTIONS[] = "^KSbqtma:n:s:u:c:d:x:p:O:ovN:R:" "\0" "K:S:K--S:S--K:m?p:K?xpun:q-v";
constexpr OptionMask OPT_K = opt_bit(OPTIONS, 'K');
constexpr OptionMask OPT_S = opt_bit(OPTIONS, 'S');
constexpr OptionMask OPT_b = opt_bit(OPTIONS, 'b');
constexpr OptionMask OPT_q = opt_bit(OPTIONS, 'q');
constexpr OptionMask OPT_t = opt_bit(OPTIONS, 't');
constexpr OptionMask OPT_m = opt_bit(OPTIONS, 'm');
constexpr OptionMask OPT_a = opt_bit(OPTIONS, 'a');
constexpr OptionMask OPT_c = opt_bit(OPTIONS, 'c');
constexpr OptionMask OPT_d = opt_bit(OPTIONS, 'd');
constexpr OptionMask OPT_x = opt_bit(OPTIONS, 'x');
constexpr OptionMask OPT_p = opt_bit(OPTIONS, 'p');
constexpr OptionMask OPT_O = opt_bit(OPTIONS, 'O');
constexpr OptionMask OPT_o = opt_bit(OPTIONS, 'o');
constexpr OptionMask OPT_N = opt_bit(OPTIONS, 'N');

// Up to size - 1 bytes of a small /proc file, terminated; -1 when nothing.
ssize_t ssd_read_small(const char *path, char *buffer, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // An interrupted read is retried. An empty file counts as a failure too, which is what the
    // command line of a kernel thread looks like.
    ssize_t got;
    do
        got = read(fd, buffer, size - 1);
    while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0)
        return -1;
    buffer[got] = '\0';
    return got;
}

// Tries the link to the running binary first and then argv[0]. The second test still finds a
// process whose link cannot be read or no longer carries the plain path, for instance after the
// binary was deleted.
bool ssd_match_executable(const DaemonMatch &m, unsigned pid)
{
    char path[64];
    char target[PATH_MAX];
    snprintf(path, sizeof path, "/proc/%u/exe", pid);
    // readlink does not terminate its result, so one byte is held back for the null.
    const ssize_t len = readlink(path, target, sizeof target - 1);
    if (len >= 0) {
        target[len] = '\0';
        if (strcmp(target, m.executable) == 0)
            return true;
    }
    snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    // Reading one byte more than the name's length shows whether argv[0] ends there. For
    // "/bin/foo" up to 9 bytes are read, so "/bin/foobar" arrives as "/bin/foob" and differs.
    if (ssd_read_small(path, m.cmdline_buffer, size_t(m.cmdline_size) + 1) < 0)
        return false;
    return strcmp(m.cmdline_buffer, m.executable) == 0;
}

bool ssd_match_name(const DaemonMatch &m, unsigned pid)
{
    char path[64];
    char stat_text[32];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    if (ssd_read_small(path, stat_text, sizeof stat_text) < 0)
        return false;
    // The name stands in parentheses and may itself contain some, so it runs from the first '(' to
    // the last ')'.
    char *open_paren = strchr(stat_text, '(');
    char *close_paren = strrchr(stat_text, ')');
    if (!open_paren || !close_paren || close_paren < open_paren)
        return false;
    *close_paren = '\0';
    const char *comm = open_paren + 1;
    // The kernel keeps 15 bytes of a name: 14 is what we trust to be whole.
    if (strlen(comm) > 14)
        return false;
    return strcmp(comm, m.process_name) == 0;
}

// Adds pid to the found list if it passes every criterion that was given. A process that vanishes
// during the file checks counts as no match.
void start_stop_match_pid(DaemonMatch &m, unsigned pid)
{
    // Never ourselves: -x naming this toolbox would signal the caller.
    if (pid == unsigned(getpid()))
        return;
    if (m.executable && !ssd_match_executable(m, pid))
        return;
    if (m.process_name && !ssd_match_name(m, pid))
        return;
    if (m.user_text) {
        char path[64];
        struct stat st;
        snprintf(path, sizeof path, "/proc/%u", pid);
        if (stat(path, &st) != 0 || st.st_uid != m.uid)
            return;
    }
    auto *node = static_cast<DaemonPidNode *>(mem_alloc_or_die(sizeof(DaemonPidNode)));
    node->pid = pid;
    node->next = m.found;
    m.found = node;
}

// A missing pid file, or one without a number, means nothing is found; other open errors are
// fatal. The number still has to pass the criteria, but if there are none it is listed without
// checking that the process exists.
void ssd_collect_from_pid_file(DaemonMatch &m)
{
    FILE *f = fopen(m.pid_file, "re");
    if (!f) {
        if (errno == ENOENT)
            return;
        msg_die_errno("open pidfile %s", m.pid_file);
    }
    unsigned pid;
    if (fscanf(f, "%u", &pid) == 1)
        start_stop_match_pid(m, pid);
    fclose(f);
}

void ssd_collect_from_proc(DaemonMatch &m)
{
    DIR *proc = nullptr;
    for (int tries = 0; !proc && tries < 10; tries++)
        proc = opendir("/proc");
    if (!proc)
        msg_die("nothing in /proc - not mounted?");
    // An unmounted /proc can still be an empty directory that opens without error, so finding no
    // numeric entry at all is treated the same way.
    bool any = false;
    while (struct dirent *e = readdir(proc)) {
        char *end;
        errno = 0;
        const uint32_t pid = num_parse_u32_errno(e->d_name, &end, 10);
        if (errno || *end || end == e->d_name)
            continue;
        any = true;
        start_stop_match_pid(m, pid);
    }
    closedir(proc);
    if (!any)
        msg_die("nothing in /proc - not mounted?");
}

// Signals the found processes and returns the exit status: 0 if at least one was signalled or -o
// was given, otherwise 1.
int ssd_stop(DaemonMatch &m, OptionMask opts)
{
    const bool quiet = opts & OPT_q;
    char *what;
    if (m.process_name)
        what = str_dup_or_die(m.process_name);
    else if (m.executable)
        what = str_dup_or_die(m.executable);
    else if (m.pid_file)
        what = str_format_alloc_or_die("process in pidfile '%s'", m.pid_file);
    else if (m.user_text)
        what = str_format_alloc_or_die("process(es) owned by '%s'", m.user_text);
    else
        msg_die("internal error, please report");

    int count = 0;
    if (!m.found) {
        if (!quiet)
            printf("no %s found; none killed\n", what);
        count = -1;
    } else {
        // With -t signal 0 is sent, which only checks that the process exists and may be
        // signalled.
        for (DaemonPidNode *n = m.found; n; n = n->next) {
            if (kill(pid_t(n->pid), (opts & OPT_t) ? 0 : m.signal) != 0) {
                msg_print_error_errno("warning: killing process %u", n->pid);
                // Clearing the ID keeps this process out of the "stopped" line. A failed test ends
                // the loop with status 1, while a failed real signal moves on to the next process.
                n->pid = 0;
                if (opts & OPT_t) {
                    count = -1;
                    break;
                }
                continue;
            }
            count++;
        }
        if (!quiet && count > 0) {
            printf("stopped %s (pid", what);
            for (DaemonPidNode *n = m.found; n; n = n->next)
                if (n->pid)
                    printf(" %u", n->pid);
            puts(")");
        }
    }
    if (opts & OPT_o)
        return 0;
    return count > 0 ? 0 : 1;
}

// Detach: the invoking process ends once the program was executed (the
// pipe's write end closes on exec) or the detached process ended.
void ssd_detach()
{
    // No byte is ever written to this pipe: the parent's read simply returns end of file once the
    // last write end is closed.
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0)
        msg_die_errno_text("pipe");
    // Out of the way of the descriptors the daemon preparation closes.
    const int keep = fcntl(gate[1], F_DUPFD_CLOEXEC, 100);
    if (keep < 0)
        msg_die_errno_text("fcntl");
    close(gate[1]);
    // Buffered output would otherwise be copied by fork and could be written twice.
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        msg_die_errno_text("fork");
    // The parent must close its own copy of the write end, or its read would never see end of
    // file.
    if (child > 0) {
        close(keep);
        char byte;
        while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(gate[0]);
    setsid();
    spawn_daemon_prepare(DAEMON_DEVNULL_STDIN | DAEMON_CLOSE_EXTRA_FDS | DAEMON_NO_FORK);
    // The second fork leaves a process that is not a session leader and so cannot pick up a
    // controlling terminal by opening one. It keeps its copy of the write end until exec, so the
    // intermediate child's exit does not release the waiting parent.
    child = fork();
    if (child < 0)
        msg_die_errno_text("fork");
    if (child > 0)
        _exit(0);
}

}  // namespace

int start_stop_daemon_applet(int /*argc*/, char **argv)
{
    DaemonMatch m{};
    m.uid = 0xFFFFFFFF;
    m.signal = SIGTERM;
    const char *startas = nullptr, *signal_text = nullptr, *chuid = nullptr;
    const char *chdir_to = nullptr, *output = nullptr, *nice_text = nullptr;
    const OptionMask opts = opt_parse_with_longopts(
        argv, OPTIONS,
        ssd_longopts, &startas, &m.process_name, &signal_text, &m.user_text, &chuid,
        &chdir_to, &m.executable, &m.pid_file, &output, &nice_text, nullptr);
    if (signal_text) {
        m.signal = sig_name_to_number(signal_text);
        if (m.signal < 0)
            applet_print_usage_exit();
    }
    char **operands = argv + optind;

    if (opts & OPT_S) {
        // To start something, an executable is required: -x if given, else -a, else the first
        // operand, which is then no longer an argument.
        if (!m.executable) {
            m.executable = startas;
            if (!m.executable) {
                if (!*operands)
                    applet_print_usage_exit();
                m.executable = *operands++;
            }
        }
        if (!startas)
            startas = m.executable;
        // The program's arguments: startas in the slot before the operands.
        *--operands = const_cast<char *>(startas);
    }
    if (m.executable) {
        // For a name of 8 characters this gives 9, the bytes to read, and a buffer of 10 with room
        // for the terminator.
        m.cmdline_size = int32_t(strlen(m.executable) + 1);
        m.cmdline_buffer = static_cast<char *>(mem_alloc_or_die(size_t(m.cmdline_size) + 1));
    }
    if (m.user_text) {
        char *end;
        // Text that is wholly a number is taken as a user ID; anything else is looked up as a
        // name.
        errno = 0;
        m.uid = num_parse_u32_errno(m.user_text, &end, 10);
        if (errno || *end || end == m.user_text)
            m.uid = pw_uid_of_user_name_or_die(m.user_text);
    }

    if (m.pid_file)
        ssd_collect_from_pid_file(m);
    else
        ssd_collect_from_proc(m);

    if (opts & OPT_K)
        msg_flush_stdout_exit(ssd_stop(m, opts));

    // Nothing is started while a match runs; -o only turns that outcome into success.
    if (m.found) {
        if (!(opts & OPT_q))
            printf("%s is already running\n", m.executable);
        msg_flush_stdout_exit((opts & OPT_o) ? 0 : 1);
    }
    // Detaching comes before the pid file is stored because it forks twice: only the last process
    // goes on to execute the program, and exec keeps its ID.
    if (opts & OPT_b) {
        ssd_detach();
        if (!output)
            output = "/dev/null";
    }
    if (opts & OPT_m)
        pid_file_store(m.pid_file);
    // The increment is applied before the change of user below, since lowering a nice value needs
    // a privilege the new user may lack.
    if (opts & OPT_N) {
        const int32_t add = num_parse_i32_range_or_die(nice_text, -1073741824, 1073741823);
        errno = 0;
        const int now = getpriority(PRIO_PROCESS, 0);
        const int wanted = now + add;
        if (setpriority(PRIO_PROCESS, 0, wanted) != 0)
            msg_die_errno("setpriority(%d)", wanted);
    }
    // Everything after this block, including the change of directory and the opening of the output
    // file, runs with the new identity's rights.
    if (opts & OPT_c) {
        char *owner_text = str_dup_or_die(chuid);
        OwnerIds ids{OWNER_UNCHANGED, OWNER_UNCHANGED};
        pw_parse_owner_spec_or_die(&ids, owner_text);
        if (ids.uid != OWNER_UNCHANGED) {
            UserRecord *user = pw_user_by_uid_or_die(ids.uid);
            // A group named in the specification replaces the one in the user's record before the
            // switch.
            if (ids.gid != OWNER_UNCHANGED)
                user->pw_gid = ids.gid;
            pw_become_user_or_die(user);
        } else if (ids.gid != OWNER_UNCHANGED) {
            cred_set_gid_or_die(ids.gid);
            // With only a group given, the supplementary list is cut down to that group, so the
            // program does not keep the caller's other groups.
            const gid_t only = ids.gid;
            if (setgroups(1, &only) != 0)
                msg_die_errno_text("setgroups");
        }
    }
    if (chdir_to)
        path_change_dir_or_die(chdir_to);
    // Standard error is duplicated from standard output, so both share one file offset and append
    // to the same file.
    if (output) {
        const int fd = fd_open_mode_or_die(output, O_WRONLY | O_CREAT | O_APPEND, 0666);
        fd_move_or_die(fd, 1);
        fd_dup2_or_die(1, 2);
    }
    // Exec discards the stdio buffers, so pending output has to be written now.
    fflush(nullptr);
    execvp(m.executable, operands);
    msg_die_errno("can't execute '%s'", startas);
}
