// Robot program files run offline through the interpreter and the joint path generator, on the
// six-axis arm and on a gantry: set-point streams, acceleration limit, override, repeat mode,
// sub-programs and kinematic errors found while planning.
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "motion/PathGenerator_01Joint.h"
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "support/LogCapture.h"
#include "support/OfflineRunner.h"
#include "support/TestKinematic.h"
#include "tests/kinematics/RobotFileBuilder.h"
#include "tests/motion/ProgramCellKit.h"

namespace {

using ProgramCellKit::Joints;
using TestSupport::EventsOfType;
using TestSupport::OfflineRunner;

constexpr float accLimit = 150.0f;
constexpr int lookAhead = 5;

// One motion statement of a test program: a joint target, or a linear move by a shift of the
// previous target's translation, keeping its orientation.
struct Motion {
    bool linear;
    Joints joints;
    float dx, dy, dz;
    float speed;  // velPercent or mm/s
    float acc;
    float smooth;
};

// A kinematic error the generator meets while planning the second statement of a path.
struct PlanError {
    const char* name;
    Motion second;
    const char* text;  // the code's name in the error event
};

struct Robot {
    const char* name;
    const char* type;
    std::string kinematicAttributes;
    std::string limits;
    Joints start;
    std::vector<Motion> program;
    std::vector<PlanError> planErrors;
};

std::vector<Robot> Robots()
{
    Robot arm{"SixAxis",
              "StandardSixAxisPlus",
              "Type=\"StandardSixAxisPlus\" lz0=\"122.15\" lx1=\"0\" lz1=\"76.3\" lx2=\"350\" lx3=\"400\" lz3=\"45\" "
              "lx4=\"0\" lx6=\"80\"",
              KinTest::RobotFile().limits,
              {0, 0, 0, 0, 45, 0, 0, 0, 0},
              {
                  {false, {20, 10, 15, 0, 40, 0}, 0, 0, 0, 60, 80, 0},
                  {true, {}, 60, 0, 0, 120, 60, 10},
                  {true, {}, 0, 50, -40, 100, 60, 0},
                  {false, {-10, 20, 5, 10, 50, -20}, 0, 0, 0, 80, 80, 20},
                  {false, {0, 0, 10, 0, 60, 0}, 0, 0, 0, 80, 50, 0},
                  {true, {}, -30, -30, 30, 150, 100, 0},
              },
              {
                  {"JointBeyondMaximum", {false, {200, 10, 15, 0, 40, 0}, 0, 0, 0, 80, 80, 0}, "Joint Max"},
                  {"LinearOutOfReach", {true, {}, 1500, 0, 0, 150, 80, 0}, "Out of Reach"},
              }};
    Robot gantry{"Gantry",
                 "Cartesian3Axis",
                 "Type=\"Cartesian3Axis\"",
                 "A1Min=\"-5\" A1Max=\"500\" A2Min=\"-5\" A2Max=\"500\" A3Min=\"-5\" A3Max=\"300\"",
                 {100, 100, 50, 0, 0, 0, 0, 0, 0},
                 {
                     {false, {300, 150, 100}, 0, 0, 0, 50, 80, 0},
                     {true, {}, -100, 200, 0, 150, 60, 10},
                     {true, {}, 0, 0, 80, 100, 60, 0},
                     {false, {50, 50, 20}, 0, 0, 0, 80, 100, 0},
                     {true, {}, 300, 0, 0, 250, 30, 0},
                 },
                 {
                     {"JointBeyondMaximum", {false, {700, 150, 100}, 0, 0, 0, 80, 80, 0}, "Joint Max"},
                     {"LinearOutOfReach", {true, {}, 600, 0, 0, 150, 80, 0}, "Joint Max"},
                 }};
    return {arm, gantry};
}

// Where a motion statement stands once written, and what it must reach.
struct Placed {
    int program;  // 0 main, 1 the sub-program
    int index;
    bool linear;
    Joints joints;
    DataTypes::Matrix44 pose;
    float smooth;
};
using Path = std::vector<Placed>;

// A robot with its kinematics, a joint path generator and the offline runner on a scratch data root.
class Cell : public ProgramCellKit::ProgramCell {
public:
    explicit Cell(const Robot& r) : ProgramCell(r.type, r.kinematicAttributes, r.limits), robot(r)
    {
        auto g = std::make_unique<PathGenerator_01Joint>(lookAhead);
        g->Init(true, 50, true);
        float acc[9];
        std::fill(std::begin(acc), std::end(acc), accLimit);
        g->InitVelAcc(acc, acc, acc, 0, 0, 0, 0, 0, 0);
        Attach(std::move(g), r.start);
    }

