// What the "CONFIG" requests need of the Modbus server and of the cloud client. Their owners
// implement these; while none is installed, the items for it are not recognised (no reply).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ConfigTargets {

class Modbus {
public:
    virtual ~Modbus() = default;
    virtual int GetPort() const = 0;
    virtual int GetMaxConnections() const = 0;
    // Take effect at the next Restart.
    virtual void SetPort(int port) = 0;
    virtual void SetMaxConnections(int connections) = 0;
    // These run on the restart worker, never on a client's reader thread: they may take as long as
    // the server needs to end its connections.
    virtual void Restart() = 0;
    virtual void Stop() = 0;
};

class Cloud {
public:
    virtual ~Cloud() = default;
    // All of these run on the restart worker, in the order the requests came.
    virtual void SetEnabled(bool enabled) = 0;
    virtual void SetClientId(const std::string& id) = 0;
    virtual void SetCredentials(const std::string& userName, const std::string& password) = 0;
    virtual void ClearCredentials() = 0;
    virtual void SetRobotName(const std::string& name) = 0;
    virtual void SetRobotOwner(const std::string& owner) = 0;
    virtual void SetCameraEnvironment(const std::string& environment) = 0;
    virtual void SetCameraWorkarea(const std::string& workarea) = 0;
    // The "CONFIG Cloud ..." telegram of the current state (without the frame).
    virtual std::string InfoTelegram() const = 0;
};

// Runs jobs one after another on a thread of its own, so a restart asked for by a client never
// holds up that client's reader (and with it the jog watchdog). The destructor runs what is queued.
class RestartWorker {
public:
    RestartWorker();
    ~RestartWorker();
    RestartWorker(const RestartWorker&) = delete;
    RestartWorker& operator=(const RestartWorker&) = delete;

    void Post(std::function<void()> job);
    // True once every job posted before the call has run, at most the time-out.
    bool WaitIdle(std::chrono::milliseconds timeout);

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

struct Targets {
    Modbus* modbus = nullptr;
    Cloud* cloud = nullptr;
    RestartWorker* worker = nullptr;  // required when either target is set
};

} // namespace ConfigTargets
