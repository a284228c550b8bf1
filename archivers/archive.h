// The archive job shared by the tar, cpio and ar readers: one record per
// archive, one entry per member, pluggable filter, header and data actions,
// and the rules for writing members to disk safely.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/strutil.h"

struct ArchiveJob;

// One 512-byte tar header block.
struct TarHeader {
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char chksum[8];
    char typeflag;
    char linkname[100];
    char magic[8];
    char uname[32];
    char gname[32];
    char devmajor[8];
    char devminor[8];
    char prefix[155];
    char padding[12];
};
static_assert(sizeof(TarHeader) == 512);

struct ArchiveEntry {
    char *name;
    char *link_target;  // hard link: the member it links to
    char *user_name;
    char *group_name;
    uint64_t size;
    uint32_t uid;
    uint32_t gid;
    uint32_t mode;
    int64_t mtime;
    uint64_t device;
};

using ArchiveFilter = int (*)(ArchiveJob *job);
using ArchiveHeaderAction = void (*)(const ArchiveEntry *entry);
using ArchiveDataAction = void (*)(ArchiveJob *job);
using ArchiveSeek = void (*)(int fd, uint64_t amount);
using ArchiveReader = int (*)(ArchiveJob *job);
// Given a descriptor of a regular file just written and the name it goes
// under; the descriptor is the extraction's, closed after the call.
using ArchiveWrittenAction = void (*)(ArchiveJob *job, int fd, const char *name);

enum : uint32_t {
    ARCHIVE_RESTORE_DATE = 0x001,
    ARCHIVE_CREATE_LEADING_DIRS = 0x002,
    ARCHIVE_UNLINK_OLD = 0x004,
    ARCHIVE_KEEP_NEWER = 0x008,
    ARCHIVE_DONT_RESTORE_OWNER = 0x010,
    ARCHIVE_DONT_RESTORE_PERM = 0x020,
    ARCHIVE_NUMERIC_OWNER = 0x040,
    ARCHIVE_OVERWRITE = 0x080,
    ARCHIVE_REMEMBER_NAMES = 0x100,
    ARCHIVE_REPLACE_VIA_RENAME = 0x200,
};

struct ArchiveJob {
    uint32_t flags;
    int source_fd;
    ArchiveFilter filter;
    ListLink *accept;
    ListLink *reject;
    ListQueue matched;
    ArchiveEntry *entry;
    ListQueue deferred_links;
    ArchiveHeaderAction header_action;
    ArchiveDataAction data_action;
    ArchiveSeek seek;
    // Optional: called for each regular file the data action writes (not
    // for hard links), before it is closed.
    ArchiveWrittenAction written_action;
    uint64_t offset;
    int strip_count;
    int end_block_seen;
    char *long_name;
    char *long_link;
    // tar: values of the pending pax header for the next member, each
    // used in place of its header field when its bit is in pax_set.
    uint32_t pax_set;
    uint64_t pax_size;
    uint32_t pax_uid;
    uint32_t pax_gid;
    int64_t pax_mtime;
    char *command;
    char *command_shell;
    uint64_t block_count;
    uint32_t owner_uid;
    uint32_t owner_gid;
    // cpio: the hard links read so far, until the end of the archive.
    struct CpioPendingLinks *cpio_links;
    char *destination_prefix;
    ArchiveReader nested_reader;
    ArchiveJob *nested_job;
    char *ar_name_table;
    uint32_t ar_name_table_size;
    // Read-ahead of the tar reader (absent for the others): bytes
    // [in_start, in_end) of in_buffer come before what source_fd gives.
    char *in_buffer;
    uint32_t in_start;
    uint32_t in_end;
};

enum : uint32_t {
    TAR_PAX_SIZE = 1,
    TAR_PAX_UID = 2,
    TAR_PAX_GID = 4,
    TAR_PAX_MTIME = 8,
};

// Set when a member was refused or could not be created while extraction
// went on; the applets turn it into status 1.
extern int archive_failed;

ArchiveJob *archive_job_new();

