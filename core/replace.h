// Replacing a file by a new version of it, atomically: the new data goes
// to a temporary file in the target's directory, which takes the target's
// name by rename only once everything was written and reached the disk.
// At every instant the target is either the old file or the whole new one.
//
// One rule set for every applet that rewrites a file this way (sed -i,
// patch, dos2unix/unix2dos, crontab's spool file, dpkg's status, depmod's
// lists, uudecode's file) and for the account-file updater; install puts
// its new files in place the same way (as new ones: REPLACE_AS_NEW);
// outputs the user names are written into the file itself instead (see
// below):
// - The temporary file is made in the target's directory, readable and
//   writable by its maker only while it is written.  Where the file system
//   allows, it has no name at all until the commit (so a killed process
//   leaves nothing behind); otherwise it is named after the target.
// - Replacing an existing file keeps its owner, group and permission bits,
//   its access control list and the other extended attributes the process
//   may set.  The owner is given first (which clears set-id bits and file
//   capabilities), then the attributes, then the mode with all its bits;
//   when the owner or group cannot be kept, the set-user-id and
//   set-group-id bits are dropped: a set-id program must not change hands.
//   An access control list that cannot be copied abandons the replacement
//   (a new file open to more users than the old one must not take its
//   place); an attribute the process may not set (trusted.*, security.*
//   for an ordinary user) is left out.  A list the new file took from its
//   directory's default list goes when the old file had none.  A new file
//   gets 0666 less the umask.
// - A failed fchmod, fsync, close, link or rename abandons the replacement:
//   the temporary file is removed and the target stays as it was.
// - Before the rename the new file is synced; after it the directory is
//   synced as well (a failure there changes nothing any more).
// - With a backup name, the backup is a hard link to the old file (a copy
//   where the file system has no links), made just before the rename.
// - A temporary file still open when the applet dies is removed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

enum : unsigned {
    // The caller must be allowed to write the target itself: an output file
    // named on the command line, which an open for writing would need.
    REPLACE_NEED_WRITE_ACCESS = 1u << 0,
    // What is at the name is not looked at, whatever it is: the new file
    // is made as for an absent one (its maker's, 0666 less the umask).
    REPLACE_AS_NEW = 1u << 1,
};

struct FileReplace {
    std::string target;    // the name given (for messages)
    std::string path;      // the name renamed over
    std::string temp;      // the temporary file's name (empty while unnamed)
    int dirfd = AT_FDCWD;  // what path and temp are relative to (file_replace_begin_at's
                           // directory, on a descriptor of r's own)
    int fd = -1;           // the new file, open for writing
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
// a regular file or absent).
// fixed_temp names the temporary file instead
// (made with O_EXCL, so an existing one fails with EEXIST: a lock).
// 0 with r->fd open; -1 with errno set and r->failed telling what failed.
int file_replace_begin(FileReplace *r, const char *target, unsigned flags = 0,
                       const char *fixed_temp = nullptr);
// The same for the entry name in the directory dirfd (the last component
// of a name resolved beneath a directory, for one): the temporary file,
// fixed_temp, a backup name and the rename are all in that directory,
// held open until the end, whatever its path becomes meanwhile; target
// names the file in messages.  The old file's owner, mode and attributes
// are read through a descriptor opened on it (so it must be readable);
// a symbolic link there is not followed: it counts as no file, and the
// new file takes its place with the mode a new file gets.
int file_replace_begin_at(FileReplace *r, int dirfd, const char *name, const char *target,
                          unsigned flags = 0, const char *fixed_temp = nullptr);
// A stream over r->fd; the commit flushes and closes it.  NULL on failure.
FILE *file_replace_stream(FileReplace *r);
// Moves the new file onto descriptor to (standard output for the filters
// that write there).
void file_replace_move_fd(FileReplace *r, int to);
// Flushes, syncs and closes the new file, makes the backup when one is
// named, and renames the new file over the target.  0, or -1 with errno set
// (the temporary file removed, the target unchanged).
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

// A list written on descriptor 1 (depmod's): a regular file, or a new one,
// is replaced through r by a new file written beside it; anything else (a
// device, a FIFO) is opened and truncated as it is.  Dies with
// "can't open 'NAME'" on failure.
void file_replace_stdout_or_die(FileReplace *r, const char *name);
// Ends such a run: standard output is flushed (a failure dies naming it)
// and, when r is active, the new file takes the name.
void file_replace_stdout_commit_or_die(FileReplace *r);

// ---- Outputs the user named ---------------------------------------------------
//
// sort -o, shuf -o, uniq's OUTPUT, ed's w and vi's writes put their text
// into the file the name refers to, as opening it for writing does: links
// are followed, a missing file is made with 0666 less the umask, and the
// file stays the same file: its other names, owner, mode, access control
// list and attributes stay, and whoever else has it open sees the new
// text.  Nothing is made beside it.  A device, a FIFO or a terminal is
// simply written.  A regular file is not truncated when it is opened;
// file_output_begin, the one routine all of them go through, then:
// - fails with EFBIG when the new length passes the file size limit
//   (RLIMIT_FSIZE), so that no write raises SIGXFSZ or stops midway;
// - reserves, past the old end (fallocate keeping the length), the room
//   the new text needs beyond what the cut will free: the old text's own
//   blocks below the new length (not its holes, nor the blocks it shares
//   with another file, which the extent map tells where the file system
//   keeps one).  Without room the file ends as it was: its text under
//   every name, its length and its blocks (what a file system kept of the
//   failed reservation, as ext4 does, goes when the file is cut to its
//   old length).  A file so near the largest size that the room does not
//   fit past its end is told by the file system's free-block count alone;
// - only then cuts the file to zero and reserves the room once more (the
//   cut freed the old text's blocks, which another writer could take
//   before ours are written).  That reservation is no condition: where
//   the freed blocks come back only at a commit (ext4) the file is synced
//   and it is tried once more, and where it still fails (a full disk,
//   compression) the text is written as far as the disk takes it.  A run
//   stopped after the cut, by a signal or a failed write, leaves a
//   cut-short new text: never new text over the old one's tail.
// A write that fails midway stops the run there: the file holds what was
// written before it and gets back the room reserved beyond it, and the
// message names the file ("can't write 'f'").  A signal that would end the
// process and that another process may send (SIGTERM, SIGINT, SIGHUP,
// SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ, SIGXCPU, SIGVTALRM,
// SIGPROF, SIGIO, SIGPWR, SIGSTKFLT and the real-time signals the C
// library leaves to programs; where its action is the default one) is
// caught from before the room check's reservation to the end: before the
// cut the file goes back to its old length and blocks, its text as it
// was; after it the file is cut where its text ends; then the signal
// takes its default action.  The die path cuts a begun output the same
// way.  At the end the file is cut to the new text's length (what
// is left of the reservation goes) and its owner keeps its set-id bits,
// which writing cleared.

// Such an output.
struct FileOutput {
    std::string name;
    int fd = -1;           // the file, open for writing (close-on-exec)
    bool regular = false;  // a regular file: room reserved, cut to length
    bool begun = false;    // cut to zero for the new text
    mode_t mode = 0;       // its mode when opened (set-id bits kept)
    dev_t dev = 0;
    ino_t ino = 0;
    bool on_stdout = false;  // the text goes to descriptor 1 (or its spool)
    bool in_use = false;     // from its start to its end (die path, signals)
    FileOutput *next_in_use = nullptr;

