// The "CMD" requests of a text connection: operator commands, override, referencing, programs,
// file upload, the active-client switch and direct moves.
#include "interfaces/ComServer.h"

#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"
#include "foundation/XmlDocumentText.h"
#include "foundation/Vector3.h"
#include "hardware/HardwareProtocol.h"
#include "motion/PathGenerator_01Joint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool AllFinite(const float* values, int count)
{
    return std::all_of(values, values + count, [](float v) { return std::isfinite(v); });
}

// Who may use a sub-command.
enum class Access { Any, Active };

struct OperatorWord {
    const char* word;
    int code;
    const char* logLine;  // null: none
};

// The sub-commands that only leave an operator command without arguments.
const OperatorWord plainCommands[] = {
    {"Reset", 10, "KVT-Server: Reset joints"},
    {"Enable", 11, "KVT-Server: Enable joints"},
    {"Disable", 12, "KVT-Server: Disable joints"},
    {"SetJointsToZero", 13, "KVT-Server: Set joints to zero"},
    {"ReferenceAllJoints", 16, "KVT-Server: Reference all joints"},
    {"MotionTypeJoint", 21, "KVT-Server: Set motion type to: Joint"},
    {"MotionTypeCartBase", 22, "KVT-Server: Set motion type to: CartBase"},
    {"MotionTypeCartTool", 23, "KVT-Server: Set motion type to: CartTool"},
    {"MotionTypePlatform", 24, "KVT-Server: Set motion type to: Platform"},
    {"PauseProgram", 3, nullptr},
    {"StopProgram", 4, nullptr},
};

// Sub-commands with their access; those not listed here are not recognised.
struct WordAccess {
    const char* word;
    Access access;
};
const WordAccess accessTable[] = {
    {"Connect", Access::Active}, {"Disconnect", Access::Active}, {"GetVersion", Access::Any},
    // A passive client changes nothing: outputs, signals and the replay mode included.
    {"DOUT", Access::Active}, {"GSIG", Access::Active}, {"ProgramReplayMode", Access::Active},
    {"Reset", Access::Active}, {"Enable", Access::Active}, {"Disable", Access::Active},
    {"SetJointsToZero", Access::Active}, {"ReferenceAllJoints", Access::Active},
    {"ReferenceSingleJoint", Access::Active}, {"GetReferencingInfo", Access::Any}, {"Override", Access::Active},
    {"MotionTypeJoint", Access::Active}, {"MotionTypeCartBase", Access::Active},
    {"MotionTypeCartTool", Access::Active}, {"MotionTypePlatform", Access::Active}, {"ZeroTorque", Access::Any},
    {"StartProgram", Access::Active}, {"StartProgramWithOffset", Access::Active}, {"PauseProgram", Access::Active},
    {"StopProgram", Access::Active}, {"DeleteProgram", Access::Active}, {"DeleteLogicProgram", Access::Active},
    {"DeleteProgramFromFileSystem", Access::Active}, {"Gripper", Access::Active}, {"GetProgramInfo", Access::Any},
    {"GetLogicProgramInfo", Access::Any}, {"GetProgramName", Access::Any}, {"LoadProgram", Access::Active},
    {"LoadLogicProgram", Access::Active}, {"UploadFileInit", Access::Active}, {"UploadFileLine", Access::Active},
    {"UploadFileFinish", Access::Active}, {"GetActive", Access::Any}, {"SetActive", Access::Any},
    {"Move", Access::Active},
};

// Where the n-th word (0-based) of the frame ends; -1 when there are fewer words.
int EndOfWord(const char* frame, int length, int n)
{
    int i = 0;
    for (int w = 0; w <= n; ++w) {
        while (i < length && frame[i] == ' ') {
            ++i;
        }
        if (i >= length) {
            return -1;
        }
        while (i < length && frame[i] != ' ') {
            ++i;
        }
    }
    return i;
}

