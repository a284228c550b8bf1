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
#include "strutil.h"

namespace {

// How long to wait for another update's '+' file: 30 tries, 100 ms apart.
constexpr int CREATE_TRIES = 30;
constexpr unsigned CREATE_PAUSE_MS = 100;

// Opens the file being updated; NULL when it cannot be (reported unless
// this is a shadow file, whose absence is normal).
FILE *open_old_file(const char *path, bool shadow)
{
    FILE *old = fopen(path, "r+");
    if (!old && !shadow)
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

// The directory entry made by rename reaches the disk too.
void sync_parent_directory(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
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

    FILE *old = open_old_file(path.c_str(), shadow);
    if (!old)
        return shadow ? 0 : -1;

    int new_fd;
    for (int tries = 1;; tries++) {
        new_fd = open(new_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (new_fd >= 0)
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
        old = open_old_file(path.c_str(), shadow);
        if (!old) {
            close(new_fd);
            unlink(new_name.c_str());
            return shadow ? 0 : -1;
        }
    }

    struct stat st;
    if (fstat(fileno(old), &st) == 0) {
        fchmod(new_fd, st.st_mode & 0777);
        if (fchown(new_fd, st.st_uid, st.st_gid) != 0) {
            // Not fatal: the copy keeps the updater's ownership.
        }
    }
    FILE *out = fdopen(new_fd, "w");
    if (!out) {
        close(new_fd);
        unlink(new_name.c_str());
        fclose(old);
        return -1;
    }

    if ((unlink(backup_name.c_str()) != 0 && errno != ENOENT) ||
        link(path.c_str(), backup_name.c_str()) != 0)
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
    bool failed = ferror(old) != 0;
    failed |= fflush(out) != 0;
    failed |= fsync(fileno(out)) != 0;
    failed |= fclose(out) != 0;
    if (!failed)
        failed = rename(new_name.c_str(), path.c_str()) != 0;
    fclose(old);
    if (failed) {
        unlink(new_name.c_str());
        return -1;
    }
    sync_parent_directory(path);
    return count;
}
