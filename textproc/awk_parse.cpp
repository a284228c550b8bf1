// awk: the lexer and the parser.  The lexer is told which token classes
// may come next; that decides between a regex and a division, a unary and
// a binary minus, an output redirection and a comparison, and where an
// implicit concatenation stands.  Expressions are parsed by precedence
// climbing over binding strengths (smaller binds tighter; odd strengths
// associate to the left, even ones to the right).
#include <regex.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "awk.h"
#include "messages.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// ---- Token classes -------------------------------------------------------------

enum : uint32_t {
    // The bit position is also the row of TOKEN_CLASSES, so TC_LPAREN (bit 0) to TC_END (bit 24)
    // must keep the order of that array. lex() tries classes from the lowest bit up, so the order
    // also decides which class wins when two share a spelling: TC_OUTRDR comes before TC_BINOPX,
    // so where both are expected ">" is a redirection.
    TC_LPAREN = 1u << 0,
    TC_RPAREN = 1u << 1,
    TC_REGEXP = 1u << 2,
    TC_OUTRDR = 1u << 3,
    TC_UOPPOST = 1u << 4,
    TC_UOPPRE1 = 1u << 5,
    TC_BINOPX = 1u << 6,
    TC_IN = 1u << 7,
    TC_COMMA = 1u << 8,
    TC_PIPE = 1u << 9,
    TC_UOPPRE2 = 1u << 10,
    TC_RBRACKET = 1u << 11,
    TC_LBRACE = 1u << 12,
    TC_RBRACE = 1u << 13,
    TC_SEMICOL = 1u << 14,
    TC_NEWLINE = 1u << 15,
    TC_STATEMNT = 1u << 16,
    TC_WHILE = 1u << 17,
    TC_ELSE = 1u << 18,
    TC_BUILTIN = 1u << 19,
    TC_LENGTH = 1u << 20,
    TC_GETLINE = 1u << 21,
    TC_FUNCDECL = 1u << 22,
    TC_BEGIN = 1u << 23,
    TC_END = 1u << 24,
    // From here on the classes have no spelling list; lex() recognises them with its own code, so
    // they must stay above the listed ones.
    TC_EOF = 1u << 25,
    TC_VARIABLE = 1u << 26,
    TC_ARRAY = 1u << 27,
    TC_FUNCTION = 1u << 28,
    TC_STRING = 1u << 29,
    TC_NUMBER = 1u << 30,
};

// Classes tried whether expected or not (words and the newline).
constexpr uint32_t TS_ALWAYS = TC_IN | TC_NEWLINE | TC_STATEMNT | TC_WHILE | TC_ELSE | TC_BUILTIN |
                               TC_LENGTH | TC_GETLINE | TC_FUNCDECL | TC_BEGIN | TC_END;
// Tokens that can end an operand / start one (implicit concatenation).
constexpr uint32_t TS_CONCAT_L =
    TC_RPAREN | TC_UOPPOST | TC_RBRACKET | TC_LENGTH | TC_VARIABLE | TC_STRING | TC_NUMBER;
// Has no TC_REGEXP, so after an operand "/" is lexed as a division. Places that can begin an
// expression add TC_REGEXP themselves.
constexpr uint32_t TS_OPERAND = TC_LPAREN | TC_UOPPRE1 | TC_UOPPRE2 | TC_BUILTIN | TC_LENGTH |
                                TC_GETLINE | TC_VARIABLE | TC_ARRAY | TC_FUNCTION | TC_STRING |
                                TC_NUMBER;
constexpr uint32_t TS_CONCAT_R = TS_OPERAND;
// After an operand: an operator, or an operand (implicit concatenation).
constexpr uint32_t TS_AFTER_OPERAND = TC_BINOPX | TC_UOPPOST | TC_IN | TC_COMMA | TC_PIPE | TS_OPERAND;
// After these, newlines are skipped.
constexpr uint32_t TS_NL_SKIP = TC_BINOPX | TC_IN | TC_COMMA | TC_PIPE | TC_LBRACE | TC_RBRACE |
                                TC_SEMICOL | TC_NEWLINE;
// A "}" also ends a statement, but it belongs to the enclosing block; statement_end() hands it
// back.
constexpr uint32_t TS_STMT_END = TC_SEMICOL | TC_NEWLINE | TC_RBRACE;
// TC_BINOPX is left out on purpose: in "if (x) y" the y follows a ")" that could end an operand,
// and only the missing TC_BINOPX keeps next_token() from inserting a concatenation.
constexpr uint32_t TS_STMT_START =
    TC_LBRACE | TC_STATEMNT | TC_WHILE | TS_OPERAND | TC_REGEXP | TC_SEMICOL | TC_NEWLINE;

// Info word: strength << 24 | operation << 8 | sub-operation.
constexpr uint32_t info(uint32_t strength, uint32_t op, uint32_t sub)
{
    // Each part must fit in its byte. The strengths in the tables go up to 80, and parse_expr()
    // starts with a limit of 126, which admits all of them.
    return strength << 24 | op << 8 | sub;
}
inline uint32_t info_strength(uint32_t i) { return i >> 24; }
inline uint8_t info_op(uint32_t i) { return uint8_t(i >> 8); }
inline uint8_t info_sub(uint32_t i) { return uint8_t(i); }

// Pseudo operations of the token list.
enum : uint8_t { PX_COLON = 200, PX_QUESTION = 201 };
// Statement keywords.
enum : uint8_t {
    // Starts at 1 and is stored directly in the info word of T_STATEMNT, without info();
    // parse_statement() reads it back by a plain cast to uint8_t.
    KW_IF = 1, KW_DO, KW_FOR, KW_BREAK, KW_CONTINUE, KW_DELETE, KW_PRINT, KW_PRINTF, KW_NEXT,
    KW_NEXTFILE, KW_RETURN, KW_EXIT
};
// Output redirection modes.
enum : uint8_t { RD_WRITE = 'w', RD_APPEND = 'a', RD_PIPE = '|' };

// One spelling of a token class. The lists end with a null text, and the first entry that is a
// prefix of the program text wins, so a longer spelling has to stand before a shorter one that
// begins it.
struct TokenDef {
    const char *text;
    uint32_t info;
};

const TokenDef T_LPAREN[] = {{"(", 0}, {nullptr, 0}};
const TokenDef T_RPAREN[] = {{")", 0}, {nullptr, 0}};
// "/" is taken by lex_quoted() before the lists are searched when a regex is expected; the entry
// keeps row 2 of TOKEN_CLASSES in step with the bit of TC_REGEXP.
const TokenDef T_REGEXP[] = {{"/", 0}, {nullptr, 0}};
// ">>" stands before ">", or an append would be read as a write followed by a stray ">". The info
// is the redirection mode itself, which the print statement copies into the node's sub.
const TokenDef T_OUTRDR[] = {{">>", RD_APPEND}, {">", RD_WRITE}, {"|", RD_PIPE}, {nullptr, 0}};
const TokenDef T_UOPPOST[] = {{"++", info(9, OP_UNARY, UN_POSTINC)},
                              {"--", info(9, OP_UNARY, UN_POSTDEC)},
                              {nullptr, 0}};
// The strengths here are not used for comparison: parse_operand() passes its own limits, 4 after
// "$" and 8 after "++" or "--", each one below the odd strength given here.
const TokenDef T_UOPPRE1[] = {{"++", info(9, OP_UNARY, UN_PREINC)},
                              {"--", info(9, OP_UNARY, UN_PREDEC)},
                              {"$", info(5, OP_FIELD, 0)},
                              {nullptr, 0}};