    // Writes the motions as "main.xml"; those from subFrom to before subTo go to "sub.xml", called
    // by a Sub statement in their place. Returns the paths the interpreter must plan, in order.
    std::vector<Path> Write(const std::vector<Motion>& motions, int subFrom = -1, int subTo = -1)
    {
        std::string main;
        std::string sub;
        std::vector<Placed> placed;
        int mainIndex = 0;
        int subIndex = 0;
        DataTypes::Matrix44 previous = PoseOf(robot.start);
        for (int m = 0; m < static_cast<int>(motions.size()); ++m) {
            const bool inSub = m >= subFrom && m < subTo;
            if (m == subFrom) {
                main += "<Sub Nr=\"" + std::to_string(mainIndex + 1) + "\" File=\"sub.xml\"/>\n";
                ++mainIndex;
            }
            const Motion& motion = motions[static_cast<std::size_t>(m)];
            Placed p{inSub ? 1 : 0, inSub ? subIndex++ : mainIndex++, motion.linear, {}, {}, motion.smooth};
            const std::string element = Element(motion, previous, p.index + 1);
            tinyxml2::XMLDocument doc;
            EXPECT_EQ(doc.Parse(element.c_str()), tinyxml2::XML_SUCCESS) << element;
            if (motion.linear) {
                CommandLinear read;
                read.ReadXML(doc.RootElement(), true);
                p.pose = read.targetState.pose;
            } else {
                CommandJoint read;
                read.ReadXML(doc.RootElement(), true);
                std::copy(read.targetState.jointSetpoints, read.targetState.jointSetpoints + 9, p.joints.begin());
                p.pose = PoseOf(p.joints);
            }
            previous = p.pose;
            (inSub ? sub : main) += element + "\n";
            placed.push_back(p);
        }
        root.Write("Data/Programs/main.xml", ProgramCellKit::ProgramFile(robot.type, main));
        if (!sub.empty()) {
            root.Write("Data/Programs/sub.xml", ProgramCellKit::ProgramFile(robot.type, sub));
        }

        // One path per motion statement and the following ones of the same program, joined while
        // each asks for smoothing, within the look-ahead.
        std::vector<Path> paths;
        for (std::size_t i = 0; i < placed.size(); ++i) {
            const bool joins = i > 0 && !paths.back().empty() && paths.back().back().smooth > 0.0f &&
                               placed[i - 1].program == placed[i].program &&
                               placed[i - 1].index + 1 == placed[i].index &&
                               static_cast<int>(paths.back().size()) < lookAhead;
            if (!joins) {
                paths.emplace_back();
            }
            paths.back().push_back(placed[i]);
        }
        return paths;
    }

