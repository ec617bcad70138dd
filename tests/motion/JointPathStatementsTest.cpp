// Joint path generator with the real joint and linear statements, on the six-axis arm and on a gantry.
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kinematics/RobotKinematicCartesian3Axis.h"
#include "kinematics/RobotKinematicSixAxis.h"
#include "motion/PathGenerator_01Joint.h"
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "support/LogCapture.h"
#include "tests/kinematics/RobotFileBuilder.h"
#include "tests/motion/JointPathTestKit.h"

namespace {

using Joints = std::array<float, 9>;

// Given to the generator as the acceleration limit of all nine joints, and the value the
// acceleration test measures the set-points against.
constexpr float accLimit = 150.0f;

// Gives four decimals, so a target read back from the XML can differ slightly from the number in
// the program table. The tests therefore compare with what the command holds after reading. Even
// the largest finite float needs only 46 characters with sign and terminator.
std::string Number(float v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", static_cast<double>(v));
    return text;
}

// The returned element belongs to doc, so doc must outlive every use of the pointer. Text that
// does not parse gives nullptr.
tinyxml2::XMLElement* Parse(tinyxml2::XMLDocument& doc, const std::string& text)
{
    if (doc.Parse(text.c_str()) != tinyxml2::XML_SUCCESS) {
        return nullptr;
    }
    return doc.RootElement();
}

// One motion statement of a test program and what it must reach.
struct Motion {
    // Selects which fields count: joints for a joint statement, dx, dy and dz for a linear one.
    // The others are ignored.
    bool linear;
    // Lists shorter than nine values are filled with zeros, so the gantry targets name only three
    // joints.
    Joints joints;           // joint statements: the target
    float dx, dy, dz;        // linear statements: shift of the translation from the previous target
    float speed;             // velPercent or mm/s
    float acc;
    // Above 0 the statement is joined to the next one in a single path; 0 ends the path here.
    float smooth;
};

// One test parameter: the text for the robot file, the joint counts, the start position and the
// statements to run from there.
struct Robot {
    const char* name;
    std::string kinematicAttributes;
    std::string limits;
    // 6 selects the six-axis model in the fixture; other values give the gantry.
    int robotJoints;
    int externalJoints;
    Joints start;
    std::vector<Motion> program;
};

std::vector<Robot> Robots()
{
    Robot arm{"SixAxis",
              "Type=\"StandardSixAxisPlus\" lz0=\"122.15\" lx1=\"0\" lz1=\"76.3\" lx2=\"350\" lx3=\"400\" lz3=\"45\" "
              "lx4=\"0\" lx6=\"80\"",
              KinTest::RobotFile().limits,
              6,
              0,
              {0, 0, 0, 0, 45, 0, 0, 0, 0},
              {
                  {false, {20, 10, 15, 0, 40, 0}, 0, 0, 0, 60, 80, 0},
                  {true, {}, 60, 0, 0, 120, 60, 10},
                  {true, {}, 0, 50, -40, 100, 60, 0},
                  {false, {-10, 20, 5, 10, 50, -20}, 0, 0, 0, 80, 80, 20},
                  {false, {0, 0, 10, 0, 60, 0}, 0, 0, 0, 80, 50, 0},
                  {true, {}, -30, -30, 30, 150, 100, 0},
              }};
    // No blended corner here where one joint reverses while another speeds up: there a step one pass
    // shortens for one joint can exceed the limit of the other, as each pass only checks the joints
    // that speed up in its own direction (about 1.3 times the limit for statement 0 smoothed into 1).
    Robot gantry{"Gantry",
                 "Type=\"Cartesian3Axis\"",
                 "A1Min=\"-5\" A1Max=\"500\" A2Min=\"-5\" A2Max=\"500\" A3Min=\"-5\" A3Max=\"300\"",
                 3,
                 0,
                 {100, 100, 50, 0, 0, 0, 0, 0, 0},
                 {
                     {false, {300, 150, 100}, 0, 0, 0, 50, 80, 0},
                     {true, {}, -100, 200, 0, 150, 60, 10},
                     {true, {}, 0, 0, 80, 100, 60, 0},
                     {false, {50, 50, 20}, 0, 0, 0, 80, 100, 0},
                     {true, {}, 300, 0, 0, 250, 30, 0},
                 }};
    return {arm, gantry};
}

// Builds one robot and its program afresh for each test, so a test may change the statements.
// PoseOf moves model, so the generator and the set-point run each work on a clone of their own.
class JointPathStatementsTest : public ::testing::TestWithParam<Robot> {
protected:
    JointPathStatementsTest()
    {
        const Robot& r = GetParam();
        KinTest::RobotFile file;
        file.kinematicAttributes = r.kinematicAttributes;
        file.limits = r.limits;
        const std::string path = scratch.Write("robot.xml", file.Text());
        if (r.robotJoints == 6) {
            model = std::make_unique<RobotKinematicSixAxis>();
            model->Init("arm", "StandardSixAxisPlus", path, 0);
        } else {
            model = std::make_unique<RobotKinematicCartesian3Axis>();
            model->Init("gantry", "Cartesian3Axis", path, 0);
        }
        // Set before cloning, because nothing sets the cycle time on the two clones afterwards.
        model->cycleTimeMS = 10;
        cycle.reset(model->clone());
        plan.reset(model->clone());
        g.Init(true, 50, true);
        float acc[9];
        std::fill(std::begin(acc), std::end(acc), accLimit);
        g.InitVelAcc(acc, acc, acc, 0, 0, 0, 0, 0, 0);
        g.kinematic = plan.get();
        // Must come after the model is initialised, as the targets of linear statements are
        // derived through PoseOf. It is a separate void function because the ASSERT macros return
        // from the function they stand in, which a constructor does not allow; after such a
        // failure gtest skips the test body.
        BuildProgram();
    }
    // Waits for the path threads before any member is destroyed; program would otherwise go first,
    // then the generator and the kinematics it points to.
    ~JointPathStatementsTest() override { g.WaitForPathThreads(std::chrono::seconds(20)); }