// Order matters within a shared prefix: "==" before "=", "+=" before "+", "**=" before "**" before
// "*". "||" is found here before T_PIPE is tried, since TC_BINOPX has the lower bit.
const TokenDef T_BINOPX[] = {
    {"==", info(39, OP_COMPARE, CMP_EQ)}, {"=", info(74, OP_ASSIGN, 0)},
    {"+=", info(74, OP_COMPOUND, '+')},   {"-=", info(74, OP_COMPOUND, '-')},
    {"*=", info(74, OP_COMPOUND, '*')},   {"/=", info(74, OP_COMPOUND, '/')},
    {"%=", info(74, OP_COMPOUND, '%')},   {"^=", info(74, OP_COMPOUND, '^')},
    {"+", info(29, OP_ARITH, '+')},       {"-", info(29, OP_ARITH, '-')},
    {"**=", info(74, OP_COMPOUND, '^')},  {"**", info(15, OP_ARITH, '^')},
    {"/", info(25, OP_ARITH, '/')},       {"%", info(25, OP_ARITH, '%')},
    {"^", info(15, OP_ARITH, '^')},       {"*", info(25, OP_ARITH, '*')},
    {"!=", info(39, OP_COMPARE, CMP_NE)}, {">=", info(39, OP_COMPARE, CMP_GE)},
    {"<=", info(39, OP_COMPARE, CMP_LE)}, {">", info(39, OP_COMPARE, CMP_GT)},
    {"<", info(39, OP_COMPARE, CMP_LT)},  {"!~", info(45, OP_MATCH, '!')},
    {"~", info(45, OP_MATCH, '~')},       {"&&", info(55, OP_AND, 0)},
    {"||", info(59, OP_OR, 0)},           {"?", info(64, OP_COND, PX_QUESTION)},
    {":", info(67, OP_COND, PX_COLON)},   {nullptr, 0}};
const TokenDef T_IN[] = {{"in", info(49, OP_IN, 0)}, {nullptr, 0}};
const TokenDef T_COMMA[] = {{",", info(80, OP_COMMA, 0)}, {nullptr, 0}};
// At 37 the pipe is looser than concatenation (35) and tighter than comparison (39): in "echo " x
// | getline the whole concatenation is the command, and a following "> 0" compares the result of
// getline.
const TokenDef T_PIPE[] = {{"|", info(37, OP_PIPE_GETLINE, 0)}, {nullptr, 0}};
const TokenDef T_UOPPRE2[] = {{"+", info(19, OP_UNARY, '+')},
                              {"-", info(19, OP_UNARY, '-')},
                              {"!", info(19, OP_UNARY, '!')},
                              {nullptr, 0}};
const TokenDef T_RBRACKET[] = {{"]", 0}, {nullptr, 0}};
const TokenDef T_LBRACE[] = {{"{", 0}, {nullptr, 0}};
const TokenDef T_RBRACE[] = {{"}", 0}, {nullptr, 0}};
const TokenDef T_SEMICOL[] = {{";", 0}, {nullptr, 0}};
const TokenDef T_NEWLINE[] = {{"\n", 0}, {nullptr, 0}};
// Words that begin other words, such as "print" and "printf" or "next" and "nextfile", may stand
// in either order, because lex() rejects a match that is followed by another word character.
const TokenDef T_STATEMNT[] = {{"if", KW_IF},         {"do", KW_DO},
                               {"for", KW_FOR},       {"break", KW_BREAK},
                               {"continue", KW_CONTINUE}, {"delete", KW_DELETE},
                               {"print", KW_PRINT},   {"printf", KW_PRINTF},
                               {"next", KW_NEXT},     {"nextfile", KW_NEXTFILE},
                               {"return", KW_RETURN}, {"exit", KW_EXIT},
                               {nullptr, 0}};
const TokenDef T_WHILE[] = {{"while", 0}, {nullptr, 0}};
const TokenDef T_ELSE[] = {{"else", 0}, {nullptr, 0}};
// Builtins: minimum argument count in the strength byte.
const TokenDef T_BUILTIN[] = {
    {"and", info(2, OP_BUILTIN, BI_AND)},          {"compl", info(1, OP_BUILTIN, BI_COMPL)},
    {"lshift", info(2, OP_BUILTIN, BI_LSHIFT)},    {"or", info(2, OP_BUILTIN, BI_OR)},
    {"rshift", info(2, OP_BUILTIN, BI_RSHIFT)},    {"xor", info(2, OP_BUILTIN, BI_XOR)},
    {"close", info(0, OP_SIMPLE, SF_CLOSE)},       {"system", info(0, OP_SIMPLE, SF_SYSTEM)},
    {"fflush", info(0, OP_SIMPLE, SF_FFLUSH)},     {"atan2", info(2, OP_BUILTIN, BI_ATAN2)},
    {"cos", info(0, OP_SIMPLE, SF_COS)},           {"exp", info(0, OP_SIMPLE, SF_EXP)},
    {"int", info(0, OP_SIMPLE, SF_INT)},           {"log", info(0, OP_SIMPLE, SF_LOG)},
    {"rand", info(0, OP_SIMPLE, SF_RAND)},         {"sin", info(0, OP_SIMPLE, SF_SIN)},
    {"sqrt", info(0, OP_SIMPLE, SF_SQRT)},         {"srand", info(0, OP_SIMPLE, SF_SRAND)},
    {"gensub", info(3, OP_BUILTIN, BI_GENSUB)},    {"gsub", info(2, OP_BUILTIN, BI_GSUB)},
    {"index", info(2, OP_BUILTIN, BI_INDEX)},      {"match", info(2, OP_BUILTIN, BI_MATCH)},
    {"split", info(2, OP_BUILTIN, BI_SPLIT)},      {"sprintf", info(0, OP_SPRINTF, 0)},
    {"sub", info(2, OP_BUILTIN, BI_SUB)},          {"substr", info(2, OP_BUILTIN, BI_SUBSTR)},
    {"systime", info(0, OP_SIMPLE, SF_SYSTIME)},   {"strftime", info(0, OP_BUILTIN, BI_STRFTIME)},
    {"mktime", info(1, OP_BUILTIN, BI_MKTIME)},    {"tolower", info(1, OP_BUILTIN, BI_TOLOWER)},
    {"toupper", info(1, OP_BUILTIN, BI_TOUPPER)},  {nullptr, 0}};
const TokenDef T_LENGTH[] = {{"length", info(0, OP_SIMPLE, SF_LENGTH)}, {nullptr, 0}};
const TokenDef T_GETLINE[] = {{"getline", 0}, {nullptr, 0}};
const TokenDef T_FUNCDECL[] = {{"func", 0}, {"function", 0}, {nullptr, 0}};
const TokenDef T_BEGIN[] = {{"BEGIN", 0}, {nullptr, 0}};
const TokenDef T_END[] = {{"END", 0}, {nullptr, 0}};

