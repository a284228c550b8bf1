// bc's lexer and parser: program text into the interpreter's bytecode,
// with the checks of POSIX mode (-s refuses, -w warns).
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "calc.h"

// Turns bc program text into bytecode in one pass, without a syntax tree. bc_parse_statement
// handles one statement per call: lex moves the token fields of the shared BcParser along the
// text, statement picks the construct from the current token, and expression appends instructions
// to p.func's code as operators are resolved. Forward jumps get a placeholder that is patched once
// the target is reached. Text that ends inside a statement raises CalcNeedMore while p.more is
// set, and an error otherwise. bc_parse_read_expression runs the same code on read() input with a
// separate BcParser.
const char bc_limits_text[] =
    "BC_BASE_MAX     = 999\n"
    "BC_DIM_MAX      = 2147483647\n"
    "BC_SCALE_MAX    = 4294967295\n"
    "BC_STRING_MAX   = 4294967294\n"
    "MAX Exponent    = 999999999\n"
    "Number of vars  = 999999999\n";

namespace {

// 20 keywords of 8 bytes each ("continue" fills its slot).
const char keyword_table[] =
    "auto\0\0\0\0break\0\0\0continue"
    "define\0\0else\0\0\0\0for\0\0\0\0\0"
    "halt\0\0\0\0ibase\0\0\0obase\0\0\0"
    "if\0\0\0\0\0\0last\0\0\0\0length\0\0"
    "limits\0\0print\0\0\0quit\0\0\0\0"
    "read\0\0\0\0return\0\0scale\0\0\0"
    "sqrt\0\0\0\0while\0\0\0";
// Bit i set: keyword i is POSIX.
constexpr uint32_t posix_keywords = 0xfffff & ~((1u << 2) | (1u << 4) | (1u << 6) |
                                                (1u << 10) | (1u << 12) | (1u << 13) |
                                                (1u << 15));

// Operator tokens 7..31: low 4 bits the level (smaller binds tighter),
// 0x10 left-associative.
constexpr uint8_t op_table[] = {
    0x01,                                // unary minus
    0x16, 0x16, 0x16, 0x16, 0x16, 0x16,  // == <= >= != < >
    0x02,                                // ^
    0x13, 0x13, 0x13,                    // * / %
    0x14, 0x14,                          // + -
    0x01,                                // !
    0x17, 0x17,                          // || &&
    0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05,  // assignments
    0x00, 0x00,                          // ++ --
};
// Valid only for T_NEG up to T_DEC, the tokens op_table covers. T_LPAREN also sits on the operator
// stack, so it has to be ruled out before this is called.
inline unsigned op_level(uint8_t t) { return op_table[t - T_NEG] & 0x0f; }
// Settles ties in level: in 8-3-2 the second minus makes the first one apply, giving (8-3)-2,
// while in 2^3^2 the first ^ keeps waiting, giving 2^(3^2).
inline bool op_left(uint8_t t) { return op_table[t - T_NEG] & 0x10; }
inline bool is_assignment(uint8_t t) { return t >= T_POW_ASSIGN && t <= T_ASSIGN; }
inline bool is_comparison(uint8_t t) { return t >= T_EQ && t <= T_GT; }
// T_NEG and T_NOT are left out because they are prefix operators, which expression stacks while it
// still waits for an operand.
inline bool is_binary(uint8_t t)
{
    return (t >= T_EQ && t <= T_SUB) || t == T_OR || t == T_AND || is_assignment(t);
}

// Thrown instead of a message while parsing read() input.
struct ReadRefused {};

// Position, nesting depth and loop stacks live in the BcParser, so a fresh Parse for the next
// statement carries on where the last one stopped. read_mode silences the POSIX checks, refuses a
// nested read() and turns errors into ReadRefused.
struct Parse {
    CalcState &st;
    BcParser &p;
    bool read_mode;
    std::string num_text;  // a number with backslash-newlines taken out

    Parse(CalcState &state, BcParser &parser, bool read = false)
        : st(state), p(parser), read_mode(read) {}

    // Looked up through p.func on each use because function_definition swaps p.func. A reference
    // kept across that swap would write into the wrong function.
    std::string &code() { return p.func->code.bytes; }

    [[noreturn]] void error(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (read_mode)
            throw ReadRefused{};
        // The line where the current token began; p.line may already be further on, for example
        // after a string that spans several lines.
        st.line = p.tok_line;
        char buf[256];
        va_list ap;
        va_start(ap, format);
        vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        // The text goes in as an argument, not as the format, because it can quote program text
        // containing a % sign.
        calc_error("%s", buf);
    }

    // The end of the text inside a statement: wait for more, or fail.
    void at_end(const char *what)
    {
        // Both ways out throw, so callers never continue past this call even though it isn't
        // marked noreturn.
        if (p.more)
            throw CalcNeedMore{};
        error("%s", what);
    }

    void posix(bool required, const char *format, ...) __attribute__((format(printf, 3, 4)))
    {
        if (p.posix_off || read_mode || !(st.flags & (CALC_OPT_S | CALC_OPT_W)))
            return;
        char buf[256];
        va_list ap;
        va_start(ap, format);
        vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        const char *lead = required ? "POSIX requires " : "POSIX does not allow ";
        // With both options set, -s wins and the construct is refused rather than warned about.
        if (st.flags & CALC_OPT_S)
            error("%s%s", lead, buf);
        // The leading \1 byte marks the entry as a warning, setting it apart from the plain limits
        // text that goes into the same queue.
        p.pending.push_back(std::string("\1") + lead + buf);
    }

