// The driver of the single-file compressor and decompressor applets: walks
// the operands, sets descriptors 0 and 1 up for each, runs the coder and
// names, time-stamps and removes the files.
#pragma once

#include <cstdint>

#include "archivers/unpack/unpack.h"
#include "options.h"

// Option bits the driver reads from g_rt.option_mask: the bits of these
// letters in every applet's option string, which begins with them (each
// applet checks that it does with driver_letters_agree).
constexpr char DRIVER_OPTIONS[] = "cfkvqdt";
enum : uint32_t {
    DRIVER_STDOUT = opt_bit(DRIVER_OPTIONS, 'c'),
    DRIVER_FORCE = opt_bit(DRIVER_OPTIONS, 'f'),
    DRIVER_KEEP = opt_bit(DRIVER_OPTIONS, 'k'),
    DRIVER_VERBOSE = opt_bit(DRIVER_OPTIONS, 'v'),
    DRIVER_TEST = opt_bit(DRIVER_OPTIONS, 't'),
    // The coder compresses: its result is the size of what it wrote, and
    // the verbose line computes the saving from that.
    DRIVER_COMPRESSING = 1u << 30,
    // zcat: recognise the format and decode in a child.
    DRIVER_AUTODETECT = 1u << 31,
};

// Whether the option string gives each of letters the bit it has in
// DRIVER_OPTIONS.
consteval bool driver_letters_agree(const char *options, const char *letters)
{
    for (const char *l = letters; *l; l++) {
        if (opt_bit(options, static_cast<unsigned char>(*l)) !=
            opt_bit(DRIVER_OPTIONS, static_cast<unsigned char>(*l)))
            return false;
    }
    return true;
}

// Output name for an input name, a new heap string; NULL: unknown suffix.
using DriverNameFn = char *(*)(const char *name, const char *suffix);

// 0, or 1 when any operand failed.
int unpack_files_driver(char **operands, UnpackDecoder coder, DriverNameFn make_name,
                        const char *suffix);

// The name without ".suffix"; NULL when it does not end so.
char *unpack_name_strip_suffix(const char *name, const char *suffix);
// "name.suffix".
char *compress_output_name(const char *name, const char *suffix);