// Indexed by bit number: entry c holds the spellings of class 1u << c. Adding a class means
// changing the enum, this array and LISTED_CLASSES together.
const TokenDef *const TOKEN_CLASSES[] = {
    T_LPAREN, T_RPAREN, T_REGEXP,  T_OUTRDR,  T_UOPPOST,  T_UOPPRE1, T_BINOPX, T_IN,    T_COMMA,
    T_PIPE,   T_UOPPRE2, T_RBRACKET, T_LBRACE, T_RBRACE, T_SEMICOL, T_NEWLINE, T_STATEMNT,
    T_WHILE,  T_ELSE,   T_BUILTIN, T_LENGTH,  T_GETLINE, T_FUNCDECL, T_BEGIN, T_END,
};
// Covers bits 0 to 24, TC_LPAREN to TC_END.
constexpr int LISTED_CLASSES = 25;
// Classes spelled as words. A match for them counts only at a word boundary, so "index" is not
// read as "in" followed by "dex".
constexpr uint32_t TS_WORDS = TC_IN | TC_STATEMNT | TC_WHILE | TC_ELSE | TC_BUILTIN | TC_LENGTH |
                              TC_GETLINE | TC_FUNCDECL | TC_BEGIN | TC_END;

// The token next_token() makes up between two adjacent operands. Strength 35 is looser than "+"
// (29) and tighter than "<" (39): a b+c joins a with the sum, and a b < c compares the joined
// string.
constexpr uint32_t CONCAT_INFO = info(35, OP_CONCAT, 0);

// Deeper nesting than this ends the parse: program text (parentheses,
// blocks, chains of operators) and expression trees alike.
constexpr int MAX_NESTING = 1000;

// ---- Lexer state ----------------------------------------------------------------

struct AwkToken {
    // Class of the token as the parser sees it, which may be the made-up concatenation operator;
    // last_lexed keeps the class really read from the text.
    uint32_t tclass;
    uint32_t info;
    // Name or decoded literal. It survives while a concatenation operator is handed out first,
    // which is why only the class and info need saving.
    std::string text;
    double number;
    uint32_t line;
    // Set when the current token is to be handed out once more by the next next_token(). It is a
    // flag, not a stack, so the parser can step back by one token only.
    bool rollback;
    // Set while a concatenation operator stands in front of an operand already lexed; that
    // operand's class and info wait in saved_class and saved_info.
    bool have_saved;
    uint32_t saved_class;
    uint32_t saved_info;
    uint32_t last_lexed;   // class of the last token read from the text
};

// The jumps of one loop whose target is not known yet. The entries are addresses of next fields
// inside heap nodes, so they stay valid when the vector grows or the context is moved.
struct LoopContext {
    std::vector<AwkNode **> breaks;
    std::vector<AwkNode **> continues;
    // Node a "continue" goes to if it exists before the body is parsed, as in while and for-in.
    // NULL for do and for, whose continues are collected and patched after the body.
    AwkNode *continue_target;
};

// State of one awk_parse_program() call. The chains, variables and functions live in g_awk
// instead, so they accumulate over several program texts.
struct Parser {
    const char *p;
    AwkToken tok;
    // Current recursion depth, kept by DepthGuard.
    int depth;
    // True only while a function body is parsed; name_node() looks at g->params only then.
    bool in_function;
    std::vector<LoopContext> loops;
};

// Points at a local of awk_parse_program(), so the functions here may be used only during that
// call.
Parser *P;

inline bool is_word_char(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// A string literal, or a regex literal when regex is set: escapes are
// decoded in both, except that in a regex an escaped backslash stays as
// two and an escape that decodes nothing keeps its backslash.
void lex_quoted(bool regex)
{
    // The caller has checked that the text at P->p begins with this quote.
    const char quote = regex ? '/' : '"';
    const char *p = P->p + 1;
    std::string &s = P->tok.text;
    s.clear();
    for (;;) {
        const char c = *p;
        if (!c || c == '\n')
            awk_syntax_error("Unexpected end of string");
        if (c == quote) {
            p++;
            break;
        }
        if (c != '\\') {
            s += c;
            p++;
            continue;
        }
        // A backslash at the end of a line continues the literal; both characters are dropped, but
        // the line still counts for messages.
        if (p[1] == '\n') {
            p += 2;
            g_awk->line++;
            continue;
        }
        if (!p[1])
            awk_syntax_error("Unexpected end of string");
        // Both backslashes are kept for the regex compiler. Reduced to one, the backslash would
        // escape whatever character follows it in the pattern.
        if (regex && p[1] == '\\') {
            s += "\\\\";
            p += 2;
            continue;
        }
        const char *q = p + 1;
        const char d = str_decode_escape(&q);
        // An unmoved q means the escape decoded to nothing. The character is then taken literally
        // in a string, while a regex keeps the backslash so that an escaped "." still means a real
        // dot.
        if (q == p + 1) {
            if (regex)
                s += '\\';
            s += p[1];
            p += 2;
        } else {
            s += d;
            p = q;
        }
    }
    P->p = p;
    P->tok.tclass = regex ? TC_REGEXP : TC_STRING;
}

void lex_number()
{
    const char *p = P->p;
    char *end;
    double value;
    // A leading 0 followed by a digit or x goes through strtoull() with base 0, giving octal or
    // hexadecimal: 011 is 9 and 0x1F is 31.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X' || isdigit(static_cast<unsigned char>(p[1])))) {
        const unsigned long long v = strtoull(p, &end, 0);
        // The integer reading stopped inside a decimal number, so it is read again as one: 08
        // stops at the 8 and becomes 8, 01.5 stops at the dot and becomes 1.5.
        if (*end == '.' || isdigit(static_cast<unsigned char>(*end)))
            value = strtod(p, &end);
        else
            value = double(v);
    } else {
        value = strtod(p, &end);
    }
    // Rejects a lone "." where strtod() takes nothing, and a second dot as in 1.2.3, which would
    // otherwise split into two numbers and be joined as a concatenation.
    if (end == p || *end == '.')
        awk_syntax_error("Unexpected token");
    P->p = end;
    P->tok.number = value;
    P->tok.tclass = TC_NUMBER;
}

