// The member header parsers: tar (ustar with GNU long names and pax
// headers), cpio (newc and crc) and ar (with the GNU long-name table).
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "archivers/archive.h"
#include "archivers/unpack/unpack.h"
#include "core/fdio.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/signals.h"
#include "core/wrappers.h"

// ---- Tar ------------------------------------------------------------------------

namespace {

char *text_of_field(const char *field, size_t width)
{
    return str_dup_n_or_die(field, strnlen(field, width));
}

// The largest long name, long link or pax header read: names of any depth
// the writer stores (a tree walk knows no PATH_MAX) come back, a size no
// name has is refused before any memory is taken for it.
constexpr uint64_t LONG_TEXT_LIMIT = 1 << 20;

// Reads a member's data (a long name or link) into a new text.
char *read_long_text(ArchiveJob *job, uint64_t size)
{
    if (size >= LONG_TEXT_LIMIT)
        msg_die_text("bad archive");
    char *text = static_cast<char *>(mem_alloc_or_die(size_t(size) + 1));
    archive_read_exact_or_die(job, text, size_t(size));
    text[size] = 0;
    job->offset += size;
    return text;
}

void replace_text(char **slot, char *text)
{
    free(*slot);
    *slot = text;
}

// A pax time: decimal seconds (an optional '-' first) and a '.' with a
// fraction if any, kept as whole seconds rounded down (-1.5 lies in the
// second from -2).
bool pax_parse_time(const char *text, int64_t *value)
{
    char *end;
    const int64_t seconds = num_parse_i64_errno(text, &end, 10);
    if (errno == ERANGE || (errno == EINVAL && *end != '.') || seconds == INT64_MIN)
        return false;
    bool fraction = false;
    if (*end == '.') {
        for (end++; *end >= '0' && *end <= '9'; end++)
            fraction = fraction || *end != '0';
        if (*end)
            return false;
    }
    *value = fraction && *text == '-' ? seconds - 1 : seconds;
    return true;
}

// The numeric keys of a member's pax header: its size, owner and time in
// place of the header fields (which cannot hold large values).  An empty
// value drops the key (the header field counts).  False for a value that
// is not a number in range.
bool take_pax_number(ArchiveJob *job, const char *record)
{
    static const struct {
        const char *key;
        uint32_t bit;
    } keys[] = {{"size=", TAR_PAX_SIZE}, {"uid=", TAR_PAX_UID}, {"gid=", TAR_PAX_GID},
                {"mtime=", TAR_PAX_MTIME}};
    for (const auto &k : keys) {
        const size_t n = strlen(k.key);
        if (strncmp(record, k.key, n) != 0)
            continue;
        const char *value = record + n;
        job->pax_set &= ~k.bit;
        if (!*value)
            return true;
        if (k.bit == TAR_PAX_MTIME) {
            if (!pax_parse_time(value, &job->pax_mtime))
                return false;
        } else {
            // Decimal digits only.  All ones is no owner at all to chown:
            // refused with the rest.
            const uint64_t number = num_parse_u64_errno(value, nullptr, 10);
            const uint64_t max = k.bit == TAR_PAX_SIZE ? uint64_t(INT64_MAX) : UINT32_MAX - 1;
            if (errno != 0 || number > max)
                return false;
            if (k.bit == TAR_PAX_SIZE)
                job->pax_size = number;
            else if (k.bit == TAR_PAX_UID)
                job->pax_uid = uint32_t(number);
            else
                job->pax_gid = uint32_t(number);
        }
        job->pax_set |= k.bit;
        return true;
    }
    return true;
}

// Pax records: "LENGTH KEY=VALUE\n", LENGTH counting the whole record.  A
// malformed one ends the header's records and fails the run at its end.
void parse_pax_records(ArchiveJob *job, char *data, size_t size, bool global)
{
    size_t at = 0;
    while (at < size && data[at]) {
        const size_t left = size - at;
        size_t length = 0;
        size_t digits = 0;
        while (digits < left && data[at + digits] >= '0' && data[at + digits] <= '9' &&
               length < left + 1) {
            length = length * 10 + size_t(data[at + digits] - '0');
            digits++;
        }
        bool good = !(digits == 0 || length == 0 || length > left || digits >= length ||
                      data[at + digits] != ' ' || data[at + length - 1] != '\n');
        char *record = data + at + digits + 1;
        if (good) {
            data[at + length - 1] = 0;
            at += length;
            if (global)
                continue;
            if (strncmp(record, "path=", 5) == 0)
                replace_text(&job->long_name, str_dup_or_die(record + 5));
            else if (strncmp(record, "linkpath=", 9) == 0)
                replace_text(&job->long_link, str_dup_or_die(record + 9));
            else
                good = take_pax_number(job, record);
        }
        if (!good) {
            msg_print_error_text("malformed extended header, skipped");
            archive_failed = 1;
            return;
        }
    }
}

bool block_is_zero(const TarHeader *h)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(h);
    for (size_t i = 0; i < sizeof *h; i++)
        if (bytes[i])
            return false;
    return true;
}

