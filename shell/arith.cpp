// Shell arithmetic: an operator-precedence evaluator over 64-bit signed
// integers for $((...)), let and substring offsets.
//
// The operand and operator stacks live on the heap (shared by nested
// evaluations), so a deeply nested expression cannot exhaust the C stack.
// "&&", "||" and "?:" evaluate their unused side in skip mode: no lookups,
// no assignments, no division errors.  A variable's value is evaluated as
// an expression too, but without side effects.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/misc.h"
#include "shell.h"

namespace {

// The order of the values carries meaning. is_assign tests the range OP_ASSIGN to OP_OR_ASSIGN and
// is_unary takes everything from OP_NOT on as a prefix operator, so a new operator must be added
// inside the right group.
enum Op : uint8_t {
    OP_LPAREN, OP_RPAREN, OP_COMMA, OP_ASSIGN, OP_MUL_ASSIGN, OP_DIV_ASSIGN, OP_MOD_ASSIGN,
    OP_ADD_ASSIGN, OP_SUB_ASSIGN, OP_SHL_ASSIGN, OP_SHR_ASSIGN, OP_AND_ASSIGN, OP_XOR_ASSIGN,
    OP_OR_ASSIGN, OP_QUESTION, OP_COLON, OP_OROR, OP_ANDAND, OP_BITOR, OP_BITXOR, OP_BITAND,
    OP_EQ, OP_NE, OP_LT, OP_LE, OP_GT, OP_GE, OP_SHL, OP_SHR, OP_ADD, OP_SUB, OP_MUL, OP_DIV,
    OP_MOD, OP_POW, OP_NOT, OP_COMPL, OP_NEG, OP_PREINC, OP_PREDEC
};

// A higher prec binds tighter. Level 3 in the table is read as 2 by both precedence() and run(),
// so "=" and "*=" share one right-associative level and "a = b *= 2" groups from the right.
struct OpSpelling {
    const char *text;
    Op op;
    uint8_t prec;
};

// Longest spellings first, in the order they are tried.
const OpSpelling binary_ops[] = {
    {"<<=", OP_SHL_ASSIGN, 2}, {">>=", OP_SHR_ASSIGN, 2}, {"<<", OP_SHL, 12}, {">>", OP_SHR, 12},
    {"||", OP_OROR, 5},        {"&&", OP_ANDAND, 6},      {"!=", OP_NE, 10},  {"<=", OP_LE, 11},
    {">=", OP_GE, 11},         {"==", OP_EQ, 10},         {"|=", OP_OR_ASSIGN, 2},
    {"&=", OP_AND_ASSIGN, 2},  {"*=", OP_MUL_ASSIGN, 3},  {"/=", OP_DIV_ASSIGN, 3},
    {"%=", OP_MOD_ASSIGN, 3},  {"+=", OP_ADD_ASSIGN, 2},  {"-=", OP_SUB_ASSIGN, 2},
    {"^=", OP_XOR_ASSIGN, 2},  {"**", OP_POW, 15},        {"<", OP_LT, 11},   {">", OP_GT, 11},
    {"=", OP_ASSIGN, 2},       {"|", OP_BITOR, 7},        {"&", OP_BITAND, 9}, {"*", OP_MUL, 14},
    {"/", OP_DIV, 14},         {"%", OP_MOD, 14},         {"+", OP_ADD, 13},  {"-", OP_SUB, 13},
    {"^", OP_BITXOR, 8},       {",", OP_COMMA, 1},        {"?", OP_QUESTION, 4},
    {":", OP_COLON, 4},
};

// run() asks this for "(" and the prefix operators; a binary operator brings its level from the
// table. OP_NEG at 17 stands above "**" at 15, so -2**2 is (-2)**2, which is 4.
uint8_t precedence(Op op)
{
    switch (op) {
    case OP_LPAREN: return 0;
    case OP_RPAREN:
    case OP_COMMA: return 1;
    case OP_QUESTION:
    case OP_COLON: return 4;
    case OP_NOT:
    case OP_COMPL: return 16;
    case OP_NEG: return 17;
    case OP_PREINC:
    case OP_PREDEC: return 19;
    default:
        for (const OpSpelling &s : binary_ops)
            if (s.op == op)
                return s.prec == 3 ? 2 : s.prec;
        return 0;
    }
}

// The binary operator spelled at p (longest spelling first), or NULL.
const OpSpelling *match_binary(const char *p, int *len)
{
    // The order of the table decides the match: "<<=" must come before "<<" and "<<" before "<",
    // or the shorter spelling would win and leave the rest of the operator behind.
    for (const OpSpelling &s : binary_ops) {
        if (s.text[0] != p[0])
            continue;
        int n = 1;
        // The comparison stops at the first difference, and the NUL ending the expression differs
        // from any operator character, so this never reads past the end of the text.
        while (s.text[n] && s.text[n] == p[n])
            n++;
        if (!s.text[n]) {
            *len = n;
            return &s;
        }
    }
    return nullptr;
}

// These are the levels of assignment, "?:" and "**". At an equal level reduce_for leaves the
// earlier operator waiting, so 2**3**2 is 2**9 = 512, while 10-3-2 is reduced from the left to 5.
bool right_assoc(uint8_t prec) { return prec == 2 || prec == 4 || prec == 15; }
bool is_assign(Op op) { return op >= OP_ASSIGN && op <= OP_OR_ASSIGN; }
bool is_unary(Op op) { return op >= OP_NOT; }

// The name points into the expression text and has no NUL at its end, hence the length. Results of
// operators and number literals have a null name, which is how reduce() tells that they cannot be
// assigned to.
struct Operand {
    int64_t value;
    const char *name;   // the variable it came from
    uint32_t name_len;
};

// The skipped flag pairs each rise of ctx->skip with one fall: only the entry that raised the
// level may lower it, so operators met while already skipping leave the count alone.
struct OpEntry {
    Op op;
    uint8_t prec;
    bool skipped;   // this operator turned skip mode on
};

// Shared stacks: each evaluation works above the entries of the ones it
// is nested in.
constinit FirstUse<std::vector<Operand>> operand_stack{};
constinit FirstUse<std::vector<OpEntry>> operator_stack{};

// Each node lives in the C++ frame of a lookup() call and links to the lookup it is nested in, so
// the list is the chain of variables whose values are being evaluated now. Nothing is allocated or
// freed.
struct NameList {
    const char *name;
    size_t len;
    const NameList *next;
};

struct ArithContext {
    int skip;                  // skip-evaluation level
    const char *error;         // message, NULL when none
    const NameList *names;     // variables being evaluated
    bool read_only;            // a variable's value: no side effects
};

int64_t evaluate(ArithContext *ctx, const char *expr);

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns the digit's value, or -1 if the character is no digit in this base. Up to base 36 both
// letter cases mean the same, so F and f are 15 in base 16. Above 36 lower case is 10 to 35 and
// upper case 36 to 61, so in base 64 "A" is 36.
int digit_value(char c, int base)
{
    int v;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'z')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
        v = base > 36 ? c - 'A' + 36 : c - 'A' + 10;
    else if (c == '@')
        v = 62;
    else if (c == '_')
        v = 63;
    else
        return -1;
    return v < base ? v : -1;
}

