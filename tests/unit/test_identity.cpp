// Capabilities, switching identity, CPU affinity, and the built-in
// privilege modes (their file-driven side is tested on the binary in
// tests/core/test_privileges.py).
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/applet.h"
#include "core/identity.h"
#include "core/messages.h"

// Defined in core/privilege.cpp; the process entry reaches them through
// applet_run_with_privileges.
void applet_read_permission_config();
// Takes the mode itself rather than an applet index, so a test can try each mode without needing
// an applet that has it.
void applet_settle_builtin_mode(unsigned mode);

namespace {

// A status of -1 with the text "pipe" means no child was started; no test expects that value, so
// it shows up as a failure.
struct ChildResult {
    int status;       // exit status, or 128 + signal
    std::string err;  // standard error of the child
};

// Runs body in a forked child whose die path ends the child with the exit
// code; the child exits 0 when body returns.
ChildResult identity_in_child(const std::function<void()> &body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, "pipe"};
    // Text still buffered at the fork would exist in both processes, and the child's own flush
    // would print it a second time.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Only standard error goes into the pipe. A body that wants its standard output checked
        // has to redirect descriptor 1 itself.
        dup2(fds[1], 2);
        close(fds[1]);
        g_rt.applet_name = "pelmora";
        g_rt.output_mode = 1;
        g_rt.exit_code = 1;
        // The hook must not return or unwind: the child is a copy of the test program and would
        // otherwise carry on with the remaining tests. _exit also skips the exit handlers
        // inherited from the parent.
        g_rt.die_hook = [] {
            fflush(nullptr);
            _exit(g_rt.exit_code);
        };
        body();
        fflush(nullptr);
        _exit(0);
    }
    // The parent has to drop its write end, or the read loop below would never see end of file.
    close(fds[1]);
    std::string err;
    char buf[512];
    ssize_t n;
    // Reading to the end comes before waitpid, since a child that filled the pipe would block in
    // write and never exit.
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        err.append(buf, size_t(n));
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
}

// The child reports a failed expectation through its exit status.
void child_check(bool ok, int code)
{
    // A gtest failure recorded here would be lost with the child's memory, so the code is the only
    // report. Different codes tell the parent which check failed.
    if (!ok) {
        fflush(nullptr);
        _exit(code);
    }
}

std::string proc_status_field(const char *name)
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    std::string value;
    while (f && fgets(line, sizeof(line), f)) {
        // Requiring the colon right after the name makes it match the whole field name, not just a
        // prefix of a longer one. A field that is not found yields an empty string.
        if (strncmp(line, name, strlen(name)) == 0 && line[strlen(name)] == ':') {
            value = line + strlen(name) + 1;
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of("\n") + 1);
        }
    }
    if (f)
        fclose(f);
    return value;
}

TEST(Capabilities, NumbersFromNames)
{
    struct Row {
        const char *text;
        int number;  // -1: dies
    };
    // Names match in any case, but the lower-case "cap_" prefix introduces a number only: "cap_12"
    // is accepted while "CAP_12" and "cap_net_admin" die. The highest number taken is 40.
    const Row rows[] = {
        {"cap_12", 12},     {"NET_ADMIN", 12}, {"net_admin", 12},  {"Net_Admin", 12},
        {"chown", 0},       {"audit_read", 37}, {"block_suspend", 36}, {"cap_0", 0},
        {"cap_40", 40},     {"cap_37", 37},     {"cap_41", -1},     {"cap_", -1},
        {"cap_12x", -1},    {"cap_-1", -1},     {"CAP_12", -1},     {"cap_net_admin", -1},
        {"bogus", -1},      {"", -1},           {"cap_99999999999", -1},
    };
    for (const Row &r : rows) {
        const ChildResult c = identity_in_child([&] {
            const unsigned n = cap_number_from_name_or_die(r.text);
            // The number goes to standard error because that is the captured stream, so results
            // and die messages are both read from err.
            fprintf(stderr, "%u", n);
        });
        if (r.number >= 0) {
            EXPECT_EQ(c.status, 0) << r.text;
            EXPECT_EQ(c.err, std::to_string(r.number)) << r.text;
        } else {
            EXPECT_EQ(c.status, 1) << r.text;
            EXPECT_EQ(c.err, std::string("pelmora: unknown capability '") + r.text + "'\n");
        }
    }
}

