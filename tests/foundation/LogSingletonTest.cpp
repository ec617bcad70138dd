#include "foundation/LogSingleton.h"

#include "support/Descriptors.h"
#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"
#include "support/TestClock.h"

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

std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// A log built in its own scratch folder, driven by a test clock, its console captured.
class LogFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        workDir = (scratch.Path() / "bin").string();
        std::filesystem::create_directories(workDir);
        log = makeLog(workDir);
    }

    std::unique_ptr<LogSingleton> makeLog(const std::string& dir)
    {
        LogSingleton::Options options;
        options.clock = &clock;
        options.workingDirectory = dir;
        options.console = [this](bool toStdErr, const std::string& line) {
            console.push_back((toStdErr ? "E " : "O ") + line);
        };
        return std::make_unique<LogSingleton>(options);
    }

    std::string logFile(int n) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/logMessages%02d.txt", n);
        return workDir + name;
    }

    // Log lines of a file: everything after the three header lines.
    std::vector<std::string> logLines(int n) const
    {
        std::vector<std::string> lines = readLines(logFile(n));
        EXPECT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "ZEL Velnor LogFile.");
        EXPECT_EQ(lines[2], "");
        lines.erase(lines.begin(), lines.begin() + 3);
        return lines;
    }

    ScratchDataRoot scratch;
    TestClock clock;
    std::string workDir;
    std::vector<std::string> console;
    std::unique_ptr<LogSingleton> log;
};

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
    EXPECT_EQ(log->GetTimeString(), "720:00:01:500");
}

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

