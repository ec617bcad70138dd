// The camera registry from project sections: simulated cameras and their targets, refused
// elements, replacement by name in any letter case, the write-back, and the result, picture,
// configuration and console lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "foundation/Base64.h"
#include "support/LogCapture.h"
#include "support/TestClock.h"
#include "support/WaitFor.h"
#include "tests/vision/CameraKit.h"
#include "tests/vision/PictureKit.h"
#include "vision/Bitmap8BppIndexed.h"
#include "vision/CameraManager.h"
#include "vision/CameraSimulated.h"
#include "vision/ImageRGB24.h"

namespace {

using namespace std::chrono_literals;
using CameraKit::ReadCameras;
using CameraKit::TestCamera;

// Three of these elements become cameras: Belt, Empty and Wrap. The type is compared with its
// letter case, so "sim" is unknown. The elements without a type or a name are refused with an
// error line, and the element called Camera is passed over without one.
const char* const cameraSection = R"(<Cameras>
  <HwCamera Type="Sim" Name="Belt" X="120.5" Y="-80" Z="40" A="10" B="-20" C="270"/>
  <HwCamera Type="Sim" Name="Empty"/>
  <HwCamera Type="sim" Name="Lower"/>
  <HwCamera Name="NoType"/>
  <HwCamera Type="Sim"/>
  <HwCamera Type="Sim" Name="Wrap" X="abc" Y="inf" C="-540"/>
  <Camera Type="Sim" Name="NotAnHwCamera"/>
</Cameras>)";

// The log and the clock are declared before the manager and so are destroyed after it. The manager
// was given the clock's address and needs it for as long as it lives.
class Manager : public ::testing::Test {
protected:
    Manager() { manager.SetClock(&clock); }
    struct Target {
        DataTypes::Vector3 position;
        DataTypes::Vector3 orientation;
        int modelClass = -1;
        bool valid = false;
    };
    // A missing camera fails the test but does not stop it. The caller then gets the defaults,
    // class -1 and not valid, and no null pointer is followed.
    Target TargetOf(const std::string& name)
    {
        Target t;
        std::shared_ptr<Camera::CameraInterface> camera = manager.Get(name);
        EXPECT_TRUE(camera) << name;
        if (camera) {
            t.valid = camera->GetTargetPos(t.position, t.orientation, t.modelClass);
        }
        return t;
    }

    TestSupport::LogCapture log;
    TestSupport::TestClock clock;
    Camera::CameraManager manager;
};

TEST_F(Manager, ReadsTheSimulatedCamerasOfTheProjectSectionAndRefusesTheRest)
{
    ReadCameras(manager, cameraSection);
    EXPECT_EQ(manager.Count(), 3);
    // The whole list is compared, so it also shows what is not an error: Wrap's unreadable numbers
    // are logged, as checked further down, yet they add no error text and do not keep the camera
    // out.
    EXPECT_EQ(log.ErrorTexts(), (std::vector<std::string>{
                                    "Camera manager: Could not read camera 'Lower': unknown type 'sim'",
                                    "Camera manager: Could not read camera, invalid tag",
                                    "Camera manager: Could not read camera, invalid tag",
                                }));
    // The log line shows C as it was configured, 270, while the target read below gives -90.
    EXPECT_TRUE(log.Contains("Camera Simulated 'Belt': Configuration loaded: Pos=120.5, -80.0, 40.0 "
                             "Ori=10.0, -20.0, 270.0"));
    EXPECT_TRUE(log.Contains("Adding camera Belt"));
    EXPECT_TRUE(log.Contains("Camera Belt added"));

    // Angles come back within -180..180; the stored values stay.
    Target belt = TargetOf("BELT");
    EXPECT_TRUE(belt.valid);
    EXPECT_FLOAT_EQ(belt.position.x, 120.5f);
    EXPECT_FLOAT_EQ(belt.position.y, -80.0f);
    EXPECT_FLOAT_EQ(belt.position.z, 40.0f);
    EXPECT_FLOAT_EQ(belt.orientation.x, 10.0f);
    EXPECT_FLOAT_EQ(belt.orientation.y, -20.0f);
    // 270 lies above 180, so one full turn is taken off: 270 - 360 = -90.
    EXPECT_FLOAT_EQ(belt.orientation.z, -90.0f);
    EXPECT_EQ(belt.modelClass, 1);

    Target empty = TargetOf("empty");
    EXPECT_TRUE(empty.valid);
    EXPECT_EQ(empty.position.x, 0.0f);
    EXPECT_EQ(empty.orientation.z, 0.0f);
    EXPECT_EQ(empty.modelClass, 1);

    // Texts that are no finite number keep the value; -540 comes back as -180.
    Target wrap = TargetOf("Wrap");
    EXPECT_EQ(wrap.position.x, 0.0f);
    EXPECT_EQ(wrap.position.y, 0.0f);
    // -540 + 360 = -180, which is already within the range and is not turned into +180.
    EXPECT_FLOAT_EQ(wrap.orientation.z, -180.0f);
    EXPECT_TRUE(log.ContainsPart("Camera Simulated 'Wrap': attribute 'Y' is not a finite number"));

    // Get ignores letter case, so "lower" would have found the camera named Lower had it been
    // added.
    EXPECT_FALSE(manager.Get("lower"));
    EXPECT_FALSE(manager.Get("NotAnHwCamera"));
}