// Seconds a direct joint move takes: its lead joint's distance at its share of that joint's maximum
// velocity, as the joint statement steps it. Joints the robot lacks are not moved.
double JointMoveSeconds(const IPO& direct, const float* distances, float velocity)
{
    const int robot = std::clamp(direct.GetNrRobotJoints(), 0, 6);
    const int external = std::clamp(direct.GetNrExternalJoints(), 0, 3);
    double lead = 0.0;
    for (int i = 0; i < 9; ++i) {
        const bool exists = i < 6 ? i < robot : i - 6 < external;
        if (exists && direct.jointMaxVelocity[i] != 0.0) {
            lead = std::max(lead, std::fabs(static_cast<double>(distances[i])) / direct.jointMaxVelocity[i]);
        }
    }
    return lead / std::min(static_cast<double>(velocity) / 100.0, 1.0);
}

} // namespace

void ComServer::LeaveCommand(int code, int intParam, float floatParam)
{
    OperatorCommand c;
    c.code = code;
    c.intParam = intParam;
    c.floatParam = floatParam;
    requests.Push(c);
}

void ComServer::WaitForMotionLoad()
{
    if (ipo_ == nullptr) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ipo_->flagLoading.load() && std::chrono::steady_clock::now() < deadline && !stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ComServer::HandleCmd(const char* frame, int length, const std::vector<std::string>& words)
{
    LogSingleton& log = LogSingleton::instance();
    if (words.size() < 4) {
        return false;
    }
    const std::string& word = words[3];
    const auto* entry = std::find_if(std::begin(accessTable), std::end(accessTable),
                                     [&](const WordAccess& a) { return word == a.word; });
    if (entry == std::end(accessTable) || (entry->access == Access::Active && !IsActive())) {
        return false;
    }
    if (rm_ == nullptr) {
        return true;
    }
    int counter = 0;

    for (const OperatorWord& w : plainCommands) {
        if (word == w.word) {
            if (w.logLine != nullptr) {
                log.add(w.logLine);
            }
            LeaveCommand(w.code);
            return true;
        }
    }
    if (word == "Connect" || word == "Disconnect") {
        log.add("KVT-Server: " + word + " command not available");
    } else if (word == "GetVersion") {
        log.add("KVT-Server: Protocol version requested from client (Velnor 16)");
        SendToClient("INFO Version Velnor 16");
    } else if (word == "DOUT" || word == "GSIG") {
        int channel = 0;
        char state[512] = "";
        if (word == "DOUT") {
            std::sscanf(frame, "KVTSTART %d CMD DOUT %i %511s KVTEND", &counter, &channel, state);
        } else {
            std::sscanf(frame, "KVTSTART %d CMD GSIG %i %511s KVTEND", &counter, &channel, state);
        }
        const bool on = std::strcmp(state, "true") == 0;
        if (word == "DOUT") {
            if (channel < 0) {
                log.add("KVT-Server: DOUT channel < 0!");
            } else if (channel > DataTypes::RobotState::maxIOs - 1) {
                log.add("KVT-Server: DOUT channel > 64!");
            } else if (ipo_ != nullptr && !ipo_->flagRunning.load()) {
                log.add(on ? "KVT-Server: CMD-DOUT to TRUE: channel " : "KVT-Server: CMD-DOUT to FALSE: channel ",
                        channel);
                LeaveCommand(on ? 31 : 32, channel);
            }
        } else if (channel < 0) {
            log.add("KVT-Server: GSIG channel < 0!");
        } else if (channel > DataTypes::RobotState::maxSignals - 1) {
            log.addFormat("KVT-Server: GSIG channel > %d!", DataTypes::RobotState::maxSignals);
        } else {
            rm_->SetGlobalSignal(channel, on);
            log.add(on ? "KVT-Server: CMD-GSIG to TRUE: channel " : "KVT-Server: CMD-GSIG to FALSE: channel ",
                    channel);
        }
    } else if (word == "ProgramReplayMode") {
        int mode = 0;
        std::sscanf(frame, "KVTSTART %d CMD ProgramReplayMode %i KVTEND", &counter, &mode);
        static const char* const texts[] = {"KVT-Server: Replay Mode set to Single",
                                            "KVT-Server: Replay Mode set to Repeat",
                                            "KVT-Server: Replay Mode set to Step"};
        if (mode >= 0 && mode <= 2) {
            log.add(texts[mode]);
            LeaveCommand(7 + mode, mode);
        } else {
            log.add("KVT-Server: Replay Mode not recongnized!");
        }
    } else if (word == "ReferenceSingleJoint") {
        int joint = 0;
        std::sscanf(frame, "KVTSTART %d CMD ReferenceSingleJoint %i KVTEND", &counter, &joint);
        const int joints = rm_->protocol ? rm_->protocol->nrOfRobotJoints.load() + rm_->protocol->nrOfExternalJoints.load() : 0;
        if (joint < 0 || joint >= joints) {
            log.add("KVT-Server: Reference Joint refused, no such joint:", joint);
        } else {
            log.add("KVT-Server: Reference Joint ", joint);
            LeaveCommand(15, joint);
        }
    } else if (word == "GetReferencingInfo") {
        CmdReferencingInfo();
    } else if (word == "Override") {
        float value = 0.0f;
        std::sscanf(frame, "KVTSTART %d CMD Override %f KVTEND", &counter, &value);
        if (!std::isfinite(value)) {
            log.add("KVT-Server: Override refused, not a finite number");
        } else {
            value = std::clamp(value, 0.0f, 100.0f);
            rm_->SetOverride(value);
            if (pm_ != nullptr) {
                pm_->QueueUpdateProjectFile();
            }
            SendToClient("CMDACK " + std::to_string(counter));
            log.add("KVT-Server: Change override to ", value);
        }
    } else if (word == "ZeroTorque") {
        if (words.size() > 4 && words[4] != KvtFrameReader::endToken && IsActive()) {
            rm_->SetZeroTorqueMode(Lower(words[4]) == "true");
        }
        SendToClient(std::string("CMD ZeroTorque") + (rm_->IsZeroTorqueAllowed() ? " True" : " False") +
                     (rm_->IsZeroTorqueEnabled() ? " True" : " False"));
    } else if (word == "StartProgram") {
        WaitForMotionLoad();
        ipo_->OffsetReset();
        LeaveCommand(2);
    } else if (word == "StartProgramWithOffset") {
        float v[15] = {};
        std::sscanf(frame,
                    "KVTSTART %d CMD StartProgramWithOffset %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f KVTEND",
                    &counter, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11],
                    &v[12], &v[13], &v[14]);
        if (!AllFinite(v, 15)) {
            log.add("KVT-Server: StartProgramWithOffset refused, an offset is not a finite number");
        } else {
            WaitForMotionLoad();
            ipo_->OffsetSet(v);
            LeaveCommand(2);
        }
    } else if (word == "DeleteProgram" || word == "DeleteLogicProgram") {
        if (word == "DeleteProgram") {
            rm_->DeleteProgram();
        } else {
            rm_->DeleteLogicProgram();
        }
        if (pm_ != nullptr) {
            pm_->QueueUpdateProjectFile();
        }
    } else if (word == "DeleteProgramFromFileSystem") {
        char name[512] = "";
        std::sscanf(frame, "KVTSTART %d CMD DeleteProgramFromFileSystem %511s KVTEND", &counter, name);
        ipo_->DeleteProgramFile(name);
    } else if (word == "Gripper") {
        float value = 0.0f;
        std::sscanf(frame, "KVTSTART %d CMD Gripper %f KVTEND", &counter, &value);
        if (!std::isfinite(value)) {
            log.add("KVT-Server: Gripper refused, not a finite number");
        } else {
            rm_->SetGripperPosition(value);
            SendToClient("CMDACK " + std::to_string(counter));
        }
    } else if (word == "GetProgramInfo" || word == "GetLogicProgramInfo") {
        IPO* ipo = word == "GetProgramInfo" ? ipo_ : logicIpo_;
        std::string name = "n/a";
        int commands = 0;
        int index = 0;
        ipo->GetProgramInformation(&name, &commands, &index);
        SendToClient(std::string(word == "GetProgramInfo" ? "INFO ProgramInfo " : "INFO LogicProgramInfo ") + name +
                     " " + std::to_string(commands) + " " + std::to_string(index));
    } else if (word == "GetProgramName") {
        int index = 0;
        std::sscanf(frame, "KVTSTART %d CMD GetProgramName %d KVTEND", &counter, &index);
        std::string name;
        const int entries = ipo_->GetFilename(index, &name);
        SendToClient("INFO ProgramName " + name + " " + std::to_string(index) + " " + std::to_string(entries));
    } else if (word == "LoadProgram") {
        char name[512] = "";
        std::sscanf(frame, "KVTSTART %d CMD LoadProgram %511s KVTEND", &counter, name);
        if (ipo_->LoadDirectoryOrProgram(name) == 0) {
            rm_->StopProgram(IPO::StopUser);
            if (pm_ != nullptr) {
                pm_->QueueUpdateProjectFile();
            }
        }
    } else if (word == "LoadLogicProgram") {
        CmdLoadLogicProgram(frame);
    } else if (word == "UploadFileInit") {
        CmdUploadInit(frame);
    } else if (word == "UploadFileLine") {
        CmdUploadLine(frame, length);
    } else if (word == "UploadFileFinish") {
        CmdUploadFinish();
    } else if (word == "GetActive") {
        PublishActiveState();
    } else if (word == "SetActive") {
        RequestActivate(words.size() > 4 && Lower(words[4]) == "true");
        PublishActiveState();
    } else if (word == "Move") {
        CmdMove(frame, words);
    }
    return true;
}