INSTANTIATE_TEST_SUITE_P(
    Forms, LogFormatTest,
    ::testing::Values(
        FormatCase{"IntAfterBlank", [](LogSingleton& l) { l.add("Joint", 3); }, "Joint 3"},
        FormatCase{"IntAfterTrailingBlank", [](LogSingleton& l) { l.add("Joint ", -4); }, "Joint  -4"},
        FormatCase{"FloatOneDecimal", [](LogSingleton& l) { l.add("Speed", 2.26f); }, "Speed 2.3"},
        FormatCase{"FormatWidensSmallIntegers",
                   [](LogSingleton& l) {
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
    ASSERT_EQ(chmod(workDir.c_str(), 0555), 0);
    for (int i = 0; i < 5001; ++i) {
        log->add("x");
    }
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
    for (int n = 2; n <= 5; ++n) {
        std::ofstream(logFile(n)) << "old" << n << "\n";
    }
    log->add("before");
    {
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
    log->SwapConsoleSink([&](bool toStdErr, const std::string& line) {
        writerStuck = true;
        std::lock_guard<std::mutex> wait(gate);
        console.push_back((toStdErr ? "E " : "O ") + line);
    });
    closed.lock();  // after the swap: the log's lock is never taken while holding the gate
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
        for (int i = 0; i < LogSingleton::queuedLinesMax + 500; ++i) {
            log->addFormat("cycle line %d", i);
        }
    });
    cycle.join();  // would never end if a queued line waited for the stuck writer
    EXPECT_EQ(log->DroppedQueuedLines(), 500);
    closed.unlock();
    log->add("after");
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
    std::filesystem::remove(scratch.Path() / "Data");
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
    const std::string& before = log->get_rootPath();
    ScratchDataRoot other;
    log->SetWorkingDirectory(other.Path().string());
    EXPECT_EQ(log->get_rootPath(), other.Root());
    EXPECT_EQ(log->get_programPath(), other.Path().string());
    EXPECT_EQ(before, scratch.Root());
}

// ---------------------------------------------------------------- settings

TEST_F(LogFixture, SettingsDefaultsBeforeAnyReader)
{
    EXPECT_EQ(log->get_seriousFailReason(), "na");
    EXPECT_EQ(log->get_pathGeneratorSlicingMS(), 50);
    EXPECT_TRUE(log->get_pathGeneratorFlagOptimize());
    EXPECT_EQ(log->get_opMode(), opModeNormal);
    EXPECT_EQ(log->get_softwareVersion(), "");
    EXPECT_EQ(log->get_softwareVersionMajor(), 0);
    EXPECT_EQ(log->get_softwreVersionMinor(), 0);
    EXPECT_EQ(log->get_robotName(), "");
    EXPECT_EQ(log->get_robotType(), "");
    EXPECT_EQ(log->get_robotGripper(), "");
    EXPECT_FALSE(log->operationModesActive);
    EXPECT_FLOAT_EQ(log->manualMaxVelMMPerSec, 250.0f);
    EXPECT_EQ(log->dInEnableMotionInManualMode, -1);
    EXPECT_EQ(log->dInOpModeAuto, -1);
    const PLCInterfaceConfig plc = log->get_plcInterface();
    EXPECT_FALSE(plc.Active);
    EXPECT_EQ(plc.ProgramRunningNumber, 0);
    // A project without a reference sequence references nothing: no joint, the file's default delay.
    EXPECT_EQ(plc.JointToRef[0], -1);
    EXPECT_EQ(plc.JointToRef[8], -1);
    EXPECT_EQ(plc.RefDelay[0], 5);
}

TEST_F(LogFixture, SettingsKeepWhatIsSet)
{
    log->set_softwareVersion("V617-13-014", 13, 14);
    log->set_robotName("R1");
    log->set_robotType("Tarvo6");
    log->set_robotGripper("Gripper2");
    log->set_pathGeneratorFlagOptimize(false);
    log->set_pathGeneratorSlicingMS(20);
    log->set_opMode(opModeCanBridge);
    log->set_seriousFailReason("10 robot type unknown");
    log->update_plcInterface([](PLCInterfaceConfig& plc) { plc.JointToRef[3] = 2; });
    EXPECT_EQ(log->get_softwareVersion(), "V617-13-014");
    EXPECT_EQ(log->get_softwareVersionMajor(), 13);
    EXPECT_EQ(log->get_softwareVersionMinor(), 14);
    EXPECT_EQ(log->get_robotName(), "R1");
    EXPECT_EQ(log->get_robotType(), "Tarvo6");
    EXPECT_EQ(log->get_robotGripper(), "Gripper2");
    EXPECT_FALSE(log->get_pathGeneratorFlagOptimize());
    EXPECT_EQ(log->get_pathGeneratorSlicingMS(), 20);
    EXPECT_EQ(log->get_opMode(), opModeCanBridge);
    log->set_opMode(1);
    EXPECT_EQ(log->get_opMode(), opModeSeriousFailure);
    EXPECT_EQ(log->get_seriousFailReason(), "10 robot type unknown");
    EXPECT_EQ(log->get_plcInterface().JointToRef[3], 2);
}

// ---------------------------------------------------------------- message channels

TEST_F(LogFixture, FirstMessageEverStaysHalfASecond)
{
    log->DisplayAndServerSetMessage("hello");
    std::string text;
    EXPECT_TRUE(log->DisplayGetMessage(&text));
    EXPECT_EQ(text, "hello");
    clock.AdvanceMs(500);
    EXPECT_TRUE(log->DisplayGetMessage(&text));
    clock.AdvanceMs(1);
    EXPECT_TRUE(log->DisplayGetMessage(&text));  // delivered once more, then removed
    EXPECT_FALSE(log->DisplayGetMessage(&text));
}

TEST_F(LogFixture, BurstAfterSilenceIsPacedAndCappedAtTen)
{
    std::string text;
    log->DisplayAndServerSetMessage("warm-up");
    log->DisplayGetMessage(&text);  // the first message ever starts the pacing
    clock.AdvanceMs(2000);
    for (int i = 1; i <= 12; ++i) {
        log->DisplayAndServerSetMessage("m" + std::to_string(i));
    }
    // "warm-up", m1 and m2 fell out of the queue of ten.
    ASSERT_TRUE(log->DisplayGetMessage(&text));
    EXPECT_EQ(text, "m3");  // long after the last showing: delivered once, removed at once
    for (int i = 4; i <= 12; ++i) {
        const std::string expected = "m" + std::to_string(i);
        for (int poll = 0; poll <= 10; ++poll) {  // 0 ms to 500 ms on show
            ASSERT_TRUE(log->DisplayGetMessage(&text));
            EXPECT_EQ(text, expected);
            if (poll < 10) {
                clock.AdvanceMs(50);
            }
        }
        clock.AdvanceMs(1);
        ASSERT_TRUE(log->DisplayGetMessage(&text));
        EXPECT_EQ(text, expected);  // the call that removes it still shows it
    }
    EXPECT_FALSE(log->DisplayGetMessage(&text));
}

TEST_F(LogFixture, SingleMessageAfterSilenceIsShownOnce)
{
    std::string text;
    log->DisplayAndServerSetMessage("warm-up");
    log->DisplayGetMessage(&text);
    clock.AdvanceMs(600);
    log->DisplayGetMessage(&text);
    ASSERT_FALSE(log->DisplayGetMessage(&text));
    clock.AdvanceMs(2000);
    log->DisplayAndServerSetMessage("alone");
    ASSERT_TRUE(log->DisplayGetMessage(&text));
    EXPECT_EQ(text, "alone");
    EXPECT_FALSE(log->DisplayGetMessage(&text));
}

TEST_F(LogFixture, ServerHookReceivesMessagesOnlyWhenInstalled)
{
    log->ServerSetMessage("nobody listens");  // no hook yet: nothing happens
    std::vector<std::string> sent;
    log->SetServerMessageCallback([&sent](const std::string& text) { sent.push_back(text); });
    log->ServerSetMessage("to clients");
    log->DisplayAndServerSetMessage("to both");
    EXPECT_EQ(sent, (std::vector<std::string>{"to clients", "to both"}));
    std::string text;
    ASSERT_TRUE(log->DisplayGetMessage(&text));
    EXPECT_EQ(text, "to both");
}

TEST_F(LogFixture, HookAndPLCChannelsChangeWhileOtherThreadsUseThem)
{
    // A client thread sends messages and the cycle copies the PLC channels while the text server
    // replaces its hook and the project reader writes the channels: every copy is one whole
    // configuration, every message reaches at most one hook (ThreadSanitizer checks the rest).
    std::atomic<int> first{0}, second{0};
    std::atomic<bool> running{true};
    std::atomic<int> torn{0};
    // A whole configuration to start from (the defaults name no joint to reference: -1).
    PLCInterfaceConfig start = log->get_plcInterface();
    start.PlayNumber = start.PauseNumber = start.JointToRef[0] = -1;
    log->set_plcInterface(start);
    std::thread user([&] {
        while (running.load()) {
            log->ServerSetMessage("m");
            const PLCInterfaceConfig c = log->get_plcInterface();
            if (c.PlayNumber != c.PauseNumber || c.JointToRef[0] != c.PlayNumber) {
                ++torn;
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        if (i % 3 == 0) {
            log->SetServerMessageCallback([&first](const std::string&) { ++first; });
        } else if (i % 3 == 1) {
            log->SetServerMessageCallback([&second](const std::string&) { ++second; });
        } else {
            log->SetServerMessageCallback(nullptr);
        }
        PLCInterfaceConfig c = log->get_plcInterface();
        c.PlayNumber = c.PauseNumber = c.JointToRef[0] = i;
        log->set_plcInterface(c);
    }
    running = false;
    user.join();
    EXPECT_EQ(torn.load(), 0);
    log->SetServerMessageCallback(nullptr);
    log->ServerSetMessage("after");
    const int heard = first.load() + second.load();
    log->SetServerMessageCallback([&first](const std::string&) { ++first; });
    log->ServerSetMessage("last");
    EXPECT_EQ(first.load() + second.load(), heard + 1);
}

TEST_F(LogFixture, DisplayFilenameIsAOneShot)
{
    std::string name = "before";
    EXPECT_FALSE(log->DisplayGetFilename(&name));
    EXPECT_EQ(name, "before");
    log->DisplaySetFilename("Programs/a.xml");
    EXPECT_TRUE(log->DisplayGetFilename(&name));
    EXPECT_EQ(name, "Programs/a.xml");
    EXPECT_FALSE(log->DisplayGetFilename(&name));
    log->DisplaySetFilename("Programs/b.xml");
    EXPECT_TRUE(log->DisplayGetFilename(&name));
    EXPECT_EQ(name, "Programs/b.xml");
}

TEST_F(LogFixture, AddressTextListsNoLoopback)
{
    const std::string text = log->getIPAdress();
    EXPECT_EQ(text.rfind("Running on IP address: ", 0), 0u);
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
    EXPECT_LE(text.size(), 512u);
}

// ---------------------------------------------------------------- counters

TEST_F(LogFixture, RunTimeCountsWholeMinutesFromMilliseconds)
{
    log->IncreaseSystemVariables(0, 59999);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeComplete), 0);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeLast), 0);
    log->IncreaseSystemVariables(0, 1);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeComplete), 1);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeLast), 1);
    for (int i = 0; i < 3; ++i) {
        log->IncreaseSystemVariables(2, 30000);
    }
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeEnabled), 1);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeMotion), 0);
    log->IncreaseSystemVariables(3, 40000);
    log->IncreaseSystemVariables(3, 40000);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeMotion), 1);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeComplete), 1);  // enabled and motion time are separate
}

