// The bus protocol for CiA 402 drives and CiA 401 I/O modules on CANopen: set-up, NMT master, drive state machine, cyclic SYNC/PDO exchange and status.
#pragma once

#include "hardware/CANopenFrameDispatcher.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/HardwareProtocolCANopenPDO.h"
#include "hardware/HardwareProtocolCANopenSDO.h"

#include <atomic>
#include <string>

namespace tinyxml2 {
class XMLElement;
}

namespace Hardware {

// NMT command specifier, byte 0 of an NMT frame.
enum NMTFunction : int {
    ENTER_OPERATIONAL = 0x01,
    ENTER_STOP = 0x02,
    ENTER_PREOPERATIONAL = 0x80,
    RESET_NODE = 0x81,
    RESET_COMMUNICATION = 0x82,
};
const char* NMTFunctionToString(int function);

// The CiA 402 states this protocol requests and recognises.
enum ControlWordStatus : int {
    CW_FAULT = 0,
    CW_QUICK_STOP_ACTIVE = 1,
    CW_SWITCH_ON_DISABLED = 2,
    CW_READY_TO_SWITCH_ON = 3,
    CW_SWITCHED_ON = 4,
    CW_OPERATION_ENABLED = 5,
};

class HardwareProtocolCANopen : public HardwareProtocol {
public:
    static constexpr int receiveTimeoutMs = 20000; // frames older than this count as silence
    static constexpr int timeoutCycles = 100;      // silent cycles before disconnecting
    static constexpr int cadenceLength = 121;

    HardwareProtocolCANopen(RobotKinematic* kinematic, CANopenProfile profile, Clock& clock = Clock::System());
    ~HardwareProtocolCANopen() override;

    // ---- set-up and bus management ----
    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniPath) override;
    void InitExternalJoint(const ExternalAxis& axis) override;
    void InitDIOModules(int nodeId) override;
    bool Connect() override;
    void Disconnect() override;
    void SendNMT(int node, NMTFunction function);
    void ReceiveCallback(int cobId, int length, const char* data, long reserved, timespec receiveTime);
    static std::string MsgToString(int id, int length, const unsigned char* data, long time);

    // ---- configuration files ----
    void ReadConfigFile(const std::string& path);
    void InitCANopenParameterFile(const std::string& robotType);

    // ---- drive state machine and operation modes ----
    static const char* ControlWordStatusToString(int status);
    static ControlWordStatus ControlWordStringToStatus(const std::string& text);
    void SetControlWord(jointData& record, ControlWordStatus target);
    int SetControlWordApplyState(jointData& record, ControlWordStatus from, ControlWordStatus to);
    void SendControlWord(jointData& record, unsigned value);
    void InitProfileMotors(bool keepEnabled);
    void InitProfile(jointData& record, bool keepEnabled);
    void InitJointForProfilePositionMode(jointData& record);
    void InitJointForInterpolatedPositionMode(jointData& record);
    void InitJointForCyclicSynchronousPosition(jointData& record);
    void InitJointForProfileVelocityMode(jointData& record);
    void InitJointForCyclicSynchronousVelocity(jointData& record);
    void InitJointForHoming(jointData& record);
    void InitJointForHomingSetToZero(jointData& record);
    void InitTPDOs(jointData& record);
    void InitDigitalIO(jointData& record);
    void InitProfileIO();
    bool EnableMotors(bool enable) override;
    void ResetError() override;
    void ReferenceSingleJoint(int joint) override;
    void SetToZeroPos(int joint) override;
    void ReferenceReset() override;
    void CheckHomingFinished();
    void HaltVelocityModeJoints();
    void RequestStatusWord(const jointData& record);
    void RequestStatusWord();
    void RequestControlWord();
    void RequestActualProfiles();
    void RequestPosition(const jointData& record);
    void RequestPosition();

