// Password check against fixture account files, the prompt on a
// pseudo-terminal and on a pipe, and the strength rules.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/pwcheck.h"
#include "core/runtime.h"
#include "core/userdb.h"
#include "tests/unit/account_fixture.h"
#include "tests/unit/support.h"

namespace {

using account_fixture::write_file;

// "Hello world!" under SHA-512-crypt, MD5-crypt; "test" under DES.
const char sha512_hello[] =
    "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1";
const char md5_hello[] = "$1$saltstri$YMyguxXMBpd2TEZ.vS/3q1";
const char des_test[] = "aaqPiZY5xR5l.";

// Gives each test its own passwd and shadow files and points the account lookup at them. The
// accounts differ in where the hash lives and in its state: usable, empty, starred, locked or with
// no shadow line.
class PwCheck : public ::testing::Test {
protected:
    // Declared before dir, which binds a reference to its path: members are initialised in
    // declaration order, so the two can't be swapped.
    account_fixture::TempDir tmp{"pwcheck"};
    const std::string &dir = tmp.path();

    void SetUp() override
    {
        write_file(dir + "/passwd",
                   std::string("root:x:0:0:root:/root:/bin/sh\n") +
                       "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n" +
                       "bob:" + md5_hello + ":1001:1001::/home/bob:/bin/sh\n" +
                       "carol:x:1002:1002::/home/carol:/bin/sh\n" +
                       "dave:*:1003:1003::/home/dave:/bin/sh\n" +
                       "erin:x:1004:1004::/home/erin:/bin/sh\n" +
                       "frank::1005:1005::/home/frank:/bin/sh\n" +
                       "grace:" + des_test + ":1006:1006::/home/grace:/bin/sh\n" +
                       "heidi:x:1007:1007::/home/heidi:/bin/sh\n" +
                       "ivan:x:1008:1008::/home/ivan:/bin/sh\n");
        // Erin's line is a good hash with an exclamation mark in front, so the right password must
        // still fail. Carol's field is empty, which means no password, unlike heidi's star and
        // ivan's lone mark, which no password matches.
        write_file(dir + "/shadow",
                   std::string("root:") + des_test + ":19000:0:99999:7:::\n" +
                       "alice:" + sha512_hello + ":19000:0:99999:7:::\n" +
                       "carol::19000:0:99999:7:::\n" +
                       "erin:!" + sha512_hello + ":19000:0:99999:7:::\n" +
                       "heidi:*:19000:0:99999:7:::\n" +
                       "ivan:!:19000:0:99999:7:::\n");
        pw_db_set_directory_for_tests(dir.c_str());
    }
    void TearDown() override { pw_db_set_directory_for_tests(nullptr); }

