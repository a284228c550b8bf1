// The descriptor and stream I/O helpers: copy engine, loops, whole-file,
// line and chunk readers, the input openers and the poll wrapper.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/fdio.h"
#include "core/wrappers.h"

#include "support.h"

using unit_support::capture_fd;
using unit_support::read_from_start;
using unit_support::run_capturing;

namespace {

// Expected messages take the system's own wording from strerror, so they hold whatever the C
// library calls the error.
std::string error_text(int e) { return strerror(e); }

// The text is lowercase letters only, so a reader that stops at a newline or a zero byte runs to
// its end. The 26-letter cycle shifts by one every 251 bytes (byte 251 is 'q', where the bare
// cycle gives 'p'), so a lost or repeated block shows up in a comparison.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char('a' + (i * 7 + i / 251) % 26);
    return s;
}

// An unlinked temporary file holding text, its offset at 0.
int temp_file_with(const std::string &text)
{
    char name[] = "/tmp/pelmora-fdio-XXXXXX";
    int fd = mkstemp(name);
    // The open descriptor keeps the file alive without a name; closing it frees the space, so
    // callers have no path to remove.
    unlink(name);
    if (fd >= 0 && !text.empty() && write(fd, text.data(), text.size()) != ssize_t(text.size()))
        ADD_FAILURE() << "temp write";
    // The write left the offset at the end, where a read would find nothing.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// For functions that open by name. The file stays on disk, so the caller has to unlink it.
std::string temp_path_with(const std::string &text)
{
    char name[] = "/tmp/pelmora-fdio-XXXXXX";
    int fd = mkstemp(name);
    if (write(fd, text.data(), text.size()) != ssize_t(text.size()))
        ADD_FAILURE() << "temp write";
    close(fd);
    return name;
}

// Read end of a pipe fed with text by a child process (so the text may
// exceed the pipe's capacity).
int pipe_fed_with(const std::string &text, unsigned delay_ms = 0)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    // A writer in this process would block once the pipe is full, as nothing would be reading yet;
    // the child can block while the caller drains the pipe.
    pid_t pid = fork();
    if (pid == 0) {
        // Leaves the caller as the one reader, so if it closes early the child's write fails
        // instead of blocking forever.
        close(p[0]);
        if (delay_ms)
            usleep(delay_ms * 1000);
        fd_write_all(p[1], text.data(), text.size());
        // _exit skips the exit handlers and stdio buffers inherited from the test program, which
        // would otherwise run or be flushed a second time.
        _exit(0);
    }
    // While this copy stayed open, the reader would not see end of file after the child exits.
    close(p[1]);
    return p[0];
}

// Waits for every child of the process and blocks until they end. Drain or close the pipe first,
// or a child stuck on a full pipe keeps this waiting.
void reap_children()
{
    while (waitpid(-1, nullptr, 0) > 0) {
    }
}

