#include "procscan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fdio.h"
#include "messages.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

bool pid_file_written;

// A directory entry name that is a decimal number, or 0.
unsigned numeric_name(const char *name)
{
    unsigned v = 0;
    if (!*name)
        return 0;
    for (const char *p = name; *p; p++) {
        if (*p < '0' || *p > '9' || v > 429496729u)
            return 0;
        v = v * 10 + unsigned(*p - '0');
    }
    return v;
}

void clear_process_fields(ProcScanRecord *sp)
{
    // Everything from argv_len on, except the texts (freed/reused below).
    free(sp->argv0);
    sp->argv0 = nullptr;
    sp->argv_len = 0;
    sp->vsz = sp->rss = 0;
    sp->stime = sp->utime = 0;
    sp->start_time = 0;
    sp->pid = sp->ppid = sp->pgid = sp->sid = 0;
    sp->uid = 0;
    sp->gid = 0;
    sp->ruid = sp->rgid = 0;
    sp->niceness = 0;
    sp->tty_major = sp->tty_minor = 0;
    memset(sp->state, 0, sizeof sp->state);
    memset(sp->comm, 0, sizeof sp->comm);
}

// The next process (or thread) directory entry's pid, 0 at the end.
unsigned next_entry(ProcScanRecord *sp, uint32_t flags)
{
    for (;;) {
        if (sp->task_dir) {
            struct dirent *de = readdir(sp->task_dir);
            if (!de) {
                closedir(sp->task_dir);
                sp->task_dir = nullptr;
                continue;
            }
            if (unsigned pid = numeric_name(de->d_name))
                return pid;
            continue;
        }
        struct dirent *de = readdir(sp->dir);
        if (!de)
            return 0;
        unsigned pid = numeric_name(de->d_name);
        if (!pid)
            continue;
        if (flags & PSCAN_TASKS) {
            char path[sizeof "/proc/4294967295/task"];
            snprintf(path, sizeof path, "/proc/%u/task", pid);
            sp->task_dir = opendir(path);
            sp->main_task = pid;
            if (sp->task_dir)
                continue;
        }
        return pid;
    }
}

// Reads a process's /proc file with a single read.  The kernel hands over
// all of a stat or cmdline text that fits the buffer in one read, so the
// usual second read for the end only costs: for cmdline it looks into the
// process's memory once more.  Scanning 2,000 processes 20 times, top
// spent about a tenth of its time there.
ssize_t proc_read_once(const char *path, char *buffer, size_t size, int at = AT_FDCWD)
{
    const int fd = openat(at, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t n = fd_read_retry(fd, buffer, size);
    close(fd);
    return n;
}

// The next blank-separated number of a stat line; p moves past it.  A field
// that is not a number gives false.
bool stat_number(const char *&p, long long *value)
{
    while (*p == ' ')
        p++;
    bool negative = *p == '-';
    if (negative)
        p++;
    if (*p < '0' || *p > '9')
        return false;
    unsigned long long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + unsigned(*p++ - '0');
    *value = negative ? -(long long)v : (long long)v;
    return true;
}

// dir is relative to /proc, opened as at.
bool read_stat_fields(ProcScanRecord *sp, const char *dir, int at)
{
    char path[64];
    char buf[1024];
    snprintf(path, sizeof path, "%sstat", dir);
    const ssize_t length = proc_read_once(path, buf, sizeof buf - 1, at);
    if (length < 0)
        return false;
    buf[length] = '\0';
    char *open = strchr(buf, '(');
    char *close = strrchr(buf, ')');
    if (!open || !close || close < open)
        return false;
    size_t n = size_t(close - open - 1);
    if (n > 15)
        n = 15;
    memcpy(sp->comm, open + 1, n);
    sp->comm[n] = '\0';

    // After the name: state, then numbers from ppid (field 4) on; the ones
    // kept are ppid, pgrp, session, tty, utime, stime, nice, start time,
    // vsize and rss (fields 4-7, 14, 15, 19, 22-24).
    const char *p = close + 1;
    while (*p == ' ')
        p++;
    const char state = *p;
    if (!state)
        return false;
    p++;
    long long field[25];
    for (int i = 4; i <= 24; i++)
        if (!stat_number(p, &field[i]))
            return false;
    const unsigned ppid = unsigned(field[4]), pgid = unsigned(field[5]), sid = unsigned(field[6]);
    const int tty = int(field[7]);
    const unsigned long long utime = (unsigned long long)field[14],
                             stime = (unsigned long long)field[15],
                             start = (unsigned long long)field[22],
                             vsize = (unsigned long long)field[23],
                             rss = (unsigned long long)field[24];
    const long long nice = field[19];
    sp->ppid = ppid;
    sp->pgid = pgid;
    sp->sid = sid;
    sp->utime = utime;
    sp->stime = stime;
    sp->niceness = int32_t(nice);
    sp->start_time = start;
    sp->vsz = vsize >> 10;
    sp->rss = rss << sp->shift_pages_to_kb;
    sp->tty_major = (unsigned(tty) >> 8) & 0xfff;
    sp->tty_minor = ((unsigned(tty) >> 12) & 0xfff00) | (unsigned(tty) & 0xff);
    sp->state[0] = state;
    sp->state[1] = (vsize <= 1023 && state != 'Z') ? 'W' : ' ';
    sp->state[2] = nice > 0 ? 'N' : nice < 0 ? '<' : ' ';
    sp->state[3] = '\0';
    return true;
}

void read_status_ids(ProcScanRecord *sp, const char *dir)
{
    char path[64];
    snprintf(path, sizeof path, "%sstatus", dir);
    FILE *f = fopen(path, "re");
    if (!f)
        return;
    while (char *line = stdio_read_line(f)) {
        unsigned v;
        if (sscanf(line, "Uid: %u", &v) == 1)
            sp->ruid = v;
        else if (sscanf(line, "Gid: %u", &v) == 1)
            sp->rgid = v;
        free(line);
    }
    fclose(f);
}

}  // namespace

