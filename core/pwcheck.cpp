// Password prompt, password check and the strength rules for new
// passwords.
#include "pwcheck.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "login.h"
#include "pwhash.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Hashed for users without a usable stored hash, so that they cost the
// same work as a real check; its 13-character DES result never equals
// these two characters.
const char fallback_hash[] = "Qz";

volatile sig_atomic_t password_read_interrupted;

void note_password_interrupt(int) { password_read_interrupted = 1; }

void wipe_and_free(char *text)
{
    str_wipe_in_place(text);
    free(text);
}

// Compares without stopping at the first difference.
bool hashes_equal(const char *a, const char *b)
{
    const size_t la = strlen(a), lb = strlen(b);
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la && i < lb; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

char *pw_read_password(int fd, unsigned timeout_seconds, const char *prompt)
{
    tcflush(fd, TCIFLUSH);
    // Echo goes off and the handlers are in place before the prompt
    // appears, so that whatever is typed in answer to it is neither shown
    // nor able to catch the reader unprepared.
    struct termios saved;
    const bool terminal = tcgetattr(fd, &saved) == 0;
    if (terminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
        tcsetattr(fd, TCSANOW, &quiet);
    }

    // The interrupt and the alarm stay blocked except while waiting for
    // input in ppoll, so one that comes just before the wait still ends it
    // (with a plain read it would be handled first and the read would then
    // wait for a key nobody types).
    sigset_t interrupting, outside_wait;
    sigemptyset(&interrupting);
    sigaddset(&interrupting, SIGINT);
    sigaddset(&interrupting, SIGALRM);
    sigprocmask(SIG_BLOCK, &interrupting, &outside_wait);
    sigset_t while_waiting = outside_wait;
    sigdelset(&while_waiting, SIGINT);
    sigdelset(&while_waiting, SIGALRM);
    struct sigaction action = {}, old_int, old_alarm;
    action.sa_handler = note_password_interrupt;
    sigemptyset(&action.sa_mask);
    password_read_interrupted = 0;
    sigaction(SIGINT, &action, &old_int);
    if (timeout_seconds) {
        sigaction(SIGALRM, &action, &old_alarm);
        alarm(timeout_seconds);
    }

    fputs(prompt, stdout);
    fflush(stdout);

    char *text = static_cast<char *>(mem_alloc_or_die(PW_INPUT_MAX + 1));
    size_t length = 0;
    bool ok = true;
    while (length < PW_INPUT_MAX) {
        struct pollfd p = {fd, POLLIN, 0};
        while (!password_read_interrupted && ppoll(&p, 1, nullptr, &while_waiting) < 0 &&
               errno == EINTR) {
        }
        char ch;
        const ssize_t got = password_read_interrupted ? -1 : read(fd, &ch, 1);
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) {
            ok = length > 0;
            break;
        }
        if (ch == '\r' || ch == '\n')
            break;
        text[length++] = ch;
    }
    text[length] = '\0';

    if (timeout_seconds)
        alarm(0);
    // One that came after the last wait is taken by our handler here.
    sigprocmask(SIG_SETMASK, &outside_wait, nullptr);
    if (timeout_seconds)
        sigaction(SIGALRM, &old_alarm, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    if (terminal)
        tcsetattr(fd, TCSANOW, &saved);
    putchar('\n');
    fflush(stdout);

    if (!ok) {
        explicit_bzero(text, PW_INPUT_MAX + 1);
        free(text);
        return nullptr;
    }
    return text;
}

char *pw_ask_password_stdin(const char *prompt) { return pw_read_password(0, 0, prompt); }

const char *pw_stored_hash_of(const UserRecord *user, char *buffer)
{
    if (!user || !user->pw_passwd)
        return fallback_hash;
    const char *stored = user->pw_passwd;
    if (strcmp(stored, "x") != 0 && strcmp(stored, "*") != 0)
        return stored;
    ShadowRecord record;
    ShadowRecord *found = nullptr;
    if (pw_shadow_by_name_r(user->pw_name, &record, buffer, PW_STORED_HASH_BUFFER, &found) != 0 ||
        !found || !found->sp_pwdp)
        return fallback_hash;
    return found->sp_pwdp;
}

int pw_check_clear_text(const UserRecord *user, const char *clear)
{
    char buffer[PW_STORED_HASH_BUFFER];
    const char *stored = pw_stored_hash_of(user, buffer);
    if (!*stored)
        return 2;
    // A locked ("!...") or otherwise malformed stored hash is not a salt:
    // it can match nothing, so it is a wrong password, never a fatal error.
    const bool usable = pw_salt_is_usable(stored);
    char *hashed = pw_hash_password(clear, usable ? stored : fallback_hash, 1);
    const int match = usable && hashes_equal(hashed, stored);
    wipe_and_free(hashed);
    explicit_bzero(buffer, sizeof(buffer));
    return match;
}

int pw_prompt_and_verify(const UserRecord *user, unsigned timeout_seconds, const char *prompt)
{
    {
        char buffer[PW_STORED_HASH_BUFFER];
        const bool empty = !*pw_stored_hash_of(user, buffer);
        explicit_bzero(buffer, sizeof(buffer));
        if (empty)
            return 2;
    }
    char *typed = pw_read_password(STDIN_FILENO, timeout_seconds, prompt);
    if (!typed)
        return -1;
    const int result = pw_check_clear_text(user, typed);
    wipe_and_free(typed);
    return result;
}

int pw_prompt_and_verify_default(const UserRecord *user)
{
    return pw_prompt_and_verify(user, 0, "Password: ");
}

bool pw_text_similar(const char *a, const char *b)
{
    return strcasestr(a, b) != nullptr || strcasestr(b, a) != nullptr;
}

bool pw_text_similar_or_reversed(const char *candidate, const char *other)
{
    if (pw_text_similar(candidate, other))
        return true;
    const size_t length = strlen(candidate);
    char *reversed = static_cast<char *>(mem_alloc_or_die(length + 1));
    for (size_t i = 0; i < length; i++)
        reversed[i] = candidate[length - 1 - i];
    reversed[length] = '\0';
    const bool similar = pw_text_similar(reversed, other);
    wipe_and_free(reversed);
    return similar;
}

int pw_rate_new_password(const char *old_password, const char *new_password,
                         const UserRecord *user)
{
    const char *reason = nullptr;
    const size_t length = new_password ? strlen(new_password) : 0;
    if (length <= 5) {
        reason = "too short";
    } else if (user && user->pw_name && pw_text_similar_or_reversed(new_password, user->pw_name)) {
        reason = "similar to username";
    } else if (user && user->pw_gecos && *user->pw_gecos &&
               pw_text_similar_or_reversed(new_password, user->pw_gecos)) {
        reason = "similar to gecos";
    } else {
        char *host = sys_hostname_alloc();
        if (pw_text_similar_or_reversed(new_password, host))
            reason = "similar to hostname";
        free(host);
    }
    if (!reason) {
        unsigned counts[256] = {};
        unsigned most = 0;
        unsigned classes = 0;
        for (const char *p = new_password; *p; p++) {
            const unsigned char ch = static_cast<unsigned char>(*p);
            if (++counts[ch] > most)
                most = counts[ch];
            if (islower(ch))
                classes |= 1;
            else if (isupper(ch))
                classes |= 2;
            else if (isdigit(ch))
                classes |= 4;
            else
                classes |= 8;
        }
        explicit_bzero(counts, sizeof(counts));
        const size_t required = 14 - 2 * size_t(__builtin_popcount(classes));
        if (size_t(most) * 2 >= length)
            reason = "too many similar characters";
        else if (length < required)
            reason = "too weak";
        else if (old_password && *old_password &&
                 pw_text_similar_or_reversed(new_password, old_password))
            reason = "similar to old password";
    }
    if (!reason)
        return 0;
    printf("Bad password: %s\n", reason);
    fflush(stdout);
    return 1;
}
