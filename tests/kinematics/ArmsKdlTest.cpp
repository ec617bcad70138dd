// Forward kinematics of the four- and five-axis arms against chains built with Orocos KDL.
#include <gtest/gtest.h>

#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>

#include <cmath>
#include <random>

#include "kinematics/RobotKinematicTarvo4.h"
#include "kinematics/RobotKinematicTarvo5.h"
#include "support/LogCapture.h"
#include "tests/kinematics/ArmTestKit.h"

using DataTypes::Matrix44;

namespace {

// KDL takes radians, while the arms and the tool angles here are in degrees.
constexpr double kDeg = 3.14159265358979323846 / 180.0;
const float kTool[6] = {40, -25, 150, 10, 20, 30};  // x, y, z, A, B, C

// EulerZYX turns by A about Z, then B about the new Y, then C about the new X, the convention the
// arm's ABCToMatrix is held to by this comparison.
KDL::Frame ToolFrame()
{
    return KDL::Frame(KDL::Rotation::EulerZYX(kTool[3] * kDeg, kTool[4] * kDeg, kTool[5] * kDeg),
                      KDL::Vector(kTool[0], kTool[1], kTool[2]));
}

// The inverse is a field of its own, so it is computed last, from the finished frame; setting only
// toolFrame would leave the two out of step.
void SetTool(RobotKinematic& k)
{
    k.tool.toolFrame.ABCToMatrix(kTool[3], kTool[4], kTool[5]);
    k.tool.toolFrame.SetTranslation(kTool[0], kTool[1], kTool[2]);
    k.tool.toolFrameInverse = Matrix44::inverse(k.tool.toolFrame);
}

// The tolerances leave room for the arm's float values against KDL's doubles: 2e-5 per rotation
// entry, 0.01 mm per axis.
void ExpectSame(const Matrix44& m, const KDL::Frame& f, const std::string& what)
{
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(m(r, c), f.M(r, c), 2e-5) << what << " rotation (" << r << "," << c << ")";
        }
        EXPECT_NEAR(m(r, 3), f.p(r), 0.01) << what << " translation " << r;
    }
}

// Segments with Joint::None do not count as joints, so internalDeg needs one value per turning
// joint: four for the six segments of the four-axis chain. JntToCart reports errors as negative
// numbers.
KDL::Frame Solve(const KDL::Chain& chain, const double* internalDeg)
{
    KDL::JntArray q(chain.getNrOfJoints());
    for (unsigned i = 0; i < chain.getNrOfJoints(); ++i) {
        q(i) = internalDeg[i] * kDeg;
    }
    KDL::ChainFkSolverPos_recursive solver(chain);
    KDL::Frame f;
    EXPECT_GE(solver.JntToCart(q, f), 0);
    return f;
}

TEST(ArmsKdlTest, FourAxisForwardMatchesKdl)
{
    ArmTest::Scratch scratch;
    TestSupport::LogCapture log;
    ArmTest::ArmFile file;
    file.type = "ZELTarvo4";
    file.kinematic = "lz0=\"150\" lz1=\"70\" lz2=\"210\" lz3=\"230\" lz4=\"55\"";
    file.jointConfig = "zOffset=\"0\" A1Offset=\"5\" A3Dir=\"-1\" A4Offset=\"-10\"";
    RobotKinematicTarvo4 k;
    k.Init("arm", "ZELTarvo4", scratch.Write("arm.xml", file.Text()), 0);
    SetTool(k);

    using KDL::Joint;
    using KDL::Segment;
    using KDL::Vector;
    KDL::Chain chain;
    // A KDL segment turns its joint first and then moves along its frame, so each length belongs
    // to the joint that carries it. lz0 comes before joint 1 and therefore sits in a fixed
    // segment.
    chain.addSegment(Segment(Joint(Joint::None), KDL::Frame(Vector(0, 0, 150))));
    chain.addSegment(Segment(Joint(Joint::RotZ), KDL::Frame(Vector(0, 0, 70))));
    chain.addSegment(Segment(Joint(Joint::RotY), KDL::Frame(Vector(0, 0, 210))));
    chain.addSegment(Segment(Joint(Joint::RotY), KDL::Frame(Vector(0, 0, 230))));
    chain.addSegment(Segment(Joint(Joint::RotY), KDL::Frame(Vector(0, 0, 55))));
    chain.addSegment(Segment(Joint(Joint::None), ToolFrame()));

    // The fixed seed repeats the same 200 poses in each run, so a failure can be reproduced.
    std::mt19937 random(99);
    std::uniform_real_distribution<float> joint(-170, 170);
    for (int n = 0; n < 200; ++n) {
        const float user[9] = {joint(random), joint(random), joint(random), joint(random)};
        // The chain knows no offsets or directions, so the file's joint configuration is applied
        // by hand: user joints 10, 20, 30, 40 become 15, 20, -30, 30.
        const double internal[4] = {user[0] + 5.0, user[1], -user[2], user[3] - 10.0};
        ExpectSame(ArmTest::Forward(k, user), Solve(chain, internal), ArmTest::JointText(user, 4));
    }
}

