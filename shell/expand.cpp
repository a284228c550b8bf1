// Word expansion: tilde, parameters, command and process substitution,
// arithmetic, field splitting, pathname expansion and quote removal.
//
// A word is expanded into the growing string.  With field splitting or a
// pattern in view, quoted bytes that matter to patterns keep their
// MARK_LITERAL and quoted parts keep their MARK_DQUOTE, so that splitting,
// globbing and quote removal can tell them apart afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/unicode.h"
#include "core/userdb.h"
#include "lexer.h"

namespace {

// How the bytes of a region of the expanded text split it into fields.
enum SplitKind : uint8_t {
    SPLIT_IFS,          // the bytes of IFS
    SPLIT_NUL,          // only NUL bytes: the borders of the parameters of "$@"
    SPLIT_IFS_NUL,      // the bytes of IFS, and NUL bytes as IFS whitespace
};

// Half-open range of offsets into the expanded string. Ranges are recorded in rising order, and
// text outside them is never split.
struct SplitRange {
    size_t start;
    size_t end;
    SplitKind kind;
};

struct ExpandState {
    // Both pointers go stale when the string grows and moves, so anything kept across a write is
    // held as an offset.
    char *out;                       // write position in the growing string
    char *end;                       // end of its room
    // Moved on by next_subst, one tree for each substitution mark met.
    NodeList *subst;                 // next substitution tree of the word
    std::vector<SplitRange> ranges;
};

// State of the expansion in progress. ExpandScope sets it and restores the previous one, so an
// expansion started inside another gets its own.
ExpandState *ex;

inline size_t out_offset() { return size_t(ex->out - sh_grow_start()); }
inline char *out_at(size_t offset) { return sh_grow_start() + offset; }
inline void out_truncate(size_t offset) { ex->out = sh_grow_start() + offset; }
inline void out_room(size_t n)
{
    if (size_t(ex->end - ex->out) < n) {
        // The string may have moved: the returned write position and the new end both have to be
        // taken over.
        ex->out = sh_grow_ensure(n, ex->out);
        ex->end = sh_grow_end();
    }
}
inline void out_char(int c)
{
    out_room(1);
    *ex->out++ = char(c);
}
inline void out_mem(const char *p, size_t n)
{
    out_room(n);
    memcpy(ex->out, p, n);
    ex->out += n;
}

// Tells whether marks are kept in the output. If so, a later step must remove them or turn them
// into a pattern before the text is used.
inline bool quote_aware(int flags) { return flags & (EXPAND_SPLIT_GLOB | EXPAND_PATTERN); }

// Expanding the operand of ${v/pattern/text}: a '/' that an expansion
// brings in is escaped, so only one of the operand's own text ends the
// pattern.
constexpr int EXPAND_ESCAPE_SLASH = 0x800;

// Bytes of a quoted value that must stay literal for patterns.
inline bool glob_special(unsigned char c) { return strchr("!*-?[\\]^", c) && c; }

void record_range(size_t start, size_t end, SplitKind kind = SPLIT_IFS)
{
    if (end <= start)
        return;
    // A range that goes on where the last one of its kind ended extends it.
    if (kind != SPLIT_NUL && !ex->ranges.empty()) {
        // Joining matters for separators that span two values. With IFS " :", a="x " and b=":y",
        // $a$b splits as one range into x and y; as two ranges the ':' would close an extra empty
        // field.
        SplitRange &last = ex->ranges.back();
        if (last.kind == kind && last.end == start) {
            last.end = end;
            return;
        }
    }
    ex->ranges.push_back(SplitRange{start, end, kind});
}

// Writes a value, escaping what must stay literal.
void put_value(const char *v, size_t n, int flags)
{
    const bool quoted = flags & EXPAND_IN_QUOTES;
    if (!quote_aware(flags)) {
        out_mem(v, n);
    } else {
        // Worst case: each byte gets a MARK_LITERAL in front.
        out_room(2 * n);
        char *o = ex->out;
        for (size_t i = 0; i < n; i++) {
            unsigned char c = static_cast<unsigned char>(v[i]);
            // A value may contain bytes that look like marks; escaping them keeps later steps from
            // acting on them. Inside quotes, pattern characters are escaped as well, so "$x"
            // holding * matches only a star.
            if (sh_is_mark(c) || (quoted && glob_special(c)) ||
                (c == '/' && (flags & EXPAND_ESCAPE_SLASH)))
                *o++ = char(MARK_LITERAL);
            *o++ = char(c);
        }
        ex->out = o;
    }
}

// Inserts a value: quoted (inside double quotes) or subject to splitting.
void insert_value(const char *v, size_t n, int flags)
{
    // Output is suppressed here, so callers need not test for a discarded operand themselves.
    if (flags & EXPAND_DISCARD)
        return;
    const size_t start = out_offset();
    put_value(v, n, flags);
    // Only unquoted values are open to splitting; a quoted one leaves no range behind.
    if (!(flags & EXPAND_IN_QUOTES) && (flags & EXPAND_SPLIT_GLOB))
        record_range(start, out_offset());
}

void insert_text(const char *v, int flags) { insert_value(v, strlen(v), flags); }

const char *ifs_value()
{
    // An unset IFS means blank, tab and newline, while an empty one is returned as it is and turns
    // splitting by IFS off.
    const char *ifs = sh_var_value("IFS");
    return ifs ? ifs : " \t\n";
}

const char *expand_text(const char *p, int flags);

// ---- Tilde ---------------------------------------------------------------------------

// p points at '~'; returns the position after the prefix, or p when there
// is nothing to expand.  The prefix ends at '/' (or ':' in assignments), at
// the end of the word, or at the end of the ${...} operand it begins.
const char *expand_tilde(const char *p, int flags, bool assign)
{
    const char *q = p + 1;
    while (*q && *q != char(MARK_PARAM_END) && *q != '/' && !(assign && *q == ':')) {
        // A mark in the prefix means that part of it is quoted or comes from an expansion, as in
        // ~"bob", and then the tilde stays literal.
        if (sh_is_mark(static_cast<unsigned char>(*q)))
            return p;
        q++;
    }
    std::string user(p + 1, q);
    const char *home;
    // A plain ~ takes HOME. Without HOME, or with an unknown user below, p is returned and the
    // caller writes the '~' itself.
    if (user.empty()) {
        home = sh_var_value("HOME");
        if (!home)
            return p;
    } else {
        UserRecord *pw = pw_user_by_name(user.c_str());
        if (!pw)
            return p;
        home = pw->pw_dir;
    }
    if (!(flags & EXPAND_DISCARD)) {
        std::string h(home);
        // Inserted as if quoted, so that blanks or stars in a home directory are neither split nor
        // matched.
        insert_value(h.data(), h.size(), flags | EXPAND_IN_QUOTES);
    }
    return q;
}

// ---- Parameters ------------------------------------------------------------------------

struct ParamValue {
    const char *text;    // NULL when unset
    // Holds numbers made on the spot. Since text may point here, a copied ParamValue would still
    // refer to the original's buffer.
    char buffer[32];
};

// Names in an encoded word are ended by '=', so a one-character name is that character followed by
// '='.
bool is_special_name(const char *name, char c) { return name[0] == c && name[1] == '='; }

// The name is not NUL-terminated but runs up to its '='. Leaves text NULL for an unset parameter.
void lookup_param(const char *name, ParamValue *v)
{
    v->text = nullptr;
    unsigned char c = static_cast<unsigned char>(name[0]);
    if (name[1] == '=' && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) {
        switch (c) {
        case '#':
            v->text = sh_format_int64(v->buffer, g_vars.params.count);
            return;
        case '?':
            v->text = sh_format_int64(v->buffer, g_sh->exit_status);
            return;
        case '$':
            v->text = sh_format_int64(v->buffer, g_sh->root_pid);
            return;
        case '!':
            // Stays unset until a background process has been started.
            if (g_sh->last_bg_pid >= 0) {
                snprintf(v->buffer, sizeof v->buffer, "%d", g_sh->last_bg_pid);
                v->text = v->buffer;
            }
            return;
        case '-':
            v->text = sh_option_letters();
            return;
        default:
            break;
        }
    }
    if (c >= '0' && c <= '9') {
        long n = 0;
        for (const char *p = name; *p >= '0' && *p <= '9'; p++) {
            n = n * 10 + (*p - '0');
            // Ends the scan before the number can overflow; a position that large counts as unset.
            if (n > 100000000)
                return;
        }
        // $0 is the shell's name and the rest are counted from 1, so "12=" reads params[11].
        if (n == 0)
            v->text = g_sh->shell_name;
        else if (n <= g_vars.params.count)
            v->text = g_vars.params.params[n - 1];
        return;
    }
    v->text = sh_var_value(name);
}

[[noreturn]] void param_error(const char *name, const char *message, const char *extra)
{
    // Prints the name only up to its '=', leaving out the operand that follows in the encoded
    // word.
    const char *eq = strchr(name, '=');
    sh_error("%.*s: %s%s", int(eq - name), name, message, extra);
}

void check_nounset(const char *name, const ParamValue &v)
{
    // $@ and $* are exempt: having no positional parameters is not an error.
    if (!v.text && sh_opt(OPT_NOUNSET) && !is_special_name(name, '@') && !is_special_name(name, '*'))
        param_error(name, "parameter not set", "");
}

// The positional parameters as $@ or $*.
void insert_all_params(char which, int flags)
{
    char **params = g_vars.params.params;
    const int n = g_vars.params.count;
    if (flags & EXPAND_DISCARD)
        return;
    const bool quoted = flags & EXPAND_IN_QUOTES;
    const bool split = flags & EXPAND_SPLIT_GLOB;
    const char *ifs = sh_var_value("IFS");
    // Each parameter becomes a field of its own, even an empty one. The one-byte NUL ranges mark
    // the borders: 'a b', '' and c are written as "a b", NUL, NUL, "c" and give three fields, the
    // blank untouched.
    if (split && quoted && which == '@') {
        for (int i = 0; i < n; i++) {
            if (i > 0) {
                size_t at = out_offset();
                out_char('\0');
                record_range(at, at + 1, SPLIT_NUL);
            }
            insert_text(params[i], flags);
        }
        return;
    }
    if (split && !quoted) {
        // The parameters are split apart like IFS whitespace, whatever IFS
        // holds, so an empty one gives no field of its own.
        const size_t start = out_offset();
        for (int i = 0; i < n; i++) {
            if (i > 0)
                out_char('\0');
            put_value(params[i], strlen(params[i]), flags);
        }
        record_range(start, out_offset(), SPLIT_IFS_NUL);
        return;
    }
    // Reached for "$*" and wherever no splitting takes place. The separator is the first byte of
    // IFS, a blank when IFS is unset, and nothing when it is empty.
    char sep[2] = {ifs ? ifs[0] : ' ', 0};
    for (int i = 0; i < n; i++) {
        if (i > 0 && sep[0])
            insert_value(sep, 1, flags);
        insert_text(params[i], flags);
    }
}

// Expands an operand into the output and takes it back out as a string.
std::string operand_text(const char *&p, int flags)
{
    // Callers leave EXPAND_SPLIT_GLOB out of the flags, because ranges recorded for the operand
    // would outlive the text that is cut off again here. On return p stands on the mark that ends
    // the operand.
    size_t start = out_offset();
    p = expand_text(p, flags);
    std::string text(out_at(start), out_offset() - start);
    out_truncate(start);
    return text;
}

// Converts expanded text that kept its quoting marks into the form
// fnmatch takes.
std::string glob_form(const std::string &text)
{
    // A quoted star becomes "\*" and an unquoted one stays "*". Quoted bytes without meaning in a
    // pattern lose their mark and get no backslash.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == MARK_LITERAL && i + 1 < text.size()) {
            unsigned char d = static_cast<unsigned char>(text[++i]);
            if (glob_special(d))
                out.push_back('\\');
            out.push_back(char(d));
        } else if (c != MARK_DQUOTE) {
            out.push_back(char(c));
        }
    }
    return out;
}

