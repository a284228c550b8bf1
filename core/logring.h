// What syslogd, logread and logger share: the key and layout of the
// shared-memory log ring with its two semaphores, and the standard syslog
// facility and priority names.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// One key for the segment and the semaphore set.
constexpr key_t LOG_RING_KEY = 0x414E4547;

// The segment's header; size data bytes follow it, then one byte that
// stays NUL.  Messages are stored as text (with its newline) and a NUL,
// written circularly; tail is where the next one goes.
struct LogRing {
    int32_t size;  // segment size - 9
    int32_t tail;  // 0 .. size - 1
};
static_assert(sizeof(LogRing) == 8, "ring header layout");

inline char *log_ring_data(LogRing *ring) { return reinterpret_cast<char *>(ring + 1); }
inline const char *log_ring_data(const LogRing *ring)
{
    return reinterpret_cast<const char *>(ring + 1);
}

// Semaphore 0 counts readers; semaphore 1 is 1 while the writer writes.
constexpr unsigned short LOG_RING_SEM_READERS = 0;
constexpr unsigned short LOG_RING_SEM_WRITER = 1;

// A name and its code; tables end with a NULL name.
struct SyslogCode {
    const char *name;
    int code;
};

// Facility codes are already shifted (user 8, local0 128, mark 192).
extern const SyslogCode syslog_facility_names[];
// Priorities 0..7, and "none" 16.
extern const SyslogCode syslog_priority_names[];

// The code of name (exact, lower case), or -1.
int syslog_code_of_name(const SyslogCode *table, const char *name);
// The first name with code, or NULL.
const char *syslog_name_of_code(const SyslogCode *table, int code);
// A name of the table or a decimal number; -1 for neither.
int syslog_code_of_text(const SyslogCode *table, const char *text);
