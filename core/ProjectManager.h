// The project: reads the front-end file and the project file once at start-up and configures the controller from them.
#pragma once

#include <atomic>
#include <string>

namespace tinyxml2 {
class XMLElement;
}
class RobotMaster;

// Receivers of the project sections that belong to the cameras, the Modbus server and the cloud
// client. The bodies do nothing until those subsystems take the sections over.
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
    };
    virtual ~ProjectSectionOwners() = default;
    virtual void ReadCameras(tinyxml2::XMLElement* /*cameras*/) {}
    virtual void SetModbus(int /*port*/, int /*maxConnections*/) {}
    virtual void SetCloud(const CloudSettings& /*settings*/) {}

    // The owners of the running process (do-nothing for now).
    static ProjectSectionOwners& Process();
};

class ProjectManager {
public:
    static constexpr const char* frontEndFileName = "ZELFrontend.xml";
    static constexpr std::size_t maxProjectNameLength = 1023;

    explicit ProjectManager(ProjectSectionOwners* owners = &ProjectSectionOwners::Process());

    // 0 when the project loaded; 1 to 3 front-end file failures, 4 and 5 caught exceptions, else the
    // result of ReadProjectFile. Failures with a reason also set operation mode 1.
    int OpenProject(RobotMaster* rm);
    // projectName relative to the data root; 0 on success, 1 to 6 on failure.
    int ReadProjectFile(const std::string& projectName, RobotMaster* rm);

    // Marks the project for the debounced write-back.
    void QueueUpdateProjectFile() { updateQueued = true; }
    // The debounced write-back; force writes pending changes at once.
    void UpdateConfiguration(RobotMaster* rm, bool force);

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

    ProjectSectionOwners* owners_;
};

// The integer value of the attribute, or defaultValue when it is missing or not an integer.
int QueryIntAttribOrDefault(tinyxml2::XMLElement* element, const char* name, int defaultValue);
