// The system-call and memory wrappers: their fixed messages, the die path
// they take, and the few with logic of their own.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/fdio.h"
#include "core/wrappers.h"
#include "support.h"

using unit_support::run_capturing;

namespace {

std::string error_text(int e) { return strerror(e); }

TEST(Wrappers, AllocZeroIsNotAFailure)
{
    auto r = run_capturing([] { free(mem_alloc_or_die(0)); });
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.err, "");
}

TEST(Wrappers, GrowVectorReallocatesPerBlockAndKeepsZeroTerminator)
{
    constexpr unsigned block_shift = 4;  // blocks of 16
    constexpr unsigned word = (sizeof(uint32_t) << 8) | block_shift;
    uint32_t *v = nullptr;
    for (size_t count = 0; count < 50; count++) {
        uint32_t *before = v;
        v = static_cast<uint32_t *>(mem_grow_vector(v, word, count));
        ASSERT_NE(v, nullptr);
        if (count % 16) {
            EXPECT_EQ(v, before) << count;
        } else {
            EXPECT_GE(malloc_usable_size(v), (count + 16 + 1) * sizeof(uint32_t)) << count;
        }
        for (size_t i = count; i <= (count | 15) + 1; i++)
            EXPECT_EQ(v[i], 0u) << "count " << count << " element " << i;
        v[count] = uint32_t(count + 1);
    }
    for (size_t i = 0; i < 50; i++)
        EXPECT_EQ(v[i], i + 1);
    free(v);
}

TEST(Wrappers, GrowVectorRefusesSizesThatWrap)
{
    const size_t huge = SIZE_MAX & ~size_t(15);
    auto r = run_capturing([&] { mem_grow_vector(nullptr, (8u << 8) | 4, huge); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "pelmora: out of memory\n");
}

bool on_page_boundary(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) % uintptr_t(sysconf(_SC_PAGESIZE)) == 0;
}

// Small and large blocks (past the size the allocator maps on its own),
// grown from nothing, from an ordinary allocation and from one another,
// and shrunk: always on a page boundary, the used bytes kept.
TEST(Wrappers, PageBuffersStartOnAPageAndKeepTheirBytesWhenGrown)
{
    EXPECT_EQ(mem_page_size(), size_t(sysconf(_SC_PAGESIZE)));
    for (size_t size : {size_t(0), size_t(1), size_t(4096), size_t(65536), size_t(300000)}) {
        void *p = mem_alloc_pages_or_die(size);
        EXPECT_TRUE(on_page_boundary(p)) << size;
        memset(p, 0xa5, size);
        free(p);
    }
    char *p = static_cast<char *>(mem_grow_pages_or_die(nullptr, 0, 100));
    EXPECT_TRUE(on_page_boundary(p));
    size_t used = 0;
    for (size_t size : {size_t(5000), size_t(70000), size_t(1 << 20), size_t(3 << 20), size_t(9000)}) {
        p = static_cast<char *>(mem_grow_pages_or_die(p, used, size));
        EXPECT_TRUE(on_page_boundary(p)) << size;
        for (size_t i = 0; i < used && i < size; i++)
            ASSERT_EQ(p[i], char(i * 7)) << size << " byte " << i;
        used = size;
        for (size_t i = 0; i < used; i++)
            p[i] = char(i * 7);
    }
    free(p);
    // An ordinary allocation, off a boundary, comes back on one.
    char *plain = static_cast<char *>(malloc(24));
    memcpy(plain, "twenty-three bytes kept", 24);
    char *grown = static_cast<char *>(mem_grow_pages_or_die(plain, 24, 200000));
    EXPECT_TRUE(on_page_boundary(grown));
    EXPECT_STREQ(grown, "twenty-three bytes kept");
    free(grown);

    auto r = run_capturing([] { mem_alloc_pages_or_die(SIZE_MAX - 5); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "pelmora: out of memory\n");
}

// The growth rule of the buffers applets keep from one input to the next:
// need itself when it is more than half as much again, else half as much
// again, in whole pages; a size that fits stays.  A size past SIZE_MAX
// dies "out of memory" (on a 32-bit system a few GiB are that far).
TEST(Wrappers, GrownSizeTakesHalfAgainOrTheNeedInWholePages)
{
    const size_t page = mem_page_size();
    struct Row {
        size_t size, need, grown;
    };
    const Row rows[] = {
        {0, 0, 0},
        {0, 1, page},
        {0, 100000, (100000 + page - 1) / page * page},
        {10 * page, 1, 10 * page},
        {10 * page, 10 * page, 10 * page},
        {10 * page, 10 * page + 1, 15 * page},
        {10 * page, 14 * page + 1, 15 * page},
        {10 * page, 15 * page + 1, 16 * page},
        {10 * page, 40 * page, 40 * page},
        {11 * page, 12 * page, 17 * page},  // 16.5 pages, rounded up
        {SIZE_MAX / 4 + 1, SIZE_MAX / 4 + 2, SIZE_MAX / 4 + 1 + SIZE_MAX / 8 + 1},
        {0, SIZE_MAX - 2 * page, SIZE_MAX - 2 * page + 1},
    };
    for (const Row &row : rows)
        EXPECT_EQ(mem_grown_size_or_die(row.size, row.need), row.grown)
            << row.size << " for " << row.need;

    struct Dying {
        size_t size, need;
    };
    const Dying dying[] = {
        {SIZE_MAX / 4 * 3, SIZE_MAX / 4 * 3 + 1},  // half again is past SIZE_MAX
        {SIZE_MAX / 2, SIZE_MAX - page + 2},       // whole pages past SIZE_MAX
        {0, SIZE_MAX},
    };
    for (const Dying &row : dying) {
        auto r = run_capturing([&] { mem_grown_size_or_die(row.size, row.need); });
        EXPECT_EQ(r.code, 1) << row.size << " for " << row.need;
        EXPECT_EQ(r.err, "pelmora: out of memory\n");
    }
    auto r = run_capturing([] {
        PageBuffer buffer{};
        mem_buffer_reserve_or_die(&buffer, 0, SIZE_MAX - 5);
    });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "pelmora: out of memory\n");
}

