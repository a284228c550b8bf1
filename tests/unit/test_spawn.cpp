// Running applets and programs: the in-process runner, the child-side
// runner, run-and-wait on its three roads, the exec helpers, the wait
// encodings, the daemon preparer, the PATH search and the shell starters.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/applet.h"
#include "core/messages.h"
#include "core/spawn.h"

// Shared with test_wrappers.cpp, where they are defined.
namespace unit_support {
std::string read_from_start(int fd);
std::string capture_fd(int fd, const std::function<void()> &body);
}  // namespace unit_support

using unit_support::capture_fd;
using unit_support::read_from_start;

namespace {

// Copies the text into a std::string at once, because strerror may reuse its buffer, and so that
// callers can join it into an expected message with +.
std::string error_text(int e) { return strerror(e); }

// ---- Helpers ---------------------------------------------------------------------

// A vector of C strings the functions under test may take as char **.
struct Args {
    // Declared before vec and filled first, since vec holds pointers into these strings. A copied
    // Args would still point into the strings of the original, so the case tables build each Args
    // in place.
    std::vector<std::string> words;
    std::vector<char *> vec;
    Args(std::initializer_list<std::string> list) : words(list)
    {
        for (auto &w : words)
            vec.push_back(w.data());
        // The vector ends with a null pointer, as exec and the runners expect of an argv;
        // main_check_fresh_state tests for the same ending.
        vec.push_back(nullptr);
    }
    char **argv() { return vec.data(); }
};

// A scratch directory removed with everything in it.
struct TempDir {
    std::string path;
    TempDir()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char name[] = "/tmp/pelmora-spawn-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir()
    {
        // FTW_DEPTH visits the contents before their directory, so that remove finds each
        // directory empty. FTW_PHYS keeps the walk from following symbolic links, so nothing
        // outside the scratch directory is deleted.
        nftw(
            path.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    std::string file(const std::string &name, const std::string &text, mode_t mode) const
    {
        const std::string p = path + "/" + name;
        FILE *f = fopen(p.c_str(), "w");
        fputs(text.c_str(), f);
        // Closing writes out the buffered text and also gives up the writing descriptor: the
        // kernel refuses with ETXTBSY to run a file that is still open for writing, and several
        // tests execute these files.
        fclose(f);
        // Sets the exact mode, since fopen leaves the umask to decide and would keep the old mode
        // of a file that already exists.
        chmod(p.c_str(), mode);
        return p;
    }
};

// Runs body in a forked child with standard error going to a file; the
// child ends with 0 when body returns.  Gives the ChildStatus.
ChildStatus run_in_child(const std::function<void()> &body, std::string *err = nullptr)
{
    char name[] = "/tmp/pelmora-spawn-err-XXXXXX";
    const int file = mkstemp(name);
    // The name can go at once; the file lives on until the last descriptor to it is closed, so
    // there is nothing to remove if a test stops early.
    unlink(name);
    // Text still buffered at the fork would exist in both processes and could be written twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(file, STDERR_FILENO);
        // An exception must not leave this function in the child, or a second process would carry
        // on with the rest of the test program. An escaped exception shows up as status 99
        // instead.
        try {
            body();
        } catch (...) {
            _exit(99);
        }
        // Ends with _exit so that the child runs none of the exit handlers and flushes none of the
        // buffers it inherited.
        _exit(0);
    }
    // The wait comes before the read, so the text is complete when it is fetched. Parent and child
    // share one file offset, which the child's writing has moved.
    const ChildStatus status = spawn_wait_exit_code(pid);
    if (err)
        *err = read_from_start(file);
    close(file);
    return status;
}

// run_in_child for a body that ends through the die path: the child speaks
// as "pelmora" and exits with its exit code.
ChildStatus run_dying_in_child(const std::function<void()> &body, std::string *err)
{
    // The wrapped body changes g_rt in the child's copy only, so the caller needs no restoring.
    // The hook is cleared because one set in the parent would otherwise take over when the body
    // dies, and the name supplies the "pelmora: " prefix that the expected messages carry.
    return run_in_child(
        [&] {
            g_rt.applet_name = "pelmora";
            g_rt.die_hook = nullptr;
            body();
        },
        err);
}

// Everything this process could leak or change by running an applet, as
// one comparable text.
std::string process_state()
{
    std::string s;
    DIR *d = opendir("/proc/self/fd");
    std::vector<std::string> fds;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof(target) - 1) < 0)
            continue;  // the directory's own descriptor
        fds.push_back(std::string(e->d_name) + "->" + target);
    }
    closedir(d);
    // Directory order is not specified, so the entries are sorted to make two snapshots comparable
    // as text.
    std::sort(fds.begin(), fds.end());
    for (auto &f : fds)
        s += "fd " + f + "\n";
    // The C library adds its restorer flag whenever it installs an action.
    constexpr unsigned sa_restorer = 0x04000000;
    // Passing a null action only reads the current one. Signal numbers the C library refuses are
    // skipped. Of each handler's mask only the SIGINT bit enters the text.
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) != 0)
            continue;
        char line[128];
        snprintf(line, sizeof(line), "sig %d %p %x %d\n", sig,
                 reinterpret_cast<void *>(sa.sa_handler), unsigned(sa.sa_flags) & ~sa_restorer,
                 sigismember(&sa.sa_mask, SIGINT));
        s += line;
    }
    sigset_t blocked;
    // With a null set the first argument is ignored and the current mask is just read out.
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    for (int sig = 1; sig < 32; sig++)
        if (sigismember(&blocked, sig))
            s += "blocked " + std::to_string(sig) + "\n";
    // The mask can only be read by setting it, so the second call puts the value straight back.
    const mode_t mask = umask(0);
    umask(mask);
    s += "umask " + std::to_string(mask) + "\n";
    char cwd[4096];
    s += std::string("cwd ") + (getcwd(cwd, sizeof(cwd)) ? cwd : "?") + "\n";
    // Only the number of variables is recorded: a variable added or removed is noticed, a changed
    // value is not.
    size_t env = 0;
    while (environ[env])
        env++;
    s += "env " + std::to_string(env) + "\n";
    char rt[256];
    // Name, hook and optarg matter by identity or value here: the two pointers are printed as
    // addresses, so a restore that pointed optarg at an equal string elsewhere would still count
    // as a difference.
    snprintf(rt, sizeof(rt), "rt %s %u %p %u %d %s %x getopt %d %d %d %p\n", g_rt.applet_name,
             unsigned(g_rt.exit_code), reinterpret_cast<void *>(g_rt.die_hook),
             unsigned(g_rt.output_mode), g_rt.syslog_priority, g_rt.line_end,
             unsigned(g_rt.option_mask), optind, opterr, optopt, static_cast<void *>(optarg));
    s += rt;
    return s;
}

