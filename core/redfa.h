// A fast matcher for plain regular expressions: a lazily built
// deterministic automaton that answers what the C library's matcher would
// (is there a match; where is the leftmost, longest one) for the
// expressions it accepts.  Callers keep the C library's compiled form for
// everything else and for when the automaton gives up.
#pragma once

#include <cstddef>
#include <string>

struct ReDfa;

// The automaton for a POSIX extended expression (case folded with icase),
// or NULL when the expression is outside the plain syntax it handles.
ReDfa *re_dfa_compile(const char *pattern, bool icase);
void re_dfa_free(ReDfa *d);

// 1 when text[0, len) holds a match, 0 when it does not, -1 when the
// automaton gave up (too many states): ask the C library.  notbol: the
// text does not start a line.
int re_dfa_test(ReDfa *d, const char *text, size_t len, bool notbol);

// The leftmost-longest match starting at or after from: 1 with *so and
// *eo set, 0 none, -1 the automaton gave up.
int re_dfa_find(ReDfa *d, const char *text, size_t len, size_t from, bool notbol, size_t *so,
                size_t *eo);

// The longest match that starts at `at` and ends at or before limit; the
// bytes after limit still count for '$' and the word tests: 1 with *eo
// set, 0 none, -1 the automaton gave up.
int re_dfa_longest_at(ReDfa *d, const char *text, size_t len, size_t at, size_t limit,
                      bool notbol, size_t *eo);

// The extended form of a basic expression when it has one the automaton
// can take (plain characters, brackets, '.', '*', \{m,n\}, \+, \?, \|,
// \( \), '^' and '$' where they anchor, \b \B \< \>, \w \W \s \S); false
// otherwise.
bool re_basic_to_extended(const char *basic, std::string *extended);

// The pattern (basic, or extended with extended set) with the '^' and '$'
// that anchor written as the buffer anchors \` and \', for the C library:
// they then hold only at the ends of the text.  The C library lets '$'
// hold before a newline that the match goes on over, and '^' after one,
// even when newlines are plain characters ("a$.", "a.^b" in "a\nb").
std::string re_buffer_anchors(const char *pattern, bool extended);
