// The line editor driven through a pseudo-terminal: the editor runs in a
// forked child whose standard input and error are the terminal's slave
// side; the test types on the master side and reads what the editor draws.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/lineedit.h"
#include "core/signals.h"
#include "core/unicode.h"
#include "core/userdb.h"

namespace {

// Runs the line editor as a user at a terminal would and checks both what it returns and what it
// draws. A helper forks a child onto a fresh pseudo-terminal; the test writes keys to the master
// side, while return value, errno and line text come back through a separate pipe. The drawn
// output collects in one growing buffer with a mark, so successive waits must find their texts in
// that order. Keys go in after the editor has asked for the cursor position, which is the sign
// that its prompt is out. Editor state is built before the fork and changed afterwards in the
// child's copy alone.
constexpr int WAIT_MS = 3000;

// Starts at -2 so that a result that never arrived cannot be mistaken for the editor's own -1 or
// 0; the methods below return it unchanged when a wait fails.
struct LineResult {
    int ret = -2;
    int err = 0;
    std::string text;
};

// Loops because write may take fewer bytes than asked, and continues from where it stopped. An
// error or a zero return ends it with false, with part of the data possibly already sent.
bool write_all(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// One editor child on a fresh pseudo-terminal.  The child calls
// lineedit_read_line up to calls times (stopping after a -1) and reports
// each result through a pipe; then it prints the history.
class PtyEditor {
public:
    // state is shared with the child only as a fork copy, so its fields must be set before
    // construction, and history the child stores is not seen in the parent. The number of calls
    // has to cover the lines the test will enter.
    PtyEditor(LineEditState *state, const char *prompt, int calls,
              const std::function<void()> &setup = {}, unsigned short columns = 80)
    {
        // The size is in place before the editor starts, so its first look at the terminal already
        // gives the width that decides where lines wrap.
        struct winsize ws = {};
        ws.ws_row = 24;
        ws.ws_col = columns;
        int slave;
        if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) {
            ADD_FAILURE() << "openpty: " << strerror(errno);
            return;
        }
        int results[2];
        EXPECT_EQ(pipe(results), 0);
        // Empties the stdio buffers before the fork, so that no pending test output exists in both
        // processes and gets printed twice.
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            close(results[0]);
            // A process must lead a session without a controlling terminal before TIOCSCTTY can
            // give it one. With the slave as controlling terminal, the kernel can deliver terminal
            // signals, such as the one for a size change, to this child.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, STDIN_FILENO);
            dup2(slave, STDERR_FILENO);
            // If the slave itself landed on a standard descriptor, closing it would take away the
            // terminal that was just put there.
            if (slave > STDERR_FILENO)
                close(slave);
            // Runs after the fork, so globals, handlers, directory and environment changed by
            // setup stay out of the test process and out of later tests.
            if (setup)
                setup();
            for (int i = 0; i < calls; i++) {
                char buffer[256];
                const int ret = lineedit_read_line(state, prompt, buffer, sizeof(buffer));
                // errno is taken right after the call, before any write can change it. The third
                // field is the text length and is 0 for an interrupt or an error, so the buffer's
                // unset bytes are not sent. Reading "abc" and Enter gives ret 4 and four bytes of
                // text.
                const int32_t header[3] = {ret, errno, ret > 0 ? ret : 0};
                write_all(results[1], header, sizeof(header));
                write_all(results[1], buffer, size_t(header[2]));
                if (ret < 0)
                    break;
            }
            lineedit_print_history(state);
            // The marker finish() waits for; it follows the history, so once it is on the screen
            // the listing is complete.
            fputs("<end>", stderr);
            fflush(stderr);
            // Leaves without running the exit handlers and destructors inherited from the test
            // program, which belong to the parent.
            _exit(0);
        }
        close(slave);
        // The parent must drop its copy of the write end. Otherwise the child's death would not
        // show as end of file on results_, and read_results would wait for its deadline.
        close(results[1]);
        results_ = results[0];
    }

