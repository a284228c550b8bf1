// The file copier and the inode table, on trees built in temporary
// directories.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "core/copy.h"
#include "support.h"
#include "tree_fixture.h"

using namespace tree_fixture;
using unit_support::capture_fd;
using unit_support::run_capturing;

namespace {

// Runs the file copier on small trees and checks its return value, its output and error text, and
// the inodes, modes, owners and times it leaves. Most tests go through copy_path, which redirects
// the three standard streams round one file_copy_path call; tests that need an unprivileged user
// call the copier in a run_as_nobody child and judge by its exit status. The inode table keeps its
// entries between calls and turns later copies of a known inode into hard links, so the fixture
// clears it round each test and several tests clear it again before copying the same tree once
// more.
std::string error_text(int e) { return strerror(e); }

// The message line "pelmora: WHAT 'PATH': ERROR".
std::string failure(const std::string &what, const std::string &path, int e)
{
    // With "can't stat", "/x" and ENOENT this gives "pelmora: can't stat '/x': No such file or
    // directory" and a newline. The error part comes from strerror, so it matches the C library's
    // own wording.
    return "pelmora: " + what + " '" + path + "': " + error_text(e) + "\n";
}

// A Unix socket bound at path and left there (nobody listening).
bool make_socket(const std::string &path)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
    // refused as well.
    if (path.size() >= sizeof(address.sun_path))
        return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound =
        bind(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == 0;
    // Closing the socket does not remove its name, so the node remains in the directory for the
    // tests to copy.
    close(sock);
    return bound;
}

struct CopyRun {
    int result;
    std::string out;
    std::string err;
};

// One copy with standard input reading answers, output and errors caught.
CopyRun copy_path(const std::string &from, const std::string &to, uint32_t flags,
             const std::string &answers = "")
{
    // No test expects -2 from the copier. The exit code from run_capturing is dropped here, so a
    // copier that ended the applet instead of returning would show up as this value.
    CopyRun run{-2, {}, {}};
    // The redirections are nested so that all three are in force during the one call, and each is
    // undone in reverse order. The results come out through run, which the lambdas hold by
    // reference.
    with_stdin(answers, [&] {
        run.out = capture_fd(STDOUT_FILENO, [&] {
            run.err = run_capturing([&] {
                          run.result = file_copy_path(from.c_str(), to.c_str(), flags);
                      }).err;
        });
    });
    return run;
}

std::string link_target(const std::string &path)
{
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer));
    // readlink adds no terminating NUL, so the length has to come from n. The text for a failure
    // matches no link target used here, so a comparison fails with a readable message.
    return n < 0 ? "<not a link>" : std::string(buffer, size_t(n));
}

// Makes a repeatable text of n bytes between 'A' and 'u', with no zero byte that could be mistaken
// for a hole. The step of 31 changes every byte, and the added i / 4093 shifts the 53-byte cycle
// along the file: byte 0 is 'A', byte 2 is 'J' (62 % 53 = 9), byte 4093 is 'C' (126884 % 53 = 2).
// A block of 4096 bytes put one block too far therefore differs from what belongs there.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char('A' + (i * 31 + i / 4093) % 53);
    return s;
}

bool same_inode(const std::string &a, const std::string &b)
{
    const struct stat x = lstat_of(a), y = lstat_of(b);
    // Inode numbers are unique only within one file system, so the device has to match as well.
    return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

class Copy : public ::testing::Test {
protected:
    void SetUp() override
    {
        file_inode_table_clear();
        // The mode checks below assume 022, for instance 0777 becoming 0755. The umask belongs to
        // the whole process, so the old one is kept and put back in TearDown.
        saved_umask = umask(022);
    }
    void TearDown() override
    {
        umask(saved_umask);
        file_inode_table_clear();
    }
    TempDir t;
    mode_t saved_umask = 022;
};

// ---- Regular files -----------------------------------------------------------------

TEST_F(Copy, RegularFileContentModeAndVerbose)
{
    // 0750 shares no bits with the umask 022, so the new file must get exactly this mode.
    write_file(t / "a", "hello\n", 0750);
    auto run = copy_path(t / "a", t / "b", COPY_VERBOSE);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "");
    // The verbose line belongs on standard output, while standard error stays empty.
    EXPECT_EQ(run.out, "'" + (t / "a") + "' -> '" + (t / "b") + "'\n");
    EXPECT_EQ(read_file(t / "b"), "hello\n");
    EXPECT_EQ(mode_of(t / "b"), 0750u);

    // Over an existing, longer file: replaced whole, its mode kept.
    write_file(t / "c", "a much longer old content\n", 0600);
    run = copy_path(t / "a", t / "c", 0);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(read_file(t / "c"), "hello\n");
    EXPECT_EQ(mode_of(t / "c"), 0600u);
}