    // The rest of the current line from the current token, for messages.
    std::string_view rest_of_line()
    {
        std::string_view r = p.text.substr(p.tok_pos);
        size_t nl = r.find('\n');
        return nl == std::string_view::npos ? r : r.substr(0, nl);
    }

    [[noreturn]] void bad_token()
    {
        // At the end of the text there is no token to quote, and the statement may simply go on in
        // the next input.
        if (p.tok == T_EOF)
            at_end("bad token");
        std::string_view r = rest_of_line();
        error("bad token at '%.*s'", int(r.size()), r.data());
    }

    void next();
    void lex();
    size_t closing(size_t from, std::string_view close, const char *unterminated);
    void expect(uint8_t t, const char *what)
    {
        if (p.tok != t) {
            if (p.tok == T_EOF)
                at_end(what);
            error("%s", what);
        }
        next();
    }

    // Bytecode.
    void emit(uint8_t b) { code() += char(b); }
    // Indexes written here are final. Jump targets use the fixed form instead, so that they can be
    // filled in later without moving the code behind them.
    void emit_index(uint32_t v) { calc_emit_index(code(), v); }
    size_t emit_jump(uint8_t op)
    {
        // Returns the position of the target, not of the opcode; patch_here expects exactly that
        // position.
        emit(op);
        size_t at = code().size();
        calc_emit_fixed_index(code(), 0);
        return at;
    }
    // Makes the jump land on whatever instruction is emitted next, so it has to be called before
    // that instruction is written.
    void patch_here(size_t at) { calc_patch_fixed_index(code(), at, uint32_t(code().size())); }
    void emit_jump_to(uint8_t op, size_t target)
    {
        emit(op);
        calc_emit_fixed_index(code(), uint32_t(target));
    }

