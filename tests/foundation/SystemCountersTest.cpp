/*
 * Exercises the persistent counters for run time, program starts, joint reversals and parts,
 * together with the XML file that keeps them. Time comes from a test clock and log lines from the
 * captured console, so the tests can set the moment of a write and compare messages exactly.
 * Counting goes through IncreaseSystemVariables with an id and an amount, reading through
 * GetSystemVar. A write is due only after five minutes of monotonic time, so tests that expect a
 * file advance the clock first. The later fixtures build on the first one and feed hand-written or
 * damaged files to the reader.
 */
#include "foundation/SystemCounters.h"

#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"
#include "tests/foundation/LogFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using FoundationTests::LogFixture;
using TestSupport::LogCapture;
using TestSupport::ScratchDataRoot;

namespace {

// Counters that keep their file in the data root of a scratch log, timed on its clock from the
// moment the log has started.
class SystemCountersTest : public LogFixture {
protected:
    void SetUp() override
    {
        // The base fixture has to run first: the counters are built on its log, which is
        // dereferenced here.
        LogFixture::SetUp();
        counters = std::make_unique<SystemCounters>(*log, clock);
    }
    // Held by pointer so that a test can drop the counters and build new ones, as after a restart.
    std::unique_ptr<SystemCounters> counters;
};

TEST_F(SystemCountersTest, RunTimeCountsWholeMinutesFromMilliseconds)
{
    // One millisecond short of a minute counts nothing, but the remainder is kept: 59999 + 1 =
    // 60000 gives the first minute, for the total and the current run alike.
    counters->IncreaseSystemVariables(0, 59999);
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeComplete), 0);
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeLast), 0);
    counters->IncreaseSystemVariables(0, 1);
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeComplete), 1);
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeLast), 1);
    // 3 x 30000 = 90000 ms, which is one whole minute with half a minute left over.
    for (int i = 0; i < 3; ++i) {
        counters->IncreaseSystemVariables(2, 30000);
    }
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeEnabled), 1);
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeMotion), 0);
    // 2 x 40000 = 80000 ms gives one minute of motion time.
    counters->IncreaseSystemVariables(3, 40000);
    counters->IncreaseSystemVariables(3, 40000);
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeMotion), 1);
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeComplete), 1);  // enabled and motion time are separate
}

TEST_F(SystemCountersTest, CountsAndReversalsAndUnknownIds)
{
    // For program starts the second argument is the number to add, so 1 + 2 = 3.
    counters->IncreaseSystemVariables(4, 1);
    counters->IncreaseSystemVariables(4, 2);
    counters->IncreaseSystemVariables(12, 500);
    // Id 1, the current run time, cannot be raised directly; it moves only along with id 0. The
    // 70000 ms are dropped, and ids 7 and 19 have no counter at all.
    counters->IncreaseSystemVariables(1, 70000);
    counters->IncreaseSystemVariables(7, 1);
    counters->IncreaseSystemVariables(19, 1);
    EXPECT_EQ(counters->GetSystemVar(SysVarProgramStarts), 3);
    EXPECT_EQ(counters->GetSystemVar(12), 1);  // reversals of joint 3 add 1, whatever n says
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeLast), 0);
    // -1 marks an id without a counter, which no valid counter can be confused with, as counts do
    // not go below 0.
    EXPECT_EQ(counters->GetSystemVar(7), -1);
    EXPECT_EQ(counters->GetSystemVar(19), -1);
    EXPECT_EQ(counters->GetSystemVar(-1), -1);
}

// Adds what the storage tests need: the file's path, a known set of counts, and a read that
// returns the log lines it caused.
class CountersFile : public SystemCountersTest {
protected:
    // The name is appended without a separator, so the root must already end in one.
    std::string storagePath() const { return scratch.Root() + "variableStorage.xml"; }

