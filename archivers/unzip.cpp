// unzip: lists, tests or extracts zip archives: through the central
// directory when the file can seek, else member by member from the front.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "archivers/archive.h"
#include "archivers/unpack/unpack.h"
#include "core/applet.h"
#include "core/fdio.h"
#include "core/messages.h"
#include "core/modes.h"
#include "core/options.h"
#include "core/signals.h"
#include "core/strutil.h"
#include "core/treewalk.h"
#include "core/wrappers.h"

namespace {

// Walks a zip archive member by member and lists, decodes to standard output or extracts what the
// name patterns let through. The applet finds the members through the central directory or,
// without one, from the signatures met in file order, fills a ZipMember for each and hands it to
// the extraction code, which settles the name and the file in the way before the data is decoded
// and checked. The archive descriptor in Unzip and its file position are shared by all these
// steps: a path that has no use for a member's data must still move past it, because reading from
// the front expects the next signature there. Links that were put off are made after the last
// member.
enum OverwriteMode { ASK, NEVER, ALWAYS };

// The archive is read in blocks of this size into Unzip's block.
constexpr size_t BLOCK_SIZE = 65536;

// The fields up to extra_length come from the local header; for members with flag 8, the central
// directory supplies crc, compressed and size instead. mode is in no local header: the applet sets
// it from the central entry's attributes or from defaults, and adds a file type when there is
// none.
struct ZipMember {
    uint16_t flags;
    uint16_t method;
    uint16_t time;
    uint16_t date;
    uint32_t crc;
    uint32_t compressed;
    uint32_t size;
    uint16_t name_length;
    uint16_t extra_length;
    uint32_t mode;
};

struct Unzip {
    int fd;
    bool list;
    bool verbose;
    bool junk;
    bool to_stdout;
    bool keep_setid;
    // A count, not a switch: -q, -p and -t each add one. Per-member messages and the archive name
    // need 0, the list's headings and totals need less than 2.
    int quiet;
    OverwriteMode overwrite;
    // Null means that no pattern was given, so each name not excluded is wanted.
    ListLink *include;
    ListLink *exclude;
    ListQueue deferred;
    // Set for troubles that do not stop the run (an unsafe name, a wrong length); it turns the
    // exit status into 1.
    bool failed;
    // BLOCK_SIZE bytes, page-aligned so that each read lands on a page
    // boundary: the end record's search and the stored members.
    std::unique_ptr<char, MemFree> block;
};

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p)
{
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would not fit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Moves forward from the current position. A pipe cannot seek, so there the bytes are read and
// dropped.
void skip_bytes(int fd, uint64_t count)
{
    if (count == 0)
        return;
    if (lseek(fd, off_t(count), SEEK_CUR) < 0)
        archive_skip_by_reading(fd, count);
}

// The 26 bytes after a local header's signature.
void parse_local_header(const uint8_t *h, ZipMember *m)
{
    // Offsets count from the "version needed" field, which is not kept. A central entry has the
    // same fields in the same order after its extra two-byte "made by" field, so the applet can
    // pass buf + 6 for it as well as h + 4 for a local header.
    m->flags = le16(h + 2);
    m->method = le16(h + 4);
    m->time = le16(h + 6);
    m->date = le16(h + 8);
    m->crc = le32(h + 10);
    m->compressed = le32(h + 14);
    m->size = le32(h + 18);
    m->name_length = le16(h + 22);
    m->extra_length = le16(h + 24);
}

// The central directory's offset, or -1 when no usable end record exists.
int64_t find_central_directory(Unzip *u)
{
    // Searches the file's last 64 KiB, or the whole of a shorter file, for the end record. The
    // file position is left wherever the search ended, so the caller must seek before it reads on.
    const int fd = u->fd;
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0)
        return -1;
    const size_t block = end < off_t(BLOCK_SIZE) ? size_t(end) : BLOCK_SIZE;
    if (lseek(fd, end - off_t(block), SEEK_SET) < 0 ||
        fd_read_all(fd, u->block.get(), block) != ssize_t(block))
        return -1;
    int64_t found = -1;
    const auto *b = reinterpret_cast<const uint8_t *>(u->block.get());
    // An end record takes at least 22 bytes, so no match is tried nearer to the end than that. The
    // scan goes on after a match: the last acceptable record wins.
    for (size_t i = 0; i + 22 <= block && i <= 65516; i++) {
        if (memcmp(b + i, "PK\5\6", 4) != 0)
            continue;
        const uint32_t offset = le32(b + i + 16);
        // The directory must start before its own end record. In a file of 1000 bytes, a record at
        // 978 is accepted with an offset of 977 but not of 978.
        if (int64_t(offset) < int64_t(end - off_t(block) + off_t(i)))
            found = offset;
    }
    return found;
}

