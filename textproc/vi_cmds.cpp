// vi: what each key does in command, insert and replace modes, the
// operators and their motions, searching, the dot repeat and the colon
// commands.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "misc.h"
#include "runtime.h"
#include "vi.h"
#include "wrappers.h"

// Each key enters through vi_do_cmd, which hands it to vi_char_insert outside command mode and
// otherwise gathers count digits, finds the handler in vi_key_table, runs it and then repairs the
// cursor, the wanted column, the context marks and the count. Cursor motions and operator ranges
// share vi_motion, so one case there serves both a plain w and dw. Everything works on the one
// state returned by st(), where positions are byte offsets into a text that ends in a newline.
// Searches use a single cached pattern that has to be prepared before matching. Colon commands
// parse their addresses first and then pick a command by its prefix.
const char *vi_features();

namespace {

// The largest size_t cannot be a byte offset in the text, so the search, find and bracket
// functions can return it for no result without a separate flag.
constexpr size_t VI_NONE = SIZE_MAX;
// The clamp after each digit also keeps the next step inside 32 bits: 99999999 * 10 + 9 is
// 999999999, well below the unsigned limit.
constexpr unsigned VI_COUNT_MAX = 99999999;

// g_vi must point to a live state before anything here runs. Most functions take one reference at
// their start and keep using it while helpers change the same object.
ViState &st() { return *g_vi; }

// Set by vertical motions: the desired column is kept.
bool g_keep_col;
// Insert mode: the current line holds only indentation put there
// automatically.
bool g_just_indented;

// Serves both as ViMotion.kind and as the result of vi_find_range. Only VI_RANGE_LINES makes an
// operator work on whole lines; VI_RANGE_SEARCH is handled like VI_RANGE_CHARS, so d/x deletes
// from the cursor up to the match.
enum : int { VI_RANGE_FAIL = -1, VI_RANGE_CHARS = 0, VI_RANGE_LINES = 1, VI_RANGE_SEARCH = 2 };

// Where a motion leads and how an operator should read it. The target is valid only when vi_motion
// returned true.
struct ViMotion {
    size_t pos;
    int kind;
    // Makes vi_find_range take in the byte at the later end, whichever way the motion went. It has
    // no effect on line ranges.
    bool inclusive;
};

// The cast makes bytes above 127 come out as 128 to 255 instead of negative, so they compare
// correctly with key codes and can be passed to isalnum.
unsigned char vi_at(size_t p) { return static_cast<unsigned char>(st().text[p]); }

// Registers 0 to 25 give 'a' to 'z', the reverse of the subtraction in cmd_register. The two
// special registers get capitals, which cannot clash with those.
char vi_register_letter(int reg)
{
    if (reg == VI_REG_DEFAULT)
        return 'D';
    if (reg == VI_REG_LINE_UNDO)
        return 'U';
    return char('a' + reg);
}

// Control keys become a caret and a letter: 3 gives 3 + 64 = 67, so "^C". Codes outside one byte,
// such as the negative special keys, give an empty string. vi_read_status_line relies on the
// length of this text when it erases.
std::string vi_key_text(KeyCode k)
{
    std::string t;
    if (k < 0 || k > 255)
        return t;
    if (k < 32) {
        t += '^';
        t += char(k + 64);
    } else if (k == 127) {
        t = "^?";
    } else {
        t += char(k);
    }
    return t;
}

void vi_not_implemented(const std::string &text)
{
    vi_indicate_error();
    vi_status_error("'%s' is not implemented", text.empty() ? "(NULL)" : text.c_str());
}

// Goes down at most n lines and stops on the last one, so an oversized count is harmless. The
// result is a line start, and n = 0 gives the start of p's own line. Callers compare the result
// with their own line start to learn whether anything moved.
size_t vi_lines_down(size_t p, size_t n)
{
    while (n--) {
        const size_t next = vi_next_line(p);
        // A next line that equals the current line's start means p is already on the last line.
        if (next == vi_begin_line(p))
            break;
        p = next;
    }
    return vi_begin_line(p);
}

// The mirror of vi_lines_down: it stops at the first line and returns a line start.
size_t vi_lines_up(size_t p, size_t n)
{
    p = vi_begin_line(p);
    while (n-- && p > 0)
        p = vi_prev_line(p);
    return p;
}

size_t vi_files_remaining()
{
    const ViState &s = st();
    // The comparison comes first because the subtraction is unsigned and would wrap for an empty
    // list. With 3 files and index 0 it gives 2; on the last file it gives 0.
    return s.files.size() > s.file_index + 1 ? s.files.size() - s.file_index - 1 : 0;
}

// The last screen column of the byte at p.
size_t vi_last_column(size_t p)
{
    // The width is asked for together with the starting column because a tab's width depends on
    // where it begins. A character that starts at column 8 and is 8 wide ends at column 15.
    const size_t c = vi_column_of(p);
    return c + vi_char_width(vi_at(p), c) - 1;
}

// Leading blanks and tabs of p's line.
std::string vi_indent_of(size_t p)
{
    const ViState &s = st();
    const size_t b = vi_begin_line(p);
    size_t e = b;
    // The final newline bounds the scan, so it stays inside the text even on the last line.
    while (e < s.end - 1 && vi_is_blank(vi_at(e)))
        e++;
    return std::string(s.text + b, e - b);
}

// The indentation of p's line rebuilt as tabs and blanks (blanks only with
// expandtab).
std::string vi_auto_indent(size_t p)
{
    const ViState &s = st();
    size_t columns = 0;
    for (size_t q = vi_begin_line(p); q < s.end - 1 && vi_is_blank(vi_at(q)); q++)
        columns += vi_char_width(vi_at(q), columns);
    std::string indent;
    // Only the width of the old indentation survives, not its mix of tabs and blanks. With a
    // tabstop of 8, 20 columns become 2 tabs and 4 blanks; with expandtab they become 20 blanks.
    if (!(s.options & VI_OPT_EXPANDTAB)) {
        indent.assign(columns / s.tabstop, '\t');
        columns %= s.tabstop;
    }
    indent.append(columns, ' ');
    return indent;
}

// ---- Reading a line on the status line --------------------------------------------

// Shows prompt on the status line and reads a line: Enter ends it, ESC or
// erasing past the start cancels it (false).
bool vi_read_status_line(const char *prompt, std::string &line)
{
    ViState &s = st();
    line.clear();
    vi_place_cursor(s.rows - 1, 0);
    vi_clear_to_eol();
    vi_out(prompt);
    bool ok = true;
    // A redraw meanwhile (a new window size) shows the line again.
    s.prompt = prompt;
    for (;;) {
        const KeyCode c = vi_get_one_char();
        if (c == '\n' || c == '\r')
            break;
        if (c == 27) {
            ok = false;
            break;
        }
        if (c == 8 || c == 127 || (s.erase_char && c == s.erase_char)) {
            if (line.empty()) {
                ok = false;
                break;
            }
            // A control byte was shown as two characters and any other byte as one. The stored
            // prompt and the terminal have to lose the same number, or a redraw would show
            // something other than the typed line.
            const unsigned char last = static_cast<unsigned char>(line.back());
            line.pop_back();
            s.prompt.resize(s.prompt.size() - vi_key_text(last).size());
            vi_out(last < 32 || last == 127 ? "\b\b  \b\b" : "\b \b");
            continue;
        }
        // Special keys have no byte to add to the line, so they are skipped without ending the
        // input.
        if (c < 0 || c > 255)
            continue;
        line += char(c);
        const std::string shown = vi_key_text(c);
        s.prompt += shown;
        vi_out(shown.data(), shown.size());
    }
    s.prompt.clear();
    vi_status_force();
    if (!ok) {
        vi_place_cursor(s.rows - 1, 0);
        vi_clear_to_eol();
    }
    return ok;
}

// ---- Searching ---------------------------------------------------------------------

bool vi_pattern_prepare_error(const std::string &pattern, std::string *error)
{
    // Keeps one prepared pattern for all searches and substitutions. After success exactly one of
    // compiled and literal is set; after failure neither is, so the next call tries again.
    ViState &s = st();
    ViPattern &pt = s.pattern;
    const int flags = (s.options & VI_OPT_IGNORECASE) ? REG_ICASE : 0;
    // The source and flags alone are not enough to reuse the pattern: a failed compile leaves an
    // empty source, which would make an empty pattern look ready.
    if ((pt.compiled || pt.literal) && pt.source == pattern && pt.flags == flags)
        return true;
    // The old regex owns memory and its storage is about to be filled again, so it has to be
    // released first.
    if (pt.compiled)
        regfree(&pt.regex);
    pt.compiled = pt.literal = false;
    pt.source = pattern;
    pt.flags = flags;
    // A pattern without special characters is searched with memmem instead of regexec. "foo("
    // qualifies, because a parenthesis is ordinary in a basic regular expression, while "a.b" does
    // not. Ignoring case always needs the regex, since memmem compares exact bytes.
    if (!flags && !pattern.empty() && pattern.find_first_of(".[*^$\\") == std::string::npos &&
        pattern.find('\0') == std::string::npos) {
        pt.literal = true;
        pt.literal_text = pattern;
        return true;
    }
    if (char *message = re_compile_error_text(&pt.regex, pattern.c_str(), flags)) {
        // The message is heap memory owned here, so it is copied to the caller before being freed.
        if (error)
            *error = message;
        free(message);
        pt.source.clear();
        return false;
    }
    pt.compiled = true;
    return true;
}

// The first match starting in [from, limit).
size_t vi_search_forward(size_t from, size_t limit)
{
    // Uses the pattern that was prepared last, so vi_pattern_prepare or vi_pattern_prepare_error
    // must have succeeded for the wanted pattern first.
    ViState &s = st();
    if (limit > s.end)
        limit = s.end;
    const ViPattern &pt = s.pattern;
    regmatch_t m[1];
    if (pt.literal) {
        const size_t n = pt.literal_text.size();
        if (from >= limit)
            return VI_NONE;
        // A match has to start before limit but may run past it, so n - 1 more bytes are searched.
        // With limit 10 and a pattern of 3 bytes, stop is 12 and the last possible start is 9.
        size_t stop = limit + n - 1;
        if (stop > s.end)
            stop = s.end;
        const void *f = memmem(s.text + from, stop - from, pt.literal_text.data(), n);
        return f ? size_t(static_cast<const char *>(f) - s.text) : VI_NONE;
    }
    size_t pos = from;
    // When the search starts inside a line, "^" must not match there. Each later round starts at a
    // real line beginning, so the flag is cleared after the first.
    bool not_bol = pos != vi_begin_line(pos);
    while (pos < limit) {
        const size_t le = vi_end_line(pos);
        if (vi_pattern_match(pos, le, not_bol, m, 1)) {
            const size_t at = pos + size_t(m[0].rm_so);
            // Lines are tried in order, so once the first match lies at or past limit, no later
            // line can hold one before it.
            return at < limit ? at : VI_NONE;
        }
        pos = le + 1;
        not_bol = false;
    }
    return VI_NONE;
}

// The last match starting before limit.
size_t vi_search_backward(size_t limit)
{
    if (limit == 0)
        return VI_NONE;
    regmatch_t m[1];
    // Walks from the line holding the byte before limit up to the first line. A regex search only
    // goes forward, so each line is searched from its start and the last match before limit is
    // kept.
    size_t ls = vi_begin_line(limit - 1);
    for (;;) {
        const size_t le = vi_end_line(ls);
        size_t best = VI_NONE;
        size_t p = ls;
        while (p <= le && vi_pattern_match(p, le, p != ls, m, 1)) {
            const size_t at = p + size_t(m[0].rm_so);
            if (at >= limit)
                break;
            best = at;
            // Continuing one byte after the match's start, not after its end, also finds
            // overlapping matches. Looking for "aa" in "aaa" gives 0 and then 1, and 1 is the
            // answer.
            p = at + 1;
        }
        if (best != VI_NONE)
            return best;
        // This check has to precede the step up, where ls - 1 would wrap at the start of the text.
        if (ls == 0)
            return VI_NONE;
        ls = vi_begin_line(ls - 1);
    }
}

// ---- Motions -----------------------------------------------------------------------

int vi_char_class(unsigned char c, bool big)
{
    // Class 0 is blank space including the newline, 1 is word characters and 2 is punctuation.
    // With big set, the last two merge into one. Bytes from 128 up count as word characters, so
    // the bytes of a UTF-8 letter stay together.
    if (c == ' ' || c == '\t' || c == '\n')
        return 0;
    if (big)
        return 1;
    if (isalnum(c) || c == '_' || c >= 128)
        return 1;
    return 2;
}

size_t vi_word_forward(size_t p, bool big)
{
    const ViState &s = st();
    const size_t last = s.end - 1;
    // Leaves the run of equal characters under the cursor, then skips blanks, newlines included,
    // so it can cross lines. In "ab, cd" it goes from 0 to the comma at 2, as punctuation starts a
    // word of its own. It stops at the final newline at the latest.
    const int c = vi_char_class(vi_at(p), big);
    if (c != 0)
        while (p < last && vi_char_class(vi_at(p), big) == c)
            p++;
    while (p < last && vi_char_class(vi_at(p), big) == 0)
        p++;
    return p;
}

size_t vi_word_end(size_t p, bool big)
{
    const ViState &s = st();
    const size_t last = s.end - 1;
    // Stepping first is what lets a cursor already on the end of a word reach the end of the next
    // one. In "foo bar" it goes from 2 over the blank at 3 and on to 6.
    if (p < last)
        p++;
    while (p < last && vi_char_class(vi_at(p), big) == 0)
        p++;
    const int c = vi_char_class(vi_at(p), big);
    // The bound stops the extension one byte before the final newline.
    while (p + 1 < last && vi_char_class(vi_at(p + 1), big) == c && c != 0)
        p++;
    return p;
}

size_t vi_word_back(size_t p, bool big)
{
    // The first step leaves the current word when the cursor is on its start. In "foo bar" it goes
    // from 4 to the blank at 3, back to 2 and then to the word's start at 0.
    if (p > 0)
        p--;
    while (p > 0 && vi_char_class(vi_at(p), big) == 0)
        p--;
    const int c = vi_char_class(vi_at(p), big);
    while (p > 0 && c != 0 && vi_char_class(vi_at(p - 1), big) == c)
        p--;
    return p;
}

// The match of the bracket at p, or VI_NONE.
size_t vi_bracket_match(size_t p)
{
    const ViState &s = st();
    static const char pairs[] = "()[]{}";
    const char c = s.text[p];
    const char *at = strchr(pairs, c);
    // strchr also finds the terminating zero of the list, so a zero byte in the text has to be
    // ruled out separately.
    if (!at || !c)
        return VI_NONE;
    // Each pair sits at an even index and the one after it, so clearing or setting the lowest bit
    // gives both halves. For ']' the index is 3: 2 gives '[' and 3 gives ']'. An even index means
    // the scan goes forward.
    const size_t index = size_t(at - pairs);
    const char open = pairs[index & ~size_t(1)];
    const char close = pairs[index | 1];
    const bool forward = (index & 1) == 0;
    // Only brackets of the same kind are counted. The scan starts on the bracket itself, which
    // raises depth to 1, and the match is where depth returns to 0.
    long depth = 0;
    if (forward) {
        for (size_t q = p; q < s.end; q++) {
            if (s.text[q] == open)
                depth++;
            else if (s.text[q] == close && --depth == 0)
                return q;
        }
    } else {
        // Starting one past p and decrementing in the condition visits p down to 0 without the
        // unsigned index wrapping.
        for (size_t q = p + 1; q-- > 0;) {
            if (s.text[q] == close)
                depth++;
            else if (s.text[q] == open && --depth == 0)
                return q;
        }
    }
    return VI_NONE;
}

// f, F, t or T count times; repeat (from ; or ,) makes t and T look past
// a character right next to the cursor.
bool vi_find_char(KeyCode cmd, int c, unsigned count, bool repeat, size_t *out)
{
    const size_t ls = vi_begin_line(st().dot);
    const size_t le = vi_end_line(st().dot);
    size_t p = st().dot;
    const bool forward = cmd == 'f' || cmd == 't';
    for (unsigned i = 0; i < count; i++) {
        // In "a,b,c" with the cursor at 0, "t," finds the comma at 1 and stays at 0. Repeating it
        // without the extra step would find that comma again; with it the search finds the comma
        // at 3 and ends at 2.
        size_t q = p;
        // t and T repeated from just before the character look past it.
        if (repeat && cmd == 't' && i == 0 && q + 1 < le && vi_at(q + 1) == c)
            q++;
        if (repeat && cmd == 'T' && i == 0 && q > ls + 1 && vi_at(q - 1) == c)
            q--;
        bool found = false;
        if (forward) {
            while (q + 1 < le) {
                q++;
                if (vi_at(q) == c) {
                    found = true;
                    break;
                }
            }
        } else {
            while (q > ls) {
                q--;
                if (vi_at(q) == c) {
                    found = true;
                    break;
                }
            }
        }
        // Fewer than count occurrences fail as a whole. The output is not written then, so the
        // caller's position stays as it was.
        if (!found)
            return false;
        p = q;
    }
    // The step back from the character is made once, after the last occurrence. Doing it inside
    // the loop would make a counted t find the same character again.
    if (cmd == 't')
        p--;
    else if (cmd == 'T')
        p++;
    *out = p;
    return true;
}

// Searches count times from the cursor; VI_NONE when it fails (reported).
size_t vi_search_repeat(int direction, unsigned count)
{
    ViState &s = st();
    // last_search holds the '/' or '?' it was typed with, followed by the pattern, hence the
    // substr(1) below. The direction is the caller's choice, which lets N search the other way
    // without changing the stored one.
    if (s.last_search.size() < 1) {
        vi_status_error("No previous search");
        return VI_NONE;
    }
    const std::string pattern = s.last_search.substr(1);
    size_t p = s.dot;
    for (unsigned i = 0; i < count; i++) {
        // Each round starts from the previous match, and the cursor stays put until the caller
        // uses the result.
        p = vi_search(p, pattern, direction, false);
        if (p == VI_NONE)
            return VI_NONE;
    }
    return p;
}

// Reads a pattern after '/' or '?' and searches; VI_NONE when cancelled or
// nothing was found.
size_t vi_search_prompt(KeyCode key, unsigned count)
{
    ViState &s = st();
    const char prompt[2] = {char(key), '\0'};
    std::string pattern;
    if (!vi_read_status_line(prompt, pattern))
        return VI_NONE;
    // Enter alone repeats the last pattern in the direction of the key just typed. That direction
    // is stored, so a following n keeps to it.
    if (pattern.empty()) {
        if (s.last_search.empty()) {
            vi_status_error("No previous search");
            return VI_NONE;
        }
        s.last_search[0] = char(key);
    } else {
        s.last_search = prompt + pattern;
    }
    return vi_search_repeat(key == '/' ? 1 : -1, count);
}

// Moves from the cursor by the motion key, count times (0: none given).
// op is the operator the motion is read for (0 for a cursor motion).
bool vi_motion(KeyCode key, unsigned count, KeyCode op, ViMotion *m)
{
    // Reports the target in m and leaves the cursor alone; callers move it or build a range from
    // it. m->pos is written only on the way out, so every early return false leaves it unset. Some
    // keys read another key first, such as f, g and the mark quote.
    ViState &s = st();
    const unsigned cnt = count ? count : 1;
    size_t p = s.dot;
    m->kind = VI_RANGE_CHARS;
    m->inclusive = false;
    switch (key) {
    case 'h':
    case 8:
    case 127:
    case KEY_LEFT: {
        const size_t ls = vi_begin_line(p);
        for (unsigned i = 0; i < cnt && p > ls; i++)
            p--;
        break;
    }
    case 'l':
    case ' ':
    case KEY_RIGHT: {
        // The loop may reach the newline so that an operator can cover the last character. In
        // "abc" with the cursor at 2, dl gets the range 2 to 3, while a plain l steps back to 2.
        // In insert mode the cursor may stay on the newline, which is where text is appended.
        const size_t le = vi_end_line(p);
        for (unsigned i = 0; i < cnt && p < le; i++)
            p++;
        if (!op && s.mode == VI_COMMAND && p == le && p > vi_begin_line(p))
            p--;
        break;
    }
    case 'j':
    case 10:
    case 14:
    case KEY_DOWN:
    case 'k':
    case 16:
    case KEY_UP: {
        const bool down = key == 'j' || key == 10 || key == 14 || key == KEY_DOWN;
        const size_t from = vi_begin_line(p);
        const size_t to = down ? vi_lines_down(from, cnt) : vi_lines_up(from, cnt);
        // Not moving at all is a failure, which also cancels an operator, so dj on the last line
        // deletes nothing. A count that is only too large stops at the first or last line and
        // succeeds.
        if (to == from)
            return false;
        // The wanted column comes from an earlier motion and g_keep_col preserves it, so passing
        // through a short line does not lose it.
        p = vi_pos_of_column(to, s.want_col);
        m->kind = VI_RANGE_LINES;
        g_keep_col = true;
        break;
    }
    case '+':
    case '\r':
    case '-': {
        const size_t from = vi_begin_line(p);
        const size_t to = key == '-' ? vi_lines_up(from, cnt) : vi_lines_down(from, cnt);
        if (to == from)
            return false;
        p = vi_first_non_blank(to);
        m->kind = VI_RANGE_LINES;
        break;
    }
    case '$':
    case KEY_END:
        // The target is the newline itself, so d$ keeps it, and vi_do_cmd moves a plain cursor
        // back onto the last character. The huge wanted column makes following vertical motions
        // ask for the far end of each line.
        p = vi_end_line(vi_lines_down(p, cnt - 1));
        s.want_col = SIZE_MAX;
        g_keep_col = true;
        break;
    case '0':
    case KEY_HOME:
        p = vi_begin_line(p);
        break;
    case '^':
        p = vi_first_non_blank(p);
        break;
    case '|':
        // Counts start at 1 and columns at 0, so a count of 5 means column 4.
        p = vi_pos_of_column(vi_begin_line(p), cnt - 1);
        break;
    case 'w':
    case 'W': {
        const bool big = key == 'W';
        if (op == 'c' && vi_char_class(vi_at(p), big) != 0) {
            // cw changes to the end of the word, like ce.
            const int c = vi_char_class(vi_at(p), big);
            // Unlike vi_word_end this does not step first, so cw on a one-letter word changes just
            // that letter instead of running on to the next word. Only further counts use
            // vi_word_end.
            while (p + 1 < s.end - 1 && vi_char_class(vi_at(p + 1), big) == c)
                p++;
            for (unsigned i = 1; i < cnt; i++)
                p = vi_word_end(p, big);
            m->inclusive = true;
            break;
        }
        for (unsigned i = 0; i < cnt; i++)
            p = vi_word_forward(p, big);
        // Keeps dw on the last word of a line from joining it with the next. In "foo" followed by
        // an indented "  bar", the motion from 0 lands on the b at 6; that is the first word of
        // the line starting at 4, so the range ends at 3 and the newline stays.
        if (op && p > s.dot) {
            // The last word moved over ends the range at its line's end.
            const size_t line = vi_begin_line(p);
            if (line > vi_begin_line(s.dot) && p == vi_first_non_blank(line))
                p = line - 1;
        }
        break;
    }
    case 'b':
    case 'B':
        for (unsigned i = 0; i < cnt; i++)
            p = vi_word_back(p, key == 'B');
        break;
    case 'e':
    case 'E':
        for (unsigned i = 0; i < cnt; i++)
            p = vi_word_end(p, key == 'E');
        m->inclusive = true;
        break;
    case 'f':
    case 'F':
    case 't':
    case 'T':
    case ';':
    case ',': {
        KeyCode cmd = key;
        int c;
        if (key == ';' || key == ',') {
            // Without an earlier f, F, t or T there is nothing to repeat.
            if (!s.last_find_cmd)
                return false;
            cmd = s.last_find_cmd;
            c = s.last_find_char;
            // The comma swaps direction through the two parallel lists, so a stored t runs as T.
            // The stored command is left as it was, so ; and , can alternate.
            if (key == ',') {
                static const char from[] = "fFtT", to[] = "FfTt";
                cmd = to[strchr(from, int(cmd)) - from];
            }
        } else {
            const KeyCode k = vi_get_one_char();
            if (k == 27 || k < 0 || k > 255)
                return false;
            c = int(k);
            // Remembered before the search runs, so ; repeats the find even if this one fails.
            s.last_find_cmd = key;
            s.last_find_char = c;
        }
        if (!vi_find_char(cmd, c, cnt, key == ';' || key == ',', &p))
            return false;
        // Backward finds are exclusive: dF and dT leave the character under the cursor in place.
        m->inclusive = cmd == 'f' || cmd == 't';
        break;
    }
    case 'H':
    case 'M':
    case 'L': {
        // A top position past the end of the text, possible after it shrank, counts as 0. The last
        // row is the status line, so with 25 rows the last text line is 23 below the top.
        const size_t top = vi_begin_line(s.screen_top < s.end ? s.screen_top : 0);
        const size_t bottom = vi_lines_down(top, size_t(s.rows - 2));
        size_t line;
        // Counts for H and L work from the top and the bottom edge and are held inside the screen.
        if (key == 'H') {
            line = vi_lines_down(top, cnt - 1);
            if (line > bottom)
                line = bottom;
        } else if (key == 'L') {
            line = vi_lines_up(bottom, cnt - 1);
            if (line < top)
                line = top;
        } else {
            // M uses the lines really shown, which matters near the end of a short text. With 10
            // lines shown it goes (10 - 1) / 2 = 4 down from the top.
            const size_t shown = vi_count_lines(top, bottom) + 1;
            line = vi_lines_down(top, (shown - 1) / 2);
        }
        p = vi_first_non_blank(line);
        m->kind = VI_RANGE_LINES;
        break;
    }
    case 'G':
        // Only here and in gg does a missing count differ from a count of 1, which is why
        // vi_motion gets 0 for none: G then means the last line.
        p = vi_first_non_blank(vi_find_line(count ? count : vi_total_lines()));
        m->kind = VI_RANGE_LINES;
        break;
    case 'g': {
        const KeyCode k = vi_get_one_char();
        if (k != 'g') {
            vi_not_implemented("g" + vi_key_text(k));
            return false;
        }
        p = vi_first_non_blank(vi_find_line(count ? count : 1));
        m->kind = VI_RANGE_LINES;
        break;
    }
    case '{':
    case '}':
        for (unsigned i = 0; i < cnt; i++) {
            size_t line = vi_begin_line(p);
            // A paragraph ends at an empty line. Empty lines under the cursor are passed over
            // first, otherwise repeating the motion would stay where it is. At the end of the text
            // the target is the final newline.
            if (key == '}') {
                while (vi_at(line) == '\n' && vi_next_line(line) != line)
                    line = vi_next_line(line);
                for (;;) {
                    const size_t next = vi_next_line(line);
                    if (next == line) {
                        line = s.end - 1;
                        m->inclusive = op != 0;
                        break;
                    }
                    line = next;
                    if (vi_at(line) == '\n')
                        break;
                }
            } else {
                while (vi_at(line) == '\n' && line > 0)
                    line = vi_prev_line(line);
                for (;;) {
                    if (line == 0)
                        break;
                    line = vi_prev_line(line);
                    if (vi_at(line) == '\n')
                        break;
                }
            }
            p = line;
        }
        break;
    case '%': {
        const size_t le = vi_end_line(p);
        size_t q = p;
        // The bracket need not be under the cursor: the first one from the cursor to the end of
        // the line is used.
        while (q < le && !strchr("()[]{}", s.text[q]))
            q++;
        if (q == le)
            return false;
        p = vi_bracket_match(q);
        if (p == VI_NONE)
            return false;
        m->inclusive = true;
        break;
    }
    case '\'': {
        const KeyCode k = vi_get_one_char();
        size_t mark;
        if (k == '\'')
            mark = s.marks[VI_MARK_CONTEXT];
        else if (k >= 'a' && k <= 'z')
            mark = s.marks[k - 'a'];
        else
            return false;
        // A mark is a byte position and may lie past the end after text was deleted, so it is
        // checked at each use.
        if (mark == VI_NO_MARK || mark >= s.end)
            return false;
        p = vi_first_non_blank(mark);
        m->kind = VI_RANGE_LINES;
        break;
    }
    case 'n':
    case 'N': {
        if (s.last_search.empty()) {
            vi_status_error("No previous search");
            return false;
        }
        // n follows the direction of the last search and N the opposite. With ? stored, n gives -1
        // and N gives 1.
        int direction = s.last_search[0] == '/' ? 1 : -1;
        if (key == 'N')
            direction = -direction;
        p = vi_search_repeat(direction, cnt);
        if (p == VI_NONE)
            return false;
        m->kind = VI_RANGE_SEARCH;
        break;
    }
    case '/':
    case '?':
        p = vi_search_prompt(key, cnt);
        if (p == VI_NONE)
            return false;
        m->kind = VI_RANGE_SEARCH;
        break;
    default:
        return false;
    }
    m->pos = p;
    return true;
}

// ---- Changes -----------------------------------------------------------------------

// Replaces whole lines [from, to) by text (whole lines too), leaving the
// final newline of the buffer where it is.
void vi_replace_lines(size_t from, size_t to, std::string &text)
{
    ViState &s = st();
    // text must end in a newline. When the range reaches the end, both the old and the new last
    // newline are left out: in "a\nb\n", replacing the second line, 2 to 4, by "x\n" becomes
    // replacing 2 to 3 by "x". The caller's string is shortened in the process.
    if (to >= s.end && !text.empty()) {
        to = s.end - 1;
        text.pop_back();
    }
    vi_text_replace(from, to, text.data(), text.size(), VI_UNDO);
}

void vi_show_register_message(const char *what, int reg, unsigned times)
{
    // The figures come from the register itself, so for a yank or delete this must run after the
    // register was filled.
    const ViRegister &r = st().registers[reg];
    const size_t lines = vi_newlines_in(r.text.data(), r.text.size());
    vi_status_message("%s %zu lines (%zu chars) from [%c]", what, lines * times, r.text.size() * times,
                      vi_register_letter(reg));
}

// Deletes whole lines [from, to) after yanking them; the cursor goes to the
// line that takes their place.
void vi_delete_lines(size_t from, size_t to, bool yank)
{
    ViState &s = st();
    // The yank has to come first, while the lines are still in the text.
    if (yank)
        vi_yank_range(from, to, s.current_register, true);
    // Deleting the last lines takes the newline before them instead of the final one. In "a\nb\n",
    // deleting 2 to 4 removes bytes 1 and 2, leaving "a\n". No line follows then, so the cursor
    // goes to the line above.
    if (to >= s.end && from > 0) {
        vi_text_delete(from - 1, s.end - 1, VI_UNDO);
        s.dot = vi_first_non_blank(vi_begin_line(from - 1));
    } else {
        vi_text_delete(from, to, VI_UNDO);
        s.dot = vi_first_non_blank(from < s.end ? from : s.end - 1);
    }
}

void vi_shift_lines(size_t from, size_t to, bool right)
{
    // Builds the shifted lines in one string and puts them in place as one change, so a shift over
    // many lines is undone at once. The end must lie just past a newline.
    ViState &s = st();
    from = vi_begin_line(from);
    std::string out;
    out.reserve(to - from + (right ? (to - from) / 8 + 16 : 0));
    for (size_t p = from; p < to;) {
        const size_t le = vi_end_line(p);
        size_t q = p;
        if (right) {
            // Empty lines are not indented, which keeps them from gaining trailing blanks.
            if (le > p) {
                if (s.options & VI_OPT_EXPANDTAB)
                    out.append(s.tabstop, ' ');
                else
                    out += '\t';
            }
        } else if (vi_at(q) == '\t') {
            q++;
        } else {
            // At most one tabstop of blanks is removed. With a tabstop of 8, a line with 3 leading
            // blanks loses those 3 and no more.
            for (unsigned i = 0; i < s.tabstop && vi_at(q) == ' '; i++)
                q++;
        }
        out.append(s.text + q, le + 1 - q);
        p = le + 1;
    }
    // Skipping the replacement when nothing differs avoids an empty undo step. The sizes are
    // compared first because memcmp may only read as many bytes as both sides have.
    if (out.size() != to - from || memcmp(out.data(), s.text + from, out.size()) != 0)
        vi_replace_lines(from, to, out);
    s.dot = vi_first_non_blank(from);
}

// Reads the count and the motion after an operator and gives the range.
int vi_find_range(size_t *start, size_t *stop, KeyCode op)
{
    ViState &s = st();
    // c1 is the count typed before the operator, collected by vi_do_cmd; c2 is the one typed
    // between the operator and the motion.
    const unsigned c1 = s.count;
    unsigned c2 = 0;
    KeyCode key;
    for (;;) {
        key = vi_get_one_char();
        // A 0 is a digit only after another digit; otherwise it is the motion to the line start,
        // as in d0.
        if (key >= '0' && key <= '9' && (key != '0' || c2)) {
            c2 = c2 * 10 + unsigned(key - '0');
            if (c2 > VI_COUNT_MAX)
                c2 = VI_COUNT_MAX;
            continue;
        }
        break;
    }
    // The two counts multiply, so 2d3w covers 6 words. The product is made in 64 bits because each
    // side may reach 99999999. With no count at all it stays 0, which G and gg need to see.
    unsigned long long product = (c1 || c2) ? (unsigned long long)(c1 ? c1 : 1) * (c2 ? c2 : 1) : 0;
    const unsigned count = product > VI_COUNT_MAX ? VI_COUNT_MAX : unsigned(product);
    // A doubled operator, as in dd or yy, takes whole lines from the cursor's line down, fewer
    // than asked when the text ends sooner.
    if (key == op) {
        const size_t from = vi_begin_line(s.dot);
        const size_t last = vi_lines_down(from, (count ? count : 1) - 1);
        *start = from;
        *stop = vi_end_line(last) + 1;
        return VI_RANGE_LINES;
    }
    if (key == 27)
        return VI_RANGE_FAIL;
    ViMotion m;
    if (!vi_motion(key, count, op, &m))
        return VI_RANGE_FAIL;
    // Ordering the two ends lets backward motions work like forward ones.
    size_t a = s.dot < m.pos ? s.dot : m.pos;
    size_t b = s.dot < m.pos ? m.pos : s.dot;
    if (m.kind == VI_RANGE_LINES) {
        *start = vi_begin_line(a);
        *stop = vi_end_line(b) + 1;
        return VI_RANGE_LINES;
    }
    if (m.inclusive)
        b++;
    // Character ranges stop before the final newline, so no such operator can remove the newline
    // that ends the text.
    if (b > s.end - 1 && m.kind != VI_RANGE_LINES)
        b = s.end - 1;
    *start = a;
    *stop = b;
    return m.kind;
}

void vi_enter_insert(int mode)
{
    ViState &s = st();
    vi_undo_flush_queue();
    s.mode = mode;
    // replaced records what replace mode overwrote. Starting it empty keeps a backspace from
    // restoring bytes that belong to an earlier session.
    s.replaced.clear();
}

void cmd_operator(KeyCode op)
{
    ViState &s = st();
    size_t start, stop;
    int kind;
    // Y works like yy with its count and reads no further key.
    if (op == 'Y') {
        start = vi_begin_line(s.dot);
        stop = vi_end_line(vi_lines_down(start, (s.count ? s.count : 1) - 1)) + 1;
        kind = VI_RANGE_LINES;
        op = 'y';
    } else {
        kind = vi_find_range(&start, &stop, op);
    }
    if (kind == VI_RANGE_FAIL) {
        vi_indicate_error();
        return;
    }
    const bool whole = kind == VI_RANGE_LINES;
    const int reg = s.current_register;
    switch (op) {
    case 'y':
        vi_yank_range(start, stop, reg, whole);
        // The cursor goes to the start of the yanked text. For whole lines that happens only when
        // the range starts above the cursor's line, so yk moves up while yj and yy leave the
        // cursor alone.
        if (!whole || start < vi_begin_line(s.dot))
            s.dot = whole ? vi_first_non_blank(start) : start;
        vi_show_register_message("Yank", reg, 1);
        break;
    case 'd':
        if (whole) {
            vi_delete_lines(start, stop, true);
        } else {
            vi_yank_and_delete(start, stop, false, true, VI_UNDO);
            s.dot = start;
        }
        vi_show_register_message("Delete", reg, 1);
        break;
    case 'c':
        if (whole) {
            vi_yank_range(start, stop, reg, true);
            // Changing lines keeps the first line's indentation and the last newline. For "  ab"
            // from 0 with stop at 5, the indentation is 2, bytes 2 and 3 are deleted, and typing
            // starts at 2.
            const size_t indent = vi_indent_of(start).size();
            vi_text_delete(start + indent, stop - 1, VI_UNDO);
            s.dot = start + indent;
        } else {
            vi_yank_and_delete(start, stop, false, true, VI_UNDO);
            s.dot = start;
        }
        vi_show_register_message("Delete", reg, 1);
        vi_enter_insert(VI_INSERT);
        break;
    case '<':
    case '>':
        vi_shift_lines(start, stop, op == '>');
        break;
    }
}

// ---- Command-mode keys -------------------------------------------------------------

void cmd_motion(KeyCode key)
{
    ViMotion m;
    // Passing 0 as the operator selects cursor behaviour, such as l stopping on the last
    // character. A failed motion leaves the cursor where it was.
    if (!vi_motion(key, st().count, 0, &m)) {
        vi_indicate_error();
        return;
    }
    st().dot = m.pos;
}

void vi_dot_scroll(size_t lines, int direction)
{
    ViState &s = st();
    const size_t old_top = vi_begin_line(s.screen_top < s.end ? s.screen_top : 0);
    s.screen_top = direction < 0 ? vi_lines_up(old_top, lines) : vi_lines_down(old_top, lines);
    const size_t bottom = vi_lines_down(s.screen_top, size_t(s.rows - 2));
    // The cursor is moved only if the scroll left it off the screen, and then to the nearest line
    // still shown.
    if (s.dot < s.screen_top)
        s.dot = vi_first_non_blank(s.screen_top);
    else if (s.dot > vi_end_line(bottom))
        s.dot = vi_first_non_blank(bottom);
}

void cmd_scroll(KeyCode key)
{
    ViState &s = st();
    const size_t cnt = s.count ? s.count : 1;
    // One line less than the text area, so a page keeps one line in view: 25 rows have 24 text
    // rows and a page of 23. Very small screens still move by one line. half is 11 in this example
    // and does not depend on the count.
    const size_t page = size_t(s.rows > 3 ? s.rows - 2 : 1);
    const size_t half = page / 2 ? page / 2 : 1;
    switch (key) {
    case 2:
    case KEY_PAGE_UP:
        vi_dot_scroll(page * cnt, -1);
        break;
    case 6:
    case KEY_PAGE_DOWN:
        vi_dot_scroll(page * cnt, 1);
        break;
    case 4:
    case 21: {
        // Half a screen: the text and the cursor move together.
        const size_t line = vi_begin_line(s.dot);
        vi_dot_scroll(half, key == 4 ? 1 : -1);
        const size_t to = key == 4 ? vi_lines_down(line, half) : vi_lines_up(line, half);
        // vi_dot_scroll may already have moved the cursor to keep it on screen, so it is moved
        // again only if the target lies further in the scroll direction.
        if (key == 4 ? to > s.dot : to < s.dot)
            s.dot = vi_first_non_blank(to);
        break;
    }
    case 5:
        vi_dot_scroll(cnt, 1);
        break;
    case 25:
        vi_dot_scroll(cnt, -1);
        break;
    }
}

void cmd_status(KeyCode) { vi_status_force(); }

void cmd_redraw(KeyCode) { vi_redraw(); }

void cmd_escape(KeyCode)
{
    vi_undo_flush_queue();
    vi_indicate_error();
}

void cmd_register(KeyCode)
{
    ViState &s = st();
    const KeyCode k = vi_get_one_char();
    // Capital letters name the same register as the small ones. vi_do_cmd leaves out its usual
    // reset after this key, so the choice lasts through the next command, as in "ayy.
    int c = k >= 'A' && k <= 'Z' ? int(k) - 'A' + 'a' : int(k);
    if (c < 'a' || c > 'z') {
        vi_indicate_error();
        return;
    }
    s.current_register = c - 'a';
}

void cmd_z(KeyCode)
{
    ViState &s = st();
    const KeyCode k = vi_get_one_char();
    const size_t line = vi_begin_line(s.dot);
    const size_t page = size_t(s.rows > 3 ? s.rows - 2 : 1);
    // A period puts the cursor's line about the middle, a minus on the last text row and any other
    // key at the top. With 25 rows the top line is then 11, 23 or 0 lines above it.
    if (k == '.')
        s.screen_top = vi_lines_up(line, page / 2);
    else if (k == '-')
        s.screen_top = vi_lines_up(line, page);
    else
        s.screen_top = line;
}

void cmd_mark(KeyCode)
{
    ViState &s = st();
    const KeyCode k = vi_get_one_char();
    if (k >= 'a' && k <= 'z')
        s.marks[k - 'a'] = s.dot;
    else
        vi_indicate_error();
}

void cmd_insert(KeyCode key)
{
    ViState &s = st();
    g_just_indented = false;
    switch (key) {
    case 'a':
        // On an empty line the cursor is on the newline already, and going past it would put the
        // text on the next line.
        if (vi_at(s.dot) != '\n')
            s.dot++;
        break;
    case 'I':
        s.dot = vi_first_non_blank(s.dot);
        break;
    case 'A':
        s.dot = vi_end_line(s.dot);
        break;
    case 'o':
    case 'O': {
        const std::string indent = (s.options & VI_OPT_AUTOINDENT) ? vi_indent_of(s.dot) : "";
        if (key == 'o') {
            // For o the new line is made by inserting a newline and the indentation before the old
            // newline, which then ends the new line. O puts its newline after the indentation
            // instead. In both cases the cursor ends behind the indentation.
            const size_t at = vi_end_line(s.dot);
            const std::string line = "\n" + indent;
            vi_text_insert_string(at, line.data(), line.size(), VI_UNDO);
            s.dot = at + line.size();
        } else {
            const size_t at = vi_begin_line(s.dot);
            const std::string line = indent + "\n";
            vi_text_insert_string(at, line.data(), line.size(), VI_UNDO);
            s.dot = at + indent.size();
        }
        // Lets ESC remove the indentation again when nothing is typed on the new line.
        g_just_indented = !indent.empty();
        break;
    }
    }
    vi_enter_insert(key == 'R' ? VI_REPLACE : VI_INSERT);
}

void cmd_replace_char(KeyCode)
{
    ViState &s = st();
    const unsigned cnt = s.count ? s.count : 1;
    const KeyCode k = vi_get_one_char();
    if (k == 27)
        return;
    if (k < 0 || k > 255) {
        vi_indicate_error();
        return;
    }
    const size_t le = vi_end_line(s.dot);
    // When the line has fewer characters left than the count, nothing is replaced at all. An empty
    // line fails in the same way.
    if (le - s.dot < cnt) {
        vi_indicate_error();
        return;
    }
    // The counted characters are all replaced by a single newline, not one each, and the cursor
    // goes to the start of the new line.
    if (k == '\r' || k == '\n') {
        vi_text_replace(s.dot, s.dot + cnt, "\n", 1, VI_UNDO);
        s.dot++;
        return;
    }
    const std::string with(cnt, char(k));
    vi_text_replace(s.dot, s.dot + cnt, with.data(), with.size(), VI_UNDO);
    s.dot += cnt - 1;
}

void cmd_delete_char(KeyCode key)
{
    ViState &s = st();
    const size_t cnt = s.count ? s.count : 1;
    // This key ignores the count and leaves the registers alone. It may remove a newline and so
    // join two lines, but not the final one.
    if (key == KEY_DELETE) {
        if (s.dot < s.end - 1)
            vi_text_delete(s.dot, s.dot + 1, VI_UNDO);
        return;
    }
    if (key == 'x' || key == 's') {
        const size_t le = vi_end_line(s.dot);
        // The count is cut to what is left of the line. On an empty line n is 0, and skipping the
        // call then leaves the register contents as they are; s still enters insert mode.
        const size_t n = le - s.dot < cnt ? le - s.dot : cnt;
        if (n)
            vi_yank_and_delete(s.dot, s.dot + n, false, true, VI_UNDO);
        if (key == 's')
            vi_enter_insert(VI_INSERT);
        return;
    }
    const size_t ls = vi_begin_line(s.dot);
    // X takes characters before the cursor and stops at the line start, so it cannot join lines.
    const size_t n = s.dot - ls < cnt ? s.dot - ls : cnt;
    if (n) {
        vi_yank_and_delete(s.dot - n, s.dot, false, true, VI_UNDO);
        s.dot -= n;
    }
}

void cmd_to_eol(KeyCode key)
{
    ViState &s = st();
    const size_t le = vi_end_line(s.dot);
    // With nothing left on the line, the register is not touched, but C still starts inserting.
    if (le > s.dot)
        vi_yank_and_delete(s.dot, le, false, true, VI_UNDO);
    if (key == 'C')
        vi_enter_insert(VI_INSERT);
}

void cmd_join(KeyCode)
{
    ViState &s = st();
    // The count is the number of joins, so 3J turns four lines into one, or fewer when the text
    // ends sooner.
    const size_t joins = s.count ? s.count : 1;
    const size_t le = vi_end_line(s.dot);
    if (le >= s.end - 1) {
        vi_indicate_error();
        return;
    }
    // All the joins as one change, built in one pass.
    std::string out;
    size_t q = le;
    size_t last_blank = 0;
    // q stays on the newline of the last line taken in. Each join replaces that newline and the
    // next line's leading blanks by one blank: in "a\n  b\n", bytes 1 to 4 become " b", giving "a
    // b". last_blank remembers the newest joining blank for the cursor.
    for (size_t i = 0; i < joins && q < s.end - 1; i++) {
        last_blank = out.size();
        out += ' ';
        size_t r = q + 1;
        while (r < s.end - 1 && vi_is_blank(vi_at(r)))
            r++;
        const size_t next = vi_end_line(r);
        out.append(s.text + r, next - r);
        q = next;
    }
    vi_text_replace(le, q, out.data(), out.size(), VI_UNDO);
    s.dot = le + last_blank;
}

void cmd_toggle_case(KeyCode)
{
    ViState &s = st();
    const size_t cnt = s.count ? s.count : 1;
    const size_t le = vi_end_line(s.dot);
    const size_t n = le - s.dot < cnt ? le - s.dot : cnt;
    if (!n)
        return;
    std::string t(s.text + s.dot, n);
    bool changed = false;
    for (char &c : t) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Only ASCII letters change, so the bytes of a multi-byte character are left intact
        // whatever the locale.
        if (u < 128 && isalpha(u)) {
            c = char(isupper(u) ? tolower(u) : toupper(u));
            changed = true;
        }
    }
    // Without a changed letter no undo step is made. The cursor moves on regardless; at the end of
    // the line vi_do_cmd brings it back onto the last character.
    if (changed)
        vi_text_replace(s.dot, s.dot + n, t.data(), t.size(), VI_UNDO);
    s.dot += n;
}

