// The USB camera against a scripted Video4Linux2 device: the request sequence of a connection,
// each failure path closing the device, the frame interval, the capture thread's handling of
// errors and its reconnection every 11 s, pictures reaching the camera manager, the project
// element, and the missing "/dev/video" device on the real system calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "foundation/Base64.h"
#include "support/LogCapture.h"
#include "support/ShortSleepClock.h"
#include "support/TestClock.h"
#include "support/WaitFor.h"
#include "tests/vision/CameraKit.h"
#include "tests/vision/FakeVideoDevice.h"
#include "tests/vision/PictureKit.h"
#include "vision/CameraManager.h"
#include "vision/CameraUSB.h"
#include "vision/ImageYUV.h"

namespace {

using namespace std::chrono_literals;
using CameraKit::FakeVideoDevice;
using Strings = std::vector<std::string>;

// A YUYV frame of 800 x 600 in one colour.
PictureKit::Bytes Frame(unsigned char y = 120, unsigned char u = 90, unsigned char v = 160)
{
    PictureKit::Bytes f;
    f.reserve(800 * 600 * 2);
    // Four bytes describe two neighbouring pixels, each with its own brightness and both sharing
    // one u and one v. That makes 240000 groups for 480000 pixels, or 960000 bytes in all.
    for (int i = 0; i < 800 * 600 / 2; ++i) {
        f.insert(f.end(), {y, u, y, v});
    }
    return f;
}

// No capture thread runs in these tests. They call Connect, StartCapturing and CaptureFrame
// themselves, so the steps happen in a fixed order. The camera is declared last and therefore
// destroyed first, while the device and the clock it points to still exist.
class USBCamera : public ::testing::Test {
protected:
    USBCamera()
    {
        camera.SetDevice(&device);
        camera.SetClock(&clock);
        camera.active = true;
    }
    Strings Errors() const { return log.ErrorTexts(); }

