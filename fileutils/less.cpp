// less: a pager that scrolls both ways through files or standard input,
// with line numbers, regular-expression search, marks, bracket matching,
// several files and a log-file command.  Input is read lazily, so a pipe
// still producing data never blocks the keyboard.  When standard output is
// not a terminal it copies its input like cat.
#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "misc.h"
#include "options.h"
#include "signals.h"
#include "tty.h"

namespace {

// Stores the input on descriptor 0 as logical lines, cuts those into screen lines that fit the
// terminal, and shows a window of them that keys move. All functions share one LessState through
// g_less, which less_applet sets before anything else runs. Bytes go from read_input to
// store_input, which also extends the screen lines and search matches; commands then change top
// and call draw. Output gathers in g_out and reaches the terminal when read_key flushes it before
// waiting. Leaving goes through restore_terminal, so the keyboard gets back its saved settings.
constexpr char OPTIONS[] = "EMmN~IFSRsX";
enum : uint32_t {
    LESS_QUIT_AT_END = opt_bit(OPTIONS, 'E'),
    LESS_LONG_STATUS = opt_bit(OPTIONS, 'M'),
    LESS_MEDIUM_STATUS = opt_bit(OPTIONS, 'm'),
    LESS_LINE_NUMBERS = opt_bit(OPTIONS, 'N'),
    LESS_NO_FILLER = opt_bit(OPTIONS, '~'),
    LESS_IGNORE_CASE = opt_bit(OPTIONS, 'I'),
    LESS_QUIT_ONE_SCREEN = opt_bit(OPTIONS, 'F'),
    LESS_CHOP = opt_bit(OPTIONS, 'S'),
    LESS_STRIP_COLOUR = opt_bit(OPTIONS, 'R'),
    LESS_BACKWARD = 0x8000,  // the last search went backward (no option)
};

// Seven digits at most, so a line number fits the "%7u " column and a line count times 100 still
// fits an int.
constexpr int MAX_LINES = 9999999;
constexpr int MAX_MARKS = 15;

// One screen line: a piece of a logical line.
struct ScreenLine {
    // Screen lines are kept in ascending order of this field; first_screen_of_line does a binary
    // search on it.
    int line;      // logical line, 0-based
    size_t start;  // byte offset in it
    size_t length;
};

// A mark holds a logical line, not an index into screen, so it stays valid when a new width cuts
// the lines differently.
struct LessMark {
    char letter;
    int line;  // logical line
};

// One static instance lives for the whole run. The screen vector is derived from lines, width and
// flags: whoever changes the width or the chop or number flags must call rebuild_screen, or the
// pieces no longer fit the terminal.
struct LessState {
    uint32_t flags;
    int kbd_fd;
    // File status flags from before O_NONBLOCK was added; restore_terminal puts them back.
    int kbd_saved_flags;
    struct termios saved_attr;
    KeyReadBuffer keys;
    // The text takes height + 1 rows and the status line takes row height + 2, so 24 terminal rows
    // give height 22 and 23 rows of text.
    int width, height;  // height: terminal rows - 2
    // True until the terminal answers the cursor position request that less_applet sends; read_key
    // then sets the size from the reply.
    bool size_unknown;

    std::vector<const char *> files;
    size_t current;  // 0-based index into files
    const char *file_name;

    // Logical lines as stored (tabs expanded, escapes dropped); the last
    // one may still be growing.
    std::vector<std::string> lines;
    bool last_complete;  // the last stored line ended with a newline
    // A backspace may not delete below this length, so it cannot eat the spaces a tab was expanded
    // to.
    size_t tab_end;      // length of the growing line after its last tab
    int escape_state;    // inside a colour escape (-R): 1 after ESC, 2 after '['
    bool input_ended;
    bool read_failed;  // "read error" still to be shown
    // Set when the input ends, or earlier by count_lines, which can count a regular file without
    // storing it.
    int total;  // line count: -1 unknown
    char input_buffer[1024];

    std::vector<ScreenLine> screen;  // the screen lines of everything stored
    size_t top;                      // index into screen

    LessMark marks[MAX_MARKS];
    int mark_count;