    ~PtyEditor()
    {
        if (pid_ > 0) {
            // A zero return means the child still runs, for instance because a test ended before
            // using up its calls. It is then killed and reaped; in the other case this call has
            // already reaped it.
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        close(master_);
        close(results_);
    }

    pid_t pid() const { return pid_; }
    int master() const { return master_; }

    // Reads what the editor drew until needle appears after the mark;
    // the mark moves past it.
    bool wait_for(const std::string &needle)
    {
        // Searches before reading, so text that arrived with an earlier chunk matches at once. The
        // timeout covers the wait for one chunk and starts again with the next, so the method
        // fails after WAIT_MS without new output rather than WAIT_MS in total.
        for (;;) {
            const size_t at = screen_.find(needle, mark_);
            if (at != std::string::npos) {
                mark_ = at + needle.size();
                return true;
            }
            if (!read_screen(WAIT_MS)) {
                ADD_FAILURE() << "no " << escaped(needle) << " on the screen: "
                              << escaped(screen_.substr(mark_));
                return false;
            }
        }
    }

    // The editor asks for the cursor position once its prompt is out.
    bool wait_ready() { return wait_for("\033[6n"); }

    void type(const std::string &keys) { EXPECT_TRUE(write_all(master_, keys.data(), keys.size())); }

    // Waits for the prompt, types keys and returns the line read.
    LineResult enter(const std::string &keys)
    {
        // Keys typed ahead of the query would make the drawn output depend on timing. If the
        // prompt does not show, the default result with ret -2 makes the caller's comparison fail
        // as well.
        if (!wait_ready())
            return {};
        type(keys);
        return result();
    }

    LineResult result()
    {
        LineResult r;
        int32_t header[3];
        // Must be called once per line, since the pipe holds the header and text of successive
        // calls back to back and has no other separator.
        if (!read_results(header, sizeof(header)))
            return r;
        r.ret = header[0];
        r.err = header[1];
        r.text.resize(size_t(header[2]));
        // A cut-off text is reported as -2, although the header had already delivered a plausible
        // return value.
        if (header[2] > 0 && !read_results(r.text.data(), r.text.size()))
            r.ret = -2;
        return r;
    }

    // Everything the child drew until it ended.
    std::string finish()
    {
        wait_for("<end>");
        // Gives back the whole drawing from the first prompt on, not just the part after the mark,
        // so callers can search for output that earlier waits have passed.
        return screen_;
    }

    const std::string &screen() const { return screen_; }
    size_t mark() const { return mark_; }

    static std::string escaped(const std::string &text)
    {
        std::string out;
        // The unsigned type keeps bytes from 128 up positive; as negative values they would print
        // as more than two hex digits and overrun the four characters meant for them. ESC, for
        // example, becomes \x1b.
        for (unsigned char ch : text) {
            char buf[8];
            if (ch < 32 || ch >= 127) {
                snprintf(buf, sizeof(buf), "\\x%02x", ch);
                out += buf;
            } else {
                out += char(ch);
            }
        }
        return out;
    }

private:
    bool read_screen(int timeout_ms)
    {
        struct pollfd p = {master_, POLLIN, 0};
        // Takes one chunk at most. False covers a timeout and a failed read alike; on Linux the
        // master side reports an error once the child has closed the slave.
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof(buf));
        if (n <= 0)
            return false;
        screen_.append(buf, size_t(n));
        return true;
    }

    // Reads size bytes of results, draining the screen meanwhile.
    bool read_results(void *data, size_t size)
    {
        char *p = static_cast<char *>(data);
        // 3000 / 1000 + 1 gives 4 seconds, one more than a screen wait, which makes up for time()
        // counting whole seconds.
        const time_t deadline = time(nullptr) + WAIT_MS / 1000 + 1;
        while (size > 0) {
            // Built anew on each pass, so revents is zero after an interrupted poll and the checks
            // below do nothing. The 100 ms limit makes the loop come back to the deadline even
            // when both descriptors stay silent.
            struct pollfd fds[2] = {{results_, POLLIN, 0}, {master_, POLLIN, 0}};
            if (poll(fds, 2, 100) < 0 && errno != EINTR)
                return false;
            // Without this the child could block on a full terminal buffer while drawing and never
            // get to write its result. The drained text lands in screen_, where a later wait_for
            // still finds it.
            if (fds[1].revents & POLLIN)
                read_screen(0);
            // A hang-up may come without readable data when the child is gone; read then returns
            // 0, which is reported as an early end instead of being polled until the deadline.
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                const ssize_t n = read(results_, p, size);
                if (n <= 0) {
                    ADD_FAILURE() << "the editor child ended early";
                    return false;
                }
                p += n;
                size -= size_t(n);
            }
            if (time(nullptr) > deadline) {
                ADD_FAILURE() << "no result; screen: " << escaped(screen_.substr(mark_));
                return false;
            }
        }
        return true;
    }

    int master_ = -1;
    int results_ = -1;
    pid_t pid_ = -1;
    std::string screen_;
    // Offset just past the last match. A failed wait leaves it alone, so the failure message shows
    // everything drawn since the last success.
    size_t mark_ = 0;
};

