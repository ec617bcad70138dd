/*
 * Keeps one network camera connected from a client thread and publishes its latest result and
 * picture. Start launches ThreadMainLoop, which calls RunConnection again after each lost
 * connection; bytes read there pass through the frame assembler to ProcessFrame, which stores
 * class and angle, and for the pushing kind the position, under resultLock and gives the picture
 * to SetImage. GetTargetPos copies the result out under the same lock. Settings are read without a
 * lock, so Read belongs before Start, and Stop must come before another Start.
 */
#include "vision/SmartCamera.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "vision/Bitmap8BppIndexed.h"
#include "vision/ThreadGuard.h"
#include "foundation/ThreadSetup.h"
#include "foundation/XmlAttributes.h"

namespace Camera {

namespace {

// Absent keeps value, no number gives 0, a value that is not finite (or none a float holds) is refused.
void ReadNumber(const tinyxml2::XMLElement* element, const char* name, double& value, const std::string& camera)
{
    double read = value;
    const DataTypes::XmlRead result = DataTypes::ReadXmlNumber(element, name, &read);
    if (result == DataTypes::XmlRead::Missing) {
        return;
    }
    if (result == DataTypes::XmlRead::Invalid) {
        value = 0.0;
        return;
    }
    // The limit lies just below the largest float, so the float overload can narrow whatever
    // passes without overflow. An attribute of 1e39 is logged and the old value stays, for double
    // settings too.
    if (result == DataTypes::XmlRead::NotFinite || std::fabs(read) > 3.4e38) {
        LogSingleton::instance().addFormat("Camera '%s': attribute '%s' is not a finite number, kept", camera.c_str(),
                                           name);
        return;
    }
    value = read;
}

void ReadNumber(const tinyxml2::XMLElement* element, const char* name, float& value, const std::string& camera)
{
    double read = value;
    ReadNumber(element, name, read, camera);
    value = static_cast<float>(read);
}

} // namespace

SmartCamera::SmartCamera(const char* typeId, const std::string& cameraName, bool polled)
    : CameraInterface(typeId, cameraName), polled_(polled)
{
}

SmartCamera::~SmartCamera()
{
    Stop();
}

const char* SmartCamera::Prefix() const
{
    return polled_ ? "Camera BinPicking '" : "Camera IFM O2D '";
}

long long SmartCamera::NowMs() const
{
    // A monotonic clock, so setting the system time neither triggers nor delays a time-out.
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->MonotonicNow().time_since_epoch()).count();
}

void SmartCamera::Start()
{
    // A thread that has run out by itself stays joinable until Stop joins it, so Start does
    // nothing before that Stop.
    if (!active || clientThread.joinable()) {
        return;
    }
    // Raised before the thread runs, so a Stop right after the start is never lost.
    run.store(true);
    clientThread = std::thread([this] { ThreadMainLoop(); });
    if (!polled_ && imageEnabled) {
        StartEncoding();
    }
}

void SmartCamera::Stop()
{
    // The order matters: with the flag down first, a thread woken by Shutdown leaves its loops
    // instead of connecting again. Shutdown is used rather than Close because the thread may still
    // be reading from the descriptor. Encoding ends last, when the client thread can deliver no
    // more pictures.
    run.store(false);
    client.Shutdown();
    JoinThread(clientThread);
    StopEncoding();
}

bool SmartCamera::GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& modelClass) const
{
    std::lock_guard<std::mutex> lock(resultLock);
    // Losing the connection leaves resultValid as it was, so connected is tested too.
    if (!resultValid || !connected.load()) {
        position = DataTypes::Vector3();
        orientation = DataTypes::Vector3();
        modelClass = -1;
        return false;
    }
    position = resultPosition;
    // The angle is stored as the sensor sent it and brought into range on the way out: 270 becomes
    // -90.
    orientation = DataTypes::Vector3(static_cast<float>(IntoHalfTurn(resultAngle)), 0.0f, 0.0f);
    modelClass = resultClass;
    return true;
}

