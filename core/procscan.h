// Walking /proc, finding processes by name, pid files.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What proc_scan_next fills in.
enum ProcScanFlags : uint32_t {
    PSCAN_PID = 0x1,
    PSCAN_PPID = 0x2,
    PSCAN_PGID = 0x4,
    PSCAN_SID = 0x8,
    PSCAN_UIDGID = 0x10,
    PSCAN_COMM = 0x20,
    PSCAN_CMD = 0x80,
    PSCAN_EXE = 0x100,
    PSCAN_STATE = 0x200,
    PSCAN_VSZ = 0x400,
    PSCAN_RSS = 0x800,
    PSCAN_STIME = 0x1000,
    PSCAN_UTIME = 0x2000,
    PSCAN_TTY = 0x4000,
    PSCAN_ARGVN = 0x10000,
    PSCAN_START_TIME = 0x40000,
    PSCAN_NICE = 0x100000,
    PSCAN_RUIDGID = 0x200000,
    PSCAN_TASKS = 0x400000,
};
// Any of these needs /proc/PID/stat.
constexpr uint32_t PSCAN_STAT_FIELDS = 0x147e2e;

struct ProcScanRecord {
    DIR *dir;
    DIR *task_dir;
    uint8_t page_shift;
    uint8_t shift_pages_to_kb;
    uint16_t argv_len;
    char *argv0;     // command line: first word, or the raw bytes (ARGVN)
    char *exe;
    unsigned main_task;
    unsigned long long vsz;  // KiB
    unsigned long long rss;  // KiB
    uint64_t stime;  // clock ticks: 32 bits wrap after 497 days at 100 Hz
    uint64_t utime;
    unsigned long long start_time;
    unsigned pid;
    unsigned ppid;
    unsigned pgid;
    unsigned sid;
    uid_t uid;
    gid_t gid;
    uint32_t ruid;
    uint32_t rgid;
    int32_t niceness;
    uint32_t tty_major;
    uint32_t tty_minor;
    char state[4];
    char comm[16];
};
static_assert(sizeof(ProcScanRecord::utime) == 8 && sizeof(ProcScanRecord::stime) == 8,
              "CPU times keep 64 bits on 32-bit targets too");

// A 0-terminated array of pids (heap; the caller frees it).
using PidList = int32_t *;

ProcScanRecord *proc_scan_next(ProcScanRecord *sp, uint32_t flags);
void proc_scan_free(ProcScanRecord *sp);
void proc_read_cmdline(char *buffer, size_t size, unsigned pid, const char *comm);
ssize_t file_read_small_text(const char *path, char *buffer);
PidList proc_list_pids_matching_name(const char *name);
void proc_pid_array_reverse(PidList pids);

void pid_file_store(const char *path);
void pid_file_store_named(const char *name);
// Removes the pid file the last store wrote (nothing when it wrote none).
void pid_file_drop(const char *path);
void pid_file_drop_named(const char *name);
