// nl: number the lines of files; the numbering runs on across files.
#include <unistd.h>

#include <cstring>

#include "applet.h"
#include "messages.h"
#include "misc.h"
#include "options.h"
#include "textinput.h"
#include "wrappers.h"

namespace {

constexpr char NL_LONG_OPTIONS[] =
    OPT_LONG_REQ_ARG("body-numbering", "b") OPT_LONG_REQ_ARG("line-increment", "i")
    OPT_LONG_NO_ARG("no-renumber", "p") OPT_LONG_REQ_ARG("number-separator", "s")
    OPT_LONG_REQ_ARG("starting-line-number", "v") OPT_LONG_REQ_ARG("number-width", "w");

}  // namespace

int nl_applet(int /*argc*/, char **argv)
{
    int width = 6, first = 1, increment = 1;
    const char *separator = "\t";
    const char *style = "t";
    // -p is accepted: numbering never restarts anyway.
    opt_parse_with_longopts(argv, "pw:+s:v:+i:+b:", NL_LONG_OPTIONS, &width, &separator, &first,
                            &increment, &style);
    argv += optind;

    LineNumbering numbering{};
    numbering.width = width;
    numbering.next = uint32_t(first);
    numbering.increment = increment;
    numbering.separator = separator;
    if (strcmp(style, "a") == 0)
        numbering.number_all = true;
    else if (strcmp(style, "t") == 0)
        numbering.number_non_empty = true;
    else if (strcmp(style, "n") != 0)
        applet_print_usage_exit();
    // Lines without a number are indented as far as the numbered ones.
    const size_t indent_length = size_t(width) + strlen(separator);
    char *indent = static_cast<char *>(mem_alloc_or_die(indent_length + 1));
    memset(indent, ' ', indent_length);
    indent[indent_length] = '\0';
    numbering.blank_prefix = indent;

    int status = 0;
    for (const char *const *name = text_input_names(argv); *name; name++)
        status |= file_print_numbered_lines(&numbering, *name);
    msg_flush_stdout_exit(status);
}
