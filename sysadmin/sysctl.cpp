// sysctl: show and set kernel parameters, the files under /proc/sys.
//
// Keys are taken in dotted form ("net.ipv4.ip_forward") or path form
// ("net/ipv4/ip_forward"); internally everything is a path relative to
// /proc/sys (the working directory while keys are used), and names are
// always shown dotted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Mode bits: the option bits, -n and -e inverted.
constexpr char OPTIONS[] = "+neAapwq";
constexpr unsigned SYSCTL_SHOW_NAMES = opt_bit(OPTIONS, 'n');
constexpr unsigned SYSCTL_WARN_UNKNOWN = opt_bit(OPTIONS, 'e');
constexpr unsigned SYSCTL_SHOW_ALL = opt_bit(OPTIONS, 'A') | opt_bit(OPTIONS, 'a');
constexpr unsigned SYSCTL_PRELOAD = opt_bit(OPTIONS, 'p');
constexpr unsigned SYSCTL_WRITE = opt_bit(OPTIONS, 'w');
constexpr unsigned SYSCTL_QUIET = opt_bit(OPTIONS, 'q');

constexpr const char SYSCTL_DIR[] = "/proc/sys";
constexpr const char SYSCTL_DEFAULT_FILE[] = "/etc/sysctl.conf";

unsigned g_sysctl_mode;

bool sysctl_path_exists(const char *path)
{
    return access(path, F_OK) == 0;
}

// Swaps '.' and '/' in text[0 .. length).
void sysctl_swap_separators(char *text, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '.')
            text[i] = '/';
        else if (text[i] == '/')
            text[i] = '.';
    }
}

