// Message digests (MD5, SHA-1, SHA-256, SHA-512, SHA3) and the two CRC-32
// lookup tables.  Every context lives in caller storage; nothing here
// allocates except the CRC table constructors.
#pragma once

#include <cstddef>
#include <cstdint>

struct DigestCtx64;

// Compression routine of a 64-byte-block digest: mixes one 64-byte block
// into the context's hash words.  The update routine hands whole blocks of
// the caller's data straight to it and queued bytes through the context's
// own block buffer.
using DigestBlockFn = void (*)(DigestCtx64 *ctx, const uint8_t *block);

// MD5, SHA-1 and SHA-256: one record, one update and one finish routine.
struct DigestCtx64 {
    uint8_t wbuffer[64];         // queued bytes; the bit count at the end
    DigestBlockFn process_block; // digest_md5_block, _sha1_ or _sha256_
    uint64_t total64;            // bytes given to update so far
    uint32_t hash[8];            // 4 words (MD5), 5 (SHA-1) or 8 (SHA-256)
};

// SHA-512.
struct DigestCtx128 {
    uint64_t total64[2];  // 128-bit byte count, low word first
    uint64_t hash[8];
    uint8_t wbuffer[128]; // queued bytes; the 128-bit bit count at the end
};

// SHA3 (Keccak-f[1600] sponge).
struct DigestCtxKeccak {
    uint64_t state[25];         // lanes; lane bytes little-endian
    uint32_t bytes_queued;      // position inside the current block
    uint32_t input_block_bytes; // rate: 72 (SHA3-512) unless the caller changes it
};

// Rates of the SHA3 sizes, for callers that overwrite input_block_bytes.
constexpr uint32_t SHA3_224_RATE = 144;
constexpr uint32_t SHA3_256_RATE = 136;
constexpr uint32_t SHA3_384_RATE = 104;
constexpr uint32_t SHA3_512_RATE = 72;

// A CRC-32 lookup table (1 KiB).
struct Crc32Table {
    uint32_t entry[256];
};

// ---- 64-byte-block digests --------------------------------------------------

void digest_md5_init(DigestCtx64 *ctx);
void digest_sha1_init(DigestCtx64 *ctx);
void digest_sha256_init(DigestCtx64 *ctx);
void digest_update_block64(DigestCtx64 *ctx, const void *data, size_t length);
// Writes 16 bytes; returns 16.
unsigned digest_md5_final(DigestCtx64 *ctx, void *output);
// Writes 20 bytes for a SHA-1 context, 32 for SHA-256; returns the count.
unsigned digest_sha1_sha256_final(DigestCtx64 *ctx, void *output);

void digest_md5_block(DigestCtx64 *ctx, const uint8_t *block);
void digest_sha1_block(DigestCtx64 *ctx, const uint8_t *block);
void digest_sha256_block(DigestCtx64 *ctx, const uint8_t *block);

// ---- SHA-512 ----------------------------------------------------------------

void digest_sha512_init(DigestCtx128 *ctx);
void digest_sha512_update(DigestCtx128 *ctx, const void *data, size_t length);
// Writes 64 bytes; returns 64.
unsigned digest_sha512_final(DigestCtx128 *ctx, void *output);
void digest_sha512_block(DigestCtx128 *ctx, const uint8_t *block);

// ---- SHA3 -------------------------------------------------------------------

// Zeroes the context and sets the rate for SHA3-512.
void digest_sha3_init(DigestCtxKeccak *ctx);
void digest_sha3_update(DigestCtxKeccak *ctx, const void *data, size_t length);
// Pads and writes the first 64 bytes of the state (the caller keeps as
// many as its digest size needs); returns 64.
unsigned digest_sha3_final(DigestCtxKeccak *ctx, void *output);
void digest_keccak_permute(DigestCtxKeccak *ctx);

// ---- CRC-32 -----------------------------------------------------------------

// Fills table (a new heap table when NULL; dies "out of memory") with the
// reflected form (polynomial 0xEDB88320, gzip, zip, xz...) or, when
// msb_first is set, the MSB-first form (polynomial 0x04C11DB7, bzip2).
Crc32Table *digest_crc32_table_build(Crc32Table *table, int msb_first);
Crc32Table *digest_crc32_table_new();
// Also stored in g_crc32_table, which the archive decoders read.
Crc32Table *digest_crc32_table_new_shared();
extern Crc32Table *g_crc32_table;

// Table walks.  Neither inverts: callers start from 0xffffffff and
// complement the result where their format asks for it.
uint32_t digest_crc32_update_lsb(uint32_t crc, const void *data, size_t length,
                                 const Crc32Table *table);
uint32_t digest_crc32_update_msb(uint32_t crc, const void *data, size_t length,
                                 const Crc32Table *table);