    bool have_pattern;
    regex_t pattern;
    std::vector<int> matches;  // logical lines, ascending
    int matched_upto;          // lines below this are in matches
    // Index into matches of the match last gone to, -1 before the first one. A forward step from
    // -1 lands on match 0.
    int match_index;
};

LessState *g_less;
// Counts window changes not yet handled. The handler adds one and handle_window_change takes one
// off; SIGWINCH is blocked outside the waits, so the two do not interleave.
volatile sig_atomic_t g_winch_pending;
// The signal mask from before the pager started.  The pager keeps SIGWINCH
// and the clean-exit signals blocked and lets them in only while it waits
// (ppoll with this mask), so a signal that comes after its flags were
// checked ends the wait instead of being slept through.
sigset_t g_wait_mask;
// False when the signal mask could not be set; the waits then use plain poll and leave the mask
// alone.
bool g_waits_masked;

// Only counts, because reading the size and drawing are not things a signal handler may do.
void less_winch_handler(int)
{
    g_winch_pending = g_winch_pending + 1;
}

// ---- Output ----------------------------------------------------------------

// Built at compile time: no code runs for it at the start of every applet.
constinit FirstUse<std::string> g_out{};

void out_text(const char *text) { *g_out += text; }

void out_format(const char *format, ...) PEL_PRINTF(1, 2);
// The result is cut at 255 bytes by the local buffer; out_text has no such limit.
void out_format(const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    *g_out += text;
}

void out_flush()
{
    if (!g_out->empty()) {
        fd_write_all(STDOUT_FILENO, g_out->data(), g_out->size());
        g_out->clear();
    }
}

// Clears the status line, writes what is still in g_out and gives the keyboard back its attributes
// and flags. It must run before every exit once the terminal is raw, or the shell inherits a raw
// terminal.
void restore_terminal()
{
    LessState &s = *g_less;
    out_format("\x1b[%u;0H\x1b[K", unsigned(s.height + 2));
    out_flush();
    tcsetattr(s.kbd_fd, TCSANOW, &s.saved_attr);
    fcntl(s.kbd_fd, F_SETFL, s.kbd_saved_flags);
}

[[noreturn]] void less_quit()
{
    restore_terminal();
    msg_terminate_ok();
}

// poll that lets the blocked signals in while it waits.
int wait_ready(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    // ppoll swaps in the old mask and waits as one atomic step. Unblocking first and calling poll
    // afterwards would leave a gap in which a signal could arrive and be missed.
    if (!g_waits_masked)
        return poll(fds, count, timeout_ms);
    // 1500 ms becomes 1 s and 500000000 ns. A negative timeout does not use this value: the null
    // pointer passed below means no limit.
    struct timespec limit = {timeout_ms / 1000, long(timeout_ms % 1000) * 1000000};
    return ppoll(fds, count, timeout_ms < 0 ? nullptr : &limit, &g_wait_mask);
}

// Acts on a recorded exit signal in normal code, where restoring the terminal is allowed. The
// waits return early on a signal, so calling this after each one is enough.
void check_signals()
{
    const int caught = sig_last_caught;
    if (caught) {
        restore_terminal();
        sig_reraise_default_and_exit(caught);
    }
}

// ---- Reading input -----------------------------------------------------------

int text_width()
{
    const LessState &s = *g_less;
    // Line numbers take eight columns, seven digits and a space, so 80 columns leave 72 for text.
    // The result is at least 1, because add_screen_lines steps by it and a step of 0 would never
    // end.
    const int w = (s.flags & LESS_LINE_NUMBERS) ? s.width - 8 : s.width;
    return w > 1 ? w : 1;
}

// Appends the screen lines of logical line n.
void add_screen_lines(int n)
{
    LessState &s = *g_less;
    const std::string &text = s.lines[size_t(n)];
    const size_t w = size_t(text_width());
    // An empty line also comes here and gets one screen line of length 0. Every logical line thus
    // has at least one screen line, which go_to_line relies on.
    if ((s.flags & LESS_CHOP) || text.size() <= w) {
        s.screen.push_back({n, 0, (s.flags & LESS_CHOP) && text.size() > w ? w : text.size()});
        return;
    }
    // At width 80 a line of 200 bytes gives pieces at 0, 80 and 160 with lengths 80, 80 and 40.
    for (size_t at = 0; at < text.size(); at += w)
        s.screen.push_back({n, at, text.size() - at < w ? text.size() - at : w});
}

// Binary search for the first screen line whose logical line is n or later. When n lies beyond
// what is stored the result is screen.size(), which is not a valid index, so callers limit it.
size_t first_screen_of_line(int n)
{
    const LessState &s = *g_less;
    size_t lo = 0, hi = s.screen.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (s.screen[mid].line < n)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Makes the screen lines again, keeping the top line's logical line on top.
void rebuild_screen()
{
    LessState &s = *g_less;
    // The logical line has to be remembered before the clear, since indexes into screen mean
    // nothing after a new cut. If top was in the middle of a wrapped line, the view moves to that
    // line's first piece.
    const int top_line = s.top < s.screen.size() ? s.screen[s.top].line : 0;
    s.screen.clear();
    for (size_t i = 0; i < s.lines.size(); i++)
        add_screen_lines(int(i));
    s.top = first_screen_of_line(top_line);
    if (s.top >= s.screen.size())
        s.top = 0;
}

void add_matches();

// Stores count bytes of input.
void store_input(const char *bytes, size_t count)
{
    LessState &s = *g_less;
    const int old_count = int(s.lines.size());
    for (size_t i = 0; i < count; i++) {
        unsigned char c = (unsigned char)bytes[i];
        // At the limit the line still growing may be finished, but no new one is started and the
        // remaining bytes are dropped.
        if (int(s.lines.size()) >= MAX_LINES && s.last_complete)
            break;
        // A new line is made only when a byte for it arrives, so a newline at the very end of the
        // input does not add an empty last line.
        if (s.last_complete || s.lines.empty()) {
            s.lines.emplace_back();
            s.last_complete = false;
            s.tab_end = 0;
        }
        std::string &line = s.lines.back();
        if (s.escape_state) {
            if (s.escape_state == 1 && c == '[') {
                s.escape_state = 2;
                continue;
            }
            if (s.escape_state == 2 && (isdigit(c) || c == ';'))
                continue;
            // The state is cleared before the byte is judged. A byte that ends no colour sequence
            // then goes on through the code below as ordinary input, and a second ESC can start a
            // new sequence.
            const int state = s.escape_state;
            s.escape_state = 0;
            if (state == 2 && c == 'm')
                continue;
            // Not a colour sequence: keep what was dropped.
            line += '\x1b';
            if (state == 2)
                line += '[';
        }
        if (c == '\n') {
            s.last_complete = true;
            continue;
        }
        if ((s.flags & LESS_STRIP_COLOUR) && c == 0x1b) {
            s.escape_state = 1;
            continue;
        }
        if (c == '\t') {
            // Adds at least one space and stops at a multiple of 8: length 2 grows to 8, and
            // length 8 grows to 16.
            do
                line += ' ';
            while (line.size() % 8);
            s.tab_end = line.size();
            continue;
        }
        if (c == '\b') {
            // Overstrike: the next character replaces the previous one.
            if (line.size() > s.tab_end)
                line.pop_back();
            continue;
        }
        line += c ? char(c) : '\n';
    }
    // Screen lines for the changed and the new logical lines.
    if (old_count > 0) {
        // The last old line may have grown, so its pieces are removed and cut again. Earlier lines
        // cannot change, which keeps the cost independent of how much is already stored.
        const int n = old_count - 1;
        while (!s.screen.empty() && s.screen.back().line == n)
            s.screen.pop_back();
    }
    for (int n = old_count > 0 ? old_count - 1 : 0; n < int(s.lines.size()); n++)
        add_screen_lines(n);
    if (s.have_pattern)
        add_matches();
}

void show_message(const char *text);

// Reads what input is ready; waits up to wait_ms for the first bytes
// (-1: until there are some).  Returns false when nothing came.
bool read_input(int wait_ms)
{
    LessState &s = *g_less;
    if (s.input_ended)
        return false;
    bool got = false;
    for (int tries = 0;; tries++) {
        struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
        // Only the first round waits. Once bytes have been stored, later rounds take just what is
        // ready at once.
        const int ready = wait_ready(&pfd, 1, got ? 0 : wait_ms);
        check_signals();
        if (ready <= 0) {
            // An interrupted wait is tried again, but the rounds are limited so that repeated
            // signals cannot hold the caller here.
            if (ready < 0 && errno == EINTR && tries < 100)
                continue;
            return got;
        }
        const ssize_t n = read(STDIN_FILENO, s.input_buffer, sizeof(s.input_buffer));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            // A read error ends the input like an end of file, and draw shows the message once.
            s.input_ended = true;
            s.read_failed = true;
            return got;
        }
        if (n == 0) {
            s.input_ended = true;
            if (s.escape_state) {
                // A cut escape at the very end is kept as it was.
                const char tail[] = "\x1b[";
                const int state = s.escape_state;
                s.escape_state = 0;
                const uint32_t keep = s.flags;
                // With stripping still on, store_input would take the ESC for the start of a new
                // sequence and swallow it again.
                s.flags &= ~uint32_t(LESS_STRIP_COLOUR);
                // The state equals the number of bytes held back: 1 stores ESC alone, 2 stores ESC
                // and '['.
                store_input(tail, size_t(state));
                s.flags = keep;
            }
            if (s.total < 0)
                s.total = int(s.lines.size());
            // The last line may have no newline. It counts as complete now that the input has
            // ended, so it has to be tested here.
            if (s.have_pattern)
                add_matches();
            return true;
        }
        store_input(s.input_buffer, size_t(n));
        got = true;
        // Stops about four screens ahead so that fast input cannot keep the keyboard waiting. With
        // top 0 and height 22 it returns once more than 152 screen lines are stored.
        if (s.screen.size() > s.top + size_t(s.height) * 4 + 64)
            return true;
    }
}

// Reads until at least count screen lines are stored or the input ends.
void read_screen_lines(size_t count)
{
    LessState &s = *g_less;
    while (!s.input_ended && s.screen.size() < count)
        read_input(-1);
}

void read_all_input()
{
    while (!g_less->input_ended)
        read_input(-1);
}

// ---- Drawing -------------------------------------------------------------------

constexpr char caret_letters[] = "@ABCDEFGHI@KLMNOPQRSTUVWXYZ[\\]^_";

// Writes text with control bytes made visible, so that file contents cannot send commands to the
// terminal. Normally a control byte becomes a letter in reverse video; inside a match, which is
// already reversed, it becomes a dot so the highlight is not switched off halfway.
void out_piece(const char *text, size_t length, bool reverse)
{
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = (unsigned char)text[i];
        const bool control = (c >= 1 && c < 0x20) || c == 0x7f || c == 0x9b || c == 0;
        if (reverse) {
            *g_out += control ? '.' : char(c);
        } else if (control) {
            const char shown = c == 0x7f ? '?' : c == 0x9b ? '{' : caret_letters[c & 0x1f];
            *g_out += "\x1b[7m";
            *g_out += shown;
            *g_out += "\x1b[m";
        } else {
            *g_out += char(c);
        }
    }
}