TEST_F(Copy, LargeAndSparseFiles)
{
    // The odd 123 bytes past 24 MiB leave a last piece that fills no round buffer size.
    const std::string big = pattern((24 << 20) + 123);
    write_file(t / "big", big);
    ASSERT_EQ(copy_path(t / "big", t / "big.copy", 0).result, 0);
    // A plain truth check, because a failing EXPECT_EQ would print both strings of 24 MiB.
    EXPECT_TRUE(read_file(t / "big.copy") == big);

    // Holes read back as zeros, and a hole at the end keeps the size.
    const int fd = open((t / "sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    // Writing at 8 MiB leaves a hole after the four bytes of "head".
    ASSERT_EQ(pwrite(fd, "middle", 6, 8 << 20), 6);
    // Extends the file to 32 MiB without data. A copier that skipped holes and did not set the
    // final size would end its copy right after "middle".
    ASSERT_EQ(ftruncate(fd, 32 << 20), 0);
    close(fd);
    ASSERT_EQ(copy_path(t / "sparse", t / "sparse.copy", COPY_RECURSIVE).result, 0);
    const std::string copied = read_file(t / "sparse.copy");
    ASSERT_EQ(copied.size(), size_t(32 << 20));
    EXPECT_TRUE(copied == read_file(t / "sparse"));
    EXPECT_EQ(copied.substr(8 << 20, 6), "middle");
}

TEST_F(Copy, SourceAndDestinationErrors)
{
    write_file(t / "file", "x");
    auto run = copy_path(t / "missing", t / "d", 0);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, failure("can't stat", t / "missing", ENOENT));
    // Here a regular file stands where a directory is needed, so looking up the destination
    // already fails, before any attempt to create it.
    run = copy_path(t / "file", t / "file/x", 0);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, failure("can't stat", t / "file/x", ENOTDIR));
    // A missing parent gives the same ENOENT as a destination that is simply new, so the error
    // shows only when the file is created.
    run = copy_path(t / "file", t / "nodir/x", 0);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, failure("can't create", t / "nodir/x", ENOENT));
    // With force the failed creation leads to an attempt to replace the destination. There is
    // nothing to replace, and the message has its own wording.
    run = copy_path(t / "file", t / "nodir/x", COPY_FORCE);
    EXPECT_EQ(run.err, "pelmora: can't create '" + (t / "nodir/x") + "': Path does not exist\n");
}

// ---- Symbolic links ----------------------------------------------------------------

TEST_F(Copy, SymbolicLinksKeptOrFollowed)
{
    write_file(t / "target", "T");
    // The target is a relative name, and the copied link must hold this same text, not a resolved
    // path.
    ASSERT_EQ(symlink("target", (t / "link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (t / "dangling").c_str()), 0);

    // Links are followed only on request: even without any flags the link itself is copied.
    // COPY_DEREFERENCE_OPERAND is enough here because the link is the path given to the copier.
    struct Case {
        const char *name;
        uint32_t flags;
        bool as_link;
    } cases[] = {
        {"r", COPY_RECURSIVE, true},
        {"plain", 0, true},
        {"deref", COPY_DEREFERENCE, false},
        {"operand", COPY_DEREFERENCE_OPERAND | COPY_RECURSIVE, false},
    };
    for (const auto &c : cases) {
        const std::string to = t / c.name;
        EXPECT_EQ(copy_path(t / "link", to, c.flags).result, 0) << c.name;
        if (c.as_link) {
            EXPECT_EQ(link_target(to), "target") << c.name;
        } else {
            EXPECT_TRUE(S_ISREG(lstat_of(to).st_mode)) << c.name;
            EXPECT_EQ(read_file(to), "T") << c.name;
        }
    }

    // A dangling link copies as a link; following it fails.
    EXPECT_EQ(copy_path(t / "dangling", t / "d2", COPY_RECURSIVE).result, 0);
    EXPECT_EQ(link_target(t / "d2"), "nowhere");
    // Following the link looks for the missing target, but the message names the link that was
    // given.
    auto run = copy_path(t / "dangling", t / "d3", COPY_DEREFERENCE);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, failure("can't stat", t / "dangling", ENOENT));

    // An existing file in the way of a new link is replaced, with or
    // without force, as a regular file's data replace the old data; a
    // directory in the way stays.
    write_file(t / "busy", "old");
    EXPECT_EQ(copy_path(t / "link", t / "busy", COPY_RECURSIVE).result, 0);
    EXPECT_EQ(link_target(t / "busy"), "target");
    write_file(t / "busy2", "old");
    EXPECT_EQ(copy_path(t / "link", t / "busy2", COPY_RECURSIVE | COPY_FORCE).result, 0);
    EXPECT_EQ(link_target(t / "busy2"), "target");
    ASSERT_EQ(mkdir((t / "dir").c_str(), 0755), 0);
    // Force removes files and links that are in the way, but not a directory.
    run = copy_path(t / "link", t / "dir", COPY_RECURSIVE | COPY_FORCE);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, failure("can't create", t / "dir", EEXIST));
    EXPECT_TRUE(S_ISDIR(lstat_of(t / "dir").st_mode));
}

TEST_F(Copy, OperandLinkFollowedInsideLinksKept)
{
    make_dir(t / "dir");
    write_file(t / "dir/f", "f");
    // "f" is resolved from the directory holding the link, so the copied link in h leads to h/f
    // and not back into the source.
    ASSERT_EQ(symlink("f", (t / "dir/inner").c_str()), 0);
    ASSERT_EQ(symlink("dir", (t / "ldir").c_str()), 0);

    // Only ldir, the path given, is followed; the link found inside the directory stays a link.
    ASSERT_EQ(copy_path(t / "ldir", t / "h", COPY_RECURSIVE | COPY_DEREFERENCE_OPERAND).result, 0);
    EXPECT_TRUE(S_ISDIR(lstat_of(t / "h").st_mode));
    EXPECT_EQ(link_target(t / "h/inner"), "f");

    file_inode_table_clear();
    ASSERT_EQ(copy_path(t / "ldir", t / "l", COPY_RECURSIVE | COPY_DEREFERENCE).result, 0);
    EXPECT_TRUE(S_ISREG(lstat_of(t / "l/inner").st_mode));

    // Recursion alone does not follow the given path, so the result is a link to dir and not a
    // tree.
    ASSERT_EQ(copy_path(t / "ldir", t / "p", COPY_RECURSIVE).result, 0);
    EXPECT_EQ(link_target(t / "p"), "dir");
}

// ---- Hard links --------------------------------------------------------------------

TEST_F(Copy, HardLinksInATreeStayHardLinks)
{
    make_dir(t / "src");
    make_dir(t / "src/sub");
    write_file(t / "src/a", "shared");
    // Three names for one inode, one of them in a subdirectory, so that the link has to be
    // remembered across directories. "single" has just one name and serves as the ordinary case.
    ASSERT_EQ(link((t / "src/a").c_str(), (t / "src/sub/b").c_str()), 0);
    ASSERT_EQ(link((t / "src/a").c_str(), (t / "src/c").c_str()), 0);
    write_file(t / "src/single", "one");

    ASSERT_EQ(copy_path(t / "src", t / "dst", COPY_RECURSIVE).result, 0);
    EXPECT_TRUE(same_inode(t / "dst/a", t / "dst/sub/b"));
    EXPECT_TRUE(same_inode(t / "dst/a", t / "dst/c"));
    // The names are linked to each other within the copy, not to the source file, which would
    // leave the two trees sharing data.
    EXPECT_FALSE(same_inode(t / "dst/a", t / "src/a"));
    EXPECT_EQ(lstat_of(t / "dst/a").st_nlink, 3u);
    EXPECT_EQ(read_file(t / "dst/sub/b"), "shared");

    // Following links everywhere copies each name on its own.
    file_inode_table_clear();
    // The table is not used to join names in this mode, so a and c become separate files with
    // equal content.
    ASSERT_EQ(copy_path(t / "src", t / "deref", COPY_RECURSIVE | COPY_DEREFERENCE).result, 0);
    EXPECT_FALSE(same_inode(t / "deref/a", t / "deref/c"));
    EXPECT_EQ(read_file(t / "deref/c"), "shared");
}

TEST_F(Copy, HardLinksAcrossSeparateCalls)
{
    write_file(t / "a", "A");
    ASSERT_EQ(link((t / "a").c_str(), (t / "b").c_str()), 0);
    make_dir(t / "to");
    ASSERT_EQ(copy_path(t / "a", t / "to/a", 0).result, 0);
    // b has the inode already recorded for a, so to/b becomes a link to to/a, although the two
    // were copied by different calls and without recursion.
    ASSERT_EQ(copy_path(t / "b", t / "to/b", 0).result, 0);
    EXPECT_TRUE(same_inode(t / "to/a", t / "to/b"));
}

// ---- FIFOs, devices and sockets ----------------------------------------------------

TEST_F(Copy, FifoRecreatedOrReadLikeAFile)
{
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0640), 0);
    // A recursive copy must make a new FIFO without opening this one: nobody has the other end, so
    // an open for reading would block.
    ASSERT_EQ(copy_path(t / "fifo", t / "fifo.r", COPY_RECURSIVE).result, 0);
    EXPECT_TRUE(S_ISFIFO(lstat_of(t / "fifo.r").st_mode));
    EXPECT_EQ(mode_of(t / "fifo.r"), 0640u);

    // Without recursion the FIFO is read: a child writes into it.
    fflush(nullptr);
    const pid_t writer = fork();
    if (writer == 0) {
        // This open waits until the copier opens the FIFO for reading, so it does not matter which
        // process gets there first.
        const int fd = open((t / "fifo").c_str(), O_WRONLY);
        const bool ok = fd >= 0 && write(fd, "through the pipe", 16) == 16;
        // _exit skips the cleanup inherited from the test program, and the status tells the parent
        // whether all 16 bytes went out.
        _exit(ok ? 0 : 1);
    }
    const auto run = copy_path(t / "fifo", t / "fifo.data", 0);
    int status = 0;
    // Waiting must come after the copy. Before it, the child would still be blocked in open and
    // the parent would wait for ever.
    waitpid(writer, &status, 0);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(S_ISREG(lstat_of(t / "fifo.data").st_mode));
    EXPECT_EQ(read_file(t / "fifo.data"), "through the pipe");
}

