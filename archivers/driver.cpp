// The compressor/decompressor driver and the decompressing applets:
// uncompress, gunzip and zcat, bunzip2 and bzcat, unlzma, lzma and lzcat,
// unxz, xz and xzcat.
#include "driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/applet.h"
#include "core/fdio.h"
#include "core/messages.h"
#include "core/options.h"
#include "core/signals.h"
#include "core/wrappers.h"

namespace {

// The output file being written, removed when the applet dies meanwhile
// (a write error, memory running out), so no partial file is left.
const char *g_partial_output;
DieHook g_outer_hook;

void remove_partial_output()
{
    if (g_partial_output)
        unlink(g_partial_output);
    g_partial_output = nullptr;
    if (g_outer_hook)
        g_outer_hook();
}

const char *last_dot_suffix(const char *name)
{
    const char *dot = strrchr(name, '.');
    return dot ? dot + 1 : nullptr;
}

// The verbose line's figure: the space saved, in percent of the larger
// (uncompressed) side.  Negative when the compressed form is larger.
long long saving_percent(uint64_t input_size, int64_t result, bool compressing)
{
    const uint64_t plain = compressing ? input_size : uint64_t(result);
    const uint64_t packed = compressing ? uint64_t(result) : input_size;
    if (plain == 0)
        return compressing ? 0 : 100;
    return 100 - (long long)(packed * 100 / plain);
}

// Copies of the descriptors the applet started with (-1: none kept).
struct StartStreams {
    int in, out;
};

// "-" names the standard input the applet started with, wherever it comes
// among the operands; but each named file is moved onto descriptor 0, and
// without -c its output onto descriptor 1, which is then closed.  So when
// "-" shares the command line with other operands, both are kept aside
// first.
StartStreams keep_start_streams(char *const *operands, uint32_t opts)
{
    StartStreams start = {-1, -1};
    bool dash = false;
    size_t count = 0;
    for (char *const *op = operands; *op; op++, count++)
        dash = dash || strcmp(*op, "-") == 0;
    if (!dash || count < 2)
        return start;
    start.in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (!(opts & (DRIVER_STDOUT | DRIVER_TEST)))
        start.out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    return start;
}

void restore_start_streams(const StartStreams &start)
{
    if (start.in >= 0)
        fd_dup2_or_die(start.in, STDIN_FILENO);
    if (start.out >= 0)
        fd_dup2_or_die(start.out, STDOUT_FILENO);
}

}  // namespace

char *unpack_name_strip_suffix(const char *name, const char *suffix)
{
    const char *ext = last_dot_suffix(name);
    if (!ext || strcmp(ext, suffix) != 0)
        return nullptr;
    return str_dup_n_or_die(name, size_t(ext - 1 - name));
}

char *compress_output_name(const char *name, const char *suffix)
{
    return str_format_alloc_or_die("%s.%s", name, suffix);
}

