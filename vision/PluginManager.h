// The interpreter's access to plug-in sensors (the smart-camera plug-in) by plug-in name.
#pragma once

#include <string>

namespace PluginFramework {

// Until the camera plug-in is built in, every request is answered as by a plug-in that is not
// connected.
class PluginManager {
public:
    PluginManager() = default;
    virtual ~PluginManager() = default;
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // Starts (or refreshes) the plug-ins when a program that uses them starts.
    int StartPlugins();
    void StopPlugins();
    // The latest target of the named plug-in: 1 with a target (pose elements 3, 7, 11 and abc[0]
    // set, *modelClass its class), 0 without one (*modelClass -1). Throws a C string when the
    // plug-in is unknown ("PluginManager - Plugin not available!") or not connected
    // ("PluginManager - Camera not connected!"). joints, inputs and outputs are not used.
    int ExecutePluginCmdTarget(std::string name, int* modelClass, float* joints, float* pose, float* abc,
                               bool* inputs, bool* outputs);
    bool IsCameraConnected() const { return false; }

    static constexpr const char* cameraPluginName = "pluginsmartcameraifmo2d";
};

} // namespace PluginFramework
