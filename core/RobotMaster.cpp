/*
 * Takes the controller through its life: wiring in the constructor, start-up in stages, changes of
 * limits at run time and an ordered end. Init reads the robot file, makes the kinematic and then
 * the protocol that is built on it. Home position and external axes go into that one kinematic,
 * and FinishInit then clones it for the path generators and the program memory and starts the
 * cycle as its last big step. Later changes of joint limits or the virtual box therefore have to
 * be repeated on the clones. State crosses threads as whole records copied under a mutex, or as
 * atomics.
 */
#include "core/RobotMaster.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/HardwareProtocolFactory.h"
#include "core/KinematicGuard.h"
#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/SystemCounters.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "kinematics/RobotKinematicTarvo4.h"
#include "programs/MemoryPosition.h"
#include "vision/CameraManager.h"

// A plain function, because the interpreters hold a callback pointer plus an untyped context. The
// constructor sets that context to the controller, which is what makes the cast valid; a null
// context is ignored.
void IPOErrorFunc(void* controller, IPO* ipo, bool resetOutputs)
{
    if (controller != nullptr) {
        static_cast<RobotMaster*>(controller)->IPOError(ipo, resetOutputs);
    }
}

// The three interpreters share one program memory, one plug-in manager and one state machine, so a
// variable set by one is seen by the others. The state machine itself is tied to the motion
// interpreter alone. The pointers handed out here are to members or to the camera singleton, and
// the class cannot be copied, so they stay valid as long as the controller does.
RobotMaster::RobotMaster()
{
    snapshot.SetRobotStateSource([this] { return GetRobotState(); });
    for (IPO* interpreter : {&ipo, &logicIpo, &directIpo}) {
        interpreter->errorContext = this;
        interpreter->errorCallback = &IPOErrorFunc;
        interpreter->stateMachine = &stateMachine;
        interpreter->SetMemory(&programMemory);
        interpreter->plugins = &plugins;
        interpreter->cameras = &Camera::CameraManager::Instance();
    }
    stateMachine.host = this;
    stateMachine.ipo = &ipo;
    directIpo.replayMode.store(IPO::ReplayOnce);
}

// The order matters: the cycle stops first, then the ways in for new requests close, then trigger
// starts still under way get up to 20 s to end, and only then is the bus disconnected.
// Disconnecting earlier would take the protocol away from work that still uses it.
RobotMaster::~RobotMaster()
{
    flagHardwareBusy.store(true);
    cycle.Stop();
    // The reference steps and the reset it handed the main loop use the outputs and the operations.
    cycle.CloseRequests();
    plcRequests.Close();
    outputs.WaitForTriggerStarts(std::chrono::milliseconds(20000));
    if (protocol) {
        protocol->Disconnect();
    }
    // Path threads hold the kinematic copies: let them end before the copies go.
    for (IPO* interpreter : {&ipo, &logicIpo, &directIpo}) {
        if (interpreter->pathGenerator != nullptr) {
            interpreter->pathGenerator->WaitForPathThreads(std::chrono::milliseconds(20000));
        }
    }
    // commandedShared and commandedMutex are declared after programMemory and so are destroyed
    // before it. Clearing the pointers here keeps the program memory from holding addresses of
    // objects that are gone.
    programMemory.SetKinematic(nullptr);
    programMemory.SetRobotState(nullptr, nullptr);
}

