// Shared helpers of the arm kinematic tests: robot files, a scratch data root, pose comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "foundation/LogSingleton.h"
#include "foundation/Matrix44.h"
#include "kinematics/RobotKinematic.h"
#include "support/ScratchDataRoot.h"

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

    std::string Text() const
    {
        std::string t = "<?xml version=\"1.0\"?>\n<Robot>\n";
        auto add = [&](const std::string& name, const std::string& element) {
            if (omit.count(name) == 0) {
                t += element + "\n";
            }
        };
        add("Kinematic", "<Kinematic Type=\"" + type + "\" " + kinematic + "/>");
        add("SoftwareMinMax", "<SoftwareMinMax " + limits + "/>");
        add("JointVelocities", "<JointVelocities A1=\"11\" A2=\"12\" A3=\"13\" A4=\"14\" A5=\"15\"/>");
        add("JointAccelerations", "<JointAccelerations A1=\"101\" A2=\"102\" A3=\"103\" A4=\"104\" A5=\"105\"/>");
        add("JointAccelerationIncs", "<JointAccelerationIncs A1=\"1001\"/>");
        add("CartVelocities", "<CartVelocities VelTrans=\"250\" VelOri=\"90\"/>");
        add("CartAccelerations", "<CartAccelerations AccLin=\"1100\" AccLinInc=\"3100\" AccOri=\"1200\" AccOriInc=\"3200\"/>");
        add("ManufacturerJointConfig", "<ManufacturerJointConfig " + jointConfig + "/>");
        add("SINGULARITIES", "<SINGULARITIES " + singularities + "/>");
        t += extra;
        t += "</Robot>\n";
        return t;
    }
};

// A scratch data root that the process-wide log points at; failure state reset.
class Scratch {
public:
    Scratch()
    {
        LogSingleton& log = LogSingleton::instance();
        log.SetWorkingDirectory(root.Path().string());
        log.set_seriousFailReason("na");
        log.set_opMode(opModeNormal);
    }
    std::string Write(const std::string& name, const std::string& text) const
    {
        return root.Write("Data/Robots/" + name, text);
    }
    std::string Path(const std::string& name) const { return root.Root() + "Data/Robots/" + name; }

    TestSupport::ScratchDataRoot root;
};

inline std::string Reason() { return LogSingleton::instance().get_seriousFailReason(); }
inline int OpMode() { return static_cast<int>(LogSingleton::instance().get_opMode()); }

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

inline std::string JointText(const float* j, int n)
{
    std::string t;
    for (int i = 0; i < n; ++i) {
        t += (i ? ", " : "") + std::to_string(j[i]);
    }
    return t;
}

} // namespace ArmTest
