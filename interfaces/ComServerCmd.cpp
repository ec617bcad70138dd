// The "CMD" requests of a text connection: operator commands, override, referencing, programs,
// file upload, the active-client switch and direct moves.
#include "interfaces/ComServer.h"

#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/DisplayMessages.h"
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

// Works on its own copy, so the caller's word keeps its case. The lambda takes unsigned char
// because std::tolower is undefined for negative values, which a byte above 127 would be where
// char is signed.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Needed because the %f of sscanf also accepts "nan" and "inf", which would otherwise travel on as
// ordinary numbers.
bool AllFinite(const float* values, int count)
{
    return std::all_of(values, values + count, [](float v) { return std::isfinite(v); });
}

// Where the n-th word (0-based) of the frame ends; -1 when there are fewer words.
int EndOfWord(const char* frame, int length, int n)
{
    // Runs of blanks count as one separator. In "KVTSTART 7 CMD UploadFileLine x" the words end at
    // 8, 10, 14 and 29, so n = 3 gives 29, the index of the blank behind the sub-command.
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
    // The slowest joint decides. Distances of 90 and 30 at maximum velocities of 45 and 60 take 2
    // and 0.5 seconds, so the lead is 2; at a velocity of 50 % the move takes 2 / 0.5 = 4 seconds.
    double lead = 0.0;
    for (int i = 0; i < 9; ++i) {
        // Slots 0 to 5 belong to the robot and 6 to 8 to the external joints, whatever the robot's
        // size. With four robot joints, slots 4 and 5 are skipped and the first external joint is
        // still slot 6.
        const bool exists = i < 6 ? i < robot : i - 6 < external;
        if (exists && direct.jointMaxVelocity[i] != 0.0) {
            lead = std::max(lead, std::fabs(static_cast<double>(distances[i])) / direct.jointMaxVelocity[i]);
        }
    }
    // A velocity above 100 counts as 100. The velocity must be greater than 0, which CmdMove makes
    // sure of before it calls.
    return lead / std::min(static_cast<double>(velocity) / 100.0, 1.0);
}

} // namespace

// The sub-command words of "CMD", each with who may use it and the handler that serves it. A
// nested class, so that the handlers reach the connection as its own functions do.
struct ComServer::CmdWords {
    // Who may use a sub-command.
    enum class Access { Any, Active };

    // Declared ahead because Request refers to Row while the handler pointer in Row takes a
    // Request.
    struct Row;
    // One "CMD" request as its handler sees it.
    struct Request {
        // Request owns nothing: frame, words and row belong to the caller or the table, so a
        // handler must not keep them beyond its call.
        const char* frame;
        int length;
        const std::vector<std::string>& words;
        const Row& row;
    };
    // LeavesOperatorCode() only asks whether the code is 0. A handler that picks its code from the
    // frame still needs a non-zero one in its row: DOUT is listed with 31 but leaves 31 or 32.
    struct Row {
        const char* word;
        Access access;
        void (*handle)(ComServer& s, const Request& r);
        // The operator code the word leaves (0: none), which LeavePlain leaves as it stands; and
        // the log line of LeavePlain.
        int code = 0;
        const char* logLine = nullptr;  // null: none
    };

    // The row of the word; null for words that are not recognised.
    static const Row* Find(const std::string& word);

    // Serves the words that need nothing from the frame. Code and log line both come from the row,
    // so another word of this kind takes only a table entry.
    static void LeavePlain(ComServer& s, const Request& r)
    {
        if (r.row.logLine != nullptr) {
            LogSingleton::instance().add(r.row.logLine);
        }
        s.LeaveCommand(r.row.code);
    }

    // The word still counts as recognised, so HandleCmd returns true for it.
    static void NotAvailable(ComServer&, const Request& r)
    {
        LogSingleton::instance().add(std::string("KVT-Server: ") + r.row.word + " command not available");
    }

    static void Version(ComServer& s, const Request&)
    {
        LogSingleton::instance().add("KVT-Server: Protocol version requested from client (Velnor 16)");
        s.SendToClient("INFO Version Velnor 16");
    }

