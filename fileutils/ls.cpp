// ls: list files and directory contents in columns, one per line or in the
// long format, sorted by name, size, time, extension or version,
// optionally recursively and in colour.
#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "messages.h"
#include "misc.h"
#include "modes.h"
#include "numbers.h"
#include "options.h"
#include "strutil.h"
#include "treewalk.h"
#include "tty.h"
#include "unicode.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] =
    "^Cadi1lgnsxAkFpRQctuSXrvLHhT:w:"
    "\0"
    "nl:gl:"
    "\xf0"
    "l:t-S:S-t:H-L:L-H:C-xl:x-Cl:l-xC:C-1:1-C:x-1:1-x:c-u:u-c:w+";
constexpr char LS_LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("full-time", "\xf0")
    OPT_LONG_NO_ARG("group-directories-first", "\xf1")
    OPT_LONG_OPT_ARG("color", "\xf2");

enum : OptionMask {
    OPT_COLUMNS = opt_bit(OPTIONS, 'C'),     // -C
    OPT_ALL = opt_bit(OPTIONS, 'a'),         // -a
    OPT_DIRECTORY = opt_bit(OPTIONS, 'd'),   // -d
    OPT_INODE = opt_bit(OPTIONS, 'i'),       // -i
    OPT_ONE = opt_bit(OPTIONS, '1'),         // -1
    OPT_LONG = opt_bit(OPTIONS, 'l'),        // -l
    OPT_NO_OWNER = opt_bit(OPTIONS, 'g'),    // -g
    OPT_NUMERIC = opt_bit(OPTIONS, 'n'),     // -n
    OPT_SIZE = opt_bit(OPTIONS, 's'),        // -s
    OPT_ACROSS = opt_bit(OPTIONS, 'x'),      // -x
    OPT_ALMOST_ALL = opt_bit(OPTIONS, 'A'),  // -A
    // -k: no effect
    OPT_CLASSIFY = opt_bit(OPTIONS, 'F'),      // -F
    OPT_SLASH = opt_bit(OPTIONS, 'p'),         // -p
    OPT_RECURSIVE = opt_bit(OPTIONS, 'R'),     // -R
    OPT_QUOTE = opt_bit(OPTIONS, 'Q'),         // -Q
    OPT_CTIME = opt_bit(OPTIONS, 'c'),         // -c
    OPT_SORT_TIME = opt_bit(OPTIONS, 't'),     // -t
    OPT_ATIME = opt_bit(OPTIONS, 'u'),         // -u
    OPT_SORT_SIZE = opt_bit(OPTIONS, 'S'),     // -S
    OPT_SORT_EXT = opt_bit(OPTIONS, 'X'),      // -X
    OPT_REVERSE = opt_bit(OPTIONS, 'r'),       // -r
    OPT_SORT_VERSION = opt_bit(OPTIONS, 'v'),  // -v
    OPT_FOLLOW_ALL = opt_bit(OPTIONS, 'L'),    // -L
    OPT_FOLLOW_ARGS = opt_bit(OPTIONS, 'H'),   // -H
    OPT_HUMAN = opt_bit(OPTIONS, 'h'),         // -h
    // -T N: ignored; -w N: the width
    OPT_FULL_TIME = opt_bit(OPTIONS, 0xf0, LS_LONG_OPTIONS),   // --full-time
    OPT_DIRS_FIRST = opt_bit(OPTIONS, 0xf1, LS_LONG_OPTIONS),  // --group-directories-first
    OPT_COLOR = opt_bit(OPTIONS, 0xf2, LS_LONG_OPTIONS),       // --color[=WHEN]
};

// One listed file.
struct LsEntry {
    const char *name;      // as shown: the operand, or the entry's own name
    char *path;            // where it is examined; freed when path_owned
    bool path_owned;
    const char *at_name;   // its name in the directory being listed, or NULL
                           // when path is the way to it
    uint32_t mode;         // as examined (lstat, or stat when following)
    uint32_t target_mode;  // long format: mode of a link's target, 0 unknown
    uint64_t size;
    int64_t time;          // modification, access (-u) or change (-c) time
    uint64_t inode;
    uint64_t blocks;       // 512-byte units
    uint64_t links;
    uint64_t device;       // the file system it lives on
    uint32_t uid;
    uint32_t gid;
    uint32_t major;
    uint32_t minor;
};

// A directory being listed, for recursion that comes back to itself.
struct LsAncestor {
    const LsAncestor *parent;
    uint64_t device;
    uint64_t inode;
};

