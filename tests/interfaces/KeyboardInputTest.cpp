// The console keyboard as the operator types: keys and jog steps, the "sdo" service line and its
// numbers, lines that are junk or too long, and the pace at which the keyboard thread takes lines.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <climits>
#include <condition_variable>
#include <istream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "core/MainLoop.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/ProcessHealth.h"
#include "interfaces/KeyboardInput.h"
#include "support/LogCapture.h"
#include "support/TestClock.h"
#include "support/WaitFor.h"
#include "tests/interfaces/TextServerKit.h"

namespace {

using TestSupport::WaitFor;

// One command a case expects: its code and its floatParam. No intParam is listed, because the test
// demands 0 there for each request.
struct Request {
    int code;
    float number;
};

// One row of the table: what is typed on a fresh keyboard and everything it may leave behind, so
// an unexpected request or jog step fails the row as well.
struct KeyCase {
    const char* name;
    std::vector<std::string> lines;
    std::vector<Request> requests;  // what the main loop takes, in order
    std::vector<float> jog;         // the nine values
    const char* printed;            // part of standard output
};

class KeyboardKeys : public ::testing::TestWithParam<KeyCase> {};

// HandleLine is called directly and no reader thread is started, so each row runs on the test's
// own thread and needs no waiting.
TEST_P(KeyboardKeys, LinesBecomeRequestsAndJogSteps)
{
    const KeyCase c = GetParam();
    KeyboardInput keys;
    ::testing::internal::CaptureStdout();
    // All lines are typed before the first request is taken, so they pile up in the queue. The
    // longest row makes seven requests, which stays below the eight that can wait before one is
    // dropped.
    for (const std::string& line : c.lines)
        keys.HandleLine(line);
    const std::string out = ::testing::internal::GetCapturedStdout();
    for (const Request& expected : c.requests) {
        const OperatorCommand taken = keys.TakeCommand();
        EXPECT_EQ(taken.code, expected.code);
        EXPECT_EQ(taken.intParam, 0);
        EXPECT_FLOAT_EQ(taken.floatParam, expected.number);
    }
    // Code 0 means that nothing is waiting. This extra take catches a key that made more requests
    // than the row lists.
    EXPECT_EQ(keys.TakeCommand().code, 0);
    float jog[9];
    keys.GetJogValues(jog);
    for (int i = 0; i < 9; ++i)
        EXPECT_FLOAT_EQ(jog[i], c.jog[i]) << "axis " << i;
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
}

// Nine zeros: the jog values expected where no axis is left moving.
const std::vector<float> still(9, 0.0f);

// Override keys count from 40 in steps of 10 and stay within 10 and 100, yet a key at the limit
// still makes a request: seven "o" give 50, 60, 70, 80, 90, 100, 100. Jog keys add up in steps of
// 10 per axis and make no request: three "q" give 30, and "u", "m", "m" give 10 - 10 - 10 = -10 on
// the seventh value. A line must equal the key exactly, so "5 " and "Q" are echoed and do nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyboardKeys,
    ::testing::Values(
        KeyCase{"Reset", {"1"}, {{10, 0}}, still, "You entered: \"1\""},
        KeyCase{"Enable", {"2"}, {{11, 0}}, still, ""},
        KeyCase{"Start", {"5"}, {{2, 0}}, still, ""},
        KeyCase{"Pause", {"6"}, {{3, 0}}, still, ""},
        KeyCase{"Stop", {"7"}, {{4, 0}}, still, ""},
        KeyCase{"MotionMode", {"8"}, {{14, 0}}, still, ""},
        KeyCase{"ReferenceAll", {"9"}, {{16, 0}}, still, ""},
        KeyCase{"SetToZero", {"0"}, {{13, 0}}, still, ""},
        KeyCase{"UntakenKeysWaitInTheOrderTyped", {"5", "7"}, {{2, 0}, {4, 0}}, still, ""},
        KeyCase{"OverrideUpFromForty", {"o"}, {{33, 50}}, still, ""},
        KeyCase{"OverrideHeldAtHundred", {"o", "o", "o", "o", "o", "o", "o"},
                {{33, 50}, {33, 60}, {33, 70}, {33, 80}, {33, 90}, {33, 100}, {33, 100}}, still, ""},
        KeyCase{"OverrideHeldAtTen", {"l", "l", "l", "l"}, {{33, 30}, {33, 20}, {33, 10}, {33, 10}}, still, ""},
        KeyCase{"ThreeStepsOnJointOne", {"q", "q", "q"}, {}, {30, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
        KeyCase{"StopJointOne", {"q", "q", "q", "a"}, {}, still, ""},
        KeyCase{"EveryJointAndTheExternalAxis", {"q", "x", "e", "v", "t", "n", "u", "m", "m"}, {},
                {10, -10, 10, -10, 10, -10, -10, 0, 0}, ""},
        KeyCase{"HelpStopsJointSix", {"z", "h"}, {}, still, "sdo <device id> <address> <subaddress> <value>: Send CANopen SDO"},
        KeyCase{"ATrailingBlankIsNoKey", {"5 "}, {}, still, "You entered: \"5 \""},
        KeyCase{"ACarriageReturnIsNoKey", {"5\r"}, {}, still, "You entered: \"5\r\""},
        KeyCase{"CaseCounts", {"Q"}, {}, still, "You entered: \"Q\""},
        KeyCase{"SdoAloneIsEchoedAndNoKey", {"sdo"}, {}, still, "You entered: \"sdo\""}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// The value is what the caller's variable holds afterwards, also when the conversion fails.
struct NumberCase {
    const char* text;
    bool ok;
    int value;
};

TEST(KeyboardToNumber, ReadsAsATextStreamWould)
{
    // Only the empty text fails. Text without leading digits succeeds with 0, trailing characters
    // are ignored, and numbers out of range end at INT_MAX or INT_MIN: 0xffffffff is 4294967295
    // and gives INT_MAX. Only a lower-case "0x" switches to hexadecimal, so "0X02" stops at the X
    // and gives 0, while "0x-10" gives -16.
    for (const NumberCase c : {NumberCase{"", false, 77}, NumberCase{"12", true, 12}, NumberCase{" -5", true, -5},
                               NumberCase{"+7", true, 7}, NumberCase{"0x1F", true, 31}, NumberCase{"0x1f", true, 31},
                               NumberCase{"0X02", true, 0}, NumberCase{"0x", true, 0}, NumberCase{"abc", true, 0},
                               NumberCase{"12ab", true, 12}, NumberCase{"99999999999", true, INT_MAX},
                               NumberCase{"-99999999999", true, INT_MIN}, NumberCase{"0xffffffff", true, INT_MAX},
                               NumberCase{"0x-10", true, -16}}) {
        // 77 is no row's result except that of the failing one, so it shows whether the variable
        // was written or left alone.
        int value = 77;
        EXPECT_EQ(ToNumber(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

// The sdo fields are compared only where request is true; the other rows leave them at their
// defaults.
struct SdoCase {
    const char* name;
    const char* line;
    bool request;
    SdoRequest sdo;
    const char* logged;
};

class KeyboardSdoLine : public ::testing::TestWithParam<SdoCase> {};

TEST_P(KeyboardSdoLine, FourFieldsMakeARequest)
{
    const SdoCase c = GetParam();
    TestSupport::LogCapture log;
    KeyboardInput keys;
    EXPECT_TRUE(keys.HandleLine(c.line));
    // The line is logged as it was typed, in quotes, before its outcome is judged, so this holds
    // for the refused rows too.
    EXPECT_TRUE(log.Contains(std::string(">>>>> '") + c.line + "'"));
    EXPECT_TRUE(log.Contains(c.logged)) << log.Texts().back();
    SdoRequest got;
    // An assertion, because the fields of got mean nothing if no request was handed out.
    ASSERT_EQ(keys.TakeSdoRequest(&got), c.request);
    if (c.request) {
        EXPECT_EQ(got.device, c.sdo.device);
        EXPECT_EQ(got.address, c.sdo.address);
        EXPECT_EQ(got.subaddress, c.sdo.subaddress);
        EXPECT_EQ(got.value, c.sdo.value);
        // Taking a request removes it, so one typed line can't be sent twice.
        EXPECT_FALSE(keys.TakeSdoRequest(&got));
    }
    // A service line leaves no operator command behind, whether its fields were accepted or not.
    EXPECT_EQ(keys.TakeCommand().code, 0);
}

// Fields are split at single blanks, so two blanks in a row make an empty field, and reading ends
// there: "sdo 2  0x6040 0 15" keeps only '2'. What follows the fourth field is ignored. Numbers
// follow the ToNumber rules, which is why "0X02" addresses device 0. The log shows the address in
// hexadecimal without a prefix and the value both ways, as in 256 (0x100).
INSTANTIATE_TEST_SUITE_P(
    Table, KeyboardSdoLine,
    ::testing::Values(
        SdoCase{"Controlword", "sdo 2 0x6040 0 15", true, {2, 0x6040, 0, 15},
                "You entered: sdo device 2 address 6040 subaddress 0 value 15 (0xf)"},
        SdoCase{"UpperCasePrefixReadsZeroAndTheRestIsIgnored", "sdo 0X02 0x607D 2 0x100 more", true, {0, 0x607D, 2, 256},
                "You entered: sdo device 0 address 607d subaddress 2 value 256 (0x100)"},
        SdoCase{"NothingAfterTheBlank", "sdo ", false, {}, "Invalid command for SDO: Got '' '' '' ''"},
        SdoCase{"ThreeFields", "sdo 2 0x6040 0", false, {}, "Invalid command for SDO: Got '2' '0x6040' '0' ''"},
        SdoCase{"TwoBlanksEndTheFields", "sdo 2  0x6040 0 15", false, {}, "Invalid command for SDO: Got '2' '' '' ''"}),
    [](const ::testing::TestParamInfo<SdoCase>& info) { return std::string(info.param.name); });

// The first line alone would leave a request waiting. The second has too few fields and clears it,
// so the operator's failed correction doesn't send the earlier request.
TEST(KeyboardSdo, ABadLineWithdrawsAnUnsentRequest)
{
    TestSupport::LogCapture log;
    KeyboardInput keys;
    keys.HandleLine("sdo 2 0x6040 0 15");
    keys.HandleLine("sdo 2");
    // With a null pointer the call only tells whether a request was waiting.
    EXPECT_FALSE(keys.TakeSdoRequest(nullptr));
}

// There is one result per ReadLine call, the final End included; lines holds the text of just
// those calls that return Line.
struct LineCase {
    std::string input;
    std::vector<KeyboardInput::ReadResult> results;
    std::vector<std::string> lines;
};

TEST(KeyboardReadLine, LinesAreBoundedAndTheRestOfALongOneIsSkipped)
{
    using R = KeyboardInput::ReadResult;
    const std::string longest(KeyboardInput::maxLineLength, 'x');
    // The limit itself is still a line, and one character more is TooLong. The rest of such a line
    // is consumed up to its line end, so the next call starts cleanly at "7". A last line without
    // a line end counts as a line, empty lines are lines too, and End repeats when asked again.
    for (const LineCase& c :
         {LineCase{longest + "\n7\n", {R::Line, R::Line, R::End}, {longest, "7"}},
          LineCase{longest + "y\n7\n", {R::TooLong, R::Line, R::End}, {"7"}},
          LineCase{longest + "yyy", {R::TooLong, R::End}, {}},
          LineCase{"\n\n5", {R::Line, R::Line, R::Line, R::End}, {"", "", "5"}},
          LineCase{"", {R::End, R::End}, {}}}) {
        std::istringstream in(c.input);
        std::vector<std::string> lines;
        // The calls share one stream, so each result also depends on where the call before it
        // stopped reading.
        for (R expected : c.results) {
            std::string line;
            const R got = KeyboardInput::ReadLine(in, line);
            EXPECT_EQ(got, expected);
            if (got == R::Line)
                lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines);
    }
}

// Each pause of the keyboard thread waits until the test lets it go; once opened, pauses are short.
class GateClock : public Clock {
public:
    MonotonicTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }
    RealTime RealTimeNow() const override { return std::chrono::system_clock::now(); }
    // Pauses are numbered from 1 as they begin, and pause n ends once n releases were given. After
    // one ReleaseOne the first pause returns, while the second waits for released_ to reach 2. The
    // length asked for is ignored.
    void SleepFor(std::chrono::nanoseconds) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const int mine = ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || released_ >= mine; });
        // The lock is given up before the real sleep so that the other methods aren't blocked by
        // it. Without any sleep here, a thread idling at the end of its input would spin.
        if (open_) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Returns at once: only SleepFor is gated and counted.
    void SleepUntil(MonotonicTime) override {}
    int Entered() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    // Releases are counted, not signalled, so one given before its pause begins isn't lost.
    void ReleaseOne()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    // There is no way back: later pauses no longer wait for a release.
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    // Guards the two counters and the flag, which the keyboard thread and the test both use;
    // mutable so that Entered can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    int released_ = 0;
    bool open_ = false;
};

// The keyboard thread reads for ever: what it uses is never freed, and its pauses end short.
struct Console {
    // Must stay declared before keys, whose initializer uses it.
    GateClock* clock = new GateClock();
    KeyboardInput* keys = new KeyboardInput(*clock);
    ~Console() { clock->Open(); }
};

TEST(KeyboardThread, JunkLinesCostNoPauseSoAStopBehindThemActsAtOnce)
{
    // If junk cost a pause, the thread would stop at the gate before reaching "7", and the first
    // take below would find code 0 instead of 4.
    std::string typed;
    for (int i = 0; i < 200; ++i)
        typed += "junk line " + std::to_string(i) + "\n";
    typed += "7\n5\n";
    Console console;
    // On the heap and never deleted, because the thread keeps reading from it after the test has
    // returned.
    auto* in = new std::istringstream(typed);
    console.keys->StartThread(*in);
    // The thread pauses only after the stop; nothing behind it is taken meanwhile.
    ASSERT_TRUE(WaitFor([&] { return console.clock->Entered() >= 1; }));
    EXPECT_EQ(console.keys->TakeCommand().code, 4);
    // Still the same pause: "5" can't have been read until it is released.
    EXPECT_EQ(console.clock->Entered(), 1);
    console.clock->ReleaseOne();
    ASSERT_TRUE(WaitFor([&] { return console.clock->Entered() >= 2; }));
    EXPECT_EQ(console.keys->TakeCommand().code, 2);
    // At the end of input the thread idles in pauses.
    console.clock->ReleaseOne();
    ASSERT_TRUE(WaitFor([&] { return console.clock->Entered() >= 3; }));
    EXPECT_EQ(console.keys->TakeCommand().code, 0);
}

// The main loop held up while the operator types two keys: both are executed, once each, in the
// order typed, by the pass that follows.
TEST(KeyboardThread, TwoKeysTypedWithinOnePassAreBothExecutedInOrder)
{
    // The operating mode and the stop flag belong to the whole process, so they are set here
    // rather than taken as an earlier test left them.
    ProcessHealth::instance().set_opMode(opModeNormal);
    flagStop.store(false);
    RobotMaster rm;
    ProjectManager pm;
    TextServerKit::CodeRecorder target;
    TestSupport::TestClock loopClock;
    MainLoop loop(rm, pm, target, loopClock);
    Console console;
    // The loop is wired to the keyboard before the reader thread starts, so no key can arrive
    // ahead of it.
    loop.mergedInputs = {console.keys};
    loop.AttachRequests(console.keys->requests);
    auto* in = new std::istringstream("7\n1\n");
    console.keys->StartThread(*in);
    ASSERT_TRUE(WaitFor([&] { return console.clock->Entered() >= 1; }));
    // Lets the thread read its second key, "1".
    console.clock->ReleaseOne();
    // The thread pauses after the second key: both wait now, before any pass.
    ASSERT_TRUE(WaitFor([&] { return console.clock->Entered() >= 2; }));
    ASSERT_TRUE(loop.Pass());
    EXPECT_EQ(target.codes, (std::vector<int>{4, 10}));
    ASSERT_TRUE(loop.Pass());
    // The second pass adds nothing, so the first one removed both requests from the queue.
    EXPECT_EQ(target.codes, (std::vector<int>{4, 10}));
}

// Characters of a line without end, made as they are read: the test holds none of them.
class EndlessLine : public std::streambuf {
public:
    EndlessLine(const std::string& head, long long bytes, const std::string& tail) : head_(head), left_(bytes), tail_(tail) {}

protected:
    // Called when the reader has used up the last chunk. It hands out the head, then the blanks in
    // chunks of at most 65536, then the tail, then end of file. Each part is emptied or counted
    // down as it is copied, which moves the next call on. Every chunk reuses one buffer, so 200
    // MiB of blanks take 3200 calls but never more than 64 KiB.
    int_type underflow() override
    {
        if (!head_.empty()) {
            chunk_.assign(head_.begin(), head_.end());
            head_.clear();
        } else if (left_ > 0) {
            const long long n = std::min<long long>(left_, 1 << 16);
            chunk_.assign(static_cast<std::size_t>(n), ' ');
            left_ -= n;
        } else if (!tail_.empty()) {
            chunk_.assign(tail_.begin(), tail_.end());
            tail_.clear();
        } else {
            return traits_type::eof();
        }
        // No branch that gets here leaves the chunk empty, so its first character exists.
        setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
        return traits_type::to_int_type(chunk_[0]);
    }

private:
    std::string head_;
    long long left_;
    std::string tail_;
    std::vector<char> chunk_;
};

long PeakResidentKb()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // A high-water mark that never falls, in kilobytes on Linux, so memory that was used and freed
    // again still shows in the difference.
    return usage.ru_maxrss;
}

TEST(KeyboardThread, AHugeLineWithoutEndIsSkippedWithoutGrowingTheProcess)
{
    TestSupport::LogCapture log;
    const long before = PeakResidentKb();
    Console console;
    // Cut to its first characters this would be a complete service line.
    auto* source = new EndlessLine("sdo 1 0x6040 0 15", 200LL * 1024 * 1024, "\n7\n");
    auto* in = new std::istream(source);
    console.keys->StartThread(*in);
    // The first pause comes only after the key behind the long line. The wait is generous because
    // the thread must first read through 200 MiB.
    ASSERT_TRUE(WaitFor([&] { return console.clock->Entered() >= 1; }, std::chrono::seconds(120)));
    EXPECT_EQ(console.keys->TakeCommand().code, 4);
    EXPECT_FALSE(console.keys->TakeSdoRequest(nullptr));
    EXPECT_TRUE(log.Contains("Keyboard: a line of more than 1024 characters was ignored"));
    // HandleLine logs this mark for a service line, so its absence shows that no shortened piece
    // of the long line was handled as one.
    EXPECT_FALSE(log.ContainsPart(">>>>>"));
    // Buffering the line would take at least 200 MiB; the 64 MiB allowed leave room for the
    // process's ordinary growth.
    EXPECT_LT(PeakResidentKb() - before, 64L * 1024);
}

} // namespace
