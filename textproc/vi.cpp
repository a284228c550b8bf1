// vi: a full-screen editor for ANSI terminals.  This half holds the text
// buffer and its primitives, undo, registers, the screen image and its
// refresh, the status line, the terminal and key reading, files, the start
// of the applet and the edit loop.  The keys and colon commands are in
// vi_cmds.cpp.
#include "vi.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "applet.h"
#include "fdio.h"
#include "options.h"
#include "replace.h"
#include "wrappers.h"

// Edits one contiguous, growable block of bytes at s.text, of which the first s.end are in use;
// positions are byte offsets, so they stay good when the block moves. The insert, delete, replace
// and swap primitives record undo entries and raise change_seq, the number that cached line counts
// are checked against. In the edit loop a key comes from the replay or standard input and goes to
// vi_do_cmd; once no more input waits, vi_refresh sends the cells that differ from the screen
// image. Output collects in s.out until it is flushed, normally before waiting for a key. It all
// shares the state object behind g_vi, which vi_applet must create first.
ViState *g_vi;

namespace {

// Set by the handler and cleared in vi_handle_signals, which does the real work; sig_atomic_t with
// volatile makes each store whole and visible to the interrupted code.
volatile sig_atomic_t g_sig_winch;
volatile sig_atomic_t g_sig_tstp;
volatile sig_atomic_t g_sig_int;

// Nothing but a flag is stored here, because drawing, allocating or throwing is not allowed inside
// an asynchronous handler. Whatever is neither SIGWINCH nor SIGTSTP counts as an interrupt, so a
// further signal given this handler would act like ^C.
void vi_signal_flag(int signal_number)
{
    if (signal_number == SIGWINCH)
        g_sig_winch = 1;
    else if (signal_number == SIGTSTP)
        g_sig_tstp = 1;
    else
        g_sig_int = 1;
}

const char vi_features_text[] =
    "These features are available:\n\tPattern searches with / and ?\n"
    "\tLast command repeat with .\n\tLine marking with 'x\n"
    "\tNamed buffers with \"x\n\tSome colon mode commands with :\n"
    "\tSettable options with \":set\"\n\tSignal catching- ^C\n"
    "\tJob suspend and resume with ^Z\n\tAdapt to window re-sizes";

}  // namespace

const char *vi_features() { return vi_features_text; }

// ---- Text ----------------------------------------------------------------------

