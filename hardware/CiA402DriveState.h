// The drive state a CiA 402 status word reports, decoded in one place for every user of the word.
#pragma once

namespace Hardware {

// The states of the drive's state machine, in the order the status word is tested for them.
enum class DriveState : int {
    StartUp,              // none of the patterns below
    NotReadyToSwitchOn,   // (sw & 0x4F) == 0x00
    SwitchOnDisabled,     // (sw & 0x4F) == 0x40
    ReadyToSwitchOn,      // (sw & 0x6F) == 0x21
    SwitchedOn,           // (sw & 0x6F) == 0x23
    OperationEnabled,     // (sw & 0x6F) == 0x27: the power stage follows set-points
    QuickStopActive,      // (sw & 0x6F) == 0x07
    FaultReactionActive,  // (sw & 0x4F) == 0x0F
    Fault,                // (sw & 0x4F) == 0x08
};

inline DriveState DecodeDriveState(unsigned statusWord)
{
    const unsigned narrow = statusWord & 0x4Fu;
    const unsigned wide = statusWord & 0x6Fu;
    if (narrow == 0x00u)
        return DriveState::NotReadyToSwitchOn;
    if (narrow == 0x40u)
        return DriveState::SwitchOnDisabled;
    if (wide == 0x21u)
        return DriveState::ReadyToSwitchOn;
    if (wide == 0x23u)
        return DriveState::SwitchedOn;
    if (wide == 0x27u)
        return DriveState::OperationEnabled;
    if (wide == 0x07u)
        return DriveState::QuickStopActive;
    if (narrow == 0x0Fu)
        return DriveState::FaultReactionActive;
    if (narrow == 0x08u)
        return DriveState::Fault;
    return DriveState::StartUp;
}

// The state's text in the joint record and the log ("operation_enabled", ...).
inline const char* DriveStateText(DriveState state)
{
    switch (state) {
    case DriveState::NotReadyToSwitchOn: return "not_ready_to_switch_on";
    case DriveState::SwitchOnDisabled: return "switch_on_disabled";
    case DriveState::ReadyToSwitchOn: return "ready_to_switch_on";
    case DriveState::SwitchedOn: return "switched_on";
    case DriveState::OperationEnabled: return "operation_enabled";
    case DriveState::QuickStopActive: return "quick_stop_active";
    case DriveState::FaultReactionActive: return "fault_reaction_active";
    case DriveState::Fault: return "fault";
    case DriveState::StartUp: break;
    }
    return "start_up";
}

} // namespace Hardware
