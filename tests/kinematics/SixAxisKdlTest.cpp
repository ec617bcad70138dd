/*
 * Compares the forward kinematics of the six-axis arm with a KDL chain built from the same
 * lengths, for random joint sets. The chain is built once per arm, so lengths, directions and
 * offsets must be set before the comparison starts.
 */
#include <gtest/gtest.h>

#include <kdl/chainfksolverpos_recursive.hpp>

#include <random>

#include "kinematics/RobotKinematicSixAxis.h"
#include "tests/kinematics/SixAxisKdlChain.h"

namespace {

// The seed is fixed so that a failing index n can be found again. Positions may differ by 0.01,
// rotation elements by 1e-5.
void ExpectSameFlange(RobotKinematicSixAxis& arm, unsigned seed)
{
    const KDL::Chain chain = KinTest::SixAxisChain(arm);
    KDL::ChainFkSolverPos_recursive fk(chain);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> any(-180, 180);
    for (int n = 0; n < 1000; ++n) {
        const float user[9] = {any(rng), any(rng), any(rng), any(rng), any(rng), any(rng), 0, 0, 0};
        arm.SetJoints(user, false);
        KDL::Frame flange;
        ASSERT_GE(fk.JntToCart(KinTest::ToKdl(arm, user), flange), 0);
        ASSERT_NEAR(arm.pose(0, 3), flange.p.x(), 0.01) << n;
        ASSERT_NEAR(arm.pose(1, 3), flange.p.y(), 0.01) << n;
        ASSERT_NEAR(arm.pose(2, 3), flange.p.z(), 0.01) << n;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                ASSERT_NEAR(arm.pose(r, c), flange.M(r, c), 1e-5) << n;
            }
        }
    }
}

TEST(SixAxisKdlTest, FlangeMatchesKdlChainWithDefaultLengths)
{
    RobotKinematicSixAxis arm;
    ExpectSameFlange(arm, 1);
}

TEST(SixAxisKdlTest, FlangeMatchesKdlChainWithShoulderAndForearmOffsets)
{
    RobotKinematicSixAxis arm;
    arm.lx1 = 75;
    arm.lz0 = 300;
    arm.lx2 = 600;
    arm.lx3 = 550;
    arm.lz3 = -35;
    arm.lx4 = 90;
    arm.lx6 = 110;
    // A reversed joint and an offset also check the conversion from user to internal values.
    arm.brandTrafoJointDirections[3] = -1;
    arm.brandTrafoJointOffsets[0] = 15;
    ExpectSameFlange(arm, 2);
}

} // namespace
