// tar: creates ustar archives (GNU long names and links) from files and
// trees, optionally through an outside compressor, and lists or extracts
// archives through the tar reader and a decoder child.
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "archivers/archive.h"
#include "archivers/unpack/unpack.h"
#include "core/applet.h"
#include "core/fdio.h"
#include "core/messages.h"
#include "core/options.h"
#include "core/runtime.h"
#include "core/signals.h"
#include "core/strutil.h"
#include "core/treewalk.h"
#include "core/userdb.h"
#include "core/wrappers.h"

namespace {

// The bits follow the order of the letters in tar_applet's option string (t is bit 0, x bit 1, up
// to \xf8 at bit 17), then the order of the long-only entries in TAR_LONG_OPTIONS, from \xf9 at
// bit 18 to \xfe at bit 23. A new option has to keep all three in step, or later tests look at the
// wrong bit.
enum : uint32_t {
    OPT_LIST = 1u << 0,
    OPT_EXTRACT = 1u << 1,
    OPT_DIRECTORY = 1u << 2,
    OPT_FILE = 1u << 3,
    OPT_TO_STDOUT = 1u << 4,
    OPT_NO_SAME_OWNER = 1u << 5,
    OPT_SAME_PERMISSIONS = 1u << 6,
    OPT_VERBOSE = 1u << 7,
    OPT_KEEP_OLD = 1u << 8,
    OPT_CREATE = 1u << 9,
    OPT_DEREFERENCE = 1u << 10,
    OPT_BZIP2 = 1u << 11,
    OPT_GZIP = 1u << 12,
    OPT_XZ = 1u << 13,
    OPT_COMPRESS = 1u << 14,
    OPT_AUTO_COMPRESS = 1u << 15,
    OPT_TOUCH = 1u << 16,
    OPT_STRIP = 1u << 17,
    OPT_LZMA = 1u << 18,
    OPT_NO_RECURSION = 1u << 19,
    OPT_TO_COMMAND = 1u << 20,
    OPT_NUMERIC_OWNER = 1u << 21,
    OPT_NO_SAME_PERMISSIONS = 1u << 22,
    OPT_OVERWRITE = 1u << 23,
};

// An entry with a letter shares that letter's bit. The codes from \xf8 up belong to options
// without a short form, and those from \xf9 on appear only here, so their order here has to match
// the enum.
const char TAR_LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("list", "t") OPT_LONG_NO_ARG("extract", "x") OPT_LONG_REQ_ARG("directory", "C")
    OPT_LONG_REQ_ARG("file", "f") OPT_LONG_NO_ARG("to-stdout", "O")
    OPT_LONG_NO_ARG("no-same-owner", "o") OPT_LONG_NO_ARG("same-permissions", "p")
    OPT_LONG_NO_ARG("verbose", "v") OPT_LONG_NO_ARG("keep-old", "k") OPT_LONG_NO_ARG("create", "c")
    OPT_LONG_NO_ARG("dereference", "h") OPT_LONG_NO_ARG("bzip2", "j") OPT_LONG_NO_ARG("gzip", "z")
    OPT_LONG_NO_ARG("xz", "J") OPT_LONG_NO_ARG("compress", "Z")
    OPT_LONG_NO_ARG("auto-compress", "a") OPT_LONG_NO_ARG("touch", "m")
    OPT_LONG_REQ_ARG("strip-components", "\xf8") OPT_LONG_NO_ARG("lzma", "\xf9")
    OPT_LONG_NO_ARG("no-recursion", "\xfa") OPT_LONG_REQ_ARG("to-command", "\xfb")
    OPT_LONG_NO_ARG("numeric-owner", "\xfc") OPT_LONG_NO_ARG("no-same-permissions", "\xfd")
    OPT_LONG_NO_ARG("overwrite", "\xfe");

struct TarWriter {
    int fd;
    // Taken from the archive file itself, before a compressor's pipe can replace the descriptor;
    // the walk compares device and inode with it to leave the archive out of itself.
    struct stat archive;
    bool verbose;
    // Set when the archive goes to standard output, where printed names would end up among its
    // bytes.
    bool verbose_to_stderr;
    bool errors;
    uint32_t walk_flags;
    // Member name under which each multiply linked file was first met, by device and inode; later
    // names become hard links to it.
    std::map<std::pair<dev_t, ino_t>, std::string> first_names;
    // Headers, padding and small files collect here and go out a record
    // at a time.
    size_t used;
    // 10240 is 20 blocks of 512, so any file of at most this size still fits once padded.
    // tar_put_file_data relies on that.
    char record[10240];
};

// Points to tar_create's local state from its start until just before it returns. The output
// functions and the walk callback reach the state through it, so they may run only in between.
TarWriter *writer;

// Big-endian with the first byte's top bit set: for numbers that do not
// fit the field's digits.
void tar_put_base256(char *field, unsigned width, uint64_t value)
{
    memset(field, 0, width);
    // Fills from the last byte down to byte 1, leaving byte 0 for the mark, and stops early once
    // the value is used up because the rest is already zero. With width 12, 2^36 puts 0x10 in byte
    // 7 and zeros in the other value bytes.
    for (unsigned i = width; i-- > 1 && value;) {
        field[i] = char(value & 0xff);
        value >>= 8;
    }
    field[0] = char(0x80);
}

// Digits with leading zeros and a NUL when they fit in width - 1, all
// width digits when they need that many, else base-256 (a leading 0x80).
void tar_put_octal(char *field, unsigned width, uint64_t value)
{
    // Width 8 holds values below 2^21 here: mode 0644 becomes "0000644" and a NUL.
    if (value < (uint64_t(1) << (3 * (width - 1)))) {
        snprintf(field, width, "%0*llo", int(width - 1), static_cast<unsigned long long>(value));
        return;
    }
    // A uid of 2097152 is octal 10000000, which fills all 8 bytes without a NUL; from 16777216 on,
    // width 8 needs base-256. The limit on width keeps the shift at 63 bits or less.
    if (width < 22 && value < (uint64_t(1) << (3 * width))) {
        // Formatted aside because snprintf adds a NUL, which would land one byte past the field.
        char digits[32];
        snprintf(digits, sizeof digits, "%0*llo", int(width), static_cast<unsigned long long>(value));
        memcpy(field, digits, width);
        return;
    }
    tar_put_base256(field, width, value);
}

// Has to come before any write that goes straight to the descriptor, or the collected bytes would
// follow data they belong in front of. With nothing collected it writes nothing.
void tar_flush()
{
    if (writer->used)
        fd_write_all_or_die(writer->fd, writer->record, writer->used);
    writer->used = 0;
}

// An item is never split between records: one that does not fit in the space left sends out what
// is collected first, and one larger than a whole record then goes out directly.
void tar_put(const void *data, size_t size)
{
    if (size > sizeof writer->record - writer->used) {
        tar_flush();
        if (size > sizeof writer->record) {
            fd_write_all_or_die(writer->fd, data, size);
            return;
        }
    }
    memcpy(writer->record + writer->used, data, size);
    writer->used += size;
}

void write_zero_padding(uint64_t size)
{
    static const char zeros[512] = {};
    // The outer remainder turns a full 512 into 0, so a size already on a block boundary gets no
    // padding. 1000 bytes get 24.
    const size_t pad = size_t((512 - size % 512) % 512);
    if (pad)
        tar_put(zeros, pad);
}

// A file's data and its padding: read straight into the record when they
// fit, else copied by the copy engine.
void tar_put_file_data(int fd, uint64_t size)
{
    // The size is the one already promised in the header, so exactly that many bytes must follow,
    // whatever has happened to the file since.
    const size_t padded = size_t(size + (512 - size % 512) % 512);
    if (size > sizeof writer->record) {
        // The copy goes straight to the descriptor, so the file's header, still in the record, has
        // to leave first. The padding then starts a fresh record.
        tar_flush();
        fd_copy_exact_or_die(fd, writer->fd, int64_t(size));
    } else {
        if (padded > sizeof writer->record - writer->used)
            tar_flush();
        char *at = writer->record + writer->used;
        const ssize_t got = fd_read_all(fd, at, size_t(size));
        if (got != ssize_t(size)) {
            // Saved because the flush below may change errno before the read error is reported.
            const int error = errno;
            // The header has announced more bytes than came, so the archive cannot go on. What was
            // read is still written out before the command ends.
            if (got > 0)
                writer->used += size_t(got);
            tar_flush();
            if (got < 0) {
                errno = error;
                msg_print_error_errno_text("read error");
                msg_die_silently();
            }
            msg_die_text("short read");
        }
        memset(at + size, 0, padded - size);
        writer->used += padded;
        return;
    }
    write_zero_padding(size);
}

void tar_write_header_block(TarHeader *h)
{
    memcpy(h->magic, "ustar  ", 8);
    // The checksum is defined over the header with its own field as spaces, so every other field
    // must be final by now. Even 512 bytes of 255 add up to 130560, octal 377000, which fits the
    // six digits.
    memset(h->chksum, ' ', sizeof h->chksum);
    unsigned sum = 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(h);
    for (size_t i = 0; i < sizeof *h; i++)
        sum += bytes[i];
    snprintf(h->chksum, 7, "%06o", sum);
    h->chksum[6] = 0;
    tar_put(h, sizeof *h);
}

// Writes a pseudo member whose data is the full text: type 'K' for a link target, 'L' for a name.
// It describes the next real header, so it must go out before that one.
void tar_write_long_name_header(const char *text, char type, bool directory)
{
    TarHeader h{};
    strcpy(h.name, "././@LongLink");
    memcpy(h.mode, "0000000", 8);
    memcpy(h.uid, "0000000", 8);
    memcpy(h.gid, "0000000", 8);
    tar_put_octal(h.mtime, 12, 0);
    h.typeflag = type;
    const size_t length = strlen(text);
    // Counts the NUL and a directory's slash, and must equal the length of the data built below. A
    // directory name of 120 bytes gives 122, followed by 390 bytes of padding.
    const size_t size = length + 1 + (directory ? 1 : 0);
    tar_put_octal(h.size, 12, size);
    tar_write_header_block(&h);
    std::string data(text);
    if (directory)
        data += '/';
    data += '\0';
    tar_put(data.data(), data.size());
    write_zero_padding(data.size());
}

// Header (and long-name headers) for one path; false when it is not
// archived.
bool tar_write_entry_header(const char *name, const char *link_target, char typeflag,
                            const struct stat *st, uint64_t size)
{
    TarHeader h{};
    std::string full(name);
    const bool directory = typeflag == '5';
    // Longer directory names get their slash from the long-name header instead.
    if (directory && full.size() < 100)
        full += '/';
    memcpy(h.name, full.data(), full.size() < 100 ? full.size() : 100);
    tar_put_octal(h.mode, 8, st->st_mode & 07777);
    tar_put_octal(h.uid, 8, st->st_uid);
    tar_put_octal(h.gid, 8, st->st_gid);
    tar_put_octal(h.size, 12, 0);
    // The field is written as an unsigned number, so times before 1970 are stored as 0.
    tar_put_octal(h.mtime, 12, st->st_mtime < 0 ? 0 : uint64_t(st->st_mtime));
    str_copy_bounded(h.uname, pw_cached_user_name(st->st_uid), 28);
    str_copy_bounded(h.gname, pw_cached_group_name(st->st_gid), 28);
    h.typeflag = typeflag;
    if (link_target) {
        const size_t n = strlen(link_target);
        // Up to 99 bytes keep a NUL from the zeroed header. From 100 on the field holds only the
        // start, and a 'K' header carries the whole target.
        memcpy(h.linkname, link_target, n < 100 ? n : 100);
        if (n >= 100)
            tar_write_long_name_header(link_target, 'K', false);
    }
    if (typeflag == '3' || typeflag == '4') {
        tar_put_octal(h.devmajor, 8, major(st->st_rdev));
        tar_put_octal(h.devminor, 8, minor(st->st_rdev));
    }
    // Only regular files are followed by data; a size on any other type would make a reader take
    // the next header for contents.
    if (typeflag == '0') {
        if (size >= (uint64_t(1) << 36))
            tar_put_base256(h.size, 12, size);
        else
            tar_put_octal(h.size, 12, size);
    }
    // The last byte is set only when the name fills the field: a file name of 100 bytes or more,
    // or a directory name of 99, whose added slash is the hundredth.
    if (h.name[99])
        tar_write_long_name_header(name, 'L', directory);
    tar_write_header_block(&h);
    if (writer->verbose) {
        FILE *out = writer->verbose_to_stderr ? stderr : stdout;
        fprintf(out, "%s%s\n", name, directory ? "/" : "");
    }
    return true;
}

// Serves both files and directories in path_walk_tree. It returns 0 only when a file cannot be
// opened or a link cannot be read; other skipped entries return 1, and a socket does not even
// count as an error.
int tar_walk_callback(TreeWalk *walk, const char *path, const struct stat *st)
{
    // The name may point into this copy, so the copy is freed only at the common exit.
    char *copy = str_dup_or_die(path);
    const char *name = archive_strip_unsafe_prefix(copy);
    int result = 1;
    if (name[0] == 0)
        goto done;
    if (S_ISSOCK(st->st_mode)) {
        msg_print_error("%s: socket ignored", path);
        goto done;
    }
    // Compared by device and inode, so the archive is recognised under any name; reading it would
    // feed tar its own growing output.
    if (st->st_dev == writer->archive.st_dev && st->st_ino == writer->archive.st_ino) {
        msg_print_error("%s: file is the archive; skipping", path);
        writer->errors = true;
        goto done;
    }
    // Directories are left out because their link count reflects subdirectories, not other names.
    // The stored name is the stripped one, so a later link's target matches the member's name in
    // the archive.
    if (!S_ISDIR(st->st_mode) && st->st_nlink > 1) {
        auto key = std::make_pair(st->st_dev, st->st_ino);
        auto found = writer->first_names.find(key);
        if (found != writer->first_names.end()) {
            tar_write_entry_header(name, found->second.c_str(), '1', st, 0);
            goto done;
        }
        writer->first_names.emplace(key, name);
    }
    if (S_ISREG(st->st_mode)) {
        // Opened before the header is written: a file that cannot be read then leaves no header
        // promising data that never comes.
        const int fd = openat(walk->dir_fd, walk->name, O_RDONLY | O_NOCTTY);
        if (fd < 0) {
            msg_print_error_errno("can't open '%s'", path);
            writer->errors = true;
            result = 0;
            goto done;
        }
        tar_write_entry_header(name, nullptr, '0', st, uint64_t(st->st_size));
        tar_put_file_data(fd, uint64_t(st->st_size));
        close(fd);
    } else if (S_ISLNK(st->st_mode)) {
        char *target = path_read_link_at_alloc(walk->dir_fd, walk->name);
        if (!target) {
            msg_print_error("%s: cannot read link: %s", path, strerror(errno));
            writer->errors = true;
            result = 0;
            goto done;
        }
        tar_write_entry_header(name, target, '2', st, 0);
        free(target);
    } else if (S_ISDIR(st->st_mode)) {
        tar_write_entry_header(name, nullptr, '5', st, 0);
    } else if (S_ISCHR(st->st_mode)) {
        tar_write_entry_header(name, nullptr, '3', st, 0);
    } else if (S_ISBLK(st->st_mode)) {
        tar_write_entry_header(name, nullptr, '4', st, 0);
    } else if (S_ISFIFO(st->st_mode)) {
        tar_write_entry_header(name, nullptr, '6', st, 0);
    } else {
        msg_print_error("%s: unknown file type", path);
        writer->errors = true;
    }
done:
    free(copy);
    return result;
}

// Starts program -f between the archive writer and the archive file.
pid_t start_compressor(int *archive_fd, const char *program)
{
    int fds[2];
    // Tells the parent whether the exec worked. Its write end closes on a successful exec, so the
    // parent reads end of file; a failed exec sends errno instead.
    int report[2];
    fd_pipe_or_die(fds);
    fd_pipe_or_die(report);
    fcntl(report[1], F_SETFD, FD_CLOEXEC);
    // If the compressor dies, writing to it then fails with an error that can be reported, rather
    // than killing tar.
    signal(SIGPIPE, SIG_IGN);
    // Output still buffered would otherwise exist in both processes after the fork.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        msg_die_errno_text("vfork");
    if (pid == 0) {
        // While the child held this end, its standard input would never reach end of file.
        close(fds[1]);
        close(report[0]);
        int out = *archive_fd;
        // Moves the archive off descriptor 0 before the pipe takes that number.
        if (out == 0)
            out = dup(out);
        dup2(fds[0], 0);
        if (out != 1)
            dup2(out, 1);
        // An ignored signal stays ignored across exec, so the default is put back for the
        // compressor.
        signal(SIGPIPE, SIG_DFL);
        execlp(program, program, "-f", static_cast<char *>(nullptr));
        const int error = errno;
        if (write(report[1], &error, sizeof error) < 0) {
        }
        _exit(127);
    }
    close(fds[0]);
    // The read below sees end of file only once the parent's own write end is closed too.
    close(report[1]);
    int error = 0;
    if (fd_read_all(report[0], &error, sizeof error) == ssize_t(sizeof error)) {
        errno = error;
        msg_die_errno("can't execute '%s'", program);
    }
    close(report[0]);
    if (*archive_fd > 1)
        close(*archive_fd);
    *archive_fd = fds[1];
    return pid;
}

int tar_create(int archive_fd, uint32_t opts, ListLink *names, bool to_stdout)
{
    const char *program = nullptr;
    // The first match wins, so a suffix found by auto-compress, which only adds a bit, does not
    // replace xz asked for by option.
    if (opts & OPT_XZ)
        program = "xz";
    else if (opts & OPT_LZMA)
        program = "lzma";
    else if (opts & OPT_BZIP2)
        program = "bzip2";
    else if (opts & OPT_GZIP)
        program = "gzip";
    else if (opts & OPT_COMPRESS)
        program = "compress";
    TarWriter w;
    writer = &w;
    // Has to come before start_compressor, which puts a pipe in place of archive_fd.
    fd_stat_or_die(archive_fd, &w.archive, "can't stat tar file");
    pid_t child = 0;
    if (program)
        child = start_compressor(&archive_fd, program);
    w.fd = archive_fd;
    w.verbose = opts & (OPT_VERBOSE | OPT_LIST);
    w.verbose_to_stderr = to_stdout;
    w.errors = false;
    w.used = 0;
    uint32_t walk_flags = 0;
    if (!(opts & OPT_NO_RECURSION))
        walk_flags |= WALK_RECURSE;
    if (opts & OPT_DEREFERENCE)
        walk_flags |= WALK_FOLLOW_ALL;
    // A tree that fails is remembered for the exit status, and the remaining names are still
    // archived.
    for (ListLink *l = names; l; l = l->next) {
        if (!path_walk_tree(static_cast<const char *>(l->data), walk_flags, tar_walk_callback,
                            tar_walk_callback, nullptr))
            w.errors = true;
    }
    // Two blocks of zeros mark the end of a tar archive.
    static const char end_blocks[1024] = {};
    tar_put(end_blocks, sizeof end_blocks);
    tar_flush();
    // Closing the pipe is what lets a compressor finish, so it has to come before the wait below,
    // which would otherwise never end.
    close(w.fd);
    if (w.errors)
        msg_print_error_text("error exit delayed from previous errors");
    int result = w.errors ? 1 : 0;
    if (child) {
        int status = 0;
        pid_t got;
        while ((got = waitpid(-1, &status, 0)) < 0 && errno == EINTR) {
        }
        if (got < 0)
            msg_print_error_errno_text("waitpid");
        else if (status != 0)
            result = 1;
    }
    writer = nullptr;
    return result;
}

}  // namespace