void skip_member_blocks(ArchiveJob *job, uint64_t size)
{
    const uint64_t rounded = (size + 511) & ~uint64_t(511);
    char buffer[16384];
    for (uint64_t left = rounded; left;) {
        const size_t chunk = left < sizeof buffer ? size_t(left) : sizeof buffer;
        archive_read_exact_or_die(job, buffer, chunk);
        left -= chunk;
    }
    job->offset += rounded;
}

}  // namespace

int64_t tar_parse_octal(char *field, unsigned width)
{
    // All width bytes may be digits (GNU tar fills a 12-byte size so).
    const char *p = field;
    const char *end = field + width;
    while (p < end && *p == ' ')
        p++;
    uint64_t value = 0;
    while (p < end && *p >= '0' && *p <= '7') {
        value = value * 8 + uint64_t(*p - '0');
        p++;
    }
    const char stop = p < end ? *p : 0;
    if (stop == 0 || stop == ' ')
        return int64_t(value);
    // Base-256: the first byte's top bit marks it, bit 6 is the sign.
    const auto *bytes = reinterpret_cast<const unsigned char *>(field);
    if (!(bytes[0] & 0x80))
        msg_die_text("corrupted octal value in tar header");
    int64_t result = (bytes[0] & 0x40) ? -1 : 0;
    result = int64_t(uint64_t(result) << 6) | (bytes[0] & 0x3f);
    for (unsigned i = 1; i < width; i++)
        result = int64_t(uint64_t(result) << 8) | bytes[i];
    return result;
}