TEST(ArmsKdlTest, FiveAxisForwardMatchesKdl)
{
    for (bool xToFront : {false, true}) {
        ArmTest::Scratch scratch;
        TestSupport::LogCapture log;
        ArmTest::ArmFile file;
        file.type = "ZELTarvo5";
        file.kinematic = std::string("lz0=\"120\" lz1=\"80\" lz2=\"340\" lz3=\"60\" lz4=\"15\" lz5=\"75\" ly0=\"12\" ") +
                         "TCPXDirToFront=\"" + (xToFront ? "true" : "false") + "\"";
        // Only joints 3 and 5 are configured, so the other three reach the chain unchanged.
        file.jointConfig = "zOffset=\"0\" A3Offset=\"90\" A5Dir=\"-1\"";
        RobotKinematicTarvo5 k;
        k.Init("arm", "ZELTarvo5", scratch.Write("arm.xml", file.Text()), 0);
        SetTool(k);

        using KDL::Joint;
        using KDL::Segment;
        using KDL::Vector;
        KDL::Chain chain;
        chain.addSegment(Segment(Joint(Joint::None), KDL::Frame(Vector(0, 0, 120))));
        chain.addSegment(Segment(Joint(Joint::RotZ), KDL::Frame(Vector(0, 0, 80))));
        chain.addSegment(Segment(Joint(Joint::RotY), KDL::Frame(Vector(0, 0, 340))));
        chain.addSegment(Segment(Joint(Joint::RotY), KDL::Frame(Vector(0, -12, 60))));  // forearm, wrist offset
        // Joint 4 adds no length because the axes of joints 4 and 5 meet in the wrist; the next
        // segment carries lz4 and lz5 together, 15 + 75 = 90.
        chain.addSegment(Segment(Joint(Joint::RotY), KDL::Frame::Identity()));
        chain.addSegment(Segment(Joint(Joint::RotZ), KDL::Frame(Vector(0, 0, 90))));
        chain.addSegment(Segment(Joint(Joint::None), ToolFrame()));

        // Seeded anew inside the loop, so both tool directions are tested with the same joint
        // values.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> joint(-170, 170);
        for (int n = 0; n < 200; ++n) {
            const float user[9] = {joint(random), joint(random), joint(random), joint(random), joint(random)};
            // A5Dir mirrors the joint, and the forward setting adds a half turn about the flange
            // axis: a user value of 30 becomes -30, or -210 with x to the front.
            const double roll = -user[4] - (xToFront ? 180.0 : 0.0);
            const double internal[5] = {user[0], user[1], user[2] + 90.0, user[3], roll};
            ExpectSame(ArmTest::Forward(k, user), Solve(chain, internal),
                       ArmTest::JointText(user, 5) + (xToFront ? " x to front" : ""));
        }
    }
}

} // namespace
