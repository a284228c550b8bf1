// Volume identification: recognising the file system, swap area or
// container on a block device and reading its label and UUID, and the
// process-wide cache of every identified device under /dev that serves
// "LABEL=" and "UUID=" names (mount, swapon, swapoff, findfs).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// BLKGETSIZE64: _IOR(0x12, 114, size_t), so its number follows the size
// of size_t on the build machine (the kernel writes 64 bits either way).
constexpr unsigned long BLK_REQ_GETSIZE64 =
    (2UL << 30) | (static_cast<unsigned long>(sizeof(size_t)) << 16) | (0x12UL << 8) | 114UL;
#if defined(__arm__)
static_assert(BLK_REQ_GETSIZE64 == 0x80041272UL, "BLKGETSIZE64 on 32-bit ARM");
#endif

constexpr size_t VOLUME_SMALL_BUFFER = 0x11000;
constexpr size_t VOLUME_LARGE_LIMIT = 0x10000;
constexpr size_t VOLUME_LABEL_SIZE = 65;
constexpr size_t VOLUME_UUID_SIZE = 37;

struct VolumeProbe {
    int fd;
    bool error;              // a read inside the first 64 KiB failed
    size_t small_length;     // loaded bytes of the small buffer (from offset 0)
    size_t large_length;
    uint8_t *small;
    uint8_t *large;
    uint64_t large_offset;
    char label[VOLUME_LABEL_SIZE];
    char uuid[VOLUME_UUID_SIZE];
};

enum VolumeUuidFormat {
    UUID_SERIAL4,   // "%02X%02X-%02X%02X", bytes 3..0
    UUID_SERIAL8,   // 16 upper-case digits, bytes 7..0
    UUID_BYTES16,   // the usual 8-4-4-4-12 form, bytes in order
    UUID_TEXT36,    // 36 characters copied as they are
};

struct VolumeCacheEntry {
    VolumeCacheEntry *next;
    char *device;
    char *label;
    char *uuid;
};

const uint8_t *volume_read(VolumeProbe *probe, uint64_t offset, size_t length);
void volume_set_label(VolumeProbe *probe, const void *bytes, size_t length);
void volume_set_label_utf16(VolumeProbe *probe, const void *bytes, bool big_endian,
                            size_t byte_count);
void volume_set_uuid(VolumeProbe *probe, const void *bytes, VolumeUuidFormat format);
// Frees the buffers (the probe stays usable).
void volume_release_buffers(VolumeProbe *probe);
// 0 when a type was recognised, else a negative value.
int volume_probe(VolumeProbe *probe, uint64_t device_size);

// Builds the cache on the first call with build set; the first entry.
VolumeCacheEntry *volume_cache(int build);
void volume_cache_add_device(const char *path, const struct stat *st);
char *volume_find_by_label(const char *label);
char *volume_find_by_uuid(const char *uuid);
// 1 when *spec began with "UUID=" or "LABEL=" (*spec then points to a new
// heap copy of the device's path when one was found), else 0.
int volume_resolve_spec(char **spec);
