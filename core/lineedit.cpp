// The interactive line editor.
//
// Screen model: every character of the line takes one column.  Row 0 is
// the row on which the prompt's last line starts, at column start_column
// (0 unless a cursor-position report told otherwise); the character at
// line position p sits start_column + prompt_width + p columns further
// on, wrapping at the screen width.  The editor wraps explicitly ("\r\n"
// after the last column), so the terminal never holds a pending wrap.
#include "lineedit.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "applet.h"
#include "signals.h"
#include "strutil.h"
#include "tty.h"
#include "unicode.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

constexpr size_t LINE_MAX_CHARS = 1024;   // edit buffer limit
constexpr size_t COMPLETION_TEXT_MAX = 1024;  // bytes before the cursor / after insertion
constexpr int UTF8_CONTINUATION_WAIT_MS = 50;
constexpr int REPORT_SETTLE_MS = 20;

volatile sig_atomic_t winch_count;

// Only counts; the read loop redraws.
void lineedit_on_winch(int) { winch_count = winch_count + 1; }

// What a LINEEDIT_KEEP_TERMINAL caller's reads know of standard input
// between them: whether it is a terminal, its attributes outside the editor
// and its width.  The caller forgets the first two whenever something may
// have changed them; a window change forgets the width.
struct TerminalMemory {
    bool known;
    bool terminal;
    struct termios attributes;
    bool width_known;
    sig_atomic_t width_winch;  // winch_count when the width was measured
    unsigned width;
};
TerminalMemory terminal_memory;

// For such a caller the editor's SIGWINCH action stays in place between
// reads while the one it replaced only ignored the signal (the default or
// SIG_IGN): winch_found is that action.
bool winch_kept;
struct sigaction winch_found;

struct LineEditCall {
    LineEditState *state;  // NULL: no history, completion or timeout
    unsigned screen_width;
    unsigned cursor_x, cursor_y;
    unsigned start_column;
    unsigned prompt_width;
    UniChar *line;         // limit + 1 code points
    size_t limit;
    size_t cursor;
    size_t length;
    char *prompt;
    const char *prompt_last_line;
    char *user_name;
    char *home_dir;
    bool report_expected;
    sig_atomic_t winch_seen;
    char **matches;
    size_t match_count;
    KeyReadBuffer keys;
    int typed_ahead;             // bytes the terminal holds (the key reader keeps count)
    bool typed_ahead_fresh;      // typed_ahead was just counted: no need to ask
    int intr_char;
    int eof_char;
    bool keep;                   // LINEEDIT_KEEP_TERMINAL
    char out[512];
    size_t out_length;
};

LineEditCall *active_call;

// The screen width now (after c->winch_seen was taken), kept for the next
// read of a LINEEDIT_KEEP_TERMINAL caller.
void measure_width(LineEditCall *c)
{
    c->screen_width = unsigned(tty_get_width(STDIN_FILENO));
    // Kept only while the editor's SIGWINCH action counts every change.
    if (c->keep && winch_kept) {
        terminal_memory.width = c->screen_width;
        terminal_memory.width_winch = c->winch_seen;
        terminal_memory.width_known = true;
    }
}

// ---- Output (standard error, buffered per key) ----------------------------------

void out_flush(LineEditCall *c)
{
    const char *p = c->out;
    size_t left = c->out_length;
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= size_t(n);
    }
    c->out_length = 0;
}

void out_bytes(LineEditCall *c, const char *bytes, size_t count)
{
    while (count > 0) {
        if (c->out_length == sizeof(c->out))
            out_flush(c);
        const size_t room = std::min(count, sizeof(c->out) - c->out_length);
        memcpy(c->out + c->out_length, bytes, room);
        c->out_length += room;
        bytes += room;
        count -= room;
    }
}

void out_text(LineEditCall *c, const char *text) { out_bytes(c, text, strlen(text)); }

void out_format(LineEditCall *c, const char *format, ...) PEL_PRINTF(2, 3);
void out_format(LineEditCall *c, const char *format, ...)
{
    char text[64];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n > 0)
        out_bytes(c, text, std::min(size_t(n), sizeof(text) - 1));
}

void out_bell(LineEditCall *c) { out_bytes(c, "\a", 1); }

// ---- Cursor and drawing ---------------------------------------------------------------

// Writes one character of the line as it is shown and advances the column.
void put_char(LineEditCall *c, UniChar ch)
{
    char bytes[6];
    int n;
    if (uni_is_on()) {
        if (uni_char_width(ch) != 1) {
            bytes[0] = '?';
            n = 1;
        } else {
            n = uni_encode_utf8(bytes, uint32_t(ch));
        }
    } else {
        bytes[0] = char(ch);
        n = 1;
    }
    out_bytes(c, bytes, size_t(n));
    if (++c->cursor_x >= c->screen_width) {
        out_text(c, "\r\n");
        c->cursor_x = 0;
        c->cursor_y++;
    }
}

void move_to(LineEditCall *c, size_t position)
{
    const size_t offset = c->start_column + c->prompt_width + position;
    const unsigned row = unsigned(offset / c->screen_width);
    const unsigned column = unsigned(offset % c->screen_width);
    if (row == c->cursor_y) {
        if (column < c->cursor_x) {
            const unsigned n = c->cursor_x - column;
            if (n < 5)
                out_bytes(c, "\b\b\b\b", n);
            else
                out_format(c, "\033[%uD", n);
        } else if (column > c->cursor_x) {
            out_format(c, "\033[%uC", column - c->cursor_x);
        }
    } else {
        out_text(c, "\r");
        if (row < c->cursor_y)
            out_format(c, "\033[%uA", c->cursor_y - row);
        else
            out_format(c, "\033[%uB", row - c->cursor_y);
        if (column > 0)
            out_format(c, "\033[%uC", column);
    }
    c->cursor_x = column;
    c->cursor_y = row;
}

