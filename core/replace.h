// Replacing a file by a new version of it, atomically: the new data goes
// to a temporary file in the target's directory, which takes the target's
// name by rename only once everything was written and reached the disk.
// At every instant the target is either the old file or the whole new one.
//
// One rule set for every applet that rewrites a file (sed -i, patch, ed,
// sort -o, shuf -o, uniq, dos2unix/unix2dos) and for the account-file
// updater:
// - The temporary file is made in the target's directory, readable and
//   writable by its maker only while it is written.  Where the file system
//   allows, it has no name at all until the commit (so a killed process
//   leaves nothing behind); otherwise it is named after the target.
// - Replacing an existing file keeps its owner, group and permission bits.
//   The owner is given first (which clears set-id bits), then the mode with
//   all its bits; when the owner or group cannot be kept, the set-user-id
//   and set-group-id bits are dropped: a set-id program must not change
//   hands.  A new file gets 0666 less the umask.
// - A failed fchmod, fsync, close, link or rename abandons the replacement:
//   the temporary file is removed and the target stays as it was.
// - Before the rename the new file is synced; after it the directory is
//   synced as well (a failure there changes nothing any more).
// - With a backup name, the backup is a hard link to the old file (a copy
//   where the file system has no links), made just before the rename.
// - A temporary file still open when the applet dies is removed.
//
// An output file the user named (REPLACE_WRITE_THROUGH) must come out as
// if it had been opened for writing and written: the name is only the way
// to the file.  A symbolic link is followed and stays a link; the new file
// is made beside the file the link ends at and renamed over that name.
// Where renaming cannot give that result, the file itself is rewritten in
// place: a file with several names (each must see the new text), and one
// whose owner the new file could not get, or beside which no new file can
// be made.  The new text is then first written whole to an unnamed file
// and copied in only at the commit, the part beyond the old end first: a
// full file system is found while the file can still be cut back to its
// old length.  A device, a FIFO or a terminal is written directly.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

enum : unsigned {
    // The caller must be allowed to write the target itself: an output file
    // named on the command line, which an open for writing would need.
    REPLACE_NEED_WRITE_ACCESS = 1u << 0,
    // The target is an output the user named: written through links, into
    // every hard link, and directly when it is not a regular file (see
    // above).  Opening it for writing checks the caller's right to it.
    REPLACE_WRITE_THROUGH = 1u << 1,
};

// How the new text reaches the file.
enum ReplaceWay : unsigned char {
    REPLACE_BY_RENAME,  // a new file renamed over the name
    REPLACE_IN_PLACE,   // copied into the file at the commit
    REPLACE_DIRECT,     // written to the file (not a regular one) as it comes
};

struct FileReplace {
    std::string target;    // the name given (for messages)
    std::string path;      // the name renamed over: target, or where its links end
    std::string temp;      // the temporary file's name (empty while unnamed)
    int fd = -1;           // the new file, open for writing
    int file_fd = -1;      // the file itself, when the text is copied into it
    ReplaceWay way = REPLACE_BY_RENAME;
    FILE *stream = nullptr;  // its stream, when file_replace_stream made one
    mode_t mode = 0;       // the mode the new file gets
    bool unnamed = false;  // made with O_TMPFILE: named only at the commit
    bool active = false;
    // What failed (a format with one %s for the file's name) and that name,
    // for file_replace_report; errno tells why.
    const char *failed = nullptr;
    std::string failed_name;
    FileReplace *next_active = nullptr;

    FileReplace() = default;
    FileReplace(const FileReplace &) = delete;
    FileReplace &operator=(const FileReplace &) = delete;
    ~FileReplace();
};

// Starts the new version of target (the caller has checked that target is
// a regular file or absent, unless flags hold REPLACE_WRITE_THROUGH).
// fixed_temp names the temporary file instead
// (made with O_EXCL, so an existing one fails with EEXIST: a lock).
// 0 with r->fd open; -1 with errno set and r->failed telling what failed.
int file_replace_begin(FileReplace *r, const char *target, unsigned flags = 0,
                       const char *fixed_temp = nullptr);
// A stream over r->fd; the commit flushes and closes it.  NULL on failure.
FILE *file_replace_stream(FileReplace *r);
// Moves the new file onto descriptor to (standard output for the filters
// that write there).
void file_replace_move_fd(FileReplace *r, int to);
// Flushes, syncs and closes the new file, makes the backup when one is
// named, and renames the new file over the target (or copies the text into
// it; such a replacement makes no backup).  0, or -1 with errno set (the
// temporary file removed, the target unchanged).
int file_replace_commit(FileReplace *r, const char *backup = nullptr);
// The same, or the applet dies with file_replace_report's message.
void file_replace_commit_or_die(FileReplace *r, const char *backup = nullptr);
// Abandons the new file: closed and removed; the target stays.
void file_replace_discard(FileReplace *r);
// Prints what failed ("can't create '%s'" and the like, with the system's
// error text).
void file_replace_report(const FileReplace *r);
// Discards every replacement still going on (the die path calls this).
void file_replace_discard_all();

// An output file on descriptor 1, for the filters that may write onto
// their own input (uniq OUTPUT, shuf -o, sort -o) and for depmod's lists: a
// regular file, or a new one, is replaced through r by a new file written
// beside it, so truncating it first cannot lose the input; anything else (a
// device, a FIFO) is opened and truncated as it is.  With
// REPLACE_WRITE_THROUGH in flags (an output the user named) the rules above
// for such outputs hold.  Dies with "can't open 'NAME'" on failure.
void file_replace_stdout_or_die(FileReplace *r, const char *name, unsigned flags = 0);
// Ends such a run: standard output is flushed (a failure dies naming it)
// and, when r is active, the new file takes the name.
void file_replace_stdout_commit_or_die(FileReplace *r);

// Makes a new entry beside path under a name no entry has (path, a dot and
// six random letters): make(name) creates it, returning 0 or -1 with errno
// (EEXIST makes another name be tried).  0 with *made set, or -1.
int path_make_unique_sibling(const std::string &path, std::string *made,
                             const std::function<int(const char *)> &make);
// Makes backup a second name of path (an older backup is replaced), or a
// copy of it where the file system cannot link.  0, or -1 with errno set.
int path_make_backup(const char *path, const char *backup);