// Can end early in two ways. If the file read fails, a substitute kinematic and protocol are put
// in place; if the kinematic or protocol step fails, neither the gripper nor the commanded joints
// are set up, and the kinematic or protocol may still be null. That is why the later start-up
// calls test both pointers. The path generators are set up before the first exit, so the
// interpreters have theirs in either case.
void RobotMaster::Init(const std::string& name, const std::string& type, const std::string& robotFile)
{
    LogSingleton& log = LogSingleton::instance();
    settings.robotName = name;
    settings.robotTypeText = type;
    const std::string path = log.get_rootPath() + "Data/Robots/" + robotFile;

    const int fileResult = ReadConfigFile(path);
    InitPathGenerators();
    if (fileResult != 0) {
        // The reader has set the reason; these objects only keep the controller usable.
        kinematic = std::make_unique<RobotKinematicTarvo4>();
        protocol = HardwareProtocolFactory::CreateFallback(kinematic.get());
        return;
    }

    cycleTimeMS = settings.cycleTimeMS;
    log.add("RobotMaster: " + std::to_string(cycleTimeMS) + "ms cycle time");
    jog.InitRamps(settings, cycleTimeMS);
    if (!CreateKinematic(path) || !CreateProtocol(path)) {
        return;
    }

    log.add(" ");
    log.add(debugMode ? "Velnor DebugMode: On" : "Velnor DebugMode: Off");
    log.add("Set to true to run without or with partial hardware. Tag \"DebugMode\" in line \"Velnor\", robot ini file.");
    log.add(" ");

    InitGripper(ControllerSettings::instance().get_robotGripper());
    InitCommandedJoints();
}

// The velocity setting is copied here, so SetVelocitySetting has to be called before Init to have
// an effect on these interpreters.
void RobotMaster::InitPathGenerators()
{
    ipo.velocitySetting = velocitySetting;
    logicIpo.velocitySetting = velocitySetting;
    for (IPO* interpreter : {&ipo, &logicIpo, &directIpo}) {
        interpreter->InitPathGen(static_cast<IPO::PathGenType>(settings.pathGeneratorType), settings.smoothDistCart,
                                 settings.smoothDistJoint, settings.pathLookAhead);
    }
}

// False means only that the type key is unknown. A kinematic whose own Init fails is logged and
// kept, and start-up goes on with it.
bool RobotMaster::CreateKinematic(const std::string& path)
{
    RobotKinematic* created = RobotKinematic::CreateForTypeKey(settings.kinematicTypeKey, kinematic.get());
    if (created == nullptr) {
        return false;
    }
    // The factory is given the present kinematic and may hand the same object back. Resetting the
    // unique_ptr to the pointer it already holds would delete the object and keep a dangling
    // pointer.
    if (created != kinematic.get()) {
        kinematic.reset(created);
    }
    const KinematicGuard::Outcome init = KinematicGuard::Run(
        [&] { kinematic->Init(settings.robotName, settings.robotTypeText, path, velocitySetting); });
    if (!init.ok()) {
        LogSingleton::instance().addFormat(
            "RobotMaster: kinematic initialisation failed: %s",
            init.kind == KinematicGuard::Outcome::Code ? TranslateKinError(init.code) : init.text.c_str());
    }
    return true;
}

// Needs the kinematic, so it runs after CreateKinematic. The reading thread's priority follows
// from the cycle's: 49 gives 48, while 1 and 0 are passed on unchanged, since 1 is the lowest
// SCHED_FIFO priority and 0 stands for default scheduling.
bool RobotMaster::CreateProtocol(const std::string& path)
{
    bool recognised = false;
    protocol = HardwareProtocolFactory::Create(settings.protocolKey, kinematic.get(), &recognised, *clock);
    if (!recognised) {
        return false;
    }
    protocol->Init(settings.robotName, settings.robotTypeText, path);
    // A robot joint without a module would "move" with nothing on the bus following it.
    const int busJoints = protocol->nrOfRobotJoints.load();
    // The joint count is known only after the protocol's Init. With a six-joint kinematic, five
    // bus joints are refused and six or more pass; "None" is exempt because it names no bus to
    // follow the joints.
    if (settings.protocolKey != "None" && busJoints < kinematic->nrRobotJoints) {
        ProcessHealth::instance().RaiseSeriousFailure(
            "34 Robot Ini file not complete", "RobotMaster: the bus section names " + std::to_string(busJoints) +
                                                  " joints, the kinematic has " +
                                                  std::to_string(kinematic->nrRobotJoints) + ": refused!");
        return false;
    }
    cycle.ReportBusLoad();
    // The replies the cycle takes its measurements from are filed by the read thread: it runs just
    // below the cycle, or a loaded board would show fit modules as not heard.
    protocol->can.SetReadPriority(cyclePriority > 1 ? cyclePriority - 1 : cyclePriority);
    return true;
}