TEST_F(Manager, AReadReplacesEveryCameraAndANameInAnyCaseReplacesItsNamesake)
{
    ReadCameras(manager, cameraSection);
    ReadCameras(manager, R"(<Cameras><HwCamera Type="Sim" Name="CAM" X="1"/>
                                      <HwCamera Type="Sim" Name="cam" X="2"/></Cameras>)");
    // The second read first drops Belt, Empty and Wrap. It then adds CAM, which cam replaces, so
    // one camera is left of the five accepted in the two reads.
    EXPECT_EQ(manager.Count(), 1);
    EXPECT_FALSE(manager.Get("Belt"));
    EXPECT_FLOAT_EQ(TargetOf("cAm").position.x, 2.0f);
    // The replacement brings its own spelling along: looking up CAM returns the camera that calls
    // itself cam.
    EXPECT_EQ(manager.Get("CAM")->name, "cam");
    EXPECT_TRUE(log.Contains("Clearing cameras"));
    EXPECT_TRUE(log.Contains("Cameras cleared"));
}

TEST_F(Manager, AnEmptyRegistryGivesNoLinesAndAnEmptySection)
{
    ReadCameras(manager, "<Cameras/>");
    EXPECT_TRUE(manager.GetKVTResultStrings().empty());
    EXPECT_TRUE(manager.GetKVTImageStrings().empty());
    EXPECT_TRUE(manager.GetKVTConfigStrings().empty());
    EXPECT_EQ(manager.GetCLIStateString(), "");
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* cameras = manager.Write(&document);
    ASSERT_NE(cameras, nullptr);
    EXPECT_STREQ(cameras->Name(), "Cameras");
    EXPECT_EQ(cameras->FirstChild(), nullptr);
    // The element was created by the document but has no place in its tree until it is inserted
    // here.
    document.InsertEndChild(cameras);
}

TEST_F(Manager, ResultLinesComeOnANewResultAndOtherwiseEveryFiveSeconds)
{
    ReadCameras(manager, cameraSection);
    const std::vector<std::string> all = {
        "CAMINFO CameraResult Sim Belt CONNECTED 120.5 -80 40 10 -20 -90 1",
        "CAMINFO CameraResult Sim Empty CONNECTED 0 0 0 0 0 0 1",
        "CAMINFO CameraResult Sim Wrap CONNECTED 0 0 0 0 0 -180 1",
    };
    EXPECT_EQ(manager.GetKVTResultStrings(), all);
    // No time has passed and no camera has a new result, so nothing is due.
    EXPECT_TRUE(manager.GetKVTResultStrings().empty());
    // At exactly 5 s the lines are not yet repeated. The interval has to be exceeded, which the
    // further second does.
    clock.Advance(5s);
    EXPECT_TRUE(manager.GetKVTResultStrings().empty());
    clock.Advance(1s);
    EXPECT_EQ(manager.GetKVTResultStrings(), all);

    // A new result is sent at once, without waiting for the refresh; an invalid one as zeros and -1.
    auto smart = std::make_shared<TestCamera>("IFMO2D", "Smart");
    smart->valid = false;
    manager.Add(smart);
    // Smart's line comes alone, since the three simulated cameras sent theirs at this same clock
    // time. Its status is CONNECTED although its target is invalid, because the two are
    // independent.
    EXPECT_EQ(manager.GetKVTResultStrings(),
              (std::vector<std::string>{"CAMINFO CameraResult IFMO2D Smart CONNECTED 0 0 0 0 0 0 -1"}));
    smart->valid = true;
    // The clock stands still here, so turning the target valid would not by itself produce a line
    // before the next refresh. The flag makes it due now, and collecting the lines clears the flag
    // again, as the last check shows.
    smart->newResult.store(true);
    EXPECT_EQ(manager.GetKVTResultStrings(),
              (std::vector<std::string>{"CAMINFO CameraResult IFMO2D Smart CONNECTED 10 20 30 0 0 45 7"}));
    EXPECT_FALSE(smart->newResult.load());
}