TEST_F(LogFixture, CountsAndReversalsAndUnknownIds)
{
    log->IncreaseSystemVariables(4, 1);
    log->IncreaseSystemVariables(4, 2);
    log->IncreaseSystemVariables(12, 500);
    log->IncreaseSystemVariables(1, 70000);
    log->IncreaseSystemVariables(7, 1);
    log->IncreaseSystemVariables(19, 1);
    EXPECT_EQ(log->GetSystemVar(SysVarProgramStarts), 3);
    EXPECT_EQ(log->GetSystemVar(12), 1);  // reversals of joint 3 add 1, whatever n says
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeLast), 0);
    EXPECT_EQ(log->GetSystemVar(7), -1);
    EXPECT_EQ(log->GetSystemVar(19), -1);
    EXPECT_EQ(log->GetSystemVar(-1), -1);
}

class CountersFile : public LogFixture {
protected:
    std::string storagePath() const { return scratch.Root() + "variableStorage.xml"; }

    void fillCounters()
    {
        log->IncreaseSystemVariables(0, 59999);
        log->IncreaseSystemVariables(0, 1);  // 1 minute total and current
        log->IncreaseSystemVariables(2, 60000);
        log->IncreaseSystemVariables(3, 60000);
        log->IncreaseSystemVariables(3, 60000);
        for (int i = 0; i < 7; ++i) {
            log->IncreaseSystemVariables(4, 1);
        }
        for (int j = 0; j < 9; ++j) {
            for (int k = 0; k <= j; ++k) {
                log->IncreaseSystemVariables(10 + j, 1);
            }
        }
        log->PartsGood = 42;
        log->PartsBad = 3;
    }

