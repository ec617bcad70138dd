// The two smart-camera kinds against a fake sensor on loopback: configured from the project's
// camera section, they connect, read frames sent whole and in pieces (a full-size picture among
// them), report targets and pictures, and connect again when the sensor goes away.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "support/LogCapture.h"
#include "support/WaitFor.h"
#include "tests/vision/CameraKit.h"
#include "tests/vision/SmartCameraKit.h"
#include "vision/CameraBinPicking.h"
#include "vision/CameraIFMO2D.h"
#include "vision/CameraManager.h"
#include "vision/SmartCamera.h"

namespace {

using SmartCameraKit::FakeSensor;
using SmartCameraKit::Frame;
using SmartCameraKit::Pass;
using SmartCameraKit::RefusingPort;
using TestSupport::WaitFor;

struct Target {
    bool valid = false;
    DataTypes::Vector3 position;
    DataTypes::Vector3 orientation;
    int modelClass = -2;
};

Target TargetOf(const Camera::CameraInterface& camera)
{
    Target t;
    t.valid = camera.GetTargetPos(t.position, t.orientation, t.modelClass);
    return t;
}

bool Near(const DataTypes::Vector3& a, const DataTypes::Vector3& b)
{
    return std::fabs(a.x - b.x) < 1e-3f && std::fabs(a.y - b.y) < 1e-3f && std::fabs(a.z - b.z) < 1e-3f;
}

// A camera of one kind, looking straight down from (100, 50, 300) with the picture's x along the
// robot's x: pixel (x, y) lies at (100 + 0.5 (x - 320), 50 - 0.5 (y - 240), 300 - 250).
class SmartCameraCell {
public:
    // port 0: the fake sensor's.
    SmartCameraCell(const std::string& type, bool pictures, int port = 0)
    {
        CameraKit::ReadCameras(manager, "<Cameras><HwCamera Type=\"" + type +
                                            "\" Name=\"Eye\" Active=\"True\" ImageEnabled=\"" +
                                            (pictures ? "True" : "False") + "\" IP=\"127.0.0.1\" Port=\"" +
                                            std::to_string(port != 0 ? port : sensor.Port()) +
                                            "\" ScaleX=\"0.5\" ScaleY=\"0.5\" OriginX=\"100\" OriginY=\"50\" "
                                            "OriginZ=\"300\" LookX=\"0\" LookY=\"0\" LookZ=\"-1\" UpX=\"1\" UpY=\"0\" "
                                            "UpZ=\"0\" ZDistance=\"250\"/></Cameras>");
        camera = std::dynamic_pointer_cast<Camera::SmartCamera>(manager.Get("eye"));
        polled = type == Camera::CameraBinPicking::TYPE_ID;
    }
    ~SmartCameraCell() { manager.Clear(); }

    // The sensor's answer: at once for the pushing kind, to the next request for the polled one.
    bool Serve(const std::string& frame, const std::vector<std::size_t>& pieces = {})
    {
        if (polled && !sensor.ReadUntil("REQUEST")) {
            return false;
        }
        return sensor.Send(frame, pieces);
    }

    TestSupport::LogCapture log;
    FakeSensor sensor;
    Camera::CameraManager manager;
    std::shared_ptr<Camera::SmartCamera> camera;
    bool polled = false;
};

struct Kind {
    const char* type;
    // Where the frame's pixel (400, 280) lands: the pushing kind transforms it; the polled kind
    // reports its targets at the origin.
    DataTypes::Vector3 position;
};

class SmartCameraKind : public ::testing::TestWithParam<Kind> {};

TEST_P(SmartCameraKind, ReportsTheTargetsOfFramesSentWholeAndInPieces)
{
    {
        // The kernel completes a connection to a listening sensor before it accepts, so only a
        // sensor that refuses keeps the camera unconnected for sure.
        RefusingPort refusing;
        SmartCameraCell away(GetParam().type, false, refusing.Port());
        ASSERT_TRUE(away.camera);
        EXPECT_EQ(away.camera->GetStatus(), Camera::StatusNotConnected);
        EXPECT_FALSE(away.camera->IsConnected());
    }
    SmartCameraCell cell(GetParam().type, false);
    ASSERT_TRUE(cell.camera);
    ASSERT_TRUE(cell.sensor.Accept());
    ASSERT_TRUE(WaitFor([&] { return cell.camera->IsConnected(); }));
    // Connected without a result: zeros and class -1.
    Target none = TargetOf(*cell.camera);
    EXPECT_FALSE(none.valid);
    EXPECT_EQ(none.modelClass, -1);

    ASSERT_TRUE(cell.Serve(Frame(Pass(0.9, 1, 3, 400, 280, 45.5, 0.1)), {11, 7, 1, 3}));
    ASSERT_TRUE(WaitFor([&] { return TargetOf(*cell.camera).valid; }));
    Target t = TargetOf(*cell.camera);
    EXPECT_TRUE(Near(t.position, GetParam().position)) << t.position.ToString();
    EXPECT_FLOAT_EQ(t.orientation.x, 45.5f);
    EXPECT_EQ(t.orientation.y, 0.0f);
    EXPECT_EQ(t.orientation.z, 0.0f);
    EXPECT_EQ(t.modelClass, 3);
    EXPECT_EQ(cell.camera->GetStatus(), Camera::StatusConnected);

    // The result line of the text server carries it.
    std::vector<std::string> lines = cell.manager.GetKVTResultStrings();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("CAMINFO CameraResult " + std::string(GetParam().type) + " Eye CONNECTED ", 0), 0u)
        << lines[0];