    TestSupport::LogCapture log;
    TestSupport::TestClock clock;
    FakeVideoDevice device;
    Camera::CameraUSB camera{"Cam", 0};
};

TEST_F(USBCamera, ConnectsWithTheRequestsOfMemoryMappedStreaming)
{
    EXPECT_EQ(camera.GetDevicePath(), "/dev/video0");
    EXPECT_EQ(camera.GetStatus(), Camera::StatusNotConnected);
    camera.Connect(false);
    camera.StartCapturing();
    // Connect reads the format, sets it and reads it back, does the same with the frame interval,
    // and then asks for the buffers and looks up four of them. The four QBUF requests and STREAMON
    // belong to StartCapturing: buffers have to be queued before streaming can fill them.
    EXPECT_EQ(device.Calls(), (Strings{"QUERYCAP", "CROPCAP", "S_CROP", "G_FMT", "S_FMT YUYV", "G_FMT", "G_PARM",
                                       "S_PARM", "G_PARM", "REQBUFS", "QUERYBUF", "QUERYBUF", "QUERYBUF", "QUERYBUF",
                                       "QBUF", "QBUF", "QBUF", "QBUF", "STREAMON"}));
    // The message is evaluated when the check fails, and then the list has at least one entry, so
    // taking the first one is in range.
    EXPECT_TRUE(Errors().empty()) << Errors()[0];
    EXPECT_EQ(camera.GetStatus(), Camera::StatusConnected);
    EXPECT_EQ(camera.ioMethod, Camera::CameraUSB::IoMmap);
    EXPECT_EQ(camera.pixelFormat, Camera::CameraUSB::PixelYUYV);
    EXPECT_EQ(device.maps, 4);
    EXPECT_EQ(device.interval.numerator, 1u);
    EXPECT_EQ(device.interval.denominator, 1u);
    for (const char* line : {
             "Camera USB 'Cam' connecting to '/dev/video0'",
             "Camera USB 'Cam': Driver: \"fakecam\" Card: \"Fake Camera\" Bus: \"usb-1\" Version: \"5.10.2\" "
             "Capabilities: \"05000001\"",
             "Camera USB 'Cam': Supports streaming, using method Memory Map",
             "Camera USB 'Cam' Default format: size= 640x480, pixel format= MJPG, field order= 1, bytes per line= 0",
             "Camera USB 'Cam' Requesting format: size= 800x600, pixel format= YUYV, field order= 1, bytes per line= 0",
             "Camera USB 'Cam': Camera frame interval: 1.00s, limit by Velnor to 1.00s",
             "Camera USB 'Cam': Successfully initialized",
             "Camera USB 'Cam': Starting Capture",
         }) {
        EXPECT_TRUE(log.Contains(line)) << line;
    }

    // The picture is set so that the missing picture after Disconnect proves something. The two
    // Frame calls make two temporary frames of equal size, and both live until the statement ends,
    // so the pointer is valid while the picture is constructed.
    camera.SetImage(std::make_shared<Imaging::ImageYUV>(Frame().data(), Frame().size(), 800, 600));
    camera.Disconnect();
    EXPECT_EQ(device.Calls().back(), "STREAMOFF");
    // The four buffers mapped by Connect are all unmapped again. A mapping left over would remain
    // after the device is closed.
    EXPECT_EQ(device.unmaps, 4);
    EXPECT_EQ(device.closes, 1);
    EXPECT_FALSE(camera.GetImage());
    EXPECT_EQ(camera.GetStatus(), Camera::StatusNotConnected);
    for (const char* line : {"Camera USB 'Cam': Stopping Capture", "Camera USB 'Cam': Uninitializing",
                             "Camera USB 'Cam': Closing device"}) {
        EXPECT_TRUE(log.Contains(line)) << line;
    }
}

TEST_F(USBCamera, AQuietConnectionLogsNeitherDriverNorFormatsNorInterval)
{
    // The argument true makes the connection quiet. It drops the details from the log, while the
    // connecting line, the success line and any errors stay. The capture thread's reconnections
    // show the same difference.
    camera.Connect(true);
    ASSERT_TRUE(camera.IsOpen());
    EXPECT_TRUE(log.Contains("Camera USB 'Cam' connecting to '/dev/video0'"));
    EXPECT_TRUE(log.Contains("Camera USB 'Cam': Successfully initialized"));
    EXPECT_FALSE(log.ContainsPart("Driver: "));
    EXPECT_FALSE(log.ContainsPart("format: "));
    EXPECT_FALSE(log.ContainsPart("frame interval"));
    EXPECT_FALSE(log.ContainsPart("using method"));
}

TEST_F(USBCamera, WithoutStreamingFramesAreReadAndRgbIsTheSecondChoice)
{
    // The device offers reads but no streaming, so there are no buffer requests and no STREAMON in
    // the list below. With cropping off, S_CROP is absent, and with a fixed interval so are S_PARM
    // and the G_PARM that would follow it.
    device.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
    // The camera asks for YUYV first and learns from the G_FMT after it that the device did not
    // take it. It then asks for RGB and checks that in the same way.
    device.formats = {V4L2_PIX_FMT_RGB24};
    device.cropping = false;
    device.intervalSettable = false;
    camera.Connect(false);
    camera.StartCapturing();
    EXPECT_EQ(device.Calls(), (Strings{"QUERYCAP", "CROPCAP", "G_FMT", "S_FMT YUYV", "G_FMT", "S_FMT RGB3", "G_FMT",
                                       "G_PARM"}));
    EXPECT_TRUE(log.Contains("Camera USB 'Cam': Supports readwrite, using method read"));
    EXPECT_TRUE(log.Contains("Camera USB 'Cam': Camera frame interval: 0.03s, limit by Velnor to 1.00s"));
    EXPECT_EQ(camera.pixelFormat, Camera::CameraUSB::PixelRGB24);

    // A frame becomes a picture once more than a second has passed since the connection, so the
    // clock is moved 1 ms beyond it.
    clock.AdvanceMs(1001);
    // RGB takes 3 bytes a pixel, so the frame has 800 * 600 * 3 = 1440000 bytes, against 960000
    // for YUYV.
    device.QueueFrame(PictureKit::Bytes(800 * 600 * 3, 77));
    camera.CaptureFrame();
    std::shared_ptr<const Imaging::Image> picture = camera.GetImage();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->GetWidth(), 800u);
    EXPECT_EQ(device.Calls().back(), "read");
}