void draw_screen_line(const ScreenLine &piece)
{
    LessState &s = *g_less;
    if (s.flags & LESS_LINE_NUMBERS) {
        // Only the first piece of a logical line gets the number. Continuation pieces get eight
        // spaces so the text stays aligned.
        if (piece.start == 0)
            out_format("%7u ", unsigned(piece.line + 1));
        else
            out_text("        ");
    }
    // regexec needs a terminated string, so the piece is copied out of its logical line.
    const std::string part = s.lines[size_t(piece.line)].substr(piece.start, piece.length);
    const char *text = part.c_str();
    size_t done = 0;
    if (s.have_pattern) {
        regmatch_t m;
        int eflags = 0;
        while (done <= part.size() && regexec(&s.pattern, text + done, 1, &m, eflags) == 0) {
            const size_t from = done + size_t(m.rm_so);
            const size_t to = done + size_t(m.rm_eo);
            out_piece(text + done, from - done, false);
            if (to > from) {
                *g_out += "\x1b[7m";
                out_piece(text + from, to - from, true);
                *g_out += "\x1b[m";
                done = to;
            } else {
                // An empty match, such as "x*" finds before a 'b', would be found at the same
                // place forever. One character is written plainly and the search goes on after it.
                if (from >= part.size())
                    break;
                out_piece(text + from, 1, false);
                done = from + 1;
            }
            // The rest of the piece is no longer the start of a line, so '^' must not match there.
            eflags = REG_NOTBOL;
        }
    }
    if (done < part.size())
        out_piece(text + done, part.size() - done, false);
}

// The last screen line shown (index into screen), or -1 when none is.
int64_t last_shown()
{
    const LessState &s = *g_less;
    // One past the last row of text. With top 10, height 22 and 100 screen lines stored, end is 33
    // and the last one shown is 32.
    const size_t end = s.top + size_t(s.height) + 1;
    const size_t last = (end < s.screen.size() ? end : s.screen.size());
    return last > s.top ? int64_t(last) - 1 : -1;
}

// Both conditions are needed: while input can still arrive, the last stored line need not be the
// last line. An empty input counts as shown to its end.
bool end_shown()
{
    const LessState &s = *g_less;
    return s.input_ended && s.top + size_t(s.height) + 1 >= s.screen.size();
}

void status_position()
{
    out_format("\x1b[%u;0H\x1b[K", unsigned(g_less->height + 2));
}

void out_file_of()
{
    const LessState &s = *g_less;
    if (s.files.size() > 1)
        out_format(" (file %i of %i)", int(s.current + 1), int(s.files.size()));
}