void ComServer::CmdReferencingInfo()
{
    bool flags[16] = {};
    int all = 0;
    int robotJoints = 0;
    int externalJoints = 0;
    if (rm_->protocol) {
        rm_->protocol->GetReferenceStatus(flags, &all);
        robotJoints = std::clamp(rm_->protocol->nrOfRobotJoints.load(), 0, 6);
        externalJoints = std::clamp(rm_->protocol->nrOfExternalJoints.load(), 0, 6);
    }
    int slots[12] = {};
    for (int k = 0; k < robotJoints; ++k) {
        slots[k] = flags[k] ? 1 : 0;
    }
    for (int e = 0; e < externalJoints && robotJoints + e < 16; ++e) {
        slots[6 + e] = flags[robotJoints + e] ? 1 : 0;
    }
    std::string text = "INFO ReferencingInfo " + std::to_string(all) + " Joints";
    for (int s : slots) {
        text += " " + std::to_string(s);
    }
    SendToClient(text);
}

void ComServer::CmdLoadLogicProgram(const char* frame)
{
    LogSingleton& log = LogSingleton::instance();
    int counter = 0;
    char name[512] = "";
    std::sscanf(frame, "KVTSTART %d CMD LoadLogicProgram %511s KVTEND", &counter, name);
    log.addFormat("KVT-Server: Loading logic program %s", name);
    rm_->StopLogicProgram(IPO::StopUser);
    logicIpo_->DeleteAll();
    logicIpo_->OffsetReset();
    const int result = logicIpo_->LoadProgram(name, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int waits = 0;
    while (logicIpo_->flagLoading.load() && waits < 51) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++waits;
    }
    if (logicIpo_->flagLoading.load()) {
        log.add("LogicIPO: Loading program takes too long; try restart! ", 51);
    }
    logicIpo_->ipoName = "LogicIPO";
    logicIpo_->replayMode.store(IPO::ReplayRepeat);
    logicIpo_->Start();
    if (result == 0 && pm_ != nullptr) {
        pm_->QueueUpdateProjectFile();
    }
}

