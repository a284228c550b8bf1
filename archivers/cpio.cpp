// cpio: lists and extracts "newc"/"crc" archives, and creates "newc"
// archives from a list of names read from standard input.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "archivers/archive.h"
#include "core/applet.h"
#include "core/fdio.h"
#include "core/messages.h"
#include "core/options.h"
#include "core/strutil.h"
#include "core/userdb.h"
#include "core/wrappers.h"

namespace {

// Turns a command line into either a new archive on descriptor 1 or a configured read job on
// descriptor 0. Creating stats each name from standard input, writes a file with a single name at
// once and holds back names that share an inode until the list ends; one shared writer counts the
// bytes, and that count decides the padding. Reading picks actions and flags from the options,
// loops over the headers and makes the deferred links last. The bits follow the letters of the
// option string in order, with the long-only options after them.
enum : uint32_t {
    OPT_EXTRACT = 1u << 0,
    OPT_LIST = 1u << 1,
    OPT_NULL = 1u << 2,
    OPT_UNCONDITIONAL = 1u << 3,
    OPT_VERBOSE = 1u << 4,
    OPT_MAKE_DIRS = 1u << 5,
    OPT_PRESERVE_MTIME = 1u << 6,
    OPT_DEREFERENCE = 1u << 7,
    OPT_FILE = 1u << 8,
    OPT_OWNER = 1u << 9,
    OPT_CREATE = 1u << 10,
    OPT_FORMAT = 1u << 11,
    OPT_QUIET = 1u << 12,
    OPT_TO_STDOUT = 1u << 13,
    OPT_IGNORE_DEVNO = 1u << 14,
    OPT_RENUMBER = 1u << 15,
};

const char CPIO_LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("extract", "i") OPT_LONG_NO_ARG("list", "t") OPT_LONG_NO_ARG("null", "0")
    OPT_LONG_NO_ARG("verbose", "v") OPT_LONG_REQ_ARG("owner", "R") OPT_LONG_NO_ARG("create", "o")
    OPT_LONG_REQ_ARG("format", "H") OPT_LONG_NO_ARG("quiet", "\xf0")
    OPT_LONG_NO_ARG("to-stdout", "\xf1") OPT_LONG_NO_ARG("ignore-devno", "\xf2")
    OPT_LONG_NO_ARG("renumber-inodes", "\xf3");

struct CpioWriter {
    // Bytes sent since the archive began. Padding is worked out from it, so output that bypasses
    // put must be added by hand.
    uint64_t written;
    uint32_t options;
    uint32_t owner_uid;
    uint32_t owner_gid;
};

// Points at a local of cpio_create, so it is valid only while that function runs.
CpioWriter *cw;

void put(const void *data, size_t count)
{
    fd_write_all_or_die(1, data, count);
    cw->written += count;
}

// Fills up to the next multiple of four. With 121 bytes written the remainder is 1 and 3 zeros
// follow; the outer modulo makes a remainder of 0 give no padding instead of 4.
void pad4()
{
    static const char zeros[4] = {};
    const size_t n = size_t((4 - cw->written % 4) % 4);
    if (n)
        put(zeros, n);
}

// size is passed apart from st because a hard-linked name may go out as a bare header while st
// still describes the whole file; 0 means no data follows.
void write_member(const char *name, const struct stat *st, uint32_t ino, uint64_t size)
{
    unsigned dev_major = major(st->st_dev);
    unsigned dev_minor = minor(st->st_dev);
    if (cw->options & OPT_IGNORE_DEVNO)
        dev_major = dev_minor = 0;
    char *header = str_format_alloc_or_die(
        "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X00000000%s%c", ino,
        unsigned(st->st_mode), unsigned(st->st_uid), unsigned(st->st_gid), unsigned(st->st_nlink),
        unsigned(st->st_mtime), unsigned(size), dev_major, dev_minor, unsigned(major(st->st_rdev)),
        unsigned(minor(st->st_rdev)), unsigned(strlen(name) + 1), name, 0);
    // 110 is the magic's 6 characters plus 13 fields of 8 digits. The name's ending zero byte
    // counts too: TRAILER!!! takes 110 + 10 + 1 = 121 bytes.
    put(header, 110 + strlen(name) + 1);
    free(header);
    pad4();
    if (size == 0)
        return;
    if (S_ISLNK(st->st_mode)) {
        char *target = path_read_link_alloc(name);
        if (!target) {
            const int error = errno;
            msg_print_error("%s: cannot read link: %s", name, strerror(error));
            errno = error;
            msg_die_errno("%s", name);
        }
        put(target, strlen(target));
        free(target);
    } else {
        const int fd = open(name, O_RDONLY);
        if (fd < 0)
            msg_die_errno("can't open '%s'", name);
        // The copy goes straight to descriptor 1 without put, so the count is raised next;
        // otherwise pad4 would misalign the headers that follow.
        fd_copy_exact_or_die(fd, 1, int64_t(size));
        cw->written += size;
        close(fd);
    }
    pad4();
}

// Names of one inode, held until the input ends. The stat result of the name seen first serves the
// whole group.
struct LinkGroup {
    uint32_t ino;
    struct stat first;
    std::vector<std::string> names;
};

int cpio_create(uint32_t opts, uint32_t owner_uid, uint32_t owner_gid)
{
    CpioWriter writer{0, opts, owner_uid, owner_gid};
    cw = &writer;
    // Keyed by device as well as inode, because inode numbers repeat between file systems. The
    // value is an index into groups, which stays right when that vector grows.
    std::map<std::pair<dev_t, ino_t>, size_t> group_of;
    std::vector<LinkGroup> groups;
    uint32_t next_ino = 1;
    const int delimiter = (opts & OPT_NULL) ? 0 : '\n';
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getdelim(&line, &capacity, delimiter, stdin)) >= 0) {
        if (length > 0 && line[length - 1] == char(delimiter))
            line[length - 1] = 0;
        char *name = line;
        // Strips leading ./ parts with their extra slashes: .//./a becomes /./a, then ./a, then a.
        // A bare ./ ends up empty and is passed over, while a lone . stays.
        while (name[0] == '.' && name[1] == '/') {
            name += 2;
            while (*name == '/')
                name++;
        }
        if (!*name)
            continue;
        struct stat st;
        if (((opts & OPT_DEREFERENCE) ? stat(name, &st) : lstat(name, &st)) != 0)
            msg_die_errno("%s", name);
        if (owner_uid != UINT32_MAX)
            st.st_uid = owner_uid;
        if (owner_gid != UINT32_MAX)
            st.st_gid = owner_gid;
        uint64_t size = (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ? uint64_t(st.st_size) : 0;
        // The header has eight hex digits for the size, so nothing above UINT32_MAX can be stated.
        if (size > UINT32_MAX)
            msg_die("%s: file too large", name);
        // A directory's link count does not stand for second names to archive, so directories are
        // written at once.
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
            auto key = std::make_pair(st.st_dev, st.st_ino);
            auto found = group_of.find(key);
            if (found == group_of.end()) {
                const uint32_t ino = (opts & OPT_RENUMBER) ? next_ino++ : uint32_t(st.st_ino);
                group_of.emplace(key, groups.size());
                groups.push_back(LinkGroup{ino, st, {}});
                found = group_of.find(key);
            }
            // The name is copied, as getdelim reuses line on the next turn.
            groups[found->second].names.emplace_back(name);
        } else {
            const uint32_t ino = (opts & OPT_RENUMBER) ? next_ino++ : uint32_t(st.st_ino);
            write_member(name, &st, ino, size);
        }
    }
    free(line);
    // Groups and their names go out last first, so the name seen first is written last and holds
    // the data. For a, b and c the archive has c and b with size 0, then a in full.
    for (size_t g = groups.size(); g-- > 0;) {
        LinkGroup &group = groups[g];
        const uint64_t size = (S_ISREG(group.first.st_mode) || S_ISLNK(group.first.st_mode))
                                  ? uint64_t(group.first.st_size)
                                  : 0;
        // A symbolic link's data is its target: every name carries it,
        // since readers take a link without one for a link to nothing.
        const bool each = S_ISLNK(group.first.st_mode);
        for (size_t i = group.names.size(); i-- > 0;)
            write_member(group.names[i].c_str(), &group.first, group.ino,
                         i == 0 || each ? size : 0);
    }
    struct stat trailer{};
    write_member("TRAILER!!!", &trailer, 0, 0);
    cw = nullptr;
    return 0;
}

}  // namespace

