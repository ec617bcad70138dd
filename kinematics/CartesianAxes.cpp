/*
 * Turns the axis directions of a robot file into matrices and does the small jobs around them:
 * start values, limit write-back and log lines. ReadDirection overwrites just the components it
 * accepts, so the caller's vector must hold its defaults beforehand. BuildAxisMatrices then makes
 * a matrix and its inverse from three such vectors, which lets a caller go both ways between axis
 * travel and position. The functions keep no state of their own and work on their arguments.
 */
#include "kinematics/CartesianAxes.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "kinematics/RobotIniReader.h"
#include "kinematics/RobotKinematic.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;

void CartesianAxes::SetConstructorDefaults(RobotKinematic* k)
{
    const float limits[9][2] = {{-5, 500}, {-5, 500}, {-5, 300}, {-179.5f, 179.5f}, {0, 0}, {0, 0},
                                {-179.5f, 179.5f}, {-179.5f, 179.5f}, {-179.5f, 179.5f}};
    // The zeros in rows 4 and 5 of the table are skipped below and never stored; velocity and both
    // acceleration values have no such exception.
    for (int i = 0; i < RobotKinematic::maxJoints; ++i) {
        // Joints 5 and 6 keep what the base constructor gave them.
        if (i != 4 && i != 5) {
            k->jointLimits[i][0] = limits[i][0];
            k->jointLimits[i][1] = limits[i][1];
        }
        k->maxJointVelocities[i] = 100.0f;
        k->maxJointAccelerations[i] = 100.0f;
        k->maxJointAccelerationIncs[i] = 100.0f;
    }
    k->maxAccLin = 1000.0;
    k->maxAccLinInc = 2000.0;
}

void CartesianAxes::ReadDirection(const tinyxml2::XMLElement* element, const char* name, Vector3* direction,
                                  const std::string& who)
{
    const char* text = element != nullptr ? element->Attribute(name) : nullptr;
    if (text == nullptr) {
        return;
    }
    float read[3] = {0.0f, 0.0f, 0.0f};
    // sscanf stops at the first piece that is not a number: "1 0" gives 2 and leaves z alone, "1 x
    // 0" gives 1, and an empty text gives a negative count, for which the loop does not run.
    const int count = std::sscanf(text, "%f %f %f", &read[0], &read[1], &read[2]);
    for (int i = 0; i < count && i < 3; ++i) {
        // %f also accepts words such as inf and nan, which would spread into the matrix and its
        // inverse. The other components are still taken.
        if (!std::isfinite(read[i])) {
            LogSingleton::instance().addFormat("%s: component %d of %s is not a finite number, keeping %.3f",
                                               who.c_str(), i, name, static_cast<double>((*direction)[i]));
            continue;
        }
        if (!(std::fabs(read[i]) <= RobotIniReader::maxMagnitude)) {
            LogSingleton::instance().addFormat("%s: component %d of %s is %g, beyond %g, keeping %.3f", who.c_str(), i,
                                               name, static_cast<double>(read[i]),
                                               static_cast<double>(RobotIniReader::maxMagnitude),
                                               static_cast<double>((*direction)[i]));
            continue;
        }
        (*direction)[i] = read[i];
    }
}

// The inverse is written on both paths, so a caller that ignores the result still holds a usable
// matrix. Directions in one plane, such as (1, 0, 0), (0, 1, 0) and (1, 1, 0), have determinant 0
// and no inverse.
bool CartesianAxes::BuildAxisMatrices(const Vector3& d1, const Vector3& d2, const Vector3& d3, Matrix44* axes,
                                      Matrix44* inverse, const std::string& who)
{
    *axes = Matrix44(d1, d2, d3, Vector3(0, 0, 0));
    (*axes)(3, 3) = 1.0f;
    try {
        *inverse = Matrix44::inverse(*axes);
        return true;
    } catch (const std::runtime_error& e) {
        // Start-up must go on to report the fault; the controller then stays in serious failure.
        *inverse = Matrix44();
        ProcessHealth::instance().RaiseSeriousFailure(
            "54 Robot Ini not complete", who + ": axis directions do not span the workspace: " + e.what());
        return false;
    }
}

Matrix44 CartesianAxes::FourthAxisRotation(float q4)
{
    Matrix44 r;
    // The fixed half turn points the flange's z axis against the base's, whatever q4 is; at q4 = 0
    // the rotation is the diagonal (1, -1, -1).
    r.SetRotationABCDeg(-q4, 0.0f, 180.0f);
    return r;
}

void CartesianAxes::SetRotation(Matrix44* pose, const Matrix44& r)
{
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            (*pose)(i, k) = r(i, k);
        }
    }
}

void CartesianAxes::WriteLimits(tinyxml2::XMLElement* robot, const float limits[9][2], int count,
                                const std::string& who)
{
    tinyxml2::XMLElement* element = robot != nullptr ? robot->FirstChildElement("SoftwareMinMax") : nullptr;
    if (element == nullptr) {
        LogSingleton::instance().addError(who + ": line SoftwareMinMax not found in robot configuration file!");
        return;
    }
    // The names match those RobotIniReader::ReadLimits looks for, so both must change together.
    // SetAttribute adds a name that is absent, and the change stays in the document in memory
    // until it is saved.
    for (int k = 1; k <= count && k <= 9; ++k) {
        const std::string base = "A" + std::to_string(k);
        element->SetAttribute((base + "Min").c_str(), limits[k - 1][0]);
        element->SetAttribute((base + "Max").c_str(), limits[k - 1][1]);
    }
}

void CartesianAxes::LogAxis(int number, const Vector3& d, float length)
{
    LogSingleton::instance().addFormat("   Linear Axis %d:  Dir %.1lf, %.1lf, %.1lf   Length: %.1lf", number,
                                       static_cast<double>(d.x), static_cast<double>(d.y), static_cast<double>(d.z),
                                       static_cast<double>(length));
}

void CartesianAxes::LogJoints(int robotJoints, int externalJoints, const float limits[9][2], const float* velocities,
                              const float* accelerations, const float* offsets, const float* directions)
{
    LogSingleton& log = LogSingleton::instance();
    for (int i = 0; i < robotJoints && i < 6; ++i) {
        log.addFormat("   Joint %d:  Min %.1lf  Max %.1lf   MaxVel %.1lf   MaxAcc %.1lf   JointOffset %.1lf   "
                      "JointDirection %.1lf",
                      i, static_cast<double>(limits[i][0]), static_cast<double>(limits[i][1]),
                      static_cast<double>(velocities[i]), static_cast<double>(accelerations[i]),
                      static_cast<double>(offsets[i]), static_cast<double>(directions[i]));
    }
    for (int k = 0; k < externalJoints && k < 3; ++k) {
        // External joints start at row 6 even for a robot with fewer than six joints of its own.
        const int row = 6 + k;
        log.addFormat("   ExtJoint %d: Min %.1lf Max %.1lf MaxVel %.1lf JointOffset %.1lf JointDirection %.1lf", k,
                      static_cast<double>(limits[row][0]), static_cast<double>(limits[row][1]),
                      static_cast<double>(velocities[row]), static_cast<double>(offsets[row]),
                      static_cast<double>(directions[row]));
    }
}
