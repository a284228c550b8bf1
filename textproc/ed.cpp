// ed: a small line editor.  The buffer is a circular list of lines; commands
// come from standard input through the line editor.  Searches match plain
// text.  Errors are reported and editing goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "applet.h"
#include "fdio.h"
#include "lineedit.h"
#include "messages.h"
#include "options.h"
#include "replace.h"
#include "unicode.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "sp:";
enum : OptionMask { OPT_SILENT = opt_bit(OPTIONS, 's'), OPT_PROMPT = opt_bit(OPTIONS, 'p') };

constexpr size_t ED_COMMAND_MAX = 1024;  // 1023 bytes and the terminator
constexpr size_t ED_SEARCH_MAX = 1024;
// Addresses are held to this size, so that the few lines a command adds
// to one cannot overflow.
constexpr int ED_ADDRESS_MAX = INT_MAX / 2;

struct EdLine {
    EdLine *next;
    EdLine *prev;
    int len;
    char bytes[];  // the line's bytes, newline included when it has one
};

struct EdState {
    int current;
    int count;
    char *read_buffer;
    size_t read_capacity;
    size_t read_fill;
    EdLine *current_line;  // cache: the line numbered cached_number
    int cached_number;
    char *file_name;
    const char *prompt;
    EdLine *anchor;  // list head (no bytes): its next is line 1, its prev the last
    int marks[26];
    bool modified;
    bool silent;
    // A w failed and the whole buffer was not written since: the exit
    // status tells a script that its changes were not saved.
    bool unsaved_after_failure;
    char search[ED_SEARCH_MAX];
};

EdState *ed;

bool is_blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

// Reads one whole line (a longer one than the buffer is joined from
// several reads, so no line is ever split).  Returns a heap text with its
// length in *length, or NULL at end of input.
char *ed_read_whole_line(const char *prompt, size_t *length)
{
    char chunk[ED_COMMAND_MAX + 1];
    char *line = nullptr;
    size_t len = 0;
    for (;;) {
        int n = lineedit_read_line(nullptr, line ? "" : prompt, chunk, sizeof chunk);
        if (n < 0)
            break;
        line = static_cast<char *>(mem_realloc_or_die(line, len + size_t(n) + 1));
        memcpy(line + len, chunk, size_t(n));
        len += size_t(n);
        line[len] = '\0';
        if (n == 0 || chunk[n - 1] == '\n' || size_t(n) + 1 < sizeof chunk)
            break;
    }
    *length = len;
    return line;
}

void ed_forget_cache() { ed->current_line = nullptr; }

EdLine *ed_line_at(int number)
{
    if (number < 1 || number > ed->count) {
        msg_print_error("line number %d does not exist", number);
        return nullptr;
    }
    // Walk from whichever known place is nearest: the first line, the
    // cached line or the last line.
    EdLine *line = ed->anchor->next;
    int at = 1;
    int distance = number - 1;
    if (ed->count - number < distance) {
        line = ed->anchor->prev;
        at = ed->count;
        distance = ed->count - number;
    }
    if (ed->current_line) {
        int d = ed->cached_number - number;
        if (d < 0)
            d = -d;
        if (d < distance) {
            line = ed->current_line;
            at = ed->cached_number;
        }
    }
    while (at < number) {
        line = line->next;
        at++;
    }
    while (at > number) {
        line = line->prev;
        at--;
    }
    ed->current_line = line;
    ed->cached_number = number;
    return line;
}

bool ed_set_current(int number)
{
    if (!ed_line_at(number))
        return false;
    ed->current = number;
    return true;
}

// A line record with room for size bytes; len is set to size.
EdLine *ed_alloc_line(size_t size)
{
    if (size > size_t(INT_MAX) - sizeof(EdLine))
        msg_die_out_of_memory();
    auto *line = static_cast<EdLine *>(mem_alloc_or_die(sizeof(EdLine) + size));
    line->len = int(size);
    return line;
}

EdLine *ed_new_line(const char *bytes, size_t len)
{
    EdLine *line = ed_alloc_line(len);
    memcpy(line->bytes, bytes, len);
    return line;
}