struct LsState {
    OptionMask opts;
    bool color;
    int status;
    bool headers;       // print "DIR:" before each directory's contents
    bool first_header;  // no blank line before it
    int width;
    int64_t now;
    // The directories being listed, each opened relative to the one above
    // it, so that deep trees are listed whatever the length of their paths.
    DirStack dirs;
};

// Made at first use and never destroyed: no code runs for it when any applet starts or exits.
constinit FirstUse<LsState> g_ls{};

bool has(OptionMask bits) { return (g_ls->opts & bits) != 0; }

void ls_free_entry(LsEntry *e)
{
    if (!e)
        return;
    if (e->path_owned)
        free(e->path);
    free(e);
}

void ls_free_entries(std::vector<LsEntry *> &entries)
{
    for (LsEntry *e : entries)
        ls_free_entry(e);
    entries.clear();
}

void ls_fill_from_stat(LsEntry *e, const struct stat &st)
{
    e->mode = st.st_mode;
    e->size = uint64_t(st.st_size);
    e->time = has(OPT_ATIME) ? int64_t(st.st_atime)
              : has(OPT_CTIME) ? int64_t(st.st_ctime)
                               : int64_t(st.st_mtime);
    e->inode = uint64_t(st.st_ino);
    e->blocks = uint64_t(st.st_blocks);
    e->links = uint64_t(st.st_nlink);
    e->device = uint64_t(st.st_dev);
    e->uid = st.st_uid;
    e->gid = st.st_gid;
    e->major = major(st.st_rdev);
    e->minor = minor(st.st_rdev);
}

// Where an entry is: the directory being listed and its name there, or
// the current directory and its path.
int ls_at_fd(const LsEntry *e) { return e->at_name ? dir_stack_top_fd(&g_ls->dirs) : AT_FDCWD; }
const char *ls_at_name(const LsEntry *e) { return e->at_name ? e->at_name : e->path; }