int archive_filter_accept_all(ArchiveJob *job);
int archive_filter_accept_list(ArchiveJob *job);
int archive_filter_reject_then_accept(ArchiveJob *job);
int archive_filter_dpkg_member(ArchiveJob *job);

ListLink *list_find_fnmatch(ListLink *list, const char *name);
ListLink *list_find_path_prefix(ListLink *list, const char *name);

void archive_header_nothing(const ArchiveEntry *entry);
void archive_header_print_name(const ArchiveEntry *entry);
void archive_header_list_verbose(const ArchiveEntry *entry);

void archive_data_skip(ArchiveJob *job);
void archive_data_to_stdout(ArchiveJob *job);
void archive_extract_entry(ArchiveJob *job);
// The names the current entry is made under by archive_extract_entry: its
// name and, for a hard link, the member it links to, each with the job's
// strip count applied; never absolute, never with a ".." component.
// False when it is not to be made: a component is missing, a hard link's
// target is empty, or (after a message, with archive_failed set) a name
// would still reach outside.
bool archive_extraction_names(ArchiveJob *job, bool hard_link, char **name, char **target);
void archive_data_to_command(ArchiveJob *job);

// Reading through the job: its read-ahead first, then source_fd.  Read
// gives what fd_read_all would; skip consumes the read-ahead, then seeks.
ssize_t archive_read(ArchiveJob *job, void *buffer, size_t length);
void archive_read_exact_or_die(ArchiveJob *job, void *buffer, size_t length);
void archive_copy_exact_or_die(ArchiveJob *job, int destination, uint64_t size);
void archive_skip(ArchiveJob *job, uint64_t amount);
// Gives the job a read-ahead buffer (once); an empty one after a change
// of source_fd.
void archive_buffer_input(ArchiveJob *job);
void archive_buffer_reset(ArchiveJob *job);

void archive_seek_forward(int fd, uint64_t amount);
void archive_skip_by_reading(int fd, uint64_t amount);
// At the end of the input: dies "short read" when a seek went past the end
// of the archive file (a member cut short).
void archive_check_end_of_input(int fd);
void archive_align_input(ArchiveJob *job, unsigned alignment);

// Pointer into name past a leading '/', "../" or anything up to a last
// "/../" (repeated); the first strip of a process prints a message.
char *archive_strip_unsafe_prefix(char *name);
// True for a name that would still reach outside: "..", or one ending "/..".
bool archive_name_is_unsafe(const char *name);
// Makes the directory of the first length bytes of name and any parents
// it lacks (parents usable by their owner whatever the umask), walking
// back only over the missing ones; a failure is reported (no exit).
void archive_create_parent_directories(const char *name, size_t length);
// True, after a message and with archive_failed set, when a directory on
// the way to name, or to target (a hard link's, or NULL), is a symbolic
// link this extraction made: the member is not to be made.
bool archive_refuse_through_made_link(const char *name, const char *target);
void archive_create_link_or_defer(ListQueue *deferred, const char *target, const char *name,
                                  int hard);
// Makes every recorded link; one that cannot be made is reported (with
// archive_failed set) and the others are still made.
void archive_create_deferred_links(ListQueue *deferred);

// ---- Readers ------------------------------------------------------------------

int tar_read_next_header(ArchiveJob *job);
int tar_read_gz(ArchiveJob *job);
int tar_read_bz2(ArchiveJob *job);
int tar_read_lzma(ArchiveJob *job);
int tar_read_xz(ArchiveJob *job);
int cpio_read_next_header(ArchiveJob *job);
int ar_read_archive(ArchiveJob *job);
int ar_read_next_header(ArchiveJob *job);
int64_t tar_parse_octal(char *field, unsigned width);
uint32_t ar_parse_number(const char *field, int base, unsigned width);

// A child that copies exactly size bytes of fd into a pipe; returns the
// pipe's read end.  A compressed member then goes to a decoder without the
// decoder reading past its end.  The child's pid goes to *pid.
int archive_fork_member_feeder(int fd, uint64_t size, pid_t *pid);