    // A FAIL takes the target away.
    ASSERT_TRUE(cell.Serve(Frame("0000startFAIL")));
    ASSERT_TRUE(WaitFor([&] { return !TargetOf(*cell.camera).valid; }));
    EXPECT_EQ(TargetOf(*cell.camera).modelClass, -1);
}

TEST_P(SmartCameraKind, TakesAFullSizePictureAndConnectsAgainWhenTheSensorGoes)
{
    SmartCameraCell cell(GetParam().type, true);
    ASSERT_TRUE(cell.sensor.Accept());
    const std::string picture = SmartCameraKit::FullSizePicture();
    ASSERT_TRUE(cell.Serve(Frame(Pass(0.9, 1, 5, 400, 280, 10, 0.1), picture), {8192, 8192, 100, 3}));
    ASSERT_TRUE(WaitFor([&] { return cell.camera->GetImage() != nullptr; }));
    EXPECT_EQ(cell.camera->GetImage()->GetWidth(), 640u);
    EXPECT_EQ(cell.camera->GetImage()->GetHeight(), 480u);
    EXPECT_EQ(TargetOf(*cell.camera).modelClass, 5);

    if (cell.polled) {
        // The polled kind keeps its pictures for the cloud only: no picture line.
        EXPECT_TRUE(cell.manager.GetKVTImageStrings().empty());
    } else {
        std::vector<std::string> lines;
        ASSERT_TRUE(WaitFor([&] {
            lines = cell.manager.GetKVTImageStrings();
            return !lines.empty();
        }));
        const std::string head = "CAMINFO CameraImage Eye ";
        ASSERT_EQ(lines[0].rfind(head, 0), 0u);
        EXPECT_GT(lines[0].size(), head.size() + 1000) << "the encoded picture";
    }

    // The sensor goes away: the camera connects again at once; the result survives, the picture does not.
    cell.sensor.Drop();
    ASSERT_TRUE(cell.sensor.Accept());
    ASSERT_TRUE(WaitFor([&] { return cell.camera->IsConnected(); }));
    EXPECT_EQ(cell.camera->GetImage(), nullptr);
    EXPECT_EQ(TargetOf(*cell.camera).modelClass, 5);
    EXPECT_TRUE(cell.log.ContainsPart("' connection closed by the camera"));

    // A picture whose length runs beyond its frame is refused, the result kept.
    ASSERT_TRUE(cell.Serve(Pass(0.9, 1, 6, 400, 280, 10, 0.1) + "#BMP#400000#" + picture + "stop"));
    const std::string refused =
        std::string(cell.polled ? "Camera BinPicking '" : "Camera IFM O2D '") + "Eye': parsing image failed";
    ASSERT_TRUE(WaitFor([&] { return cell.log.Contains(refused); }));
    EXPECT_EQ(TargetOf(*cell.camera).modelClass, 6);
    EXPECT_EQ(cell.camera->GetImage(), nullptr);

    cell.manager.Remove("EYE");
    EXPECT_FALSE(cell.camera->IsRunning());
    EXPECT_TRUE(cell.sensor.WaitPeerClosed());
}

INSTANTIATE_TEST_SUITE_P(Kinds, SmartCameraKind,
                         ::testing::Values(Kind{"IFMO2D", DataTypes::Vector3(140, 30, 50)},
                                           // A valid target at the exact origin is still a target.
                                           Kind{"SolutionBinPicking", DataTypes::Vector3(0, 0, 0)}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.type); });

TEST(SmartCameraGuard, AFrameFillingTheBufferIsLoggedAndThePushingCameraConnectsAgain)
{
    SmartCameraCell cell("IFMO2D", false);
    ASSERT_TRUE(cell.sensor.Accept());
    const std::string endless =
        "0000startPASS#" + std::string(Camera::SmartCameraFrameAssembler::bufferSize - 14, 'x');
    ASSERT_TRUE(cell.sensor.Send(endless));
    // The error ends the connection inside the thread's guard, never the process.
    ASSERT_TRUE(cell.sensor.WaitPeerClosed());
    EXPECT_TRUE(cell.log.Contains("Camera IFM O2D 'Eye' exception: CameraItf: Received message is bigger than "
                                  "buffer (2)"));
    ASSERT_TRUE(cell.sensor.Accept());
    ASSERT_TRUE(cell.Serve(Frame(Pass(0.9, 1, 3, 320, 240, 0, 0))));
    ASSERT_TRUE(WaitFor([&] { return TargetOf(*cell.camera).valid; }));
}

