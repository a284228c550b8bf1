// The command shell's shared records and the interfaces between its
// source files: core state, stack allocator and exceptions (memory.cpp),
// variables, aliases and options (vars.cpp), input and lexer (input.cpp,
// lexer.cpp), parser (parser.cpp), expansion (expand.cpp), evaluator
// (eval.cpp), redirections (redir.cpp), lookup and execution (exec.cpp),
// jobs (jobs.cpp), traps (trap.cpp), builtins (builtins.cpp), arithmetic
// (arith.cpp) and start-up (main.cpp).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "core/messages.h"

// ---- Exceptions ---------------------------------------------------------------

// The four ways the interpreter unwinds.  Handlers are try blocks; state
// that must come back is put back by noexcept restorers on the way out.
enum : int { SHX_INTERRUPT = 0, SHX_ERROR = 1, SHX_END = 3, SHX_EXIT = 4 };
struct ShellException {
    int kind;
};

// Loop and function skip states.
enum : int { UNWIND_BREAK = 1, UNWIND_CONTINUE = 2, UNWIND_RETURN = 4, UNWIND_RETURN_PLAIN = 8 };

// Shell options, in the order of the option table (and of $- reversed).
enum ShellOption : int {
    OPT_ERREXIT, OPT_NOGLOB, OPT_IGNOREEOF, OPT_INTERACTIVE, OPT_MONITOR, OPT_NOEXEC,
    OPT_STDIN, OPT_CMDTEXT, OPT_XTRACE, OPT_VERBOSE, OPT_NOCLOBBER, OPT_ALLEXPORT,
    OPT_NOTIFY, OPT_NOUNSET, OPT_ERRTRACE, OPT_VI, OPT_PIPEFAIL, OPT_COUNT
};

constexpr int SH_NSIG = 64;      // signals 1..64
constexpr int TRAP_EXIT = 0;
constexpr int TRAP_ERR = 65;
constexpr int TRAP_COUNT = 66;

// Signal modes.
enum : uint8_t { SIGMODE_UNKNOWN = 0, SIGMODE_DEFAULT = 1, SIGMODE_CAUGHT = 2, SIGMODE_IGNORED = 3,
                 SIGMODE_HARD_IGNORED = 4 };

struct InputSource;
struct FunctionBlock;

struct ShellState {
    uint8_t exit_status;         // $?
    uint8_t subst_status;        // status of the last command substitution
    int stopped_warning;         // "You have stopped jobs." counter
    int tracing;                 // an xtrace line is being written
    int saved_status;            // for exit N and the EXIT trap; -1 none
    int root_pid;                // $$
    int subshell_level;          // 0 in the main shell
    int error_line;              // line printed in messages
    const char *command_text;    // the -c text
    char *logical_cwd;
    char *physical_cwd;
    const char *shell_name;      // $0
    const char *command_name;    // running builtin, function, sourced file or script
    int interrupt_depth;
    volatile sig_atomic_t pending_interrupt;
    volatile sig_atomic_t child_seen;
    volatile sig_atomic_t children_quiet;  // no SIGCHLD since the prompt's last reap
    volatile sig_atomic_t pending_signal;
    int exception_kind;
    char empty_text[1];
    uint8_t options[OPT_COUNT];
    uint8_t signal_modes[SH_NSIG + 1];
    volatile sig_atomic_t signal_seen[SH_NSIG + 1];
    uint8_t traps_may_be_set;
    char *traps[TRAP_COUNT];
    char **saved_traps;
    uint32_t random_state[4];
    int last_bg_pid;             // $!, -1 when none

    // Evaluation state.
    int skip_state;
    int skip_count;
    int loop_depth;
    int line_number;             // current line ($LINENO)
    int function_line;           // line of the running function's definition
    const char *function_name;   // FUNCNAME
    int err_trap_running;
    int trap_depth;              // trap actions being run
    int login_shell;
    int profile_stage;           // start-up stage for the outermost handler
    uintptr_t stack_limit;       // lowest address the C stack may reach
    int script_from_stdin;       // commands come from standard input
};

