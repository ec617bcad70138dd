/*
 * Simulates a CiA 402 drive on top of the dictionary and PDO handling of its base. SDO writes
 * reach OnDownload, receive PDOs OnReceivePdo and each SYNC OnSync; these change state, mode,
 * homing and position under mutex_, then publishLocked copies the result into the status, mode and
 * position objects that a master reads. Methods ending in Locked expect the caller to hold mutex_,
 * which is not recursive. The lock order is mutex_ first, then the node's own lock inside
 * SetObject and Value.
 */
#include "sim/CANopenDriveSim.h"

#include <cmath>

namespace Sim {

namespace {

// Dictionary values are unsigned; 0xFFFFFFFF becomes -1.
std::int32_t Signed(std::uint32_t value) { return static_cast<std::int32_t>(value); }

} // namespace

CANopenDriveSim::CANopenDriveSim(const std::string& endpoint, int nodeId, const std::string& name, const std::string& firmware)
    : CANopenDeviceSim(endpoint, nodeId), name_(name.substr(0, 32)), firmware_(firmware.substr(0, 32))
{
    // The base constructor cannot reach this override, so the defaults are loaded here, and before
    // Start, so the first request finds a full dictionary.
    LoadDefaults();
    Start();
}

CANopenDriveSim::~CANopenDriveSim()
{
    StopHeartbeat();
    // The receive thread calls overrides that use mutex_ and the members here, so it must have
    // ended before they are destroyed.
    Stop();
}

void CANopenDriveSim::LoadDefaults()
{
    LoadCommunicationDefaults();
    const auto text = [this](int index, const std::string& value) {
        // Subindex 0 holds the length and each character has a subindex of its own: "1.0" is
        // stored as 3, then 0x31, 0x2E, 0x30, then zeros.
        SetObject(index, 0, static_cast<std::uint32_t>(value.size()), 1, Access::ReadOnly);
        for (int k = 1; k <= 32; ++k)
            SetObject(index, k, k <= static_cast<int>(value.size()) ? static_cast<unsigned char>(value[k - 1]) : 0, 1, Access::ReadOnly);
    };
    text(0x1008, name_);
    text(0x100A, firmware_);
    SetObject(0x1001, 0, 0, 1, Access::ReadOnly);
    SetObject(0x1003, 0, 0, 1);
    for (int k = 1; k <= 8; ++k)
        SetObject(0x1003, k, 0, 4, Access::ReadOnly);
    SetObject(0x2039, 1, 1200, 4, Access::ReadOnly);
    SetObject(0x2039, 2, 1600, 4, Access::ReadOnly);
    SetObject(0x2039, 3, 1500, 4, Access::ReadOnly);
    SetObject(0x2039, 4, 2000, 4, Access::ReadOnly);
    SetObject(0x3202, 0, 0x09, 4);
    SetObject(0x3243, 1, 0, 4);
    SetObject(0x3701, 0, 0xFFFF, 2);
    SetObject(0x4014, 1, 24000, 4, Access::ReadOnly);
    SetObject(0x4014, 3, 350, 4, Access::ReadOnly);
    SetObject(0x6040, 0, 0, 2);
    SetObject(0x6041, 0, swSwitchOnDisabled, 2, Access::ReadOnly);
    SetObject(0x6060, 0, 0, 1);
    SetObject(0x6061, 0, 0, 1, Access::ReadOnly);
    SetObject(0x6064, 0, 0, 4, Access::ReadOnly);
    SetObject(0x607A, 0, 0, 4);
    SetObject(0x607C, 0, 0, 4);
    SetObject(0x607D, 1, 0, 4);
    SetObject(0x607D, 2, 0, 4);
    SetObject(0x6082, 0, 0, 4);
    SetObject(0x6098, 0, 0, 1);
    SetObject(0x60A9, 0, 0, 4);
    SetObject(0x60C1, 1, 0, 4);
    SetObject(0x60C2, 1, 20, 1);
    SetObject(0x60C2, 2, 0xFD, 1);
    SetObject(0x60C4, 6, 0, 1);
    SetObject(0x60FF, 0, 0, 4);
}

void CANopenDriveSim::OnNmtReset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = swSwitchOnDisabled;
    lastControl_ = 0;
    mode_ = 0;
    homingLeft_ = -1;
    homingBits_ = 0x0400;
    // LoadDefaults has just zeroed the position object; the drive keeps its position through a
    // reset, so it is published again.
    publishLocked();
}