// Links a line so that it becomes line number.
bool ed_insert_line(int number, const char *bytes, size_t len)
{
    if (number < 1 || number > ed->count + 1) {
        msg_print_error("inserting at bad line number");
        return false;
    }
    EdLine *after = number == 1 ? ed->anchor : ed_line_at(number - 1);
    EdLine *line = ed_new_line(bytes, len);
    line->prev = after;
    line->next = after->next;
    after->next->prev = line;
    after->next = line;
    ed->count++;
    ed->modified = true;
    ed->current = number;
    ed->current_line = line;
    ed->cached_number = number;
    return true;
}

bool ed_check_range(int first, int last, const char *word)
{
    if (first < 1 || first > last || last > ed->count) {
        msg_print_error("bad line range for %s", word);
        return true;
    }
    return false;
}

void ed_delete_lines(int first, int last)
{
    if (ed_check_range(first, last, "delete"))
        return;
    EdLine *line = ed_line_at(first);
    for (int n = first; n <= last; n++) {
        EdLine *next = line->next;
        line->prev->next = next;
        next->prev = line->prev;
        free(line);
        line = next;
    }
    ed->count -= last - first + 1;
    ed->modified = true;
    ed_forget_cache();
    if (ed->count == 0)
        ed->current = 0;
    else if (first <= ed->count)
        ed->current = first;
    else
        ed->current = ed->count;
}

void ed_print_count(uint64_t bytes)
{
    if (!ed->silent)
        printf("%llu\n", static_cast<unsigned long long>(bytes));
}

// Reads the named file in after line number - 1.
bool ed_read_file(const char *name, int number)
{
    if (number < 1 || number > ed->count + 1) {
        msg_print_error("bad line for read");
        return false;
    }
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        msg_print_error_errno("%s", name);
        return false;
    }
    // The buffer is page-aligned and whole pages long, and so is every
    // read of a regular file but the last: each one lands on a page
    // boundary.
    ed->read_fill = 0;
    for (;;) {
        if (ed->read_fill == ed->read_capacity) {
            ed->read_capacity = mem_round_to_pages(ed->read_capacity + ed->read_capacity / 2);
            ed->read_buffer = static_cast<char *>(
                mem_grow_pages_or_die(ed->read_buffer, ed->read_fill, ed->read_capacity));
        }
        ssize_t n = fd_read_retry(fd, ed->read_buffer + ed->read_fill, ed->read_capacity - ed->read_fill);
        if (n < 0) {
            msg_print_error_errno("%s", name);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        ed->read_fill += size_t(n);
    }
    close(fd);
    // Only a whole read changes the buffer.
    const char *p = ed->read_buffer;
    const char *end = p + ed->read_fill;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        const char *stop = nl ? nl + 1 : end;
        ed_insert_line(number++, p, size_t(stop - p));
        p = stop;
    }
    ed_print_count(ed->read_fill);
    return true;
}

// Input mode: lines up to a lone "." go in as lines number, number + 1...
// With number 0 the text is read and dropped (the command failed, and the
// text must not be taken for commands).
void ed_input_text(int number)
{
    for (;;) {
        size_t len;
        char *text = ed_read_whole_line("", &len);
        if (!text)
            return;
        if (len == 2 && text[0] == '.' && text[1] == '\n') {
            free(text);
            return;
        }
        if (number > 0 && len > 0)
            ed_insert_line(number++, text, len);
        free(text);
    }
}

int ed_find_in_line(const EdLine *line, const char *text, size_t len, int start)
{
    size_t at = size_t(start);
    const size_t size = size_t(line->len);
    while (at + len <= size) {
        const char *hit = static_cast<const char *>(memchr(line->bytes + at, text[0], size - at));
        if (!hit)
            return -1;
        at = size_t(hit - line->bytes);
        if (at + len > size)
            return -1;
        if (memcmp(hit, text, len) == 0)
            return int(at);
        at++;
    }
    return -1;
}