// A kept buffer grows by that rule on a page boundary with its used bytes,
// stays where it is while what it must hold fits, and is kept at the end
// of an input only up to the keep limit.
TEST(Wrappers, KeptBufferGrowsKeepsItsBytesAndIsReleasedPastTheLimit)
{
    const size_t page = mem_page_size();
    PageBuffer b{};
    char *data = mem_buffer_reserve_or_die(&b, 0, 100);
    EXPECT_EQ(data, b.data);
    EXPECT_TRUE(on_page_boundary(b.data));
    EXPECT_EQ(b.size, page);
    memcpy(b.data, "kept", 5);
    EXPECT_EQ(mem_buffer_reserve_or_die(&b, 5, page), data) << "grew though it fitted";
    mem_buffer_reserve_or_die(&b, 5, 5 * page);
    EXPECT_EQ(b.size, 5 * page);
    EXPECT_TRUE(on_page_boundary(b.data));
    EXPECT_STREQ(b.data, "kept");
    for (size_t i = 0; i < b.size; i++)
        b.data[i] = char(i * 13);
    const size_t used = b.size;
    mem_buffer_reserve_or_die(&b, used, used + 1);
    EXPECT_EQ(b.size, 8 * page);  // 7.5 pages, rounded up
    EXPECT_TRUE(on_page_boundary(b.data));
    for (size_t i = 0; i < used; i++)
        ASSERT_EQ(b.data[i], char(i * 13)) << "byte " << i;
    data = b.data;
    mem_buffer_keep_or_release(&b);
    EXPECT_EQ(b.data, data);
    EXPECT_EQ(b.size, 8 * page);
    mem_buffer_free(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);

    // Exactly the limit is kept; past it the buffer goes, and the next
    // input starts a new one.
    mem_buffer_reserve_or_die(&b, 0, MEM_KEEP_LIMIT);
    EXPECT_EQ(b.size, MEM_KEEP_LIMIT);
    mem_buffer_keep_or_release(&b);
    EXPECT_EQ(b.size, MEM_KEEP_LIMIT);
    EXPECT_NE(b.data, nullptr);
    mem_buffer_reserve_or_die(&b, MEM_KEEP_LIMIT, MEM_KEEP_LIMIT + 1);
    EXPECT_EQ(b.size, MEM_KEEP_LIMIT + MEM_KEEP_LIMIT / 2);
    mem_buffer_keep_or_release(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    mem_buffer_reserve_or_die(&b, 0, 10);
    EXPECT_EQ(b.size, page);
    EXPECT_TRUE(on_page_boundary(b.data));
    mem_buffer_free(&b);
}

TEST(Wrappers, Dup2AndMoveOntoThemselves)
{
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(fd_dup2_or_die(fd, fd), fd);
    fd_move_or_die(fd, fd);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor closed by a move onto itself";

    int target = fd + 10;
    fd_move_or_die(fd, target);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_NE(fcntl(target, F_GETFD), -1);
    close(target);
}

TEST(Wrappers, WriteAllOrDieCountZeroWritesNothing)
{
    // Descriptor -1 would fail any write: a count of 0 must not try one.
    auto r = run_capturing([] { fd_write_all_or_die(-1, "x", 0); });
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.err, "");
}

