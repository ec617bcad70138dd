/*
 * Formats a controller snapshot and the values of the SystemCounters singleton as display texts.
 * The overload that takes a controller fetches the latest snapshot and passes it to the one that
 * does the work: hardware texts first, then program texts, then counters, so an exception part way
 * leaves the later groups untouched. Three of the texts are built by appending, so a collection
 * needs a fresh record. Swapping and comparing cover the whole record, which lets a holder keep
 * one and test it against the next.
 */
#include "cloud/TelemetryData.h"

#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/SystemCounters.h"
#include "hardware/HardwareProtocol.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <utility>

namespace Cloud {

// Both arguments have their own syntax: regex metacharacters in pattern need escaping, and a "$"
// in replacement can refer to a match. A malformed pattern throws std::regex_error.
std::string Replace(const std::string& text, const std::string& pattern, const std::string& replacement)
{
    return std::regex_replace(text, std::regex(pattern, std::regex::ECMAScript), replacement);
}

std::string TranslateHwError(const std::string& text)
{
    // Order matters, since each step works on the result of the one before. Words spelled with an
    // underscore must come before the "_" step, which would otherwise break them up, and "VLAG"
    // must come before "LAG", or it would end as "VPosition lag".
    static const std::pair<const char*, const char*> steps[] = {
        {"Status: ", ""},
        {"No_Error", "No error"},
        {"no error", "No error"},
        {"not connected", "Bus not connected"},
        {"Not_Connected", "Bus not connected"},
        {"NotConnected", "Bus not connected"},
        {"Ctrl Running", "Ctrl running"},
        {"Remote_disconnected", "Remote disconnected"},
        {"_", ""},
        {"MNE", "Motors not enabled"},
        {"motor not enabled", "Motors not enabled"},
        {"COM", "Comm. watchdog"},
        {"comm watch dog", "Comm. watchdog"},
        {"BOWD", "Brown out/Watchdog"},
        {"brown out or watch dog", "Brown out/Watchdog"},
        {"VLAG", "Velocity lag"},
        {"velLag", "Velocity lag"},
        {"LAG", "Position lag"},
        {"position lag", "Position lag"},
        {"ENC", "Encoder error"},
        {"encoder error", "Encoder error"},
        {"OC", "Overcurrent"},
        {"over current", "Overcurrent"},
        {"CAN", "CAN error"},
        {"BUS", "Bus dead"},
        {"bus dead", "Bus dead"},
        {"DEAD", "Module dead"},
        {"module dead", "Module dead"},
    };
    // For example, "Status: Not_Connected" loses its prefix, becomes "Bus not connected" at the
    // fifth step, and no later pattern matches it.
    std::string result = text;
    for (const auto& step : steps) {
        result = Replace(result, step.first, step.second);
    }
    return result;
}

namespace {

// Text without the separator comes back whole; text that ends in it gives an empty string.
std::string AfterLast(const std::string& text, char separator)
{
    const std::size_t at = text.rfind(separator);
    return at == std::string::npos ? text : text.substr(at + 1);
}

std::string Counter(int id)
{
    return std::to_string(SystemCounters::instance().GetSystemVar(id));
}

} // namespace

void TelemetryData::CollectData(RobotMaster* rm)
{
    if (rm != nullptr) {
        CollectData(*rm->Snapshot().Latest());
    }
}

// ErrorCodes, TemperaturesPCB and SubPrograms are appended to and not cleared first, so a record
// that is filled twice would hold both collections in them.
void TelemetryData::CollectData(const ControllerSnapshot& snapshot)
{
    try {
        const HardwareSnapshot& hardware = snapshot.hardware;
        // Without hardware the four texts of this block keep what they held.
        if (hardware.present) {
            LastMessage = TranslateHwError(hardware.status);
            ErrorString = hardware.shortCode;
            for (const std::string& text : hardware.moduleErrors) {
                if (!ErrorCodes.empty()) {
                    ErrorCodes += "-";
                }
                // Modules without an error text still get an entry, so the position tells the
                // module: "", "ENC" gives "n/a-ENC". As no entry is empty, the test above
                // recognises the first one.
                ErrorCodes += text.empty() || text == "na" ? "n/a" : text;
            }
            for (std::size_t i = 0; i < hardware.temperatures.size(); ++i) {
                char number[64];
                // "%f" writes six decimals, so 31.5 and 30 become "31.500000 30.000000".
                std::snprintf(number, sizeof number, "%f", static_cast<double>(hardware.temperatures[i]));
                if (i > 0) {
                    TemperaturesPCB += " ";
                }
                TemperaturesPCB += number;
            }
        }

        const ProgramSnapshot& program = snapshot.motion;
        std::string name = program.loadedName;
        // This has to come before the path is cut off, because AfterLast would turn "n/a" into
        // "a".
        if (name == "n/a" || name == "na") {
            name = "none";
        }
        // Cuts at both kinds of separator, so "jobs\test/pick.xml" gives "pick.xml" whichever
        // system the path came from.
        ProgramRunning = AfterLast(AfterLast(name, '/'), '\\');

        // The index counts from 0 and the text from 1: index 4 of 12 commands reads "Cmd 5 of 12",
        // while -1 or less reads "Cmd 0".
        CurrentCommand = "Cmd " + std::to_string(std::max(0, program.currentCommand + 1)) + " of " +
                         std::to_string(program.activeCommands) + " in Prog " + std::to_string(program.activeProgram);
        // Starts at 1 to leave out the first name: "main", "a", "b" gives "a;b", and a list of one
        // or none gives nothing.
        for (std::size_t i = 1; i < program.programNames.size(); ++i) {
            if (i > 1) {
                SubPrograms += ";";
            }
            SubPrograms += program.programNames[i];
        }

        // The counters are read now and not taken from the snapshot, so they may be slightly newer
        // than the texts above.
        UpTimeComplete = Counter(SysVarUpTimeComplete);
        UpTimeLast = Counter(SysVarUpTimeLast);
        UpTimeEnabled = Counter(SysVarUpTimeEnabled);
        UpTimeMotion = Counter(SysVarUpTimeMotion);
        ProgramStarts = Counter(SysVarProgramStarts);
    } catch (const std::exception& e) {
        LogSingleton::instance().addFormat("Cloud: Exception while collecting data: %s", e.what());
    }
}

// A field added to the record must be added here and in operator== too, or it would stay behind in
// a swap and its changes would go unnoticed.
void TelemetryData::swap(TelemetryData& other)
{
    std::swap(LastMessage, other.LastMessage);
    std::swap(ErrorString, other.ErrorString);
    std::swap(ErrorCodes, other.ErrorCodes);
    std::swap(TemperaturesPCB, other.TemperaturesPCB);
    std::swap(ProgramRunning, other.ProgramRunning);
    std::swap(SubPrograms, other.SubPrograms);
    std::swap(CurrentCommand, other.CurrentCommand);
    std::swap(UpTimeComplete, other.UpTimeComplete);
    std::swap(UpTimeLast, other.UpTimeLast);
    std::swap(UpTimeEnabled, other.UpTimeEnabled);
    std::swap(UpTimeMotion, other.UpTimeMotion);
    std::swap(ProgramStarts, other.ProgramStarts);
}

bool TelemetryData::operator==(const TelemetryData& other) const
{
    return LastMessage == other.LastMessage && ErrorString == other.ErrorString && ErrorCodes == other.ErrorCodes &&
           TemperaturesPCB == other.TemperaturesPCB && ProgramRunning == other.ProgramRunning &&
           SubPrograms == other.SubPrograms && CurrentCommand == other.CurrentCommand &&
           UpTimeComplete == other.UpTimeComplete && UpTimeLast == other.UpTimeLast &&
           UpTimeEnabled == other.UpTimeEnabled && UpTimeMotion == other.UpTimeMotion &&
           ProgramStarts == other.ProgramStarts;
}

} // namespace Cloud