TEST(Capabilities, EveryTableNameRoundTrips)
{
    for (unsigned i = 0; i < CAP_NAME_COUNT; i++) {
        // A name that is not recognised dies with status 1, while a name that maps to the wrong
        // index gives status 2.
        const ChildResult c = identity_in_child([&] {
            child_check(cap_number_from_name_or_die(cap_names[i]) == i, 2);
        });
        EXPECT_EQ(c.status, 0) << cap_names[i];
    }
}

TEST(Capabilities, PrintName)
{
    const ChildResult c = identity_in_child([] {
        dup2(2, 1);
        // Number 37 still has a name, so the caller's prefix supplies "cap_"; 38 and 40 have none
        // and print as "cap_38" and "cap_40" with that part added by the function.
        cap_print_name("+", 12);
        cap_print_name(" ", 0);
        cap_print_name(" cap_", 37);
        cap_print_name(" ", 38);
        cap_print_name("-", 40);
        fflush(stdout);
    });
    EXPECT_EQ(c.err, "+net_admin chown cap_audit_read cap_38-cap_40");
}

TEST(Capabilities, ReadCurrentMatchesTheKernel)
{
    CapState state;
    // Filling with ones exposes a field the call leaves unset: the pid, for instance, would read
    // as -1 instead of 0.
    memset(&state, 0xff, sizeof(state));
    cap_read_current_or_die(&state);
    // Every kernel this runs on has 64 capabilities per set.
    EXPECT_EQ(state.words, 2u);
    EXPECT_EQ(state.header.version, 0x20080522u);
    EXPECT_EQ(state.header.pid, 0);
    char text[32];
    // The kernel prints each set as 16 hex digits with the high half first. data[1] holds
    // capabilities 32 to 63, so 37 alone is bit 5 there and reads 0000002000000000.
    snprintf(text, sizeof(text), "%08x%08x", state.data[1].effective, state.data[0].effective);
    EXPECT_EQ(proc_status_field("CapEff"), text);
    snprintf(text, sizeof(text), "%08x%08x", state.data[1].permitted, state.data[0].permitted);
    EXPECT_EQ(proc_status_field("CapPrm"), text);
    snprintf(text, sizeof(text), "%08x%08x", state.data[1].inheritable,
             state.data[0].inheritable);
    EXPECT_EQ(proc_status_field("CapInh"), text);
}

// The number of CPUs the kernel may ever report ("0-7" -> 8).
unsigned possible_cpus()
{
    FILE *f = fopen("/sys/devices/system/cpu/possible", "r");
    unsigned last = 0;
    char text[256] = "";
    if (f) {
        if (fgets(text, sizeof(text), f)) {
            const char *p = text;
            while (*p) {
                unsigned a = 0, b = 0;
                int used = 0;
                // A range fills both ends; a lone number falls to the second scan, where b is set
                // to a. For "0-3,8-11" last becomes 3 and then 11, giving 12. An unreadable file
                // leaves last at 0 and the result at 1.
                if (sscanf(p, "%u-%u%n", &a, &b, &used) == 2 ||
                    (sscanf(p, "%u%n", &a, &used) == 1 && (b = a, true)))
                    last = b > last ? b : last;
                p += used ? used : 1;
                if (*p == ',')
                    p++;
                else if (*p != '\0')
                    break;
            }
        }
        fclose(f);
    }
    return last + 1;
}