TEST(Wrappers, WriteAllOrDieReportsWriteErrorAndShortWrite)
{
    signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    auto broken = run_capturing([&] { fd_write_text_or_die(p[1], "data"); });
    EXPECT_EQ(broken.code, 1);
    EXPECT_EQ(broken.err, "pelmora: write error: " + error_text(EPIPE) + "\n");
    close(p[1]);

    // A full non-blocking pipe takes part of the data, then refuses.
    ASSERT_EQ(pipe(p), 0);
    fd_enable_nonblocking(p[1]);
    std::string big(1 << 20, 'x');
    auto shortw = run_capturing([&] { fd_write_all_or_die(p[1], big.data(), big.size()); });
    EXPECT_EQ(shortw.code, 1);
    EXPECT_EQ(shortw.err, "pelmora: short write: " + error_text(EAGAIN) + "\n");
    close(p[0]);
    close(p[1]);
}

TEST(Wrappers, SeekOrDieNamesOffsetUnsignedAndWhence)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    auto on_pipe = run_capturing([&] { fd_seek_or_die(p[0], 5, SEEK_SET); });
    EXPECT_EQ(on_pipe.code, 1);
    EXPECT_EQ(on_pipe.err, "pelmora: lseek(5, 0): " + error_text(ESPIPE) + "\n");
    close(p[0]);
    close(p[1]);

    int file = open("/proc/self/exe", O_RDONLY);
    ASSERT_GE(file, 0);
    auto negative = run_capturing([&] { fd_seek_or_die(file, -1, SEEK_SET); });
    EXPECT_EQ(negative.err,
              "pelmora: lseek(18446744073709551615, 0): " + error_text(EINVAL) + "\n");
    EXPECT_EQ(fd_seek_or_die(file, 7, SEEK_SET), 7);
    close(file);
}

// Each failing wrapper with the one message it must print.
TEST(Wrappers, DyingWrappersPrintTheirFixedMessages)
{
    const std::string enoent = ": " + error_text(ENOENT) + "\n";
    const std::string ebadf = ": " + error_text(EBADF) + "\n";
    struct stat st;
    struct Case {
        const char *what;
        std::function<void()> body;
        std::string expected;
    } cases[] = {
        {"stat", [&] { path_stat_or_die("/nonexistent/x", &st); },
         "pelmora: can't stat '/nonexistent/x'" + enoent},
        {"fstat", [&] { fd_stat_or_die(-1, &st, "fstat of input"); },
         "pelmora: fstat of input" + ebadf},
        {"open", [] { fd_open_or_die("/nonexistent/x", O_RDONLY); },
         "pelmora: can't open '/nonexistent/x'" + enoent},
        {"fopen", [] { stdio_open_read_or_die("/nonexistent/x"); },
         "pelmora: can't open '/nonexistent/x'" + enoent},
        {"opendir", [] { dir_open_or_die("/nonexistent/x"); },
         "pelmora: can't open '/nonexistent/x'" + enoent},
        {"unlink", [] { path_unlink_or_die("/nonexistent/x"); },
         "pelmora: can't remove file '/nonexistent/x'" + enoent},
        {"rename", [] { path_rename_or_die("/nonexistent/a", "/nonexistent/b"); },
         "pelmora: can't move '/nonexistent/a' to '/nonexistent/b'" + enoent},
        {"chdir", [] { path_change_dir_or_die("/nonexistent/x"); },
         "pelmora: can't change directory to '/nonexistent/x'" + enoent},
        {"fchdir", [] { fd_change_dir_or_die(-1); }, "pelmora: fchdir" + ebadf},
        {"close", [] { fd_close_or_die(-1); }, "pelmora: close failed" + ebadf},
        {"dup2", [] { fd_dup2_or_die(-1, 9); },
         "pelmora: can't duplicate file descriptor" + ebadf},
        {"ioctl", [] { fd_ioctl_or_die(-1, TIOCGWINSZ, nullptr, "TIOCGWINSZ"); },
         "pelmora: TIOCGWINSZ" + ebadf},
        {"ioctl fmt", [] { fd_ioctl_or_die_fmt(-1, TIOCGWINSZ, nullptr, "%s on %d", "winsize", 7); },
         "pelmora: winsize on 7" + ebadf},
        {"socket", [] { sock_open_or_die(-1, SOCK_STREAM, 0); },
         "pelmora: socket: " + error_text(EAFNOSUPPORT) + "\n"},
        {"listen", [] { sock_listen_or_die(-1, 1); }, "pelmora: listen" + ebadf},
    };
    for (const auto &c : cases) {
        auto r = run_capturing(c.body);
        EXPECT_EQ(r.code, 1) << c.what;
        EXPECT_EQ(r.err, c.expected) << c.what;
    }
}

