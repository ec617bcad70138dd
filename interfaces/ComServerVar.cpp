// The "VAR" requests of a text connection: program variables read and set by name, and the
// persistent counters read by number.
#include "interfaces/ComServer.h"

#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/SystemCounters.h"
#include "programs/MemoryPosition.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

// The stream's default notation: six significant digits, no trailing zeros.
std::string StreamNumber(double value)
{
    // For example 0.5 stays "0.5", 100 gives "100" and 1234567 gives "1.23457e+06".
    std::ostringstream out;
    out << value;
    return out.str();
}

// Word 5, the variable's name, lower-cased; empty where the end token stands.
std::string VariableName(const std::vector<std::string>& words)
{
    // The size is tested first, so words[4] is not read in a frame that ends after the request
    // word.
    if (words.size() < 5 || words[4] == KvtFrameReader::endToken) {
        return "";
    }
    // Replies built from this name show it in lower case too, whatever case the client sent.
    return Programs::ToLowerCase(words[4]);
}

} // namespace

// The request, not the variable, decides the form: the single value, or the position followed by
// the joint setpoints.
std::string ComServer::VariableTelegram(const Programs::MemoryPosition& v, bool asPosition)
{
    if (!asPosition) {
        return "VARINFO ValueNrVariable " + v.name + " " + StreamNumber(v.value);
    }
    std::string text = "VARINFO ValuePosVariable " + v.name;
    // The first three rows of the pose's fourth column are the translation x, y, z; the angles A,
    // B, C follow. Clients read the values by place, so the order is part of the protocol.
    const float head[6] = {v.state.pose(0, 3), v.state.pose(1, 3), v.state.pose(2, 3),
                           v.state.angleA,     v.state.angleB,     v.state.angleC};
    for (float f : head) {
        text += " " + StreamNumber(f);
    }
    for (float f : v.state.jointSetpoints) {
        text += " " + StreamNumber(f);
    }
    return text;
}

// True means the request was dealt with, even if the answer was an error or none was sent. False
// means a frame too short, an unknown word or a set request from a connection that is not active.
bool ComServer::HandleVar(const char* frame, const std::vector<std::string>& words)
{
    if (words.size() < 4) {
        return false;
    }
    const std::string& word = words[3];
    LogSingleton& log = LogSingleton::instance();
    if (word == "GetNrVariable" || word == "GetPosVariable") {
        if (rm_ == nullptr) {
            return true;
        }
        const bool asPosition = word == "GetPosVariable";
        const std::string name = VariableName(words);
        // The shared pointer keeps the variable alive while its telegram is built; it is null for
        // an unknown name.
        const std::shared_ptr<const Programs::MemoryPosition> found = rm_->ProgramVariables().Get(name);
        if (found) {
            SendToClient(VariableTelegram(*found, asPosition));
        } else {
            SendToClient(std::string(asPosition ? "VARERROR ValuePosVariable " : "VARERROR ValueNrVariable ") + name +
                         " variable_not_known");
        }
        return true;
    }
    if (word == "GetSystemVariable") {
        int counter = 0;
        // Starts at -1 so that a number that does not scan takes the error path below, as a
        // negative one does; 0 is a valid number.
        int number = -1;
        std::sscanf(frame, "KVTSTART %d VAR GetSystemVariable %d KVTEND", &counter, &number);
        if (number >= 0) {
            const int value = SystemCounters::instance().GetSystemVar(number);
            SendToClient("VARINFO ValueSystemVariable " + std::to_string(number) + " Value " + std::to_string(value));
            log.addFormat("KVT-Server: GetSystemVariable %d value %d", number, value);
        } else {
            SendToClient("VARERROR ValueSystemVariable " + std::to_string(number) + " variable_not_known");
            log.addFormat("KVT-Server: GetSystemVariable %d: ERROR, variable not found", number);
        }
        return true;
    }
    if (word == "GetPersistentNrVariable") {
        log.add("KVT-Server: GetPersistentNrVariable - not implemented yet!");
        return true;
    }
    if (word == "SetVariableSingle" || word == "SetVariablePosCart" || word == "SetVariablePosJoint") {
        // Reading is open to every connection, but setting needs the active one.
        if (!IsActive()) {
            return false;
        }
        // VarSetter uses rm_ without testing it, so this check must stay ahead of the call.
        if (rm_ != nullptr) {
            VarSetter(frame, word, VariableName(words));
        }
        return true;
    }
    return false;
}

// Scans, checks the count, checks the values and only then writes, so a refused request leaves the
// memory unchanged. Expects rm_ to be set and word to be one of the three set requests.
void ComServer::VarSetter(const char* frame, const std::string& word, const std::string& name)
{
    int counter = 0;
    // Takes up the name's place in the scan so that the values line up; the memory is addressed
    // with the lower-cased name instead.
    char scannedName[512] = "";
    float v[9] = {};
    int scanned = 0;
    // Counter, name and nine values make 11; the single value needs 1 + 1 + 1 = 3.
    int required = 11;
    if (word == "SetVariableSingle") {
        required = 3;
        scanned = std::sscanf(frame, "KVTSTART %d VAR SetVariableSingle %511s %f KVTEND", &counter, scannedName, &v[0]);
    } else if (word == "SetVariablePosCart") {
        scanned = std::sscanf(frame, "KVTSTART %d VAR SetVariablePosCart %511s %f %f %f %f %f %f %f %f %f KVTEND",
                              &counter, scannedName, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]);
    } else {
        scanned = std::sscanf(frame, "KVTSTART %d VAR SetVariablePosJoint %511s %f %f %f %f %f %f %f %f %f KVTEND",
                              &counter, scannedName, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]);
    }
    // Built after the scan because it needs the counter: a request numbered 12 gives "CMDERROR
    // 12".
    const std::string head = "CMDERROR " + std::to_string(counter);
    // With the name left out, "SetVariableSingle 5 KVTEND" takes 5 as the name, finds no value and
    // stops at 2 instead of 3.
    if (scanned != required) {
        SendToClient(head + " wrong_nr_of_arguments_in_cmd");
        return;
    }
    // A value that is no number never reaches the memory: its change test could not see it.
    for (int i = 0; i < required - 2; ++i) {
        // "%f" also accepts "nan" and "inf", so the count alone lets them through. Subtracting
        // counter and name from required gives the values to test, 3 - 2 = 1 or 11 - 2 = 9.
        if (!std::isfinite(v[i])) {
            LogSingleton::instance().addFormat("KVT-Server: %s %s refused, a value is not a finite number",
                                               word.c_str(), name.c_str());
            SendToClient(head + " value_not_finite");
            return;
        }
    }
    Programs::ProgramMemory& memory = rm_->ProgramVariables();
    bool existed = false;
    // Each setter's result tells whether the name was known, and that alone picks the reply.
    if (word == "SetVariableSingle") {
        existed = memory.SetVariableSingle(name, v[0], false);
    } else if (word == "SetVariablePosCart") {
        existed = memory.SetVariablePosCart(name, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], false);
    } else {
        existed = memory.SetVariablePosJoint(name, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], false);
    }
    // Request 12 is answered with "CMDACK 12" or "CMDERROR 12 variable_not_known".
    SendToClient(existed ? "CMDACK " + std::to_string(counter) : head + " variable_not_known");
}
