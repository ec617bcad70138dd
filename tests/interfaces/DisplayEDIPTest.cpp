// The eDIP touch panel on a pseudo-terminal: the frames of its screens byte by byte, the splash
// countdown, and the touch events that become requests, jog values and the override.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ControllerSettings.h"
#include "interfaces/DisplayEDIP.h"
#include "support/LogCapture.h"
#include "support/PseudoTerminal.h"
#include "support/ScratchDataRoot.h"
#include "support/TestClock.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr int ESC = 0x1B;

// One command as the panel takes it: 0x11, length, bytes, sum of all three modulo 256, 0x0A 0x0D.
Bytes F(std::initializer_list<int> command, const std::string& text = "", bool withText = false)
{
    Bytes bytes(command.begin(), command.end());
    // Text gets a terminating zero even when it is empty, so the flag decides and not the text's
    // length. The zero counts in both the length byte and the sum.
    if (withText) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    // The length has to fit one byte, so command, text and zero together must not exceed 255
    // bytes.
    Bytes f = {0x11, static_cast<unsigned char>(bytes.size())};
    int sum = 0x11 + static_cast<int>(bytes.size());
    for (unsigned char b : bytes) {
        f.push_back(b);
        sum += b;
    }
    // For ESC D L the sum is 0x11 + 3 + 0x1B + 0x44 + 0x4C = 191, which goes out as 0xBF.
    f.push_back(static_cast<unsigned char>(sum % 256));
    f.push_back(0x0A);
    f.push_back(0x0D);
    return f;
}

