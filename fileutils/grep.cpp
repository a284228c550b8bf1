// grep, egrep, fgrep: print the lines of files (or standard input) that
// match one of several patterns, basic or extended regular expressions or
// fixed strings, with context, counting, file listing and recursion.
// Fatal errors exit 2; the status is 0 when a line was selected, 1 when
// none was, 2 when some file could not be read.
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "misc.h"
#include "options.h"
#include "redfa.h"
#include "strutil.h"
#include "textscan.h"
#include "treewalk.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^lnqvscFiHhe:*f:*LorRm:+wxA:+B:+C:+EzaI" "\0" "H-h:C-AB";
constexpr char LONG_OPTIONS[] = OPT_LONG_OPT_ARG("color", "\xf0");

enum : OptionMask {
    OPT_LIST = opt_bit(OPTIONS, 'l'),          // -l
    OPT_NUMBER = opt_bit(OPTIONS, 'n'),        // -n
    OPT_QUIET = opt_bit(OPTIONS, 'q'),         // -q
    OPT_INVERT = opt_bit(OPTIONS, 'v'),        // -v
    OPT_SILENT = opt_bit(OPTIONS, 's'),        // -s
    OPT_COUNT = opt_bit(OPTIONS, 'c'),         // -c
    OPT_FIXED = opt_bit(OPTIONS, 'F'),         // -F
    OPT_ICASE = opt_bit(OPTIONS, 'i'),         // -i
    OPT_WITH_NAME = opt_bit(OPTIONS, 'H'),     // -H
    OPT_NO_NAME = opt_bit(OPTIONS, 'h'),       // -h
    OPT_PATTERN = opt_bit(OPTIONS, 'e'),       // -e
    OPT_PATTERN_FILE = opt_bit(OPTIONS, 'f'),  // -f
    OPT_LIST_NONE = opt_bit(OPTIONS, 'L'),     // -L
    OPT_ONLY = opt_bit(OPTIONS, 'o'),          // -o
    OPT_RECURSE = opt_bit(OPTIONS, 'r'),       // -r
    OPT_DEREFERENCE = opt_bit(OPTIONS, 'R'),   // -R
    OPT_MAX = opt_bit(OPTIONS, 'm'),           // -m
    OPT_WORD = opt_bit(OPTIONS, 'w'),          // -w
    OPT_LINE = opt_bit(OPTIONS, 'x'),          // -x
    OPT_AFTER = opt_bit(OPTIONS, 'A'),         // -A
    OPT_BEFORE = opt_bit(OPTIONS, 'B'),        // -B
    OPT_CONTEXT = opt_bit(OPTIONS, 'C'),       // -C
    OPT_EXTENDED = opt_bit(OPTIONS, 'E'),      // -E
    OPT_ZERO = opt_bit(OPTIONS, 'z'),          // -z
};

constexpr size_t MAX_BEFORE_CONTEXT = 268435455;
const char STDIN_LABEL[] = "(standard input)";

struct GrepPattern {
    std::string text;
    regex_t regex{};
    bool compiled = false;
    ReDfa *dfa = nullptr;       // the fast matcher, when the expression suits it
    ReDfa *line_dfa = nullptr;  // under -x: the same, anchored at both ends
    std::string tail;           // a text every matching line ends with, when one is known
};

struct GrepState {
    OptionMask options;
    std::deque<GrepPattern> patterns;  // never moved once read
    bool has_max;
    uint64_t max_count;
    bool invert;
    bool match_everything;  // no pattern at all came from the -f files
    bool spans;             // where a match lies matters (-o, -w, -x)
    bool show_names;
    bool open_error;
    bool any_selected;
    char delimiter;
    // Context: the ring of lines before a match and the debt after one.
    std::deque<std::string> before;
    size_t before_size;
    size_t after_size;
    const char *file_name;
    uint64_t last_printed;
    bool printed_any;
    bool new_file;  // no line of the current file printed yet
    // Texts one of which every selected line holds (every line that may
    // match, under -v): lines without any are passed over in bulk.
    TextSet prefilter;
    bool use_prefilter;
    // Many patterns that are all plain texts: one automaton finds them all
    // where -w and -x let them stand, in place of the patterns and the
    // prefilter.  Its last answer is kept (the scan that found a line is
    // asked again from that line's start).
    TextAutomaton *texts;
    TextPlace place;
    const char *texts_from, *texts_hit;
    // The read buffer, reused for every file.
    char *buffer;
    size_t capacity;
};

