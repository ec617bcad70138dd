// A text server on a free loopback port beside an unstarted controller, with a main loop whose passes the test runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/MainLoop.h"
#include "core/OperatorCommand.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "core/Shutdown.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "interfaces/ComServerManager.h"
#include "support/CommandRunner.h"
#include "support/KvtClient.h"
#include "support/LogCapture.h"
#include "support/TestClock.h"
#include "support/WaitFor.h"

namespace TextServerKit {

using namespace std::chrono_literals;
using TestSupport::KvtClient;

// The counter rule: a connection's telegrams are numbered 0 to 999 and again, without a gap.
inline bool Consecutive(const std::vector<KvtClient::Telegram>& telegrams)
{
    for (std::size_t i = 0; i < telegrams.size(); ++i) {
        if (telegrams[i].counter != static_cast<int>(i % 1000)) {
            return false;
        }
    }
    return true;
}

// Takes what the main loop executes: the codes, in order.
class CodeRecorder : public OperatorCommandTarget {
public:
    std::vector<int> codes;
    int lastParam = -1;  // channel, joint or replay mode of the last command that has one
    void ResetJogValues() override {}
    void QueueProjectWrite() override {}
    void Log(const std::string&) override {}
    void StartProgram() override { codes.push_back(2); }
    void PauseProgram() override { codes.push_back(3); }
    void StopProgram() override { codes.push_back(4); }
    void DeleteProgram() override {}
    void SetReplayMode(int mode) override
    {
        codes.push_back(7 + mode);
        lastParam = mode;
    }
    void Reset() override { codes.push_back(10); }
    void EnableMotors(bool on) override { codes.push_back(on ? 11 : 12); }
    void ResetAllJointsToZero() override { codes.push_back(13); }
    void ToggleMotionMode() override {}
    void ReferenceJoint(int joint) override
    {
        codes.push_back(15);
        lastParam = joint;
    }
    void ReferenceAllJoints() override { codes.push_back(16); }
    void AlignMotors() override {}
    std::string FunctionButtonAction() override { return ""; }
    void SetMotionMode(int type) override { codes.push_back(21 + type); }
    void SetManualDOut(int channel, bool on) override
    {
        codes.push_back(on ? 31 : 32);
        lastParam = channel;
    }
    void SetOverride(float) override { codes.push_back(33); }
    void AppendLinearAtCurrentPose() override {}
    void AppendJointAtCurrentJoints() override {}
    void AppendWait() override {}
    void AppendGripper() override {}
    void AppendOutput0() override {}
    void TouchUpLastCommand() override {}
    void StartStopEM67FSM() override {}
    void SetEM67ManualOperation() override {}
    void BrowserNext() override {}
    void BrowserPrevious() override {}
    int BrowserOpen() override { return -1; }
    void BrowserShowName() override {}
    void WriteStorageProgram() override {}
    // The shutdown kinds as their integer parameters: 99, 100, 101.
    void ShutdownApplication() override { codes.push_back(99); }
    void ShutdownSystem() override { codes.push_back(100); }
    void RestartModules() override { codes.push_back(101); }
};

// The text server on a free loopback port for the controller, as the main loop's active client and
// participant; the wait until it listens.
inline void StartOnFreePort(ComServerManager& manager, MainLoop& loop, RobotMaster& rm, ProjectManager& pm)
{
    ServerSettings settings;
    settings.listenAddress = "127.0.0.1";
    settings.textPort = 0;
    manager.Configure(settings);
    manager.Init(&rm, &pm, nullptr);
    manager.SetOperatorTarget(&loop.Target());
    manager.Start();
    loop.activeClient = &manager.ActiveClient();
    loop.participants.push_back(&manager.Participant());
    EXPECT_TRUE(TestSupport::WaitFor([&manager] { return manager.BoundPort() != 0; }));
}

class TextServer : public ::testing::Test {
protected:
    TextServer()
    {
        ProcessHealth::instance().set_opMode(opModeNormal);
        flagStop.store(false);
        StartOnFreePort(manager, loop, rm, pm);
    }
    ~TextServer() override
    {
        clients.clear();
        manager.Stop();
        ProcessHealth::instance().set_opMode(opModeNormal);
    }

    // A new client, and the wait until the server has taken it on.
    KvtClient& Connect(bool read = true, int receiveBuffer = 0)
    {
        const int before = manager.ConnectionCount();
        clients.push_back(std::make_unique<KvtClient>(manager.BoundPort(), read, receiveBuffer));
        EXPECT_TRUE(clients.back()->Connected());
        EXPECT_TRUE(TestSupport::WaitFor([&] { return manager.ConnectionCount() > before; }));
        return *clients.back();
    }
    // One main-loop pass with the runner held off: while it runs, the test's thread is the main loop's.
    bool Pass()
    {
        const auto hold = runner.Hold();
        return loop.Pass();
    }
    void Passes(int n)
    {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(Pass());
        }
    }
    // Runs passes until the condition holds, at most the time-out.
    bool PassUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            Pass();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    static std::function<bool()> Has(const KvtClient& c, const std::string& prefix, int count = 1)
    {
        return [&c, prefix, count] { return c.Count(prefix) >= count; };
    }
    // The client a table row sends from: the active one, or a passive one connected after it; both
    // have had their first status telegram, and two more passes have run.
    void ConnectSender(bool passive, KvtClient*& sender)
    {
        KvtClient& active = Connect();
        ASSERT_TRUE(PassUntil(Has(active, "STATUS ")));
        sender = &active;
        if (passive) {
            sender = &Connect();
            ASSERT_TRUE(PassUntil(Has(*sender, "STATUS ")));
        }
        Passes(2);
    }
    // A table row's log expectations: logLine logged exactly, noLogPart in no logged text (empty: nothing asked).
    void ExpectLog(const std::string& logLine, const std::string& noLogPart)
    {
        if (!logLine.empty()) {
            EXPECT_TRUE(log.Contains(logLine)) << logLine;
        }
        if (!noLogPart.empty()) {
            EXPECT_FALSE(log.ContainsPart(noLogPart));
        }
    }

    TestSupport::LogCapture log;
    TestSupport::TestClock clock;
    RobotMaster rm;
    ProjectManager pm;
    CodeRecorder target;
    MainLoop loop{rm, pm, target, clock};
    ComServerManager manager;
    // The requests clients post also run between the passes the test runs, as the main loop's
    // waits between passes run them.
    TestSupport::CommandRunner runner{rm};
    std::vector<std::unique_ptr<KvtClient>> clients;
};

} // namespace TextServerKit