int tar_read_next_header(ArchiveJob *job)
{
    ArchiveEntry *e = job->entry;
    TarHeader h;
    int64_t size = 0;
    // Header, data and padding of small members come from one read.
    archive_buffer_input(job);
    for (;;) {
        archive_align_input(job, 512);
        const ssize_t got = archive_read(job, &h, sizeof h);
        if (got == 0) {
            archive_check_end_of_input(job->source_fd);
            if (job->offset == 0)
                msg_print_error_text("short read");
            return 1;
        }
        if (got != ssize_t(sizeof h))
            msg_die_text("short read");
        job->offset += 512;

        // Only a block of zeros ends the archive: a header whose name was
        // lost is damaged, and its checksum says so below.
        if (block_is_zero(&h) && !job->long_name) {
            if (job->end_block_seen) {
                char discard[512];
                while (archive_read(job, discard, sizeof discard) == ssize_t(sizeof discard)) {
                }
                return 1;
            }
            job->end_block_seen = 1;
            return 0;
        }
        job->end_block_seen = 0;
        if (strncmp(h.magic, "ustar", 5) != 0)
            msg_die_text("invalid tar magic");
        unsigned sum = 256;
        const auto *bytes = reinterpret_cast<const unsigned char *>(&h);
        for (size_t i = 0; i < 512; i++)
            if (i < 148 || i >= 156)
                sum += bytes[i];
        if (tar_parse_octal(h.chksum, sizeof h.chksum) != int64_t(sum))
            msg_die_text("invalid tar header checksum");

        if (h.typeflag == 0)
            h.typeflag = '0';
        // A member's pax size stands in for its header field, which then
        // holds nothing of use.
        if (h.typeflag >= '0' && h.typeflag <= '7' && (job->pax_set & TAR_PAX_SIZE))
            size = int64_t(job->pax_size);
        else
            size = tar_parse_octal(h.size, sizeof h.size);
        if (size < 0)
            msg_die_text("bad archive");
        switch (h.typeflag) {
        case 'L':
            replace_text(&job->long_name, read_long_text(job, uint64_t(size)));
            continue;
        case 'K':
            replace_text(&job->long_link, read_long_text(job, uint64_t(size)));
            continue;
        case 'x':
        case 'g':
            if (uint64_t(size) < LONG_TEXT_LIMIT) {
                const size_t rounded = (size_t(size) + 511) & ~size_t(511);
                char *data = static_cast<char *>(mem_alloc_or_die(rounded + 1));
                archive_read_exact_or_die(job, data, rounded);
                data[rounded] = 0;
                job->offset += rounded;
                parse_pax_records(job, data, size_t(size), h.typeflag == 'g');
                free(data);
                continue;
            }
            [[fallthrough]];
        case 'V':
            msg_print_error("warning: skipping header '%c'", h.typeflag);
            skip_member_blocks(job, uint64_t(size));
            continue;
        default:
            break;
        }
        if (h.typeflag < '0' || h.typeflag > '7')
            msg_die("unknown typeflag: 0x%x", unsigned(static_cast<unsigned char>(h.typeflag)));
        break;
    }

    e->device = 0;
    if (h.devmajor[0]) {
        e->device = makedev(unsigned(tar_parse_octal(h.devmajor, sizeof h.devmajor)),
                            unsigned(tar_parse_octal(h.devminor, sizeof h.devminor)));
    }
    e->link_target = nullptr;
    if (!job->long_link && h.linkname[0])
        e->link_target = text_of_field(h.linkname, sizeof h.linkname);
    e->user_name = h.uname[0] ? text_of_field(h.uname, sizeof h.uname) : nullptr;
    e->group_name = h.gname[0] ? text_of_field(h.gname, sizeof h.gname) : nullptr;
    const uint32_t pax = job->pax_set;
    job->pax_set = 0;
    e->mtime = (pax & TAR_PAX_MTIME) ? job->pax_mtime : tar_parse_octal(h.mtime, sizeof h.mtime);
    e->size = uint64_t(size);
    e->gid = (pax & TAR_PAX_GID) ? job->pax_gid : uint32_t(tar_parse_octal(h.gid, sizeof h.gid));
    e->uid = (pax & TAR_PAX_UID) ? job->pax_uid : uint32_t(tar_parse_octal(h.uid, sizeof h.uid));
    e->mode = uint32_t(tar_parse_octal(h.mode, sizeof h.mode)) & 07777;
    if (job->long_name) {
        e->name = job->long_name;
        job->long_name = nullptr;
    } else if (h.prefix[0]) {
        e->name = str_format_alloc_or_die("%.155s/%.100s", h.prefix, h.name);
    } else {
        e->name = text_of_field(h.name, sizeof h.name);
    }
    switch (h.typeflag) {
    case '1':
        e->mode |= S_IFREG;
        e->size = 0;
        break;
    case '2':
        e->mode |= S_IFLNK;
        e->size = 0;
        break;
    case '3':
        e->mode |= S_IFCHR;
        e->size = 0;
        break;
    case '4':
        e->mode |= S_IFBLK;
        e->size = 0;
        break;
    case '5':
        e->mode |= S_IFDIR;
        e->size = 0;
        break;
    case '6':
        e->mode |= S_IFIFO;
        e->size = 0;
        break;
    default:
        e->mode |= S_IFREG;
        break;
    }
    if (job->long_link) {
        free(e->link_target);
        e->link_target = job->long_link;
        job->long_link = nullptr;
    }
    // A hard link names another member: its target is cut like a name.
    if (h.typeflag == '1' && e->link_target) {
        char *target = archive_strip_unsafe_prefix(e->link_target);
        if (target != e->link_target)
            memmove(e->link_target, target, strlen(target) + 1);
    }

    char *stripped = archive_strip_unsafe_prefix(e->name);
    if (stripped != e->name)
        memmove(e->name, stripped, strlen(stripped) + 1);
    size_t length = strlen(e->name);
    const bool trailing_slash = length > 0 && e->name[length - 1] == '/';

    if (e->name[0] == 0 || job->filter(job) != 0) {
        archive_data_skip(job);
        free(e->name);
    } else {
        job->header_action(e);
        if (trailing_slash && length > 1)
            e->name[length - 1] = 0;
        job->data_action(job);
        if (job->accept || job->reject || (job->flags & ARCHIVE_REMEMBER_NAMES))
            list_queue_append(&job->matched, e->name);
        else
            free(e->name);
    }
    e->name = nullptr;
    job->offset += e->size;
    free(e->link_target);
    free(e->user_name);
    free(e->group_name);
    e->link_target = e->user_name = e->group_name = nullptr;
    return 0;
}

