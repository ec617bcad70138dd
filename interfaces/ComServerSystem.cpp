// The "SYSTEM" requests of a text connection: the shutdown request and the temperature queries.
#include "interfaces/ComServer.h"

#include "foundation/LogSingleton.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace {

// Each value as "%f" and one blank, so the payload ends in a blank.
std::string TemperatureList(const char* head, const float* values, int count)
{
    std::string text = head;
    char value[64];
    for (int i = 0; i < count; ++i) {
        std::snprintf(value, sizeof value, "%f ", static_cast<double>(values[i]));
        text += value;
    }
    return text;
}

} // namespace

bool ComServer::HandleSystem(const char* frame, const std::vector<std::string>& words)
{
    if (words.size() < 4) {
        return false;
    }
    const std::string& word = words[3];
    LogSingleton& log = LogSingleton::instance();
    if (word == "Shutdown") {
        if (!IsActive()) {
            return false;
        }
        int counter = 0;
        int code = 0;
        std::sscanf(frame, "KVTSTART %d SYSTEM Shutdown %d KVTEND", &counter, &code);
        log.addFormat("KVT-Server: Shutdown command, code %d", code);
        // The main loop decides by the code: the application, the system (through the one
        // power-off function) or a restart of the modules.
        LeaveCommand(99, code);
        return true;
    }
    if (word == "GetBoardTemp" || word == "GetMotorTemp") {
        constexpr int count = DataTypes::RobotState::moduleCount;
        float values[count];
        {
            // The copy the main loop handed over last, at most one pass old.
            std::lock_guard<std::mutex> lock(stateMutex_);
            const float* from = word == "GetBoardTemp" ? state_.boardTemperatures : state_.motorTemperatures;
            std::copy(from, from + count, values);
        }
        if (word == "GetBoardTemp") {
            SendToClient(TemperatureList("INFO BoardTemp ", values, count));
        } else {
            const std::string text = TemperatureList("INFO MotorTemp ", values, count);
            SendToClient(text);
            log.add("KVT-Server: GetMotorTemp - not implemented!");
            log.add(text);
        }
        return true;
    }
    return false;
}
