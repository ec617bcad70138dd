// Builds robot configuration files for kinematic tests, with any section left out on request.
#pragma once

#include <set>
#include <string>

#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"

namespace KinTest {

// The defaults describe a complete file for a six-axis arm; a test changes single fields and then
// calls Text(). Attribute strings are pasted into their tags unescaped, so they must bring their
// own quotes and stay valid XML.
struct RobotFile {
    // Elements left out ("Kinematic", "SoftwareMinMax", "JointVelocities", ...).
    std::set<std::string> omit;
    std::string kinematicAttributes = "Type=\"StandardSixAxisPlus\" lz0=\"122.15\" lx1=\"0\" lz1=\"76.3\" "
                                      "lx2=\"350\" lx3=\"400\" lz3=\"45\" lx4=\"0\" lx6=\"80\"";
    std::string limits = "A1Min=\"-170\" A1Max=\"170\" A2Min=\"-180\" A2Max=\"100\" A3Min=\"-180\" A3Max=\"180\" "
                         "A4Min=\"-180\" A4Max=\"180\" A5Min=\"-180\" A5Max=\"180\" A6Min=\"-180\" A6Max=\"180\"";
    std::string jointConfig = "zOffset=\"0\" A3Offset=\"90\"";
    // Unlike the attribute strings, this is a whole element, so a test can drop or replace its
    // children, as with "<BusConfiguration/>".
    std::string busConfiguration = "<BusConfiguration Protocol=\"CAN\" CycleTimeMS=\"10\"><Joints NrOfJoints=\"3\"/>"
                                   "</BusConfiguration>";
    // Every joint has its own number, here and in the accelerations, so a checked value such as 12
    // or 102 also tells which joint and which section it came from.
    std::string jointVelocities = "A1=\"11\" A2=\"12\" A3=\"13\" A4=\"14\" A5=\"15\" A6=\"16\"";
    std::string jointAccelerations = "A1=\"101\" A2=\"102\" A3=\"103\" A4=\"104\" A5=\"105\" A6=\"106\"";
    std::string extra;  // further elements, written as they stand

    // Names in omit must match the tag exactly. The extra text is appended last and is not
    // filtered by omit.
    std::string Text() const
    {
        std::string t = "<?xml version=\"1.0\"?>\n<Robot>\n";
        auto add = [&](const std::string& name, const std::string& element) {
            if (omit.count(name) == 0) {
                t += element + "\n";
            }
        };
        add("BusConfiguration", busConfiguration);
        add("Kinematic", "<Kinematic " + kinematicAttributes + "/>");
        add("SoftwareMinMax", "<SoftwareMinMax " + limits + "/>");
        add("JointVelocities", "<JointVelocities " + jointVelocities + "/>");
        add("JointAccelerations", "<JointAccelerations " + jointAccelerations + "/>");
        add("JointAccelerationIncs", "<JointAccelerationIncs A1=\"1001\"/>");
        add("CartVelocities", "<CartVelocities VelTrans=\"250\" VelOri=\"90\"/>");
        add("CartAccelerations", "<CartAccelerations AccLin=\"1100\" AccLinInc=\"3100\" AccOri=\"1200\" AccOriInc=\"3200\"/>");
        add("ManufacturerJointConfig", "<ManufacturerJointConfig " + jointConfig + "/>");
        add("SINGULARITIES", "<SINGULARITIES Center=\"100\" Ellbow=\"20\" Wrist=\"5\"/>");
        t += extra;
        t += "</Robot>\n";
        return t;
    }
};

// A scratch data root that the process-wide log points at; failure state reset for each test.
class ScratchRobot {
public:
    // The member root is constructed before this body runs, so its path exists when the log is
    // pointed at it.
    ScratchRobot()
    {
        LogSingleton& log = LogSingleton::instance();
        log.SetWorkingDirectory(root.Path().string());
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
    }
    std::string Write(const std::string& name, const std::string& text) const
    {
        return root.Write("Data/Robots/" + name, text);
    }
    // Only builds the name and creates nothing, which lets a test ask for a file that does not
    // exist. No separator is added, so Root() has to end with one.
    std::string Path(const std::string& name) const { return root.Root() + "Data/Robots/" + name; }

    TestSupport::ScratchDataRoot root;
};

// Returns "na" as long as no failure was recorded after ScratchRobot reset it.
inline std::string Reason() { return ProcessHealth::instance().get_seriousFailReason(); }
inline int OpMode() { return static_cast<int>(ProcessHealth::instance().get_opMode()); }

} // namespace KinTest