void long_status()
{
    LessState &s = *g_less;
    status_position();
    out_text("\x1b[7m");
    out_text(s.file_name);
    out_file_of();
    // last_shown gives -1 when nothing is stored, and the line range is then shown as 0-0.
    const int64_t last = last_shown();
    const int first_line = s.top < s.screen.size() ? s.screen[s.top].line + 1 : 0;
    const int last_line = last >= 0 ? s.screen[size_t(last)].line + 1 : 0;
    out_format(" lines %i-%i", first_line, last_line);
    if (s.total >= 0)
        out_format("/%i", s.total);
    if (end_shown()) {
        out_text(" (END)");
        if (s.current + 1 < s.files.size()) {
            out_text(" - next: ");
            out_text(s.files[s.current + 1]);
        }
    } else if (s.total > 0) {
        int percent = (last_line * 100 + s.total / 2) / s.total;
        out_format(" %i%%", percent > 100 ? 100 : percent);
    }
    out_text("\x1b[m");
}

void status_line()
{
    LessState &s = *g_less;
    if (s.flags & (LESS_LONG_STATUS | LESS_MEDIUM_STATUS)) {
        long_status();
        return;
    }
    status_position();
    if (s.top == 0) {
        out_text("\x1b[7m");
        out_text(s.file_name);
        out_file_of();
        out_text("\x1b[m");
    } else if (end_shown()) {
        out_text("\x1b[7m(END)\x1b[m");
    } else {
        out_text(":");
    }
}

void show_message(const char *text)
{
    // One column stays free so the message does not reach the right edge. A negative precision
    // would mean no limit to printf, hence the floor of 0.
    const int room = g_less->width - 1;
    status_position();
    out_format("\x1b[7m%.*s\x1b[m", room > 0 ? room : 0, text);
}

constinit FirstUse<std::string> g_last_frame{};  // the last screen draw() wrote

// Appends a whole frame to g_out without writing it. The status line is drawn last and replaces
// any message there, so a command that wants its message seen calls show_message after draw.
void draw()
{
    LessState &s = *g_less;
    // g_out may already hold output not yet flushed; only what is added from here on is saved as
    // the last frame.
    const size_t start = g_out->size();
    out_text("\x1b[1;1H");
    for (int row = 0; row <= s.height; row++) {
        out_text("\x1b[K");
        const size_t i = s.top + size_t(row);
        if (i < s.screen.size())
            draw_screen_line(s.screen[i]);
        else
            out_text((s.flags & LESS_NO_FILLER) ? "" : "~");
        out_text("\n");
    }
    status_line();
    if (s.read_failed) {
        show_message("read error");
        s.read_failed = false;
    }
    g_last_frame->assign(*g_out, start, std::string::npos);
}

// Draws again only when the screen would change (input went on arriving).
void draw_if_changed()
{
    // The frame is built in full and compared with the previous one. If they are equal, g_out goes
    // back to what it was, so a message or prompt on the status line is not wiped out.
    const std::string before = *g_out;
    const std::string last = *g_last_frame;
    draw();
    if (*g_last_frame == last)
        *g_out = before;
}

// ---- Moving ----------------------------------------------------------------------

size_t max_top()
{
    const LessState &s = *g_less;
    const size_t page = size_t(s.height) + 1;
    return s.screen.size() > page ? s.screen.size() - page : 0;
}

// Reads what a view from top needs without waiting long for a pipe.
void fill_view()
{
    LessState &s = *g_less;
    const size_t need = s.top + size_t(s.height) + 1;
    // Gives up after 100 ms without data. The missing rows are filled later by read_key, which
    // watches the input while the view is short.
    while (!s.input_ended && s.screen.size() < need)
        if (!read_input(100))
            break;
}

void go_forward(size_t count)
{
    LessState &s = *g_less;
    const size_t page = size_t(s.height) + 1;
    const size_t want = s.top + count + page;
    while (!s.input_ended && s.screen.size() < want)
        if (!read_input(100))
            break;
    size_t top = s.top + count;
    // Stops at the last full screen but never moves backward. top may already lie beyond max_top,
    // for instance after match_bracket put a line from the bottom on top.
    if (top > max_top())
        top = max_top() > s.top ? max_top() : s.top;
    s.top = top;
}

void go_back(size_t count)
{
    LessState &s = *g_less;
    s.top = s.top > count ? s.top - count : 0;
}

void go_to_end()
{
    read_all_input();
    g_less->top = max_top();
}

// Line n (0-based) on top, or the last screen when it lies beyond it.
void go_to_line(int n)
{
    LessState &s = *g_less;
    // Each logical line has at least one screen line, so this many lines are enough to fill the
    // view from line n. Unlike go_forward it waits for as long as the input takes.
    while (!s.input_ended && int(s.lines.size()) <= n + s.height + 1)
        read_input(-1);
    size_t top = first_screen_of_line(n);
    if (top > max_top())
        top = max_top();
    s.top = top;
}

// The line count for percentages: the input on descriptor 0 is counted
// through a second opening when it is a regular file; anything else is
// read to its end (a second reader of a pipe would take its data).
int count_lines()
{
    LessState &s = *g_less;
    if (s.total >= 0)
        return s.total;
    struct stat st;
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        // Opening the /proc entry gives a separate file offset. Counting through descriptor 0
        // itself would move the position read_input continues from.
        const int fd = open("/proc/self/fd/0", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buffer[4096];
            int count = 0;
            bool partial = false;
            ssize_t n;
            while ((n = fd_read_retry(fd, buffer, sizeof(buffer))) > 0 && count < MAX_LINES) {
                for (ssize_t i = 0; i < n; i++)
                    if (buffer[i] == '\n')
                        count++;
                partial = buffer[n - 1] != '\n';
            }
            close(fd);
            // Only a real end of file gives a valid count. A read error or a file at the line
            // limit falls through to reading everything.
            if (n == 0) {
                // A last line without a newline counts too: "a\nb" has one newline and two lines.
                s.total = count + (partial ? 1 : 0);
                return s.total;
            }
        }
    }
    read_all_input();
    return s.total;
}

