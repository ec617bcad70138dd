/*
 * Turns motion statements into joint samples at a fixed time spacing and tells, for a path time,
 * where the joints belong. SetFirstCmd stores the statement and the start state, ComputePath then
 * samples into rawPath and, when optimizing, passes the result through forwardPath and
 * backwardPath to finalPath, and GetJointPosition reads the finished path. In the re-timed buffers
 * a sample still lasts one slice: slowing down means covering less of the source path per slice,
 * so the path gains samples. The passes depend on their order, as each reads the buffer the
 * previous one filled. The waiting flag can end the long loops early, and a path cut short that
 * way is not published.
 */
#include "motion/PathGenerator_01Joint.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "foundation/BezierCasteljau.h"
#include "foundation/LogSingleton.h"
#include "kinematics/RobotKinematic.h"
#include "programs/Command.h"

namespace {

// Longest message in characters; buffers built on it have one more byte for the terminator.
constexpr std::size_t textMax = 1023;

// The C string thrown for a kinematic that reports with one: it must outlive the throw until the
// path thread's handler has read it, and generators of different interpreters may fail at once.
thread_local char cStringError[textMax + 1];

// Whole samples of a smoothing value, without undefined conversions of NaN or huge values.
int HalfWidth(float smoothing, int limit)
{
    // The negated test also sends NaN to 0, which leaves the corner unsmoothed.
    if (!(smoothing >= 1.0f)) {
        return 0;
    }
    // Compared before the cast, because converting a float outside the int range is undefined.
    // With a limit of 40, 1e12 gives 40 and 12.7 gives 12.
    if (smoothing >= static_cast<float>(limit)) {
        return limit;
    }
    return static_cast<int>(smoothing);
}

} // namespace

PathGenerator_01Joint::PathGenerator_01Joint(int lookAheadValue) : PathGenerator(lookAheadValue) {}

PathGenerator_01Joint::~PathGenerator_01Joint()
{
    // A path thread may still run ComputePath on the members destroyed here.
    WaitForPathThreads(std::chrono::milliseconds(10000));
}

void PathGenerator_01Joint::Init(bool optimizeValue, int slicingMs, bool quietValue)
{
    optimizePath = optimizeValue;
    LogSingleton& log = LogSingleton::instance();
    // Both bounds are allowed. A value outside them leaves slicingUs as it was, 50000 unless set
    // before. With the default bounds an accepted value cannot be zero, which matters because
    // slicingUs is a divisor throughout the class.
    if (slicingMinMs <= slicingMs && slicingMs <= slicingMaxMs) {
        slicingUs = static_cast<std::int64_t>(slicingMs) * 1000;
    } else {
        log.addFormat("PathGenerator_01Joint: SlicingMS from ini File smaller/bigger than min/max: %ld <= %d <= %ld",
                      static_cast<long>(slicingMinMs), slicingMs, static_cast<long>(slicingMaxMs));
    }
    if (!quietValue) {
        log.addFormat("PathGenerator_01Joint: Optimize: %d LookAhead: %d SlicingMS: %ld", optimizePath ? 1 : 0,
                      lookAhead, static_cast<long>(slicingUs / 1000));
    }
}

void PathGenerator_01Joint::InitVelAcc(float* /*jointVel*/, float* jointAcc, float* /*jointAccInc*/,
                                       double /*cartVel*/, double /*cartAcc*/, double /*cartAccInc*/,
                                       double /*oriVel*/, double /*oriAcc*/, double /*oriAccInc*/)
{
    // Without an array the limits already in accHandler stay in force. Otherwise jointAcc must
    // hold an entry for each joint handled below; of all the arguments this is the only one used.
    if (jointAcc == nullptr) {
        return;
    }
    for (int i = 0; i < jointCount && i < JointSet::jointCountDefault; ++i) {
        // Written this way a NaN limit also becomes 5, so it can never switch the limit off.
        accHandler.maxAcc[i] = jointAcc[i] >= 5.0f ? jointAcc[i] : 5.0f;
    }
}