bool SmartCamera::Read(const tinyxml2::XMLElement* element)
{
    LogSingleton& log = LogSingleton::instance();
    log.add(polled_ ? "Camera BinPicking: Loading configuration" : "Camera IFM O2D: Loading configuration");
    if (const char* text = element->Attribute("Name")) {
        name = text;
    }
    if (const char* text = element->Attribute("Description")) {
        description = text;
    }
    active = ReadCameraFlag(element, "Active", active);
    imageEnabled = ReadCameraFlag(element, "ImageEnabled", imageEnabled);
    if (const char* text = element->Attribute("IP")) {
        ip = text;
    }
    int read = port;
    const DataTypes::XmlRead portRead = DataTypes::ReadXmlNumber(element, "Port", &read);
    if (DataTypes::XmlRefused(portRead) ||
        (portRead == DataTypes::XmlRead::Read && (read < 0 || read > 65535))) {
        log.addFormat("Camera '%s': attribute 'Port' is out of range, kept", name.c_str());
    } else {
        port = read;
    }
    if (!polled_) {
        ReadNumber(element, "ScaleX", scaleX, name);
        ReadNumber(element, "ScaleY", scaleY, name);
    }
    ReadNumber(element, "OriginX", origin.x, name);
    ReadNumber(element, "OriginY", origin.y, name);
    ReadNumber(element, "OriginZ", origin.z, name);
    ReadNumber(element, "LookX", look.x, name);
    ReadNumber(element, "LookY", look.y, name);
    ReadNumber(element, "LookZ", look.z, name);
    ReadNumber(element, "UpX", up.x, name);
    ReadNumber(element, "UpY", up.y, name);
    ReadNumber(element, "UpZ", up.z, name);
    ReadNumber(element, "ZDistance", zDistance, name);
    log.add(Prefix() + name + "': Configuration loaded");
    return false;
}

tinyxml2::XMLElement* SmartCamera::Write(tinyxml2::XMLDocument* document) const
{
    // The attribute names must match those in Read, or a saved setting is lost at the next load.
    tinyxml2::XMLElement* e = document->NewElement("HwCamera");
    e->SetAttribute("Type", typeId.c_str());
    e->SetAttribute("Name", name.c_str());
    e->SetAttribute("Active", active ? "True" : "False");
    e->SetAttribute("ImageEnabled", imageEnabled ? "True" : "False");
    e->SetAttribute("Description", description.c_str());
    e->SetAttribute("IP", ip.c_str());
    e->SetAttribute("Port", port);
    if (!polled_) {
        e->SetAttribute("ScaleX", scaleX);
        e->SetAttribute("ScaleY", scaleY);
    }
    e->SetAttribute("OriginX", origin.x);
    e->SetAttribute("OriginY", origin.y);
    e->SetAttribute("OriginZ", origin.z);
    e->SetAttribute("LookX", look.x);
    e->SetAttribute("LookY", look.y);
    e->SetAttribute("LookZ", look.z);
    e->SetAttribute("UpX", up.x);
    e->SetAttribute("UpY", up.y);
    e->SetAttribute("UpZ", up.z);
    e->SetAttribute("ZDistance", zDistance);
    return e;
}

std::string SmartCamera::GetKVTConfigString(int count) const
{
    // snprintf stays within 512 bytes including the final zero, so overlong texts cut off the end
    // of the line.
    char line[512];
    const char* activeText = active ? "True" : "False";
    const char* imageText = imageEnabled ? "True" : "False";
    if (polled_) {
        std::snprintf(line, sizeof line,
                      "CONFIG Camera %d %s %s %s %s %d %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %s", count,
                      typeId.c_str(), name.c_str(), activeText, ip.c_str(), port, origin.x, origin.y, origin.z,
                      look.x, look.y, look.z, up.x, up.y, up.z, zDistance, imageText);
    } else {
        std::snprintf(line, sizeof line,
                      "CONFIG Camera %d %s %s %s %s %d %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %s",
                      count, typeId.c_str(), name.c_str(), activeText, ip.c_str(), port, scaleX, scaleY, origin.x,
                      origin.y, origin.z, look.x, look.y, look.z, up.x, up.y, up.z, zDistance, imageText);
    }
    return line;
}

