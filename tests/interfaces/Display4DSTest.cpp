// The hand-held panel on a pseudo-terminal: how its port is found, the frames it is answered with
// byte by byte, and the requests and jog values its keys and axes become.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/RobotMaster.h"
#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "interfaces/Display4DS.h"
#include "support/LogCapture.h"
#include "support/PseudoTerminal.h"
#include "support/ScratchDataRoot.h"
#include "support/TestLog.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Axes = std::array<int, 9>;
// 128 is the centre of an axis byte: the distance from centre is 0, so an axis at rest falls
// inside the dead band and jogs nothing.
constexpr Axes rest = {128, 128, 128, 128, 128, 128, 128, 128, 128};

// Sleeps pass at once; each one is shown to the panel first.
class PanelClock : public Clock {
public:
    std::function<void(std::chrono::nanoseconds)> onSleep;
    std::atomic<long long> aheadMs{0};  // the monotonic clock moved on by hand
    MonotonicTime MonotonicNow() const override
    {
        // Real time keeps running underneath aheadMs, so a test that moves the clock by hand has
        // to leave some margin for the milliseconds that pass while it runs.
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(aheadMs.load());
    }
    RealTime RealTimeNow() const override { return std::chrono::system_clock::now(); }
    void SleepFor(std::chrono::nanoseconds duration) override
    {
        if (onSleep)
            onSleep(duration);
    }
    // Returns at once without calling onSleep, so the panel only ever sees waits made through
    // SleepFor.
    void SleepUntil(MonotonicTime) override {}
};

// A panel on a pseudo-terminal. It greets (0xFF 0x00) only while the driver checks the connection,
// since configuring the port throws away whatever came before.
struct Panel {
    explicit Panel(PanelClock& clock)
    {
        // The callback keeps a pointer to this panel, so the panel must stay where it was built,
        // and nothing may sleep on the clock once the panel is gone.
        clock.onSleep = [this](std::chrono::nanoseconds d) {
            // The connection check is recognised by its 20 ms wait alone. If the driver waited for
            // another length of time there, the panel would never greet and Connect would fail.
            // The greeted flag limits the greeting to one, so no stray bytes sit in front of the
            // first input frame.
            if (answers && !greeted && d == std::chrono::milliseconds(20)) {
                greeted = true;
                EXPECT_TRUE(pty.Send({0xFF, 0x00}));
            }
        };
    }
    TestSupport::PseudoTerminal pty;
    bool answers = true;
    bool greeted = false;
};

// Builds a frame as the panel sends it: start bytes 0xFF 0x00, jog mode in byte 3, a value in byte
// 4, the nine axes in bytes 5 to 13 and the key in byte 14. The remaining bytes stay zero. Axis
// values must lie in 0 to 255, since the cast keeps only the low byte.
Bytes InputFrame(int jogMode, int value, const Axes& axes, int key)
{
    Bytes f(Display4DS::inputFrameSize, 0);
    f[0] = 0xFF;
    f[1] = 0x00;
    f[3] = static_cast<unsigned char>(jogMode);
    f[4] = static_cast<unsigned char>(value);
    for (int i = 0; i < 9; ++i)
        f[5 + i] = static_cast<unsigned char>(axes[i]);
    f[14] = static_cast<unsigned char>(key);
    return f;
}

// A frame with centred axes and jog mode 0, so that whatever the driver does with it comes from
// the key and the value byte.
Bytes KeyFrame(int key, int value = 0)
{
    return InputFrame(0, value, rest, key);
}

// DisplayMessages is one instance for the whole process, so texts queued by an earlier test would
// otherwise be answered in place of the position frame that a test expects.
void DrainDisplayQueue()
{
    // A message holds the panel for displayShowMs. Moving the process clock just past that lets
    // the next call reach the next message, until none is left.
    while (DisplayMessages::instance().DisplayGetMessage(nullptr))
        TestSupport::ProcessClock().AdvanceMs(DisplayMessages::displayShowMs + 1);
    // The file name waits apart from the messages and has to be taken separately.
    DisplayMessages::instance().DisplayGetFilename(nullptr);
}