// One token from the program text.
void lex(uint32_t expected)
{
    AwkState *g = g_awk;
    const char *p = P->p;
    // Uses last_lexed rather than tclass, as the latter may be a made-up concatenation. After
    // "&&", "," or "{" a newline is only white space; after ")" or an operand it is a token the
    // parser must see.
    const bool skip_newlines = P->tok.last_lexed & TS_NL_SKIP;
    for (;;) {
        if (*p == ' ' || *p == '\t') {
            p++;
        } else if (p[0] == '\\' && p[1] == '\n') {
            p += 2;
            g->line++;
        } else if (*p == '#') {
            // Stops at the newline without taking it, so a comment at the end of a line does not
            // hide the end of the statement.
            while (*p && *p != '\n')
                p++;
        } else if (*p == '\n' && skip_newlines) {
            p++;
            g->line++;
        } else {
            break;
        }
    }
    P->p = p;
    AwkToken &t = P->tok;
    // Taken after the blanks and before a newline token is counted, so nodes made from this token
    // carry the line on which it starts.
    t.line = g->line;
    t.info = 0;
    if (!*p) {
        t.tclass = TC_EOF;
        return;
    }
    // Only the expected set tells a regex from a division: at the start of an expression TC_REGEXP
    // is included, after an operand it is not.
    if (*p == '"' || (*p == '/' && (expected & TC_REGEXP))) {
        lex_quoted(*p == '/');
        return;
    }
    if (isdigit(static_cast<unsigned char>(*p)) || *p == '.') {
        lex_number();
        return;
    }
    // Tries the expected classes in bit order. After an operand both TC_BINOPX (bit 6) and
    // TC_UOPPRE2 (bit 10) are expected, so "-" is binary there; at the start of an operand only
    // the unary one is a candidate. Words are tried even when unexpected, so a misplaced keyword
    // is an error in next_token() and not a variable name.
    for (int c = 0; c < LISTED_CLASSES; c++) {
        const uint32_t bit = 1u << c;
        if (!(expected & bit) && !(TS_ALWAYS & bit))
            continue;
        for (const TokenDef *d = TOKEN_CLASSES[c]; d->text; d++) {
            const size_t n = strlen(d->text);
            if (strncmp(p, d->text, n) != 0)
                continue;
            if ((TS_WORDS & bit) && is_word_char(p[n]))
                continue;
            // "||" is the or-operator, never a pipe to a command "|...".
            if (bit == TC_OUTRDR && d->text[0] == '|' && p[1] == '|')
                continue;
            P->p = p + n;
            t.tclass = bit;
            t.info = d->info;
            if (bit == TC_NEWLINE)
                g->line++;
            return;
        }
    }
    if (!is_word_char(*p))
        awk_syntax_error("Unexpected token");
    const char *s = p;
    while (is_word_char(*p))
        p++;
    t.text.assign(s, size_t(p - s));
    // A definition may have blanks between the name and "(". Elsewhere they matter: f(x) is a
    // call, while f (x) is the variable f concatenated with a parenthesised x.
    if (P->tok.last_lexed == TC_FUNCDECL)
        while (*p == ' ' || *p == '\t')
            p++;
    // The "(" is left in the text, so the parser still reads it as a TC_LPAREN of its own. The "["
    // of an array below is consumed with the name.
    if (*p == '(') {
        t.tclass = TC_FUNCTION;
    } else {
        // Looks ahead with a separate pointer so that blanks before "[" are skipped only if the
        // bracket is really there.
        const char *q = p;
        if (expected & TC_ARRAY)
            while (*q == ' ' || *q == '\t')
                q++;
        if (*q == '[') {
            p = q + 1;
            t.tclass = TC_ARRAY;
        } else {
            t.tclass = TC_VARIABLE;
        }
    }
    P->p = p;
}

// The next token, which must be of one of the expected classes.
uint32_t next_token(uint32_t expected)
{
    AwkToken &t = P->tok;
    // The pushed-back token goes first, before a saved operand: if a made-up concatenation is
    // pushed back, it has to be seen again ahead of the operand behind it. Its class is checked
    // against the new set, but the text is not lexed again, so the set used for the first reading
    // decides what "/" or "-" became.
    if (t.rollback) {
        t.rollback = false;
    } else if (t.have_saved) {
        t.have_saved = false;
        t.tclass = t.saved_class;
        t.info = t.saved_info;
    } else {
        const uint32_t previous = t.last_lexed;
        lex(expected);
        t.last_lexed = t.tclass;
        // Two operands side by side: in a b the second name is set aside, the concatenation
        // operator is returned, and the following call delivers b. It happens only where a binary
        // operator is allowed. The exception keeps length(x) from becoming length joined with (x).
        if ((previous & TS_CONCAT_L) && (t.tclass & TS_CONCAT_R) && (expected & TC_BINOPX) &&
            !(previous == TC_LENGTH && t.tclass == TC_LPAREN)) {
            t.saved_class = t.tclass;
            t.saved_info = t.info;
            t.have_saved = true;
            t.tclass = TC_BINOPX;
            t.info = CONCAT_INFO;
        }
    }
    if (!(t.tclass & expected))
        awk_syntax_error(t.tclass & (TC_NEWLINE | TC_EOF) ? "Unexpected end of string"
                                                          : "Unexpected token");
    return t.tclass;
}

// Leaves class, info, text and number in place; calling it twice without a next_token() between
// has the effect of one call.
inline void rollback() { P->tok.rollback = true; }

// Counts recursion of the parser. One pair of parentheses costs three levels (parse_expr,
// parse_binary and parse_operand), so about 330 nested pairs reach MAX_NESTING.
struct DepthGuard {
    DepthGuard()
    {
        if (++P->depth > MAX_NESTING)
            awk_syntax_error("Program too deeply nested");
    }
    ~DepthGuard() { P->depth--; }
};

// ---- Nodes and chains ---------------------------------------------------------------

AwkNode *node_new(uint8_t op, uint8_t sub = 0)
{
    // Zeroed memory matters: l, r and next start out NULL, and the rest of the parser reads NULL
    // as no operand or no successor.
    auto *n = static_cast<AwkNode *>(mem_alloc_zeroed_or_die(sizeof(AwkNode)));
    n->op = op;
    n->sub = sub;
    n->line = P->tok.line;
    n->depth = 1;
    return n;
}

// Tells whether evaluating this node alone changes something beyond its result; node_done() adds
// what the operands do. rand counts because it moves the generator on, match because it sets
// RSTART and RLENGTH.
bool op_has_side_effect(const AwkNode *n)
{
    switch (n->op) {
    case OP_ASSIGN:
    case OP_COMPOUND:
    case OP_CALL:
    case OP_GETLINE:
    case OP_PIPE_GETLINE:
        return true;
    case OP_UNARY:
        return n->sub == UN_PREINC || n->sub == UN_PREDEC || n->sub == UN_POSTINC ||
               n->sub == UN_POSTDEC;
    case OP_BUILTIN:
        return n->sub == BI_SPLIT || n->sub == BI_SUB || n->sub == BI_GSUB || n->sub == BI_MATCH;
    case OP_SIMPLE:
        return n->sub == SF_CLOSE || n->sub == SF_SYSTEM || n->sub == SF_FFLUSH ||
               n->sub == SF_SRAND || n->sub == SF_RAND;
    default:
        return false;
    }
}

// Side effects and height from the operands.
AwkNode *node_done(AwkNode *n)
{
    int depth = 0;
    // u.node is read only for OP_COND; other operations keep an index, a variable or a constant in
    // u, which must not be followed as a node.
    AwkNode *third = (n->op == OP_COND) ? n->u.node : nullptr;
    for (AwkNode *c : {n->l, n->r, third}) {
        if (!c)
            continue;
        if (c->depth > depth)
            depth = c->depth;
        // Only NF_SIDE passes upward. NF_IS_NF describes the one node that names the variable.
        n->flags |= c->flags & NF_SIDE;
    }
    if (op_has_side_effect(n))
        n->flags |= NF_SIDE;
    // DepthGuard does not cover this: parse_binary() builds 1+1+1+... in a loop without deeper
    // recursion, yet the tree grows one level to the left with each operator. The limit also keeps
    // the height within uint16_t.
    if (depth + 1 > MAX_NESTING)
        awk_syntax_error("Program too deeply nested");
    n->depth = uint16_t(depth + 1);
    return n;
}

// For nodes whose operands are already parsed. The line is that of the token current now, not of
// the operator.
AwkNode *node2(uint8_t op, uint8_t sub, AwkNode *l, AwkNode *r)
{
    AwkNode *n = node_new(op, sub);
    n->l = l;
    n->r = r;
    return node_done(n);
}

// Writes target into the collected slots and empties the list. The array itself is kept for reuse,
// so whoever drops the chain has to free it.
void chain_resolve(AwkChain *c, AwkNode *target)
{
    for (size_t i = 0; i < c->pending_count; i++)
        *c->pending[i] = target;
    c->pending_count = 0;
}