// A temporary directory removed with everything in it.
struct TempDir {
    std::string path;
    TempDir()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char name[] = "/tmp/pelmora-lineedit-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { remove_tree(path); }
    static void remove_tree(const std::string &p)
    {
        // opendir doubles as the test for a directory: where it fails, the path is unlinked as a
        // file. The entries go before rmdir, which refuses a directory that is not empty.
        if (DIR *d = opendir(p.c_str())) {
            while (struct dirent *e = readdir(d)) {
                // Following "." or ".." would recurse without end or climb out of the tree.
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                    remove_tree(p + "/" + e->d_name);
            }
            closedir(d);
            rmdir(p.c_str());
        } else {
            unlink(p.c_str());
        }
    }
    std::string file(const std::string &name, const std::string &text = "", mode_t mode = 0644) const
    {
        const std::string full = path + "/" + name;
        FILE *f = fopen(full.c_str(), "w");
        EXPECT_NE(f, nullptr) << full;
        if (f) {
            fputs(text.c_str(), f);
            fclose(f);
        }
        // Sets the mode explicitly, since fopen's is narrowed by the umask and has no execute
        // bits. A name with a slash needs its directory made by dir() beforehand.
        chmod(full.c_str(), mode);
        return full;
    }
    std::string dir(const std::string &name) const
    {
        const std::string full = path + "/" + name;
        mkdir(full.c_str(), 0755);
        return full;
    }
};

// ---- Editing ---------------------------------------------------------------------------

TEST(LineEditTest, EditingKeys)
{
    struct Case {
        const char *keys;
        int ret;
        const char *text;
    };
    // ret counts the newline, so "axbc\n" gives 5. In the first row two Lefts take the cursor from
    // 3 to 1, and x goes in after a. The end-of-file row must stay last, because the child stops
    // after a -1 and would not answer any row behind it.
    const Case cases[] = {
        {"abc\033[D\033[Dx\r", 5, "axbc\n"},
        {"abc\001X\005Y\r", 6, "XabcY\n"},              // Ctrl-A, Ctrl-E
        {"abc\002\002\006Z\r", 5, "abZc\n"},            // Ctrl-B, Ctrl-F
        {"abc\033[H\033[C\033[F!\r", 5, "abc!\n"},      // Home, Right, End
        {"abcd\b\177\r", 3, "ab\n"},                     // Ctrl-H, DEL
        {"abcd\033[1~\033[3~\r", 4, "bcd\n"},           // Home, Delete
        {"abcd\033[D\033[D\013\r", 3, "ab\n"},          // Ctrl-K
        {"abcd\033[D\033[D\025\r", 3, "cd\n"},          // Ctrl-U
        {"foo bar  \027\r", 5, "foo \n"},                // Ctrl-W
        {"one two three\033[1;5D\033[1;5DX\r", 15, "one Xtwo three\n"},
        {"one two\033b\033bX\r", 9, "Xone two\n"},       // ESC b twice
        {"one two three\001\033[1;5CX\r", 15, "one Xtwo three\n"},
        {"one two three\001\033f\033fX\r", 15, "one two Xthree\n"},
        {"one two three\001\033d\r", 10, "two three\n"},  // Alt-D
        {"one two\033\177\r", 5, "one \n"},              // Alt-Backspace
        {"a.b,c\033[1;3DX\r", 7, "a.b,Xc\n"},           // punctuation separates words
        {"abc\001\004\r", 3, "bc\n"},                    // Ctrl-D deletes on a non-empty line
        {"ab\tc\033[2~\033[5~\r", 4, "abc\n"},           // Tab without completion, Insert, PgUp
        {"\r", 1, "\n"},
        {"abc\003", 0, ""},                              // interrupt character
        {"\004", -1, ""},                                // end-of-file character
    };
    const int count = int(sizeof(cases) / sizeof(cases[0]));
    PtyEditor editor(nullptr, "> ", count);
    for (const Case &c : cases) {
        const LineResult r = editor.enter(c.keys);
        EXPECT_EQ(r.ret, c.ret) << PtyEditor::escaped(c.keys);
        EXPECT_EQ(r.text, c.text) << PtyEditor::escaped(c.keys);
        if (c.ret < 0) {
            // Errno 0 is what sets end of file apart from the other -1 results, EAGAIN for a
            // timeout and EINTR for a caught signal.
            EXPECT_EQ(r.err, 0);
        }
    }
}

TEST(LineEditTest, EchoAndCursorMovesOnTheScreen)
{
    PtyEditor editor(nullptr, "> ", 1);
    editor.wait_for("> ");
    // With the cursor after a, x is drawn along with the bc behind it, and two backspaces return
    // to column 2 of the line. Enter then moves 2 columns right to the end before the new line.
    // The drawing is collected while the result is awaited and checked below.
    EXPECT_EQ(editor.enter("abc\033[D\033[Dx\r").text, "axbc\n");
    // Echo, two backspaces, the rest of the line rewritten, back again,
    // then to the end and a new line.
    editor.wait_for("abc\b\bxbc\b\b\033[2C\r\n");
}