// Sets the caller-side state to unusual values for the duration of a test,
// so that a runner which does not restore it is caught.
struct CallerState {
    // The member initialisers run before the constructor body, so the old values are saved before
    // they are overwritten. Tests create this object before taking their first process_state
    // snapshot, so the unusual values are what a runner has to bring back.
    AppletRuntime saved = g_rt;
    int saved_optind = optind, saved_opterr = opterr;
    char *saved_optarg = optarg;
    // Gives optarg an address inside this object, which a runner cannot arrive at by resetting to
    // a default.
    char caller_arg[8] = "arg";
    CallerState()
    {
        g_rt.applet_name = "caller";
        g_rt.exit_code = 42;
        g_rt.output_mode = 0;
        g_rt.option_mask = 0x5a5a;
        optind = 3;
        opterr = 0;
        optarg = caller_arg;
    }
    ~CallerState()
    {
        g_rt = saved;
        optind = saved_optind;
        opterr = saved_opterr;
        optarg = saved_optarg;
    }
};

// ---- Mains run through the runner's own entry point ----------------------

// Returns its first argument as a number.
int main_return(int, char **argv) { return atoi(argv[1]); }

// Sets the exit code to its first argument and dies with a message.
int main_die(int, char **argv)
{
    // The die path reports this field as the result, so an argument of "3" makes the in-process
    // runner return 3. msg_die does not come back, which is why no return follows.
    g_rt.exit_code = uint8_t(atoi(argv[1]));
    msg_die("died with %s", argv[1]);
}

// 0 when it starts with the fresh per-applet state, else a bit per fault.
char *seen_argv0;
// Each failed check sets its own bit, so the result names the faults: a stale exit code together
// with a stale optind gives 1 + 8 = 9. The callers pass three words and store the address of the
// first in seen_argv0 beforehand, because the name is compared as a pointer and not as text.
int main_check_fresh_state(int argc, char **argv)
{
    int faults = 0;
    if (g_rt.exit_code != 1)
        faults |= 1;
    if (g_rt.output_mode != 1)
        faults |= 2;
    if (!g_rt.die_hook)
        faults |= 4;
    // Zero makes the GNU getopt start over completely, including its hidden position inside a
    // group of options; the caller's 3 must not be seen here.
    if (optind != 0)
        faults |= 8;
    if (g_rt.applet_name != seen_argv0)
        faults |= 16;
    if (argc != 3 || argv[argc] != nullptr)
        faults |= 32;
    return faults;
}

// Scribbles over its vector and the process-wide state, then returns 0.
int main_scribble(int argc, char **argv)
{
    // Clearing the entries shows whether the runner handed over the caller's own vector: the test
    // looks at its strings again afterwards. The values below differ from both the fresh state and
    // the CallerState values, so any that is left behind shows in process_state.
    for (int i = 0; i < argc; i++)
        argv[i] = nullptr;
    g_rt.output_mode = 2;
    g_rt.line_end = "\r\n";
    g_rt.syslog_priority = 6;
    g_rt.option_mask = 0xdead;
    optind = 7;
    return 0;
}

// Runs main_die in process and returns 100 + its result, provided that its
// own state came through untouched.
int main_nested(int, char **argv)
{
    // The inner run dies with 7, so r is 7 and the outer result 107. Before that, the outer
    // applet's own name, exit code 1 and output mode 1 must be back; if the inner 7 had stayed in
    // g_rt the result would be 1.
    Args inner{"inner", "7"};
    const int r = applet_run_entry_in_process(main_die, -1, inner.argv());
    if (g_rt.applet_name != argv[0] || g_rt.exit_code != 1 || g_rt.output_mode != 1)
        return 1;
    return 100 + r;
}

// ---- In-process runner ------------------------------------------------------------

TEST(InProcess, ReturnValueIsMaskedToEightBits)
{
    CallerState caller;
    // Only the low eight bits survive, as with a real exit status: 256 becomes 0 and 259 becomes
    // 3.
    for (auto [arg, want] : {std::pair{"0", 0}, {"1", 1}, {"255", 255}, {"256", 0}, {"259", 3}}) {
        Args a{"ret", arg};
        EXPECT_EQ(applet_run_entry_in_process(main_return, -1, a.argv()), want) << arg;
    }
}

