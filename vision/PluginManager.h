// The interpreter's access to plug-in sensors (the smart-camera plug-in, the lidar) by plug-in name.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "vision/LidarHokuyoURG.h"
#include "vision/PluginCameraIFMO2D.h"

namespace PluginFramework {

class PluginManager {
public:
    static constexpr const char* cameraPluginName = "pluginsmartcameraifmo2d";

    // Builds both plug-ins; the worker that starts them comes with the first StartWorker or
    // RequestStartPlugins, so a process whose programs use no plug-in runs no thread for them.
    PluginManager() = default;
    // Ends the worker, then the camera plug-in's client thread (its connection is shut down so a
    // waiting read returns), before the plug-ins go.
    virtual ~PluginManager();
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // Starts the camera plug-in (or, while it runs, re-reads its configuration file), then looks
    // for a lidar unless one is connected; the lidar's result. Reads a file and starts a thread:
    // never call it on the control-cycle thread.
    int StartPlugins();
    // Starts the worker unless it runs; a worker that cannot be started is logged. The program
    // loader calls it, so the worker exists before the control cycle asks it for anything.
    void StartWorker();
    // Hands StartPlugins to the manager's worker (starting the worker first when the loader has
    // not) and returns, so any thread (the control cycle too) may start the plug-ins. Until the
    // worker has done it the camera counts as starting.
    void RequestStartPlugins();
    void StopPlugins();
    // The latest target of the named plug-in: 1 with a target (pose elements 3, 7, 11 and abc[0]
    // set, *modelClass its class), 0 without one (*modelClass -1, pose and abc kept); a camera
    // that is still being started or connected has no target yet. Throws a C string when the
    // plug-in is unknown ("PluginManager - Plugin not available!") or its camera is neither
    // connected nor on its way ("PluginManager - Camera not connected!"). joints, inputs and
    // outputs are not used.
    int ExecutePluginCmdTarget(std::string name, int* modelClass, float* joints, float* pose, float* abc,
                               bool* inputs, bool* outputs);
    bool IsCameraConnected() const { return camera.IsRunning(); }
    // A start is requested or the camera's client thread is connecting or reading.
    bool IsCameraStarting() const { return startPending.load() || camera.IsThreadAlive(); }

    CameraIFMO2D camera;
    LidarHokuyoURG lidar;

private:
    void Worker();
    // The caller holds workerLock; false when there is no worker.
    bool StartWorkerLocked();

    std::mutex workerLock;
    std::condition_variable workerWake;
    bool startRequested = false;  // under workerLock
    bool quit = false;            // under workerLock
    std::atomic<bool> startPending{false};
    std::thread worker;  // under workerLock until the destructor joins it
};

} // namespace PluginFramework