// Examines path, or at_name in the directory being listed (stat when
// follow, else lstat).  A failure is reported with the path, makes the
// status 1 and gives NULL; an owned path is freed then.
LsEntry *ls_examine(const char *name, char *path, bool owned, bool follow, bool operand,
                    const char *at_name = nullptr)
{
    const int at = at_name ? dir_stack_top_fd(&g_ls->dirs) : AT_FDCWD;
    const char *where = at_name ? at_name : path;
    struct stat st;
    int r = fstatat(at, where, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    // A dangling link named on the command line is still listed, as the
    // link itself, unless every link is to be followed.
    if (r != 0 && follow && operand && !has(OPT_FOLLOW_ALL) && errno == ENOENT) {
        const int saved = errno;
        r = fstatat(at, where, &st, AT_SYMLINK_NOFOLLOW);
        if (r != 0 || !S_ISLNK(st.st_mode)) {
            r = -1;
            errno = saved;
        }
    }
    if (r != 0) {
        msg_print_error_errno("%s", path);
        g_ls->status = 1;
        if (owned)
            free(path);
        return nullptr;
    }
    auto *e = static_cast<LsEntry *>(mem_alloc_zeroed_or_die(sizeof(LsEntry)));
    e->name = name;
    e->path = path;
    e->path_owned = owned;
    e->at_name = at_name;
    ls_fill_from_stat(e, st);
    if (S_ISLNK(e->mode) && has(OPT_LONG) &&
        (g_ls->color || has(OPT_CLASSIFY | OPT_SLASH))) {
        struct stat target;
        if (fstatat(at, where, &target, 0) == 0)
            e->target_mode = target.st_mode;
    }
    return e;
}

// ---- Sorting ------------------------------------------------------------------

const char *ls_extension(const char *name)
{
    const char *dot = strchr(name, '.');
    return dot ? dot : "";
}

int ls_compare(const LsEntry *a, const LsEntry *b)
{
    int r = 0;
    if (has(OPT_DIRS_FIRST)) {
        const bool da = S_ISDIR(a->mode);
        const bool db = S_ISDIR(b->mode);
        if (da != db)
            r = da ? -1 : 1;
    }
    if (r == 0) {
        if (has(OPT_SORT_SIZE)) {
            if (a->size != b->size)
                r = a->size > b->size ? -1 : 1;
        } else if (has(OPT_SORT_TIME)) {
            if (a->time != b->time)
                r = a->time > b->time ? -1 : 1;
        } else if (has(OPT_SORT_VERSION)) {
            r = strverscmp(a->name, b->name);
        } else if (has(OPT_SORT_EXT)) {
            r = strcmp(ls_extension(a->name), ls_extension(b->name));
        }
    }
    if (r == 0)
        r = strcmp(a->name, b->name);
    return has(OPT_REVERSE) ? -r : r;
}

void ls_sort(std::vector<LsEntry *> &entries)
{
    std::sort(entries.begin(), entries.end(),
              [](const LsEntry *a, const LsEntry *b) { return ls_compare(a, b) < 0; });
}

// ---- Printing one entry ---------------------------------------------------

// Attribute and colour by file type code (mode >> 12).
constexpr unsigned char COLOR_BY_TYPE[16][2] = {
    {1, 31}, {0, 35}, {1, 35}, {7, 37}, {1, 34}, {7, 37}, {1, 35}, {7, 35},
    {0, 0},  {7, 37}, {1, 36}, {7, 37}, {1, 35}, {7, 37}, {7, 37}, {1, 32},
};

void ls_color_start(uint32_t mode)
{
    unsigned attribute = COLOR_BY_TYPE[(mode >> 12) & 15][0];
    unsigned color = COLOR_BY_TYPE[(mode >> 12) & 15][1];
    if (S_ISREG(mode) && (mode & 0111)) {
        attribute = 1;
        color = 32;
    }
    printf("\033[%u;%um", attribute, color);
}

char ls_indicator(uint32_t mode)
{
    if (S_ISDIR(mode))
        return has(OPT_CLASSIFY | OPT_SLASH) ? '/' : 0;
    if (!has(OPT_CLASSIFY))
        return 0;
    if (S_ISREG(mode))
        return (mode & 0111) ? '*' : 0;
    if (S_ISFIFO(mode))
        return '|';
    if (S_ISLNK(mode))
        return '@';
    if (S_ISSOCK(mode))
        return '=';
    return 0;
}

size_t ls_quote_extra(const char *name)
{
    size_t extra = 2;
    for (const char *p = name; *p; p++)
        extra += *p == '"' || *p == '\\';
    return extra;
}

// The printable name (quoted with -Q), coloured by mode; returns its
// columns.
size_t ls_print_name(const char *name, uint32_t mode, bool colored)
{
    TextWidthStats stats;
    const char *shown = str_printable_autofree_stats(&stats, name);
    if (colored)
        ls_color_start(mode);
    size_t columns = stats.columns;
    if (has(OPT_QUOTE)) {
        putchar('"');
        for (const char *p = shown; *p; p++) {
            if (*p == '"' || *p == '\\')
                putchar('\\');
            putchar(*p);
        }
        putchar('"');
        columns += ls_quote_extra(shown);
    } else {
        fputs(shown, stdout);
    }
    if (colored)
        fputs("\033[m", stdout);
    return columns;
}

void ls_print_time(int64_t seconds)
{
    const time_t t = time_t(seconds);
    struct tm tm;
    if (!localtime_r(&t, &tm)) {
        printf("%12lld ", (long long)seconds);
        return;
    }
    char text[64];
    if (has(OPT_FULL_TIME)) {
        strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %z", &tm);
        printf("%s ", text);
        return;
    }
    strftime(text, sizeof(text), "%b %e", &tm);
    // Recent: at most about six months old and at most 899 seconds ahead.
    if (uint64_t(g_ls->now - seconds + 899) <= 15768898u) {
        char clock[16];
        strftime(clock, sizeof(clock), "%H:%M", &tm);
        printf("%s %s ", text, clock);
    } else {
        printf("%s %5lld ", text, (long long)tm.tm_year + 1900);
    }
}

// Prints one entry without the line end; returns the columns used.
size_t ls_print_entry(const LsEntry *e)
{
    size_t columns = 0;
    if (has(OPT_INODE))
        columns += size_t(printf("%7llu ", (unsigned long long)e->inode));
    if (has(OPT_SIZE)) {
        if (has(OPT_HUMAN))
            columns += size_t(printf("%7s ", num_format_human_size(e->blocks, 512, 0)));
        else
            columns += size_t(printf("%6llu ", (unsigned long long)(e->blocks / 2)));
    }
    if (has(OPT_LONG)) {
        char letters[11];
        printf("%-10s ", file_mode_to_letters(letters, e->mode));
        printf("%4llu ", (unsigned long long)e->links);
        if (has(OPT_NUMERIC)) {
            if (!has(OPT_NO_OWNER))
                printf("%-8u ", e->uid);
            printf("%-8u ", e->gid);
        } else {
            if (!has(OPT_NO_OWNER))
                printf("%-8s ", pw_cached_user_name(e->uid));
            printf("%-8s ", pw_cached_group_name(e->gid));
        }
        if (S_ISCHR(e->mode) || S_ISBLK(e->mode))
            printf("%4u, %3u ", e->major, e->minor);
        else if (has(OPT_HUMAN))
            printf("%7s ", num_format_human_size(e->size, 1, 0));
        else
            printf("%9llu ", (unsigned long long)e->size);
        ls_print_time(e->time);
    }
    columns += ls_print_name(e->name, e->mode, g_ls->color);
    uint32_t indicator_mode = e->mode;
    if (has(OPT_LONG) && S_ISLNK(e->mode)) {
        indicator_mode = e->target_mode;
        if (char *target = path_read_link_at_with_warning(ls_at_fd(e), ls_at_name(e), e->path)) {
            fputs(" -> ", stdout);
            ls_print_name(target, e->target_mode, g_ls->color);
            free(target);
        }
    }
    if (const char c = ls_indicator(indicator_mode)) {
        putchar(c);
        columns++;
    }
    return columns;
}

void ls_print_entries(const std::vector<LsEntry *> &entries)
{
    const size_t count = entries.size();
    if (has(OPT_LONG) || !has(OPT_COLUMNS | OPT_ACROSS)) {
        for (const LsEntry *e : entries) {
            ls_print_entry(e);
            putchar('\n');
        }
        return;
    }
    size_t widest = 0;
    for (const LsEntry *e : entries) {
        size_t w = uni_display_width(e->name);
        if (has(OPT_QUOTE))
            w += ls_quote_extra(e->name);
        widest = std::max(widest, w);
    }
    size_t column_width = widest + 2;
    if (has(OPT_INODE))
        column_width += 8;
    if (has(OPT_SIZE))
        column_width += 5;
    size_t columns = size_t(g_ls->width > 0 ? g_ls->width : 0) / column_width;
    if (columns < 2)
        columns = 1;
    const size_t rows = (count + columns - 1) / columns;
    for (size_t r = 0; r < rows; r++) {
        size_t position = 0;
        for (size_t c = 0; c < columns; c++) {
            const size_t index = has(OPT_ACROSS) ? r * columns + c : c * rows + r;
            if (index >= count)
                break;
            for (; c && position < c * column_width; position++)
                putchar(' ');
            position += ls_print_entry(entries[index]);
        }
        putchar('\n');
    }
}

// ---- Directories ------------------------------------------------------------

bool ls_is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void ls_list_directory(const char *path, const char *at_name, const LsAncestor *parent);

void ls_list_subdirectories(const std::vector<LsEntry *> &entries, const LsAncestor *self)
{
    for (const LsEntry *e : entries) {
        if (!S_ISDIR(e->mode) || ls_is_dot_or_dotdot(e->name))
            continue;
        bool seen = false;
        for (const LsAncestor *a = self; a; a = a->parent)
            seen |= a->device == e->device && a->inode == e->inode;
        if (seen) {
            msg_print_error("recursion detected, omitting directory '%s'", e->path);
            g_ls->status = 1;
            continue;
        }
        ls_list_directory(e->path, e->at_name, self);
    }
}

// Lists the directory path: an operand, or at_name in the directory being
// listed.
void ls_list_directory(const char *path, const char *at_name, const LsAncestor *parent)
{
    if (g_ls->headers) {
        if (!g_ls->first_header)
            putchar('\n');
        g_ls->first_header = false;
        printf("%s:\n", str_printable_autofree(path));
    }
    // An operand is followed when it is a link; an entry is a directory
    // itself, or was found one by following (-L).
    struct stat st;
    const int fd = dir_stack_push(&g_ls->dirs, at_name ? at_name : path,
                                  !at_name || has(OPT_FOLLOW_ALL), &st);
    const int own = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    DIR *dir = own >= 0 ? fdopendir(own) : nullptr;
    if (!dir) {
        const int e = errno;
        if (own >= 0)
            close(own);
        if (fd >= 0)
            dir_stack_pop(&g_ls->dirs);
        errno = e;
        msg_print_error_errno("can't open '%s'", path);
        g_ls->status = 1;
        return;
    }
    LsAncestor self{parent, uint64_t(st.st_dev), uint64_t(st.st_ino)};
    std::vector<LsEntry *> entries;
    const bool follow = has(OPT_FOLLOW_ALL);
    while (const struct dirent *d = readdir(dir)) {
        const char *name = d->d_name;
        if (name[0] == '.') {
            if (!has(OPT_ALL | OPT_ALMOST_ALL))
                continue;
            if (!has(OPT_ALL) && ls_is_dot_or_dotdot(name))
                continue;
        }
        char *full = path_join_or_die(path, name);
        const char *shown = full + strlen(full) - strlen(name);
        if (LsEntry *e = ls_examine(shown, full, true, follow, false, shown))
            entries.push_back(e);
    }
    closedir(dir);

    if (has(OPT_LONG | OPT_SIZE)) {
        uint64_t blocks = 0;
        for (const LsEntry *e : entries)
            blocks += e->blocks;
        const uint64_t kib = (1 + blocks) / 2;
        if (has(OPT_HUMAN))
            printf("total %-7s\n", num_format_human_size(kib, 1024, 0));
        else
            printf("total %llu\n", (unsigned long long)kib);
    }
    ls_sort(entries);
    ls_print_entries(entries);
    if (has(OPT_RECURSIVE))
        ls_list_subdirectories(entries, &self);
    ls_free_entries(entries);
    if (dir_stack_pop(&g_ls->dirs) != 0) {
        msg_print_error_errno("can't return to the directory above '%s'", path);
        g_ls->status = 1;
    }
}

void ls_pick_color(const char *when)
{
    if (!when) {
        g_ls->color = true;
        return;
    }
    static const char WORDS[] = "always\0yes\0force\0auto\0tty\0if-tty\0";
    if (when[0] == 'n')
        return;
    const int index = str_index_in_list_abbrev(WORDS, when);
    if (index >= 0 && index <= 2)
        g_ls->color = true;
    else if (index >= 3)
        g_ls->color = !tty_term_is_dumb() && isatty(STDOUT_FILENO);
}

}  // namespace

