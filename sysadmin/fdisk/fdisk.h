// What fdisk's files share: the kernel requests, the one state record of
// the editor and its partition slots, the type tables' row, the DOS entry
// fields, and the routines one label's file calls in another's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "messages.h"
#include "sysadmin/mkfs.h"

// Hidden: the editor is one program, so its shared records are reached
// directly rather than through the position-independent code's table.
namespace [[gnu::visibility("hidden")]] fdisk {

// ---- Kernel requests (numbers and record sizes of the build target) -------

struct FdiskGeometry {
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    unsigned long start;
};
constexpr unsigned long FD_REQ_HDIO_GETGEO = 0x0301;
constexpr unsigned long FD_REQ_BLKRRPART = 0x125F;
constexpr unsigned long FD_REQ_BLKGETSIZE = 0x1260;
constexpr unsigned long FD_REQ_BLKSSZGET = 0x1268;
// _IOR(0x12, 114, size_t): the size field is that of size_t, the result
// is always 64 bits.
constexpr unsigned long FD_REQ_BLKGETSIZE64 = (2ul << 30) | (sizeof(size_t) << 16) | (0x12u << 8) | 114;
#if defined(__arm__)
static_assert(FD_REQ_BLKGETSIZE64 == 0x80041272 && sizeof(FdiskGeometry) == 8 &&
                  sizeof(unsigned long) == 4,
              "32-bit ARM request layout");
#endif

constexpr int FD_DISK = 3;
constexpr unsigned FD_MAX_SLOTS = 60;

enum FdiskLabel { LABEL_DOS = 0, LABEL_SUN = 1, LABEL_SGI = 2, LABEL_AIX = 3, LABEL_OSF = 4 };

struct PartitionSlot {
    unsigned char *entry;       // the 16-byte table entry
    unsigned char *link;        // the entry leading to the next EBR
    uint32_t table_sector;      // absolute sector holding the entry
    unsigned char *sector;      // that sector's buffer
    uint8_t changed;
};

struct PartitionEditorState {
    char *input;
    char line[80];
    const char *disk;
    unsigned count;
    unsigned units;             // units per sector (1, or heads x sectors)
    unsigned sector_size;
    bool user_sector_size;
    unsigned sector_offset;
    unsigned heads, sectors, cylinders;
    int label;
    bool display_cylinders;
    bool possible_bsd;
    bool list_mode;
    bool dos_compat;
    bool listing;
    int ext_index;
    unsigned user_cylinders, user_heads, user_sectors;
    unsigned table_heads, table_sectors;
    unsigned kernel_heads, kernel_sectors;
    uint32_t ext_offset;
    uint32_t total;             // 512-byte sectors
    unsigned char label_sector[2048];
    PartitionSlot slots[FD_MAX_SLOTS];
};

extern PartitionEditorState *G;

// Thrown by the fail routine in list mode: back to the list loop.
struct FdiskListAbort {};

struct TypeRow {
    unsigned char code;
    const char *name;
};

struct TypeTable {
    const TypeRow *rows;
    unsigned count;
};

// ---- DOS entry fields -------------------------------------------------------

inline uint32_t entry_start(const unsigned char *e) { return disk_get_le32(e + 8); }
inline uint32_t entry_size(const unsigned char *e) { return disk_get_le32(e + 12); }
inline void entry_set_start(unsigned char *e, uint32_t v) { disk_put_le32(e + 8, v); }
inline void entry_set_size(unsigned char *e, uint32_t v) { disk_put_le32(e + 12, v); }
inline bool type_is_extended(unsigned t) { return (t & 0x7f) == 5 || t == 0x0f; }

bool dos_entry_is_empty(const unsigned char *e);
bool dos_sector_has_signature(const unsigned char *sector);
void dos_clear_entry(unsigned char *e);

// ---- The frame (frame.cpp) ----------------------------------------------------

void fdisk_release_device();
[[noreturn]] void fdisk_fail(const char *format);
[[noreturn]] inline void fdisk_exit(int code) { msg_flush_stdout_exit(code); }
void fdisk_seek_sector(uint64_t sector);
void fdisk_write_sector(uint64_t sector, const unsigned char *buffer);
void fdisk_write_block512(uint64_t block, const unsigned char *buffer);
int fdisk_read_line(const char *prompt);
int fdisk_read_nonempty_line(const char *prompt);
uint32_t fdisk_read_number(uint32_t low, uint32_t dflt, uint32_t high, uint32_t base, const char *text);
const char *unit_word();
TypeTable fdisk_type_table_current();
const char *fdisk_type_name(unsigned code);
void fdisk_list_types(const TypeTable &t);
unsigned fdisk_ask_type_code(const TypeTable &t);
unsigned fdisk_ask_partition_number(bool warn, unsigned count);
int fdisk_pick_existing_partition(bool warn, unsigned count);
int fdisk_pick_free_primary();
void fdisk_update_units();
void fdisk_toggle_units();
void fdisk_warn_large_cylinders();
int fdisk_warn_unknown_geometry();
void fdisk_print_disk_summary();
void fdisk_dump_sector(const unsigned char *buffer, unsigned size = 0);
const char *fdisk_partition_name(const char *device, unsigned number, unsigned width);
void fdisk_read_geometry();
void slots_setup_primaries(uint8_t changed);
unsigned char *new_sector_buffer();
int fdisk_open_and_detect(int mode);

// ---- DOS table (dos.cpp) ------------------------------------------------------

void dos_read_chain();
void dos_create_empty_table();
void dos_list_table();
void dos_list_raw(bool links);
void dos_verify();
void dos_new_partition();
void dos_delete_partition(unsigned i);
void dos_fix_order();
void dos_move_data_start();
void dos_write_table();

// ---- BSD disklabel (bsd.cpp) --------------------------------------------------

struct BsdState {
    unsigned char *area;        // boot area, then the working label
    int slot;                   // DOS slot holding the label, -1: whole disk
    unsigned char *dos_entry;
};
extern BsdState g_bsd;

void bsd_print_label(bool full);
bool bsd_detect_whole_disk();
void bsd_menu();

// ---- Sun disk label (sun.cpp) -------------------------------------------------

bool sun_slot_in_use(unsigned i);
int sun_detect();
void sun_toggle_flag(unsigned i, unsigned bit);
void sun_verify();
void sun_create_label();
void sun_list_table(bool expert);
void sun_new_partition();
int sun_pick_existing();
void sun_delete_partition(unsigned i);
void sun_change_type();
void sun_write_table();
// The Sun label's own expert commands; false for the shared ones.
bool sun_expert_command(int c);

// ---- SGI volume header (sgi.cpp) ----------------------------------------------

constexpr size_t SGI_BOOT_PART = 4, SGI_SWAP_PART = 6;
constexpr unsigned SGI_SLOTS = 16;

inline unsigned char *sgi() { return G->label_sector; }
void sgi_put16(unsigned char *p, uint32_t v);
bool sgi_slot_in_use(unsigned i);
int sgi_detect();
int sgi_verify(bool report);
void sgi_set_partition(unsigned i, uint32_t first, uint32_t blocks, unsigned type);
void sgi_create_label();
void sgi_list_table(bool expert);
void sgi_new_partition();
void sgi_change_type();
void sgi_edit_bootfile();
void sgi_set_sgilabel_entry();
void sgi_write_table();

// ---- Commands shared by the menus (commands.cpp) --------------------------------

void fdisk_reread_table(bool exit_after);
void fdisk_write_table();

}  // namespace fdisk