    struct ExprInfo {
        bool assign = false;
    };
    // EX_CONDITION applies the POSIX rule for if and loop conditions; EX_ARGUMENT lets the whole
    // expression be an array such as a[].
    enum : unsigned { EX_CONDITION = 1, EX_ARGUMENT = 2 };
    ExprInfo expression(unsigned flags);
    void name_operand(unsigned flags, bool first, struct Operand &out);
    void statement(bool top);
    void statements_to_brace();
    void body_after(const char *keyword);
    void function_definition();
    void enter()
    {
        // Bounds the recursion, and so the C++ stack. Callers lower depth themselves on the normal
        // path; after a throw it stays raised until bc_parse_statement resets it to 0.
        if (++p.depth > CALC_MAX_PARSE_DEPTH)
            error("nesting too deep");
    }
};

// What expression remembers about a value whose code is already emitted. A default Operand is a
// plain value that can't be assigned to, which is what operators, calls and parentheses leave
// behind.
struct Operand {
    uint8_t load = 0;   // the load instruction at pos when it may be assigned
    // An offset, not a pointer, since the code string may move as it grows.
    size_t pos = 0;
    // Set when the last operator applied was an assignment; statement uses it to decide whether
    // the value is printed.
    bool assign = false;
    bool array = false;
};

// Where the text from `from` is closed by `close`, counting its lines.
size_t Parse::closing(size_t from, std::string_view close, const char *unterminated)
{
    // Leaves p.pos alone and counts lines only once the end is found; the caller moves the
    // position past the closing text.
    const size_t end = p.text.find(close, from);
    if (end == std::string_view::npos) {
        if (p.more)
            throw CalcNeedMore{};
        error("%s", unterminated);
    }
    for (size_t i = from; i < end; i++) {
        if (p.text[i] == '\n')
            p.line++;
    }
    return end;
}

void Parse::lex()
{
    const std::string_view t = p.text;
    for (;;) {
        // Set again on each turn of the loop, so blanks and comments before a token don't count as
        // part of it.
        p.tok_pos = p.pos;
        p.tok_line = p.line;
        if (p.pos >= t.size()) {
            p.tok = T_EOF;
            p.tok_text = {};
            return;
        }
        // Unsigned, so that bytes above 127 compare as greater than 126 and are refused instead of
        // turning negative.
        const unsigned char c = uint8_t(t[p.pos]);
        if (c == 0)
            error("NUL character");
        if ((c < 32 && c != '\t' && c != '\n' && (c < 11 || c > 13)) || c > 126)
            error("illegal character 0x%02x", c);
        if (c == ' ' || c == '\t' || (c >= 11 && c <= 13)) {
            p.pos++;
            continue;
        }
        // Joins the two lines without producing a newline token, so the statement goes on. A
        // backslash before anything else falls through to the bad character error.
        if (c == '\\' && p.pos + 1 < t.size() && t[p.pos + 1] == '\n') {
            p.pos += 2;
            p.line++;
            if (p.pos == t.size() && p.more)
                throw CalcNeedMore{};  // the line goes on in the next one
            continue;
        }
        if (c == '\n') {
            p.pos++;
            p.tok = T_NEWLINE;
            p.tok_text = t.substr(p.tok_pos, 1);
            p.line++;
            return;
        }
        if (c == '"') {
            // The text between the quotes is kept as it stands, newlines and backslashes included;
            // a backslash doesn't stop a quote from ending the string.
            const size_t end = closing(p.pos + 1, "\"", "unterminated string");
            p.tok = T_STRING;
            p.tok_text = t.substr(p.pos + 1, end - p.pos - 1);
            p.pos = end + 1;
            return;
        }
        if (c == '/' && p.pos + 1 < t.size() && t[p.pos + 1] == '*') {
            p.pos = closing(p.pos + 2, "*/", "unterminated comment") + 2;
            continue;
        }
        if (c == '#') {
            posix(false, "'#' script comments");
            // Stops at the newline without consuming it, so a statement followed by a comment
            // still gets its terminator.
            size_t end = t.find('\n', p.pos);
            p.pos = end == std::string_view::npos ? t.size() : end;
            continue;
        }
        // Only 0 to 9 count here: .5 is a number, while a lone dot, or one before a letter as in
        // .A, becomes T_LAST.
        const bool digit_follows = p.pos + 1 < t.size() && t[p.pos + 1] >= '0' && t[p.pos + 1] <= '9';
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c == '.' && digit_follows)) {
            size_t i = p.pos;
            bool dot = false, continued = false;
            for (;;) {
                if (i >= t.size())
                    break;
                const char d = t[i];
                if ((d >= '0' && d <= '9') || (d >= 'A' && d <= 'Z')) {
                    // Letters are accepted whatever the input base, since only the text is stored
                    // here.
                    i++;
                } else if (d == '.' && !dot) {
                    // A second dot ends the number: 1.2.3 gives 1.2 and then .3 as a separate
                    // token, which the parser refuses because no operator stands between them.
                    dot = true;
                    i++;
                } else if (d == '\\' && i + 1 < t.size() && t[i + 1] == '\n') {
                    continued = true;
                    i += 2;
                    p.line++;
                    if (i == t.size() && p.more)
                        throw CalcNeedMore{};
                } else {
                    break;
                }
            }
            p.tok = T_NUMBER;
            p.tok_text = t.substr(p.pos, i - p.pos);
            if (continued) {
                num_text.clear();
                for (size_t j = p.pos; j < i; j++) {
                    // Together with the loop's own step this skips both the backslash and the
                    // newline.
                    if (t[j] == '\\')
                        j++;
                    else
                        num_text += t[j];
                }
                // This view lasts only until the next continued number reuses num_text, so the
                // text must be copied before next() is called.
                p.tok_text = num_text;
            }
            p.pos = i;
            return;
        }
        if (c == '.') {
            posix(false, "'.' as 'last'");
            p.pos++;
            p.tok = T_LAST;
            p.tok_text = t.substr(p.tok_pos, 1);
            return;
        }
        if (c >= 'a' && c <= 'z') {
            size_t i = p.pos;
            while (i < t.size() && ((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= '0' && t[i] <= '9') ||
                                    t[i] == '_'))
                i++;
            p.tok_text = t.substr(p.pos, i - p.pos);
            p.pos = i;
            // No keyword is longer than 8 characters, so longer words go straight to being names.
            if (p.tok_text.size() <= 8) {
                for (unsigned k = 0; k < 20; k++) {
                    const char *kw = keyword_table + 8 * k;
                    // Bounded at 8 because "continue" fills its slot and has no terminator there;
                    // the %.8s below has the same reason.
                    if (strnlen(kw, 8) == p.tok_text.size() &&
                        memcmp(kw, p.tok_text.data(), p.tok_text.size()) == 0) {
                        if (!(posix_keywords & (1u << k)))
                            posix(false, "the '%.8s' keyword", kw);
                        // The order of keyword_table must match the token values from T_KEYWORD
                        // upwards.
                        p.tok = uint8_t(T_KEYWORD + k);
                        return;
                    }
                }
            }
            // Here "void" is a modifier and not a long name; function_definition makes its own
            // POSIX check for it.
            const bool void_word = p.prev_tok == T_DEFINE && p.tok_text == "void";
            // Repeats the tests of posix() because this message doesn't begin with either of that
            // function's lead texts.
            if (p.tok_text.size() > 1 && !void_word && !p.posix_off && !read_mode &&
                (st.flags & (CALC_OPT_S | CALC_OPT_W))) {
                char buf[320];
                snprintf(buf, sizeof buf,
                         "POSIX only allows one character names; this is bad: '%.*s'",
                         int(std::min<size_t>(p.tok_text.size(), 200)), p.tok_text.data());
                if (st.flags & CALC_OPT_S)
                    error("%s", buf);
                p.pending.push_back(std::string("\1") + buf);
            }
            p.tok = T_NAME;
            return;
        }
        // Two-character operators are matched first, so a--1 is read as a, -- and 1, not as two
        // minus signs.
        p.pos++;
        const char n = p.pos < t.size() ? t[p.pos] : '\0';
        auto two = [&](char second, uint8_t with, uint8_t without) {
            if (n == second) {
                p.pos++;
                p.tok = with;
            } else {
                p.tok = without;
            }
        };
        switch (c) {
        case '&':
        case '|':
            // A single & or | is no operator in bc, so only the doubled form gets through.
            if (n != char(c))
                error("bad character '%c'", c);
            p.pos++;
            p.tok = c == '&' ? T_AND : T_OR;
            posix(false, "boolean operators; this is bad: '%c%c'", c, c);
            break;
        case '!':
            two('=', T_NE, T_NOT);
            if (p.tok == T_NOT)
                posix(false, "boolean operators; this is bad: '!'");
            break;
        case '=': two('=', T_EQ, T_ASSIGN); break;
        case '<': two('=', T_LE, T_LT); break;
        case '>': two('=', T_GE, T_GT); break;
        case '^': two('=', T_POW_ASSIGN, T_POW); break;
        case '*': two('=', T_MUL_ASSIGN, T_MUL); break;
        case '/': two('=', T_DIV_ASSIGN, T_DIV); break;
        case '%': two('=', T_MOD_ASSIGN, T_MOD); break;
        case '+':
            if (n == '+') {
                p.pos++;
                p.tok = T_INC;
            } else {
                two('=', T_ADD_ASSIGN, T_ADD);
            }
            break;
        case '-':
            if (n == '-') {
                p.pos++;
                p.tok = T_DEC;
            } else {
                two('=', T_SUB_ASSIGN, T_SUB);
            }
            break;
        case '(': p.tok = T_LPAREN; break;
        case ')': p.tok = T_RPAREN; break;
        case '[': p.tok = T_LBRACKET; break;
        case ']': p.tok = T_RBRACKET; break;
        case ',': p.tok = T_COMMA; break;
        case ';': p.tok = T_SEMICOLON; break;
        case '{': p.tok = T_LBRACE; break;
        case '}': p.tok = T_RBRACE; break;
        default:
            error("bad character '%c'", c);
        }
        p.tok_text = t.substr(p.tok_pos, p.pos - p.tok_pos);
        return;
    }
}

