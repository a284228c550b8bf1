// Signal names both ways, the list, the handler installers, the mask
// helpers and re-raising.  Anything that could leave this process with odd
// dispositions runs in a forked child that reports through its status.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "core/signals.h"

namespace {

// Runs body in a child and returns its wait status; body's return value is
// the child's exit status.
int in_child(const std::function<int()> &body)
{
    // Output still buffered at the fork would be copied into the child and could be printed twice
    // if the body flushes. The child leaves through _exit, which skips the exit handlers and
    // destructors that belong to the parent.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    // If waitpid fails the status stays -1, which no caller takes for success.
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

TEST(SignalNames, NameToNumber)
{
    struct Case { const char *text; int number; };
    // Letter case is ignored and one SIG prefix may be dropped, which is why SIGSIGKILL fails.
    // Numbers must be plain digits from 0 to 64. 4294967296 is 2 to the 32nd and would wrap to 0,
    // the number of EXIT, if the overflow went unnoticed.
    const Case cases[] = {
        {"9", 9},        {"KILL", 9},     {"kill", 9},     {"SIGKILL", 9},  {"sigKill", 9},
        {"0", 0},        {"EXIT", 0},     {"SIGEXIT", 0},  {"64", 64},      {"65", -1},
        {"4294967296", -1}, {"SIGIO", 29}, {"io", 29},     {"POLL", 29},    {"iot", 6},
        {"SIGIOT", 6},   {"ABRT", 6},     {"STKFLT", 16},  {"sigvtalrm", 26}, {"SYS", 31},
        {"HUP", 1},      {"", -1},        {"SIG", -1},     {"SIGSIGKILL", -1}, {"KIL", -1},
        {"KILLX", -1},   {"+9", -1},      {"-9", -1},      {" 9", -1},      {"9x", -1},
        {"RTMIN", -1},   {"SIGRTMIN", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sig_name_to_number(c.text), c.number) << "'" << c.text << "'";
}

TEST(SignalNames, NumberToNameAndBack)
{
    EXPECT_STREQ(sig_number_to_name(16), "STKFLT");
    EXPECT_STREQ(sig_number_to_name(0), "EXIT");
    EXPECT_STREQ(sig_number_to_name(31), "SYS");
    // Numbers without a name come back as decimal text, negative ones included, so the result can
    // be printed as it is.
    EXPECT_STREQ(sig_number_to_name(34), "34");
    EXPECT_STREQ(sig_number_to_name(-3), "-3");
    for (int n = 0; n < 32; n++) {
        const std::string name = sig_number_to_name(n);
        EXPECT_EQ(sig_name_to_number(name.c_str()), n) << name;
        EXPECT_EQ(sig_name_to_number(("SIG" + name).c_str()), n) << name;
    }
    // The host numbering agrees with the table where it has the signal.
    EXPECT_EQ(sig_name_to_number("USR1"), SIGUSR1);
    EXPECT_EQ(sig_name_to_number("CHLD"), SIGCHLD);
    EXPECT_EQ(sig_name_to_number("PWR"), SIGPWR);
    EXPECT_EQ(sig_name_to_number("WINCH"), SIGWINCH);
}

// Rows are fixed-width character arrays. A zero in the last byte of each guarantees that even the
// longest name ends within its row.
TEST(SignalNames, TableRowsAreTerminated)
{
    for (const auto &row : sig_name_table.names) {
        EXPECT_NE(row[0], '\0');
        EXPECT_EQ(row[sizeof(row) - 1], '\0');
    }
}

TEST(SignalNames, PrintList)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The child has exited before the parent starts reading, so the whole list must fit in the
    // pipe's buffer. It is 31 short lines, far below that size.
    const int status = in_child([&] {
        dup2(p[1], STDOUT_FILENO);
        sig_print_list();
        // The child ends with _exit, which does not flush stdio, so without this the list would be
        // lost.
        fflush(stdout);
        return 0;
    });
    // The parent must drop its own write end, otherwise the read loop would never see end of file.
    close(p[1]);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0)
        out.append(buf, size_t(n));
    close(p[0]);
    ASSERT_EQ(status, 0);

    std::string expect;
    // Signal numbers index the name table directly. Counting starts at 1 because the list leaves
    // out entry 0, EXIT.
    for (int i = 1; i < 32; i++) {
        char line[32];
        snprintf(line, sizeof(line), "%2d) %s\n", i, sig_name_table.names[i]);
        expect += line;
    }
    EXPECT_EQ(out, expect);
    EXPECT_EQ(out.substr(0, 7), " 1) HUP");
    EXPECT_EQ(out.substr(out.size() - 8), "31) SYS\n");
}

// Reads one byte from a pipe whose writer sends it 300 ms later while a
// SIGALRM arrives after 50 ms; exit 0 when the read returned the byte
// (restarted), 1 when it failed with EINTR.  Either way the handler ran.
int read_across_alarm(void (*install)(int, SigHandler))
{
    int p[2];
    if (pipe(p) != 0)
        return 9;
    // The byte has to come from another process, since this one is blocked in read at that moment.
    const pid_t writer = fork();
    if (writer == 0) {
        usleep(300000);
        (void)!write(p[1], "x", 1);
        _exit(0);
    }
    install(SIGALRM, sig_record_caught);
    // The zero interval makes the timer fire once, after 50 ms. That leaves about 250 ms in which
    // the read is still waiting for its byte.
    struct itimerval timer = {{0, 0}, {0, 50000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    char c;
    const ssize_t r = read(p[0], &c, 1);
    // Saved at once, because waitpid may overwrite errno.
    const int e = errno;
    waitpid(writer, nullptr, 0);
    // Without this check a read that was never interrupted would pass as a restarted one. The
    // codes 7, 8 and 9 keep a broken run apart from the two valid outcomes.
    if (sig_last_caught != SIGALRM)
        return 8;
    return r == 1 ? 0 : (e == EINTR ? 1 : 7);
}

// A normal exit puts its code in bits 8 to 15 of the wait status, hence the shifts by 8. The two
// walkers take a mask instead of a number, so small lambdas turn the signal into its bit: SIGALRM,
// 14, becomes 0x4000.
TEST(SignalHandlers, RestartingAndInterrupting)
{
    EXPECT_EQ(in_child([] { return read_across_alarm(sig_set_handler_restarting); }), 0 << 8);
    EXPECT_EQ(in_child([] { return read_across_alarm(sig_set_handler_interrupting); }), 1 << 8);
    EXPECT_EQ(in_child([] {
                  return read_across_alarm([](int s, SigHandler h) {
                      sig_set_handler_for_mask(1u << s, h);
                  });
              }),
              0 << 8);
    EXPECT_EQ(in_child([] {
                  return read_across_alarm([](int s, SigHandler h) {
                      sig_set_interrupting_handler_for_mask(1u << s, h);
                  });
              }),
              1 << 8);
}

TEST(SignalHandlers, MaskWalkersTouchExactlyTheSetBits)
{
    const int status = in_child([] {
        // Bit 0 stands for no real signal. It is added to show that the walker still handles the
        // remaining bits correctly.
        sig_set_handler_for_mask(SIG_MASK_CLEAN_EXIT | 1u, SIG_IGN);
        for (int n = 1; n < 32; n++) {
            struct sigaction now;
            if (sigaction(n, nullptr, &now) != 0)
                continue;
            // Signals outside the mask must not be ignored, so the loop also catches a walker that
            // touches too much. The child's exit code is the number of the first signal that is
            // wrong.
            const bool want = (SIG_MASK_CLEAN_EXIT >> n) & 1;
            if ((now.sa_handler == SIG_IGN) != want)
                return n;
        }
        // Back to default through the interrupting walker.
        sig_set_interrupting_handler_for_mask(SIG_MASK_CLEAN_EXIT, SIG_DFL);
        // Adding 100 tells this phase from the first one: 113 means that signal 13 was still
        // ignored after the reset.
        for (int n = 1; n < 32; n++) {
            struct sigaction now;
            if (sigaction(n, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
                return 100 + n;
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << "signal " << (status >> 8) << " set wrongly";
    // HUP INT QUIT ABRT USR1 USR2 PIPE ALRM TERM XCPU XFSZ VTALRM.
    uint32_t mask = 0;
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                  SIGXCPU, SIGXFSZ, SIGVTALRM})
        mask |= 1u << s;
    EXPECT_EQ(mask, SIG_MASK_CLEAN_EXIT);
}

TEST(SignalHandlers, InstallActionAndRecord)
{
    const int status = in_child([] {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = sig_record_caught;
        sigemptyset(&action.sa_mask);
        if (sig_install_action(SIGUSR2, &action) != 0)
            return 1;
        raise(SIGUSR2);
        // A process with one thread that raises an unblocked signal has run the handler before
        // raise returns, so the record can be read straight away.
        return sig_last_caught == SIGUSR2 ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

TEST(SignalMasks, BlockUnblockAndInPlace)
{
    const int status = in_child([] {
        sigset_t now;
        sig_block_one(SIGUSR1);
        // With a null set sigprocmask changes nothing and just reports the current mask; the first
        // argument is then ignored.
        sigprocmask(SIG_BLOCK, nullptr, &now);
        if (!sigismember(&now, SIGUSR1) || sigismember(&now, SIGUSR2))
            return 1;
        sig_unblock_one(SIGUSR1);
        sigprocmask(SIG_BLOCK, nullptr, &now);
        if (sigismember(&now, SIGUSR1))
            return 2;

        sig_change_mask_all(SIG_BLOCK);
        sigprocmask(SIG_BLOCK, nullptr, &now);
        if (!sigismember(&now, SIGTERM) || !sigismember(&now, SIGHUP))
            return 3;
        sig_change_mask_all(SIG_UNBLOCK);
        sigprocmask(SIG_BLOCK, nullptr, &now);
        if (sigismember(&now, SIGTERM))
            return 4;

        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        sig_change_mask_in_place(SIG_BLOCK, &set);  // set now holds the old mask
        if (sigismember(&set, SIGHUP))
            return 5;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        if (!sigismember(&now, SIGHUP))
            return 6;
        // The set is exchanged again: the old mask goes into force and the set receives the one it
        // replaces, which contains SIGHUP. The check below looks at both directions.
        sig_change_mask_in_place(SIG_SETMASK, &set);  // back to the old one
        sigprocmask(SIG_BLOCK, nullptr, &now);
        if (sigismember(&now, SIGHUP) || !sigismember(&set, SIGHUP))
            return 7;
        return 0;
    });
    EXPECT_EQ(status, 0) << "step " << (status >> 8);
}

TEST(SignalMasks, WaitAnyWakesOnAHandledSignal)
{
    const int status = in_child([] {
        sig_set_handler_interrupting(SIGALRM, sig_record_caught);
        sig_block_one(SIGALRM);  // pending until the wait opens the mask
        struct itimerval timer = {{0, 0}, {0, 20000}};
        setitimer(ITIMER_REAL, &timer, nullptr);
        usleep(60000);
        // The timer went off at 20 ms and it is now past 60, so a record still at 0 proves that
        // the signal is being held back.
        if (sig_last_caught != 0)
            return 1;
        // The wait has to unblock and sleep in one step. If the mask were opened first, the
        // pending alarm would be handled before the sleep, and the wait could last forever.
        const int r = sig_wait_any();
        return r == -1 && errno == EINTR && sig_last_caught == SIGALRM ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << "step " << (status >> 8);
}

TEST(SigpipeHold, WritesToAGonePeerFailAndTheSignalIsDropped)
{
    const int status = in_child([] {
        // With the default action an unheld SIGPIPE kills the child, which then shows up as a
        // nonzero status.
        signal(SIGPIPE, SIG_DFL);
        int s[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0)
            return 1;
        close(s[1]);
        {
            const SigpipeHold hold;
            errno = 0;
            if (write(s[0], "x", 1) != -1 || errno != EPIPE)
                return 2;
            // The stream gets a duplicate descriptor, so fclose leaves s[0] open for the second
            // half. The text sits in the stream's buffer, and fflush is where the failing write
            // happens.
            FILE *stream = fdopen(dup(s[0]), "w");
            if (!stream || fputs("y", stream) < 0 || fflush(stream) == 0)
                return 3;
            fclose(stream);
        }
        sigset_t mask, pending;
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        sigpending(&pending);
        if (sigismember(&mask, SIGPIPE) || sigismember(&pending, SIGPIPE))
            return 4;
        // A SIGPIPE that was blocked and pending before stays so.
        sig_block_one(SIGPIPE);
        // Standard signals do not queue, so the SIGPIPE from the write below merges with this one.
        // The hold must notice that one was pending at its start and leave it there.
        raise(SIGPIPE);
        {
            const SigpipeHold hold;
            (void)!write(s[0], "x", 1);
        }
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        sigpending(&pending);
        if (!sigismember(&mask, SIGPIPE) || !sigismember(&pending, SIGPIPE))
            return 5;
        return 0;
    });
    EXPECT_EQ(status, 0) << "step " << (status >> 8);
}

// The lambda names its return type because it has no return statement, and would otherwise be
// deduced as void and not fit in_child. The parent must see a death by signal, not an exit code
// that resembles one.
TEST(SignalReraise, DiesByTheSignal)
{
    // Ignored and blocked beforehand: both are undone.
    const int status = in_child([]() -> int {
        signal(SIGTERM, SIG_IGN);
        sig_block_one(SIGTERM);
        sig_reraise_default_and_exit(SIGTERM);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(SignalReraise, ExitsWhenTheSignalDoesNotKill)
{
    // The default action of SIGWINCH is to ignore it.
    const int status = in_child([]() -> int {
        sig_set_handler_restarting(SIGWINCH, sig_record_caught);
        sig_reraise_default_and_exit(SIGWINCH);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    // When the process survives the signal, it exits with 128 plus the number, the shell's
    // convention. For SIGWINCH as 28 that is 156.
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGWINCH);
}

}  // namespace
