// Tree walk, recursive removal with rm's prompts, directory creation and
// the small directory helpers, on trees built in temporary directories.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/treewalk.h"
#include "support.h"
#include "tree_fixture.h"

using namespace tree_fixture;
using unit_support::capture_fd;
using unit_support::run_capturing;

namespace {

// Builds small trees in temporary directories, runs the walk, removal, listing and creation
// functions on them, and compares the result code, the captured output and what is left on disk.
// The walk tests mostly pass a Recorder as user data; its callbacks note each visit and can make a
// chosen path fail or be skipped. Removal and creation go through wrappers that catch standard
// output and standard error apart, so messages are compared to the byte. The order of directory
// entries is not fixed, so visits and lines are compared as sets or by relative position. Where
// permissions must bite, the call runs through run_as_nobody, since root passes them.
std::string error_text(int e) { return strerror(e); }

// ---- Tree walk ---------------------------------------------------------------------

struct Visit {
    char kind;  // 'F' file callback, 'D' directory callback
    std::string path;
    // 0 for the start path, one more for each directory below it: d1/b in a walk from the top has
    // depth 2.
    uint32_t depth;
    mode_t type;
};

// Handed to path_walk_tree as user data, so it must outlive the walk. Tests fill it by position:
// base, visits, skip, fail. Left empty, skip and fail match nothing, because the start path is
// recorded as "." and not as an empty string.
struct Recorder {
    std::string base;  // stripped from recorded paths
    std::vector<Visit> visits;
    std::string skip;           // directory whose callback answers 2
    std::string fail;           // path whose callback answers 0
};

// Paths relative to the start path ("." for itself).
std::string relative(const Recorder &r, const char *path)
{
    const std::string p = path;
    if (p == r.base)
        return ".";
    // The comparison takes in the slash after the base, so with base /tmp/x the path /tmp/x2/a is
    // not mistaken for one below it.
    if (p.compare(0, r.base.size() + 1, r.base + "/") == 0)
        return p.substr(r.base.size() + 1);
    return p;
}

// Shared by both callbacks. The answer steers the walk: 1 goes on, 0 reports a failure, and 2 from
// a directory callback keeps the walk out of that directory without counting as a failure.
int record(TreeWalk *walk, const char *path, const struct stat *st, char kind)
{
    auto *r = static_cast<Recorder *>(walk->user_data);
    const std::string rel = relative(*r, path);
    // Recorded before the failure check, so a path whose callback answers 0 still shows among the
    // visits.
    r->visits.push_back({kind, rel, walk->depth, mode_t(st->st_mode & S_IFMT)});
    if (rel == r->fail) {
        // The walk's warning about a refused directory quotes errno, so it must be set before 0 is
        // returned.
        errno = EACCES;
        return 0;
    }
    return kind == 'D' && rel == r->skip ? 2 : 1;
}

int record_file(TreeWalk *walk, const char *path, const struct stat *st)
{
    return record(walk, path, st, 'F');
}

int record_dir(TreeWalk *walk, const char *path, const struct stat *st)
{
    return record(walk, path, st, 'D');
}

// t/ a  d1/ b  d1/d2/ c  link-to-a  link-to-d1
void build_walk_tree(const TempDir &t)
{
    write_file(t / "a", "a");
    make_dir(t / "d1");
    write_file(t / "d1/b", "b");
    make_dir(t / "d1/d2");
    write_file(t / "d1/d2/c", "c");
    // Both targets are relative and resolve from the directory that holds the links, so they lead
    // to a and d1 of this tree.
    ASSERT_EQ(symlink("a", (t / "la").c_str()), 0);
    ASSERT_EQ(symlink("d1", (t / "ld").c_str()), 0);
}

// Gives the index of the first matching visit, or SIZE_MAX if there is none. SIZE_MAX is greater
// than any real index, so an order check proves something only when both visits took place, and
// the result is usable as an index only then.
size_t position(const Recorder &r, char kind, const std::string &path)
{
    for (size_t i = 0; i < r.visits.size(); i++)
        if (r.visits[i].kind == kind && r.visits[i].path == path)
            return i;
    return SIZE_MAX;
}

// Turns each visit into a string such as "F d1/b 2" and drops the order, which depends on how the
// file system lists entries. Equal visits fall together, so a repeated one does not show here.
std::set<std::string> visited(const Recorder &r)
{
    std::set<std::string> s;
    for (const Visit &v : r.visits)
        s.insert(std::string(1, v.kind) + " " + v.path + " " + std::to_string(v.depth));
    return s;
}

TEST(TreeWalk, VisitsEveryPathWithDepthsDirectoriesFirst)
{
    TempDir t;
    build_walk_tree(t);
    Recorder r{t.path, {}, {}, {}};
    EXPECT_EQ(path_walk_tree(t.path.c_str(), WALK_RECURSE, record_file, record_dir, &r), 1);
    EXPECT_EQ(visited(r), (std::set<std::string>{"D . 0", "F a 1", "D d1 1", "F d1/b 2",
                                                  "D d1/d2 2", "F d1/d2/c 3", "F la 1",
                                                  "F ld 1"}));
    // The set above ignores order; these checks pin the only order promised here, a directory
    // ahead of what it holds.
    EXPECT_LT(position(r, 'D', "d1"), position(r, 'F', "d1/b"));
    EXPECT_LT(position(r, 'D', "d1"), position(r, 'D', "d1/d2"));
    EXPECT_LT(position(r, 'D', "d1/d2"), position(r, 'F', "d1/d2/c"));
    // Links are not followed: both reach the file callback as links.
    EXPECT_EQ(r.visits[position(r, 'F', "la")].type, mode_t(S_IFLNK));
    EXPECT_EQ(r.visits[position(r, 'F', "ld")].type, mode_t(S_IFLNK));
}

TEST(TreeWalk, DirectoriesAfterTheirContents)
{
    TempDir t;
    build_walk_tree(t);
    Recorder r{t.path, {}, {}, {}};
    // With WALK_DIR_AFTER the directory callback waits until the contents are done. Callbacks that
    // remove directories need this order, as rmdir takes only empty ones.
    EXPECT_EQ(path_walk_tree(t.path.c_str(), WALK_RECURSE | WALK_DIR_AFTER, record_file,
                             record_dir, &r),
              1);
    EXPECT_GT(position(r, 'D', "d1"), position(r, 'F', "d1/b"));
    EXPECT_GT(position(r, 'D', "d1"), position(r, 'D', "d1/d2"));
    EXPECT_GT(position(r, 'D', "d1/d2"), position(r, 'F', "d1/d2/c"));
    EXPECT_EQ(r.visits.back().depth, 0u);  // the start directory comes last
}

TEST(TreeWalk, SkippedDirectoryCountsAsSuccess)
{
    TempDir t;
    build_walk_tree(t);
    Recorder r{t.path, {}, "d1", {}};
    EXPECT_EQ(path_walk_tree(t.path.c_str(), WALK_RECURSE, record_file, record_dir, &r), 1);
    // The callback for d1 itself ran; its answer of 2 left out everything below, down to d1/d2,
    // while the sibling a was still visited.
    EXPECT_NE(position(r, 'D', "d1"), SIZE_MAX);
    EXPECT_EQ(position(r, 'F', "d1/b"), SIZE_MAX);
    EXPECT_EQ(position(r, 'D', "d1/d2"), SIZE_MAX);
    EXPECT_NE(position(r, 'F', "a"), SIZE_MAX);
}

TEST(TreeWalk, FailuresAreWarnedAndTheRestIsStillWalked)
{
    TempDir t;
    build_walk_tree(t);
    for (const char *failing : {"a", "d1"}) {
        Recorder r{t.path, {}, {}, failing};
        int result = -1;
        const auto out = run_capturing([&] {
            result = path_walk_tree(t.path.c_str(), WALK_RECURSE, record_file, record_dir, &r);
        });
        EXPECT_EQ(result, 0) << failing;
        if (std::string(failing) == "d1") {
            // A directory refused before its contents: warned, not entered.
            EXPECT_EQ(out.err, "pelmora: " + (t / "d1") + ": " + error_text(EACCES) + "\n");
            EXPECT_EQ(position(r, 'F', "d1/b"), SIZE_MAX);
        } else {
            EXPECT_EQ(out.err, "");  // a file callback speaks for itself
        }
        // la is a sibling of both failing paths, so seeing it in either round shows that a failure
        // turns the result to 0 without ending the walk.
        EXPECT_NE(position(r, 'F', "la"), SIZE_MAX) << failing;
    }
    // The same failure after the contents.
    Recorder r{t.path, {}, {}, "d1"};
    const auto out = run_capturing([&] {
        EXPECT_EQ(path_walk_tree(t.path.c_str(), WALK_RECURSE | WALK_DIR_AFTER, record_file,
                                 record_dir, &r),
                  0);
    });
    EXPECT_EQ(out.err, "pelmora: " + (t / "d1") + ": " + error_text(EACCES) + "\n");
    // With the contents first, d1/b has been visited by the time d1 is refused, unlike in the loop
    // above.
    EXPECT_NE(position(r, 'F', "d1/b"), SIZE_MAX);
}

TEST(TreeWalk, FollowingLinks)
{
    TempDir t;
    build_walk_tree(t);
    // The start path as a link to a directory: followed only when asked.
    const std::string start = t / "ld";
    for (uint32_t flags : {0u, unsigned(WALK_FOLLOW_TOP)}) {
        Recorder r{start, {}, {}, {}};
        EXPECT_EQ(path_walk_tree(start.c_str(), WALK_RECURSE | flags, record_file, record_dir, &r),
                  1);
        if (flags) {
            // Paths below a followed link keep the link's name: the file is reached as ld/b, which
            // relative() shortens to b because ld is the base.
            EXPECT_EQ(visited(r), (std::set<std::string>{"D . 0", "F b 1", "D d2 1",
                                                          "F d2/c 2"}));
        } else {
            // Not followed, the link is no directory, so WALK_RECURSE has nothing to enter and the
            // file callback gets it at depth 0.
            EXPECT_EQ(visited(r), (std::set<std::string>{"F . 0"}));
        }
    }
    // Inside the tree only WALK_FOLLOW_ALL follows.
    Recorder top{t.path, {}, {}, {}};
    EXPECT_EQ(path_walk_tree(t.path.c_str(), WALK_RECURSE | WALK_FOLLOW_TOP, record_file,
                             record_dir, &top),
              1);
    EXPECT_EQ(position(top, 'F', "ld/b"), SIZE_MAX);
    Recorder all{t.path, {}, {}, {}};
    EXPECT_EQ(path_walk_tree(t.path.c_str(), WALK_RECURSE | WALK_FOLLOW_ALL, record_file,
                             record_dir, &all),
              1);
    EXPECT_NE(position(all, 'F', "ld/b"), SIZE_MAX);
    EXPECT_NE(position(all, 'F', "ld/d2/c"), SIZE_MAX);
    // With links followed, the callback's stat describes the target: la now shows as a regular
    // file, where an unfollowed walk gives S_IFLNK.
    EXPECT_EQ(all.visits[position(all, 'F', "la")].type, mode_t(S_IFREG));
}

TEST(TreeWalk, DanglingLinks)
{
    TempDir t;
    ASSERT_EQ(symlink("nowhere", (t / "dangling").c_str()), 0);
    const std::string path = t / "dangling";

    Recorder r{t.path, {}, {}, {}};
    auto out = run_capturing([&] {
        // Following fails because the target is missing. WALK_DANGLING_TO_FILE then hands the link
        // itself to the file callback, with S_IFLNK as its type, and the walk counts as a success.
        EXPECT_EQ(path_walk_tree(path.c_str(), WALK_FOLLOW_ALL | WALK_DANGLING_TO_FILE,
                                 record_file, record_dir, &r),
                  1);
    });
    EXPECT_EQ(out.err, "");
    ASSERT_EQ(r.visits.size(), 1u);
    EXPECT_EQ(r.visits[0].type, mode_t(S_IFLNK));

    Recorder r2{t.path, {}, {}, {}};
    out = run_capturing([&] {
        // Without that flag the failed lookup is an error: a warning, result 0 and no callback at
        // all.
        EXPECT_EQ(path_walk_tree(path.c_str(), WALK_FOLLOW_ALL, record_file, record_dir, &r2), 0);
    });
    EXPECT_EQ(out.err, "pelmora: " + path + ": " + error_text(ENOENT) + "\n");
    EXPECT_TRUE(r2.visits.empty());

    // Quiet: the same failure, no message.
    out = run_capturing([&] {
        EXPECT_EQ(path_walk_tree(path.c_str(), WALK_FOLLOW_ALL | WALK_QUIET, nullptr, nullptr,
                                 nullptr),
                  0);
    });
    EXPECT_EQ(out.err, "");
}

TEST(TreeWalk, WithoutRecursionAndWithoutCallbacks)
{
    TempDir t;
    build_walk_tree(t);
    Recorder r{t.path, {}, {}, {}};
    // Without WALK_RECURSE a directory is still visited, but its entries are not.
    EXPECT_EQ(path_walk_tree(t.path.c_str(), 0, record_file, record_dir, &r), 1);
    EXPECT_EQ(visited(r), (std::set<std::string>{"D . 0"}));

    // A null callback counts as success for the paths it would have seen; a start path that can't
    // be looked up still fails, as the next call shows.
    EXPECT_EQ(path_walk_tree(t.path.c_str(), WALK_RECURSE, nullptr, nullptr, nullptr), 1);
    const auto out = run_capturing([&] {
        EXPECT_EQ(path_walk_tree((t / "missing").c_str(), WALK_RECURSE, nullptr, nullptr, nullptr),
                  0);
    });
    EXPECT_EQ(out.err, "pelmora: " + (t / "missing") + ": " + error_text(ENOENT) + "\n");
    // Called with a null walk and a null stat, so it has to answer without reading either.
    EXPECT_EQ(callback_always_true(nullptr, "x", nullptr), 1);
}

TEST(TreeWalk, CallbacksMayRemoveWhatTheyVisit)
{
    TempDir t;
    build_walk_tree(t);
    auto remove_file = [](TreeWalk *, const char *path, const struct stat *) {
        return unlink(path) == 0 ? 1 : 0;
    };
    auto remove_dir = [](TreeWalk *, const char *path, const struct stat *) {
        return rmdir(path) == 0 ? 1 : 0;
    };
    // Each directory is empty when its callback runs, so rmdir succeeds all the way up to the
    // start directory. The walk must not need a path again once its callback has returned.
    EXPECT_EQ(path_walk_tree(t.path.c_str(), WALK_RECURSE | WALK_DIR_AFTER, remove_file,
                             remove_dir, nullptr),
              1);
    EXPECT_FALSE(exists(t.path));
    ASSERT_EQ(mkdir(t.path.c_str(), 0700), 0);  // for the fixture's cleanup
}

// The walk holds few descriptors whatever the depth; coming back up out of
// a directory reached through a followed link (where ".." leads elsewhere)
// it finds the directories above by their names.  Callbacks get the
// directory and name to act through.
TEST(TreeWalk, DeepTreesThroughAFollowedLinkWithFewDescriptors)
{
    TempDir t;
    std::string upper = t / "t", lower = t / "o";
    make_dir(upper);
    make_dir(lower);
    // Two chains of 40 levels: t/a/a/... with a file f at each level, and o/b/b/... with none
    // until the leaf at its end.
    for (int i = 0; i < 40; i++) {
        upper += "/a";
        lower += "/b";
        make_dir(upper);
        make_dir(lower);
        write_file(upper + "/f", "u");
    }
    write_file(lower + "/leaf", "l");
    // The link sits at the bottom of the first chain, so the walk runs through 82 directories in
    // one line. Coming back up out of o, \"..\" is the temporary directory and not the deepest a.
    ASSERT_EQ(symlink((t / "o").c_str(), (upper + "/s").c_str()), 0);

    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    // 24 descriptors are far fewer than the 82 nested directories, so a walk that held one open
    // for each level would run out. Only the soft limit is lowered, so it can be raised again
    // afterwards.
    struct rlimit few = {24, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    struct Count {
        int files = 0, dirs = 0, through_descriptor = 0;
    } count;
    auto on_file = [](TreeWalk *walk, const char *, const struct stat *st) {
        auto *c = static_cast<Count *>(walk->user_data);
        c->files++;
        struct stat again;
        // Looks the entry up again through dir_fd and name. The same inode means that dir_fd is
        // open on the directory that really holds the file, even after the walk has closed and
        // reopened directories on its way.
        if (fstatat(walk->dir_fd, walk->name, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
            again.st_ino == st->st_ino)
            c->through_descriptor++;
        return 1;
    };
    auto on_dir = [](TreeWalk *walk, const char *, const struct stat *) {
        static_cast<Count *>(walk->user_data)->dirs++;
        return 1;
    };
    const auto out = run_capturing([&] {
        EXPECT_EQ(path_walk_tree((t / "t").c_str(), WALK_RECURSE | WALK_FOLLOW_ALL, on_file,
                                 on_dir, &count),
                  1);
    });
    // Restored before the checks, as the limit holds for the whole process and would reach the
    // tests that follow.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(out.err, "");
    // 40 files named f and one leaf.
    EXPECT_EQ(count.files, 41);
    EXPECT_EQ(count.through_descriptor, 41);
    // The start directory t and its 40 levels, then the link s, which counts as the directory it
    // leads to, and the 40 levels of o.
    EXPECT_EQ(count.dirs, 1 + 40 + 1 + 40);
}

TEST(TreeWalk, ADirectoryInsideItselfIsNotEnteredAgain)
{
    TempDir t;
    make_dir(t / "d");
    // up leads from d back to the start directory, so following it without a check would go round
    // for ever.
    ASSERT_EQ(symlink("..", (t / "d/up").c_str()), 0);
    int dirs = 0;
    const auto out = run_capturing([&] {
        EXPECT_EQ(path_walk_tree(t.path.c_str(), WALK_RECURSE | WALK_FOLLOW_ALL, nullptr,
                                 [](TreeWalk *walk, const char *, const struct stat *) {
                                     ++*static_cast<int *>(walk->user_data);
                                     return 1;
                                 },
                                 &dirs),
                  0);
    });
    EXPECT_EQ(out.err, "pelmora: " + (t / "d/up") + ": " + error_text(ELOOP) + "\n");
    // The start directory, d and d/up. The callback still runs for d/up; only entering it is
    // refused, with ELOOP, and that makes the result 0.
    EXPECT_EQ(dirs, 3);
}

TEST(TreeWalk, TypesFromTheDirectoryEntries)
{
    TempDir t;
    build_walk_tree(t);
    Recorder r{t.path, {}, {}, {}};
    EXPECT_EQ(path_walk_tree(t.path.c_str(), WALK_RECURSE | WALK_TYPE_ONLY, record_file,
                             record_dir, &r),
              1);
    Recorder full{t.path, {}, {}, {}};
    EXPECT_EQ(path_walk_tree(t.path.c_str(), WALK_RECURSE, record_file, record_dir, &full), 1);
    EXPECT_EQ(visited(r), visited(full));
    // Compares by index, which relies on both walks listing the unchanged tree in the same order.
    // The sets above have already shown that they hold the same visits.
    for (size_t i = 0; i < r.visits.size(); i++)
        EXPECT_EQ(r.visits[i].type, full.visits[i].type) << r.visits[i].path;
}

// ---- Small helpers -----------------------------------------------------------------

TEST(DirHelpers, CheckDirectory)
{
    TempDir t;
    build_walk_tree(t);
    EXPECT_EQ(path_check_directory(t.path.c_str(), false), 1);
    EXPECT_EQ(path_check_directory((t / "d1").c_str(), false), 1);
    EXPECT_EQ(path_check_directory((t / "a").c_str(), true), 0);
    // The second argument says whether a link is followed: ld leads to a directory and passes with
    // true, but is only a link with false. A plain file and a missing path both give 0.
    EXPECT_EQ(path_check_directory((t / "ld").c_str(), true), 1);
    EXPECT_EQ(path_check_directory((t / "ld").c_str(), false), 0);
    EXPECT_EQ(path_check_directory((t / "missing").c_str(), true), 0);
}

TEST(DirHelpers, ForeachEntryAndReadNames)
{
    TempDir t;
    build_walk_tree(t);
    std::multiset<std::string> seen;
    EXPECT_EQ(dir_foreach_entry(
                  t.path.c_str(),
                  [](const char *dir, struct dirent *entry, void *user) {
                      static_cast<std::multiset<std::string> *>(user)->insert(entry->d_name);
                      return std::string(dir).empty() ? 1 : 0;  // ignored
                  },
                  &seen),
              0);
    // The callback gets \".\" and \"..\" too, so one that acts on entries has to pass over them
    // itself. dir_read_names below leaves them out.
    EXPECT_EQ(seen, (std::multiset<std::string>{".", "..", "a", "d1", "la", "ld"}));

    const auto out = run_capturing([&] {
        // A directory that can't be opened gives -1 and no message, so reporting it is left to the
        // caller.
        EXPECT_EQ(dir_foreach_entry((t / "missing").c_str(),
                                    [](const char *, struct dirent *, void *) { return 0; },
                                    nullptr),
                  -1);
    });
    EXPECT_EQ(out.err, "");

    const int fd = open(t.path.c_str(), O_RDONLY | O_DIRECTORY);
    // Text already in the string must survive: names are appended behind it, each ended by a NUL,
    // so the list can be built up over several calls.
    std::string names = "keep";
    names.push_back('\0');
    ASSERT_EQ(dir_read_names(fd, &names), 0);
    std::multiset<std::string> listed;
    // Steps from one name to the next by its length and the NUL behind it; strlen stays inside the
    // string because the last name has its NUL as well.
    for (const char *p = names.data(); p < names.data() + names.size(); p += strlen(p) + 1)
        listed.insert(p);
    EXPECT_EQ(listed, (std::multiset<std::string>{"keep", "a", "d1", "la", "ld"}));
    // fd stays open and usable for a second reading.
    std::string again;
    ASSERT_EQ(dir_read_names(fd, &again), 0);
    // One NUL for each of a, d1, la and ld: the second reading starts from the first entry again,
    // though the first went through to the end.
    EXPECT_EQ(std::count(again.begin(), again.end(), '\0'), 4);
    EXPECT_EQ(close(fd), 0);
}

// ---- Removal -----------------------------------------------------------------------

struct RemoveRun {
    int result;
    std::string out;
    std::string err;
};

// Removes with standard input from answers (no terminal, so no prompts
// unless interactive).
RemoveRun remove_path(const std::string &path, uint32_t flags, const std::string &answers = "")
{
    // -2 is neither of the results the tests expect, 0 and -1, so a removal that never ran can't
    // pass for one that did.
    RemoveRun run{-2, {}, {}};
    with_stdin(answers, [&] {
        run.out = capture_fd(STDOUT_FILENO, [&] {
            // Prompts and errors both go to standard error, the lines of REMOVE_VERBOSE to
            // standard output. Catching the two apart lets a test compare each exactly.
            run.err = run_capturing([&] {
                          run.result = path_remove_with_prompts(path.c_str(), flags);
                      }).err;
        });
    });
    return run;
}

// Splits at newlines and keeps repeated lines, since a message printed twice should show. Text
// after the last newline is dropped: \"a\\nb\" gives only \"a\".
std::multiset<std::string> lines_of(const std::string &text)
{
    std::multiset<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.insert(text.substr(start, end - start));
    return lines;
}

// Entries of /proc/self/fd are named by number, so skipping names with a leading dot leaves the
// descriptors. The one opendir holds is counted as well; that cancels out when two counts are
// compared.
int open_descriptors()
{
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d))
        count += e->d_name[0] != '.';
    closedir(d);
    return count;
}

TEST(Remove, FilesAndMissingPaths)
{
    TempDir t;
    write_file(t / "f", "x");
    auto run = remove_path(t / "f", REMOVE_VERBOSE);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "removed '" + (t / "f") + "'\n");
    EXPECT_FALSE(exists(t / "f"));