// One way for a connection to fail. The script changes the fake device before Connect is called,
// and the name also becomes the last part of the test's name, so it has to be unique and made of
// letters and digits.
struct FailureCase {
    const char* name;
    std::function<void(FakeVideoDevice&)> script;
    const char* line;  // the error line
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Joins the USB fixture with a parameter, so the cases use the same camera, device, clock and log
// as the plain tests.
class USBCameraFailure : public USBCamera, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(USBCameraFailure, IsLoggedAndLeavesTheDeviceClosedWithNothingMapped)
{
    GetParam().script(device);
    camera.Connect(false);
    EXPECT_TRUE(log.Contains(GetParam().line)) << (Errors().empty() ? "no error" : Errors()[0]);
    EXPECT_FALSE(camera.IsOpen());
    EXPECT_EQ(camera.GetStatus(), Camera::StatusNotConnected);
    // A refused open is counted as an open but leaves nothing to close, so OpenRefused expects one
    // more open than closes. In the other cases the two counts have to match.
    EXPECT_EQ(device.opens, device.closes + (device.openErrno != 0 ? 1 : 0));
    // A failure in the middle of the mapping has to undo the mappings made before it.
    // ThirdMappingFails exercises this with two buffers already mapped.
    EXPECT_EQ(device.maps, device.unmaps);
    // Nothing left to start.
    EXPECT_NO_THROW(camera.StartCapturing());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, USBCameraFailure,
    ::testing::Values(
        FailureCase{"Missing", [](FakeVideoDevice& d) { d.exists = false; },
                    "Camera USB 'Cam': Could not identify device file: No such file or directory"},
        FailureCase{"NoDevice", [](FakeVideoDevice& d) { d.charDevice = false; },
                    "Camera USB 'Cam': File is no device"},
        FailureCase{"OpenRefused", [](FakeVideoDevice& d) { d.openErrno = EACCES; },
                    "Camera USB 'Cam': Could not open device file: Permission denied"},
        FailureCase{"QueryCapabilities", [](FakeVideoDevice& d) { d.failures[VIDIOC_QUERYCAP] = EIO; },
                    "Camera USB 'Cam': Could not query capabilities: Input/output error"},
        FailureCase{"NoCapture", [](FakeVideoDevice& d) { d.capabilities = V4L2_CAP_STREAMING; },
                    "Camera USB 'Cam': Is no video capture device"},
        FailureCase{"NoAccessMethod", [](FakeVideoDevice& d) { d.capabilities = V4L2_CAP_VIDEO_CAPTURE; },
                    "Camera USB 'Cam': Could not find supported access method"},
        FailureCase{"NoFormatAtTheSize", [](FakeVideoDevice& d) { d.formats = {V4L2_PIX_FMT_MJPEG}; },
                    "Camera USB 'Cam': Could not get supported video format"},
        FailureCase{"SetFormat", [](FakeVideoDevice& d) { d.failures[VIDIOC_S_FMT] = EBUSY; },
                    "Camera USB 'Cam': Could not set video format: Device or resource busy"},
        FailureCase{"GetFormat", [](FakeVideoDevice& d) { d.failures[VIDIOC_G_FMT] = EIO; },
                    "Camera USB 'Cam': Could not get video format: Input/output error"},
        FailureCase{"GetParameters", [](FakeVideoDevice& d) { d.failures[VIDIOC_G_PARM] = EIO; },
                    "Camera USB 'Cam': Could not get streaming parameters: Input/output error"},
        FailureCase{"SetParameters", [](FakeVideoDevice& d) { d.failures[VIDIOC_S_PARM] = EINVAL; },
                    "Camera USB 'Cam': Could not set streaming parameters: Invalid argument"},
        FailureCase{"NoMemoryMapping", [](FakeVideoDevice& d) { d.failures[VIDIOC_REQBUFS] = EINVAL; },
                    "Camera USB 'Cam': Does not support memory mapping I/O"},
        FailureCase{"BuffersRefused", [](FakeVideoDevice& d) { d.failures[VIDIOC_REQBUFS] = ENOMEM; },
                    "Camera USB 'Cam': Could not request memory mapping buffers"},
        FailureCase{"OneBuffer", [](FakeVideoDevice& d) { d.grantedBuffers = 1; },
                    "Camera USB 'Cam': Insufficient buffer memory"},
        FailureCase{"QueryBuffer", [](FakeVideoDevice& d) { d.failures[VIDIOC_QUERYBUF] = EINVAL; },
                    "Camera USB 'Cam': Could not query buffer"},
        FailureCase{"ThirdMappingFails",
                    [](FakeVideoDevice& d) {
                        // The mappings count from 0, so failing from 2 on lets the first two
                        // succeed and stops at the third.
                        d.mapFails = true;
                        d.mapFailsFrom = 2;
                    },
                    "Camera USB 'Cam': mmap failed"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(USBCamera, TheSystemCallsFindNoDeviceAndANegativeNumberNamesNone)
{
    // No fake device is set on this camera, so its requests go to the operating system. The test
    // relies on the machine having no video device with the number 987.
    Camera::CameraUSB real("Real", 987);
    EXPECT_EQ(real.GetDevicePath(), "/dev/video987");
    real.Connect(false);
    EXPECT_TRUE(log.Contains("Camera USB 'Real': Could not identify device file: No such file or directory"));
    EXPECT_FALSE(real.IsOpen());

    // A negative number gives an empty path, and Connect reports that as an invalid name instead
    // of looking for a file.
    real.SetDeviceNumber(-1);
    EXPECT_EQ(real.GetDevicePath(), "");
    real.Connect(false);
    EXPECT_TRUE(log.Contains("Camera USB 'Real': Invalid device file name"));
}

TEST_F(USBCamera, AnInterruptedRequestIsRepeated)
{
    // The first two requests are reported as interrupted by a signal. A camera that took this for
    // a failure would close the device, so the open device shows that the requests were made
    // again.
    device.interruptions = 2;
    camera.Connect(true);
    EXPECT_TRUE(camera.IsOpen());
    EXPECT_EQ(device.Calls().front(), "QUERYCAP");
}

TEST_F(USBCamera, OneFrameASecondBecomesAPictureCountedFromTheConnection)
{
    camera.Connect(true);
    camera.StartCapturing();
    const PictureKit::Bytes frame = Frame();
    // Moves the clock by the given time, offers a frame and lets the camera take it. The result is
    // the camera's current picture, which may be an older one, so the checks compare pointers to
    // see whether a new picture was made.
    const auto takeAt = [&](long long ms) {
        clock.AdvanceMs(ms);
        device.QueueFrame(frame);
        camera.CaptureFrame();
        return camera.GetImage();
    };
    // At 500 ms the frame comes too early and there is no picture yet. The next one, at 500 + 501
    // = 1001 ms, becomes the first.
    EXPECT_FALSE(takeAt(500));
    std::shared_ptr<const Imaging::Image> first = takeAt(501);
    ASSERT_TRUE(first);
    // This frame comes at 2000 ms, 999 ms after the first picture, so the old picture stays. The
    // next one, 2 ms later, is 1001 ms after it and makes a new one.
    EXPECT_EQ(takeAt(999), first);
    std::shared_ptr<const Imaging::Image> second = takeAt(2);
    EXPECT_NE(second, first);
    ASSERT_TRUE(second);
    // No frame ready: nothing happens.
    clock.AdvanceMs(2000);
    camera.CaptureFrame();
    // More than a second has passed, so time alone would allow a new picture. The lack of a frame
    // is what keeps the old one, and it raises no error.
    EXPECT_EQ(camera.GetImage(), second);
    // Every buffer went back to the driver.
    int dequeued = 0, queued = 0;
    for (const std::string& c : device.Calls()) {
        dequeued += c == "DQBUF" ? 1 : 0;
        queued += c == "QBUF" ? 1 : 0;
    }
    // Four buffers are queued at the start, and one more for each frame taken. With five DQBUF
    // calls, for example, this gives 4 + 5 - 1 = 8. A buffer that was not returned would make the
    // count smaller, and the driver would in time run out of buffers to fill.
    EXPECT_EQ(queued, 4 + dequeued - 1);  // the last DQBUF found nothing
}

// One way for taking a frame to fail. The text is the bare exception message. The camera's name
// and the words "Caught exception, stopping" are put in front of it when the capture thread logs
// it.
struct CaptureErrorCase {
    const char* name;
    std::function<void(FakeVideoDevice&)> script;
    std::size_t frameSize;
    const char* text;
};

void PrintTo(const CaptureErrorCase& c, std::ostream* os) { *os << c.name; }

class USBCaptureError : public USBCamera, public ::testing::WithParamInterface<CaptureErrorCase> {};

TEST_P(USBCaptureError, IsThrownToTheCaptureThread)
{
    camera.Connect(true);
    camera.StartCapturing();
    // The script runs after the start has succeeded. StartCapturing uses QBUF too, so setting that
    // failure earlier would make the start fail and the frame would never be taken.
    GetParam().script(device);
    // More than a second after the connection the frame is due to become a picture, which the case
    // with the short frame needs.
    clock.AdvanceMs(1001);
    device.QueueFrame(PictureKit::Bytes(GetParam().frameSize, 0));
    try {
        camera.CaptureFrame();
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), GetParam().text);
    }
}

// The buffers have the indexes 0 to 3, so an offset of 4 puts even the first one beyond them.
// ShortFrame leaves the device as it is, since its 100 bytes are already fewer than the 800 * 600
// * 2 = 960000 of a YUYV frame.
INSTANTIATE_TEST_SUITE_P(
    Capture, USBCaptureError,
    ::testing::Values(
        CaptureErrorCase{"Dequeue", [](FakeVideoDevice& d) { d.failures[VIDIOC_DQBUF] = EIO; }, 960000,
                         "Could not set VIDIOC_DQBUF: Input/output error"},
        CaptureErrorCase{"Requeue", [](FakeVideoDevice& d) { d.failures[VIDIOC_QBUF] = EIO; }, 960000,
                         "Could not set VIDIOC_QBUF: Input/output error"},
        CaptureErrorCase{"IndexBeyondTheBuffers", [](FakeVideoDevice& d) { d.indexOffset = 4; }, 960000,
                         "buffer index is larger than number of buffers"},
        CaptureErrorCase{"ShortFrame", [](FakeVideoDevice&) {}, 100, "invalid image data length (100 < 960000)"}),
    [](const ::testing::TestParamInfo<CaptureErrorCase>& info) { return std::string(info.param.name); });

TEST_F(USBCamera, AFailedStartOfStreamingIsAnErrorOfTheCamera)
{
    device.failures[VIDIOC_STREAMON] = EIO;
    camera.Connect(true);
    EXPECT_THROW(camera.StartCapturing(), std::runtime_error);
    device.failures.clear();
    device.failures[VIDIOC_QBUF] = ENOMEM;
    // A failed start leaves the camera connected, so the test disconnects it before the next
    // attempt.
    camera.Disconnect();
    camera.Connect(true);
    try {
        // Connect succeeds despite the QBUF failure, because the buffers are not queued until
        // here.
        camera.StartCapturing();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not set VIDIOC_QBUF: Cannot allocate memory");
    }
}

TEST_F(USBCamera, ReadsAndWritesItsProjectElement)
{
    tinyxml2::XMLDocument document;
    // The word true counts in any letter case and with blanks around it, as "TRUE " shows. Writing
    // it back gives the plain form True.
    ASSERT_EQ(document.Parse(R"(<HwCamera Type="USB" Name="Top" Description="above the belt" Active="TRUE "
                                   ImageEnabled="true" DeviceNum="2"/>)"),
              tinyxml2::XML_SUCCESS);
    // Read returns false although the settings were taken over, so its result does not tell
    // whether the element could be read.
    EXPECT_FALSE(camera.Read(document.RootElement()));
    EXPECT_EQ(camera.name, "Top");
    EXPECT_EQ(camera.description, "above the belt");
    EXPECT_TRUE(camera.active);
    EXPECT_TRUE(camera.imageEnabled);
    EXPECT_EQ(camera.GetDevicePath(), "/dev/video2");
    EXPECT_TRUE(log.Contains("Camera USB: Loading configuration"));
    EXPECT_TRUE(log.Contains("Camera USB 'Top': Configuration loaded"));
    // The argument becomes the number after the word Camera. The device number stands between the
    // two flags.
    EXPECT_EQ(camera.GetKVTConfigString(3), "CONFIG Camera 3 USB Top True 2 True");

    tinyxml2::XMLDocument out;
    out.InsertEndChild(camera.Write(&out));
    // With no file given, the printer collects the text in memory, and the compact form leaves out
    // line breaks, so the text can be compared as a single string.
    tinyxml2::XMLPrinter printer(nullptr, true);
    out.Print(&printer);
    EXPECT_STREQ(printer.CStr(), "<HwCamera Type=\"USB\" Name=\"Top\" Active=\"True\" ImageEnabled=\"True\" "
                                 "Description=\"above the belt\" DeviceNum=\"2\"/>");

    // "1" is not true; a device number that is no number is 0; an absent one stays.
    ASSERT_EQ(document.Parse(R"(<HwCamera Type="USB" Name="Top" Active="1" DeviceNum="two"/>)"), tinyxml2::XML_SUCCESS);
    camera.Read(document.RootElement());
    EXPECT_FALSE(camera.active);
    // The attribute is absent here and the flag was true before, so a missing flag is read as
    // false. A missing device number, by contrast, keeps the old value, as the next read shows.
    EXPECT_FALSE(camera.imageEnabled);
    EXPECT_EQ(camera.GetDevicePath(), "/dev/video0");
    // Set to a value other than 0, so that keeping the number can be told apart from falling back
    // to 0.
    camera.SetDeviceNumber(5);
    ASSERT_EQ(document.Parse(R"(<HwCamera Type="USB" Name="Top"/>)"), tinyxml2::XML_SUCCESS);
    camera.Read(document.RootElement());
    EXPECT_EQ(camera.GetDevicePath(), "/dev/video5");
    EXPECT_EQ(camera.GetStatus(), Camera::StatusInactive);

    DataTypes::Vector3 p(1, 2, 3), o(4, 5, 6);
    int c = 9;
    // A USB camera has no target. It returns false and leaves the arguments untouched, so a caller
    // must set them beforehand or look at the result.
    EXPECT_FALSE(camera.GetTargetPos(p, o, c));
    EXPECT_EQ(p.x, 1.0f);
    EXPECT_EQ(c, 9);
}

TEST(USBCameraInManager, AnInactiveCameraFromTheProjectStartsNoThreadAndReportsInactive)
{
    TestSupport::LogCapture log;
    Camera::CameraManager manager;
    // "1" does not count as true, so this camera is inactive although its element seems to switch
    // it on.
    CameraKit::ReadCameras(manager, R"(<Cameras><HwCamera Type="USB" Name="Top" Active="1" DeviceNum="7"/></Cameras>)");
    ASSERT_EQ(manager.Count(), 1);
    // The camera itself fills in no target, so the zeros and the -1 in this line come from the
    // manager.
    EXPECT_EQ(manager.GetKVTResultStrings(), Strings{"CAMINFO CameraResult USB Top INACTIVE 0 0 0 0 0 0 -1"});
    EXPECT_EQ(manager.GetKVTConfigStrings(), Strings{"CONFIG Camera 1 USB Top False 7 False"});
    EXPECT_FALSE(log.ContainsPart("connecting to"));
}

// The capture thread on a clock whose sleeps are cut short, so 11 s pass quickly.
class USBCaptureThread : public ::testing::Test {
protected:
    USBCaptureThread()
    {
        // The fake device shares the camera's clock, so the times it records for its opens can be
        // compared with the camera's waits.
        device.clock = &clock;
        camera = std::make_shared<Camera::CameraUSB>("Cam", 0);
        camera->SetDevice(&device);
        camera->SetClock(&clock);
        camera->active = true;
        camera->imageEnabled = true;
    }
    // Clear ends the capture thread while the device and the clock still exist. The thread uses
    // both through plain pointers.
    ~USBCaptureThread() override { manager.Clear(); }