TEST(LineEditTest, LongLinesWrapAtTheScreenWidth)
{
    // The width of 20 less the 2 columns of the prompt leaves 18, so the 25 letters split into a
    // to r and the 7 from s to y.
    PtyEditor editor(nullptr, "> ", 1, {}, 20);
    editor.wait_ready();
    editor.type("abcdefghijklmnopqrstuvwxy");
    // 18 characters fill the first row after the prompt.
    // The editor wraps with "\r\n", which the terminal sends on as "\r\r\n".
    editor.wait_for("abcdefghijklmnopqr\r\r\nstuvwxy");
    // From the second row Home has to go to column 0, up one row and 2 columns right, past the
    // prompt.
    editor.type("\001");
    editor.wait_for("\r\033[1A\033[2C");
    // Types and collects directly because this line's query has already been consumed; enter()
    // would wait for a second one that does not come with a single call.
    const LineResult r = [&] {
        editor.type("X\r");
        return editor.result();
    }();
    EXPECT_EQ(r.text, "Xabcdefghijklmnopqrstuvwxy\n");
    // Inserting at the start rewrote both rows and came back up.
    editor.wait_for("Xabcdefghijklmnopq\r\r\nrstuvwxy");
}

TEST(LineEditTest, LineLengthIsLimitedByTheBuffer)
{
    // A 256-byte buffer takes at most 254 characters, plus '\n' and NUL.
    PtyEditor editor(nullptr, "", 1);
    // The surplus 46 characters are dropped but Enter still ends the line: 254 characters and the
    // newline give 255.
    const LineResult r = editor.enter(std::string(300, 'k') + "\r");
    EXPECT_EQ(r.ret, 255);
    EXPECT_EQ(r.text, std::string(254, 'k') + "\n");
}

TEST(LineEditTest, CursorReportsAreNotText)
{
    // Terminal columns in reports count from 1. Column 3 is what the editor expects after a
    // two-column prompt; column 7 means 0-based column 6, and the two letters after it end at
    // column 8.
    PtyEditor editor(nullptr, "> ", 2);
    // The expected reply, then an unexpected one in the middle of the line.
    EXPECT_EQ(editor.enter("\033[5;3Rab\033[5;9Rc\r").text, "abc\n");
    // A reply that says the prompt began further right moves the model.
    EXPECT_EQ(editor.enter("\033[5;7Rab\001X\r").text, "Xab\n");
    // The prompt ended in column 6 (0-based), so Home goes 2 columns left
    // from column 8.
    editor.wait_for("ab\b\bXab\b\b");
}

TEST(LineEditTest, UnicodeLine)
{
    PtyEditor editor(nullptr, "> ", 3, [] { uni_state = UNI_ON; });
    // Left has to step over both bytes of the last character, or x would split the sequence. In
    // the next input the literal is broken after \xc3 because b is a hex digit and would be taken
    // into the escape.
    EXPECT_EQ(editor.enter("caf\xc3\xa9\033[Dx\r").text, "cafx\xc3\xa9\n");
    // A broken sequence becomes '?', and the byte after it still counts.
    EXPECT_EQ(editor.enter("a\xc3" "b\r").text, "a?b\n");
    // Wide characters are kept but shown as '?'.
    EXPECT_EQ(editor.enter("\xe4\xb8\x80z\r").text, "\xe4\xb8\x80z\n");
    editor.wait_for("?z");
}

TEST(LineEditTest, TimeoutAndWindowChange)
{
    static LineEditState *state = lineedit_state_new(0);
    // Set before the fork so that the child's copy has it. The timeout must run out before the
    // deadline in read_results, or the test would see a missing result instead of EAGAIN.
    state->key_timeout = 300;
    {
        PtyEditor editor(state, "> ", 1);
        editor.wait_ready();
        const LineResult r = editor.result();
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(r.err, EAGAIN);
    }
    // The next child waits while the test resizes the window, and a timeout left in place could
    // end its read halfway.
    state->key_timeout = -1;
    PtyEditor editor(state, "> ", 1);
    editor.wait_ready();
    editor.type("abc");
    // Makes sure the letters are in the line before the size changes; otherwise the redraw might
    // lack some of them.
    editor.wait_for("abc");
    struct winsize ws = {};
    ws.ws_row = 24;
    ws.ws_col = 40;
    // Setting the size on the master makes the kernel send SIGWINCH to the foreground process
    // group of the terminal, which is the child's. No key is typed, so the redraw below has to
    // come from the signal alone.
    ioctl(editor.master(), TIOCSWINSZ, &ws);
    // Redrawn at once: prompt and line again.
    editor.wait_for("\r> abc\033[J");
    editor.type("d\r");
    EXPECT_EQ(editor.result().text, "abcd\n");
}

TEST(LineEditTest, CaughtSignalEndsTheReadWhenAsked)
{
    static LineEditState *state = lineedit_state_new(LINEEDIT_STOP_ON_SIGNAL);
    PtyEditor editor(state, "> ", 2, [] {
        // Both the reset and the handler belong to the child. The handler is installed so that it
        // interrupts a blocking read instead of letting it resume.
        sig_last_caught = 0;
        sig_set_handler_interrupting(SIGUSR1, sig_record_caught);
    });
    editor.wait_ready();
    editor.type("ab");
    // The echo shows that the child is past its setup and reading keys. Without a handler in place
    // SIGUSR1 would kill it.
    editor.wait_for("ab");
    kill(editor.pid(), SIGUSR1);
    const LineResult r = editor.result();
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, EINTR);
}

