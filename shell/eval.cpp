// The evaluator: walks syntax trees, runs simple commands, pipelines,
// subshells and compound commands, keeps the exit status, applies errexit
// and the ERR trap, and carries break, continue and return.  Also the
// evaluation of strings and files.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/wrappers.h"
#include "lexer.h"

bool sh_parser_at_eof();
NodeWord *sh_parse_dq_text(const char *text);

namespace {

int execute(ShellNode *n, int flags);

// Consumes a pending skip after a loop's test or body; true when the loop
// ends.
bool skip_ends_loop()
{
    // A count above one leaves the state set, so the next enclosing loop consumes the rest. With a
    // break count of 2, the inner loop lowers it to 1 and ends, then the outer loop lowers it to
    // 0, clears the state and ends too. For continue, only the loop that brings the count to 0
    // gets false and goes on with its next round.
    switch (g_sh->skip_state) {
    case UNWIND_CONTINUE:
        if (--g_sh->skip_count <= 0) {
            g_sh->skip_state = 0;
            return false;
        }
        return true;
    case UNWIND_BREAK:
        if (--g_sh->skip_count <= 0)
            g_sh->skip_state = 0;
        return true;
    default:
        // A pending return is not consumed here: the loop ends and the state stays set until
        // sh_call_function or sh_run_commands clears it.
        return true;
    }
}

// Runs while and until loops. The result is the status of the last body run, or 0 when the body
// never ran.
int eval_loop(NodeBinary *n, int flags)
{
    g_sh->loop_depth++;
    // The depth is lowered in a destructor so that it is also right when an exception leaves the
    // loop.
    struct Depth {
        ~Depth() { g_sh->loop_depth--; }
    } depth;
    int status = 0;
    for (;;) {
        int t = execute(n->left, EVAL_AS_CONDITION);
        if (g_sh->skip_state) {
            // A return in the test leaves with its own status.
            if (g_sh->skip_state & (UNWIND_RETURN | UNWIND_RETURN_PLAIN))
                status = t;
            if (skip_ends_loop())
                break;
            continue;
        }
        // For while, t == 0 gives true != true, so the body runs; for until, t == 1 gives false !=
        // false, so the body runs. Any other pairing ends the loop.
        if ((n->type == NODE_WHILE) != (t == 0))
            break;
        // EVAL_THEN_EXIT is masked out because the test has to run again after the body. Only the
        // condition flag is passed on, to keep errexit and the ERR trap quiet inside the body.
        status = execute(n->right, flags & EVAL_AS_CONDITION);
        if (g_sh->skip_state && skip_ends_loop())
            break;
    }
    return status;
}

// All words are expanded before the first round, so assignments made by the body cannot change the
// list being walked. An empty list gives status 0 and leaves the variable unassigned.
int eval_for(NodeFor *n, int flags)
{
    g_sh->line_number = g_sh->error_line = n->line;
    ExpandedWords words;
    words.init();
    for (NodeWord *w = n->words; w; w = w->next)
        sh_expand_word(w, &words, EXPAND_SPLIT_GLOB | EXPAND_TILDE);
    g_sh->loop_depth++;
    struct Depth {
        ~Depth() { g_sh->loop_depth--; }
    } depth;
    int status = 0;
    for (StrList *s = words.head; s; s = s->next) {
        sh_var_assign(n->var, s->text, 0);
        status = execute(n->body, flags & EVAL_AS_CONDITION);
        if (g_sh->skip_state && skip_ends_loop())
            break;
    }
    return status;
}

int eval_case(NodeCase *n, int flags)
{
    g_sh->line_number = g_sh->error_line = n->line;
    StackMark mark;
    // The subject is expanded once, while patterns are handed to sh_case_match one at a time, so
    // those after the first match are never looked at.
    const char *subject = sh_expand_word_text(n->subject, EXPAND_TILDE);
    for (NodeCaseItem *item = n->items; item; item = item->next) {
        for (NodeWord *p = item->patterns; p; p = p->next) {
            // The first matching pattern decides. An item with an empty body gives 0, the same as
            // no match at all.
            if (sh_case_match(p, subject))
                return item->body ? execute(item->body, flags) : 0;
        }
    }
    return 0;
}

// The child side of a fork made by the evaluator: runs body and never
// returns into the parent's frames.
template <typename F>
[[noreturn]] void run_child(F body)
{
    // A forked child still has the parent's call frames beneath it. Catching every ShellException
    // here keeps it from unwinding into a loop or handler that belongs to the parent's work.
    try {
        body();
        sh_exit_now();
    } catch (const ShellException &e) {
        sh_exit_after_exception(e.kind);
    }
}

int eval_subshell(NodeRedirected *n, int flags)
{
    const bool background = n->type == NODE_BACKGROUND;
    g_sh->line_number = g_sh->error_line = n->line;
    // The redirection words are expanded before any fork, so side effects of that expansion happen
    // in the current shell; only the applying is left to the child.
    sh_redir_expand(n->redirs);
    // When this process would exit right after the subshell anyway, a fork gains nothing and the
    // body runs in place. Possible traps rule this out, and a background command always needs its
    // own process.
    if (!background && (flags & EVAL_THEN_EXIT) && !g_sh->traps_may_be_set) {
        sh_redir_apply(n->redirs, false);
        execute(n->body, flags);
        sh_exit_now();
    }
    ShellJob *job = sh_job_new(1);
    pid_t pid = sh_fork(job, n, background ? FORK_BG : FORK_FG);
    if (pid == 0) {
        run_child([&] {
            sh_redir_apply(n->redirs, false);
            // The child ends with its body, hence EVAL_THEN_EXIT. A foreground subshell inherits
            // the condition flag, so in "( false; true ) || x" the false does not trigger errexit;
            // a background one starts without it.
            execute(n->body, EVAL_THEN_EXIT | (background ? 0 : flags & EVAL_AS_CONDITION));
        });
    }
    if (background)
        return 0;
    return sh_job_wait(job);
}

// Starts one child per command, left to right, all in one job, and connects neighbours with pipes.
// "a | b | c" makes three children and two pipes. A background pipeline gives 0 at once; otherwise
// the status comes from sh_job_wait.
int eval_pipeline(NodePipeline *p, int flags)
{
    (void)flags;
    int count = 0;
    for (NodeList *l = p->commands; l; l = l->next)
        count++;
    ShellJob *job = sh_job_new(count);
    // Read end of the pipe to the left of the next command; -1 for the first command, which keeps
    // the shell's own input.
    int prev = -1;
    for (NodeList *l = p->commands; l; l = l->next) {
        int fds[2] = {-1, -1};
        if (l->next && pipe(fds) < 0) {
            int e = errno;
            // The read end still held from the previous round is closed first, since the error
            // report leaves this function without reaching the close further down.
            if (prev >= 0)
                close(prev);
            sh_error("can't create pipe: %s", strerror(e));
        }
        pid_t pid = sh_fork(job, l->node, p->background ? FORK_BG : FORK_FG);
        if (pid == 0) {
            run_child([&] {
                // The child only writes to this pipe. If it kept the read end open, it would never
                // get a broken pipe signal when the real reader goes away.
                if (fds[0] >= 0)
                    close(fds[0]);
                // If descriptor 0 was closed in the shell, a pipe end may already be number 0.
                // Then dup2 would change nothing and the close would throw the input away, so both
                // are skipped; the same holds for descriptor 1 below.
                if (prev >= 0 && prev != 0) {
                    dup2(prev, 0);
                    close(prev);
                }
                if (fds[1] >= 0 && fds[1] != 1) {
                    dup2(fds[1], 1);
                    close(fds[1]);
                }
                execute(l->node, EVAL_THEN_EXIT);
            });
        }
        // The parent gives up its copies as soon as the child has its own. A write end left open
        // here would keep the reader from ever seeing end of file.
        if (prev >= 0)
            close(prev);
        prev = fds[0];
        if (fds[1] >= 0)
            close(fds[1]);
    }
    if (p->background)
        return 0;
    return sh_job_wait(job);
}

// Sets *failed when the redirections fail: the body is not run, and the
// status 1 is a failing command's for errexit and the ERR trap.
int eval_redirected(NodeRedirected *n, int flags, bool *failed)
{
    g_sh->line_number = g_sh->error_line = n->line;
    StackMark mark;
    sh_redir_expand(n->redirs);
    RedirLevelScope level;
    // The scope object has to exist before the redirections are applied, so that a failure part
    // way through also leaves through it.
    level.begin(n->redirs);
    if (sh_redir_apply_safe(n->redirs) != 0) {
        *failed = true;
        return 1;
    }
    // The exit flag is dropped so that control comes back here and passes through the scope of the
    // redirections.
    return execute(n->body, flags & EVAL_AS_CONDITION);
}

// Runs the ERR action and puts the failing command's status back afterwards, so that an errexit
// that follows ends with that status and not with the action's.
void run_err_trap()
{
    char *action = g_sh->traps[TRAP_ERR];
    // A command that fails inside the action comes back to this function; the flag stops it from
    // starting the action again without end.
    if (!action || g_sh->err_trap_running)
        return;
    const uint8_t status = g_sh->exit_status;
    g_sh->err_trap_running = 1;
    g_sh->trap_depth++;
    struct Restore {
        uint8_t status;
        ~Restore()
        {
            g_sh->err_trap_running = 0;
            g_sh->trap_depth--;
            g_sh->exit_status = status;
        }
    } restore{status};
    try {
        sh_execute_text(action, 0);
    } catch (const ShellException &e) {
        // A plain shell error in the action is dropped here; every other kind, such as an exit,
        // goes on to the callers.
        if (e.kind != SHX_ERROR)
            throw;
    }
}

int execute(ShellNode *n, int flags) { return sh_execute_tree(n, flags); }

}  // namespace

