// The smart cameras' frames without a socket: frames cut from tables of chunks as reads deliver them,
// and what one frame says (verdict, values, picture bounds).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/vision/SmartCameraKit.h"
#include "vision/SmartCameraFrame.h"

namespace {

using Camera::SmartCameraFrameAssembler;
using SmartCameraKit::Frame;
using SmartCameraKit::Pass;

// One row of the assembler's table: the chunks go in one by one, and the frames that come out must
// match in content and order. An empty frames list means that all the bytes were dropped or are
// still waiting.
struct ChunkCase {
    // Becomes the last part of the test's name, so GoogleTest needs it unique in the table and
    // made of letters, digits and underscores.
    const char* name;
    std::vector<std::string> chunks;  // as the reads deliver them
    std::vector<std::string> frames;  // what the assembler hands on, each without its end mark
};

// The assembler comes in by reference because it keeps unfinished bytes between calls, which lets
// a test feed it again after an overflow.
std::vector<std::string> Assemble(SmartCameraFrameAssembler& assembler, const std::vector<std::string>& chunks)
{
    std::vector<std::string> frames;
    for (const std::string& chunk : chunks) {
        assembler.Add(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(),
                      [&](const unsigned char* frame, std::size_t length) {
                          // Built from pointer and length, not as a C string: a picture may hold
                          // zero bytes, which would otherwise end the copy early.
                          frames.emplace_back(reinterpret_cast<const char*>(frame), length);
                      });
    }
    return frames;
}

class FrameAssembly : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(FrameAssembly, CutsTheFramesOutOfTheChunks)
{
    // Both kinds must cut these chunks alike, since none of the rows fills the buffer. The
    // assembler is made anew for each kind so that bytes left waiting by the first run can't reach
    // the second.
    for (bool fullIsError : {false, true}) {
        SmartCameraFrameAssembler assembler(fullIsError);
        EXPECT_EQ(Assemble(assembler, GetParam().chunks), GetParam().frames) << fullIsError;
    }
}

const std::string pass = Pass(0.9, 1, 3, 400, 280, 45.5, 0.1);

// In "InPieces" the first 12 bytes already hold the whole nine-character "0000start", so they are
// kept. The end mark then arrives as "st" and "op" and is still found, because it is sought across
// chunks once a frame is buffered. A start mark has no such help while the buffer is empty.
INSTANTIATE_TEST_SUITE_P(
    Chunks, FrameAssembly,
    ::testing::Values(
        ChunkCase{"Whole", {"0000startFAILstop"}, {"0000startFAIL"}},
        ChunkCase{"InPieces", {pass.substr(0, 12), pass.substr(12, 5), pass.substr(17) + "st", "op"}, {pass}},
        ChunkCase{"TwoInOneChunk", {Frame(pass) + Frame("0000startFAIL")}, {pass, "0000startFAIL"}},
        ChunkCase{"GarbageAroundFramesIsDropped",
                  {"noise0000startFAILstop between ", "0000startFAILstop"},
                  {"0000startFAIL", "0000startFAIL"}},
        ChunkCase{"BytesBetweenStopAndStartAreDropped",
                  {"0000startFAILstop-junk-" + Frame(pass)},
                  {"0000startFAIL", pass}},
        // While nothing is buffered a start mark split over two reads is not seen: the first part goes.
        ChunkCase{"StartMarkSplitWhileEmpty", {"0000st", "artFAILstop"}, {}},
        ChunkCase{"ShortChunkWithoutMark", {"0000", "stop"}, {}},
        ChunkCase{"TheSecondStartOfAChunkWaitsForItsEnd",
                  {"0000startFAILstop0000startPA", "SS#1#2#3#4#5#6#7stop"},
                  {"0000startFAIL", "0000startPASS#1#2#3#4#5#6#7"}}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

// Pieces of at most a read's size, as the client thread hands them over.
std::vector<std::string> InReads(const std::string& stream)
{
    std::vector<std::string> reads;
    // The last piece may be shorter, as substr stops at the end of the stream: chunkSize + 1 bytes
    // give two reads, the second of one byte. An empty stream gives none.
    for (std::size_t at = 0; at < stream.size(); at += SmartCameraFrameAssembler::chunkSize) {
        reads.push_back(stream.substr(at, SmartCameraFrameAssembler::chunkSize));
    }
    return reads;
}

TEST(FrameAssemblyPicture, AFullSizePictureFrameEndsOnlyAtItsEndMarkBeyondThePicture)
{
    std::string picture = SmartCameraKit::FullSizePicture();
    // An end mark inside the picture bytes must not cut the frame.
    picture.replace(2000, 4, "stop");
    // Four bytes were replaced by four, so the picture keeps its size and only the announced
    // length can tell the planted mark from the real one.
    const std::string frame = Frame(pass, picture);
    SmartCameraFrameAssembler assembler(true);
    // The second frame follows directly in the same stream, so a cut at the wrong place would also
    // spoil or lose it.
    const std::vector<std::string> frames = Assemble(assembler, InReads(frame + Frame("0000startFAIL")));
    ASSERT_EQ(frames.size(), 2u);
    // The four bytes taken off are the closing "stop", which the assembler does not hand on.
    EXPECT_EQ(frames[0], frame.substr(0, frame.size() - 4));
    EXPECT_EQ(frames[1], "0000startFAIL");

    const Camera::SmartCameraFrame read = Camera::ReadSmartCameraFrame(
        reinterpret_cast<const unsigned char*>(frames[0].data()), frames[0].size());
    EXPECT_EQ(read.verdict, Camera::VerdictPass);
    ASSERT_TRUE(read.pictureValid);
    EXPECT_EQ(read.pictureLength, picture.size());
    // The offset counts from the frame's first byte. Comparing the content, not just the length,
    // shows that the planted "stop" is still in place.
    EXPECT_EQ(frames[0].substr(read.pictureOffset, read.pictureLength), picture);
}

TEST(FrameAssemblyOverflow, AFrameBeyondTheBufferIsDroppedAndTheNextOneTaken)
{
    // Without an end mark the buffer fills; the chunk that would overflow it empties it instead.
    const std::string endless = "0000startPASS#" + std::string(SmartCameraFrameAssembler::bufferSize + 100, 'x');
    // The stream is 14 + bufferSize + 100 bytes, 114 more than fit. What follows the emptying is
    // only 'x' without a start mark, so it must be dropped too.
    std::vector<std::string> reads = InReads(endless);
    // Added as a read of its own so that its start mark is whole. Joined to the endless stream it
    // could be split between two reads and be lost while the buffer is empty.
    reads.push_back(Frame("0000startFAIL"));
    SmartCameraFrameAssembler assembler(false);
    EXPECT_EQ(Assemble(assembler, reads), std::vector<std::string>{"0000startFAIL"});
}

TEST(FrameAssemblyOverflow, ABufferFilledExactlyIsAnErrorOnlyForThePushingKind)
{
    // "0000startPASS#" has 14 characters, so the stream is exactly bufferSize bytes long and has
    // no end mark.
    const std::string exact = "0000startPASS#" + std::string(SmartCameraFrameAssembler::bufferSize - 14, 'x');
    SmartCameraFrameAssembler polled(false);
    EXPECT_TRUE(Assemble(polled, InReads(exact)).empty());
    // The polled kind keeps a full buffer without complaint; it is emptied only when a further
    // chunk does not fit.
    EXPECT_EQ(polled.Fill(), SmartCameraFrameAssembler::bufferSize);

    SmartCameraFrameAssembler pushed(true);
    try {
        Assemble(pushed, InReads(exact));
        // Reached only when nothing was thrown; without it a missing error would pass unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "CameraItf: Received message is bigger than buffer (2)");
    }
    // It starts afresh with the next frame.
    EXPECT_EQ(Assemble(pushed, {Frame("0000startFAIL")}), std::vector<std::string>{"0000startFAIL"});
}

// One row of the reader's table. The frame is given as the assembler hands it on, so the reader
// has to find its end from the length alone.
struct ReadCase {
    const char* name;
    std::string frame;  // without its end mark
    Camera::SmartCameraVerdict verdict;
    // Compared only when the verdict is PASS; the other rows just carry 0 here.
    int modelClass;      // of a PASS
    // True as soon as the frame announces a picture with "#BMP#", even if the length after it is
    // unusable.
    bool hasPicture;
    // True only if the length reads as digits closed by '#' and that many bytes are left in the
    // frame. The offset and length are looked at only in this case.
    bool pictureValid;
};

class FrameReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FrameReading, GivesTheVerdictAndKeepsThePictureWithinTheFrame)
{
    const ReadCase& c = GetParam();
    const Camera::SmartCameraFrame read =
        Camera::ReadSmartCameraFrame(reinterpret_cast<const unsigned char*>(c.frame.data()), c.frame.size());
    EXPECT_EQ(read.verdict, c.verdict);
    if (c.verdict == Camera::VerdictPass) {
        EXPECT_EQ(read.values.modelClass, c.modelClass);
    }
    EXPECT_EQ(read.hasPicture, c.hasPicture);
    EXPECT_EQ(read.pictureValid, c.pictureValid);
    if (read.pictureValid) {
        // Equality is allowed: in "#BMP#3#abc" the three picture bytes end exactly where the frame
        // ends.
        EXPECT_LE(read.pictureOffset + read.pictureLength, c.frame.size());
    }
}

// A PASS needs seven values, the third being the model class, and blanks are accepted only after
// the last one. 99999999999 is beyond a 32-bit int and 1e999 beyond a double, so both refuse the
// whole PASS. A bad picture length costs only the picture, and the verdict stays PASS.
// 18446744073709551617 is 2^64 + 1: wrapped to 64 bits it would become 1, which fits in "abc", so
// the overflow itself has to be noticed.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReading,
    ::testing::Values(
        ReadCase{"Pass", Pass(0.9, 1, 3, 400, 280, 45.5, 0.1), Camera::VerdictPass, 3, false, false},
        ReadCase{"PassWithPicture", Pass(1, 1, 4, 1, 2, 3, 4) + "#BMP#3#abc", Camera::VerdictPass, 4, true, true},
        ReadCase{"Fail", "0000startFAIL", Camera::VerdictFail, 0, false, false},
        ReadCase{"Neither", "0000startMAYBE#1", Camera::VerdictUnknown, 0, false, false},
        // A PASS counts only when every value reads: otherwise its zeros would be a target.
        ReadCase{"PassWithAWord", "0000startPASS#0.9#1#three#400#280#45#0", Camera::VerdictUnknown, 0, false, false},
        ReadCase{"PassWithSixValues", "0000startPASS#0.9#1#3#400#280#45", Camera::VerdictUnknown, 0, false, false},
        ReadCase{"PassWithoutValues", "0000startPASS", Camera::VerdictUnknown, 0, false, false},
        ReadCase{"PassNotANumber", "0000startPASS#0.9#1#3#400#280#nan#0", Camera::VerdictUnknown, 0, false, false},
        ReadCase{"PassInfinite", "0000startPASS#0.9#1#3#400#280#1e999#0", Camera::VerdictUnknown, 0, false, false},
        // A line end or blanks after the last value, before the end mark.
        ReadCase{"PassThenLineEnd", "0000startPASS#1.0#2#4#320#240#20.0#0.0\r\n", Camera::VerdictPass, 4, false,
                 false},
        ReadCase{"PassThenBlanks", "0000startPASS#1.0#2#5#320#240#20.0#0.0 \t ", Camera::VerdictPass, 5, false,
                 false},
        ReadCase{"PassLastValueOnlyBlanks", "0000startPASS#1.0#2#4#320#240#20.0# \r\n", Camera::VerdictUnknown, 0,
                 false, false},
        ReadCase{"PassLastValueThenWord", "0000startPASS#1.0#2#4#320#240#20.0#0.0 x\r\n", Camera::VerdictUnknown, 0,
                 false, false},
        ReadCase{"PassBlankAfterAnEarlierValue", "0000startPASS#1.0#2 #4#320#240#20.0#0.0", Camera::VerdictUnknown, 0,
                 false, false},
        ReadCase{"PassIntBeyondRange", "0000startPASS#0.9#1#3#99999999999#280#45#0", Camera::VerdictUnknown, 0,
                 false, false},
        // The picture's length is bounded by the frame's end.
        ReadCase{"PictureLongerThanTheFrame", Pass(1, 1, 4, 1, 2, 3, 4) + "#BMP#308278#abc", Camera::VerdictPass, 4,
                 true, false},
        ReadCase{"PictureLengthNotDigits", Pass(1, 1, 4, 1, 2, 3, 4) + "#BMP#-3#abc", Camera::VerdictPass, 4, true,
                 false},
        ReadCase{"PictureLengthHuge", Pass(1, 1, 4, 1, 2, 3, 4) + "#BMP#18446744073709551617#abc",
                 Camera::VerdictPass, 4, true, false},
        ReadCase{"PictureWithoutLengthEnd", Pass(1, 1, 4, 1, 2, 3, 4) + "#BMP#12", Camera::VerdictPass, 4, true,
                 false}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

} // namespace
