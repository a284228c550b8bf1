// Capabilities, switching to a user's identity, and CPU affinity masks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "userdb.h"

// ---- Capabilities -------------------------------------------------------------

constexpr unsigned CAP_NAME_COUNT = 38;  // named capabilities 0..37
constexpr unsigned CAP_NUMBER_MAX = 40;  // highest number "cap_N" accepts
extern const char *const cap_names[CAP_NAME_COUNT];

// The kernel's capability sets of this process, in the layout capget uses.
struct CapState {
    struct {
        uint32_t version;
        int32_t pid;  // 0: this process
    } header;
    uint32_t words;  // 32-bit data words per set: 1 or 2
    struct {
        uint32_t effective;
        uint32_t permitted;
        uint32_t inheritable;
    } data[2];
};

// "cap_N" (N up to 40) or a name of the table, any case; dies "unknown
// capability '%s'" otherwise.
unsigned cap_number_from_name_or_die(const char *text);
// prefix and the capability's name (or "cap_N") on standard output.
void cap_print_name(const char *prefix, unsigned number);
// Fills state with the kernel's version and this process's sets.
void cap_read_current_or_die(CapState *state);

// ---- Identity -----------------------------------------------------------------

// The user's groups from the group file, then the user's gid and uid.
void pw_become_user_or_die(const UserRecord *user);

// ---- CPU affinity -------------------------------------------------------------

// pid's affinity mask in a new heap buffer; *size (bytes) is the first size
// tried, doubled while the kernel finds it too small, and receives the size
// used.  Dies "can't get pid %d's affinity".
unsigned long *cpu_get_affinity_mask_or_die(pid_t pid, size_t *size);