// Where the reading of one file stands.
struct GrepScan {
    uint64_t number;      // of the last line read
    uint64_t count;       // selected lines
    size_t after_owed;    // lines of context still to print
    bool finishing;       // past the -m limit: only the owed context is left
    // Just after the line that reached the -m limit, in the buffer of the
    // grep_lines call that met it (null when none did).
    const char *limit_line_end;
    bool stop;            // nothing more to read (-l, -L)
};

struct MatchSpan {
    size_t start;
    size_t end;
};

bool is_word_char(unsigned char c)
{
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

// The first occurrence of needle in text[from, len): its offset in *at.
bool fixed_find(const char *text, size_t len, size_t from, const std::string &needle,
                bool icase, size_t *at)
{
    if (from > len)
        return false;
    const char *hit = mem_find_text(text + from, len - from, needle.data(), needle.size(), icase);
    if (!hit)
        return false;
    *at = size_t(hit - text);
    return true;
}

// Whether a match at [start, end) satisfies -x and -w.
bool match_acceptable(const GrepState &g, const char *line, size_t len, size_t start,
                      size_t end)
{
    if (g.options & OPT_LINE)
        return start == 0 && end == len;
    if (g.options & OPT_WORD) {
        const auto *t = reinterpret_cast<const unsigned char *>(line);
        return (start == 0 || !is_word_char(t[start - 1])) &&
               (end == len || !is_word_char(t[end]));
    }
    return true;
}

// The plain text an extended expression without alternatives ends with
// just before a closing "$": every matching line ends with it.
std::string anchored_tail(const std::string &ere)
{
    if (ere.size() < 2 || ere.back() != '$' || ere.find('|') != std::string::npos)
        return {};
    size_t start = ere.size() - 1;
    auto plain = [](unsigned char c) {
        return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == ' ';
    };
    while (start > 0 && plain(static_cast<unsigned char>(ere[start - 1])))
        start--;
    if (start > 0 && ere[start - 1] == '\\')
        start++;  // an escaped letter is an operator
    return start < ere.size() - 1 ? ere.substr(start, ere.size() - 1 - start) : std::string();
}

// The leftmost-longest match of a regular expression that starts at or
// after pos in *start and *end; without spans (pos is then 0) only whether
// the line holds a match.
bool regex_find(const GrepState &g, const GrepPattern &p, const char *line, size_t len,
                size_t pos, size_t *start, size_t *end)
{
    if (p.dfa) {
        const int r = g.spans ? re_dfa_find(p.dfa, line, len, pos, false, start, end)
                              : re_dfa_test(p.dfa, line, len, false);
        if (r >= 0)
            return r == 1;
    }
    regmatch_t m[1];
    m[0].rm_so = regoff_t(pos);
    m[0].rm_eo = regoff_t(len);
    if (regexec(&p.regex, line, 1, m, REG_STARTEND) != 0)
        return false;
    *start = size_t(m[0].rm_so);
    *end = size_t(m[0].rm_eo);
    return true;
}

// The longest match of a regular expression that starts at start and ends
// at or before limit, in *end.
bool regex_longest_at(const GrepPattern &p, const char *line, size_t len, size_t start,
                      size_t limit, size_t *end)
{
    if (p.dfa) {
        const int r = re_dfa_longest_at(p.dfa, line, len, start, limit, false, end);
        if (r >= 0)
            return r == 1;
    }
    // The C library's matcher at one place, told where to stop: the text
    // after limit still counts for '$' and the word tests.  Asked for no
    // registers it leaves the pattern buffer as it is.
    const regoff_t n = re_match_2(const_cast<regex_t *>(&p.regex), nullptr, 0, line,
                                  regoff_t(len), regoff_t(start), nullptr, regoff_t(limit));
    if (n < 0)
        return false;
    *end = start + size_t(n);
    return true;
}

// -w: the longest match at start that is shorter than end and ends a word
// (an empty one between two non-word characters counts), in *word_end;
// the match up to end was not a whole word.
bool shorter_word(const GrepPattern &p, const char *line, size_t len, size_t start, size_t end,
                  size_t *word_end)
{
    const auto *t = reinterpret_cast<const unsigned char *>(line);
    if (start > 0 && is_word_char(t[start - 1]))
        return false;
    while (end > start) {
        size_t shorter;
        if (!regex_longest_at(p, line, len, start, end - 1, &shorter))
            return false;
        if (shorter == len || !is_word_char(t[shorter])) {
            *word_end = shorter;
            return true;
        }
        end = shorter;
    }
    return false;
}

// The earliest acceptable match of one pattern that starts at or after
// from.  The line is NUL-terminated at len but may hold NUL bytes.
bool pattern_find(const GrepState &g, const GrepPattern &p, const char *line, size_t len,
                  size_t from, MatchSpan *span)
{
    if (!p.tail.empty()) {
        const size_t n = p.tail.size();
        if (len < n || !mem_equal_text(line + len - n, p.tail.data(), n, g.options & OPT_ICASE))
            return false;
    }
    if (p.line_dfa && from == 0) {
        // -x: a match of the whole line is all that counts.
        const int r = re_dfa_test(p.line_dfa, line, len, false);
        if (r >= 0) {
            *span = {0, len};
            return r == 1;
        }
    }
    for (size_t pos = from; pos <= len;) {
        size_t start, end;
        if (!p.compiled) {
            if (!fixed_find(line, len, pos, p.text, g.options & OPT_ICASE, &start))
                return false;
            end = start + p.text.size();
        } else if (!regex_find(g, p, line, len, pos, &start, &end)) {
            return false;
        } else if (!g.spans) {
            return true;  // any match will do
        }
        if (match_acceptable(g, line, len, start, end)) {
            *span = {start, end};
            return true;
        }
        // The leftmost match did not start the line: no later one will.
        if (g.options & OPT_LINE)
            return false;
        // -w: a shorter match at the same place may be a whole word.
        if (p.compiled && shorter_word(p, line, len, start, end, &end)) {
            *span = {start, end};
            return true;
        }
        pos = start + 1;
    }
    return false;
}

// Of all patterns' matches at or after from: the leftmost, the longest of
// those.
bool line_find(const GrepState &g, const char *line, size_t len, size_t from, MatchSpan *best)
{
    if (g.texts)
        return text_automaton_find(g.texts, line, len, from, g.place, &best->start, &best->end);
    bool found = false;
    for (const GrepPattern &p : g.patterns) {
        MatchSpan span;
        if (!pattern_find(g, p, line, len, from, &span))
            continue;
        if (!found || span.start < best->start ||
            (span.start == best->start && span.end > best->end))
            *best = span;
        found = true;
        // Nothing can beat a match of the whole rest of the line.
        if (best->start == from && best->end == len)
            break;
    }
    return found;
}

bool line_matches(const GrepState &g, const char *line, size_t len)
{
    if (g.match_everything)
        return true;
    if (g.texts)
        return text_automaton_next(g.texts, line, line + len, g.place) != nullptr;
    for (const GrepPattern &p : g.patterns) {
        MatchSpan span;
        if (pattern_find(g, p, line, len, 0, &span))
            return true;
    }
    return false;
}

// One output line: the "--" between groups of context, the file name and
// line number prefixes, the text and the line end.
void print_line(GrepState &g, const char *text, size_t len, uint64_t number, char separator)
{
    if ((g.before_size || g.after_size) && g.printed_any &&
        (g.new_file || number > g.last_printed + 1))
        fputs("--\n", stdout);
    g.printed_any = true;
    g.new_file = false;
    g.last_printed = number;
    if (g.show_names)
        printf("%s%c", g.file_name, separator);
    if (g.options & OPT_NUMBER)
        printf("%llu%c", static_cast<unsigned long long>(number), separator);
    fwrite(text, 1, len, stdout);
    putchar(g.delimiter);
}

void print_only_matches(GrepState &g, const char *line, size_t len, uint64_t number)
{
    size_t pos = 0;
    MatchSpan span;
    while (pos <= len && line_find(g, line, len, pos, &span)) {
        if (span.end == span.start) {
            pos = span.start + 1;
            continue;
        }
        print_line(g, line + span.start, span.end - span.start, number, ':');
        pos = span.end;
    }
}

void report_file_error(GrepState &g, const char *name)
{
    if (!(g.options & OPT_SILENT))
        msg_print_error_errno_text(name);
    g.open_error = true;
}

// Keeps an unselected line for the context before the next selected one.
void grep_keep_before(GrepState &g, const char *line, size_t len)
{
    if (g.before.size() == g.before_size)
        g.before.pop_front();
    g.before.emplace_back(line, len);
}

// What every selected line does first: -q ends grep (once the file is
// left where this line ends), -l and -L end the file.  False when the file
// is done.
bool grep_selected(GrepState &g, GrepScan &scan)
{
    const OptionMask o = g.options;
    g.any_selected = true;
    if ((o & (OPT_LIST | OPT_QUIET)) == OPT_LIST)
        printf("%s\n", g.file_name);
    scan.stop = o & (OPT_LIST | OPT_LIST_NONE | OPT_QUIET);
    return !scan.stop;
}

// One line of the file (NUL-terminated at len, which the caller allows);
// matches says whether any pattern matches it.
void grep_line(GrepState &g, GrepScan &scan, const char *line, size_t len, bool matches)
{
    const OptionMask o = g.options;
    scan.number++;
    if (scan.finishing) {
        // Past the -m limit only the owed context is printed.
        print_line(g, line, len, scan.number, '-');
        scan.after_owed--;
        return;
    }
    if (matches == g.invert) {
        if (scan.after_owed) {
            print_line(g, line, len, scan.number, '-');
            scan.after_owed--;
        } else if (g.before_size) {
            grep_keep_before(g, line, len);
        }
        return;
    }

    if (!grep_selected(g, scan))
        return;
    scan.count++;
    if (!(o & OPT_COUNT)) {
        uint64_t before_number = scan.number - g.before.size();
        for (const std::string &kept : g.before)
            print_line(g, kept.data(), kept.size(), before_number++, '-');
        g.before.clear();
        scan.after_owed = g.after_size;
        if (o & OPT_ONLY) {
            if (!g.invert)
                print_only_matches(g, line, len, scan.number);
        } else {
            print_line(g, line, len, scan.number, ':');
        }
    }
    if (g.has_max && scan.count >= g.max_count)
        scan.finishing = true;
}

// The end of the line that starts at p: its delimiter, or end.
char *line_end_of(const GrepState &g, char *p, char *end)
{
    char *d = static_cast<char *>(memchr(p, g.delimiter, size_t(end - p)));
    return d ? d : end;
}

// The lines from p to end, none of which matches any pattern.  Returns
// where the lines it used end: end, unless the file ended earlier.
char *grep_unmatched_lines(GrepState &g, GrepScan &scan, char *p, char *end)
{
    const OptionMask o = g.options;
    if (!g.invert) {
        // Owed context first, line by line.
        while (p < end && scan.after_owed) {
            char *e = line_end_of(g, p, end);
            *e = '\0';
            grep_line(g, scan, p, size_t(e - p), false);
            p = e + 1;
        }
        if (p >= end || scan.finishing)
            return p < end ? p : end;
        const size_t lines = mem_count_byte(p, size_t(end - p), uint8_t(g.delimiter)) +
                             (end[-1] != g.delimiter);
        scan.number += lines;
        if (g.before_size) {
            // Only the last lines can still be context.
            char *from = end;
            for (size_t k = 0; k < g.before_size && from > p; k++) {
                char *prev = static_cast<char *>(memrchr(p, g.delimiter, size_t(from - 1 - p)));
                from = prev ? prev + 1 : p;
            }
            for (char *q = from; q < end;) {
                char *e = line_end_of(g, q, end);
                grep_keep_before(g, q, size_t(e - q));
                q = e + 1;
            }
        }
        return end;
    }

    // Under -v every one of them is selected; the caller let this happen
    // only when they need not be printed one by one.
    if (!grep_selected(g, scan)) {
        char *e = line_end_of(g, p, end);
        return e < end ? e + 1 : end;
    }
    const size_t lines = mem_count_byte(p, size_t(end - p), uint8_t(g.delimiter)) +
                         (end[-1] != g.delimiter);
    scan.number += lines;
    scan.count += lines;
    if (!(o & OPT_COUNT)) {
        fwrite_unlocked(p, 1, size_t(end - p), stdout);
        if (end[-1] != g.delimiter)
            putc_unlocked(g.delimiter, stdout);
    }
    return end;
}

// Whether runs of lines without a match may be passed over in bulk.
bool grep_may_skip(const GrepState &g)
{
    if (!g.use_prefilter)
        return false;
    if (!g.invert)
        return true;
    const OptionMask o = g.options;
    if (g.has_max)
        return false;
    if (o & (OPT_COUNT | OPT_QUIET | OPT_LIST | OPT_LIST_NONE))
        return true;
    return !g.show_names && !(o & (OPT_NUMBER | OPT_ONLY)) && !g.before_size && !g.after_size;
}

// The first place at or after p, before end, that a selected line (under -v
// one that may be selected) holds; end when there is none.  *exact tells
// whether the line holding it matches.
const char *grep_next_candidate(GrepState &g, const char *p, const char *end, bool *exact)
{
    if (!g.texts)
        return text_set_next(&g.prefilter, p, end, exact);
    if (!(g.texts_from && p >= g.texts_from && (!g.texts_hit || p <= g.texts_hit))) {
        g.texts_from = p;
        g.texts_hit = text_automaton_next(g.texts, p, end, g.place);
    }
    *exact = g.texts_hit != nullptr;
    return g.texts_hit ? g.texts_hit : end;
}

// The lines from p to end: each ends with the delimiter, the last one
// perhaps with nothing (at the end of the file).  Returns where the lines
// used end: end, or less when the file is done before it.
char *grep_lines(GrepState &g, GrepScan &scan, char *p, char *end)
{
    const bool skip = grep_may_skip(g);
    text_set_reset(&g.prefilter);
    g.texts_from = nullptr;
    while (p < end && !scan.stop && !(scan.finishing && scan.after_owed == 0)) {
        bool exact = false;
        if (skip && !scan.finishing) {
            const char *found = grep_next_candidate(g, p, end, &exact);
            char *start = p;
            if (found > p) {
                char *d = static_cast<char *>(memrchr(p, g.delimiter, size_t(found - p)));
                start = d ? d + 1 : p;
            }
            if (start > p) {
                p = grep_unmatched_lines(g, scan, p, start);
                continue;
            }
            // The text found lies in the line at p; only an exact one
            // settles the matter without the patterns.
        }
        char *e = line_end_of(g, p, end);
        *e = '\0';
        const size_t len = size_t(e - p);
        const bool was_finishing = scan.finishing;
        grep_line(g, scan, p, len, exact || line_matches(g, p, len));
        p = e < end ? e + 1 : end;
        if (scan.finishing && !was_finishing)
            scan.limit_line_end = p;
    }
    return p;
}

// Reads fd to its end (or as far as the options need).
void grep_fd(GrepState &g, int fd)
{
    const OptionMask o = g.options;
    GrepScan scan{};
    scan.finishing = g.has_max && g.max_count == 0;
    g.before.clear();
    g.new_file = true;

    // buffer[start, end) is read but not yet looked at; it holds no
    // complete line.  One byte is always kept free to end a line with NUL.
    // The buffer is page-aligned and reads end on page boundaries; once a
    // page or more was looked at, what is left moves down to end on one,
    // so that the next read lands there.
    constexpr size_t CHUNK = 128 * 1024;
    const size_t page = mem_page_size();
    size_t start = 0, end = 0;
    size_t used = 0;  // the lines used end here
    bool at_end = false;
    int read_error = 0;
    // Bytes read from fd so far (buffer[end] is the next), and where in
    // the file the line that reached the -m limit ends.
    uint64_t read_total = 0;
    uint64_t limit_offset = 0;
    bool limit_reached = false;
    auto note_limit = [&] {
        if (scan.limit_line_end) {
            limit_offset = read_total - uint64_t(g.buffer + end - scan.limit_line_end);
            limit_reached = true;
            scan.limit_line_end = nullptr;
        }
    };
    while (!scan.stop && !(scan.finishing && scan.after_owed == 0)) {
        const size_t kept = end - start;
        const size_t to = start >= page ? mem_round_to_pages(kept) - kept : start;
        if (g.capacity < to + kept + CHUNK / 2) {
            size_t capacity = g.capacity ? 2 * g.capacity : CHUNK;
            while (capacity < to + kept + CHUNK / 2)
                capacity *= 2;
            g.buffer = static_cast<char *>(mem_grow_pages_or_die(g.buffer, end, capacity));
            g.capacity = capacity;
        }
        if (to != start) {
            memmove(g.buffer + to, g.buffer + start, kept);
            start = to;
            end = to + kept;
        }
        size_t want = g.capacity - end - 1;
        const size_t boundary = (g.capacity - 1) / page * page;
        if (boundary > end)
            want = boundary - end;
        const ssize_t got = fd_read_retry(fd, g.buffer + end, want);
        if (got < 0) {
            read_error = errno;
            break;
        }
        if (got == 0) {
            at_end = true;
            if (end > start) {
                grep_lines(g, scan, g.buffer + start, g.buffer + end);
                note_limit();
            }
            break;
        }
        char *fresh = g.buffer + end;
        end += size_t(got);
        read_total += uint64_t(got);
        char *last = static_cast<char *>(memrchr(fresh, g.delimiter, size_t(got)));
        if (!last)
            continue;  // the line goes on
        used = size_t(grep_lines(g, scan, g.buffer + start, last + 1) - g.buffer);
        note_limit();
        start = size_t(last + 1 - g.buffer);
    }
    // Stopped early on standard input (-m, -q, -l, -L): what was read
    // beyond the lines used is left there for whoever reads it next (when
    // the input can seek).  After -m that is everything past the line
    // that reached the limit, whatever context was printed after it.
    if (fd == STDIN_FILENO && !read_error) {
        if (limit_reached)
            lseek(fd, -off_t(read_total - limit_offset), SEEK_CUR);
        else if (!at_end && end > used)
            lseek(fd, -off_t(end - used), SEEK_CUR);
    }
    if ((o & OPT_QUIET) && scan.stop)
        msg_flush_stdout_exit(0);

    if (read_error) {
        errno = read_error;
        report_file_error(g, g.file_name);
    }
    // -q prints nothing at all, whatever else was asked for.
    if (o & (OPT_LIST | OPT_QUIET))
        return;
    if (o & OPT_LIST_NONE) {
        if (!scan.stop)
            printf("%s\n", g.file_name);
        return;
    }
    if (o & OPT_COUNT) {
        if (g.show_names)
            printf("%s:", g.file_name);
        printf("%llu\n", static_cast<unsigned long long>(scan.count));
    }
}

// Whether selected lines go to standard output (the input may then not be
// the output file).
bool grep_prints_lines(const GrepState &g)
{
    return !(g.options & (OPT_LIST | OPT_LIST_NONE | OPT_QUIET | OPT_COUNT));
}

// The file name in the directory at_fd (AT_FDCWD: name is a path); shown
// is what messages and prefixes call it.
void grep_file_at(GrepState &g, int at_fd, const char *name, const char *shown)
{
    if (at_fd == AT_FDCWD && strcmp(name, "-") == 0) {
        if (grep_prints_lines(g) && fd_is_output_file(STDIN_FILENO, STDIN_LABEL)) {
            g.open_error = true;
            return;
        }
        g.file_name = STDIN_LABEL;
        grep_fd(g, STDIN_FILENO);
        return;
    }
    g.file_name = shown;
    const int fd = openat(at_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_file_error(g, shown);
        return;
    }
    if (grep_prints_lines(g) && fd_is_output_file(fd, shown)) {
        g.open_error = true;
        close(fd);
        return;
    }
    grep_fd(g, fd);
    close(fd);
}

void grep_file(GrepState &g, const char *name) { grep_file_at(g, AT_FDCWD, name, name); }

// Every non-directory the walk meets.  Symbolic links met below the start
// (under -r) are followed to files but not to directories, and devices,
// FIFOs and sockets below the start are left alone: reading one could wait
// for ever.
int walk_file(TreeWalk *walk, const char *path, const struct stat *st)
{
    GrepState &g = *static_cast<GrepState *>(walk->user_data);
    if (walk->depth > 0) {
        struct stat target = *st;
        if (S_ISLNK(st->st_mode) && fstatat(walk->dir_fd, walk->name, &target, 0) == 0 &&
            S_ISDIR(target.st_mode))
            return 1;
        if (!S_ISREG(target.st_mode) && !S_ISLNK(target.st_mode))
            return 1;
    }
    grep_file_at(g, walk->dir_fd, walk->name, path);
    return 1;
}

// Texts every match holds, when each pattern tells one (a few patterns at
// most: each costs a pass over the buffer).  A regular expression that is
// a plain text is searched for as one.
void grep_setup_prefilter(GrepState &g)
{
    const OptionMask o = g.options;
    if (g.match_everything)
        return;
    if (g.patterns.size() > 8) {
        std::vector<std::string> texts;
        for (GrepPattern &p : g.patterns) {
            bool whole = !p.compiled;
            std::vector<std::string> required;
            if (p.compiled)
                required = re_required_texts(p.text.c_str(), o & OPT_EXTENDED, &whole);
            if (!whole)
                return;
            texts.push_back(p.compiled ? required[0] : p.text);
        }
        g.texts = text_automaton_new(texts, o & OPT_ICASE, g.delimiter);
        g.place = (o & OPT_LINE) ? TEXT_LINE : (o & OPT_WORD) ? TEXT_WORD : TEXT_ANYWHERE;
        g.use_prefilter = true;
        return;
    }
    // Without -w and -x, finding the text of a plain pattern is a match.
    const bool exact = !(o & (OPT_WORD | OPT_LINE));
    std::vector<TextSet::Entry> entries;
    for (GrepPattern &p : g.patterns) {
        if (!p.compiled) {
            if (p.text.empty())
                return;
            entries.push_back({p.text, nullptr, false, exact});
            continue;
        }
        bool whole;
        const std::vector<std::string> texts =
            re_required_texts(p.text.c_str(), o & OPT_EXTENDED, &whole);
        if (texts.empty())
            return;
        if (whole) {
            regfree(&p.regex);
            re_dfa_free(p.dfa);
            re_dfa_free(p.line_dfa);
            p.dfa = p.line_dfa = nullptr;
            p.compiled = false;
            p.text = texts[0];
        }
        for (const std::string &t : texts)
            entries.push_back({t, nullptr, false, whole && exact});
    }
    g.prefilter.entries = std::move(entries);
    g.prefilter.fold = o & OPT_ICASE;
    g.use_prefilter = true;
}

void add_patterns(GrepState &g, const char *text, size_t len)
{
    // A pattern holding newlines is one pattern per line.
    for (;;) {
        const char *nl = static_cast<const char *>(memchr(text, '\n', len));
        const size_t n = nl ? size_t(nl - text) : len;
        g.patterns.emplace_back().text.assign(text, n);
        if (!nl)
            return;
        text += n + 1;
        len -= n + 1;
    }
}

void read_pattern_file(GrepState &g, const char *name)
{
    FILE *in = stdio_open_input_or_die(name);
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t got;
    while ((got = getline(&line, &capacity, in)) >= 0) {
        size_t len = size_t(got);
        if (len && line[len - 1] == '\n')
            len--;
        g.patterns.emplace_back().text.assign(line, len);
    }
    // errno still tells why the last read failed.
    if (ferror(in))
        msg_die_errno_text(name);
    free(line);
    stdio_close_nonstdin_checked(in);
}

}  // namespace

