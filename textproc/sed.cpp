// sed: the stream editor.  The script is compiled into a list of
// one-letter commands, then run over every input line (the pattern space);
// with -i each file is a stream of its own, rewritten through a temporary
// file beside it that replaces it only once it was written in full.
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "misc.h"
#include "options.h"
#include "redfa.h"
#include "replace.h"
#include "strutil.h"
#include "textscan.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^i::rEne:*f:*" "\0" "nn";
constexpr char LONG_OPTIONS[] =
    OPT_LONG_OPT_ARG("in-place", "i")
    OPT_LONG_NO_ARG("regexp-extended", "r")
    OPT_LONG_NO_ARG("quiet", "n")
    OPT_LONG_NO_ARG("silent", "n")
    OPT_LONG_REQ_ARG("expression", "e")
    OPT_LONG_REQ_ARG("file", "f");

enum : uint32_t {
    OPT_IN_PLACE = opt_bit(OPTIONS, 'i'),
    OPT_EXTENDED_R = opt_bit(OPTIONS, 'r'),
    OPT_EXTENDED_E = opt_bit(OPTIONS, 'E'),
};

enum : uint8_t {
    CMD_INVERT = 1,          // "!"
    CMD_IN_RANGE = 2,        // between the start and the end of a range
    CMD_PRINT_AFTER_SUB = 4  // the "p" flag of "s"
};

// Line numbers of addresses.
constexpr int64_t LINE_LAST = -1;  // "$"
constexpr int64_t LINE_USED = -2;  // a numeric start that has matched once
// A relative end "+N" is kept as -N - 2 until its range starts.

// How a line ended: a newline, or at the end of the input a NUL byte or
// nothing.
constexpr int END_NONE = -1;

constexpr char COMMAND_LETTERS[] = "saicrw:btTydDgGhHlnNpPqx={}";
constexpr char COMMAND_SEPARATORS[] = "; \n\r\t\v";
constexpr size_t SUB_MATCHES = 10;
constexpr size_t RAW_BLOCK = 65536;  // read from the input at a time

struct OutputFile {
    std::string name;
    FILE *stream;
    int last_end;  // the line end of the last write
};

// A compiled expression with the texts one of which every match holds
// (none known: empty), so that most lines that cannot match are passed
// over without running the expression, and the automaton that finds its
// matches faster than the C library when the expression is plain enough.
struct SedRegex {
    regex_t compiled;
    ReDfa *dfa;  // NULL: the C library only
    std::vector<std::string> texts;
    bool whole;  // the expression is its one text
    bool fold;   // compiled to ignore case
};

struct SedCommand {
    SedRegex *start_re;
    SedRegex *end_re;
    SedRegex *sub_re;         // NULL: the last expression used
    bool has_start;
    bool has_end;
    int64_t start_line;       // current
    int64_t start_line_parsed;
    int64_t end_line;         // current
    int64_t end_line_parsed;
    OutputFile *out;          // "w", and the "w" flag of "s"
    std::string text;         // text, label, file name or replacement
    unsigned char map[256];   // "y"
    int which;                // "s": 0 every match, N the N-th
    bool whole_match_only;    // "s": the replacement names no group
    uint8_t flags;
    char letter;
};

struct SedState {
    int quiet;
    int regex_flags;
    int status;
    bool quit;
    bool substituted;
    OutputFile stdout_file;
    OutputFile *output;
    std::vector<SedCommand> commands;
    std::list<OutputFile> files;  // "w" files, one stream per name
    std::string hold;
    std::vector<std::string> append_queue;
    const SedRegex *last_used_re;      // at run time
    const SedRegex *last_compiled_re;  // in the script
    std::string pending;              // continuation of a script line
    // Input: the file list, the open stream and the line read ahead.
    // The next line is read ahead only when "$" is tested, so that
    // every other script runs on a line as soon as the line is whole.
    char **inputs;
    size_t input_count;
    size_t input_index;
    FILE *in;
    const char *in_name;
    bool read_failed;
    bool read_ahead;  // next_line (or the end of the input) is known
    bool have_next;   // with read_ahead: the input holds next_line
    std::string next_line;
    // The stream is read a block at a time below stdio, into raw (page-
    // aligned); what is in raw from raw_at on has not been taken yet.
    char *raw;
    size_t raw_length, raw_at;
    bool in_ended;   // a read of the stream gave nothing (or failed)
    int in_errno;    // the failed read's error, else 0
    int next_end;
    int64_t line_number;
};

SedState *g_sed;

// ---- Output --------------------------------------------------------------

[[noreturn]] void die_write_error()
{
    g_rt.exit_code = 4;
    msg_die_text("write error");
}