TEST(Wrappers, TempFileFailureNamesTheTriedName)
{
    char temp_name[] = "/nonexistent/tmpXXXXXX";
    auto r = run_capturing([&] { fd_make_temp_or_die(temp_name); });
    EXPECT_EQ(r.code, 1);
    // The C library may have rewritten the X's while trying.
    EXPECT_EQ(r.err, "pelmora: can't create temp file '" + std::string(temp_name) + "': " +
                         error_text(ENOENT) + "\n");
}

TEST(Wrappers, DiePathKeepsTheAppletsExitCode)
{
    g_rt.exit_code = 2;
    auto r = run_capturing([] { fd_close_or_die(-1); });
    g_rt.exit_code = 1;
    EXPECT_EQ(r.code, 2);
}

TEST(Wrappers, WarningWrappersReportAndReturn)
{
    const std::string enoent = ": " + error_text(ENOENT) + "\n";
    int fd = 0;
    FILE *f = stdin;
    DIR *d = nullptr;
    int chdir_result = 0;
    auto r = run_capturing([&] {
        fd = fd_open_with_warning("/nonexistent/a", O_RDONLY);
        f = stream_open_with_warning("/nonexistent/b", "r");
        d = dir_open_with_warning("/nonexistent/c");
        chdir_result = path_change_dir_with_warning("/nonexistent/d");
        fd_ioctl_or_warn(-1, TIOCGWINSZ, nullptr, "TIOCGWINSZ");
    });
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(chdir_result, -1);
    EXPECT_EQ(r.err, "pelmora: can't open '/nonexistent/a'" + enoent +
                         "pelmora: /nonexistent/b" + enoent +
                         "pelmora: can't open '/nonexistent/c'" + enoent +
                         "pelmora: can't change directory to '/nonexistent/d'" + enoent +
                         "pelmora: TIOCGWINSZ: " + error_text(EBADF) + "\n");
}

TEST(Wrappers, StreamErrorFlagDiesWithoutErrorText)
{
    FILE *f = fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    errno = 0;
    fputc('x', f);  // writing a read-only stream sets its error flag
    ASSERT_TRUE(ferror(f));
    errno = EBADF;
    auto r = run_capturing([&] { stdio_check_error_or_die(f, "list.txt"); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "pelmora: list.txt: I/O error\n");
    fclose(f);
}

TEST(Wrappers, NonblockingFlagsReturnThePreviousFlags)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int before = fd_enable_nonblocking(p[0]);
    EXPECT_FALSE(before & O_NONBLOCK);
    EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fd_disable_nonblocking(p[0]) & O_NONBLOCK);
    EXPECT_FALSE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(fd_enable_nonblocking(-1), -1);
    close(p[0]);
    close(p[1]);
}

TEST(Wrappers, EnvRemoveNameShortAndLongNames)
{
    for (size_t length : {1u, 111u, 112u, 200u}) {
        std::string name(length, 'V');
        name[0] = 'P';
        for (bool with_value : {false, true}) {
            ASSERT_EQ(setenv(name.c_str(), "value", 1), 0);
            std::string entry = with_value ? name + "=other" : name;
            env_remove_name(entry.c_str());
            EXPECT_EQ(getenv(name.c_str()), nullptr) << length << " " << with_value;
        }
    }
}

TEST(Wrappers, EnvRemovePairAndFreeUnsetsPutenvEntry)
{
    char *entry = strdup("PELMORA_PUT=1");
    ASSERT_EQ(putenv(entry), 0);
    ASSERT_NE(getenv("PELMORA_PUT"), nullptr);
    env_remove_pair_and_free(entry);
    EXPECT_EQ(getenv("PELMORA_PUT"), nullptr);
}

TEST(Wrappers, UuidHasVersionFourAndRfcVariant)
{
    unsigned char first[16];
    uuid_make_random_v4(first);
    for (int i = 0; i < 200; i++) {
        unsigned char u[16];
        uuid_make_random_v4(u);
        EXPECT_EQ(u[6] >> 4, 4);
        EXPECT_EQ(u[8] >> 6, 2);  // high nibble 8, 9, A or B
        if (i == 0) {
            EXPECT_NE(memcmp(first, u, 16), 0);
        }
    }
}

