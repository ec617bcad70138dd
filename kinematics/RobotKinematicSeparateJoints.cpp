/*
 * Handles joints that are moved one by one, with no link between them and a pose: SetJoints
 * converts and stores values, while SetPosition does nothing. Init sets defaults, lets the robot
 * file override them and then passes the resulting limits on, an order that must be kept.
 */
#include "kinematics/RobotKinematicSeparateJoints.h"

#include "foundation/LogSingleton.h"
#include "kinematics/RobotIniReader.h"

RobotKinematicSeparateJoints::RobotKinematicSeparateJoints(const char* className, const char* logName)
    : logName_(logName)
{
    kinematicType = className;
    nrRobotJoints = 5;
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = 0.0f;
        brandTrafoJointOffsets[i] = 0.0f;
        brandTrafoJointDirections[i] = 1.0f;
    }
}

void RobotKinematicSeparateJoints::Init(const std::string& name, const std::string& type,
                                        const std::string& robotFilePath, int setting)
{
    RobotKinematic::Init(name, type, robotFilePath, setting);
    LogSingleton& log = LogSingleton::instance();
    log.add(" ");
    log.add(std::string(logName_) + " " + robotName + " / " + robotType + "  - Kinematic Data: ");

    // Set before the file is read, so that a missing file or section leaves usable values. The
    // loop covers all maxJoints slots, while the limits below are read for maxRobotJoints only.
    for (int i = 0; i < maxJoints; ++i) {
        jointLimits[i][0] = -100.0f;
        jointLimits[i][1] = 100.0f;
        maxJointVelocities[i] = 20.0f;
        maxJointAccelerations[i] = 100.0f;
    }
    maxAccLin = 1000.0;
    maxAccLinInc = 2000.0;

    ReadIniFile(robotFilePath);

    LogJointData(maxRobotJoints, false);
    SetMinMaxValues(jointLimits);
}

void RobotKinematicSeparateJoints::ReadIniFile(const std::string& path)
{
    RobotIniReader reader(kinematicType, RobotIniReader::OnFailure::SetReason);
    tinyxml2::XMLElement* robot = reader.Open(path);
    // Init still goes on after this return, with the defaults in force.
    if (robot == nullptr) {
        return;
    }
    if (tinyxml2::XMLElement* bus = reader.Section("BusConfiguration", 59)) {
        if (tinyxml2::XMLElement* jointsElement = reader.Section("Joints", 60, bus)) {
            int count = nrRobotJoints;
            if (RobotIniReader::Int(jointsElement, "NrOfJoints", &count)) {
                // 0 is accepted. A count of 7 is logged and the former number stays, which is 5
                // after construction.
                if (count >= 0 && count <= maxRobotJoints) {
                    nrRobotJoints = count;
                } else {
                    // An index from the file: more than six robot joints would run into the
                    // external slots.
                    LogSingleton::instance().addError(kinematicType + ": NrOfJoints out of range 0..6: " +
                                                      std::to_string(count));
                }
            }
        }
    }
    // Stands outside the bus block, so a missing "BusConfiguration" or "Joints" section does not
    // keep the limits from being read.
    if (tinyxml2::XMLElement* limits = reader.Section("SoftwareMinMax", 55)) {
        reader.ReadLimits(limits, maxRobotJoints, jointLimits);
    }
    ReadIniFileVelocities(robot);
}

void RobotKinematicSeparateJoints::SetJoints(const float* user, bool check)
{
    // Converted into a local array first, so that if CheckJoints throws, the stored joints keep
    // their former values. With check false the values are stored without a limit test.
    float internal[9];
    ToInternal(user, internal);
    if (check) {
        CheckJoints(internal);
    }
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = internal[i];
    }
}

// Leaves the stored joints and the caller's array as they were, so the caller must not take the
// array for a result.
void RobotKinematicSeparateJoints::SetPosition(DataTypes::Matrix44 /*pose*/, float* /*joints*/) {}