    // Gives the counters known values that the write and read-back tests rely on: total, current
    // and enabled time 1 minute, motion 2, program starts 7. Changing an amount here changes the
    // expected file text and log lines there.
    void fillCounters()
    {
        counters->IncreaseSystemVariables(0, 59999);
        counters->IncreaseSystemVariables(0, 1);  // 1 minute total and current
        counters->IncreaseSystemVariables(2, 60000);
        counters->IncreaseSystemVariables(3, 60000);
        counters->IncreaseSystemVariables(3, 60000);
        for (int i = 0; i < 7; ++i) {
            counters->IncreaseSystemVariables(4, 1);
        }
        // Joint j, counted from 0, has id 10 + j and gets j + 1 reversals, so J1 holds 1 and J9
        // holds 9. With nine different values, two swapped joints would show.
        for (int j = 0; j < 9; ++j) {
            for (int k = 0; k <= j; ++k) {
                counters->IncreaseSystemVariables(10 + j, 1);
            }
        }
        counters->PartsGood = 42;
        counters->PartsBad = 3;
    }

    // Runs the reader and returns its log lines without time stamps. An empty fileText writes
    // nothing, so the reader meets whatever is already there: a file from an earlier write, a
    // FIFO, or no file.
    std::vector<std::string> readBack(const std::string& fileText)
    {
        if (!fileText.empty()) {
            scratch.Write("variableStorage.xml", fileText);
        }
        // Earlier lines are dropped so that the result holds only what the read itself logs.
        console.clear();
        counters->ReadVariablesFromStorage();
        std::vector<std::string> texts;
        for (const std::string& line : console) {
            // The first two characters are the message type and a blank, as in "E "; they are
            // kept, and the stamp behind them is cut.
            texts.push_back(line.substr(0, 2) + LogCapture::StripStamp(line.substr(2)));
        }
        return texts;
    }
};

TEST_F(CountersFile, WrittenByteForByteThroughATemporaryFile)
{
    fillCounters();
    // 300000 ms are exactly five minutes, the point from which a write is allowed.
    clock.AdvanceMs(300000);
    ASSERT_TRUE(counters->WriteVariablesToStorage());
    // User1 to User10 come out as 1.0 although fillCounters sets none of them. Blanks, line ends
    // and attribute order count too, as the whole text is compared.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<!-- Storage for Velnor persistent system and user variable -->\n"
        "<Data>\n"
        "<SystemVariables UpTimeComplete=\"1\" UpTimeLast=\"1\" UpTimeEnabled=\"1\" UpTimeMotion=\"2\" "
        "ProgramStarts=\"7\"/>\n"
        "<JointDirChanges J1=\"1\" J2=\"2\" J3=\"3\" J4=\"4\" J5=\"5\" J6=\"6\" J7=\"7\" J8=\"8\" J9=\"9\"/>\n"
        "<UserVariables   User1=\"1.0\" User2=\"1.0\" User3=\"1.0\" User4=\"1.0\" User5=\"1.0\" User6=\"1.0\" "
        "User7=\"1.0\" User8=\"1.0\" User9=\"1.0\" User10=\"1.0\" PartsGood=\"42\" PartsBad=\"3\"/>\n"
        "</Data>\n";
    EXPECT_EQ(scratch.Read("variableStorage.xml"), expected);
    EXPECT_FALSE(scratch.Exists("variableStorage.xml.tmp"));
}

TEST_F(CountersFile, ReadBackRestoresAllButTheCurrentRunTime)
{
    fillCounters();
    clock.AdvanceMs(300000);
    ASSERT_TRUE(counters->WriteVariablesToStorage());
    // The counters go before the log they were built on, and the old log goes before a new one is
    // made for the same folder. The new counters then start from zero, so the values checked below
    // can only come from the file.
    counters.reset();
    log.reset();
    log = makeLog(workDir);
    counters = std::make_unique<SystemCounters>(*log, clock);
    const std::vector<std::string> texts = readBack("");
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeComplete), 1);
    // The file holds 1 for the current run, but a new run starts at 0.
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeLast), 0);
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeEnabled), 1);
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeMotion), 2);
    EXPECT_EQ(counters->GetSystemVar(SysVarProgramStarts), 7);
    for (int j = 0; j < 9; ++j) {
        EXPECT_EQ(counters->GetSystemVar(10 + j), j + 1);
    }
    EXPECT_EQ(counters->PartsGood, 42);
    EXPECT_EQ(counters->PartsBad, 3);
    // The log shows the values as read, so UpTimeLast still appears with the previous run's minute
    // even though its counter is 0 afterwards.
    const std::vector<std::string> expected = {
        "O Reading persistent variables from " + storagePath(),
        "O System Variable: UpTimeComplete =   0 days   00 h   01 min",
        "O System Variable: UpTimeLast =       0 days   00 h   01 min",
        "O System Variable: UpTimeEnabled =    0 days   00 h   01 min",
        "O System Variable: UpTimeMotion =     0 days   00 h   02 min",
        "O System Variable: ProgramStarts =    7",
        "O System Variable: DirectionChanges = 1 2 3 4 5 6 7 8 9",
    };
    EXPECT_EQ(texts, expected);
}

