// Helpers for the tests that build file trees: a self-removing temporary
// directory, small file helpers, standard input from a text, and running a
// piece of code as an unprivileged user in a child process.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/runtime.h"
#include "support.h"

namespace tree_fixture {

constexpr uid_t NOBODY = 65534;

// A fresh directory under /tmp, removed with everything in it at the end.
struct TempDir {
    std::string path;

    TempDir()
    {
        char name[] = "/tmp/pelmora-tree-XXXXXX";
        if (!mkdtemp(name))
            ADD_FAILURE() << "mkdtemp";
        path = name;
    }
    ~TempDir()
    {
        nftw(
            path.c_str(),
            [](const char *p, const struct stat *, int type, struct FTW *) {
                return type == FTW_DP ? rmdir(p) : unlink(p);
            },
            16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline void write_file(const std::string &path, const std::string &data, mode_t mode = 0644)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    fchmod(fd, mode);
    close(fd);
}

inline std::string read_file(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<missing>";
    std::string text = unit_support::read_from_start(fd);
    close(fd);
    return text;
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline struct stat lstat_of(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

inline mode_t mode_of(const std::string &path) { return lstat_of(path).st_mode & 07777; }

inline void make_dir(const std::string &path, mode_t mode = 0755)
{
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    chmod(path.c_str(), mode);
}

// Runs body with standard input reading text (from a file).
inline void with_stdin(const std::string &text, const std::function<void()> &body)
{
    char name[] = "/tmp/pelmora-stdin-XXXXXX";
    const int fd = mkstemp(name);
    unlink(name);
    if (write(fd, text.data(), text.size()) != ssize_t(text.size()))
        ADD_FAILURE() << "stdin write";
    lseek(fd, 0, SEEK_SET);
    fflush(stdin);
    const int saved = dup(STDIN_FILENO);
    dup2(fd, STDIN_FILENO);
    close(fd);
    clearerr(stdin);
    body();
    fflush(stdin);
    dup2(saved, STDIN_FILENO);
    close(saved);
    clearerr(stdin);
}

// Hands path and everything below it to uid:gid.
inline void chown_tree(const std::string &path, uid_t uid)
{
    static uid_t owner;
    owner = uid;
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) {
            return lchown(p, owner, owner);
        },
        16, FTW_PHYS);
}

struct ChildResult {
    int status;       // body's result (0..255), or -1 when the child did not exit
    std::string out;  // what it wrote to standard output
    std::string err;  // ... and to standard error
};

// Runs body in a child process as NOBODY (when we are root), with standard
// output and error captured; body's result becomes the child's exit status.
inline ChildResult run_as_nobody(const std::function<int()> &body)
{
    fflush(nullptr);
    char out_name[] = "/tmp/pelmora-child-out-XXXXXX";
    char err_name[] = "/tmp/pelmora-child-err-XXXXXX";
    const int out = mkstemp(out_name);
    const int err = mkstemp(err_name);
    unlink(out_name);
    unlink(err_name);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        g_rt.applet_name = "pelmora";
        g_rt.die_hook = nullptr;
        if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 ||
                              setuid(NOBODY) != 0))
            _exit(200);
        const int r = body();
        fflush(nullptr);
        _exit(r & 0xff);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult result{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                       unit_support::read_from_start(out), unit_support::read_from_start(err)};
    close(out);
    close(err);
    return result;
}

inline bool running_as_root() { return geteuid() == 0; }

}  // namespace tree_fixture