// Allocation failures throw std::bad_alloc before anything is changed; the
// edit loop reports "out of memory" and the editing goes on.
void *vi_alloc(size_t size)
{
    // malloc(0) may return null without having failed, so at least one byte is asked for and null
    // can only mean that memory ran out.
    void *p = malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

// Must follow any change of the text's bytes: vi_total_lines and vi_line_number trust their cached
// results for as long as this number is the one they stored.
void vi_text_changed() { g_vi->change_seq++; }

// Jumps from newline to newline with memchr and stops at limit, so a caller that only needs to
// know "more than this many" does not scan a large text. For "a\nb\nc" the result is 2, or 1 with
// a limit of 1.
size_t vi_newlines_in(const char *p, size_t n, size_t limit)
{
    size_t lines = 0;
    const char *const e = p + n;
    while (p < e && lines < limit) {
        const void *nl = memchr(p, '\n', size_t(e - p));
        if (!nl)
            break;
        lines++;
        p = static_cast<const char *>(nl) + 1;
    }
    return lines;
}

// Makes sure size more bytes fit.
void vi_text_reserve(size_t size)
{
    ViState &s = *g_vi;
    // Keeps the sum of end, size and VI_TEXT_GROW within half the range of size_t, so the
    // additions below cannot wrap around to a small capacity.
    if (size > SIZE_MAX / 2 - s.end - VI_TEXT_GROW)
        throw std::bad_alloc();
    if (s.end + size > s.capacity) {
        // The extra VI_TEXT_GROW bytes let a run of small insertions go by without a realloc for
        // each one.
        const size_t capacity = s.end + size + VI_TEXT_GROW;
        // The block may move here, so a pointer into s.text taken earlier is dead after any call
        // that can grow the text. The result goes to a local first: on failure s.text still owns
        // the old block.
        char *grown = static_cast<char *>(realloc(s.text, capacity));
        if (!grown)
            throw std::bad_alloc();
        s.text = grown;
        s.capacity = capacity;
    }
}

// Makes room for size more bytes at position; the new bytes are blanks.
void vi_text_hole_make(size_t position, size_t size)
{
    ViState &s = *g_vi;
    if (size == 0)
        return;
    // Growing comes before the move, so a failed allocation leaves the text as it was.
    vi_text_reserve(size);
    memmove(s.text + position + size, s.text + position, s.end - position);
    memset(s.text + position, ' ', size);
    s.end += size;
    vi_text_changed();
}

namespace {

// Joins insertions that follow each other into one undo entry. Typing at 10, 11 and 12 gives start
// 10 and count 3; the bytes are not copied, since undoing an insertion needs only its position and
// length.
void vi_undo_queue_insert(size_t position, size_t length)
{
    ViState &s = *g_vi;
    // A pending deletion, or an insertion that does not begin right where the queued run ends,
    // cannot be described by one start and count, so the old run is pushed first.
    if (s.queue_state == VI_QUEUE_DELETING ||
        (s.queue_state == VI_QUEUE_INSERTING && position != s.queue_start + s.queue_count))
        vi_undo_flush_queue();
    if (s.queue_state == VI_QUEUE_EMPTY) {
        s.queue_state = VI_QUEUE_INSERTING;
        s.queue_start = position;
        s.queue_count = 0;
    }
    s.queue_count += length;
    if (s.queue_count >= VI_UNDO_QUEUE_SIZE)
        vi_undo_flush_queue();
}

// Joins single-byte deletions that move backwards, as with backspace. The array is filled from its
// end, so the run lies there in text order: deleting c, b, a from positions 7, 6, 5 leaves "abc"
// in the last three slots with start 5.
void vi_undo_queue_delete(size_t position, char c)
{
    ViState &s = *g_vi;
    // Only the byte just before the queued run extends it. Deleting twice at position 5 fails the
    // test (5 + 1 is not 5), so the first byte is pushed as an entry of its own.
    if (s.queue_state == VI_QUEUE_INSERTING ||
        (s.queue_state == VI_QUEUE_DELETING && position + 1 != s.queue_start))
        vi_undo_flush_queue();
    if (s.queue_state == VI_QUEUE_EMPTY) {
        s.queue_state = VI_QUEUE_DELETING;
        s.queue_count = 0;
    }
    s.undo_queue[VI_UNDO_QUEUE_SIZE - 1 - s.queue_count] = c;
    s.queue_count++;
    s.queue_start = position;
    if (s.queue_count >= VI_UNDO_QUEUE_SIZE)
        vi_undo_flush_queue();
}

// Adding VI_UNDO_CHAINED leaves the low bit alone, and that bit is what vi_undo_push and
// vi_undo_pop use to tell a deletion from an insertion.
int vi_undo_type(int undo, int type)
{
    return undo == VI_UNDO_CHAIN ? type + VI_UNDO_CHAINED : type;
}

}  // namespace

namespace {

// Which cached line counts were up to date before a change.
struct ViLineCaches {
    bool total;
    bool line;
};

// Must be called before the change: once vi_text_changed has run, both stored sequence numbers
// look out of date. A count of 0 means that nothing has been cached yet.
ViLineCaches vi_line_caches()
{
    const ViState &s = *g_vi;
    return {s.total_seq == s.change_seq && s.total_lines, s.line_seq == s.change_seq && s.line_no};
}

// Keeps the caches of the line counts across a change that turned removed
// bytes (removed_lines newlines) at from into added bytes (added_lines), so
// a small edit of a large text never counts all its lines again.
void vi_line_caches_update(ViLineCaches was, size_t from, size_t removed, size_t removed_lines,
                           size_t added, size_t added_lines)
{
    ViState &s = *g_vi;
    if (was.total) {
        s.total_lines = s.total_lines - removed_lines + added_lines;
        s.total_seq = s.change_seq;
    }
    if (was.line) {
        // A change at or after the start of the remembered line leaves the number of lines before
        // it alone, so only the sequence number is brought up to date.
        if (from >= s.line_pos) {
            s.line_seq = s.change_seq;
        } else if (from + removed < s.line_pos) {
            s.line_pos = s.line_pos - removed + added;
            s.line_no = s.line_no - removed_lines + added_lines;
            s.line_seq = s.change_seq;
        }
    }
}

}  // namespace

size_t vi_text_delete(size_t from, size_t to, int undo)
{
    ViState &s = *g_vi;
    // The text keeps its final newline: the last byte goes only with a
    // whole line before it.
    if (to > s.end)
        to = s.end;
    // With "ab\ncd\n", deleting 4 to 6 is cut to 4 to 5 and leaves "ab\nc\n", while 3 to 6 removes
    // the whole last line.
    if (to == s.end && (from == 0 || s.text[from - 1] != '\n'))
        to = s.end - 1;
    // An empty or reversed range changes nothing: no undo entry is made and the line caches stay
    // good.
    if (from >= to)
        return from;
    // Undo comes before the memmove because it copies the bytes out of the text. Under
    // VI_UNDO_QUEUED only a single byte goes to the queue; a longer range gets its own entry at
    // once.
    if (undo == VI_UNDO_QUEUED && to - from == 1)
        vi_undo_queue_delete(from, s.text[from]);
    else if (undo != VI_NO_UNDO)
        vi_undo_push(from, to - from, vi_undo_type(undo, VI_UNDO_DELETED));
    const ViLineCaches caches = vi_line_caches();
    // The newlines are counted while they are still there; the memmove writes over them.
    const size_t lines = vi_newlines_in(s.text + from, to - from);
    memmove(s.text + from, s.text + to, s.end - to);
    s.end -= to - from;
    vi_text_changed();
    vi_line_caches_update(caches, from, to - from, lines, 0, 0);
    return from;
}

// Opens a hole and copies length bytes into it, returning how many went in. The source must not
// lie inside s.text, since making the hole can move the block and shifts what follows position.
size_t vi_text_insert_string(size_t position, const char *text, size_t length, int undo)
{
    ViState &s = *g_vi;
    if (length == 0)
        return 0;
    // Taken before the hole is made, because vi_text_hole_make already raises change_seq.
    const ViLineCaches caches = vi_line_caches();
    vi_text_hole_make(position, length);
    memcpy(s.text + position, text, length);
    vi_line_caches_update(caches, position, 0, 0, length, vi_newlines_in(text, length));
    if (undo == VI_UNDO_QUEUED)
        vi_undo_queue_insert(position, length);
    else if (undo != VI_NO_UNDO)
        vi_undo_push(position, length, vi_undo_type(undo, VI_UNDO_INSERTED));
    return length;
}

size_t vi_text_insert_char(size_t position, char c, int undo)
{
    return vi_text_insert_string(position, &c, 1, undo);
}

void vi_text_replace(size_t from, size_t to, const char *text, size_t length, int undo)
{
    ViState &s = *g_vi;
    // The final newline is never part of the replaced range, so the text still ends with one
    // whatever the new bytes are.
    if (to > s.end - 1)
        to = s.end - 1;
    if (to < from)
        to = from;
    const size_t old_length = to - from;
    // Room is secured before the undo entry is pushed, so running out of memory here leaves
    // neither a changed text nor an entry for a change that did not happen.
    if (length > old_length)
        vi_text_reserve(length - old_length);
    if (undo != VI_NO_UNDO && old_length)
        vi_undo_push(from, old_length, vi_undo_type(undo, VI_UNDO_DELETED));
    const ViLineCaches caches = vi_line_caches();
    const size_t old_lines = vi_newlines_in(s.text + from, old_length);
    // Only the difference in length moves the tail: replacing 5 bytes by 8 opens a hole of 3 at
    // the end of the range, and replacing 5 by 3 pulls the tail back by 2.
    if (length > old_length) {
        vi_text_hole_make(to, length - old_length);
    } else if (length < old_length) {
        memmove(s.text + from + length, s.text + to, s.end - to);
        s.end -= old_length - length;
    }
    memcpy(s.text + from, text, length);
    vi_text_changed();
    vi_line_caches_update(caches, from, old_length, old_lines, length, vi_newlines_in(text, length));
    // The insertion is chained to the deletion pushed above, so one undo takes out the new bytes
    // and then goes on to restore the old ones at the same place.
    if (undo != VI_NO_UNDO && length)
        vi_undo_push(from, length,
                     old_length ? VI_UNDO_INSERTED + VI_UNDO_CHAINED : vi_undo_type(undo, VI_UNDO_INSERTED));
}

// Puts a finished new text in place of the whole old one and takes over block, which must come
// from a matching allocator since it is later freed or grown with realloc. The range from..to is
// measured in the old text, new_length at from in the new one.
void vi_text_swap_block(char *block, size_t block_end, size_t block_capacity, size_t from,
                        size_t to, size_t new_length, int undo)
{
    ViState &s = *g_vi;
    char *old = s.text;
    const bool keep_old = undo != VI_NO_UNDO && to > from;
    // The old block itself becomes the undo storage, with the saved bytes pointing into its
    // middle, so a large removed range is not copied. With nothing to restore, the block is freed
    // instead.
    if (keep_old)
        vi_undo_push_owned(from, to - from, vi_undo_type(undo, VI_UNDO_DELETED), old, old + from);
    else
        free(old);
    s.text = block;
    s.end = block_end;
    s.capacity = block_capacity;
    // The line caches are not carried over here, so the next question about line numbers counts
    // afresh.
    vi_text_changed();
    if (undo != VI_NO_UNDO && new_length)
        vi_undo_push(from, new_length,
                     keep_old ? VI_UNDO_INSERTED + VI_UNDO_CHAINED : vi_undo_type(undo, VI_UNDO_INSERTED));
}

// Copies the range into the register, so the copy outlives later changes of the text. The ends are
// clamped to the text, and a reversed range leaves an empty register.
void vi_yank_range(size_t from, size_t to, int reg, bool whole_lines)
{
    ViState &s = *g_vi;
    if (to > s.end)
        to = s.end;
    if (from > to)
        from = to;
    s.registers[reg].text.assign(s.text + from, to - from);
    s.registers[reg].whole_lines = whole_lines;
}

size_t vi_yank_and_delete(size_t from, size_t to, bool whole_lines, bool do_delete, int undo)
{
    // The copy has to come first, as the deletion moves other bytes into the range. The register
    // receives the full range even where vi_text_delete spares the final newline.
    vi_yank_range(from, to, g_vi->current_register, whole_lines);
    if (do_delete)
        return vi_text_delete(from, to, undo);
    return from;
}

// ---- Lines ---------------------------------------------------------------------

size_t vi_begin_line(size_t p)
{
    const ViState &s = *g_vi;
    if (p == 0)
        return 0;
    // Searches only the p bytes before p, so a newline at p belongs to the line it ends. In
    // "ab\ncd\n" position 2 gives 0 and position 4 gives 3.
    const void *nl = memrchr(s.text, '\n', p);
    return nl ? size_t(static_cast<const char *>(nl) - s.text) + 1 : 0;
}

// Gives the position of the line's newline, not the byte after it; a position past the text gives
// the last byte.
size_t vi_end_line(size_t p)
{
    const ViState &s = *g_vi;
    if (p >= s.end)
        return s.end - 1;
    const void *nl = memchr(s.text + p, '\n', s.end - p);
    return nl ? size_t(static_cast<const char *>(nl) - s.text) : s.end - 1;
}

// On the last line this returns that line's own start, so a caller that steps from line start to
// line start knows it is at the bottom when the position stays the same.
size_t vi_next_line(size_t p)
{
    const size_t e = vi_end_line(p);
    return e + 1 < g_vi->end ? e + 1 : vi_begin_line(p);
}

size_t vi_prev_line(size_t p)
{
    const size_t b = vi_begin_line(p);
    // b - 1 is the newline that ends the line above, so looking for the line start from there
    // lands on that line. The first line stays at 0.
    return b == 0 ? 0 : vi_begin_line(b - 1);
}

size_t vi_count_lines_limited(size_t from, size_t to, size_t limit)
{
    const ViState &s = *g_vi;
    if (to > s.end)
        to = s.end;
    return from < to ? vi_newlines_in(s.text + from, to - from, limit) : 0;
}

size_t vi_count_lines(size_t from, size_t to) { return vi_count_lines_limited(from, to, SIZE_MAX); }

size_t vi_total_lines()
{
    ViState &s = *g_vi;
    // 0 stands for "not counted yet", which is why the result is raised to at least 1; it also
    // serves as the divisor of the percentage in the status line.
    if (s.total_seq != s.change_seq || s.total_lines == 0) {
        s.total_lines = vi_count_lines(0, s.end);
        if (s.total_lines == 0)
            s.total_lines = 1;
        s.total_seq = s.change_seq;
    }
    return s.total_lines;
}

size_t vi_line_number(size_t p)
{
    ViState &s = *g_vi;
    const size_t b = vi_begin_line(p);
    if (s.line_seq != s.change_seq || s.line_no == 0) {
        s.line_pos = 0;
        s.line_no = 1;
        s.line_seq = s.change_seq;
    }
    if (b >= s.line_pos)
        s.line_no += vi_count_lines(s.line_pos, b);
    else
        s.line_no -= vi_count_lines(b, s.line_pos);
    s.line_pos = b;
    return s.line_no;
}

// Lines are numbered from 1, and 0 is taken as 1. A number beyond the text gives the start of the
// last line.
size_t vi_find_line(size_t n)
{
    const ViState &s = *g_vi;
    size_t p = 0;
    while (n > 1) {
        const void *nl = memchr(s.text + p, '\n', s.end - p);
        if (!nl)
            break;
        const size_t next = size_t(static_cast<const char *>(nl) - s.text) + 1;
        // The newline at the very end of the text starts no further line, so the search stays on
        // the last one.
        if (next >= s.end)
            break;
        p = next;
        n--;
    }
    return p;
}

size_t vi_first_non_blank(size_t p)
{
    const ViState &s = *g_vi;
    p = vi_begin_line(p);
    // Stopping at the final newline keeps the result a valid position even when the last line
    // holds only blanks.
    while (p < s.end - 1 && vi_is_blank(static_cast<unsigned char>(s.text[p])))
        p++;
    return p;
}

// Width in screen cells of c when drawn at column. A tab reaches to the next multiple of tabstop,
// so with 8 it takes 5 cells at column 3; control characters take two, as ^X does. vi_format_line
// must draw with the same widths, or the cursor lands beside its character.
size_t vi_char_width(unsigned char c, size_t column)
{
    if (c == '\t')
        return g_vi->tabstop - column % g_vi->tabstop;
    if (c < 32 && c != '\n')
        return 2;
    if (c == 127)
        return 2;
    return 1;
}

// Adds up the widths from the line's start, because a tab's width depends on what stands before
// it: in "a\tb" with tabs of 8 the b is at column 8.
size_t vi_column_of(size_t p)
{
    const ViState &s = *g_vi;
    size_t column = 0;
    for (size_t q = vi_begin_line(p); q < p; q++)
        column += vi_char_width(static_cast<unsigned char>(s.text[q]), column);
    return column;
}

// Finds the character that covers column, counting cells from line_start, which must begin a line.
// With "\tx" and tabs of 8, column 5 gives the tab and column 8 the x; on a line that is too short
// the result is its newline.
size_t vi_pos_of_column(size_t line_start, size_t column)
{
    const ViState &s = *g_vi;
    size_t at = 0;
    size_t p = line_start;
    while (s.text[p] != '\n') {
        const size_t w = vi_char_width(static_cast<unsigned char>(s.text[p]), at);
        if (at + w - 1 >= column)
            break;
        at += w;
        p++;
    }
    return p;
}

// ---- Undo ----------------------------------------------------------------------

void vi_undo_push_owned(size_t position, size_t length, int type, char *storage, const char *saved)
{
    ViState &s = *g_vi;
    // The first entry of a group keeps its plain type and the later ones are chained, so
    // vi_undo_pop, working from the newest, runs back to the group's start and stops there.
    if (s.undo_group_open && type < VI_UNDO_CHAINED)
        type += VI_UNDO_CHAINED;
    s.undo_group_open = true;
    ViUndoEntry *e;
    // The function owns storage from the moment it is called, so it must free it when the entry
    // itself cannot be allocated.
    try {
        e = static_cast<ViUndoEntry *>(vi_alloc(sizeof(ViUndoEntry)));
    } catch (std::bad_alloc &) {
        free(storage);
        throw;
    }
    e->next = s.undo_stack;
    e->offset = position;
    e->length = length;
    e->type = type;
    e->storage = storage;
    e->saved = saved;
    s.undo_stack = e;
    // Counted up for each entry and down for each one undone, so undoing everything back to a
    // count of 0 also removes the [Modified] mark.
    s.modified++;
}

void vi_undo_push(size_t position, size_t length, int type)
{
    ViState &s = *g_vi;
    char *storage = nullptr;
    // Only a deletion needs its bytes kept, so it must be pushed while they are still in the text.
    // An insertion is undone by position and length and may be pushed after it is made.
    if ((type & 1) == VI_UNDO_DELETED) {
        storage = static_cast<char *>(vi_alloc(length));
        memcpy(storage, s.text + position, length);
    }
    vi_undo_push_owned(position, length, type, storage, storage);
}

void vi_undo_flush_queue()
{
    ViState &s = *g_vi;
    const int state = s.queue_state;
    // The state is emptied before anything that can throw, so a failed push does not leave the
    // same run waiting to be pushed again.
    s.queue_state = VI_QUEUE_EMPTY;
    if (s.queue_count == 0 || state == VI_QUEUE_EMPTY) {
        s.queue_count = 0;
        return;
    }
    if (state == VI_QUEUE_INSERTING) {
        vi_undo_push(s.queue_start, s.queue_count, VI_UNDO_INSERTED);
    } else {
        char *saved = static_cast<char *>(vi_alloc(s.queue_count));
        // The queue was filled from its end, so the run is the last queue_count bytes and is
        // already in text order.
        memcpy(saved, s.undo_queue + VI_UNDO_QUEUE_SIZE - s.queue_count, s.queue_count);
        vi_undo_push_owned(s.queue_start, s.queue_count, VI_UNDO_DELETED, saved, saved);
    }
    s.queue_count = 0;
}

void vi_undo_group_end()
{
    // Flushing while the group is still open makes the queued typing part of it; after that the
    // next entry pushed starts a new undo step.
    vi_undo_flush_queue();
    g_vi->undo_group_open = false;
}

void vi_undo_pop(bool quiet)
{
    ViState &s = *g_vi;
    // Typing still in the queue is the newest change, so it must be on the stack before the stack
    // is read.
    vi_undo_flush_queue();
    if (!s.undo_stack) {
        if (!quiet) {
            vi_indicate_error();
            vi_status_message("Already at oldest change");
        }
        return;
    }
    // Each pass undoes one entry and goes on while that entry was chained. For a replacement the
    // inserted bytes go first, then the deleted ones come back.
    for (;;) {
        ViUndoEntry *e = s.undo_stack;
        s.undo_stack = e->next;
        size_t offset = e->offset;
        if (offset > s.end - 1)
            offset = s.end - 1;
        const bool restored = (e->type & 1) == VI_UNDO_DELETED;
        // VI_NO_UNDO keeps the undoing from being recorded as a change itself.
        if (restored) {
            vi_text_insert_string(offset, e->saved, e->length, VI_NO_UNDO);
        } else {
            vi_text_delete(offset, offset + e->length, VI_NO_UNDO);
        }
        s.modified--;
        if (!quiet)
            vi_status_message("Undo [%d] %s %zu chars at position %zu", s.modified,
                              restored ? "restored" : "deleted", e->length, e->offset);
        s.dot = offset;
        // Read now because the entry is freed before the test.
        const bool chained = e->type >= VI_UNDO_CHAINED;
        free(e->storage);
        free(e);
        if (!chained || !s.undo_stack)
            break;
    }
    if (s.dot >= s.end)
        s.dot = s.end - 1;
    s.undo_group_open = false;
}

void vi_undo_free_all()
{
    ViState &s = *g_vi;
    while (ViUndoEntry *e = s.undo_stack) {
        s.undo_stack = e->next;
        // storage is what was allocated; saved may point into the middle of it after
        // vi_text_swap_block and must not be freed.
        free(e->storage);
        free(e);
    }
    s.queue_state = VI_QUEUE_EMPTY;
    s.queue_count = 0;
    s.undo_group_open = false;
}

// ---- Output --------------------------------------------------------------------

void vi_out(const char *text) { g_vi->out += text; }
void vi_out(const char *text, size_t length) { g_vi->out.append(text, length); }

void vi_out_format(const char *format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so anything longer than the
    // buffer is cut to its 255 bytes.
    if (n > 0)
        g_vi->out.append(buffer, size_t(n) < sizeof(buffer) ? size_t(n) : sizeof(buffer) - 1);
}

void vi_out_flush()
{
    std::string &out = g_vi->out;
    if (!out.empty()) {
        fd_write_all(STDOUT_FILENO, out.data(), out.size());
        out.clear();
    }
}

// Rows and columns count from 0 here and from 1 on the terminal, so 0, 0 is sent as ESC [1;1H.
// Values outside the screen are moved to its edge.
void vi_place_cursor(int row, int column)
{
    ViState &s = *g_vi;
    if (row < 0)
        row = 0;
    if (row >= s.rows)
        row = s.rows - 1;
    if (column < 0)
        column = 0;
    if (column >= s.columns)
        column = s.columns - 1;
    vi_out_format("\33[%u;%uH", unsigned(row + 1), unsigned(column + 1));
}

void vi_clear_to_eol() { vi_out("\033[K"); }

namespace {

void vi_go_bottom_and_clear()
{
    vi_place_cursor(g_vi->rows - 1, 0);
    vi_clear_to_eol();
}

}  // namespace

// ---- Messages ------------------------------------------------------------------

namespace {

void vi_status_format(bool error, const char *format, va_list args)
{
    ViState &s = *g_vi;
    size_t at = 0;
    if (error) {
        memcpy(s.status, "\033[7m", 4);
        at = 4;
    }
    // Three bytes are held back for the closing "\033[m". Text that is too long is cut so that
    // those bytes and the terminating zero still fit in s.status.
    const int n = vsnprintf(s.status + at, sizeof(s.status) - at - 3, format, args);
    if (n > 0)
        at += size_t(n) < sizeof(s.status) - at - 3 ? size_t(n) : sizeof(s.status) - at - 4;
    if (error) {
        memcpy(s.status + at, "\033[m", 3);
        at += 3;
    }
    s.status[at] = '\0';
    // Never 0, so even an empty message counts as pending and clears the bottom line.
    s.status_pending = at ? at : 1;
}

}  // namespace

void vi_status_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vi_status_format(false, format, args);
    va_end(args);
}

