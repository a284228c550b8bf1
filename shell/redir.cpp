// Redirections: expansion of their targets, open modes, here-documents,
// and the saving of the shell's own descriptors (above 9) so that they can
// be put back when the command is done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/fdio.h"
#include "core/lineedit.h"
#include "core/misc.h"
#include "core/wrappers.h"
#include "lexer.h"

// Runs a command's redirections in stages and puts the shell's descriptors back afterwards.
// sh_redir_expand goes first, since it fills in the run-time fields of the list that the later
// stages read. sh_redir_begin then pushes a level with room for the saves, sh_redir_apply opens
// the targets left to right and records in that level what they displaced, and sh_redir_undo pops
// it. Levels form a stack headed by g_vars.redir_levels; a level is one heap block whose entries
// array extends past its declared length to count elements.
struct SavedDescriptors {
    SavedDescriptors *prev;
    int count;
    struct Entry {
        int fd;
        int saved;   // -1: close on undo; -2: free entry
        bool stand_in;  // saved is a copy of the process's stand-in for fd
    } entries[1];
};

void sh_input_relocate_fd(int fd, int minimum);

namespace {

// Used as a stack: a caller notes the size with sh_redir_pending_mark and later closes whatever
// was pushed above that mark.
constinit FirstUse<std::vector<int>> pending_closes{};

// A hit means the original of fd is already recorded. In ">a >b" the second redirection therefore
// saves nothing, and undo returns to the descriptor from before a, not to a.
SavedDescriptors::Entry *find_entry(SavedDescriptors *level, int fd)
{
    for (int i = 0; i < level->count; i++)
        if (level->entries[i].fd == fd)
            return &level->entries[i];
    return nullptr;
}

SavedDescriptors::Entry *free_entry(SavedDescriptors *level)
{
    for (int i = 0; i < level->count; i++)
        if (level->entries[i].fd == -2)
            return &level->entries[i];
    return nullptr;
}

[[noreturn]] void open_error(bool output, const char *name, int e)
{
    const char *reason = strerror(e);
    // The output opens create a missing file, so ENOENT there points to the directory part of the
    // path.
    if (e == ENOENT || e == ENOTDIR)
        reason = output ? "nonexistent directory" : "no such file";
    sh_error(output ? "can't create %s: %s" : "can't open %s: %s", name, reason);
}

// Refuses existing regular files with EEXIST but still lets other kinds, such as /dev/null, be
// opened for writing.
int open_noclobber(const char *name)
{
    struct stat st;
    if (stat(name, &st) != 0) {
        // O_EXCL makes the open fail if the file appeared after the stat above; the second stat
        // then finds out what kind it is.
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        if (stat(name, &st) != 0)
            return -1;
    }
    if (S_ISREG(st.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    // There is no O_TRUNC here, so a regular file swapped in since the stat keeps its contents;
    // the fstat on the open descriptor detects it.
    int fd = open(name, O_WRONLY);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

// Returns the read end of a pipe that delivers the body. Expansion happens here, at apply time,
// because sh_redir_expand passes over here-documents.
int open_heredoc(NodeRedir *r)
{
    int fds[2];
    if (pipe(fds) < 0)
        sh_error("can't create pipe: %s", strerror(errno));
    StackMark mark;
    const char *body;
    if (!r->word)
        body = "";
    else if (r->type == NODE_HEREDOC_RAW)
        body = r->word->text;
    else
        body = sh_expand_encoded(r->word->text, r->word->substs, EXPAND_IN_QUOTES);
    size_t len = strlen(body);
    // The command that will read the pipe has not started, so a body larger than the pipe's
    // capacity would block the shell forever. Up to 4096 bytes are written ahead; a 5000-byte body
    // gets a child process as its writer.
    if (len <= 4096) {
        fd_write_all(fds[1], body, len);
        close(fds[1]);
        return fds[0];
    }
    pid_t pid = sh_fork(nullptr, nullptr, FORK_NOJOB);
    if (pid == 0) {
        // With the read end closed here, a reader that quits early causes SIGPIPE, which ends this
        // child instead of leaving it blocked.
        close(fds[0]);
        // Keyboard signals and a hangup must not cut the text short while the command is still
        // reading it.
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        signal(SIGPIPE, SIG_DFL);
        fd_write_all(fds[1], body, len);
        _exit(0);
    }
    // The reader sees end of file only once no write end remains open, so the parent must drop its
    // own.
    close(fds[1]);
    return fds[0];
}

void place(SavedDescriptors *level, int target, int newfd, bool save)
{
    // newfd: the descriptor to put on target, or -1 to close target.
    if (newfd == target) {
        // open returned the target number itself, which means the target was closed before.
        // Recording -1 makes undo close it again.
        if (save && level && !find_entry(level, target)) {
            SavedDescriptors::Entry *e = free_entry(level);
            if (e) {
                *e = {target, -1, false};
            }
        }
        return;
    }
    if (target >= 10)
        sh_input_relocate_fd(target, newfd > 9 ? newfd : 9);
    if (target == 0)
        lineedit_terminal_changed();
    if (save && level && !find_entry(level, target)) {
        // Copies go to 10 or above, out of the way of single-digit redirections, and are
        // close-on-exec so that executed programs do not inherit them.
        int copy = fcntl(target, F_DUPFD_CLOEXEC, newfd > 9 ? newfd + 1 : 10);
        // EBADF is no failure: the target was not open, and the entry stores -1 for it.
        if (copy < 0 && errno != EBADF) {
            int e = errno;
            if (newfd >= 0)
                close(newfd);
            sh_error("%d: %s", target, strerror(e));
        }
        SavedDescriptors::Entry *e = free_entry(level);
        if (e)
            *e = {target, copy < 0 ? -1 : copy, copy >= 0 && fd_is_stdio_stand_in(target)};
        // Trace output keeps going where it went before the redirection; undo moves trace_fd back.
        if (target == g_vars.trace_fd && copy >= 0)
            g_vars.trace_fd = copy;
    }
    if (newfd < 0) {
        close(target);
        return;
    }
    if (dup2(newfd, target) < 0) {
        int e = errno;
        sh_error("dup2(%d,%d): %s", newfd, target, strerror(e));
    }
}

}  // namespace

// Moves fd to the first free number from minimum up and closes the old one. A descriptor that is
// not open is returned unchanged; other failures raise a shell error.
int sh_fd_relocate_high(int fd, int minimum)
{
    int n;
    do
        n = fcntl(fd, F_DUPFD_CLOEXEC, minimum);
    while (n < 0 && (errno == EINTR || errno == EBUSY));
    if (n < 0) {
        if (errno == EBADF)
            return fd;
        sh_error("%d: %s", fd, strerror(errno));
    }
    close(fd);
    return n;
}

// Like sh_fd_relocate_high, but the original stays open and a descriptor that is not open gives
// -1.
int sh_fd_dup_high(int fd, int minimum)
{
    int n;
    do
        n = fcntl(fd, F_DUPFD_CLOEXEC, minimum);
    while (n < 0 && (errno == EINTR || errno == EBUSY));
    if (n < 0) {
        if (errno == EBADF)
            return -1;
        sh_error("fcntl(%d,F_DUPFD,%d): %s", fd, minimum, strerror(errno));
    }
    return n;
}

// Results go into the run_ fields and expanded, leaving the parsed fields intact, so the same tree
// can be expanded again with other values, as in a loop.
void sh_redir_expand(NodeRedir *list)
{
    for (NodeRedir *r = list; r; r = r->next) {
        r->run_type = r->type;
        r->run_source = r->source_fd;
        switch (r->type) {
        case NODE_TO_FILE:
        case NODE_TO_FILE_BOTH:
        case NODE_TO_FILE_FORCE:
        case NODE_FROM_FILE:
        case NODE_READ_WRITE:
        case NODE_APPEND_FILE:
            r->expanded = sh_expand_word_text(r->word, EXPAND_TILDE | EXPAND_REDIR_TARGET);
            break;
        case NODE_DUP_OUT:
        case NODE_DUP_IN: {
            if (r->source_fd != -2)
                break;
            char *text = sh_expand_word_text(r->word, EXPAND_TILDE | EXPAND_REDIR_TARGET);
            if (!*text)
                sh_error("redir error");
            // "12" gives n = 2 with the NUL at text[2], so it is a number; "12a" stops at the
            // letter and falls through to the other cases.
            size_t n = strspn(text, "0123456789");
            if (text[n] == '\0') {
                errno = 0;
                long v = strtol(text, nullptr, 10);
                // Keeps the cast to int in range: 2147483648 is rejected, and so is anything
                // longer than ten digits, even if padded with zeros.
                if (errno || v > 0x7fffffffL || n > 10)
                    sh_syntax_error("bad fd number");
                r->run_source = int(v);
            } else if (strcmp(text, "-") == 0) {
                r->run_source = -1;
            } else if (r->type == NODE_DUP_OUT && r->fd == 1) {
                // ">&name" on descriptor 1 becomes a file for both output and errors; with another
                // descriptor, as in "2>&name", it is an error.
                r->run_type = NODE_TO_FILE_BOTH;
                r->expanded = text;
            } else {
                sh_error("redir error");
            }
            break;
        }
        default:
            break;
        }
    }
}

void sh_redir_begin(NodeRedir *list)
{
    int count = 0;
    // A both-outputs redirection can displace descriptors 1 and 2, hence two slots: ">&log <in"
    // needs three.
    for (NodeRedir *r = list; r; r = r->next)
        count += (r->run_type == NODE_TO_FILE_BOTH || r->type == NODE_TO_FILE_BOTH) ? 2 : 1;
    InterruptsOff off;
    size_t size = sizeof(SavedDescriptors) + sizeof(SavedDescriptors::Entry) * size_t(count ? count : 1);
    auto *level = static_cast<SavedDescriptors *>(mem_alloc_or_die(size));
    level->prev = g_vars.redir_levels;
    level->count = count;
    // Entries start out free, so undo skips the unused ones when an error stops sh_redir_apply
    // halfway.
    for (int i = 0; i < count; i++)
        level->entries[i] = {-2, -2, false};
    g_vars.redir_levels = level;
}

// Order matters: ">f 2>&1" sends both streams to f, while "2>&1 >f" leaves errors on the old
// output. Without save nothing is recorded, so the changes are permanent. An error leaves the
// earlier redirections in place for undo to reverse.
void sh_redir_apply(NodeRedir *list, bool save)
{
    InterruptsOff off;
    SavedDescriptors *level = save ? g_vars.redir_levels : nullptr;
    for (NodeRedir *r = list; r; r = r->next) {
        // Zero is NODE_SIMPLE, not a redirection kind, so it serves as "not set" and the parsed
        // type is used.
        const int type = r->run_type ? r->run_type : r->type;
        int fd = -1;
        switch (type) {
        case NODE_DUP_OUT:
        case NODE_DUP_IN: {
            int source = r->run_source;
            if (source == r->fd)
                continue;
            if (source >= 0 && fd_stdio_is_closed(source))
                sh_error("%d: %s", source, strerror(EBADF));
            place(level, r->fd, source, save);
            continue;
        }
        case NODE_TO_FILE:
        case NODE_TO_FILE_BOTH:
            if (sh_opt(OPT_NOCLOBBER))
                fd = open_noclobber(r->expanded);
            else
                fd = open(r->expanded, O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0)
                open_error(true, r->expanded, errno);
            break;
        case NODE_TO_FILE_FORCE:
            fd = open(r->expanded, O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0)
                open_error(true, r->expanded, errno);
            break;
        case NODE_APPEND_FILE:
            fd = open(r->expanded, O_WRONLY | O_CREAT | O_APPEND, 0666);
            if (fd < 0)
                open_error(true, r->expanded, errno);
            break;
        case NODE_FROM_FILE:
            fd = open(r->expanded, O_RDONLY);
            if (fd < 0)
                open_error(false, r->expanded, errno);
            break;
        case NODE_READ_WRITE:
            fd = open(r->expanded, O_RDWR | O_CREAT, 0666);
            if (fd < 0)
                open_error(true, r->expanded, errno);
            break;
        case NODE_HEREDOC_RAW:
        case NODE_HEREDOC_EXPAND:
            fd = open_heredoc(r);
            break;
        default:
            continue;
        }
        const int target = type == NODE_TO_FILE_BOTH ? 1 : r->fd;
        try {
            place(level, target, fd, save);
        } catch (...) {
            if (fd != target)
                close(fd);
            throw;
        }
        // The opened number was only temporary, unless it is the target itself, where closing it
        // would cancel the redirection.
        if (fd != target)
            close(fd);
        // Duplicating 1 instead of opening the file twice gives both streams one file offset, so
        // they do not overwrite each other.
        if (type == NODE_TO_FILE_BOTH)
            place(level, 2, 1, save);
    }
}

// With keep the redirections stay in effect and just the saved copies are closed.
void sh_redir_undo(bool keep)
{
    InterruptsOff off;
    SavedDescriptors *level = g_vars.redir_levels;
    if (!level)
        return;
    // Newest first, because a saved copy can itself have been displaced. In ">a 10>b" the old
    // output may be saved on 10, then moved to 11 when b takes 10; 10 must be restored from 11
    // before 1 is restored from 10.
    for (int i = level->count - 1; i >= 0; i--) {
        auto &e = level->entries[i];
        if (e.fd == -2)
            continue;
        if (e.fd == 0 && !keep)
            lineedit_terminal_changed();
        if (e.saved == -1) {
            if (!keep)
                close(e.fd);
        } else {
            if (!keep && e.stand_in)
                fd_put_back_stdio_stand_in(e.saved, e.fd);
            else if (!keep)
                dup2(e.saved, e.fd);
            if (g_vars.trace_fd == e.saved)
                g_vars.trace_fd = e.fd;
            close(e.saved);
        }
    }
    g_vars.redir_levels = level->prev;
    free(level);
}

void sh_redir_undo_all()
{
    while (g_vars.redir_levels)
        sh_redir_undo(false);
    for (int fd : *pending_closes)
        close(fd);
    pending_closes->clear();
}

// Turns a shell error into status 1 and lets other exceptions through. It undoes nothing: the
// level stays for its owner to pop.
int sh_redir_apply_safe(NodeRedir *list)
{
    try {
        sh_redir_apply(list, true);
    } catch (const ShellException &e) {
        if (e.kind != SHX_ERROR)
            throw;
        return 1;
    }
    return 0;
}

void sh_redir_register_close(int fd) { pending_closes->push_back(fd); }

size_t sh_redir_pending_mark() { return pending_closes->size(); }

// With mark 2 and five registered descriptors, the newest three are closed.
void sh_redir_close_pending(size_t mark)
{
    while (pending_closes->size() > mark) {
        close(pending_closes->back());
        pending_closes->pop_back();
    }
}

// The redirections in place stay for good: the saved copies are closed
// and no level restores or closes anything any more.
void sh_redir_close_saved_copies()
{
    for (SavedDescriptors *level = g_vars.redir_levels; level; level = level->prev)
        for (int i = 0; i < level->count; i++) {
            auto &e = level->entries[i];
            if (e.fd == -2)
                continue;
            if (e.saved >= 0) {
                if (g_vars.trace_fd == e.saved)
                    g_vars.trace_fd = e.fd;
                close(e.saved);
            }
            // The levels stay linked, since their owners will still pop them; freed entries make
            // those undos do nothing.
            e = {-2, -2, false};
        }
}

// A forked child keeps the descriptors it was made with, to its end (and
// its EXIT trap): the parent's redirection levels are not its to undo.
void sh_redir_forget_in_child()
{
    sh_redir_close_saved_copies();
    // Forgotten without being closed, so the child can go on using these descriptors.
    pending_closes->clear();
}