    // With REMOVE_FORCE a path that is already gone is a silent success; without it the same call
    // fails and says so.
    run = remove_path(t / "f", REMOVE_FORCE);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "");
    run = remove_path(t / "f", 0);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, "pelmora: can't remove '" + (t / "f") + "': " + error_text(ENOENT) + "\n");

    // A symbolic link goes, its target stays.
    write_file(t / "target", "kept");
    ASSERT_EQ(symlink("target", (t / "link").c_str()), 0);
    EXPECT_EQ(remove_path(t / "link", 0).result, 0);
    EXPECT_FALSE(exists(t / "link"));
    EXPECT_EQ(read_file(t / "target"), "kept");
}

TEST(Remove, DirectoryNeedsRecursion)
{
    TempDir t;
    make_dir(t / "d");
    write_file(t / "d/f", "x");
    // REMOVE_FORCE does not stand in for REMOVE_RECURSIVE, nor does it silence this error.
    auto run = remove_path(t / "d", REMOVE_FORCE);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, "pelmora: '" + (t / "d") + "' is a directory\n");
    EXPECT_TRUE(exists(t / "d/f"));

    run = remove_path(t / "d", REMOVE_RECURSIVE | REMOVE_VERBOSE);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "");
    // With a single entry the order is certain: the contents go first, then the directory.
    EXPECT_EQ(run.out, "removed '" + (t / "d/f") + "'\nremoved directory: '" + (t / "d") + "'\n");
    EXPECT_FALSE(exists(t / "d"));
}