// Like glob_form but without backslashes, for text that is used literally, such as the replacement
// in ${v/pattern/text}.
std::string strip_text(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == MARK_LITERAL && i + 1 < text.size())
            out.push_back(text[++i]);
        else if (c != MARK_DQUOTE)
            out.push_back(char(c));
    }
    return out;
}

// Cuts s off at to for the length of the call, because fnmatch wants a terminated string. Callers
// append a NUL to s beforehand, so s[to] exists even when to is the length of the value.
bool match_n(const std::string &pattern, std::string &s, size_t from, size_t to)
{
    char saved = s[to];
    s[to] = '\0';
    bool m = fnmatch(pattern.c_str(), s.c_str() + from, 0) == 0;
    s[to] = saved;
    return m;
}

// The pattern's text when it has no special characters, for a direct
// comparison in place of fnmatch.
bool literal_pattern(const std::string &pattern, std::string *literal)
{
    // A backslash counts as special too, so a pattern with escaped characters goes to fnmatch,
    // which removes the escapes.
    if (pattern.find_first_of("*?[\\") != std::string::npos)
        return false;
    *literal = pattern;
    return true;
}

// Returns the value without the matching prefix or suffix, or the whole value when nothing
// matches.
std::string trim_value(const char *value, const std::string &pattern, int kind)
{
    std::string lit;
    // Plain text can match in only one length, so the short and long forms give the same result
    // and one comparison settles it.
    if (literal_pattern(pattern, &lit)) {
        const size_t len = strlen(value), n = lit.size();
        const bool prefix = kind == PARAM_TRIM_PREFIX || kind == PARAM_TRIM_PREFIX_LONG;
        if (n <= len && memcmp(prefix ? value : value + len - n, lit.data(), n) == 0)
            return prefix ? std::string(value + n, len - n) : std::string(value, len - n);
        return std::string(value, len);
    }
    std::string s(value);
    s.push_back('\0');
    const size_t len = s.size() - 1;
    switch (kind) {
    case PARAM_TRIM_PREFIX:
        // Tries growing prefixes, so the shortest match wins: "a.b.c" with the pattern "*." leaves
        // "b.c".
        for (size_t i = 0; i <= len; i++)
            if (match_n(pattern, s, 0, i))
                return s.substr(i, len - i);
        break;
    case PARAM_TRIM_PREFIX_LONG:
        // Starts from the whole value, so the longest match wins: the same pattern now leaves "c".
        // The countdown tests before decrementing, since size_t cannot go below zero.
        for (size_t i = len + 1; i-- > 0;)
            if (match_n(pattern, s, 0, i))
                return s.substr(i, len - i);
        break;
    case PARAM_TRIM_SUFFIX:
        // The shortest suffix is the one that starts last, so the search runs backwards: "a.b.c"
        // with ".*" leaves "a.b".
        for (size_t i = len + 1; i-- > 0;)
            if (match_n(pattern, s, i, len))
                return s.substr(0, i);
        break;
    case PARAM_TRIM_SUFFIX_LONG:
        // Starts at the front for the longest suffix, which leaves "a" in the same example.
        for (size_t i = 0; i <= len; i++)
            if (match_n(pattern, s, i, len))
                return s.substr(0, i);
        break;
    }
    // Leaves out the NUL that was appended for match_n.
    return s.substr(0, len);
}

