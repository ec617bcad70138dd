// Sampling path generator: lets the motion statements step the path, smooths corners, limits acceleration.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "foundation/RobotState.h"
#include "motion/AccHandler.h"
#include "motion/JointSet.h"
#include "motion/PathGenerator.h"

// Sample i of a path stands for i * slicingUs since the path start. ComputePath fills rawPath on the
// path thread; with optimizePath it smooths the corners in place and re-times the path into
// finalPath, repeating the passes on their own result while a limited joint is still above its
// limit; the final path begins with the start sample when its first re-timed step would be more
// than one control cycle allows from rest. Only joints 0 to 2 are limited. A kinematic error while
// sampling ends the sampling; the path still runs to the last valid sample and GetJointPosition
// throws the code there.
class PathGenerator_01Joint : public PathGenerator {
public:
    // Samples one statement may produce before it is cut.
    static constexpr int maxSamplesJoint = 10001;
    static constexpr int maxSamplesCartesian = 5001;
    // Each pass gets this many steps beyond the samples it walks before it counts as stalled: a
    // step never shortened advances a whole sample, so only a walk whose steps round to nothing
    // stalls, never a long path (a slow statement's 10001 samples are walked like any other).
    static constexpr int stepReserve = 10000;
    // A shortened step can push another limited joint past its limit (one reverses while the other
    // speeds up): the passes run again on their own result until no joint is above its limit by
    // more than this share, at most this many rounds.
    static constexpr float retimeTolerance = 0.005f;
    static constexpr int maxRetimeRounds = 30;
    // Computations longer than this are logged.
    static constexpr double delayLogMs = 500.0;

    explicit PathGenerator_01Joint(int lookAhead);
    ~PathGenerator_01Joint() override;

    // The longest a joint statement may take before its samples are cut.
    double LongestJointStatementSeconds() const
    {
        return static_cast<double>(maxSamplesJoint - 1) * static_cast<double>(slicingUs) / 1e6;
    }

    int ComputePath() override;
    int GetJointPosition(std::int64_t timeUs, float* joints, int* index) override;
    void InitVelAcc(float* jointVel, float* jointAcc, float* jointAccInc, double cartVel, double cartAcc,
                    double cartAccInc, double oriVel, double oriAcc, double oriAccInc) override;
    void Init(bool optimize, int slicingMs, bool quiet) override;
    void SetFirstCmd(std::shared_ptr<Command> cmd, DataTypes::RobotState* start, int index,
                     int successor) override;
    void ClearPathBuffers() override;

    // The sample of path at timeUs, interpolated linearly between neighbours; past the end the last.
    JointSet GetJointsAt(std::int64_t timeUs, const std::vector<JointSet>& path) const;

    // ---- passes of ComputePath, in this order ----
    void SmoothCorner();
    void LimitForward();
    void LimitBackward();
    void Turn();

    // ---- diagnosis ----
    // Throws std::runtime_error "PG: Max path diff too high!" when a joint of 0..4 jumps more than 2.
    void CheckPath(std::vector<JointSet>* path);
    void PrintPath(std::vector<JointSet>* path);
    // Velocities and accelerations of joints 0..2 of current against previous, largest acceleration.
    void ComputeAcceleration(JointSet* current, JointSet* previous) const;
    // Time since start (taken from the monotonic clock) in units of 0.1 ms.
    static long GetDiffTime(timespec start);

    // ---- fields ----
    AccHandler accHandler{300.0f, 2.0f};
    bool traceSampling = false;
    bool tracePasses = false;
    int pathError = 0;  // kinematic error code caught while sampling; written before the path is published
    DataTypes::RobotState startState;
    std::vector<int> cornerIndices;
    std::vector<float> cornerSmoothing;
    std::int64_t slicingUs = 50000;
    std::int64_t slicingMinMs = 5;
    std::int64_t slicingMaxMs = 100;
    std::int64_t tracePathTimeUs = 0;
    int traceCounter = 0;
    std::vector<JointSet> rawPath;
    std::vector<JointSet> forwardPath;
    std::vector<JointSet> backwardPath;
    std::vector<JointSet> finalPath;
    bool optimizePath = true;

private:
    static constexpr int limitedJoints = 3;

    // The forward pass over source; stalled after maxSteps steps.
    void LimitForwardFrom(const std::vector<JointSet>& source, int maxSteps);
    // Largest ratio of a limited joint's acceleration to its limit along finalPath as the robot
    // moves it: from rest at the start sample and held at the end.
    float WorstAccelerationRatio() const;
    // Repeats the forward and backward passes on finalPath while a joint is above its limit.
    void RetimeUntilWithinLimits();
    // True when going from the start sample to finalPath's first one within one control cycle moves a
    // joint or the tool more than its acceleration limit allows from standstill.
    bool FirstStepIsAJump();
    // Samples the statements into rawPath; leaves a kinematic error code in pathError.
    void SamplePath(DataTypes::RobotState* state);
    // Re-arms the statements of the path so that sampling starts each of them afresh.
    void RearmCommands();
    // One re-timing walk along source from its start, or from its end when backward, appended to out
    // (which holds the walk's first sample); throws when it takes maxSteps steps.
    void Walk(const std::vector<JointSet>& source, bool backward, int maxSteps, const char* name,
              std::vector<JointSet>* out);
    // Velocities and accelerations of the limited joints of l against p; the others 0.
    void WorkOut(JointSet* l, const JointSet& p) const;
    // Shortening factor of a step (1 when no limited joint exceeds its limit); *limiting the joint.
    // prior is the sample before p on the walk (p itself at its start).
    float StepFactor(const JointSet& l, const JointSet& p, const JointSet& prior, bool* limited, int* limiting) const;
    // The acceleration limit of joint j in force around three neighbouring samples: the lowest.
    static float LimitAround(const JointSet& a, const JointSet& b, const JointSet& c, int j);
    // Logs the text as an error, reports it as event 13 and marks the failure in status.
    void Fail(const std::string& text);
};
