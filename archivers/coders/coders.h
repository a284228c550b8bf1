// The compressing coders of gzip, bzip2 and lzop.  Each reads all of
// descriptor 0 and writes its format to descriptor 1; the result is the
// number of bytes written, or -1 after a message (the driver then removes
// the output file).
#pragma once

#include <cstdint>

#include "archivers/unpack/unpack.h"

int64_t gzip_compress(UnpackState *state);
// Level 1..9: blocks of level x 100000 bytes.
int64_t bzip2_compress(UnpackState *state, unsigned level);

// lzop: compresses, or with LZOP_DECOMPRESS decompresses, one file.
enum : uint32_t {
    LZOP_DECOMPRESS = 1u << 0,
    LZOP_LEVEL1 = 1u << 1,           // LZO1X-1(15), level 1
    LZOP_BLOCK_CHECKSUMS = 1u << 2,  // -C: also the compressed blocks' Adler-32
    LZOP_NO_CHECKSUMS = 1u << 3,     // -F: write none, verify none
};
int64_t lzop_code(UnpackState *state, uint32_t options);
