/*
 * Runs the client of a smart camera: a thread connects, reads text messages and turns the pixel
 * position in them into a target that GetTargetPos hands to other threads. A message goes from
 * ThreadBody through ParseMessage and TransformPixelToMM into the result fields, and logObjectInfo
 * then tells the text clients. ReadConfigFile supplies the address, the scales and the matrix.
 * lock_ guards settings, result and report fields, while threadLock_ serialises Start and Stop; no
 * method here holds both at once.
 */
#include "vision/PluginCameraIFMO2D.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <tinyxml2.h>

#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "vision/SmartCameraFrame.h"
#include "vision/ThreadGuard.h"
#include "foundation/ThreadSetup.h"
#include "foundation/XmlAttributes.h"

namespace PluginFramework {

namespace {

void Report(const std::string& text)
{
    LogSingleton& log = LogSingleton::instance();
    log.add(text);
    DisplayMessages::instance().ServerSetMessage(text);
}

} // namespace

CameraIFMO2D::~CameraIFMO2D()
{
    // The thread works on members of this object, and destroying a std::thread that is still
    // joinable would end the process.
    Stop();
}

// Returns the number it was given, so each check in ReadConfigFile can report and leave in one
// statement.
int CameraIFMO2D::ConfigFailure(int number, const char* reason, const std::string& logLine,
                                const std::string& message)
{
    ProcessHealth::instance().RaiseSeriousFailure(reason, logLine);
    DisplayMessages::instance().ServerSetMessage(message);
    return number;
}

int CameraIFMO2D::ReadConfigFile()
{
    LogSingleton& log = LogSingleton::instance();
    const std::string path = log.get_programPath() + "/Data/Plugins/" + configFileName;
    log.add(" ");
    log.add("Camera Client: reading config file...");
    log.add(path);

    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return ConfigFailure(81, "81 Camera Ini file not found", "File " + path + " not available! Aborting read()",
                             "Camera Ini file not found");
    }
    std::ostringstream content;
    content << file.rdbuf();
    tinyxml2::XMLDocument document;
    const std::string text = content.str();
    if (document.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) {
        const char* line = "Could not read camera config file correctly! Aborting!";
        return ConfigFailure(82, "82 Camera Ini file not valid", line, line);
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("Configuration");
    if (root == nullptr) {
        const char* line = "Camera config file: line Configuration not found in project file!";
        return ConfigFailure(83, "83 Camera Ini file not complete", line, line);
    }
    const tinyxml2::XMLElement* connection = root->FirstChildElement("Cam0Connection");
    if (connection == nullptr) {
        const char* line = "Camera config file: line \"Cam0Connection\" not found in file!";
        return ConfigFailure(84, "84 Camera Ini file not complete", line, line);
    }
    // A connection without an address cannot be used: counted as an incomplete file, like the others.
    const char* address = connection->Attribute("IP");
    if (address == nullptr) {
        const char* line = "Camera config file: attribute \"IP\" of \"Cam0Connection\" not found in file!";
        return ConfigFailure(84, "84 Camera Ini file not complete", line, line);
    }
    const int newPort = DataTypes::XmlNumberOr(connection, "Port", 0);
    const tinyxml2::XMLElement* geometry = root->FirstChildElement("Cam0Geometry");
    if (geometry == nullptr) {
        const char* line = "Camera config file: line \"Cam0Geometry\" not found in file!";
        return ConfigFailure(85, "85 Camera Ini file not complete", line, line);
    }

    // A missing coordinate counts as 0 and is no error, unlike a missing element. The vectors are
    // built in locals first, so the lock below is held only for the takeover.
    const auto coordinate = [geometry](const char* name) { return DataTypes::XmlNumberOr(geometry, name, 0.0f); };
    DataTypes::Vector3 newOrigin(coordinate("OriginX"), coordinate("OriginY"), coordinate("OriginZ"));
    DataTypes::Vector3 newLook(coordinate("LookX"), coordinate("LookY"), coordinate("LookZ"));
    DataTypes::Vector3 newUp(coordinate("UpX"), coordinate("UpY"), coordinate("UpZ"));
    DataTypes::Vector3 n;
    DataTypes::Vector3::CreateCoordSystem(newUp, newLook, n);

    // While this is set, TransformPixelToMM gives up at once with -1 and leaves the last result as
    // it is. All fields change under one lock, so no reader sees a new scale with an old matrix.
    updatingSettings.store(true);
    {
        std::lock_guard<std::mutex> lock(lock_);
        ip = address;
        port = newPort;
        maxWaitTime = DataTypes::XmlNumberOr(geometry, "MaxWaitTime", 0.0f);
        scaleX = DataTypes::XmlNumberOr(geometry, "ScaleX", 1.0f);
        scaleY = DataTypes::XmlNumberOr(geometry, "ScaleY", 1.0f);
        origin = newOrigin;
        look = newLook;
        up = newUp;
        zDistance = DataTypes::XmlNumberOr(geometry, "ZDistance", 0.0f);
        transfer = DataTypes::Matrix44(up, n, look, origin);
    }
    updatingSettings.store(false);

    char line[512];
    std::snprintf(line, sizeof line, "Camera configuration: %s:%d", address, newPort);
    Report(line);
    {
        // The fields are formatted under the lock but reported after its release, so the log and
        // the display are not called while lock_ is held.
        std::lock_guard<std::mutex> lock(lock_);
        std::snprintf(line, sizeof line, "Camera configuration:  Wait %.1lf  Scale %.2lf %.2lf",
                      static_cast<double>(maxWaitTime), static_cast<double>(scaleX), static_cast<double>(scaleY));
    }
    Report(line);
    {
        std::lock_guard<std::mutex> lock(lock_);
        std::snprintf(line, sizeof line,
                      "Camera configuration:  Origin %.1lf %.1lf %.1lf  Look %.1lf %.1lf %.1lf  Up %.1lf %.1lf %.1lf  "
                      "ZDistance %.1lf",
                      static_cast<double>(origin.x), static_cast<double>(origin.y), static_cast<double>(origin.z),
                      static_cast<double>(look.x), static_cast<double>(look.y), static_cast<double>(look.z),
                      static_cast<double>(up.x), static_cast<double>(up.y), static_cast<double>(up.z),
                      static_cast<double>(zDistance));
    }
    Report(line);
    log.add(" ");
    return 0;
}

void CameraIFMO2D::Start()
{
    // Read before the thread check, so a call during a live connection still renews scales and
    // geometry. That connection keeps the host and port that ThreadBody copied at its beginning;
    // new ones count from the next thread on.
    ReadConfigFile();
    std::lock_guard<std::mutex> guard(threadLock_);
    if (threadAlive.load()) {
        return;
    }
    // The previous thread has ended by itself (closed or failed connection): collect it first.
    if (thread.joinable()) {
        // Assigning a new thread to one that is still joinable would end the process.
        thread.join();
    }
    stopRequest.store(false);
    // Set before the thread exists: a second Start then sees it at once, and the false that a
    // quickly failing thread stores at its end cannot be overwritten.
    threadAlive.store(true);
    thread = std::thread([this] { ThreadBody(); });
}

int CameraIFMO2D::Stop()
{
    std::lock_guard<std::mutex> guard(threadLock_);
    // The request comes before the shutdown, so a read that returns because of the shutdown finds
    // the flag set when the loop tests it.
    stopRequest.store(true);
    client.Shutdown();
    if (thread.joinable()) {
        // A thread cannot join itself, so a call from the client thread lets it run out detached.
        // Other callers wait with threadLock_ held, which cannot deadlock because ThreadBody does
        // not take that mutex.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    return 0;
}

// Connects once and does not retry: a failed or closed connection ends the thread, and only
// another Start brings a new one.
void CameraIFMO2D::ThreadBody()
{
    ThreadSetup::Begin("cam-ifm");
    LogSingleton& log = LogSingleton::instance();
    Camera::RunGuarded("IFM O2D Client: exception: ", [&] {
        std::string host;
        int hostPort = 0;
        {
            // Copied so that the connection attempt runs without the lock and GetTargetPos is not
            // held up by it.
            std::lock_guard<std::mutex> lock(lock_);
            host = ip;
            hostPort = port;
        }
        char line[128];
        std::snprintf(line, sizeof line, "Camera Client IFM O2D connecting to %s port %d", host.c_str(), hostPort);
        Report(line);
        if (!client.setup(host, hostPort)) {
            Report("IFM O2D Client: Could not connect to camera");
            // Leaves only the guarded function; the clean-up below it still runs.
            return;
        }
        running.store(true);
        char buffer[messageSize];
        while (!stopRequest.load()) {
            int timeoutMs = 100;
            if (!client.dataAvailable(timeoutMs)) {
                continue;
            }
            const int n = client.readBytes(buffer, sizeof buffer);
            if (n == 0) {
                // The sensor has gone: end here rather than spin on a closed connection.
                log.add("IFM O2D Client: connection closed by the camera");
                break;
            }
            // A negative count is not parsed and does not end the connection; the loop pauses and
            // tries again.
            if (n > 0) {
                ParseMessage(std::string(buffer, static_cast<std::size_t>(n)));
            }
            clock_->SleepFor(std::chrono::milliseconds(100));
        }
    });
    Report("IFM O2D Client: stopping com thread...");
    client.Close();
    {
        // No stale target once the connection is gone.
        std::lock_guard<std::mutex> lock(lock_);
        resultValid = false;
    }
    running.store(false);
    // Comes last because Start takes a false here as leave to begin a new thread, which would use
    // the same client while this one was still closing it.
    threadAlive.store(false);
}

// Takes one message from text to result. The FAIL search starts at index 1 and so ignores the
// first character and accepts the text later on too, whereas PASS must stand at the very
// beginning; the values follow its 13 characters.
int CameraIFMO2D::ParseMessage(const std::string& message)
{
    int result = -2;
    if (message.size() > 1 && message.find("000startFAIL", 1) != std::string::npos) {
        result = -1;
    } else if (message.compare(0, 13, "0000startPASS") == 0) {
        Camera::SmartCameraValues values;
        if (Camera::ReadPassValues(message.data() + 13, message.size() - 13, values)) {
            {
                // The lock ends with this block because TransformPixelToMM takes the same
                // non-recursive mutex.
                std::lock_guard<std::mutex> lock(lock_);
                pixelX = values.pixelX;
                pixelY = values.pixelY;
                modelClass = values.modelClass;
            }
            // Whole degrees, cut toward zero; a value beyond the int range is no angle.
            const double angle = std::trunc(values.angle);
            // Guards the cast, which is undefined for values an int cannot hold. An angle of -12.7
            // becomes -12 and passes; 3000000000 fails the test, and so does NaN, since
            // comparisons with it are false.
            if (std::fabs(angle) < 2147483647.0) {
                TransformPixelToMM(values.pixelX, values.pixelY, static_cast<int>(angle));
                result = 0;
            }
        }
    }
    // A message that is not a complete PASS withdraws the previous target, so GetTargetPos does
    // not deliver an object the camera no longer reports.
    if (result != 0) {
        std::lock_guard<std::mutex> lock(lock_);
        resultValid = false;
    }
    logObjectInfo();
    return result;
}

int CameraIFMO2D::TransformPixelToMM(int x, int y, int angle)
{
    if (updatingSettings.load()) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(lock_);
    // Pixels are measured from the image centre, then scaled. With both scales 0.5, pixel (330,
    // 200) gives (5, -20), and ZDistance is the third coordinate before the matrix is applied.
    const DataTypes::Vector3 c(static_cast<float>(static_cast<double>(scaleX) * (static_cast<double>(x) - centreX)),
                               static_cast<float>(static_cast<double>(scaleY) * (static_cast<double>(y) - centreY)),
                               zDistance);
    resultPosition = transfer * c;
    resultAngle = static_cast<float>(angle);
    resultValid = true;
    return 0;
}

int CameraIFMO2D::GetTargetPos(float position[3], float orientation[3], int& cls) const
{
    std::lock_guard<std::mutex> lock(lock_);
    if (!resultValid) {
        return 0;
    }
    position[0] = resultPosition.x;
    position[1] = resultPosition.y;
    position[2] = resultPosition.z;
    float angle = resultAngle;
    // Brings the angle into the half-turn range by one full turn: 190 becomes -170 and -190
    // becomes 170, while 180 and -180 stay.
    if (angle > 180.0f) {
        angle -= 360.0f;
    }
    if (angle < -180.0f) {
        angle += 360.0f;
    }
    orientation[0] = angle;
    cls = modelClass;
    return 1;
}

// Called after every parsed message, so it thins out repeats. A found target reported at second
// 100 is kept quiet up to second 105 and sent again from 106, but losing it is reported at once.
void CameraIFMO2D::logObjectInfo()
{
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->MonotonicNow().time_since_epoch()).count();
    std::string text;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // reportedOnce is needed because the monotonic clock may itself be near 0, where the
        // initial lastReportTime would pass for a recent report and suppress the first one.
        const bool recent = reportedOnce && now - lastReportTime <= reportIntervalSeconds;
        if (resultValid) {
            if (lastReportValid && recent) {
                return;
            }
            char line[256];
            std::snprintf(line, sizeof line,
                          "IFM O2D Client: Got target position  x=%3.2f y=%3.2f rot=%3.2f,  camera origin x=%dpx "
                          "y=%dpx,  type=%i",
                          static_cast<double>(resultPosition.x), static_cast<double>(resultPosition.y),
                          static_cast<double>(resultAngle), pixelX, pixelY, modelClass);
            text = line;
            lastReportValid = true;
        } else {
            if (!lastReportValid && recent) {
                return;
            }
            text = "IFM O2D Client: No object recognized";
            lastReportValid = false;
        }
        lastReportTime = now;
        reportedOnce = true;
    }
    // Sent after the lock is released; the early returns above skip it.
    DisplayMessages::instance().ServerSetMessage(text);
}

} // namespace PluginFramework
