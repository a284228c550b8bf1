// cmp: compare two files byte by byte.  0 equal, 1 different, 2 trouble.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "textscan.h"
#include "wrappers.h"

namespace {

constexpr char LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("verbose", "l")
    OPT_LONG_NO_ARG("quiet", "s")
    OPT_LONG_NO_ARG("silent", "s")
    OPT_LONG_REQ_ARG("bytes", "n");

constexpr char OPTIONS[] = "^sln:+" "\0" "-1:?4:l--s:s--l";
enum : OptionMask {
    OPT_SILENT = opt_bit(OPTIONS, 's'),  // -s
    OPT_LIST = opt_bit(OPTIONS, 'l'),    // -l
    OPT_BYTES = opt_bit(OPTIONS, 'n'),   // -n NUM
};

constexpr size_t CMP_BLOCK = 32768;

// One input, read in large blocks (CMP_BLOCK bytes, page-aligned).
struct CmpInput {
    FILE *stream;
    size_t at, length;  // the unread part of block
    unsigned char *block;
};

// False at the end of the input (or after a read error).
bool cmp_fill(CmpInput *in)
{
    if (in->at == in->length) {
        in->at = 0;
        in->length = fread_unlocked(in->block, 1, CMP_BLOCK, in->stream);
    }
    return in->length > 0;
}

int cmp_next_byte(CmpInput *in) { return cmp_fill(in) ? in->block[in->at++] : EOF; }

// Reads and drops count bytes (fewer when the input ends first).
void cmp_skip_bytes(CmpInput *in, uint64_t count)
{
    while (count > 0 && cmp_fill(in)) {
        const size_t here = in->length - in->at;
        const size_t step = count < here ? size_t(count) : here;
        in->at += step;
        count -= step;
    }
}

// How many bytes a and b have in common from their start, up to length.
size_t cmp_common_length(const unsigned char *a, const unsigned char *b, size_t length)
{
    size_t same = 0;
    constexpr size_t STEP = 256;
    while (length - same >= STEP && memcmp(a + same, b + same, STEP) == 0)
        same += STEP;
    while (same < length && a[same] == b[same])
        same++;
    return same;
}

}  // namespace

int cmp_applet(int /*argc*/, char **argv)
{
    int limit = 0;
    const OptionMask opts = opt_parse_with_longopts(argv, OPTIONS, LONG_OPTIONS, &limit);
    argv += optind;

    const char *name1 = argv[0];
    const char *name2 = "-";
    uint64_t skip1 = 0, skip2 = 0;
    if (argv[1]) {
        name2 = argv[1];
        if (argv[2]) {
            skip1 = num_parse_u64_range_or_die(argv[2], 0, INT64_MAX);
            if (argv[3])
                skip2 = num_parse_u64_range_or_die(argv[3], 0, INT64_MAX);
        }
    }

    // From here on trouble is status 2 (usage errors stay 1).
    g_rt.exit_code = 2;
    // -s: a file that cannot be opened only shows in the status.
    const uint32_t saved_mode = g_rt.output_mode;
    if (opts & OPT_SILENT)
        g_rt.output_mode = 0;
    FILE *in1 = stdio_open_input_or_die(name1);
    FILE *in2 = stdio_open_input_or_die(name2);
    g_rt.output_mode = saved_mode;

    int status = 0;
    if (in1 != in2) {
        // Both blocks in one page-aligned allocation.
        std::unique_ptr<unsigned char, MemFree> blocks(
            static_cast<unsigned char *>(mem_alloc_pages_or_die(2 * CMP_BLOCK)));
        CmpInput input1{in1, 0, 0, blocks.get()};
        CmpInput input2{in2, 0, 0, blocks.get() + CMP_BLOCK};
        cmp_skip_bytes(&input1, skip1);
        cmp_skip_bytes(&input2, skip2);
        // Lines are counted only for the message that shows them.
        const bool count_lines = !(opts & (OPT_SILENT | OPT_LIST));
        uint64_t position = 0;
        uint32_t line = 1;
        for (;;) {
            if ((opts & OPT_BYTES) && position >= uint64_t(limit))
                break;
            // Whatever both blocks hold in common is passed at once.
            size_t span = std::min(input1.length - input1.at, input2.length - input2.at);
            if ((opts & OPT_BYTES) && span > uint64_t(limit) - position)
                span = size_t(uint64_t(limit) - position);
            if (span) {
                const unsigned char *p1 = input1.block + input1.at;
                const size_t same = cmp_common_length(p1, input2.block + input2.at, span);
                if (same) {
                    if (count_lines)
                        line += uint32_t(mem_count_byte(p1, same, '\n'));
                    position += same;
                    input1.at += same;
                    input2.at += same;
                    continue;
                }
            }
            const int c1 = cmp_next_byte(&input1);
            const int c2 = cmp_next_byte(&input2);
            position++;
            if (c1 == c2) {
                if (c1 == EOF)
                    break;
                if (c1 == '\n')
                    line++;
                continue;
            }
            status = 1;
            if (c1 == EOF || c2 == EOF) {
                FILE *ended = c1 == EOF ? in1 : in2;
                const char *ended_name = c1 == EOF ? name1 : name2;
                stdio_check_error_or_die(ended, ended_name);
                if (!(opts & OPT_SILENT))
                    msg_print_error("EOF on %s", ended_name);
                break;
            }
            if (opts & OPT_SILENT)
                break;
            if (opts & OPT_LIST) {
                printf("%llu %3o %3o\n", (unsigned long long)position, unsigned(c1),
                       unsigned(c2));
                continue;
            }
            printf("%s %s differ: char %llu, line %u\n", name1, name2,
                   (unsigned long long)position, unsigned(line));
            break;
        }
        stdio_check_error_or_die(in1, name1);
        stdio_check_error_or_die(in2, name2);
    }
    msg_flush_stdout_exit(status);
}
