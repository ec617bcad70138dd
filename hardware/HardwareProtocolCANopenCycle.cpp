// The CANopen protocol in every control cycle: SYNC, set-points, outputs, the request cadence; and the status it reports from the records.
#include "hardware/HardwareProtocolCANopen.h"

#include "foundation/LogSingleton.h"
#include "foundation/RobotState.h"
#include "hardware/CANopenBytes.h"
#include "hardware/CiA402DriveState.h"

#include <algorithm>
#include <cmath>

namespace Hardware {

namespace {

// A drive target as the 32-bit object takes it, truncated; false when it does not fit.
bool ToInt32(double value, std::int32_t* out)
{
    const double whole = std::trunc(value);
    // The range is tested before the cast because converting a floating-point value that does not
    // fit is undefined behaviour. NaN and infinity fail as well, and then out keeps its old value.
    // 1234.9 gives 1234 and -1234.9 gives -1234.
    if (!std::isfinite(whole) || whole < -2147483648.0 || whole > 2147483647.0)
        return false;
    *out = static_cast<std::int32_t>(whole);
    return true;
}

// Orders the state texts from worst to best with the numbers of ControlWordStatus, so GetError can
// pick the lowest. A text that is not listed, such as the "na" of a freshly read joint, ranks 0
// together with a fault.
int StateRank(const std::string& text)
{
    if (text == "quick_stop_active")
        return 1;
    if (text == "switch_on_disabled")
        return 2;
    if (text == "ready_to_switch_on")
        return 3;
    if (text == "switched_on")
        return 4;
    if (text == "operation_enabled")
        return 5;
    return 0;
}

} // namespace

// Besides the set-point path this decides the polling: requestNextStatusWord and most of
// requestCadence ask only the drives for which it is true.
bool HardwareProtocolCANopen::CyclicBySDO(const jointData& record) const
{
    const int p = record.targetProfile;
    return !usePDOs || p == ProfilePosition || p == CyclicSynchronousVelocity;
}

void HardwareProtocolCANopen::SendSync()
{
    if (busActive) {
        // A SYNC frame has identifier 0x080 and here no data. The pacer is started with it so that
        // SetJoints measures its gap from the SYNC and not from its own start.
        can.WriteMessage(0x080, 0, nullptr);
        framePacer_.StartUnlessStarted();
    }
}

// Sends one drive its target in the way its current profile needs. Positions come from the
// record's set-point, which sendMotorTargets has stored before, while velocities are taken from
// the state by module index.
void HardwareProtocolCANopen::sendCyclicTarget(jointData& record, const DataTypes::RobotState& state, int module)
{
    const int node = record.canId;
    const bool bySdo = CyclicBySDO(record);
    // Converts to drive units: with a scale of 100 and a zero of 50, a set-point of 10 becomes 10
    // x 100 + 50 = 1050.
    const float target = std::fma(record.setPoint.load(), record.gearScale.load(), record.gearZero.load());
    std::int32_t whole = 0;
    // When the target does not fit, whole stays 0, which is a real position. The raw value may
    // therefore be sent only where fits has been checked.
    const bool fits = ToInt32(target, &whole);
    const unsigned raw = static_cast<unsigned>(whole);
    switch (record.targetProfile) {
    case ProfilePosition:
        // Leaving before the control word is touched means that the drive sees no new set-point
        // edge and keeps its previous target.
        if (!fits)
            break;
        // The PDO path carries no profile-position target, so it goes by SDO also with PDOs on.
        SendControlWord(record, record.controlWord & ~0x0110u);
        // The target is written while bit 4 (new set-point) is low, and bit 8 (halt) is cleared
        // along with it.
        writeSdo(record, 0x607A, 0, raw);
        sleepMs(1);
        // A CiA 402 drive takes a profile position on the rising edge of bit 4, so the bit has to
        // fall and rise again for each target: 0x001F goes to 0x000F and back to 0x001F. The short
        // sleep lets the target arrive before the edge.
        SendControlWord(record, record.controlWord | 0x0010u);
        break;
    case InterpolatedPosition: {
        const unsigned sw = record.statusWord, cw = record.controlWord;
        // Interpolation counts as running when the drive reports it (status bit 12), it is enabled
        // (control bit 4) and halt (control bit 8) is off. Status 0x1237 with control word 0x001F
        // is running, status 0x0237 is not.
        const bool running = (sw & 0x1000u) != 0 && (cw & 0x0010u) != 0 && (cw & 0x0100u) == 0;
        if (!running)
            SendControlWord(record, cw & ~0x0110u);
        if (bySdo) {
            if (fits)
                writeSdo(record, 0x60C1, 1, raw);
        } else {
            pdo.SendPosPDO(record, target);
        }
        // The enable bit is raised only after the set-point was sent and had 5 ms to arrive, so
        // that interpolation does not begin from an outdated position. A drive already running
        // skips both control words and the wait.
        if (!running) {
            sleepMs(5);
            SendControlWord(record, record.controlWord | 0x0010u);
        }
        break;
    }
    case CyclicSynchronousPosition:
        // This mode needs no control-word handshake, the position alone is sent. By SDO a target
        // that does not fit is left out and the drive keeps the last one.
        if (bySdo) {
            if (fits)
                writeSdo(record, 0x607A, 0, raw);
        } else {
            pdo.SendPosPDO(record, target);
        }
        break;
    case ProfileVelocity:
    case CyclicSynchronousVelocity: {
        // In the state the modules after the robot joints start at entry 6 however many robot
        // joints there are. With 4 robot joints, module 5 reads entry 6 + (5 - 4) = 7. An entry
        // past the end of the array gives velocity 0.
        const int entry = module < nrOfRobotJoints ? module : 6 + (module - nrOfRobotJoints);
        float v = entry < DataTypes::RobotState::jointCount ? state.jointVelocities[entry] : 0.0f;
        const float limit = record.velocityMax;
        // The limit applies before the override: a request of 80 with a limit of 50 and an
        // override of 50 % gives 25, not 40. velocityMax must not be negative, because std::clamp
        // requires its lower bound not to exceed the upper.
        v = std::clamp(v, -limit, limit) * state.overridePercent / 100.0f;
        record.velocityCommand = v;
        if (bySdo) {
            std::int32_t velocity = 0;
            if (ToInt32(v, &velocity))
                writeSdo(record, 0x60FF, 0, static_cast<unsigned>(velocity));
        } else {
            pdo.SendVelPDO(record, v);
        }
        break;
    }
    // Profiles without a cyclic target, homing among them, are sent nothing here.
    default:
        break;
    }
    (void)node;
}

// The work of one control cycle. It first settles whether the bus is usable, waits out the gap
// after the SYNC, and then polls a status word, sends the motor targets, serves the I/O modules
// and issues the slow requests. The pacer is finished on both ways out.
void HardwareProtocolCANopen::SetJoints(const DataTypes::RobotState& state)
{
    if (!GetConnectionStatus() || !busActive) {
        framePacer_.Finish();
        return;
    }
    const long long ageMs = Clock::MillisecondsBetween(LastFrameTime(), clock_.MonotonicNow());
    // Each cycle in which the last frame is older than 20 s adds one. GetConnectionStatus
    // disconnects once the count exceeds 100, so after 101 such cycles, about 2 s at a cycle of 20
    // ms.
    if (ageMs > receiveTimeoutMs)
        timeoutCount += 1;
    // The period's work since the SYNC has already filled (some of) its gap.
    framePacer_.StartUnlessStarted();
    framePacer_.PauseMs(syncGapMs);

    const int robot = nrOfRobotJoints, external = nrOfExternalJoints, motors = MotorModuleCount();
    // requestNextStatusWord reads a record without checking that there is one, so it must not be
    // called with zero drives.
    if (robot + external > 0)
        requestNextStatusWord(robot + external);
    if (motors == 0) {
        // With no motors there is nothing to reference, so the condition counts as met.
        allReferenced = true;
    } else {
        CheckHomingFinished();
        sendMotorTargets(state, robot, motors);
    }
    serveDIOModules(motors);
    requestCadence(motors);
    framePacer_.Finish();
}

// Polls one drive per cycle in turn: six drives at 20 ms are each asked every 120 ms. A drive that
// is not served by SDO still uses up its turn without a request.
void HardwareProtocolCANopen::requestNextStatusWord(int drives)
{
    int index = statusRequestIndex;
    // The index is kept between cycles and may lie beyond the end after the number of drives has
    // shrunk.
    if (index >= drives)
        index = 0;
    if (CyclicBySDO(joints[index]))
        RequestStatusWord(joints[index]);
    statusRequestIndex = (index + 1 >= drives) ? 0 : index + 1;
}

// Works in two passes: the first stores each set-point and checks readiness, the second sends. A
// single motor that is not ready holds back the targets of all, so no axis moves while another
// stands still.
void HardwareProtocolCANopen::sendMotorTargets(const DataTypes::RobotState& state, int robot, int motors)
{
    bool ready = true;
    for (int i = 0; i < motors; ++i) {
        jointData& record = joints[i];
        // A module without a valid node is passed over in both passes and does not count as not
        // ready.
        if (!IsCANopenNode(record.canId))
            continue;
        const int entry = i < robot ? i : 6 + (i - robot);
        record.setPoint = entry < DataTypes::RobotState::jointCount ? state.jointSetpoints[entry] : 0.0f;
        const int p = record.targetProfile;
        // Ready means enabled and in the right profile: the protocol's own one for a joint in
        // position mode, either velocity profile for one in velocity mode. A position joint that
        // is homing therefore blocks the targets until it is back in its profile.
        if (record.motorEnabled != 1)
            ready = false;
        else if (record.jointMode == Position && p != profile)
            ready = false;
        else if (record.jointMode == Velocity && p != ProfileVelocity && p != CyclicSynchronousVelocity)
            ready = false;
    }
    if (!ready) {
        // A position drive without a new target stays at its last one, but a velocity drive would
        // keep turning at its last command and has to be halted.
        HaltVelocityModeJoints();
        return;
    }
    for (int i = 0; i < motors; ++i) {
        jointData& record = joints[i];
        if (!IsCANopenNode(record.canId))
            continue;
        sendCyclicTarget(record, state, i);
        framePacer_.PauseMs(gapMs);
    }
}

// The I/O modules follow the motors in the records. Outputs are sent every cycle, changed or not.
void HardwareProtocolCANopen::serveDIOModules(int motors)
{
    for (int i = motors; i < nrOfModules && i < maxModules; ++i) {
        jointData& record = joints[i];
        if (record.moduleType != jointData::moduleDIO || !IsCANopenNode(record.canId))
            continue;
        // Without PDOs each group of 8 channels is an SDO of its own with sub-indexes from 1:
        // outputs 0x0201 send 0x01 to sub-index 1 and 0x02 to sub-index 2. At most 8 bytes are
        // used because the record holds 64 bits. The inputs are then requested in the same way.
        if (!usePDOs) {
            const std::uint64_t outputs = record.digitalOutputs;
            for (int k = 0; k < std::min(record.outputBytes.load(), 8); ++k)
                writeSdo(record, 0x6200, k + 1, static_cast<unsigned>((outputs >> (8 * k)) & 0xFFu));
            for (int k = 1; k <= std::min(record.inputBytes.load(), 8); ++k)
                sdo.RequestSDO(record.canId, 0x6000, k);
        } else if (record.outputBytes > 0) {
            // With PDOs only outputs are sent from here, and the inputs are not requested.
            pdo.SendDIOPDO(record);
        }
        framePacer_.PauseMs(gapMs);
    }
}

// Spreads the slow requests over 121 cycles, about 2.4 s at 20 ms, so that they do not crowd one
// cycle. The error count at 80 is requested from all motors, also with PDOs, and the others only
// from drives served by SDO.
void HardwareProtocolCANopen::requestCadence(int motors)
{
    const int count = ++cycleCounter;
    for (int i = 0; i < motors; ++i) {
        jointData& record = joints[i];
        if (count == 80) {
            sdo.RequestSDO(record.canId, 0x1003, 0);
            continue;
        }
        if (!CyclicBySDO(record))
            continue;
        if (count == 20 && IsCANopenNode(record.canId)) {
            RequestPosition(record);
            framePacer_.PauseMs(gapMs);
        } else if (count == 40) {
            sdo.RequestSDO(record.canId, 0x4014, 3);
        } else if (count == 60) {
            // Bit 0 of the submode selects the pair of sub-indexes, 1 and 2 or 3 and 4, just as
            // RequestCurrents does.
            const bool closedLoop = (record.motorSubmode & 1u) != 0;
            sdo.RequestSDO(record.canId, 0x2039, closedLoop ? 1 : 3);
            sdo.RequestSDO(record.canId, 0x2039, closedLoop ? 2 : 4);
        } else if (count == 100) {
            sdo.RequestSDO(record.canId, 0x1001, 0);
        }
    }
    if (count < cadenceLength)
        return;
    // The counter is incremented before use, so a round runs from 1 to 121.
    cycleCounter = 0;
    for (int i = 0; i < motors; ++i)
        if (CyclicBySDO(joints[i]))
            sdo.RequestSDO(joints[i].canId, 0x4014, 1);
    double sum = 0.0;
    int reporting = 0;
    for (int i = 0; i < motors; ++i) {
        const float volts = joints[i].supplyVoltage;
        // Drives that have reported no voltage are left out of the mean: 24.0, 0 and 23.0 V give
        // 23.5 V, stored as 23500 mV. If none reports, the result is 0.
        if (volts > 0.1f) {
            sum += volts;
            ++reporting;
        }
    }
    supplyVoltageMv = reporting > 0 ? static_cast<int>(sum / reporting * 1000.0) : 0;
}

void HardwareProtocolCANopen::GetJoints(DataTypes::RobotState* state)
{
    if (state == nullptr)
        return;
    // The counts are capped by the size of each block of records, and robot, external, tool and
    // platform joints each go to their own place in the state.
    const int robot = std::min(nrOfRobotJoints.load(), maxRobotJoints);
    for (int i = 0; i < robot; ++i)
        state->jointPositions[i] = joints[i].position;
    const int external = std::min(nrOfExternalJoints.load(), maxExternalJoints);
    for (int k = 0; k < external; ++k) {
        const jointData& record = joints[ExternalStart() + k];
        // External joints use the same offset of 6 as their set-points, and those beyond the array
        // are dropped. An axis in velocity mode is reported as 0 instead of its position.
        if (6 + k < DataTypes::RobotState::jointCount)
            state->jointPositions[6 + k] = record.jointMode == Velocity ? 0.0f : record.position.load();
    }
    for (int k = 0; k < std::min(nrOfToolJoints.load(), maxToolJoints); ++k)
        state->gripperPositions[k] = joints[ToolStart() + k].position;
    for (int k = 0; k < std::min(nrOfPlatformJoints.load(), maxPlatformJoints); ++k)
        state->platformPositions[k] = joints[PlatformStart() + k].position;
}

// More than a query: it closes the connection when the silent cycles exceed the limit. SetJoints,
// GetError and TranslateJointErrorCode call it, so each of them can trigger the disconnect.
bool HardwareProtocolCANopen::GetConnectionStatus()
{
    if (timeoutCount > timeoutCycles) {
        // Cleared before disconnecting, so the next call does not disconnect again and a new
        // connection starts from zero.
        timeoutCount = 0;
        LogSingleton::instance().add("CANopen: Connection timed out, disconnecting");
        Disconnect();
    }
    return can.IsConnected();
}

bool HardwareProtocolCANopen::GetMotorEnabled()
{
    // Without robot joints the answer is false even if other motors are enabled. Otherwise
    // external, tool and platform motors must be enabled too.
    if (nrOfRobotJoints <= 0)
        return false;
    for (int i = 0; i < MotorModuleCount(); ++i)
        if (joints[i].motorEnabled != 1)
            return false;
    return true;
}

// Condenses the motors into one text: that of the worst state by StateRank. Text and code are the
// same unless the bus is down, no motor is set up or the robot is homing.
void HardwareProtocolCANopen::GetError(std::string& text, std::string& code)
{
    if (!GetConnectionStatus()) {
        text = "not connected";
        code = "NotConnected";
        return;
    }
    const int motors = MotorModuleCount();
    if (motors <= 0) {
        text = "not inited";
        code = "NotInited";
        return;
    }
    int worst = 0;
    // 99 lies above the highest rank, so the first motor always replaces it.
    int worstRank = 99;
    bool homing = false;
    for (int i = 0; i < motors; ++i) {
        const int rank = StateRank(joints[i].stateText.get());
        // On equal ranks the later motor wins: ranks 5, 2, 2 select the third.
        if (rank <= worstRank) {
            worstRank = rank;
            worst = i;
        }
        const int p = joints[i].targetProfile;
        homing = homing || p == Homing || p == HomingSetToZero;
    }
    // Homing is reported only when all motors are enabled, so it cannot hide a fault or a disabled
    // drive.
    if (worstRank == 5 && homing) {
        text = "homing";
        code = "Homing";
        return;
    }
    text = joints[worst].stateText.get();
    code = text;
}

void HardwareProtocolCANopen::GetError(std::string* texts)
{
    if (texts == nullptr)
        return;
    // The caller's array needs room for all motor modules, not just the robot joints.
    for (int i = 0; i < MotorModuleCount(); ++i)
        texts[i] = joints[i].stateText.get();
}

int HardwareProtocolCANopen::TranslateJointErrorCode(const jointData& record)
{
    // 0x100 lies outside the eight bits used below, so a lost connection cannot be confused with a
    // drive error.
    if (!GetConnectionStatus())
        return 0x100;
    const unsigned sw = record.statusWord;
    if (sw == 0)
        return 0;
    const int p = record.targetProfile;
    // Status bit 13 means a following error only in the position modes. CiA 402 gives it other
    // meanings elsewhere, for example a homing error, so the profile is checked first.
    const bool following = (p == ProfilePosition || p == CyclicSynchronousPosition) && (sw & 0x2000u) != 0;
    int code = 0x00;
    switch (DecodeDriveState(sw)) {
    case DriveState::NotReadyToSwitchOn:
    case DriveState::FaultReactionActive:
    case DriveState::Fault: code = 0x84; break;
    case DriveState::SwitchOnDisabled:
    case DriveState::ReadyToSwitchOn: code = 0x04; break;
    case DriveState::QuickStopActive: code = 0x06; break;
    case DriveState::StartUp:
    case DriveState::SwitchedOn:
    case DriveState::OperationEnabled: code = 0x00; break;
    }
    if (following)
        code |= 0x10;
    // The register bits are added to the state's code, and several of them share 0x80. An enabled
    // drive with a following error and register 0x09 gives 0x00 | 0x10 | 0x80 | 0x01 = 0x91.
    const unsigned reg = record.errorRegister;
    if (reg & 0x01u) code |= 0x80;
    if (reg & 0x02u) code |= 0x40;
    if (reg & 0x04u) code |= 0x80;
    if (reg & 0x08u) code |= 0x01;
    if (reg & 0x10u) code |= 0x08;
    if (reg & 0x20u) code |= 0x80;
    if (reg & 0x80u) code |= 0x80;
    return code;
}

void HardwareProtocolCANopen::GetErrorHexCode(int* codes)
{
    if (codes == nullptr)
        return;
    for (int i = 0; i < MotorModuleCount(); ++i) {
        const int p = joints[i].targetProfile;
        // Without a profile or during homing the status word is not consulted. The fixed 4 equals
        // the code of a drive that is not switched on.
        codes[i] = (p == ProfileNone || p == Homing) ? 4 : TranslateJointErrorCode(joints[i]);
    }
}

void HardwareProtocolCANopen::GetCurrentValues(int* values)
{
    if (values == nullptr)
        return;
    // Covers all modules, I/O modules included, so the array must be sized for them. The fraction
    // of the current is cut off.
    for (int i = 0; i < std::min(nrOfModules.load(), maxModules); ++i)
        values[i] = static_cast<int>(joints[i].current);
}

void HardwareProtocolCANopen::GetTempValues(float* values)
{
    if (values == nullptr)
        return;
    for (int i = 0; i < std::min(nrOfModules.load(), maxModules); ++i)
        values[i] = joints[i].temperature;
}

// Either pointer may be null to skip that result. Tool and platform joints are not counted, and
// with no robot or external joints the overall status is 1.
void HardwareProtocolCANopen::GetReferenceStatus(bool* perJoint, int* overall)
{
    const int count = std::min(nrOfRobotJoints + nrOfExternalJoints, maxModules);
    if (count <= 0) {
        if (overall != nullptr)
            *overall = 1;
        return;
    }
    bool all = true;
    for (int i = 0; i < count; ++i) {
        const bool referenced = joints[i].referenced;
        if (perJoint != nullptr)
            perJoint[i] = referenced;
        all = all && referenced;
    }
    if (overall != nullptr)
        *overall = all ? 1 : 0;
}

void HardwareProtocolCANopen::GetDigitalIORail(bool* inputs)
{
    if (inputs == nullptr)
        return;
    const int first = MotorModuleCount();
    for (int k = 0; k < std::min(nrOfDIOModules.load(), maxDIOModules); ++k) {
        const std::uint64_t bits = joints[first + k].digitalInputs;
        // Each module has ten entries starting at 20, so input 3 of module 1 is entry 20 + 10 + 3
        // = 33. Higher input bits are not reported, and entries of absent modules keep their old
        // content.
        for (int b = 0; b < 10; ++b)
            inputs[20 + 10 * k + b] = ((bits >> b) & 1u) != 0;
    }
}

// Changes only the record, and serveDIOModules sends it in the next cycle it runs. Module counts
// from 0 among the I/O modules, and anything out of range is ignored.
void HardwareProtocolCANopen::SetRailIO(int module, int channel, bool on)
{
    if (module < 0 || module >= nrOfDIOModules || channel < 0 || channel > 63)
        return;
    jointData& record = joints[MotorModuleCount() + module];
    // The one must be 64 bits wide, as shifting a plain int by up to 63 would be undefined.
    const std::uint64_t bit = std::uint64_t{1} << channel;
    std::uint64_t outputs = record.digitalOutputs;
    outputs = on ? (outputs | bit) : (outputs & ~bit);
    record.digitalOutputs = outputs;
}

void HardwareProtocolCANopen::GetDIOModuleIDs(unsigned char& a, unsigned char& b, unsigned char& c)
{
    unsigned char* ids[3] = {&a, &b, &c};
    const int first = MotorModuleCount();
    // Always fills all three, with 0 for a module that does not exist.
    for (int k = 0; k < 3; ++k)
        *ids[k] = (k < nrOfDIOModules && first + k < maxModules) ? joints[first + k].canId.load() : 0;
}

void HardwareProtocolCANopen::SetDIOModuleIDs(unsigned char a, unsigned char b, unsigned char c)
{
    LogSingleton& log = LogSingleton::instance();
    log.addFormat("Setting DIO module IDs: %d %d %d", a, b, c);
    int keep[3] = {0, 0, 0};
    int count = 0;
    // If any ID is too large, only the first is kept, provided it is valid itself. If the first is
    // 0, no module is kept, whatever the others hold.
    if (a >= 128 || b >= 128 || c >= 128) {
        log.addError("CANopen: CAN ID for DIO module is out of range (1..127)");
        if (a < 128 && a != 0) {
            keep[0] = a;
            count = 1;
        }
    } else if (a != 0) {
        keep[0] = a;
        keep[1] = b;
        count = 2;
        if (c != 0) {
            keep[2] = c;
            count = 3;
        }
    }
    const int first = MotorModuleCount();
    // Frees the nodes of the previous modules. This needs the old count, so it must run before
    // nrOfDIOModules is overwritten, and before the new entries are made, or it could clear one of
    // them.
    for (int k = 0; k < nrOfDIOModules && first + k < maxModules; ++k) {
        const int id = joints[first + k].canId;
        if (nodeToModule[id] == first + k)
            nodeToModule[id] = -1;
    }
    for (int k = 0; k < count && first + k < maxModules; ++k) {
        jointData& record = joints[first + k];
        record.moduleType = jointData::moduleDIO;
        record.canId = static_cast<std::uint8_t>(keep[k]);
        // An ID of 0 takes a record but gets no node entry.
        if (keep[k] != 0)
            nodeToModule[keep[k]] = first + k;
    }
    nrOfDIOModules = count;
    // Must follow the new count, because serveDIOModules runs up to the total number of modules.
    recomputeModuleCount();
}

// Only sends the requests and returns no values. Like the request methods below, it asks every
// motor module at once and without the CyclicBySDO check that the cadence applies.
void HardwareProtocolCANopen::ReadVoltagePower()
{
    for (int i = 0; i < MotorModuleCount(); ++i)
        sdo.RequestSDO(joints[i].canId, 0x4014, 1);
}

void HardwareProtocolCANopen::RequestTemperatures()
{
    for (int i = 0; i < MotorModuleCount(); ++i)
        sdo.RequestSDO(joints[i].canId, 0x4014, 3);
}

void HardwareProtocolCANopen::RequestCurrents()
{
    for (int i = 0; i < MotorModuleCount(); ++i) {
        const bool closedLoop = (joints[i].motorSubmode & 1u) != 0;
        sdo.RequestSDO(joints[i].canId, 0x2039, closedLoop ? 1 : 3);
        sdo.RequestSDO(joints[i].canId, 0x2039, closedLoop ? 2 : 4);
    }
}

void HardwareProtocolCANopen::RequestErrorsErrorCount()
{
    for (int i = 0; i < MotorModuleCount(); ++i)
        sdo.RequestSDO(joints[i].canId, 0x1003, 0);
}

void HardwareProtocolCANopen::RequestErrorsErrorRegister()
{
    for (int i = 0; i < MotorModuleCount(); ++i)
        sdo.RequestSDO(joints[i].canId, 0x1001, 0);
}

} // namespace Hardware
