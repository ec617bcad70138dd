// The plug-in manager: refusals with their texts, the camera plug-in's configuration file, its
// results from a fake sensor on loopback, its end when the sensor goes and its next start, the start
// handed to the worker (which exists only once something needs it), and the lidar search over a
// fake sysfs tree.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"
#include "support/TestLog.h"
#include "support/ThreadNames.h"
#include "support/WaitFor.h"
#include "tests/vision/SmartCameraKit.h"
#include "vision/PluginManager.h"

namespace {

using SmartCameraKit::FakeSensor;
using TestSupport::WaitFor;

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

// The server messages sent while it lives (the plug-in's thread sends some). While held, a thread
// that sends one waits (bounded) until the test lets it through.
class ServerMessages {
public:
    ServerMessages()
    {
        DisplayMessages::instance().SetServerMessageCallback([this](const std::string& text) {
            std::unique_lock<std::mutex> lock(mutex);
            released.wait_for(lock, std::chrono::seconds(60), [this] { return !held; });
            texts.push_back(text);
        });
    }
    void Hold()
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = true;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = false;
        }
        released.notify_all();
    }
    ~ServerMessages() { DisplayMessages::instance().SetServerMessageCallback(nullptr); }
    bool Contains(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& t : texts) {
            if (t == text) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> All() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    std::vector<std::string> texts;
};

TEST(PluginManager, ItsWorkerStartsOnceWhenFirstNeededAndEndsWithIt)
{
    const char* const worker = "plugin-worker";
    // A manager of an earlier test may still be leaving.
    ASSERT_TRUE(WaitFor([&] { return TestSupport::ThreadsNamed(worker) == 0; }));
    auto manager = std::make_unique<PluginFramework::PluginManager>();
    EXPECT_EQ(TestSupport::ThreadsNamed(worker), 0);

    manager->StartWorker();
    ASSERT_TRUE(WaitFor([&] { return TestSupport::ThreadsNamed(worker) == 1; }));
    const std::size_t threads = TestSupport::ThreadNames().size();
    manager->StartWorker();
    EXPECT_EQ(TestSupport::ThreadNames().size(), threads);
    EXPECT_EQ(TestSupport::ThreadsNamed(worker), 1);

    manager.reset();
    EXPECT_TRUE(WaitFor([&] { return TestSupport::ThreadsNamed(worker) == 0; }));
}

TEST(PluginManager, RequestsAreRefusedWhileTheCameraIsNotConnected)
{
    TestSupport::LogCapture log;
    std::vector<std::string> shown;
    DisplayMessages::instance().SetServerMessageCallback([&](const std::string& text) { shown.push_back(text); });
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
    DisplayMessages::instance().SetServerMessageCallback(nullptr);
}

// The configuration file of a camera looking straight down from (100, 50, 300), the picture's x
// along the robot's x, 0.5 mm a pixel: pixel (x, y) lies at (100 + 0.5 (x - 320), 50 - 0.5 (y - 240), 50).
std::string ConfigFile(const std::string& connection)
{
    return "<?xml version=\"1.0\"?>\n<Configuration>\n" + connection +
           "\n<Cam0Geometry MaxWaitTime=\"2.5\" ScaleX=\"0.5\" ScaleY=\"0.5\" OriginX=\"100\" OriginY=\"50\" "
           "OriginZ=\"300\" LookX=\"0\" LookY=\"0\" LookZ=\"-1\" UpX=\"1\" UpY=\"0\" UpZ=\"0\" ZDistance=\"250\"/>\n"
           "</Configuration>\n";
}

std::string Connection(int port)
{
    return "<Cam0Connection IP=\"127.0.0.1\" Port=\"" + std::to_string(port) + "\"/>";
}

