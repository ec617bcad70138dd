/*
 * Builds a complete simulated robot around the protocol under test and drives it through start-up,
 * cycles and referencing. The constructor starts the hub, writes the files, creates the nodes and
 * only then the protocol, all on one endpoint. Init comes next, then Connect, after which motors
 * can be enabled and cycles run. Failures show through the process-wide operation mode, which the
 * rig sets to normal at both ends of its life.
 */
#include "support/CANopenRobotRig.h"

#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "sim/SimCANopenRobot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace TestSupport {

CANopenRobotRig::CANopenRobotRig(const CANopenRobotOptions& opts)
    : options(opts), hub(Sim::VirtualCanHub::UniqueEndpoint("canopenrig"))
{
    LogSingleton& log = LogSingleton::instance();
    log.SetWorkingDirectory(root.Root());
    // Clears what an earlier test left in this process-wide state; otherwise Init would report
    // that test's failure as its own.
    ProcessHealth::instance().set_opMode(opModeNormal);
    ProcessHealth::instance().set_seriousFailReason("");
    hub.Start();
    robotFile = root.Write(std::string("Data/Robots/") + robotType + "/Robot.xml", RobotFile(options));
    if (options.nodesFromRobotFile) {
        Sim::SimCANopenRobot nodes;
        std::vector<int> ioNodes;
        if (options.ioModuleNode > 0)
            ioNodes.push_back(options.ioModuleNode);
        std::string error;
        // A failed load marks the test as failed but does not leave the constructor.
        if (!nodes.Load(hub.Endpoint(), robotFile, ioNodes, &error))
            ADD_FAILURE() << error;
        // Moved out because the loader is local to this block and the nodes have to live as long
        // as the rig.
        drives = std::move(nodes.drives);
        if (!nodes.ioModules.empty())
            io = std::move(nodes.ioModules.front());
    } else {
        for (int node = 1; node <= options.joints; ++node)
            drives.push_back(std::make_unique<Sim::CANopenDriveSim>(hub.Endpoint(), node, "SimDrive402", options.firmware));
        if (options.ioModuleNode > 0)
            io = std::make_unique<Sim::CANopenIOModuleSim>(hub.Endpoint(), options.ioModuleNode);
    }
    if (!options.parameterFile.empty())
        root.Write(std::string("Data/Robots/") + robotType + "/CANopenParameter.xml", options.parameterFile);
    protocol = std::make_unique<Hardware::HardwareProtocolCANopen>(nullptr, options.profile, clock);
    protocol->can.SetEndpoint(hub.Endpoint());
}

CANopenRobotRig::~CANopenRobotRig()
{
    // The protocol goes first, while the nodes, clock and hub it works with still exist. The mode
    // is set last, so it overrides whatever the teardown left there.
    protocol.reset();
    drives.clear();
    io.reset();
    ProcessHealth::instance().set_opMode(opModeNormal);
}

std::string CANopenRobotRig::RobotFile(const CANopenRobotOptions& options)
{
    std::string text = "<Robot>\n  <BusConfiguration Protocol=\"CANopen\" CycleTimeMS=\"10\" GapMS=\"0\" SyncGapMS=\"0\" UsePDOs=\"";
    text += options.usePDOs ? "true" : "false";
    text += "\">\n    <Joints NrOfJoints=\"" + std::to_string(options.joints) + "\"/>\n";
    for (int i = 0; i < options.joints; ++i) {
        char line[200];
        // Joint numbers start at 0 but node IDs at 1, so Joint0 gets ID 1 and Joint5 gets ID 6,
        // matching the drives the constructor creates.
        std::snprintf(line, sizeof line,
                      "    <Joint%d ID=\"%d\" GearScale=\"%g\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\"/>\n", i, i + 1,
                      static_cast<double>(options.gearScale));
        text += line;
    }
    text += "  </BusConfiguration>\n  <Referencing Mandatory=\"true\"/>\n</Robot>\n";
    return text;
}

bool CANopenRobotRig::Init()
{
    protocol->Init("TestArm", robotType, robotFile);
    if (options.ioModuleNode > 0)
        protocol->InitDIOModules(options.ioModuleNode);
    // Success is read from the operation mode, so a failure raised by either step above is seen
    // here.
    return ProcessHealth::instance().get_opMode() == opModeNormal;
}

bool CANopenRobotRig::Connect() { return protocol->Connect(); }

void CANopenRobotRig::Cycle(DataTypes::RobotState& state)
{
    protocol->SendSync();
    protocol->SetJoints(state);
    protocol->GetJoints(&state);
}

bool CANopenRobotRig::CycleUntil(DataTypes::RobotState& state, const std::function<bool()>& cond, std::chrono::milliseconds limit)
{
    // The condition is tested before the first cycle, so one that already holds sends nothing on
    // the bus. The time limit is checked only between cycles.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        Cycle(state);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Unlike CycleUntil this only sleeps between checks, so it suits conditions that come true without
// further set-points from the caller.
bool CANopenRobotRig::WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool CANopenRobotRig::EnableMotors()
{
    Hardware::HardwareProtocolCANopen& p = *protocol;
    p.EnableMotors(true);
    return WaitUntil([&] { return p.GetMotorEnabled(); });
}

void CANopenRobotRig::EnableAndReference()
{
    Hardware::HardwareProtocolCANopen& p = *protocol;
    EnableMotors();
    DataTypes::RobotState state;
    // Joints are referenced one after another, with cycles running meanwhile. Each joint has its
    // own limit of ten seconds, so six joints can take up to a minute.
    for (int j = 0; j < options.joints; ++j) {
        p.ReferenceSingleJoint(j);
        CycleUntil(state, [&] { return p.joints[j].referenced.load(); });
    }
    p.ResetError();
    // Referencing may leave a drive in another mode, so both conditions are needed: the drive is
    // enabled again and its target profile is the one from the options.
    WaitUntil([&] {
        for (int j = 0; j < options.joints; ++j)
            if (p.joints[j].stateText.get() != "operation_enabled" || p.joints[j].targetProfile != options.profile)
                return false;
        return true;
    });
}

} // namespace TestSupport
