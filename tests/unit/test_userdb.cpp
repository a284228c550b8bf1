// The user, group and shadow database read from fixture files.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/userdb.h"

namespace {

// Tests the account database lookups against small passwd, group and shadow files written for each
// test. The fixture makes a temporary directory, fills it, and points the database at it; the
// lookups are process-wide, so the fixture also undoes that redirection and empties the name cache
// afterwards. Calls that may report or die go through userdb_run, which captures standard error in
// a file and turns a death into an exception, giving back both as a DieResult. The last test
// leaves the fixture out and reads the host's own files.
struct DieResult {
    bool died;
    std::string err;
};

// Leaves by throwing, which satisfies noreturn and unwinds the code under test back to the catch
// in userdb_run, so the test process survives a death.
[[noreturn]] void userdb_throwing_hook() { throw AppletExit{g_rt.exit_code}; }

// Runs body with standard error captured and a die hook that unwinds.
DieResult userdb_run(const std::function<void()> &body)
{
    // Text already buffered must reach the real standard error before descriptor 2 is switched, or
    // it would end up in the captured text.
    fflush(nullptr);
    char name[] = "/tmp/pelmora-userdb-XXXXXX";
    const int file = mkstemp(name);
    // The name can go at once: the open descriptor keeps the file alive, and its space is freed
    // when that is closed, even if a test stops early.
    unlink(name);
    const int saved = dup(2);
    dup2(file, 2);
    // The whole runtime is copied, so the hook, name and mode set below, and whatever else body
    // changes in it, are undone together.
    const AppletRuntime saved_rt = g_rt;
    g_rt.die_hook = userdb_throwing_hook;
    g_rt.applet_name = "pelmora";
    g_rt.output_mode = 1;
    bool died = false;
    try {
        body();
    } catch (const AppletExit &) {
        died = true;
    }
    g_rt = saved_rt;
    // Flushed while descriptor 2 still leads to the file; after the dup2 below, buffered text
    // would go to the real standard error and be lost to the caller.
    fflush(nullptr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Descriptor 2 was a duplicate of this one and shared its offset, which now stands after the
    // last byte written. Without the seek the loop would read nothing.
    lseek(file, 0, SEEK_SET);
    while ((n = read(file, buf, sizeof(buf))) > 0)
        text.append(buf, size_t(n));
    close(file);
    return {died, text};
}

// Far longer than the small fixed buffers used in the tests, so a line holding it shows whether
// some line length limit exists.
const std::string long_gecos(100000, 'g');

// Builds a comma-separated list without a trailing comma: a count of 3 gives
// "member0,member1,member2".
std::string many_members(int count)
{
    std::string s;
    for (int i = 0; i < count; i++) {
        if (i)
            s += ',';
        s += "member";
        s += std::to_string(i);
    }
    return s;
}

class UserDb : public ::testing::Test {
protected:
    std::string dir;

    // Opening with "w" empties an existing file, so a test can call this again to replace what
    // SetUp wrote. A failed ASSERT here returns from this helper only, not from the calling test.
    void write(const char *name, const std::string &text)
    {
        FILE *f = fopen((dir + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    void SetUp() override
    {
        char tmpl[] = "/tmp/pelmora-userdb-dir-XXXXXX";
        dir = mkdtemp(tmpl);
        // Several lines differ from a valid one in a single way: an id of abc, -1, +7 or
        // 4294967296 (one past the largest 32-bit value), or an empty name. The largest id,
        // 4294967295, is valid. The long line stands before alice and bob, so finding either of
        // them means getting past it. The order matters to SequentialReader.
        write("passwd",
              "# the administrator\n"
              "root:x:0:0:root:/root:/bin/sh\n"
              "\n"
              "daemon:x:1:1:daemon:/usr/sbin:/bin/false\n"
              " spaced \t: x : 77 :\t78 : Spaced Out : /home/spaced : /bin/sh \n"
              "badnum:x:abc:100::/:/bin/sh\n"
              "badnum2:x:5:100::/:/bin/sh\n"
              "long:x:2000:100:" + long_gecos + ":/home/long:/bin/sh\n"
              "alice:secret:1000:100:Alice:/home/alice:/bin/ash\n"
              "nopass::1001:1001:::\n"
              ":x:1002:100::/:/bin/sh\n"
              "bigid:x:4294967295:4294967294::/:\n"
              "toobig:x:4294967296:1::/:\n"
              "neg:x:-1:1::/:\n"
              "plus:x:+7:1::/:\n"
              "bob:x:1003:100:Bob:/home/bob:/bin/sh\n");
        // Memberships are chosen for GroupListOfUser: alice is in wheel, audio, audio2, self and
        // big, where audio2 repeats gid 29 and self repeats gid 100. The cdrom members merely
        // contain her name. In wheel the list has blanks and an empty entry.
        write("group",
              "root:x:0:\n"
              "wheel:x:10:alice, bob ,,root\n"
              "users:x:100:\n"
              "audio:x:29:bob,alice\n"
              "audio2:x:29:alice\n"
              "video:x:44:bob\n"
              "self:x:100:alice\n"
              "big:x:500:" + many_members(5000) + ",alice\n"
              "cdrom:x:24:alicex,xalice\n");
        // A full line has nine fields, the last of them empty here. "short" has four; "bad" has
        // nine but a last change of zz; the 300-character password of "long" cannot fit the
        // 256-byte buffer that ShadowRecords passes.
        write("shadow",
              "root:$6$abc$def:19000:0:99999:7:::\n"
              "alice:$1$salt$hash::::::-5:\n"
              "bob:!:19100:1:2:3:4:5:\n"
              "short:x:1:2\n"
              "bad:x:zz:1:2:3:4:5:\n"
              "long:" + std::string(300, 'h') + ":1::::::\n");
        pw_db_set_directory_for_tests(dir.c_str());
    }

    void TearDown() override
    {
        // The directory setting and the cache outlive the fixture object. Left alone, the next
        // test would look in a removed directory or be given names cached from this one's files.
        pw_db_set_directory_for_tests(nullptr);
        pw_name_cache_clear();
        for (const char *n : {"passwd", "group", "shadow"})
            unlink((dir + "/" + n).c_str());
        rmdir(dir.c_str());
    }
};

TEST_F(UserDb, UserByNameFillsEveryField)
{
    const UserRecord *pw = pw_user_by_name("alice");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "alice");
    EXPECT_STREQ(pw->pw_passwd, "secret");
    EXPECT_EQ(pw->pw_uid, 1000u);
    EXPECT_EQ(pw->pw_gid, 100u);
    EXPECT_STREQ(pw->pw_gecos, "Alice");
    EXPECT_STREQ(pw->pw_dir, "/home/alice");
    EXPECT_STREQ(pw->pw_shell, "/bin/ash");
}

TEST_F(UserDb, LookupsByNameAndId)
{
    struct Row {
        const char *name;  // found by name (nullptr: not found)
        uint32_t uid;
        bool found;
    };
    // The text asked for is compared as given: " spaced " fails although the blanks in the file
    // are dropped. An empty name finds nothing even though one line has an empty name field, and
    // "#" does not match the comment line.
    const Row rows[] = {
        {"root", 0, true},       {"daemon", 1, true},   {"spaced", 77, true},
        {"nopass", 1001, true},  {"bigid", 4294967295u, true},
        {"bob", 1003, true},     {"badnum", 0, false},  {"toobig", 0, false},
        {"neg", 0, false},       {"plus", 0, false},    {"nosuch", 0, false},
        {"", 0, false},          {" spaced ", 0, false}, {"#", 0, false},
    };
    for (const Row &r : rows) {
        const UserRecord *pw = pw_user_by_name(r.name);
        EXPECT_EQ(pw != nullptr, r.found) << r.name;
        if (pw && r.found) {
            EXPECT_EQ(pw->pw_uid, r.uid) << r.name;
            // The way back from id to name works for these rows because no two lines of the
            // fixture share one of their uids.
            const UserRecord *by_id = pw_user_by_uid(r.uid);
            ASSERT_NE(by_id, nullptr) << r.name;
            EXPECT_STREQ(by_id->pw_name, r.name);
        }
    }
    // Ids of lines with malformed values are never found.
    EXPECT_EQ(pw_user_by_uid(1002), nullptr); // empty name
    EXPECT_EQ(pw_user_by_uid(4242), nullptr);
}

TEST_F(UserDb, MalformedValueHidesOnlyThatLine)
{
    // "badnum" has uid abc and a valid gid: no lookup returns it.
    EXPECT_EQ(pw_user_by_name("badnum"), nullptr);
    // 0 is what a lenient conversion would make of abc, and 100 is the line's gid. Root rightly
    // owns uid 0, so the name is checked instead of expecting no record.
    for (uint32_t id : {0u, 100u}) {
        if (const UserRecord *pw = pw_user_by_uid(id)) {
            EXPECT_STRNE(pw->pw_name, "badnum");
        }
    }
    // This line directly follows the malformed one, so finding it shows that reading goes on with
    // the very next line.
    const UserRecord *pw = pw_user_by_name("badnum2");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, 5u);
}

TEST_F(UserDb, BlanksAroundFieldsAreIgnored)
{
    const UserRecord *pw = pw_user_by_name("spaced");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_passwd, "x");
    EXPECT_EQ(pw->pw_gid, 78u);
    EXPECT_STREQ(pw->pw_gecos, "Spaced Out");
    EXPECT_STREQ(pw->pw_dir, "/home/spaced");
    EXPECT_STREQ(pw->pw_shell, "/bin/sh");
}

TEST_F(UserDb, WrongFieldCountIsReportedAndSkipped)
{
    // A passwd line needs seven fields. The first two lines have six and eight, and both stand
    // before the one searched for, so the search has to pass them.
    write("passwd",
          "six:x:1:1:/home:/bin/sh\n"
          "eight:x:2:2:g:/h:/bin/sh:extra\n"
          "after:x:3:3::/:/bin/sh\n");
    const UserRecord *pw = nullptr;
    const DieResult r = userdb_run([&] { pw = pw_user_by_name("after"); });
    EXPECT_FALSE(r.died);
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, 3u);
    const std::string bad = "pelmora: " + dir + "/passwd: bad record\n";
    // One message for each bad line, two in all, and neither ends the program.
    EXPECT_EQ(r.err, bad + bad);
}

TEST_F(UserDb, VeryLongLinesAreNoLimit)
{
    const UserRecord *pw = pw_user_by_name("long");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_gecos, long_gecos);
    EXPECT_STREQ(pw->pw_shell, "/bin/sh");
    pw = pw_user_by_uid(2000);
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "long");
    // Users after the long line are found too.
    EXPECT_NE(pw_user_by_name("alice"), nullptr);

    const GroupRecord *gr = pw_group_by_name("big");
    ASSERT_NE(gr, nullptr);
    // The member array has no stored length; a null pointer ends it. 5000 generated names and
    // alice make 5001, which puts alice at index 5000.
    size_t n = 0;
    while (gr->gr_mem[n])
        n++;
    ASSERT_EQ(n, 5001u);
    EXPECT_STREQ(gr->gr_mem[0], "member0");
    EXPECT_STREQ(gr->gr_mem[4999], "member4999");
    EXPECT_STREQ(gr->gr_mem[5000], "alice");
}