// ---------------------------------------------------------------- file upload

void ComServer::CloseUpload()
{
    // An upload left unfinished leaves the file as it was.
    if (uploadFd_ >= 0) {
        Filesystem::DiscardTemporary(uploadFd_, uploadTemporary_);
        uploadFd_ = -1;
    }
}

void ComServer::FailUpload(int error)
{
    CloseUpload();
    char text[1200];
    std::snprintf(text, sizeof text, "KVT-Server: Upload of %s failed: %s", uploadName_.c_str(), std::strerror(error));
    LogSingleton& log = LogSingleton::instance();
    log.add(text);
    log.DisplayAndServerSetMessage(text);
}

void ComServer::CmdUploadInit(const char* frame)
{
    LogSingleton& log = LogSingleton::instance();
    uploadAnnounced_ = 0;
    uploadWritten_ = 0;
    // An upload still open is ended before the next one starts.
    CloseUpload();
    int counter = 0;
    char name[512] = "";
    int announced = 0;
    std::sscanf(frame, "KVTSTART %d CMD UploadFileInit %511s %d KVTEND", &counter, name, &announced);
    uploadName_ = name;
    log.add("");
    log.addFormat("KVT-Server: Starting file upload: %s, %d", name, announced);
    uploadAnnounced_ = announced;
    const std::string base = log.get_rootPath() + "Data/";
    const std::string full = base + uploadName_;
    const auto refuse = [&](const std::string& text) {
        log.add(text);
        log.ServerSetMessage(text);
    };
    if (full.find("//") != std::string::npos) {
        char text[1200];
        std::snprintf(text, sizeof text, "KVT-Server: Invalid path: %s", full.c_str());
        refuse(text);
        return;
    }
    // Told apart from the other refusals, whose line would repeat bytes no client can show.
    if (!DataTypes::IsXmlText(uploadName_)) {
        refuse("KVT-Server: Invalid path: the name is not UTF-8 text");
        return;
    }
    std::string path;
    if (!Filesystem::IsConfinedName(uploadName_) || !Filesystem::ConfinedPath(base, uploadName_, &path)) {
        char text[1200];
        std::snprintf(text, sizeof text, "KVT-Server: Invalid path: %s, must not be relative!", full.c_str());
        refuse(text);
        return;
    }
    // The folders below "Data/", each created when missing.
    for (std::size_t slash = base.size(); (slash = path.find('/', slash)) != std::string::npos; ++slash) {
        const std::string part = path.substr(0, slash);
        struct stat st {};
        if (::lstat(part.c_str(), &st) != 0) {
            if (::mkdir(part.c_str(), 0755) != 0) {
                char text[1200];
                std::snprintf(text, sizeof text, "KVT-Server: Could not create path '%s'", part.c_str());
                refuse(text);
                return;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            char text[1200];
            std::snprintf(text, sizeof text, "KVT-Server: Could not create path '%s': exists but is no directory",
                          part.c_str());
            refuse(text);
            return;
        }
    }
    // A link at the name is never written through nor replaced.
    int error = ELOOP;
    if (!Filesystem::IsLink(path)) {
        Filesystem::RemoveStaleTemporaries(path);
        uploadFd_ = Filesystem::CreateTemporary(path, &uploadTemporary_, &error);
    }
    if (uploadFd_ < 0) {
        char text[1200];
        std::snprintf(text, sizeof text, "KVT-Server: Could not open '%s': %s", path.c_str(), std::strerror(error));
        refuse(text);
        return;
    }
    uploadPath_ = path;
    log.addFormat("   Full path: %s", path.c_str());
}

void ComServer::CmdUploadLine(const char* frame, int length)
{
    if (uploadFd_ < 0) {
        return;
    }
    // The text between the sub-command word (and its one blank) and the final " KVTEND".
    std::string line;
    const int afterWord = EndOfWord(frame, length, 3);
    const int end = length - 7;
    if (afterWord >= 0 && afterWord + 1 <= end && std::strncmp(frame + end, " KVTEND", 7) == 0) {
        line.assign(frame + afterWord + 1, static_cast<std::size_t>(end - afterWord - 1));
    }
    // Only the upload's start, end and failures are logged: a long file would wipe the log's history.
    line += '\n';
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(uploadFd_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            FailUpload(n < 0 ? errno : EIO);
            return;
        }
        written += static_cast<std::size_t>(n);
    }
    ++uploadWritten_;
}