// ---- Search ----------------------------------------------------------------------

void add_matches()
{
    LessState &s = *g_less;
    // A growing last line is matched once it is complete.
    const int complete = int(s.lines.size()) - (s.last_complete || s.input_ended ? 0 : 1);
    for (; s.matched_upto < complete; s.matched_upto++)
        if (regexec(&s.pattern, s.lines[size_t(s.matched_upto)].c_str(), 0, nullptr, 0) == 0)
            s.matches.push_back(s.matched_upto);
}

void drop_pattern()
{
    LessState &s = *g_less;
    // regfree may only be given a compiled pattern, and have_pattern is true only after a
    // successful compile.
    if (s.have_pattern)
        regfree(&s.pattern);
    s.have_pattern = false;
    s.matches.clear();
    s.matched_upto = 0;
    s.match_index = -1;
}

void show_match(int index)
{
    LessState &s = *g_less;
    s.match_index = index;
    go_to_line(s.matches[size_t(index)]);
}

// The count-th next match in the search direction (backward reverses
// it); false when there is none.
bool next_match(int count, bool reverse)
{
    LessState &s = *g_less;
    if (!s.have_pattern)
        return false;
    // The two flags are compared for inequality: after a '?' search 'n' goes backward, and 'N'
    // reverses that to forward.
    const bool backward = ((s.flags & LESS_BACKWARD) != 0) != reverse;
    int64_t index = s.match_index;
    for (int i = 0; i < count; i++) {
        if (backward) {
            if (index <= 0)
                return false;
            index--;
        } else {
            // The next match may be in input not read yet, so reading goes on until one turns up
            // or the input ends. This is not needed going backward, as earlier lines have all been
            // tested.
            while (size_t(index + 1) >= s.matches.size() && !s.input_ended)
                read_input(-1);
            if (size_t(index + 1) >= s.matches.size())
                return false;
            index++;
        }
    }
    show_match(int(index));
    return true;
}

// ---- Keyboard ----------------------------------------------------------------

void handle_window_change()
{
    LessState &s = *g_less;
    // Several pending signals are taken one by one; after the first has applied the new size, the
    // others usually find it unchanged and draw nothing.
    while (g_winch_pending > 0) {
        g_winch_pending = g_winch_pending - 1;
        int width = 80, rows = 24;
        tty_get_size(s.kbd_fd, &width, &rows);
        width = width < 20 ? 20 : width;
        rows = rows < 3 ? 3 : rows;
        if (width == s.width && rows - 2 == s.height)
            continue;  // the same size again: nothing to draw
        s.width = width;
        s.height = rows - 2;
        // The width decides how lines are cut, so this must come after the new size is stored and
        // before the view is filled and drawn.
        rebuild_screen();
        fill_view();
        draw();
    }
}

// The next key; quits at the end of keyboard input.  While the view
// lacks lines the input is watched too and the screen redrawn.
KeyCode read_key()
{
    LessState &s = *g_less;
    for (;;) {
        check_signals();
        handle_window_change();
        out_flush();
        const bool want_input = !s.input_ended && s.screen.size() < s.top + size_t(s.height) + 1;
        // Key bytes already in the buffer are invisible to poll. Waiting while some are there
        // could sleep although a key is at hand.
        if (want_input && s.keys.count == 0) {
            struct pollfd pfd[2] = {{s.kbd_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            const int ready = wait_ready(pfd, 2, -1);
            if (ready < 0)
                continue;
            if (pfd[1].revents) {
                read_input(0);
                draw_if_changed();
                continue;
            }
        }
        // When input is wanted, the keyboard is only checked, with timeout 0, so the loop can
        // return to watching both. Otherwise it waits without limit.
        const int64_t result = tty_read_key_with_mask(s.kbd_fd, &s.keys, want_input ? 0 : -1,
                                                      g_waits_masked ? &g_wait_mask : nullptr);
        const KeyCode key = key_code_of(result);
        if (result == -1) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            less_quit();
        }
        // The reply to the request from less_applet. The cursor was sent far past the corner and
        // stops at the last cell, so its position is the terminal size.
        if (key == KEY_CURSOR_POS) {
            if (s.size_unknown) {
                const int rows = int(key_cursor_row(result));
                const int columns = int(key_cursor_column(result));
                s.width = columns < 20 ? 20 : columns;
                s.height = (rows < 3 ? 3 : rows) - 2;
                s.size_unknown = false;
                rebuild_screen();
                fill_view();
                draw();
            }
            continue;
        }
        return key;
    }
}

// Reads a line after a prompt on the status line: Enter ends it,
// backspace deletes; NULL when the keyboard went away.
std::string read_prompt_line(const char *prompt)
{
    std::string text;
    status_position();
    out_text(prompt);
    for (;;) {
        const KeyCode key = read_key();
        if (key == '\r' || key == '\n')
            return text;
        if (key == 0x7f || key == '\b') {
            if (!text.empty()) {
                text.pop_back();
                out_text("\b \b");
            }
            continue;
        }
        // Prompt and text stay within width - 2 columns. That keeps them on one row, where the
        // backspace echo can erase them.
        if (key >= 0x20 && key <= 0xff && key != 0x7f && int(strlen(prompt) + text.size()) < g_less->width - 2) {
            text += char(key);
            *g_out += char(key);
        }
    }
}

KeyCode read_prompt_key(const char *prompt)
{
    status_position();
    out_text(prompt);
    return read_key();
}

// ---- Files -------------------------------------------------------------------------

void reset_input()
{
    LessState &s = *g_less;
    s.lines.clear();
    s.screen.clear();
    s.last_complete = true;
    s.tab_end = 0;
    s.escape_state = 0;
    s.input_ended = false;
    s.read_failed = false;
    s.total = -1;
    s.top = 0;
    if (s.have_pattern) {
        s.matches.clear();
        s.matched_upto = 0;
        s.match_index = -1;
    }
}

void open_file(size_t index)
{
    LessState &s = *g_less;
    s.current = index;
    const char *name = s.files[index];
    reset_input();
    // Standard input needs no opening; descriptor 0 is read as it is.
    if (name == stdin_name || strcmp(name, "-") == 0) {
        s.file_name = "standard input";
    } else {
        const int fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // The terminal must be restored before the message is printed and the program ends,
            // and those calls can change errno, which the message needs.
            const int saved = errno;
            restore_terminal();
            errno = saved;
            msg_die_errno("can't open '%s'", name);
        }
        // The input is read from descriptor 0, so the file is moved there. If descriptor 0 was
        // closed, open may return it directly, and the close below would then shut the input
        // itself.
        if (fd != STDIN_FILENO) {
            dup2(fd, STDIN_FILENO);
            close(fd);
        }
        s.file_name = name;
    }
    fill_view();
    draw();
}

