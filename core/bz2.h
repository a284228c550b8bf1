// The bzip2 decoder core: block decoding and the read function behind the
// packed usage texts, the built-in scripts and the bunzip2 stream adapter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "digest.h"

// Result codes.
enum : int {
    BZ2_OK = 0,
    BZ2_END = -1,         // no further block; from the read function also a block CRC mismatch
    BZ2_NOT_BZIP2 = -2,   // bad stream header or block magic
    BZ2_INPUT_END = -3,   // input ended early (read failed or returned 0)
    BZ2_CORRUPT = -5,
    BZ2_RANDOMISED = -7,  // randomised blocks are not supported
};

// Thrown by the decoder when its input ends before the stream does (a read
// error counts as an end).  Whoever starts a decoder catches it; code is
// always BZ2_INPUT_END.  After the throw the decoder's result is sticky at
// BZ2_INPUT_END, so it is safe to call bz2_read_decoded again or to free it.
struct Bz2InputEnd {
    int code;
};

constexpr unsigned BZ2_IO_BUFFER_SIZE = 4096;
constexpr unsigned BZ2_MAX_GROUPS = 6;
constexpr unsigned BZ2_MAX_ALPHA = 258;
constexpr unsigned BZ2_MAX_CODE_LENGTH = 20;
// A block of 900,000 bytes needs at most 18,001 selectors; more may be
// stated but are never used, so they are read and dropped.
constexpr unsigned BZ2_MAX_SELECTORS = 18002;
constexpr unsigned BZ2_QUICK_BITS = 10;  // width of the direct Huffman lookup

// One Huffman table of a block: a direct lookup of the first
// BZ2_QUICK_BITS bits, and canonical limit/base tables for longer codes.
struct Bz2HuffmanGroup {
    uint16_t quick[1 << BZ2_QUICK_BITS];   // symbol << 5 | length, 0: longer code
    int32_t limit[BZ2_MAX_CODE_LENGTH + 2]; // largest code of each length, -1: none
    int32_t base[BZ2_MAX_CODE_LENGTH + 2];  // code - base = index into permute
    uint16_t permute[BZ2_MAX_ALPHA];        // symbols ordered by code
    uint8_t max_length;
};

struct Bz2Decoder {
    // Input: the bytes not consumed yet are in_buf[in_pos .. in_size).
    int in_fd;                 // -1 when decoding from memory
    const uint8_t *in_buf;     // in_buffer below for descriptor input
    size_t in_size;
    size_t in_pos;
    uint64_t bit_buffer;       // the low bit_count bits are unread input
    unsigned bit_count;
    bool in_ended;             // a read of in_fd gave nothing (or failed)

    uint32_t block_size;       // header digit * 100,000
    uint32_t *block;           // byte in the low 8 bits, link above
    uint32_t block_capacity;   // words allocated at block
    size_t in_capacity;        // bytes allocated at in_buffer

    uint32_t stored_crc;       // block CRC, or the stream CRC after the end marker
    uint32_t combined_crc;

    // Write state of the block being emitted.
    uint32_t write_pos;
    uint32_t write_left;       // symbols of the block not emitted yet
    int write_current;         // last byte emitted (256: none in this block)
    int write_run_length;      // copies of it in a row (4: a count comes next)
    int write_repeat;          // copies still owed from a count byte
    uint32_t write_crc;
    bool write_active;         // a block is loaded (its CRC not checked yet)
    int result;                // sticky once negative
    size_t produced;           // bytes the last bz2_read_decoded put into its
                               // buffer, also when it failed or threw

    Crc32Table crc_table;      // MSB-first
    uint32_t byte_count[256];
    uint8_t selectors[BZ2_MAX_SELECTORS];
    Bz2HuffmanGroup groups[BZ2_MAX_GROUPS];
    uint8_t in_buffer[];       // BZ2_IO_BUFFER_SIZE bytes for descriptor input
};

// Makes a decoder for the descriptor fd (bytes: what the caller already
// read from it) or, with fd -1, for the count bytes at bytes (used in place;
// they must outlive the decoder).  The input begins after "BZ", with "h"
// and the block-size digit.  Returns 0 with *state set, or BZ2_NOT_BZIP2
// (*state NULL).  Throws Bz2InputEnd (no decoder is left behind) when the
// input ends inside the header; dies "out of memory".
int bz2_decoder_start(Bz2Decoder **state, int fd, const void *bytes, size_t count);
// The same for a caller that decodes one stream after another: *spare, a
// decoder it finished earlier (or NULL), is cleared and reused with its
// block buffer instead of new memory being allocated, and *spare is
// emptied; a decoder that is not started (a bad header, or Bz2InputEnd)
// goes back to *spare.
int bz2_decoder_start_reusing(Bz2Decoder **state, Bz2Decoder **spare, int fd, const void *bytes,
                              size_t count);

// Fills buffer with length decoded bytes.  Returns 0 when it did; n > 0
// when the stream ended after length - n bytes; BZ2_END on the call after
// the end, or at once after a block CRC mismatch (combined_crc is then made
// different from stored_crc); or a negative code of bz2_decode_block.
// Once negative the result is sticky.  Throws Bz2InputEnd.  Either way
// state->produced tells how many bytes the call put into buffer.
int bz2_read_decoded(Bz2Decoder *state, uint8_t *buffer, size_t length);

void bz2_decoder_free(Bz2Decoder *state);
// Makes state (a finished decoder, or NULL) the spare when *spare is
// empty, else frees it.
void bz2_decoder_keep(Bz2Decoder *state, Bz2Decoder **spare);

// The next n bits (n <= 32), most significant first.  Throws Bz2InputEnd.
uint32_t bz2_read_bits(Bz2Decoder *state, unsigned n);

// Decodes the next block into the block buffer and sets up the write state:
// 0, BZ2_END (end marker: stored_crc holds the stream CRC), BZ2_NOT_BZIP2,
// BZ2_CORRUPT or BZ2_RANDOMISED.  Throws Bz2InputEnd.
int bz2_decode_block(Bz2Decoder *state);

// Unpacks a stream held in memory (without "BZ") into a new zero-filled
// heap buffer of unpacked_length bytes.  NULL when the header is bad, the
// input ends early, the data is corrupt or fails its CRC, or the buffer
// cannot be had (after an "out of memory" message).  A stream shorter than
// unpacked_length leaves zeros at the end.
char *bz2_decode_memory(const void *packed, size_t packed_length, size_t unpacked_length);