// The number of the first line holding text, looking from the line after
// the current one to the last and then on from the first (backward: from
// the line before the current one to the first and then on from the
// last), the current line last of all; 0 when no line holds it.
int ed_search(const char *text, bool backward)
{
    const size_t len = strlen(text);
    int n = ed->current;
    for (int i = 0; i < ed->count; i++) {
        if (backward)
            n = n > 1 ? n - 1 : ed->count;
        else
            n = n < ed->count ? n + 1 : 1;
        EdLine *line = ed_line_at(n);
        if (!line)
            return 0;
        if (ed_find_in_line(line, text, len, 0) >= 0)
            return n;
    }
    return 0;
}

// Prints lines first..last; a line that does not exist is reported and
// ends the printing.
void ed_print_lines(int first, int last, bool list)
{
    if (first > last) {
        msg_print_error("bad line range for %s", "print");
        return;
    }
    for (int n = first; n <= last; n++) {
        EdLine *line = ed_line_at(n);
        if (!line)
            return;
        if (list) {
            for (int i = 0; i < line->len; i++) {
                unsigned char c = static_cast<unsigned char>(line->bytes[i]);
                if (c == '\n' && i == line->len - 1)
                    break;
                stdio_put_char_visibly(c | 0x100u, stdout);
            }
            fputs("$\n", stdout);
        } else {
            fwrite(line->bytes, 1, size_t(line->len), stdout);
        }
        ed->current = n;
    }
}

// Stores text (len bytes) as the search string; false when it is too long.
bool ed_remember_search(const char *text, size_t len)
{
    if (len >= ED_SEARCH_MAX) {
        msg_print_error("search string too long");
        return false;
    }
    memcpy(ed->search, text, len);
    ed->search[len] = '\0';
    return true;
}

// One term of an address at *p: 1 with its value, 0 when there is none,
// -1 after an error message.
int ed_parse_term(const char **text, int64_t *value)
{
    const char *p = *text;
    if (*p == '.') {
        *value = ed->current;
        p++;
    } else if (*p == '$') {
        *value = ed->count;
        p++;
    } else if (*p == '\'') {
        const char letter = p[1];
        if (letter < 'a' || letter > 'z') {
            msg_print_error("bad mark name");
            return -1;
        }
        *value = ed->marks[letter - 'a'];
        p += 2;
    } else if (*p >= '0' && *p <= '9') {
        int64_t n = 0;
        while (*p >= '0' && *p <= '9') {
            if (n < INT_MAX)
                n = n * 10 + (*p - '0');
            p++;
        }
        *value = n;
    } else if (*p == '/' || *p == '?') {
        // "/text/" searches forward, "?text?" backward; the closing
        // delimiter may be left out.
        const char delimiter = *p;
        const char *start = ++p;
        while (*p && *p != delimiter)
            p++;
        const size_t len = size_t(p - start);
        if (*p == delimiter)
            p++;
        if (len == 0) {
            if (!ed->search[0]) {
                msg_print_error("no previous search string");
                return -1;
            }
        } else if (!ed_remember_search(start, len)) {
            return -1;
        }
        *value = ed_search(ed->search, delimiter == '?');
        if (*value == 0) {
            msg_print_error("can't find string \"%s\"", ed->search);
            return -1;
        }
    } else {
        return 0;
    }
    *text = p;
    return 1;
}

// One address: a sum of terms joined by "+" and "-".  *given tells whether
// there was one.  Returns the rest of the text, or NULL after an error
// message.
const char *ed_parse_address(const char *p, bool *given, int *value)
{
    *given = false;
    *value = 0;
    p = skip_blanks(p);
    int64_t sum;
    if ((*p == '+' || *p == '-') && p[1] >= '0' && p[1] <= '9') {
        // "+2" and "-3" count from the current line; a bare "-" is the
        // previous-line command.
        sum = ed->current;
    } else {
        int got = ed_parse_term(&p, &sum);
        if (got < 0)
            return nullptr;
        if (got == 0)
            return p;
    }
    while (*p == '+' || *p == '-') {
        const int sign = *p++ == '-' ? -1 : 1;
        int64_t term;
        int got = ed_parse_term(&p, &term);
        if (got < 0)
            return nullptr;
        sum += got ? sign * term : sign;  // ".+" is ".+1"
        sum = std::clamp<int64_t>(sum, -ED_ADDRESS_MAX, ED_ADDRESS_MAX);
    }
    *given = true;
    *value = int(std::clamp<int64_t>(sum, -ED_ADDRESS_MAX, ED_ADDRESS_MAX));
    return p;
}

