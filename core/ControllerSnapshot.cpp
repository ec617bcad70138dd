#include "core/ControllerSnapshot.h"

#include "core/RobotMaster.h"

#include <chrono>

ProgramSnapshot ProgramSnapshotOf(IPO& ipo)
{
    ProgramSnapshot p;
    p.loaded = ipo.IsProgramLoaded();
    p.runState = static_cast<int>(ipo.GetRunState());
    p.replayMode = static_cast<int>(ipo.replayMode.load());
    p.lastStopReason = static_cast<int>(ipo.lastStopReason.load());
    p.defaultState = ipo.programDefaultState.load();
    p.loadedName = ipo.GetLoadedProgramName();
    p.toLoad = ipo.GetProgramToLoad();
    ipo.GetProgramInformation(&p.activeName, &p.activeCommands, &p.currentCommand);
    p.running = ipo.flagRunning.load();
    p.lastDurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(ipo.GetLastProgramDuration()).count();
    return p;
}

ControllerSnapshot ComposeSnapshot(RobotMaster& rm)
{
    ControllerSnapshot s;
    s.robot = rm.GetRobotState();
    s.motionType = rm.motionType.load();
    s.overridePercent = rm.GetOverride();
    s.operationMode = rm.GetOperationMode();
    s.zeroTorqueOn = rm.IsZeroTorqueEnabled();
    s.zeroTorqueAllowed = rm.IsZeroTorqueAllowed();
    s.moving = rm.IsMoving();
    s.velocitySetting = rm.velocitySetting;
    s.motion = ProgramSnapshotOf(rm.ipo);
    s.logic = ProgramSnapshotOf(rm.logicIpo);
    s.frequency = rm.frequency.load();
    s.maxCycleTimeUs = rm.maxCycleTimeUs.load();
    s.workload = rm.workload.load();
    s.periodCount = rm.periodCount.load();
    s.skippedPeriods = rm.skippedPeriods.load();
    return s;
}

void PublishSnapshot(RobotMaster& rm)
{
    rm.snapshot.Publish(ComposeSnapshot(rm));
}

void SnapshotBoard::SetRobotStateSource(std::function<DataTypes::RobotState()> source)
{
    std::lock_guard<std::mutex> lock(mutex_);
    robotSource_ = std::move(source);
}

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

ControllerSnapshot SnapshotBoard::Read() const
{
    ControllerSnapshot s = *Latest();
    s.robot = Robot();
    return s;
}