// Parses a number at *p; false on a syntax error.
bool parse_number(const char **p, int64_t *out)
{
    const char *s = *p;
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    } else if (s[0] == '0') {
        // The leading 0 is not skipped here; it is read as an octal digit, so that a lone "0" is a
        // complete number.
        base = 8;
    } else {
        // Looks ahead for a "base#" prefix of one or two digits in the range 2 to 64, as in 2#101,
        // which gives 5. The look-ahead stops after three digits: that is enough to refuse "100#"
        // and to see that a longer plain number has no prefix.
        const char *q = s;
        int b = 0;
        while (*q >= '0' && *q <= '9' && q - s < 3)
            b = b * 10 + (*q++ - '0');
        if (*q == '#') {
            if (q - s > 2 || b < 2 || b > 64)
                return false;
            base = b;
            s = q + 1;
        }
    }
    // The sum is unsigned, so a literal that is too large wraps modulo 2 to the 64th without
    // undefined behaviour: 18446744073709551615 becomes -1.
    uint64_t v = 0;
    const char *start = s;
    int d;
    while ((d = digit_value(*s, base)) >= 0) {
        v = v * uint64_t(base) + uint64_t(d);
        s++;
    }
    if (s == start && base != 8)
        return false;
    // A digit or letter left over means the number is malformed. This is what refuses "09", where
    // 9 is no octal digit, and "12ab".
    if (is_name_char(*s) || *s == '@')
        return false;
    *out = int64_t(v);
    *p = s;
    return true;
}

