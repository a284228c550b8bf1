// Table-driven CRC-32 (gzip, xz) and CRC-64 (xz, ECMA-182 reflected)
// working eight bytes at a step, for the decoders' hot paths.
#include <bit>
#include <cstring>

#include "unpack.h"

namespace {

template <typename T>
struct CrcTables {
    T table[8][256];
};

template <typename T>
void build(CrcTables<T> *t, T polynomial)
{
    for (unsigned i = 0; i < 256; i++) {
        T c = T(i);
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
        t->table[0][i] = c;
    }
    for (unsigned i = 0; i < 256; i++)
        for (unsigned k = 1; k < 8; k++)
            t->table[k][i] = (t->table[k - 1][i] >> 8) ^ t->table[0][t->table[k - 1][i] & 0xff];
}

CrcTables<uint32_t> crc32_tables;
CrcTables<uint64_t> crc64_tables;
bool crc32_ready, crc64_ready;

// One load, not eight byte loads and shifts (which the compiler leaves as
// a loop of its own).
uint64_t load_le64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

// Eight bytes per step: the register xor the next eight bytes, each byte
// looked up in the table for its distance from the end.
template <typename T>
T slice8_update(const CrcTables<T> &tables, T crc, const uint8_t *p, size_t length)
{
    const auto &t = tables.table;
    while (length >= 8) {
        const uint64_t v = load_le64(p) ^ crc;
        crc = t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^
              t[4][(v >> 24) & 0xff] ^ t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^
              t[1][(v >> 48) & 0xff] ^ t[0][v >> 56];
        p += 8;
        length -= 8;
    }
    while (length--)
        crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

}  // namespace

uint32_t unpack_crc32_update(uint32_t crc, const void *data, size_t length)
{
    if (!crc32_ready) {
        build<uint32_t>(&crc32_tables, 0xedb88320u);
        crc32_ready = true;
    }
    return slice8_update(crc32_tables, crc, static_cast<const uint8_t *>(data), length);
}

uint64_t unpack_crc64_update(uint64_t crc, const void *data, size_t length)
{
    if (!crc64_ready) {
        build<uint64_t>(&crc64_tables, 0xc96c5795d7870f42ull);
        crc64_ready = true;
    }
    return slice8_update(crc64_tables, crc, static_cast<const uint8_t *>(data), length);
}
