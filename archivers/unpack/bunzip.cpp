// bzip2 streams through the shared decoder core, concatenated streams
// one after another.
#include <cstdlib>
#include <cstring>

#include "core/bz2.h"
#include "core/fdio.h"
#include "core/messages.h"
#include "unpack.h"

namespace {

// The decoder of the last stream, reused by the next one: a run over many
// files allocates no decoder memory per file.
Bz2Decoder *g_spare;

}  // namespace

int64_t unpack_bz2_stream(UnpackState *state)
{
    static const uint8_t magic[2] = {'B', 'Z'};
    if (unpack_check_signature(state, magic) != 0)
        return -1;

    uint8_t buffer[BZ2_IO_BUFFER_SIZE];
    size_t leftover = 0;  // input read past the previous stream
    int64_t total = 0;
    for (;;) {
        Bz2Decoder *core = nullptr;
        int result = 0;
        // Writes what the core decoded; false after a failed write.
        auto put = [&](size_t produced) {
            if (produced && unpack_write(state, buffer, produced) != ssize_t(produced))
                return false;
            total += int64_t(produced);
            return true;
        };
        try {
            result = bz2_decoder_start_reusing(&core, &g_spare, state->input_fd, buffer, leftover);
            while (result == BZ2_OK) {
                const int r = bz2_read_decoded(core, buffer, sizeof buffer);
                if (r < 0)
                    result = r;
                if (!put(r < 0 ? core->produced : sizeof buffer - size_t(r))) {
                    bz2_decoder_keep(core, &g_spare);
                    return -4;
                }
            }
        } catch (const Bz2InputEnd &end) {
            result = end.code;
            // Whatever came out before the input ended is written all the
            // same (core is NULL when it ended inside the stream header).
            if (core && !put(core->produced)) {
                bz2_decoder_keep(core, &g_spare);
                return -4;
            }
        }
        if (result != BZ2_END) {
            msg_print_error("bunzip error %d", result);
            bz2_decoder_keep(core, &g_spare);
            return result;
        }
        if (core->stored_crc != core->combined_crc) {
            msg_print_error_text("CRC error");
            bz2_decoder_keep(core, &g_spare);
            return -1;
        }

        // Another stream may follow right after this one.
        leftover = core->in_size - core->in_pos;
        if (leftover > sizeof buffer)
            leftover = sizeof buffer;
        memcpy(buffer, core->in_buf + core->in_pos, leftover);
        bz2_decoder_keep(core, &g_spare);
        if (leftover < 2) {
            const ssize_t got = fd_read_all(state->input_fd, buffer + leftover, 2 - leftover);
            if (got > 0)
                leftover += size_t(got);
        }
        if (leftover < 2 || buffer[0] != 'B' || buffer[1] != 'Z')
            return total;
        leftover -= 2;
        memmove(buffer, buffer + 2, leftover);
    }
}
