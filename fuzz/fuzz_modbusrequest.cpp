// Modbus requests: any bytes from a client, framed as the server frames a connection's input and
// answered by its request handling with the whole register map, on a controller that is
// configured but never connected or started; a write's effect runs through the command path, as
// the main loop runs it. Each request is exactly the length its header gives;
// every request gets a reply with its transaction id whose function code is the request's, or the
// request's plus 0x80 (an exception); a write answered with an exception never acts, and one
// answered normally acts once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <modbus.h>

#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/PowerOff.h"
#include "fuzz/FuzzKit.h"
#include "fuzz/FuzzScratch.h"
#include "interfaces/ModbusServer.h"

namespace {

using FuzzKit::InstantClock;

const char* const gantry = R"(<?xml version="1.0"?>
<Robot>
  <BusConfiguration Protocol="ZELCANV2" CycleTimeMS="10" GapMS="0.5">
    <Joints NrOfJoints="3"/>
    <Joint0 ID="16" GearScale="50" GearZero="0" GearPlay="0" GearPlayInc="0" CurrentScale="0.1" CurrentZero="0"/>
    <Joint1 ID="32" GearScale="50" GearZero="0" GearPlay="0" GearPlayInc="0" CurrentScale="0.1" CurrentZero="0"/>
    <Joint2 ID="48" GearScale="100" GearZero="0" GearPlay="0" GearPlayInc="0" CurrentScale="0.1" CurrentZero="0"/>
  </BusConfiguration>
  <Referencing Mandatory="false"/>
  <Kinematic Type="Cartesian3Axis" dirA1="1 0 0" dirA2="0 1 0" dirA3="0 0 -1"/>
  <SoftwareMinMax A1Min="0" A1Max="600" A2Min="0" A2Max="400" A3Min="0" A3Max="250"/>
  <JointVelocities A1="250" A2="250" A3="150"/>
  <JointAccelerations A1="1000" A2="1000" A3="800"/>
  <Velnor DebugMode="true" DisplayPort="/dev/null" FunctionButtonRefAll="refall" IgnoreConsistencyCheck="true"/>
  <PathGeneration Optimize="true" SlicingMS="50" LookAhead="3" GeneratorType="01Joint" SmoothDistCart="100" SmoothDistJoint="10"/>
</Robot>
)";

void Check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

struct Fixture {
    Fixture()
    {
        // The shutdown coil is a request like any other here: it reaches this recorder only.
        PowerOff::SetPowerOffFunction([](bool) {});
        LogSingleton& log = LogSingleton::CreateInstance(FuzzKit::QuietLogOptions(clock));
        const std::string root = FuzzScratch::Folder();
        log.SetWorkingDirectory(root);
        std::filesystem::create_directories(root + "Data/Robots/Gantry");
        std::filesystem::create_directories(root + "Data/Programs");
        std::ofstream(root + "Data/Robots/Gantry/Gantry.xml", std::ios::binary) << gantry;
        std::ofstream(root + "Data/Programs/Demo.xml", std::ios::binary) << "<Program><Comment Descr=\"d\"/></Program>";
        rm.SetClock(&clock);
        rm.SetOperationsClock(&clock);
        rm.Init("Fuzz", "Gantry", "Gantry/Gantry.xml");
        server.Init(&rm, &pm);
        server.SetSoftwareInfo(617, 13, 14);
        ctx = modbus_new_tcp_pi(nullptr, "0");
        Check(ctx != nullptr);
        // Fuzz inputs end where they end: no waiting for bytes that never come.
        modbus_set_byte_timeout(ctx, 0, 1000);
        modbus_set_indication_timeout(ctx, 0, 1000);
        modbus_set_response_timeout(ctx, 0, 1000);
    }
    InstantClock clock;
    RobotMaster rm;
    ProjectManager pm{&ProjectSectionOwners::Process(), clock};
    Modbus::ModbusServer server;
    std::shared_ptr<CommandSource> source = rm.Commands().Open("Modbus");
    modbus_t* ctx = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    if (size > 16384) {
        return 0;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        return 0;
    }
    // libmodbus replies into one end, as the server has it do.
    modbus_set_socket(fixture.ctx, pair[0]);
    uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH + 1];
    std::size_t used = 0;
    while (used < size) {
        const Modbus::ModbusServer::Frame frame = Modbus::ModbusServer::NextFrame(data + used, size - used);
        if (frame.kind != Modbus::ModbusServer::Frame::complete) {
            // The bytes end inside a request, or the server closes the connection here.
            break;
        }
        const int length = frame.length;
        Check(length >= 8 && length <= MODBUS_TCP_MAX_ADU_LENGTH && used + static_cast<std::size_t>(length) <= size);
        Check(length == 6 + ((data[used + 4] << 8) | data[used + 5]));
        std::memset(request, 0, sizeof request);
        std::memcpy(request, data + used, static_cast<std::size_t>(length));
        used += static_cast<std::size_t>(length);
        const unsigned long long before = fixture.server.WritesApplied();
        const bool accepted = Modbus::ModbusServer::WriteAccepted(request, length);
        std::function<void()> effect;
        const int result = fixture.server.Reply(fixture.ctx, request, length, &effect);
        if (effect) {
            Check(fixture.source->Post(std::move(effect)));
            fixture.rm.Commands().RunPending(true);
        }
        const ssize_t n = ::recv(pair[1], reply, sizeof reply, MSG_DONTWAIT);
        if (result <= 0) {
            continue;
        }
        Check(n >= 9 && n <= MODBUS_TCP_MAX_ADU_LENGTH);
        Check(reply[0] == request[0] && reply[1] == request[1]);
        const int function = request[7];
        // libmodbus adds 0x80 for an exception, so a function code above 0x7F wraps.
        const bool exception = reply[7] != function;
        Check(!exception || reply[7] == static_cast<uint8_t>(function + 0x80));
        const bool write = function == 5 || function == 6 || function == 15 || function == 16 || function == 22 ||
                           function == 23;
        if (exception) {
            // An exception reply changes nothing.
            Check(!accepted && fixture.server.WritesApplied() == before);
        } else if (write) {
            // What libmodbus stored is acted on.
            Check(accepted && fixture.server.WritesApplied() == before + 1);
        }
    }
    modbus_set_socket(fixture.ctx, -1);
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