Bytes T(std::initializer_list<int> command, const std::string& text)
{
    return F(command, text, true);
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The needle must appear as one unbroken run, so frames put together with Join are checked for
// their order and for nothing drawn between them.
bool Contains(const Bytes& hay, const Bytes& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The poll for touch events that opens each pass once the splash is over. Its last byte is again a
// sum, 0x12 + 0x01 + 0x53 = 0x66, but no 0x0A 0x0D follows.
const Bytes request = {0x12, 0x01, 'S', 0x66};

Bytes Clear()
{
    return Join({F({ESC, 'T', 'A'}), F({ESC, 'A', 'L', 0, 1}), F({ESC, 'D', 'L'})});
}

// The part shared by all three screens, drawn between Clear and the screen's own keys. The first
// code of each menu switch is the one the tests touch: 'q' for enable, 's' for jog, 'u' for
// program.
Bytes General()
{
    return Join({F({ESC, 'B', 'O', 1, 115, 5, 135, 100, 0, 100, 1, 1}), F({ESC, 'A', 'B', 1}), F({ESC, 'A', 'R', 1}),
                 T({ESC, 'A', 'K', 142, 0, 165, 33, 'q', 'r'}, "E"), T({ESC, 'A', 'K', 142, 34, 165, 67, 's', 't'}, "J"),
                 T({ESC, 'A', 'K', 142, 68, 165, 107, 'u', 'v'}, "P")});
}

// The last two numbers of a key are its codes. The first one triggers the request, as 0x21 gives
// command 10, while 0x22 gives none.
Bytes EnableScreen()
{
    return Join({T({ESC, 'A', 'T', 5, 20, 47, 40, 0x21, 0x22}, "CReset"), T({ESC, 'A', 'T', 5, 45, 47, 65, 0x23, 0x24}, "CEnable"),
                 T({ESC, 'A', 'T', 5, 70, 47, 90, 0x25, 0x26}, "CZero")});
}

// Joint n answers with code 2n - 1, so 5 selects joint 3 and 9 selects joint 5. The closing
// command sets the switch with code 1 on, which must agree with the joint the driver selects when
// the screen opens.
Bytes JogScreen()
{
    return Join({F({ESC, 'A', 'R', 2}), T({ESC, 'A', 'K', 0, 18, 20, 35, 1, 2}, "CA1"),
                 T({ESC, 'A', 'K', 0, 37, 20, 54, 3, 4}, "CA2"), T({ESC, 'A', 'K', 0, 56, 20, 73, 5, 6}, "CA3"),
                 T({ESC, 'A', 'K', 55, 18, 75, 35, 7, 8}, "CA4"), T({ESC, 'A', 'K', 55, 37, 75, 54, 9, 10}, "CA5"),
                 T({ESC, 'A', 'K', 55, 56, 75, 73, 11, 12}, "CA6"), F({ESC, 'A', 'R', 0}),
                 T({ESC, 'A', 'T', 0, 77, 47, 102, 0x11, 0x12}, "C-"), T({ESC, 'A', 'T', 58, 77, 105, 102, 0x13, 0x14}, "C+"),
                 F({ESC, 'A', 'P', 1, 1})});
}

Bytes ProgramScreen()
{
    return Join({T({ESC, 'A', 'T', 5, 20, 47, 40, 0x31, 0x32}, "CRefresh"), T({ESC, 'A', 'T', 5, 45, 47, 65, 0x33, 0x34}, "CLoad"),
                 T({ESC, 'A', 'T', 5, 80, 35, 95, 0x35, 0x36}, "CStart"), T({ESC, 'A', 'T', 40, 80, 70, 95, 0x37, 0x38}, "CPause"),
                 T({ESC, 'A', 'T', 75, 80, 105, 95, 0x39, 0x3A}, "CStop")});
}

Bytes Bar(int v)
{
    return F({ESC, 'B', 'A', 1, v});
}

// A key event as the panel reports it: unlike a command it has no frame and no sum, so several can
// simply be joined into one answer.
Bytes Touch(int code)
{
    return {ESC, 'A', 1, static_cast<unsigned char>(code)};
}

// Each test gets its own driver and pseudo-terminal. The driver is built on the clock and opens
// the terminal's slave path, so it is declared last and destroyed first.
class EDIP : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.Ok());
        ControllerSettings::instance().set_softwareVersion("V617-13-014-RC1", 13, 14);
        edip.port = pty.SlavePath();
    }
    // Connected, past the splash countdown, on the enable screen.
    void Running()
    {
        edip.Connect();
        ASSERT_TRUE(edip.IsConnected());
        // The thirtieth pass ends the countdown and draws the enable screen. It also leaves the
        // spinner at step 30 mod 8 = 6, on which the expected frames of later passes depend.
        for (int pass = 0; pass < 30; ++pass)
            edip.update();
        // The splash and the first screen are thrown away, so that the next Pass returns nothing
        // but its own frames.
        pty.Drain();
    }
    // What the panel has in its send buffer, then one pass; what the driver drew.
    Bytes Pass(const Bytes& answer)
    {
        // An empty answer stands for a panel without events: nothing is written, yet the driver
        // still makes its pass.
        if (!answer.empty()) {
            EXPECT_TRUE(pty.Send(answer));
        }
        edip.update();
        return pty.Drain();
    }

    TestSupport::LogCapture log;
    TestSupport::TestClock clock;
    TestSupport::PseudoTerminal pty;
    DisplayEDIP edip{clock};
};

TEST_F(EDIP, ConnectingClearsThePanelAndShowsTheSplash)
{
    edip.Connect();
    EXPECT_TRUE(log.Contains("Display: Connecting..."));
    EXPECT_TRUE(log.Contains("Display: Successfully connected to " + pty.SlavePath()));
    // Written out by hand, so that F is itself checked against fixed bytes before the other
    // expectations rely on it.
    const Bytes dl = {0x11, 0x03, 0x1B, 0x44, 0x4C, 0xBF, 0x0A, 0x0D};
    EXPECT_EQ(F({ESC, 'D', 'L'}), dl);
    // The version set in SetUp has 15 characters, and the splash shows the first 12 of them, which
    // drops "RC1".
    EXPECT_EQ(pty.Drain(), Join({Clear(), F({ESC, 'Z', 'F', 4}), F({ESC, 'A', 'E', 11}), F({ESC, 'A', 'F', 4}),
                                 T({ESC, 'Z', 'C', 78, 32}, "Nuvarel"), T({ESC, 'Z', 'C', 78, 48}, "Velnor"),
                                 T({ESC, 'Z', 'C', 80, 64}, "V617-13-014-")}));
}