void cmd_put(KeyCode key)
{
    ViState &s = st();
    const int reg = s.current_register;
    const ViRegister &r = s.registers[reg];
    if (r.text.empty()) {
        vi_indicate_error();
        vi_status_error("Nothing in register %c", vi_register_letter(reg));
        return;
    }
    const size_t times = s.count ? s.count : 1;
    // Checked before the multiplication below, so a large count times a large register cannot
    // overflow the size.
    if (r.text.size() > (SIZE_MAX / 4) / times) {
        vi_indicate_error();
        vi_status_error("out of memory");
        return;
    }
    std::string text;
    text.reserve(r.text.size() * times);
    for (size_t i = 0; i < times; i++)
        text += r.text;
    if (r.whole_lines) {
        // Whole lines go above or below the cursor's line regardless of the column. After the last
        // line the position equals the end of the text, where inserted lines still follow a
        // newline.
        size_t at = key == 'p' ? vi_end_line(s.dot) + 1 : vi_begin_line(s.dot);
        if (text.back() != '\n')
            text += '\n';
        vi_text_insert_string(at, text.data(), text.size(), VI_UNDO);
        s.dot = vi_first_non_blank(at);
    } else {
        size_t at = s.dot;
        // On an empty line the cursor sits on the newline, so the text goes in before it and stays
        // on that line.
        if (key == 'p' && vi_at(at) != '\n')
            at++;
        vi_text_insert_string(at, text.data(), text.size(), VI_UNDO);
        // The cursor ends on the last byte put in: two bytes inserted at 3 leave it at 4.
        s.dot = at + text.size() - 1;
    }
    vi_show_register_message("Put", reg, unsigned(times));
}

