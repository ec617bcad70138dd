/*
 * Turns a chain of motion statements into drivable elements and evaluates them once per control
 * cycle. SetFirstCmd resets the chain and SetNextCmd extends it. ComputePath then builds the
 * geometry in BuildElements, fixes speeds and end times in PlanVelocities, and publishes the
 * result. GetJointPosition walks the finished table by elapsed time. InitVelAcc has to come before
 * ComputePath, because the limits are handed to each element as it is stored. The element table,
 * timeTable and the current element's start time are shared by both sides, with pathReady deciding
 * when the table may be read.
 */
#include "motion/PathGenerator_02Linear.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "foundation/LogSingleton.h"
#include "kinematics/RobotKinematic.h"
#include "motion/PathElementCircular.h"
#include "motion/PathElementJointSet.h"
#include "motion/PathElementLine.h"
#include "motion/PathElementSpline.h"
#include "motion/PathElementSpline6.h"
#include "programs/Command.h"
#include "programs/CommandCircular.h"
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"

namespace {

constexpr int nine = DataTypes::RobotState::jointCount;

// The row of nine values as the set-up lines show them.
std::string Row(const char* label, const float* values)
{
    std::string text = label;
    char number[32];
    for (int i = 0; i < nine; ++i) {
        // snprintf cuts a number longer than the buffer, so an extreme value shortens the log text
        // instead of writing past the end.
        std::snprintf(number, sizeof number, " %.1f", static_cast<double>(values[i]));
        text += number;
    }
    return text;
}

std::string Limits(const char* label, float vel, float acc, float accInc)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s Vel: %.1f  Acc: %.1f  AccInc: %.1f", label, static_cast<double>(vel),
                  static_cast<double>(acc), static_cast<double>(accInc));
    return text;
}

// A null source leaves the destination as it was, so InitVelAcc keeps the earlier limits for a
// joint array that is not supplied.
void CopyNine(const float* from, float* to)
{
    if (from == nullptr) {
        return;
    }
    std::copy(from, from + nine, to);
}

} // namespace

// A chain of n statements needs n segments and n - 1 blends. With a lookAhead of 4 the table gets
// 2 * (4 + 1) = 10 slots, enough for the 9 elements of five statements.
PathGenerator_02Linear::PathGenerator_02Linear(float cartDistance, float jointDistance, int lookAheadValue)
    : PathGenerator(lookAheadValue),
      smoothDistCart(cartDistance),
      smoothDistJoint(jointDistance),
      elements(2 * (static_cast<std::size_t>(lookAhead) + 1))
{
}

PathGenerator_02Linear::~PathGenerator_02Linear()
{
    // A path thread may still be building elements into the members destroyed here.
    WaitForPathThreads(std::chrono::milliseconds(10000));
}

void PathGenerator_02Linear::Init(bool optimizeValue, int /*slicingMs*/, bool quietValue)
{
    quiet = quietValue;
    optimize.store(optimizeValue);
    if (!quiet) {
        LogSingleton::instance().addFormat("PGLinear: Optimize: %d LookAhead: %d", optimizeValue ? 1 : 0, lookAhead);
    }
}

// Stores the limits that Store later passes to every new element. A call made after ComputePath
// does not reach the elements already in the table. The quiet flag from Init suppresses only the
// log lines, so Init should run first if they are unwanted.
void PathGenerator_02Linear::InitVelAcc(float* jv, float* ja, float* jai, double cv, double ca, double cai, double ov,
                                        double oa, double oai)
{
    CopyNine(jv, jointVel);
    CopyNine(ja, jointAcc);
    CopyNine(jai, jointAccInc);
    cartVel = static_cast<float>(cv);
    cartAcc = static_cast<float>(ca);
    cartAccInc = static_cast<float>(cai);
    oriVel = static_cast<float>(ov);
    oriAcc = static_cast<float>(oa);
    oriAccInc = static_cast<float>(oai);
    if (quiet) {
        return;
    }
    LogSingleton& log = LogSingleton::instance();
    log.add("");
    log.add("PGLinear - Motion Base Parameter");
    log.add(Row("JointVel:   ", jointVel));
    log.add(Row("JointAcc:   ", jointAcc));
    log.add(Row("JointAccInc:", jointAccInc));
    log.add(Limits("Cart - ", cartVel, cartAcc, cartAccInc));
    log.add(Limits("Ori  - ", oriVel, oriAcc, oriAccInc));
    log.add("");
}