    // The channel and state of a "DOUT" or "GSIG" request; true when the state is "true".
    static bool ScanChannel(const char* frame, bool output, int* channel)
    {
        // %i also reads hexadecimal and octal, so "0x10" is channel 16 and "010" is channel 8. A
        // number that can't be read leaves the caller's channel as it was. The 511 in the format
        // leaves the last byte of state for the terminator.
        int counter = 0;
        char state[512] = "";
        if (output) {
            std::sscanf(frame, "KVTSTART %d CMD DOUT %i %511s KVTEND", &counter, channel, state);
        } else {
            std::sscanf(frame, "KVTSTART %d CMD GSIG %i %511s KVTEND", &counter, channel, state);
        }
        // The comparison is case-sensitive, unlike that of ZeroTorque and SetActive: "True" counts
        // as false here.
        return std::strcmp(state, "true") == 0;
    }

    // The channel is checked before anything is left. While ipo_ is running, a valid request is
    // dropped without a log line, so a client can't switch outputs underneath a running program.
    static void Output(ComServer& s, const Request& r)
    {
        LogSingleton& log = LogSingleton::instance();
        int channel = 0;
        const bool on = ScanChannel(r.frame, true, &channel);
        if (channel < 0) {
            log.add("KVT-Server: DOUT channel < 0!");
        } else if (channel > DataTypes::RobotState::maxIOs - 1) {
            log.add("KVT-Server: DOUT channel > 64!");
        } else if (s.ipo_ != nullptr && !s.ipo_->flagRunning.load()) {
            log.add(on ? "KVT-Server: CMD-DOUT to TRUE: channel " : "KVT-Server: CMD-DOUT to FALSE: channel ",
                    channel);
            s.LeaveCommand(on ? 31 : 32, channel);
        }
    }

    // Signals are set directly through Operations() and not by an operator code, so neither a
    // running program nor the conditions of LeaveCommand hold them back. That is why the GSIG row
    // has code 0.
    static void Signal(ComServer& s, const Request& r)
    {
        LogSingleton& log = LogSingleton::instance();
        int channel = 0;
        const bool on = ScanChannel(r.frame, false, &channel);
        if (channel < 0) {
            log.add("KVT-Server: GSIG channel < 0!");
        } else if (channel > DataTypes::RobotState::maxSignals - 1) {
            log.addFormat("KVT-Server: GSIG channel > %d!", DataTypes::RobotState::maxSignals);
        } else {
            s.rm_->Operations().SetGlobalSignal(channel, on);
            log.add(on ? "KVT-Server: CMD-GSIG to TRUE: channel " : "KVT-Server: CMD-GSIG to FALSE: channel ",
                    channel);
        }
    }

    static void ReplayMode(ComServer& s, const Request& r)
    {
        LogSingleton& log = LogSingleton::instance();
        int counter = 0;
        int mode = 0;
        std::sscanf(r.frame, "KVTSTART %d CMD ProgramReplayMode %i KVTEND", &counter, &mode);
        static const char* const texts[] = {"KVT-Server: Replay Mode set to Single",
                                            "KVT-Server: Replay Mode set to Repeat",
                                            "KVT-Server: Replay Mode set to Step"};
        // The range check protects the index into texts and also keeps the code within 7 to 9:
        // mode 1 logs the Repeat text and leaves code 8 with parameter 1.
        if (mode >= 0 && mode <= 2) {
            log.add(texts[mode]);
            s.LeaveCommand(7 + mode, mode);
        } else {
            log.add("KVT-Server: Replay Mode not recongnized!");
        }
    }

    static void ReferenceJoint(ComServer& s, const Request& r)
    {
        LogSingleton& log = LogSingleton::instance();
        int counter = 0;
        int joint = 0;
        std::sscanf(r.frame, "KVTSTART %d CMD ReferenceSingleJoint %i KVTEND", &counter, &joint);
        const auto& protocol = s.rm_->Protocol();
        // Joints are numbered from 0, with the external ones after the robot's: six robot joints
        // and one external accept 0 to 6. Without a protocol the count is 0 and every number is
        // refused.
        const int joints = protocol ? protocol->nrOfRobotJoints.load() + protocol->nrOfExternalJoints.load() : 0;
        if (joint < 0 || joint >= joints) {
            log.add("KVT-Server: Reference Joint refused, no such joint:", joint);
        } else {
            log.add("KVT-Server: Reference Joint ", joint);
            s.LeaveCommand(15, joint);
        }
    }