    // ---- cyclic operation and status ----
    void SendSync() override;
    void SetJoints(const DataTypes::RobotState& state) override;
    void GetJoints(DataTypes::RobotState* state) override;
    bool GetConnectionStatus() override;
    bool GetMotorEnabled() override;
    void GetError(std::string& text, std::string& code) override;
    void GetError(std::string* texts) override;
    void GetErrorHexCode(int* codes) override;
    void GetCurrentValues(int* values) override;
    void GetTempValues(float* values) override;
    void GetReferenceStatus(bool* perJoint, int* overall) override;
    void GetDigitalIORail(bool* inputs) override;
    void SetRailIO(int module, int channel, bool on) override;
    void GetDIOModuleIDs(unsigned char& a, unsigned char& b, unsigned char& c) override;
    void SetDIOModuleIDs(unsigned char a, unsigned char b, unsigned char c) override;
    void ReadVoltagePower();
    void RequestTemperatures();
    void RequestCurrents();
    void RequestErrorsErrorCount();
    void RequestErrorsErrorRegister();
    int TranslateJointErrorCode(const jointData& record);

    // Whether a drive's cyclic set-points and feedback go by SDO: always without PDOs, and with PDOs
    // in profile position and cyclic synchronous velocity, for which the PDOs carry no set-point
    // (and the transmit PDOs are not decoded).
    bool CyclicBySDO(const jointData& record) const;
    // Seam of the receive time-out: the monotonic time of the last frame from a registered module.
    void SetLastFrameTime(Clock::MonotonicTime time);
    Clock::MonotonicTime LastFrameTime() const;
    int MotorModuleCount() const { return nrOfRobotJoints + nrOfExternalJoints + nrOfToolJoints + nrOfPlatformJoints; }

    const CANopenProfile profile;
    std::atomic<bool> usePDOs{true};
    std::atomic<bool> busActive{false};
    std::atomic<int> cycleTimeMs{20};
    std::atomic<float> gapMs{0.0f};
    std::atomic<float> syncGapMs{0.0f};
    std::atomic<int> timeoutCount{0};
    std::atomic<int> cycleCounter{0};
    std::atomic<int> statusRequestIndex{0};
    HardwareProtocolCANopenSDO sdo;
    HardwareProtocolCANopenPDO pdo;
    std::atomic<int> nodeToModule[128];

private:
    // ReadConfigFile's parts; each refusal raises a serious failure (false, or a count of -1).
    bool ReadBusTimings(const tinyxml2::XMLElement* bus);
    int ReadJointCount(const tinyxml2::XMLElement* bus);
    bool ReadJoint(const tinyxml2::XMLElement* bus, int i);
    // SetJoints' steps: one drive's status word in turn (of drives robot and external joints), the
    // motors' targets once every motor is ready, the I/O modules, the requests of the slower cadence.
    void requestNextStatusWord(int drives);
    void sendMotorTargets(const DataTypes::RobotState& state, int robot, int motors);
    void serveDIOModules(int motors);
    void requestCadence(int motors);
    void sleepMs(double ms);
    void pauseBus();
    void recomputeModuleCount();
    bool alienMaster(int cobId);
    void sendCyclicTarget(jointData& record, const DataTypes::RobotState& state, int module);
    void logSdoSetPoints();
    static bool hasFirmwareTag(const jointData& record);
    // The read thread fills the name buffers character by character while they are read.
    static std::string textOf(const char (&buffer)[33]);
    static void clearText(char (&buffer)[33]);
    void writeSdo(const jointData& record, int index, int subindex, unsigned value);
    void writeSdo(const jointData& record, int index, int subindex, int size, unsigned value);

    CANopenFrameDispatcher dispatcher_;
    // Nanoseconds since the clock's epoch; monotonic so a change of the time of day shifts no age.
    std::atomic<long long> lastFrameNs_{0};
};

// The receive hook; context is the protocol whose ReceiveCallback it reaches.
void ReceiveCallbackCANopen(void* context, int id, int length, const char* data, long reserved, timespec receiveTime);

} // namespace Hardware
