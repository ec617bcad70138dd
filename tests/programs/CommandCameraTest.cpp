// The "Camera" statement: its element, the camera and type checks, the target stored into the two
// variables, and a camera without a valid target stopping the statement with the variables kept.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "foundation/Matrix44.h"
#include "motion/IPO.h"
#include "programs/CommandCamera.h"
#include "programs/ProgramMemory.h"
#include "programs/StatementDriver.h"
#include "support/LogCapture.h"
#include "tests/vision/CameraKit.h"
#include "vision/CameraManager.h"

namespace {

using Programs::MemoryPosition;
using Programs::StoreContentType;
using TestSupport::ReadStatement;

// The camera is written as Cam and the variables as MyPos and Cls, so the tests also cover how
// letter case is treated.
const char* const statementXml =
    R"(<Camera Nr="4" CameraName="Cam" CameraType="%TYPE%" VarTargetPos="MyPos" VarModelClass="Cls"/>)";

std::string Statement(const std::string& type)
{
    std::string xml = statementXml;
    // Six is the length of the placeholder. It must be present in the text, otherwise find returns
    // npos and replace throws.
    xml.replace(xml.find("%TYPE%"), 6, type);
    return xml;
}

class CameraStatement : public ::testing::Test {
protected:
    // Gives the variables start values that differ from the target the test camera delivers, so
    // both an overwrite and a failure to overwrite can be seen. Column 3 of the pose holds the
    // position.
    CameraStatement()
    {
        DataTypes::RobotState s;
        s.pose(0, 3) = 1;
        s.pose(1, 3) = 2;
        s.pose(2, 3) = 3;
        s.angleA = 5;
        s.angleB = 6;
        s.angleC = 7;
        memory.SetVariable(MemoryPosition("mypos", s, false), StoreContentType::Unchanged);
        memory.SetVariable(MemoryPosition("cls", 42.0, false), StoreContentType::Number);
        // The interpreter only borrows the manager, and the statement reaches its cameras through
        // this interpreter as context.
        interpreter.cameras = &cameras;
    }

