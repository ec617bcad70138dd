/*
 * Tests the gantry kinematics, where the flange position is a base offset plus each joint value
 * times a direction vector. The first part runs the same properties over a table of classes and
 * options, each written to a robot file and initialized from it. The second part works through
 * numeric examples on single classes, and the last covers the reading of attributes and the
 * reported failures. SetJoints turns joints into a pose and SetPosition turns a pose into joints,
 * so most tests feed the result of one into the other. Failure reason and mode are process-wide
 * and are reset by the ScratchRobot in each fixture.
 */
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "foundation/ExternalAxis.h"
#include "foundation/LogSingleton.h"
#include "foundation/RobotState.h"
#include "kinematics/RobotKinematicCartesian1Axis.h"
#include "kinematics/RobotKinematicCartesian2AxisLine.h"
#include "kinematics/RobotKinematicCartesian2AxisPlane.h"
#include "kinematics/RobotKinematicCartesian3Axis.h"
#include "support/LogCapture.h"
#include "tests/kinematics/ArmTestKit.h"
#include "tests/kinematics/RobotFileBuilder.h"

namespace {

using DataTypes::Matrix44;
using DataTypes::Vector3;
using ArmTest::ExpectAt;
using ArmTest::RotationDifferenceDeg;
using ArmTest::ThrownCode;
using ArmTest::TranslationDifference;

void ExpectAbc(const Matrix44& m, float a, float b, float c, float tolerance = 0.0001f)
{
    float A, B, C;
    m.MatrixToABC(&A, &B, &C);
    EXPECT_NEAR(A, a, tolerance);
    EXPECT_NEAR(B, b, tolerance);
    // Dropping the sign also makes -90 equal to 90, so this helper suits the C values of 0 and 180
    // used here.
    EXPECT_NEAR(std::fabs(C), std::fabs(c), tolerance);  // 180 and -180 are one orientation
}

// ---------------------------------------------------------------- the four kinds as a table

struct Kind {
    // Used as the suffix of the test name, so it has to be unique and free of spaces and
    // punctuation other than underscores.
    const char* name;
    // Goes into the Type attribute of the file and into RobotKinematic::Create. Two keys,
    // "Cartesian3Axis" and "Cartesian", lead to the same class.
    const char* typeKey;
    const char* className;
    // Returns a new object that the caller owns.
    std::function<RobotKinematic*()> make;
    int axes;             // robot joints without the fourth axis
    bool fourthAxis;
    bool linearOffsets;   // the base rides on dependent external axes
    const char* geometry; // Kinematic attributes: skewed, scaled directions and a base offset
    // Two per joint row, a minimum and a maximum: 8 stands for A1 to A4. The plane kind writes
    // three rows although it has two axes.
    int writtenLimits;    // attributes UpdateConfigurationFile writes
};

// Found by the test framework through argument lookup; without it a failure would print the raw
// bytes of the struct.
void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

// The directions are neither of unit length nor perpendicular, so a solution that used a plain
// projection or a transposed matrix instead of a real inverse would give wrong joints.
const char* const kSkewed3 = "xOffset=\"-120\" yOffset=\"35\" zOffset=\"260\" dirA1=\"1.5 0.2 0\" "
                             "dirA2=\"-0.1 0.9 0.05\" dirA3=\"0 0.3 -2\"";
// The two directions stay independent in x and z, where their determinant is 1.2 * -0.8 - 0.3 *
// 0.2 = -1.02. The plane's text below has the same numbers in x and y.
const char* const kSkewedLine = "xOffset=\"10\" yOffset=\"-40\" zOffset=\"90\" dirA1=\"1.2 0.1 0.3\" dirA2=\"0.2 0 -0.8\"";
const char* const kSkewedPlane = "xOffset=\"10\" yOffset=\"-40\" zOffset=\"90\" dirA1=\"1.2 0.3 0.1\" dirA2=\"0.2 -0.8 0\"";

const std::vector<Kind>& Kinds()
{
    // Built on the first call, so the table is complete whenever the suite asks for it. The
    // OneAxis rows have three axes like the ThreeAxis rows; in this table they differ in class and
    // in not following the external axes.
    static const std::vector<Kind> kinds = {
        {"OneAxis", "Cartesian1Axis", "RobotKinematicCartesian1Axis", [] { return new RobotKinematicCartesian1Axis(); },
         3, false, false, kSkewed3, 6},
        {"OneAxis_FourthAxis", "Cartesian1Axis", "RobotKinematicCartesian1Axis",
         [] { return new RobotKinematicCartesian1Axis(); }, 3, true, false, kSkewed3, 8},
        {"ThreeAxis", "Cartesian3Axis", "RobotKinematicCartesian3Axis",
         [] { return new RobotKinematicCartesian3Axis(); }, 3, false, true, kSkewed3, 6},
        {"ThreeAxis_FourthAxis", "Cartesian", "RobotKinematicCartesian3Axis",
         [] { return new RobotKinematicCartesian3Axis(); }, 3, true, true, kSkewed3, 8},
        {"Line", "Cartesian2AxisLine", "RobotKinematicCartesian2AxisLine",
         [] { return new RobotKinematicCartesian2AxisLine(); }, 2, false, true, kSkewedLine, 4},
        {"Plane", "Cartesian2AxisPlane", "RobotKinematicCartesian2AxisPlane",
         [] { return new RobotKinematicCartesian2AxisPlane(); }, 2, false, true, kSkewedPlane, 6},
    };
    return kinds;
}

Vector3 Direction(const RobotKinematic& k, int axis)
{
    // A cast to a reference throws std::bad_cast if the object is not a Cartesian kind, so a wrong
    // table row fails at once.
    const auto& c = dynamic_cast<const RobotKinematicCartesian&>(k);
    return axis == 0 ? c.dirA1 : axis == 1 ? c.dirA2 : c.dirA3;
}

Vector3 BaseOffset(const RobotKinematic& k) { return dynamic_cast<const RobotKinematicCartesian&>(k).baseOffset; }

std::string FileText(const Kind& kind, const std::string& geometry)
{
    KinTest::RobotFile file;
    file.kinematicAttributes = std::string("Type=\"") + kind.typeKey + "\" " + geometry +
                               (kind.fourthAxis ? " FourthAxis=\"true\"" : "");
    // The A4 limits are written for every kind, also for those without a fourth axis.
    file.limits = "A1Min=\"-400\" A1Max=\"400\" A2Min=\"-400\" A2Max=\"400\" A3Min=\"-300\" A3Max=\"300\" "
                  "A4Min=\"-179\" A4Max=\"179\"";
    return file.Text();
}

class CartesianKindTest : public ::testing::TestWithParam<Kind> {
protected:
    std::unique_ptr<RobotKinematic> InitKind(const std::string& geometry)
    {
        std::unique_ptr<RobotKinematic> k(GetParam().make());
        // Every call writes the same file name in the fixture's scratch root, and the file is read
        // during Init, so a later call does not affect an object made earlier.
        k->Init("gantry", GetParam().typeKey, scratch.Write("gantry.xml", FileText(GetParam(), geometry)), 0);
        k->cycleTimeMS = 10;
        return k;
    }
    // The count the object itself should report in nrRobotJoints after Init.
    int Joints() const { return GetParam().axes + (GetParam().fourthAxis ? 1 : 0); }
    std::vector<float> Random(std::mt19937& rng) const
    {
        std::uniform_real_distribution<float> along(-390.0f, 390.0f);
        std::uniform_real_distribution<float> turn(-178.0f, 178.0f);
        std::vector<float> user(9, 0.0f);
        for (int j = 0; j < GetParam().axes; ++j) {
            // Keeps the third axis within 390 * 0.75 = 292.5, inside its limit of 300. The other
            // ranges, 390 and 178, also stay below the 400 and 179 of the file, so a checked
            // SetJoints accepts every set. Slots the kind does not use remain 0.
            user[j] = along(rng) * (j == 2 ? 0.75f : 1.0f);
        }
        if (GetParam().fourthAxis) {
            user[3] = turn(rng);
        }
        return user;
    }
    KinTest::ScratchRobot scratch;
};

TEST_P(CartesianKindTest, FlangeIsTheBaseOffsetPlusJointValuesTimesDirections)
{
    std::unique_ptr<RobotKinematic> k = InitKind(GetParam().geometry);
    EXPECT_EQ(k->nrRobotJoints, Joints());
    std::mt19937 rng(11);
    for (int n = 0; n < 50; ++n) {
        const std::vector<float> user = Random(rng);
        k->SetJoints(user.data(), true);
        // Offset and directions are taken from the object, so this tests how they are combined and
        // not how they were read. No tool is mounted, so the pose is that of the flange.
        Vector3 expected = BaseOffset(*k);
        for (int j = 0; j < GetParam().axes; ++j) {
            expected += Direction(*k, j) * user[j];
        }
        ExpectAt(k->pose, expected.x, expected.y, expected.z, 0.001f);
    }
}

TEST_P(CartesianKindTest, RoundTripWithAToolTurnedAboutZ)
{
    std::unique_ptr<RobotKinematic> k = InitKind(GetParam().geometry);
    Matrix44 tool;
    tool.ABCToMatrix(25.0f, 0.0f, 0.0f);
    tool.SetTranslation(12.0f, -7.0f, 95.0f);
    k->tool.toolFrame = tool;
    // Frame and inverse are separate fields, so they have to be set together; a stale inverse
    // would make the way back disagree with the way there.
    k->tool.toolFrameInverse = Matrix44::inverse(tool);
    std::mt19937 rng(20240611);
    for (int n = 0; n < 300; ++n) {
        const std::vector<float> user = Random(rng);
        float back[9];
        const Matrix44 forward = ArmTest::ThereAndBack(*k, user.data(), back);
        for (int j = 0; j < Joints(); ++j) {
            // The tool's own 25 degrees must not enter the fourth axis.
            ASSERT_NEAR(back[j], user[j], 0.001) << "set " << n << " joint " << j;
        }
        // Checked as well as the joints: after solving, the stored pose must still be the one the
        // target came from.
        ASSERT_LT(TranslationDifference(k->pose, forward), 0.01) << "set " << n;
        ASSERT_LT(RotationDifferenceDeg(k->pose, forward), 0.01) << "set " << n;
    }
}

TEST_P(CartesianKindTest, ExternalJointsAreStoredAndShiftTheBaseOfTheDependentKinds)
{
    std::unique_ptr<RobotKinematic> k = InitKind(GetParam().geometry);
    ExternalAxis rail;
    rail.Kinematic = ExternalAxis::Dependent;
    // With an angle of 0 the rail runs along y, so 100 mm of travel moves a dependent base by 100
    // in y, and lz0 raises it by 20.
    rail.DirectionAngleToY = 0;
    rail.lz0 = 20.0;
    k->AddExternalAxis(rail);
    std::vector<float> user(9, 0.0f);
    user[0] = 50.0f;
    k->SetJoints(user.data(), false);
    // Taken with the rail at 0, so the difference in y below is due to the rail alone.
    const Matrix44 still = k->pose;
    // Slot 6 is the first external axis.
    user[6] = 100.0f;
    k->SetJoints(user.data(), false);
    const float shiftY = GetParam().linearOffsets ? 100.0f : 0.0f;
    const float shiftZ = GetParam().linearOffsets ? 20.0f : 0.0f;
    EXPECT_NEAR(k->pose(1, 3) - still(1, 3), shiftY, 0.001);

    float given[9] = {0, 0, 0, 0, 0, 0, 100.0f, 7.0f, 8.0f};
    // The external values are taken from the array and not solved for. The target already contains
    // the rail's shift, so joint 1 comes back as 50 only if the solution uses the 100 given here;
    // otherwise the shift would be charged to the robot's own axes.
    k->SetPosition(k->pose, given);
    float back[9];
    k->GetJoints(back);
    EXPECT_NEAR(back[0], 50.0f, 0.001);
    EXPECT_FLOAT_EQ(back[6], 100.0f);
    EXPECT_FLOAT_EQ(back[7], 7.0f);
    EXPECT_FLOAT_EQ(back[8], 8.0f);
    // Joints 0 with the rail at 0: the base offset, plus the rail's lz0 on the dependent kinds.
    const float zero[9] = {};
    k->SetJoints(zero, false);
    EXPECT_NEAR(k->pose(2, 3), BaseOffset(*k).z + shiftZ, 0.001);
}

TEST_P(CartesianKindTest, CloneComputesTheSameJointsAndPoses)
{
    std::unique_ptr<RobotKinematic> k = InitKind(GetParam().geometry);
    std::unique_ptr<RobotKinematic> copy(k->clone());
    EXPECT_EQ(copy->kinematicType, GetParam().className);
    EXPECT_EQ(copy->nrRobotJoints, k->nrRobotJoints);
    std::mt19937 rng(5);
    for (int n = 0; n < 20; ++n) {
        const std::vector<float> user = Random(rng);
        k->SetJoints(user.data(), false);
        copy->SetJoints(user.data(), false);
        // Exact equality is right here, because both objects run the same arithmetic on the same
        // numbers.
        ASSERT_EQ(copy->pose, k->pose);
        float given[9] = {};
        // The copy solves a pose computed by the source, which also tests the inverse matrix it
        // carries.
        copy->SetPosition(k->pose, given);
        float a[9];
        copy->GetJoints(a);
        for (int j = 0; j < Joints(); ++j) {
            ASSERT_NEAR(a[j], user[j], 0.001);
        }
    }
}

TEST_P(CartesianKindTest, ATargetOutsideTheLimitsChangesNothing)
{
    std::unique_ptr<RobotKinematic> k = InitKind(GetParam().geometry);
    std::vector<float> inside(9, 0.0f);
    inside[0] = 100.0f;
    k->SetJoints(inside.data(), true);
    const Matrix44 before = k->pose;

    std::vector<float> beyond = inside;
    beyond[0] = 450.0f;  // limit 400
    k->SetJoints(beyond.data(), false);  // without check any value is stored
    float stored[9];
    k->GetJoints(stored);
    EXPECT_FLOAT_EQ(stored[0], 450.0f);
    // A target beyond the limits is obtained by storing 450 without the check and keeping the
    // resulting pose. The object is then moved back inside, so that the refusals below have a
    // valid state to preserve.
    const Matrix44 outside = k->pose;
    k->SetJoints(inside.data(), false);
    ASSERT_EQ(k->pose, before);

    float given[9] = {};
    // The inverse path reports the same code, 14, as the checked SetJoints further down.
    EXPECT_EQ(ThrownCode([&] { k->SetPosition(outside, given); }), 14);
    // Pose and joints are both compared, because storing one before the limit check would leave
    // them contradicting each other.
    EXPECT_EQ(k->pose, before);
    k->GetJoints(stored);
    EXPECT_FLOAT_EQ(stored[0], 100.0f);
    EXPECT_EQ(ThrownCode([&] { k->SetJoints(beyond.data(), true); }), 14);
    EXPECT_EQ(k->pose, before);
}

TEST_P(CartesianKindTest, WriteBackSetsTheLimitAttributesOfTheKind)
{
    std::unique_ptr<RobotKinematic> k = InitKind(GetParam().geometry);
    float limits[9][2] = {};
    k->GetMinMaxValues(limits);
    for (int j = 0; j < 4; ++j) {
        // Every row gets its own numbers, -20 to 200 for joint 2, so a swapped row or a mixed-up
        // minimum and maximum shows.
        limits[j][0] = -10.0f * (j + 1);
        limits[j][1] = 100.0f * (j + 1);
    }
    ASSERT_TRUE(k->SetMinMaxValues(limits));
    tinyxml2::XMLDocument doc;
    // Keep stands for an attribute that the update has no business with and must leave in place.
    ASSERT_EQ(doc.Parse("<Robot><Kinematic/><SoftwareMinMax Keep=\"x\"/></Robot>"), tinyxml2::XML_SUCCESS);
    tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    k->UpdateConfigurationFile(&doc, robot);
    const tinyxml2::XMLElement* minmax = robot->FirstChildElement("SoftwareMinMax");
    int count = 0;
    for (const tinyxml2::XMLAttribute* a = minmax->FirstAttribute(); a != nullptr; a = a->Next()) {
        ++count;
    }
    // One is subtracted for Keep. Counting all attributes also catches limits written for rows the
    // kind should not write.
    EXPECT_EQ(count - 1, GetParam().writtenLimits);
    EXPECT_STREQ(minmax->Attribute("Keep"), "x");
    for (int j = 1; j <= GetParam().writtenLimits / 2; ++j) {
        const std::string base = "A" + std::to_string(j);
        EXPECT_FLOAT_EQ(minmax->FloatAttribute((base + "Min").c_str()), -10.0f * j) << base;
        EXPECT_FLOAT_EQ(minmax->FloatAttribute((base + "Max").c_str()), 100.0f * j) << base;
    }
    // The update must not add anything to the geometry element.
    EXPECT_EQ(robot->FirstChildElement("Kinematic")->FirstAttribute(), nullptr);

    // No "SoftwareMinMax": the error line, and the document stays as it was.
    tinyxml2::XMLDocument bare;
    // Without the limits element the update logs an error and must not create one.
    bare.Parse("<Robot><Kinematic/></Robot>");
    TestSupport::LogCapture capture;
    k->UpdateConfigurationFile(&bare, bare.FirstChildElement("Robot"));
    EXPECT_TRUE(capture.Contains(std::string(GetParam().className) +
                                 ": line SoftwareMinMax not found in robot configuration file!"));
    EXPECT_EQ(bare.FirstChildElement("Robot")->FirstChildElement("SoftwareMinMax"), nullptr);
}

TEST_P(CartesianKindTest, TypeKeyCreatesTheKind)
{
    std::unique_ptr<RobotKinematic> created(RobotKinematic::Create(GetParam().typeKey));
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->kinematicType, GetParam().className);
    // No file has been read yet, so the fourth axis is not counted, even for the rows that switch
    // it on.
    EXPECT_EQ(created->nrRobotJoints, GetParam().axes);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CartesianKindTest, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- numeric examples

class CartesianDefaultsTest : public ::testing::Test {
protected:
    // A template, so that tests keep the concrete type and can read its members. With the default
    // empty limits the SoftwareMinMax element is present but has no attributes, and the
    // constructor's limits stay in force.
    template <class K>
    void InitWith(K& k, const std::string& attributes, const std::string& limits = "")
    {
        KinTest::RobotFile file;
        file.kinematicAttributes = attributes;
        file.limits = limits;
        // The same type text is passed for every class; it shows up in the log lines, as in
        // "RKCartesianFlat gantry / Cartesian3Axis".
        k.Init("gantry", "Cartesian3Axis", scratch.Write("gantry.xml", file.Text()), 0);
        k.cycleTimeMS = 10;
    }
    KinTest::ScratchRobot scratch;
};

TEST_F(CartesianDefaultsTest, ThreeAxisDefaults)
{
    RobotKinematicCartesian3Axis k;
    EXPECT_EQ(k.KIN_TYPE_CONSTANT, "RobotKinematicCartesian3Axis");
    InitWith(k, "Type=\"Cartesian3Axis\"");
    const float user[9] = {100, 50, 20};
    k.SetJoints(user, true);
    // The default offset is (-195, -250, 130) and the third axis points down: -195 + 100 = -95,
    // -250 + 50 = -200, 130 - 20 = 110.
    ExpectAt(k.pose, -95, -200, 110);
    ExpectAbc(k.pose, 0, 0, 180);
    float given[9] = {};
    k.SetPosition(k.pose, given);
    float back[9];
    k.GetJoints(back);
    EXPECT_NEAR(back[0], 100, 0.001);
    EXPECT_NEAR(back[1], 50, 0.001);
    EXPECT_NEAR(back[2], 20, 0.001);
    // Constructor defaults that Init keeps, and those a fresh object holds.
    EXPECT_FLOAT_EQ(k.jointLimits[2][1], 300);
    EXPECT_FLOAT_EQ(k.jointLimits[6][0], -179.5f);
    // Init replaces these values with those of the file, for example 1100 for maxAccLin, so the
    // constructor's own defaults need an object that was never initialized.
    RobotKinematicCartesian3Axis fresh;
    EXPECT_DOUBLE_EQ(fresh.maxAccLin, 1000.0);
    EXPECT_DOUBLE_EQ(fresh.maxAccLinInc, 2000.0);
    EXPECT_FLOAT_EQ(fresh.maxJointAccelerationIncs[8], 100);
    EXPECT_FLOAT_EQ(fresh.jointLimits[4][1], 0);
}

TEST_F(CartesianDefaultsTest, FourthAxisAngleIsTheOrientationA)
{
    RobotKinematicCartesian3Axis k;
    InitWith(k, "Type=\"Cartesian3Axis\" FourthAxis=\"1\"");
    ASSERT_EQ(k.nrRobotJoints, 4);
    const float user[9] = {100, 50, 20, 30};
    k.SetJoints(user, true);
    ExpectAbc(k.pose, 30, 0, 180);
    Matrix44 target;
    // Built from angles and position and not taken from k.pose, so the test does not depend on the
    // forward calculation.
    target.ABCToMatrix(30.0f, 0.0f, 180.0f);
    target.SetTranslation(-95.0f, -200.0f, 110.0f);
    float given[9] = {};
    k.SetPosition(target, given);
    float back[9];
    k.GetJoints(back);
    EXPECT_NEAR(back[3], 30, 0.0001);
}

TEST_F(CartesianDefaultsTest, FourthAxisIsReadFromTheFlangeNotFromTheTarget)
{
    RobotKinematicCartesian3Axis k;
    InitWith(k, "Type=\"Cartesian3Axis\" FourthAxis=\"1\"");
    Matrix44 tool;
    tool.ABCToMatrix(40.0f, 0.0f, 0.0f);  // a tool turned 40 degrees about the flange z axis
    k.tool.toolFrame = tool;
    k.tool.toolFrameInverse = Matrix44::inverse(tool);
    const float user[9] = {100, 50, 20, 30};
    k.SetJoints(user, false);
    float given[9] = {};
    // The pose includes the tool, so the solution has to remove it with toolFrameInverse before it
    // reads the angle. The flange points down, which makes the tool's turn count backwards in the
    // target.
    k.SetPosition(k.pose, given);
    float back[9];
    k.GetJoints(back);
    EXPECT_NEAR(back[3], 30, 0.001);  // the target's own atan2 would read 30 - 40
}

TEST_F(CartesianDefaultsTest, PlaneKindReportsZeroAngles)
{
    RobotKinematicCartesian2AxisPlane k;
    InitWith(k, "Type=\"Cartesian2AxisPlane\"");
    const float user[9] = {40, 60};
    k.SetJoints(user, true);
    ExpectAt(k.pose, 40, 60, 0);
    ExpectAbc(k.pose, 0, 0, 0);
    // The angles all read 0 although the second axis is reversed, so the orientation is checked in
    // the matrix itself.
    EXPECT_FLOAT_EQ(k.pose(1, 1), -1.0f);
    EXPECT_FLOAT_EQ(k.pose(2, 2), 1.0f);
}

TEST_F(CartesianDefaultsTest, LineKindSolvesInItsPlaneAndStoresThePoseThere)
{
    RobotKinematicCartesian2AxisLine k;
    InitWith(k, "Type=\"Cartesian2AxisLine\" dirA1=\"1 0 0\" dirA2=\"0 0 -1\"");
    Matrix44 target;
    // y = 50 cannot be reached by axes along x and z. The solution ignores it, and the stored pose
    // has y = 0 and not the requested 50. Joint 2 is 40 because its direction is -z: -40 / -1.
    target.SetTranslation(30.0f, 50.0f, -40.0f);
    float given[9] = {};
    k.SetPosition(target, given);
    float back[9];
    k.GetJoints(back);
    EXPECT_NEAR(back[0], 30, 0.001);
    EXPECT_NEAR(back[1], 40, 0.001);
    ExpectAt(k.pose, 30, 0, -40);
}

TEST_F(CartesianDefaultsTest, DirectionLengthIsMillimetresPerUnit)
{
    RobotKinematicCartesian3Axis k;
    InitWith(k, "Type=\"Cartesian3Axis\" xOffset=\"0\" yOffset=\"0\" zOffset=\"0\" dirA1=\"2 0 0\"");
    const float ten[9] = {10};
    k.SetJoints(ten, true);
    // 10 units along a direction of length 2 move the flange by 20 mm, and the way back has to
    // divide by the length again to give 10.
    ExpectAt(k.pose, 20, 0, 0);
    float given[9] = {};
    k.SetPosition(k.pose, given);
    float back[9];
    k.GetJoints(back);
    EXPECT_NEAR(back[0], 10, 0.001);
}

TEST_F(CartesianDefaultsTest, DirectionTextWithTwoNumbersKeepsTheThird)
{
    RobotKinematicCartesian3Axis k;
    TestSupport::LogCapture capture;
    // dirA2 is set to x because dirA1 now points along y, the default of dirA2; with two equal
    // directions the matrix would have no inverse.
    InitWith(k, "Type=\"Cartesian3Axis\" dirA1=\"0 1\" dirA2=\"1 0 0\" dirA3=\"0.5 nan -1\"");
    EXPECT_FLOAT_EQ(k.dirA1.x, 0);
    EXPECT_FLOAT_EQ(k.dirA1.y, 1);
    EXPECT_FLOAT_EQ(k.dirA1.z, 0);
    // A component that is not a number is refused and keeps its value; the others are read.
    EXPECT_FLOAT_EQ(k.dirA3.x, 0.5f);
    EXPECT_FLOAT_EQ(k.dirA3.y, 0);
    EXPECT_FLOAT_EQ(k.dirA3.z, -1);
    EXPECT_TRUE(capture.ContainsPart("component 1 of dirA3 is not a finite number"));
}

TEST_F(CartesianDefaultsTest, VirtualBoxFollowsTheFlangeWithAToolMounted)
{
    // The tool reaches 150 mm below the flange. The box guards the flange in SetJoints; its
    // direction of motion must be judged from the flange as well.
    RobotKinematicCartesian3Axis k;
    InitWith(k, "Type=\"Cartesian3Axis\"");
    Matrix44 tool;
    // The flange z axis points down, so the tip is 150 mm lower than the flange: with the flange
    // at z = 10 the tip is at -140, already outside the box.
    tool.SetTranslation(0, 0, 150);
    k.tool.toolFrame = tool;
    k.tool.toolFrameInverse = Matrix44::inverse(tool);
    ASSERT_TRUE(k.SetVirtualBox(true, Vector3(-1000, -1000, 0), Vector3(1000, 1000, 1000)));
    const float high[9] = {0, 0, 120};  // flange z = 130 - 120 = 10
    // Accepted although the tip is below the box, because only the flange counts.
    k.SetJoints(high, true);
    const float low[9] = {0, 0, 131};  // flange z = -1, moving down
    TestSupport::LogCapture capture;
    // The flange goes from 10 to -1 and so moves further out. If the previous height were taken
    // from the pose with the tool, -140, the step to -1 would look like a move back up and pass.
    EXPECT_EQ(ThrownCode([&] { k.SetJoints(low, true); }), 35);
    EXPECT_TRUE(capture.ContainsPart("Virtual box violated: z -1 < 0"));
    const float lower[9] = {0, 0, 132};
    // Stored without the check to stand at -2, further outside than the next target. Going from
    // there to -1 is still outside the box but heads back in, so nothing is thrown and the code is
    // 0.
    k.SetJoints(lower, false);
    EXPECT_EQ(ThrownCode([&] { k.SetJoints(low, true); }), 0);  // moving back up is accepted
}

TEST_F(CartesianDefaultsTest, DefaultLineKindHasSingularDirectionsAndFailsWithoutThrowing)
{
    RobotKinematicCartesian2AxisLine k;
    TestSupport::LogCapture capture;
    // Both default directions together leave a matrix without an inverse. Init has to turn that
    // into a logged reason, because an exception would escape to whoever creates the robot.
    EXPECT_NO_THROW(InitWith(k, "Type=\"Cartesian2AxisLine\""));
    EXPECT_TRUE(capture.ContainsPart("RobotKinematicCartesian2AxisLine: axis directions do not span the workspace: "
                                     "Matrix inversion: determinant is zero"));
    EXPECT_EQ(KinTest::Reason(), "54 Robot Ini not complete");
    EXPECT_EQ(KinTest::OpMode(), 1);
    // The inverse keeps its default-constructed value and is not left half computed.
    EXPECT_EQ(k.axisMatrixInverse, Matrix44());
    const float user[9] = {10, 20};
    EXPECT_NO_THROW(k.SetJoints(user, true));  // a kinematic object stays usable in mode 1
}

TEST_F(CartesianDefaultsTest, InitLogLines)
{
    RobotKinematicCartesian2AxisPlane plane;
    TestSupport::LogCapture capture;
    InitWith(plane, "Type=\"Cartesian2AxisPlane\" lx=\"800\"", "A1Min=\"-5\" A1Max=\"750\"");
    EXPECT_TRUE(capture.Contains("RKCartesianFlat gantry / Cartesian3Axis  - Kinematic Data: "));
    EXPECT_TRUE(capture.Contains("   Linear Axis 1:  Dir 1.0, 0.0, 0.0   Length: 800.0"));
    EXPECT_FALSE(capture.ContainsPart("Linear Axis 3"));
    // The limits come from the arguments above, while 11 and 101 are the builder's default
    // velocity and acceleration for A1.
    EXPECT_TRUE(capture.Contains(
        "   Joint 0:  Min -5.0  Max 750.0   MaxVel 11.0   MaxAcc 101.0   JointOffset 0.0   JointDirection 1.0"));
    // Drops the lines of the first object, so the checks below see only those of the second.
    capture.Clear();
    RobotKinematicCartesian3Axis three;
    InitWith(three, "Type=\"Cartesian3Axis\" FourthAxis=\"0\"");
    EXPECT_TRUE(capture.Contains("RKCartesian gantry / Cartesian3Axis  - Kinematic Data: "));
    EXPECT_TRUE(capture.Contains("   Linear Axis 3:  Dir 0.0, 0.0, -1.0   Length: 100.0"));
    EXPECT_TRUE(capture.Contains("   Offset: -195.0, -250.0, 130.0"));
    EXPECT_TRUE(capture.Contains("Fourth Axis is NOT available"));
}

// ---------------------------------------------------------------- reader

TEST_F(CartesianDefaultsTest, FourthAxisFollowsTheBooleanRuleAndGatesItsLimits)
{
    struct Case {
        const char* text;
        int joints;
    };
    // Any number other than 0 counts as true, and so does the word true in the spellings listed;
    // "yes" and an empty text do not.
    for (const Case& c : {Case{"True", 4}, Case{"TRUE", 4}, Case{"2", 4}, Case{"0", 3}, Case{"False", 3},
                          Case{"yes", 3}, Case{"", 3}}) {
        RobotKinematicCartesian1Axis k;
        InitWith(k, std::string("Type=\"Cartesian1Axis\" FourthAxis=\"") + c.text + "\"",
                 "A3Min=\"-2\" A3Max=\"222\" A4Min=\"-90\" A4Max=\"90\"");
        EXPECT_EQ(k.nrRobotJoints, c.joints) << c.text;
        EXPECT_EQ(k.fourthAxis, c.joints == 4) << c.text;
        EXPECT_FLOAT_EQ(k.jointLimits[2][1], 222);
        // The file always gives A4Max as 90. Without a fourth axis it is not read, and the default
        // 179.5 stays.
        EXPECT_FLOAT_EQ(k.jointLimits[3][1], c.joints == 4 ? 90.0f : 179.5f) << c.text;
    }
}

TEST_F(CartesianDefaultsTest, TwoAxisReadersTakeTheirLimitRows)
{
    RobotKinematicCartesian2AxisLine line;
    // dirA2 is given so that the directions are not singular, which the defaults of this class
    // are.
    InitWith(line, "Type=\"Cartesian2AxisLine\" dirA2=\"0 0 -1\" xOffset=\"5\" yOffset=\"6\" zOffset=\"7\" ly=\"42\"",
             "A1Max=\"111\" A2Max=\"222\" A3Max=\"333\"");
    EXPECT_FLOAT_EQ(line.jointLimits[1][1], 222);
    EXPECT_FLOAT_EQ(line.jointLimits[2][1], 300);  // not read by the line kind
    EXPECT_FLOAT_EQ(line.baseOffset.z, 7);
    EXPECT_FLOAT_EQ(line.ly, 42);
    RobotKinematicCartesian2AxisPlane plane;
    InitWith(plane, "Type=\"Cartesian2AxisPlane\"", "A1Max=\"111\" A2Max=\"222\" A3Max=\"333\"");
    // The plane kind reads a third limit row although it has only two axes; the line kind above
    // does not.
    EXPECT_FLOAT_EQ(plane.jointLimits[2][1], 333);
}

struct ReaderCase {
    const char* name;
    std::function<RobotKinematic*()> make;
    // A function and not a fixed path, because the scratch root exists only once the test's
    // fixture has been built.
    std::function<std::string(KinTest::ScratchRobot&)> file;  // path of the robot file
    // Receives the path because some messages end with it.
    std::function<std::string(const std::string&)> error;     // expected error text for the path
    std::string reason;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class CartesianReaderTest : public ::testing::TestWithParam<ReaderCase> {
protected:
    KinTest::ScratchRobot scratch;
};

TEST_P(CartesianReaderTest, FailureReasons)
{
    const std::string path = GetParam().file(scratch);
    TestSupport::LogCapture capture;
    std::unique_ptr<RobotKinematic> k(GetParam().make());
    k->Init("gantry", "x", path, 0);
    EXPECT_TRUE(capture.Contains(GetParam().error(path))) << GetParam().error(path);
    // A later failure overwrites an earlier reason. The error text is therefore searched in the
    // whole log, while the reason compared here may belong to a different, later failure of the
    // same Init.
    EXPECT_EQ(KinTest::Reason(), GetParam().reason);
    EXPECT_EQ(KinTest::OpMode(), 1);
}

// Writes the file with one element left out and returns its path, so it can serve directly as the
// file function of a case.
std::string Without(KinTest::ScratchRobot& s, const std::string& element, const std::string& type)
{
    KinTest::RobotFile file;
    file.kinematicAttributes = "Type=\"" + type + "\" dirA2=\"0 0 -1\"";
    file.limits = "";
    file.omit.insert(element);
    return s.Write("gantry.xml", file.Text());
}

INSTANTIATE_TEST_SUITE_P(
    Files, CartesianReaderTest,
    ::testing::Values(
        ReaderCase{"LineMissingFileUsesTheShortName", [] { return new RobotKinematicCartesian2AxisLine(); },
                   [](KinTest::ScratchRobot& s) { return s.Path("missing.xml"); },
                   [](const std::string& p) { return "RobotKinematicCartesian: could not find robot ini file: " + p; },
                   // without a file the default directions stay singular, which is reported last
                   "54 Robot Ini not complete"},
        ReaderCase{"ThreeAxisMissingFile", [] { return new RobotKinematicCartesian3Axis(); },
                   [](KinTest::ScratchRobot& s) { return s.Path("missing.xml"); },
                   [](const std::string& p) {
                       // Here reason 51 stays the last one: the default directions of the
                       // three-axis kind span the workspace, so no singular matrix is reported
                       // afterwards as it is for the line kind.
                       return "RobotKinematicCartesian3Axis: could not find robot ini file: " + p;
                   },
                   "51 Robot Ini not found"},
        ReaderCase{"LineNotParsable", [] { return new RobotKinematicCartesian2AxisLine(); },
                   [](KinTest::ScratchRobot& s) { return s.Write("bad.xml", "<Robot><Kinematic></Robot>"); },
                   [](const std::string& p) {
                       return "RobotKinematicCartesian2AxisLine: could not read robot ini file correctly: " + p;
                   },
                   // the default directions are singular as well, which is reported last
                   "54 Robot Ini not complete"},
        ReaderCase{"PlaneNoRoot", [] { return new RobotKinematicCartesian2AxisPlane(); },
                   [](KinTest::ScratchRobot& s) { return s.Write("root.xml", "<Other/>"); },
                   [](const std::string&) {
                       return std::string("RobotKinematicCartesian2AxisPlane: line Robot not found in robot ini file!");
                   },
                   "53 Robot Ini not complete"},
        ReaderCase{"OneAxisNoKinematic", [] { return new RobotKinematicCartesian1Axis(); },
                   [](KinTest::ScratchRobot& s) { return Without(s, "Kinematic", "Cartesian1Axis"); },
                   [](const std::string&) {
                       return std::string("RobotKinematicCartesian1Axis: line Kinematic not found in robot ini file!");
                   },
                   "54 Robot Ini not complete"},
        ReaderCase{"ThreeAxisNoLimitsThenNoVelocities", [] { return new RobotKinematicCartesian3Axis(); },
                   [](KinTest::ScratchRobot& s) {
                       KinTest::RobotFile file;
                       file.kinematicAttributes = "Type=\"Cartesian3Axis\"";
                       // Two sections are missing on purpose. The limits are reported first and
                       // the velocities after them, so the log is searched for the first error
                       // while the stored reason is the 56 of the second.
                       file.omit = {"SoftwareMinMax", "JointVelocities"};
                       return s.Write("gantry.xml", file.Text());
                   },
                   [](const std::string&) {
                       return std::string(
                           "RobotKinematicCartesian3Axis: line SoftwareMinMax not found in robot ini file!");
                   },
                   "56 Robot Ini not complete"}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

} // namespace
