/*
 * Feeds incomplete, malformed and extreme robot files to RobotIniReader and to several kinematic
 * classes, then checks the log texts, the failure reason, the operating mode and the values that
 * were kept. Each test creates a ScratchRobot first, which resets the process-wide reason and
 * mode, then a LogCapture, and only then calls Open, ReadIniFile or Init. Failures are mostly
 * observed through that shared state and not through return values, so a test that skipped the
 * reset could see the result of an earlier one. The parameterized suites run one body over a table
 * of cases, while the other tests each build their own input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "foundation/ProcessHealth.h"
#include "kinematics/RobotIniReader.h"
#include "kinematics/RobotKinematicCartesian2AxisLine.h"
#include "kinematics/RobotKinematicSeparateJointsLinear.h"
#include "kinematics/RobotKinematicSixAxis.h"
#include "kinematics/RobotKinematicSeparateJointsRotational.h"
#include "kinematics/RobotKinematicSlider.h"
#include "support/LogCapture.h"
#include "tests/kinematics/RobotFileBuilder.h"

namespace {

// The common sections with their reasons, through the reader every robot type uses.
struct SectionCase {
    const char* element;
    // The number that opens the stored reason: 54 becomes "54 Robot Ini not complete".
    int reason;
};

class CommonSectionTest : public ::testing::TestWithParam<SectionCase> {};

TEST_P(CommonSectionTest, MissingSectionSetsItsReasonAndReadingGoesOn)
{
    KinTest::ScratchRobot scratch;
    TestSupport::LogCapture log;
    KinTest::RobotFile file;
    file.omit.insert(GetParam().element);
    RobotIniReader reader("RobotKinematicTarvo4", RobotIniReader::OnFailure::SetReason);
    // Fatal on failure, because the section calls below need an opened document.
    ASSERT_NE(reader.Open(scratch.Write("r.xml", file.Text())), nullptr);
    const std::string name = GetParam().element;
    // Singularities() takes no reason number, so the 59 expected for it has to come from the
    // reader itself; the other sections pass theirs in.
    tinyxml2::XMLElement* found =
        name == "SINGULARITIES" ? reader.Singularities() : reader.Section(GetParam().element, GetParam().reason);
    EXPECT_EQ(found, nullptr);
    // The message for this one section puts its name in quotes.
    const std::string quoted = name == "SINGULARITIES" ? "\"SINGULARITIES\"" : name;
    EXPECT_EQ(log.ErrorTexts().back(), "RobotKinematicTarvo4: line " + quoted + " not found in robot ini file!");
    EXPECT_EQ(KinTest::Reason(), std::to_string(GetParam().reason) + " Robot Ini not complete");
    EXPECT_EQ(KinTest::OpMode(), 1);
    // A section that is present must still be found after the failure. Each file lacks just one
    // element, so when "Kinematic" is the one left out, "SoftwareMinMax" is asked for instead.
    // This stands after the checks of log and reason so that it cannot disturb them.
    EXPECT_NE(reader.Section("Kinematic" == name ? "SoftwareMinMax" : "Kinematic", 54), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sections, CommonSectionTest,
                         ::testing::Values(SectionCase{"Kinematic", 54}, SectionCase{"SoftwareMinMax", 55},
                                           SectionCase{"ManufacturerJointConfig", 58},
                                           SectionCase{"SINGULARITIES", 59}));

// Reasons of the separate-joint types, which read through their Init.
struct FileCase {
    // Becomes part of the test name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::string text;  // empty: no file
    // The text after the class name. A trailing space marks a message that ends with the file
    // path; the string must not be empty, because the test looks at its last character.
    std::string error;
    std::string reason;
};

class SeparateJointsFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(SeparateJointsFileTest, FailureLogsAndSetsReason)
{
    KinTest::ScratchRobot scratch;
    TestSupport::LogCapture log;
    // Path() writes nothing, so an empty text gives Init a path where no file exists.
    const std::string path = GetParam().text.empty() ? scratch.Path("none.xml") : scratch.Write("r.xml", GetParam().text);
    RobotKinematicSeparateJointsRotational k;
    k.Init("axes", "SeparateJointsRotational", path, 0);
    std::string error = "RobotKinematicSeparateJointsRotational: " + GetParam().error;
    // "could not find robot ini file: " gets the path appended, while "line Robot not found in
    // robot ini file!" is complete as it stands.
    if (GetParam().error.back() == ' ') {
        error += path;
    }
    EXPECT_TRUE(log.Contains(error)) << error;
    EXPECT_EQ(KinTest::Reason(), GetParam().reason);
    EXPECT_EQ(KinTest::OpMode(), 1);
    // With 51, 52 and 53 there is no Robot element to read from, so every value stays at its
    // default. Higher numbers concern a single section, and the sections after it are still read.
    // Only the first two characters are compared, so "53 Robot Ini not complete" counts as a stop
    // and "55 Robot Ini not complete" does not.
    const bool stops = GetParam().reason.compare(0, 2, "51") == 0 || GetParam().reason.compare(0, 2, "52") == 0 ||
                       GetParam().reason.compare(0, 2, "53") == 0;
    if (stops) {
        // Init still completes with the defaults.
        EXPECT_FLOAT_EQ(k.jointLimits[0][0], -100);
        EXPECT_FLOAT_EQ(k.maxJointVelocities[0], 20);
        EXPECT_TRUE(log.Contains("   Joint 5: Min -100.0 Max 100.0 MaxVel 20.0 JointOffset 0.0 JointDirection 1.0"));
    } else {
        // 11 is the builder's A1 velocity and differs from the default 20, so it proves that
        // JointVelocities was read after the missing section had been reported.
        EXPECT_FLOAT_EQ(k.maxJointVelocities[0], 11) << "reading goes on";
    }
}

// Returns the builder and not its text, so a case can still change fields before calling Text().
KinTest::RobotFile Without(std::set<std::string> omit)
{
    KinTest::RobotFile f;
    f.omit = std::move(omit);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, SeparateJointsFileTest,
    ::testing::Values(
        FileCase{"Missing", "", "could not find robot ini file: ", "51 Robot Ini not found"},
        FileCase{"Invalid", "<Robot><SoftwareMinMax></Robot>", "could not read robot ini file correctly: ",
                 "52 Robot Ini not correct"},
        FileCase{"NoRoot", "<Roboter/>", "line Robot not found in robot ini file!", "53 Robot Ini not complete"},
        FileCase{"NoLimits", Without({"SoftwareMinMax"}).Text(), "line SoftwareMinMax not found in robot ini file!",
                 "55 Robot Ini not complete"},
        FileCase{"NoBus", Without({"BusConfiguration"}).Text(), "line BusConfiguration not found in robot ini file!",
                 "59 Robot Ini not complete"},
        FileCase{"NoJoints", [] {
                     // The bus element is present but has no Joints child, which separates reason
                     // 60 from reason 59 for a missing bus element.
                     KinTest::RobotFile f;
                     f.busConfiguration = "<BusConfiguration/>";
                     return f.Text();
                 }(),
                 "line Joints not found in robot ini file!", "60 Robot Ini not complete"}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// Opening a fifo for reading normally blocks until a writer appears, and there is none here. A
// reader that opened the path without looking at the file type would hang this test instead of
// failing it.
TEST(RobotFileTest, AFifoInPlaceOfTheRobotFileIsRefusedWithoutWaiting)
{
    KinTest::ScratchRobot scratch;
    TestSupport::LogCapture log;
    // mkfifo creates no parent directories, so a file is written to Data/Robots before the fifo is
    // placed there.
    scratch.Write(".keep", "");
    ASSERT_EQ(::mkfifo(scratch.Path("r.xml").c_str(), 0600), 0);
    RobotIniReader reader("RobotKinematicTarvo4", RobotIniReader::OnFailure::SetReason);
    EXPECT_EQ(reader.Open(scratch.Path("r.xml")), nullptr);
    EXPECT_EQ(log.ErrorTexts().back(), "RobotKinematicTarvo4: could not find robot ini file: " + scratch.Path("r.xml"));
    EXPECT_EQ(KinTest::Reason(), "51 Robot Ini not found");

    // The gantry on a line looks for its file before reading it.
    ProcessHealth::instance().set_seriousFailReason("na");
    RobotKinematicCartesian2AxisLine line;
    // Called directly and not through Init: the default directions of this class are singular, so
    // Init would go on to replace reason 51 with 54. The reason was put back to "na" above, so the
    // 51 below has to come from this call.
    line.ReadIniFile(scratch.Path("r.xml"));
    EXPECT_EQ(log.ErrorTexts().back(), "RobotKinematicCartesian: could not find robot ini file: " + scratch.Path("r.xml"));
    EXPECT_EQ(KinTest::Reason(), "51 Robot Ini not found");
}

TEST(SeparateJointsTest, ReadsJointCountLimitsAndVelocities)
{
    KinTest::ScratchRobot scratch;
    TestSupport::LogCapture log;
    KinTest::RobotFile file;
    // A2 is left out altogether and A3 has no minimum, so read values and defaults stand side by
    // side: joint 3 ends up with -100 to 30.
    file.limits = "A1Min=\"-10\" A1Max=\"10\" A3Max=\"30\"";
    // Setting 2, passed to Init below, selects this section. It replaces the plain JointVelocities
    // as a whole: joint 2 gets the default 20 and not the 12 of the plain section.
    file.extra = "<JointVelocities2 A1=\"77\"/>";
    RobotKinematicSeparateJointsLinear k;
    k.Init("axes", "SeparateJoints", scratch.Write("r.xml", file.Text()), 2);
    EXPECT_EQ(KinTest::OpMode(), 0);
    EXPECT_EQ(k.nrRobotJoints, 3);
    EXPECT_FLOAT_EQ(k.jointLimits[0][1], 10);
    EXPECT_FLOAT_EQ(k.jointLimits[2][0], -100) << "an absent attribute keeps the default";
    EXPECT_FLOAT_EQ(k.jointLimits[2][1], 30);
    EXPECT_FLOAT_EQ(k.maxJointVelocities[0], 77) << "the suffixed section wins";
    EXPECT_FLOAT_EQ(k.maxJointVelocities[1], 20) << "not in the suffixed section";
    // The file has no suffixed acceleration section, so the plain one is used for setting 2.
    EXPECT_FLOAT_EQ(k.maxJointAccelerations[1], 102);
    EXPECT_DOUBLE_EQ(k.maxAccLin, 1100);
    EXPECT_TRUE(log.Contains("RKSeperateJointsLinear axes / SeparateJoints  - Kinematic Data: "));
    EXPECT_EQ(log.Count("   Joint 5: Min -100.0 Max 100.0 MaxVel 20.0 JointOffset 0.0 JointDirection 1.0"), 1)
        << "six joint lines whatever the count";

    // Only the three robot joints are checked; the pose never moves; SetPosition changes nothing.
    k.cycleTimeMS = 10;
    // 500 is beyond the default limit of 100, but these slots lie past the three joints taken from
    // NrOfJoints.
    float far[9] = {0, 0, 0, 500, 500, 0, 0, 0, 0};
    EXPECT_NO_THROW(k.SetJoints(far, true));
    float out[9];
    k.GetJoints(out);
    EXPECT_FLOAT_EQ(out[3], 500);
    // 11 exceeds the A1Max of 10. The same array is handed to SetPosition later, and joint 1 must
    // still read 0 after both calls.
    float bad[9] = {11, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_THROW(k.SetJoints(bad, true), int);
    DataTypes::Matrix44 target;
    target.SetTranslation(100, 200, 300);
    k.SetPosition(target, bad);
    k.GetJoints(out);
    EXPECT_FLOAT_EQ(out[0], 0);
    EXPECT_TRUE(k.pose == DataTypes::Matrix44());
}

TEST(SeparateJointsTest, VelocitySettingFallsBackAndMissingSectionsAreReported)
{
    KinTest::ScratchRobot scratch;
    TestSupport::LogCapture log;
    KinTest::RobotFile file;
    file.omit = {"JointVelocities", "JointAccelerations", "JointAccelerationIncs", "CartVelocities", "CartAccelerations"};
    // The setting -1 falls back to 0, which selects this section, so the missing plain
    // JointVelocities is not reported.
    file.extra = "<JointVelocities0 A2=\"5\"/>";
    RobotKinematicSeparateJointsLinear k;
    k.Init("axes", "SeparateJoints", scratch.Write("r.xml", file.Text()), -1);
    EXPECT_EQ(k.velocitySetting, 0);
    EXPECT_FLOAT_EQ(k.maxJointVelocities[1], 5);
    // Only one reason is held at a time, so the missing sections are checked one by one in the log
    // below.
    EXPECT_EQ(KinTest::Reason(), "57 Robot Ini not complete");
    for (const char* missing : {"JointAccelerations", "JointAccelerationIncs", "CartVelocities", "CartAccelerations"}) {
        EXPECT_TRUE(log.Contains(std::string("RobotKinematic: line ") + missing + " not found in robot ini file!"));
    }
    EXPECT_FALSE(log.Contains("RobotKinematic: line JointVelocities not found in robot ini file!"));
}

TEST(SeparateJointsTest, AZeroOrNegativeJointLimitIsRefusedAndTheDefaultKept)
{
    KinTest::ScratchRobot scratch;
    TestSupport::LogCapture log;
    KinTest::RobotFile file;
    // Refusal works per attribute: A1 and A2 keep the default velocity 20, while A3 in the same
    // element is taken as 30.
    file.extra = "<JointVelocities1 A1=\"0\" A2=\"-250\" A3=\"30\"/><JointAccelerations1 A1=\"0\" A2=\"40\"/>";
    RobotKinematicSeparateJointsLinear k;
    k.Init("axes", "SeparateJoints", scratch.Write("r.xml", file.Text()), 1);
    EXPECT_FLOAT_EQ(k.maxJointVelocities[0], 20) << "a zero maximum would limit nothing";
    EXPECT_FLOAT_EQ(k.maxJointVelocities[1], 20);
    EXPECT_FLOAT_EQ(k.maxJointVelocities[2], 30);
    EXPECT_FLOAT_EQ(k.maxJointAccelerations[1], 40);
    // Pins down only that the 0 in the file was not stored, without fixing the default
    // acceleration.
    EXPECT_NE(k.maxJointAccelerations[0], 0.0f);
    EXPECT_TRUE(log.Contains("RobotKinematic: attribute A1 of JointVelocities1 is 0, not above 0, keeping 20"));
    EXPECT_TRUE(log.Contains("RobotKinematic: attribute A2 of JointVelocities1 is -250, not above 0, keeping 20"));
}

TEST(SeparateJointsTest, NonFiniteAndOutOfRangeValuesAreRefused)
{
    KinTest::ScratchRobot scratch;
    TestSupport::LogCapture log;
    KinTest::RobotFile file;
    // "nan" and "inf" are accepted by the usual text-to-float conversions, and a NaN limit makes
    // every comparison false, so a joint check against it would let any value pass.
    file.limits = "A1Min=\"nan\" A1Max=\"inf\"";
    file.busConfiguration = "<BusConfiguration><Joints NrOfJoints=\"9\"/></BusConfiguration>";
    RobotKinematicSeparateJointsLinear k;
    k.Init("axes", "SeparateJoints", scratch.Write("r.xml", file.Text()), 0);
    EXPECT_FLOAT_EQ(k.jointLimits[0][0], -100);
    EXPECT_FLOAT_EQ(k.jointLimits[0][1], 100);
    // A count of 9 is refused and the count stays at 5.
    EXPECT_EQ(k.nrRobotJoints, 5);
    EXPECT_TRUE(log.ContainsPart("attribute A1Min of SoftwareMinMax is not a finite number"));
}

// Only 1 and -1 undo each other between the user and the internal form: with a direction of 2 a
// joint set to 60 read back as 240.
struct DirectionCase {
    const char* text;
    // Expected direction of joint 2 after Init. A refused text leaves the default 1.
    float stored;
    bool refused;
};

class JointDirectionTest : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(JointDirectionTest, OnlyOneAndMinusOneAreTaken)
{
    KinTest::ScratchRobot scratch;
    TestSupport::LogCapture log;
    KinTest::RobotFile file;
    file.jointConfig = std::string("zOffset=\"0\" A3Offset=\"90\" A2Dir=\"") + GetParam().text + "\"";
    RobotKinematicSixAxis k;
    k.Init("arm", "StandardSixAxisPlus", scratch.Write("r.xml", file.Text()), 0);
    EXPECT_FLOAT_EQ(k.brandTrafoJointDirections[1], GetParam().stored);
    // Compared with the flag in both directions: an accepted value must not log the message
    // either.
    EXPECT_EQ(log.ContainsPart("attribute A2Dir of ManufacturerJointConfig is"), GetParam().refused);
    const float user[9] = {10, 60, 20, 0, 40, 0};
    k.SetJoints(user, false);
    float back[9];
    k.GetJoints(back);
    // The value passes through the direction twice, once in SetJoints and once in GetJoints, so it
    // has to return as 60 for both 1 and -1.
    EXPECT_FLOAT_EQ(back[1], 60.0f);
}

INSTANTIATE_TEST_SUITE_P(Directions, JointDirectionTest,
                         ::testing::Values(DirectionCase{"-1", -1, false}, DirectionCase{"1", 1, false},
                                           DirectionCase{"2", 1, true}, DirectionCase{"0", 1, true},
                                           DirectionCase{"-0.5", 1, true}));

// Lengths of 3e38 each are finite, but their sums and products overflow to a pose that is not a
// number; no robot is bigger than 100 m.
TEST(RobotFileBoundsTest, GeometryLimitsAndOffsetsBeyondARobotAreRefused)
{
    KinTest::ScratchRobot scratch;
    TestSupport::LogCapture log;
    KinTest::RobotFile file;
    // The largest float is about 3.4e38, so 3e38 parses as a finite number and a test for
    // finiteness alone would accept it. 99999 lies just inside the bound of 100000 and has to be
    // taken.
    file.kinematicAttributes = "Type=\"StandardSixAxisPlus\" lz0=\"3e38\" lx1=\"0\" lz1=\"76.3\" lx2=\"3e38\" "
                               "lx3=\"-3e38\" lz3=\"45\" lx4=\"99999\" lx6=\"80\"";
    file.limits = "A1Min=\"-3e38\" A1Max=\"170\" A2Min=\"-180\" A2Max=\"1e6\"";
    file.jointConfig = "zOffset=\"2e5\" A3Offset=\"90\" A1Offset=\"-1e30\"";
    file.extra = "<SINGULARITIES Center=\"1e20\" Ellbow=\"20\" Wrist=\"5\"/>\n";
    RobotKinematicSixAxis k;
    k.Init("arm", "StandardSixAxisPlus", scratch.Write("r.xml", file.Text()), 0);
    EXPECT_FLOAT_EQ(k.lz0, 122.15f);
    EXPECT_FLOAT_EQ(k.lx2, 350.0f);
    EXPECT_FLOAT_EQ(k.lx3, 400.0f);
    EXPECT_FLOAT_EQ(k.lx4, 99999.0f) << "within the bound";
    EXPECT_FLOAT_EQ(k.center, 100.0f);
    EXPECT_FLOAT_EQ(k.zOffset, 0.0f);
    EXPECT_FLOAT_EQ(k.brandTrafoJointOffsets[0], 0.0f);
    float limits[9][2];
    k.GetMinMaxValues(limits);
    // A1Min is refused and keeps -120, and A2Max given as 1e6 keeps 100.
    EXPECT_FLOAT_EQ(limits[0][0], -120.0f);
    EXPECT_FLOAT_EQ(limits[1][1], 100.0f);
    EXPECT_TRUE(log.ContainsPart("RobotKinematicSixAxis: attribute lx2 of Kinematic is 3e+38, beyond 100000"));
    EXPECT_TRUE(log.ContainsPart("attribute A1Min of SoftwareMinMax is -3e+38, beyond 100000"));
    const float user[9] = {10, 20, 30, 0, 40, 0};
    k.SetJoints(user, true);
    for (int c = 0; c < 4; ++c) {
        // With the refused lengths left at their defaults, the checked joint move must give finite
        // numbers in the first and third rows of the pose.
        EXPECT_TRUE(std::isfinite(k.pose(0, c)) && std::isfinite(k.pose(2, c)));
    }
}

TEST(SliderTest, FourJointsStoredUncheckedWithoutPose)
{
    KinTest::ScratchRobot scratch;
    TestSupport::LogCapture log;
    RobotKinematicSlider k;
    // The path names no file. The mode still being 0 afterwards shows that Init did not try to
    // read it.
    k.Init("slider", "ZELSlider", scratch.Path("none.xml"), 0);
    EXPECT_TRUE(log.Contains("RKSlider: Init"));
    EXPECT_EQ(KinTest::OpMode(), 0) << "the slider reads no file";
    EXPECT_EQ(k.nrRobotJoints, 4);
    // Lowered so that the 1e5 below is far over the limit; it is stored even with the check
    // requested.
    k.jointLimits[0][1] = 10;
    // Nine different values show which slots are taken: 0 to 3 are the robot joints, 4 and 5 are
    // skipped, 6 to 8 are stored for the external axes.
    float values[9] = {1e5f, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_NO_THROW(k.SetJoints(values, true));
    EXPECT_FLOAT_EQ(k.joints[0], 1e5f);
    EXPECT_FLOAT_EQ(k.joints[4], 0) << "joints 5 and 6 keep their values";
    EXPECT_FLOAT_EQ(k.joints[8], 9);
    k.SetPosition(DataTypes::Matrix44(), values);
    EXPECT_FLOAT_EQ(k.joints[0], 1e5f);
    // clone() hands over a raw pointer that the caller has to delete, hence the unique_ptr.
    std::unique_ptr<RobotKinematic> copy(k.clone());
    EXPECT_EQ(copy->kinematicType, "RobotKinematicSlider");
    EXPECT_FLOAT_EQ(copy->joints[8], 9);
}

} // namespace