void PathGenerator_01Joint::SetFirstCmd(std::shared_ptr<Command> cmd, DataTypes::RobotState* start, int index,
                                        int successor)
{
    // Taken before the buffers and slot 0 are touched, since a path thread works on the same
    // members.
    auto lock = LockForSetUp();
    ClearPathBuffers();
    pathReady.store(false, std::memory_order_release);
    commands[0] = std::move(cmd);
    commandIndices[0] = index;
    successorIndices[0] = successor;
    pathError = 0;
    commandCount = 1;
    // Without a start state the previous one is kept, so the next path begins there.
    if (start != nullptr) {
        startState = *start;
    }
    // waiting stays as it is: the next path thread clears it
}

void PathGenerator_01Joint::ClearPathBuffers()
{
    // cornerIndices point into rawPath, so these buffers have to be emptied together.
    rawPath.clear();
    forwardPath.clear();
    backwardPath.clear();
    finalPath.clear();
    cornerIndices.clear();
    cornerSmoothing.clear();
}

// Finds the slice containing t and blends its two ends. With 50000 us slices, t = 120000 gives k =
// 2 and f = 0.4, so the result is 0.6 of sample 2 plus 0.4 of sample 3. Limits and statement
// indices come from the earlier sample. Velocities are not carried over by the blend, so a caller
// that needs them has to work them out again.
JointSet PathGenerator_01Joint::GetJointsAt(std::int64_t t, const std::vector<JointSet>& path) const
{
    const auto n = static_cast<std::int64_t>(path.size());
    if (n == 0) {
        return JointSet();
    }
    const std::int64_t s = slicingUs;
    if (t < 0) {
        t = 0;
    }
    // Ensures that k + 1 below is a valid index. With three samples of 50000 us, every t from
    // 100000 on gives the last one.
    if ((n - 1) * s <= t) {
        return path.back();
    }
    const std::int64_t k = t / s;
    const float f = static_cast<float>(t - k * s) / static_cast<float>(s);
    const JointSet& a = path[static_cast<std::size_t>(k)];
    const JointSet& b = path[static_cast<std::size_t>(k + 1)];
    JointSet out;
    for (int j = 0; j < jointCount && j < JointSet::jointCountDefault; ++j) {
        out.joints[j] = (1.0f - f) * a.joints[j] + f * b.joints[j];
        out.accLimits[j] = a.accLimits[j];
    }
    out.commandIndex = a.commandIndex;
    out.successorIndex = a.successorIndex;
    return out;
}

// Returns -1 while the path runs and the successor index once it is over. The end comes one slice
// after the last sample's own time: three samples of 50 ms reach the last position at 100 ms and
// finish at 150 ms.
int PathGenerator_01Joint::GetJointPosition(std::int64_t timeUs, float* joints, int* index)
{
    const std::vector<JointSet>& path = optimizePath ? finalPath : rawPath;
    if (path.empty()) {
        // Only reachable when called without a ready path: keep the set-points.
        return -1;
    }
    const JointSet sample = GetJointsAt(timeUs, path);
    for (int j = 0; j < jointCount && j < JointSet::jointCountDefault; ++j) {
        joints[j] = sample.joints[j];
    }
    if (index != nullptr) {
        *index = sample.commandIndex;
    }
    if (timeUs < static_cast<std::int64_t>(path.size()) * slicingUs) {
        return -1;
    }
    // Thrown after joints and index were written, so the caller already has the last valid
    // position when the error arrives.
    if (pathError != 0) {
        throw pathError;
    }
    return sample.successorIndex;
}

// A computation can be repeated on the same statements, and one that was partly interpolated would
// otherwise continue from where it stopped. Empty slots are skipped.
void PathGenerator_01Joint::RearmCommands()
{
    for (int i = 0; i < commandCount && static_cast<std::size_t>(i) < commands.size(); ++i) {
        if (commands[static_cast<std::size_t>(i)]) {
            commands[static_cast<std::size_t>(i)]->Init();
        }
    }
}

