// Scripted motion statements and an offline stepper for the joint path generator's own tests.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/RobotState.h"
#include "kinematics/RobotKinematic.h"
#include "motion/PathGenerator_01Joint.h"
#include "programs/Command.h"
#include "programs/StatementSupport.h"

namespace JointPathTest {

// Moves all joints on straight lines to the target at speed units/s (the largest distance sets the time).
class ScriptedJoint : public Command {
public:
    ScriptedJoint(std::array<float, 9> targetJoints, float speedPerSecond, float smoothing = 0.0f,
                  float accPercent = 100.0f)
        : target(targetJoints), speed(speedPerSecond)
    {
        commandType = CommandTypeJoint;
        className = "ScriptedJoint";
        smooth = smoothing;
        acc = accPercent;
    }
    void ReadXML(tinyxml2::XMLElement*, bool) override {}
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override
    {
        ++calls;
        // Called before the state is touched, with a count starting at 1, so a test can act at a
        // chosen cycle while the set-points are still those of the cycle before.
        if (onCall) {
            onCall(calls);
        }
        // The start is read from the state on the first call, not in the constructor, so the move
        // begins wherever the previous statement left the joints.
        if (firstEntry) {
            firstEntry = false;
            ++starts;
            elapsedMs = 0.0;
            float largest = 0.0f;
            for (int j = 0; j < 9; ++j) {
                from[j] = state->jointSetpoints[j];
                largest = std::fmax(largest, std::fabs(target[j] - from[j]));
            }
            // A largest distance of 30 at speed 60 gives 500 ms; joints with less to cover share
            // that time and arrive together. Speed 0 gives a duration of 0, so the first call
            // lands on the target.
            durationMs = speed > 0.0f ? 1000.0 * largest / speed : 0.0;
        }
        elapsedMs += cycleMs * overridePercent / 100.0;
        // Time advances before this test, so the first call already moves by one cycle. Writing
        // the target itself avoids rounding left over from the interpolation, and returning here
        // keeps a zero duration out of the division below.
        if (elapsedMs >= durationMs) {
            for (int j = 0; j < 9; ++j) {
                state->jointSetpoints[j] = target[j];
            }
            // Arms the statement again, so a second run samples it afresh from the joints found
            // then.
            firstEntry = true;
            return successor;
        }
        const auto f = static_cast<float>(elapsedMs / durationMs);
        for (int j = 0; j < 9; ++j) {
            state->jointSetpoints[j] = from[j] + f * (target[j] - from[j]);
        }
        return -1;
    }
    // Writes joints only and leaves the pose of targetState alone; the start is not needed because
    // the target is absolute.
    void GetTargetPosition(DataTypes::RobotState* /*start*/, DataTypes::RobotState* targetState, float& v,
                           float& vPercent, float& a, float& s) override
    {
        for (int j = 0; j < 9; ++j) {
            targetState->jointSetpoints[j] = target[j];
        }
        StatementSupport::HandOverMotionSettings(*this, v, vPercent, a, s);
    }

    std::array<float, 9> target;
    float speed;
    std::array<float, 9> from{};
    double elapsedMs = 0.0;
    double durationMs = 0.0;
    int calls = 0;
    int starts = 0;  // first entries, i.e. samplings begun from an armed state
    std::function<void(int call)> onCall;
};

// Moves the tool centre point on a straight line to the target translation at speed mm/s; the
// orientation is the target's throughout.
class ScriptedLinear : public Command {
public:
    ScriptedLinear(DataTypes::Matrix44 targetPose, float speedMmPerSecond, float smoothing = 0.0f,
                   float accPercent = 100.0f)
        : target(targetPose)
    {
        commandType = CommandTypeCartesian;
        className = "ScriptedLinear";
        vel = speedMmPerSecond;
        smooth = smoothing;
        acc = accPercent;
    }
    void ReadXML(tinyxml2::XMLElement*, bool) override {}
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override
    {
        ++calls;
        if (firstEntry) {
            firstEntry = false;
            from = state->pose.GetTranslation();
            elapsedMs = 0.0;
            const DataTypes::Vector3 to = target.GetTranslation();
            // One factor of each product is widened to double, so squares of long distances keep
            // their digits. A shift of (30, 40, 0) gives 50 mm, which takes 500 ms at 100 mm/s.
            const double d = std::sqrt(double(to.x - from.x) * (to.x - from.x) + double(to.y - from.y) * (to.y - from.y) +
                                       double(to.z - from.z) * (to.z - from.z));
            durationMs = vel > 0.0f ? 1000.0 * d / vel : 0.0;
        }
        elapsedMs += cycleMs * overridePercent / 100.0;
        if (elapsedMs >= durationMs) {
            state->pose = target;
            firstEntry = true;
            return successor;
        }
        const auto f = static_cast<float>(elapsedMs / durationMs);
        const DataTypes::Vector3 to = target.GetTranslation();
        DataTypes::Matrix44 m = target;
        m.SetTranslation(from.x + f * (to.x - from.x), from.y + f * (to.y - from.y), from.z + f * (to.z - from.z));
        state->pose = m;
        return -1;
    }
    void GetTargetPosition(DataTypes::RobotState* /*start*/, DataTypes::RobotState* targetState, float& v,
                           float& vPercent, float& a, float& s) override
    {
        targetState->pose = target;
        StatementSupport::HandOverMotionSettings(*this, v, vPercent, a, s);
    }

