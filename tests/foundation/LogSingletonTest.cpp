/*
 * Checks the log from its start lines through text forming, file rotation, queued threads and the
 * unread ring to the search for the data root. The fixture's log stands on a scratch folder and a
 * clock moved by hand, so stamps are exact numbers. A line added goes to the console sink,
 * collected with O for standard output or E for standard error in front, to file 1 and to a ring
 * read back with GetLogMessage. File 1 is the current one and higher numbers are older. The root
 * search tests need no log object, and the last test uses the process-wide one.
 */
#include "foundation/LogSingleton.h"

#include "support/Descriptors.h"
#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"
#include "support/TestClock.h"
#include "tests/foundation/LogFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

using TestSupport::LogCapture;
using TestSupport::ScratchDataRoot;
using TestSupport::TestClock;

namespace {

using FoundationTests::LogFixture;
using FoundationTests::readLines;

// ---------------------------------------------------------------- construction and lines

TEST_F(LogFixture, StartWaitsTwoSecondsThenBeginsAFreshFileWithHeader)
{
    ASSERT_FALSE(clock.Sleeps().empty());
    EXPECT_EQ(clock.Sleeps().front(), std::chrono::seconds(2));
    const std::vector<std::string> expected = {
        "O Velnor initing, wait a few seconds...",
        "O ZEL Velnor",
        "O Program path: " + workDir,
        "O Root path: " + scratch.Root(),
        "O LogSingleton:logMessages01.txt",
    };
    EXPECT_EQ(console, expected);
    const std::vector<std::string> lines = readLines(logFile(1));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ZEL Velnor LogFile.");
    // The time of day after the wait, in the C library's asctime form.
    const std::time_t started = std::chrono::system_clock::to_time_t(clock.RealTimeNow());
    std::tm local{};
    char date[64];
    localtime_r(&started, &local);
    ASSERT_NE(asctime_r(&local, date), nullptr);
    // asctime_r ends its text with a line feed that reading by lines has taken off, so it is put
    // back for the comparison.
    EXPECT_EQ(lines[1] + "\n", date);
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(log->get_programPath(), workDir);
    EXPECT_EQ(log->get_rootPath(), scratch.Root());
}

TEST_F(LogFixture, LinesGoToConsoleFileAndRingWithTheirStamp)
{
    console.clear();
    clock.AdvanceMs(((3 * 60 + 25) * 60 + 7) * 1000 + 89);
    log->add("plain");
    log->addError("broken");
    EXPECT_EQ(console, (std::vector<std::string>{"O 03:25:07:089     plain", "E 03:25:07:089     broken"}));
    EXPECT_EQ(logLines(1), (std::vector<std::string>{"03:25:07:089     plain", "03:25:07:089     broken"}));
    std::string text;
    // Each read takes out the oldest line and returns the count from before the removal, hence 2,
    // then 1. Zero means nothing was read, and the caller's string keeps its text. The ring has
    // one blank after the stamp where console and file have five.
    EXPECT_EQ(log->GetLogMessage(&text), 2);
    EXPECT_EQ(text, "03:25:07:089 plain");
    EXPECT_EQ(log->GetLogMessage(&text), 1);
    EXPECT_EQ(text, "03:25:07:089 broken");
    text = "untouched";
    EXPECT_EQ(log->GetLogMessage(&text), 0);
    EXPECT_EQ(text, "untouched");
}

TEST_F(LogFixture, StampsFollowTheMonotonicClockOnly)
{
    clock.StepRealTime(std::chrono::hours(-5));  // the time of day is set at boot
    clock.AdvanceMs(1500);
    EXPECT_EQ(log->GetTimeString(), "00:00:01:500");
    clock.Advance(std::chrono::hours(24 * 30));  // past the 24.8 days of a 32-bit count
    // Hours run on past 24 instead of starting a new day: 30 days are 720 hours. In milliseconds
    // that is 2,592,000,000, above the 2,147,483,647 a signed 32-bit count can hold.
    EXPECT_EQ(log->GetTimeString(), "720:00:01:500");
}

// One call of the log and the text it must leave behind the stamp. The name becomes part of a test
// name, so it may not contain blanks.
struct FormatCase {
    const char* name;
    std::function<void(LogSingleton&)> call;
    std::string expected;
};

class LogFormatTest : public LogFixture, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(LogFormatTest, FormsTheText)
{
    console.clear();
    GetParam().call(*log);
    ASSERT_EQ(console.size(), 1u);
    EXPECT_EQ(LogCapture::StripStamp(console[0].substr(2)), GetParam().expected);
}

// The number forms put a blank before the number whatever the text ends with, hence two blanks
// after "Joint ". A cut drops what comes last: 600 y's are cut to 511, so the 5 is gone as well.
// The NUL is appended as a string of length 1 because a literal would end there, and the split
// literals keep the e from being read as one more hex digit.
INSTANTIATE_TEST_SUITE_P(
    Forms, LogFormatTest,
    ::testing::Values(
        FormatCase{"IntAfterBlank", [](LogSingleton& l) { l.add("Joint", 3); }, "Joint 3"},
        FormatCase{"IntAfterTrailingBlank", [](LogSingleton& l) { l.add("Joint ", -4); }, "Joint  -4"},
        FormatCase{"FloatOneDecimal", [](LogSingleton& l) { l.add("Speed", 2.26f); }, "Speed 2.3"},
        FormatCase{"FormatWidensSmallIntegers",
                   [](LogSingleton& l) {
                       // Types narrower than int are printed through int conversions: 0xAB comes
                       // out as AB without sign extension, and true as 1.
                       unsigned char node = 0xAB;
                       signed char offset = -2;
                       l.addFormat("node %X %d %d", node, offset, true);
                   },
                   "node AB -2 1"},
        FormatCase{"FormatOutsideTextIsAnArgument", [](LogSingleton& l) { l.addFormat("%s", "100% %s %n"); },
                   "100% %s %n"},
        FormatCase{"FormatCutAt1023",
                   [](LogSingleton& l) { l.addFormat("%s", std::string(2000, 'x').c_str()); },
                   std::string(1023, 'x')},
        FormatCase{"IntFormCutNotOverflowed",
                   [](LogSingleton& l) { l.add(std::string(600, 'y'), 5); }, std::string(511, 'y')},
        FormatCase{"BlankLine", [](LogSingleton& l) { l.add(" "); }, " "},
        // A name from a client or a file cannot end the line and forge one of its own.
        FormatCase{"LineFeedOfANameIsEscaped",
                   [](LogSingleton& l) { l.addFormat("Refused program name %s", "a\n00:00:09:000     Reset done"); },
                   "Refused program name a\\x0a00:00:09:000     Reset done"},
        FormatCase{"EveryControlCharacterIsEscaped",
                   [](LogSingleton& l) { l.add(std::string("\r\t\x1b[2J\x7f") + std::string(1, '\0') + "end"); },
                   "\\x0d\\x09\\x1b[2J\\x7f\\x00end"},
        FormatCase{"ErrorLinesAreEscapedToo", [](LogSingleton& l) { l.addError("bad\nline"); }, "bad\\x0aline"},
        FormatCase{"BytesAboveAsciiStay", [](LogSingleton& l) { l.add("Gr\xc3\xb6\xc3\x9f" "e \\ ok"); },
                   "Gr\xc3\xb6\xc3\x9f" "e \\ ok"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- rotation

TEST_F(LogFixture, TenThousandLinesFillFilesAsTheyRotate)
{
    for (int i = 1; i <= 10000; ++i) {
        log->add("line " + std::to_string(i));
    }
    // The first file's header is not counted; later headers count as three lines.
    const std::vector<std::string> first = logLines(3);
    const std::vector<std::string> second = logLines(2);
    const std::vector<std::string> current = logLines(1);
    ASSERT_EQ(first.size(), 5001u);
    ASSERT_EQ(second.size(), 4998u);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(LogCapture::StripStamp(first.front()), "line 1");
    EXPECT_EQ(LogCapture::StripStamp(first.back()), "line 5001");
    EXPECT_EQ(LogCapture::StripStamp(second.front()), "line 5002");
    EXPECT_EQ(LogCapture::StripStamp(second.back()), "line 9999");
    EXPECT_EQ(LogCapture::StripStamp(current.front()), "line 10000");
    EXPECT_FALSE(std::filesystem::exists(logFile(4)));
}

TEST_F(LogFixture, StartWithFiveFilesDropsTheOldestAndShiftsTheOthers)
{
    // The old log has to go first, so that it no longer holds file 1 when the loop overwrites it.
    log.reset();
    for (int n = 1; n <= 5; ++n) {
        std::ofstream(logFile(n)) << "old" << n << "\n";
    }
    log = makeLog(workDir);
    EXPECT_EQ(readLines(logFile(2)), std::vector<std::string>{"old1"});
    EXPECT_EQ(readLines(logFile(3)), std::vector<std::string>{"old2"});
    EXPECT_EQ(readLines(logFile(4)), std::vector<std::string>{"old3"});
    EXPECT_EQ(readLines(logFile(5)), std::vector<std::string>{"old4"});
    EXPECT_TRUE(logLines(1).empty());
}

TEST_F(LogFixture, FailedMoveDuringRotationIsLoggedInTheNewFile)
{
    if (geteuid() == 0) {
        GTEST_SKIP() << "root may rename in a read-only folder";
    }
    // Renaming a file needs write permission on its folder, not on the file itself, so mode 0555
    // makes the move to file 2 fail.
    ASSERT_EQ(chmod(workDir.c_str(), 0555), 0);
    for (int i = 0; i < 5001; ++i) {
        log->add("x");
    }
    // The permission comes back before the checks, because removing anything from the folder needs
    // it too.
    chmod(workDir.c_str(), 0755);
    bool found = false;
    for (const std::string& line : console) {
        found = found || line.find("Moving file '" + logFile(1) + "' to '" + logFile(2) +
                                   "' failed: Permission denied") != std::string::npos;
    }
    EXPECT_TRUE(found);
}

// With no descriptor left the new file cannot be opened: no old file is moved or removed, the
// current one takes the lines meanwhile, and the rotation happens once a file can be opened again.
TEST_F(LogFixture, RotationThatCannotOpenTheNewFileKeepsEveryOldFile)
{
    // Written beside the running log, which is using file 1. A completed rotation would shift
    // these files up by one and drop old5.
    for (int n = 2; n <= 5; ++n) {
        std::ofstream(logFile(n)) << "old" << n << "\n";
    }
    log->add("before");
    {
        // The inner block gives the descriptors back at its end, since readLines below has to open
        // files itself.
        TestSupport::Descriptors descriptors(256);
        descriptors.Exhaust();
        for (int i = 0; i < 3 * LogSingleton::linesPerFile; ++i) {
            log->add("x");
        }
    }
    for (int n = 2; n <= 5; ++n) {
        EXPECT_EQ(readLines(logFile(n)), std::vector<std::string>{"old" + std::to_string(n)}) << n;
    }
    const std::vector<std::string> current = logLines(1);
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(LogCapture::StripStamp(current.front()), "before");
    EXPECT_GE(current.size(), static_cast<std::size_t>(3 * LogSingleton::linesPerFile));
    bool told = false;
    for (const std::string& line : console) {
        told = told || line.find("Log: could not open a new log file") != std::string::npos;
    }
    EXPECT_TRUE(told);

    // A failed rotation is tried again after at most this many lines, so an attempt with
    // descriptors free must fall into this loop.
    for (int i = 0; i < LogSingleton::rotationRetryLines; ++i) {
        log->add("y");
    }
    EXPECT_EQ(LogCapture::StripStamp(logLines(2).front()), "before");
    EXPECT_EQ(readLines(logFile(3)), std::vector<std::string>{"old2"});
    EXPECT_EQ(readLines(logFile(5)), std::vector<std::string>{"old4"});
    EXPECT_FALSE(std::filesystem::exists(logFile(1) + ".new"));
}

TEST_F(LogFixture, UnwritableFolderKeepsConsoleAndRing)
{
    log.reset();
    // Nothing creates this folder, and the log must not create it either: without a file it goes
    // on with its other two destinations.
    const std::string missing = (scratch.Path() / "gone").string();
    log = makeLog(missing);
    console.clear();
    log->add("still here");
    EXPECT_EQ(console.size(), 1u);
    std::string text;
    EXPECT_EQ(log->GetLogMessage(&text), 1);
    EXPECT_EQ(text, "00:00:00:000 still here");
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(LogFixture, LinesFromManyThreadsNeverInterleave)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 300; ++i) {
                log->addFormat("thread %d line %d", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::vector<std::string> lines = logLines(1);
    ASSERT_EQ(lines.size(), 1200u);
    int perThread[4] = {};
    for (const std::string& line : lines) {
        // A torn or mixed line would not yield both numbers. Threads may alternate in any order,
        // but the lines of one thread must keep theirs, which the counter per thread checks.
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(LogCapture::StripStamp(line).c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < 4);
        EXPECT_EQ(i, perThread[t]++);
    }
}

TEST_F(LogFixture, AQueuedThreadsLinesReachFileAndConsoleInOrderThroughTheWriter)
{
    console.clear();
    // Queueing is switched on for the calling thread, so the call has to stand inside the thread.
    // The test's own thread goes on writing directly.
    std::thread cycle([this] {
        LogSingleton::QueueLinesOfThisThread(true);
        for (int i = 0; i < 200; ++i) {
            log->addFormat("cycle line %d", i);
        }
    });
    cycle.join();
    log->Flush();  // waits for the writer's lines, as a reader of the file would
    const std::vector<std::string> lines = logLines(1);
    ASSERT_EQ(lines.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(LogCapture::StripStamp(lines[static_cast<std::size_t>(i)]), "cycle line " + std::to_string(i));
    }
    EXPECT_EQ(console.size(), 200u);
    EXPECT_EQ(log->DroppedQueuedLines(), 0);
}

TEST_F(LogFixture, AQueuedThreadNeverWaitsForTheFileAndCountsWhatItDrops)
{
    // A console that does not return stands for a file write that hangs: the writer holds the log.
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate, std::defer_lock);
    std::atomic<bool> writerStuck{false};
    console.clear();
    // The flag is set before the gate is taken, so it shows that the writer has arrived even
    // though it cannot go on.
    log->SwapConsoleSink([&](bool toStdErr, const std::string& line) {
        writerStuck = true;
        std::lock_guard<std::mutex> wait(gate);
        console.push_back((toStdErr ? "E " : "O ") + line);
    });
    closed.lock();  // after the swap: the log's lock is never taken while holding the gate
    // The writer takes this line out of the queue and gets stuck with it, which leaves the queue
    // empty for the count below.
    std::thread first([&] {
        LogSingleton::QueueLinesOfThisThread(true);
        log->add("first");
    });
    first.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!writerStuck.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(writerStuck.load());
    std::thread cycle([&] {
        LogSingleton::QueueLinesOfThisThread(true);
        // With the writer stuck nothing leaves the queue: queuedLinesMax lines fit and the last
        // 500 are dropped.
        for (int i = 0; i < LogSingleton::queuedLinesMax + 500; ++i) {
            log->addFormat("cycle line %d", i);
        }
    });
    cycle.join();  // would never end if a queued line waited for the stuck writer
    EXPECT_EQ(log->DroppedQueuedLines(), 500);
    closed.unlock();
    // A line from a thread that does not queue comes after those still queued, so the console is
    // complete once this returns.
    log->add("after");
    // In order: "first", the note on the loss, the queued lines at indexes 2 to queuedLinesMax +
    // 1, and "after".
    ASSERT_EQ(console.size(), 1u + LogSingleton::queuedLinesMax + 2u);
    EXPECT_EQ(LogCapture::StripStamp(console.front().substr(2)), "first");
    // The writer says what was lost as soon as it sees it; the queue kept the first lines.
    EXPECT_EQ(console[1], "E " + console[1].substr(2, 17) +
                              "LogSingleton: 500 queued log lines dropped, the writer fell behind");
    EXPECT_EQ(LogCapture::StripStamp(console[2].substr(2)), "cycle line 0");
    EXPECT_EQ(LogCapture::StripStamp(console[LogSingleton::queuedLinesMax + 1].substr(2)),
              "cycle line " + std::to_string(LogSingleton::queuedLinesMax - 1));
    EXPECT_EQ(LogCapture::StripStamp(console.back().substr(2)), "after");
}

// ---------------------------------------------------------------- ring

TEST_F(LogFixture, RingKeepsAtMost499UnreadLines)
{
    for (int i = 1; i <= 600; ++i) {
        log->add("line " + std::to_string(i));
    }
    std::string text;
    EXPECT_EQ(log->GetLogMessage(&text), 499);
    EXPECT_EQ(text, "00:00:00:000 line 102");
    int remaining = 498;
    // The read that finds nothing leaves text alone, so after the loop it still holds the last
    // line, 600.
    while (log->GetLogMessage(&text) > 0) {
        --remaining;
    }
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(text, "00:00:00:000 line 600");
}

// ---------------------------------------------------------------- root search

TEST(LogRootSearch, NearestDataFolderUpwards)
{
    ScratchDataRoot scratch;
    // The scratch root brings its own Data folder, which would end the search. This call can
    // remove it only while it is empty.
    std::filesystem::remove(scratch.Path() / "Data");
    // The search climbs beyond the scratch folder, so a Data folder beside it would be found in
    // place of the fallback, the start folder itself.
    ASSERT_FALSE(std::filesystem::exists(scratch.Path().parent_path() / "Data"));
    const std::string top = scratch.Path().string();
    const std::string bin = top + "/opt/robot/bin";
    std::filesystem::create_directories(bin);

    EXPECT_EQ(LogSingleton::findRootDirectory(bin), bin + "/");  // no "Data" anywhere
    std::filesystem::create_directories(top + "/opt/robot/Data");
    EXPECT_EQ(LogSingleton::findRootDirectory(bin), top + "/opt/robot/");
    EXPECT_EQ(LogSingleton::findRootDirectory(bin + "/"), top + "/opt/robot/");
    std::filesystem::create_directories(bin + "/Data");
    EXPECT_EQ(LogSingleton::findRootDirectory(bin), bin + "/");  // nearest first
    // A "Data" file is not a data root.
    std::filesystem::remove_all(bin + "/Data");
    std::filesystem::remove_all(top + "/opt/robot/Data");
    std::ofstream(top + "/opt/robot/Data") << "x";
    EXPECT_EQ(LogSingleton::findRootDirectory(bin), bin + "/");
}

TEST(LogRootSearch, FileSystemRootAndUnreadableWorkingDirectory)
{
    EXPECT_EQ(LogSingleton::findRootDirectory("/"), "/");  // never "//", "/Data" never tested
    EXPECT_EQ(LogSingleton::findRootDirectory(""), "./");
}

TEST_F(LogFixture, WorkingDirectorySeamMovesTheRootAndKeepsOldTextsValid)
{
    // Held as a reference, which must still show the old root after the change: the log may not
    // overwrite or free a string it has handed out.
    const std::string& before = log->get_rootPath();
    ScratchDataRoot other;
    log->SetWorkingDirectory(other.Path().string());
    EXPECT_EQ(log->get_rootPath(), other.Root());
    EXPECT_EQ(log->get_programPath(), other.Path().string());
    EXPECT_EQ(before, scratch.Root());
}

// ---------------------------------------------------------------- the process-wide object in tests

TEST(LogProcessInstance, QuietInTestsAndCapturable)
{
    LogSingleton& log = LogSingleton::instance();
    EXPECT_EQ(&log, &TestSupport::QuietProcessLog());
    EXPECT_EQ(TestSupport::ProcessClock().Sleeps().front(), std::chrono::seconds(2));
    LogCapture capture;
    log.add("seen");
    log.addError("failed");
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"seen", "failed"}));
    EXPECT_EQ(capture.ErrorTexts(), std::vector<std::string>{"failed"});
}

} // namespace