void PathGenerator_01Joint::Fail(const std::string& text)
{
    const std::string cut = text.size() > textMax ? text.substr(0, textMax) : text;
    // Loaded once, so that the null test and the call use the same pointer even if the callback is
    // exchanged meanwhile.
    IpoEventCallback callback = eventCallback.load();
    if (callback != nullptr) {
        // An exception from the callback must not leave this method, or the log entry and the
        // status below would be lost.
        try {
            callback(KVTEventExecError, -1, -1, cut);
        } catch (const std::exception& e) {
            LogSingleton::instance().addFormat("PG: error report failed: %s", e.what());
        } catch (...) {
            LogSingleton::instance().add("PG: error report failed");
        }
    }
    LogSingleton::instance().addError(cut);
    status.store(-1);
}

// The same state is handed from statement to statement, so each continues where the one before
// ended. An integer error keeps the samples gathered so far and returns normally; other exceptions
// leave the method. An interrupted statement is re-armed on each of these ways out.
void PathGenerator_01Joint::SamplePath(DataTypes::RobotState* state)
{
    const int cycleMs = static_cast<int>(slicingUs / 1000);
    for (int i = 0; i < commandCount && !waiting.load(); ++i) {
        const auto slot = static_cast<std::size_t>(i);
        Command* cmd = commands[slot].get();
        if (cmd == nullptr) {
            continue;
        }
        // Has to be set before RequestAcc below, so that the samples carry limits that match this
        // statement.
        accHandler.percent = cmd->acc;
        const bool jointMotion = cmd->commandType == CommandTypeJoint;
        const int maxSamples = jointMotion ? maxSamplesJoint : maxSamplesCartesian;
        int produced = 0;
        int r = -1;
        bool finished = false;
        try {
            do {
                r = cmd->Interpolate(cycleMs, 100.0f, state);
                // A joint statement delivers joints, from which the pose is computed; the others
                // deliver a pose, from which the joints are computed. Either way state is complete
                // for the next step. If the kinematic throws here, the sample has not been stored,
                // so rawPath ends with the last reachable one.
                if (jointMotion) {
                    kinematic->SetJoints(state->jointSetpoints, true);
                    kinematic->GetPosition(state);
                } else {
                    kinematic->SetPosition(state->pose, state->jointSetpoints);
                    kinematic->GetJoints(state->jointSetpoints);
                }
                JointSet sample(jointCount, state->jointSetpoints, 0, 0, commandIndices[slot], successorIndices[slot],
                                accHandler.RequestAcc(0.0f));
                rawPath.push_back(sample);
                if (traceSampling) {
                    LogSingleton::instance().addFormat("PG: sample %d of statement %d: %.2f %.2f %.2f", produced, i,
                                                       static_cast<double>(sample.joints[0]),
                                                       static_cast<double>(sample.joints[1]),
                                                       static_cast<double>(sample.joints[2]));
                }
                ++produced;
                // Bounds a statement that never reports its end. At 50 ms per sample, 10001 joint
                // samples are 500 s of motion after the first.
                if (produced >= maxSamples) {
                    LogSingleton::instance().add(jointMotion ? "PG: aborting interpolation Joint"
                                                             : "PG: aborting interpolation Linear");
                    break;
                }
            } while (r == -1 && !waiting.load());
            // The break arrives here too, so the result code decides: a statement that ended
            // exactly on its last permitted sample still counts as finished.
            finished = r != -1;
        } catch (int code) {
            // The statement stopped half-way: armed again so that a later path starts it afresh.
            cmd->Init();
            // Returning rather than throwing lets ComputePath process and publish the part before
            // the error; the statements after this one are not sampled.
            pathError = code;
            return;
        } catch (const char* text) {
            cmd->Init();
            std::snprintf(cStringError, sizeof cStringError, "PathGen Error in %d: %s", i,
                          text != nullptr ? text : "");
            // This is not a std::exception, so ComputePath restores the kinematic and passes it on
            // to its caller instead of reporting it through Fail.
            throw static_cast<const char*>(cStringError);
        } catch (...) {
            cmd->Init();
            throw;
        }
        if (!finished) {
            // Cut at the sample limit or given up for a waiter.
            cmd->Init();
        }
        // A corner is the last sample of a statement that has another after it. With the start
        // sample at index 0 and 40 samples from the first statement, the corner is index 40.
        if (i < commandCount - 1) {
            cornerIndices.push_back(static_cast<int>(rawPath.size()) - 1);
            cornerSmoothing.push_back(cmd->smooth);
        }
    }
}