void Parse::next()
{
    p.prev_line = p.tok_line;
    p.prev_tok = p.tok;
    // Cleared while lex runs, so that if it throws, the half-set token isn't taken as ready and
    // bc_parse_statement would lex again.
    p.lexed = false;
    lex();
    p.lexed = true;
}

// Maps a load instruction to its reference form. Only the opcode byte differs, so callers
// overwrite it in place and the index after it stays where it is.
uint8_t ref_of(uint8_t load)
{
    switch (load) {
    case I_VAR: return I_REF_VAR;
    case I_ELEM: return I_REF_ELEM;
    case I_IBASE: return I_REF_IBASE;
    case I_OBASE: return I_REF_OBASE;
    case I_SCALE: return I_REF_SCALE;
    default: return I_REF_LAST;
    }
}

void Parse::name_operand(unsigned flags, bool first, Operand &out)
{
    // Copied because next() replaces tok_text.
    const std::string name(p.tok_text);
    next();
    if (p.tok == T_LPAREN) {
        next();
        uint32_t count = 0;
        if (p.tok != T_RPAREN) {
            for (;;) {
                enter();
                expression(EX_ARGUMENT);
                p.depth--;
                count++;
                if (p.tok != T_COMMA)
                    break;
                next();
            }
        }
        expect(T_RPAREN, "bad expression");
        emit(I_CALL);
        // Works for a function not yet defined, so recursion and calls to later definitions need
        // no declaration. The number of arguments isn't checked here.
        emit_index(bc_function_id(st, name));
        emit_index(count);
        return;
    }
    if (p.tok == T_LBRACKET) {
        next();
        const uint32_t id = st.array_names.lookup(name);
        // Only a bare a[] that opens an argument is a whole array. In f(1+a[]) the operator comes
        // first, so the empty brackets are parsed as a missing index and refused.
        if (p.tok == T_RBRACKET && (flags & EX_ARGUMENT) && first) {
            next();
            emit(I_ARRAY);
            emit_index(id);
            out.array = true;
            return;
        }
        enter();
        expression(0);
        p.depth--;
        expect(T_RBRACKET, "bad expression");
        out.load = I_ELEM;
        // Taken after the index expression, whose code comes first, so that pos names the I_ELEM
        // byte itself.
        out.pos = code().size();
        emit(I_ELEM);
        emit_index(id);
        return;
    }
    out.load = I_VAR;
    out.pos = code().size();
    emit(I_VAR);
    emit_index(st.var_names.lookup(name));
}

