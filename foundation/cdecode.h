// Streaming Base64 decoder: skips every character outside the alphabet (padding, blanks, line breaks).
#pragma once

struct base64_decoder_state {
    int step;         // 0 to 3 characters of the current group seen
    char partialByte; // the partly filled output byte
};

void base64_init_decodestate(base64_decoder_state* state);
// 0 to 63 for an alphabet character, -2 for '=', -1 for anything else.
int base64_decode_value(char c);
// Writes only complete bytes (at most length * 3 / 4 + 1 of them, counting the state's partial byte);
// the partial byte stays in the state. Returns the number of bytes written.
int base64_decode_block(const char* in, int length, char* out, base64_decoder_state* state);