extern ShellState *g_sh;

inline bool sh_opt(int option) { return g_sh->options[option] != 0; }

// ---- Stack allocator ------------------------------------------------------------

struct StackChunk;
struct StackPosition {
    StackChunk *block;
    char *next_free;
    size_t left;
};

void sh_stack_init();
void *sh_stack_alloc(size_t n);
void *sh_stack_alloc_zeroed(size_t n);
char *sh_stack_dup(const char *text);
char *sh_stack_dup_n(const char *text, size_t n);
void sh_stack_save(StackPosition *position);
void sh_stack_restore(const StackPosition *position) noexcept;

// Saves the stack position and restores it when the scope ends.
struct StackMark {
    StackPosition position;
    StackMark() { sh_stack_save(&position); }
    ~StackMark() { sh_stack_restore(&position); }
    StackMark(const StackMark &) = delete;
    StackMark &operator=(const StackMark &) = delete;
};

// The growing string: the free space of the current block, used as an
// open-ended string until sh_grow_finish makes it an allocation.  Growing
// may move it: keep offsets from sh_grow_start(), not pointers, across
// calls that may grow.
char *sh_grow_begin();
char *sh_grow_start();
// The end of the room the growing string has without growing.
char *sh_grow_end();
char *sh_grow_ensure(size_t n, char *p);
inline char *sh_grow_put_char(int c, char *p)
{
    p = sh_grow_ensure(1, p);
    *p++ = char(c);
    return p;
}
char *sh_grow_put_mem(const void *data, size_t n, char *p);
char *sh_grow_put_text(const char *text, char *p);
char *sh_grow_finish(char *p);

// ---- Interrupts, errors and output -------------------------------------------------

void sh_defer_interrupts();
void sh_allow_interrupts();
void sh_allow_interrupts_now();
// A safe point: performs a pending interrupt when interrupts are on.
void sh_check_interrupt();
// Interrupts off for a scope (the end of the scope does not perform a
// pending interrupt: the next safe point does).
struct InterruptsOff {
    InterruptsOff() { g_sh->interrupt_depth++; }
    ~InterruptsOff() { g_sh->interrupt_depth--; }
};

[[noreturn]] void sh_throw(int kind);
[[noreturn]] void sh_throw_interrupt();
[[noreturn]] void sh_error(const char *format, ...) PEL_PRINTF(1, 2);
void sh_warn(const char *format, ...) PEL_PRINTF(1, 2);
[[noreturn]] void sh_exec_error(const char *format, ...) PEL_PRINTF(1, 2);
void sh_out_printf(const char *format, ...) PEL_PRINTF(1, 2);
void sh_out_text(const char *text);
void sh_err_text(const char *text);
int sh_format(char *buffer, size_t size, const char *format, ...) PEL_PRINTF(3, 4);
void sh_flush_all();
// Checks that the C stack has room for one more level of nesting.
void sh_check_depth();
void sh_check_parse_depth();

// Reset after an exception, and the exit sequence.
void sh_reset_after_exception(int kind);
[[noreturn]] void sh_terminate();
// The outermost handler's work in a forked child: reset, then exit.
[[noreturn]] void sh_exit_after_exception(int kind);
// Ends the shell after a command run with EVAL_THEN_EXIT.
[[noreturn]] void sh_exit_now();

// ---- Variables, aliases and options -------------------------------------------------

enum : uint32_t {
    SV_EXPORTED = 0x001, SV_READONLY = 0x002, SV_STATIC_RECORD = 0x004, SV_STATIC_TEXT = 0x008,
    SV_STACK_TEXT = 0x010, SV_UNSET = 0x020, SV_NO_HOOK = 0x040, SV_LOOKUP_ONLY = 0x080,
    SV_ADOPT_TEXT = 0x100, SV_COMPUTED = 0x200
};