// Operator precedence parsing with two stacks: operators waiting for their right side, and a note
// on each value already emitted. Operands are emitted at once, operators when something looser
// arrives or the expression ends. For 2+3*4 the * binds tighter, so + stays stacked and the order
// is 2, 3, 4, *, +. It stops at the first token it can't use and leaves the caller to judge that
// token.
Parse::ExprInfo Parse::expression(unsigned flags)
{
    struct OpEntry {
        uint8_t op;
        size_t jump;
    };
    std::vector<OpEntry> ops;
    std::vector<Operand> operands;
    unsigned comparisons = 0;
    bool want_operand = true;

    auto apply = [&]() {
        const OpEntry e = ops.back();
        ops.pop_back();
        const size_t need = (e.op == T_NEG || e.op == T_NOT) ? 1 : 2;
        if (operands.size() < need)
            error("bad expression");
        for (size_t i = 0; i < need; i++) {
            if (operands[operands.size() - 1 - i].array)
                error("bad expression");
        }
        if (e.op == T_AND || e.op == T_OR) {
            // The jump emitted after the left side lands behind I_TO_BOOL, skipping the right side
            // and its conversion.
            emit(I_TO_BOOL);
            patch_here(e.jump);
        } else {
            // Operator tokens double as instruction codes, so their values have to agree with the
            // interpreter's.
            emit(e.op);
        }
        if (need == 2)
            operands.pop_back();
        operands.back() = Operand{};
        operands.back().assign = is_assignment(e.op);
    };

    for (;;) {
        const uint8_t t = p.tok;
        if (want_operand) {
            Operand o;
            switch (t) {
            case T_NUMBER: {
                CalcConst c;
                // The text is stored unconverted, and copied before next() can change what
                // tok_text points to.
                c.text.assign(p.tok_text);
                p.func->code.consts.push_back(std::move(c));
                emit(I_NUM);
                emit_index(uint32_t(p.func->code.consts.size() - 1));
                next();
                break;
            }
            case T_NAME:
                // The test for empty stacks tells name_operand whether the name opens the
                // expression, the only place where a[] may stand.
                name_operand(flags, operands.empty() && ops.empty(), o);
                break;
            case T_IBASE:
            case T_OBASE:
            case T_LAST:
                o.load = t == T_IBASE ? I_IBASE : t == T_OBASE ? I_OBASE : I_LAST;
                o.pos = code().size();
                emit(o.load);
                next();
                break;
            case T_SCALE:
                next();
                // With a parenthesis this is the scale() function, whose result can't be assigned
                // to; without one it is the variable.
                if (p.tok == T_LPAREN) {
                    next();
                    enter();
                    expression(0);
                    p.depth--;
                    expect(T_RPAREN, "bad expression");
                    emit(I_SCALE_OF);
                } else {
                    o.load = I_SCALE;
                    o.pos = code().size();
                    emit(I_SCALE);
                }
                break;
            case T_LENGTH:
            case T_SQRT:
                next();
                expect(T_LPAREN, "bad expression");
                enter();
                expression(0);
                p.depth--;
                expect(T_RPAREN, "bad expression");
                emit(t == T_LENGTH ? I_LENGTH : I_SQRT);
                break;
            case T_READ:
                if (read_mode)
                    error("bad expression");
                next();
                expect(T_LPAREN, "bad expression");
                expect(T_RPAREN, "bad expression");
                emit(I_READ);
                break;
            case T_LPAREN:
            case T_SUB:
            case T_NOT:
                // Parentheses and prefix operators only grow this stack and don't recurse, so
                // enter() never sees them and they need a limit of their own.
                if (ops.size() >= CALC_MAX_PARSE_DEPTH * 64)
                    error("nesting too deep");
                ops.push_back({t == T_SUB ? uint8_t(T_NEG) : t, 0});
                next();
                continue;
            case T_INC:
            case T_DEC: {
                next();
                Operand target;
                if (p.tok == T_NAME) {
                    // The result goes into target and not into o, so the value of ++a can't itself
                    // be assigned to or take a postfix ++.
                    name_operand(0, false, target);
                } else if (p.tok == T_IBASE || p.tok == T_OBASE || p.tok == T_LAST ||
                           p.tok == T_SCALE) {
                    target.load = p.tok == T_IBASE   ? I_IBASE
                                  : p.tok == T_OBASE ? I_OBASE
                                  : p.tok == T_LAST  ? I_LAST
                                                     : I_SCALE;
                    target.pos = code().size();
                    emit(target.load);
                    next();
                } else if (p.tok == T_EOF) {
                    at_end("bad expression");
                }
                // Catches ++5 as well as ++f(1), since neither leaves a load instruction that
                // could become a reference.
                if (!target.load)
                    error("bad assignment: left side must be variable or array element");
                code()[target.pos] = char(ref_of(target.load));
                emit(t == T_INC ? I_PRE_INC : I_PRE_DEC);
                break;
            }
            case T_EOF:
                at_end("bad expression");
                [[fallthrough]];
            default:
                if (operands.empty() && ops.empty())
                    bad_token();
                error("bad expression");
            }
            if ((p.tok == T_INC || p.tok == T_DEC) && o.load) {
                // The load was emitted before the ++ was seen, so it is turned into a reference
                // afterwards.
                code()[o.pos] = char(ref_of(o.load));
                emit(p.tok == T_INC ? I_POST_INC : I_POST_DEC);
                o = Operand{};
                next();
            }
            operands.push_back(o);
            want_operand = false;
            continue;
        }
        if (is_binary(t)) {
            const unsigned level = op_level(t);
            // Applies what binds tighter first. In -2^2 the minus has level 1 and ^ level 2, so
            // the result is (-2)^2. In a=b<c the assignment has level 5 and < level 6, so it reads
            // as (a=b)<c. T_LPAREN is tested first because op_table has no entry for it.
            while (!ops.empty() && ops.back().op != T_LPAREN &&
                   (op_level(ops.back().op) < level ||
                    (op_level(ops.back().op) == level && op_left(t))))
                apply();
            size_t jump = 0;
            if (is_assignment(t)) {
                Operand &left = operands.back();
                // Tighter operators have been applied by now, so 1+a=3 fails here: its left side
                // is the sum, not the variable.
                if (!left.load || left.array)
                    error("bad assignment: left side must be variable or array element");
                code()[left.pos] = char(ref_of(left.load));
                left.load = 0;
            } else if (t == T_AND || t == T_OR) {
                if (operands.back().array)
                    error("bad expression");
                // Emitted after the loop above, when the left side's code is complete, so the jump
                // tests its final value.
                jump = emit_jump(t == T_AND ? I_AND_JUMP : I_OR_JUMP);
            } else if (is_comparison(t)) {
                comparisons++;
            }
            ops.push_back({t, jump});
            next();
            want_operand = true;
            continue;
        }
        if (t == T_RPAREN) {
            bool open = false;
            for (const OpEntry &e : ops) {
                if (e.op == T_LPAREN)
                    open = true;
            }
            // With no parenthesis of this expression open, the ) belongs to the caller, for
            // example the end of an if condition or an argument list.
            if (!open)
                break;
            while (ops.back().op != T_LPAREN)
                apply();
            ops.pop_back();
            if (operands.back().array)
                error("bad expression");
            // Forgets how the value was made: (a)=3 is refused, and (a=3) no longer counts as an
            // assignment, so as a statement it gets printed.
            operands.back() = Operand{};
            next();
            continue;
        }
        break;
    }
    while (!ops.empty()) {
        if (ops.back().op == T_LPAREN) {
            if (p.tok == T_EOF)
                at_end("bad expression");
            error("bad expression");
        }
        apply();
    }
    if (operands.size() != 1)
        error("bad expression");
    if (operands.back().array && !(flags & EX_ARGUMENT))
        error("bad expression");
    if (flags & EX_CONDITION) {
        // Both none and several are reported. Calls and array indexes are parsed by their own
        // expression(), so comparisons in them aren't counted here.
        if (comparisons != 1)
            posix(true, "exactly one comparison operator per condition");
    } else if (comparisons) {
        posix(false, "comparison operators outside if or loops");
    }
    ExprInfo info;
    info.assign = operands.back().assign;
    return info;
}

