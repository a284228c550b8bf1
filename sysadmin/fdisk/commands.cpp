// fdisk's commands that the menus share (type, boot flag, units, verify,
// write and re-read), the main and expert menus, the listing of -l and the
// applet's entry.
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

// Flushes pending writes, then asks the kernel to reload the partition table. A failure is only a
// warning when exit_after is false; otherwise it becomes exit status 1. bsd_write_label() passes
// false so that its menu goes on.
void fdisk_reread_table(bool exit_after)
{
    sync();
    puts("Calling ioctl() to re-read partition table");
    // Pushes the message out before the one-second wait, since stdout may be buffered.
    fflush(stdout);
    sleep(1);
    const int r = ioctl(FD_DISK, FD_REQ_BLKRRPART);
    if (r != 0)
        msg_print_error_errno("WARNING: rereading partition table failed, kernel still uses old table");
    if (exit_after)
        fdisk_exit(r == 0 ? 0 : 1);
}

// Writes in the format of the current label, with DOS as the fallback, and then ends the program
// through fdisk_reread_table(true), so the w commands don't come back to their menus.
void fdisk_write_table()
{
    if (G->label == LABEL_SUN)
        sun_write_table();
    else if (G->label == LABEL_SGI)
        sgi_write_table();
    else
        dos_write_table();
    puts("The partition table has been altered.");
    fdisk_reread_table(true);
}

