// The applet table, dispatch by name and the multi-call front end.
#pragma once

#include <cstdint>

#include "runtime.h"

// Generated from core/applets.reg (see docs/applets.md).
extern const unsigned applet_count;
extern const unsigned applet_anchor_step;
extern const unsigned applet_anchor_count;
extern const char applet_names[];      // sorted, NUL-separated, "" ends it
extern const uint16_t applet_anchors[]; // offsets of every 34th name
extern const AppletMain applet_entries[];
extern const uint8_t applet_info[];
// bzip2 streams without their leading "BZ" (see core/bz2.h): the usage
// texts (NUL-separated, table order) and the built-in scripts.
extern const unsigned applet_usage_unpacked_size;
extern const unsigned applet_usage_packed_size;
extern const unsigned char applet_usage_packed[];
extern const unsigned applet_scripts_unpacked_size;
extern const unsigned applet_scripts_packed_size;
extern const unsigned char applet_scripts_packed[];

enum AppletPrivilege : uint8_t { PRIV_DROP = 0, PRIV_KEEP = 1, PRIV_REQUIRE = 2 };
enum AppletRunFlags : uint8_t { RUN_IN_PROCESS = 1, RUN_AFTER_FORK = 2 };

inline const char *applet_install_dir(int index)
{
    static const char *const dirs[] = {"/", "/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/"};
    return dirs[applet_info[index] & 0x0f];
}
inline unsigned applet_privilege_mode(int index) { return (applet_info[index] >> 4) & 3; }
inline unsigned applet_run_flags(int index) { return (applet_info[index] >> 6) & 3; }

const char *applet_name_at(int index);
int applet_lookup_index(const char *name);

[[noreturn]] void applet_process_entry(int argc, char **argv);
[[noreturn]] void applet_run_by_name(const char *name, char **argv);
void applet_help_option_check(int index, char **argv);
[[noreturn]] void applet_run_with_privileges(int index, const char *name, char **argv);
int pelmora_applet(int argc, char **argv);

// Usage texts: unpacked on each call, printed to standard error, then the
// die path (status: the exit code).
[[noreturn]] void applet_print_usage_exit();
void applet_write_banner_stderr();
// Built-in script number (0 mim, 1 nologin) in a new heap buffer that is
// never freed; NULL when there is no such script or unpacking fails.
const char *applet_get_script_text(int number);

// Privileges: settle the mode of the applet about to run.
void applet_settle_privileges(int index);

int proc_started_as_exe();
void proc_set_name(const char *name);