// At most one newline between if/else/while/for and their body.
void Parse::body_after(const char *keyword)
{
    if (p.tok == T_NEWLINE) {
        next();
        if (p.tok == T_NEWLINE)
            error("no statement after '%s'", keyword);
    }
    if (p.tok == T_EOF)
        at_end("bad statement terminator");
    enter();
    // An empty body works because statement returns at once on a semicolon and leaves it as the
    // terminator.
    statement(false);
    p.depth--;
}

// Returns with the closing brace still the current token; the caller steps over it. Statements
// need a newline or semicolon between them, but the last one may run straight into the brace.
void Parse::statements_to_brace()
{
    for (;;) {
        while (p.tok == T_NEWLINE || p.tok == T_SEMICOLON)
            next();
        if (p.tok == T_RBRACE)
            return;
        if (p.tok == T_EOF)
            at_end("bad statement terminator");
        statement(false);
        if (p.tok == T_NEWLINE || p.tok == T_SEMICOLON) {
            next();
        } else if (p.tok == T_EOF) {
            at_end("bad statement terminator");
        } else if (p.tok != T_RBRACE) {
            error("bad statement terminator");
        }
    }
}

void Parse::statement(bool top)
{
    switch (p.tok) {
    case T_NEWLINE:
    case T_SEMICOLON:
        return;
    case T_STRING: {
        p.func->code.strings.push_back(CalcStrRef(std::string(p.tok_text)));
        emit(I_PRINT_STR);
        emit_index(uint32_t(p.func->code.strings.size() - 1));
        next();
        return;
    }
    case T_LBRACE:
        next();
        enter();
        statements_to_brace();
        p.depth--;
        next();
        return;
    case T_IF: {
        next();
        expect(T_LPAREN, "bad expression");
        expression(EX_CONDITION);
        expect(T_RPAREN, "bad expression");
        const size_t skip = emit_jump(I_JUMP_ZERO);
        body_after("if");
        // The else must be the very next token after the body. A newline or semicolon in between
        // ends the if, and the else is then refused as a bad token.
        if (p.tok == T_ELSE) {
            next();
            // Emitted before skip is patched, so a false condition lands behind this jump, on the
            // else body, instead of jumping over it.
            const size_t over = emit_jump(I_JUMP);
            patch_here(skip);
            body_after("else");
            patch_here(over);
        } else {
            patch_here(skip);
        }
        return;
    }
    case T_WHILE: {
        next();
        expect(T_LPAREN, "bad expression");
        const size_t top_pos = code().size();
        expression(EX_CONDITION);
        expect(T_RPAREN, "bad expression");
        const size_t out = emit_jump(I_JUMP_ZERO);
        p.breaks.emplace_back();
        // A continue goes back to the condition, whose position is already known; breaks are
        // collected and patched at the end.
        p.continues.push_back(top_pos);
        body_after("while");
        emit_jump_to(I_JUMP, top_pos);
        patch_here(out);
        for (size_t at : p.breaks.back())
            patch_here(at);
        p.breaks.pop_back();
        p.continues.pop_back();
        return;
    }
    // The update is read before the body but runs after it, so the code is laid out as init,
    // condition, update, body. The condition jumps over the update into the body, the body jumps
    // back to the update, and the update jumps to the condition. Without a condition there is no
    // exit jump, and the loop needs a break, return or halt to end.
    case T_FOR: {
        next();
        expect(T_LPAREN, "bad expression");
        if (p.tok == T_SEMICOLON) {
            posix(false, "an empty %s expression in 'for()'", "init");
        } else {
            expression(0);
            emit(I_POP);
        }
        expect(T_SEMICOLON, "bad expression");
        const size_t cond_pos = code().size();
        size_t out = 0;
        bool has_cond = false;
        if (p.tok == T_SEMICOLON) {
            posix(false, "an empty %s expression in 'for()'", "condition");
        } else {
            expression(EX_CONDITION);
            out = emit_jump(I_JUMP_ZERO);
            has_cond = true;
        }
        expect(T_SEMICOLON, "bad expression");
        const size_t to_body = emit_jump(I_JUMP);
        const size_t update_pos = code().size();
        if (p.tok == T_RPAREN) {
            posix(false, "an empty %s expression in 'for()'", "update");
        } else {
            expression(0);
            emit(I_POP);
        }
        emit_jump_to(I_JUMP, cond_pos);
        expect(T_RPAREN, "bad expression");
        patch_here(to_body);
        p.breaks.emplace_back();
        // A continue must go through the update, not straight to the condition, or i++ in the
        // header would be skipped.
        p.continues.push_back(update_pos);
        body_after("for");
        emit_jump_to(I_JUMP, update_pos);
        if (has_cond)
            patch_here(out);
        for (size_t at : p.breaks.back())
            patch_here(at);
        p.breaks.pop_back();
        p.continues.pop_back();
        return;
    }
    case T_BREAK:
        if (p.breaks.empty())
            error("'break' not in a loop");
        p.breaks.back().push_back(emit_jump(I_JUMP));
        next();
        return;
    case T_CONTINUE:
        if (p.continues.empty())
            error("'continue' not in a loop");
        emit_jump_to(I_JUMP, p.continues.back());
        next();
        return;
    case T_RETURN:
        if (!p.in_function)
            error("'return' not in a function");
        next();
        if (p.tok == T_NEWLINE || p.tok == T_SEMICOLON || p.tok == T_RBRACE ||
            p.tok == T_EOF) {
            emit(p.func->is_void ? I_RETURN_VOID : I_RETURN_ZERO);
            return;
        }
        // Looks only at the first token, so (a)+b passes too.
        if (p.tok != T_LPAREN)
            posix(true, "parentheses around return expressions");
        expression(0);
        if (p.func->is_void) {
            // A void function still evaluates the expression for its effects, then drops the
            // value.
            emit(I_POP);
            emit(I_RETURN_VOID);
        } else {
            emit(I_RETURN);
        }
        return;
    case T_HALT:
        emit(I_HALT);
        next();
        return;
    case T_QUIT:
        // Acts while parsing, not when run: even a quit inside an if whose condition is false, or
        // in a function body, ends the program as soon as it is read.
        throw CalcExit{0};
    case T_LIMITS:
        // Queued during parsing without emitting an instruction, so inside a loop body it appears
        // once and not on each pass.
        p.pending.push_back(bc_limits_text);
        next();
        return;
    case T_PRINT:
        next();
        for (;;) {
            if (p.tok == T_STRING) {
                p.func->code.strings.push_back(CalcStrRef(std::string(p.tok_text)));
                // Uses a different instruction from a string standing alone as a statement, which
                // emits I_PRINT_STR.
                emit(I_PRINT_ESC);
                emit_index(uint32_t(p.func->code.strings.size() - 1));
                next();
            } else {
                expression(0);
                emit(I_PRINT_PLAIN);
            }
            if (p.tok != T_COMMA)
                break;
            next();
        }
        return;
    case T_DEFINE:
        // Since definitions are taken only at the top level, the break and continue stacks are
        // empty when a function body starts, and no jump can lead into another function's code.
        if (!top || p.in_function)
            error("bad function definition");
        function_definition();
        return;
    case T_AUTO:
        error("bad 'auto' syntax");
    case T_EOF:
        at_end("bad statement terminator");
        return;
    default:
        break;
    }
    if (p.tok == T_ELSE || p.tok == T_RBRACE || p.tok == T_RPAREN || p.tok == T_RBRACKET ||
        p.tok == T_COMMA)
        bad_token();
    ExprInfo info = expression(0);
    // For a=3 the value is dropped; a+3, a++ and (a=3) print theirs.
    emit(info.assign ? I_POP : I_PRINT);
}

