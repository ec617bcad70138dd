/*
 * Checks the behaviour that the kinematics share: error texts, creation by type key, joint and box
 * checks, external axes, cloning and limit conversion. The joint tests drive a separate-joints
 * kinematic whose limits and offsets are set by hand, while tests that need a real pose use the
 * six-axis arm. Motion checks compare a requested value with the one stored before, so the order
 * of calls within a test matters: a successful SetJoints becomes the starting point of the next, a
 * thrown code leaves the old one. Failures are observed through thrown codes, captured log lines
 * and the process-wide reason and operation mode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "foundation/ExternalAxis.h"
#include "foundation/LogSingleton.h"
#include "foundation/RobotState.h"
#include "kinematics/RobotKinematic.h"
#include "kinematics/RobotKinematicSeparateJointsLinear.h"
#include "kinematics/RobotKinematicSixAxis.h"
#include "support/LogCapture.h"
#include "tests/kinematics/ArmTestKit.h"
#include "tests/kinematics/RobotFileBuilder.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using ArmTest::ThrownCode;

// One row of the translation table: a code, the message expected from TranslateError and the tag
// expected from TranslateErrorLog.
struct CodeTexts {
    int code;
    const char* text;
    const char* tag;
};

class ErrorTextTest : public ::testing::TestWithParam<CodeTexts> {};

TEST_P(ErrorTextTest, TranslatesCodeToMessageAndLogTag)
{
    // STREQ compares the characters; a plain EXPECT_EQ on two char pointers would compare
    // addresses.
    EXPECT_STREQ(RobotKinematic::TranslateError(GetParam().code), GetParam().text);
    EXPECT_STREQ(RobotKinematic::TranslateErrorLog(GetParam().code), GetParam().tag);
}

// Besides the assigned codes the table holds gaps such as 5, 12, 28 and 77 and the negative -1, so
// that a code without a text falls back to "Unknown error" with the tag "ERROR" instead of reading
// past a table.
INSTANTIATE_TEST_SUITE_P(
    AllCodes, ErrorTextTest,
    ::testing::Values(CodeTexts{0, "No error", "KinOK"}, CodeTexts{5, "Unknown error", "ERROR"},
                      CodeTexts{12, "Unknown error", "ERROR"}, CodeTexts{13, "Joint limit min reached", "ERROR-JointLimit"},
                      CodeTexts{14, "Joint limit max reached", "ERROR-JointLimit"},
                      CodeTexts{21, "Center singularity", "ERROR-KinCenter"}, CodeTexts{22, "Out of reach", "ERROR-KinReach"},
                      CodeTexts{23, "Wrist singularity", "ERROR-KinWrist"}, CodeTexts{28, "Unknown error", "ERROR"},
                      CodeTexts{30, "Virtual box violated in X+", "ERROR-VBoxX+"},
                      CodeTexts{31, "Virtual box violated in X-", "ERROR-VBoxX-"},
                      CodeTexts{32, "Virtual box violated in Y+", "ERROR-VBoxY+"},
                      CodeTexts{33, "Virtual box violated in Y-", "ERROR-VBoxY-"},
                      CodeTexts{34, "Virtual box violated in Z+", "ERROR-VBoxZ+"},
                      CodeTexts{35, "Virtual box violated in Z-", "ERROR-VBoxZ-"},
                      CodeTexts{50, "NAN value in joint position", "ERROR-JointNAN"},
                      CodeTexts{99, "Motion not allowed", "MotionNotAllowed"}, CodeTexts{-1, "Unknown error", "ERROR"},
                      CodeTexts{77, "Unknown error", "ERROR"}));

// Members are destroyed in reverse order, so the log capture ends before the scratch robot goes
// away.
class FactoryTest : public ::testing::Test {
protected:
    KinTest::ScratchRobot scratch;
    TestSupport::LogCapture log;
};

TEST_F(FactoryTest, KeysCreateTheirClasses)
{
    // Pairs a type key with the kinematicType that the created object reports. Two keys may lead
    // to one class, as SeparateJoints and SeparateJointsLinear do.
    const std::pair<const char*, const char*> built[] = {
        {"StandardSixAxisPlus", "RobotKinematicSixAxis"},
        {"ZELSlider", "RobotKinematicSlider"},
        {"SeparateJointsLinear", "RobotKinematicSeparateJointsLinear"},
        {"SeparateJoints", "RobotKinematicSeparateJointsLinear"},
        {"SeparateJointsRotational", "RobotKinematicSeparateJointsRotational"},
    };
    for (const auto& entry : built) {
        // The caller owns what Create returns, so the pointer goes straight into a unique_ptr.
        std::unique_ptr<RobotKinematic> k(RobotKinematic::Create(entry.first));
        // ASSERT rather than EXPECT, because the next line dereferences the pointer.
        ASSERT_NE(k, nullptr) << entry.first;
        EXPECT_EQ(k->kinematicType, entry.second);
    }
    const char* known[] = {"StandardSixAxisPlus", "Cartesian1Axis", "Cartesian2AxisLine", "Cartesian2AxisPlane",
                           "Cartesian3Axis", "Cartesian", "ZEL3AxisPlane", "ZELTarvo4", "ZELTarvo5", "ZELSlider",
                           "Delta", "DeltaLinear", "Delta2Linear", "SCARA-LRRR", "SCARA-RRLR", "SCARA-RRR",
                           "Parallel2Axis", "SeparateJointsLinear", "SeparateJoints", "SeparateJointsRotational"};
    for (const char* key : known) {
        EXPECT_TRUE(RobotKinematic::IsKnownTypeKey(key)) << key;
    }
    // Keys are matched with their case; an all-lower-case spelling is not known.
    EXPECT_FALSE(RobotKinematic::IsKnownTypeKey("standardsixaxisplus"));
    // A known key need not be creatable: Parallel2Axis passes IsKnownTypeKey, yet Create returns
    // null for it, since it works on a kinematic that exists already.
    EXPECT_EQ(RobotKinematic::Create("Parallel2Axis"), nullptr);
}

TEST_F(FactoryTest, UnknownKeyIsRefusedWithReason10)
{
    // The second argument is the kinematic in use at the moment; null means there is none to fall
    // back on.
    EXPECT_EQ(RobotKinematic::CreateForTypeKey("Hexapod", nullptr), nullptr);
    EXPECT_EQ(log.ErrorTexts().back(), "RobotMaster: could not recognize robot type Hexapod");
    EXPECT_EQ(KinTest::Reason(), "10 robot type unknown");
    EXPECT_EQ(KinTest::OpMode(), 1);
}

TEST_F(FactoryTest, Parallel2AxisReusesTheCurrentKinematicOrIsRefusedWithoutOne)
{
    RobotKinematicSixAxis current;
    // The result is the very object passed in, not a copy. A caller must therefore not delete the
    // old kinematic once it has taken the result, or it would hold a dangling pointer.
    EXPECT_EQ(RobotKinematic::CreateForTypeKey("Parallel2Axis", &current), &current);
    EXPECT_EQ(KinTest::OpMode(), 0);

    // The same key without a current kinematic ends like an unknown one, with the same log line,
    // reason and mode.
    EXPECT_EQ(RobotKinematic::CreateForTypeKey("Parallel2Axis", nullptr), nullptr);
    EXPECT_TRUE(log.Contains("RobotMaster: could not recognize robot type Parallel2Axis"));
    EXPECT_EQ(KinTest::Reason(), "10 robot type unknown");
    EXPECT_EQ(KinTest::OpMode(), 1);
}

// Joint checks on a kinematic without a model: internal = user unless a test sets offsets.
class JointCheckTest : public ::testing::Test {
protected:
    // With a 10 ms cycle a step of 1 degree is 1 / 0.010 s = 100 degrees per second. The
    // velocities in the expected log lines rest on this value.
    JointCheckTest()
    {
        k.nrRobotJoints = 3;
        k.cycleTimeMS = 10.0;
    }
    // Writes the internal limits directly and so bypasses the direction and offset conversion of
    // SetMinMaxValues.
    void Limit(int row, float lo, float hi)
    {
        k.jointLimits[row][0] = lo;
        k.jointLimits[row][1] = hi;
    }
    // Requests a joint set with checks on and returns the thrown code, 0 if nothing was thrown.
    // The array holds robot joints from index 0 and external joints from index 6, which is where
    // ext0 goes.
    int Set(float j0, float j1 = 0, float j2 = 0, float ext0 = 0)
    {
        float values[9] = {j0, j1, j2, 0, 0, 0, ext0, 0, 0};
        const int code = ThrownCode([&] { k.SetJoints(values, true); });
        return code;
    }
    KinTest::ScratchRobot scratch;
    RobotKinematicSeparateJointsLinear k;
    TestSupport::LogCapture log;
};

// A joint that is already outside must be able to come back, so a limit is violated only if the
// request lies beyond it and further out than the stored joint.
TEST_F(JointCheckTest, LimitCountsOnlyWhileMovingFurtherOut)
{
    Limit(0, -180, 180);
    k.joints[0] = 200;  // beyond the limit already, e.g. after a reset
    EXPECT_EQ(Set(200), 0) << "standing still beyond the limit";
    EXPECT_EQ(Set(201), RobotKinematic::KinJointMax);
    // The velocity is the step from the stored 200 to 201 over 10 ms, hence 100.00.
    EXPECT_EQ(log.Texts().back(), "JointLimits Max exceeded: Nr 0 requested 201.0\u00b0 allowed 180.0\u00b0, joint vel 100.00");
    EXPECT_FLOAT_EQ(k.joints[0], 200) << "a thrown code stores nothing";
    EXPECT_EQ(Set(199), 0) << "moving back inside";

    // Joint 0 stays at 199, still beyond 180 but standing still, so the code can only come from
    // joint 1, which goes from -190 to -191 and gives -100.00.
    k.joints[1] = -190;
    Limit(1, -180, 180);
    EXPECT_EQ(Set(199, -191), RobotKinematic::KinJointMin);
    EXPECT_EQ(log.Texts().back(), "JointLimits Min exceeded: Nr 1 requested -191.0\u00b0 allowed -180.0\u00b0, joint vel -100.00");
}

// No limit is set here, so each row is still (0, 0). That pair switches the check off; it is not a
// range of zero width.
TEST_F(JointCheckTest, ZeroLimitsMeanUnlimited)
{
    EXPECT_EQ(Set(1e6f, -1e6f, 5), 0);
}

// A cyclic caller would otherwise fill the log with one line per cycle. The code is still thrown
// each time; only the line is held back until a request succeeds.
TEST_F(JointCheckTest, LimitErrorIsLoggedOncePerEpisode)
{
    Limit(0, -10, 10);
    const std::string text = "JointLimits Max exceeded: Nr 0 requested 11.0\u00b0 allowed 10.0\u00b0, joint vel 1000.00";
    k.joints[0] = 1;
    for (int cycle = 0; cycle < 20; ++cycle) {
        k.joints[0] = 1;  // the cyclic caller keeps commanding the same step out
        EXPECT_EQ(Set(11), RobotKinematic::KinJointMax);
    }
    EXPECT_EQ(log.Count(text), 1);
    // An accepted request ends the episode, so the next violation is logged again.
    EXPECT_EQ(Set(5), 0);
    // Back to 1 so that the text matches: from the 5 just stored, the step to 11 would be logged
    // with 600.00 instead of 1000.00.
    k.joints[0] = 1;
    EXPECT_EQ(Set(11), RobotKinematic::KinJointMax);
    EXPECT_EQ(log.Count(text), 2);
}

// Unlike limit errors, NaN errors are not held back after the first one: two requests give two
// lines.
TEST_F(JointCheckTest, NaNJointsAreLoggedEveryTimeAndThrow50)
{
    EXPECT_EQ(Set(0, 0, kNaN), RobotKinematic::KinJointNaN);
    EXPECT_EQ(Set(0, 0, kNaN), RobotKinematic::KinJointNaN);
    EXPECT_EQ(log.Count("Error in computation, NAN in Joint 2: nan"), 2);

    // The value at index 6 belongs to an external joint, so an axis is added first. External
    // joints are numbered from 1 in the log, robot joints from 0.
    ExternalAxis axis;
    axis.Kinematic = ExternalAxis::Independent;
    k.AddExternalAxis(axis);
    EXPECT_EQ(Set(0, 0, 0, kNaN), RobotKinematic::KinJointNaN);
    EXPECT_TRUE(log.Contains("Error in computation, NAN in Ext1"));
}

// Infinity shares the code and the log text of NaN, with the value itself printed at the end for
// robot joints.
TEST_F(JointCheckTest, InfiniteJointsThrow50EvenWhereUnlimited)
{
    // Limits (0, 0): without the test an infinite value would be stored and reach the pose.
    EXPECT_EQ(Set(kInf), RobotKinematic::KinJointNaN);
    EXPECT_TRUE(log.Contains("Error in computation, NAN in Joint 0: inf"));
    EXPECT_EQ(Set(0, -kInf), RobotKinematic::KinJointNaN);
    EXPECT_FLOAT_EQ(k.joints[0], 0) << "nothing stored";

    ExternalAxis axis;
    axis.Kinematic = ExternalAxis::Independent;
    k.AddExternalAxis(axis);
    EXPECT_EQ(Set(0, 0, 0, kInf), RobotKinematic::KinJointNaN);
    EXPECT_TRUE(log.Contains("Error in computation, NAN in Ext1"));
    EXPECT_FLOAT_EQ(k.joints[6], 0);
}

// AddExternalAxis takes Min and Max into the limit rows behind the robot joints. The text has no
// degree sign, as an external axis may be linear, and the step from 0 to 60 in 10 ms gives
// 6000.00.
TEST_F(JointCheckTest, ExternalJointLimitsUseTheirOwnTexts)
{
    ExternalAxis axis;
    axis.Kinematic = ExternalAxis::Independent;
    axis.Min = -50;
    axis.Max = 50;
    k.AddExternalAxis(axis);
    EXPECT_EQ(Set(0, 0, 0, 60), RobotKinematic::KinJointMax);
    EXPECT_EQ(log.Texts().back(), "ExtJointLimits Max exceeded: Nr 1 requested 60.0 allowed 50.0, joint vel 6000.00");
}

// Velocity is step over cycle time, so a cycle time of 0 would give infinity. A new kinematic
// starts with defaultCycleTimeMS, and a step of 1 gives 1000 / defaultCycleTimeMS per second.
TEST_F(JointCheckTest, VelocityUsesASanePeriodBeforeTheControllerSetsIt)
{
    RobotKinematicSeparateJointsLinear fresh;
    EXPECT_GT(fresh.cycleTimeMS, 0.0);
    float values[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    fresh.SetJoints(values, true);
    EXPECT_TRUE(std::isfinite(fresh.jointVelocities[0]));
    EXPECT_FLOAT_EQ(fresh.jointVelocities[0], static_cast<float>(1000.0 / RobotKinematic::defaultCycleTimeMS));
}

// Internal value = user value * direction + offset; the getters apply the inverse. Callers use the
// user form, while the fields and the limit checks use the internal one.
TEST_F(JointCheckTest, UserAndInternalFormsFollowDirectionAndOffset)
{
    k.brandTrafoJointDirections[0] = -1;
    k.brandTrafoJointOffsets[0] = 10;
    k.brandTrafoJointOffsets[1] = 90;
    float limits[9][2] = {{-90, 90}};
    // Direction -1 turns the range round: -90 becomes 90 + 10 = 100 and 90 becomes -90 + 10 = -80.
    // The two are swapped so that column 0 stays the lower limit.
    ASSERT_TRUE(k.SetMinMaxValues(limits));
    EXPECT_FLOAT_EQ(k.jointLimits[0][0], -80);
    EXPECT_FLOAT_EQ(k.jointLimits[0][1], 100);
    float back[9][2] = {};
    k.GetMinMaxValues(back);
    EXPECT_FLOAT_EQ(back[0][0], -90);
    EXPECT_FLOAT_EQ(back[0][1], 90);

    float user[9] = {30, 5, 0, 0, 0, 0, 0, 0, 0};
    // Joint 0 becomes 30 * -1 + 10 = -20, joint 1 becomes 5 + 90 = 95.
    k.SetJoints(user, false);
    EXPECT_FLOAT_EQ(k.joints[0], -20);  // the field holds internal values
    EXPECT_FLOAT_EQ(k.joints[1], 95);
    float out[9];
    k.GetJoints(out);
    EXPECT_FLOAT_EQ(out[0], 30);
    EXPECT_FLOAT_EQ(out[1], 5);

    float adapt[9] = {30, 5, 0, 0, 0, 0, 0, 0, 0};
    float z = 1;
    k.zOffset = 7;
    // The adaptor converts the array in place and adds zOffset to the height, 1 + 7 = 8. It works
    // on the caller's data, so a second call on the same array would convert twice.
    k.KinAdaptorToInternalFormat(adapt, &z);
    EXPECT_FLOAT_EQ(adapt[0], -20);
    EXPECT_FLOAT_EQ(z, 8);

    k.jointVelocities[0] = 5;
    // Takes user values like SetJoints, but as a new starting point rather than a movement: the
    // velocity goes to 0 instead of being computed from the jump.
    k.ResetLastJoints(user);
    EXPECT_FLOAT_EQ(k.joints[0], -20);
    EXPECT_FLOAT_EQ(k.jointVelocities[0], 0);
}

// Going back to user limits divides by the direction, so a row with direction 0 has no result and
// is left as the caller passed it.
TEST_F(JointCheckTest, ZeroDirectionSkipsTheRowWithALogLine)
{
    k.brandTrafoJointDirections[4] = 0;
    float out[9][2];
    // Marker values tell an untouched row from one that was written: row 4 keeps them, row 3 is
    // overwritten with 0.
    for (auto& row : out) {
        row[0] = 123;
        row[1] = 456;
    }
    k.GetMinMaxValues(out);
    EXPECT_TRUE(log.Contains("Error while converting kinematic limits: brandTrafoJointDirections for axis 4 is 0, skipping axis"));
    EXPECT_FLOAT_EQ(out[4][0], 123);
    EXPECT_FLOAT_EQ(out[4][1], 456);
    EXPECT_FLOAT_EQ(out[3][0], 0);
}

// A NaN limit would make each comparison false and so disable the check without notice. A set with
// one bad value is refused as a whole.
TEST_F(JointCheckTest, NonFiniteLimitsAndBoxesAreRefused)
{
    Limit(0, -10, 10);
    for (float bad : {kNaN, kInf, -kInf}) {
        // Row 0 is valid and row 1 is not. If rows were taken one by one, the limit of joint 0
        // would already be 20 when row 1 fails.
        float limits[9][2] = {{-20, 20}, {bad, 5}};
        EXPECT_FALSE(k.SetMinMaxValues(limits));
        EXPECT_FLOAT_EQ(k.jointLimits[0][1], 10) << "nothing of a refused set is taken";
        EXPECT_FALSE(k.SetVirtualBox(true, DataTypes::Vector3(0, 0, 0), DataTypes::Vector3(bad, 1, 1)));
        EXPECT_FALSE(k.virtualBoxActive);
    }
    EXPECT_TRUE(log.Contains("RobotKinematic: joint limits refused, joint 1 is not a finite number"));
    EXPECT_TRUE(log.Contains("RobotKinematic: virtual box refused, a corner is not a finite number"));
    // From 9 to 11 leaves the old limit of 10; with the refused 20 in place the request would
    // pass.
    k.joints[0] = 9;
    EXPECT_EQ(Set(11), RobotKinematic::KinJointMax) << "the old limit still holds";
}

class VirtualBoxTest : public ::testing::Test {
protected:
    VirtualBoxTest()
    {
        // The lower corner comes first, then the upper one; the expected codes and log values
        // follow from these numbers.
        k.SetVirtualBox(true, DataTypes::Vector3(-500, -500, 0), DataTypes::Vector3(500, 500, 800));
    }
    // Takes the new position first and the previous one second; the direction of motion comes from
    // the pair.
    int Check(DataTypes::Vector3 now, DataTypes::Vector3 before)
    {
        return ThrownCode([&] { k.CheckVirtualBox(now, before); });
    }
    KinTest::ScratchRobot scratch;
    RobotKinematicSixAxis k;
    TestSupport::LogCapture log;
};

TEST_F(VirtualBoxTest, CodesOnlyWhileLeavingFurther)
{
    using V = DataTypes::Vector3;
    // 510 is beyond 500 and further out than the 505 before, so the X+ face reports.
    EXPECT_EQ(Check(V(510, 0, 100), V(505, 0, 100)), 30);
    EXPECT_EQ(log.Texts().back(), "Virtual box violated: x 510 > 500");
    EXPECT_EQ(Check(V(510, 0, 100), V(515, 0, 100)), 0) << "moving back towards the box";
    EXPECT_EQ(Check(V(510, 0, 100), V(510, 0, 100)), 0) << "standing still outside";
    // The previous position lies exactly on the face, so this is the step that crosses it.
    EXPECT_EQ(Check(V(-501, 0, 100), V(-500, 0, 100)), 31);
    EXPECT_EQ(Check(V(0, 500.5f, 100), V(0, 499, 100)), 32);
    EXPECT_EQ(Check(V(0, -600, 100), V(0, -550, 100)), 33);
    EXPECT_EQ(Check(V(0, 0, -1), V(0, 0, 2)), 35);
    EXPECT_EQ(log.Texts().back(), "Virtual box violated: z -1 < 0");
    // X+ and Z+ are violated together. The texts are joined in one line without a separator, and
    // the code is that of the face checked last, 34 rather than 30.
    EXPECT_EQ(Check(V(510, 0, 801), V(505, 0, 790)), 34);
    EXPECT_EQ(log.Texts().back(), "Virtual box violated: x 510 > 500z 801 > 800");

    k.SetVirtualBox(false, V(-500, -500, 0), V(500, 500, 800));
    EXPECT_EQ(Check(V(5000, 0, 100), V(0, 0, 100)), 0);
}

TEST_F(VirtualBoxTest, SetJointsChecksTheBoxAndKeepsThePoseOnError)
{
    float user[9] = {0, 0, 0, 0, 90, 0, 0, 0, 0};
    // The box from the constructor is switched off first, so the move to the starting pose cannot
    // be refused.
    k.SetVirtualBox(false, {}, {});
    k.SetJoints(user, true);
    const DataTypes::Matrix44 before = k.pose;
    ASSERT_GT(before(0, 3), 100.0f);
    // The X+ face is put 1 beyond the present flange position, with the others far away. Leaning
    // joint 1 forward by 10 then leaves through X+ and no other face.
    k.SetVirtualBox(true, DataTypes::Vector3(-1000, -1000, -1000), DataTypes::Vector3(before(0, 3) + 1, 1000, 1000));
    float further[9] = {0, 10, 0, 0, 90, 0, 0, 0, 0};
    EXPECT_EQ(ThrownCode([&] { k.SetJoints(further, true); }), 30);
    EXPECT_TRUE(k.pose == before);
    EXPECT_NO_THROW(k.SetJoints(further, false)) << "no checks without check";
}

// A dependent axis carries the robot, so its position moves the base and with it the flange. The
// expected shift is the difference to an arm without the axis at the same joints.
TEST(ExternalAxisShiftTest, DependentAxisShiftsTheBase)
{
    KinTest::ScratchRobot scratch;
    struct Case {
        int angle;
        float dx, dy;
    };
    // For the right angles the shift at position 100 is (-100 sin a, 100 cos a), so 90 gives
    // (-100, 0). Other angles are not interpolated: 45 acts like 0 and gives (0, 100), not (-70.7,
    // 70.7).
    const Case cases[] = {{90, -100, 0}, {-90, 100, 0}, {0, 0, 100}, {180, 0, -100}, {45, 0, 100}};
    float user[9] = {10, 20, -30, 0, 40, 0, 100, 0, 0};
    RobotKinematicSixAxis plain;
    plain.SetJoints(user, false);
    for (const Case& c : cases) {
        RobotKinematicSixAxis k;
        ExternalAxis axis;
        axis.Kinematic = ExternalAxis::Dependent;
        axis.DirectionAngleToY = c.angle;
        axis.lz0 = 25;
        k.AddExternalAxis(axis);
        k.SetJoints(user, false);
        EXPECT_NEAR(k.pose(0, 3) - plain.pose(0, 3), c.dx, 1e-3) << c.angle;
        EXPECT_NEAR(k.pose(1, 3) - plain.pose(1, 3), c.dy, 1e-3) << c.angle;
        EXPECT_NEAR(k.pose(2, 3) - plain.pose(2, 3), 25, 1e-3) << c.angle;

        // The inverse removes the same shift and gives the robot joints back.
        RobotKinematicSixAxis solver;
        // Assignment brings over the external axis along with the model; without it the solver
        // would take the shifted pose for one of an arm at the origin and find other joints.
        solver = k;
        solver.SetPosition(k.pose, user);
        float out[9];
        solver.GetJoints(out);
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(out[i], user[i], 1e-3) << c.angle << " joint " << i;
        }
        EXPECT_FLOAT_EQ(out[6], 100);
    }

    // An independent axis moves something other than the robot. Neither its position of 100 nor
    // its lz0 of 25 may reach the pose, which has to equal the plain one.
    RobotKinematicSixAxis independent;
    ExternalAxis axis;
    axis.Kinematic = ExternalAxis::Independent;
    axis.lz0 = 25;
    independent.AddExternalAxis(axis);
    independent.SetJoints(user, false);
    EXPECT_TRUE(independent.pose == plain.pose);
}

TEST(ExternalAxisShiftTest, AtMostThreeAxes)
{
    KinTest::ScratchRobot scratch;
    TestSupport::LogCapture log;
    RobotKinematicSixAxis k;
    ExternalAxis axis;
    axis.Min = -5;
    axis.Max = 6;
    axis.VelMax = 7;
    // The fourth call is refused with a log line, since the joint arrays have nine places, six for
    // the robot and three for external axes.
    for (int i = 0; i < 4; ++i) {
        k.AddExternalAxis(axis);
    }
    EXPECT_EQ(k.nrExternalJoints, 3);
    EXPECT_TRUE(log.Contains("Cannot add more then 3 External Joints!"));
    EXPECT_TRUE(log.Contains("Kin: Ext2 - lz0: 0.0  DirectionAngleToY: 0  Min: -5.0  Max: 6.0  -  MaxVel: 7.0  -  MaxAcc: 0.0"));
    // The third external axis uses row 6 + 2 = 8.
    EXPECT_FLOAT_EQ(k.jointLimits[8][1], 6);

    RobotKinematicSixAxis other;
    // An axis with a limit that is not a finite number is refused entirely, so the count stays 0.
    axis.Max = std::numeric_limits<double>::quiet_NaN();
    other.AddExternalAxis(axis);
    EXPECT_EQ(other.nrExternalJoints, 0);
}

// The source is filled with values that differ from one another, cloned, and then changed; the
// copy has to show the state at the time of cloning.
TEST(CloneTest, CopyIsIndependentOfItsSource)
{
    KinTest::ScratchRobot scratch;
    RobotKinematicSixAxis k;
    k.robotName = "arm";
    k.tool.toolFrame.SetTranslation(0, 0, 50);
    k.tool.motion = "linear";
    k.jointLimits[0][0] = -100;
    k.jointLimits[0][1] = 100;
    k.SetVirtualBox(true, DataTypes::Vector3(-900, -900, -900), DataTypes::Vector3(900, 900, 900));
    k.cycleTimeMS = 4;
    k.lx2 = 360;
    float user[9] = {10, 20, -30, 5, 40, 6, 0, 0, 0};
    k.SetJoints(user, false);
    // Switched off only in the source, to show that this flag is not carried over by clone.
    k.logLimitErrors = false;

    std::unique_ptr<RobotKinematic> copy(k.clone());
    // The cast proves that clone yields the derived class and not just a base. The unique_ptr
    // keeps ownership, so arm must not outlive copy.
    auto* arm = dynamic_cast<RobotKinematicSixAxis*>(copy.get());
    ASSERT_NE(arm, nullptr);
    EXPECT_EQ(arm->robotName, "arm");
    EXPECT_EQ(arm->tool.motion, "linear");
    EXPECT_TRUE(arm->tool.toolFrame == k.tool.toolFrame);
    EXPECT_TRUE(arm->pose == k.pose);
    EXPECT_FLOAT_EQ(arm->lx2, 360);
    EXPECT_DOUBLE_EQ(arm->cycleTimeMS, 4);
    EXPECT_TRUE(arm->logLimitErrors) << "the copy keeps its own logging state";
    float out[9];
    arm->GetJoints(out);
    EXPECT_FLOAT_EQ(out[2], -30);

    // From here on the source changes its limits and box; shared data would show up in the copy.
    float wider[9][2] = {{-170, 170}};
    k.SetMinMaxValues(wider);
    k.SetVirtualBox(false, {}, {});
    k.SetJoints(user, false);
    EXPECT_FLOAT_EQ(arm->jointLimits[0][1], 100);
    EXPECT_TRUE(arm->virtualBoxActive);
    // Joint 0 goes to 50 in the copy while the source stays at 10, so equal poses would mean a
    // shared pose.
    float moved[9] = {50, 20, -30, 5, 40, 6, 0, 0, 0};
    arm->SetJoints(moved, false);
    EXPECT_FALSE(arm->pose == k.pose);
}

TEST(GetPositionTest, CopiesPoseAndAnglesOnly)
{
    RobotKinematicSixAxis k;
    DataTypes::RobotState state;
    // A marker in a field that GetPosition must leave alone; overwriting it would replace the
    // set-points of the caller with those of the kinematic.
    state.jointSetpoints[0] = 42;
    k.GetPosition(&state);
    EXPECT_TRUE(state.pose == k.pose);
    EXPECT_FLOAT_EQ(state.angleA, 0);
    EXPECT_FLOAT_EQ(state.jointSetpoints[0], 42);
}

TEST(UpdateConfigurationFileTest, BaseOnlyLogs)
{
    TestSupport::LogCapture log;
    RobotKinematicSixAxis k;
    // Null pointers suffice, because this version is expected to do no more than log.
    k.UpdateConfigurationFile(nullptr, nullptr);
    EXPECT_TRUE(log.Contains("RobotKinematic: UpdateConfigurationFile not implemented for this kinematic"));
}

} // namespace