ssize_t file_read_small_text(const char *path, char *buffer)
{
    ssize_t n = file_read_into_buffer(path, buffer, 1023);
    buffer[n < 0 ? 0 : n] = '\0';
    return n;
}

void proc_scan_free(ProcScanRecord *sp)
{
    if (!sp)
        return;
    if (sp->dir)
        closedir(sp->dir);
    if (sp->task_dir)
        closedir(sp->task_dir);
    free(sp->argv0);
    free(sp->exe);
    free(sp);
}

ProcScanRecord *proc_scan_next(ProcScanRecord *sp, uint32_t flags)
{
    if (!sp) {
        sp = static_cast<ProcScanRecord *>(calloc(1, sizeof *sp));
        if (!sp)
            msg_die_out_of_memory();
        sp->page_shift = 12;
        sp->shift_pages_to_kb = 2;
        sp->dir = opendir("/proc");
        if (!sp->dir) {
            proc_scan_free(sp);
            return nullptr;
        }
    }
    for (;;) {
        unsigned pid = next_entry(sp, flags);
        if (!pid) {
            proc_scan_free(sp);
            return nullptr;
        }
        clear_process_fields(sp);
        sp->pid = pid;
        if (!(flags & ~uint32_t(PSCAN_PID)))
            return sp;

        char dir[sizeof "/proc/4294967295/task/4294967295/"];
        if (sp->task_dir)
            snprintf(dir, sizeof dir, "/proc/%u/task/%u/", sp->main_task, pid);
        else
            snprintf(dir, sizeof dir, "/proc/%u/", pid);

        // The busiest look-ups go from /proc's descriptor: a scan makes
        // thousands of them.
        const int proc_fd = dirfd(sp->dir);
        const char *rel = dir + sizeof "/proc/" - 1;
        // The directory's owner is the process's effective user; its files
        // belong to root once the process is not dumpable (after a change
        // of user), so only the directory tells.
        if (flags & PSCAN_UIDGID) {
            struct stat st;
            if (fstatat(proc_fd, rel, &st, 0) != 0)
                continue;  // vanished
            sp->uid = st.st_uid;
            sp->gid = st.st_gid;
        }
        if ((flags & PSCAN_STAT_FIELDS) && !read_stat_fields(sp, rel, proc_fd))
            continue;
        if (flags & PSCAN_RUIDGID)
            read_status_ids(sp, dir);
        if (flags & PSCAN_EXE) {
            char path[64];
            snprintf(path, sizeof path, "%sexe", dir);
            free(sp->exe);
            sp->exe = path_read_link_alloc(path);
        }
        if (flags & (PSCAN_CMD | PSCAN_ARGVN)) {
            char path[64];
            char buf[1024];
            snprintf(path, sizeof path, "%scmdline", dir);
            ssize_t n = file_read_into_buffer(path, buf, sizeof buf - 1);
            if (n <= 0)
                return sp;
            buf[n] = '\0';
            if (flags & PSCAN_ARGVN) {
                sp->argv_len = uint16_t(n);
                sp->argv0 = static_cast<char *>(malloc(size_t(n) + 1));
                if (!sp->argv0)
                    msg_die_out_of_memory();
                memcpy(sp->argv0, buf, size_t(n) + 1);
            } else {
                sp->argv0 = strdup(buf);
                if (!sp->argv0)
                    msg_die_out_of_memory();
            }
        }
        return sp;
    }
}