TEST_F(Copy, DeviceNodesAndSockets)
{
    // Making device nodes takes privilege, so the test is skipped where the first attempt fails.
    if (mknod((t / "chr").c_str(), S_IFCHR | 0640, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod: " << error_text(errno);
    ASSERT_EQ(mknod((t / "blk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    ASSERT_TRUE(make_socket(t / "sock"));

    for (const char *name : {"chr", "blk", "sock"}) {
        const std::string from = t / name, to = t / (std::string(name) + ".copy");
        // Preserving makes the whole st_mode comparable, file type and permission bits together,
        // whatever the umask.
        EXPECT_EQ(copy_path(from, to, COPY_RECURSIVE | COPY_PRESERVE).result, 0) << name;
        const struct stat a = lstat_of(from), b = lstat_of(to);
        EXPECT_EQ(a.st_mode, b.st_mode) << name;
        // For the two device nodes this is the device number, which a copy must carry over for the
        // new node to mean the same device.
        EXPECT_EQ(a.st_rdev, b.st_rdev) << name;
    }
    // A node already there is replaced, with or without force.
    EXPECT_EQ(copy_path(t / "blk", t / "chr.copy", COPY_RECURSIVE).result, 0);
    EXPECT_TRUE(S_ISBLK(lstat_of(t / "chr.copy").st_mode));
    EXPECT_EQ(copy_path(t / "chr", t / "chr.copy", COPY_RECURSIVE | COPY_FORCE).result, 0);
    EXPECT_TRUE(S_ISCHR(lstat_of(t / "chr.copy").st_mode));
}

// ---- Directories -------------------------------------------------------------------

TEST_F(Copy, DirectoriesRecursively)
{
    // The modes show what the umask 022 does: 0751 and 0700 pass unchanged, 0777 becomes 0755 and
    // the file mode 0666 becomes 0644.
    make_dir(t / "src", 0751);
    make_dir(t / "src/private", 0700);
    make_dir(t / "src/open", 0777);
    write_file(t / "src/private/f", "secret", 0600);
    write_file(t / "src/open/g", "open", 0666);
    make_dir(t / "src/empty", 0755);

    auto run = copy_path(t / "src", t / "dst", COPY_RECURSIVE | COPY_VERBOSE);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(t / "dst/private/f"), "secret");
    EXPECT_EQ(read_file(t / "dst/open/g"), "open");
    EXPECT_EQ(mode_of(t / "dst"), 0751u);
    EXPECT_EQ(mode_of(t / "dst/private"), 0700u);
    EXPECT_EQ(mode_of(t / "dst/open"), 0755u);  // without the umask bits
    EXPECT_EQ(mode_of(t / "dst/open/g"), 0644u);
    EXPECT_TRUE(S_ISDIR(lstat_of(t / "dst/empty").st_mode));
    // Every path is announced, a directory after its contents.
    std::set<std::string> lines;
    // Cuts the output at each newline, leaving the newline out. The lines go into a set because
    // the order in which a directory lists its entries is not fixed.
    for (size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.insert(run.out.substr(start, end - start));
    const std::set<std::string> expected = {
        "'" + (t / "src") + "' -> '" + (t / "dst") + "'",
        "'" + (t / "src/private") + "' -> '" + (t / "dst/private") + "'",
        "'" + (t / "src/private/f") + "' -> '" + (t / "dst/private/f") + "'",
        "'" + (t / "src/open") + "' -> '" + (t / "dst/open") + "'",
        "'" + (t / "src/open/g") + "' -> '" + (t / "dst/open/g") + "'",
        "'" + (t / "src/empty") + "' -> '" + (t / "dst/empty") + "'",
    };
    EXPECT_EQ(lines, expected);
    // Searching backwards from the character before the final newline finds the end of the line
    // before it, so this is the last line. It must be the top directory, announced after
    // everything in it.
    EXPECT_EQ(run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1),
              "'" + (t / "src") + "' -> '" + (t / "dst") + "'\n");

    // Into an existing directory: merged.
    file_inode_table_clear();
    make_dir(t / "merge");
    write_file(t / "merge/own", "mine");
    // The existing directory is used as it is, so its own file stays next to the copied ones.
    EXPECT_EQ(copy_path(t / "src", t / "merge", COPY_RECURSIVE).result, 0);
    EXPECT_EQ(read_file(t / "merge/own"), "mine");
    EXPECT_EQ(read_file(t / "merge/private/f"), "secret");
}

TEST_F(Copy, DirectoryErrors)
{
    make_dir(t / "dir");
    write_file(t / "file", "x");
    // Without recursion a directory is refused with an error, and nothing may be created for it.
    auto run = copy_path(t / "dir", t / "d2", 0);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, "pelmora: omitting directory '" + (t / "dir") + "'\n");
    EXPECT_FALSE(exists(t / "d2"));
    run = copy_path(t / "dir", t / "file", COPY_RECURSIVE);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, "pelmora: target '" + (t / "file") + "' is not a directory\n");
    // Only the directory itself is made, not missing parents, so this fails with ENOENT.
    run = copy_path(t / "dir", t / "nodir/x", COPY_RECURSIVE);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, "pelmora: can't create directory '" + (t / "nodir/x") + "': " +
                           error_text(ENOENT) + "\n");
}

TEST_F(Copy, DirectoryIntoItselfStopsAtTheNestedCopy)
{
    make_dir(t / "dir");
    write_file(t / "dir/f", "f");
    // The destination is created inside the directory being read, so the walk comes across it. It
    // must be recognised and left out, or each level would hold another copy of itself. The other
    // entries are still copied, though the result is -1.
    const auto run = copy_path(t / "dir", t / "dir/sub", COPY_RECURSIVE);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err,
              "pelmora: recursion detected, omitting directory '" + (t / "dir/sub") + "'\n");
    EXPECT_EQ(read_file(t / "dir/sub/f"), "f");
    EXPECT_FALSE(exists(t / "dir/sub/sub"));
}