// Connects a driver to the panel before each test. The member order matters: the panel and the
// driver both take the clock by reference, so it is built before them and destroyed after them,
// and the driver goes before the panel whose terminal it has open.
class Display4DSExchange : public ::testing::Test {
protected:
    Display4DSExchange() { DrainDisplayQueue(); }
    void SetUp() override
    {
        ASSERT_TRUE(panel.pty.Ok());
        // With an empty search list Connect can only succeed on the pseudo-terminal, and no real
        // serial port of the machine is tried.
        display.searchPorts = {};
        ASSERT_TRUE(display.Connect(panel.pty.SlavePath()));
        // Connecting must send the panel nothing, or those bytes would be counted as part of the
        // first answer.
        EXPECT_TRUE(panel.pty.Drain().empty());
    }
    // The panel's frame in, the driver's answer out.
    Bytes Exchange(const Bytes& frame)
    {
        // The frame is already waiting in the terminal when update runs, so one pass reads it and
        // writes the answer, and Drain then collects exactly what that pass sent.
        EXPECT_TRUE(panel.pty.Send(frame));
        display.update();
        return panel.pty.Drain();
    }

    TestSupport::LogCapture log;
    PanelClock clock;
    Panel panel{clock};
    Display4DS display{clock};
};

// Overwrites bytes in place without growing the frame, so the text must fit between the given
// position and the end.
void Put(Bytes& f, int at, const std::string& text)
{
    std::copy(text.begin(), text.end(), f.begin() + at);
}