    static void ReferencingInfo(ComServer& s, const Request&) { s.CmdReferencingInfo(); }

    static void Override(ComServer& s, const Request& r)
    {
        LogSingleton& log = LogSingleton::instance();
        int counter = 0;
        float value = 0.0f;
        std::sscanf(r.frame, "KVTSTART %d CMD Override %f KVTEND", &counter, &value);
        // Must come before the clamp: comparisons with NaN are false, so std::clamp would let it
        // through unchanged.
        if (!std::isfinite(value)) {
            log.add("KVT-Server: Override refused, not a finite number");
            return;
        }
        value = std::clamp(value, 0.0f, 100.0f);
        s.rm_->SetOverride(value);
        s.QueueProjectWriteBack();
        // Sends back the counter of the request, so the client can tell which one was carried out.
        // A refused override gets no acknowledgement.
        s.SendToClient("CMDACK " + std::to_string(counter));
        log.add("KVT-Server: Change override to ", value);
    }

    // Anyone may ask; only the active client switches.
    static void ZeroTorque(ComServer& s, const Request& r)
    {
        // A frame without an argument has the end token as its fifth word, which makes it a pure
        // query. Any other word than "true", in whatever case, switches the mode off.
        if (r.words.size() > 4 && r.words[4] != KvtFrameReader::endToken && s.IsActive()) {
            s.rm_->Operations().SetZeroTorqueMode(Lower(r.words[4]) == "true");
        }
        // Read after the switch, so the reply shows what came of the request: first whether the
        // mode is allowed, then whether it is enabled.
        s.SendToClient(std::string("CMD ZeroTorque") +
                       (s.rm_->Operations().IsZeroTorqueAllowed() ? " True" : " False") +
                       (s.rm_->Operations().IsZeroTorqueEnabled() ? " True" : " False"));
    }

    // The reader has waited for a load this client started before (WaitForMotionLoad).
    static void StartProgram(ComServer& s, const Request&)
    {
        // Clears the offsets an earlier StartProgramWithOffset may have set, which would otherwise
        // shift this run too. It has to happen before code 2 is left.
        s.ipo_->OffsetReset();
        s.LeaveCommand(2);
    }

