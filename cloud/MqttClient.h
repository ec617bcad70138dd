// The cloud client: publishes the controller's identity, telemetry and two cameras' pictures to an MQTT broker over TLS.
#pragma once

#include "cloud/CameraData.h"
#include "cloud/TelemetryData.h"
#include "foundation/Clock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CommandSource;
class RobotMaster;
namespace Camera {
class CameraManager;
}

namespace Cloud {

// Topic suffixes, each appended to the topic base "user/<user>/robot/<client ID>".
namespace MqttTopics {
constexpr const char* StatusRobotName = "/Basics/RobotName";
constexpr const char* StatusRobotOwner = "/Basics/RobotOwner";
constexpr const char* StatusConnectionStatus = "/Basics/ConnectionStatus";
constexpr const char* StatusSWVersion = "/Basics/SWVersion";
constexpr const char* StatusSWDeviceID = "/Basics/DeviceID";
constexpr const char* StatusSWType = "/Basics/Type";
constexpr const char* StatusLastMessageTopic = "/Status/LastMessage";
constexpr const char* StatusErrorStringTopic = "/Status/ErrorString";
constexpr const char* StatusErrorCodesTopic = "/Status/ErrorCodes";
constexpr const char* StatusTemperaturesPCBTopic = "/Status/TemperaturesPCB";
constexpr const char* StatusProgramRunningTopic = "/Status/ProgramRunning";
constexpr const char* StatusSubProgramsTopic = "/Status/SubPrograms";
constexpr const char* StatusCurrentCommandTopic = "/Status/CurrentCommand";
constexpr const char* StatisticsUpTimeCompleteTopic = "/Statistics/UpTimeComplete";
constexpr const char* StatisticsUpTimeLastTopic = "/Statistics/UpTimeLast";
constexpr const char* StatisticsUpTimeEnabledTopic = "/Statistics/UpTimeEnabled";
constexpr const char* StatisticsUpTimeMotionTopic = "/Statistics/UpTimeMotion";
constexpr const char* StatisticsProgramStartsTopic = "/Statistics/ProgramStarts";
constexpr const char* ImageEnvironmentTopic = "/Pictures/2DEnvironment";
constexpr const char* ImageWorkareaTopic = "/Pictures/2DWorkarea";
} // namespace MqttTopics

// Where the broker is: its host (no default: the unit's project names it), its port and the
// trust store, a PEM file below the data root that is the only CA the client trusts.
struct BrokerSettings {
    static constexpr int defaultPort = 8883;
    static constexpr const char* defaultTrustStore = "ISRG_Root_X1.pem";
    std::string host;
    int port = defaultPort;
    std::string trustStore = defaultTrustStore;
};

// Threads: the main thread and the text clients' threads call the setters; the updater thread
// reconnects and publishes; the MQTT library calls back on its own threads. Connecting, publishing
// and disconnecting hold the client mutex; the texts live under a mutex of their own; flags are
// atomic. The library's callbacks never take the client mutex (the library calls them under its
// own lock), and a callback of a replaced library client does nothing.
class MqttClient {
public:
    static constexpr int telemetryPeriodS = 5;
    static constexpr int picturePeriodS = 2;
    static constexpr int updaterPassMs = 500;
    static constexpr int updaterStepMs = 20;
    static constexpr int firstBackOffS = 15;
    static constexpr int maximumBackOffS = 60;
    static constexpr std::size_t maxClientIdLength = 23;

    // cameras: the registry the pictures come from (the process's by default).
    explicit MqttClient(RobotMaster* rm, Clock& clock = Clock::System(), Camera::CameraManager* cameras = nullptr);
    // Stops the updater, disconnects and destroys the library client.
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Takes effect at the next connection attempt.
    void SetBroker(const BrokerSettings& broker);
    BrokerSettings GetBroker() const;

    void SetEnabled(bool enabled);
    bool IsEnabled() const { return enabled_.load(); }
    bool IsConnected() const { return connected_.load(); }

    void SetClientId(const std::string& id);
    std::string GetClientId() const;
    void SetRobotName(const std::string& name);
    std::string GetRobotName() const;
    void SetRobotOwner(const std::string& owner);
    std::string GetRobotOwner() const;
    void SetCameraEnvironment(const std::string& name) { environment_.SetCameraName(name); }
    std::string GetCameraEnvironment() const { return environment_.GetCameraName(); }
    void SetCameraWorkarea(const std::string& name) { workarea_.SetCameraName(name); }
    std::string GetCameraWorkarea() const { return workarea_.GetCameraName(); }