// Returns 0 only when the path was published, and -1 after a failure or a cancellation. On all its
// ways out after sampling has begun, the kinematic is put back to the start joints.
int PathGenerator_01Joint::ComputePath()
{
    const auto begin = std::chrono::steady_clock::now();
    // Withdrawn before the buffers are cleared, so that the flag does not announce a path that is
    // being rebuilt.
    pathReady.store(false, std::memory_order_release);
    // A computation may follow one that gave up half-way without a new set-up.
    ClearPathBuffers();
    pathError = 0;
    if (kinematic == nullptr) {
        Fail("PG: Error in ComputePath (1): no kinematic");
        return -1;
    }
    RearmCommands();

    // Sampling advances this copy; startState has to stay unchanged because the kinematic is reset
    // from it afterwards.
    DataTypes::RobotState state = startState;
    kinematic->SetJoints(startState.jointSetpoints, false);
    // The start sample limits the first step from rest: with the first statement's percentage, so
    // that a path never depends on what was planned before it.
    if (commandCount > 0 && commands[0]) {
        accHandler.percent = commands[0]->acc;
    }
    rawPath.push_back(JointSet(jointCount, startState.jointSetpoints, 0, 0, commandIndices[0], successorIndices[0],
                               accHandler.RequestAcc(0.0f)));

    char text[textMax + 1];
    try {
        SamplePath(&state);
    } catch (const std::exception& e) {
        std::snprintf(text, sizeof text, "PG: Error in ComputePath (1): %s", e.what());
        kinematic->SetJoints(startState.jointSetpoints, false);
        Fail(text);
        return -1;
    } catch (...) {
        kinematic->SetJoints(startState.jointSetpoints, false);
        throw;
    }

    try {
        // Without optimization rawPath is what GetJointPosition plays, with sharp corners and no
        // acceleration limiting.
        if (optimizePath) {
            SmoothCorner();
            LimitForward();
            LimitBackward();
            Turn();
            RetimeUntilWithinLimits();
            // Path time 0 is read in the path's first cycle: it must not be a step ahead of the start.
            if (!finalPath.empty() && !rawPath.empty() && FirstStepIsAJump()) {
                finalPath.insert(finalPath.begin(), JointSet(rawPath.front()));
            }
        }
        // Sampling and FirstStepIsAJump both leave the kinematic at other joints, so the reset has
        // to follow them.
        kinematic->SetJoints(startState.jointSetpoints, false);
        const double elapsedMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        if (elapsedMs > delayLogMs) {
            LogSingleton::instance().add("PG: DELAY in computing path - ms: ", static_cast<float>(elapsedMs));
        }
    } catch (const std::exception& e) {
        std::snprintf(text, sizeof text, "PG: Error in ComputePath (2): %s", e.what());
        kinematic->SetJoints(startState.jointSetpoints, false);
        Fail(text);
        return -1;
    }

    // A cancelled computation is no failure: it returns -1 below while status stays 0.
    status.store(0);
    if (waiting.load() || !PublishPath()) {
        LogSingleton::instance().add("ComputePath: PathGeneration cancelled");
        return -1;
    }
    return 0;
}