TEST(Remove, TreeWithReadOnlyPartsAndLinksLeadingOut)
{
    TempDir outside;
    write_file(outside / "precious", "data");
    make_dir(outside / "dir");
    write_file(outside / "dir/inner", "more");

    TempDir t;
    const std::string top = t / "top";
    make_dir(top);
    make_dir(top + "/ro", 0755);
    write_file(top + "/ro/file", "x", 0444);
    make_dir(top + "/ro/closed", 0755);
    write_file(top + "/ro/closed/deep", "y", 0400);
    // The modes are taken away only once the files exist, as making them needs write and search
    // permission on their directories.
    chmod((top + "/ro/closed").c_str(), 0);
    chmod((top + "/ro").c_str(), 0555);
    ASSERT_EQ(symlink((outside / "dir").c_str(), (top + "/to-dir").c_str()), 0);
    ASSERT_EQ(symlink((outside / "precious").c_str(), (top + "/to-file").c_str()), 0);
    ASSERT_EQ(symlink((outside.path + "/dir/").c_str(), (top + "/ro-slash").c_str()), 0);
    ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0600), 0);

    // Root can list and empty the closed directories as they are. Other users can't, so for them
    // the modes are opened first and the run checks the read-only files, the links and the fifo.
    if (running_as_root()) {
        const auto run = remove_path(top, REMOVE_RECURSIVE);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(exists(top));
    } else {
        chmod((top + "/ro/closed").c_str(), 0755);
        chmod((top + "/ro").c_str(), 0755);
        EXPECT_EQ(remove_path(top, REMOVE_RECURSIVE | REMOVE_FORCE).result, 0);
    }
    // The links were removed as links: a removal that followed them would have emptied the other
    // tree.
    EXPECT_EQ(read_file(outside / "precious"), "data");
    EXPECT_EQ(read_file(outside / "dir/inner"), "more");
}