namespace {

// Changes the type byte directly in the entry and marks the slot as changed. The table on the disk
// stays as it is until the w command.
void change_type()
{
    const int i = fdisk_pick_existing_partition(false, G->count);
    if (i < 0)
        return;
    unsigned char *e = G->slots[i].entry;
    // A slot with type 0 but a nonzero size still counts as existing, so its type can be set.
    if (!e[4] && !entry_size(e)) {
        printf("Partition %u does not exist yet!\n", i + 1);
        return;
    }
    for (;;) {
        const unsigned code = fdisk_ask_type_code(fdisk_type_table_current());
        // Only advice: type 0 is still stored if it differs from the present one.
        if (code == 0)
            puts("Type 0 means free space to many systems\n(but not to Linux). Having partitions of\n"
                 "type 0 is probably unwise.");
        // An extended partition holds a chain of further tables rather than a filesystem, so
        // switching its type either way would lose or invent logical partitions.
        if (type_is_extended(code) != type_is_extended(e[4])) {
            puts("You cannot change a partition into an extended one or vice versa");
            return;
        }
        // Choosing the type already set leaves the slot unmarked.
        if (code != e[4]) {
            e[4] = static_cast<unsigned char>(code);
            printf("Changed system type of partition %u to %x (%s)\n", i + 1, code, fdisk_type_name(code));
            G->slots[i].changed = 1;
        }
        return;
    }
}

// Byte 0 of a DOS entry is the boot flag. Zero becomes 0x80 and any nonzero value goes back to 0.
// For an extended partition the warning is printed but the flag is set all the same.
void toggle_bootable()
{
    const unsigned i = fdisk_ask_partition_number(true, G->count);
    unsigned char *e = G->slots[i].entry;
    if (e[0] == 0) {
        e[0] = 0x80;
        if (type_is_extended(e[4]))
            printf("WARNING: Partition %u is an extended partition\n", i + 1);
    } else {
        e[0] = 0;
    }
    G->slots[i].changed = 1;
}

// The sector offset follows the flag: a whole track when it is set, for example 63 with 63 sectors
// per track, and a single sector when it is not.
void toggle_dos_compat()
{
    G->dos_compat = !G->dos_compat;
    if (G->dos_compat) {
        G->sector_offset = G->sectors;
        printf("DOS Compatibility flag is %sset\n", "");
    } else {
        G->sector_offset = 1;
        printf("DOS Compatibility flag is %sset\n", "not ");
    }
}

// The texts follow the label type: AIX offers only o, q and s, SGI has its own meanings for a, b
// and c, and Sun differs from DOS only in a, b and c. A command added to main_menu() needs its
// line in each text that applies.
void print_help()
{
    puts("Command Action");
    if (G->label == LABEL_AIX) {
        puts("o\tcreate a new empty DOS partition table\nq\tquit without saving changes\n"
             "s\tcreate a new empty Sun disklabel");
        return;
    }
    if (G->label == LABEL_SGI) {
        puts("a\tselect bootable partition\nb\tedit bootfile entry\nc\tselect sgi swap partition\n"
             "d\tdelete a partition\nl\tlist known partition types\nn\tadd a new partition\n"
             "o\tcreate a new empty DOS partition table\np\tprint the partition table\n"
             "q\tquit without saving changes\ns\tcreate a new empty Sun disklabel\n"
             "t\tchange a partition's system id\nu\tchange display/entry units\n"
             "v\tverify the partition table\nw\twrite table to disk and exit");
        return;
    }
    if (G->label == LABEL_SUN)
        puts("a\ttoggle a read only flag\nb\tedit bsd disklabel\nc\ttoggle the mountable flag");
    else
        puts("a\ttoggle a bootable flag\nb\tedit bsd disklabel\nc\ttoggle the dos compatibility flag");
    puts(
         "d\tdelete a partition\nl\tlist known partition types\nn\tadd a new partition\n"
         "o\tcreate a new empty DOS partition table\np\tprint the partition table\n"
         "q\tquit without saving changes\ns\tcreate a new empty Sun disklabel\n"
         "t\tchange a partition's system id\nu\tchange display/entry units\n"
         "v\tverify the partition table\nw\twrite table to disk and exit\n"
         "x\textra functionality (experts only)");
}

void print_expert_help()
{
    puts("Command Action");
    puts("b\tmove beginning of data in a partition\nc\tchange number of cylinders\n"
         "d\tprint the raw data in the partition table\ne\tlist extended partitions");
    if (G->label != LABEL_AIX)
        puts("f\tfix partition order");
    puts("g\tcreate an IRIX (SGI) partition table\nh\tchange number of heads\np\tprint the partition table\n"
         "q\tquit without saving changes\nr\treturn to main menu\n"
         "s\tchange number of sectors/track\nv\tverify the partition table\n"
         "w\twrite table to disk and exit");
}

// Labels without their own listing, including AIX, go to the DOS one. The OSF label is handled
// apart in fdisk_list_disk().
void list_table()
{
    if (G->label == LABEL_SUN)
        sun_list_table(false);
    else if (G->label == LABEL_SGI)
        sgi_list_table(false);
    else
        dos_list_table();
}

void verify_table()
{
    if (G->label == LABEL_SUN)
        sun_verify();
    else if (G->label == LABEL_SGI)
        sgi_verify(true);
    else
        dos_verify();
}

// Returns to the main menu only through r; q and w end the program.
void expert_menu()
{
    for (;;) {
        const int c = tolower(fdisk_read_nonempty_line("\nExpert command (m for help): "));
        // On a Sun label the Sun code sees the letter first, and a true result means it has dealt
        // with it. Otherwise the letter falls through to the common commands.
        if (G->label == LABEL_SUN && sun_expert_command(c))
            continue;
        switch (c) {
        case 'b':
            if (G->label == LABEL_DOS)
                dos_move_data_start();
            break;
        case 'c':
            // The answer is stored both as the current value and as the user's own setting; h and
            // s do the same for heads and sectors.
            G->cylinders = G->user_cylinders =
                fdisk_read_number(1, G->cylinders, 1048576, 0, "Number of cylinders");
            fdisk_warn_large_cylinders();
            break;
        case 'd':
            printf("Device: %s\n", G->disk);
            if (G->label == LABEL_SGI) {
                fdisk_dump_sector(G->label_sector, 512);
                break;
            }
            // The four primary entries share one sector, so starting at slot 3 dumps that sector
            // once, followed by one sector for each further slot. With 6 slots, slots 3, 4 and 5
            // are dumped.
            for (unsigned i = 3; i < G->count; i++)
                fdisk_dump_sector(G->slots[i].sector);
            break;
        case 'e':
            dos_list_raw(true);
            break;
        case 'f':
            if (G->label == LABEL_DOS)
                dos_fix_order();
            break;
        case 'g':
            sgi_create_label();
            break;
        case 'h':
            G->heads = G->user_heads = fdisk_read_number(1, G->heads, 256, 0, "Number of heads");
            fdisk_update_units();
            break;
        case 'p':
            if (G->label == LABEL_SGI)
                sgi_list_table(true);
            else
                dos_list_raw(false);
            break;
        case 'q':
            fdisk_exit(0);
        case 'r':
            return;
        case 's':
            // The limit is 63 because the sector number in a DOS entry has only six bits and
            // counts from 1.
            G->sectors = G->user_sectors = fdisk_read_number(1, G->sectors, 63, 0, "Number of sectors");
            // In DOS-compatible mode the offset is one track, so it must follow the new track
            // length.
            if (G->dos_compat) {
                G->sector_offset = G->sectors;
                puts("Warning: setting sector offset for DOS compatibility");
            }
            fdisk_update_units();
            break;
        case 'v':
            verify_table();
            break;
        case 'w':
            fdisk_write_table();
            break;
        default:
            print_expert_help();
        }
    }
}

// The a and c commands on SGI and Sun labels: an SGI label's boot (swap)
// partition, a Sun partition's flag.  False on the other labels.
bool sgi_or_sun_choice(size_t sgi_field, unsigned sun_flag)
{
    if (G->label == LABEL_SGI) {
        sgi_put16(sgi() + sgi_field, fdisk_ask_partition_number(false, SGI_SLOTS));
        G->slots[0].changed = 1;
        return true;
    }
    if (G->label == LABEL_SUN) {
        const int i = sun_pick_existing();
        if (i >= 0)
            sun_toggle_flag(unsigned(i), sun_flag);
        return true;
    }
    return false;
}

// Dispatches each letter by label type, with DOS as the usual fallback. It has no return path: the
// program ends through q, or through w after writing.
[[noreturn]] void main_menu()
{
    for (;;) {
        const int c = tolower(fdisk_read_nonempty_line("\nCommand (m for help): "));
        const bool aix = G->label == LABEL_AIX;
        const bool sun_label = G->label == LABEL_SUN;
        const bool sgi_label = G->label == LABEL_SGI;
        switch (c) {
        case 'a':
            if (aix)
                goto unknown;
            // The DOS action runs only if neither the SGI nor the Sun label took the command.
            if (!sgi_or_sun_choice(SGI_BOOT_PART, 0x01))
                toggle_bootable();
            break;
        case 'b':
            if (sgi_label)
                sgi_edit_bootfile();
            else
                bsd_menu();
            break;
        case 'c':
            if (aix)
                goto unknown;
            if (!sgi_or_sun_choice(SGI_SWAP_PART, 0x10))
                toggle_dos_compat();
            break;
        // The braces limit the constants below to this case; without them the jumps to later cases
        // would cross their initialization, which C++ forbids.
        case 'd': {
            // Refuses to delete while the geometry is unknown.
            if (fdisk_warn_unknown_geometry())
                break;
            if (sun_label) {
                const int i = sun_pick_existing();
                if (i >= 0)
                    sun_delete_partition(unsigned(i));
                break;
            }
            if (sgi_label) {
                const int i = fdisk_pick_existing_partition(false, SGI_SLOTS);
                if (i >= 0)
                    sgi_set_partition(unsigned(i), 0, 0, 0);
                break;
            }
            const int i = fdisk_pick_existing_partition(false, G->count);
            if (i >= 0)
                dos_delete_partition(unsigned(i));
            break;
        }
        case 'i':
            if (sgi_label)
                sgi_set_sgilabel_entry();
            else
                printf("%c: unknown command\n", c);
            fdisk_list_types(fdisk_type_table_current());
            break;
        case 'l':
            fdisk_list_types(fdisk_type_table_current());
            break;
        case 'm':
            print_help();
            break;
        case 'n':
            if (sun_label)
                sun_new_partition();
            else if (sgi_label)
                sgi_new_partition();
            else
                dos_new_partition();
            break;
        case 'o':
            dos_create_empty_table();
            break;
        case 'p':
            list_table();
            break;
        case 'q':
            fdisk_exit(0);
        case 's':
            sun_create_label();
            break;
        case 't':
            if (sun_label)
                sun_change_type();
            else if (sgi_label)
                sgi_change_type();
            else
                change_type();
            break;
        case 'u':
            fdisk_toggle_units();
            break;
        case 'v':
            verify_table();
            break;
        case 'w':
            fdisk_write_table();
            break;
        case 'x':
            // SGI labels never reach expert_menu() from here, since its commands are refused as a
            // whole.
            if (sgi_label) {
                printf("\n\tSorry, no experts menu for SGI partition tables available\n");
                break;
            }
            expert_menu();
            break;
        default:
        unknown:
            printf("%c: unknown command\n", c);
            print_help();
        }
    }
}

}  // namespace