int unpack_files_driver(char **operands, UnpackDecoder coder, DriverNameFn make_name,
                        const char *suffix)
{
    const uint32_t opts = g_rt.option_mask;
    int exit_status = 0;
    char *const *operand = operands;
    const char *const lone[2] = {"-", nullptr};
    if (!*operand)
        operand = const_cast<char *const *>(lone);
    const StartStreams start = keep_start_streams(operand, opts);

    for (; *operand; operand++) {
        const char *input_name = *operand;
        const bool named = strcmp(input_name, "-") != 0;
        char *output_name = nullptr;
        struct stat st {};
        bool failed = false;

        if (!named)
            restore_start_streams(start);

        // Input.
        if (opts & DRIVER_AUTODETECT) {
            if (named) {
                const int fd = open(input_name, O_RDONLY);
                if (fd < 0) {
                    msg_print_error_errno("%s", input_name);
                    exit_status = 1;
                    continue;
                }
                fd_move_or_die(fd, STDIN_FILENO);
            }
            // An input in no known format fails alone, as one that does
            // not decode: the next operand is read all the same.
            if (unpack_fd_autodetect_or_warn(STDIN_FILENO, named ? input_name : nullptr) != 0) {
                exit_status = 1;
                continue;
            }
        } else if (named) {
            if (stat(input_name, &st) != 0) {
                msg_print_error_errno("%s", input_name);
                exit_status = 1;
                continue;
            }
            // Replacing a device, a FIFO or a socket by a compressed copy
            // would remove it; it is not even opened (a FIFO would wait
            // for a writer).  A directory fails when it is read.
            if (!(opts & (DRIVER_STDOUT | DRIVER_TEST)) && !S_ISREG(st.st_mode) &&
                !S_ISDIR(st.st_mode)) {
                msg_print_error("%s: not a regular file - ignored", input_name);
                exit_status = 1;
                continue;
            }
            const int fd = open(input_name, O_RDONLY);
            if (fd < 0) {
                msg_print_error_errno("can't open '%s'", input_name);
                exit_status = 1;
                continue;
            }
            fd_move_or_die(fd, STDIN_FILENO);
        }

        // Output.
        if (opts & (DRIVER_STDOUT | DRIVER_TEST)) {
            if (opts & DRIVER_TEST)
                fd_move_or_die(fd_open_or_die("/dev/null", O_WRONLY), STDOUT_FILENO);
        } else if (named) {
            output_name = make_name(input_name, suffix);
            if (!output_name) {
                msg_print_error("%s: unknown suffix - ignored", input_name);
                exit_status = 1;
                continue;
            }
            if (opts & DRIVER_FORCE)
                unlink(output_name);
            const int fd = open(output_name, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777);
            if (fd < 0) {
                msg_print_error_errno("can't open '%s'", output_name);
                free(output_name);
                exit_status = 1;
                continue;
            }
            g_partial_output = output_name;
            g_outer_hook = g_rt.die_hook;
            g_rt.die_hook = remove_partial_output;
            fd_move_or_die(fd, STDOUT_FILENO);
        }

        if (!(opts & DRIVER_FORCE) && isatty(STDIN_FILENO))
            msg_die_text("compressed data not read from terminal, use -f to force it");

        // Coding.
        int64_t result = 0;
        if (opts & DRIVER_AUTODETECT) {
            if (fd_copy_until_eof(STDIN_FILENO, STDOUT_FILENO) < 0)
                msg_die_silently();
            // The decoder child's status is its only report.
            sig_last_caught = 0;
            unpack_reap_children(0);
            failed = sig_last_caught != 0;
            sig_last_caught = 0;
        } else {
            UnpackState state;
            unpack_state_clear(&state);
            state.input_fd = STDIN_FILENO;
            state.output_fd = STDOUT_FILENO;
            result = coder(&state);
            failed = result < 0;
            if (!failed && output_name && state.modification_time) {
                const struct timespec times[2] = {{time_t(state.modification_time), 0},
                                                  {time_t(state.modification_time), 0}};
                futimens(STDOUT_FILENO, times);
            }
        }

        if (!(opts & DRIVER_STDOUT) && close(STDOUT_FILENO) != 0)
            msg_die_text("close failed");

        if (output_name) {
            g_rt.die_hook = g_outer_hook;
            g_partial_output = nullptr;
            if (failed) {
                if (unlink(output_name) != 0)
                    msg_die_errno("can't remove file '%s'", output_name);
            } else {
                if (opts & DRIVER_VERBOSE)
                    fprintf(stderr, "%s: %lld%% - replaced with %s\n", input_name,
                            saving_percent(uint64_t(st.st_size), result,
                                           (opts & DRIVER_COMPRESSING) != 0),
                            output_name);
                if (!(opts & DRIVER_KEEP) && unlink(input_name) != 0)
                    msg_die_errno("can't remove file '%s'", input_name);
            }
            free(output_name);
        }
        if (failed)
            exit_status = 1;
    }

    if ((opts & DRIVER_STDOUT) && close(STDOUT_FILENO) != 0)
        msg_die_text("close failed");
    if (start.in >= 0)
        close(start.in);
    if (start.out >= 0)
        close(start.out);
    return exit_status;
}

