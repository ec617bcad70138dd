// CPU time of one cyclic SYNC period of the CANopen protocol: six drives and one I/O module on the virtual bus, PDOs on.
#include "foundation/LogSingleton.h"
#include "foundation/RobotState.h"
#include "hardware/HardwareProtocolCANopen.h"
#include "sim/CANopenDriveSim.h"
#include "sim/CANopenIOModuleSim.h"
#include "sim/VirtualCanHub.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

void BM_CANopenSyncPeriod(benchmark::State& bench)
{
    Sim::VirtualCanHub hub(Sim::VirtualCanHub::UniqueEndpoint("canopenbench"));
    hub.SetLogging(false);
    hub.Start();
    std::vector<std::unique_ptr<Sim::CANopenDriveSim>> drives;
    for (int node = 1; node <= 6; ++node)
        drives.push_back(std::make_unique<Sim::CANopenDriveSim>(hub.Endpoint(), node));
    Sim::CANopenIOModuleSim io(hub.Endpoint(), 20);
    Hardware::HardwareProtocolCANopen protocol(nullptr, Hardware::CyclicSynchronousPosition);
    protocol.can.SetEndpoint(hub.Endpoint());
    protocol.nrOfRobotJoints = 6;
    for (int i = 0; i < 6; ++i) {
        protocol.joints[i].canId = static_cast<std::uint8_t>(i + 1);
        protocol.nodeToModule[i + 1] = i;
    }
    protocol.nrOfModules = 6;
    protocol.InitDIOModules(20);
    protocol.cycleTimeMs = 4;
    if (!protocol.Connect()) {
        bench.SkipWithError("no bus");
        return;
    }
    protocol.EnableMotors(true);
    DataTypes::RobotState state;
    float step = 0.0f;
    for (auto _ : bench) {
        step += 0.01f;
        for (int j = 0; j < 6; ++j)
            state.jointSetpoints[j] = step * (j + 1);
        protocol.SetRailIO(0, 3, (static_cast<int>(step * 100) & 1) != 0);
        protocol.SendSync();
        protocol.SetJoints(state);
        protocol.GetJoints(&state);
        bench.PauseTiming();
        // The drives answer between periods, as on the real bus.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        bench.ResumeTiming();
    }
    protocol.Disconnect();
}
// CPU column: the control thread's own time for one period.
BENCHMARK(BM_CANopenSyncPeriod)->Iterations(2000);
// The whole process: also the read thread decoding the answers, the hub and the simulated nodes.
BENCHMARK(BM_CANopenSyncPeriod)->MeasureProcessCPUTime()->Iterations(2000);

} // namespace