struct ShellVar {
    ShellVar *next;
    uint32_t flags;
    char *text;                          // "NAME=value", or "NAME" when unset
    void (*hook)(const char *value);     // change hook, or the computing read
};

struct PositionalParams {
    int count;
    int optind_pos;       // getopts: argument index
    int optind_offset;    // getopts: offset inside the argument
    bool heap_copies;
    char **params;        // NULL-terminated
};

struct SavedLocal {
    SavedLocal *next;
    ShellVar *var;        // NULL for "local -"
    uint32_t flags;
    char *text;
    uint8_t *options;     // for "local -"
};

struct LocalFrame {
    LocalFrame *prev;
    SavedLocal *locals;
};

struct SavedDescriptors;

struct ShellVarState {
    PositionalParams params;
    SavedDescriptors *redir_levels;
    int trace_fd;
    LocalFrame *local_frame;
};
extern ShellVarState g_vars;

void sh_vars_init(char **environment);
ShellVar *sh_var_assign_text(char *text, uint32_t flags);
ShellVar *sh_var_assign(const char *name, const char *value, uint32_t flags);
void sh_var_clear(const char *name);
const char *sh_var_value(const char *name);
ShellVar *sh_var_find(const char *name);
ShellVar **sh_var_slot(const char *name);
char **sh_var_collect(uint32_t wanted, uint32_t excluded);
void sh_var_print_all(const char *prefix, uint32_t flags);
// Length of a valid name at text ending at '=' or the end, else 0.
size_t sh_name_length(const char *text);
bool sh_is_valid_name(const char *text);
// Compares two names, each ending at '=' or NUL.
bool sh_names_equal(const char *a, const char *b);
void sh_params_set(char **args);
void sh_params_release(PositionalParams *params);
void sh_local_make(const char *word, uint32_t flags);
void sh_local_pop_frame(LocalFrame *frame);
void sh_locals_forget_in_child();
void sh_random_clear();
const char *sh_option_letters();
// Option parsing for the command line (cmdline) or for set; returns the
// index of the first operand.  On the command line *login is set for -l.
int sh_options_parse(char **argv, bool cmdline, bool *login, const char **cmd_arg);
void sh_apply_option_changes();
char *sh_single_quoted(const char *text);
const char *sh_quoted_if_needed(const char *text);

struct LocalFrameScope {
    LocalFrame frame{nullptr, nullptr};
    bool pushed = false;
    void push()
    {
        frame.prev = g_vars.local_frame;
        g_vars.local_frame = &frame;
        pushed = true;
    }
    ~LocalFrameScope()
    {
        if (pushed)
            sh_local_pop_frame(&frame);
    }
};

struct ShellAlias {
    ShellAlias *next;
    char *name;
    char *value;
    int flags;   // 1 in use, 2 deleted while in use
};
ShellAlias *sh_alias_find(const char *name);
void sh_alias_release(ShellAlias *alias);

// ---- Input and lexer --------------------------------------------------------------

constexpr int SH_EOF = 256;

enum : unsigned char {
    MARK_LITERAL = 0x81, MARK_PARAM = 0x82, MARK_PARAM_END = 0x83, MARK_SUBST = 0x84,
    MARK_ARITH = 0x85, MARK_ARITH_END = 0x86, MARK_DQUOTE = 0x87, MARK_PROC_WRITE = 0x88,
    MARK_PROC_READ = 0x89
};
inline bool sh_is_mark(unsigned char c) { return c >= 0x81 && c <= 0x89; }

enum : int {
    PARAM_BAD = 0, PARAM_PLAIN = 1, PARAM_DEFAULT = 2, PARAM_ALTERNATE = 3, PARAM_ERROR = 4,
    PARAM_ASSIGN = 5, PARAM_TRIM_SUFFIX = 6, PARAM_TRIM_SUFFIX_LONG = 7, PARAM_TRIM_PREFIX = 8,
    PARAM_TRIM_PREFIX_LONG = 9, PARAM_LENGTH = 10, PARAM_SUBSTRING = 12, PARAM_REPLACE = 13,
    PARAM_REPLACE_ALL = 14, PARAM_KIND_MASK = 0x0f, PARAM_COLON = 0x10
};