void proc_read_cmdline(char *buffer, size_t size, unsigned pid, const char *comm)
{
    char path[sizeof "/proc/4294967295/cmdline"];
    snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    ssize_t n = size > 1 ? proc_read_once(path, buffer, size - 1) : -1;
    if (n <= 0) {
        snprintf(buffer, size, "[%s]", comm ? comm : "?");
        return;
    }
    while (n > 0 && buffer[n - 1] == '\0')
        n--;
    buffer[n] = '\0';
    for (ssize_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(buffer[i]);
        if (c < ' ' || c == 0x7f)
            buffer[i] = ' ';
    }
    if (!comm || !comm[0])
        return;
    // The first word's base name, for comparison with the short name.
    char *space = strchr(buffer, ' ');
    size_t word_len = space ? size_t(space - buffer) : size_t(n);
    const char *base = buffer;
    for (size_t i = 0; i < word_len; i++)
        if (buffer[i] == '/')
            base = buffer + i + 1;
    if (*base == '-')
        base++;
    if (strncmp(base, comm, strlen(comm)) == 0)
        return;
    // "{comm} " in front, the rest shifted right and cut at the buffer size.
    char prefix[24];
    size_t plen = size_t(snprintf(prefix, sizeof prefix, "{%s} ", comm));
    if (plen >= sizeof prefix)
        plen = sizeof prefix - 1;
    size_t total = plen + size_t(n);
    if (total > size - 1)
        total = size - 1;
    if (plen < total)
        memmove(buffer + plen, buffer, total - plen);
    memcpy(buffer, prefix, plen < total ? plen : total);
    buffer[total] = '\0';
}

static const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

PidList proc_list_pids_matching_name(const char *name)
{
    size_t count = 0;
    PidList list = static_cast<int32_t *>(calloc(4, sizeof(int32_t)));
    if (!list)
        msg_die_out_of_memory();
    ProcScanRecord *sp = nullptr;
    while ((sp = proc_scan_next(sp, PSCAN_PID | PSCAN_COMM | PSCAN_EXE | PSCAN_ARGVN))) {
        bool match = false;
        const char *argv0 = sp->argv0;
        char first15[16];
        str_copy_bounded(first15, name, sizeof first15);
        if (strcmp(sp->comm, first15) == 0) {
            if (strlen(sp->comm) < 15) {
                match = true;
            } else if (argv0) {
                // A script started by an interpreter: its second argument.
                size_t first = strlen(argv0) + 1;
                if (first < sp->argv_len && strcmp(base_name(argv0 + first), name) == 0)
                    match = true;
            }
        }
        if (!match && argv0 && strcmp(base_name(argv0), name) == 0)
            match = true;
        if (!match && sp->exe) {
            const char *exe = name[0] == '/' ? sp->exe : base_name(sp->exe);
            if (strcmp(exe, name) == 0)
                match = true;
        }
        if (match) {
            if (count % 4 == 3) {
                int32_t *bigger = static_cast<int32_t *>(realloc(list, (count + 5) * sizeof(int32_t)));
                if (!bigger)
                    msg_die_out_of_memory();
                list = bigger;
            }
            list[count++] = int32_t(sp->pid);
            list[count] = 0;
        }
    }
    return list;
}

void proc_pid_array_reverse(PidList pids)
{
    size_t n = 0;
    while (pids[n])
        n++;
    for (size_t i = 0; i < n / 2; i++) {
        int32_t t = pids[i];
        pids[i] = pids[n - 1 - i];
        pids[n - 1 - i] = t;
    }
}

void pid_file_store(const char *path)
{
    if (!path)
        return;
    // O_NONBLOCK: a FIFO without a reader must not hang the daemon here.
    // O_NOFOLLOW: a link at the name (another user's, in a directory all
    // may write) must not make us truncate and write where it leads.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        pid_file_written = true;
        char text[16];
        int n = snprintf(text, sizeof text, "%d\n", int(getpid()));
        (void)fd_write_all(fd, text, size_t(n));
    } else {
        pid_file_written = false;
    }
    close(fd);
}

void pid_file_store_named(const char *name)
{
    char path[73];
    snprintf(path, sizeof path, "/var/run/%s.pid", name);
    pid_file_store(path);
}

void pid_file_drop(const char *path)
{
    if (path && pid_file_written)
        unlink(path);
}

void pid_file_drop_named(const char *name)
{
    char path[73];
    snprintf(path, sizeof path, "/var/run/%s.pid", name);
    pid_file_drop(path);
}
