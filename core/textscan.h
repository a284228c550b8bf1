// Fast scanning of text in memory: counting a byte, finding a text with
// or without regard to ASCII case, and the texts that every match of a
// regular expression must contain, so that the lines of a large buffer
// can be searched as one piece and only the few that may match are given
// to the regular-expression engine.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// How often byte occurs in data[0, length).
size_t mem_count_byte(const void *data, size_t length, unsigned char byte);

// The first occurrence of needle in text[0, length), ASCII letters of
// either case matching each other when fold is set; NULL when there is
// none.  An empty needle is found at text.
const char *mem_find_text(const char *text, size_t length, const char *needle,
                          size_t needle_length, bool fold);
// Whether a[0, length) and b[0, length) hold the same text, ASCII letters
// of either case matching each other when fold is set.
bool mem_equal_text(const char *a, const char *b, size_t length, bool fold);

// Past the bracket expression of a regular expression that starts at p
// (just after its '['), or NULL when it does not end.
const char *re_skip_bracket(const char *p);

// Texts one of which is inside every match of the POSIX regular
// expression (basic, or extended with the flag): one per alternative at
// the top level.  Empty when that cannot be told (an alternative without
// such a text, or a construct not understood).  *whole is set when the
// expression matches exactly its one text and nothing else.
std::vector<std::string> re_required_texts(const char *pattern, bool extended, bool *whole);

// Finds the next place where any of a few texts occurs, remembering where
// each was found last so that a buffer is scanned once per text however
// often it is asked.
struct TextSet {
    struct Entry {
        std::string text;
        const char *found;  // next occurrence at or after the last question; NULL: none
        bool searched;      // found is valid for the current buffer
        bool exact;         // an occurrence is a match by itself (a caller's mark)
    };
    std::vector<Entry> entries;
    bool fold;
};

// Forgets the remembered places (the buffer changed).
void text_set_reset(TextSet *set);

// The earliest occurrence at or after from, before end, of any text; end
// when there is none.  *exact tells whether the text found there was
// marked exact (the earliest such one when several start at the same place).
const char *text_set_next(TextSet *set, const char *from, const char *end, bool *exact);

// Many texts looked for at once, ASCII letters of either case matching
// each other when fold is set.  Texts holding the line delimiter are left
// out (no line holds one).
struct TextAutomaton;
TextAutomaton *text_automaton_new(const std::vector<std::string> &texts, bool fold,
                                  char delimiter);
void text_automaton_free(TextAutomaton *a);

// Where an occurrence must stand: anywhere, as a whole word (no letter,
// digit or '_' next to it on either side), or as a whole line.
enum TextPlace : unsigned char { TEXT_ANYWHERE, TEXT_WORD, TEXT_LINE };

// In the lines [from, end) (the last one's delimiter may be missing): the
// end of the first occurrence of a text that stands where place asks,
// NULL when there is none.
const char *text_automaton_next(const TextAutomaton *a, const char *from, const char *end,
                                TextPlace place);

// In the line [0, len): of the occurrences that stand where place asks and
// start at or after from, the leftmost, the longest of those, in
// [*so, *eo).
bool text_automaton_find(const TextAutomaton *a, const char *line, size_t len, size_t from,
                         TextPlace place, size_t *so, size_t *eo);