TEST_F(Copy, FailingEntryDoesNotStopTheDirectory)
{
    make_dir(t / "src");
    write_file(t / "src/a", "a");
    // Mode 0 keeps even the owner from opening the file, but it does not stop root, which is why
    // the copy runs as another user.
    write_file(t / "src/locked", "no", 0);
    write_file(t / "src/z", "z");
    // The unprivileged child has to create dst in the temporary directory.
    chmod(t.path.c_str(), 0777);
    chown_tree(t / "src", NOBODY);
    // The copy gets this mode too, but only after its entries are made: a dst already set to 0500
    // would refuse the child's new files.
    chmod((t / "src").c_str(), 0500);  // read-only for its owner while copying
    const auto child = run_as_nobody([&] {
        return file_copy_path((t / "src").c_str(), (t / "dst").c_str(), COPY_RECURSIVE) == 0
                   ? 0
                   : 1;
    });
    // One unreadable file makes the whole copy report failure, even though its neighbours arrive.
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err,
              failure("can't open", t / "src/locked", EACCES));
    EXPECT_EQ(read_file(t / "dst/a"), "a");
    EXPECT_EQ(read_file(t / "dst/z"), "z");
    EXPECT_EQ(mode_of(t / "dst"), 0500u);
    // Without write permission on dst, an ordinary user could not delete the files in it.
    chmod((t / "dst").c_str(), 0700);
}

// ---- Preserving --------------------------------------------------------------------

