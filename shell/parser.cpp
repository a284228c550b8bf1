// The parser: one syntax tree per complete command, built on the shell
// stack from the lexer's tokens; the copy of function bodies into heap
// blocks; and the printer that turns a tree back into command text.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/wrappers.h"
#include "lexer.h"

// Parses by recursive descent with one token of pushback: a method reads a token with the keyword
// flags its position allows and hands back one that is not its own. Control goes from parse_list
// through sh_parse_andor and parse_pipeline to parse_command, which re-enters parse_list for
// bodies. Nodes live on the shell stack and vanish when it is restored, so sh_node_copy_function
// copies function bodies deeply into reference-counted heap chunks. For display, sh_node_to_text
// renders a tree as one abridged command line. Syntax errors throw, so callers never receive a
// partial tree.
ShellNode *sh_parse_andor();

namespace {

// The node is zeroed, and the parser counts on it: lists that are never filled stay NULL, and the
// last element of a list already has a NULL next.
template <typename T>
T *new_node(int type)
{
    T *n = static_cast<T *>(sh_stack_alloc_zeroed(sizeof(T)));
    n->type = type;
    return n;
}

// Takes over the lexer's last word without copying the text, so it must be called before another
// word is read and replaces it.
NodeWord *word_from_lexer()
{
    auto *w = new_node<NodeWord>(NODE_WORD);
    w->text = g_lex.word_text;
    w->substs = g_lex.word_substs;
    return w;
}

const char *token_display(int token, char *buffer, size_t size)
{
    if (token >= TOKEN_SEMI)
        snprintf(buffer, size, "\"%s\"", sh_token_names[token]);
    else
        snprintf(buffer, size, "%s", sh_token_names[token]);
    return buffer;
}

ShellNode *parse_list(int mode);
ShellNode *parse_command();

// Any closing token ends a list, whatever construct it belongs to. The list does not judge whether
// it fits; the caller's expect does.
bool ends_list(int t)
{
    switch (t) {
    case TOKEN_EOF:
    case TOKEN_RPAREN:
    case TOKEN_DSEMI:
    case TOKEN_BACKQ:
    case TOKEN_DO:
    case TOKEN_DONE:
    case TOKEN_ELIF:
    case TOKEN_ELSE:
    case TOKEN_ESAC:
    case TOKEN_FI:
    case TOKEN_THEN:
    case TOKEN_RBRACE:
        return true;
    default:
        return false;
    }
}

// Newlines are skipped, so "then", "do" or a closing word may stand on a later line.
void expect(int wanted)
{
    int t = sh_next_token(KW_KEYWORDS | KW_SKIP_NEWLINES);
    if (t != wanted)
        sh_syntax_unexpected(t, wanted);
}

ShellNode *join(int type, ShellNode *left, ShellNode *right)
{
    auto *n = new_node<NodeBinary>(type);
    n->left = left;
    n->right = right;
    return n;
}

// A pipeline only gets a flag. A redirected command is retagged in place, which works because
// NODE_BACKGROUND uses the same NodeRedirected struct, so "{ a; } >f &" stays one node with its
// redirections. Anything else, such as the whole of "a && b", is wrapped.
ShellNode *make_background(ShellNode *n)
{
    if (n->type == NODE_PIPELINE) {
        static_cast<NodePipeline *>(n)->background = 1;
        return n;
    }
    if (n->type == NODE_REDIRECTED) {
        n->type = NODE_BACKGROUND;
        return n;
    }
    auto *b = new_node<NodeRedirected>(NODE_BACKGROUND);
    b->line = g_sh->line_number;
    b->body = n;
    return b;
}

// List modes: 0 nested (must not be empty), 1 top level (one line), 2
// nested and may be empty.
ShellNode *parse_list(int mode)
{
    ShellNode *result = nullptr;
    for (;;) {
        // At top level newlines are not skipped, because a newline ends the command there.
        int kw = KW_KEYWORDS | KW_ALIAS | (mode != 1 ? KW_SKIP_NEWLINES : 0);
        int t = sh_next_token(kw);
        // An empty line gives NULL, which callers must tell apart from PARSED_EOF, the end of the
        // input.
        if (mode == 1 && t == TOKEN_NEWLINE)
            return result;
        if (t == TOKEN_EOF && mode == 1) {
            // No newline token ends the line on this path, so pending here-documents are read
            // explicitly. The end token is then pushed back, which is what sh_parser_at_eof looks
            // for.
            sh_read_heredocs();
            sh_pushback_token();
            return result ? result : PARSED_EOF;
        }
        if (ends_list(t)) {
            sh_pushback_token();
            // At top level no construct is open, so a lone "fi" or ")" is an error.
            if (mode == 1)
                sh_syntax_unexpected(t, -1);
            // An empty body as in "( )" is refused in mode 0. Mode 2 returns NULL instead, for "$(
            // )" or a case item without commands.
            if (!result && mode == 0)
                sh_syntax_unexpected(t, -1);
            return result;
        }
        sh_pushback_token();
        ShellNode *n = sh_parse_andor();
        t = sh_next_token(0);
        if (t == TOKEN_AMP)
            n = make_background(n);
        // Sequences lean to the left: "a; b; c" becomes a sequence of (a, b) and c.
        result = result ? join(NODE_SEQUENCE, result, n) : n;
        if (t == TOKEN_NEWLINE) {
            if (mode == 1)
                return result;
            continue;
        }
        if (t == TOKEN_SEMI || t == TOKEN_AMP) {
            if (mode == 1) {
                // After "a;" a newline or the end of input completes the top-level command. Any
                // other token goes back, so "a; b" on one line becomes a single tree.
                int u = sh_next_token(KW_KEYWORDS | KW_ALIAS);
                if (u == TOKEN_NEWLINE)
                    return result;
                if (u == TOKEN_EOF) {
                    sh_read_heredocs();
                    sh_pushback_token();
                    return result;
                }
                sh_pushback_token();
            }
            continue;
        }
        if (t == TOKEN_EOF && mode == 1) {
            sh_read_heredocs();
            sh_pushback_token();
            return result;
        }
        // In a nested list the token is left for the caller, for instance the ")" that closes a
        // subshell.
        sh_pushback_token();
        if (mode == 1)
            sh_syntax_unexpected(t, -1);
        return result;
    }
}

// A single command is returned as it is, without a pipeline node. "!" applies to the whole
// pipeline: "! a | b" gives NOT over the pipeline of a and b.
ShellNode *parse_pipeline()
{
    bool negate = false;
    int t = sh_next_token(KW_KEYWORDS | KW_ALIAS);
    if (t == TOKEN_BANG)
        negate = true;
    else
        sh_pushback_token();
    ShellNode *n = parse_command();
    t = sh_next_token(0);
    if (t == TOKEN_PIPE) {
        auto *p = new_node<NodePipeline>(NODE_PIPELINE);
        auto *cell = static_cast<NodeList *>(sh_stack_alloc_zeroed(sizeof(NodeList)));
        cell->node = n;
        p->commands = cell;
        NodeList **tail = &cell->next;
        do {
            auto *c = static_cast<NodeList *>(sh_stack_alloc_zeroed(sizeof(NodeList)));
            // parse_command does not skip newlines itself, so the token is read once with skipping
            // and handed back. This lets "a |" continue on the next line.
            int u = sh_next_token(KW_KEYWORDS | KW_ALIAS | KW_SKIP_NEWLINES);
            sh_pushback_token();
            (void)u;
            c->node = parse_command();
            *tail = c;
            tail = &c->next;
            t = sh_next_token(0);
        } while (t == TOKEN_PIPE);
        n = p;
    }
    sh_pushback_token();
    if (negate) {
        auto *x = new_node<NodeNot>(NODE_NOT);
        x->command = n;
        n = x;
    }
    return n;
}

// Fills in the target of a redirection whose operator the lexer has just read. The node is changed
// in place, its type included.
void parse_redir_target(NodeRedir *r)
{
    if (r->type == NODE_HEREDOC_EXPAND) {
        int t = sh_next_token(KW_HEREDOC_DELIM);
        if (t != TOKEN_WORD)
            sh_syntax_unexpected(t, -1);
        // Several here-documents can be pending at once, as in "cat <<A 3<<B", so the entry is
        // found by its node.
        PendingHeredoc *h = g_lex.heredocs;
        while (h && h->redir != r)
            h = h->next;
        if (h)
            h->delimiter = g_lex.word_text;
        // Quoting the delimiter, as in <<'E', selects the raw form of the here-document.
        if (g_lex.word_quoted)
            r->type = NODE_HEREDOC_RAW;
        return;
    }
    int t = sh_next_token(0);
    if (t != TOKEN_WORD)
        sh_syntax_unexpected(t, -1);
    NodeWord *w = word_from_lexer();
    if (r->type == NODE_DUP_OUT || r->type == NODE_DUP_IN) {
        const char *text = w->text;
        if (strcmp(text, "-") == 0) {
            // source_fd is -1 for "-", a number for plain digits, and -2 when the target is given
            // by word. The first two cases return with word still NULL.
            r->source_fd = -1;
            return;
        }
        size_t n = strspn(text, "0123456789");
        // At most nine digits keep atoi within int: 999999999 fits, a ten-digit number might not.
        if (n && text[n] == '\0' && n <= 9) {
            r->source_fd = atoi(text);
            return;
        }
        r->source_fd = -2;
    }
    r->word = w;
}

NodeRedir *parse_trailing_redirections()
{
    NodeRedir *head = nullptr;
    // tail points at the link to fill next, so the list keeps source order. Order matters, because
    // redirections take effect from left to right: "2>&1 >f" differs from ">f 2>&1".
    NodeRedir **tail = &head;
    for (;;) {
        int t = sh_next_token(0);
        if (t != TOKEN_REDIR) {
            sh_pushback_token();
            return head;
        }
        NodeRedir *r = g_lex.last_redir;
        parse_redir_target(r);
        *tail = r;
        tail = &r->next;
    }
}

// "a=1" qualifies; "=x" does not, since its name has length 0.
bool is_assignment_word(const char *text)
{
    size_t n = sh_name_length(text);
    return n && text[n] == '=';
}

// False as soon as the text holds a mark byte, the encoding for quotes and expansions. Function
// names have to pass this test.
bool plain_text(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        if (sh_is_mark(*p))
            return false;
    return true;
}

ShellNode *parse_function_body(const char *name, int line)
{
    // Reads past newlines and hands the token back, so the body may start on the line after "f()".
    sh_next_token(KW_KEYWORDS | KW_ALIAS | KW_SKIP_NEWLINES);
    sh_pushback_token();
    auto *f = new_node<NodeFunction>(NODE_FUNCTION);
    f->line = line;
    f->name = sh_stack_dup(name);
    f->body = parse_command();
    return f;
}

// Collects assignments, arguments and redirections into three lists until a token fits none of
// them. That token is pushed back for the caller.
ShellNode *parse_simple()
{
    auto *cmd = new_node<NodeSimple>(NODE_SIMPLE);
    cmd->line = sh_input_line();
    NodeWord **atail = &cmd->assigns;
    NodeWord **wtail = &cmd->args;
    NodeRedir **rtail = &cmd->redirs;
    bool seen_arg = false;
    bool dbracket = false;
    bool any = false;
    int flags = KW_ALIAS;
    for (;;) {
        int t = sh_next_token(flags);
        // Alias checking holds for one token only. It is switched on again after an assignment or
        // an early redirection, while the command word can still follow.
        flags = 0;
        if (t == TOKEN_WORD) {
            any = true;
            // Only words before the first argument count as assignments: "a=1 b=2 cmd c=3" has two
            // assignments and the arguments cmd and c=3.
            if (!seen_arg && is_assignment_word(g_lex.word_text)) {
                NodeWord *w = word_from_lexer();
                *atail = w;
                atail = &w->next;
                flags = KW_ALIAS;
                continue;
            }
            NodeWord *w = word_from_lexer();
            // A "(" can make this a function definition only after the very first word. The word
            // was stored in w beforehand because reading on may replace the lexer's word.
            if (!seen_arg && !cmd->assigns && !cmd->redirs) {
                int u = sh_next_token(0);
                if (u == TOKEN_LPAREN) {
                    int v = sh_next_token(0);
                    if (v != TOKEN_RPAREN)
                        sh_syntax_unexpected(v, TOKEN_RPAREN);
                    // A function name must be non-empty and free of quotes and expansions, so
                    // "$x()" is refused.
                    if (!plain_text(w->text) || !*w->text)
                        sh_syntax_error("bad function name");
                    return parse_function_body(w->text, cmd->line);
                }
                sh_pushback_token();
                if (strcmp(w->text, "[[") == 0)
                    dbracket = true;
            } else if (dbracket && strcmp(w->text, "]]") == 0) {
                dbracket = false;
            }
            seen_arg = true;
            *wtail = w;
            wtail = &w->next;
            continue;
        }
        if (t == TOKEN_REDIR) {
            any = true;
            NodeRedir *r = g_lex.last_redir;
            parse_redir_target(r);
            *rtail = r;
            rtail = &r->next;
            // The command word may still follow, and aliases apply to it.
            if (!seen_arg)
                flags = KW_ALIAS;
            continue;
        }
        // Between "[[" and "]]" these operators are arguments instead of command separators: "[[
        // -f a && -f b ]]" is one command with seven words.
        if (dbracket && (t == TOKEN_AND || t == TOKEN_OR)) {
            auto *w = new_node<NodeWord>(NODE_WORD);
            w->text = sh_stack_dup(t == TOKEN_AND ? "&&" : "||");
            *wtail = w;
            wtail = &w->next;
            continue;
        }
        sh_pushback_token();
        if (!any)
            sh_syntax_unexpected(t, -1);
        return cmd;
    }
}

ShellNode *parse_if()
{
    auto *n = new_node<NodeIf>(NODE_IF);
    n->test = parse_list(0);
    expect(TOKEN_THEN);
    n->then_part = parse_list(0);
    int t = sh_next_token(KW_KEYWORDS | KW_SKIP_NEWLINES);
    if (t == TOKEN_ELIF) {
        // The nested call consumes the single "fi" of the whole chain, hence the direct return.
        // "if a; then b; elif c; then d; fi" puts an if node for c and d into else_part.
        n->else_part = parse_if();
        return n;
    }
    if (t == TOKEN_ELSE) {
        n->else_part = parse_list(0);
        t = sh_next_token(KW_KEYWORDS | KW_SKIP_NEWLINES);
    }
    if (t != TOKEN_FI)
        sh_syntax_unexpected(t, TOKEN_FI);
    return n;
}

// Without "in" the loop runs over the positional parameters. Otherwise the words end at a newline
// or ";", and there may be none, as in "for x in; do".
ShellNode *parse_for(int line)
{
    int t = sh_next_token(0);
    if (t != TOKEN_WORD || g_lex.word_quoted || !sh_is_valid_name(g_lex.word_text))
        sh_syntax_error("bad for loop variable");
    auto *n = new_node<NodeFor>(NODE_FOR);
    n->line = line;
    n->var = g_lex.word_text;
    t = sh_next_token(KW_KEYWORDS | KW_SKIP_NEWLINES);
    if (t == TOKEN_IN) {
        NodeWord **tail = &n->words;
        for (;;) {
            t = sh_next_token(0);
            if (t == TOKEN_WORD) {
                NodeWord *w = word_from_lexer();
                *tail = w;
                tail = &w->next;
                continue;
            }
            if (t == TOKEN_NEWLINE || t == TOKEN_SEMI)
                break;
            sh_syntax_unexpected(t, -1);
        }
        expect(TOKEN_DO);
    } else {
        auto *w = new_node<NodeWord>(NODE_WORD);
        // The encoded form of "$@" in double quotes: a quote mark, the parameter with kind, name
        // and "=", its end mark and the closing quote mark. text_word decodes the same layout.
        static const char all_params[] = {char(MARK_DQUOTE), char(MARK_PARAM), char(PARAM_PLAIN),
                                          '@', '=', char(MARK_PARAM_END), char(MARK_DQUOTE), 0};
        w->text = sh_stack_dup(all_params);
        n->words = w;
        // Accepts both "for x; do" and "for x do".
        if (t == TOKEN_SEMI)
            t = sh_next_token(KW_KEYWORDS | KW_SKIP_NEWLINES);
        if (t != TOKEN_DO)
            sh_syntax_unexpected(t, TOKEN_DO);
    }
    n->body = parse_list(0);
    expect(TOKEN_DONE);
    return n;
}

ShellNode *parse_case(int line)
{
    int t = sh_next_token(0);
    if (t != TOKEN_WORD)
        sh_syntax_unexpected(t, TOKEN_WORD);
    auto *n = new_node<NodeCase>(NODE_CASE);
    n->line = line;
    n->subject = word_from_lexer();
    t = sh_next_token(KW_KEYWORDS | KW_SKIP_NEWLINES);
    if (t != TOKEN_IN)
        sh_syntax_unexpected(t, TOKEN_IN);
    NodeCaseItem **tail = &n->items;
    for (;;) {
        t = sh_next_token(KW_KEYWORDS | KW_ALIAS | KW_SKIP_NEWLINES);
        if (t == TOKEN_ESAC)
            break;
        // After an optional "(" the next token is read without keyword flags, so "(esac)" is a
        // pattern while a bare "esac" ends the case.
        if (t == TOKEN_LPAREN)
            t = sh_next_token(0);
        auto *item = new_node<NodeCaseItem>(NODE_CASE_ITEM);
        NodeWord **ptail = &item->patterns;
        for (;;) {
            // Keyword tokens are numbered from TOKEN_BANG up, and the lexer's word still holds
            // their spelling, so "if)" matches the text if.
            if (t >= TOKEN_BANG)
                t = TOKEN_WORD;   // a keyword spelled as a pattern
            if (t != TOKEN_WORD)
                sh_syntax_unexpected(t, TOKEN_WORD);
            NodeWord *w = word_from_lexer();
            *ptail = w;
            ptail = &w->next;
            t = sh_next_token(0);
            if (t != TOKEN_PIPE)
                break;
            t = sh_next_token(0);
        }
        if (t != TOKEN_RPAREN)
            sh_syntax_unexpected(t, TOKEN_RPAREN);
        // The body may be empty, as in "a) ;;".
        item->body = parse_list(2);
        *tail = item;
        tail = &item->next;
        // The last item may leave out ";;", so "esac" is accepted directly after its body.
        t = sh_next_token(KW_KEYWORDS | KW_SKIP_NEWLINES);
        if (t == TOKEN_ESAC)
            break;
        if (t != TOKEN_DSEMI)
            sh_syntax_unexpected(t, TOKEN_DSEMI);
    }
    return n;
}

ShellNode *parse_command()
{
    // Nested constructs come back through this method, so checking the stack here bounds the
    // parser's recursion.
    sh_check_parse_depth();
    int line = sh_input_line();
    int t = sh_next_token(KW_KEYWORDS | KW_ALIAS);
    ShellNode *n;
    switch (t) {
    case TOKEN_LPAREN: {
        // A subshell node has its own place for redirections, so it takes them directly instead of
        // being wrapped at the end.
        auto *s = new_node<NodeRedirected>(NODE_SUBSHELL);
        s->line = line;
        s->body = parse_list(0);
        expect(TOKEN_RPAREN);
        s->redirs = parse_trailing_redirections();
        return s;
    }
    // Braces leave no node of their own; they only decide which commands form the list.
    case TOKEN_LBRACE:
        n = parse_list(0);
        expect(TOKEN_RBRACE);
        break;
    case TOKEN_IF:
        n = parse_if();
        break;
    case TOKEN_WHILE:
    case TOKEN_UNTIL: {
        auto *w = new_node<NodeBinary>(t == TOKEN_WHILE ? NODE_WHILE : NODE_UNTIL);
        w->left = parse_list(0);
        expect(TOKEN_DO);
        w->right = parse_list(0);
        expect(TOKEN_DONE);
        n = w;
        break;
    }
    case TOKEN_FOR:
        n = parse_for(line);
        break;
    case TOKEN_CASE:
        n = parse_case(line);
        break;
    case TOKEN_FUNCTION: {
        int u = sh_next_token(0);
        if (u != TOKEN_WORD || !plain_text(g_lex.word_text))
            sh_syntax_unexpected(u, TOKEN_WORD);
        // Kept before the next read, which may replace the lexer's word.
        char *name = g_lex.word_text;
        // Parentheses are optional after "function name". Without them the body must open with one
        // of the compound forms listed here, so "function f echo" is an error. The opening token
        // goes back for the body's parser.
        u = sh_next_token(KW_KEYWORDS);
        if (u == TOKEN_LPAREN) {
            int v = sh_next_token(0);
            if (v != TOKEN_RPAREN)
                sh_syntax_unexpected(v, TOKEN_RPAREN);
        } else if (u == TOKEN_CASE || u == TOKEN_FOR || u == TOKEN_IF || u == TOKEN_UNTIL ||
                   u == TOKEN_WHILE || u == TOKEN_LBRACE ||
                   (u == TOKEN_WORD && strcmp(g_lex.word_text, "[[") == 0)) {
            sh_pushback_token();
        } else {
            sh_syntax_unexpected(u, -1);
        }
        return parse_function_body(name, line);
    }
    case TOKEN_WORD:
    case TOKEN_REDIR:
        sh_pushback_token();
        return parse_simple();
    default:
        sh_syntax_unexpected(t, -1);
    }
    NodeRedir *redirs = parse_trailing_redirections();
    // The remaining compound commands get a wrapper node only when redirections follow, as in
    // "done <f".
    if (redirs) {
        auto *r = new_node<NodeRedirected>(NODE_REDIRECTED);
        r->line = line;
        r->body = n;
        r->redirs = redirs;
        n = r;
    }
    return n;
}

}  // namespace