int SmartCamera::GetStatus() const
{
    if (!active) {
        return StatusInactive;
    }
    if (!connected.load()) {
        return StatusNotConnected;
    }
    // A pushing sensor can fall silent on an open connection, so the age of the last bytes counts
    // too: bytes at 10000 ms still give connected at 15000 and not connected at 15001.
    if (!polled_ && NowMs() - lastFrameMs.load() > pushedTimeoutMs) {
        return StatusNotConnected;
    }
    return StatusConnected;
}

void SmartCamera::CreateTransferMatrix()
{
    DataTypes::Vector3 n;
    // The matrix is built from the axes as this call leaves them, so it must come first. Later
    // edits of up, look or origin need another call of this method, since transformBuilt keeps the
    // thread from repeating it.
    DataTypes::Vector3::CreateCoordSystem(up, look, n);
    transfer = DataTypes::Matrix44(up, n, look, origin);
    transformBuilt = true;
}

void SmartCamera::TransformPixelToMM(int x, int y, double angle)
{
    // Offsets count from the image centre: with scaleX 0.5, pixel x 420 gives (420 - 320) * 0.5 =
    // 50 mm, and pixel y 240 gives 0.
    const DataTypes::Vector3 c(static_cast<float>(scaleX * (static_cast<double>(x) - centreX)),
                               static_cast<float>(scaleY * (static_cast<double>(y) - centreY)),
                               static_cast<float>(zDistance));
    const DataTypes::Vector3 position = transfer * c;
    std::lock_guard<std::mutex> lock(resultLock);
    resultPosition = position;
    resultAngle = angle;
    resultValid = true;
}

void SmartCamera::PrintConfig() const
{
    LogSingleton& log = LogSingleton::instance();
    std::ostringstream first;
    first << Prefix() << name << "': " << "Active=" << (active ? "true" : "false") << ", IP=" << ip
          << ", Port=" << port << ", Image enabled=" << (imageEnabled ? "true" : "false");
    std::ostringstream second;
    second << Prefix() << name << (polled_ ? ", " : "': ");
    if (!polled_) {
        second << "Scale x=" << scaleX << " y=" << scaleY << ", ";
    }
    second << "Origin=" << origin.ToString() << ", Look=" << look.ToString() << ", Up=" << up.ToString()
           << ", ZDistance=" << zDistance;
    log.add(first.str());
    log.add(second.str());
}

void SmartCamera::ProcessFrame(const unsigned char* frame, std::size_t length)
{
    const SmartCameraFrame read = ReadSmartCameraFrame(frame, length);
    if (read.verdict == VerdictPass) {
        if (polled_) {
            std::lock_guard<std::mutex> lock(resultLock);
            resultClass = read.values.modelClass;
            resultAngle = read.values.angle;
            resultValid = true;
        } else {
            {
                // The inner block releases resultLock before TransformPixelToMM takes it again;
                // std::mutex is not recursive, so holding it across the call would block the
                // thread on itself. That call also sets resultValid.
                std::lock_guard<std::mutex> lock(resultLock);
                resultClass = read.values.modelClass;
            }
            TransformPixelToMM(read.values.pixelX, read.values.pixelY, read.values.angle);
        }
    } else {
        std::lock_guard<std::mutex> lock(resultLock);
        resultValid = false;
    }
    newResult.store(true);

    std::shared_ptr<const Imaging::Image> picture;
    // The result is already stored, so a bad picture does not cost the target: the exception is
    // caught below, picture stays null and SetImage receives null.
    if (imageEnabled && read.hasPicture) {
        try {
            if (!read.pictureValid) {
                throw std::invalid_argument("picture length beyond the frame");
            }
            picture = std::make_shared<Imaging::Bitmap8BppIndexed>(frame + read.pictureOffset, read.pictureLength);
        } catch (const std::invalid_argument&) {
            LogSingleton::instance().add(Prefix() + name + "': parsing image failed");
        }
    }
    SetImage(picture);
}

bool SmartCamera::WaitRunning(int ms)
{
    // Sleeping in slices lets a Stop be noticed after one slice. 5000 ms makes 50 slices, and 250
    // ms rounds up to three, 300 ms in total.
    for (int waited = 0; waited < ms; waited += 100) {
        if (!run.load()) {
            return false;
        }
        clock_->SleepFor(std::chrono::milliseconds(100));
    }
    return run.load();
}

