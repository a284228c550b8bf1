/*
 * Edits and scans NUL-terminated text, looks words up in keyword tables, keeps singly linked
 * lists, and builds and resolves paths. Scanners return a pointer into the caller's own text,
 * while the allocating functions return malloc-family blocks that the caller frees. Allocations
 * made through realloc_or_die and dup_or_die end in msg_die_out_of_memory on failure, so a NULL
 * built on them reports something else, such as no match or a path error explained by errno. The
 * path resolvers are layered: link reading feeds link following, and joining and component
 * replacement build each next path. The only state kept between calls is the small ring in
 * str_autofree_keep.
 */
#include "strutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "messages.h"

namespace {

// Links path_follow_links follows before it gives up.
constexpr int MAX_FOLLOWED_LINKS = 20;
// Dangling links path_resolve_missing_ok follows (the kernel's own limit,
// so any chain realpath accepts fits; it only guards against a loop).
constexpr int MAX_DANGLING_HOPS = 40;
// Buffer sizes path_current_dir_alloc tries for getcwd: 192, 256, 320 and so on until the
// directory fits.
constexpr size_t CWD_FIRST_SIZE = 192;
constexpr size_t CWD_GROW_STEP = 64;
constexpr size_t READLINK_STEP = 80;

// A NULL block makes this a plain allocation. Callers ask for at least one byte, because realloc
// may return NULL for size 0 and that would be taken for lack of memory.
void *realloc_or_die(void *block, size_t size)
{
    void *p = realloc(block, size);
    if (!p)
        msg_die_out_of_memory();
    return p;
}

char *alloc_text_or_die(size_t size)
{
    return static_cast<char *>(realloc_or_die(nullptr, size));
}

char *dup_or_die(const char *text)
{
    char *p = strdup(text);
    if (!p)
        msg_die_out_of_memory();
    return p;
}

// New string of the first length bytes of text.
char *dup_prefix_or_die(const char *text, size_t length)
{
    char *p = alloc_text_or_die(length + 1);
    memcpy(p, text, length);
    p[length] = '\0';
    return p;
}

// The range '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return,
// whatever the locale. NUL is not white, which is what stops the skipping loops at the end of a
// text.
bool is_white(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_alpha_or_underscore(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Gives -1 for anything but a hex digit, NUL included, so a parser that checks each digit before
// reading the next cannot run past the terminator.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Drops trailing '/' of path in place, never its first character.
void strip_trailing_slashes(char *path)
{
    size_t n = strlen(path);
    while (n > 1 && path[n - 1] == '/')
        path[--n] = '\0';
}

// New string: the part of path up to and including its last '/', then tail.
// path must contain a '/'.
char *replace_last_component(const char *path, const char *tail)
{
    // The kept part includes the slash: for "/a/b" and tail "c", keep is 3 and the result is
    // "/a/c".
    size_t keep = size_t(strrchr(path, '/') - path) + 1;
    size_t tail_len = strlen(tail);
    char *p = alloc_text_or_die(keep + tail_len + 1);
    memcpy(p, path, keep);
    memcpy(p + keep, tail, tail_len + 1);
    return p;
}

}  // namespace

// ---- Text ---------------------------------------------------------------

char *str_after_prefix(const char *text, const char *prefix)
{
    // A text shorter than the prefix fails at its own NUL, which differs from the prefix character
    // there, so nothing beyond it is read.
    while (*prefix) {
        if (*text != *prefix)
            return nullptr;
        text++;
        prefix++;
    }
    return const_cast<char *>(text);
}

char *str_at_suffix(const char *text, const char *suffix)
{
    size_t tl = strlen(text);
    size_t sl = strlen(suffix);
    // The length test must come first, since text + tl - sl would otherwise point before the text.
    // An empty suffix matches at the terminator.
    if (sl > tl || memcmp(text + tl - sl, suffix, sl) != 0)
        return nullptr;
    return const_cast<char *>(text + tl - sl);
}

char *str_last_char_if(const char *text, int ch)
{
    size_t n = strlen(text);
    if (n == 0 || text[n - 1] != char(ch))
        return nullptr;
    return const_cast<char *>(text + n - 1);
}

// Removes at most one newline and returns where it stood, or NULL if the text did not end in one.
char *str_chop_final_newline(char *text)
{
    char *last = str_last_char_if(text, '\n');
    if (last)
        *last = '\0';
    return last;
}

char *str_skip_blanks(const char *text)
{
    while (is_white(*text))
        text++;
    return const_cast<char *>(text);
}

char *str_skip_non_blanks(const char *text)
{
    while (*text && !is_white(*text))
        text++;
    return const_cast<char *>(text);
}

// A digit is accepted only after the first character, so the result equals text when no identifier
// starts there.
char *str_skip_identifier(const char *text)
{
    if (is_alpha_or_underscore(*text)) {
        do
            text++;
        while (is_alpha_or_underscore(*text) || (*text >= '0' && *text <= '9'));
    }
    return const_cast<char *>(text);
}

char *str_trim_in_place(char *text)
{
    size_t n = strlen(text);
    // The tail is cut before the front is skipped. For "  ab ", n becomes 4, start is text + 2 and
    // len is 2; a text of blanks only is already empty here, so the skip stops at once. The return
    // value is the new terminator, not the start.
    while (n > 0 && is_white(text[n - 1]))
        n--;
    text[n] = '\0';
    const char *start = str_skip_blanks(text);
    size_t len = n - size_t(start - text);
    if (start != text)
        memmove(text, start, len + 1);
    return text + len;
}

// The end pointer is one past the last character and must be writable, as the terminator lands
// there when nothing is trimmed. Leading blanks stay in the buffer; the result points past them.
char *str_trim_range(char *start, char *end)
{
    while (end > start && is_white(end[-1]))
        end--;
    *end = '\0';
    return str_skip_blanks(start);
}

char *str_ascii_lower_in_place(char *text)
{
    for (char *p = text; *p; p++) {
        // Bytes outside A-Z are left alone, so the bytes of multibyte UTF-8 characters survive
        // unchanged.
        if (*p >= 'A' && *p <= 'Z')
            *p = char(*p - 'A' + 'a');
    }
    return text;
}

char *str_find_last(const char *haystack, const char *needle)
{
    size_t hl = strlen(haystack);
    size_t nl = strlen(needle);
    if (nl > hl)
        return nullptr;
    // Tries the rightmost possible position first. The test against haystack comes before the
    // decrement, so p never moves in front of the buffer. An empty needle matches at the
    // terminator.
    for (const char *p = haystack + (hl - nl);; p--) {
        if (memcmp(p, needle, nl) == 0)
            return const_cast<char *>(p);
        if (p == haystack)
            return nullptr;
    }
}

size_t str_count_occurrences(const char *text, const char *pattern)
{
    size_t pl = strlen(pattern);
    // An empty pattern counts once before each character and once at the end; strstr would
    // otherwise match at the same place forever. Other matches do not overlap: "aa" occurs once in
    // "aaa".
    if (pl == 0)
        return strlen(text) + 1;
    size_t count = 0;
    for (const char *p = strstr(text, pattern); p; p = strstr(p + pl, pattern))
        count++;
    return count;
}

char *str_replace_all_alloc(const char *text, size_t count, const char *pattern,
                            const char *replacement)
{
    size_t pl = strlen(pattern);
    if (pl == 0)
        return dup_or_die(text);
    size_t rl = strlen(replacement);

    // Size the result by the occurrences really present (at most count),
    // so a wrong count can never overrun the new string.
    size_t found = 0;
    for (const char *p = strstr(text, pattern); p && found < count; p = strstr(p + pl, pattern))
        found++;

    // For "a-b-c" with "-" replaced twice by "::", base is 5 - 2 + 1 = 4 and the allocation is 4 +
    // 2 * 2 = 8 bytes, which is "a::b::c" and its NUL.
    size_t base = strlen(text) - found * pl + 1;
    // Tested by division, because found * rl itself could wrap and give a block too small for the
    // copies below.
    if (rl && found > (SIZE_MAX - base) / rl)
        msg_die_out_of_memory();
    char *result = alloc_text_or_die(base + found * rl);

    char *w = result;
    const char *r = text;
    // Repeats the search that produced found, from the same start and with the same step, so
    // strstr cannot return NULL here. What follows the last replaced match is copied by the
    // strcpy.
    for (size_t i = 0; i < found; i++) {
        const char *hit = strstr(r, pattern);
        memcpy(w, r, size_t(hit - r));
        w += hit - r;
        memcpy(w, replacement, rl);
        w += rl;
        r = hit + pl;
    }
    strcpy(w, r);
    return result;
}

char *str_copy_bounded(char *destination, const char *source, size_t size)
{
    // With no room even for a terminator the destination is left untouched. Otherwise size
    // includes the NUL, so at most size - 1 characters are copied.
    if (size == 0)
        return destination;
    size_t n = strnlen(source, size - 1);
    memcpy(destination, source, n);
    destination[n] = '\0';
    return destination;
}

// Copies front to back, so the two may overlap as long as destination is not after source; strcpy
// gives no such promise. Returns the new terminator.
char *str_move_within_buffer(char *destination, const char *source)
{
    while ((*destination = *source++) != '\0')
        destination++;
    return destination;
}

char *str_copy_ifname(char *destination, const char *name)
{
    // strncpy fills the whole field: a shorter name is padded with NULs, and a name of
    // STR_IFNAME_SIZE or more characters leaves no terminator.
    return strncpy(destination, name, STR_IFNAME_SIZE);
}

void str_wipe_in_place(char *text)
{
    if (!text)
        return;
    // volatile: the wipe must not be dropped as a dead store.
    for (volatile char *p = text; *p; p++)
        *p = '\0';
}

// Writes exactly two digits per byte and no terminator; the returned end lets the caller add one
// or go on writing.
char *str_bytes_to_hex_lower(char *destination, const void *source, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char *s = static_cast<const unsigned char *>(source);
    for (size_t i = 0; i < count; i++) {
        *destination++ = digits[s[i] >> 4];
        *destination++ = digits[s[i] & 15];
    }
    return destination;
}

// Reads one or two digits per byte with an optional ':' after each, so "0a:1:ff" gives the bytes
// 0x0a, 0x01 and 0xff. The end of the output is returned. Callers must look at errno as well: it
// is 0 when the whole text was used, and ERANGE, with a non-NULL result, when the buffer filled
// first.
char *str_parse_hex_bytes(char *destination, const char *text, size_t size)
{
    char *end = destination + size;
    while (*text) {
        // Tested only while text remains, so input that fills the buffer exactly still succeeds.
        if (destination == end) {
            errno = ERANGE;
            return destination;
        }
        int value = hex_value(*text);
        if (value < 0) {
            errno = EINVAL;
            return nullptr;
        }
        text++;
        int low = hex_value(*text);
        if (low >= 0) {
            value = value * 16 + low;
            text++;
        }
        *destination++ = char(value);
        if (*text == ':')
            text++;
    }
    errno = 0;
    return destination;
}

// Called with *text just past a backslash. *text moves only when an escape is recognised;
// otherwise a backslash is returned and the next character is left to be read as ordinary text.
char str_decode_escape(const char **text)
{
    const char *p = *text;
    if (*p == 'x') {
        int value = hex_value(p[1]);
        if (value < 0)
            return '\\';
        p += 2;
        int low = hex_value(*p);
        if (low >= 0) {
            value = value * 16 + low;
            p++;
        }
        *text = p;
        return char(value);
    }
    if (*p >= '0' && *p <= '7') {
        int value = 0;
        for (int digits = 0; digits < 3 && *p >= '0' && *p <= '7'; digits++) {
            // A digit that would pass 255 is left unread: "400" stops at octal 40, which is a
            // space, and the final "0" stays in the text.
            int next = value * 8 + (*p - '0');
            if (next > 255)
                break;
            value = next;
            p++;
        }
        *text = p;
        return char(value);
    }
    static const char letters[] = "abefnrtv\\";
    static const char codes[] = {7, 8, 27, 12, 10, 13, 9, 11, 92};
    // strchr also finds the terminating NUL of letters, which would index past codes, so a
    // backslash at the end of the text is kept out here.
    const char *hit = *p ? strchr(letters, *p) : nullptr;
    if (!hit)
        return '\\';
    *text = p + 1;
    return codes[hit - letters];
}

// The output is never longer than the input, because each escape takes at least as many characters
// as it yields.
char *str_copy_unescaped(char *destination, const char *source)
{
    for (;;) {
        char c = *source++;
        // Only a NUL read from the source ends the loop. One decoded from an escape such as "\0"
        // is stored like any other byte, so the returned end, not strlen, gives the true length.
        if (c == '\\')
            c = str_decode_escape(&source);
        else if (c == '\0')
            break;
        *destination++ = c;
    }
    *destination = '\0';
    return destination;
}

// Strict mode has two failure results: NULL for a malformed "%" sequence, and text + 1 for an
// encoded '/' or NUL. Callers must compare the result with text. After either failure the buffer
// may be partly rewritten.
PEL_CONNECTION_PATH char *str_url_decode_in_place(char *text, bool strict)
{
    char *w = text;
    const char *r = text;
    while (*r) {
        char c = *r;
        if (c == '+' && !strict) {
            *w++ = ' ';
            r++;
        } else if (c == '%') {
            int high = hex_value(r[1]);
            // The second digit is read only if the first was valid, so a "%" at the end of the
            // text does not lead past the NUL.
            int low = high >= 0 ? hex_value(r[2]) : -1;
            if (low < 0) {
                // Outside strict mode a malformed "%" is kept literally and decoding goes on with
                // the character after it.
                if (strict)
                    return nullptr;
                *w++ = '%';
                r++;
                continue;
            }
            c = char(high * 16 + low);
            if (strict && (c == '/' || c == '\0'))
                return text + 1;
            *w++ = c;
            r += 3;
        } else {
            *w++ = c;
            r++;
        }
    }
    *w = '\0';
    return text;
}

// Takes ownership of text and frees it on the fourth later call, when its slot comes round again.
// Callers must neither free the result nor hold it longer than that. The slots start as NULL,
// which free accepts.
char *str_autofree_keep(char *text)
{
    static char *ring[4];
    static unsigned cursor;
    free(ring[cursor]);
    ring[cursor] = text;
    cursor = (cursor + 1) % 4;
    return text;
}

// ---- Keyword tables -----------------------------------------------------

int str_index_in_list(const char *list, const char *key)
{
    int i = 0;
    // The list is a run of NUL-terminated words closed by an empty one, so an empty key matches
    // nothing.
    for (const char *e = list; *e; e += strlen(e) + 1, i++) {
        if (strcmp(e, key) == 0)
            return i;
    }
    return -1;
}

int str_index_in_list_abbrev(const char *list, const char *key)
{
    size_t kl = strlen(key);
    if (kl == 0)
        return -1;
    int found = -1;
    int i = 0;
    for (const char *e = list; *e; e += strlen(e) + 1, i++) {
        if (strncmp(e, key, kl) != 0)
            continue;
        // A full match wins at once, even after one partial match: with "addr" and "add", the key
        // "add" gives 1. A second partial match met first ends the search with -1, as "ad" does
        // here.
        if (e[kl] == '\0')
            return i;
        if (found >= 0)
            return -1;
        found = i;
    }
    return found;
}

char *str_list_nth(const char *list, int n)
{
    // An n past the end stops on the closing empty word, so the result is "" and not NULL.
    while (n-- > 0 && *list)
        list += strlen(list) + 1;
    return const_cast<char *>(list);
}

int str_index_in_array(const char *const *array, const char *key)
{
    for (int i = 0; array[i]; i++) {
        if (strcmp(array[i], key) == 0)
            return i;
    }
    return -1;
}

static int compare_strings(const void *a, const void *b)
{
    // qsort hands over the addresses of the array's elements, hence the extra level of pointer.
    // The order is by byte value.
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

void str_array_sort(char **array, size_t count)
{
    if (count > 1)
        qsort(array, count, sizeof *array, compare_strings);
}

// ---- ListLink lists -----------------------------------------------------

static ListLink *new_node(ListLink *next, void *data)
{
    ListLink *node = static_cast<ListLink *>(realloc_or_die(nullptr, sizeof(ListLink)));
    node->next = next;
    node->data = data;
    return node;
}

// The old head is read as an argument before *head is overwritten, so an empty list needs no
// special case.
ListLink *list_prepend_node(ListLink **head, void *data)
{
    *head = new_node(*head, data);
    return *head;
}

ListLink *list_append_node(ListLink **head, void *data)
{
    // Walks the links rather than the nodes, ending on the one that holds NULL; in an empty list
    // that is the caller's head itself. Each call passes over the whole list, which ListQueue
    // avoids.
    while (*head)
        head = &(*head)->next;
    *head = new_node(nullptr, data);
    return *head;
}

// Frees the node but not its data, which passes to the caller. An empty list and a node holding
// NULL data give the same result.
void *list_pop_front(ListLink **head)
{
    ListLink *first = *head;
    if (!first)
        return nullptr;
    void *data = first->data;
    *head = first->next;
    free(first);
    return data;
}

// Only takes the node out of the chain; the node and its data remain the caller's to free. A node
// that is not in the list changes nothing.
void list_unlink_node(ListLink **head, ListLink *node)
{
    for (; *head; head = &(*head)->next) {
        if (*head == node) {
            *head = node->next;
            return;
        }
    }
}

void list_free_each(ListLink *first, void (*free_data)(void *))
{
    while (first) {
        // Read before the node is freed. With a NULL free_data only the nodes go and the data is
        // left to its owner.
        ListLink *next = first->next;
        if (free_data)
            free_data(first->data);
        free(first);
        first = next;
    }
}

ListLink *list_reverse_order(ListLink *first)
{
    // Relinks the existing nodes without allocating. The old first node becomes the last, so the
    // caller must keep the returned head.
    ListLink *reversed = nullptr;
    while (first) {
        ListLink *next = first->next;
        first->next = reversed;
        reversed = first;
        first = next;
    }
    return reversed;
}

ListLink *list_find_text(ListLink *first, const char *text)
{
    for (; first; first = first->next) {
        if (strcmp(static_cast<const char *>(first->data), text) == 0)
            return first;
    }
    return nullptr;
}

// The tail holds the address of the last node's next field, or NULL for an empty queue, so
// appending needs no walk. Removing the last node by other means than list_queue_pop_front would
// leave tail pointing into it.
ListLink *list_queue_append(ListQueue *queue, void *data)
{
    ListLink **end = queue->tail ? queue->tail : &queue->head;
    *end = new_node(nullptr, data);
    queue->tail = &(*end)->next;
    return *end;
}

void *list_queue_pop_front(ListQueue *queue)
{
    void *data = list_pop_front(&queue->head);
    // The tail pointed into the node just freed; NULL makes the next append start again at head.
    if (!queue->head)
        queue->tail = nullptr;
    return data;
}

// ---- Paths --------------------------------------------------------------

char *path_join_or_die(const char *directory, const char *name)
{
    if (!directory)
        directory = "";
    // Exactly one slash joins the parts when directory has at most one at its end: "a/" and "/b"
    // give "a/b". An empty or NULL directory gives "/b", which is why path_search_executable
    // passes "." for an empty PATH element.
    while (*name == '/')
        name++;
    size_t dl = strlen(directory);
    bool add_slash = dl == 0 || directory[dl - 1] != '/';
    size_t nl = strlen(name);
    char *p = alloc_text_or_die(dl + add_slash + nl + 1);
    memcpy(p, directory, dl);
    if (add_slash)
        p[dl] = '/';
    memcpy(p + dl + add_slash, name, nl + 1);
    return p;
}

// NULL means the name was "." or "..", not a failure, since the join itself does not return
// without a result.
char *path_join_skip_dots(const char *directory, const char *name)
{
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return nullptr;
    return path_join_or_die(directory, name);
}

PEL_START_PATH char *path_after_last_slash(const char *path)
{
    const char *slash = strrchr(path, '/');
    return const_cast<char *>(slash ? slash + 1 : path);
}

PEL_CONNECTION_PATH char *path_last_component(const char *path)
{
    // Without this case "/" would give an empty name. A path such as "a/" still does;
    // path_last_component_stripped removes the slash first, at the price of changing its argument.
    if (path[0] == '/' && path[1] == '\0')
        return const_cast<char *>(path);
    return path_after_last_slash(path);
}

char *path_last_component_stripped(char *path)
{
    strip_trailing_slashes(path);
    return path_last_component(path);
}

char *path_skip_dev_prefix(const char *name)
{
    const char *rest = str_after_prefix(name, "/dev/");
    return const_cast<char *>(rest ? rest : name);
}

char *path_normalize_in_place(char *path)
{
    // w never passes r, so the path is rewritten front to back in place.
    char *w = path;
    const char *r = path;
    if (*r == '/')
        *w++ = '/';
    // Just past the leading '/' of an absolute path, else the start of the buffer. So "/.."
    // becomes "/", and a relative "a/.." becomes an empty string.
    char *const floor = w;  // ".." never climbs above this
    for (;;) {
        while (*r == '/')
            r++;
        if (!*r)
            break;
        const char *end = strchrnul(r, '/');
        size_t len = size_t(end - r);
        if (len == 1 && r[0] == '.') {
            // vanishes
        } else if (len == 2 && r[0] == '.' && r[1] == '.') {
            // Backs over the last component kept and the slash before it: "a/b" followed by ".."
            // leaves "a". The work is on text alone, so symbolic links are not consulted.
            while (w > floor && *--w != '/') {
            }
        } else {
            if (w > floor)
                *w++ = '/';
            // Source and target may overlap once something has been dropped, hence memmove.
            memmove(w, r, len);
            w += len;
        }
        r = end;
    }
    *w = '\0';
    return w;
}

char *path_absolute_normalized(const char *path)
{
    char *full;
    if (path[0] == '/') {
        full = dup_or_die(path);
    } else {
        char *cwd = path_current_dir_alloc(nullptr);
        if (!cwd)
            return nullptr;
        full = path_join_or_die(cwd, path);
        free(cwd);
    }
    path_normalize_in_place(full);
    return full;
}

// The buffer must be NULL or a malloc-family block; it is consumed in either outcome, freed on
// failure and otherwise resized into the result.
char *path_current_dir_alloc(char *buffer)
{
    for (size_t size = CWD_FIRST_SIZE;; size += CWD_GROW_STEP) {
        buffer = static_cast<char *>(realloc_or_die(buffer, size));
        if (getcwd(buffer, size))
            break;
        // ERANGE only means the buffer was too small, so the loop tries a larger one; any other
        // error is final and reported.
        if (errno != ERANGE) {
            msg_print_error_errno("getcwd");
            free(buffer);
            return nullptr;
        }
    }
    return static_cast<char *>(realloc_or_die(buffer, strlen(buffer) + 1));
}

char *path_read_link_alloc(const char *path) { return path_read_link_at_alloc(AT_FDCWD, path); }

char *path_read_link_at_alloc(int dir_fd, const char *name)
{
    char *buffer = nullptr;
    for (size_t size = READLINK_STEP;; size += READLINK_STEP) {
        buffer = static_cast<char *>(realloc_or_die(buffer, size));
        ssize_t n = readlinkat(dir_fd, name, buffer, size);
        if (n < 0) {
            int saved = errno;
            free(buffer);
            errno = saved;
            return nullptr;
        }
        // readlinkat cuts a long target silently and adds no NUL. A full buffer may therefore be a
        // cut one, so a target of exactly 80 bytes is read again with 160; a smaller count also
        // leaves room for the terminator.
        if (size_t(n) < size) {
            buffer[n] = '\0';
            return buffer;
        }
    }
}

char *path_read_link_with_warning(const char *path)
{
    return path_read_link_at_with_warning(AT_FDCWD, path, path);
}

char *path_read_link_at_with_warning(int dir_fd, const char *name, const char *shown)
{
    char *target = path_read_link_at_alloc(dir_fd, name);
    if (!target) {
        // Saved because printing the message may change errno, which callers still need. EINVAL
        // from readlinkat means the name exists but is not a link.
        int e = errno;
        msg_print_error("%s: cannot read link: %s", shown,
                        e == EINVAL ? "not a symlink" : strerror(e));
        errno = e;
    }
    return target;
}

char *path_resolve_alloc(const char *path)
{
    return realpath(path, nullptr);
}

// Follows links in the last component only and returns a new string. A path that is no link, or
// does not exist, ends the chain and is the answer; other errors give NULL.
char *path_follow_links(const char *path)
{
    char *current = dup_or_die(path);
    for (int followed = 0;; followed++) {
        char *target = path_read_link_alloc(current);
        if (!target) {
            if (errno == EINVAL || errno == ENOENT)
                return current;
            free(current);
            return nullptr;
        }
        // Reached only when current is yet another link, so a chain of exactly 20 links still
        // succeeds and the 21st gives ELOOP.
        if (followed == MAX_FOLLOWED_LINKS) {
            free(target);
            free(current);
            errno = ELOOP;
            return nullptr;
        }
        // A relative target counts from the link's directory: "d/l" pointing to "x" becomes "d/x".
        // Trailing slashes go first, or "x" would be placed below the link. A link named without a
        // slash uses its target as it stands.
        if (target[0] != '/') {
            strip_trailing_slashes(current);
            if (strchr(current, '/')) {
                char *joined = replace_last_component(current, target);
                free(target);
                target = joined;
            }
        }
        free(current);
        current = target;
    }
}

namespace {

// The target of the dangling link path, made absolute: a relative target is
// taken from the link's own directory (the current directory for a bare
// name).  NULL when the current directory cannot be found.
char *dangling_link_destination(const char *path, char *target)
{
    // Takes over target: it is either returned itself or freed once the absolute path is built.
    if (target[0] == '/')
        return target;
    char *result;
    if (strchr(path, '/')) {
        result = replace_last_component(path, target);
    } else {
        char *cwd = path_current_dir_alloc(nullptr);
        result = cwd ? path_join_or_die(cwd, target) : nullptr;
        free(cwd);
    }
    free(target);
    return result;
}

// realpath of the parent of path with "/" + its last component appended.
char *resolve_parent_and_append(const char *path)
{
    // Reduces leading slashes to one, so that slash == path below recognises a file directly under
    // the root.
    while (path[0] == '/' && path[1] == '/')
        path++;
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/')
        end--;
    // The search is limited to end, so trailing slashes are passed over: "/a/b/" gives the parent
    // "/a" and the leaf "b". A name without any slash fails with ENOENT.
    const char *slash = static_cast<const char *>(memrchr(path, '/', end));
    if (!slash) {
        errno = ENOENT;
        return nullptr;
    }
    char *parent = slash == path ? dup_or_die("/") : dup_prefix_or_die(path, size_t(slash - path));
    char *resolved = realpath(parent, nullptr);
    free(parent);
    if (!resolved)
        return nullptr;
    char *leaf = dup_prefix_or_die(slash + 1, end - size_t(slash + 1 - path));
    char *result = path_join_or_die(resolved, leaf);
    free(leaf);
    free(resolved);
    return result;
}

}  // namespace

// Like realpath, but the last component may be missing, including when it is reached through
// dangling links. The directory above it must exist, or the result is NULL.
char *path_resolve_missing_ok(const char *path)
{
    char *owned = nullptr;  // path when it is a destination we built
    char *result = nullptr;
    for (int followed = 0;; followed++) {
        result = realpath(path, nullptr);
        if (result || errno != ENOENT)
            break;
        // realpath gives ENOENT both for a missing name and for a link to one. If the path cannot
        // be read as a link, only its parent is resolved; otherwise the loop starts again from the
        // link's destination.
        char *target = path_read_link_alloc(path);
        if (!target) {
            result = resolve_parent_and_append(path);
            break;
        }
        if (followed == MAX_DANGLING_HOPS) {
            free(target);
            errno = ELOOP;
            break;
        }
        // Built before owned is freed, because path points into owned from the second round on.
        char *next = dangling_link_destination(path, target);
        free(owned);
        owned = next;
        if (!next)
            return nullptr;
        path = owned;
    }
    // Keeps the errno of the failed step across free, so the caller sees why NULL came back.
    int saved = errno;
    free(owned);
    errno = saved;
    return result;
}