// Zero is among the cases because dying with exit code 0 must count as success and not as a
// missing result. The message starts with argv[0] of the run, "dier", and not with the caller's
// name.
TEST(InProcess, DieComesBackThroughTheHookWithItsExitCode)
{
    CallerState caller;  // output mode 0 here: the applet still speaks
    const std::string before = process_state();
    for (auto [arg, want] : {std::pair{"0", 0}, {"1", 1}, {"3", 3}, {"255", 255}}) {
        Args a{"dier", arg};
        int r = -1;
        const std::string err =
            capture_fd(STDERR_FILENO, [&] { r = applet_run_entry_in_process(main_die, -1, a.argv()); });
        EXPECT_EQ(r, want) << arg;
        EXPECT_EQ(err, std::string("dier: died with ") + arg + "\n");
    }
    EXPECT_EQ(process_state(), before);
}

// Two runs with a snapshot compared after each: the first checks what an applet finds on entry,
// the second what remains after an applet has changed everything it can reach.
TEST(InProcess, StartsWithFreshStateAndRestoresTheCallers)
{
    CallerState caller;
    const std::string before = process_state();
    Args a{"fresh", "x", "y"};
    seen_argv0 = a.argv()[0];
    EXPECT_EQ(applet_run_entry_in_process(main_check_fresh_state, -1, a.argv()), 0);
    EXPECT_EQ(process_state(), before);

    Args s{"scribble", "p", "q"};
    EXPECT_EQ(applet_run_entry_in_process(main_scribble, -1, s.argv()), 0);
    EXPECT_EQ(process_state(), before);
    // The applet worked on a copy of the vector.
    EXPECT_STREQ(s.argv()[0], "scribble");
    EXPECT_STREQ(s.argv()[2], "q");
}

// The inner applet's death must end only the inner run. One message and the result 107 show that
// the outer main went on, and the snapshot shows that both layers of saved state were unwound.
TEST(InProcess, Nests)
{
    CallerState caller;
    const std::string before = process_state();
    Args a{"outer"};
    int r = -1;
    const std::string err =
        capture_fd(STDERR_FILENO, [&] { r = applet_run_entry_in_process(main_nested, -1, a.argv()); });
    EXPECT_EQ(r, 107);
    EXPECT_EQ(err, "inner: died with 7\n");
    EXPECT_EQ(process_state(), before);
}

TEST(InProcess, OtherExceptionsPassThroughWithStateRestored)
{
    CallerState caller;
    const std::string before = process_state();
    Args a{"thrower"};
    // Throws a plain int, which has nothing to do with the die path. The runner has to let it
    // through unchanged and still put the caller's state back on the way out.
    auto thrower = [](int, char **) -> int { throw 5; };
    EXPECT_THROW(applet_run_entry_in_process(thrower, -1, a.argv()), int);
    EXPECT_EQ(process_state(), before);
}

struct Captured {
    int status;
    std::string out, err;
};

// Runs body with standard output and standard error captured.
Captured capture_both(const std::function<int()> &body)
{
    // The status stays -1 unless body returns, so a run that never finished cannot pass for one
    // that gave 0.
    Captured c{-1, "", ""};
    // The captures are nested: the inner one runs body and collects standard error while standard
    // output is already redirected by the outer one.
    c.out = capture_fd(STDOUT_FILENO,
                       [&] { c.err = capture_fd(STDERR_FILENO, [&] { c.status = body(); }); });
    return c;
}

TEST(InProcess, RealAppletsReturnTheirStatus)
{
    CallerState caller;
    const std::string before = process_state();
    // Standard output must match exactly, while standard error needs only to contain the given
    // part, so the rest of a usage text may change freely.
    struct Case {
        Args args;
        int want;
        std::string out;
        std::string err_part;  // "" for no output on standard error
    } cases[] = {
        {{"true"}, 0, "", ""},
        {{"false"}, 1, "", ""},
        {{"true", "--help"}, 0, "", ""},
        {{"echo", "a", "b"}, 0, "a b\n", ""},
        {{"uname", "-s"}, 0, "Linux\n", ""},      // ends through the die path with 0
        {{"uname", "-Z"}, 1, "", "Usage: uname"},  // usage error through the hook
        {{"uname", "operand"}, 1, "", "Usage: uname"},
        {{"arch", "--help"}, 0, "", "Usage: arch"},  // the runner's own help check
    };
    for (auto &c : cases) {
        // The lookup gives a negative number for a name that is not in the table, and the test
        // stops there because the runner below takes the index.
        const int index = applet_lookup_index(c.args.argv()[0]);
        ASSERT_GE(index, 0) << c.args.argv()[0];
        const Captured r = capture_both([&] { return applet_run_in_process(index, c.args.argv()); });
        const std::string what = c.args.words[0] + (c.args.words.size() > 1 ? " " + c.args.words[1] : "");
        EXPECT_EQ(r.status, c.want) << what;
        EXPECT_EQ(r.out, c.out) << what;
        if (c.err_part.empty())
            EXPECT_EQ(r.err, "") << what;
        else
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << what << ": " << r.err;
        // Compared after every case and not once at the end, so that a failure names the applet
        // that left something behind.
        EXPECT_EQ(process_state(), before) << what;
    }
}

