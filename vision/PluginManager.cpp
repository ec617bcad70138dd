#include "vision/PluginManager.h"

#include "foundation/LogSingleton.h"

namespace PluginFramework {

int PluginManager::StartPlugins()
{
    return 0;
}

void PluginManager::StopPlugins() {}

int PluginManager::ExecutePluginCmdTarget(std::string name, int* /*modelClass*/, float* /*joints*/,
                                          float* /*pose*/, float* /*abc*/, bool* /*inputs*/, bool* /*outputs*/)
{
    LogSingleton& log = LogSingleton::instance();
    if (name != cameraPluginName) {
        std::string text = "Error! Plugin not available: " + name;
        log.add(text);
        log.DisplayAndServerSetMessage(text);
        throw "PluginManager - Plugin not available!";
    }
    if (!IsCameraConnected()) {
        log.add("Error! IFM-O2D not connected!");
        log.DisplayAndServerSetMessage("Error! IFM-O2D not connected!");
        throw "PluginManager - Camera not connected!";
    }
    return 0;
}

} // namespace PluginFramework
