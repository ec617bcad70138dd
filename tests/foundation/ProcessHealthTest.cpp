/*
 * Checks the operating mode and failure reason that a process health object keeps, and the error
 * line it logs when a serious failure is raised. The fixture puts such an object on top of the log
 * fixture, so mode, reason and captured lines can be compared after one call. The setters change
 * one value each, raising a failure changes both and logs, and a conditional change acts only when
 * the mode is the expected one.
 */
#include "foundation/ProcessHealth.h"

#include "support/LogCapture.h"
#include "tests/foundation/LogFixture.h"

#include <gtest/gtest.h>

using FoundationTests::LogFixture;
using TestSupport::LogCapture;

namespace {

class ProcessHealthTest : public LogFixture {
protected:
    void SetUp() override
    {
        LogFixture::SetUp();
        // The base goes first, because *log needs an existing log.
        health = std::make_unique<ProcessHealth>(*log);
    }
    std::unique_ptr<ProcessHealth> health;
};

TEST_F(ProcessHealthTest, NormalWithoutReasonUntilSet)
{
    EXPECT_EQ(health->get_opMode(), opModeNormal);
    EXPECT_EQ(health->get_seriousFailReason(), "na");
    health->set_opMode(opModeCanBridge);
    health->set_seriousFailReason("10 robot type unknown");
    EXPECT_EQ(health->get_opMode(), opModeCanBridge);
    // The number 1 is the serious failure mode. Setting the mode leaves the reason as it was.
    health->set_opMode(1);
    EXPECT_EQ(health->get_opMode(), opModeSeriousFailure);
    EXPECT_EQ(health->get_seriousFailReason(), "10 robot type unknown");
}

TEST_F(ProcessHealthTest, RaisingLogsTheErrorAndSetsReasonAndMode)
{
    LogCapture lines(*log);
    health->RaiseSeriousFailure("11 protocol type unknown", "RobotMaster: could not recognize protocol type X");
    EXPECT_EQ(lines.ErrorTexts(), std::vector<std::string>{"RobotMaster: could not recognize protocol type X"});
    EXPECT_EQ(lines.Texts(), lines.ErrorTexts()) << "one error line, nothing else";
    EXPECT_EQ(health->get_seriousFailReason(), "11 protocol type unknown");
    EXPECT_EQ(health->get_opMode(), opModeSeriousFailure);
}

// The CAN bridge leaves only from the mode it entered: a serious failure raised meanwhile stays.
struct ModeChange {
    const char* name;
    operationMode before;
    bool raisedMeanwhile;
    // The expected return value of change_opMode: false when the current mode is not the one to be
    // left, and the mode then stays.
    bool changed;
    operationMode after;
};

class ProcessHealthModeChange : public ProcessHealthTest, public ::testing::WithParamInterface<ModeChange> {};

TEST_P(ProcessHealthModeChange, LeavesTheBridgeOnlyFromTheBridge)
{
    health->set_opMode(GetParam().before);
    if (GetParam().raisedMeanwhile) {
        health->RaiseSeriousFailure("79 alien CAN msg", "ERROR - alien position command detected - ABORT!");
    }
    EXPECT_EQ(health->change_opMode(opModeCanBridge, opModeNormal), GetParam().changed);
    EXPECT_EQ(health->get_opMode(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ProcessHealthModeChange,
    ::testing::Values(ModeChange{"FromTheBridge", opModeCanBridge, false, true, opModeNormal},
                      ModeChange{"FailedOnTheBridge", opModeCanBridge, true, false, opModeSeriousFailure},
                      ModeChange{"NeverOnTheBridge", opModeNormal, false, false, opModeNormal}),
    [](const ::testing::TestParamInfo<ModeChange>& info) { return std::string(info.param.name); });

TEST(ProcessHealthInstance, ReportsToTheProcessLog)
{
    ProcessHealth& health = ProcessHealth::instance();
    EXPECT_EQ(&health, &ProcessHealth::instance());
    LogCapture lines;
    // A copy, taken before the failure. The object is shared by the whole process, so reason and
    // mode are put back at the end for tests that follow.
    const std::string reason = health.get_seriousFailReason();
    health.RaiseSeriousFailure("34 Robot Ini file not complete", "refused!");
    EXPECT_EQ(lines.ErrorTexts(), std::vector<std::string>{"refused!"});
    EXPECT_EQ(health.get_opMode(), opModeSeriousFailure);
    health.set_seriousFailReason(reason);
    health.set_opMode(opModeNormal);
}

} // namespace