// Starts a new chain and drops the old one. Clearing pathReady first makes GetJointPosition answer
// -1 until the next path is published. A null cmd is accepted here and counts as Cartesian, but
// BuildElements throws when it meets the empty slot.
void PathGenerator_02Linear::SetFirstCmd(std::shared_ptr<Command> cmd, DataTypes::RobotState* start, int index,
                                         int successor)
{
    auto lock = LockForSetUp();
    pathReady.store(false, std::memory_order_release);
    chainClosed = false;
    // The kind has to be read before the move below, which leaves cmd empty.
    chainKind = cmd ? static_cast<int>(cmd->commandType) : static_cast<int>(CommandTypeCartesian);
    commands[0] = std::move(cmd);
    commandIndices[0] = index;
    successorIndices[0] = successor;
    commandCount = 1;
    // No evaluation runs here: this is the control thread, the only one that evaluates.
    DeleteElements();
    // Without a start state the chain begins from the startState of the previous set-up.
    if (start != nullptr) {
        startState = *start;
    }
    // The first cycle of the path must not hand out the previous path's joints, nor zeros.
    evalState = startState;
    // Gives the kinematic the joints the path begins from, ahead of the first conversion in
    // ConvertToJoints.
    if (kinematic != nullptr) {
        kinematic->SetJoints(startState.jointSetpoints, false);
    }
    // waiting stays as it is: the next path thread clears it
}

// Extends the chain while the kinds match. For linear, linear, joint, linear the joint statement
// closes the chain, and the last linear one is refused as well although its kind fits: accepting
// it would skip the joint move in between. A null cmd is ignored and does not close the chain.
void PathGenerator_02Linear::SetNextCmd(std::shared_ptr<Command> cmd, int index, int successor)
{
    if (!cmd) {
        return;
    }
    if (static_cast<int>(cmd->commandType) != chainKind) {
        chainClosed = true;
        return;
    }
    if (chainClosed) {
        return;
    }
    if (!AppendCommand(std::move(cmd), index, successor)) {
        LogSingleton::instance().add("PGLinear::Could not set Position, look-ahead is limited");
    }
}

// With elementCount back at zero GetJointPosition answers -1, even if pathReady is still set.
void PathGenerator_02Linear::ClearPathBuffers()
{
    RetireElements();
}

void PathGenerator_02Linear::RetireElements()
{
    // Moving out of a slot leaves it null, so the table keeps its size and Store can fill it again
    // from the front.
    for (auto& element : elements) {
        if (element) {
            retired.push_back(std::move(element));
        }
    }
    elementCount = 0;
    currentElement = 0;
    elementStartTime = 0.0;
    std::fill(timeTable.begin(), timeTable.end(), 0.0f);
}

void PathGenerator_02Linear::DeleteElements()
{
    RetireElements();
    retired.clear();
}

void PathGenerator_02Linear::ApplyProgramOffsets(const Command& command, DataTypes::RobotState* target)
{
    if (target == nullptr) {
        return;
    }
    // The joint case returns early, so a statement is treated as either joint or linear, never
    // both. A statement that is neither passes through unchanged.
    if (const auto* joint = dynamic_cast<const CommandJoint*>(&command)) {
        if (joint->jointOffsets != nullptr) {
            for (int i = 0; i < nine; ++i) {
                target->jointSetpoints[i] += joint->jointOffsets[i];
            }
        }
        return;
    }
    if (const auto* linear = dynamic_cast<const CommandLinear*>(&command)) {
        if (linear->cartesianOffsets != nullptr) {
            const float* c = linear->cartesianOffsets;
            target->pose.SetTranslation(target->pose.GetTranslation() + DataTypes::Vector3(c[0], c[1], c[2]));
            target->angleA += c[3];
            target->angleB += c[4];
            target->angleC += c[5];
            // The offsets were added to the separate angle fields, so the pose's rotation has to
            // be rebuilt from them, or it would still describe the orientation without offsets.
            target->UpdateMatrixFromABC();
        }
        if (linear->jointOffsets != nullptr) {
            // Zero-based 6 to 8 are the joints counted 7 to 9. The first six follow from the pose
            // by inverse kinematics, so an offset on them would have no place here.
            for (int k = 6; k < nine; ++k) {
                target->jointSetpoints[k] += linear->jointOffsets[k];
            }
        }
    }
}