// Builds top/d/d/.../d (depth levels, a file every 100 levels) without
// ever naming a long path, owned by owner.
void build_deep_tree(const std::string &top, int depth, uid_t owner)
{
    make_dir(top);
    lchown(top.c_str(), owner, owner);
    int level = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(level, 0);
    for (int i = 0; i < depth; i++) {
        // Each call names one component relative to the open directory, so the path length limit
        // never comes into play.
        ASSERT_EQ(mkdirat(level, "d", 0755), 0);
        fchownat(level, "d", owner, owner, AT_SYMLINK_NOFOLLOW);
        // Puts a file at levels 0, 100, 200 and so on: 6 files for a depth of 600, 21 for 2100.
        if (i % 100 == 0) {
            close(openat(level, "f", O_WRONLY | O_CREAT, 0644));
            fchownat(level, "f", owner, owner, AT_SYMLINK_NOFOLLOW);
        }
        // The next level has to be opened through the current one before that is closed. No more
        // than two of these descriptors are open at once, however deep the tree.
        const int next = openat(level, "d", O_RDONLY | O_DIRECTORY);
        close(level);
        ASSERT_GE(next, 0);
        level = next;
    }
    close(level);
}

// Each level adds the two characters \"/d\", so 2100 levels make 4200 on their own, past the 4096
// of PATH_MAX on Linux. The removal therefore can't hand full paths to the system. Equal
// descriptor counts before and after show that it closes what it opens on the way.
TEST(Remove, DeepTreeLongerThanAPath)
{
    TempDir t;
    // 2100 levels: the full path is longer than PATH_MAX.
    build_deep_tree(t / "deep", 2100, getuid());
    const int before = open_descriptors();
    const auto run = remove_path(t / "deep", REMOVE_RECURSIVE);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(exists(t / "deep"));
    EXPECT_EQ(open_descriptors(), before);
}