TEST_F(UserDb, ReentrantUserLookupWithSmallBuffer)
{
    UserRecord record;
    // A value that is neither null nor &record, so the check after the first call can pass only if
    // the call stored the result itself.
    UserRecord *result = reinterpret_cast<UserRecord *>(1);
    char buffer[256];
    // The 100 KB line of "long" comes before bob: it must not hide him.
    EXPECT_EQ(pw_user_by_name_r("bob", &record, buffer, sizeof(buffer), &result), 0);
    ASSERT_EQ(result, &record);
    EXPECT_STREQ(record.pw_name, "bob");
    EXPECT_EQ(record.pw_uid, 1003u);
    EXPECT_STREQ(record.pw_gecos, "Bob");
    EXPECT_STREQ(record.pw_shell, "/bin/sh");
    // The record's strings must live in the caller's buffer, not in storage shared between calls;
    // its first and last strings are checked against the two ends.
    EXPECT_GE(record.pw_name, buffer);
    EXPECT_LT(record.pw_shell, buffer + sizeof(buffer));

    // The record that does not fit: ERANGE, no result.
    EXPECT_EQ(pw_user_by_name_r("long", &record, buffer, sizeof(buffer), &result), ERANGE);
    // The call before had set result to &record, so null here proves that a failing call resets
    // it.
    EXPECT_EQ(result, nullptr);
    // A bigger buffer holds it.
    std::vector<char> big(200000);
    EXPECT_EQ(pw_user_by_name_r("long", &record, big.data(), big.size(), &result), 0);
    ASSERT_EQ(result, &record);
    EXPECT_EQ(record.pw_gecos, long_gecos);
    // Not found: no error, no result.
    EXPECT_EQ(pw_user_by_name_r("nosuch", &record, buffer, sizeof(buffer), &result), 0);
    EXPECT_EQ(result, nullptr);
    // The exact size needed fits; one byte less does not.
    const size_t need = strlen("bob") + strlen("x") + strlen("Bob") + strlen("/home/bob") +
                        strlen("/bin/sh") + 5;
    // The five strings take 3 + 1 + 3 + 9 + 7 = 23 bytes and their terminators 5 more, so 28 bytes
    // are enough and 27 are not. The numeric ids live in the record and need no room in the
    // buffer.
    EXPECT_EQ(pw_user_by_name_r("bob", &record, buffer, need, &result), 0);
    EXPECT_EQ(result, &record);
    EXPECT_EQ(pw_user_by_name_r("bob", &record, buffer, need - 1, &result), ERANGE);
    EXPECT_EQ(result, nullptr);
}

