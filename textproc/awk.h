// awk: the records shared by the lexer and parser (awk_parse.cpp), the
// value store, fields and records (awk_value.cpp) and the evaluator with
// its builtins and streams (awk_run.cpp).
//
// The program text is compiled into trees of AwkNode: statements form
// chains linked through `next` (with test and jump nodes for control flow),
// expressions are trees below them.  Variables are resolved to their
// storage while parsing, so the evaluator never looks a global up by name.
#pragma once

#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "redfa.h"
#include "wrappers.h"

// ---- Values ------------------------------------------------------------------

enum : uint32_t {
    AV_NUMBER = 0x0001,    // the number is the value
    AV_ARRAY = 0x0002,     // link.hash holds the elements
    AV_CACHED = 0x0100,    // the other form has been computed and is current
    AV_NUMTEXT = 0x0200,   // text from input that may be taken as a number
    AV_SPECIAL = 0x0400,   // assigning it has a side effect
    AV_NOFREE = 0x1000,    // the text points into a shared buffer
    AV_INDIRECT = 0x2000,  // a parameter standing for the caller's variable
    AV_DEFINED = 0x4000,   // assigned at least once
};
// What an assignment keeps of the destination's flags.
constexpr uint32_t AV_KEEP = AV_ARRAY | AV_SPECIAL | AV_INDIRECT | AV_DEFINED;

struct AwkHash;

struct AwkValue {
    uint32_t flags;
    uint32_t len;   // bytes of text; 0 when there is none
    char *text;     // NUL-terminated or NULL; owned unless AV_NOFREE
    double number;
    union {
        AwkHash *hash;     // AV_ARRAY
        AwkValue *target;  // AV_INDIRECT
        void *word;
    } link;
    uint32_t cap;   // size of the owned text block (0: none)
};

struct AwkHashItem {
    AwkHashItem *next;
    uint32_t hash;
    uint32_t name_len;
    AwkValue value;
    char name[1];  // NUL-terminated, allocated with the item
};

struct AwkHash {
    uint32_t count;
    uint32_t buckets;
    uint32_t growth;      // 0-5
    size_t name_bytes;    // each name's length plus one, summed
    AwkHashItem **bucket;
    // Big tables are also indexed by an open-addressed table of the same
    // items, so that lookups do not walk the long bucket chains (the
    // chains keep the for-in order).
    AwkHashItem **index;
    uint32_t index_bits;  // 0: no index
};

// ---- Regular expressions and separators ------------------------------------

struct AwkRegex {
    regex_t plain;
    regex_t folded;        // the case-insensitive twin, compiled on first use
    char *pattern;
    int cflags;
    bool folded_ready;
    ReDfa *dfa[2];         // the fast matcher (plain, folded), when it applies
    bool dfa_tried[2];
    uint8_t plain_text;    // 0 not known yet, 1 plain characters only, 2 not
};

// A field or record separator: one byte (0 for an empty text) or a regex.
struct AwkSeparator {
    int byte;
    AwkRegex *re;
};

// ---- Streams -------------------------------------------------------------------

struct AwkStream {
    FILE *file;
    PageBuffer read;  // read buffer (allocated on the first read)
    size_t offset;    // start of the unread data
    size_t unread;
    bool is_pipe;     // opened with popen
    bool flush_each;  // a terminal or a command: flushed after each statement
    bool is_std;      // one of the standard streams: never closed
    bool output;      // opened by print or printf
    bool at_eof;
    bool tty_input;   // reading a terminal: output is flushed first
    bool checked;     // tty_input has been determined
    int write_error;  // an output: the error of its first failed write, else 0
};

// ---- Program tree ---------------------------------------------------------------

// Operation codes.
enum AwkOp : uint8_t {
    OP_NONE = 0,
    OP_DELETE = 1,
    OP_JUMP = 2,
    OP_SOURCE = 3,
    OP_PRINT = 4,
    OP_PRINTF = 5,
    OP_FORIN_START = 6,
    OP_TEST = 7,
    OP_FORIN_POP = 8,
    OP_EXPR = 9,
    OP_EXIT = 10,
    OP_NEXT = 11,
    OP_NEXTFILE = 12,
    OP_PATTERN = 13,
    OP_FORIN_STEP = 14,
    OP_ARITH = 16,
    OP_BUILTIN = 17,
    OP_COMMA = 19,
    OP_COMPARE = 20,
    OP_CONCAT = 21,
    OP_SIMPLE = 22,
    OP_FIELD = 23,
    OP_PARAM = 24,
    OP_CALL = 25,
    OP_GETLINE = 26,
    OP_IN = 27,
    OP_AND = 28,
    OP_OR = 29,
    OP_MATCH = 30,
    OP_ASSIGN = 31,
    OP_PIPE_GETLINE = 32,
    OP_REGEX = 33,
    OP_COMPOUND = 34,
    OP_RETURN = 35,
    OP_SPRINTF = 36,
    OP_COND = 37,
    OP_UNARY = 38,
    OP_VAR = 39,
    OP_CONST = 40,
};

