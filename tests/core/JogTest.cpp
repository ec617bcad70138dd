// Jog through the control cycle on simulated modules: joint jog, Cartesian jog in the base and the
// tool frame on the gantry and the six-axis arm, the velocity limit, a reversal, velocity-mode axes.
#include "tests/core/RobotOperationsKit.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "foundation/ControllerSettings.h"
#include "foundation/Matrix44.h"
#include "support/LogCapture.h"

namespace {

using namespace OpsTest;
using DataTypes::Matrix44;
using DataTypes::Vector3;

Vector3 Column(const Matrix44& m, int c)
{
    return Vector3(m(0, c), m(1, c), m(2, c));
}

float Dot(const Vector3& a, const Vector3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Rotation block of a times that of b, as the mathematician writes it.
float ProductEntry(const Matrix44& a, const Matrix44& b, int r, int c)
{
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k) {
        sum += a(r, k) * b(k, c);
    }
    return sum;
}

Matrix44 Transposed(const Matrix44& m)
{
    Matrix44 t = m;
    t.transpose();
    return t;
}

// D = a·b (rotation blocks) is a turn about its z axis by a positive angle.
void ExpectTurnAboutZ(const Matrix44& a, const Matrix44& b)
{
    EXPECT_NEAR(ProductEntry(a, b, 2, 2), 1.0f, 1e-3f);
    EXPECT_NEAR(ProductEntry(a, b, 0, 2), 0.0f, 2e-3f);
    EXPECT_NEAR(ProductEntry(a, b, 1, 2), 0.0f, 2e-3f);
    EXPECT_NEAR(ProductEntry(a, b, 2, 0), 0.0f, 2e-3f);
    EXPECT_NEAR(ProductEntry(a, b, 2, 1), 0.0f, 2e-3f);
    EXPECT_GT(ProductEntry(a, b, 1, 0), 0.01f);  // sin of the angle turned
}

void ExpectSameRotation(const Matrix44& a, const Matrix44& b)
{
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(a(r, c), b(r, c), 1e-3f) << r << c;
        }
    }
}

class Jogger {
public:
    explicit Jogger(SimRobot& robot) : robot_(robot) {}
    // Jogs with values for periods, as the main loop does (a fresh request every pass), then releases.
    void Jog(const float* values, long long periods)
    {
        const long long end = robot_.rm->Cycle().PeriodCount() + periods;
        while (robot_.rm->Cycle().PeriodCount() < end) {
            robot_.rm->SetJogValues(values);
            std::this_thread::sleep_for(2ms);
        }
        const float zeros[9] = {};
        robot_.rm->SetJogValues(zeros);
        // Released without ramp: the robot stands once the next periods have gone.
        robot_.WaitPeriods(5);
    }

private:
    SimRobot& robot_;
};

// ---- gantry ----

class GantryJogTest : public ::testing::Test {
protected:
    GantryJogTest()
    {
        const double home[9] = {100, 100, 100, 0, 0, 0, 0, 0, 0};
        robot.rm->SetHomePos(home);
        robot.rm->FinishInit();
        robot.WaitPeriods(3);
    }
    float Module(int j) const { return static_cast<float>(robot.modules.joints[j]->RawPosition()) / 100.0f; }

    SimRobot robot;
    Jogger jogger{robot};
};

TEST_F(GantryJogTest, JointJogMovesOnlyItsJointAndTheModuleFollows)
{
    robot.rm->SetMotionMode(MotionTypeJoint);
    const float jog[9] = {0, -50, 0};
    jogger.Jog(jog, 20);
    const DataTypes::RobotState s = robot.rm->GetRobotState();
    EXPECT_NEAR(s.jointSetpoints[0], 100.0f, 1e-4f);
    EXPECT_LT(s.jointSetpoints[1], 95.0f);  // 100 mm/s for at least 20 periods of 10 ms
    EXPECT_NEAR(s.jointSetpoints[2], 100.0f, 1e-4f);
    EXPECT_EQ(s.kinematicState, 0);
    ASSERT_TRUE(WaitFor([&] { return std::fabs(Module(1) - s.jointSetpoints[1]) < 0.02f; }));
}

class GantryFrameTest : public GantryJogTest, public ::testing::WithParamInterface<int> {};