// Registers a link to be filled with the next node appended to the current chain. The order of
// calls therefore sets the target: registered before a chain_append() it leads to that node,
// registered after it leads past it. The slot must stay valid until then.
void chain_pending(AwkNode **slot)
{
    AwkChain *c = g_awk->chain;
    if (c->pending_count == c->pending_cap) {
        // Grows 16, 32, 64 and so on; a NULL array with capacity 0 is the valid starting state.
        c->pending_cap = c->pending_cap ? c->pending_cap * 2 : 16;
        c->pending = static_cast<AwkNode ***>(
            mem_realloc_or_die(c->pending, c->pending_cap * sizeof(AwkNode **)));
    }
    c->pending[c->pending_count++] = slot;
}

void chain_link(AwkChain *c, AwkNode *n)
{
    // A jump has its own target in next, so it is not linked to the node that follows in the text;
    // overwriting it would turn a "break" into a fall-through.
    if (c->last) {
        if (c->last->op != OP_JUMP)
            c->last->next = n;
    } else {
        c->first = n;
    }
    c->last = n;
    chain_resolve(c, n);
}

AwkNode *chain_append(uint8_t op, uint8_t sub = 0)
{
    AwkState *g = g_awk;
    AwkChain *c = g->chain;
    // The names are compared as pointers. When rules from another program text continue a chain,
    // an OP_SOURCE node goes in first; links pending from the earlier text then lead to it, so it
    // is not bypassed.
    if (c->program_name != g->program_name) {
        c->program_name = g->program_name;
        AwkNode *s = node_new(OP_SOURCE);
        s->u.name = g->program_name;
        chain_link(c, s);
    }
    AwkNode *n = node_new(op, sub);
    chain_link(c, n);
    return n;
}

AwkValue *new_constant()
{
    return static_cast<AwkValue *>(mem_alloc_zeroed_or_die(sizeof(AwkValue)));
}

// ---- Expressions ------------------------------------------------------------------------

AwkNode *parse_expr(uint32_t term);
AwkNode *parse_binary(uint32_t limit, uint32_t term);

// A variable, a parameter or a field; an indexed array element is OP_VAR or OP_PARAM with its
// subscript in l, so it passes too.
bool is_lvalue(const AwkNode *n)
{
    return n->op == OP_VAR || n->op == OP_PARAM || n->op == OP_FIELD;
}

// A name in the text: a parameter of the function being parsed, else a
// global variable.
AwkNode *name_node(const std::string &name)
{
    AwkState *g = g_awk;
    if (P->in_function) {
        if (AwkHashItem *it = awk_hash_find(g->params, name.data(), name.size())) {
            AwkNode *n = node_new(OP_PARAM);
            // The position in the parameter list, which parse_function() stored as the number of
            // the item.
            n->u.index = int(it->value.number);
            return n;
        }
    }
    // Using a name creates the global, so all mentions of it share one value whose address is kept
    // in the node.
    AwkHashItem *it = awk_hash_find_or_add(g->globals, name.data(), name.size());
    AwkNode *n = node_new(OP_VAR);
    n->u.var = &it->value;
    if (n->u.var == g->v_nf)
        n->flags |= NF_IS_NF;
    return n;
}

// An array name after "in" or in for-in.
AwkNode *array_name_node()
{
    // With TC_VARIABLE alone expected, a subscripted name such as a[1] comes back as TC_ARRAY and
    // is refused.
    next_token(TC_VARIABLE);
    return name_node(P->tok.text);
}

// The optional variable after getline.
AwkNode *getline_target(uint32_t term)
{
    // Operators and terminators are accepted as well, since the target may be missing; such a
    // token is pushed back and NULL returned.
    const uint32_t tc = next_token(TC_VARIABLE | TC_ARRAY | TS_AFTER_OPERAND | term);
    if (tc == TC_VARIABLE)
        return name_node(P->tok.text);
    if (tc == TC_ARRAY) {
        AwkNode *n = name_node(P->tok.text);
        n->l = parse_expr(TC_RBRACKET);
        if (!n->l)
            awk_syntax_error("Empty sequence");
        return node_done(n);
    }
    if (tc == TC_UOPPRE1 && info_op(P->tok.info) == OP_FIELD) {
        AwkNode *n = node_new(OP_FIELD);
        // Limit 4 is below all operator strengths, so the field takes a single operand: getline $1
        // + 2 reads into $1 and adds 2 to the result.
        n->l = parse_binary(4, term);
        return node_done(n);
    }
    rollback();
    return nullptr;
}

// Parses one operand with its prefix operators; binary and postfix operators are left to
// parse_binary(). term is passed on so that nested calls know which token may end the whole
// expression.
AwkNode *parse_operand(uint32_t term)
{
    DepthGuard guard;
    AwkState *g = g_awk;
    const uint32_t tc = next_token(TS_OPERAND | TC_REGEXP);
    AwkToken &t = P->tok;
    switch (tc) {
    case TC_LPAREN: {
        AwkNode *inner = parse_expr(TC_RPAREN);
        if (!inner)
            awk_syntax_error("Empty sequence");
        // No node is made for parentheses; the grouping is already in the tree. Inside, the
        // terminator is ")" alone, so print (a > b) compares while print a > b redirects.
        return inner;
    }
    case TC_REGEXP: {
        AwkNode *n = node_new(OP_REGEX);
        n->u.re = awk_regex_new(t.text.c_str(), REG_EXTENDED);
        return node_done(n);
    }
    case TC_STRING: {
        AwkNode *n = node_new(OP_CONST);
        n->u.constant = new_constant();
        awk_set_text_copy(n->u.constant, t.text.c_str());
        return node_done(n);
    }
    case TC_NUMBER: {
        AwkNode *n = node_new(OP_CONST);
        n->u.constant = new_constant();
        awk_set_number(n->u.constant, t.number);
        return node_done(n);
    }
    case TC_VARIABLE:
        return node_done(name_node(t.text));
    case TC_ARRAY: {
        AwkNode *n = name_node(t.text);
        n->l = parse_expr(TC_RBRACKET);
        if (!n->l)
            awk_syntax_error("Empty sequence");
        return node_done(n);
    }
    case TC_FUNCTION: {
        AwkNode *n = node_new(OP_CALL);
        // A call may come before the definition. It creates an undefined AwkFunction, and
        // parse_function() later fills in that same object, so nodes made earlier need no
        // patching.
        AwkHashItem *it = awk_hash_find_or_add(g->functions, t.text.data(), t.text.size());
        if (!it->value.link.word) {
            auto *f = static_cast<AwkFunction *>(mem_alloc_zeroed_or_die(sizeof(AwkFunction)));
            f->name = it->name;
            it->value.link.word = f;
        }
        n->u.func = static_cast<AwkFunction *>(it->value.link.word);
        next_token(TC_LPAREN);
        n->l = parse_expr(TC_RPAREN);
        return node_done(n);
    }
    case TC_BUILTIN: {
        const uint32_t i = t.info;
        AwkNode *n = node_new(info_op(i), info_sub(i));
        // For example substr carries 2 here. The strength byte is free for this because a builtin
        // is an operand and takes no part in precedence.
        n->u.index = int(info_strength(i));  // minimum argument count
        next_token(TC_LPAREN);
        n->l = parse_expr(TC_RPAREN);
        return node_done(n);
    }
    case TC_LENGTH: {
        AwkNode *n = node_new(OP_SIMPLE, SF_LENGTH);
        // length may stand without parentheses, so a token other than "(" is pushed back for
        // parse_binary() and l stays NULL.
        if (next_token(TC_LPAREN | TS_AFTER_OPERAND | term) == TC_LPAREN)
            n->l = parse_expr(TC_RPAREN);
        else
            rollback();
        return node_done(n);
    }
    case TC_GETLINE: {
        AwkNode *n = node_new(OP_GETLINE);
        n->l = getline_target(term);
        const uint32_t next = next_token(TS_AFTER_OPERAND | term);
        // Here "<" names the input file and is not a comparison. Limit 34 is just below
        // concatenation (35), so getline < "a" "b" reads from "a" and joins the result with "b".
        if (next == TC_BINOPX && info_op(t.info) == OP_COMPARE && info_sub(t.info) == CMP_LT)
            n->r = parse_binary(34, term);
        else
            rollback();
        return node_done(n);
    }
    case TC_UOPPRE1: {
        const uint32_t i = t.info;
        if (info_op(i) == OP_FIELD) {
            AwkNode *n = node_new(OP_FIELD);
            // Limit 4 binds "$" tighter than "++" (9) and "-" (29): $i++ increments the field and
            // $NF-1 subtracts from the last field.
            n->l = parse_binary(4, term);
            return node_done(n);
        }
        AwkNode *n = node_new(OP_UNARY, info_sub(i));
        n->l = parse_binary(8, term);
        if (!is_lvalue(n->l))
            awk_syntax_error("Unexpected token");
        return node_done(n);
    }
    case TC_UOPPRE2: {
        const uint8_t sub = info_sub(t.info);
        AwkNode *n = node_new(OP_UNARY, sub);
        // Limit 18 lets powers (15) in but not products (25): -x^2 is -(x^2), while -x*y is
        // (-x)*y.
        n->l = parse_binary(18, term);
        // A negated number is a constant.
        if (sub == '-' && n->l->op == OP_CONST && (n->l->u.constant->flags & AV_NUMBER)) {
            AwkNode *c = n->l;
            c->u.constant->number = -c->u.constant->number;
            free(n);
            return c;
        }
        return node_done(n);
    }
    }
    awk_syntax_error("Unexpected token");
}

