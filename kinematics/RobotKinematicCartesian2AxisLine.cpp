/*
 * Sets up the shared gantry code for two axes with y as the plane normal, and puts a file check in
 * front of the shared reader that Init calls.
 */
#include "kinematics/RobotKinematicCartesian2AxisLine.h"

#include <cstdio>

#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"

namespace {
constexpr const char* kClassName = "RobotKinematicCartesian2AxisLine";
}

const std::string RobotKinematicCartesian2AxisLine::KIN_TYPE_CONSTANT = kClassName;

RobotKinematicCartesian2AxisLine::RobotKinematicCartesian2AxisLine()
    : RobotKinematicCartesian({kClassName, "RKCartesian", /*axes*/ 2, /*planeNormal*/ 1, /*limitJoints*/ 2,
                               /*flangeDown*/ true, /*ridesExternalAxes*/ true})
{
    // Replaces the shared default of (-195, -250, 130), so without offsets from the file the
    // flange sits at the origin when both axes are 0.
    baseOffset = DataTypes::Vector3(0, 0, 0);
}

RobotKinematic* RobotKinematicCartesian2AxisLine::clone() const
{
    return new RobotKinematicCartesian2AxisLine(*this);
}

void RobotKinematicCartesian2AxisLine::ReadIniFile(const std::string& path)
{
    if (std::FILE* probe = Filesystem::OpenRegularFile(path, nullptr)) {
        std::fclose(probe);
    } else {
        ProcessHealth::instance().RaiseSeriousFailure(
            "51 Robot Ini not found", "RobotKinematicCartesian: could not find robot ini file: " + path);
        // Init carries on after this return, using the default directions and offsets.
        return;
    }
    RobotKinematicCartesian::ReadIniFile(path);
}