enum Token : int {
    TOKEN_EOF, TOKEN_NEWLINE, TOKEN_REDIR, TOKEN_WORD, TOKEN_SEMI, TOKEN_AMP, TOKEN_AND, TOKEN_OR,
    TOKEN_PIPE, TOKEN_LPAREN, TOKEN_RPAREN, TOKEN_DSEMI, TOKEN_BACKQ, TOKEN_BANG, TOKEN_CASE,
    TOKEN_DO, TOKEN_DONE, TOKEN_ELIF, TOKEN_ELSE, TOKEN_ESAC, TOKEN_FI, TOKEN_FOR,
    TOKEN_FUNCTION, TOKEN_IF, TOKEN_IN, TOKEN_THEN, TOKEN_UNTIL, TOKEN_WHILE, TOKEN_LBRACE,
    TOKEN_RBRACE
};
extern const char *const sh_token_names[];
// A keyword's token, or -1.
int sh_keyword_token(const char *word);

enum : int { KW_ALIAS = 1, KW_KEYWORDS = 2, KW_SKIP_NEWLINES = 4, KW_HEREDOC_DELIM = 8 };

void sh_input_init();
// flags: 1 push a new source, 2 return -1 instead of failing.
int sh_input_open_file(const char *path, int flags);
void sh_input_from_string(const char *text);
void sh_input_close();
void sh_input_close_to(InputSource *source);
InputSource *sh_input_current();
void sh_input_pop_all();
int sh_input_char();
// sh_input_char without backslash-newline pairs.
int sh_input_char_joined();
void sh_input_unread();
int sh_input_line();
void sh_input_set_line(int line);
bool sh_input_is_file();          // reading a file other than standard input
bool sh_input_at_top_stdin();     // the base source (standard input)
void sh_text_push(const char *text, ShellAlias *alias);
void sh_text_pop();
void sh_prompt_select(int which);
void sh_input_clear_eof();

// Hook for the interactive read path (line editor, prompts).  It fills
// buffer with one line and returns its length, 0 at end of input.  Unset,
// the shell reads descriptor 0 directly.
using InteractiveReadHook = long (*)(char *buffer, size_t size, const char *prompt);
extern InteractiveReadHook sh_interactive_read_hook;
// The prompt the next interactive read shows (heap text, or NULL).
extern char *sh_current_prompt;

// ---- Syntax tree ------------------------------------------------------------------

enum NodeType : int {
    NODE_SIMPLE, NODE_PIPELINE, NODE_REDIRECTED, NODE_BACKGROUND, NODE_SUBSHELL, NODE_AND,
    NODE_OR, NODE_SEQUENCE, NODE_IF, NODE_WHILE, NODE_UNTIL, NODE_FOR, NODE_CASE,
    NODE_CASE_ITEM, NODE_FUNCTION, NODE_WORD, NODE_TO_FILE, NODE_TO_FILE_BOTH,
    NODE_TO_FILE_FORCE, NODE_FROM_FILE, NODE_READ_WRITE, NODE_APPEND_FILE, NODE_DUP_OUT,
    NODE_DUP_IN, NODE_HEREDOC_RAW, NODE_HEREDOC_EXPAND, NODE_NOT
};

