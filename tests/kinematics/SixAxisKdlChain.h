// The six-axis arm as an Orocos KDL chain: an independent oracle for its forward kinematics.
#pragma once

#include <kdl/chain.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>

#include <cmath>

#include "kinematics/RobotKinematicSixAxis.h"

namespace KinTest {

// Segments: base rotation about z up to the shoulder, shoulder and elbow about y, the wrist
// z-y-z up to the flange. Joint values are the arm's internal values, in radians.
inline KDL::Chain SixAxisChain(const RobotKinematicSixAxis& arm)
{
    KDL::Chain chain;
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotZ), KDL::Frame(KDL::Vector(arm.lx1, 0, arm.lz0 + arm.lz1))));
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotY), KDL::Frame(KDL::Vector(0, 0, arm.lx2))));
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotY), KDL::Frame(KDL::Vector(-arm.lz3, 0, arm.lx3 + arm.lx4))));
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotZ), KDL::Frame::Identity()));
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotY), KDL::Frame::Identity()));
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotZ), KDL::Frame(KDL::Vector(0, 0, arm.lx6))));
    return chain;
}

// User joints (degrees) to the chain's joint array (internal, radians).
inline KDL::JntArray ToKdl(const RobotKinematicSixAxis& arm, const float* user)
{
    KDL::JntArray q(6);
    for (int i = 0; i < 6; ++i) {
        q(i) = (user[i] * arm.brandTrafoJointDirections[i] + arm.brandTrafoJointOffsets[i]) * M_PI / 180.0;
    }
    return q;
}

} // namespace KinTest