// The argument of f, r and w: none, or a blank and a name.  Returns the
// name (NULL for none), or sets *bad when a letter follows the command.
const char *ed_file_argument(const char *arg, bool *bad)
{
    *bad = false;
    if (!*arg)
        return nullptr;
    if (*arg != ' ' && *arg != '\t') {
        *bad = true;
        return nullptr;
    }
    arg = skip_blanks(arg);
    return *arg ? arg : nullptr;
}

// Writes lines first..last (none when first is 0) into the file name
// leads to, as opening it for writing would: through symbolic links, into
// every hard link, keeping its owner, mode and attributes.  The old text
// stays when the new one cannot fit (no room, the file size limit); a
// failed write leaves the new text cut short.  Returns the byte count, or
// -1 after a message.
int64_t ed_write_lines(const char *name, int first, int last)
{
    int64_t total = 0;
    EdLine *const from = first > 0 ? ed_line_at(first) : nullptr;
    EdLine *line = from;
    for (int n = first; from && n <= last; n++, line = line->next)
        total += line->len;
    FileOutput output;
    bool ok = file_output_open(&output, name) == 0 &&
              file_output_begin(&output, off_t(total)) == 0;
    // The text goes out in whole blocks at block offsets: few writes, and
    // ones a full file system that copies on write (btrfs) fits into the
    // room reserved for them, where a write beginning inside a block
    // written a moment before needs new room.
    constexpr size_t BLOCK = 64 * 1024;
    const std::unique_ptr<char, MemFree> block(static_cast<char *>(mem_alloc_or_die(BLOCK)));
    size_t used = 0;
    line = from;
    for (int n = first; ok && from && n <= last; n++, line = line->next) {
        const char *bytes = line->bytes;
        for (size_t left = size_t(line->len); ok && left;) {
            const size_t take = std::min(left, BLOCK - used);
            memcpy(block.get() + used, bytes, take);
            used += take;
            bytes += take;
            left -= take;
            if (used == BLOCK) {
                ok = file_output_put(&output, block.get(), used) == 0;
                used = 0;
            }
        }
    }
    ok = ok && file_output_put(&output, block.get(), used) == 0;
    // A failed write cuts the file where its text ends and closes it (the
    // record's end does).
    ok = ok && file_output_finish(&output, off_t(total)) == 0;
    if (!ok) {
        msg_print_error_errno("%s", name);
        return -1;
    }
    return total;
}

void ed_substitute(const char *arg, int first, int last)
{
    if (ed_check_range(first, last, "substitute"))
        return;
    const char delim = *arg;
    if (delim == '\0' || delim == ' ' || delim == '\t') {
        msg_print_error("bad delimiter for substitute");
        return;
    }
    const char *old_start = arg + 1;
    const char *old_end = strchr(old_start, delim);
    if (!old_end) {
        msg_print_error("missing 2nd delimiter for substitute");
        return;
    }
    const char *new_start = old_end + 1;
    const char *new_end = strchr(new_start, delim);
    const char *flags = new_end ? new_end + 1 : new_start + strlen(new_start);
    if (!new_end)
        new_end = flags;
    bool global = false;
    bool print = false;
    for (const char *f = flags; *f; f++) {
        if (*f == 'g')
            global = true;
        else if (*f == 'p')
            print = true;
        else {
            msg_print_error("unknown option for substitute");
            return;
        }
    }
    if (old_end == old_start) {
        if (!ed->search[0]) {
            msg_print_error("no previous search string");
            return;
        }
    } else if (!ed_remember_search(old_start, size_t(old_end - old_start))) {
        return;
    }
    const char *old_text = ed->search;
    const size_t old_len = strlen(old_text);
    const size_t new_len = size_t(new_end - new_start);

    bool changed_any = false;
    for (int n = first; n <= last; n++) {
        EdLine *line = ed_line_at(n);
        bool changed = false;
        int start = 0;
        int at;
        while ((at = ed_find_in_line(line, old_text, old_len, start)) >= 0) {
            const size_t tail = size_t(line->len) - size_t(at) - old_len;
            const size_t size = size_t(at) + new_len + tail;
            if (new_len > old_len) {
                EdLine *grown = ed_alloc_line(size);
                memcpy(grown->bytes, line->bytes, size_t(at));
                memcpy(grown->bytes + at, new_start, new_len);
                memcpy(grown->bytes + at + new_len, line->bytes + at + old_len, tail);
                grown->prev = line->prev;
                grown->next = line->next;
                line->prev->next = grown;
                line->next->prev = grown;
                free(line);
                line = grown;
                ed->current_line = line;
                ed->cached_number = n;
            } else {
                memmove(line->bytes + at + new_len, line->bytes + at + old_len, tail);
                memcpy(line->bytes + at, new_start, new_len);
            }
            line->len = int(size);
            changed = true;
            ed->modified = true;
            if (!global)
                break;
            start = at + int(new_len);
        }
        if (changed) {
            changed_any = true;
            ed->current = n;
            if (print)
                ed_print_lines(n, n, false);
        }
    }
    if (!changed_any)
        msg_print_error("no substitutions found for \"%s\"", old_text);
}