// After the prompt's last line was written from column 0.
void place_after_prompt(LineEditCall *c)
{
    c->start_column = 0;
    c->cursor_x = c->prompt_width % c->screen_width;
    c->cursor_y = c->prompt_width / c->screen_width;
    if (c->cursor_x == 0 && c->prompt_width > 0)
        out_text(c, "\r\n");  // leave the terminal's pending wrap
}

// Rewrites the line from position from on, clearing what followed when
// asked, and puts the cursor back.
void redraw_tail(LineEditCall *c, size_t from, bool clear)
{
    move_to(c, from);
    for (size_t i = from; i < c->length; i++)
        put_char(c, c->line[i]);
    if (clear)
        out_text(c, "\033[J");
    move_to(c, c->cursor);
}

void print_prompt_and_line(LineEditCall *c, const char *prompt)
{
    out_text(c, prompt);
    place_after_prompt(c);
    redraw_tail(c, 0, true);
}

// Up to the prompt's row, then the prompt's last line and the line.
void redraw(LineEditCall *c)
{
    if (c->cursor_y > 0)
        out_format(c, "\033[%uA", c->cursor_y);
    out_text(c, "\r");
    c->cursor_y = 0;
    print_prompt_and_line(c, c->prompt_last_line);
}

// ---- Buffer edits ----------------------------------------------------------------

void delete_range(LineEditCall *c, size_t from, size_t to)
{
    if (to > c->length)
        to = c->length;
    if (from >= to)
        return;
    memmove(c->line + from, c->line + to, (c->length - to) * sizeof(UniChar));
    c->length -= to - from;
    c->cursor = from;
    redraw_tail(c, from, true);
}

void insert_char(LineEditCall *c, UniChar ch)
{
    if (c->length + 2 >= c->limit)
        return;
    memmove(c->line + c->cursor + 1, c->line + c->cursor,
            (c->length - c->cursor) * sizeof(UniChar));
    c->line[c->cursor] = ch;
    c->length++;
    if (c->cursor + 1 == c->length) {
        c->cursor++;
        put_char(c, ch);
        return;
    }
    const size_t from = c->cursor++;
    redraw_tail(c, from, false);
}

bool is_word_separator(UniChar ch) { return ch == ' ' || uni_is_punct(ch); }

size_t word_left_of(const LineEditCall *c, size_t position)
{
    while (position > 0 && is_word_separator(c->line[position - 1]))
        position--;
    while (position > 0 && !is_word_separator(c->line[position - 1]))
        position--;
    return position;
}

size_t word_right_of(const LineEditCall *c, size_t position)
{
    while (position < c->length && !is_word_separator(c->line[position]))
        position++;
    while (position < c->length && is_word_separator(c->line[position]))
        position++;
    return position;
}

// The line (or its first count characters) as multibyte text on the heap.
char *line_text_alloc(const LineEditCall *c, size_t count)
{
    const size_t size = count * 6 + 1;
    char *text = static_cast<char *>(mem_alloc_or_die(size));
    UniChar saved = c->line[count];
    c->line[count] = 0;
    const size_t n = uni_wide_to_multibyte(text, c->line, size);
    c->line[count] = saved;
    text[n] = '\0';
    return text;
}

// Replaces the line with text (multibyte); the cursor goes to the end.
void set_line_text(LineEditCall *c, const char *text)
{
    int n = uni_multibyte_to_wide(c->line, text, c->limit - 2);
    if (n < 0) {
        // Stored while Unicode was off: take the bytes as they are.
        n = 0;
        while (text[n] && size_t(n) < c->limit - 2) {
            c->line[n] = static_cast<unsigned char>(text[n]);
            n++;
        }
    }
    c->length = size_t(n);
    c->cursor = c->length;
}

// ---- History ---------------------------------------------------------------------

bool history_on(const LineEditCall *c)
{
    return c->state && (c->state->flags & LINEEDIT_HISTORY);
}

// Shows history line index, keeping the edits of the one left behind.
void history_move(LineEditCall *c, int step)
{
    LineEditState *s = c->state;
    if (!history_on(c)) {
        out_bell(c);
        return;
    }
    const int target = s->current_index + step;
    if (target < 0 || target > s->history_count) {
        out_bell(c);
        return;
    }
    free(s->history[s->current_index]);
    s->history[s->current_index] = line_text_alloc(c, c->length);
    s->current_index = target;
    set_line_text(c, s->history[target] ? s->history[target] : "");
    redraw(c);
}

int history_limit_of(const LineEditState *s)
{
    return std::clamp(int(s->history_limit), 1, LINEEDIT_HISTORY_MAX);
}

// Drops the line being browsed and stores text when it is new.
void history_finish(LineEditState *s, const char *text, bool store)
{
    free(s->history[s->history_count]);
    s->history[s->history_count] = nullptr;
    const int count = s->history_count;
    if (store && *text && (count == 0 || strcmp(s->history[count - 1], text) != 0)) {
        while (s->history_count >= history_limit_of(s)) {
            free(s->history[0]);
            memmove(s->history, s->history + 1, sizeof(s->history) - sizeof(s->history[0]));
            s->history[LINEEDIT_HISTORY_MAX] = nullptr;
            s->history_count--;
        }
        s->history[s->history_count++] = str_dup_or_die(text);
    }
    s->current_index = s->history_count;
}

// ---- Completion: matches ------------------------------------------------------------

void free_matches(LineEditCall *c)
{
    for (size_t i = 0; i < c->match_count; i++)
        free(c->matches[i]);
    free(c->matches);
    c->matches = nullptr;
    c->match_count = 0;
}