TEST(Affinity, MaskGrowsUntilTheKernelTakesIt)
{
    cpu_set_t want;
    ASSERT_EQ(sched_getaffinity(0, sizeof(want), &want), 0);
    const unsigned cpus = possible_cpus();
    // The size is in bytes and is updated by the call. Starts of 0, 1 and 3 are not usable mask
    // sizes and must come back as whole longs, large enough for every possible CPU; 512 covers a
    // generous start.
    for (size_t first : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(8), size_t(512)}) {
        size_t size = first;
        unsigned long *mask = cpu_get_affinity_mask_or_die(0, &size);
        ASSERT_NE(mask, nullptr);
        EXPECT_GE(size, first);
        EXPECT_EQ(size % sizeof(unsigned long), 0u) << first;
        EXPECT_GE(size * 8, cpus) << first;
        int count = 0;
        for (size_t bit = 0; bit < size * 8; bit++) {
            // With 64-bit longs, bit 70 is bit 6 of mask[1].
            const bool set = (mask[bit / (8 * sizeof(long))] >> (bit % (8 * sizeof(long)))) & 1;
            count += set;
            // The fixed-size set has no bits beyond CPU_SETSIZE, so those are not compared one by
            // one; a stray one would still upset the total checked after the loop.
            if (bit < CPU_SETSIZE) {
                EXPECT_EQ(set, CPU_ISSET(bit, &want) != 0) << bit;
            }
        }
        EXPECT_EQ(count, CPU_COUNT(&want));
        // The mask is heap memory that belongs to the caller.
        free(mask);
    }
}

TEST(Affinity, UnknownPidDies)
{
    // A pid that is certainly gone: a reaped child of ours.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    // Until it is reaped, the exited child remains a zombie and its pid still exists.
    waitpid(gone, nullptr, 0);
    const ChildResult c = identity_in_child([&] {
        size_t size = 8;
        cpu_get_affinity_mask_or_die(gone, &size);
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "pelmora: can't get pid " + std::to_string(gone) +
                         "'s affinity: No such process\n");
}

// Gives each test a private passwd and group file and points the user database at them. The
// setting is made in the parent, so children forked by the test inherit it.
class Identity : public ::testing::Test {
protected:
    std::string dir;

    void write(const char *name, const char *text)
    {
        FILE *f = fopen((dir + "/" + name).c_str(), "w");
        fputs(text, f);
        fclose(f);
    }

    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so this must be an array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/pelmora-identity-XXXXXX";
        dir = mkdtemp(tmpl);
        write("passwd", "root:x:0:0::/root:/bin/sh\nbob:x:1003:100::/home/bob:/bin/sh\n");
        // bob is listed in wheel and audio but not in users, so group 100 can only reach him as
        // the primary group of his passwd entry.
        write("group", "wheel:x:10:alice,bob\nusers:x:100:\naudio:x:29:bob\n");
        pw_db_set_directory_for_tests(dir.c_str());
    }

    void TearDown() override
    {
        pw_db_set_directory_for_tests(nullptr);
        unlink((dir + "/passwd").c_str());
        unlink((dir + "/group").c_str());
        // rmdir removes only an empty directory, so both files have to go first.
        rmdir(dir.c_str());
    }
};