// && and || rank equally and group to the left: "a || b && c" becomes AND of (a OR b) and c.
ShellNode *sh_parse_andor()
{
    ShellNode *n = parse_pipeline();
    for (;;) {
        int t = sh_next_token(0);
        if (t != TOKEN_AND && t != TOKEN_OR) {
            sh_pushback_token();
            return n;
        }
        // Skips newlines after the operator and hands the token back, so the right side may start
        // on the next line.
        sh_next_token(KW_KEYWORDS | KW_ALIAS | KW_SKIP_NEWLINES);
        sh_pushback_token();
        ShellNode *r = parse_pipeline();
        n = join(t == TOKEN_AND ? NODE_AND : NODE_OR, n, r);
    }
}

void sh_syntax_error(const char *text)
{
    g_sh->error_line = sh_input_line();
    sh_error("syntax error: %s", text);
}

void sh_syntax_unexpected(int token, int expected)
{
    // One message may name two tokens, so each needs its own buffer.
    char a[32], b[32];
    g_sh->error_line = sh_input_line();
    if (expected >= 0)
        sh_error("syntax error: unexpected %s (expecting %s)", token_display(token, a, sizeof a),
                 token_display(expected, b, sizeof b));
    sh_error("syntax error: unexpected %s", token_display(token, a, sizeof a));
}

