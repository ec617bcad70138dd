// Digital outputs, the brake, the PLC interface's outputs, inputs and reference sequence, and the PLC triggers.
#include "core/RobotMaster.h"

#include <system_error>

#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"

// ---- outputs and brake ----

void RobotMaster::SetBrake(bool on)
{
    const int channel = brakeOutput.load();
    if (channel < 0 || channel >= maxIOs) {
        return;
    }
    if (on) {
        OperationsClock().SleepFor(std::chrono::milliseconds(brakeDelayMs));
    }
    SetManualDOut(channel, on);
}

void RobotMaster::DOutResetOnReset()
{
    ApplyOutputTable(outputsOnReset, true, [this](int i, bool on) { SetManualDOut(i, on); });
}

bool RobotMaster::IsMoving() const
{
    if (ipo.GetRunState() == IPO::RunStateRunning || directIpo.GetRunState() == IPO::RunStateRunning) {
        return true;
    }
    float values[jointCount];
    for (int j = 0; j < jointCount; ++j) {
        values[j] = jogValues[j].load();
    }
    return IsJogRequested(values);
}

// ---- PLC interface ----

void RobotMaster::StartPLCReferenceSequence()
{
    plcReferenceStep.store(0);
    flagPLCReferenceRunning.store(true);
}

void RobotMaster::PLCReferenceSequenceStep()
{
    const PLCInterfaceConfig config = LogSingleton::instance().get_plcInterfaceConfig();
    bool finished = false;
    const int joint = plcReferenceSequence.Advance(config, workStartUs, plcReferenceStep, &finished);
    if (joint >= 0) {
        LogSingleton::instance().add("Referencing joint", joint);
        ReferenceJoints(joint);
    }
    if (finished) {
        flagPLCReferenceRunning.store(false);
    }
}

void RobotMaster::PLCInterfaceOutputs()
{
    const PLCInterfaceConfig config = LogSingleton::instance().get_plcInterfaceConfig();
    if (!config.Active) {
        return;
    }
    const std::string& hw = commandedState.hardwareState;
    const bool noFault = hw == "NoError" || hw == "operation_enabled" || hw == "Homing";
    const bool running = ipo.flagRunning.load();
    const auto set = [&](int channel, bool on) {
        if (PLCInterface::IsChannel(channel)) {
            commandedState.digitalOutputs[channel] = on;
        }
    };
    set(config.NoFaultNumber, noFault);
    set(config.FaultNumber, !noFault);
    set(config.ProgramRunningNumber, running);
    set(config.ProgramNotRunningNumber, noFault && !running);
    set(config.RobotIsReferenced, protocol->allReferenced.load());
}

void RobotMaster::PLCInterfaceInputs()
{
    using namespace PLCInterface;
    LogSingleton& log = LogSingleton::instance();
    const PLCInterfaceConfig config = log.get_plcInterfaceConfig();
    if (!config.Active) {
        return;
    }
    for (int k = 0; k < inputCount; ++k) {
        const Input input = static_cast<Input>(k);
        const int channel = InputChannel(config, input);
        if (!IsChannel(channel) || !plcInputEdges.Rising(input, commandedState.digitalInputs[channel])) {
            continue;
        }
        // Taken anew for each input: an earlier one in this period may have changed the robot.
        Situation s;
        s.running = ipo.flagRunning.load();
        s.runState = ipo.GetRunState();
        s.motorsEnabled = protocol->GetMotorEnabled();
        s.referencingSatisfied = !protocol->referencingMandatory.load() || protocol->allReferenced.load();
        s.sequenceRunning = flagPLCReferenceRunning.load();
        const Decision d = Decide(input, s);
        if (d.logLine != nullptr) {
            log.add(d.logLine);
        }
        if (d.serverText != nullptr) {
            log.ServerSetMessage(d.serverText);
        }
        if (d.actions & PLCInterface::ErrorState) {
            ipo.ErrorState(IPO::StopPLC, false);
            ResetVelocities();
        }
        if (d.actions & PLCInterface::Stop) {
            StopProgram(IPO::StopPLC);
        }
        if (d.actions & PLCInterface::Pause) {
            PauseProgram(IPO::StopPLC);
        }
        if (d.actions & PLCInterface::Reset) {
            Reset();
        }
        if (d.actions & PLCInterface::Enable) {
            EnableMotors(true);
        }
        if (d.actions & PLCInterface::Start) {
            StartProgram();
        }
        if (d.actions & PLCInterface::StartReference) {
            StartPLCReferenceSequence();
        }
        if (d.actions & PLCInterface::Shutdown) {
            if (shutdownSystem) {
                shutdownSystem(true);
            } else {
                log.add("PLCInterface: no system shutdown installed");
            }
        }
    }
}