    FileOutput() = default;
    FileOutput(const FileOutput &) = delete;
    FileOutput &operator=(const FileOutput &) = delete;
    // An output begun and never finished (a failed write) is cut where
    // its text ends, giving back the room reserved beyond, and closed.
    ~FileOutput();
};

// Opens name so.  0 with out->fd open, or -1 with errno.
int file_output_open(FileOutput *out, const char *name);
// Makes a regular file ready to take length bytes, as told above: size
// limit, room, cut to zero.  0, or -1 with errno (EFBIG, ENOSPC, EDQUOT:
// the file as it was); a file system that cannot reserve room counts as
// having it.  A signal caught before the cut ends the run as told above,
// the file as it was.  Anything else than a regular file: 0 at once.
int file_output_begin(FileOutput *out, off_t length);
// Writes length bytes of the text at the file's offset.  0, or -1 with
// errno.  A signal caught meanwhile ends the run as told above.
int file_output_put(FileOutput *out, const char *data, size_t length);
// Once the text is written: cuts a regular file to length (its owner
// keeps its set-id bits) and closes it.  0, or -1 with errno.
int file_output_finish(FileOutput *out, off_t length);
// All of it: the length bytes of data become the whole text of the file,
// which is closed.  0, or -1 with errno (the file unchanged when it could
// not begin).
int file_output_write(FileOutput *out, const char *data, size_t length);

// sort -o and shuf -o, which hold their whole input: name, opened and
// begun as above, becomes standard output for the length bytes that will
// follow.  Dies "can't open '%s'", or "can't write '%s'" when it cannot
// begin.
void file_output_stdout_or_die(FileOutput *out, const char *name, off_t length);
// uniq's OUTPUT, whose length is known only at the end: when name is the
// file on descriptor 0 (the input, named input_name in a message), the
// text goes to an unnamed spool under $TMPDIR (default /tmp) and into the
// file at the commit; otherwise the file is cut to zero and written as
// the text comes.  An input that cannot be told from the file ends the
// run before the file changes.  Passing the size limit, in the file or
// in the spool, ends it "can't write '%s'" with EFBIG, never by SIGXFSZ.
void file_output_stdout_streamed_or_die(FileOutput *out, const char *name,
                                        const char *input_name);
// After a write to standard output: when it failed and out is on standard
// output, the run ends "can't write '%s'" with the file cut where its
// text ends; after a caught signal it ends by that signal, the file cut
// as well.  Cheap enough for every line.
void file_output_check_or_die(FileOutput *out);
// Flushes standard output: a failure dies as file_output_check_or_die, or
// with "standard output" when out is not on it.
void file_output_flush_or_die(FileOutput *out);
// Ends such a run: standard output is flushed as above, a spool is copied
// into the file (begun for its length), and the file is cut to the new
// text's length ("can't write '%s'" on failure).
void file_output_stdout_commit_or_die(FileOutput *out);

// The die path: every output begun and not finished is cut where its text
// ends.
void file_output_abandon_all();

// Makes a new entry beside path under a name no entry has (path, a dot and
// six random letters): make(name) creates it, returning 0 or -1 with errno
// (EEXIST makes another name be tried).  0 with *made set, or -1.
int path_make_unique_sibling(const std::string &path, std::string *made,
                             const std::function<int(const char *)> &make);
// Makes backup a second name of path (an older backup is replaced), or a
// copy of it where the file system cannot link.  0, or -1 with errno set.
int path_make_backup(const char *path, const char *backup);