// Runs before the cycle thread exists, so commandedState can be written directly; just its shared
// mirror needs the lock.
void RobotMaster::InitCommandedJoints()
{
    clock->SleepFor(std::chrono::milliseconds(20));
    kinematic->cycleTimeMS = static_cast<double>(cycleTimeMS);
    // The velocity limits come from the kinematic, while each acceleration limit is handed back as
    // the jog already holds it. SyncJointVelData later replaces both.
    for (int j = 0; j < jointCount; ++j) {
        jog.SetJointLimits(j, kinematic->maxJointVelocities[j], jog.JointAccelerationLimit(j));
    }
    jog.ClearValues();
    // The kinematic starts from all-zero joints, and the set-points are then read back from it, so
    // both begin with the same values.
    const float zeros[jointCount] = {};
    kinematic->ResetLastJoints(zeros);
    kinematic->GetJoints(commandedState.jointSetpoints);
    {
        std::lock_guard<std::mutex> lock(commandedMutex);
        commandedShared = commandedState;
    }
    clock->SleepFor(std::chrono::milliseconds(1));
}

// An empty name means no gripper. Only a tool with the "bus" interface also needs the protocol, so
// this has to follow CreateProtocol.
void RobotMaster::InitGripper(const std::string& toolName)
{
    LogSingleton& log = LogSingleton::instance();
    log.add("Gripper initialization:");
    if (toolName.empty()) {
        log.add("No gripper attached to the robot (to change set type in project file).");
    } else if (kinematic) {
        kinematic->tool.Init(toolName);
        if (kinematic->tool.interface == "bus" && protocol) {
            protocol->InitTool(1, kinematic->tool.busID, kinematic->tool.gearScale, kinematic->tool.gearZero);
        }
    }
    log.add("");
}

// The position is recorded in the settings even when the kinematic refuses it; the refusal is only
// logged.
void RobotMaster::SetHomePos(const double* home)
{
    if (!kinematic) {
        return;
    }
    LogSingleton& log = LogSingleton::instance();
    float joints[jointCount];
    for (int j = 0; j < jointCount; ++j) {
        settings.homePosition[j] = home[j];
        joints[j] = static_cast<float>(home[j]);
    }
    // User form in, through the kinematic's own conversion; the set-points stay in user form,
    // which is what the cycle, the protocol and the program memory read.
    kinematic->ResetLastJoints(joints);
    const KinematicGuard::Outcome outcome = KinematicGuard::Run([&] { kinematic->SetJoints(joints, false); });
    if (outcome.kind == KinematicGuard::Outcome::Code) {
        log.addFormat("Error: Could not set joints during SetHomePos, error code %d: %s", outcome.code,
                      TranslateKinError(outcome.code));
    } else if (outcome.kind == KinematicGuard::Outcome::Exception) {
        log.addFormat("Error: Could not set joints during SetHomePos: %s", outcome.text.c_str());
    }
    // Joints and pose are read back rather than taken from the request, so after a refusal the
    // commanded state still matches what the kinematic holds.
    kinematic->GetJoints(commandedState.jointSetpoints);
    kinematic->GetPosition(&commandedState);
    commandedState.pose.MatrixToABC(&commandedState.angleA, &commandedState.angleB, &commandedState.angleC);
    std::lock_guard<std::mutex> lock(commandedMutex);
    commandedShared = commandedState;
}

// Has to run before FinishInit: the axes are added to the main kinematic alone, and the clones are
// made from it there. Unused slots among the three are skipped.
void RobotMaster::InitExternalJoints()
{
    for (int k = 0; k < 3; ++k) {
        if (!operations_.HasExternalAxis(k)) {
            continue;
        }
        const ExternalAxis axis = operations_.GetExternalAxis(k);
        if (protocol) {
            protocol->InitExternalJoint(axis);
        }
        if (kinematic) {
            kinematic->AddExternalAxis(axis);
        }
    }
}

void RobotMaster::InitDIOModule(int canId)
{
    if (protocol) {
        protocol->InitDIOModules(canId);
    }
}

