// The data folder's disk full while the controller writes into it: a program uploaded by a text
// client, the project file (a changed override, written on its own and on SIGTERM) and the robot
// file (CONFIG changes, written at once). The client hears of the failure, the old files stay byte
// for byte, nothing half-written is left, the controller runs on with the change in effect and
// writes it once there is room.
#include "tests/system/SystemKit.h"

#include <tinyxml2.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace {

using namespace SystemKit;
namespace fs = std::filesystem;

// The cell's "Data" folder moved onto a tmpfs of 256 kB of its own, which the test fills up.
class SmallDisk {
public:
    // Empty when mounted, else why not.
    std::string Mount(const fs::path& data)
    {
        // In a mount namespace of this process where allowed: a test killed half-way leaves no mount.
        if (::unshare(CLONE_NEWNS) == 0)
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        const fs::path aside = data.string() + ".disk";
        fs::rename(data, aside);
        fs::create_directory(data);
        if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=256k") != 0) {
            const std::string why = std::strerror(errno);
            fs::remove(data);
            fs::rename(aside, data);
            return "mounting a size-limited tmpfs is refused here (" + why + "; needs root or CAP_SYS_ADMIN)";
        }
        data_ = data;
        fs::copy(aside, data, fs::copy_options::recursive);
        fs::remove_all(aside);
        return "";
    }
    ~SmallDisk()
    {
        if (!data_.empty() && ::umount(data_.c_str()) != 0)
            ::umount2(data_.c_str(), MNT_DETACH);
    }
    // Takes every free block; true when the next write would fail with ENOSPC.
    bool Fill()
    {
        const int fd = ::open((data_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
    void Free() { fs::remove(data_ / "filler"); }

private:
    fs::path data_;
};

class DiskFull : public ::testing::Test {
protected:
    void SetUp() override
    {
        cell.root.Write("Data/Programs/Cell/Old.xml", oldProgram);
        const std::string refused = disk.Mount(cell.root.Path() / "Data");
        if (!refused.empty())
            GTEST_SKIP() << refused;
        ASSERT_TRUE(cell.Start()) << cell.Log();
        op = cell.Connect();
    }
    void TearDown() override
    {
        // The controller and the bus end before their folder is unmounted.
        cell.StopController();
        cell.StopBus();
    }

    // The names in a folder below the data root.
    std::set<std::string> Names(const std::string& folder) const
    {
        std::set<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(cell.root.Path() / folder))
            names.insert(e.path().filename().string());
        return names;
    }
    // Sends an upload without waiting for its receipt.
    void SendUpload(const std::string& name, const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        op->Send("CMD UploadFileInit " + name + " " + std::to_string(lines.size()));
        for (const std::string& line : lines)
            op->Send("CMD UploadFileLine " + line);
        op->Send("CMD UploadFileFinish");
    }
    // The controller goes on with its telegrams.
    bool RunsOn()
    {
        return op->WaitCount("STATUS ", op->client.Count("STATUS ") + 10);
    }

    const std::string oldProgram = ProgramText(Joint(1, 100, 100, 50));
    Cell cell{Bus::SecondGeneration};
    SmallDisk disk;  // after the cell: unmounted before the scratch root goes
    std::unique_ptr<Operator> op;
};

// Several pages: more than the old file frees when it is truncated.
std::string LongProgram()
{
    std::string statements;
    for (int i = 1; i <= 40; ++i)
        statements += Joint(i, static_cast<float>(5 * i), 100, 50);
    return ProgramText(statements);
}

TEST_F(DiskFull, AnUploadFailsWithAMessageLeavesTheOldProgramAndSucceedsOnceThereIsRoom)
{
    const std::string program = LongProgram();
    ASSERT_TRUE(disk.Fill());
    for (const std::string name : {"Programs/Cell/Old.xml", "Programs/Cell/New.xml"}) {
        SCOPED_TRACE(name);
        const std::string failed = "KVT-Server: Upload of " + name + " failed: No space left on device";
        SendUpload(name, program);
        // The upload's end in the log, however it ended.
        ASSERT_TRUE(cell.velnor->WaitFor(
            [&](const std::vector<std::string>& lines) {
                for (const std::string& l : lines)
                    if (l.find(name) != std::string::npos &&
                        (l.find("failed") != std::string::npos || l.find("uploaded") != std::string::npos ||
                         l.find("Could not") != std::string::npos))
                        return true;
                return false;
            },
            limit))
            << cell.Log();
        ASSERT_EQ(cell.velnor->Count(failed), 1) << cell.Log();
        EXPECT_TRUE(op->WaitCount("MESSAGE " + failed, 1)) << cell.Log();
        EXPECT_EQ(op->client.Count("MESSAGE " + name + " uploaded"), 0);
        EXPECT_EQ(cell.root.Read("Data/Programs/Cell/Old.xml"), oldProgram);
        EXPECT_EQ(Names("Data/Programs/Cell"), std::set<std::string>{"Old.xml"});
    }
    ASSERT_TRUE(RunsOn()) << cell.Log();

    disk.Free();
    ASSERT_TRUE(op->Upload("Programs/Cell/Old.xml", program)) << cell.Log();
    EXPECT_EQ(cell.root.Read("Data/Programs/Cell/Old.xml"), program);
    EXPECT_EQ(Names("Data/Programs/Cell"), std::set<std::string>{"Old.xml"});
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
}

// The robot file as tinyxml2 prints it, without its "Brake" element.
std::string WithoutBrake(const std::string& text)
{
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.c_str()) != tinyxml2::XML_SUCCESS || doc.FirstChildElement("Robot") == nullptr)
        return "(not a robot file) " + text;
    tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    if (tinyxml2::XMLElement* brake = robot->FirstChildElement("Brake"))
        robot->DeleteChild(brake);
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return printer.CStr();
}

