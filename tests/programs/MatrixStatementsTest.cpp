// Matrix loop, MatrixDefinition and MatrixQuery: the grid sequence, counts, query errors, statics through Clear.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "motion/IPO.h"
#include "programs/CommandMatrix.h"
#include "programs/CommandMatrixDefinition.h"
#include "programs/CommandMatrixQuery.h"
#include "programs/CommandStoreData.h"
#include "programs/ProgramMemory.h"
#include "programs/StatementDriver.h"
#include "support/LogCapture.h"
#include "support/TestKinematic.h"

using Programs::MemoryPosition;
using Programs::ProgramMemory;
using Programs::StoreContentType;
using TestSupport::ReadStatement;

namespace {

// Three columns by two rows, shared by most loop tests. Names are capitalised here, while the
// fixture stores and reads them in lower case, so the tests also rely on case making no difference
// to a lookup.
const char* const loopXml = R"(<Matrix Nr="5" CntX="3" CntY="2" VarPointA="A" VarPointB="B" VarPointC="C"
    VarTargetPos="Target" VarCntX="ix" VarCntY="iy"/>)";

// Every joint gets the same value, so a test may check any joint index against one number.
DataTypes::RobotState Point(float x, float y, float z, float angleA, float joint)
{
    DataTypes::RobotState s;
    s.pose = DataTypes::Matrix44();
    s.pose(0, 3) = x;
    s.pose(1, 3) = y;
    s.pose(2, 3) = z;
    s.angleA = angleA;
    for (float& j : s.jointSetpoints) {
        j = joint;
    }
    return s;
}

// GoogleTest builds a new fixture for each test, so memory and log start fresh per test. Inside
// one test they are shared by all statements, and a test that loops over cases has to clear them
// itself.
class MatrixStatementsTest : public ::testing::Test {
protected:
    MatrixStatementsTest()
    {
        // A is the origin, B lies 100 along x and C 50 along y, so the x of a target shows its
        // column and the y its row. The angle and joint values differ per point, which shows how
        // far each one is mixed in.
        SetPoints(Point(0, 0, 0, 0, 0), Point(100, 0, 0, 30, 10), Point(0, 50, 0, 0, -20));
    }

    // Tests that call memory.Clear() lose these points as well and must call this again before
    // they run a loop or a definition.
    void SetPoints(const DataTypes::RobotState& a, const DataTypes::RobotState& b, const DataTypes::RobotState& c)
    {
        memory.SetVariable(MemoryPosition("a", a, false), StoreContentType::Unchanged);
        memory.SetVariable(MemoryPosition("b", b, false), StoreContentType::Unchanged);
        memory.SetVariable(MemoryPosition("c", c, false), StoreContentType::Unchanged);
    }

    // The two successors differ, so the return value of Interpolate tells what happened: 1 means a
    // point was handed out, 9 means the grid is finished.
    std::shared_ptr<CommandMatrix> Loop(const std::string& xml = loopXml)
    {
        auto loop = ReadStatement<CommandMatrix>(xml, &memory);
        loop->successor = 9;   // after MatrixEnd
        loop->successor2 = 1;  // the block
        return loop;
    }

    // The default name matches the one Define stores. The index is read from the variable idx when
    // the query runs, so a test sets idx before Interpolate, not necessarily before this call.
    std::shared_ptr<CommandMatrixQuery> Query(const char* name = "Pallet")
    {
        auto query = ReadStatement<CommandMatrixQuery>(std::string("<MatrixQuery Nr=\"2\" Name=\"") + name +
                                                           "\" VarIndex=\"idx\" VarTargetPos=\"T\" VarCntX=\"qx\" "
                                                           "VarCntY=\"qy\"/>",
                                                       &memory);
        query->successor = 3;
        return query;
    }

