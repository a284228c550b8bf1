// Process-wide state of the running applet and the contract every applet
// lives by.  See docs/applets.md for the rules in prose.
#pragma once

#include <cstddef>
#include <cstdint>

// An applet's entry: argument count and NULL-terminated vector in, exit
// status out.
using AppletMain = int (*)(int argc, char **argv);

// The die hook: called by the die path before the process would exit.  The
// in-process runner installs one that throws AppletExit.
using DieHook = void (*)();

// Thrown (only) by die hooks to hand control back to a runner.  Deliberately
// not derived from std::exception: a generic handler must never swallow it.
struct AppletExit {
    int code;  // the exit-code byte at the time of the die
};

struct AppletRuntime {
    const char *applet_name;   // prefix of every message
    int *errno_location;       // cached &errno
    uint8_t exit_code;         // status used by the die path
    DieHook die_hook;          // called before exit when set
    uint32_t output_mode;      // bit 0 stderr, bit 1 syslog, 0 silent
    int syslog_priority;       // LOG_ERR normally, LOG_INFO for info
    const char *line_end;      // "\n" (getty uses "\r\n")
    uint32_t option_mask;      // the last option mask
    // Standard output failed and its error flag was cleared (before a run
    // in this applet's process, which starts on a clean stream): the error
    // of the first failed write (-1 when not known), for the end check of
    // this applet; 0 none.
    int stdout_error;
};

extern AppletRuntime g_rt;

// Marks the functions every run goes through from the process entry to the
// applet and from the applet to the exit: they are placed together beside
// the C library's start code, so a short run touches few pages of the
// program.
#define PEL_START_PATH __attribute__((section(".text.startup.pelmora")))

// Marks the variables every run uses on that path: they go to .data beside
// the runtime record (g_rt), whose page the start writes anyway, instead of
// each taking a page of .bss of its own (a page first touched, read or
// written, costs a fault).
#define PEL_START_DATA __attribute__((section(".data.startup.pelmora")))

// Marks the functions a server's forked child runs for each connection
// (httpd): the linker puts them right after the start path, on code pages
// near the C library's call stubs that such a child touches anyway (a
// child maps no page of the program's code until it runs there).
#define PEL_CONNECTION_PATH __attribute__((section(".text.hot.pelmora")))

// One scratch area the running applet may overlay with its own record.
constexpr size_t SCRATCH_BUFFER_SIZE = 1024;
alignas(16) extern unsigned char ScratchBuffer[SCRATCH_BUFFER_SIZE];

// The toolbox's version and build description (banner).
extern const char PELMORA_VERSION[];
extern const char PELMORA_BUILD[];

void applet_runtime_init(const char *name);
