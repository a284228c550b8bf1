// The atomic file replacement: what the new file gets (owner, mode,
// set-id bits, access list and attributes), what is left in the directory
// after a commit, a discard, a die and a kill, backups by hard link, and
// the refusals; and outputs the user named, written into the file itself.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/replace.h"
#include "tests/unit/support.h"
#include "tests/unit/tree_fixture.h"

namespace {

using namespace tree_fixture;

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

using Names = std::vector<std::string>;

// Writes text as the new version of path; the result of the commit.
int replace_with(const std::string &path, const std::string &text, const char *backup = nullptr,
                 unsigned flags = 0)
{
    FileReplace r;
    if (file_replace_begin(&r, path.c_str(), flags) != 0)
        return -1;
    if (write(r.fd, text.data(), text.size()) != ssize_t(text.size()))
        return -1;
    return file_replace_commit(&r, backup);
}

class Replace : public ::testing::Test {
protected:
    TempDir t;
};

TEST_F(Replace, NewContentSameModeNothingLeft)
{
    write_file(t / "f", "old\n", 0640);
    const ino_t old_inode = lstat_of(t / "f").st_ino;
    ASSERT_EQ(replace_with(t / "f", "new\n"), 0);
    EXPECT_EQ(read_file(t / "f"), "new\n");
    EXPECT_EQ(mode_of(t / "f"), 0640u);
    EXPECT_NE(lstat_of(t / "f").st_ino, old_inode);
    EXPECT_EQ(entries(t.path), (Names{"f"}));
}

TEST_F(Replace, NewFileGetsTheUmask)
{
    const mode_t saved = umask(027);
    const int r = replace_with(t / "new", "x");
    umask(saved);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(read_file(t / "new"), "x");
    EXPECT_EQ(mode_of(t / "new"), 0640u);
}

TEST_F(Replace, StreamIsFlushedAtTheCommit)
{
    write_file(t / "f", "old");
    FileReplace r;
    ASSERT_EQ(file_replace_begin(&r, (t / "f").c_str()), 0);
    FILE *out = file_replace_stream(&r);
    ASSERT_NE(out, nullptr);
    fputs("via stdio", out);
    EXPECT_EQ(read_file(t / "f"), "old");  // nothing replaced before the commit
    ASSERT_EQ(file_replace_commit(&r), 0);
    EXPECT_EQ(read_file(t / "f"), "via stdio");
    EXPECT_EQ(entries(t.path), (Names{"f"}));
}

TEST_F(Replace, DiscardAndDestructionLeaveTheTargetAndNothingElse)
{
    write_file(t / "f", "old");
    {
        FileReplace r;
        ASSERT_EQ(file_replace_begin(&r, (t / "f").c_str()), 0);
        ASSERT_EQ(write(r.fd, "new", 3), 3);
        file_replace_discard(&r);
        EXPECT_FALSE(r.active);
    }
    {
        FileReplace r;  // left without commit or discard
        ASSERT_EQ(file_replace_begin(&r, (t / "f").c_str()), 0);
        ASSERT_EQ(write(r.fd, "new", 3), 3);
    }
    EXPECT_EQ(read_file(t / "f"), "old");
    EXPECT_EQ(entries(t.path), (Names{"f"}));
}

TEST_F(Replace, TheDiePathRemovesTheTemporaryFile)
{
    write_file(t / "f", "old");
    const auto out = unit_support::run_capturing([&] {
        static FileReplace r;
        if (file_replace_begin(&r, (t / "f").c_str()) == 0 && write(r.fd, "new", 3) == 3)
            msg_die("stop");
    });
    EXPECT_EQ(out.err, "pelmora: stop\n");
    EXPECT_EQ(read_file(t / "f"), "old");
    EXPECT_EQ(entries(t.path), (Names{"f"}));
}

TEST_F(Replace, AKilledWriterLeavesTheOldFile)
{
    write_file(t / "f", "old");
    const pid_t pid = fork();
    if (pid == 0) {
        FileReplace r;
        if (file_replace_begin(&r, (t / "f").c_str()) != 0 || write(r.fd, "new", 3) != 3)
            _exit(1);
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(read_file(t / "f"), "old");
    // Where the file system makes unnamed files, nothing is left at all;
    // elsewhere the temporary file is the only other entry.
    const Names left = entries(t.path);
    EXPECT_TRUE(left == Names{"f"} || (left.size() == 2 && left[0] == "f"));
}

TEST_F(Replace, BackupIsASecondNameOfTheOldFile)
{
    write_file(t / "f", "old");
    write_file(t / "f.bak", "older");
    const ino_t old_inode = lstat_of(t / "f").st_ino;
    ASSERT_EQ(replace_with(t / "f", "new", (t / "f.bak").c_str()), 0);
    EXPECT_EQ(read_file(t / "f"), "new");
    EXPECT_EQ(read_file(t / "f.bak"), "old");
    EXPECT_EQ(lstat_of(t / "f.bak").st_ino, old_inode);
    EXPECT_EQ(entries(t.path), (Names{"f", "f.bak"}));
}

TEST_F(Replace, ABackupThatCannotBeMadeKeepsTheOldFile)
{
    write_file(t / "f", "old");
    make_dir(t / "f.bak");  // in the way
    write_file(t / "f.bak/x", "");
    FileReplace r;
    ASSERT_EQ(file_replace_begin(&r, (t / "f").c_str()), 0);
    ASSERT_EQ(write(r.fd, "new", 3), 3);
    EXPECT_EQ(file_replace_commit(&r, (t / "f.bak").c_str()), -1);
    EXPECT_FALSE(r.active);
    const auto out = unit_support::run_capturing([&] { file_replace_report(&r); });
    EXPECT_EQ(out.err, "pelmora: can't make backup '" + (t / "f.bak") + "': " +
                           strerror(EISDIR) + "\n");
    EXPECT_EQ(read_file(t / "f"), "old");
    EXPECT_EQ(entries(t.path), (Names{"f", "f.bak"}));
}

TEST_F(Replace, BackupByCopyKeepsModeAndData)
{
    write_file(t / "f", "old", 0604);
    ASSERT_EQ(path_make_backup((t / "f").c_str(), (t / "b").c_str()), 0);
    EXPECT_EQ(read_file(t / "b"), "old");
    EXPECT_EQ(mode_of(t / "b"), 0604u);
}

TEST_F(Replace, FixedTemporaryNameIsALock)
{
    write_file(t / "f", "old");
    write_file(t / "f+", "another update");
    FileReplace r;
    EXPECT_EQ(file_replace_begin(&r, (t / "f").c_str(), 0, (t / "f+").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(r.active);
    EXPECT_EQ(read_file(t / "f+"), "another update");
    unlink((t / "f+").c_str());
    ASSERT_EQ(file_replace_begin(&r, (t / "f").c_str(), 0, (t / "f+").c_str()), 0);
    EXPECT_TRUE(exists(t / "f+"));
    ASSERT_EQ(file_replace_commit(&r), 0);
    EXPECT_EQ(entries(t.path), (Names{"f"}));
}

TEST_F(Replace, OwnerAndSetIdBitsAreKept)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to give files away";
    write_file(t / "f", "old", 0755);
    ASSERT_EQ(chown((t / "f").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod((t / "f").c_str(), 06755), 0);
    ASSERT_EQ(replace_with(t / "f", "new"), 0);
    const struct stat st = lstat_of(t / "f");
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 06755u);
}

TEST_F(Replace, ASetIdFileThatChangesHandsLosesItsSetIdBits)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to make another user's set-uid file";
    chmod(t.path.c_str(), 0777);
    write_file(t / "prog", "root's", 0755);
    ASSERT_EQ(chmod((t / "prog").c_str(), 06755), 0);
    const auto child = run_as_nobody([&] { return replace_with(t / "prog", "nobody's") ? 1 : 0; });
    EXPECT_EQ(child.status, 0) << child.err;
    const struct stat st = lstat_of(t / "prog");
    EXPECT_EQ(read_file(t / "prog"), "nobody's");
    EXPECT_EQ(st.st_uid, NOBODY);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Replace, AnOutputFileMustBeWritable)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to act as another user";
    chmod(t.path.c_str(), 0777);
    write_file(t / "ro", "kept", 0444);
    chown((t / "ro").c_str(), NOBODY, NOBODY);
    const auto child = run_as_nobody([&] {
        if (replace_with(t / "ro", "x", nullptr, REPLACE_NEED_WRITE_ACCESS) == 0)
            return 1;
        return errno == EACCES ? 0 : 2;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(read_file(t / "ro"), "kept");
    // Editing in place (no such demand) replaces it, as the directory allows.
    const auto edit = run_as_nobody([&] { return replace_with(t / "ro", "edited") ? 1 : 0; });
    EXPECT_EQ(edit.status, 0);
    EXPECT_EQ(read_file(t / "ro"), "edited");
    EXPECT_EQ(mode_of(t / "ro"), 0444u);
    EXPECT_EQ(entries(t.path), (Names{"ro"}));
}

TEST_F(Replace, NoTemporaryFileInADirectoryThatCannotBeWritten)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to act as another user";
    write_file(t / "f", "old", 0666);
    chmod(t.path.c_str(), 0755);
    const auto child = run_as_nobody([&] {
        FileReplace r;
        if (file_replace_begin(&r, (t / "f").c_str()) == 0)
            return 1;
        file_replace_report(&r);
        return 0;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err, "pelmora: can't create temporary file for '" + (t / "f") + "': " +
                             strerror(EACCES) + "\n");
    EXPECT_EQ(read_file(t / "f"), "old");
}

// The new file renamed over the old one gets its access control list and
// its other attributes: the replacement opens the file to no one new.
TEST_F(Replace, TheAccessListAndAttributesAreKept)
{
    write_file(t / "f", "old", 0644);
    const std::string acl = unit_support::sample_acl();
    if (setxattr((t / "f").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
        setxattr((t / "f").c_str(), "user.k", "v", 1, 0) != 0)
        GTEST_SKIP() << "no access lists or user attributes here";
    const ino_t old_inode = lstat_of(t / "f").st_ino;
    ASSERT_EQ(replace_with(t / "f", "new"), 0);
    EXPECT_NE(lstat_of(t / "f").st_ino, old_inode);
    EXPECT_EQ(read_file(t / "f"), "new");
    EXPECT_EQ(unit_support::attribute_of(t / "f", "system.posix_acl_access"), acl);
    EXPECT_EQ(unit_support::attribute_of(t / "f", "user.k"), "v");
    EXPECT_EQ(mode_of(t / "f"), 0664u);  // the group bits are the list's mask
    EXPECT_EQ(entries(t.path), (Names{"f"}));
}

// The descriptors this process has open.
size_t open_descriptors()
{
    return entries("/proc/self/fd").size();
}

// In a directory held open the replacement stays there, whatever its path
// becomes meanwhile: the new file comes in beside the old one and takes
// its name, its owner, mode and attributes; a new name made at the old
// path gets nothing.  The directory's descriptor goes with the end.
TEST_F(Replace, InADirectoryHeldOpenWhateverItsPathBecomes)
{
    make_dir(t / "d");
    write_file(t / "d/f", "old", 0640);
    const bool attributes = setxattr((t / "d/f").c_str(), "user.k", "v", 1, 0) == 0;
    const size_t before = open_descriptors();
    const int dir = open((t / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    FileReplace r;
    ASSERT_EQ(file_replace_begin_at(&r, dir, "f", "shown"), 0);
    close(dir);
    ASSERT_EQ(rename((t / "d").c_str(), (t / "moved").c_str()), 0);
    make_dir(t / "d");
    ASSERT_EQ(write(r.fd, "new", 3), 3);
    ASSERT_EQ(file_replace_commit(&r), 0);
    EXPECT_EQ(read_file(t / "moved/f"), "new");
    EXPECT_EQ(mode_of(t / "moved/f"), 0640u);
    if (attributes) {
        EXPECT_EQ(unit_support::attribute_of(t / "moved/f", "user.k"), "v");
    }
    EXPECT_EQ(entries(t / "moved"), (Names{"f"}));
    EXPECT_EQ(entries(t / "d"), (Names{}));
    EXPECT_EQ(open_descriptors(), before);
}

// A backup and a fixed temporary name are in that directory too, and a
// new file there gets 0666 less the umask.
TEST_F(Replace, BackupAndTemporaryNameInTheDirectoryHeldOpen)
{
    make_dir(t / "d");
    write_file(t / "d/f", "old", 0604);
    const int dir = open((t / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    FileReplace r;
    ASSERT_EQ(file_replace_begin_at(&r, dir, "f", "f", 0, "f+"), 0);
    EXPECT_TRUE(exists(t / "d/f+"));
    ASSERT_EQ(write(r.fd, "new", 3), 3);
    ASSERT_EQ(file_replace_commit(&r, "f.bak"), 0);
    EXPECT_EQ(read_file(t / "d/f"), "new");
    EXPECT_EQ(read_file(t / "d/f.bak"), "old");
    EXPECT_EQ(entries(t / "d"), (Names{"f", "f.bak"}));

    const mode_t saved = umask(027);
    const int made = file_replace_begin_at(&r, dir, "new", "new");
    umask(saved);
    ASSERT_EQ(made, 0);
    ASSERT_EQ(file_replace_commit(&r), 0);
    EXPECT_EQ(mode_of(t / "d/new"), 0640u);
    close(dir);
    EXPECT_EQ(entries(t.path), (Names{"d"}));
}

// There a link is replaced as it is, never read through: the new file
// gets the mode a new file gets, and the file the link named stays.
TEST_F(Replace, InADirectoryHeldOpenALinkIsNotFollowed)
{
    make_dir(t / "d");
    write_file(t / "elsewhere", "kept", 0600);
    ASSERT_EQ(symlink((t / "elsewhere").c_str(), (t / "d/f").c_str()), 0);
    const int dir = open((t / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    FileReplace r;
    const mode_t saved = umask(022);
    const int begun = file_replace_begin_at(&r, dir, "f", "f");
    umask(saved);
    close(dir);
    ASSERT_EQ(begun, 0);
    ASSERT_EQ(write(r.fd, "new", 3), 3);
    ASSERT_EQ(file_replace_commit(&r), 0);
    EXPECT_TRUE(S_ISREG(lstat_of(t / "d/f").st_mode));
    EXPECT_EQ(mode_of(t / "d/f"), 0644u);
    EXPECT_EQ(read_file(t / "d/f"), "new");
    EXPECT_EQ(read_file(t / "elsewhere"), "kept");
    EXPECT_EQ(mode_of(t / "elsewhere"), 0600u);
}

// A start that fails, a discard and the die path leave the directory as
// it was and no descriptor open.
TEST_F(Replace, InADirectoryHeldOpenFailuresLeaveNothing)
{
    make_dir(t / "d");
    write_file(t / "d/f", "old");
    write_file(t / "d/f+", "another update");
    const size_t before = open_descriptors();
    const int dir = open((t / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    {
        FileReplace r;
        EXPECT_EQ(file_replace_begin_at(&r, dir, "f", "f", 0, "f+"), -1);
        EXPECT_EQ(errno, EEXIST);
        ASSERT_EQ(file_replace_begin_at(&r, dir, "f", "f"), 0);
        ASSERT_EQ(write(r.fd, "new", 3), 3);
        file_replace_discard(&r);
        ASSERT_EQ(file_replace_begin_at(&r, dir, "f", "f"), 0);  // left to the destructor
    }
    const auto out = unit_support::run_capturing([&] {
        static FileReplace r;
        if (file_replace_begin_at(&r, dir, "f", "f") == 0 && write(r.fd, "new", 3) == 3)
            msg_die("stop");
    });
    EXPECT_EQ(out.err, "pelmora: stop\n");
    close(dir);
    EXPECT_EQ(read_file(t / "d/f"), "old");
    EXPECT_EQ(entries(t / "d"), (Names{"f", "f+"}));
    EXPECT_EQ(open_descriptors(), before);
}

// An output the user named is written into the file itself: through a
// symbolic link, which stays, into the same inode, and nothing is made
// beside it.
TEST_F(Replace, AnOutputIsWrittenIntoTheFileALinkNames)
{
    make_dir(t / "sub");
    write_file(t / "sub/f", "old text", 0640);
    ASSERT_EQ(link((t / "sub/f").c_str(), (t / "sub/g").c_str()), 0);
    ASSERT_EQ(symlink("sub/f", (t / "l").c_str()), 0);
    const ino_t inode = lstat_of(t / "sub/f").st_ino;
    FileOutput out;
    ASSERT_EQ(file_output_open(&out, (t / "l").c_str()), 0);
    EXPECT_EQ(read_file(t / "sub/f"), "old text");  // not truncated by the open
    EXPECT_EQ(file_output_write(&out, "new", 3), 0);
    EXPECT_EQ(out.fd, -1);
    EXPECT_TRUE(S_ISLNK(lstat_of(t / "l").st_mode));
    EXPECT_EQ(read_file(t / "sub/g"), "new");
    EXPECT_EQ(lstat_of(t / "sub/f").st_ino, inode);
    EXPECT_EQ(mode_of(t / "sub/f"), 0640u);
    EXPECT_EQ(entries(t.path), (Names{"l", "sub"}));
    EXPECT_EQ(entries(t / "sub"), (Names{"f", "g"}));
}

// A missing file is made with 0666 less the umask; a link into a missing
// directory fails as the open does, and stays as it was.
TEST_F(Replace, AnOutputThatCannotBeOpenedFailsAsTheOpen)
{
    const mode_t saved = umask(027);
    FileOutput out;
    const int made = file_output_open(&out, (t / "new").c_str());
    umask(saved);
    ASSERT_EQ(made, 0);
    EXPECT_EQ(file_output_finish(&out, 0), 0);
    EXPECT_EQ(mode_of(t / "new"), 0640u);
    ASSERT_EQ(symlink("nodir/x", (t / "dl").c_str()), 0);
    FileOutput dangling;
    EXPECT_EQ(file_output_open(&dangling, (t / "dl").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(dangling.fd, -1);
    EXPECT_TRUE(S_ISLNK(lstat_of(t / "dl").st_mode));
    EXPECT_EQ(entries(t.path), (Names{"dl", "new"}));
}

// A text past the file size limit leaves the file as it was (its old
// text, here a little in the middle of a sparse file), with EFBIG and no
// SIGXFSZ; one within the limit then takes it from its start, and nothing
// of the old text stays after it.
TEST_F(Replace, AnOutputPastTheSizeLimitKeepsTheFile)
{
    write_file(t / "f", "", 0644);
    const int fd = open((t / "f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "old", 3, 8192), 3);
    ASSERT_EQ(ftruncate(fd, 16384), 0);
    close(fd);
    const std::string old = read_file(t / "f");
    const std::string big(20000, 'x');
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limit = saved;
    limit.rlim_cur = 10000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
    FileOutput out;
    int result = file_output_open(&out, (t / "f").c_str());
    const int made = result == 0 ? file_output_write(&out, big.data(), big.size()) : -2;
    const int error = errno;
    const std::string kept = read_file(t / "f");
    FileOutput again;
    result = file_output_open(&again, (t / "f").c_str());
    const int written = result == 0 ? file_output_write(&again, "new", 3) : -2;
    signal(SIGXFSZ, handler);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(made, -1);
    EXPECT_EQ(error, EFBIG);
    EXPECT_TRUE(kept == old) << "the old text was lost";
    EXPECT_EQ(written, 0);
    EXPECT_EQ(read_file(t / "f"), "new");
}

// A FIFO is written as it is, and stays a FIFO.
TEST_F(Replace, AnOutputFifoIsWrittenDirectly)
{
    ASSERT_EQ(mkfifo((t / "p").c_str(), 0600), 0);
    const int reader = open((t / "p").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    FileOutput out;
    ASSERT_EQ(file_output_open(&out, (t / "p").c_str()), 0);
    EXPECT_EQ(file_output_write(&out, "through", 7), 0);
    char got[16] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 7);
    close(reader);
    EXPECT_STREQ(got, "through");
    EXPECT_TRUE(S_ISFIFO(lstat_of(t / "p").st_mode));
    EXPECT_EQ(entries(t.path), (Names{"p"}));
}

}  // namespace
