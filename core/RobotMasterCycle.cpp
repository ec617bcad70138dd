// The control cycle: period timing, the steps of one period, motion source selection, statistics and publication.
#include "core/RobotMaster.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/KinematicGuard.h"
#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "programs/MemoryPosition.h"

namespace {

bool IsOneOf(const std::string& text, std::initializer_list<const char*> texts)
{
    for (const char* t : texts) {
        if (text == t) {
            return true;
        }
    }
    return false;
}

} // namespace

void threadRobotLoop(void* controller)
{
    static_cast<RobotMaster*>(controller)->ThreadRobotLoop();
}

void RobotMaster::StartMainLoop()
{
    if (cycleThread.joinable()) {
        return;
    }
    flagStop.store(false);
    cycleThread = std::thread(threadRobotLoop, this);
}

void RobotMaster::StopMainLoop()
{
    flagStop.store(true);
    if (cycleThread.joinable() && std::this_thread::get_id() != cycleThread.get_id()) {
        cycleThread.join();
    }
}

std::int64_t RobotMaster::NowUs() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(clock->MonotonicNow().time_since_epoch()).count();
}

void RobotMaster::ThreadRobotLoop()
{
    LogSingleton& log = LogSingleton::instance();
    const std::thread::id self = std::this_thread::get_id();
    cycleThreadId.store(self);
    for (IPO* interpreter : {&ipo, &logicIpo, &directIpo}) {
        interpreter->cycleThread.store(self);
    }
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    log.add("RobotMainLoop is executing at priority", param.sched_priority);

    lastTopUs = NowUs();
    workStartUs = lastTopUs;
    windowStartUs = lastTopUs;
    while (!flagStop.load()) {
        try {
            RunPeriod();
        } catch (const std::exception& e) {
            log.addFormat("ROBOTMASTER LOOP EXCEPTION: %s", e.what());
        } catch (...) {
            log.add("ROBOTMASTER LOOP EXCEPTION: unknown");
        }
    }
    std::printf("RobotMainLoop stopped\n");
    std::fflush(stdout);
}

void RobotMaster::WaitForDeadline()
{
    const std::int64_t top = NowUs();
    const std::int64_t period = top - lastTopUs;
    if (period > maxCycleTimeUs.load()) {
        maxCycleTimeUs.store(static_cast<int>(std::min<std::int64_t>(period, 2000000000)));
    }
    workingTimeUs += static_cast<float>(top - workStartUs);
    lastTopUs = top;

    const std::int64_t cycle = static_cast<std::int64_t>(std::max(cycleTimeMS, 1)) * 1000;
    const std::int64_t deadline = top + (cycle - top % cycle);
    if (!preciseTiming && top < deadline - pollWindowUs) {
        clock->SleepUntil(Clock::MonotonicTime(std::chrono::microseconds(deadline - pollWindowUs)));
    }
    std::int64_t now = NowUs();
    while (now < deadline) {
        now = NowUs();
    }
    const std::int64_t late = now - deadline;
    if (late > maxLatenessUs.load()) {
        maxLatenessUs.store(static_cast<int>(std::min<std::int64_t>(late, 2000000000)));
    }
    workStartUs = now;
    if (periodProbe) {
        periodProbe(true, late);
    }
}

void RobotMaster::RunPeriod()
{
    LogSingleton& log = LogSingleton::instance();
    if (log.get_opMode() != opModeNormal) {
        clock->SleepFor(std::chrono::milliseconds(idleSleepMs));
        return;
    }
    WaitForDeadline();
    // An operation changing the commanded state holds this lock; the period then skips its work.
    std::unique_lock<std::mutex> work(cycleWorkMutex, std::try_to_lock);
    if (work.owns_lock() && !flagHardwareBusy.load()) {
        try {
            RunPeriodSteps();
        } catch (const std::exception& e) {
            log.addFormat("ROBOTMASTER LOOP EXCEPTION: %s", e.what());
            std::printf("Error in Main Loop: %s\n", e.what());
        } catch (int code) {
            log.addFormat("ROBOTMASTER LOOP EXCEPTION: code %d", code);
            std::printf("Error in Main Loop: code %d\n", code);
        } catch (const char* text) {
            log.addFormat("ROBOTMASTER LOOP EXCEPTION: %s", text != nullptr ? text : "");
            std::printf("Error in Main Loop: %s\n", text != nullptr ? text : "");
        }
    }
    if (work.owns_lock()) {
        Statistics();
        Publish();
    }
    if (periodProbe) {
        periodProbe(false, 0);
    }
    periodCount.fetch_add(1);
}

bool RobotMaster::HardwareFit() const
{
    return commandedState.hardwareState == "NoError" || commandedState.hardwareState == "operation_enabled";
}

