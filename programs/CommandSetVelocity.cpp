/*
 * Puts a velocity for one external axis into the robot state and moves on in the same call.
 * ReadXML fills joint, velRot and acc from the element; Interpolate limits velRot to the axis
 * maximum and stores it, without waiting for the axis to reach that speed. InterpolateLogic hands
 * over to Interpolate, so both entry points give the same result.
 */
#include "programs/CommandSetVelocity.h"

#include <iostream>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "programs/StatementSupport.h"

CommandSetVelocity::CommandSetVelocity()
{
    className = "CommandSetVelocity";
    commandType = CommandTypeOther;
}

void CommandSetVelocity::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    LogSingleton& log = LogSingleton::instance();
    readOk = true;
    int nr = 0;
    // A missing attribute refuses the element silently; one that is there but no (finite) number
    // is named in the log.
    auto attempt = [&](auto read) {
        try {
            read();
        } catch (const XMLAttribParseException& e) {
            readOk = false;
            log.addError(StatementSupport::Format("Error: Could not read SetVelocity command: %s", e.what()));
        } catch (const XMLException&) {
            readOk = false;
        }
    };
    // The attributes are tried one by one, so a bad one does not keep the rest from being read; a
    // failed read leaves its member at the earlier value and clears readOk.
    attempt([&] { nr = ReadInt(element, "Nr"); });
    attempt([&] { joint = ReadInt(element, "Joint"); });
    attempt([&] { velRot = ReadFloat(element, "Vel"); });
    attempt([&] { acc = ReadFloat(element, "Acc"); });
    if (joint >= 0 && joint <= 2) {
        if (!quiet) {
            log.add(StatementSupport::Format("   Nr. %d: SetVelocity joint %d vel %0.1f acc %0.1f", nr, joint,
                                             static_cast<double>(velRot), static_cast<double>(acc)));
        }
    } else {
        readOk = false;
        log.addError("Error: Could not read SetVelocity command: invalid joint number");
    }
}

void CommandSetVelocity::WriteXML(std::ofstream* out, int number)
{
    std::cout << "****************** Writing Set Velocity*********************" << std::endl;
    if (out == nullptr) {
        return;
    }
    *out << StatementSupport::Format("<SetVel Nr=\"%d\" Joint=\"%d\" Vel=\"%0.1f\" Acc=\"%0.1f\" Descr=\"\" />\n",
                                     number, joint, static_cast<double>(velRot), static_cast<double>(acc));
    out->flush();
}

int CommandSetVelocity::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state)
{
    // Checked again here because joint is a public member and indexes the arrays below: 0 to 2
    // become elements 6 to 8. A wrong axis is logged and the program goes on.
    if (joint < 0 || joint > 2) {
        LogSingleton::instance().addError(
            StatementSupport::Format("Error: SetVelocity command: external axis %d does not exist", joint));
        return successor;
    }
    if (state == nullptr) {
        throw std::runtime_error("CommandSetVelocity: robot state not given");
    }
    const float m = jointMaxVelocities[6 + joint];
    // Limited on both sides so that the direction is kept: with m = 30, a velRot of -45 becomes
    // -30.
    float v = velRot;
    if (v > m) v = m;
    if (v < -m) v = -m;
    state->jointVelocities[6 + joint] = v;
    return successor;
}

int CommandSetVelocity::InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    return Interpolate(cycleMs, overridePercent, state);
}
