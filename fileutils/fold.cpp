// fold: break input lines that are wider than a given width.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "textinput.h"
#include "unicode.h"
#include "wrappers.h"

namespace {

enum : OptionMask {
    OPT_BYTES = 1 << 0,   // -b
    OPT_SPACES = 1 << 1,  // -s
    OPT_WIDTH = 1 << 2,   // -w
};

struct FoldJob {
    OptionMask opts;
    size_t width;
    bool unicode;
    std::vector<char> line;  // the output line being built
};

// The column after ch when it is written at column.
size_t fold_advance(const FoldJob &job, size_t column, unsigned char ch)
{
    if (job.opts & OPT_BYTES)
        return column + 1;
    switch (ch) {
    case '\t': return (column / 8 + 1) * 8;
    case '\b': return column ? column - 1 : 0;
    case '\r': return 0;
    default: break;
    }
    if (job.unicode && (ch & 0xc0) == 0x80)
        return column;
    return column + 1;
}

void fold_emit(const char *text, size_t length)
{
    fwrite_unlocked(text, 1, length, stdout);
    putchar_unlocked('\n');
}

void fold_stream(FoldJob &job, FILE *in)
{
    std::vector<char> &line = job.line;
    line.clear();
    size_t column = 0;
    int ch;
    while ((ch = getc_unlocked(in)) != EOF) {
        if (ch == '\n') {
            fold_emit(line.data(), line.size());
            line.clear();
            column = 0;
            continue;
        }
        for (;;) {
            const size_t next = fold_advance(job, column, static_cast<unsigned char>(ch));
            if (next <= job.width || line.empty()) {
                column = next;
                line.push_back(char(ch));
                break;
            }
            // ch would go past the width: break the line before it.
            size_t cut = line.size();
            if (job.opts & OPT_SPACES) {
                for (size_t i = line.size(); i > 0; i--) {
                    if (line[i - 1] == ' ' || line[i - 1] == '\t') {
                        cut = i;
                        break;
                    }
                }
            }
            fold_emit(line.data(), cut);
            line.erase(line.begin(), line.begin() + ptrdiff_t(cut));
            column = 0;
            for (char kept : line)
                column = fold_advance(job, column, static_cast<unsigned char>(kept));
        }
    }
    fwrite_unlocked(line.data(), 1, line.size(), stdout);
}

// "-N" (digits only) is the old spelling of "-w N".
void fold_rewrite_width_args(char **argv)
{
    for (size_t i = 1; argv[i]; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--") == 0)
            break;
        if (strcmp(arg, "-w") == 0) {
            if (!argv[++i])
                break;
            continue;
        }
        if (arg[0] == '-' && arg[1] && strspn(arg + 1, "0123456789") == strlen(arg + 1))
            argv[i] = str_format_alloc_or_die("-w%s", arg + 1);
    }
}

}  // namespace

int fold_applet(int /*argc*/, char **argv)
{
    fold_rewrite_width_args(argv);
    const char *width_text = nullptr;
    FoldJob job{};
    job.opts = opt_parse_argv(argv, "bsw:", &width_text);
    argv += optind;
    job.width = width_text ? num_parse_u32_range_or_die(width_text, 1, 10000) : 80;
    if (!(job.opts & OPT_BYTES)) {
        uni_detect_from_env();
        job.unicode = uni_is_on();
    }

    const int status =
        text_input_for_each(argv, [&job](FILE *in, const char *) { fold_stream(job, in); });
    msg_flush_stdout_exit(status);
}