// Also drops a pushed-back token, so sh_parser_at_eof has to be asked before the next parse
// begins.
void sh_parser_reset()
{
    g_lex.pushback = false;
    g_lex.heredocs = nullptr;
    g_lex.in_dbracket = false;
    sh_alias_check_next = false;
}

bool sh_parser_at_eof() { return g_lex.pushback && g_lex.last_token == TOKEN_EOF; }

// Parses one top-level command. The result is NULL for an empty line and PARSED_EOF when the input
// has ended.
ShellNode *sh_parse_one(bool interactive)
{
    sh_parser_reset();
    if (interactive)
        sh_prompt_select(1);
    return parse_list(1);
}

ShellNode *sh_parse_subst_list()
{
    // Called while a word is still being read, so the lexer's state is saved whole and put back
    // afterwards. Otherwise the inner words would replace the outer one.
    LexState saved = g_lex;
    g_lex.pushback = false;
    g_lex.heredocs = nullptr;
    ShellNode *tree = parse_list(2);
    int t = sh_next_token(KW_KEYWORDS | KW_SKIP_NEWLINES);
    if (t != TOKEN_RPAREN)
        sh_syntax_unexpected(t, TOKEN_RPAREN);
    PendingHeredoc *inner = g_lex.heredocs;
    g_lex = saved;
    if (inner) {
        // Here-documents opened inside the substitution but not read yet join the end of the outer
        // queue. In "echo $(cat <<E)" the body follows only after the outer line.
        PendingHeredoc **tail = &g_lex.heredocs;
        while (*tail)
            tail = &(*tail)->next;
        *tail = inner;
    }
    return tree;
}