// Keys typed in one piece, what the screen shows before Enter is typed,
// and the line read.
TEST(LineEditTest, ScreenBeforeEnter)
{
    const struct {
        const char *prompt, *keys, *screen, *text;
    } cases[] = {
        // Ctrl-L clears the screen and draws the prompt and the line again.
        {"p\\x3e ", "xy\014", "\033[H\033[Jp> xy\033[J", "xy\n"},
        // Text and an escape sequence no key has: the sequence is dropped,
        // and the text is on the screen before the next key.
        {"> ", "echo zz\033k", "echo zz", "echo zz\n"},
    };
    for (const auto &c : cases) {
        PtyEditor editor(nullptr, c.prompt, 1);
        editor.wait_ready();
        editor.type(c.keys);
        // Enter is held back until the text is seen, which proves that the drawing did not wait
        // for another key. In the first case \x3e in the prompt is itself expanded to '>'.
        editor.wait_for(c.screen);
        editor.type("\r");
        EXPECT_EQ(editor.result().text, c.text) << PtyEditor::escaped(c.keys);
    }
}

TEST(LineEditTest, InputThatIsNotATerminal)
{
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    char name[] = "/tmp/pelmora-lineedit-in-XXXXXX";
    const int file = mkstemp(name);
    // The open descriptor keeps the file usable, and nothing is left behind if an assertion ends
    // the test.
    unlink(name);
    ASSERT_EQ(write(file, "hello\nlast", 10), 10);
    // The child inherits this offset, so without the rewind its first read would already be at the
    // end.
    lseek(file, 0, SEEK_SET);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(file, STDIN_FILENO);
        dup2(err[1], STDERR_FILENO);
        char buffer[64];
        const int a = lineedit_read_line(nullptr, "in\\$ ", buffer, sizeof(buffer));
        // "hello" and its newline make 6. The next call returns 4 for "last", which has no
        // newline, and the third meets end of file and returns -1.
        const bool first = a == 6 && strcmp(buffer, "hello\n") == 0;
        const int b = lineedit_read_line(nullptr, "> ", buffer, sizeof(buffer));
        const bool second = b == 4 && strcmp(buffer, "last") == 0;
        const int c = lineedit_read_line(nullptr, "> ", buffer, sizeof(buffer));
        // The three checks travel in the exit status, since a failed expectation recorded in the
        // child would not reach the parent.
        _exit(first && second && c == -1 ? 0 : 1);
    }
    close(err[1]);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char text[64] = {};
    ASSERT_GT(read(err[0], text, sizeof(text) - 1), 0);
    // One prompt per call and nothing else: no cursor query and no echo. The \$ in the first
    // prompt depends on the user running the test.
    EXPECT_STREQ(text, getuid() == 0 ? "in# > > " : "in$ > > ");
    close(err[0]);
    close(file);
}

// ---- History -----------------------------------------------------------------------------

TEST(LineEditTest, HistoryBrowsing)
{
    static LineEditState *state = lineedit_state_new(LINEEDIT_HISTORY);
    // The eight calls match the eight lines entered below. One more would leave the child waiting
    // in a read, and the history and end marker would not be printed.
    PtyEditor editor(state, "> ", 8);
    // Up on an empty history rings the bell and changes nothing.
    EXPECT_EQ(editor.enter("\033[Aabc\r").text, "abc\n");
    editor.wait_for("\a");
    EXPECT_EQ(editor.enter("second\r").text, "second\n");
    EXPECT_EQ(editor.enter("second\r").text, "second\n");  // stored once
    // The history is abc, second, so the first Up shows second and the next abc. Entering it adds
    // abc again, because just the line directly before is compared.
    EXPECT_EQ(editor.enter("\033[A\033[A\r").text, "abc\n");
    // Down past the new line rings the bell; Ctrl-P and Ctrl-N work like
    // Up and Down.
    EXPECT_EQ(editor.enter("new\020\020\016\016\016\r").text, "new\n");
    // Edits to a recalled line stay in the history.
    EXPECT_EQ(editor.enter("\033[AX\033[A\033[B\r").text, "newX\n");
    // The history now ends in second, abc, newX, where newX took the place of new and was not
    // stored again. Three Ups therefore stop at second.
    EXPECT_EQ(editor.enter("\033[A\033[A\033[A\r").text, "second\n");
    EXPECT_EQ(editor.enter("\003").ret, 0);
    const std::string screen = editor.finish();
    // Looks for the last occurrence so that the listing is found even if the same characters were
    // drawn earlier. The interrupted line adds no entry, hence five rows.
    const size_t list = screen.rfind("   0 ");
    ASSERT_NE(list, std::string::npos);
    EXPECT_EQ(screen.substr(list),
              "   0 abc\r\n   1 second\r\n   2 abc\r\n   3 newX\r\n   4 second\r\n<end>");
}