    Robot robot;

private:
    static std::string Element(const Motion& m, const DataTypes::Matrix44& previous, int nr)
    {
        const std::string text =
            m.linear ? ProgramCellKit::LinearStatement(
                           nr, previous.GetTranslation() + DataTypes::Vector3(m.dx, m.dy, m.dz), previous, m.speed)
                     : ProgramCellKit::JointStatement(nr, m.joints, m.speed);
        return text + ProgramCellKit::StatementEnd(ProgramCellKit::Number(m.acc), m.smooth);
    }
};

bool InPath(const OfflineRunner::Sample& s, const Path& path)
{
    return std::any_of(path.begin(), path.end(),
                       [&s](const Placed& p) { return s.program == p.program && s.command == p.index; });
}

// For each path, the sample that holds its last set-point: the cycle in which the program
// position leaves the path. Stops early when a path is never reached or never left.
std::vector<std::size_t> PathEnds(const std::vector<OfflineRunner::Sample>& samples, const std::vector<Path>& paths,
                                  std::size_t from = 0)
{
    std::vector<std::size_t> ends;
    std::size_t i = from;
    for (const Path& path : paths) {
        while (i < samples.size() && !InPath(samples[i], path)) {
            ++i;
        }
        while (i < samples.size() && InPath(samples[i], path)) {
            ++i;
        }
        if (i >= samples.size()) {
            break;
        }
        ends.push_back(i);
        ++i;
    }
    return ends;
}

Joints JointsOf(const OfflineRunner::Sample& s)
{
    Joints j{};
    std::copy(s.joints, s.joints + 9, j.begin());
    return j;
}

std::string RobotName(const Robot& r) { return r.name; }
void PrintTo(const Robot& r, std::ostream* os) { *os << r.name; }

// ---------------------------------------------------------------------------------------------
// The whole program, in the main file or with part of it in a sub-program.

struct Layout {
    const char* name;
    int subFrom;  // first motion placed in the sub-program, -1 none
    int subTo;
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class ProgramRunTest : public ::testing::TestWithParam<std::tuple<Robot, Layout>> {
protected:
    TestSupport::LogCapture log;
};

TEST_P(ProgramRunTest, SetPointsEndExactlyOnTheTargetsInProgramOrder)
{
    const Robot& robot = std::get<0>(GetParam());
    const Layout& layout = std::get<1>(GetParam());
    Cell cell(robot);
    const std::vector<Path> paths = cell.Write(robot.program, layout.subFrom, layout.subTo);
    OfflineRunner& runner = *cell.runner;
    ASSERT_TRUE(runner.Load("main.xml")) << ::testing::PrintToString(log.Texts());
    ASSERT_EQ(runner.Run(), OfflineRunner::End::Finished);

    const std::vector<std::size_t> ends = PathEnds(runner.samples, paths);
    ASSERT_EQ(ends.size(), paths.size()) << "the stream runs through every path in order";
    for (std::size_t k = 0; k < paths.size(); ++k) {
        const Placed& last = paths[k].back();
        const Joints p = JointsOf(runner.samples[ends[k]]);
        SCOPED_TRACE("program " + std::to_string(last.program) + " statement " + std::to_string(last.index));
        if (!last.linear) {
            for (int j = 0; j < 9; ++j) {
                EXPECT_EQ(p[static_cast<std::size_t>(j)], last.joints[static_cast<std::size_t>(j)]) << "joint " << j;
            }
        } else {
            const DataTypes::Matrix44 reached = cell.PoseOf(p);
            for (int r = 0; r < 3; ++r) {
                EXPECT_NEAR(reached(r, 3), last.pose(r, 3), 0.01f);
                for (int c = 0; c < 3; ++c) {
                    EXPECT_NEAR(reached(r, c), last.pose(r, c), 1e-3f);
                }
            }
        }
    }
    EXPECT_TRUE(EventsOfType(runner.events, KVTEventExecError).empty());
    ASSERT_FALSE(runner.events.empty());
    EXPECT_EQ(runner.events.back().type, KVTEventExecEnd);
    EXPECT_EQ(runner.events.back().text, "PLAN");
    if (layout.subFrom >= 0) {
        // Called from main statement subFrom, back to the statement after it.
        EXPECT_EQ(log.Count("IPO - changing to program 1, from 0, " + std::to_string(layout.subFrom + 1)), 1);
        EXPECT_EQ(runner.samples[ends.back()].program, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramRunTest,
                         ::testing::Combine(::testing::ValuesIn(Robots()),
                                            ::testing::Values(Layout{"MainOnly", -1, -1}, Layout{"InSub", 1, 3})),
                         [](const ::testing::TestParamInfo<std::tuple<Robot, Layout>>& info) {
                             return RobotName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------------------------
// The main program alone: acceleration, override, repeat mode, planning errors.

class ProgramStreamTest : public ::testing::TestWithParam<Robot> {
protected:
    TestSupport::LogCapture log;
};

TEST_P(ProgramStreamTest, FirstThreeJointsNeverAccelerateBeyondTheLimit)
{
    Cell cell(GetParam());
    cell.Write(GetParam().program);
    OfflineRunner& runner = *cell.runner;
    // Cycle = sample interval: every set-point is one sample of a final path; the first cycle
    // holds the start while the first path is planned.
    runner.cycleMs = 50;
    ASSERT_TRUE(runner.Load("main.xml"));
    ASSERT_EQ(runner.Run(), OfflineRunner::End::Finished);
    ASSERT_TRUE(EventsOfType(runner.events, KVTEventExecError).empty());
    const std::vector<OfflineRunner::Sample>& x = runner.samples;
    ASSERT_EQ(JointsOf(x.front()), GetParam().start);
    float worst = 0.0f;
    for (std::size_t i = 1; i + 1 < x.size(); ++i) {
        for (int j = 0; j < 3; ++j) {
            const float a = (x[i + 1].joints[j] - 2.0f * x[i].joints[j] + x[i - 1].joints[j]) * 400.0f;
            worst = std::max(worst, std::fabs(a));
        }
    }
    EXPECT_LE(worst, accLimit * 1.01f);
    EXPECT_GT(worst, accLimit * 0.2f);  // the limit is actually reached
}

TEST_P(ProgramStreamTest, OverrideScalesTime)
{
    // Per path, cycle 4k at 25 % is cycle k at 100 %: the path time advances by a quarter.
    std::vector<OfflineRunner::Sample> runs[2];
    std::vector<std::size_t> ends[2];
    const float overrides[2] = {100.0f, 25.0f};
    for (int r = 0; r < 2; ++r) {
        Cell cell(GetParam());
        const std::vector<Path> paths = cell.Write(GetParam().program);
        cell.runner->overridePercent = overrides[r];
        ASSERT_TRUE(cell.runner->Load("main.xml"));
        ASSERT_EQ(cell.runner->Run(), OfflineRunner::End::Finished);
        runs[r] = cell.runner->samples;
        ends[r] = PathEnds(runs[r], paths);
        ASSERT_EQ(ends[r].size(), paths.size());
    }
    const auto& full = runs[0];
    const auto& quarter = runs[1];
    // The first cycle plans; the first path is stepped from the second on.
    std::size_t f0 = 1;
    std::size_t q0 = 1;
    for (std::size_t path = 0; path < ends[0].size(); ++path) {
        const std::size_t fn = ends[0][path] + 1 - f0;
        const std::size_t qn = ends[1][path] + 1 - q0;
        EXPECT_NEAR(static_cast<double>(qn), 4.0 * fn, 4.0) << path;
        for (std::size_t k = 0; k < fn && 4 * k < qn; ++k) {
            for (int j = 0; j < 9; ++j) {
                ASSERT_EQ(quarter[q0 + 4 * k].joints[j], full[f0 + k].joints[j])
                    << "path " << path << " cycle " << k << " joint " << j;
            }
        }
        f0 = ends[0][path] + 1;
        q0 = ends[1][path] + 1;
    }
}

TEST_P(ProgramStreamTest, RepeatModeRunsTheProgramAgainFromTheStart)
{
    // The program closes on the start, so the second pass repeats the first one set-point by set-point.
    std::vector<Motion> closed = GetParam().program;
    closed.push_back({false, GetParam().start, 0, 0, 0, 80, 80, 0});
    Cell cell(GetParam());
    cell.Write(closed);
    OfflineRunner& runner = *cell.runner;
    ASSERT_TRUE(runner.Load("main.xml"));
    IPO& ipo = runner.Ipo();
    ipo.replayMode.store(IPO::ReplayRepeat);
    ipo.Start();
    std::vector<std::size_t> restarts;
    for (int i = 0; i < 100000 && restarts.size() < 2 && ipo.GetRunState() == IPO::RunStateRunning; ++i) {
        ASSERT_TRUE(runner.WaitForPath());
        runner.Step();
        const std::size_t n = runner.samples.size();
        if (n > 1 && runner.samples[n - 1].command == 0 && runner.samples[n - 2].command != 0) {
            restarts.push_back(n - 1);
        }
    }
    ASSERT_EQ(restarts.size(), 2u);
    EXPECT_EQ(ipo.GetRunState(), IPO::RunStateRunning);
    EXPECT_EQ(log.Count("IPO: Program done, restarting"), 2);
    EXPECT_TRUE(EventsOfType(runner.events, KVTEventExecEnd).empty());
    EXPECT_EQ(ipo.restartWaitMs.load(), 0);  // a pass takes longer than the shortest pass time
    // Pass one: from the first stepped cycle to the restart; pass two: from there to the next.
    const std::vector<OfflineRunner::Sample>& s = runner.samples;
    const std::size_t n1 = restarts[0];
    const std::size_t n2 = restarts[1] - restarts[0];
    ASSERT_EQ(n1, n2);
    EXPECT_EQ(JointsOf(s[restarts[0]]), GetParam().start);
    for (std::size_t k = 1; k <= n1; ++k) {
        ASSERT_EQ(JointsOf(s[restarts[0] + k]), JointsOf(s[k])) << "cycle " << k;
    }
    ipo.Stop(IPO::StopUser, "");
}

TEST_P(ProgramStreamTest, KinematicErrorWhilePlanningStopsAtTheEndOfThePlannedPart)
{
    // The first statement is smoothed into the second, so both are one path; the generator plans up
    // to the last valid sample of the second, and the error is raised when the motion gets there.
    for (const PlanError& c : GetParam().planErrors) {
        SCOPED_TRACE(c.name);
        Motion first = GetParam().program[0];
        first.smooth = 5.0f;
        Cell cell(GetParam());
        const std::vector<Path> paths = cell.Write({first, c.second});
        ASSERT_EQ(paths.size(), 1u);
        OfflineRunner& runner = *cell.runner;
        ASSERT_TRUE(runner.Load("main.xml"));
        EXPECT_EQ(runner.Run(), OfflineRunner::End::Finished);
        const auto errors = EventsOfType(runner.events, KVTEventExecError);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].text, std::string("PathGen Error in command 1: ") + c.text);
        EXPECT_EQ(errors[0].command, 1);
        EXPECT_EQ(errors[0].program, 0);
        EXPECT_EQ(runner.Ipo().lastStopReason.load(), IPO::StopException);
        EXPECT_EQ(runner.Ipo().GetRunState(), IPO::RunStateStopped);
        EXPECT_EQ(runner.errorCalls, 1);
        EXPECT_TRUE(log.Contains(std::string("PathGen Error in command 1: ") + c.text));

        // The robot moved on the second statement's way until the planned part ended.
        ASSERT_GE(runner.samples.size(), 2u);
        const Joints lastJoints = JointsOf(runner.samples.back());
        const Placed& firstTarget = paths[0][0];
        if (!c.second.linear) {
            float limits[9][2];
            cell.model->GetMinMaxValues(limits);
            EXPECT_LE(lastJoints[0], limits[0][1]);
            EXPECT_GT(lastJoints[0], limits[0][1] - 5.0f);  // it got close before the error
        } else {
            const DataTypes::Vector3 from = firstTarget.pose.GetTranslation();
            const DataTypes::Vector3 to = cell.PoseOf(lastJoints).GetTranslation();
            EXPECT_GT(to.x - from.x, 50.0f);
            EXPECT_LT(to.x - from.x, c.second.dx);
            EXPECT_NEAR(to.y, from.y, 0.05f);
            EXPECT_NEAR(to.z, from.z, 0.05f);
        }
    }
}

TEST(ProgramCornerTest, SmoothedCornerWhereOneJointReversesStaysWithinTheLimit)
{
    // The gantry's first joint reverses at the corner while its second speeds up: a step one pass
    // shortens for one joint pushed the other past its limit (300 units/s^2 against 150).
    const Robot gantry = Robots()[1];
    Cell cell(gantry);
    cell.Write({{false, {300, 150, 100}, 0, 0, 0, 100, 100, 2}, {true, {}, -100, 200, 0, 150, 100, 0}});
    OfflineRunner& runner = *cell.runner;
    runner.cycleMs = 50;  // every set-point one sample of the final path
    ASSERT_TRUE(runner.Load("main.xml"));
    ASSERT_EQ(runner.Run(), OfflineRunner::End::Finished);
    ASSERT_TRUE(EventsOfType(runner.events, KVTEventExecError).empty());
    const std::vector<OfflineRunner::Sample>& x = runner.samples;
    float worst = 0.0f;
    for (std::size_t i = 1; i + 1 < x.size(); ++i) {
        for (int j = 0; j < 3; ++j) {
            worst = std::max(worst, std::fabs((x[i + 1].joints[j] - 2.0f * x[i].joints[j] + x[i - 1].joints[j]) * 400.0f));
        }
    }
    EXPECT_LE(worst, accLimit * 1.01f);
    EXPECT_GT(worst, accLimit * 0.9f);
}

// A kinematic that reports with a C string, as some robot types do.
class CStringKinematic : public TestSupport::TestKinematic {
public:
    void SetPosition(DataTypes::Matrix44, float*) override { throw "no solution"; }
};

TEST(ProgramPlanFailureTest, CStringFromTheKinematicEndsTheProgramInTheErrorState)
{
    TestSupport::LogCapture log;
    const Robot gantry = Robots()[1];
    Cell cell(gantry);
    CStringKinematic throwing;
    cell.generator->kinematic = &throwing;
    cell.Write({gantry.program[1]});
    OfflineRunner& runner = *cell.runner;
    ASSERT_TRUE(runner.Load("main.xml"));
    // Before, the program stayed running with the robot standing until the cycle limit.
    ASSERT_EQ(runner.Run(2000), OfflineRunner::End::Finished);
    EXPECT_EQ(runner.Ipo().lastStopReason.load(), IPO::StopPathGeneration);
    EXPECT_EQ(runner.errorCalls, 1);
    const auto errors = EventsOfType(runner.events, KVTEventExecError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "PathGen ERROR: PathGen Error in 0: no solution");
    for (const OfflineRunner::Sample& s : runner.samples) {
        ASSERT_EQ(JointsOf(s), gantry.start);
    }
}

INSTANTIATE_TEST_SUITE_P(Robots, ProgramStreamTest, ::testing::ValuesIn(Robots()),
                         [](const ::testing::TestParamInfo<Robot>& info) { return RobotName(info.param); });

} // namespace
