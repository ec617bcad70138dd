// Circle geometry and the circular motion statement: circle numbers, errors, reading, target, logic-program cycles.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include <tinyxml2.h>

#include "programs/CircleParameters.h"
#include "programs/CommandCircular.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "support/LogCapture.h"
#include "support/StateAt.h"

using DataTypes::Vector3;

namespace {

using TestSupport::StateAt;

constexpr double kPi = 3.14159265358979323846;

// Compares each axis on its own with a non-fatal check, so one bad component does not hide the
// other two. The text names the compared quantity in the failure output. A tolerance of 0 demands
// exact equality.
void ExpectNear(const Vector3& actual, const Vector3& expected, float tolerance, const char* what)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

// Turns a refused construction into its text so that it can be compared directly. A null angle
// selects the three-point constructor, anything else the one with a given angle in degrees. An
// accepted circle yields the empty string, and an exception that is not a runtime_error passes
// through and fails the test.
std::string ErrorOf(const Vector3& p1, const Vector3& p2, const Vector3& p3, const double* angleDeg)
{
    try {
        if (angleDeg != nullptr) {
            CircleParameters circle(p1, p2, p3, *angleDeg);
        } else {
            CircleParameters circle(p1, p2, p3);
        }
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(CircleParameters, HalfCircleThroughTheHelper)
{
    // Start, helper and end lie at 0, 90 and 180 degrees on a circle of radius 1000 around the
    // origin, so every expected value below can be read off directly.
    CircleParameters circle(Vector3(1000, 0, 0), Vector3(0, 1000, 0), Vector3(-1000, 0, 0));
    ExpectNear(circle.centre, Vector3(0, 0, 0), 1e-3f, "centre");
    EXPECT_NEAR(circle.radius, 1000, 1e-3);
    // The travel from +x to +y is counter-clockwise seen from +z, yet the normal points to -z.
    // Increasing angles therefore turn left-handed about the normal, and code that builds
    // rotations from it depends on this sign.
    ExpectNear(circle.normal, Vector3(0, 0, -1), 1e-6f, "normal");
    EXPECT_NEAR(circle.arcAngle, kPi, 1e-5);
    // The angle passed to CalculatePosition counts from the start point in radians, so 0 gives the
    // start, pi/2 the helper and arcAngle the end.
    ExpectNear(circle.CalculatePosition(0), Vector3(1000, 0, 0), 1e-2f, "start");
    ExpectNear(circle.CalculatePosition(kPi / 2), Vector3(0, 1000, 0), 1e-2f, "helper");
    ExpectNear(circle.CalculatePosition(circle.arcAngle), Vector3(-1000, 0, 0), 1e-2f, "end");
    // From the start towards the helper's side.
    ExpectNear(circle.CalculateDirection(0), Vector3(0, 1, 0), 1e-6f, "direction");
}

TEST(CircleParameters, EndBeforeTheHelperTakesTheLongWay)
{
    // The end is only 90 degrees from the start when going clockwise, but that way misses the
    // helper. Passing the helper at 90 degrees first makes the arc 270 degrees, or 1.5 pi.
    CircleParameters circle(Vector3(1000, 0, 0), Vector3(0, 1000, 0), Vector3(0, -1000, 0));
    EXPECT_NEAR(circle.arcAngle, 1.5 * kPi, 1e-5);
    ExpectNear(circle.CalculatePosition(circle.arcAngle), Vector3(0, -1000, 0), 1e-2f, "end");
}

TEST(CircleParameters, GivenAngleRunsFromTheStartAndItsSenseSetsTheDirection)
{
    // With a given angle the third point only helps to fix the circle. Neither arc below ends at
    // it.
    const Vector3 p1(1000, 0, 0), p2(0, 1000, 0), p3(-1000, 0, 0);
    // A full turn must stay 2 pi and not be folded to 0, although its end coincides with its
    // start.
    CircleParameters full(p1, p2, p3, 360.0);
    EXPECT_NEAR(full.arcAngle, 2 * kPi, 1e-9);
    ExpectNear(full.CalculatePosition(full.arcAngle), p1, 1e-2f, "full circle");
    // From (1000, 0, 0) a quarter turn against the helper's side ends at (0, -1000, 0). The checks
    // fix where position and tangent go, not whether the sign is kept in the angle or in the
    // normal.
    CircleParameters backwards(p1, p2, p3, -90.0);
    ExpectNear(backwards.CalculatePosition(backwards.arcAngle), Vector3(0, -1000, 0), 1e-2f, "backwards");
    ExpectNear(backwards.CalculateDirection(0), Vector3(0, -1, 0), 1e-6f, "negative sense");
}

TEST(CircleParameters, TiltedCircleFromKnownCentreAndRadius)
{
    // Oracle: points built from a centre, a radius and two orthonormal in-plane axes.
    const Vector3 centre(120, -40, 310);
    const float radius = 75;
    Vector3 e1 = Vector3(1, 1, 0).Normalized();
    // The first vector is not perpendicular to e1 (their unnormalized dot product is 0.3 - 0.2 =
    // 0.1), so the cross product is shorter than 1 and needs its own normalization. Without it the
    // oracle would describe an ellipse.
    Vector3 e2 = Vector3::Cross(Vector3(0.3f, -0.2f, 1).Normalized(), e1).Normalized();
    auto at = [&](double deg) {
        double r = deg * kPi / 180;
        return centre + e1 * static_cast<float>(radius * std::cos(r)) + e2 * static_cast<float>(radius * std::sin(r));
    };
    // Measured from the start at 10 degrees, the helper lies at 60 and the end at 150 degrees.
    // These differences are what the circle has to report, since its angles begin at the start
    // point and not at e1.
    const Vector3 p1 = at(10), p2 = at(70), p3 = at(160);
    CircleParameters circle(p1, p2, p3);
    ExpectNear(circle.centre, centre, 1e-2f, "centre");
    EXPECT_NEAR(circle.radius, radius, 1e-2);
    EXPECT_NEAR(circle.arcAngle, 150 * kPi / 180, 1e-4);
    ExpectNear(circle.CalculatePosition(circle.arcAngle), p3, 2e-2f, "end");
    ExpectNear(circle.CalculatePosition(60 * kPi / 180), p2, 2e-2f, "helper");
    // A chord lies in the plane of the circle, so its dot product with the normal has to vanish.
    EXPECT_NEAR(Vector3::Dot(circle.normal, p2 - p1), 0, 1e-3);
    EXPECT_NEAR(circle.normal.Length(), 1, 1e-6);
    // The tangent is perpendicular to the radius and points along the travel.
    Vector3 tangent = circle.CalculateDirection(1.0);
    EXPECT_NEAR(Vector3::Dot(tangent, circle.CalculatePosition(1.0) - centre), 0, 1e-2);
    // A step of 0.001 rad at radius 75 gives a chord of about 0.075, nearly parallel to the
    // tangent. Only the sign of the product is tested, which tells forward from backward without
    // depending on the rounding of such a small difference.
    Vector3 ahead = circle.CalculatePosition(1.001) - circle.CalculatePosition(1.0);
    EXPECT_GT(Vector3::Dot(tangent, ahead), 0);
}

TEST(CircleParameters, InvalidCirclesAreRefusedWithTheirTexts)
{
    const double zero = 0.0, tiny = 0.05;
    EXPECT_EQ(ErrorOf(Vector3(0, 0, 0), Vector3(50, 0, 0), Vector3(100, 0, 0), nullptr),
              "CommandCircular: Invalid definition of circle, points are in line");
    // Start and helper coincide, so no unique circle exists. This is reported with the same text
    // as three distinct points on a line.
    EXPECT_EQ(ErrorOf(Vector3(0, 0, 0), Vector3(0, 0, 0), Vector3(100, 0, 0), nullptr),
              "CommandCircular: Invalid definition of circle, points are in line");
    EXPECT_EQ(ErrorOf(Vector3(1000, 0, 0), Vector3(0, 1000, 0), Vector3(-1000, 0, 0), &zero),
              "CommandCircular: Invalid definition of circle, target angle is 0");
    // An angle of 0.05 degrees is refused just like an exact 0, so the check works with a
    // threshold and not with equality.
    EXPECT_EQ(ErrorOf(Vector3(1000, 0, 0), Vector3(0, 1000, 0), Vector3(-1000, 0, 0), &tiny),
              "CommandCircular: Invalid definition of circle, target angle is 0");
    // Comparisons with NaN are false, so a check of the form "too small, refuse" would let this
    // point through. The constructor has to refuse it all the same.
    EXPECT_EQ(ErrorOf(Vector3(NAN, 0, 0), Vector3(0, 1000, 0), Vector3(-1000, 0, 0), nullptr),
              "CommandCircular: Invalid definition of circle, points are in line");
}

// Complete element that other tests alter by text replacement, so its spelling and spacing matter:
// if a searched piece is not found, std::string::replace throws out_of_range. From a start at
// (100, 0, 0) it describes a half circle of radius 100 around the origin.
const char* const kNumerical =
    "<Circular AbortCondition=\"false\" Nr=\"5\" vel=\"100\" acc=\"40\" smooth=\"0\" useAngle=\"false\" angle=\"0\" "
    "Source=\"numerical\" p1x=\"0\" p1y=\"100\" p1z=\"0\" p2x=\"-100\" p2y=\"0\" p2z=\"0\" a=\"90\" b=\"0\" c=\"0\" "
    "e1=\"10\" e2=\"0\" e3=\"0\" />";

// Gives each test its own empty variable memory and log capture, so stored positions and logged
// lines do not carry over from one test to the next.
class CommandCircularTest : public ::testing::Test {
protected:
    // Parses the text, lets a fresh statement read the root element and then connects it to the
    // fixture's memory. The XML document is destroyed on return, so the statement has to hold
    // copies of what it read. The memory pointer stays valid because the fixture outlives the
    // statement.
    CommandCircular Read(const std::string& xml, bool quiet = false)
    {
        tinyxml2::XMLDocument document;
        EXPECT_EQ(document.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
        CommandCircular circular;
        circular.ReadXML(document.RootElement(), quiet);
        circular.programMemory = &memory;
        return circular;
    }

    // Sets the position, the angle A and the first external joint, which is index 6 after the six
    // robot joints. Only the field angleA is changed; the rotation part of the pose stays as
    // StateAt built it.
    void StorePosition(const std::string& name, float x, float y, float z, float a, float e1)
    {
        DataTypes::RobotState s = StateAt(x, y, z);
        s.angleA = a;
        s.jointSetpoints[6] = e1;
        memory.SetVariable(Programs::MemoryPosition(name, s, false), Programs::StoreContentType::Unchanged);
    }

    Programs::ProgramMemory memory;
    TestSupport::LogCapture log;
};

TEST_F(CommandCircularTest, ReadsNumericalFormAndLogsItsLine)
{
    CommandCircular circular = Read(kNumerical);
    ASSERT_TRUE(circular.readOk);
    EXPECT_EQ(circular.className, "CommandCircular");
    EXPECT_FALSE(circular.useVariables);
    // Whole numbers of this size are exact in float, so a tolerance of 0 is enough to show that
    // the values arrive unchanged.
    ExpectNear(circular.helperPoint, Vector3(0, 100, 0), 0, "helper");
    ExpectNear(circular.endPoint, Vector3(-100, 0, 0), 0, "end");
    ExpectNear(circular.endOrientation, Vector3(90, 0, 0), 0, "orientation");
    EXPECT_TRUE(log.Contains("   Nr. 5: Circular 0.0 100.0 0.0, -100.0 0.0 0.0, Ori 90.0 0.0 0.0 Ext 10.0 0.0 0.0   "
                             "with 100.0 mm/s acc 40.0%, smooth 0.0%, abortcond false"));
}

TEST_F(CommandCircularTest, VariableFormKeepsNamesAsWritten)
{
    // The source and the flag are accepted in any of these spellings, while the two names keep
    // their capitals. The coordinate attributes are missing here, so they are required in the
    // numerical form only.
    CommandCircular circular = Read("<Circular AbortCondition=\"din1\" Nr=\"1\" vel=\"50\" acc=\"10\" smooth=\"5\" "
                                    "useAngle=\"TRUE\" angle=\"180\" Source=\"Variable\" VariableHelperName=\"Via\" "
                                    "VariableEndName=\"Goal\" />");
    ASSERT_TRUE(circular.readOk);
    EXPECT_TRUE(circular.useVariables);
    EXPECT_TRUE(circular.useAngle);
    EXPECT_EQ(circular.helperVariableName, "Via");
    EXPECT_EQ(circular.endVariableName, "Goal");
    // The angle appears in the line because useAngle is set; the numerical line above, with
    // useAngle false, leaves it out.
    EXPECT_TRUE(log.Contains("   Nr. 1: Circular var helper=\"Via\", var target=\"Goal\", angle 180.0   with 50.0 mm/s "
                             "acc 10.0%, smooth 5.0%, abortcond din1"));
}

TEST_F(CommandCircularTest, EveryAttributeIsRequired)
{
    // One change to the complete element: the first text is replaced by the second, and an empty
    // second text removes the attribute.
    struct Case {
        const char* from;
        const char* to;
        const char* message;
    };
    // The rows cover missing attributes, unreadable numbers, an unreadable flag and an infinite
    // value. The text "inf" is a valid number for the C library's parser, so refusing it takes a
    // separate finiteness check.
    const Case cases[] = {
        {" angle=\"0\"", "", "Error: Could not read CommandCircular: Could not find attribute 'angle'"},
        {" AbortCondition=\"false\"", "", "Error: Could not read CommandCircular: Could not find attribute 'AbortCondition'"},
        {" p2y=\"0\"", " p2y=\"zero\"", "Error: Could not read CommandCircular: Could not parse attribute 'p2y'"},
        {" useAngle=\"false\"", " useAngle=\"maybe\"",
         "Error: Could not read CommandCircular: Could not parse attribute 'useAngle'"},
        {" e3=\"0\"", " e3=\"inf\"", "Error: Could not read CommandCircular: Could not parse attribute 'e3'"},
    };
    for (const Case& c : cases) {
        std::string xml = kNumerical;
        xml.replace(xml.find(c.from), std::string(c.from).size(), c.to);
        log.Clear();
        CommandCircular circular = Read(xml);
        EXPECT_FALSE(circular.readOk) << xml;
        // One entry in total means that reading stops at the first bad attribute and that the
        // usual description line is not logged for a refused statement.
        EXPECT_EQ(log.Texts().size(), 1u) << xml;
        // This has to be a fatal check, because the next line indexes the first entry.
        ASSERT_EQ(log.ErrorTexts().size(), 1u) << xml;
        EXPECT_EQ(log.ErrorTexts()[0], c.message) << xml;
    }
    // A misspelt source reads the numerical form.
    std::string misspelt = kNumerical;
    // The 9 is the length of "numerical", so exactly the attribute value is exchanged.
    misspelt.replace(misspelt.find("numerical"), 9, "varaible");
    EXPECT_TRUE(Read(misspelt, true).readOk);
}

TEST_F(CommandCircularTest, TargetIsTheArcEndWithEndOrientationAndExternals)
{
    CommandCircular circular = Read(kNumerical, true);
    // The element asks for 10 on the first external joint. With no external joints configured that
    // value must not reach the target.
    circular.nrExternalJoints = 0;
    DataTypes::RobotState start = StateAt(100, 0, 0), target;
    float vel = 0, velPercent = 0, acc = 0, smooth = 0;
    circular.GetTargetPosition(&start, &target, vel, velPercent, acc, smooth);
    // The circle exists only once a target has been calculated, because the start point is not
    // known earlier. The fatal check protects the dereferences below.
    ASSERT_TRUE(circular.circle);
    EXPECT_NEAR(circular.circle->radius, 100, 1e-3);
    EXPECT_NEAR(circular.circle->arcAngle, kPi, 1e-5);
    EXPECT_NEAR(target.pose(0, 3), -100, 1e-3);
    EXPECT_NEAR(target.pose(1, 3), 0, 1e-3);
    EXPECT_FLOAT_EQ(target.pose(3, 3), 1);
    EXPECT_FLOAT_EQ(target.angleA, 90);
    // Column 0 of the pose is the tool's x axis. A turn of 90 degrees about z points it along y,
    // so this entry is sin 90 = 1. It shows that the matrix was rebuilt along with angleA.
    EXPECT_NEAR(target.pose(1, 0), 1, 1e-5);
    EXPECT_FLOAT_EQ(target.jointSetpoints[6], 0);  // no external joints on this robot
    EXPECT_FLOAT_EQ(vel, 100);
    EXPECT_FLOAT_EQ(acc, 40);
    EXPECT_FLOAT_EQ(smooth, 0);

    // A helper on the line from the start to the end is refused.
    DataTypes::RobotState inLine = StateAt(0, -100, 0);
    // This is the midpoint between the new start (0, -100, 0) and the end (-100, 0, 0). The second
    // call must build a new circle from it and not reuse the valid one of the first call.
    circular.helperPoint = Vector3(-50, -50, 0);
    try {
        circular.GetTargetPosition(&inLine, &target, vel, velPercent, acc, smooth);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CommandCircular: Invalid definition of circle, points are in line");
    }
}

TEST_F(CommandCircularTest, VariablesAreReadWhenTheMotionStarts)
{
    CommandCircular circular = Read("<Circular AbortCondition=\"false\" Nr=\"1\" vel=\"50\" acc=\"10\" smooth=\"5\" "
                                    "useAngle=\"false\" angle=\"0\" Source=\"variable\" VariableHelperName=\"Via\" "
                                    "VariableEndName=\"Goal\" />",
                                    true);
    DataTypes::RobotState start = StateAt(100, 0, 0), target;
    float v, vp, a, s;
    // The statement holds "Via" and the memory is given "via", so the lookup has to ignore case.
    // Only the helper exists at first, which makes the missing end variable the reason for the
    // exception.
    StorePosition("via", 0, 100, 0, 0, 0);
    try {
        circular.GetTargetPosition(&start, &target, v, vp, a, s);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CommandCircular: Variable is not defined");
    }
    StorePosition("goal", 0, -100, 0, 45, 3);
    // The same statement works once the variable exists, so the earlier failure left nothing
    // behind that blocks it. End point, orientation and external joint all come from the end
    // variable.
    circular.GetTargetPosition(&start, &target, v, vp, a, s);
    EXPECT_NEAR(circular.circle->arcAngle, 1.5 * kPi, 1e-5);
    EXPECT_NEAR(target.pose(1, 3), -100, 1e-3);
    EXPECT_FLOAT_EQ(target.angleA, 45);
    EXPECT_FLOAT_EQ(target.jointSetpoints[6], 3);
}

TEST_F(CommandCircularTest, LogicQuarterCircleRunsOnTheArcAndArrivesAtItsEnd)
{
    // Radius 100, vel 100, 10 ms: 0.005 rad per cycle, a quarter circle in about 314 cycles.
    CommandCircular circular = Read("<Circular AbortCondition=\"false\" Nr=\"1\" vel=\"100\" acc=\"10\" smooth=\"0\" "
                                    "useAngle=\"true\" angle=\"90\" Source=\"numerical\" p1x=\"0\" p1y=\"100\" "
                                    "p1z=\"0\" p2x=\"-100\" p2y=\"0\" p2z=\"0\" a=\"20\" b=\"0\" c=\"0\" e1=\"6\" "
                                    "e2=\"0\" e3=\"0\" />",
                                    true);
    // Interpolate returns -1 while the motion runs and this number once it has arrived. The loop
    // below also has a call limit, so a motion that never arrives fails instead of hanging.
    circular.successor = 8;
    DataTypes::RobotState state = StateAt(100, 0, 0);
    int calls = 0, result = -1;
    while (result == -1 && calls < 1000) {
        result = circular.Interpolate(10, 100, &state);
        ++calls;
        if (calls == 1) {
            EXPECT_NEAR(circular.arcStep, 0.005, 1e-9);
        }
        Vector3 p = state.pose.GetTranslation();
        // The circle is centred on the origin, so the distance from it must stay 100 in every
        // cycle. A straight move to the end would fail here, as its midpoint lies only about 71
        // away.
        ASSERT_NEAR(std::hypot(p.x, p.y), 100, 1e-2) << calls;
    }
    EXPECT_EQ(result, 8);
    EXPECT_GE(calls, 314);
    EXPECT_LE(calls, 315);
    // After 314 steps the angle is 1.57, which is 0.0008 rad or about 0.08 mm short of the end.
    // The tighter tolerance therefore shows that arrival sets the end itself and not the last
    // step.
    EXPECT_NEAR(state.pose(0, 3), 0, 1e-3);
    EXPECT_NEAR(state.pose(1, 3), 100, 1e-3);
    EXPECT_FLOAT_EQ(state.angleA, 20);
    // Expected rotation for A = 20, compared with the pose so that matrix and angleA cannot drift
    // apart.
    DataTypes::Matrix44 end;
    end.ABCToMatrix(20, 0, 0);
    EXPECT_NEAR(state.pose(0, 0), end(0, 0), 1e-5);
    EXPECT_NEAR(state.pose(1, 0), end(1, 0), 1e-5);
    EXPECT_FLOAT_EQ(state.jointSetpoints[6], 6);
    // Arrival resets the entry flag. The second run below relies on it to start a new arc with the
    // same statement.
    EXPECT_TRUE(circular.firstEntry);

    // With override 50 the same arc takes twice the cycles.
    state = StateAt(100, 0, 0);
    calls = 0;
    result = -1;
    while (result == -1 && calls < 2000) {
        result = circular.Interpolate(10, 50, &state);
        ++calls;
    }
    // At half the step, 0.0025 rad, the arc of 1.5708 rad takes about 628 cycles.
    EXPECT_GE(calls, 628);
    EXPECT_LE(calls, 630);
}

TEST_F(CommandCircularTest, LargeTurnOnAShortArcSlowsTheArcInsteadOfSpinning)
{
    // 90 degrees of turn at 90 deg/s needs 1 s; the arc alone would take 0.1 s.
    CommandCircular circular = Read("<Circular AbortCondition=\"false\" Nr=\"1\" vel=\"100\" acc=\"10\" smooth=\"0\" "
                                    "useAngle=\"true\" angle=\"2.865\" Source=\"numerical\" p1x=\"0\" p1y=\"100\" "
                                    "p1z=\"0\" p2x=\"-100\" p2y=\"0\" p2z=\"0\" a=\"90\" b=\"0\" c=\"0\" e1=\"0\" "
                                    "e2=\"0\" e3=\"0\" />",
                                    true);
    // At radius 100 the 2.865 degrees are 0.05 rad, or about 5 mm of path, during which A has to
    // turn from 0 to 90 degrees.
    DataTypes::RobotState state = StateAt(100, 0, 0);
    ASSERT_EQ(circular.Interpolate(10, 100, &state), -1);
    // The limit is 90 deg/s times 0.01 s, or 0.9 degrees per cycle.
    EXPECT_LE(circular.rotationStep, 0.9 + 1e-6);
    // Counts the calls that returned -1, beginning with the one above. The arriving call ends the
    // loop uncounted, hence the + 1 in the checks.
    int calls = 1;
    while (circular.Interpolate(10, 100, &state) == -1 && calls < 1000) {
        ++calls;
    }
    // About 100 cycles (the arrival tolerance of 0.001 rad is two steps of 0.0005 rad).
    EXPECT_GE(calls + 1, 98);
    EXPECT_LE(calls + 1, 101);
    EXPECT_FLOAT_EQ(state.angleA, 90);
}

TEST_F(CommandCircularTest, ZeroVelocityStaysWithoutNaN)
{
    std::string xml = kNumerical;
    // The 9 is the length of the text vel="100" with its quotes.
    xml.replace(xml.find("vel=\"100\""), 9, "vel=\"0\"");
    CommandCircular circular = Read(xml, true);
    DataTypes::RobotState state = StateAt(100, 0, 0);
    for (int call = 0; call < 200; ++call) {
        // With a step of 0 the arc would take infinitely long, so any duration or share derived
        // from it risks a division by zero. The statement has to stay unfinished, without arriving
        // or leaving the start.
        ASSERT_EQ(circular.Interpolate(10, 100, &state), -1);
    }
    EXPECT_NEAR(state.pose(0, 3), 100, 1e-3);
    EXPECT_EQ(circular.rotationStep, 0.0);
    // Checks the whole 4x4 matrix, since a NaN may show up in the rotation part while the position
    // still looks right.
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(std::isfinite(state.pose.Data()[i])) << i;
    }
}

TEST_F(CommandCircularTest, AbortCondition)
{
    CommandCircular circular;
    circular.programMemory = &memory;
    circular.successor = 3;
    DataTypes::RobotState state;
    // InterpolateLogic is called without any element read, so it has to decide from the condition
    // alone. A fresh statement's condition does not end the motion, which gives -1.
    EXPECT_EQ(circular.InterpolateLogic(10, 100, &state), -1);
    circular.abortCondition = "true";
    EXPECT_EQ(circular.InterpolateLogic(10, 100, &state), 3);
}

} // namespace
