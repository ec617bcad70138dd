// One sample of a joint path: positions, worked-out velocities and accelerations, limits, statement.
#pragma once

#include <cstdint>

class JointSet {
public:
    static constexpr int jointCountDefault = 9;

    // Arrays zeroed, maxAccValue -1, maxAccJoint -1, both indices -1.
    JointSet();
    // Copies nine joints, nine limits and the two indices; the int and the two times are not used.
    JointSet(int unused, const float* jointValues, std::int64_t unusedTime1, std::int64_t unusedTime2,
             int commandIndexValue, int successorIndexValue, const float* accLimitValues);
    // Copies the arrays, the times and the indices; a copy carries maxAccValue 0 and maxAccJoint -1,
    // so samples stored in a path never keep the scratch values of a working copy.
    JointSet(const JointSet& other);
    JointSet& operator=(const JointSet& other);
    virtual ~JointSet() = default;

    int jointCount = jointCountDefault;
    float joints[jointCountDefault] = {};
    float velocities[jointCountDefault] = {};
    float accelerations[jointCountDefault] = {};
    float accLimits[jointCountDefault] = {};
    float maxAccValue = -1.0f;
    int maxAccJoint = -1;
    std::int64_t time1 = 0;
    std::int64_t time2 = 0;
    int commandIndex = -1;
    int successorIndex = -1;

private:
    void CopyFrom(const JointSet& other);
};
