// Motion statement that moves by an offset from where the motion starts: of the joints, or of the tool centre point in the base or tool frame.
#pragma once

#include <limits>
#include <string>

#include "foundation/RobotState.h"
#include "programs/Command.h"

class CommandRelative : public Command {
public:
    // Kind of offset, as moType holds it.
    enum MotionType : int {
        MotionJoint = 0,     // offsets of the joint values
        MotionCartBase = 1,  // Cartesian offset in the base frame
        MotionCartTool = 2,  // Cartesian offset in the tool frame of the start
    };

    CommandRelative();
    CommandRelative(const CommandRelative&) = default;
    CommandRelative& operator=(const CommandRelative&) = default;
    ~CommandRelative() override = default;

    // Element "Relative".
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Logic program: InterpolateJoint for joint offsets, else InterpolateLinear.
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // Motion program: successor when the abort condition holds, else -1.
    int InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // The start shifted by the offset; the orientation stays that of the start. Keeps no state.
    void GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& vel,
                           float& velPercent, float& acc, float& smooth) override;

    // One cycle of direct interpolation; -1 while moving, successor on arrival.
    int InterpolateJoint(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    int InterpolateLinear(int cycleMs, float overridePercent, DataTypes::RobotState* state);

    // NaN: equal to no override, so the first Cartesian step always computes the steps.
    float lastOverride = std::numeric_limits<float>::quiet_NaN();
    float cartStep = 0.0f;              // mm per cycle, override applied
    float extStep = 0.0f;               // external-axis units per cycle, override applied
    float* jointOffsets = nullptr;      // the interpreter's offsets; borrowed, not applied to relative motion
    float* cartesianOffsets = nullptr;
    std::string abortCondition;
    int moType = MotionCartBase;
    // Translation: Cartesian offset x, y, z; joint values: joint offsets (robot joints, then externals).
    DataTypes::RobotState offset;
    DataTypes::RobotState target;       // computed on the first cycle of direct interpolation

private:
    // The offset's joint values with those of joints the robot lacks set to 0.
    void ExistingJointOffsets(float* joints) const;
};