void RobotMaster::FinishInit()
{
    LogSingleton& log = LogSingleton::instance();
    clock->SleepFor(std::chrono::milliseconds(1));
    const OperationModeSettings modes = ControllerSettings::instance().get_operationModes();
    operationModesActive = modes.operationModesActive;
    manualMaxVelMMPerSec = modes.manualMaxVelMMPerSec;
    dInOpModeAuto = modes.dInOpModeAuto;
    dInEnableMotionInManualMode = modes.dInEnableMotionInManualMode;
    if (operationModesActive) {
        log.addFormat("RobotMaster: OperationModes: Active=%d ManualModeMaxVel=%.2f [mm/s]   DInCh-Auto: %d  "
                      "DInCh-EnableManualMotion: %d",
                      operationModesActive ? 1 : 0, static_cast<double>(manualMaxVelMMPerSec), dInOpModeAuto,
                      dInEnableMotionInManualMode);
    }
    if (kinematic) {
        SyncJointVelData();
        pathKinematics.clear();
        // Each interpreter gets its own clone, so planning does not disturb the kinematic the
        // cycle works on. The raw pointers survive the vector's growth, because only the
        // unique_ptrs move, not the objects they own.
        for (IPO* interpreter : {&ipo, &logicIpo, &directIpo}) {
            pathKinematics.emplace_back(kinematic->clone());
            if (interpreter->pathGenerator != nullptr) {
                interpreter->pathGenerator->kinematic = pathKinematics.back().get();
            }
        }
        programMemoryKinematic.reset(kinematic->clone());
        programMemory.SetKinematic(programMemoryKinematic.get());
    }
    {
        std::lock_guard<std::mutex> lock(commandedMutex);
        commandedShared = commandedState;
    }
    programMemory.SetRobotState(&commandedShared, &commandedMutex);
    programMemory.SetVariableSingle("#parts-good", SystemCounters::instance().PartsGood.load(), false);
    programMemory.SetVariableSingle("#parts-bad", SystemCounters::instance().PartsBad.load(), false);
    // Started after the limits, clones and program memory are in place, because from here on the
    // cycle thread uses this state concurrently. The busy flag, set since construction, is cleared
    // only afterwards.
    cycle.Start();
    flagHardwareBusy.store(false);
}

// All nine joints are checked before anything is applied, so one bad joint leaves every limit as
// it was. Example: a joint stands at -180 to 180 and its module takes -170 to 170. Changing only
// the minimum to -90 passes, as the unchanged 180 is not judged; changing the maximum to 175 is
// refused.
bool RobotMaster::SetJointLimits(float limits[9][2], std::string* refusal)
{
    if (!kinematic) {
        return false;
    }
    // Only the joints whose limits change are checked.
    float current[9][2];
    kinematic->GetMinMaxValues(current);
    for (int j = 0; j < jointCount; ++j) {
        const float lo = limits[j][0];
        const float hi = limits[j][1];
        if (lo == current[j][0] && hi == current[j][1]) {
            continue;
        }
        char why[160] = "";
        double least = 0.0;
        double most = 0.0;
        // A limit the module cannot be sent is judged only when it changes.
        auto beyond = [&](float value, float was) { return value != was && (value < least || value > most); };
        // This test comes first because NaN makes every ordering comparison false and would slip
        // through both the range and the minimum-above-maximum checks.
        if (!std::isfinite(lo) || !std::isfinite(hi)) {
            std::snprintf(why, sizeof why, "joint %d: a limit is not a finite number", j + 1);
        } else if (protocol && protocol->SetPointRange(j, &least, &most) &&
                   (beyond(lo, current[j][0]) || beyond(hi, current[j][1]))) {
            std::snprintf(why, sizeof why, "joint %d: its module takes %.3f to %.3f only", j + 1, least, most);
        } else if (lo > hi) {
            std::snprintf(why, sizeof why, "joint %d: minimum %.3f above maximum %.3f", j + 1, static_cast<double>(lo),
                          static_cast<double>(hi));
        }
        if (why[0] != '\0') {
            LogSingleton::instance().addFormat("RobotMaster: joint limits refused, %s", why);
            if (refusal != nullptr) {
                *refusal = why;
            }
            return false;
        }
    }
    // The kinematic decides before the copies are touched, so its refusal leaves them all alike.
    // The refusal text is not written in that case.
    if (!kinematic->SetMinMaxValues(limits)) {
        return false;
    }
    for (const std::unique_ptr<RobotKinematic>& copy : pathKinematics) {
        copy->SetMinMaxValues(limits);
    }
    if (programMemoryKinematic) {
        programMemoryKinematic->SetMinMaxValues(limits);
    }
    return true;
}

