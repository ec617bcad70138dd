// The twelve status and statistics texts the cloud client publishes, collected from the controller.
#pragma once

#include <string>

class RobotMaster;
struct ControllerSnapshot;

namespace Cloud {

// The text with every match of pattern (ECMAScript, case-sensitive) replaced.
std::string Replace(const std::string& text, const std::string& pattern, const std::string& replacement);
// The protocol's status words turned into texts people read.
std::string TranslateHwError(const std::string& text);

class TelemetryData {
public:
    // Fills the record from the controller's published snapshot (nothing for null); an exception
    // ends the collection with a log line and leaves the fields not reached empty.
    void CollectData(RobotMaster* rm);
    void CollectData(const ControllerSnapshot& snapshot);
    void swap(TelemetryData& other);
    bool operator==(const TelemetryData& other) const;
    bool operator!=(const TelemetryData& other) const { return !(*this == other); }

    std::string LastMessage;
    std::string ErrorString;
    std::string ErrorCodes;
    std::string TemperaturesPCB;
    std::string ProgramRunning;
    std::string SubPrograms;
    std::string CurrentCommand;
    std::string UpTimeComplete;
    std::string UpTimeLast;
    std::string UpTimeEnabled;
    std::string UpTimeMotion;
    std::string ProgramStarts;
};

} // namespace Cloud
