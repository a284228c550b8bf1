// The die path every fuzz target sets up (once, or before each input: it
// is three stores): messages silenced, and an end through the die path
// thrown back to the target as AppletExit.
#pragma once

#include "core/runtime.h"

[[noreturn]] inline void fuzz_throw_back() { throw AppletExit{g_rt.exit_code}; }

inline void fuzz_quiet_die_path(const char *applet_name)
{
    g_rt.applet_name = applet_name;
    g_rt.output_mode = 0;  // no messages
    g_rt.die_hook = fuzz_throw_back;
}