void sed_write_line(const char *text, size_t length, OutputFile *file, int line_end)
{
    FILE *stream = file->stream;
    if (file->last_end == END_NONE)
        putc_unlocked('\n', stream);
    fwrite(text, 1, length, stream);
    if (line_end != END_NONE)
        putc_unlocked(line_end, stream);
    file->last_end = line_end;
    if (ferror(stream))
        die_write_error();
}

void write_string(const std::string &text, OutputFile *file, int line_end)
{
    sed_write_line(text.data(), text.size(), file, line_end);
}

void flush_append_queue()
{
    for (const std::string &text : g_sed->append_queue)
        write_string(text, g_sed->output, '\n');
    g_sed->append_queue.clear();
}

OutputFile *open_output_file(const std::string &name)
{
    // Written through our own standard output, the lines keep their order
    // among the ones the script prints.
    if (name == "/dev/stdout")
        return &g_sed->stdout_file;
    for (OutputFile &file : g_sed->files)
        if (file.name == name)
            return &file;
    FILE *stream = stdio_open_write_or_die(name.c_str());
    g_sed->files.push_back(OutputFile{name, stream, '\n'});
    return &g_sed->files.back();
}

void flush_or_die(FILE *stream)
{
    if (fflush(stream) != 0 || ferror(stream))
        die_write_error();
}

// Before a read that may wait for its input: what the script wrote so far
// goes out now, so a reader at the other end of a pipe or terminal sees
// each line's output without waiting for the next line.
void flush_written_lines()
{
    flush_or_die(g_sed->stdout_file.stream);
    for (OutputFile &file : g_sed->files)
        flush_or_die(file.stream);
}

// ---- Script compiler -----------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t'; }

size_t skip_blanks(const std::string &text, size_t p)
{
    while (p < text.size() && is_blank(text[p]))
        p++;
    return p;
}

// Index of the closing delimiter in text, or -1.  A positive delimiter
// reads a regular expression (bracket expressions hide it); its negative
// reads a replacement, where '[' is an ordinary character.
ssize_t sed_find_delimiter(int delimiter, const char *text)
{
    const bool regex = delimiter > 0;
    const char d = char(regex ? delimiter : -delimiter);
    for (size_t i = 0; text[i]; i++) {
        const char c = text[i];
        if (c == '\\') {
            if (!text[i + 1])
                return -1;
            i++;
            continue;
        }
        if (c == d)
            return ssize_t(i);
        if (regex && c == '[') {
            size_t j = i + 1;
            if (text[j] == '^')
                j++;
            if (text[j] == ']')
                j++;
            while (text[j] && text[j] != ']') {
                if (text[j] == '[' && (text[j + 1] == ':' || text[j + 1] == '.' ||
                                       text[j + 1] == '=')) {
                    const char kind = text[j + 1];
                    j += 2;
                    while (text[j] && !(text[j] == kind && text[j + 1] == ']'))
                        j++;
                    if (!text[j])
                        return -1;
                    j += 2;
                    continue;
                }
                j++;
            }
            if (!text[j])
                return -1;
            i = j;
        }
    }
    return -1;
}

// Copy of the first length bytes of text: "\n", "\t" and "\r" become the
// characters they name, an escaped delimiter becomes the delimiter (not
// '&', which stays escaped in a replacement), other escapes are kept.
std::string sed_copy_unescaped(const char *text, size_t length, char delimiter)
{
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; i++) {
        if (text[i] != '\\' || i + 1 >= length) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (delimiter && c == delimiter && delimiter != '&')
            out += c;
        else if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'r')
            out += '\r';
        else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

// Removes every remaining backslash, keeping the character after it.
std::string drop_backslashes(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size())
            i++;
        out += text[i];
    }
    return out;
}

SedRegex *compile_regex(const std::string &pattern, int extra_flags)
{
    const int flags = g_sed->regex_flags | extra_flags;
    auto *re = new SedRegex;
    re_compile_or_die(&re->compiled, pattern.c_str(), flags);
    re->texts = re_required_texts(pattern.c_str(), flags & REG_EXTENDED, &re->whole);
    re->fold = flags & REG_ICASE;
    std::string extended;
    re->dfa = nullptr;
    if ((flags & REG_EXTENDED) || re_basic_to_extended(pattern.c_str(), &extended))
        re->dfa = re_dfa_compile(flags & REG_EXTENDED ? pattern.c_str() : extended.c_str(),
                                 re->fold);
    g_sed->last_compiled_re = re;
    return re;
}

// False when text cannot hold a match of re (it holds none of the texts
// every match holds); *sure is set when it holds one and that settles it.
bool regex_may_match(const SedRegex *re, const std::string &text, bool *sure)
{
    *sure = false;
    if (re->texts.empty())
        return true;
    for (const std::string &t : re->texts) {
        if (mem_find_text(text.data(), text.size(), t.data(), t.size(), re->fold)) {
            *sure = re->whole;
            return true;
        }
    }
    return false;
}

