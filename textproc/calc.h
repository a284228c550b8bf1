// The interpreter shared by bc and dc: bytecode, values, names, the call
// stack, and the readers that turn program text into bytecode.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calc_num.h"
#include "options.h"
#include "wrappers.h"

struct LineEditState;

// ---- Tokens and instruction codes ------------------------------------------------------------

// bc's tokens; the operator tokens double as instruction codes.
enum BcToken : uint8_t {
    T_EOF = 0, T_INVALID, T_NEWLINE, T_BLANK, T_STRING, T_NAME, T_NUMBER,
    T_NEG = 7, T_EQ, T_LE, T_GE, T_NE, T_LT, T_GT,
    T_POW = 14, T_MUL, T_DIV, T_MOD, T_ADD, T_SUB,
    T_NOT = 20, T_OR, T_AND,
    T_POW_ASSIGN = 23, T_MUL_ASSIGN, T_DIV_ASSIGN, T_MOD_ASSIGN, T_ADD_ASSIGN, T_SUB_ASSIGN,
    T_ASSIGN = 29, T_INC, T_DEC,
    T_LPAREN = 32, T_RPAREN, T_LBRACKET, T_COMMA, T_RBRACKET, T_LBRACE, T_SEMICOLON, T_RBRACE,
    T_KEYWORD = 40,
    T_AUTO = 40, T_BREAK, T_CONTINUE, T_DEFINE, T_ELSE, T_FOR, T_HALT, T_IBASE, T_OBASE,
    T_IF, T_LAST, T_LENGTH, T_LIMITS, T_PRINT, T_QUIT, T_READ, T_RETURN, T_SCALE, T_SQRT,
    T_WHILE,
};

enum CalcOp : uint8_t {
    // 7..29 are the operator tokens above (29: plain assignment).
    I_NUM = 64,      // constant index
    I_STR,           // dc: push string index
    I_PRINT_STR,     // bc: print string index verbatim
    I_PRINT_ESC,     // bc: print string index with escapes
    I_VAR, I_REF_VAR,             // name
    I_ELEM, I_REF_ELEM,           // name; index popped
    I_IBASE, I_OBASE, I_SCALE, I_LAST,
    I_REF_IBASE, I_REF_OBASE, I_REF_SCALE, I_REF_LAST,
    I_ARRAY,                      // name: an array argument
    I_PRE_INC, I_PRE_DEC, I_POST_INC, I_POST_DEC,
    I_AND_JUMP, I_OR_JUMP, I_TO_BOOL,  // target
    I_JUMP, I_JUMP_ZERO,          // target
    I_CALL,                       // function, argument count
    I_RETURN, I_RETURN_ZERO, I_RETURN_VOID,
    I_POP, I_PRINT, I_PRINT_PLAIN,
    I_HALT, I_LENGTH, I_SCALE_OF, I_SQRT, I_READ,
    // dc
    I_DC_PRINT, I_DC_PRINT_POP, I_DC_ASCII, I_DC_PRINT_STACK, I_DC_CLEAR, I_DC_DUP,
    I_DC_SWAP, I_DC_DROP, I_DC_DEPTH,
    I_DC_SET_SCALE, I_DC_SET_IBASE, I_DC_SET_OBASE,
    I_DC_STORE, I_DC_LOAD, I_DC_PUSH_REG, I_DC_POP_REG,  // register
    I_DC_ARRAY_STORE, I_DC_ARRAY_LOAD,                    // register
    I_DC_EXEC,
    I_DC_COND,       // relation, register, else register + 1 (0: none)
    I_DC_EQUAL, I_DC_NOT, I_DC_LESS, I_DC_LESS_EQ,
    I_DC_READ, I_DC_QUIT, I_DC_QUIT_N, I_DC_DIVMOD, I_DC_MODEXP,
    I_DC_BAD,        // byte: reported when reached
};

// ---- Values -------------------------------------------------------------------------------------

// A dc string, shared by the values that hold it; its bytecode is made on
// the first execution and kept.
struct CalcCode;
struct CalcString {
    uint32_t refs = 1;
    std::string text;
    std::unique_ptr<CalcCode> code;
};