    // A stable copy of the user's record (NULL for an unknown name).
    UserRecord *user(const char *name)
    {
        const UserRecord *found = pw_user_by_name(name);
        if (!found)
            return nullptr;
        // For the text fields this copies pointers only. The strings below take their own copies
        // of the characters, so a later lookup can't change the record under a test.
        kept = *found;
        texts[0] = found->pw_name;
        texts[1] = found->pw_passwd;
        texts[2] = found->pw_gecos;
        texts[3] = found->pw_dir;
        texts[4] = found->pw_shell;
        // Set after the strings are filled, since assigning to a string may move its storage. The
        // next call to user() overwrites this record.
        kept.pw_name = texts[0].data();
        kept.pw_passwd = texts[1].data();
        kept.pw_gecos = texts[2].data();
        kept.pw_dir = texts[3].data();
        kept.pw_shell = texts[4].data();
        return &kept;
    }

private:
    UserRecord kept;
    std::string texts[5];
};

TEST_F(PwCheck, StoredHash)
{
    char buffer[PW_STORED_HASH_BUFFER];
    EXPECT_STREQ(pw_stored_hash_of(user("alice"), buffer), sha512_hello);
    EXPECT_STREQ(pw_stored_hash_of(user("bob"), buffer), md5_hello);
    // An empty field comes back as an empty string, from either file, and not as the fallback.
    // CheckClearText expects 2 for these accounts and 0 for an unknown user.
    EXPECT_STREQ(pw_stored_hash_of(user("carol"), buffer), "");
    EXPECT_STREQ(pw_stored_hash_of(user("frank"), buffer), "");
    // No shadow line, no user, no shadow file: the two-character fallback.
    EXPECT_STREQ(pw_stored_hash_of(user("dave"), buffer), "Qz");
    // The fallback has the form of a bare DES salt. A DES hash is 13 characters long, so no typed
    // text can hash to these two.
    EXPECT_STREQ(pw_stored_hash_of(nullptr, buffer), "Qz");
    // Alice was found in shadow above, so the file must be read afresh. Keep this last: the
    // fixture has no shadow file afterwards.
    unlink((dir + "/shadow").c_str());
    EXPECT_STREQ(pw_stored_hash_of(user("alice"), buffer), "Qz");
}

TEST_F(PwCheck, CheckClearText)
{
    // The result is 1 for a match, 0 for a mismatch and 2 for an empty stored hash, whatever was
    // typed. Typing the stored text itself, such as the star for heidi or Qz for dave, must give
    // 0.
    const struct {
        const char *user;  // NULL: unknown user
        const char *clear;
        int expected;
    } cases[] = {
        {"alice", "Hello world!", 1}, {"alice", "hello world!", 0}, {"alice", "", 0},
        {"bob", "Hello world!", 1},   {"bob", "Hello world", 0},    {"grace", "test", 1},
        {"grace", "testing", 0},      {"root", "test", 1},          {"carol", "anything", 2},
        {"frank", "", 2},             {"dave", "", 0},              {"dave", "Qz", 0},
        {nullptr, "Hello world!", 0}, {nullptr, "Qz", 0},
        // Locked or starred shadow entries match nothing and never end the
        // program.
        {"erin", "Hello world!", 0},  {"heidi", "*", 0},            {"ivan", "!", 0},
        {"ivan", "", 0},
    };
    for (const auto &c : cases) {
        int result = -9;
        const auto out = unit_support::run_capturing([&] {
            result = pw_check_clear_text(c.user ? user(c.user) : nullptr, c.clear);
        });
        // A code of -1 means the lambda returned normally; an exit inside it would show its
        // status, as the 1 for a bad salt does in the hashing tests.
        EXPECT_EQ(out.code, -1) << (c.user ? c.user : "(unknown)");
        EXPECT_EQ(out.err, "");
        EXPECT_EQ(result, c.expected) << (c.user ? c.user : "(unknown)") << " / " << c.clear;
    }
}

// ---- The prompt on a pseudo-terminal -------------------------------------------

struct PromptRun {
    int result = -9;
    bool echo_after = false;      // echo back on afterwards
    bool sigint_restored = false; // SIGINT handler back to the default
    std::string screen;           // everything the terminal showed
};

// Runs pw_prompt_and_verify for name (NULL: unknown user) in a child whose
// controlling terminal is a fresh pseudo-terminal; once the prompt is on
// the screen, types input (nothing when input is NULL).
PromptRun run_prompt(UserRecord *u, const char *input, unsigned timeout, bool expect_prompt = true)
{
    PromptRun run;
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty";
        return run;
    }
    int report[2];
    if (pipe(report) != 0) {
        ADD_FAILURE() << "pipe";
        return run;
    }
    // Without this the child would hold a copy of pending output and could flush it onto the
    // pseudo-terminal, where it would spoil the screen text.
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(master);
        close(report[0]);
        // A new session without a controlling terminal is needed before TIOCSCTTY can attach the
        // slave. Only then does a typed Ctrl-C reach the child as SIGINT.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (slave > 2)
            close(slave);
        signal(SIGINT, SIG_DFL);
        int values[3];
        values[0] = pw_prompt_and_verify(u, timeout, "Password: ");
        struct termios t;
        values[1] = tcgetattr(0, &t) == 0 && (t.c_lflag & ECHO);
        struct sigaction sa;
        sigaction(SIGINT, nullptr, &sa);
        values[2] = sa.sa_handler == SIG_DFL;
        if (write(report[1], values, sizeof(values)) != sizeof(values))
            _exit(2);
        _exit(0);
    }
    // The parent must not keep the slave open: reading the master fails with EIO, which ends the
    // loop below, only once the last slave descriptor is closed.
    close(slave);
    // Without this the read of the report would wait forever if the child died before writing.
    close(report[1]);

    bool typed = !input;
    // Generous: only a prompt that never ends may reach it, however loaded
    // the machine is.
    const time_t give_up = time(nullptr) + 60;
    for (;;) {
        // Waits for the prompt before typing, because the terminal would echo characters that
        // arrive while echo is still on. A null input counts as typed from the start.
        if (!typed && (!expect_prompt || run.screen.find("Password: ") != std::string::npos)) {
            if (write(master, input, strlen(input)) < 0)
                ADD_FAILURE() << "write to terminal";
            typed = true;
        }
        // The 200 ms limit brings the loop round to the give_up test even when the terminal stays
        // silent.
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buf[256];
            const ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0)
                break;  // EIO: the child is gone
            run.screen.append(buf, size_t(n));
        }
        if (time(nullptr) > give_up) {
            kill(child, SIGKILL);
            ADD_FAILURE() << "the prompt did not finish";
            break;
        }
    }
    int values[3] = {-9, 0, 0};
    if (read(report[0], values, sizeof(values)) == sizeof(values)) {
        run.result = values[0];
        run.echo_after = values[1];
        run.sigint_restored = values[2];
    }
    close(report[0]);
    close(master);
    waitpid(child, nullptr, 0);
    return run;
}

