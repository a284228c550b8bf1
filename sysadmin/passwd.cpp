// passwd: change, lock, unlock or clear a user's password in /etc/shadow
// (or in /etc/passwd for a user without a shadow entry).
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acctfile.h"
#include "applet.h"
#include "messages.h"
#include "options.h"
#include "pwcheck.h"
#include "pwhash.h"
#include "runtime.h"
#include "strutil.h"
#include "userdb.h"

namespace {

// Works out one replacement password field and then writes it. Locking, unlocking and clearing
// derive the field from the stored one, while a plain change prompts for it in
// new_hash_interactive. The applet first settles who is calling and which account is meant, and
// reads the current field before any choice is made. The account files are touched only at the
// end, after every prompt and refusal, so giving up earlier leaves them as they were.
constexpr char OPTIONS[] = "a:lud";
constexpr OptionMask OPT_ALG = opt_bit(OPTIONS, 'a');
constexpr OptionMask OPT_LOCK = opt_bit(OPTIONS, 'l');
constexpr OptionMask OPT_UNLOCK = opt_bit(OPTIONS, 'u');
constexpr OptionMask OPT_CLEAR = opt_bit(OPTIONS, 'd');

constexpr char SHADOW_FILE[] = "/etc/shadow";
constexpr char PASSWD_FILE[] = "/etc/passwd";

// A typed password, wiped and freed when it goes.
struct TypedText {
    char *text = nullptr;
    TypedText() = default;
    explicit TypedText(char *t) : text(t) {}
    // Copying is deleted because two owners would wipe and free the same buffer.
    TypedText(const TypedText &) = delete;
    TypedText &operator=(const TypedText &) = delete;
    ~TypedText()
    {
        if (text) {
            str_wipe_in_place(text);
            free(text);
        }
    }
};

// With a format that has one conversion, b is still passed, and the surplus argument is ignored.
void log_only(int priority, const char *format, const char *a, const char *b = nullptr)
{
    syslog(priority, format, a, b);
}

// Asks for and makes the new hash; NULL when the password stays as it is.
char *new_hash_interactive(const UserRecord *user, const char *current, const char *method,
                           bool caller_is_root)
{
    TypedText old_text;
    // Root is never asked, and an empty stored field has nothing to check against.
    if (!caller_is_root && current[0]) {
        old_text.text = pw_read_password(0, 0, "Old password: ");
        if (!old_text.text)
            return nullptr;
        // The stored hash serves as the salt argument, so the right password reproduces exactly
        // the same string.
        char *check = pw_hash_password(old_text.text, current, 1);
        const bool right = strcmp(check, current) == 0;
        str_wipe_in_place(check);
        free(check);
        if (!right) {
            log_only(LOG_WARNING, "incorrect password for %s", user->pw_name);
            // The delay slows down repeated guessing.
            sleep(3);
            puts("Incorrect password");
            fflush(stdout);
            return nullptr;
        }
    }
    TypedText new_text(pw_read_password(0, 0, "New password: "));
    if (!new_text.text)
        return nullptr;
    // The rating is run for root too, but only other callers are stopped by it.
    if (pw_rate_new_password(old_text.text ? old_text.text : "", new_text.text, user) != 0 &&
        !caller_is_root)
        return nullptr;
    TypedText again(pw_read_password(0, 0, "Retype password: "));
    if (!again.text)
        return nullptr;
    if (strcmp(new_text.text, again.text) != 0) {
        puts("Passwords don't match");
        fflush(stdout);
        return nullptr;
    }
    char salt[64];
    pw_salt_make(salt, method);
    return pw_hash_password(new_text.text, salt, 1);
}

}  // namespace

