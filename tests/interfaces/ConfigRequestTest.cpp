// "CONFIG" requests from a loopback client against a controller read from a project in a scratch
// data root: each item set and read back, and the project file written once the debounce on the
// hand-driven clock has passed (the robot file at once, or at the next try when it could not be
// written, which the client hears of); refused values and passive clients change nothing and queue
// no write.
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/DeviceIdentity.h"
#include "cloud/MqttClient.h"
#include "core/MainLoop.h"
#include "core/OperatorCommand.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "core/Shutdown.h"
#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "interfaces/ComServerManager.h"
#include "interfaces/ConfigTargetAdapters.h"
#include "interfaces/ConfigTargets.h"
#include "interfaces/ModbusServer.h"
#include "interfaces/ProcessSectionOwners.h"
#include "kinematics/RobotKinematic.h"
#include "support/KvtClient.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"
#include "support/ScratchDataRoot.h"
#include "support/TestClock.h"
#include "support/WaitFor.h"
#include "tests/core/GantryKit.h"
#include "tests/interfaces/TextServerKit.h"
#include "vision/CameraManager.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::KvtClient;

// Both paths are relative to the scratch data root. The fixture writes the files under these
// names, and Read fetches them again by the same names.
const char* const projectName = "Projects/Cell.prj";
const char* const robotName = "Data/Robots/Gantry/Gantry.xml";

// Names where a round trip expects its change: Project goes through the debounce and is checked by
// moving the clock, Robot is read straight after the reply, and None belongs to a query sent
// without a request.
enum class File { None, Project, Robot };

// Loopback ports nobody listens on, each different, of the system's choice.
std::vector<int> FreePorts(int count)
{
    // The sockets stay open until the loop has finished. A port that is still bound cannot be
    // handed out again, which is what makes the returned ports differ from one another.
    std::vector<int> fds;
    std::vector<int> ports;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero initialisation leaves sin_port at 0, and binding to port 0 makes the system choose
        // a free one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // After the bind, getsockname overwrites the address with the port that was chosen. It is
        // in network byte order, hence the ntohs below.
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        fds.push_back(fd);
        ports.push_back(ntohs(address.sin_port));
    }
    // Closing frees the ports for the caller. They are not reserved from here on, so a caller
    // should use them soon.
    for (int fd : fds) {
        ::close(fd);
    }
    return ports;
}

// Fills the placeholders of the case tables, such as "{port}" or "{id}", at each place they occur.
// The text to look for must not be empty, because an empty text is found at any position.
std::string Replaced(std::string text, const std::string& what, const std::string& with)
{
    // The search resumes behind the inserted text, so a replacement that itself holds the searched
    // text is not replaced again and the loop ends.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// The Modbus server as the requests reach it; a restart can be held until the test lets it go.
class FakeModbus : public ConfigTargets::Modbus {
public:
    // Port and connection count are atomics read without the mutex, so they can be asked for even
    // while a restart is being held.
    int GetPort() const override { return port.load(); }
    int GetMaxConnections() const override { return connections.load(); }
    void SetPort(int p) override { port.store(p); }
    void SetMaxConnections(int c) override { connections.store(c); }
    // Marks the restart as begun, waits until it is not held, and counts it only then. A test that
    // holds the server therefore sees restarts unchanged until it calls Hold(false).
    void Restart() override
    {
        // A unique_lock is needed because the wait below has to give the mutex back while it
        // sleeps. Otherwise Hold could never take it to end the wait.
        std::unique_lock<std::mutex> lock(mutex);
        restarting = true;
        changed.notify_all();
        // With held false the predicate is true at once and the call goes on without sleeping,
        // which is the normal case in tests that never call Hold.
        changed.wait(lock, [this] { return !held; });
        restarting = false;
        ++restarts;
    }
    void Stop() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++stops;
    }
    // Call it with true before sending the request that restarts the server. A restart that has
    // already got past its wait is not stopped by it. Passing false wakes the waiting restart.
    void Hold(bool on)
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = on;
        changed.notify_all();
    }
    // Sees a restart only while that is held: without a hold, Restart sets and clears the flag
    // under one unbroken lock, so this call would run into its 20 s limit and return false.
    bool WaitRestarting()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [this] { return restarting; });
    }
    // Port 502 and 5 connections are the starting state that the case ModbusSameValues sends back
    // as its "unchanged" values, so changing a default here means changing that case too.
    std::atomic<int> port{502};
    std::atomic<int> connections{5};
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool restarting = false;
    // Both counters are written under the mutex, but the tests read them without it. They do so
    // after worker.WaitIdle, when no restart or stop is under way.
    int restarts = 0;
    int stops = 0;
};

// The cloud client as the requests reach it: every call in order.
class FakeCloud : public ConfigTargets::Cloud {
public:
    // Each setter is noted as its name followed by its arguments, so a test can compare the whole
    // sequence with a plain list of texts.
    void SetEnabled(bool enabled) override { Record(std::string("SetEnabled ") + (enabled ? "true" : "false")); }
    void SetClientId(const std::string& id) override { Record("SetClientId " + id); }
    void SetCredentials(const std::string& user, const std::string& password) override
    {
        Record("SetCredentials " + user + " " + password);
    }
    void ClearCredentials() override { Record("ClearCredentials"); }
    void SetRobotName(const std::string& name) override
    {
        // Record takes the mutex and releases it before the next line locks it again. The mutex is
        // not recursive, so calling Record with the lock already held would deadlock.
        Record("SetRobotName " + name);
        std::lock_guard<std::mutex> lock(mutex);
        robotName = name;
    }
    void SetRobotOwner(const std::string& owner) override { Record("SetRobotOwner " + owner); }
    void SetCameraEnvironment(const std::string& e) override { Record("SetCameraEnvironment " + e); }
    void SetCameraWorkarea(const std::string& w) override { Record("SetCameraWorkarea " + w); }
    // Carries the robot name and none of the other settings, so a telegram taken before and after
    // a request differs when the name got through.
    std::string InfoTelegram() const override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return "CONFIG Cloud \"" + robotName + "\"";
    }
    // Returns a copy made under the lock, so the caller compares a fixed list even if another
    // thread is still recording.
    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::string RobotName() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return robotName;
    }

private:
    void Record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // Mutable because the const getters lock it as well.
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    std::string robotName;
};

// The project's section owners with the Modbus server and the cloud client running.
class Owners : public CameraSectionOwners {
public:
    // Keeps references, so both fakes must outlive this object. In the fixture they are declared
    // before it for that reason.
    Owners(FakeModbus& modbus, FakeCloud& cloud) : modbus_(modbus), cloud_(cloud) {}
    // Reports the fake's present values, which is how a port set by a request finds its way into
    // the ModbusServer section the tests look for.
    bool GetModbus(int* port, int* connections) override
    {
        *port = modbus_.GetPort();
        *connections = modbus_.GetMaxConnections();
        return true;
    }
    bool GetCloud(CloudSettings* settings) override
    {
        // Fills in the robot name alone; the remaining fields stay as the caller passed them.
        // Tests on the fake therefore look only for the start of the Cloud element in the file.
        settings->robotName = cloud_.RobotName();
        return true;
    }

private:
    FakeModbus& modbus_;
    FakeCloud& cloud_;
};

// Fakes: stand-ins that record the calls. Process: the process's Modbus server and a cloud
// client of the fixture's own behind the adapters main installs, and the section owners main uses.
enum class Targets { Fakes, Process };

