// The protocol of second-generation joint modules, their supply module and DIO modules on one CAN bus.
#pragma once

#include "hardware/HardwareProtocol.h"
#include "hardware/JointModuleErrors.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

// Records are kept in one order everywhere: robot joints, tool (gripper) modules, external joints,
// platform modules, DIO modules. Registrations insert into their group, so the order does not depend
// on the order of the calls.
// Error bits of a module's reply: JointModuleErrors.
class HardwareProtocolZELCANV2 : public HardwareProtocol, public JointModuleErrors {
public:
    // Fixed identifiers of the bus.
    static constexpr int supplyId = 6;
    static constexpr int shutdownId = 255;
    static constexpr int ledId = 1;
    // A module answers on canId + 1 and sends temperatures on canId + 3, all within the table.
    static constexpr int maxCanId = 252;
    // Reply ages in 0.1 ms.
    static constexpr int replyMaxAge = 20000;
    static constexpr int shutdownMaxAge = 500;
    static constexpr int shutdownWindowCycles = 100;
    static constexpr int silentCyclesBeforeDisconnect = 100;

    explicit HardwareProtocolZELCANV2(RobotKinematic* kinematic, Clock& clock = Clock::System());
    // Unhooks the receive callback and, if still connected, disconnects so no callback runs afterwards.
    ~HardwareProtocolZELCANV2() override;

    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniPath) override;
    // Reads the bus section of the robot file; a failure sets reasons 61 to 72 and operation mode 1.
    void ReadConfigFile(const std::string& path);
    void InitDIOModules(int canId) override;
    void InitTool(int joints, int canId, float gearScale, float gearZero) override;
    void InitExternalJoint(const ExternalAxis& axis) override;

    bool Connect() override;
    void Disconnect() override;
    bool GetConnectionStatus() override;
    void GetError(std::string& status, std::string& shortCode) override;
    void GetError(std::string* perModule) override;
    void GetErrorHexCode(int* perModule) override;
    void GetCurrentValues(int* perJoint) override;
    void GetTempValues(float* perJoint) override;
    void GetReferenceStatus(bool* perJoint, int* all) override;

    void ResetError() override;
    void AlignMotors() override;
    void ReferenceSingleJoint(int joint) override;
    bool EnableMotors(bool on) override;
    bool GetMotorEnabled() override;
    void SetJoints(const DataTypes::RobotState& state) override;
    void GetJoints(DataTypes::RobotState* state) override;
    void SetJointMode(int joint, Hardware::JointMode mode) override;
    void SetToZeroPos(int joint) override;
    void SetPlatformJointsToZeroPos() override;
    void RestartMotorController(int module) override;
    void RestartModules() override;

    void SetIO(int module, int channel, bool on) override;
    void SetRailIO(int dioModule, int channel, bool on) override;
    void GetDigitalIO(int module, int* value) override;
    void GetDigitalIORail(bool* inputs) override;
    void GetDIOModuleIDs(unsigned char& id1, unsigned char& id2, unsigned char& id3) override;
    void SetDIOModuleIDs(unsigned char id1, unsigned char id2, unsigned char id3) override;

    // Long text (" - position lag" ...; "no error") of the error bits, and their short code.
    static std::string DecodeErrorCode(int code, std::string* shortCode);
    // The shutdown request of the supply module; step 14 of SetJoints.
    void ReadShutdownMessage();
    // The receive hook: a position command from another master stops the controller.
    // context is the protocol.
    static void ReceiveCallback(void* context, int id, int length, const char* data, long reserved, timespec receiveTime);

    std::atomic<bool> cyclicEnabled{false};
    std::atomic<bool> statusOk{false};
    std::atomic<float> gapMs{3.0f};
    std::atomic<int> frameCounter{0};
    std::atomic<int> noAnswerCount{0};

private:
    enum class Group { Robot, Tool, External, Platform, DIO };

    int moduleCount() const;
    int jointModuleCount() const { return moduleCount() - nrOfDIOModules.load(); }
    void updateModuleCount();
    // Room for count more records at index at: later records move up. False (and a log line) when
    // the 16 records would not hold them.
    bool insertRecords(int at, int count);
    void removeRecords(int at, int count);
    void resetRecord(int index);
    void copyRecord(int to, int from);
    // Every field this protocol uses, from one record into another.
    static void copyRecord(jointData& to, const jointData& from);
    // The record's slot in the 9-entry joint vector of the kinematic and the robot state; -1 none.
    int jointVectorEntry(int record) const;

    // SetJoints' steps: the set-points in record order, the gear play and motor conversion, one
    // module's frame (false when its mode sends none), the referenced flag.
    void recordTargets(const DataTypes::RobotState& state, int jointModules, float* target);
    void adaptTargets(int jointModules, float* target);
    bool sendJointFrame(int i, float target, const DataTypes::RobotState& state, unsigned char counter);
    void updateReferenced(int n);
    // The records' values of from through the kinematic's adapt into to; records outside the joint
    // vector keep what to holds. Nothing without a kinematic.
    void adaptJointVector(int n, const float* from, float* to, void (RobotKinematic::*adapt)(float*));
    void sendCommand(int record, std::initializer_list<unsigned char> bytes);
    void pause(double ms);
    void sendLed(int code);
    void readReplies();
    void readTemperatures();
    void readSupply();
    void compensateGearPlay(int record, float* target);
    long long monotonicSeconds() const;

    // GetError runs on the control cycle and on the telemetry's thread: its state under one lock.
    std::mutex statusMutex_;
    std::string lastStatus_;
    int errorRepeatCount_ = 0;
    std::atomic<int> moduleOutputs_[maxModules] = {};
    std::atomic<int> railOutputs_[maxDIOModules] = {};
    std::atomic<int> dioModuleIds_[maxDIOModules] = {};
    int shutdownWindow_ = 0;
    int cycleCount_ = 0;
    long long supplyLowLogTime_ = 0;
    bool supplyLowLogged_ = false;
    // Motor value last decoded per record: a silent module's held value goes through the motor
    // conversion again without being converted twice.
    float lastMotorValue_[maxModules] = {};
};
