/*
 * Checks the robot state record through its public members: what a new record holds, how the pose
 * matrix is filled from the three angles, what a copy takes over and how position and joints
 * print. A new record has an all-zero pose, so UpdateMatrixFromABC has to run, or a full matrix be
 * assigned, before the pose is a usable transform. The tests share no state, since each builds its
 * own records.
 */
#include "foundation/RobotState.h"

#include <gtest/gtest.h>

using DataTypes::Matrix44;
using DataTypes::RobotState;

TEST(RobotState, DefaultsAreZeroPoseAndNaHardwareState)
{
    // No setter or update runs before the checks, so they see just what construction leaves
    // behind.
    RobotState s;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(s.pose(r, c), 0.0f);
    EXPECT_EQ(s.hardwareState, "n/a");
    EXPECT_EQ(s.lastHardwareState, "");
    EXPECT_EQ(s.programName, "");
    for (bool referenced : s.jointReferenced)
        EXPECT_FALSE(referenced);
    for (int i = 0; i < RobotState::maxIOs; ++i)
        EXPECT_FALSE(s.digitalInputs[i] || s.digitalOutputs[i]);
    for (int i = 0; i < RobotState::maxSignals; ++i)
        EXPECT_FALSE(s.globalSignals[i]);
    for (int j = 0; j < 9; ++j)
        EXPECT_EQ(s.jointSetpoints[j] + s.jointPositions[j] + s.jointVelocities[j], 0.0f);
    EXPECT_EQ(s.gripperSetpoints[0], 0.0f);
    for (float v : s.savedExternalAxisVelocities)
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(s.motorTemperatures[15], 0.0f);
    EXPECT_EQ(s.kinematicState, 0);
    EXPECT_EQ(s.programCommandIndex, 0);
    EXPECT_EQ(s.reservedProgramValue, 0);
    // These sizes fix the last valid indices, 63 for the inputs and outputs and 99 for the global
    // signals, which the copy test writes to.
    EXPECT_EQ(RobotState::maxIOs, 64);
    EXPECT_EQ(RobotState::maxSignals, 100);
}

TEST(RobotState, UpdateMatrixFromAbcSetsRotationKeepsTranslation)
{
    // With all three angles 0 the rotation is the identity and the zero translation stays, so the
    // all-zero pose turns into the same matrix as a default Matrix44.
    RobotState fresh;
    fresh.UpdateMatrixFromABC();
    EXPECT_EQ(fresh.pose, Matrix44());

    RobotState s;
    // The translation is set before the update, to prove that rebuilding the rotation does not
    // wipe it.
    s.pose.SetTranslation(1, 2, 3);
    s.angleA = 10;
    s.angleB = 20;
    s.angleC = 30;
    s.UpdateMatrixFromABC();
    Matrix44 expect;
    expect.ABCToMatrix(10, 20, 30);
    expect.SetTranslation(1, 2, 3);
    // One index walks the 4x4 matrix row by row: i = 7 gives row 1, column 3, the y translation.
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(s.pose(i / 4, i % 4), expect(i / 4, i % 4), 1e-6f);
    // A proper transform now: it inverts.
    EXPECT_NO_THROW((void)Matrix44::inverse(s.pose));
}

TEST(RobotState, CopiesCarryEverythingButLastHardwareState)
{
    RobotState src;
    // A default pose is all zeros, so a proper matrix goes in first.
    src.pose = Matrix44();
    src.pose.SetTranslation(4, 5, 6);
    src.angleC = 7;
    // Several arrays are marked at their last element, such as joint 8 of 9 or signal 99 of 100,
    // so a copy that stops short is noticed.
    src.jointSetpoints[8] = 9.5f;
    src.jointPositions[0] = -1;
    src.jointVelocities[6] = 2;
    src.savedExternalAxisVelocities[2] = -4;
    src.gripperSetpoints[0] = -1;
    src.platformPositions[3] = 3;
    src.digitalInputs[63] = true;
    src.digitalOutputs[0] = true;
    src.overridePercent = 55;
    src.hardwareState = "NoError";
    src.lastHardwareState = "NoError";
    src.errorCodes[15] = 0x40;
    src.kinematicState = 22;
    src.jointCurrents[3] = 1200;
    src.boardTemperatures[2] = 41.5f;
    src.jointReferenced[5] = true;
    src.programCommandIndex = -1;
    src.programRunState = 2;
    src.programName = "pick.xml";
    src.globalSignals[99] = true;

    RobotState copy(src);
    // A constructed copy starts with this text empty, although the source holds "NoError".
    EXPECT_EQ(copy.lastHardwareState, "");

    RobotState assigned;
    // A value that differs from both the source and the default shows that assignment leaves the
    // target's own text alone.
    assigned.lastHardwareState = "Homing";
    assigned = src;
    EXPECT_EQ(assigned.lastHardwareState, "Homing");

    for (const RobotState* s : {&copy, &assigned}) {
        EXPECT_EQ(s->pose, src.pose);
        EXPECT_EQ(s->angleC, 7.0f);
        EXPECT_EQ(s->jointSetpoints[8], 9.5f);
        EXPECT_EQ(s->jointPositions[0], -1.0f);
        EXPECT_EQ(s->jointVelocities[6], 2.0f);
        EXPECT_EQ(s->savedExternalAxisVelocities[2], -4.0f);
        EXPECT_EQ(s->gripperSetpoints[0], -1.0f);
        EXPECT_EQ(s->platformPositions[3], 3.0f);
        EXPECT_TRUE(s->digitalInputs[63]);
        EXPECT_TRUE(s->digitalOutputs[0]);
        EXPECT_EQ(s->overridePercent, 55.0f);
        EXPECT_EQ(s->hardwareState, "NoError");
        EXPECT_EQ(s->errorCodes[15], 0x40);
        EXPECT_EQ(s->kinematicState, 22);
        EXPECT_EQ(s->jointCurrents[3], 1200);
        EXPECT_EQ(s->boardTemperatures[2], 41.5f);
        EXPECT_TRUE(s->jointReferenced[5]);
        EXPECT_EQ(s->programCommandIndex, -1);
        EXPECT_EQ(s->programRunState, 2);
        EXPECT_EQ(s->programName, "pick.xml");
        EXPECT_TRUE(s->globalSignals[99]);
    }

    // Self-assignment keeps the record as it is.
    RobotState& alias = assigned;
    assigned = alias;
    EXPECT_EQ(assigned.programName, "pick.xml");
    EXPECT_EQ(assigned.lastHardwareState, "Homing");
}

TEST(RobotState, TextForms)
{
    RobotState s;
    s.pose.SetTranslation(1, 2, 3);
    s.jointSetpoints[0] = -10.5f;
    s.jointSetpoints[1] = 0;
    s.jointSetpoints[2] = 90;
    s.jointSetpoints[3] = 99; // not part of the text
    EXPECT_EQ(s.ToStringPos(), "( 1.000000 2.000000 3.000000 )");
    EXPECT_EQ(s.ToStringJoints(), "( -10.500000 0.000000 90.000000 )");
}