void ComServer::CmdUploadFinish()
{
    if (uploadFd_ < 0) {
        return;
    }
    LogSingleton& log = LogSingleton::instance();
    const int fd = uploadFd_;
    uploadFd_ = -1;
    int error = 0;
    if (!Filesystem::CommitTemporary(fd, uploadTemporary_, uploadPath_, &error)) {
        FailUpload(error);
        return;
    }
    char text[1200];
    std::snprintf(text, sizeof text, "%s uploaded, %d lines", uploadName_.c_str(), uploadAnnounced_);
    log.add(text);
    log.add("");
    log.DisplayAndServerSetMessage(text);
}

// ---------------------------------------------------------------- direct moves

void ComServer::CmdMove(const char* frame, const std::vector<std::string>& words)
{
    LogSingleton& log = LogSingleton::instance();
    IPO& direct = rm_->directIpo;
    const std::string kind = words.size() > 4 ? words[4] : "";
    if (kind == "Stop") {
        direct.Stop(IPO::StopUser, "");
        return;
    }
    int counter = 0;
    float v[10] = {};
    int scanned = 0;
#define VELNOR_SCAN_MOVE(KIND)                                                                                        \
    std::sscanf(frame, "KVTSTART %d CMD Move " KIND " %f %f %f %f %f %f %f %f %f %f KVTEND", &counter, &v[0], &v[1], \
                &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9])
    if (kind == "Joint") {
        scanned = VELNOR_SCAN_MOVE("Joint");
    } else if (kind == "Cart") {
        scanned = VELNOR_SCAN_MOVE("Cart");
    } else if (kind == "RelativeJoint") {
        scanned = VELNOR_SCAN_MOVE("RelativeJoint");
    } else if (kind == "RelativeBase") {
        scanned = VELNOR_SCAN_MOVE("RelativeBase");
    } else if (kind == "RelativeTool") {
        scanned = VELNOR_SCAN_MOVE("RelativeTool");
    } else {
        log.addError("ComServer: Invalid Move command");
        return;
    }
