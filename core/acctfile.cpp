// The account-file updater.
#include "acctfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "dates.h"
#include "messages.h"
#include "replace.h"
#include "strutil.h"

namespace {

// How long to wait for another update's '+' file: 30 tries, 100 ms apart.
constexpr int CREATE_TRIES = 30;
constexpr unsigned CREATE_PAUSE_MS = 100;

// Opens the file being updated; NULL when it cannot be, with *absent set
// when that is a shadow file that does not exist (normal on a system
// without one).  Any other failure is reported: a shadow file that exists
// but cannot be read must not pass for a missing one, or the new password
// would go to the readable passwd file instead.
FILE *open_old_file(const char *path, bool shadow, bool *absent)
{
    FILE *old = fopen(path, "r+");
    *absent = !old && shadow && errno == ENOENT;
    if (!old && !*absent)
        msg_print_error_errno("can't open '%s'", path);
    return old;
}

bool same_file(int fd, const char *path)
{
    struct stat open_st, path_st;
    return fstat(fd, &open_st) == 0 && stat(path, &path_st) == 0 &&
           open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

int lock_file(FILE *stream, short kind, bool wait)
{
    struct flock lock = {};
    lock.l_type = kind;
    lock.l_whence = SEEK_SET;
    return fcntl(fileno(stream), wait ? F_SETLKW : F_SETLK, &lock);
}

// Writes the changed form of line (the entry of the user, without its
// newline) to out.
void write_changed_entry(FILE *out, const char *line, size_t key_length, const char *new_field,
                         bool shadow)
{
    const char *old_value = line + key_length;
    const char *second_end = strchr(old_value, ':');
    fwrite(line, 1, key_length, out);
    fputs(new_field, out);
    if (shadow && second_end) {
        // The last-change day follows the new hash.
        int64_t day = int64_t(time(nullptr)) / 86400;
        if (day < 1)
            day = 1;
        fprintf(out, ":%" PRId64, day);
        const char *third_end = strchr(second_end + 1, ':');
        if (third_end)
            fputs(third_end, out);
    } else if (second_end) {
        fputs(second_end, out);
    }
    putc('\n', out);
}

}  // namespace

int pw_update_entry_file(const char *filename, const char *user_name, const char *new_field)
{
    char *resolved = path_follow_links(filename);
    if (!resolved)
        return -1;
    const std::string path = resolved;
    free(resolved);
    const std::string new_name = path + '+';
    const std::string backup_name = path + '-';
    const std::string key = std::string(user_name) + ':';
    const bool shadow = strstr(filename, "shadow") || path.find("shadow") != std::string::npos;
    const bool rewriting = g_rt.applet_name && g_rt.applet_name[0] == 'p';

    // A field holding ':' or a newline would split the entry.
    if (rewriting && new_field[strcspn(new_field, ":\n")]) {
        errno = EINVAL;
        msg_print_error_errno("can't update '%s'", path.c_str());
        return -1;
    }

    bool absent;
    FILE *old = open_old_file(path.c_str(), shadow, &absent);
    if (!old)
        return absent ? 0 : -1;

    // The '+' file is made with O_EXCL: while it exists another update is
    // going on.  It gets the old file's owner and mode.
    FileReplace replace;
    for (int tries = 1;; tries++) {
        if (file_replace_begin(&replace, path.c_str(), 0, new_name.c_str()) == 0)
            break;
        if (errno != EEXIST || tries == CREATE_TRIES) {
            msg_print_error_errno("can't create '%s'", new_name.c_str());
            fclose(old);
            return -1;
        }
        time_sleep_millis(CREATE_PAUSE_MS);
    }

    // Another update may have replaced the file while this one waited for
    // the '+' name: copy the current file, not the one opened before.
    if (!same_file(fileno(old), path.c_str())) {
        fclose(old);
        old = open_old_file(path.c_str(), shadow, &absent);
        if (!old) {
            file_replace_discard(&replace);
            return absent ? 0 : -1;
        }
    }
    FILE *out = file_replace_stream(&replace);
    if (!out) {
        file_replace_discard(&replace);
        fclose(old);
        return -1;
    }

    if (path_make_backup(path.c_str(), backup_name.c_str()) != 0)
        msg_print_error_errno("warning: can't create backup copy '%s'", backup_name.c_str());

    if (lock_file(old, F_WRLCK, true) != 0)
        msg_print_error_errno("warning: can't lock '%s'", path.c_str());

    int count = 0;
    char *line = nullptr;
    size_t size = 0;
    ssize_t length;
    while ((length = getline(&line, &size, old)) > 0) {
        const bool has_newline = line[length - 1] == '\n';
        if (length < ssize_t(key.size()) || memcmp(line, key.data(), key.size()) != 0) {
            // Copied byte for byte, with a newline added where it lacked one.
            fwrite(line, 1, size_t(length), out);
            if (!has_newline)
                putc('\n', out);
            continue;
        }
        if (!rewriting)
            continue;  // the entry is deleted
        if (has_newline)
            line[length - 1] = '\0';
        write_changed_entry(out, line, key.size(), new_field, shadow);
        count++;
    }
    free(line);

    lock_file(old, F_UNLCK, false);
    // The new file replaces the old one only when it was read to its end
    // and everything was written and synced.
    const bool failed = ferror(old) != 0 ? (file_replace_discard(&replace), true)
                                         : file_replace_commit(&replace) != 0;
    fclose(old);
    return failed ? -1 : count;
}