TEST_F(Copy, PreserveModeOwnerAndTimes)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to give files away";
    make_dir(t / "src", 0750);
    write_file(t / "src/f", "data", 0755);
    // Sets the exact mode whatever the umask did at creation.
    chmod((t / "src/f").c_str(), 04751);
    ASSERT_EQ(lchown((t / "src/f").c_str(), 1234, 5678), 0);
    chmod((t / "src/f").c_str(), 04751);  // chown dropped the set-uid bit
    ASSERT_EQ(symlink("f", (t / "src/l").c_str()), 0);
    ASSERT_EQ(lchown((t / "src/l").c_str(), 4321, 8765), 0);
    ASSERT_EQ(lchown((t / "src").c_str(), 1111, 2222), 0);
    // Access time first, then modification time. The nanoseconds would expose a loss of precision:
    // cut to microseconds they would read 0 and 250000000.
    const struct timespec file_times[2] = {{1000000000, 500}, {1200000000, 250000001}};
    ASSERT_EQ(utimensat(AT_FDCWD, (t / "src/f").c_str(), file_times, 0), 0);
    const struct timespec dir_times[2] = {{1300000000, 0}, {1400000000, 42}};
    // Comes after the entries have been made, since adding them changes the directory's
    // modification time.
    ASSERT_EQ(utimensat(AT_FDCWD, (t / "src").c_str(), dir_times, 0), 0);

    ASSERT_EQ(copy_path(t / "src", t / "kept", COPY_RECURSIVE | COPY_PRESERVE).result, 0);
    const struct stat f = lstat_of(t / "kept/f");
    EXPECT_EQ(f.st_mode & 07777, 04751u);
    EXPECT_EQ(f.st_uid, 1234u);
    EXPECT_EQ(f.st_gid, 5678u);
    // Reading the source may move its access time, so the copier must use the value it took before
    // it read the data.
    EXPECT_EQ(f.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(f.st_atim.tv_nsec, 500);
    EXPECT_EQ(f.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(f.st_mtim.tv_nsec, 250000001);
    const struct stat l = lstat_of(t / "kept/l");
    // The link has its own owner, different from that of f, so changing the owner through the link
    // would show in both checks.
    EXPECT_EQ(l.st_uid, 4321u);
    EXPECT_EQ(l.st_gid, 8765u);
    // The directory's times survive the entries made inside it.
    const struct stat d = lstat_of(t / "kept");
    EXPECT_EQ(d.st_mtim.tv_sec, 1400000000);
    EXPECT_EQ(d.st_mtim.tv_nsec, 42);
    EXPECT_EQ(d.st_uid, 1111u);
    EXPECT_EQ(d.st_mode & 07777, 0750u);

    // Without preserving: ours, now, and the umask applies.
    file_inode_table_clear();
    ASSERT_EQ(copy_path(t / "src", t / "plain", COPY_RECURSIVE).result, 0);
    const struct stat p = lstat_of(t / "plain/f");
    EXPECT_EQ(p.st_uid, 0u);
    // The copied file must carry a current time, not the 1200000000 set on its source.
    EXPECT_GT(p.st_mtim.tv_sec, 1400000000);
    EXPECT_EQ(lstat_of(t / "plain").st_uid, 0u);
}

TEST_F(Copy, PreservingOwnershipWithoutTheRight)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs a file owned by someone else";
    chmod(t.path.c_str(), 0777);
    write_file(t / "suid", "x", 0755);
    // The file belongs to root and is set-uid. The child may read it but may not give its copy to
    // root, so preserving the owner fails with EPERM.
    chmod((t / "suid").c_str(), 04755);
    const auto child = run_as_nobody([&] {
        return file_copy_path((t / "suid").c_str(), (t / "mine").c_str(), COPY_PRESERVE) == 0 ? 0
                                                                                              : 1;
    });
    // The data arrive, yet the copy still counts as failed because the ownership could not be
    // kept.
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, "pelmora: can't preserve ownership of '" + (t / "mine") + "': " +
                             error_text(EPERM) + "\n");
    // The copy is there, without the set-uid bit it may not carry.
    EXPECT_EQ(read_file(t / "mine"), "x");
    // 04755 loses the set-uid bit: the copy belongs to the child's user, and with the bit it would
    // run with that user's rights instead of the original owner's.
    EXPECT_EQ(mode_of(t / "mine"), 0755u);
    EXPECT_EQ(lstat_of(t / "mine").st_uid, NOBODY);
}

// ---- Never losing data -------------------------------------------------------------

TEST_F(Copy, CopyOntoItselfIsRefused)
{
    write_file(t / "a", "original");
    // "hard" is a second name of the same inode, so comparing path names would not be enough to
    // notice that source and destination are one file.
    ASSERT_EQ(link((t / "a").c_str(), (t / "hard").c_str()), 0);
    ASSERT_EQ(symlink("a", (t / "soft").c_str()), 0);
    ASSERT_EQ(symlink((t / "a").c_str(), (t / "soft-abs").c_str()), 0);
    make_dir(t / "dir");

    // Force and remove-first are included because removing the destination before the comparison
    // would take away the source's own name.
    struct Case {
        std::string from, to;
        uint32_t flags;
    } cases[] = {
        {t / "a", t / "a", 0},
        {t / "a", t / "a", COPY_FORCE | COPY_REMOVE_FIRST},
        {t / "a", t / "hard", COPY_FORCE},
        {t / "hard", t / "a", COPY_PRESERVE},
        // The destination is a link to the source: caught when opened.
        {t / "a", t / "soft", COPY_DEREFERENCE},
        {t / "a", t / "soft-abs", COPY_DEREFERENCE | COPY_FORCE},
        // A link copied as a link onto its own target.
        {t / "soft", t / "a", COPY_RECURSIVE | COPY_FORCE},
        {t / "soft", t / "a", COPY_MAKE_HARDLINK | COPY_FORCE},
        {t / "a", t / "a", COPY_MAKE_SYMLINK | COPY_FORCE},
        {t / "dir", t / "dir", COPY_RECURSIVE},
    };
    for (const auto &c : cases) {
        const auto run = copy_path(c.from, c.to, c.flags);
        EXPECT_EQ(run.result, -1) << c.from << " -> " << c.to;
        EXPECT_EQ(run.err, "pelmora: '" + c.from + "' and '" + c.to + "' are the same file\n");
        // Checked after each case: opening the destination with truncation before comparing the
        // inodes would already have emptied the source.
        EXPECT_EQ(read_file(t / "a"), "original") << c.from << " -> " << c.to;
    }
    EXPECT_EQ(link_target(t / "soft"), "a");
    EXPECT_TRUE(same_inode(t / "a", t / "hard"));
}

