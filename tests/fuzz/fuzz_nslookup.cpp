// libFuzzer target of nslookup's reader of a server's reply.  The input is
// the query's type (2 bytes), a flags byte (bit 0: -debug), the queried
// name up to a NUL, and the reply.  The query is built as nslookup builds
// it (ID 0x1234); the reply, at most as long as nslookup reads, is tested
// against it, and an answer's records are printed to text whether the
// reply answers or not (so the printer is reached without a matching
// question too).
// Messages are silenced and the die path throws back here.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/runtime.h"
#include "fuzz_quiet.h"
#include "net/nslookup_message.h"

namespace {

constexpr uint16_t QUERY_ID = 0x1234;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_die_path("fuzz");
    if (size < 3)
        return 0;
    const uint16_t type = uint16_t(data[0] << 8 | data[1]);
    const bool debug = data[2] & 1;
    const char *name = reinterpret_cast<const char *>(data + 3);
    const auto *nul = static_cast<const uint8_t *>(memchr(data + 3, 0, size - 3));
    if (!nul)
        return 0;
    unsigned char query[NSLOOKUP_MESSAGE_SIZE];
    const size_t query_length = nslookup_build_query(query, name, QUERY_ID, type);
    if (query_length != 0) {
        // A server's echo of the query, the QR bit set, answers it.
        if (query_length < 17 || query_length > NSLOOKUP_MESSAGE_SIZE)
            abort();
        unsigned char echo[NSLOOKUP_MESSAGE_SIZE];
        memcpy(echo, query, query_length);
        echo[2] |= 0x80;
        if (!nslookup_reply_answers(query, query_length, echo, query_length))
            abort();
    }

    // The reply in a block of its own length, as recv leaves it.
    size_t length = size - size_t(nul + 1 - data);
    if (length > NSLOOKUP_MESSAGE_SIZE)
        length = NSLOOKUP_MESSAGE_SIZE;
    auto *reply = static_cast<unsigned char *>(malloc(length ? length : 1));
    memcpy(reply, nul + 1, length);
    try {
        if (query_length != 0 && length >= 4)
            nslookup_reply_answers(query, query_length, reply, length);
        std::string text;
        nslookup_format_answer(reply, length, debug, &text);
    } catch (const AppletExit &) {
    }
    free(reply);
    return 0;
}
