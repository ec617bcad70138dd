/*
 * Runs the controller's main thread: a timed start-up sequence, then passes that serve operator
 * requests, tend the bus, hand over jog values and write the log. A pass runs pending requests
 * first and copies the published robot state afterwards, so participants, status line and
 * diagnostics of that pass all work from one copy. Two operation modes cut the pass short before
 * bus, jog and logging are reached. The wait between passes also serves requests, and the pass
 * counter slowCnt decides when the slower logging steps are due.
 */
#include "core/MainLoop.h"

#include "core/OperatorCommandQueue.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "core/Shutdown.h"
#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/PowerOff.h"
#include "foundation/SystemCounters.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/HardwareProtocolCANopen.h"
#include "vision/CameraManager.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace {

// Asks for a loaded program first, so the run state of an interpreter without one never reaches
// the status line.
const char* ProgramState(IPO& ipo)
{
    if (!ipo.IsProgramLoaded()) {
        return "None";
    }
    switch (ipo.GetRunState()) {
    case IPO::RunStatePaused: return "Pau";
    case IPO::RunStateStopped: return "Stp";
    case IPO::RunStateRunning: return "Run";
    default: return "n/a";
    }
}

// count entries from start, at most shown, zeros in the places left; never past the list.
void Codes(std::ostringstream& out, const int* codes, int start, int count, int shown)
{
    // With start 6, count 2 and shown 3 this prints codes[6], codes[7] and 0. The number of places
    // stays fixed however many modules there are, and a negative start yields zeros instead of a
    // read before the list.
    for (int i = 0; i < shown; ++i) {
        const int index = start + i;
        const bool present = i < count && index >= 0 && index < DataTypes::RobotState::moduleCount;
        out << (i == 0 ? "" : " ") << (present ? codes[index] : 0);
    }
}

} // namespace

ModuleGroups ModuleGroupsOf(HardwareProtocol* protocol)
{
    // Without a protocol the counts stay 0 and the starts stay -1, so the accessors fall back to
    // sums of counts and give 0. With one, each count is loaded on its own, so the set is not one
    // atomic picture if the protocol changes its counts meanwhile.
    ModuleGroups g;
    if (protocol != nullptr) {
        g.arm = protocol->nrOfRobotJoints.load();
        g.tool = protocol->nrOfToolJoints.load();
        g.external = protocol->nrOfExternalJoints.load();
        g.platform = protocol->nrOfPlatformJoints.load();
        g.dio = protocol->nrOfDIOModules.load();
        g.toolStart = protocol->ToolStart();
        g.externalStart = protocol->ExternalStart();
        g.platformStart = protocol->PlatformStart();
        g.dioStart = protocol->DIOStart();
    }
    return g;
}

std::string DiagnosticsErrorLine(const DataTypes::RobotState& rs, const ModuleGroups& g, bool opModesActive,
                                 int opMode)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision(1);
    // The arm group is printed with six places even when it has no joints; the other groups appear
    // when their count is above 0.
    out << "Error Codes Arm: ";
    Codes(out, rs.errorCodes, 0, g.arm, 6);
    if (g.tool > 0) {
        out << " - Grp: ";
        Codes(out, rs.errorCodes, g.ToolStart(), g.tool, 1);
    }
    if (g.external > 0) {
        out << " - Ext: ";
        Codes(out, rs.errorCodes, g.ExternalStart(), g.external, 3);
    }
    if (g.dio > 0) {
        out << " - DIO: ";
        Codes(out, rs.errorCodes, g.DioStart(), g.dio, 3);
    }
    if (g.platform > 0) {
        out << " - Plft: ";
        Codes(out, rs.errorCodes, g.PlatformStart(), g.platform, 4);
    }
    // Supply and current are divided by 1000: a supply of 24000 prints as 24.0 and, after the
    // change of precision, a current of 1500 as 1.50.
    out << " - Supply: " << rs.supplyVoltage / 1000.0;
    out << std::setprecision(2) << " - Current: " << rs.currentAll / 1000.0;
    out << " - EStop: " << rs.emergencyStop;
    if (opModesActive) {
        if (opMode == 0) {
            out << " - OpMode: NoLimit";
        } else if (opMode == 1) {
            out << " - OpMode: VelocityLimited";
        } else if (opMode == 2) {
            out << " - OpMode: NoMotion";
        }
    }
    return out.str();
}

