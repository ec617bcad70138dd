// The PLC interface: what a rising PLC input asks of the robot, the reference sequence, and the project-file sections of digital I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/PLCInterfaceTrigger.h"
#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"

namespace tinyxml2 {
class XMLElement;
}
class RobotMaster;

namespace PLCInterface {

constexpr int channelCount = 64;

// A channel outside the digital I/O switches its signal off.
inline bool IsChannel(int channel)
{
    return channel >= 0 && channel < channelCount;
}

// The handled inputs, in the order the cycle looks at them.
enum class Input : int { Enable, Play, Pause, RequestReference, Shutdown, AltStart, AltStop };
constexpr int inputCount = 7;

// Channel of an input in the configuration.
int InputChannel(const PLCInterfaceConfig& config, Input input);

// What the robot looks like when an input rises.
struct Situation {
    bool running = false;        // the motion interpreter's running flag
    int runState = 1;            // IPO::RunState: 0 paused, 1 stopped, 2 running
    bool motorsEnabled = false;  // the protocol reports all motors enabled
    bool referencingSatisfied = false;  // referencing not mandatory, or all joints referenced
    bool sequenceRunning = false;       // the PLC reference sequence runs
};

// Robot operations of a decision, carried out in this order.
enum Action : unsigned {
    ErrorState = 1u << 0,      // motion interpreter into its error state (stop reason 1), velocities zeroed
    Stop = 1u << 1,            // stop the programs, stop reason 1
    Pause = 1u << 2,           // pause, stop reason 1
    Reset = 1u << 3,
    Enable = 1u << 4,          // enable the motors
    Start = 1u << 5,           // start or continue the program
    StartReference = 1u << 6,  // the reference sequence from index 0
    Shutdown = 1u << 7,        // the system shutdown
};

struct Decision {
    unsigned actions = 0;
    const char* logLine = nullptr;     // to the log; null: none
    const char* serverText = nullptr;  // to the text server only; null: none
};

// The decision on a rising edge of input.
Decision Decide(Input input, const Situation& situation);

// The edge memories of the handled inputs; all start off, so an input already on acts at once.
struct InputEdges {
    bool last[inputCount] = {};
    // Whether the input rose; the memory takes the value in any case.
    bool Rising(Input input, bool value)
    {
        bool& memory = last[static_cast<int>(input)];
        const bool rose = value && !memory;
        memory = value;
        return rose;
    }
};

// The reference sequence's last step time; its index and running flag are the controller's
// (a start from another thread sets the index to 0 and leaves the last step time as it was, so the
// first delay counts from the previous step).
class ReferenceSequence {
public:
    static constexpr int steps = 9;
    std::int64_t LastStepUs() const { return lastStepUs_; }
    // One period (cycle thread): returns the joint to reference now, or -1. *finished when the
    // index passed the last step (it is then back at 0).
    int Advance(const PLCInterfaceConfig& config, std::int64_t periodStartUs, std::atomic<int>& index,
                bool* finished);

private:
    std::int64_t lastStepUs_ = 0;
};

// ---- project-file sections; projectFile is the "ProjectFile" element ----
// "DIOModule" elements: each valid ID to RobotMaster::InitDIOModule.
void ReadDIOModules(tinyxml2::XMLElement* projectFile, RobotMaster* rm);
// "DOut" elements into the outputs-on-reset and outputs-on-error tables.
void ReadDOuts(tinyxml2::XMLElement* projectFile, RobotMaster* rm);
// "PLCInterface" and its three companion elements into config.
void ReadPLCInterface(tinyxml2::XMLElement* projectFile, PLCInterfaceConfig* config);
// "PLCTrigger" elements to OutputsAndPlc::AddPLCTrigger, then the list of loaded triggers to the log.
void ReadPLCTriggers(tinyxml2::XMLElement* projectFile, RobotMaster* rm);
// The seven configuration lines.
void LogPLCInterfaceConfig(const PLCInterfaceConfig& config);

// ---- their write-back; after is the element written last before, each returns its own last ----
// The first three "DIOModule" elements take the three module IDs by position: an ID of 0 removes
// its element, a missing element is added after the one written last.
tinyxml2::XMLElement* WriteDIOModules(tinyxml2::XMLElement* projectFile, tinyxml2::XMLElement* after,
                                      const unsigned char (&ids)[3]);
// "DOut" elements made anew for the outputs whose reset or error state is not NoChange.
tinyxml2::XMLElement* WriteDOuts(tinyxml2::XMLElement* projectFile, tinyxml2::XMLElement* after,
                                 const RobotMaster& rm);
// "PLCInterface", "PLCInterfaceIn" and "PLCInterfaceOut" (the reference sequence is never written).
tinyxml2::XMLElement* WritePLCInterface(tinyxml2::XMLElement* projectFile, tinyxml2::XMLElement* after,
                                        const PLCInterfaceConfig& config);
// "PLCTrigger" elements made anew from the controller's list.
tinyxml2::XMLElement* WritePLCTriggers(tinyxml2::XMLElement* projectFile, tinyxml2::XMLElement* after,
                                       const std::vector<PLCTrigger::PLCInterfaceTrigger>& triggers);

} // namespace PLCInterface
