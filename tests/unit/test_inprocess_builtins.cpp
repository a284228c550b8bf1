// echo, printf, test and kill run many times inside one process through the
// in-process runner, the way the shell runs its builtins: every run must
// give the same output, messages and status, and nothing may be left
// behind (descriptors, heap, the caller's per-applet state, the
// argument texts).

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/applet.h"
#include "core/runtime.h"
#include "core/spawn.h"

namespace {

struct BuiltinCase {
    std::vector<std::string> words;  // argv, kept across runs
    std::string out;                 // expected standard output
    std::string err;                 // expected standard error
    int status;
    bool full_stdout = false;        // standard output on /dev/full
};

struct Outcome {
    std::string out, err;
    int status;
};

int count_open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            n++;
    }
    closedir(d);
    return n;
}

std::string read_all(int fd)
{
    std::string s;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t r = pread(fd, buf, sizeof buf, at);
        if (r <= 0)
            break;
        s.append(buf, size_t(r));
        at += r;
    }
    return s;
}

// Empties a capture file (no gtest assertion here: its report would land
// in the capture).
void rewind_capture(int fd)
{
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        abort();
}

// Runs one case with descriptors 1 and 2 already on the capture files.
Outcome run_case(BuiltinCase &c, int out_fd, int err_fd, int full_fd)
{
    std::vector<char *> argv;
    for (std::string &w : c.words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    rewind_capture(out_fd);
    rewind_capture(err_fd);
    if (c.full_stdout)
        dup2(full_fd, STDOUT_FILENO);
    const int index = applet_lookup_index(argv[0]);
    const int status = index >= 0 ? applet_run_in_process(index, argv.data()) : -1;
    if (c.full_stdout)
        dup2(out_fd, STDOUT_FILENO);
    return {read_all(out_fd), read_all(err_fd), status};
}

std::string describe(const std::vector<std::string> &words)
{
    std::string s;
    for (const std::string &w : words)
        s += "'" + w + "' ";
    return s;
}

// Descriptors 1 and 2 on capture files for the life of the record.
struct Capture {
    FILE *out_file = tmpfile();
    FILE *err_file = tmpfile();
    int out_fd = out_file ? fileno(out_file) : -1;
    int err_fd = err_file ? fileno(err_file) : -1;
    int full_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    int saved_out = -1, saved_err = -1;

    bool start()
    {
        if (out_fd < 0 || err_fd < 0 || full_fd < 0)
            return false;
        fflush(stdout);
        fflush(stderr);
        saved_out = dup(STDOUT_FILENO);
        saved_err = dup(STDERR_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        return true;
    }
    ~Capture()
    {
        fflush(stdout);
        if (saved_out >= 0) {
            dup2(saved_out, STDOUT_FILENO);
            dup2(saved_err, STDERR_FILENO);
            close(saved_out);
            close(saved_err);
        }
        if (full_fd >= 0)
            close(full_fd);
        if (out_file)
            fclose(out_file);
        if (err_file)
            fclose(err_file);
    }
};

struct RoundsReport {
    std::vector<std::string> problems;
    // Measured after the warm-up rounds and after the last round.
    int fds_after_first = 0, fds_after_last = 0;
    size_t heap_after_first = 0, heap_after_last = 0;
};

// Runs every case rounds times and compares each run with its case.
constexpr int WARM_UP_ROUNDS = 100;
RoundsReport run_rounds(std::vector<BuiltinCase> &cases, int rounds)
{
    RoundsReport rep;
    Capture cap;
    if (!cap.start()) {
        rep.problems.push_back("cannot set up the capture files");
        return rep;
    }
    // Failures are only collected while descriptors 1 and 2 are captured.
    for (int round = 0; round < rounds && rep.problems.size() < 20; round++) {
        for (BuiltinCase &c : cases) {
            const Outcome o = run_case(c, cap.out_fd, cap.err_fd, cap.full_fd);
            if (o.out != c.out || o.err != c.err || o.status != c.status) {
                rep.problems.push_back("round " + std::to_string(round) + ": " +
                                       describe(c.words) + "gave status " +
                                       std::to_string(o.status) + ", out '" + o.out +
                                       "', err '" + o.err + "'");
            }
        }
        // The C library settles its own heap use over the first rounds.
        if (round == WARM_UP_ROUNDS - 1 || (rounds < WARM_UP_ROUNDS && round == 0)) {
            rep.fds_after_first = count_open_fds();
            rep.heap_after_first = mallinfo2().uordblks;
        }
    }
    rep.fds_after_last = count_open_fds();
    rep.heap_after_last = mallinfo2().uordblks;
    return rep;
}

struct StateSnapshot {
    AppletRuntime rt = g_rt;
    int option_index = optind;

    void expect_unchanged() const
    {
        EXPECT_STREQ(g_rt.applet_name, rt.applet_name);
        EXPECT_EQ(g_rt.exit_code, rt.exit_code);
        EXPECT_EQ(g_rt.die_hook, rt.die_hook);
        EXPECT_EQ(g_rt.output_mode, rt.output_mode);
        EXPECT_EQ(g_rt.line_end, rt.line_end);
        EXPECT_EQ(g_rt.option_mask, rt.option_mask);
        EXPECT_EQ(optind, option_index);
    }
};

TEST(InProcessBuiltins, ThousandRunsEachStayIdentical)
{
    std::vector<BuiltinCase> cases = {
        // echo
        {{"echo", "-n", "-e", "a\\tb\\0101", "c"}, "a\tbA c", "", 0},
        {{"echo", "-e", "x\\cy", "z"}, "x", "", 0},
        {{"echo", "write", "fails"}, "", "echo: write error: No space left on device\n", 1,
         true},
        {{"echo", "-nx", "--help"}, "-nx --help\n", "", 0},
        // printf
        {{"printf", "%s=%ld;", "a", "1", "b", "0x10"}, "a=1;b=16;", "", 0},
        {{"printf", "%s-%d\\n", "a", "5", "b", "x"}, "a-5\nb-0\n",
         "printf: invalid number 'x'\n", 1},
        {{"printf", "%hhx|%b|%c\\n", "255", "\\0101\\cq", "z"}, "ff|A", "", 0},
        {{"printf", "ab%lly"}, "ab", "printf: %y: invalid format\n", 1},
        {{"printf", "%*d|%u\\n", "4", "7", "-1"}, "   7|18446744073709551615\n", "", 0},
        {{"printf", "x", "--help"}, "x", "", 0},
        {{"printf", "%s", "full"}, "", "printf: write error: No space left on device\n", 1,
         true},
        // test, [ and [[
        {{"test", "a", "=", "a", "-a", "(", "-n", "b", ")"}, "", "", 0},
        {{"[", "1x", "-eq", "1", "]"}, "", "[: 1x: bad number\n", 2},
        {{"[", "-d", "/", "-o", "x", "-lt", "1", "]"}, "", "[: x: bad number\n", 2},
        {{"[[", "abc", "=", "a*", "&&", "abc", "=~", "b.$", "]]"}, "", "", 0},
        {{"[[", "abc", "=~", "(", "]]"}, "", "", 2},
        {{"test", "(", "a", "b"}, "", "test: b: closing paren expected\n", 2},
        {{"[", "a", "=", "b"}, "", "[: missing ]\n", 2},
        {{"test", "!", "-e", "/nonexistent/x"}, "", "", 0},
        {{"test", "a", "b"}, "", "test: b: unknown operand\n", 2},
        // kill, as the shell's builtin runs it
        {{"kill", "-l", "9"}, "KILL\n", "", 0},
        {{"kill", "-l", "KILL"}, "9\n", "", 0},
        {{"kill", "-0", std::to_string(getpid())}, "", "", 0},
        {{"kill", "-QUX", "1"}, "", "kill: bad signal name 'QUX'\n", 1},
        {{"kill", "abc"}, "", "kill: invalid number 'abc'\n", 1},
        {{"kill", "-9"}, "", "kill: you need to specify whom to kill\n", 1},
    };

    const StateSnapshot before;
    const int fds_before = count_open_fds();
    const RoundsReport rep = run_rounds(cases, 1000);

    for (const std::string &p : rep.problems)
        ADD_FAILURE() << p;
    EXPECT_EQ(rep.fds_after_last, rep.fds_after_first) << "descriptors leaked";
    EXPECT_EQ(count_open_fds(), fds_before);
    // Some slack for one-time allocations of the C library made late (seen
    // under load); a leak of even one byte per run would exceed it many
    // times over (900 rounds of every case).
    EXPECT_LT(rep.heap_after_last, rep.heap_after_first + 4096) << "heap grew over the runs";
    before.expect_unchanged();

    // The argument texts were not edited in place.
    EXPECT_EQ(cases[4].words[1], "%s=%ld;");
    EXPECT_EQ(cases[7].words[1], "ab%lly");
}

// printf without a format ends through the usage printer and the die path;
// the runner's hook brings the status back every time.
TEST(InProcessBuiltins, UsageExitComesBackThroughTheRunner)
{
    std::vector<BuiltinCase> usage = {{{"printf"}, "", "", 1}};
    Outcome first;
    {
        Capture cap;
        ASSERT_TRUE(cap.start());
        first = run_case(usage[0], cap.out_fd, cap.err_fd, cap.full_fd);
    }
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.out, "");
    EXPECT_NE(first.err.find(" multi-call binary.\n\nUsage: printf FORMAT [ARG]...\n"),
              std::string::npos)
        << first.err;
    usage[0].err = first.err;

    const StateSnapshot before;
    const int fds_before = count_open_fds();
    const RoundsReport rep = run_rounds(usage, 100);
    for (const std::string &q : rep.problems)
        ADD_FAILURE() << q;
    EXPECT_EQ(count_open_fds(), fds_before);
    before.expect_unchanged();
}

}  // namespace