    // Runs a definition and lets the statement object go; later queries find the grid by its name
    // in memory alone. The return type has to be void because ASSERT_TRUE returns from the
    // function it stands in, and that ends only this helper, not the calling test.
    void Define(int cntX, int cntY, IPO* ipo = nullptr)
    {
        auto definition = ReadStatement<CommandMatrixDefinition>(
            "<MatrixDefinition Nr=\"1\" CntX=\"" + std::to_string(cntX) + "\" CntY=\"" + std::to_string(cntY) +
                "\" Name=\"Pallet\" VarPointA=\"A\" VarPointB=\"B\" VarPointC=\"C\"/>",
            &memory);
        ASSERT_TRUE(definition->readOk);
        // Has to be set before Interpolate: the interpreter type in force during the run decides
        // whether the definition outlives Clear. Null stands for no interpreter.
        definition->context = ipo;
        definition->successor = 2;
        EXPECT_EQ(definition->Interpolate(10, 100, &state), 2);
    }

    float Number(const std::string& name) { return static_cast<float>(memory.GetVariable(name).value); }

    // Declared before memory, so it is constructed first and destroyed last.
    TestSupport::LogCapture log;
    ProgramMemory memory;
    DataTypes::RobotState state;
};

// ---- the loop ----

TEST_F(MatrixStatementsTest, LoopHandsOutTheGridRowByRowThenStartsAgain)
{
    auto loop = Loop();
    ASSERT_TRUE(loop->readOk);
    EXPECT_TRUE(log.Contains("   Nr. 5: Matrix: [3,2] A: A, B: B, C: C, Target: Target, cntX: ix, cntY: iy"));
    struct Expected {
        float x, y;
        int ix, iy;
    };
    // The column counts fastest. Each target is A + ix/(3-1) * (B-A) + iy/(2-1) * (C-A): for ix 1,
    // iy 1 that is x = 1/2 * 100 = 50 and y = 1/1 * 50 = 50.
    const Expected grid[] = {{0, 0, 0, 0}, {50, 0, 1, 0}, {100, 0, 2, 0}, {0, 50, 0, 1}, {50, 50, 1, 1}, {100, 50, 2, 1}};
    // The second pass proves that the call which reports the end also rewinds the loop. One pass
    // takes seven calls: six points and the one that returns 9.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Expected& e : grid) {
            // A wrong return here puts all later rows out of step, so the test stops instead of
            // reporting each of them.
            ASSERT_EQ(loop->Interpolate(10, 100, &state), 1) << "pass " << pass;
            const DataTypes::RobotState t = memory.GetVariable("target").state;
            EXPECT_FLOAT_EQ(t.pose(0, 3), e.x);
            EXPECT_FLOAT_EQ(t.pose(1, 3), e.y);
            EXPECT_FLOAT_EQ(t.pose(2, 3), 0.0f);
            EXPECT_FLOAT_EQ(Number("ix"), static_cast<float>(e.ix));
            EXPECT_FLOAT_EQ(Number("iy"), static_cast<float>(e.iy));
        }
        EXPECT_EQ(loop->Interpolate(10, 100, &state), 9);  // after MatrixEnd
    }
}

TEST_F(MatrixStatementsTest, LoopInterpolatesAnglesAndJointValuesBetweenThePoints)
{
    auto loop = Loop();
    loop->Interpolate(10, 100, &state);  // (0, 0)
    loop->Interpolate(10, 100, &state);  // (1, 0): halfway from A to B
    DataTypes::RobotState t = memory.GetVariable("target").state;
    // Column 1 of 3 is half of the way from A to B: angle 30 / 2 = 15 and joints 10 / 2 = 5.
    EXPECT_FLOAT_EQ(t.angleA, 15.0f);
    EXPECT_FLOAT_EQ(t.jointSetpoints[0], 5.0f);
    EXPECT_FLOAT_EQ(t.jointSetpoints[8], 5.0f);
    // This third call gives (2, 0), which is point B, and its target is not checked.
    loop->Interpolate(10, 100, &state);
    loop->Interpolate(10, 100, &state);  // (0, 1): point C
    t = memory.GetVariable("target").state;
    EXPECT_FLOAT_EQ(t.jointSetpoints[3], -20.0f);
}