// ---- Commands ------------------------------------------------------------------------

void mark_set()
{
    LessState &s = *g_less;
    const KeyCode letter = read_prompt_key("Mark: ");
    // isalpha is defined only for values an unsigned char can hold and EOF, so special key codes
    // are rejected first.
    if (letter < 0 || letter > 255 || !isalpha(letter)) {
        show_message("Invalid mark letter");
        return;
    }
    const int line = s.top < s.screen.size() ? s.screen[s.top].line : 0;
    for (int i = 0; i < s.mark_count; i++)
        if (s.marks[i].letter == char(letter)) {
            s.marks[i].line = line;
            draw();
            return;
        }
    if (s.mark_count == MAX_MARKS) {
        // A full table forgets its oldest mark.
        memmove(&s.marks[0], &s.marks[1], sizeof(s.marks[0]) * (MAX_MARKS - 1));
        s.mark_count--;
    }
    s.marks[s.mark_count++] = {char(letter), line};
    draw();
}

void mark_go()
{
    LessState &s = *g_less;
    const KeyCode letter = read_prompt_key("Go to mark: ");
    if (letter < 0 || letter > 255 || !isalpha(letter)) {
        show_message("Invalid mark letter");
        return;
    }
    for (int i = 0; i < s.mark_count; i++)
        if (s.marks[i].letter == char(letter)) {
            go_to_line(s.marks[i].line);
            draw();
            return;
        }
    show_message("Mark not set");
}

// Returns a reference to holder, which the caller owns; the next call with the same holder
// overwrites the text.
const std::string &screen_text(size_t index, std::string &holder)
{
    const LessState &s = *g_less;
    const ScreenLine &piece = s.screen[index];
    holder = s.lines[size_t(piece.line)].substr(piece.start, piece.length);
    return holder;
}

// Counts nesting from the bracket in the top or bottom line and stops when the depth returns to 0.
// For an opening bracket it searches forward and reads more input as needed; for a closing one it
// searches backward through stored lines only.
void match_bracket(KeyCode key)
{
    LessState &s = *g_less;
    static const char pairs[] = "()[]{}";
    // key is one of the six brackets, so it is always found. An even position is an opening
    // bracket and its partner follows it; an odd one is a closing bracket and its partner stands
    // before it.
    const char *at = strchr(pairs, key);
    const bool opening = (at - pairs) % 2 == 0;
    const char open_char = opening ? at[0] : at[-1];
    const char close_char = opening ? at[1] : at[0];
    std::string holder;
    if (opening) {
        if (s.top >= s.screen.size() || screen_text(s.top, holder).find(open_char) == std::string::npos) {
            show_message("No bracket in top line");
            return;
        }
        int depth = 0;
        // holder still has the top line's text from the test above. Starting at the bracket keeps
        // closing brackets to its left out of the count.
        size_t pos = holder.find(open_char);
        for (size_t i = s.top;; i++) {
            if (i >= s.screen.size()) {
                read_screen_lines(i + 1);
                if (i >= s.screen.size())
                    break;
            }
            const std::string &text = screen_text(i, holder);
            for (size_t j = (i == s.top ? pos : 0); j < text.size(); j++) {
                if (text[j] == open_char)
                    depth++;
                else if (text[j] == close_char && --depth == 0) {
                    s.top = i > size_t(s.height) ? i - size_t(s.height) : 0;
                    draw();
                    return;
                }
            }
        }
    } else {
        const int64_t bottom = last_shown();
        if (bottom < 0 || screen_text(size_t(bottom), holder).find(close_char) == std::string::npos) {
            show_message("No bracket in bottom line");
            return;
        }
        int depth = 0;
        // The last closing bracket in the line is the one matched, the mirror image of the forward
        // case.
        const size_t pos = holder.rfind(close_char);
        for (int64_t i = bottom; i >= 0; i--) {
            const std::string &text = screen_text(size_t(i), holder);
            for (int64_t j = (i == bottom ? int64_t(pos) : int64_t(text.size()) - 1); j >= 0; j--) {
                if (text[size_t(j)] == close_char)
                    depth++;
                else if (text[size_t(j)] == open_char && --depth == 0) {
                    s.top = size_t(i);
                    draw();
                    return;
                }
            }
        }
    }
    show_message("No matching bracket found");
}

void search(bool backward, int count)
{
    LessState &s = *g_less;
    const std::string text = read_prompt_line(backward ? "?" : "/");
    if (text.empty()) {
        // An empty line cancels the search and leaves the old pattern and its matches in place.
        draw();
        return;
    }
    drop_pattern();
    char *error = re_compile_error_text(&s.pattern, text.c_str(),
                                        (s.flags & LESS_IGNORE_CASE) ? REG_ICASE : 0);
    // The old pattern is already gone, so after a bad expression there is no highlighting and 'n'
    // does nothing. The error text is ours to free.
    if (error) {
        show_message(error);
        free(error);
        return;
    }
    s.have_pattern = true;
    // Remembered for next_match, where 'n' repeats this direction.
    s.flags = backward ? (s.flags | LESS_BACKWARD) : (s.flags & ~uint32_t(LESS_BACKWARD));
    add_matches();
    // The search starts at the top line and includes it, so a match already on top is found first.
    const int top_line = s.top < s.screen.size() ? s.screen[s.top].line : 0;
    int found = -1;
    if (backward) {
        for (size_t i = s.matches.size(); i-- > 0;)
            if (s.matches[i] <= top_line) {
                found = int(i);
                break;
            }
    } else {
        for (size_t i = 0;; i++) {
            if (i >= s.matches.size()) {
                if (s.input_ended)
                    break;
                read_input(-1);
                // Undoes the loop's i++ so the same index is tried again after reading. At 0 the
                // unsigned value wraps, and the increment brings it back to 0.
                i--;
                continue;
            }
            if (s.matches[i] >= top_line) {
                found = int(i);
                break;
            }
        }
    }
    if (found < 0) {
        draw();
        show_message("No matches found");
        return;
    }
    // Must be set before next_match, which counts from here: "3/" goes two matches past the first
    // one found. If there are not that many, the first one is shown.
    s.match_index = found;
    if (count > 1 && next_match(count - 1, false)) {
        draw();
        return;
    }
    show_match(found);
    draw();
}

