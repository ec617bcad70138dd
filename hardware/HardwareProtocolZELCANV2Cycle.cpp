// The cyclic traffic of the second-generation protocol: set-points out, replies, temperatures,
// supply and shutdown request in, and the status the controller sees.
#include "hardware/HardwareProtocolZELCANV2.h"

#include "foundation/LogSingleton.h"
#include "foundation/PowerOff.h"
#include "foundation/RobotState.h"
#include "kinematics/RobotKinematic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Ties one error bit to the long text for the status line and the short code kept per module.
struct ErrorText {
    int bit;
    const char* text;
    const char* code;
};

// The texts start with a separator and the codes mostly with an underscore because DecodeErrorCode
// strings them together in table order. A bit without an entry here is not reported as text.
constexpr ErrorText errorTexts[] = {
    {0x001, " - emergency stop", "ESTOP"}, {0x002, " - low supply", "_LOWV"},
    {0x004, " - motor not enabled", "_MNE"}, {0x008, " - comm watch dog", "_COM"},
    {0x010, " - position lag", "_LAG"},    {0x020, " - encoder error", "_ENC"},
    {0x040, " - over current", "_OC"},     {0x080, " - general error", "_GEN"},
    {0x100, " - bus dead", "_BUS"},        {0x200, " - module dead", "_DEAD"},
};