void cmd_undo(KeyCode) { vi_undo_pop(false); }

void cmd_line_undo(KeyCode)
{
    ViState &s = st();
    ViRegister &r = s.registers[VI_REG_LINE_UNDO];
    if (r.text.empty()) {
        vi_indicate_error();
        return;
    }
    const size_t ls = vi_begin_line(s.dot);
    const size_t le = vi_end_line(s.dot);
    std::string line = r.text;
    // Only the bytes before the line's newline are replaced, so the saved newline is dropped to
    // avoid an extra empty line.
    if (line.back() == '\n')
        line.pop_back();
    vi_text_replace(ls, le, line.data(), line.size(), VI_UNDO);
    s.dot = ls;
    const size_t lines = vi_newlines_in(r.text.data(), r.text.size());
    vi_status_message("%s %zu lines (%zu chars) from [%c]", "Undo", lines, r.text.size(),
                      vi_register_letter(s.current_register));
}

void cmd_dot(KeyCode)
{
    ViState &s = st();
    if (s.last_change.empty()) {
        vi_indicate_error();
        return;
    }
    // A count given to the repeat replaces the recorded one and is kept for later repeats too.
    if (s.count)
        s.last_change_count = s.count;
    std::vector<KeyCode> keys;
    // The repeat queues the recorded keys as input instead of running them here, with the count in
    // front as digits: 3 and a recorded x become "3x". No digits go in for 0, since a lone 0 would
    // act as a motion.
    if (s.last_change_count) {
        char digits[16];
        snprintf(digits, sizeof(digits), "%u", s.last_change_count);
        for (const char *d = digits; *d; d++)
            keys.push_back(*d);
    }
    keys.insert(keys.end(), s.last_change.begin(), s.last_change.end());
    s.replay = keys;
    s.replay_at = 0;
}