struct CountCase {
    int cntX, cntY;
    // How often the loop should hand out a point: cntX * cntY if both are positive, otherwise 0.
    int points;
};

TEST_F(MatrixStatementsTest, CountsOfOneOrLessGiveFiniteOrNoPoints)
{
    // With a count of 1, the number of steps between points (count - 1) is zero, so a plain
    // division would give infinity or NaN. That is why each coordinate below is tested for being
    // finite.
    const CountCase cases[] = {{3, 2, 6}, {1, 3, 3}, {2, 1, 2}, {1, 1, 1}, {0, 3, 0}, {3, 0, 0}, {-1, 2, 0}, {2, -5, 0}};
    for (const CountCase& c : cases) {
        // Removes the target left by the case before; otherwise the HasVariable check at the end
        // would find an old t for an empty grid.
        memory.Clear();
        SetPoints(Point(0, 0, 0, 0, 0), Point(100, 0, 0, 30, 10), Point(0, 50, 0, 0, -20));
        auto loop = Loop("<Matrix CntX=\"" + std::to_string(c.cntX) + "\" CntY=\"" + std::to_string(c.cntY) +
                         "\" VarPointA=\"A\" VarPointB=\"B\" VarPointC=\"C\" VarTargetPos=\"t\" VarCntX=\"ix\" "
                         "VarCntY=\"iy\"/>");
        int handedOut = 0;
        // Bounded: a grid that never ends is a failure, not a hang.
        for (int call = 0; call < 50 && loop->Interpolate(10, 100, &state) == 1; ++call) {
            ++handedOut;
            const DataTypes::RobotState t = memory.GetVariable("t").state;
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(std::isfinite(t.pose(i, 3))) << c.cntX << "x" << c.cntY;
            }
            EXPECT_TRUE(std::isfinite(t.angleA) && std::isfinite(t.jointSetpoints[0])) << c.cntX << "x" << c.cntY;
        }
        // The bound of 50 is well above the largest expected count, 6, so a loop that does not end
        // shows up here as 50.
        EXPECT_EQ(handedOut, c.points) << c.cntX << "x" << c.cntY;
        // An empty grid must not even create its target variable.
        EXPECT_EQ(memory.HasVariable("t"), c.points > 0) << c.cntX << "x" << c.cntY;
    }
}

TEST_F(MatrixStatementsTest, OnePointPerDirectionStaysOnTheLineThroughA)
{
    auto loop = Loop(R"(<Matrix CntX="1" CntY="2" VarPointA="A" VarPointB="B" VarPointC="C" VarTargetPos="t"
        VarCntX="ix" VarCntY="iy"/>)");
    // With one column, ix stays 0 and the second call already moves to the next row. The target is
    // then C itself: x 0, y 50.
    loop->Interpolate(10, 100, &state);
    loop->Interpolate(10, 100, &state);
    const DataTypes::RobotState t = memory.GetVariable("t").state;
    EXPECT_FLOAT_EQ(t.pose(0, 3), 0.0f);
    EXPECT_FLOAT_EQ(t.pose(1, 3), 50.0f);
}

TEST_F(MatrixStatementsTest, LoopWithAMissingPointLogsAndThrowsBeforeWriting)
{
    memory.Clear();
    // B and C are both absent now. The message names B, so the points are checked in an order that
    // reaches B before C.
    memory.SetVariable(MemoryPosition("a", Point(0, 0, 0, 0, 0), false), StoreContentType::Unchanged);
    // An empty grid reads its points on the first visit as well.
    const std::string emptyGrid = R"(<Matrix CntX="0" CntY="2" VarPointA="A" VarPointB="B" VarPointC="C"
        VarTargetPos="Target" VarCntX="ix" VarCntY="iy"/>)";
    // The first element is wrapped in std::string because all items of a braced list in a range
    // loop must have the same type.
    for (const std::string& xml : {std::string(loopXml), emptyGrid}) {
        log.Clear();
        auto loop = Loop(xml);
        try {
            loop->Interpolate(10, 100, &state);
            // Reached only when Interpolate returns normally. An exception of another type is not
            // caught here and makes GoogleTest fail the test.
            ADD_FAILURE() << "no exception: " << xml;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "CommandMatrix: Variable 'B' is not defined.");
        }
        EXPECT_TRUE(log.Contains("CommandMatrix: Variable 'B' is not defined.")) << xml;
        // Target and counter are both checked, because a loop that wrote its counters before
        // looking up the points would leave ix behind.
        EXPECT_FALSE(memory.HasVariable("target"));
        EXPECT_FALSE(memory.HasVariable("ix"));
    }
}