#undef VELNOR_SCAN_MOVE
    if (scanned < 11 && kind != "RelativeJoint") {
        log.addError("ComServer: Incomplete Move " + kind + " command");
        return;
    }
    if (!AllFinite(v, 10)) {
        log.addError("ComServer: Move " + kind + " refused, a value is not a finite number");
        return;
    }
    // A joint move slower than one path holds would be cut short by the planner: refused here, so
    // that the robot never stops somewhere short of the target. Up to 0.001 % the move only clears.
    const auto* planner = dynamic_cast<const PathGenerator_01Joint*>(direct.pathGenerator);
    if ((kind == "Joint" || kind == "RelativeJoint") && planner != nullptr && static_cast<double>(v[9]) > 0.001) {
        float distances[9] = {};
        const DataTypes::RobotState now = rm_->GetRobotState();
        for (int i = 0; i < 9; ++i) {
            distances[i] = kind == "Joint" ? v[i] + direct.jointOffset[i] - now.jointSetpoints[i] : v[i];
        }
        const double seconds = JointMoveSeconds(direct, distances, v[9]);
        const double longest = planner->LongestJointStatementSeconds();
        if (seconds > longest) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "ComServer: Move %s refused, velocity %g %% is too small: the move would take %.0f s, a "
                          "motion is planned for at most %.0f s",
                          kind.c_str(), static_cast<double>(v[9]), seconds, longest);
            log.addError(text);
            return;
        }
    }
    const DataTypes::Vector3 position(v[0], v[1], v[2]);
    const DataTypes::Vector3 orientation(v[3], v[4], v[5]);
    const DataTypes::Vector3 external(v[6], v[7], v[8]);
    if (kind == "Joint") {
        direct.MoveJoint(v, v[9]);
    } else if (kind == "RelativeJoint") {
        direct.MoveRelativeJoint(v, v[9]);
    } else if (kind == "Cart") {
        direct.MoveLinear(position, orientation, external, v[9]);
    } else if (kind == "RelativeBase") {
        direct.MoveRelativeBase(position, orientation, external, v[9]);
    } else {
        direct.MoveRelativeTool(position, orientation, external, v[9]);
    }
    direct.Start();
}
