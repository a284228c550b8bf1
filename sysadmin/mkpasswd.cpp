// mkpasswd: print the crypt-format hash of a password.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "pwcheck.h"
#include "pwhash.h"
#include "runtime.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// The longest salt text that replaces the random part.
constexpr size_t SALT_TEXT_MAX = 34;

constexpr char kLongOptions[] =
    OPT_LONG_NO_ARG("stdin", "s")
    OPT_LONG_REQ_ARG("password-fd", "P")
    OPT_LONG_REQ_ARG("salt", "S")
    OPT_LONG_REQ_ARG("method", "m");

// The option letters must keep the order of the result pointers passed to opt_parse_with_longopts:
// P, S, m, a.
constexpr char OPTIONS[] = "^sP:+S:m:a:" "\0" "?2";
constexpr OptionMask OPT_PASSWORD_FD = opt_bit(OPTIONS, 'P');  // -P N

}  // namespace

int mkpasswd_applet(int /*argc*/, char **argv)
{
    int password_fd = -1;
    char *salt_text = nullptr;
    const char *method = "sha256";
    char *method_m = nullptr;
    char *method_a = nullptr;
    const OptionMask opts = opt_parse_with_longopts(argv, OPTIONS, kLongOptions,
                                                    &password_fd, &salt_text, &method_m, &method_a);
    if (method_m)
        method = method_m;
    // When both are given, -a is applied last and so wins over -m; with neither, the method stays
    // "sha256".
    if (method_a)
        method = method_a;
    argv += optind;

    char *password = argv[0];
    // A second operand overrides a salt given with -S.
    if (password && argv[1])
        salt_text = argv[1];

    // Prefix and random characters for the method; a given salt takes the
    // place of the random part.
    char salt[8 + SALT_TEXT_MAX + 1];
    char *random_part = pw_salt_make(salt, method);
    if (salt_text) {
        // The prefix that pw_salt_make wrote stays in front. With a 3-byte prefix, 43 - 3 - 1
        // leaves room for 39 characters, so the 34 limit applies; longer salts are cut off there.
        const size_t room = sizeof(salt) - size_t(random_part - salt) - 1;
        const size_t length = strnlen(salt_text, room < SALT_TEXT_MAX ? room : SALT_TEXT_MAX);
        memcpy(random_part, salt_text, length);
        random_part[length] = '\0';
    }

    // The descriptor becomes standard input, so the reading code below needs to know about
    // descriptor 0 alone.
    if (opts & OPT_PASSWORD_FD)
        fd_move_or_die(password_fd, 0);

    char *typed = nullptr;
    if (!password) {
        // The prompt appears only under the name mkpasswd and on a terminal; otherwise one line is
        // read without a prompt.
        if (strcmp(g_rt.applet_name, "mkpasswd") == 0 && isatty(0)) {
            typed = pw_read_password(0, 0, "Password: ");
        } else {
            size_t limit = PW_INPUT_MAX;
            typed = fd_read_line_alloc(0, &limit);
        }
        if (!typed)
            return 0;
        password = typed;
    }

    char *hash = pw_hash_password(password, salt, 1);
    if (typed) {
        // Wipe before free, and only after hashing, because password points at this same buffer.
        str_wipe_in_place(typed);
        free(typed);
    }
    puts(hash);
    free(hash);
    msg_flush_stdout_exit(0);
}