// The gantry's tool frame is the base frame: both move x along base x by what joint 1 moved.
TEST_P(GantryFrameTest, CartesianJogAlongX)
{
    robot.rm->SetMotionMode(GetParam());
    const DataTypes::RobotState before = robot.rm->GetRobotState();
    const float jog[9] = {50};
    jogger.Jog(jog, 20);
    const DataTypes::RobotState after = robot.rm->GetRobotState();
    const Vector3 moved = after.pose.GetTranslation() - before.pose.GetTranslation();
    EXPECT_GT(moved.x, 15.0f);
    EXPECT_NEAR(moved.y, 0.0f, 1e-3f);
    EXPECT_NEAR(moved.z, 0.0f, 1e-3f);
    EXPECT_NEAR(after.jointSetpoints[0] - before.jointSetpoints[0], moved.x, 1e-2f);
    ExpectSameRotation(after.pose, before.pose);
    ASSERT_TRUE(WaitFor([&] { return std::fabs(Module(0) - after.jointSetpoints[0]) < 0.02f; }));
}

INSTANTIATE_TEST_SUITE_P(Frames, GantryFrameTest, ::testing::Values(MotionTypeCartBase, MotionTypeCartTool));

// ---- six-axis arm ----

class ArmJogTest : public ::testing::TestWithParam<int> {
protected:
    ArmJogTest() : robot(SixAxisArm())
    {
        const double home[9] = {10, -30, 40, 20, 50, 10, 0, 0, 0};
        robot.rm->SetHomePos(home);
        // A copy of the arm for checking poses, taken before the cycle uses the original.
        model.reset(robot.rm->Kinematic()->clone());
        robot.rm->FinishInit();
        robot.WaitPeriods(3);
        robot.rm->SetMotionMode(GetParam());
        before = robot.rm->GetRobotState();
    }
    bool ToolFrame() const { return GetParam() == MotionTypeCartTool; }

    SimRobot robot;
    Jogger jogger{robot};
    DataTypes::RobotState before;
    std::unique_ptr<RobotKinematic> model;
};

TEST_P(ArmJogTest, LinearJogMovesAlongTheFramesXAndKeepsTheOrientation)
{
    const float jog[9] = {40};
    jogger.Jog(jog, 20);
    const DataTypes::RobotState after = robot.rm->GetRobotState();
    EXPECT_EQ(after.kinematicState, 0);
    const Vector3 moved = after.pose.GetTranslation() - before.pose.GetTranslation();
    const Vector3 axis = ToolFrame() ? Column(before.pose, 0) : Vector3(1, 0, 0);
    // The tool's x axis is not the base's in this pose, so the two frames are told apart.
    ASSERT_LT(std::fabs(Column(before.pose, 0).x), 0.95f);
    EXPECT_GT(moved.Length(), 10.0f);
    EXPECT_NEAR(Dot(moved, axis), moved.Length(), 0.01f * moved.Length());
    ExpectSameRotation(after.pose, before.pose);
    // The set-points are the arm's inverse of the pose.
    model->SetJoints(after.jointSetpoints, false);
    DataTypes::RobotState check;
    model->GetPosition(&check);
    EXPECT_NEAR((check.pose.GetTranslation() - after.pose.GetTranslation()).Length(), 0.0f, 0.05f);
}