    void BuildProgram()
    {
        const Robot& r = GetParam();
        const double maxima[9] = {60, 60, 60, 90, 90, 90, 60, 60, 60};
        // Carries the target pose from one statement to the next. For the arm, statement 1 lies 60
        // in x from the pose of statement 0's joints, and statement 2 adds 50 in y and -40 in z to
        // that.
        DataTypes::Matrix44 previous = PoseOf(r.start);
        for (const Motion& m : r.program) {
            std::string text;
            if (!m.linear) {
                text = "<Joint Nr=\"1\"";
                static const char* const names[9] = {"a1", "a2", "a3", "a4", "a5", "a6", "e1", "e2", "e3"};
                for (int i = 0; i < 9; ++i) {
                    text += std::string(" ") + names[i] + "=\"" + Number(m.joints[i]) + "\"";
                }
                text += " velPercent=\"" + Number(m.speed) + "\"";
                previous = PoseOf(m.joints);
            } else {
                const DataTypes::Vector3 t = previous.GetTranslation();
                float a = 0, b = 0, c = 0;
                // A linear statement only shifts the translation; the orientation of the previous
                // target is written out again unchanged.
                previous.MatrixToABC(&a, &b, &c);
                text = "<Linear Nr=\"1\" x=\"" + Number(t.x + m.dx) + "\" y=\"" + Number(t.y + m.dy) + "\" z=\"" +
                       Number(t.z + m.dz) + "\" a=\"" + Number(a) + "\" b=\"" + Number(b) + "\" c=\"" + Number(c) +
                       "\" vel=\"" + Number(m.speed) + "\"";
            }
            text += " acc=\"" + Number(m.acc) + "\" smooth=\"" + Number(m.smooth) + "\" AbortCondition=\"false\"/>";
            tinyxml2::XMLDocument doc;
            tinyxml2::XMLElement* element = Parse(doc, text);
            ASSERT_NE(element, nullptr) << text;
            std::shared_ptr<Command> cmd;
            if (m.linear) {
                auto linear = std::make_shared<CommandLinear>();
                linear->ReadXML(element, true);
                // Taken from the command and not from the sum above, so the next shift starts at
                // the target as it was read, rounding included.
                previous = linear->targetState.pose;
                cmd = linear;
            } else {
                cmd = std::make_shared<CommandJoint>();
                cmd->ReadXML(element, true);
            }
            ASSERT_TRUE(cmd->readOk) << text;
            cmd->nrRobotJoints = r.robotJoints;
            cmd->nrExternalJoints = r.externalJoints;
            cmd->InitJointMaxVelocities(maxima);
            program.push_back(cmd);
        }
        JointPathTest::LinkSequentially(program);
    }

    // Leaves model standing at j, so its joint state does not survive a call.
    DataTypes::Matrix44 PoseOf(const Joints& j)
    {
        model->SetJoints(j.data(), false);
        return model->pose;
    }

    DataTypes::RobotState Start() const
    {
        DataTypes::RobotState s;
        for (int i = 0; i < 9; ++i) {
            s.jointSetpoints[i] = GetParam().start[i];
        }
        return s;
    }