int grep_applet(int /*argc*/, char **argv)
{
    g_rt.exit_code = 2;
    GrepState g{};

    ListLink *pattern_args = nullptr;
    ListLink *pattern_files = nullptr;
    int max_count = 0;
    int after = 0, before = 0, context = 0;
    OptionMask o = opt_parse_with_longopts(argv, OPTIONS, LONG_OPTIONS, &pattern_args,
                                           &pattern_files, &max_count, &after, &before,
                                           &context, nullptr);
    argv += optind;

    const char first = g_rt.applet_name[0];
    if (first == 'f')
        o |= OPT_FIXED;
    if (first == 'e')
        o |= OPT_EXTENDED;

    if (o & (OPT_LIST | OPT_QUIET | OPT_COUNT | OPT_LIST_NONE)) {
        o &= ~(OPT_NUMBER | OPT_AFTER | OPT_BEFORE | OPT_CONTEXT);
    } else {
        g.after_size = size_t((o & OPT_AFTER) ? after : (o & OPT_CONTEXT) ? context : 0);
        g.before_size = size_t((o & OPT_BEFORE) ? before : (o & OPT_CONTEXT) ? context : 0);
        if (g.before_size > MAX_BEFORE_CONTEXT)
            g.before_size = MAX_BEFORE_CONTEXT;
    }
    g.options = o;
    g.has_max = o & OPT_MAX;
    g.max_count = uint64_t(max_count);
    g.invert = o & OPT_INVERT;
    g.delimiter = (o & OPT_ZERO) ? '\0' : '\n';

    // The patterns.
    for (ListLink *l = pattern_args; l; l = l->next) {
        const char *text = static_cast<const char *>(l->data);
        add_patterns(g, text, strlen(text));
    }
    for (ListLink *l = pattern_files; l; l = l->next)
        read_pattern_file(g, static_cast<const char *>(l->data));
    if (!(o & (OPT_PATTERN | OPT_PATTERN_FILE))) {
        if (!*argv)
            applet_print_usage_exit();
        add_patterns(g, *argv, strlen(*argv));
        argv++;
    } else if (g.patterns.empty()) {
        // Empty pattern files: a pattern that matches every line, with the
        // sense turned round, selects none (all of them under -v).
        g.match_everything = true;
        g.invert = !g.invert;
    }
    if (!(o & OPT_FIXED)) {
        int flags = 0;
        if (o & OPT_EXTENDED)
            flags |= REG_EXTENDED;
        if (o & OPT_ICASE)
            flags |= REG_ICASE;
        // Without -o, -w and -x only whether a line matches is asked: the
        // engine may stop at the first match it meets.
        g.spans = o & (OPT_ONLY | OPT_WORD | OPT_LINE);
        if (!g.spans)
            flags |= REG_NOSUB;
        for (GrepPattern &p : g.patterns) {
            // Under -z a record may hold newlines; its anchors hold only at
            // its ends, whatever the match takes in around them.
            const std::string library_text =
                (o & OPT_ZERO) ? re_buffer_anchors(p.text.c_str(), o & OPT_EXTENDED) : p.text;
            if (char *error = re_compile_error_text(&p.regex, library_text.c_str(), flags)) {
                free(error);
                msg_die("bad regex '%s'", p.text.c_str());
            }
            p.compiled = true;
            std::string extended = p.text;
            if ((o & OPT_EXTENDED) || re_basic_to_extended(p.text.c_str(), &extended)) {
                p.dfa = re_dfa_compile(extended.c_str(), o & OPT_ICASE);
                p.tail = anchored_tail(extended);
                if (p.dfa && (o & OPT_LINE))
                    p.line_dfa = re_dfa_compile(("^(" + extended + ")$").c_str(), o & OPT_ICASE);
            }
        }
    }
    grep_setup_prefilter(g);

    const bool recursive = o & (OPT_RECURSE | OPT_DEREFERENCE);
    const bool names = (argv[0] && argv[1]) || (o & OPT_WITH_NAME);
    if (!*argv) {
        g.show_names = names && !(o & OPT_NO_NAME);
        grep_file(g, "-");
    }
    for (; *argv; argv++) {
        const char *name = *argv;
        struct stat st;
        const bool walk = recursive && strcmp(name, "-") != 0 && stat(name, &st) == 0 &&
                          S_ISDIR(st.st_mode);
        g.show_names = (names || walk) && !(o & OPT_NO_NAME);
        if (!walk) {
            grep_file(g, name);
            continue;
        }
        uint32_t flags = WALK_RECURSE | WALK_FOLLOW_TOP | WALK_TYPE_ONLY;
        if (o & OPT_DEREFERENCE)
            flags |= WALK_FOLLOW_ALL;
        if (o & OPT_SILENT)
            flags |= WALK_QUIET;
        if (!path_walk_tree(name, flags, walk_file, nullptr, &g))
            g.open_error = true;
    }

    msg_flush_stdout_exit(g.open_error ? 2 : g.any_selected ? 0 : 1);
}
