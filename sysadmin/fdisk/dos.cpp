// fdisk's DOS (MBR) partition table: slots 0-3 are the primary entries of
// sector 0, slots 4 onward the logical partitions, one per extended boot
// record (EBR) of the chain inside the primary extended partition.  Every
// change stays in memory until "w" writes the changed table sectors.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "fdio.h"
#include "lineedit.h"
#include "messages.h"
#include "sysadmin/mkfs.h"
#include "numbers.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

#include "fdisk.h"

namespace fdisk {

// Empty means all 16 bytes are zero, which is stricter than a zero type byte. An entry with type 0
// but a leftover start or size is not empty here, while dos_add_partition looks at the type byte
// alone and would treat it as free.
bool dos_entry_is_empty(const unsigned char *e)
{
    for (int i = 0; i < 16; i++)
        if (e[i])
            return false;
    return true;
}

// The offsets are fixed within the first 512 bytes and do not move when G->sector_size is larger.
bool dos_sector_has_signature(const unsigned char *sector)
{
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

// A null pointer is accepted and ignored, because a primary slot's link can be null.
void dos_clear_entry(unsigned char *e)
{
    if (e)
        memset(e, 0, 16);
}

void dos_set_start(unsigned char *e, uint32_t start) { entry_set_start(e, start); }

// ---- DOS table -------------------------------------------------------------

void dos_set_chs(unsigned char *e, uint32_t first, uint32_t last)
{
    const uint64_t per_cyl = uint64_t(G->heads) * G->sectors;
    // Byte 0 is the head. Byte 1 holds the 1-based sector in its low six bits and cylinder bits
    // 8-9 in its top two, and byte 2 the low eight cylinder bits. With 255 heads and 63 sectors,
    // sector 2048 gives cylinder 0, head 32, sector 33, stored as 32, 33, 0.
    auto encode = [&](unsigned char *at, uint64_t s) {
        // Unknown geometry would mean dividing by zero below, so the field is zeroed instead.
        if (!per_cyl) {
            at[0] = at[1] = at[2] = 0;
            return;
        }
        // Ten bits hold cylinders up to 1023. In DOS-compatible mode anything beyond is pinned to
        // the last sector of cylinder 1023; otherwise only the low ten bits of the cylinder
        // survive.
        if (G->dos_compat && s / per_cyl >= 1024)
            s = per_cyl * 1024 - 1;
        const uint64_t cyl = s / G->sectors / G->heads;
        at[0] = static_cast<unsigned char>((s / G->sectors) % G->heads);
        at[1] = static_cast<unsigned char>((s % G->sectors + 1) | ((cyl >> 2) & 0xC0));
        at[2] = static_cast<unsigned char>(cyl & 0xFF);
    };
    encode(e + 1, first);
    encode(e + 5, last);
}

// Writes one entry of slot n from absolute, inclusive sector bounds, either its data entry or its
// link to the next EBR. Nothing is range-checked, so first must not exceed last and must not lie
// below the base.
void dos_set_partition(unsigned n, bool link, uint32_t first, uint32_t last, unsigned type)
{
    PartitionSlot &p = G->slots[n];
    unsigned char *e = link ? p.link : p.entry;
    // The two kinds of entry count from different origins: a link from the start of the whole
    // extended partition, a data entry from the table sector that holds it. With the extended
    // partition at 2048, a link to an EBR at 12288 stores 10240.
    const uint32_t base = link ? G->ext_offset : p.table_sector;
    // Rewriting an entry also drops its active flag.
    e[0] = 0;
    e[4] = static_cast<unsigned char>(type);
    entry_set_start(e, first - base);
    entry_set_size(e, last - first + 1);
    dos_set_chs(e, first, last);
    p.changed = 1;
}

// Gives absolute, inclusive bounds for every slot. Both arrays need room for G->count elements.
void dos_collect_ranges(uint32_t *firsts, uint32_t *lasts)
{
    for (unsigned i = 0; i < G->count; i++) {
        const PartitionSlot &p = G->slots[i];
        const unsigned char *e = p.entry;
        if (dos_entry_is_empty(e) || type_is_extended(e[4])) {
            // The inverted range 0xFFFFFFFF..0 contains no sector, so overlap and free-space tests
            // pass over the slot without a special case. Extended partitions get it too, since
            // their space is shared with the logicals; callers that need it as occupied put the
            // range back themselves.
            firsts[i] = 0xFFFFFFFFu;
            lasts[i] = 0;
        } else {
            firsts[i] = p.table_sector + entry_start(e);
            lasts[i] = firsts[i] + entry_size(e) - 1;
        }
    }
}

namespace {

uint32_t abs_start(unsigned i)
{
    return G->slots[i].table_sector + entry_start(G->slots[i].entry);
}

}  // namespace

// Returns the first slot that starts before its nearest non-empty predecessor, and stores that
// predecessor through previous. 0 can mean "in order" because slot 0 has no predecessor and is
// never reported; previous is then left untouched.
unsigned dos_first_unordered(unsigned *previous)
{
    uint32_t last_start = 0;
    int last_index = -1;
    for (unsigned i = 0; i < G->count; i++) {
        // Primaries and logicals are ordered separately, as a logical may well start before a
        // primary that follows the extended partition.
        if (i == 4) {
            last_start = 0;
            last_index = -1;
        }
        const unsigned char *e = G->slots[i].entry;
        if (dos_entry_is_empty(e))
            continue;
        const uint32_t s = abs_start(i);
        if (last_index >= 0 && s < last_start) {
            if (previous)
                *previous = unsigned(last_index);
            return i;
        }
        last_start = s;
        last_index = int(i);
    }
    return 0;
}

void dos_delete_partition(unsigned i);

// Appends one slot per EBR to the four primaries, then drops empty logicals and checks signatures.
// It relies on G->count being 4 and G->ext_offset being 0 at the start.
void dos_read_chain()
{
    for (unsigned i = 0; i < 4; i++) {
        unsigned char *pe = G->slots[i].entry;
        if (!type_is_extended(pe[4]))
            continue;
        // A count other than 4 shows that an earlier extended entry has already supplied a chain;
        // only one chain is kept.
        if (G->count != 4) {
            printf("Ignoring extra extended partition %u\n", i + 1);
            continue;
        }
        G->ext_index = int(i);
        G->slots[i].link = pe;
        if (!entry_start(pe)) {
            puts("Bad offset in primary extended partition");
            continue;
        }
        unsigned char *link = pe;
        while (type_is_extended(link[4])) {
            // This bound also ends the walk when a damaged chain links back to one of its own
            // earlier tables.
            if (G->count >= FD_MAX_SLOTS) {
                // The chain goes on beyond what the editor holds; the
                // last table's link stays as it is on disk.
                printf("Warning: deleting partitions after %u\n", G->count);
                break;
            }
            PartitionSlot &p = G->slots[G->count];
            // On the first pass ext_offset is still 0 and the primary entry's start is absolute,
            // so the sum is right for both cases. With an extended partition at 2048, the first
            // EBR is read from 2048, and a link start of 10240 then leads to 12288.
            p.table_sector = G->ext_offset + entry_start(link);
            if (!G->ext_offset)
                G->ext_offset = p.table_sector;
            p.sector = new_sector_buffer();
            p.changed = 0;
            fdisk_seek_sector(p.table_sector);
            if (fd_read_all(FD_DISK, p.sector, G->sector_size) != ssize_t(G->sector_size))
                fdisk_fail("can't read '%s'");
            p.entry = p.link = nullptr;
            // Neither the position nor the order of link and data entry is taken for granted: all
            // four entries are looked at, zero-sized ones are skipped, and the first of each kind
            // wins.
            for (int k = 0; k < 4; k++) {
                unsigned char *e = p.sector + 446 + 16 * k;
                if (!entry_size(e))
                    continue;
                if (type_is_extended(e[4])) {
                    if (p.link)
                        printf("Warning: extra link pointer in partition table %u\n", G->count + 1);
                    else
                        p.link = e;
                } else if (e[4]) {
                    if (p.entry)
                        printf("Warning: ignoring extra data in partition table %u\n", G->count + 1);
                    else
                        p.entry = e;
                }
            }
            // Whatever was not found is pointed at an entry among the first two that the other
            // pointer does not use, so both pointers are set and distinct. In an EBR without
            // usable entries the data entry becomes the first and the link the second.
            unsigned char *first = p.sector + 446, *second = p.sector + 462;
            if (!p.entry)
                p.entry = p.link == first ? second : first;
            if (!p.link)
                p.link = p.entry == first ? second : first;
            G->count++;
            link = p.link;
        }
    }
    // Empty logical partitions are dropped, except a lone empty one.
    for (;;) {
        // The scan restarts at slot 4 after every deletion because dos_delete_partition moves
        // later slots down.
        unsigned i = 4;
        for (; i < G->count; i++)
            if (!entry_size(G->slots[i].entry))
                break;
        if (i >= G->count)
            break;
        // Deleting a lone logical clears its entry but keeps the slot, so without this exit the
        // loop would find the same empty slot forever.
        if (G->count == 5 && G->slots[i].entry[4] == 0)
            break;
        printf("Omitting empty partition (%u)\n", i + 1);
        dos_delete_partition(i);
    }
    // Slot 3 stands for the primary table here, as it does in dos_write_table; from slot 4 on each
    // slot has a sector of its own.
    for (unsigned i = 3; i < G->count; i++) {
        PartitionSlot &p = G->slots[i];
        if (!dos_sector_has_signature(p.sector)) {
            printf("Warning: invalid flag 0x%02x,0x%02x of partition table %u will be corrected by w(rite)\n",
                   p.sector[510], p.sector[511], i + 1);
            p.changed = 1;
        }
    }
}

// Replaces the label in memory with an empty DOS table and resets the extended partition state to
// "none".
void dos_create_empty_table()
{
    printf("Building a new %s. Changes will remain in memory only,\nuntil you decide to write them. "
           "After that the previous content\nwon't be recoverable.\n\n",
           "DOS disklabel");
    if (G->label == LABEL_SGI)
        memset(G->label_sector, 0, 512);
    G->count = 4;
    G->label = LABEL_DOS;
    G->possible_bsd = false;
    // The four entries fill bytes 446 to 509. Boot code before them is kept, unless the old label
    // was SGI, in which case the whole 512 bytes were cleared above.
    memset(G->label_sector + 446, 0, 64);
    G->ext_offset = 0;
    G->ext_index = -1;
    G->label_sector[510] = 0x55;
    G->label_sector[511] = 0xAA;
    slots_setup_primaries(0);
    // One flagged primary is enough, since dos_write_table passes the flag on to slot 3.
    G->slots[0].changed = 1;
}

// Undoes the packing of dos_set_chs: bytes 32, 33, 0 print as "0,32,33". The longest possible
// text, "1023,255,63", needs 12 bytes with its terminator.
void dos_chs_text(char *out, const unsigned char *at)
{
    const unsigned cyl = at[2] | ((at[1] & 0xC0u) << 2);
    sprintf(out, "%u,%u,%u", cyl, at[0], at[1] & 0x3Fu);
}

namespace {

// Divides by G->heads and G->sectors without a test, so callers must make sure that neither is
// zero.
void chs_of(uint32_t s, unsigned *c, unsigned *h, unsigned *sec)
{
    *c = s / (G->heads * G->sectors);
    *h = (s / G->sectors) % G->heads;
    *sec = s % G->sectors + 1;
}

void chs_stored(const unsigned char *at, unsigned *c, unsigned *h, unsigned *s)
{
    *c = at[2] | ((at[1] & 0xC0u) << 2);
    *h = at[0];
    *s = at[1] & 0x3Fu;
}

}  // namespace

// Compares the stored CHS values with those worked out from the LBA fields and prints any
// difference; nothing is corrected.
void dos_check_chs(const unsigned char *e, unsigned i)
{
    // Logical partitions are not checked, nor are disks beyond 1024 cylinders, whose higher
    // cylinder numbers do not fit the ten stored bits.
    if (i >= 4 || !G->heads || !G->sectors || !G->cylinders || G->cylinders > 1024)
        return;
    const uint32_t first = abs_start(i);
    const uint32_t last = first + entry_size(e) - 1;
    unsigned lc, lh, ls, pc, ph, ps;
    chs_of(first, &lc, &lh, &ls);
    chs_stored(e + 1, &pc, &ph, &ps);
    if (lc != pc || lh != ph || ls != ps) {
        printf("Partition %u has different physical/logical start (non-Linux?):\n", i + 1);
        printf("     phys=(%u,%u,%u) ", pc, ph, ps);
        printf("logical=(%u,%u,%u)\n", lc, lh, ls);
    }
    chs_of(last, &lc, &lh, &ls);
    chs_stored(e + 5, &pc, &ph, &ps);
    if (lc != pc || lh != ph || ls != ps) {
        printf("Partition %u has different physical/logical end:\n", i + 1);
        printf("     phys=(%u,%u,%u) ", pc, ph, ps);
        printf("logical=(%u,%u,%u)\n", lc, lh, ls);
    }
}

void dos_list_table()
{
    fdisk_print_disk_summary();
    // The column grows by one for a disk name ending in a digit, since such names usually get a
    // "p" before the partition number.
    size_t w = strlen(G->disk);
    if (w && isdigit(static_cast<unsigned char>(G->disk[w - 1])))
        w++;
    if (w < 7)
        w = 7;
    printf("%-*s Boot StartCHS    EndCHS        StartLBA     EndLBA    Sectors  Size Id Type\n",
           int(w - 1), "Device");
    for (unsigned i = 0; i < G->count; i++) {
        const PartitionSlot &p = G->slots[i];
        const unsigned char *e = p.entry;
        if (dos_entry_is_empty(e))
            continue;
        char boot[4], start_chs[16], end_chs[16], size[6];
        // 0x80 marks an active entry and 0 an inactive one; any other value is unusual and is
        // shown in hex.
        if (e[0] == 0x80)
            strcpy(boot, "* ");
        else if (e[0] == 0)
            strcpy(boot, "  ");
        else
            sprintf(boot, "%02x", e[0]);
        dos_chs_text(start_chs, e + 1);
        dos_chs_text(end_chs, e + 5);
        const uint32_t first = p.table_sector + entry_start(e);
        const uint32_t n = entry_size(e);
        // A zero-sized entry is shown ending where it starts, as first + n - 1 would land one
        // sector too low.
        const uint32_t last = n ? first + n - 1 : first;
        *num_format_scaled_5col(uint64_t(n) * G->sector_size, size, " KMGTPEZY") = '\0';
        printf("%s%s %-11s %-11s %10u %10u %10u %s %2x %s\n",
               fdisk_partition_name(G->disk, i + 1, unsigned(w + 2)), boot, start_chs, end_chs, first,
               last, n, size, e[4], fdisk_type_name(e[4]));
        dos_check_chs(e, i);
    }
    if (dos_first_unordered(nullptr))
        printf("\nPartition table entries are not in disk order\n");
}

// Prints the fields as stored, so starts are relative to the entry's own base and not absolute as
// in dos_list_table.
void dos_list_raw(bool links)
{
    printf("\nDisk %s: %u heads, %u sectors, %u cylinders\n\n", G->disk, G->heads, G->sectors,
           G->cylinders);
    puts("Nr AF  Hd Sec  Cyl  Hd Sec  Cyl      Start       Size ID");
    for (unsigned i = 0; i < G->count; i++) {
        const unsigned char *e = links ? G->slots[i].link : G->slots[i].entry;
        // A primary slot without a chain has no link entry to show.
        if (!e)
            continue;
        unsigned sc, sh, ss, ec, eh, es;
        chs_stored(e + 1, &sc, &sh, &ss);
        chs_stored(e + 5, &ec, &eh, &es);
        printf("%2u %02x%4u%4u%5u%4u%4u%5u%11u%11u %02x\n", i + 1, e[0], sh, ss, sc, eh, es, ec,
               entry_start(e), entry_size(e), e[4]);
        if (e[4])
            dos_check_chs(e, i);
    }
}

// Reports inconsistencies without changing the table. It counts used sectors along the way and
// compares the sum with the size given by the CHS geometry.
void dos_verify()
{
    if (fdisk_warn_unknown_geometry())
        return;
    uint32_t firsts[FD_MAX_SLOTS], lasts[FD_MAX_SLOTS];
    dos_collect_ranges(firsts, lasts);
    // Starts at 1 to account for sector 0, which holds the primary table.
    uint64_t total = 1;
    for (unsigned i = 0; i < G->count; i++) {
        const PartitionSlot &p = G->slots[i];
        const unsigned char *e = p.entry;
        if (!e[4] || type_is_extended(e[4]))
            continue;
        const unsigned n = i + 1;
        dos_check_chs(e, i);
        if (p.table_sector + entry_start(e) < firsts[i])
            printf("Warning: bad start-of-data in partition %u\n", n);
        unsigned ec, eh, es;
        chs_stored(e + 5, &ec, &eh, &es);
        // Stored sector numbers begin at 1, so this is one more than the LBA. With 63 sectors per
        // track, 0/32/33 gives 32 * 63 + 33 = 2049 for LBA 2048, hence the "- 1" in the comparison
        // with lasts[i].
        const uint64_t chs_sector = (uint64_t(ec) * G->heads + eh) * G->sectors + es;
        if (chs_sector == 0 || (ec == 0 && eh == 0 && es == 0))
            printf("Partition %u contains sector 0\n", n);
        if (eh >= G->heads)
            printf("Partition %u: head %u greater than maximum %u\n", n, eh + 1, G->heads);
        if (es == 0 || es - 1 >= G->sectors)
            printf("Partition %u: sector %u greater than maximum %u\n", n, e[6], G->sectors);
        if (ec >= G->cylinders)
            printf("Partition %u: cylinder %u greater than maximum %u\n", n, ec + 1, G->cylinders);
        if (G->cylinders <= 1024 && lasts[i] != chs_sector - 1)
            printf("Partition %u: previous sectors %u disagrees with total %u\n", n, lasts[i],
                   static_cast<uint32_t>(chs_sector - 1));
        total += uint64_t(lasts[i]) - firsts[i] + 1;
        for (unsigned j = 0; j < i; j++) {
            if ((firsts[j] <= firsts[i] && firsts[i] <= lasts[j]) ||
                (firsts[j] <= lasts[i] && lasts[i] <= lasts[j])) {
                printf("Warning: partition %u overlaps partition %u\n", j + 1, n);
                // The shared sectors were added once for each partition of the pair, so one copy
                // comes off. For 100-199 and 150-249, 200 were added and the 50 shared ones leave
                // 150.
                const uint32_t lo = firsts[i] > firsts[j] ? firsts[i] : firsts[j];
                const uint32_t hi = lasts[i] < lasts[j] ? lasts[i] : lasts[j];
                if (hi >= lo)
                    total -= uint64_t(hi) - lo + 1;
            }
        }
    }
    if (G->ext_index >= 0) {
        const unsigned char *xe = G->slots[G->ext_index].entry;
        // The extended entry's start needs no base added, because it sits in the primary table at
        // sector 0.
        const uint64_t ext_last = uint64_t(entry_start(xe)) + entry_size(xe) - 1;
        for (unsigned i = 4; i < G->count; i++) {
            // One sector for the EBR of each logical, which lies outside its data range.
            total++;
            if (G->slots[i].entry[4]) {
                if (firsts[i] < G->ext_offset || lasts[i] > ext_last)
                    printf("Logical partition %u not entirely in partition %u\n", i + 1, G->ext_index + 1);
            } else if (G->count > 5) {
                printf("Warning: partition %u is empty\n", i + 1);
            }
        }
    }
    const uint64_t chs_size = uint64_t(G->heads) * G->sectors * G->cylinders;
    if (total > chs_size)
        printf("Total allocated sectors %u greater than CHS size %u\n", static_cast<uint32_t>(total),
               static_cast<uint32_t>(chs_size));
    else if (total != chs_size)
        printf("%u unallocated sectors\n", static_cast<uint32_t>(chs_size - total));
}

namespace {

// Moves a candidate start past table sectors and used ranges until it
// stays put.
uint32_t dos_scan_free(uint32_t candidate, const uint32_t *firsts, const uint32_t *lasts, uint32_t pad)
{
    // Slots are not sorted by sector, so stepping past one range can land in another that was
    // already tested. Passes repeat until one leaves the candidate alone.
    for (;;) {
        const uint32_t before = candidate;
        for (unsigned i = 0; i < G->count; i++) {
            if (candidate == G->slots[i].table_sector)
                candidate += G->sector_offset;
            // For logicals pad leaves room for the new EBR between the old partition and the new
            // data. With lasts[i] 4095 and pad 63 the candidate becomes 4159, and the EBR can go
            // to 4096.
            if (firsts[i] <= candidate && uint64_t(candidate) <= uint64_t(lasts[i]) + pad)
                candidate = lasts[i] + pad + 1;
        }
        if (candidate == before)
            return candidate;
    }
}

// Takes back the slot appended by dos_add_logical when no partition could be made. Slot 4 stays,
// because an extended partition keeps one logical slot even when empty.
void drop_new_logical(unsigned n)
{
    if (n > 4 && n == G->count - 1) {
        free(G->slots[n].sector);
        G->count--;
    }
}

}  // namespace

// Asks for start and end of a partition in slot n, then writes its entry. For a logical it also
// sets the EBR's place and links it from the previous EBR; for type 0x05 it sets up the first,
// empty logical slot.
void dos_add_partition(unsigned n, unsigned type)
{
    PartitionSlot &p = G->slots[n];
    if (p.entry[4]) {
        printf("Partition %u is already defined, delete it before re-adding\n", n + 1);
        return;
    }
    uint32_t firsts[FD_MAX_SLOTS], lasts[FD_MAX_SLOTS];
    dos_collect_ranges(firsts, lasts);
    const unsigned units = G->display_cylinders ? G->units : 1;
    uint32_t limit, base, pad;
    if (n < 4) {
        // Primaries may use the whole disk. The CHS size counts when working in cylinders or when
        // the real size is unknown, and it is capped because entries hold 32-bit sector numbers.
        const uint64_t chs = uint64_t(G->heads) * G->sectors * G->cylinders;
        const uint64_t all = G->display_cylinders || !G->total ? chs : G->total;
        limit = all ? static_cast<uint32_t>((all > 0xFFFFFFFFu ? 0xFFFFFFFFu : all) - 1) : 0;
        base = G->sector_offset;
        pad = 0;
        if (G->ext_index >= 0) {
            const unsigned char *xe = G->slots[G->ext_index].entry;
            // dos_collect_ranges left the extended partition out; for a new primary its whole span
            // is occupied.
            firsts[G->ext_index] = G->ext_offset;
            lasts[G->ext_index] = entry_start(xe) + entry_size(xe) - 1;
        }
    } else {
        const unsigned char *xe = G->slots[G->ext_index].entry;
        // Logicals must stay inside the extended partition and start behind its first table.
        limit = entry_start(xe) + entry_size(xe) - 1;
        base = G->ext_offset + G->sector_offset;
        pad = G->sector_offset;
    }
    // Used ranges are widened down to a cylinder boundary: with 16065 sectors per cylinder, a
    // start of 20000 becomes 16065. The marker for unused slots must stay as it is, since later
    // tests look for it.
    if (units > 1)
        for (unsigned i = 0; i < G->count; i++)
            if (firsts[i] != 0xFFFFFFFFu)
                firsts[i] -= firsts[i] % units;

    uint32_t candidate = dos_scan_free(base, firsts, lasts, pad);
    uint32_t start;
    char text[64];
    for (;;) {
        if (candidate > limit) {
            puts("No free sectors available");
            drop_new_logical(n);
            return;
        }
        snprintf(text, sizeof text, "First %s", unit_word());
        uint32_t answer;
        if (units > 1) {
            const uint32_t low = candidate / units + 1;
            answer = fdisk_read_number(low, low, limit / units + 1, 0, text);
            start = (answer - 1) * units;
            // The first cylinder can begin below the first free sector: if 63 is free and cylinder
            // 1 is chosen, the start would be 0 and is raised to 63.
            if (start < candidate)
                start = candidate;
        } else {
            answer = fdisk_read_number(candidate, candidate, limit, 0, text);
            start = answer;
        }
        if (start == candidate)
            break;
        const uint32_t moved = dos_scan_free(start, firsts, lasts, pad);
        // A shift of less than one unit stays within what was asked for and is taken silently. In
        // sector mode that means no shift at all; otherwise the prompt comes back with the next
        // free position.
        if (moved - start < units) {
            start = moved;
            break;
        }
        printf("Sector %u is already allocated\n", answer);
        candidate = moved;
    }
    if (start > limit) {
        puts("No free sectors available");
        drop_new_logical(n);
        return;
    }
    if (n >= 4) {
        // The primary extended entry leads to ext_offset, so the first logical's table has to sit
        // exactly there. Later tables go sector_offset sectors before their data.
        if (n == 4) {
            p.table_sector = G->ext_offset;
        } else {
            p.table_sector = start - G->sector_offset;
            // That place belongs to slot 4's table, so the new one moves up by one. With
            // ext_offset 2048 and an offset of 1, start 2049 would put the table on 2048; it goes
            // to 2049 and the data to 2050.
            if (p.table_sector == G->ext_offset) {
                p.table_sector++;
                if (G->sector_offset == 1)
                    start++;
            }
        }
    }
    // The end may reach at most the sector before the nearest table or used range beyond start.
    for (unsigned i = 0; i < G->count; i++) {
        const uint32_t ts = G->slots[i].table_sector;
        if (ts > start && ts - 1 < limit)
            limit = ts - 1;
        if (firsts[i] != 0xFFFFFFFFu && firsts[i] > start && firsts[i] - 1 < limit)
            limit = firsts[i] - 1;
    }
    if (limit < start) {
        puts("No free sectors available");
        drop_new_logical(n);
        return;
    }
    uint32_t last;
    // When start and limit fall in the same unit there is nothing to choose, so no question is
    // asked.
    if (start / units == limit / units) {
        last = limit;
    } else {
        snprintf(text, sizeof text, "Last %s or +size{,K,M,G,T}", unit_word());
        if (units > 1) {
            const uint32_t low = start / units + 1, high = limit / units + 1;
            const uint64_t answer = fdisk_read_number(low, high, high, low, text);
            // An end cylinder includes its last sector: with 16065 sectors per unit, answer 2 ends
            // at 32129. The product is 64 bits wide so that it cannot wrap before being cut to
            // limit.
            last = answer * units - 1 > limit ? limit : static_cast<uint32_t>(answer * units - 1);
        } else {
            last = fdisk_read_number(start, limit, limit, start, text);
        }
    }
    dos_set_partition(n, false, start, last, type);
    // The previous EBR's link must cover the new table as well as its data. Slot 4 needs none, as
    // the primary extended entry already leads to it.
    if (n > 4)
        dos_set_partition(n - 1, true, p.table_sector, last, 0x05);
    if (type == 0x05) {
        G->ext_index = int(n);
        p.link = p.entry;
        G->ext_offset = start;
        // A new extended partition gets an empty EBR in its first sector at once. dos_add_logical
        // later fills this slot instead of appending another.
        PartitionSlot &l = G->slots[4];
        l.sector = new_sector_buffer();
        l.table_sector = start;
        l.entry = l.sector + 446;
        l.link = l.sector + 462;
        l.changed = 1;
        G->count = 5;
    }
}

// Callers must have checked that G->count is below FD_MAX_SLOTS, since no bound is tested here.
void dos_add_logical()
{
    // A lone, still empty slot 4 is reused. Otherwise a slot is appended, with a provisional table
    // sector of 0 that dos_add_partition replaces once the start is known.
    if (G->count > 5 || G->slots[4].entry[4]) {
        PartitionSlot &p = G->slots[G->count];
        p.sector = new_sector_buffer();
        p.entry = p.sector + 446;
        p.link = p.sector + 462;
        p.table_sector = 0;
        p.changed = 1;
        G->count++;
    }
    dos_add_partition(G->count - 1, 0x83);
}

void dos_new_partition()
{
    if (fdisk_warn_unknown_geometry())
        return;
    if (G->label == LABEL_AIX) {
        puts("Sorry - this fdisk cannot handle AIX disk labels.\nIf you want to add DOS-type partitions, "
             "create a new empty DOS partition\ntable first (use 'o'). This will destroy the present disk contents.");
        return;
    }
    // With no primary free, a logical is the only thing left to create, so the type question is
    // skipped.
    bool free_primary = false;
    for (unsigned i = 0; i < 4; i++)
        if (!G->slots[i].entry[4])
            free_primary = true;
    if (!free_primary) {
        if (G->count >= FD_MAX_SLOTS)
            puts("The maximum number of partitions has been created");
        else if (G->ext_index >= 0)
            dos_add_logical();
        else
            puts("You must delete some partition and add an extended partition first");
        return;
    }
    char prompt[96];
    // There is one extended partition at most, so "l" and "e" exclude each other, both in the
    // prompt and in the tests below.
    snprintf(prompt, sizeof prompt, "Partition type\n   p   primary partition (1-4)\n   %s\n",
             G->ext_index >= 0 ? "l   logical (5 or over)" : "e   extended");
    for (;;) {
        const int c = tolower(fdisk_read_nonempty_line(prompt));
        if (c == 'p') {
            const int i = fdisk_pick_free_primary();
            if (i >= 0)
                dos_add_partition(unsigned(i), 0x83);
            return;
        }
        if (c == 'l' && G->ext_index >= 0) {
            if (G->count >= FD_MAX_SLOTS)
                puts("The maximum number of partitions has been created");
            else
                dos_add_logical();
            return;
        }
        if (c == 'e' && G->ext_index < 0) {
            const int i = fdisk_pick_free_primary();
            if (i >= 0)
                dos_add_partition(unsigned(i), 0x05);
            return;
        }
        printf("Invalid partition number for type '%c'\n", c);
    }
}

// Removes slot i. Deleting a logical normally moves later slots down by one, so indexes held by a
// caller go stale.
void dos_delete_partition(unsigned i)
{
    PartitionSlot &p = G->slots[i];
    p.changed = 1;
    if (i < 4) {
        if (type_is_extended(p.entry[4]) && int(i) == G->ext_index) {
            // The logicals live inside the extended partition and go with it, along with their
            // sector buffers.
            for (unsigned k = 4; k < G->count; k++)
                free(G->slots[k].sector);
            G->count = 4;
            p.link = nullptr;
            G->ext_offset = 0;
            G->ext_index = -1;
        }
        dos_clear_entry(p.entry);
        return;
    }
    if (i > 4) {
        PartitionSlot &prev = G->slots[i - 1];
        // The previous EBR takes over this one's link, which bypasses this EBR on disk. Links all
        // count from ext_offset, so start and size can be copied unchanged; an empty link makes
        // the previous EBR the end of the chain.
        if (dos_entry_is_empty(p.link)) {
            dos_clear_entry(prev.link);
        } else {
            entry_set_start(prev.link, entry_start(p.link));
            entry_set_size(prev.link, entry_size(p.link));
        }
        prev.changed = 1;
    } else if (G->count > 5) {
        // The chain must still begin at ext_offset, so the second EBR moves there and its data
        // start is rebased. With ext_offset 2048, a table at 12288 and start 63, the new start is
        // 10303, and the data stays at 12351.
        PartitionSlot &next = G->slots[5];
        entry_set_start(next.entry, entry_start(next.entry) + next.table_sector - G->ext_offset);
        next.table_sector = G->ext_offset;
        next.changed = 1;
    } else {
        // The only logical keeps its slot and buffer, so its EBR can be written empty and filled
        // again later.
        dos_clear_entry(p.entry);
        return;
    }
    free(p.sector);
    for (unsigned k = i; k + 1 < G->count; k++)
        G->slots[k] = G->slots[k + 1];
    G->count--;
}

// Sorts primaries first, then logicals. Data on disk is not moved; only its numbering changes.
void dos_fix_order()
{
    unsigned prev;
    if (!dos_first_unordered(&prev)) {
        printf("Ordering is already correct\n");
        return;
    }
    unsigned k;
    bool logicals = false;
    // Each round swaps one out-of-order pair and looks again. A result of 4 or more shows that the
    // primaries are in order by then.
    while ((k = dos_first_unordered(&prev)) != 0) {
        if (k >= 4) {
            logicals = true;
            break;
        }
        unsigned char tmp[16];
        memcpy(tmp, G->slots[k].entry, 16);
        memcpy(G->slots[k].entry, G->slots[prev].entry, 16);
        memcpy(G->slots[prev].entry, tmp, 16);
        G->slots[k].changed = G->slots[prev].changed = 1;
    }
    if (logicals) {
        // The EBRs in ascending sector order, then the data entries in
        // ascending order, each rebased to the EBR it now sits in.
        const unsigned n = G->count - 4;
        PartitionSlot *l = G->slots + 4;
        for (unsigned a = 1; a < n; a++)
            for (unsigned b = a; b > 0 && l[b].table_sector < l[b - 1].table_sector; b--) {
                const PartitionSlot t = l[b];
                l[b] = l[b - 1];
                l[b - 1] = t;
            }
        // Entries point into the sector buffers about to be rewritten, so all are copied out
        // first. Their absolute starts are noted now, because a stored start means nothing once
        // the entry sits in another EBR.
        unsigned char data[FD_MAX_SLOTS][16];
        uint32_t starts[FD_MAX_SLOTS];
        for (unsigned a = 0; a < n; a++) {
            memcpy(data[a], l[a].entry, 16);
            starts[a] = l[a].table_sector + entry_start(l[a].entry);
        }
        for (unsigned a = 1; a < n; a++)
            for (unsigned b = a; b > 0 && starts[b] < starts[b - 1]; b--) {
                unsigned char t[16];
                memcpy(t, data[b], 16);
                memcpy(data[b], data[b - 1], 16);
                memcpy(data[b - 1], t, 16);
                const uint32_t ts = starts[b];
                starts[b] = starts[b - 1];
                starts[b - 1] = ts;
            }
        for (unsigned a = 0; a < n; a++) {
            memcpy(l[a].entry, data[a], 16);
            // Data at absolute sector 5000 placed in an EBR at 3000 gets start 2000.
            entry_set_start(l[a].entry, starts[a] - l[a].table_sector);
        }
        // Linking needs a pass of its own, since each link's size depends on the final data entry
        // of the next slot. The last EBR gets an empty link to end the chain.
        for (unsigned a = 0; a < n; a++) {
            if (a + 1 < n)
                dos_set_partition(4 + a, true, l[a + 1].table_sector,
                                  starts[a + 1] + entry_size(l[a + 1].entry) - 1, 0x05);
            else
                dos_clear_entry(l[a].link);
            l[a].changed = 1;
        }
    }
    puts("Done");
}

// Moves the start within the partition while the end stays put. For 2048-4095, a new start of 2100
// leaves 1996 sectors.
void dos_move_data_start()
{
    const unsigned i = fdisk_ask_partition_number(false, G->count);
    PartitionSlot &p = G->slots[i];
    unsigned char *e = p.entry;
    if (!e[4] || !entry_size(e) || type_is_extended(e[4])) {
        printf("Partition %u has no data area\n", i + 1);
        return;
    }
    const uint32_t first = abs_start(i);
    const uint32_t last = first + entry_size(e) - 1;
    const uint32_t v = fdisk_read_number(first, first, last, first, "New beginning of data");
    if (v != first) {
        entry_set_start(e, v - p.table_sector);
        entry_set_size(e, last - v + 1);
        // Any answer other than y leaves the old CHS values, which then no longer match the new
        // start.
        const int c = fdisk_read_nonempty_line("Recalculate C/H/S values? (Y/N): ");
        if (c == 'y' || c == 'Y')
            dos_set_chs(e, v, last);
        p.changed = 1;
    }
}

// Writes each changed table sector once and clears its flag, so a second call writes nothing
// unless something changed in between.
void dos_write_table()
{
    // The four primaries share one sector, which is written through slot 3; without this step a
    // change in slots 0-2 alone would never reach the disk.
    for (unsigned i = 0; i < 3; i++)
        if (G->slots[i].changed)
            G->slots[3].changed = 1;
    for (unsigned i = 3; i < G->count; i++) {
        PartitionSlot &p = G->slots[i];
        if (!p.changed)
            continue;
        p.sector[510] = 0x55;
        p.sector[511] = 0xAA;
        fdisk_write_sector(p.table_sector, p.sector);
        p.changed = 0;
    }
}

}  // namespace fdisk