// ---- Listing ---------------------------------------------------------------

void fdisk_list_disk(const char *device, bool given)
{
    G->disk = device;
    try {
        // Scanned IDE devices may be CD-ROM or tape drives. Skipping the 5 characters of "/dev/"
        // turns /dev/hda into /proc/ide/hda/media, whose text names the kind of medium.
        if (!given && strncmp(device, "/dev/hd", 7) == 0) {
            char path[128], media[16] = "";
            snprintf(path, sizeof path, "/proc/ide/%s/media", device + 5);
            FILE *f = fopen(path, "r");
            if (f) {
                if (!fgets(media, sizeof media, f))
                    media[0] = '\0';
                fclose(f);
                if (strncmp(media, "cdrom", 5) == 0 || strncmp(media, "tape", 4) == 0)
                    return;
            } else {
                struct stat st;
                // Without the /proc entry the permissions decide: a device file with no write bit
                // at all, such as mode 0444, is skipped.
                if (stat(device, &st) == 0 && !(st.st_mode & 0222))
                    return;
            }
        }
        const int r = fdisk_open_and_detect(1);
        // 1 means the device couldn't be opened, and errno must still hold the reason. In a scan
        // only missing permission is reported; other errors are passed over.
        if (r == 1) {
            if (given || errno == EACCES)
                msg_print_error_errno("can't open '%s'", device);
            return;
        }
        // A negative result means that no partition table was recognised; the disk summary is
        // printed even so.
        if (r < 0) {
            fdisk_print_disk_summary();
            if (G->label != LABEL_AIX)
                printf("Disk %s doesn't contain a valid partition table\n", device);
        } else if (G->label == LABEL_OSF) {
            fdisk_print_disk_summary();
            printf("\nBSD label for device: %s\n", device);
            g_bsd.slot = -1;
            g_bsd.dos_entry = nullptr;
            bsd_print_label(false);
        } else {
            list_table();
        }
        fdisk_release_device();
    } catch (const FdiskListAbort &) {
    }
}