// Replaces the samples around a corner with a curve controlled by the samples h before it, at it
// and h after it. For a corner at 40 with h = 10, samples 30 to 49 are rewritten and 50 stays. The
// sample count does not change, so the remaining corner indices stay valid. Where two ranges
// overlap, the later corner works on samples the earlier one has already smoothed.
void PathGenerator_01Joint::SmoothCorner()
{
    const int n = static_cast<int>(rawPath.size());
    for (std::size_t k = 0; k < cornerIndices.size() && k < cornerSmoothing.size() && !waiting.load(); ++k) {
        const int c = cornerIndices[k];
        if (c < 0 || c >= n) {
            continue;
        }
        // Limited to c so that c - h cannot fall below the first sample.
        int h = HalfWidth(cornerSmoothing[k], c);
        // Keeps c + h inside the path: with 46 samples, a corner at 40 and h = 10, h becomes 5 and
        // the curve ends at sample 45, the last.
        if (n - c <= h) {
            h = n - c - 1;
        }
        if (h <= 0) {
            continue;
        }
        DataTypes::BezierCasteljau curve(jointCount);
        curve.AddStartPoint(rawPath[static_cast<std::size_t>(c - h)].joints);
        curve.AddStartPoint(rawPath[static_cast<std::size_t>(c)].joints);
        curve.AddStartPoint(rawPath[static_cast<std::size_t>(c + h)].joints);
        const float stepT = 1.0f / static_cast<float>(2 * h);
        for (int j = 0; j < 2 * h; ++j) {
            curve.Interpolate(static_cast<float>(j) * stepT, rawPath[static_cast<std::size_t>(c - h + j)].joints);
        }
    }
}

// Differences over one slice, so p must already hold its own velocities. At 50 ms, a joint going
// from 10 to 10.5 has velocity 10; if p was at rest, the acceleration is 200.
void PathGenerator_01Joint::WorkOut(JointSet* l, const JointSet& p) const
{
    const float perSecond = 1000000.0f / static_cast<float>(slicingUs);
    for (int j = 0; j < JointSet::jointCountDefault; ++j) {
        l->velocities[j] = 0.0f;
        l->accelerations[j] = 0.0f;
    }
    for (int j = 0; j < limitedJoints && j < jointCount; ++j) {
        l->velocities[j] = (l->joints[j] - p.joints[j]) * perSecond;
        l->accelerations[j] = (l->velocities[j] - p.velocities[j]) * perSecond;
    }
}

float PathGenerator_01Joint::LimitAround(const JointSet& a, const JointSet& b, const JointSet& c, int j)
{
    return std::min(a.accLimits[j], std::min(b.accLimits[j], c.accLimits[j]));
}

// Compares the acceleration of a full step with the limit and returns the share of the step that
// just meets it. At 50 ms, from rest, with velocity 10 and limit 100, the acceleration is 200 and
// the factor is 100 * 0.05 / 10 = 0.5. With several joints over their limits the smallest share
// wins.
float PathGenerator_01Joint::StepFactor(const JointSet& l, const JointSet& p, const JointSet& prior, bool* limited,
                                        int* limiting) const
{
    const float dt = static_cast<float>(slicingUs) / 1000000.0f;
    float factor = 1.0f;
    *limited = false;
    for (int j = 0; j < limitedJoints && j < jointCount; ++j) {
        const float v = l.velocities[j];
        const float a = l.accelerations[j];
        const bool sameSign = (v > 0.0f && a > 0.0f) || (v < 0.0f && a < 0.0f);
        // At a change of statement the lower of the limits around the step holds.
        const float limit = LimitAround(l, p, prior, j);
        // A joint that slows down is left alone here. Its braking is handled by the backward walk,
        // where the same motion appears as speeding up.
        if (!sameSign || !(std::fabs(a) >= limit)) {
            continue;
        }
        *limited = true;
        // v cannot be zero here, because sameSign requires both values to be non-zero.
        const float ratio = std::fabs(p.velocities[j] + signum(a) * limit * dt) / std::fabs(v);
        if (ratio < factor) {
            factor = ratio;
            *limiting = j;
        }
    }
    return factor;
}

