// The unpacking job: one record per compressed stream, format detection by
// signature, decoders run in forked children or into memory, and the
// decoders themselves (gzip/DEFLATE, the bzip2 adapter).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct UnpackState;

// A decoder reads compressed bytes from the record's input fd and hands
// every decoded byte to unpack_write.  It returns the number of decoded
// bytes, or a negative value after printing its own message.
using UnpackDecoder = int64_t (*)(UnpackState *state);

// Zero-initialised (allocate zeroed or call unpack_state_clear).
struct UnpackState {
    // 0: the decoder reads and checks the signature itself; otherwise the
    // signature was consumed already (2 bytes, 6 for xz, 1 from a child).
    uint32_t signature_state;
    UnpackDecoder decoder;       // NULL: no known signature
    int input_fd;
    int output_fd;               // used when memory_limit is 0
    uint32_t memory_limit;       // 0: write to output_fd; else collect in memory
    uint32_t memory_length;
    uint8_t *memory_buffer;      // always NUL-terminated; owned by the user
    uint32_t memory_capacity;    // bytes allocated behind memory_buffer
    uint64_t bytes_out;          // zip member inflater: decoded bytes
    uint64_t compressed_left;    // zip member inflater: input limit (~0: none)
    uint32_t member_crc;         // zip member inflater: CRC register (not inverted)
    uint64_t modification_time;  // from a gzip member header, 0 when none
    uint8_t signature_bytes[8];  // bytes read while detecting the format
    // Set by the user with memory_limit: the xz decoder may leave the whole
    // output in its own window instead of copying it out.  memory_borrowed
    // then says memory_buffer is the decoder's (not NUL-terminated, not to
    // be freed, valid until the next xz stream is decoded).
    bool memory_may_borrow;
    bool memory_borrowed;
};

// Thrown inside a decoder to abandon a stream from deep inside its bit
// reader; the decoder's entry catches it, prints text (unless NULL) and
// returns -1.  Never escapes a decoder.
struct UnpackAbort {
    const char *text;
};

// ---- Job and detection ------------------------------------------------------

void unpack_state_clear(UnpackState *state);
// New zeroed heap record for fd with the signature read (dies "short read",
// or "no gzip/bzip2/xz magic" when fail_if_unknown is set and nothing fits).
UnpackState *unpack_detect_format(int fd, int fail_if_unknown);
// Opens path (NULL without message when that fails); ".lzma" names get the
// lzma decoder without reading, anything else goes to unpack_detect_format.
UnpackState *unpack_open_by_name(const char *path, int fail_if_unknown);
// 0 when the signature was consumed already or the next 2 bytes equal
// expected; else "invalid magic" and -1.
int unpack_check_signature(UnpackState *state, const uint8_t expected[2]);

// count, or -1 after "write" + error text / "buffer %u too small".
ssize_t unpack_write(UnpackState *state, const void *bytes, size_t count);
void unpack_write_or_die(UnpackState *state, const void *bytes, size_t count);

// ---- Decoder children -------------------------------------------------------

// Runs decoder in a child that reads fd; afterwards fd delivers the decoded
// bytes through a pipe.  The child's exit status (0, or 1 on failure) is
// its only report.
void unpack_fork_decoder(int fd, uint32_t signature_state, UnpackDecoder decoder);
// 0 after starting a child for the detected format, 1 when none was found.
int unpack_fd_autodetect(int fd, int fail_if_unknown);
// Starts a child decoding fd: the lzma decoder when name (NULL for
// standard input) ends ".lzma", else the one the signature shows.  -1
// after a message, nothing started, when the input is too short for a
// signature or in no known format.
int unpack_fd_autodetect_or_warn(int fd, const char *name);
// fd of the decoded (or plain) file, -1 when it cannot be opened.
int unpack_open_file_autodetect(const char *path, int fail_if_unknown);
void unpack_fork_lzma(int fd);
// Collects finished decoder children; a failed one sets sig_last_caught to 1.
void unpack_reap_children(int nonblocking);

// Whole file, decompressed when it is compressed, NUL-terminated (heap;
// caller frees).  *size_limit (default 0x7ffff000) bounds the size and
// receives the length.  NULL when it cannot be opened (no message) or read.
char *file_read_maybe_compressed(const char *path, size_t *size_limit);
// The same for callers that read many files in turn: an xz file whose
// output never left the decoder's window comes back without a copy, and
// a plain file in a buffer kept from call to call.  *borrowed then says
// so: those bytes are not NUL-terminated, not to be freed, and valid
// until the next call (or the next xz stream decoded).
char *file_read_maybe_compressed_borrow(const char *path, size_t *size_limit, bool *borrowed);

// ---- Decoders ---------------------------------------------------------------

int64_t unpack_gz_stream(UnpackState *state);
// One deflated zip member: compressed_left holds its compressed size;
// afterwards bytes_out and member_crc describe the decoded data.
int64_t unpack_inflate_zip_member(UnpackState *state);
int64_t unpack_bz2_stream(UnpackState *state);

int64_t unpack_z_stream(UnpackState *state);
int64_t unpack_lzma_stream(UnpackState *state);
int64_t unpack_xz_stream(UnpackState *state);

// ---- Checks -----------------------------------------------------------------

// CRC-32 (reflected, as gzip and xz use it) and CRC-64 (xz) registers:
// neither inverts; callers start from all ones and complement the result.
uint32_t unpack_crc32_update(uint32_t crc, const void *data, size_t length);
uint64_t unpack_crc64_update(uint64_t crc, const void *data, size_t length);