int ls_applet(int /*argc*/, char **argv)
{
    *g_ls = LsState{};
    g_ls->first_header = true;
    pw_name_cache_clear();
    uni_detect_from_env();
    g_ls->width = tty_get_width(STDIN_FILENO) - 1;
    g_ls->now = int64_t(time(nullptr));

    int width = -1;
    char *color_when = nullptr;
    OptionMask opts = opt_parse_with_longopts(argv, OPTIONS, LS_LONG_OPTIONS,
                                              static_cast<char **>(nullptr), &width,
                                              &color_when);
    if (width >= 0)
        g_ls->width = width;
    if (opts & OPT_COLOR)
        ls_pick_color(color_when);
    if (opts & OPT_DIRECTORY)
        opts &= ~OPT_RECURSIVE;
    if ((opts & (OPT_CTIME | OPT_ATIME)) && !(opts & OPT_LONG))
        opts |= OPT_SORT_TIME;
    if (!(opts & (OPT_COLUMNS | OPT_ONE | OPT_LONG | OPT_ACROSS)))
        opts |= isatty(STDOUT_FILENO) ? OPT_COLUMNS : OPT_ONE;
    g_ls->opts = opts;

    argv += optind;
    static char dot[] = ".";
    static char *only_dot[] = {dot, nullptr};
    if (!*argv)
        argv = only_dot;
    g_ls->headers = argv[1] != nullptr || has(OPT_RECURSIVE);

    const bool follow = has(OPT_FOLLOW_ALL | OPT_FOLLOW_ARGS) ||
                        !has(OPT_INODE | OPT_SIZE | OPT_LONG | OPT_CLASSIFY);
    std::vector<LsEntry *> files;
    std::vector<LsEntry *> directories;
    for (; *argv; argv++) {
        LsEntry *e = ls_examine(*argv, *argv, false, follow, true);
        if (!e)
            continue;
        if (S_ISDIR(e->mode) && !has(OPT_DIRECTORY))
            directories.push_back(e);
        else
            files.push_back(e);
    }

    ls_sort(files);
    ls_print_entries(files);
    if (!files.empty())
        g_ls->first_header = false;
    ls_free_entries(files);

    ls_sort(directories);
    for (const LsEntry *e : directories)
        ls_list_directory(e->path, nullptr, nullptr);
    ls_free_entries(directories);
    msg_flush_stdout_exit(g_ls->status);
}
