// The whole controller as users run it: velnor-bussim and velnor started in a scratch data root,
// driven only from outside (text clients over loopback, the console, signals, files).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/VirtualCanHub.h"
#include "support/KvtClient.h"
#include "support/ScratchDataRoot.h"
#include "tests/core/ProcessKit.h"

namespace SystemKit {

using namespace std::chrono_literals;
using TestSupport::KvtClient;

// Generous: the suite runs beside every other test under the sanitizers.
constexpr auto limit = std::chrono::milliseconds(90s);

enum class Bus { FirstGeneration, SecondGeneration, CANopen };

inline const char* ProtocolOf(Bus bus)
{
    switch (bus) {
    case Bus::FirstGeneration: return "ZELCAN";
    case Bus::SecondGeneration: return "ZELCANV2";
    case Bus::CANopen: return "CANopen";
    }
    return "";
}

inline void PrintTo(Bus bus, std::ostream* os)
{
    *os << ProtocolOf(bus);
}

// What velnor-bussim says once its modules are on the bus.
inline const char* BusBanner(Bus bus)
{
    switch (bus) {
    case Bus::FirstGeneration: return "with 3 first-generation joint modules";
    case Bus::SecondGeneration: return "with 3 joint modules, ";
    case Bus::CANopen: return "with 3 CiA 402 drives";
    }
    return "";
}

// A three-axis gantry on the bus kind: X and Y 0..500 mm, Z 0..300 mm. busAttributes replaces
// the bus section's timing attributes (a corrupt file leaves one out).
inline std::string RobotFile(Bus bus, const std::string& busAttributes = "CycleTimeMS=\"10\" GapMS=\"0.5\"")
{
    std::string joints;
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        switch (bus) {
        case Bus::FirstGeneration:
            // 16-bit positions around the middle of their range.
            joints += "<Joint" + n + " ID=\"" + std::to_string(16 * (i + 1)) +
                      "\" GearScale=\"50\" GearZero=\"32000\" CurrentScale=\"0.1\" CurrentZero=\"0\"/>\n";
            break;
        case Bus::SecondGeneration:
            joints += "<Joint" + n + " ID=\"" + std::to_string(16 + 4 * i) +
                      "\" GearScale=\"100\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\" CurrentScale=\"1\" "
                      "CurrentZero=\"0\"/>\n";
            break;
        case Bus::CANopen:
            joints += "<Joint" + n + " ID=\"" + std::to_string(i + 1) +
                      "\" GearScale=\"100\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\"/>\n";
            break;
        }
    }
    const std::string extraBus = bus == Bus::CANopen ? " SyncGapMS=\"0\" UsePDOs=\"true\"" : "";
    return "<?xml version=\"1.0\"?>\n<Robot>\n<BusConfiguration Protocol=\"" + std::string(ProtocolOf(bus)) + "\" " +
           busAttributes + extraBus + ">\n<Joints NrOfJoints=\"3\"/>\n" + joints +
           "</BusConfiguration>\n"
           "<Referencing Mandatory=\"false\"/>\n"
           "<Kinematic Type=\"Cartesian3Axis\" dirA1=\"1 0 0\" dirA2=\"0 1 0\" dirA3=\"0 0 -1\"/>\n"
           "<SoftwareMinMax A1Min=\"0\" A1Max=\"500\" A2Min=\"0\" A2Max=\"500\" A3Min=\"0\" A3Max=\"300\"/>\n"
           "<JointVelocities A1=\"250\" A2=\"250\" A3=\"250\"/>\n"
           "<JointAccelerations A1=\"2000\" A2=\"2000\" A3=\"2000\"/>\n"
           "<CartVelocities VelTrans=\"250\" VelOri=\"90\"/>\n"
           "<CartAccelerations AccLin=\"1000\" AccLinInc=\"5000\" AccOri=\"360\" AccOriInc=\"1800\"/>\n"
           "<Velnor DebugMode=\"false\" DisplayPort=\"/dev/null\" FunctionButtonRefAll=\"refall\" "
           "IgnoreConsistencyCheck=\"true\"/>\n"
           "<PathGeneration Optimize=\"true\" SlicingMS=\"10\" LookAhead=\"3\" GeneratorType=\"01Joint\" "
           "SmoothDistCart=\"10\" SmoothDistJoint=\"0\"/>\n"
           "<Velocities JogCart=\"100\" JogOri=\"30\" JogJoint=\"50\"/>\n"
           "</Robot>\n";
}

