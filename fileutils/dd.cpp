// dd: copy an input to an output in blocks, with skipping, seeking,
// counting, padding, byte swapping and error tolerance, and report the
// records read and written on standard error.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "signals.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// DdFlags
constexpr uint32_t DD_CONV_NOTRUNC = 0x1;
constexpr uint32_t DD_CONV_SYNC = 0x2;
constexpr uint32_t DD_CONV_NOERROR = 0x4;
constexpr uint32_t DD_CONV_FSYNC = 0x8;
constexpr uint32_t DD_CONV_SWAB = 0x10;
// Within each of the conv, iflag and oflag groups the bits are consecutive, because the parser
// shifts the group's first bit by the word's index: "fullblock" has index 2, so 0x20 << 2 gives
// 0x80. A new word needs its bit and its list position to agree.
constexpr uint32_t DD_IFLAG_SKIP_BYTES = 0x20;
constexpr uint32_t DD_IFLAG_COUNT_BYTES = 0x40;
constexpr uint32_t DD_IFLAG_FULLBLOCK = 0x80;
constexpr uint32_t DD_IFLAG_DIRECT = 0x100;
constexpr uint32_t DD_OFLAG_SEEK_BYTES = 0x200;
constexpr uint32_t DD_OFLAG_APPEND = 0x400;
constexpr uint32_t DD_OFLAG_DIRECT = 0x800;
// No operand word sets this one: it is derived once both block sizes are final.
constexpr uint32_t DD_SEPARATE_OUTPUT = 0x1000;
constexpr uint32_t DD_COUNT_GIVEN = 0x2000;
constexpr uint32_t DD_STATUS_NONE = 0x4000;
constexpr uint32_t DD_STATUS_NOXFER = 0x8000;

// The words of conv=, iflag= and oflag=, in the order of their flag bits.
constexpr char DD_CONV_WORDS[] = "notrunc\0" "sync\0" "noerror\0" "fsync\0" "swab\0";
constexpr char DD_IFLAG_WORDS[] = "skip_bytes\0" "count_bytes\0" "fullblock\0" "direct\0";
constexpr char DD_OFLAG_WORDS[] = "seek_bytes\0" "append\0" "direct\0";

// The index found in this list is switched on as a KW_ value, so the order here and in the enum
// below must stay the same.
constexpr char DD_KEYWORDS[] =
    "bs\0" "count\0" "seek\0" "skip\0" "if\0" "of\0" "status\0" "ibs\0" "obs\0" "conv\0"
    "iflag\0" "oflag\0";
enum { KW_BS, KW_COUNT, KW_SEEK, KW_SKIP, KW_IF, KW_OF, KW_STATUS, KW_IBS, KW_OBS, KW_CONV,
       KW_IFLAG, KW_OFLAG };

// The bare letters k, K, M and G are powers of 1024, while the forms ending in B or D are powers
// of 1000: 2k is 2048 but 2kB is 2000.
constexpr UnitSuffix DD_SUFFIXES[] = {
    {"c", 1},          {"w", 2},          {"b", 512},        {"kB", 1000},
    {"kD", 1000},      {"k", 1024},       {"KB", 1000},      {"KD", 1000},
    {"K", 1024},       {"MB", 1000000},   {"MD", 1000000},   {"M", 1048576},
    {"GB", 1000000000}, {"GD", 1000000000}, {"G", 1073741824}, {"", 0},
};

// Buffers of a page or more come from an anonymous mapping, page-aligned
// as O_DIRECT wants them.
constexpr size_t DD_MAP_THRESHOLD = 4096;

// An input record is full when it holds exactly ibs bytes, an output record when exactly obs bytes
// were written; anything shorter counts as partial.
struct DdStats {
    uint64_t in_full;
    uint64_t in_partial;
    uint64_t out_full;
    uint64_t out_partial;
};

// in_name and out_name serve only the messages; the copying itself goes through descriptors 0 and
// 1.
struct DdState {
    uint32_t flags;
    DdStats stats;
    size_t ibs;
    size_t obs;
    const char *in_name;
    const char *out_name;
};

// Shared by the signal handler and the copy loop, hence the type that a handler may store to.
volatile sig_atomic_t stats_requested;

