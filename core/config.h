// Reader of delimited configuration lines: '#' comments, backslash
// continuation, tokens split in place, token-count checks.
//
// The delimiter text handed to each read names the comment character first
// and the token delimiters after it ("# \t": '#' comments, blank and tab
// delimiters).  With CFG_EXTRA_COMMENT the text starts with one more
// character that also begins a comment line ("%#:" ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Low byte: maximum number of tokens; next byte: minimum; the rest are the
// CFG_ bits below.
using ConfigReadFlags = uint32_t;

// After a token, skip the run of delimiters that follows.
constexpr ConfigReadFlags CFG_SKIP_DELIMITER_RUNS = 0x10000;
// Skip delimiters at the start of the line; trim them from the end of a
// rest-of-line token.
constexpr ConfigReadFlags CFG_TRIM_DELIMITERS = 0x20000;
// The last allowed token takes the rest of the line.
constexpr ConfigReadFlags CFG_REST_OF_LINE = 0x40000;
// Too few tokens end the applet (after the message).
constexpr ConfigReadFlags CFG_FEW_TOKENS_FATAL = 0x100000;
// The comment character also ends a token and the line.
constexpr ConfigReadFlags CFG_COMMENT_ENDS_LINE = 0x400000;
// The first character of the delimiter text is a second comment character.
constexpr ConfigReadFlags CFG_EXTRA_COMMENT = 0x800000;
// White space before the first character does not stop a line from being
// empty or a comment.
constexpr ConfigReadFlags CFG_SKIP_WHITE_BEFORE_COMMENT = 0x1000000;
// The usual setting: delimiter runs skipped and trimmed, the last token
// takes the rest, '#' ends the line.
constexpr ConfigReadFlags CFG_NORMAL = 0x470000;

constexpr ConfigReadFlags cfg_token_counts(unsigned minimum, unsigned maximum)
{
    return ConfigReadFlags(((minimum & 0xff) << 8) | (maximum & 0xff));
}

struct ConfigReader {
    FILE *stream;
    uintptr_t spare;        // free for the caller; the reader never touches it
    char *line;             // the current line; tokens point into it
    char *continuation;     // buffer for the line after a backslash
    size_t line_size;       // allocated sizes of the two buffers
    size_t continuation_size;
    uint32_t line_number;   // physical lines read so far
};

// opener gives the stream (stdio_open_read, stdio_open_read_or_die,
// stream_open_input_with_warning...); NULL when it gives none.
ConfigReader *cfg_reader_open_with(const char *path, FILE *(*opener)(const char *));
// "-" is standard input; a file that cannot be opened warns and gives NULL.
ConfigReader *cfg_open_input(const char *path);
// Tokens of the next usable line into tokens[0 .. maximum - 1] (unused
// slots NULL); returns their number, or 0 at end of file or for a NULL
// reader.  Tokens stay valid until the next read.  A line with fewer than
// the minimum prints "bad line %u: %d tokens found, %d needed" and is
// skipped (or ends the applet with CFG_FEW_TOKENS_FATAL).
int cfg_read_tokens(ConfigReader *reader, char **tokens, ConfigReadFlags flags,
                    const char *delimiters);
// Closes the stream (never standard input) and frees everything; NULL is
// allowed.
void cfg_reader_close(ConfigReader *reader);
