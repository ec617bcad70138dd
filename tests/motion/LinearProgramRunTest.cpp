// Robot program files run offline through the interpreter and the linear path generator, on the
// six-axis arm and on a gantry: targets, straight lines, path speed, program offsets under both
// generators, kinematic errors met while driving, and the velocity cap without a Cartesian maximum.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "motion/PathGenerator_01Joint.h"
#include "motion/PathGenerator_02Linear.h"
#include "support/LogCapture.h"
#include "support/OfflineRunner.h"
#include "tests/kinematics/RobotFileBuilder.h"
#include "tests/motion/ProgramCellKit.h"

namespace {

using DataTypes::Matrix44;
using DataTypes::Vector3;
using ProgramCellKit::jointMaxima;
using ProgramCellKit::Joints;
using TestSupport::EventsOfType;
using TestSupport::OfflineRunner;

constexpr int lookAhead = 5;
// Corner distance in mm at 100 percent smoothing; a statement with smooth 50 gets 20 * 50 / 100 =
// 10 mm, which the line check below uses as the corner's reach.
constexpr float smoothDistCart = 20.0f;

// A motion statement: a joint target, or a linear move by a shift of the previous target's
// translation, keeping its orientation.
struct Motion {
    // Write reads joints when this is false and shift when it is true.
    bool linear;
    Joints joints;
    Vector3 shift;
    float speed;  // velPercent or mm/s
    float smooth;
};

struct Robot {
    const char* name;
    const char* type;
    std::string kinematicAttributes;
    std::string limits;
    Joints start;
    std::vector<Motion> program;
    Motion unreachable;       // a linear move the kinematic refuses part-way
    const char* errorText;    // its code's name in the error event
};
void PrintTo(const Robot& r, std::ostream* os) { *os << r.name; }

// Both programs need a joint statement at index 0 and at index 4, with another statement behind
// the latter, because the tests address them by position. The arm's unreachable shift of 1500 mm
// is far longer than lx2, lx3 and lx6 together, 350 + 400 + 80 = 830 mm.
std::vector<Robot> Robots()
{
    // Corners blended (smooth > 0) within each Cartesian chain; every chain ends at rest.
    Robot arm{"SixAxis",
              "StandardSixAxisPlus",
              "Type=\"StandardSixAxisPlus\" lz0=\"122.15\" lx1=\"0\" lz1=\"76.3\" lx2=\"350\" lx3=\"400\" lz3=\"45\" "
              "lx4=\"0\" lx6=\"80\"",
              KinTest::RobotFile().limits,
              {0, 0, 0, 0, 45, 0, 0, 0, 0},
              {
                  {false, {20, 10, 15, 0, 40, 0}, {}, 60, 0},
                  {true, {}, {60, 0, 0}, 120, 50},
                  {true, {}, {0, 50, 0}, 100, 50},
                  {true, {}, {0, 0, -40}, 150, 0},
                  {false, {-10, 20, 5, 10, 50, -20}, {}, 80, 0},
                  {true, {}, {-30, -30, 30}, 150, 0},
              },
              {true, {}, {1500, 0, 0}, 150, 0},
              "Out of Reach"};
    Robot gantry{"Gantry",
                 "Cartesian3Axis",
                 "Type=\"Cartesian3Axis\"",
                 "A1Min=\"-5\" A1Max=\"500\" A2Min=\"-5\" A2Max=\"500\" A3Min=\"-5\" A3Max=\"300\"",
                 {100, 100, 50, 0, 0, 0, 0, 0, 0},
                 {
                     {false, {300, 150, 100}, {}, 50, 0},
                     {true, {}, {-100, 100, 0}, 150, 50},
                     {true, {}, {0, 0, 80}, 100, 60},
                     {true, {}, {80, 0, 0}, 200, 0},
                     {false, {50, 50, 20}, {}, 80, 0},
                     {true, {}, {300, 0, 0}, 250, 0},
                 },
                 {true, {}, {600, 0, 0}, 150, 0},
                 "Joint Max"};
    return {arm, gantry};
}

// Where a statement stands in the program and what it must reach.
struct Placed {
    Motion motion;
    Matrix44 from;  // the previous target's pose
    Matrix44 pose;  // its target pose
    Joints joints;  // joint target of a joint statement
};

enum class Generator { Joint, Linear };

class Cell : public ProgramCellKit::ProgramCell {
public:
    // Both kinds get the same joint and Cartesian limits, so their runs can be compared. The
    // generator is set up completely before Attach takes it over; g must not be used after that.
    Cell(const Robot& r, Generator kind) : ProgramCell(r.type, r.kinematicAttributes, r.limits), robot(r)
    {
        float vel[9];
        float acc[9];
        float accInc[9];
        std::copy(std::begin(jointMaxima), std::end(jointMaxima), vel);
        std::fill(std::begin(acc), std::end(acc), 150.0f);
        std::fill(std::begin(accInc), std::end(accInc), 600.0f);
        std::unique_ptr<PathGenerator> g;
        if (kind == Generator::Linear) {
            g = std::make_unique<PathGenerator_02Linear>(smoothDistCart, 10.0f, lookAhead);
        } else {
            g = std::make_unique<PathGenerator_01Joint>(lookAhead);
        }
        g->Init(true, 50, true);
        g->InitVelAcc(vel, acc, accInc, 300, 1000, 3000, 90, 500, 2000);
        Attach(std::move(g), r.start);
    }