    DataTypes::Matrix44 target;
    DataTypes::Vector3 from;
    double elapsedMs = 0.0;
    double durationMs = 0.0;
    int calls = 0;
};

// The joint set-points of a program stepped cycle by cycle the way the motion interpreter does:
// a path from the current statement joined by the following ones while smoothing is above 0,
// evaluated every cycle with the path time advancing by override * cycle.
struct Stream {
    // Runs parallel to indices: entry k of both belongs to the same cycle. A cycle whose
    // evaluation throws adds to neither, and its path gets no entry in pathEnds.
    std::vector<std::array<float, 9>> setpoints;
    std::vector<int> indices;
    std::vector<int> pathEnds;  // index into setpoints of the last set-point of each path
    int error = 0;              // code thrown by the evaluation, 0 when none
    bool stuck = false;         // a path never became ready
};

inline void LinkSequentially(std::vector<std::shared_ptr<Command>>& program)
{
    for (std::size_t i = 0; i < program.size(); ++i) {
        // The last statement gets -2 because RunOffline reads -1 as still moving. Three statements
        // get 1, 2 and -2.
        program[i]->successor = i + 1 < program.size() ? static_cast<int>(i) + 1 : -2;
        program[i]->Init();
    }
}

inline Stream RunOffline(PathGenerator_01Joint& g, RobotKinematic& cycleKinematic,
                         std::vector<std::shared_ptr<Command>>& program, DataTypes::RobotState state,
                         float overridePercent = 100.0f, int cycleMs = 10)
{
    Stream out;
    // The state is a copy, so the caller's stays as it was. Its pose is derived from the joints
    // first, so both describe the same place when the first path is planned.
    cycleKinematic.SetJoints(state.jointSetpoints, false);
    cycleKinematic.GetPosition(&state);
    int current = 0;
    const int n = static_cast<int>(program.size());
    while (current >= 0 && current < n) {
        g.status = 0;
        g.SetFirstCmd(program[current], &state, current, program[current]->successor);
        int last = current;
        // The smoothing of the last joined statement decides whether another is added, so a
        // statement with smooth 0 still ends the path it belongs to. Smoothing 50, 50, 0, 0 makes
        // one path of statements 0 to 2 and another of 3, given enough look-ahead.
        while (last + 1 < n && program[last]->smooth > 0.0f && g.commandCount < g.lookAhead) {
            g.SetNextCmd(program[last + 1], last + 1, program[last + 1]->successor);
            ++last;
        }
        g.ComputePathStartThread();
        if (!g.WaitForPathThreads(std::chrono::seconds(60)) || !g.pathReady.load()) {
            out.stuck = true;
            return out;
        }
        std::int64_t t = 0;
        int code = -1;
        while (code == -1) {
            int index = -1;
            try {
                code = g.GetJointPosition(t, state.jointSetpoints, &index);
            } catch (int e) {
                out.error = e;
                return out;
            }
            std::array<float, 9> p{};
            for (int j = 0; j < 9; ++j) {
                p[j] = state.jointSetpoints[j];
            }
            out.setpoints.push_back(p);
            out.indices.push_back(index);
            // Path time in microseconds: 100 percent and 10 ms add 10000, 50 percent adds 5000.
            // The override must be above 0 for the path to advance. The first set-point of a path
            // is evaluated at time 0, before this step.
            t += static_cast<std::int64_t>(overridePercent * 1000.0 * cycleMs / 100.0);
        }
        out.pathEnds.push_back(static_cast<int>(out.setpoints.size()) - 1);
        // The loop above updates the joints only, so the pose is recomputed before the next path
        // starts from it.
        cycleKinematic.SetJoints(state.jointSetpoints, false);
        cycleKinematic.GetPosition(&state);
        current = code;
    }
    return out;
}

} // namespace JointPathTest