inline std::string Project(const std::string& programFile = "", const std::string& extra = "")
{
    return "<?xml version=\"1.0\"?>\n<!-- the system-test cell -->\n<ProjectFile>\n"
           "<Robot Name=\"Cell\" Type=\"Gantry\" Tool=\"NoTool.xml\" Homepos=\"0 0 0\" VelocitySetting=\"0\"/>\n"
           "<Program File=\"" + programFile + "\" Override=\"100\" Repeat=\"false\" DefaultState=\"1\" FileLogic=\"\"/>\n"
           "<VirtualBox xMin=\"0\" xMax=\"0\" yMin=\"0\" yMax=\"0\" zMin=\"0\" zMax=\"0\" active=\"false\"/>\n" +
           extra + "</ProjectFile>\n";
}

inline std::string ProgramText(const std::string& statements)
{
    return "<?xml version=\"1.0\"?>\n<Program>\n<Header Software=\"Velnor V617-13-014-RC1\" RobotType=\"Gantry\" "
           "RobotName=\"Cell\" GripperType=\"NoTool.xml\"/>\n" +
           statements + "</Program>\n";
}

inline std::string Joint(int nr, float a1, float a2, float a3, int velPercent = 100)
{
    char text[400];
    std::snprintf(text, sizeof text,
                  "<Joint Nr=\"%d\" a1=\"%g\" a2=\"%g\" a3=\"%g\" a4=\"0\" a5=\"0\" a6=\"0\" e1=\"0\" e2=\"0\" e3=\"0\" "
                  "velPercent=\"%d\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" Descr=\"\"/>\n",
                  nr, static_cast<double>(a1), static_cast<double>(a2), static_cast<double>(a3), velPercent);
    return text;
}

// Waits until at least n lines of the child's output hold part.
inline bool WaitForCount(ProcessKit::Child& child, const std::string& part, int n)
{
    return child.WaitFor(
        [&](const std::vector<std::string>& lines) {
            int found = 0;
            for (const std::string& l : lines)
                found += l.find(part) != std::string::npos ? 1 : 0;
            return found >= n;
        },
        limit);
}

// The fields of a STATUS telegram the suite looks at.
struct Status {
    float setpoint[9] = {};
    float current[9] = {};
    float override = -1.0f;
    unsigned long long dout = 0;
    std::string error;
    int kinematicState = 0;
};

inline bool ParseStatus(const std::string& payload, Status* s)
{
    std::istringstream in(payload);
    std::string word;
    bool ok = false;
    while (in >> word) {
        if (word == "POSJOINTSETPOINT") {
            for (float& f : s->setpoint)
                in >> f;
        } else if (word == "POSJOINTCURRENT") {
            for (float& f : s->current)
                in >> f;
        } else if (word == "OVERRIDE") {
            in >> s->override;
        } else if (word == "DOUT") {
            in >> s->dout;
        } else if (word == "ERROR") {
            in >> s->error;
            ok = true;
        } else if (word == "KINSTATE") {
            in >> s->kinematicState;
        }
    }
    return ok && !in.bad();
}

// The newest STATUS telegram; false before the first.
inline bool LastStatus(const KvtClient& c, Status* s)
{
    const std::vector<std::string> all = c.Payloads("STATUS ");
    return !all.empty() && ParseStatus(all.back(), s);
}

inline bool Near(const float* joints, float a1, float a2, float a3, float tolerance = 0.1f)
{
    return std::abs(joints[0] - a1) < tolerance && std::abs(joints[1] - a2) < tolerance &&
           std::abs(joints[2] - a3) < tolerance;
}