// Reads a delimited expression starting right after its opening
// delimiter; returns the characters used including the closing one.
size_t read_delimited(const char *text, int delimiter, std::string *out)
{
    const char d = char(delimiter > 0 ? delimiter : -delimiter);
    const ssize_t end = sed_find_delimiter(delimiter, text);
    if (end < 0)
        msg_die("unmatched '%c'", d);
    *out = sed_copy_unescaped(text, size_t(end), d);
    return size_t(end) + 1;
}

int64_t parse_decimal(const char *text, size_t *used)
{
    int64_t value = 0;
    size_t i = 0;
    for (; text[i] >= '0' && text[i] <= '9'; i++) {
        if (value < (INT64_MAX - 9) / 10)
            value = value * 10 + (text[i] - '0');
    }
    *used = i;
    return value;
}

size_t sed_parse_address(const char *text, int64_t *line, SedRegex **re)
{
    if (text[0] >= '0' && text[0] <= '9') {
        size_t used;
        *line = parse_decimal(text, &used);
        return used;
    }
    if (text[0] == '$') {
        *line = LINE_LAST;
        return 1;
    }
    if (text[0] != '/' && text[0] != '\\')
        return 0;
    size_t start = 1;
    char delimiter = '/';
    if (text[0] == '\\') {
        delimiter = text[1];
        if (!delimiter)
            msg_die("unmatched '%c'", '\\');
        start = 2;
    }
    std::string pattern;
    const size_t used = start + read_delimited(text + start, delimiter, &pattern);
    if (pattern.empty()) {
        if (!g_sed->last_compiled_re)
            msg_die_text("no previous regexp");
        *re = const_cast<SedRegex *>(g_sed->last_compiled_re);
    } else {
        *re = compile_regex(pattern, 0);
    }
    return used;
}

// The rest of the line from p (to a newline or the end), for file names.
std::string rest_of_line(const std::string &text, size_t *p)
{
    const size_t start = skip_blanks(text, *p);
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
        end = text.size();
    *p = end;
    std::string name = text.substr(start, end - start);
    if (name.empty())
        msg_die_text("empty filename");
    return name;
}

size_t parse_substitution(SedCommand &c, const std::string &text, size_t p)
{
    const char delimiter = text[p];
    if (!delimiter || delimiter == '\n' || delimiter == '\\')
        msg_die_text("bad format in substitution expression");
    p++;
    std::string pattern;
    p += read_delimited(text.c_str() + p, delimiter, &pattern);
    p += read_delimited(text.c_str() + p, -delimiter, &c.text);
    c.whole_match_only = true;
    for (size_t k = 0; k + 1 < c.text.size(); k++) {
        if (c.text[k] == '\\') {
            k++;
            if (c.text[k] >= '0' && c.text[k] <= '9')
                c.whole_match_only = false;
        }
    }

    c.which = 1;
    int icase = 0;
    for (;;) {
        const char f = text[p];
        if (!f || f == ';' || f == '}' || f == '#' || f == '\n')
            break;
        if (is_blank(f)) {
            p++;
        } else if (f == 'g') {
            c.which = 0;
            p++;
        } else if (f >= '0' && f <= '9') {
            size_t used;
            const int64_t n = parse_decimal(text.c_str() + p, &used);
            p += used;
            if (n == 0)
                msg_die_text("bad option in substitution expression");
            if (pattern[0] != '^')
                c.which = n > INT32_MAX ? INT32_MAX : int(n);
        } else if (f == 'p') {
            c.flags |= CMD_PRINT_AFTER_SUB;
            p++;
        } else if (f == 'w') {
            p++;
            c.out = open_output_file(rest_of_line(text, &p));
            break;
        } else if (f == 'i' || f == 'I') {
            icase = REG_ICASE;
            p++;
        } else {
            msg_die_text("bad option in substitution expression");
        }
    }
    if (!pattern.empty())
        c.sub_re = compile_regex(pattern, icase);
    return p;
}

size_t parse_transliteration(SedCommand &c, const std::string &text, size_t p)
{
    const char delimiter = text[p];
    if (!delimiter || delimiter == '\n' || delimiter == '\\')
        msg_die_text("bad format in substitution expression");
    p++;
    std::string from, to;
    p += read_delimited(text.c_str() + p, -delimiter, &from);
    p += read_delimited(text.c_str() + p, -delimiter, &to);
    from = drop_backslashes(from);
    to = drop_backslashes(to);
    for (int i = 0; i < 256; i++)
        c.map[i] = static_cast<unsigned char>(i);
    // The first pair of a character wins.
    bool seen[256] = {};
    const size_t pairs = from.size() < to.size() ? from.size() : to.size();
    for (size_t i = 0; i < pairs; i++) {
        const unsigned char key = static_cast<unsigned char>(from[i]);
        if (!seen[key]) {
            seen[key] = true;
            c.map[key] = static_cast<unsigned char>(to[i]);
        }
    }
    return p;
}

