/*
 * Translates PLC inputs into robot operations and paces the referencing of the joints. The channel
 * lookup and the decision hold no state: the caller passes in the robot's situation and carries
 * out the returned action bits itself. The reference sequence moves at most one step per call,
 * keeping its last step time in the object and its index in the caller's atomic.
 */
#include "core/PLCInterface.h"
#include "foundation/ControllerSettings.h"

namespace PLCInterface {

int InputChannel(const PLCInterfaceConfig& config, Input input)
{
    switch (input) {
    case Input::Enable:
        return config.EnableNumber;
    case Input::Play:
        return config.PlayNumber;
    case Input::Pause:
        return config.PauseNumber;
    case Input::RequestReference:
        return config.RequestReferenceNumber;
    case Input::Shutdown:
        return config.ShutdownNumber;
    case Input::AltStart:
        return config.AltStartNumber;
    case Input::AltStop:
        return config.AltStopNumber;
    }
    return -1;
}

Decision Decide(Input input, const Situation& s)
{
    const unsigned stopIfRunning = s.running ? Stop : 0u;
    switch (input) {
    case Input::Enable:
        if (!s.motorsEnabled) {
            return {ErrorState | Reset | Enable, "PLCInterface: Enable", "PLC: Enable"};
        }
        return {ErrorState | Reset, "PLCInterface: Reset", "PLC: Reset"};
    case Input::Play:
        if (s.running) {
            return {Stop, "PLCInterface: Stop", "PLC: Stop"};
        }
        return {Start, "PLCInterface: Play", "PLC: Play"};
    case Input::Pause:
        // One input toggles: paused continues, running pauses, stopped does nothing.
        if (s.runState == 0) {
            return {Start, "PLCInterface: Continue", "PLC: Continue"};
        }
        if (s.runState == 2) {
            return {Pause, "PLCInterface: Pause", "PLC: Pause"};
        }
        return {};
    case Input::RequestReference:
        return {stopIfRunning | StartReference, "PLCInterface: Starting Reference All Joints", "PLC: RefAll"};
    case Input::Shutdown:
        return {stopIfRunning | Shutdown, "PLCInterface: Shutting down the system", "PLC: Shutdown"};
    // Each rising edge advances one stage: enable the motors, then reference, then start the
    // program.
    case Input::AltStart:
        if (!s.motorsEnabled) {
            return {Reset | Enable, "PLCInterface: AltStart - Reset/Enable", "PLC: Reset/Enable"};
        }
        if (s.referencingSatisfied) {
            if (s.running) {
                return {};
            }
            return {Start, "PLCInterface: AltStart - StartProgram", "PLC: Start"};
        }
        if (!s.sequenceRunning) {
            return {stopIfRunning | StartReference, "PLCInterface: AltStart - RefAll", "PLC: RefAll"};
        }
        return {0u, "PLCInterface: RefAll already running", "RefAll already running"};
    // Repeated edges step down: running is paused, paused is stopped, stopped is reset.
    case Input::AltStop:
        if (s.runState == 2) {
            return {Pause, "PLCInterface: AltStop - Pause", "PLC: Pause"};
        }
        if (s.runState == 0) {
            return {Stop, nullptr, "PLC: Stop"};
        }
        return {Reset, nullptr, "PLC: Reset"};
    }
    return {};
}

int ReferenceSequence::Advance(const PLCInterfaceConfig& config, std::int64_t periodStartUs,
                               std::atomic<int>& indexStore, bool* finished)
{
    *finished = false;
    int index = indexStore.load();
    if (index < 0 || index >= steps) {
        index = 0;
    }
    // Whole seconds of each time, as the delays are whole seconds.
    const std::int64_t elapsed = periodStartUs / 1000000 - lastStepUs_ / 1000000;
    if (config.RefDelay[index] > elapsed) {
        return -1;
    }
    const int joint = config.JointToRef[index];
    // An empty step leaves the time alone, so the next delay still counts from the last real
    // joint.
    if (joint >= 0) {
        lastStepUs_ = periodStartUs;
    }
    ++index;
    if (index >= steps) {
        index = 0;
        *finished = true;
    }
    indexStore.store(index);
    // -1 here means an empty step; it can come together with *finished set.
    return joint;
}

} // namespace PLCInterface