    std::vector<std::string> readBack(const std::string& fileText)
    {
        if (!fileText.empty()) {
            scratch.Write("variableStorage.xml", fileText);
        }
        console.clear();
        log->ReadVariablesFromStorage();
        std::vector<std::string> texts;
        for (const std::string& line : console) {
            texts.push_back(line.substr(0, 2) + LogCapture::StripStamp(line.substr(2)));
        }
        return texts;
    }
};

TEST_F(CountersFile, WrittenByteForByteThroughATemporaryFile)
{
    fillCounters();
    clock.AdvanceMs(300000);
    ASSERT_TRUE(log->WriteVariablesToStorage());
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
    ASSERT_TRUE(log->WriteVariablesToStorage());
    log.reset();
    log = makeLog(workDir);
    const std::vector<std::string> texts = readBack("");
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeComplete), 1);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeLast), 0);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeEnabled), 1);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeMotion), 2);
    EXPECT_EQ(log->GetSystemVar(SysVarProgramStarts), 7);
    for (int j = 0; j < 9; ++j) {
        EXPECT_EQ(log->GetSystemVar(10 + j), j + 1);
    }
    EXPECT_EQ(log->PartsGood, 42);
    EXPECT_EQ(log->PartsBad, 3);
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
    clock.AdvanceMs(299000);
    clock.StepRealTime(std::chrono::hours(2));  // a clock step does not count
    EXPECT_FALSE(log->WriteVariablesToStorage());
    EXPECT_FALSE(scratch.Exists("variableStorage.xml"));
    clock.AdvanceMs(2000);
    EXPECT_TRUE(log->WriteVariablesToStorage());
    EXPECT_TRUE(scratch.Exists("variableStorage.xml"));
    clock.AdvanceMs(10000);
    log->PartsGood = 9;
    EXPECT_FALSE(log->WriteVariablesToStorage());  // a shutdown now would not write either
    EXPECT_EQ(scratch.Read("variableStorage.xml").find("PartsGood=\"9\""), std::string::npos);
}

