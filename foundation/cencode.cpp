/*
 * Encodes bytes as Base64 across any number of calls. The state keeps the bits that do not yet
 * fill a character, so the order is init, then blocks, then one blockend to flush the remainder
 * and write the padding. No terminating zero is written.
 */
#include "foundation/cencode.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

void base64_init_encodestate(base64_encoder_state* state)
{
    state->step = 0;
    state->pendingBits = 0;
    state->groupCount = 0;
}

char base64_encode_value(char v)
{
    if (v < 0 || v >= 64)
        return '=';
    return kAlphabet[static_cast<unsigned char>(v)];
}

int base64_encode_block(const char* in, int length, char* out, base64_encoder_state* state)
{
    char* o = out;
    unsigned pending = static_cast<unsigned char>(state->pendingBits);
    for (int i = 0; i < length; ++i) {
        unsigned b = static_cast<unsigned char>(in[i]);
        // "Man" is 77, 97, 110: 77 >> 2 is 19 'T', 16 + 6 is 22 'W', 4 + 1 is 5 'F', and 110 &
        // 0x3f is 46 'u'.
        switch (state->step) {
        case 0:
            *o++ = base64_encode_value(static_cast<char>(b >> 2));
            pending = (b & 0x03u) << 4;
            state->step = 1;
            break;
        case 1:
            *o++ = base64_encode_value(static_cast<char>(pending | (b >> 4)));
            pending = (b & 0x0fu) << 2;
            state->step = 2;
            break;
        default:
            *o++ = base64_encode_value(static_cast<char>(pending | (b >> 6)));
            *o++ = base64_encode_value(static_cast<char>(b & 0x3fu));
            pending = 0;
            state->step = 0;
            ++state->groupCount;
            break;
        }
    }
    state->pendingBits = static_cast<char>(pending);
    return static_cast<int>(o - out);
}

int base64_encode_blockend(char* out, base64_encoder_state* state)
{
    int written = 0;
    // The block call has already written the group's first characters: after a lone 'M' it wrote
    // 'T', and this adds "Q==".
    if (state->step == 1) {
        out[0] = base64_encode_value(state->pendingBits);
        out[1] = '=';
        out[2] = '=';
        written = 3;
    } else if (state->step == 2) {
        out[0] = base64_encode_value(state->pendingBits);
        out[1] = '=';
        written = 2;
    }
    if (written > 0)
        ++state->groupCount;
    // Ready for a new text, but groupCount runs on until the state is initialised again.
    state->step = 0;
    state->pendingBits = 0;
    return written;
}