TEST_F(EDIP, APortThatCannotBeUsedIsNamedAndNothingIsSent)
{
    TestSupport::ScratchDataRoot root;
    // One path does not exist, the other is an ordinary file and no terminal. Both must end in the
    // same message, which holds the path, so the second round cannot be satisfied by the first
    // one's entry.
    for (const std::string& path : {root.Root() + "missing", root.Write("plain", "text\n")}) {
        edip.port = path;
        edip.Connect();
        EXPECT_FALSE(edip.IsConnected());
        EXPECT_TRUE(log.Contains("Display: unable to open " + path));
        // One pass more than the splash lasts, so the point where the enable screen would come is
        // covered too.
        for (int pass = 0; pass < 31; ++pass)
            edip.update();
        EXPECT_EQ(edip.GetCommand(), 0);
    }
    EXPECT_TRUE(pty.Drain().empty());
}

TEST_F(EDIP, TheSplashSpinsForThirtyPassesThenTheEnableScreenComes)
{
    edip.Connect();
    pty.Drain();
    for (int pass = 0; pass < 8; ++pass)
        edip.update();
    // Steps 1 to 7 and 0: every even step draws.
    EXPECT_EQ(pty.Drain(), Join({T({ESC, 'Z', 'C', 80, 80}, "/"), T({ESC, 'Z', 'C', 80, 80}, "-"),
                                 T({ESC, 'Z', 'C', 80, 80}, "\\\\"), T({ESC, 'Z', 'C', 80, 80}, "\\|")}));
    for (int pass = 8; pass < 29; ++pass)
        edip.update();
    pty.Drain();
    // Pass 30 is at step 6, an even one, so the spinner still draws its double backslash before
    // the panel is cleared for the enable screen.
    edip.update();
    EXPECT_EQ(pty.Drain(), Join({T({ESC, 'Z', 'C', 80, 80}, "\\\\"), Clear(), General(), F({ESC, 'A', 'P', 'q', 1}),
                                 EnableScreen(), Bar(40)}));
    // From now on each pass asks for the touch events, spins at the corner (on even steps) and shows the status.
    EXPECT_EQ(Pass({}), Join({request, T({ESC, 'Z', 'C', 64, 3}, "NC")}));
    EXPECT_EQ(Pass({}), Join({request, T({ESC, 'Z', 'C', 3, 3}, "\\|"), T({ESC, 'Z', 'C', 64, 3}, "NC")}));
}

TEST_F(EDIP, TheMenuSwitchesDrawTheirScreens)
{
    // The passes below also send the request, the status and perhaps the spinner, so each screen
    // is looked for within the output instead of being compared with all of it.
    Running();
    const Bytes jog = Pass(Touch('s'));
    EXPECT_TRUE(Contains(jog, Join({Clear(), General(), JogScreen(), Bar(40)})));
    const Bytes program = Pass(Touch('u'));
    EXPECT_TRUE(Contains(program, Join({Clear(), General(), ProgramScreen(), Bar(40)})));
    const Bytes enable = Pass(Touch('q'));
    EXPECT_TRUE(Contains(enable, Join({Clear(), General(), EnableScreen(), Bar(40)})));
}

struct TouchCase {
    int menu;  // the screen's menu switch, 0 for the enable screen shown at start
    int code;
    int command;
};

class EDIPKeys : public EDIP, public ::testing::WithParamInterface<TouchCase> {};

TEST_P(EDIPKeys, AKeyActsOnlyOnItsScreen)
{
    const TouchCase c = GetParam();
    Running();
    // The menu switch gets a pass of its own, so the screen is already up when the key arrives.
    if (c.menu != 0)
        Pass(Touch(c.menu));
    Pass(Touch(c.code));
    EXPECT_EQ(edip.GetCommand(), c.command);
    // Taking a command removes it, so a second call proves that one touch made one request at
    // most.
    EXPECT_EQ(edip.GetCommand(), 0);
}

// Besides the keys that work, the table holds a release code (0x22), keys touched on a foreign
// screen (0x35 on enable, 0x21 on program and jog) and two program keys, 0x31 and 0x33, that give
// no command even on their own screen.
INSTANTIATE_TEST_SUITE_P(Table, EDIPKeys,
                         ::testing::Values(TouchCase{0, 0x21, 10}, TouchCase{0, 0x23, 11}, TouchCase{0, 0x25, 13},
                                           TouchCase{0, 0x22, 0}, TouchCase{0, 0x35, 0}, TouchCase{'u', 0x35, 2},
                                           TouchCase{'u', 0x37, 3}, TouchCase{'u', 0x39, 4}, TouchCase{'u', 0x31, 0},
                                           TouchCase{'u', 0x33, 0}, TouchCase{'u', 0x21, 0}, TouchCase{'s', 0x21, 0},
                                           TouchCase{'s', 0x39, 0}));