    // Writes "main.xml" and returns the statements in program order.
    std::vector<Placed> Write(const std::vector<Motion>& motions)
    {
        std::string body;
        std::vector<Placed> placed;
        // Each linear target builds on the target before it, not on a driven position. On the arm
        // the shifts (60, 0, 0), (0, 50, 0) and (0, 0, -40) put the target of statement 3 at (60,
        // 50, -40) from that of statement 0.
        Matrix44 previous = PoseOf(robot.start);
        for (std::size_t i = 0; i < motions.size(); ++i) {
            const Motion& m = motions[i];
            // The pose starts as a copy of the previous target, so a linear statement replaces the
            // translation only and keeps the orientation.
            Placed p{m, previous, previous, {}};
            // Numbers in the program file count from 1, while the tests and the command index of
            // the samples count from 0.
            const int nr = static_cast<int>(i) + 1;
            if (m.linear) {
                const Vector3 t = previous.GetTranslation() + m.shift;
                body += ProgramCellKit::LinearStatement(nr, t, previous, m.speed);
                p.pose.SetTranslation(t);
            } else {
                body += ProgramCellKit::JointStatement(nr, m.joints, m.speed);
                p.joints = m.joints;
                p.pose = PoseOf(m.joints);
            }
            body += ProgramCellKit::StatementEnd("80", m.smooth) + "\n";
            previous = p.pose;
            placed.push_back(p);
        }
        root.Write("Data/Programs/main.xml", ProgramCellKit::ProgramFile(robot.type, body));
        return placed;
    }

    using ProgramCell::PoseOf;
    // Declaring this overload alone would hide the base class's PoseOf, hence the using
    // declaration above it.
    Matrix44 PoseOf(const OfflineRunner::Sample& s)
    {
        Joints j{};
        std::copy(s.joints, s.joints + 9, j.begin());
        return PoseOf(j);
    }