TEST(Remove, DeepTreeUnderALowDescriptorLimit)
{
    TempDir t;
    // Removing top needs write permission on the directory that holds it, so the temporary
    // directory changes hands along with the tree.
    chmod(t.path.c_str(), 0755);
    lchown(t.path.c_str(), NOBODY, NOBODY);
    const std::string top = t / "deep";
    // Only root may give files away; any other user keeps the tree and removes it as its owner.
    build_deep_tree(top, 600, running_as_root() ? NOBODY : getuid());
    const auto child = run_as_nobody([&] {
        // 16 descriptors against 600 levels, so the removal can't keep one open for each. The
        // limit is set within the child and needs no restoring here.
        struct rlimit limit = {16, 16};
        setrlimit(RLIMIT_NOFILE, &limit);
        return path_remove_with_prompts(top.c_str(), REMOVE_RECURSIVE) == 0 ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err, "");
    EXPECT_FALSE(exists(top));
}

TEST(Remove, UnremovableEntryKeepsItsDirectory)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to hand the tree to another user";
    TempDir t;
    chmod(t.path.c_str(), 0755);
    const std::string top = t / "top";
    make_dir(top);
    write_file(top + "/gone", "x");
    make_dir(top + "/ro");
    // Unlinking needs write permission on the directory, not on the file: it is the 0555 of ro
    // that holds stuck in place.
    write_file(top + "/ro/stuck", "x");
    // An empty directory can go although it can't be read, because rmdir needs only write
    // permission on its parent. Its neighbour with a file inside can be neither listed nor
    // removed.
    make_dir(top + "/unreadable-empty");
    make_dir(top + "/unreadable-full");
    write_file(top + "/unreadable-full/x", "x");
    chown_tree(t.path, NOBODY);
    chmod((top + "/ro").c_str(), 0555);
    chmod((top + "/unreadable-empty").c_str(), 0);
    chmod((top + "/unreadable-full").c_str(), 0);

    const auto child = run_as_nobody([&] {
        return path_remove_with_prompts(top.c_str(),
                                        REMOVE_RECURSIVE | REMOVE_FORCE | REMOVE_VERBOSE) == 0
                   ? 0
                   : 1;
    });
    EXPECT_EQ(child.status, 1);
    // Lines come in directory order; compare them as sets.
    EXPECT_EQ(lines_of(child.out),
              (std::multiset<std::string>{"removed '" + top + "/gone'",
                                          "removed directory: '" + top + "/unreadable-empty'"}));
    // ro and top stay as well, since they are not empty, but add no line of their own: only the
    // entries that caused the failure are named.
    EXPECT_EQ(lines_of(child.err), (std::multiset<std::string>{
                         "pelmora: can't remove '" + top + "/ro/stuck': " + error_text(EACCES),
                         "pelmora: can't remove '" + top + "/unreadable-full': " +
                             error_text(EACCES)}));
    EXPECT_FALSE(exists(top + "/gone"));
    EXPECT_FALSE(exists(top + "/unreadable-empty"));
    EXPECT_TRUE(exists(top + "/ro/stuck"));
    EXPECT_TRUE(exists(top + "/unreadable-full/x"));
    EXPECT_TRUE(exists(top));
}