TEST_F(EDIP, PlusJogsTheSelectedJointUntilReleasedOrAnotherTouch)
{
    Running();
    Pass(Touch('s'));
    // Both touches come in one answer and must act in order: joint 3 is selected first, then plus
    // moves it, which gives 100 at index 2.
    Pass(Join({Touch(5), Touch(0x13)}));
    float jog[9];
    edip.GetJogValues(jog);
    EXPECT_EQ(std::vector<float>(jog, jog + 9), (std::vector<float>{0, 0, 100, 0, 0, 0, 0, 0, 0}));
    Pass(Touch(0x14));
    edip.GetJogValues(jog);
    EXPECT_FLOAT_EQ(jog[2], 0.0f);
    Pass(Touch(0x11));
    edip.GetJogValues(jog);
    EXPECT_FLOAT_EQ(jog[2], -100.0f);
    // Minus has not been released here. Selecting joint 2 must stop joint 3 and must not carry the
    // motion over to the new joint.
    Pass(Touch(3));
    edip.GetJogValues(jog);
    EXPECT_EQ(std::vector<float>(jog, jog + 9), std::vector<float>(9, 0.0f));
}

TEST_F(EDIP, TheJogScreenStartsOnJointOneAsItsSwitchShows)
{
    Running();
    Pass(Touch('s'));
    Pass(Touch(5));
    // Leaving the jog screen and coming back has to drop the choice of joint 3, because the
    // redrawn screen shows joint 1 as set.
    Pass(Touch('q'));
    Pass(Touch('s'));
    Pass(Touch(0x13));
    EXPECT_FLOAT_EQ(edip.jogValues[0], 100.0f);
    EXPECT_FLOAT_EQ(edip.jogValues[2], 0.0f);
}

TEST_F(EDIP, AJointTheRobotLacksIsNotSelected)
{
    edip.robotJoints = 3;
    Running();
    Pass(Touch('s'));
    Pass(Touch(3));
    // Code 9 is joint 5, beyond the three the robot has. Joint 2, chosen with code 3, stays
    // selected.
    const Bytes answer = Pass(Touch(9));
    EXPECT_TRUE(log.Contains("Display: joint 5 refused, the robot has 3 joints"));
    // The switch of the joint still selected is set on again.
    EXPECT_TRUE(Contains(answer, F({ESC, 'A', 'P', 3, 1})));
    Pass(Touch(0x13));
    EXPECT_FLOAT_EQ(edip.jogValues[1], 100.0f);
    EXPECT_FLOAT_EQ(edip.jogValues[4], 0.0f);
}

TEST_F(EDIP, ARobotWithoutJointsIsNotJogged)
{
    edip.robotJoints = 0;
    Running();
    Pass(Touch('s'));
    // The screen opens on joint 1, so plus would have a target if the joint count were not
    // checked.
    Pass(Touch(0x13));
    EXPECT_FLOAT_EQ(edip.jogValues[0], 0.0f);
}

TEST_F(EDIP, TheBarSetsTheOverrideThatTheNextScreenShows)
{
    Running();
    ::testing::internal::CaptureStdout();
    // The last byte is the bar's value. It becomes the parameter of command 33 and replaces the 40
    // that the screens show at start.
    Pass({ESC, 'B', 2, 1, 75});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bar: 2 1 75\n");
    EXPECT_EQ(edip.GetCommand(), 33);
    EXPECT_FLOAT_EQ(edip.command.floatParam, 75.0f);
    EXPECT_TRUE(Contains(Pass(Touch('u')), Join({ProgramScreen(), Bar(75)})));
}

