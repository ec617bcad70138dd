// The interpreter's start-up configuration, direct moves and statement appending.
#include "motion/IPO.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "foundation/Matrix44.h"
#include "motion/PathGenerator_01Joint.h"
#include "motion/PathGenerator_02Linear.h"
#include "programs/CommandDIO.h"
#include "programs/CommandGripper.h"
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "programs/CommandRelative.h"
#include "programs/CommandWait.h"

namespace {

// The set-points hold the robot joints first and the external joints at indexes 6 to 8.
constexpr int jointCount = 9;
// Acceleration and smoothing of appended motion statements.
constexpr float appendedAcc = 40.0f;
// The value is above 0, which PreparePath needs in order to blend a motion into the next one.
constexpr float appendedSmooth = 20.0f;
// Appended linear motions give their velocity in percent of this.
constexpr float appendedLinearFullSpeed = 150.0f;

// With a count of 0 the result is true and the pointer is not touched, so a null array is allowed
// in that case.
bool AllFinite(const float* values, int count)
{
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            return false;
        }
    }
    return true;
}

bool AllFinite(const DataTypes::Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// A pose of a direct move: the translation, the rotation of the angles A, B, C, the angles and the
// external joints.
void SetPose(DataTypes::RobotState& state, const DataTypes::Vector3& translation, const DataTypes::Vector3& angles,
             const DataTypes::Vector3& external)
{
    state.pose.ABCToMatrix(angles.x, angles.y, angles.z);
    state.pose.SetTranslation(translation.x, translation.y, translation.z);
    state.pose(3, 3) = 1.0f;
    // The angles are kept beside the matrix, so both describe the same rotation and must be
    // changed together.
    state.angleA = angles.x;
    state.angleB = angles.y;
    state.angleC = angles.z;
    state.jointSetpoints[6] = external.x;
    state.jointSetpoints[7] = external.y;
    state.jointSetpoints[8] = external.z;
}

// A template, so that joint, linear and relative statements can share it. The caller passes the
// interpreter's own offset arrays, joint offsets first.
template <typename Statement>
void BindOffsets(Statement& statement, float* joint, float* cart)
{
    statement.jointOffsets = joint;
    statement.cartesianOffsets = cart;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Start-up configuration

void IPO::InitPathGen(PathGenType type, float smoothDistCart, float smoothDistJoint, int lookAhead)
{
    // Every type other than the linear one gets the joint generator, which takes no smoothing
    // distances; both distances are then ignored.
    std::unique_ptr<PathGenerator> built;
    if (type == PathGenTypeLinear) {
        built = std::make_unique<PathGenerator_02Linear>(smoothDistCart, smoothDistJoint, lookAhead);
    } else {
        built = std::make_unique<PathGenerator_01Joint>(lookAhead);
    }
    // The raw pointer is taken before the move, which leaves built empty. The vector owns the
    // generators, and earlier ones stay in it, so a second call switches the generator without
    // destroying the old one.
    pathGenerator = built.get();
    builtPathGenerators.push_back(std::move(built));
}

// Stores the limits for the statements and passes them on to the generator. InitPathGen must run
// first; otherwise the interpreter's own copies are set but no generator receives anything.
void IPO::InitJointMaxValues(float* jointVel, float* jointAcc, float* jointAccInc, float cartVel, float cartAcc,
                             float cartAccInc, double oriVel, double oriAcc, double oriAccInc)
{
    LogSingleton& log = LogSingleton::instance();
    for (int i = 0; i < jointCount; ++i) {
        // A null array leaves the values stored earlier unchanged.
        if (jointVel != nullptr) {
            jointMaxVelocity[i] = jointVel[i];
        }
        if (jointAcc != nullptr) {
            jointMaxAcceleration[i] = jointAcc[i];
        }
    }
    // Set before the generator is checked, because the velocity limit in GetNextPosition and the
    // cap in MoveLinear need it even without a generator.
    cartesianMaxVelocity = cartVel;
    if (pathGenerator == nullptr) {
        log.addError(ipoName + ": no path generator to take the limits");
        return;
    }
    const ControllerSettings& settings = ControllerSettings::instance();
    pathGenerator->Init(settings.get_pathGeneratorFlagOptimize(), settings.get_pathGeneratorSlicingMS(),
                        ipoType != IpoTypeMotion);
    pathGenerator->InitVelAcc(jointVel, jointAcc, jointAccInc, cartVel, cartAcc, cartAccInc, oriVel, oriAcc,
                              oriAccInc);
}

void IPO::TouchUpLastCommand()
{
    LogSingleton::instance().add("IPO:     TouchUp - not implemented yet");
}

// ---------------------------------------------------------------------------------------------
// Direct moves

void IPO::SetUpMotion(Command& command, bool jointCountsOfRobot)
{
    // Direct moves ask for the joint counts of the robot. Appended statements pass false and keep
    // the counts from their constructor.
    if (jointCountsOfRobot) {
        command.nrRobotJoints = GetNrRobotJoints();
        command.nrExternalJoints = GetNrExternalJoints();
    }
    command.InitJointMaxVelocities(jointMaxVelocity);
    command.programMemory = programMemory;
}

// Adds the statement as a program of its own. DirectMoveWanted has emptied the interpreter before,
// so this is the program that runs next. The direct moves only load it and do not set flagRunning
// themselves.
void IPO::LoadDirectMove(const std::shared_ptr<Command>& statement)
{
    RobotProgram program;
    program.commands.push_back(statement);
    // Taken only for the short insertion, after the program has been built. While it is held,
    // GetNextPosition skips its cycle instead of waiting.
    std::lock_guard<std::mutex> lock(programsMutex);
    programs.push_back(std::move(program));
}

namespace {

// Step 1 and 2 of every direct move: the interpreter is emptied; a move that is too slow or not a
// number goes no further. Non-finite values would otherwise reach the joint set-points.
bool DirectMoveWanted(IPO& ipo, const char* name, float velocity, bool targetFinite)
{
    // Runs before the checks, so a refused move also clears whatever was loaded. A caller cannot
    // try a move and keep the old program.
    ipo.DeleteAll();
    if (!std::isfinite(velocity) || !targetFinite) {
        LogSingleton::instance().addError(std::string("IPO: ") + name +
                                          " refused, target or velocity is not a finite number");
        return false;
    }
    // A velocity that is too low or negative is dropped without a log line, unlike one that is not
    // finite. The comparison is made in double, where the float 0.001 is slightly larger than
    // 0.001, so exactly that value is still accepted.
    return static_cast<double>(velocity) > 0.001;
}

} // namespace

void IPO::MoveJoint(const float* joints, float velocity)
{
    // The null test stands before AllFinite, so a null array is refused like a non-finite target.
    // The array must hold all nine values, external joints included.
    if (!DirectMoveWanted(*this, "MoveJoint", velocity, joints != nullptr && AllFinite(joints, jointCount))) {
        return;
    }
    auto statement = std::make_shared<CommandJoint>();
    SetUpMotion(*statement, true);
    statement->abortCondition = "false";
    BindOffsets(*statement, jointOffset, cartesianOffset);
    // The velocity is a percentage here, so 130 is cut to 100.
    statement->velPercent = std::min(velocity, 100.0f);
    std::copy(joints, joints + jointCount, statement->targetState.jointSetpoints);
    LoadDirectMove(statement);
}

void IPO::MoveRelativeJoint(const float* offsets, float velocity)
{
    if (!DirectMoveWanted(*this, "MoveRelativeJoint", velocity,
                          offsets != nullptr && AllFinite(offsets, jointCount))) {
        return;
    }
    auto statement = std::make_shared<CommandRelative>();
    SetUpMotion(*statement, true);
    statement->abortCondition = "false";
    BindOffsets(*statement, jointOffset, cartesianOffset);
    // The relative statement serves joint and Cartesian motions, so both fields must agree. The
    // commandType is what sends GetNextPosition into MotionStep, and moType selects the kind of
    // offset.
    statement->moType = CommandRelative::MotionJoint;
    statement->commandType = CommandTypeJoint;
    statement->velPercent = velocity;
    std::copy(offsets, offsets + jointCount, statement->offset.jointSetpoints);
    LoadDirectMove(statement);
}

void IPO::MoveLinear(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                     const DataTypes::Vector3& external, float velocity)
{
    if (!DirectMoveWanted(*this, "MoveLinear", velocity,
                          AllFinite(position) && AllFinite(orientation) && AllFinite(external))) {
        return;
    }
    auto statement = std::make_shared<CommandLinear>();
    SetUpMotion(*statement, true);
    statement->abortCondition = "false";
    BindOffsets(*statement, jointOffset, cartesianOffset);
    // Capped by the Cartesian maximum from InitJointMaxValues. With a maximum of 250, a request
    // for 300 becomes 250 and one for 100 stays. The comparison is in double because the maximum
    // is a double.
    statement->vel = static_cast<float>(std::min(static_cast<double>(velocity), cartesianMaxVelocity));
    SetPose(statement->targetState, position, orientation, external);
    LoadDirectMove(statement);
}

namespace {

// Builds the part of the statement that needs nothing from the interpreter. The maximum comes in
// as a parameter, and the caller still has to add the joint limits and offsets before loading it.
std::shared_ptr<CommandRelative> RelativeCartesian(int kind, const DataTypes::Vector3& offset,
                                                   const DataTypes::Vector3& orientation,
                                                   const DataTypes::Vector3& external, float velocity,
                                                   double cartesianMaxVelocity)
{
    auto statement = std::make_shared<CommandRelative>();
    statement->abortCondition = "false";
    statement->moType = kind;
    statement->commandType = CommandTypeCartesian;
    statement->vel = static_cast<float>(std::min(static_cast<double>(velocity), cartesianMaxVelocity));
    SetPose(statement->offset, offset, orientation, external);
    return statement;
}

} // namespace

// Shared by the base and tool variants, which differ only in the kind and in the name used in the
// refusal message. The statement is complete before LoadDirectMove makes it visible to the control
// cycle.
void IPO::MoveRelativeCartesian(const char* name, int kind, const DataTypes::Vector3& offset,
                                const DataTypes::Vector3& orientation, const DataTypes::Vector3& external,
                                float velocity)
{
    if (!DirectMoveWanted(*this, name, velocity, AllFinite(offset) && AllFinite(orientation) && AllFinite(external))) {
        return;
    }
    auto statement = RelativeCartesian(kind, offset, orientation, external, velocity, cartesianMaxVelocity);
    SetUpMotion(*statement, true);
    BindOffsets(*statement, jointOffset, cartesianOffset);
    LoadDirectMove(statement);
}

void IPO::MoveRelativeBase(const DataTypes::Vector3& offset, const DataTypes::Vector3& orientation,
                           const DataTypes::Vector3& external, float velocity)
{
    MoveRelativeCartesian("MoveRelativeBase", CommandRelative::MotionCartBase, offset, orientation, external,
                          velocity);
}

void IPO::MoveRelativeTool(const DataTypes::Vector3& offset, const DataTypes::Vector3& orientation,
                           const DataTypes::Vector3& external, float velocity)
{
    MoveRelativeCartesian("MoveRelativeTool", CommandRelative::MotionCartTool, offset, orientation, external,
                          velocity);
}

// ---------------------------------------------------------------------------------------------
// Appending

void IPO::AppendToMainProgram(const std::shared_ptr<Command>& statement)
{
    // Set before the lock is taken, while no other thread can see the statement yet.
    statement->programMemory = programMemory;
    std::lock_guard<std::mutex> lock(programsMutex);
    // The first append to an empty interpreter creates program 0, so no program has to be loaded
    // beforehand.
    if (programs.empty()) {
        programs.emplace_back("new.xml");
    }
    std::vector<std::shared_ptr<Command>>& statements = programs[0].commands;
    statements.push_back(statement);
    if (statements.size() > 1) {
        // Links the new statement to the one before it. For the third statement the size is 3 and
        // previous is 1, so statement 1 gets successor 2 and the new one gets predecessor 1. A
        // first statement has nothing to link to and keeps its constructor values, as does the
        // successor of the last one.
        const int previous = static_cast<int>(statements.size()) - 2;
        statements[static_cast<std::size_t>(previous)]->successor = previous + 1;
        statement->predecessor = previous;
    }
}

namespace {

void RefuseNotFinite(const char* name)
{
    LogSingleton::instance().addError(std::string("IPO:     ") + name + " refused, a value is not a finite number");
}

// The first count values, at most the 9 a statement holds.
int Bounded(int count)
{
    // A count of 12 becomes 9 and one of -3 becomes 0, so the copies that follow stay inside the
    // nine set-points.
    return std::max(0, std::min(count, jointCount));
}

} // namespace

bool IPO::AddCommandWait(int /*nr*/, long ms)
{
    auto statement = std::make_shared<CommandWait>();
    // The statement holds 32 bits while a long can be wider. A wait of 3000000000 ms is cut to
    // 2147483647 instead of wrapping to a negative time, and the log shows the value that was
    // stored.
    const long clamped = std::max<long>(std::numeric_limits<std::int32_t>::min(),
                                        std::min<long>(ms, std::numeric_limits<std::int32_t>::max()));
    statement->waitMs = static_cast<std::int32_t>(clamped);
    AppendToMainProgram(statement);
    LogSingleton::instance().addFormat("IPO:     Added CommandWait %ld ms", clamped);
    return true;
}

bool IPO::AddCommandDIO(int /*nr*/, int channel, bool state)
{
    LogSingleton& log = LogSingleton::instance();
    // Checked before anything is created, so a refused channel leaves the program unchanged. Valid
    // channels run from 0 to maxIOs - 1.
    if (channel < 0 || channel >= DataTypes::RobotState::maxIOs) {
        log.addFormat("IPO:     CommandDIO refused, channel %d is outside the digital outputs", channel);
        return false;
    }
    auto statement = std::make_shared<CommandDIO>();
    statement->channel = channel;
    statement->channelState = state;
    statement->digitalOutput = true;
    AppendToMainProgram(statement);
    log.addFormat("IPO:     Added CommandDIO ch: %d state: %d", channel, state ? 1 : 0);
    return true;
}

bool IPO::AddCommandGripper(int /*nr*/, const float* values)
{
    // The array must hold at least three values. Null is refused with the same message as a value
    // that is not finite.
    if (values == nullptr || !AllFinite(values, 3)) {
        RefuseNotFinite("CommandGripper");
        return false;
    }
    auto statement = std::make_shared<CommandGripper>();
    std::copy(values, values + 3, statement->gripperValues);
    AppendToMainProgram(statement);
    LogSingleton::instance().addFormat("IPO:     Added CommandGripper %.1lf", static_cast<double>(values[0]));
    return true;
}

bool IPO::AddCommandJoint(int /*nr*/, int count, const float* joints, float velocity)
{
    // A null array counts as having no values, which keeps AllFinite and the copy below from
    // reading through it.
    const int n = joints != nullptr ? Bounded(count) : 0;
    if (!std::isfinite(velocity) || !AllFinite(joints, n)) {
        RefuseNotFinite("joint motion");
        return false;
    }
    auto statement = std::make_shared<CommandJoint>();
    // The joint limits are filled in but the joint counts are not, as for every appended motion.
    SetUpMotion(*statement, false);
    BindOffsets(*statement, jointOffset, cartesianOffset);
    // Only the first n set-points are written; the rest keep the values from the constructor.
    std::copy(joints, joints + n, statement->targetState.jointSetpoints);
    statement->velPercent = velocity;
    statement->acc = appendedAcc;
    statement->smooth = appendedSmooth;
    statement->abortCondition = "false";
    AppendToMainProgram(statement);
    LogSingleton::instance().add("IPO:     Added joint motion");
    return true;
}

bool IPO::AddCommandRelativeJoint(int /*nr*/, int count, const float* offsets, float velocity)
{
    const int n = offsets != nullptr ? Bounded(count) : 0;
    if (!std::isfinite(velocity) || !AllFinite(offsets, n)) {
        RefuseNotFinite("relative joint motion");
        return false;
    }
    auto statement = std::make_shared<CommandRelative>();
    SetUpMotion(*statement, false);
    BindOffsets(*statement, jointOffset, cartesianOffset);
    statement->moType = CommandRelative::MotionJoint;
    // Marks the statement as a motion. With CommandTypeOther, GetNextPosition would run it in
    // StatementLoop and PreparePath would end its look-ahead there.
    statement->commandType = CommandTypeJoint;
    std::copy(offsets, offsets + n, statement->offset.jointSetpoints);
    statement->velPercent = velocity;
    statement->acc = appendedAcc;
    statement->smooth = appendedSmooth;
    statement->abortCondition = "false";
    AppendToMainProgram(statement);
    const DataTypes::Vector3 shown = statement->offset.pose.GetTranslation();
    LogSingleton::instance().addFormat("IPO:     Added relative joint motion %.1lf %.1lf %.1lf",
                                       static_cast<double>(shown.x), static_cast<double>(shown.y),
                                       static_cast<double>(shown.z));
    return true;
}

bool IPO::AddCommandLinear(int /*nr*/, float x, float y, float z, float a, float b, float c, float e1, float e2,
                           float e3, float velocity)
{
    // Collected into one array so that a single check covers the pose, the external joints and the
    // velocity before a statement exists.
    const float values[10] = {x, y, z, a, b, c, e1, e2, e3, velocity};
    if (!AllFinite(values, 10)) {
        RefuseNotFinite("Command Linear");
        return false;
    }
    auto statement = std::make_shared<CommandLinear>();
    SetUpMotion(*statement, false);
    BindOffsets(*statement, jointOffset, cartesianOffset);
    // Only the angles are kept: the statement builds its rotation from them when it starts.
    DataTypes::RobotState& target = statement->targetState;
    target.pose.SetTranslation(x, y, z);
    target.angleA = a;
    target.angleB = b;
    target.angleC = c;
    target.jointSetpoints[6] = e1;
    target.jointSetpoints[7] = e2;
    target.jointSetpoints[8] = e3;
    // Turns the percentage into mm/s: 50 gives 50 / 100 * 150 = 75. The log line below shows this
    // converted value, not the percentage passed in.
    statement->vel = velocity / 100.0f * appendedLinearFullSpeed;
    statement->acc = appendedAcc;
    statement->smooth = appendedSmooth;
    statement->abortCondition = "false";
    AppendToMainProgram(statement);
    LogSingleton::instance().addFormat(
        "IPO:     Added Command Linear: %.1lf %.1lf %.1lf --  %.1lf %.1lf %.1lf  with %.1lf mm/s",
        static_cast<double>(x), static_cast<double>(y), static_cast<double>(z), static_cast<double>(a),
        static_cast<double>(b), static_cast<double>(c), static_cast<double>(statement->vel));
    return true;
}

namespace {

// An appended Cartesian relative motion; null (refused with a log line) when a value is not a number.
std::shared_ptr<CommandRelative> AppendedRelativeCartesian(int kind, float dx, float dy, float dz, float velocity)
{
    const float values[4] = {dx, dy, dz, velocity};
    if (!AllFinite(values, 4)) {
        RefuseNotFinite("relative linear motion");
        return nullptr;
    }
    auto statement = std::make_shared<CommandRelative>();
    statement->moType = kind;
    statement->commandType = CommandTypeCartesian;
    statement->offset.pose.SetTranslation(dx, dy, dz);
    statement->offset.angleA = statement->offset.angleB = statement->offset.angleC = 0.0f;
    // Taken as given, without the percentage conversion that AddCommandLinear makes.
    statement->vel = velocity;
    statement->acc = appendedAcc;
    statement->smooth = appendedSmooth;
    statement->abortCondition = "false";
    return statement;
}

} // namespace

bool IPO::AppendRelativeCartesian(int kind, float dx, float dy, float dz, float velocity)
{
    // The values are checked while the statement is built, so a null result means that the refusal
    // is already logged and the program is unchanged.
    std::shared_ptr<CommandRelative> statement = AppendedRelativeCartesian(kind, dx, dy, dz, velocity);
    if (!statement) {
        return false;
    }
    SetUpMotion(*statement, false);
    BindOffsets(*statement, jointOffset, cartesianOffset);
    // Appended last, because the control cycle can reach the statement from then on and must find
    // its limits and offsets in place.
    AppendToMainProgram(statement);
    LogSingleton::instance().addFormat("IPO:     Added relative linear motion %.1lf %.1lf %.1lf",
                                       static_cast<double>(dx), static_cast<double>(dy), static_cast<double>(dz));
    return true;
}

bool IPO::AddCommandRelativeLinear(int /*nr*/, float dx, float dy, float dz, float velocity)
{
    // The offset is applied along the base axes; AddCommandRelativeTool differs only in passing
    // the tool kind.
    return AppendRelativeCartesian(CommandRelative::MotionCartBase, dx, dy, dz, velocity);
}

bool IPO::AddCommandRelativeTool(int /*nr*/, float dx, float dy, float dz, float velocity)
{
    return AppendRelativeCartesian(CommandRelative::MotionCartTool, dx, dy, dz, velocity);
}