// Runs one command line; returns false when ed is to end.
bool ed_command(const char *text)
{
    bool given1 = false;
    bool given2 = false;
    int num1 = 0;
    int num2 = 0;
    const char *p = ed_parse_address(text, &given1, &num1);
    if (!p)
        return true;
    p = skip_blanks(p);
    bool comma = false;
    if (*p == ',') {
        comma = true;
        p = ed_parse_address(p + 1, &given2, &num2);
        if (!p)
            return true;
        p = skip_blanks(p);
        if (!given1)
            num1 = 1;
        if (!given2)
            num2 = ed->count;
    } else if (given1) {
        num2 = num1;
    } else {
        num1 = num2 = ed->current;
    }
    const bool addressed = given1 || given2 || comma;
    const char cmd = *p;
    const char *arg = cmd ? p + 1 : p;

    switch (cmd) {
    case '\0':
        if (addressed) {
            if (ed_set_current(num2))
                ed_print_lines(num2, num2, false);
        } else if (ed_set_current(ed->current + 1)) {
            ed_print_lines(ed->current, ed->current, false);
        }
        break;
    case '-':
        if (ed_set_current(ed->current - 1))
            ed_print_lines(ed->current, ed->current, false);
        break;
    case '.':
        if (addressed)
            msg_print_error("no arguments allowed");
        else if (ed_set_current(ed->current))
            ed_print_lines(ed->current, ed->current, false);
        break;
    case '=':
        printf("%d\n", num1);
        break;
    case 'a':
        if (num2 < 0 || num2 > ed->count) {
            msg_print_error("inserting at bad line number");
            ed_input_text(0);
        } else {
            ed_input_text(num2 + 1);
        }
        break;
    case 'i': {
        int at = num1 == 0 ? 1 : num1;
        if (at < 1 || at > ed->count + 1) {
            msg_print_error("inserting at bad line number");
            ed_input_text(0);
        } else {
            ed_input_text(at);
        }
        break;
    }
    case 'c':
        if (ed_check_range(num1, num2, "delete")) {
            ed_input_text(0);
        } else {
            ed_delete_lines(num1, num2);
            ed_input_text(num1);
        }
        break;
    case 'd':
        ed_delete_lines(num1, num2);
        break;
    case 'f': {
        bool bad;
        const char *name = ed_file_argument(arg, &bad);
        if (bad) {
            msg_print_error("bad file command");
        } else if (name) {
            free(ed->file_name);
            ed->file_name = str_dup_or_die(name);
        } else if (ed->file_name) {
            printf("\"%s\"\n", ed->file_name);
        } else {
            printf("No file name\n");
        }
        break;
    }
    case 'k':
        if (arg[0] < 'a' || arg[0] > 'z' || arg[1]) {
            msg_print_error("bad mark name");
        } else {
            ed->marks[arg[0] - 'a'] = num2;
        }
        break;
    case 'l':
    case 'p':
        ed_print_lines(num1, num2, cmd == 'l');
        break;
    case 'q':
        if (addressed || *arg) {
            msg_print_error("bad quit command");
            break;
        }
        if (ed->modified) {
            char answer[ED_COMMAND_MAX];
            int n = lineedit_read_line(nullptr, "Really quit? ", answer, sizeof answer);
            if (n <= 0 || (answer[0] != 'y' && answer[0] != 'Y'))
                break;
        }
        return false;
    case 'r': {
        bool bad;
        const char *name = ed_file_argument(arg, &bad);
        if (bad) {
            msg_print_error("bad read command");
            break;
        }
        if (!name)
            name = ed->file_name;
        if (!name) {
            msg_print_error("no file name");
            break;
        }
        if (!ed->file_name)
            ed->file_name = str_dup_or_die(name);
        ed_read_file(name, (addressed ? num2 : ed->count) + 1);
        break;
    }
    case 's':
        ed_substitute(arg, num1, num2);
        break;
    case 'w': {
        bool bad;
        const char *name = ed_file_argument(arg, &bad);
        if (bad) {
            msg_print_error("bad write command");
            break;
        }
        if (!name)
            name = ed->file_name;
        if (!name) {
            msg_print_error("no file name specified");
            break;
        }
        int first = 1;
        int last = ed->count;
        if (addressed) {
            if (ed_check_range(num1, num2, "write"))
                break;
            first = num1;
            last = num2;
        } else if (ed->count == 0) {
            first = last = 0;
        }
        int64_t bytes = ed_write_lines(name, first, last);
        if (bytes < 0) {
            ed->unsaved_after_failure = true;
            break;
        }
        if (!addressed) {
            ed->modified = false;
            ed->unsaved_after_failure = false;
        }
        ed_print_count(uint64_t(bytes));
        break;
    }
    case 'z': {
        int from = num1;
        int to = num1 + 21;
        if (*arg == '-') {
            from = num1 - 21;
            to = num1;
        } else if (*arg == '.') {
            from = num1 - 11;
            to = num1 + 10;
        }
        if (!ed_check_range(from, to, "print"))
            ed_print_lines(from, to, false);
        break;
    }
    default:
        msg_print_error("unimplemented command");
        break;
    }
    return true;
}

}  // namespace