bool wanted(Unzip *u, const char *name)
{
    for (ListLink *l = u->exclude; l; l = l->next)
        if (fnmatch(static_cast<const char *>(l->data), name, 0) == 0)
            return false;
    if (!u->include)
        return true;
    for (ListLink *l = u->include; l; l = l->next)
        if (fnmatch(static_cast<const char *>(l->data), name, 0) == 0)
            return true;
    return false;
}

// Copies a stored member, or decodes a compressed one, to out; checks the
// CRC and the length.
void unzip_member_data(Unzip *u, const ZipMember *m, int out)
{
    // The CRC runs from all ones and is inverted only in the comparison at the end, so each method
    // below must leave it not yet inverted.
    uint32_t crc = 0xffffffffu;
    uint64_t produced = 0;
    if (m->method == 0) {
        char *const buffer = u->block.get();
        uint64_t left = m->compressed;
        while (left) {
            // The last piece is shorter: 70000 bytes go as 65536 and 4464. A short read is fatal,
            // so the count in produced can be taken from the header.
            const size_t chunk = left < BLOCK_SIZE ? size_t(left) : BLOCK_SIZE;
            fd_read_exact_or_die(u->fd, buffer, chunk);
            crc = unpack_crc32_update(crc, buffer, chunk);
            fd_write_all_or_die(out, buffer, chunk);
            left -= chunk;
        }
        produced = m->compressed;
    } else if (m->method == 8) {
        UnpackState state;
        unpack_state_clear(&state);
        state.input_fd = u->fd;
        state.output_fd = out;
        state.compressed_left = m->compressed;
        if (unpack_inflate_zip_member(&state) < 0)
            msg_die_text("inflate error");
        crc = state.member_crc;
        produced = state.bytes_out;
    } else if (m->method == 12 || m->method == 14 || m->method == 95) {
        // Exactly the member's bytes go to a decoder child through a pipe;
        // a zip LZMA member first gets the .lzma header its decoder reads.
        uint64_t feed = m->compressed;
        int source = u->fd;
        if (m->method == 14) {
            // Two bytes that are ignored, a two-byte property length that must be 5, then the five
            // property bytes themselves.
            uint8_t head[9];
            if (feed < 9)
                msg_die_text("inflate error");
            fd_read_exact_or_die(u->fd, head, sizeof head);
            feed -= 9;
            if (le16(head + 2) != 5)
                msg_die_text("inflate error");
            // The five property bytes, then the decoded size as eight bytes, lowest first. A size
            // of 1000 (0x3e8) gives e8 03 and six zeros; with flag 2 set all eight are ff, which
            // means that the size is unknown and an end marker closes the data.
            uint8_t header[13];
            memcpy(header, head + 4, 5);
            const uint64_t size = (m->flags & 2) ? UINT64_MAX : m->size;
            for (int i = 0; i < 8; i++)
                header[5 + i] = uint8_t(size >> (8 * i));
            pid_t feeder;
            const int member = archive_fork_member_feeder(u->fd, feed, &feeder);
            // The decoder's pipe is made only now: a feeder holding its read
            // end would keep the joiner's writes blocked for ever once the
            // decoder has given up on a corrupt stream.
            int fds[2];
            fd_pipe_or_die(fds);
            // A second child puts the header before the member's bytes.
            fflush(nullptr);
            const pid_t joiner = fork();
            if (joiner < 0)
                msg_die_errno_text("fork");
            if (joiner == 0) {
                // If the joiner kept this read end itself, its writes would never fail with EPIPE
                // after the decoder has gone.
                close(fds[0]);
                // A decoder that gives up on a corrupt stream leaves its
                // pipe failing with EPIPE; the rest of the member is still
                // read, so the feeder ends as it would have, and the parent
                // reports the member.
                signal(SIGPIPE, SIG_IGN);
                bool taken = fd_write_all(fds[1], header, sizeof header) == ssize_t(sizeof header);
                // After the fork this is the child's own copy of the block, so the parent's is not
                // disturbed.
                char *const buffer = u->block.get();
                ssize_t got;
                while ((got = fd_read_retry(member, buffer, BLOCK_SIZE)) > 0) {
                    if (taken && fd_write_all(fds[1], buffer, size_t(got)) != got)
                        taken = false;
                }
                // The status is 0 only when the header and the data were all written and the input
                // came to a proper end. _exit leaves the parent's copied stdio buffers unwritten.
                _exit(taken && got == 0 ? 0 : 1);
            }
            close(member);
            // The parent must drop its write end before the decoder is forked, or the decoder
            // would inherit it and never see the end of its input.
            close(fds[1]);
            source = fds[0];
            feed = 0;
        } else {
            pid_t feeder;
            source = archive_fork_member_feeder(u->fd, feed, &feeder);
        }
        // From here on, reading source gives decoded bytes; the member's raw bytes are the
        // decoder's business.
        unpack_fork_decoder(source, 0,
                            m->method == 12 ? unpack_bz2_stream
                            : m->method == 14 ? unpack_lzma_stream
                                              : unpack_xz_stream);
        char buffer[65536];
        ssize_t got;
        while ((got = fd_read_retry(source, buffer, sizeof buffer)) > 0) {
            crc = unpack_crc32_update(crc, buffer, size_t(got));
            fd_write_all_or_die(out, buffer, size_t(got));
            produced += uint64_t(got);
        }
        close(source);
        // A child that fails merely ends its pipe early, which looks like a normal end to the read
        // loop above, so the exit statuses decide. The flag is cleared first and set by any child
        // with a nonzero status.
        sig_last_caught = 0;
        for (;;) {
            int status = 0;
            // Waits for whichever child ends next, as the feeder, the joiner and the decoder may
            // finish in any order; the loop stops when no child is left.
            const pid_t pid = waitpid(-1, &status, 0);
            if (pid < 0 && errno == EINTR)
                continue;
            if (pid < 0)
                break;
            if (status != 0)
                sig_last_caught = 1;
        }
        if (sig_last_caught)
            msg_die_text("inflate error");
    } else {
        msg_die("unsupported method %u", m->method);
    }
    // By now the data has already been written to out. A wrong CRC ends the program, while a wrong
    // length below is only reported and the next member follows.
    if (m->crc != ~crc)
        msg_die_text("crc error");
    // A stored member is left out because its count came from the header, not from decoding. A
    // size field of all ones is not compared.
    if (m->method != 0 && m->size != 0xffffffffu && produced != m->size) {
        msg_print_error_text("bad length");
        u->failed = true;
    }
}

