// Shared helpers of the robot-type tests (arms, SCARA, gantries): arm robot files, thrown codes, pose comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "foundation/LogSingleton.h"
#include "foundation/Matrix44.h"
#include "kinematics/RobotKinematic.h"
#include "tests/kinematics/RobotFileBuilder.h"

namespace ArmTest {

// A robot file of one of the arms, any element left out on request.
struct ArmFile {
    std::string type = "ZELTarvo4";
    std::string kinematic;  // further attributes of "Kinematic"
    std::string limits;
    std::string jointConfig = "zOffset=\"0\"";
    std::string singularities;
    std::set<std::string> omit;
    std::string extra;

    // Written by the robot-file kit: without its bus section, with these singularity thresholds.
    std::string Text() const
    {
        KinTest::RobotFile file;
        file.omit = omit;
        file.omit.insert("BusConfiguration");
        file.omit.insert("SINGULARITIES");
        file.kinematicAttributes = "Type=\"" + type + "\" " + kinematic;
        file.limits = limits;
        file.jointConfig = jointConfig;
        if (omit.count("SINGULARITIES") == 0) {
            file.extra = "<SINGULARITIES " + singularities + "/>\n";
        }
        file.extra += extra;
        return file.Text();
    }
};

// The scratch data root and failure-state helpers of the robot-file kit.
using Scratch = KinTest::ScratchRobot;
using KinTest::OpMode;
using KinTest::Reason;

// The int code thrown by f, 0 when it returns.
inline int ThrownCode(const std::function<void()>& f)
{
    try {
        f();
    } catch (int code) {
        return code;
    }
    return 0;
}

inline DataTypes::Vector3 Column(const DataTypes::Matrix44& m, int c)
{
    return DataTypes::Vector3(m(0, c), m(1, c), m(2, c));
}

// Angle in degrees of the rotation that turns the rotation block of b into that of a.
inline double RotationDifferenceDeg(const DataTypes::Matrix44& a, const DataTypes::Matrix44& b)
{
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            const double d = static_cast<double>(a(i, k)) - b(i, k);
            sum += d * d;
        }
    }
    const double half = std::min(1.0, std::sqrt(sum) / (2.0 * std::sqrt(2.0)));
    return 2.0 * std::asin(half) * 180.0 / M_PI;
}

inline double TranslationDifference(const DataTypes::Matrix44& a, const DataTypes::Matrix44& b)
{
    const DataTypes::Vector3 d = a.GetTranslation() - b.GetTranslation();
    return std::sqrt(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y + static_cast<double>(d.z) * d.z);
}

inline void ExpectAt(const DataTypes::Matrix44& m, float x, float y, float z, float tolerance = 0.001f)
{
    EXPECT_NEAR(m(0, 3), x, tolerance);
    EXPECT_NEAR(m(1, 3), y, tolerance);
    EXPECT_NEAR(m(2, 3), z, tolerance);
}

inline void ExpectNear(const DataTypes::Vector3& a, const DataTypes::Vector3& b, float tolerance,
                       const std::string& what = "")
{
    EXPECT_NEAR(a.x, b.x, tolerance) << what;
    EXPECT_NEAR(a.y, b.y, tolerance) << what;
    EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

// Rotation within rotTolerance and translation within mmTolerance.
inline void ExpectPoseNear(const DataTypes::Matrix44& a, const DataTypes::Matrix44& b, float mmTolerance = 0.01f,
                           float rotTolerance = 1e-4f, const std::string& what = "")
{
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(a(r, c), b(r, c), rotTolerance) << what << " rotation (" << r << "," << c << ")";
        }
        EXPECT_NEAR(a(r, 3), b(r, 3), mmTolerance) << what << " translation " << r;
    }
}

// The pose of user joints, computed on the kinematic without checks.
inline DataTypes::Matrix44 Forward(RobotKinematic& k, const float* user)
{
    k.SetJoints(user, false);
    return k.pose;
}

// There and back: the pose of user joints (as Forward), then the joints the inverse stores for
// that pose, no external joints given, into back. Returns the pose.
inline DataTypes::Matrix44 ThereAndBack(RobotKinematic& k, const float* user, float* back)
{
    const DataTypes::Matrix44 forward = Forward(k, user);
    float given[9] = {};
    k.SetPosition(forward, given);
    k.GetJoints(back);
    return forward;
}

inline std::string JointText(const float* j, int n)
{
    std::string t;
    for (int i = 0; i < n; ++i) {
        t += (i ? ", " : "") + std::to_string(j[i]);
    }
    return t;
}

} // namespace ArmTest