bool starts_with(const char *text, const char *prefix, size_t length)
{
    return strncmp(text, prefix, length) == 0;
}

// Lists the matches in columns below the line, then redraws.
void list_matches(LineEditCall *c)
{
    move_to(c, c->length);
    out_text(c, "\n");
    size_t widest = 0;
    for (size_t i = 0; i < c->match_count; i++)
        widest = std::max(widest, uni_display_width(c->matches[i]));
    const size_t column_width = widest + 2;
    size_t columns = c->screen_width / column_width;
    if (columns < 2)
        columns = 1;
    const size_t rows = (c->match_count + columns - 1) / columns;
    for (size_t row = 0; row < rows; row++) {
        for (size_t column = 0; column < columns; column++) {
            const size_t index = column * rows + row;
            if (index >= c->match_count)
                break;
            const char *shown = str_printable_autofree(c->matches[index]);
            out_text(c, shown);
            if (column == columns - 1 || index + rows >= c->match_count) {
                out_text(c, "\n");
                break;
            }
            for (size_t n = uni_display_width(c->matches[index]); n < column_width; n++)
                out_bytes(c, " ", 1);
        }
    }
    c->cursor_x = c->cursor_y = 0;
    print_prompt_and_line(c, c->prompt);
}

// The home directory for "~/": HOME from the caller's variables, the
// environment, else the account database.
const char *home_for_tilde(LineEditCall *c)
{
    const char *home = nullptr;
    if (c->state && c->state->variable_lookup)
        home = c->state->variable_lookup("HOME");
    if (!home)
        home = getenv("HOME");
    if (!home && !c->home_dir) {
        // The account's home, looked up only when it is needed.
        if (const UserRecord *pw = pw_user_by_uid(getuid())) {
            c->user_name = str_dup_or_die(pw->pw_name);
            c->home_dir = str_dup_or_die(pw->pw_dir);
        }
    }
    if (!home)
        home = c->home_dir;
    return home;
}

// Adds the entries of directory that start with name.
void match_directory_entries(const char *directory, const char *name, int type, bool word_has_slash)
{
    DIR *dir = opendir(directory);
    if (!dir)
        return;
    const size_t name_length = strlen(name);
    while (struct dirent *entry = readdir(dir)) {
        const char *entry_name = entry->d_name;
        if (!starts_with(entry_name, name, name_length))
            continue;
        if (name_length == 0 && (strcmp(entry_name, ".") == 0 || strcmp(entry_name, "..") == 0))
            continue;
        char *path = path_join_or_die(directory, entry_name);
        struct stat st;
        const int failed = stat(path, &st);
        free(path);
        if (failed)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (type != COMPLETE_COMMAND || word_has_slash)
                lineedit_add_match(str_format_alloc_or_die("%s/", entry_name));
        } else if (type != COMPLETE_DIRECTORY) {
            lineedit_add_match(str_dup_or_die(entry_name));
        }
    }
    closedir(dir);
}

// The directory part of word (up to and with its last '/'), with a leading
// "~/" or "~user/" turned into that home directory.
std::string completion_directory(LineEditCall *c, const char *word, size_t length)
{
    std::string directory(word, length);
    if (directory[0] != '~')
        return directory;
    const size_t slash = directory.find('/');
    const std::string user = directory.substr(1, slash - 1);
    const char *home = nullptr;
    if (user.empty()) {
        home = home_for_tilde(c);
    } else if (UserRecord *pw = pw_user_by_name(user.c_str())) {
        home = pw->pw_dir;
    }
    if (!home)
        return directory;
    return home + directory.substr(slash);
}

// ---- Completion: context --------------------------------------------------------------

struct MarkedChar {
    char ch;
    bool quoted;   // escaped or inside quotes: never a separator
    int origin;    // index of the line character it came from
};

bool is_plain(const MarkedChar &m, char ch) { return !m.quoted && m.ch == ch; }
bool is_plain_blank(const MarkedChar &m) { return !m.quoted && (m.ch == ' ' || m.ch == '\t'); }

void drop_front(MarkedChar *m, size_t *count, size_t n)
{
    memmove(m, m + n, (*count - n) * sizeof(MarkedChar));
    *count -= n;
}

