// Plug-in manager without a connected camera plug-in: refusals with their texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/LogSingleton.h"
#include "support/LogCapture.h"
#include "support/TestLog.h"
#include "vision/PluginManager.h"

namespace {

std::string Thrown(PluginFramework::PluginManager& manager, const std::string& name, float* pose, float* abc,
                   int* modelClass)
{
    try {
        manager.ExecutePluginCmdTarget(name, modelClass, nullptr, pose, abc, nullptr, nullptr);
    } catch (const char* text) {
        return text;
    }
    return "no exception";
}

TEST(PluginManager, RequestsAreRefusedWhileTheCameraIsNotConnected)
{
    TestSupport::LogCapture log;
    std::vector<std::string> shown;
    LogSingleton::instance().SetServerMessageCallback([&](const std::string& text) { shown.push_back(text); });
    PluginFramework::PluginManager manager;
    float pose[16] = {};
    pose[3] = 5.0f;
    float abc[3] = {1, 2, 3};
    int modelClass = 42;

    EXPECT_EQ(Thrown(manager, "pluginsmartcameraifmo2d", pose, abc, &modelClass),
              "PluginManager - Camera not connected!");
    EXPECT_TRUE(log.Contains("Error! IFM-O2D not connected!"));
    EXPECT_EQ(Thrown(manager, "PluginSmartCameraIFMO2D", pose, abc, &modelClass),
              "PluginManager - Plugin not available!");
    EXPECT_TRUE(log.Contains("Error! Plugin not available: PluginSmartCameraIFMO2D"));
    EXPECT_EQ(shown, (std::vector<std::string>{"Error! IFM-O2D not connected!",
                                                "Error! Plugin not available: PluginSmartCameraIFMO2D"}));
    // Nothing of the caller's values is touched.
    EXPECT_EQ(pose[3], 5.0f);
    EXPECT_EQ(abc[0], 1.0f);
    EXPECT_EQ(modelClass, 42);
    EXPECT_EQ(manager.StartPlugins(), 0);
    LogSingleton::instance().SetServerMessageCallback(nullptr);
}

} // namespace
