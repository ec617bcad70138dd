// The frame reader and the word splitters on byte strings: what is a frame, what is skipped or dropped, and how words and quoted pieces split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interfaces/KvtFrame.h"

namespace {

struct StreamCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> frames;
    int dropped;
};

// Feeds the reader one byte at a time, as a socket might deliver them, and collects the finished
// frames. The count behind dropped starts at 0 with each call.
std::vector<std::string> FramesOf(const std::string& bytes, int* dropped)
{
    KvtFrameReader reader;
    std::vector<std::string> frames;
    *dropped = 0;
    for (char b : bytes) {
        switch (reader.Feed(b)) {
        case KvtFrameReader::Result::Frame:
            // The frame is also terminated with a zero behind its last byte, so it can be read as
            // a C string.
            EXPECT_EQ(reader.Frame()[reader.Length()], '\0');
            // Copied by length, since a frame may contain zero bytes, and copied at once, before
            // the next byte is fed.
            frames.emplace_back(reader.Frame(), static_cast<std::size_t>(reader.Length()));
            break;
        case KvtFrameReader::Result::Dropped: ++*dropped; break;
        case KvtFrameReader::Result::None: break;
        }
    }
    return frames;
}

class Streams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Streams, FramesRunFromStartToEndToken)
{
    int dropped = 0;
    EXPECT_EQ(FramesOf(GetParam().bytes, &dropped), GetParam().frames);
    EXPECT_EQ(dropped, GetParam().dropped);
}

// The start token has 8 bytes, so token and body together fill 1019 bytes with no end token among
// them.
const std::string longBody(1019 - 8, 'x');

// A frame may have 1019 bytes including both tokens: 8 for the start, 1004 of body and 7 for "
// KVTEND" are kept. If no end has come by then, the frame is dropped once, and its late KVTEND is
// skipped like any bytes between frames. A second start token doesn't restart a frame, and an
// unfinished frame isn't counted as dropped.
INSTANTIATE_TEST_SUITE_P(
    KvtFrameReader, Streams,
    ::testing::Values(
        StreamCase{"BytesBeforeTheStartAreSkipped", "\n\r junk KVTSTAR KVTSTART 1 CMD GetVersion KVTEND\n",
                   {"KVTSTART 1 CMD GetVersion KVTEND"}, 0},
        StreamCase{"StartDirectlyFollowedByEnd", "KVTSTARTKVTEND", {"KVTSTARTKVTEND"}, 0},
        StreamCase{"TwoFramesWithoutLineEnds", "KVTSTART 1 A KVTENDKVTSTART 2 B KVTEND",
                   {"KVTSTART 1 A KVTEND", "KVTSTART 2 B KVTEND"}, 0},
        StreamCase{"AStartInsideAFrameIsBody", "KVTSTART 1 KVTSTART 2 KVTEND", {"KVTSTART 1 KVTSTART 2 KVTEND"}, 0},
        StreamCase{"AFrameOf1019BytesWithoutEndIsDroppedAndTheNextIsRead",
                   "KVTSTART" + longBody + " KVTEND KVTSTART 3 C KVTEND", {"KVTSTART 3 C KVTEND"}, 1},
        StreamCase{"TheLongestFrameIsKept", "KVTSTART" + std::string(1019 - 8 - 7, 'y') + " KVTEND",
                   {"KVTSTART" + std::string(1019 - 8 - 7, 'y') + " KVTEND"}, 0},
        StreamCase{"AnUnfinishedFrameGivesNothing", "KVTSTART 1 ALIVEJOG 1 2", {}, 0}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST(KvtFrameReader, BytesOfAnyValueNeverOverflowAndZeroBytesBelongToTheFrame)
{
    std::string bytes = "KVTSTART ";
    // The length is given because the literal begins with a zero byte, at which a plain conversion
    // would stop.
    bytes += std::string("\0\xff\x01", 3);
    bytes += " KVTEND";
    int dropped = 0;
    // The 5000 zero bytes lie between two frames and exceed the frame limit, yet count neither as
    // a frame nor as a drop.
    const auto frames = FramesOf(bytes + std::string(5000, '\0') + bytes, &dropped);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], bytes);
    EXPECT_EQ(dropped, 0);
}

// Shared by both splitters; words holds the expected pieces in order.
struct SplitCase {
    std::string text;
    std::vector<std::string> words;
};

class Words : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Words, RunsOfBlanksSeparateAndOtherWhiteSpaceBelongsToAWord)
{
    const std::string& t = GetParam().text;
    EXPECT_EQ(SplitKvtWords(t.c_str(), t.size()), GetParam().words);
}

// Only the blank separates: a tab stays inside "12\tCMD", and a line feed between blanks is a word
// of its own. Leading and trailing blanks give no empty words.
INSTANTIATE_TEST_SUITE_P(KvtWords, Words,
                         ::testing::Values(SplitCase{"KVTSTART 1 CMD GetVersion KVTEND",
                                                     {"KVTSTART", "1", "CMD", "GetVersion", "KVTEND"}},
                                           SplitCase{"  KVTSTART   12\tCMD  \n KVTEND  ",
                                                     {"KVTSTART", "12\tCMD", "\n", "KVTEND"}},
                                           SplitCase{"", {}}, SplitCase{"     ", {}}));

class Quoted : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Quoted, EscapedSeparatorsStayInsideAPiece)
{
    EXPECT_EQ(SplitIgnoreEscaped(GetParam().text, '"'), GetParam().words);
}

// A piece is closed by a separator; the rest is what follows the last one. Counted in real
// characters, the four backslashes in the closed piece before "q" become one, while the two in the
// rest before "s" stay two.
INSTANTIATE_TEST_SUITE_P(
    SplitIgnoreEscaped, Quoted,
    ::testing::Values(SplitCase{"a\"b\"c", {"a", "b", "c"}},
                      // The escaped quote keeps its backslash and stays in the piece.
                      SplitCase{"say \\\"hi\\\" now\"x", {"say \\\"hi\\\" now", "x"}},
                      // Adjacent separators give an empty piece; an empty rest is no piece.
                      SplitCase{"a\"\"b\"", {"a", "", "b"}},
                      // Runs of backslashes shrink to one in closed pieces, not in the rest.
                      SplitCase{"p\\\\\\\\q\"r\\\\s", {"p\\q", "r\\\\s"}}, SplitCase{"", {}}));

} // namespace
