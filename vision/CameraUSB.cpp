/*
 * Runs a USB camera on one capture thread that opens the device, takes frames and encodes them,
 * and tries again after a failure. Start launches the thread only for an active camera, and Stop
 * clears the run flag and waits for the thread to end. Each step on the device runs under a guard
 * that logs what it throws and closes the device. This kind delivers pictures and no targets, and
 * it encodes on its own thread without StartEncoding.
 */
#include "vision/CameraUSB.h"

#include <chrono>
#include <exception>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "foundation/ThreadSetup.h"
#include "foundation/XmlAttributes.h"

namespace Camera {

CameraUSB::CameraUSB(const std::string& cameraName, int number) : CameraInterface(TYPE_ID, cameraName)
{
    SetDeviceNumber(number);
}

CameraUSB::~CameraUSB()
{
    // Has to happen here: the thread uses this class's members, which are already gone when the
    // base destructor runs.
    Stop();
    // A device opened by a direct step, without the thread, is closed too.
    if (IsOpen()) {
        Disconnect();
    }
    readBuffer.clear();
}

void CameraUSB::SetDeviceNumber(int number)
{
    deviceNumber = number;
    // Number 2 gives "/dev/video2"; a negative number gives an empty path.
    devicePath = number < 0 ? std::string() : "/dev/video" + std::to_string(number);
}

void CameraUSB::Start()
{
    // A thread that has ended by itself is still joinable, so Stop must be called before the
    // camera can be started again.
    if (captureThread.joinable() || !active) {
        return;
    }
    // Set before the thread exists; otherwise its loop could see false and end at once.
    run.store(true);
    captureThread = std::thread(&CameraUSB::ThreadMainLoopStatic, this);
}

void CameraUSB::Stop()
{
    run.store(false);
    JoinThread(captureThread);
}

bool CameraUSB::GetTargetPos(DataTypes::Vector3&, DataTypes::Vector3&, int&) const
{
    // The outputs stay untouched, so callers see the values they put in.
    return false;
}

bool CameraUSB::Read(const tinyxml2::XMLElement* element)
{
    LogSingleton& log = LogSingleton::instance();
    log.add("Camera USB: Loading configuration");
    if (const char* text = element->Attribute("Name")) {
        name = text;
    }
    if (const char* text = element->Attribute("Description")) {
        description = text;
    }
    active = ReadCameraFlag(element, "Active", false);
    imageEnabled = ReadCameraFlag(element, "ImageEnabled", false);
    // Without the attribute, the number given at construction and its path stay.
    if (element->Attribute("DeviceNum") != nullptr) {
        SetDeviceNumber(DataTypes::XmlNumberOr(element, "DeviceNum", 0));
    }
    log.add("Camera USB '" + name + "': Configuration loaded");
    return false;
}

tinyxml2::XMLElement* CameraUSB::Write(tinyxml2::XMLDocument* document) const
{
    tinyxml2::XMLElement* element = document->NewElement("HwCamera");
    element->SetAttribute("Type", TYPE_ID);
    element->SetAttribute("Name", name.c_str());
    // ReadCameraFlag ignores letter case, so "True" and "False" read back as written.
    element->SetAttribute("Active", active ? "True" : "False");
    element->SetAttribute("ImageEnabled", imageEnabled ? "True" : "False");
    element->SetAttribute("Description", description.c_str());
    element->SetAttribute("DeviceNum", deviceNumber);
    return element;
}

std::string CameraUSB::GetKVTConfigString(int count) const
{
    return "CONFIG Camera " + std::to_string(count) + " " + typeId + " " + name + " " + (active ? "True" : "False") +
           " " + std::to_string(deviceNumber) + " " + (imageEnabled ? "True" : "False");
}

int CameraUSB::GetStatus() const
{
    if (!active) {
        return StatusInactive;
    }
    // An active camera counts as connected once its device is open, whether or not a frame has
    // arrived.
    return IsOpen() ? StatusConnected : StatusNotConnected;
}

void CameraUSB::ThreadMainLoopStatic(CameraUSB* camera)
{
    ThreadSetup::Begin("cam-usb");
    camera->ThreadMainLoop();
}

void CameraUSB::ThreadMainLoop()
{
    LogSingleton& log = LogSingleton::instance();
    // Whatever a step throws is logged here and the device closed; the thread goes on until stopped.
    const auto handle = [&](const char* text) {
        log.addError("Camera USB '" + name + "': Caught exception, stopping: " + text);
        try {
            // Disconnect may throw as well; an exception that left the thread function would end
            // the whole process.
            Disconnect();
        } catch (...) {
            log.addError("Camera USB '" + name + "': Could not disconnect");
        }
    };
    const auto guarded = [&](const auto& step) {
        try {
            step();
        } catch (const std::exception& e) {
            handle(e.what());
        } catch (int code) {
            handle(std::to_string(code).c_str());
        } catch (const char* text) {
            handle(text != nullptr ? text : "");
        } catch (...) {
            handle("unknown exception");
        }
    };

    // Lets the first Connect run with quiet false and each later one with quiet true. The start
    // time 20 s in the past makes that first attempt due at once.
    bool firstAttempt = true;
    // Monotonic: a change of the time of day neither hurries nor delays the next attempt.
    Clock::MonotonicTime lastAttempt = clock_->MonotonicNow() - std::chrono::seconds(20);
    while (run.load()) {
        if (!active) {
            // Once active is false the thread ends for good rather than waiting for it to return.
            guarded([&] { Disconnect(); });
            break;
        }
        if (IsOpen()) {
            guarded([&] {
                CaptureFrame();
                if (imageEnabled) {
                    // Runs on the capture thread, right after the frame; with pictures disabled, a
                    // new one stays pending and is not encoded.
                    CheckEncodeKVTImage();
                }
            });
            clock_->SleepFor(std::chrono::milliseconds(50));
        } else if (clock_->MonotonicNow() - lastAttempt < std::chrono::seconds(reconnectSeconds)) {
            // Waits in short slices, so Stop is held up by about half a second at most here, not
            // by the whole reconnect time.
            clock_->SleepFor(std::chrono::milliseconds(500));
        } else {
            const bool quiet = !firstAttempt;
            firstAttempt = false;
            // A failed start is handled like a failed capture, so the next attempt follows in 11 s.
            lastAttempt = clock_->MonotonicNow();
            guarded([&] {
                Connect(quiet);
                // Taken again after Connect, so a slow connect does not use up the wait; if
                // Connect throws, the time set before it counts.
                lastAttempt = clock_->MonotonicNow();
                StartCapturing();
            });
        }
    }
    // Closes the device on this thread before it ends, so it is done by the time Stop has joined.
    guarded([&] { Disconnect(); });
}

} // namespace Camera
