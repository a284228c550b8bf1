// State shared by the lexer and the parser.
#pragma once

#include "shell.h"

struct PendingHeredoc {
    PendingHeredoc *next;
    NodeRedir *redir;
    char *delimiter;
    bool strip_tabs;
};

struct LexState {
    bool pushback;
    int last_token;
    int last_flags;          // keyword-check flags of the last read
    char *word_text;         // the last word (shell stack)
    NodeList *word_substs;
    bool word_quoted;
    NodeRedir *last_redir;   // the last redirection token
    PendingHeredoc *heredocs;
    bool in_dbracket;
};
extern LexState g_lex;
extern bool sh_alias_check_next;

int sh_next_token(int kwflags);
inline void sh_pushback_token() { g_lex.pushback = true; }
// Syntax error: "unexpected X" with " (expecting Y)" when expected >= 0.
[[noreturn]] void sh_syntax_unexpected(int token, int expected);
[[noreturn]] void sh_syntax_error(const char *text);
// Parses the command list of "$(" up to its ")" (NULL when empty).
ShellNode *sh_parse_subst_list();
// Parses a backquoted command text.
ShellNode *sh_parse_text_list(const char *text);
void sh_read_heredocs();
void sh_input_forget_in_child();
