// uudecode: turn the uuencoded (or base64) body after a "begin" line back
// into the file it names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applet.h"
#include "base64.h"
#include "beneath.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "replace.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^o:" "\0" "?1";
enum : OptionMask { OPT_OUTPUT = opt_bit(OPTIONS, 'o') };

constexpr size_t LINE_LIMIT = 65536;
constexpr unsigned MAX_LINE_BYTES = 45;

// The 6-bit value of a uuencoded character.
unsigned uu_value(char ch)
{
    return unsigned(static_cast<unsigned char>(ch) - 32) & 63;
}

// A line of the traditional body, without its line end; dies "short file"
// at the end of the input.
char *uu_read_body_line(FILE *in)
{
    size_t limit = LINE_LIMIT;
    char *line = stdio_read_until_str_limited(in, "\n", &limit);
    if (!line)
        msg_die_text("short file");
    while (limit && (line[limit - 1] == '\n' || line[limit - 1] == '\r'))
        line[--limit] = '\0';
    return line;
}

void uu_decode_body(FILE *in, FILE *out)
{
    for (;;) {
        char *line = uu_read_body_line(in);
        if (strcmp(line, "end") == 0) {
            free(line);
            return;
        }
        const size_t length = strlen(line);
        const unsigned count = length ? uu_value(line[0]) : 0;
        if (count > MAX_LINE_BYTES)
            msg_die_text("line too long");
        if (length <= count * 4 / 3)
            msg_die_text("short file");
        // Groups of four characters after the length give three bytes;
        // a character past the end of the line counts as 0.
        unsigned char bytes[MAX_LINE_BYTES + 2];
        const char *p = line + 1;
        const char *end = line + length;
        for (unsigned done = 0; done < count; done += 3) {
            unsigned v[4];
            for (unsigned &x : v)
                x = p < end ? uu_value(*p++) : 0;
            bytes[done] = uint8_t(v[0] << 2 | v[1] >> 4);
            bytes[done + 1] = uint8_t(v[1] << 4 | v[2] >> 2);
            bytes[done + 2] = uint8_t(v[2] << 6 | v[3]);
        }
        fwrite(bytes, 1, count, out);
        free(line);
    }
}

// A name from the "begin" line (not one the user gave with -o) must stay
// below the current directory: the file we are decoding decides it.  This
// looks at its text; its directories are then reached beneath the current
// one (uu_open_stored).
bool uu_stored_name_is_safe(const char *name)
{
    if (name[0] == '/')
        return false;
    for (const char *p = name; *p;) {
        const size_t n = strcspn(p, "/");
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return false;
        p += n;
        p += strspn(p, "/");
    }
    return true;
}

[[noreturn]] void uu_refuse_name(const char *name)
{
    msg_die("unsafe output name '%s' (use -o)", name);
}

// Starts the new file a stored name names, in the directory it comes to
// beneath the current one: a link on the way that leads out of it makes
// the name unsafe.  What is at the name (a file, a second name of another
// file, a device) is replaced by the new one once it is written whole,
// never written into: another name of that file keeps its text and mode.
FILE *uu_open_stored(FileReplace *r, const char *name, mode_t mode)
{
    if (!uu_stored_name_is_safe(name))
        uu_refuse_name(name);
    std::string last;
    const int dir = path_open_parent_beneath(AT_FDCWD, name, &last, BENEATH_KEEP_SLASH);
    if (dir < 0 && errno == EXDEV)
        uu_refuse_name(name);
    if (dir < 0)
        msg_die_errno("can't open '%s'", name);
    // A link at the name is refused, as opening it without following would.
    struct stat st;
    int begun = -1;
    if (fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
    else
        begun = file_replace_begin_at(r, dir, last.c_str(), name);
    const int error = errno;
    close(dir);
    errno = error;
    if (begun != 0 && !r->failed)
        msg_die_errno("can't open '%s'", name);
    if (begun != 0) {
        file_replace_report(r);
        msg_die_silently();
    }
    r->mode = mode & 0777;
    if (fchmod(r->fd, r->mode) != 0)
        msg_die_errno("can't change mode of '%s'", name);
    FILE *out = file_replace_stream(r);
    if (!out) {
        file_replace_report(r);
        msg_die_silently();
    }
    return out;
}

// The output named by -o or the "begin" line: standard output for "-" and
// "/dev/stdout", else the file with the given bits.  The user's own name
// is written as it is, created or truncated; its bits change only when it
// is a regular file (a device or FIFO is the machine's, not the text's).
FILE *uu_open_output(FileReplace *r, const char *name, mode_t mode, bool from_user)
{
    if (strcmp(name, "-") == 0 || strcmp(name, "/dev/stdout") == 0)
        return stdout;
    if (!from_user)
        return uu_open_stored(r, name, mode);
    const int fd = fd_open_mode_or_die(name, O_WRONLY | O_CREAT | O_TRUNC, mode & 0777);
    struct stat st;
    if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && fchmod(fd, mode & 0777) != 0))
        msg_die_errno("can't change mode of '%s'", name);
    return fd_open_stream_write_or_die(fd);
}

}  // namespace

int uudecode_applet(int /*argc*/, char **argv)
{
    const char *out_name = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &out_name);
    argv += optind;
    FILE *in = stdio_open_input_or_die(*argv ? *argv : "-");

    char *line;
    const char *rest;
    bool b64;
    for (;;) {
        line = stdio_read_line(in);
        // errno still tells why the last read failed.
        if (!line && ferror(in))
            msg_die_errno_text("read error");
        if (!line)
            msg_die_text("no 'begin' line");
        if ((rest = str_after_prefix(line, "begin-base64 "))) {
            b64 = true;
            break;
        }
        if ((rest = str_after_prefix(line, "begin "))) {
            b64 = false;
            break;
        }
        free(line);
    }
    // "begin[-base64] MODE NAME": the mode in octal, then the name.
    const mode_t mode = mode_t(strtoul(rest, nullptr, 8));
    if (!(opts & OPT_OUTPUT)) {
        const char *blank = strchr(rest, ' ');
        if (!blank)
            msg_die_text("no 'begin' line");
        out_name = str_skip_blanks(blank + 1);
        str_trim_in_place(const_cast<char *>(out_name));
        if (!*out_name)
            msg_die_text("no 'begin' line");
    }
    FileReplace replace;
    FILE *out = uu_open_output(&replace, out_name, mode, opts & OPT_OUTPUT);

    if (b64) {
        // The body ends with its "====" line, as the traditional one with
        // "end": an input that stops before it was cut short.
        if (!b64_decode_stream(in, out, B64_STOP_AT_EQUALS_LINE | B64_NO_END_CHAR))
            msg_die_text("short file");
    } else
        uu_decode_body(in, out);
    if (replace.active) {
        file_replace_commit_or_die(&replace);
    } else {
        if (fflush(out) != 0 || ferror(out))
            msg_die_errno("write error");
        if (out != stdout)
            fclose(out);
    }
    free(line);
    return 0;
}