TEST(LineEditTest, HistoryKeepsFifteenLines)
{
    static LineEditState *state = lineedit_state_new(LINEEDIT_HISTORY);
    PtyEditor editor(state, "> ", 17);
    // Names up to line9 have five characters and a newline, giving 6; from line10 on it is 7.
    for (int i = 1; i <= 16; i++)
        EXPECT_EQ(editor.enter("line" + std::to_string(i) + "\r").ret, i < 10 ? 6 : 7);
    // The oldest was dropped: 15 Ups reach line2, the 16th rings the bell.
    std::string ups;
    for (int i = 0; i < 16; i++)
        ups += "\033[A";
    // Entering line2 stores it as the newest and pushes out the old line2, so the listing runs
    // from line3 at index 0 to line2 at index 14.
    EXPECT_EQ(editor.enter(ups + "\r").text, "line2\n");
    const std::string screen = editor.finish();
    EXPECT_NE(screen.find("   0 line3\r\n"), std::string::npos);
    EXPECT_NE(screen.find("  14 line2\r\n<end>"), std::string::npos);
    EXPECT_EQ(lineedit_history_limit_from_text(nullptr), 15);
    // Values outside the range are moved to its ends: 0 becomes 1 and 500 becomes 15, which is
    // also the answer for a null text.
    EXPECT_EQ(lineedit_history_limit_from_text("0"), 1);
    EXPECT_EQ(lineedit_history_limit_from_text("7"), 7);
    EXPECT_EQ(lineedit_history_limit_from_text("500"), 15);
}

// ---- Prompt --------------------------------------------------------------------------------

TEST(LineEditTest, PromptExpansion)
{
    TempDir tmp;
    const std::string home = tmp.dir("home");
    const std::string sub = tmp.dir("home/sub");
    // Gives the current uid the name tester and a home in the temporary tree, so the expansion
    // does not depend on the machine's accounts.
    tmp.file("passwd", "tester:x:" + std::to_string(getuid()) + ":" + std::to_string(getgid()) +
                           ":T:" + home + ":/bin/sh\n");
    pw_db_set_directory_for_tests(tmp.path.c_str());
    char saved_cwd[4096];
    ASSERT_NE(getcwd(saved_cwd, sizeof(saved_cwd)), nullptr);
    ASSERT_EQ(chdir(sub.c_str()), 0);

    char host[256] = "";
    gethostname(host, sizeof(host) - 1);
    std::string short_host = host;
    short_host = short_host.substr(0, short_host.find('.'));
    const char *sign = getuid() == 0 ? "#" : "$";

    struct Case {
        const char *prompt;
        std::string expected;
        unsigned width;
    };
    // The width counts the visible columns after the last newline: "xyA?" gives 4 whatever comes
    // before it, and text between \[ and \] counts as nothing. The first row adds 7 for "tester@",
    // the host, 1 for the colon, 5 for "~/sub" and 2 for the sign and space.
    const Case cases[] = {
        {"\\u@\\h:\\w\\$ ", "tester@" + short_host + ":~/sub" + sign + " ",
         unsigned(7 + short_host.size() + 1 + 5 + 2)},
        {"\\W>", "sub>", 4},
        {"\\H", host, unsigned(strlen(host))},
        {"\\[\\e[1m\\]ab\\[\\e[0m\\]", "\033[1mab\033[0m", 2},
        {"line1\nxy\\x41\\x", "line1\nxyA?", 4},
        {"\\v\\q", "v\\q", 3},
        {"a\\nbcd", "a\nbcd", 3},
    };
    for (const Case &c : cases) {
        unsigned width = 0;
        char *text = lineedit_expand_prompt(c.prompt, nullptr, &width);
        EXPECT_EQ(text, c.expected) << c.prompt;
        EXPECT_EQ(width, c.width) << c.prompt;
        free(text);
    }

    // The time as hours and minutes.
    char *clock = lineedit_expand_prompt("\\t|\\A", nullptr, nullptr);
    // Two times of five characters around one bar make 11. The assertion also guards the indexing
    // below.
    ASSERT_EQ(strlen(clock), 11u);
    EXPECT_EQ(clock[2], ':');
    EXPECT_EQ(clock[5], '|');
    free(clock);

    // PWD from the caller's variables; the home directory itself is "~".
    static std::string pwd;
    LineEditState *state = lineedit_state_new(0);
    state->variable_lookup = [](const char *name) -> const char * {
        return strcmp(name, "PWD") == 0 ? pwd.c_str() : nullptr;
    };
    pwd = home;
    char *text = lineedit_expand_prompt("\\w|\\W", state, nullptr);
    EXPECT_STREQ(text, "~|~");
    free(text);
    // The path starts with the same characters as the home directory, but no slash follows them,
    // so it must not be shortened to "~x/y".
    pwd = home + "x/y";
    text = lineedit_expand_prompt("\\w|\\W", state, nullptr);
    EXPECT_EQ(std::string(text), home + "x/y|y");
    free(text);
    free(state);

    ASSERT_EQ(chdir(saved_cwd), 0);
    pw_db_set_directory_for_tests(nullptr);
}

