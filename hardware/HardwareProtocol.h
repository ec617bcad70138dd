// The abstract bus protocol: the one object through which the controller reaches joint modules, drives and I/O modules.
#pragma once

#include "hardware/CANInterfacePHYTEC.h"
#include "hardware/FramePacer.h"
#include "hardware/SharedText.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

namespace DataTypes {
class RobotState;
}
class ExternalAxis;
class RobotKinematic;

namespace Hardware {

// How a module is moved; the numbers are those of the robot file and the modules.
enum JointMode : int {
    Velocity = 2,
    Position = 4,
    Torque = 10,
    ZeroTorque = 11,
};

// How CANopen drives are commanded; also the mode a drive reports back. 0: not configured or
// not read back. The comment gives the CiA 402 mode of operation (object 0x6060).
enum CANopenProfile : int {
    ProfileNone = 0,
    ProfilePosition = 1,           // 1
    InterpolatedPosition = 2,      // 7
    CyclicSynchronousPosition = 3, // 8
    ProfileVelocity = 4,           // 3, joints in velocity mode
    CyclicSynchronousVelocity = 5, // 9, joints in velocity mode
    Homing = 6,                    // 6, while a joint is referenced
    HomingSetToZero = 7,           // 6 with homing method 35, while a joint is set to zero
};

} // namespace Hardware

// What a protocol knows of one module. The read thread writes some fields while the control cycle
// reads them, so every field is read and written whole (atomics; the state text under its lock).
struct jointData {
    static constexpr int moduleJoint = 0;
    static constexpr int moduleDIO = 1;

    // ---- every protocol ----
    std::atomic<int> moduleType{moduleJoint};
    std::atomic<Hardware::JointMode> jointMode{Hardware::Position};
    std::atomic<float> setPoint{0.0f};        // last set-point sent, before gear-play compensation
    std::atomic<float> velocityCommand{0.0f}; // last velocity sent, override applied
    std::atomic<float> position{0.0f};        // measured, degrees or mm
    std::atomic<float> velocity{0.0f};
    std::atomic<float> current{0.0f};
    std::atomic<float> currentScale{1.0f};
    std::atomic<float> currentZero{0.0f};
    std::atomic<float> gearScale{0.0f}; // raw = gearZero + value * gearScale
    std::atomic<float> gearZero{0.0f};
    std::atomic<std::uint8_t> canId{0}; // replies on canId + 1, temperatures on canId + 3
    std::atomic<int> errorCode{0};      // module error bits; 0x100 bus dead, 0x200 module dead
    Hardware::SharedText stateText{"na"};
    std::atomic<int> motorEnabled{0};
    std::atomic<std::uint64_t> digitalInputs{0};
    std::atomic<float> temperature{-1.0f}; // -1 while the module does not answer
    std::atomic<bool> referenced{false};
    std::atomic<bool> referencing{false}; // a referencing run started and has not ended
    std::atomic<float> gearPlay{0.0f};    // compensation active above 0.05
    std::atomic<float> gearPlayInc{0.0f};
    std::atomic<float> gearPlayOffset{0.0f};
    std::atomic<float> gearPlayTurnPoint{0.0f};
    std::atomic<bool> gearPlayRising{true};
    std::atomic<float> tempScale{0.0f}; // degrees C = tempZero + raw * tempScale
    std::atomic<float> tempZero{0.0f};
    std::atomic<float> velocityMax{0.0f}; // external joint in velocity mode
    std::atomic<std::time_t> lowSupplyLogTime{0};

    // ---- CANopen ----
    std::atomic<float> supplyVoltage{0.0f};         // V, object 0x4014/1
    std::atomic<std::uint64_t> digitalOutputs{0};   // DIO module: bit n = output n
    char deviceName[33] = {};                       // 0x1008; filled during connection start-up only
    char firmwareVersion[33] = {};                  // 0x100A; same
    std::atomic<std::uint32_t> motorSubmode{0};     // 0x3202; bit 0: current components I_d/I_q
    std::atomic<int> targetProfile{Hardware::ProfileNone}; // Hardware::CANopenProfile
    std::atomic<int> actualProfile{Hardware::ProfileNone}; // from 0x6061
    std::atomic<std::uint16_t> statusWord{0};       // 0x6041
    std::atomic<std::uint16_t> controlWord{0};      // 0x6040
    // 0 idle, 2 reset, 3 started, 4 active or interrupted, 5 done,
    // 6 homing confirmed with the target position pending, 7 error
    std::atomic<int> homingState{0};
    std::atomic<std::uint16_t> homingStatusBits{0}; // status word & 0x3400; 0xFFFF after set-up
    std::atomic<std::uint8_t> nmtState{255};        // last heartbeat state; 255 before the first
    std::atomic<std::uint8_t> errorRegister{0};     // 0x1001
    std::atomic<std::uint8_t> errorCount{0};        // 0x1003/0
    std::atomic<std::int8_t> homingMethod{0};       // 0x6098
    std::atomic<std::int32_t> homeOffset{0};        // 0x607C, drive units
    std::atomic<std::uint32_t> homingCaptureMode{0}; // 0x3243/1
    std::atomic<std::int32_t> softwareLimitMin{0};  // 0x607D/1, drive units, without home offset
    std::atomic<std::int32_t> softwareLimitMax{0};  // 0x607D/2
    std::atomic<std::int16_t> limitSwitchErrorOption{-1}; // 0x3701
    std::atomic<float> motorCurrent1{0.0f};         // A, from 0x2039
    std::atomic<float> motorCurrent2{0.0f};
    std::atomic<int> inputBytes{0};                 // DIO module: 8-bit input groups (0x6000/0)
    std::atomic<int> outputBytes{0};                // 8-bit output groups (0x6200/0)
    std::atomic<bool> pdosConfigured{false};
};