// Parses an operand and then the operators whose strength is at most limit. In 1 + 2 * 3 the "+"
// (29) parses its right side with limit 28, which takes in "*" (25). In a - b - c the second "-"
// exceeds 28, is pushed back, and the outer loop makes (a - b) - c. The token that stops it is
// pushed back for the caller.
AwkNode *parse_binary(uint32_t limit, uint32_t term)
{
    DepthGuard guard;
    AwkNode *left = parse_operand(term);
    AwkToken &t = P->tok;
    for (;;) {
        const uint32_t tc = next_token(TS_AFTER_OPERAND | term);
        // Tested before the strength, so a "," that is a terminator, as in a range pattern, ends
        // the expression instead of building a list.
        if (tc & term) {
            rollback();
            return left;
        }
        // An operand right after one that cannot end an operand (getline,
        // a regex literal): nothing joins them.
        if (!(tc & (TC_BINOPX | TC_UOPPOST | TC_IN | TC_COMMA | TC_PIPE)))
            awk_syntax_error("Unexpected token");
        const uint32_t i = t.info;
        const uint32_t strength = info_strength(i);
        // The ":" needs its own test: its strength of 67 is within the limit of 70 used for the
        // middle of a conditional, so strength alone would not stop there.
        if (strength > limit || (tc == TC_BINOPX && info_sub(i) == PX_COLON &&
                                 info_op(i) == OP_COND)) {
            rollback();
            return left;
        }
        // An odd strength lowers the limit by one, so an equal operator to the right is left to
        // this loop. An even one keeps it: in a = b = c both are 74 and the right side takes b = c
        // whole.
        const uint32_t right_limit = (strength & 1) ? strength - 1 : strength;
        switch (tc) {
        case TC_UOPPOST:
            if (!is_lvalue(left))
                awk_syntax_error("Unexpected token");
            left = node2(OP_UNARY, info_sub(i), left, nullptr);
            continue;
        case TC_IN: {
            AwkNode *arr = array_name_node();
            left = node2(OP_IN, 0, left, node_done(arr));
            continue;
        }
        case TC_COMMA: {
            // Comma is 80, an even strength, so a, b, c becomes a node of a and the node of b and
            // c: lists lean to the right.
            AwkNode *right = parse_binary(right_limit, term);
            left = node2(OP_COMMA, 0, left, right);
            continue;
        }
        case TC_PIPE: {
            next_token(TC_GETLINE);
            AwkNode *n = node_new(OP_PIPE_GETLINE);
            // Same layout as a plain getline: the target is in l and the source in r, here a
            // command instead of a file.
            n->r = left;
            n->l = getline_target(term);
            left = node_done(n);
            continue;
        }
        default:
            break;
        }
        // TC_BINOPX
        const uint8_t op = info_op(i);
        const uint8_t sub = info_sub(i);
        if (op == OP_COND) {
            AwkNode *n = node_new(OP_COND);
            AwkNode *middle = parse_binary(70, term);
            next_token(TC_BINOPX);
            if (!(info_op(t.info) == OP_COND && info_sub(t.info) == PX_COLON))
                awk_syntax_error("Unexpected token");
            n->l = left;
            n->r = middle;
            // Limit 66 admits another "?" (64), so a ? b : c ? d : e nests in the else branch.
            n->u.node = parse_binary(66, term);
            left = node_done(n);
            continue;
        }
        if (op == OP_ASSIGN || op == OP_COMPOUND) {
            if (!is_lvalue(left))
                awk_syntax_error("Unexpected token");
        }
        AwkNode *n = node_new(op, sub);
        n->l = left;
        n->r = parse_binary(right_limit, term);
        left = node_done(n);
    }
}

// An expression up to a token of the term classes (read and left in the
// token); NULL when the terminator comes first.
AwkNode *parse_expr(uint32_t term)
{
    // Reads one token ahead to detect an empty expression. TC_REGEXP has to be in this first set,
    // because the pushed-back token is not lexed again.
    DepthGuard guard;
    const uint32_t tc = next_token(TS_OPERAND | TC_REGEXP | term);
    if (tc & term)
        return nullptr;
    rollback();
    AwkNode *n = parse_binary(126, term);
    // Reads the pushed-back terminator again, leaving its class in P->tok; parse_for(),
    // parse_item() and statement_end() decide by it.
    next_token(term);
    return n;
}

// A required expression up to a terminator.
AwkNode *parse_required(uint32_t term)
{
    // The terminator is not in the expected set, so an empty expression is a syntax error here
    // instead of NULL.
    next_token(TS_OPERAND | TC_REGEXP);
    rollback();
    AwkNode *n = parse_binary(126, term);
    next_token(term);
    return n;
}

// ---- Statements -------------------------------------------------------------------------

void parse_statement();

// After a simple statement: its terminator was read; a "}" belongs to the block.
void statement_end()
{
    if (P->tok.tclass == TC_RBRACE)
        rollback();
}

void parse_block()
{
    for (;;) {
        // Takes the closing "}" itself; the opening one has been read by the caller.
        if (next_token(TS_STMT_START | TC_RBRACE) == TC_RBRACE)
            return;
        rollback();
        parse_statement();
    }
}

// Pushes the context for the time of the body, so that break and continue find the innermost loop
// at the back of P->loops. Each call needs a pop_loop() after it.
void parse_loop_body(LoopContext context)
{
    P->loops.push_back(std::move(context));
    parse_statement();
}