TEST(Remove, InteractiveAnswers)
{
    TempDir t;
    const std::string d = t / "d";
    // Makes the directory only if it is missing, as the runs below leave d in different states.
    auto build = [&] {
        if (!exists(d))
            make_dir(d);
        write_file(d + "/f", "x");
    };
    const std::string ask_descend = "pelmora: descend into directory '" + d + "'? ";
    const std::string ask_file = "pelmora: remove '" + d + "/f'? ";
    const std::string ask_dir = "pelmora: remove directory '" + d + "'? ";

    build();
    // One answer for each question, in the order asked: entering the directory, the file, then the
    // directory itself.
    auto run = remove_path(d, REMOVE_RECURSIVE | REMOVE_INTERACTIVE, "y\ny\ny\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, ask_descend + ask_file + ask_dir);
    EXPECT_FALSE(exists(d));

    build();
    run = remove_path(d, REMOVE_RECURSIVE | REMOVE_INTERACTIVE, "n\n");
    // Declining is a choice and not a failure, so the result is 0. No further question follows, as
    // nothing below was entered.
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, ask_descend);
    EXPECT_TRUE(exists(d + "/f"));

    // Keeping the file: the directory then cannot go.
    run = remove_path(d, REMOVE_RECURSIVE | REMOVE_INTERACTIVE, "y\nn\ny\n");
    // The user agreed to remove the directory, but the file kept inside makes rmdir fail with
    // ENOTEMPTY. That error makes the result -1, not the declined file.
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, ask_descend + ask_file + ask_dir + "pelmora: can't remove '" + d +
                           "': " + error_text(ENOTEMPTY) + "\n");
    EXPECT_TRUE(exists(d + "/f"));

    // Declining the directory itself after emptying it.
    run = remove_path(d, REMOVE_RECURSIVE | REMOVE_INTERACTIVE, "y\ny\nn\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_FALSE(exists(d + "/f"));
    EXPECT_TRUE(exists(d));

    // A plain file with " Y" (first non-blank counts).
    write_file(t / "g", "x");
    run = remove_path(t / "g", REMOVE_INTERACTIVE, "  Yes\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "pelmora: remove '" + (t / "g") + "'? ");
    EXPECT_FALSE(exists(t / "g"));
}

// A write-protected file is asked about only when standard input is a
// terminal and -f is not given.
TEST(Remove, WriteProtectedFileOnATerminal)
{
    TempDir t;
    chmod(t.path.c_str(), 0755);
    write_file(t / "ro", "x", 0444);
    // A second protected file, for the run with REMOVE_FORCE: the first is still there after its
    // question is declined, but must not be touched again.
    write_file(t / "ro2", "x", 0444);
    chown_tree(t.path, NOBODY);
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        GTEST_SKIP() << "no pseudo-terminal: " << error_text(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave_name = ptsname(master);
    chown(slave_name.c_str(), NOBODY, NOBODY);
    // The answer is written before the child starts; the terminal holds the line until it is read.
    // There is just one, for the question about ro.
    ASSERT_EQ(write(master, "n\n", 2), 2);

    const auto child = run_as_nobody([&] {
        const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        // 10 differs from the 0, 2, 4 and 6 that the last return can give, so a terminal that
        // would not open is told apart from a wrong removal result.
        if (slave < 0)
            return 10;
        dup2(slave, STDIN_FILENO);
        const int declined = path_remove_with_prompts((t / "ro").c_str(), 0);
        const int forced = path_remove_with_prompts((t / "ro2").c_str(), REMOVE_FORCE);
        // One bit for each call: 2 if the declined removal did not give 0, 4 if the forced one did
        // not, 6 for both.
        return (declined == 0 ? 0 : 2) | (forced == 0 ? 0 : 4);
    });
    // Kept open until the child is done: closing the master hangs up the terminal, and the child
    // could no longer read its answer.
    close(master);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err, "pelmora: remove '" + (t / "ro") + "'? ");
    EXPECT_TRUE(exists(t / "ro"));
    EXPECT_FALSE(exists(t / "ro2"));
}

// ---- Directory creation ------------------------------------------------------------

struct CreateRun {
    int result;
    std::string out;
    std::string err;
};

// The same shape as remove_path without the input, as creating asks nothing. result starts at -2
// to tell a call that never ran from a failed one.
CreateRun create_dir(const std::string &path, uint32_t mode, uint32_t flags)
{
    CreateRun run{-2, {}, {}};
    run.out = capture_fd(STDOUT_FILENO, [&] {
        run.err = run_capturing([&] {
                      run.result = path_create_directory(path.c_str(), mode, flags);
                  }).err;
    });
    return run;
}

TEST(CreateDirectory, DotAndRootSucceedAtOnce)
{
    // mkdir itself would refuse both because they exist. They succeed here even without
    // MKDIR_PARENTS.
    for (const char *p : {".", "/"}) {
        const auto run = create_dir(p, 0700, 0);
        EXPECT_EQ(run.result, 0) << p;
        EXPECT_EQ(run.err, "") << p;
    }
}

TEST(CreateDirectory, ParentsAndVerbose)
{
    TempDir t;
    // Fixed so that the expected mode does not depend on the caller's umask: 0777 & ~022 = 0755.
    const mode_t saved = umask(022);
    auto run = create_dir(t / "a/b/c", MKDIR_DEFAULT_MODE, MKDIR_PARENTS | MKDIR_VERBOSE);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "created directory: '" + (t / "a") + "'\ncreated directory: '" +
                           (t / "a/b") + "'\ncreated directory: '" + (t / "a/b/c") + "'\n");
    EXPECT_EQ(mode_of(t / "a/b/c"), 0755u);

    // Existing parents are fine and not announced; doubled and trailing
    // slashes are harmless.
    run = create_dir(t.path + "//a//b/x///", MKDIR_DEFAULT_MODE, MKDIR_PARENTS | MKDIR_VERBOSE);
    EXPECT_EQ(run.result, 0);
    // Only x is new, so only x is announced, and the message repeats the path just as it was
    // given, slashes included.
    EXPECT_EQ(run.out, "created directory: '" + t.path + "//a//b/x///'\n");
    EXPECT_TRUE(S_ISDIR(lstat_of(t / "a/b/x").st_mode));

    // An existing directory with parents: success, mode untouched.
    run = create_dir(t / "a/b/c", 0700, MKDIR_PARENTS | MKDIR_VERBOSE);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "");
    // The 0700 asked for is not applied: a mode counts only for a directory that the call makes.
    EXPECT_EQ(mode_of(t / "a/b/c"), 0755u);
    umask(saved);
}