// A scratch program path with the plug-in's folder, the controller's settings restored afterwards.
class PluginCell : public ::testing::Test {
protected:
    PluginCell()
    {
        LogSingleton& l = LogSingleton::instance();
        previousPath = l.get_programPath();
        l.SetWorkingDirectory(root.Path().string());
        ProcessHealth::instance().set_opMode(opModeNormal);
        ProcessHealth::instance().set_seriousFailReason("na");
        manager.lidar.SetSysfsRoot(root.Root() + "sys/class/tty/");
    }
    ~PluginCell() override
    {
        LogSingleton& l = LogSingleton::instance();
        l.SetWorkingDirectory(previousPath);
        ProcessHealth::instance().set_opMode(opModeNormal);
        ProcessHealth::instance().set_seriousFailReason("na");
    }
    void WriteConfig(const std::string& text) { root.Write("Data/Plugins/ConfigSmartCameraIFMO2D.xml", text); }
    // The target query as the plug-in statement makes it, from a pose at (1, 2, 3) with A, B, C = 4, 5, 6.
    int Query()
    {
        for (float& v : pose) {
            v = 0.0f;
        }
        pose[3] = 1;
        pose[7] = 2;
        pose[11] = 3;
        abc[0] = 4;
        abc[1] = 5;
        abc[2] = 6;
        modelClass = 77;
        return manager.ExecutePluginCmdTarget("pluginsmartcameraifmo2d", &modelClass, nullptr, pose, abc, nullptr,
                                              nullptr);
    }

    TestSupport::ScratchDataRoot root;
    TestSupport::LogCapture log;
    ServerMessages messages;
    std::string previousPath;
    PluginFramework::PluginManager manager;
    float pose[16] = {};
    float abc[3] = {};
    int modelClass = 0;
};

struct ConfigCase {
    const char* name;
    const char* file;  // nullptr: no file
    const char* reason;
    const char* logLine;  // nullptr: the file-not-found line
};

class PluginConfig : public PluginCell, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(PluginConfig, AFaultyFileIsASeriousFailureAndAGoodOneIsTakenAgain)
{
    WriteConfig(ConfigFile(Connection(4711)));
    ASSERT_EQ(manager.camera.ReadConfigFile(), 0);
    EXPECT_TRUE(messages.Contains("Camera configuration: 127.0.0.1:4711"));
    EXPECT_TRUE(messages.Contains("Camera configuration:  Wait 2.5  Scale 0.50 0.50"));
    EXPECT_TRUE(messages.Contains("Camera configuration:  Origin 100.0 50.0 300.0  Look 0.0 0.0 -1.0  Up 1.0 0.0 "
                                  "0.0  ZDistance 250.0"));
    EXPECT_EQ(ProcessHealth::instance().get_opMode(), opModeNormal);