// Sub-operations of OP_UNARY besides '+', '-' and '!'.
enum : uint8_t { UN_PREINC = 'I', UN_PREDEC = 'D', UN_POSTINC = 'i', UN_POSTDEC = 'd' };
// Comparison sub-operations.
enum : uint8_t { CMP_LT = 1, CMP_LE, CMP_GT, CMP_GE, CMP_EQ, CMP_NE };

// Node flags.
enum : uint8_t {
    NF_SIDE = 1,    // evaluating the subtree may change stored values
    NF_ACTIVE = 2,  // a range pattern between its two patterns
    NF_IS_NF = 4,   // OP_VAR of NF: reading it splits the record first
};

struct AwkFunction;

struct AwkNode {
    uint8_t op;
    uint8_t sub;
    uint8_t flags;
    uint16_t depth;  // height of the expression tree below
    uint32_t line;
    AwkNode *l;
    AwkNode *r;
    AwkNode *next;   // next statement, or the target of a jump
    union {
        AwkValue *var;        // OP_VAR
        AwkValue *constant;   // OP_CONST
        AwkRegex *re;         // OP_REGEX
        AwkFunction *func;    // OP_CALL
        const char *name;     // OP_SOURCE
        int index;            // OP_PARAM
        AwkNode *node;        // third operand (OP_COND false branch, range end)
    } u;
};

struct AwkFunction {
    int nparams;
    bool defined;
    AwkNode *body;
    const char *name;
};

struct AwkChain {
    AwkNode *first;
    AwkNode *last;
    const char *program_name;  // recorded last
    // Jump slots that take the next node appended to this chain.
    AwkNode ***pending;
    size_t pending_count;
    size_t pending_cap;
};

// Builtins with their own argument handling (OP_BUILTIN sub-operations).
enum : uint8_t {
    BI_ATAN2, BI_INDEX, BI_MATCH, BI_SPLIT, BI_SUBSTR, BI_STRFTIME, BI_MKTIME,
    BI_TOLOWER, BI_TOUPPER, BI_GENSUB, BI_GSUB, BI_SUB, BI_AND, BI_COMPL,
    BI_LSHIFT, BI_OR, BI_RSHIFT, BI_XOR,
};
// One-argument functions (OP_SIMPLE sub-operations).
enum : uint8_t {
    SF_INT, SF_RAND, SF_COS, SF_EXP, SF_LOG, SF_SIN, SF_SQRT, SF_SRAND,
    SF_SYSTIME, SF_LENGTH, SF_SYSTEM, SF_FFLUSH, SF_CLOSE,
};

// for-in snapshot: the names of the array, NUL-separated.
struct AwkIter {
    char *names;
    char *pos;
    char *end;
};

enum : uint8_t { SPLIT_NONE, SPLIT_PARTIAL, SPLIT_DONE };

// ---- The applet's state ---------------------------------------------------------

struct AwkState {
    // Special variables.
    AwkValue *v_convfmt, *v_ofmt, *v_fs, *v_ofs, *v_ors, *v_rs, *v_rt, *v_filename,
        *v_subsep, *v_record, *v_argind, *v_argc, *v_argv, *v_errno, *v_fnr, *v_nr,
        *v_nf, *v_ignorecase, *v_environ, *v_rstart, *v_rlength;

    AwkHash *globals;
    AwkHash *functions;
    AwkHash *streams;
    AwkHash *params;        // names of the function being parsed

    AwkChain begin_chain, main_chain, end_chain;
    AwkChain *chain;        // being appended to
    const char *program_name;   // of the text being parsed / of the running node
    uint32_t line;              // while parsing: current line

    AwkSeparator fs_sep, rs_sep;
    bool ignorecase;

    // Fields: $1 upwards.
    AwkValue *fields;
    uint32_t nfields;       // fields split so far (NF once the split is done)
    uint32_t fields_cap;
    uint8_t split_state;    // SPLIT_NONE, SPLIT_PARTIAL, SPLIT_DONE
    bool fields_dirty;      // some field may own its text
    char *split_buf;        // copy of the record the fields point into
    size_t split_cap;
    size_t split_pos;       // where a partial split goes on
    size_t split_len;