void vi_status_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vi_status_format(true, format, args);
    va_end(args);
}

// Makes the next vi_show_status_line paint the line even when its text has not changed.
void vi_status_force() { g_vi->status_shown = false; }

void vi_hit_return()
{
    ViState &s = *g_vi;
    // Kept in s.prompt and not just printed, so that a redraw during the wait, after a resize or a
    // resume, shows it again in place of the status line.
    s.prompt = "\033[7m[Hit return to continue]\033[m";
    vi_out(s.prompt.data(), s.prompt.size());
    for (;;) {
        const KeyCode c = vi_get_one_char();
        if (c == '\n' || c == '\r')
            break;
    }
    // Cleared before the redraw, which would otherwise paint the prompt once more.
    s.prompt.clear();
    vi_redraw();
}

void vi_indicate_error()
{
    ViState &s = *g_vi;
    s.command_failed = true;
    // The rest of a repeated command is dropped, so keys meant to follow the failed one are not
    // carried out on their own.
    s.replay.clear();
    s.replay_at = 0;
    if (s.options & VI_OPT_FLASH) {
        vi_out("\033[7m");
        vi_redraw();
        vi_out_flush();
        // With no descriptors to watch this is just a pause of 100 ms, during which the reversed
        // screen can be seen; hence the flush before it.
        poll(nullptr, 0, 100);
        vi_out("\033[m");
        vi_redraw();
    } else {
        vi_out("\007");
    }
}

