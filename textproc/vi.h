// vi: state and routines shared by the editor's two halves: vi.cpp (text
// buffer, undo, screen, terminal, files and the edit loop) and
// vi_cmds.cpp (the keys of each mode, searching and the colon commands).
//
// Positions in the text are byte offsets from its start, so nothing has to
// be moved when the text block is reallocated.  The text always ends with a
// newline.
#pragma once

#include <regex.h>
#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "messages.h"
#include "strutil.h"
#include "tty.h"

constexpr size_t VI_TEXT_GROW = 10240;
constexpr size_t VI_NO_MARK = SIZE_MAX;
constexpr size_t VI_STATUS_SIZE = 200;
constexpr size_t VI_UNDO_QUEUE_SIZE = 256;
constexpr int VI_DOT_RECORD_MAX = 126;
constexpr int VI_MAX_SCREEN = 1024;

enum ViMode : int { VI_COMMAND = 0, VI_INSERT = 1, VI_REPLACE = 2 };

enum : unsigned {
    VI_OPT_AUTOINDENT = 1,
    VI_OPT_EXPANDTAB = 2,
    VI_OPT_FLASH = 4,
    VI_OPT_IGNORECASE = 8,
    VI_OPT_SHOWMATCH = 16,
};

// How a text change is recorded for undo.
enum ViUndoKind : int {
    VI_NO_UNDO = 0,
    VI_UNDO = 1,         // an entry of its own
    VI_UNDO_CHAIN = 2,   // chained to the entry pushed before it
    VI_UNDO_QUEUED = 3,  // gathered in the undo queue (typed text)
};

// Entry types; VI_UNDO_CHAINED is added to chain an entry to the one
// pushed before it.
enum : int { VI_UNDO_INSERTED = 0, VI_UNDO_DELETED = 1, VI_UNDO_CHAINED = 2 };

struct ViUndoEntry {
    ViUndoEntry *next;
    size_t offset;
    size_t length;
    int type;
    char *storage;      // heap block that holds the saved text (deletions)
    const char *saved;  // the saved text, inside storage
};

enum : int { VI_QUEUE_EMPTY = 0, VI_QUEUE_INSERTING = 1, VI_QUEUE_DELETING = 2 };

// Registers: 0-25 "a"-"z", the default one and the line-undo one.
constexpr int VI_REG_DEFAULT = 26;
constexpr int VI_REG_LINE_UNDO = 27;
constexpr int VI_REGISTERS = 28;
// Marks: 0-25 'a-'z, then the previous-context marks.
constexpr int VI_MARK_CONTEXT = 26;
constexpr int VI_MARK_CONTEXT_OLD = 27;
constexpr int VI_MARKS = 28;

struct ViRegister {
    std::string text;
    bool whole_lines;
};

// A compiled search pattern, kept while the same text and flags are asked
// for again.  A pattern without special characters is searched as plain
// bytes.
struct ViPattern {
    std::string source;
    int flags;
    bool compiled;
    bool literal;
    std::string literal_text;
    regex_t regex;
};

struct ViState {
    // Text.
    char *text;
    size_t end;  // length, the final newline included
    size_t capacity;
    size_t dot;
    uint64_t change_seq;  // bumped by every change of the text

    // Options and modes.
    unsigned options;
    unsigned tabstop;
    bool readonly_mode;  // -R
    bool readonly;       // this file
    int mode;
    int modified;

    // Cached line counts.
    uint64_t total_seq;
    size_t total_lines;
    uint64_t line_seq;
    size_t line_pos;  // a line start ...
    size_t line_no;   // ... and its number

    // Screen.
    int rows, columns;
    bool size_fixed;  // the size could not be asked of the terminal
    size_t screen_top;
    int offset;  // horizontal
    int crow, ccol;
    std::vector<char> screen;
    std::string out;  // terminal output not yet written

    // Files.
    std::string file_name;
    bool have_name;
    std::string previous_name;
    bool have_previous;
    std::vector<char *> files;
    size_t file_index;
    size_t next_file;  // the file to edit after this one
    int editing;

    // Commands.
    unsigned count;
    int last_find_char;
    KeyCode last_find_cmd;
    std::string last_search;  // first character '/' or '?'
    int current_register;
    ViRegister registers[VI_REGISTERS];
    size_t marks[VI_MARKS];
    size_t want_col;  // SIZE_MAX: the end of the line
    bool command_failed;

    // Undo.
    ViUndoEntry *undo_stack;
    char undo_queue[VI_UNDO_QUEUE_SIZE];
    int queue_state;
    size_t queue_count;
    size_t queue_start;
    bool undo_group_open;  // later entries chain to the first of the group
    std::vector<int> replaced;  // replace mode: original bytes, -1 inserted

    // Status line.
    char status[VI_STATUS_SIZE];
    size_t status_pending;  // length of a message not yet shown
    std::string last_status;  // the status text last written
    std::string prompt;  // a prompt being answered: drawn again by a redraw
    bool status_shown;

