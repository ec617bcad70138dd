/*
 * Moves an arm that pitches in one vertical plane between joint angles and flange pose, with the
 * chain matrices supplied by the derived kinds. Init sets defaults, lets the robot file overwrite
 * them and then converts the limits. SetJoints runs the chain forward and records the side and
 * elbow branch the arm stands in. For the way back there are WristOf, SolveShoulderElbow and
 * WristPitch, the last of which needs the first three joints already solved.
 */
#include "kinematics/PlaneArm.h"

#include <tinyxml2.h>

#include <cmath>

#include "foundation/LogSingleton.h"
#include "kinematics/ArmInverseErrors.h"
#include "kinematics/ArmTransforms.h"
#include "kinematics/RobotIniReader.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;

PlaneArm::PlaneArm(const Layout& layout) : layout_(layout)
{
    kinematicType = layout.className;
    nrRobotJoints = layout.robotJoints;
    const float start[9] = {10, 10, 10, 10, 0, 0, 0, 0, 0};
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = start[i];
    }
    wristPoint = Vector3();
}

void PlaneArm::Init(const std::string& name, const std::string& type, const std::string& robotFilePath, int setting)
{
    RobotKinematic::Init(name, type, robotFilePath, setting);
    LogSingleton& log = LogSingleton::instance();
    log.add(" ");
    log.addFormat("%s %s / %s  - Kinematic Data: ", layout_.headline, robotName.c_str(), robotType.c_str());

    pose = Matrix44();
    pose.SetTranslation(0.0f, 0.0f, 300.0f);
    joints[0] = 0.0f;
    joints[1] = -20.0f;
    joints[2] = 110.0f;
    for (int i = 0; i < maxJoints; ++i) {
        maxJointVelocities[i] = 100.0f;
        maxJointAccelerations[i] = 100.0f;
    }
    maxAccLin = 1000.0;
    maxAccLinInc = 2000.0;
    SetKindDefaults();
    lz0 = 158.0f;
    lz1 = 60.0f;
    lz2 = 190.0f;
    lz3 = 220.0f;
    lz4 = 46.0f;
    center = 5.0f;
    ellbow = 30.0f;
    elbowUp = true;
    front = true;
    errorLogged = false;

    // An attribute absent from the file leaves its value alone, so the defaults above, the kind's
    // included, have to be in place by now.
    ReadIniFile(robotFilePath);

    // The limits still hold the file's user form here, which is what the log shows.
    // SetMinMaxValues then converts them in place with the offsets and directions just read; a
    // second call would apply the offsets twice.
    LogJointData(nrRobotJoints, false);
    SetMinMaxValues(jointLimits);

    log.addFormat("   Joint length: lz0 %.1lf, lz1 %.1lf, lz2 %.1lf, lz3 %.1lf, lz4 %.1lf", static_cast<double>(lz0),
                  static_cast<double>(lz1), static_cast<double>(lz2), static_cast<double>(lz3),
                  static_cast<double>(lz4));
    if (layout_.logsSingularities) {
        log.addFormat("   Singularities: Center %.1lf, Ellbow %.1lf", static_cast<double>(center),
                      static_cast<double>(ellbow));
    }
    log.add(" ");
    errorLogged = false;
}

void PlaneArm::ReadIniFile(const std::string& path)
{
    RobotIniReader reader(kinematicType, RobotIniReader::OnFailure::SetReason, "52 Robot Ini not valid");
    // zOffset is read for the file's sake; these arms do not use it.
    ReadArmFile(
        reader, path, nrRobotJoints,
        [&](tinyxml2::XMLElement* kin) {
            reader.ReadFloat(kin, "lz0", &lz0);
            reader.ReadFloat(kin, "lz1", &lz1);
            reader.ReadFloat(kin, "lz2", &lz2);
            reader.ReadFloat(kin, "lz3", &lz3);
            reader.ReadFloat(kin, "lz4", &lz4);
        },
        [&](tinyxml2::XMLElement* singular) {
            reader.ReadFloat(singular, "Center", &center);
            reader.ReadFloat(singular, "Ellbow", &ellbow);
        });
}

void PlaneArm::SetJoints(const float* user, bool check)
{
    float q[9];
    // All nine so that GetJoints returns what was given, the slots the arm lacks included.
    const int stored = layout_.storesAllJoints ? maxRobotJoints : nrRobotJoints;
    // The product runs from the flange back to the base. WristPitch relies on this order when it
    // removes the first part by multiplying with its inverse on the right.
    SetJointsAlongChain(user, check, stored, q, [this](const float* j) {
        Matrix44 chain13;
        Matrix44 chain46;
        ForwardKinJ1toJ3(j, &chain13);
        ForwardKinJ4toJ6(j, &chain46);
        return tool.toolFrame * (chain46 * chain13);
    });
    // The chain must have run before this, as it sets the wristPoint that the side is judged by,
    // and ElbowUp needs the fresh front in turn.
    front = WristInFront(q);
    elbowUp = ArmTransforms::ElbowUp(q[layout_.elbowJoint], front);
}

Vector3 PlaneArm::WristOf(const Matrix44& f) const
{
    // The third column is the flange axis. With the axis straight down, (0, 0, -1), a flange at z
    // = 100 and lz4 = 46 put the wrist at z = 146.
    return Vector3(f(0, 3) - lz4 * f(0, 2), f(1, 3) - lz4 * f(1, 2), f(2, 3) - lz4 * f(2, 2));
}

void PlaneArm::SolveShoulderElbow(float wx, float wy, float wz, bool up, double* shoulder, double* elbow)
{
    const double r = std::sqrt(static_cast<double>(wx) * wx + static_cast<double>(wy) * wy);
    const double v = static_cast<double>(wz) - (static_cast<double>(lz0) + lz1);
    const double d = std::sqrt(r * r + v * v);
    if (static_cast<double>(lz2) + lz3 - ellbow < d) {
        ArmInverseErrors::OutOfReach(&errorLogged);
    }
    const double upper = lz2;
    const double fore = lz3;
    // beta is the rise of the line from shoulder to wrist, alpha the angle between it and the
    // upper arm, gamma the inner elbow angle. With lz2 = 190, lz3 = 220, v = 0 and d = 290.7,
    // gamma is 90 and alpha 49.2 degrees: elbow up gives shoulder 40.8 and elbow 90, elbow down
    // 139.2 and -90.
    const double beta = ArmTransforms::AsinOfSide(v / d);
    const double alpha = ArmTransforms::AcosOfSide((d * d - fore * fore + upper * upper) / (2.0 * d * upper));
    const double gamma = ArmTransforms::AcosOfSide((fore * fore - d * d + upper * upper) / (2.0 * fore * upper));
    *shoulder = up ? 90.0 - (alpha + beta) * radToDeg : 90.0 + (alpha - beta) * radToDeg;
    *elbow = up ? 180.0 - gamma * radToDeg : gamma * radToDeg - 180.0;
}

float PlaneArm::WristPitch(const Matrix44& flange, const float* q)
{
    Matrix44 chain13;
    ForwardKinJ1toJ3(q, &chain13);
    const Matrix44 m = flange * ArmTransforms::InverseRigid(chain13);
    return static_cast<float>(-std::atan2(-static_cast<double>(m(0, 2)), static_cast<double>(m(2, 2))) * radToDeg);
}
