// The smart-camera plug-in: an ifm O2D client with its own configuration file, reporting to the text clients.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/Clock.h"
#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "vision/TCPClient.h"

namespace PluginFramework {

class CameraIFMO2D {
public:
    static constexpr const char* defaultConfigFileName = "ConfigSmartCameraIFMO2D.xml";
    static constexpr int reportIntervalSeconds = 5;
    static constexpr std::size_t messageSize = 1024;

    CameraIFMO2D() = default;
    // Ends the client thread.
    virtual ~CameraIFMO2D();
    CameraIFMO2D(const CameraIFMO2D&) = delete;
    CameraIFMO2D& operator=(const CameraIFMO2D&) = delete;

    // Reads the configuration file, then starts the client thread unless one is alive (one
    // thread at a time); returns without waiting for the connection.
    void Start();
    // Asks the client thread to end, ends its connection so a waiting read returns, and waits.
    int Stop();
    // 0 on success; 81 to 85 (the serious-failure reason's number) with the previous settings kept.
    int ReadConfigFile();
    // 0 PASS (all seven values read), -1 FAIL, -2 anything else.
    int ParseMessage(const std::string& message);
    // -1 while the settings are being replaced (the result stays); otherwise the result position
    // T x (scale x (x - 320), scale y (y - 240), ZDistance), the angle, valid; 0.
    int TransformPixelToMM(int x, int y, int angle);
    // 1 with the valid result: position, orientation[0] the angle within -180..180 (orientation[1]
    // and [2] untouched), the class; 0 without writing anything.
    int GetTargetPos(float position[3], float orientation[3], int& modelClass) const;
    // The server message on a change between found and not found, otherwise at most every 5 s.
    void logObjectInfo();

    // Connected and reading messages.
    bool IsRunning() const { return running.load(); }
    // The client thread exists (connecting, reading or ending).
    bool IsThreadAlive() const { return threadAlive.load(); }

    // Seams, set before Start: the file name below "<program path>/Data/Plugins/", and the clock.
    std::string configFileName = defaultConfigFileName;
    void SetClock(Clock* clock) { clock_ = clock; }

private:
    void ThreadBody();
    // Sets the reason and operation mode 1, logs and sends the texts; returns the number.
    int ConfigFailure(int number, const char* reason, const std::string& logLine, const std::string& message);

    std::atomic<bool> running{false};
    std::atomic<bool> stopRequest{false};
    std::atomic<bool> threadAlive{false};
    std::atomic<bool> updatingSettings{false};

    mutable std::mutex lock_;  // settings, result and report fields
    int centreX = 320;
    int centreY = 240;
    std::string ip;
    int port = 0;
    float maxWaitTime = 0.0f;
    float scaleX = 1.0f;
    float scaleY = 1.0f;
    DataTypes::Vector3 origin;
    DataTypes::Vector3 look;
    DataTypes::Vector3 up;
    float zDistance = 0.0f;
    DataTypes::Matrix44 transfer;
    DataTypes::Vector3 resultPosition;
    int pixelX = 0;
    int pixelY = 0;
    float resultAngle = 0.0f;
    int modelClass = -1;
    bool resultValid = false;
    bool lastReportValid = false;
    long long lastReportTime = 0;
    bool reportedOnce = false;

    TCPClient client;
    std::thread thread;
    std::mutex threadLock_;  // Start and Stop from the interpreters' threads
    Clock* clock_ = &Clock::System();
};

} // namespace PluginFramework