struct ShellNode {
    int type;
};
struct NodeList {
    NodeList *next;
    ShellNode *node;
};
struct NodeWord : ShellNode {
    NodeWord *next;
    char *text;         // WordText
    NodeList *substs;   // trees of its command and process substitutions
};
struct NodeRedir : ShellNode {
    NodeRedir *next;
    int fd;
    int source_fd;      // duplications: source (-1 close); -2 when a word
    NodeWord *word;     // file, target or here-document body
    char *expanded;     // expanded file name
    int run_type;       // the kind after expansion (">&word" may become a file)
    int run_source;     // the source descriptor after expansion
};
struct NodeSimple : ShellNode {
    int line;
    NodeWord *assigns;
    NodeWord *args;
    NodeRedir *redirs;
};
struct NodePipeline : ShellNode {
    int background;
    NodeList *commands;
};
struct NodeRedirected : ShellNode {   // NODE_REDIRECTED, NODE_BACKGROUND, NODE_SUBSHELL
    int line;
    ShellNode *body;
    NodeRedir *redirs;
};
struct NodeBinary : ShellNode {       // AND, OR, SEQUENCE, WHILE, UNTIL (test, body)
    ShellNode *left;
    ShellNode *right;
};
struct NodeIf : ShellNode {
    ShellNode *test;
    ShellNode *then_part;
    ShellNode *else_part;
};
struct NodeFor : ShellNode {
    int line;
    NodeWord *words;
    ShellNode *body;
    char *var;
};
struct NodeCaseItem;
struct NodeCase : ShellNode {
    int line;
    NodeWord *subject;
    NodeCaseItem *items;
};
struct NodeCaseItem : ShellNode {
    NodeCaseItem *next;
    NodeWord *patterns;
    ShellNode *body;
};
struct NodeFunction : ShellNode {
    int line;
    char *name;
    ShellNode *body;
};
struct NodeNot : ShellNode {
    ShellNode *command;
};

// The value sh_parse_one returns at end of input.
#define PARSED_EOF (reinterpret_cast<ShellNode *>(-1))

ShellNode *sh_parse_one(bool interactive);
void sh_parser_reset();

struct FunctionBlock {
    int refcount;
    int line;
    ShellNode *body;
};
FunctionBlock *sh_node_copy_function(NodeFunction *node);
void sh_function_release(FunctionBlock *block);
char *sh_node_to_text(ShellNode *node);

// ---- Expansion ---------------------------------------------------------------------

enum : int {
    EXPAND_SPLIT_GLOB = 0x001, EXPAND_TILDE = 0x002, EXPAND_ASSIGN_TILDE = 0x004,
    EXPAND_REDIR_TARGET = 0x008, EXPAND_PATTERN = 0x010, EXPAND_COLON_TILDE_ONLY = 0x020,
    EXPAND_OPERAND = 0x040, EXPAND_IN_QUOTES = 0x100, EXPAND_KEEP_NUL = 0x200,
    EXPAND_DISCARD = 0x400
};

struct StrList {
    StrList *next;
    char *text;
};
struct ExpandedWords {
    StrList *head;
    StrList **tail;
    int count;
    void init()
    {
        head = nullptr;
        tail = &head;
        count = 0;
    }
};

void sh_expand_word(NodeWord *word, ExpandedWords *out, int flags);
// One string (no field splitting) on the stack.
char *sh_expand_word_text(NodeWord *word, int flags);
// Expands a prompt-like or here-document text (already encoded).
char *sh_expand_encoded(const char *text, NodeList *substs, int flags);
char *sh_strip_marks(const char *text, bool glob_form);
bool sh_pattern_match(const char *glob_pattern, const char *text);
bool sh_case_match(NodeWord *pattern, const char *subject);

// ---- Evaluator -------------------------------------------------------------------

enum : int { EVAL_THEN_EXIT = 1, EVAL_AS_CONDITION = 2 };

int sh_execute_tree(ShellNode *node, int flags);
int sh_call_function(FunctionBlock *block, const char *name, int argc, char **argv, int flags);
int sh_execute_text(const char *text, int flags);
void sh_execute_file(const char *path);
int sh_run_commands(int top);
// Runs a trap action string, keeping line numbers.
int sh_eval_string_for_trap(const char *text);

// ---- Redirections ------------------------------------------------------------------

