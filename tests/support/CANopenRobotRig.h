// A CANopen robot on the virtual bus for protocol tests: robot file in a scratch data root, simulated drives and I/O module, the protocol on a short-sleep clock.
#pragma once

#include "foundation/RobotState.h"
#include "hardware/HardwareProtocolCANopen.h"
#include "sim/CANopenDriveSim.h"
#include "sim/CANopenIOModuleSim.h"
#include "sim/VirtualCanHub.h"
#include "support/ScratchDataRoot.h"
#include "support/ShortSleepClock.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

struct CANopenRobotOptions {
    int joints = 6;
    Hardware::CANopenProfile profile = Hardware::CyclicSynchronousPosition;
    bool usePDOs = true;
    int ioModuleNode = 0;       // 0: none
    std::string parameterFile;  // CANopenParameter.xml text; empty: no file
    float gearScale = 100.0f;
    std::string firmware = "1.0";
    // The nodes as velnor-bussim starts them for the robot file (firmware then is the loader's).
    bool nodesFromRobotFile = false;
};

class CANopenRobotRig {
public:
    static constexpr auto waitLimit = std::chrono::seconds(10);
    static constexpr const char* robotType = "CANopenTestArm";

    explicit CANopenRobotRig(const CANopenRobotOptions& options = {});
    ~CANopenRobotRig();

    // The robot file of the options, joints on nodes 1..n.
    static std::string RobotFile(const CANopenRobotOptions& options);
    // Init from the robot file, register the I/O module; true when no failure was set.
    bool Init();
    bool Connect();
    // Enables the motors and waits until the protocol reports them enabled; false when it does not.
    bool EnableMotors();
    // Enables, references every joint through the drives' homing, and puts them back into their mode.
    void EnableAndReference();
    // One control cycle: SYNC, set-points, measured joints into state.
    void Cycle(DataTypes::RobotState& state);
    // Runs cycles until cond holds or the limit passes.
    bool CycleUntil(DataTypes::RobotState& state, const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = waitLimit);
    static bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = waitLimit);

    CANopenRobotOptions options;
    ScratchDataRoot root;
    Sim::VirtualCanHub hub;
    ShortSleepClock clock;
    std::vector<std::unique_ptr<Sim::CANopenDriveSim>> drives;
    std::unique_ptr<Sim::CANopenIOModuleSim> io;
    std::unique_ptr<Hardware::HardwareProtocolCANopen> protocol;
    std::string robotFile;
};

} // namespace TestSupport
