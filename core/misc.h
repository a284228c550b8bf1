// Small shared helpers: flag names, numbered lines, regular expressions,
// bit and checksum arithmetic, fields read or stored at any address,
// Ethernet addresses and system limits.
// (The host lookup and local-address helpers live with the socket
// routines in sockaddr.h.)
#pragma once

#include <regex.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// ---- Output ----------------------------------------------------------------

// For each name of the list ("UP\0BROADCAST\0", see strutil.h) in order:
// when flags & masks[i] is set, prints the name on standard output (the
// separator, when not NULL, before every name but the first) and clears
// those bits.  Returns the bits no name covered.
uint32_t bits_print_names(const uint32_t *masks, const char *names, uint32_t flags,
                          const char *separator);

// How file_print_numbered_lines numbers (caller storage).
struct LineNumbering {
    int32_t width;           // of the number field
    uint32_t next;           // the next number; stored back after each file
    int32_t increment;
    const char *separator;   // after the number
    const char *blank_prefix;  // printed instead of a number, or NULL
    bool number_all;         // number every line
    bool number_non_empty;   // number lines that are not empty
};

// Prints the file ("-": standard input) on standard output, numbering its
// lines.  Returns 0, or 1 when the file could not be opened or read.
int file_print_numbered_lines(LineNumbering *numbering, const char *file_name);

// ---- State made at first use ----------------------------------------------

// An applet's global record built by its first access and never destroyed:
// no constructor of it runs when the program starts and nothing is queued
// for exit, so other applets never touch its pages.  Declare it constinit;
// the applet still resets the contents on entry.
template <class T> struct FirstUse {
    T *made;
    T &operator*()
    {
        if (!made)
            made = new T();
        return *made;
    }
    T *operator->() { return &**this; }
};

// ---- Nesting -------------------------------------------------------------

// The deepest nesting that the recursive parsers of expressions (expr,
// test, find's parentheses, the groups of a regular expression) accept:
// far beyond any real expression, and a small part of the 32-bit target's
// 8 MiB stack even at the C library's cost of a regex group.
constexpr unsigned NESTING_MAX = 1000;

// ---- Regular expressions ----------------------------------

// The deepest nesting in pattern (REG_EXTENDED in flags: extended syntax,
// else basic): groups inside groups, and repetitions of a repetition
// (such as "a**"), each a level of the C library's recursion.
unsigned re_nesting_depth(const char *pattern, int flags);
// NULL when pattern compiles into buffer, else regerror's text (heap).  A
// pattern nested deeper than NESTING_MAX is refused before the C library
// sees it ("nested too deeply"); buffer is then left unset.
char *re_compile_error_text(regex_t *buffer, const char *pattern, int flags);
// The same; a failure dies "bad regex '%s': %s".
void re_compile_or_die(regex_t *buffer, const char *pattern, int flags);

// ---- Fields at any address --------------------------------------------------

// The T stored at address, which need not be aligned for T: a field or a
// whole header read out of a packet, an on-disk record, a kernel reply or a
// record that keeps a 2-byte-aligned struct sockaddr.  Reading through a
// cast pointer there is undefined, and on ARMv7 the doubleword and multiple
// loads the compiler may pick for it trap (the kernel then fixes the access
// up slowly or sends SIGBUS).
template <class T> inline T mem_load(const void *address)
{
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    memcpy(&value, address, sizeof value);
    return value;
}

// Stores value at address, which need not be aligned for T.
template <class T> inline void mem_store(void *address, const T &value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    memcpy(address, &value, sizeof value);
}

// ---- Numbers and bits ------------------------------------------------------

unsigned bits_popcount32(uint32_t value);
// floor(sqrt(value)).
uint32_t math_isqrt_u64(uint64_t value);
uint64_t swap_byte_order_u64(uint64_t value);
// The Internet checksum (RFC 1071) of count bytes.
uint16_t net_inet_checksum(const void *data, size_t count);

// Six octets of one or two hex digits, optionally joined by ':', into the
// first 6 data bytes of address (family 1, Ethernet).  0 when the text ends
// after the sixth octet, -1 for a missing or bad digit, else the character
// that follows.
int sock_parse_ether_hwaddr(const char *text, struct sockaddr *address);

// sysconf(_SC_ARG_MAX), at most 64 MiB (also when sysconf fails).
uint32_t sys_arg_max_capped();
// sysconf(_SC_CLK_TCK).
unsigned sys_clock_ticks();
