/*
 * Runs the arm classes' robot file reading against generated files and checks what ends up in the
 * fields, the log and the failure state. Each row of the type table goes through the same tests:
 * the fixture creates the kinematic by its factory key, a file built from ArmFile is written into
 * a scratch folder, and Init reads it. The log capture has to exist before Init, because the
 * expected lines are looked up in it afterwards. The forward chain test skips Init and works on
 * the constructed defaults, and a separate test covers two attributes of the five-axis arm.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "kinematics/RobotKinematic3AxisPlane.h"
#include "kinematics/RobotKinematicTarvo4.h"
#include "kinematics/RobotKinematicTarvo5.h"
#include "support/LogCapture.h"
#include "tests/kinematics/ArmTestKit.h"

namespace {

// One row per arm. The class name serves twice: as the expected kinematicType and as the prefix of
// the error lines.
struct ArmType {
    const char* key;
    const char* className;
    const char* invalidReason;
    const char* header;  // first Init line for robot "arm"
};

// The texts are compared exactly, so differences between the classes stay in the rows: the
// five-axis arm says "not correct" where the other two say "not valid".
const ArmType kArmTypes[] = {
    {"ZEL3AxisPlane", "RobotKinematic3AxisPlane", "52 Robot Ini not valid", "RK3AxisPlane arm / ZEL3AxisPlane  - Kinematic Data: "},
    {"ZELTarvo4", "RobotKinematicTarvo4", "52 Robot Ini not valid", "RK4Axis arm / ZELTarvo4  - Kinematic Data: "},
    {"ZELTarvo5", "RobotKinematicTarvo5", "52 Robot Ini not correct", "RK5Axis arm / ZELTarvo5  - Kinematic Data: "},
};

// GoogleTest finds this overload by the argument's type and prints the key in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const ArmType& t, std::ostream* os) { *os << t.key; }

class ArmReaderTest : public ::testing::TestWithParam<ArmType> {
protected:
    // The caller owns the result, which has not been through Init. It is null if the factory does
    // not know the key, which only FactoryKeyCreatesTheClass asserts.
    std::unique_ptr<RobotKinematic> Make() const { return std::unique_ptr<RobotKinematic>(RobotKinematic::Create(GetParam().key)); }
    std::string Prefix() const { return std::string(GetParam().className) + ": "; }

    ArmTest::Scratch scratch;
    TestSupport::LogCapture log;
};

TEST_P(ArmReaderTest, FactoryKeyCreatesTheClass)
{
    std::unique_ptr<RobotKinematic> k = Make();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->kinematicType, GetParam().className);
}

TEST_P(ArmReaderTest, FailuresLogTheirLineAndSetTheirReason)
{
    struct Case {
        const char* what;
        std::string text;  // empty: no file
        std::string error;
        std::string reason;
    };
    ArmTest::ArmFile file;
    file.type = GetParam().key;
    // Works on a copy, so the base file stays complete for the next case; the given set replaces
    // the omit list rather than adding to it.
    auto without = [&](std::set<std::string> omit) {
        ArmTest::ArmFile f = file;
        f.omit = std::move(omit);
        return f.Text();
    };
    // Nothing is written here. The path only marks the spot in the expected texts that the loop
    // below replaces with the real path of the case.
    const std::string path = scratch.Path("arm.xml");
    // The "no root" case is well-formed XML whose root merely has another name, so it gets reason
    // 53 and not the one for unreadable files. In the last case two elements are missing, and the
    // reason that remains must be 59, not the 54 of the missing "Kinematic".
    const Case cases[] = {
        {"missing file", "", "could not find robot ini file: " + path, "51 Robot Ini not found"},
        {"not XML", "<Robot><Kinematic", "could not read robot ini file correctly: " + path, GetParam().invalidReason},
        {"no root", "<?xml version=\"1.0\"?><Roboter/>", "line Robot not found in robot ini file!", "53 Robot Ini not complete"},
        {"no Kinematic", without({"Kinematic"}), "line Kinematic not found in robot ini file!", "54 Robot Ini not complete"},
        {"no SoftwareMinMax", without({"SoftwareMinMax"}), "line SoftwareMinMax not found in robot ini file!",
         "55 Robot Ini not complete"},
        {"no ManufacturerJointConfig", without({"ManufacturerJointConfig"}),
         "line ManufacturerJointConfig not found in robot ini file!", "58 Robot Ini not complete"},
        {"no SINGULARITIES and no Kinematic", without({"SINGULARITIES", "Kinematic"}),
         "line \"SINGULARITIES\" not found in robot ini file!", "59 Robot Ini not complete"},
    };
    for (const Case& c : cases) {
        // A new scratch root for each case keeps the file and failure reason of one case from
        // satisfying the checks of the next.
        ArmTest::Scratch fresh;
        const std::string at = fresh.Path("arm.xml");
        // With an empty text no file is created, so Init gets a path to nothing.
        if (!c.text.empty()) {
            fresh.Write("arm.xml", c.text);
        }
        log.Clear();
        std::unique_ptr<RobotKinematic> k = Make();
        k->Init("arm", GetParam().key, at, 0);
        std::string error = c.error;
        // Only the first two cases name the path; for the others find gives npos and the text
        // stays as it is.
        const std::string::size_type p = error.find(path);
        if (p != std::string::npos) {
            error.replace(p, path.size(), at);
        }
        bool found = false;
        for (const std::string& e : log.ErrorTexts()) {
            // One exact match is enough, since a broken file may log further errors. For the
            // four-axis arm without "Kinematic" the match is "RobotKinematicTarvo4: line Kinematic
            // not found in robot ini file!".
            found = found || e == Prefix() + error;
        }
        EXPECT_TRUE(found) << c.what << ": " << Prefix() + error;
        EXPECT_EQ(ArmTest::Reason(), c.reason) << c.what;
        EXPECT_EQ(ArmTest::OpMode(), 1) << c.what;
        EXPECT_TRUE(log.Contains(GetParam().header)) << c.what << ": Init completes";
    }
}

TEST_P(ArmReaderTest, ReadsGeometryLimitsJointConfigAndThresholds)
{
    ArmTest::ArmFile file;
    file.type = GetParam().key;
    // All five lengths differ, so two swapped attributes cannot go unnoticed.
    file.kinematic = "lz0=\"101\" lz1=\"102\" lz2=\"303\" lz3=\"204\" lz4=\"15\"";
    file.limits = "A1Min=\"-100\" A1Max=\"110\" A2Min=\"-20\" A2Max=\"30\" A3Min=\"-40\" A3Max=\"50\"";
    file.jointConfig = "zOffset=\"7\" A1Offset=\"10\" A2Dir=\"-1\"";
    file.singularities = "Center=\"12\" Ellbow=\"13\"";
    std::unique_ptr<RobotKinematic> k = Make();
    k->Init("arm", GetParam().key, scratch.Write("arm.xml", file.Text()), 0);
    EXPECT_EQ(ArmTest::Reason(), "na");

    float lz[5], center = 0, ellbow = 0;
    // The test reads the lengths and thresholds through the concrete classes, so each one is tried
    // in turn and its values are copied into common variables for the checks below.
    if (auto* a = dynamic_cast<RobotKinematic3AxisPlane*>(k.get())) {
        const float v[5] = {a->lz0, a->lz1, a->lz2, a->lz3, a->lz4};
        std::copy(v, v + 5, lz);
        center = a->center;
        ellbow = a->ellbow;
        EXPECT_TRUE(log.Contains("   Joint length: lz0 101.0, lz1 102.0, lz2 303.0, lz3 204.0, lz4 15.0"));
    } else if (auto* b = dynamic_cast<RobotKinematicTarvo4*>(k.get())) {
        const float v[5] = {b->lz0, b->lz1, b->lz2, b->lz3, b->lz4};
        std::copy(v, v + 5, lz);
        center = b->center;
        ellbow = b->ellbow;
        EXPECT_TRUE(log.Contains("   Joint length: lz0 101.0, lz1 102.0, lz2 303.0, lz3 204.0, lz4 15.0"));
        EXPECT_TRUE(log.Contains("   Singularities: Center 12.0, Ellbow 13.0"));
    } else if (auto* c = dynamic_cast<RobotKinematicTarvo5*>(k.get())) {
        const float v[5] = {c->lz0, c->lz1, c->lz2, c->lz3, c->lz4};
        std::copy(v, v + 5, lz);
        center = c->center;
        ellbow = c->ellbow;
        // The file gives neither lz5 nor ly0, so the 80.0 and 0.0 in this line show that absent
        // attributes keep their defaults.
        EXPECT_TRUE(log.Contains(
            "   Joint length: lz0 101.0, lz1 102.0, lz2 303.0, lz3 204.0, lz4 15.0, lz5 80.0, ly0 0.0"));
        EXPECT_TRUE(log.Contains("   Singularities: Center 12.0, Ellbow 13.0"));
    } else {
        FAIL() << "unexpected class";
    }
    const float expected[5] = {101, 102, 303, 204, 15};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(lz[i], expected[i]) << "lz" << i;
    }
    EXPECT_EQ(center, 12.0f);
    EXPECT_EQ(ellbow, 13.0f);
    EXPECT_EQ(k->zOffset, 7.0f);
    EXPECT_EQ(k->brandTrafoJointOffsets[0], 10.0f);
    EXPECT_EQ(k->brandTrafoJointDirections[1], -1.0f);
    // Internal limits: joint 1 shifted by its offset, joint 2 mirrored by its direction.
    EXPECT_EQ(k->jointLimits[0][0], -90.0f);
    EXPECT_EQ(k->jointLimits[0][1], 120.0f);
    // The direction -1 turns the file's -20..30 into 20..-30, so the ends must also change places
    // to keep the minimum below the maximum: -30..20.
    EXPECT_EQ(k->jointLimits[1][0], -30.0f);
    EXPECT_EQ(k->jointLimits[1][1], 20.0f);
    EXPECT_EQ(k->maxJointVelocities[0], 11.0f);
    // The log shows the limits as the file states them, -100 to 110, not the shifted -90 to 120
    // checked above, and it counts joints from 0.
    EXPECT_TRUE(log.Contains("   Joint 0: Min -100.0 Max 110.0 MaxVel 11.0 JointOffset 10.0 JointDirection 1.0"));
}

// Joint values come from programs and clients; the unchecked forward chain (the program memory's
// conversion) must return for any of them, not wrap an infinite or huge angle forever.
TEST_P(ArmReaderTest, UncheckedForwardChainReturnsForValuesBeyondAnyTurn)
{
    std::unique_ptr<RobotKinematic> k = Make();
    const float values[] = {INFINITY, -INFINITY, 1e30f, -1e30f, NAN};
    for (float v : values) {
        // One kinematic serves all values and joints, so anything a bad value left behind would
        // also disturb the following rounds.
        for (int joint = 0; joint < k->nrRobotJoints; ++joint) {
            float user[9] = {0, 10, 20, 0, 0, 0, 0, 0, 0};
            user[joint] = v;
            const int code = ArmTest::ThrownCode([&] { k->SetJoints(user, false); });
            // A value that is not a number gives a pose that is not one: refused, never stored.
            EXPECT_EQ(code, std::isfinite(v) ? 0 : RobotKinematic::KinJointNaN) << v << " in joint " << joint;
            // After a refused value this reads the pose stored earlier, which must still be
            // finite.
            EXPECT_TRUE(std::isfinite(k->pose(0, 3)) && std::isfinite(k->pose(2, 3)));
        }
    }
    // The last round above ended with a refused NAN; ordinary joints must still be accepted and
    // read back.
    const float sane[9] = {0, 10, 20, 0, 0, 0, 0, 0, 0};
    k->SetJoints(sane, false);
    float back[9];
    k->GetJoints(back);
    EXPECT_FLOAT_EQ(back[1], 10.0f);
}

// The key becomes the test name suffix, which GoogleTest allows only with letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Arms, ArmReaderTest, ::testing::ValuesIn(kArmTypes),
                         [](const ::testing::TestParamInfo<ArmType>& info) { return std::string(info.param.key); });

TEST(FiveAxisReaderTest, WristRedundancyHandlingAndXDirection)
{
    struct Case {
        const char* attributes;
        int method;
        const char* line;
        bool xToFront;
    };
    // The method is matched without regard to case ("TYPE2" gives 1), while "type1", an unknown
    // word and a missing attribute all end at 0. For the direction both "true" and "1" count as
    // set, and absence means backwards.
    const Case cases[] = {
        {"", 0, "RobotKinematicTarvo5: Wrist redundancy handling: standard", false},
        {"WristRedundancyHandling=\"Standard\"", 0, "RobotKinematicTarvo5: Wrist redundancy handling: standard", false},
        {"WristRedundancyHandling=\"type1\"", 0, "RobotKinematicTarvo5: Wrist redundancy handling: standard", false},
        {"WristRedundancyHandling=\"TYPE2\" TCPXDirToFront=\"true\"", 1,
         "RobotKinematicTarvo5: Wrist redundancy handling: type2", true},
        {"WristRedundancyHandling=\"sideways\" TCPXDirToFront=\"1\"", 0,
         "RobotKinematicTarvo5: Wrist redundancy handling: standard", true},
    };
    for (const Case& c : cases) {
        ArmTest::Scratch scratch;
        TestSupport::LogCapture log;
        ArmTest::ArmFile file;
        file.type = "ZELTarvo5";
        file.kinematic = c.attributes;
        RobotKinematicTarvo5 k;
        k.Init("arm", "ZELTarvo5", scratch.Write("arm.xml", file.Text()), 0);
        EXPECT_EQ(k.wristRedundancyHandling, c.method) << c.attributes;
        EXPECT_TRUE(log.Contains(c.line)) << c.attributes;
        EXPECT_EQ(k.TCPXDirToFront, c.xToFront) << c.attributes;
        // The log must state the direction in both settings, so neither branch may stay silent.
        const char* xLine = c.xToFront ? "TCP X-Direction points forwards (not compatible with old programs) - Change "
                                         "in robot ini file, line \"Kinematic\", tag \"TCPXDirToFront\""
                                       : "TCP X-Direction points backwards (legacy setting) - Change in robot ini "
                                         "file, line \"Kinematic\", tag \"TCPXDirToFront\"";
        EXPECT_TRUE(log.Contains(xLine)) << c.attributes;
    }
}

} // namespace