// A real temporary file behind a FILE, deleted when the stream is closed. Writing by size lets the
// bytes include zeros.
FILE *memory_stream(const std::string &bytes)
{
    FILE *f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

// ---- Copy engine ------------------------------------------------------------

TEST(CopyEngine, PipeToFileFallsBackAndCopiesEverything)
{
    // More than a pipe holds by default on Linux (64 KiB), so the copy has to go through many
    // partial reads.
    const std::string data = pattern(300000);
    int in = pipe_fed_with(data);
    int out = temp_file_with("");
    EXPECT_EQ(fd_copy_until_eof(in, out), int64_t(data.size()));
    EXPECT_EQ(read_from_start(out), data);
    close(in);
    close(out);
    reap_children();
}

TEST(CopyEngine, SizesFromFile)
{
    const std::string data = pattern(100000);
    struct Case {
        int64_t size;
        int64_t expected;
    } cases[] = {
        {0, 100000},        // until end of file
        {10, 10},           // small: stack buffer / sendfile
        {70000, 70000},     // larger than one fallback buffer
        {200000, 100000},   // stops early at end of file
        {-5000, 5000},      // keep-reading mode, nothing fails
    };
    for (const auto &c : cases) {
        for (bool append : {false, true}) {
            // A file destination takes sendfile; an O_APPEND one the fallback.
            int in = temp_file_with(data);
            int out = temp_file_with("");
            // From here writes go to the end of the file. That is also where the offset stands, as
            // out starts empty, so both turns expect the same contents.
            if (append)
                fcntl(out, F_SETFL, O_APPEND);
            EXPECT_EQ(fd_copy_engine(in, out, c.size), c.expected) << c.size;
            // The source offset has to match the count: reading ahead would lose bytes for whoever
            // uses the descriptor next.
            EXPECT_EQ(lseek(in, 0, SEEK_CUR), c.expected) << "source left after the copy";
            EXPECT_EQ(read_from_start(out), data.substr(0, size_t(c.expected))) << c.size;
            close(in);
            close(out);
        }
    }
}

TEST(CopyEngine, DiscardingDestinationAndBadSource)
{
    int in = temp_file_with(pattern(9000));
    // A destination of -1 discards the data but still counts it.
    EXPECT_EQ(fd_copy_engine(in, -1, 0), 9000);
    close(in);
    // Size 0 differs between the two calls: the engine takes it as "until end of file" and so
    // fails on the bad source, while fd_copy_bytes returns 0 without touching it.
    EXPECT_EQ(fd_copy_engine(-1, 1, 0), -1);
    EXPECT_EQ(fd_copy_bytes(-1, 1, 0), 0);  // size 0: nothing to do
}

TEST(CopyEngine, NegativeSizeKeepsReadingAfterWriteFailure)
{
    // With the default action the first write to the broken pipe would end the test program;
    // ignored, it fails with EPIPE. The setting is process-wide and isn't restored at the end of
    // the test.
    signal(SIGPIPE, SIG_IGN);
    const std::string data = pattern(100000);
    for (int64_t size : {int64_t(100000), int64_t(3000)}) {
        int in = temp_file_with(data);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // A pipe without a reader makes every write fail.
        close(p[0]);
        int64_t copied = 0;
        auto r = run_capturing([&] { copied = fd_copy_engine(in, p[1], -size); });
        // Nothing reached the pipe, so the result counts bytes read. The error text has to match
        // exactly, so the failure is reported once even when the copy takes several blocks.
        EXPECT_EQ(copied, size);
        EXPECT_EQ(lseek(in, 0, SEEK_CUR), size) << "all of |size| read";
        EXPECT_EQ(r.err, "pelmora: write error: " + error_text(EPIPE) + "\n");
        close(in);
        close(p[1]);
    }
}

TEST(CopyEngine, PositiveSizeStopsAtWriteFailure)
{
    signal(SIGPIPE, SIG_IGN);
    int in = temp_file_with(pattern(100000));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    int64_t copied = 0;
    auto r = run_capturing([&] { copied = fd_copy_engine(in, p[1], 100000); });
    // The same broken pipe as with a negative size, but here the failure ends the copy and the
    // result is -1, not a partial count.
    EXPECT_EQ(copied, -1);
    EXPECT_EQ(r.err, "pelmora: write error: " + error_text(EPIPE) + "\n");
    close(in);
    close(p[1]);
}

TEST(CopyEngine, ReadErrorIsReported)
{
    // A directory opens for reading, yet read on it fails with EISDIR: a dependable read error on
    // a valid descriptor.
    int dir = open("/", O_RDONLY | O_DIRECTORY);
    int out = temp_file_with("");
    int64_t copied = 0;
    auto r = run_capturing([&] { copied = fd_copy_until_eof(dir, out); });
    EXPECT_EQ(copied, -1);
    EXPECT_EQ(r.err, "pelmora: read error: " + error_text(EISDIR) + "\n");
    close(dir);
    close(out);
}

TEST(CopyEngine, ExactCopy)
{
    int in = temp_file_with("12345");
    // Five bytes are there and ten are asked for. Running out of input is "short read"; a failing
    // read, as with the directory below, gives "read error" with the system's text.
    auto short_read = run_capturing([&] { fd_copy_exact_or_die(in, -1, 10); });
    EXPECT_EQ(short_read.code, 1);
    EXPECT_EQ(short_read.err, "pelmora: short read\n");

    lseek(in, 0, SEEK_SET);
    // A value the copy would not return, so the 4 checked below must come from the call.
    int64_t copied = -7;
    auto ok = run_capturing([&] { copied = fd_copy_exact_or_die(in, -1, 4); });
    EXPECT_EQ(ok.code, -1);
    EXPECT_EQ(copied, 4);

    // Nothing asked, nothing read (not "until end of file").
    EXPECT_EQ(fd_copy_exact_or_die(in, -1, 0), 0);
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 4);
    close(in);

    int dir = open("/", O_RDONLY | O_DIRECTORY);
    auto failed = run_capturing([&] { fd_copy_exact_or_die(dir, -1, 3); });
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.err, "pelmora: read error: " + error_text(EISDIR) + "\n");
    close(dir);
}