    // Main input.
    AwkStream *main_stream;
    PageBuffer main_kept;       // its read buffer, kept from one file to the next
    char *main_stream_name;
    bool main_done;
    bool opened_any_input;
    bool no_assign_operands;    // -E
    bool reads_input;           // the program has main rules or END

    // Run time.
    AwkValue *frame;         // parameters of the running function
    AwkValue *call_result;
    AwkIter *iters;
    size_t iter_count, iter_cap;
    int exit_code;
    bool output_failed;      // an output was closed after a failed write
    uint32_t seed;
    bool exiting;
    uint32_t run_line;
    const char *run_program_name;
    char *stack_base;
    size_t stack_limit;

    // Shared scratch.
    char *out_buf;     // printf output
    size_t out_cap;
    AwkValue empty_field;  // $n beyond NF: defined, no text
    AwkStream *stdout_stream;
};

extern AwkState *g_awk;

// ---- awk_value.cpp --------------------------------------------------------------

[[noreturn]] void awk_syntax_error(const char *text);
[[noreturn]] void awk_runtime_error(uint32_t line, const char *text);

double awk_text_to_number(const char *text, const char **end);
double awk_to_number(const AwkValue *v);
const char *awk_to_text(const AwkValue *v);
bool awk_is_true(const AwkValue *v);
bool awk_is_numeric_kind(const AwkValue *v);
uint32_t awk_to_unsigned(const AwkValue *v);
int32_t awk_double_to_int32(double d);

void awk_free_text(AwkValue *v);
void awk_clear(AwkValue *v);
void awk_set_text_n(AwkValue *v, const char *text, size_t len);
void awk_set_text_copy(AwkValue *v, const char *text);
void awk_set_numeric_text(AwkValue *v, const char *text, size_t len);
void awk_set_number(AwkValue *v, double number);
void awk_set_text_owned(AwkValue *v, char *text, size_t len, size_t cap);
void awk_increment(AwkValue *v, double by);
void awk_copy(AwkValue *destination, const AwkValue *source);
void awk_move(AwkValue *destination, AwkValue *source);
void awk_special_assigned(AwkValue *v);
void awk_release(AwkValue *v);

AwkHash *awk_hash_new();
uint32_t awk_hash_of(const char *name, size_t len);
AwkHashItem *awk_hash_find(AwkHash *table, const char *name, size_t len);
AwkHashItem *awk_hash_find_or_add(AwkHash *table, const char *name, size_t len);
void awk_hash_remove(AwkHash *table, const char *name, size_t len);
void awk_hash_clear(AwkHash *table);
void awk_hash_free(AwkHash *table);
AwkHash *awk_array_of(AwkValue *v);

const char *awk_format_number(const char *format, double number, size_t *len);
bool awk_as_int64(double d, long long *out);
size_t awk_format_int64(char *out, long long value);

AwkRegex *awk_regex_new(const char *pattern, int cflags);
AwkRegex *awk_regex_try(const char *pattern, int cflags);
regex_t *awk_regex_pick(AwkRegex *re);
void awk_regex_free(AwkRegex *re);
bool awk_regex_test(AwkRegex *re, const char *text, size_t len);
bool awk_regex_find(AwkRegex *re, const char *text, size_t len, size_t from, size_t *so,
                    size_t *eo);

// ---- Separators and fields ---------------------------------------------------------

void awk_separator_set(AwkSeparator *sep, const AwkValue *v);

size_t awk_split(const char *text, size_t len, const AwkSeparator *sep, char **buffer,
                 size_t *cap, const char ***starts, uint32_t **lens);
void awk_split_record();
const AwkValue *awk_field_read(uint32_t index);
void awk_field_grow(uint32_t count);
void awk_set_field_count(double n);
void awk_rebuild_record();
void awk_field_assigned(uint32_t index);
AwkValue *awk_field_value(uint32_t index);

int awk_read_record(AwkStream *s, AwkValue *target);
int awk_next_input_file();
bool awk_assign_from_text(const char *text);
void awk_set_errno_var();
void awk_unescape(char *destination, const char *source, size_t *len);

// ---- awk_parse.cpp --------------------------------------------------------------

void awk_parse_program(char *text, const char *program_name);
void awk_parser_init();
void awk_parser_done();

// ---- Inline helpers ---------------------------------------------------------------

inline const char *awk_text_or_empty(const AwkValue *v) { return v->text ? v->text : ""; }
