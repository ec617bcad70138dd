// The project: reads the front-end file and the project file once at start-up and configures the controller from them.
#pragma once

#include "foundation/Clock.h"

#include <atomic>
#include <mutex>
#include <string>

#include <tinyxml2.h>

class RobotMaster;

// Receivers of the project sections that belong to the cameras, the Modbus server and the cloud
// client. The bodies here do nothing; the process's owners hand the sections on.
class ProjectSectionOwners {
public:
    struct CloudSettings {
        bool active = false;
        std::string credentials;
        std::string clientId;
        std::string robotName;
        std::string robotOwner;
        std::string cameraEnvironment;
        std::string cameraWorkarea;
        // Optional: where the broker is ("BrokerHost", "BrokerPort") and the CA file below the data
        // root that it must be signed by ("TrustStore"); empty or 0: the cloud client's defaults.
        std::string brokerHost;
        int brokerPort = 0;
        std::string trustStore;
    };
    virtual ~ProjectSectionOwners() = default;
    virtual void ReadCameras(tinyxml2::XMLElement* /*cameras*/) {}
    virtual void SetModbus(int /*port*/, int /*maxConnections*/) {}
    virtual void SetCloud(const CloudSettings& /*settings*/) {}

    // The write-back asks the running owners for their sections. Each returns false while no owner
    // runs, and the project file then keeps that section as it is.
    // Fills the fresh, empty "Cameras" element with one child per camera.
    virtual bool WriteCameras(tinyxml2::XMLElement* /*cameras*/) { return false; }
    virtual bool GetModbus(int* /*port*/, int* /*maxConnections*/) { return false; }
    virtual bool GetCloud(CloudSettings* /*settings*/) { return false; }

    // Owners whose cameras go to the camera registry; the Modbus and cloud settings are not taken over.
    static ProjectSectionOwners& Process();
};

// The camera section belongs to the camera registry, below the core; the process's owners of the
// other sections build on this.
class CameraSectionOwners : public ProjectSectionOwners {
public:
    void ReadCameras(tinyxml2::XMLElement* cameras) override;
    bool WriteCameras(tinyxml2::XMLElement* cameras) override;
};

class ProjectManager {
public:
    static constexpr const char* frontEndFileName = "ZELFrontend.xml";
    static constexpr std::size_t maxProjectNameLength = 1023;

    // A pending change is written once no further change came for quietTimeMs, and at the latest
    // maximumDelayMs after the first one.
    static constexpr long long quietTimeMs = 3000;
    static constexpr long long maximumDelayMs = 15000;

    explicit ProjectManager(ProjectSectionOwners* owners = &ProjectSectionOwners::Process(),
                            Clock& clock = Clock::System());

    // 0 when the project loaded; 1 to 3 front-end file failures, 4 and 5 caught exceptions, else the
    // result of ReadProjectFile. Failures with a reason also set operation mode 1.
    int OpenProject(RobotMaster* rm);
    // projectName relative to the data root; 0 on success, 1 to 6 on failure.
    int ReadProjectFile(const std::string& projectName, RobotMaster* rm);

    // Marks the project for the debounced write-back; never blocks, from any thread.
    void QueueUpdateProjectFile();
    // The debounced write-back; force writes pending changes at once. Skips when another thread is
    // writing. False when a write failed: the change then stays pending and is tried again.
    bool UpdateConfiguration(RobotMaster* rm, bool force);
    // The forced write of the ordered exit: waits (bounded) for a write in progress elsewhere.
    void WritePendingAtExit(RobotMaster* rm);
    // One write of the project file from the running objects: 0 written, 1 the file cannot be
    // parsed, 2 it has no "ProjectFile", 3 it could not be saved.
    int UpdateProjectFile(RobotMaster* rm);
    // The text of an XML library error; true (and empty text) for success.
    static bool TranslateXmlError(tinyxml2::XMLError error, std::string& text);

    std::string projectFilePath;
    std::string startProgramFile;
    std::string logicProgramFile;
    float overridePercent = 40.0f;
    bool repeat = false;
    // Read by the main loop and the servers' threads while the project reader or a client sets them.
    std::atomic<bool> modbusEnabled{false};
    std::atomic<bool> updateQueued{false};

private:
    int ReadRobotAndPrograms(tinyxml2::XMLElement* project, RobotMaster* rm);
    int ReadExternalAxes(tinyxml2::XMLElement* project, RobotMaster* rm);
    void ReadOperationModes(tinyxml2::XMLElement* project);
    void ReadEnvironment(tinyxml2::XMLElement* project);
    // A program file named by the project: "\" turned into "/", refused when it leaves the programs folder.
    std::string ProgramName(const char* text, const char* attribute);

    // Write-back of the controller's own sections; each returns the element it wrote.
    tinyxml2::XMLElement* WriteRobotAndPrograms(tinyxml2::XMLElement* project, RobotMaster* rm);
    tinyxml2::XMLElement* WriteExternalAxes(tinyxml2::XMLElement* project, tinyxml2::XMLElement* after,
                                            RobotMaster* rm);
    void WriteOwnersSections(tinyxml2::XMLElement* project);
    long long NowMs() const;

    ProjectSectionOwners* owners_;
    Clock& clock_;
    // The project file's name below the data root, confined again at every write.
    std::string projectName_;
    // Monotonic milliseconds of the oldest and newest change not yet written; valid while updateQueued.
    std::atomic<long long> firstChangeMs_{0};
    std::atomic<long long> lastChangeMs_{0};
    std::mutex updateMutex_;
};