ShellNode *sh_parse_text_list(const char *text)
{
    LexState saved = g_lex;
    g_lex.pushback = false;
    g_lex.heredocs = nullptr;
    sh_input_from_string(text);
    // Closes the string input on a normal return and also when a syntax error throws.
    struct Pop {
        ~Pop() { sh_input_close(); }
    } pop;
    ShellNode *tree = parse_list(2);
    int t = sh_next_token(KW_KEYWORDS | KW_SKIP_NEWLINES);
    if (t != TOKEN_EOF)
        sh_syntax_unexpected(t, -1);
    // The bodies lie in this text, so they are read while it is still the input and before the
    // outer queue returns.
    sh_read_heredocs();
    g_lex = saved;
    return tree;
}

// ---- Function bodies -------------------------------------------------------------------

namespace {

// A heap block filled from the front; used never exceeds size, and both count bytes of space.
struct ArenaChunk {
    ArenaChunk *next;
    size_t used;
    size_t size;
    alignas(8) char space[8];
};

struct FunctionArena {
    // Must stay the first member: sh_function_release casts a FunctionBlock pointer back to the
    // arena.
    FunctionBlock block;
    ArenaChunk *chunks;
};

// Rounds to 8 bytes and tries only the newest chunk. A request for 20 takes 24 bytes; one for 3000
// gets a chunk of that size. Nothing is freed singly, only the whole arena in sh_function_release.
void *arena_alloc(FunctionArena *a, size_t n)
{
    n = (n + 7) & ~size_t(7);
    ArenaChunk *c = a->chunks;
    if (!c || c->used + n > c->size) {
        size_t size = n > 1000 ? n : 1000;
        auto *nc = static_cast<ArenaChunk *>(mem_alloc_or_die(offsetof(ArenaChunk, space) + size));
        nc->next = a->chunks;
        nc->used = 0;
        nc->size = size;
        a->chunks = nc;
        c = nc;
    }
    void *p = c->space + c->used;
    c->used += n;
    return p;
}

char *arena_text(FunctionArena *a, const char *text)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(arena_alloc(a, n));
    memcpy(p, text, n);
    return p;
}