TEST_F(CountersFile, WritesAtMostEveryFiveMinutesOfMonotonicTime)
{
    // 299 seconds is one second short of the limit. The two-hour step moves only the real time, so
    // the write is still refused.
    clock.AdvanceMs(299000);
    clock.StepRealTime(std::chrono::hours(2));  // a clock step does not count
    EXPECT_FALSE(counters->WriteVariablesToStorage());
    EXPECT_FALSE(scratch.Exists("variableStorage.xml"));
    // Now 301 seconds have passed on the monotonic clock and the write goes through.
    clock.AdvanceMs(2000);
    EXPECT_TRUE(counters->WriteVariablesToStorage());
    EXPECT_TRUE(scratch.Exists("variableStorage.xml"));
    // The interval starts again at the last successful write, so ten seconds later nothing is
    // written and the file keeps the old parts count.
    clock.AdvanceMs(10000);
    counters->PartsGood = 9;
    EXPECT_FALSE(counters->WriteVariablesToStorage());  // a shutdown now would not write either
    EXPECT_EQ(scratch.Read("variableStorage.xml").find("PartsGood=\"9\""), std::string::npos);
}

TEST_F(CountersFile, FailedWriteIsLoggedAndLeavesTheOldFile)
{
    // A folder with content in the file's place makes the rename fail.
    scratch.Write("variableStorage.xml/old", "old");
    // Counting the folder's entries before and after reveals a leftover temporary file whatever
    // its name is.
    const auto entriesBefore = std::distance(std::filesystem::directory_iterator(scratch.Path()), {});
    // Without this step the write would be refused as too early, which returns false as well. The
    // error line below tells the two cases apart.
    clock.AdvanceMs(300000);
    console.clear();
    EXPECT_FALSE(counters->WriteVariablesToStorage());
    ASSERT_EQ(console.size(), 1u);
    EXPECT_EQ(console[0].rfind("E ", 0), 0u);
    EXPECT_NE(console[0].find("ERROR - could not write variable Storage file " + storagePath()),
              std::string::npos);
    EXPECT_EQ(scratch.Read("variableStorage.xml/old"), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.Path()), {}), entriesBefore)
        << "no temporary file left";
}

