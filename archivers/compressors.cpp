// The compressing applets: gzip, bzip2 and lzop.  Each hands over to its
// decompressor for -d (and -t) and otherwise runs the driver with its coder.
#include <unistd.h>

#include "archivers/coders/coders.h"
#include "archivers/driver.h"
#include "core/applet.h"
#include "core/options.h"

extern int gunzip_applet(int argc, char **argv);

namespace {

constexpr uint32_t OPT_DECOMPRESS = 1u << 5;  // -d, the same bit in every applet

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
    const OptionMask opts = opt_parse_with_longopts(argv, "cfkvqdtn123456789", GZIP_LONG_OPTIONS);
    if (opts & (OPT_DECOMPRESS | DRIVER_TEST))
        return hand_over(gunzip_applet, argc, argv);
    // The level and -n change nothing: every level is tuned alike.
    g_rt.option_mask = (opts & ((1u << 5) - 1)) | DRIVER_COMPRESSING;
    return unpack_files_driver(argv + optind, gzip_compress, compress_output_name, "gz");
}

extern int bunzip2_applet(int argc, char **argv);

namespace {

unsigned bzip2_level;

int64_t bzip2_coder(UnpackState *state) { return bzip2_compress(state, bzip2_level); }

}  // namespace

int bzip2_applet(int argc, char **argv)
{
    // Letters: c f k v q d t z s, then 1..9 from bit 9; -s is also -2.
    const OptionMask opts = opt_parse_argv(argv, "^cfkvqdtzs123456789" "\0" "s2");
    if (opts & (OPT_DECOMPRESS | DRIVER_TEST))
        return hand_over(bunzip2_applet, argc, argv);
    bzip2_level = 9;
    for (unsigned digit = 1; digit <= 9; digit++) {
        if (opts & (1u << (8 + digit))) {
            bzip2_level = digit;
            break;
        }
    }
    g_rt.option_mask = (opts & ((1u << 5) - 1)) | DRIVER_COMPRESSING;
    return unpack_files_driver(argv + optind, bzip2_coder, compress_output_name, "bz2");
}
