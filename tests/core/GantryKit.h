// Files of the three-joint gantry that the controller tests run on simulated joint modules, and a bounded wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hardware/HardwareProtocolZELCAN.h"
#include "sim/VirtualCanHub.h"
#include "support/WaitFor.h"

namespace GantryKit {

using namespace std::chrono_literals;

constexpr int jointIds[3] = {16, 20, 24};

using TestSupport::WaitFor;

// The robot file: the joints on jointIds, extra elements before the end.
inline std::string RobotFile(const std::string& protocol, bool debugMode, const std::string& extra = "")
{
    std::string bus = "<BusConfiguration Protocol=\"" + protocol + "\" CycleTimeMS=\"10\" GapMS=\"0\">\n"
                      "<Joints NrOfJoints=\"3\"/>\n";
    for (int i = 0; i < 3; ++i) {
        bus += "<Joint" + std::to_string(i) + " ID=\"" + std::to_string(jointIds[i]) +
               "\" GearScale=\"100\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\" CurrentScale=\"1\" "
               "CurrentZero=\"0\"/>\n";
    }
    bus += "</BusConfiguration>\n";
    return "<?xml version=\"1.0\"?>\n<Robot>\n" + bus +
           "<Referencing Mandatory=\"false\"/>\n"
           "<Kinematic Type=\"Cartesian3Axis\"/>\n"
           "<SoftwareMinMax A1Min=\"-5\" A1Max=\"500\" A2Min=\"-5\" A2Max=\"500\" A3Min=\"-5\" A3Max=\"300\"/>\n"
           "<JointVelocities A1=\"200\" A2=\"200\" A3=\"200\"/>\n"
           "<JointAccelerations A1=\"2000\" A2=\"2000\" A3=\"2000\"/>\n"
           "<Velnor DebugMode=\"" + std::string(debugMode ? "true" : "false") +
           "\" DisplayPort=\"/dev/null\" FunctionButtonRefAll=\"refall\" IgnoreConsistencyCheck=\"true\"/>\n"
           "<PathGeneration Optimize=\"true\" SlicingMS=\"10\" LookAhead=\"3\" GeneratorType=\"01Joint\" "
           "SmoothDistCart=\"10\" SmoothDistJoint=\"0\"/>\n" +
           extra + "</Robot>\n";
}

inline std::string ProgramText(const std::string& statements)
{
    return "<?xml version=\"1.0\"?>\n<Program>\n<Header Software=\"Velnor V348-13-2\" RobotType=\"Robots/Gantry\" "
           "RobotName=\"Cell\" GripperType=\"\"/>\n" +
           statements + "</Program>\n";
}

// A joint statement to (a1, a2, a3) at full speed, not smoothed.
inline std::string Joint(int nr, float a1, float a2, float a3)
{
    return "<Joint Nr=\"" + std::to_string(nr) + "\" a1=\"" + std::to_string(a1) + "\" a2=\"" + std::to_string(a2) +
           "\" a3=\"" + std::to_string(a3) +
           "\" a4=\"0\" a5=\"0\" a6=\"0\" e1=\"0\" e2=\"0\" e3=\"0\" velPercent=\"100\" acc=\"100\" smooth=\"0\" "
           "AbortCondition=\"false\" Descr=\"\"/>\n";
}

// Every position a first-generation module on canId was told, as the hub logged it, in user units
// (raw = gearZero + value * gearScale).
inline std::vector<float> ToldPositions(const Sim::VirtualCanHub& hub, int canId, float gearScale, float gearZero = 0.0f)
{
    std::vector<float> told;
    for (const auto& logged : hub.FrameLog()) {
        const Hardware::CanFrame& f = logged.frame;
        if (static_cast<int>(f.id) == canId && f.length == 6 && f.data[0] == HardwareProtocolZELCAN::positionFrame)
            told.push_back((static_cast<float>(f.data[2] * 256 + f.data[3]) - gearZero) / gearScale);
    }
    return told;
}

// The largest step between two positions in a row.
inline float LargestStep(const std::vector<float>& positions)
{
    float step = 0.0f;
    for (std::size_t i = 1; i < positions.size(); ++i)
        step = std::max(step, std::fabs(positions[i] - positions[i - 1]));
    return step;
}

} // namespace GantryKit