// Marks text (origins[i] tells where byte i came from; NULL: the byte
// index), cuts it down to the word and returns the completion type.
int marked_context(const char *text, const int *origins, MarkedChar *m, size_t *count)
{
    // A character keeps the origin of the backslash or opening quote in
    // front of it, so replacing from there replaces the quoting too.
    size_t n = 0;
    char quote = 0;
    int held_origin = -1;
    auto mark = [&](char ch, bool quoted, int origin) {
        m[n++] = {ch, quoted, held_origin >= 0 ? held_origin : origin};
        held_origin = -1;
    };
    for (size_t i = 0; text[i]; i++) {
        const char ch = text[i];
        const int origin = origins ? origins[i] : int(i);
        if (quote == '\'') {
            if (ch == '\'')
                quote = 0;
            else
                mark(ch, true, origin);
            continue;
        }
        if (ch == '\\') {
            if (text[i + 1]) {
                i++;
                mark(text[i], true, origin);
            }
            continue;
        }
        if (ch == '"' || (ch == '\'' && !quote)) {
            if (!quote && held_origin < 0)
                held_origin = origin;
            quote = quote ? 0 : ch;
            continue;
        }
        mark(ch, quote != 0, origin);
    }

    // Everything up to the last command separator goes; &>, <&, >& and
    // >| are redirections.
    size_t cut = 0;
    for (size_t i = 0; i < n; i++) {
        if (m[i].quoted)
            continue;
        const bool after_redirect = i > 0 && (is_plain(m[i - 1], '<') || is_plain(m[i - 1], '>'));
        if (m[i].ch == ';') {
            cut = i + 1;
        } else if (m[i].ch == '&') {
            const bool redirect = (i + 1 < n && is_plain(m[i + 1], '>')) || after_redirect;
            if (!redirect)
                cut = i + 1;
        } else if (m[i].ch == '|') {
            if (!(i > 0 && is_plain(m[i - 1], '>')))
                cut = i + 1;
        }
    }
    drop_front(m, &n, cut);

    cut = 0;
    for (size_t i = 0; i < n; i++) {
        if (is_plain(m[i], '(') || is_plain(m[i], '{'))
            cut = i + 1;
    }
    drop_front(m, &n, cut);

    // Backquotes: a closed pair goes with what it holds; an open one cuts
    // everything up to it.
    for (size_t i = 0; i < n;) {
        if (!is_plain(m[i], '`')) {
            i++;
            continue;
        }
        size_t close = i + 1;
        while (close < n && !is_plain(m[close], '`'))
            close++;
        if (close < n) {
            memmove(m + i, m + close + 1, (n - close - 1) * sizeof(MarkedChar));
            n -= close + 1 - i;
        } else {
            drop_front(m, &n, i + 1);
            i = 0;
        }
    }

    size_t blanks = 0;
    while (blanks < n && is_plain_blank(m[blanks]))
        blanks++;
    drop_front(m, &n, blanks);

    size_t specials = 0;
    for (size_t i = 0; i < n; i++) {
        if (is_plain_blank(m[i]) || is_plain(m[i], '<') || is_plain(m[i], '>'))
            specials++;
    }
    int type = COMPLETE_FILE;
    if (specials == 0)
        type = COMPLETE_COMMAND;
    else if (specials == 1 && n >= 3 && is_plain(m[0], 'c') && is_plain(m[1], 'd') &&
             is_plain(m[2], ' '))
        type = COMPLETE_DIRECTORY;

    size_t word = 0;
    for (size_t i = 0; i < n; i++) {
        if (is_plain_blank(m[i]) || (!m[i].quoted && strchr("&<=>|", m[i].ch)))
            word = i + 1;
    }
    drop_front(m, &n, word);
    *count = n;
    return type;
}

// ---- Completion: inserting --------------------------------------------------------------

// Bytes of line positions from..to as multibyte text.
size_t bytes_of_range(const LineEditCall *c, size_t from, size_t to)
{
    size_t total = 0;
    for (size_t i = from; i < to; i++) {
        char encoded[6];
        total += size_t(uni_wide_char_to_multibyte(encoded, c->line[i]));
    }
    return total;
}

// Replaces the line from position from to the cursor with text.
void insert_completion(LineEditCall *c, size_t from, const char *text)
{
    const int added = uni_multibyte_to_wide(nullptr, text, size_t(-1));
    const size_t total =
        bytes_of_range(c, 0, from) + strlen(text) + bytes_of_range(c, c->cursor, c->length);
    const size_t new_length = from + size_t(std::max(added, 0)) + (c->length - c->cursor);
    if (added < 0 || total >= COMPLETION_TEXT_MAX || new_length + 2 >= c->limit)
        return;
    memmove(c->line + from + added, c->line + c->cursor, (c->length - c->cursor) * sizeof(UniChar));
    uni_multibyte_to_wide(c->line + from, text, size_t(added));
    c->length = new_length;
    c->cursor = from + size_t(added);
    redraw_tail(c, from, true);
}

size_t common_prefix_length(char **matches, size_t count)
{
    size_t length = strlen(matches[0]);
    for (size_t i = 1; i < count; i++) {
        size_t j = 0;
        while (j < length && matches[i][j] == matches[0][j])
            j++;
        length = j;
    }
    // Never end inside a UTF-8 sequence.
    while (length > 0 && (static_cast<unsigned char>(matches[0][length]) & 0xC0) == 0x80)
        length--;
    return length;
}