class CalcStrRef {
public:
    CalcStrRef() = default;
    explicit CalcStrRef(std::string text);
    CalcStrRef(const CalcStrRef &o) : s_(o.s_) { if (s_) s_->refs++; }
    CalcStrRef(CalcStrRef &&o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    CalcStrRef &operator=(const CalcStrRef &o);
    CalcStrRef &operator=(CalcStrRef &&o) noexcept;
    ~CalcStrRef() { release(); }
    CalcString *get() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

private:
    void release();
    CalcString *s_ = nullptr;
};

enum CalcKind : uint8_t {
    CV_NUM, CV_STR, CV_VOID,
    CV_REF_VAR, CV_REF_ELEM, CV_REF_IBASE, CV_REF_OBASE, CV_REF_SCALE, CV_REF_LAST,
    CV_ARRAY,
};

struct CalcValue {
    CalcKind kind = CV_NUM;
    uint32_t id = 0;      // variable or array name
    uint32_t index = 0;   // array element
    CalcNumber num;
    CalcStrRef str;
};

// An array: dense elements, with far-out indices kept apart.
struct CalcArray {
    std::vector<CalcValue> items;
    std::map<uint32_t, CalcValue> far;
    CalcValue &at(uint32_t index);
    const CalcValue *find(uint32_t index) const;
};

// ---- Code and functions ------------------------------------------------------------------------

struct CalcConst {
    std::string text;
    mutable CalcNumber value;   // converted in base `base`
    mutable unsigned base = 0;  // 0: not yet converted
};

struct CalcCode {
    std::string bytes;
    std::vector<CalcConst> consts;
    std::vector<CalcStrRef> strings;
};

enum BcLocalKind : uint8_t { LOCAL_VAR, LOCAL_ARRAY, LOCAL_ARRAY_REF };
struct BcLocal {
    uint32_t id;
    BcLocalKind kind;
};

struct BcFunction {
    std::string name;
    CalcCode code;
    std::vector<BcLocal> locals;  // parameters first, then autos
    uint32_t params = 0;
    bool is_void = false;
    bool defined = false;
};

// Names kept sorted for binary search; ids are given in order of creation.
struct CalcNames {
    std::vector<std::pair<std::string, uint32_t>> sorted;
    std::vector<std::string> by_id;
    uint32_t lookup(std::string_view name);  // creates the name when new
};

// One level of an array name: its own array, or a reference parameter's
// view of the caller's.
struct ArrayLevel {
    std::unique_ptr<CalcArray> own;
    CalcArray *array;
};

struct CalcFrame {
    const CalcCode *code;
    uint32_t ip;
    uint32_t stack_base;
    uint32_t func;                    // bc function, or NO_FUNC
    CalcStrRef macro;                 // dc: keeps the running string alive
    std::unique_ptr<CalcCode> owned;  // read() and ? lines
    // bc: the settings at the call, put back when an error abandons it.
    uint32_t scale = 0, ibase = 0, obase = 0;
};
constexpr uint32_t NO_FUNC = 0xffffffffu;

// Option flags: bc's option bits, and one more set from within.
constexpr char CALC_OPTIONS[] = "wvsqli";
enum : uint32_t {
    CALC_OPT_W = opt_bit(CALC_OPTIONS, 'w'), CALC_OPT_V = opt_bit(CALC_OPTIONS, 'v'),
    CALC_OPT_S = opt_bit(CALC_OPTIONS, 's'), CALC_OPT_Q = opt_bit(CALC_OPTIONS, 'q'),
    CALC_OPT_L = opt_bit(CALC_OPTIONS, 'l'), CALC_OPT_I = opt_bit(CALC_OPTIONS, 'i'),
    CALC_OPT_X = 64,
};

// Deepest nesting of calls or macros, and of the parser's own recursion.
constexpr size_t CALC_MAX_CALL_DEPTH = 100000;
constexpr unsigned CALC_MAX_PARSE_DEPTH = 1000;

// Ends the applet (halt, quit, q); the output is flushed by the catcher.
struct CalcExit {
    int status;
};
// The bc parser reached the end of the text inside a statement that more
// input may complete.
struct CalcNeedMore {};

struct BcParser {
    std::string_view text;
    size_t pos = 0;
    uint32_t line = 1;            // where the lexer is
    uint32_t tok_line = 1;        // where the current token starts
    uint32_t prev_line = 1;       // where the token before it started
    bool more = false;            // more text may follow
    // The current token.
    uint8_t tok = T_EOF;
    uint8_t prev_tok = T_EOF;
    bool lexed = false;           // tok holds the next token
    std::string_view tok_text;
    size_t tok_pos = 0;
    // Output of one top-level statement.
    BcFunction *func = nullptr;   // function receiving code
    bool in_function = false;
    unsigned depth = 0;
    std::vector<std::vector<size_t>> breaks;  // per loop: jumps to patch
    std::vector<size_t> continues;            // per loop: continue target
    std::vector<std::string> pending;         // warnings and limits, in order
    bool posix_off = false;                   // the math library
};

struct CalcState {
    bool dc = false;
    uint32_t flags = 0;
    bool interactive = false;
    bool tty_input = false;
    uint32_t scale = 0;
    unsigned ibase = 10;
    CalcNumber last;

