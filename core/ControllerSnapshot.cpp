/*
 * Collects the controller's state into one record on the main loop's thread and hands it to
 * readers on other threads. ComposeSnapshot gathers the values from the robot, both interpreters,
 * the cycle statistics and the bus protocol; the board then numbers the record and swaps it in as
 * an immutable shared object. Publisher and readers share the board's mutex, which is held just to
 * exchange pointers. The robot state takes a second path: Read overwrites it with what the robot
 * state source returns, if one is set.
 */
#include "core/ControllerSnapshot.h"

#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocol.h"

#include <algorithm>
#include <mutex>

// GetErrorHexCode gets this array as a bare pointer without a length, and the header spells the
// size as 16 because it only forward-declares HardwareProtocol. This check ties the two sizes
// together.
static_assert(std::tuple_size<decltype(ControllerSnapshot::moduleErrorHexCodes)>::value ==
                  static_cast<std::size_t>(HardwareProtocol::maxModules),
              "one error code a module");

#include <chrono>

ProgramSnapshot ProgramSnapshotOf(IPO& ipo)
{
    ProgramSnapshot p;
    p.loaded = ipo.IsProgramLoaded();
    p.runState = static_cast<int>(ipo.GetRunState());
    p.replayMode = static_cast<int>(ipo.replayMode.load());
    p.lastStopReason = static_cast<int>(ipo.lastStopReason.load());
    p.loadedName = ipo.GetLoadedProgramName();
    IPO::ProgramListInfo list = ipo.GetProgramListInfo();
    p.programNames = std::move(list.names);
    // Counted on the vector that received the names, since list.names has been moved from.
    p.programCount = static_cast<int>(p.programNames.size());
    p.activeProgram = list.activeProgram;
    p.activeCommands = list.activeCommands;
    p.currentCommand = list.currentCommand;
    ipo.GetProgramInformation(&p.infoName, &p.infoCommands, &p.infoCurrent);
    p.running = ipo.flagRunning.load();
    p.lastDurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(ipo.GetLastProgramDuration()).count();
    return p;
}

HardwareSnapshot HardwareSnapshotOf(HardwareProtocol* protocol)
{
    HardwareSnapshot h;
    if (protocol == nullptr) {
        return h;
    }
    h.present = true;
    protocol->GetError(h.status, h.shortCode);
    std::string texts[HardwareProtocol::maxModules];
    protocol->GetError(texts);
    // The two counts are loaded one after the other, so their difference need not be a matching
    // pair. It is capped at maxModules here and at 0 below, which keeps the range inside texts: 9
    // modules with 2 DIO modules give 7 texts, and a negative difference gives an empty list.
    const int count = std::min(protocol->nrOfModules.load() - protocol->nrOfDIOModules.load(),
                               HardwareProtocol::maxModules);
    h.moduleErrors.assign(texts, texts + std::max(count, 0));
    // Zeroed first, so an entry that GetTempValues does not write reads 0.
    float temperatures[HardwareProtocol::maxModules] = {};
    protocol->GetTempValues(temperatures);
    h.temperatures.assign(temperatures, temperatures + HardwareProtocol::maxModules);
    return h;
}

// Leaves number at 0, because Publish assigns it. The bus fields keep their defaults when there is
// no protocol.
ControllerSnapshot ComposeSnapshot(RobotMaster& rm)
{
    ControllerSnapshot s;
    s.robot = rm.GetRobotState();
    s.motionType = rm.CurrentMotionType();
    s.overridePercent = rm.GetOverride();
    s.operationMode = rm.GetOperationMode();
    s.zeroTorqueOn = rm.Operations().IsZeroTorqueEnabled();
    s.zeroTorqueAllowed = rm.Operations().IsZeroTorqueAllowed();
    s.moving = rm.IsMoving();
    s.velocitySetting = rm.VelocitySetting();
    s.motion = ProgramSnapshotOf(rm.MotionInterpreter());
    s.logic = ProgramSnapshotOf(rm.LogicInterpreter());
    const ControlCycle& cycle = rm.Cycle();
    s.frequency = cycle.Frequency();
    s.maxCycleTimeUs = cycle.MaxCycleTimeUs();
    s.workload = cycle.Workload();
    s.cycleTimeMs = rm.CycleTimeMs();
    s.processMode = ProcessHealth::instance().get_opMode();
    HardwareProtocol* protocol = rm.Protocol();
    s.modules = ModuleGroupsOf(protocol);
    if (protocol != nullptr) {
        s.busConnected = protocol->GetConnectionStatus();
        s.motorsEnabled = protocol->GetMotorEnabled();
        s.allReferenced = protocol->allReferenced.load();
        s.supplyVoltage = protocol->GetSupplyVoltage();
        protocol->GetErrorHexCode(s.moduleErrorHexCodes.data());
    }
    s.hardware = HardwareSnapshotOf(protocol);
    s.robotType = rm.Settings().robotTypeText;
    return s;
}

void PublishSnapshot(RobotMaster& rm)
{
    // The record is complete before Publish takes the mutex, so readers do not wait while the
    // getters run.
    rm.Snapshot().Publish(ComposeSnapshot(rm));
}

void SnapshotBoard::SetRobotStateSource(std::function<DataTypes::RobotState()> source)
{
    std::lock_guard<std::mutex> lock(mutex_);
    robotSource_ = std::move(source);
}

// The first publication gets number 1, which leaves 0 to the default record the board starts with.
// A reader still holding the previous record keeps it alive through its own shared pointer.
void SnapshotBoard::Publish(ControllerSnapshot snapshot)
{
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot.number = ++published_;
    latest_ = std::make_shared<const ControllerSnapshot>(std::move(snapshot));
}

std::shared_ptr<const ControllerSnapshot> SnapshotBoard::Latest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

// The source is copied under the lock and called outside it, so a slow source cannot block the
// board and one that takes locks of its own cannot deadlock with it. Without a source the robot
// state of the latest record is returned.
DataTypes::RobotState SnapshotBoard::Robot() const
{
    std::function<DataTypes::RobotState()> source;
    std::shared_ptr<const ControllerSnapshot> latest;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source = robotSource_;
        latest = latest_;
    }
    return source ? source() : latest->robot;
}

// Latest and Robot lock separately, so the robot state can be newer than the other fields; number
// refers to the main loop's record.
ControllerSnapshot SnapshotBoard::Read() const
{
    ControllerSnapshot s = *Latest();
    s.robot = Robot();
    return s;
}