void Parse::function_definition()
{
    next();
    if (p.tok != T_NAME) {
        if (p.tok == T_EOF)
            at_end("bad function definition");
        error("bad function definition");
    }
    // Built on the side and stored at the very end, so a definition that fails halfway leaves an
    // earlier function of that name in place.
    auto fn = std::make_unique<BcFunction>();
    fn->name.assign(p.tok_text);
    next();
    // Only a second name makes "void" a modifier; define void(x) defines a function called void.
    if (p.tok == T_NAME && fn->name == "void") {
        posix(false, "void functions");
        fn->is_void = true;
        fn->name.assign(p.tok_text);
        next();
    }
    expect(T_LPAREN, "bad function definition");
    std::vector<std::pair<std::string, uint8_t>> seen;
    auto add_local = [&](bool allow_ref) {
        bool ref = false;
        if (allow_ref && p.tok == T_MUL) {
            posix(false, "references");
            ref = true;
            next();
        }
        if (p.tok != T_NAME) {
            if (p.tok == T_EOF)
                at_end("bad function definition");
            error("bad function definition");
        }
        std::string name(p.tok_text);
        next();
        uint8_t kind = LOCAL_VAR;
        if (p.tok == T_LBRACKET) {
            next();
            expect(T_RBRACKET, "bad function definition");
            kind = ref ? LOCAL_ARRAY_REF : LOCAL_ARRAY;
        } else if (ref) {
            error("vars can't be references");
        }
        const bool is_array = kind != LOCAL_VAR;
        for (const auto &s : seen) {
            // Variables and arrays have separate names, so f(a, a[]) is allowed, while f(a[],
            // *a[]) is a duplicate.
            if (s.first == name && (s.second != LOCAL_VAR) == is_array)
                error("duplicate function parameter or auto name");
        }
        seen.emplace_back(name, kind);
        const uint32_t id = is_array ? st.array_names.lookup(name) : st.var_names.lookup(name);
        fn->locals.push_back({id, BcLocalKind(kind)});
    };
    if (p.tok != T_RPAREN) {
        for (;;) {
            add_local(true);
            if (p.tok != T_COMMA)
                break;
            next();
        }
    }
    expect(T_RPAREN, "bad function definition");
    // Taken before the autos are added: locals holds the parameters first, and this count marks
    // where they end.
    fn->params = uint32_t(fn->locals.size());
    if (p.tok == T_NEWLINE) {
        posix(true, "the left brace be on the same line as the function header");
        next();
    }
    expect(T_LBRACE, "function { body } expected");
    while (p.tok == T_NEWLINE)
        next();
    // An auto list is accepted only here, ahead of any other statement; statement() refuses it
    // everywhere else.
    if (p.tok == T_AUTO) {
        next();
        for (;;) {
            add_local(false);
            if (p.tok != T_COMMA)
                break;
            next();
        }
        if (p.tok == T_NEWLINE || p.tok == T_SEMICOLON)
            next();
        else if (p.tok == T_EOF)
            at_end("bad 'auto' syntax");
        else if (p.tok != T_RBRACE)
            error("bad 'auto' syntax");
    }
    BcFunction *outer = p.func;
    p.func = fn.get();
    p.in_function = true;
    // Runs on exceptions too. Without it, a syntax error in the body would leave p.func pointing
    // at a destroyed function and in_function set.
    struct Restore {
        BcParser &p;
        BcFunction *outer;
        ~Restore()
        {
            p.func = outer;
            p.in_function = false;
        }
    } restore{p, outer};
    statements_to_brace();
    // Ends a body that runs off its last statement, or has none, with the default result.
    emit(fn->is_void ? I_RETURN_VOID : I_RETURN_ZERO);
    next();
    fn->defined = true;
    const uint32_t id = bc_function_id(st, fn->name);
    // Calls refer to functions by id, so a redefinition also takes effect for callers compiled
    // earlier.
    st.funcs[id] = std::move(fn);
}

}  // namespace

