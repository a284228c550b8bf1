// Login helpers: issue file, prompt, securetty, nologin, environments, and
// the utmp/wtmp records written to files in a temporary directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/login.h"
#include "core/runtime.h"
#include "core/userdb.h"
#include "tests/unit/account_fixture.h"
#include "tests/unit/support.h"

// Checks the login helpers against files and environments the tests make themselves. Code that
// alters the environment, directory or user id runs in a forked child, which sends its findings
// back as text for the parent to compare. The terminal and session tests share a fixture that
// points the file paths into a temporary directory and resets them afterwards. Session tests write
// records through the helpers, then read the files back to compare slots, fields and sizes. For
// records to reach wtmp, that file has to exist first.
extern char **environ;

namespace {

using account_fixture::read_file;
using account_fixture::write_file;

std::string node_name()
{
    struct utsname uts;
    uname(&uts);
    return uts.nodename;
}

// Runs body in a child process (environment, directory and identity
// changes stay there) and returns the text it produced.
std::string in_child(const std::function<std::string()> &body)
{
    // The body reports by returning text, because an expectation failing in the child would be
    // lost with it.
    int fds[2];
    if (pipe(fds) != 0)
        return "<pipe>";
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const std::string out = body();
        if (write(fds[1], out.data(), out.size()) < 0)
            _exit(2);
        // Skips the exit handlers and destructors copied from the parent, so the fixtures'
        // temporary files are not removed by the child.
        _exit(0);
    }
    // As long as the parent held this end open, the read loop below would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Reads to the end before waiting: a child whose text exceeds the pipe's capacity would block
    // in write, and waiting for it first would never finish.
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return out;
}

// The environment as sorted "NAME=VALUE" lines.
std::string environment_dump()
{
    std::vector<std::string> entries;
    // environ itself may be null after clearenv, hence the check of the pointer before its target.
    for (char **e = environ; e && *e; e++)
        entries.push_back(*e);
    // The order of entries depends on how they were set; sorting lets a whole environment be
    // compared as one string.
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const auto &e : entries)
        out += e + "\n";
    return out;
}

std::string current_dir()
{
    char buf[4096];
    return getcwd(buf, sizeof(buf)) ? buf : "<none>";
}

// Sends the utmp, wtmp and securetty paths into a new directory for each test. None of the files
// exists at the start, so a test writes those it needs and can also check what happens without
// them.
class LoginFiles : public ::testing::Test {
protected:
    account_fixture::TempDir tmp{"login"};

    void SetUp() override
    {
        utmp_set_paths_for_tests(at("utmp").c_str(), at("wtmp").c_str());
        tty_set_securetty_path_for_tests(at("securetty").c_str());
    }
    void TearDown() override
    {
        // Null brings back the built-in paths, which the later test of the default paths relies
        // on.
        utmp_set_paths_for_tests(nullptr, nullptr);
        tty_set_securetty_path_for_tests(nullptr);
    }
    std::string at(const char *name) const { return tmp.at(name); }