void RobotMaster::RunPeriodSteps()
{
    LogSingleton& log = LogSingleton::instance();
    DataTypes::RobotState& s = commandedState;
    ApplyOperatorWrites();

    // 5, 6, 7
    protocol->SendSync();
    const float override = overridePercent.load();
    s.overridePercent = override;
    int mode = 0;
    if (operationModesActive) {
        ApplyOperationModes();
        mode = operationMode;
    }

    // 8
    if (flagPLCReferenceRunning.load()) {
        PLCReferenceSequenceStep();
    }

    // 9: the first period compares with the first real reading, not with the record's "n/a". That
    // reading stands for the period's step 24: every reading counts towards the protocol's error
    // debounce, so a second one would let a fresh connection's unanswered first frames show as dead.
    if (firstHardwareReading) {
        s.hardwareState = protocol->GetErrorShort();
        lastHardwareText = s.hardwareState;
    }
    if (s.hardwareState != lastHardwareText &&
        !IsOneOf(s.hardwareState, {"NoError", "_MNE", "operation_enabled", "Homing", "switched_on"})) {
        DOutResetOnError(true);
        log.addFormat("RobotMaster: Resetting DOuts on error (main loop), error state: %s", s.hardwareState.c_str());
    }
    lastHardwareText = s.hardwareState;

    // 10
    if (flagStateMachineActive.load()) {
        stateMachine.ProcessFSM(s);
    }

    // 11
    const bool fault = !HardwareFit();
    if (!debugMode && fault) {
        if (ipo.GetRunState() == IPO::RunStateRunning) {
            ipo.ErrorState(IPO::StopHardwareError, true);
            ResetVelocities();
        }
        if (directIpo.GetRunState() == IPO::RunStateRunning) {
            directIpo.Stop(IPO::StopHardwareError, "");
        }
    }

    // 12
    bool cartesianAllowed = true;
    if (protocol->GetConnectionStatus()) {
        cartesianAllowed = !(protocol->referencingMandatory.load() && !protocol->allReferenced.load());
    }

    // 13 to 15
    if (!debugMode && fault) {
        if (directIpo.IsProgramLoaded()) {
            directIpo.DeleteAll();
        }
        ResetVelocities();
        const KinematicGuard::Outcome o = KinematicGuard::Run([&] { kinematic->SetJoints(s.jointPositions, false); });
        if (o.kind == KinematicGuard::Outcome::Code) {
            s.kinematicState = o.code;
        } else if (o.kind == KinematicGuard::Outcome::Exception) {
            log.addFormat("Error during standstill: %s", o.text.c_str());
            s.kinematicState = -1;
        } else {
            s.kinematicState = 0;
        }
    } else if (mode != 2) {
        SelectMotionSource(cartesianAllowed);
    }

    // 16: the logic program never moves the robot, only outputs and signals come back.
    if (logicIpo.GetRunState() == IPO::RunStateRunning) {
        logicState = s;
        logicIpo.GetNextPosition(cycleTimeMS, override, &logicState);
        std::copy(logicState.digitalOutputs, logicState.digitalOutputs + maxIOs, s.digitalOutputs);
        std::copy(logicState.globalSignals, logicState.globalSignals + DataTypes::RobotState::maxSignals,
                  s.globalSignals);
    }

    // 17
    kinematic->tool.Update();
    s.gripperSetpoints[0] = kinematic->tool.GetJoint();

    // 18 to 22
    PLCInterfaceOutputs();
    DigitalGripperOutputs();
    ExchangeOutputs();
    PLCInterfaceInputs();
    EvaluatePLCTriggers();

    // 23
    kinematic->GetJoints(s.jointSetpoints);
    // 24, 25
    HardwareStatusIntoState();
    protocol->SetJoints(s);
    protocol->GetJoints(&s);
    // 26
    kinematic->GetPosition(&s);
    s.pose.MatrixToABC(&s.angleA, &s.angleB, &s.angleC);
    // 27 to 29
    ProgramFieldsIntoState();
    if (jogRampJointReset.exchange(false)) {
        jogRampJoint.Reset();
    }
    if (jogRampCartReset.exchange(false)) {
        jogRampCart.Reset();
    }
    CheckJogValues();
    TrackRunState();
}