struct NumberCase {
    float value;
    const char* text;
};

// GoogleTest finds this function by its name and argument type and uses it to show the parameter
// in its messages, in place of a dump of the raw bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }

class ResultNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ResultNumber, HasSixSignificantDigitsAndAnExponentOnlyWhenFarFromOne)
{
    // Six digits are kept: 123456 fits and stays whole, while 1234567 has seven and becomes
    // 1.23457e+06. On the small side 0.0001 is still written out and 0.00001 becomes 1e-05.
    // Negative zero loses its sign.
    EXPECT_EQ(Camera::CameraManager::FormatNumber(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Texts, ResultNumber,
                         ::testing::Values(NumberCase{0.0f, "0"}, NumberCase{-0.0f, "0"}, NumberCase{1.5f, "1.5"},
                                           NumberCase{100.0f, "100"}, NumberCase{-123.456f, "-123.456"},
                                           NumberCase{123456.0f, "123456"}, NumberCase{1234567.0f, "1.23457e+06"},
                                           NumberCase{0.0001f, "0.0001"}, NumberCase{0.00001f, "1e-05"},
                                           NumberCase{1.0f / 3.0f, "0.333333"}));

TEST_F(Manager, WritesItsSectionSoThatTheNextStartReadsTheSameCameras)
{
    ReadCameras(manager, cameraSection);
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* project = document.NewElement("ProjectFile");
    document.InsertEndChild(project);
    project->InsertEndChild(manager.Write(&document));
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    const std::string written = printer.CStr();
    // C is written as the configured 270 and not as the -90 that a target reports, so reading and
    // writing the section repeatedly does not alter the project.
    EXPECT_NE(written.find("<HwCamera Type=\"Sim\" Name=\"Belt\" X=\"120.5\" Y=\"-80\" Z=\"40\" A=\"10\" B=\"-20\" "
                           "C=\"270\"/>"),
              std::string::npos)
        << written;

    Camera::CameraManager again;
    again.SetClock(&clock);
    tinyxml2::XMLDocument reread;
    ASSERT_EQ(reread.Parse(written.c_str()), tinyxml2::XML_SUCCESS);
    again.Read(reread.RootElement()->FirstChildElement("Cameras"));
    // Neither manager has given result lines before, so both return their full set and the
    // comparison covers all three cameras. An earlier call on one of them would have left its list
    // empty at this clock time.
    EXPECT_EQ(again.GetKVTResultStrings(), manager.GetKVTResultStrings());
    EXPECT_EQ(again.GetKVTConfigStrings(), manager.GetKVTConfigStrings());
}

TEST_F(Manager, ConfigurationAndConsoleTextsFollowTheRegistryOrder)
{
    ReadCameras(manager, R"(<Cameras><HwCamera Type="Sim" Name="b" X="1" Y="2" Z="3" C="190"/>
                                      <HwCamera Type="Sim" Name="A"/></Cameras>)");
    // The cameras come sorted by name, A before b, although b was read first. The 2 on both lines
    // is the number of cameras, not a position.
    EXPECT_EQ(manager.GetKVTConfigStrings(),
              (std::vector<std::string>{"CONFIG Camera 2 Sim A", "CONFIG Camera 2 Sim b"}));
    // The cameras' texts follow one another with no line break between them. The angle of b shows
    // the wrap again: 190 - 360 = -170.
    EXPECT_EQ(manager.GetCLIStateString(), "   Cam: CONNECTED Pos 0.0, 0.0, 0.0, Ori 0.0, 0.0, 0.0 Mod 1"
                                           "   Cam: CONNECTED Pos 1.0, 2.0, 3.0, Ori 0.0, 0.0, -170.0 Mod 1");
}

// A BMP picture of the given size from the test kit.
std::shared_ptr<const Imaging::Image> GrayPicture(std::uint32_t width)
{
    PictureKit::Bmp bmp;
    bmp.width = width;
    const PictureKit::Bytes file = bmp.File();
    return std::make_shared<Imaging::Bitmap8BppIndexed>(file.data(), file.size());
}

// A picture whose encoding fails (the JPEG library refuses its width).
std::shared_ptr<const Imaging::Image> FailingPicture()
{
    // One row of 70000 pixels at 3 bytes each. The data length fits the size, so the picture can
    // be constructed and the failure comes when it is encoded: libjpeg accepts at most 65500
    // pixels a side.
    static const PictureKit::Bytes frame(3 * 70000, 0);
    return std::make_shared<Imaging::ImageRGB24>(frame.data(), frame.size(), 70000, 1);
}

// The Base64 text of a picture line, decoded.
PictureKit::Bytes PictureOf(const std::string& line, const std::string& name)
{
    const std::string head = "CAMINFO CameraImage " + name + " ";
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    // The line has to be plain text to its end, with no zero byte carried over from an encoding
    // buffer.
    EXPECT_EQ(line.find('\0'), std::string::npos);
    return Base64::Decode(line.substr(head.size()));
}

TEST_F(Manager, PictureLinesCarryTheNewestEncodedPictureAtMostOncePerSecond)
{
    auto camera = std::make_shared<TestCamera>("USB", "Pic");
    manager.Add(camera);
    EXPECT_TRUE(manager.GetKVTImageStrings().empty());  // nothing encoded yet

    const auto first = GrayPicture(3);
    camera->SetImage(first);
    // The test encodes on its own thread instead of starting the encoding thread, so the text is
    // ready when the call returns and no waiting is needed.
    camera->CheckEncodeKVTImage();
    std::vector<std::string> lines = manager.GetKVTImageStrings();
    ASSERT_EQ(lines.size(), 1u);
    PictureKit::Bytes bytes = PictureOf(lines[0], "Pic");
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], 0x11);
    // The first byte stands before the compressed data and is skipped for inflating. The inflated
    // size tells which picture was sent: width 3 gives 12 + 3 * 2 = 18 bytes, and width 5 further
    // down gives 22.
    EXPECT_EQ(PictureKit::Inflate(bytes.data() + 1, bytes.size() - 1).size(), 12u + 3 * 2);