TEST_F(CountersFile, StaleTemporariesOfAKilledWriteAreRemovedAtStart)
{
    // What a kill at the sync or rename left behind is removed when the counters are read;
    // whatever else lies there stays, links at such names too.
    ScratchDataRoot elsewhere;
    const std::string victim = elsewhere.Write("victim", "victim");
    scratch.Write("variableStorage.xml.4242-0-0123456789abcdef.tmp", "half");
    scratch.Write("variableStorage.xml.99999-17-fedcba9876543210.tmp", "half");
    // Each name misses the pattern of a temporary file in one way: no number groups, a last group
    // of 4 instead of 16 digits, another base name, or text after ".tmp".
    const std::vector<std::string> kept = {"variableStorage.xml.keep.tmp", "variableStorage.xml.1-2-0123.tmp",
                                           "other.xml.4242-0-0123456789abcdef.tmp",
                                           "variableStorage.xml.4242-0-0123456789abcdef.tmp.old"};
    for (const std::string& name : kept) {
        scratch.Write(name, "mine");
    }
    // This name fits the pattern completely; it stays only because it is a link and not a regular
    // file.
    std::filesystem::create_symlink(victim, scratch.Path() / "variableStorage.xml.7-0-aaaaaaaaaaaaaaaa.tmp");
    counters->ReadVariablesFromStorage();
    EXPECT_FALSE(scratch.Exists("variableStorage.xml.4242-0-0123456789abcdef.tmp"));
    EXPECT_FALSE(scratch.Exists("variableStorage.xml.99999-17-fedcba9876543210.tmp"));
    for (const std::string& name : kept) {
        EXPECT_EQ(scratch.Read(name), "mine") << name;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(scratch.Path() / "variableStorage.xml.7-0-aaaaaaaaaaaaaaaa.tmp"));
    EXPECT_EQ(elsewhere.Read("victim"), "victim");
    // The message is searched for among all console lines because the read logs others too. It
    // says 2, so neither the link nor the kept files were counted.
    bool logged = false;
    for (const std::string& line : console) {
        logged = logged || line.find("Removed 2 stale temporary file(s) of " + storagePath()) != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(CountersFile, APlantedLinkAtTheOldTemporaryNameIsNotFollowed)
{
    ScratchDataRoot elsewhere;
    const std::string victim = elsewhere.Write("victim", "victim");
    // Opening this name for writing would follow the link and overwrite the victim's text, so the
    // write must not go through it.
    std::filesystem::create_symlink(victim, scratch.Path() / "variableStorage.xml.tmp");
    counters->PartsGood = 4;
    clock.AdvanceMs(300000);
    ASSERT_TRUE(counters->WriteVariablesToStorage());
    EXPECT_EQ(elsewhere.Read("victim"), "victim");
    EXPECT_NE(scratch.Read("variableStorage.xml").find("PartsGood=\"4\""), std::string::npos);
}

TEST_F(CountersFile, AFifoInThePlaceOfTheFileDoesNotHangTheStart)
{
    // Opening a FIFO for reading normally blocks until someone opens it for writing. Nobody does
    // here, so a plain open would never return.
    ASSERT_EQ(::mkfifo(storagePath().c_str(), 0600), 0);
    counters->PartsGood = 5;
    const std::vector<std::string> texts = readBack("");
    // The FIFO is reported like a missing file, and PartsGood keeps its 5 in spite of the
    // message's wording.
    EXPECT_EQ(texts.back(), "E ERROR - variable Storage file not found - reseting persistent variables!");
    EXPECT_EQ(counters->PartsGood, 5);
}

// One row of the range test: the attribute text given to three counters and the outcome expected.
struct CountText {
    // Becomes the last part of the test's name, so it must be unique and consist of letters,
    // digits or underscores.
    const char* name;
    const char* text;
    int value;  // read back, or what stays
    bool refused;
};

class CountersFileRange : public CountersFile, public ::testing::WithParamInterface<CountText> {};

// Every counter the same value: what the reader keeps and which lines it logs.
TEST_P(CountersFileRange, ValuesBeyondTheIntRangeOrNegativeAreRefused)
{
    const std::string v = GetParam().text;
    // J1 starts at 1, so a refused value that leaves it alone can be told from one that sets it to
    // 0.
    counters->IncreaseSystemVariables(SysVarJointDirChanges1, 1);
    // Only UpTimeComplete, ProgramStarts and J1 get the text under test; the other system
    // variables are valid. J2 to J9 and the parts counts are absent, which logs no error.
    const std::vector<std::string> texts = readBack(
        "<Data><SystemVariables UpTimeComplete=\"" + v + "\" UpTimeLast=\"1\" UpTimeEnabled=\"1\" UpTimeMotion=\"1\" "
        "ProgramStarts=\"" + v + "\"/><UserVariables/><JointDirChanges J1=\"" + v + "\"/></Data>");
    const int kept = GetParam().refused ? 0 : GetParam().value;
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeComplete), kept);
    EXPECT_EQ(counters->GetSystemVar(SysVarProgramStarts), kept);
    EXPECT_EQ(counters->GetSystemVar(SysVarJointDirChanges1), GetParam().refused ? 1 : GetParam().value)
        << "a refused reversal count is left as it was";
    std::vector<std::string> errors;
    for (const std::string& text : texts) {
        if (text[0] == 'E') {
            errors.push_back(text.substr(2));
        }
    }
    std::vector<std::string> expected;
    // The names stand in the order the reader logs them, system variables before joints. An
    // accepted value must leave the list empty.
    if (GetParam().refused) {
        for (const char* name : {"UpTimeComplete", "ProgramStarts", "J1"}) {
            expected.push_back(std::string("Persistent variable ") + name +
                               " out of range in variableStorage file: refused!");
        }
    }
    EXPECT_EQ(errors, expected);
}

