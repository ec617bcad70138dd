// What the two network smart cameras share: settings, camera-to-robot transform, frames and the client thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/Clock.h"
#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "vision/CameraInterface.h"
#include "vision/SmartCameraFrame.h"
#include "vision/TCPClient.h"

namespace Camera {

// The polled kind (CameraBinPicking) asks for every result; the pushing kind (CameraIFMO2D) reads
// what the sensor sends and turns pixels into robot coordinates. Differences are the kind flag's.
class SmartCamera : public CameraInterface {
public:
    static constexpr int centreX = 320;
    static constexpr int centreY = 240;
    static constexpr int reconnectWaitMs = 5000;
    static constexpr int polledTimeoutMs = 4000;   // without data, the polled kind reconnects
    static constexpr int pushedTimeoutMs = 5000;   // without frames, the pushing kind reconnects
    static constexpr int dataChecks = 10;          // checks for an answer to one request
    static constexpr int dataCheckPauseMs = 20;

    // Ends the client thread.
    ~SmartCamera() override;

    // Starts the client thread if the camera is active and the thread does not run; the pushing
    // kind also starts encoding when pictures are enabled.
    void Start() override;
    // Ends the client thread and waits for it (within about 100 ms of a wait).
    void Stop() override;
    // The valid result while connected: position, (angle within -180..180, 0, 0), model class.
    // Otherwise zeros, class -1 and false. A valid result at the origin is still a target.
    bool GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& modelClass) const override;
    // The shared attributes and the kind's own; absent ones keep their values. Always accepted.
    bool Read(const tinyxml2::XMLElement* element) override;
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument* document) const override;
    std::string GetKVTConfigString(int count) const override;
    int GetStatus() const override;

    // Builds the transfer matrix from up, look and origin (up and look are changed in place).
    void CreateTransferMatrix();
    // Pixel position to robot coordinates through the transfer matrix (pushing kind).
    void TransformPixelToMM(int x, int y, double angle);
    void PrintConfig() const;
    // Takes one frame as the client thread does after cutting it from the stream.
    void ProcessFrame(const unsigned char* frame, std::size_t length);

    // Seam: the clock of time-outs and waits; not owned, set before Start.
    void SetClock(Clock* clock) { clock_ = clock; }
    bool IsConnected() const { return connected.load(); }
    bool IsRunning() const { return run.load(); }

    // ---- settings, set before the camera starts ----
    std::string ip;
    int port = 0;
    double scaleX = 1.0;  // mm per pixel (pushing kind)
    double scaleY = 1.0;
    DataTypes::Vector3 origin;
    DataTypes::Vector3 look;
    DataTypes::Vector3 up;
    double zDistance = 0.0;

protected:
    SmartCamera(const char* typeId, const std::string& name, bool polled);

private:
    void ThreadMainLoop();
    void RunConnection(SmartCameraFrameAssembler& assembler, unsigned char* chunk);
    // Waits up to ms in 100 ms steps; false when the run flag went down.
    bool WaitRunning(int ms);
    long long NowMs() const;
    const char* Prefix() const;

    const bool polled_;
    std::atomic<bool> run{false};
    std::atomic<bool> connected{false};
    std::atomic<long long> lastFrameMs{0};
    bool transformBuilt = false;
    DataTypes::Matrix44 transfer;

    mutable std::mutex resultLock;  // position, angle, class and valid as one unit
    DataTypes::Vector3 resultPosition;
    double resultAngle = 0.0;
    int resultClass = -1;
    bool resultValid = false;

    TCPClient client;
    std::thread clientThread;
    Clock* clock_ = &Clock::System();
};

} // namespace Camera