TEST_F(CountersFile, FailedWriteIsLoggedAndLeavesTheOldFile)
{
    // A folder with content in the file's place makes the rename fail.
    scratch.Write("variableStorage.xml/old", "old");
    const auto entriesBefore = std::distance(std::filesystem::directory_iterator(scratch.Path()), {});
    clock.AdvanceMs(300000);
    console.clear();
    EXPECT_FALSE(log->WriteVariablesToStorage());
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
    const std::vector<std::string> kept = {"variableStorage.xml.keep.tmp", "variableStorage.xml.1-2-0123.tmp",
                                           "other.xml.4242-0-0123456789abcdef.tmp",
                                           "variableStorage.xml.4242-0-0123456789abcdef.tmp.old"};
    for (const std::string& name : kept) {
        scratch.Write(name, "mine");
    }
    std::filesystem::create_symlink(victim, scratch.Path() / "variableStorage.xml.7-0-aaaaaaaaaaaaaaaa.tmp");
    log->ReadVariablesFromStorage();
    EXPECT_FALSE(scratch.Exists("variableStorage.xml.4242-0-0123456789abcdef.tmp"));
    EXPECT_FALSE(scratch.Exists("variableStorage.xml.99999-17-fedcba9876543210.tmp"));
    for (const std::string& name : kept) {
        EXPECT_EQ(scratch.Read(name), "mine") << name;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(scratch.Path() / "variableStorage.xml.7-0-aaaaaaaaaaaaaaaa.tmp"));
    EXPECT_EQ(elsewhere.Read("victim"), "victim");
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
    std::filesystem::create_symlink(victim, scratch.Path() / "variableStorage.xml.tmp");
    log->PartsGood = 4;
    clock.AdvanceMs(300000);
    ASSERT_TRUE(log->WriteVariablesToStorage());
    EXPECT_EQ(elsewhere.Read("victim"), "victim");
    EXPECT_NE(scratch.Read("variableStorage.xml").find("PartsGood=\"4\""), std::string::npos);
}

TEST_F(CountersFile, AFifoInThePlaceOfTheFileDoesNotHangTheStart)
{
    ASSERT_EQ(::mkfifo(storagePath().c_str(), 0600), 0);
    log->PartsGood = 5;
    const std::vector<std::string> texts = readBack("");
    EXPECT_EQ(texts.back(), "E ERROR - variable Storage file not found - reseting persistent variables!");
    EXPECT_EQ(log->PartsGood, 5);
}

struct CountText {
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
    log->IncreaseSystemVariables(SysVarJointDirChanges1, 1);
    const std::vector<std::string> texts = readBack(
        "<Data><SystemVariables UpTimeComplete=\"" + v + "\" UpTimeLast=\"1\" UpTimeEnabled=\"1\" UpTimeMotion=\"1\" "
        "ProgramStarts=\"" + v + "\"/><UserVariables/><JointDirChanges J1=\"" + v + "\"/></Data>");
    const int kept = GetParam().refused ? 0 : GetParam().value;
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeComplete), kept);
    EXPECT_EQ(log->GetSystemVar(SysVarProgramStarts), kept);
    EXPECT_EQ(log->GetSystemVar(SysVarJointDirChanges1), GetParam().refused ? 1 : GetParam().value)
        << "a refused reversal count is left as it was";
    std::vector<std::string> errors;
    for (const std::string& text : texts) {
        if (text[0] == 'E') {
            errors.push_back(text.substr(2));
        }
    }
    std::vector<std::string> expected;
    if (GetParam().refused) {
        for (const char* name : {"UpTimeComplete", "ProgramStarts", "J1"}) {
            expected.push_back(std::string("Persistent variable ") + name +
                               " out of range in variableStorage file: refused!");
        }
    }
    EXPECT_EQ(errors, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CountersFileRange,
    ::testing::Values(CountText{"Zero", "0", 0, false}, CountText{"Largest", "2147483647", 2147483647, false},
                      CountText{"Blanks", " 12 ", 12, false}, CountText{"JustBeyond", "2147483648", 0, true},
                      CountText{"FarBeyond", "99999999999999999999999", 0, true},
                      CountText{"Negative", "-1", 0, true}, CountText{"MostNegative", "-2147483648", 0, true}),
    [](const ::testing::TestParamInfo<CountText>& info) { return std::string(info.param.name); });