// Takes ownership and appends at elementCount, so the caller finds the new element at elementCount
// - 1. The limits are set before any geometry or acceleration is prepared. A full table throws,
// which ComputePath turns into status -1 unless a waiter is present.
void PathGenerator_02Linear::Store(std::unique_ptr<Programs::PathElement> element)
{
    if (elementCount < 0 || static_cast<std::size_t>(elementCount) >= elements.size()) {
        throw std::out_of_range("PGLinear: element table full");
    }
    element->SetMotionParameter(jointVel, jointAcc, jointAccInc, cartVel, cartAcc, cartAccInc, oriVel, oriAcc,
                                oriAccInc);
    element->SetDebugFlag(debug);
    elements[static_cast<std::size_t>(elementCount)] = std::move(element);
    ++elementCount;
}

// Chooses the segment type from the chain's kind first and the statement's class name second.
// Cartesian statements other than circular ones become lines.
std::unique_ptr<Programs::PathElement> PathGenerator_02Linear::MakeSegment(const Command& command, int slot) const
{
    const int index = commandIndices[static_cast<std::size_t>(slot)];
    const int next = successorIndices[static_cast<std::size_t>(slot)];
    if (chainKind != CommandTypeCartesian) {
        return std::make_unique<Programs::PathElementJointSet>(index, next);
    }
    if (command.className == "CommandCircular") {
        const auto* circular = dynamic_cast<const CommandCircular*>(&command);
        // The class name alone is not enough: the object must really be a circular statement and
        // own a circle, since the arc has no geometry otherwise.
        if (circular == nullptr || !circular->circle) {
            throw std::runtime_error("PGLinear: circular statement without a circle");
        }
        return std::make_unique<Programs::PathElementCircular>(index, next, circular->circle);
    }
    return std::make_unique<Programs::PathElementLine>(index, next);
}

// The blend is created with the indices of the statement it leads into, not of the one it leaves.
std::unique_ptr<Programs::PathElement> PathGenerator_02Linear::MakeBlend(int slot) const
{
    const int index = commandIndices[static_cast<std::size_t>(slot)];
    const int next = successorIndices[static_cast<std::size_t>(slot)];
    if (chainKind != CommandTypeCartesian) {
        return std::make_unique<Programs::PathElementSpline6>(index, next);
    }
    return std::make_unique<Programs::PathElementSpline>(index, next);
}