    // Within the second a ready picture waits; the same picture given again is nothing new.
    camera->SetImage(GrayPicture(5));
    camera->CheckEncodeKVTImage();
    // The clock has not moved since the first line was sent, so the picture of width 5 is held
    // back. It is not lost: it comes out once 1001 ms have passed.
    EXPECT_TRUE(manager.GetKVTImageStrings().empty());
    clock.AdvanceMs(1001);
    lines = manager.GetKVTImageStrings();
    ASSERT_EQ(lines.size(), 1u);
    bytes = PictureOf(lines[0], "Pic");
    EXPECT_EQ(PictureKit::Inflate(bytes.data() + 1, bytes.size() - 1).size(), 12u + 5 * 2);
    // This hands back the very object the camera already holds. With the second over as well, the
    // empty answer below can only mean that no new picture was seen.
    camera->SetImage(camera->GetImage());
    camera->CheckEncodeKVTImage();
    clock.AdvanceMs(1001);
    EXPECT_TRUE(manager.GetKVTImageStrings().empty());

    // A picture that cannot be encoded leaves the older text current.
    camera->SetImage(FailingPicture());
    camera->CheckEncodeKVTImage();
    // The second since the last line is already over, so a line is due. The failed encoding still
    // leads to one, and it carries the 22-byte picture of width 5 again.
    lines = manager.GetKVTImageStrings();
    ASSERT_EQ(lines.size(), 1u);
    // The words "CAMINFO CameraImage " take 20 characters, and the name with its space takes 4.
    EXPECT_EQ(lines[0].substr(0, 20 + 4), "CAMINFO CameraImage Pic ");
    bytes = PictureOf(lines[0], "Pic");
    EXPECT_EQ(PictureKit::Inflate(bytes.data() + 1, bytes.size() - 1).size(), 12u + 5 * 2);

    // A camera that never encoded a picture says so.
    auto blind = std::make_shared<TestCamera>("USB", "Blind");
    manager.Add(blind);
    blind->SetImage(FailingPicture());
    blind->CheckEncodeKVTImage();
    clock.AdvanceMs(1001);
    lines = manager.GetKVTImageStrings();
    // Pic has nothing new since its last line and stays silent, so the list holds Blind's line
    // alone.
    EXPECT_EQ(lines, (std::vector<std::string>{"CAMINFO CameraImage Blind NOIMAGE"}));
}

TEST_F(Manager, TheEncodingThreadEncodesEachNewPicture)
{
    auto camera = std::make_shared<TestCamera>("IFMO2D", "Enc");
    camera->StartEncoding();
    camera->SetImage(GrayPicture(4));
    // The encoding thread raises this flag when the text is ready. Asking for the encoded text
    // before that could find nothing, so the test waits first.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return camera->imageReady.load(); }));
    std::ostringstream text;
    EXPECT_GT(camera->GetEncodedImage(text), 0);
    EXPECT_EQ(Base64::Decode(text.str())[0], 0x11);
    // Destroyed with the thread running: the destructor ends it.
    camera.reset();
}

