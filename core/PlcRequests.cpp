/*
 * Carries PLC work from the control cycle to the main loop through two command sources, one for
 * input decisions and one for triggered program starts. A decision list travels as one action. A
 * triggered start takes two: the first stops the program and begins the load, and the load's
 * callback posts the second, which starts the program. A shared ticket runs through both steps so
 * that WaitForTriggerStarts can see the work is still open.
 */
#include "core/PlcRequests.h"

#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/DisplayMessages.h"

namespace {

// Held by every step of one triggered start: the count goes down when the last step has gone,
// whether it ran or was dropped.
struct TriggerTicket {
    // Counting is tied to the object's lifetime, so copying is deleted: a copy would count down
    // twice for one count up. The steps share a single ticket through shared_ptr.
    explicit TriggerTicket(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
    ~TriggerTicket() { count.fetch_sub(1); }
    TriggerTicket(const TriggerTicket&) = delete;
    TriggerTicket& operator=(const TriggerTicket&) = delete;
    std::atomic<int>& count;
};

} // namespace

PlcRequests::PlcRequests(CommandPath& path)
    : inputs_(path.Open("PLCInterface")), triggers_(path.Open("PLCTrigger"))
{
}

PlcRequests::~PlcRequests()
{
    Close();
}

void PlcRequests::Close()
{
    inputs_->Close();
    triggers_->Close();
}

// Queues an action and reports refusals once per run: exchange returns the old flag, so three
// refusals in a row log one line, and the next success rearms the message. A closed source refuses
// without a log line.
bool PlcRequests::Post(CommandSource& source, std::function<void()> action, std::atomic<bool>& refusing,
                       const char* what)
{
    if (source.Post(std::move(action))) {
        refusing.store(false);
        return true;
    }
    if (!source.Closed() && !refusing.exchange(true)) {
        LogSingleton::instance().addFormat("%s: %s refused, %zu requests wait", source.Name().c_str(), what,
                                           source.Pending());
    }
    return false;
}

bool PlcRequests::PostDecisions(RobotMaster& rm, const PlcDecisions& list)
{
    if (list.count == 0) {
        return true;
    }
    // The action runs after the cycle has moved on, so it takes its own copy of the list. The
    // controller is held by pointer and has to outlive the queued action.
    RobotMaster* controller = &rm;
    return Post(
        *inputs_,
        [controller, list] {
            for (int i = 0; i < list.count; ++i) {
                RunPlcDecision(*controller, list.decisions[i]);
            }
        },
        inputsRefusing_, "the inputs' decisions were");
}

bool PlcRequests::PostTriggerStart(RobotMaster& rm, const std::string& fileName, IPO::StopReason reason)
{
    RobotMaster* controller = &rm;
    // Taken before posting, so the start is counted from the moment it is requested. If the post
    // is refused, the action and this local pointer both go and the count falls back.
    auto ticket = std::make_shared<TriggerTicket>(rm.Outputs().TriggerStartsCounter());
    return Post(
        *triggers_,
        [this, controller, fileName, reason, ticket] {
            LogSingleton& log = LogSingleton::instance();
            // The stop comes before the load is tried, so it also happens when the load then
            // returns 2 or 3.
            controller->Operations().StopProgram(reason);
            // The load in progress wins: the interpreter is neither emptied under it nor started
            // half loaded.
            const int result = controller->MotionInterpreter().ReplaceProgram(
                fileName, false, [this, controller, fileName, ticket] { StartWhenLoaded(*controller, fileName, ticket); });
            if (result == 3) {
                log.addFormat("RobotMaster: PLC trigger ignored, a program is still loading: '%s'", fileName.c_str());
            } else if (result == 2) {
                log.addFormat("RobotMaster: PLC trigger ignored, the program was refused: '%s'", fileName.c_str());
            }
        },
        triggersRefusing_, "a trigger's start was");
}

// On the loading thread: the start goes back to the main loop.
void PlcRequests::StartWhenLoaded(RobotMaster& rm, const std::string& fileName, std::shared_ptr<void> ticket)
{
    RobotMaster* controller = &rm;
    // The action keeps the ticket without using it: that holds the count up until StartProgram has
    // returned or the load was found to have failed.
    Post(
        *triggers_,
        [controller, fileName, ticket] {
            if (!controller->MotionInterpreter().IsProgramLoaded()) {
                LogSingleton::instance().addFormat("RobotMaster: Could not load program '%s'", fileName.c_str());
            } else {
                controller->StartProgram();
            }
        },
        triggersRefusing_, "a loaded trigger program's start was");
}

// Each action bit is tested on its own, so one decision can carry several. The order of the tests
// is the order of execution: Stop with Start first stops and then starts.
void RunPlcDecision(RobotMaster& rm, const PLCInterface::Decision& decision)
{
    LogSingleton& log = LogSingleton::instance();
    if (decision.logLine != nullptr) {
        log.add(decision.logLine);
    }
    if (decision.serverText != nullptr) {
        DisplayMessages::instance().ServerSetMessage(decision.serverText);
    }
    const unsigned actions = decision.actions;
    if (actions & PLCInterface::ErrorState) {
        rm.MotionInterpreter().ErrorState(IPO::StopPLC, false);
        rm.Operations().ResetVelocities();
    }
    if (actions & PLCInterface::Stop) {
        rm.Operations().StopProgram(IPO::StopPLC);
    }
    if (actions & PLCInterface::Pause) {
        rm.Operations().PauseProgram(IPO::StopPLC);
    }
    if (actions & PLCInterface::Reset) {
        rm.Operations().Reset();
    }
    if (actions & PLCInterface::Enable) {
        rm.Operations().EnableMotors(true);
    }
    if (actions & PLCInterface::Start) {
        rm.StartProgram();
    }
    if (actions & PLCInterface::StartReference) {
        rm.Outputs().StartReferenceSequence();
    }
    if (actions & PLCInterface::Shutdown) {
        // The shutdown hook is optional, so it is tested before it is called.
        if (rm.Outputs().ShutdownSystem()) {
            rm.Outputs().ShutdownSystem()(true);
        } else {
            log.add("PLCInterface: no system shutdown installed");
        }
    }
}
