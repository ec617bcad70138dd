/*
 * Decodes Base64 text piece by piece, using a lookup table built at compile time. Each alphabet
 * character supplies six bits, and the state carries the position in the group and the unfinished
 * byte between calls. Initialise the state before the first block of each text.
 */
#include "foundation/cdecode.h"

namespace {

struct DecodeTable {
    signed char value[256];
    // constexpr, so the table is ready before any static constructor could decode.
    constexpr DecodeTable() : value{}
    {
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (signed char& v : value)
            v = -1;
        // Stops at 64 so that the array's terminating zero keeps the value -1.
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        value[static_cast<unsigned char>('=')] = -2;
    }
};

constexpr DecodeTable kTable;

} // namespace

void base64_init_decodestate(base64_decoder_state* state)
{
    state->step = 0;
    state->partialByte = 0;
}

int base64_decode_value(char c)
{
    return kTable.value[static_cast<unsigned char>(c)];
}

int base64_decode_block(const char* in, int length, char* out, base64_decoder_state* state)
{
    char* o = out;
    unsigned partial = static_cast<unsigned char>(state->partialByte);
    for (int i = 0; i < length; ++i) {
        int v = base64_decode_value(in[i]);
        // Padding is skipped like a line break and leaves step alone, so it does not start a new
        // group.
        if (v < 0)
            continue;
        unsigned bits = static_cast<unsigned>(v);
        // "TWFu" has values 19, 22, 5, 46: 19 << 2 is 76, plus 22 >> 4 gives 77 'M'; then 96 + 1
        // gives 'a' and 64 + 46 gives 'n'.
        switch (state->step) {
        case 0:
            partial = (bits << 2) & 0xffu;
            state->step = 1;
            break;
        case 1:
            *o++ = static_cast<char>(partial | (bits >> 4));
            partial = (bits & 0x0fu) << 4;
            state->step = 2;
            break;
        case 2:
            *o++ = static_cast<char>(partial | (bits >> 2));
            partial = (bits & 0x03u) << 6;
            state->step = 3;
            break;
        default:
            *o++ = static_cast<char>(partial | bits);
            partial = 0;
            state->step = 0;
            break;
        }
    }
    state->partialByte = static_cast<char>(partial);
    return static_cast<int>(o - out);
}