// a, i and c: the text runs to the end of the (joined) line.
size_t parse_text(SedCommand &c, const std::string &text, size_t p)
{
    p = skip_blanks(text, p);
    if (p < text.size() && (text[p] == '\\' || text[p] == '\n'))
        p++;
    std::string raw = text.substr(p);
    std::string out;
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            const char e = raw[++i];
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        } else {
            out += raw[i];
        }
    }
    c.text = out;
    return text.size();
}

void compile_line(const std::string &text)
{
    size_t p = 0;
    for (;;) {
        while (p < text.size() && strchr(COMMAND_SEPARATORS, text[p]))
            p++;
        if (p >= text.size())
            return;
        if (text[p] == '#') {
            // "#n" on a line of its own acts like -n.
            if (text[p + 1] == 'n' && (p + 2 >= text.size() || text[p + 2] == '\n'))
                g_sed->quiet++;
            const size_t end = text.find('\n', p);
            if (end == std::string::npos)
                return;
            p = end;
            continue;
        }

        SedCommand c{};
        c.which = 1;
        size_t used = sed_parse_address(text.c_str() + p, &c.start_line_parsed, &c.start_re);
        if (used) {
            c.has_start = true;
            p += used;
            if (text[p] == ',') {
                p++;
                if (p + 1 < text.size() && text[p] == '+' && text[p + 1] >= '0' &&
                    text[p + 1] <= '9') {
                    const int64_t n = parse_decimal(text.c_str() + p + 1, &used);
                    c.end_line_parsed = -n - 2;
                    p += used + 1;
                } else {
                    used = sed_parse_address(text.c_str() + p, &c.end_line_parsed, &c.end_re);
                    if (!used)
                        msg_die_text("no address after comma");
                    p += used;
                }
                c.has_end = true;
            }
        }
        c.start_line = c.start_line_parsed;
        c.end_line = c.end_line_parsed;
        p = skip_blanks(text, p);
        if (text[p] == '!') {
            c.flags |= CMD_INVERT;
            p = skip_blanks(text, p + 1);
        }
        const char letter = text[p];
        if (!letter)
            msg_die_text("missing command");
        if (!strchr(COMMAND_LETTERS, letter))
            msg_die("unsupported command %c", letter);
        c.letter = letter;
        p++;

        if (c.has_end && (letter == 'a' || letter == 'i' || letter == 'r'))
            msg_die("command '%c' uses only one address", letter);
        switch (letter) {
        case 'a':
        case 'i':
        case 'c':
            p = parse_text(c, text, p);
            break;
        case 'r':
            c.text = rest_of_line(text, &p);
            break;
        case 'w':
            c.out = open_output_file(rest_of_line(text, &p));
            break;
        case ':':
        case 'b':
        case 't':
        case 'T': {
            p = skip_blanks(text, p);
            const size_t start = p;
            while (p < text.size() && !strchr(COMMAND_SEPARATORS, text[p]))
                p++;
            c.text = text.substr(start, p - start);
            break;
        }
        case 's':
            p = parse_substitution(c, text, p);
            break;
        case 'y':
            p = parse_transliteration(c, text, p);
            break;
        default:
            break;
        }
        g_sed->commands.push_back(std::move(c));
    }
}

void sed_add_command_line(const char *line)
{
    std::string text = std::move(g_sed->pending);
    g_sed->pending.clear();
    text += line;
    size_t backslashes = 0;
    while (backslashes < text.size() && text[text.size() - 1 - backslashes] == '\\')
        backslashes++;
    if (backslashes & 1) {
        text.pop_back();
        g_sed->pending = std::move(text);
        g_sed->pending += '\n';
        return;
    }
    compile_line(text);
}

void sed_add_script_text(const char *text)
{
    for (;;) {
        const char *newline = strchr(text, '\n');
        if (!newline) {
            sed_add_command_line(text);
            return;
        }
        std::string line(text, size_t(newline - text));
        sed_add_command_line(line.c_str());
        text = newline + 1;
    }
}

// ---- Input ---------------------------------------------------------------

void close_input()
{
    SedState &s = *g_sed;
    if (!s.in)
        return;
    if (s.in_errno) {
        errno = s.in_errno;
        msg_print_error_errno("read error on '%s'", s.in_name);
        s.status = 1;
        s.read_failed = true;
    }
    if (s.in != stdin)
        fclose(s.in);
    else
        clearerr(stdin);
    s.in = nullptr;
}