std::string replace_value(const char *value, const std::string &pattern, const std::string &rep,
                          bool all)
{
    std::string s(value);
    s.push_back('\0');
    const size_t len = s.size() - 1;
    // An empty pattern replaces nothing.
    if (pattern.empty())
        return s.substr(0, len);
    std::string out;
    size_t pos = 0;
    bool done = false;
    // An empty match right behind a replaced part is not a match of its
    // own: "${v//*/X}" gives one X, not a second one for the empty end.
    size_t replaced_end = std::string::npos;
    // Position len is visited as well, so that a pattern such as "*" can match an empty value.
    while (pos <= len) {
        size_t found = std::string::npos;
        if (!done) {
            // Tries the longest match at each position first. For "aab" with the pattern a and the
            // text X, replacing all gives "XXb" and replacing once gives "Xab".
            for (size_t end = len + 1; end-- > pos;) {
                if (end == pos && pos == replaced_end)
                    break;
                if (match_n(pattern, s, pos, end)) {
                    found = end;
                    break;
                }
            }
        }
        if (found != std::string::npos) {
            out += rep;
            if (!all)
                done = true;
            // A match with some length moves on behind the replaced part. An empty one falls
            // through, so the current byte is copied and the loop makes progress.
            if (found > pos) {
                pos = replaced_end = found;
                continue;
            }
        }
        if (pos < len)
            out.push_back(s[pos]);
        pos++;
    }
    return out;
}

// Keeps the offset and length small enough that the 64-bit sums in substring_value cannot
// overflow.
int32_t clamp32(int64_t v)
{
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return int32_t(v);
}

// Takes the expanded "offset" or "offset:length" text and evaluates each side as arithmetic.
std::string substring_value(const char *value, const std::string &range_text)
{
    size_t colon = range_text.find(':');
    int64_t off = clamp32(sh_arith_or_raise(range_text.substr(0, colon).c_str()));
    const int64_t len = int64_t(strlen(value));
    // A negative offset counts from the end: -3 in "abcdef" becomes 3, and with a length of 2 the
    // result is "de".
    if (off < 0)
        off += len;
    if (off < 0 || off >= len)
        return std::string();
    int64_t end = len;
    if (colon != std::string::npos) {
        int64_t count = clamp32(sh_arith_or_raise(range_text.substr(colon + 1).c_str()));
        if (count < 0) {
            // A negative length names an end counted from the back: "abcdef" with 1:-2 ends at 4
            // and gives "bcd".
            end = len + count;
            if (end < off)
                end = len;
        } else if (count < len - off) {
            end = off + count;
        }
    }
    return std::string(value + off, size_t(end - off));
}