TEST_F(PwCheck, PromptRightPasswordIsNotEchoed)
{
    const PromptRun run = run_prompt(user("alice"), "Hello world!\n", 0);
    EXPECT_EQ(run.result, 1);
    // The line break is written by the reader, not echoed from the typed newline, and the terminal
    // adds the carriage return. On a pipe it is a bare newline.
    EXPECT_EQ(run.screen, "Password: \r\n");
    EXPECT_TRUE(run.echo_after);
    EXPECT_TRUE(run.sigint_restored);
}

TEST_F(PwCheck, PromptWrongPassword)
{
    // The stored hash is for a capital H, so one letter is wrong. The carriage return must finish
    // the line as a newline does.
    const PromptRun run = run_prompt(user("bob"), "hello world!\r", 0);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.screen, "Password: \r\n");
    EXPECT_TRUE(run.echo_after);
}

TEST_F(PwCheck, PromptUnknownUserIsAskedAndFails)
{
    const PromptRun run = run_prompt(nullptr, "Hello world!\n", 0);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.screen, "Password: \r\n");
}

TEST_F(PwCheck, PromptEmptyPasswordAsksNothing)
{
    const PromptRun run = run_prompt(user("frank"), nullptr, 0, false);
    EXPECT_EQ(run.result, 2);
    EXPECT_EQ(run.screen, "");
}

TEST_F(PwCheck, PromptInterruptedByCtrlC)
{
    // 0x03 is Ctrl-C, which the terminal turns into SIGINT. The letters before it must not count
    // as a password.
    const PromptRun run = run_prompt(user("alice"), "Hel\x03", 0);
    EXPECT_EQ(run.result, -1);
    EXPECT_TRUE(run.echo_after);
    EXPECT_TRUE(run.sigint_restored);
    EXPECT_EQ(run.screen.find("Hel"), std::string::npos);
}

TEST_F(PwCheck, PromptEndOfInputAndTimeLimit)
{
    PromptRun run = run_prompt(user("alice"), "\x04", 0);
    EXPECT_EQ(run.result, -1);
    EXPECT_TRUE(run.echo_after);

    const time_t start = time(nullptr);
    run = run_prompt(user("alice"), nullptr, 1);
    EXPECT_EQ(run.result, -1);
    EXPECT_TRUE(run.echo_after);
    // Ended by its time limit, long before the runner would give up.
    EXPECT_LE(time(nullptr) - start, 30);
    EXPECT_EQ(run.screen, "Password: \r\n");
}

// ---- The reader on a pipe --------------------------------------------------------