// Saturating conversions: a value the wire cannot carry never becomes undefined behaviour.
std::int32_t toInt32(double value)
{
    // The comparison is negated so that a value that is not a number fails it too and ends at the
    // minimum, instead of reaching the cast below.
    if (!(value > std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (!(value < std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

std::int16_t toInt16(double value)
{
    // Infinities give 0 here, not the nearest limit. For the velocity frame this means a
    // standstill.
    if (!std::isfinite(value))
        return 0;
    return static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
}

unsigned char toByte(double value)
{
    // 128 is the middle of the range: sendJointFrame's formula gives the same byte for a velocity
    // command of 0.
    if (!std::isfinite(value))
        return 128;
    return static_cast<unsigned char>(std::clamp(value, 0.0, 255.0));
}

// Reads four bytes, most significant first, as a signed number: FF FF FF FE gives -2. The shifting
// is done unsigned, so that a top byte of 0x80 or more does not shift into the sign bit.
std::int32_t bigEndian32(const unsigned char* b)
{
    const std::uint32_t u = (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
                            (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]);
    return static_cast<std::int32_t>(u);
}

// Gives 0 to 65535 and no negative number: 0C E4 is 12 * 256 + 228 = 3300. Callers that need a
// signed quantity subtract an offset themselves.
int bigEndian16(const unsigned char* b)
{
    return (b[0] << 8) | b[1];
}

} // namespace

// Collects the text and short code of each set bit: 0x005 gives " - emergency stop - motor not
// enabled" and "ESTOP_MNE". A code with none of the table's bits set reads as "no error".
// shortCode may be null.
std::string HardwareProtocolZELCANV2::DecodeErrorCode(int code, std::string* shortCode)
{
    std::string text;
    std::string codes;
    for (const ErrorText& e : errorTexts) {
        if (code & e.bit) {
            text += e.text;
            codes += e.code;
        }
    }
    if (text.empty()) {
        // GetError compares against this exact text to tell a good state from a bad one, so the
        // two must change together.
        text = "no error";
        codes = "NoError";
    }
    if (shortCode != nullptr)
        *shortCode = codes;
    return text;
}

// Returns whether the CAN interface is connected, opening it if needed. statusOk stays false until
// GetError has judged the state again, which also holds back the gear play offset.
bool HardwareProtocolZELCANV2::Connect()
{
    LogSingleton& log = LogSingleton::instance();
    log.add("ProtocolZELCANV2: connecting");
    statusOk = false;
    if (!can.IsConnected()) {
        can.Connect();
        // Set before the failure check, so that a failed attempt also switches off the cyclic
        // frames in SetJoints.
        cyclicEnabled = can.IsConnected();
        if (!can.IsConnected()) {
            log.add("ProtocolZELCANV2: No connection!");
            return false;
        }
    } else {
        cyclicEnabled = true;
    }
    log.add("ProtocolZELCANV2: Connection succeeded");
    return true;
}

void HardwareProtocolZELCANV2::Disconnect()
{
    statusOk = false;
    if (can.IsConnected())
        can.Disconnect();
}

// Uses the count of silent cycles kept by readReplies. As long as it is within the limit, the
// interface's own state is the answer; above it, the connection is closed.
bool HardwareProtocolZELCANV2::GetConnectionStatus()
{
    if (noAnswerCount.load() <= silentCyclesBeforeDisconnect)
        return can.IsConnected();
    Disconnect();
    // Without the reset, the next check after a reconnect would close the connection again before
    // a module had a chance to answer.
    noAnswerCount = 0;
    return can.IsConnected();
}

// Shifts the target by an offset that depends on the direction of travel. The offset moves by
// gearPlayInc per call towards +play when rising and -play when falling, so a reversal causes no
// jump: with a play of 0.2 and a step of 0.05, going from -0.2 to +0.2 takes about eight calls.
void HardwareProtocolZELCANV2::compensateGearPlay(int record, float* target)
{
    jointData& j = joints[record];
    const float play = j.gearPlay.load();
    if (play > 0.05f) {
        // The direction changes only when the target is more than 0.01 beyond the turn point. With
        // a peak at 30.00, a target of 29.995 still counts as rising, while 29.98 turns it to
        // falling.
        const float turn = j.gearPlayTurnPoint.load();
        if (!j.gearPlayRising.load() && *target > turn + 0.01f)
            j.gearPlayRising = true;
        else if (j.gearPlayRising.load() && *target < turn - 0.01f)
            j.gearPlayRising = false;
        // The turn point follows the highest target while rising and the lowest while falling, so
        // the next reversal is measured from the extreme and not from where the movement began.
        if (j.gearPlayRising.load()) {
            if (*target > j.gearPlayTurnPoint.load())
                j.gearPlayTurnPoint = *target;
            j.gearPlayOffset = std::min(j.gearPlayOffset.load() + j.gearPlayInc.load(), play);
        } else {
            if (*target < j.gearPlayTurnPoint.load())
                j.gearPlayTurnPoint = *target;
            j.gearPlayOffset = std::max(j.gearPlayOffset.load() - j.gearPlayInc.load(), -play);
        }
    }
    // The offset goes on ramping above while the status is bad, but is added only once GetError
    // has found the status good.
    if (statusOk.load())
        *target += j.gearPlayOffset.load();
}

// Runs one bus cycle: targets are gathered and converted to motor values, the joint frames go out,
// then the DIO frames, and after that the replies are read. Does nothing while disconnected or
// while the cyclic traffic is switched off.
void HardwareProtocolZELCANV2::SetJoints(const DataTypes::RobotState& state)
{
    if (!can.IsConnected() || !cyclicEnabled.load())
        return;
    const int n = moduleCount();
    const int jointModules = std::max(0, jointModuleCount());

    float target[maxModules] = {};
    recordTargets(state, jointModules, target);
    // Runs from 0 to 254 and then starts again at 0. All frames of one cycle carry the same
    // number.
    frameCounter = (frameCounter.load() + 1) % 255;
    const unsigned char counter = static_cast<unsigned char>(frameCounter.load());
    adaptTargets(jointModules, target);

    const double gap = gapMs.load();
    framePacer_.StartUnlessStarted();
    for (int i = 0; i < jointModules; ++i) {
        // Pauses only after a frame was really written, so a module whose mode sends nothing takes
        // no time from the cycle.
        if (sendJointFrame(i, target[i], state, counter))
            framePacer_.PauseMs(gap);
    }
    const int dioStart = DIOStart();
    // Bounded by the module count as well as the DIO count, so a DIO count that is too high does
    // not address records beyond the modules in use.
    for (int k = 0; k < nrOfDIOModules.load() && dioStart + k < n; ++k) {
        const int i = dioStart + k;
        unsigned char data[8] = {0x14, 0, 0, 0, 0, 0, counter, 0};
        // SetRailIO stores by DIO number and SetIO by module number, hence the two indices. A
        // channel is on if either of them switched it on.
        data[7] = static_cast<unsigned char>((railOutputs_[k].load() | moduleOutputs_[i].load()) & 0xFF);
        can.WriteMessage(joints[i].canId.load(), 8, data);
        framePacer_.PauseMs(gap);
    }
    framePacer_.Finish();

    readReplies();

    ++cycleCount_;
    // Runs at counts 10, 20 and so on up to 100.
    if (cycleCount_ % 10 == 0)
        updateReferenced(n);
    // The count reaches 101 before it is reset, so the temperatures are read on each 101st call.
    if (cycleCount_ > 100) {
        cycleCount_ = 0;
        readTemperatures();
    }
    readSupply();
    // Has to be called in each cycle, because it measures the time allowed between the two
    // shutdown stages in calls.
    ReadShutdownMessage();
}

// Picks each module's target by its role: joint vector first, then tool, then platform. A module
// with no role keeps its last set-point, so it is not sent to zero.
void HardwareProtocolZELCANV2::recordTargets(const DataTypes::RobotState& state, int jointModules, float* target)
{
    const int toolStart = ToolStart();
    const int toolCount = nrOfToolJoints.load();
    const int platformStart = PlatformStart();
    for (int i = 0; i < jointModules; ++i) {
        // A negative entry means that the module is not part of the joint vector. The later
        // branches check the index against the array sizes, as the configured counts could be
        // larger.
        const int entry = jointVectorEntry(i);
        if (entry >= 0)
            target[i] = state.jointSetpoints[entry];
        else if (i >= toolStart && i < toolStart + toolCount && i - toolStart < maxToolJoints)
            target[i] = state.gripperSetpoints[i - toolStart];
        else if (i >= platformStart && i - platformStart < maxPlatformJoints)
            target[i] = state.platformSetpoints[i - platformStart];
        else
            target[i] = joints[i].setPoint.load();
    }
}

// The gear play is added while the targets are still joint values; the kinematic turns them into
// motor values afterwards. Swapping the steps would apply the play to motor values.
void HardwareProtocolZELCANV2::adaptTargets(int jointModules, float* target)
{
    for (int i = 0; i < jointModules; ++i) {
        if (jointVectorEntry(i) >= 0 && joints[i].jointMode.load() == Hardware::Position)
            compensateGearPlay(i, &target[i]);
    }
    adaptJointVector(jointModules, target, target, &RobotKinematic::AdaptJointsToMotors);
}

// Gathers the joint vector from the module records, has it converted and writes it back.
// Everything is read before anything is written, so from and to may be the same array. Records
// outside the joint vector, and all records without a kinematic, are left as they are in to.
void HardwareProtocolZELCANV2::adaptJointVector(int n, const float* from, float* to,
                                                void (RobotKinematic::*adapt)(float*))
{
    // The kinematic converts a joint vector (robot joints, then external joints from entry 6).
    if (kinematic == nullptr)
        return;
    // Entries for which there is no module reach the kinematic as 0.
    float vector[9] = {};
    for (int i = 0; i < n; ++i) {
        const int entry = jointVectorEntry(i);
        if (entry >= 0)
            vector[entry] = from[i];
    }
    (kinematic->*adapt)(vector);
    for (int i = 0; i < n; ++i) {
        const int entry = jointVectorEntry(i);
        if (entry >= 0)
            to[i] = vector[entry];
    }
}

// Builds and writes the frame for the module's mode. Returns true if a frame was written, which
// tells SetJoints to pause before the next one.
bool HardwareProtocolZELCANV2::sendJointFrame(int i, float target, const DataTypes::RobotState& state,
                                              unsigned char counter)
{
    jointData& j = joints[i];
    const int id = j.canId.load();
    unsigned char data[8] = {};
    switch (j.jointMode.load()) {
    case Hardware::Position: {
        // A value that is not a number is never sent: the module keeps the last set-point.
        if (std::isfinite(target))
            j.setPoint = target;
        // Worked in double because a float cannot hold all 32-bit counts exactly. With a zero of
        // 1000, a scale of 50.5 and a set-point of 10.25 the sum is 1517.625, cut to 1517 and sent
        // as 00 00 05 ED.
        const std::int32_t raw =
            toInt32(std::trunc(static_cast<double>(j.gearZero.load()) +
                               static_cast<double>(j.setPoint.load()) * static_cast<double>(j.gearScale.load())));
        data[0] = 0x14;
        // A quarter of the velocity command around a middle of 128: 40 gives 138. Commands below
        // -512 or above 508 stick at the ends of the byte.
        data[1] = toByte(static_cast<double>(j.velocityCommand.load()) * 0.25 + 128.0);
        data[2] = static_cast<unsigned char>((static_cast<std::uint32_t>(raw) >> 24) & 0xFF);
        data[3] = static_cast<unsigned char>((static_cast<std::uint32_t>(raw) >> 16) & 0xFF);
        data[4] = static_cast<unsigned char>((static_cast<std::uint32_t>(raw) >> 8) & 0xFF);
        data[5] = static_cast<unsigned char>(static_cast<std::uint32_t>(raw) & 0xFF);
        data[6] = counter;
        // For joint modules the outputs set by SetIO travel in this frame only; the velocity and
        // torque frames do not carry them.
        data[7] = static_cast<unsigned char>(moduleOutputs_[i].load() & 0xFF);
        can.WriteMessage(id, 8, data);
        return true;
    }
    case Hardware::Velocity: {
        const int entry = jointVectorEntry(i);
        // Modules outside the joint vector have no velocity in the state and get 0.
        float w = entry >= 0 ? state.jointVelocities[entry] : 0.0f;
        if (!std::isfinite(w))
            w = 0.0f;
        // The absolute value keeps the lower bound of the clamp below the upper one, which
        // std::clamp requires.
        const float limit = std::fabs(j.velocityMax.load());
        // The override scales the value after limiting: a request of 45 with a limit of 30 and an
        // override of 50 percent gives 15.
        w = std::clamp(w, -limit, limit) * state.overridePercent / 100.0f;
        j.velocityCommand = w;
        // Saturates at the 16-bit range instead of wrapping round, which would reverse the
        // direction. The high byte goes first.
        const std::int16_t v = toInt16(std::trunc(static_cast<double>(j.gearScale.load()) * w));
        data[0] = 0x25;
        data[1] = static_cast<unsigned char>((static_cast<std::uint16_t>(v) >> 8) & 0xFF);
        data[2] = static_cast<unsigned char>(static_cast<std::uint16_t>(v) & 0xFF);
        data[3] = counter;
        can.WriteMessage(id, 4, data);
        return true;
    }
    // Both modes send the same frame, with bytes 1 and 2 left at zero.
    case Hardware::Torque:
    case Hardware::ZeroTorque:
        data[0] = 0x16;
        data[3] = counter;
        can.WriteMessage(id, 4, data);
        return true;
    default:
        return false;
    }
}

// Only joint vector modules count. The log line is written on a change, not on each check.
void HardwareProtocolZELCANV2::updateReferenced(int n)
{
    bool referenced = true;
    for (int i = 0; i < n; ++i) {
        if (jointVectorEntry(i) >= 0 && !joints[i].referenced.load())
            referenced = false;
    }
    if (referenced != allReferenced.load()) {
        allReferenced = referenced;
        LogSingleton::instance().add(referenced ? "ZELVCAN2 protocol: robot is referenced now"
                                                : "ZELVCAN2 protocol: robot is NOT referenced");
    }
}

// Takes over the latest reply of each module, converts motor values to joint positions and counts
// the cycles in which nobody answered. A module replies on its own id plus one.
void HardwareProtocolZELCANV2::readReplies()
{
    const int n = moduleCount();
    // Tells a silent module from a dead bus: without a reply, the error is put down to the module
    // only if the interface is fine.
    const bool busOk = can.GetState() == "ok";
    bool anyAnswer = false;
    float motor[maxModules] = {};
    for (int i = 0; i < n; ++i) {
        jointData& j = joints[i];
        unsigned char data[8] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
        int length = 0;
        const int age = can.GetLastMessage(j.canId.load() + 1, &length, data);
        if (age < replyMaxAge && length > 0) {
            const int code = data[0];
            j.errorCode = code;
            std::string shortCode;
            DecodeErrorCode(code, &shortCode);
            j.stateText = shortCode;
            // Reverses the set-point formula of sendJointFrame: with a zero of 1000 and a scale of
            // 50.5, a count of 1517 gives 517 / 50.5, about 10.24.
            const float scale = j.gearScale.load();
            // A record without a gear scale (a DIO module) carries no position.
            if (scale != 0.0f)
                lastMotorValue_[i] = static_cast<float>(
                    (static_cast<double>(bigEndian32(data + 1)) - static_cast<double>(j.gearZero.load())) / scale);
            j.current = j.currentZero.load() + j.currentScale.load() * static_cast<float>(bigEndian16(data + 5));
            j.velocity = 0.0f;
            // Any error bit in the reply, not only the motor bit, makes the motor count as not
            // enabled.
            j.motorEnabled = code == 0 ? 1 : 0;
            j.digitalInputs = data[7];
            // The top bit of the input byte is the module's referenced flag. It also remains in
            // digitalInputs, stored just before.
            if (data[7] & 0x80) {
                j.referencing = false;
                j.referenced = true;
            } else {
                j.referenced = false;
            }
            anyAnswer = true;
        } else {
            j.errorCode = busOk ? ErrModuleDead : ErrBusDead;
            j.motorEnabled = 0;
        }
        // A silent module contributes its last known value, so the conversion of coupled joints
        // does not see a jump to zero.
        motor[i] = lastMotorValue_[i];
    }

    float positions[maxModules] = {};
    // Copied first because adaptJointVector writes only joint vector records; tool and platform
    // modules keep their motor value as position.
    std::copy(motor, motor + n, positions);
    adaptJointVector(n, motor, positions, &RobotKinematic::AdaptMotorsToJoints);
    for (int i = 0; i < n; ++i)
        joints[i].position = positions[i];

    // One answering module is enough to restart the count that GetConnectionStatus checks.
    if (anyAnswer)
        noAnswerCount = 0;
    else
        noAnswerCount = noAnswerCount.load() + 1;
}

// Reads the message on each module's id plus three. Its age is not looked at, and -1 stands for a
// message that does not start with 0x12.
void HardwareProtocolZELCANV2::readTemperatures()
{
    const int n = std::max(0, jointModuleCount());
    for (int i = 0; i < n; ++i) {
        jointData& j = joints[i];
        unsigned char data[8] = {};
        int length = 0;
        can.GetLastMessage(j.canId.load() + 3, &length, data);
        if (data[0] == 0x12)
            j.temperature = j.tempZero.load() + j.tempScale.load() * static_cast<float>(bigEndian16(data + 6));
        else
            j.temperature = -1.0f;
    }
}

// If there is no recent message, the last supply values and emergency stop state stay in force.
void HardwareProtocolZELCANV2::readSupply()
{
    unsigned char data[8] = {};
    int length = 0;
    const int age = can.GetLastMessage(supplyId, &length, data);
    if (age >= replyMaxAge || length == 0)
        return;
    // The wire counts in steps of 10 mV: 2400 gives 24000.
    supplyVoltageMv = 10 * bigEndian16(data + 2);
    // The current is sent with an offset of 3300, so that negative values fit an unsigned field:
    // 3500 gives 200.
    supplyCurrentMa = bigEndian16(data + 4) - 3300;
    // Two separate flags become a number from 0 to 3. GetError reports an emergency stop for
    // anything but 3, that is, unless both are set.
    emergencyStopState = ((data[6] & 0x80) ? 1 : 0) + ((data[7] & 0x80) ? 2 : 0);
}

// Shuts the system down only after two messages in order: 0x0C opens a window, and 0x29 must
// follow while it is open. A 0x29 without a preceding 0x0C is only logged.
void HardwareProtocolZELCANV2::ReadShutdownMessage()
{
    // Counted down before the message is read, so with a window of 3 the second stage is accepted
    // in the next two calls.
    if (shutdownWindow_ > 0)
        --shutdownWindow_;
    unsigned char data[8] = {};
    int length = 0;
    const int age = can.GetLastMessage(shutdownId, &length, data);
    if (age > shutdownMaxAge || length == 0 || data[0] != 0x01 || data[2] != 0x71)
        return;
    LogSingleton& log = LogSingleton::instance();
    if (data[1] == 0x0C) {
        shutdownStage = 13;
        shutdownWindow_ = shutdownWindowCycles;
        log.add("ProtocolZELCANV2: Shutdown request stage 1 ", age);
    } else if (data[1] == 0x29 && shutdownWindow_ > 0 && shutdownStage.load() == 13) {
        shutdownStage = 0;
        log.add("ProtocolZELCANV2: Shutdown request stage 2 final", age);
        PowerOff::ShutdownSystem(true);
    } else {
        log.add("ProtocolZELCANV2: Shutdown request - error in sequence");
    }
}

// Copies the measured positions into the state. The counts are limited to the array sizes, and
// entries without a module keep what the caller had in them.
void HardwareProtocolZELCANV2::GetJoints(DataTypes::RobotState* state)
{
    if (state == nullptr)
        return;
    const int r = std::min(nrOfRobotJoints.load(), static_cast<int>(maxRobotJoints));
    for (int i = 0; i < r && i < maxModules; ++i)
        state->jointPositions[i] = joints[i].position.load();
    const int e = std::min(nrOfExternalJoints.load(), static_cast<int>(maxExternalJoints));
    const int externalStart = ExternalStart();
    for (int k = 0; k < e && externalStart + k < maxModules; ++k) {
        const jointData& j = joints[externalStart + k];
        // External joints start at entry 6 however many robot joints there are. One in velocity
        // mode is reported as 0, not with its position.
        state->jointPositions[6 + k] = j.jointMode.load() == Hardware::Velocity ? 0.0f : j.position.load();
    }
    const int t = std::min(nrOfToolJoints.load(), static_cast<int>(maxToolJoints));
    for (int k = 0; k < t && ToolStart() + k < maxModules; ++k)
        state->gripperPositions[k] = joints[ToolStart() + k].position.load();
    const int p = std::min(nrOfPlatformJoints.load(), static_cast<int>(maxPlatformJoints));
    for (int k = 0; k < p && PlatformStart() + k < maxModules; ++k)
        state->platformPositions[k] = joints[PlatformStart() + k].position.load();
}

void HardwareProtocolZELCANV2::sendLed(int code)
{
    unsigned char data[8] = {0x01, 0x30, 0x00, 0, 0, 0, 0x00, 0x00};
    // The bus dead bit is left out of the choice. The second pattern needs the motor bit alone;
    // together with any other error the third one is sent.
    const int others = code & ~ErrBusDead;
    if (others == 0) {
        data[3] = 0;
        data[4] = 150;
        data[5] = 0;
    } else if (others == ErrMotorNotEnabled) {
        data[3] = 220;
        data[4] = 95;
        data[5] = 0;
    } else {
        data[3] = 150;
        data[4] = 0;
        data[5] = 0;
    }
    can.WriteMessage(ledId, 8, data);
}

// Combines module errors, emergency stop and supply into one status. An error shows only from the
// third bad call in a row; until then the status reads "no error" and statusOk stays true. It need
// not be the same error each time.
void HardwareProtocolZELCANV2::GetError(std::string& status, std::string& shortCode)
{
    LogSingleton& log = LogSingleton::instance();
    std::lock_guard<std::mutex> lock(statusMutex_);
    statusOk = false;
    std::string text;
    int code = 0;
    if (!can.IsConnected()) {
        text = "not connected";
        shortCode = "NotConnected";
    } else {
        const int n = moduleCount();
        const long long now = monotonicSeconds();
        for (int i = 0; i < n; ++i) {
            const int c = joints[i].errorCode.load();
            code |= c;
            if (c & ErrLowSupply) {
                const long long last = static_cast<long long>(joints[i].lowSupplyLogTime.load());
                // Limits the log to one line per module in about ten seconds; 0 means that none
                // has been written yet.
                if (last == 0 || now - last > 10) {
                    joints[i].lowSupplyLogTime = static_cast<std::time_t>(now);
                    log.addFormat("ProtocolZELCANV2: low supply in module %d", i + 1);
                }
            }
        }
        if (emergencyStopState.load() != 3)
            code |= ErrEmergencyStop;
        const int minimum = supplyVoltageMin.load();
        // A minimum below 2 switches this check off.
        if (minimum >= 2 && minimum > supplyVoltageMv.load()) {
            code |= ErrLowSupply;
            if (!supplyLowLogged_ || now - supplyLowLogTime_ > 10) {
                supplyLowLogged_ = true;
                supplyLowLogTime_ = now;
                log.add("ProtocolZELCANV2: low supply due to supply voltage: ", supplyVoltageMv.load());
            }
        }
        text = DecodeErrorCode(code, &shortCode);
        if (text == "no error")
            errorRepeatCount_ = 0;
        else
            errorRepeatCount_ = std::min(errorRepeatCount_ + 1, 5);
        if (text == "no error" || errorRepeatCount_ < 3) {
            text = "no error";
            shortCode = "NoError";
            statusOk = true;
        }
    }
    status = "Status: " + text;
    // The log line and the LED frame go out only when the text changes, so a lasting error does
    // not add traffic in each call.
    if (status != lastStatus_) {
        log.add("CAN " + status, errorRepeatCount_);
        sendLed(code);
        lastStatus_ = status;
    }
}

void HardwareProtocolZELCANV2::GetError(std::string* perModule)
{
    if (perModule == nullptr)
        return;
    // The caller's array needs room for all modules, not just the joints.
    const int n = moduleCount();
    for (int i = 0; i < n; ++i)
        perModule[i] = joints[i].stateText.get();
}

void HardwareProtocolZELCANV2::GetErrorHexCode(int* perModule)
{
    if (perModule == nullptr)
        return;
    const int n = moduleCount();
    for (int i = 0; i < n; ++i)
        perModule[i] = joints[i].errorCode.load();
}

void HardwareProtocolZELCANV2::GetCurrentValues(int* perJoint)
{
    if (perJoint == nullptr)
        return;
    const int n = std::max(0, jointModuleCount());
    for (int i = 0; i < n; ++i) {
        const float c = joints[i].current.load();
        // The clamp keeps the value inside the range of int before the cast, and a value that is
        // not finite becomes 0.
        perJoint[i] = std::isfinite(c) ? static_cast<int>(std::clamp(c, -2.0e9f, 2.0e9f)) : 0;
    }
}

void HardwareProtocolZELCANV2::GetTempValues(float* perJoint)
{
    if (perJoint == nullptr)
        return;
    const int n = std::max(0, jointModuleCount());
    for (int i = 0; i < n; ++i)
        perJoint[i] = joints[i].temperature.load();
}

// Fills perJoint without gaps: if record 2 is not in the joint vector, record 3 lands in
// perJoint[2]. Either pointer may be null. With no joint vector module at all, all is set to 1.
void HardwareProtocolZELCANV2::GetReferenceStatus(bool* perJoint, int* all)
{
    bool every = true;
    int k = 0;
    const int n = moduleCount();
    for (int i = 0; i < n; ++i) {
        if (jointVectorEntry(i) < 0)
            continue;
        const bool referenced = joints[i].referenced.load();
        if (perJoint != nullptr)
            perJoint[k] = referenced;
        ++k;
        every = every && referenced;
    }
    if (all != nullptr)
        *all = every ? 1 : 0;
}

// True only if all modules, DIO modules included, last replied without an error. A joint module in
// zero torque mode makes the answer false as well.
bool HardwareProtocolZELCANV2::GetMotorEnabled()
{
    if (nrOfRobotJoints.load() == 0)
        return false;
    const int n = moduleCount();
    for (int i = 0; i < n; ++i) {
        if (joints[i].motorEnabled.load() != 1)
            return false;
        if (joints[i].moduleType.load() == jointData::moduleJoint && joints[i].jointMode.load() == Hardware::ZeroTorque)
            return false;
    }
    return true;
}

// Only records the wish; the bit goes out with the module's next position or DIO frame. Calls
// while disconnected are ignored and not made up for later.
void HardwareProtocolZELCANV2::SetIO(int module, int channel, bool on)
{
    if (!can.IsConnected() || channel < 0 || channel > 7 || module < 0 || module >= maxModules)
        return;
    if (on)
        moduleOutputs_[module] |= (1 << channel);
    else
        moduleOutputs_[module] &= ~(1 << channel);
}

// Addresses a DIO module by its own number, starting at 0, and accepts channels 0 to 6, one fewer
// than SetIO.
void HardwareProtocolZELCANV2::SetRailIO(int dioModule, int channel, bool on)
{
    if (!can.IsConnected() || channel < 0 || channel > 6 || dioModule < 0 || dioModule >= maxDIOModules)
        return;
    if (on)
        railOutputs_[dioModule] |= (1 << channel);
    else
        railOutputs_[dioModule] &= ~(1 << channel);
}

void HardwareProtocolZELCANV2::GetDigitalIO(int module, int* value)
{
    // On a refused request the caller's value stays unchanged, so it should be set beforehand.
    if (value == nullptr || nrOfRobotJoints.load() < 1 || module < 0 || module >= maxModules)
        return;
    *value = static_cast<int>(joints[module].digitalInputs.load() & 0xFFFFFFFFu);
}

// Writes seven inputs per DIO module in blocks of ten from index 20: channel 3 of the second
// module goes to 20 + 10 + 3 = 33. The caller's array must reach that far; the indices between the
// blocks are not touched.
void HardwareProtocolZELCANV2::GetDigitalIORail(bool* inputs)
{
    if (inputs == nullptr)
        return;
    const int d = std::min(nrOfDIOModules.load(), static_cast<int>(maxDIOModules));
    const int start = DIOStart();
    for (int k = 0; k < d && start + k < maxModules; ++k) {
        const std::uint64_t w = joints[start + k].digitalInputs.load();
        for (int b = 0; b <= 6; ++b)
            inputs[20 + 10 * k + b] = (w >> b) & 1u;
    }
}