TEST_F(CountersFile, PartsCountersTakeAnyIntButNothingBeyond)
{
    readBack("<Data><SystemVariables/><UserVariables PartsGood=\"-3\" PartsBad=\"4294967296\"/></Data>");
    EXPECT_EQ(log->PartsGood, -3) << "programs may set it negative";
    EXPECT_EQ(log->PartsBad, 0);
    readBack("<Data><SystemVariables/><UserVariables PartsGood=\"-2147483649\" PartsBad=\"12x\"/></Data>");
    EXPECT_EQ(log->PartsGood, -3);
    EXPECT_EQ(log->PartsBad, 0);
}

TEST_F(CountersFile, CountingStopsAtTheLargestValue)
{
    readBack("<Data><SystemVariables UpTimeComplete=\"2147483647\" UpTimeLast=\"0\" UpTimeEnabled=\"2147483647\" "
             "UpTimeMotion=\"0\" ProgramStarts=\"2147483646\"/><UserVariables/>"
             "<JointDirChanges J9=\"2147483647\"/></Data>");
    log->IncreaseSystemVariables(SysVarUpTimeComplete, 60000);
    log->IncreaseSystemVariables(SysVarUpTimeEnabled, 60000);
    log->IncreaseSystemVariables(SysVarProgramStarts, 1);
    log->IncreaseSystemVariables(SysVarProgramStarts, 1);
    log->IncreaseSystemVariables(SysVarProgramStarts, 2147483647);
    log->IncreaseSystemVariables(SysVarJointDirChanges9, 1);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeComplete), 2147483647);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeLast), 1);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeEnabled), 2147483647);
    EXPECT_EQ(log->GetSystemVar(SysVarProgramStarts), 2147483647);
    EXPECT_EQ(log->GetSystemVar(SysVarJointDirChanges9), 2147483647);
    // Milliseconds beyond the range still give one minute, not a wrapped accumulator.
    log->IncreaseSystemVariables(SysVarUpTimeMotion, 2147483647);
    log->IncreaseSystemVariables(SysVarUpTimeMotion, 2147483647);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeMotion), 2);
}

TEST_F(CountersFile, LabelOfTheCurrentRunTimeAndItsReset)
{
    const std::vector<std::string> texts = readBack(
        "<Data><SystemVariables UpTimeComplete=\"3000\" UpTimeLast=\"45\" UpTimeEnabled=\"0\" "
        "UpTimeMotion=\"0\" ProgramStarts=\"2\"/><UserVariables/><JointDirChanges/></Data>");
    EXPECT_EQ(texts.at(1), "O System Variable: UpTimeComplete =   2 days   02 h   00 min");
    EXPECT_EQ(texts.at(2), "O System Variable: UpTimeLast =       0 days   00 h   45 min");
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeLast), 0);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeComplete), 3000);
}

struct DamagedFile {
    const char* name;
    const char* text;  // nullptr: no file at all
    std::vector<std::string> errors;
};

class CountersFileDamaged : public CountersFile, public ::testing::WithParamInterface<DamagedFile> {};

TEST_P(CountersFileDamaged, ReaderSaysWhatIsWrong)
{
    log->PartsGood = 5;
    const std::vector<std::string> texts = readBack(GetParam().text == nullptr ? "" : GetParam().text);
    std::vector<std::string> errors;
    for (const std::string& text : texts) {
        if (text[0] == 'E') {
            errors.push_back(text.substr(2));
        }
    }
    EXPECT_EQ(errors, GetParam().errors);
}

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
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeComplete), 10);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeEnabled), 5);
    EXPECT_EQ(log->GetSystemVar(SysVarUpTimeMotion), 0);
    EXPECT_EQ(log->GetSystemVar(SysVarProgramStarts), 6);
    EXPECT_EQ(log->GetSystemVar(11), 3);
    EXPECT_EQ(log->GetSystemVar(10), 0);
    EXPECT_EQ(log->PartsGood, 8);
    EXPECT_EQ(log->PartsBad, 0);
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