// ---- Decompressing applets -------------------------------------------------------

namespace {

char *gunzip_output_name(const char *name, const char *)
{
    const char *ext = last_dot_suffix(name);
    if (!ext)
        return nullptr;
    const size_t stem = size_t(ext - 1 - name);
    if (strcmp(ext, "gz") == 0 || strcmp(ext, "Z") == 0)
        return str_dup_n_or_die(name, stem);
    if (strcmp(ext, "tgz") == 0)
        return str_format_alloc_or_die("%.*s.tar", int(stem), name);
    return nullptr;
}

// The applet's name tells its mode: the second letter 'c' is zcat, the
// third 'c' a "...cat", 'm' lzma, and a name of two letters xz.
char name_letter(unsigned index)
{
    const char *name = g_rt.applet_name;
    return strlen(name) > index ? name[index] : '\0';
}

// gzip hands its arguments over unchanged for -d and -t, so its long
// spellings of -d, -v and -q are taken here too.
const char GUNZIP_LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("stdout", "c") OPT_LONG_NO_ARG("to-stdout", "c")
    OPT_LONG_NO_ARG("force", "f") OPT_LONG_NO_ARG("test", "t")
    OPT_LONG_NO_ARG("no-name", "n") OPT_LONG_NO_ARG("decompress", "d")
    OPT_LONG_NO_ARG("uncompress", "d") OPT_LONG_NO_ARG("verbose", "v")
    OPT_LONG_NO_ARG("quiet", "q");

}  // namespace

constexpr char UNCOMPRESS_OPTIONS[] = "cf";
constexpr char GUNZIP_OPTIONS[] = "cfkvqdtn";
// bunzip2, unlzma and unxz.
constexpr char DECODER_OPTIONS[] = "cfkvqdt";
static_assert(driver_letters_agree(UNCOMPRESS_OPTIONS, "cf") &&
              driver_letters_agree(GUNZIP_OPTIONS, DRIVER_OPTIONS) &&
              driver_letters_agree(DECODER_OPTIONS, DRIVER_OPTIONS));

int uncompress_applet(int, char **argv)
{
    opt_parse_argv(argv, UNCOMPRESS_OPTIONS);
    return unpack_files_driver(argv + optind, unpack_z_stream, unpack_name_strip_suffix, "Z");
}

int gunzip_applet(int, char **argv)
{
    opt_parse_with_longopts(argv, GUNZIP_OPTIONS, GUNZIP_LONG_OPTIONS);
    if (name_letter(1) == 'c')
        g_rt.option_mask |= DRIVER_STDOUT | DRIVER_AUTODETECT;
    return unpack_files_driver(argv + optind, unpack_gz_stream, gunzip_output_name, nullptr);
}

int bunzip2_applet(int, char **argv)
{
    opt_parse_argv(argv, DECODER_OPTIONS);
    if (name_letter(2) == 'c')
        g_rt.option_mask |= DRIVER_STDOUT;
    return unpack_files_driver(argv + optind, unpack_bz2_stream, unpack_name_strip_suffix, "bz2");
}

namespace {

// unlzma/lzma/lzcat and unxz/xz/xzcat: the "cat" names write to standard
// output; lzma and xz only decompress, and say how without -d or -t.
int lzma_family(char **argv, UnpackDecoder decoder, const char *suffix)
{
    const OptionMask opts = opt_parse_argv(argv, DECODER_OPTIONS);
    const char third = name_letter(2);
    if (third == 'c')
        g_rt.option_mask |= DRIVER_STDOUT;
    else if ((third == 'm' || third == '\0') &&
             !(opts & (opt_bit(DECODER_OPTIONS, 'd') | DRIVER_TEST)))
        applet_print_usage_exit();
    return unpack_files_driver(argv + optind, decoder, unpack_name_strip_suffix, suffix);
}

}  // namespace

int unlzma_applet(int, char **argv) { return lzma_family(argv, unpack_lzma_stream, "lzma"); }

int unxz_applet(int, char **argv) { return lzma_family(argv, unpack_xz_stream, "xz"); }
