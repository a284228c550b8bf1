// Walking /proc and matching processes by name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/procscan.h"

namespace {

struct Found {
    bool seen = false;
    ProcScanRecord copy{};
};

Found find_pid(pid_t pid, uint32_t flags)
{
    Found f;
    ProcScanRecord *sp = nullptr;
    while ((sp = proc_scan_next(sp, flags))) {
        if (sp->pid == unsigned(pid)) {
            f.seen = true;
            f.copy = *sp;
            f.copy.argv0 = nullptr;
            f.copy.exe = nullptr;
        }
    }
    return f;
}

std::vector<int32_t> matches(const char *name)
{
    PidList l = proc_list_pids_matching_name(name);
    std::vector<int32_t> v;
    for (int32_t *p = l; *p; p++)
        v.push_back(*p);
    free(l);
    return v;
}

bool contains(const std::vector<int32_t> &v, pid_t pid)
{
    for (int32_t x : v)
        if (x == pid)
            return true;
    return false;
}

// A temporary directory removed with its files at the end of a test.
struct TempDir {
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/pelscan.XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { (void)!system(("rm -rf " + path).c_str()); }
};

std::string link_target(const std::string &path)
{
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

pid_t spawn(const std::vector<std::string> &argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);  // its own group, so reap() gets its children too
        std::vector<char *> v;
        for (const auto &a : argv)
            v.push_back(const_cast<char *>(a.c_str()));
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    // Until it runs the program with its arguments in place (or failed);
    // the bound only ends a test that would hang.
    const std::string own = link_target("/proc/self/exe");
    const std::string dir = "/proc/" + std::to_string(pid);
    for (const time_t give_up = time(nullptr) + 120;;) {
        const std::string exe = link_target(dir + "/exe");
        char c;
        const int fd = open((dir + "/cmdline").c_str(), O_RDONLY);
        const bool args = fd >= 0 && read(fd, &c, 1) == 1;
        if (fd >= 0)
            close(fd);
        if (exe.empty() || (exe != own && args))
            break;
        if (time(nullptr) > give_up) {
            ADD_FAILURE() << "pid " << pid << " never ran its program";
            break;
        }
        usleep(1000);
    }
    return pid;
}

// The state letter of a process, read straight from its stat file.
char raw_state(pid_t pid)
{
    char buf[512] = "";
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f) {
        if (!fgets(buf, sizeof buf, f))
            buf[0] = '\0';
        fclose(f);
    }
    const char *close = strrchr(buf, ')');
    return close && close[1] ? close[2] : '?';
}

void reap(pid_t pid)
{
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(ProcScan, OwnProcessFields)
{
    Found f = find_pid(getpid(), PSCAN_PID | PSCAN_PPID | PSCAN_COMM | PSCAN_STATE | PSCAN_UIDGID |
                                      PSCAN_RUIDGID | PSCAN_RSS | PSCAN_VSZ);
    ASSERT_TRUE(f.seen);
    EXPECT_EQ(f.copy.ppid, unsigned(getppid()));
    EXPECT_STREQ(f.copy.comm, "pelmora_unit");
    EXPECT_EQ(f.copy.state[0], 'R');
    EXPECT_EQ(f.copy.state[1], ' ');
    EXPECT_EQ(f.copy.ruid, getuid());
    EXPECT_GT(f.copy.rss, 0u);
    EXPECT_GT(f.copy.vsz, f.copy.rss);
}

// Another user's process in a group and session of its own, niced: its
// owner is its user although, no longer dumpable after the change of user,
// its files in /proc belong to root; every number of the stat line lands
// in its field.
TEST(ProcScan, OtherUsersProcessFields)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a process as another user";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (setsid() < 0 || nice(7) < 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        (void)!write(ready[1], "x", 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    const uint32_t fields = PSCAN_PID | PSCAN_PPID | PSCAN_PGID | PSCAN_SID | PSCAN_UIDGID |
                            PSCAN_STATE | PSCAN_NICE | PSCAN_TTY | PSCAN_UTIME | PSCAN_STIME |
                            PSCAN_START_TIME;
    const Found f = find_pid(child, fields);
    const Found owner_only = find_pid(child, PSCAN_PID | PSCAN_UIDGID);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(f.seen);
    EXPECT_EQ(f.copy.uid, 65534u);
    EXPECT_EQ(f.copy.gid, 65534u);
    EXPECT_EQ(owner_only.copy.uid, 65534u);
    EXPECT_EQ(f.copy.ppid, unsigned(getpid()));
    EXPECT_EQ(f.copy.pgid, unsigned(child));
    EXPECT_EQ(f.copy.sid, unsigned(child));
    EXPECT_EQ(f.copy.niceness, 7);
    EXPECT_EQ(f.copy.state[2], 'N');
    EXPECT_EQ(f.copy.tty_major, 0u);
    EXPECT_GT(f.copy.start_time, 0u);
}