// ---- Reads and writes ---------------------------------------------------------

// A connection whose peer has gone: the sock_ writes give EPIPE (the
// _or_die one "write error") with SIGPIPE at its default action, where a
// plain write ends the process.
TEST(SocketWrites, PeerGoneIsAnErrorNotADeath)
{
    // Empties the stdio buffers before the fork, so the child has no copy of pending output that
    // could be printed twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // An earlier test in this process may have left SIGPIPE ignored, and the child inherits
        // that.
        signal(SIGPIPE, SIG_DFL);
        int s[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0)
            _exit(1);
        close(s[1]);
        // Makes sure the EPIPE tested next was set by this call.
        errno = 0;
        if (sock_write_all(s[0], "abc", 3) != -1 || errno != EPIPE)
            _exit(2);
        auto r = run_capturing([&] { sock_write_all_or_die(s[0], "abc", 3); });
        if (r.code != 1 || r.err != "pelmora: write error: " + error_text(EPIPE) + "\n")
            _exit(3);
        (void)!write(s[0], "abc", 3);
        // Reached if the plain write didn't kill the child. The exit codes 1 to 4 tell the parent
        // which step went wrong.
        _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "step " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGPIPE) << "only the plain write dies";
}

TEST(SocketWrites, SocketsAndOtherDescriptorsAreWritten)
{
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A pipe has fixed directions, so writing goes to index 1 and reading to index 0; a socket
    // pair works either way. The pipe checks that the helper also copes with a descriptor that
    // isn't a socket.
    for (const int *ends : {s, p}) {
        EXPECT_EQ(sock_write_all(ends[1], "hello", 5), 5);
        char buffer[8];
        EXPECT_EQ(read(ends[0], buffer, sizeof(buffer)), 5);
        EXPECT_EQ(std::string(buffer, 5), "hello");
        close(ends[0]);
        close(ends[1]);
    }
}

TEST(ReadLoops, ExactReadsDieWithoutErrorText)
{
    int in = temp_file_with("ab");
    char buf[4];
    auto r = run_capturing([&] {
        // Asking for 0 bytes must consume nothing, or the next read would not give 'a'. After that
        // only "b" is left, and asking for two dies.
        fd_read_exact_or_die(in, buf, 0);
        EXPECT_EQ(fd_read_byte_or_die(in), 'a');
        fd_read_exact_or_die(in, buf, 2);
    });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "pelmora: short read\n");
    close(in);
}

TEST(ReadLoops, ReadAllCollectsAPipeInPieces)
{
    const std::string data = pattern(200000);
    int in = pipe_fed_with(data);
    // Ten bytes more than the data, so the loop has to end on end of file and not on a full
    // buffer.
    std::string buf(data.size() + 10, '\0');
    EXPECT_EQ(fd_read_all_then_close(in, buf.data(), buf.size()), ssize_t(data.size()));
    EXPECT_EQ(buf.substr(0, data.size()), data);
    // The descriptor number is no longer valid, which shows that the call closed it.
    EXPECT_EQ(fcntl(in, F_GETFD), -1);
    reap_children();
}