// Sets up a complete controller for each test: project and robot file on disk, the text server on
// a loopback port, and a main loop that the test drives by hand. Requests are handled on other
// threads while the test's thread plays the main loop, so tests wait for a reply or for the worker
// before they look at the result. Time for the debounce comes from the test clock, while the waits
// use real time.
class ConfigServer : public ::testing::Test {
protected:
    // The constructor that tests and parameterised suites get by default, with the recording fakes
    // in place of the process's own server and client.
    ConfigServer() : ConfigServer(Targets::Fakes) {}
    // The members are built before this body runs, in the order of their declaration. process_
    // comes first because the initialiser of pm already uses it to choose the section owners.
    explicit ConfigServer(Targets targets) : process_(targets == Targets::Process)
    {
        // The settings, process health, stop flag and camera registry are shared by the whole
        // process, so what an earlier test left there is reset before anything reads it.
        LogSingleton& settings = LogSingleton::instance();
        settings.SetWorkingDirectory(root.Path().string());
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
        ControllerSettings::instance().set_plcInterface(PLCInterfaceConfig{});
        ControllerSettings::instance().set_robotGripper("");
        flagStop.store(false);
        Camera::CameraManager::Instance().Clear();
        // The second-generation protocol keeps the DIO module IDs it is given.
        root.Write(robotName, GantryKit::RobotFile("ZELCANV2", true));
        // The one tool file on disk. "SetTool grip.xml" can succeed because of it, while
        // "missing.xml" is answered with invalid_file.
        root.Write("Data/Tools/grip.xml", "<?xml version=\"1.0\"?>\n<Tool/>\n");
        // The project starts with a robot and nothing else, so the queries for cameras and
        // triggers begin at zero entries and each section found later stems from the test.
        root.Write(projectName, "<?xml version=\"1.0\"?>\n<ProjectFile>\n<Robot Name=\"Cell\" Type=\"Gantry\" "
                                "Tool=\"\"/>\n</ProjectFile>\n");
        if (process_) {
            // Puts the secret inside the scratch root and fixes the unit's identifier, so the
            // client ID derived from them does not depend on the machine running the test.
            Cloud::DeviceIdentity::SetSecretPath(root.Root() + "unit/cloud-secret");
            Cloud::DeviceIdentity::SetIdentifierSource([] { return std::string("VLN-UNIT-4711"); });
            // The owners need the client before the project manager asks them for the cloud
            // section, so it is handed over ahead of the first read of the project.
            processOwners.cloudClient = &cloudClient;
            ServerSettings modbusSettings;
            modbusSettings.listenAddress = "127.0.0.1";
            modbusServer->Configure(modbusSettings);
            modbusServer->Init(&rm, &pm);
        }
        // A result of 0 means the project was read. EXPECT is used here because the ASSERT macros
        // return from the function, which a constructor does not allow.
        EXPECT_EQ(pm.ReadProjectFile(projectName, &rm), 0);
        rm.FinishInit();

        ServerSettings server;
        server.listenAddress = "127.0.0.1";
        // Port 0 leaves the choice to the system, so tests running side by side do not compete for
        // one port. BoundPort tells the clients which it became.
        server.textPort = 0;
        manager.Configure(server);
        // With the fakes there is no cloud client to pass, so the server gets a null pointer.
        manager.Init(&rm, &pm, process_ ? &cloudClient : nullptr);
        // Targets and operator target are set before Start, so the first client that connects
        // already finds them in place.
        manager.SetConfigTargets(process_ ? ConfigTargets::Targets{&modbusTarget, &cloudTarget, &worker}
                                          : ConfigTargets::Targets{&modbus, &cloud, &worker});
        manager.SetOperatorTarget(&loop.Target());
        manager.Start();
        // Gives the main loop the active client and the server's part in each pass. Without this,
        // Pass would run without regard to the text server.
        loop.activeClient = &manager.ActiveClient();
        loop.participants.push_back(&manager.Participant());
        // The server binds after Start has returned, and a port of 0 means that has not happened
        // yet. Connect needs the real number.
        EXPECT_TRUE(TestSupport::WaitFor([this] { return manager.BoundPort() != 0; }));
    }
    ~ConfigServer() override
    {
        // The connections are closed first, so no client can send a further request while the
        // parts behind the server are taken down.
        clients.clear();
        manager.Stop();
        if (process_) {
            // The worker must have finished before the server is stopped; a restart still in its
            // queue could otherwise bring the server up again after the stop.
            EXPECT_TRUE(worker.WaitIdle(20s));
            EXPECT_TRUE(modbusServer->StopAndWait(20s));
            // The Modbus server is a process-wide instance that outlives the fixture, so its
            // pointers to rm and pm are taken back before those two are destroyed.
            modbusServer->Init(nullptr, nullptr);
            cloudClient.Stop();
            // Identifier source and secret path are process-wide as well. They are reset so that a
            // later test does not work with a scratch directory that is gone.
            Cloud::DeviceIdentity::SetIdentifierSource(nullptr);
            Cloud::DeviceIdentity::SetSecretPath("");
        }
        Camera::CameraManager::Instance().Clear();
        ProcessHealth::instance().set_opMode(opModeNormal);
        ProcessHealth::instance().set_seriousFailReason("na");
    }

    // One main-loop pass with the command runner held off: while it runs, the test's thread is the
    // main loop's.
    bool Pass()
    {
        // The hold lasts until the function returns. The result of the pass is computed before it
        // is released, so no client command runs in the middle of a pass.
        const auto hold = commandRunner.Hold();
        return loop.Pass();
    }
    // A client the server has taken on and whose connection runs; the first one is the active one.
    KvtClient& Connect()
    {
        // Counting from the present number lets the same code serve a second client, when the
        // count is already 1.
        const int before = manager.ConnectionCount();
        // Clients are held by pointer so that the reference returned here stays valid when a
        // second Connect makes the vector grow. ConfigUnchanged keeps two such references at once.
        clients.push_back(std::make_unique<KvtClient>(manager.BoundPort()));
        KvtClient& c = *clients.back();
        EXPECT_TRUE(c.Connected());
        EXPECT_TRUE(TestSupport::WaitFor([&] { return manager.ConnectionCount() > before; }));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The main loop has no thread of its own here, so passes are run until the acceptance
        // message is there, for at most 20 s of real time.
        while (c.Count("MESSAGE Client accepted!") == 0 && std::chrono::steady_clock::now() < deadline) {
            Pass();
            std::this_thread::sleep_for(1ms);
        }
        // Exactly one message: a client that timed out shows as 0 and one accepted twice as 2.
        EXPECT_EQ(c.Count("MESSAGE Client accepted!"), 1);
        return c;
    }
    // The debounced write: nothing before the quiet time has passed, then the file with the change.
    void ExpectDebouncedWrite(const std::string& before, const std::string& text)
    {
        // An ASSERT in a helper ends the helper, not the calling test. With no write queued the
        // steps below would have nothing to show, so they are skipped and the test is marked as
        // failed.
        ASSERT_TRUE(pm.updateQueued.load());
        // The clock has not moved since the request, so this try falls inside the quiet time. It
        // still returns true: waiting is no failure, and the file must be as it was.
        EXPECT_TRUE(pm.UpdateConfiguration(&rm, false));
        EXPECT_EQ(Read(File::Project), before);
        // One millisecond past the quiet time, so the outcome does not depend on whether the limit
        // itself counts as passed.
        clock.AdvanceMs(ProjectManager::quietTimeMs + 1);
        EXPECT_TRUE(pm.UpdateConfiguration(&rm, false));
        EXPECT_NE(Read(File::Project).find(text), std::string::npos) << Read(File::Project);
    }
    // Sends the request (if any), then the query, and returns the query's replies: those that
    // begin with replyPrefix and came after the request, once count of them are there.
    std::vector<std::string> Ask(KvtClient& c, const std::string& request, const std::string& query,
                                 const std::string& replyPrefix, int count = 1)
    {
        // Replies to earlier queries stay in the client's list, so their number is noted first and
        // cut off at the end. For example, with 2 earlier replies and a count of 1, the wait ends
        // at 3 and the third is returned.
        const std::size_t before = c.Payloads(replyPrefix).size();
        if (!request.empty()) {
            // The counter is raised before each frame, so no two frames of a test carry the same
            // number, whichever client sends them.
            c.SendFrame(++counter, "CONFIG " + request);
        }
        // The query travels on the same connection right behind the request, so its answer shows
        // the state after the request has been dealt with. That is why no separate wait for the
        // request is needed.
        c.SendFrame(++counter, "CONFIG " + query);
        EXPECT_TRUE(c.WaitFor([&](const KvtClient& k) {
            return k.Payloads(replyPrefix).size() >= before + static_cast<std::size_t>(count);
        })) << query;
        // Takes what has arrived by now, which can be more than count. Callers compare the whole
        // list, so a surplus reply that is already there fails the test.
        const std::vector<std::string> all = c.Payloads(replyPrefix);
        return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
    }
    // File::None yields the project file too, as anything but Robot does.
    std::string Read(File file) const { return root.Read(file == File::Robot ? robotName : projectName); }

    // The order of these members matters: references and pointers go to members declared earlier,
    // and destruction runs backwards, so users such as the server and the command runner go before
    // the robot master and the project manager they work on.
    const bool process_;
    TestSupport::ScratchDataRoot root;
    TestSupport::LogCapture log;
    TestSupport::TestClock clock;
    RobotMaster rm;
    FakeModbus modbus;
    FakeCloud cloud;
    // Stands after the two fakes whose references it takes.
    Owners owners{modbus, cloud};
    Modbus::ModbusServer* modbusServer = Modbus::ModbusServer::Instance();
    Cloud::MqttClient cloudClient{&rm, clock};
    ProcessSectionOwners processOwners;
    // The cast gives both branches of the choice one pointer type, since the two owner classes are
    // related only through their base.
    ProjectManager pm{process_ ? static_cast<CameraSectionOwners*>(&processOwners) : &owners, clock};
    ConfigTargets::ModbusServerTarget modbusTarget{*modbusServer};
    ConfigTargets::CloudClientTarget cloudTarget{cloudClient};
    // Declared before the manager that is given its address, and so destroyed after it.
    ConfigTargets::RestartWorker worker;
    TextServerKit::CodeRecorder target;
    MainLoop loop{rm, pm, target, clock};
    ComServerManager manager;
    // The clients' requests also run between the passes the test runs, as in the main loop's pauses.
    TestSupport::CommandRunner commandRunner{rm};
    std::vector<std::unique_ptr<KvtClient>> clients;
    int counter = 10;
};