// A key names a file below /proc/sys only: one that starts at the root or
// climbs out with a ".." component is no key at all.
bool sysctl_key_leaves_tree(const std::string &key)
{
    if (key.empty() || key[0] == '/')
        return !key.empty();
    size_t start = 0;
    for (;;) {
        const size_t end = key.find('/', start);
        if (key.compare(start, end == std::string::npos ? end : end - start, "..") == 0)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

}  // namespace

void sysctl_normalize_key(char *key)
{
    char *equals = strchr(key, '=');
    const size_t length = equals ? size_t(equals - key) : strlen(key);

    // Dotted form with '/' standing for a '.' inside a component.
    const char *slash = static_cast<const char *>(memchr(key, '/', length));
    if (slash) {
        const char *dot = static_cast<const char *>(memchr(key, '.', size_t(slash - key)));
        if (dot) {
            sysctl_swap_separators(key, length);
            return;
        }
    }

    // Resolve against the file system: at every step the longest existing
    // prefix ending at a '.' has that '.' turned into '/', so that dots
    // inside existing names (eth0.100) stay.
    const char saved = key[length];
    key[length] = '\0';
    size_t limit = 0;  // positions before this one are settled
    while (!sysctl_path_exists(key)) {
        size_t found = length;
        for (size_t pos = length; pos-- > limit;) {
            if (key[pos] != '.')
                continue;
            key[pos] = '\0';
            const bool exists = sysctl_path_exists(key);
            key[pos] = '.';
            if (exists) {
                found = pos;
                break;
            }
        }
        if (found == length)
            break;
        key[found] = '/';
        limit = found + 1;
    }
    key[length] = saved;
}

int sysctl_act(const char *setting)
{
    std::string key(setting);
    std::string name(setting);
    sysctl_swap_separators(name.data(), name.size());

    const size_t equals = key.find('=');
    const char *value = nullptr;
    if (equals != std::string::npos) {
        if (equals == 0) {
            msg_print_error("error: malformed setting '%s'", name.c_str());
            return 1;
        }
        value = setting + equals + 1;
        key.resize(equals);
        name.resize(equals);
    } else if (g_sysctl_mode & SYSCTL_WRITE) {
        msg_print_error("error: '%s' must be of the form name=value", name.c_str());
        return 1;
    }

    const int fd = sysctl_key_leaves_tree(key) ? (errno = ENOENT, -1)
                   : value ? open(key.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                           : open(key.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            if (g_sysctl_mode & SYSCTL_WARN_UNKNOWN)
                msg_print_error("error: '%s' is an unknown key", name.c_str());
            return 1;
        }
        if (errno == EACCES && !value)
            return 0;
        msg_print_error_errno("error %sing key '%s'", value ? "sett" : "read", name.c_str());
        return 1;
    }

    if (value) {
        fd_write_all_or_die(fd, value, strlen(value));
        close(fd);
        if (!(g_sysctl_mode & SYSCTL_QUIET)) {
            if (g_sysctl_mode & SYSCTL_SHOW_NAMES)
                printf("%s = ", name.c_str());
            printf("%s\n", value);
        }
        return 0;
    }

    size_t size = READ_WHOLE_LIMIT;
    char *content = fd_read_whole_alloc(fd, &size);
    const int read_errno = errno;
    close(fd);
    if (!content) {
        errno = read_errno;
        msg_print_error_errno("error reading key '%s'", name.c_str());
        return 1;
    }
    // Each line gets the name; the last keeps the content's own ending.
    size_t start = 0;
    while (start < size) {
        const char *nl = static_cast<const char *>(memchr(content + start, '\n', size - start));
        const size_t end = nl ? size_t(nl - content) + 1 : size;
        if (g_sysctl_mode & SYSCTL_SHOW_NAMES)
            printf("%s = ", name.c_str());
        fwrite(content + start, 1, end - start, stdout);
        start = end;
    }
    free(content);
    return 0;
}

int sysctl_walk(const char *key)
{
    struct stat st;
    if ((g_sysctl_mode & SYSCTL_WRITE) || strchr(key, '=') || sysctl_key_leaves_tree(key)
        || stat(key, &st) != 0 || !S_ISDIR(st.st_mode))
        return sysctl_act(key);

    DIR *dir = opendir(key);
    if (!dir)
        return sysctl_act(key);
    int result = 0;
    while (struct dirent *entry = readdir(dir)) {
        char *path = path_join_skip_dots(key, entry->d_name);
        if (!path)
            continue;
        const char *sub = strncmp(path, "./", 2) == 0 ? path + 2 : path;
        result |= sysctl_walk(sub);
        free(path);
    }
    closedir(dir);
    return result;
}

namespace {

// Applies every "key = value" line of one file.
void sysctl_preload_file(const char *file, int start_dir)
{
    ConfigReader *reader = cfg_open_input(file);
    if (chdir(SYSCTL_DIR) != 0)
        msg_die_errno("can't change directory to '%s'", SYSCTL_DIR);
    char *tokens[2];
    const ConfigReadFlags flags = cfg_token_counts(2, 2) | CFG_REST_OF_LINE | CFG_EXTRA_COMMENT
                                  | CFG_SKIP_WHITE_BEFORE_COMMENT;
    while (cfg_read_tokens(reader, tokens, flags, ";#=") > 0) {
        char *key = tokens[0];
        char *value = tokens[1];
        str_trim_in_place(key);
        str_trim_in_place(value);
        sysctl_normalize_key(key);
        std::string setting = std::string(key) + "=" + value;
        sysctl_act(setting.c_str());
    }
    cfg_reader_close(reader);
    if (fchdir(start_dir) != 0)
        msg_die_errno_text("fchdir");
}

}  // namespace

int sysctl_applet(int /*argc*/, char **argv)
{
    g_sysctl_mode = opt_parse_argv(argv, OPTIONS) ^ (SYSCTL_SHOW_NAMES | SYSCTL_WARN_UNKNOWN);
    argv += optind;

    // Files named to -p are relative to the directory we started in.
    int start_dir = -1;
    if (g_sysctl_mode & SYSCTL_PRELOAD) {
        g_sysctl_mode |= SYSCTL_WRITE;
        start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (start_dir < 0)
            msg_die_errno_text("can't open current directory");
    }
    if (chdir(SYSCTL_DIR) != 0)
        msg_die_errno("can't change directory to '%s'", SYSCTL_DIR);

    if (g_sysctl_mode & SYSCTL_PRELOAD) {
        if (fchdir(start_dir) != 0)
            msg_die_errno_text("fchdir");
        if (!*argv)
            sysctl_preload_file(SYSCTL_DEFAULT_FILE, start_dir);
        for (; *argv; argv++)
            sysctl_preload_file(*argv, start_dir);
        close(start_dir);
        msg_flush_stdout_exit(0);
    }

    if (g_sysctl_mode & SYSCTL_SHOW_ALL)
        msg_flush_stdout_exit(sysctl_walk("."));

    int result = 0;
    for (; *argv; argv++) {
        sysctl_normalize_key(*argv);
        result |= sysctl_walk(*argv);
    }
    msg_flush_stdout_exit(result);
}