TEST(PwRead, LinesFromAPipe)
{
    const struct {
        // An empty line gives an empty string, but input that ends before the first character
        // gives null. Text that ends without a line break, such as xyz, still counts, and what
        // follows a newline is left out.
        std::string input;
        const char *expected;  // NULL: nothing read
    } cases[] = {
        {"abc\r", "abc"},   {"a\nb", "a"},      {"xyz", "xyz"}, {"", nullptr},
        {"\n", ""},         {"two words\n", "two words"},
    };
    for (const auto &c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), ssize_t(c.input.size()));
        // Must come before the read: xyz and the empty text end only at end of input, which needs
        // the last write end closed.
        close(fds[1]);
        struct sigaction before, after;
        sigaction(SIGINT, nullptr, &before);
        char *got = nullptr;
        const std::string out = unit_support::capture_fd(1, [&] {
            got = pw_read_password(fds[0], 0, "Secret: ");
        });
        sigaction(SIGINT, nullptr, &after);
        close(fds[0]);
        EXPECT_EQ(out, "Secret: \n");
        EXPECT_EQ(before.sa_handler, after.sa_handler);
        if (c.expected) {
            ASSERT_NE(got, nullptr) << c.input;
            EXPECT_STREQ(got, c.expected);
        } else {
            EXPECT_EQ(got, nullptr) << c.input;
        }
        free(got);
    }
}

// An interrupt that comes just before the reader waits (here: already
// pending, the caller having blocked it) still ends the prompt, although
// nothing more is typed; the caller's signal mask and action come back.
TEST(PwRead, InterruptBeforeTheWaitEndsIt)
{
    int input[2], report[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(report), 0);
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent holds on to its own write end until the child is reaped, so the reader gets
        // no end of input and only the interrupt can end its wait.
        close(input[1]);
        close(report[0]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        // With the default action an interrupt that the reader fails to catch kills the child; the
        // three values then stay 0 and the checks at the end fail.
        signal(SIGINT, SIG_DFL);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigprocmask(SIG_BLOCK, &block, nullptr);
        raise(SIGINT);
        char *got = pw_read_password(input[0], 0, "Password: ");
        sigset_t now;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        struct sigaction action;
        sigaction(SIGINT, nullptr, &action);
        const char values[3] = {got == nullptr, sigismember(&now, SIGINT) == 1,
                                action.sa_handler == SIG_DFL};
        _exit(write(report[1], values, sizeof(values)) == sizeof(values) ? 0 : 2);
    }
    close(input[0]);
    close(report[1]);
    char values[3] = {0, 0, 0};
    EXPECT_EQ(read(report[0], values, sizeof(values)), ssize_t(sizeof(values)));
    int status = 0;
    waitpid(child, &status, 0);
    close(input[1]);
    close(report[0]);
    EXPECT_TRUE(values[0]) << "the interrupt did not end the prompt";
    EXPECT_TRUE(values[1]) << "the caller's signal mask was not restored";
    EXPECT_TRUE(values[2]) << "the caller's SIGINT action was not restored";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PwRead, LengthLimit)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string input(5000, 'k');
    ASSERT_EQ(write(fds[1], input.data(), input.size()), ssize_t(input.size()));
    close(fds[1]);
    char *got = nullptr;
    unit_support::capture_fd(1, [&] { got = pw_read_password(fds[0], 0, ""); });
    ASSERT_NE(got, nullptr);
    // Input beyond the limit is cut off, not refused: the result is the first PW_INPUT_MAX
    // characters of the 5000.
    EXPECT_EQ(std::string(got), std::string(PW_INPUT_MAX, 'k'));
    free(got);
    close(fds[0]);
}

// ---- Strength rules -------------------------------------------------------------------