// Reads one line (up to a newline) of the input files into line; false at
// the end of the last one.
bool read_raw_line(std::string &line, int &line_end)
{
    SedState &s = *g_sed;
    for (;;) {
        if (!s.in) {
            if (s.input_index >= s.input_count)
                return false;
            const char *name = s.inputs[s.input_index++];
            s.in = stream_open_filter_input(name);
            if (!s.in) {
                s.status = 1;
                continue;
            }
            s.in_name = strcmp(name, "-") == 0 ? stdin_name : name;
            s.in_ended = false;
            s.in_errno = 0;
        }
        // A line ends at a newline (a NUL byte inside it is part of its
        // text); the rest waits in raw.
        line.clear();
        for (;;) {
            if (s.raw_at < s.raw_length) {
                const char *p = s.raw + s.raw_at;
                const size_t n = s.raw_length - s.raw_at;
                if (const char *stop = static_cast<const char *>(memchr(p, '\n', n))) {
                    line.append(p, size_t(stop - p));
                    line_end = '\n';
                    s.raw_at += size_t(stop - p) + 1;
                    return true;
                }
                line.append(p, n);
                s.raw_at = s.raw_length;
            }
            if (s.in_ended)
                break;
            if (!s.raw)
                s.raw = static_cast<char *>(mem_alloc_pages_or_die(RAW_BLOCK));
            flush_written_lines();
            // What a pipe or terminal has now, so lines go through as
            // they come.
            const ssize_t got = fd_read_retry(fileno(s.in), s.raw, RAW_BLOCK);
            if (got <= 0) {
                s.in_ended = true;
                s.in_errno = got < 0 ? errno : 0;
                break;
            }
            s.raw_length = size_t(got);
            s.raw_at = 0;
        }
        if (!line.empty() && !s.in_errno) {
            // The last line: it ends with nothing, or with a NUL byte.
            line_end = END_NONE;
            if (line.back() == '\0') {
                line.pop_back();
                line_end = '\0';
            }
            return true;
        }
        close_input();
    }
}

// The next input line across the file list (the one read ahead, if any).
bool sed_next_line(std::string &line, int &line_end)
{
    SedState &s = *g_sed;
    if (!s.read_ahead)
        return read_raw_line(line, line_end);
    s.read_ahead = false;
    if (!s.have_next)
        return false;
    line.swap(s.next_line);
    line_end = s.next_end;
    return true;
}

// Whether the current line is the last one ("$"): the next line is read
// ahead to know it.
bool at_last_line()
{
    SedState &s = *g_sed;
    if (!s.read_ahead) {
        s.have_next = read_raw_line(s.next_line, s.next_end);
        s.read_ahead = true;
    }
    return !s.have_next;
}

// After an early stop (q): the input goes back to just past the last line
// used, so that whoever reads the same descriptor next (a shell's
// standard input shared with later commands) gets the lines not used,
// the one read ahead included.  Nothing happens where the input cannot
// seek (a pipe, a terminal).
void give_back_unused_input()
{
    SedState &s = *g_sed;
    if (!s.in || s.in_errno)
        return;
    uint64_t unused = s.raw_length - s.raw_at;
    if (s.read_ahead && s.have_next)
        unused += s.next_line.size() + (s.next_end != END_NONE ? 1 : 0);
    if (unused)
        lseek(fileno(s.in), -off_t(unused), SEEK_CUR);
}

// Input from the named files, or (names NULL) from the open stream in.
void start_input(char **names, size_t count, FILE *in, const char *in_name)
{
    SedState &s = *g_sed;
    s.inputs = names;
    s.input_count = count;
    s.input_index = 0;
    s.in = in;
    s.in_name = in_name;
    s.read_failed = false;
    s.raw_at = s.raw_length = 0;
    s.in_ended = false;
    s.in_errno = 0;
    s.line_number = 0;
    s.read_ahead = false;
}

// ---- Execution -------------------------------------------------------------

// Whether re matches in text, asking the automaton first.  The text may
// hold NUL bytes (an input line may): the C library is told its length.
bool regex_finds(const SedRegex *re, const std::string &text)
{
    g_sed->last_used_re = re;
    bool sure;
    if (!regex_may_match(re, text, &sure))
        return false;
    if (sure)
        return true;
    if (re->dfa) {
        const int found = re_dfa_test(re->dfa, text.data(), text.size(), false);
        if (found >= 0)
            return found;
    }
    regmatch_t whole;
    whole.rm_so = 0;
    whole.rm_eo = regoff_t(text.size());
    return regexec(&re->compiled, text.c_str(), 1, &whole, REG_STARTEND) == 0;
}