// A shallow copy: its pointers still lead to the shell stack until the caller replaces each of
// them.
template <typename T>
T *arena_copy(FunctionArena *a, const T *src)
{
    T *p = static_cast<T *>(arena_alloc(a, sizeof(T)));
    memcpy(p, src, sizeof(T));
    return p;
}

ShellNode *copy_node(FunctionArena *a, ShellNode *n);

NodeList *copy_list(FunctionArena *a, NodeList *l)
{
    NodeList *head = nullptr;
    NodeList **tail = &head;
    for (; l; l = l->next) {
        auto *c = static_cast<NodeList *>(arena_alloc(a, sizeof(NodeList)));
        c->next = nullptr;
        c->node = copy_node(a, l->node);
        *tail = c;
        tail = &c->next;
    }
    return head;
}

// Copies the whole chain with its texts and the trees of its substitutions. next is cleared first,
// so the copy never links back into the original list.
NodeWord *copy_words(FunctionArena *a, NodeWord *w)
{
    NodeWord *head = nullptr;
    NodeWord **tail = &head;
    for (; w; w = w->next) {
        NodeWord *c = arena_copy(a, w);
        c->next = nullptr;
        c->text = arena_text(a, w->text);
        c->substs = copy_list(a, w->substs);
        *tail = c;
        tail = &c->next;
    }
    return head;
}

