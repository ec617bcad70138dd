// Project files: any bytes as the project that the front-end file names, opened on a controller that
// is never started. The data root holds robot files on the second-generation, CANopen and no bus, a
// tool and a program, so the robot, tool, external axis, I/O module, output, PLC and trigger
// sections reach the objects they configure. Nothing is connected and no cycle runs. A project that
// opened far enough to be found is then written back: a failed write leaves the file as it was, a
// done one leaves a project file that parses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <tinyxml2.h>

#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "foundation/PowerOff.h"
#include "foundation/ProcessHealth.h"
#include "fuzz/FuzzKit.h"
#include "fuzz/FuzzScratch.h"
#include "hardware/HardwareProtocol.h"

namespace {

using FuzzKit::InstantClock;

// The second-generation bus robot, and the only one of the three with a Brake section. The XML
// itself is fixed and well formed, so whatever varies between runs comes from the project file
// that refers to it.
const char* const gantry = R"(<?xml version="1.0"?>
<Robot>
  <BusConfiguration Protocol="ZELCANV2" CycleTimeMS="10" GapMS="0.5">
    <Joints NrOfJoints="3"/>
    <Joint0 ID="16" GearScale="50" GearZero="0" GearPlay="0" GearPlayInc="0" CurrentScale="0.1" CurrentZero="0"/>
    <Joint1 ID="32" GearScale="50" GearZero="0" GearPlay="0" GearPlayInc="0" CurrentScale="0.1" CurrentZero="0"/>
    <Joint2 ID="48" GearScale="100" GearZero="0" GearPlay="0" GearPlayInc="0" CurrentScale="0.1" CurrentZero="0"/>
  </BusConfiguration>
  <Referencing Mandatory="false"/>
  <Kinematic Type="Cartesian3Axis" dirA1="1 0 0" dirA2="0 1 0" dirA3="0 0 -1"/>
  <SoftwareMinMax A1Min="0" A1Max="600" A2Min="0" A2Max="400" A3Min="0" A3Max="250"/>
  <JointVelocities A1="250" A2="250" A3="150"/>
  <JointAccelerations A1="1000" A2="1000" A3="800"/>
  <Brake Active="true" DOutChannel="3"/>
  <Velnor DebugMode="true" DisplayPort="/dev/null" FunctionButtonRefAll="refall" IgnoreConsistencyCheck="false"/>
  <PathGeneration Optimize="true" SlicingMS="50" LookAhead="3" GeneratorType="01Joint" SmoothDistCart="100" SmoothDistJoint="10"/>
</Robot>
)";

// The CANopen robot covers values the gantry lacks: mandatory referencing, a negative gear scale
// on its third joint, minimum limits below zero and a Kinematic element without direction
// attributes.
const char* const canopen = R"(<?xml version="1.0"?>
<Robot>
  <BusConfiguration Protocol="CANopen_CSP" CycleTimeMS="8" GapMS="0.5" SyncGapMS="1" UsePDOs="true">
    <Joints NrOfJoints="3"/>
    <Joint0 ID="1" GearScale="100" GearZero="0" GearPlay="0" GearPlayInc="0"/>
    <Joint1 ID="2" GearScale="100" GearZero="0" GearPlay="0" GearPlayInc="0"/>
    <Joint2 ID="3" GearScale="-50" GearZero="0" GearPlay="0" GearPlayInc="0"/>
  </BusConfiguration>
  <Referencing Mandatory="true"/>
  <Kinematic Type="Cartesian3Axis"/>
  <SoftwareMinMax A1Min="-5" A1Max="500" A2Min="-5" A2Max="500" A3Min="-5" A3Max="300"/>
  <JointVelocities A1="100" A2="100" A3="100"/>
  <JointAccelerations A1="500" A2="500" A3="500"/>
  <PathGeneration Optimize="false" SlicingMS="20" LookAhead="2" GeneratorType="02Linear" SmoothDistCart="50" SmoothDistJoint="5"/>
</Robot>
)";

// With no Joints, Referencing or PathGeneration elements, this robot takes the reader through
// start-up with those sections absent.
const char* const plain = R"(<?xml version="1.0"?>
<Robot>
  <BusConfiguration Protocol="None" CycleTimeMS="10"/>
  <Kinematic Type="Cartesian3Axis"/>
  <SoftwareMinMax A1Min="-5" A1Max="500" A2Min="-5" A2Max="500" A3Min="-5" A3Max="300"/>
  <JointVelocities A1="100" A2="100" A3="100"/>
  <JointAccelerations A1="500" A2="500" A3="500"/>
