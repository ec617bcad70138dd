/*
 * Passes a gripper set-point from the program to the robot state and continues at once, without
 * waiting for the gripper to move. The values come from ReadXML or the constructor, and WriteXML
 * writes the position back as an element that ReadXML can read.
 */
#include "programs/CommandGripper.h"

#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "programs/StatementSupport.h"

CommandGripper::CommandGripper()
{
    className = "CommandGripper";
    commandType = CommandTypeOther;
}

// The position is stored as given. Only ReadXML limits it, so a caller has to stay within 0 to
// 100.
CommandGripper::CommandGripper(float position) : CommandGripper()
{
    gripperValues[0] = position;
}

void CommandGripper::ReadXML(tinyxml2::XMLElement* element, bool /*quiet*/)
{
    try {
        const int nr = QueryInt(element, "Nr", 0);
        float position = QueryFloat(element, "Position", 0.0f);
        // Always 0 or more: the control cycle takes a negative value for "no gripper command".
        if (position > 100.0f) position = 100.0f;
        if (position < 0.0f) position = 0.0f;
        gripperValues[0] = position;
        readOk = true;
        LogSingleton::instance().add(
            StatementSupport::Format("   Nr. %d: Gripper Position %.1lf", nr, static_cast<double>(position)));
    } catch (const std::exception&) {
        readOk = false;
        LogSingleton::instance().addError("ERROR - IPO: Could not read gripper command");
    }
}

// One decimal is kept, so 33.37 is written as 33.4 and reads back as that.
void CommandGripper::WriteXML(std::ofstream* out, int number)
{
    if (out == nullptr) {
        return;
    }
    *out << StatementSupport::Format("<Gripper Nr=\"%d\" Position=\"%0.1f\" Descr=\"\" />\n", number,
                                     static_cast<double>(gripperValues[0]));
    out->flush();
}

int CommandGripper::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state)
{
    if (state == nullptr) {
        throw std::runtime_error("CommandGripper: robot state not given");
    }
    // All three set-points are overwritten; the last two are zero unless a caller has filled them.
    for (int i = 0; i < 3; ++i) {
        state->gripperSetpoints[i] = gripperValues[i];
    }
    return successor;
}
