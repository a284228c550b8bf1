// The LZMA decoder shared by the .lzma reader and the LZMA2 chunks of xz:
// a range decoder over memory, the probability model, and an output window
// that grows on demand up to the dictionary size and then wraps.
#pragma once

#include <cstddef>
#include <cstdint>

// The most input one symbol can take; input buffers keep this much zero
// padding after their last byte so a symbol never reads past the buffer.
constexpr size_t LZMA_SYMBOL_INPUT_MAX = 64;

constexpr unsigned LZMA_STATES = 12;
constexpr unsigned LZMA_POS_STATES_MAX = 16;

struct LzmaLengthModel {
    uint16_t choice;
    uint16_t choice2;
    uint16_t low[LZMA_POS_STATES_MAX][8];
    uint16_t mid[LZMA_POS_STATES_MAX][8];
    uint16_t high[256];
};

struct LzmaModel {
    uint16_t is_match[LZMA_STATES][LZMA_POS_STATES_MAX];
    uint16_t is_rep[LZMA_STATES];
    uint16_t is_rep_g0[LZMA_STATES];
    uint16_t is_rep_g1[LZMA_STATES];
    uint16_t is_rep_g2[LZMA_STATES];
    uint16_t is_rep0_long[LZMA_STATES][LZMA_POS_STATES_MAX];
    uint16_t dist_slot[4][64];
    uint16_t dist_special[114];
    uint16_t align[16];
    LzmaLengthModel match_len;
    LzmaLengthModel rep_len;
};

// Receives each stretch of decoded bytes; false stops decoding (the
// receiver reported the failure).
using LzmaSink = bool (*)(void *context, const uint8_t *bytes, size_t count);

struct LzmaDecoder {
    unsigned lc, lp, pb;
    uint32_t dict_size;          // the stream's dictionary size
    uint16_t *literal;           // 0x300 << (lc + lp) probabilities
    size_t literal_count;        // allocated
    LzmaModel model;

    // Coder state.
    unsigned state;
    uint32_t rep[4];             // distances minus one
    uint32_t pending_len;        // bytes of a match still to copy
    uint32_t range, code;
    const uint8_t *in;           // next input byte
    const uint8_t *in_check;     // decoding stops before a symbol past this

    // Output window: window[0 .. capacity), written up to pos; bytes
    // before flushed went to the sink.  It grows until it holds dict_size
    // bytes, then wraps.
    uint8_t *window;
    size_t capacity;
    size_t allocated;            // bytes behind window (at least capacity)
    size_t limit_capacity;       // largest capacity (at least dict_size)
    size_t pos;
    size_t flushed;
    bool wrapped;
    uint64_t total;              // bytes decoded since the window was reset

    LzmaSink sink;
    void *sink_context;
};

enum LzmaStatus : int {
    LZMA_OK = 0,          // the output limit was reached
    LZMA_NEED_INPUT = 1,  // in passed in_check before a symbol
    LZMA_END_MARK = 2,    // the end marker was decoded
    LZMA_CORRUPT = -1,
};

// Sets lc/lp/pb from a properties byte (false when above 224).
bool lzma_set_properties(LzmaDecoder *d, unsigned properties);
// Allocates the window (grows later) and the literal probabilities for the
// current lc and lp, taking the buffers a freed decoder left behind when
// there are some.  Dies "out of memory".
void lzma_decoder_setup(LzmaDecoder *d);
// Keeps the window and probabilities (up to a bound) for the next decoder
// of the process: many small streams, such as compressed kernel modules,
// then allocate and grow a window once, not once each.
void lzma_decoder_free(LzmaDecoder *d);
// Probabilities back to 1024, state and distances to 0.
void lzma_reset_state(LzmaDecoder *d);
// Empties the window (a new dictionary).
void lzma_reset_window(LzmaDecoder *d);
// Starts the range decoder on 5 bytes at d->in; false when the first is
// not 0.
bool lzma_range_start(LzmaDecoder *d);
// Decodes until want more bytes came out (or the end marker); the caller
// sets in_check and keeps LZMA_SYMBOL_INPUT_MAX readable bytes after it.
LzmaStatus lzma_decode(LzmaDecoder *d, uint64_t want, uint64_t *produced);
// The same for input cut short at end (LZMA_SYMBOL_INPUT_MAX zero bytes
// readable after it): every byte whose symbol had all its input comes out,
// and LZMA_NEED_INPUT says the next symbol runs past end.
LzmaStatus lzma_decode_cut(LzmaDecoder *d, const uint8_t *end, uint64_t want, uint64_t *produced);
// Hands the unflushed bytes to the sink; false when it refused.
bool lzma_flush(LzmaDecoder *d);
// Copies count bytes into the window as they are (LZMA2 stored chunks).
bool lzma_put_stored(LzmaDecoder *d, const uint8_t *bytes, size_t count);