    std::shared_ptr<CameraKit::TestCamera> AddCamera(const std::string& type)
    {
        // Registered in lower case while the statement asks for Cam, so every successful run also
        // shows that the lookup ignores case.
        auto camera = std::make_shared<CameraKit::TestCamera>(type, "cam");
        cameras.Add(camera);
        return camera;
    }
    // The text of what Interpolate throws, or "ok" with its result checked; the statement runs in
    // the given interpreter, by default the one handed the fixture's cameras.
    std::string Run(const std::string& type, Programs::StatementContext* context = nullptr)
    {
        auto statement = ReadStatement<CommandCamera>(Statement(type), &memory);
        statement->context = context != nullptr ? context : &interpreter;
        statement->successor = 5;
        try {
            // The return value is the statement to run next, here the successor 5. When the call
            // throws, this check is skipped and the message is returned instead. Any other
            // exception type is not caught and fails the test.
            EXPECT_EQ(statement->Interpolate(10, 100.0f, nullptr), 5);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "ok";
    }
    // Samples the position, an angle and the class number, so a partial write of either variable
    // is noticed.
    void ExpectVariablesUnchanged()
    {
        const MemoryPosition pos = memory.GetVariable("mypos");
        EXPECT_FLOAT_EQ(pos.state.pose(0, 3), 1.0f);
        EXPECT_FLOAT_EQ(pos.state.angleC, 7.0f);
        EXPECT_DOUBLE_EQ(memory.GetVariable("cls").value, 42.0);
    }

    TestSupport::LogCapture log;
    Programs::ProgramMemory memory;
    // Declared before the interpreter that points to it, so it is destroyed after it and the
    // pointer stays valid throughout.
    Camera::CameraManager cameras;  // stops its cameras when the test ends
    IPO interpreter{IPO::IpoTypeMotion};
};

TEST_F(CameraStatement, ReadsItsFourAttributesWithTheVariableNamesLowerCased)
{
    // Reading needs no program memory: the variable names are only stored here and looked up when
    // the statement runs.
    auto statement = ReadStatement<CommandCamera>(Statement("IFMO2D"), nullptr, true);
    EXPECT_TRUE(statement->readOk);
    EXPECT_EQ(statement->cameraName, "Cam");
    EXPECT_EQ(statement->cameraType, "IFMO2D");
    EXPECT_EQ(statement->posVariable, "mypos");
    EXPECT_EQ(statement->classVariable, "cls");
    EXPECT_EQ(statement->commandType, CommandTypeOther);
    EXPECT_TRUE(statement->IsCombinable());
    EXPECT_TRUE(log.Contains("   Nr. 4: Camera: Cam Type: IFMO2D PosVariable: mypos ClassVariable: cls"));
    statement->predecessor = 3;
    statement->successor = 5;
    EXPECT_EQ(statement->ToString(), "Command Camera Cam (IFMO2D) PosVariable: mypos ClassVariable: cls - Pre: 3 - "
                                     "Succ: 5 -2 -2");

    for (const char* attribute : {"CameraName", "CameraType", "VarTargetPos", "VarModelClass"}) {
        std::string xml = Statement("Sim");
        // Renaming one attribute per round makes just that one missing, which shows that none of
        // the four is optional.
        xml.replace(xml.find(attribute), std::string(attribute).size(), "Other");
        log.Clear();
        EXPECT_FALSE(ReadStatement<CommandCamera>(xml)->readOk) << attribute;
        EXPECT_EQ(log.ErrorTexts(), std::vector<std::string>{"Could not read CommandCamera, incomplete arguments"});
    }
}

struct TypeCase {
    const char* expected;  // the statement's CameraType
    const char* actual;    // the camera's type identifier
    const char* thrown;    // empty when accepted
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.expected << " for " << c.actual; }

class CameraType : public CameraStatement, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(CameraType, MatchesInAnyLetterCaseAndASimulatedCameraStandsInForAny)
{
    const TypeCase& c = GetParam();
    AddCamera(c.actual);
    const std::string result = Run(c.expected);
    // An empty text marks an accepted pair; otherwise the thrown text must also be the single
    // error in the log, and both variables must be untouched.
    if (*c.thrown != '\0') {
        EXPECT_EQ(result, c.thrown);
        EXPECT_EQ(log.ErrorTexts(), std::vector<std::string>{c.thrown});
        ExpectVariablesUnchanged();
        return;
    }
    ASSERT_EQ(result, "ok");
    const MemoryPosition pos = memory.GetVariable("mypos");
    EXPECT_EQ(pos.type, MemoryPosition::typePosition);
    EXPECT_FLOAT_EQ(pos.state.pose(0, 3), 10.0f);
    EXPECT_FLOAT_EQ(pos.state.pose(1, 3), 20.0f);
    EXPECT_FLOAT_EQ(pos.state.pose(2, 3), 30.0f);
    // Angles A and B were 5 and 6 before, so zero shows that the whole orientation is replaced and
    // not just the angle that is turned.
    EXPECT_FLOAT_EQ(pos.state.angleA, 0.0f);
    EXPECT_FLOAT_EQ(pos.state.angleB, 0.0f);
    EXPECT_FLOAT_EQ(pos.state.angleC, 45.0f);
    // The rotation block is rebuilt from the angles: a turn of 45 degrees about x.
    DataTypes::Matrix44 rotation;
    rotation.ABCToMatrix(0, 0, 45);
    for (int r = 0; r < 3; ++r) {
        for (int col = 0; col < 3; ++col) {
            EXPECT_NEAR(pos.state.pose(r, col), rotation(r, col), 1e-6) << r << col;
        }
    }
    // A fixed number, the sine of 45 degrees, ties down the direction of the turn without relying
    // on ABCToMatrix, which the loop above uses for its expected values.
    EXPECT_NEAR(pos.state.pose(2, 1), 0.70710678, 1e-6);
    EXPECT_DOUBLE_EQ(memory.GetVariable("cls").value, 7.0);
}

// A Sim camera is accepted where USB is asked for, and ifmo2d matches IFMO2D. In the messages the
// camera keeps the statement's spelling, Cam, and not the registered cam.
INSTANTIATE_TEST_SUITE_P(
    Types, CameraType,
    ::testing::Values(TypeCase{"Sim", "Sim", ""}, TypeCase{"USB", "Sim", ""}, TypeCase{"ifmo2d", "IFMO2D", ""},
                      TypeCase{"IFMO2D", "USB",
                               "CommandCamera: Type of camera Cam does not match, expected IFMO2D, is USB"},
                      TypeCase{"SolutionBinPicking", "IFMO2D",
                               "CommandCamera: Type of camera Cam does not match, expected SolutionBinPicking, "
                               "is IFMO2D"}));

TEST_F(CameraStatement, ACameraWithoutAValidTargetStopsTheStatementAndKeepsTheVariables)
{
    // The type matches, so the statement gets past that check and fails on the target alone.
    AddCamera("IFMO2D")->valid = false;
    EXPECT_EQ(Run("IFMO2D"), "CommandCamera: Camera Cam has no valid target");
    EXPECT_EQ(log.ErrorTexts(), std::vector<std::string>{"CommandCamera: Camera Cam has no valid target"});
    ExpectVariablesUnchanged();
}

TEST_F(CameraStatement, AMissingCameraOrVariableIsReportedAndChangesNothing)
{
    // No camera has been added yet, while both variables exist, so the lookup of the camera is
    // what fails.
    EXPECT_EQ(Run("Sim"), "CommandCamera: Camera Cam does not exist");
    ExpectVariablesUnchanged();

    // The variables are looked up first: without them the camera is not asked.
    auto camera = AddCamera("Sim");
    // The variables come back one at a time below, which shows the order of the lookups: position
    // first, then class, then camera.
    memory.Clear();
    EXPECT_EQ(Run("Sim"), "Command: Could not find variable \"mypos\"!");
    memory.SetVariable(MemoryPosition("mypos", DataTypes::RobotState(), false), StoreContentType::Unchanged);
    EXPECT_EQ(Run("Sim"), "Command: Could not find variable \"cls\"!");

    // An interpreter handed no cameras knows none.
    memory.SetVariable(MemoryPosition("cls", 42.0, false), StoreContentType::Number);
    // Both variables exist again and the fixture's manager still holds the camera, so the error
    // can only come from this interpreter having no manager of its own.
    IPO bare(IPO::IpoTypeMotion);
    EXPECT_EQ(Run("Sim", &bare), "CommandCamera: Camera Cam does not exist");
}

} // namespace