    TestSupport::LogCapture log;
    TestSupport::ShortSleepClock clock{std::chrono::microseconds(500)};
    FakeVideoDevice device;
    Camera::CameraManager manager;
    std::shared_ptr<Camera::CameraUSB> camera;
};

TEST_F(USBCaptureThread, PicturesReachTheManagersLinesAndTheCloudForm)
{
    // Frames taken in the first second after the connection make no picture, so a single frame
    // would be used up too early. The device has to go on delivering.
    device.endlessFrames = true;
    device.QueueFrame(Frame(120, 90, 160));
    manager.Add(camera);
    std::vector<std::string> lines;
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        // The lines are kept in the outer variable because a picture line is handed out once:
        // asking again after the wait could return an empty list.
        lines = manager.GetKVTImageStrings();
        return !lines.empty();
    }));
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "CAMINFO CameraImage Cam ";
    ASSERT_EQ(lines[0].rfind(head, 0), 0u);
    PictureKit::Decoded text;
    // Decoding to YCbCr skips the conversion to RGB, so the first pixel can be compared directly
    // with the 120, 90 and 160 of the frame. JPEG loses some precision, hence the tolerance of 4.
    ASSERT_TRUE(PictureKit::DecodeJpeg(Base64::Decode(lines[0].substr(head.size())), text, JCS_YCbCr));
    EXPECT_EQ(text.width, 800u);
    EXPECT_EQ(text.height, 600u);
    EXPECT_NEAR(text.pixels[0], 120, 4);
    EXPECT_NEAR(text.pixels[1], 90, 4);
    EXPECT_NEAR(text.pixels[2], 160, 4);

    std::shared_ptr<const Imaging::Image> picture = camera->GetImage();
    ASSERT_TRUE(picture);
    PictureKit::Bytes cloud;
    picture->EncodeCloud(cloud);
    ASSERT_GT(cloud.size(), 2u);
    EXPECT_EQ(cloud[0], 0);
    EXPECT_EQ(cloud[1], 0);
    PictureKit::Decoded jpeg;
    // Two bytes precede the JPEG data in this form and have to be cut off before decoding.
    ASSERT_TRUE(PictureKit::DecodeJpeg(PictureKit::Bytes(cloud.begin() + 2, cloud.end()), jpeg));
    EXPECT_EQ(jpeg.width, 800u);
    EXPECT_EQ(camera->GetStatus(), Camera::StatusConnected);

    manager.Remove("cam");
    // The fixture still holds the camera, so it can be asked after the removal. No waiting is
    // needed, since Remove returns after the capture thread has ended and closed the device.
    EXPECT_FALSE(camera->IsOpen());
    EXPECT_TRUE(log.Contains("Camera USB 'Cam': Closing device"));
}

