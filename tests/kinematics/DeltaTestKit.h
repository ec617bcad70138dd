// Shared helpers of the delta robot tests: thrown codes and texts, tools, robot files and their failures, pose comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "foundation/Matrix44.h"
#include "foundation/RobotState.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"
#include "support/LogCapture.h"
#include "tests/kinematics/ArmTestKit.h"
#include "tests/kinematics/RobotFileBuilder.h"

namespace DeltaKit {

using ArmTest::ThrownCode;

// The text a call throws as const char*, empty when it returns.
inline std::string ThrownText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const char* text) {
        return text;
    }
    return "";
}

// A tool turned by (a, b, c) degrees with offset (x, y, z) on the flange.
inline void SetTool(RobotKinematic& kin, float x, float y, float z, float a, float b, float c)
{
    kin.tool.toolFrame = DataTypes::Matrix44();
    kin.tool.toolFrame.ABCToMatrix(a, b, c);
    kin.tool.toolFrame.SetTranslation(x, y, z);
    kin.tool.toolFrameInverse = DataTypes::Matrix44::inverse(kin.tool.toolFrame);
}

inline DataTypes::Matrix44 PoseOf(const RobotKinematic& kin)
{
    DataTypes::RobotState state;
    kin.GetPosition(&state);
    return state.pose;
}

// Every entry of the rotation block within rot, the translation within mm.
inline ::testing::AssertionResult PosesNear(const DataTypes::Matrix44& a, const DataTypes::Matrix44& b, float mm,
                                            float rot = 1e-4f)
{
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            const float tolerance = c == 3 ? mm : rot;
            if (!(std::fabs(a(r, c) - b(r, c)) <= tolerance)) {
                return ::testing::AssertionFailure() << "entry (" << r << ", " << c << "): " << a(r, c) << " vs "
                                                     << b(r, c) << "\n"
                                                     << a.ToString() << "\nvs\n"
                                                     << b.ToString();
            }
        }
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult PointsNear(const DataTypes::Vector3& a, const DataTypes::Vector3& b, float mm)
{
    if (std::fabs(a.x - b.x) <= mm && std::fabs(a.y - b.y) <= mm && std::fabs(a.z - b.z) <= mm) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ") vs (" << b.x << ", "
                                         << b.y << ", " << b.z << ")";
}

// A robot file with the given "Kinematic" attributes and further elements, the velocity rows of
// four joints and no bus, joint-configuration or singularity section; the "Kinematic" and
// "SoftwareMinMax" sections are present unless left out.
inline std::string RobotFileText(const std::string& kinematic, const std::string& limits,
                                 const std::string& extra = "", bool withKinematic = true, bool withLimits = true)
{
    KinTest::RobotFile file;
    file.omit = {"BusConfiguration", "ManufacturerJointConfig", "SINGULARITIES"};
    if (!withKinematic) {
        file.omit.insert("Kinematic");
    }
    if (!withLimits) {
        file.omit.insert("SoftwareMinMax");
    }
    file.kinematicAttributes = kinematic;
    file.limits = limits;
    file.jointVelocities = "A1=\"11\" A2=\"12\" A3=\"13\" A4=\"14\"";
    file.jointAccelerations = "A1=\"101\" A2=\"102\" A3=\"103\" A4=\"104\"";
    file.extra = extra;
    return file.Text();
}

// The robot-file kit's scratch data root, failure state reset for each test.
using ScratchRobotFiles = KinTest::ScratchRobot;
using KinTest::OpMode;
using KinTest::Reason;

// A robot file the linear deltas must refuse: the log line and failure reason it gives.
struct FileFailure {
    const char* name;
    std::string text;  // empty: no file at all
    const char* message;
    const char* reason;
};

inline std::string FileFailureName(const ::testing::TestParamInfo<FileFailure>& info)
{
    return info.param.name;
}

// The path of the case's file, written into files (a missing file for an empty text).
inline std::string FileFailurePath(const ScratchRobotFiles& files, const FileFailure& f)
{
    return f.text.empty() ? files.Path("missing.xml") : files.Write(f.name, f.text);
}

// Init of a fresh Kin from the case's file: its log line and reason, operation mode 1, the
// default rod length kept, and the defaults still convert joints.
template <class Kin>
void ExpectFileFailure(const ScratchRobotFiles& files, const FileFailure& f, const char* typeKey,
                       TestSupport::LogCapture& log)
{
    const std::string path = FileFailurePath(files, f);
    Kin read;
    log.Clear();
    read.Init("r", typeKey, path, 0);
    EXPECT_TRUE(log.ContainsPart(f.message)) << f.message;
    EXPECT_EQ(Reason(), f.reason);
    EXPECT_EQ(OpMode(), 1);
    EXPECT_FLOAT_EQ(read.lengthJoint, 400.0f);
    const float zeros[9] = {};
    EXPECT_EQ(ThrownCode([&] { read.SetJoints(zeros, true); }), 0);
}

// The two common points of three spheres of one radius r (double precision, written from the
// textbook construction in the frame of the centres); false when the spheres do not meet.
inline bool SphereIntersections(const double c[3][3], double r, double lower[3], double upper[3])
{
    double ex[3];
    double ey[3];
    double ez[3];
    double p2[3];
    double p3[3];
    for (int k = 0; k < 3; ++k) {
        p2[k] = c[1][k] - c[0][k];
        p3[k] = c[2][k] - c[0][k];
    }
    const double d = std::sqrt(p2[0] * p2[0] + p2[1] * p2[1] + p2[2] * p2[2]);
    for (int k = 0; k < 3; ++k) {
        ex[k] = p2[k] / d;
    }
    const double i = ex[0] * p3[0] + ex[1] * p3[1] + ex[2] * p3[2];
    for (int k = 0; k < 3; ++k) {
        ey[k] = p3[k] - i * ex[k];
    }
    const double j = std::sqrt(ey[0] * ey[0] + ey[1] * ey[1] + ey[2] * ey[2]);
    for (int k = 0; k < 3; ++k) {
        ey[k] /= j;
    }
    ez[0] = ex[1] * ey[2] - ex[2] * ey[1];
    ez[1] = ex[2] * ey[0] - ex[0] * ey[2];
    ez[2] = ex[0] * ey[1] - ex[1] * ey[0];
    const double x = d / 2.0;
    const double y = (i * i + j * j) / (2.0 * j) - i * x / j;
    const double zz = r * r - x * x - y * y;
    if (!(zz >= 0.0)) {
        return false;
    }
    const double z = std::sqrt(zz);
    double a[3];
    double b[3];
    for (int k = 0; k < 3; ++k) {
        a[k] = c[0][k] + x * ex[k] + y * ey[k] + z * ez[k];
        b[k] = c[0][k] + x * ex[k] + y * ey[k] - z * ez[k];
    }
    const bool aLower = a[2] <= b[2];
    for (int k = 0; k < 3; ++k) {
        lower[k] = aLower ? a[k] : b[k];
        upper[k] = aLower ? b[k] : a[k];
    }
    return true;
}

} // namespace DeltaKit