    static void StartProgramWithOffset(ComServer& s, const Request& r)
    {
        int counter = 0;
        float v[15] = {};
        std::sscanf(r.frame,
                    "KVTSTART %d CMD StartProgramWithOffset %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f KVTEND",
                    &counter, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11],
                    &v[12], &v[13], &v[14]);
        // All fifteen values are checked before OffsetSet, so a refused request changes no offset
        // and starts nothing. Values the frame lacks stay 0.
        if (!AllFinite(v, 15)) {
            LogSingleton::instance().add(
                "KVT-Server: StartProgramWithOffset refused, an offset is not a finite number");
            return;
        }
        s.ipo_->OffsetSet(v);
        s.LeaveCommand(2);
    }

    static void DeleteProgram(ComServer& s, const Request&)
    {
        s.rm_->Operations().DeleteProgram();
        s.QueueProjectWriteBack();
    }

    static void DeleteLogicProgram(ComServer& s, const Request&)
    {
        s.rm_->Operations().DeleteLogicProgram();
        s.QueueProjectWriteBack();
    }

    static void DeleteProgramFile(ComServer& s, const Request& r)
    {
        int counter = 0;
        char name[512] = "";
        std::sscanf(r.frame, "KVTSTART %d CMD DeleteProgramFromFileSystem %511s KVTEND", &counter, name);
        s.ipo_->DeleteProgramFile(name);
    }

    static void Gripper(ComServer& s, const Request& r)
    {
        int counter = 0;
        float value = 0.0f;
        std::sscanf(r.frame, "KVTSTART %d CMD Gripper %f KVTEND", &counter, &value);
        // Only finiteness is checked here; unlike the override, the value is passed on without a
        // clamp. The acknowledgement follows only when it was accepted.
        if (!std::isfinite(value)) {
            LogSingleton::instance().add("KVT-Server: Gripper refused, not a finite number");
            return;
        }
        s.rm_->Operations().SetGripperPosition(value);
        s.SendToClient("CMDACK " + std::to_string(counter));
    }

    // Shared by the motion and the logic program. The reply text must end in a blank, because the
    // name is appended to it directly; the start values are what the client sees if the call
    // leaves them untouched.
    static void SendProgramInfo(ComServer& s, IPO* ipo, const char* reply)
    {
        std::string name = "n/a";
        int commands = 0;
        int index = 0;
        ipo->GetProgramInformation(&name, &commands, &index);
        s.SendToClient(reply + name + " " + std::to_string(commands) + " " + std::to_string(index));
    }

    static void ProgramInfo(ComServer& s, const Request&) { SendProgramInfo(s, s.ipo_, "INFO ProgramInfo "); }

    static void LogicProgramInfo(ComServer& s, const Request&)
    {
        SendProgramInfo(s, s.logicIpo_, "INFO LogicProgramInfo ");
    }

    static void ProgramName(ComServer& s, const Request& r)
    {
        int counter = 0;
        int index = 0;
        std::sscanf(r.frame, "KVTSTART %d CMD GetProgramName %d KVTEND", &counter, &index);
        std::string name;
        // The return value goes out as the last number, behind the index the client asked for, so
        // a reply can be matched to its question.
        const int entries = s.ipo_->GetFilename(index, &name);
        s.SendToClient("INFO ProgramName " + name + " " + std::to_string(index) + " " + std::to_string(entries));
    }

    static void LoadProgram(ComServer& s, const Request& r)
    {
        int counter = 0;
        char name[512] = "";
        std::sscanf(r.frame, "KVTSTART %d CMD LoadProgram %511s KVTEND", &counter, name);
        // Only a result of 0 stops the program and queues the write-back; after any other result
        // this handler does neither.
        if (s.ipo_->LoadDirectoryOrProgram(name) == 0) {
            s.rm_->Operations().StopProgram(IPO::StopUser);
            s.QueueProjectWriteBack();
        }
    }

    static void LoadLogicProgram(ComServer& s, const Request& r) { s.CmdLoadLogicProgram(r.frame); }
    static void UploadInit(ComServer& s, const Request& r) { s.CmdUploadInit(r.frame); }
    static void UploadLine(ComServer& s, const Request& r) { s.CmdUploadLine(r.frame, r.length); }
    static void UploadFinish(ComServer& s, const Request&) { s.CmdUploadFinish(); }
    static void GetActive(ComServer& s, const Request&) { s.PublishActiveState(); }

    static void SetActive(ComServer& s, const Request& r)
    {
        // Without an argument the word read is the end token, which isn't "true", so the request
        // counts as giving up the active role. The state is published either way, which tells the
        // client whether it got what it asked for.
        s.RequestActivate(r.words.size() > 4 && Lower(r.words[4]) == "true");
        s.PublishActiveState();
    }

    static void Move(ComServer& s, const Request& r) { s.CmdMove(r.frame, r.words); }
};

