// Streaming Base64 encoder: input may be fed in pieces of any length; no line breaks are written.
#pragma once

struct base64_encoder_state {
    int step;         // 0, 1 or 2 input bytes of the current group seen
    char pendingBits; // bits already known of the next output character
    int groupCount;   // complete 4-character groups written
};

void base64_init_encodestate(base64_encoder_state* state);
// The alphabet character for 0 <= v < 64, otherwise '='.
char base64_encode_value(char v);
// Writes 4 characters per complete group of 3 bytes (out needs room for (length + 2) / 3 * 4);
// leftover bytes stay in the state. Returns the number of characters written.
int base64_encode_block(const char* in, int length, char* out, base64_encoder_state* state);
// Flushes a leftover group with its padding (out needs room for 3); returns 3, 2 or 0.
int base64_encode_blockend(char* out, base64_encoder_state* state);