    Robot robot;
};

// Distance of p from the line through a and b.
double FromLine(const Vector3& p, const Vector3& a, const Vector3& b)
{
    // The points a and b must differ, or there is no direction to normalise.
    const Vector3 d = (b - a).Normalized();
    const Vector3 r = p - a;
    // Removes the part of r along the line and measures what is left: for a line along x through
    // the origin and p = (4, 3, 0) the dot product is 4 and the distance 3. The line has no ends
    // here, so overshooting b does not show.
    return (r - d * Vector3::Dot(r, d)).Length();
}

// The sample of the cycle in which the program left position index: the last set-point of its
// motion (the program already stands on the next statement then).
std::size_t LeftAt(const std::vector<OfflineRunner::Sample>& samples, int index)
{
    // The size stands for not found. Commands 0, 0, 1, 1 give 2 for index 0; index 1 gives 4, the
    // size, since the samples end before the program leaves it. Callers must compare with the size
    // before using the result as an index.
    std::size_t last = samples.size();
    for (std::size_t k = 0; k < samples.size(); ++k) {
        if (samples[k].command == index) {
            last = k;
        }
    }
    return last + 1 < samples.size() ? last + 1 : samples.size();
}

class LinearProgramRunTest : public ::testing::TestWithParam<Robot> {
protected:
    TestSupport::LogCapture log;
};

TEST_P(LinearProgramRunTest, TargetsAreReachedOnStraightLinesWithinTheProgrammedSpeed)
{
    Cell cell(GetParam(), Generator::Linear);
    const std::vector<Placed> placed = cell.Write(GetParam().program);
    OfflineRunner& runner = *cell.runner;
    ASSERT_TRUE(runner.Load("main.xml")) << ::testing::PrintToString(log.Texts());
    ASSERT_EQ(runner.Run(), OfflineRunner::End::Finished);
    ASSERT_TRUE(EventsOfType(runner.events, KVTEventExecError).empty()) << ::testing::PrintToString(log.Texts());
    ASSERT_FALSE(runner.events.empty());
    EXPECT_EQ(runner.events.back().type, KVTEventExecEnd);
    const std::vector<OfflineRunner::Sample>& s = runner.samples;

    for (std::size_t i = 0; i < placed.size(); ++i) {
        const Placed& p = placed[i];
        const int index = static_cast<int>(i);
        SCOPED_TRACE("statement " + std::to_string(i));
        const std::size_t last = LeftAt(s, index);
        // LeftAt finds no sample behind the last statement, so its end is taken from the final
        // sample instead.
        const bool final = i + 1 == placed.size();
        if (final) {
            ASSERT_FALSE(s.empty());
        } else {
            ASSERT_LT(last, s.size()) << "the program passed the statement";
        }
        const OfflineRunner::Sample& end = final ? s.back() : s[last];

        // A chain ends at rest on its last statement's target, exactly.
        if (p.motion.smooth == 0.0f) {
            // Joint targets are set-points themselves and must match exactly. A linear target is
            // known only as a pose, so the joints reached go through the forward kinematics and
            // get a tolerance. Statements with smoothing are left out because the path may turn
            // off before their target.
            if (!p.motion.linear) {
                for (int j = 0; j < 9; ++j) {
                    EXPECT_EQ(end.joints[j], p.joints[static_cast<std::size_t>(j)]) << "joint " << j;
                }
            } else {
                const Matrix44 reached = cell.PoseOf(end);
                for (int r = 0; r < 3; ++r) {
                    EXPECT_NEAR(reached(r, 3), p.pose(r, 3), 0.01f);
                    for (int c = 0; c < 3; ++c) {
                        EXPECT_NEAR(reached(r, c), p.pose(r, c), 1e-3f);
                    }
                }
            }
        }
        if (!p.motion.linear) {
            continue;
        }
        // The blend into this statement carries its position; outside the corner's reach the tool
        // point is on the line, and nowhere faster than the statements it joins.
        const bool blendedIn = i > 0 && placed[i - 1].motion.linear && placed[i - 1].motion.smooth > 0.0f;
        const float cut = blendedIn ? smoothDistCart * placed[i - 1].motion.smooth / 100.0f : 0.0f;
        // On the arm, statement 2 is programmed at 100 mm/s but blended out of one at 120, so 120
        // is allowed.
        const float allowed = std::max(p.motion.speed, blendedIn ? placed[i - 1].motion.speed : 0.0f);
        const Vector3 a = p.from.GetTranslation();
        const Vector3 b = p.pose.GetTranslation();
        double worstLine = 0.0;
        double fastest = 0.0;
        int onLine = 0;
        for (std::size_t k = 1; k < s.size(); ++k) {
            if (s[k].command != index) {
                continue;
            }
            const Vector3 here = cell.PoseOf(s[k]).GetTranslation();
            if ((here - a).Length() > cut + 0.5f) {
                worstLine = std::max(worstLine, FromLine(here, a, b));
                ++onLine;
            }
            // The step counts only if the sample before it lies on this statement or the preceding
            // one, so it belongs to this motion or to the transition into it.
            if (s[k - 1].command == index || s[k - 1].command == index - 1) {
                const Vector3 before = cell.PoseOf(s[k - 1]).GetTranslation();
                // Distance per cycle becomes mm/s: 1.5 mm in a 10 ms cycle is 150.
                fastest = std::max(fastest, static_cast<double>((here - before).Length()) * 1000.0 / runner.cycleMs);
            }
        }
        // worstLine and fastest start at 0, so without this count the upper bounds would also pass
        // when no sample was looked at.
        EXPECT_GT(onLine, 10);
        EXPECT_LE(worstLine, 0.1);
        EXPECT_LE(fastest, allowed * 1.02 + 0.5);
        EXPECT_GT(fastest, allowed * 0.3) << "the line is actually driven";
    }
}

TEST_P(LinearProgramRunTest, BothGeneratorsApplyTheProgramOffsetsAlike)
{
    const float offsets[15] = {3, -4, 5, 2, 1, -2, 0, 0, 0, 10, -15, 20, 0, 0, 0};
    Joints ends[2];
    const Generator kinds[2] = {Generator::Joint, Generator::Linear};
    for (int r = 0; r < 2; ++r) {
        Cell cell(GetParam(), kinds[r]);
        cell.Write(GetParam().program);
        cell.runner->Ipo().OffsetSet(offsets);
        ASSERT_TRUE(cell.runner->Load("main.xml"));
        ASSERT_EQ(cell.runner->Run(), OfflineRunner::End::Finished);
        ASSERT_TRUE(EventsOfType(cell.runner->events, KVTEventExecError).empty())
            << ::testing::PrintToString(log.Texts());
        // Where the joint statement 4 and the last linear statement ended.
        const std::vector<OfflineRunner::Sample>& s = cell.runner->samples;
        std::copy(s.back().joints, s.back().joints + 9, ends[r].begin());
        // Index 4 is the second joint statement of both programs. On the arm its first joint has
        // to end at -10 + 3 = -7.
        const std::size_t joint4 = LeftAt(s, 4);
        ASSERT_LT(joint4, s.size());
        for (int j = 0; j < 6; ++j) {
            EXPECT_FLOAT_EQ(s[joint4].joints[j],
                            GetParam().program[4].joints[static_cast<std::size_t>(j)] + offsets[j])
                << "joint " << j;
        }
    }
    // The two runs are compared by the pose their final joints give, not joint by joint. These
    // cells serve only for their kinematic, and both are of the same kind so that it adds no
    // difference.
    const Matrix44 joint = Cell(GetParam(), Generator::Joint).PoseOf(ends[0]);
    const Matrix44 linear = Cell(GetParam(), Generator::Joint).PoseOf(ends[1]);
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(linear(r, 3), joint(r, 3), 0.01f);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(linear(r, c), joint(r, c), 1e-3f);
        }
    }
}