// One row per word; a word not listed here is not recognised. A passive client changes nothing:
// outputs, signals and the replay mode included.
const ComServer::CmdWords::Row* ComServer::CmdWords::Find(const std::string& word)
{
    constexpr Access any = Access::Any;
    constexpr Access active = Access::Active;
    // Static, so the row pointers that Find returns stay valid after the call. Words are compared
    // exactly, upper and lower case included, and the first match wins, so a word should be listed
    // once.
    static const Row table[] = {
        {"Connect", active, &NotAvailable},
        {"Disconnect", active, &NotAvailable},
        {"GetVersion", any, &Version},
        {"DOUT", active, &Output, 31},
        {"GSIG", active, &Signal},
        {"ProgramReplayMode", active, &ReplayMode, 7},
        {"Reset", active, &LeavePlain, 10, "KVT-Server: Reset joints"},
        {"Enable", active, &LeavePlain, 11, "KVT-Server: Enable joints"},
        {"Disable", active, &LeavePlain, 12, "KVT-Server: Disable joints"},
        {"SetJointsToZero", active, &LeavePlain, 13, "KVT-Server: Set joints to zero"},
        {"ReferenceAllJoints", active, &LeavePlain, 16, "KVT-Server: Reference all joints"},
        {"ReferenceSingleJoint", active, &ReferenceJoint, 15},
        {"GetReferencingInfo", any, &ReferencingInfo},
        {"Override", active, &Override},
        {"MotionTypeJoint", active, &LeavePlain, 21, "KVT-Server: Set motion type to: Joint"},
        {"MotionTypeCartBase", active, &LeavePlain, 22, "KVT-Server: Set motion type to: CartBase"},
        {"MotionTypeCartTool", active, &LeavePlain, 23, "KVT-Server: Set motion type to: CartTool"},
        {"MotionTypePlatform", active, &LeavePlain, 24, "KVT-Server: Set motion type to: Platform"},
        {"ZeroTorque", any, &ZeroTorque},
        {"StartProgram", active, &StartProgram, 2},
        {"StartProgramWithOffset", active, &StartProgramWithOffset, 2},
        {"PauseProgram", active, &LeavePlain, 3},
        {"StopProgram", active, &LeavePlain, 4},
        {"DeleteProgram", active, &DeleteProgram},
        {"DeleteLogicProgram", active, &DeleteLogicProgram},
        {"DeleteProgramFromFileSystem", active, &DeleteProgramFile},
        {"Gripper", active, &Gripper},
        {"GetProgramInfo", any, &ProgramInfo},
        {"GetLogicProgramInfo", any, &LogicProgramInfo},
        {"GetProgramName", any, &ProgramName},
        {"LoadProgram", active, &LoadProgram},
        {"LoadLogicProgram", active, &LoadLogicProgram},
        {"UploadFileInit", active, &UploadInit},
        {"UploadFileLine", active, &UploadLine},
        {"UploadFileFinish", active, &UploadFinish},
        {"GetActive", any, &GetActive},
        {"SetActive", any, &SetActive},
        {"Move", active, &Move},
    };
    const auto* row = std::find_if(std::begin(table), std::end(table), [&](const Row& r) { return word == r.word; });
    return row == std::end(table) ? nullptr : row;
}

// Classifies a request without carrying it out or checking who sent it. "CMD StartProgram" gives
// true through its code 2, "CMD GSIG" gives false, and "SYSTEM Shutdown" counts although it has no
// row in the table.
bool ComServer::LeavesOperatorCode(const std::vector<std::string>& words)
{
    if (words.size() < 4) {
        return false;
    }
    if (words[2] == "SYSTEM") {
        return words[3] == "Shutdown";
    }
    const CmdWords::Row* row = words[2] == "CMD" ? CmdWords::Find(words[3]) : nullptr;
    return row != nullptr && row->code != 0;
}

// When one of the conditions below fails, the command is dropped without a log line or a reply.
// IsActive() is asked again here, whatever the caller has checked before.
void ComServer::LeaveCommand(int code, int intParam, float floatParam)
{
    // Carried out by the request that leaves it, on the main loop's thread, so that it acts in
    // the order of the client's other requests, and only while the client is active.
    if (operatorTarget == nullptr || rm_ == nullptr || !rm_->Commands().OnRunnerThread() || !IsActive()) {
        return;
    }
    OperatorCommand c;
    c.code = code;
    c.intParam = intParam;
    c.floatParam = floatParam;
    ExecuteOperatorCommand(c, *operatorTarget);
}

// Polls every 10 milliseconds and gives up after 20 seconds or as soon as stop_ is set. It returns
// nothing, so the caller can't tell a finished load from a wait that ran out. The steady clock
// keeps the limit independent of changes to the system time.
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