void examine()
{
    LessState &s = *g_less;
    const std::string name = read_prompt_line("Examine: ");
    if (name.empty()) {
        draw();
        return;
    }
    // Checked beforehand because open_file ends the program when a file cannot be opened.
    if (access(name.c_str(), R_OK) != 0) {
        show_message("Cannot read this file");
        return;
    }
    // files holds plain pointers and name is gone when this function returns, so the list gets its
    // own copy. It goes in right after the current file.
    s.files.insert(s.files.begin() + ptrdiff_t(s.current) + 1, strdup(name.c_str()));
    open_file(s.current + 1);
}

// Writes the lines stored so far and does not read on to the end. They are written as stored, with
// tabs expanded and overstrikes applied.
void log_file()
{
    LessState &s = *g_less;
    const std::string name = read_prompt_line("Log file: ");
    if (name.empty()) {
        draw();
        return;
    }
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        show_message("Error opening log file");
        return;
    }
    bool ok = true;
    for (size_t i = 0; i < s.lines.size() && ok; i++) {
        std::string line = s.lines[i];
        // A last line that did not end with a newline is written without one.
        if (i + 1 < s.lines.size() || s.last_complete)
            line += '\n';
        ok = fd_write_all(fd, line.data(), line.size()) == ssize_t(line.size());
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (close(fd) != 0)
        ok = false;
    show_message(ok ? "Done" : "Error writing log file");
}

void toggle_option()
{
    LessState &s = *g_less;
    const KeyCode key = read_prompt_key("-");
    switch (key) {
    case '~': s.flags ^= LESS_NO_FILLER; break;
    case 'm': s.flags ^= LESS_MEDIUM_STATUS; break;
    case 'M': s.flags ^= LESS_LONG_STATUS; break;
    case 'E': s.flags ^= LESS_QUIT_AT_END; break;
    // Chopping and line numbers change how lines are cut, so screen must be made again. The other
    // options affect only the status line, the filler or quitting.
    case 'S': s.flags ^= LESS_CHOP; rebuild_screen(); break;
    case 'N': s.flags ^= LESS_LINE_NUMBERS; rebuild_screen(); break;
    default: break;
    }
    // Chopping turns a wrapped line into a single screen line, so the view may now need more
    // input.
    fill_view();
    draw();
}

void colon_command()
{
    LessState &s = *g_less;
    const KeyCode key = read_prompt_key(":");
    switch (key) {
    case 'n':
        if (s.current + 1 < s.files.size())
            open_file(s.current + 1);
        else
            show_message("No next file");
        break;
    case 'p':
        if (s.current > 0)
            open_file(s.current - 1);
        else
            show_message("No previous file");
        break;
    case 'x':
        open_file(0);
        break;
    case 'd':
        if (s.files.size() > 1) {
            s.files.erase(s.files.begin() + ptrdiff_t(s.current));
            // After the erase the same index names the following file. If the last was removed,
            // the one before it is opened: with three files and current 2, two remain and file 1
            // is opened.
            open_file(s.current < s.files.size() ? s.current : s.current - 1);
        } else {
            draw();
        }
        break;
    case 'e':
        examine();
        break;
    case 'f':
        long_status();
        break;
    case 'q':
        less_quit();
    default:
        draw();
        break;
    }
}

// A command with a number typed before it.
void counted_command(KeyCode first)
{
    std::string digits(1, char(first));
    status_position();
    out_format(":%c", char(first));
    KeyCode key;
    for (;;) {
        key = read_key();
        // Fifteen digits always fit in 64 bits. Further digits are swallowed below, so they are
        // not taken for the command key.
        if (key >= '0' && key <= '9' && digits.size() < 15) {
            digits += char(key);
            *g_out += char(key);
            continue;
        }
        if (key >= '0' && key <= '9')
            continue;
        break;
    }
    const int64_t n = int64_t(strtoll(digits.c_str(), nullptr, 10));
    if (n < 1 || n > MAX_LINES) {
        draw();
        return;
    }
    const int count = int(n);
    switch (key) {
    case 'b': case 'u': case 'w': case 'y': case KEY_UP:
        go_back(size_t(count));
        break;
    case 'd': case 'e': case 'z': case ' ': case '\r': case '\n': case KEY_DOWN:
        go_forward(size_t(count));
        break;
    case 'g': case '<': case '>': case 'G':
        go_to_line(count - 1);
        break;
    case 'p': case '%': {
        const int total = count_lines();
        // With 200 lines, "50%" gives 100 and goes to index 99, the 100th line. A result of 0,
        // such as 1% of 50 lines, goes to the first line.
        const int64_t line = (int64_t)(count > 100 ? 100 : count) * total / 100;
        go_to_line(int(line > 0 ? line - 1 : 0));
        break;
    }
    case 'n':
        next_match(count, false);
        break;
    case '/': case '?':
        search(key == '?', count);
        // search draws for itself and may leave a message that the draw below would erase.
        return;
    default:
        break;
    }
    draw();
}

