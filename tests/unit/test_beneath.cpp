// Names resolved beneath a directory: which directory and last component
// each name comes to, through real directories, "..", and links that stay
// beneath; the refusals (absolute, above the start, too many links); the
// directories made on the way; and no descriptor left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/beneath.h"
#include "tree_fixture.h"

using namespace tree_fixture;

namespace {

// The descriptors this process has open.
size_t open_descriptors()
{
    size_t count = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(d))
            count += e->d_name[0] != '.';
        closedir(d);
    }
    return count;
}

bool same_file(int fd, const std::string &path)
{
    struct stat held, named;
    return fstatat(fd, "", &held, AT_EMPTY_PATH) == 0 && stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void link_to(const std::string &target, const std::string &path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// One name and what it comes to: the directory (relative to the start,
// "" for the start itself) and the last component, or the error.
struct Resolved {
    const char *name;
    unsigned flags;
    const char *directory;  // null: fails with error
    const char *last;
    int error;
};

class Beneath : public ::testing::Test {
protected:
    TempDir t;
    TempDir outside;

    void SetUp() override
    {
        write_file(t / "f", "f\n");
        make_dir(t / "a");
        make_dir(t / "a/b");
        write_file(t / "a/b/g", "g\n");
        link_to("../a", t / "a/up");
        link_to("..", t / "a/top");
        link_to("../..", t / "a/out");
        link_to(outside.path, t / "abs");
        link_to("a/b", t / "l");
        link_to(".", t / "dot");
        link_to("loop", t / "loop");
        link_to("nothere", t / "dangling");
        // c0 -> c1 -> ... -> c40 -> a: 41 links from c0, 40 from c1.
        for (int i = 0; i <= 40; i++)
            link_to(i == 40 ? "a" : "c" + std::to_string(i + 1), t / ("c" + std::to_string(i)));
    }

    void check(int start, const std::string &base, const std::vector<Resolved> &table)
    {
        for (const Resolved &want : table) {
            std::string last = "unset";
            errno = 0;
            const int fd = path_open_parent_beneath(start, want.name, &last, want.flags);
            const int error = errno;
            if (!want.directory) {
                EXPECT_EQ(fd, -1) << want.name;
                EXPECT_EQ(error, want.error)
                    << want.name << ": " << strerror(error) << " for " << strerror(want.error);
                EXPECT_EQ(last, "unset") << want.name;
                if (fd >= 0)
                    close(fd);
                continue;
            }
            ASSERT_GE(fd, 0) << want.name << ": " << strerror(error);
            const std::string directory = *want.directory ? base + "/" + want.directory : base;
            EXPECT_TRUE(same_file(fd, directory)) << want.name << " is not in " << directory;
            EXPECT_EQ(last, want.last) << want.name;
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, O_PATH) << want.name;
            EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << want.name;
            close(fd);
        }
    }
};

TEST_F(Beneath, NamesComeToTheirDirectoryOrFail)
{
    const std::vector<Resolved> table = {
        {"f", 0, "", "f", 0},
        {"a/b/g", 0, "a/b", "g", 0},
        {"a//b///g", 0, "a/b", "g", 0},
        {"./a/./b/./g", 0, "a/b", "g", 0},
        {"a/b/", 0, "a", "b", 0},
        {"a/b//", BENEATH_KEEP_SLASH, "a", "b/", 0},
        {"a/b", BENEATH_KEEP_SLASH, "a", "b", 0},
        {"new/", BENEATH_KEEP_SLASH, "", "new/", 0},
        {".", 0, "", ".", 0},
        {"./", BENEATH_KEEP_SLASH, "", ".", 0},
        {"a/..", 0, "", ".", 0},
        {"a/b/..", 0, "a", ".", 0},
        {"a/b/../x", 0, "a", "x", 0},
        {"a/b/../../f", 0, "", "f", 0},
        // The last component is not looked at: a link, missing, anything.
        {"abs", 0, "", "abs", 0},
        {"a/out", 0, "a", "out", 0},
        {"loop", 0, "", "loop", 0},
        {"missing", 0, "", "missing", 0},
        // Links that stay beneath.
        {"l/g", 0, "a/b", "g", 0},
        {"l/../x", 0, "a", "x", 0},
        {"l/../..", 0, "", ".", 0},
        {"a/up/b/g", 0, "a/b", "g", 0},
        {"a/up/up/up/b/g", 0, "a/b", "g", 0},
        {"a/top/f", 0, "", "f", 0},
        {"dot/dot/a/b/g", 0, "a/b", "g", 0},
        {"c1/x", 0, "a", "x", 0},
        // Out of the start, by name or by link.
        {"/etc/passwd", 0, nullptr, nullptr, EXDEV},
        {"/", 0, nullptr, nullptr, EXDEV},
        {"..", 0, nullptr, nullptr, EXDEV},
        {"../x", 0, nullptr, nullptr, EXDEV},
        {"a/../../x", 0, nullptr, nullptr, EXDEV},
        {"l/../../..", 0, nullptr, nullptr, EXDEV},
        {"abs/x", 0, nullptr, nullptr, EXDEV},
        {"a/out/x", 0, nullptr, nullptr, EXDEV},
        {"a/top/a/out/x", 0, nullptr, nullptr, EXDEV},
        // The other failures.
        {"", 0, nullptr, nullptr, ENOENT},
        {"c0/x", 0, nullptr, nullptr, ELOOP},
        {"loop/x", 0, nullptr, nullptr, ELOOP},
        {"dangling/x", 0, nullptr, nullptr, ENOENT},
        {"missing/x", 0, nullptr, nullptr, ENOENT},
        {"f/x", 0, nullptr, nullptr, ENOTDIR},
        {"a/b/g/x", 0, nullptr, nullptr, ENOTDIR},
    };
    const int start = open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(start, 0);
    check(start, t.path, table);
    close(start);
}

TEST_F(Beneath, TheCurrentDirectoryByDefault)
{
    const int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    check(AT_FDCWD, t.path,
          {{"a/b/g", 0, "a/b", "g", 0}, {"l/g", 0, "a/b", "g", 0}, {"a/out/x", 0, nullptr, nullptr, EXDEV}});
    ASSERT_EQ(fchdir(home), 0);
    close(home);
}

// A start below the top of a tree: ".." never climbs above it, not even
// on the way back down into it.
TEST_F(Beneath, NothingAboveTheStart)
{
    const int start = open((t / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(start, 0);
    check(start, t / "a",
          {{"b/g", 0, "b", "g", 0},
           {"b/..", 0, "", ".", 0},
           {"up/b/g", 0, nullptr, nullptr, EXDEV},
           {"top/f", 0, nullptr, nullptr, EXDEV},
           {"..", 0, nullptr, nullptr, EXDEV},
           {"b/../../a/b/g", 0, nullptr, nullptr, EXDEV}});
    close(start);
}

TEST_F(Beneath, NoDescriptorLeftBehind)
{
    const size_t before = open_descriptors();
    const char *names[] = {"a/b/g", "l/../x", "a/up/up/b/g", "c0/x", "a/out/x", "loop/x",
                           "f/x",   "..",     "l/../../..", "dangling/x"};
    const int start = open(t.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(start, 0);
    for (const char *name : names) {
        std::string last;
        const int fd = path_open_parent_beneath(start, name, &last);
        if (fd >= 0)
            close(fd);
    }
    close(start);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Beneath, MakesMissingDirectoriesLikeMkdirParents)
{
    const int start = open(t.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(start, 0);
    // The one holding the last component gets 0777 less the umask; those
    // above it stay writable and searchable by their owner.
    const mode_t saved = umask(0277);
    std::string last;
    const int fd = path_open_parent_beneath(start, "p/q/r/f", &last, BENEATH_MAKE_DIRECTORIES);
    umask(saved);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(same_file(fd, t / "p/q/r"));
    EXPECT_EQ(last, "f");
    close(fd);
    EXPECT_EQ(mode_of(t / "p"), 0700u);
    EXPECT_EQ(mode_of(t / "p/q"), 0700u);
    EXPECT_EQ(mode_of(t / "p/q/r"), 0500u);
    chmod((t / "p/q/r").c_str(), 0700);

    check(start, t.path,
          {// Existing directories are walked as they are; through a dangling
           // link its target is made, beneath.
           {"a/b/new/f", BENEATH_MAKE_DIRECTORIES, "a/b/new", "f", 0},
           {"dangling/sub/f", BENEATH_MAKE_DIRECTORIES, "nothere/sub", "f", 0},
           {"l/made/f", BENEATH_MAKE_DIRECTORIES, "a/b/made", "f", 0},
           // Nothing is made out of the start, nor through a file.
           {"abs/new/f", BENEATH_MAKE_DIRECTORIES, nullptr, nullptr, EXDEV},
           {"a/out/new/f", BENEATH_MAKE_DIRECTORIES, nullptr, nullptr, EXDEV},
           {"f/new/x", BENEATH_MAKE_DIRECTORIES, nullptr, nullptr, ENOTDIR},
           // Without the flag nothing is made.
           {"none/f", 0, nullptr, nullptr, ENOENT}});
    close(start);
    EXPECT_TRUE(exists(t / "nothere/sub"));
    EXPECT_FALSE(exists(t / "none"));
    EXPECT_FALSE(exists(outside / "new"));
}

}  // namespace