TEST_F(Identity, BecomeUserTakesGroupsThenIds)
{
    const ChildResult c = identity_in_child([] {
        pw_become_user_or_die(pw_user_by_name("bob"));
        uid_t r, e, s;
        getresuid(&r, &e, &s);
        // The saved id is checked as well, because a saved id of root would let the process take
        // root back.
        child_check(r == 1003 && e == 1003 && s == 1003, 2);
        gid_t gr, ge, gs;
        getresgid(&gr, &ge, &gs);
        child_check(gr == 100 && ge == 100 && gs == 100, 3);
        gid_t groups[8];
        const int n = getgroups(8, groups);
        // The groups are compared by position: 10 and 29 come from the group file, 100 from bob's
        // passwd entry.
        child_check(n == 3 && groups[0] == 10 && groups[1] == 29 && groups[2] == 100, 4);
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
}

TEST_F(Identity, BecomeUserWithoutRightsDies)
{
    const ChildResult c = identity_in_child([] {
        // The lookup comes before the ids change, since mkdtemp makes the directory accessible to
        // its owner only. The expected message names the groups, which shows that they are set
        // before the ids.
        const UserRecord *bob = pw_user_by_name("bob");
        child_check(bob && setresuid(65534, 65534, 65534) == 0, 9);
        pw_become_user_or_die(bob);
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "pelmora: can't set groups: Operation not permitted\n");
}

// ---- Built-in privilege modes ----------------------------------------------

class PrivilegeModes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected ids hold only for the built-in modes, so a host with its own permission
        // file is skipped. A skip in SetUp also keeps the test body from running.
        struct stat st;
        if (stat("/etc/pelmora.conf", &st) == 0)
            GTEST_SKIP() << "this host has a permission file";
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to take other ids";
    }
};

// Real ids nobody/nogroup with effective and saved ids root, as a set-uid
// root executable started by nobody has them; then the entry's read step.
void become_setuid_caller()
{
    // Status 8 marks a failed setup, apart from the 2 and 3 that expect_ids uses for wrong user or
    // group ids.
    child_check(setresgid(65534, 0, 0) == 0 && setresuid(65534, 0, 0) == 0, 8);
    applet_read_permission_config();
}

void expect_ids(uid_t ruid, uid_t euid, gid_t rgid, gid_t egid)
{
    uid_t r, e, s;
    gid_t gr, ge, gs;
    getresuid(&r, &e, &s);
    getresgid(&gr, &ge, &gs);
    // The saved ids are compared with the effective ones: after a drop both must be 65534, and
    // when the ids are kept both must still be 0.
    child_check(r == ruid && e == euid && s == euid, 2);
    child_check(gr == rgid && ge == egid && gs == egid, 3);
}

TEST_F(PrivilegeModes, BuiltInModes)
{
    struct Row {
        const char *what;
        std::function<void()> body;
        int status;
        const char *err;
    };
    const Row rows[] = {
        {"drop takes the real ids",
         [] {
             become_setuid_caller();
             applet_settle_builtin_mode(PRIV_DROP);
             expect_ids(65534, 65534, 65534, 65534);
         },
         0, ""},
        {"keep leaves the ids",
         [] {
             become_setuid_caller();
             applet_settle_builtin_mode(PRIV_KEEP);
             expect_ids(65534, 0, 65534, 0);
         },
         0, ""},
        {"require with effective root runs",
         [] {
             become_setuid_caller();
             applet_settle_builtin_mode(PRIV_REQUIRE);
             expect_ids(65534, 0, 65534, 0);
         },
         0, ""},
        {"require without set-uid dies",
         [] {
             // Group ids change first, because once all three user ids are 65534 the process may
             // no longer set them.
             child_check(setresgid(65534, 65534, 65534) == 0, 8);
             child_check(setresuid(65534, 65534, 65534) == 0, 8);
             applet_read_permission_config();
             applet_settle_builtin_mode(PRIV_REQUIRE);
         },
         1, "pelmora: must be suid to work properly\n"},
    };
    for (const Row &r : rows) {
        const ChildResult c = identity_in_child(r.body);
        EXPECT_EQ(c.status, r.status) << r.what;
        EXPECT_EQ(c.err, r.err) << r.what;
    }
}

TEST_F(PrivilegeModes, SettleUsesTheTableModeAndSparesRoot)
{
    // Every registered applet's own mode, as a set-uid caller sees it.
    for (unsigned i = 0; i < applet_count; i++) {
        const unsigned mode = applet_privilege_mode(int(i));
        // Each applet gets its own child, since a drop gives up the saved root id and could not be
        // undone for the next one.
        const ChildResult c = identity_in_child([&] {
            become_setuid_caller();
            applet_settle_privileges(int(i));
            // The other modes share one expectation: this caller has effective root, so a mode
            // that requires it passes and leaves the ids alone.
            if (mode == PRIV_DROP)
                expect_ids(65534, 65534, 65534, 65534);
            else
                expect_ids(65534, 0, 65534, 0);
        });
        EXPECT_EQ(c.status, 0) << applet_name_at(int(i));
        EXPECT_EQ(c.err, "") << applet_name_at(int(i));
    }
    // A real uid of 0 changes nothing, whatever the mode.
    for (unsigned i = 0; i < applet_count; i++) {
        const ChildResult c = identity_in_child([&] {
            child_check(setresgid(65534, 65534, 65534) == 0, 8);
            // Real root with an effective id of 65534 tells the cases apart: a drop would move the
            // effective id to 0, and a require that looked at it would die.
            child_check(setresuid(0, 65534, 65534) == 0, 8);
            applet_read_permission_config();
            applet_settle_privileges(int(i));
            expect_ids(0, 65534, 65534, 65534);
        });
        EXPECT_EQ(c.status, 0) << applet_name_at(int(i));
        EXPECT_EQ(c.err, "") << applet_name_at(int(i));
    }
}

}  // namespace
