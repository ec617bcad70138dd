// The settings that the project and robot files give the whole process: robot identity, PLC
// channels, path planning and operation modes. One per process, read by any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

// Channel numbers of the PLC interface (digital I/O indices from 0; -1 or 64 and above mean none).
struct PLCInterfaceConfig {
    bool Active;
    bool AutoConnect;
    // inputs
    int RequestReferenceNumber;
    int EnableNumber;
    int PlayNumber;
    int PauseNumber;
    int StartMissionNumber;
    int ShutdownNumber;
    int AltStartNumber;
    int AltStopNumber;
    int AddJointNumber;
    int AddLinearNumber;
    // outputs
    int NoFaultNumber;
    int RobotIsReferenced;
    int MissionRunningNumber;
    int FaultNumber;
    int ProgramNotRunningNumber;
    int ProgramRunningNumber;
    // PLC reference sequence: "JointToRef0".."JointToRef8" (joint per step, -1 none) and
    // "RefDelay0".."RefDelay8" (delay after each step, s). A project without the sequence
    // references nothing: the defaults are those of the project file's missing attributes.
    int JointToRef[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    int RefDelay[9] = {5, 5, 5, 5, 5, 5, 5, 5, 5};
};

// Operation-mode settings of the project file: written by the project reader, taken over by the
// controller when it starts.
struct OperationModeSettings {
    bool operationModesActive = false;
    float manualMaxVelMMPerSec = 250.0f;
    int dInEnableMotionInManualMode = -1;
    int dInOpModeAuto = -1;
};

class ControllerSettings {
public:
    // The process-wide object. Never destroyed, so threads that outlive main may still read it.
    static ControllerSettings& instance();

    ControllerSettings() = default;
    ControllerSettings(const ControllerSettings&) = delete;
    ControllerSettings& operator=(const ControllerSettings&) = delete;

    // Texts are copies: the text server changes them while other threads read them.
    void set_softwareVersion(const std::string& text, int major, int minor);
    std::string get_softwareVersion() const;
    int get_softwareVersionMajor() const;
    int get_softwareVersionMinor() const;
    int get_softwreVersionMinor() const { return get_softwareVersionMinor(); }

    void set_robotName(const std::string& name);
    std::string get_robotName() const;
    void set_robotType(const std::string& type);
    std::string get_robotType() const;
    void set_robotGripper(const std::string& gripper);
    std::string get_robotGripper() const;

    // The PLC interface's channels: read by the control cycle, set by the project reader and the
    // text server. Every read is a whole copy and every change a whole write, under one short lock.
    PLCInterfaceConfig get_plcInterface() const;
    void set_plcInterface(const PLCInterfaceConfig& config);
    // Changes some fields in one step, so two writers never lose each other's fields.
    void update_plcInterface(const std::function<void(PLCInterfaceConfig&)>& change);

    void set_pathGeneratorFlagOptimize(bool optimize);
    bool get_pathGeneratorFlagOptimize() const;
    void set_pathGeneratorSlicingMS(int ms);
    int get_pathGeneratorSlicingMS() const;

    OperationModeSettings get_operationModes() const;
    void set_operationModes(const OperationModeSettings& modes);
    void update_operationModes(const std::function<void(OperationModeSettings&)>& change);

private:
    mutable std::mutex identityMutex_;
    std::string softwareVersion_;
    int softwareVersionMajor_ = 0;
    int softwareVersionMinor_ = 0;
    std::string robotName_;
    std::string robotType_;
    std::string robotGripper_;

    mutable std::mutex plcInterfaceMutex_;
    PLCInterfaceConfig plcInterface_{};

    std::atomic<bool> pathGeneratorFlagOptimize_{true};
    std::atomic<int> pathGeneratorSlicingMS_{50};

    mutable std::mutex operationModesMutex_;
    OperationModeSettings operationModes_;
};