// Each turn adds one slice of time but possibly less than one slice of distance along source. The
// walk stops before the far end and does not append it: for five samples of 50000 us it adds those
// at 50000, 100000 and 150000, and the caller decides about the one at 200000.
void PathGenerator_01Joint::Walk(const std::vector<JointSet>& source, bool backward, int maxSteps,
                                 const char* name, std::vector<JointSet>* out)
{
    const std::int64_t s = slicingUs;
    const std::int64_t total = (static_cast<std::int64_t>(source.size()) - 1) * s;
    // The sample of source that lies the given distance along the walk.
    auto at = [&](std::int64_t walked) {
        return GetJointsAt(backward ? maximum(0, total - walked) : walked, source);
    };
    std::int64_t walked = 0;
    int step = 0;
    int limiting = -1;
    while (walked + s < total && !waiting.load()) {
        if (step >= maxSteps) {
            // Also ends a walk whose factor rounds every step to 0 us.
            char text[128];
            if (limiting >= 0) {
                std::snprintf(text, sizeof text, "%s: joint %d stalled at i=%d", name, limiting, step);
            } else {
                std::snprintf(text, sizeof text, "%s: stalled at i=%d with no joint limited", name, step);
            }
            LogSingleton::instance().add(text);
            throw std::runtime_error(text);
        }
        // First tries a full step; only if that exceeds a limit is the sample read again at a
        // shorter distance.
        JointSet l = at(walked + s);
        // These references point into out and become invalid when push_back below makes it grow,
        // so they are not to be used after it.
        const JointSet& p = (*out)[static_cast<std::size_t>(step)];
        const JointSet& prior = step > 0 ? (*out)[static_cast<std::size_t>(step) - 1] : p;
        WorkOut(&l, p);
        bool limited = false;
        const float factor = StepFactor(l, p, prior, &limited, &limiting);
        if (!limited) {
            walked += s;
        } else {
            // Truncated to whole microseconds: a factor of 0.5 turns 50000 into 25000, while a
            // tiny one can give 0 and no progress, which maxSteps then ends.
            walked += static_cast<std::int64_t>(static_cast<double>(s) * static_cast<double>(factor));
            l = at(walked);
            // Worked out again from the sample actually reached: where the source bends within the
            // step, its velocity need not be exactly the one the factor aimed at.
            WorkOut(&l, p);
        }
        if (tracePasses) {
            LogSingleton::instance().addFormat("PG: %s step %d at %ld us, factor %.4f", backward ? "backward" : "forward",
                                               step, static_cast<long>(walked), static_cast<double>(factor));
        }
        out->push_back(l);
        ++step;
    }
}

void PathGenerator_01Joint::LimitForward()
{
    LimitForwardFrom(rawPath, static_cast<int>(rawPath.size()) + stepReserve);
}

void PathGenerator_01Joint::LimitForwardFrom(const std::vector<JointSet>& source, int maxSteps)
{
    forwardPath.clear();
    if (source.empty()) {
        return;
    }
    JointSet first(source.front());
    // The motion starts from standstill, and the first step's acceleration is measured against
    // these velocities.
    for (float& v : first.velocities) {
        v = 0.0f;
    }
    forwardPath.push_back(first);
    Walk(source, false, maxSteps, "LimitForward", &forwardPath);
    // The walk stops at most one slice before the end, so adding the end itself keeps the exact
    // target position without a gap wider than a full step.
    forwardPath.push_back(source.back());
}

// Uses second differences of the positions instead of the velocities stored by the walks, so
// speeding up and braking are both covered. At 50 ms the scale is 400: positions 0, 0, 0.5 give
// 200, which is ratio 2 for a limit of 100. An empty path gives 0.
float PathGenerator_01Joint::WorstAccelerationRatio() const
{
    if (rawPath.empty() || finalPath.empty()) {
        return 0.0f;
    }
    const double perSecondSquared = 1e12 / (static_cast<double>(slicingUs) * static_cast<double>(slicingUs));
    const JointSet& start = rawPath.front();
    const std::size_t n = finalPath.size();
    // Position k of the motion: the start at rest (k = 0, 1), the path, then its last sample held.
    auto at = [&](std::size_t k) -> const JointSet& {
        if (k < 2) {
            return start;
        }
        return finalPath[std::min(k - 2, n - 1)];
    };
    float worst = 0.0f;
    // k = 1 tests the departure from rest and k = n + 1 the stop, where the last sample stands for
    // its own successor.
    for (std::size_t k = 1; k <= n + 1; ++k) {
        const JointSet& before = at(k - 1);
        const JointSet& here = at(k);
        const JointSet& after = at(k + 1);
        for (int j = 0; j < limitedJoints && j < jointCount; ++j) {
            const float limit = LimitAround(before, here, after, j);
            // A limit of zero, below zero or NaN is left out, as dividing by it would give no
            // usable ratio.
            if (!(limit > 0.0f)) {
                continue;
            }
            const double a = (static_cast<double>(after.joints[j]) - 2.0 * here.joints[j] + before.joints[j]) *
                             perSecondSquared;
            const float ratio = static_cast<float>(std::fabs(a) / limit);
            if (ratio > worst) {
                worst = ratio;
            }
        }
    }
    return worst;
}