void vi_show_status_line()
{
    ViState &s = *g_vi;
    if (s.status_pending) {
        vi_go_bottom_and_clear();
        vi_out(s.status);
        size_t visible = 0;
        for (const char *p = s.status; *p; p++) {
            // An escape sequence takes no room on the screen: the inner loop runs to its closing
            // letter and the outer loop steps over that. "\033[7mhi\033[m" counts as 2.
            if (*p == '\033') {
                while (*p && !((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')))
                    p++;
                if (!*p)
                    break;
                continue;
            }
            visible++;
        }
        // Must be cleared before vi_hit_return, whose redraw comes back into this function and
        // would find the same message pending.
        s.status_pending = 0;
        if (visible > size_t(s.columns - 1)) {
            vi_hit_return();
            return;
        }
    } else {
        char text[VI_STATUS_SIZE];
        const size_t total = vi_total_lines();
        const size_t line = vi_line_number(s.dot);
        const bool empty = s.end <= 1;
        int n = snprintf(text, sizeof(text), "%c %s%s%s %zu/%zu %zu%%", "-IR-"[s.mode & 3],
                         s.have_name ? s.file_name.c_str() : "No file",
                         s.readonly ? " [Readonly]" : "", s.modified ? " [Modified]" : "", line,
                         total, empty ? size_t(100) : line * 100 / total);
        if (n < 0)
            n = 0;
        size_t length = size_t(n) < sizeof(text) ? size_t(n) : sizeof(text) - 1;
        // The last cell of the bottom row stays empty, as writing it can make a terminal wrap and
        // scroll.
        if (length > size_t(s.columns - 1))
            length = size_t(s.columns - 1);
        // The text itself is compared: sums of its bytes collide ("5/20
        // 25%" and "8/20 40%").
        if (!s.status_shown || s.last_status.compare(0, std::string::npos, text, length) != 0) {
            s.last_status.assign(text, length);
            s.status_shown = true;
            vi_go_bottom_and_clear();
            vi_out(text, length);
        }
    }
    // Uses the position worked out by the latest vi_refresh, so that must have run since the
    // cursor or text changed.
    vi_place_cursor(s.crow, s.ccol);
}

// ---- Screen --------------------------------------------------------------------

void vi_screen_rebuild()
{
    ViState &s = *g_vi;
    // The screen image is one flat block, row after row: with 80 columns the cell at row 2, column
    // 5 is byte 165. Its size must follow every change of rows or columns.
    s.screen.assign(size_t(s.rows) * size_t(s.columns), ' ');
    for (int r = 0; r < s.rows - 1; r++)
        s.screen[size_t(r) * size_t(s.columns)] = '~';
}

void vi_redraw()
{
    ViState &s = *g_vi;
    vi_out("\033[H\033[J");
    // The image is blanked together with the terminal, and the full refresh then sends every row
    // whatever the image holds.
    s.screen.assign(size_t(s.rows) * size_t(s.columns), ' ');
    s.status_shown = false;
    vi_refresh(true);
    if (s.prompt.empty()) {
        vi_show_status_line();
    } else {
        vi_place_cursor(s.rows - 1, 0);
        vi_clear_to_eol();
        vi_out(s.prompt.data(), s.prompt.size());
    }
}

namespace {

// Lines from a to b (a <= b, both line starts), both counted, at most
// limit + 1.
size_t vi_distance(size_t a, size_t b, size_t limit)
{
    return 1 + vi_count_lines_limited(a, b, limit);
}

size_t vi_lines_up(size_t p, size_t n)
{
    while (n-- && p > 0)
        p = vi_prev_line(p);
    return p;
}

size_t vi_lines_down(size_t p, size_t n)
{
    while (n--) {
        const size_t next = vi_next_line(p);
        // vi_next_line stays put on the last line, so without this test the remaining count would
        // be run through for nothing.
        if (next == p)
            break;
        p = next;
    }
    return p;
}

// Formats the line at p into row (columns bytes) from display column
// offset; returns the start of the next line (end when none).
size_t vi_format_line(size_t p, char *row, size_t offset, size_t columns)
{
    const ViState &s = *g_vi;
    memset(row, ' ', columns);
    size_t column = 0;
    // Columns are counted from the line's start even when it is scrolled sideways: with offset 21
    // and 80 columns, columns 21 to 100 are copied and the ones before only move the count.
    const size_t right = offset + columns;
    while (s.text[p] != '\n' && column < right) {
        const unsigned char c = static_cast<unsigned char>(s.text[p]);
        char shown[2];
        size_t width = 1;
        // The row was filled with blanks at the start, so a tab just moves the column on.
        if (c == '\t') {
            width = s.tabstop - column % s.tabstop;
            column += width;
            p++;
            continue;
        }
        if (c < 32) {
            shown[0] = '^';
            // Control characters are shown as a caret and a letter: byte 1 becomes ^A, since 1 +
            // 64 is 'A'.
            shown[1] = char(c + 64);
            width = 2;
        } else if (c == 127) {
            shown[0] = '^';
            shown[1] = '?';
            width = 2;
        } else if (c == 0x9b) {
            shown[0] = '.';
        } else {
            shown[0] = char(c);
        }
        // Each cell is tested by itself, so a two-cell character cut by an edge of the screen
        // shows the half that fits.
        for (size_t i = 0; i < width; i++, column++) {
            if (column >= offset && column < right)
                row[column - offset] = shown[i];
        }
        p++;
    }
    // A line wider than the screen was left early, so the rest is skipped by looking for its
    // newline.
    const size_t e = vi_end_line(p);
    return e + 1;
}

}  // namespace

void vi_refresh(bool full)
{
    ViState &s = *g_vi;
    // The size is asked for at each refresh, so a changed window is noticed even without its
    // signal; size_fixed is set when that query does not work.
    if (!s.size_fixed) {
        int width = s.columns, height = s.rows;
        if (tty_get_size(-1, &width, &height) == 0) {
            width = width > VI_MAX_SCREEN ? VI_MAX_SCREEN : width;
            height = height > VI_MAX_SCREEN ? VI_MAX_SCREEN : height;
            if (width != s.columns || height != s.rows) {
                s.columns = width;
                s.rows = height;
                vi_screen_rebuild();
                vi_out("\033[H\033[J");
                s.status_shown = false;
                full = true;
            }
        }
    }
    // The bottom row belongs to the status line.
    const size_t text_rows = size_t(s.rows - 1);
    const size_t half = size_t(s.rows - 1) / 2;
    // A deletion may have left screen_top past the end or in the middle of a line; both are put
    // right before anything is measured from it.
    if (s.screen_top >= s.end)
        s.screen_top = vi_begin_line(s.end - 1);
    s.screen_top = vi_begin_line(s.screen_top);
    const size_t line = vi_begin_line(s.dot);
    if (line < s.screen_top) {
        // The count is limited, so a jump across a large text does not scan it all. A line up to
        // about half a screen above the top becomes the new top; from farther away it is placed in
        // the middle.
        const size_t d = vi_distance(line, s.screen_top, half + 1);
        s.screen_top = line;
        if (d > half)
            s.screen_top = vi_lines_up(line, half);
    } else {
        const size_t n = vi_distance(s.screen_top, line, text_rows + half + 1);
        if (n > text_rows) {
            const size_t d = n - text_rows + 1;
            if (d <= half)
                s.screen_top = vi_lines_down(s.screen_top, d - 1);
            else
                s.screen_top = vi_lines_up(line, half);
        }
    }

    // The cursor's column and the horizontal offset.
    const unsigned char under = static_cast<unsigned char>(s.text[s.dot]);
    const size_t start_column = vi_column_of(s.dot);
    // The cursor stands on the last cell of a wide character. While text is being entered it
    // stands on a tab's first cell instead, where the next character will appear.
    size_t column = start_column + vi_char_width(under, start_column) - 1;
    if (s.mode != VI_COMMAND && under == '\t')
        column = start_column;
    const int old_offset = s.offset;
    // Scrolls sideways only as far as needed: column 100 on 80 columns gives offset 21, so the
    // cursor is in the last column.
    if (column < size_t(s.offset))
        s.offset = int(column);
    else if (column >= size_t(s.offset) + size_t(s.columns))
        s.offset = int(column - size_t(s.columns) + 1);
    // A tab as the line's first character would put the cursor at the tab's far end, yet the line
    // should be shown from its start.
    if (under == '\t' && s.dot == line)
        s.offset = 0;
    const bool shifted = s.offset != old_offset;

    std::string row(size_t(s.columns), ' ');
    size_t p = s.screen_top;
    s.crow = 0;
    for (size_t r = 0; r < text_rows; r++) {
        if (p < s.end) {
            if (p == line)
                s.crow = int(r);
            p = vi_format_line(p, row.data(), size_t(s.offset), size_t(s.columns));
        } else {
            memset(row.data(), ' ', row.size());
            row[0] = '~';
        }
        char *image = s.screen.data() + r * size_t(s.columns);
        // After a sideways shift every row holds other columns, so the rows are sent whole without
        // a comparison.
        if (full || shifted) {
            memcpy(image, row.data(), row.size());
            vi_place_cursor(int(r), 0);
            vi_out(row.data(), row.size());
            continue;
        }
        // Narrows the row to the span between the first and the last changed cell, so typing one
        // character does not send the whole line. The image takes the same span, as it must match
        // the terminal for the next comparison.
        size_t first = 0;
        while (first < row.size() && image[first] == row[first])
            first++;
        if (first == row.size())
            continue;
        size_t last = row.size() - 1;
        while (last > first && image[last] == row[last])
            last--;
        memcpy(image + first, row.data() + first, last - first + 1);
        vi_place_cursor(int(r), int(first));
        vi_out(row.data() + first, last - first + 1);
    }
    s.ccol = int(column) - s.offset;
    vi_place_cursor(s.crow, s.ccol);
}

// ---- Terminal ------------------------------------------------------------------

void vi_raw_mode()
{
    ViState &s = *g_vi;
    // Piped input has no terminal settings to change. vi_cooked_mode puts back s.saved_attr, which
    // is handed over here.
    if (s.input_is_tty) {
        struct termios raw;
        if (tty_prepare_raw_attr(STDIN_FILENO, &raw, &s.saved_attr, RAW_NO_FLOW_CR) == 0)
            tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
}

void vi_cooked_mode()
{
    ViState &s = *g_vi;
    // What is still buffered was meant for the raw terminal, so it goes out before the settings
    // change.
    vi_out_flush();
    if (s.input_is_tty)
        tcsetattr(STDIN_FILENO, TCSANOW, &s.saved_attr);
}

namespace {

// Appends whatever bytes are there; 0 at end of input, -1 on an error.
ssize_t vi_fill_input()
{
    char bytes[4096];
    const ssize_t n = read(STDIN_FILENO, bytes, sizeof(bytes));
    // Appending lets an escape sequence that arrives in pieces be completed in the buffer.
    if (n > 0)
        g_vi->input.append(bytes, size_t(n));
    return n;
}

// Waits for input with the signals of the loop let through; 1 ready,
// 0 time-out, -1 interrupted.
int vi_wait_input(int ms)
{
    ViState &s = *g_vi;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    struct timespec limit = {ms / 1000, long(ms % 1000) * 1000000};
    // ppoll swaps in wait_mask and sleeps in one step. The signals are blocked elsewhere, so none
    // can slip in between the check of the flags and the sleep and go unnoticed until the next
    // key. A negative ms waits without limit.
    const int r = ppoll(&p, 1, ms < 0 ? nullptr : &limit, &s.wait_mask);
    if (r < 0)
        return errno == EINTR ? -1 : 1;  // an error shows at the read
    return r > 0 ? 1 : 0;
}

[[noreturn]] void vi_die_no_input()
{
    vi_go_bottom_and_clear();
    vi_out("\033[?1049l");
    vi_cooked_mode();
    msg_die("can't read user input");
}

// Runs in ordinary code between keys, where drawing and throwing are allowed. Each flag is cleared
// before it is acted on.
void vi_handle_signals()
{
    if (g_sig_winch) {
        g_sig_winch = 0;
        vi_query_screen_size();
        vi_screen_rebuild();
        vi_redraw();
    }
    if (g_sig_tstp) {
        g_sig_tstp = 0;
        vi_go_bottom_and_clear();
        vi_out("\033[?1049l");
        vi_cooked_mode();
        // SIGTSTP has its own handler now and would not stop the process, so SIGSTOP is used. The
        // process halts at this call, and the lines after it run when it is continued, setting the
        // terminal up again.
        kill(getpid(), SIGSTOP);
        vi_raw_mode();
        vi_out("\033[?1049h");
        vi_redraw();
    }
    if (g_sig_int) {
        g_sig_int = 0;
        // Leaves whatever command was waiting for a key; the edit loop and vi_colon_at_start catch
        // it.
        throw ViInterrupt{};
    }
}

// How many of the input's first bytes (an ESC) may make one key's escape
// sequence: 1 when they cannot (a lone ESC), 0 when more bytes are needed
// to tell.  Keys come one after another in the input (typed ahead, pasted,
// piped), so a sequence is cut out before the shared key reader decodes it.
size_t vi_sequence_length(const std::string &in)
{
    const size_t n = in.size();
    if (n < 2)
        return 0;
    if (in[1] != '[' && in[1] != 'O')
        return 1;
    if (n < 3)
        return 0;
    const char third = in[2];
    // strchr also finds the terminating zero of its string, so a zero byte must be ruled out
    // first.
    if (third && strchr("ABCDHF", third))
        return 3;
    if (in[1] != '[' || !isdigit(static_cast<unsigned char>(third)))
        return 1;
    // ESC [ digits ~, ESC [ 1 ; 5 C, or a cursor report ESC [ R ; C R.
    size_t i = 2;
    while (i < n && i < 8 && isdigit(static_cast<unsigned char>(in[i])))
        i++;
    // The input ended within the number: ask for more bytes, unless six digits have been read
    // already, which is longer than any sequence accepted here.
    if (i == n)
        return i < 8 ? 0 : 1;
    // For ESC [15~ the digits end at index 4, so the length is 5. For ESC [1;5C the letter is at
    // index 5 and the length is 6.
    if (in[i] == '~')
        return i + 1;
    if (in[i] != ';')
        return 1;
    i++;
    const size_t digits = i;
    while (i < n && i < digits + 6 && isdigit(static_cast<unsigned char>(in[i])))
        i++;
    if (i == n)
        return i < digits + 6 ? 0 : 1;
    // A sequence that would not fit in the key reader's buffer is treated as a lone ESC followed
    // by ordinary keys.
    if (i > digits && isalpha(static_cast<unsigned char>(in[i])))
        return i + 1 <= sizeof(KeyReadBuffer::pending) ? i + 1 : 1;
    return 1;
}

// The next key of the input: -1 when more input is needed (ESC with too
// few bytes after it) and wait is set; KEY_EOF for an unknown sequence
// (dropped).  A cursor-position report gives KEY_CURSOR_POS with its row
// and column in *report.
KeyCode vi_next_key_from_input(bool wait, int64_t *report)
{
    std::string &in = g_vi->input;
    // The input must not be empty here. A byte other than ESC is a key by itself, so a multi-byte
    // character arrives as several keys.
    const unsigned char first = static_cast<unsigned char>(in[0]);
    if (first != 27) {
        in.erase(0, 1);
        return first;
    }
    size_t length = vi_sequence_length(in);
    if (length == 0) {
        if (wait)
            return -1;
        length = 1;
    }
    // Only the ESC is taken out; the bytes after it stay and are read as keys of their own.
    if (length == 1) {
        in.erase(0, 1);
        return 27;
    }
    KeyReadBuffer one = {};
    key_buffer_push(&one, in.data(), length);
    in.erase(0, length);
    // Only the sequence is pending, so the reader never reads more.
    const int64_t r = tty_read_key(-1, &one, -2);
    // Lies far below the limit of KEY_EOF - 100 that the callers test, so it cannot be taken for a
    // real key and is dropped.
    if (r == -1)
        return KEY_EOF - 1000;
    if (report)
        *report = r;
    return key_code_of(r);
}

// One key from the terminal (or whatever standard input is).
KeyCode vi_read_key()
{
    ViState &s = *g_vi;
    for (;;) {
        // Checked on every pass, so a wait cut short by a signal comes back here and is dealt with
        // before the next wait.
        vi_handle_signals();
        // These keys were set aside while the screen size was being asked for. They were typed
        // earlier than whatever is still in s.input, so they go first.
        if (!s.pushed_back.empty()) {
            const KeyCode k = s.pushed_back.front();
            s.pushed_back.erase(s.pushed_back.begin());
            return k;
        }
        // Everything drawn so far must be on the screen before the program may sleep.
        vi_out_flush();
        if (s.input.empty()) {
            if (vi_wait_input(-1) < 0)
                continue;
            const ssize_t n = vi_fill_input();
            if (n == 0)
                vi_die_no_input();
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                vi_die_no_input();
            }
        }
        KeyCode k = vi_next_key_from_input(true, nullptr);
        if (k == -1) {
            // The rest of an escape sequence comes at once or not at all.
            const int r = vi_wait_input(50);
            if (r < 0)
                continue;
            // Nothing followed within 50 ms, so the ESC counts as the key itself. When bytes did
            // come, the loop decodes the longer input again.
            if (r == 0 || vi_fill_input() <= 0)
                k = vi_next_key_from_input(false, nullptr);
            else
                continue;
        }
        // A cursor report that comes after vi_query_screen_size gave up, or a sequence that is not
        // known, must not reach the commands as a key.
        if (k == KEY_CURSOR_POS || k < KEY_EOF - 100)
            continue;
        return k;
    }
}

}  // namespace

KeyCode vi_get_one_char()
{
    ViState &s = *g_vi;
    // Replayed keys come before real ones and return at once, so they are not recorded a second
    // time.
    if (s.replay_at < s.replay.size())
        return s.replay[s.replay_at++];
    if (!s.replay.empty()) {
        s.replay.clear();
        s.replay_at = 0;
    }
    const KeyCode k = vi_read_key();
    // Keys beyond VI_DOT_RECORD_MAX are still returned but not recorded.
    if (s.recording && s.dot_record_len < VI_DOT_RECORD_MAX)
        s.dot_record[s.dot_record_len++] = k;
    return k;
}

bool vi_input_waiting()
{
    ViState &s = *g_vi;
    if (s.replay_at < s.replay.size() || !s.pushed_back.empty() || !s.input.empty())
        return true;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

bool vi_wait_for_key(int ms)
{
    if (vi_input_waiting())
        return true;
    vi_out_flush();
    // A signal that ends the wait also gives true; the flag it set is handled at the next key
    // read.
    return vi_wait_input(ms) != 0;
}

namespace {

// The monotonic clock keeps a deadline right when the system's time is set meanwhile.
long long vi_now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

}  // namespace

void vi_query_screen_size()
{
    ViState &s = *g_vi;
    int width = 80, height = 24;
    if (tty_get_size(-1, &width, &height) == 0) {
        s.size_fixed = false;
    } else {
        s.size_fixed = true;
        width = 80;
        height = 24;
        if (s.input_is_tty) {
            // Ask the terminal where the cursor ends up; keys typed
            // meanwhile are kept.
            vi_out("\033[999;999H\033[6n");
            vi_out_flush();
            const long long deadline = vi_now_ms() + 100;
            for (;;) {
                while (!s.input.empty()) {
                    int64_t report = 0;
                    const KeyCode k = vi_next_key_from_input(true, &report);
                    if (k == -1)
                        break;
                    if (k == KEY_CURSOR_POS) {
                        height = int(key_cursor_row(report));
                        width = int(key_cursor_column(report));
                        goto done;
                    }
                    // Real keys that arrive before the report are kept for vi_read_key; unknown
                    // sequences fall below the limit and are dropped.
                    if (k >= KEY_EOF - 100)
                        s.pushed_back.push_back(k);
                }
                const long long left = deadline - vi_now_ms();
                if (left <= 0)
                    break;
                const int r = vi_wait_input(int(left));
                // A signal gives r below 0 and just goes round again with the time that is left; a
                // time-out or the end of input ends the question with 80 by 24.
                if (r == 0 || (r > 0 && vi_fill_input() <= 0))
                    break;
            }
        }
    }
done:
    // At least one row of text above the status line and one column beside the spare last cell are
    // needed by the arithmetic of vi_refresh and vi_show_status_line.
    if (width < 2)
        width = 2;
    if (height < 2)
        height = 2;
    s.columns = width > VI_MAX_SCREEN ? VI_MAX_SCREEN : width;
    s.rows = height > VI_MAX_SCREEN ? VI_MAX_SCREEN : height;
}

// ---- Files ---------------------------------------------------------------------

void vi_set_file_name(const std::string &name)
{
    ViState &s = *g_vi;
    // Setting the same name again must not replace the previous name with the current one.
    if (s.have_name && s.file_name != name) {
        s.previous_name = s.file_name;
        s.have_previous = true;
    }
    s.file_name = name;
    s.have_name = true;
}

namespace {

constexpr size_t VI_READ_CHUNK = 65536;

// Files are read into page-aligned memory (the kernel's copy from the page
// cache is slower on some processors into a destination off a page
// boundary).  Whole pages, freed with free(); failure throws as vi_alloc.
char *vi_alloc_pages(size_t size)
{
    void *p = mem_alloc_pages(size);
    if (!p)
        throw std::bad_alloc();
    return static_cast<char *>(p);
}

// Reads the open file fd into the text at position.
long long vi_file_read_into(int fd, const char *name, size_t position, bool first_load,
                            const struct stat &st)
{
    ViState &s = *g_vi;
    // 0 means that the size is unknown or absurd; the sized read is then skipped and the loop
    // below reads up to the end of the file.
    size_t size = st.st_size > 0 && uint64_t(st.st_size) < SIZE_MAX / 4 ? size_t(st.st_size) : 0;
    size_t total = 0;
    bool failed = false;
    // Held by a unique_ptr because the insertions below can throw.
    std::unique_ptr<char, MemFree> chunk(vi_alloc_pages(VI_READ_CHUNK));
    if (size) {
        if (s.end == 0) {
            // An empty text (a file being loaded) becomes a page-aligned
            // block with room for the file, which is read straight in.
            char *block = vi_alloc_pages(size + VI_TEXT_GROW);
            free(s.text);
            s.text = block;
            s.capacity = size + VI_TEXT_GROW;
        }
        // For a file being loaded the block above already has the room, so this does not
        // reallocate and the start stays on a page boundary.
        vi_text_hole_make(position, size);
        char *to = s.text + position;
        // A page size is a power of two, so masking with it less one leaves the offset within the
        // page; 0 means aligned.
        if ((reinterpret_cast<uintptr_t>(to) & (mem_page_size() - 1)) == 0) {
            const ssize_t got = fd_read_all(fd, to, size);
            total = got > 0 ? size_t(got) : 0;
        } else {
            // Into the middle of the text: through the chunk, in blocks.
            while (total < size) {
                const size_t want = size - total < VI_READ_CHUNK ? size - total : VI_READ_CHUNK;
                const ssize_t got = fd_read_retry(fd, chunk.get(), want);
                if (got <= 0)
                    break;
                memcpy(to + total, chunk.get(), size_t(got));
                total += size_t(got);
            }
        }
        if (total < size) {
            // The hole was made for the full size; the part that was not filled would otherwise
            // remain as blanks.
            vi_text_delete(position + total, position + size, VI_NO_UNDO);
            failed = true;
        }
    }
    // Whatever is beyond the size the file had (or all of a file whose
    // size says nothing, as in /proc).
    while (!failed) {
        const ssize_t got = fd_read_retry(fd, chunk.get(), VI_READ_CHUNK);
        if (got < 0)
            failed = true;
        if (got <= 0)
            break;
        vi_text_insert_string(position + total, chunk.get(), size_t(got), VI_NO_UNDO);
        total += size_t(got);
    }
    if (failed)
        vi_status_error("can't read '%s'", name);
    // One entry covers all that was read, since the insertions above were made without undo.
    // Nothing read means nothing to undo.
    if (total)
        vi_undo_push(position, total, VI_UNDO_INSERTED);
    // A file read only in part is shown read-only too: writing the part
    // back would cut the file short (:w! still does).
    if (first_load && (failed || access(name, W_OK) != 0 || (st.st_mode & 0222) == 0))
        s.readonly = true;
    return (long long)total;
}

}  // namespace

long long vi_file_insert(const char *name, size_t position, bool first_load)
{
    ViState &s = *g_vi;
    // O_NONBLOCK: opening a fifo must not wait for a writer.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A new file is no news; a file that is there but cannot be read
        // must not be overwritten by the empty text shown for it.
        if (!first_load || errno != ENOENT)
            vi_status_error("'%s' %m", name);
        if (first_load && errno != ENOENT)
            s.readonly = true;
        return -1;
    }
    struct stat st;
    // Tested on the open descriptor, so it is the file that will be read; directories, devices and
    // fifos are refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        vi_status_error("'%s' is not a regular file", name);
        return -1;
    }
    // Non-blocking mode was only for the open and is switched off before the reading.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    long long total;
    try {
        total = vi_file_read_into(fd, name, position, first_load, st);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return total;
}

void vi_init_text(const char *name)
{
    ViState &s = *g_vi;
    free(s.text);
    s.capacity = VI_TEXT_GROW;
    s.text = static_cast<char *>(vi_alloc(s.capacity));
    s.end = 0;
    s.dot = 0;
    s.screen_top = 0;
    s.offset = 0;
    // A mark left by the previous file must not stick, so the flag goes back to the setting of the
    // whole run; loading may set it again.
    s.readonly = s.readonly_mode;
    vi_text_changed();
    vi_undo_free_all();
    if (name) {
        vi_set_file_name(name);
        vi_file_insert(name, 0, true);
    }
    // From here on the text holds at least one byte and ends with a newline. The many uses of
    // s.end - 1 and the searches for '\n' without a bound depend on this.
    if (s.end == 0 || s.text[s.end - 1] != '\n') {
        vi_text_hole_make(s.end, 1);
        s.text[s.end - 1] = '\n';
    }
    // Drops the entry made by reading the file; otherwise an undo right after opening would empty
    // the text.
    vi_undo_free_all();
    s.modified = 0;
    // Marks are positions in the text that was just discarded.
    for (size_t &m : s.marks)
        m = VI_NO_MARK;
    vi_text_changed();
}

// The save path: the file the name refers to (through symbolic links;
// made with 0666 less the umask when missing) takes the text itself, so
// it stays the same file for its other names and for whoever holds it
// open.  The old text stays when the new one cannot fit; a write stopped
// midway leaves the new text cut short, never the old one's tail after it.
int vi_save_file(const char *name, const char *data, size_t length)
{
    FileOutput output;
    if (file_output_open(&output, name) != 0)
        return -1;
    return file_output_write(&output, data, length);
}

// Writes the bytes from first up to but not including last and returns their number. The result is
// -2 without a name, which is reported here, and -1 when saving fails, where no message is set.
long long vi_file_write(const char *name, size_t first, size_t last)
{
    ViState &s = *g_vi;
    if (!name) {
        vi_status_error("No current filename");
        return -2;
    }
    if (last > s.end)
        last = s.end;
    if (first > last)
        first = last;
    if (vi_save_file(name, s.text + first, last - first) != 0)
        return -1;
    return (long long)(last - first);
}

// ---- The edit loop -------------------------------------------------------------

namespace {

void vi_out_of_memory()
{
    vi_indicate_error();
    vi_status_error("out of memory");
}

// A start-up colon command (-c, EXINIT, ~/.exrc).
void vi_colon_at_start(const char *command)
{
    // These commands run outside the edit loop's own handlers, so both exceptions end here and the
    // next command still gets its turn.
    try {
        vi_colon(command);
    } catch (std::bad_alloc &) {
        // The command may have been left in the middle of a prompt, which redraws would keep
        // showing in place of the status line.
        g_vi->prompt.clear();
        vi_out_of_memory();
    } catch (ViInterrupt &) {
        g_vi->prompt.clear();
    }
}

void vi_run_init_commands()
{
    ViState &s = *g_vi;
    // The list is emptied as it runs, so these commands apply to the first file only, though this
    // is called for each one.
    while (s.init_commands) {
        char *command = static_cast<char *>(list_pop_front(&s.init_commands));
        vi_colon_at_start(command);
    }
}

}  // namespace

void vi_start_edit_file(const char *name)
{
    ViState &s = *g_vi;
    s.editing = 1;
    vi_raw_mode();
    vi_query_screen_size();
    vi_screen_rebuild();
    vi_init_text(name);
    s.current_register = VI_REG_DEFAULT;
    s.mode = VI_COMMAND;
    s.count = 0;
    s.want_col = 0;
    vi_run_init_commands();
    // A start-up command may already have ended the editing.
    if (s.editing > 0)
        vi_redraw();

    // No line starts at this position, so the first key always saves its line.
    size_t last_line = SIZE_MAX;
    while (s.editing > 0) {
        try {
            const KeyCode c = vi_get_one_char();
            const size_t line = vi_begin_line(s.dot);
            // The line is saved before the command runs, and only when the cursor has come to
            // another line, so several changes on one line keep the copy from before the first of
            // them.
            if (line != last_line) {
                last_line = line;
                vi_yank_range(line, vi_end_line(line) + 1, VI_REG_LINE_UNDO, true);
            }
            // Starts a recording for the . command at a key that changes text, but not while keys
            // are being replayed. The range check on c comes first because strchr would also match
            // 0 with the end of its string.
            if (s.mode == VI_COMMAND && !s.recording && s.replay_at >= s.replay.size() && c > 0 &&
                c < 128 && strchr("aAcCdDiIJoOpPrRsxX<>~", int(c))) {
                s.recording = true;
                s.dot_record_count = s.count;
                s.dot_record[0] = c;
                s.dot_record_len = 1;
            }
            vi_do_cmd(c);
            // A command such as x is complete at once; one that enters text keeps recording until
            // the mode is back to VI_COMMAND.
            if (s.recording && s.mode == VI_COMMAND)
                vi_flush_dot_recording();
        } catch (std::bad_alloc &) {
            s.prompt.clear();
            vi_out_of_memory();
            if (s.mode == VI_COMMAND && s.recording)
                s.recording = false;
        } catch (ViInterrupt &) {
            s.prompt.clear();
            vi_undo_group_end();
            // Leaving text entry puts the cursor on the last character typed and not after it, but
            // never onto the line above.
            if (s.mode != VI_COMMAND && s.dot > vi_begin_line(s.dot))
                s.dot--;
            s.mode = VI_COMMAND;
            s.recording = false;
            s.replay.clear();
            s.replay_at = 0;
            s.count = 0;
            if (s.dot >= s.end)
                s.dot = s.end - 1;
            // In command mode the cursor rests on a character, and on the newline only when the
            // line is empty.
            if (s.text[s.dot] == '\n' && s.dot > vi_begin_line(s.dot))
                s.dot--;
            vi_status_force();
            vi_out("\007");
        }
        // With keys still waiting the screen is left alone, so pasted or repeated input is worked
        // through without painting each step.
        if (s.editing > 0 && !vi_input_waiting()) {
            vi_refresh(false);
            vi_show_status_line();
        }
    }
    vi_go_bottom_and_clear();
    vi_cooked_mode();
}

namespace {

void vi_run_exrc()
{
    // strtok_r writes zeros into the text it splits, so it needs a private copy. Empty lines are
    // passed over.
    auto run_lines = [](char *text) {
        char *save = nullptr;
        for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save))
            vi_colon_at_start(line);
    };
    // When EXINIT is set, even to nothing, ~/.exrc is not read.
    if (const char *init = getenv("EXINIT")) {
        char *copy = str_dup_or_die(init);
        run_lines(copy);
        free(copy);
        return;
    }
    const char *home = getenv("HOME");
    if (!home || !*home)
        return;
    char *path = path_join_or_die(home, ".exrc");
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    free(path);
    if (fd < 0)
        return;
    struct stat st;
    // The file holds commands to be run, so it is used only when it is a regular file of the real
    // user that neither group nor others may write. The test is on the descriptor that is then
    // read, not on the path.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        close(fd);
        vi_status_error(".exrc: permission denied");
        return;
    }
    size_t limit = 1 << 20;
    char *text = fd_read_whole_alloc(fd, &limit);
    close(fd);
    if (text) {
        run_lines(text);
        free(text);
    }
}

constexpr char OPTIONS[] = "c:*HhR";
enum : OptionMask {
    OPT_FEATURES = opt_bit(OPTIONS, 'H'),
    OPT_HELP = opt_bit(OPTIONS, 'h'),
    OPT_READ_ONLY = opt_bit(OPTIONS, 'R'),
};

}  // namespace