int eval_simple(NodeSimple *cmd, int flags);

// Runs one tree and leaves its status, cut to 0..255, in g_sh->exit_status as well as returning
// it. EVAL_AS_CONDITION means that a failure is being tested by someone, so neither errexit nor
// the ERR trap reacts. EVAL_THEN_EXIT means that the process has nothing to do after this tree, so
// the shell exits instead of returning and inner code may skip a fork. Each caller passes on only
// the flags that still hold for the part it runs.
int sh_execute_tree(ShellNode *n, int flags)
{
    if (!n) {
        g_sh->exit_status = 0;
        if (flags & EVAL_THEN_EXIT)
            sh_exit_now();
        return 0;
    }
    if (sh_opt(OPT_NOEXEC))
        return g_sh->exit_status;
    sh_check_depth();
    sh_check_interrupt();
    if (sh_traps_pending())
        sh_run_traps();
    int status;
    // Set for nodes whose status is a command's own result. Lists, loops, if and case leave it
    // false, because the commands inside them have already passed this check and a second one
    // would run the ERR trap twice.
    bool check_errexit = false;
    switch (n->type) {
    case NODE_SIMPLE:
        status = eval_simple(static_cast<NodeSimple *>(n), flags);
        check_errexit = true;
        break;
    case NODE_PIPELINE:
        status = eval_pipeline(static_cast<NodePipeline *>(n), flags);
        check_errexit = true;
        break;
    case NODE_BACKGROUND:
    case NODE_SUBSHELL:
        status = eval_subshell(static_cast<NodeRedirected *>(n), flags);
        check_errexit = true;
        break;
    case NODE_REDIRECTED:
        status = eval_redirected(static_cast<NodeRedirected *>(n), flags, &check_errexit);
        break;
    case NODE_AND:
    case NODE_OR: {
        auto *b = static_cast<NodeBinary *>(n);
        // The left side is always a condition. "false && x" therefore ends with status 1 but
        // without errexit, as the node itself is not checked either.
        status = execute(b->left, EVAL_AS_CONDITION);
        if (g_sh->skip_state)
            break;
        // AND runs the right side when the status is 0 and OR when it is not. Otherwise the left
        // status is the result.
        if ((n->type == NODE_AND) == (status == 0))
            status = execute(b->right, flags);
        break;
    }
    case NODE_SEQUENCE: {
        auto *b = static_cast<NodeBinary *>(n);
        // The exit flag is withheld from the left side because the right side still has to run.
        status = execute(b->left, flags & EVAL_AS_CONDITION);
        if (g_sh->skip_state)
            break;
        status = execute(b->right, flags);
        break;
    }
    case NODE_IF: {
        auto *i = static_cast<NodeIf *>(n);
        status = execute(i->test, EVAL_AS_CONDITION);
        if (g_sh->skip_state)
            break;
        if (status == 0)
            status = execute(i->then_part, flags);
        else if (i->else_part)
            status = execute(i->else_part, flags);
        else
            status = 0;
        break;
    }
    case NODE_WHILE:
    case NODE_UNTIL:
        status = eval_loop(static_cast<NodeBinary *>(n), flags);
        break;
    case NODE_FOR:
        status = eval_for(static_cast<NodeFor *>(n), flags);
        break;
    case NODE_CASE:
        status = eval_case(static_cast<NodeCase *>(n), flags);
        break;
    case NODE_FUNCTION: {
        auto *f = static_cast<NodeFunction *>(n);
        // The function gets a copy of the tree, so it does not depend on the parsed command that
        // defined it.
        sh_define_function(f->name, sh_node_copy_function(f));
        status = 0;
        break;
    }
    case NODE_NOT:
        // A break, continue or return in the command leaves it; its status
        // is not turned around.
        status = execute(static_cast<NodeNot *>(n)->command, EVAL_AS_CONDITION);
        if (!g_sh->skip_state)
            status = status == 0 ? 1 : 0;
        break;
    default:
        status = 0;
    }
    // Stored before pending traps run, so that their actions start with the status of this
    // command.
    g_sh->exit_status = uint8_t(status);
    if (sh_traps_pending())
        sh_run_traps();
    // A pending break, continue or return is not treated as a failure here. After "return 1" in a
    // function, the skip is cleared when the call ends, and the command that called the function
    // is then checked with status 1.
    if (check_errexit && !(flags & EVAL_AS_CONDITION) && g_sh->exit_status != 0 &&
        !g_sh->skip_state) {
        run_err_trap();
        if (sh_opt(OPT_ERREXIT))
            sh_throw(SHX_END);
    }
    if (flags & EVAL_THEN_EXIT)
        sh_exit_now();
    return g_sh->exit_status;
}