// A copy whose data cannot all be written fails and leaves no destination
// that looks like a finished copy.
TEST_F(Copy, FailedWriteLeavesNoDestination)
{
    // 1 MiB is well past the 64 KiB limit, so the write fails after the first part of the data is
    // already in the destination.
    write_file(t / "big", pattern(1 << 20), 0644);
    write_file(t / "old", "previous content");
    chmod(t.path.c_str(), 0777);
    chown_tree(t.path, NOBODY);
    // Fresh and existing destinations alike, in a child whose files may not
    // grow past 64 KiB.
    for (const char *name : {"new", "old"}) {
        const std::string to = t / name;
        const auto child = run_as_nobody([&] {
            // The default action of SIGXFSZ ends the process. With the signal ignored, the write
            // fails with EFBIG and the copier can deal with it.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {64 << 10, 64 << 10};
            setrlimit(RLIMIT_FSIZE, &limit);
            // The status is reversed compared with the other children: 0 means that the copy
            // failed as it should.
            return file_copy_path((t / "big").c_str(), to.c_str(), COPY_PRESERVE) == -1 ? 0 : 1;
        });
        EXPECT_EQ(child.status, 0) << name;
        EXPECT_EQ(child.err, "pelmora: write error: " + error_text(EFBIG) + "\n");
        // This holds for "old" too: its former content is already overwritten, so what is left
        // must not pass for either version.
        EXPECT_FALSE(exists(to)) << name;
    }
}

TEST_F(Copy, FailedReadLeavesNoDestination)
{
    write_file(t / "old", "previous content");
    // This file opens normally, but reading from its start fails with EIO since nothing is mapped
    // at address 0. The error thus comes after the copy has begun.
    const auto run = copy_path("/proc/self/mem", t / "old", COPY_PRESERVE);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, "pelmora: read error: " + error_text(EIO) + "\n");
    EXPECT_FALSE(exists(t / "old"));
}

TEST_F(Copy, Reflink)
{
    write_file(t / "src", "cloned data");
    write_file(t / "probe", "");
    const int in = open((t / "src").c_str(), O_RDONLY);
    const int out = open((t / "probe").c_str(), O_WRONLY);
    // Tries a clone on this file system first, as support depends on where the temporary directory
    // lies. The result decides which outcome is expected below.
    const bool clones = ioctl(out, FICLONE, in) == 0;
    // Taken at once, because the two close calls may change errno. It is used only when the clone
    // failed.
    const int clone_error = errno;
    close(in);
    close(out);

    // On its own this flag allows an ordinary copy when cloning fails, so it must succeed on
    // either kind of file system.
    auto run = copy_path(t / "src", t / "auto", COPY_REFLINK);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(read_file(t / "auto"), "cloned data");
    run = copy_path(t / "src", t / "always", COPY_REFLINK | COPY_REFLINK_ALWAYS);
    if (clones) {
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(read_file(t / "always"), "cloned data");
    } else {
        EXPECT_EQ(run.result, -1);
        EXPECT_EQ(run.err, "pelmora: failed to clone '" + (t / "always") + "' from '" +
                               (t / "src") + "': " + error_text(clone_error) + "\n");
        // A clone that is required and fails must not leave an empty file behind.
        EXPECT_FALSE(exists(t / "always"));
    }
}

// ---- Existing destinations ---------------------------------------------------------