void cmd_colon(KeyCode)
{
    std::string line;
    if (vi_read_status_line(":", line))
        vi_colon(line.c_str());
}

void cmd_exit(KeyCode)
{
    ViState &s = st();
    const KeyCode k = vi_get_one_char();
    // ZQ leaves without looking at the modified flag, so unsaved changes are dropped. SIZE_MAX in
    // next_file is no index in the file list.
    if (k == 'Q') {
        s.editing = 0;
        s.next_file = SIZE_MAX;
        return;
    }
    if (k != 'Z') {
        vi_not_implemented("Z" + vi_key_text(k));
        return;
    }
    if (s.modified) {
        if (s.readonly) {
            vi_indicate_error();
            vi_status_error("'%s' is read only", s.file_name.c_str());
            return;
        }
        const long long n = vi_file_write(s.have_name ? s.file_name.c_str() : nullptr, 0, s.end);
        if (n == -2)
            return;
        if (n < 0) {
            vi_indicate_error();
            vi_status_error("Write error: %m");
            return;
        }
        // A short write keeps the editor open with the text still marked as modified.
        if (size_t(n) != s.end)
            return;
    }
    // The editor stays open while files are waiting. The text is either unchanged or completely
    // written at this point, so the flag can be cleared.
    if (const size_t left = vi_files_remaining()) {
        s.modified = 0;
        vi_status_message("%zu more file(s) to edit", left);
        return;
    }
    s.editing = 0;
    s.next_file = SIZE_MAX;
}