// Runs body with standard output and standard error on /dev/null.
void silenced(const std::function<void()> &body)
{
    // Text waiting in the buffers belongs to the real outputs and has to leave before they are
    // replaced.
    fflush(nullptr);
    const int devnull = open("/dev/null", O_WRONLY);
    const int saved_out = dup(STDOUT_FILENO);
    const int saved_err = dup(STDERR_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    body();
    // What body left in the buffers must reach /dev/null now; after the next two calls it would
    // land in the real output.
    fflush(nullptr);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    // The helper gives back its own descriptors, since callers compare the table of open
    // descriptors before and after.
    close(saved_out);
    close(saved_err);
    close(devnull);
}

// Each of the five command lines runs 2000 times, so even one descriptor lost per run of a single
// applet would pile up. Mismatches are counted rather than reported one by one, because the test's
// own output is silenced during the loop.
TEST(InProcess, TenThousandRunsLeaveTheProcessAsItWas)
{
    CallerState caller;
    const std::string before = process_state();
    Args runs[] = {{"true"}, {"false"}, {"uname", "-Z"}, {"uname", "-s"}, {"echo", "x"}};
    const int want[] = {0, 1, 1, 0, 0};
    int index[5];
    for (int i = 0; i < 5; i++)
        index[i] = applet_lookup_index(runs[i].argv()[0]);
    int wrong = 0;
    silenced([&] {
        // The remainder picks the command and its expected status together: i = 7 takes entry 2,
        // "uname -Z", which must give 1.
        for (int i = 0; i < 10000; i++)
            wrong += applet_run_in_process(index[i % 5], runs[i % 5].argv()) != want[i % 5];
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(process_state(), before);
}

TEST(InProcess, TenThousandRunsOfTheRunnerMechanics)
{
    CallerState caller;
    const std::string before = process_state();
    Args ret{"ret", "260"};
    Args die{"dier", "0"};
    Args fresh{"fresh", "a", "b"};
    seen_argv0 = fresh.argv()[0];
    int wrong = 0;
    silenced([&] {
        // The three mains alternate so that a death is followed directly by the fresh-state check:
        // run 4 dies and run 5 looks for its traces. The argument 260 comes back as 4 after
        // masking.
        for (int i = 0; i < 10000; i++) {
            if (i % 3 == 0)
                wrong += applet_run_entry_in_process(main_return, -1, ret.argv()) != 4;
            else if (i % 3 == 1)
                wrong += applet_run_entry_in_process(main_die, -1, die.argv()) != 0;
            else
                wrong += applet_run_entry_in_process(main_check_fresh_state, -1, fresh.argv()) != 0;
        }
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(process_state(), before);
}

// ---- Run-and-wait ---------------------------------------------------------------

volatile sig_atomic_t sigchld_count;

// Counts SIGCHLD while alive, so a test can tell whether a child was made.
struct ChildCounter {
    // Holds the previous SIGCHLD action, which the destructor puts back.
    struct sigaction old;
    ChildCounter()
    {
        // Cleared before the handler is installed, so each counter starts from zero even when a
        // loop creates several.
        sigchld_count = 0;
        struct sigaction sa = {};
        // The handler only writes a volatile sig_atomic_t, which is permitted in signal context.
        // It is installed without SA_RESTART, so a blocking call that the signal interrupts can
        // return with EINTR.
        sa.sa_handler = [](int) { sigchld_count = sigchld_count + 1; };
        sigaction(SIGCHLD, &sa, &old);
    }
    ~ChildCounter() { sigaction(SIGCHLD, &old, nullptr); }
};

TEST(RunCommandWait, InProcessAppletMakesNoChild)
{
    CallerState caller;
    const std::string before = process_state();
    Args a{"echo", "a", "b"};
    Captured r;
    {
        // Lives in its own block so that the old SIGCHLD action is back before the snapshot is
        // compared; the counting handler would otherwise appear there as a difference.
        ChildCounter counter;
        r = capture_both([&] { return spawn_run_command_wait(a.argv()); });
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a b\n");
    EXPECT_EQ(sigchld_count, 0);
    // Applet name, exit code, output mode and the rest are the caller's.
    EXPECT_EQ(process_state(), before);
}

TEST(RunCommandWait, ForkOnlyAppletRunsInAChild)
{
    const int index = applet_lookup_index("mktemp");
    ASSERT_GE(index, 0);
    // Pins down the road this test is about: with other flags the applet could run without a fork
    // and the child count below would mean something else.
    ASSERT_EQ(applet_run_flags(index), RUN_AFTER_FORK);
    CallerState caller;
    struct Case {
        Args args;
        int want;
    } cases[] = {
        {{"mktemp", "--help"}, 0},
        {{"mktemp", "-Z"}, 1},
    };
    for (auto &c : cases) {
        ChildCounter counter;
        const Captured r = capture_both([&] { return spawn_run_command_wait(c.args.argv()); });
        EXPECT_EQ(r.status, c.want) << c.args.words[1];
        EXPECT_EQ(sigchld_count, 1) << c.args.words[1];
        // The child speaks although the caller is silent.
        EXPECT_NE(r.err.find("Usage: mktemp"), std::string::npos) << r.err;
        // The child died with its own exit code in its own copy of g_rt; the caller's 42 must be
        // untouched.
        EXPECT_EQ(g_rt.exit_code, 42);
    }
}

TEST(RunCommandWait, ExecRoadStartsTheToolbox)
{
    // No run flags at all means that the applet may run neither in process nor straight after a
    // fork, so it has to be started by executing the toolbox binary.
    ASSERT_EQ(applet_run_flags(applet_lookup_index("sleep")), 0);
    spawn_set_toolbox_path(PELMORA_BINARY);
    struct Case {
        Args args;
        int want;
        std::string out, err_part;
    } cases[] = {
        {{"pelmora", "--list"}, 0, "pelmora\n", ""},
        {{"sleep", "0"}, 0, "", ""},
        {{"sleep", "x"}, 1, "", "sleep: "},
    };
    for (auto &c : cases) {
        ChildCounter counter;
        const Captured r = capture_both([&] { return spawn_run_command_wait(c.args.argv()); });
        EXPECT_EQ(r.status, c.want) << c.args.words[0] << ": " << error_text(errno);
        EXPECT_EQ(sigchld_count, 1);
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
    // The toolbox path is process-wide, so it goes back to the default for the tests that follow.
    spawn_set_toolbox_path(nullptr);
}

TEST(RunCommandWait, ProgramsThatCannotStartGiveMinusOneWithErrno)
{
    TempDir dir;
    // A valid script without an execute bit: it is found but may not be run, which gives EACCES
    // where the missing file gives ENOENT.
    const std::string plain = dir.file("plain", "#!/bin/sh\nexit 0\n", 0644);
    struct Case {
        std::string path;
        int err;
    } cases[] = {
        {dir.path + "/missing", ENOENT},
        {plain, EACCES},
        {dir.path, EACCES},
    };
    for (auto &c : cases) {
        Args a{c.path};
        // Cleared first so that a value left by an earlier call cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(spawn_run_command_wait(a.argv()), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
    }
}

// Exit codes fill 0 to 255, and a death by signal is placed above them, so "exit 9" and "kill -9"
// cannot be confused. The script is rewritten under one name for each case, which works because
// the previous run has been waited for.
TEST(RunCommandWait, ProgramStatusesComeBackEncoded)
{
    TempDir dir;
    struct Case {
        const char *script;
        ChildStatus want;
    } cases[] = {
        {"exit 0", 0},
        {"exit 7", 7},
        {"exit 255", 255},
        {"kill -9 $$", CHILD_STATUS_SIGNAL + 9},
        {"kill -TERM $$", CHILD_STATUS_SIGNAL + SIGTERM},
    };
    for (auto &c : cases) {
        const std::string p = dir.file("prog", std::string("#!/bin/sh\n") + c.script + "\n", 0755);
        Args a{p, "x"};
        EXPECT_EQ(spawn_run_command_wait(a.argv()), c.want) << c.script;
    }
}

// ---- Child-side runner ----------------------------------------------------------

TEST(AfterFork, ChildStartsAfreshUnderTheGivenName)
{
    const int index = applet_lookup_index("pelmora");
    ASSERT_GE(index, 0);
    // The caller is silent and has a hook that would end a child with 77.
    CallerState caller;
    // The child inherits this hook through the fork. It has to be dropped there, or a dying child
    // would end with 77. CallerState restores the whole of g_rt afterwards, this field included.
    g_rt.die_hook = [] { _exit(77); };
    fflush(nullptr);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        Args a{"pelmora", "--list"};
        // Must not return: the child would fall through into the parent's half of the test.
        applet_run_after_fork(index, "renamed-child", a.argv());
    }
    // The parent's copy of the write end has to go, or the read below would never see the end of
    // the pipe.
    close(out[1]);
    const std::string text = read_from_start(out[0]);  // a pipe: read to its end
    close(out[0]);
    // The finished child still shows its name until it is reaped.
    siginfo_t info;
    // WNOWAIT waits for the exit but leaves the child unreaped, which keeps its /proc entry
    // readable and leaves the status for spawn_wait_exit_code further down.
    ASSERT_EQ(waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);
    char comm[64] = {};
    const int fd = open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY);
    ASSERT_GE(read(fd, comm, sizeof(comm) - 1), 0);
    close(fd);
    // The kernel keeps only 15 characters of a process name; "renamed-child" has 13 and therefore
    // comes back whole.
    EXPECT_STREQ(comm, "renamed-child\n");
    EXPECT_EQ(spawn_wait_exit_code(pid), 0);
    EXPECT_NE(text.find("pelmora\n"), std::string::npos);
}

TEST(AfterFork, DyingChildSpeaksAndEndsWithItsExitCode)
{
    const int index = applet_lookup_index("mktemp");
    ASSERT_GE(index, 0);
    CallerState caller;
    // A result of 1 instead of 77 proves that the child ended by its own exit code and not through
    // the inherited hook.
    g_rt.die_hook = [] { _exit(77); };
    std::string err;
    const ChildStatus r = run_in_child(
        [&] {
            Args a{"mktemp", "-Z"};
            applet_run_after_fork(index, "mktemp", a.argv());
        },
        &err);
    EXPECT_EQ(r, 1);
    EXPECT_NE(err.find("Usage: mktemp"), std::string::npos) << err;
}

// ---- Exec helpers -----------------------------------------------------------------

TEST(Exec, AppletNamesPreferTheToolbox)
{
    // Each script ends with its own number, so the status tells which file was run: 42 the
    // toolbox, 43 the file with the applet's name on PATH, 44 the program that is no applet.
    TempDir dir;
    const std::string toolbox = dir.file("toolbox", "#!/bin/sh\nexit 42\n", 0755);
    dir.file("pelmora", "#!/bin/sh\nexit 43\n", 0755);
    dir.file("not-an-applet", "#!/bin/sh\nexit 44\n", 0755);
    // Copied before the setenv, which may invalidate the pointer that getenv gave.
    const std::string old_path = getenv("PATH");
    setenv("PATH", dir.path.c_str(), 1);

    spawn_set_toolbox_path(toolbox.c_str());
    Args applet{"pelmora"};
    Args other{"not-an-applet"};
    EXPECT_EQ(spawn_wait_exit_code(spawn_vfork_exec(applet.argv())), 42);
    EXPECT_EQ(spawn_wait_exit_code(spawn_vfork_exec(other.argv())), 44);
    // When the toolbox cannot be started the name is searched along PATH.
    spawn_set_toolbox_path((dir.path + "/gone").c_str());
    EXPECT_EQ(spawn_wait_exit_code(spawn_vfork_exec(applet.argv())), 43);

    spawn_set_toolbox_path(nullptr);
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_STREQ(spawn_toolbox_path(), "/proc/self/exe");
}

// Follows the shell convention: 127 when the program is not found, 126 when it is found but cannot
// be executed. The last case shows that a program which does start passes on its own status, 9,
// with no message.
TEST(Exec, OrDieGives127And126)
{
    TempDir dir;
    const std::string plain = dir.file("plain", "#!/bin/sh\nexit 0\n", 0644);
    const std::string good = dir.file("good", "#!/bin/sh\nexit 9\n", 0755);
    struct Case {
        std::string path;
        ChildStatus want;
        std::string err;
    } cases[] = {
        {dir.path + "/missing", 127,
         "pelmora: can't execute '" + dir.path + "/missing': " + error_text(ENOENT) + "\n"},
        {"no-such-program-anywhere", 127,
         "pelmora: can't execute 'no-such-program-anywhere': " + error_text(ENOENT) + "\n"},
        {plain, 126, "pelmora: can't execute '" + plain + "': " + error_text(EACCES) + "\n"},
        {dir.path, 126, "pelmora: can't execute '" + dir.path + "': " + error_text(EACCES) + "\n"},
        {good, 9, ""},
    };
    for (auto &c : cases) {
        std::string err;
        const ChildStatus r = run_dying_in_child(
            [&] {
                Args a{c.path};
                spawn_exec_or_die(a.argv());
            },
            &err);
        EXPECT_EQ(r, c.want) << c.path;
        EXPECT_EQ(err, c.err) << c.path;
    }
}

TEST(Exec, AppletExecRoadThroughTheRealToolbox)
{
    spawn_set_toolbox_path(PELMORA_BINARY);
    std::string err;
    // Uses run_in_child without setting a name, so the "pelmora" in the expected message relies on
    // g_rt already holding that name in this process.
    const ChildStatus r = run_in_child(
        [] {
            Args a{"no-such-applet"};
            spawn_exec_or_die(a.argv());
        },
        &err);
    EXPECT_EQ(r, 127);
    // Not an applet: searched along PATH only.
    EXPECT_EQ(err, "pelmora: can't execute 'no-such-applet': " + error_text(ENOENT) + "\n");

    const ChildStatus help = run_in_child([] {
        Args a{"pelmora", "--help", "pelmora"};
        const int devnull = open("/dev/null", O_WRONLY);
        // Keeps the help text of the child out of the test output.
        dup2(devnull, STDOUT_FILENO);
        spawn_exec_or_die(a.argv());
    });
    EXPECT_EQ(help, 0);
    spawn_set_toolbox_path(nullptr);
}

// ---- Waiting --------------------------------------------------------------------

pid_t child_that(const std::function<void()> &body)
{
    // The caller gets the process id and has to reap the child. Unlike run_in_child this neither
    // catches exceptions nor redirects standard error.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

TEST(Wait, ExitCodesAndSignalsAreEncoded)
{
    EXPECT_EQ(spawn_wait_exit_code(child_that([] { _exit(0); })), 0);
    EXPECT_EQ(spawn_wait_exit_code(child_that([] { _exit(200); })), 200);
    // Signal deaths are written out as numbers here: 0x180 + 9 is 393, beyond the largest exit
    // code, 255.
    EXPECT_EQ(spawn_wait_exit_code(child_that([] { raise(SIGKILL); })), 0x180 + SIGKILL);
    EXPECT_EQ(spawn_wait_exit_code(child_that([] {
                  // A handler installed in the parent is inherited through the fork and could turn
                  // the signal into something else; the default action makes sure that it kills.
                  signal(SIGSEGV, SIG_DFL);
                  raise(SIGSEGV);
              })),
              0x180 + SIGSEGV);
    // To waitpid these two values would mean a process group and any child at all; here they are
    // simply failures.
    EXPECT_EQ(spawn_wait_exit_code(0), -1);
    EXPECT_EQ(spawn_wait_exit_code(-1), -1);
    EXPECT_EQ(spawn_wait_exit_code(getpid()), -1);  // not a child
}

TEST(Wait, ReapAnyChild)
{
    int status = 0;
    // No children at all.
    while (spawn_reap_any_child(&status) > 0) {
    }
    errno = 0;
    EXPECT_EQ(spawn_reap_any_child(&status), -1);
    EXPECT_EQ(errno, ECHILD);

    // The pipe holds the child still: it blocks in read until the last write end is closed, so the
    // test decides when it may exit.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = child_that([&] {
        char c;
        // The child has to drop its own copy of the write end, otherwise its read would never end.
        close(go[1]);
        (void)!read(go[0], &c, 1);
        _exit(5);
    });
    close(go[0]);
    EXPECT_EQ(spawn_reap_any_child(&status), 0);  // still running
    close(go[1]);
    pid_t r;
    // Closing the pipe only releases the child; it needs a moment to exit, and until then the call
    // goes on returning 0.
    while ((r = spawn_reap_any_child(&status)) == 0)
        usleep(1000);
    EXPECT_EQ(r, pid);
    // This function hands out the raw wait status and not the ChildStatus encoding, so the W
    // macros have to take it apart.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(Wait, WaitpidOrDieReportsAFailure)
{
    std::string err;
    // A process is never its own child, so the wait is bound to fail with ECHILD.
    const ChildStatus r = run_dying_in_child([] { spawn_waitpid_or_die(getpid()); }, &err);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(err, "pelmora: waitpid: " + error_text(ECHILD) + "\n");
}

TEST(Wait, ContinueInChildEndsTheParentLikeTheChild)
{
    struct Case {
        void (*child)();
        ChildStatus want;
    } cases[] = {
        {[] { _exit(0); }, 0},
        {[] { _exit(6); }, 6},
        {[] { raise(SIGTERM); }, 0x180 + SIGTERM},
        {[] { raise(SIGKILL); }, 0x180 + SIGKILL},
    };
    for (auto &c : cases) {
        const ChildStatus r = run_in_child([&] {
            // Noted before the call, because afterwards the code runs in a new process and the two
            // ids must differ. The codes 96 to 98 lie apart from the expected results and tell
            // which step went wrong.
            const pid_t parent = getpid();
            if (spawn_continue_in_child_or_die() != 0)
                _exit(98);
            if (getpid() == parent)
                _exit(97);
            c.child();
            _exit(96);
        });
        // run_in_child sees the parent, not the child that ended. For SIGTERM the expected 0x180 +
        // 15 = 399 does not fit in an exit code, so the parent itself has to die by the same
        // signal.
        EXPECT_EQ(r, c.want);
    }
}

// ---- Daemon preparer --------------------------------------------------------------

std::string fd_target(int fd)
{
    // readlink adds no terminator; the zeroed array, with its last byte held back, supplies it.
    char target[256] = {};
    if (readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1) < 0)
        return "closed";
    return target;
}

// Descriptors at or above from that are open.
int open_fds_from(int from)
{
    int n = 0;
    // F_GETFD succeeds only on an open descriptor. The search stops at 63, the same limit up to
    // which the daemon tests close theirs.
    for (int fd = from; fd < 64; fd++)
        n += fcntl(fd, F_GETFD) >= 0;
    return n;
}

TEST(Daemon, NoForkFillsMissingStandardDescriptors)
{
    const ChildStatus r = run_in_child([] {
        // Clears away everything inherited, so that a descriptor found open above 2 afterwards can
        // only come from the preparer.
        for (int fd = 3; fd < 64; fd++)
            close(fd);
        close(0);
        close(1);
        close(2);
        spawn_daemon_prepare(DAEMON_NO_FORK);
        int faults = 0;
        // Bits 0 to 2 mark a wrong standard descriptor and bit 3 one left open above them, so a
        // status of 2 means that only standard output is wrong.
        for (int fd = 0; fd < 3; fd++)
            faults |= (fd_target(fd) != "/dev/null") << fd;
        faults |= (open_fds_from(3) != 0) << 3;
        _exit(faults);
    });
    EXPECT_EQ(r, 0);
}

TEST(Daemon, NoForkKeepsOpenStandardDescriptorsAndClosesBelowDevNull)
{
    const ChildStatus r = run_in_child([] {
        for (int fd = 3; fd < 64; fd++)
            close(fd);
        // F_DUPFD takes the lowest free number from the given one upwards; with the loop above
        // having closed the rest, that is 3 and then 4.
        const int pipe_fd = fcntl(1, F_DUPFD, 3);   // 3
        const int extra = fcntl(1, F_DUPFD, 4);     // 4
        const std::string out = fd_target(1);
        spawn_daemon_prepare(DAEMON_NO_FORK | DAEMON_CLOSE_EXTRA_FDS);
        int faults = 0;
        faults |= (fd_target(1) != out);
        faults |= (fcntl(pipe_fd, F_GETFD) >= 0) << 1;
        faults |= (fcntl(extra, F_GETFD) >= 0) << 2;
        faults |= (open_fds_from(3) != 0) << 3;
        _exit(faults);
    });
    EXPECT_EQ(r, 0);
}

TEST(Daemon, DevNullFlagsReplaceStandardDescriptors)
{
    struct Case {
        DaemonFlags flags;
        bool in, out;
    } cases[] = {
        {DAEMON_NO_FORK | DAEMON_DEVNULL_STDIN, true, false},
        {DAEMON_NO_FORK | DAEMON_DEVNULL_STDOUT, false, true},
        {DAEMON_NO_FORK | DAEMON_DEVNULL_STDIN | DAEMON_DEVNULL_STDOUT, true, true},
    };
    for (auto &c : cases) {
        const ChildStatus r = run_in_child([&] {
            int p[2];
            if (pipe(p) != 0)
                _exit(90);
            // Pipes take the three places so that a replacement is visible whatever the test
            // program was started with.
            dup2(p[0], 0);
            dup2(p[1], 1);
            dup2(p[1], 2);
            // The two original pipe descriptors stay open here, so the count is compared with the
            // one before instead of with zero.
            const int before = open_fds_from(3);
            spawn_daemon_prepare(c.flags);
            int faults = 0;
            faults |= ((fd_target(0) == "/dev/null") != c.in);
            faults |= ((fd_target(1) == "/dev/null") != c.out) << 1;
            // The flag for standard output governs standard error as well, so both are checked
            // against the same expectation.
            faults |= ((fd_target(2) == "/dev/null") != c.out) << 2;
            faults |= (open_fds_from(3) != before) << 3;
            _exit(faults);
        });
        EXPECT_EQ(r, 0) << c.flags;
    }
}

TEST(Daemon, ForkDetachesIntoANewSessionAtTheRoot)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const ChildStatus r = run_in_child([&] {
        close(report[0]);
        // The process that run_in_child started leaves inside this call, and a detached descendant
        // carries on. The flag for closing extra descriptors is not given, so the report pipe
        // stays usable there.
        spawn_daemon_prepare(DAEMON_CHDIR_ROOT);
        // Only the detached grandchild gets here.
        char cwd[64] = {};
        char line[256];
        // The first field is 1 when the process leads its own session.
        snprintf(line, sizeof(line), "%d %s %s %s %s", getsid(0) == getpid(),
                 getcwd(cwd, sizeof(cwd)) ? cwd : "?", fd_target(0).c_str(), fd_target(1).c_str(),
                 fd_target(2).c_str());
        (void)!write(report[1], line, strlen(line));
        _exit(0);
    });
    // Closed only after the fork, which has to pass the write end on, and before the read, which
    // would otherwise not end. The read then lasts until the detached process has gone, so no wait
    // for it is needed.
    close(report[1]);
    EXPECT_EQ(r, 0);  // the first child left at once with 0
    const std::string text = read_from_start(report[0]);
    close(report[0]);
    EXPECT_EQ(text, "1 / /dev/null /dev/null /dev/null");
}

// ---- PATH search ------------------------------------------------------------------

TEST(PathSearch, IsExecutableFile)
{
    TempDir dir;
    EXPECT_EQ(path_is_executable_file(dir.file("x", "", 0755).c_str()), 1);
    EXPECT_EQ(path_is_executable_file(dir.file("n", "", 0644).c_str()), 0);
    // A directory carries execute bits too, so the mode alone is not enough to decide.
    EXPECT_EQ(path_is_executable_file(dir.path.c_str()), 0);
    EXPECT_EQ(path_is_executable_file((dir.path + "/missing").c_str()), 0);
}

TEST(PathSearch, FindsEachMatchInTurn)
{
    TempDir a, b, c;
    a.file("prog", "", 0644);  // not executable
    b.file("prog", "", 0755);
    mkdir((c.path + "/prog").c_str(), 0755);  // a directory
    c.file("other", "", 0755);
    TempDir d;
    d.file("prog", "", 0755);
    // The first element holds a file that is not executable and the third a directory of that
    // name, so both are passed over. The second ends with a slash, which must not be doubled in
    // the result.
    const std::string list = a.path + ":" + b.path + "/:" + c.path + ":" + d.path;
    const char *cursor = list.c_str();

    char *found = path_search_executable("prog", &cursor);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), b.path + "/prog");
    // The result is allocated for the caller, who has to free it.
    free(found);
    // The cursor now stands at the element after the match, so the next call continues with the
    // third directory.
    EXPECT_EQ(std::string(cursor), c.path + ":" + d.path);

    found = path_search_executable("prog", &cursor);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), d.path + "/prog");
    free(found);
    // The match was in the last element, and a null cursor records that nothing is left; the call
    // below accepts it and finds nothing.
    EXPECT_EQ(cursor, nullptr);

    EXPECT_EQ(path_search_executable("prog", &cursor), nullptr);

    const char *again = list.c_str();
    EXPECT_EQ(path_search_executable("missing", &again), nullptr);
    // Compared as pointers: a search without a match does not move the cursor.
    EXPECT_EQ(again, list.c_str());  // left alone
}

