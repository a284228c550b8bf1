// stat: print the status of files, or of the file systems holding them, in
// the default layout, the terse one, or a format whose %-sequences are
// expanded per file.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "messages.h"
#include "modes.h"
#include "options.h"
#include "runtime.h"
#include "strutil.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

// The literal has a NUL in the middle: string functions see "^tLfc:" and stop there, while the
// array still holds "-1" behind it. The same array feeds opt_bit below and opt_parse_argv in
// stat_applet, so a new letter needs adding in one string.
constexpr char OPTIONS[] = "^tLfc:" "\0" "-1";
enum : OptionMask {
    OPT_TERSE = opt_bit(OPTIONS, 't'),   // -t
    OPT_FOLLOW = opt_bit(OPTIONS, 'L'),  // -L
    OPT_FS = opt_bit(OPTIONS, 'f'),      // -f
    OPT_FORMAT = opt_bit(OPTIONS, 'c'),  // -c FMT
};

struct StatFsType {
    uint32_t magic;
    const char *name;
};

// Several magics may share a name, as the three isofs rows do, but a magic should have one row,
// since the lookup stops at the first match.
constexpr StatFsType StatFsTypeTable[] = {
    {0xadff, "affs"},
    {0x1cd1, "devpts"},
    {0x137d, "ext"},
    {0xef51, "ext2"},
    {0xef53, "ext2/ext3"},
    {0x3153464a, "jfs"},
    {0x58465342, "xfs"},
    {0xf995e849, "hpfs"},
    {0x9660, "isofs"},
    {0x4000, "isofs"},
    {0x4004, "isofs"},
    {0x137f, "minix"},
    {0x138f, "minix (30 char.)"},
    {0x2468, "minix v2"},
    {0x2478, "minix v2 (30 char.)"},
    {0x4d44, "msdos"},
    {0x4006, "fat"},
    {0x564c, "novell"},
    {0x6969, "nfs"},
    {0x9fa0, "proc"},
    {0x517b, "smb"},
    {0x12ff7b4, "xenix"},
    {0x12ff7b5, "sysv4"},
    {0x12ff7b6, "sysv2"},
    {0x12ff7b7, "coh"},
    {0x11954, "ufs"},
    {0x12fd16d, "xia"},
    {0x5346544e, "ntfs"},
    {0x1021994, "tmpfs"},
    {0x52654973, "reiserfs"},
    {0x28cd3d45, "cramfs"},
    {0x7275, "romfs"},
    {0x858458f6, "ramfs"},
    {0x73717368, "squashfs"},
    {0x62656572, "sysfs"},
};

// The argument is 32 bits wide because f_type can be signed or wider: 0xf995e849 has its top bit
// set and would not compare equal if it arrived sign-extended. A number without a row gives
// "UNKNOWN" and not null, so the result can go straight to stat_put_text.
const char *stat_fs_type_name(uint32_t magic)
{
    for (const StatFsType &row : StatFsTypeTable)
        if (row.magic == magic)
            return row.name;
    return "UNKNOWN";
}

// A conversion: directive holds '%' and the flags, with room after them
// (at end) for the length and type letters.
using StatConvert = void (*)(char *directive, char *end, char conversion, const char *operand,
                             const void *record);

// The stat_put functions finish a directive whose '%' and flags are already in place: they write
// the length and type letters at end and hand the whole string to printf. "%-10" becomes "%-10s"
// here. The text travels as an argument, so a '%' inside a file name is printed as it stands.
void stat_put_text(char *directive, char *end, const char *text)
{
    strcpy(end, "s");
    printf(directive, text);
}

// The type letter is 'u', 'o' or 'x'. With "%04" and 'o' the directive becomes "%04llo", so
// permission bits 0644 print as "0644".
void stat_put_unsigned(char *directive, char *end, uint64_t value, char type)
{
    end[0] = 'l';
    end[1] = 'l';
    end[2] = type;
    end[3] = '\0';
    // The cast makes the argument match "ll" on platforms where uint64_t is unsigned long.
    printf(directive, (unsigned long long)value);
}

// Signed, because a time before 1970 is a negative number of seconds.
void stat_put_signed(char *directive, char *end, int64_t value)
{
    strcpy(end, "lld");
    printf(directive, (long long)value);
}