using ViKeyHandler = void (*)(KeyCode key);

// One key and its handler. The handler is passed the key, which lets several keys share one
// function.
struct ViKeyCommand {
    KeyCode key;
    ViKeyHandler run;
};

// vi_do_cmd takes the first entry that matches, so a key should appear once. Digits that belong to
// a count are handled before the lookup; a 0 gets here only as a motion. The small numbers are
// control keys: 6 is 6 + 64 = 70, Ctrl-F. A motion needs an entry here and a case in vi_motion.
constexpr ViKeyCommand vi_key_table[] = {
    {2, cmd_scroll},         {6, cmd_scroll},          {KEY_PAGE_UP, cmd_scroll},
    {KEY_PAGE_DOWN, cmd_scroll}, {4, cmd_scroll},      {21, cmd_scroll},
    {5, cmd_scroll},         {25, cmd_scroll},         {7, cmd_status},
    {8, cmd_motion},         {'h', cmd_motion},        {127, cmd_motion},
    {KEY_LEFT, cmd_motion},  {'l', cmd_motion},        {' ', cmd_motion},
    {KEY_RIGHT, cmd_motion}, {'j', cmd_motion},        {10, cmd_motion},
    {14, cmd_motion},        {KEY_DOWN, cmd_motion},   {'k', cmd_motion},
    {16, cmd_motion},        {KEY_UP, cmd_motion},     {13, cmd_motion},
    {'+', cmd_motion},       {'-', cmd_motion},        {'$', cmd_motion},
    {KEY_END, cmd_motion},   {'0', cmd_motion},        {KEY_HOME, cmd_motion},
    {'^', cmd_motion},       {'%', cmd_motion},        {'\'', cmd_motion},
    {'|', cmd_motion},       {'w', cmd_motion},        {'b', cmd_motion},
    {'e', cmd_motion},       {'W', cmd_motion},        {'B', cmd_motion},
    {'E', cmd_motion},       {'f', cmd_motion},        {'F', cmd_motion},
    {'t', cmd_motion},       {'T', cmd_motion},        {';', cmd_motion},
    {',', cmd_motion},       {'H', cmd_motion},        {'M', cmd_motion},
    {'L', cmd_motion},       {'G', cmd_motion},        {'g', cmd_motion},
    {'{', cmd_motion},       {'}', cmd_motion},        {'n', cmd_motion},
    {'N', cmd_motion},       {'/', cmd_motion},        {'?', cmd_motion},
    {12, cmd_redraw},        {18, cmd_redraw},         {27, cmd_escape},
    {'"', cmd_register},     {'z', cmd_z},             {'m', cmd_mark},
    {'i', cmd_insert},       {KEY_INSERT, cmd_insert}, {'a', cmd_insert},
    {'I', cmd_insert},       {'A', cmd_insert},        {'o', cmd_insert},
    {'O', cmd_insert},       {'R', cmd_insert},        {'r', cmd_replace_char},
    {'x', cmd_delete_char},  {'X', cmd_delete_char},   {KEY_DELETE, cmd_delete_char},
    {'s', cmd_delete_char},  {'C', cmd_to_eol},        {'D', cmd_to_eol},
    {'J', cmd_join},         {'~', cmd_toggle_case},   {'p', cmd_put},
    {'P', cmd_put},          {'y', cmd_operator},      {'d', cmd_operator},
    {'c', cmd_operator},     {'<', cmd_operator},      {'>', cmd_operator},
    {'Y', cmd_operator},     {'u', cmd_undo},          {'U', cmd_line_undo},
    {'.', cmd_dot},          {':', cmd_colon},         {'Z', cmd_exit},
};

// ---- Insert and replace modes ----------------------------------------------------------

void vi_show_match(size_t close_at)
{
    ViState &s = st();
    const size_t open = vi_bracket_match(close_at);
    if (open == VI_NONE) {
        vi_indicate_error();
        return;
    }
    // The cursor is moved to the opening bracket just for one refresh and a short wait, then put
    // back, since typing goes on at the old place.
    const size_t saved = s.dot;
    s.dot = open;
    vi_refresh(false);
    vi_wait_for_key(400);
    s.dot = saved;
}