// Only notes the request; the counters are formatted later in the copy loop, where they are
// consistent and no async-signal-unsafe call is made from a handler.
void dd_on_usr1(int) { stats_requested = 1; }

void dd_print_stats(const DdState &dd)
{
    if (dd.flags & DD_STATUS_NONE)
        return;
    // Four 64-bit counters take at most 80 digits and the fixed text 27 characters, so the report
    // always fits and n is its true length.
    char text[128];
    const int n = snprintf(text, sizeof(text), "%llu+%llu records in\n%llu+%llu records out\n",
                           (unsigned long long)dd.stats.in_full,
                           (unsigned long long)dd.stats.in_partial,
                           (unsigned long long)dd.stats.out_full,
                           (unsigned long long)dd.stats.out_partial);
    fd_write_all(STDERR_FILENO, text, size_t(n));
}

void dd_check_stats_request(const DdState &dd)
{
    if (stats_requested) {
        // Cleared before printing, so that a signal arriving during the report asks for another
        // one instead of being lost.
        stats_requested = 0;
        dd_print_stats(dd);
    }
}

// An O_DIRECT descriptor that refused a transfer with EINVAL goes on
// without O_DIRECT; true when that was the case.
bool dd_drop_direct(int fd)
{
    const int fl = fcntl(fd, F_GETFL);
    // Once the flag is off this returns false, so a caller retrying on EINVAL cannot loop for ever
    // on the same error.
    if (fl < 0 || !(fl & O_DIRECT))
        return false;
    return fcntl(fd, F_SETFL, fl & ~O_DIRECT) == 0;
}

// One read (or, with fullblock, reads until want bytes or end of input).
// The bytes read, or -1 when an error came before any byte.
ssize_t dd_read(char *buffer, size_t want, bool fullblock)
{
    size_t got = 0;
    while (got < want) {
        const ssize_t r = read(STDIN_FILENO, buffer + got, want - got);
        if (r < 0) {
            if (errno == EINTR || (errno == EINVAL && dd_drop_direct(STDIN_FILENO)))
                continue;
            // Bytes already read are handed over first and this error is not reported; a lasting
            // one shows up again at the next read.
            return got ? ssize_t(got) : -1;
        }
        if (r == 0)
            break;
        got += size_t(r);
        // Without fullblock a short read, common on pipes, becomes a partial record of its own.
        if (!fullblock)
            break;
    }
    return ssize_t(got);
}

// Writes length bytes and counts the record.  false after "error writing".
bool dd_write(DdState &dd, const char *buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t w = write(STDOUT_FILENO, buffer + done, length - done);
        if (w < 0) {
            if (errno == EINTR || (errno == EINVAL && dd_drop_direct(STDOUT_FILENO)))
                continue;
            break;
        }
        // A write that makes no progress would repeat endlessly; it is turned into an error, with
        // errno set for the message below.
        if (w == 0) {
            errno = EIO;
            break;
        }
        done += size_t(w);
    }
    // Counted before the failure check, so a record cut short still appears in the report: 100
    // bytes out of 512 add one partial record.
    if (done == dd.obs)
        dd.stats.out_full++;
    else if (done)
        dd.stats.out_partial++;
    if (done < length) {
        msg_print_error_errno("error writing '%s'", dd.out_name);
        return false;
    }
    return true;
}

// The size alone decides between heap and mapping, so dd_free must be given the same size as was
// asked for here.
char *dd_alloc(size_t size)
{
    if (size < DD_MAP_THRESHOLD)
        return static_cast<char *>(mem_alloc_or_die(size));
    return static_cast<char *>(mem_map_anon_or_die(size));
}

// Accepts null, which is what the output buffer is when both block sizes are equal.
void dd_free(char *buffer, size_t size)
{
    if (!buffer)
        return;
    if (size < DD_MAP_THRESHOLD)
        free(buffer);
    else
        munmap(buffer, size);
}