// Expands format for one operand; a '%' ending the format ends the output
// there, without the newline.
void stat_expand_format(const char *format, StatConvert convert, const char *operand,
                        const void *record)
{
    // p marks the start of the text not yet printed. A round copies the plain text up to the next
    // '%', cuts out one directive and lets convert print it.
    const char *p = format;
    for (;;) {
        const char *percent = strchr(p, '%');
        if (!percent) {
            // The newline is added here, which is why the built-in formats don't end with one.
            fputs(p, stdout);
            putchar('\n');
            return;
        }
        fwrite(p, 1, size_t(percent - p), stdout);
        // The set has no '*', so printf is not led to look for a width argument that nobody
        // passes. For "%-10s" the span is 3 and the conversion is 's'.
        const size_t flags = strspn(percent + 1, "#-+.I 0123456789");
        const char conversion = percent[1 + flags];
        if (conversion == '\0') {
            putchar('%');
            return;
        }
        // Moves past the '%', the flags and the letter, so both the "%%" case and the general one
        // resume after the directive.
        p = percent + 2 + flags;
        // Flags between the two signs are dropped: "%5%" prints a single '%'.
        if (conversion == '%') {
            putchar('%');
            continue;
        }
        // The '%', the flags, three letters and the NUL take flags + 5 bytes, so this fits with
        // one to spare. "%-10s" gets 9 bytes and its end pointer is at offset 4. A longer tail in
        // a stat_put function needs more room here.
        char *directive = static_cast<char *>(mem_alloc_or_die(flags + 6));
        memcpy(directive, percent, flags + 1);
        convert(directive, directive + flags + 1, conversion, operand, record);
        free(directive);
    }
}

// ---- Files ----------------------------------------------------------------------

const char *stat_file_type(const struct stat &st)
{
    // The type is a number within S_IFMT, not a set of separate bits: S_IFSOCK contains the bits
    // of both S_IFREG and S_IFDIR, so the whole field has to be compared.
    switch (st.st_mode & S_IFMT) {
    case S_IFREG:
        return st.st_size == 0 ? "regular empty file" : "regular file";
    case S_IFDIR:
        return "directory";
    case S_IFBLK:
        return "block special file";
    case S_IFCHR:
        return "character special file";
    case S_IFIFO:
        return "fifo";
    case S_IFLNK:
        return "symbolic link";
    case S_IFSOCK:
        return "socket";
    default:
        return "weird file";
    }
}

// Local time as "2024-01-31 12:00:00.000000000 +0000", in the scratch
// buffer.
const char *stat_time_text(const struct timespec &ts)
{
    // The result lives in a shared buffer and lasts until its next use, so stat_convert_file
    // prints one time before it asks for another.
    char *text = reinterpret_cast<char *>(ScratchBuffer);
    const time_t seconds = ts.tv_sec;
    struct tm tm;
    // Conversion fails when the year does not fit struct tm. The raw seconds and nanoseconds are
    // printed then.
    if (!localtime_r(&seconds, &tm)) {
        snprintf(text, SCRATCH_BUFFER_SIZE, "%lld.%09ld", (long long)ts.tv_sec, long(ts.tv_nsec));
        return text;
    }
    // n tracks the end of the text so far: 19 characters for a four-digit year, then 30 after the
    // fraction and its space, where the zone offset goes.
    size_t n = strftime(text, SCRATCH_BUFFER_SIZE, "%Y-%m-%d %H:%M:%S", &tm);
    n += size_t(snprintf(text + n, SCRATCH_BUFFER_SIZE - n, ".%09ld ", long(ts.tv_nsec)));
    strftime(text + n, SCRATCH_BUFFER_SIZE - n, "%z", &tm);
    return text;
}