// Starts at round 1 because the passes in ComputePath count as the first, leaving at most 29
// repetitions here. If a joint is still above its limit afterwards, this is only logged and the
// path is used as it is.
void PathGenerator_01Joint::RetimeUntilWithinLimits()
{
    for (int round = 1; round < maxRetimeRounds && !waiting.load(); ++round) {
        const float worst = WorstAccelerationRatio();
        if (!(worst > 1.0f + retimeTolerance)) {
            return;
        }
        if (tracePasses) {
            LogSingleton::instance().addFormat("PG: re-timing round %d, worst acceleration %.3f of the limit", round,
                                               static_cast<double>(worst));
        }
        // The result starts one step after the start sample, which leads the next round's source.
        std::vector<JointSet> source;
        source.reserve(finalPath.size() + 1);
        source.push_back(rawPath.front());
        source.insert(source.end(), finalPath.begin(), finalPath.end());
        LimitForwardFrom(source, static_cast<int>(source.size()) + stepReserve);
        LimitBackward();
        Turn();
    }
    const float worst = WorstAccelerationRatio();
    if (!waiting.load() && worst > 1.0f + retimeTolerance) {
        LogSingleton::instance().addFormat("PG: acceleration still %.3f times the limit after %d re-timing rounds",
                                           static_cast<double>(worst), maxRetimeRounds);
    }
}

// Compares the first step with the distance possible from rest in one control cycle. With a 10 ms
// cycle and a limit of 100 that is 0.5 * 0.01 * 0.01 * 100 = 0.005. Joints beyond the limited ones
// are tested too, then the tool. Both paths must be non-empty, and the kinematic may be left at
// the first sample, so the caller has to reset it.
bool PathGenerator_01Joint::FirstStepIsAJump()
{
    const JointSet& start = rawPath.front();
    const JointSet& first = finalPath.front();
    double cycleS = kinematic != nullptr ? kinematic->cycleTimeMS / 1000.0 : 0.0;
    // A missing or unusable cycle time is replaced by the slice length.
    if (!(cycleS > 0.0) || !std::isfinite(cycleS)) {
        cycleS = static_cast<double>(slicingUs) / 1e6;
    }
    // From standstill at a constant acceleration a, one cycle covers a * cycle^2 / 2.
    const double fromRest = 0.5 * cycleS * cycleS;
    for (int j = 0; j < jointCount && j < JointSet::jointCountDefault; ++j) {
        const double move = std::fabs(static_cast<double>(first.joints[j]) - start.joints[j]);
        // A negative or NaN limit counts as 0, so any movement of that joint is then a jump.
        if (move > fromRest * std::max(0.0f, first.accLimits[j])) {
            return true;
        }
    }
    if (kinematic == nullptr) {
        return false;
    }
    kinematic->SetJoints(start.joints, false);
    const DataTypes::Vector3 from = kinematic->pose.GetTranslation();
    kinematic->SetJoints(first.joints, false);
    const DataTypes::Vector3 to = kinematic->pose.GetTranslation();
    const double toolMove = (to - from).Length();
    // Negated so that a distance that is not a number also counts as a jump.
    return !(toolMove <= fromRest * kinematic->maxAccLin);
}

// Walks forwardPath from its end at rest towards the start, so braking is limited by the same rule
// as speeding up. Walk leaves out the far end, here the start sample, which is why the turned path
// begins one step after it.
void PathGenerator_01Joint::LimitBackward()
{
    backwardPath.clear();
    if (forwardPath.empty()) {
        return;
    }
    JointSet last(forwardPath.back());
    for (int j = 0; j < jointCount && j < JointSet::jointCountDefault; ++j) {
        last.velocities[j] = 0.0f;
    }
    backwardPath.push_back(last);
    // Its own bound: the walk has no step limit of its own.
    Walk(forwardPath, true, static_cast<int>(forwardPath.size()) + stepReserve, "LimitBackward",
         &backwardPath);
}