NodeRedir *copy_redirs(FunctionArena *a, NodeRedir *r)
{
    NodeRedir *head = nullptr;
    NodeRedir **tail = &head;
    for (; r; r = r->next) {
        NodeRedir *c = arena_copy(a, r);
        c->next = nullptr;
        c->word = copy_words(a, r->word);
        // The copy starts without an expansion result; only the word as parsed is carried over.
        c->expanded = nullptr;
        *tail = c;
        tail = &c->next;
    }
    return head;
}

// Each case copies the struct, then replaces every pointer by a deep copy, reading the original
// pointer from the fresh copy. A new node type needs a case of its own, because the default treats
// the node as a redirection, and a new pointer field must be copied here too.
ShellNode *copy_node(FunctionArena *a, ShellNode *n)
{
    if (!n)
        return nullptr;
    switch (n->type) {
    case NODE_SIMPLE: {
        auto *c = arena_copy(a, static_cast<NodeSimple *>(n));
        c->assigns = copy_words(a, c->assigns);
        c->args = copy_words(a, c->args);
        c->redirs = copy_redirs(a, c->redirs);
        return c;
    }
    case NODE_PIPELINE: {
        auto *c = arena_copy(a, static_cast<NodePipeline *>(n));
        c->commands = copy_list(a, c->commands);
        return c;
    }
    case NODE_REDIRECTED:
    case NODE_BACKGROUND:
    case NODE_SUBSHELL: {
        auto *c = arena_copy(a, static_cast<NodeRedirected *>(n));
        c->body = copy_node(a, c->body);
        c->redirs = copy_redirs(a, c->redirs);
        return c;
    }
    case NODE_AND:
    case NODE_OR:
    case NODE_SEQUENCE:
    case NODE_WHILE:
    case NODE_UNTIL: {
        auto *c = arena_copy(a, static_cast<NodeBinary *>(n));
        c->left = copy_node(a, c->left);
        c->right = copy_node(a, c->right);
        return c;
    }
    case NODE_IF: {
        auto *c = arena_copy(a, static_cast<NodeIf *>(n));
        c->test = copy_node(a, c->test);
        c->then_part = copy_node(a, c->then_part);
        c->else_part = copy_node(a, c->else_part);
        return c;
    }
    case NODE_FOR: {
        auto *c = arena_copy(a, static_cast<NodeFor *>(n));
        c->words = copy_words(a, c->words);
        c->body = copy_node(a, c->body);
        c->var = arena_text(a, c->var);
        return c;
    }
    case NODE_CASE: {
        auto *c = arena_copy(a, static_cast<NodeCase *>(n));
        c->subject = copy_words(a, c->subject);
        NodeCaseItem *head = nullptr;
        NodeCaseItem **tail = &head;
        for (NodeCaseItem *i = c->items; i; i = i->next) {
            NodeCaseItem *ci = arena_copy(a, i);
            ci->next = nullptr;
            ci->patterns = copy_words(a, i->patterns);
            ci->body = copy_node(a, i->body);
            *tail = ci;
            tail = &ci->next;
        }
        c->items = head;
        return c;
    }
    case NODE_FUNCTION: {
        auto *c = arena_copy(a, static_cast<NodeFunction *>(n));
        c->name = arena_text(a, c->name);
        c->body = copy_node(a, c->body);
        return c;
    }
    case NODE_NOT: {
        auto *c = arena_copy(a, static_cast<NodeNot *>(n));
        c->command = copy_node(a, c->command);
        return c;
    }
    case NODE_WORD:
        return copy_words(a, static_cast<NodeWord *>(n));
    default:
        return copy_redirs(a, static_cast<NodeRedir *>(n));
    }
}

}  // namespace