LoopContext pop_loop()
{
    LoopContext c = std::move(P->loops.back());
    P->loops.pop_back();
    return c;
}

// Builds an OP_TEST whose next is the first node of the true branch and whose r is the way taken
// when the condition fails.
void parse_if()
{
    next_token(TC_LPAREN);
    AwkNode *test = chain_append(OP_TEST);
    test->l = parse_expr(TC_RPAREN);
    if (!test->l)
        awk_syntax_error("Empty sequence");
    parse_statement();
    // Looks one token ahead for "else", which therefore goes to the nearest if. Any other token is
    // pushed back, so the set must hold whatever may follow a statement.
    if (next_token(TC_ELSE | TS_STMT_START | TC_RBRACE | TC_EOF) == TC_ELSE) {
        // The jump is appended before test->r becomes pending. The other way round, the false
        // branch would lead to the jump and skip the else part. The jump's own target waits until
        // the else part is complete.
        AwkNode *jump = chain_append(OP_JUMP);
        chain_pending(&test->r);
        parse_statement();
        chain_pending(&jump->next);
    } else {
        rollback();
        chain_pending(&test->r);
    }
}

void parse_while()
{
    next_token(TC_LPAREN);
    AwkNode *test = chain_append(OP_TEST);
    test->l = parse_expr(TC_RPAREN);
    if (!test->l)
        awk_syntax_error("Empty sequence");
    parse_loop_body(LoopContext{{}, {}, test});
    LoopContext c = pop_loop();
    // The jump back is appended before the exits are registered, so that a failed test and the
    // breaks lead to whatever follows the loop and not back into it.
    AwkNode *jump = chain_append(OP_JUMP);
    jump->next = test;
    chain_pending(&test->r);
    for (AwkNode **slot : c.breaks)
        chain_pending(slot);
}

void parse_do()
{
    AwkNode *top = nullptr;
    // Catches the first node of the body in a local. The OP_TEST below resolves it at the latest,
    // as in an empty body, so no pointer to the local outlives this call.
    chain_pending(&top);
    parse_loop_body(LoopContext{{}, {}, nullptr});
    LoopContext c = pop_loop();
    next_token(TC_WHILE);
    next_token(TC_LPAREN);
    AwkNode *cond = parse_expr(TC_RPAREN);
    if (!cond)
        awk_syntax_error("Empty sequence");
    // Registered before the test is appended: a continue in a do loop goes on to the condition.
    for (AwkNode **slot : c.continues)
        chain_pending(slot);
    // Sub 1 marks the reversed layout: r leads back to the top of the loop and next is the way
    // out.
    AwkNode *test = chain_append(OP_TEST, 1);
    test->l = cond;
    test->r = top;
    for (AwkNode **slot : c.breaks)
        chain_pending(slot);
    // A ";" or newline after the condition ends the statement (so that a
    // "}" or "else" may follow on the next line); anything else is the
    // next token's own.
    if (!(next_token(TS_STMT_END | TS_STMT_START | TC_ELSE | TC_EOF) & (TC_SEMICOL | TC_NEWLINE)))
        rollback();
}

void parse_for()
{
    next_token(TC_LPAREN);
    // Either ending is allowed, and which one was read tells the two forms apart: ")" closes a
    // for-in, ";" ends the first part of a counting loop.
    AwkNode *init = parse_expr(TC_SEMICOL | TC_RPAREN);
    if (P->tok.tclass == TC_RPAREN) {
        // for (name in array)
        if (!init || init->op != OP_IN || !(init->l->op == OP_VAR || init->l->op == OP_PARAM) ||
            init->l->l)
            awk_syntax_error("Unexpected token");
        AwkNode *start = chain_append(OP_FORIN_START);
        start->l = init->l;
        start->r = init->r;
        AwkNode *step = chain_append(OP_FORIN_STEP);
        step->l = init->l;
        parse_loop_body(LoopContext{{}, {}, step});
        LoopContext c = pop_loop();
        AwkNode *jump = chain_append(OP_JUMP);
        jump->next = step;
        // Breaks lead to OP_FORIN_POP, while the end of the iteration (step->r, registered after
        // it) goes past that node. The jump before it does not fall through, so only a break
        // reaches the pop.
        for (AwkNode **slot : c.breaks)
            chain_pending(slot);
        chain_append(OP_FORIN_POP);
        chain_pending(&step->r);
        return;
    }
    if (init)
        chain_append(OP_EXPR)->l = init;
    AwkNode *cond = parse_expr(TC_SEMICOL);
    // Parsed now but appended after the body, since the chain follows the order of execution and
    // not that of the text.
    AwkNode *step_expr = parse_expr(TC_RPAREN);
    AwkNode *top = nullptr;
    AwkNode *test = nullptr;
    if (cond) {
        test = chain_append(OP_TEST);
        test->l = cond;
        top = test;
    } else {
        // Without a condition the loop returns to the first node appended next: the body, the step
        // expression, or the closing jump itself.
        chain_pending(&top);
    }
    parse_loop_body(LoopContext{{}, {}, nullptr});
    LoopContext c = pop_loop();
    // Registered before the step expression is appended, so continue still runs it; without one
    // they lead to the jump back.
    for (AwkNode **slot : c.continues)
        chain_pending(slot);
    if (step_expr)
        chain_append(OP_EXPR)->l = step_expr;
    AwkNode *jump = chain_append(OP_JUMP);
    // In for (;;) with an empty body the jump is the first node after the header, so it points at
    // itself and loops forever.
    jump->next = top ? top : jump;
    if (test)
        chain_pending(&test->r);
    for (AwkNode **slot : c.breaks)
        chain_pending(slot);
}

void parse_simple_statement(uint8_t keyword)
{
    switch (keyword) {
    case KW_PRINT:
    case KW_PRINTF: {
        // TC_OUTRDR as a terminator is what makes ">" and "|" redirections outside parentheses.
        AwkNode *list = parse_expr(TS_STMT_END | TC_OUTRDR);
        if (keyword == KW_PRINTF && !list)
            awk_syntax_error("Too few arguments");
        AwkNode *n = chain_append(keyword == KW_PRINT ? OP_PRINT : OP_PRINTF);
        n->l = list;
        if (P->tok.tclass == TC_OUTRDR) {
            n->sub = uint8_t(P->tok.info);
            // The target is a full expression up to the end of the statement, so print x > "a" "b"
            // writes to the file ab.
            n->r = parse_required(TS_STMT_END);
        }
        break;
    }
    case KW_DELETE: {
        AwkNode *e = parse_expr(TS_STMT_END);
        if (!e)
            awk_syntax_error("Too few arguments");
        chain_append(OP_DELETE)->l = e;
        break;
    }
    case KW_NEXT:
    case KW_NEXTFILE:
        next_token(TS_STMT_END);
        chain_append(keyword == KW_NEXT ? OP_NEXT : OP_NEXTFILE);
        break;
    case KW_RETURN:
    case KW_EXIT: {
        AwkNode *e = parse_expr(TS_STMT_END);
        chain_append(keyword == KW_RETURN ? OP_RETURN : OP_EXIT)->l = e;
        break;
    }
    case KW_BREAK:
    case KW_CONTINUE: {
        // The terminator is read before the jump is made; statement_end() below relies on it being
        // the current token.
        next_token(TS_STMT_END);
        if (P->loops.empty())
            awk_syntax_error(keyword == KW_BREAK ? "'break' not in a loop"
                                                 : "'continue' not in a loop");
        LoopContext &c = P->loops.back();
        AwkNode *jump = chain_append(OP_JUMP);
        // Breaks always wait, since the end of the loop is not known yet. A continue jumps at once
        // if the loop gave its target and is collected otherwise.
        if (keyword == KW_BREAK)
            c.breaks.push_back(&jump->next);
        else if (c.continue_target)
            jump->next = c.continue_target;
        else
            c.continues.push_back(&jump->next);
        break;
    }
    }
    statement_end();
}