TEST_F(MatrixStatementsTest, LoopElementNeedsItsNamesAndCounts)
{
    // In turn: VarCntY missing, CntX missing, CntX not a number. All three end in the same general
    // message, so the log does not tell which attribute was at fault.
    const char* refused[] = {
        R"(<Matrix CntX="3" CntY="2" VarPointA="A" VarPointB="B" VarPointC="C" VarTargetPos="T" VarCntX="x"/>)",
        R"(<Matrix CntY="2" VarPointA="A" VarPointB="B" VarPointC="C" VarTargetPos="T" VarCntX="x" VarCntY="y"/>)",
        R"(<Matrix CntX="many" CntY="2" VarPointA="A" VarPointB="B" VarPointC="C" VarTargetPos="T" VarCntX="x" VarCntY="y"/>)",
    };
    for (const char* xml : refused) {
        log.Clear();
        // A refused element still yields a statement object; the refusal shows only in readOk.
        EXPECT_FALSE(ReadStatement<CommandMatrix>(xml)->readOk) << xml;
        EXPECT_TRUE(log.Contains("Could not read CommandMatrix, incomplete arguments")) << xml;
    }
}

// ---- definition and query ----

struct QueryCase {
    // A float, because number variables can hold fractions and values far beyond the range of an
    // int.
    float index;
    const char* error;  // null: valid
    float x, y;
    int ix, iy;
};

TEST_F(MatrixStatementsTest, QueryTurnsAnIndexIntoAPointOrAnExactError)
{
    Define(3, 2);
    const std::string prefix = "Command MatrixQuery : Index for matrix Pallet is out of range: ";
    // A valid index is cut to an integer and split by the column count: 4 gives ix = 4 % 3 = 1 and
    // iy = 4 / 3 = 1, so x 50 and y 50. The last valid one is 3 * 2 - 1 = 5. The rows with 1e10
    // exceed a 32-bit int and must be reported with their own value, not a wrapped one. Their
    // texts differ in number format, so they can't be derived from each other.
    const QueryCase cases[] = {
        {4, nullptr, 50, 50, 1, 1},
        {5, nullptr, 100, 50, 2, 1},
        {0, nullptr, 0, 0, 0, 0},
        {-0.5f, nullptr, 0, 0, 0, 0},  // truncated towards zero
        {2.9f, nullptr, 100, 0, 2, 0},
        {6, "6 >= 3x2", 0, 0, 0, 0},
        {-1, "-1 < 0", 0, 0, 0, 0},
        {1e10f, "1e+10 >= 3x2", 0, 0, 0, 0},
        {-1e10f, "-10000000000 < 0", 0, 0, 0, 0},
    };
    for (const QueryCase& c : cases) {
        memory.SetVariableSingle("idx", c.index, true);
        // No column can be -7, so a write by a failing query would be noticed.
        memory.SetVariableSingle("qx", -7, true);
        // The x of 1 belongs to no column (0, 50 or 100), so it also shows whether a failing query
        // touched the given state.
        DataTypes::RobotState s = Point(1, 2, 3, 0, 0);
        auto query = Query();
        if (c.error != nullptr) {
            try {
                query->Interpolate(10, 100, &s);
                ADD_FAILURE() << "no exception for index " << c.index;
            } catch (const std::runtime_error& e) {
                // The right side is a std::string, so this compares text and not pointers.
                EXPECT_EQ(e.what(), prefix + c.error);
            }
            EXPECT_FLOAT_EQ(Number("qx"), -7.0f) << "written by a failing query";
            EXPECT_FLOAT_EQ(s.pose(0, 3), 1.0f);
            continue;
        }
        EXPECT_EQ(query->Interpolate(10, 100, &s), 3);
        EXPECT_FLOAT_EQ(s.pose(0, 3), c.x) << "index " << c.index;  // built in the given state
        EXPECT_FLOAT_EQ(s.pose(1, 3), c.y) << "index " << c.index;
        // The result has to arrive in both places: the state passed in and the target variable.
        EXPECT_FLOAT_EQ(memory.GetVariable("t").state.pose(0, 3), c.x);
        EXPECT_FLOAT_EQ(Number("qx"), static_cast<float>(c.ix));
        EXPECT_FLOAT_EQ(Number("qy"), static_cast<float>(c.iy));
    }
}

