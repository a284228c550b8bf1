// Shared by the file-system and swap-area makers.
#pragma once

// Opens a device node or image for formatting (open-or-die).  A block
// device is opened exclusively, so the kernel refuses one that is mounted
// or in use as swap.
int mkfs_open_target_or_die(const char *path, int flags);

#include <cstdint>

// Little-endian fields of on-disk records.
inline void disk_put_le16(unsigned char *at, uint32_t v)
{
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
}
inline void disk_put_le32(unsigned char *at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint32_t disk_get_le16(const unsigned char *at) { return at[0] | uint32_t(at[1]) << 8; }
inline uint32_t disk_get_le32(const unsigned char *at)
{
    return at[0] | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Big-endian fields (Sun and SGI disk labels).
inline void disk_put_be16(unsigned char *at, uint32_t v)
{
    at[0] = static_cast<unsigned char>(v >> 8);
    at[1] = static_cast<unsigned char>(v);
}
inline void disk_put_be32(unsigned char *at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
inline uint32_t disk_get_be16(const unsigned char *at) { return uint32_t(at[0]) << 8 | at[1]; }
inline uint32_t disk_get_be32(const unsigned char *at)
{
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}