    void SetCredentials(const std::string& user, const std::string& password);
    void ClearCredentials();
    bool AreCredentialsSet() const;
    // The stored form, as the project file holds it; no connection attempt.
    void SetEncryptedCredentials(const std::string& stored);
    std::string GetEncryptedCredentials() const;
    bool GetCredentials(std::string* user, std::string* password) const;

    // The hook the text server installs: called when the connection comes up, is lost or closed,
    // and when credentials are handed over, cleared or refused. It must not block.
    void SetInfoChangedCallback(std::function<void()> callback);

    void Connect();
    void Reconnect() { Connect(); }
    void Disconnect();
    void Start();
    void Stop();

    // The library's delivery token, or -1 when not connected or refused.
    int PublishMessage(const std::string& topic, const void* bytes, int length, int qos, bool retained);
    int PublishMessage(const std::string& topic, const std::string& text, int qos, bool retained);

    bool UpdateTopicBase();
    std::string GetTopicBase() const;
    void SendBasicData();
    void SendData();
    // The thread body; ends when switched off or when the generation is no longer g.
    void Updater(unsigned g);

    // ---- the library's callbacks, through the free functions of the same names ----
    void OnConnect();
    void OnConnectFailure();
    void OnConnectionLost();
    void OnDisconnect();
    void OnDisconnectFailure();
    void OnSendFailure();
    void OnMessageDelivered(int token);

    // Which library client a callback belongs to; callbacks of a replaced one do nothing.
    struct HandleContext {
        MqttClient* client;
        std::uint64_t id;
    };
    bool IsCurrent(const HandleContext* context) const;

private:
    // enabled := false, generation + 1, join the updater (never from itself), Disconnect.
    void SwitchOff();
    // UpdateTopicBase's switch-off: on the updater through the command path, elsewhere SwitchOff.
    void SwitchOffFromUpdater();
    void CallInfoChanged();
    void DestroyHandle(void* handle);
    long long NowS() const;
    // What one connect attempt found: the CA file inside the data root, the credentials, the client ID.
    struct ConnectRequest {
        std::string caPath;
        std::string user;
        std::string password;
        std::string clientId;
    };
    // Connect's checks of the broker, CA file, credentials and client ID; each refusal logs why.
    bool PrepareConnect(const BrokerSettings& broker, ConnectRequest* request);
    // The library client for uri and clientId, made anew when either changed. Under clientMutex_
    // (lock), which is let go while an old client is destroyed.
    bool MakeHandle(std::unique_lock<std::recursive_mutex>& lock, const std::string& uri, const std::string& clientId);
    // Sends the connect request with what caPath_, willTopic_ and the connect credentials hold.
    void StartConnect();

    RobotMaster* rm_;
    Clock& clock_;
    // The "Cloud" source on the controller's command path; null without a controller.
    std::shared_ptr<CommandSource> requests_;

    mutable std::mutex dataMutex_;  // the texts below
    BrokerSettings broker_;
    std::string clientId_ = "na";
    std::string robotName_;
    std::string robotOwner_;
    std::string encryptedCredentials_;
    std::string topicBase_;
    std::function<void()> infoChanged_;

    std::recursive_mutex clientMutex_;  // connecting, publishing, disconnecting
    void* handle_ = nullptr;            // the library client
    std::string handleUri_;
    std::string handleClientId_;
    std::atomic<std::uint64_t> handleId_{0};
    std::vector<std::unique_ptr<HandleContext>> contexts_;
    // What the connect request points to; kept until the next one.
    std::string caPath_;
    std::string willTopic_;
    std::string connectUser_;
    std::string connectPassword_;

    std::atomic<bool> created_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> enabled_{false};
    std::atomic<unsigned> generation_{0};
    std::atomic<int> pendingToken_{-1};
    std::atomic<bool> basicDataPending_{false};  // set by the connect callback, sent by the updater

    std::mutex threadMutex_;  // the updater thread object
    std::thread updater_;
    std::atomic<std::thread::id> updaterId_{};

    // Updater thread only.
    TelemetryData telemetry_;
    long long lastTelemetryS_ = 0;
    CameraData environment_;
    CameraData workarea_;
};

} // namespace Cloud
