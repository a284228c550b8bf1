// Strings, name lists, ListLink lists and paths.
//
// Conventions: functions that look into a text take const char * and hand
// back a plain char * into it (as strchr does); functions named _in_place
// or taking a destination write; functions named _alloc, _or_die or
// returning a "new string" hand back heap memory the caller frees.  Heap
// failures end the applet with "out of memory".
#pragma once

#include <cstddef>

// ---- Text ---------------------------------------------------------------

// Just past prefix when text starts with it (the whole text for ""), else NULL.
char *str_after_prefix(const char *text, const char *prefix);
// Where suffix starts when text ends with it, else NULL.
char *str_at_suffix(const char *text, const char *suffix);
// The last character when it equals ch, else NULL (NULL for "").
char *str_last_char_if(const char *text, int ch);
// Removes one trailing '\n'; where it was, or NULL.
char *str_chop_final_newline(char *text);
// White space: blank and 0x09..0x0d.
char *str_skip_blanks(const char *text);
char *str_skip_non_blanks(const char *text);
// Just past a leading [A-Za-z_][A-Za-z0-9_]* name (text itself if none).
char *str_skip_identifier(const char *text);
// Strips trailing then leading white space, moving the text to the start;
// returns the new terminating NUL.
char *str_trim_in_place(char *text);
// Strips white space before end (writing NUL there); returns start past
// its leading white space.
char *str_trim_range(char *start, char *end);
char *str_ascii_lower_in_place(char *text);
// Last occurrence, overlapping matches counted; "" finds the NUL.
char *str_find_last(const char *haystack, const char *needle);
// Non-overlapping occurrences, left to right; "" counts strlen + 1.
size_t str_count_occurrences(const char *text, const char *pattern);
// New string with the first count non-overlapping occurrences of pattern
// replaced (count normally from str_count_occurrences).  An empty pattern
// replaces nothing.
char *str_replace_all_alloc(const char *text, size_t count, const char *pattern,
                            const char *replacement);
// At most size - 1 characters plus a terminator (nothing for size 0).
char *str_copy_bounded(char *destination, const char *source, size_t size);
// Forward byte copy (destination may precede source in the same buffer);
// returns the copied terminator.
char *str_move_within_buffer(char *destination, const char *source);
// Interface-name field copy: exactly like strncpy(destination, name, 16),
// so a name of 16 or more characters leaves no terminator.
constexpr size_t STR_IFNAME_SIZE = 16;
char *str_copy_ifname(char *destination, const char *name);
// Zeroes every byte before the NUL; NULL is allowed.
void str_wipe_in_place(char *text);
// Two lowercase hex digits per byte, no terminator; returns the end.
char *str_bytes_to_hex_lower(char *destination, const void *source, size_t count);
// Hex pairs (optionally ':'-separated) into at most size bytes.  Returns the
// end of the output with errno 0, or ERANGE when the destination filled up
// before the text ended; NULL with errno EINVAL on a non-hex character.
char *str_parse_hex_bytes(char *destination, const char *text, size_t size);
// Decodes the escape that *text points at (the text after a backslash) and
// advances *text past it; an unknown escape gives '\\' and does not move.
char str_decode_escape(const char **text);
inline char str_decode_escape(char **text)
{
    return str_decode_escape(const_cast<const char **>(text));
}
// Copies source with every backslash escape decoded (may run in place);
// returns the destination's NUL.
char *str_copy_unescaped(char *destination, const char *source);
// Decodes %XX in place.  Lenient: '+' is a blank, malformed escapes stay.
// Strict: '+' stays, a malformed escape gives NULL, a decoded '/' or NUL
// gives text + 1 (reject marker).  Otherwise returns text.
char *str_url_decode_in_place(char *text, bool strict);
// Stores a heap string in a four-slot ring and returns it: the string stays
// valid until four more are stored, then it is freed.
char *str_autofree_keep(char *text);

// ---- Keyword tables -----------------------------------------------------
// A name list is "one\0two\0three\0" (the literal adds the final NUL).

int str_index_in_list(const char *list, const char *key);
// Exact match, or the only entry key abbreviates; -1 for "" or ambiguity.
int str_index_in_list_abbrev(const char *list, const char *key);
// Entry n (from 0); past the end, the empty string ending the list.
char *str_list_nth(const char *list, int n);
int str_index_in_array(const char *const *array, const char *key);
template <typename T>
size_t str_array_length(T *const *array)
{
    size_t n = 0;
    while (array[n])
        n++;
    return n;
}
void str_array_sort(char **array, size_t count);

// ---- ListLink lists -----------------------------------------------------

struct ListLink {
    ListLink *next;  // NULL ends the list
    void *data;      // owned by the caller
};

ListLink *list_prepend_node(ListLink **head, void *data);
ListLink *list_append_node(ListLink **head, void *data);
// Data of the first node, which is unlinked and freed; NULL when empty.
void *list_pop_front(ListLink **head);
// Unlinks node when it is on the list (the node is not freed).
void list_unlink_node(ListLink **head, ListLink *node);
void list_free_each(ListLink *first, void (*free_data)(void *));
ListLink *list_reverse_order(ListLink *first);
ListLink *list_find_text(ListLink *first, const char *text);

// A list built at its end: its head and the next field that ends it, so
// that an append costs the same however long the list has grown.  A
// zeroed record is an empty queue; its nodes are plain ListLink nodes.
struct ListQueue {
    ListLink *head;
    ListLink **tail;  // NULL while the queue is empty
};

ListLink *list_queue_append(ListQueue *queue, void *data);
// Data of the first node, which is unlinked and freed; NULL when empty.
void *list_queue_pop_front(ListQueue *queue);

// ---- Paths --------------------------------------------------------------

// directory + "/" + name; NULL directory is "", no doubled '/', leading
// '/' of name dropped.
char *path_join_or_die(const char *directory, const char *name);
// NULL for the names "." and "..", else path_join_or_die.
char *path_join_skip_dots(const char *directory, const char *name);
char *path_after_last_slash(const char *path);
// After the last '/'; "/" for "/"; "" for other paths ending in '/'.
char *path_last_component(const char *path);
// Strips trailing '/' in place (never the first character) first.
char *path_last_component_stripped(char *path);
char *path_skip_dev_prefix(const char *name);
// Collapses '//', '.', '..' (never above the root) and a trailing '/';
// returns the new NUL.
char *path_normalize_in_place(char *path);
// New string: path made absolute against the current directory and
// normalised; NULL (warned) when the current directory is unknown.
char *path_absolute_normalized(const char *path);
// The current directory in buffer (a heap block or NULL), reallocated to
// fit; warns "getcwd" and returns NULL (buffer freed) on failure.
char *path_current_dir_alloc(char *buffer);
// A link's target in a new string; NULL with errno kept on failure.
char *path_read_link_alloc(const char *path);
char *path_read_link_with_warning(const char *path);
// The same for name in the directory dir_fd (AT_FDCWD: the current one);
// the warning names the link shown.
char *path_read_link_at_alloc(int dir_fd, const char *name);
char *path_read_link_at_with_warning(int dir_fd, const char *name, const char *shown);
// realpath into a new string, or NULL.
char *path_resolve_alloc(const char *path);
// Follows symbolic links (at most 20) without resolving anything else.
char *path_follow_links(const char *path);
// realpath that tolerates a missing last component or a dangling link.
char *path_resolve_missing_ok(const char *path);
