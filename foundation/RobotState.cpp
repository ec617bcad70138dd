/*
 * Builds, copies and prints the robot's state record. Both copy operations run through CopyFrom,
 * which names the members one by one, so a newly added member is missing from copies until it gets
 * a line there. The pose and the three angles are separate data: a changed angle reaches the pose
 * only when UpdateMatrixFromABC is called.
 */
#include "foundation/RobotState.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace DataTypes {

namespace {

// N is deduced from both arguments, so arrays of different length fail to compile instead of
// overrunning.
template <typename T, std::size_t N>
void CopyArray(T (&to)[N], const T (&from)[N])
{
    std::copy(std::begin(from), std::end(from), std::begin(to));
}

std::string TripleText(float a, float b, float c)
{
    // The longest finite float takes 47 characters with %f (sign, 39 digits, point, 6 decimals);
    // three of them, the 6 fixed characters and the terminator need 148 bytes.
    char text[192];
    std::snprintf(text, sizeof text, "( %f %f %f )", static_cast<double>(a), static_cast<double>(b),
                  static_cast<double>(c));
    return text;
}

} // namespace

RobotState::RobotState() : pose(Matrix44::Zero()) {}

RobotState::RobotState(const RobotState& other)
{
    CopyFrom(other);
}

RobotState& RobotState::operator=(const RobotState& other)
{
    // std::copy must not be given a destination that starts inside its source, as self-assignment
    // would do.
    if (this != &other)
        CopyFrom(other);
    return *this;
}

void RobotState::CopyFrom(const RobotState& o)
{
    pose = o.pose;
    angleA = o.angleA;
    angleB = o.angleB;
    angleC = o.angleC;
    CopyArray(jointSetpoints, o.jointSetpoints);
    CopyArray(jointPositions, o.jointPositions);
    CopyArray(jointVelocities, o.jointVelocities);
    CopyArray(savedExternalAxisVelocities, o.savedExternalAxisVelocities);
    CopyArray(gripperSetpoints, o.gripperSetpoints);
    CopyArray(gripperPositions, o.gripperPositions);
    CopyArray(platformSetpoints, o.platformSetpoints);
    CopyArray(platformPositions, o.platformPositions);
    CopyArray(digitalInputs, o.digitalInputs);
    CopyArray(digitalOutputs, o.digitalOutputs);
    overridePercent = o.overridePercent;
    hardwareState = o.hardwareState;
    CopyArray(errorCodes, o.errorCodes);
    kinematicState = o.kinematicState;
    supplyVoltage = o.supplyVoltage;
    currentAll = o.currentAll;
    CopyArray(jointCurrents, o.jointCurrents);
    emergencyStop = o.emergencyStop;
    CopyArray(boardTemperatures, o.boardTemperatures);
    CopyArray(motorTemperatures, o.motorTemperatures);
    referenceState = o.referenceState;
    CopyArray(jointReferenced, o.jointReferenced);
    programCommandIndex = o.programCommandIndex;
    programCommandCount = o.programCommandCount;
    programRunState = o.programRunState;
    reservedProgramValue = o.reservedProgramValue;
    programName = o.programName;
    CopyArray(globalSignals, o.globalSignals);
}

void RobotState::UpdateMatrixFromABC()
{
    pose.ABCToMatrix(angleA, angleB, angleC);
    // A fresh record's pose is all zeros; without row 3 it would not compose or invert as a transform.
    pose(3, 0) = 0.0f;
    pose(3, 1) = 0.0f;
    pose(3, 2) = 0.0f;
    pose(3, 3) = 1.0f;
}

std::string RobotState::ToStringPos() const
{
    // Column 3 of rows 0 to 2 is the translation.
    return TripleText(pose(0, 3), pose(1, 3), pose(2, 3));
}

std::string RobotState::ToStringJoints() const
{
    return TripleText(jointSetpoints[0], jointSetpoints[1], jointSetpoints[2]);
}

} // namespace DataTypes