// The block starts with a count of 0, which stands for one holder. Interrupts are deferred so that
// none can abandon a half-built arena.
FunctionBlock *sh_node_copy_function(NodeFunction *node)
{
    InterruptsOff off;
    auto *a = static_cast<FunctionArena *>(mem_alloc_zeroed_or_die(sizeof(FunctionArena)));
    a->block.refcount = 0;
    a->block.line = node->line;
    a->block.body = copy_node(a, node->body);
    return &a->block;
}

void sh_function_release(FunctionBlock *block)
{
    // The count is the number of holders beyond the first: from 1 it drops to 0 and the block
    // stays, from 0 it drops to -1 and everything is freed.
    if (--block->refcount >= 0)
        return;
    InterruptsOff off;
    auto *a = reinterpret_cast<FunctionArena *>(block);
    ArenaChunk *c = a->chunks;
    while (c) {
        // Read before the chunk is freed, since the link lies inside it.
        ArenaChunk *next = c->next;
        free(c);
        c = next;
    }
    free(a);
}

// ---- Command text --------------------------------------------------------------------

namespace {

// Turns the encoded form of a word back into shell source, with in_dq tracking whether the
// position is inside double quotes.
void text_word(std::string &out, const char *p)
{
    bool in_dq = false;
    for (; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case MARK_LITERAL:
            // A mark at the very end of the text is ignored. The test also keeps NUL away from
            // strchr, which would find it in any string.
            if (p[1]) {
                p++;
                if (in_dq && strchr("\"$\\`", *p))
                    out.push_back('\\');
                else if (!in_dq && strchr(" \t\"'$\\`|&;<>()*?[]", *p))
                    out.push_back('\\');
                out.push_back(*p);
            }
            break;
        case MARK_DQUOTE:
            in_dq = !in_dq;
            out.push_back('"');
            break;
        case MARK_PARAM: {
            // The mark is followed by a kind byte, the name and "="; the operand comes next as
            // ordinary text up to the end mark. For ${x:-a} this case writes "${x:-", the loop
            // adds "a", and MARK_PARAM_END writes "}".
            int kind = static_cast<unsigned char>(*++p);
            const char *name = ++p;
            const char *eq = strchr(name, '=');
            out += (kind & PARAM_KIND_MASK) == PARAM_LENGTH ? "${#" : "${";
            out.append(name, size_t(eq - name));
            // The loop's increment then steps over the "=".
            p = eq;
            // Indexed by the masked kind, so the entries must follow the order of the PARAM_
            // values.
            static const char *const ops[] = {"", "", "-", "+", "?", "=", "%", "%%", "#", "##",
                                              "", "", ":", "/", "//"};
            int k = kind & PARAM_KIND_MASK;
            if (kind & PARAM_COLON)
                out.push_back(':');
            out += ops[k];
            break;
        }
        case MARK_PARAM_END:
            out.push_back('}');
            break;
        case MARK_ARITH:
            out += "$((";
            break;
        case MARK_ARITH_END:
            out += "))";
            break;
        case MARK_SUBST:
            out += "$(...)";
            break;
        case MARK_PROC_READ:
            out += "<(...)";
            break;
        case MARK_PROC_WRITE:
            out += ">(...)";
            break;
        default:
            out.push_back(char(c));
        }
    }
}

void text_node(std::string &out, ShellNode *n);

