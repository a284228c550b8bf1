// paste: join corresponding lines of files, or (-s) all lines of each file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "messages.h"
#include "options.h"
#include "strutil.h"
#include "textinput.h"

namespace {

constexpr char OPTIONS[] = "d:s";
enum : OptionMask {
    OPT_DELIMITERS = opt_bit(OPTIONS, 'd'),  // -d
    OPT_SERIAL = opt_bit(OPTIONS, 's'),      // -s
};

struct PasteInput {
    FILE *stream;  // NULL once it has ended
    const char *name;
};

// The delimiter list, used in turn; a NUL entry stands for no delimiter.
struct PasteDelimiters {
    std::vector<char> list;
    size_t next;

    void put_next()
    {
        const char d = list[next];
        if (++next == list.size())
            next = 0;
        if (d)
            putchar_unlocked(d);
    }
};

struct PasteLine {
    char *text = nullptr;
    size_t capacity = 0;
    ~PasteLine() { free(text); }

    // The next line without its newline; -1 at the end of the input.
    ssize_t read(FILE *in)
    {
        ssize_t length = getline(&text, &capacity, in);
        if (length > 0 && text[length - 1] == '\n')
            length--;
        return length;
    }
};

// A line of an output row: the next delimiter goes before all but the first.
void paste_put(PasteDelimiters &delimiters, bool &any, const PasteLine &line, ssize_t length)
{
    if (any)
        delimiters.put_next();
    any = true;
    fwrite_unlocked(line.text, 1, size_t(length), stdout);
}

int paste_finish(PasteInput &input)
{
    const int failed = text_input_close(input.stream, input.name);
    input.stream = nullptr;
    return failed;
}

// Every file becomes one line.
int paste_serial(std::vector<PasteInput> &inputs, PasteDelimiters &delimiters)
{
    PasteLine line;
    int status = 0;
    for (PasteInput &input : inputs) {
        delimiters.next = 0;
        bool any = false;
        ssize_t length;
        while ((length = line.read(input.stream)) >= 0)
            paste_put(delimiters, any, line, length);
        if (any)
            putchar_unlocked('\n');
        status |= paste_finish(input);
    }
    return status;
}

// Row by row: the next line of every file, in operand order.  Until the
// last file ends, one that has ended gives an empty field (its delimiter
// still comes), so the columns stay in place; every row ends with a
// newline.
int paste_rows(std::vector<PasteInput> &inputs, PasteDelimiters &delimiters)
{
    PasteLine line;
    int status = 0;
    size_t open = inputs.size();
    while (open) {
        delimiters.next = 0;
        bool any = false;
        size_t empty = 0;  // empty fields before the row's first line
        for (PasteInput &input : inputs) {
            const ssize_t length = input.stream ? line.read(input.stream) : -1;
            if (length < 0 && input.stream) {
                status |= paste_finish(input);
                open--;
            }
            if (length < 0) {
                // An empty field; before the row's first line its
                // delimiter waits, as the row may hold no line at all.
                if (any)
                    delimiters.put_next();
                else
                    empty++;
                continue;
            }
            for (; empty; empty--)
                delimiters.put_next();
            paste_put(delimiters, any, line, length);
        }
        if (any)
            putchar_unlocked('\n');
    }
    return status;
}

}  // namespace

int paste_applet(int /*argc*/, char **argv)
{
    const char *delimiter_text = "\t";
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &delimiter_text);
    argv += optind;

    if (!*delimiter_text)
        msg_die_text("-d '' is not supported");
    PasteDelimiters delimiters{};
    delimiters.list.resize(strlen(delimiter_text) + 1);
    const char *end = str_copy_unescaped(delimiters.list.data(), delimiter_text);
    delimiters.list.resize(size_t(end - delimiters.list.data()));

    // Every file is opened before anything is printed.
    std::vector<PasteInput> inputs;
    for (const char *const *name = text_input_names(argv); *name; name++) {
        FILE *stream = stream_open_filter_input(*name);
        if (!stream)
            msg_die_silently();
        inputs.push_back({stream, *name});
    }

    const int status = (opts & OPT_SERIAL) ? paste_serial(inputs, delimiters)
                                           : paste_rows(inputs, delimiters);
    msg_flush_stdout_exit(status);
}