TEST_F(UserDb, ShadowRecords)
{
    ShadowRecord sp;
    ShadowRecord *result;
    char buffer[256];
    ASSERT_EQ(pw_shadow_by_name_r("root", &sp, buffer, sizeof(buffer), &result), 0);
    ASSERT_EQ(result, &sp);
    EXPECT_STREQ(sp.sp_pwdp, "$6$abc$def");
    EXPECT_EQ(sp.sp_lstchg, 19000);
    EXPECT_EQ(sp.sp_min, 0);
    EXPECT_EQ(sp.sp_max, 99999);
    EXPECT_EQ(sp.sp_warn, 7);
    // An empty number field reads as -1, which keeps it apart from a real 0 such as the minimum
    // above.
    EXPECT_EQ(sp.sp_inact, -1);
    EXPECT_EQ(sp.sp_expire, -1);

    ASSERT_EQ(pw_shadow_by_name_r("alice", &sp, buffer, sizeof(buffer), &result), 0);
    ASSERT_EQ(result, &sp);
    EXPECT_EQ(sp.sp_lstchg, -1);  // empty last change
    EXPECT_EQ(sp.sp_max, -1);
    // A negative number written in the file is kept as it is, so -1 for "empty" does not mean that
    // every negative value is replaced.
    EXPECT_EQ(sp.sp_expire, -5);

    ASSERT_EQ(pw_shadow_by_name_r("bob", &sp, buffer, sizeof(buffer), &result), 0);
    ASSERT_EQ(result, &sp);
    EXPECT_STREQ(sp.sp_pwdp, "!");
    EXPECT_EQ(sp.sp_lstchg, 19100);
    EXPECT_EQ(sp.sp_min, 1);
    EXPECT_EQ(sp.sp_max, 2);
    EXPECT_EQ(sp.sp_warn, 3);
    EXPECT_EQ(sp.sp_inact, 4);
    EXPECT_EQ(sp.sp_expire, 5);

    // Malformed number: skipped silently.  Too few fields: reported.
    DieResult r = userdb_run([&] {
        // The search passes "short" on its way to "bad", which accounts for the single message
        // expected below. The rejected line then counts as not found: 0 is returned and result is
        // null.
        EXPECT_EQ(pw_shadow_by_name_r("bad", &sp, buffer, sizeof(buffer), &result), 0);
    });
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(r.err, "pelmora: " + dir + "/shadow: bad record\n");
    r = userdb_run([&] {
        // The password alone is 300 bytes against a buffer of 256, so the name is found but the
        // record cannot be stored.
        EXPECT_EQ(pw_shadow_by_name_r("long", &sp, buffer, sizeof(buffer), &result), ERANGE);
    });
    EXPECT_EQ(result, nullptr);
}