TEST(PwRate, Rules)
{
    struct utsname uts;
    ASSERT_EQ(uname(&uts), 0);
    // An empty name would be found in every text and make the collision test below skip
    // everything, so a question mark takes its place.
    const std::string host = uts.nodename[0] ? uts.nodename : "?";

    UserRecord u = {};
    u.pw_name = const_cast<char *>("alice");
    u.pw_gecos = const_cast<char *>("Liddell");
    UserRecord no_gecos = u;
    no_gecos.pw_gecos = const_cast<char *>("");

    const std::string host_password = "Q7#" + host + "#z";
    const struct {
        const char *old_password;
        std::string new_password;
        const UserRecord *user;
        // Where two rules apply, the order shows: ecila is alice backwards, but at five characters
        // it is too short first. Fewer kinds of character need more length: twelve lower-case
        // letters pass and eleven don't, while Abc1#x, with four kinds, passes at six. Five Z in
        // Zz9#ZZZZ fail; two of each character in Zz9#Zz9# pass.
        const char *reason;  // NULL: accepted
    } cases[] = {
        {nullptr, "", &u, "too short"},
        {nullptr, "Ab1#x", &u, "too short"},
        {nullptr, "ecila", &u, "too short"},
        {nullptr, "ecila#Q7x", &u, "similar to username"},
        {nullptr, "xxALICExx9#", &u, "similar to username"},
        {nullptr, "my-LIDDELL-7", &u, "similar to gecos"},
        {nullptr, "lleddil#Z9q", &u, "similar to gecos"},
        {nullptr, "Liddel#Z9q", &u, nullptr},
        {nullptr, "Liddell#Z9q", &no_gecos, nullptr},
        {nullptr, host_password, &u, "similar to hostname"},
        {nullptr, "aaaaaab", &u, "too many similar characters"},
        {nullptr, "Zz9#ZZZZ", &u, "too many similar characters"},
        {nullptr, "Zz9#Zz9#", &u, nullptr},
        {nullptr, "abcdefgh", &u, "too weak"},
        {nullptr, "abcdefghijk", &u, "too weak"},
        {nullptr, "abcdefghijkl", &u, nullptr},
        {nullptr, "Abcdefg1", &u, nullptr},
        {nullptr, "Abc1#x", &u, nullptr},
        {"abcdefg1", "Abcdefg1", &u, "similar to old password"},
        {"Xy7#Abcdefg1", "Abcdefg1", &u, "similar to old password"},
        {"1gfedcbA", "Abcdefg1", &u, "similar to old password"},
        {"", "Abcdefg1", &u, nullptr},
        {"Zq8$Wr", "Abcdefg1", &u, nullptr},
    };
    // Texts of five characters or fewer are left out of the collision test because they are
    // refused for length first. The skip leaves the whole test, not just this case.
    for (const auto &c : cases) {
        // The fixed texts must not look like this machine's name.
        if (c.new_password != host_password && c.new_password.size() > 5 &&
            (strcasestr(c.new_password.c_str(), host.c_str()) ||
             strcasestr(host.c_str(), c.new_password.c_str())))
            GTEST_SKIP() << "host name " << host << " collides with a test text";
        int result = -9;
        const std::string out = unit_support::capture_fd(1, [&] {
            result = pw_rate_new_password(c.old_password, c.new_password.c_str(), c.user);
        });
        // Here 1 means refused and 0 accepted, the opposite sense of pw_check_clear_text.
        if (c.reason) {
            EXPECT_EQ(result, 1) << c.new_password;
            EXPECT_EQ(out, std::string("Bad password: ") + c.reason + "\n") << c.new_password;
        } else {
            EXPECT_EQ(result, 0) << c.new_password << ": " << out;
            EXPECT_EQ(out, "");
        }
    }
    // A missing password is too short.
    const std::string out = unit_support::capture_fd(1, [&] {
        EXPECT_EQ(pw_rate_new_password(nullptr, nullptr, &u), 1);
    });
    EXPECT_EQ(out, "Bad password: too short\n");
}

// Similar means that one text contains the other, whichever is longer, with case ignored. The
// second function also tries a text backwards: cba reversed is abc, found in xabcx.
TEST(PwRate, Similarity)
{
    EXPECT_TRUE(pw_text_similar("abc", "xABCx"));
    EXPECT_TRUE(pw_text_similar("xABCx", "abc"));
    EXPECT_TRUE(pw_text_similar("Same", "sAME"));
    EXPECT_FALSE(pw_text_similar("abc", "abd"));
    EXPECT_FALSE(pw_text_similar("cba", "xabcx"));
    EXPECT_TRUE(pw_text_similar_or_reversed("cba", "xabcx"));
    EXPECT_TRUE(pw_text_similar_or_reversed("xCBAx", "abc"));
    EXPECT_FALSE(pw_text_similar_or_reversed("acb", "abc"));
}

}  // namespace