// False covers a short frame, an unknown word and a passive client using an active-only word; the
// caller can't tell them apart. True means the word was taken, not that its handler succeeded.
bool ComServer::HandleCmd(const char* frame, int length, const std::vector<std::string>& words)
{
    if (words.size() < 4) {
        return false;
    }
    const CmdWords::Row* row = CmdWords::Find(words[3]);
    if (row == nullptr || (row->access == CmdWords::Access::Active && !IsActive())) {
        return false;
    }
    // Without a controller a known word is taken and does nothing.
    if (rm_ != nullptr) {
        // Handlers such as Signal and Override use rm_ without a check of their own and rely on
        // the test above. The Request lives only for this call.
        row->handle(*this, CmdWords::Request{frame, length, words, *row});
    }
    return true;
}

void ComServer::CmdReferencingInfo()
{
    bool flags[16] = {};
    int all = 0;
    int robotJoints = 0;
    int externalJoints = 0;
    if (rm_->Protocol()) {
        rm_->Protocol()->GetReferenceStatus(flags, &all);
        // The limits keep each group inside its half of the twelve slots below, and the sum of
        // both within the sixteen flags.
        robotJoints = std::clamp(rm_->Protocol()->nrOfRobotJoints.load(), 0, 6);
        externalJoints = std::clamp(rm_->Protocol()->nrOfExternalJoints.load(), 0, 6);
    }
    // The reply has fixed places, six for the robot and six for external joints, while the flags
    // lie back to back. With four robot and two external joints, flags 4 and 5 go to slots 6 and
    // 7, and slots 4 and 5 stay 0. Without a protocol all are sent as 0.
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
    // The logic program is stopped before its statements are deleted, and the old program and
    // offsets are gone before the new file is loaded.
    rm_->Operations().StopLogicProgram(IPO::StopUser);
    logicIpo_->DeleteAll();
    logicIpo_->OffsetReset();
    // The result is stored before the started flag, so a thread that sees the flag set also finds
    // the result of this load. Swapping the two could pair the flag with an older result.
    logicLoadResult_.store(logicIpo_->LoadProgram(name, false));
    logicLoadStarted_.store(true);
}

void ComServer::FinishLogicProgramLoad(int result)
{
    logicIpo_->ipoName = "LogicIPO";
    logicIpo_->replayMode.store(IPO::ReplayRepeat);
    // Started whatever the result was; only the update of the project file depends on a result of
    // 0. The replay mode is set first, so the program repeats from its first run.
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
        // A descriptor of 0 or more marks an open upload throughout these functions. Resetting it
        // makes a second call do nothing and lets later upload lines be ignored.
        uploadFd_ = -1;
    }
}

void ComServer::FailUpload(int error)
{
    // The temporary file is discarded first. The error comes in as a parameter, so whatever this
    // clean-up does to errno can't change the reason reported below.
    CloseUpload();
    char text[1200];
    std::snprintf(text, sizeof text, "KVT-Server: Upload of %s failed: %s", uploadName_.c_str(), std::strerror(error));
    LogSingleton& log = LogSingleton::instance();
    log.add(text);
    DisplayMessages::instance().DisplayAndServerSetMessage(text);
}