// Handles one ${...}, encoded as MARK_PARAM, a subtype byte, the name, '=', the operand and
// MARK_PARAM_END. Returns the position behind that end mark, and has to walk the operand even when
// it is not used.
const char *expand_param(const char *p, int flags)
{
    p++;  // MARK_PARAM
    const int subtype = static_cast<unsigned char>(*p++);
    const char *name = p;
    p = strchr(name, '=') + 1;
    const int kind = subtype & PARAM_KIND_MASK;
    const bool colon = subtype & PARAM_COLON;
    const bool discard = flags & EXPAND_DISCARD;

    if (kind == PARAM_BAD) {
        if (!discard)
            sh_error("bad substitution");
        return p + 1;
    }
    const bool all = is_special_name(name, '@') || is_special_name(name, '*');
    ParamValue v;
    std::string joined;
    if (all) {
        if (kind != PARAM_PLAIN) {
            // Other forms see the parameters joined like "$*".
            const char *ifs = sh_var_value("IFS");
            char sep = ifs ? ifs[0] : ' ';
            for (int i = 0; i < g_vars.params.count; i++) {
                if (i && sep)
                    joined.push_back(sep);
                joined += g_vars.params.params[i];
            }
            v.text = g_vars.params.count ? joined.c_str() : nullptr;
        }
    } else {
        lookup_param(name, &v);
    }
    const bool unset = all ? g_vars.params.count == 0 : v.text == nullptr;
    // unset is tested first, so a NULL text is never read. With the colon forms an empty value
    // counts like an unset one.
    const bool empty_or_unset = unset || (colon && !*v.text);

    switch (kind) {
    case PARAM_PLAIN:
        if (!discard) {
            check_nounset(name, v);
            if (all)
                insert_all_params(name[0], flags);
            else if (v.text)
                insert_text(v.text, flags);
        }
        return p + 1;
    case PARAM_DEFAULT:
    case PARAM_ALTERNATE: {
        // ${x-w} uses its operand when x is missing and ${x+w} when it is there, which is why the
        // two tests are compared with each other.
        bool use_operand = (kind == PARAM_DEFAULT) == empty_or_unset;
        if (use_operand) {
            // Unquoted, the operand's own text is split like the values in it.
            p = expand_text(p, flags | EXPAND_OPERAND);
        } else {
            // The unused operand is still walked: that finds its end and takes its substitution
            // trees off the list. Otherwise the next substitution in the word would run the wrong
            // command.
            p = expand_text(p, flags | EXPAND_DISCARD);
            if (kind == PARAM_DEFAULT && !discard) {
                if (all)
                    insert_all_params(name[0], flags);
                else if (v.text)
                    insert_text(v.text, flags);
            }
        }
        return p + 1;
    }
    case PARAM_ASSIGN:
    case PARAM_ERROR: {
        // The parameter has a value, so the operand is only skipped and the value inserted.
        // Commands in it are not run.
        if (!empty_or_unset || discard) {
            p = expand_text(p, flags | EXPAND_DISCARD);
            if (!discard) {
                if (all)
                    insert_all_params(name[0], flags);
                else
                    insert_text(v.text, flags);
            }
            return p + 1;
        }
        // The operand becomes plain text without marks, fit to be stored in a variable or shown in
        // a message.
        const int plain = flags & ~(EXPAND_SPLIT_GLOB | EXPAND_PATTERN | EXPAND_OPERAND);
        std::string text = operand_text(p, plain);
        if (kind == PARAM_ERROR) {
            if (text.empty())
                param_error(name, "parameter not set", colon ? " or null" : "");
            param_error(name, text.c_str(), "");
        }
        // Special and positional parameters, as in ${1=x}, cannot be assigned this way.
        if (sh_name_length(name) == 0)
            param_error(name, "bad variable name", "");
        sh_var_assign(name, text.c_str(), 0);
        // Inserted with the original flags, so the new value is split and matched like any other,
        // while the variable keeps it whole.
        insert_value(text.data(), text.size(), flags);
        return p + 1;
    }
    case PARAM_LENGTH: {
        if (!discard) {
            check_nounset(name, v);
            size_t n;
            // For ${#@} and ${#*} this is the number of parameters. Otherwise characters are
            // counted when Unicode is on, and bytes when it is not.
            if (all)
                n = size_t(g_vars.params.count);
            else if (!v.text)
                n = 0;
            else
                n = uni_is_on() ? uni_char_count(v.text) : strlen(v.text);
            char buf[24];
            snprintf(buf, sizeof buf, "%zu", n);
            insert_text(buf, flags);
        }
        return p + 1;
    }
    case PARAM_SUBSTRING: {
        // The operand is arithmetic text, so it is expanded without the quoting, splitting and
        // pattern flags of its surroundings.
        std::string range_text = operand_text(p, (flags & EXPAND_DISCARD));
        if (!discard) {
            check_nounset(name, v);
            std::string r = substring_value(v.text ? v.text : "", range_text);
            insert_value(r.data(), r.size(), flags);
        }
        return p + 1;
    }
    default: {
        // Trimming and replacement: the operand is a pattern, a word of
        // its own with a tilde expanded at its start.
        const bool replace = kind == PARAM_REPLACE || kind == PARAM_REPLACE_ALL;
        std::string operand =
            operand_text(p, (flags & EXPAND_DISCARD) | EXPAND_PATTERN | EXPAND_TILDE |
                                (replace ? EXPAND_ESCAPE_SLASH : 0));
        // Tested only after operand_text has moved p to the end of the operand.
        if (discard)
            return p + 1;
        check_nounset(name, v);
        const char *value = v.text ? v.text : "";
        std::string r;
        if (replace) {
            // The pattern ends at the first '/' that is neither escaped nor
            // in double quotes.
            size_t slash = std::string::npos;
            bool in_quotes = false;
            for (size_t i = 0; i < operand.size(); i++) {
                unsigned char c = static_cast<unsigned char>(operand[i]);
                // Skips the mark together with the byte it protects, so an escaped '/' is never
                // seen by the test below.
                if (c == MARK_LITERAL) {
                    i++;
                    continue;
                }
                if (c == MARK_DQUOTE)
                    in_quotes = !in_quotes;
                if (c == '/' && !in_quotes) {
                    slash = i;
                    break;
                }
            }
            std::string pat = glob_form(operand.substr(0, slash));
            // Without a '/' the replacement is empty and the matches are deleted: ${v/a} drops the
            // first a.
            std::string rep = slash == std::string::npos ? std::string()
                                                         : strip_text(operand.substr(slash + 1));
            r = replace_value(value, pat, rep, kind == PARAM_REPLACE_ALL);
        } else {
            r = trim_value(value, glob_form(operand), kind);
        }
        // The result is a value like any other; pattern characters in it are escaped only inside
        // quotes.
        insert_value(r.data(), r.size(), flags);
        return p + 1;
    }
    }
}