TEST_F(Copy, InteractiveAsksBeforeOverwriting)
{
    write_file(t / "src", "new");
    write_file(t / "dst", "old");
    const std::string prompt = "pelmora: overwrite '" + (t / "dst") + "'? ";
    // Saying no is not an error: the result is 0 and the old content stays. The prompt goes to
    // standard error and has no newline.
    auto run = copy_path(t / "src", t / "dst", COPY_INTERACTIVE, "n\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, prompt);
    EXPECT_EQ(read_file(t / "dst"), "old");

    // The verbose line appears once the copy is really made, and on standard output, apart from
    // the prompt.
    run = copy_path(t / "src", t / "dst", COPY_INTERACTIVE | COPY_VERBOSE, "y\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, prompt);
    EXPECT_EQ(run.out, "'" + (t / "src") + "' -> '" + (t / "dst") + "'\n");
    EXPECT_EQ(read_file(t / "dst"), "new");

    // Nothing to ask about when the destination is new.
    run = copy_path(t / "src", t / "fresh", COPY_INTERACTIVE);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "");

    // Links in the way are asked about too.
    run = copy_path(t / "src", t / "dst", COPY_INTERACTIVE | COPY_MAKE_SYMLINK, "no\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, prompt);
    // After "no" this is still the regular file from the previous step, not a link.
    EXPECT_EQ(read_file(t / "dst"), "new");
}

TEST_F(Copy, NoClobberAndUpdate)
{
    write_file(t / "src", "new");
    write_file(t / "dst", "old");
    EXPECT_EQ(copy_path(t / "src", t / "dst", COPY_NO_CLOBBER).result, 0);
    EXPECT_EQ(read_file(t / "dst"), "old");

    auto set_mtime = [&](const std::string &path, time_t sec, long nsec) {
        // Sets access and modification time alike, which saves caring about the order of the two.
        const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // The source is at 1500000000 seconds and 7 nanoseconds. Only a destination strictly older is
    // replaced: 6 nanoseconds is, 7 and 8 are not.
    struct Case {
        time_t dst_sec;
        long dst_nsec;
        bool copied;
    } cases[] = {
        {2000000000, 0, false},  // newer
        {1500000000, 7, false},  // same
        {1500000000, 8, false},  // newer by a nanosecond
        {1500000000, 6, true},   // older by a nanosecond
        {1000000000, 0, true},   // older
    };
    for (const auto &c : cases) {
        // An earlier round may have copied over it, and writing sets the current time, so the file
        // is written again before its time is set.
        write_file(t / "dst", "old");
        set_mtime(t / "src", 1500000000, 7);
        set_mtime(t / "dst", c.dst_sec, c.dst_nsec);
        // A destination left alone counts as success as well, so the content has to show which of
        // the two happened.
        EXPECT_EQ(copy_path(t / "src", t / "dst", COPY_UPDATE).result, 0);
        EXPECT_EQ(read_file(t / "dst"), c.copied ? "new" : "old") << c.dst_sec << "." << c.dst_nsec;
    }

    // No-clobber still fills in a directory that exists.
    make_dir(t / "tree");
    write_file(t / "tree/kept", "source");
    write_file(t / "tree/added", "source");
    make_dir(t / "existing");
    write_file(t / "existing/kept", "destination");
    EXPECT_EQ(copy_path(t / "tree", t / "existing", COPY_RECURSIVE | COPY_NO_CLOBBER).result, 0);
    EXPECT_EQ(read_file(t / "existing/kept"), "destination");
    EXPECT_EQ(read_file(t / "existing/added"), "source");
}

TEST_F(Copy, ForceReplacesWhatCannotBeOpened)
{
    write_file(t / "src", "new");
    // A socket cannot be opened for writing.
    ASSERT_TRUE(make_socket(t / "dst"));
    // Opening a socket node for writing gives ENXIO. Without force the node has to stay.
    auto run = copy_path(t / "src", t / "dst", 0);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, failure("can't create", t / "dst", ENXIO));
    EXPECT_TRUE(S_ISSOCK(lstat_of(t / "dst").st_mode));

    // Force unlinks the node and tries again, so a regular file takes its place.
    run = copy_path(t / "src", t / "dst", COPY_FORCE);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(S_ISREG(lstat_of(t / "dst").st_mode));
    EXPECT_EQ(read_file(t / "dst"), "new");
}

// A link to nothing is not written through, force or not: that would make
// a file wherever it points.  Removing the destination first takes the
// link itself.
TEST_F(Copy, DanglingLinkNotWrittenThrough)
{
    write_file(t / "src", "new");
    ASSERT_EQ(symlink("missing", (t / "dst").c_str()), 0);
    for (const uint32_t flags : {0u, COPY_FORCE, COPY_PRESERVE}) {
        const auto run = copy_path(t / "src", t / "dst", flags);
        EXPECT_EQ(run.result, -1) << flags;
        EXPECT_EQ(run.err,
                  "pelmora: not writing through dangling symlink '" + (t / "dst") + "'\n")
            << flags;
        // Both ends are checked: the link keeps its text, and no file has appeared at the place it
        // names.
        EXPECT_EQ(link_target(t / "dst"), "missing");
        EXPECT_FALSE(exists(t / "missing"));
    }
    const auto run = copy_path(t / "src", t / "dst", COPY_REMOVE_FIRST);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(read_file(t / "dst"), "new");
    EXPECT_FALSE(exists(t / "missing"));
}

TEST_F(Copy, RemoveFirst)
{
    write_file(t / "src", "new");
    write_file(t / "dst", "old", 0444);
    // The second name keeps the old inode reachable, which shows whether the copier unlinked the
    // name or wrote into the file.
    ASSERT_EQ(link((t / "dst").c_str(), (t / "other-name").c_str()), 0);
    const auto run = copy_path(t / "src", t / "dst", COPY_REMOVE_FIRST | COPY_VERBOSE);
    EXPECT_EQ(run.result, 0);
    // The removal is announced before the copy, in the order in which the two take place.
    EXPECT_EQ(run.out, "removed '" + (t / "dst") + "'\n'" + (t / "src") + "' -> '" + (t / "dst") +
                           "'\n");
    EXPECT_EQ(read_file(t / "dst"), "new");
    // The mode is not the 0444 of the old file, since a new file was created in its place.
    EXPECT_EQ(mode_of(t / "dst"), 0644u);
    // The old file lives on under its other name, untouched.
    EXPECT_EQ(read_file(t / "other-name"), "old");
}

TEST_F(Copy, ReplaceDestinationDirectly)
{
    write_file(t / "there", "x");
    // The error field is the errno of the failed creation, handed to the function along with the
    // flags. It returns 1 when the destination is gone and creation can be tried again, 0 when the
    // user said no, and -1 after printing an error. If the removal fails in turn, the message
    // gives the original error, such as EACCES for "gone". A removal is announced for
    // remove-first, but not for force alone, even with the verbose flag.
    struct Case {
        std::string path;
        uint32_t flags;
        int error;
        std::string answers;
        int result;
        std::string out, err;
        bool remains;
    } cases[] = {
        {t / "there", 0, EACCES, "", -1, "",
         failure("can't create", t / "there", EACCES), true},
        {t / "there", COPY_INTERACTIVE, EEXIST, "n\n", 0, "",
         "pelmora: overwrite '" + (t / "there") + "'? ", true},
        {t / "gone", COPY_FORCE, ENOENT, "", -1, "",
         "pelmora: can't create '" + (t / "gone") + "': Path does not exist\n", false},
        {t / "gone", COPY_FORCE, EACCES, "", -1, "",
         failure("can't create", t / "gone", EACCES), false},
        {t / "there", COPY_FORCE | COPY_VERBOSE, EACCES, "", 1, "", "", false},
        {t / "there", COPY_REMOVE_FIRST | COPY_VERBOSE, EEXIST, "", 1,
         "removed '" + (t / "there") + "'\n", "", false},
        {t / "there", COPY_INTERACTIVE, EEXIST, "y\n", 1, "",
         "pelmora: overwrite '" + (t / "there") + "'? ", false},
    };
    for (const auto &c : cases) {
        // Several cases remove this file, so each round starts with a new one.
        write_file(t / "there", "x");
        int result = -2;
        std::string err;
        std::string out;
        with_stdin(c.answers, [&] {
            out = capture_fd(STDOUT_FILENO, [&] {
                err = run_capturing([&] {
                          result = file_copy_replace_destination(c.path.c_str(), c.flags, c.error);
                      }).err;
            });
        });
        EXPECT_EQ(result, c.result) << c.path << " flags " << c.flags;
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(exists(c.path), c.remains) << c.path << " flags " << c.flags;
    }
}

// ---- Link modes --------------------------------------------------------------------

TEST_F(Copy, LinksInsteadOfCopies)
{
    write_file(t / "src", "S");
    EXPECT_EQ(copy_path(t / "src", t / "hard", COPY_MAKE_HARDLINK).result, 0);
    EXPECT_TRUE(same_inode(t / "src", t / "hard"));
    EXPECT_EQ(copy_path(t / "src", t / "soft", COPY_MAKE_SYMLINK).result, 0);
    // The link holds the source path exactly as it was given.
    EXPECT_EQ(link_target(t / "soft"), t / "src");

    // A missing source still makes a symbolic link.
    EXPECT_EQ(copy_path(t / "missing", t / "dangling", COPY_MAKE_SYMLINK).result, 0);
    EXPECT_EQ(link_target(t / "dangling"), t / "missing");
    // A hard link needs an existing file. The message names the destination, though it is the
    // source that is missing.
    auto run = copy_path(t / "missing", t / "no-hard", COPY_MAKE_HARDLINK);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, failure("can't create", t / "no-hard", ENOENT));

    write_file(t / "busy", "B");
    // Unlike a copied symbolic link, a requested hard link does not replace an existing file
    // unless force is given.
    run = copy_path(t / "src", t / "busy", COPY_MAKE_HARDLINK);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, failure("can't create", t / "busy", EEXIST));
    EXPECT_EQ(read_file(t / "busy"), "B");
    EXPECT_EQ(copy_path(t / "src", t / "busy", COPY_MAKE_HARDLINK | COPY_FORCE).result, 0);
    EXPECT_TRUE(same_inode(t / "src", t / "busy"));
}

