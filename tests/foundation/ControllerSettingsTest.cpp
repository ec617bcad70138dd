/*
 * Exercises a settings store that several threads share: its defaults, values read back after
 * being set, and reads that race with writes. Groups of settings are fetched as a whole struct and
 * changed through a callback that edits the stored fields in place. Single values have a getter
 * and setter each, except the version, whose text and two numbers are set in one call.
 */
#include "foundation/ControllerSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(ControllerSettings, DefaultsBeforeAnyReader)
{
    ControllerSettings settings;
    EXPECT_EQ(settings.get_pathGeneratorSlicingMS(), 50);
    EXPECT_TRUE(settings.get_pathGeneratorFlagOptimize());
    EXPECT_EQ(settings.get_softwareVersion(), "");
    EXPECT_EQ(settings.get_softwareVersionMajor(), 0);
    EXPECT_EQ(settings.get_softwreVersionMinor(), 0);
    EXPECT_EQ(settings.get_robotName(), "");
    EXPECT_EQ(settings.get_robotType(), "");
    EXPECT_EQ(settings.get_robotGripper(), "");
    const OperationModeSettings modes = settings.get_operationModes();
    EXPECT_FALSE(modes.operationModesActive);
    EXPECT_FLOAT_EQ(modes.manualMaxVelMMPerSec, 250.0f);
    EXPECT_EQ(modes.dInEnableMotionInManualMode, -1);
    EXPECT_EQ(modes.dInOpModeAuto, -1);
    const PLCInterfaceConfig plc = settings.get_plcInterface();
    EXPECT_FALSE(plc.Active);
    EXPECT_EQ(plc.ProgramRunningNumber, 0);
    // A project without a reference sequence references nothing: no joint, the file's default delay.
    EXPECT_EQ(plc.JointToRef[0], -1);
    // A second index is checked because an initialiser such as {-1} would set only element 0 and
    // leave the others 0.
    EXPECT_EQ(plc.JointToRef[8], -1);
    EXPECT_EQ(plc.RefDelay[0], 5);
}

TEST(ControllerSettings, KeepWhatIsSet)
{
    ControllerSettings settings;
    settings.set_softwareVersion("V617-13-014", 13, 14);
    settings.set_robotName("R1");
    settings.set_robotType("Tarvo6");
    settings.set_robotGripper("Gripper2");
    settings.set_pathGeneratorFlagOptimize(false);
    settings.set_pathGeneratorSlicingMS(20);
    settings.update_plcInterface([](PLCInterfaceConfig& plc) { plc.JointToRef[3] = 2; });
    settings.update_operationModes([](OperationModeSettings& modes) { modes.dInOpModeAuto = 7; });
    EXPECT_EQ(settings.get_softwareVersion(), "V617-13-014");
    EXPECT_EQ(settings.get_softwareVersionMajor(), 13);
    EXPECT_EQ(settings.get_softwareVersionMinor(), 14);
    EXPECT_EQ(settings.get_robotName(), "R1");
    EXPECT_EQ(settings.get_robotType(), "Tarvo6");
    EXPECT_EQ(settings.get_robotGripper(), "Gripper2");
    EXPECT_FALSE(settings.get_pathGeneratorFlagOptimize());
    EXPECT_EQ(settings.get_pathGeneratorSlicingMS(), 20);
    EXPECT_EQ(settings.get_plcInterface().JointToRef[3], 2);
    EXPECT_EQ(settings.get_operationModes().dInOpModeAuto, 7);
    EXPECT_FLOAT_EQ(settings.get_operationModes().manualMaxVelMMPerSec, 250.0f) << "the other fields stay";
}

TEST(ControllerSettings, TextsChangeWhileOtherThreadsReadThem)
{
    // The text server renames the gripper while the cycle and the cloud read it: every read is one
    // whole text (AddressSanitizer and ThreadSanitizer check the rest).
    ControllerSettings settings;
    // Far longer than the short text, so the writes change the length and usually the storage of
    // the string, which makes a mixed read visible.
    const std::string longName(200, 'g');
    // Set before the reader starts; otherwise its first reads could see the empty default and
    // count it as torn.
    settings.set_robotGripper("short");
    std::atomic<bool> running{true};
    std::atomic<int> torn{0};
    // The thread only counts mismatches; the check follows after the join.
    std::thread reader([&] {
        while (running.load()) {
            const std::string gripper = settings.get_robotGripper();
            if (gripper != "short" && gripper != longName) {
                ++torn;
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        settings.set_robotGripper(i % 2 == 0 ? longName : "short");
    }
    // The flag has to drop before the join, or the reader would loop forever.
    running = false;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