TEST_F(USBCaptureThread, ACaptureErrorDisconnectsAndTheDeviceIsTriedAgainEveryElevenSeconds)
{
    device.endlessFrames = true;
    device.QueueFrame(Frame());
    manager.Add(camera);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return camera->GetImage() != nullptr; }));
    // Unplugged: the next dequeue fails, and the device no longer opens.
    device.Script([](FakeVideoDevice& d) {
        // The failing dequeue ends the running capture, and the failing open keeps the later
        // attempts from succeeding, so the device stays away for the rest of the test.
        d.failures[VIDIOC_DQBUF] = ENODEV;
        d.openErrno = ENODEV;
    });
    // One successful open and three refused ones, which gives at least two waits between refused
    // opens to measure.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return device.Opens() >= 4; }));
    // Stops the thread before the times, the log and the status are examined, so that nothing
    // changes during the checks.
    manager.Clear();
    EXPECT_TRUE(
        log.Contains("Camera USB 'Cam': Caught exception, stopping: Could not set VIDIOC_DQBUF: No such device"));
    EXPECT_TRUE(log.Contains("Camera USB 'Cam': Could not open device file: No such device"));
    EXPECT_FALSE(camera->GetImage());
    EXPECT_EQ(camera->GetStatus(), Camera::StatusNotConnected);
    const std::vector<Clock::MonotonicTime> times = device.OpenTimes();
    // Starts at 2, because the gap between the first open and the second also contains the time of
    // the successful capture. From then on both ends of a gap are failed attempts.
    for (std::size_t i = 2; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], std::chrono::seconds(11)) << i;
    }
    // The first connection logged the driver and the method; the later ones did not.
    EXPECT_EQ(log.Count("Camera USB 'Cam': Supports streaming, using method Memory Map"), 1);
}

TEST_F(USBCaptureThread, AFailedStartIsRetriedElevenSecondsLaterAndNeverEndsTheThread)
{
    // Set before the camera is added, while no thread uses the device yet. The device opens each
    // time, and the failure comes when streaming is to start.
    device.failures[VIDIOC_STREAMON] = EIO;
    manager.Add(camera);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return device.Opens() >= 3; }));
    manager.Clear();
    EXPECT_TRUE(log.Contains("Camera USB 'Cam': Caught exception, stopping: Could not set VIDIOC_STREAMON: "
                             "Input/output error"));
    const std::vector<Clock::MonotonicTime> times = device.OpenTimes();
    // Starts at 1, unlike the test before: here the first attempt fails as well, so the first gap
    // is already a wait between two attempts. Three opens give two gaps.
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], std::chrono::seconds(11)) << i;
    }
}

} // namespace