TEST(ReadLoops, DespiteNonblockWaitsForData)
{
    // The child writes after 50 ms, so the first read most likely finds the pipe empty and would
    // give EAGAIN on a non-blocking descriptor; the helper has to wait instead.
    int in = pipe_fed_with("late", 50);
    fd_enable_nonblocking(in);
    char buf[8] = {};
    EXPECT_EQ(fd_read_despite_nonblock(in, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "late");
    close(in);
    reap_children();
}

TEST(ReadLoops, FileReadIntoBuffer)
{
    const std::string path = temp_path_with("abcdef");
    char buf[4];
    // The file is longer than the buffer: four of six bytes are taken. No room is left for a
    // terminator, so the comparison uses an explicit length.
    EXPECT_EQ(file_read_into_buffer(path.c_str(), buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_LT(file_read_into_buffer("/nonexistent/x", buf, sizeof(buf)), 0);
    unlink(path.c_str());
}

// The size fstat states is taken only when the file really reaches it.
TEST(ReadLoops, RealSizeOnlyWhenTheFileReachesIt)
{
    struct stat st;
    const int fd = temp_file_with("abc\n");
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(fd_real_size(fd, &st), 4);
    // A file that states more than it holds, as sysfs files do.
    struct stat larger = st;
    larger.st_size = 4096;
    EXPECT_EQ(fd_real_size(fd, &larger), -1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);  // the probe leaves the offset alone
    close(fd);

    const int empty = temp_file_with("");
    ASSERT_EQ(fstat(empty, &st), 0);
    // An empty file also gives -1, so callers can't tell it from a file whose size is unknown.
    EXPECT_EQ(fd_real_size(empty, &st), -1);
    close(empty);

    // /proc states 0 for a file full of text.
    const int proc = open("/proc/version", O_RDONLY);
    ASSERT_GE(proc, 0);
    ASSERT_EQ(fstat(proc, &st), 0);
    EXPECT_EQ(fd_real_size(proc, &st), -1);
    close(proc);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // A byte is waiting, yet a pipe has no file size to rely on, so the answer is still -1.
    ASSERT_EQ(write(ends[1], "x", 1), 1);
    ASSERT_EQ(fstat(ends[0], &st), 0);
    EXPECT_EQ(fd_real_size(ends[0], &st), -1);
    close(ends[0]);
    close(ends[1]);
}

TEST(LineAlloc, LinesLimitAndEnd)
{
    const std::string long_line(300, 'L');
    int in = temp_file_with("hello\n\n" + long_line + "\nlast");
    struct Step {
        size_t limit;
        const char *expected;  // nullptr: end of input
    } steps[] = {
        {1000, "hello"},
        {1000, ""},
        {128, nullptr},  // first 128 bytes of the long line, checked below
        {1000, nullptr},  // the rest of it
        {1000, "last"},
        {1000, nullptr},
    };
    // Steps 2 and 3 are told apart from end of input by index, as their expected text is nullptr
    // too. Adding a step before them means changing the numbers in the loop.
    size_t step = 0;
    for (const auto &s : steps) {
        // The call takes the largest length through this variable and returns the actual one in
        // it, so it works on a copy. The 300-character line comes out as 128 and then 300 - 128 =
        // 172.
        size_t limit = s.limit;
        char *line = fd_read_line_alloc(in, &limit);
        if (step == 2 || step == 3) {
            ASSERT_NE(line, nullptr);
            EXPECT_EQ(std::string(line), std::string(step == 2 ? 128 : 172, 'L'));
            EXPECT_EQ(limit, step == 2 ? 128u : 172u);
        } else if (s.expected) {
            ASSERT_NE(line, nullptr) << step;
            EXPECT_STREQ(line, s.expected);
            EXPECT_EQ(limit, strlen(s.expected));
        } else {
            EXPECT_EQ(line, nullptr);
        }
        free(line);
        step++;
    }
    close(in);
}

TEST(WholeAlloc, FileSizesLimitsAndAppend)
{
    // Sizes on both sides of 1024 and 4096, the empty file and one far larger, to catch mistakes
    // where a buffer is exactly full.
    for (size_t n : {size_t(0), size_t(1023), size_t(1024), size_t(4096), size_t(4097), size_t(70000)}) {
        const std::string data = pattern(n);
        const std::string path = temp_path_with(data);
        size_t limit = READ_WHOLE_LIMIT;
        char *text = file_read_whole_alloc(path.c_str(), &limit);
        ASSERT_NE(text, nullptr) << n;
        EXPECT_EQ(limit, n);
        EXPECT_EQ(std::string(text, limit), data);
        // The terminator comes on top of the counted length, even when the file is empty.
        EXPECT_EQ(text[n], '\0');
        free(text);

        // limit was overwritten with the length read, so it is set again for the second call.
        limit = 100;
        text = file_read_whole_alloc(path.c_str(), &limit);
        EXPECT_EQ(limit, std::min<size_t>(n, 100));
        EXPECT_EQ(std::string(text, limit), data.substr(0, 100));
        free(text);
        unlink(path.c_str());
    }
    EXPECT_EQ(file_read_whole_alloc("/nonexistent/x", nullptr), nullptr);
}

TEST(WholeAlloc, PipeAndProcAndAppend)
{
    const std::string data = pattern(500000);
    // A pipe states no size in advance, so the buffer has to grow as data arrives.
    int in = pipe_fed_with(data);
    size_t limit = READ_WHOLE_LIMIT;
    char *text = fd_read_whole_alloc(in, &limit);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, limit), data);
    free(text);
    close(in);
    reap_children();

    // /proc files report a size of 0 but have content.
    text = file_read_whole_alloc("/proc/self/status", nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strncmp(text, "Name:", 5), 0);
    free(text);

    in = temp_file_with("tail");
    // Ownership of this heap block passes to the append call, so only the returned pointer is
    // freed. The length counts the old part as well: 5 + 4 = 9.
    char *head = strdup("head-");
    limit = READ_WHOLE_LIMIT;
    text = fd_read_all_alloc_append(in, &limit, head, 5);
    EXPECT_EQ(limit, 9u);
    EXPECT_STREQ(text, "head-tail");
    free(text);
    close(in);

    int dir = open("/", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(fd_read_whole_alloc(dir, nullptr), nullptr);
    close(dir);
}

TEST(WholeAlloc, OrDieNamesTheFile)
{
    auto r = run_capturing([] { file_read_whole_or_die("/nonexistent/x", nullptr); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "pelmora: can't read '/nonexistent/x': " + error_text(ENOENT) + "\n");
}

// ---- Stream readers -------------------------------------------------------------

TEST(StreamReaders, ReadLineStopsAtNulAndKeepsLastLine)
{
    // The explicit length keeps the bytes after the zero. That zero ends a line just as the
    // newline does, giving "a" and then "b".
    FILE *f = memory_stream(std::string("a\0b\nlast", 8));
    const char *expected[] = {"a", "b", "last"};
    for (const char *e : expected) {
        char *line = stdio_read_line(f);
        ASSERT_NE(line, nullptr);
        EXPECT_STREQ(line, e);
        free(line);
    }
    EXPECT_EQ(stdio_read_line(f), nullptr);
    fclose(f);

    f = memory_stream("one\ntwo");
    char *line = stdio_read_line_keep_newline(f);
    EXPECT_STREQ(line, "one\n");
    free(line);
    // The last line has no newline in the input, and none is added.
    line = stdio_read_line_keep_newline(f);
    EXPECT_STREQ(line, "two");
    free(line);
    fclose(f);
}

TEST(StreamReaders, ChunkWithoutLengthRunsToNul)
{
    const std::string big = pattern(1000);
    FILE *f = memory_stream(std::string("x\ny\0", 4) + big);
    // Without a length the chunk runs past the newline to the zero byte, which is consumed. With a
    // length, as below, a newline would end it.
    char *chunk = stdio_read_chunk(f, nullptr);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(std::string(chunk), "x\ny");
    free(chunk);
    size_t len = 0;
    chunk = stdio_read_chunk(f, &len);  // no newline in the pattern: to the end
    EXPECT_EQ(len, big.size());
    EXPECT_EQ(std::string(chunk), big);
    free(chunk);
    EXPECT_EQ(stdio_read_chunk(f, &len), nullptr);
    EXPECT_EQ(len, 0u);
    fclose(f);
}

TEST(StreamReaders, UntilTerminator)
{
    FILE *f = memory_stream("ab--cd---e");
    char *t = stdio_read_until_str(f, "--");
    EXPECT_STREQ(t, "ab--");
    free(t);
    // From "cd---e" the first two dashes match and are cut off; the third stays in the stream and
    // begins the next result, "-e".
    t = stdio_read_until_str_chopped(f, "--");
    EXPECT_STREQ(t, "cd");
    free(t);
    t = stdio_read_until_str_chopped(f, "--");
    EXPECT_STREQ(t, "-e");  // no terminator before the end
    free(t);
    EXPECT_EQ(stdio_read_until_str(f, "--"), nullptr);
    fclose(f);

    const std::string big = pattern(1000);
    f = memory_stream(big);
    // The limit is a soft one: reading may run somewhat past it, and the real length comes back in
    // the variable. Hence the check for a range, and the prefix comparison that uses the returned
    // length.
    size_t limit = 10;
    t = stdio_read_until_str_limited(f, "\n", &limit);
    ASSERT_NE(t, nullptr);
    EXPECT_GE(limit, 10u);
    EXPECT_LT(limit, 10u + 200u);
    EXPECT_EQ(std::string(t), big.substr(0, limit));
    free(t);
    fclose(f);
}

TEST(StreamReaders, YesNoAnswer)
{
    struct Case {
        const char *input;
        int answer;
    } cases[] = {
        {"  yes\nrest", 1}, {"Y\n", 1}, {"\ty", 1}, {"no\nrest", 0},
        {"\nrest", 0},      {"", 0},    {" n y\n", 0}, {"  \n", 0},
    };
    // The first character after blanks decides, so " n y" is a no. Skipping blanks must stop at
    // the newline: for "\nrest" the answer is 0 and the 'r' is still unread.
    for (const auto &c : cases) {
        FILE *f = memory_stream(c.input);
        EXPECT_EQ(read_yes_no_answer(f), c.answer) << '"' << c.input << '"';
        if (strstr(c.input, "rest")) {
            EXPECT_EQ(getc(f), 'r') << "reads only the answer line";
        }
        fclose(f);
    }
}

// ---- Openers and closers ------------------------------------------------------------

TEST(Openers, StandardInputNames)
{
    EXPECT_STREQ(stdin_name, "standard input");
    EXPECT_EQ(stream_open_input_with_warning(stdin_name), stdin);
    EXPECT_EQ(stream_open_input_with_warning("-"), stdin);
    EXPECT_EQ(fd_open_input_with_warning("-"), 0);
    EXPECT_EQ(fd_open_input_or_die(stdin_name), 0);
    // A file really called "standard input" is opened as a file.
    std::string same_text = stdin_name;
    auto r = run_capturing([&] { fd_open_input_or_die(same_text.c_str()); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "pelmora: can't open 'standard input': " + error_text(ENOENT) + "\n");
}

TEST(Openers, MissingFileWarnsOrDies)
{
    const std::string msg = "pelmora: can't open '/nonexistent/x': " + error_text(ENOENT) + "\n";
    // Starts as a non-null pointer, so the nullptr checked below can only come from the call.
    FILE *f = stdin;
    auto warn = run_capturing([&] { f = stream_open_input_with_warning("/nonexistent/x"); });
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(warn.code, -1);
    EXPECT_EQ(warn.err, msg);

    // The die code is taken from this global. It goes back to 1 afterwards because other tests
    // expect 1.
    g_rt.exit_code = 3;
    auto die = run_capturing([] { stdio_open_input_or_die("/nonexistent/x"); });
    g_rt.exit_code = 1;
    EXPECT_EQ(die.code, 3);
    EXPECT_EQ(die.err, msg);
}

TEST(Openers, CloseCheckedReportsErrorFlag)
{
    FILE *f = fopen("/dev/null", "r");
    // Writing to a stream opened for reading fails and sets its error flag, which is what the
    // close has to notice.
    fputc('x', f);
    // The failed fputc left its own errno; clearing it shows that EIO is set by the close
    // function.
    errno = 0;
    EXPECT_NE(stdio_close_nonstdin_checked(f), 0);
    EXPECT_EQ(errno, EIO);

    f = fopen("/dev/null", "r");
    EXPECT_EQ(stdio_close_nonstdin_checked(f), 0);

    // For stdin the result is just the error flag, and descriptor 0 has to stay open.
    EXPECT_EQ(stdio_close_nonstdin_checked(stdin), ferror(stdin));
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}

TEST(Openers, WriteStringNeedsAnExistingFile)
{
    const std::string path = temp_path_with("old contents");
    int result = -1;
    auto ok = run_capturing([&] { result = file_write_string_or_die(path.c_str(), "new"); });
    EXPECT_EQ(ok.code, -1);
    EXPECT_EQ(result, 0);
    char *text = file_read_whole_alloc(path.c_str(), nullptr);
    EXPECT_STREQ(text, "new contents");  // not truncated: written over
    free(text);
    unlink(path.c_str());

    // The path was unlinked just before, so this also shows that the call doesn't create a file.
    auto missing = run_capturing([&] { file_write_string_or_die(path.c_str(), "x"); });
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "pelmora: can't open '" + path + "': " + error_text(ENOENT) + "\n");
}

TEST(Openers, CopyListToStdout)
{
    const std::string a = temp_path_with("first\n");
    const std::string b = temp_path_with("second\n");
    // Standard input is swapped for a temporary file and not a pipe, since the cases read it
    // repeatedly and rewind it.
    int saved_in = dup(0);
    int in = temp_file_with("from stdin\n");
    dup2(in, 0);
    close(in);

    struct Case {
        std::vector<const char *> names;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{}, 0, "from stdin\n", ""},
        {{"-"}, 0, "from stdin\n", ""},
        {{a.c_str(), "/nonexistent/x", b.c_str()}, 1, "first\nsecond\n",
         "pelmora: can't open '/nonexistent/x': " + error_text(ENOENT) + "\n"},
    };
    for (auto &c : cases) {
        lseek(0, 0, SEEK_SET);
        // Ends the list for the call. An empty list then holds just the terminator and means
        // standard input, like "-".
        c.names.push_back(nullptr);
        int status = -1;
        unit_support::Outcome r;
        std::string out = capture_fd(STDOUT_FILENO, [&] {
            r = run_capturing([&] { status = file_copy_list_to_stdout(c.names.data()); });
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Were descriptor 0 closed after a copy, the next case would have nothing to read.
        EXPECT_NE(fcntl(0, F_GETFD), -1) << "standard input closed";
    }
    dup2(saved_in, 0);
    close(saved_in);
    unlink(a.c_str());
    unlink(b.c_str());
}

// ---- Polling ---------------------------------------------------------------------------

TEST(Poll, ReadyAndFailing)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    struct pollfd pfd = {p[0], POLLIN, 0};
    EXPECT_EQ(fd_poll_retry(&pfd, 1, 1000), 1);
    EXPECT_TRUE(pfd.revents & POLLIN);
    close(p[0]);
    close(p[1]);

    // More entries than descriptors may be open: the array really holds
    // them all (poll may look at every entry it is given).
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // poll rejects a count above the open-file limit with EINVAL, so a limit of 1024 needs 1025
    // entries. Entries with descriptor -1 are ignored, leaving the count as the sole cause of
    // failure.
    std::vector<struct pollfd> many(size_t(rl.rlim_cur) + 1, pollfd{-1, POLLIN, 0});
    int result = 0;
    auto r = run_capturing([&] { result = fd_poll_retry(many.data(), nfds_t(many.size()), 0); });
    EXPECT_LT(result, 0);
    EXPECT_EQ(r.err, "pelmora: poll: " + error_text(EINVAL) + "\n");
}

}  // namespace