// A shortcut for lookup(): a value that is just a decimal integer needs no nested evaluation. It
// returns false for whatever needs the full evaluator, such as blanks, a plus sign or a leading
// zero, since "010" must be read as octal 8.
bool plain_decimal(const char *v, int64_t *out)
{
    const char *p = v;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        p++;
    }
    // Eighteen digits fit in 64 bits, so the loop below cannot overflow. Longer numbers are left
    // to parse_number.
    if (!*p || (*p == '0' && p[1]) || strlen(p) > 18)
        return false;
    int64_t n = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + (*p - '0');
    }
    *out = neg ? -n : n;
    return true;
}

// Gives the integer value of a variable; unset and empty count as 0. A value that is not plain
// decimal is evaluated as an expression: with a="b+1" and b=4, looking up a evaluates "b+1", which
// looks up b and gives 5. Callers come here only when they are not skipping.
int64_t lookup(ArithContext *ctx, const char *name, size_t len)
{
    std::string n(name, len);
    const char *value = sh_var_value(n.c_str());
    if (!value || !*value)
        return 0;
    int64_t quick;
    if (plain_decimal(value, &quick))
        return quick;
    // A name that is already being evaluated further out would never finish, as with a="b+1" and
    // b="a". The chain in ctx->names reveals that before another level is started.
    for (const NameList *l = ctx->names; l; l = l->next) {
        if (l->len == len && memcmp(l->name, name, len) == 0) {
            ctx->error = "expression recursion loop detected";
            return 0;
        }
    }
    sh_check_depth();
    // The nested context starts with no error and no skipping, and is read-only. Its error must be
    // copied back by hand below, because the caller tests only its own context.
    NameList entry{name, len, ctx->names};
    ArithContext sub{0, nullptr, &entry, true};
    // The operands of the nested evaluation hold name pointers into this text, so it must stay in
    // place until evaluate() returns.
    std::string copy(value);
    int64_t v = evaluate(&sub, copy.c_str());
    if (sub.error)
        ctx->error = sub.error;
    return v;
}

// Common end of all assignments and of the "++" and "--" forms. Skip mode is tested before
// read_only, so inside a variable's value an unused "0 && x++" passes while a used x++ is an
// error.
void assign(ArithContext *ctx, const Operand &target, int64_t value)
{
    if (ctx->skip)
        return;
    if (ctx->read_only) {
        ctx->error = "arithmetic syntax error";
        return;
    }
    // The longest value, -9223372036854775808, takes 20 characters and a NUL.
    char buf[24];
    sh_format_int64(buf, value);
    std::string name(target.name, target.name_len);
    sh_var_assign(name.c_str(), buf, 0);
}

// Squares the base once for each bit of the exponent and multiplies in the squares whose bit is
// set. For 3**5 the bits are 101, so the result is 3 * 81 = 243. Unsigned arithmetic makes large
// results wrap. compute() has already turned negative exponents away.
int64_t power(int64_t base, int64_t exp)
{
    uint64_t result = 1, b = uint64_t(base);
    uint64_t e = uint64_t(exp);
    while (e) {
        if (e & 1)
            result *= b;
        b *= b;
        e >>= 1;
    }
    return int64_t(result);
}

// Binary arithmetic with wrap-around; sets the error for division by zero
// and negative exponents (unless skipping).
int64_t compute(ArithContext *ctx, Op op, int64_t l, int64_t r)
{
    const uint64_t ul = uint64_t(l), ur = uint64_t(r);
    switch (op) {
    case OP_ADD: return int64_t(ul + ur);
    case OP_SUB: return int64_t(ul - ur);
    case OP_MUL: return int64_t(ul * ur);
    case OP_DIV:
    case OP_MOD:
        if (r == 0) {
            // In skip mode the operands are placeholders, often 0, so "0 && 1/x" must not fail
            // here.
            if (!ctx->skip)
                ctx->error = "divide by zero";
            return 0;
        }
        // INT64_MIN / -1 does not fit in 64 bits and can trap in the processor. Dividing by -1 is
        // therefore done as an unsigned negation, which wraps, and the remainder is always 0.
        if (r == -1)
            return op == OP_DIV ? int64_t(0 - ul) : 0;
        return op == OP_DIV ? l / r : l % r;
    case OP_POW:
        if (r < 0) {
            if (!ctx->skip)
                ctx->error = "exponent less than 0";
            return 0;
        }
        return power(l, r);
    // Only the low six bits of the count are used, since shifting by 64 or more is undefined in
    // C++: 1 << 65 gives 1 << 1 = 2. The right shift works on the signed value and keeps the sign,
    // so -8 >> 1 is -4.
    case OP_SHL: return int64_t(ul << (ur & 63));
    case OP_SHR: return l >> (ur & 63);
    case OP_BITAND: return l & r;
    case OP_BITOR: return l | r;
    case OP_BITXOR: return l ^ r;
    case OP_EQ: return l == r;
    case OP_NE: return l != r;
    case OP_LT: return l < r;
    case OP_LE: return l <= r;
    case OP_GT: return l > r;
    case OP_GE: return l >= r;
    // Both sides have their values by now. The short circuit was made earlier, when run() turned
    // on skip mode for the right side.
    case OP_ANDAND: return l && r;
    case OP_OROR: return l || r;
    case OP_COMMA: return r;
    default: return 0;
    }
}

