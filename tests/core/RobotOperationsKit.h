// Kit of the operation and jog tests: a controller on simulated second-generation modules, a clock that records pauses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/RobotMaster.h"
#include "foundation/ControllerSettings.h"
#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "sim/SimBusRunner.h"
#include "sim/SimZelV2Robot.h"
#include "sim/VirtualCanHub.h"
#include "support/ScratchDataRoot.h"
#include "support/WaitFor.h"
#include "support/TestClock.h"

namespace OpsTest {

using namespace std::chrono_literals;

using TestSupport::WaitFor;

// Time moves only by the sleeps asked for; each sleep is recorded (in ms) and shown to a hook first.
class RecordingClock : public Clock {
public:
    MonotonicTime MonotonicNow() const override { return inner.MonotonicNow(); }
    RealTime RealTimeNow() const override { return inner.RealTimeNow(); }
    // Records the length, runs the hook, then passes the sleep to the inner clock. A hook
    // therefore sees the controller as it is when the pause begins, before the inner clock has
    // been asked to move.
    void SleepFor(std::chrono::nanoseconds d) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            sleepsMs.push_back(std::chrono::duration<double, std::milli>(d).count());
        }
        // The lock has been released by now, so a hook may call Sleeps() or Clear(); with the
        // non-recursive mutex still held that would deadlock.
        if (onSleep) {
            onSleep(std::chrono::duration<double, std::milli>(d).count());
        }
        inner.SleepFor(d);
    }
    // Passed on without a record or a hook: waits for an absolute time don't show up in Sleeps(),
    // so tests that compare the list see the relative pauses alone.
    void SleepUntil(MonotonicTime t) override { inner.SleepUntil(t); }
    // Returns a copy made under the lock, so the caller can compare it while other threads go on
    // sleeping.
    std::vector<double> Sleeps() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sleepsMs;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        sleepsMs.clear();
    }

    // Runs on the thread that sleeps. It is read and assigned without the mutex, so set it while
    // no other thread is pausing on this clock; an empty function is skipped.
    std::function<void(double ms)> onSleep;

private:
    TestSupport::TestClock inner;
    mutable std::mutex mutex;
    std::vector<double> sleepsMs;
};

// The values a test varies in its robot file. The defaults give three linear axes, debug mode on
// and referencing not demanded, so a test changes just the fields it is about.
struct RobotSetup {
    int joints = 3;
    std::string kinematic = "<Kinematic Type=\"Cartesian3Axis\"/>\n"
                            "<SoftwareMinMax A1Min=\"-500\" A1Max=\"500\" A2Min=\"-500\" A2Max=\"500\" A3Min=\"-500\" "
                            "A3Max=\"500\"/>\n"
                            "<JointVelocities A1=\"200\" A2=\"200\" A3=\"200\"/>\n"
                            "<JointAccelerations A1=\"2000\" A2=\"2000\" A3=\"2000\"/>\n";
    bool debugMode = true;
    bool referencingMandatory = false;
    // Output channel of the brake; a negative value leaves the Brake element out of the file,
    // while 0 is a real channel.
    int brakeOutput = -1;
    std::string extra;  // further elements (Velocities, AccelerationJog, ZeroTorque)
    std::vector<int> dioIds;