// ---------------------------------------------------------------------------------------------
// Round trips

struct RoundTrip {
    // Also becomes the name of the generated test, so it has to be unique within the suite and
    // made of characters allowed in an identifier.
    const char* name;
    std::string request;  // empty: the query alone
    // Sent after the request on the same connection. The items it asks for must be those of the
    // replies, because the wait looks for the prefix taken from the first reply.
    std::string query;
    // The exact texts in their order; their number is also how many replies the test waits for.
    // They show the value as the controller keeps it, not as it was sent: DIO module 300 comes
    // back as 44, which is 300 - 256, and a brake output of -7 as -1.
    std::vector<std::string> replies;
    File file;              // the file the change is written to
    // A part of the file's text, matched literally, so attribute order and number format count.
    // For the robot file it must be there at once, for the project file after the debounce.
    std::string fileText;   // in that file afterwards
    std::string logLine;    // empty: none asked
};

// The test framework finds this overload by the argument's type and uses it in its messages.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const RoundTrip& t, std::ostream* os)
{
    *os << t.name;
}

// Each case gets a fixture of its own and thus fresh files, so the cases do not depend on their
// order.
class ConfigRoundTrip : public ConfigServer, public ::testing::WithParamInterface<RoundTrip> {};

// Sends a request and its query, compares the replies, then checks the file the item belongs to. A
// new item needs an entry in the table below rather than a test of its own.
TEST_P(ConfigRoundTrip, SetReadBackAndWrittenBack)
{
    // A copy, not a reference, because the placeholders are filled in below and the parameter
    // itself is const.
    RoundTrip t = GetParam();
    // A smart camera connects to its port: one nobody listens on.
    const std::string port = std::to_string(FreePorts(1).front());
    t.request = Replaced(t.request, "{port}", port);
    t.fileText = Replaced(t.fileText, "{port}", port);
    for (std::string& reply : t.replies) {
        reply = Replaced(reply, "{port}", port);
    }
    KvtClient& client = Connect();
    // Read before the request, as the text the file must still hold while the write is waiting.
    const std::string projectBefore = Read(File::Project);
    // Drops the lines from start-up and connecting, so a log line found below comes from this
    // request.
    log.Clear();
    // "CONFIG " is 7 characters long, so the search finds the blank behind the item's name:
    // "CONFIG DIOModules 17 44 0" gives the prefix "CONFIG DIOModules".
    const std::string prefix = t.replies.front().substr(0, t.replies.front().find(' ', 7));
    EXPECT_EQ(Ask(client, t.request, t.query, prefix, static_cast<int>(t.replies.size())), t.replies);
    if (!t.logLine.empty()) {
        EXPECT_TRUE(log.Contains(t.logLine)) << t.logLine;
    }
    // Read without moving the clock: the robot file must hold the change by the time the query has
    // been answered.
    if (t.file == File::Robot) {
        EXPECT_NE(Read(File::Robot).find(t.fileText), std::string::npos) << Read(File::Robot);
    }
    // Items kept in the robot file, and plain queries, must not queue a write of the project file
    // as well.
    if (t.file != File::Project) {
        EXPECT_FALSE(pm.updateQueued.load());
        return;
    }
    ExpectDebouncedWrite(projectBefore, t.fileText);
}

