// Direct moves run to their targets through the joint path generator, with program offsets and the
// velocity limit; the statements they build; the generator set-up; appending to a program and running it.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "motion/IPO.h"
#include "motion/PathGenerator_01Joint.h"
#include "motion/PathGenerator_02Linear.h"
#include "programs/CommandDIO.h"
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "programs/CommandRelative.h"
#include "programs/CommandWait.h"
#include "support/LogCapture.h"
#include "support/OfflineRunner.h"
#include "support/ScratchDataRoot.h"
#include "support/TestKinematic.h"

namespace {

using Joints = std::array<float, 9>;
using DataTypes::Vector3;
using TestSupport::EventsOfType;
using TestSupport::OfflineRunner;

// Runs direct moves on a complete interpreter and compares the set-points reached with the
// expected ones, then checks the statements that moves and append calls build. DirectMove sets up
// the runner, the generator and two test kinematics; a move call replaces the program with a
// single statement, and Run carries it out. Append calls add to program 0 instead and start
// nothing. The first six joints of the test kinematic are the pose itself, so Cartesian targets
// can be compared as joint values. Input that is refused is checked twice, by its log text and by
// the state of the program list.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
// x, y, z, A, B, C of the test kinematic; A turned by 90 degrees so that the tool frame differs from the base.
const Joints start = {100, 50, 200, 90, 0, 0, 0, 0, 0};

// An interpreter set up the way start-up does it: generator, limits, its own kinematic copy.
class DirectMove {
public:
    // The runner starts without a generator because InitPathGen builds the real one below. It is
    // declared after the root and the kinematics, so these exist first and are destroyed last.
    explicit DirectMove(IPO::IpoType type = IPO::IpoTypeDirect) : runner(root, nullptr, type)
    {
        IPO& ipo = runner.Ipo();
        // The generator has to exist before the limits are set and the kinematic is assigned,
        // since both go to it. The last argument is the look-ahead.
        ipo.InitPathGen(IPO::PathGenTypeJoint, 0.0f, 0.0f, 5);
        float vel[9] = {60, 60, 60, 90, 90, 90, 60, 60, 60};
        float acc[9] = {400, 400, 400, 400, 400, 400, 400, 400, 400};
        // The Cartesian maximum of 300 mm/s is what the velocity limit is measured against in the
        // tests below.
        ipo.InitJointMaxValues(vel, acc, acc, 300.0f, 1000.0f, 5000.0f, 90.0, 180.0, 500.0);
        // Planning and the cycle each get a kinematic of their own, so neither changes the joints
        // or the pose the other is working with.
        ipo.pathGenerator->kinematic = &plan;
        runner.poseKinematic = &cycle;
        // Moves begin at the current set-points, and relative moves add to them, so the start is
        // put there before any move is built.
        std::copy(start.begin(), start.end(), runner.state.jointSetpoints);
    }

    Joints Reached() const
    {
        Joints j{};
        std::copy(runner.state.jointSetpoints, runner.state.jointSetpoints + 9, j.begin());
        return j;
    }

    // Returns null unless there is exactly one program with exactly one statement, so a caller
    // that asserts on the result also checks that nothing else was left behind. It takes
    // programsMutex itself, so the caller must not hold it. The shared pointer keeps the statement
    // alive when a later move replaces it.
    std::shared_ptr<Command> OnlyStatement()
    {
        IPO& ipo = runner.Ipo();
        std::lock_guard<std::mutex> lock(ipo.programsMutex);
        if (ipo.programs.size() != 1 || ipo.programs[0].commands.size() != 1) {
            return nullptr;
        }
        return ipo.programs[0].commands[0];
    }