void sort_and_unique_matches(LineEditCall *c)
{
    std::sort(c->matches, c->matches + c->match_count,
              [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    size_t kept = 0;
    for (size_t i = 0; i < c->match_count; i++) {
        if (kept > 0 && strcmp(c->matches[kept - 1], c->matches[i]) == 0)
            free(c->matches[i]);
        else
            c->matches[kept++] = c->matches[i];
    }
    c->match_count = kept;
}

// Quotes a completion; the '~' of a user name stays as it is.
char *quote_completion(const char *text, bool user_name)
{
    if (!user_name)
        return lineedit_quote_match(text);
    char *rest = lineedit_quote_match(text + 1);
    char *quoted = str_format_alloc_or_die("~%s", rest);
    free(rest);
    return quoted;
}

// ---- The read loop ----------------------------------------------------------------------

// Collects the rest of a UTF-8 character whose lead byte was read.
UniChar read_utf8_rest(LineEditCall *c, int lead)
{
    if (lead < 0xC0 || lead >= 0xFE)
        return '?';
    int need = 2;
    while (need < 6 && (lead & (0x80 >> need)))
        need++;
    char bytes[8] = {char(lead)};
    for (int have = 1; have < need; have++) {
        const KeyCode k = key_code_of(
            tty_read_key_with_mask(STDIN_FILENO, &c->keys, UTF8_CONTINUATION_WAIT_MS, nullptr, &c->typed_ahead));
        if (k < 0x80 || k > 0xBF) {
            if (k >= 0 && k <= 0xFF) {
                // Not part of this character: read it again next.
                const uint8_t byte = uint8_t(k);
                memmove(c->keys.pending + 1, c->keys.pending, std::min<size_t>(c->keys.count, 14));
                c->keys.pending[0] = byte;
                c->keys.count = uint8_t(std::min(c->keys.count + 1, 15));
            }
            return '?';
        }
        bytes[have] = char(k);
    }
    UniChar ch;
    uni_decode_utf8(&ch, bytes);
    return ch < 0 ? '?' : ch;
}

// Sets the attributes of descriptor 0 with one system call (the C
// library's tcsetattr reads them back before and after).
void set_stdin_attr(const struct termios *attributes)
{
    ioctl(STDIN_FILENO, TCSETS, attributes);
}

// Restores the terminal, the SIGWINCH action and the active call however
// the read ends (a die hook may unwind through it).
struct CallGuard {
    LineEditCall *call;
    LineEditCall *previous;
    struct termios saved_attr;
    struct sigaction saved_winch;
    sigset_t saved_mask;
    bool mask_changed;
    bool winch_changed;

    ~CallGuard()
    {
        set_stdin_attr(&saved_attr);
        if (winch_changed)
            sigaction(SIGWINCH, &saved_winch, nullptr);
        // Signals that came while a key was handled are delivered now, to
        // the caller's handlers.
        if (mask_changed)
            sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
        out_flush(call);
        free_matches(call);
        free(call->line);
        free(call->prompt);
        free(call->user_name);
        free(call->home_dir);
        free(call);
        active_call = previous;
    }
};

enum LoopEnd { END_ENTER, END_INTERRUPT, END_EOF, END_SIGNAL, END_ERROR };

// Signals are blocked while a key is handled and let in only while the
// editor waits for the next one (wait_mask), so the window-size counter and
// the caught-signal flag checked before each wait cannot miss one.
LoopEnd edit_loop(LineEditCall *c, const sigset_t *wait_mask)
{
    const uint32_t flags = c->state ? c->state->flags : 0;
    const int timeout = c->state ? c->state->key_timeout : -1;
    bool last_key_was_tab = false;
    for (;;) {
        if (c->winch_seen != winch_count) {
            c->winch_seen = winch_count;
            measure_width(c);
            redraw(c);
        }
        // Keys already typed are taken without waiting, and the echo of
        // all of them goes out in one write.  typed_ahead counts the bytes
        // the terminal is known to hold, so they are asked for once.
        if (c->typed_ahead_fresh) {
            c->typed_ahead_fresh = false;
        } else if (c->typed_ahead <= 0 && c->keys.count == 0) {
            int typed = 0;
            c->typed_ahead = ioctl(STDIN_FILENO, FIONREAD, &typed) == 0 ? typed : 0;
        }
        const bool from_terminal = c->keys.count == 0;
        const bool more = !from_terminal || c->typed_ahead > 0;
        if (!more || c->out_length > sizeof c->out / 2)
            out_flush(c);
        // A signal caught before the wait would not interrupt it.
        if ((flags & LINEEDIT_STOP_ON_SIGNAL) && sig_last_caught)
            return END_SIGNAL;
        // Keys known to be there are read without a wait.  When they were
        // all used up by a sequence the reader dropped, it says so (a time
        // out of 0) instead of waiting for more: the echo goes out first.
        const int64_t result =
            tty_read_key_with_mask(STDIN_FILENO, &c->keys, more ? 0 : timeout, wait_mask, &c->typed_ahead);
        KeyCode key = key_code_of(result);
        if (key == KEY_EOF) {
            if (errno == EINTR) {
                if ((flags & LINEEDIT_STOP_ON_SIGNAL) && sig_last_caught)
                    return END_SIGNAL;
                continue;
            }
            if (errno == EAGAIN && more)
                continue;
            return END_ERROR;
        }
        if (key == KEY_CURSOR_POS) {
            if (c->report_expected) {
                c->report_expected = false;
                // The terminal knows where the prompt really ended.
                const unsigned column = key_cursor_column(result) - 1;
                if (c->cursor_y == 0 && column > c->cursor_x && column < c->screen_width) {
                    c->start_column += column - c->cursor_x;
                    c->cursor_x = column;
                }
            }
            continue;
        }
        if (key >= 0 && key == c->intr_char && key != 0) {
            move_to(c, c->length);
            return END_INTERRUPT;
        }
        if (key >= 0 && key == c->eof_char && key != 0) {
            if (c->length == 0)
                return END_EOF;
            key = KEY_DELETE;
        }
        if (key != '\t')
            last_key_was_tab = false;
        UniChar ch = key;
        if (key >= 0x80 && uni_is_on())
            ch = read_utf8_rest(c, key);

        switch (ch) {
        case 1:  // Ctrl-A
        case KEY_HOME:
            c->cursor = 0;
            move_to(c, 0);
            break;
        case 2:  // Ctrl-B
        case KEY_LEFT:
            if (c->cursor > 0)
                move_to(c, --c->cursor);
            break;
        case 5:  // Ctrl-E
        case KEY_END:
            c->cursor = c->length;
            move_to(c, c->cursor);
            break;
        case 6:  // Ctrl-F
        case KEY_RIGHT:
            if (c->cursor < c->length)
                move_to(c, ++c->cursor);
            break;
        case 8:  // Ctrl-H
        case 127:
            if (c->cursor > 0)
                delete_range(c, c->cursor - 1, c->cursor);
            break;
        case '\t':
            if (flags & LINEEDIT_COMPLETION)
                lineedit_complete(&last_key_was_tab);
            break;
        case '\n':
        case '\r':
            c->cursor = c->length;
            move_to(c, c->cursor);
            out_text(c, "\n");
            return END_ENTER;
        case 11:  // Ctrl-K
            c->length = c->cursor;
            out_text(c, "\033[J");
            break;
        case 12:  // Ctrl-L
            out_text(c, "\033[H\033[J");
            c->cursor_x = c->cursor_y = 0;
            print_prompt_and_line(c, c->prompt);
            break;
        case 14:  // Ctrl-N
        case KEY_DOWN:
            history_move(c, 1);
            break;
        case 16:  // Ctrl-P
        case KEY_UP:
            history_move(c, -1);
            break;
        case 21:  // Ctrl-U
            delete_range(c, 0, c->cursor);
            break;
        case 23: {  // Ctrl-W
            size_t from = c->cursor;
            while (from > 0 && uni_is_space(c->line[from - 1]))
                from--;
            while (from > 0 && !uni_is_space(c->line[from - 1]))
                from--;
            delete_range(c, from, c->cursor);
            break;
        }
        case KEY_CTRL_LEFT:
        case KEY_ALT_LEFT:
            c->cursor = word_left_of(c, c->cursor);
            move_to(c, c->cursor);
            break;
        case KEY_CTRL_RIGHT:
        case KEY_ALT_RIGHT:
            c->cursor = word_right_of(c, c->cursor);
            move_to(c, c->cursor);
            break;
        case KEY_ALT_D:
            delete_range(c, c->cursor, word_right_of(c, c->cursor));
            break;
        case KEY_ALT_BACKSPACE:
            delete_range(c, word_left_of(c, c->cursor), c->cursor);
            break;
        case KEY_DELETE:
            delete_range(c, c->cursor, c->cursor + 1);
            break;
        default:
            if (ch >= 32 && ch != 127)
                insert_char(c, ch);
            break;
        }
    }
}

}  // namespace

// ---- State ------------------------------------------------------------------------------

LineEditState *lineedit_state_new(uint32_t flags)
{
    auto *s = static_cast<LineEditState *>(mem_alloc_zeroed_or_die(sizeof(LineEditState)));
    s->flags = flags;
    s->key_timeout = -1;
    s->history_limit = LINEEDIT_HISTORY_MAX;
    return s;
}

int lineedit_history_limit_from_text(const char *text)
{
    if (!text)
        return LINEEDIT_HISTORY_MAX;
    const long value = strtol(text, nullptr, 10);
    return int(std::clamp(value, 1L, long(LINEEDIT_HISTORY_MAX)));
}

void lineedit_print_history(const LineEditState *state)
{
    if (!state)
        return;
    for (int i = 0; i < state->history_count; i++)
        fprintf(stderr, "%4d %s\n", i, state->history[i]);
}

// The account's home directory for \w: looked up once per user, not at
// every prompt (HOME when there is no account).
const char *prompt_home_directory()
{
    static uid_t looked_up_for;
    static bool looked_up;
    static char *home;
    const uid_t uid = getuid();
    if (!looked_up || uid != looked_up_for) {
        free(home);
        home = nullptr;
        if (const UserRecord *pw = pw_user_by_uid(uid))
            home = str_dup_or_die(pw->pw_dir);
        looked_up_for = uid;
        looked_up = true;
    }
    return home ? home : getenv("HOME");
}

void lineedit_terminal_changed()
{
    terminal_memory.known = false;
    terminal_memory.width_known = false;
}

bool lineedit_input_is_terminal()
{
    if (!terminal_memory.known) {
        terminal_memory.terminal = tcgetattr(STDIN_FILENO, &terminal_memory.attributes) == 0;
        terminal_memory.known = true;
    }
    return terminal_memory.terminal;
}

void lineedit_winch_forget() { winch_kept = false; }

void lineedit_winch_release()
{
    if (winch_kept) {
        sigaction(SIGWINCH, &winch_found, nullptr);
        winch_kept = false;
    }
}

// ---- Prompt -------------------------------------------------------------------------------

char *lineedit_expand_prompt(const char *prompt, const LineEditState *state, unsigned *width)
{
    std::string out;
    std::string counted;  // the counted part of the last line
    bool hidden = false;
    auto add = [&](const std::string &piece) {
        for (char ch : piece) {
            out += ch;
            if (ch == '\n')
                counted.clear();
            else if (!hidden)
                counted += ch;
        }
    };

    for (const char *p = prompt; *p;) {
        const char ch = *p++;
        if (ch != '\\' || *p == '\0') {
            add(std::string(1, ch));
            continue;
        }
        const char escape = *p++;
        switch (escape) {
        case '$':
            add(getuid() == 0 ? "#" : "$");
            break;
        case '@':
        case 'A':
        case 'T':
        case 't': {
            char text[16];
            const time_t now = time(nullptr);
            struct tm tm;
            localtime_r(&now, &tm);
            strftime(text, sizeof(text), "%H:%M:%S", &tm);
            text[strlen(text) - 3] = '\0';
            add(text);
            break;
        }
        case 'h':
        case 'H': {
            char host[256] = "";
            gethostname(host, sizeof(host) - 1);
            if (escape == 'h')
                host[strcspn(host, ".")] = '\0';
            add(host);
            break;
        }
        case 'w':
        case 'W': {
            std::string directory;
            const char *pwd = state && state->variable_lookup ? state->variable_lookup("PWD") : nullptr;
            if (pwd) {
                directory = pwd;
            } else if (char *cwd = getcwd(nullptr, 0)) {
                directory = cwd;
                free(cwd);
            } else {
                directory = "(unknown)";
            }
            const char *home = prompt_home_directory();
            const size_t home_length = home ? strlen(home) : 0;
            if (home_length > 0 && directory.compare(0, home_length, home) == 0 &&
                (directory.size() == home_length || directory[home_length] == '/'))
                directory.replace(0, home_length, "~");
            if (escape == 'W')
                directory = path_last_component(directory.c_str());
            add(directory);
            break;
        }
        case 'x': {
            int value = 0;
            for (int digits = 0; digits < 2 && isxdigit(static_cast<unsigned char>(*p)); digits++) {
                const char d = char(tolower(static_cast<unsigned char>(*p++)));
                value = value * 16 + (d <= '9' ? d - '0' : d - 'a' + 10);
            }
            add(std::string(1, value ? char(value) : '?'));
            break;
        }
        case '[':
            hidden = true;
            break;
        case ']':
            hidden = false;
            break;
        case 'u': {
            const char *name = pw_user_name_of_uid_or_number(getuid());
            add(name);
            break;
        }
        case 'v':
            add("v");
            break;
        default: {
            p--;
            const char decoded = str_decode_escape(&p);
            if (decoded)
                add(std::string(1, decoded));
            break;
        }
        }
    }
    if (width)
        *width = unsigned(uni_display_width(counted.c_str()));
    return str_dup_or_die(out.c_str());
}

// ---- Reading a line -------------------------------------------------------------------------

int lineedit_read_line(LineEditState *state, const char *prompt, char *buffer, size_t size)
{
    if (size < 2) {
        errno = EINVAL;
        return -1;
    }
    fflush(nullptr);
    const bool keep = state && (state->flags & LINEEDIT_KEEP_TERMINAL);
    struct termios raw, old;
    bool terminal;
    if (keep) {
        terminal = lineedit_input_is_terminal();
        old = terminal_memory.attributes;
        tty_make_raw_attr(&old, &raw, RAW_NO_SIGNALS);
    } else {
        terminal = tty_prepare_raw_attr(STDIN_FILENO, &raw, &old, RAW_NO_SIGNALS) == 0;
    }
    if (!terminal || (old.c_lflag & (ICANON | ECHO)) == ICANON) {
        // No terminal, or a password being read: no editing.
        char *text = lineedit_expand_prompt(prompt, state, nullptr);
        fputs(text, stderr);
        free(text);
        fflush(nullptr);
        if (!fgets(buffer, int(std::min<size_t>(size, 0x7fffffff)), stdin))
            return -1;
        return int(strlen(buffer));
    }

    uni_detect_from_env();
    auto *c = static_cast<LineEditCall *>(mem_alloc_zeroed_or_die(sizeof(LineEditCall)));
    CallGuard guard{c, active_call, old, {}, {}, false, false};
    active_call = c;
    c->state = state;
    c->screen_width = 80;
    c->limit = std::min(size, LINE_MAX_CHARS);
    c->line = static_cast<UniChar *>(mem_alloc_zeroed_or_die((c->limit + 1) * sizeof(UniChar)));
    c->intr_char = old.c_cc[VINTR];
    c->eof_char = old.c_cc[VEOF];
    if (history_on(c))
        state->current_index = state->history_count;

    set_stdin_attr(&raw);
    c->keep = keep;
    // A window change from here on makes the loop measure again.
    c->winch_seen = winch_count;
    if (keep && winch_kept && terminal_memory.width_known && terminal_memory.width_winch == c->winch_seen)
        c->screen_width = terminal_memory.width;
    else
        measure_width(c);
    c->prompt = lineedit_expand_prompt(prompt, state, &c->prompt_width);
    const char *newline = strrchr(c->prompt, '\n');
    c->prompt_last_line = newline ? newline + 1 : c->prompt;
    out_text(c, c->prompt);
    place_after_prompt(c);

    // Whether input is already waiting; the count also spares the read
    // loop asking again.
    int waiting = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0)
        waiting = 0;
    if (waiting <= 0) {
        out_text(c, "\033[6n");
        c->report_expected = true;
    }
    c->typed_ahead = waiting;
    c->typed_ahead_fresh = true;
    sigset_t all;
    sigfillset(&all);
    guard.mask_changed = sigprocmask(SIG_BLOCK, &all, &guard.saved_mask) == 0;
    if (!(keep && winch_kept)) {
        struct sigaction winch = {};
        winch.sa_handler = lineedit_on_winch;
        winch.sa_flags = SA_RESTART;
        sigemptyset(&winch.sa_mask);
        guard.winch_changed = sigaction(SIGWINCH, &winch, &guard.saved_winch) == 0;
        const sighandler_t found = guard.saved_winch.sa_handler;
        if (keep && guard.winch_changed && !(guard.saved_winch.sa_flags & SA_SIGINFO) &&
            (found == SIG_DFL || found == SIG_IGN)) {
            // Nothing of the caller's runs for the signal: the editor's
            // action stays until the caller sets another or releases it.
            winch_found = guard.saved_winch;
            winch_kept = true;
            guard.winch_changed = false;
        }
    }

    const LoopEnd end = edit_loop(c, guard.mask_changed ? &guard.saved_mask : nullptr);
    const int saved_errno = errno;

    if (c->report_expected) {
        out_flush(c);
        usleep(REPORT_SETTLE_MS * 1000);
    }
    int result = -1;
    int result_errno = 0;
    if (end == END_ENTER) {
        c->line[c->length] = 0;
        size_t n = uni_wide_to_multibyte(buffer, c->line, size - 2);
        buffer[n] = '\0';
        if (history_on(c))
            history_finish(state, buffer, true);
        buffer[n++] = '\n';
        buffer[n] = '\0';
        result = int(n);
    } else {
        buffer[0] = '\0';
        if (history_on(c))
            history_finish(state, "", false);
        if (end == END_INTERRUPT)
            result = 0;
        else if (end == END_SIGNAL)
            result_errno = EINTR;
        else if (end == END_ERROR)
            result_errno = saved_errno;
    }
    // The guard restores the terminal and frees the call.
    errno = result_errno;
    return result;
}

