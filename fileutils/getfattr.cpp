// getfattr: print extended attributes of files.
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "messages.h"
#include "options.h"
#include "wrappers.h"

namespace {

// Prints extended attributes of each file operand as name="value" lines under a "# file:" header,
// either one named attribute or all that the file lists. Both modes meet in one routine that
// fetches and prints a single value. A false result travels back up to the applet, which goes on
// to the next file and exits with status 1.
constexpr char OPTIONS[] = "^hdn:" "\0" "-1:n--d:d--n";
enum : OptionMask { OPT_NO_DEREFERENCE = opt_bit(OPTIONS, 'h'), OPT_DUMP = opt_bit(OPTIONS, 'd'), OPT_NAME = opt_bit(OPTIONS, 'n') };

// With follow false the l variant reads the attributes of a symbolic link itself, not of its
// target. After a non-negative result the caller frees *buffer.
ssize_t getfattr_value(const char *file, const char *attribute, bool follow, char **buffer)
{
    return mem_read_grown(buffer, [&](char *b, size_t size) {
        return follow ? getxattr(file, attribute, b, size) : lgetxattr(file, attribute, b, size);
    });
}

ssize_t getfattr_names(const char *file, bool follow, char **buffer)
{
    return mem_read_grown(buffer, [&](char *b, size_t size) {
        return follow ? listxattr(file, b, size) : llistxattr(file, b, size);
    });
}

// Prints 'name="value"'; false (after reporting) when it cannot be read.
bool getfattr_print_attribute(const char *file, const char *attribute, bool follow)
{
    char *value;
    const ssize_t length = getfattr_value(file, attribute, follow, &value);
    if (length < 0) {
        msg_print_error_errno("%s", file);
        return false;
    }
    // The precision bounds the output because attribute values come back with a length and no
    // terminating NUL.
    printf("%s=\"%.*s\"\n", attribute, int(length), value);
    free(value);
    return true;
}

bool getfattr_one(const char *file, const char *attribute, bool follow)
{
    printf("# file: %s\n", file);
    if (!getfattr_print_attribute(file, attribute, follow))
        return false;
    putchar('\n');
    return true;
}

// A file without attributes prints nothing, not even the header, and counts as success. The first
// value that cannot be read ends the dump of that file.
bool getfattr_dump(const char *file, bool follow)
{
    char *names;
    const ssize_t length = getfattr_names(file, follow, &names);
    if (length < 0) {
        msg_print_error_errno("%s", file);
        return false;
    }
    bool ok = true;
    if (length > 0) {
        printf("# file: %s\n", file);
        // The list is NUL-terminated names; a last name without its NUL
        // still ends at the buffer's end.
        for (ssize_t at = 0; at < length;) {
            const size_t name_length = strnlen(names + at, size_t(length - at));
            char *attribute = str_dup_n_or_die(names + at, name_length);
            ok = getfattr_print_attribute(file, attribute, follow);
            free(attribute);
            if (!ok)
                break;
            // The extra 1 steps over the NUL: for "user.a" and "user.b" in 14 bytes, at goes 0, 7,
            // 14. If the last NUL is absent the length is 13, and 14 still ends the loop.
            at += ssize_t(name_length) + 1;
        }
        if (ok)
            putchar('\n');
    }
    free(names);
    return ok;
}

}  // namespace

int getfattr_applet(int /*argc*/, char **argv)
{
    const char *attribute = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &attribute);
    argv += optind;
    const bool follow = !(opts & OPT_NO_DEREFERENCE);

    int status = 0;
    for (; *argv; argv++) {
        const bool ok = (opts & OPT_NAME) ? getfattr_one(*argv, attribute, follow)
                                          : getfattr_dump(*argv, follow);
        if (!ok)
            status = 1;
    }
    msg_flush_stdout_exit(status);
}
