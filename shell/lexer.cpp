// Tokens and words: the token reader, the word scanner that encodes
// quoting and expansions with control bytes, aliases, redirection
// operators and here-document bodies.
#include <cstring>
#include <string>
#include <vector>

#include "core/strutil.h"
#include "lexer.h"

// State shared between the scanner and whoever asks for tokens. A token's value is returned, but
// its payload is left here: word_text, word_substs and word_quoted for a word, last_redir for a
// redirection. The next token of the same kind overwrites it, so take the payload before asking
// for more.
LexState g_lex;

// Indexed by token number, so the order must match the TOKEN_ constants. The run from "!" to "}"
// must also stay in strcmp order, because sh_keyword_token searches it by halves.
const char *const sh_token_names[] = {
    "end of file", "newline", "redirection", "word", ";", "&", "&&", "||", "|", "(", ")", ";;",
    "`", "!", "case", "do", "done", "elif", "else", "esac", "fi", "for", "function", "if", "in",
    "then", "until", "while", "{", "}",
};

// Binary search over the keyword part of the table; -1 means the word is no keyword. For "if" the
// probes are "for" (too small), "then" (too large), then "if" itself. A keyword added out of order
// could be missed.
int sh_keyword_token(const char *word)
{
    int lo = TOKEN_BANG, hi = TOKEN_RBRACE;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(word, sh_token_names[mid]);
        if (c == 0)
            return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

namespace {

// A word while it is being scanned. The text holds one mark for each command or process
// substitution, and substs holds the parsed trees in the same order, so the nth such mark belongs
// to the nth tree. Whatever appends one must append the other. The quoted flag outlives the
// encoding, since it later blocks keyword and alias lookup.
struct WordBuilder {
    std::string text;
    std::vector<ShellNode *> substs;
    bool quoted = false;
};

// Backslash-newline pairs vanish everywhere but inside single quotes, in
// the byte after a backslash and in here-document lines and delimiters.
inline int next_char() { return sh_input_char_joined(); }

inline void put(WordBuilder &w, int c) { w.text.push_back(char(c)); }
inline void put_literal(WordBuilder &w, int c)
{
    w.text.push_back(char(MARK_LITERAL));
    w.text.push_back(char(c));
}
// A byte inside quotes: the bytes that mean something to patterns, tilde
// or assignments, and the control bytes, go behind MARK_LITERAL.
inline void put_quoted(WordBuilder &w, int c)
{
    // strchr also matches the terminating zero of its string, so a zero byte takes the literal
    // path as well.
    if (sh_is_mark(static_cast<unsigned char>(c)) || strchr("!*-:=?[]~\\", c))
        put_literal(w, c);
    else
        put(w, c);
}
// Unquoted text keeps its pattern characters active. Just the bytes that collide with the control
// marks are escaped, so that input cannot be mistaken for the encoding.
inline void put_plain(WordBuilder &w, int c)
{
    if (sh_is_mark(static_cast<unsigned char>(c)))
        put_literal(w, c);
    else
        put(w, c);
}

bool is_name_start(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(int c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

void scan_dollar(WordBuilder &w, bool in_dq);
void scan_backquote(WordBuilder &w, bool in_dq);

// Reads with sh_input_char, so a backslash followed by a newline stays in the text as two bytes.
// The pair of MARK_DQUOTE bytes is written even for '', which leaves a trace of the empty quotes
// in the word.
void scan_single_quoted(WordBuilder &w)
{
    put(w, MARK_DQUOTE);
    for (;;) {
        int c = sh_input_char();
        if (c == SH_EOF)
            sh_syntax_error("unterminated quoted string");
        if (c == '\'')
            break;
        put_quoted(w, c);
    }
    put(w, MARK_DQUOTE);
}

// Inside "...": up to the closing quote.
void scan_double_quoted(WordBuilder &w)
{
    for (;;) {
        int c = next_char();
        switch (c) {
        case SH_EOF:
            sh_syntax_error("unterminated quoted string");
        case '"':
            return;
        case '\\': {
            int n = sh_input_char();
            if (n == '\n')
                break;
            if (n == '\\' || n == '`' || n == '$' || n == '"') {
                put_literal(w, n);
                break;
            }
            // The backslash did not escape anything, so it is kept, and the byte after it goes
            // back to be read in the normal way: "\a" yields both the backslash and the a.
            put_literal(w, '\\');
            sh_input_unread();
            break;
        }
        case '$':
            scan_dollar(w, true);
            break;
        case '`':
            scan_backquote(w, true);
            break;
        default:
            put_quoted(w, c);
        }
    }
}

// Reads $'...' after the opening quote. Escapes are decoded here, at scan time, and the results
// are stored as quoted bytes, so a decoded * or control byte does not act as a pattern or a mark.
void scan_ansi_c(WordBuilder &w)
{
    put(w, MARK_DQUOTE);
    std::string raw;
    for (;;) {
        int c = sh_input_char();
        if (c == SH_EOF)
            sh_syntax_error("unterminated quoted string");
        if (c == '\'')
            break;
        if (c != '\\') {
            put_quoted(w, c);
            continue;
        }
        int n = sh_input_char();
        if (n == SH_EOF)
            sh_syntax_error("unterminated quoted string");
        if (n == '\'' || n == '"' || n == '?') {
            put_quoted(w, n);
            continue;
        }
        if (strchr("nrbtfav\\", n) || (n >= '0' && n <= '7') || n == 'x') {
            // Collects the escape without its backslash for str_decode_escape. At most three bytes
            // and the terminator are stored: \x41 gives "x41" and \1012 gives "101", with the 2
            // left in the input as ordinary text.
            char buf[8];
            int len = 0;
            buf[len++] = char(n);
            if (n == 'x') {
                for (int i = 0; i < 2; i++) {
                    int h = sh_input_char();
                    if ((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F')) {
                        buf[len++] = char(h);
                    } else {
                        // The byte that ends a short escape goes back to the input, since it may
                        // be the closing quote or the start of another escape.
                        sh_input_unread();
                        break;
                    }
                }
                // No hex digit followed, so \x is not an escape and both characters are kept.
                if (len == 1) {
                    put_quoted(w, '\\');
                    put_quoted(w, 'x');
                    continue;
                }
            } else if (n >= '0' && n <= '7') {
                for (int i = 0; i < 2; i++) {
                    int o = sh_input_char();
                    if (o >= '0' && o <= '7') {
                        buf[len++] = char(o);
                    } else {
                        sh_input_unread();
                        break;
                    }
                }
            }
            buf[len] = '\0';
            const char *p = buf;
            char value = str_decode_escape(&p);
            // An escape that decodes to zero adds nothing to the word.
            if (value)
                put_quoted(w, static_cast<unsigned char>(value));
            continue;
        }
        put_quoted(w, '\\');
        put_quoted(w, n);
    }
    put(w, MARK_DQUOTE);
}

// The operand of ${name OP operand}, up to the matching '}'.
void scan_operand(WordBuilder &w, bool in_dq, bool pattern)
{
    // Counts unquoted braces opened inside the operand so that an inner pair does not end it. In
    // ${x:-{a}} the first } brings the count from 1 back to 0 and is kept as text; the second
    // finds 0 and ends the operand.
    int braces = 0;
    for (;;) {
        int c = next_char();
        switch (c) {
        case SH_EOF:
            sh_syntax_error("missing '}'");
        case '}':
            if (braces == 0)
                return;
            braces--;
            put_plain(w, c);
            break;
        case '{':
            braces++;
            put_plain(w, c);
            break;
        case '\\': {
            int n = sh_input_char();
            if (n == '\n')
                break;
            if (n == SH_EOF) {
                put_literal(w, '\\');
                break;
            }
            // Outside double quotes a backslash quotes whatever follows. Inside them it does so
            // just for the listed characters, which here include }, so that a closing brace can be
            // written in the operand; before others the backslash itself is kept.
            if (!in_dq || n == '\\' || n == '`' || n == '$' || n == '"' || n == '}') {
                put_literal(w, n);
                break;
            }
            put_literal(w, '\\');
            sh_input_unread();
            break;
        }
        case '\'':
            // Inside double quotes a single quote is an ordinary character, unless the operand is
            // a pattern.
            if (!in_dq || pattern) {
                w.quoted = true;
                scan_single_quoted(w);
            } else {
                put_quoted(w, c);
            }
            break;
        case '"':
            w.quoted = true;
            // Within double quotes the surrounding MARK_DQUOTE pair is already open, so a nested
            // quoted part is scanned without adding marks that would close it.
            if (in_dq) {
                scan_double_quoted(w);
            } else {
                put(w, MARK_DQUOTE);
                scan_double_quoted(w);
                put(w, MARK_DQUOTE);
            }
            break;
        case '$':
            scan_dollar(w, in_dq);
            break;
        case '`':
            scan_backquote(w, in_dq);
            break;
        default:
            if (in_dq)
                put_quoted(w, c);
            else
                put_plain(w, c);
        }
    }
}

// Reads ${...} after the brace and writes MARK_PARAM, the kind byte, the name, '=', the operand
// and MARK_PARAM_END. Plain and length forms have an empty operand. So ${x:-a} becomes the mark,
// PARAM_DEFAULT with PARAM_COLON, "x=", "a" and the end mark.
void scan_braced(WordBuilder &w, bool in_dq)
{
    sh_check_parse_depth();
    std::string name;
    int kind = PARAM_PLAIN;
    int c = next_char();
    int after_name = -1;   // the byte after the name, when already read
    // A leading # is either the length operator or the parameter # itself. For ${##2} the second #
    // is followed by 2 and not by }, so it is kept in after_name; the name becomes "#", the
    // operator a prefix trim and the operand "2".
    if (c == '#') {
        int n = next_char();
        if (n == '}') {
            name = "#";
            goto emit_plain;
        }
        if (is_name_start(n) || is_digit(n)) {
            kind = PARAM_LENGTH;
            c = n;
        } else if (n != SH_EOF && n && strchr("@*#?-$!", n)) {
            // The length of a special parameter when '}' follows; else the
            // parameter is '#' and n begins its operator (${##2}, ${#-x}).
            const int m = next_char();
            sh_input_unread();
            if (m == '}') {
                kind = PARAM_LENGTH;
                c = n;
            } else {
                after_name = n;
            }
        } else {
            sh_input_unread();
        }
    }
    if (is_name_start(c)) {
        name.push_back(char(c));
        while (is_name_char(c = next_char()))
            name.push_back(char(c));
    } else if (is_digit(c)) {
        name.push_back(char(c));
        // Takes the whole run of digits, so ${10} names parameter 10, whereas scan_dollar reads
        // $10 as $1 followed by a 0.
        while (is_digit(c = next_char()))
            name.push_back(char(c));
    } else if (c != SH_EOF && c < 256 && strchr("@*#?-$!", c) && c) {
        name.push_back(char(c));
        c = after_name >= 0 ? after_name : next_char();
    } else {
        goto bad;
    }
    // A length form allows nothing after the name. With } in place it falls through to emit_plain,
    // which writes whichever kind was set.
    if (kind == PARAM_LENGTH) {
        if (c != '}')
            goto bad;
    } else if (c != '}') {
        switch (c) {
        case ':': {
            int n = next_char();
            if (n == '-' || n == '+' || n == '?' || n == '=') {
                kind = PARAM_COLON | (n == '-' ? PARAM_DEFAULT : n == '+' ? PARAM_ALTERNATE
                                                  : n == '?' ? PARAM_ERROR : PARAM_ASSIGN);
            } else {
                // No operator follows the colon, so this is a substring. The byte read ahead
                // belongs to the operand and must go back: ${x:3} has the operand "3".
                sh_input_unread();
                kind = PARAM_SUBSTRING;
            }
            break;
        }
        case '-': kind = PARAM_DEFAULT; break;
        case '+': kind = PARAM_ALTERNATE; break;
        case '?': kind = PARAM_ERROR; break;
        case '=': kind = PARAM_ASSIGN; break;
        case '%':
        case '#':
        case '/': {
            // A doubled operator selects the longest match, or replacement of all matches.
            // Otherwise the extra byte is the start of the pattern and is put back.
            int n = next_char();
            if (n == c) {
                kind = c == '%' ? PARAM_TRIM_SUFFIX_LONG : c == '#' ? PARAM_TRIM_PREFIX_LONG
                                                                    : PARAM_REPLACE_ALL;
            } else {
                sh_input_unread();
                kind = c == '%' ? PARAM_TRIM_SUFFIX : c == '#' ? PARAM_TRIM_PREFIX : PARAM_REPLACE;
            }
            break;
        }
        default:
            goto bad;
        }
        put(w, MARK_PARAM);
        put(w, kind);
        w.text += name;
        put(w, '=');
        {
            // The kind may carry the PARAM_COLON bit, so it is masked before being compared.
            int k = kind & PARAM_KIND_MASK;
            bool pattern = k == PARAM_TRIM_SUFFIX || k == PARAM_TRIM_SUFFIX_LONG ||
                           k == PARAM_TRIM_PREFIX || k == PARAM_TRIM_PREFIX_LONG ||
                           k == PARAM_REPLACE || k == PARAM_REPLACE_ALL;
            // A pattern is read as unquoted text even inside double quotes.
            scan_operand(w, pattern ? false : in_dq, pattern);
        }
        put(w, MARK_PARAM_END);
        return;
    }
emit_plain:
    put(w, MARK_PARAM);
    put(w, kind);
    w.text += name;
    put(w, '=');
    put(w, MARK_PARAM_END);
    return;
bad:
    // Reported when the word is expanded; the rest up to '}' is skipped.
    {
        int braces = 0;
        // Starts from c, the byte that did not fit, so that ${} stops at once on its own closing
        // brace. Inner braces are counted to find the matching one.
        while (c != SH_EOF && !(c == '}' && braces == 0)) {
            if (c == '{')
                braces++;
            else if (c == '}')
                braces--;
            c = next_char();
        }
        if (c == SH_EOF)
            sh_syntax_error("missing '}'");
    }
    put(w, MARK_PARAM);
    put(w, PARAM_BAD);
    put(w, '=');
    put(w, MARK_PARAM_END);
}

// Entered once $(( has been read. Inner parentheses are counted, so in $((1+(2))) the first )
// closes the inner group and the next two end the expression. As $(( is taken as arithmetic in
// every case, a substitution that begins with a subshell needs a space between the parentheses.
void scan_arith(WordBuilder &w)
{
    sh_check_parse_depth();
    put(w, MARK_ARITH);
    int depth = 0;
    for (;;) {
        int c = next_char();
        switch (c) {
        case SH_EOF:
            sh_syntax_error("missing '))'");
        case '(':
            depth++;
            put(w, c);
            break;
        case ')':
            if (depth > 0) {
                depth--;
                put(w, c);
                break;
            }
            if (next_char() != ')')
                sh_syntax_error("missing '))'");
            put(w, MARK_ARITH_END);
            return;
        case '\\': {
            int n = sh_input_char();
            if (n == '\n')
                break;
            if (n == SH_EOF)
                sh_syntax_error("missing '))'");
            put_literal(w, n);
            break;
        }
        case '$':
            scan_dollar(w, false);
            break;
        case '`':
            scan_backquote(w, false);
            break;
        default:
            put_plain(w, c);
        }
    }
}

// Parses the list straight from the current input, starting after the opening parenthesis. The
// mark tells which kind of substitution it is; the tree travels beside the text in substs.
void scan_subst(WordBuilder &w, int mark)
{
    sh_check_parse_depth();
    ShellNode *tree = sh_parse_subst_list();
    put(w, mark);
    w.substs.push_back(tree);
}

// Handles what follows a $. If nothing that can be expanded follows, the byte read ahead is put
// back and the $ stays as plain text, which is also how $' behaves inside double quotes.
void scan_dollar(WordBuilder &w, bool in_dq)
{
    int c = next_char();
    if (c == '(') {
        int n = next_char();
        if (n == '(') {
            scan_arith(w);
        } else {
            sh_input_unread();
            scan_subst(w, MARK_SUBST);
        }
        return;
    }
    if (c == '{') {
        scan_braced(w, in_dq);
        return;
    }
    if (is_name_start(c)) {
        put(w, MARK_PARAM);
        put(w, PARAM_PLAIN);
        put(w, c);
        // The loop has to read one byte past the name to find its end; that byte is put back for
        // the caller.
        while (is_name_char(c = next_char()))
            put(w, c);
        sh_input_unread();
        put(w, '=');
        put(w, MARK_PARAM_END);
        return;
    }
    if (is_digit(c) || (c != SH_EOF && c && strchr("!#$*-?@", c))) {
        put(w, MARK_PARAM);
        put(w, PARAM_PLAIN);
        put(w, c);
        put(w, '=');
        put(w, MARK_PARAM_END);
        return;
    }
    if (c == '\'' && !in_dq) {
        w.quoted = true;
        scan_ansi_c(w);
        return;
    }
    sh_input_unread();
    put(w, '$');
}

// Unlike $(...), the text is first collected up to the closing backquote with one level of
// backslashes removed, then parsed as a string of its own. An inner \` therefore becomes a real
// backquote for that second parse and opens a nested substitution.
void scan_backquote(WordBuilder &w, bool in_dq)
{
    std::string text;
    for (;;) {
        int c = sh_input_char();
        if (c == SH_EOF)
            sh_syntax_error("EOF in backquote substitution");
        if (c == '`')
            break;
        if (c == '\\') {
            int n = sh_input_char();
            if (n == SH_EOF)
                sh_syntax_error("EOF in backquote substitution");
            // Inside double quotes \" also loses its backslash here; elsewhere the backslash is
            // passed on to the inner parse.
            if (n == '\\' || n == '`' || n == '$' || (in_dq && n == '"')) {
                text.push_back(char(n));
                continue;
            }
            if (n == '\n')
                continue;
            text.push_back('\\');
            text.push_back(char(n));
            continue;
        }
        text.push_back(char(c));
    }
    sh_check_parse_depth();
    ShellNode *tree = sh_parse_text_list(text.c_str());
    put(w, MARK_SUBST);
    w.substs.push_back(tree);
}

// Copies the trees into a linked list in sh_stack memory. The tail pointer keeps them in scan
// order, on which the pairing with the marks in the text depends.
NodeList *make_subst_list(const std::vector<ShellNode *> &substs)
{
    NodeList *head = nullptr;
    NodeList **tail = &head;
    for (ShellNode *n : substs) {
        auto *cell = static_cast<NodeList *>(sh_stack_alloc(sizeof(NodeList)));
        cell->next = nullptr;
        cell->node = n;
        *tail = cell;
        tail = &cell->next;
    }
    return head;
}

// Publishes the finished word in g_lex. This comes last because parsing a nested substitution can
// read tokens and so overwrite these fields. The text is copied because the builder dies when
// scan_word returns.
void finish_word(WordBuilder &w)
{
    g_lex.word_text = sh_stack_dup_n(w.text.data(), w.text.size());
    g_lex.word_substs = make_subst_list(w.substs);
    g_lex.word_quoted = w.quoted;
}

// Queues at the tail, because bodies follow in the input in the order of their operators. The
// delimiter is still null at this point: it is the next token, and must be filled in before the
// newline that triggers sh_read_heredocs.
void add_heredoc(NodeRedir *r, bool strip)
{
    auto *h = static_cast<PendingHeredoc *>(sh_stack_alloc_zeroed(sizeof(PendingHeredoc)));
    h->redir = r;
    h->strip_tabs = strip;
    PendingHeredoc **tail = &g_lex.heredocs;
    while (*tail)
        tail = &(*tail)->next;
    *tail = h;
}

// Called after the first < or > has been read. A negative fd means that none was written, giving 1
// for output and 0 for input: 2>>f arrives with fd 2 and becomes an append on descriptor 2. The
// node goes to last_redir, and its target is not read here.
int make_redirection(int c, int fd)
{
    auto *r = static_cast<NodeRedir *>(sh_stack_alloc_zeroed(sizeof(NodeRedir)));
    // Set by hand because the zeroed node would otherwise hold 0, which is itself a valid
    // descriptor number.
    r->source_fd = -2;
    int n = next_char();
    if (c == '>') {
        if (fd < 0)
            fd = 1;
        switch (n) {
        case '>': r->type = NODE_APPEND_FILE; break;
        case '&': r->type = NODE_DUP_OUT; break;
        case '|': r->type = NODE_TO_FILE_FORCE; break;
        default:
            sh_input_unread();
            r->type = NODE_TO_FILE;
        }
    } else {
        if (fd < 0)
            fd = 0;
        switch (n) {
        case '<': {
            int m = next_char();
            r->type = NODE_HEREDOC_EXPAND;
            if (m == '-') {
                add_heredoc(r, true);
            } else {
                sh_input_unread();
                add_heredoc(r, false);
            }
            break;
        }
        case '&': r->type = NODE_DUP_IN; break;
        case '>': r->type = NODE_READ_WRITE; break;
        default:
            sh_input_unread();
            r->type = NODE_FROM_FILE;
        }
    }
    r->fd = fd;
    g_lex.last_redir = r;
    return TOKEN_REDIR;
}

// The characters < and > are left out on purpose: scan_word must look at them itself to tell a
// process substitution or a descriptor number from the end of a word.
bool is_word_end(int c)
{
    return c == SH_EOF || c == '\n' || c == ' ' || c == '\t' || c == ';' || c == '&' || c == '|' ||
           c == '(' || c == ')';
}

// Scans one word, starting from c, which is already read. It may return TOKEN_REDIR instead, since
// digits before < or > are recognised as a descriptor number after they have been collected.
int scan_word(int c)
{
    WordBuilder w;
    for (;; c = next_char()) {
        if (is_word_end(c)) {
            if (c != SH_EOF)
                sh_input_unread();
            break;
        }
        switch (c) {
        case '<':
        case '>': {
            int n = sh_input_char();
            if (n == '(') {
                w.quoted = true;
                scan_subst(w, c == '<' ? MARK_PROC_READ : MARK_PROC_WRITE);
                continue;
            }
            sh_input_unread();
            // Empty text passes too and stands for an operator without a number. The limit of nine
            // digits keeps the value within atoi's int range; a longer number remains a word.
            bool digits = !w.quoted && w.text.size() <= 9 &&
                          w.text.find_first_not_of("0123456789") == std::string::npos;
            if (digits)
                return make_redirection(c, w.text.empty() ? -1 : atoi(w.text.c_str()));
            // Second step back: the byte after the operator is already returned, now the operator
            // itself is. For a2>f the word is "a2", and the next token starts at > with no number.
            sh_input_unread();
            goto done;
        }
        case '\\': {
            int n = sh_input_char();
            if (n == '\n')
                continue;
            if (n == SH_EOF) {
                put(w, '\\');
                goto done;
            }
            w.quoted = true;
            put_literal(w, n);
            continue;
        }
        case '\'':
            w.quoted = true;
            scan_single_quoted(w);
            continue;
        case '"':
            w.quoted = true;
            put(w, MARK_DQUOTE);
            scan_double_quoted(w);
            put(w, MARK_DQUOTE);
            continue;
        case '$':
            scan_dollar(w, false);
            continue;
        case '`':
            scan_backquote(w, false);
            continue;
        default:
            put_plain(w, c);
        }
    }
done:
    finish_word(w);
    return TOKEN_WORD;
}

// The delimiter of a here-document: quotes removed, nothing expanded.
int scan_delimiter()
{
    int c;
    do
        c = sh_input_char();
    while (c == ' ' || c == '\t');
    std::string text;
    bool quoted = false;
    for (;; c = sh_input_char()) {
        if (is_word_end(c) || c == '<' || c == '>') {
            if (c != SH_EOF)
                sh_input_unread();
            break;
        }
        if (c == '\\') {
            int n = sh_input_char();
            if (n == '\n')
                continue;
            quoted = true;
            if (n == SH_EOF)
                break;
            text.push_back(char(n));
        } else if (c == '\'' || c == '"') {
            quoted = true;
            int q = c;
            for (;;) {
                int n = sh_input_char();
                if (n == SH_EOF)
                    sh_syntax_error("unterminated quoted string");
                if (n == q)
                    break;
                if (q == '"' && n == '\\') {
                    int m = sh_input_char();
                    if (m == '\\' || m == '"' || m == '$' || m == '`') {
                        text.push_back(char(m));
                        continue;
                    }
                    sh_input_unread();
                }
                text.push_back(char(n));
            }
        } else {
            text.push_back(char(c));
        }
    }
    if (text.empty() && !quoted)
        return sh_input_char() == SH_EOF ? TOKEN_EOF : TOKEN_NEWLINE;
    // Reached for a quoted empty delimiter as well: '' is a valid word, and such a document ends
    // at an empty line. word_quoted tells the parser that the delimiter was quoted.
    g_lex.word_text = sh_stack_dup_n(text.data(), text.size());
    g_lex.word_substs = nullptr;
    g_lex.word_quoted = quoted;
    return TOKEN_WORD;
}

// Encodes like the inside of double quotes, but a " is ordinary text and the end of input is the
// normal end. The text must therefore be made the current input first, as both callers do.
void scan_heredoc_text(WordBuilder &w)
{
    for (;;) {
        int c = next_char();
        switch (c) {
        case SH_EOF:
            return;
        case '\\': {
            int n = sh_input_char();
            if (n == '\n')
                break;
            if (n == '\\' || n == '`' || n == '$') {
                put_literal(w, n);
                break;
            }
            put_literal(w, '\\');
            if (n != SH_EOF)
                sh_input_unread();
            break;
        }
        case '$':
            scan_dollar(w, true);
            break;
        case '`':
            scan_backquote(w, true);
            break;
        default:
            put_quoted(w, c);
        }
    }
}

// Reads one raw token, with no keyword or alias handling. A # begins a comment just here, at the
// start of a token; within a word, as in a#b, scan_word keeps it as text.
int read_token(int kwflags)
{
    if (kwflags & KW_HEREDOC_DELIM)
        return scan_delimiter();
    for (;;) {
        int c = next_char();
        switch (c) {
        case ' ':
        case '\t':
            continue;
        case '#':
            do
                c = sh_input_char();
            while (c != '\n' && c != SH_EOF);
            if (c == SH_EOF)
                return TOKEN_EOF;
            sh_read_heredocs();
            return TOKEN_NEWLINE;
        case '\\': {
            int n = sh_input_char();
            if (n == '\n')
                continue;
            if (n != SH_EOF)
                sh_input_unread();
            return scan_word(c);
        }
        case SH_EOF:
            return TOKEN_EOF;
        case '\n':
            // Bodies start on the line right after this newline, so they must be consumed before
            // the token is returned; otherwise they would be read as commands.
            sh_read_heredocs();
            return TOKEN_NEWLINE;
        case '(':
            return TOKEN_LPAREN;
        case ')':
            return TOKEN_RPAREN;
        case ';':
            if (next_char() == ';')
                return TOKEN_DSEMI;
            sh_input_unread();
            return TOKEN_SEMI;
        case '&': {
            int n = next_char();
            if (n == '&')
                return TOKEN_AND;
            if (n == '>') {
                auto *r = static_cast<NodeRedir *>(sh_stack_alloc_zeroed(sizeof(NodeRedir)));
                r->type = NODE_TO_FILE_BOTH;
                r->fd = 1;
                r->source_fd = -2;
                g_lex.last_redir = r;
                return TOKEN_REDIR;
            }
            sh_input_unread();
            return TOKEN_AMP;
        }
        case '|':
            if (next_char() == '|')
                return TOKEN_OR;
            sh_input_unread();
            return TOKEN_PIPE;
        default:
            return scan_word(c);
        }
    }
}

// A control byte means quoting or an expansion, so the text is not literally what was typed. This
// catches words such as $x, for which word_quoted stays false.
bool word_is_plain(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        if (sh_is_mark(*p))
            return false;
    return true;
}

// Fits a token to what the caller asks for now. A keyword becomes a word again when KW_KEYWORDS is
// absent, which works because its text is still in word_text; a plain unquoted word becomes a
// keyword when the flag is set.
int classify(int t, int kwflags)
{
    if (t >= TOKEN_BANG && !(kwflags & KW_KEYWORDS))
        return TOKEN_WORD;
    if (t == TOKEN_WORD && (kwflags & KW_KEYWORDS) && !g_lex.word_quoted &&
        word_is_plain(g_lex.word_text)) {
        int k = sh_keyword_token(g_lex.word_text);
        if (k >= 0)
            return k;
    }
    return t;
}

}  // namespace

// Returns the next token for the given context. A pushed-back token is classified again with the
// new flags, so a word can turn into a keyword or back; a pushed-back newline is dropped if
// newlines are to be skipped, and a fresh token is read.
int sh_next_token(int kwflags)
{
    if (g_lex.pushback) {
        g_lex.pushback = false;
        int t = g_lex.last_token;
        if (!(t == TOKEN_NEWLINE && (kwflags & KW_SKIP_NEWLINES))) {
            if (t == TOKEN_WORD || t >= TOKEN_BANG)
                t = classify(t, kwflags);
            g_lex.last_token = t;
            g_lex.last_flags = kwflags;
            return t;
        }
    }
    bool after_alias = false;   // the first word of an alias's text is checked too
    // Aliases substituted for this token: none of them is substituted
    // again, even when its text has been read to the end.
    ShellAlias *expanded[16];
    int nexpanded = 0;
    for (;;) {
        int t = read_token(kwflags);
        if (t == TOKEN_NEWLINE && (kwflags & KW_SKIP_NEWLINES))
            continue;
        if (t == TOKEN_WORD && !(kwflags & KW_HEREDOC_DELIM)) {
            bool check_alias = (kwflags & KW_ALIAS) || sh_alias_check_next || after_alias;
            sh_alias_check_next = false;
            after_alias = false;
            if (check_alias && !g_lex.word_quoted && word_is_plain(g_lex.word_text)) {
                // A keyword is never an alias.
                if (!((kwflags & KW_KEYWORDS) && sh_keyword_token(g_lex.word_text) >= 0)) {
                    ShellAlias *a = sh_alias_find(g_lex.word_text);
                    for (int i = 0; a && i < nexpanded; i++)
                        if (expanded[i] == a)
                            a = nullptr;
                    if (a && !(a->flags & 1) && nexpanded < 16) {
                        // The alias is recorded before its text is pushed as input and reading
                        // starts over. With ls defined as "ls -l", the second ls finds the alias
                        // already in the list and is returned as a plain word, which ends the
                        // loop.
                        expanded[nexpanded++] = a;
                        sh_text_push(a->value, a);
                        after_alias = true;
                        continue;
                    }
                }
            }
            t = classify(t, kwflags);
        }
        g_lex.last_token = t;
        g_lex.last_flags = kwflags;
        return t;
    }
}

// Reads the bodies of the queued here-documents, in order, and attaches each to its redirection.
// The queue is detached first, so that a newline token read while a body is being processed does
// not start on the same documents again.
void sh_read_heredocs()
{
    PendingHeredoc *h = g_lex.heredocs;
    g_lex.heredocs = nullptr;
    for (; h; h = h->next) {
        std::string body;
        const char *delim = h->delimiter ? h->delimiter : "";
        for (;;) {
            std::string line;
            int c;
            while ((c = sh_input_char()) != '\n' && c != SH_EOF)
                line.push_back(char(c));
            size_t skip = 0;
            // Tabs are removed before the comparison, so with <<- the delimiter line may be
            // indented too. Spaces are not removed.
            if (h->strip_tabs)
                while (skip < line.size() && line[skip] == '\t')
                    skip++;
            // The whole rest of the line must equal the delimiter. The test precedes the one for
            // end of input, so a delimiter on a last line without a newline still counts and is
            // not added to the body.
            if (line.compare(skip, std::string::npos, delim) == 0)
                break;
            body.append(line, skip, std::string::npos);
            if (c == SH_EOF) {
                break;
            }
            body.push_back('\n');
        }
        auto *word = static_cast<NodeWord *>(sh_stack_alloc_zeroed(sizeof(NodeWord)));
        word->type = NODE_WORD;
        // A raw body is stored exactly as read, without control-byte encoding. An expanding one is
        // fed back as input and scanned for expansions.
        if (h->redir->type == NODE_HEREDOC_RAW) {
            word->text = sh_stack_dup_n(body.data(), body.size());
        } else {
            WordBuilder w;
            sh_input_from_string(body.c_str());
            struct Pop {
                ~Pop() { sh_input_close(); }
            } pop;
            // Substitutions in the body read tokens through the same g_lex. The state is put aside
            // so that they see neither a pushed-back token nor pending here-documents of the outer
            // input, and the outer token is intact afterwards.
            LexState saved = g_lex;
            g_lex.heredocs = nullptr;
            g_lex.pushback = false;
            scan_heredoc_text(w);
            g_lex = saved;
            word->text = sh_stack_dup_n(w.text.data(), w.text.size());
            word->substs = make_subst_list(w.substs);
        }
        h->redir->word = word;
    }
}

// A prompt or PS4 value read like a double-quoted word.
NodeWord *sh_parse_dq_text(const char *text)
{
    WordBuilder w;
    LexState saved = g_lex;
    g_lex.pushback = false;
    g_lex.heredocs = nullptr;
    sh_input_from_string(text);
    // The destructor closes the string input and restores g_lex on return and also when an
    // exception leaves the scan, so the token stream that was interrupted continues where it
    // stood.
    struct Pop {
        LexState saved;
        ~Pop()
        {
            sh_input_close();
            g_lex = saved;
        }
    } pop{saved};
    scan_heredoc_text(w);
    auto *word = static_cast<NodeWord *>(sh_stack_alloc_zeroed(sizeof(NodeWord)));
    word->type = NODE_WORD;
    word->text = sh_stack_dup_n(w.text.data(), w.text.size());
    word->substs = make_subst_list(w.substs);
    return word;
}