// Quits for -E or -F when their condition holds.
void check_auto_quit(bool first_screen)
{
    LessState &s = *g_less;
    if (!end_shown())
        return;
    if ((s.flags & LESS_QUIT_AT_END) || (first_screen && (s.flags & LESS_QUIT_ONE_SCREEN) && s.top == 0))
        less_quit();
}

// Cases that end in break change top and share the draw at the bottom. Those that end in continue
// have drawn for themselves or left a message or status that another draw would replace.
[[noreturn]] void command_loop()
{
    LessState &s = *g_less;
    bool first_screen = true;
    for (;;) {
        if (first_screen) {
            // -F decides once the first screen's input is complete.
            while (!s.input_ended && s.screen.size() <= size_t(s.height) + 1 &&
                   (s.flags & LESS_QUIT_ONE_SCREEN) && read_input(-1))
                draw();
        }
        check_auto_quit(first_screen);
        first_screen = false;
        const KeyCode key = read_key();
        // Worked out after read_key, since a window change during the wait can alter the height.
        const size_t page = size_t(s.height) + 1;
        switch (key) {
        case '\r': case '\n': case 'e': case 'j': case KEY_DOWN:
            go_forward(1);
            break;
        case ' ': case 'f': case 'z': case KEY_PAGE_DOWN:
            go_forward(page);
            break;
        case 'b': case 'w': case KEY_PAGE_UP:
            go_back(page);
            break;
        case 'k': case 'y': case KEY_UP:
            go_back(1);
            break;
        case 'd':
            go_forward(page / 2);
            break;
        case 'u':
            go_back(page / 2);
            break;
        case 'g': case 'p': case '%': case '<': case KEY_HOME:
            s.top = 0;
            break;
        case 'G': case '>': case KEY_END:
            go_to_end();
            break;
        case '/': case '?':
            search(key == '?', 1);
            continue;
        case 'n': case 'N':
            next_match(1, key == 'N');
            break;
        case 'm':
            mark_set();
            continue;
        case '\'':
            mark_go();
            continue;
        case '(': case '[': case '{': case ')': case ']': case '}':
            match_bracket(key);
            continue;
        case '-':
            toggle_option();
            continue;
        case ':':
            colon_command();
            continue;
        case '=':
            long_status();
            continue;
        case 'E':
            examine();
            continue;
        case 's':
            log_file();
            continue;
        case 'q': case 'Q':
            less_quit();
        default:
            if (key >= '0' && key <= '9') {
                counted_command(key);
                continue;
            }
            break;
        }
        draw();
    }
}

// The keyboard: the terminal on descriptor 1, else /dev/tty, else
// descriptor 1 itself.
int open_keyboard()
{
    const char *name = ttyname(STDOUT_FILENO);
    int fd = name ? open(name, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0)
        fd = open("/dev/tty", O_RDONLY | O_CLOEXEC);
    return fd < 0 ? STDOUT_FILENO : fd;
}

}  // namespace

int less_applet(int /*argc*/, char **argv)
{
    uint32_t flags = opt_parse_argv(argv, OPTIONS);
    // The variable can only switch options on; letters other than these four are ignored.
    if (const char *env = getenv("LESS")) {
        for (; *env; env++) {
            if (*env == 'S')
                flags |= LESS_CHOP;
            else if (*env == 'R')
                flags |= LESS_STRIP_COLOUR;
            else if (*env == 'F')
                flags |= LESS_QUIT_ONE_SCREEN;
            else if (*env == 'M')
                flags |= LESS_LONG_STATUS;
        }
    }
    argv += optind;

    int width = 80, rows = 24;
    const bool size_unknown = tty_get_size(STDOUT_FILENO, &width, &rows) != 0;
    // Without a usable terminal the files are just copied. This comes before any terminal setting
    // is changed, so nothing needs restoring.
    if (!isatty(STDOUT_FILENO) || width < 20 || rows < 3)
        return file_copy_list_to_stdout(argv);
    if (!*argv && isatty(STDIN_FILENO))
        applet_print_usage_exit();

    static LessState state;
    g_less = &state;
    LessState &s = state;
    s.flags = flags;
    s.width = width;
    s.height = rows - 2;
    s.size_unknown = size_unknown;
    s.match_index = -1;
    if (*argv) {
        for (; *argv; argv++)
            s.files.push_back(*argv);
    } else {
        s.files.push_back(stdin_name);
    }

    // The settings are saved before open_file runs, because its error path already calls
    // restore_terminal.
    s.kbd_fd = open_keyboard();
    s.kbd_saved_flags = fcntl(s.kbd_fd, F_GETFL);
    tty_apply_raw_attr(s.kbd_fd, &s.saved_attr, RAW_NO_FLOW_CR);
    // When the keyboard is descriptor 1 itself, the flag would make screen output nonblocking too,
    // and writes could fail when the terminal is slow.
    if (s.kbd_fd != STDOUT_FILENO)
        fcntl(s.kbd_fd, F_SETFL, s.kbd_saved_flags | O_NONBLOCK);
    // Cleared before the handlers are installed, so a signal caught from then on is not lost.
    sig_last_caught = 0;
    g_winch_pending = 0;
    sig_set_interrupting_handler_for_mask(SIG_MASK_CLEAN_EXIT, sig_record_caught);
    sig_set_handler_interrupting(SIGWINCH, less_winch_handler);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGWINCH);
    // Bit n of the mask stands for signal n, so these are the same signals that were given a
    // handler above.
    for (int n = 1; n < 32; n++)
        if (SIG_MASK_CLEAN_EXIT & (uint32_t(1) << n))
            sigaddset(&blocked, n);
    // The old mask is kept for the waits, the only places where these signals are let in.
    g_waits_masked = sigprocmask(SIG_BLOCK, &blocked, &g_wait_mask) == 0;

    if (s.size_unknown) {
        // Moves the cursor far beyond any corner and asks where it is. Nothing waits for the
        // answer here; it arrives among the keys, and until then the default size is used.
        out_text("\x1b[999;999H\x1b[6n");
        out_flush();
    }
    open_file(0);
    command_loop();
}