int tar_applet(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("tar (pelmora) %s\n", PELMORA_VERSION);
        return 0;
    }
    // Old style: "xvf NAME" works as "-xvf NAME".
    if (argc > 1 && argv[1][0] != '-' && argv[1][0] != 0) {
        std::string letters(argv[1]);
        // The f moves to the end so that its argument is the next word: "fxv a.tar" becomes "-xvf
        // a.tar", where "-fxv" would name a file "xv".
        const size_t f = letters.find('f');
        if (f != std::string::npos) {
            letters.erase(f, 1);
            letters += 'f';
        }
        argv[1] = str_format_alloc_or_die("-%s", letters.c_str());
    }
    const char *directory = nullptr;
    const char *file = "-";
    int strip = 0;
    char *command = nullptr;
    int verbosity = 0;
    // The results are stored in the order of the pointers. Both t and v count into verbosity: t or
    // v alone gives 1 and prints names, tv gives 2 and the long listing.
    const OptionMask opts = opt_parse_with_longopts(
        argv, "^txC:f:OopvkchjzJZam\xf8:" "\0" "tt:vv:c:t:x:c--tx:t--cx:x--ct:\xf8+",
        TAR_LONG_OPTIONS, &directory, &file, &strip, &command, &verbosity, &verbosity);
    archive_failed = 0;

    ArchiveJob *job = archive_job_new();
    job->flags = ARCHIVE_RESTORE_DATE | ARCHIVE_CREATE_LEADING_DIRS | ARCHIVE_UNLINK_OLD;
    if (getuid() != 0)
        job->flags |= ARCHIVE_DONT_RESTORE_PERM;
    if (verbosity == 1)
        job->header_action = archive_header_print_name;
    else if (verbosity >= 2)
        job->header_action = archive_header_list_verbose;
    // The later assignments win: a command takes the data before standard output does, and
    // standard output before files on disk.
    if (opts & OPT_EXTRACT)
        job->data_action = archive_extract_entry;
    if (opts & OPT_TO_STDOUT)
        job->data_action = archive_data_to_stdout;
    if (opts & OPT_TO_COMMAND) {
        // putenv keeps the pointer itself, which a string literal allows because it lasts as long
        // as the program.
        putenv(const_cast<char *>("TAR_FILETYPE=f"));
        // A command that stops reading early must not kill tar.
        signal(SIGPIPE, SIG_IGN);
        const char *shell = getenv("SHELL");
        if (!shell || !*shell) {
            UserRecord *pw = pw_user_by_uid(getuid());
            shell = pw && pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
        }
        job->command_shell = str_dup_or_die(shell);
        job->command = command;
        job->data_action = archive_data_to_command;
    }
    if (opts & OPT_KEEP_OLD)
        job->flags &= ~uint32_t(ARCHIVE_UNLINK_OLD);
    if (opts & OPT_NUMERIC_OWNER)
        job->flags |= ARCHIVE_NUMERIC_OWNER;
    if (opts & OPT_NO_SAME_OWNER)
        job->flags |= ARCHIVE_DONT_RESTORE_OWNER;
    if (opts & OPT_NO_SAME_PERMISSIONS)
        job->flags |= ARCHIVE_DONT_RESTORE_PERM;
    // Leaves one of three ways to treat an existing file: unlink it by default, neither flag with
    // keep-old, or overwrite it.
    if (opts & OPT_OVERWRITE) {
        job->flags &= ~uint32_t(ARCHIVE_UNLINK_OLD);
        job->flags |= ARCHIVE_OVERWRITE;
    }
    if (opts & OPT_TOUCH)
        job->flags &= ~uint32_t(ARCHIVE_RESTORE_DATE);
    job->strip_count = strip;
    ListQueue accept{};
    for (int i = optind; i < argc; i++) {
        char *name = argv[i];
        const size_t n = strlen(name);
        // "dir/" is looked for as "dir"; a lone "/" stays as it is.
        if (n > 1 && name[n - 1] == '/')
            name = str_dup_n_or_die(name, n - 1);
        list_queue_append(&accept, name);
    }
    job->accept = accept.head;
    if (job->accept || job->reject)
        job->filter = archive_filter_reject_then_accept;

    uint32_t compress = opts;
    const bool create = opts & OPT_CREATE;
    if (create && !job->accept)
        msg_die_text("empty archive");
    int fd;
    const bool standard = strcmp(file, "-") == 0;
    if (standard) {
        fd = create ? 1 : 0;
        // Standard input may be a pipe, which cannot seek.
        job->seek = archive_skip_by_reading;
    } else {
        fd = create ? fd_open_mode_or_die(file, O_WRONLY | O_CREAT | O_TRUNC, 0666)
                    : fd_open_or_die(file, O_RDONLY);
    }
    if (create && (opts & OPT_AUTO_COMPRESS)) {
        const size_t n = strlen(file);
        auto ends = [&](const char *suffix) {
            const size_t m = strlen(suffix);
            // The length test keeps the comparison from starting before the name. "gz" without a
            // dot also covers "a.tgz".
            return n >= m && strcmp(file + n - m, suffix) == 0;
        };
        if (ends("gz"))
            compress |= OPT_GZIP;
        else if (ends("bz2"))
            compress |= OPT_BZIP2;
        else if (ends("xz"))
            compress |= OPT_XZ;
        else if (ends("lzma"))
            compress |= OPT_LZMA;
    }
    // Comes after the archive is opened, so the archive's name is relative to the starting
    // directory, while the names to store or extract are relative to this one.
    if (directory)
        path_change_dir_or_die(directory);

    if (create)
        return tar_create(fd, compress, job->accept, standard);

    job->source_fd = fd;
    UnpackDecoder decoder = nullptr;
    if (opts & OPT_XZ)
        decoder = unpack_xz_stream;
    else if (opts & OPT_LZMA)
        decoder = unpack_lzma_stream;
    else if (opts & OPT_BZIP2)
        decoder = unpack_bz2_stream;
    else if (opts & OPT_GZIP)
        decoder = unpack_gz_stream;
    else if (opts & OPT_COMPRESS)
        decoder = unpack_z_stream;
    if (decoder) {
        unpack_fork_decoder(fd, 0, decoder);
        // The data now comes from the decoder child and not from a file, so members can be skipped
        // only by reading them.
        job->seek = archive_skip_by_reading;
    }
    // Doubles as the mark for an archive without a single readable header: it stays 1, and so
    // gives exit status 1, unless the loop reads at least one.
    sig_last_caught = 1;
    while (tar_read_next_header(job) == 0)
        sig_last_caught = 0;
    // Made after the last member, so that no member is extracted through them, and before the
    // check below, which may end the command.
    archive_create_deferred_links(&job->deferred_links);
    // Each name asked for must have matched something, as a pattern or as a leading path. "*.c"
    // finds "src/a.c", since fnmatch without flags lets the star cross a slash. The first name
    // without a match ends the command, after the extraction is done.
    for (ListLink *l = job->accept; l; l = l->next) {
        const char *wanted = static_cast<const char *>(l->data);
        bool found = list_find_path_prefix(job->reject, wanted) != nullptr;
        for (ListLink *m = job->matched.head; m && !found; m = m->next) {
            const char *member = static_cast<const char *>(m->data);
            // A list of one, so that the prefix search can be used the other way round: the wanted
            // name as the prefix, the member as the path.
            ListLink one{nullptr, const_cast<char *>(wanted)};
            found = fnmatch(member, wanted, 0) == 0 || list_find_path_prefix(&one, member);
        }
        if (!found)
            msg_die("%s: not found in archive", wanted);
    }
    // The decoder is collected before the exit status is worked out.
    if (decoder)
        unpack_reap_children(0);
    return (sig_last_caught || archive_failed) ? 1 : 0;
}
