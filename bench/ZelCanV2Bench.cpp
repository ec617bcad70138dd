// CPU time of one SetJoints + GetJoints cycle of the second-generation protocol: six joint modules and a DIO module on the virtual bus.
#include "foundation/RobotState.h"
#include "hardware/HardwareProtocolZELCANV2.h"
#include "sim/SimBusRunner.h"
#include "sim/SimZelV2Robot.h"
#include "sim/VirtualCanHub.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string writeRobotFile()
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("velnor-zelv2-bench-" + std::to_string(::getpid()) + ".xml")).string();
    std::ofstream out(path);
    // No gap between frames: the figure is the protocol's own work, not its configured pauses.
    out << "<Robot><BusConfiguration GapMS=\"0\"><Joints NrOfJoints=\"6\"/>";
    for (int i = 0; i < 6; ++i)
        out << "<Joint" << i << " ID=\"" << 16 * (i + 1)
            << "\" GearScale=\"190\" GearZero=\"0\" GearPlay=\"0.2\" GearPlayInc=\"0.05\" CurrentScale=\"1\" CurrentZero=\"0\"/>";
    out << "</BusConfiguration><Referencing Mandatory=\"true\"/></Robot>";
    return path;
}

void BM_SetJointsGetJoints(benchmark::State& st)
{
    const std::string path = writeRobotFile();
    Sim::VirtualCanHub hub(Sim::VirtualCanHub::UniqueEndpoint("zelv2bench"));
    hub.SetLogging(false);
    hub.Start();
    Sim::SimBusRunner runner(hub.Endpoint());
    Sim::SimZelV2Robot robot;
    std::string error;
    if (!robot.Load(runner, path, {0x90}, &error)) {
        st.SkipWithError(error.c_str());
        return;
    }
    runner.Start();
    HardwareProtocolZELCANV2 protocol(nullptr);
    protocol.can.SetEndpoint(hub.Endpoint());
    protocol.Init("Bench", "Bench", path);
    protocol.InitDIOModules(0x90);
    if (!protocol.Connect()) {
        st.SkipWithError("no bus");
        return;
    }
    DataTypes::RobotState state;
    DataTypes::RobotState measured;
    float t = 0.0f;
    for (auto _ : st) {
        t += 0.01f;
        for (int i = 0; i < 6; ++i)
            state.jointSetpoints[i] = t * static_cast<float>(i + 1);
        protocol.SetJoints(state);
        protocol.GetJoints(&measured);
        benchmark::DoNotOptimize(measured.jointPositions[0]);
    }
    protocol.Disconnect();
    std::filesystem::remove(path);
}

// CPU time is the calling thread's: the protocol's own work, without the simulated modules and the hub.
BENCHMARK(BM_SetJointsGetJoints);

} // namespace