int cpio_applet(int, char **argv)
{
    char *file = nullptr;
    char *owner = nullptr;
    char *format = nullptr;
    const OptionMask opts =
        opt_parse_with_longopts(argv, "it0uvdmLF:R:oH:", CPIO_LONG_OPTIONS, &file, &owner, &format);
    archive_failed = 0;
    uint32_t owner_uid = UINT32_MAX;
    uint32_t owner_gid = UINT32_MAX;
    if (owner) {
        OwnerIds ids{UINT32_MAX, UINT32_MAX};
        pw_parse_owner_spec_or_die(&ids, owner);
        owner_uid = ids.uid;
        owner_gid = ids.gid;
    }
    if (opts & OPT_CREATE) {
        // Just the first letter of the format is looked at, so newc passes; a missing format does
        // not.
        if (!format || format[0] != 'n')
            applet_print_usage_exit();
        // The writing functions address descriptor 1 directly, so the output file is moved there.
        if (file)
            fd_move_or_die(fd_open_mode_or_die(file, O_WRONLY | O_CREAT | O_TRUNC, 0666), 1);
        return cpio_create(opts, owner_uid, owner_gid);
    }
    if (!(opts & (OPT_EXTRACT | OPT_LIST)))
        applet_print_usage_exit();
    if (file)
        fd_move_or_die(fd_open_or_die(file, O_RDONLY), 0);

    ArchiveJob *job = archive_job_new();
    job->source_fd = 0;
    job->flags = ARCHIVE_KEEP_NEWER;
    job->owner_uid = owner_uid;
    job->owner_gid = owner_gid;
    // -t wins over -i when both are given.
    if (opts & OPT_LIST) {
        job->header_action = (opts & OPT_VERBOSE) ? archive_header_list_verbose
                                                  : archive_header_print_name;
    } else {
        job->data_action = (opts & OPT_TO_STDOUT) ? archive_data_to_stdout : archive_extract_entry;
        if (opts & OPT_VERBOSE)
            job->header_action = archive_header_print_name;
    }
    if (opts & OPT_UNCONDITIONAL) {
        job->flags &= ~uint32_t(ARCHIVE_KEEP_NEWER);
        job->flags |= ARCHIVE_UNLINK_OLD;
    }
    if (opts & OPT_MAKE_DIRS)
        job->flags |= ARCHIVE_CREATE_LEADING_DIRS;
    if (opts & OPT_PRESERVE_MTIME)
        job->flags |= ARCHIVE_RESTORE_DATE;
    ListQueue accept{};
    for (int i = optind; argv[i]; i++)
        list_queue_append(&accept, argv[i]);
    job->accept = accept.head;
    if (job->accept)
        job->filter = archive_filter_accept_list;
    // Marks the count as not set; if it still has this value after the loop, no block line is
    // printed.
    job->block_count = UINT64_MAX;
    while (cpio_read_next_header(job) == 0) {
    }
    archive_create_deferred_links(&job->deferred_links);
    if (!(opts & OPT_QUIET) && job->block_count != UINT64_MAX) {
        // Flushed first so that listed names come before the count when both streams share a
        // terminal.
        fflush(stdout);
        fprintf(stderr, "%llu blocks\n", static_cast<unsigned long long>(job->block_count));
    }
    return archive_failed;
}