// ---- Inode table -------------------------------------------------------------------

TEST_F(Copy, InodeTable)
{
    // Filled in by hand, without real files: device, inode number and file type are what the
    // lookups below vary.
    struct stat file = {}, dir = {}, other = {};
    file.st_ino = 1000;
    file.st_dev = 5;
    file.st_mode = S_IFREG;
    dir = file;
    dir.st_mode = S_IFDIR;
    other = file;
    other.st_dev = 6;

    EXPECT_EQ(file_inode_table_find(&file), nullptr);
    file_inode_table_add(&file, "first/name");
    ASSERT_NE(file_inode_table_find(&file), nullptr);
    EXPECT_STREQ(file_inode_table_find(&file), "first/name");
    // Same device and number but another file type, so the entry must not match.
    EXPECT_EQ(file_inode_table_find(&dir), nullptr);
    EXPECT_EQ(file_inode_table_find(&other), nullptr);
    // A null name records the inode without a path. It is found as an empty string, so a null
    // result still means that the inode is unknown.
    file_inode_table_add(&dir, nullptr);
    EXPECT_STREQ(file_inode_table_find(&dir), "");

    // Same bucket (inode + 311), newest first.
    struct stat neighbour = file;
    // 1000 % 311 and 1311 % 311 are both 67, so the two entries share a bucket and a lookup must
    // compare the numbers themselves.
    neighbour.st_ino = 1000 + INODE_TABLE_BUCKETS;
    file_inode_table_add(&neighbour, "neighbour");
    EXPECT_STREQ(file_inode_table_find(&neighbour), "neighbour");
    EXPECT_STREQ(file_inode_table_find(&file), "first/name");
    // Adding an inode again does not fail; the lookup then gives the later name.
    file_inode_table_add(&file, "second");
    EXPECT_STREQ(file_inode_table_find(&file), "second");

    // Large 64-bit numbers are kept whole.
    struct stat big = file;
    big.st_ino = ino_t(0x1234567890ull);
    file_inode_table_add(&big, "big");
    struct stat truncated = file;
    // These are the low 32 bits of the number above. A table that cut inode numbers to 32 bits
    // would confuse the two files.
    truncated.st_ino = ino_t(0x34567890ull);
    EXPECT_STREQ(file_inode_table_find(&big), "big");
    EXPECT_EQ(file_inode_table_find(&truncated), nullptr);

    file_inode_table_clear();
    EXPECT_EQ(file_inode_table_find(&file), nullptr);
}

}  // namespace
