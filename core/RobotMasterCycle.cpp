// The control cycle: period timing, the steps of one period, motion source selection, statistics and publication.
#include "core/RobotMaster.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/KinematicGuard.h"
#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/SystemCounters.h"
#include "foundation/ThreadSetup.h"
#include "hardware/CANInterfacePHYTEC.h"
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

// Why the cycle runs without real-time priority or locked memory is said once per process.
std::atomic<bool> priorityRefusalLogged{false};
std::atomic<bool> lockRefusalLogged{false};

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
    ThreadSetup::Name("cycle");
    const std::thread::id self = std::this_thread::get_id();
    cycleThreadId.store(self);
    for (IPO* interpreter : {&ipo, &logicIpo, &directIpo}) {
        interpreter->cycleThread.store(self);
    }
    // From here on a line logged by the cycle waits for no file.
    LogSingleton::QueueLinesOfThisThread(true);
    // Nor does a frame wait for room on the bus.
    CANInterfacePHYTEC::NeverWaitOnThisThread(true);
    EnterRealTime();
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    log.add("RobotMainLoop is executing at priority", param.sched_priority);

    lastTopUs = NowUs();
    lastDeadlineUs = 0;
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

void RobotMaster::ReportBusLoad()
{
    const int modules = protocol != nullptr ? protocol->nrOfModules.load() : 0;
    if (modules <= 0 || cycleTimeMS <= 0) {
        return;
    }
    const long long needed = static_cast<long long>(modules) * busFramesPerModule * 1000 / cycleTimeMS;
    if (needed <= busFramesPerSecond) {
        return;
    }
    LogSingleton::instance().addError(
        "RobotMaster: the bus cannot carry a " + std::to_string(cycleTimeMS) + " ms cycle: " + std::to_string(modules) +
        " modules need " + std::to_string(needed) + " frames/s, " +
        std::to_string(needed * 100 / busFramesPerSecond) + "% of the about " + std::to_string(busFramesPerSecond) +
        " frames/s of a 1 Mbit/s bus");
}