TEST(CreateDirectory, UmaskAndExplicitModes)
{
    TempDir t;
    // The harshest umask: it takes all permissions away, so nothing could be made inside a parent
    // created with it alone.
    const mode_t saved = umask(0777);
    auto run = create_dir(t / "a/b/c", MKDIR_DEFAULT_MODE, MKDIR_PARENTS);
    EXPECT_EQ(run.result, 0);
    // The umask leaves 0777 & ~0777 = 0, and write and search for the owner, 0300, are added so
    // that the next level can be made. The last directory needs no such help and stays at 0.
    EXPECT_EQ(mode_of(t / "a"), 0300u);
    EXPECT_EQ(mode_of(t / "a/b"), 0300u);
    EXPECT_EQ(mode_of(t / "a/b/c"), 0u);
    // umask returns the old value while setting the new one, so this checks the restored mask and
    // sets 022 for the cases below.
    EXPECT_EQ(umask(022), 0777u);  // restored after the parents
    // The given mode applies exactly, special bits and all.
    run = create_dir(t / "sticky", 01777, 0);
    EXPECT_EQ(run.result, 0);
    // Under the umask of 022 mkdir alone would clear the write bits of group and others, so an
    // explicit mode has to get past the umask.
    EXPECT_EQ(mode_of(t / "sticky"), 01777u);
    run = create_dir(t / "private", 0700, MKDIR_PARENTS);
    EXPECT_EQ(mode_of(t / "private"), 0700u);
    umask(saved);
}