// Three statements give the order segment 0, blend 1, segment 1, blend 2, segment 2. Each pass
// stores one statement's segment, preceded by its blend except on the first pass, and carries the
// corner and the shortened end over to the next pass.
bool PathGenerator_02Linear::BuildElements()
{
    const bool cartesian = chainKind == CommandTypeCartesian;
    const int m = commandCount;
    DataTypes::RobotState target = startState;  // T: where the statement before ends
    DataTypes::RobotState p0 = startState;
    DataTypes::RobotState p1 = startState;
    DataTypes::RobotState e;  // shortened end of the previous segment
    DataTypes::RobotState k;  // the corner
    float previousDistance = 0.0f;
    float previousVel = 0.0f;
    Programs::PathElement* previousSegment = nullptr;

    for (int i = 0; i < m; ++i) {
        // Checked once per statement, so a waiter is held up for one statement's work at most, not
        // for the whole chain.
        if (waiting.load()) {
            return false;
        }
        Command* command = commands[static_cast<std::size_t>(i)].get();
        if (command == nullptr) {
            throw std::runtime_error("PGLinear: empty statement slot");
        }
        float vel = 0.0f;
        float velPercent = 0.0f;
        float acc = 0.0f;
        float smooth = 0.0f;
        DataTypes::RobotState next;
        // The previous target goes in unshortened and with its offsets applied, so a statement
        // that depends on its start builds on the programmed corner, not on the rounded path.
        command->GetTargetPosition(&target, &next, vel, velPercent, acc, smooth);
        ApplyProgramOffsets(*command, &next);
        target = next;

        const float a = acc / 100.0f;
        // A joint statement's share of the joints' maximum velocity, never beyond it.
        const float v = cartesian ? vel : std::min(velPercent / 100.0f, 1.0f);
        // Smoothing is a percentage of the configured distance: smooth 50 with a distance of 40
        // gives 20.
        const float s = (cartesian ? smoothDistCart : smoothDistJoint) * smooth / 100.0f;
        const bool first = i == 0;
        const bool last = i == m - 1;

        Programs::PathElement* blend = nullptr;
        if (!first) {
            // Stored ahead of the segment to keep the table in driving order, but initialised only
            // further down, because its end point is the segment's shortened start, known after
            // PrepareGeometry.
            Store(MakeBlend(i));
            blend = elements[static_cast<std::size_t>(elementCount - 1)].get();
        }
        Store(MakeSegment(*command, i));
        Programs::PathElement* segment = elements[static_cast<std::size_t>(elementCount - 1)].get();
        // The chain starts and ends at rest, so the first segment enters at 0 and the last leaves
        // at 0. Inner segments are planned to pass through at full v.
        segment->Init(target, v, first ? 0.0f : v, last ? 0.0f : v, a, 0.0f, 0.0f);
        // p0 goes in as the corner and comes back as the shortened start, while p1 receives the
        // shortened end. The outer ends of the chain are not shortened, so the start and the final
        // target are met exactly.
        segment->PrepareGeometry(p0, first ? 0.0f : previousDistance, last ? 0.0f : s, p1);

        if (blend != nullptr) {
            const DataTypes::RobotState& shortenedStart = p0;
            const bool circular =
                segment->name == "Circular" || (previousSegment != nullptr && previousSegment->name == "Circular");
            auto* cartesianBlend = dynamic_cast<Programs::PathElementSpline*>(blend);
            // An arc leaves its end along the tangent, which in general does not point at the
            // corner, so one control point at k would put a kink in the path. Two control points
            // on the tangents replace it.
            if (circular && cartesianBlend != nullptr) {
                const DataTypes::Vector3 from = e.pose.GetTranslation();
                const DataTypes::Vector3 to = shortenedStart.pose.GetTranslation();
                const float d = (to - from).Length();
                // For d = 100 the reach is 30: k1 lies at from + 30 * endDir and k2 at to - 30 *
                // startDir. Everything but the translation is still taken from the corner.
                const auto reach = static_cast<float>(0.3 * static_cast<double>(d));
                DataTypes::RobotState k1 = k;
                // previousSegment cannot be null here, since a blend exists only from the second
                // statement on.
                k1.pose.SetTranslation(from + previousSegment->endDir * reach);
                DataTypes::RobotState k2 = k1;
                k2.pose.SetTranslation(to - segment->startDir * reach);
                cartesianBlend->InitSpline(e, k1, k2, shortenedStart, v, previousVel, v, a, 0.0f, 0.0f);
            } else {
                blend->InitSpline(e, k, shortenedStart, v, previousVel, v, a, 0.0f, 0.0f);
            }
        }
        if (!last) {
            // What the next pass needs for its blend: the shortened end of this segment, and the
            // programmed corner both as control point and as unshortened start.
            e = p1;
            k = target;
            p0 = target;
        }
        // The same distance shortens this segment's end and the next one's start, so the blend
        // begins and ends equally far from the corner.
        previousDistance = s;
        previousVel = v;
        previousSegment = segment;
    }
    return !waiting.load();
}

// Works in two passes because a blend depends on both neighbours. With five elements the segments
// are 0, 2 and 4 and the blends 1 and 3; blend 1 takes its speeds from elements 0 and 2. This
// relies on the strict alternation BuildElements produces.
void PathGenerator_02Linear::PlanVelocities()
{
    const int n = elementCount;
    if (n <= 0) {
        return;
    }
    std::vector<float> reached(static_cast<std::size_t>(n), 0.0f);
    for (int i = 0; i < n; ++i) {
        Programs::PathElement& element = *elements[static_cast<std::size_t>(i)];
        element.PrepareAcceleration();
        reached[static_cast<std::size_t>(i)] = element.GetVel();
    }
    // A blend enters and leaves at what its neighbours really reach, which a short segment may not.
    for (int i = 1; i + 1 < n; i += 2) {
        Programs::PathElement& blend = *elements[static_cast<std::size_t>(i)];
        blend.velIn = reached[static_cast<std::size_t>(i - 1)];
        blend.velOut = reached[static_cast<std::size_t>(i + 1)];
        blend.PrepareAcceleration();
    }
    // Summed only after the second pass, since new blend speeds can change durations. Durations of
    // 400, 100 and 300 ms give the end times 400, 500 and 800.
    float t = 0.0f;
    for (int i = 0; i < n; ++i) {
        t += elements[static_cast<std::size_t>(i)]->GetDuration();
        timeTable[static_cast<std::size_t>(i)] = t;
    }
}

