// dos2unix and unix2dos: convert line ends between CR LF and LF, of files
// in place or from standard input to standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "replace.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^du" "\0" "u--d:d--u";
enum : OptionMask {
    OPT_TO_DOS = opt_bit(OPTIONS, 'd'),   // -d
    OPT_TO_UNIX = opt_bit(OPTIONS, 'u'),  // -u
};

// Drops every carriage return; with to_dos writes each newline as CR LF.
void convert_stream(FILE *in, FILE *out, bool to_dos)
{
    int c;
    while ((c = getc_unlocked(in)) != EOF) {
        if (c == '\r')
            continue;
        if (c == '\n' && to_dos)
            putc_unlocked('\r', out);
        putc_unlocked(c, out);
    }
}

void convert_standard_input(bool to_dos)
{
    if (fd_is_output_file(STDIN_FILENO, stdin_name))
        msg_die_silently();
    errno = 0;
    convert_stream(stdin, stdout, to_dos);
    if (ferror(stdin))
        msg_die_errno_text("read error");
}

// Converts one file: the result is written to a new file beside it, which
// replaces the file only when everything was read and written.  Only a
// regular file is converted: a device or a FIFO would be read as it is and
// then replaced by a file, so it is skipped (a directory cannot be read and
// ends the run below).
void convert_file(const char *name, bool to_dos)
{
    char *path = path_follow_links(name);
    if (!path)
        msg_die_errno("%s", name);
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        msg_print_error("skipping '%s': not a regular file", name);
        free(path);
        return;
    }
    FILE *in = stdio_open_read_or_die(path);

    FileReplace replace;
    FILE *out = nullptr;
    if (file_replace_begin(&replace, path) != 0 || !(out = file_replace_stream(&replace))) {
        file_replace_report(&replace);
        msg_die_silently();
    }
    errno = 0;
    convert_stream(in, out, to_dos);
    // A read error must not pass for the end of the file: the shortened
    // copy would replace the whole one.
    int error = ferror(in) ? (errno ? errno : EIO) : 0;
    if (fclose(in) != 0 && !error)
        error = errno;
    if (error) {
        errno = error;
        msg_die_errno_only();
    }
    file_replace_commit_or_die(&replace);
    free(path);
}

}  // namespace

int dos2unix_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    argv += optind;

    bool to_dos;
    if (opts & OPT_TO_DOS)
        to_dos = true;
    else if (opts & OPT_TO_UNIX)
        to_dos = false;
    else
        to_dos = g_rt.applet_name[0] != 'd';

    if (!*argv)
        convert_standard_input(to_dos);
    for (; *argv; argv++) {
        if (strcmp(*argv, "-") == 0)
            convert_standard_input(to_dos);
        else
            convert_file(*argv, to_dos);
    }
    msg_flush_stdout_exit(0);
}