void ComServer::CmdUploadInit(const char* frame)
{
    LogSingleton& log = LogSingleton::instance();
    // The counters are reset and any open upload is closed before the new request is checked.
    // After a refusal uploadFd_ is therefore -1, and the lines and the finish that the client may
    // still send do nothing.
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
    // Every refusal takes this way, so the log and the message for the clients carry the same
    // text.
    const auto refuse = [&](const std::string& text) {
        log.add(text);
        DisplayMessages::instance().ServerSetMessage(text);
    };
    // The base ends in a slash, so this also catches a name that starts with one: "/a.xml" would
    // give "Data//a.xml".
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
    // The name is judged first, and only then is the path built from it. From here on path is
    // used, not full.
    if (!Filesystem::IsConfinedName(uploadName_) || !Filesystem::ConfinedPath(base, uploadName_, &path)) {
        char text[1200];
        std::snprintf(text, sizeof text, "KVT-Server: Invalid path: %s, must not be relative!", full.c_str());
        refuse(text);
        return;
    }
    // The folders below "Data/", each created when missing.
    for (std::size_t slash = base.size(); (slash = path.find('/', slash)) != std::string::npos; ++slash) {
        // The search starts behind the base, so for "Programs/sub/a.xml" it visits "Programs" and
        // then "Programs/sub". The last part has no slash after it and is never made a folder.
        const std::string part = path.substr(0, slash);
        struct stat st {};
        // lstat doesn't follow links, so a link in place of a folder shows up as a link, fails
        // S_ISDIR below and is refused, even if it points to a directory.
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
        // Leftovers are removed before the new temporary file exists, so it can't be among them.
        Filesystem::RemoveStaleTemporaries(path);
        uploadFd_ = Filesystem::CreateTemporary(path, &uploadTemporary_, &error);
    }
    if (uploadFd_ < 0) {
        char text[1200];
        std::snprintf(text, sizeof text, "KVT-Server: Could not open '%s': %s", path.c_str(), std::strerror(error));
        refuse(text);
        return;
    }
    // Set only once the temporary file is open; CmdUploadFinish commits to this path.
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
    // 7 is the length of " KVTEND" with its blank. If the sub-command ends at 29 and the frame is
    // 41 long, end is 34 and the text is the 4 characters from 30 on, any further leading blanks
    // included.
    const int end = length - 7;
    // For an empty line the sub-command's blank is also the one before KVTEND, so afterWord equals
    // end. Without the second test the length would come out as -1 and turn into a huge size; with
    // it, just a line break is written.
    if (afterWord >= 0 && afterWord + 1 <= end && std::strncmp(frame + end, " KVTEND", 7) == 0) {
        line.assign(frame + afterWord + 1, static_cast<std::size_t>(end - afterWord - 1));
    }
    // Only the upload's start, end and failures are logged: a long file would wipe the log's history.
    line += '\n';
    std::size_t written = 0;
    // write may take only part of the data, so the loop goes on from where it stopped. An
    // interruption by a signal is retried and not treated as a failure.
    while (written < line.size()) {
        const ssize_t n = ::write(uploadFd_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands for it. FailUpload also closes the
            // upload, so the remaining lines of the client are ignored.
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
    // Cleared before the commit takes over the descriptor, so that CloseUpload, called by
    // FailUpload when the commit fails, doesn't handle it a second time.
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
    DisplayMessages::instance().DisplayAndServerSetMessage(text);
}

// ---------------------------------------------------------------- direct moves

void ComServer::CmdMove(const char* frame, const std::vector<std::string>& words)
{
    LogSingleton& log = LogSingleton::instance();
    IPO& direct = rm_->DirectInterpreter();
    const std::string kind = words.size() > 4 ? words[4] : "";
    // Handled before the scan because it carries no numbers; it also returns before the Start() at
    // the end.
    if (kind == "Stop") {
        direct.Stop(IPO::StopUser, "");
        return;
    }
    int counter = 0;
    float v[10] = {};
    int scanned = 0;
// Puts the kind into the format by joining string literals, so KIND must be a literal and not a
// variable. The first nine values are the target or distance, and v[9] is the velocity in percent.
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
    // 11 is the counter plus ten values. RelativeJoint may send fewer: what it leaves out stays 0,
    // the velocity included, and with a velocity of 0 the duration check below is passed over.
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
        // One copy of the state serves all nine joints, so the distances belong to the same
        // moment.
        const DataTypes::RobotState now = rm_->GetRobotState();
        for (int i = 0; i < 9; ++i) {
            // An absolute target is turned into the distance still to go: target 30, offset 2 and
            // setpoint 12 give 20. A relative move already names its distances.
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
    // The Cartesian kinds read the same nine numbers in groups of three; the joint kinds pass v on
    // as it is.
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
        // Only RelativeTool can reach the last branch, as unknown kinds have returned after the
        // scan. A new kind needs a branch both there and here.
        direct.MoveRelativeBase(position, orientation, external, v[9]);
    } else {
        direct.MoveRelativeTool(position, orientation, external, v[9]);
    }
    // Comes last, so the interpreter is started only after the new move has been handed to it.
    direct.Start();
}