    const ConfigCase& c = GetParam();
    const std::string path = root.Path().string() + "/Data/Plugins/ConfigSmartCameraIFMO2D.xml";
    if (c.file == nullptr) {
        std::remove(path.c_str());
    } else {
        WriteConfig(c.file);
    }
    EXPECT_NE(manager.camera.ReadConfigFile(), 0);
    EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), c.reason);
    EXPECT_EQ(ProcessHealth::instance().get_opMode(), opModeSeriousFailure);
    const std::string line = c.logLine != nullptr ? c.logLine : "File " + path + " not available! Aborting read()";
    EXPECT_TRUE(log.Contains(line)) << line;

    // A good file afterwards is taken again.
    WriteConfig(ConfigFile(Connection(4712)));
    EXPECT_EQ(manager.camera.ReadConfigFile(), 0);
    EXPECT_TRUE(messages.Contains("Camera configuration: 127.0.0.1:4712"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, PluginConfig,
    ::testing::Values(
        ConfigCase{"Missing", nullptr, "81 Camera Ini file not found", nullptr},
        ConfigCase{"NotXml", "<Configuration><Cam0Connection", "82 Camera Ini file not valid",
                   "Could not read camera config file correctly! Aborting!"},
        ConfigCase{"NoConfiguration", "<Other/>", "83 Camera Ini file not complete",
                   "Camera config file: line Configuration not found in project file!"},
        ConfigCase{"NoConnection", "<Configuration><Cam0Geometry/></Configuration>",
                   "84 Camera Ini file not complete",
                   "Camera config file: line \"Cam0Connection\" not found in file!"},
        ConfigCase{"ConnectionWithoutAddress",
                   "<Configuration><Cam0Connection Port=\"1\"/><Cam0Geometry/></Configuration>",
                   "84 Camera Ini file not complete",
                   "Camera config file: attribute \"IP\" of \"Cam0Connection\" not found in file!"},
        ConfigCase{"NoGeometry", "<Configuration><Cam0Connection IP=\"1.2.3.4\"/></Configuration>",
                   "85 Camera Ini file not complete",
                   "Camera config file: line \"Cam0Geometry\" not found in file!"}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

using PluginCamera = PluginCell;

TEST_F(PluginCamera, GivesTheSensorsTargetsEndsWithItsConnectionAndStartsAgain)
{
    FakeSensor sensor;
    WriteConfig(ConfigFile(Connection(sensor.Port())));
    manager.StartPlugins();
    ASSERT_TRUE(sensor.Accept());
    ASSERT_TRUE(WaitFor([&] { return manager.IsCameraConnected(); }));
    EXPECT_TRUE(messages.Contains("Camera Client IFM O2D connecting to 127.0.0.1 port " +
                                  std::to_string(sensor.Port())));

    // Connected, no result yet: the caller's values stay and the class is -1.
    EXPECT_EQ(Query(), 0);
    EXPECT_EQ(modelClass, -1);
    EXPECT_EQ(pose[3], 1.0f);
    EXPECT_EQ(abc[0], 4.0f);

    ASSERT_TRUE(sensor.Send("0000startPASS#0.9#1#3#400#280#45.9#0.1stop"));
    ASSERT_TRUE(WaitFor([&] { return Query() == 1; }));
    EXPECT_FLOAT_EQ(pose[3], 140.0f);
    EXPECT_FLOAT_EQ(pose[7], 30.0f);
    EXPECT_FLOAT_EQ(pose[11], 50.0f);
    EXPECT_EQ(abc[0], 45.0f) << "whole degrees";
    EXPECT_EQ(abc[1], 5.0f);
    EXPECT_EQ(abc[2], 6.0f);
    EXPECT_EQ(modelClass, 3);
    EXPECT_TRUE(log.Contains("PluginManager received target: x=140.0  y=30.0  z=50.0 -  A=45.00  B=5.00  C=6.00 - "
                             "modelclass 3"));
    // The camera's thread reports the target after it has made it available.
    EXPECT_TRUE(WaitFor([&] {
        return messages.Contains("IFM O2D Client: Got target position  x=140.00 y=30.00 rot=45.00,  camera origin "
                                 "x=400px y=280px,  type=3");
    }));

    // Nothing found: reported at once, since the last report said found.
    ASSERT_TRUE(sensor.Send("0000startFAILstop"));
    ASSERT_TRUE(WaitFor([&] { return messages.Contains("IFM O2D Client: No object recognized"); }));
    EXPECT_EQ(Query(), 0);
    EXPECT_EQ(modelClass, -1);

    // One receive is one message; a PASS whose values do not all read is no target.
    ASSERT_TRUE(sensor.Send("0000startPASS#0.9#1#4#320#240#-190.5#0stop"));
    ASSERT_TRUE(WaitFor([&] { return Query() == 1; }));
    EXPECT_EQ(modelClass, 4);
    EXPECT_FLOAT_EQ(pose[3], 100.0f);
    EXPECT_EQ(abc[0], 170.0f);
    ASSERT_TRUE(sensor.Send("0000startPASS#0.9#1#3#x#280#45#0stop"));
    ASSERT_TRUE(WaitFor([&] { return Query() == 0; }));
    EXPECT_EQ(modelClass, -1);

    // While it runs, a start only reads the settings again: still one connection.
    manager.StartPlugins();
    EXPECT_EQ(log.Count("Camera Client: reading config file..."), 2);
    EXPECT_TRUE(manager.IsCameraConnected());

    // The sensor goes: the thread ends and takes its target with it.
    sensor.Drop();
    ASSERT_TRUE(WaitFor([&] { return !manager.IsCameraStarting(); }));
    EXPECT_TRUE(messages.Contains("IFM O2D Client: stopping com thread..."));
    float p[16] = {};
    float a[3] = {};
    int c = 0;
    EXPECT_EQ(Thrown(manager, "pluginsmartcameraifmo2d", p, a, &c), "PluginManager - Camera not connected!");

    // The next program start connects again.
    manager.StartPlugins();
    ASSERT_TRUE(sensor.Accept());
    ASSERT_TRUE(sensor.Send("0000startPASS#0.9#1#8#320#240#0#0stop"));
    ASSERT_TRUE(WaitFor([&] { return Query() == 1; }));
    EXPECT_EQ(modelClass, 8);
}

TEST_F(PluginCamera, AStartHandedToTheWorkerCountsAsStartingUntilTheConnectionFails)
{
    // An address that does not resolve: the connection fails without any time-out.
    WriteConfig(ConfigFile("<Cam0Connection IP=\"\" Port=\"1\"/>"));
    // The worker reports the configuration it read and the camera's thread its failed connection,
    // each before it ends: held there, the start is still under way when checked.
    messages.Hold();
    std::thread cycle([&] { manager.RequestStartPlugins(); });
    cycle.join();
    EXPECT_TRUE(manager.IsCameraStarting());
    messages.Release();
    ASSERT_TRUE(WaitFor([&] { return messages.Contains("IFM O2D Client: Could not connect to camera"); }));
    ASSERT_TRUE(WaitFor([&] { return !manager.IsCameraStarting(); }));
    EXPECT_EQ(Thrown(manager, "pluginsmartcameraifmo2d", pose, abc, &modelClass),
              "PluginManager - Camera not connected!");
}

TEST_F(PluginCamera, AQueryWhileTheStartIsPendingWaitsInsteadOfFailing)
{
    FakeSensor sensor;
    WriteConfig(ConfigFile(Connection(sensor.Port())));
    manager.RequestStartPlugins();
    // Either still starting or connected: never the not-connected error.
    EXPECT_EQ(Query(), 0);
    EXPECT_EQ(modelClass, -1);
    ASSERT_TRUE(sensor.Accept());
    ASSERT_TRUE(sensor.Send("0000startPASS#0.9#1#2#320#240#0#0stop"));
    ASSERT_TRUE(WaitFor([&] { return Query() == 1; }));
    EXPECT_EQ(modelClass, 2);
}

struct LidarCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> devices;  // entry name, modalias text ("" none)
    int result;
    const char* line;
};

class LidarSearch : public PluginCell, public ::testing::WithParamInterface<LidarCase> {};

TEST_P(LidarSearch, FindsTheScannerOnlyOnAnACMPortWithItsModalias)
{
    for (const auto& device : GetParam().devices) {
        root.Write("sys/class/tty/" + device.first + "/device/modalias", device.second);
    }
    root.Write("sys/class/tty/.keep", "");
    EXPECT_EQ(manager.lidar.StartAutodetectSerial(), GetParam().result);
    EXPECT_TRUE(log.Contains("Lidar: Detecting device"));
    EXPECT_TRUE(log.Contains(GetParam().line)) << GetParam().line;
    EXPECT_FALSE(manager.lidar.IsConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Trees, LidarSearch,
    ::testing::Values(LidarCase{"NoDevices", {}, 101, "Lidar: Could not find device"},
                      LidarCase{"OtherVendor", {{"ttyACM0", "usb:v2341p0043d0001\n"}}, 101,
                                "Lidar: Could not find device"},
                      LidarCase{"NotAnACMPort", {{"ttyUSB0", "usb:v15D1p0000d0001\n"}}, 101,
                                "Lidar: Could not find device"},
                      LidarCase{"Scanner",
                                {{"ttyACM0", "usb:v2341p0043\n"}, {"ttyACM3", "x usb:v15D1p0000d0100dc02\n"}},
                                -1,
                                "Lidar: Found device on port /dev/ttyACM3, connecting"}),
    [](const ::testing::TestParamInfo<LidarCase>& info) { return std::string(info.param.name); });

TEST_F(PluginCamera, EveryStartLooksForTheLidarAgain)
{
    WriteConfig(ConfigFile("<Cam0Connection IP=\"\" Port=\"1\"/>"));
    EXPECT_EQ(manager.StartPlugins(), 101);
    ASSERT_TRUE(WaitFor([&] { return !manager.IsCameraStarting(); }));
    root.Write("sys/class/tty/ttyACM0/device/modalias", "usb:v15D1p0000\n");
    EXPECT_EQ(manager.StartPlugins(), -1);
    EXPECT_TRUE(log.Contains("Lidar: not supported by Velnor"));
}

} // namespace