void RobotMaster::EnterRealTime()
{
    realTimeCycle.store(false);
    // Without a real-time priority the cycle sleeps to its deadlines: the default timer slack
    // (50 us) would make every wake-up that late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Not what the starting thread had: a real-time priority only when asked for and granted.
    ThreadSetup::NormalScheduling();
    if (cyclePriority <= 0) {
        return;
    }
    LogSingleton& log = LogSingleton::instance();
    sched_param param{};
    param.sched_priority = std::clamp(cyclePriority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
    const int refused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (refused != 0) {
        if (!priorityRefusalLogged.exchange(true)) {
            log.addFormat("RobotMainLoop: real-time priority %d refused (%s); running at default scheduling",
                          param.sched_priority, std::strerror(refused));
        }
        return;
    }
    realTimeCycle.store(true);
    // Pages are locked as they are touched (not all at once), so a process with large reserved but
    // unused mappings does not fill the memory.
    int flags = MCL_CURRENT | MCL_FUTURE;
#ifdef MCL_ONFAULT
    flags |= MCL_ONFAULT;
#endif
    if (mlockall(flags) != 0 && !lockRefusalLogged.exchange(true)) {
        log.addFormat("RobotMainLoop: memory not locked (%s); page faults may delay the cycle", std::strerror(errno));
    }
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
    // A period that overran lets deadlines pass without a period: those are counted, since the
    // lateness against the next deadline cannot show them.
    if (lastDeadlineUs > 0 && deadline - lastDeadlineUs > cycle) {
        skippedPeriods.fetch_add((deadline - lastDeadlineUs) / cycle - 1);
    }
    lastDeadlineUs = deadline;
    // At a real-time priority a sleep ends on time, so only a short final stretch is polled (a
    // whole polled wait would starve every other thread of a single core). Without one, polling
    // buys nothing (the scheduler holds a polling thread back as it holds a sleeping one) and costs
    // a core's share: the cycle sleeps to the deadline, unless "PreciseTiming" asks for a polled wait.
    std::int64_t poll = preciseTiming ? cycle : 0;
    if (realTimeCycle.load()) {
        poll = std::clamp<std::int64_t>(cyclePollUs, 0, cycle);
    }
    if (top < deadline - poll) {
        clock->SleepUntil(Clock::MonotonicTime(std::chrono::microseconds(deadline - poll)));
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
    if (ProcessHealth::instance().get_opMode() != opModeNormal) {
        clock->SleepFor(std::chrono::milliseconds(idleSleepMs));
        lastDeadlineUs = 0;  // idle periods are not overruns
        return;
    }
    WaitForDeadline();
    if (protocol) {
        protocol->BeginPeriod();
    }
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

bool RobotMaster::LatchedFault()
{
    LogSingleton& log = LogSingleton::instance();
    if (!HardwareFit()) {
        fitPeriodsSinceEnable.store(0);
        if (!faultLatched.exchange(true)) {
            log.addFormat("RobotMaster: hardware fault (%s): nothing moves until reset and enable",
                          commandedState.hardwareState.c_str());
        }
        return true;
    }
    // The grant lasts until the hardware has read fit for a few periods in a row, not only to the
    // first fit reading: a module that shows a short error while it acts on the enable is still
    // the enable's to clear, a fault after that latches.
    if (enableGrantUntilPeriod.load() >= periodCount.load() &&
        fitPeriodsSinceEnable.fetch_add(1) + 1 >= enableSettlePeriods) {
        enableGrantUntilPeriod.store(-1);
    }
    if (faultLatched.load() && enableGrantUntilPeriod.load() >= periodCount.load()) {
        faultLatched.store(false);
        log.add("RobotMaster: hardware fit after enable, motion allowed again");
    }
    return faultLatched.load();
}

void RobotMaster::MeasuredWithinLimits(const DataTypes::RobotState& s, float* joints) const
{
    float limits[9][2];
    kinematic->GetMinMaxValues(limits);
    for (int j = 0; j < jointCount; ++j) {
        float v = s.jointPositions[j];
        if (!std::isfinite(v)) {
            v = s.jointSetpoints[j];
        }
        // A joint already beyond a limit (the limits were moved, or it was moved by hand) is held
        // where it stands, no further out than its set-point: no step when it is enabled again.
        float lo = limits[j][0];
        float hi = limits[j][1];
        if (std::isfinite(lo) && std::isfinite(hi) && lo < hi) {
            const float at = s.jointSetpoints[j];
            if (std::isfinite(at)) {
                lo = std::min(lo, at);
                hi = std::max(hi, at);
            }
            v = std::clamp(v, lo, hi);
        }
        joints[j] = v;
    }
}

void RobotMaster::RunPeriodSteps()
{
    LogSingleton& log = LogSingleton::instance();
    DataTypes::RobotState& s = commandedState;
    ApplyOperatorWrites();

    // The sync frame, this period's override, the operation modes.
    protocol->SendSync();
    const float override = overridePercent.load();
    s.overridePercent = override;
    int mode = 0;
    if (operationModesActive) {
        ApplyOperationModes();
        mode = operationMode;
    }

    // A running PLC reference sequence takes its next step.
    if (flagPLCReferenceRunning.load()) {
        PLCReferenceSequenceStep();
    }

    // A hardware state that turns to a fault sets the outputs' error table. The first period
    // compares with the first real reading, not with the record's "n/a". That reading stands for the
    // status read later in the period: every reading counts towards the protocol's error debounce, so
    // a second one would let a fresh connection's unanswered first frames show as dead.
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

    // The moulding-cell hand-over sequence.
    if (flagStateMachineActive.load()) {
        stateMachine.ProcessFSM(s);
    }

    // A hardware fault, latched until reset and enable, stops the running programs.
    const bool fault = !debugMode && LatchedFault();
    if (!debugMode && fault) {
        if (ipo.GetRunState() == IPO::RunStateRunning) {
            ipo.ErrorState(IPO::StopHardwareError, true);
            ResetVelocities();
        }
        if (directIpo.GetRunState() == IPO::RunStateRunning) {
            directIpo.Stop(IPO::StopHardwareError, "");
        }
    }

    // Cartesian motion waits for the referencing where that is mandatory.
    bool cartesianAllowed = true;
    if (protocol->GetConnectionStatus()) {
        cartesianAllowed = !(protocol->referencingMandatory.load() && !protocol->allReferenced.load());
    }

    // At a fault the robot stands at its joints; otherwise program, direct move or jog moves it.
    if (!debugMode && fault) {
        if (directIpo.IsProgramLoaded()) {
            directIpo.DeleteAll();
        }
        ResetVelocities();
        // The robot holds where it was measured, but never beyond its soft limits: a false
        // reading must not become a set-point outside them.
        float hold[jointCount];
        MeasuredWithinLimits(s, hold);
        const KinematicGuard::Outcome o = KinematicGuard::Run([&] { kinematic->SetJoints(hold, false); });
        if (o.kind == KinematicGuard::Outcome::Code) {
            s.kinematicState = o.code;
        } else if (o.kind == KinematicGuard::Outcome::Exception) {
            log.addFormat("Error during standstill: %s", o.text.c_str());
            s.kinematicState = -1;
        } else {
            s.kinematicState = OutsideLimitsCode(hold);
        }
    } else if (mode != 2) {
        SelectMotionSource(cartesianAllowed);
    }

    // The logic program never moves the robot, only outputs and signals come back.
    if (logicIpo.GetRunState() == IPO::RunStateRunning) {
        logicState = s;
        logicIpo.GetNextPosition(cycleTimeMS, override, &logicState);
        std::copy(logicState.digitalOutputs, logicState.digitalOutputs + maxIOs, s.digitalOutputs);
        std::copy(logicState.globalSignals, logicState.globalSignals + DataTypes::RobotState::maxSignals,
                  s.globalSignals);
    }

    // The tool and its set-point.
    kinematic->tool.Update();
    s.gripperSetpoints[0] = kinematic->tool.GetJoint();

    // PLC and gripper outputs, the exchange with the I/O modules, PLC inputs and triggers.
    PLCInterfaceOutputs();
    DigitalGripperOutputs();
    ExchangeOutputs();
    PLCInterfaceInputs();
    EvaluatePLCTriggers();

    // The set-points to the joints, their status and positions back.
    kinematic->GetJoints(s.jointSetpoints);
    HardwareStatusIntoState();
    protocol->SetJoints(s);
    protocol->GetJoints(&s);
    // The pose of the set-points.
    kinematic->GetPosition(&s);
    s.pose.MatrixToABC(&s.angleA, &s.angleB, &s.angleC);
    // What the clients see of the programs, the jog ramps and values, the run state.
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
        DisplayMessages::instance().DisplayAndServerSetMessage(text);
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
    SystemCounters::instance().IncreaseSystemVariables(SysVarUpTimeComplete, ms);
    const std::string& hw = commandedState.hardwareState;
    if (hw != "NoError" && hw != "operation_enabled" && hw != "Homing") {
        return;
    }
    SystemCounters::instance().IncreaseSystemVariables(SysVarUpTimeEnabled, ms);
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
                SystemCounters::instance().IncreaseSystemVariables(SysVarJointDirChanges1 + j, 1);
                directionUp[j] = true;
                turningPoint[j] = v;
            }
        } else if (d < 0.0f) {
            if (!directionUp[j]) {
                turningPoint[j] = v;
            } else if (d < -0.1f) {
                SystemCounters::instance().IncreaseSystemVariables(SysVarJointDirChanges1 + j, 1);
                directionUp[j] = false;
                turningPoint[j] = v;
            }
        } else {
            turningPoint[j] = v;
        }
    }
    if (moved > 0.1f) {
        SystemCounters::instance().IncreaseSystemVariables(SysVarUpTimeMotion, ms);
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
    const long long skipped = skippedPeriods.load();
    if (skipped != skippedReported) {
        LogSingleton::instance().addFormat("RobotThread skipped %lld periods (overruns), %lld since start",
                                           skipped - skippedReported, skipped);
        skippedReported = skipped;
    }
}
