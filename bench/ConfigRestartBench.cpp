// What a "CONFIG SetCamera" holds the client's reader thread for: replacing a running USB camera
// (the old one stopped, the new one started) and removing one. The jog watchdog of the client's
// connection runs out RobotMaster::jogDeadManMs after its last jog telegram; the counter
// "watchdog_ms" gives that budget beside the times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "interfaces/ComServer.h"
#include "vision/CameraManager.h"
#include "vision/CameraUSB.h"

namespace {

LogSingleton& QuietLog()
{
    static LogSingleton& log = []() -> LogSingleton& {
        std::string folder = (std::filesystem::temp_directory_path() / "velnor-bench-XXXXXX").string();
        LogSingleton::Options options;
        if (mkdtemp(folder.data()) != nullptr) {
            options.workingDirectory = folder;
            options.logDirectory = folder;
        }
        options.console = [](bool, const std::string&) {};
        return LogSingleton::CreateInstance(options);
    }();
    return log;
}

// No such device here: the capture thread waits in its reconnect pause, the longest a stop waits.
constexpr int missingDevice = 97;

std::shared_ptr<Camera::CameraUSB> NewCamera()
{
    auto camera = std::make_shared<Camera::CameraUSB>("Top", missingDevice);
    camera->active = true;
    return camera;
}

void Counters(benchmark::State& state)
{
    state.counters["watchdog_ms"] = static_cast<double>(RobotMaster::jogDeadManMs);
}

void BM_ReplaceRunningUSBCamera(benchmark::State& state)
{
    QuietLog();
    Camera::CameraManager cameras;
    cameras.Add(NewCamera());
    for (auto _ : state) {
        cameras.Add(NewCamera());
    }
    cameras.Clear();
    Counters(state);
}
BENCHMARK(BM_ReplaceRunningUSBCamera)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_RemoveRunningUSBCamera(benchmark::State& state)
{
    QuietLog();
    Camera::CameraManager cameras;
    for (auto _ : state) {
        state.PauseTiming();
        cameras.Add(NewCamera());
        // Into its reconnect pause, where a stop waits longest.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        state.ResumeTiming();
        cameras.Remove("Top");
    }
    Counters(state);
}
BENCHMARK(BM_RemoveRunningUSBCamera)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

} // namespace