TEST_F(DiskFull, TheProjectAndRobotFilesStayAsTheyWereAndThePendingChangeIsWrittenOnceThereIsRoom)
{
    const std::string project = cell.root.Read("Data/Projects/Cell.prj");
    std::string robot = cell.root.Read("Data/Robots/Gantry/Gantry.xml");
    const std::string failed =
        "ProjectManager: Error while updating project file: Could not write temporary file (No space left on device)";
    const std::string updated = "ProjectManager: Project file " + cell.root.Root() + "Data/Projects/Cell.prj updated";
    const std::string robotPath = cell.root.Root() + "Data/Robots/Gantry/Gantry.xml";
    const std::string robotFailed =
        "RobotMaster: Updating robot configuration: Could not write " + robotPath + ": No space left on device";
    const std::string robotUpdated = "RobotMaster: robot configuration file " + robotPath + " updated";
    const auto untouched = [&] {
        EXPECT_EQ(cell.root.Read("Data/Robots/Gantry/Gantry.xml"), robot);
        EXPECT_EQ(Names("Data/Projects"), std::set<std::string>{"Cell.prj"});
        EXPECT_EQ(Names("Data/Robots/Gantry"), std::set<std::string>{"Gantry.xml"});
    };
    ASSERT_TRUE(disk.Fill());

    // A CONFIG change writes the robot file at once: the client hears that it could not, and the
    // change is in effect all the same.
    op->Send("CONFIG SetBrake 3");
    ASSERT_TRUE(op->WaitCount("CONFIGERROR Brake write_failed", 1)) << cell.Log();
    ASSERT_TRUE(WaitForCount(*cell.velnor, robotFailed, 1)) << cell.Log();
    op->Send("CONFIG GetBrake");
    EXPECT_TRUE(op->WaitCount("CONFIG Brake 3", 1)) << cell.Log();
    // The override is written after its quiet time, and kept for another try.
    op->Send("CMD Override 70");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return std::abs(s.override - 70.0f) < 0.01f; })) << cell.Log();
    ASSERT_TRUE(WaitForCount(*cell.velnor, failed, 1)) << cell.Log();
    EXPECT_EQ(cell.root.Read("Data/Projects/Cell.prj"), project);
    untouched();
    ASSERT_TRUE(RunsOn()) << cell.Log();

    // Room again: the pending changes are written without another one.
    disk.Free();
    ASSERT_TRUE(WaitForCount(*cell.velnor, updated, 1)) << cell.Log();
    const std::string written = cell.root.Read("Data/Projects/Cell.prj");
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(written.c_str()), tinyxml2::XML_SUCCESS) << written;
    EXPECT_FLOAT_EQ(doc.FirstChildElement("ProjectFile")->FirstChildElement("Program")->FloatAttribute("Override"), 70.0f);
    EXPECT_NE(written.find("<!-- the system-test cell -->"), std::string::npos);
    ASSERT_TRUE(WaitForCount(*cell.velnor, robotUpdated, 1)) << cell.Log();
    const std::string robotWritten = cell.root.Read("Data/Robots/Gantry/Gantry.xml");
    tinyxml2::XMLDocument robotDoc;
    ASSERT_EQ(robotDoc.Parse(robotWritten.c_str()), tinyxml2::XML_SUCCESS) << robotWritten;
    const tinyxml2::XMLElement* brake = robotDoc.FirstChildElement("Robot")->FirstChildElement("Brake");
    ASSERT_NE(brake, nullptr) << robotWritten;
    EXPECT_STREQ(brake->Attribute("Active"), "True");
    EXPECT_EQ(brake->IntAttribute("DOutChannel"), 3);
    EXPECT_EQ(WithoutBrake(robotWritten), WithoutBrake(robot)) << "the rest of the robot file is kept";
    EXPECT_EQ(Names("Data/Robots/Gantry"), std::set<std::string>{"Gantry.xml"});
    robot = robotWritten;

    // Full again, and SIGTERM right after changes: the writes at exit fail, the exit is orderly.
    ASSERT_TRUE(disk.Fill());
    op->Send("CMD Override 40");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return std::abs(s.override - 40.0f) < 0.01f; })) << cell.Log();
    op->Send("CONFIG SetKinematicLimits 0 450 0 500 0 300");
    ASSERT_TRUE(op->WaitCount("CONFIGERROR KinematicLimits write_failed", 1)) << cell.Log();
    op->Send("CONFIG GetKinematicLimits");
    EXPECT_TRUE(op->WaitCount("CONFIG KinematicLimits 0 450 0 500 0 300", 1)) << cell.Log();
    const int failures = cell.velnor->Count(failed);
    const int robotFailures = cell.velnor->Count(robotFailed);
    ASSERT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
    EXPECT_GT(cell.velnor->Count(failed), failures) << cell.Log();
    EXPECT_GT(cell.velnor->Count(robotFailed), robotFailures) << cell.Log();
    EXPECT_EQ(cell.velnor->Count(updated), 1) << cell.Log();
    EXPECT_EQ(cell.velnor->Count(robotUpdated), 1) << cell.Log();
    EXPECT_EQ(cell.velnor->Count("Velnor: Exiting..."), 1);
    EXPECT_EQ(cell.root.Read("Data/Projects/Cell.prj"), written);
    untouched();
    // The counters live beside the data folder, on a disk with room: written as ever.
    tinyxml2::XMLDocument counters;
    ASSERT_EQ(counters.Parse(cell.root.Read("variableStorage.xml").c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_NE(counters.FirstChildElement("Data")->FirstChildElement("SystemVariables"), nullptr);
}

} // namespace
