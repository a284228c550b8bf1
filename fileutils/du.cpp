// du: sum the space that files and directory trees use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "copy.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "strutil.h"
#include "treewalk.h"

namespace {

constexpr char OPTIONS[] = "^aHkLsxd:+lcbhm" "\0" "h-km:k-hm:m-hk";
enum : OptionMask {
    OPT_ALL = opt_bit(OPTIONS, 'a'),          // -a
    OPT_FOLLOW_ARGS = opt_bit(OPTIONS, 'H'),  // -H
    OPT_KIB = opt_bit(OPTIONS, 'k'),          // -k
    OPT_FOLLOW_ALL = opt_bit(OPTIONS, 'L'),   // -L
    OPT_SUMMARY = opt_bit(OPTIONS, 's'),      // -s
    OPT_ONE_FS = opt_bit(OPTIONS, 'x'),       // -x
    OPT_DEPTH = opt_bit(OPTIONS, 'd'),        // -d N
    OPT_EVERY_LINK = opt_bit(OPTIONS, 'l'),   // -l
    OPT_TOTAL = opt_bit(OPTIONS, 'c'),        // -c
    OPT_BYTES = opt_bit(OPTIONS, 'b'),        // -b
    OPT_HUMAN = opt_bit(OPTIONS, 'h'),        // -h
    OPT_MIB = opt_bit(OPTIONS, 'm'),          // -m
};

struct DuJob {
    OptionMask opts;
    uint64_t unit;        // display unit; 0 human-readable
    int max_depth;        // deepest level printed
    int follow_below;     // symbolic links above this depth are followed
    int depth;            // 0 for an operand
    dev_t device;         // the operand's file system (-x)
    int status;
    // The directories being summed, outermost first, each opened relative
    // to the one above it: paths longer than PATH_MAX are no limit.
    DirStack dirs;
};

void print_size(const DuJob &job, uint64_t size, const char *name)
{
    if (job.unit)
        size += (job.unit - 1) >> 10;
    printf("%s\t%s\n", num_format_human_size(size, (job.opts & OPT_BYTES) ? 1 : 512, job.unit),
           name);
}

uint64_t du_path(DuJob &job, std::string &path, const char *name);

// The sizes of everything in the directory name (in the top directory of
// the stack), whose path is path.
uint64_t du_directory_contents(DuJob &job, std::string &path, const char *name, bool follow)
{
    struct stat opened;
    const int fd = dir_stack_push(&job.dirs, name, follow, &opened);
    std::string names;
    if (fd < 0 || dir_read_names(fd, &names) != 0) {
        const int e = errno;
        if (fd >= 0)
            dir_stack_pop(&job.dirs);
        errno = e;
        msg_print_error_errno("can't open '%s'", path.c_str());
        job.status = 1;
        return 0;
    }

    uint64_t sum = 0;
    const size_t length = path.size();
    const bool add_slash = path.empty() || path.back() != '/';
    job.depth++;
    for (const char *entry = names.data(); entry < names.data() + names.size();
         entry += strlen(entry) + 1) {
        if (add_slash)
            path += '/';
        path += entry;
        sum += du_path(job, path, entry);
        path.resize(length);
    }
    job.depth--;
    if (dir_stack_pop(&job.dirs) != 0) {
        msg_print_error_errno("can't return to the directory above '%s'", path.c_str());
        job.status = 1;
    }
    return sum;
}

uint64_t du_path(DuJob &job, std::string &path, const char *name)
{
    const int at = dir_stack_top_fd(&job.dirs);
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        msg_print_error_errno_text(path.c_str());
        job.status = 1;
        return 0;
    }
    if (job.opts & OPT_ONE_FS) {
        if (job.depth == 0)
            job.device = st.st_dev;
        else if (st.st_dev != job.device)
            return 0;
    }
    const bool follow = S_ISLNK(st.st_mode) && job.depth < job.follow_below;
    if (follow) {
        if (fstatat(at, name, &st, 0) != 0) {
            msg_print_error_errno_text(path.c_str());
            job.status = 1;
            return 0;
        }
    }

    uint64_t sum = (job.opts & OPT_BYTES) ? uint64_t(st.st_size) : uint64_t(st.st_blocks);
    if (S_ISDIR(st.st_mode)) {
        // A followed link (or a bind mount) can lead back into a directory
        // being summed; going in again would never end.
        if (dir_stack_holds(&job.dirs, st.st_dev, st.st_ino)) {
            errno = ELOOP;
            msg_print_error_errno_text(path.c_str());
            job.status = 1;
            return 0;
        }
        sum += du_directory_contents(job, path, name, follow);
    } else if (!(job.opts & OPT_EVERY_LINK) && st.st_nlink > 1) {
        // Another name of a file already counted adds nothing.
        if (file_inode_table_find(&st))
            return 0;
        file_inode_table_add(&st, nullptr);
    }

    if (job.depth <= job.max_depth &&
        (S_ISDIR(st.st_mode) || (job.opts & OPT_ALL) || job.depth == 0))
        print_size(job, sum, path.c_str());
    return sum;
}

}  // namespace

int du_applet(int /*argc*/, char **argv)
{
    DuJob job{};
    job.max_depth = INT_MAX;
    job.opts = opt_parse_argv(argv, OPTIONS, &job.max_depth);
    const OptionMask opts = job.opts;
    argv += optind;

    job.unit = getenv("POSIXLY_CORRECT") ? 512 : 1024;
    if (opts & OPT_BYTES)
        job.unit = 1;
    if (opts & OPT_HUMAN)
        job.unit = 0;
    if (opts & OPT_MIB)
        job.unit = 1024 * 1024;
    if (opts & OPT_KIB)
        job.unit = 1024;
    if (opts & OPT_SUMMARY)
        job.max_depth = 0;
    // -H is about the operands alone; -L follows links at every level.
    if (opts & OPT_FOLLOW_ALL)
        job.follow_below = INT_MAX;
    else if (opts & OPT_FOLLOW_ARGS)
        job.follow_below = 1;

    static const char *const dot[] = {".", nullptr};
    const char *const *operands = argv[0] ? argv : dot;
    if (!argv[0])
        job.follow_below = (opts & OPT_FOLLOW_ALL) ? INT_MAX : 0;

    uint64_t total = 0;
    for (; *operands; operands++) {
        std::string path(*operands);
        total += du_path(job, path, *operands);
    }
    if (opts & OPT_TOTAL)
        print_size(job, total, "total");
    msg_flush_stdout_exit(job.status);
}