// ---- Substitutions -----------------------------------------------------------------------

ShellNode *next_subst()
{
    // The trees are listed in the order of their marks in the word, so each mark has to take
    // exactly one, wanted or not.
    NodeList *cell = ex->subst;
    if (!cell)
        return nullptr;
    ex->subst = cell->next;
    return cell->node;
}

void expand_command_subst(int flags)
{
    // Taken before the test for discarding, to keep the list in step with the marks.
    ShellNode *tree = next_subst();
    if ((flags & EXPAND_DISCARD) || !tree)
        return;
    int fds[2];
    if (pipe(fds) < 0)
        sh_error("can't create pipe: %s", strerror(errno));
    ShellJob *job = sh_job_new(1);
    pid_t pid = sh_fork(job, tree, FORK_NOJOB);
    if (pid == 0) {
        try {
            close(fds[0]);
            // The pipe may already have got descriptor 1 if standard output was closed; closing it
            // after the copy would then lose the output.
            if (fds[1] != 1) {
                dup2(fds[1], 1);
                close(fds[1]);
            }
            g_sh->options[OPT_ERREXIT] = 0;
            // The tree ends the child by itself in the normal case. The handler below ends it
            // after an exception, which must not unwind into the child's copy of the parent's
            // expansion.
            sh_execute_tree(tree, EVAL_THEN_EXIT);
            sh_exit_now();
        } catch (const ShellException &e) {
            sh_exit_after_exception(e.kind);
        }
    }
    // While the parent held the write end open, its read would never see the end of the output.
    close(fds[1]);
    const bool quoted = flags & EXPAND_IN_QUOTES;
    const size_t start = out_offset();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0)
            break;
        // NUL bytes are dropped.
        ssize_t w = 0;
        for (ssize_t i = 0; i < n; i++)
            if (buf[i])
                buf[w++] = buf[i];
        // Passed as quoted so that no range is recorded for each block; trimming the newlines
        // could leave such ranges reaching past the end of the text.
        insert_value(buf, size_t(w), flags | EXPAND_IN_QUOTES);
    }
    close(fds[0]);
    // Waits only after all output is read, since a child with more output than the pipe holds
    // could not finish before that.
    int status = sh_job_wait(job);
    g_sh->subst_status = uint8_t(status);
    // Trailing newlines are removed.
    char *begin = out_at(start);
    char *end = ex->out;
    while (end > begin && end[-1] == '\n')
        end--;
    ex->out = end;
    if (!quoted && (flags & EXPAND_SPLIT_GLOB)) {
        // The inserted text was escaped like quoted text; unescape what is
        // not a control byte so that globbing sees it.
        if (quote_aware(flags)) {
            char *r = out_at(start);
            char *w = r;
            char *stop = ex->out;
            while (r < stop) {
                if (static_cast<unsigned char>(*r) == MARK_LITERAL && r + 1 < stop &&
                    !sh_is_mark(static_cast<unsigned char>(r[1]))) {
                    r++;
                }
                *w++ = *r++;
            }
            ex->out = w;
        }
        // Recorded after trimming, as one range over everything that is left.
        record_range(start, out_offset());
    }
}

// Starts the command beside the shell and inserts a /dev/fd name for the parent's end of the pipe.
// Nothing is read or waited for here.
void expand_process_subst(int mark, int flags)
{
    ShellNode *tree = next_subst();
    if (flags & EXPAND_DISCARD)
        return;
    int fds[2];
    if (pipe(fds) < 0)
        sh_error("can't create pipe: %s", strerror(errno));
    pid_t pid = sh_fork(nullptr, tree, FORK_NOJOB);
    // For the write form the command reads its standard input from the pipe and the parent keeps
    // the write end; for the read form it is the other way round.
    const bool write_side = mark == MARK_PROC_WRITE;
    if (pid == 0) {
        try {
            if (write_side) {
                close(fds[1]);
                if (fds[0] != 0) {
                    dup2(fds[0], 0);
                    close(fds[0]);
                }
            } else {
                close(fds[0]);
                if (fds[1] != 1) {
                    dup2(fds[1], 1);
                    close(fds[1]);
                }
            }
            sh_execute_tree(tree, EVAL_THEN_EXIT);
            sh_exit_now();
        } catch (const ShellException &e) {
            sh_exit_after_exception(e.kind);
        }
    }
    int mine = write_side ? fds[1] : fds[0];
    close(write_side ? fds[0] : fds[1]);
    // Moves the descriptor to 64 or above, away from the low numbers that redirections commonly
    // name. If that fails, the original one is used.
    int fd = fcntl(mine, F_DUPFD, 64);
    if (fd >= 0) {
        close(mine);
        mine = fd;
    }
    // Leaves closing to the redirection code, because the name has to stay usable after this
    // function returns.
    sh_redir_register_close(mine);
    char buf[32];
    snprintf(buf, sizeof buf, "/dev/fd/%d", mine);
    insert_text(buf, flags | EXPAND_IN_QUOTES);
}

