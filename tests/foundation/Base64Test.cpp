/*
 * Checks Base64 encoding and decoding through both the whole-buffer calls and the block calls that
 * carry state between pieces. Fixed tables pin exact texts, and the piecewise tests compare their
 * output with a one-shot result. Block encoding follows one order: init the state, feed blocks,
 * then call blockend once to flush the remainder and padding. The final test relies on the round
 * trip alone, using random binary data.
 */
#include "foundation/Base64.h"
#include "foundation/cdecode.h"
#include "foundation/cencode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The iterator range keeps embedded zero bytes, so binary results compare in full.
std::string Bytes(const std::vector<unsigned char>& v)
{
    return std::string(v.begin(), v.end());
}

// The pieces must add up to no more than data.size(), since each one advances the read offset
// unchecked. A piece must also fit out once encoded: 100 bytes need at most 136 characters.
std::string EncodeInPieces(const std::string& data, const std::vector<int>& pieces)
{
    base64_encoder_state state;
    base64_init_encodestate(&state);
    std::string text;
    std::size_t done = 0;
    char out[512];
    for (int piece : pieces) {
        int n = base64_encode_block(data.data() + done, piece, out, &state);
        text.append(out, static_cast<std::size_t>(n));
        done += static_cast<std::size_t>(piece);
    }
    int n = base64_encode_blockend(out, &state);
    text.append(out, static_cast<std::size_t>(n));
    return text;
}

} // namespace

TEST(Base64, EncodeTexts)
{
    // The explicit length 3 keeps the leading zero byte. Bytes 00 ff fe split into the values 0,
    // 15, 63, 62, so this row reaches both '/' and '+'.
    struct {
        std::string in, out;
    } cases[] = {{"abc", "YWJj"},
                 {"ab", "YWI="},
                 {"a", "YQ=="},
                 {"", ""},
                 {"Man is", "TWFuIGlz"},
                 {std::string("\x00\xff\xfe", 3), "AP/+"},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64::Encode(c.in.data(), static_cast<unsigned>(c.in.size())), c.out);
        EXPECT_EQ(Bytes(Base64::Decode(c.out)), c.in);
    }
}

TEST(Base64, WholeAndPiecesGiveTheSameText)
{
    std::string data(100, '\0');
    for (int i = 0; i < 100; ++i)
        data[i] = static_cast<char>(i * 37 + 11);
    std::string whole = Base64::Encode(data.data(), 100);
    // 100 bytes make 34 groups of three, the last one padded, and 34 * 4 = 136.
    EXPECT_EQ(whole.size(), 136u);
    EXPECT_EQ(whole.find('\n'), std::string::npos);

    // The splits cut inside three-byte groups, and the zero-length pieces must leave the state
    // unchanged.
    for (const std::vector<int>& pieces : std::vector<std::vector<int>>{
             {1, 2, 97}, {100}, {99, 1}, {0, 50, 0, 50}, {4, 4, 4, 4, 84}, {2, 2, 2, 94}}) {
        EXPECT_EQ(EncodeInPieces(data, pieces), whole);
    }

    // Decoding in pieces too: the partial byte waits in the state.
    base64_decoder_state state;
    base64_init_decodestate(&state);
    std::string decoded;
    char out[200];
    // Seven is not a multiple of four, so most chunks end in the middle of a four-character group.
    for (std::size_t at = 0; at < whole.size(); at += 7) {
        std::size_t n = std::min<std::size_t>(7, whole.size() - at);
        int got = base64_decode_block(whole.data() + at, static_cast<int>(n), out, &state);
        decoded.append(out, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(decoded, data);
}

// The tail is what the block call could not yet emit: "a" gives "YQ==", with 'Y' written at once
// and "Q==" left for blockend.
TEST(Base64, BlockEndReturnsPaddedTail)
{
    struct {
        std::string in;
        int tail;
    } cases[] = {{"a", 3}, {"ab", 2}, {"abc", 0}};
    for (const auto& c : cases) {
        base64_encoder_state state;
        base64_init_encodestate(&state);
        char out[8];
        base64_encode_block(c.in.data(), static_cast<int>(c.in.size()), out, &state);
        EXPECT_EQ(base64_encode_blockend(out, &state), c.tail) << c.in;
    }
    EXPECT_EQ(base64_encode_value(0), 'A');
    EXPECT_EQ(base64_encode_value(63), '/');
    EXPECT_EQ(base64_encode_value(64), '=');
    EXPECT_EQ(base64_encode_value(-1), '=');
    EXPECT_EQ(base64_decode_value('+'), 62);
    EXPECT_EQ(base64_decode_value('='), -2);
    EXPECT_EQ(base64_decode_value(' '), -1);
    EXPECT_EQ(base64_decode_value(static_cast<char>(0xc3)), -1); // bytes above 127 index safely
}

// A lone "Y" holds 6 bits and yields no byte, while "YW" holds 12 and yields one. Padding does not
// restart the grouping: "YQ==YQ==" decodes like "YQYQ", giving 61 06 10 in hex.
TEST(Base64, DecodeSkipsOutsideCharacters)
{
    struct {
        std::string text, bytes;
    } cases[] = {{"YWJj", "abc"},           {"YW Jj", "abc"},  {"YWI=", "ab"},     {"Y\r\nW\tJj\n", "abc"},
                 {"Y\xc3\xa9WJj", "abc"}, {"", ""},           {"====", ""},       {"Y", ""},
                 {"YW", "a"},              {"YWJ", "ab"},     {"YQ==YQ==", "a\x06\x10"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Bytes(Base64::Decode(c.text)), c.bytes) << c.text;
        EXPECT_EQ(Base64::DecodedSize(c.text), c.bytes.size()) << c.text;
    }
}

TEST(Base64, BoundedDecodeRefusesSmallBuffers)
{
    char out[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(Base64::Decode("YWJj", out, 2), -1);
    EXPECT_EQ(out[0], 'x'); // nothing written
    EXPECT_EQ(Base64::Decode("YWJj", out, 3), 3);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(out[3], 'x'); // no partial byte after the last complete one
    EXPECT_EQ(Base64::Decode("", out, 0), 0);
    // Two bytes are needed and the capacity is 0, so the result is -1, unlike the empty text
    // above, which fits.
    EXPECT_EQ(Base64::Decode("YWI=", nullptr, 0), -1);
}

TEST(Base64, RandomRoundTrip)
{
    std::mt19937 rng(4242u);
    std::uniform_int_distribution<int> byte(0, 255), size(0, 300);
    for (int n = 0; n < 200; ++n) {
        std::string data(static_cast<std::size_t>(size(rng)), '\0');
        for (char& c : data)
            c = static_cast<char>(byte(rng));
        std::string text = Base64::Encode(data.data(), static_cast<unsigned>(data.size()));
        // Integer division rounds up to whole groups: 0 bytes give 0 characters, 1 gives 4, 300
        // give 400.
        EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
        EXPECT_EQ(Bytes(Base64::Decode(text)), data);
    }
}