// Returns 0 on success, on a bad command count and on a cut-short chain alike, so the return value
// does not tell whether a path exists; status and pathReady do.
int PathGenerator_02Linear::ComputePath()
{
    pathReady.store(false, std::memory_order_release);
    // A computation may follow one that gave up half-way without a new set-up.
    RetireElements();
    if (commandCount < 0 || static_cast<std::size_t>(commandCount) > commands.size()) {
        LogSingleton::instance().addFormat(
            "PathGen Error in ComputePath(): nrOfSetPoints > setPoints.size(): %d > %d", commandCount,
            static_cast<int>(commands.size()));
        status.store(-1);
        return 0;
    }
    try {
        // Checked on the path thread so that the problem shows before driving, as GetJointPosition
        // uses the kinematic without a null test. Joint chains need none.
        if (chainKind == CommandTypeCartesian && kinematic == nullptr) {
            throw std::runtime_error("PGLinear: no kinematic to convert the path");
        }
        if (!BuildElements()) {
            // Cut short for a waiter, who is about to set up the next chain: never driven.
            return 0;
        }
        PlanVelocities();
    } catch (...) {
        // The path thread reports what was thrown; without a path the program must not wait on.
        if (!waiting.load()) {
            status.store(-1);
        }
        throw;
    }
    // Stays last: elements, speeds and end times must be complete before the control thread may
    // read them.
    PublishPath();
    return 0;
}

// evalState keeps its joints between cycles, so SetPosition is handed those of the previous point,
// and GetJoints then replaces them with the new solution.
void PathGenerator_02Linear::ConvertToJoints()
{
    try {
        kinematic->SetPosition(evalState.pose, evalState.jointSetpoints);
    } catch (const char* text) {
        throw std::runtime_error(std::string("Kinematic error: ") + (text != nullptr ? text : ""));
    }
    kinematic->GetJoints(evalState.jointSetpoints);
}

// Returns -1 while the chain is still running and the successor's command index on the cycle that
// finishes it. timeUs counts from the path start, so 20000 becomes t = 20 ms.
int PathGenerator_02Linear::GetJointPosition(std::int64_t timeUs, float* joints, int* index)
{
    // The acquire load makes what the path thread wrote before publishing visible here.
    if (!pathReady.load(std::memory_order_acquire) || elementCount <= 0 ||
        static_cast<std::size_t>(elementCount) > elements.size()) {
        return -1;
    }
    if (currentElement >= elementCount) {
        // Called again after the chain has ended: the end stands.
        std::copy(evalState.jointSetpoints, evalState.jointSetpoints + nine, joints);
        return elements[static_cast<std::size_t>(elementCount - 1)]->nextCommandIndex;
    }
    const double t = static_cast<double>(timeUs) / 1000.0;
    Programs::PathElement* element = nullptr;
    int r = -1;
    // Usually runs once, and again only for elements that ended within this cycle. With end times
    // 400, 403 and 800 and t = 410, element 0 is finished, element 1 is tried at 10 ms and also
    // passed, and element 2 is evaluated at 410 - 403 = 7 ms.
    for (;;) {
        element = elements[static_cast<std::size_t>(currentElement)].get();
        if (index != nullptr) {
            *index = element->commandIndex;
        }
        // The element gets time relative to its own start. Zero means it is finished, any other
        // value that it is still running.
        r = element->GetPosition(static_cast<float>(t - elementStartTime), evalState);
        if (r != 0) {
            break;
        }
        if (currentElement == elementCount - 1) {
            // The chain ends at rest: its last cycle hands out the target itself, not a point one
            // cycle short of it.
            element->GetPosition(element->GetDuration(), evalState);
            break;
        }
        const double end = timeTable[static_cast<std::size_t>(currentElement)];
        if (t <= end) {
            break;
        }
        // This cycle already lies past the element's planned end (an element too short to have
        // learnt the cycle): its successor has begun, and handing out the end here would make
        // the next cycle cover two cycles' worth of path.
        elementStartTime = end;
        ++currentElement;
    }
    // Converted once, after the loop has settled on an element, so passed elements cost no inverse
    // kinematics. If it throws, joints has not been written yet.
    if (chainKind == CommandTypeCartesian) {
        ConvertToJoints();
    }
    std::copy(evalState.jointSetpoints, evalState.jointSetpoints + nine, joints);
    if (r != 0) {
        return -1;
    }
    // The next element starts at the planned end, not at this cycle's time, so the gap between
    // cycle and end does not add up over the chain.
    elementStartTime = timeTable[static_cast<std::size_t>(currentElement)];
    ++currentElement;
    if (currentElement < elementCount) {
        return -1;
    }
    return element->nextCommandIndex;
}