bool command_applies(SedCommand &c, const std::string &space)
{
    if (!c.has_start)
        return !(c.flags & CMD_INVERT);
    const int64_t i = g_sed->line_number;
    bool match;
    bool leave = false;
    if (c.flags & CMD_IN_RANGE) {
        match = true;
        if (c.end_re)
            leave = regex_finds(c.end_re, space);
        else if (c.end_line == LINE_LAST)
            leave = at_last_line();
        else
            leave = i >= c.end_line;
    } else {
        c.end_line = c.end_line_parsed;
        const bool numeric = !c.start_re && c.start_line != LINE_LAST;
        if (c.start_re)
            match = regex_finds(c.start_re, space);
        else if (c.start_line == LINE_LAST)
            match = at_last_line();
        else if (c.start_line == LINE_USED)
            match = false;
        else
            match = c.has_end ? i >= c.start_line : i == c.start_line;
        if (match && numeric)
            c.start_line = LINE_USED;
        if (match && c.has_end) {
            c.flags |= CMD_IN_RANGE;
            if (c.end_line <= -2)
                c.end_line = i + (-c.end_line - 2);
            if (!c.end_re)
                leave = c.end_line == LINE_LAST ? at_last_line() : i >= c.end_line;
        }
    }
    if (leave)
        c.flags &= uint8_t(~CMD_IN_RANGE);
    return match != bool(c.flags & CMD_INVERT);
}

void reset_ranges()
{
    for (SedCommand &c : g_sed->commands) {
        c.start_line = c.start_line_parsed;
        c.end_line = c.end_line_parsed;
        c.flags &= uint8_t(~CMD_IN_RANGE);
    }
}

// Index of the "}" that closes the "{" at index open.
size_t matching_brace(size_t open)
{
    const std::vector<SedCommand> &commands = g_sed->commands;
    int depth = 0;
    for (size_t k = open; k < commands.size(); k++) {
        if (commands[k].letter == '{')
            depth++;
        else if (commands[k].letter == '}' && --depth == 0)
            return k;
    }
    msg_die_text("unterminated {");
}

// Index of the label's ":" command; SIZE_MAX for the end of the script.
size_t find_label(const std::string &label)
{
    if (label.empty())
        return SIZE_MAX;
    const std::vector<SedCommand> &commands = g_sed->commands;
    for (size_t k = 0; k < commands.size(); k++)
        if (commands[k].letter == ':' && commands[k].text == label)
            return k;
    msg_die("can't find label for jump to '%s'", label.c_str());
}

void append_replacement(std::string &out, const std::string &replacement, const char *base,
                        const regmatch_t *m)
{
    for (size_t k = 0; k < replacement.size(); k++) {
        const char c = replacement[k];
        if (c == '&') {
            out.append(base + m[0].rm_so, size_t(m[0].rm_eo - m[0].rm_so));
        } else if (c == '\\' && k + 1 < replacement.size()) {
            const char e = replacement[++k];
            if (e >= '0' && e <= '9') {
                const regmatch_t &sub = m[e - '0'];
                if (sub.rm_so >= 0)
                    out.append(base + sub.rm_so, size_t(sub.rm_eo - sub.rm_so));
            } else {
                out += e;
            }
        } else {
            out += c;
        }
    }
}

// Runs "s" on the pattern space; true when something was replaced.
bool substitute(const SedCommand &c, std::string &space)
{
    const SedRegex *re = c.sub_re ? c.sub_re : g_sed->last_used_re;
    if (!re)
        msg_die_text("no previous regexp");
    g_sed->last_used_re = re;
    bool sure;
    if (!regex_may_match(re, space, &sure))
        return false;
    if (re->dfa && re_dfa_test(re->dfa, space.data(), space.size(), false) == 0)
        return false;

    const char *text = space.c_str();
    const size_t length = space.size();
    std::string out;
    out.reserve(length + 64);
    regmatch_t m[SUB_MATCHES];
    // Where the replacement needs no group, the automaton finds the
    // matches by itself.
    ReDfa *const finder = c.whole_match_only ? re->dfa : nullptr;
    size_t pos = 0;
    int count = 0;
    int eflags = 0;
    bool replaced = false;
    size_t match_end = SIZE_MAX;  // where the last match ended
    while (pos <= length) {
        // Each search starts at pos and knows where the text ends, so a
        // long line is neither measured nor scanned again for every match;
        // the offsets it gives count from the start of the text.
        size_t so, eo;
        const int found = finder ? re_dfa_find(finder, text, length, pos, eflags != 0, &so, &eo) : -1;
        if (found == 0)
            break;
        if (found > 0) {
            m[0].rm_so = regoff_t(so);
            m[0].rm_eo = regoff_t(eo);
        } else {
            m[0].rm_so = regoff_t(pos);
            m[0].rm_eo = regoff_t(length);
            if (regexec(&re->compiled, text, SUB_MATCHES, m, eflags | REG_STARTEND) != 0)
                break;
        }
        eflags = REG_NOTBOL;
        const size_t start = size_t(m[0].rm_so);
        const size_t end = size_t(m[0].rm_eo);
        out.append(text + pos, start - pos);
        if (start == end && start == match_end) {
            // An empty match right where the last match ended is not
            // a match of its own (for s///N as for s///g).
            if (start >= length) {
                pos = length;
                break;
            }
            out += text[start];
            pos = start + 1;
            continue;
        }
        count++;
        const bool chosen = c.which == 0 || count == c.which;
        if (chosen) {
            append_replacement(out, c.text, text, m);
            replaced = true;
        } else {
            out.append(text + start, end - start);
        }
        pos = end;
        match_end = end;
        if (start == end) {
            if (start >= length)
                break;
            out += text[start];
            pos = start + 1;
        }
        if (chosen && c.which != 0)
            break;
    }
    if (!replaced)
        return false;
    if (pos < length)
        out.append(text + pos, length - pos);
    space.swap(out);
    return true;
}