    // Builds the robot file by joining strings, with no escaping: kinematic and extra have to be
    // complete, well-formed elements, as they land directly under Robot.
    std::string Text() const
    {
        std::string t = "<?xml version=\"1.0\"?>\n<Robot>\n<BusConfiguration Protocol=\"ZELCANV2\" CycleTimeMS=\"10\" "
                        "GapMS=\"0\">\n<Joints NrOfJoints=\"" +
                        std::to_string(joints) + "\"/>\n";
        for (int i = 0; i < joints; ++i) {
            // Ids start at 16 and step by 4, so three joints get 16, 20, 24 and six joints end at
            // 36. Tests that count frames per module rely on this rule.
            t += "<Joint" + std::to_string(i) + " ID=\"" + std::to_string(16 + 4 * i) +
                 "\" GearScale=\"100\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\" CurrentScale=\"1\" "
                 "CurrentZero=\"0\"/>\n";
        }
        t += "</BusConfiguration>\n";
        t += std::string("<Referencing Mandatory=\"") + (referencingMandatory ? "true" : "false") + "\"/>\n";
        t += kinematic;
        t += std::string("<Velnor DebugMode=\"") + (debugMode ? "true" : "false") +
             "\" DisplayPort=\"/dev/null\" FunctionButtonRefAll=\"refall\" IgnoreConsistencyCheck=\"true\"/>\n";
        if (brakeOutput >= 0) {
            t += "<Brake Active=\"true\" DOutChannel=\"" + std::to_string(brakeOutput) + "\"/>\n";
        }
        t += "<PathGeneration Optimize=\"true\" SlicingMS=\"10\" LookAhead=\"3\" GeneratorType=\"01Joint\" "
             "SmoothDistCart=\"10\" SmoothDistJoint=\"0\"/>\n";
        t += extra;
        t += "</Robot>\n";
        return t;
    }
};

// The six-axis arm of the kinematic tests, with room to move.
inline RobotSetup SixAxisArm()
{
    RobotSetup setup;
    setup.joints = 6;
    setup.kinematic =
        "<Kinematic Type=\"StandardSixAxisPlus\" lz0=\"122.15\" lx1=\"0\" lz1=\"76.3\" lx2=\"350\" lx3=\"400\" "
        "lz3=\"45\" lx4=\"0\" lx6=\"80\"/>\n"
        "<SoftwareMinMax A1Min=\"-170\" A1Max=\"170\" A2Min=\"-180\" A2Max=\"100\" A3Min=\"-180\" A3Max=\"180\" "
        "A4Min=\"-180\" A4Max=\"180\" A5Min=\"-180\" A5Max=\"180\" A6Min=\"-180\" A6Max=\"180\"/>\n"
        "<JointVelocities A1=\"90\" A2=\"90\" A3=\"90\" A4=\"90\" A5=\"90\" A6=\"90\"/>\n"
        "<JointAccelerations A1=\"500\" A2=\"500\" A3=\"500\" A4=\"500\" A5=\"500\" A6=\"500\"/>\n"
        "<CartVelocities VelTrans=\"250\" VelOri=\"90\"/>\n"
        "<ManufacturerJointConfig zOffset=\"0\" A3Offset=\"90\"/>\n"
        "<SINGULARITIES Center=\"100\" Ellbow=\"20\" Wrist=\"5\"/>\n";
    return setup;
}

