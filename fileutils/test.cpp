// test, [ and [[: evaluate a conditional expression.
//
// The shell calls test_applet directly for its builtins, inside its own
// process and any number of times.  An error in the expression is reported
// and unwinds through TestError to test_applet, which returns 2; nothing
// outlives the call.  Only an allocation failure takes the shared die path.

#include <fnmatch.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "core/messages.h"
#include "core/misc.h"
#include "core/strutil.h"
#include "core/userdb.h"

namespace {

// Thrown after an error in the expression was reported (or, for a bad
// regular expression, deliberately not reported).
struct TestError {};

// The kind decides how test_primary and test_evaluate use a token: a TK_BINARY name counts only as
// the second of three tokens, a TK_UNARY name only with a token after it. Otherwise the same text
// is an ordinary string.
enum TestKind : uint8_t { TK_UNARY, TK_BINARY, TK_NOT, TK_AND_OR, TK_PAREN };

// Codes are compared and switched on by name, never by value, so their order carries no meaning.
// Several spellings may share one code, as "=" and "==" do with OP_STR_EQ.
enum TestOpCode : uint8_t {
    // unary
    OP_READABLE, OP_WRITABLE, OP_EXECUTABLE, OP_EXISTS, OP_REGULAR, OP_DIRECTORY,
    OP_CHAR_DEV, OP_BLOCK_DEV, OP_FIFO, OP_SETUID, OP_SETGID, OP_STICKY,
    OP_NONEMPTY_FILE, OP_TERMINAL, OP_EMPTY_STRING, OP_NONEMPTY_STRING, OP_SYMLINK,
    OP_OWNED_BY_EUID, OP_GROUP_IS_EGID, OP_SOCKET,
    // binary
    OP_STR_EQ, OP_STR_NE, OP_STR_LT, OP_STR_GT, OP_REGEX,
    OP_INT_EQ, OP_INT_NE, OP_INT_GE, OP_INT_GT, OP_INT_LE, OP_INT_LT,
    OP_NEWER, OP_OLDER, OP_SAME_FILE,
    // structure
    OP_NOT, OP_AND, OP_OR, OP_OPEN, OP_CLOSE,
};

// Which mode recognises an operator.
enum TestModeMask : uint8_t { IN_TEST = 1, IN_BRACKETS = 2, IN_BOTH = 3 };

// A name has at most three characters, since the array also holds the NUL and test_name_word gives
// 0 for longer text.
struct TestOperator {
    char name[4];
    TestKind kind;
    TestOpCode code;
    TestModeMask modes;
};

// Rows are searched from the top and the first with the right name and mode wins; no name occurs
// twice, so the order is free. "-a" and "-o" are ordinary strings inside "[[", and "&&", "||" and
// "=~" are ordinary strings outside it.
constexpr TestOperator TestOperatorTable[] = {
    {"-r", TK_UNARY, OP_READABLE, IN_BOTH},
    {"-w", TK_UNARY, OP_WRITABLE, IN_BOTH},
    {"-x", TK_UNARY, OP_EXECUTABLE, IN_BOTH},
    {"-e", TK_UNARY, OP_EXISTS, IN_BOTH},
    {"-f", TK_UNARY, OP_REGULAR, IN_BOTH},
    {"-d", TK_UNARY, OP_DIRECTORY, IN_BOTH},
    {"-c", TK_UNARY, OP_CHAR_DEV, IN_BOTH},
    {"-b", TK_UNARY, OP_BLOCK_DEV, IN_BOTH},
    {"-p", TK_UNARY, OP_FIFO, IN_BOTH},
    {"-u", TK_UNARY, OP_SETUID, IN_BOTH},
    {"-g", TK_UNARY, OP_SETGID, IN_BOTH},
    {"-k", TK_UNARY, OP_STICKY, IN_BOTH},
    {"-s", TK_UNARY, OP_NONEMPTY_FILE, IN_BOTH},
    {"-t", TK_UNARY, OP_TERMINAL, IN_BOTH},
    {"-z", TK_UNARY, OP_EMPTY_STRING, IN_BOTH},
    {"-n", TK_UNARY, OP_NONEMPTY_STRING, IN_BOTH},
    {"-h", TK_UNARY, OP_SYMLINK, IN_BOTH},
    {"-O", TK_UNARY, OP_OWNED_BY_EUID, IN_BOTH},
    {"-G", TK_UNARY, OP_GROUP_IS_EGID, IN_BOTH},
    {"-L", TK_UNARY, OP_SYMLINK, IN_BOTH},
    {"-S", TK_UNARY, OP_SOCKET, IN_BOTH},
    {"=", TK_BINARY, OP_STR_EQ, IN_BOTH},
    {"==", TK_BINARY, OP_STR_EQ, IN_BOTH},
    {"!=", TK_BINARY, OP_STR_NE, IN_BOTH},
    {"<", TK_BINARY, OP_STR_LT, IN_BOTH},
    {">", TK_BINARY, OP_STR_GT, IN_BOTH},
    {"=~", TK_BINARY, OP_REGEX, IN_BRACKETS},
    {"-eq", TK_BINARY, OP_INT_EQ, IN_BOTH},
    {"-ne", TK_BINARY, OP_INT_NE, IN_BOTH},
    {"-ge", TK_BINARY, OP_INT_GE, IN_BOTH},
    {"-gt", TK_BINARY, OP_INT_GT, IN_BOTH},
    {"-le", TK_BINARY, OP_INT_LE, IN_BOTH},
    {"-lt", TK_BINARY, OP_INT_LT, IN_BOTH},
    {"-nt", TK_BINARY, OP_NEWER, IN_BOTH},
    {"-ot", TK_BINARY, OP_OLDER, IN_BOTH},
    {"-ef", TK_BINARY, OP_SAME_FILE, IN_BOTH},
    {"!", TK_NOT, OP_NOT, IN_BOTH},
    {"-a", TK_AND_OR, OP_AND, IN_TEST},
    {"-o", TK_AND_OR, OP_OR, IN_TEST},
    {"&&", TK_AND_OR, OP_AND, IN_BRACKETS},
    {"||", TK_AND_OR, OP_OR, IN_BRACKETS},
    {"(", TK_PAREN, OP_OPEN, IN_BOTH},
    {")", TK_PAREN, OP_CLOSE, IN_BOTH},
};
// Adding or removing a row means changing this count too, or the build stops.
static_assert(std::size(TestOperatorTable) == 43);

// The group list is released with free(), so the unique_ptr needs this in place of its default
// delete.
struct HeapFree {
    void operator()(void *p) const { free(p); }
};

// The evaluation state of one call.
struct TestState {
    char **cursor;               // the current token
    char **end;                  // one past the last token
    bool bracket_mode;           // "[[": patterns, =~, && and ||
    unsigned depth;              // open parentheses
    // Kept apart from the count so that an empty list is also remembered as loaded.
    bool groups_loaded;
    int group_count;
    std::unique_ptr<gid_t, HeapFree> groups;  // supplementary groups, -1 ended
};

// An operator name packed into one word, its first byte lowest: operators
// are looked up by comparing words.  0 for a text longer than three bytes
// (or empty), which is never an operator.
constexpr uint32_t test_name_word(const char *text)
{
    uint32_t word = 0;
    for (int i = 0; text[i]; i++) {
        if (i == 3)
            return 0;
        // The cast to uint8_t keeps a byte above 127 from being sign-extended over the other
        // bytes. For example "-eq" is 0x2d, 0x65, 0x71 and packs to 0x71652d.
        word |= uint32_t(uint8_t(text[i])) << (8 * i);
    }
    return word;
}

// Built at compile time and parallel to TestOperatorTable: index i here is row i there, which
// test_find_operator relies on.
constexpr auto TestOperatorWords = [] {
    std::array<uint32_t, std::size(TestOperatorTable)> words{};
    for (size_t i = 0; i < words.size(); i++)
        words[i] = test_name_word(TestOperatorTable[i].name);
    return words;
}();

// Returns the table row for the token in the current mode, or nullptr when the token is plain
// text. The row is static, so the pointer stays valid.
const TestOperator *test_find_operator(const TestState &st, const char *token)
{
    const uint32_t word = test_name_word(token);
    // An empty or overlong token gives 0, which no row has, so the scan can be skipped.
    if (!word)
        return nullptr;
    const TestModeMask mode = st.bracket_mode ? IN_BRACKETS : IN_TEST;
    for (size_t i = 0; i < TestOperatorWords.size(); i++) {
        if (TestOperatorWords[i] == word && (TestOperatorTable[i].modes & mode))
            return &TestOperatorTable[i];
    }
    return nullptr;
}

// False both for a token that is no operator in this mode and for one of another kind.
bool test_is_kind(const TestState &st, const char *token, TestKind kind)
{
    const TestOperator *op = test_find_operator(st, token);
    return op && op->kind == kind;
}

// "operand: text", or the text alone for an empty (or no) operand.
[[noreturn]] void test_error(const char *operand, const char *text)
{
    if (operand && *operand)
        msg_print_error("%s: %s", operand, text);
    else
        msg_print_error_text(text);
    // Unwinds through every open parenthesis level at once. The state is left half advanced, which
    // is harmless because test_applet drops it.
    throw TestError{};
}

// Base 10, blanks allowed on both sides.
int64_t test_integer(const char *text)
{
    char *end;
    // strtoll leaves errno alone on success, so an ERANGE from an earlier call would otherwise be
    // taken for this one's.
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    if (errno == ERANGE)
        test_error(text, "out of range");
    // end == text means no digits were found, which covers the empty string. Text after the number
    // may only be blanks: "12 " passes, "12x" is an error.
    if (end == text || *str_skip_blanks(end) != '\0')
        test_error(text, "bad number");
    return value;
}

// Tries the process's effective and real group first and loads the supplementary list only when
// neither matches. The list then serves the rest of this evaluation, however many files it asks
// about.
bool test_in_groups(TestState &st, gid_t gid)
{
    if (gid == getegid() || gid == getgid())
        return true;
    if (!st.groups_loaded) {
        st.group_count = 0;
        st.groups.reset(pw_supplementary_gids_alloc_or_die(&st.group_count, nullptr));
        st.groups_loaded = true;
    }
    for (int i = 0; i < st.group_count; i++) {
        if (st.groups.get()[i] == gid)
            return true;
    }
    return false;
}

// -r, -w and -x from the mode bits (not access(2)); bit is 4, 2 or 1.
bool test_access(TestState &st, const struct stat &sb, unsigned bit)
{
    // Root may read and write whatever the mode says, but a file counts as executable only if at
    // least one of the three execute bits is set.
    if (geteuid() == 0) {
        if (bit != 1)
            return true;
        return (sb.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    }
    unsigned shift;
    // Exactly one class is consulted, the first that fits, so an owner without a bit is refused
    // even if group or others have it. For mode 0640 and a group member the shift is 3: 0640 >> 3
    // is 064, which has bit 4 (read) but not bit 2 (write).
    if (sb.st_uid == geteuid())
        shift = 6;
    else if (test_in_groups(st, sb.st_gid))
        shift = 3;
    else
        shift = 0;
    return ((sb.st_mode >> shift) & bit) != 0;
}

bool test_unary(TestState &st, TestOpCode code, const char *arg)
{
    // These operators take a string or a descriptor number, not a path, so they are settled before
    // any stat call.
    switch (code) {
    case OP_EMPTY_STRING:
        return arg[0] == '\0';
    case OP_NONEMPTY_STRING:
        return arg[0] != '\0';
    case OP_TERMINAL: {
        const int64_t fd = test_integer(arg);
        // The range is checked before the cast, so a number too large for int gives false instead
        // of being cut down to some other descriptor.
        return fd >= 0 && fd <= INT_MAX && isatty(int(fd));
    }
    default:
        break;
    }

    struct stat sb;
    // Only the symlink test looks at the link itself; the others follow it, so a dangling link
    // does not "exist". A failing call of either sort makes the test false, not an error.
    const int r = code == OP_SYMLINK ? lstat(arg, &sb) : stat(arg, &sb);
    if (r != 0)
        return false;
    switch (code) {
    case OP_READABLE: return test_access(st, sb, 4);
    case OP_WRITABLE: return test_access(st, sb, 2);
    case OP_EXECUTABLE: return test_access(st, sb, 1);
    case OP_EXISTS: return true;
    case OP_REGULAR: return S_ISREG(sb.st_mode);
    case OP_DIRECTORY: return S_ISDIR(sb.st_mode);
    case OP_CHAR_DEV: return S_ISCHR(sb.st_mode);
    case OP_BLOCK_DEV: return S_ISBLK(sb.st_mode);
    case OP_FIFO: return S_ISFIFO(sb.st_mode);
    case OP_SETUID: return (sb.st_mode & S_ISUID) != 0;
    case OP_SETGID: return (sb.st_mode & S_ISGID) != 0;
    case OP_STICKY: return (sb.st_mode & S_ISVTX) != 0;
    case OP_NONEMPTY_FILE: return sb.st_size > 0;
    case OP_SYMLINK: return S_ISLNK(sb.st_mode);
    case OP_OWNED_BY_EUID: return sb.st_uid == geteuid();
    case OP_GROUP_IS_EGID: return sb.st_gid == getegid();
    case OP_SOCKET: return S_ISSOCK(sb.st_mode);
    default: return false;
    }
}

// The pattern is an extended regular expression and is not anchored: a match anywhere in text is
// enough, unless the pattern itself uses ^ or $.
bool test_regex_match(const char *text, const char *pattern)
{
    regex_t re;
    if (char *error = re_compile_error_text(&re, pattern, REG_EXTENDED | REG_NOSUB)) {
        free(error);
        throw TestError{};  // status 2 without a message
    }
    const bool match = regexec(&re, text, 0, nullptr, 0) == 0;
    regfree(&re);
    return match;
}

bool test_binary(TestState &st, const char *left, TestOpCode code, const char *right)
{
    switch (code) {
    case OP_STR_EQ:
    case OP_STR_NE: {
        // Inside "[[" the right side is the pattern and the left the text, so swapping the
        // operands changes the result. With no flags set, "*" also matches slashes and a leading
        // period.
        const bool equal = st.bracket_mode ? fnmatch(right, left, 0) == 0
                                           : strcmp(left, right) == 0;
        // One comparison serves both operators: for OP_STR_NE the right-hand side is false, which
        // inverts equal.
        return equal == (code == OP_STR_EQ);
    }
    case OP_STR_LT: return strcmp(left, right) < 0;
    case OP_STR_GT: return strcmp(left, right) > 0;
    case OP_REGEX: return test_regex_match(left, right);
    case OP_NEWER:
    case OP_OLDER:
    case OP_SAME_FILE: {
        struct stat a, b;
        // If either file cannot be examined, all three operators are false.
        if (stat(left, &a) != 0 || stat(right, &b) != 0)
            return false;
        if (code == OP_SAME_FILE)
            return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        // Times are compared in whole seconds, so two files changed within the same second are
        // neither newer nor older than each other.
        return code == OP_NEWER ? a.st_mtime > b.st_mtime : a.st_mtime < b.st_mtime;
    }
    default:
        break;
    }
    // What remains are the integer operators. Both operands are converted before comparing, so a
    // bad number on either side is an error, and the left one is reported first.
    const int64_t l = test_integer(left);
    const int64_t r = test_integer(right);
    switch (code) {
    case OP_INT_EQ: return l == r;
    case OP_INT_NE: return l != r;
    case OP_INT_GE: return l >= r;
    case OP_INT_GT: return l > r;
    case OP_INT_LE: return l <= r;
    default: return l < r;  // OP_INT_LT
    }
}

// Declared ahead because test_primary calls it for the inside of parentheses, while it reaches
// test_primary through test_and_expression.
bool test_or_expression(TestState &st);

bool test_next_is(const TestState &st, TestOpCode code)
{
    // The end must be checked by position: in the bracket forms *st.end is the closing bracket,
    // not a null pointer.
    if (st.cursor == st.end)
        return false;
    const TestOperator *op = test_find_operator(st, *st.cursor);
    return op && op->code == code;
}

// Reads one operand or test and leaves the cursor just past it. The cases are tried in order:
// parenthesis, binary, unary, plain string. Binary before unary lets "-f = x" compare the string
// "-f" with "x".
bool test_primary(TestState &st)
{
    if (st.cursor == st.end)
        test_error(nullptr, "argument expected");
    // "!" negates the primary after it; a "!" with nothing after it is a
    // non-empty string.  Counted, not recursed, so no chain is too long.
    bool negate = false;
    while (st.end - st.cursor >= 2 && test_next_is(st, OP_NOT)) {
        negate = !negate;
        st.cursor++;
    }
    const char *token = *st.cursor;
    const TestOperator *op = test_find_operator(st, token);

    bool result;
    if (op && op->code == OP_OPEN) {
        // Each level recurses through three functions, so the limit bounds stack use. The depth
        // drops again at the closing parenthesis, so groups side by side do not add up.
        if (++st.depth > NESTING_MAX)
            test_error(nullptr, "expression nested too deeply");
        st.cursor++;
        result = test_or_expression(st);
        // Also false when the tokens have run out; then there is no token to name in the message.
        if (!test_next_is(st, OP_CLOSE))
            test_error(st.cursor == st.end ? nullptr : *st.cursor, "closing paren expected");
        st.cursor++;
        st.depth--;
    } else if (st.end - st.cursor >= 3 && test_is_kind(st, st.cursor[1], TK_BINARY)) {
        const TestOperator *binary = test_find_operator(st, st.cursor[1]);
        result = test_binary(st, token, binary->code, st.cursor[2]);
        st.cursor += 3;
    } else if (op && op->kind == TK_UNARY && st.end - st.cursor >= 2) {
        result = test_unary(st, op->code, st.cursor[1]);
        st.cursor += 2;
    } else {
        // A lone operator name lands here too, so "-f" with nothing after it is just a non-empty
        // string and true.
        result = token[0] != '\0';
        st.cursor++;
    }
    return result != negate;
}

// Both sides of -a and -o are always evaluated, so an error anywhere in the
// expression counts.
bool test_and_expression(TestState &st)
{
    bool result = test_primary(st);
    while (test_next_is(st, OP_AND)) {
        st.cursor++;
        // The right side is read into its own variable first, because "result && test_primary(st)"
        // would skip the call when result is false and leave the cursor in front of unread tokens.
        const bool right = test_primary(st);
        result = result && right;
    }
    return result;
}

// Each side is a whole AND chain, so AND binds tighter: "a -o b -a c" is read as a or (b and c).
bool test_or_expression(TestState &st)
{
    bool result = test_and_expression(st);
    while (test_next_is(st, OP_OR)) {
        st.cursor++;
        const bool right = test_and_expression(st);
        result = result || right;
    }
    return result;
}

// The POSIX rules for one to four arguments, then the full grammar.
bool test_evaluate(TestState &st)
{
    // The loop narrows local copies, leaving st.cursor and st.end untouched for the full grammar
    // below.
    char **args = st.cursor;
    char **end = st.end;
    bool negate = false;
    for (;;) {
        const ptrdiff_t n = end - args;
        if (n == 0)
            return false;
        if (n == 1)
            return (args[0][0] != '\0') != negate;
        // Tested before the "!" case, so "! = x" compares the string "!" with "x". With four
        // arguments, "! a = b" first loses its "!" and then arrives here with negate set.
        if (n == 3 && test_is_kind(st, args[1], TK_BINARY)) {
            const TestOperator *op = test_find_operator(st, args[1]);
            return test_binary(st, args[0], op->code, args[2]) != negate;
        }
        // Strips the outer pair and decides again on the two arguments inside: "( ! x )" becomes
        // "! x", then "x" with negate set.
        if (n == 4 && strcmp(args[0], "(") == 0 && strcmp(args[3], ")") == 0) {
            args++;
            end = args + 2;
            continue;
        }
        if (strcmp(args[0], "!") == 0) {
            args++;
            negate = !negate;
            continue;
        }
        break;
    }

    // The grammar reads every "!" (and parenthesis) itself, so it starts
    // over from the first argument and this loop's negation is dropped.
    const bool result = test_or_expression(st);
    // Tokens left over mean the expression ended early: for "a b" the grammar takes "a" and stops,
    // and "b" is reported.
    if (st.cursor != st.end)
        test_error(*st.cursor, "unknown operand");
    return result;
}

}  // namespace

// Returns 0 for true, 1 for false and 2 for an error. argv must end with a null pointer, as the
// arguments are counted here.
int test_applet(int, char **argv)
{
    int argc = 0;
    while (argv[argc])
        argc++;
    if (argc == 0)
        return 2;

    // Value-initialised, so each call starts outside bracket mode, at depth 0 and with no groups
    // loaded.
    TestState st{};
    st.cursor = argv + 1;
    st.end = argv + argc;

    // The mode comes from the last path component, so a name given with directories works the
    // same.
    const char *name = path_after_last_slash(argv[0]);
    if (name[0] == '[') {
        const char *last = argv[argc - 1];
        if (name[1] == '[') {
            if (strcmp(last, "]]") != 0) {
                msg_print_error_text("missing ]]");
                return 2;
            }
            st.bracket_mode = true;
        } else if (strcmp(last, "]") != 0) {
            msg_print_error_text("missing ]");
            return 2;
        }
        // The closing bracket is no token (and "[" alone never gets here).
        st.end--;
    }

    // st lives outside the try block, so its group list is freed on return whether or not an error
    // was thrown.
    try {
        return test_evaluate(st) ? 0 : 1;
    } catch (const TestError &) {
        return 2;
    }
}