// ---- Completion ------------------------------------------------------------------------------

TEST(LineEditCompletionTest, ContextOfTheWord)
{
    struct Case {
        const char *text;
        int type;
        const char *word;
    };
    // The separators ; && || | & ( and { start a new command. After cd the type is a directory,
    // but a second space or an earlier argument turns it into a file. An assignment such as
    // FOO=/us leaves the part behind = in command position.
    const Case cases[] = {
        {"ec", COMPLETE_COMMAND, "ec"},
        {"  ls", COMPLETE_COMMAND, "ls"},
        {"ls foo; ba", COMPLETE_COMMAND, "ba"},
        {"a && b", COMPLETE_COMMAND, "b"},
        {"a || gr", COMPLETE_COMMAND, "gr"},
        {"a | gr", COMPLETE_COMMAND, "gr"},
        {"sleep 1 & jo", COMPLETE_COMMAND, "jo"},
        {"(cd sr", COMPLETE_DIRECTORY, "sr"},
        {"{ ech", COMPLETE_COMMAND, "ech"},
        {"cd sr", COMPLETE_DIRECTORY, "sr"},
        {"cd ", COMPLETE_DIRECTORY, ""},
        {"cd  sr", COMPLETE_FILE, "sr"},
        {"cd a b", COMPLETE_FILE, "b"},
        {"cat my\\ fi", COMPLETE_FILE, "my fi"},
        {"cat 'my fi", COMPLETE_FILE, "my fi"},
        {"cat \"a b\" \"c;d", COMPLETE_FILE, "c;d"},
        {"echo `ls fo", COMPLETE_FILE, "fo"},
        {"echo `date` x", COMPLETE_FILE, "x"},
        {"ls 2>&1 fo", COMPLETE_FILE, "fo"},
        {"cmd &>fi", COMPLETE_FILE, "fi"},
        {"cmd >|fi", COMPLETE_FILE, "fi"},
        {"cat <in", COMPLETE_FILE, "in"},
        {"FOO=/us", COMPLETE_COMMAND, "/us"},
        {"ls --file=/et", COMPLETE_FILE, "/et"},
        {"echo \\;x", COMPLETE_FILE, ";x"},
        {"x\\ y", COMPLETE_COMMAND, "x y"},
    };
    for (const Case &c : cases) {
        char text[64];
        // The function cuts the text down to the bare word in place, with quotes and backslashes
        // removed, so it needs a writable copy of the literal.
        strcpy(text, c.text);
        EXPECT_EQ(lineedit_completion_context(text), c.type) << c.text;
        EXPECT_STREQ(text, c.word) << c.text;
    }
}

TEST(LineEditCompletionTest, QuotingOfMatches)
{
    struct Case {
        const char *text, *quoted;
    };
    // Closing ] and } stay as they are, while their opening counterparts get a backslash.
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"my file", "my\\ file"},
        {"a$b*c(d)", "a\\$b\\*c\\(d\\)"},
        {"~x#y?z[1]{2}", "\\~x\\#y\\?z\\[1]\\{2}"},
        {"q'\"`\\&;|<>", "q\\'\\\"\\`\\\\\\&\\;\\|\\<\\>"},
    };
    for (const Case &c : cases) {
        char *quoted = lineedit_quote_match(c.text);
        EXPECT_STREQ(quoted, c.quoted);
        free(quoted);
    }
}

// Names the caller's own commands.
const char *own_commands(int index)
{
    // The null entry ends the list; a caller has to stop there, since larger indexes lie outside
    // the array.
    static const char *const names[] = {"zzqbuiltin", "zzqcmd", nullptr};
    return names[index];
}

// Builds the directory tree and editor state in the parent; the child reaches them through the
// fork and through setup(). Names are chosen for their shared prefixes, such as alpha and alpine.
// A fixture must be declared before its PtyEditor, so that the child is gone before the tree is
// removed.
struct CompletionFixture {
    TempDir tmp;
    std::string bin;
    std::string home;
    LineEditState *state;