TEST(PathSearch, EmptyElementIsTheCurrentDirectory)
{
    TempDir dir;
    dir.file("prog", "", 0755);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    // The working directory belongs to the whole process, so it is set back at the end, before the
    // scratch directory is removed.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    for (const char *list : {":/nonexistent", "/nonexistent:", "/nonexistent::/x", ""}) {
        const char *cursor = list;
        char *found = path_search_executable("prog", &cursor);
        EXPECT_STREQ(found, "./prog") << list;
        free(found);
    }
    ASSERT_EQ(chdir(old), 0);
}

// ---- Shells ---------------------------------------------------------------------

TEST(Shell, ArgumentZeroIsTheLastComponentWithDashForLogin)
{
    TempDir dir;
    const std::string out = dir.path + "/out";
    // The shell's own argument vector, as the kernel holds it.
    const std::string script = "cat /proc/$$/cmdline > " + out;
    for (int login : {0, 1}) {
        const ChildStatus r = run_in_child([&] {
            // A login shell reads the profile in HOME; pointing it at the scratch directory keeps
            // the user's own settings out of the test.
            setenv("HOME", dir.path.c_str(), 1);
            setenv("ENV", "", 1);
            const int devnull = open("/dev/null", O_WRONLY);
            // System-wide profile scripts may print something, which should not mix with the test
            // output. The script itself writes to its own file.
            dup2(devnull, STDOUT_FILENO);
            Args extra{"-c", script, "arg"};
            spawn_exec_shell("/bin/sh", login, extra.argv());
        });
        EXPECT_EQ(r, 0);
        const int fd = open(out.c_str(), O_RDONLY);
        // The kernel ends each argument with a zero byte. They are added as single characters,
        // because a string literal would be cut at the first one. For a login shell the vector
        // begins with "-sh", otherwise with "sh".
        const std::string want = std::string(login ? "-sh" : "sh") + '\0' + "-c" + '\0' + script +
                                 '\0' + "arg" + '\0';
        EXPECT_EQ(read_from_start(fd), want);
        close(fd);
    }
}