// The values are chosen so that cutting, clamping, byte order and bit order each show up in the
// frame. Each of the nine joints takes four bytes from byte 3 on: position high, position low,
// error code, temperature.
TEST_F(Display4DSExchange, ThePositionFrameCarriesTheStateByteByByte)
{
    DataTypes::RobotState s;
    const float joints[9] = {-12.34f, 100.0f, -1000.0f, 7000.0f, 359.99f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::copy(joints, joints + 9, s.jointSetpoints);
    s.errorCodes[0] = 0x1234;
    s.errorCodes[5] = 7;
    s.boardTemperatures[0] = 45.9f;
    s.boardTemperatures[1] = -3.5f;
    s.supplyVoltage = 24017;
    s.currentAll = 1234;
    s.overridePercent = 75.9f;
    s.kinematicState = 3;
    s.programRunState = 2;
    s.programCommandIndex = -4;
    s.programCommandCount = 300;
    s.programName = "pick.xml";
    s.referenceState = 1;
    s.jointReferenced[0] = s.jointReferenced[2] = true;
    s.digitalInputs[20] = s.digitalInputs[27] = s.digitalInputs[31] = s.digitalInputs[47] = true;
    s.digitalOutputs[22] = s.digitalOutputs[30] = true;
    for (int k = 40; k < 48; ++k)
        s.digitalOutputs[k] = true;
    s.hardwareState = "operation_enabled_and_more";
    // The supply is the average of the last five passes.
    for (int pass = 0; pass < 5; ++pass)
        display.SetValues(s);

    Bytes expected(Display4DS::positionFrameSize, 0);
    expected[0] = 0xFF, expected[1] = 0x00, expected[2] = 0x1C;
    // Positions are tenths of a unit, cut toward zero, plus 3600. So -12.34 becomes -123 and then
    // 3477 (0x0D95), and 359.99 becomes 3599 and then 7199 (0x1C1F), where rounding would give
    // 7200. -1000 is held at 0 and 7000 at 65535.
    const unsigned char positions[9][2] = {{0x0D, 0x95}, {0x11, 0xF8}, {0x00, 0x00}, {0xFF, 0xFF}, {0x1C, 0x1F},
                                           {0x0E, 0x10}, {0x0E, 0x10}, {0x0E, 0x10}, {0x0E, 0x10}};
    for (int i = 0; i < 9; ++i) {
        expected[3 + 4 * i] = positions[i][0];
        expected[4 + 4 * i] = positions[i][1];
    }
    // An error code keeps only its low byte, so 0x1234 shows as 0x34, and a temperature loses its
    // fraction, 45.9 becoming 45.
    expected[5] = 0x34, expected[6] = 45;
    // Joint 1's temperature sits at 3 + 4 * 1 + 3 = 10. -3.5 is cut to -3, which is 0xFD as a
    // signed byte.
    expected[10] = 0xFD;
    expected[25] = 7;
    // The supply loses its last digit: 24017 goes out as 24010, high byte first.
    expected[39] = 0x5D, expected[40] = 0xCA; // 24010
    // The current goes out divided by ten, 1234 becoming 123, again high byte first.
    expected[41] = 0x00, expected[42] = 123;
    expected[43] = 75, expected[44] = 3, expected[45] = 0, expected[46] = 2;
    // A negative command index is sent as 0, not as the large number its two bytes would otherwise
    // spell.
    expected[47] = 0, expected[48] = 0;
    expected[49] = 0x01, expected[50] = 0x2C;
    // The name field is 20 bytes, filled up with spaces. Unlike in the message and file name
    // frames, no zero follows the text.
    Put(expected, 52, "pick.xml            ");
    expected[72] = 1;
    // One bit per referenced joint, lowest bit first: joints 0 and 2 give 1 + 4 = 5.
    expected[73] = 0x00, expected[74] = 0x05;
    // Only channels 20 to 27, 30 to 37 and 40 to 47 have a byte here, the lowest channel in the
    // lowest bit. Inputs 20 and 27 give 0x81, input 31 gives 0x02 and input 47 gives 0x80. The
    // outputs follow in the same layout.
    expected[75] = 0x81, expected[76] = 0x02, expected[77] = 0x80;
    expected[78] = 0x04, expected[79] = 0x01, expected[80] = 0xFF;
    // The hardware state is cut to its 20-byte field, so the rest of the longer text must not run
    // into the two closing bytes.
    Put(expected, 81, "operation_enabled_an");
    expected[101] = 0x42, expected[102] = 0xFF;
    EXPECT_EQ(Exchange(KeyFrame(0)), expected);
}

// The mode arrives in the same frame that is being answered, so it has to take effect before the
// answer is built. The joint positions and temperatures are set to values that must not show
// through.
TEST_F(Display4DSExchange, InPlatformModeTheFirstFourPlacesShowThePlatform)
{
    DataTypes::RobotState s;
    const float platform[4] = {1.5f, -2.0f, 0.0f, 10.0f};
    std::copy(platform, platform + 4, s.platformSetpoints);
    for (int k = 0; k < 9; ++k) {
        s.jointSetpoints[k] = 50.0f;
        s.boardTemperatures[k] = 40.0f;
    }
    // The four platform places take their error codes from entries 7 to 10, which are given the
    // values 1 to 4 here so that a shifted index would be noticed.
    for (int m = 7; m <= 10; ++m)
        s.errorCodes[m] = m - 6;
    display.SetValues(s);
    const Bytes got = Exchange(InputFrame(Display4DS::jogModePlatform, 0, rest, 0));
    ASSERT_EQ(got.size(), Display4DS::positionFrameSize);
    const Bytes places(got.begin() + 3, got.begin() + 39);
    // The last five places and the four temperature bytes stay zero in this mode, although the
    // state holds 50 and 40 for them.
    Bytes expected(36, 0);
    const unsigned char numbers[4][2] = {{0x0E, 0x1F}, {0x0D, 0xFC}, {0x0E, 0x10}, {0x0E, 0x74}};
    for (int i = 0; i < 4; ++i) {
        expected[4 * i] = numbers[i][0];
        expected[4 * i + 1] = numbers[i][1];
        expected[4 * i + 2] = static_cast<unsigned char>(i + 1);
    }
    EXPECT_EQ(places, expected);
}

// One key and the request expected from it. A code of 0 means that the key makes no request, and
// the parameter and number are then not compared.
struct KeyCase {
    int key;
    int value;     // byte 4
    bool output2;  // digital output 2 on in the last state
    int code;
    int parameter;
    float number;
};

class Display4DSKeys : public Display4DSExchange, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(Display4DSKeys, AKeyLeavesItsRequestForTheMainLoop)
{
    const KeyCase c = GetParam();
    DataTypes::RobotState s;
    s.digitalOutputs[2] = c.output2;
    // The driver must know the outputs before the key arrives, because an output key asks for the
    // opposite of the last state it was given.
    display.SetValues(s);
    EXPECT_EQ(Exchange(KeyFrame(c.key, c.value)).size(), Display4DS::positionFrameSize);
    EXPECT_EQ(display.GetCommand(), c.code);
    if (c.code != 0) {
        EXPECT_EQ(display.command.intParam, c.parameter);
        EXPECT_FLOAT_EQ(display.command.floatParam, c.number);
    }
    // Taking a request clears it, so the main loop sees one key press once.
    EXPECT_EQ(display.GetCommand(), 0);
}

// Two ranges carry an index in the key itself. Reference keys count from 0x46, so 0x4B gives joint
// 5. Output keys count from 0x78, so 0x7A gives output 2 and 0xB7 gives 63, the last one, while
// 0xB8 gives nothing. An output key yields 31 when the output is off and 32 when it is on. Key
// 0x3C passes byte 4 on as the number.
INSTANTIATE_TEST_SUITE_P(
    Table, Display4DSKeys,
    ::testing::Values(KeyCase{0x1E, 0, false, 10, 0, 0}, KeyCase{0x28, 0, false, 13, 0, 0},
                      KeyCase{0x32, 0, false, 11, 0, 0}, KeyCase{0x3C, 70, false, 33, 0, 70},
                      KeyCase{0x46, 0, false, 15, 0, 0}, KeyCase{0x4B, 0, false, 15, 5, 0},
                      KeyCase{0x4F, 0, false, 16, 0, 0}, KeyCase{0x50, 0, false, 61, 0, 0},
                      KeyCase{0x51, 0, false, 3, 0, 0}, KeyCase{0x52, 0, false, 4, 0, 0},
                      KeyCase{0x53, 0, false, 62, 0, 0}, KeyCase{0x55, 0, false, 7, 0, 0},
                      KeyCase{0x56, 0, false, 8, 0, 0}, KeyCase{0x57, 0, false, 9, 0, 0},
                      KeyCase{0x5A, 0, false, 5, 0, 0}, KeyCase{0x5B, 0, false, 52, 0, 0},
                      KeyCase{0x5C, 0, false, 50, 0, 0}, KeyCase{0x5D, 0, false, 54, 0, 0},
                      KeyCase{0x5E, 0, false, 55, 0, 0}, KeyCase{0x5F, 0, false, 83, 0, 0},
                      KeyCase{0x60, 0, false, 56, 0, 0}, KeyCase{0x61, 0, false, 57, 0, 0},
                      KeyCase{0x64, 0, false, 80, 0, 0}, KeyCase{0x65, 0, false, 81, 0, 0},
                      KeyCase{0x66, 0, false, 82, 0, 0}, KeyCase{0x67, 0, false, 84, 0, 0},
                      KeyCase{0x6E, 0, false, 70, 0, 0}, KeyCase{0x6F, 0, false, 71, 0, 0},
                      KeyCase{0x78, 0, false, 31, 0, 0}, KeyCase{0x7A, 0, true, 32, 2, 0},
                      KeyCase{0x7A, 0, false, 31, 2, 0}, KeyCase{0xB7, 0, false, 31, 63, 0},
                      KeyCase{0x0A, 0, false, 21, 0, 0}, KeyCase{0x0B, 0, false, 21, 0, 0},
                      KeyCase{0x0C, 0, false, 22, 0, 0}, KeyCase{0x0D, 0, false, 22, 0, 0},
                      KeyCase{0x0E, 0, false, 23, 0, 0}, KeyCase{0x0F, 0, false, 23, 0, 0},
                      KeyCase{0x11, 0, false, 24, 0, 0}, KeyCase{0x00, 0, false, 0, 0, 0},
                      KeyCase{0x3D, 0, false, 0, 0, 0}, KeyCase{0xB8, 0, false, 0, 0, 0}));

// The key may already be released, and frames with key 0 may have arrived, before the main loop
// asks. Such frames must not wipe the waiting request.
TEST_F(Display4DSExchange, AKeyNotInTheTableLeavesAnUntakenRequest)
{
    Exchange(KeyFrame(0x51));
    Exchange(KeyFrame(0x00));
    EXPECT_EQ(display.GetCommand(), 3);
}

// Key 0x49 stands for joint 0x49 - 0x46 = 3, and a robot with three joints has only 0 to 2. The
// same key in consecutive frames counts as one press and is logged once. The accepted key 0x48 in
// between ends that press, so the next 0x49 is logged again.
TEST_F(Display4DSExchange, ReferenceKeysOfJointsTheRobotLacksAreRefusedOncePerPress)
{
    display.robotJoints = 3;
    const std::string refused = "Display 4DS: reference key of joint 3 refused, the robot has 3 joints";
    Exchange(KeyFrame(0x49));
    Exchange(KeyFrame(0x49));
    EXPECT_EQ(display.GetCommand(), 0);
    EXPECT_EQ(log.Count(refused), 1);
    Exchange(KeyFrame(0x48));
    EXPECT_EQ(display.GetCommand(), 15);
    EXPECT_EQ(display.command.intParam, 2);
    Exchange(KeyFrame(0x49));
    EXPECT_EQ(log.Count(refused), 2);
}

struct JogCase {
    const char* name;
    int jogMode;
    Axes axes;
    int deadBand;
    std::array<float, 9> jog;
};

class Display4DSJog : public Display4DSExchange, public ::testing::WithParamInterface<JogCase> {
protected:
    // The dead band is static and so outlives the driver. Restoring it in the destructor keeps a
    // table row's value out of later tests, even when the row fails.
    ~Display4DSJog() override { Display4DS::jogBias = 30; }
};

TEST_P(Display4DSJog, TheAxesBecomeJogValuesByMode)
{
    const JogCase c = GetParam();
    Display4DS::jogBias = c.deadBand;
    Exchange(InputFrame(c.jogMode, 0, c.axes, 0));
    float got[9];
    display.GetJogValues(got);
    for (int i = 0; i < 9; ++i)
        EXPECT_FLOAT_EQ(got[i], c.jog[i]) << "axis " << i;
    // After a reset the axes of the last frame must no longer count, even though that frame is
    // still recent.
    display.resetJogValues();
    display.GetJogValues(got);
    for (float v : got)
        EXPECT_FLOAT_EQ(v, 0.0f);
}

// A panel that falls silent mid-jog: its axes count until the jog dead-man time after its last
// frame, then jog nothing until the next frame.
TEST_F(Display4DSExchange, ASilentPanelsJogEndsAfterTheDeadManTime)
{
    Exchange(InputFrame(0, 0, {255, 128, 128, 128, 128, 128, 128, 128, 128}, 0));
    float got[9];
    display.GetJogValues(got);
    EXPECT_FLOAT_EQ(got[0], -48.0f);
    // Still inside the limit, with 200 ms left over for the real time the test has used since the
    // frame.
    clock.aheadMs.store(RobotMaster::jogDeadManMs - 200);
    display.GetJogValues(got);
    EXPECT_FLOAT_EQ(got[0], -48.0f);
    clock.aheadMs.store(RobotMaster::jogDeadManMs + 50);
    display.GetJogValues(got);
    for (float v : got)
        EXPECT_FLOAT_EQ(v, 0.0f);
    // The clock stays ahead, so this frame is stamped with the shifted time and counts as fresh;
    // the jog comes back without a reconnect.
    Exchange(InputFrame(0, 0, {255, 128, 128, 128, 128, 128, 128, 128, 128}, 0));
    display.GetJogValues(got);
    EXPECT_FLOAT_EQ(got[0], -48.0f);
}

// The magnitude is the distance from 128 less the dead band, halved and cut: 255 gives (127 - 30)
// / 2 = 48, 0 gives (128 - 30) / 2 = 49, 160 gives 1, and 158 lies on the edge and gives 0. The
// sign depends on the mode and the axis. Places need not follow the axis order either: in the
// Cartesian row the 160 on axis 2 appears at place 1, and in the platform row the 0 on axis 1
// appears as 49 at place 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Display4DSJog,
    ::testing::Values(
        JogCase{"JointModeTurnsAxisZero", 0, {255, 128, 128, 128, 128, 128, 128, 128, 128}, 30, {-48, 0, 0, 0, 0, 0, 0, 0, 0}},
        JogCase{"DeadBandEdges", 1, {160, 158, 255, 0, 128, 128, 128, 128, 128}, 30, {-1, 0, 48, -49, 0, 0, 0, 0, 0}},
        JogCase{"CartesianModes", 2, {255, 0, 160, 200, 255, 0, 255, 255, 255}, 30, {49, 1, -48, 21, -48, -49, 0, 0, 0}},
        JogCase{"ExternalAxes", 6, {255, 255, 255, 255, 255, 255, 255, 0, 160}, 30, {0, 0, 0, 0, 0, 0, 48, -49, 1}},
        JogCase{"Platform", 7, {255, 0, 160, 255, 255, 255, 255, 255, 255}, 30, {49, -48, -1, 0, 0, 0, 0, 0, 0}},
        JogCase{"UnknownModeJogsNothing", 9, {255, 255, 255, 255, 255, 255, 255, 255, 255}, 30, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        JogCase{"NarrowDeadBand", 0, {128, 128, 140, 128, 128, 128, 128, 128, 128}, 10, {0, 0, 1, 0, 0, 0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<JogCase>& info) { return std::string(info.param.name); });

// The bad frames carry key 0x1E, which would leave request 10 if one were accepted. The good frame
// uses another key, so its request 3 can only come from the good frame itself.
TEST_F(Display4DSExchange, ShortOrBadFramesGetNoAnswerAndTheNextGoodOneDoes)
{
    Bytes wrongStart = KeyFrame(0x1E);
    wrongStart[0] = 0xFE;
    Bytes wrongSecond = KeyFrame(0x1E);
    wrongSecond[1] = 0x01;
    Bytes shortFrame = KeyFrame(0x1E);
    shortFrame.resize(10);
    for (const Bytes& bad : {shortFrame, wrongStart, wrongSecond}) {
        EXPECT_TRUE(Exchange(bad).empty());
        EXPECT_EQ(display.GetCommand(), 0);
        const Bytes answer = Exchange(KeyFrame(0x51));
        ASSERT_EQ(answer.size(), Display4DS::positionFrameSize);
        EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 3), (Bytes{0xFF, 0x00, 0x1C}));
        EXPECT_EQ(display.GetCommand(), 3);
    }
}

TEST_F(Display4DSExchange, NoiseOnTheLineDoesNotShiftTheFramesAfterIt)
{
    // Three extra bytes push the last three bytes of the frame beyond one frame length. If they
    // were kept, they would stand in front of the next frame and shift every later one.
    Bytes noisy = {0x13, 0x37, 0x00};
    const Bytes whole = KeyFrame(0x1E);
    noisy.insert(noisy.end(), whole.begin(), whole.end());
    // The first read takes the noise and most of the frame: not answered, and the rest is dropped.
    EXPECT_TRUE(Exchange(noisy).empty());
    EXPECT_EQ(display.GetCommand(), 0);
    EXPECT_EQ(Exchange(KeyFrame(0x51)).size(), Display4DS::positionFrameSize);
    EXPECT_EQ(display.GetCommand(), 3);
}

// The text field is 33 bytes: the text, one zero, then spaces, between three leading and two
// closing bytes. A text of 33 characters or more fills the field and leaves no room for the zero.
Bytes MessageFrame(const std::string& text)
{
    Bytes f = {0xFF, 0x02, 0x22};
    for (std::size_t i = 0; i < 33; ++i)
        f.push_back(i < text.size() ? static_cast<unsigned char>(text[i]) : i == text.size() ? 0 : ' ');
    f.push_back(0x42);
    f.push_back(0xFF);
    return f;
}

TEST_F(Display4DSExchange, AMessageGoesFirstThenTheFileNameThenThePosition)
{
    DisplayMessages& shared = DisplayMessages::instance();
    shared.DisplayAndServerSetMessage("Starting Program");
    shared.DisplaySetFilename("pick.xml");
    EXPECT_EQ(Exchange(KeyFrame(0)), MessageFrame("Starting Program"));
    // The message stays on the panel for half a second.
    Bytes next;
    // The message may be repeated while it is being held, so the loop stops at the first different
    // answer. Three passes bound the wait, and a message that never gives way fails the comparison
    // below.
    for (int pass = 0; pass < 3; ++pass) {
        TestSupport::ProcessClock().AdvanceMs(DisplayMessages::displayShowMs + 1);
        next = Exchange(KeyFrame(0));
        if (next != MessageFrame("Starting Program"))
            break;
    }
    Bytes fileName = {0xFF, 0x01, 0x14, 'p', 'i', 'c', 'k', '.', 'x', 'm', 'l', 0};
    // The file name field ends at byte 23, 20 bytes after the three leading ones; the name and its
    // zero take nine of them and spaces fill the other eleven.
    fileName.resize(23, ' ');
    fileName.push_back(0x42);
    fileName.push_back(0xFF);
    EXPECT_EQ(next, fileName);
    EXPECT_EQ(Exchange(KeyFrame(0)).size(), Display4DS::positionFrameSize);
}

TEST_F(Display4DSExchange, ALongMessageIsCutToItsField)
{
    const std::string text = "ERROR: 31 robot ini file not found on the board";
    DisplayMessages::instance().DisplayAndServerSetMessage(text);
    const Bytes got = Exchange(KeyFrame(0));
    ASSERT_EQ(got.size(), Display4DS::messageFrameSize);
    EXPECT_EQ(std::string(got.begin() + 3, got.begin() + 36), text.substr(0, 33));
}

// ---- finding the panel ----

enum class Path { Pty, Missing1, Missing2, RegularFile, None };

// One way of finding the panel: the port from the settings, the list searched after it, whether
// the panel greets, and the log lines that must or must not appear. A null absent skips the second
// check.
struct ConnectCase {
    const char* name;
    Path setting;
    std::vector<Path> search;
    bool answers;
    bool connected;
    std::vector<std::string> lines; // in this order; "PTY", "FILE", "MISSING1", "MISSING2" stand for the paths
    const char* absent;
};

class Display4DSFinding : public ::testing::TestWithParam<ConnectCase> {
protected:
    std::string PathOf(Path p)
    {
        switch (p) {
        case Path::Pty: return panel.pty.SlavePath();
        case Path::Missing1: return root.Root() + "missing1";
        case Path::Missing2: return root.Root() + "missing2";
        case Path::RegularFile: return file;
        case Path::None: return "";
        }
        return "";
    }
    // Real paths are known only while the test runs, so the table holds words that are replaced
    // here, the first occurrence of each. The first pair in the list is written out in full to
    // give the list its element type.
    std::string Expand(std::string line)
    {
        for (const auto& [word, path] : {std::pair<std::string, Path>{"PTY", Path::Pty}, {"FILE", Path::RegularFile},
                                         {"MISSING1", Path::Missing1}, {"MISSING2", Path::Missing2}}) {
            const std::size_t at = line.find(word);
            if (at != std::string::npos)
                line.replace(at, word.size(), PathOf(path));
        }
        return line;
    }

    // The scratch directory must be declared before the file, whose initialiser writes into it.
    TestSupport::ScratchDataRoot root;
    std::string file = root.Write("not-a-terminal", "plain text\n");
    TestSupport::LogCapture log;
    PanelClock clock;
    Panel panel{clock};
    Display4DS display{clock};
};

TEST_P(Display4DSFinding, ThePortIsTriedThenTheSearchList)
{
    const ConnectCase c = GetParam();
    ASSERT_TRUE(panel.pty.Ok());
    panel.answers = c.answers;
    display.searchPorts.clear();
    for (Path p : c.search)
        display.searchPorts.push_back(PathOf(p));
    EXPECT_EQ(display.Connect(PathOf(c.setting)), c.connected);
    EXPECT_EQ(display.IsConnected(), c.connected);

    const std::vector<std::string> texts = log.Texts();
    auto at = texts.begin();
    // Each search starts from the previous match, so the order is checked while other log lines
    // may lie in between.
    for (const std::string& line : c.lines) {
        at = std::find(at, texts.end(), Expand(line));
        ASSERT_NE(at, texts.end()) << "missing in order: " << Expand(line);
    }
    if (c.absent != nullptr) {
        EXPECT_FALSE(log.Contains(c.absent));
    }
    // A panel that was found but not heard gets no answers.
    if (!c.connected && c.setting == Path::Pty) {
        EXPECT_TRUE(panel.pty.Send(KeyFrame(0x1E)));
        display.update();
        EXPECT_TRUE(panel.pty.Drain().empty());
        EXPECT_EQ(display.GetCommand(), 0);
    }
}

// The failures differ in how far they get: a missing path cannot be opened, a regular file opens
// but is refused as no terminal, and a silent panel passes configuration but fails the check. The
// search is entered only when the setting is empty or has failed, and it is logged even when its
// list is empty.
INSTANTIATE_TEST_SUITE_P(
    Table, Display4DSFinding,
    ::testing::Values(
        ConnectCase{"TheSettingAnswers", Path::Pty, {}, true, true,
                    {"Display 4DS: Connecting...", "Display 4DS: Trying serial port PTY",
                     "Display 4DS: Opened successfully. Configuring...",
                     "Display 4DS: Port successfully configured, checking connection", "Display 4DS: Connection successful"},
                    "Display 4DS: Detecting serial port"},
        ConnectCase{"AnEmptySettingSearchesInOrder", Path::None, {Path::Missing1, Path::Missing2, Path::Pty}, true, true,
                    {"Display 4DS: Detecting serial port", "Display 4DS: Trying serial port MISSING1",
                     "Display 4DS: Port not available", "Display 4DS: Trying serial port MISSING2",
                     "Display 4DS: Port not available", "Display 4DS: Trying serial port PTY",
                     "Display 4DS: Connection successful"},
                    nullptr},
        ConnectCase{"NotATerminal", Path::RegularFile, {}, true, false,
                    {"Display 4DS: Trying serial port FILE", "Display 4DS: Opened successfully. Configuring...",
                     "Error: device is not a tty...", "Display 4DS: Detecting serial port"},
                    "Display 4DS: Connection successful"},
        ConnectCase{"APanelThatNeverAnswers", Path::Pty, {}, false, false,
                    {"Display 4DS: Port successfully configured, checking connection",
                     "Display 4DS: Port available but no display connected", "Display 4DS: Detecting serial port"},
                    "Display 4DS: Connection successful"},
        ConnectCase{"TheSearchFindsWhatTheSettingMissed", Path::RegularFile, {Path::Pty}, true, true,
                    {"Error: device is not a tty...", "Display 4DS: Detecting serial port",
                     "Display 4DS: Trying serial port PTY", "Display 4DS: Connection successful"},
                    nullptr}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

TEST(Display4DSPosition, TheNumberIsTenthsFromMinus360AndHeldAtBothEnds)
{
    struct Case {
        float position;
        int number;
    };
    // The range ends are 0 at -360 and 65535 at 6193.5, since 61935 + 3600 = 65535. The values of
    // 1e30 lie far beyond what an int can hold, so the limit has to be applied before converting
    // to an integer.
    for (const Case c : {Case{-12.34f, 3477}, Case{0.0f, 3600}, Case{-360.0f, 0}, Case{-360.1f, 0}, Case{-1e30f, 0},
                         Case{6193.5f, 65535}, Case{6000.0f, 63600}, Case{1e30f, 65535}})
        EXPECT_EQ(Display4DS::PositionNumber(c.position), c.number) << c.position;
}

} // namespace