void sh_redir_expand(NodeRedir *list);
void sh_redir_begin(NodeRedir *list);
void sh_redir_apply(NodeRedir *list, bool save);
void sh_redir_undo(bool keep);
int sh_redir_apply_safe(NodeRedir *list);
void sh_redir_undo_all();
int sh_fd_relocate_high(int fd, int minimum);
int sh_fd_dup_high(int fd, int minimum);
// Registers a descriptor to close when the current level is undone.
void sh_redir_register_close(int fd);
void sh_redir_close_saved_copies();
void sh_redir_forget_in_child();

// A redirection level that is undone when the scope ends.
struct RedirLevelScope {
    bool active = false;
    bool keep = false;
    void begin(NodeRedir *list)
    {
        if (!list)
            return;
        sh_redir_begin(list);
        active = true;
    }
    ~RedirLevelScope()
    {
        if (active)
            sh_redir_undo(keep);
    }
};

// ---- Lookup and execution ------------------------------------------------------------

using BuiltinHandler = int (*)(int argc, char **argv);
struct BuiltinEntry {
    const char *name;     // first byte: class digit
    BuiltinHandler handler;
};
enum : int { BUILTIN_SPECIAL = 1, BUILTIN_REGULAR = 2, BUILTIN_ASSIGN = 4 };
inline int sh_builtin_class(const BuiltinEntry *entry) { return entry->name[0] - '0'; }
inline const char *sh_builtin_name(const BuiltinEntry *entry) { return entry->name + 1; }
extern const BuiltinEntry sh_builtins[];
extern const int sh_builtin_count;
const BuiltinEntry *sh_builtin_find(const char *name);
extern const BuiltinEntry *const sh_eval_builtin;
extern const BuiltinEntry *const sh_command_builtin;
extern const BuiltinEntry *const sh_exec_builtin;

enum : int { CMD_NOT_FOUND = -1, CMD_PROGRAM = 0, CMD_FUNCTION = 1, CMD_BUILTIN = 2 };
struct CommandResult {
    int type;
    int index;                      // programs: PATH index, -1 with '/', -2 - applet
    FunctionBlock *function;
    const BuiltinEntry *builtin;
};
enum : int { LOOKUP_REPORT = 1, LOOKUP_CHECK_SLASH = 2, LOOKUP_NO_FUNCTIONS = 4,
             LOOKUP_OTHER_PATH = 8, LOOKUP_REGULAR_ONLY = 16 };

void sh_resolve_command(const char *name, CommandResult *result, int flags, const char *path);
void sh_define_function(const char *name, FunctionBlock *block);
bool sh_unset_function(const char *name);
void sh_command_table_forget();
void sh_command_table_mark_rehash();
void sh_path_changed(const char *value);
[[noreturn]] void sh_exec_command(const char *name, char **argv, const char *path, int index);
// The in-place run of an applet (forked child or last command): never
// returns.
[[noreturn]] void sh_run_applet_here(int applet, char **argv);
// Walks a PATH-like list: the candidate "dir/name" on the stack, or NULL
// at the end; *option gets the element's "%" option text (or NULL).
char *sh_path_next(const char **cursor, const char *name, const char **option);
extern const char sh_default_path[];

// ---- Jobs --------------------------------------------------------------------------

struct JobProc {
    pid_t pid;
    int status;          // wait status, -1 while running
    char *command;
};
struct ShellJob {
    JobProc first;
    JobProc *procs;
    int stop_status;
    int nprocs;
    uint8_t state;       // 0 running, 1 stopped, 2 done
    uint8_t flags;
    ShellJob *prev_job;  // next in the job order (most recent first)
};
enum : uint8_t { JOB_RUNNING = 0, JOB_STOPPED = 1, JOB_DONE = 2 };
enum : uint8_t { JOBF_SIGINT = 0x01, JOBF_CONTROLLED = 0x02, JOBF_WAITED = 0x04,
                 JOBF_USED = 0x08, JOBF_CHANGED = 0x10 };