// Brings the samples back into time order. Velocities are copied unchanged and so keep the sign of
// the backward walk.
void PathGenerator_01Joint::Turn()
{
    finalPath.clear();
    finalPath.reserve(backwardPath.size());
    for (auto it = backwardPath.rbegin(); it != backwardPath.rend(); ++it) {
        finalPath.push_back(*it);
    }
}

void PathGenerator_01Joint::CheckPath(std::vector<JointSet>* path)
{
    if (path == nullptr) {
        return;
    }
    const auto n = static_cast<std::int64_t>(path->size());
    double largest[5] = {};
    bool faulty = false;
    for (std::int64_t i = 1; i < n && !waiting.load(); ++i) {
        const JointSet a = GetJointsAt((i - 1) * slicingUs, *path);
        const JointSet b = GetJointsAt(i * slicingUs, *path);
        for (int j = 0; j < 5; ++j) {
            const double d = std::fabs(static_cast<double>(b.joints[j]) - a.joints[j]);
            // Only a new largest step of a joint is printed: after a jump of 3, a later one of 2.5
            // stays silent. The check still fails once the whole path has been walked.
            if (d > largest[j]) {
                largest[j] = d;
                if (d > 2.0) {
                    std::cout << "Jointset " << i << " max " << j << ": " << d << " base: b " << b.joints[j]
                              << "  a " << a.joints[j] << std::endl;
                    faulty = true;
                }
            }
        }
    }
    LogSingleton::instance().addFormat("Path length %d  Max: %.2lf  %.2lf   %.2lf  %.2lf   %.2lf", static_cast<int>(n),
                                       largest[0], largest[1], largest[2], largest[3], largest[4]);
    if (faulty) {
        LogSingleton& log = LogSingleton::instance();
        log.add("");
        log.add("ERROR IN PATH");
        PrintPath(path);
        log.add("");
        throw std::runtime_error("PG: Max path diff too high!");
    }
}

void PathGenerator_01Joint::PrintPath(std::vector<JointSet>* path)
{
    if (path == nullptr) {
        return;
    }
    const auto n = static_cast<std::int64_t>(path->size());
    for (std::int64_t i = 0; i < n; ++i) {
        const JointSet p = GetJointsAt(i * slicingUs, *path);
        LogSingleton::instance().addFormat("PG: %ld - %.2lf %.2lf %.2lf %.2lf %.2lf", static_cast<long>(i * slicingUs),
                                           static_cast<double>(p.joints[0]), static_cast<double>(p.joints[1]),
                                           static_cast<double>(p.joints[2]), static_cast<double>(p.joints[3]),
                                           static_cast<double>(p.joints[4]));
    }
}

// previous must already contain its velocities, so a path has to be processed in order. When two
// joints are equal the lower index is kept, and with no acceleration the result is joint 0 with
// value 0.
void PathGenerator_01Joint::ComputeAcceleration(JointSet* current, JointSet* previous) const
{
    if (current == nullptr || previous == nullptr) {
        return;
    }
    WorkOut(current, *previous);
    current->maxAccValue = 0.0f;
    current->maxAccJoint = 0;
    for (int j = 0; j < limitedJoints && j < jointCount; ++j) {
        if (std::fabs(current->accelerations[j]) > current->maxAccValue) {
            current->maxAccValue = std::fabs(current->accelerations[j]);
            current->maxAccJoint = j;
        }
    }
}

long PathGenerator_01Joint::GetDiffTime(timespec start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long seconds = static_cast<long>(now.tv_sec - start.tv_sec);
    long nanoseconds = now.tv_nsec - start.tv_nsec;
    // Borrows one second when the nanoseconds come out negative. From 1.9 s to 3.1 s the
    // differences are 2 s and -800000000 ns, which become 1 s and 200000000 ns and return 12000.
    if (nanoseconds < 0) {
        --seconds;
        nanoseconds += 1000000000L;
    }
    return seconds * 10000 + nanoseconds / 100000;
}