// ---- Completion --------------------------------------------------------------------------------

int lineedit_completion_context(char *text)
{
    const size_t length = strlen(text);
    auto *m = static_cast<MarkedChar *>(mem_alloc_or_die((length + 1) * sizeof(MarkedChar)));
    size_t n;
    const int type = marked_context(text, nullptr, m, &n);
    for (size_t i = 0; i < n; i++)
        text[i] = m[i].ch;
    text[n] = '\0';
    free(m);
    return type;
}

char *lineedit_quote_match(const char *text)
{
    static const char special[] = " `'\"\\#$~?*[{()&;|<>";
    std::string out;
    for (const char *p = text; *p; p++) {
        if (strchr(special, *p))
            out += '\\';
        out += *p;
    }
    return str_dup_or_die(out.c_str());
}

void lineedit_add_match(char *text)
{
    LineEditCall *c = active_call;
    for (const char *p = text; *p; p++) {
        const unsigned char ch = static_cast<unsigned char>(*p);
        if (ch < 32 || ch == 127) {
            free(text);
            return;
        }
    }
    if (!c) {
        free(text);
        return;
    }
    c->matches = static_cast<char **>(
        mem_grow_vector(c->matches, (sizeof(char *) << 8) | 2, c->match_count));
    c->matches[c->match_count++] = text;
}