// The record must be a struct stat, which the void pointer can't check. A letter without a case is
// printed alone, without its '%' and flags: "%q" gives "q".
void stat_convert_file(char *directive, char *end, char conversion, const char *operand,
                       const void *record)
{
    const struct stat &st = *static_cast<const struct stat *>(record);
    switch (conversion) {
    case 'a':
        stat_put_unsigned(directive, end, st.st_mode & 07777, 'o');
        break;
    case 'A': {
        // Room for ten mode letters and the NUL.
        char letters[11];
        stat_put_text(directive, end, file_mode_to_letters(letters, st.st_mode));
        break;
    }
    case 'b':
        stat_put_unsigned(directive, end, uint64_t(st.st_blocks), 'u');
        break;
    case 'B':
        // Linux counts st_blocks in units of 512 bytes, whatever st_blksize says, so the unit is a
        // constant.
        stat_put_unsigned(directive, end, 512, 'u');
        break;
    case 'd':
        stat_put_unsigned(directive, end, uint64_t(st.st_dev), 'u');
        break;
    case 'D':
        stat_put_unsigned(directive, end, uint64_t(st.st_dev), 'x');
        break;
    case 'f':
        stat_put_unsigned(directive, end, st.st_mode, 'x');
        break;
    case 'F':
        stat_put_text(directive, end, stat_file_type(st));
        break;
    case 'g':
        stat_put_unsigned(directive, end, st.st_gid, 'u');
        break;
    case 'G': {
        const char *name = pw_group_name_of_gid(st.st_gid);
        stat_put_text(directive, end, name ? name : "UNKNOWN");
        break;
    }
    case 'h':
        stat_put_unsigned(directive, end, uint64_t(st.st_nlink), 'u');
        break;
    case 'i':
        stat_put_unsigned(directive, end, uint64_t(st.st_ino), 'u');
        break;
    case 'n':
        stat_put_text(directive, end, operand);
        break;
    case 'N': {
        // A null target means that the operand is no link or that the link could not be read. Both
        // cases fall back to the plain operand, so the output keeps its line. The target and the
        // joined text are freed here once printed.
        char *target = S_ISLNK(st.st_mode) ? path_read_link_with_warning(operand) : nullptr;
        if (target) {
            char *text = str_format_alloc_or_die("'%s' -> '%s'", operand, target);
            stat_put_text(directive, end, text);
            free(text);
            free(target);
        } else {
            stat_put_text(directive, end, operand);
        }
        break;
    }
    case 'o':
        stat_put_unsigned(directive, end, uint64_t(st.st_blksize), 'u');
        break;
    case 's':
        stat_put_unsigned(directive, end, uint64_t(st.st_size), 'u');
        break;
    case 't':
        stat_put_unsigned(directive, end, major(st.st_rdev), 'x');
        break;
    case 'T':
        stat_put_unsigned(directive, end, minor(st.st_rdev), 'x');
        break;
    case 'u':
        stat_put_unsigned(directive, end, st.st_uid, 'u');
        break;
    case 'U': {
        const char *name = pw_user_name_of_uid(st.st_uid);
        stat_put_text(directive, end, name ? name : "UNKNOWN");
        break;
    }
    case 'x':
        stat_put_text(directive, end, stat_time_text(st.st_atim));
        break;
    case 'y':
        stat_put_text(directive, end, stat_time_text(st.st_mtim));
        break;
    case 'z':
        stat_put_text(directive, end, stat_time_text(st.st_ctim));
        break;
    // Whole seconds stay 64-bit, so times past 2038 print right.
    case 'X':
        stat_put_signed(directive, end, int64_t(st.st_atim.tv_sec));
        break;
    case 'Y':
        stat_put_signed(directive, end, int64_t(st.st_mtim.tv_sec));
        break;
    case 'Z':
        stat_put_signed(directive, end, int64_t(st.st_ctim.tv_sec));
        break;
    default:
        putchar(conversion);
        break;
    }
}

constexpr char FILE_TERSE[] = "%n %s %b %f %u %g %D %i %h %t %T %X %Y %Z %o";
// A macro, so that the compiler can join the pieces into one literal. In "%Dh/%dd" the second
// letters are plain text: device 0x801 prints as "801h/2049d".
#define STAT_FILE_HEAD \
    "  File: %N\n" \
    "  Size: %-10s\tBlocks: %-10b IO Block: %-6o %F\n" \
    "Device: %Dh/%dd\tInode: %-10i  "
#define STAT_FILE_TAIL \
    "\n" \
    "Access: (%04a/%10.10A)  Uid: (%5u/%8U)   Gid: (%5g/%8G)\n" \
    "Access: %x\n" \
    "Modify: %y\n" \
    "Change: %z"
constexpr char FILE_DEFAULT[] = STAT_FILE_HEAD "Links: %h" STAT_FILE_TAIL;
constexpr char FILE_DEVICE[] = STAT_FILE_HEAD "Links: %-5h Device type: %t,%T" STAT_FILE_TAIL;