const char *expand_arith(const char *p, int flags)
{
    // Leaves out the flags of the surroundings, so the expression reaches the evaluator without
    // marks.
    const int plain = flags & EXPAND_DISCARD;
    std::string text = operand_text(p, plain);
    if (!(flags & EXPAND_DISCARD)) {
        int64_t value = sh_arith_or_raise(text.c_str());
        char buf[24];
        // The result is subject to splitting when unquoted, so digits found in IFS do separate it.
        insert_text(sh_format_int64(buf, value), flags);
    }
    return p + 1;
}

// A byte of the word's own text.  In the operand of an unquoted ${...}
// it is subject to field splitting like the values around it.
void out_literal(int c, int flags)
{
    if (flags & EXPAND_DISCARD)
        return;
    const size_t at = out_offset();
    // Covers a '/' in an operand nested in the pattern, as in ${v/${x:-a/b}/c}: it belongs to the
    // inner text and must not end the outer pattern.
    if (c == '/' && (flags & (EXPAND_ESCAPE_SLASH | EXPAND_OPERAND)) ==
                        (EXPAND_ESCAPE_SLASH | EXPAND_OPERAND))
        out_char(MARK_LITERAL);
    out_char(c);
    // One byte at a time, joined by record_range into a single range. This is how ${x:-a b} gives
    // two fields although the blank is typed in the word.
    if ((flags & (EXPAND_OPERAND | EXPAND_SPLIT_GLOB | EXPAND_IN_QUOTES)) ==
        (EXPAND_OPERAND | EXPAND_SPLIT_GLOB))
        record_range(at, at + 1);
}

// Walks encoded text up to its NUL or end mark and writes the expansion. The end mark itself is
// left for the caller to step over. Operands come back here through expand_param and expand_arith.
const char *expand_text(const char *p, int flags)
{
    // Nested operands recurse, so the depth is checked on each entry.
    sh_check_depth();
    const bool aware = quote_aware(flags);
    const bool discard = flags & EXPAND_DISCARD;
    bool at_start = true;
    // In an assignment, past its first '=' a tilde is expanded only after
    // ':', also inside the operands of expansions.
    bool seen_eq = flags & EXPAND_COLON_TILDE_ONLY;
    for (;;) {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case 0:
        case MARK_PARAM_END:
        case MARK_ARITH_END:
            return p;
        case MARK_LITERAL:
            if (!discard) {
                // The mark is passed on only if a later step will look for it; otherwise the byte
                // stands alone. No range is recorded, so an escaped blank does not split.
                if (aware)
                    out_char(MARK_LITERAL);
                out_char(static_cast<unsigned char>(p[1]));
            }
            p += p[1] ? 2 : 1;
            break;
        case MARK_DQUOTE:
            // A quoted "$@" and nothing else between the quotes, with no parameters, must give no
            // field at all. Its seven bytes are skipped together with both quote marks, which
            // would otherwise leave an empty field.
            if ((flags & EXPAND_SPLIT_GLOB) && p[1] == char(MARK_PARAM) &&
                p[2] == char(PARAM_PLAIN) && p[3] == '@' && p[4] == '=' &&
                p[5] == char(MARK_PARAM_END) && p[6] == char(MARK_DQUOTE) &&
                g_vars.params.count == 0) {
                p += 7;
                break;
            }
            // Toggles on both the opening and the closing quote. The change is to this call's copy
            // of the flags, so quotes in an operand do not affect the text around it.
            flags ^= EXPAND_IN_QUOTES;
            // The kept mark also makes "" count as text, so that it yields an empty field and does
            // not vanish.
            if (aware && !discard)
                out_char(MARK_DQUOTE);
            p++;
            break;
        case MARK_PARAM:
            p = expand_param(p, seen_eq ? flags | EXPAND_COLON_TILDE_ONLY
                                        : flags & ~EXPAND_COLON_TILDE_ONLY);
            break;
        case MARK_SUBST:
            expand_command_subst(flags);
            p++;
            break;
        case MARK_PROC_READ:
        case MARK_PROC_WRITE:
            expand_process_subst(c, flags);
            p++;
            break;
        case MARK_ARITH:
            p = expand_arith(p + 1, flags);
            break;
        case '~':
            // A tilde is special only as the first thing in the text; at_start is cleared after
            // the first round, whatever it was.
            if (at_start && (flags & (EXPAND_TILDE | EXPAND_ASSIGN_TILDE)) &&
                !(flags & EXPAND_IN_QUOTES)) {
                const char *q = expand_tilde(p, flags, flags & EXPAND_ASSIGN_TILDE);
                if (q != p) {
                    p = q;
                    break;
                }
            }
            out_literal(c, flags);
            p++;
            break;
        case '=':
        case ':':
            out_literal(c, flags);
            p++;
            // In a=~/x:~/y both tildes are expanded: the first follows the first '=', the second a
            // ':' after it. A ':' ahead of the '=' has no such effect.
            if ((flags & EXPAND_ASSIGN_TILDE) && (c == '=' ? !seen_eq : seen_eq) && *p == '~' &&
                !(flags & EXPAND_IN_QUOTES)) {
                seen_eq = true;
                const char *q = expand_tilde(p, flags, true);
                if (q != p)
                    p = q;
            }
            if (c == '=')
                seen_eq = true;
            break;
        default:
            out_literal(c, flags);
            p++;
        }
        at_start = false;
    }
}

// ---- Splitting and globbing ----------------------------------------------------------------