Op base_of_assign(Op op)
{
    switch (op) {
    case OP_MUL_ASSIGN: return OP_MUL;
    case OP_DIV_ASSIGN: return OP_DIV;
    case OP_MOD_ASSIGN: return OP_MOD;
    case OP_ADD_ASSIGN: return OP_ADD;
    case OP_SUB_ASSIGN: return OP_SUB;
    case OP_SHL_ASSIGN: return OP_SHL;
    case OP_SHR_ASSIGN: return OP_SHR;
    case OP_AND_ASSIGN: return OP_BITAND;
    case OP_XOR_ASSIGN: return OP_BITXOR;
    case OP_OR_ASSIGN: return OP_BITOR;
    default: return OP_ASSIGN;
    }
}

// One run over one expression. The bases record how high the shared stacks stood at the start;
// operands() and operators() count only what lies above them, so a nested evaluation cannot use up
// entries of the outer one.
struct Evaluation {
    ArithContext *ctx;
    size_t operand_base;
    size_t operator_base;

    Evaluation(ArithContext *c)
        : ctx(c), operand_base(operand_stack->size()), operator_base(operator_stack->size())
    {
    }
    // An error can leave half-finished entries behind. Cutting the stacks back to their bases
    // hands the outer evaluation exactly what it had.
    ~Evaluation()
    {
        operand_stack->resize(operand_base);
        operator_stack->resize(operator_base);
    }
    size_t operands() const { return operand_stack->size() - operand_base; }
    size_t operators() const { return operator_stack->size() - operator_base; }

    // Keeps the first message, which is nearest the cause. It returns false so that callers can
    // report and give up in one statement.
    bool fail(const char *message)
    {
        if (!ctx->error)
            ctx->error = message;
        return false;
    }

    // Takes the top operator off and replaces its operands with the result. Parentheses are
    // normally removed by run(), and a "?" is replaced when its ":" arrives, so meeting either
    // here means that the partner is absent.
    bool reduce()
    {
        OpEntry e = operator_stack->back();
        operator_stack->pop_back();
        if (e.op == OP_LPAREN)
            return fail("arithmetic syntax error");
        if (e.op == OP_QUESTION)
            return fail("malformed ?: operator");
        if (is_unary(e.op)) {
            if (operands() < 1)
                return fail("arithmetic syntax error");
            Operand &a = operand_stack->back();
            switch (e.op) {
            case OP_NOT: a.value = !a.value; break;
            case OP_COMPL: a.value = ~a.value; break;
            // Negating as unsigned keeps INT64_MIN defined: it wraps to itself.
            case OP_NEG: a.value = int64_t(0 - uint64_t(a.value)); break;
            default: {
                // "++" and "--" need a variable, so ++5 ends here. Their result loses its name
                // below and cannot be assigned to in turn.
                if (!a.name)
                    return fail("arithmetic syntax error");
                int64_t v = int64_t(uint64_t(a.value) + (e.op == OP_PREINC ? 1 : uint64_t(-1)));
                assign(ctx, a, v);
                a.value = v;
            }
            }
            a.name = nullptr;
            return !ctx->error;
        }
        if (e.op == OP_COLON) {
            // The condition and both branches are on the stack, in that order. The branch that was
            // not chosen holds a placeholder computed in skip mode and is dropped.
            if (operands() < 3)
                return fail("arithmetic syntax error");
            Operand f = operand_stack->back();
            operand_stack->pop_back();
            Operand t = operand_stack->back();
            operand_stack->pop_back();
            Operand &c = operand_stack->back();
            c.value = c.value ? t.value : f.value;
            c.name = nullptr;
            if (e.skipped)
                ctx->skip--;
            return true;
        }
        if (operands() < 2)
            return fail("arithmetic syntax error");
        Operand r = operand_stack->back();
        operand_stack->pop_back();
        Operand &l = operand_stack->back();
        if (is_assign(e.op)) {
            if (!l.name)
                return fail("arithmetic syntax error");
            // The old value of the left side was fetched when its name was scanned. With x at 5,
            // "x += 2" computes 5 + 2 and stores 7.
            int64_t v = e.op == OP_ASSIGN ? r.value : compute(ctx, base_of_assign(e.op), l.value, r.value);
            // Must come before the store, so that "x /= 0" leaves x as it was.
            if (ctx->error)
                return false;
            assign(ctx, l, v);
            l.value = v;
            l.name = nullptr;
            return !ctx->error;
        }
        l.value = compute(ctx, e.op, l.value, r.value);
        l.name = nullptr;
        // The right side of "&&" or "||" is complete at this point, so skipping ends with it.
        if (e.skipped)
            ctx->skip--;
        return !ctx->error;
    }