// The rows sit on both sides of the limits: 2147483647 is the largest 32-bit int and 2147483648
// the first value beyond. Blanks around a number are accepted.
INSTANTIATE_TEST_SUITE_P(
    Texts, CountersFileRange,
    ::testing::Values(CountText{"Zero", "0", 0, false}, CountText{"Largest", "2147483647", 2147483647, false},
                      CountText{"Blanks", " 12 ", 12, false}, CountText{"JustBeyond", "2147483648", 0, true},
                      CountText{"FarBeyond", "99999999999999999999999", 0, true},
                      CountText{"Negative", "-1", 0, true}, CountText{"MostNegative", "-2147483648", 0, true}),
    [](const ::testing::TestParamInfo<CountText>& info) { return std::string(info.param.name); });

TEST_F(CountersFile, PartsCountersTakeAnyIntButNothingBeyond)
{
    // Parts counts may be negative, unlike the other counters, but 4294967296 does not fit an int
    // and is refused.
    readBack("<Data><SystemVariables/><UserVariables PartsGood=\"-3\" PartsBad=\"4294967296\"/></Data>");
    EXPECT_EQ(counters->PartsGood, -3) << "programs may set it negative";
    EXPECT_EQ(counters->PartsBad, 0);
    // The same counters read a second file: -2147483649 is one below the smallest int and "12x" is
    // no whole number, so both keep what the first read left.
    readBack("<Data><SystemVariables/><UserVariables PartsGood=\"-2147483649\" PartsBad=\"12x\"/></Data>");
    EXPECT_EQ(counters->PartsGood, -3);
    EXPECT_EQ(counters->PartsBad, 0);
}

TEST_F(CountersFile, CountingStopsAtTheLargestValue)
{
    // The file is used to start at or just below the limit, which counting up could not reach in a
    // test.
    readBack("<Data><SystemVariables UpTimeComplete=\"2147483647\" UpTimeLast=\"0\" UpTimeEnabled=\"2147483647\" "
             "UpTimeMotion=\"0\" ProgramStarts=\"2147483646\"/><UserVariables/>"
             "<JointDirChanges J9=\"2147483647\"/></Data>");
    counters->IncreaseSystemVariables(SysVarUpTimeComplete, 60000);
    counters->IncreaseSystemVariables(SysVarUpTimeEnabled, 60000);
    // From 2147483646 the first start reaches the maximum; the next two calls, one of them with a
    // huge amount, must leave it there and not wrap to a negative number.
    counters->IncreaseSystemVariables(SysVarProgramStarts, 1);
    counters->IncreaseSystemVariables(SysVarProgramStarts, 1);
    counters->IncreaseSystemVariables(SysVarProgramStarts, 2147483647);
    counters->IncreaseSystemVariables(SysVarJointDirChanges9, 1);
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeComplete), 2147483647);
    // The total is full, but the current run time still takes its minute, so each counter is
    // limited on its own.
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeLast), 1);
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeEnabled), 2147483647);
    EXPECT_EQ(counters->GetSystemVar(SysVarProgramStarts), 2147483647);
    EXPECT_EQ(counters->GetSystemVar(SysVarJointDirChanges9), 2147483647);
    // Milliseconds beyond the range still give one minute, not a wrapped accumulator.
    counters->IncreaseSystemVariables(SysVarUpTimeMotion, 2147483647);
    counters->IncreaseSystemVariables(SysVarUpTimeMotion, 2147483647);
    // 2147483647 ms are more than 35000 minutes, yet each call adds one minute at most: two calls,
    // 2.
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeMotion), 2);
}

TEST_F(CountersFile, LabelOfTheCurrentRunTimeAndItsReset)
{
    const std::vector<std::string> texts = readBack(
        "<Data><SystemVariables UpTimeComplete=\"3000\" UpTimeLast=\"45\" UpTimeEnabled=\"0\" "
        "UpTimeMotion=\"0\" ProgramStarts=\"2\"/><UserVariables/><JointDirChanges/></Data>");
    // 3000 minutes are 2 days (2880) and 120 minutes, printed as 2 days 02 h 00 min.
    EXPECT_EQ(texts.at(1), "O System Variable: UpTimeComplete =   2 days   02 h   00 min");
    EXPECT_EQ(texts.at(2), "O System Variable: UpTimeLast =       0 days   00 h   45 min");
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeLast), 0);
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeComplete), 3000);
}

