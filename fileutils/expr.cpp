// expr: evaluate an expression given as separate arguments, print its
// value, and exit 1 when the value is null (0 or empty), else 0.  Errors
// exit 2.
#include <regex.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "messages.h"
#include "misc.h"
#include "strutil.h"

namespace {

// Parses and evaluates in one pass, with one function per precedence level from expr_or down to
// expr_primary. Each level reads its operands from the next tighter one and folds them left to
// right into an ExprValue. They share one ExprParser, whose token pointer moves along the
// null-terminated argument vector. A value stays the integer or string it was made as until an
// operator needs the other form. Nothing is short-circuited: both sides of | and & are evaluated,
// so an error in the unused side still ends the run.
struct ExprValue {
    enum Kind { INTEGER, STRING } kind;
    int64_t number;
    std::string text;
};

struct ExprParser {
    char **token;  // the next argument
    // Calls of expr_primary now open; it raises the count on entry and lowers it before returning.
    unsigned depth;
};

ExprValue expr_integer(int64_t n) { return {ExprValue::INTEGER, n, {}}; }
ExprValue expr_string(std::string s) { return {ExprValue::STRING, 0, std::move(s)}; }

[[noreturn]] void expr_syntax_error() { msg_die_text("syntax error"); }
[[noreturn]] void expr_overflow() { msg_die_text("integer overflow"); }

enum ExprNumberKind { EXPR_NOT_NUMBER, EXPR_NUMBER, EXPR_OUT_OF_RANGE };

// Reads text as a whole decimal integer: leading blanks and a sign, then
// digits and nothing after them.  A number beyond 64 bits is no integer.
ExprNumberKind expr_text_to_integer(const char *text, int64_t *out)
{
    char *end;
    // strtoll sets errno only on failure, so an old ERANGE left here would be taken for this
    // number's.
    errno = 0;
    const long long n = strtoll(text, &end, 10);
    // Tested before the range, so a huge number followed by a letter is plain text, not an
    // overflow. Empty text ends here too.
    if (end == text || *end)
        return EXPR_NOT_NUMBER;
    if (errno == ERANGE)
        return EXPR_OUT_OF_RANGE;
    *out = n;
    return EXPR_NUMBER;
}

ExprNumberKind expr_as_integer(const ExprValue &v, int64_t *out)
{
    if (v.kind == ExprValue::INTEGER) {
        *out = v.number;
        return EXPR_NUMBER;
    }
    return expr_text_to_integer(v.text.c_str(), out);
}

std::string expr_as_text(const ExprValue &v)
{
    if (v.kind == ExprValue::STRING)
        return v.text;
    // The longest value, -9223372036854775808, takes 20 characters and the terminator.
    char buffer[24];
    snprintf(buffer, sizeof buffer, "%" PRId64, v.number);
    return buffer;
}

bool expr_is_null(const ExprValue &v)
{
    if (v.kind == ExprValue::INTEGER)
        return v.number == 0;
    // Only the exact text 0 is null: a word 00 is not, though arithmetic reads it as zero.
    return v.text.empty() || v.text == "0";
}

// The integer an arithmetic operator needs.
int64_t expr_operand(const ExprValue &v)
{
    int64_t n = 0;
    switch (expr_as_integer(v, &n)) {
    case EXPR_NUMBER: return n;
    case EXPR_OUT_OF_RANGE: expr_overflow();
    default: msg_die_text("non-numeric argument");
    }
}

int64_t expr_arithmetic(const char *op, int64_t a, int64_t b)
{
    int64_t r;
    // The callers have already matched op as a whole word, so its first character is enough.
    // Division and remainder leave the switch to share the zero check.
    switch (op[0]) {
    case '+':
        if (__builtin_add_overflow(a, b, &r))
            expr_overflow();
        return r;
    case '-':
        if (__builtin_sub_overflow(a, b, &r))
            expr_overflow();
        return r;
    case '*':
        if (__builtin_mul_overflow(a, b, &r))
            expr_overflow();
        return r;
    default:
        break;
    }
    if (b == 0)
        msg_die_text("division by zero");
    if (b == -1) {
        // The one quotient that does not fit; its remainder is 0.
        if (op[0] == '%')
            return 0;
        if (a == INT64_MIN)
            expr_overflow();
        return -a;
    }
    // Both truncate toward zero: -7 / 2 is -3 and -7 % 2 is -1.
    return op[0] == '/' ? a / b : a % b;
}

// S : RE, anchored at the start of S.
ExprValue expr_match(const ExprValue &subject, const ExprValue &pattern)
{
    const std::string text = expr_as_text(subject);
    const std::string re = expr_as_text(pattern);
    if (re[0] == '^')
        msg_print_error("warning: '%s': using '^' as the first character\n"
                        "of a basic regular expression is not portable; it is ignored",
                        re.c_str());
    regex_t compiled;
    re_compile_or_die(&compiled, re.c_str(), 0);
    regmatch_t match[2];
    const bool has_group = compiled.re_nsub > 0;
    // regexec finds the leftmost match anywhere in the text, so the offset check does the
    // anchoring: abc : b matches at 1 and is refused.
    const bool matched = regexec(&compiled, text.c_str(), 2, match, 0) == 0 && match[0].rm_so == 0;
    regfree(&compiled);
    if (!matched)
        return has_group ? expr_string("") : expr_integer(0);
    // A group that took no part in the match has offset -1, and the length is returned instead: ac
    // against a\(b\)* gives 1.
    if (has_group && match[1].rm_so >= 0)
        return expr_string(text.substr(size_t(match[1].rm_so),
                                       size_t(match[1].rm_eo - match[1].rm_so)));
    return expr_integer(match[0].rm_eo);
}

ExprValue expr_or(ExprParser &p);

bool expr_at(const ExprParser &p, const char *word)
{
    // The null check keeps strcmp off the end of the arguments.
    return *p.token && strcmp(*p.token, word) == 0;
}

ExprValue expr_primary(ExprParser &p)
{
    const char *word = *p.token;
    if (!word || strcmp(word, ")") == 0)
        expr_syntax_error();
    // Bounds the recursion, which grows with parentheses and also with chained keywords such as
    // length length x.
    if (++p.depth > NESTING_MAX)
        msg_die_text("expression nested too deeply");
    p.token++;
    ExprValue result;
    if (strcmp(word, "(") == 0) {
        result = expr_or(p);
        if (!expr_at(p, ")"))
            expr_syntax_error();
        p.token++;
    } else if (strcmp(word, "quote") == 0) {
        // The next argument is taken as it stands, even if it is a parenthesis or a keyword.
        if (!*p.token)
            expr_syntax_error();
        result = expr_string(*p.token++);
    } else if (strcmp(word, "length") == 0) {
        // Keywords take primaries as operands, so length abc + 1 is 3 + 1. The size is in bytes.
        result = expr_integer(int64_t(expr_as_text(expr_primary(p)).size()));
    } else if (strcmp(word, "match") == 0) {
        // Read in a statement of its own because C++ does not fix the order in which call
        // arguments are evaluated.
        const ExprValue subject = expr_primary(p);
        result = expr_match(subject, expr_primary(p));
    } else if (strcmp(word, "index") == 0) {
        const std::string text = expr_as_text(expr_primary(p));
        const std::string chars = expr_as_text(expr_primary(p));
        const size_t at = text.find_first_of(chars);
        result = expr_integer(at == std::string::npos ? 0 : int64_t(at) + 1);
    } else if (strcmp(word, "substr") == 0) {
        const std::string text = expr_as_text(expr_primary(p));
        const ExprValue position = expr_primary(p);
        const ExprValue length = expr_primary(p);
        int64_t pos, len;
        // A bad position or length gives an empty string, not an error. Checking pos < 1 first
        // keeps a negative number from turning huge in the unsigned comparison.
        if (expr_as_integer(position, &pos) != EXPR_NUMBER ||
            expr_as_integer(length, &len) != EXPR_NUMBER || pos < 1 ||
            uint64_t(pos) > text.size() || len < 1)
            result = expr_string("");
        else
            result = expr_string(text.substr(size_t(pos - 1), uint64_t(len) < text.size()
                                                                  ? size_t(len)
                                                                  : text.size()));
    } else {
        // Operators land here too when they stand where an operand is due, so a lone + is a
        // string.
        result = expr_string(word);
    }
    p.depth--;
    return result;
}

ExprValue expr_match_level(ExprParser &p)
{
    ExprValue left = expr_primary(p);
    while (expr_at(p, ":")) {
        p.token++;
        left = expr_match(left, expr_primary(p));
    }
    return left;
}

ExprValue expr_product(ExprParser &p)
{
    ExprValue left = expr_match_level(p);
    while (expr_at(p, "*") || expr_at(p, "/") || expr_at(p, "%")) {
        const char *op = *p.token++;
        const ExprValue right = expr_match_level(p);
        // Operands are converted only when an operator is applied, so a single non-numeric word
        // passes through unchanged.
        left = expr_integer(expr_arithmetic(op, expr_operand(left), expr_operand(right)));
    }
    return left;
}

ExprValue expr_sum(ExprParser &p)
{
    ExprValue left = expr_product(p);
    while (expr_at(p, "+") || expr_at(p, "-")) {
        const char *op = *p.token++;
        const ExprValue right = expr_product(p);
        // Folding into left makes 10 - 4 - 3 equal 3.
        left = expr_integer(expr_arithmetic(op, expr_operand(left), expr_operand(right)));
    }
    return left;
}

// The comparison operators, in the order of their results below.
constexpr char EXPR_COMPARISONS[] = "<\0<=\0=\0==\0!=\0>=\0>\0";

// Only the sign of order counts, since strcmp may return any magnitude.
bool expr_compare(int which, int order)
{
    switch (which) {
    case 0: return order < 0;
    case 1: return order <= 0;
    case 2:
    case 3: return order == 0;
    case 4: return order != 0;
    case 5: return order >= 0;
    default: return order > 0;
    }
}

ExprValue expr_comparison(ExprParser &p)
{
    ExprValue left = expr_sum(p);
    int which;
    while (*p.token && (which = str_index_in_list(EXPR_COMPARISONS, *p.token)) >= 0) {
        p.token++;
        const ExprValue right = expr_sum(p);
        int64_t a, b;
        int order;
        // Unless both sides fit 64-bit integers, they are compared as text: 10 < 9 is 0, but 10 <
        // 9a is 1.
        if (expr_as_integer(left, &a) == EXPR_NUMBER && expr_as_integer(right, &b) == EXPR_NUMBER)
            order = a < b ? -1 : a > b;
        else
            order = strcmp(expr_as_text(left).c_str(), expr_as_text(right).c_str());
        // The 0 or 1 becomes the next left side, so 3 > 2 > 1 ends as 1 > 1, which is 0.
        left = expr_integer(expr_compare(which, order));
    }
    return left;
}

ExprValue expr_and(ExprParser &p)
{
    ExprValue left = expr_comparison(p);
    while (expr_at(p, "&")) {
        p.token++;
        const ExprValue right = expr_comparison(p);
        // With neither side null, left keeps its own value: 5 & 7 gives 5.
        if (expr_is_null(left) || expr_is_null(right))
            left = expr_integer(0);
    }
    return left;
}

ExprValue expr_or(ExprParser &p)
{
    ExprValue left = expr_and(p);
    while (expr_at(p, "|")) {
        p.token++;
        ExprValue right = expr_and(p);
        // The right side is taken even when it is null itself.
        if (expr_is_null(left))
            left = std::move(right);
    }
    return left;
}

}  // namespace

int expr_applet(int /*argc*/, char **argv)
{
    // Set before anything can fail, as status 1 already means a null result.
    g_rt.exit_code = 2;
    if (!argv[1])
        msg_die_text("too few arguments");
    ExprParser parser{argv + 1, 0};
    const ExprValue result = expr_or(parser);
    // Leftover words, such as a second operand or a stray closing parenthesis, are an error, and
    // nothing has been printed yet.
    if (*parser.token)
        expr_syntax_error();
    if (result.kind == ExprValue::INTEGER)
        printf("%" PRId64 "\n", result.number);
    else
        printf("%s\n", result.text.c_str());
    msg_flush_stdout_exit(expr_is_null(result) ? 1 : 0);
}
