// Element path generator: chains of line, arc or joint moves with spline blends, planned velocities and per-cycle inverse kinematics.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/RobotState.h"
#include "motion/PathElement.h"
#include "motion/PathGenerator.h"
#include "programs/Command.h"

// A chain holds statements of one kind only (Cartesian or joint); the first statement of the other
// kind closes it. ComputePath (path thread) turns the chain into segment, blend, segment, ...
// elements and fills timeTable with their cumulative end times in ms; GetJointPosition (control
// thread) walks them by time and, for a Cartesian chain, converts every point to joints through
// the generator's kinematic copy, which only the control thread touches.
//
// Elements a computation replaces are retired, not deleted: only SetFirstCmd (on the control
// thread, so never during an evaluation) and the destructor free them. A chain that a waiter cut
// short is never published, and a failed computation sets status -1 so the interpreter stops the
// program instead of waiting for a path that will never come.
class PathGenerator_02Linear : public PathGenerator {
public:
    PathGenerator_02Linear(float smoothDistCart, float smoothDistJoint, int lookAhead);
    ~PathGenerator_02Linear() override;

    int ComputePath() override;
    // Past the end of a published chain it repeats the last element's successor; without a ready
    // path it returns -1 and leaves joints untouched.
    int GetJointPosition(std::int64_t timeUs, float* joints, int* index) override;
    void InitVelAcc(float* jointVel, float* jointAcc, float* jointAccInc, double cartVel, double cartAcc,
                    double cartAccInc, double oriVel, double oriAcc, double oriAccInc) override;
    void Init(bool optimize, int slicingMs, bool quiet) override;
    void SetFirstCmd(std::shared_ptr<Command> cmd, DataTypes::RobotState* start, int index,
                     int successor) override;
    void SetNextCmd(std::shared_ptr<Command> cmd, int index, int successor) override;
    void ClearPathBuffers() override;

    // The interpreter's program offsets as the statement's own cycle adds them to its end state, so
    // that a program reaches the same place under either generator: joint offsets for a joint
    // statement; Cartesian offsets and joint offsets 7 to 9 for a linear one; none for circular and
    // relative statements.
    static void ApplyProgramOffsets(const Command& command, DataTypes::RobotState* target);

    // ---- fields ----
    float smoothDistCart;
    float smoothDistJoint;
    float jointVel[DataTypes::RobotState::jointCount] = {};
    float jointAcc[DataTypes::RobotState::jointCount] = {};
    float jointAccInc[DataTypes::RobotState::jointCount] = {};
    float cartVel = 0.0f;
    float cartAcc = 0.0f;
    float cartAccInc = 0.0f;
    float oriVel = 0.0f;
    float oriAcc = 0.0f;
    float oriAccInc = 0.0f;
    // 2 * (lookAhead + 1) slots; a slot is emptied, never removed.
    std::vector<std::unique_ptr<Programs::PathElement>> elements;
    int elementCount = 0;
    int currentElement = 0;
    double elementStartTime = 0.0;  // ms since the path start
    DataTypes::RobotState startState;
    // What the elements write into; it persists between cycles (SetFirstCmd sets it to the start).
    DataTypes::RobotState evalState;
    int chainKind = CommandTypeCartesian;
    bool chainClosed = false;

private:
    // Moves the elements of the table to the retired list and empties the table and the times.
    void RetireElements();
    // Frees retired elements and the table; only where no evaluation can run.
    void DeleteElements();
    void Store(std::unique_ptr<Programs::PathElement> element);
    std::unique_ptr<Programs::PathElement> MakeSegment(const Command& command, int slot) const;
    std::unique_ptr<Programs::PathElement> MakeBlend(int slot) const;
    // Builds the elements of the chain; false when a waiter cut it short.
    bool BuildElements();
    void PlanVelocities();
    // Inverse kinematics of evalState into its joints. A C-string error of the kinematic leaves
    // as a std::runtime_error that owns its text.
    void ConvertToJoints();

    std::vector<std::unique_ptr<Programs::PathElement>> retired;
};