// Asks about an existing file; false: skip the member.  May change name;
// *there tells whether a file of that name is to be replaced.
bool may_replace(Unzip *u, std::string *name, bool *there)
{
    // Goes round again only after a rename, so that the new name is looked up like the first one
    // and may raise the question again.
    for (;;) {
        struct stat st;
        *there = lstat(name->c_str(), &st) == 0;
        if (!*there) {
            if (errno != ENOENT)
                msg_die_errno("can't stat '%s'", name->c_str());
            return true;
        }
        // Tested before the file's type, so with NEVER even a directory in the way just skips the
        // member instead of ending the program.
        if (u->overwrite == NEVER)
            return false;
        // A symbolic link in the way is replaced like a file, never followed.
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            msg_die("'%s' exists but is not a %s", name->c_str(), "regular file");
        if (u->overwrite == ALWAYS)
            return true;
        for (;;) {
            fprintf(stdout, "replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", name->c_str());
            fflush(stdout);
            char answer[81];
            if (!fgets(answer, sizeof answer, stdin))
                msg_die_text("can't read standard input");
            // Only the first character counts, and its case matters: "n" skips this member, "N"
            // also sets the mode for the members that follow.
            switch (answer[0]) {
            case 'y':
                return true;
            case 'n':
                return false;
            case 'A':
                u->overwrite = ALWAYS;
                return true;
            case 'N':
                u->overwrite = NEVER;
                return false;
            case 'r': {
                fputs("new name: ", stdout);
                fflush(stdout);
                if (!fgets(answer, sizeof answer, stdin))
                    msg_die_text("can't read standard input");
                answer[strcspn(answer, "\n")] = 0;
                *name = answer;
                // Leaves the switch; the break after it leaves the question loop and returns to
                // the lstat. The continue for an invalid answer asks again about the same name.
                break;
            }
            default:
                printf("error: invalid response [%c]\n", answer[0]);
                continue;
            }
            break;
        }
    }
}

