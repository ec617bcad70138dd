// Core's unit tests' way to what only the cycle owns: the commanded and published states, the cycle
// flags, the robot file's scheduling copies and the owned objects a test swaps or inspects.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/RobotMaster.h"

class RobotMasterTestAccess {
public:
    // The cycle's working record: a test arranges set-points and outputs before the cycle runs,
    // or reads them after it stopped.
    static DataTypes::RobotState& CommandedState(RobotMaster& rm) { return rm.commandedState; }
    // What clients read, crafted under its lock.
    static void ChangePublishedState(RobotMaster& rm, const std::function<void(DataTypes::RobotState&)>& change)
    {
        std::lock_guard<std::mutex> lock(rm.publishMutex);
        change(rm.publishedState);
    }

    // The cycle flags.
    static std::atomic<bool>& HardwareBusy(RobotMaster& rm) { return rm.flagHardwareBusy; }
    static std::atomic<bool>& FaultLatched(RobotMaster& rm) { return rm.faultLatched; }
    static std::atomic<long long>& EnableGrantUntilPeriod(RobotMaster& rm) { return rm.enableGrantUntilPeriod; }
    static void SetMotionType(RobotMaster& rm, int type) { rm.motionType.store(type); }
    static void SetOperationMode(RobotMaster& rm, bool switching, int mode)
    {
        rm.operationModesActive.store(switching);
        rm.operationMode.store(mode);
    }

    // What the robot file gave, changed between two reads.
    static RobotFileSettings& Settings(RobotMaster& rm) { return rm.settings; }
    // The cycle's per-period check of the jog's dead-man time, run by hand.
    static void CheckJogValues(RobotMaster& rm) { rm.CheckJogValues(); }
    // The robot file's values the cycle took over.
    static bool& DebugMode(RobotMaster& rm) { return rm.debugMode; }
    static bool& PreciseTiming(RobotMaster& rm) { return rm.preciseTiming; }
    static int& CyclePriority(RobotMaster& rm) { return rm.cyclePriority; }
    static int& CyclePollUs(RobotMaster& rm) { return rm.cyclePollUs; }

    // Owned objects: a protocol a test puts in place, the kinematic copies, the plug-ins and the
    // PLC requests' sources.
    static std::unique_ptr<HardwareProtocol>& OwnedProtocol(RobotMaster& rm) { return rm.protocol; }
    static std::unique_ptr<RobotKinematic>& ProgramMemoryKinematic(RobotMaster& rm)
    {
        return rm.programMemoryKinematic;
    }
    static std::vector<std::unique_ptr<RobotKinematic>>& PathKinematics(RobotMaster& rm) { return rm.pathKinematics; }
    static PluginFramework::PluginManager& Plugins(RobotMaster& rm) { return rm.plugins; }
    static PlcRequests& Plc(RobotMaster& rm) { return rm.plcRequests; }
};