    CompletionFixture()
    {
        tmp.file("alpha");
        tmp.file("alpine");
        tmp.dir("beta");
        tmp.file("beta/inner.txt");
        tmp.file("bfile");
        tmp.file("my file");
        tmp.file("bad\001name");
        bin = tmp.dir("path");
        tmp.file("path/zzqcmd", "", 0755);
        tmp.file("path/zzqother", "", 0755);
        tmp.dir("path/zzqdir");
        home = tmp.dir("home");
        tmp.dir("home/sub");
        // zed's home is the fixture's own home, so ~zed/s and ~/s both lead to home/sub.
        tmp.file("passwd", "root:x:0:0:root:/root:/bin/sh\n"
                           "daemon:x:1:1::/usr/sbin:/bin/false\n"
                           "zed:x:1001:1001::" + home + ":/bin/sh\n");
        state = lineedit_state_new(LINEEDIT_HISTORY | LINEEDIT_COMPLETION |
                                   LINEEDIT_USER_COMPLETION | LINEEDIT_OWN_PATH);
        // The field points to const, but the string is a strdup copy owned by the fixture and
        // freed in the destructor.
        state->search_path = strdup(bin.c_str());
        state->command_names = own_commands;
    }
    ~CompletionFixture()
    {
        free(const_cast<char *>(state->search_path));
        free(state);
    }

    std::function<void()> setup() const
    {
        // Copies of the two paths go into the lambda, so it does not depend on the fixture object.
        const std::string dir = tmp.path;
        const std::string home_dir = home;
        return [dir, home_dir] {
            // Without the directory the completions would come from elsewhere; leaving here shows
            // up in the parent as an editor that ended early.
            if (chdir(dir.c_str()) != 0)
                _exit(3);
            setenv("HOME", home_dir.c_str(), 1);
            pw_db_set_directory_for_tests(dir.c_str());
            uni_state = UNI_OFF;
        };
    }
};

TEST(LineEditCompletionTest, FileNamesAndListing)
{
    CompletionFixture f;
    PtyEditor editor(f.state, "> ", 2, f.setup());
    editor.wait_ready();
    editor.type("cat al\t");
    // Two matches: the common part is inserted and the bell rings.
    editor.wait_for("\a");
    editor.wait_for("p");
    editor.type("\t");
    // Columns are as wide as the longest name plus two spaces: alpine has 6, so alpha is padded to
    // 8. The line is then drawn again with the p that the first Tab added.
    editor.wait_for("\r\nalpha   alpine\r\n> cat alp");
    editor.type("h\t\r");
    EXPECT_EQ(editor.result().text, "cat alpha \n");
    // Matches with control characters in their names are left out.
    editor.wait_ready();
    editor.type("ls b\t\t");
    editor.wait_for("\r\nbeta/  bfile\r\n> ls b");
    editor.type("\003");
    EXPECT_EQ(editor.result().ret, 0);
}

TEST(LineEditCompletionTest, SingleMatches)
{
    struct Case {
        const char *keys;
        const char *text;
    };
    // A completed file or command gets a space, a directory a slash, and an opening quote is
    // replaced by backslashes. In the row with alp x the cursor stands right after alp, which is
    // already the common part, so Tab adds nothing and XY goes in there.
    const Case cases[] = {
        {"cat my\t\r", "cat my\\ file \n"},
        {"cat \"my f\t\r", "cat my\\ file \n"},
        {"cat my\\ \t\r", "cat my\\ file \n"},
        {"cd be\t\r", "cd beta/\n"},
        {"cat beta/\t\r", "cat beta/inner.txt \n"},
        {"cat ./beta/i\t\r", "cat ./beta/inner.txt \n"},
        {"zzqb\t\r", "zzqbuiltin \n"},
        {"zzqo\t\r", "zzqother \n"},
        {"zzqd\t\r", "zzqd\n"},  // directories on the path are no commands
        {"ech\t\r", "echo \n"},
        {"ls foo; zzqo\t\r", "ls foo; zzqother \n"},
        {"~ro\t\r", "~root/\n"},
        {"cat ~/s\t\r", "cat ~/sub/\n"},
        {"cat ~zed/s\t\r", "cat ~zed/sub/\n"},
        {"cat alp x\033[D\033[D\tXY\r", "cat alpXY x\n"},  // nothing to add
        {"cat bet\001\005\tx\r", "cat beta/x\n"},
    };
    CompletionFixture f;
    const int count = int(sizeof(cases) / sizeof(cases[0]));
    PtyEditor editor(f.state, "> ", count, f.setup());
    for (const Case &c : cases) {
        const LineResult r = editor.enter(c.keys);
        EXPECT_EQ(r.text, c.text) << PtyEditor::escaped(c.keys);
    }
}

TEST(LineEditCompletionTest, CommandMatchesFromAllSources)
{
    CompletionFixture f;
    PtyEditor editor(f.state, "> ", 1, f.setup());
    editor.wait_ready();
    // zzqcmd comes both from the caller and from the path: listed once.
    editor.type("zzq\t\t");
    editor.wait_for("\r\nzzqbuiltin  zzqcmd      zzqother\r\n> zzq");
    // zzq is the whole common part, so c is needed to single out zzqcmd.
    editor.type("c\t\r");
    EXPECT_EQ(editor.result().text, "zzqcmd \n");
}

}  // namespace