TEST_P(ArmJogTest, TurningAboutAKeepsTheToolCentreAndTurnsAboutTheFramesZ)
{
    const float jog[9] = {0, 0, 0, 60};
    jogger.Jog(jog, 20);
    const DataTypes::RobotState after = robot.rm->GetRobotState();
    EXPECT_EQ(after.kinematicState, 0);
    EXPECT_NEAR((after.pose.GetTranslation() - before.pose.GetTranslation()).Length(), 0.0f, 0.05f);
    if (ToolFrame()) {
        ExpectTurnAboutZ(Transposed(before.pose), after.pose);  // R0^T R1
    } else {
        ExpectTurnAboutZ(after.pose, Transposed(before.pose));  // R1 R0^T
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, ArmJogTest, ::testing::Values(MotionTypeCartBase, MotionTypeCartTool));

// ---- velocity limit ----

// Operation mode 1 (input 20 of a DIO module on) caps the tool centre at 100 mm/s.
class LimitedJogTest : public ::testing::Test {
protected:
    static RobotSetup Spec()
    {
        RobotSetup setup;
        setup.extra = "<Velocities JogCart=\"250\" JogOri=\"45\" JogJoint=\"1\"/>\n";
        setup.dioIds = {40};
        return setup;
    }
    LimitedJogTest() : robot(Spec())
    {
        OperationModeSettings modes;
        modes.operationModesActive = true;
        modes.manualMaxVelMMPerSec = 100.0f;
        modes.dInEnableMotionInManualMode = 20;
        modes.dInOpModeAuto = -1;
        ControllerSettings::instance().set_operationModes(modes);
        robot.modules.dioModules[0]->SetInputs(0x01);
        const double home[9] = {100, 100, 100, 0, 0, 0, 0, 0, 0};
        robot.rm->SetHomePos(home);
        TestSupport::LogCapture lines;
        robot.rm->FinishInit();
        EXPECT_TRUE(WaitFor([&] { return lines.ContainsPart("Operation mode changed to velocity limited"); }));
    }
    ~LimitedJogTest() override
    {
        ControllerSettings::instance().update_operationModes(
            [](OperationModeSettings& modes) { modes.operationModesActive = false; });
    }

    // Largest and smallest speed the samples allow, jogging with values for about periods.
    void MeasureSpeed(const float* values, double* fastest, double* slowest)
    {
        for (int i = 0; i < 20; ++i) {
            robot.rm->SetJogValues(values);
            std::this_thread::sleep_for(2ms);
        }
        const long long a0 = robot.rm->Cycle().PeriodCount();
        const Vector3 p0 = robot.rm->GetRobotState().pose.GetTranslation();
        const long long a1 = robot.rm->Cycle().PeriodCount();
        while (robot.rm->Cycle().PeriodCount() < a1 + 50) {
            robot.rm->SetJogValues(values);
            std::this_thread::sleep_for(2ms);
        }
        const long long b0 = robot.rm->Cycle().PeriodCount();
        const Vector3 p1 = robot.rm->GetRobotState().pose.GetTranslation();
        const long long b1 = robot.rm->Cycle().PeriodCount();
        const double distance = (p1 - p0).Length();
        *fastest = distance / ((b0 - a1 - 1) * 0.01);
        *slowest = distance / ((b1 - a0 + 1) * 0.01);
    }

    SimRobot robot;
};

TEST_F(LimitedJogTest, CartesianJogAtFullSpeedStaysAtTheLimit)
{
    robot.rm->SetMotionMode(MotionTypeCartBase);
    const float jog[9] = {100};
    double fastest = 0, slowest = 0;
    MeasureSpeed(jog, &fastest, &slowest);
    EXPECT_LE(slowest, 100.5);
    EXPECT_GT(fastest, 90.0);
    EXPECT_LT(fastest, 100.0 * 1.1);
}

TEST_F(LimitedJogTest, JointJogIsScaledDownWithOneLogLine)
{
    TestSupport::LogCapture log;
    robot.rm->SetMotionMode(MotionTypeJoint);
    const float jog[9] = {100};  // 200 mm/s of joint 1 unscaled
    double fastest = 0, slowest = 0;
    MeasureSpeed(jog, &fastest, &slowest);
    EXPECT_LE(slowest, 100.5);
    EXPECT_GT(fastest, 90.0);
    EXPECT_EQ(log.Count("Safety speed reduction getting active: 100.00 mm/s maximum!"), 1);
}

// ---- ramps through the cycle ----

class RampedJogTest : public ::testing::Test {
protected:
    static RobotSetup Spec()
    {
        RobotSetup setup;
        setup.extra = "<Velocities JogCart=\"200\" JogOri=\"45\" JogJoint=\"1\"/>\n"
                     "<AccelerationJog Active=\"true\" AccelJogJointDegPerSec2=\"90\" FastDecelJogJointDegPerSec2=\"360\" "
                     "AccelJogCartMMPerSec2=\"500\" FastDecelJogCartMMPerSec2=\"1500\" AccelJogCartDegPerSec2=\"45\" "
                     "FastDecelJogCartDegPerSec2=\"180\"/>\n";
        return setup;
    }
    RampedJogTest() : robot(Spec())
    {
        const double home[9] = {200, 200, 200, 0, 0, 0, 0, 0, 0};
        robot.rm->SetHomePos(home);
        robot.rm->FinishInit();
        robot.WaitPeriods(3);
    }
    float X() const { return robot.rm->GetRobotState().pose(0, 3); }

    SimRobot robot;
};

// The request turns round at full speed; the tool centre still runs on while it slows to zero.
TEST_F(RampedJogTest, ACartesianReversalRampsThroughZero)
{
    robot.rm->SetMotionMode(MotionTypeCartBase);
    const float forward[9] = {100};
    const long long until = robot.rm->Cycle().PeriodCount() + 60;  // 200 mm/s after 40 periods
    while (robot.rm->Cycle().PeriodCount() < until) {
        robot.rm->SetJogValues(forward);
        std::this_thread::sleep_for(2ms);
    }
    const float turnAt = X();
    const float backward[9] = {-100};
    float furthest = turnAt;
    float last = turnAt;
    const long long end = robot.rm->Cycle().PeriodCount() + 60;
    while (robot.rm->Cycle().PeriodCount() < end) {
        robot.rm->SetJogValues(backward);
        last = X();
        furthest = std::max(furthest, last);
        std::this_thread::sleep_for(1ms);
    }
    // From 200 mm/s at 1500 mm/s^2: about 13 mm further on.
    EXPECT_GT(furthest - turnAt, 6.0f);
    EXPECT_LT(furthest - turnAt, 20.0f);
    EXPECT_LT(last, furthest - 1.0f);  // and then it went back
}

// ---- external axes in velocity mode ----

// External axis 1 in velocity mode, at most 40 units/s.
ExternalAxis VelocityAxis()
{
    ExternalAxis axis;
    axis.Number = 0;
    axis.MotionMode = ExternalAxis::Velocity;
    axis.VelMax = 40.0;
    return axis;
}

TEST(VelocityAxisJog, FollowsTheRegistersUntilJoggedThenClearsThemWithoutOverride)
{
    SimRobot robot;
    robot.rm->Operations().SetExternalAxis(VelocityAxis());
    robot.rm->FinishInit();
    robot.rm->SetOverride(50.0f);
    robot.rm->Operations().SetExternalJointVelocityRegister(0, 5.0f);
    robot.rm->Operations().SetExternalJointVelocityRegister(1, 7.0f);
    ASSERT_TRUE(WaitFor([&] { return robot.rm->GetRobotState().jointVelocities[6] == 5.0f; }));
    const float jog[9] = {0, 0, 0, 0, 0, 0, 50};
    robot.rm->SetJogValues(jog);
    // 50 % of 40: the override is not applied to velocity axes.
    ASSERT_TRUE(WaitFor([&] { return robot.rm->GetRobotState().jointVelocities[6] == 20.0f; }));
    EXPECT_EQ(robot.rm->Operations().GetExternalJointVelocity(0), 0.0f);
    EXPECT_EQ(robot.rm->Operations().GetExternalJointVelocity(1), 0.0f);
    EXPECT_EQ(robot.rm->GetRobotState().jointSetpoints[6], 0.0f);  // no position ramp for it
}

TEST(VelocityAxisJog, AFastJogFactorCommandsNoMoreThanTheAxisMaximum)
{
    SimRobot robot;
    robot.rm->Operations().SetExternalAxis(VelocityAxis());
    robot.rm->Jog().SetJointVelocityFactor(20.0f);
    robot.rm->FinishInit();
    // 50 % of twenty times 40 would be 400: the axis goes at most 40, either way.
    for (const float value : {50.0f, -50.0f}) {
        const float jog[9] = {0, 0, 0, 0, 0, 0, value};
        robot.rm->SetJogValues(jog);
        ASSERT_TRUE(WaitFor([&] { return robot.rm->GetRobotState().jointVelocities[6] == std::copysign(40.0f, value); }))
            << robot.rm->GetRobotState().jointVelocities[6];
    }
}

TEST(VelocityAxisJog, StopClearsTheRegisters)
{
    RobotMaster rm;
    rm.Operations().SetExternalJointVelocityRegister(2, 3.0f);
    TestSupport::LogCapture log;
    rm.Operations().SetExternalJointVelocityRegister(2, std::nanf(""));
    EXPECT_TRUE(log.ContainsPart("RobotMaster: external-axis velocity refused"));
    EXPECT_EQ(rm.Operations().GetExternalJointVelocity(2), 3.0f);
    rm.Operations().StopProgram(IPO::StopUser);
    EXPECT_EQ(rm.Operations().GetExternalJointVelocity(2), 0.0f);
}

// ---- the fastest jog of every kind ----

struct FastJogCase {
    const char* name;
    bool arm;        // the six-axis arm, else the gantry
    int motionType;
    bool ramp;       // "AccelerationJog" on, with rates far beyond the joints'
    float values[9];
};

class FastJog : public ::testing::TestWithParam<FastJogCase> {
protected:
    static RobotSetup Spec(const FastJogCase& c)
    {
        RobotSetup setup = c.arm ? SixAxisArm() : RobotSetup();
        setup.extra = "<Velocities JogCart=\"5000\" JogOri=\"2000\" JogJoint=\"20\"/>\n";
        if (c.ramp) {
            setup.extra += "<AccelerationJog Active=\"true\" AccelJogJointDegPerSec2=\"100000\" "
                           "FastDecelJogJointDegPerSec2=\"100000\" AccelJogCartMMPerSec2=\"100000\" "
                           "FastDecelJogCartMMPerSec2=\"100000\" AccelJogCartDegPerSec2=\"100000\" "
                           "FastDecelJogCartDegPerSec2=\"100000\"/>\n";
        }
        return setup;
    }
};

// Jogged at the largest values, with jog speeds twenty times and more what the joints can do:
// every set-point step stays within each joint's velocity, and a joint speeds up no faster than its
// acceleration allows. The robot file's jog factor is said to be too fast.
TEST_P(FastJog, EveryStepStaysWithinTheJointsVelocityAndAcceleration)
{
    const FastJogCase& c = GetParam();
    TestSupport::LogCapture log;
    SimRobot robot(Spec(c));
    EXPECT_TRUE(log.Contains("RobotMaster: JogJoint=20.00 would jog faster than the joints' maximum velocities; "
                             "jog is clamped to them"));
    const double home[9] = {100, 100, 100, 0, 0, 0, 0, 0, 0};
    const double armHome[9] = {10, -30, 60, 10, 40, 10, 0, 0, 0};
    robot.rm->SetHomePos(c.arm ? armHome : home);
    std::mutex mutex;
    std::vector<std::array<float, 9>> setpoints;
    RobotMaster& rm = *robot.rm;
    rm.Cycle().SetPeriodProbe([&](bool start, std::int64_t) {
        if (start) {
            return;
        }
        const DataTypes::RobotState s = rm.GetRobotState();
        std::array<float, 9> joints;
        std::copy(s.jointSetpoints, s.jointSetpoints + 9, joints.begin());
        std::lock_guard<std::mutex> lock(mutex);
        setpoints.push_back(joints);
    });
    rm.FinishInit();
    robot.WaitPeriods(3);
    rm.SetMotionMode(c.motionType);
    robot.WaitPeriods(3);
    const long long end = rm.Cycle().PeriodCount() + 60;
    while (rm.Cycle().PeriodCount() < end) {
        rm.SetJogValues(c.values);
        std::this_thread::sleep_for(2ms);
    }
    const float zeros[9] = {};
    rm.SetJogValues(zeros);
    robot.WaitPeriods(5);
    rm.StopMainLoop();

    const double period = 0.010;
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GT(setpoints.size(), 60u);
    double moved = 0.0;
    for (int j = 0; j < 9; ++j) {
        const double velocity = rm.Jog().JointVelocityLimit(j);
        const double acceleration = rm.Jog().JointAccelerationLimit(j);
        double lastStep = 0.0;
        for (std::size_t k = 1; k < setpoints.size(); ++k) {
            const double step = static_cast<double>(setpoints[k][j]) - setpoints[k - 1][j];
            moved = std::max(moved, std::fabs(step));
            ASSERT_LE(std::fabs(step), velocity * period * 1.001 + 1e-3) << "joint " << j << " period " << k;
            if (step * lastStep >= 0.0) {
                ASSERT_LE(std::fabs(step) - std::fabs(lastStep), acceleration * period * period * 1.001 + 1e-3)
                    << "joint " << j << " period " << k;
            }
            lastStep = step;
        }
    }
    EXPECT_GT(moved, 0.1) << "the jog moved the robot";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FastJog,
    ::testing::Values(FastJogCase{"GantryJoint", false, MotionTypeJoint, false, {100, -100, 100}},
                      FastJogCase{"GantryJointRamped", false, MotionTypeJoint, true, {100, -100, 100}},
                      FastJogCase{"GantryBase", false, MotionTypeCartBase, false, {100, 100, -100}},
                      FastJogCase{"GantryTool", false, MotionTypeCartTool, true, {-100, 100, 100}},
                      FastJogCase{"ArmJoint", true, MotionTypeJoint, false, {100, 100, 100, 100, 100, 100}},
                      FastJogCase{"ArmBase", true, MotionTypeCartBase, false, {100, 0, 0, 0, 0, 100}},
                      FastJogCase{"ArmBaseRamped", true, MotionTypeCartBase, true, {0, 100, 0, 100, 0, 0}},
                      FastJogCase{"ArmTool", true, MotionTypeCartTool, false, {0, 0, 100, 0, 100, 0}}),
    [](const ::testing::TestParamInfo<FastJogCase>& info) { return std::string(info.param.name); });

} // namespace