bool is_ifs_white(unsigned char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Appends at the tail, so fields keep their order. The text is not copied and has to live as long
// as the list.
void add_field(ExpandedWords *out, char *text)
{
    auto *cell = static_cast<StrList *>(sh_stack_alloc(sizeof(StrList)));
    cell->next = nullptr;
    cell->text = text;
    *out->tail = cell;
    out->tail = &cell->next;
    out->count++;
}

// Removes the marks in place; returns the text.
char *strip_in_place(char *text)
{
    // The write position never passes the read position, so the text can shrink within its own
    // memory.
    char *r = text, *w = text;
    while (*r) {
        unsigned char c = static_cast<unsigned char>(*r);
        if (c == MARK_LITERAL && r[1]) {
            r++;
            *w++ = *r++;
        } else if (c == MARK_DQUOTE) {
            r++;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
    return text;
}

// A cheap test that spares most words a walk through directories. Marked bytes are quoted and do
// not count.
bool has_glob_chars(const char *p)
{
    for (; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == MARK_LITERAL) {
            if (!p[1])
                break;
            p++;
            continue;
        }
        if (c == '*' || c == '?')
            return true;
        // A '[' is special only with an unquoted ']' somewhere behind it.
        if (c == '[') {
            for (const char *q = p + 1; *q; q++) {
                if (static_cast<unsigned char>(*q) == MARK_LITERAL && q[1]) {
                    q++;
                    continue;
                }
                if (*q == ']')
                    return true;
            }
        }
    }
    return false;
}

// The same test for one path component in the form made by glob_form, where a backslash and not a
// mark protects the next character.
bool component_has_glob(const std::string &c)
{
    for (size_t i = 0; i < c.size(); i++) {
        if (c[i] == '\\') {
            i++;
            continue;
        }
        if (c[i] == '*' || c[i] == '?')
            return true;
        if (c[i] == '[' && c.find(']', i + 1) != std::string::npos)
            return true;
    }
    return false;
}

std::string unescape_component(const std::string &c)
{
    std::string out;
    for (size_t i = 0; i < c.size(); i++) {
        if (c[i] == '\\' && i + 1 < c.size())
            i++;
        out.push_back(c[i]);
    }
    return out;
}

// Matches one path component and calls itself for the rest. The path holds what is matched so far,
// ending in '/' unless empty, and is cut back to its old length before returning.
void glob_walk(std::string &path, const char *pattern, std::vector<std::string> &matches)
{
    const char *slash = strchr(pattern, '/');
    std::string comp(pattern, slash ? size_t(slash - pattern) : strlen(pattern));
    const char *rest = slash ? slash + 1 : nullptr;
    // Several slashes in a row count as one.
    while (rest && *rest == '/')
        rest++;
    // A trailing slash leaves an empty rest, so this component is still the last, but then only
    // directories match.
    const bool last = !rest || !*rest;
    const size_t base = path.size();
    struct stat st;
    // A component without pattern characters is appended without reading its directory, so it also
    // works where listing is not permitted.
    if (!component_has_glob(comp)) {
        path += unescape_component(comp);
        if (last) {
            if (slash)
                path.push_back('/');
            // lstat lets a symbolic link count as a match even when its target is missing.
            if (lstat(path.c_str(), &st) == 0 ||
                (slash && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
                matches.push_back(path);
        } else {
            path.push_back('/');
            glob_walk(path, rest, matches);
        }
        path.resize(base);
        return;
    }
    // A directory that cannot be opened, or something that is none, just adds no matches.
    DIR *dir = opendir(path.empty() ? "." : path.c_str());
    if (!dir)
        return;
    const bool dot_ok = comp[0] == '.';
    while (struct dirent *d = readdir(dir)) {
        if (g_sh->pending_interrupt && g_sh->interrupt_depth == 0) {
            // Closed before the check, in case that does not return here.
            closedir(dir);
            sh_check_interrupt();
        }
        // Names starting with a dot need a pattern that starts with one, which also keeps "." and
        // ".." out of "*".
        if (d->d_name[0] == '.' && !dot_ok)
            continue;
        if (fnmatch(comp.c_str(), d->d_name, 0) != 0)
            continue;
        path += d->d_name;
        if (last) {
            if (slash) {
                // stat follows links, so a link to a directory matches a pattern with a trailing
                // slash.
                if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    path.push_back('/');
                    matches.push_back(path);
                }
            } else {
                matches.push_back(path);
            }
        } else {
            path.push_back('/');
            glob_walk(path, rest, matches);
        }
        path.resize(base);
    }
    closedir(dir);
}

void glob_field(char *field, ExpandedWords *out)
{
    // Works on a copy, since the field with its marks is still needed if nothing matches.
    std::string pattern = glob_form(field);
    std::vector<std::string> matches;
    std::string path;
    const char *p = pattern.c_str();
    if (*p == '/') {
        // Leading slashes are reduced to one and put into path, so the walk starts at the root.
        while (*p == '/')
            p++;
        path = "/";
    }
    if (*p)
        glob_walk(path, p, matches);
    // A pattern without a match stands for itself, with its quoting removed.
    if (matches.empty()) {
        add_field(out, strip_in_place(field));
        return;
    }
    // Ordered by byte value and not by the rules of the locale; readdir gives no useful order.
    std::sort(matches.begin(), matches.end(),
              [](const std::string &a, const std::string &b) { return strcmp(a.c_str(), b.c_str()) < 0; });
    // The matches end with this function, so each is copied to the shell stack.
    for (const std::string &m : matches)
        add_field(out, sh_stack_dup_n(m.data(), m.size()));
}

void finish_field(char *field, ExpandedWords *out)
{
    if (!sh_opt(OPT_NOGLOB) && has_glob_chars(field))
        glob_field(field, out);
    else
        add_field(out, strip_in_place(field));
}

// Cuts buf into fields in place by writing a NUL over each separator, so fields point into buf.
// The ranges have to be in rising order. Text between them joins the field that is open at that
// point.
void split_fields(char *buf, size_t len, const std::vector<SplitRange> &ranges, ExpandedWords *out)
{
    const char *ifs = ifs_value();
    size_t start = 0;
    for (const SplitRange &r : ranges) {
        // An empty IFS leaves values whole, but the NUL borders of the parameters still separate.
        if (r.kind == SPLIT_IFS && !*ifs)
            continue;
        // NUL bytes separate in the parameters' kinds; in SPLIT_IFS_NUL
        // they count as whitespace.
        auto separates = [&](unsigned char c) {
            // NUL is handled apart because strchr would find the terminator of ifs and report a
            // match.
            return c ? r.kind != SPLIT_NUL && strchr(ifs, c) != nullptr : r.kind != SPLIT_IFS;
        };
        auto white = [&](unsigned char c) {
            return r.kind != SPLIT_NUL && (c ? is_ifs_white(c) : true);
        };
        size_t q = r.start;
        while (q < r.end) {
            unsigned char c = static_cast<unsigned char>(buf[q]);
            if (c == MARK_LITERAL) {
                // Steps over the mark and the byte it protects, so neither can separate.
                q += 2;
                continue;
            }
            if (!separates(c)) {
                q++;
                continue;
            }
            const bool c_white = white(c);
            // IFS whitespace with no field open is skipped and makes no empty field.
            if (c_white && q == start) {
                q++;
                start = q;
                continue;
            }
            buf[q] = '\0';
            // The field may be empty here: with IFS ":" the text "a::b" gives a, an empty field
            // and b.
            finish_field(buf + start, out);
            q++;
            if (r.kind != SPLIT_NUL) {
                // Whitespace around one other separator belongs to it: "a : b" with IFS " :" gives
                // just a and b. A second non-blank separator ends the run and closes an empty
                // field of its own.
                bool after_white = c_white;
                while (q < r.end) {
                    unsigned char d = static_cast<unsigned char>(buf[q]);
                    if (d == MARK_LITERAL || !separates(d))
                        break;
                    if (white(d)) {
                        q++;
                        continue;
                    }
                    if (after_white) {
                        after_white = false;
                        q++;
                        continue;
                    }
                    break;
                }
            }
            start = q;
        }
    }
    // A separator at the very end opens no further field, so "a:" gives only a. After "$@" the
    // closing quote mark is still there, which keeps an empty last parameter.
    if (start < len)
        finish_field(buf + start, out);
}

struct ExpandScope {
    ExpandState state;
    ExpandState *saved;
    ExpandScope(NodeList *substs)
    {
        saved = ex;
        ex = &state;
        state.subst = substs;
        state.out = sh_grow_begin();
        state.end = sh_grow_end();
    }
    // Runs on exceptions as well, so a failed expansion does not leave ex pointing to a state that
    // is gone.
    ~ExpandScope() { ex = saved; }
};

}  // namespace

// Expands a word into fields appended to out. Without EXPAND_SPLIT_GLOB that is exactly one field;
// with it there can be none, one or many.
void sh_expand_word(NodeWord *word, ExpandedWords *out, int flags)
{
    ExpandScope scope(word->substs);
    expand_text(word->text, flags);
    // Taken before the NUL is added, so that it measures only the expanded text, marks included.
    const size_t len = out_offset();
    out_char('\0');
    char *buf = sh_grow_finish(ex->out);
    // Without a list the word is expanded only for its effects, such as assignments and commands.
    if (!out)
        return;
    if (!(flags & EXPAND_SPLIT_GLOB)) {
        add_field(out, quote_aware(flags) ? strip_in_place(buf) : buf);
        return;
    }
    if (ex->ranges.empty()) {
        // An unquoted empty variable leaves no text and so no field, while "" leaves its quote
        // marks and gives an empty one.
        if (len)
            finish_field(buf, out);
        return;
    }
    split_fields(buf, len, ex->ranges, out);
}

char *sh_expand_word_text(NodeWord *word, int flags)
{
    ExpandScope scope(word->substs);
    // Splitting is turned off whatever the caller passes. With EXPAND_PATTERN the result still
    // carries its marks, and the caller has to convert it, as sh_case_match does.
    expand_text(word->text, flags & ~EXPAND_SPLIT_GLOB);
    out_char('\0');
    // Without field splitting or a pattern in view the text carries no
    // marks: it is final as it stands.
    return sh_grow_finish(ex->out);
}

// For encoded text that has no word node of its own. Unlike sh_expand_word_text it removes the
// marks before returning.
char *sh_expand_encoded(const char *text, NodeList *substs, int flags)
{
    ExpandScope scope(substs);
    expand_text(text, flags);
    out_char('\0');
    char *buf = sh_grow_finish(ex->out);
    return quote_aware(flags) ? strip_in_place(buf) : buf;
}

// Turns marked text into a pattern for fnmatch, or into plain text when glob is false. The result
// is a new string on the shell stack and the argument stays as it was.
char *sh_strip_marks(const char *text, bool glob)
{
    if (glob) {
        std::string g = glob_form(text);
        return sh_stack_dup_n(g.data(), g.size());
    }
    return strip_in_place(sh_stack_dup(text));
}

bool sh_pattern_match(const char *glob_pattern, const char *text)
{
    // The whole text has to match. With no flags set, '*' also covers '/' and a leading dot,
    // unlike in pathname expansion.
    return fnmatch(glob_pattern, text, 0) == 0;
}

bool sh_case_match(NodeWord *pattern, const char *subject)
{
    // Gives the expanded pattern back on return; only the yes or no leaves this function.
    StackMark mark;
    char *expanded = sh_expand_word_text(pattern, EXPAND_TILDE | EXPAND_PATTERN);
    std::string g = glob_form(expanded);
    std::string lit;
    // Most useful for plain words in a case list, which are settled by a string comparison.
    if (literal_pattern(g, &lit))
        return lit == subject;
    return fnmatch(g.c_str(), subject, 0) == 0;
}