static int tar_read_compressed(ArchiveJob *job, UnpackDecoder decoder)
{
    job->seek = archive_skip_by_reading;
    unpack_fork_decoder(job->source_fd, 0, decoder);
    archive_buffer_reset(job);
    job->offset = 0;
    while (tar_read_next_header(job) == 0) {
    }
    return 1;
}

int tar_read_gz(ArchiveJob *job) { return tar_read_compressed(job, unpack_gz_stream); }
int tar_read_bz2(ArchiveJob *job) { return tar_read_compressed(job, unpack_bz2_stream); }
int tar_read_lzma(ArchiveJob *job) { return tar_read_compressed(job, unpack_lzma_stream); }
int tar_read_xz(ArchiveJob *job) { return tar_read_compressed(job, unpack_xz_stream); }

// ---- Cpio ------------------------------------------------------------------------

namespace {

struct CpioLink {
    uint32_t ino;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    int64_t mtime;
    char *name;
};

}  // namespace

// The hard links read so far: the names that came without data, in
// order, and by inode the first name of each file that either came with
// data or was made empty at the end.
struct CpioPendingLinks {
    std::vector<CpioLink> without_data;
    std::unordered_map<uint32_t, char *> with_data;
};

namespace {

CpioPendingLinks *pending_links(ArchiveJob *job)
{
    if (!job->cpio_links)
        job->cpio_links = new CpioPendingLinks;
    return job->cpio_links;
}

void cpio_finish_links(ArchiveJob *job)
{
    const std::unique_ptr<CpioPendingLinks> pending(job->cpio_links);
    job->cpio_links = nullptr;
    if (!pending)
        return;
    ArchiveEntry *e = job->entry;
    for (const CpioLink &link : pending->without_data) {
        memset(e, 0, sizeof *e);
        e->name = link.name;
        e->mode = link.mode;
        e->mtime = link.mtime;
        e->uid = link.uid;
        e->gid = link.gid;
        // The first name of a file with no data at all becomes it, empty.
        const auto with_data = pending->with_data.try_emplace(link.ino, link.name);
        if (!with_data.second)
            e->link_target = with_data.first->second;
        // Listed too: these names are members like any other.
        if (job->filter(job) == 0) {
            job->data_action(job);
            job->header_action(e);
        }
        if (!with_data.second)
            free(link.name);
        e->name = nullptr;
        e->link_target = nullptr;
    }
    for (const auto &file : pending->with_data)
        free(file.second);
}

}  // namespace