void vi_char_insert(KeyCode key)
{
    ViState &s = st();
    // The flag is read and cleared for every key, so typing anything ends the state; only a new
    // indented line or Ctrl-D sets it again.
    const bool indented = g_just_indented;
    g_just_indented = false;
    if (key == 27) {
        vi_undo_flush_queue();
        const size_t ls = vi_begin_line(s.dot);
        const size_t le = vi_end_line(s.dot);
        size_t q = ls;
        while (q < le && vi_is_blank(vi_at(q)))
            q++;
        // Indentation that was put in automatically and not followed by text is removed. Blanks
        // typed by hand stay, because typing cleared the flag.
        if (indented && q == le && le > ls) {
            vi_text_delete(ls, le, VI_UNDO);
            s.dot = ls;
        } else if (s.dot > ls) {
            // Insert mode puts the cursor after the last typed character and command mode on it,
            // hence the step left, except at the line start.
            s.dot--;
        }
        s.mode = VI_COMMAND;
        s.replaced.clear();
        return;
    }
    if (key == KEY_INSERT) {
        s.mode = s.mode == VI_INSERT ? VI_REPLACE : VI_INSERT;
        s.replaced.clear();
        return;
    }
    // The special keys have negative codes. They interrupt the typing, so the undo group is closed
    // and replace mode forgets its overwritten bytes, which would no longer lie just before the
    // cursor. A motion that fails is ignored silently.
    if (key < 0) {
        vi_undo_group_end();
        s.replaced.clear();
        if (key == KEY_DELETE) {
            if (s.dot < s.end - 1)
                vi_text_delete(s.dot, s.dot + 1, VI_UNDO);
            return;
        }
        ViMotion m;
        if (vi_motion(key, 1, 0, &m))
            s.dot = m.pos;
        return;
    }
    if (key == '\r' || key == '\n') {
        vi_undo_flush_queue();
        std::string line = "\n";
        // The indentation is measured before the insertion, while the cursor is still on the old
        // line, and goes in together with the newline. A length above 1 means some was added.
        if (s.options & VI_OPT_AUTOINDENT)
            line += vi_auto_indent(s.dot);
        vi_text_insert_string(s.dot, line.data(), line.size(), VI_UNDO_QUEUED);
        s.dot += line.size();
        g_just_indented = line.size() > 1;
        s.replaced.clear();
        return;
    }
    if (key == 8 || key == 127 || (s.erase_char && key == s.erase_char)) {
        if (s.mode == VI_REPLACE) {
            // replaced has one entry per typed byte: the overwritten byte, or -1 when the line was
            // extended. Erasing restores the one and deletes the other. Once it is empty,
            // backspace only moves left within the line.
            if (!s.replaced.empty() && s.dot > 0) {
                const int original = s.replaced.back();
                s.replaced.pop_back();
                s.dot--;
                if (original < 0) {
                    vi_text_delete(s.dot, s.dot + 1, VI_UNDO);
                } else {
                    const char c = char(original);
                    vi_text_replace(s.dot, s.dot + 1, &c, 1, VI_UNDO);
                }
            } else if (s.dot > vi_begin_line(s.dot)) {
                s.dot--;
            }
            return;
        }
        // In insert mode the byte before the cursor may be a newline, so backspace at a line start
        // joins the line to the one above.
        if (s.dot > 0) {
            s.dot--;
            vi_text_delete(s.dot, s.dot + 1, VI_UNDO_QUEUED);
        }
        return;
    }
    if (key == 4 && (s.options & VI_OPT_AUTOINDENT)) {
        // Takes one level off the front of the line, a tab or up to a tabstop of blanks, wherever
        // the cursor is. With the line at 10 and 4 bytes removed, a cursor at 16 goes to 12 and
        // one at 12 goes to 10.
        const size_t ls = vi_begin_line(s.dot);
        size_t n = 0;
        if (vi_at(ls) == '\t')
            n = 1;
        else
            while (n < s.tabstop && vi_at(ls + n) == ' ')
                n++;
        if (n) {
            vi_text_delete(ls, ls + n, VI_UNDO);
            s.dot = s.dot >= ls + n ? s.dot - n : ls;
        }
        // Removing a level is not typing, so a line that held only automatic indentation still
        // counts as such.
        g_just_indented = indented;
        return;
    }
    std::string text;
    if (key == 22) {
        // ^V: the next key goes in as it is.
        vi_place_cursor(s.crow, s.ccol);
        vi_out("^");
        // The stored screen gets the same caret that was just sent to the terminal, so the two
        // agree at the next refresh. The bounds keep the write inside the text rows.
        if (s.crow >= 0 && s.ccol >= 0 && s.ccol < s.columns && s.crow < s.rows - 1)
            s.screen[size_t(s.crow) * size_t(s.columns) + size_t(s.ccol)] = '^';
        vi_place_cursor(s.crow, s.ccol);
        const KeyCode k = vi_get_one_char();
        if (k < 0 || k > 255)
            return;
        text += char(k);
    } else if (key == '\t' && (s.options & VI_OPT_EXPANDTAB)) {
        // Fills up to the next tab stop: at column 10 with a tabstop of 8 that is 8 - 2 = 6
        // blanks, ending at column 16.
        const size_t column = vi_column_of(s.dot);
        text.assign(s.tabstop - column % s.tabstop, ' ');
    } else if (key <= 255) {
        text += char(key);
    } else {
        return;
    }
    if (s.mode == VI_REPLACE) {
        for (char c : text) {
            // The newline is not overwritten: at the end of a line the byte is inserted before it,
            // and -1 tells backspace to delete it again. Otherwise the old byte has to be saved
            // before it is replaced.
            if (vi_at(s.dot) == '\n') {
                vi_text_insert_char(s.dot, c, VI_UNDO);
                s.replaced.push_back(-1);
            } else {
                s.replaced.push_back(vi_at(s.dot));
                vi_text_replace(s.dot, s.dot + 1, &c, 1, VI_UNDO);
            }
            s.dot++;
        }
    } else {
        vi_text_insert_string(s.dot, text.data(), text.size(), VI_UNDO_QUEUED);
        s.dot += text.size();
    }
    if ((s.options & VI_OPT_SHOWMATCH) && key != 22 && (key == ')' || key == ']' || key == '}'))
        vi_show_match(s.dot - 1);
}

}  // namespace

void vi_flush_dot_recording()
{
    ViState &s = st();
    s.recording = false;
    // A failed command or an empty recording leaves the previous change in place, so the dot key
    // still repeats the last one that worked.
    if (s.command_failed || s.dot_record_len == 0)
        return;
    s.last_change.assign(s.dot_record, s.dot_record + s.dot_record_len);
    s.last_change_count = s.dot_record_count;
}

void vi_do_cmd(KeyCode key)
{
    ViState &s = st();
    // Outside command mode digits are text, so this branch comes before the count is collected.
    // The count, register and context marks are not touched here.
    if (s.mode != VI_COMMAND) {
        g_keep_col = false;
        vi_char_insert(key);
        if (s.dot >= s.end)
            s.dot = s.end - 1;
        if (!g_keep_col)
            s.want_col = vi_last_column(s.dot);
        return;
    }
    // A 0 extends a count but cannot start one, so on its own it remains the motion to the line
    // start.
    if (key >= '0' && key <= '9' && (key != '0' || s.count)) {
        s.count = s.count * 10 + unsigned(key - '0');
        if (s.count > VI_COUNT_MAX)
            s.count = VI_COUNT_MAX;
        return;
    }
    vi_undo_group_end();
    s.command_failed = false;
    g_keep_col = false;
    const size_t old_dot = s.dot;
    const ViKeyCommand *found = nullptr;
    for (const ViKeyCommand &c : vi_key_table) {
        if (c.key == key) {
            found = &c;
            break;
        }
    }
    if (found)
        found->run(key);
    else
        vi_not_implemented(vi_key_text(key));

    // Handlers may leave the cursor at the end of the text after a deletion; this brings it back
    // before any byte under it is read.
    if (s.dot >= s.end)
        s.dot = s.end - 1;
    // Jumps save where they came from, so the doubled quote can return and, as that is a jump
    // itself, go back and forth. The lower bound matters because strchr would also accept a key of
    // 0, which matches the string's terminator.
    if (key > 0 && key < 128 && strchr(":%{}'GHLMz/?Nn", int(key)) && s.dot != old_dot) {
        s.marks[VI_MARK_CONTEXT_OLD] = s.marks[VI_MARK_CONTEXT];
        s.marks[VI_MARK_CONTEXT] = old_dot;
    }
    // In command mode the cursor may rest on a newline only if the line is empty. Handlers such as
    // cmd_to_eol and cmd_toggle_case leave it there and rely on this step.
    if (s.mode == VI_COMMAND && vi_at(s.dot) == '\n' && s.dot > vi_begin_line(s.dot))
        s.dot--;
    if (!g_keep_col)
        s.want_col = vi_last_column(s.dot);
    // A register choice is a prefix to the next command, so both it and a count typed before it
    // have to survive.
    if (key != '"') {
        s.count = 0;
        s.current_register = VI_REG_DEFAULT;
    }
}

// For callers that report a bad pattern in their own words.
bool vi_pattern_prepare(const std::string &pattern) { return vi_pattern_prepare_error(pattern, nullptr); }

bool vi_pattern_match(size_t from, size_t to, bool not_bol, regmatch_t *match, size_t nmatch)
{
    ViState &s = st();
    // The pattern must be prepared already, and match needs at least one entry. Offsets in match
    // are relative to from, not to the start of the text.
    const ViPattern &pt = s.pattern;
    if (pt.literal) {
        const size_t n = pt.literal_text.size();
        const void *f = memmem(s.text + from, to - from, pt.literal_text.data(), n);
        if (!f)
            return false;
        match[0].rm_so = regoff_t(static_cast<const char *>(f) - (s.text + from));
        match[0].rm_eo = match[0].rm_so + regoff_t(n);
        // Marks the sub-matches as unused in the way regexec does, so vi_append_replacement
        // handles both kinds of pattern alike.
        for (size_t i = 1; i < nmatch; i++)
            match[i].rm_so = match[i].rm_eo = -1;
        return true;
    }
    // With REG_STARTEND, regexec reads its bounds from the first entry. That confines the match to
    // this range, with no zero byte needed after the line.
    match[0].rm_so = 0;
    match[0].rm_eo = regoff_t(to - from);
    return regexec(&pt.regex, s.text + from, nmatch, match, REG_STARTEND | (not_bol ? REG_NOTBOL : 0)) == 0;
}

size_t vi_search(size_t start, const std::string &pattern, int direction, bool quiet)
{
    ViState &s = st();
    std::string error;
    if (!vi_pattern_prepare_error(pattern, &error)) {
        vi_status_error("bad search pattern '%s': %s", pattern.c_str(), error.c_str());
        return VI_NONE;
    }
    size_t found;
    if (direction > 0) {
        // Starting one past the cursor skips a match right under it, so repeating a search moves
        // on. The second pass covers 0 up to from, which includes the cursor, so a sole match
        // there is still found.
        const size_t from = start + 1 < s.end ? start + 1 : s.end;
        found = vi_search_forward(from, s.end);
        if (found == VI_NONE) {
            found = vi_search_forward(0, from);
            if (found != VI_NONE && !quiet)
                vi_status_message("search hit %s, continuing at %s", "BOTTOM", "TOP");
        }
    } else {
        found = vi_search_backward(start);
        if (found == VI_NONE) {
            // Searching back from the end covers the whole text again, so a match at or after the
            // cursor is found after wrapping. quiet silences the wrap and not-found messages but
            // not a bad pattern.
            found = vi_search_backward(s.end);
            if (found != VI_NONE && !quiet)
                vi_status_message("search hit %s, continuing at %s", "TOP", "BOTTOM");
        }
    }
    if (found == VI_NONE && !quiet)
        vi_status_error("Pattern not found");
    return found;
}

// ---- Colon commands ------------------------------------------------------------------