void queue_file_lines(const std::string &name)
{
    FILE *f = fopen(name.c_str(), "r");
    if (!f)
        return;
    while (char *line = stdio_read_line(f)) {
        g_sed->append_queue.emplace_back(line);
        free(line);
    }
    fclose(f);
}

void sed_process_stream()
{
    SedState &s = *g_sed;
    std::vector<SedCommand> &commands = s.commands;
    std::string space;
    int space_end;
    if (!sed_next_line(space, space_end))
        return;
    for (;;) {
        s.line_number++;
        s.substituted = false;
    restart:
        bool print = !s.quiet;
        for (size_t pc = 0; pc < commands.size(); pc++) {
            SedCommand &c = commands[pc];
            if (!command_applies(c, space)) {
                if (c.letter == '{')
                    pc = matching_brace(pc);
                continue;
            }
            switch (c.letter) {
            case '=': {
                char number[24];
                const int n = snprintf(number, sizeof(number), "%lld", (long long)s.line_number);
                sed_write_line(number, size_t(n), s.output, '\n');
                break;
            }
            case 'a':
                s.append_queue.push_back(c.text);
                break;
            case 'b':
                pc = find_label(c.text);
                break;
            case 'c':
                if (!(c.flags & CMD_IN_RANGE))
                    write_string(c.text, s.output, '\n');
                print = false;
                pc = SIZE_MAX - 1;
                break;
            case 'd':
                print = false;
                pc = SIZE_MAX - 1;
                break;
            case 'D': {
                const size_t newline = space.find('\n');
                print = false;
                if (newline == std::string::npos) {
                    pc = SIZE_MAX - 1;
                    break;
                }
                space.erase(0, newline + 1);
                flush_append_queue();
                goto restart;
            }
            case 'g':
                space = s.hold;
                break;
            case 'G':
                space += '\n';
                space += s.hold;
                break;
            case 'h':
                s.hold = space;
                break;
            case 'H':
                s.hold += '\n';
                s.hold += space;
                break;
            case 'i':
                write_string(c.text, s.output, '\n');
                break;
            case 'n':
                if (!s.quiet)
                    write_string(space, s.output, space_end);
                flush_append_queue();
                if (!sed_next_line(space, space_end)) {
                    print = false;
                    pc = SIZE_MAX - 1;
                    break;
                }
                s.line_number++;
                s.substituted = false;
                break;
            case 'N': {
                // The text queued by a and r goes out before the next line
                // is read, as with n; on the last line it stays queued for
                // the end of the cycle, after the pattern space.
                if (!s.append_queue.empty() && !at_last_line())
                    flush_append_queue();
                std::string next;
                int next_end;
                if (!sed_next_line(next, next_end)) {
                    // No next line: print (unless quiet) and end.
                    pc = SIZE_MAX - 1;
                    break;
                }
                space += '\n';
                space += next;
                space_end = next_end;
                s.line_number++;
                break;
            }
            case 'p':
                write_string(space, s.output, space_end);
                break;
            case 'P': {
                const size_t newline = space.find('\n');
                sed_write_line(space.data(), newline == std::string::npos ? space.size() : newline,
                               s.output, '\n');
                break;
            }
            case 'q':
                s.quit = true;
                pc = SIZE_MAX - 1;
                break;
            case 'r':
                queue_file_lines(c.text);
                break;
            case 's':
                if (substitute(c, space)) {
                    s.substituted = true;
                    if (c.flags & CMD_PRINT_AFTER_SUB)
                        write_string(space, s.output, space_end);
                    if (c.out)
                        write_string(space, c.out, space_end);
                }
                break;
            case 't':
                if (s.substituted) {
                    s.substituted = false;
                    pc = find_label(c.text);
                }
                break;
            case 'T':
                if (!s.substituted)
                    pc = find_label(c.text);
                break;
            case 'w':
                write_string(space, c.out, space_end);
                break;
            case 'x':
                space.swap(s.hold);
                break;
            case 'y':
                for (char &ch : space)
                    ch = char(c.map[static_cast<unsigned char>(ch)]);
                break;
            default:  // '{', '}', ':', 'l'
                break;
            }
            // SIZE_MAX - 1 + 1 wraps the loop to its end.
            if (pc == SIZE_MAX)
                pc = SIZE_MAX - 1;
        }
        if (print)
            write_string(space, s.output, space_end);
        flush_append_queue();
        if (s.quit || !sed_next_line(space, space_end))
            return;
    }
}