TEST_F(UserDb, GroupsAndMembers)
{
    const GroupRecord *gr = pw_group_by_name("wheel");
    ASSERT_NE(gr, nullptr);
    EXPECT_EQ(gr->gr_gid, 10u);
    EXPECT_STREQ(gr->gr_passwd, "x");
    ASSERT_NE(gr->gr_mem, nullptr);
    // An array of pointers needs pointer alignment, while strings packed one after another can end
    // at any address. Were the array placed right behind them without padding, this would catch
    // it.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(gr->gr_mem) % alignof(char *), 0u);
    // Empty names are skipped, blanks around names dropped.
    ASSERT_STREQ(gr->gr_mem[0], "alice");
    ASSERT_STREQ(gr->gr_mem[1], "bob");
    ASSERT_STREQ(gr->gr_mem[2], "root");
    EXPECT_EQ(gr->gr_mem[3], nullptr);

    gr = pw_group_by_gid(0);
    ASSERT_NE(gr, nullptr);
    EXPECT_STREQ(gr->gr_name, "root");
    // A group without members still has an array, holding just the ending null, so callers can
    // loop over gr_mem without testing it first.
    EXPECT_EQ(gr->gr_mem[0], nullptr);

    gr = pw_group_by_gid(29);  // the first of two lines with gid 29
    ASSERT_NE(gr, nullptr);
    EXPECT_STREQ(gr->gr_name, "audio");
    EXPECT_EQ(pw_group_by_gid(12345), nullptr);
}