void RobotMaster::ApplyOperationModes()
{
    LogSingleton& log = LogSingleton::instance();
    const DataTypes::RobotState& s = commandedState;
    int next = 2;
    if (dInOpModeAuto >= 0 && dInOpModeAuto < maxIOs && s.digitalInputs[dInOpModeAuto]) {
        next = 0;
    } else if (dInEnableMotionInManualMode >= 0 && dInEnableMotionInManualMode < maxIOs &&
               s.digitalInputs[dInEnableMotionInManualMode]) {
        next = 1;
    }
    if (next == operationMode.load()) {
        return;
    }
    if (next == 0) {
        log.add("Operation mode changed to not limited");
        ipo.VelocityLimitDisable();
        directIpo.VelocityLimitDisable();
    } else if (next == 1) {
        log.addFormat("Operation mode changed to velocity limited (%.1f mm/s)", static_cast<double>(manualMaxVelMMPerSec));
        ipo.SetVelocityLimit(manualMaxVelMMPerSec);
        directIpo.SetVelocityLimit(manualMaxVelMMPerSec);
    } else {
        log.add("Operation mode changed to no motion");
    }
    operationMode = next;
    if (flagPLCReferenceRunning.load() || protocol->IsReferencing()) {
        log.add("Resetting since operation mode changed while referencing is in progress");
        Reset();
    }
}

void RobotMaster::RefuseJog(const char* text)
{
    float values[jointCount];
    for (int j = 0; j < jointCount; ++j) {
        values[j] = jogValues[j].load();
    }
    if (IsJogRequested(values) && !flagJogRefused) {
        flagJogRefused = true;
        LogSingleton::instance().DisplayAndServerSetMessage(text);
    }
}

void RobotMaster::SelectMotionSource(bool cartesianAllowed)
{
    const bool running = ipo.GetRunState() == IPO::RunStateRunning;
    const bool hasCommand = ipo.currentCommand.load() >= 0;
    if (hasCommand || running) {
        if (directIpo.IsProgramLoaded()) {
            directIpo.DeleteAll();
        }
        if (running) {
            RefuseJog("Cannot jog while program is running");
            InterpreterStep(ipo);
        } else {
            RefuseJog("Cannot jog while program is paused");
        }
        return;
    }
    if (directIpo.GetRunState() == IPO::RunStateRunning) {
        RefuseJog("Cannot jog while moving to position");
        InterpreterStep(directIpo);
        return;
    }
    flagJogRefused = false;
    switch (motionType.load()) {
    case MotionTypeJoint:
        JogJoint();
        break;
    case MotionTypeCartBase:
        if (cartesianAllowed) {
            JogCartesian(false);
        }
        break;
    case MotionTypeCartTool:
        if (cartesianAllowed) {
            JogCartesian(true);
        }
        break;
    default:
        break;
    }
}

void RobotMaster::InterpreterStep(IPO& interpreter)
{
    LogSingleton& log = LogSingleton::instance();
    DataTypes::RobotState& s = commandedState;
    s.gripperSetpoints[0] = -1.0f;
    // The path of a Cartesian first statement starts from where the set-points are.
    KinematicGuard::Outcome o = KinematicGuard::Run([&] {
        kinematic->SetJoints(s.jointSetpoints, false);
        kinematic->GetPosition(&s);
    });
    bool cartesian = false;
    if (o.ok()) {
        cartesian = interpreter.GetNextPosition(cycleTimeMS, overridePercent.load(), &s);
        o = KinematicGuard::Run([&] {
            if (cartesian) {
                kinematic->SetPosition(s.pose, s.jointSetpoints);
            } else {
                kinematic->SetJoints(s.jointSetpoints, true);
            }
        });
    }
    if (o.kind == KinematicGuard::Outcome::Code) {
        s.kinematicState = o.code;
        ResetVelocities();
        interpreter.Stop(IPO::StopKinematicError, std::string("Kinematic error: ") + TranslateKinError(o.code));
        return;
    }
    if (o.kind == KinematicGuard::Outcome::Exception) {
        log.addFormat("Error during IPO motion: %s", o.text.c_str());
        s.kinematicState = -1;
        ResetVelocities();
        interpreter.Stop(IPO::StopKinematicError, "Kinematic error: " + o.text);
        return;
    }
    if (s.gripperSetpoints[0] >= 0.0f) {
        kinematic->tool.SetTargetValue(s.gripperSetpoints[0]);
    }
    s.kinematicState = 0;
}

void RobotMaster::DigitalGripperOutputs()
{
    const Tool& tool = kinematic->tool;
    if (tool.interface != "digital") {
        return;
    }
    // Channels come from the tool file: a negative one must not index the outputs.
    if (tool.channelEnable < 0 || tool.channelEnable >= maxIOs || tool.channelOpenClose < 0 ||
        tool.channelOpenClose >= maxIOs) {
        return;
    }
    commandedState.digitalOutputs[tool.channelEnable] = true;
    commandedState.digitalOutputs[tool.channelOpenClose] = commandedState.gripperSetpoints[0] > 50.0f;
}