// Joint modules report "NoError" when enabled and well, CANopen drives their CiA 402 state.
inline bool Enabled(const Status& s)
{
    return s.error == "NoError" || s.error == "operation_enabled";
}

class Operator;
bool WaitHeld(Operator& op, Status* held, int telegrams = 2, bool onSetPoints = false);

// A text client that numbers its frames.
class Operator {
public:
    explicit Operator(int port) : client(port) {}
    void Send(const std::string& text) { client.SendFrame(counter_++, text); }
    // Sends a file below "Data" line by line and waits for the server's receipt.
    bool Upload(const std::string& name, const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        Send("CMD UploadFileInit " + name + " " + std::to_string(lines.size()));
        for (const std::string& line : lines)
            Send("CMD UploadFileLine " + line);
        Send("CMD UploadFileFinish");
        const std::string receipt = "MESSAGE " + name + " uploaded, " + std::to_string(lines.size()) + " lines";
        return client.WaitFor([&](const KvtClient& k) { return k.Count(receipt) >= 1; }, limit);
    }
    // Waits until the newest STATUS telegram satisfies pred.
    bool WaitStatus(const std::function<bool(const Status&)>& pred, std::chrono::milliseconds timeout = limit)
    {
        return client.WaitFor(
            [&](const KvtClient& k) {
                Status s;
                return LastStatus(k, &s) && pred(s);
            },
            timeout);
    }
    Status Last() const
    {
        Status s;
        LastStatus(client, &s);
        return s;
    }
    bool WaitCount(const std::string& prefix, int n, std::chrono::milliseconds timeout = limit)
    {
        return client.WaitFor([&](const KvtClient& k) { return k.Count(prefix) >= n; }, timeout);
    }
    KvtClient client;

private:
    int counter_ = 1;
};

// The cell: a scratch data root with the gantry of one bus kind, its simulated bus and the controller.
class Cell {
public:
    explicit Cell(Bus bus, const std::string& project = Project()) : bus_(bus)
    {
        root.Write("ZELFrontend.xml",
                   "<?xml version=\"1.0\"?>\n<ZELModule><StartUp Project=\"Data/Projects/Cell.prj\"/></ZELModule>\n");
        root.Write("Data/Projects/Cell.prj", project);
        root.Write("Data/Robots/Gantry/Gantry.xml", RobotFile(bus));
        root.Write("Data/Tools/NoTool.xml", "<?xml version=\"1.0\"?>\n<Tool>\n"
                                            "<OFFSET OffsetX=\"0\" OffsetY=\"0\" OffsetZ=\"0\" OffsetA=\"0\" OffsetB=\"0\" "
                                            "OffsetC=\"0\"/>\n<KINEMATIC Motion=\"none\"/>\n<INTERFACE Protocol=\"none\"/>\n"
                                            "</Tool>\n");
    }
    ~Cell()
    {
        StopController();
        StopBus();
    }