TEST_F(UserDb, GroupListOfUser)
{
    gid_t groups[16];
    // On the way in count is the room in groups, on the way out the number of gids, so it has to
    // be set again before each call.
    int count = 16;
    // gid first, then file order, each once (self has gid 100 = the gid,
    // audio2 repeats gid 29); "alicex" and "xalice" are not "alice".
    ASSERT_EQ(pw_group_list_of_user("alice", 100, groups, &count), 4);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(std::vector<gid_t>(groups, groups + 4), (std::vector<gid_t>{100, 10, 29, 500}));

    count = 16;
    // With 10 as the first gid, wheel adds nothing, and 100 now comes from the self line, after
    // audio in file order.
    ASSERT_EQ(pw_group_list_of_user("alice", 10, groups, &count), 4);
    EXPECT_EQ(std::vector<gid_t>(groups, groups + 4), (std::vector<gid_t>{10, 29, 100, 500}));

    count = 16;
    ASSERT_EQ(pw_group_list_of_user("nobody", 7, groups, &count), 1);
    EXPECT_EQ(groups[0], 7u);

    // Too small: -1, nothing copied, the count needed reported.
    gid_t few[2] = {999, 999};
    count = 2;
    // bob needs four entries: the given 100, then wheel 10, audio 29 and video 44. The 999 put
    // into few beforehand shows whether anything was written.
    EXPECT_EQ(pw_group_list_of_user("bob", 100, few, &count), -1);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(few[0], 999u);
}

