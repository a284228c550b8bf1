// The compressing applets: gzip, bzip2 and lzop.  Each hands over to its
// decompressor for -d (and -t) and otherwise runs the driver with its coder.
#include <unistd.h>

#include "archivers/coders/coders.h"
#include "archivers/driver.h"
#include "core/applet.h"
#include "core/messages.h"
#include "core/options.h"

extern int gunzip_applet(int argc, char **argv);

namespace {

// -d, the same bit in every applet.
constexpr uint32_t OPT_DECOMPRESS = opt_bit(DRIVER_OPTIONS, 'd');
// What the compressors pass on to the driver: -c, -f, -k, -v and -q.
constexpr uint32_t PASSED_TO_DRIVER = DRIVER_STDOUT | DRIVER_FORCE | DRIVER_KEEP |
                                      DRIVER_VERBOSE | opt_bit(DRIVER_OPTIONS, 'q');

constexpr char GZIP_OPTIONS[] = "cfkvqdtn123456789";
constexpr char BZIP2_OPTIONS[] = "^cfkvqdtzs123456789" "\0" "s2";
constexpr char LZOP_OPTIONS[] = "cfUvqdt123456789CFk";
static_assert(driver_letters_agree(GZIP_OPTIONS, DRIVER_OPTIONS) &&
              driver_letters_agree(BZIP2_OPTIONS, DRIVER_OPTIONS) &&
              driver_letters_agree(LZOP_OPTIONS, "cfvqdt"));
// bzip2's levels are read as the bit of -1 moved left by the level less 1.
static_assert(opt_bit(BZIP2_OPTIONS, '9') == opt_bit(BZIP2_OPTIONS, '1') << 8);

const char GZIP_LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("stdout", "c") OPT_LONG_NO_ARG("to-stdout", "c")
    OPT_LONG_NO_ARG("force", "f") OPT_LONG_NO_ARG("verbose", "v")
    OPT_LONG_NO_ARG("decompress", "d") OPT_LONG_NO_ARG("uncompress", "d")
    OPT_LONG_NO_ARG("test", "t") OPT_LONG_NO_ARG("quiet", "q")
    OPT_LONG_NO_ARG("fast", "1") OPT_LONG_NO_ARG("best", "9")
    OPT_LONG_NO_ARG("no-name", "n");

// Runs another applet's entry on the same arguments, parsed afresh.
int hand_over(AppletMain entry, int argc, char **argv)
{
    opt_reset_scan_state();
    return entry(argc, argv);
}

}  // namespace

int gzip_applet(int argc, char **argv)
{
    const OptionMask opts = opt_parse_with_longopts(argv, GZIP_OPTIONS, GZIP_LONG_OPTIONS);
    if (opts & (OPT_DECOMPRESS | DRIVER_TEST))
        return hand_over(gunzip_applet, argc, argv);
    // The level and -n change nothing: every level is tuned alike.
    g_rt.option_mask = (opts & PASSED_TO_DRIVER) | DRIVER_COMPRESSING;
    return unpack_files_driver(argv + optind, gzip_compress, compress_output_name, "gz");
}

extern int bunzip2_applet(int argc, char **argv);

namespace {

unsigned bzip2_level;

int64_t bzip2_coder(UnpackState *state) { return bzip2_compress(state, bzip2_level); }

}  // namespace

int bzip2_applet(int argc, char **argv)
{
    // -s is also -2.
    const OptionMask opts = opt_parse_argv(argv, BZIP2_OPTIONS);
    if (opts & (OPT_DECOMPRESS | DRIVER_TEST))
        return hand_over(bunzip2_applet, argc, argv);
    bzip2_level = 9;
    for (unsigned digit = 1; digit <= 9; digit++) {
        if (opts & (opt_bit(BZIP2_OPTIONS, '1') << (digit - 1))) {
            bzip2_level = digit;
            break;
        }
    }
    g_rt.option_mask = (opts & PASSED_TO_DRIVER) | DRIVER_COMPRESSING;
    return unpack_files_driver(argv + optind, bzip2_coder, compress_output_name, "bz2");
}

namespace {

uint32_t lzop_options;

int64_t lzop_coder(UnpackState *state) { return lzop_code(state, lzop_options); }

char *lzop_output_name(const char *name, const char *)
{
    if (lzop_options & LZOP_DECOMPRESS) {
        char *stem = unpack_name_strip_suffix(name, "lzo");
        return stem ? stem : compress_output_name(name, "out");
    }
    return compress_output_name(name, "lzo");
}

}  // namespace

int lzop_applet(int, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, LZOP_OPTIONS);
    const bool decompress = opts & (OPT_DECOMPRESS | DRIVER_TEST);
    lzop_options = 0;
    if (decompress)
        lzop_options |= LZOP_DECOMPRESS;
    else if (opts & (opt_bit(LZOP_OPTIONS, '7') | opt_bit(LZOP_OPTIONS, '8') |
                     opt_bit(LZOP_OPTIONS, '9')))
        msg_die_text("high compression not compiled in");
    if (opts & opt_bit(LZOP_OPTIONS, '1'))
        lzop_options |= LZOP_LEVEL1;
    if (opts & opt_bit(LZOP_OPTIONS, 'C'))
        lzop_options |= LZOP_BLOCK_CHECKSUMS;
    if (opts & opt_bit(LZOP_OPTIONS, 'F'))
        lzop_options |= LZOP_NO_CHECKSUMS;
    // Inputs stay unless -U is given without -k.
    const bool keep = !(opts & opt_bit(LZOP_OPTIONS, 'U')) || (opts & opt_bit(LZOP_OPTIONS, 'k'));
    g_rt.option_mask = (opts & (DRIVER_STDOUT | DRIVER_FORCE | DRIVER_VERBOSE | DRIVER_TEST)) |
                       (keep ? uint32_t(DRIVER_KEEP) : 0u) |
                       (decompress ? 0u : uint32_t(DRIVER_COMPRESSING));
    return unpack_files_driver(argv + optind, lzop_coder, lzop_output_name, "lzo");
}