TEST_F(Manager, AReplacedOrRemovedCameraIsStoppedOutsideTheRegistryAndNeverDestroyedOnItsOwnThread)
{
    auto oldEnding = std::make_shared<CameraKit::Ending>();
    // The test keeps no pointer to this camera, so the registry's release destroys it. The shared
    // record is what remains to be looked at.
    manager.Add(std::make_shared<TestCamera>("USB", "Cam", oldEnding));
    // Add returns only once the namesake's thread has ended and it is gone.
    auto newer = std::make_shared<TestCamera>("USB", "CAM");
    // The names differ in letter case alone, so this Add replaces the first camera.
    manager.Add(newer);
    EXPECT_TRUE(oldEnding->stopped.load());
    EXPECT_TRUE(oldEnding->threadEnded.load());
    EXPECT_TRUE(oldEnding->destroyed.load());
    EXPECT_FALSE(oldEnding->destroyedOnOwnThread.load());
    // False means that Stop had already joined the thread before the destructor ran, so the
    // destructor did not have to end it.
    EXPECT_FALSE(oldEnding->threadRanAtDestruction.load());
    EXPECT_EQ(manager.Count(), 1);

    // A holder of Get keeps the removed camera alive, but stopped.
    std::shared_ptr<Camera::CameraInterface> held = manager.Get("cam");
    // Copied while the camera is still reachable through newer, because the record is read after
    // the last pointer to the camera is gone.
    std::shared_ptr<CameraKit::Ending> ending = newer->ending;
    // From here the registry and the held pointer are the camera's owners, so after Remove its
    // life depends on held alone.
    newer.reset();
    log.Clear();
    manager.Remove("Cam");
    // The lines show the name as the caller wrote it, Cam, although the camera's own name is CAM.
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Removing camera Cam", "Camera Cam removed"}));
    EXPECT_TRUE(ending->threadEnded.load());
    // Remove stops the camera at once, but the object lives until held lets go of it two lines
    // below.
    EXPECT_FALSE(ending->destroyed.load());
    held.reset();
    EXPECT_TRUE(ending->destroyed.load());
    EXPECT_FALSE(ending->threadRanAtDestruction.load());
    log.Clear();
    manager.Remove("nobody");
    // Removing an unknown name changes nothing and is not logged.
    EXPECT_TRUE(log.Texts().empty());

    auto last = std::make_shared<CameraKit::Ending>();
    manager.Add(std::make_shared<TestCamera>("USB", "Last", last));
    manager.Clear();
    EXPECT_TRUE(last->threadEnded.load());
    EXPECT_TRUE(last->destroyed.load());
    EXPECT_EQ(manager.Count(), 0);
}

// Readers on other threads (text clients, the camera statement) while cameras come and go.
TEST_F(Manager, CamerasComeAndGoWhileOtherThreadsReadThem)
{
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            // The pointer in the condition owns the camera for the length of the block, so the
            // object stays valid even if the main thread removes it from the registry meanwhile.
            if (std::shared_ptr<Camera::CameraInterface> camera = manager.Get("cam")) {
                DataTypes::Vector3 p, o;
                int c = -1;
                camera->GetTargetPos(p, o, c);
            }
            manager.GetKVTResultStrings();
            manager.GetKVTImageStrings();
            manager.GetCLIStateString();
        }
    });
    for (int i = 0; i < 50; ++i) {
        // The spelling alternates, so an Add that follows another without a Remove between them
        // has to find its namesake regardless of letter case.
        auto camera = std::make_shared<TestCamera>("USB", i % 2 == 0 ? "cam" : "CAM");
        camera->newResult.store(true);
        manager.Add(camera);
        camera->SetImage(GrayPicture(3));
        camera->CheckEncodeKVTImage();
        // At 0, 5, 10 and so on the camera is removed, and the next Add meets an empty registry.
        // The other rounds replace the camera of the round before, so both paths run beside the
        // reader.
        if (i % 5 == 0) {
            manager.Remove("cam");
        }
    }
    done.store(true);
    // The reader uses the manager and the local flag, so it has to end before either goes away.
    // Destroying a thread that was not joined would end the program.
    reader.join();
    manager.Clear();
    EXPECT_EQ(manager.Count(), 0);
}

} // namespace
