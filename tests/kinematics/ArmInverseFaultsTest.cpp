// The serial arms' inverses and forwards where the formulas leave the numbers: folded arms, overflowing geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "kinematics/PlaneArm.h"
#include "kinematics/RobotKinematicSixAxis.h"
#include "kinematics/RobotKinematicTarvo5.h"
#include "support/LogCapture.h"
#include "tests/kinematics/ArmTestKit.h"

namespace {

using DataTypes::Matrix44;
using DataTypes::Vector3;
using ArmTest::ThrownCode;

// A wrist point 20 mm from the shoulder, closer than the folded arm reaches, outside a centre
// square made small enough to let it through; the flange straight above it.
struct FoldedCase {
    const char* key;
    float shoulderHeight;
    float wristToFlange;
    std::function<void(RobotKinematic&)> narrowCentre;
};

void PrintTo(const FoldedCase& c, std::ostream* os) { *os << c.key; }

class FoldedArmTest : public ::testing::TestWithParam<FoldedCase> {};

TEST_P(FoldedArmTest, WristInsideTheFoldedReachIsRefusedAsNotANumber)
{
    TestSupport::LogCapture log;
    std::unique_ptr<RobotKinematic> k(RobotKinematic::Create(GetParam().key));
    ASSERT_NE(k, nullptr);
    GetParam().narrowCentre(*k);
    const Matrix44 before = k->pose;
    Matrix44 target;
    target.SetTranslation(20.0f, 0.0f, GetParam().shoulderHeight + GetParam().wristToFlange);
    float ext[9] = {};
    int code = 0;
    // Before, the NaN angles reached a matrix inversion, which threw std::runtime_error.
    ASSERT_NO_THROW(code = ThrownCode([&] { k->SetPosition(target, ext); }));
    EXPECT_EQ(code, RobotKinematic::KinJointNaN);
    EXPECT_TRUE(log.ContainsPart("Error in computation, NAN in Joint"));
    ArmTest::ExpectPoseNear(k->pose, before, 0.0f, 0.0f, "nothing stored");
}

INSTANTIATE_TEST_SUITE_P(
    Arms, FoldedArmTest,
    ::testing::Values(
        FoldedCase{"StandardSixAxisPlus", 198.45f, 80.0f,
                   [](RobotKinematic& k) { dynamic_cast<RobotKinematicSixAxis&>(k).center = 5.0f; }},
        FoldedCase{"ZEL3AxisPlane", 218.0f, 46.0f, [](RobotKinematic&) {}},
        FoldedCase{"ZELTarvo4", 218.0f, 46.0f, [](RobotKinematic&) {}},
        FoldedCase{"ZELTarvo5", 198.45f, 80.0f,
                   [](RobotKinematic& k) { dynamic_cast<RobotKinematicTarvo5&>(k).center = 5.0f; }}),
    [](const ::testing::TestParamInfo<FoldedCase>& info) { return std::string(info.param.key); });

// Lengths set past what a robot file lets through: the pose overflows and is refused, the last
// one stays.
TEST(ArmOverflowTest, ForwardPoseThatIsNotANumberIsRefused)
{
    TestSupport::LogCapture log;
    RobotKinematicSixAxis k;
    const float user[9] = {10, 20, 30, 0, 40, 0};
    k.SetJoints(user, true);
    const Matrix44 before = k.pose;
    k.lx2 = 3e38f;
    k.lx3 = 3e38f;
    k.lx4 = 3e38f;
    const float next[9] = {11, 20, 30, 0, 40, 0};
    EXPECT_EQ(ThrownCode([&] { k.SetJoints(next, true); }), RobotKinematic::KinJointNaN);
    EXPECT_EQ(ThrownCode([&] { k.SetJoints(next, false); }), RobotKinematic::KinJointNaN);
    ArmTest::ExpectPoseNear(k.pose, before, 0.0f, 0.0f, "nothing stored");
    float back[9];
    k.GetJoints(back);
    EXPECT_FLOAT_EQ(back[0], 10.0f);
    EXPECT_TRUE(log.ContainsPart("Error in computation, NAN in pose"));
}

} // namespace