namespace {

const char *vi_skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

// "%" and "#" become the current and the previous file name; a backslash
// keeps the next character.
bool vi_expand_names(const char *in, std::string &out)
{
    const ViState &s = st();
    out.clear();
    for (const char *p = in; *p; p++) {
        // "\%" gives a plain percent sign. A backslash at the very end has nothing to keep and
        // goes in as it is.
        if (*p == '\\' && p[1]) {
            out += *++p;
        } else if (*p == '%') {
            if (!s.have_name) {
                vi_status_error("No current filename");
                return false;
            }
            out += s.file_name;
        } else if (*p == '#') {
            if (!s.have_previous) {
                vi_status_error("No previous filename");
                return false;
            }
            out += s.previous_name;
        } else {
            out += *p;
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
        out.pop_back();
    return true;
}

// The file a command names, or the current one.
bool vi_colon_file_name(const char *args, std::string &name)
{
    const ViState &s = st();
    if (*args)
        return vi_expand_names(args, name);
    if (!s.have_name) {
        vi_status_error("No current filename");
        return false;
    }
    name = s.file_name;
    return true;
}

// One address: 1 found (in *line, which may lie outside the text), 0 none,
// -1 failed (reported).
int vi_colon_address(const char *&p, long long *line)
{
    ViState &s = st();
    // p is the caller's own pointer and is moved past whatever is read, so parsing can go on with
    // the separator or the command.
    p = vi_skip_blanks(p);
    long long n = 0;
    bool found = false;
    if (*p == '.') {
        n = (long long)vi_line_number(s.dot);
        found = true;
        p++;
    } else if (*p == '$') {
        n = (long long)vi_total_lines();
        found = true;
        p++;
    } else if (*p == '\'') {
        // If the quote is the last character, c is the terminating zero and fails as an unset
        // mark, so the step of 2 below stays inside the string.
        const char c = p[1];
        const size_t mark = c >= 'a' && c <= 'z' ? s.marks[c - 'a'] : VI_NO_MARK;
        if (mark == VI_NO_MARK || mark >= s.end) {
            vi_status_error("Mark not set");
            return -1;
        }
        n = (long long)vi_line_number(mark);
        found = true;
        p += 2;
    } else if (*p == '/' || *p == '?') {
        const char delimiter = *p++;
        std::string pattern;
        while (*p && *p != delimiter) {
            // An escaped delimiter loses its backslash; other backslashes are kept for the regex.
            if (*p == '\\' && p[1] == delimiter) {
                pattern += delimiter;
                p += 2;
            } else {
                pattern += *p++;
            }
        }
        if (*p == delimiter)
            p++;
        if (pattern.empty()) {
            if (s.last_search.empty()) {
                vi_status_error("No previous search");
                return -1;
            }
            pattern = s.last_search.substr(1);
        } else {
            s.last_search = std::string(1, delimiter == '/' ? '/' : '?') + pattern;
        }
        // Both directions skip the cursor's own line at first: forward from its newline, backward
        // from its first byte. That line is reached only by wrapping round.
        const size_t start = delimiter == '/' ? vi_end_line(s.dot) : vi_begin_line(s.dot);
        const size_t at = vi_search(start, pattern, delimiter == '/' ? 1 : -1, false);
        if (at == VI_NONE)
            return -1;
        n = (long long)vi_line_number(at);
        found = true;
    } else if (isdigit(static_cast<unsigned char>(*p))) {
        while (isdigit(static_cast<unsigned char>(*p))) {
            n = n * 10 + (*p++ - '0');
            // The cap keeps a long row of digits from overflowing while leaving a number that
            // vi_colon can still reject as out of range.
            if (n > 1000000000LL)
                n = 1000000000LL;
        }
        found = true;
    }
    // Offsets add up and a bare sign means 1, so "5+2-" is 6. Without a base they count from the
    // cursor's line, which makes "+3" an address of its own.
    while (*p == '+' || *p == '-') {
        const int sign = *p++ == '+' ? 1 : -1;
        long long k = 0;
        bool digits = false;
        while (isdigit(static_cast<unsigned char>(*p))) {
            k = k * 10 + (*p++ - '0');
            if (k > 1000000000LL)
                k = 1000000000LL;
            digits = true;
        }
        if (!digits)
            k = 1;
        if (!found) {
            n = (long long)vi_line_number(s.dot);
            found = true;
        }
        n += sign * k;
    }
    *line = n;
    return found ? 1 : 0;
}

void vi_colon_quit(bool force, const std::string &word)
{
    ViState &s = st();
    if (force) {
        s.editing = 0;
        s.next_file = SIZE_MAX;
        return;
    }
    // Unsaved changes block the quit first, then files that have not been edited yet. The forced
    // form above skips both checks.
    if (s.modified) {
        vi_status_error("No write since last change (:%s! overrides)", word.c_str());
        return;
    }
    if (const size_t left = vi_files_remaining()) {
        vi_status_message("%zu more file(s) to edit", left);
        return;
    }
    s.editing = 0;
    s.next_file = SIZE_MAX;
}

bool vi_colon_may_leave(bool force, const std::string &word)
{
    if (!force && st().modified) {
        vi_status_error("No write since last change (:%s! overrides)", word.c_str());
        return false;
    }
    return true;
}

void vi_colon_next(bool force, const std::string &word)
{
    ViState &s = st();
    if (!vi_colon_may_leave(force, word))
        return;
    if (s.file_index + 1 >= s.files.size()) {
        vi_status_error("No more files to edit");
        return;
    }
    // Clearing editing ends work on this file, and next_file holds the index of the one to open
    // after it.
    s.next_file = s.file_index + 1;
    s.editing = 0;
}

void vi_colon_set(const char *args)
{
    ViState &s = st();
    // Long and short names alternate, so half the index is the option's bit: "ic" is at index 7,
    // and 7 / 2 = 3 gives bit 3. The order here must therefore match the VI_OPT_ bits.
    static const char names[] =
        "autoindent\0ai\0expandtab\0et\0flash\0fl\0ignorecase\0ic\0showmatch\0sm\0";
    if (!*args || strcmp(args, "all") == 0) {
        const unsigned o = s.options;
        vi_status_message("%sautoindent %sexpandtab %sflash %signorecase %sshowmatch tabstop=%u",
                          o & VI_OPT_AUTOINDENT ? "" : "no", o & VI_OPT_EXPANDTAB ? "" : "no",
                          o & VI_OPT_FLASH ? "" : "no", o & VI_OPT_IGNORECASE ? "" : "no",
                          o & VI_OPT_SHOWMATCH ? "" : "no", s.tabstop);
        return;
    }
    // strtok_r writes into its input, so it gets a copy.
    std::string copy = args;
    char *save = nullptr;
    for (char *word = strtok_r(copy.data(), " \t", &save); word; word = strtok_r(nullptr, " \t", &save)) {
        const char *name = word;
        bool on = true;
        int index = str_index_in_list(names, name);
        // The whole word is looked up before "no" is taken off. Words are applied one by one, so
        // those before a bad one keep their effect.
        if (index < 0 && strncmp(name, "no", 2) == 0) {
            index = str_index_in_list(names, name + 2);
            on = false;
        }
        if (index >= 0) {
            const unsigned bit = 1u << (index / 2);
            if (on)
                s.options |= bit;
            else
                s.options &= ~bit;
            continue;
        }
        const char *value = nullptr;
        if (strncmp(name, "ts=", 3) == 0)
            value = name + 3;
        else if (strncmp(name, "tabstop=", 8) == 0)
            value = name + 8;
        char *end = nullptr;
        // Demanding a leading digit rules out signs and blanks, and *end rules out trailing text.
        // The tabstop stays within 1 to 32; zero must not get through, as other code divides by
        // it.
        const long n = value && isdigit(static_cast<unsigned char>(*value)) ? strtol(value, &end, 10) : 0;
        if (!value || !end || *end || n < 1 || n > 32) {
            vi_status_error("bad option: %s", word);
            return;
        }
        s.tabstop = unsigned(n);
    }
}

// The replacement for one match: \N sub-match N (the digit itself when it
// took no part), a backslash and any other character that character, a
// lone backslash at the end a backslash.
void vi_append_replacement(std::string &out, const char *replacement, const char *line, const regmatch_t *m)
{
    for (const char *r = replacement; *r; r++) {
        if (*r != '\\') {
            out += *r;
            continue;
        }
        if (!r[1]) {
            out += '\\';
            break;
        }
        r++;
        if (*r >= '0' && *r <= '9') {
            // m needs ten entries, since any digit may come up. The offsets count from line, which
            // must be the same address the match was run on.
            const regmatch_t &sub = m[*r - '0'];
            if (sub.rm_so >= 0 && sub.rm_eo >= sub.rm_so)
                out.append(line + sub.rm_so, size_t(sub.rm_eo - sub.rm_so));
            else
                out += *r;
        } else {
            out += *r;
        }
    }
}

// A growing text block; out of memory leaves failed set.
struct ViBlock {
    // The block has no destructor: its user frees it or hands it over.
    char *data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    bool failed = false;

    void append(const char *bytes, size_t n)
    {
        // After a failure further appends do nothing, so a caller can add many pieces and check
        // failed once later.
        if (failed || n == 0)
            return;
        if (n > capacity - length) {
            // Growing by half of the current size keeps the number of reallocations low for large
            // texts. A sum that wrapped round shows up as smaller than the old capacity.
            size_t want = capacity + capacity / 2 + n + VI_TEXT_GROW;
            if (want < capacity) {
                failed = true;
                return;
            }
            char *grown = static_cast<char *>(realloc(data, want));
            // A failed realloc leaves the old block valid, so data still has to be freed by the
            // owner.
            if (!grown) {
                failed = true;
                return;
            }
            data = grown;
            capacity = want;
        }
        memcpy(data + length, bytes, n);
        length += n;
    }
};

// :s over lines [first, last]: the result is built in one pass, then put in
// place as one change.
void vi_colon_substitute(const char *command_text, size_t first, size_t last)
{
    ViState &s = st();
    // Whatever character follows the s separates the parts, so a pattern full of slashes can use
    // another one.
    const char delimiter = *command_text;
    if (!delimiter) {
        vi_status_error(":s expression missing delimiters");
        return;
    }
    const char *p = command_text + 1;
    std::string pattern;
    while (*p && *p != delimiter) {
        if (*p == '\\' && p[1] == delimiter) {
            pattern += delimiter;
            // Other backslash pairs are copied whole. That leaves them for the regex, and it keeps
            // a delimiter after "\\" from being taken as escaped.
            p += 2;
        } else if (*p == '\\' && p[1]) {
            pattern += *p++;
            pattern += *p++;
        } else {
            pattern += *p++;
        }
    }
    // The delimiter after the pattern is required, while the one after the replacement may be
    // missing. Of the flags only g has an effect; others are ignored.
    if (*p != delimiter) {
        vi_status_error(":s expression missing delimiters");
        return;
    }
    p++;
    std::string replacement;
    while (*p && *p != delimiter) {
        if (*p == '\\' && p[1] == delimiter) {
            replacement += delimiter;
            p += 2;
        } else if (*p == '\\' && p[1]) {
            replacement += *p++;
            replacement += *p++;
        } else {
            replacement += *p++;
        }
    }
    bool global = false;
    if (*p == delimiter) {
        for (p++; *p; p++) {
            if (*p == 'g')
                global = true;
        }
    }
    if (pattern.empty()) {
        if (s.last_search.empty()) {
            vi_status_error("No previous search");
            return;
        }
        pattern = s.last_search.substr(1);
    } else {
        // Stored as a forward search, so n afterwards looks for the same pattern.
        s.last_search = "/" + pattern;
    }
    if (!vi_pattern_prepare(pattern)) {
        vi_status_error(":s bad search pattern");
        return;
    }

    const size_t range_start = vi_find_line(first);
    const size_t range_end = vi_end_line(vi_find_line(last)) + 1;
    // A change over much of a large text goes into a new block beside the
    // old one, which undo then keeps: no copy of the old text and no
    // moving of the rest on each match.
    const bool whole_block = range_end - range_start > (size_t(1) << 20) &&
                             range_end - range_start > s.end / 4;
    ViBlock out;
    // The large block becomes the complete new text, so it starts with everything before the
    // range. The small string holds only the range.
    if (whole_block)
        out.append(s.text, range_start);
    std::string small;
    auto emit = [&](const char *bytes, size_t n) {
        if (whole_block)
            out.append(bytes, n);
        else
            small.append(bytes, n);
    };
    // Gives the output length counted from the start of the range in both cases, so the offsets
    // kept below mean the same for either.
    auto emitted = [&]() { return whole_block ? out.length - range_start : small.size(); };

    regmatch_t m[10];
    size_t substitutions = 0, lines_changed = 0;
    size_t first_changed = VI_NONE, last_changed_end = 0;
    size_t out_first = 0, out_last_start = 0, out_last_end = 0;
    std::string piece;
    for (size_t ls = range_start; ls < range_end;) {
        const size_t le = vi_end_line(ls);
        const size_t line_out = emitted();
        size_t pos = ls;
        bool changed = false;
        // Matching goes on after the previous match, and pos != ls stops "^" from matching again
        // in the middle of a line.
        while (vi_pattern_match(pos, le, pos != ls, m, 10)) {
            const size_t ms = pos + size_t(m[0].rm_so);
            const size_t me = pos + size_t(m[0].rm_eo);
            emit(s.text + pos, ms - pos);
            piece.clear();
            vi_append_replacement(piece, replacement.c_str(), s.text + pos, m);
            emit(piece.data(), piece.size());
            // An empty match replaced by nothing changes nothing and is not counted.
            if (me > ms || !piece.empty()) {
                substitutions++;
                changed = true;
            }
            pos = me;
            if (!global || pos >= le)
                break;
            // After an empty match one byte is copied and passed over, or the loop would stay here
            // for ever. Replacing x* by - with g on "ab" gives "-a-b-".
            if (me == ms) {
                emit(s.text + pos, 1);
                pos++;
            }
        }
        emit(s.text + pos, le + 1 - pos);
        if (changed) {
            lines_changed++;
            // Records the first and last changed lines in both the old and the new text. The
            // change can then be narrowed to them, leaving unchanged lines at both ends of the
            // range out of it.
            if (first_changed == VI_NONE) {
                first_changed = ls;
                out_first = line_out;
            }
            last_changed_end = le + 1;
            out_last_start = line_out;
            out_last_end = emitted();
        }
        ls = le + 1;
        if (out.failed)
            break;
    }
    // The text itself has not been touched so far, so giving up here only means freeing the block.
    if (out.failed) {
        free(out.data);
        vi_indicate_error();
        vi_status_error("out of memory");
        return;
    }
    if (!substitutions) {
        free(out.data);
        vi_indicate_error();
        vi_status_error("No match");
        return;
    }
    const size_t new_length = out_last_end - out_first;
    if (whole_block) {
        // The text after the range completes the new block. It is not freed after the swap below,
        // since it then serves as the text.
        out.append(s.text + range_end, s.end - range_end);
        if (out.failed) {
            free(out.data);
            vi_indicate_error();
            vi_status_error("out of memory");
            return;
        }
        // The text must end in a newline, as the old one did.
        vi_text_swap_block(out.data, out.length, out.capacity, first_changed, last_changed_end,
                           new_length, VI_UNDO);
    } else {
        size_t to = last_changed_end;
        size_t length = new_length;
        // Both lengths lose the final newline, which stays in place as in vi_replace_lines.
        if (to >= s.end) {
            to = s.end - 1;
            length--;
        }
        vi_text_replace(first_changed, to, small.data() + out_first, length, VI_UNDO);
    }
    // Puts the cursor at the start of the last changed line in the new text. If the first change
    // is at 100 with output offset 0 and the last line's output starts at 40, that is 140.
    s.dot = first_changed + (out_last_start - out_first);
    if (s.dot >= s.end)
        s.dot = vi_begin_line(s.end - 1);
    if (substitutions > 1)
        vi_status_message("%zu substitutions on %zu lines", substitutions, lines_changed);
}

void vi_colon_list(size_t from, size_t to)
{
    ViState &s = st();
    vi_place_cursor(s.rows - 1, 0);
    vi_clear_to_eol();
    vi_out("\r\n");
    std::string line;
    for (size_t p = from; p < to; p++) {
        const unsigned char c = vi_at(p);
        if (c == '\n') {
            line += "$\r\n";
            vi_out(line.data(), line.size());
            line.clear();
        } else if (c == 0x9b) {
            line += "\033[7m.\033[m";
        } else if (c < 32 || c == 127) {
            line += '^';
            line += c == 127 ? '?' : char(c + 64);
        } else {
            line += char(c);
        }
    }
    vi_out(line.data(), line.size());
    vi_hit_return();
}

void vi_colon_shell(const char *command)
{
    ViState &s = st();
    std::string text;
    if (!vi_expand_names(command, text))
        return;
    vi_place_cursor(s.rows - 1, 0);
    vi_clear_to_eol();
    vi_out("\n");
    // The terminal must be back in its normal mode before the command starts, and raw mode returns
    // only after its exit code is printed. The signal action and mask are restored in the reverse
    // order of being set.
    vi_cooked_mode();
    // The command runs with the signals as vi found them.
    struct sigaction stop_default = {}, saved_stop;
    stop_default.sa_handler = SIG_DFL;
    sigemptyset(&stop_default.sa_mask);
    sigaction(SIGTSTP, &stop_default, &saved_stop);
    sigset_t loop_mask;
    sigprocmask(SIG_SETMASK, &s.wait_mask, &loop_mask);
    const int status = system(text.c_str());
    sigprocmask(SIG_SETMASK, &loop_mask, nullptr);
    sigaction(SIGTSTP, &saved_stop, nullptr);
    int code = status;
    // An exit gives its own code and a signal 128 plus its number, so signal 2 shows as 130. A
    // failure of system itself stays -1.
    if (status != -1)
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != 0)
        vi_out_format("\nshell returned %i\n\n", code);
    vi_raw_mode();
    vi_hit_return();
}

}  // namespace

void vi_colon(const char *command)
{
    ViState &s = st();
    vi_undo_group_end();
    const char *p = command;
    while (*p == ':' || *p == ' ' || *p == '\t')
        p++;
    // An empty line or one that starts with a double quote does nothing.
    if (!*p || *p == '"')
        return;
    const long long total = (long long)vi_total_lines();
    const long long current = (long long)vi_line_number(s.dot);
    long long first = current, last = current;
    int addresses = 0;
    if (*p == '%') {
        first = 1;
        last = total;
        addresses = 2;
        p++;
    } else {
        long long a;
        int r = vi_colon_address(p, &a);
        if (r < 0)
            return;
        if (r > 0) {
            first = last = a;
            addresses = 1;
        }
        p = vi_skip_blanks(p);
        if (*p == ',' || *p == ';') {
            if (*p == ';' && first >= 1 && first <= total)
                s.dot = vi_find_line(size_t(first));
            p++;
            r = vi_colon_address(p, &a);
            if (r < 0)
                return;
            last = r > 0 ? a : first;
            addresses = 2;
        }
    }
    // Checked before line numbers are turned into positions below. Address 0 is refused for every
    // command.
    if (addresses && (first < 1 || last < 1 || first > total || last > total || first > last)) {
        vi_indicate_error();
        vi_status_error("Invalid range");
        return;
    }
    p = vi_skip_blanks(p);
    const char *word_start = p;
    std::string word;
    const char *args;
    // Here the command text may follow at once, without a blank, so the word is not read up to the
    // next blank.
    if (*p == '!') {
        word = "!";
        args = p + 1;
    } else {
        while (*p && *p != ' ' && *p != '\t')
            p++;
        word.assign(word_start, p);
        args = vi_skip_blanks(p);
    }
    bool force = false;
    // A trailing exclamation mark forces the command and is taken off for the comparison. The size
    // check keeps a lone one as a command of its own.
    if (word.size() > 1 && word.back() == '!') {
        force = true;
        word.pop_back();
    }
    // Any beginning of a name matches, so the order of the tests below decides: "f" is file and
    // not features, "r" is read and not rewind. A new command placed earlier can take over an
    // existing abbreviation.
    auto is = [&](const char *name) {
        return !word.empty() && word.size() <= strlen(name) && strncmp(name, word.c_str(), word.size()) == 0;
    };
    const size_t range_from = vi_find_line(size_t(first));
    const size_t range_to = vi_end_line(vi_find_line(size_t(last))) + 1;

    // An address alone moves to its line, for a range the last one.
    if (word.empty()) {
        if (addresses)
            s.dot = vi_first_non_blank(vi_find_line(size_t(last)));
        return;
    }
    if (word == "!") {
        vi_colon_shell(args);
    } else if (word == "=") {
        vi_status_message("%lld", addresses ? last : current);
    } else if (is("delete")) {
        vi_delete_lines(range_from, range_to, true);
    } else if (is("edit")) {
        if (!vi_colon_may_leave(force, word))
            return;
        std::string name;
        if (!vi_colon_file_name(args, name))
            return;
        struct stat info;
        // Whether the file exists is looked up before the text is loaded, for the message
        // afterwards.
        const bool exists = stat(name.c_str(), &info) == 0;
        vi_init_text(name.c_str());
        // A text of one byte counts only if the file exists and is not empty; otherwise 0 lines
        // and 0 characters are reported.
        const size_t chars = s.end > 1 || (s.end == 1 && exists && info.st_size) ? s.end : 0;
        vi_status_message("'%s'%s%s %zuL, %zuC", name.c_str(), exists ? "" : " [New file]",
                          s.readonly ? " [Readonly]" : "", chars ? vi_total_lines() : size_t(0), chars);
    } else if (is("file")) {
        if (addresses) {
            vi_status_error("No address allowed on this command");
            return;
        }
        if (*args) {
            std::string name;
            if (!vi_expand_names(args, name))
                return;
            vi_set_file_name(name);
        }
        vi_status_force();
    } else if (is("features")) {
        vi_place_cursor(s.rows - 1, 0);
        vi_clear_to_eol();
        vi_out(vi_features());
        vi_out("\n");
        vi_hit_return();
    } else if (is("list")) {
        vi_colon_list(range_from, range_to);
    } else if (is("quit")) {
        vi_colon_quit(force, word);
    } else if (is("next")) {
        vi_colon_next(force, word);
    } else if (is("prev")) {
        if (!vi_colon_may_leave(force, word))
            return;
        if (s.file_index == 0) {
            vi_status_error("No previous files to edit");
            return;
        }
        s.next_file = s.file_index - 1;
        s.editing = 0;
    } else if (is("read")) {
        std::string name;
        if (!vi_colon_file_name(args, name))
            return;
        // The file goes in after the addressed line, or after the cursor's line when none is
        // given.
        const size_t at = vi_end_line(vi_find_line(size_t(addresses ? last : current))) + 1;
        const long long n = vi_file_insert(name.c_str(), at, false);
        if (n < 0)
            return;
        size_t length = size_t(n);
        // Without this newline the text that follows would be joined to the last line read. The
        // message still gives the file's own size.
        if (length && s.text[at + length - 1] != '\n') {
            vi_text_insert_char(at + length, '\n', VI_UNDO);
            length++;
        }
        vi_status_message("'%s'%s %zuL, %zuC", name.c_str(), s.readonly ? " [Readonly]" : "",
                          vi_newlines_in(s.text + at, length), size_t(n));
        s.dot = at < s.end ? vi_first_non_blank(at) : s.end - 1;
    } else if (is("rewind")) {
        if (!vi_colon_may_leave(force, word))
            return;
        if (s.files.empty())
            return;
        s.next_file = 0;
        s.editing = 0;
    } else if (is("set")) {
        vi_colon_set(args);
    } else if (word[0] == 's' && word.size() > 1 && !isalnum(static_cast<unsigned char>(word[1]))) {
        vi_colon_substitute(word_start + 1, size_t(first), size_t(last));
    } else if (is("version")) {
        vi_status_message("%s", PELMORA_VERSION);
    } else if (is("write") || word == "wq" || word == "wn" || word == "x") {
        std::string name;
        if (!vi_colon_file_name(args, name))
            return;
        // Without a name yet, any file written counts as the current one, and the text takes its
        // name after the write.
        const bool to_current = !s.have_name || name == s.file_name;
        const size_t from = addresses ? range_from : 0;
        const size_t to = addresses ? range_to : s.end;
        const bool whole = from == 0 && to >= s.end;
        const bool skip = word == "x" && !s.modified && to_current;
        if (!skip) {
            struct stat info;
            // Only a complete write to another existing file needs forcing; writing a range there
            // does not.
            if (!to_current && whole && !force && stat(name.c_str(), &info) == 0) {
                vi_status_error("File exists (:w! overrides)");
                return;
            }
            if (to_current && s.readonly && !force) {
                vi_status_error("'%s' is read only", name.c_str());
                return;
            }
            const long long n = vi_file_write(name.c_str(), from, to);
            if (n < 0) {
                vi_indicate_error();
                vi_status_error("'%s' %m", name.c_str());
                return;
            }
            if (!s.have_name)
                vi_set_file_name(name);
            vi_status_message("'%s' %zuL, %lluC", name.c_str(), vi_count_lines(from, to),
                              (unsigned long long)n);
            // Writing a range or another file does not save this text, so it stays modified.
            if (whole && to_current)
                s.modified = 0;
        }
        // The quit makes its own check of the modified flag, so "1,2wq" writes the two lines and
        // then refuses to leave a changed text.
        if (word == "wq" || word == "x")
            vi_colon_quit(force, word);
        else if (word == "wn")
            vi_colon_next(false, word);
    } else if (is("yank")) {
        vi_yank_range(range_from, range_to, s.current_register, true);
        const ViRegister &r = s.registers[s.current_register];
        vi_status_message("Yank %zu lines (%zu chars) into [%c]",
                          vi_newlines_in(r.text.data(), r.text.size()), r.text.size(),
                          vi_register_letter(s.current_register));
    } else {
        vi_indicate_error();
        vi_status_error("'%s' is not implemented", word.c_str());
    }
}