TEST(CreateDirectory, Failures)
{
    TempDir t;
    make_dir(t / "exists");
    write_file(t / "file", "x");
    // MKDIR_PARENTS forgives an existing directory but not an existing file. For file/sub/x the
    // message names file, the component where the work stopped, and not the whole path; without
    // the flag, missing/x is named in full.
    struct Case {
        std::string path;
        uint32_t flags;
        std::string err;
    } cases[] = {
        {t / "exists", 0,
         "pelmora: can't create directory '" + (t / "exists") + "': " + error_text(EEXIST)},
        {t / "file", MKDIR_PARENTS,
         "pelmora: can't create directory '" + (t / "file") + "': " + error_text(EEXIST)},
        {t / "file/sub/x", MKDIR_PARENTS,
         "pelmora: can't create directory '" + (t / "file") + "': " + error_text(EEXIST)},
        {t / "missing/x", 0,
         "pelmora: can't create directory '" + (t / "missing/x") + "': " + error_text(ENOENT)},
    };
    const mode_t saved = umask(022);
    for (const auto &c : cases) {
        const auto run = create_dir(c.path, MKDIR_DEFAULT_MODE, c.flags);
        EXPECT_EQ(run.result, -1) << c.path;
        EXPECT_EQ(run.err, c.err + "\n");
        // A failure in the middle leaves the umask as it was.
        EXPECT_EQ(umask(022), 022u);
    }
    // Without MKDIR_PARENTS the failed call must not have made the missing parent either.
    EXPECT_FALSE(exists(t / "missing"));
    umask(saved);
}

}  // namespace