// Several cases pin down a conversion. Axis angles end on quarter turns: 88.9 gives 0, 89 gives 90
// and -90 gives 270. Limits are answered with five significant digits, so 12345.6 becomes 12346. A
// short PLC interface list is filled up with -1, a program default state of -4 is kept as 1, and
// the output masks are hexadecimal, with 0xa answered as a.
INSTANTIATE_TEST_SUITE_P(
    Items, ConfigRoundTrip,
    ::testing::Values(
        RoundTrip{"DIOModules", "SetDIOModules 17 300 0", "GetDIOModules", {"CONFIG DIOModules 17 44 0"},
                  File::Project, "<DIOModule ID=\"44\"/>",
                  "KVT-Server: DIO module configuration changed, CAN-IDs: 17 44 0"},
        RoundTrip{"DOutDefaults", "SetDOutDefaults 5 0 0xa 0", "GetDOutDefaults", {"CONFIG DOutDefaults 5 0 a 0"},
                  File::Project, "<DOut Number=\"1\" Name=\"\" ResetState=\"True\" ErrorState=\"NoChange\"/>",
                  "KVT-Server: DOut defaults set"},
        // One pair changes joint 0; the other joints keep their limits.
        RoundTrip{"KinematicLimitsOnePair", "SetKinematicLimits -10 400.5", "GetKinematicLimits",
                  {"CONFIG KinematicLimits -10 400.5 -5 500 -5 300"}, File::Robot,
                  "A1Min=\"-10\" A1Max=\"400.5\" A2Min=\"-5\" A2Max=\"500\"",
                  "KVT-Server: Kin limits axis 0: -10.000000 400.500000"},
        RoundTrip{"KinematicLimitsNoPair", "SetKinematicLimits 7", "GetKinematicLimits",
                  {"CONFIG KinematicLimits -5 500 -5 500 -5 300"}, File::Robot, "A1Min=\"-5\"", ""},
        RoundTrip{"KinematicLimitsFiveDigits", "SetKinematicLimits 0.123456 12345.6 1 2 3 4", "GetKinematicLimits",
                  {"CONFIG KinematicLimits 0.12346 12346 1 2 3 4"}, File::Robot, "A3Max=\"4\"",
                  "KVT-Server: Setting kinematic limits, number of received values: 6"},
        RoundTrip{"PLCInterfaceShort", "SetPLCInterface 1 2 3", "GetPLCInterface",
                  {"CONFIG PLCInterface 1 2 3 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1"}, File::Project,
                  "EnableNumber=\"1\" PlayNumber=\"3\"", "KVT-Server: Setting PLC interface numbers"},
        RoundTrip{"PLCInterfaceFull", "SetPLCInterface 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", "GetPLCInterface",
                  {"CONFIG PLCInterface 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"}, File::Project,
                  "<PLCInterfaceOut NoFaultNumber=\"4\" FaultNumber=\"14\" ProgramRunningNumber=\"5\" "
                  "ProgramNotRunningNumber=\"15\" RobotIsReferenced=\"6\" MissionRunningNumber=\"16\"/>",
                  ""},
        // Only the exact word "True" counts.
        RoundTrip{"PLCInterfaceEnabled", "SetPLCInterfaceEnabled True true", "GetPLCInterfaceEnabled",
                  {"CONFIG PLCInterfaceEnabled True False"}, File::Project,
                  "<PLCInterface Active=\"true\" AutoConnect=\"false\"/>",
                  "KVT-Server: Setting PLC interface no auto connect"},
        RoundTrip{"PLCTriggerAdded", "AddPLCTrigger TRUE din 3 PROGRAM pick.xml", "GetPLCTriggers",
                  {"CONFIG PLCTrigger 0 1 True DIn 3 Program pick.xml"}, File::Project,
                  "Active=\"True\" DIn=\"3\" Type=\"Program\" Name=\"pick.xml\"",
                  "KVT-Server: PLC-Trigger added: Active=True, SignalType=DIn, Channel=3, TargetType=Program, "
                  "FileName=pick.xml"},
        RoundTrip{"PLCTriggersNone", "", "GetPLCTriggers", {"CONFIG PLCTrigger 0 0"}, File::None, "", ""},
        RoundTrip{"BrakeNegative", "SetBrake -7", "GetBrake", {"CONFIG Brake -1"}, File::Robot,
                  "<Brake Active=\"False\" DOutChannel=\"-1\"/>", "KVT-Server: Brake DOut set to -1"},
        RoundTrip{"Brake", "SetBrake 12", "GetBrake", {"CONFIG Brake 12"}, File::Robot,
                  "<Brake Active=\"True\" DOutChannel=\"12\"/>", ""},
        RoundTrip{"ProgramDefaultState", "SetProgramDefaultState 0", "GetProgramDefaultState",
                  {"CONFIG ProgramDefaultState 0"}, File::Project, "DefaultState=\"0\"",
                  "KVT-Server: Program default state set to 0"},
        RoundTrip{"ProgramDefaultStateAnyNumber", "SetProgramDefaultState -4", "GetProgramDefaultState",
                  {"CONFIG ProgramDefaultState 1"}, File::Project, "DefaultState=\"1\"", ""},
        RoundTrip{"Tool", "SetTool grip.xml", "GetTool", {"CONFIG Tool grip.xml"}, File::Project, "Tool=\"grip.xml\"",
                  ""},
        RoundTrip{"ToolNone", "SetTool none", "GetTool", {"CONFIG Tool none"}, File::Project, "Tool=\"\"", ""},
        RoundTrip{"VBox", "SetVBox True -1.5 1 -2 2 -3 3e3", "GetVBox", {"CONFIG VBox True -1.5 1 -2 2 -3 3000"},
                  File::Project, "active=\"True\" xMin=\"-1.5\" xMax=\"1\" yMin=\"-2\" yMax=\"2\" zMin=\"-3\" zMax=\"3000\"",
                  ""},
        RoundTrip{"ExternalAxis",
                  "SetExternalAxis 1 0 na Independent velocity 40 100 -50 50 10 20 30 -90 5 1 0.5", "GetExternalAxes2",
                  {"CONFIG ExternalAxis 1 0 na Independent Velocity 40 100 -50 50 10 20 30 270 5 1 0.5"},
                  File::Project, "Number=\"0\" ID=\"40\" MotionMode=\"Velocity\"",
                  "KVT-Server: Adding external axis: ID=0, CAN-ID=40, Mode=Velocity"},
        RoundTrip{"ExternalAxisAngle", "SetExternalAxis 1 0 na Dependent Position 40 100 -50 50 10 20 30 88.9 5 1 0",
                  "GetExternalAxes2",
                  {"CONFIG ExternalAxis 1 0 na Dependent Position 40 100 -50 50 10 20 30 0 5 1 0"}, File::Project,
                  "Number=\"0\"", ""},
        RoundTrip{"ExternalAxisFileKept",
                  "SetExternalAxis 1 0 axes\\rail.xml Dependent Position 40 100 -50 50 10 20 30 89 5 1 0",
                  "GetExternalAxes",
                  {"CONFIG ExternalAxes 1 axes/rail.xml Dependent 40 100 -50 50 10 20 30 90 5 1 0"}, File::Project,
                  "Type=\"axes/rail.xml\"", "KVT-Server: ERROR: Configuration file for external axis is not supported anymore"},
        RoundTrip{"ExternalAxesOldForm", "SetExternalAxes 2 na Dependent 41 10 -1 1 2 3 4 180 0 -1 2 na Independent 42 10 -1 1 2 3 4",
                  "GetExternalAxes2",
                  {"CONFIG ExternalAxis 2 0 na Dependent Position 41 10 -1 1 2 3 4 180 0 -1 2",
                   "CONFIG ExternalAxis 2 1 na Independent Position 42 10 -1 1 2 3 4 0 0 1 0"},
                  File::Project, "Number=\"1\" ID=\"42\"", ""},
        RoundTrip{"CamerasNone", "", "GetCameras", {"CONFIG Camera 0"}, File::None, "", ""},
        RoundTrip{"CameraUSB", "SetCamera USB Top x 97 TRUE", "GetCameras", {"CONFIG Camera 1 USB Top True 97 True"},
                  File::Project, "DeviceNum=\"97\"", ""},
        RoundTrip{"CameraIFMO2D", "SetCamera IFMO2D Belt x 127.0.0.1 {port} 0.5 0.25 10 -20 30 0 0 -1 0 1 0 812.5 TRUE",
                  "GetCameras",
                  {"CONFIG Camera 1 IFMO2D Belt True 127.0.0.1 {port} 0.500 0.250 10.000 -20.000 30.000 0.000 0.000 "
                   "-1.000 0.000 1.000 0.000 812.500 True"},
                  File::Project,
                  "Type=\"IFMO2D\" Name=\"Belt\" Active=\"True\" ImageEnabled=\"True\" Description=\"\" "
                  "IP=\"127.0.0.1\" Port=\"{port}\" ScaleX=\"0.5\" ScaleY=\"0.25\" OriginX=\"10\"",
                  ""},
        RoundTrip{"CameraBinPicking", "SetCamera SolutionBinPicking Bin x 127.0.0.1 {port} 1 2 3 0 0 1 1 0 0 650 no",
                  "GetCameras",
                  {"CONFIG Camera 1 SolutionBinPicking Bin True 127.0.0.1 {port} 1.000 2.000 3.000 0.000 0.000 "
                   "1.000 1.000 0.000 0.000 650.000 False"},
                  File::Project, "IP=\"127.0.0.1\" Port=\"{port}\" OriginX=\"1\"", ""}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

// Removing cameras: the project file the next start reads holds the empty section, at the end where
// the write-back puts it, and a start from that file has no camera. "ClearCameras" queues no write of
// its own; the next item that does writes the cleared registry.
struct CameraRemoval {
    const char* name;
    // Sent in this order without waiting in between. Together they must remove both cameras and
    // queue at least one write of the project file.
    std::vector<std::string> requests;
};

void PrintTo(const CameraRemoval& t, std::ostream* os)
{
    *os << t.name;
}

class ConfigCameraRemoval : public ConfigServer, public ::testing::WithParamInterface<CameraRemoval> {
protected:
    // The cameras a start from the project file as it is now runs; the registry keeps them.
    int CamerasAtTheNextStart()
    {
        // The registry is shared by the process and the read below adds to it, so it is emptied
        // first. The count then stems from the file alone.
        Camera::CameraManager& cameras = Camera::CameraManager::Instance();
        cameras.Clear();
        // A second robot master and project manager stand in for the restarted controller, so the
        // fixture's own pair is not read into again. Both are gone when the function returns.
        RobotMaster next;
        ProjectManager restarted{&owners, clock};
        EXPECT_EQ(restarted.ReadProjectFile(projectName, &next), 0);
        return cameras.Count();
    }
};

TEST_P(ConfigCameraRemoval, LeavesAnEmptySectionAndTheNextStartHasNoCamera)
{
    KvtClient& client = Connect();
    // Each camera is reported in a reply of its own, so one reply is awaited after the first
    // request and two after the second.
    Ask(client, "SetCamera USB Top x 97 TRUE", "GetCameras", "CONFIG Camera");
    Ask(client, "SetCamera USB Side x 98 TRUE", "GetCameras", "CONFIG Camera", 2);
    // Both cameras are still waiting to be written here. One write must cover them, and finding
    // the second name shows that the later change was not lost.
    ExpectDebouncedWrite(Read(File::Project), "Name=\"Side\"");
    // Shows that the file really holds two cameras, without which the zero at the end would prove
    // nothing. It also leaves the registry with the two cameras read from the file, and those are
    // what the requests below remove.
    ASSERT_EQ(CamerasAtTheNextStart(), 2);
    log.Clear();
    for (const std::string& request : GetParam().requests) {
        client.SendFrame(++counter, "CONFIG " + request);
    }
    // An empty registry is answered with a single reply holding the number 0. As the query was
    // sent last, the removals have been handled by then.
    EXPECT_EQ(Ask(client, "", "GetCameras", "CONFIG Camera"), std::vector<std::string>{"CONFIG Camera 0"});
    // At this point the file still lists both cameras, which is what must stay until the quiet
    // time has passed.
    const std::string before = Read(File::Project);
    ExpectDebouncedWrite(before, "<Cameras/>");
    EXPECT_TRUE(log.ContainsPart("ProjectManager: Project file "));

    // The file is parsed because a search in the text could not tell where the section stands or
    // whether there is a second one.
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(Read(File::Project).c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* project = doc.FirstChildElement("ProjectFile");
    ASSERT_NE(project, nullptr);
    const tinyxml2::XMLElement* cameras = project->FirstChildElement("Cameras");
    ASSERT_NE(cameras, nullptr);
    // The section stays in the file but without any element in it, and the next line makes sure
    // that no older section was left behind it.
    EXPECT_EQ(cameras->FirstChildElement(), nullptr);
    EXPECT_EQ(cameras->NextSiblingElement("Cameras"), nullptr);
    // Written after everything but the environment, as the write-back places the section.
    for (const tinyxml2::XMLElement* e = cameras->NextSiblingElement(); e != nullptr; e = e->NextSiblingElement()) {
        EXPECT_STREQ(e->Name(), "Environment");
    }
    // The helper empties the registry before it reads, so the zero comes from the file and not
    // from the removal in the running controller.
    EXPECT_EQ(CamerasAtTheNextStart(), 0);
}

// "SetCamera None" followed by a name takes that camera out, while "ClearCameras" takes all out at
// once. Both ways must end in the same file.
INSTANTIATE_TEST_SUITE_P(
    Requests, ConfigCameraRemoval,
    ::testing::Values(CameraRemoval{"EachByName", {"SetCamera None Top", "SetCamera None Side"}},
                      CameraRemoval{"ClearedThenAnotherChange", {"ClearCameras", "SetProgramDefaultState 0"}}),
    [](const ::testing::TestParamInfo<CameraRemoval>& info) { return std::string(info.param.name); });

// Limits and box reach the program memory's and the path generators' kinematics, so a program
// is checked against what the client set.
TEST_F(ConfigServer, LimitsAndBoxReachEveryKinematicCopy)
{
    KvtClient& client = Connect();
    // The fourth pair goes to the first external-joint slot of the three-joint gantry.
    Ask(client, "SetKinematicLimits -1 2 -3 4 -5 6 -7 8", "GetKinematicLimits", "CONFIG KinematicLimits");
    // Waiting for this reply means that both requests have been carried out before the copies are
    // looked at.
    Ask(client, "SetVBox True -10 10 -20 20 -30 30", "GetVBox", "CONFIG VBox");
    // Collects the program memory's kinematic and those of the path generators. They are separate
    // objects, so a limit set in one does not show by itself in another.
    std::vector<RobotKinematic*> copies{RobotMasterTestAccess::ProgramMemoryKinematic(rm).get()};
    for (const auto& copy : RobotMasterTestAccess::PathKinematics(rm)) {
        copies.push_back(copy.get());
    }
    // One copy of the program memory and three of the path generators. The fixed number makes the
    // test fail when a copy is added or dropped, so that this list gets looked at again.
    ASSERT_EQ(copies.size(), 4u);
    for (RobotKinematic* copy : copies) {
        ASSERT_NE(copy, nullptr);
        // One row per joint with minimum and maximum. The gantry's own joints are rows 0 to 2 and
        // the external ones begin at row 6, so the fourth pair, -7 and 8, is expected in
        // limits[6].
        float limits[9][2] = {};
        copy->GetMinMaxValues(limits);
        // Small whole numbers are exact as float, so they can be compared without a tolerance. A
        // minimum and a maximum from different joints are picked so that swapped ends or rows
        // would show.
        EXPECT_EQ(limits[0][0], -1.0f);
        EXPECT_EQ(limits[2][1], 6.0f);
        EXPECT_EQ(limits[6][0], -7.0f);
        EXPECT_EQ(limits[6][1], 8.0f);
        bool active = false;
        DataTypes::Vector3 min;
        DataTypes::Vector3 max;
        copy->GetVirtualBox(&active, &min, &max);
        EXPECT_TRUE(active);
        // A lower end of one axis and an upper end of another, again so that a mix-up of corners
        // or axes cannot pass.
        EXPECT_EQ(min.z, -30.0);
        EXPECT_EQ(max.y, 20.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Modbus server and cloud connection

TEST_F(ConfigServer, ModbusSetReadBackRestartedAndWrittenBack)
{
    KvtClient& client = Connect();
    const std::string before = Read(File::Project);
    // The fake starts at port 502 with 5 connections and the server switched off, so this request
    // changes all three values.
    EXPECT_EQ(Ask(client, "SetModbus TRUE 1502 3", "GetModbus", "CONFIG Modbus"),
              std::vector<std::string>{"CONFIG Modbus True 1502 3"});
    EXPECT_TRUE(log.Contains(
        "KVT-Server: Changing Modbus server configuration: enabled=true, port=1502, max connections=3"));
    // The restart is done by the worker, not before the reply. Its counter is settled only when
    // the worker is idle.
    ASSERT_TRUE(worker.WaitIdle(20s));
    EXPECT_EQ(modbus.restarts, 1);
    ExpectDebouncedWrite(before, "<ModbusServer Active=\"True\" Port=\"1502\" MaxConnections=\"3\"/>");

    // The same values again change nothing; switching off stops the server.
    log.Clear();
    // "true" here and "TRUE" above mean the same, so the request holds no change: no log line, no
    // restart and no queued write.
    Ask(client, "SetModbus true 1502 3", "GetModbus", "CONFIG Modbus");
    EXPECT_FALSE(log.ContainsPart("Modbus"));
    EXPECT_FALSE(pm.updateQueued.load());
    EXPECT_EQ(Ask(client, "SetModbus false 1502 3", "GetModbus", "CONFIG Modbus"),
              std::vector<std::string>{"CONFIG Modbus False 1502 3"});
    ASSERT_TRUE(worker.WaitIdle(20s));
    // Still the one restart from before; switching off calls Stop and does not go through Restart.
    EXPECT_EQ(modbus.restarts, 1);
    EXPECT_EQ(modbus.stops, 1);
}

// However long the server takes to restart, the client's reader goes on: its next request is answered.
TEST_F(ConfigServer, ModbusRestartNeverHoldsTheClientsReader)
{
    KvtClient& client = Connect();
    // Must come before the request; otherwise the restart could be over before the hold takes
    // effect.
    modbus.Hold(true);
    client.SendFrame(++counter, "CONFIG SetModbus true 1600 2");
    // Makes sure the restart is blocked right now. Only then does the answer to the next query
    // prove that the reader does not wait for it.
    ASSERT_TRUE(modbus.WaitRestarting());
    EXPECT_EQ(Ask(client, "", "GetBrake", "CONFIG Brake"), std::vector<std::string>{"CONFIG Brake -1"});
    // Has to come before WaitIdle, since the worker cannot become idle while its restart is held.
    modbus.Hold(false);
    ASSERT_TRUE(worker.WaitIdle(20s));
    EXPECT_EQ(modbus.restarts, 1);
}

// The process's Modbus server behind the adapter main installs, a PLC polling it, and the cloud
// client behind its adapter.
class ConfigProcess : public ConfigServer {
protected:
    // Chooses the adapters around the real server and client; everything else is the fixture of
    // the base class.
    ConfigProcess() : ConfigServer(Targets::Process) {}
};

// A PLC that polls one input register; when the server is gone it tries each port in turn.
class Poller {
public:
    // Starts polling at once. The thread is the last member, so the ports, counters and stop flag
    // it uses exist before it runs.
    explicit Poller(std::vector<int> ports) : ports_(std::move(ports)), thread_([this] { Run(); }) {}
    ~Poller()
    {
        // The flag is looked at between two polls, so the join may have to wait for a poll under
        // way, up to its response timeout.
        stop_.store(true);
        thread_.join();
    }
    // Answered polls on that port so far.
    int Polls(int port) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto at = std::find(ports_.begin(), ports_.end(), port);
        return at == ports_.end() ? 0 : polls_[static_cast<std::size_t>(at - ports_.begin())];
    }

private:
    void Run()
    {
        // Goes to the next port when a connection is refused and also when a running one ends, and
        // begins again after the last: with two ports the index runs 0, 1, 0 and so on.
        for (std::size_t i = 0; !stop_.load(); i = (i + 1) % ports_.size()) {
            modbus_t* ctx = modbus_new_tcp("127.0.0.1", ports_[i]);
            // Five seconds and no microseconds, so a slow answer on a busy machine does not count
            // as a lost server.
            modbus_set_response_timeout(ctx, 5, 0);
            if (modbus_connect(ctx) == 0) {
                uint16_t value = 0;
                // The call returns the number of registers read, so 1 is success. Any other result
                // means the connection is no longer usable and the loop moves to the next port.
                while (!stop_.load() && modbus_read_input_registers(ctx, 0, 1, &value) == 1) {
                    // Locked for the counting alone and not during the network call, so Polls
                    // never waits for the server.
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++polls_[i];
                }
                modbus_close(ctx);
            } else {
                // Keeps the thread from spinning while no port accepts connections, as during a
                // restart.
                std::this_thread::sleep_for(5ms);
            }
            // Each attempt has a context of its own, freed here whether or not it got a
            // connection.
            modbus_free(ctx);
        }
    }
    const std::vector<int> ports_;
    mutable std::mutex mutex_;
    // Sized from ports_, which must therefore stay declared before it.
    std::vector<int> polls_ = std::vector<int>(ports_.size(), 0);
    std::atomic<bool> stop_{false};
    // Must remain the last member, because it starts to run while the object is still being
    // constructed.
    std::thread thread_;
};

// While the server restarts on a new port, the client that asked jogs on: each of its jog
// telegrams is served and taken by one pass, so its watchdog never runs down, and the PLC polls
// again on the new port. Switched off and at once on again, the server serves once more.
TEST_F(ConfigProcess, ModbusRestartedOnANewPortWhileAPlcPollsAndTheClientJogs)
{
    // Both are taken in one call, since ports from two calls might be the same one.
    const std::vector<int> ports = FreePorts(2);
    // The server is started by hand on the first port and the project is told that it is enabled,
    // so the later request is a change of port on a running server and not a first start.
    modbusServer->SetPort(ports[0]);
    modbusServer->Start();
    pm.modbusEnabled.store(true);
    KvtClient& client = Connect();
    const std::string before = Read(File::Project);
    Poller plc(ports);
    // The PLC must have been served on the old port first; only then does its appearance on the
    // new one show a move.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return plc.Polls(ports[0]) > 0; }, 20s));

    // One jog telegram, then a query behind it: its reply shows the reader took the jog.
    int jog = 0;
    const auto jogOnce = [&] {
        // Runs from 1 to 50 and starts again, as 50 % 50 + 1 is 1. Two telegrams in a row never
        // carry the same value, so finding the value in rm means that this telegram was taken and
        // not the one before.
        jog = jog % 50 + 1;
        client.SendFrame(++counter, "ALIVEJOG " + std::to_string(jog) + " 0 0 0 0 0 0 0 0");
        Ask(client, "", "GetBrake", "CONFIG Brake");
        // A single pass: if the telegram needed a second one, the comparison below would fail.
        Pass();
        return rm.Jog().Value(0) == static_cast<float>(jog);
    };
    // Keeps jogging while it waits, as an operator would, and checks each telegram. The condition
    // is asked once more at the end, so success in the last round counts even if the 30 s are
    // over.
    const auto jogUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            EXPECT_TRUE(jogOnce());
        }
        return done();
    };
    // Shows that jogging works before the server is touched, so a failure further down belongs to
    // the restart.
    ASSERT_TRUE(jogOnce());
    const auto sent = std::chrono::steady_clock::now();
    client.SendFrame(++counter, "CONFIG SetModbus true " + std::to_string(ports[1]) + " 4");
    Ask(client, "", "GetBrake", "CONFIG Brake");
    // Only recorded in the test report and not compared with a limit, since the time depends on
    // the machine.
    RecordProperty("reader_answer_after_setmodbus_us",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - sent)
                                        .count()));
    // The old port stops answering, the poller's read fails and it tries the next port, while jog
    // telegrams go on the whole time.
    EXPECT_TRUE(jogUntil([&] { return plc.Polls(ports[1]) > 0; }));
    EXPECT_TRUE(log.Contains("Modbus: Restarting server"));
    EXPECT_EQ(Ask(client, "", "GetModbus", "CONFIG Modbus"),
              std::vector<std::string>{"CONFIG Modbus True " + std::to_string(ports[1]) + " 4"});
    ExpectDebouncedWrite(before, "<ModbusServer Active=\"True\" Port=\"" + std::to_string(ports[1]) +
                                     "\" MaxConnections=\"4\"/>");

    // Off and at once on again: it serves once more.
    const int polled = plc.Polls(ports[1]);
    // Both frames are sent without waiting for a reply, so the request to switch on can arrive
    // while the stop is still being carried out.
    client.SendFrame(++counter, "CONFIG SetModbus false " + std::to_string(ports[1]) + " 4");
    client.SendFrame(++counter, "CONFIG SetModbus true " + std::to_string(ports[1]) + " 4");
    EXPECT_TRUE(jogUntil([&] { return plc.Polls(ports[1]) > polled; }));
    // Covers the whole test from the first jog on, both the change of port and the switching off
    // and on.
    EXPECT_FALSE(log.ContainsPart("watchdog"));
    EXPECT_FALSE(client.Ended());
}

// The cloud items against the cloud client: the state it reports and the section written from it.
struct ProcessCloudCase {
    const char* name;
    std::string request;
    // May hold "{id}" where the client's own ID is expected, as that is known only once the
    // fixture stands.
    std::string reply;     // the "CONFIG Cloud" telegram afterwards
    std::string fileText;  // in the project's cloud section afterwards
};

void PrintTo(const ProcessCloudCase& t, std::ostream* os)
{
    *os << t.name;
}

class ConfigProcessCloud : public ConfigProcess, public ::testing::WithParamInterface<ProcessCloudCase> {};

TEST_P(ConfigProcessCloud, ReportedByTheClientAndWrittenBack)
{
    ProcessCloudCase t = GetParam();
    // Without one of the project's, the client's ID is made from the unit's identity.
    t.reply = Replaced(t.reply, "{id}", cloudClient.GetClientId());
    t.fileText = Replaced(t.fileText, "{id}", cloudClient.GetClientId());
    KvtClient& client = Connect();
    const std::string before = Read(File::Project);
    client.SendFrame(++counter, "CONFIG " + t.request);
    // Its reply shows that the request has been read and handed on. Waiting for the worker before
    // that could find it idle because the request had not yet arrived.
    client.SendFrame(++counter, "CONFIG GetBrake");
    ASSERT_TRUE(client.WaitFor([](const KvtClient& k) { return k.Count("CONFIG Brake") > 0; }));
    ASSERT_TRUE(worker.WaitIdle(20s));
    // The client's own hook may report steps on the way; the answer to the query comes last.
    client.SendFrame(++counter, "CONFIG GetCloud");
    EXPECT_TRUE(client.WaitFor([&](const KvtClient& k) {
        // Looks at the newest reply alone and keeps waiting until it fits, so telegrams sent on
        // the way do not disturb the comparison.
        const std::vector<std::string> replies = k.Payloads("CONFIG Cloud");
        return !replies.empty() && replies.back() == t.reply;
    })) << (client.Payloads("CONFIG Cloud").empty() ? std::string() : client.Payloads("CONFIG Cloud").back());
    ExpectDebouncedWrite(before, t.fileText);
    // The password never stands in the file in clear.
    EXPECT_EQ(Read(File::Project).find("secret"), std::string::npos);
}

// The second of the three flags is True in the one case that gives a password. Asking for the
// connection with an empty password leaves Active at False in the file, so no case here stores an
// active connection.
INSTANTIATE_TEST_SUITE_P(
    Requests, ConfigProcessCloud,
    ::testing::Values(
        ProcessCloudCase{"Info", "SetCloudInfo \"R 1\" \"Ann\" \"hall\" \"table\"",
                         "CONFIG Cloud False False False \"{id}\" \"R 1\" \"Ann\" \"hall\" \"table\"",
                         "ClientID=\"{id}\" RobotName=\"R 1\" RobotOwner=\"Ann\" CameraEnvironmentName=\"hall\" "
                         "CameraWorkareaName=\"table\""},
        ProcessCloudCase{"Connection", "SetCloudConnection false \"cell-7\" \"anna\" \"secret\"",
                         "CONFIG Cloud False True False \"cell-7\" \"\" \"\" \"\" \"\"",
                         "ClientID=\"cell-7\""},
        ProcessCloudCase{"ConnectionWithoutPassword", "SetCloudConnection true \"cell-7\" \"anna\" \"\"",
                         "CONFIG Cloud False False False \"cell-7\" \"\" \"\" \"\" \"\"",
                         "Active=\"False\" Credentials=\"\" ClientID=\"cell-7\""}),
    [](const ::testing::TestParamInfo<ProcessCloudCase>& info) { return std::string(info.param.name); });

struct CloudCase {
    const char* name;
    std::string request;
    // The complete list of calls in their order; an empty list means that the cloud client must
    // not be touched at all.
    std::vector<std::string> calls;
    std::string logLine;
    // Whether the request queues a write of the project file. Switching the connection by itself
    // and refused requests do not.
    bool written;
};

void PrintTo(const CloudCase& t, std::ostream* os)
{
    *os << t.name;
}

class ConfigCloud : public ConfigServer, public ::testing::WithParamInterface<CloudCase> {};

TEST_P(ConfigCloud, CallsInOrderAndWriteBack)
{
    const CloudCase& t = GetParam();
    KvtClient& client = Connect();
    const std::string before = Read(File::Project);
    log.Clear();
    client.SendFrame(++counter, "CONFIG " + t.request);
    // The reply to this query shows that the request was taken, and the wait for the worker then
    // lets its calls finish before they are compared.
    Ask(client, "", "GetBrake", "CONFIG Brake");
    ASSERT_TRUE(worker.WaitIdle(20s));
    EXPECT_EQ(cloud.Calls(), t.calls);
    EXPECT_TRUE(log.Contains(t.logLine)) << t.logLine;
    // "secret" is the password used in the table; the log may say whether there is one but must
    // not show it.
    EXPECT_FALSE(log.ContainsPart("secret"));
    if (t.written) {
        // Looks for the section only, because the fake's settings hold little more than the robot
        // name.
        ExpectDebouncedWrite(before, "<Cloud ");
    } else {
        EXPECT_FALSE(pm.updateQueued.load());
    }
}

// The order of the calls is part of the check: the connection is switched off, then ID and
// credentials are changed, then it is switched on again, so no connection runs with half of the
// new values. Camera names left out of "SetCloudInfo" arrive as empty texts, while a missing owner
// refuses the whole request.
INSTANTIATE_TEST_SUITE_P(
    Requests, ConfigCloud,
    ::testing::Values(
        CloudCase{"Connection", "SetCloudConnection TRUE \"cell-7\" \"anna\" \"secret\"",
                  {"SetEnabled false", "SetClientId cell-7", "SetCredentials anna secret", "SetEnabled true"},
                  "KVT-Server: Received SetCloudConnection: enabled=true, client ID='cell-7', user name='anna', "
                  "has password=yes",
                  true},
        // Without a password the credentials go and the connection stays off.
        CloudCase{"ConnectionWithoutPassword", "SetCloudConnection true \"cell-7\" \"anna\" \"\"",
                  {"SetEnabled false", "SetClientId cell-7", "ClearCredentials"},
                  "KVT-Server: Received SetCloudConnection: enabled=true, client ID='cell-7', user name='anna', "
                  "has password=no",
                  true},
        CloudCase{"ConnectionEnabledOnly", "SetCloudConnection false", {"SetEnabled false"},
                  "KVT-Server: Received SetCloudConnection: enabled=false", false},
        CloudCase{"ConnectionIncomplete", "SetCloudConnection true \"cell-7\" \"anna\"", {},
                  "KVT-Server: Could not parse CONFIG SetCloudConnection: Incomplete parameters", false},
        CloudCase{"Info", "SetCloudInfo \"R 1\" \"Ann\" \"hall\" \"table\"",
                  {"SetRobotName R 1", "SetRobotOwner Ann", "SetCameraEnvironment hall", "SetCameraWorkarea table"},
                  "KVT-Server: Received SetCloudInfo: robot name='R 1', robot owner='Ann', camera environment='hall', "
                  "camera workarea='table'",
                  true},
        CloudCase{"InfoWithoutCamera", "SetCloudInfo \"R1\" \"Ann\"",
                  {"SetRobotName R1", "SetRobotOwner Ann", "SetCameraEnvironment ", "SetCameraWorkarea "},
                  "KVT-Server: Received SetCloudInfo: robot name='R1', robot owner='Ann', camera environment='', "
                  "camera workarea=''",
                  true},
        // The frame ends inside the value, which then has no closing quote.
        CloudCase{"InfoHoldsEndToken", "SetCloudInfo \"R1KVTEND\" \"Ann\"", {},
                  "KVT-Server: Could not parse CONFIG SetCloudInfo: Incomplete parameters", false},
        CloudCase{"InfoIncomplete", "SetCloudInfo \"R1\"", {},
                  "KVT-Server: Could not parse CONFIG SetCloudInfo: Incomplete parameters", false}),
    [](const ::testing::TestParamInfo<CloudCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Refused requests and passive clients: the query answers as before, and nothing is written

struct Unchanged {
    // Gives the last two values defaults, so the many cases that queue no write and get no error
    // reply can leave them out.
    Unchanged(const char* name_, bool passive_, std::string request_, std::string query_, std::string logLine_,
              bool writeQueued_ = false, std::string reply_ = "")
        : name(name_), passive(passive_), request(std::move(request_)), query(std::move(query_)),
          logLine(std::move(logLine_)), writeQueued(writeQueued_), reply(std::move(reply_))
    {
    }
    const char* name;
    // True sends the request from a second client, while the first one stays connected and active.
    bool passive;
    std::string request;
    std::string query;
    std::string logLine;  // empty: none asked
    bool writeQueued;     // the item writes back even so
    std::string reply;    // a reply to the request itself; empty: none
};

void PrintTo(const Unchanged& t, std::ostream* os)
{
    *os << t.name;
}

class ConfigUnchanged : public ConfigServer, public ::testing::WithParamInterface<Unchanged> {};

TEST_P(ConfigUnchanged, QueryAnswersAsBefore)
{
    const Unchanged& t = GetParam();
    KvtClient& active = Connect();
    // The active client is connected first in either case, so a second one can only be passive.
    KvtClient& sender = t.passive ? Connect() : active;
    // The blank in the prefix matters: it keeps "CONFIGERROR" replies out of the list, which are
    // compared on their own below.
    const std::vector<std::string> before = Ask(sender, "", t.query, "CONFIG ");
    const std::string robotBefore = Read(File::Robot);
    log.Clear();
    // Counted beforehand so that only errors caused by this request are compared.
    const std::size_t errors = sender.Payloads("CONFIGERROR").size();
    EXPECT_EQ(Ask(sender, t.request, t.query, "CONFIG "), before);
    if (!t.logLine.empty()) {
        EXPECT_TRUE(log.Contains(t.logLine)) << t.logLine;
    }
    // A request of a passive client must not even reach the point where the server logs it.
    if (t.passive) {
        EXPECT_FALSE(log.ContainsPart("KVT-Server:"));
    }
    // False for nearly all cases. A camera type that cannot be created is the exception, as it
    // queues a write although the answer stays the same.
    EXPECT_EQ(pm.updateQueued.load(), t.writeQueued);
    EXPECT_EQ(Read(File::Robot), robotBefore);
    // Needs no wait of its own: an error reply is sent while the request is handled, ahead of the
    // reply to the query that Ask has waited for.
    const std::vector<std::string> replies = sender.Payloads("CONFIGERROR");
    if (t.reply.empty()) {
        EXPECT_EQ(replies.size(), errors);
    } else {
        EXPECT_EQ(std::vector<std::string>(replies.begin() + static_cast<long>(errors), replies.end()),
                  std::vector<std::string>{t.reply});
    }
}

// The robot file not written: the asking client hears of it, the change stays in effect and
// pending, and reaches the file at the next try once the file can be written.
struct Unwritten {
    const char* name;
    std::string request;
    std::string query;
    // The new value, since a failed write does not undo the change in the running controller.
    std::string answer;    // to the query afterwards
    std::string reply;     // to the request
    std::string fileText;  // in the robot file after the next try
};

void PrintTo(const Unwritten& t, std::ostream* os)
{
    *os << t.name;
}

class ConfigRobotFileUnwritten : public ConfigServer, public ::testing::WithParamInterface<Unwritten> {};

TEST_P(ConfigRobotFileUnwritten, TheClientHearsOfItAndTheChangeIsWrittenAtTheNextTry)
{
    const Unwritten& t = GetParam();
    KvtClient& client = Connect();
    // Kept so that the intact file can be put back for the second try.
    const std::string good = Read(File::Robot);
    // Text that is not well-formed XML makes the update of the robot file fail.
    root.Write(robotName, "<Robot><Broken");
    // Cuts behind the item's name as in the round trips, so "CONFIG Brake 3" gives "CONFIG Brake".
    const std::string prefix = t.answer.substr(0, t.answer.find(' ', 7));
    EXPECT_EQ(Ask(client, t.request, t.query, prefix), std::vector<std::string>{t.answer});
    // Ask waits for the answer to the query alone, so the error reply is awaited here before its
    // text is compared.
    EXPECT_TRUE(client.WaitFor([&](const KvtClient& k) { return !k.Payloads("CONFIGERROR").empty(); }));
    EXPECT_EQ(client.Payloads("CONFIGERROR"), std::vector<std::string>{t.reply});
    // The failed try must leave the file exactly as it found it.
    EXPECT_EQ(Read(File::Robot), "<Robot><Broken");
    EXPECT_TRUE(rm.RobotFileUpdatePending());

    root.Write(robotName, good);
    // The next try is made directly on the robot master. The client sends nothing again, so the
    // value written must be the one that was kept as pending.
    EXPECT_TRUE(rm.UpdateConfiguration(true));
    EXPECT_NE(Read(File::Robot).find(t.fileText), std::string::npos) << Read(File::Robot);
    // Still the one error from the first try; a write that succeeds later sends no further one.
    EXPECT_EQ(client.Payloads("CONFIGERROR").size(), 1u);
}

// One case for each of the two items that the round trips find in the robot file, as the project
// file is written by another path.
INSTANTIATE_TEST_SUITE_P(
    Items, ConfigRobotFileUnwritten,
    ::testing::Values(Unwritten{"Brake", "SetBrake 3", "GetBrake", "CONFIG Brake 3", "CONFIGERROR Brake write_failed",
                                "<Brake Active=\"True\" DOutChannel=\"3\"/>"},
                      Unwritten{"KinematicLimits", "SetKinematicLimits -10 400.5", "GetKinematicLimits",
                                "CONFIG KinematicLimits -10 400.5 -5 500 -5 300",
                                "CONFIGERROR KinematicLimits write_failed", "A1Min=\"-10\" A1Max=\"400.5\""}),
    [](const ::testing::TestParamInfo<Unwritten>& info) { return std::string(info.param.name); });

// A complete request, so that it can fail only because its sender is passive. The case
// ExternalAxisNotANumber differs from it in a single value, the nan.
const char* const axisRequest = "SetExternalAxis 1 0 na Independent Position 40 100 -50 50 10 20 30 0 5 1 0";

INSTANTIATE_TEST_SUITE_P(
    Items, ConfigUnchanged,
    ::testing::Values(
        Unchanged{"LimitsNotANumber", false, "SetKinematicLimits nan 5", "GetKinematicLimits",
                  "KVT-Server: CONFIG SetKinematicLimits refused, a value is not a finite number", false,
                  "CONFIGERROR KinematicLimits invalid"},
        Unchanged{"LimitsInfiniteSecondPair", false, "SetKinematicLimits 1 2 3 inf", "GetKinematicLimits",
                  "KVT-Server: CONFIG SetKinematicLimits refused, a value is not a finite number", false,
                  "CONFIGERROR KinematicLimits invalid"},
        Unchanged{"LimitsMinimumAboveMaximum", false, "SetKinematicLimits 300 200", "GetKinematicLimits",
                  "KVT-Server: CONFIG SetKinematicLimits refused, joint 1: minimum 300.000 above maximum 200.000",
                  false, "CONFIGERROR KinematicLimits invalid"},
        Unchanged{"LimitsSecondPairMinimumAboveMaximum", false, "SetKinematicLimits 0 100 50 40 0 300",
                  "GetKinematicLimits",
                  "KVT-Server: CONFIG SetKinematicLimits refused, joint 2: minimum 50.000 above maximum 40.000",
                  false, "CONFIGERROR KinematicLimits invalid"},
        // The modules take 32-bit positions at 100 per mm.
        Unchanged{"LimitsBeyondTheModule", false, "SetKinematicLimits 1e20 2147483648", "GetKinematicLimits",
                  "KVT-Server: CONFIG SetKinematicLimits refused, joint 1: its module takes -21474836.480 to "
                  "21474836.470 only",
                  false, "CONFIGERROR KinematicLimits invalid"},
        Unchanged{"LimitsJustBeyondTheModule", false, "SetKinematicLimits 0 21474900", "GetKinematicLimits",
                  "KVT-Server: CONFIG SetKinematicLimits refused, joint 1: its module takes -21474836.480 to "
                  "21474836.470 only",
                  false, "CONFIGERROR KinematicLimits invalid"},
        Unchanged{"VBoxNotANumber", false, "SetVBox True 0 nan 0 1 0 1", "GetVBox",
                  "KVT-Server: CONFIG SetVBox refused, a value is not a finite number"},
        Unchanged{"VBoxWordMissing", false, "SetVBox True 0 1 0 1 0", "GetVBox", ""},
        Unchanged{"ToolHoldsEndToken", false, "SetTool gripKVTEND", "GetTool", ""},
        Unchanged{"ToolFileMissing", false, "SetTool missing.xml", "GetTool",
                  "KVTServer: ERROR: Tool configuration file missing.xml does not exist", false,
                  "CONFIGERROR Tool invalid_file"},
        Unchanged{"ToolOutsideTools", false, "SetTool ../Robots/Gantry/Gantry.xml", "GetTool", "", false,
                  "CONFIGERROR Tool invalid_file"},
        // Texts that are not UTF-8 would make the project file they are written to unreadable XML.
        Unchanged{"ToolNameNotUtf8", false, "SetTool \xff\xfe\xc3\x28.xml", "GetTool",
                  "KVT-Server: CONFIG SetTool refused, no usable tool name"},
        Unchanged{"CameraNameNotUtf8", false, "SetCamera USB \xff\xfe x 97 true", "GetCameras",
                  "KVT-Server: CONFIG SetCamera refused, type or name missing"},
        Unchanged{"PLCTriggerNameNotUtf8", false, "AddPLCTrigger true din 3 program \xc3\x28.xml", "GetPLCTriggers",
                  "KVT-Server: Received incomplete AddPLCTrigger message"},
        Unchanged{"CloudNameNotUtf8", false, "SetCloudInfo \"R\xff\" \"Ann\"", "GetCloud",
                  "KVT-Server: CONFIG SetCloudInfo refused, a value is not UTF-8 text"},
        Unchanged{"DOutDefaultsSigned", false, "SetDOutDefaults -1 0 0 0", "GetDOutDefaults",
                  "KVT-Server: ERROR, received SetDOutDefaults request but could not parse parameters"},
        Unchanged{"DOutDefaultsShort", false, "SetDOutDefaults 1 0 0", "GetDOutDefaults",
                  "KVT-Server: ERROR, received SetDOutDefaults request but could not parse parameters"},
        Unchanged{"DIOModulesShort", false, "SetDIOModules 1 2", "GetDIOModules",
                  "KVT-Server: ERROR, received SetDIOModules request but could not parse parameters"},
        Unchanged{"ExternalAxisNotANumber", false,
                  "SetExternalAxis 1 0 na Independent Position 40 100 -50 nan 10 20 30 0 5 1 0", "GetExternalAxes2",
                  "KVT-Server: CONFIG SetExternalAxis refused, a value is not a finite number"},
        Unchanged{"ExternalAxisEmpty", false, "SetExternalAxis", "GetExternalAxes2",
                  "KVT-Server: Invalid SetExternalAxis message"},
        Unchanged{"ExternalAxesShort", false, "SetExternalAxes 1 na Dependent 41 10 -1 1 2", "GetExternalAxes2", ""},
        Unchanged{"PLCTriggerIncomplete", false, "AddPLCTrigger true din 3 program", "GetPLCTriggers",
                  "KVT-Server: Received incomplete AddPLCTrigger message"},
        Unchanged{"BrakeNoSuchOutput", false, "SetBrake 64", "GetBrake", ""},
        Unchanged{"SmartCameraIncomplete", false, "SetCamera IFMO2D cam x 127.0.0.1 1 0.5 0.5 0 0 0", "GetCameras",
                  "KVT-Server: CONFIG SetCamera refused, incomplete or invalid values for camera 'cam'"},
        Unchanged{"SmartCameraNotANumber", false,
                  "SetCamera SolutionBinPicking cam x 127.0.0.1 1 0 0 nan 0 0 1 1 0 0 5 no", "GetCameras", "KVT-Server: CONFIG SetCamera refused, incomplete or invalid values for camera 'cam'"},
        Unchanged{"SmartCameraNoSuchPort", false,
                  "SetCamera SolutionBinPicking cam x 127.0.0.1 0 0 0 0 0 0 1 1 0 0 5 no", "GetCameras",
                  "KVT-Server: CONFIG SetCamera refused, incomplete or invalid values for camera 'cam'"},
        Unchanged{"CameraTypeNotCreatable", false, "SetCamera Sim cam x", "GetCameras",
                  "KVT-Server: Could not change camera configuration of camera 'cam', type 'Sim' is not implemented",
                  true},
        Unchanged{"ItemNotRecognised", false, "SetNothing 1", "GetBrake", ""},
        Unchanged{"PassiveBrake", true, "SetBrake 5", "GetBrake", ""},
        Unchanged{"PassiveExternalAxis", true, axisRequest, "GetExternalAxes2", ""},
        Unchanged{"PassiveLimits", true, "SetKinematicLimits 1 2", "GetKinematicLimits", ""},
        Unchanged{"PassivePLCInterface", true, "SetPLCInterface 1 2 3", "GetPLCInterface", ""},
        Unchanged{"PassiveTool", true, "SetTool grip.xml", "GetTool", ""},
        Unchanged{"PassiveVBox", true, "SetVBox True -1 1 -1 1 -1 1", "GetVBox", ""},
        Unchanged{"PassiveCamera", true, "SetCamera USB Top x 97 true", "GetCameras", ""},
        Unchanged{"ModbusIncomplete", false, "SetModbus true 1502", "GetModbus",
                  "KVT-Server: Error: Incomplete or invalid SetModbus message"},
        Unchanged{"ModbusPortOutOfRange", false, "SetModbus true 70000 3", "GetModbus", ""},
        // More connections than any descriptor limit leaves room for.
        Unchanged{"ModbusConnectionsBeyondTheDescriptors", false, "SetModbus true 1502 1000000", "GetModbus", ""},
        Unchanged{"ModbusSameValues", false, "SetModbus false 502 5", "GetModbus", ""},
        Unchanged{"PassiveModbus", true, "SetModbus true 1502 3", "GetModbus", ""},
        Unchanged{"PassiveCloudInfo", true, "SetCloudInfo \"R1\" \"Ann\"", "GetCloud", ""}),
    [](const ::testing::TestParamInfo<Unchanged>& info) { return std::string(info.param.name); });

}  // namespace