TEST_F(UserDb, InitGroupsSetsTheList)
{
    // The group list belongs to the whole process, so it is changed in a child and the later tests
    // keep theirs. The child leaves with _exit so that it neither runs the parent's exit handlers
    // nor flushes its copied buffers. Code 2 means the call failed, 3 that the list was wrong.
    const pid_t pid = fork();
    if (pid == 0) {
        if (pw_init_groups("bob", 100) != 0)
            _exit(2);
        gid_t got[8];
        const int n = getgroups(8, got);
        // The kernel keeps the list sorted.
        const std::vector<gid_t> want = {10, 29, 44, 100};
        _exit(n == 4 && std::vector<gid_t>(got, got + 4) == want ? 0 : 3);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(UserDb, SequentialReader)
{
    std::vector<std::string> names;
    // The reader passes over malformed lines just as the lookups do: badnum, the empty name,
    // toobig, neg and plus are absent from the list wanted below.
    while (const UserRecord *pw = pw_user_next())
        names.push_back(pw->pw_name);
    const std::vector<std::string> want = {"root",   "daemon", "spaced", "badnum2", "long",
                                           "alice",  "nopass", "bigid",  "bob"};
    EXPECT_EQ(names, want);
    // Once the end is reached the reader stays there; it starts over only after a rewind or a
    // close.
    EXPECT_EQ(pw_user_next(), nullptr);
    pw_user_rewind();
    const UserRecord *pw = pw_user_next();
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "root");
    // The kept stream is close-on-exec.
    bool cloexec = false;
    // The stream is private to the database, so its descriptor is found by what it links to. This
    // must happen before pw_user_close, while the stream is still open. If no descriptor matches,
    // cloexec stays false and the test fails.
    for (int fd = 3; fd < 1024; fd++) {
        char link[64], target[4096];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        // readlink writes no terminator, so the string is built from the returned length.
        const ssize_t n = readlink(link, target, sizeof(target) - 1);
        if (n > 0 && std::string(target, size_t(n)) == dir + "/passwd")
            cloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    EXPECT_TRUE(cloexec);
    pw_user_close();
    pw = pw_user_next();  // reopens from the start
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "root");
    pw_user_close();

    std::vector<std::string> groups;
    while (const GroupRecord *gr = pw_group_next())
        groups.push_back(gr->gr_name);
    // All nine lines count, also those that repeat a gid: the sequential reader does not merge
    // groups.
    EXPECT_EQ(groups.size(), 9u);
    pw_group_close();
}

TEST_F(UserDb, MissingFilesAreNotFoundQuietly)
{
    pw_db_set_directory_for_tests("/nonexistent-pelmora-dir");
    const DieResult r = userdb_run([] {
        EXPECT_EQ(pw_user_by_name("root"), nullptr);
        EXPECT_EQ(pw_group_by_gid(0), nullptr);
        EXPECT_EQ(pw_user_next(), nullptr);
        UserRecord rec;
        UserRecord *res;
        char buf[64];
        // The reentrant call tells a missing file (ENOENT) from a missing user (0 with a null
        // result), whereas the plain lookups above give null for both.
        EXPECT_EQ(pw_user_by_name_r("root", &rec, buf, sizeof(buf), &res), ENOENT);
        EXPECT_EQ(res, nullptr);
    });
    EXPECT_FALSE(r.died);
    EXPECT_EQ(r.err, "");
}

TEST_F(UserDb, DieVariants)
{
    struct Row {
        std::function<void()> call;
        const char *message;
    };
    const Row rows[] = {
        {[] { pw_user_by_name_or_die("nosuch"); }, "pelmora: unknown user nosuch\n"},
        {[] { pw_group_by_name_or_die("nogroup"); }, "pelmora: unknown group nogroup\n"},
        {[] { pw_user_by_uid_or_die(4242); }, "pelmora: unknown uid 4242\n"},
        {[] { pw_group_by_gid_or_die(4343); }, "pelmora: unknown gid 4343\n"},
        {[] { pw_user_name_of_uid_or_die(4242); }, "pelmora: unknown uid 4242\n"},
        {[] { pw_group_name_of_gid_or_die(4343); }, "pelmora: unknown gid 4343\n"},
        {[] { pw_uid_of_user_name_or_die("x"); }, "pelmora: unknown user x\n"},
        {[] { pw_gid_of_group_name_or_die("y"); }, "pelmora: unknown group y\n"},
    };
    for (const Row &r : rows) {
        const DieResult d = userdb_run(r.call);
        EXPECT_TRUE(d.died) << r.message;
        EXPECT_EQ(d.err, r.message);
    }
    // Successful lookups run outside userdb_run, since no death is expected of them.
    EXPECT_STREQ(pw_user_name_of_uid_or_die(1000), "alice");
    EXPECT_STREQ(pw_group_name_of_gid_or_die(44), "video");
    EXPECT_EQ(pw_uid_of_user_name_or_die("bob"), 1003u);
    EXPECT_EQ(pw_gid_of_group_name_or_die("wheel"), 10u);
}

TEST_F(UserDb, NamesOrNumbers)
{
    EXPECT_STREQ(pw_user_name_of_uid(1), "daemon");
    EXPECT_EQ(pw_user_name_of_uid(4242), nullptr);
    EXPECT_STREQ(pw_group_name_of_gid(44), "video");
    EXPECT_EQ(pw_group_name_of_gid(4343), nullptr);
    EXPECT_STREQ(pw_user_name_of_uid_or_number(0), "root");
    EXPECT_STREQ(pw_user_name_of_uid_or_number(4242), "4242");
    // The largest id has to be printed as unsigned; a signed conversion would give "-1".
    EXPECT_STREQ(pw_group_name_of_gid_or_number(4294967295u), "4294967295");
    EXPECT_STREQ(pw_group_name_of_gid_or_number(10), "wheel");

    // Digits that fit 32 bits are taken as the id itself, without calling the lookup function
    // passed as second argument; other text goes to that function, whose death message then shows
    // which way was taken.
    EXPECT_EQ(pw_id_from_text("77", pw_uid_of_user_name_or_die), 77u);
    EXPECT_EQ(pw_id_from_text("alice", pw_uid_of_user_name_or_die), 1000u);
    EXPECT_EQ(pw_id_from_text("4294967295", pw_uid_of_user_name_or_die), 4294967295u);
    // Not a clean number: looked up as a name.
    for (const char *text : {"+5", " 5", "5x", "4294967296", "-1"}) {
        const DieResult d = userdb_run([&] { pw_id_from_text(text, pw_uid_of_user_name_or_die); });
        EXPECT_TRUE(d.died) << text;
        EXPECT_EQ(d.err, std::string("pelmora: unknown user ") + text + "\n");
    }
}

TEST_F(UserDb, ParseUserGroup)
{
    struct Row {
        const char *text;
        int ok;
        uint32_t uid, gid;
    };
    // An empty part on either side of the colon is refused here, unlike in ParseOwnerText, where
    // it has a meaning. A number needs no entry in the files: 1234 alone serves as uid and gid
    // both.
    const Row rows[] = {
        {"root", 1, 0, 0},
        {"alice", 1, 1000, 100},
        {"1000", 1, 1000, 100},     // number with passwd entry: its gid
        {"1234", 1, 1234, 1234},    // number without entry: the number
        {"alice:wheel", 1, 1000, 10},
        {"alice:44", 1, 1000, 44},
        {"1234:video", 1, 1234, 44},
        {"4294967295:0", 1, 4294967295u, 0},
        {"nosuch", 0, 0, 0},
        {"alice:nosuch", 0, 0, 0},
        {"nosuch:wheel", 0, 0, 0},
        {"", 0, 0, 0},
        {":wheel", 0, 0, 0},
        {"alice:", 0, 0, 0},
    };
    for (const Row &r : rows) {
        // No row expects 7, so an id the parser fails to set shows up in the comparison.
        OwnerIds ids = {7, 7};
        // This variant reports failure by its return value alone, so standard error must stay
        // empty for the refused rows too.
        const DieResult d = userdb_run([&] { EXPECT_EQ(pw_parse_user_group(&ids, r.text), r.ok) << r.text; });
        EXPECT_EQ(d.err, "") << r.text;
        if (r.ok) {
            EXPECT_EQ(ids.uid, r.uid) << r.text;
            EXPECT_EQ(ids.gid, r.gid) << r.text;
        }
    }
    OwnerIds ids;
    const DieResult d = userdb_run([&] { pw_parse_user_group_or_die(&ids, "alice:nosuch"); });
    EXPECT_TRUE(d.died);
    EXPECT_EQ(d.err, "pelmora: unknown user/group alice:nosuch\n");
}

TEST_F(UserDb, ParseOwnerText)
{
    constexpr uint32_t U = OWNER_UNCHANGED;
    struct Row {
        const char *text;
        const char *message;  // nullptr: no death
        uint32_t uid, gid;
    };
    // The colon decides about the group: "alice" leaves it unchanged, "alice:" takes her gid 100
    // from passwd, and "1234:" without an entry reuses the number. A bad part is named alone in
    // the message, except for "nosuch:", which is looked up as a whole once its colon is gone.
    const Row rows[] = {
        {":wheel", nullptr, U, 10},
        {":44", nullptr, U, 44},
        {"1000", nullptr, 1000, U},
        {"alice", nullptr, 1000, U},
        {"alice:", nullptr, 1000, 100},
        {"1234:", nullptr, 1234, 1234},
        {"alice:video", nullptr, 1000, 44},
        {"5:6", nullptr, 5, 6},
        {":", nullptr, U, U},
        {"nosuch", "pelmora: unknown user nosuch\n", 0, 0},
        {":nosuch", "pelmora: unknown group nosuch\n", 0, 0},
        {"nosuch:", "pelmora: unknown user/group nosuch\n", 0, 0},
        {"nosuch:wheel", "pelmora: unknown user nosuch\n", 0, 0},
        {"alice:nosuch", "pelmora: unknown group nosuch\n", 0, 0},
    };
    for (const Row &r : rows) {
        // The parser writes into its argument, so each row gets a modifiable copy; the row itself
        // points to a string literal.
        std::string text = r.text;
        OwnerIds ids = {7, 7};
        const DieResult d = userdb_run([&] { pw_parse_owner_spec_or_die(&ids, text.data()); });
        EXPECT_EQ(d.died, r.message != nullptr) << r.text;
        EXPECT_EQ(d.err, r.message ? r.message : "") << r.text;
        if (!r.message) {
            EXPECT_EQ(ids.uid, r.uid) << r.text;
            EXPECT_EQ(ids.gid, r.gid) << r.text;
        }
    }
    // "user:" loses its colon in place.
    char text[] = "alice:";
    OwnerIds ids;
    pw_parse_owner_spec_or_die(&ids, text);
    EXPECT_STREQ(text, "alice");
}

TEST_F(UserDb, SupplementaryGroups)
{
    gid_t want[256];
    const int n = getgroups(256, want);
    ASSERT_GE(n, 0);
    // count goes in as the size of the first try and comes back as the real number. Whether the
    // guess is nothing, one or ample, the result must be the same.
    for (int first : {0, 1, 100}) {
        int count = first;
        gid_t *list = pw_supplementary_gids_alloc_or_die(&count, nullptr);
        ASSERT_EQ(count, n);
        EXPECT_EQ(std::vector<gid_t>(list, list + n), std::vector<gid_t>(want, want + n));
        // The list has one element more than count, holding gid_t(-1) as an end mark, which lets a
        // caller who passed no count find the end. The caller frees the list.
        EXPECT_EQ(list[n], gid_t(-1));
        free(list);
    }
    gid_t *list = pw_supplementary_gids_alloc_or_die(nullptr, nullptr);
    EXPECT_EQ(list[n], gid_t(-1));
    free(list);

    // More groups than the first try holds: the kernel is asked for the count.
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<gid_t> many;
        // 100 groups, 1000 to 1099, against a first try of one. They are added in ascending order,
        // so the child can check the first and last by position.
        for (gid_t g = 1000; g < 1100; g++)
            many.push_back(g);
        // Setting groups needs privilege on Linux; without it the child ends with 2 and the test
        // fails.
        if (setgroups(many.size(), many.data()) != 0)
            _exit(2);
        int count = 1;
        gid_t *got = pw_supplementary_gids_alloc_or_die(&count, nullptr);
        _exit(count == 100 && got[0] == 1000 && got[99] == 1099 && got[100] == gid_t(-1) ? 0 : 3);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
}

TEST_F(UserDb, NameCache)
{
    // The pointer is kept, not just the text, because callers may hold on to cached names; it is
    // compared again after the cache has grown.
    const char *root = pw_cached_user_name(0);
    EXPECT_STREQ(root, "root");
    EXPECT_STREQ(pw_cached_user_name(4242), "4242");
    EXPECT_STREQ(pw_cached_group_name(10), "wheel");
    EXPECT_STREQ(pw_cached_group_name(0), "root");
    // Names are cut to 27 characters.
    write("passwd", "abcdefghijklmnopqrstuvwxyz0123456789:x:3000:1::/:\n");
    // Uid 3000 was not asked for before, so it is read from the new file: 26 letters and one digit
    // make the 27 characters.
    EXPECT_STREQ(pw_cached_user_name(3000), "abcdefghijklmnopqrstuvwxyz0");
    // Cached names are not looked up again, and stay where they are while
    // the cache grows.
    for (uint32_t id = 10000; id < 10500; id++)
        pw_cached_user_name(id);
    // The rewritten passwd no longer has root, so the name can come only from the cache, and the
    // equal address shows that 500 added entries did not move it.
    EXPECT_EQ(pw_cached_user_name(0), root);
    EXPECT_STREQ(root, "root");
    pw_name_cache_clear();
    EXPECT_STREQ(pw_cached_user_name(0), "0");  // root is gone from the file now
}

// The real account files of the host, read without the C library.
TEST(UserDbHost, RootIsFoundInEtc)
{
    // A plain TEST without the fixture, so it depends on each earlier TearDown having put the
    // default directory back.
    const UserRecord *pw = pw_user_by_name("root");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, 0u);
    EXPECT_STREQ(pw_user_name_of_uid(0), "root");
    const GroupRecord *gr = pw_group_by_gid(0);
    ASSERT_NE(gr, nullptr);
    EXPECT_STREQ(gr->gr_name, "root");
}

}  // namespace