TEST_F(MatrixStatementsTest, AGridWithoutPointsHasNoValidIndex)
{
    // The definition accepts a count of 0; the refusal comes only when a query runs. With 0 * 2 =
    // 0 points even index 0 is too large.
    Define(0, 2);
    memory.SetVariableSingle("idx", 0, true);
    try {
        Query()->Interpolate(10, 100, &state);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Command MatrixQuery : Index for matrix Pallet is out of range: 0 >= 0x2");
    }
}

TEST_F(MatrixStatementsTest, QueryNeedsItsMatrixAndIndexVariable)
{
    // Neither the matrix nor idx exists yet, and the message names the matrix, so that is looked
    // up first.
    try {
        Query("Nowhere")->Interpolate(10, 100, &state);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Command MatrixQuery: Matrix Nowhere is not defined");
    }
    Define(3, 2);
    try {
        Query()->Interpolate(10, 100, &state);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Command MatrixQuery: Index variable idx is not defined");
    }
    // Now idx exists but holds a position. This raises std::invalid_argument, which is not a
    // std::runtime_error, so a caller that catches only the latter would miss it.
    memory.SetVariable(MemoryPosition("idx", state, false), StoreContentType::Unchanged);
    EXPECT_THROW(Query()->Interpolate(10, 100, &state), std::invalid_argument);  // not a number variable
}

TEST_F(MatrixStatementsTest, QueryTargetJointsComeFromTheInverseKinematics)
{
    TestSupport::TestKinematic kinematic;
    // Must come before the query runs, since the target's joints are then taken from this
    // kinematic.
    memory.SetKinematic(&kinematic);
    Define(3, 2);
    // Index 4 is column 1, row 1, so the pose is x 50, y 50. Mixing the joints of A, B and C would
    // give 5 - 20 = -15, so a joint value of 50 can come only from the inverse kinematics.
    memory.SetVariableSingle("idx", 4, true);
    DataTypes::RobotState s = Point(0, 0, 0, 0, 0);
    s.pose = DataTypes::Matrix44();
    Query()->Interpolate(10, 100, &s);
    const DataTypes::RobotState t = memory.GetVariable("t").state;
    EXPECT_FLOAT_EQ(t.jointSetpoints[0], 50.0f);  // the test kinematic's joints 1-3 are x, y, z
    EXPECT_FLOAT_EQ(t.jointSetpoints[1], 50.0f);
    EXPECT_FLOAT_EQ(s.jointSetpoints[0], 0.0f);   // the given state keeps its joints
}