    // Keys.
    std::string input;  // bytes read, not yet made keys
    std::vector<KeyCode> pushed_back;
    KeyCode dot_record[VI_DOT_RECORD_MAX];
    int dot_record_len;
    unsigned dot_record_count;
    bool recording;
    std::vector<KeyCode> last_change;  // the last modifying command's keys
    unsigned last_change_count;
    std::vector<KeyCode> replay;
    size_t replay_at;
    bool input_is_tty;
    cc_t erase_char;

    // -c commands, run once after the first file is loaded.
    ListLink *init_commands;

    struct termios saved_attr;
    sigset_t wait_mask;  // in force while waiting for a key

    ViPattern pattern;
};

extern ViState *g_vi;

// Thrown by the key reader when ^C asks to drop the current command.
struct ViInterrupt {};

// ---- vi.cpp: text -------------------------------------------------------------

void vi_text_hole_make(size_t position, size_t size);
// Deletes [from, to); the text never loses its final newline.  Returns
// the new cursor (from).
size_t vi_text_delete(size_t from, size_t to, int undo);
size_t vi_text_insert_string(size_t position, const char *text, size_t length, int undo);
size_t vi_text_insert_char(size_t position, char c, int undo);
// Replaces [from, to) with the text as one change (two chained entries).
void vi_text_replace(size_t from, size_t to, const char *text, size_t length, int undo);
// Installs a new whole text built by the caller: [from, to) of the old text
// became [from, from + new_length) of block.  The old block is kept for undo.
void vi_text_swap_block(char *block, size_t block_end, size_t block_capacity, size_t from,
                        size_t to, size_t new_length, int undo);
void vi_yank_range(size_t from, size_t to, int reg, bool whole_lines);
size_t vi_yank_and_delete(size_t from, size_t to, bool whole_lines, bool do_delete, int undo);
void vi_text_changed();

// ---- vi.cpp: lines -----------------------------------------------------------

size_t vi_begin_line(size_t p);
size_t vi_end_line(size_t p);  // the newline
size_t vi_next_line(size_t p);  // start of the next line; same line at the end
size_t vi_prev_line(size_t p);  // start of the previous line; same at the start
size_t vi_find_line(size_t n);  // start of line n (1-based), the last if beyond
size_t vi_count_lines(size_t from, size_t to);  // newlines in [from, to)
size_t vi_count_lines_limited(size_t from, size_t to, size_t limit);
// Newlines in n bytes at p, at most limit.
size_t vi_newlines_in(const char *p, size_t n, size_t limit = SIZE_MAX);
size_t vi_line_number(size_t p);
size_t vi_total_lines();
size_t vi_first_non_blank(size_t p);
// Display column where the byte at p starts (its line's start is column 0).
size_t vi_column_of(size_t p);
size_t vi_char_width(unsigned char c, size_t column);
// The byte of line_start's line whose span covers column (or the newline).
size_t vi_pos_of_column(size_t line_start, size_t column);
inline bool vi_is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// ---- vi.cpp: undo ------------------------------------------------------------

void vi_undo_push(size_t position, size_t length, int type);
void vi_undo_push_owned(size_t position, size_t length, int type, char *storage, const char *saved);
void vi_undo_flush_queue();
void vi_undo_pop(bool quiet);
void vi_undo_free_all();
void vi_undo_group_end();

// ---- vi.cpp: screen and messages ------------------------------------------

void vi_refresh(bool full);
void vi_redraw();
void vi_show_status_line();
void vi_status_message(const char *format, ...) PEL_PRINTF(1, 2);
void vi_status_error(const char *format, ...) PEL_PRINTF(1, 2);
void vi_indicate_error();
void vi_place_cursor(int row, int column);
void vi_clear_to_eol();
void vi_out(const char *text);
void vi_out(const char *text, size_t length);
void vi_out_format(const char *format, ...) PEL_PRINTF(1, 2);
void vi_out_flush();
void vi_hit_return();
void vi_screen_rebuild();
void vi_status_force();

// ---- vi.cpp: terminal ----------------------------------------------------------

KeyCode vi_get_one_char();
bool vi_input_waiting();
void vi_raw_mode();
void vi_cooked_mode();
void vi_query_screen_size();
// Waits up to ms milliseconds; true when a key arrived first.
bool vi_wait_for_key(int ms);

// ---- vi.cpp: files -------------------------------------------------------------

void vi_init_text(const char *name);
long long vi_file_insert(const char *name, size_t position, bool first_load);
long long vi_file_write(const char *name, size_t first, size_t last);
// Makes data the whole text of the file name refers to; -1 with errno on
// failure (the file as it was when there was no room for the text).
int vi_save_file(const char *name, const char *data, size_t length);
void vi_set_file_name(const std::string &name);
void vi_start_edit_file(const char *name);

// ---- vi_cmds.cpp ---------------------------------------------------------------

void vi_do_cmd(KeyCode key);
size_t vi_search(size_t start, const std::string &pattern, int direction, bool quiet);
void vi_colon(const char *command);
bool vi_pattern_prepare(const std::string &pattern);
// The first match in [from, to) of the prepared pattern, not_bol when from
// is not a line start; false when none.
bool vi_pattern_match(size_t from, size_t to, bool not_bol, regmatch_t *match, size_t nmatch);
void vi_flush_dot_recording();