// One answer of the panel: every key in order, and of a drag of the bar only where it came to rest.
TEST_F(EDIP, EveryTouchOfAnAnswerWaitsInOrderAndADragIsOneSetting)
{
    Running();
    Pass(Touch('u'));
    ::testing::internal::CaptureStdout();
    // The key 0x39 splits the bar events into two drags: 60, 65, 70 comes down to 70, and the 20
    // after the key remains a setting of its own.
    Pass(Join({Touch(0x37), {ESC, 'B', 2, 1, 60}, {ESC, 'B', 2, 1, 65}, {ESC, 'B', 2, 1, 70}, Touch(0x39),
               {ESC, 'B', 2, 1, 20}}));
    ::testing::internal::GetCapturedStdout();
    std::vector<std::pair<int, float>> taken;
    // The parameter is read right after each GetCommand, since it belongs to the command just
    // taken. Keys must show 0 there and not the value of an earlier bar event.
    for (int code = edip.GetCommand(); code != 0; code = edip.GetCommand())
        taken.emplace_back(code, edip.command.floatParam);
    EXPECT_EQ(taken, (std::vector<std::pair<int, float>>{{3, 0.0f}, {33, 70.0f}, {4, 0.0f}, {33, 20.0f}}));
}

TEST_F(EDIP, AShortOrCutAnswerDoesNothing)
{
    Running();
    // Steps 7, 0 and 1 of the spinner: only step 0 draws.
    EXPECT_EQ(Pass({ESC, 'A', 1}), Join({request, T({ESC, 'Z', 'C', 64, 3}, "NC")}));
    // The leading zeros make the answer longer, but the event at its end still lacks its code. A
    // check of the total length alone would not catch that.
    EXPECT_EQ(Pass({0, 0, ESC, 'A', 1}), Join({request, T({ESC, 'Z', 'C', 3, 3}, "\\|"), T({ESC, 'Z', 'C', 64, 3}, "NC")}));
    EXPECT_EQ(Pass({0, 0, 0, ESC, 'B', 2, 1}), Join({request, T({ESC, 'Z', 'C', 64, 3}, "NC")}));
    EXPECT_EQ(edip.GetCommand(), 0);
}

TEST_F(EDIP, TheJogScreenShowsTheJointValues)
{
    Running();
    DataTypes::RobotState s;
    // The values cover truncation (0.05 shows as 0.0), lost thousands (1234.5 shows as 234.5) and
    // a full field (-123.4).
    const float joints[6] = {-12.34f, 0.05f, 1234.5f, 123.4f, -123.4f, 5.0f};
    std::copy(joints, joints + 6, s.jointSetpoints);
    edip.SetValues(s);
    Pass(Touch('s'));
    const Bytes values = Pass({});
    EXPECT_TRUE(Contains(values, Join({T({ESC, 'Z', 'C', 36, 23}, " -12.3"), T({ESC, 'Z', 'C', 36, 42}, "   0.0"),
                                       T({ESC, 'Z', 'C', 36, 61}, " 234.5"), T({ESC, 'Z', 'C', 94, 23}, " 123.4"),
                                       T({ESC, 'Z', 'C', 94, 42}, "-123.4"), T({ESC, 'Z', 'C', 94, 61}, "   5.0")})));
}

TEST(EDIPNumber, SixCharactersWithOneDecimal)
{
    struct Case {
        float value;
        const char* shown;
    };
    // Digits are cut, not rounded: 99.99 gives 99.9. Thousands drop out but leave their zeros, so
    // 1000 gives 000.0. A minus vanishes when nothing but zero remains of a small value such as
    // -0.05, yet stays for -1e30. NaN shows as zero.
    for (const Case c : {Case{0.05f, "   0.0"}, Case{-12.34f, " -12.3"}, Case{1000.0f, " 000.0"}, Case{1234.5f, " 234.5"},
                         Case{-0.15f, "  -0.1"}, Case{-0.05f, "   0.0"}, Case{99.99f, "  99.9"}, Case{-123.4f, "-123.4"},
                         Case{std::numeric_limits<float>::quiet_NaN(), "   0.0"}, Case{-1e30f, "-000.0"}}) {
        // Six characters and the terminating zero.
        char out[7];
        DisplayEDIP::convertDtoC(c.value, out);
        EXPECT_STREQ(out, c.shown) << c.value;
    }
}

} // namespace