// A shell that cannot be started gives 1, while a missing program given by the user gives 127. If
// one of the calls came back, the child would end with 0 and no case would match.
TEST(Shell, FailureDiesWithTheShellPath)
{
    struct Case {
        std::function<void()> call;
        ChildStatus want;
        std::string err;
    } cases[] = {
        {[] { spawn_exec_shell("/nonexistent/sh", 0, nullptr); },
         1,
         "pelmora: can't execute '/nonexistent/sh': " + error_text(ENOENT) + "\n"},
        {[] { spawn_replace_with_login_shell("/nonexistent/lsh"); },
         1,
         "pelmora: can't execute '/nonexistent/lsh': " + error_text(ENOENT) + "\n"},
        {[] {
             // Set in the child only. The empty vector below leaves no program to run, so the
             // shell named here is the one that gets tried.
             setenv("SHELL", "/nonexistent/env-sh", 1);
             char *none[] = {nullptr};
             spawn_exec_args_or_shell(none);
         },
         1,
         "pelmora: can't execute '/nonexistent/env-sh': " + error_text(ENOENT) + "\n"},
        {[] {
             char prog[] = "/nonexistent/prog";
             char *args[] = {prog, nullptr};
             spawn_exec_args_or_shell(args);
         },
         127,
         "pelmora: can't execute '/nonexistent/prog': " + error_text(ENOENT) + "\n"},
    };
    for (auto &c : cases) {
        std::string err;
        const ChildStatus r = run_dying_in_child(c.call, &err);
        EXPECT_EQ(r, c.want) << c.err;
        EXPECT_EQ(err, c.err);
    }
}

}  // namespace
