// The driver of the single-file compressor and decompressor applets: walks
// the operands, sets descriptors 0 and 1 up for each, runs the coder and
// names, time-stamps and removes the files.
#pragma once

#include <cstdint>

#include "archivers/unpack/unpack.h"

// Option bits the driver reads from g_rt.option_mask.
enum : uint32_t {
    DRIVER_STDOUT = 1u << 0,    // -c
    DRIVER_FORCE = 1u << 1,     // -f
    DRIVER_KEEP = 1u << 2,      // -k
    DRIVER_VERBOSE = 1u << 3,   // -v
    DRIVER_TEST = 1u << 6,      // -t
    // The coder compresses: its result is the size of what it wrote, and
    // the verbose line computes the saving from that.
    DRIVER_COMPRESSING = 1u << 30,
    // zcat: recognise the format and decode in a child.
    DRIVER_AUTODETECT = 1u << 31,
};

// Output name for an input name, a new heap string; NULL: unknown suffix.
using DriverNameFn = char *(*)(const char *name, const char *suffix);

// 0, or 1 when any operand failed.
int unpack_files_driver(char **operands, UnpackDecoder coder, DriverNameFn make_name,
                        const char *suffix);

// The name without ".suffix"; NULL when it does not end so.
char *unpack_name_strip_suffix(const char *name, const char *suffix);
// "name.suffix".
char *compress_output_name(const char *name, const char *suffix);
