// Drives robots of first-generation joint modules: one position frame per joint each cycle, the replies taken from the last-frame table.
#pragma once

#include "hardware/HardwareProtocol.h"
#include "hardware/JointModuleErrors.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// Robot joints only: no gripper, external joints, platform, DIO modules, referencing, currents
// or temperatures (those keep the base bodies). A broken bus section ends the process (status 46).
// Error bits of reply byte 0: JointModuleErrors.
class HardwareProtocolZELCAN : public HardwareProtocol, public JointModuleErrors {
public:
    static constexpr int exitStatus = 46;
    // The modules' outputs and the robot state's joint values end at nine.
    static constexpr int maxJoints = 9;
    // A module answers on its identifier + 1, which must stay inside the 0..255 table.
    static constexpr int maxCanId = 254;

    // Wire bytes of the frames.
    static constexpr std::uint8_t positionFrame = 0x04;
    static constexpr std::uint8_t commandFrame = 0x01;
    static constexpr std::uint8_t commandReset = 0x06;
    static constexpr std::uint8_t commandSetToZero = 0x08;
    static constexpr std::uint8_t commandEnable = 0x09;
    static constexpr std::uint8_t commandDisable = 0x0A;

    // A reply not renewed over this many cycles, and for staleAfter, is no measurement any more:
    // the module reads as a CAN error, as the second generation's debounce does. The time keeps a
    // late reply from reading as silence: the read thread beside the cycle, or a loaded bus peer,
    // can file a reply a few cycles late, and every module would read as an error at once.
    static constexpr int staleCycles = 3;
    static constexpr std::chrono::milliseconds staleAfter{200};
    // Cycles after connecting in which a module not yet measured gets no position frame, so that
    // another master driving it shows itself before this controller sends anything.
    static constexpr int listenCycles = 3;
    // Cycles without any module answering before the protocol disconnects (the main loop then
    // connects again, as after a restarted hub).
    static constexpr int silentCyclesBeforeDisconnect = 100;

    explicit HardwareProtocolZELCAN(RobotKinematic* kinematic, Clock& clock = Clock::System());
    // Unhooks the receive callback and, if still connected, disconnects so no callback runs afterwards.
    ~HardwareProtocolZELCAN() override;

    // Default identifiers and scales, then the robot file's bus section.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniPath) override;
    // Reads "BusConfiguration"; any missing or unusable required value logs an error and ends the
    // process with status 46, after the log is flushed.
    void ReadConfigFile(std::string path);

    void InitDIOModules(int canId) override;
    bool Connect() override;
    void Disconnect() override;
    bool GetConnectionStatus() override;
    void GetError(std::string& status, std::string& shortCode) override;
    void GetError(std::string* perModule) override;
    void GetErrorHexCode(int* perModule) override;
    void ResetError() override;
    bool EnableMotors(bool on) override;
    bool GetMotorEnabled() override;
    void SetJoints(const DataTypes::RobotState& state) override;
    void GetJoints(DataTypes::RobotState* state) override;
    void SetToZeroPos(int joint) override;
    void SetIO(int module, int channel, bool on) override;
    void GetDIOModuleIDs(unsigned char& id1, unsigned char& id2, unsigned char& id3) override;
    void SetDIOModuleIDs(unsigned char id1, unsigned char id2, unsigned char id3) override;

    // Appends the long text and the short code of each bit set, from bit 0 upward; no bit set
    // gives "no error" and "NoError".
    static void DecodeErrorCode(int code, std::string* longText, std::string* shortCode);
    // The module position a set-point is sent as, held inside the frame's 16 bits: a value
    // beyond them would reach the module as a far-away position.
    static std::uint16_t RawPosition(float setPoint, float gearScale, float gearZero);
    // The receive hook: a position frame to one of the modules comes from another master (the
    // socket never hands the controller its own), which stops the controller.
    static void ReceiveCallback(void* context, int id, int length, const char* data, long reserved,
                                timespec receiveTime);

    // SetJoints sends and reads only while set; command sequences clear it while they send.
    std::atomic<bool> cyclicEnabled{false};
    std::atomic<int> moduleOutputs[maxJoints] = {}; // bits 0..3 used
    std::atomic<int> frameCounter{0};               // 0..99, one step per cyclic frame
    std::atomic<float> gapMs{3.0f};                 // pause after each cyclic frame
    std::atomic<int> noAnswerCount{0};              // cycles in a row in which no module answered

protected:
    // 16 bits, unsigned.
    void RawPositionRange(double* lo, double* hi) const override;

private:
    int JointCount() const;
    // Sends data to every robot joint module, pausing after each.
    void SendToEveryModule(const unsigned char* data, int length, std::chrono::microseconds pause);
    // Takes module i's reply into its record; true when it is a new one.
    bool ReadReply(int i);
    // The position module i is sent this cycle; false while nothing may be sent to it.
    bool FramePosition(int i, std::uint16_t* raw);
    void Pause(std::chrono::microseconds duration);

    // What the cycle knows of each module's replies (control-cycle thread only).
    struct ModuleWatch {
        std::uint32_t lastCount = 0; // frames heard on the reply identifier when last read
        int staleCycles = 0;         // cycles since the reply was last renewed
        bool renewed = false;        // a reply renewed since connecting, at renewedAt
        Clock::MonotonicTime renewedAt{};
        bool measured = false;       // a position measured since connecting
        bool haveRaw = false;        // lastRaw holds a position the module reported
        std::uint16_t lastRaw = 0;
        bool saturated = false;      // the set-point is held at an end of the module's range
    };
    ModuleWatch watch_[maxJoints];
    int listenLeft_ = 0;
    std::atomic<bool> rejoined_{false}; // set by Connect, taken by the next cycle
    // A position of the module's own is known: only such a module is enabled, as until then its
    // frames can only carry a position of the controller's making.
    std::atomic<bool> positionKnown_[maxJoints] = {};
    // Frames heard on each reply identifier when the connection came up: older replies are no
    // measurements of now.
    std::atomic<std::uint32_t> connectCounts_[maxJoints] = {};

    std::mutex statusMutex_; // GetError runs on the cycle and on the telemetry's thread
    std::string lastStatus;
};
