// The controller's operation mode and, once it has failed seriously, why: one per process.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

class LogSingleton;

// Operation mode of the whole controller, as exchanged with clients and bus protocols.
enum operationMode : int {
    opModeNormal = 0,          // normal operation
    opModeSeriousFailure = 1,  // serious failure; the serious-failure reason says why, nothing moves
    opModeCanBridge = 2,       // CAN traffic is forwarded for a client; nothing moves
};

class ProcessHealth {
public:
    // The process-wide object; it reports to the process-wide log. Never destroyed, like the log.
    static ProcessHealth& instance();

    // A separate instance that reports to log (a test's own).
    explicit ProcessHealth(LogSingleton& log);
    ProcessHealth(const ProcessHealth&) = delete;
    ProcessHealth& operator=(const ProcessHealth&) = delete;

    void set_opMode(operationMode mode);
    void set_opMode(int mode) { set_opMode(static_cast<operationMode>(mode)); }
    operationMode get_opMode() const;
    // Sets to only while the mode is from, in one step; false (nothing changed) otherwise, so a
    // mode set meanwhile by another thread (a serious failure) is never overwritten.
    bool change_opMode(operationMode from, operationMode to);
    void set_seriousFailReason(const std::string& reason);
    std::string get_seriousFailReason() const;

    // Logs errorLine as an error, then records reason and enters serious failure: nothing moves
    // until the controller is started again.
    void RaiseSeriousFailure(const std::string& reason, const std::string& errorLine);

private:
    LogSingleton& log_;
    std::atomic<operationMode> opMode_{opModeNormal};
    mutable std::mutex reasonMutex_;
    std::string seriousFailReason_ = "na";
};