// Goes through /proc/partitions and lists whole disks, leaving out the partitions that appear
// there as lines of their own.
void fdisk_list_all_disks()
{
    FILE *f = fopen("/proc/partitions", "r");
    if (!f)
        return;
    char line[256], name[128];
    unsigned a, b, c;
    while (fgets(line, sizeof line, f)) {
        // Needs three numbers and a name, so the heading and the blank line are dropped. A line
        // such as "8 0 488386584 sda" gives /dev/sda.
        if (sscanf(line, " %u %u %u %127[^\n ]", &a, &b, &c, name) != 4)
            continue;
        char *dev = str_format_alloc_or_die("/dev/%s", name);
        const int fd = open(dev, O_RDONLY);
        // A device that can't be opened is still passed on, so that fdisk_list_disk() decides
        // whether the error is worth a message.
        bool list = fd < 0;
        if (fd >= 0) {
            FdiskGeometry geo{};
            // A whole disk starts at sector 0, a partition further in. If the driver gives no
            // geometry, the name decides: sda is listed, while sda1 ends in a digit and is not.
            if (ioctl(fd, FD_REQ_HDIO_GETGEO, &geo) != 0)
                list = !isdigit(static_cast<unsigned char>(name[strlen(name) - 1]));
            else
                list = geo.start == 0;
            close(fd);
        }
        // A listed name is not freed because G->disk still points to it after the call.
        if (list)
            fdisk_list_disk(dev, false);
        else
            free(dev);
    }
    fclose(f);
}