struct PushedCase {
    const char* name;
    std::string frame;
    bool valid;
    DataTypes::Vector3 position;
    float angle;
    int modelClass;
};

class PushedFrames : public ::testing::TestWithParam<PushedCase> {};

TEST_P(PushedFrames, GiveTheTargetInRobotCoordinates)
{
    SmartCameraCell cell("IFMO2D", false);
    ASSERT_TRUE(cell.sensor.Accept());
    // A first target, so that every case shows a change.
    ASSERT_TRUE(cell.Serve(Frame(Pass(0, 0, 99, 0, 0, 0, 0))));
    ASSERT_TRUE(WaitFor([&] { return TargetOf(*cell.camera).modelClass == 99; }));
    cell.camera->newResult.store(false);

    ASSERT_TRUE(cell.Serve(Frame(GetParam().frame)));
    ASSERT_TRUE(WaitFor([&] { return cell.camera->newResult.load(); }));
    const Target t = TargetOf(*cell.camera);
    EXPECT_EQ(t.valid, GetParam().valid);
    EXPECT_TRUE(Near(t.position, GetParam().position)) << t.position.ToString();
    EXPECT_FLOAT_EQ(t.orientation.x, GetParam().angle);
    EXPECT_EQ(t.modelClass, GetParam().modelClass);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PushedFrames,
    ::testing::Values(
        // The picture centre lies ZDistance along the viewing direction from the camera.
        PushedCase{"Centre", Pass(1, 1, 2, 320, 240, 0, 0), true, DataTypes::Vector3(100, 50, 50), 0, 2},
        PushedCase{"Above180", Pass(1, 1, 2, 320, 240, 190, 0), true, DataTypes::Vector3(100, 50, 50), -170, 2},
        PushedCase{"BelowMinus180", Pass(1, 1, 2, 320, 240, -190, 0), true, DataTypes::Vector3(100, 50, 50), 170, 2},
        PushedCase{"OneStepOnly", Pass(1, 1, 2, 320, 240, 540, 0), true, DataTypes::Vector3(100, 50, 50), 180, 2},
        PushedCase{"Corner", Pass(1, 1, 7, 0, 0, 0, 0), true, DataTypes::Vector3(-60, 170, 50), 0, 7},
        PushedCase{"Fail", "0000startFAIL", false, DataTypes::Vector3(), 0, -1},
        PushedCase{"Unreadable", "0000startPASS#1#1#2#x#240#0#0", false, DataTypes::Vector3(), 0, -1},
        PushedCase{"NeitherPassNorFail", "0000startHELLO", false, DataTypes::Vector3(), 0, -1}),
    [](const ::testing::TestParamInfo<PushedCase>& info) { return std::string(info.param.name); });

TEST(SmartCameraConfiguration, IsWrittenAndReadBackAndShownInItsConfigurationLine)
{
    Camera::CameraManager manager;
    CameraKit::ReadCameras(manager,
                           "<Cameras><HwCamera Type=\"IFMO2D\" Name=\"Eye\" IP=\"sensor.local\" Port=\"50010x\" "
                           "ScaleX=\"0.25\" ZDistance=\"12.5\" UpX=\"1\" LookZ=\"-1\"/>"
                           "<HwCamera Type=\"SolutionBinPicking\" Name=\"Bin\" Active=\"yes\" IP=\"10.0.0.7\" "
                           "Port=\"70000\" OriginX=\"inf\"/></Cameras>");
    const std::vector<std::string> lines = manager.GetKVTConfigStrings();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CONFIG Camera 2 SolutionBinPicking Bin False 10.0.0.7 0 0.000 0.000 0.000 0.000 0.000 "
                        "0.000 0.000 0.000 0.000 0.000 False");
    EXPECT_EQ(lines[1], "CONFIG Camera 2 IFMO2D Eye False sensor.local 50010 0.250 1.000 0.000 0.000 0.000 0.000 "
                        "0.000 -1.000 1.000 0.000 0.000 12.500 False");
    EXPECT_EQ(manager.Get("bin")->GetStatus(), Camera::StatusInactive);

    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* cameras = manager.Write(&document);
    document.InsertEndChild(cameras);
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    Camera::CameraManager again;
    CameraKit::ReadCameras(again, printer.CStr());
    EXPECT_EQ(again.GetKVTConfigStrings(), lines);
    EXPECT_EQ(again.Get("eye")->typeId, "IFMO2D");
    EXPECT_EQ(again.Get("bin")->typeId, "SolutionBinPicking");
}

} // namespace