// Writes each redirection with its descriptor, e.g. " 2>&1" for fd 2 and source_fd 1.
// NODE_TO_FILE_BOTH goes without a number, since its operator covers two descriptors.
void text_redirs(std::string &out, NodeRedir *r)
{
    for (; r; r = r->next) {
        out.push_back(' ');
        char buf[16];
        snprintf(buf, sizeof buf, "%d", r->fd);
        // Indexed by the distance from NODE_TO_FILE, so it must change together with the order of
        // the node types.
        static const char *const ops[] = {">", ">&", ">|", "<", "<>", ">>", ">&", "<&", "<<", "<<"};
        if (r->type != NODE_TO_FILE_BOTH)
            out += buf;
        out += ops[r->type - NODE_TO_FILE];
        if (r->type == NODE_HEREDOC_RAW || r->type == NODE_HEREDOC_EXPAND) {
            // With source_fd at -2 the target is not a fixed number, and the branch for r->word
            // prints it instead.
            out += "...";
        } else if ((r->type == NODE_DUP_OUT || r->type == NODE_DUP_IN) && r->source_fd != -2) {
            if (r->source_fd < 0) {
                out.push_back('-');
            } else {
                snprintf(buf, sizeof buf, "%d", r->source_fd);
                out += buf;
            }
        } else if (r->word) {
            text_word(out, r->word->text);
        }
    }
}

// Appends the text of a tree; NULL adds nothing. Function bodies, substitutions and here-documents
// are shortened to dots, so the result is for reading, not for parsing again.
void text_node(std::string &out, ShellNode *n)
{
    if (!n)
        return;
    switch (n->type) {
    case NODE_SIMPLE: {
        auto *s = static_cast<NodeSimple *>(n);
        // Empty until something was written, and shared by both loops, so assignments and
        // arguments are separated without a leading space.
        const char *sep = "";
        for (NodeWord *w = s->assigns; w; w = w->next) {
            out += sep;
            text_word(out, w->text);
            sep = " ";
        }
        for (NodeWord *w = s->args; w; w = w->next) {
            out += sep;
            text_word(out, w->text);
            sep = " ";
        }
        text_redirs(out, s->redirs);
        break;
    }
    case NODE_PIPELINE: {
        const char *sep = "";
        for (NodeList *l = static_cast<NodePipeline *>(n)->commands; l; l = l->next) {
            out += sep;
            text_node(out, l->node);
            sep = " | ";
        }
        break;
    }
    case NODE_AND:
    case NODE_OR:
    case NODE_SEQUENCE: {
        auto *b = static_cast<NodeBinary *>(n);
        text_node(out, b->left);
        // No parentheses are needed, because the parser groups these operators to the left and the
        // printed order reads back the same way.
        out += n->type == NODE_AND ? " && " : n->type == NODE_OR ? " || " : "; ";
        text_node(out, b->right);
        break;
    }
    case NODE_NOT:
        out.push_back('!');
        text_node(out, static_cast<NodeNot *>(n)->command);
        break;
    case NODE_SUBSHELL:
        out.push_back('(');
        text_node(out, static_cast<NodeRedirected *>(n)->body);
        out.push_back(')');
        break;
    case NODE_REDIRECTED:
    case NODE_BACKGROUND:
        text_node(out, static_cast<NodeRedirected *>(n)->body);
        break;
    case NODE_IF: {
        auto *i = static_cast<NodeIf *>(n);
        out += "if ";
        text_node(out, i->test);
        out += "; then ";
        text_node(out, i->then_part);
        // An "elif" appears as a nested if with its own "fi": "if a; then b; else if c; then d;
        // fi; fi".
        if (i->else_part) {
            out += "; else ";
            text_node(out, i->else_part);
        }
        out += "; fi";
        break;
    }
    case NODE_WHILE:
    case NODE_UNTIL: {
        auto *b = static_cast<NodeBinary *>(n);
        out += n->type == NODE_WHILE ? "while " : "until ";
        text_node(out, b->left);
        out += "; do ";
        text_node(out, b->right);
        out += "; done";
        break;
    }
    case NODE_FOR: {
        auto *f = static_cast<NodeFor *>(n);
        out += "for ";
        out += f->var;
        out += " in";
        for (NodeWord *w = f->words; w; w = w->next) {
            out.push_back(' ');
            text_word(out, w->text);
        }
        out += "; do ";
        text_node(out, f->body);
        out += "; done";
        break;
    }
    case NODE_CASE: {
        auto *c = static_cast<NodeCase *>(n);
        out += "case ";
        text_word(out, c->subject->text);
        out += " in ";
        for (NodeCaseItem *i = c->items; i; i = i->next) {
            // Patterns are never NULL here, since parse_case demands at least one word for each
            // item.
            text_word(out, i->patterns->text);
            out += ") ";
            text_node(out, i->body);
            out += ";; ";
        }
        out += "esac";
        break;
    }
    case NODE_FUNCTION:
        out += static_cast<NodeFunction *>(n)->name;
        out += "() { ... }";
        break;
    default:
        break;
    }
}

}  // namespace

// The result is a separate copy that outlives the local string, and it belongs to the caller.
char *sh_node_to_text(ShellNode *node)
{
    std::string out;
    text_node(out, node);
    InterruptsOff off;
    return str_dup_or_die(out.c_str());
}
