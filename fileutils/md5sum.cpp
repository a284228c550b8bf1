// md5sum, sha1sum, sha256sum, sha3sum and sha512sum: print or check
// message digests.  One entry; the fourth letter of the applet name picks
// the digest.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "applet.h"
#include "digest.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// The SHA-3 applet takes -a BITS besides: its letters begin alike.
constexpr char OPTIONS[] = "^scwbt" "\0" "s?c:w?c";
constexpr char SHA3_OPTIONS[] = "^scwbta:+" "\0" "s?c:w?c";
enum : OptionMask {
    OPT_SILENT = opt_bit(OPTIONS, 's'),
    OPT_CHECK = opt_bit(OPTIONS, 'c'),
    OPT_WARN = opt_bit(OPTIONS, 'w'),
};
static_assert(OPT_SILENT == opt_bit(SHA3_OPTIONS, 's') && OPT_CHECK == opt_bit(SHA3_OPTIONS, 'c') &&
              OPT_WARN == opt_bit(SHA3_OPTIONS, 'w'));

enum DigestKind { DIGEST_MD5, DIGEST_SHA1, DIGEST_SHA256, DIGEST_SHA3, DIGEST_SHA512 };

constexpr size_t READ_BLOCK = 65536;
// The widest digest we print: sha3sum -a 768.
constexpr unsigned MAX_DIGEST_BYTES = 96;

struct DigestJob {
    DigestKind kind;
    unsigned size;             // output bytes
    uint32_t sha3_rate;        // sponge rate in bytes (SHA3 only)
    uint8_t *buffer;           // READ_BLOCK bytes shared by every file
    char hex[2 * MAX_DIGEST_BYTES + 1];
};

union DigestState {
    DigestCtx64 ctx64;
    DigestCtx128 ctx128;
    DigestCtxKeccak keccak;
};

void digest_begin(const DigestJob &job, DigestState &state)
{
    switch (job.kind) {
    case DIGEST_MD5: digest_md5_init(&state.ctx64); break;
    case DIGEST_SHA1: digest_sha1_init(&state.ctx64); break;
    case DIGEST_SHA256: digest_sha256_init(&state.ctx64); break;
    case DIGEST_SHA512: digest_sha512_init(&state.ctx128); break;
    case DIGEST_SHA3:
        digest_sha3_init(&state.keccak);
        state.keccak.input_block_bytes = job.sha3_rate;
        break;
    }
}

void digest_feed(const DigestJob &job, DigestState &state, const void *data, size_t length)
{
    switch (job.kind) {
    case DIGEST_SHA512: digest_sha512_update(&state.ctx128, data, length); break;
    case DIGEST_SHA3: digest_sha3_update(&state.keccak, data, length); break;
    default: digest_update_block64(&state.ctx64, data, length); break;
    }
}

// SHA3 output wider than the rate: the sponge is squeezed further, one
// permutation per rate's worth of bytes, as the Keccak construction does.
void sha3_squeeze(DigestCtxKeccak *ctx, uint8_t *out, unsigned size)
{
    const unsigned rate = ctx->input_block_bytes;
    unsigned done = 0;
    for (;;) {
        for (unsigned i = 0; i < rate && done < size; i++, done++)
            out[done] = uint8_t(ctx->state[i / 8] >> (8 * (i % 8)));
        if (done == size)
            return;
        digest_keccak_permute(ctx);
    }
}

void digest_finish(const DigestJob &job, DigestState &state, uint8_t *out)
{
    switch (job.kind) {
    case DIGEST_MD5: digest_md5_final(&state.ctx64, out); break;
    case DIGEST_SHA1:
    case DIGEST_SHA256: digest_sha1_sha256_final(&state.ctx64, out); break;
    case DIGEST_SHA512: digest_sha512_final(&state.ctx128, out); break;
    case DIGEST_SHA3:
        // The finish routine pads, permutes and copies 64 bytes; the
        // squeeze reads the same state and goes on where 64 do not do.
        digest_sha3_final(&state.keccak, out);
        sha3_squeeze(&state.keccak, out, job.size);
        break;
    }
}

