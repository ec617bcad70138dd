// The control cycle: period timing, the read, update and write of one period, motion source selection, statistics and publication.
#include "core/ControlCycle.h"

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
#include "core/RobotMaster.h"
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

ControlCycle::ControlCycle(RobotMaster& controller) : rm_(controller), requests_(controller.commands.Open("ControlCycle"))
{
}

ControlCycle::~ControlCycle()
{
    Stop();
    CloseRequests();
}

bool ControlCycle::PostRequest(std::function<void()> action)
{
    return requests_->Post(std::move(action));
}

void ControlCycle::CloseRequests()
{
    requests_->Close();
}

void ControlCycle::Start()
{
    if (thread_.joinable()) {
        return;
    }
    stop_.store(false);
    thread_ = std::thread(&ControlCycle::Loop, this);
}

void ControlCycle::Stop()
{
    stop_.store(true);
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) {
        thread_.join();
    }
}

std::int64_t ControlCycle::NowUs() const
{
    return rm_.NowUs();
}

void ControlCycle::Loop()
{
    LogSingleton& log = LogSingleton::instance();
    ThreadSetup::Name("cycle");
    const std::thread::id self = std::this_thread::get_id();
    threadId_.store(self);
    for (IPO* interpreter : {&rm_.ipo, &rm_.logicIpo, &rm_.directIpo}) {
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

    lastTopUs_ = NowUs();
    lastDeadlineUs_ = 0;
    workStartUs_ = lastTopUs_;
    windowStartUs_ = lastTopUs_;
    while (!stop_.load()) {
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

void ControlCycle::ReportBusLoad() const
{
    const int modules = rm_.protocol != nullptr ? rm_.protocol->nrOfModules.load() : 0;
    const int cycleTimeMS = rm_.cycleTimeMS;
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

void ControlCycle::EnterRealTime()
{
    realTime_.store(false);
    // Without a real-time priority the cycle sleeps to its deadlines: the default timer slack
    // (50 us) would make every wake-up that late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Not what the starting thread had: a real-time priority only when asked for and granted.
    ThreadSetup::NormalScheduling();
    if (rm_.cyclePriority <= 0) {
        return;
    }
    LogSingleton& log = LogSingleton::instance();
    sched_param param{};
    param.sched_priority =
        std::clamp(rm_.cyclePriority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
    const int refused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (refused != 0) {
        if (!priorityRefusalLogged.exchange(true)) {
            log.addFormat("RobotMainLoop: real-time priority %d refused (%s); running at default scheduling",
                          param.sched_priority, std::strerror(refused));
        }
        return;
    }
    realTime_.store(true);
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

void ControlCycle::WaitForDeadline()
{
    const std::int64_t top = NowUs();
    const std::int64_t period = top - lastTopUs_;
    if (period > maxCycleTimeUs_.load()) {
        maxCycleTimeUs_.store(static_cast<int>(std::min<std::int64_t>(period, 2000000000)));
    }
    workingTimeUs_ += static_cast<float>(top - workStartUs_);
    lastTopUs_ = top;

    const std::int64_t cycle = static_cast<std::int64_t>(std::max(rm_.cycleTimeMS, 1)) * 1000;
    const std::int64_t deadline = top + (cycle - top % cycle);
    // A period that overran lets deadlines pass without a period: those are counted, since the
    // lateness against the next deadline cannot show them.
    if (lastDeadlineUs_ > 0 && deadline - lastDeadlineUs_ > cycle) {
        skippedPeriods_.fetch_add((deadline - lastDeadlineUs_) / cycle - 1);
    }
    lastDeadlineUs_ = deadline;
    // At a real-time priority a sleep ends on time, so only a short final stretch is polled (a
    // whole polled wait would starve every other thread of a single core). Without one, polling
    // buys nothing (the scheduler holds a polling thread back as it holds a sleeping one) and costs
    // a core's share: the cycle sleeps to the deadline, unless "PreciseTiming" asks for a polled wait.
    std::int64_t poll = rm_.preciseTiming ? cycle : 0;
    if (realTime_.load()) {
        poll = std::clamp<std::int64_t>(rm_.cyclePollUs, 0, cycle);
    }
    if (top < deadline - poll) {
        rm_.clock->SleepUntil(Clock::MonotonicTime(std::chrono::microseconds(deadline - poll)));
    }
    std::int64_t now = NowUs();
    while (now < deadline) {
        now = NowUs();
    }
    const std::int64_t late = now - deadline;
    if (late > maxLatenessUs_.load()) {
        maxLatenessUs_.store(static_cast<int>(std::min<std::int64_t>(late, 2000000000)));
    }
    workStartUs_ = now;
    if (probe_) {
        probe_(true, late);
    }
}

void ControlCycle::RunPeriod()
{
    LogSingleton& log = LogSingleton::instance();
    if (ProcessHealth::instance().get_opMode() != opModeNormal) {
        rm_.clock->SleepFor(std::chrono::milliseconds(idleSleepMs));
        lastDeadlineUs_ = 0;  // idle periods are not overruns
        return;
    }
    WaitForDeadline();
    if (rm_.protocol) {
        rm_.protocol->BeginPeriod();
    }
    // An operation changing the commanded state holds this lock; the period then skips its work.
    std::unique_lock<std::mutex> work(rm_.cycleWorkMutex, std::try_to_lock);
    if (work.owns_lock() && !rm_.flagHardwareBusy.load()) {
        try {
            RunSteps();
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
    if (probe_) {
        probe_(false, 0);
    }
    periodCount_.fetch_add(1);
}

void ControlCycle::RunSteps()
{
    // Update: commands, modes and motion, on the state the last period read.
    const int mode = UpdateModes();
    UpdateMotion(mode);
    // Write: the outputs to the I/O modules; their inputs come back with the exchange.
    WriteOutputs();
    // Update: the PLC's inputs and triggers act on the inputs just exchanged.
    rm_.outputs.PlcInputs();
    rm_.outputs.EvaluateTriggers();
    // Write the set-points; read the positions, the pose and what the clients see of the programs.
    WriteSetpoints();
    ReadPositions();
    ProgramFieldsIntoState();
    // Update: the jog ramps and values, the run state.
    rm_.jog.ApplyRampResets();
    rm_.CheckJogValues();
    TrackRunState();
}

// ---- update ----

int ControlCycle::UpdateModes()
{
    LogSingleton& log = LogSingleton::instance();
    DataTypes::RobotState& s = rm_.commandedState;
    rm_.operations_.ApplyOperatorWrites(s);

    // The sync frame, this period's override, the operation modes.
    rm_.protocol->SendSync();
    override_ = rm_.overridePercent.load();
    s.overridePercent = override_;
    int mode = 0;
    if (rm_.operationModesActive) {
        ApplyOperationModes();
        mode = rm_.operationMode;
    }

    // A running PLC reference sequence takes its next step.
    rm_.outputs.StepReferenceSequence(workStartUs_);

    // A hardware state that turns to a fault sets the outputs' error table. The first period
    // compares with the first real reading, not with the record's "n/a". That reading stands for the
    // status read later in the period: every reading counts towards the protocol's error debounce, so
    // a second one would let a fresh connection's unanswered first frames show as dead.
    if (firstHardwareReading_) {
        s.hardwareState = rm_.protocol->GetErrorShort();
        lastHardwareText_ = s.hardwareState;
    }
    if (s.hardwareState != lastHardwareText_ &&
        !IsOneOf(s.hardwareState, {"NoError", "_MNE", "operation_enabled", "Homing", "switched_on"})) {
        rm_.outputs.DOutResetOnError(true);
        log.addFormat("RobotMaster: Resetting DOuts on error (main loop), error state: %s", s.hardwareState.c_str());
    }
    lastHardwareText_ = s.hardwareState;

    // The moulding-cell hand-over sequence.
    if (rm_.flagStateMachineActive.load()) {
        rm_.stateMachine.ProcessFSM(s);
    }
    return mode;
}

void ControlCycle::ApplyOperationModes()
{
    LogSingleton& log = LogSingleton::instance();
    const DataTypes::RobotState& s = rm_.commandedState;
    const int autoInput = rm_.dInOpModeAuto;
    const int manualInput = rm_.dInEnableMotionInManualMode;
    const float manualMax = rm_.manualMaxVelMMPerSec;
    int next = 2;
    if (autoInput >= 0 && autoInput < RobotMaster::maxIOs && s.digitalInputs[autoInput]) {
        next = 0;
    } else if (manualInput >= 0 && manualInput < RobotMaster::maxIOs && s.digitalInputs[manualInput]) {
        next = 1;
    }
    if (next == rm_.operationMode.load()) {
        return;
    }
    if (next == 0) {
        log.add("Operation mode changed to not limited");
        rm_.ipo.VelocityLimitDisable();
        rm_.directIpo.VelocityLimitDisable();
    } else if (next == 1) {
        log.addFormat("Operation mode changed to velocity limited (%.1f mm/s)", static_cast<double>(manualMax));
        rm_.ipo.SetVelocityLimit(manualMax);
        rm_.directIpo.SetVelocityLimit(manualMax);
    } else {
        log.add("Operation mode changed to no motion");
    }
    rm_.operationMode = next;
    if (rm_.outputs.ReferenceSequenceRunning() || rm_.protocol->IsReferencing()) {
        log.add("Resetting since operation mode changed while referencing is in progress");
        // The sequence starts no further joint from this period on; the reset itself waits on the
        // bus, so the main loop runs it.
        rm_.outputs.EndReferenceSequence();
        RobotMaster* controller = &rm_;
        if (!PostRequest([controller] { controller->operations_.Reset(); })) {
            log.add("ControlCycle: the reset after the operation mode change was refused, the request queue is full");
        }
    }
}

bool ControlCycle::HardwareFit() const
{
    const std::string& hw = rm_.commandedState.hardwareState;
    return hw == "NoError" || hw == "operation_enabled";
}

bool ControlCycle::LatchedFault()
{
    LogSingleton& log = LogSingleton::instance();
    if (!HardwareFit()) {
        rm_.fitPeriodsSinceEnable.store(0);
        if (!rm_.faultLatched.exchange(true)) {
            log.addFormat("RobotMaster: hardware fault (%s): nothing moves until reset and enable",
                          rm_.commandedState.hardwareState.c_str());
        }
        return true;
    }
    // The grant lasts until the hardware has read fit for a few periods in a row, not only to the
    // first fit reading: a module that shows a short error while it acts on the enable is still
    // the enable's to clear, a fault after that latches.
    if (rm_.enableGrantUntilPeriod.load() >= periodCount_.load() &&
        rm_.fitPeriodsSinceEnable.fetch_add(1) + 1 >= RobotMaster::enableSettlePeriods) {
        rm_.enableGrantUntilPeriod.store(-1);
    }
    if (rm_.faultLatched.load() && rm_.enableGrantUntilPeriod.load() >= periodCount_.load()) {
        rm_.faultLatched.store(false);
        log.add("RobotMaster: hardware fit after enable, motion allowed again");
    }
    return rm_.faultLatched.load();
}

void ControlCycle::MeasuredWithinLimits(const RobotKinematic& kinematic, const DataTypes::RobotState& s, float* joints)
{
    float limits[9][2];
    kinematic.GetMinMaxValues(limits);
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

void ControlCycle::UpdateMotion(int mode)
{
    DataTypes::RobotState& s = rm_.commandedState;
    IPO& ipo = rm_.ipo;
    IPO& directIpo = rm_.directIpo;
    const bool debugMode = rm_.debugMode;

    // A hardware fault, latched until reset and enable, stops the running programs.
    const bool fault = !debugMode && LatchedFault();
    if (fault) {
        if (ipo.GetRunState() == IPO::RunStateRunning) {
            ipo.ErrorState(IPO::StopHardwareError, true);
            rm_.operations_.ResetVelocities();
        }
        if (directIpo.GetRunState() == IPO::RunStateRunning) {
            directIpo.Stop(IPO::StopHardwareError, "");
        }
    }

    // Cartesian motion waits for the referencing where that is mandatory.
    bool cartesianAllowed = true;
    if (rm_.protocol->GetConnectionStatus()) {
        cartesianAllowed = !(rm_.protocol->referencingMandatory.load() && !rm_.protocol->allReferenced.load());
    }

    // At a fault the robot stands at its joints; otherwise program, direct move or jog moves it.
    if (fault) {
        HoldAtFault();
    } else if (mode != 2) {
        SelectMotionSource(cartesianAllowed);
    }

    // The logic program never moves the robot, only outputs and signals come back.
    if (rm_.logicIpo.GetRunState() == IPO::RunStateRunning) {
        DataTypes::RobotState& logic = rm_.logicState;
        logic = s;
        rm_.logicIpo.GetNextPosition(rm_.cycleTimeMS, override_, &logic);
        std::copy(logic.digitalOutputs, logic.digitalOutputs + RobotMaster::maxIOs, s.digitalOutputs);
        std::copy(logic.globalSignals, logic.globalSignals + DataTypes::RobotState::maxSignals, s.globalSignals);
    }

    // The tool and its set-point.
    rm_.kinematic->tool.Update();
    s.gripperSetpoints[0] = rm_.kinematic->tool.GetJoint();
}

void ControlCycle::HoldAtFault()
{
    DataTypes::RobotState& s = rm_.commandedState;
    RobotKinematic& kinematic = *rm_.kinematic;
    if (rm_.directIpo.IsProgramLoaded()) {
        rm_.directIpo.DeleteAll();
    }
    rm_.operations_.ResetVelocities();
    // The robot holds where it was measured, but never beyond its soft limits: a false
    // reading must not become a set-point outside them.
    float hold[jointCount];
    MeasuredWithinLimits(kinematic, s, hold);
    const KinematicGuard::Outcome o = KinematicGuard::Run([&] { kinematic.SetJoints(hold, false); });
    if (o.kind == KinematicGuard::Outcome::Code) {
        s.kinematicState = o.code;
    } else if (o.kind == KinematicGuard::Outcome::Exception) {
        LogSingleton::instance().addFormat("Error during standstill: %s", o.text.c_str());
        s.kinematicState = -1;
    } else {
        s.kinematicState = rm_.OutsideLimitsCode(hold);
    }
}

void ControlCycle::RefuseJog(const char* text)
{
    rm_.jog.Refuse(text);
}

void ControlCycle::SelectMotionSource(bool cartesianAllowed)
{
    IPO& ipo = rm_.ipo;
    IPO& directIpo = rm_.directIpo;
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
    rm_.jog.AllowAgain();
    switch (rm_.motionType.load()) {
    case MotionTypeJoint:
        rm_.JogJoint();
        break;
    case MotionTypeCartBase:
        if (cartesianAllowed) {
            rm_.JogCartesian(false);
        }
        break;
    case MotionTypeCartTool:
        if (cartesianAllowed) {
            rm_.JogCartesian(true);
        }
        break;
    default:
        break;
    }
}

void ControlCycle::InterpreterStep(IPO& interpreter)
{
    LogSingleton& log = LogSingleton::instance();
    DataTypes::RobotState& s = rm_.commandedState;
    RobotKinematic& kinematic = *rm_.kinematic;
    s.gripperSetpoints[0] = -1.0f;
    // The path of a Cartesian first statement starts from where the set-points are.
    KinematicGuard::Outcome o = KinematicGuard::Run([&] {
        kinematic.SetJoints(s.jointSetpoints, false);
        kinematic.GetPosition(&s);
    });
    bool cartesian = false;
    if (o.ok()) {
        cartesian = interpreter.GetNextPosition(rm_.cycleTimeMS, rm_.overridePercent.load(), &s);
        o = KinematicGuard::Run([&] {
            if (cartesian) {
                kinematic.SetPosition(s.pose, s.jointSetpoints);
            } else {
                kinematic.SetJoints(s.jointSetpoints, true);
            }
        });
    }
    if (o.kind == KinematicGuard::Outcome::Code) {
        s.kinematicState = o.code;
        rm_.operations_.ResetVelocities();
        interpreter.Stop(IPO::StopKinematicError,
                         std::string("Kinematic error: ") + RobotKinematic::TranslateError(o.code));
        return;
    }
    if (o.kind == KinematicGuard::Outcome::Exception) {
        log.addFormat("Error during IPO motion: %s", o.text.c_str());
        s.kinematicState = -1;
        rm_.operations_.ResetVelocities();
        interpreter.Stop(IPO::StopKinematicError, "Kinematic error: " + o.text);
        return;
    }
    if (s.gripperSetpoints[0] >= 0.0f) {
        kinematic.tool.SetTargetValue(s.gripperSetpoints[0]);
    }
    s.kinematicState = 0;
}

// ---- write ----

void ControlCycle::WriteOutputs()
{
    rm_.outputs.PlcOutputs();
    DigitalGripperOutputs();
    ExchangeOutputs();
}

void ControlCycle::DigitalGripperOutputs()
{
    const Tool& tool = rm_.kinematic->tool;
    if (tool.interface != "digital") {
        return;
    }
    constexpr int maxIOs = RobotMaster::maxIOs;
    // Channels come from the tool file: a negative one must not index the outputs.
    if (tool.channelEnable < 0 || tool.channelEnable >= maxIOs || tool.channelOpenClose < 0 ||
        tool.channelOpenClose >= maxIOs) {
        return;
    }
    DataTypes::RobotState& s = rm_.commandedState;
    s.digitalOutputs[tool.channelEnable] = true;
    s.digitalOutputs[tool.channelOpenClose] = s.gripperSetpoints[0] > 50.0f;
}

void ControlCycle::ExchangeOutputs()
{
    constexpr int maxIOs = RobotMaster::maxIOs;
    DataTypes::RobotState& s = rm_.commandedState;
    HardwareProtocol& protocol = *rm_.protocol;
    const bool* out = s.digitalOutputs;
    for (int n = 0; n < 10; ++n) {
        protocol.SetIO(0, n, out[n]);
    }
    // No module has channels 10 to 19; the protocol drops them.
    for (int n = 10; n < 20; ++n) {
        protocol.SetIO(3, n, out[n]);
    }
    for (int n = 20; n < 50; ++n) {
        protocol.SetRailIO((n - 20) / 10, n % 10, out[n]);
    }
    bool inputs[maxIOs];
    std::copy(s.digitalInputs, s.digitalInputs + maxIOs, inputs);
    protocol.GetDigitalIORail(inputs);
    std::copy(inputs + 20, inputs + maxIOs, s.digitalInputs + 20);
}

void ControlCycle::WriteSetpoints()
{
    DataTypes::RobotState& s = rm_.commandedState;
    rm_.kinematic->GetJoints(s.jointSetpoints);
    // The status is read just before the set-points go out: the next period's update acts on it.
    HardwareStatusIntoState();
    rm_.protocol->SetJoints(s);
}

// ---- read ----

void ControlCycle::HardwareStatusIntoState()
{
    DataTypes::RobotState& s = rm_.commandedState;
    HardwareProtocol& protocol = *rm_.protocol;
    if (firstHardwareReading_) {
        firstHardwareReading_ = false;
    } else {
        s.hardwareState = protocol.GetErrorShort();
    }
    s.supplyVoltage = protocol.supplyVoltageMv.load();
    s.currentAll = protocol.supplyCurrentMa.load();
    s.emergencyStop = protocol.emergencyStopState.load();
    protocol.GetErrorHexCode(s.errorCodes);
    protocol.GetTempValues(s.boardTemperatures);
    protocol.GetCurrentValues(s.jointCurrents);
    protocol.GetReferenceStatus(s.jointReferenced, &s.referenceState);
}

void ControlCycle::ReadPositions()
{
    DataTypes::RobotState& s = rm_.commandedState;
    rm_.protocol->GetJoints(&s);
    // The pose of the set-points.
    rm_.kinematic->GetPosition(&s);
    s.pose.MatrixToABC(&s.angleA, &s.angleB, &s.angleC);
}

void ControlCycle::ProgramFieldsIntoState()
{
    DataTypes::RobotState& s = rm_.commandedState;
    const IPO& ipo = rm_.ipo;
    s.programName = ipo.GetLoadedProgramName();
    const int command = ipo.currentCommand.load();
    s.programCommandIndex = command;
    s.reservedProgramValue = ipo.reportedCommand.load();
    const bool running = ipo.GetRunState() == IPO::RunStateRunning;
    s.programRunState = running ? 1 : (command >= 0 ? 2 : 0);
}

void ControlCycle::TrackRunState()
{
    rm_.operations_.CheckRunStateChanged();
    rm_.programMemory.SetVariable(Programs::MemoryPosition("#position", rm_.commandedState, false),
                                  Programs::StoreContentType::Unchanged);
}

void ControlCycle::Statistics()
{
    if (++statisticsCounter_ < statisticsPeriods) {
        return;
    }
    const std::int64_t now = NowUs();
    const std::int64_t elapsed = now - windowStartUs_;
    statisticsCounter_ = 0;
    windowStartUs_ = now;
    if (elapsed >= 50000000 || elapsed <= 0) {
        return;
    }
    frequency_.store(static_cast<float>(50000000.0 / static_cast<double>(elapsed)));
    workload_.store(workingTimeUs_ / (static_cast<float>(rm_.cycleTimeMS) * 50000.0f));
    workingTimeUs_ = 0.0f;
    const int ms = static_cast<int>(elapsed / 1000);
    SystemCounters::instance().IncreaseSystemVariables(SysVarUpTimeComplete, ms);
    const DataTypes::RobotState& s = rm_.commandedState;
    const std::string& hw = s.hardwareState;
    if (hw != "NoError" && hw != "operation_enabled" && hw != "Homing") {
        return;
    }
    SystemCounters::instance().IncreaseSystemVariables(SysVarUpTimeEnabled, ms);
    float moved = 0.0f;
    for (int j = 0; j < jointCount; ++j) {
        const float v = s.jointSetpoints[j];
        const float d = v - turningPoint_[j];
        moved += std::fabs(v - lastSample_[j]);
        lastSample_[j] = v;
        if (d > 0.0f) {
            if (directionUp_[j]) {
                turningPoint_[j] = v;
            } else if (d > 0.1f) {
                SystemCounters::instance().IncreaseSystemVariables(SysVarJointDirChanges1 + j, 1);
                directionUp_[j] = true;
                turningPoint_[j] = v;
            }
        } else if (d < 0.0f) {
            if (!directionUp_[j]) {
                turningPoint_[j] = v;
            } else if (d < -0.1f) {
                SystemCounters::instance().IncreaseSystemVariables(SysVarJointDirChanges1 + j, 1);
                directionUp_[j] = false;
                turningPoint_[j] = v;
            }
        } else {
            turningPoint_[j] = v;
        }
    }
    if (moved > 0.1f) {
        SystemCounters::instance().IncreaseSystemVariables(SysVarUpTimeMotion, ms);
    }
}

void ControlCycle::Publish()
{
    {
        std::lock_guard<std::mutex> lock(rm_.commandedMutex);
        rm_.commandedShared = rm_.commandedState;
    }
    std::lock_guard<std::mutex> lock(rm_.publishMutex);
    rm_.publishedState = rm_.commandedState;
}

void ControlCycle::LogStatistics()
{
    LogSingleton::instance().addFormat("RobotThread Frequency: %.2lf Hz,  max CycleTime: %.2lf ms,  Workload %.1lf%%",
                                       static_cast<double>(frequency_.load()), maxCycleTimeUs_.load() / 1000.0,
                                       static_cast<double>(workload_.load()) * 100.0);
    maxCycleTimeUs_.store(0);
    const long long skipped = skippedPeriods_.load();
    if (skipped != skippedReported_) {
        LogSingleton::instance().addFormat("RobotThread skipped %lld periods (overruns), %lld since start",
                                           skipped - skippedReported_, skipped);
        skippedReported_ = skipped;
    }
}