std::uint16_t CANopenDriveSim::statusLocked() const
{
    // Homing bits count only in mode 6: enabled with homing done is 0x0027 | 0x1400 = 0x1427,
    // after a failure 0x2427.
    std::uint16_t sw = state_;
    if (mode_ == 6)
        sw |= homingBits_;
    if (mode_ == 7 && state_ == swOperationEnabled && (lastControl_ & 0x0010) != 0)
        sw |= 0x1000; // interpolation active
    return sw;
}

void CANopenDriveSim::publishLocked()
{
    SetObject(0x6041, 0, statusLocked(), 2, Access::ReadOnly);
    SetObject(0x6061, 0, static_cast<std::uint32_t>(mode_ & 0xFF), 1, Access::ReadOnly);
    SetObject(0x6064, 0, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(position_))), 4, Access::ReadOnly);
}

std::uint16_t CANopenDriveSim::StatusWord() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return statusLocked();
}

std::int32_t CANopenDriveSim::Position() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::int32_t>(std::lround(position_));
}

int CANopenDriveSim::Mode() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
}

void CANopenDriveSim::SetPosition(std::int32_t position)
{
    std::lock_guard<std::mutex> lock(mutex_);
    position_ = position;
    publishLocked();
}

void CANopenDriveSim::SetHomingFails(bool fails)
{
    std::lock_guard<std::mutex> lock(mutex_);
    homingFails_ = fails;
}

void CANopenDriveSim::SetHomingSyncs(int syncs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero lets the run end within the control word that starts it; a negative count is raised to
    // zero because -1 means no run.
    homingSyncs_ = syncs < 0 ? 0 : syncs;
}

void CANopenDriveSim::SetTemperature(double celsius)
{
    // Stored in tenths of a degree: 36.5 becomes 365, and -5.0 becomes 0xFFFFFFCE.
    SetObject(0x4014, 3, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(celsius * 10.0))), 4, Access::ReadOnly);
}

void CANopenDriveSim::InjectFault(std::uint16_t errorCode, std::uint8_t errorRegister)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = swFault;
        publishLocked();
    }
    SetObject(0x1001, 0, errorRegister, 1, Access::ReadOnly);
    SetObject(0x1003, 0, 1, 1);
    // The code sits in the low 16 bits with the register above: 0x3210 with register 0x04 gives
    // 0x00043210. The history holds just this one entry.
    SetObject(0x1003, 1, static_cast<std::uint32_t>(errorCode) | (static_cast<std::uint32_t>(errorRegister) << 16), 4, Access::ReadOnly);
    SendEmergency({static_cast<std::uint8_t>(errorCode), static_cast<std::uint8_t>(errorCode >> 8), errorRegister, 0, 0, 0, 0, 0});
}

