/*
 * Turns bytes into Base64 text and back by feeding the cencode/cdecode block codec in pieces of at
 * most kChunk. One codec state runs through all pieces of a call, so a group split between two
 * pieces still joins up. Decoding counts its result with DecodedSize first, and the vector form of
 * Decode passes its own buffer to the bounded form.
 */
#include "foundation/Base64.h"

#include <algorithm>
#include <climits>

#include "foundation/cdecode.h"
#include "foundation/cencode.h"

namespace {

// Pieces small enough for the block codec's int lengths; a multiple of 3 and of 4.
constexpr std::size_t kChunk = 3 * 4 * 4096;

} // namespace

std::string Base64::Encode(const char* data, unsigned int length)
{
    std::string text;
    if (data == nullptr || length == 0)
        return text;
    // Rounds up to whole groups of three bytes, four characters each: 4 bytes give (4 + 2) / 3 * 4
    // = 8. The codec writes straight into this room, and the last resize trims it to what was
    // written.
    text.resize((static_cast<std::size_t>(length) + 2) / 3 * 4);
    base64_encoder_state state;
    base64_init_encodestate(&state);
    std::size_t written = 0;
    for (std::size_t done = 0; done < length;) {
        std::size_t piece = std::min<std::size_t>(kChunk, length - done);
        written += static_cast<std::size_t>(
            base64_encode_block(data + done, static_cast<int>(piece), &text[written], &state));
        done += piece;
    }
    written += static_cast<std::size_t>(base64_encode_blockend(&text[written], &state));
    text.resize(written);
    return text;
}

std::size_t Base64::DecodedSize(const std::string& text)
{
    std::size_t valid = 0;
    for (char c : text)
        if (base64_decode_value(c) >= 0)
            ++valid;
    // Two leftover characters carry 12 bits, so 1 byte; three carry 18 bits, so 2 bytes; a single
    // one gives none. Seven valid characters make 3 + 2 = 5.
    return valid / 4 * 3 + (valid % 4) * 6 / 8;
}

std::vector<unsigned char> Base64::Decode(const std::string& text)
{
    std::vector<unsigned char> bytes(DecodedSize(text));
    if (bytes.empty())
        return bytes;
    int n = Decode(text, reinterpret_cast<char*>(bytes.data()), bytes.size());
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

int Base64::Decode(const std::string& text, char* out, std::size_t capacity)
{
    std::size_t needed = DecodedSize(text);
    // Checked before the codec runs, so out stays untouched on -1; the INT_MAX bound keeps the
    // count within the return type.
    if (needed > capacity || needed > static_cast<std::size_t>(INT_MAX))
        return -1;
    if (needed == 0)
        return 0;
    base64_decoder_state state;
    base64_init_decodestate(&state);
    std::size_t written = 0;
    for (std::size_t done = 0; done < text.size();) {
        std::size_t piece = std::min(kChunk, text.size() - done);
        written += static_cast<std::size_t>(base64_decode_block(text.data() + done, static_cast<int>(piece),
                                                                out + written, &state));
        done += piece;
    }
    return static_cast<int>(written);
}