int cpio_read_next_header(ArchiveJob *job)
{
    ArchiveEntry *e = job->entry;
    archive_align_input(job, 4);
    char header[111];
    const ssize_t got = fd_read_all(job->source_fd, header, 110);
    if (got == 0) {
        archive_check_end_of_input(job->source_fd);
        cpio_finish_links(job);
        return 1;
    }
    if (got != 110)
        msg_die_text("short read");
    job->offset += 110;
    header[110] = 0;
    if (strncmp(header, "07070", 5) != 0 || (header[5] != '1' && header[5] != '2'))
        msg_die_text("unsupported cpio format, use newc or crc");
    unsigned ino, mode, uid, gid, nlink, mtime, filesize, rmajor, rminor, namesize;
    // Every field must be eight hexadecimal digits.
    for (int i = 6; i < 110; i++) {
        const char c = header[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            msg_die_text("damaged cpio file");
    }
    if (sscanf(header + 6, "%8x%8x%8x%8x%8x%8x%8x%*16c%8x%8x%8x", &ino, &mode, &uid, &gid, &nlink,
               &mtime, &filesize, &rmajor, &rminor, &namesize) != 10)
        msg_die_text("damaged cpio file");
    if (job->owner_uid != UINT32_MAX)
        uid = job->owner_uid;
    if (job->owner_gid != UINT32_MAX)
        gid = job->owner_gid;
    namesize &= 0x1fff;
    char *name = static_cast<char *>(mem_alloc_or_die(namesize + 1));
    fd_read_exact_or_die(job->source_fd, name, namesize);
    name[namesize] = 0;
    job->offset += namesize;
    archive_align_input(job, 4);
    char *p = name;
    while (*p == '/')
        p++;
    p = archive_strip_unsafe_prefix(p);
    if (p != name)
        memmove(name, p, strlen(p) + 1);

    if (strcmp(name, "TRAILER!!!") == 0) {
        free(name);
        job->block_count = (job->offset + 511) / 512;
        cpio_finish_links(job);
        return 1;
    }
    memset(e, 0, sizeof *e);
    e->name = name;
    e->mode = mode;
    e->uid = uid;
    e->gid = gid;
    e->mtime = int64_t(mtime);
    e->size = filesize;
    if (S_ISLNK(mode)) {
        const unsigned length = filesize & 0x1fff;
        e->link_target = static_cast<char *>(mem_alloc_or_die(length + 1));
        fd_read_exact_or_die(job->source_fd, e->link_target, length);
        e->link_target[length] = 0;
        job->offset += length;
        e->size = 0;
    }
    // A member whose name came out empty is skipped below: no link of
    // the same file is made to it, or as it at the end.
    if (S_ISREG(mode) && nlink > 1 && name[0]) {
        CpioPendingLinks *pending = pending_links(job);
        if (filesize == 0) {
            pending->without_data.push_back(CpioLink{ino, mode, uid, gid, int64_t(mtime), name});
            e->name = nullptr;
            return 0;
        }
        if (!pending->with_data.count(ino))
            pending->with_data.emplace(ino, str_dup_or_die(name));
    }
    e->device = makedev(rmajor, rminor);
    if (e->name[0] && job->filter(job) == 0) {
        job->data_action(job);
        job->header_action(e);
    } else {
        archive_data_skip(job);
    }
    job->offset += e->size;
    free(e->name);
    free(e->link_target);
    e->name = e->link_target = nullptr;
    return 0;
}

// ---- Ar --------------------------------------------------------------------------

uint32_t ar_parse_number(const char *field, int base, unsigned width)
{
    char text[16];
    memcpy(text, field, width);
    text[width] = 0;
    char *p = text;
    while (*p == ' ')
        p++;
    char *end;
    errno = 0;
    const unsigned long value = strtoul(p, &end, base);
    while (*end == ' ')
        end++;
    if (p[0] == 0 || p[0] == '-' || *end || errno || value > UINT32_MAX)
        msg_die_text("invalid ar header");
    return uint32_t(value);
}

int ar_read_archive(ArchiveJob *job)
{
    char magic[7];
    fd_read_exact_or_die(job->source_fd, magic, sizeof magic);
    if (memcmp(magic, "!<arch>", 7) != 0)
        msg_die_text("invalid ar magic");
    job->offset += 7;
    while (ar_read_next_header(job) == 0) {
    }
    return 1;
}

// Runs the nested reader on exactly the member's bytes, fed through a
// pipe, so no decoder reads past the member.
static void ar_run_nested(ArchiveJob *job)
{
    ArchiveJob *nested = job->nested_job;
    pid_t feeder;
    nested->source_fd = archive_fork_member_feeder(job->source_fd, job->entry->size, &feeder);
    archive_buffer_reset(nested);
    nested->offset = 0;
    nested->end_block_seen = 0;
    // Each member's tar starts afresh: a long name, long link or pax
    // record left pending at the end of one before it is not carried.
    replace_text(&nested->long_name, nullptr);
    replace_text(&nested->long_link, nullptr);
    nested->pax_set = 0;
    nested->seek = archive_skip_by_reading;
    const bool decoded = job->nested_reader != tar_read_next_header;
    while (job->nested_reader(nested) == 0) {
    }
    archive_create_deferred_links(&nested->deferred_links);
    close(nested->source_fd);
    int status = 0;
    while (waitpid(feeder, &status, 0) < 0 && errno == EINTR) {
    }
    if (status != 0)
        sig_last_caught = 1;
    if (decoded)
        unpack_reap_children(0);
}

int ar_read_next_header(ArchiveJob *job)
{
    ArchiveEntry *e = job->entry;
    char h[61];
    // The whole header, across short reads of a pipe; a read error is
    // never taken for the end of the archive.
    ssize_t got = fd_read_all(job->source_fd, h, 60);
    if (got < 0)
        msg_die_errno_text("read error");
    if (got < 60) {
        if (got > 0 && !(got == 1 && h[0] == '\n'))
            msg_die_text("short read");
        archive_check_end_of_input(job->source_fd);
        return 1;
    }
    if (h[0] == '\n') {
        memmove(h, h + 1, 59);
        fd_read_exact_or_die(job->source_fd, h + 59, 1);
        job->offset += 1;
    }
    job->offset += 60;
    if (h[58] != 0x60 || h[59] != '\n')
        msg_die_text("invalid ar header");
    const uint64_t size = ar_parse_number(h + 48, 10, 10);
    if (memcmp(h, "/ ", 2) == 0) {
        job->seek(job->source_fd, size);
        job->offset += size;
        return 0;
    }
    if (memcmp(h, "// ", 3) == 0) {
        if (size > 16 * 1024 * 1024)
            msg_die_text("invalid ar header");
        free(job->ar_name_table);
        job->ar_name_table = static_cast<char *>(mem_alloc_or_die(size_t(size) + 1));
        fd_read_exact_or_die(job->source_fd, job->ar_name_table, size_t(size));
        job->ar_name_table[size] = 0;
        job->ar_name_table_size = uint32_t(size);
        job->offset += size;
        return 0;
    }
    memset(e, 0, sizeof *e);
    e->size = size;
    e->mode = ar_parse_number(h + 40, 8, 8) | S_IFREG;
    e->gid = ar_parse_number(h + 34, 10, 6);
    e->uid = ar_parse_number(h + 28, 10, 6);
    e->mtime = ar_parse_number(h + 16, 10, 12);
    if (h[0] == '/' && h[1] >= '0' && h[1] <= '9') {
        const uint32_t at = ar_parse_number(h + 1, 10, 15);
        if (at >= job->ar_name_table_size)
            msg_die_text("can't resolve long filename");
        e->name = str_dup_or_die(job->ar_name_table + at);
    } else {
        e->name = str_dup_n_or_die(h, 16);
    }
    e->name[strcspn(e->name, " /\n")] = 0;
    if (e->name[0] == 0)
        msg_die_text("invalid ar header");
    const uint64_t start = job->offset;
    if (job->filter(job) != 0) {
        job->seek(job->source_fd, size);
    } else {
        job->header_action(e);
        if (job->nested_job)
            ar_run_nested(job);
        else
            job->data_action(job);
    }
    job->offset = start + size;
    lseek(job->source_fd, off_t(job->offset), SEEK_SET);
    free(e->name);
    e->name = nullptr;
    return 0;
}
