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
