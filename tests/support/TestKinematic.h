// A small Cartesian kinematic for tests: joints 1-3 are x, y, z, joints 4-6 the angles A, B, C.
#pragma once

#include <atomic>

#include "kinematics/RobotKinematic.h"

namespace TestSupport {

// Forward: the pose has translation (j1, j2, j3) and rotation ABCToMatrix(j4, j5, j6).
// Inverse: the translation and MatrixToABC of the pose. A target farther than reach from the
// origin (on any axis) throws 22 (out of reach). External joints pass through unchanged.
class TestKinematic : public RobotKinematic {
public:
    explicit TestKinematic(float reach = 1000.0f);
    // A copy takes the kinematic state and the reach; its call record starts empty.
    TestKinematic(const TestKinematic& other);

    RobotKinematic* clone() const override;
    void SetJoints(const float* values, bool check) override;
    void SetPosition(DataTypes::Matrix44 target, float* values) override;

    float reach;
    // The joints of the last SetJoints call (user form), and the number of calls of each kind.
    float lastSetJoints[9] = {};
    std::atomic<int> setJointsCalls{0};
    std::atomic<int> setPositionCalls{0};
};

} // namespace TestSupport