TEST_P(LinearProgramRunTest, AKinematicErrorMetWhileDrivingStopsTheProgramWithItsCode)
{
    Cell cell(GetParam(), Generator::Linear);
    // The joint statement brings the robot to a defined start; the refused line is then position
    // 1, the number expected in the message.
    const std::vector<Placed> placed = cell.Write({GetParam().program[0], GetParam().unreachable});
    OfflineRunner& runner = *cell.runner;
    ASSERT_TRUE(runner.Load("main.xml"));
    // A program stopped by an error also ends as Finished here, so the error has to be proved by
    // the event, the run state and the call count.
    EXPECT_EQ(runner.Run(), OfflineRunner::End::Finished);
    const auto errors = EventsOfType(runner.events, KVTEventExecError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, std::string("PathGen Error in command 1: ") + GetParam().errorText);
    EXPECT_EQ(runner.Ipo().GetRunState(), IPO::RunStateStopped);
    EXPECT_EQ(runner.errorCalls, 1);
    // The robot went along the line until the kinematic refused.
    const Vector3 from = placed[1].from.GetTranslation();
    const Vector3 to = cell.PoseOf(runner.samples.back()).GetTranslation();
    // The shift is along x alone, so y and z must hold while x has gained more than 50 mm. That
    // gain shows the error arose in motion and not before the line began.
    EXPECT_GT(to.x - from.x, 50.0f);
    EXPECT_NEAR(to.y, from.y, 0.1f);
    EXPECT_NEAR(to.z, from.z, 0.1f);
}

TEST_P(LinearProgramRunTest, AVelocityCapWithoutACartesianMaximumHoldsThePath)
{
    Cell cell(GetParam(), Generator::Linear);
    cell.Write({GetParam().program[0]});
    OfflineRunner& runner = *cell.runner;
    ASSERT_TRUE(runner.Load("main.xml"));
    // With a maximum of 0 and a limit of 50 the robot is expected to stand still, so the run needs
    // a bound of 30 cycles to return.
    runner.Ipo().cartesianMaxVelocity = 0.0;
    runner.Ipo().SetVelocityLimit(50.0);
    EXPECT_EQ(runner.Run(30), OfflineRunner::End::CycleLimit);
    for (int j = 0; j < 9; ++j) {
        EXPECT_EQ(runner.samples.back().joints[j], GetParam().start[static_cast<std::size_t>(j)]);
    }
    runner.Ipo().VelocityLimitDisable();
    // There is no second Load: the same run goes on from where it was held and must still reach
    // the target.
    EXPECT_EQ(runner.Run(), OfflineRunner::End::Finished);
    EXPECT_EQ(runner.samples.back().joints[0], GetParam().program[0].joints[0]);
}

INSTANTIATE_TEST_SUITE_P(Robots, LinearProgramRunTest, ::testing::ValuesIn(Robots()),
                         [](const ::testing::TestParamInfo<Robot>& info) { return std::string(info.param.name); });

} // namespace