class HardwareProtocol {
public:
    static constexpr int maxModules = 16;
    static constexpr int maxRobotJoints = 9;
    static constexpr int maxExternalJoints = 3;
    static constexpr int maxToolJoints = 3;
    static constexpr int maxPlatformJoints = 4;
    static constexpr int maxDIOModules = 3;

    explicit HardwareProtocol(RobotKinematic* kinematic, Clock& clock = Clock::System());
    // Does not disconnect: the owner calls Disconnect first. The CAN interface joins its thread.
    virtual ~HardwareProtocol();
    HardwareProtocol(const HardwareProtocol&) = delete;
    HardwareProtocol& operator=(const HardwareProtocol&) = delete;

    virtual void Init(const std::string& robotName, const std::string& robotType, const std::string& iniPath);
    virtual void InitDIOModules(int canId);
    virtual void InitTool(int joints, int canId, float gearScale, float gearZero);
    virtual void InitExternalJoint(const ExternalAxis& axis);
    virtual bool Connect();
    virtual void Disconnect();
    virtual bool GetConnectionStatus();
    virtual void GetError(std::string& status, std::string& shortCode);
    virtual void GetError(std::string* perModule);
    virtual void GetErrorHexCode(int* perModule);
    virtual void GetCurrentValues(int* perJoint);
    virtual void GetTempValues(float* perJoint);
    virtual void GetReferenceStatus(bool* perJoint, int* all);
    virtual void ResetError();
    virtual void AlignMotors();
    virtual void ReferenceSingleJoint(int joint);
    // Base: references each joint of the PLC reference sequence, waits 20 ms, resets errors.
    virtual void ReferenceReset();
    virtual bool EnableMotors(bool on);
    virtual bool GetMotorEnabled();
    virtual void SendSync();
    virtual void SetJoints(const DataTypes::RobotState& state);
    virtual void GetJoints(DataTypes::RobotState* state);
    virtual void SetJointMode(int joint, Hardware::JointMode mode);
    virtual void SetToZeroPos(int joint);
    virtual void SetPlatformJointsToZeroPos();
    virtual void RestartMotorController(int module);
    virtual void RestartModules();
    virtual void SetCalibrationFlag(int flag);
    virtual void GetVelocity(float* perJoint);
    // The measured supply in mV, as a float.
    virtual float GetSupplyVoltage();
    virtual float GetFrequency();
    virtual void SetIO(int module, int channel, bool on);
    virtual void SetRailIO(int dioModule, int channel, bool on);
    virtual void GetDigitalIO(int module, int* value);
    virtual void GetDigitalIORail(bool* inputs);
    virtual void GetDIOModuleIDs(unsigned char& id1, unsigned char& id2, unsigned char& id3);
    virtual void SetDIOModuleIDs(unsigned char id1, unsigned char id2, unsigned char id3);
    virtual int GetZeroContact(int joint);
    virtual int GetCalibFlag(int joint);

    // The control period starts now: the pauses between its frames count from here, so the
    // period's work before its frames fills the first of them. Without it a period's pauses count
    // from its first frame (its SYNC on CANopen).
    void BeginPeriod() { framePacer_.Start(); }

    // The short code of GetError(status, shortCode); empty when the protocol keeps the base body.
    std::string GetErrorShort();
    // Whether a referencing run is under way on any joint module.
    bool IsReferencing();
    // The set-points joint j (0..8, as in the robot state) can be sent: raw = gearZero + value *
    // gearScale within the raw positions of the protocol's position frames. False when no module
    // carries the joint.
    bool SetPointRange(int joint, double* lo, double* hi) const;

    // First record of each group in the module order; every reader of the records uses these.
    int ToolStart() const { return nrOfRobotJoints.load(); }
    int ExternalStart() const { return ToolStart() + nrOfToolJoints.load(); }
    int PlatformStart() const { return ExternalStart() + nrOfExternalJoints.load(); }
    int DIOStart() const { return PlatformStart() + nrOfPlatformJoints.load(); }

    CANInterfacePHYTEC can;
    RobotKinematic* kinematic; // the controller's; not owned
    std::string robotName;     // set by Init, before other threads start
    std::string robotType;
    std::atomic<int> nrOfRobotJoints{0};
    std::atomic<int> nrOfToolJoints{0};
    std::atomic<int> nrOfDIOModules{0};
    std::atomic<int> nrOfPlatformJoints{0};
    std::atomic<int> nrOfExternalJoints{0};
    std::atomic<int> nrOfModules{0}; // the sum of the five above
    // The one module order of every protocol (and of every per-module list: error codes, currents,
    // temperatures): robot joints, tool joints, external joints, platform joints, DIO modules.
    jointData joints[maxModules];
    std::atomic<int> supplyVoltageMv{0};
    std::atomic<int> supplyVoltageMin{0}; // mV; 0 = no low-supply check
    std::atomic<int> supplyCurrentMa{0};
    std::atomic<int> emergencyStopState{0}; // bit 0 / bit 1: first / second circuit closed
    std::atomic<int> shutdownStage{0};
    std::atomic<bool> allReferenced{false};
    std::atomic<bool> referencingMandatory{true};

protected:
    // The raw positions a position frame carries; the base's: 32 bits, signed.
    virtual void RawPositionRange(double* lo, double* hi) const;

    Clock& clock_;
    // The pauses between the frames of the period the cycle is sending (cycle thread only).
    Hardware::FramePacer framePacer_{clock_};
};
