// rev: print each line with its characters in reverse order.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "unicode.h"
#include "wrappers.h"

namespace {

// Writes text[0, length) with its characters reversed.  With Unicode on a
// valid UTF-8 sequence stays one character; any other byte (a NUL, or
// part of an invalid sequence) is a character of its own.  text must have
// a NUL at text[length].
void rev_put_reversed(char *text, size_t length, char *reversed)
{
    size_t at = length;
    const bool unicode = uni_is_on();
    for (size_t i = 0; i < length;) {
        size_t size = 1;
        if (unicode && static_cast<unsigned char>(text[i]) >= 0x80) {
            UniChar code_point;
            const char *next = uni_decode_utf8(&code_point, text + i);
            if (code_point >= 0)
                size = size_t(next - (text + i));
        }
        at -= size;
        for (size_t k = 0; k < size; k++)
            reversed[at + k] = text[i + k];
        i += size;
    }
    fwrite_unlocked(reversed, 1, length, stdout);
}

}  // namespace

int rev_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "");
    argv += optind;
    uni_detect_from_env();
    static const char *const only_stdin[] = {"-", nullptr};
    const char *const *names = *argv ? argv : only_stdin;

    int status = 0;
    char *line = nullptr;
    size_t capacity = 0;
    char *reversed = nullptr;
    size_t reversed_capacity = 0;
    for (; *names; names++) {
        FILE *in = stream_open_filter_input(*names);
        if (!in) {
            status = 1;
            continue;
        }
        ssize_t length;
        errno = 0;
        while ((length = getline(&line, &capacity, in)) >= 0) {
            const bool newline = length > 0 && line[length - 1] == '\n';
            const size_t body = size_t(length) - (newline ? 1 : 0);
            line[body] = '\0';
            if (reversed_capacity < capacity) {
                reversed_capacity = capacity;
                reversed = static_cast<char *>(mem_realloc_or_die(reversed, reversed_capacity));
            }
            rev_put_reversed(line, body, reversed);
            if (newline)
                putchar_unlocked('\n');
            errno = 0;
        }
        if (ferror(in)) {
            msg_print_error_errno("%s", in == stdin ? stdin_name : *names);
            status = 1;
        }
        if (in == stdin)
            clearerr(in);
        else
            fclose(in);
    }
    free(line);
    free(reversed);
    msg_flush_stdout_exit(status);
}