// The flags of a comma list of words (names in bit order from first_bit).
uint32_t dd_parse_word_list(const char *keyword, const char *value, const char *names,
                            uint32_t first_bit)
{
    uint32_t flags = 0;
    const std::string list(value);
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string word = list.substr(start, comma - start);
        const int n = str_index_in_list(names, word.c_str());
        if (n < 0)
            msg_die("invalid argument '%s' to '%s'", word.c_str(), keyword);
        // For conv, "notrunc,sync" yields 0x1 << 0 | 0x1 << 1, that is 0x3. Repeating a word
        // changes nothing.
        flags |= first_bit << n;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return flags;
}

// blocks * size as a file offset, or -1 when it does not fit.
off_t dd_offset(uint64_t blocks, uint64_t size)
{
    // Dividing avoids overflowing the product in the test itself. With size 512 the largest
    // accepted count is 18014398509481983; one more would give 2^63, which off_t cannot hold.
    if (size && blocks > uint64_t(INT64_MAX) / size)
        return -1;
    return off_t(blocks * size);
}

// Swaps the byte pairs of the block; an odd byte may only end the input.
void dd_swab(char *buffer, size_t length, size_t &previous_odd)
{
    // An odd block is accepted when it arrives and refused only when another block follows it.
    // Three bytes "abc" become "bac" and leave previous_odd at 3, so the next call dies.
    if (previous_odd)
        msg_die("can't swab %lu byte buffer", (unsigned long)previous_odd);
    for (size_t i = 0; i + 1 < length; i += 2) {
        const char c = buffer[i];
        buffer[i] = buffer[i + 1];
        buffer[i + 1] = c;
    }
    previous_odd = (length & 1) ? length : 0;
}

}  // namespace