    // Reduces while the operator on top binds at least as tightly.
    bool reduce_for(uint8_t prec)
    {
        while (operators() > 0) {
            Op top = operator_stack->back().op;
            uint8_t tp = operator_stack->back().prec;
            if (top == OP_LPAREN)
                break;
            // "?" is an open bracket for whatever binds no tighter: in "a ? b, c : d" the comma
            // must not reduce past it.
            if (top == OP_QUESTION && prec <= 4)
                break;
            if (tp < prec || (tp == prec && right_assoc(prec)))
                break;
            if (!reduce())
                return false;
        }
        return true;
    }

    // Scans left to right, switching between two states: one expects an operand or prefix
    // operator, the other a binary operator or ")". For 2+3*4 the "*" leaves the "+" waiting; at
    // the end "*" gives 12 and then "+" gives 14. An empty expression is 0. After an error the
    // return value means nothing and ctx->error tells.
    int64_t run(const char *p)
    {
        bool want_operand = true;
        for (;;) {
            while (is_blank(*p))
                p++;
            if (!*p)
                break;
            if (ctx->error)
                return 0;
            if (want_operand) {
                if (is_name_start(*p)) {
                    const char *name = p;
                    while (is_name_char(*p))
                        p++;
                    const uint32_t len = uint32_t(p - name);
                    const char *q = p;
                    while (is_blank(*q))
                        q++;
                    // Kept as a local until it is complete: lookup() may run a nested evaluation
                    // that grows operand_stack and moves its entries.
                    Operand o{0, name, len};
                    if ((q[0] == '+' && q[1] == '+') || (q[0] == '-' && q[1] == '-')) {
                        // Postfix: the old value, then the variable changes.
                        o.value = ctx->skip ? 0 : lookup(ctx, name, len);
                        if (ctx->error)
                            return 0;
                        assign(ctx, o, int64_t(uint64_t(o.value) + (q[0] == '+' ? 1 : uint64_t(-1))));
                        o.name = nullptr;
                        p = q + 2;
                    } else if (!(q[0] == '=' && q[1] != '=') && !ctx->skip) {
                        o.value = lookup(ctx, name, len);
                    }
                    operand_stack->push_back(o);
                    want_operand = false;
                    continue;
                }
                if (*p >= '0' && *p <= '9') {
                    int64_t v;
                    if (!parse_number(&p, &v))
                        return fail("arithmetic syntax error"), 0;
                    operand_stack->push_back(Operand{v, nullptr, 0});
                    want_operand = false;
                    continue;
                }
                Op op;
                if (*p == '(') {
                    op = OP_LPAREN;
                    p++;
                } else if ((p[0] == '+' || p[0] == '-') && p[1] == p[0]) {
                    op = p[0] == '+' ? OP_PREINC : OP_PREDEC;
                    p += 2;
                } else if (*p == '+') {
                    // A unary plus changes nothing and is dropped without an entry.
                    p++;
                    continue;
                } else if (*p == '-') {
                    op = OP_NEG;
                    p++;
                } else if (*p == '!' && p[1] != '=') {
                    op = OP_NOT;
                    p++;
                } else if (*p == '~') {
                    op = OP_COMPL;
                    p++;
                } else {
                    return fail("arithmetic syntax error"), 0;
                }
                // Prefix operators are pushed without reducing anything, because their operand is
                // still to come. In 2**-1 the minus lands above "**" and is therefore applied
                // first.
                operator_stack->push_back(OpEntry{op, precedence(op), false});
                continue;
            }
            if (*p == ')') {
                p++;
                // Level 1 is that of the comma, the lowest operator, so everything back to the "("
                // is reduced. The value stays on the operand stack as the value of the group.
                if (!reduce_for(1))
                    return 0;
                if (operators() == 0 || operator_stack->back().op != OP_LPAREN)
                    return fail("arithmetic syntax error"), 0;
                operator_stack->pop_back();
                continue;
            }
            // After a name the postfix forms were already taken above, so a doubled sign here
            // follows a number, a group or a finished postfix, and none of these can be changed.
            if ((p[0] == '+' && p[1] == '+') || (p[0] == '-' && p[1] == '-'))
                return fail("arithmetic syntax error"), 0;
            int len;
            const OpSpelling *spell = match_binary(p, &len);
            if (!spell)
                return fail("arithmetic syntax error"), 0;
            p += len;
            const Op op = spell->op;
            const uint8_t prec = spell->prec == 3 ? 2 : spell->prec;
            if (ctx->read_only && is_assign(op))
                return fail("arithmetic syntax error"), 0;
            // reduce_for(4) would stop at operators looser than ":", yet in "c ? x = 1 : 2" the
            // assignment must be finished before the ":" is handled.
            if (op == OP_COLON) {
                // Everything back to the matching '?' is complete.
                while (operators() > 0 && operator_stack->back().op != OP_QUESTION &&
                       operator_stack->back().op != OP_LPAREN)
                    if (!reduce())
                        return 0;
            } else if (!reduce_for(prec)) {
                return 0;
            }
            OpEntry entry{op, prec, false};
            // Read after the reductions, so that it is the whole left operand and can decide
            // whether the right side is skipped.
            const int64_t left = operands() ? operand_stack->back().value : 0;
            if (op == OP_COLON) {
                if (operators() == 0 || operator_stack->back().op != OP_QUESTION)
                    return fail("malformed ?: operator"), 0;
                // The ":" takes the place of its "?". In "0 ? 1/0 : 7" the "?" raised skip to 1
                // and is undone here, so 7 is evaluated; in "1 ? 5 : 1/0" skip rises here instead,
                // and reduce() lowers it after the last operand.
                OpEntry q = operator_stack->back();
                operator_stack->pop_back();
                if (q.skipped) {
                    ctx->skip--;
                } else if (!ctx->skip) {
                    ctx->skip++;
                    entry.skipped = true;
                }
            } else if (!ctx->skip && ((op == OP_QUESTION && left == 0) || (op == OP_ANDAND && left == 0) ||
                                      (op == OP_OROR && left != 0))) {
                ctx->skip++;
                entry.skipped = true;
            }
            operator_stack->push_back(entry);
            want_operand = true;
        }
        if (ctx->error)
            return 0;
        // The text ended where an operand was due, as in "1+".
        if (want_operand && (operands() > 0 || operators() > 0))
            return fail("arithmetic syntax error"), 0;
        // What is still stacked is reduced from the top, tightest first. A "(" found here was
        // never closed.
        while (operators() > 0) {
            Op top = operator_stack->back().op;
            if (top == OP_LPAREN)
                return fail("arithmetic syntax error"), 0;
            if (!reduce())
                return 0;
        }
        if (operands() == 0)
            return 0;
        if (operands() != 1)
            return fail("arithmetic syntax error"), 0;
        return operand_stack->back().value;
    }
};

int64_t evaluate(ArithContext *ctx, const char *expr)
{
    Evaluation e(ctx);
    return e.run(expr);
}

}  // namespace

// Raises through sh_error() only after evaluate() has returned, when the shared stacks are already
// cut back and no nested frame is left.
int64_t sh_arith_or_raise(const char *expression)
{
    ArithContext ctx{0, nullptr, nullptr, false};
    int64_t v = evaluate(&ctx, expression);
    if (ctx.error)
        sh_error("%s", ctx.error);
    return v;
}