// Scratch data root, hub, simulated modules and a connected controller (cycle not yet started).
class SimRobot {
public:
    // clock: the controller's clock from Init on (the protocol's pauses follow it); null: the system's.
    explicit SimRobot(const RobotSetup& setup = RobotSetup(), Clock* clock = nullptr, bool connect = true)
        : hub(Sim::VirtualCanHub::UniqueEndpoint("ops"))
    {
        LogSingleton& log = LogSingleton::instance();
        log.SetWorkingDirectory(root.Path().string());
        // These singletons outlive a test, so values left by an earlier one would carry over. They
        // are put back before the controller is built and initialised.
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
        ControllerSettings::instance().set_robotGripper("");
        ControllerSettings::instance().update_operationModes(
            [](OperationModeSettings& modes) { modes.operationModesActive = false; });
        Messages().clear();
        // The callback captures nothing and writes to static storage, so it doesn't depend on this
        // object's lifetime. It locks because a message may arrive on a thread other than the
        // test's. Before "::" the name lookup skips functions, so DisplayMessages means the class
        // here, not the static member function below.
        DisplayMessages::instance().SetServerMessageCallback([](const std::string& text) {
            std::lock_guard<std::mutex> lock(MessagesMutex());
            Messages().push_back(text);
        });
        // Written before the modules load it and Init names it: both sides work from one file,
        // which keeps the simulated ids and the controller's ids the same.
        const std::string file = root.Write("Data/Robots/robot.xml", setup.Text());
        hub.Start();
        runner = std::make_unique<Sim::SimBusRunner>(hub.Endpoint());
        std::string error;
        EXPECT_TRUE(modules.Load(*runner, file, setup.dioIds, &error)) << error;
        runner->Start();
        rm = std::make_unique<RobotMaster>();
        // Has to come before Init, so that pauses made during Init and Connect already use the
        // given clock. The clock is held by pointer and must outlive the robot.
        if (clock != nullptr) {
            rm->SetClock(clock);
        }
        rm->MotionInterpreter().replayMode.store(IPO::ReplayOnce);
        rm->Init("Cell", "Robots/Cell", "robot.xml");
        EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), "na");
        for (int id : setup.dioIds) {
            rm->InitDIOModule(id);
        }
        // The endpoint is unique to this object and must be set before Connect, or the controller
        // would not look for its modules on this hub.
        rm->Protocol()->can.SetEndpoint(hub.Endpoint());
        // Without the connect the simulated modules still run, but the controller stays off the
        // bus, which is how a test gets the unconnected case.
        if (connect) {
            EXPECT_TRUE(rm->Protocol()->Connect());
        }
    }
    // The controller goes first, while the bus and the modules still answer it; then the runner
    // stops. The message callback is removed last, so messages sent during the shutdown still find
    // a receiver.
    ~SimRobot()
    {
        rm.reset();
        runner->Stop();
        DisplayMessages::instance().SetServerMessageCallback(nullptr);
    }

    // Messages for the display and the text clients since the last call.
    static std::vector<std::string> DisplayMessages()
    {
        std::lock_guard<std::mutex> lock(MessagesMutex());
        std::vector<std::string> texts;
        // The swap empties the shared list in the same locked step, so no message is lost or
        // returned twice. Tests also call this just to drop what came before.
        texts.swap(Messages());
        return texts;
    }
    // A function-local static, shared by every SimRobot in the process; the constructor clears it.
    // Other threads append to it, so hold MessagesMutex() when touching it.
    static std::vector<std::string>& Messages()
    {
        static std::vector<std::string> texts;
        return texts;
    }
    static std::mutex& MessagesMutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    // Wraps the statements in a program file under the scratch root. Tests load it later by the
    // same bare name.
    void WritePrograms(const std::string& name, const std::string& statements)
    {
        root.Write("Data/Programs/" + name,
                   "<?xml version=\"1.0\"?>\n<Program>\n<Header Software=\"Velnor V348-13-2\" "
                   "RobotType=\"Robots/Cell\" RobotName=\"Cell\" GripperType=\"\"/>\n" +
                       statements + "</Program>\n");
    }
    // Needs a running cycle, otherwise the wait times out. ASSERT_TRUE leaves only this helper:
    // the calling test records the failure but continues with its next line.
    void WaitPeriods(long long n)
    {
        const long long target = rm->Cycle().PeriodCount() + n;
        ASSERT_TRUE(WaitFor([&] { return rm->Cycle().PeriodCount() >= target; }));
    }
    // Commands sent to the module of CAN id canId whose first two bytes are 0x01, code.
    std::size_t CommandsTo(int canId, unsigned char code) const
    {
        std::size_t n = 0;
        for (const auto& f : hub.FrameLog()) {
            // The length is tested before the bytes are read, so short frames are skipped and not
            // misread.
            if (static_cast<int>(f.frame.id) == canId && f.frame.length >= 2 && f.frame.data[0] == 0x01 &&
                f.frame.data[1] == code) {
                ++n;
            }
        }
        return n;
    }
    // The module commands (second byte) in the order the hub got them, as (CAN id, code).
    std::vector<std::pair<int, int>> Commands() const
    {
        std::vector<std::pair<int, int>> out;
        for (const auto& f : hub.FrameLog()) {
            if (f.frame.length >= 2 && f.frame.data[0] == 0x01) {
                out.emplace_back(static_cast<int>(f.frame.id), f.frame.data[1]);
            }
        }
        return out;
    }

    // Members are destroyed from the bottom up, so the modules go before the runner they were
    // loaded into, and the runner before the hub whose endpoint it uses.
    TestSupport::ScratchDataRoot root;
    Sim::VirtualCanHub hub;
    std::unique_ptr<Sim::SimBusRunner> runner;
    Sim::SimZelV2Robot modules;
    std::unique_ptr<RobotMaster> rm;
};

} // namespace OpsTest