// One damaged file and the error lines it must cause, in order and without the leading "E ".
struct DamagedFile {
    const char* name;
    const char* text;  // nullptr: no file at all
    std::vector<std::string> errors;
};

class CountersFileDamaged : public CountersFile, public ::testing::WithParamInterface<DamagedFile> {};

TEST_P(CountersFileDamaged, ReaderSaysWhatIsWrong)
{
    counters->PartsGood = 5;
    // Without a text nothing is written, and as the scratch folder has no storage file yet, the
    // reader finds none.
    const std::vector<std::string> texts = readBack(GetParam().text == nullptr ? "" : GetParam().text);
    std::vector<std::string> errors;
    for (const std::string& text : texts) {
        if (text[0] == 'E') {
            errors.push_back(text.substr(2));
        }
    }
    // The lists must match completely, so a follow-up error after the expected one fails the test
    // as well.
    EXPECT_EQ(errors, GetParam().errors);
}

// A missing Data or SystemVariables element ends the reading with a single error:
// "NoSystemVariables" lacks the joints too, but only the first gap is logged. Missing user or
// joint elements are each reported. An attribute that is no number, like "x", is treated as
// missing.
INSTANTIATE_TEST_SUITE_P(
    Texts, CountersFileDamaged,
    ::testing::Values(
        DamagedFile{"Missing", nullptr, {"ERROR - variable Storage file not found - reseting persistent variables!"}},
        DamagedFile{"NotXml", "<Data><SystemVariables", {"Could not read file storage file correctly! Reseting persistent variables! "}},
        DamagedFile{"NoData", "<Other/>", {"LogSingleton: line Data not found in variableStorage file!"}},
        DamagedFile{"NoSystemVariables", "<Data><UserVariables/></Data>",
                    {"LogSingleton: line SystemVariables not found in variableStorage file!"}},
        DamagedFile{"AttributesMissingOrBad",
                    "<Data><SystemVariables UpTimeComplete=\"1\" UpTimeLast=\"1\" UpTimeEnabled=\"x\" "
                    "/><UserVariables/><JointDirChanges/></Data>",
                    {"SystemVariable UpTimeEnabled not found: reset to 0!",
                     "SystemVariable UpTimeMotion not found: reset to 0!",
                     "SystemVariable ProgramStarts not found: reset to 0!"}},
        DamagedFile{"NoUserOrJointElements",
                    "<Data><SystemVariables UpTimeComplete=\"1\" UpTimeLast=\"1\" UpTimeEnabled=\"1\" "
                    "UpTimeMotion=\"1\" ProgramStarts=\"1\"/></Data>",
                    {"LogSingleton: line UserVariables not found in variableStorage file!",
                     "LogSingleton: line JointDirChanges not found in variableStorage file!"}}),
    [](const ::testing::TestParamInfo<DamagedFile>& info) { return std::string(info.param.name); });

TEST_F(CountersFile, MissingAttributeResetsOnlyItsOwnCounter)
{
    readBack("<Data><SystemVariables UpTimeComplete=\"10\" UpTimeLast=\"4\" UpTimeEnabled=\"5\" "
             "ProgramStarts=\"6\"/><UserVariables PartsGood=\"8\"/><JointDirChanges J2=\"3\"/></Data>");
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeComplete), 10);
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeEnabled), 5);
    EXPECT_EQ(counters->GetSystemVar(SysVarUpTimeMotion), 0);
    EXPECT_EQ(counters->GetSystemVar(SysVarProgramStarts), 6);
    // Id 11 is J2, which the file sets; id 10 is J1, which it leaves out, so that stays at 0.
    EXPECT_EQ(counters->GetSystemVar(11), 3);
    EXPECT_EQ(counters->GetSystemVar(10), 0);
    EXPECT_EQ(counters->PartsGood, 8);
    EXPECT_EQ(counters->PartsBad, 0);
}

} // namespace
