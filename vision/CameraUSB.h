// A Video4Linux2 camera on "/dev/video<n>": a capture thread makes at most one frame a second its newest picture.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "vision/CameraInterface.h"
#include "vision/VideoDevice.h"

struct v4l2_format;

namespace Camera {

// "size= <w>x<h>, pixel format= <code>, field order= <n>, bytes per line= <n>".
std::string VideoFormatToString(const v4l2_format& format);

class CameraUSB : public CameraInterface {
public:
    static constexpr const char* TYPE_ID = "USB";

    // How frames are taken from the device.
    enum IoMethod : int {
        IoRead = 0,  // read() of one frame into the read buffer
        IoMmap = 1,  // memory-mapped streaming buffers
    };
    // The negotiated pixel format.
    enum PixelFormat : int {
        PixelRGB24 = 0,    // "RGB3", 3 bytes a pixel
        PixelYUYV = 1,     // "YUYV", 4:2:2, 2 bytes a pixel
        PixelUnknown = 2,  // none negotiated, or another code
    };

    static constexpr std::uint32_t requestedWidth = 800;
    static constexpr std::uint32_t requestedHeight = 600;
    static constexpr int reconnectSeconds = 11;
    static constexpr int requestedBuffers = 4;

    CameraUSB(const std::string& name, int deviceNumber);
    // Ends the capture thread and releases the buffers.
    ~CameraUSB() override;

    // Starts the capture thread when the camera is active and the thread does not run.
    void Start() override;
    // Ends the capture thread and waits for it.
    void Stop() override;
    // A USB camera finds no targets: false, the outputs untouched.
    bool GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& modelClass) const override;
    // "Name", "Description", "Active", "ImageEnabled", "DeviceNum" (not a number: 0); always accepted.
    bool Read(const tinyxml2::XMLElement* element) override;
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument* document) const override;
    // "CONFIG Camera <count> USB <name> <active> <device number> <pictures enabled>".
    std::string GetKVTConfigString(int count) const override;
    // 0 not active, 2 device open, else 1.
    int GetStatus() const override;

    void SetDeviceNumber(int number);
    int GetDeviceNumber() const { return deviceNumber; }
    const std::string& GetDevicePath() const { return devicePath; }

    // Seams: the device calls and the clock of intervals and sleeps; not owned, set before Start.
    void SetDevice(VideoDevice* device) { device_ = device; }
    void SetClock(Clock* clock) { clock_ = clock; }

    // ---- device steps, as the capture thread runs them ----
    void Connect(bool quiet);
    void OpenDevice();
    void InitDevice(bool quiet);
    bool NegotiateVideoFormats(bool quiet);
    bool NegotiateVideoFormat(const v4l2_format& request, v4l2_format& result, bool quiet);
    bool RequestVideoFormat(v4l2_format& format, bool quiet);
    bool QueryVideoFormat(v4l2_format& format, bool quiet);
    void InitMmap();
    void InitRead(std::size_t size);
    // Throws std::runtime_error when the buffers cannot be queued or streaming does not start.
    void StartCapturing();
    // Takes one frame if one is ready; throws std::runtime_error on a device failure and
    // std::invalid_argument for a frame too short for its picture.
    void CaptureFrame();
    void ProcessImage(const unsigned char* bytes, std::size_t length);
    void StopCapturing();
    void UninitDevice();
    void CloseDevice();
    void Disconnect();
    bool IsOpen() const { return fd_.load() >= 0; }

    // "RGB3" 0, "YUYV" 1, any other 2.
    static PixelFormat TranslatePixelFormat(std::uint32_t code);

    IoMethod ioMethod = IoRead;
    PixelFormat pixelFormat = PixelUnknown;
    std::uint32_t width = requestedWidth;
    std::uint32_t height = requestedHeight;
    std::uint32_t frameIntervalNumerator = 1;
    std::uint32_t frameIntervalDenominator = 1;

private:
    struct MappedBuffer {
        void* start = nullptr;
        std::size_t length = 0;
    };

    static void ThreadMainLoopStatic(CameraUSB* camera);
    void ThreadMainLoop();
    // The device's handling of a failed step: logs the line and closes what was opened.
    void FailInit(const std::string& line);
    long long FrameIntervalMs() const;

    int deviceNumber = 0;
    std::string devicePath;
    Clock::MonotonicTime lastFrameTime{};
    std::atomic<int> fd_{-1};
    std::vector<unsigned char> readBuffer;
    std::vector<MappedBuffer> buffers;
    bool streaming = false;
    std::atomic<bool> run{false};
    std::thread captureThread;
    VideoDevice* device_ = &VideoDevice::System();
    Clock* clock_ = &Clock::System();
    std::size_t imageSize = 0;
    bool formatError = false;  // the last format request failed on the device, not by its answer
};

} // namespace Camera