void lineedit_complete_user_names(const char *word)
{
    const char *prefix = word + 1;  // after '~'
    const size_t length = strlen(prefix);
    pw_user_rewind();
    while (const UserRecord *pw = pw_user_next()) {
        if (starts_with(pw->pw_name, prefix, length))
            lineedit_add_match(str_format_alloc_or_die("~%s/", pw->pw_name));
    }
    pw_user_close();
}

size_t lineedit_complete_files(const char *word, int type)
{
    LineEditCall *c = active_call;
    const char *slash = strrchr(word, '/');
    const char *name = slash ? slash + 1 : word;
    if (!c)
        return strlen(name);
    if (slash) {
        const std::string directory = completion_directory(c, word, size_t(name - word));
        match_directory_entries(directory.c_str(), name, type, true);
    } else if (type != COMPLETE_COMMAND) {
        match_directory_entries(".", name, type, false);
    } else {
        const size_t length = strlen(name);
        for (const char *applet = applet_names; *applet; applet += strlen(applet) + 1) {
            if (starts_with(applet, name, length))
                lineedit_add_match(str_dup_or_die(applet));
        }
        const LineEditState *s = c->state;
        if (s && s->command_names) {
            for (int i = 0; const char *command = s->command_names(i); i++) {
                if (starts_with(command, name, length))
                    lineedit_add_match(str_dup_or_die(command));
            }
        }
        const char *path = s && (s->flags & LINEEDIT_OWN_PATH) ? s->search_path : getenv("PATH");
        if (path) {
            for (const char *p = path;; p++) {
                const char *end = strchrnul(p, ':');
                const std::string directory = end == p ? std::string(".") : std::string(p, end);
                match_directory_entries(directory.c_str(), name, type, false);
                if (*end == '\0')
                    break;
                p = end;
            }
        }
    }
    return strlen(name);
}