int ed_applet(int /*argc*/, char **argv)
{
    const char *prompt = "";
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &prompt);
    argv += optind;

    ed = static_cast<EdState *>(mem_alloc_zeroed_or_die(sizeof(EdState)));
    ed->anchor = ed_new_line("", 0);
    ed->anchor->next = ed->anchor->prev = ed->anchor;
    ed->read_capacity = mem_page_size();
    ed->read_buffer = static_cast<char *>(mem_alloc_pages_or_die(ed->read_capacity));
    ed->prompt = (opts & OPT_PROMPT) ? prompt : "";
    ed->silent = opts & OPT_SILENT;

    int stdout_errno = 0;
    if (argv[0]) {
        ed->file_name = str_dup_or_die(argv[0]);
        if (!ed_read_file(ed->file_name, 1))
            msg_flush_stdout_exit(0);
        ed->modified = false;
    }
    for (;;) {
        size_t len;
        char *line = ed_read_whole_line(ed->prompt, &len);
        if (!line && ferror(stdin)) {
            // The commands could not all be read: not an end of input.
            msg_print_error_errno_text("standard input");
            ed->unsaved_after_failure = true;
            break;
        }
        if (!line)
            break;
        if (len == 0) {
            // The interrupt character: the line is dropped, not run.
            free(line);
            continue;
        }
        while (len > 0 && is_blank(line[len - 1]))
            line[--len] = '\0';
        if (ed->current == 0 && ed->count > 0)
            ed->current = 1;
        bool go_on = ed_command(line);
        free(line);
        // Flushed here so that a failed write is seen with its own error.
        if (fflush(stdout) != 0 && !stdout_errno)
            stdout_errno = errno;
        if (!go_on)
            break;
    }
    if (stdout_errno) {
        errno = stdout_errno;
        msg_die_errno_text("standard output");
    }
    msg_flush_stdout_exit(ed->unsaved_after_failure ? 1 : 0);
}