void SmartCamera::ThreadMainLoop()
{
    ThreadSetup::Begin("cam-smart");
    LogSingleton& log = LogSingleton::instance();
    const std::string prefix = Prefix() + name;
    RunGuarded(prefix + "' exception: ", [&] {
        connected.store(false);
        if (!transformBuilt) {
            CreateTransferMatrix();
        }
        PrintConfig();
        log.add(prefix + " connecting to " + ip + " port " + std::to_string(port));
        // Allocated once per thread, not per frame.
        std::vector<unsigned char> chunk(SmartCameraFrameAssembler::chunkSize);
        SmartCameraFrameAssembler assembler(!polled_);
        while (run.load() && active) {
            log.add(prefix + "' connecting");
            // The inner guard confines an exception, such as the assembler's length_error, to one
            // connection: the steps below still run and the loop connects again.
            RunGuarded(prefix + "' exception: ", [&] { RunConnection(assembler, chunk.data()); });
            // setup reuses a descriptor that is still open, so the old one must be closed before
            // the next attempt.
            client.Close();
            SetImage(nullptr);
            connected.store(false);
        }
    });
    connected.store(false);
    log.add(prefix + "' stopped");
    run.store(false);
}

void SmartCamera::RunConnection(SmartCameraFrameAssembler& assembler, unsigned char* chunk)
{
    LogSingleton& log = LogSingleton::instance();
    const std::string prefix = Prefix() + name;
    if (!client.setup(ip, port)) {
        WaitRunning(reconnectWaitMs);
        return;
    }
    log.add(prefix + "' connected");
    // Drops a half frame left by an earlier connection, which the new bytes must not be joined to.
    assembler.Reset();
    const long long connectMs = NowMs();
    long long lastDataMs = connectMs;
    connected.store(true);
    for (;;) {
        if (!run.load() || !active) {
            return;
        }
        const long long now = NowMs();
        // lastFrameMs survives a reconnect, so the pushing kind also needs the connection itself
        // to be older than the limit. With last bytes at 10000 ms and a connect at 20000, the
        // first test alone would give up at once; with both, the sensor has until 25000.
        const bool timedOut = polled_ ? now - lastDataMs > polledTimeoutMs
                                      : now - lastFrameMs.load() > pushedTimeoutMs && now - connectMs > pushedTimeoutMs;
        if (timedOut) {
            log.add(prefix + "' timeout");
            return;
        }
        if (polled_) {
            client.Send("REQUEST");
            // One time-out record for all checks: the first waits, the later ones only look.
            int timeoutMs = 100;
            bool ready = false;
            // Without an answer, one request takes about 100 ms for the first check plus ten
            // pauses of 20 ms, roughly 300 ms, so several requests go out before the 4000 ms limit
            // ends the connection.
            for (int check = 0; check < dataChecks && run.load(); ++check) {
                if (client.dataAvailable(timeoutMs)) {
                    ready = true;
                    break;
                }
                clock_->SleepFor(std::chrono::milliseconds(dataCheckPauseMs));
            }
            if (!ready) {
                log.add("Camera BinPicking failed to receive data!");
                continue;
            }
        } else {
            int timeoutMs = 100;
            if (!client.dataAvailable(timeoutMs)) {
                continue;
            }
        }
        const int n = client.readBytes(chunk, SmartCameraFrameAssembler::chunkSize);
        if (n == 0) {
            // The sensor closed the connection: a new one at once rather than reading nothing until the time-out.
            log.add(prefix + "' connection closed by the camera");
            return;
        }
        // A read error does not end the connection at once: the pause keeps the loop from
        // spinning, and the time-out ends it if the errors go on.
        if (n < 0) {
            clock_->SleepFor(std::chrono::milliseconds(50));
            continue;
        }
        if (polled_) {
            lastDataMs = NowMs();
        } else {
            // Received bytes count here whether or not they complete a frame.
            lastFrameMs.store(NowMs());
        }
        // The handler runs inside Add on this thread, and frame points into the assembler's
        // buffer, so it may be used only during the call.
        assembler.Add(chunk, static_cast<std::size_t>(n),
                      [this](const unsigned char* frame, std::size_t length) { ProcessFrame(frame, length); });
    }
}

} // namespace Camera