    CalcNames var_names, array_names, func_names;
    std::vector<std::vector<CalcValue>> vars;
    std::vector<std::vector<ArrayLevel>> arrays;
    std::vector<std::unique_ptr<BcFunction>> funcs;  // by function name id

    std::vector<CalcValue> stack;
    std::vector<CalcFrame> frames;

    // Messages: "applet: file:line" while a file is read.
    const char *applet = "bc";
    const char *file_name = nullptr;
    uint32_t line = 0;
    std::string prefix;

    BcParser parser;
    LineEditState *lineedit = nullptr;
    // Standard input, read line by line: a block at a time into in_chunk
    // (page-aligned, allocated on the first read), kept in in_buffer.
    std::unique_ptr<char, MemFree> in_chunk;
    std::string in_buffer;
    size_t in_pos = 0;
    bool in_eof = false;
};

extern CalcState *calc_state;

// bc's reader (calc_parse.cpp).
// Parses one top-level statement into the main function (or a whole
// definition); false when only blanks and newlines were left.
bool bc_parse_statement(CalcState &st);
// Parses text as one expression into code (read()); false when it is not
// one.
bool bc_parse_read_expression(CalcState &st, std::string_view text, CalcCode &code);
uint32_t bc_function_id(CalcState &st, std::string_view name);
extern const char bc_limits_text[];

// dc's reader: text into code; with more, an open "[" at the end throws
// CalcNeedMore.
void dc_compile(CalcState &st, std::string_view text, CalcCode &code, bool more = false);

// Reads one line of standard input (with its newline): 1, or 0 at its
// end, or -1 when the interrupt key was typed at the terminal.
int calc_read_line(CalcState &st, std::string &line);
// After an error: the call stack emptied, locals popped.
void calc_unwind(CalcState &st);

// The interpreter (calc_exec.cpp).
void calc_execute(CalcState &st, size_t depth);
void calc_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The math library's text (calc_lib.cpp).
extern const char bc_math_library[];

// Encoding of indices in bytecode: up to 251 in one byte, larger ones as
// 252..255 followed by 1..4 little-endian bytes.
void calc_emit_index(std::string &code, uint32_t value);
void calc_emit_fixed_index(std::string &code, uint32_t value);  // always 5 bytes
void calc_patch_fixed_index(std::string &code, size_t at, uint32_t value);
inline uint32_t calc_read_index(const std::string &code, uint32_t &ip)
{
    const uint8_t b = uint8_t(code[ip++]);
    if (b < 252)
        return b;
    uint32_t v = 0;
    const unsigned n = b - 251u;
    for (unsigned i = 0; i < n; i++)
        v |= uint32_t(uint8_t(code[ip++])) << (8 * i);
    return v;
}