enum : int { FORK_FG = 0, FORK_BG = 1, FORK_NOJOB = 2 };

ShellJob *sh_job_new(int nprocs);
pid_t sh_fork(ShellJob *job, ShellNode *node, int mode);
extern unsigned long sh_fork_serial;  // children started by this shell
bool sh_jobs_exist();
int sh_job_wait(ShellJob *job);
int sh_job_status(ShellJob *job);
void sh_job_free(ShellJob *job);
void sh_job_control(bool on);
bool sh_job_control_on();
void sh_jobs_forget_all();
void sh_jobs_report(int mode);
// Reaps finished children without blocking.
void sh_reap_nonblocking();
// Child preparation after fork (called by sh_fork in the child).
void sh_fork_child_prepare(ShellJob *job, ShellNode *node, int mode);

// ---- Traps and signals ---------------------------------------------------------------

void sh_signal_handler(int signal_number);
void sh_signal_setup(int signal_number);
void sh_signal_ignore_hard(int signal_number);
void sh_signals_init();
void sh_run_traps();
void sh_traps_clear_in_child(bool keep_copy);
// Puts caught signals back to their default action (before running an
// applet or program in this process).
void sh_signals_reset_for_exec();
inline bool sh_traps_pending() { return g_sh->pending_signal != 0; }

// ---- Builtins ------------------------------------------------------------------------

int sh_builtin_option(char **argv, const char *letters);
extern char *sh_option_arg;
extern char **sh_option_cursor;
void sh_option_scan_start(char **argv);
int sh_parse_count(const char *text);
// An exit status given as a count: the low 8 bits of its value.
int sh_parse_status(const char *text);
void sh_cd_rehash_notice();

int sh_builtin_colon(int, char **);
int sh_builtin_false(int, char **);
int sh_builtin_break(int, char **);
int sh_builtin_return(int, char **);
int sh_builtin_exit(int, char **);
int sh_builtin_exec(int, char **);
int sh_builtin_dot(int, char **);
int sh_builtin_cd(int, char **);
int sh_builtin_pwd(int, char **);
int sh_builtin_getopts(int, char **);
int sh_builtin_read(int, char **);
int sh_builtin_ulimit(int, char **);
int sh_builtin_umask(int, char **);
int sh_builtin_times(int, char **);
int sh_builtin_let(int, char **);
int sh_builtin_echo(int, char **);
int sh_builtin_printf(int, char **);
int sh_builtin_test(int, char **);
int sh_builtin_kill(int, char **);
int sh_builtin_export(int, char **);
int sh_builtin_readonly(int, char **);
int sh_builtin_local(int, char **);
int sh_builtin_unset(int, char **);
int sh_builtin_set(int, char **);
int sh_builtin_shift(int, char **);
int sh_builtin_alias(int, char **);
int sh_builtin_unalias(int, char **);
int sh_builtin_hash(int, char **);
int sh_builtin_type(int, char **);
int sh_builtin_command(int, char **);
int sh_builtin_help(int, char **);
int sh_builtin_trap(int, char **);
int sh_builtin_jobs(int, char **);
int sh_builtin_fg(int, char **);
int sh_builtin_wait(int, char **);
int sh_builtin_eval(int, char **);
int sh_builtin_history(int, char **);

// ---- Arithmetic ------------------------------------------------------------------------

int64_t sh_arith_or_raise(const char *expression);
// Writes value as decimal text (at most 21 bytes with the NUL).
char *sh_format_int64(char *buffer, int64_t value);

// ---- Interactive use -----------------------------------------------------------------

void sh_mail_check();
void sh_mail_forget();
// The stopped-jobs check of exit and end of input: true when it warned.
bool sh_stopped_jobs_warning();
extern bool sh_prompt_interrupted;

// ---- Start-up ---------------------------------------------------------------------------

int shell_applet(int argc, char **argv);
