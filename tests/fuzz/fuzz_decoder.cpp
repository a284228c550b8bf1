// libFuzzer target of one decoder (chosen at build time by FUZZ_FORMAT):
// the input goes to a memory file, the decoder runs in this process and
// collects its output in memory under a limit, messages are silenced and
// the die path throws back here.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "archivers/coders/coders.h"
#include "archivers/unpack/unpack.h"
#include "core/runtime.h"
#include "fuzz_quiet.h"

namespace {

constexpr uint32_t OUTPUT_LIMIT = 256u << 10;

int64_t run_decoder(UnpackState *state, size_t size)
{
    switch (FUZZ_FORMAT) {
    case 0:
        return unpack_gz_stream(state);
    case 1:
        state->compressed_left = size;
        return unpack_inflate_zip_member(state);
    case 2:
        return unpack_z_stream(state);
    case 3:
        return unpack_lzma_stream(state);
    case 4:
        return unpack_xz_stream(state);
    case 5:
        return unpack_bz2_stream(state);
    default:
        return lzop_code(state, LZOP_DECOMPRESS);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int in_fd = -1, null_fd = -1;
    if (in_fd < 0) {
        in_fd = memfd_create("fuzz-input", 0);
        null_fd = open("/dev/null", O_WRONLY);
        fuzz_quiet_die_path("fuzz");
    }
    if (ftruncate(in_fd, 0) != 0 || pwrite(in_fd, data, size, 0) != ssize_t(size))
        abort();
    lseek(in_fd, 0, SEEK_SET);
    UnpackState state;
    unpack_state_clear(&state);
    state.input_fd = in_fd;
    // lzop writes to a descriptor; the others collect in memory.
    state.output_fd = null_fd;
    state.memory_limit = FUZZ_FORMAT == 6 ? 0 : OUTPUT_LIMIT;
    try {
        run_decoder(&state, size);
    } catch (const AppletExit &) {
    }
    free(state.memory_buffer);
    return 0;
}