void make_parents(const std::string &name)
{
    // For "a/b/c" the parents are "a/b". A name with no slash, or with only a leading one, has
    // none to make. A directory's trailing slash must be taken off first, or the directory itself
    // would count as a parent.
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos && slash > 0)
        archive_create_parent_directories(name.c_str(), slash);
}

void extract_member(Unzip *u, const ZipMember *m, const char *member_name)
{
    std::string name = member_name;
    if (u->junk) {
        // The search starts before a trailing slash. "a/b.txt" becomes "b.txt", while "a/b/" is
        // cleared, so that directories are dropped without a message below.
        const size_t slash = name.rfind('/', name.size() > 1 ? name.size() - 2 : 0);
        if (name.back() != '/' && slash != std::string::npos)
            name = name.substr(slash + 1);
        else if (name.back() == '/')
            name.clear();
    }
    if (name.empty() || archive_name_is_unsafe(name.c_str()) ||
        (name.size() >= 3 && name.compare(name.size() - 3, 3, "/../") == 0)) {
        if (!name.empty()) {
            msg_print_error("skipping unsafe member name '%s'", name.c_str());
            u->failed = true;
        }
        skip_bytes(u->fd, m->compressed);
        return;
    }
    // With output to stdout nothing is created under the name, so links on its path do not matter.
    if (!u->to_stdout && archive_refuse_through_made_link(name.c_str(), nullptr)) {
        skip_bytes(u->fd, m->compressed);
        return;
    }
    if (name.back() == '/') {
        if (u->to_stdout) {
            skip_bytes(u->fd, m->compressed);
            return;
        }
        const std::string bare = name.substr(0, name.size() - 1);
        struct stat st;
        // A directory that exists already is kept, and its mode is not changed.
        if (lstat(name.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                msg_die("'%s' exists but is not a %s", name.c_str(), "directory");
        } else if (errno == ENOTDIR && lstat(bare.c_str(), &st) == 0) {
            // The trailing slash made the file there "not a directory".
            msg_die("'%s' exists but is not a %s", name.c_str(), "directory");
        } else if (errno != ENOENT) {
            msg_die_errno("can't stat '%s'", name.c_str());
        } else {
            if (u->quiet == 0)
                printf("   creating: %s\n", name.c_str());
            make_parents(bare);
            if (path_create_directory(bare.c_str(), m->mode & 07777, MKDIR_CHMOD_FAILURE_OK) != 0)
                msg_die_silently();
        }
        skip_bytes(u->fd, m->compressed);
        return;
    }
    if (S_ISLNK(m->mode)) {
        if (u->to_stdout) {
            skip_bytes(u->fd, m->compressed);
            return;
        }
        // The target is the member's data; this limit leaves room for the closing zero in the
        // 4096-byte buffer.
        if (m->compressed > 4095)
            msg_die_text("bad archive");
        if (m->method != 0)
            msg_die_text("compressed symlink is not supported");
        char target[4096];
        // Read before the question is asked, so a refusal can return without skipping: the archive
        // is already past the member.
        fd_read_exact_or_die(u->fd, target, m->compressed);
        target[m->compressed] = 0;
        bool there;
        if (!may_replace(u, &name, &there))
            return;
        if (there)
            unlink(name.c_str());
        make_parents(name);
        archive_create_link_or_defer(&u->deferred, target, name.c_str(), 0);
        return;
    }
    if (u->to_stdout) {
        // The data goes straight to descriptor 1, so text still buffered by stdio has to go out
        // first to keep the order.
        fflush(stdout);
        unzip_member_data(u, m, 1);
        return;
    }
    bool there;
    if (!may_replace(u, &name, &there)) {
        skip_bytes(u->fd, m->compressed);
        return;
    }
    make_parents(name);
    // The old file goes first: another name of it keeps its content.
    if (there && unlink(name.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        msg_die_errno("can't remove old file %s", name.c_str());
    // The old file is gone, so O_EXCL makes the open fail if something has taken the name since,
    // and a link there is not followed. The mask drops the file type bits; the umask then turns a
    // default 0666 into 0644 when it is 022.
    const int out = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, m->mode & 07777);
    if (out < 0)
        msg_die_errno("can't open '%s'", name.c_str());
    if (u->quiet == 0)
        printf("  inflating: %s\n", name.c_str());
    // Decoding may fork, and text still in the buffer would be copied into the child.
    fflush(stdout);
    unzip_member_data(u, m, out);
    close(out);
}

}  // namespace

int unzip_applet(int argc, char **argv)
{
    Unzip u{};
    u.overwrite = ASK;
    const char *zip_name = nullptr;
    const char *directory = nullptr;
    bool excluding = false;
    opt_reset_scan_state();
    int c;
    while ((c = getopt(argc, argv, "-d:lnotpqxjvK")) != -1) {
        switch (c) {
        case 1:
            if (!zip_name)
                zip_name = optarg;
            else
                list_append_node(excluding ? &u.exclude : &u.include, optarg);
            break;
        case 'd':
            directory = optarg;
            break;
        case 'l':
            u.list = true;
            break;
        case 'v':
            u.list = u.verbose = true;
            break;
        case 'n':
            u.overwrite = NEVER;
            break;
        case 'o':
            u.overwrite = ALWAYS;
            break;
        case 'j':
            u.junk = true;
            break;
        case 'p':
            u.to_stdout = true;
            u.quiet++;
            break;
        case 't':
            // Members are still decoded and checked in full, but what they hold goes to /dev/null
            // and no file is made.
            fd_move_or_die(fd_open_or_die("/dev/null", O_WRONLY), 1);
            u.to_stdout = true;
            u.quiet++;
            break;
        case 'q':
            u.quiet++;
            break;
        case 'K':
            u.keep_setid = true;
            break;
        case 'x':
            excluding = true;
            break;
        default:
            applet_print_usage_exit();
        }
    }
    if (!zip_name)
        applet_print_usage_exit();
    archive_failed = 0;
    if (strcmp(zip_name, "-") == 0) {
        u.fd = 0;
        // Standard input carries the archive, so no answer could be read from it: existing files
        // are kept unless -o was given.
        if (u.overwrite == ASK)
            u.overwrite = NEVER;
    } else {
        u.fd = open(zip_name, O_RDONLY);
        // The name is tried as given first, then with each suffix; the loop stops at the first
        // that opens.
        for (const char *suffix : {".zip", ".ZIP"}) {
            if (u.fd >= 0)
                break;
            char *other = str_format_alloc_or_die("%s%s", zip_name, suffix);
            u.fd = open(other, O_RDONLY);
            free(other);
        }
        if (u.fd < 0)
            msg_die("can't open %s[.zip]", zip_name);
    }
    if (u.quiet < 2) {
        if (u.quiet == 0)
            printf("Archive:  %s\n", zip_name);
        if (u.list) {
            if (u.verbose)
                printf(" Length   Method    Size  Cmpr    Date    Time   CRC-32   Name\n"
                       "--------  ------  ------- ---- ---------- ----- --------  ----\n");
            else
                printf("  Length      Date    Time    Name\n"
                       "---------  ---------- -----   ----\n");
        }
    }
    u.block.reset(static_cast<char *>(mem_alloc_pages_or_die(BLOCK_SIZE)));
    int64_t central = find_central_directory(&u);
    if (central < 0 && u.fd != 0)
        lseek(u.fd, 0, SEEK_SET);  // no usable end record: read from the front
    if (directory) {
        // The result is not looked at, since the directory may exist already; a real failure shows
        // up in the change of directory. This comes after the archive was opened, so a relative
        // archive name still counts from the starting directory.
        mkdir(directory, 0777);
        path_change_dir_or_die(directory);
    }

    // A directory that comes with no mode of its own is made as mkdir
    // makes one: never open to all when the umask says otherwise.
    const mode_t directory_mode = 0777 & ~mode_get_umask();
    uint64_t total_size = 0;
    uint64_t total_compressed = 0;
    unsigned count = 0;
    for (;;) {
        ZipMember m{};
        bool unix_mode = false;
        uint8_t buf[46];
        if (central >= 0) {
            // Listing or extracting the previous member moved the file position, so each round
            // seeks to the entry it wants.
            fd_seek_or_die(u.fd, off_t(central), SEEK_SET);
            fd_read_exact_or_die(u.fd, buf, 4);
            if (memcmp(buf, "PK\5\6", 4) == 0 || memcmp(buf, "PK\6\6", 4) == 0)
                break;
            if (memcmp(buf, "PK\1\2", 4) != 0)
                msg_die("invalid zip magic %08X", le32(buf));
            fd_read_exact_or_die(u.fd, buf + 4, 42);
            const uint16_t made_by = le16(buf + 4);
            const uint32_t external = le32(buf + 38);
            const uint32_t local = le32(buf + 42);
            // Steps to the next entry: 46 fixed bytes, then name, extra field and comment. An
            // 8-byte name with neither of the others moves it by 54.
            central += 46 + le16(buf + 28) + le16(buf + 30) + le16(buf + 32);
            ZipMember c{};
            parse_local_header(buf + 6, &c);
            fd_seek_or_die(u.fd, off_t(local), SEEK_SET);
            uint8_t h[30];
            fd_read_exact_or_die(u.fd, h, 30);
            if (memcmp(h, "PK\3\4", 4) != 0)
                msg_die("invalid zip magic %08X", le32(h));
            parse_local_header(h + 4, &m);
            // With flag 8 the writer did not know these values when it wrote the local header; the
            // central entry has them.
            if (m.flags & 8) {
                m.crc = c.crc;
                m.compressed = c.compressed;
                m.size = c.size;
            }
            // A high byte of 3 marks an entry made on Unix, whose mode is in the upper 16 bits:
            // 0x81a40000 gives 0100644, a regular file with mode 0644.
            if ((made_by >> 8) == 3 && (external >> 16) != 0) {
                unix_mode = true;
                m.mode = external >> 16;
                if (!u.keep_setid)
                    m.mode &= ~uint32_t(S_ISUID | S_ISGID);
            }
        } else {
            fd_read_exact_or_die(u.fd, buf, 4);
            if (memcmp(buf, "PK\1\2", 4) == 0)
                break;
            // A data descriptor between members: its three 32-bit fields are passed over and the
            // next signature is read.
            if (memcmp(buf, "PK\7\10", 4) == 0) {
                archive_skip_by_reading(u.fd, 12);
                continue;
            }
            if (memcmp(buf, "PK\3\4", 4) != 0)
                msg_die("invalid zip magic %08X", le32(buf));
            fd_read_exact_or_die(u.fd, buf, 26);
            parse_local_header(buf, &m);
            // From the front there is no central entry to give the length, so the end of the data
            // could not be found.
            if (m.flags & 8)
                msg_die("zip flag %s is not supported", "8 (streaming)");
        }
        if (m.flags & 1)
            msg_die("zip flag %s is not supported", "1 (encryption)");
        if (m.name_length > 4095)
            msg_die_text("bad archive");
        char raw_name[4096];
        fd_read_exact_or_die(u.fd, raw_name, m.name_length);
        raw_name[m.name_length] = 0;
        skip_bytes(u.fd, m.extra_length);
        const bool is_dir = m.name_length && raw_name[m.name_length - 1] == '/';
        // A Unix mode stands as given (its file type taken from the name
        // when it has none); members with none (made elsewhere, or all
        // its bits 0) get the usual defaults, less the umask (open takes
        // it off a file's).
        if (!unix_mode)
            m.mode = is_dir ? directory_mode : 0666;
        // extract_member tells a link by these type bits, so they are filled in when the mode has
        // none.
        if ((m.mode & S_IFMT) == 0)
            m.mode |= is_dir ? S_IFDIR : S_IFREG;
        const char *name = archive_strip_unsafe_prefix(raw_name);
        count++;
        if (!wanted(&u, name)) {
            skip_bytes(u.fd, m.compressed);
            continue;
        }
        if (u.list) {
            char when[32];
            // Day in the low 5 bits, month in the next 4, years since 1980 above: 0x5821 is
            // 01-01-2024. Of the time, 0x6b40 is 13:26; the seconds are not shown.
            snprintf(when, sizeof when, "%02u-%02u-%04u %02u:%02u", (m.date >> 5) & 15u, m.date & 31u,
                     (m.date >> 9) + 1980u, unsigned(m.time >> 11), (m.time >> 5) & 63u);
            total_size += m.size;
            total_compressed += m.compressed;
            if (u.verbose) {
                char method[16];
                if (m.method == 0)
                    strcpy(method, "Stored");
                else if (m.method == 8)
                    snprintf(method, sizeof method, "Defl:%c", "NXFS"[(m.flags >> 1) & 3]);
                else
                    snprintf(method, sizeof method, "%6u", m.method);
                // Per cent saved, worked out in 64 bits because the product can pass 32. From 1000
                // to 250 bytes is 75; a member that grew, or an empty one, shows 0.
                const unsigned saving =
                    m.size ? unsigned((m.size > m.compressed ? uint64_t(m.size - m.compressed) : 0) *
                                      100 / m.size)
                           : 0;
                printf("%8u  %s%9u%4u%% %s %08x  %s\n", m.size, method, m.compressed, saving, when,
                       m.crc, name);
            } else {
                printf("%9u  %s   %s\n", m.size, when, name);
            }
            skip_bytes(u.fd, m.compressed);
            continue;
        }
        extract_member(&u, &m, name);
    }
    // Made last, so that no member of this archive is extracted after these links exist.
    archive_create_deferred_links(&u.deferred);
    if (u.list && u.quiet < 2) {
        if (u.verbose) {
            const unsigned saving =
                total_size ? unsigned((total_size > total_compressed ? total_size - total_compressed : 0) *
                                      100 / total_size)
                           : 0;
            printf("--------          ------- ----%28s----\n%8lu%17lu%4u%%%28s%u files\n", "",
                   static_cast<unsigned long>(total_size), static_cast<unsigned long>(total_compressed),
                   saving, "", count);
        } else {
            printf(" --------%21s-------\n%9lu%21s%u files\n", "", static_cast<unsigned long>(total_size),
                   "", count);
        }
    }
    return (u.failed || archive_failed) ? 1 : 0;
}