std::string DiagnosticsCANopenLine(HardwareProtocol* protocol)
{
    // A dynamic_cast of a null pointer gives null, so a missing protocol takes the same way out as
    // one of another type.
    const auto* canopen = dynamic_cast<const Hardware::HardwareProtocolCANopen*>(protocol);
    if (canopen == nullptr) {
        return "";
    }
    // Each word is loaded separately, so a drive's control and status word can stem from slightly
    // different moments.
    unsigned control[6];
    unsigned status[6];
    for (int i = 0; i < 6; ++i) {
        control[i] = canopen->joints[i].controlWord.load();
        status[i] = canopen->joints[i].statusWord.load();
    }
    // Twelve words of eight hex digits each make a line of 147 characters, so the buffer holds the
    // longest case.
    char text[256];
    std::snprintf(text, sizeof text, "CANopen: ctrlword hex: %X %X %X %X %X %X, statusword hex: %X %X %X %X %X %X",
                  control[0], control[1], control[2], control[3], control[4], control[5], status[0], status[1],
                  status[2], status[3], status[4], status[5]);
    return text;
}

int RunCommandRequests(RobotMaster& rm, bool normalPass)
{
    return rm.Commands().RunPending(normalPass, [&rm] { PublishSnapshot(rm); });
}

void RunCommandRequestsUntil(RobotMaster& rm, bool normalPass, std::chrono::steady_clock::time_point deadline)
{
    // The body comes before the wait, so pending requests run once even if the deadline has
    // already passed. The second look at the time ends the loop when requests keep coming; one
    // that arrives too late stays for the next call.
    do {
        RunCommandRequests(rm, normalPass);
    } while (rm.Commands().WaitForRequest(deadline) && std::chrono::steady_clock::now() < deadline);
}

MainLoop::MainLoop(RobotMaster& rm, ProjectManager& pm, OperatorCommandTarget& target, Clock& clock)
    : rm_(rm), pm_(pm), target_(target), clock_(clock)
{
}

void MainLoop::AttachRequests(OperatorCommandQueue& requests)
{
    requests.Attach(rm_.Commands(), target_);
}

void MainLoop::Sleep(int ms)
{
    clock_.SleepFor(std::chrono::milliseconds(ms));
}

