// The message core and the die path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/applet.h"
#include "core/messages.h"
#include "core/spawn.h"

namespace {

// Runs fn with descriptor 2 redirected to a temporary file; returns what
// was written there.
template <typename Fn>
std::string capture_stderr(Fn fn)
{
    char path[] = "/tmp/pelmsg.XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buf[512];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fd);
    return out;
}

[[noreturn]] void throwing_hook() { throw AppletExit{g_rt.exit_code}; }

class Messages : public ::testing::Test {
protected:
    AppletRuntime saved = g_rt;
    void SetUp() override
    {
        g_rt.applet_name = "ls";
        g_rt.output_mode = 1;
        g_rt.exit_code = 1;
        g_rt.die_hook = nullptr;
    }
    void TearDown() override { g_rt = saved; }
};

TEST_F(Messages, LinesOnStandardError)
{
    struct Row {
        const char *what;
        int err;
        void (*print)();
        std::string expect;
    };
    const std::string enoent = strerror(ENOENT);
    const std::string eperm = strerror(EPERM);
    const Row rows[] = {
        {"plain", 0, [] { msg_print_error("can't open '%s'", "x"); }, "ls: can't open 'x'\n"},
        {"errno appended", ENOENT, [] { msg_print_error_errno("can't open '%s'", "x"); },
         "ls: can't open 'x': " + enoent + "\n"},
        {"errno 0 appends nothing", 0, [] { msg_print_error_errno("can't open '%s'", "x"); },
         "ls: can't open 'x'\n"},
        {"errno only: one colon", EPERM, [] { msg_print_errno_only(); }, "ls: " + eperm + "\n"},
        {"fixed text", 0, [] { msg_print_error_text("50%s done"); }, "ls: 50%s done\n"},
        {"info", 0, [] { msg_print_info("%d files", 3); }, "ls: 3 files\n"},
    };
    for (const Row &r : rows) {
        std::string got = capture_stderr([&] {
            errno = r.err;
            r.print();
        });
        EXPECT_EQ(got, r.expect) << r.what;
    }
}

TEST_F(Messages, LongMessagesComeOutWhole)
{
    // Around the stack-buffer limit and well past it.
    for (size_t len : {60u, 70u, 71u, 72u, 73u, 74u, 75u, 76u, 77u, 100u, 5000u}) {
        std::string text(len, 'a');
        std::string got = capture_stderr([&] { msg_print_error("%s", text.c_str()); });
        EXPECT_EQ(got, "ls: " + text + "\n") << len;
        errno = ENOENT;
        got = capture_stderr([&] { msg_print_error_errno("%s", text.c_str()); });
        EXPECT_EQ(got, "ls: " + text + ": " + strerror(ENOENT) + "\n") << len;
    }
    std::string name(200, 'n');
    g_rt.applet_name = name.c_str();
    EXPECT_EQ(capture_stderr([] { msg_print_error("x"); }), name + ": x\n");
}

TEST_F(Messages, LineEndAndSilentMode)
{
    g_rt.line_end = "\r\n";
    EXPECT_EQ(capture_stderr([] { msg_print_error("hi"); }), "ls: hi\r\n");
    g_rt.line_end = "\n";
    g_rt.output_mode = 0;
    EXPECT_EQ(capture_stderr([] { msg_print_error("hi"); }), "");
    g_rt.output_mode = 2;  // syslog only: nothing on standard error
    EXPECT_EQ(capture_stderr([] { msg_print_info("hi"); }), "");
    EXPECT_EQ(g_rt.syslog_priority, 3);
}

TEST_F(Messages, MessageFollowsBufferedOutput)
{
    std::string got = capture_stderr([] {
        fputs("buffered ", stderr);
        msg_print_error("after");
    });
    EXPECT_EQ(got, "buffered ls: after\n");
}

TEST_F(Messages, DieCallsHookWithExitCode)
{
    g_rt.die_hook = throwing_hook;
    g_rt.exit_code = 4;
    std::string got = capture_stderr([] {
        try {
            msg_die("bad %d", 7);
        } catch (AppletExit &e) {
            EXPECT_EQ(e.code, 4);
        }
    });
    EXPECT_EQ(got, "ls: bad 7\n");
}

// In a death test's child: the applet name, no die hook, standard output
// on a full device with text waiting in its buffer.
void text_pending_on_full_stdout(const char *name)
{
    g_rt.applet_name = name;
    g_rt.die_hook = nullptr;
    int full = open("/dev/full", O_WRONLY);
    dup2(full, 1);
    fputs("text", stdout);
}

TEST(MessagesDeath, DieExitsWithExitCode)
{
    EXPECT_EXIT(({
                    g_rt.applet_name = "ls";
                    g_rt.die_hook = nullptr;
                    g_rt.exit_code = 1;
                    msg_die("can't open '%s'", "x");
                }),
                ::testing::ExitedWithCode(1), "^ls: can't open 'x'\n$");
    EXPECT_EXIT(({
                    g_rt.applet_name = "cmp";
                    g_rt.die_hook = nullptr;
                    g_rt.exit_code = 2;
                    g_rt.output_mode = 0;
                    msg_die("quiet");
                }),
                ::testing::ExitedWithCode(2), "^$");
    // Standard error on a full device: the message is lost, the status is not.
    EXPECT_EXIT(({
                    int full = open("/dev/full", O_WRONLY);
                    dup2(full, 2);
                    g_rt.die_hook = nullptr;
                    g_rt.exit_code = 3;
                    msg_die("lost");
                }),
                ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(({
                    text_pending_on_full_stdout("uname");
                    msg_flush_stdout_terminate_ok();
                }),
                ::testing::ExitedWithCode(1),
                std::string("^uname: standard output: ") + strerror(ENOSPC) + "\n$");
    // The failure status is the one the applet dies with, not the result
    // it ends with (1 says "differ" for diff, whose die status is 2 then).
    EXPECT_EXIT(({
                    text_pending_on_full_stdout("diff");
                    g_rt.exit_code = 2;
                    msg_flush_stdout_exit(1);
                }),
                ::testing::ExitedWithCode(2),
                std::string("^diff: standard output: ") + strerror(ENOSPC) + "\n$");
    // The die path: a run ending with 0 fails when its output was lost;
    // one that fails already adds no message.
    for (int code : {0, 3}) {
        EXPECT_EXIT(({
                        text_pending_on_full_stdout("cp");
                        g_rt.exit_code = uint8_t(code);
                        msg_die_silently();
                    }),
                    ::testing::ExitedWithCode(code ? code : 1),
                    code ? std::string("^$")
                         : std::string("^cp: standard output: ") + strerror(ENOSPC) + "\n$");
    }
}

// The end check gives the error of the first write of standard output that
// was lost, also when that was at an earlier flush (the C library drops
// what it could not write, so the end has nothing left to fail on, and
// errno has moved on), and also when the caller's text was written before
// an applet ran in its process.
TEST(MessagesDeath, EndCheckGivesTheFirstLostWrite)
{
    struct Row {
        const char *what;
        void (*after)();  // what the applet does after its text is pending
    };
    const Row rows[] = {
        {"flushed early, errno changed since",
         [] {
             fflush(stdout);
             errno = ENOENT;
         }},
        {"flushed early, then a write that fails another way",
         [] {
             fflush(stdout);
             dup2(open("/dev/null", O_RDONLY), 1);
             fputs("more", stdout);
         }},
        {"lost before an applet runs in its process, which writes nothing",
         [] {
             char name[] = "true";
             char *argv[] = {name, nullptr};
             if (applet_run_entry_in_process([](int, char **) { return 0; }, -1, argv) != 0)
                 _exit(7);
             errno = ENOENT;
         }},
    };
    for (const Row &row : rows) {
        EXPECT_EXIT(({
                        text_pending_on_full_stdout("find");
                        row.after();
                        msg_flush_stdout_terminate_ok();
                    }),
                    ::testing::ExitedWithCode(1),
                    std::string("^find: standard output: ") + strerror(ENOSPC) + "\n$")
            << row.what;
    }
}

TEST(Dispatch, LookupFindsEveryApplet)
{
    const char *p = applet_names;
    for (unsigned i = 0; i < applet_count; i++) {
        EXPECT_EQ(applet_lookup_index(p), int(i)) << p;
        EXPECT_STREQ(applet_name_at(int(i)), p);
        std::string before = std::string(p) + "!";  // sorts right after p
        EXPECT_EQ(applet_lookup_index(before.c_str()), -1);
        p += strlen(p) + 1;
    }
    for (const char *missing : {"", "\x01", "zzzzzz", "\xff", "PELMORA", "pelmor"})
        EXPECT_EQ(applet_lookup_index(missing), -1) << missing;
}

}  // namespace