    TestSupport::ScratchDataRoot root;
    TestSupport::TestKinematic plan;
    TestSupport::TestKinematic cycle;
    OfflineRunner runner;
};

// Checks all nine joints even when one is off. A tolerance of 0 asks for exact equality.
void ExpectJointsNear(const Joints& reached, const Joints& expected, float tolerance)
{
    for (std::size_t j = 0; j < 9; ++j) {
        EXPECT_NEAR(reached[j], expected[j], tolerance) << "joint " << j;
    }
}

// ---------------------------------------------------------------------------------------------
// Each direct move reaches its target.

struct MoveCase {
    const char* name;
    // Holds the call itself, because each case uses another method of the interpreter with other
    // arguments.
    std::function<void(IPO&)> move;
    // Joint values at the end of the move, which for the Cartesian cases are x, y, z, A, B and C.
    Joints expected;
};
// GoogleTest finds this by argument type and prints the case name. Without it a failure would show
// the raw bytes of the struct.
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class DirectMoveTest : public ::testing::TestWithParam<MoveCase> {
protected:
    TestSupport::LogCapture log;
};

TEST_P(DirectMoveTest, ReachesItsTargetAndEnds)
{
    DirectMove cell;
    GetParam().move(cell.runner.Ipo());
    // The statement is fetched before the run, so a move that was refused fails here and not with
    // an unclear position later.
    std::shared_ptr<Command> statement = cell.OnlyStatement();
    ASSERT_TRUE(statement);
    EXPECT_EQ(statement->successor, -2);
    EXPECT_EQ(cell.runner.Ipo().programs[0].name, "");

    ASSERT_EQ(cell.runner.Run(), OfflineRunner::End::Finished);
    // A run that breaks off with an error also ends as finished, so the absence of error events is
    // checked separately.
    EXPECT_TRUE(EventsOfType(cell.runner.events, KVTEventExecError).empty()) << ::testing::PrintToString(log.Texts());
    ExpectJointsNear(cell.Reached(), GetParam().expected, 0.02f);
    EXPECT_GT(cell.runner.cycles, 5) << "the move takes its time, it does not jump";
}

INSTANTIATE_TEST_SUITE_P(
    Moves, DirectMoveTest,
    ::testing::Values(
        MoveCase{"Joint",
                 [](IPO& ipo) {
                     // All values are absolute, so the expected joints are the target itself,
                     // whatever the start is.
                     const float target[9] = {300, -100, 150, 60, 20, -10, 0, 0, 0};
                     ipo.MoveJoint(target, 80.0f);
                 },
                 {300, -100, 150, 60, 20, -10, 0, 0, 0}},
        MoveCase{"RelativeJoint",
                 [](IPO& ipo) {
                     // The offsets add to the start: 100 + 10 = 110, 50 - 20 = 30, 200 + 30 = 230,
                     // 90 - 45 = 45 and 0 + 5 = 5.
                     const float offsets[9] = {10, -20, 30, -45, 5, 0, 0, 0, 0};
                     ipo.MoveRelativeJoint(offsets, 50.0f);
                 },
                 {110, 30, 230, 45, 5, 0, 0, 0, 0}},
        MoveCase{"Linear",
                 [](IPO& ipo) { ipo.MoveLinear(Vector3(250, 80, 120), Vector3(30, 0, 0), Vector3(0, 0, 0), 200.0f); },
                 {250, 80, 120, 30, 0, 0, 0, 0, 0}},
        MoveCase{"RelativeBase",
                 [](IPO& ipo) {
                     // Along the base axes the offsets add directly, although the tool is turned:
                     // 100 + 40 = 140, 50 - 30 = 20 and 200 + 20 = 220.
                     ipo.MoveRelativeBase(Vector3(40, -30, 20), Vector3(0, 0, 0), Vector3(0, 0, 0), 100.0f);
                 },
                 {140, 20, 220, 90, 0, 0, 0, 0, 0}},
        // A of 90 degrees turns the tool's x axis onto the base's y axis.
        MoveCase{"RelativeTool",
                 [](IPO& ipo) {
                     // The 40 mm along the tool's x axis therefore raise y from 50 to 90 and leave
                     // x at 100. The z axes agree, so 200 + 10 = 210.
                     ipo.MoveRelativeTool(Vector3(40, 0, 10), Vector3(0, 0, 0), Vector3(0, 0, 0), 100.0f);
                 },
                 {100, 90, 210, 90, 0, 0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// What the moves build, and what they refuse.

class DirectMoveStatementTest : public ::testing::Test {
protected:
    TestSupport::LogCapture log;
    DirectMove cell;
    // Refers into the cell, so it has to be declared after it.
    IPO& ipo = cell.runner.Ipo();
};

TEST_F(DirectMoveStatementTest, VelocitiesAreCappedAsEachMoveAsks)
{
    const float joints[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Replaces the 300 of the set-up, so the capped value of 500 below can only come from this
    // member, read when the move is built.
    ipo.cartesianMaxVelocity = 500.0;

    ipo.MoveJoint(joints, 150.0f);
    auto joint = std::dynamic_pointer_cast<CommandJoint>(cell.OnlyStatement());
    ASSERT_TRUE(joint);
    // An absolute joint move is held at 100 percent.
    EXPECT_FLOAT_EQ(joint->velPercent, 100.0f);
    EXPECT_EQ(joint->abortCondition, "false");
    EXPECT_EQ(joint->jointOffsets, ipo.jointOffset);
    // The fourth value of the velocities given to InitJointMaxValues, so the statement carries the
    // interpreter's limits.
    EXPECT_FLOAT_EQ(joint->jointMaxVelocities[3], 90.0f);

    ipo.MoveRelativeJoint(joints, 150.0f);
    auto relative = std::dynamic_pointer_cast<CommandRelative>(cell.OnlyStatement());
    ASSERT_TRUE(relative);
    // A relative joint move keeps the 150 percent it was asked for, unlike the absolute one above.
    EXPECT_FLOAT_EQ(relative->velPercent, 150.0f);
    EXPECT_EQ(relative->moType, CommandRelative::MotionJoint);
    // The relative statement serves joint and Cartesian moves alike. In its joint form it reports
    // the type of a joint motion.
    EXPECT_EQ(relative->commandType, CommandTypeJoint);

    ipo.MoveLinear(Vector3(1, 2, 3), Vector3(0, 0, 0), Vector3(0, 0, 0), 800.0f);
    auto linear = std::dynamic_pointer_cast<CommandLinear>(cell.OnlyStatement());
    ASSERT_TRUE(linear);
    EXPECT_FLOAT_EQ(linear->vel, 500.0f);

    ipo.MoveRelativeTool(Vector3(1, 2, 3), Vector3(0, 0, 0), Vector3(0, 0, 0), 800.0f);
    relative = std::dynamic_pointer_cast<CommandRelative>(cell.OnlyStatement());
    ASSERT_TRUE(relative);
    // Relative Cartesian moves are capped like linear ones, from 800 to 500 mm/s.
    EXPECT_FLOAT_EQ(relative->vel, 500.0f);
    EXPECT_EQ(relative->moType, CommandRelative::MotionCartTool);
}

TEST_F(DirectMoveStatementTest, JointCountsComeFromTheGeneratorsKinematic)
{
    // The generator works with this kinematic, so changing its counts before the move is built
    // must show in the statement.
    cell.plan.nrRobotJoints = 4;
    cell.plan.nrExternalJoints = 1;
    const float joints[9] = {};
    ipo.MoveJoint(joints, 10.0f);
    std::shared_ptr<Command> statement = cell.OnlyStatement();
    ASSERT_TRUE(statement);
    EXPECT_EQ(statement->nrRobotJoints, 4);
    EXPECT_EQ(statement->nrExternalJoints, 1);
}

TEST_F(DirectMoveStatementTest, ANewMoveReplacesTheOldOneAndANearZeroVelocityOnlyClears)
{
    const float joints[9] = {};
    ipo.MoveJoint(joints, 10.0f);
    // If the second move were appended instead of replacing the first, there would be two
    // statements and the check below would get null.
    ipo.MoveJoint(joints, 20.0f);
    ASSERT_TRUE(cell.OnlyStatement());
    // A velocity this close to zero works as a stop: the old program goes away, no new one is
    // built, and this is not logged as an error.
    ipo.MoveJoint(joints, 0.0005f);
    EXPECT_FALSE(ipo.IsProgramLoaded());
    EXPECT_EQ(ipo.GetRunState(), IPO::RunStateStopped);
    EXPECT_TRUE(log.ErrorTexts().empty());
}

struct RefusedMove {
    const char* name;
    std::function<void(IPO&)> move;
};
void PrintTo(const RefusedMove& c, std::ostream* os) { *os << c.name; }

class RefusedMoveTest : public ::testing::TestWithParam<RefusedMove> {
protected:
    TestSupport::LogCapture log;
};

TEST_P(RefusedMoveTest, NonFiniteValuesNeverReachASetPoint)
{
    DirectMove cell;
    IPO& ipo = cell.runner.Ipo();
    const float joints[9] = {};
    // A valid move comes first so that there is a program to lose. Without it the check for an
    // empty interpreter would pass even if the refusal left an old move in place.
    ipo.MoveJoint(joints, 10.0f);
    GetParam().move(ipo);

    EXPECT_FALSE(ipo.IsProgramLoaded()) << "the move before is gone, the refused one not built";
    EXPECT_TRUE(log.ContainsPart("refused, target or velocity is not a finite number"));
    // Nothing is loaded, so 50 cycles must leave the set-points exactly at the start, hence the
    // tolerance of 0.
    cell.runner.Run(50);
    ExpectJointsNear(cell.Reached(), start, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    NotFinite, RefusedMoveTest,
    ::testing::Values(
        RefusedMove{"JointTarget",
                    [](IPO& ipo) {
                        // One bad value is enough to refuse the whole move, even though the first
                        // joint is valid.
                        const float t[9] = {1, nan, 0, 0, 0, 0, 0, 0, 0};
                        ipo.MoveJoint(t, 50.0f);
                    }},
        RefusedMove{"JointVelocity",
                    [](IPO& ipo) {
                        const float t[9] = {1, 2, 3, 0, 0, 0, 0, 0, 0};
                        // A comparison with NaN is false, so capping alone would not be sure to
                        // catch it; the velocity needs a check of its own.
                        ipo.MoveJoint(t, nan);
                    }},
        RefusedMove{"RelativeJointExternal",
                    [](IPO& ipo) {
                        // The last of the nine values is an external joint, which shows that the
                        // check does not end at the robot's six.
                        const float t[9] = {0, 0, 0, 0, 0, 0, 0, 0, inf};
                        ipo.MoveRelativeJoint(t, 50.0f);
                    }},
        RefusedMove{"LinearOrientation",
                    [](IPO& ipo) { ipo.MoveLinear(Vector3(1, 2, 3), Vector3(inf, 0, 0), Vector3(0, 0, 0), 50.0f); }},
        RefusedMove{"LinearVelocity",
                    [](IPO& ipo) { ipo.MoveLinear(Vector3(1, 2, 3), Vector3(0, 0, 0), Vector3(0, 0, 0), inf); }},
        RefusedMove{"LinearNegativeInfiniteVelocity",
                    [](IPO& ipo) { ipo.MoveLinear(Vector3(1, 2, 3), Vector3(0, 0, 0), Vector3(0, 0, 0), -inf); }},
        RefusedMove{"RelativeBaseOffset",
                    [](IPO& ipo) { ipo.MoveRelativeBase(Vector3(nan, 0, 0), Vector3(0, 0, 0), Vector3(0, 0, 0), 50.0f); }},
        RefusedMove{"RelativeToolExternal",
                    [](IPO& ipo) { ipo.MoveRelativeTool(Vector3(1, 0, 0), Vector3(0, 0, 0), Vector3(0, nan, 0), 50.0f); }}),
    [](const ::testing::TestParamInfo<RefusedMove>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Offsets and the velocity limit act on a direct move.

class DirectMoveLimitsTest : public ::testing::Test {
protected:
    TestSupport::LogCapture log;
};

TEST_F(DirectMoveLimitsTest, OffsetsShiftTheTargetEvenWhenSetAfterTheMoveWasBuilt)
{
    DirectMove cell;
    IPO& ipo = cell.runner.Ipo();
    const float target[9] = {300, -100, 150, 60, 20, -10, 0, 0, 0};
    ipo.MoveJoint(target, 80.0f);
    // The first nine values are joint offsets, the last six are offsets of x, y, z, A, B and C.
    float offsets[15] = {5, -5, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The move already exists at this point, so the statement has to see the interpreter's current
    // offsets and not those from the time it was built.
    ipo.OffsetSet(offsets);
    ASSERT_EQ(cell.runner.Run(), OfflineRunner::End::Finished);
    // The offsets add to the target: 300 + 5, -100 - 5, 150 + 10 and 60 + 2.
    ExpectJointsNear(cell.Reached(), {305, -105, 160, 62, 20, -10, 0, 0, 0}, 0.0f);
    EXPECT_FALSE(log.ContainsPart("Offset defined")) << "only the motion interpreter logs its offsets";

    // Indexes 9 to 14 shift the linear target below: x 250 + 20 = 270, z 120 - 10 = 110 and A 30 +
    // 5 = 35.
    float cartesian[15] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, -10, 5, 0, 0};
    ipo.OffsetSet(cartesian);
    ipo.MoveLinear(Vector3(250, 80, 120), Vector3(30, 0, 0), Vector3(0, 0, 0), 200.0f);
    ASSERT_EQ(cell.runner.Run(), OfflineRunner::End::Finished);
    ExpectJointsNear(cell.Reached(), {270, 80, 110, 35, 0, 0, 0, 0, 0}, 0.02f);

    // The same target is driven once more and must now be met without any shift.
    ipo.OffsetReset();
    ipo.MoveLinear(Vector3(250, 80, 120), Vector3(30, 0, 0), Vector3(0, 0, 0), 200.0f);
    ASSERT_EQ(cell.runner.Run(), OfflineRunner::End::Finished);
    ExpectJointsNear(cell.Reached(), {250, 80, 120, 30, 0, 0, 0, 0, 0}, 0.02f);
}

TEST_F(DirectMoveLimitsTest, TheVelocityLimitStretchesALinearMove)
{
    // Each call builds a cell of its own, so both moves begin at the same start and only the limit
    // differs.
    auto cyclesOf = [](double limit) {
        DirectMove cell;
        IPO& ipo = cell.runner.Ipo();
        ipo.SetVelocityLimit(limit);
        // A stays at the 90 degrees of the start, so the length of the move depends on the
        // distance alone.
        ipo.MoveLinear(Vector3(250, 80, 120), Vector3(90, 0, 0), Vector3(0, 0, 0), 200.0f);
        EXPECT_EQ(cell.runner.Run(), OfflineRunner::End::Finished);
        ExpectJointsNear(cell.Reached(), {250, 80, 120, 90, 0, 0, 0, 0, 0}, 0.02f);
        return cell.runner.cycles;
    };
    // A negative limit is off, so this is the time of the unlimited move.
    const int free = cyclesOf(-1.0);
    // 150 of the 300 mm/s maximum: the path time runs at half the override.
    const int limited = cyclesOf(150.0);
    // Half the speed of path time needs twice the cycles. The margin of 3 allows for rounding to
    // whole cycles and for cycles that do not scale, such as the one that prepares the path.
    EXPECT_NEAR(limited, 2 * free, 3) << "free " << free;
}

// ---------------------------------------------------------------------------------------------
// Generator set-up.

class PathGenSetUpTest : public ::testing::Test {
protected:
    TestSupport::LogCapture log;
    TestSupport::ScratchDataRoot root;
};

TEST_F(PathGenSetUpTest, EveryTypeButOneBuildsTheJointGenerator)
{
    // The values 7 and -1 stand for a setting outside the known types. They must still give a
    // usable generator.
    for (int type : {0, 7, -1}) {
        IPO ipo(IPO::IpoTypeMotion);
        ipo.InitPathGen(static_cast<IPO::PathGenType>(type), 1.0f, 2.0f, 4);
        // The cast gives null for any other class, so it checks the type that was built.
        auto* built = dynamic_cast<PathGenerator_01Joint*>(ipo.pathGenerator);
        ASSERT_NE(built, nullptr) << type;
        EXPECT_EQ(built->lookAhead, 4);
    }
    EXPECT_FALSE(log.ContainsPart("linear path generator"));
}

TEST_F(PathGenSetUpTest, TheLinearTypeBuildsTheElementGenerator)
{
    IPO ipo(IPO::IpoTypeMotion);
    ipo.InitPathGen(IPO::PathGenTypeLinear, 1.0f, 2.0f, 3);
    auto* g = dynamic_cast<PathGenerator_02Linear*>(ipo.pathGenerator);
    ASSERT_NE(g, nullptr);
    // The arguments are, in order, the type, the Cartesian and the joint smoothing distance, and
    // the look-ahead. Different numbers show that none are swapped.
    EXPECT_EQ(g->lookAhead, 3);
    EXPECT_FLOAT_EQ(g->smoothDistCart, 1.0f);
    EXPECT_FLOAT_EQ(g->smoothDistJoint, 2.0f);
}

TEST_F(PathGenSetUpTest, LimitsReachTheInterpreterAndItsGenerator)
{
    ControllerSettings& settings = ControllerSettings::instance();
    // The settings are one instance shared by the whole process, so the old values are kept and
    // put back at the end. Otherwise later tests would plan with these.
    const int slicing = settings.get_pathGeneratorSlicingMS();
    const bool optimize = settings.get_pathGeneratorFlagOptimize();
    // Both settings are changed before the generators are built and set up, so that the new values
    // are the ones they take.
    settings.set_pathGeneratorSlicingMS(20);
    settings.set_pathGeneratorFlagOptimize(false);

    for (IPO::IpoType type : {IPO::IpoTypeMotion, IPO::IpoTypeDirect}) {
        // Without this the message of the motion interpreter from the first pass would still be
        // found in the second, where it must be missing.
        log.Clear();
        IPO ipo(type);
        ipo.InitPathGen(IPO::PathGenTypeJoint, 0.0f, 0.0f, 2);
        float vel[9] = {11, 12, 13, 14, 15, 16, 17, 18, 19};
        float acc[9] = {100, 200, 300, 1, 1, 1, 1, 1, 1};
        ipo.InitJointMaxValues(vel, acc, acc, 250.0f, 1000.0f, 5000.0f, 90.0, 180.0, 500.0);
        auto* g = dynamic_cast<PathGenerator_01Joint*>(ipo.pathGenerator);
        ASSERT_NE(g, nullptr);
        // The first and last joints, the accelerations and the Cartesian limit all have different
        // values, so a mixed-up index or argument would show.
        EXPECT_DOUBLE_EQ(ipo.jointMaxVelocity[8], 19.0);
        EXPECT_DOUBLE_EQ(ipo.jointMaxAcceleration[2], 300.0);
        EXPECT_DOUBLE_EQ(ipo.cartesianMaxVelocity, 250.0);
        // The setting is in milliseconds and the generator counts in microseconds: 20 becomes
        // 20000.
        EXPECT_EQ(g->slicingUs, 20000);
        EXPECT_FALSE(g->optimizePath);
        EXPECT_FLOAT_EQ(g->accHandler.maxAcc[1], 200.0f);
        EXPECT_EQ(log.ContainsPart("PathGenerator_01Joint: Optimize: 0"), type == IPO::IpoTypeMotion)
            << "only the motion interpreter's generator reports its set-up";
    }
    settings.set_pathGeneratorSlicingMS(slicing);
    settings.set_pathGeneratorFlagOptimize(optimize);
}

// ---------------------------------------------------------------------------------------------
// Appending.

class AppendTest : public ::testing::Test {
protected:
    // Copies the list under the lock and gives an empty one when no program exists. The statements
    // themselves are shared, so their fields are those of the interpreter.
    std::vector<std::shared_ptr<Command>> Main()
    {
        std::lock_guard<std::mutex> lock(ipo.programsMutex);
        return ipo.programs.empty() ? std::vector<std::shared_ptr<Command>>{} : ipo.programs[0].commands;
    }

    TestSupport::LogCapture log;
    DirectMove cell{IPO::IpoTypeMotion};
    IPO& ipo = cell.runner.Ipo();
};

TEST_F(AppendTest, WaitsOnAnEmptyInterpreterMakeALinkedNewProgram)
{
    // The first append finds no program and creates one. Each later one links the former last
    // statement to itself and takes over the end mark -2.
    ipo.AddCommandWait(1, 100);
    ipo.AddCommandWait(2, 200);
    ipo.AddCommandWait(3, 300);
    ASSERT_EQ(ipo.programs.size(), 1u);
    EXPECT_EQ(ipo.programs[0].name, "new.xml");
    const auto statements = Main();
    ASSERT_EQ(statements.size(), 3u);
    EXPECT_EQ(statements[0]->successor, 1);
    EXPECT_EQ(statements[1]->successor, 2);
    EXPECT_EQ(statements[2]->successor, -2);
    // The links are kept in both directions, so each appended statement also names the one before
    // it.
    EXPECT_EQ(statements[1]->predecessor, 0);
    EXPECT_EQ(statements[2]->predecessor, 1);
    EXPECT_TRUE(log.Contains("IPO:     Added CommandWait 200 ms"));
    EXPECT_EQ(ipo.GetRunState(), IPO::RunStateStopped) << "appending never starts";
}

TEST_F(AppendTest, WaitMillisecondsAreClampedIntoTheirField)
{
    // The value does not fit into 32 bits. Cutting off the upper bits would give 705032704, so the
    // wait is held at the limit of its sign instead.
    ipo.AddCommandWait(1, 5000000000L);
    ipo.AddCommandWait(2, -5000000000L);
    const auto statements = Main();
    ASSERT_EQ(statements.size(), 2u);
    EXPECT_EQ(std::dynamic_pointer_cast<CommandWait>(statements[0])->waitMs, INT32_MAX);
    EXPECT_EQ(std::dynamic_pointer_cast<CommandWait>(statements[1])->waitMs, INT32_MIN);
    // The log shows the clamped value, so it agrees with what the statement holds.
    EXPECT_TRUE(log.Contains("IPO:     Added CommandWait 2147483647 ms"));
}

TEST_F(AppendTest, StatementsTakeTheirFieldsAndLogLines)
{
    const float joints[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const float gripper[3] = {40, 0, 0};
    ipo.AddCommandLinear(1, 10, 20, 30, 40, 50, 60, 1, 2, 3, 50.0f);
    // The count of 3 means that only the first three of the nine values are taken. The others stay
    // 0.
    ipo.AddCommandJoint(2, 3, joints, 250.0f);
    ipo.AddCommandRelativeLinear(3, 5, 6, 7, 900.0f);
    ipo.AddCommandGripper(4, gripper);
    // Channel 63 is the highest one accepted; 64 is refused in the cases below.
    ipo.AddCommandDIO(5, 63, true);
    const auto statements = Main();
    ASSERT_EQ(statements.size(), 5u);

    auto linear = std::dynamic_pointer_cast<CommandLinear>(statements[0]);
    ASSERT_TRUE(linear);
    EXPECT_FLOAT_EQ(linear->vel, 75.0f);
    EXPECT_FLOAT_EQ(linear->acc, 40.0f);
    EXPECT_FLOAT_EQ(linear->smooth, 20.0f);
    EXPECT_FLOAT_EQ(linear->targetState.angleB, 50.0f);
    // The three values behind the orientation are external joints, so the last of them becomes
    // set-point 8.
    EXPECT_FLOAT_EQ(linear->targetState.jointSetpoints[8], 3.0f);
    EXPECT_EQ(linear->cartesianOffsets, ipo.cartesianOffset);
    EXPECT_TRUE(log.Contains("IPO:     Added Command Linear: 10.0 20.0 30.0 --  40.0 50.0 60.0  with 75.0 mm/s"));

    auto joint = std::dynamic_pointer_cast<CommandJoint>(statements[1]);
    ASSERT_TRUE(joint);
    EXPECT_FLOAT_EQ(joint->velPercent, 250.0f) << "appended joint velocities are not bounded";
    EXPECT_FLOAT_EQ(joint->targetState.jointSetpoints[2], 3.0f);
    EXPECT_FLOAT_EQ(joint->targetState.jointSetpoints[3], 0.0f) << "only the first count values";
    EXPECT_EQ(joint->nrRobotJoints, 6);
    // The counts describe the robot and do not follow the three values passed in.
    EXPECT_EQ(joint->nrExternalJoints, 3);

    auto relative = std::dynamic_pointer_cast<CommandRelative>(statements[2]);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->moType, CommandRelative::MotionCartBase);
    // Appended relative motions keep their velocity, although 900 is above the 300 mm/s set as the
    // maximum.
    EXPECT_FLOAT_EQ(relative->vel, 900.0f);
    EXPECT_TRUE(log.Contains("IPO:     Added relative linear motion 5.0 6.0 7.0"));
    EXPECT_TRUE(log.Contains("IPO:     Added CommandGripper 40.0"));
    EXPECT_TRUE(log.Contains("IPO:     Added CommandDIO ch: 63 state: 1"));
}

TEST_F(AppendTest, JointValuesBeyondNineAreNotRead)
{
    const std::array<float, 9> joints = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The count goes beyond the array. Reading must stop after nine values, as further ones lie
    // outside the caller's memory and the statement's set-points.
    ipo.AddCommandJoint(1, 40, joints.data(), 50.0f);
    ipo.AddCommandRelativeJoint(2, 40, joints.data(), 50.0f);
    const auto statements = Main();
    ASSERT_EQ(statements.size(), 2u);
    // The ninth value has to arrive, so the bound is neither too low nor leads to the whole call
    // being refused.
    EXPECT_FLOAT_EQ(std::dynamic_pointer_cast<CommandJoint>(statements[0])->targetState.jointSetpoints[8], 9.0f);
    EXPECT_FLOAT_EQ(std::dynamic_pointer_cast<CommandRelative>(statements[1])->offset.jointSetpoints[8], 9.0f);
}

struct RefusedAppend {
    const char* name;
    std::function<void(IPO&)> append;
    // Part of the message expected in the log, so each case shows that it was refused for its own
    // reason.
    const char* logPart;
};
void PrintTo(const RefusedAppend& c, std::ostream* os) { *os << c.name; }

class RefusedAppendTest : public ::testing::TestWithParam<RefusedAppend> {
protected:
    TestSupport::LogCapture log;
};

TEST_P(RefusedAppendTest, AppendsNothing)
{
    DirectMove cell(IPO::IpoTypeMotion);
    IPO& ipo = cell.runner.Ipo();
    // A valid statement comes first, so the test can see that a refusal neither adds to the
    // program nor changes the link of its last statement.
    ipo.AddCommandWait(1, 10);
    GetParam().append(ipo);
    ASSERT_EQ(ipo.programs.size(), 1u);
    EXPECT_EQ(ipo.programs[0].commands.size(), 1u);
    EXPECT_EQ(ipo.programs[0].commands[0]->successor, -2);
    EXPECT_TRUE(log.ContainsPart(GetParam().logPart)) << ::testing::PrintToString(log.Texts());
}

INSTANTIATE_TEST_SUITE_P(
    Refused, RefusedAppendTest,
    ::testing::Values(
        RefusedAppend{"OutputBelowZero", [](IPO& ipo) { ipo.AddCommandDIO(2, -1, true); },
                      "CommandDIO refused, channel -1 is outside the digital outputs"},
        RefusedAppend{"OutputBeyondTheLast", [](IPO& ipo) { ipo.AddCommandDIO(2, 64, true); },
                      "CommandDIO refused, channel 64 is outside the digital outputs"},
        RefusedAppend{"JointNotANumber",
                      [](IPO& ipo) {
                          // The first value is valid and the second is not, and the count of 2
                          // makes both of them part of the target.
                          const float j[9] = {0, nan};
                          ipo.AddCommandJoint(2, 2, j, 50.0f);
                      },
                      "joint motion refused"},
        RefusedAppend{"LinearInfiniteVelocity",
                      [](IPO& ipo) { ipo.AddCommandLinear(2, 1, 2, 3, 0, 0, 0, 0, 0, 0, inf); },
                      "Command Linear refused"},
        RefusedAppend{"RelativeToolNotANumber", [](IPO& ipo) { ipo.AddCommandRelativeTool(2, nan, 0, 0, 50.0f); },
                      "relative linear motion refused"},
        RefusedAppend{"GripperNotANumber",
                      [](IPO& ipo) {
                          // Only the first gripper value is bad, which is enough to refuse the
                          // statement.
                          const float g[3] = {nan, 0, 0};
                          ipo.AddCommandGripper(2, g);
                      },
                      "CommandGripper refused"}),
    [](const ::testing::TestParamInfo<RefusedAppend>& info) { return std::string(info.param.name); });

TEST_F(AppendTest, StatementsAppendedToALoadedProgramRunAfterIt)
{
    cell.root.Write("Data/Programs/cell.xml",
                    "<Program><Output Nr=\"1\" Channel=\"DOut3\" State=\"true\"/>"
                    "<Joint Nr=\"2\" a1=\"150\" a2=\"60\" a3=\"180\" a4=\"90\" a5=\"0\" a6=\"0\" e1=\"0\" e2=\"0\" "
                    "e3=\"0\" velPercent=\"80\" acc=\"80\" smooth=\"0\" AbortCondition=\"false\" Descr=\"\"/>"
                    "</Program>");
    // The file has to be loaded before anything is appended, because an append extends the program
    // that is there and otherwise creates a new one.
    ASSERT_TRUE(cell.runner.Load("cell.xml")) << ::testing::PrintToString(log.Texts());
    const float joints[6] = {120, 20, 160, 80, 10, 0};
    ipo.AddCommandDIO(3, 5, true);
    ipo.AddCommandJoint(4, 6, joints, 60.0f);
    // The motion is relative to the joint target before it, so z ends at 160 + 30 = 190 and the
    // other values stay.
    ipo.AddCommandRelativeLinear(5, 0, 0, 30, 100.0f);
    ipo.AddCommandWait(6, 100);
    // Two statements come from the file and four were appended.
    ASSERT_EQ(Main().size(), 6u);
    EXPECT_EQ(ipo.programs[0].name, "cell.xml");
    EXPECT_EQ(Main()[1]->successor, 2) << "the loaded program's end now leads into the appended statements";

    ASSERT_EQ(cell.runner.Run(), OfflineRunner::End::Finished);
    EXPECT_TRUE(EventsOfType(cell.runner.events, KVTEventExecError).empty()) << ::testing::PrintToString(log.Texts());
    ASSERT_FALSE(cell.runner.events.empty());
    EXPECT_EQ(cell.runner.events.back().text, "PLAN");
    // DOut3 in the file is index 2, while the appended channel 5 is index 5: names in the file
    // count from one, the append call from zero.
    EXPECT_TRUE(cell.runner.state.digitalOutputs[2]);
    EXPECT_TRUE(cell.runner.state.digitalOutputs[5]);
    ExpectJointsNear(cell.Reached(), {120, 20, 190, 80, 10, 0, 0, 0, 0}, 0.02f);
    // The joint target of the file was passed on the way.
    bool passed = false;
    for (const OfflineRunner::Sample& s : cell.runner.samples) {
        // Both x and z must match in the same sample, so a path that merely crosses one of the
        // values does not count as passing the point.
        passed = passed || (std::fabs(s.joints[0] - 150.0f) < 0.01f && std::fabs(s.joints[2] - 180.0f) < 0.01f);
    }
    EXPECT_TRUE(passed);
}

// The call writes its message and must not create a program on an empty interpreter.
TEST(TouchUpTest, OnlyLogs)
{
    TestSupport::LogCapture log;
    IPO ipo(IPO::IpoTypeMotion);
    ipo.TouchUpLastCommand();
    EXPECT_TRUE(log.Contains("IPO:     TouchUp - not implemented yet"));
    EXPECT_FALSE(ipo.IsProgramLoaded());
}

} // namespace