// ---- Simple commands -------------------------------------------------------------------

namespace {

// Tests for a nonempty name followed directly by "=": "a=1" passes, "=1" and "a" do not.
bool is_assignment(const char *text)
{
    size_t n = sh_name_length(text);
    return n && text[n] == '=';
}

void trace_command(NodeSimple *, char **assigns, int nassigns, char **argv)
{
    // Expanding PS4 can itself run commands. The flag keeps those from being traced, which would
    // expand PS4 again.
    if (g_sh->tracing)
        return;
    g_sh->tracing = 1;
    struct Done {
        ~Done() { g_sh->tracing = 0; }
    } done;
    std::string line;
    const char *ps4 = sh_var_value("PS4");
    if (ps4) {
        try {
            StackMark mark;
            NodeWord *w = sh_parse_dq_text(ps4);
            line += sh_expand_encoded(w->text, w->substs, EXPAND_IN_QUOTES);
        } catch (const ShellException &) {
            // When PS4 cannot be expanded, its raw text is the prefix, so a bad prompt does not
            // stop the command being traced.
            line += ps4;
        }
    }
    StackMark mark;
    const char *sep = "";
    for (int i = 0; i < nassigns; i++) {
        const char *eq = strchr(assigns[i], '=');
        line += sep;
        line.append(assigns[i], size_t(eq - assigns[i]) + 1);
        line += sh_quoted_if_needed(eq + 1);
        sep = " ";
    }
    for (char **a = argv; *a; a++) {
        line += sep;
        // A keyword used as an ordinary argument, such as "if", is quoted so that it does not read
        // as syntax in the trace.
        if (sh_keyword_token(*a) >= 0)
            line += sh_single_quoted(*a);
        else
            line += sh_quoted_if_needed(*a);
        sep = " ";
    }
    line.push_back('\n');
    // The trace bypasses the buffered streams, so output already waiting in them is pushed out
    // first to keep the order.
    sh_flush_all();
    ssize_t r;
    const char *p = line.data();
    size_t left = line.size();
    // write may take only part of the line; the loop goes on from there and retries after a
    // signal. On any other error the rest of the line is dropped, and the command still runs.
    while (left) {
        r = write(g_vars.trace_fd, p, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        p += r;
        left -= size_t(r);
    }
}

int call_builtin(const BuiltinEntry *b, int argc, char **argv, int flags, bool special)
{
    const char *saved_name = g_sh->command_name;
    g_sh->command_name = sh_builtin_name(b);
    struct Restore {
        const char *name;
        ~Restore() { g_sh->command_name = name; }
    } restore{saved_name};
    int status;
    try {
        // eval is run here and not through its handler because only this place knows the condition
        // flag that its text must inherit. The arguments are joined with single blanks: eval "a b"
        // c runs "a b c".
        if (b == sh_eval_builtin) {
            status = 0;
            if (argc > 1) {
                std::string text;
                for (int i = 1; i < argc; i++) {
                    if (i > 1)
                        text.push_back(' ');
                    text += argv[i];
                }
                status = sh_execute_text(text.c_str(), flags & EVAL_AS_CONDITION);
            }
        } else {
            status = b->handler(argc, argv);
        }
        InterruptsOff off;
        // A builtin whose output could not be written must not report success: status 0 becomes 1.
        // The error mark is then cleared so that the next builtin is not blamed for it.
        if (fflush(stdout) != 0 || ferror(stdout)) {
            status |= 1;
            clearerr(stdout);
        }
    } catch (const ShellException &e) {
        sh_flush_all();
        // An error in an ordinary builtin becomes status 2 and the shell goes on. For a special
        // builtin, and for every kind other than SHX_ERROR, the exception continues upwards.
        if (e.kind == SHX_ERROR && !special) {
            g_sh->exit_status = 2;
            return 2;
        }
        throw;
    }
    return status;
}

}  // namespace

// Runs a function body in the current process. The caller's state is captured in Saved before
// anything is changed, and its destructor puts it back on a normal end, a return or an exception
// alike.
int sh_call_function(FunctionBlock *fb, const char *name, int argc, char **argv, int flags)
{
    sh_check_depth();
    struct Saved {
        int line_number;
        int function_line;
        const char *function_name;
        const char *command_name;
        PositionalParams params;
        char *err_trap;
        bool took_err;
        FunctionBlock *fb;
        ~Saved()
        {
            InterruptsOff off;
            g_sh->function_name = function_name;
            g_sh->command_name = command_name;
            // If the function set an ERR trap of its own, that one stays and the one put aside is
            // freed; otherwise the old one comes back.
            if (took_err) {
                if (g_sh->traps[TRAP_ERR])
                    free(err_trap);
                else
                    g_sh->traps[TRAP_ERR] = err_trap;
            }
            g_sh->line_number = line_number;
            g_sh->function_line = function_line;
            // The function's parameters are released before the caller's are copied over them,
            // since the body may have replaced those it started with.
            sh_params_release(&g_vars.params);
            g_vars.params = params;
            sh_function_release(fb);
            // This is where a return stops: the call takes it, and the commands after the call run
            // normally.
            g_sh->skip_state &= ~(UNWIND_RETURN | UNWIND_RETURN_PLAIN);
        }
    } saved{g_sh->line_number, g_sh->function_line, g_sh->function_name, g_sh->command_name,
            g_vars.params, nullptr, false, fb};
    {
        InterruptsOff off;
        // Without errtrace the ERR trap is hidden during the body by moving its pointer into
        // Saved, which then owns it.
        if (!sh_opt(OPT_ERRTRACE) && g_sh->traps[TRAP_ERR]) {
            saved.err_trap = g_sh->traps[TRAP_ERR];
            g_sh->traps[TRAP_ERR] = nullptr;
            saved.took_err = true;
        }
        // Holds the body while it runs, so that a function that redefines or removes itself does
        // not lose the tree being executed. Saved gives the reference back.
        fb->refcount++;
        g_sh->function_name = name;
        g_sh->command_name = name;
        g_sh->function_line = fb->line;
        // The parameters point straight into argv without its first word: "f a b" has argc 3 and
        // count 2. heap_copies is false because the strings belong to the caller.
        g_vars.params.count = argc - 1;
        g_vars.params.params = argv + 1;
        g_vars.params.heap_copies = false;
        g_vars.params.optind_pos = 1;
        g_vars.params.optind_offset = 0;
    }
    // Declared after saved, so it is destroyed first and the local frame goes before the caller's
    // state returns.
    LocalFrameScope frame;
    frame.push();
    // The exit flag is not passed on, so the body always returns here and the caller's state can
    // be restored.
    sh_execute_tree(fb->body, flags & EVAL_AS_CONDITION);
    return g_sh->exit_status;
}

size_t sh_redir_pending_mark();
void sh_redir_close_pending(size_t mark);

// Order matters here: arguments are expanded first, since they decide which builtin is meant; that
// decides whether assignments are temporary and whether errors are fatal. Redirections come next,
// then assignments, then the trace, and last the lookup and the run, so that "PATH=dir cmd" is
// searched with the new PATH.
int eval_simple(NodeSimple *cmd, int flags)
{
    StackMark mark;
    // Descriptors of process substitutions are closed when the command is
    // done.
    struct PendingCloses {
        size_t mark = sh_redir_pending_mark();
        ~PendingCloses() { sh_redir_close_pending(mark); }
    } pending;
    g_sh->line_number = g_sh->error_line = cmd->line;
    // Cleared so that a command without a name returns 0 unless one of its expansions leaves
    // another status here.
    g_sh->subst_status = 0;

    // Arguments, with the builtin looked up early so that the arguments of
    // assignment builtins are expanded like assignments.
    ExpandedWords args;
    args.init();
    const BuiltinEntry *early = nullptr;
    int looking = 1;   // 1 first word, 2 after "command", 0 done
    bool via_command = false;
    const char *path = nullptr;
    // Link to the next expanded word not yet looked at. One source word can expand to none or
    // several, so the search follows the results: if the first word vanishes, the next one still
    // counts as the first.
    StrList **seen = &args.head;
    for (NodeWord *w = cmd->args; w; w = w->next) {
        int xflags = EXPAND_SPLIT_GLOB | EXPAND_TILDE;
        // Applies only to words after the builtin's name. The test uses the unexpanded text, so in
        // "export a=$b" the value is not split or globbed.
        if (early && (sh_builtin_class(early) & BUILTIN_ASSIGN) && is_assignment(w->text))
            xflags = EXPAND_ASSIGN_TILDE;
        sh_expand_word(w, &args, xflags);
        while (looking && *seen) {
            const char *word = (*seen)->text;
            seen = &(*seen)->next;
            if (looking == 2 && word[0] == '-') {
                if (strcmp(word, "--") == 0)
                    continue;
                if (strcmp(word, "-p") == 0) {
                    path = sh_default_path;
                    continue;
                }
                looking = 0;
                break;
            }
            const BuiltinEntry *b = sh_builtin_find(word);
            if (b == sh_command_builtin) {
                looking = 2;
                via_command = true;
                continue;
            }
            early = b;
            looking = 0;
        }
    }
    const int argc = args.count;
    char **argv = static_cast<char **>(sh_stack_alloc(sizeof(char *) * size_t(argc + 1)));
    {
        int i = 0;
        for (StrList *s = args.head; s; s = s->next)
            argv[i++] = s->text;
        argv[i] = nullptr;
    }
    // "command name args": run name without functions and without the
    // special property.  Each "command" in front is taken off with its
    // options; one with another option than -p, or with no name after
    // it, runs as the builtin itself.
    char **run_argv = argv;
    int run_argc = argc;
    while (via_command) {
        int i = 1;
        bool describe = false;
        // A lone "-" is not an option, so it ends the scan and counts as the name.
        while (i < run_argc && run_argv[i][0] == '-' && run_argv[i][1]) {
            if (strcmp(run_argv[i], "--") == 0) {
                i++;
                break;
            }
            if (strcmp(run_argv[i], "-p") != 0)
                describe = true;
            i++;
        }
        if (describe || i >= run_argc) {
            via_command = false;
            path = nullptr;
            early = sh_command_builtin;
            break;
        }
        // For "command -p command ls -l", the first round skips 2 words and leaves 3, the second
        // skips 1 and leaves "ls -l" with run_argc 2.
        run_argv += i;
        run_argc -= i;
        if (sh_builtin_find(run_argv[0]) != sh_command_builtin)
            break;
    }
    const bool special = early && (sh_builtin_class(early) & BUILTIN_SPECIAL) && !via_command &&
                         early != sh_command_builtin;

    LocalFrameScope frame;
    // With a frame, assignments last only as long as the command. Without one, as for a special
    // builtin or a line of assignments alone, they stay in the shell.
    if (argc > 0 && !special)
        frame.push();

    // Redirections.
    sh_redir_expand(cmd->redirs);
    RedirLevelScope level;
    level.begin(cmd->redirs);
    if (cmd->redirs) {
        try {
            sh_redir_apply(cmd->redirs, true);
        } catch (const ShellException &e) {
            // A failed redirection normally just gives status 1 and the command is not run; for a
            // special builtin the error goes on upwards.
            if (e.kind != SHX_ERROR || special)
                throw;
            g_sh->exit_status = 1;
            return 1;
        }
    }

    // Assignments.
    int nassigns = 0;
    for (NodeWord *w = cmd->assigns; w; w = w->next)
        nassigns++;
    char **assigns = static_cast<char **>(sh_stack_alloc(sizeof(char *) * size_t(nassigns + 1)));
    {
        int i = 0;
        // "A=1 exec prog" has no frame, so its assignments are marked exported here to reach the
        // new program.
        const bool exec_cmd = special && early == sh_exec_builtin && argc > 1;
        for (NodeWord *w = cmd->assigns; w; w = w->next) {
            // Each value is expanded only after the one before it has been assigned, so "a=1 b=$a"
            // gives b the value 1.
            char *text = sh_expand_word_text(w, EXPAND_ASSIGN_TILDE);
            assigns[i++] = text;
            if (frame.pushed)
                sh_local_make(text, SV_EXPORTED);
            else
                sh_var_assign_text(text, exec_cmd ? uint32_t(SV_EXPORTED) : 0u);
        }
        assigns[i] = nullptr;
    }
    if (sh_opt(OPT_XTRACE))
        trace_command(cmd, assigns, nassigns, argv);
    if (argc == 0)
        return g_sh->subst_status;

    int status;
    if (special) {
        // exec without a command exists for its redirections, so they must outlive this scope.
        if (early == sh_exec_builtin && argc == 1)
            level.keep = true;
        status = call_builtin(early, argc, argv, flags, true);
    } else {
        CommandResult res;
        const char *name = run_argv[0];
        sh_resolve_command(name, &res, LOOKUP_REPORT | (via_command ? LOOKUP_NO_FUNCTIONS : 0) |
                                           (path ? LOOKUP_OTHER_PATH : 0),
                           path ? path : sh_var_value("PATH"));
        switch (res.type) {
        case CMD_NOT_FOUND:
            status = 127;
            break;
        case CMD_FUNCTION:
            status = sh_call_function(res.function, name, run_argc, run_argv, flags);
            break;
        case CMD_BUILTIN:
            // "command exec" with redirections only comes through here, because the prefix took
            // away the special property; its redirections still have to stay.
            if (res.builtin == sh_exec_builtin && run_argc == 1)
                level.keep = true;
            status = call_builtin(res.builtin, run_argc, run_argv, flags,
                                  !via_command && (sh_builtin_class(res.builtin) & BUILTIN_SPECIAL));
            break;
        default:
            // The process would end after this command anyway, so the program replaces it without
            // a fork, unless a trap may still have to run.
            if ((flags & EVAL_THEN_EXIT) && !g_sh->traps_may_be_set) {
                sh_exec_command(name, run_argv, path, res.index);
            }
            {
                ShellJob *job = sh_job_new(1);
                pid_t pid = sh_fork(job, cmd, FORK_FG);
                if (pid == 0) {
                    run_child([&] { sh_exec_command(name, run_argv, path, res.index); });
                }
                status = sh_job_wait(job);
            }
        }
    }
    return status;
}

// ---- Strings and files -------------------------------------------------------------------

int sh_execute_text(const char *text, int flags)
{
    StackMark mark;
    InputSource *before = sh_input_current();
    sh_input_from_string(text);
    // Closes everything opened above the earlier input, also when an exception leaves the loop, so
    // the caller goes on reading where it was.
    struct Pop {
        InputSource *before;
        ~Pop() { sh_input_close_to(before); }
    } pop{before};
    int status = 0;
    for (;;) {
        StackMark m2;
        ShellNode *n = sh_parse_one(false);
        if (n == PARSED_EOF)
            break;
        // Only the last command may end the process. While text remains, the exit flag is held
        // back, or the rest would never run.
        int f = flags;
        if (!sh_parser_at_eof())
            f &= ~EVAL_THEN_EXIT;
        if (n)
            status = sh_execute_tree(n, f);
        else if (f & EVAL_THEN_EXIT)
            sh_exit_now();
        // The state is left set, so "eval break" ends the loop around the eval.
        if (g_sh->skip_state)
            break;
    }
    return status;
}

// Reads and runs commands from the current input until it ends. A nonzero top turns on job
// reports, mail checks and the special handling of end of file; sh_execute_file passes 0, where
// the first end of file finishes.
int sh_run_commands(int top)
{
    int status = 0;
    int ends = 0;
    for (;;) {
        // An interrupt that came while a command ran ends it here.
        sh_check_interrupt();
        if (top && sh_job_control_on())
            sh_jobs_report(4 | 8);
        StackMark mark;
        const bool interactive = top && sh_opt(OPT_INTERACTIVE) && sh_input_at_top_stdin();
        if (interactive)
            sh_mail_check();
        ShellNode *n = sh_parse_one(interactive);
        if (n == PARSED_EOF) {
            // Counts ends of file in a row; the 51st leaves even if ignoreeof or stopped jobs
            // would keep the shell going, so an input that is gone for good cannot loop forever.
            if (!top || ++ends > 50)
                break;
            if (sh_stopped_jobs_warning()) {
                sh_input_clear_eof();
                continue;
            }
            if (!sh_opt(OPT_INTERACTIVE))
                break;
            if (!sh_opt(OPT_IGNOREEOF)) {
                sh_err_text("\n");
                break;
            }
            sh_err_text("\nUse \"exit\" to leave shell.\n");
            sh_input_clear_eof();
            continue;
        }
        ends = 0;
        // Each command read halves the value, so 2 becomes 1 and then 0, and the warning state
        // fades as work goes on.
        g_sh->stopped_warning >>= 1;
        // A signal that stopped the read runs its trap now.
        if (sh_traps_pending())
            sh_run_traps();
        if (n)
            status = sh_execute_tree(n, 0);
        // A skip that reaches this level ends the reading. It is cleared here so that a return in
        // a file run by sh_execute_file does not also end the code that ran the file.
        if (g_sh->skip_state) {
            g_sh->skip_state = 0;
            g_sh->skip_count = 0;
            break;
        }
    }
    return status;
}

void sh_execute_file(const char *path)
{
    if (sh_input_open_file(path, 3) < 0)
        return;
    InputSource *mine = sh_input_current();
    struct Pop {
        InputSource *mine;
        // First drops whatever was stacked on top of this file's input, then closes the file's
        // own, so the earlier source is current again.
        ~Pop() { sh_input_close_to(mine), sh_input_close(); }
    } pop{mine};
    sh_run_commands(0);
}