    // velnor-bussim with the robot file's modules; true once they are on the bus.
    bool StartBus(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args{endpoint, "Data/Robots/Gantry/Gantry.xml"};
        args.insert(args.end(), extra.begin(), extra.end());
        bus = std::make_unique<ProcessKit::Child>(VELNOR_BUSSIM, args, root.Root());
        return bus->WaitForLine(BusBanner(bus_), limit);
    }
    int StopBus()
    {
        if (!bus)
            return -1;
        bus->Signal(SIGTERM);
        const int status = bus->WaitForExit(limit);
        bus.reset();
        return status;
    }
    // The controller with its text server on a free loopback port; true once it listens.
    // environment: further variables for the process.
    bool StartController(const std::map<std::string, std::string>& environment = {})
    {
        std::map<std::string, std::string> all{
            {"VELNOR_CAN", endpoint}, {"VELNOR_TEXT_PORT", "0"}, {"VELNOR_LISTEN_ADDRESS", "127.0.0.1"}};
        all.insert(environment.begin(), environment.end());
        velnor = std::make_unique<ProcessKit::Child>(VELNOR_EXECUTABLE, std::vector<std::string>{}, root.Root(), all);
        if (!velnor->WaitForLine("ComServerManager: listening on 127.0.0.1 port ", limit))
            return false;
        for (const std::string& line : velnor->Lines())
            if (std::sscanf(line.c_str(), "ComServerManager: listening on 127.0.0.1 port %d", &port) == 1)
                break;
        return port > 0;
    }
    bool Start() { return StartBus() && StartController(); }
    // Ends the controller by the signal; its exit status.
    int StopController(int signal = SIGTERM)
    {
        if (!velnor)
            return -1;
        velnor->Signal(signal);
        return velnor->WaitForExit(limit);
    }
    // A client that has its first STATUS telegram.
    std::unique_ptr<Operator> Connect()
    {
        auto op = std::make_unique<Operator>(port);
        EXPECT_TRUE(op->client.Connected());
        EXPECT_TRUE(op->WaitCount("STATUS ", 1)) << Log();
        return op;
    }
    // Resets and enables from the client, and waits until the controller has enabled the joints
    // and ten telegrams in a row show them enabled (a module not heard yet may read as well).
    bool Enable(Operator& op)
    {
        // Only modules that have reported their positions are enabled: wait until every module
        // has been heard (no bus or CAN error left).
        if (!op.WaitStatus([](const Status& s) {
                return s.error != "NotConnected" && s.error != "_BUS" && s.error != "_CAN";
            }))
            return false;
        const char* enabling = "RobotMaster:  Enabling Motors";
        const int before = velnor->Count(enabling);
        op.Send("CMD Enable");
        if (!WaitForCount(*velnor, enabling, before + 1))
            return false;
        const std::size_t from = op.client.Payloads("STATUS ").size();
        return op.client.WaitFor(
            [&](const KvtClient& k) {
                const std::vector<std::string> all = k.Payloads("STATUS ");
                if (all.size() < from + 10)
                    return false;
                for (std::size_t i = all.size() - 10; i < all.size(); ++i) {
                    Status s;
                    if (!ParseStatus(all[i], &s) || !Enabled(s))
                        return false;
                }
                return true;
            },
            limit);
    }
    // The controller's output without its status lines, for failure messages.
    std::string Log() const
    {
        std::string all;
        if (velnor)
            for (const std::string& l : velnor->Lines())
                if (l.rfind("Pos: ", 0) != 0)
                    all += l + "\n";
        return all;
    }

    TestSupport::ScratchDataRoot root;
    const std::string endpoint = Sim::VirtualCanHub::UniqueEndpoint("system");
    std::unique_ptr<ProcessKit::Child> bus;
    std::unique_ptr<ProcessKit::Child> velnor;
    int port = 0;

private:
    Bus bus_;
};

// Sends a request and waits for one more telegram starting with prefix; the newest of them.
inline std::string Ask(Operator& op, const std::string& request, const std::string& prefix)
{
    const int before = op.client.Count(prefix);
    op.Send(request);
    if (!op.WaitCount(prefix, before + 1))
        return "(no reply " + prefix + ")";
    return op.client.Payloads(prefix).back();
}

// Waits until `telegrams` status telegrams in a row show the same set-points and the same joint
// positions (with onSetPoints, the joints on their set-points too); the last of them goes to *held.
inline bool WaitHeld(Operator& op, Status* held, int telegrams, bool onSetPoints)
{
    int seen = 0;
    int same = 0;
    Status before;
    return op.client.WaitFor(
        [&](const KvtClient& k) {
            Status s;
            const int n = k.Count("STATUS ");
            if (n == seen || !LastStatus(k, &s))
                return false;
            seen = n;
            const bool still = Near(s.setpoint, before.setpoint[0], before.setpoint[1], before.setpoint[2], 0.01f) &&
                               Near(s.current, before.current[0], before.current[1], before.current[2], 0.01f) &&
                               (!onSetPoints || Near(s.current, s.setpoint[0], s.setpoint[1], s.setpoint[2]));
            same = still ? same + 1 : 0;
            before = s;
            *held = s;
            return same >= telegrams - 1;
        },
        limit);
}

} // namespace SystemKit
