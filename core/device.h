// Device-facing helpers of the system applets: loop devices, the mount
// table, file-system image sizes, pseudo-terminals and consoles, the
// real-time clock and UBI volumes.
//
// The kernel request numbers and records are our own definitions of the
// kernel's binary interface; their layouts are the same on 32-bit ARM and
// 64-bit hosts (checked below).
#pragma once

#include <mntent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- Kernel requests -------------------------------------------------------

constexpr unsigned long LOOP_REQ_SET_FD = 0x4C00;
constexpr unsigned long LOOP_REQ_CLR_FD = 0x4C01;
constexpr unsigned long LOOP_REQ_SET_STATUS64 = 0x4C04;
constexpr unsigned long LOOP_REQ_GET_STATUS64 = 0x4C05;
constexpr unsigned long LOOP_REQ_SET_CAPACITY = 0x4C07;
constexpr unsigned long LOOP_REQ_CONFIGURE = 0x4C0A;
constexpr unsigned long LOOP_REQ_CTL_GET_FREE = 0x4C82;

// Loop flags (also the flags argument of loop_attach_file).
constexpr uint32_t LOOP_FLAG_READ_ONLY = 1;
constexpr uint32_t LOOP_FLAG_AUTOCLEAR = 4;
constexpr uint32_t LOOP_FLAG_PART_SCAN = 8;

constexpr size_t LOOP_NAME_SIZE = 64;

// The loop device's status record (LOOP_REQ_GET/SET_STATUS64).
struct LoopInfo64 {
    uint64_t device;
    uint64_t inode;
    uint64_t raw_device;
    uint64_t offset;
    uint64_t size_limit;
    uint32_t number;
    uint32_t encrypt_type;
    uint32_t encrypt_key_size;
    uint32_t flags;
    char file_name[LOOP_NAME_SIZE];
    unsigned char crypt_name[LOOP_NAME_SIZE];
    unsigned char encrypt_key[32];
    uint64_t init[2];
};
static_assert(sizeof(LoopInfo64) == 232, "loop status record layout");

// Binding and status in one request (LOOP_REQ_CONFIGURE).
struct LoopConfig {
    uint32_t fd;
    uint32_t block_size;
    LoopInfo64 info;
    uint64_t reserved[8];
};
static_assert(sizeof(LoopConfig) == 304, "loop configure record layout");

// The RTC's broken-down time: the first nine fields of struct tm, as ints.
struct RtcTime {
    int sec, min, hour, mday, mon, year, wday, yday, isdst;
};
static_assert(sizeof(RtcTime) == 36, "RTC time record layout");

constexpr unsigned long RTC_REQ_RD_TIME = 0x80247009;
constexpr unsigned long RTC_REQ_SET_TIME = 0x4024700A;

constexpr unsigned long KD_REQ_GET_KB_TYPE = 0x4B33;
constexpr unsigned long VT_REQ_ACTIVATE = 0x5606;
constexpr unsigned long VT_REQ_WAIT_ACTIVE = 0x5607;

// ---- Loop devices ----------------------------------------------------------

// A free loop index from "/dev/loop-control"; -1 when the request fails,
// -2 when there is no control device.
int loop_ask_free_index();
// Binds file to a loop device: *device names it, or is NULL to take a free
// one (then it receives the heap name on success).  Returns the open loop
// device, or -1 (or minus errno when the file cannot be opened) with errno
// set.  LOOP_FLAG_READ_ONLY opens the file read-only; a file that cannot
// be opened read-write is bound read-only anyway.
int loop_attach_file(char **device, const char *file, uint64_t offset, uint64_t size_limit,
                     uint32_t flags);
// New text "OFFSET FILE" of a bound device; NULL when the device cannot be
// opened or is not bound.
char *loop_device_backing_info(const char *device);
// Unbinds; the request's result, or the negative open result.  No message.
int loop_detach_device(const char *device);

// ---- Mounts and volumes ----------------------------------------------------

using MountEntry = struct mntent;

// The "/proc/mounts" entry mounted at name or from name (see
// mnt_lookup_in_table); the C library's static storage, or NULL.
MountEntry *mnt_lookup_by_path_or_device(const char *name, int match_any);
// The same over any mount table in /proc/mounts form.  name must exist.
// "rootfs" entries are skipped.  An entry matches when name is its mount
// point or its source; when name is a device node or match_any is set,
// also when its source is a device node of the same number, or its mount
// point lives on that device (the device name denotes, or the one name
// lives on).
MountEntry *mnt_lookup_in_table(const char *table, const char *name, int match_any);
// 1 when type is in the comma-separated list (NULL: every type); a leading
// "no" on the list inverts it ("nonfs,smbfs": all but nfs and smbfs).
int mnt_fstype_in_list(const char *type, const char *list);
// Size of a volume in bytes: size_text times unit, or the descriptor's
// length without a text.  extend grows a shorter file to that size.  The
// descriptor is left at offset 0.  Dies "image size is too big" and "image
// is too small" (below 16 KiB).
uint64_t fd_volume_byte_size_or_die(int fd, const char *size_text, uint64_t unit, int extend);
dev_t dev_make_number(unsigned major, unsigned minor);

// ---- Terminals and consoles ------------------------------------------------

// Opens a pseudo-terminal master and unlocks it; the slave's name goes to
// name (at most 15 characters).
int tty_open_pty_master_or_die(char name[16]);
// The same without dying: -1 when no master opens, -2 (errno set) when its
// slave cannot be unlocked or named.
int tty_open_pty_master(char name[16]);
// A descriptor of the console (one that answers the keyboard-type request),
// or dies "can't open console".
int tty_console_descriptor_or_die();
void tty_switch_vt_and_wait_or_die(int console_fd, int vt);
// open(path, flags | O_NONBLOCK) up to five times in a row; the caller's
// blocking mode is restored on the result.  No message.
int fd_open_device_tries(const char *path, int flags);

// ---- Real-time clock -------------------------------------------------------

// 1 when a line of "/etc/adjtime" begins with "UTC".
int rtc_adjtime_says_utc();
int rtc_adjtime_file_says_utc(const char *path);
// Opens *device, or with *device NULL the first of "/dev/rtc", "/dev/rtc0"
// and "/dev/misc/rtc" that opens (*device receives the name tried).  A busy
// device is retried for a second.  Dies "can't open '%s'".
int rtc_open_device(const char **device, int flags);
// The clock's time into *tm (daylight flag -1); dies "RTC_RD_TIME".
void rtc_read_time_or_die(struct tm *tm, int fd);
// mktime of *tm, taken as UTC when utc is set (TZ is put back afterwards).
int64_t rtc_time_from_fields(struct tm *tm, int utc);

// ---- UBI -------------------------------------------------------------------

// N of "/dev/ubiN"; dies "not an UBI device: '%s'".
unsigned ubi_devnum_from_path_or_die(const char *path);
// The id (0..127) of the volume named name on UBI device devnum; dies
// "volume '%s' not found".
int ubi_volume_id_by_name_or_die(unsigned devnum, const char *name);
// The same under another class directory in place of "/sys/class/ubi";
// -1 when no volume has that name.
int ubi_volume_id_in_class_dir(const char *class_dir, unsigned devnum, const char *name);