// As with the joint limits, the main kinematic has to accept the box before the copies receive it.
bool RobotMaster::SetVirtualBox(bool active, const DataTypes::Vector3& min, const DataTypes::Vector3& max)
{
    if (!kinematic || !kinematic->SetVirtualBox(active, min, max)) {
        return false;
    }
    for (const std::unique_ptr<RobotKinematic>& copy : pathKinematics) {
        copy->SetVirtualBox(active, min, max);
    }
    if (programMemoryKinematic) {
        programMemoryKinematic->SetVirtualBox(active, min, max);
    }
    return true;
}

void RobotMaster::SyncJointVelData()
{
    if (!kinematic) {
        return;
    }
    for (int j = 0; j < jointCount; ++j) {
        jog.SetJointLimits(j, kinematic->maxJointVelocities[j], kinematic->maxJointAccelerations[j]);
    }
    // Comes after the loop over all joints on purpose: external axis k overwrites the jog limits
    // at index 6 + k, so the first external axis replaces the kinematic's values for index 6.
    for (int k = 0; k < 3; ++k) {
        if (operations_.HasExternalAxis(k)) {
            const ExternalAxis axis = operations_.GetExternalAxis(k);
            jog.SetJointLimits(6 + k, axis.VelMax, axis.Acc);
        }
    }
    for (IPO* interpreter : {&ipo, &logicIpo, &directIpo}) {
        interpreter->InitJointMaxValues(kinematic->maxJointVelocities, kinematic->maxJointAccelerations,
                                        kinematic->maxJointAccelerationIncs, static_cast<float>(kinematic->maxVelTrans),
                                        static_cast<float>(kinematic->maxAccLin),
                                        static_cast<float>(kinematic->maxAccLinInc), kinematic->maxVelOri,
                                        kinematic->maxAccOri, kinematic->maxAccOriInc);
    }
}

const char* RobotMaster::TranslateKinError(int code) const
{
    return RobotKinematic::TranslateError(code);
}

const char* RobotMaster::TranslateKinErrorLog(int code) const
{
    return RobotKinematic::TranslateErrorLog(code);
}

std::int64_t RobotMaster::NowUs() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(clock->MonotonicNow().time_since_epoch()).count();
}

// Returns a copy, completed before the lock is released, so a caller never sees a half-written
// record and can keep it without holding the mutex.
DataTypes::RobotState RobotMaster::GetRobotState() const
{
    std::lock_guard<std::mutex> lock(publishMutex);
    return publishedState;
}

// A running logic interpreter does not count as motion. For the jog, the request counts.
bool RobotMaster::IsMoving() const
{
    if (ipo.GetRunState() == IPO::RunStateRunning || directIpo.GetRunState() == IPO::RunStateRunning) {
        return true;
    }
    return jog.Requested();
}

// An infinite or NaN value is refused and the previous override stays in force.
void RobotMaster::SetOverride(float percent)
{
    if (!std::isfinite(percent)) {
        LogSingleton::instance().add("RobotMaster: override refused, not a finite number");
        return;
    }
    overridePercent.store(percent);
}


// The interpreter that reports is not looked at, so an error in any of the three has the same
// effect on the outputs.
void RobotMaster::IPOError(IPO*, bool stopped)
{
    if (!stopped) {
        return;
    }
    outputs.DOutResetOnError(false);
    LogSingleton::instance().add("RobotMaster: Resetting DOuts on error (IPOError)");
}

// Goes through the full mode change rather than StoreMotionType, so the steps that belong to a
// change are carried out too.
void RobotMaster::RestoreMotionMode()
{
    SetMotionMode(savedMotionType);
}