int vi_applet(int /*argc*/, char **argv)
{
    ListLink *commands = nullptr;
    const OptionMask options = opt_parse_argv(argv, OPTIONS, &commands);
    if (options & OPT_HELP) {
        g_rt.exit_code = 0;
        applet_print_usage_exit();
    }
    if (options & OPT_FEATURES) {
        fd_write_text_stdout(vi_features_text);
        fd_write_text_stdout("\n");
        g_rt.exit_code = 0;
        applet_print_usage_exit();
    }
    argv += optind;

    g_vi = new ViState();
    ViState &s = *g_vi;
    s.tabstop = 8;
    s.rows = 24;
    s.columns = 80;
    s.readonly_mode = (options & OPT_READ_ONLY) != 0;
    s.init_commands = commands;
    s.current_register = VI_REG_DEFAULT;
    for (size_t &m : s.marks)
        m = VI_NO_MARK;
    s.input_is_tty = isatty(STDIN_FILENO) != 0;
    // Stands in until the terminal's own erase character is read, and stays in use when the input
    // is not a terminal.
    s.erase_char = 127;
    if (s.input_is_tty) {
        struct termios now;
        if (tcgetattr(STDIN_FILENO, &now) == 0)
            s.erase_char = now.c_cc[VERASE];
        s.saved_attr = now;
    }
    for (char **a = argv; *a; a++)
        s.files.push_back(*a);

    // The loop's signals are let through only while a key is awaited;
    // their handlers only set flags.
    sigset_t loop_signals, old_mask;
    sigemptyset(&loop_signals);
    sigaddset(&loop_signals, SIGWINCH);
    sigaddset(&loop_signals, SIGTSTP);
    sigaddset(&loop_signals, SIGINT);
    // Blocked before the handlers are installed, so none of these signals is handled outside a
    // wait, not even during start-up.
    sigprocmask(SIG_BLOCK, &loop_signals, &old_mask);
    // Built from the mask at the start, less the three signals, so they come through during a wait
    // even if the caller of the program had them blocked.
    s.wait_mask = old_mask;
    sigdelset(&s.wait_mask, SIGWINCH);
    sigdelset(&s.wait_mask, SIGTSTP);
    sigdelset(&s.wait_mask, SIGINT);
    g_sig_winch = 0;
    g_sig_tstp = 0;
    g_sig_int = 0;
    struct sigaction action = {};
    action.sa_handler = vi_signal_flag;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, nullptr);
    sigaction(SIGTSTP, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // Start-up colon commands work on the text, so there must be a valid empty one before they
    // run.
    vi_init_text(nullptr);
    vi_run_exrc();

    vi_out("\033[?1049h");
    s.file_index = 0;
    for (;;) {
        // The following file is the default; it is read again after the editing, so a command may
        // choose another by changing s.next_file. A value past the list ends the program.
        s.next_file = s.file_index + 1;
        vi_start_edit_file(s.files.empty() ? nullptr : s.files[s.file_index]);
        if (s.next_file >= s.files.size())
            break;
        s.file_index = s.next_file;
    }
    vi_out("\033[?1049l");
    vi_out_flush();
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return 0;
}