// Reads all operands first, then puts the files on descriptors 0 and 1, truncates and positions
// them, and copies block by block. A write error leaves the loop with result 1 and still reaches
// the closing and the final report, whereas a read error without noerror ends the program on the
// spot.
int dd_applet(int /*argc*/, char **argv)
{
    DdState dd = {};
    dd.ibs = 512;
    dd.obs = 512;
    dd.in_name = "standard input";
    dd.out_name = "standard output";
    uint64_t count = 0;
    uint64_t skip = 0;
    uint64_t seek = 0;
    size_t bs = 0;
    const char *infile = nullptr;
    const char *outfile = nullptr;
    bool seek_given = false;
    const char *skip_text = nullptr;
    const char *seek_text = nullptr;
    stats_requested = 0;

    for (argv++; *argv; argv++) {
        const char *arg = *argv;
        if (strcmp(arg, "--") == 0)
            continue;
        const char *eq = strchr(arg, '=');
        if (!eq)
            applet_print_usage_exit();
        const std::string keyword(arg, size_t(eq - arg));
        const char *value = eq + 1;
        switch (str_index_in_list(DD_KEYWORDS, keyword.c_str())) {
        case KW_BS:
            // The lower bound of 1 lets a bs of 0 stand for "not given" further down.
            bs = num_parse_u32_range_sfx_or_die(value, 1, INT32_MAX, DD_SUFFIXES);
            break;
        case KW_IBS:
            dd.ibs = num_parse_u32_range_sfx_or_die(value, 1, INT32_MAX, DD_SUFFIXES);
            break;
        case KW_OBS:
            dd.obs = num_parse_u32_range_sfx_or_die(value, 1, INT32_MAX, DD_SUFFIXES);
            break;
        case KW_COUNT:
            count = num_parse_u64_sfx_or_die(value, DD_SUFFIXES);
            // Needed because count=0 is a valid request to copy nothing, unlike no count at all.
            dd.flags |= DD_COUNT_GIVEN;
            break;
        case KW_SEEK:
            seek = num_parse_u64_sfx_or_die(value, DD_SUFFIXES);
            // Kept apart from the value, since even seek=0 changes how the output file is
            // truncated.
            seek_given = true;
            seek_text = value;
            break;
        case KW_SKIP:
            skip = num_parse_u64_sfx_or_die(value, DD_SUFFIXES);
            skip_text = value;
            break;
        case KW_IF:
            infile = value;
            break;
        case KW_OF:
            outfile = value;
            break;
        case KW_STATUS:
            if (strcmp(value, "none") == 0)
                dd.flags |= DD_STATUS_NONE;
            else if (strcmp(value, "noxfer") == 0)
                dd.flags |= DD_STATUS_NOXFER;
            else
                msg_die("invalid argument '%s' to '%s'", value, "status");
            break;
        case KW_CONV:
            dd.flags |= dd_parse_word_list("conv", value, DD_CONV_WORDS, DD_CONV_NOTRUNC);
            break;
        case KW_IFLAG:
            dd.flags |= dd_parse_word_list("iflag", value, DD_IFLAG_WORDS, DD_IFLAG_SKIP_BYTES);
            break;
        case KW_OFLAG:
            dd.flags |= dd_parse_word_list("oflag", value, DD_OFLAG_WORDS, DD_OFLAG_SEEK_BYTES);
            break;
        default:
            applet_print_usage_exit();
        }
    }
    // bs= sets both sizes, whatever the order of the operands.
    if (bs)
        dd.ibs = dd.obs = bs;
    // Equal sizes need no regrouping, so each input block can be written straight from the input
    // buffer.
    if (dd.ibs != dd.obs)
        dd.flags |= DD_SEPARATE_OUTPUT;
    const uint32_t flags = dd.flags;
    // A position past what a file offset holds is no position: it must
    // neither wrap around nor make the skip read for ever.
    const off_t skip_to = dd_offset(skip, (flags & DD_IFLAG_SKIP_BYTES) ? 1 : dd.ibs);
    // skip_text cannot be null here: without the operand skip is 0 and its offset is 0. The same
    // holds for seek_text below.
    if (skip_to < 0)
        msg_die("invalid argument '%s' to '%s'", skip_text, "skip");
    const off_t seek_to = dd_offset(seek, (flags & DD_OFLAG_SEEK_BYTES) ? 1 : dd.obs);
    if (seek_to < 0)
        msg_die("invalid argument '%s' to '%s'", seek_text, "seek");

    // The report waits for the next turn of the copy loop, so a read blocked on a silent pipe
    // delays it.
    sig_set_handler_restarting(SIGUSR1, dd_on_usr1);

    if (infile) {
        const int iflags = O_RDONLY | ((flags & DD_IFLAG_DIRECT) ? O_DIRECT : 0);
        const int fd = fd_open_or_die(infile, iflags);
        fd_move_or_die(fd, STDIN_FILENO);
        dd.in_name = infile;
    }
    if (outfile) {
        int oflags = O_WRONLY | O_CREAT;
        // With seek the data in front of the seek position must survive, so the file is not
        // emptied at open but cut by ftruncate below.
        if (!seek_given && !(flags & DD_CONV_NOTRUNC))
            oflags |= O_TRUNC;
        if (flags & DD_OFLAG_APPEND)
            oflags |= O_APPEND;
        if (flags & DD_OFLAG_DIRECT)
            oflags |= O_DIRECT;
        const int fd = fd_open_mode_or_die(outfile, oflags, 0666);
        fd_move_or_die(fd, STDOUT_FILENO);
        dd.out_name = outfile;
    }

    // With obs=512 and seek=2 the file is cut to its first 1024 bytes; a shorter regular file is
    // extended with zeros to that length.
    if (outfile && seek_given && !(flags & DD_CONV_NOTRUNC) &&
        ftruncate(STDOUT_FILENO, seek_to) != 0) {
        // Devices and pipes cannot be truncated, and need not be.
        const int e = errno;
        // fstat may overwrite errno, so the ftruncate error is saved first and restored for the
        // message.
        struct stat st;
        if (fstat(STDOUT_FILENO, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
            errno = e;
            msg_die_errno_text(dd.out_name);
        }
    }

    char *ibuf = dd_alloc(dd.ibs);
    if (skip) {
        // Input that cannot seek, such as a pipe, is read and thrown away instead. In byte mode
        // each step is one byte, so skip is the number of reads in both modes. End of input stops
        // the skipping without an error.
        if (lseek(STDIN_FILENO, skip_to, SEEK_CUR) < 0) {
            const size_t step = (flags & DD_IFLAG_SKIP_BYTES) ? 1 : dd.ibs;
            for (uint64_t n = 0; n < skip; n++) {
                const ssize_t r = dd_read(ibuf, step, false);
                if (r < 0)
                    msg_die_errno_text(dd.in_name);
                if (r == 0)
                    break;
            }
        }
    }
    // The move is relative, so an inherited standard output is advanced from where it stands.
    // Unlike skip there is no fallback: output that cannot seek is fatal.
    if (seek_given && seek_to > 0 && lseek(STDOUT_FILENO, seek_to, SEEK_CUR) < 0)
        msg_die_errno_text(dd.out_name);

    char *obuf = (flags & DD_SEPARATE_OUTPUT) ? dd_alloc(dd.obs) : nullptr;
    size_t opos = 0;
    uint64_t bytes_in = 0;
    size_t previous_odd = 0;
    int result = 0;

    for (;;) {
        dd_check_stats_request(dd);
        size_t want = dd.ibs;
        if (flags & DD_COUNT_GIVEN) {
            if (flags & DD_IFLAG_COUNT_BYTES) {
                // The last request is shortened to hit the limit exactly: count=1000 with ibs=512
                // asks for 512 bytes, then 488.
                if (bytes_in >= count)
                    break;
                if (count - bytes_in < want)
                    want = size_t(count - bytes_in);
            } else if (dd.stats.in_full + dd.stats.in_partial >= count) {
                // Partial records count too, so count=3 on a pipe stops after three reads, however
                // short they were.
                break;
            }
        }

        ssize_t got = dd_read(ibuf, want, flags & DD_IFLAG_FULLBLOCK);
        if (got < 0) {
            if (!(flags & DD_CONV_NOERROR))
                msg_die_errno_text(dd.in_name);
            // With noerror the input moves on by one block and the failed block goes on as an
            // empty record. Adding sync then fills it with zeros, which keeps later data at its
            // proper offset; without sync nothing is written for it.
            msg_print_error_errno_text(dd.in_name);
            fd_seek_or_die(STDIN_FILENO, off_t(dd.ibs), SEEK_CUR);
            bytes_in += want;  // the skipped bytes are used up too
            got = 0;
        } else if (got == 0) {
            break;
        } else {
            bytes_in += uint64_t(got);
        }
        size_t n = size_t(got);

        if ((flags & DD_CONV_SWAB) && n)
            dd_swab(ibuf, n, previous_odd);
        // Counted before padding, so a short block filled up by sync is still reported as partial
        // input.
        if (n == dd.ibs)
            dd.stats.in_full++;
        else
            dd.stats.in_partial++;
        if ((flags & DD_CONV_SYNC) && n < dd.ibs) {
            memset(ibuf + n, 0, dd.ibs - n);
            n = dd.ibs;
        }

        if (!obuf) {
            // n is 0 after a tolerated read error without sync; there is nothing to write then.
            if (n && !dd_write(dd, ibuf, n)) {
                result = 1;
                break;
            }
            continue;
        }
        bool failed = false;
        // Regroups input into obs-sized records, carrying the remainder over in opos. With
        // ibs=1000 and obs=512 the first block writes 512 bytes and keeps 488; the next one adds
        // 24 to complete the second record.
        for (size_t used = 0; used < n;) {
            const size_t take = std::min(n - used, dd.obs - opos);
            memcpy(obuf + opos, ibuf + used, take);
            opos += take;
            used += take;
            if (opos == dd.obs) {
                opos = 0;
                if (!dd_write(dd, obuf, dd.obs)) {
                    failed = true;
                    break;
                }
            }
        }
        if (failed) {
            result = 1;
            break;
        }
    }

    // What is left in the output buffer goes out before fsync, so that
    // fsync covers every byte.
    if (result == 0 && opos && !dd_write(dd, obuf, opos))
        result = 1;
    // Runs even after a write error, so that what did get out is flushed.
    if ((flags & DD_CONV_FSYNC) && fsync(STDOUT_FILENO) != 0)
        msg_die_errno_text(dd.out_name);
    if (close(STDIN_FILENO) != 0)
        msg_die_errno_text(dd.in_name);
    // Some file systems report a failed write only at close, so the result is checked before the
    // copy counts as done.
    if (close(STDOUT_FILENO) != 0)
        msg_die_errno_text(dd.out_name);
    dd_free(obuf, dd.obs);
    dd_free(ibuf, dd.ibs);

    dd_print_stats(dd);
    return result;
}