// Runs body in a child and returns its exit code (the bits of what failed).
int in_child(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

bool is_dev_null(int fd)
{
    struct stat null_st, st;
    return stat("/dev/null", &null_st) == 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null_st.st_rdev;
}

// Leaves 1 open on something other than /dev/null, 0 and 2 closed; returns
// the number 1 was copied from (closed again).
int keep_only_stdout_open()
{
    int keep = open("/proc/self/exe", O_RDONLY);
    dup2(keep, 1);  // 1 stays open on something else
    close(keep);
    close(0);
    close(2);
    return keep;
}

TEST(Wrappers, FillMissingStdioOpensOnlyTheGaps)
{
    EXPECT_EQ(in_child([] {
        const int keep = keep_only_stdout_open();
        fd_fill_missing_stdio();
        int bad = 0;
        if (!is_dev_null(0) || !is_dev_null(2))
            bad |= 1;
        struct stat st;
        if (fstat(1, &st) != 0 || S_ISCHR(st.st_mode))
            bad |= 2;
        if (fcntl(keep, F_GETFD) != -1)
            bad |= 4;  // no stray descriptor left behind
        return bad;
    }), 0);
}

TEST(Wrappers, HoldClosedStdioTakesTheNumbersButStaysUnusable)
{
    EXPECT_EQ(in_child([] {
        keep_only_stdout_open();
        fd_hold_closed_stdio();
        int bad = 0;
        if (!is_dev_null(0) || !is_dev_null(2))
            bad |= 1;
        if (is_dev_null(1))
            bad |= 2;
        char c;
        errno = 0;
        if (read(0, &c, 1) != -1 || errno != EBADF)
            bad |= 4;
        errno = 0;
        if (write(2, "x", 1) != -1 || errno != EBADF)
            bad |= 8;
        // A file opened now does not take 0 or 2.
        const int fd = open("/proc/self/exe", O_RDONLY);
        if (fd <= 2)
            bad |= 16;
        return bad;
    }), 0);
}

TEST(Wrappers, FillMissingStdioReplacesStandInsStillInPlace)
{
    // A daemon gets /dev/null open both ways on a stand-in, but not on a
    // descriptor that was redirected after the stand-in was put there.
    EXPECT_EQ(in_child([] {
        close(1);
        close(2);
        fd_hold_closed_stdio();
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            return 4;
        dup2(pipe_fds[1], 2);
        fd_fill_missing_stdio();
        int bad = 0;
        if (!is_dev_null(1) || (fcntl(1, F_GETFL) & O_ACCMODE) != O_RDWR)
            bad |= 1;
        if (is_dev_null(2) || write(2, "x", 1) != 1)
            bad |= 2;
        return bad;
    }), 0);
}

TEST(Wrappers, StandInsAreCloseOnExecAndToldApartFromLaterOpens)
{
    // The stand-ins close at exec; the same file opened the same way and
    // put on the number later is an ordinary descriptor; a saved copy put
    // back is the stand-in again.
    EXPECT_EQ(in_child([] {
        close(0);
        close(1);
        fd_hold_closed_stdio();
        int bad = 0;
        for (int fd : {0, 1})
            if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC) || !fd_stdio_is_closed(fd) ||
                !fd_is_stdio_stand_in(fd))
                bad |= 1;
        const int copy = fcntl(0, F_DUPFD_CLOEXEC, 10);
        const int same = open("/dev/null", O_WRONLY);  // what the stand-in of 0 is
        dup2(same, 0);
        close(same);
        if (fd_stdio_is_closed(0) || fd_is_stdio_stand_in(0) || write(0, "x", 1) != 1)
            bad |= 2;
        fd_put_back_stdio_stand_in(copy, 0);
        close(copy);
        if (!fd_stdio_is_closed(0) || !(fcntl(0, F_GETFD) & FD_CLOEXEC))
            bad |= 4;
        // A read-only file on 1 is ordinary too.
        const int in = open("/proc/self/exe", O_RDONLY);
        dup2(in, 1);
        close(in);
        if (fd_stdio_is_closed(1))
            bad |= 8;
        if (fd_is_stdio_stand_in(2) || fd_stdio_is_closed(2))
            bad |= 16;  // 2 was open and is left alone
        return bad;
    }), 0);
}

}  // namespace