TEST_F(MatrixStatementsTest, ReadersNameTheMissingOrWrongAttribute)
{
    // Nr is left out here, while the query below has one that is not a number. The two readers
    // must report these as different errors.
    auto definition = ReadStatement<CommandMatrixDefinition>(
        R"(<MatrixDefinition CntX="3" CntY="2" Name="P" VarPointA="A" VarPointB="B" VarPointC="C"/>)");
    EXPECT_FALSE(definition->readOk);
    EXPECT_TRUE(log.Contains("Error: Could not read MatrixDefinition: Could not find attribute 'Nr'"));

    auto query = ReadStatement<CommandMatrixQuery>(
        R"(<MatrixQuery Nr="x" Name="P" VarIndex="i" VarTargetPos="t" VarCntX="x" VarCntY="y"/>)");
    EXPECT_FALSE(query->readOk);
    EXPECT_TRUE(log.Contains("Error: Could not read MatrixQuery: Could not parse attribute 'Nr'"));

    auto good = ReadStatement<CommandMatrixDefinition>(
        R"(<MatrixDefinition Nr="4" CntX="3" CntY="2" Name="P" VarPointA="A" VarPointB="B" VarPointC="C"/>)");
    EXPECT_TRUE(good->readOk);
    EXPECT_TRUE(log.Contains("   Nr. 4: MatrixDefinition: P [3,2] A: A, B: B, C: C"));
    // In this text -42 is shown for a predecessor and -2 for successors that nobody has set.
    EXPECT_EQ(good->ToString(), "Command MatrixDefinition P [3,2] A: A, B: B, C: C - Pre: -42 - Succ: -2 -2 -2");
}

// ---- what survives ProgramMemory::Clear ----

struct StaticCase {
    const char* what;
    // An int instead of the enum, so that -1 can stand for no interpreter.
    int ipoType;  // -1: no interpreter
    bool survives;
};

TEST_F(MatrixStatementsTest, OnlyWhatTheLogicProgramCreatesStaysThroughClear)
{
    // Surviving takes both the logic type and the right kind of statement: the query target is
    // expected to vanish although a logic interpreter ran the query.
    const StaticCase cases[] = {
        {"store", IPO::IpoTypeLogic, true},      {"store", IPO::IpoTypeMotion, false},
        {"store", IPO::IpoTypeDirect, false},    {"store", -1, false},
        {"definition", IPO::IpoTypeLogic, true}, {"definition", IPO::IpoTypeMotion, false},
        {"loop target", IPO::IpoTypeLogic, false}, {"query target", IPO::IpoTypeLogic, false},
    };
    int row = 0;
    for (const StaticCase& c : cases) {
        // A name of its own per row: a variable that exists keeps its static mark when stored again.
        const std::string kept = "kept" + std::to_string(row++);
        memory.Clear();
        SetPoints(Point(0, 0, 0, 0, 0), Point(100, 0, 0, 30, 10), Point(0, 50, 0, 0, -20));
        // Stays null for type -1. It is declared outside the branches because the statements hold
        // a plain pointer to it and must be gone before it is destroyed.
        std::unique_ptr<IPO> ipo;
        if (c.ipoType >= 0) {
            ipo = std::make_unique<IPO>(static_cast<IPO::IpoType>(c.ipoType));
        }
        const std::string what = c.what;
        bool present = false;
        if (what == "store") {
            auto store =
                ReadStatement<CommandStoreData>("<Store Type=\"number\" Name=\"" + kept + "\" Value=\"3\"/>", &memory);
            store->context = ipo.get();
            store->Interpolate(10, 100, &state);
            memory.Clear();
            present = memory.HasVariable(kept);
        } else if (what == "definition") {
            // The motion row follows the logic row, whose Pallet survived. Defining the name again
            // must drop that protection, unlike with variables, or the motion row would still find
            // the matrix.
            Define(3, 2, ipo.get());
            memory.Clear();
            present = memory.HasMatrixDefinition("pallet");
        } else if (what == "loop target") {
            Loop()->Interpolate(10, 100, &state);
            memory.Clear();
            present = memory.HasVariable("target") || memory.HasVariable("ix");
        } else {
            Define(3, 2, ipo.get());
            memory.SetVariableSingle("idx", 1, true);
            auto query = Query();
            query->context = ipo.get();
            query->Interpolate(10, 100, &state);
            memory.Clear();
            // One leftover is enough to count as surviving, so both the target and the counter
            // have to be gone.
            present = memory.HasVariable("t") || memory.HasVariable("qx");
        }
        EXPECT_EQ(present, c.survives) << c.what << " in interpreter type " << c.ipoType;
    }
}

} // namespace