bool CANopenDriveSim::controlWord(std::uint16_t word)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Fault reset and start act on a rising bit, so the word before is needed; a bit held at 1
    // acts once.
    const std::uint16_t previous = lastControl_;
    lastControl_ = word;
    const bool faultResetEdge = (word & 0x80) != 0 && (previous & 0x80) == 0;
    const std::uint16_t command = word & 0x0F;
    bool faultCleared = false;
    // In fault the command bits do not move the state, even in the word that resets it, so
    // enabling afterwards takes 0x06, 0x07 and 0x0F in turn.
    if (state_ == swFault) {
        if (faultResetEdge) {
            faultCleared = true;
            state_ = swSwitchOnDisabled;
            SetObject(0x1001, 0, 0, 1, Access::ReadOnly);
        }
    } else if ((command & 0x02) == 0) {
        state_ = swSwitchOnDisabled; // disable voltage
    } else if ((command & 0x04) == 0) {
        // quick stop
        state_ = state_ == swOperationEnabled ? swQuickStopActive
                 : state_ == swQuickStopActive ? swQuickStopActive
                                               : swSwitchOnDisabled;
    } else if ((command & 0x07) == 0x06) {
        if (state_ == swSwitchOnDisabled || state_ == swSwitchedOn || state_ == swOperationEnabled)
            state_ = swReadyToSwitchOn;
    } else if (command == 0x07) {
        if (state_ == swReadyToSwitchOn || state_ == swOperationEnabled)
            state_ = swSwitchedOn;
    } else if (command == 0x0F) {
        if (state_ == swSwitchedOn || state_ == swQuickStopActive)
            state_ = swOperationEnabled;
    }
    // Checked after the state change, so one word can do both: 0x1F in switched on enables the
    // drive and starts homing in mode 6.
    const bool startEdge = (word & 0x10) != 0 && (previous & 0x10) == 0;
    if (startEdge && mode_ == 6) {
        const int method = static_cast<int>(Value(0x6098, 0).value_or(0));
        // Homing on the present position works switched on; every other method needs the power stage.
        if (method == 35 || state_ == swOperationEnabled) {
            homingLeft_ = method == 35 ? 0 : homingSyncs_;
            homingBits_ = 0x0000;
        }
    }
    if (startEdge && mode_ == 1 && state_ == swOperationEnabled)
        position_ = Signed(Value(0x607A, 0).value_or(0));
    if (homingLeft_ == 0)
        finishHomingLocked();
    publishLocked();
    return faultCleared;
}

void CANopenDriveSim::finishHomingLocked()
{
    homingLeft_ = -1;
    // The flag is read when the run ends and is not cleared, so it holds until
    // SetHomingFails(false). A failed run leaves the position as it was.
    if (homingFails_) {
        homingBits_ = 0x2400;
    } else {
        position_ = Signed(Value(0x607C, 0).value_or(0));
        homingBits_ = 0x1400;
    }
}

void CANopenDriveSim::followTargetLocked()
{
    if (state_ != swOperationEnabled)
        return;
    // Milliseconds to seconds: at 1000 units per second and a period of 20 ms the position moves
    // 20 units a step. position_ is a double so that fractions of a unit add up.
    const double periodS = static_cast<double>(Value(0x60C2, 1).value_or(20)) / 1000.0;
    switch (mode_) {
    case 7:
        if ((lastControl_ & 0x0010) != 0)
            position_ = Signed(Value(0x60C1, 1).value_or(0));
        break;
    case 8: position_ = Signed(Value(0x607A, 0).value_or(0)); break;
    case 3:
    case 9:
        if ((lastControl_ & 0x0100) == 0)
            position_ += Signed(Value(0x60FF, 0).value_or(0)) * periodS;
        break;
    default: break;
    }
}

void CANopenDriveSim::OnDownload(int index, int subindex, std::uint32_t value)
{
    CANopenDeviceSim::OnDownload(index, subindex, value);
    if (index == 0x6040 && subindex == 0) {
        // A drive says its errors are gone with an emergency frame of code 0 and register 0.
        if (controlWord(static_cast<std::uint16_t>(value)))
            SendEmergency({0, 0, 0, 0, 0, 0, 0, 0});
    } else if (index == 0x6060 && subindex == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The object is one signed byte, so 0xFF selects mode -1.
        mode_ = static_cast<std::int8_t>(value);
        homingBits_ = 0x0400;
        publishLocked();
    } else if (index == 0x607A || index == 0x60C1) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ != 1) // profile position waits for its new-set-point edge
            followTargetLocked();
        publishLocked();
    }
}

void CANopenDriveSim::OnUpload(int, int) {}

void CANopenDriveSim::OnReceivePdo()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Velocity modes are left to OnSync, so receive PDOs add no extra step to their position.
    if (mode_ == 7 || mode_ == 8)
        followTargetLocked();
    publishLocked();
}

void CANopenDriveSim::OnSync()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ == 3 || mode_ == 9)
        followTargetLocked();
    // With the default of 2 the run ends at the second SYNC after the start, and the result is
    // published before that SYNC's transmit PDOs are built.
    if (homingLeft_ > 0 && --homingLeft_ == 0)
        finishHomingLocked();
    publishLocked();
}

} // namespace Sim