void lineedit_complete(bool *last_key_was_tab)
{
    LineEditCall *c = active_call;
    if (!c)
        return;
    if (*last_key_was_tab && c->match_count > 0) {
        list_matches(c);
        return;
    }
    *last_key_was_tab = true;
    free_matches(c);

    // The text before the cursor, each byte knowing its character.
    char text[COMPLETION_TEXT_MAX];
    int origins[COMPLETION_TEXT_MAX];
    size_t bytes = 0;
    for (size_t i = 0; i < c->cursor; i++) {
        char encoded[6];
        const int n = uni_wide_char_to_multibyte(encoded, c->line[i]);
        if (bytes + size_t(n) >= sizeof(text)) {
            out_bell(c);
            return;
        }
        for (int k = 0; k < n; k++) {
            origins[bytes] = int(i);
            text[bytes++] = encoded[k];
        }
    }
    text[bytes] = '\0';
    MarkedChar marked[COMPLETION_TEXT_MAX];
    size_t count;
    const int type = marked_context(text, origins, marked, &count);
    char word[COMPLETION_TEXT_MAX];
    for (size_t i = 0; i < count; i++)
        word[i] = marked[i].ch;
    word[count] = '\0';

    const uint32_t flags = c->state ? c->state->flags : 0;
    bool user_names = false;
    if ((flags & LINEEDIT_USER_COMPLETION) && word[0] == '~' && !strchr(word, '/')) {
        lineedit_complete_user_names(word);
        user_names = c->match_count > 0;
    }
    size_t name_length = user_names ? count : lineedit_complete_files(word, type);
    if (c->match_count == 0)
        return;
    sort_and_unique_matches(c);

    // Where the name part starts in the line.
    const size_t name_start_marked = count - name_length;
    const size_t from = name_start_marked < count ? size_t(marked[name_start_marked].origin) : c->cursor;

    char *completion;
    if (c->match_count == 1) {
        *last_key_was_tab = false;
        char *quoted = quote_completion(c->matches[0], user_names);
        const bool directory = str_last_char_if(c->matches[0], '/') != nullptr;
        completion = directory ? quoted : str_format_alloc_or_die("%s ", quoted);
        if (!directory)
            free(quoted);
    } else {
        out_bell(c);
        const size_t common = common_prefix_length(c->matches, c->match_count);
        if (common <= name_length)
            return;
        char *prefix = str_dup_n_or_die(c->matches[0], common);
        completion = quote_completion(prefix, user_names);
        free(prefix);
    }
    insert_completion(c, from, completion);
    free(completion);
}