void MainLoop::Pause(int ms, bool normalPass)
{
    // The deadline is a steady_clock time, which means something only if the loop runs on the
    // system clock. Any other clock is slept on through its own interface, and the requests then
    // run once afterwards.
    if (&clock_ == &Clock::System()) {
        RunCommandRequestsUntil(rm_, normalPass, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
        return;
    }
    clock_.SleepFor(std::chrono::milliseconds(ms));
    RunCommandRequests(rm_, normalPass);
}

// The order matters: the controller initialisation is finished before programs are loaded, and the
// logic program is started last. The waits add up to 2150 ms on the loop's clock, and they use
// Sleep, so no command requests are run during them. The motion program is loaded here but not
// started.
void MainLoop::StartAfterProject(const std::string& versionText, const std::function<void()>& printHelp)
{
    LogSingleton& log = LogSingleton::instance();
    Sleep(50);
    log.add("");
    SystemCounters::instance().ReadVariablesFromStorage();
    log.add("");
    if (printHelp) {
        printHelp();
    }
    std::fill(std::begin(jogValues), std::end(jogValues), 0.0f);
    Sleep(100);
    log.add("");
    DisplayMessages::instance().DisplayAndServerSetMessage("Velnor " + versionText);
    rm_.FinishInit();
    log.add("");
    Sleep(500);

    rm_.MotionInterpreter().OffsetReset();
    rm_.MotionInterpreter().LoadProgram(pm_.startProgramFile, false);
    rm_.SetOverride(pm_.overridePercent);
    rm_.MotionInterpreter().replayMode.store(pm_.repeat ? IPO::ReplayRepeat : IPO::ReplayOnce);
    Sleep(500);

    rm_.LogicInterpreter().ipoName = "LogicIPO";
    if (!pm_.logicProgramFile.empty()) {
        // Loaded on this thread, so the program is complete before it starts, however long it takes.
        rm_.LogicInterpreter().OffsetReset();
        rm_.LogicInterpreter().LoadProgramSynchronous(pm_.logicProgramFile, false);
        rm_.LogicInterpreter().replayMode.store(IPO::ReplayRepeat);
        // Start follows the load directly, so the result is checked first; a failed load leaves
        // the logic interpreter standing and start-up goes on.
        if (rm_.LogicInterpreter().IsProgramLoaded()) {
            rm_.LogicInterpreter().Start();
        } else {
            log.addError("Logic program " + pm_.logicProgramFile + " did not load; it is not started");
        }
    }
    Shutdown::Init(&pm_, &rm_);
    log.add("");
    Sleep(1000);
}

void MainLoop::Run()
{
    LogSingleton& log = LogSingleton::instance();
    // The try block encloses the whole loop, so a standard exception ends it for good instead of
    // skipping one pass. Anything thrown that does not derive from std::exception leaves Run.
    try {
        while (Pass()) {
        }
    } catch (const std::exception& e) {
        log.addFormat("MAIN LOOP EXCEPTION: %s", e.what());
        std::cout << "Error in Main Loop: " << e.what() << std::endl;
    }
}

bool MainLoop::Pass()
{
    LogSingleton& log = LogSingleton::instance();
    // The flag is looked at once per pass, so a stop set later takes effect after the current pass
    // and its pause, which is 2000 ms in the reduced modes.
    if (flagStop.load()) {
        return false;
    }
    for (MainLoopParticipant* participant : participants) {
        participant->StartOfPass();
    }
    // Read once, so one pass keeps to one mode even if another thread changes it meanwhile.
    const int mode = ProcessHealth::instance().get_opMode();
    const bool normalPass = mode != opModeSeriousFailure && mode != opModeCanBridge;
    // Each request published what it changed; a pass without one still publishes once.
    if (RunCommandRequests(rm_, normalPass) == 0) {
        PublishSnapshot(rm_);
    }
    // Both reduced modes return before ConnectBus and MergeJog: no connection try is made, no jog
    // values are handed over, and slowCnt stands still. Returning true keeps the loop going, so a
    // later change of mode is noticed.
    if (mode == opModeSeriousFailure) {
        char text[512];
        std::snprintf(text, sizeof text, "ERROR: %s", ProcessHealth::instance().get_seriousFailReason().c_str());
        DisplayMessages::instance().DisplayAndServerSetMessage(text);
        log.add(text);
        Pause(2000, false);
        return true;
    }
    if (mode == opModeCanBridge) {
        DisplayMessages::instance().DisplayAndServerSetMessage("CAN Bridge Mode");
        log.add("CAN Bridge Mode");
        Pause(2000, false);
        return true;
    }
    ConnectBus();
    // Copied after ConnectBus, which can pause for a second and run requests that publish newer
    // states; a copy taken earlier would be out of date by now.
    rs = rm_.Snapshot().Robot();
    for (MainLoopParticipant* participant : participants) {
        participant->Publish(rs, clock_);
    }
    MergeJog();
    SendSdoRequests();
    // A shutdown the control cycle asked for runs here, never on the cycle's thread.
    bool writeProject = false;
    if (Shutdown::TakeSystemShutdownRequest(&writeProject)) {
        PowerOff::ShutdownSystem(writeProject);
    }

    // slowCnt starts at 80, so the first status line comes at 160, after 80 passes, or about 2 s
    // at 25 ms each. Diagnostics follow at 500 and set the counter back to 0. As 500 is no
    // multiple of 80, the two steps do not fall into the same pass.
    ++slowCnt;
    if (slowCnt % statusEvery == 0) {
        StatusStep();
    }
    if (slowCnt >= diagnosticsAt) {
        DiagnosticsStep();
    }
    Pause(25, true);
    return true;
}

void MainLoop::ConnectBus()
{
    HardwareProtocol* protocol = rm_.Protocol();
    if (protocol == nullptr) {
        return;
    }
    if (protocol->GetConnectionStatus()) {
        // The tries count failures in a row: a bus that drops later gets five again.
        connectionTriesLeft = connectionTries;
        return;
    }
    // After five failed tries in a row the bus is left alone, while the rest of the pass carries
    // on.
    if (connectionTriesLeft <= 0) {
        return;
    }
    LogSingleton::instance().add("***************** Connecting CAN bus... ******************");
    // Counted before the attempt, with at most one attempt per pass: a dead bus takes the count
    // from 5 to 0 in five passes, each at least a second long.
    --connectionTriesLeft;
    // The clients are served while the bus settles: a connection try holds no request for long.
    Pause(1000, true);
    if (protocol->Connect()) {
        connectionTriesLeft = connectionTries;
    }
}

void MainLoop::MergeJog()
{
    float merged[9] = {};
    for (OperatorInput* input : mergedInputs) {
        float values[9] = {};
        input->GetJogValues(values);
        // Inputs add up per axis without a limit here: 80 from one and 70 from another give 150.
        for (int i = 0; i < 9; ++i) {
            merged[i] += values[i];
        }
    }
    float sum = 0.0f;
    for (float v : merged) {
        sum += v;
    }
    // The keyboard and the displays are alive as long as this loop asks them; a text client only
    // as long as its "ALIVEJOG" telegrams arrive.
    Clock::MonotonicTime alive = rm_.CycleClock().MonotonicNow();
    // The time stamp defaults to now, read from the cycle's clock rather than the loop's. Its
    // address goes to the text client so that the client can put in its own time; without that,
    // each pass would make a silent client look alive.
    if (sum == 0.0f && activeClient != nullptr) {
        activeClient->GetJogValues(merged);
        activeClient->JogAliveSince(&alive);
    }
    std::copy(std::begin(merged), std::end(merged), jogValues);
    rm_.SetJogValues(jogValues, alive);
}

void MainLoop::SendSdoRequests()
{
    for (OperatorInput* input : mergedInputs) {
        SdoRequest request;
        // Takes at most one request per input and pass. It is taken before the protocol is
        // checked, so a request that cannot be sent does not stay behind for a later pass.
        if (!input->TakeSdoRequest(&request)) {
            continue;
        }
        // With any other protocol the request is dropped without a word.
        auto* canopen = dynamic_cast<Hardware::HardwareProtocolCANopen*>(rm_.Protocol());
        if (canopen == nullptr) {
            continue;
        }
        LogSingleton::instance().add("Sending requested SDO message");
        canopen->sdo.SendSDO(request.device, request.address, request.subaddress, static_cast<unsigned>(request.value));
        // The same object is read back after the write. Sleep is used rather than Pause, so no
        // command request runs between the two.
        Sleep(5);
        canopen->sdo.RequestSDO(request.device, request.address, request.subaddress);
    }
}

void MainLoop::ResetJogValues()
{
    // The sources have to be cleared as well, because the next MergeJog would otherwise fetch the
    // old values again. The controller itself gets the zeros with that next hand-over, not here.
    for (OperatorInput* input : mergedInputs) {
        input->ResetJogValues();
    }
    if (activeClient != nullptr) {
        activeClient->ResetJogValues();
    }
    std::fill(std::begin(jogValues), std::end(jogValues), 0.0f);
}

void MainLoop::StatusStep()
{
    // The configuration is updated before the module groups are read, so the line is laid out by
    // the counts that hold afterwards.
    pm_.UpdateConfiguration(&rm_, false);
    rm_.UpdateConfiguration();
    const ModuleGroups g = ModuleGroupsOf(rm_.Protocol());
    std::ostringstream out;
    out << std::fixed << std::setprecision(1);
    // The position is the translation column of the pose matrix, rows 0 to 2 of column 3.
    out << "Pos: " << rs.pose(0, 3) << " " << rs.pose(1, 3) << " " << rs.pose(2, 3) << " " << rs.angleA
        << " " << rs.angleB << " " << rs.angleC;
    out << "    Joints:";
    for (int j = 0; j < 6; ++j) {
        out << " " << rs.jointSetpoints[j];
    }
    if (g.external > 0) {
        out << "   ExtJ: " << rs.jointSetpoints[6] << " " << rs.jointSetpoints[7] << " " << rs.jointSetpoints[8];
        out << "   Vel: " << rs.jointVelocities[6] << " " << rs.jointVelocities[7] << " " << rs.jointVelocities[8];
    }
    if (g.platform > 0) {
        out << "   Pltf: " << rs.platformSetpoints[0] << " " << rs.platformSetpoints[1] << " "
            << rs.platformSetpoints[2] << " " << rs.platformSetpoints[3] << " " << rs.jointSetpoints[4] << " "
            << rs.jointSetpoints[5];
    }
    if (g.tool > 0) {
        out << "   Grp: " << rs.gripperSetpoints[0];
    }
    out << "   Status: " << rs.hardwareState << ", " << rm_.TranslateKinErrorLog(rs.kinematicState);
    out << "   Prog: " << ProgramState(rm_.MotionInterpreter()) << ", " << ProgramState(rm_.LogicInterpreter());
    out << Camera::CameraManager::Instance().GetCLIStateString();
    LogSingleton::instance().add(out.str());
}

void MainLoop::DiagnosticsStep()
{
    LogSingleton& log = LogSingleton::instance();
    // Restarting the count here sets the rhythm of both slow steps; without it diagnostics would
    // run in every pass from 500 on.
    slowCnt = 0;
    rm_.GetFrequency();
    log.add(
        DiagnosticsErrorLine(rs, ModuleGroupsOf(rm_.Protocol()), rm_.OperationModesActive(), rm_.OperationModeValue()));
    const std::string words = DiagnosticsCANopenLine(rm_.Protocol());
    if (!words.empty()) {
        log.add(words);
    }
    log.addFormat("Board Temp: %.1lf  %.1lf  %.1lf  %.1lf  %.1lf  %.1lf", rs.boardTemperatures[0],
                  rs.boardTemperatures[1], rs.boardTemperatures[2], rs.boardTemperatures[3], rs.boardTemperatures[4],
                  rs.boardTemperatures[5]);
    log.addFormat("Ref State: Overall %d  Detailed: %d  %d  %d  %d  %d  %d", rs.referenceState,
                  rs.jointReferenced[0] ? 1 : 0, rs.jointReferenced[1] ? 1 : 0, rs.jointReferenced[2] ? 1 : 0,
                  rs.jointReferenced[3] ? 1 : 0, rs.jointReferenced[4] ? 1 : 0, rs.jointReferenced[5] ? 1 : 0);
    // Storing the counters here limits the writes to one per diagnostics step, about every 12.5 s
    // at 25 ms a pass. StartAfterProject reads them back at the next start.
    SystemCounters::instance().WriteVariablesToStorage();
}