uint32_t bc_function_id(CalcState &st, std::string_view name)
{
    const uint32_t id = st.func_names.lookup(name);
    // Keeps funcs indexed by name id: every id handed out has an entry, if only a named
    // placeholder until a definition replaces it.
    while (st.funcs.size() <= id) {
        st.funcs.push_back(std::make_unique<BcFunction>());
        st.funcs.back()->name = st.func_names.by_id[st.funcs.size() - 1];
    }
    return id;
}

bool bc_parse_statement(CalcState &st)
{
    BcParser &p = st.parser;
    Parse ps(st, p);
    if (!p.lexed)
        ps.next();
    while (p.tok == T_NEWLINE || p.tok == T_SEMICOLON)
        ps.next();
    if (p.tok == T_EOF)
        return false;
    // The pointer stays good if parsing adds functions, because funcs holds owning pointers and
    // only those move when the vector grows.
    p.func = st.funcs[0].get();
    // Drops the previous statement's code, constants and strings, so that statement must have been
    // run first. After a function definition this code stays empty.
    p.func->code = CalcCode{};
    p.depth = 0;
    p.breaks.clear();
    p.continues.clear();
    ps.statement(true);
    switch (p.tok) {
    case T_NEWLINE:
    case T_SEMICOLON:
        // The next token is read only when the next statement is, so that
        // nothing in it acts before this one has run.
        p.prev_line = p.tok_line;
        // The terminator is dropped this way; an end of text stays lexed, so another call without
        // new input returns false again.
        p.lexed = false;
        break;
    case T_EOF:
        break;
    default:
        if (p.tok == T_RBRACE || p.tok == T_ELSE)
            ps.bad_token();
        ps.error("bad statement terminator");
    }
    return true;
}

bool bc_parse_read_expression(CalcState &st, std::string_view text, CalcCode &code)
{
    // A separate parser keeps the main program's current token and position untouched while its
    // read() call is running.
    BcParser p;
    p.text = text;
    BcFunction holder;
    p.func = &holder;
    Parse ps(st, p, true);
    try {
        ps.next();
        ps.expression(0);
        // Anything left after the expression, such as a second value or a semicolon, makes the
        // input invalid.
        if (p.tok != T_NEWLINE && p.tok != T_EOF)
            return false;
    } catch (ReadRefused &) {
        return false;
    }
    // Assigned only on success; when false is returned, code is unchanged.
    code = std::move(holder.code);
    return true;
}
