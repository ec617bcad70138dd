/*
 * Converts between user-form joint values and a Cartesian pose without arm geometry, storing both
 * results in the inherited joints and pose. Each direction counts its call first, so calls that
 * throw are counted too.
 */
#include "support/TestKinematic.h"

#include <cmath>

namespace TestSupport {

TestKinematic::TestKinematic(float reach) : reach(reach)
{
    kinematicType = "TestKinematic";
    nrRobotJoints = 6;
}

TestKinematic::TestKinematic(const TestKinematic& other) : RobotKinematic(other), reach(other.reach) {}

RobotKinematic* TestKinematic::clone() const
{
    return new TestKinematic(*this);
}

void TestKinematic::SetJoints(const float* values, bool check)
{
    ++setJointsCalls;
    for (int i = 0; i < 9; ++i) {
        lastSetJoints[i] = values[i];
        // A throw here leaves joints and pose as they were, though lastSetJoints already holds the
        // values up to the NaN.
        if (check && std::isnan(values[i]))
            throw KinJointNaN;
    }
    DataTypes::Matrix44 m;
    m.ABCToMatrix(values[3], values[4], values[5]);
    m.SetTranslation(values[0], values[1], values[2]);
    ToInternal(values, joints);
    pose = m;
}

void TestKinematic::SetPosition(DataTypes::Matrix44 target, float* values)
{
    ++setPositionCalls;
    const DataTypes::Vector3 t = target.GetTranslation();
    if (std::fabs(t.x) > reach || std::fabs(t.y) > reach || std::fabs(t.z) > reach)
        throw KinOutOfReach;
    float user[9];
    user[0] = t.x;
    user[1] = t.y;
    user[2] = t.z;
    target.MatrixToABC(&user[3], &user[4], &user[5]);
    // The caller's array supplies just the external joints and is not written; the solution goes
    // to joints.
    for (int i = 6; i < 9; ++i)
        user[i] = values[i];
    ToInternal(user, joints);
    pose = target;
}

} // namespace TestSupport