TEST(ProcScan, StateLetters)
{
    pid_t zombie = fork();
    if (zombie == 0)
        _exit(0);
    pid_t niced = fork();
    if (niced == 0) {
        setpgid(0, 0);
        if (nice(5) < 0)
            _exit(1);
        pause();
        _exit(0);
    }
    // Until one has ended and the other sleeps niced.
    siginfo_t info;
    waitid(P_PID, id_t(zombie), &info, WEXITED | WNOWAIT);
    for (const time_t give_up = time(nullptr) + 120;
         getpriority(PRIO_PROCESS, id_t(niced)) != 5 || raw_state(niced) != 'S';) {
        if (time(nullptr) > give_up) {
            ADD_FAILURE() << "the niced child never slept";
            break;
        }
        usleep(1000);
    }
    Found z = find_pid(zombie, PSCAN_STATE);
    Found n = find_pid(niced, PSCAN_STATE);
    reap(niced);
    waitpid(zombie, nullptr, 0);
    ASSERT_TRUE(z.seen);
    EXPECT_STREQ(z.copy.state, "Z  ");  // a zombie has no memory yet no W
    ASSERT_TRUE(n.seen);
    EXPECT_STREQ(n.copy.state, "S N");
    // A kernel thread, when this namespace shows one.
    Found k = find_pid(2, PSCAN_STATE | PSCAN_COMM);
    if (k.seen && strcmp(k.copy.comm, "kthreadd") == 0) {
        EXPECT_EQ(k.copy.state[1], 'W');
    }
}

TEST(ProcScan, ThreadsEachWithTheirOwnPid)
{
    pid_t tid = 0;
    bool stop = false;
    std::thread t([&] {
        tid = gettid();
        while (!__atomic_load_n(&stop, __ATOMIC_SEQ_CST))
            usleep(1000);
    });
    while (!__atomic_load_n(&tid, __ATOMIC_SEQ_CST))
        usleep(1000);
    Found main_task = find_pid(getpid(), PSCAN_PID | PSCAN_TASKS);
    Found thread = find_pid(tid, PSCAN_PID | PSCAN_COMM | PSCAN_TASKS);
    Found without = find_pid(tid, PSCAN_PID);
    __atomic_store_n(&stop, true, __ATOMIC_SEQ_CST);
    t.join();
    EXPECT_TRUE(main_task.seen);
    EXPECT_TRUE(thread.seen);
    EXPECT_FALSE(without.seen);
}

TEST(ProcScan, MatchingByName)
{
    TempDir d;
    // A 16-character program name: comm holds 15, argv[0] finds it.
    std::string longname = d.path + "/abcdefghijklmnop";
    ASSERT_EQ(system(("cp /bin/sleep " + longname).c_str()), 0);
    // A script with a long name run through its interpreter line.
    std::string script = d.path + "/myverylongscriptname";
    FILE *f = fopen(script.c_str(), "w");
    fputs("#!/bin/sh\nexec sleep 30\n", f);
    fclose(f);
    chmod(script.c_str(), 0755);
    std::string script2 = d.path + "/script-two-long-name";
    f = fopen(script2.c_str(), "w");
    fputs("#!/bin/sh\nsleep 30\n", f);
    fclose(f);
    chmod(script2.c_str(), 0755);

    pid_t p1 = spawn({longname, "30"});
    pid_t p2 = spawn({script2});
    std::vector<int32_t> by16 = matches("abcdefghijklmnop");
    std::vector<int32_t> by15 = matches("abcdefghijklmno");
    std::vector<int32_t> byscript = matches("script-two-long-name");
    std::vector<int32_t> byexe = matches(longname.c_str());
    std::vector<int32_t> none = matches("no-such-program-here");
    reap(p1);
    reap(p2);
    EXPECT_TRUE(contains(by16, p1));
    EXPECT_FALSE(contains(by15, p1));  // comm is 15 long: needs argv to agree
    EXPECT_TRUE(contains(byscript, p2));
    EXPECT_TRUE(contains(byexe, p1));  // full path matches the exe link
    EXPECT_TRUE(none.empty());
}

