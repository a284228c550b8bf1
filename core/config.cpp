// Reader of delimited configuration lines.
#include "config.h"

#include <cstdlib>
#include <cstring>

#include "fdio.h"
#include "messages.h"
#include "wrappers.h"

// Turns configuration text into tokens, one usable line per call. The reader owns the stream and
// two growing line buffers; each read joins backslash-continued physical lines into the first
// buffer, then cuts that buffer in place by writing NULs over delimiters. Tokens are therefore
// pointers into the reader's memory, and the next read or the close invalidates them. Blank,
// comment and too-short lines are passed over inside the read loop.
ConfigReader *cfg_reader_open_with(const char *path, FILE *(*opener)(const char *))
{
    FILE *stream = opener(path);
    if (!stream)
        return nullptr;
    // Zeroed memory matters: getline allocates a buffer itself when it is handed a null pointer.
    auto *reader = static_cast<ConfigReader *>(mem_alloc_zeroed_or_die(sizeof(ConfigReader)));
    reader->stream = stream;
    return reader;
}

ConfigReader *cfg_open_input(const char *path)
{
    return cfg_reader_open_with(path, stream_open_input_with_warning);
}

void cfg_reader_close(ConfigReader *reader)
{
    if (!reader)
        return;
    if (reader->stream && reader->stream != stdin)
        fclose(reader->stream);
    free(reader->line);
    free(reader->continuation);
    free(reader);
}

namespace {

// One physical line into *buffer without its newline and cut at an
// embedded NUL; its length, or -1 at end of file.
ssize_t read_physical_line(ConfigReader *reader, char **buffer, size_t *size)
{
    ssize_t length = getline(buffer, size, reader->stream);
    if (length < 0)
        return -1;
    reader->line_number++;
    // Measured again because getline counts bytes past an embedded NUL, while the code below
    // treats the line as a C string.
    length = ssize_t(strlen(*buffer));
    if (length > 0 && (*buffer)[length - 1] == '\n')
        (*buffer)[--length] = '\0';
    return length;
}

// The next logical line: physical lines ending in a backslash are joined
// with the one that follows, the backslash dropped.
ssize_t read_logical_line(ConfigReader *reader)
{
    ssize_t length = read_physical_line(reader, &reader->line, &reader->line_size);
    while (length > 0 && reader->line[length - 1] == '\\') {
        reader->line[--length] = '\0';
        ssize_t more = read_physical_line(reader, &reader->continuation,
                                          &reader->continuation_size);
        // A backslash on the last line of the file is still dropped, and the text before it is
        // returned as the line.
        if (more < 0)
            break;
        size_t needed = size_t(length) + size_t(more) + 1;
        if (needed > reader->line_size) {
            reader->line = static_cast<char *>(mem_realloc_or_die(reader->line, needed));
            // The size must follow the reallocation, since getline trusts it on the next read.
            reader->line_size = needed;
        }
        memcpy(reader->line + length, reader->continuation, size_t(more) + 1);
        length += more;
    }
    return length;
}

bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int cfg_read_tokens(ConfigReader *reader, char **tokens, ConfigReadFlags flags,
                    const char *delimiters)
{
    // For example, CFG_NORMAL | cfg_token_counts(2, 3) is 0x470203, giving maximum 3 and minimum
    // 2.
    const int maximum = int(flags & 0xff);
    const int minimum = int((flags >> 8) & 0xff);
    auto clear_tokens = [&] {
        for (int i = 0; i < maximum; i++)
            tokens[i] = nullptr;
    };
    clear_tokens();
    if (!reader)
        return 0;

    char extra_comment = '\0';
    if (flags & CFG_EXTRA_COMMENT) {
        extra_comment = *delimiters;
        if (*delimiters)
            delimiters++;
    }
    const char comment = *delimiters;
    // With an empty delimiter text this stays on the terminator instead of stepping past it.
    const char *const separators = comment ? delimiters + 1 : delimiters;
    // What ends a token: the delimiters, and the comment character too
    // when it ends lines.
    char enders[256];
    // At most 254 separators are copied, leaving room in the 256 bytes for the comment character
    // and the NUL.
    const size_t separator_count = strnlen(separators, sizeof(enders) - 2);
    memcpy(enders, separators, separator_count);
    size_t ender_count = separator_count;
    if ((flags & CFG_COMMENT_ENDS_LINE) && comment)
        enders[ender_count++] = comment;
    enders[ender_count] = '\0';
    const bool comment_ends_line = (flags & CFG_COMMENT_ENDS_LINE) && comment;

    for (;;) {
        // A short line skipped below leaves no tokens behind.
        clear_tokens();
        if (read_logical_line(reader) < 0)
            return 0;
        char *p = reader->line;
        if (flags & CFG_TRIM_DELIMITERS)
            p += strspn(p, separators);
        // Only the blank and comment test uses this pointer; p stays put, so leading white space
        // remains in the first token.
        const char *first = p;
        if (flags & CFG_SKIP_WHITE_BEFORE_COMMENT)
            while (is_white(*first))
                first++;
        if (*first == '\0' || (comment && *first == comment) ||
            (extra_comment && *first == extra_comment))
            continue;

        int count = 0;
        while (*p && count < maximum) {
            if (comment_ends_line && *p == comment)
                break;
            tokens[count++] = p;
            // With delimiters "# \t", CFG_NORMAL and maximum 2, "a b c # x" gives "a" and "b c":
            // the rest is cut at '#', then its trailing blank is trimmed.
            if (count == maximum && (flags & CFG_REST_OF_LINE)) {
                char *end = comment_ends_line ? strchrnul(p, comment) : p + strlen(p);
                *end = '\0';
                if (flags & CFG_TRIM_DELIMITERS)
                    while (end > p && strchr(separators, end[-1]))
                        *--end = '\0';
                break;
            }
            char *end = p + strcspn(p, enders);
            // Saved before the NUL overwrites it, because the comment test below still needs it.
            const char ender = *end;
            if (!ender)
                break;
            *end = '\0';
            if (comment_ends_line && ender == comment)
                break;
            p = end + 1;
            // Without this flag "a::b" split at ':' yields "a", "" and "b"; with it, "a" and "b".
            if (flags & CFG_SKIP_DELIMITER_RUNS)
                p += strspn(p, separators);
        }

        if (count >= minimum)
            return count;
        if (flags & CFG_FEW_TOKENS_FATAL)
            msg_die("bad line %u: %d tokens found, %d needed", reader->line_number, count,
                    minimum);
        // For a continued line the number is that of its last physical line.
        msg_print_error("bad line %u: %d tokens found, %d needed", reader->line_number, count,
                        minimum);
    }
}
