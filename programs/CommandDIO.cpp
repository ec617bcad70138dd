/*
 * Switches one digital output or global signal. ReadXML turns the channel text into a kind and a
 * zero-based index, and Interpolate writes the stored value into the matching array of the robot
 * state and goes on in the same cycle. Both check the index against ChannelCount, because the
 * fields are public and can change between reading and running.
 */
#include "programs/CommandDIO.h"

#include <stdexcept>
#include <string>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "programs/StatementSupport.h"

namespace {

const char* const invalidChannel = "invalid channel name in DIO command";

// The limit depends on the kind: index 80 is valid for a signal but lies outside the 64 outputs.
int ChannelCount(bool digitalOutput)
{
    return digitalOutput ? DataTypes::RobotState::maxIOs : DataTypes::RobotState::maxSignals;
}

} // namespace

CommandDIO::CommandDIO()
{
    className = "CommandDIO";
    commandType = CommandTypeOther;
}

void CommandDIO::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    LogSingleton& log = LogSingleton::instance();
    const char* channelText = element != nullptr ? element->Attribute("Channel") : nullptr;
    const char* stateText = element != nullptr ? element->Attribute("State") : nullptr;
    if (channelText == nullptr || stateText == nullptr) {
        StatementSupport::RefuseIncomplete(*this);
        return;
    }
    try {
        const int nr = QueryInt(element, "Nr", 0);
        const std::string text(channelText);
        // Four characters of prefix and at least one digit are needed.
        if (text.size() < 5) {
            throw std::invalid_argument(invalidChannel);
        }
        const std::string prefix = text.substr(0, 4);
        // Anything but these two spellings counts as a digital output, so the prefix of an output
        // is not checked.
        const bool output = !(prefix == "GSig" || prefix == "gsig");
        // "DOut21" gives 21 and is stored as channel 20. Text without a number, or with one too
        // large for an int, makes stoi throw, and the handler below refuses the element.
        const int number = std::stoi(text.substr(4));
        // The state holds 64 outputs and 100 signals; any other number would write outside them.
        if (number < 1 || number > ChannelCount(output)) {
            throw std::out_of_range(invalidChannel);
        }
        // The fields change only from here on, after all checks, so a refused element keeps the
        // previous channel and state.
        digitalOutput = output;
        channel = number - 1;
        const std::string stateValue(stateText);
        // Any other text, "1" or "TRUE" included, switches the channel off.
        channelState = stateValue == "True" || stateValue == "true";
        readOk = true;
        if (!quiet) {
            log.add(StatementSupport::Format(digitalOutput ? "   Nr. %d: DOut channel %d state %d"
                                                           : "   Nr. %d: GSig channel %d state %d",
                                             nr, channel, channelState ? 1 : 0));
        }
    } catch (const std::exception& e) {
        readOk = false;
        log.addError(StatementSupport::Format("Error: could not read Digital-Out command: %s", e.what()));
    }
}

int CommandDIO::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state)
{
    // Tested before the state is looked at, so a bad channel lets the program continue even
    // without a state.
    if (channel < 0 || channel >= ChannelCount(digitalOutput)) {
        LogSingleton::instance().addError(StatementSupport::Format(
            "Error: Digital-Out command: channel %d is outside the %s", channel,
            digitalOutput ? "digital outputs" : "global signals"));
        return successor;
    }
    if (state == nullptr) {
        throw std::runtime_error("CommandDIO: robot state not given");
    }
    if (digitalOutput) {
        state->digitalOutputs[channel] = channelState;
    } else {
        state->globalSignals[channel] = channelState;
    }
    return successor;
}

// The channel is printed zero-based, as in the log line: DOut1 appears as 0.
std::string CommandDIO::ToString()
{
    return StatementSupport::Format(digitalOutput ? "Command DIO %d to %d - Pre: %d - Succ: %d %d %d"
                                                  : "Command GSig %d to %d - Pre: %d - Succ: %d %d %d",
                                    channel, channelState ? 1 : 0, predecessor, successor, successor2, successor3);
}
