// One PLC trigger: a digital input or global signal whose rising edge loads and starts a program file.
#pragma once

#include <string>

namespace PLCTrigger {

class PLCInterfaceTrigger {
public:
    static constexpr int maxDIn = 63;
    static constexpr int maxGSig = 99;

    enum SignalType : int {
        DIn = 0,   // a digital input of the commanded state
        GSig = 1,  // a global signal
    };
    enum TargetType : int {
        Program = 0,
        Mission = 1,  // recognised and logged; nothing is loaded for it
    };

    PLCInterfaceTrigger() = default;
    // Stores the values and validates them.
    PLCInterfaceTrigger(bool active, SignalType signalType, int channel, TargetType targetType, std::string fileName);

    // Switches off what is unusable and cuts the file name to its part below "Programs/" or
    // "Missions/"; never switches a trigger on.
    void Validate();
    // "Active=True, SignalType=DIn, Channel=3, TargetType=Program, FileName=pick.xml"
    std::string ToString() const;

    bool lastSignalState = true;  // a signal already on at creation must fall before it fires
    bool Active = false;
    SignalType signalType = DIn;
    int Channel = -1;
    TargetType targetType = Program;
    std::string FileName;
};

char OpReplaceBackslashWithSlash(char c);

} // namespace PLCTrigger
