// Mode strings and mode parsing: the ten-character "drwxr-xr-x" text of
// ls, and chmod-style mode texts (octal or symbolic clauses).
#pragma once

#include <sys/types.h>

#include <cstdint>

// What mode_parse_spec returns for a text it cannot use.
constexpr uint32_t MODE_INVALID = 0xFFFFFFFFu;

// Writes the type letter, three rwx triplets and a NUL into out (11
// bytes); returns out.
char *file_mode_to_letters(char *out, uint32_t mode);

// Applies a mode text to current: an octal number (at most 07777, which
// replaces the mode), or comma-separated clauses like "u+x", "go-w",
// "a=rX", "+t", "g=u".  Without who letters the bits are masked by the
// complement of the umask.  MODE_INVALID for a text that is not a mode.
uint32_t mode_parse_spec(const char *text, uint32_t current);

// The process's umask, left unchanged.
mode_t mode_get_umask();