TEST(ProcScan, ReverseAndCmdline)
{
    int32_t pids[] = {1, 2, 3, 0};
    proc_pid_array_reverse(pids);
    EXPECT_EQ(pids[0], 3);
    EXPECT_EQ(pids[2], 1);
    EXPECT_EQ(pids[3], 0);

    pid_t p = spawn({"/bin/sleep", "30"});
    char buf[64];
    proc_read_cmdline(buf, sizeof buf, unsigned(p), "sleep");
    EXPECT_STREQ(buf, "/bin/sleep 30");
    proc_read_cmdline(buf, sizeof buf, unsigned(p), "other");
    EXPECT_STREQ(buf, "{other} /bin/sleep 30");
    char tiny[10];
    proc_read_cmdline(tiny, sizeof tiny, unsigned(p), "other");
    EXPECT_STREQ(tiny, "{other} /");
    reap(p);
    proc_read_cmdline(buf, sizeof buf, unsigned(p), "gone");
    EXPECT_STREQ(buf, "[gone]");
    proc_read_cmdline(buf, sizeof buf, unsigned(p), nullptr);
    EXPECT_STREQ(buf, "[?]");
}

TEST(ProcScan, CmdlineLongerThanAPageComesWhole)
{
    // The command line is read with one read: it must still come whole
    // when it spans pages.
    std::string word(3000, 'x');
    pid_t p = spawn({"/bin/sh", "-c", "sleep 30; :", word, word, word});
    std::vector<char> buf(20000);
    proc_read_cmdline(buf.data(), buf.size(), unsigned(p), "sh");
    reap(p);
    EXPECT_EQ(std::string(buf.data()), "/bin/sh -c sleep 30; : " + word + " " + word + " " + word);
}

TEST(ProcScan, CmdlineControlBytesBecomeBlanks)
{
    // DEL is a control byte like the separators: never sent to a terminal.
    pid_t p = spawn({"/bin/sh", "-c", "sleep 30; :", "a\x7f" "b\tc"});
    char buf[128];
    proc_read_cmdline(buf, sizeof buf, unsigned(p), "sh");
    reap(p);
    EXPECT_STREQ(buf, "/bin/sh -c sleep 30; : a b c");
}

TEST(PidFile, OnlyRegularFilesAreWritten)
{
    TempDir d;
    std::string path = d.path + "/x.pid";
    pid_file_store(path.c_str());
    char buf[1024];
    ASSERT_GT(file_read_small_text(path.c_str(), buf), 0);
    EXPECT_EQ(std::string(buf), std::to_string(getpid()) + "\n");

    std::string fifo = d.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    pid_file_store(fifo.c_str());  // not regular: nothing is recorded
    close(reader);
    struct stat st;
    EXPECT_EQ(stat(fifo.c_str(), &st), 0);

    // A FIFO nobody reads must not stop a daemon from starting.
    pid_t child = fork();
    if (child == 0) {
        alarm(5);
        pid_file_store(fifo.c_str());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    pid_file_store(nullptr);
    EXPECT_EQ(file_read_small_text((d.path + "/missing").c_str(), buf), -1);
    EXPECT_STREQ(buf, "");
}

// A link at the pid file's name (another user's, say) is neither followed
// nor removed: what it leads to keeps its text, a missing target stays
// missing.
TEST(PidFile, NoLinkIsFollowed)
{
    TempDir d;
    const std::string target = d.path + "/victim", link = d.path + "/x.pid";
    const std::string missing = d.path + "/new", dangling = d.path + "/y.pid";
    FILE *f = fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("secret\n", f);
    fclose(f);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(missing.c_str(), dangling.c_str()), 0);
    pid_file_store(link.c_str());
    pid_file_drop(link.c_str());
    pid_file_store(dangling.c_str());
    char buf[1024];
    ASSERT_GT(file_read_small_text(target.c_str(), buf), 0);
    EXPECT_STREQ(buf, "secret\n");
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(lstat(missing.c_str(), &st), -1);
}

}  // namespace