int passwd_applet(int /*argc*/, char **argv)
{
    const char *method = "sha256";
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &method);
    argv += optind;
    const uid_t real_uid = getuid();
    const bool caller_is_root = real_uid == 0;

    // These three need root and an explicitly named user, so they cannot fall back to the caller's
    // own account.
    if ((opts & (OPT_LOCK | OPT_UNLOCK | OPT_CLEAR)) && (!caller_is_root || !argv[0]))
        applet_print_usage_exit();
    if (argv[0] && argv[1])
        applet_print_usage_exit();

    openlog(g_rt.applet_name, 0, LOG_AUTH);
    g_rt.output_mode = 3;

    const std::string caller = pw_user_name_of_uid_or_die(real_uid);
    UserRecord *found = pw_user_by_name(argv[0] ? argv[0] : caller.c_str());
    if (!found)
        msg_die("unknown user %s", argv[0] ? argv[0] : caller.c_str());
    // Keep copies: later lookups reuse the database's storage.
    const std::string name = found->pw_name;
    const std::string passwd_field = found->pw_passwd;
    // This copies only the record's pointers, so the string fields used here are pointed at the
    // local strings, which must outlive user.
    UserRecord user = *found;
    user.pw_name = const_cast<char *>(name.c_str());
    const std::string gecos = found->pw_gecos ? found->pw_gecos : "";
    const std::string home = found->pw_dir ? found->pw_dir : "";
    const std::string shell = found->pw_shell ? found->pw_shell : "";
    user.pw_gecos = const_cast<char *>(gecos.c_str());
    user.pw_dir = const_cast<char *>(home.c_str());
    user.pw_shell = const_cast<char *>(shell.c_str());
    user.pw_passwd = const_cast<char *>(passwd_field.c_str());

    if (!caller_is_root && caller != name)
        msg_die("%s can't change password for %s", caller.c_str(), name.c_str());

    std::string current = passwd_field;
    {
        ShadowRecord record;
        ShadowRecord *entry = nullptr;
        char buffer[PW_STORED_HASH_BUFFER * 4];
        // ENOENT passes silently and keeps the passwd field; other errors are reported, yet the
        // run continues with that same field.
        const int error = pw_shadow_by_name_r(name.c_str(), &record, buffer, sizeof(buffer), &entry);
        if (entry) {
            current = entry->sp_pwdp;
        } else if (error != 0 && error != ENOENT) {
            msg_print_error("no record of %s in %s, using %s", name.c_str(), SHADOW_FILE,
                            PASSWD_FILE);
        }
        memset(buffer, 0, sizeof(buffer));
    }

    char *new_hash = nullptr;
    // If several of these options are given, lock wins over unlock, and unlock over clear.
    if (opts & OPT_LOCK) {
        if (current[0] == '!')
            msg_die("password for %s is already %slocked", name.c_str(), "");
        // The old hash is kept behind the mark: "abc" becomes "!abc", and unlocking gives "abc"
        // back.
        new_hash = strdup(("!" + current).c_str());
    } else if (opts & OPT_UNLOCK) {
        if (current[0] != '!')
            msg_die("password for %s is already %slocked", name.c_str(), "un");
        // Just one mark is removed, so "!!abc" would become "!abc" and still count as locked.
        new_hash = strdup(current.c_str() + 1);
    } else if (opts & OPT_CLEAR) {
        new_hash = strdup("");
    } else {
        if (!caller_is_root && current[0] == '!')
            msg_die("can't change locked password for %s", name.c_str());
        printf("Changing password for %s\n", name.c_str());
        fflush(stdout);
        new_hash = new_hash_interactive(&user, current.c_str(), method, caller_is_root);
        if (!new_hash) {
            g_rt.output_mode = 1;
            msg_die("password for %s is unchanged", name.c_str());
        }
    }
    // Only a failed strdup gets here, as the interactive branch has already exited on NULL.
    if (!new_hash)
        msg_die_out_of_memory();

    const struct rlimit size_limit = {15360000, 15360000};
    setrlimit(RLIMIT_FSIZE, &size_limit);
    // Ignored only from here on, so an interrupt can still end the prompts but not break off the
    // update.
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    umask(077);

    // A positive result means the shadow entry was changed, zero moves on to the passwd file, and
    // a negative one skips both branches and fails below with the shadow file named.
    int changed = pw_update_entry_file(SHADOW_FILE, name.c_str(), new_hash);
    const char *failed_file = SHADOW_FILE;
    if (changed > 0) {
        failed_file = PASSWD_FILE;
        // The hash now lives in the shadow file, so the passwd field must be "x"; if it already
        // was, no second write is needed.
        changed = passwd_field == "x" ? 1 : pw_update_entry_file(PASSWD_FILE, name.c_str(), "x");
    } else if (changed == 0) {
        failed_file = PASSWD_FILE;
        changed = pw_update_entry_file(PASSWD_FILE, name.c_str(), new_hash);
    }
    // Done before the result is tested, so the failure exit does not leave the hash in this
    // buffer.
    str_wipe_in_place(new_hash);
    free(new_hash);
    if (changed <= 0)
        msg_die("can't update password file %s", failed_file);

    msg_print_info("password for %s changed by %s", name.c_str(), caller.c_str());
    return 0;
}