void RobotMaster::ExchangeOutputs()
{
    const bool* out = commandedState.digitalOutputs;
    for (int n = 0; n < 10; ++n) {
        protocol->SetIO(0, n, out[n]);
    }
    // No module has channels 10 to 19; the protocol drops them.
    for (int n = 10; n < 20; ++n) {
        protocol->SetIO(3, n, out[n]);
    }
    for (int n = 20; n < 50; ++n) {
        protocol->SetRailIO((n - 20) / 10, n % 10, out[n]);
    }
    bool inputs[maxIOs];
    std::copy(commandedState.digitalInputs, commandedState.digitalInputs + maxIOs, inputs);
    protocol->GetDigitalIORail(inputs);
    std::copy(inputs + 20, inputs + maxIOs, commandedState.digitalInputs + 20);
}

void RobotMaster::HardwareStatusIntoState()
{
    DataTypes::RobotState& s = commandedState;
    if (firstHardwareReading) {
        firstHardwareReading = false;
    } else {
        s.hardwareState = protocol->GetErrorShort();
    }
    s.supplyVoltage = protocol->supplyVoltageMv.load();
    s.currentAll = protocol->supplyCurrentMa.load();
    s.emergencyStop = protocol->emergencyStopState.load();
    protocol->GetErrorHexCode(s.errorCodes);
    protocol->GetTempValues(s.boardTemperatures);
    protocol->GetCurrentValues(s.jointCurrents);
    protocol->GetReferenceStatus(s.jointReferenced, &s.referenceState);
}

void RobotMaster::ProgramFieldsIntoState()
{
    DataTypes::RobotState& s = commandedState;
    s.programName = ipo.GetLoadedProgramName();
    const int command = ipo.currentCommand.load();
    s.programCommandIndex = command;
    s.reservedProgramValue = ipo.reportedCommand.load();
    const bool running = ipo.GetRunState() == IPO::RunStateRunning;
    s.programRunState = running ? 1 : (command >= 0 ? 2 : 0);
}

void RobotMaster::TrackRunState()
{
    CheckRunStateChanged();
    programMemory.SetVariable(Programs::MemoryPosition("#position", commandedState, false),
                              Programs::StoreContentType::Unchanged);
}

void RobotMaster::Statistics()
{
    if (++statisticsCounter < statisticsPeriods) {
        return;
    }
    LogSingleton& log = LogSingleton::instance();
    const std::int64_t now = NowUs();
    const std::int64_t elapsed = now - windowStartUs;
    statisticsCounter = 0;
    windowStartUs = now;
    if (elapsed >= 50000000 || elapsed <= 0) {
        return;
    }
    frequency.store(static_cast<float>(50000000.0 / static_cast<double>(elapsed)));
    workload.store(workingTimeUs / (static_cast<float>(cycleTimeMS) * 50000.0f));
    workingTimeUs = 0.0f;
    const int ms = static_cast<int>(elapsed / 1000);
    log.IncreaseSystemVariables(SysVarUpTimeComplete, ms);
    const std::string& hw = commandedState.hardwareState;
    if (hw != "NoError" && hw != "operation_enabled" && hw != "Homing") {
        return;
    }
    log.IncreaseSystemVariables(SysVarUpTimeEnabled, ms);
    float moved = 0.0f;
    for (int j = 0; j < jointCount; ++j) {
        const float v = commandedState.jointSetpoints[j];
        const float d = v - turningPoint[j];
        moved += std::fabs(v - lastSample[j]);
        lastSample[j] = v;
        if (d > 0.0f) {
            if (directionUp[j]) {
                turningPoint[j] = v;
            } else if (d > 0.1f) {
                log.IncreaseSystemVariables(SysVarJointDirChanges1 + j, 1);
                directionUp[j] = true;
                turningPoint[j] = v;
            }
        } else if (d < 0.0f) {
            if (!directionUp[j]) {
                turningPoint[j] = v;
            } else if (d < -0.1f) {
                log.IncreaseSystemVariables(SysVarJointDirChanges1 + j, 1);
                directionUp[j] = false;
                turningPoint[j] = v;
            }
        } else {
            turningPoint[j] = v;
        }
    }
    if (moved > 0.1f) {
        log.IncreaseSystemVariables(SysVarUpTimeMotion, ms);
    }
}

void RobotMaster::Publish()
{
    {
        std::lock_guard<std::mutex> lock(commandedMutex);
        commandedShared = commandedState;
    }
    std::lock_guard<std::mutex> lock(publishMutex);
    publishedState = commandedState;
}

DataTypes::RobotState RobotMaster::GetRobotState() const
{
    std::lock_guard<std::mutex> lock(publishMutex);
    return publishedState;
}

void RobotMaster::GetFrequency()
{
    LogSingleton::instance().addFormat("RobotThread Frequency: %.2lf Hz,  max CycleTime: %.2lf ms,  Workload %.1lf%%",
                                       static_cast<double>(frequency.load()), maxCycleTimeUs.load() / 1000.0,
                                       static_cast<double>(workload.load()) * 100.0);
    maxCycleTimeUs.store(0);
}
