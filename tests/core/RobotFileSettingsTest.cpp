// The robot file's reader on its own: what a read starts again from and what it keeps, and how
// far a read that ends at a missing mandatory item reaches into the controller.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/RobotFileSettings.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"
#include "support/ScratchDataRoot.h"

namespace {

const char* const minimalFile = "<?xml version=\"1.0\"?>\n<Robot>\n"
                                "<BusConfiguration Protocol=\"None\" CycleTimeMS=\"10\"/>\n"
                                "<Kinematic Type=\"Cartesian3Axis\"/>\n</Robot>\n";

class RobotFileReader : public ::testing::Test {
protected:
    RobotFileReader()
    {
        LogSingleton& log = LogSingleton::instance();
        log.SetWorkingDirectory(root.Path().string());
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
    }

    TestSupport::ScratchDataRoot root;
    TestSupport::LogCapture log;
};

// A second robot file without the optional sections: some values start again from their
// defaults, the others keep what the first file (or the project) gave.
TEST_F(RobotFileReader, ReadingAgainStartsOverOnlyWhereEachReadDoes)
{
    RobotFileSettings s;
    s.robotName = "Cell";
    s.preciseTiming = true;
    s.cyclePriority = 7;
    s.cyclePollUs = 900;
    s.brakeOutput = 4;
    s.debugMode = true;
    s.pathOptimize = false;
    s.pathSlicingMS = 20;
    s.jogCart = 1.0f;
    s.jogOri = 2.0f;
    s.jogJoint = 0.5f;
    s.zeroTorqueAllowed[2] = true;
    s.displayPort = "/dev/ttyX";
    s.jogBias = 12;
    s.functionButtonAction = "settozero";
    s.pathLookAhead = 7;
    s.smoothDistCart = 5.0f;
    s.accelJogJoint = 11.0f;
    s.jogAccelerationActive = true;
    s.homePosition[0] = 3.0;

    const std::string path = root.Write("Data/Robots/second.xml", minimalFile);
    ASSERT_EQ(ReadRobotFileSettings(path, &s), RobotFileRead);
    EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), "na");
    EXPECT_EQ(s.robotFilePath, path);

    const RobotFileSettings d;
    EXPECT_FALSE(s.preciseTiming);
    EXPECT_EQ(s.cyclePriority, d.cyclePriority);
    EXPECT_EQ(s.cyclePollUs, d.cyclePollUs);
    EXPECT_EQ(s.brakeOutput, -1);
    EXPECT_FALSE(s.debugMode);  // without "Velnor": off, not the construction value
    EXPECT_TRUE(s.pathOptimize);
    EXPECT_EQ(s.pathSlicingMS, 50);
    EXPECT_FLOAT_EQ(s.jogCart, 200.0f);
    EXPECT_FLOAT_EQ(s.jogOri, 45.0f);
    EXPECT_FLOAT_EQ(s.jogJoint, 1.0f);
    EXPECT_FALSE(s.zeroTorqueAllowed[2]);

    EXPECT_EQ(s.robotName, "Cell");
    EXPECT_EQ(s.displayPort, "/dev/ttyX");
    EXPECT_EQ(s.jogBias, 12);
    EXPECT_EQ(s.functionButtonAction, "settozero");
    EXPECT_EQ(s.pathLookAhead, 7);
    EXPECT_FLOAT_EQ(s.smoothDistCart, 5.0f);
    EXPECT_FLOAT_EQ(s.accelJogJoint, 11.0f);
    EXPECT_TRUE(s.jogAccelerationActive);
    EXPECT_DOUBLE_EQ(s.homePosition[0], 3.0);
}

struct Ended {
    const char* name;
    const char* bus;
    const char* kinematic;
    int code;
    bool schedulingTaken;  // the controller runs its cycle as the bus section says
};

void PrintTo(const Ended& c, std::ostream* os) { *os << c.name; }

class EndedRead : public RobotFileReader, public ::testing::WithParamInterface<Ended> {};

// The cycle's scheduling counts once the bus section was read whole; nothing after the missing
// item reaches the controller.
TEST_P(EndedRead, ReachesTheControllerOnlyAsFarAsItWent)
{
    const Ended& c = GetParam();
    const std::string path = root.Write(
        "Data/Robots/ended.xml", std::string("<?xml version=\"1.0\"?>\n<Robot>\n") + c.bus + "\n" + c.kinematic +
                                     "\n<Brake Active=\"true\" DOutChannel=\"4\"/>\n"
                                     "<Velocities JogCart=\"10\"/>\n<Velnor DebugMode=\"false\"/>\n</Robot>\n");
    RobotMaster rm;
    EXPECT_EQ(rm.ReadConfigFile(path), c.code);
    EXPECT_EQ(ProcessHealth::instance().get_opMode(), opModeSeriousFailure);
    EXPECT_EQ(RobotMasterTestAccess::PreciseTiming(rm), c.schedulingTaken);
    EXPECT_EQ(RobotMasterTestAccess::CyclePriority(rm), c.schedulingTaken ? 0 : RobotMaster::cyclePriorityDefault);
    EXPECT_EQ(RobotMasterTestAccess::CyclePollUs(rm), c.schedulingTaken ? 250 : RobotMaster::cyclePollUsDefault);
    EXPECT_EQ(rm.Outputs().BrakeOutput(), -1);
    EXPECT_TRUE(RobotMasterTestAccess::DebugMode(rm));
    EXPECT_FLOAT_EQ(rm.Jog().CartVelocity(0), 100.0f);
}

constexpr const char* scheduledBus =
    "<BusConfiguration Protocol=\"None\" CycleTimeMS=\"10\" PreciseTiming=\"true\" CyclePriority=\"0\" "
    "CyclePollUS=\"250\"/>";

INSTANTIATE_TEST_SUITE_P(
    Codes, EndedRead,
    ::testing::Values(
        Ended{"BadCycleTime",
              "<BusConfiguration Protocol=\"None\" CycleTimeMS=\"0\" PreciseTiming=\"true\" CyclePriority=\"0\" "
              "CyclePollUS=\"250\"/>",
              "<Kinematic Type=\"Cartesian3Axis\"/>", RobotFileBadCycleTime, false},
        Ended{"NoKinematic", scheduledBus, "", RobotFileNoKinematic, true},
        Ended{"NoKinematicType", scheduledBus, "<Kinematic/>", RobotFileNoKinematicType, true}),
    [](const ::testing::TestParamInfo<Ended>& info) { return std::string(info.param.name); });

} // namespace