// The order matters: opt_parse_argv() receives one pointer for each option that takes a value, in
// the order b, C, H, S. Inserting such an option means adding its pointer at the same place in the
// call.
constexpr char FDISK_OPTIONS[] = "b:C:+H:+lS:+u";
constexpr OptionMask OPT_SECTOR_SIZE = opt_bit(FDISK_OPTIONS, 'b');
constexpr OptionMask OPT_LIST = opt_bit(FDISK_OPTIONS, 'l');

}  // namespace fdisk

// Sets up the shared state, reads the options, and then either lists tables and exits or opens the
// single device given and enters the menus.
int fdisk_applet(int argc, char **argv)
{
    using namespace fdisk;
    (void)argc;
    // The state starts as zero bytes, and only the fields whose starting value is not zero are set
    // below.
    G = static_cast<PartitionEditorState *>(mem_alloc_zeroed_or_die(sizeof *G));
    G->sector_size = 512;
    G->dos_compat = true;
    G->ext_index = -1;
    const char *ssz = nullptr;
    int cyl = 0, heads = 0, secs = 0;
    const OptionMask opts = opt_parse_argv(argv, FDISK_OPTIONS, &ssz, &cyl, &heads, &secs);
    argv += optind;
    if (opts & OPT_SECTOR_SIZE) {
        const unsigned v = static_cast<unsigned>(strtoul(ssz, nullptr, 10));
        // Accepts powers of two from 512 to 65536: 4096 & 4095 is 0 and passes, while 1000 & 999
        // is 992 and ends in the usage text. The lower limit also catches text that isn't a
        // number, which strtoul turns into 0.
        if (v < 512 || v > 65536 || (v & (v - 1)))
            applet_print_usage_exit();
        G->sector_size = v;
        G->user_sector_size = true;
    }
    G->user_cylinders = unsigned(cyl);
    // A value out of range is ignored without a message and the field stays zero; sectors are
    // treated alike.
    if (heads >= 1 && heads <= 255)
        G->user_heads = unsigned(heads);
    if (secs >= 1 && secs <= 63)
        G->user_sectors = unsigned(secs);

    if (opts & OPT_LIST) {
        G->listing = true;
        if (*argv) {
            G->list_mode = true;
            for (; *argv; argv++)
                fdisk_list_disk(*argv, true);
        } else {
            fdisk_list_all_disks();
        }
        fdisk_exit(0);
    }
    // Editing needs exactly one device.
    if (!argv[0] || argv[1])
        applet_print_usage_exit();
    G->disk = argv[0];
    fdisk_open_and_detect(0);
    if (G->label == LABEL_OSF) {
        printf("Detected an OSF/1 disklabel on %s, entering disklabel mode\n", G->disk);
        bsd_menu();
        // Leaving the disklabel menu with r comes here. The label is then treated as DOS, so that
        // the main menu's commands act on a DOS table.
        G->label = LABEL_DOS;
    }
    main_menu();
}