// Digests one file into job.hex.  Returns false (after a warning) when the
// file cannot be opened or read.
bool digest_file(DigestJob &job, const char *name)
{
    const int fd = fd_open_input_with_warning(name);
    if (fd < 0)
        return false;
    DigestState state;
    digest_begin(job, state);
    bool ok = true;
    for (;;) {
        const ssize_t got = fd_read_retry(fd, job.buffer, READ_BLOCK);
        if (got < 0) {
            msg_print_error_errno("can't read '%s'", name);
            ok = false;
            break;
        }
        if (got == 0)
            break;
        digest_feed(job, state, job.buffer, size_t(got));
    }
    if (fd != STDIN_FILENO)
        close(fd);
    if (!ok)
        return false;
    uint8_t out[MAX_DIGEST_BYTES];
    digest_finish(job, state, out);
    *str_bytes_to_hex_lower(job.hex, out, job.size) = '\0';
    return true;
}

// One check list: "DIGEST  NAME" lines.  Returns the status of the list.
int check_list(DigestJob &job, const char *list_name, OptionMask opts)
{
    FILE *list = stream_open_input_with_warning(list_name);
    if (!list)
        return 1;
    int status = 0;
    unsigned lines = 0, mismatches = 0;
    while (char *line = stdio_read_line(list)) {
        lines++;
        char *blank = strchr(line, ' ');
        if (!blank) {
            if (opts & OPT_WARN)
                msg_print_error_text("invalid format");
            mismatches++;
            status = 1;
            free(line);
            continue;
        }
        *blank = '\0';
        char *file = blank + 1;
        if (*file == ' ' || *file == '*')
            file++;
        if (!digest_file(job, file) || strcasecmp(line, job.hex) != 0) {
            if (!(opts & OPT_SILENT))
                printf("%s: FAILED\n", file);
            mismatches++;
            status = 1;
        } else if (!(opts & OPT_SILENT)) {
            printf("%s: OK\n", file);
        }
        free(line);
    }
    if (mismatches && !(opts & OPT_SILENT)) {
        fflush(stdout);
        msg_print_error("WARNING: %u of %u computed checksums did NOT match", mismatches, lines);
    }
    if (stdio_close_nonstdin_checked(list)) {
        // A list that breaks off must not pass for a shorter one.
        msg_print_error_errno("can't read '%s'", list_name);
        status = 1;
    } else if (lines == 0) {
        msg_print_error("%s: no checksum lines found", list_name);
        status = 1;
    }
    return status;
}

}  // namespace

int md5_sha1_sum_applet(int /*argc*/, char **argv)
{
    DigestJob job{};
    // md5[s]um, sha[1]sum, sha[2]56sum, sha[3]sum, sha[5]12sum
    switch (g_rt.applet_name[3]) {
    case '1': job.kind = DIGEST_SHA1; job.size = 20; break;
    case '2': job.kind = DIGEST_SHA256; job.size = 32; break;
    case '3': job.kind = DIGEST_SHA3; break;
    case '5': job.kind = DIGEST_SHA512; job.size = 64; break;
    default: job.kind = DIGEST_MD5; job.size = 16; break;
    }
    OptionMask opts;
    if (job.kind == DIGEST_SHA3) {
        int bits = 224;
        opts = opt_parse_argv(argv, SHA3_OPTIONS, &bits);
        if (bits % 32 != 0 || bits < 32 || bits > 768)
            msg_die("bad -a%u", unsigned(bits));
        job.sha3_rate = 200 - unsigned(bits) / 4;
        job.size = unsigned(bits) / 8;
    } else {
        opts = opt_parse_argv(argv, OPTIONS);
    }
    argv += optind;
    static char dash[] = "-";
    static char *stdin_only[] = {dash, nullptr};
    if (!*argv)
        argv = stdin_only;

    job.buffer = static_cast<uint8_t *>(mem_alloc_pages_or_die(READ_BLOCK));
    int status = 0;
    for (; *argv; argv++) {
        if (opts & OPT_CHECK) {
            status |= check_list(job, *argv, opts);
        } else if (digest_file(job, *argv)) {
            printf("%s  %s\n", job.hex, *argv);
        } else {
            status = 1;
        }
    }
    free(job.buffer);
    msg_flush_stdout_exit(status);
}
