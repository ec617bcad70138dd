// Robot configuration files: any bytes as the robot file (and as the CANopen parameter file beside
// it) through the controller's start-up, which reads its own sections, the kinematic's and those of
// the bus protocol the file names, and through the second-generation and CANopen protocol readers
// on their own. Nothing is connected and no cycle runs.
//
// A file naming the first-generation protocol or the six-axis arm only goes through the controller's
// own reader: the readers of those two end the process on bad input by design.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <tinyxml2.h>

#include "core/RobotMaster.h"
#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "foundation/PowerOff.h"
#include "foundation/ProcessHealth.h"
#include "fuzz/FuzzKit.h"
#include "fuzz/FuzzScratch.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/HardwareProtocolCANopen.h"
#include "hardware/HardwareProtocolZELCANV2.h"

namespace {

using FuzzKit::InstantClock;

const char* const robotType = "Fuzz";

struct Fixture {
    Fixture()
    {
        FuzzKit::ForbidPowerOff();
        LogSingleton& log = LogSingleton::CreateInstance(FuzzKit::QuietLogOptions(clock));
        root = FuzzScratch::Folder();
        log.SetWorkingDirectory(root);
        ControllerSettings::instance().set_robotGripper("");
        std::filesystem::create_directories(root + "Data/Robots/" + robotType);
        robotFile = std::string(robotType) + "/" + robotType + ".xml";
        robotPath = root + "Data/Robots/" + robotFile;
        parameterPath = root + "Data/Robots/" + robotType + "/CANopenParameter.xml";
    }
    InstantClock clock;
    std::string root;
    std::string robotFile;
    std::string robotPath;
    std::string parameterPath;
};

bool Write(const std::string& path, const uint8_t* data, size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

bool Is(const tinyxml2::XMLElement* robot, const char* element, const char* attribute, const char* value)
{
    const tinyxml2::XMLElement* e = robot->FirstChildElement(element);
    const char* text = e != nullptr ? e->Attribute(attribute) : nullptr;
    return text != nullptr && std::string(text) == value;
}

bool EndsProcessOnBadInput(const std::string& path)
{
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        return false;
    }
    const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    return robot != nullptr && (Is(robot, "BusConfiguration", "Protocol", "ZELCAN") ||
                                Is(robot, "Kinematic", "Type", "StandardSixAxisPlus"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    if (!Write(fixture.robotPath, data, size) || !Write(fixture.parameterPath, data, size)) {
        return 0;
    }
    ProcessHealth::instance().set_opMode(opModeNormal);
    {
        RobotMaster rm;
        rm.SetClock(&fixture.clock);
        if (EndsProcessOnBadInput(fixture.robotPath)) {
            rm.ReadConfigFile(fixture.robotPath);
        } else {
            rm.Init("Fuzz", robotType, fixture.robotFile);
        }
        if (rm.Protocol() && rm.Protocol()->GetConnectionStatus()) {
            std::abort();
        }
    }
    {
        HardwareProtocolZELCANV2 protocol(nullptr, fixture.clock);
        protocol.Init("Fuzz", robotType, fixture.robotPath);
    }
    {
        Hardware::HardwareProtocolCANopen protocol(nullptr, Hardware::InterpolatedPosition, fixture.clock);
        protocol.Init("Fuzz", robotType, fixture.robotPath);
        protocol.InitCANopenParameterFile(robotType);
    }
    return 0;
}
