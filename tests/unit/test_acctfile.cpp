// The account-file updater on fixture files in a temporary directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/acctfile.h"
#include "core/runtime.h"
#include "tests/unit/account_fixture.h"
#include "tests/unit/support.h"

namespace {

using account_fixture::path_exists;
using account_fixture::read_file;
using account_fixture::write_file;

// prefix followed by n in decimal.
std::string numbered(const char *prefix, int n)
{
    std::string text = prefix;
    text += std::to_string(n);
    return text;
}

std::string today_text() { return std::to_string(time(nullptr) / 86400); }

struct Result {
    int value;
    std::string err;
};

// Runs the updater as the named applet, capturing standard error.
Result update_as(const char *applet, const std::string &path, const char *user, const char *field)
{
    int value = -2;
    const auto out = unit_support::run_capturing([&] {
        g_rt.applet_name = applet;
        value = pw_update_entry_file(path.c_str(), user, field);
    });
    EXPECT_EQ(out.code, -1) << "the updater must not die";
    return {value, out.err};
}

class AcctFile : public ::testing::Test {
protected:
    account_fixture::TempDir tmp{"acct"};
    const std::string &dir = tmp.path();

    std::string at(const char *name) const { return tmp.at(name); }
};

const char shadow_fixture[] =
    "root:$1$abc$oldroothash:18000:0:99999:7:::\n"
    "alice:$6$old$alicehash:18500:1:90:7:30:20000:\n"
    "alicex:$6$old$otheralice:18500:0:99999:7:::\n"
    "bob:!:18600:0:99999:7:::\n";

TEST_F(AcctFile, ShadowChangeSetsHashAndDay)
{
    const std::string shadow = at("shadow");
    write_file(shadow, shadow_fixture);
    const Result r = update_as("passwd", shadow, "alice", "$6$new$newhash");
    EXPECT_EQ(r.value, 1);
    EXPECT_EQ(r.err, "");
    const std::string expected = std::string("root:$1$abc$oldroothash:18000:0:99999:7:::\n") +
                                 "alice:$6$new$newhash:" + today_text() + ":1:90:7:30:20000:\n" +
                                 "alicex:$6$old$otheralice:18500:0:99999:7:::\n" +
                                 "bob:!:18600:0:99999:7:::\n";
    EXPECT_EQ(read_file(shadow), expected);
    EXPECT_EQ(read_file(shadow + "-"), shadow_fixture);
    EXPECT_FALSE(path_exists(shadow + "+"));
}

TEST_F(AcctFile, LineRewriteTable)
{
    struct Case {
        const char *file;  // file name: "shadow" in it makes it a shadow file
        std::string before;
        const char *after;  // "@" stands for today's day number; NULL: unchanged
        int count;
    };
    const Case cases[] = {
        // passwd: only the second field changes.
        {"passwd", "alice:$1$x$y:1000:1000:Alice:/home/alice:/bin/sh\n",
         "alice:NEW:1000:1000:Alice:/home/alice:/bin/sh\n", 1},
        {"passwd", "alice:\n", "alice:NEW\n", 1},
        {"passwd", "alice::\n", "alice:NEW:\n", 1},
        {"passwd", "alice\nalice:old", "alice\nalice:NEW\n", 1},
        // The key is the whole name and a colon.
        {"passwd", "alic:x:1:1::/:/bin/sh\nalicex:x:2:2::/:/bin/sh\n",
         "alic:x:1:1::/:/bin/sh\nalicex:x:2:2::/:/bin/sh\n", 0},
        // Every line of the user is rewritten.
        {"passwd", "alice:a:1\nbob:b:2\nalice:c:3\n", "alice:NEW:1\nbob:b:2\nalice:NEW:3\n", 2},
        // shadow: with a third field the day is set, the rest stays.
        {"shadow", "alice:old:123:0:99999:7:::\n", "alice:NEW:@:0:99999:7:::\n", 1},
        {"shadow", "alice:old:123\n", "alice:NEW:@\n", 1},
        {"shadow", "alice:old:\n", "alice:NEW:@\n", 1},
        {"shadow", "alice:old\n", "alice:NEW\n", 1},
        {"gshadow", "alice::5::\n", "alice:NEW:@::\n", 1},
        // Lines without a final newline, blank lines and odd bytes survive.
        {"passwd", "x:1\n\n# comment\nlast line", "x:1\n\n# comment\nlast line\n", 0},
        {"passwd", std::string("bin:x:\0:\xff\n", 10), nullptr, 0},
    };
    for (const Case &c : cases) {
        const std::string path = at(c.file);
        write_file(path, c.before);
        const Result r = update_as("passwd", path, "alice", "NEW");
        EXPECT_EQ(r.value, c.count) << c.before;
        EXPECT_EQ(r.err, "");
        std::string after = c.after ? c.after : c.before;
        const size_t at_sign = after.find('@');
        if (at_sign != std::string::npos)
            after.replace(at_sign, 1, today_text());
        EXPECT_EQ(read_file(path), after) << c.before;
        unlink(path.c_str());
        unlink((path + "-").c_str());
    }
}

TEST_F(AcctFile, UserWithoutLineLeavesFileUnchanged)
{
    const std::string shadow = at("shadow");
    write_file(shadow, shadow_fixture);
    const Result r = update_as("passwd", shadow, "carol", "$6$new$newhash");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(read_file(shadow), shadow_fixture);
}

TEST_F(AcctFile, OtherAppletsDeleteTheEntry)
{
    const std::string group = at("group");
    write_file(group, "root:x:0:\nstaff:x:50:alice,bob\nalice:x:1000:\nusers:x:100:\n");
    const Result r = update_as("deluser", group, "alice", "ignored");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(read_file(group), "root:x:0:\nstaff:x:50:alice,bob\nusers:x:100:\n");
}

TEST_F(AcctFile, KeepsModeAndOwnerAndLeavesBackup)
{
    const std::string passwd = at("passwd");
    const std::string before = "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n";
    write_file(passwd, before);
    ASSERT_EQ(chmod(passwd.c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(passwd.c_str(), 1234, 5678), 0);
    }
    const Result r = update_as("passwd", passwd, "alice", "$5$s$hash");
    EXPECT_EQ(r.value, 1);
    struct stat st;
    ASSERT_EQ(stat(passwd.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_EQ(read_file(passwd + "-"), before);
    EXPECT_EQ(read_file(passwd),
              "root:x:0:0:root:/root:/bin/sh\nalice:$5$s$hash:1000:1000::/home/alice:/bin/sh\n");
    // A second update replaces the backup with the first result.
    update_as("passwd", passwd, "alice", "x");
    EXPECT_EQ(read_file(passwd + "-"),
              "root:x:0:0:root:/root:/bin/sh\nalice:$5$s$hash:1000:1000::/home/alice:/bin/sh\n");
}

// The new file takes the old one's access control list and attributes
// before it takes its name.
TEST_F(AcctFile, KeepsTheAccessListAndAttributes)
{
    const std::string passwd = at("passwd");
    write_file(passwd, "alice:x:1000:1000::/home/alice:/bin/sh\n");
    const std::string acl = unit_support::sample_acl();
    if (setxattr(passwd.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
        setxattr(passwd.c_str(), "user.k", "v", 1, 0) != 0)
        GTEST_SKIP() << "no access lists or user attributes here";
    const Result r = update_as("passwd", passwd, "alice", "$5$s$hash");
    EXPECT_EQ(r.value, 1);
    EXPECT_EQ(read_file(passwd), "alice:$5$s$hash:1000:1000::/home/alice:/bin/sh\n");
    EXPECT_EQ(unit_support::attribute_of(passwd, "system.posix_acl_access"), acl);
    EXPECT_EQ(unit_support::attribute_of(passwd, "user.k"), "v");
    struct stat st;
    ASSERT_EQ(stat(passwd.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);  // the group bits are the list's mask
}

TEST_F(AcctFile, SymbolicLinkUpdatesTheTarget)
{
    ASSERT_EQ(mkdir(at("real").c_str(), 0755), 0);
    const std::string target = at("real/shadow.db");
    write_file(target, "alice:old:1:2:3\n");
    ASSERT_EQ(symlink("real/shadow.db", at("shadow").c_str()), 0);
    const Result r = update_as("passwd", at("shadow"), "alice", "NEW");
    EXPECT_EQ(r.value, 1);
    char link_text[64] = {};
    ASSERT_GT(readlink(at("shadow").c_str(), link_text, sizeof(link_text) - 1), 0);
    EXPECT_STREQ(link_text, "real/shadow.db");
    EXPECT_EQ(read_file(target), "alice:NEW:" + today_text() + ":2:3\n");
    EXPECT_EQ(read_file(target + "-"), "alice:old:1:2:3\n");
}

TEST_F(AcctFile, MissingFiles)
{
    // No shadow file is no error and no message.
    Result r = update_as("passwd", at("shadow"), "alice", "NEW");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(path_exists(at("shadow")));
    EXPECT_FALSE(path_exists(at("shadow+")));
    // Any other file is.
    r = update_as("passwd", at("passwd"), "alice", "NEW");
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, "passwd: can't open '" + at("passwd") + "': No such file or directory\n");
}

TEST_F(AcctFile, ShadowThatCannotBeOpenedIsAnError)
{
    // Only a missing shadow file means there is none: one that exists but
    // cannot be opened must not send the caller on to the passwd file.
    ASSERT_EQ(mkdir(at("shadow").c_str(), 0700), 0);
    Result r = update_as("passwd", at("shadow"), "alice", "NEW");
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, "passwd: can't open '" + at("shadow") + "': Is a directory\n");
    EXPECT_FALSE(path_exists(at("shadow+")));
    rmdir(at("shadow").c_str());
}

TEST_F(AcctFile, FieldThatWouldSplitTheEntryIsRefused)
{
    const std::string shadow = at("shadow");
    write_file(shadow, shadow_fixture);
    for (const char *field : {"a:b", "a\nroot::0:0:::::"}) {
        const Result r = update_as("passwd", shadow, "alice", field);
        EXPECT_EQ(r.value, -1);
        EXPECT_EQ(r.err, "passwd: can't update '" + shadow + "': Invalid argument\n");
        EXPECT_EQ(read_file(shadow), shadow_fixture);
    }
}

TEST_F(AcctFile, StaleNewFileMakesTheUpdateFail)
{
    const std::string shadow = at("shadow");
    write_file(shadow, shadow_fixture);
    write_file(shadow + "+", "left by a crash\n");
    const time_t start = time(nullptr);
    const Result r = update_as("passwd", shadow, "alice", "NEW");
    const time_t took = time(nullptr) - start;
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, "passwd: can't create '" + shadow + "+': File exists\n");
    EXPECT_GE(took, 2);
    EXPECT_LE(took, 6);
    EXPECT_EQ(read_file(shadow), shadow_fixture);
    EXPECT_EQ(read_file(shadow + "+"), "left by a crash\n");
}

TEST_F(AcctFile, FailedWriteLeavesTheOriginal)
{
    // The new file cannot grow past 100 bytes: its writes fail (EFBIG).
    const std::string passwd = at("passwd");
    std::string before;
    for (int i = 0; i < 50; i++)
        before += numbered("user", i) + numbered(":x:", 1000 + i) + ":100::/home:/bin/sh\n";
    write_file(passwd, before);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        g_rt.applet_name = "passwd";
        g_rt.output_mode = 0;
        _exit(pw_update_entry_file(passwd.c_str(), "user7", "NEW") == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the update must report the failure";
    EXPECT_EQ(read_file(passwd), before);
    EXPECT_FALSE(path_exists(passwd + "+"));
}

TEST_F(AcctFile, ConcurrentUpdatesLoseNothing)
{
    // Several processes change their own users at the same time; every
    // last change must be in the final file.
    const std::string shadow = at("shadow");
    constexpr int writers = 4, rounds = 8;
    std::string before;
    for (int w = 0; w < writers; w++)
        before += numbered("u", w) + ":start:1:0:99999:7:::\n";
    before += "root:rootpw:1:0:99999:7:::\n";
    write_file(shadow, before);

    std::vector<pid_t> children;
    for (int w = 0; w < writers; w++) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_rt.applet_name = "passwd";
            g_rt.output_mode = 0;
            const std::string user = numbered("u", w);
            for (int i = 0; i < rounds; i++) {
                const std::string field = numbered("h", w) + numbered("r", i);
                int rc, attempts = 0;
                while ((rc = pw_update_entry_file(shadow.c_str(), user.c_str(), field.c_str())) == -1 &&
                       ++attempts < 5) {
                }
                if (rc != 1)
                    _exit(1);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string expected;
    for (int w = 0; w < writers; w++)
        expected += numbered("u", w) + ":" + numbered("h", w) + numbered("r", rounds - 1) + ":" +
                    today_text() + ":0:99999:7:::\n";
    expected += "root:rootpw:1:0:99999:7:::\n";
    EXPECT_EQ(read_file(shadow), expected);
    EXPECT_FALSE(path_exists(shadow + "+"));
}

}  // namespace
