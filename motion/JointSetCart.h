// One sample of a path with Cartesian data: a joint sample together with the robot state it stands for.
#pragma once

#include "foundation/RobotState.h"
#include "motion/JointSet.h"

// No generator stores samples of this kind; it is the Cartesian counterpart of JointSet.
class JointSetCart : public JointSet {
public:
    JointSetCart() = default;
    JointSetCart(const JointSet& sample, const DataTypes::RobotState& state);

    DataTypes::RobotState robotState;
};