// ---- In-place editing ------------------------------------------------------

void edit_in_place(char *name, const char *suffix)
{
    SedState &s = *g_sed;
    struct stat st;
    if (stat(name, &st) != 0) {
        msg_print_error_errno("can't stat '%s'", name);
        s.status = 1;
        return;
    }
    // A device or a FIFO cannot be replaced by a regular file.
    if (!S_ISREG(st.st_mode)) {
        msg_print_error("'%s' is not a regular file", name);
        s.status = 1;
        return;
    }
    // Opened before anything is written: an unreadable file must stay as
    // it is, not be replaced by an empty one.
    FILE *in = fopen(name, "r");
    if (!in) {
        msg_print_error_errno("can't open '%s'", name);
        s.status = 1;
        return;
    }
    // The new version replaces the file only once it is whole; with a
    // backup suffix the old one keeps a second name, so the file itself
    // is there, old or new, at every instant.
    FileReplace replace;
    FILE *out = nullptr;
    if (file_replace_begin(&replace, name) != 0 || !(out = file_replace_stream(&replace))) {
        file_replace_report(&replace);
        msg_die_silently();
    }
    OutputFile output{name, out, '\n'};
    s.output = &output;

    // Each file is a stream of its own: nothing held from one file may
    // end up in the next.
    reset_ranges();
    s.hold.clear();
    start_input(nullptr, 0, in, name);
    sed_process_stream();
    close_input();

    flush_or_die(out);
    s.output = &s.stdout_file;
    if (s.read_failed) {
        // The file was not read to its end: leave it as it is.
        file_replace_discard(&replace);
        return;
    }
    const std::string backup = suffix ? std::string(name) + suffix : std::string();
    file_replace_commit_or_die(&replace, suffix ? backup.c_str() : nullptr);
}

}  // namespace

int sed_applet(int /*argc*/, char **argv)
{
    if (argv[1] && strcmp(argv[1], "--version") == 0) {
        fputs("This is not GNU sed version 4.0\n", stdout);
        msg_flush_stdout_exit(0);
    }

    SedState state{};
    g_sed = &state;
    state.stdout_file = OutputFile{"", stdout, '\n'};
    state.output = &state.stdout_file;

    char *suffix = nullptr;
    ListLink *expressions = nullptr;
    ListLink *script_files = nullptr;
    int quiet = 0;
    const OptionMask opts = opt_parse_with_longopts(argv, OPTIONS, LONG_OPTIONS, &suffix,
                                                    &expressions, &script_files, &quiet);
    argv += optind;
    state.quiet = quiet;
    if (opts & (OPT_EXTENDED_R | OPT_EXTENDED_E))
        state.regex_flags = REG_EXTENDED;

    if (!expressions && !script_files) {
        if (!*argv)
            applet_print_usage_exit();
        sed_add_script_text(*argv++);
    }
    while (expressions)
        sed_add_script_text(static_cast<const char *>(list_pop_front(&expressions)));
    while (script_files) {
        const char *name = static_cast<const char *>(list_pop_front(&script_files));
        FILE *f = stdio_open_input_or_die(name);
        while (char *line = stdio_read_line(f)) {
            sed_add_command_line(line);
            free(line);
        }
        if (f != stdin)
            fclose(f);
    }
    sed_add_command_line("");

    if (opts & OPT_IN_PLACE) {
        if (!*argv)
            msg_die("%s requires an argument", "-i");
        for (; *argv && !state.quit; argv++)
            edit_in_place(*argv, suffix);
    } else {
        static char standard_input[] = "-";
        static char *no_files[] = {standard_input};
        if (*argv)
            start_input(argv, str_array_length(argv), nullptr, nullptr);
        else
            start_input(no_files, 1, nullptr, nullptr);
        sed_process_stream();
        if (state.quit)
            give_back_unused_input();
        close_input();
    }

    for (OutputFile &file : state.files) {
        flush_or_die(file.stream);
        fclose(file.stream);
    }
    flush_or_die(stdout);
    const int status = state.status;
    g_sed = nullptr;
    return status;
}
