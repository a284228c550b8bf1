// The file copier behind cp, mv and install, and the process-wide table of
// (device, inode) pairs already met, which du shares.
#pragma once

#include <sys/stat.h>

#include <cstdint>

// Copy flags.
constexpr uint32_t COPY_PRESERVE = 0x1;          // times, ownership, permissions
constexpr uint32_t COPY_DEREFERENCE = 0x2;       // follow symbolic links everywhere
constexpr uint32_t COPY_RECURSIVE = 0x4;
constexpr uint32_t COPY_FORCE = 0x8;             // remove a destination that can't be opened
constexpr uint32_t COPY_INTERACTIVE = 0x10;      // ask before overwriting
constexpr uint32_t COPY_NO_CLOBBER = 0x20;       // leave existing destinations alone
constexpr uint32_t COPY_MAKE_HARDLINK = 0x40;
constexpr uint32_t COPY_MAKE_SYMLINK = 0x80;
constexpr uint32_t COPY_DEREFERENCE_OPERAND = 0x200;  // follow the named source only
constexpr uint32_t COPY_VERBOSE = 0x2000;
constexpr uint32_t COPY_UPDATE = 0x4000;         // skip unless the destination is older
constexpr uint32_t COPY_REMOVE_FIRST = 0x40000;  // remove an existing destination first
constexpr uint32_t COPY_REFLINK = 0x80000;       // try FICLONE first
constexpr uint32_t COPY_REFLINK_ALWAYS = 0x100000;  // ... and fail when it fails

constexpr unsigned INODE_TABLE_BUCKETS = 311;

struct InodeSeenEntry {
    uint64_t inode;
    uint64_t device;
    InodeSeenEntry *next;
    uint8_t is_directory;
    char *name;  // stored in the same block, after the entry
};

struct InodeSeenTable {
    InodeSeenEntry *buckets[INODE_TABLE_BUCKETS];  // inode % 311, newest first
};

// The name stored for the same device, inode and directory-ness, or NULL.
const char *file_inode_table_find(const struct stat *st);
// Remembers st under name (NULL: the empty name).
void file_inode_table_add(const struct stat *st, const char *name);
// Forgets everything (for a runner that reuses the process).
void file_inode_table_clear();

// Copies source to destination as cp does (see the flags).  0, or -1 when
// anything failed; every failure has printed a message.  A copy of a file
// onto itself (directly, through a hard link or through a symbolic link)
// is refused; a destination whose data could not be written completely is
// removed rather than left looking like a copy.
int file_copy_path(const char *source, const char *destination, uint32_t flags);

// Deals with a destination that could not be created (error: why): asks
// under COPY_INTERACTIVE, removes it under COPY_FORCE, COPY_INTERACTIVE or
// COPY_REMOVE_FIRST.  1 removed (retry), 0 the user declined, -1 after a
// message.
int file_copy_replace_destination(const char *destination, uint32_t flags, int error);
// The same for name in the directory dir_fd; destination is its path.
int file_copy_replace_destination_at(int dir_fd, const char *name, const char *destination,
                                     uint32_t flags, int error);