void parse_statement()
{
    DepthGuard guard;
    uint32_t tc;
    // Newlines arrive as tokens after ")", "else" or "do", because those classes are not in
    // TS_NL_SKIP; this lets a body stand on the next line.
    do
        tc = next_token(TS_STMT_START);
    while (tc == TC_NEWLINE);
    switch (tc) {
    // An empty statement appends no node, so pending links simply pass on to the next one.
    case TC_SEMICOL:
        return;
    case TC_LBRACE:
        parse_block();
        return;
    case TC_WHILE:
        parse_while();
        return;
    case TC_STATEMNT: {
        const uint8_t keyword = uint8_t(P->tok.info);
        if (keyword == KW_IF)
            parse_if();
        else if (keyword == KW_DO)
            parse_do();
        else if (keyword == KW_FOR)
            parse_for();
        else
            parse_simple_statement(keyword);
        return;
    }
    default:
        break;
    }
    rollback();
    AwkNode *e = parse_expr(TS_STMT_END);
    chain_append(OP_EXPR)->l = e;
    statement_end();
}

// ---- Program ---------------------------------------------------------------------------

void parse_function()
{
    AwkState *g = g_awk;
    next_token(TC_FUNCTION);
    // Copied, because P->tok.text is overwritten by the tokens that follow.
    const std::string name = P->tok.text;
    AwkHashItem *it = awk_hash_find_or_add(g->functions, name.data(), name.size());
    if (!it->value.link.word) {
        auto *f = static_cast<AwkFunction *>(mem_alloc_zeroed_or_die(sizeof(AwkFunction)));
        f->name = it->name;
        it->value.link.word = f;
    }
    auto *f = static_cast<AwkFunction *>(it->value.link.word);
    // The object may exist already through an earlier call, so defined, and not mere existence,
    // tells a second definition.
    if (f->defined)
        awk_syntax_error("Duplicate function");
    f->defined = true;
    next_token(TC_LPAREN);
    // Names of the previous function must not be taken for parameters of this one.
    awk_hash_clear(g->params);
    int count = 0;
    if (next_token(TC_VARIABLE | TC_RPAREN) == TC_VARIABLE) {
        for (;;) {
            AwkHashItem *p = awk_hash_find_or_add(g->params, P->tok.text.data(), P->tok.text.size());
            // Parameters are numbered from 0 in order of appearance; for f(a, b) a is 0, b is 1
            // and nparams is 2.
            p->value.number = count++;
            if (next_token(TC_COMMA | TC_RPAREN) == TC_RPAREN)
                break;
            next_token(TC_VARIABLE);
        }
    }
    f->nparams = count;
    while (next_token(TC_NEWLINE | TC_LBRACE) == TC_NEWLINE) {
    }
    // The body gets a chain of its own, starting with no program name, so its first node is
    // preceded by an OP_SOURCE. The chain is a local; g->chain must be set back before returning.
    AwkChain body{};
    AwkChain *saved = g->chain;
    g->chain = &body;
    P->in_function = true;
    parse_block();
    P->in_function = false;
    // Links still pending at the end of the body become NULL, the end of the function, and must be
    // resolved before the pending array is freed.
    chain_resolve(&body, nullptr);
    free(body.pending);
    g->chain = saved;
    f->body = body.first;
    awk_hash_clear(g->params);
}

void parse_item()
{
    AwkState *g = g_awk;
    const uint32_t tc = P->tok.tclass;
    if (tc == TC_BEGIN || tc == TC_END) {
        // END counts as reading input although it has no pattern: its actions run after the input
        // is used up. A program of BEGIN rules alone leaves the flag as it is.
        if (tc == TC_END)
            g->reads_input = true;
        g->chain = tc == TC_BEGIN ? &g->begin_chain : &g->end_chain;
        next_token(TC_LBRACE);
        parse_block();
        return;
    }
    if (tc == TC_FUNCDECL) {
        parse_function();
        return;
    }
    g->chain = &g->main_chain;
    g->reads_input = true;
    if (tc == TC_LBRACE) {
        parse_block();
        return;
    }
    rollback();
    constexpr uint32_t PATTERN_END = TC_LBRACE | TC_NEWLINE | TC_SEMICOL | TC_EOF;
    // A comma ends the first expression and makes the rule a range such as /a/, /b/; the second
    // pattern is then required.
    AwkNode *first = parse_expr(PATTERN_END | TC_COMMA);
    AwkNode *second = nullptr;
    if (P->tok.tclass == TC_COMMA)
        second = parse_required(PATTERN_END);
    // Saved now, because parse_block() replaces the current token.
    const uint32_t end = P->tok.tclass;
    AwkNode *pattern = chain_append(OP_PATTERN);
    pattern->l = first;
    pattern->u.node = second;
    if (end == TC_LBRACE) {
        parse_block();
    } else {
        // A pattern without an action prints the record: an OP_PRINT with no argument list.
        chain_append(OP_PRINT);
        if (end == TC_EOF)
            rollback();
    }
    // Registered after the action, so a record that does not match goes on to the next rule of the
    // main chain, even one from a later program text. After the last rule awk_parser_done() sets
    // it to NULL.
    chain_pending(&pattern->r);
}

}  // namespace

void awk_parser_init()
{
    // Needed before the first awk_parse_program(); the table serves all functions in turn and is
    // cleared for each.
    g_awk->params = awk_hash_new();
}

void awk_parse_program(char *text, const char *program_name)
{
    AwkState *g = g_awk;
    Parser parser{};
    Parser *saved = P;
    P = &parser;
    P->p = text;
    // Pretends that a newline came before the text, so leading empty lines are skipped and no
    // concatenation can arise at the first token.
    P->tok.last_lexed = TC_NEWLINE;
    g->program_name = program_name;
    g->line = 1;
    constexpr uint32_t ITEM_START = TC_NEWLINE | TC_SEMICOL | TC_EOF | TC_FUNCDECL | TC_BEGIN |
                                    TC_END | TC_LBRACE | TS_OPERAND | TC_REGEXP;
    for (;;) {
        const uint32_t tc = next_token(ITEM_START);
        if (tc == TC_EOF)
            break;
        if (tc == TC_NEWLINE || tc == TC_SEMICOL)
            continue;
        parse_item();
    }
    // parser is a local, so P must not keep pointing at it.
    P = saved;
}

void awk_parser_done()
{
    AwkState *g = g_awk;
    // Called after the last program text: only now is it certain that no further rule follows, so
    // open links in the three chains can end as NULL. The nodes stay; only the pending arrays and
    // the parameter table are released.
    for (AwkChain *c : {&g->begin_chain, &g->main_chain, &g->end_chain}) {
        chain_resolve(c, nullptr);
        free(c->pending);
        c->pending = nullptr;
        c->pending_cap = 0;
    }
    awk_hash_free(g->params);
    g->params = nullptr;
}