    std::vector<LoginRecord> records(const std::string &path) const
    {
        std::vector<LoginRecord> list;
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return list;
        LoginRecord r;
        // Any return other than 1 ends the list, so a partial tail is left out. A file that cannot
        // be opened gives an empty list, the same as an empty file.
        while (utmp_read_record(fd, &r) == 1)
            list.push_back(r);
        close(fd);
        return list;
    }
    off_t size_of(const std::string &path) const
    {
        struct stat st;
        // -1 tells a missing file from an empty one, which has size 0.
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
};

// ---- Issue file, prompt, securetty, nologin ------------------------------------

TEST_F(LoginFiles, IssueEscapes)
{
    struct utsname uts;
    ASSERT_EQ(uname(&uts), 0);
    // Percent and backslash escapes are mixed on purpose. An unknown letter as in %q loses its
    // sign, a doubled sign gives one, and a lone % at the end stays. The C literal doubles the
    // backslashes once more.
    write_file(at("issue"),
               "Welcome to %s (\\S) %r\n"
               "node %n \\h on %l, %m\n"
               "%v|%D|%o|%O\n"
               "100%% sure, %q and \\\\ stay\n"
               "tail %");
    const std::string out = unit_support::capture_fd(1, [&] {
        tty_show_issue_with_escapes(at("issue").c_str(), "ttyS1");
    });
    // The expected values come from the running system, so the test holds on any host. Newlines
    // from the file come out as "\n\r", while the line end printed first is "\r\n".
    const std::string s = uts.sysname, n = uts.nodename, d = uts.domainname;
    const std::string expected = std::string("\r\n") + "Welcome to " + s + " (" + s + ") " +
                                 uts.release + "\n\r" + "node " + n + " " + n + " on ttyS1, " +
                                 uts.machine + "\n\r" + uts.version + "|" + d + "|" + d + "|" + d +
                                 "\n\r" + "100% sure, q and \\ stay\n\r" + "tail %";
    EXPECT_EQ(out, expected);
}

TEST_F(LoginFiles, IssueDateAndTime)
{
    write_file(at("issue"), "%d\n%t\n");
    const std::string out = unit_support::capture_fd(1, [&] {
        tty_show_issue_with_escapes(at("issue").c_str(), "tty1");
    });
    char date[64];
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(date, sizeof(date), "%A, %d %B %Y", &tm);
    // Keeps the substr calls below within the text.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.substr(0, 2 + strlen(date) + 2), std::string("\r\n") + date + "\n\r");
    const std::string time_part = out.substr(2 + strlen(date) + 2);
    // Eight characters of HH:MM:SS and the two of the line end make 10.
    ASSERT_EQ(time_part.size(), 10u) << time_part;
    EXPECT_EQ(time_part[2], ':');
    EXPECT_EQ(time_part[5], ':');
    EXPECT_EQ(time_part.substr(8), "\n\r");
}

TEST_F(LoginFiles, MissingIssueShowsOnlyTheLineEnd)
{
    const std::string out = unit_support::capture_fd(1, [&] {
        tty_show_issue_with_escapes(at("no-issue").c_str(), "tty1");
    });
    EXPECT_EQ(out, "\r\n");
}

TEST_F(LoginFiles, LoginPrompt)
{
    const std::string out = unit_support::capture_fd(1, [] { tty_write_login_prompt(); });
    EXPECT_EQ(out, node_name() + " login: ");
    char *host = sys_hostname_alloc();
    // The allocated name falls back to "?" when the system has none, and it belongs to the caller.
    EXPECT_EQ(std::string(host), node_name().empty() ? "?" : node_name());
    free(host);
}

TEST_F(LoginFiles, SecureTty)
{
    // No file: root may log in everywhere.
    EXPECT_EQ(tty_listed_as_secure("tty1"), 1);
    EXPECT_EQ(tty_listed_as_secure("ttyS0"), 1);

    write_file(at("securetty"), "tty1\n");
    EXPECT_EQ(tty_listed_as_secure("tty1"), 1);
    EXPECT_EQ(tty_listed_as_secure("ttyS0"), 0);
    // The whole name has to match; being the beginning of a listed name is not enough.
    EXPECT_EQ(tty_listed_as_secure("tty"), 0);

    // Leading blanks are skipped, the first word is the name, and the rest of the line is ignored.
    // The last entry has no newline and must still count.
    write_file(at("securetty"),
               "# consoles\n\n   tty2   # the second\n\tttyS0 extra words\n#tty3\nconsole");
    // "extra" is a second word, "consoles" is longer than the listed name, and tty1 went away with
    // the old contents, so the file has to be read again for the new answer.
    const struct {
        const char *name;
        int expected;
    } cases[] = {{"tty2", 1}, {"ttyS0", 1}, {"console", 1}, {"tty3", 0}, {"extra", 0},
                 {"consoles", 0}, {"#", 0}, {"", 0}, {"tty1", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(tty_listed_as_secure(c.name), c.expected) << c.name;
}

TEST_F(LoginFiles, NologinNotice)
{
    std::string out = unit_support::capture_fd(1, [&] {
        EXPECT_EQ(tty_show_nologin_notice(at("nologin").c_str()), 0);
    });
    EXPECT_EQ(out, "");

    // The return value says whether the file exists, and its newlines gain a carriage return on
    // output.
    write_file(at("nologin"), "Down for backup.\nBack at noon.\n");
    out = unit_support::capture_fd(1, [&] {
        EXPECT_EQ(tty_show_nologin_notice(at("nologin").c_str()), 1);
    });
    EXPECT_EQ(out, "Down for backup.\r\nBack at noon.\r\n");

    // An empty file still closes the system; the built-in message replaces the missing text.
    write_file(at("nologin"), "");
    out = unit_support::capture_fd(1, [&] {
        EXPECT_EQ(tty_show_nologin_notice(at("nologin").c_str()), 1);
    });
    EXPECT_EQ(out, "\r\nSystem closed for routine maintenance\r\n");
}

// ---- Environments ------------------------------------------------------------------

TEST(LoginEnvironment, ScrubDoesNothingWithoutSetuid)
{
    const std::string out = in_child([] {
        setenv("LD_PRELOAD", "/tmp/evil.so", 1);
        setenv("PATH", "/opt/bin", 1);
        // The leading 0 is the function's answer for equal real and effective ids; both variables
        // must come through unchanged.
        return std::to_string(env_scrub_when_setuid()) + " " + getenv("LD_PRELOAD") + " " +
               getenv("PATH");
    });
    EXPECT_EQ(out, "0 /tmp/evil.so /opt/bin");
}

TEST(LoginEnvironment, ScrubWhenIdsDiffer)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make the effective uid differ";
    const std::string out = in_child([] {
        // Starts from nothing, so the dump can be compared exactly: whatever is left was either
        // set here or put in by the function.
        clearenv();
        const char *unsafe[] = {"ENV", "BASH_ENV", "HOME", "IFS", "SHELL", "LD_LIBRARY_PATH",
                                "LD_PRELOAD", "LD_TRACE_LOADED_OBJECTS", "LD_BIND_NOW",
                                "LD_AOUT_LIBRARY_PATH", "LD_AOUT_PRELOAD", "LD_NOWARN",
                                "LD_KEEPDIR"};
        for (const char *name : unsafe)
            setenv(name, "x", 1);
        setenv("TERM", "vt100", 1);
        setenv("PATH", "/tmp/evil", 1);
        // Leaves the real uid at 0 and makes the effective one 1000, which is the difference the
        // function looks for. The change ends with the child.
        if (seteuid(1000) != 0)
            return std::string("seteuid failed");
        const int r = env_scrub_when_setuid();
        return std::to_string(r) + "\n" + environment_dump();
    });
    // The listed names are gone, PATH has been replaced rather than removed, and the unrelated
    // TERM is kept.
    EXPECT_EQ(out, "1\nPATH=/sbin:/usr/sbin:/bin:/usr/bin\nTERM=vt100\n");
}

UserRecord make_user(const char *name, uid_t uid, const char *home)
{
    // The record borrows name and home without copying them, so both must outlive it. The casts
    // are there because the fields are not const; the uid also serves as the gid.
    UserRecord u = {};
    u.pw_name = const_cast<char *>(name);
    u.pw_passwd = const_cast<char *>("x");
    u.pw_uid = uid;
    u.pw_gid = uid;
    u.pw_gecos = const_cast<char *>("");
    u.pw_dir = const_cast<char *>(home);
    u.pw_shell = const_cast<char *>("/bin/ash");
    return u;
}

TEST(LoginEnvironment, SetupTable)
{
    const account_fixture::TempDir home_dir("home");
    const std::string &home = home_dir.path();
    // getcwd reports a path without symbolic links, so the expected directory has to be resolved
    // in the same way where /tmp is a link.
    char *real_tmp = realpath("/tmp", nullptr);
    const std::string tmp = real_tmp;
    free(real_tmp);
    // The environment set up before each call, already in sorted order; rows that leave variables
    // alone expect exactly this.
    const std::string base = "LANG=C\nLOGNAME=old\nTERM=xterm\nUSER=old\n";

    struct Case {
        const char *what;
        const char *shell;
        unsigned flags;
        uid_t uid;
        const char *home;
        std::string expected_env;
        std::string expected_dir;  // "" when no change is asked
    };
    // With 0x4 LANG disappears but TERM stays. With 0x1 and uid 0, HOME and SHELL change while
    // USER and LOGNAME keep "old"; 0x2 changes those two for uid 0 as well. A null or empty shell
    // becomes /bin/sh. PATH is set in the 0x4 rows alone, and the value for uid 0 includes the
    // sbin directories.
    const Case cases[] = {
        {"clear for a user", "/bin/ash", 0x4, 1000, home.c_str(),
         "HOME=" + home + "\nLOGNAME=alice\nPATH=/bin:/usr/bin\nSHELL=/bin/ash\nTERM=xterm\nUSER=alice\n", ""},
        {"clear for root", nullptr, 0x4 | 0x1, 0, home.c_str(),
         "HOME=" + home + "\nLOGNAME=alice\nPATH=/sbin:/usr/sbin:/bin:/usr/bin\nSHELL=/bin/sh\nTERM=xterm\nUSER=alice\n", ""},
        {"no flags", "/bin/ash", 0, 1000, home.c_str(), base + "", ""},
        {"user variables", "", 0x1, 1000, home.c_str(),
         "HOME=" + home + "\nLANG=C\nLOGNAME=alice\nSHELL=/bin/sh\nTERM=xterm\nUSER=alice\n", ""},
        {"user variables, root", "/bin/ash", 0x1, 0, home.c_str(),
         "HOME=" + home + "\nLANG=C\nLOGNAME=old\nSHELL=/bin/ash\nTERM=xterm\nUSER=old\n", ""},
        {"all variables, root", "/bin/ash", 0x2, 0, home.c_str(),
         "HOME=" + home + "\nLANG=C\nLOGNAME=alice\nSHELL=/bin/ash\nTERM=xterm\nUSER=alice\n", ""},
        {"change directory", "/bin/ash", 0x10, 1000, home.c_str(), base, home},
        {"missing home, fallback /", "/bin/ash", 0x10, 1000, "/nonexistent/home", base, "/"},
        {"missing home, fallback /tmp", "/bin/ash", 0x18, 1000, "/nonexistent/home", base, tmp},
    };
    for (const Case &c : cases) {
        // A new child per row, so that variables and directory left by one row do not show in the
        // next.
        const std::string out = in_child([&] {
            clearenv();
            setenv("TERM", "xterm", 1);
            setenv("USER", "old", 1);
            setenv("LOGNAME", "old", 1);
            setenv("LANG", "C", 1);
            // A known starting point that differs from the home, "/" and /tmp, so an unwanted or
            // absent change of directory shows up.
            if (chdir("/usr") != 0)
                return std::string("chdir");
            const UserRecord user = make_user("alice", c.uid, c.home);
            std::string err = unit_support::capture_fd(2, [&] {
                // The name appears at the front of the error message compared below.
                g_rt.applet_name = "login";
                env_setup_login(c.shell, c.flags, &user);
            });
            return environment_dump() + "dir=" + current_dir() + "\nerr=" + err;
        });
        std::string expected = c.expected_env + "dir=" + (c.expected_dir.empty() ? "/usr" : c.expected_dir) +
                               "\nerr=";
        // A missing home is reported but not fatal: the message comes out and the fallback
        // directory is still entered.
        if (std::string(c.home) == "/nonexistent/home")
            expected += "login: can't change directory to '/nonexistent/home': No such file or directory\n";
        EXPECT_EQ(out, expected) << c.what;
    }
}

TEST(LoginEnvironment, CurrentShellPath)
{
    const account_fixture::TempDir tmp("shell");
    const std::string &dir = tmp.path();
    const std::string uid = std::to_string(getuid());
    // Four lookups in a row: a set SHELL wins; an empty one counts as unset, and the account's
    // shell is used; an account with an empty shell field gives /bin/sh; so does a uid without an
    // account.
    const std::string out = in_child([&] {
        std::string result;
        setenv("SHELL", "/bin/zsh", 1);
        result += std::string(pw_current_shell_path()) + "\n";
        setenv("SHELL", "", 1);
        write_file(dir + "/passwd", "me:x:" + uid + ":0::/:/bin/ash\n");
        pw_db_set_directory_for_tests(dir.c_str());
        result += std::string(pw_current_shell_path()) + "\n";
        unsetenv("SHELL");
        write_file(dir + "/passwd", "me:x:" + uid + ":0::/:\n");
        pw_db_set_directory_for_tests(dir.c_str());
        result += std::string(pw_current_shell_path()) + "\n";
        // Taking the uid one higher makes sure the file has an entry but none for the current
        // user.
        write_file(dir + "/passwd", "other:x:" + std::to_string(getuid() + 1) + ":0::/:/bin/ash\n");
        pw_db_set_directory_for_tests(dir.c_str());
        result += std::string(pw_current_shell_path()) + "\n";
        pw_db_set_directory_for_tests(nullptr);
        return result;
    });
    EXPECT_EQ(out, "/bin/zsh\n/bin/ash\n/bin/sh\n/bin/sh\n");
}

// ---- utmp and wtmp -------------------------------------------------------------------

TEST_F(LoginFiles, NewSessionRecord)
{
    // Created empty because the helpers append to wtmp without creating it; otherwise the call
    // below would return -1.
    write_file(at("wtmp"), "");
    const time_t before = time(nullptr);
    EXPECT_EQ(utmp_add_session_entry(1234, UTMP_LOGIN_PROCESS, "/dev/pts/3", "LOGIN", "10.0.0.9:4711"), 0);
    const auto utmp = records(at("utmp"));
    ASSERT_EQ(utmp.size(), 1u);
    const LoginRecord &r = utmp[0];
    EXPECT_EQ(r.type, UTMP_LOGIN_PROCESS);
    EXPECT_EQ(r.pid, 1234);
    EXPECT_STREQ(r.line, "pts/3");
    // Compares all four bytes, including the terminator behind the shorter text. The line field
    // drops /dev/, and the id is shortened further.
    EXPECT_EQ(std::string(r.id, 4), std::string("p/3\0", 4));
    EXPECT_STREQ(r.user, "LOGIN");
    EXPECT_STREQ(r.host, "10.0.0.9:4711");
    EXPECT_GE(r.time.seconds, int32_t(before));
    EXPECT_LE(r.time.seconds, int32_t(time(nullptr)));
    const auto wtmp = records(at("wtmp"));
    ASSERT_EQ(wtmp.size(), 1u);
    // Both files get the same bytes, time included, so the record is filled in once for the two.
    EXPECT_EQ(memcmp(&wtmp[0], &r, sizeof(r)), 0);
    EXPECT_EQ(size_of(at("utmp")), 384);
}

TEST_F(LoginFiles, RecordIds)
{
    // The rows fit one pattern: names longer than three characters lose the first three and keep
    // up to four of the rest, so console gives sole and ttyUSB10 gives USB1. For pts names a p
    // comes first and three characters follow, so pts/12345 gives p/12. Shorter names stay whole.
    const struct {
        const char *terminal;
        const char id[5];
    } cases[] = {{"pts/3", "p/3"},   {"/dev/ttyS0", "S0"}, {"tty1", "1"},      {"tty", "tty"},
                 {"pts/12345", "p/12"}, {"console", "sole"}, {"ab", "ab"},     {"ttyUSB10", "USB1"}};
    pid_t pid = 100;
    for (const auto &c : cases) {
        utmp_add_session_entry(pid, UTMP_INIT_PROCESS, c.terminal, nullptr, nullptr);
        const auto utmp = records(at("utmp"));
        ASSERT_FALSE(utmp.empty());
        // The ids in the table differ, so no row reuses an earlier slot and the newest record is
        // the last one.
        const LoginRecord &r = utmp.back();
        EXPECT_EQ(r.pid, pid);
        // An id of four characters fills its field without a terminator, so the length has to be
        // bounded.
        EXPECT_EQ(std::string(r.id, strnlen(r.id, 4)), c.id) << c.terminal;
        pid++;
    }
}

TEST_F(LoginFiles, LongTextsAreCut)
{
    const std::string long_user(40, 'u'), long_host(300, 'h'), long_line(40, 't');
    utmp_add_session_entry(7, UTMP_USER_PROCESS, long_line.c_str(), long_user.c_str(), long_host.c_str());
    const auto utmp = records(at("utmp"));
    ASSERT_EQ(utmp.size(), 1u);
    // One byte less than the field stays free for the terminator, which also lets these fields be
    // read as C strings.
    EXPECT_EQ(std::string(utmp[0].line), std::string(31, 't'));
    EXPECT_EQ(std::string(utmp[0].user), std::string(31, 'u'));
    EXPECT_EQ(std::string(utmp[0].host), std::string(255, 'h'));
}

TEST_F(LoginFiles, SessionLifecycle)
{
    write_file(at("wtmp"), "");
    // getty on ttyS0, then login turns it into a user session, then it ends.
    utmp_add_session_entry(500, UTMP_LOGIN_PROCESS, "ttyS0", "LOGIN", "console-server");
    utmp_add_session_entry(600, UTMP_LOGIN_PROCESS, "tty2", "LOGIN", nullptr);
    utmp_set_session_state(500, UTMP_USER_PROCESS, "ttyS0", "alice", nullptr);
    auto utmp = records(at("utmp"));
    // The state change rewrites the slot with pid 500 in place, so there are still two records, in
    // the same order.
    ASSERT_EQ(utmp.size(), 2u);
    EXPECT_EQ(utmp[0].type, UTMP_USER_PROCESS);
    EXPECT_STREQ(utmp[0].user, "alice");
    EXPECT_STREQ(utmp[0].host, "console-server");  // a step up keeps the host
    EXPECT_EQ(utmp[1].type, UTMP_LOGIN_PROCESS);

    utmp_mark_dead_process(500);
    utmp = records(at("utmp"));
    ASSERT_EQ(utmp.size(), 2u);
    EXPECT_EQ(utmp[0].type, UTMP_DEAD_PROCESS);
    // Marking the session dead changes its type but leaves user and line, so the file still shows
    // who was there.
    EXPECT_STREQ(utmp[0].user, "alice");
    EXPECT_STREQ(utmp[0].line, "ttyS0");

    // Not a step up: the host is cleared.
    utmp_set_session_state(500, UTMP_LOGIN_PROCESS, nullptr, "LOGIN", nullptr);
    utmp = records(at("utmp"));
    EXPECT_EQ(utmp[0].type, UTMP_LOGIN_PROCESS);
    EXPECT_STREQ(utmp[0].host, "");

    // Every change also went to wtmp.
    const auto wtmp = records(at("wtmp"));
    // Two additions, two state changes and one death make five, in the order of the calls.
    ASSERT_EQ(wtmp.size(), 5u);
    EXPECT_EQ(wtmp[2].type, UTMP_USER_PROCESS);
    EXPECT_EQ(wtmp[3].type, UTMP_DEAD_PROCESS);
    EXPECT_EQ(wtmp[3].pid, 500);

    // A new getty on the same line reuses the slot.
    utmp_add_session_entry(700, UTMP_LOGIN_PROCESS, "ttyS0", "LOGIN", nullptr);
    utmp = records(at("utmp"));
    // The pid is new, but the line gives the same id, S0, which is enough to find the old slot.
    ASSERT_EQ(utmp.size(), 2u);
    EXPECT_EQ(utmp[0].pid, 700);
}

TEST_F(LoginFiles, MarkingAnUnknownPidChangesNothing)
{
    // wtmp has to exist here, or an unwanted append would fail unnoticed and the comparison would
    // prove nothing.
    write_file(at("wtmp"), "");
    utmp_add_session_entry(500, UTMP_USER_PROCESS, "tty1", "bob", nullptr);
    const std::string utmp_before = read_file(at("utmp"));
    const std::string wtmp_before = read_file(at("wtmp"));
    utmp_mark_dead_process(501);
    EXPECT_EQ(read_file(at("utmp")), utmp_before);
    EXPECT_EQ(read_file(at("wtmp")), wtmp_before);

    // An unknown pid moved to another state gets a new record.
    utmp_set_session_state(502, UTMP_USER_PROCESS, "pts/0", "carol", "remote");
    const auto utmp = records(at("utmp"));
    ASSERT_EQ(utmp.size(), 2u);
    EXPECT_EQ(utmp[1].pid, 502);
    EXPECT_STREQ(utmp[1].host, "remote");
}

TEST_F(LoginFiles, RecordsWithoutIdAreNotSessions)
{
    LoginRecord r = {};
    r.type = UTMP_USER_PROCESS;
    r.pid = 900;
    // The id stays zeroed although type, pid and line look like a session, so the record must not
    // be taken for one.
    strcpy(r.line, "tty5");
    write_file(at("utmp"), std::string(reinterpret_cast<const char *>(&r), sizeof(r)));
    const std::string before = read_file(at("utmp"));
    utmp_mark_dead_process(900);
    EXPECT_EQ(read_file(at("utmp")), before);
}

TEST_F(LoginFiles, WtmpIsNotCreatedAndTornRecordsAreCut)
{
    // -1 reports that wtmp could not be appended to; the utmp record has been written all the
    // same.
    EXPECT_EQ(utmp_add_session_entry(1, UTMP_LOGIN_PROCESS, "tty1", "LOGIN", nullptr), -1);
    EXPECT_EQ(size_of(at("wtmp")), -1);
    EXPECT_EQ(records(at("utmp")).size(), 1u);

    // A record torn by a crash is dropped before the next one is appended.
    write_file(at("wtmp"), std::string(384 + 100, 'z'));
    LoginRecord r = {};
    r.type = UTMP_RUN_LEVEL;
    strcpy(r.line, "~~");
    strcpy(r.user, "shutdown");
    EXPECT_EQ(utmp_append_wtmp(&r), 0);
    // Of the 484 bytes, the 100 past the first whole record are cut and one record of 384 is
    // added, giving 768. The filler counts as a record, since only the length is looked at.
    EXPECT_EQ(size_of(at("wtmp")), 768);
    const auto wtmp = records(at("wtmp"));
    ASSERT_EQ(wtmp.size(), 2u);
    EXPECT_STREQ(wtmp[1].user, "shutdown");
}

TEST_F(LoginFiles, ReadRecordStopsAtPartialTail)
{
    LoginRecord r = {};
    r.type = UTMP_BOOT_TIME;
    write_file(at("file"), std::string(reinterpret_cast<const char *>(&r), sizeof(r)) + "partial");
    const int fd = open(at("file").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    LoginRecord got;
    EXPECT_EQ(utmp_read_record(fd, &got), 1);
    EXPECT_EQ(got.type, UTMP_BOOT_TIME);
    // Seven bytes remain, too few for a record, so the answer is 0 as at the end of the file.
    EXPECT_EQ(utmp_read_record(fd, &got), 0);
    close(fd);
}

TEST_F(LoginFiles, UtmpFileIsCreated)
{
    // Cleared so that the file's mode shows what the function asks for; a mask of 022 would turn
    // 0664 into 0644. The old mask is put back at once because it belongs to the whole process.
    const mode_t old_mask = umask(0);
    utmp_ensure_file();
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(at("utmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_STREQ(utmp_file_path(), at("utmp").c_str());
    EXPECT_STREQ(wtmp_file_path(), at("wtmp").c_str());
}

TEST(LoginPaths, DefaultsAreTheSystemFiles)
{
    // Uses no fixture, so it sees the built-in paths and would fail if an earlier test had left
    // its own in place.
    EXPECT_STREQ(utmp_file_path(), "/var/run/utmp");
    EXPECT_STREQ(wtmp_file_path(), "/var/log/wtmp");
}

}  // namespace
