// The interactive line editor: prompt expansion, cursor movement and
// Emacs-style editing keys, an in-memory history and Tab completion of
// command, file, directory and user names.  All of its terminal output
// (prompt, echo, bells) goes to standard error.
#pragma once

#include <cstddef>
#include <cstdint>

// The caller's own command names: index -> name, NULL past the end.
using CommandNameSource = const char *(*)(int index);
// A variable's value (HOME, PWD), or NULL when unset.
using VariableLookup = const char *(*)(const char *name);

enum : uint32_t {
    LINEEDIT_HISTORY = 0x1,
    LINEEDIT_COMPLETION = 0x2,
    LINEEDIT_USER_COMPLETION = 0x4,  // ~user words
    LINEEDIT_OWN_PATH = 0x10,        // search_path instead of $PATH
    LINEEDIT_STOP_ON_SIGNAL = 0x20,  // -1/EINTR when a signal was caught
    // The caller tells of everything that may change standard input's
    // terminal between reads (lineedit_terminal_changed) and of every
    // SIGWINCH action it sets (lineedit_winch_forget), and releases the
    // SIGWINCH action in its children (lineedit_winch_release).  The
    // editor then keeps what it learnt about the terminal between reads.
    LINEEDIT_KEEP_TERMINAL = 0x40,
};

constexpr int LINEEDIT_HISTORY_MAX = 15;

// One per program (lineedit_state_new), kept for the life of the process.
struct LineEditState {
    uint32_t flags;
    int32_t key_timeout;            // milliseconds; -1 waits for ever
    const char *search_path;        // ':'-separated, the caller's memory
    CommandNameSource command_names;
    VariableLookup variable_lookup;
    int32_t history_count;
    int32_t current_index;          // history line shown (count: the new line)
    int32_t history_limit;          // 1..15
    // Heap copies, oldest first; slot count holds the line being edited
    // while browsing.
    char *history[LINEEDIT_HISTORY_MAX + 1];
};

// Zero-filled heap record: no timeout, history limit 15.
LineEditState *lineedit_state_new(uint32_t flags);
// 1..15 from a text (a size variable's value); NULL gives 15.
int lineedit_history_limit_from_text(const char *text);

// Reads one line into buffer (size bytes).  Returns its length (it ends with
// '\n' when Enter ended it), 0 after the interrupt character (empty line),
// -1 at end of input or on an error (errno EINTR when a caught signal
// stopped it under LINEEDIT_STOP_ON_SIGNAL, 0 for the end-of-file
// character).  A NULL state means no history, no completion, no timeout.
// Without a terminal the prompt is printed and a line read with fgets.
int lineedit_read_line(LineEditState *state, const char *prompt, char *buffer, size_t size);
// Standard input's terminal may have changed since the last read (another
// process ran, descriptor 0 was replaced): the next read asks it again.
void lineedit_terminal_changed();
// Whether descriptor 0 is a terminal, known without asking again while
// nothing changed (for a LINEEDIT_KEEP_TERMINAL caller).
bool lineedit_input_is_terminal();
// The caller set its own SIGWINCH action: the editor's is no longer there.
void lineedit_winch_forget();
// Puts back the SIGWINCH action the editor found, when its own is still
// in place (in a child, before exec).
void lineedit_winch_release();
// Every stored line as "%4d %s\n" on standard error.
void lineedit_print_history(const LineEditState *state);

// The prompt with its backslash escapes expanded (\u \h \H \w \W \$ \t
// \T \@ \A \v \xHH \[ \] and those of str_decode_escape).  *width (may be
// NULL) receives the columns of its last line, not counting the parts
// between \[ and \].  state may be NULL; its variable lookup gives PWD.
char *lineedit_expand_prompt(const char *prompt, const LineEditState *state, unsigned *width);

// ---- Completion ---------------------------------------------------------------

enum LineEditCompletionType : int {
    COMPLETE_COMMAND = 0,
    COMPLETE_DIRECTORY = 1,  // the word follows "cd "
    COMPLETE_FILE = 2,
};

// Reduces text (the line up to the cursor) in place to the word being
// completed, with quotes and backslashes taken out; returns its type.
int lineedit_completion_context(char *text);
// New heap text with blanks and the shell's special characters escaped by
// a backslash.
char *lineedit_quote_match(const char *text);

// Only inside lineedit_read_line (they work on the call's match list):
// the Tab action, adding matches, and the two kinds of name search.
void lineedit_complete(bool *last_key_was_tab);
// Takes ownership of text; texts holding control characters are dropped.
void lineedit_add_match(char *text);
void lineedit_complete_user_names(const char *word);
// Returns the length of the word's name part (after its last '/').
size_t lineedit_complete_files(const char *word, int type);