</Robot>
)";

// The tool's BusID of 60 differs from the gantry's joint IDs 16, 32 and 48, so the two can be
// combined without sharing an ID.
const char* const busTool = R"(<?xml version="1.0"?>
<Tool>
  <OFFSET OffsetX="0" OffsetY="0" OffsetZ="50" OffsetA="0" OffsetB="0" OffsetC="0"/>
  <KINEMATIC Motion="linear"/>
  <INTERFACE Protocol="bus" BusID="60" GearScale="10" GearZero="0"/>
</Tool>
)";

struct Owners : ProjectSectionOwners {};

// Built once per process and kept across inputs. It holds what each short-lived controller and
// project manager points to, so it must outlive them.
struct Fixture {
    Fixture()
    {
        FuzzKit::ForbidPowerOff();
        LogSingleton& log = LogSingleton::CreateInstance(FuzzKit::QuietLogOptions(clock));
        root = FuzzScratch::Folder();
        log.SetWorkingDirectory(root);
        // This path has to name the same file as projectPath below, because OpenProject is given
        // no path and the input is reached through this entry.
        Put("ZELFrontend.xml", "<ZELModule><StartUp Project=\"Data/Projects/Fuzz.prj\"/></ZELModule>");
        Put("Data/Robots/Gantry/Gantry.xml", gantry);
        Put("Data/Robots/Cells/Arm/Arm.xml", canopen);
        Put("Data/Robots/Plain/Plain.xml", plain);
        Put("Data/Tools/NoTool.xml", "<Tool><KINEMATIC Motion=\"none\"/><INTERFACE Protocol=\"none\"/></Tool>");
        Put("Data/Tools/Bus.xml", busTool);
        Put("Data/Programs/Demo.xml", "<Program><Comment Descr=\"d\"/></Program>");
        // The input is written with fopen, which creates no folders, so this one must exist
        // beforehand.
        std::filesystem::create_directories(root + "Data/Projects");
        projectPath = root + "Data/Projects/Fuzz.prj";
    }
    // Joins root and relative without adding a separator, so root has to end in one. Missing
    // parent folders are created and an existing file is replaced.
    void Put(const std::string& relative, const char* text) const
    {
        const std::filesystem::path path = root + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    InstantClock clock;
    std::string root;
    std::string projectPath;
    Owners owners;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    {
        // The file is closed before the project is opened, so the reader sees all the bytes.
        // Buffered data may fail only at fclose, hence its result counts too; an input that was
        // not fully stored is skipped, not reported.
        std::FILE* file = std::fopen(fixture.projectPath.c_str(), "wb");
        if (file == nullptr) {
            return 0;
        }
        // An empty input skips fwrite and still yields an empty project file, which is a case
        // worth opening.
        const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
        if (std::fclose(file) != 0 || !written) {
            return 0;
        }
    }
    // Both singletons outlive an input, so they are reset here; otherwise a result could depend on
    // the inputs run before and a crash might not reproduce alone.
    ProcessHealth::instance().set_opMode(opModeNormal);
    ControllerSettings::instance().set_robotGripper("");
    RobotMaster rm;
    rm.SetClock(&fixture.clock);
    // Declared after rm, so it is destroyed first, while the controller it worked on still exists.
    ProjectManager pm(&fixture.owners, fixture.clock);
    pm.OpenProject(&rm);
    // Protocol() can be null, so it is tested before the connection status is asked for.
    if (rm.Protocol() && rm.Protocol()->GetConnectionStatus()) {
        std::abort();
    }
    if (rm.Outputs().TriggerStartsRunning() != 0) {
        std::abort();
    }
    if (!pm.projectFilePath.empty()) {
        const std::string before(reinterpret_cast<const char*>(data), size);
        pm.QueueUpdateProjectFile();
        const bool written = pm.UpdateConfiguration(&rm, true);
        // Read in binary mode, since the bytes are compared exactly with the input.
        std::ifstream in(fixture.projectPath, std::ios::binary);
        const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        tinyxml2::XMLDocument doc;
        // After a failed write, a 40-byte input must still be the same 40 bytes on disk. After a
        // successful one the bytes may differ, but they must parse and have a ProjectFile element
        // at the top level.
        if (!written ? after != before
                     : doc.Parse(after.data(), after.size()) != tinyxml2::XML_SUCCESS ||
                           doc.FirstChildElement("ProjectFile") == nullptr) {
            std::abort();
        }
    }
    return 0;
}
