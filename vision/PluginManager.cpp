/*
 * Starts and stops the camera and lidar plug-ins and answers target requests for the camera.
 * RequestStartPlugins only sets flags and wakes one worker thread, which runs StartPlugins, so the
 * caller does not wait for the start. workerLock guards the worker and its request flags.
 * ExecutePluginCmdTarget reads the latest camera result and does not wait for a new one.
 */
#include "vision/PluginManager.h"

#include <cstdio>
#include <system_error>

#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "vision/ThreadGuard.h"
#include "foundation/ThreadSetup.h"

namespace PluginFramework {

PluginManager::~PluginManager()
{
    {
        // Set under the lock so that the worker cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard<std::mutex> lock(workerLock);
        quit = true;
    }
    workerWake.notify_all();
    if (worker.joinable()) {
        // Joined before the camera is stopped, because a StartPlugins still under way could
        // otherwise start the camera thread again afterwards.
        worker.join();
    }
    camera.Stop();
}

void PluginManager::Worker()
{
    ThreadSetup::Begin("plugin-worker");
    std::unique_lock<std::mutex> lock(workerLock);
    for (;;) {
        workerWake.wait(lock, [this] { return quit || startRequested; });
        if (quit) {
            return;
        }
        // Cleared before the start runs: requests made until then merge into one start, and a
        // later one sets it again and causes another round.
        startRequested = false;
        // Released during the start so that RequestStartPlugins does not block behind it.
        lock.unlock();
        Camera::RunGuarded("PluginManager: starting the plug-ins failed: ", [this] { StartPlugins(); });
        lock.lock();
        // A request that came in meanwhile keeps the camera counted as starting.
        if (!startRequested) {
            startPending.store(false);
        }
    }
}

// The caller must hold workerLock. True means that a worker exists; it is created at most once,
// since it leaves its loop only on quit and stays joinable until the destructor.
bool PluginManager::StartWorkerLocked()
{
    if (worker.joinable()) {
        return true;
    }
    if (quit) {
        return false;
    }
    try {
        worker = std::thread([this] { Worker(); });
    } catch (const std::system_error& e) {
        LogSingleton::instance().addFormat("PluginManager: the worker could not start: %s", e.what());
        return false;
    }
    return true;
}

void PluginManager::StartWorker()
{
    std::lock_guard<std::mutex> lock(workerLock);
    StartWorkerLocked();
}

void PluginManager::RequestStartPlugins()
{
    {
        std::lock_guard<std::mutex> lock(workerLock);
        // Without a worker nothing would start the camera: it counts as not connected.
        if (!StartWorkerLocked()) {
            return;
        }
        startRequested = true;
        startPending.store(true);
    }
    workerWake.notify_one();
}

int PluginManager::StartPlugins()
{
    if (camera.IsRunning()) {
        // A connected camera only gets its settings renewed; Start reads the file itself in the
        // other case.
        camera.ReadConfigFile();
    } else {
        camera.Start();
    }
    if (!lidar.IsConnected()) {
        return lidar.StartAutodetectSerial();
    }
    return 0;
}

void PluginManager::StopPlugins()
{
    // Asks for the thread, not the connection, so a client that is still connecting is ended too.
    if (camera.IsThreadAlive()) {
        camera.Stop();
    }
    if (lidar.IsConnected()) {
        lidar.Stop();
    }
}

int PluginManager::ExecutePluginCmdTarget(std::string name, int* modelClass, float* /*joints*/, float* pose,
                                          float* abc, bool* /*inputs*/, bool* /*outputs*/)
{
    LogSingleton& log = LogSingleton::instance();
    if (name != cameraPluginName) {
        const std::string text = "Error! Plugin not available: " + name;
        log.add(text);
        DisplayMessages::instance().DisplayAndServerSetMessage(text);
        // Throws a string literal, so a handler must catch const char*, not std::exception.
        throw "PluginManager - Plugin not available!";
    }
    if (!camera.IsRunning()) {
        if (IsCameraStarting()) {
            *modelClass = -1;
            return 0;
        }
        log.add("Error! IFM-O2D not connected!");
        DisplayMessages::instance().DisplayAndServerSetMessage("Error! IFM-O2D not connected!");
        throw "PluginManager - Camera not connected!";
    }
    // Elements 3, 7 and 11 are the translation of a row-major 4 x 4 matrix. Starting from the
    // caller's values means that they are written back unchanged when no target is valid.
    float position[3] = {pose[3], pose[7], pose[11]};
    int found = -1;
    const int delivered = camera.GetTargetPos(position, abc, found);
    pose[3] = position[0];
    pose[7] = position[1];
    pose[11] = position[2];
    *modelClass = delivered == 1 ? found : -1;
    if (delivered != 1) {
        return 0;
    }
    // Only abc[0] comes from the camera; B and C are the values the caller passed in.
    log.addFormat("PluginManager received target: x=%.1lf  y=%.1lf  z=%.1lf -  A=%.2lf  B=%.2lf  C=%.2lf - modelclass %d",
                  static_cast<double>(pose[3]), static_cast<double>(pose[7]), static_cast<double>(pose[11]),
                  static_cast<double>(abc[0]), static_cast<double>(abc[1]), static_cast<double>(abc[2]),
                  *modelClass);
    return 1;
}

} // namespace PluginFramework