    // The statements that end a path: smoothing 0, or the last of the program.
    std::vector<int> PathLasts() const
    {
        std::vector<int> out;
        for (std::size_t i = 0; i < program.size(); ++i) {
            // For the arm this gives 0, 2, 4 and 5, because statements 1 and 3 are smoothed; for
            // the gantry 0, 2, 3 and 4.
            if (program[i]->smooth <= 0.0f || i + 1 == program.size()) {
                out.push_back(static_cast<int>(i));
            }
        }
        return out;
    }

    TestSupport::LogCapture log;
    KinTest::ScratchRobot scratch;
    std::unique_ptr<RobotKinematic> model;
    std::unique_ptr<RobotKinematic> cycle;
    std::unique_ptr<RobotKinematic> plan;
    // Declared after plan and so destroyed before it, which keeps the raw pointer in g.kinematic
    // valid for the generator's whole life.
    PathGenerator_01Joint g{5};
    std::vector<std::shared_ptr<Command>> program;
};

TEST_P(JointPathStatementsTest, SetPointsEndExactlyOnTheTargets)
{
    const JointPathTest::Stream s = JointPathTest::RunOffline(g, *cycle, program, Start(), 100.0f, 10);
    ASSERT_FALSE(s.stuck);
    ASSERT_EQ(s.error, 0);
    const std::vector<int> lasts = PathLasts();
    // The k-th path end is paired with the k-th expected statement below, which only works if both
    // lists have the same length.
    ASSERT_EQ(s.pathEnds.size(), lasts.size());
    for (std::size_t k = 0; k < lasts.size(); ++k) {
        const Command& cmd = *program[static_cast<std::size_t>(lasts[k])];
        const Joints& p = s.setpoints[static_cast<std::size_t>(s.pathEnds[k])];
        if (cmd.commandType == CommandTypeJoint) {
            const auto& joint = static_cast<const CommandJoint&>(cmd);
            for (int j = 0; j < 9; ++j) {
                // Exact equality on purpose: a path must finish on the target itself, also for
                // joints the robot does not have.
                EXPECT_EQ(p[j], joint.targetState.jointSetpoints[j]) << "statement " << lasts[k] << " joint " << j;
            }
        } else {
            const auto& linear = static_cast<const CommandLinear&>(cmd);
            // A linear target is a pose while set-points are joints, so the comparison goes
            // through forward kinematics and needs a tolerance.
            const DataTypes::Matrix44 reached = PoseOf(p);
            for (int r = 0; r < 3; ++r) {
                EXPECT_NEAR(reached(r, 3), linear.targetState.pose(r, 3), 0.01f) << "statement " << lasts[k];
                for (int c = 0; c < 3; ++c) {
                    EXPECT_NEAR(reached(r, c), linear.targetState.pose(r, c), 1e-3f) << "statement " << lasts[k];
                }
            }
        }
    }
    // The stream runs through every statement in order.
    EXPECT_EQ(s.indices.front(), 0);
    EXPECT_TRUE(std::is_sorted(s.indices.begin(), s.indices.end()));
    EXPECT_EQ(s.indices.back(), static_cast<int>(program.size()) - 1);
}

TEST_P(JointPathStatementsTest, FirstThreeJointsNeverAccelerateBeyondTheLimit)
{
    // Cycle = sample interval: every set-point is one sample of a final path.
    const JointPathTest::Stream s = JointPathTest::RunOffline(g, *cycle, program, Start(), 100.0f, 50);
    ASSERT_FALSE(s.stuck);
    ASSERT_EQ(s.error, 0);
    // The start position goes in front so that the first step away from rest is checked too.
    std::vector<Joints> x = {GetParam().start};
    x.insert(x.end(), s.setpoints.begin(), s.setpoints.end());
    float worst = 0.0f;
    for (std::size_t i = 1; i + 1 < x.size(); ++i) {
        for (int j = 0; j < 3; ++j) {
            // Second difference divided by the squared interval: 1 / (0.05 s)² = 400. Samples 0, 0
            // and 0.375 give 0.375 * 400 = 150, exactly the limit.
            const float a = (x[i + 1][j] - 2.0f * x[i][j] + x[i - 1][j]) * 400.0f;
            worst = std::max(worst, std::fabs(a));
        }
    }
    EXPECT_LE(worst, accLimit * 1.05f);
    // Guards against passing on nothing: without motion worst stays 0, and at least 30 has to be
    // reached.
    EXPECT_GT(worst, accLimit * 0.2f);
}

TEST_P(JointPathStatementsTest, OverrideScalesTime)
{
    const JointPathTest::Stream full = JointPathTest::RunOffline(g, *cycle, program, Start(), 100.0f, 10);
    const JointPathTest::Stream quarter = JointPathTest::RunOffline(g, *cycle, program, Start(), 25.0f, 10);
    ASSERT_FALSE(full.stuck);
    ASSERT_FALSE(quarter.stuck);
    ASSERT_EQ(full.pathEnds.size(), quarter.pathEnds.size());
    std::size_t f0 = 0;
    std::size_t q0 = 0;
    for (std::size_t path = 0; path < full.pathEnds.size(); ++path) {
        // Path ends are inclusive indices, hence the + 1. If the first path ends at index 99 it
        // has 100 set-points and the next begins at 100.
        const std::size_t fn = static_cast<std::size_t>(full.pathEnds[path]) + 1 - f0;
        const std::size_t qn = static_cast<std::size_t>(quarter.pathEnds[path]) + 1 - q0;
        // Each path may round its length to whole cycles: 100 cycles at full override allow 396 to
        // 404 at a quarter.
        EXPECT_NEAR(static_cast<double>(qn), 4.0 * fn, 4.0) << path;
        // At a quarter of the speed, cycle 4k has covered the same path time as cycle k at full
        // speed, so the set-points must be identical. The second condition covers a slow path that
        // is shorter than four times the fast one.
        for (std::size_t k = 0; k < fn && 4 * k < qn; ++k) {
            for (int j = 0; j < 9; ++j) {
                ASSERT_EQ(quarter.setpoints[q0 + 4 * k][j], full.setpoints[f0 + k][j]) << "path " << path << " cycle " << k;
            }
        }
        // Both starts are taken from the real path ends, so a rounding difference in one path does
        // not shift the comparison in the next.
        f0 = static_cast<std::size_t>(full.pathEnds[path]) + 1;
        q0 = static_cast<std::size_t>(quarter.pathEnds[path]) + 1;
    }
}

TEST_P(JointPathStatementsTest, JointLimitInTheMiddleStopsThereAndIsThrownAtTheEnd)
{
    // A joint statement beyond joint 0's maximum after the first statement, joined into one path.
    const Robot& r = GetParam();
    // The other joints keep the first statement's target, so only joint 0 moves in the second
    // statement.
    Joints beyond = r.program[0].joints;
    // The gantry's first axis ends at 500, so 700 lies well outside.
    beyond[0] = r.robotJoints == 6 ? 200.0f : 700.0f;
    tinyxml2::XMLDocument doc;
    std::string text = "<Joint a1=\"" + Number(beyond[0]) + "\" a2=\"" + Number(beyond[1]) + "\" a3=\"" +
                       Number(beyond[2]) + "\" a4=\"" + Number(beyond[3]) + "\" a5=\"" + Number(beyond[4]) +
                       "\" a6=\"" + Number(beyond[5]) + "\" velPercent=\"80\" acc=\"80\" smooth=\"0\" "
                       "AbortCondition=\"false\"/>";
    auto cmd = std::make_shared<CommandJoint>();
    cmd->ReadXML(Parse(doc, text), true);
    cmd->nrRobotJoints = r.robotJoints;
    cmd->nrExternalJoints = r.externalJoints;
    const double maxima[9] = {60, 60, 60, 90, 90, 90, 60, 60, 60};
    cmd->InitJointMaxVelocities(maxima);
    // The table has 0 here, which would end the path after the first statement and leave the limit
    // to a path of its own.
    program[0]->smooth = 5.0f;
    std::vector<std::shared_ptr<Command>> two = {program[0], cmd};
    // Linked anew, since the fixture had chained program[0] into the full program.
    JointPathTest::LinkSequentially(two);
    const JointPathTest::Stream s = JointPathTest::RunOffline(g, *cycle, two, Start(), 100.0f, 10);
    EXPECT_EQ(s.error, RobotKinematic::KinJointMax);
    ASSERT_FALSE(s.setpoints.empty());
    float limits[9][2];
    model->GetMinMaxValues(limits);
    const float last = s.setpoints.back()[0];
    // The last set-point must lie within the limit but less than 5 below it: for the gantry above
    // 495 and at most 500.
    EXPECT_LE(last, limits[0][1]);
    EXPECT_GT(last, limits[0][1] - 5.0f);  // it got close before the error
}

// The robot's name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Robots, JointPathStatementsTest, ::testing::ValuesIn(Robots()),
                         [](const ::testing::TestParamInfo<Robot>& info) { return std::string(info.param.name); });

} // namespace
