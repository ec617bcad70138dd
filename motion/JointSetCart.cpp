/*
 * Stores the joint part through JointSet's copy constructor, scratch reset included.
 */
#include "motion/JointSetCart.h"

JointSetCart::JointSetCart(const JointSet& sample, const DataTypes::RobotState& state)
    : JointSet(sample), robotState(state)
{
}