// Returns false after reporting a failed lookup, which lets stat_applet go on with the next
// operand.
bool stat_show_file(const char *operand, const char *format, OptionMask opts)
{
    struct stat st;
    // lstat describes a link itself. With -L the record is that of the target, so %N finds no link
    // to expand.
    if ((opts & OPT_FOLLOW ? stat(operand, &st) : lstat(operand, &st)) != 0) {
        msg_print_error_errno("can't stat '%s'", operand);
        return false;
    }
    // The layout is picked after the lookup because device files have one of their own, with the
    // device type. A format from -c wins over -t.
    if (!format) {
        if (opts & OPT_TERSE)
            format = FILE_TERSE;
        else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            format = FILE_DEVICE;
        else
            format = FILE_DEFAULT;
    }
    // The converter and the record must be of the same kind; stat_show_fs pairs the other two.
    stat_expand_format(format, stat_convert_file, operand, &st);
    return true;
}

// ---- File systems -------------------------------------------------------------

void stat_convert_fs(char *directive, char *end, char conversion, const char *operand,
                     const void *record)
{
    const struct statfs &fs = *static_cast<const struct statfs *>(record);
    switch (conversion) {
    case 'a':
        stat_put_unsigned(directive, end, uint64_t(fs.f_bavail), 'u');
        break;
    case 'b':
        stat_put_unsigned(directive, end, uint64_t(fs.f_blocks), 'u');
        break;
    case 'c':
        stat_put_unsigned(directive, end, uint64_t(fs.f_files), 'u');
        break;
    case 'd':
        stat_put_unsigned(directive, end, uint64_t(fs.f_ffree), 'u');
        break;
    case 'f':
        stat_put_unsigned(directive, end, uint64_t(fs.f_bfree), 'u');
        break;
    case 'i': {
        // The id type keeps its members private, so the two ints are copied out. The inner casts
        // to uint32_t stop sign extension: without them a negative second word would overwrite the
        // upper half with ones. Words 1 and 2 give 100000002 in hex.
        int words[2];
        memcpy(words, &fs.f_fsid, sizeof(words));
        const uint64_t id = uint64_t(uint32_t(words[0])) << 32 | uint32_t(words[1]);
        stat_put_unsigned(directive, end, id, 'x');
        break;
    }
    case 'l':
        stat_put_unsigned(directive, end, uint64_t(fs.f_namelen), 'u');
        break;
    case 'n':
        stat_put_text(directive, end, operand);
        break;
    case 's':
    case 'S':
        stat_put_unsigned(directive, end, uint64_t(fs.f_bsize), 'u');
        break;
    case 't':
        // Printed from the same 32-bit value that the name lookup uses, so %t and %T agree.
        stat_put_unsigned(directive, end, uint32_t(fs.f_type), 'x');
        break;
    case 'T':
        stat_put_text(directive, end, stat_fs_type_name(uint32_t(fs.f_type)));
        break;
    default:
        putchar(conversion);
        break;
    }
}

constexpr char FS_TERSE[] = "%n %i %l %t %s %b %f %a %c %d";
constexpr char FS_DEFAULT[] =
    "  File: \"%n\"\n"
    "    ID: %-8i Namelen: %-7l Type: %T\n"
    "Block size: %-10s\n"
    "Blocks: Total: %-10b Free: %-10f Available: %a\n"
    "Inodes: Total: %-10c Free: %d";

bool stat_show_fs(const char *operand, const char *format, OptionMask opts)
{
    struct statfs fs;
    if (statfs(operand, &fs) != 0) {
        msg_print_error_errno("can't read file system information for '%s'", operand);
        return false;
    }
    if (!format)
        format = opts & OPT_TERSE ? FS_TERSE : FS_DEFAULT;
    stat_expand_format(format, stat_convert_fs, operand, &fs);
    return true;
}

}  // namespace

int stat_applet(int /*argc*/, char **argv)
{
    // Stays null without -c, which tells the show functions to choose a layout.
    const char *format = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &format);
    int status = 0;
    for (argv += optind; *argv; argv++) {
        const bool ok = opts & OPT_FS ? stat_show_fs(*argv, format, opts)
                                      : stat_show_file(*argv, format, opts);
        if (!ok)
            status = 1;
    }
    // There is no return statement after this call, so it has to end the process.
    msg_flush_stdout_exit(status);
}
