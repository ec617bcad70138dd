/*
 * Checks the record that describes one external axis: its default values, the conversions between
 * enum values and text, and the one-line summary. Unknown text or numbers do not raise an error
 * but fall back to a fixed choice. How much the summary shows depends on the motion mode.
 */
#include "foundation/ExternalAxis.h"

#include <gtest/gtest.h>

TEST(ExternalAxis, Defaults)
{
    ExternalAxis a;
    EXPECT_EQ(a.Number, 0);
    EXPECT_EQ(a.Type, "");
    EXPECT_EQ(a.Kinematic, ExternalAxis::Dependent);
    EXPECT_EQ(a.MotionMode, 4);
    EXPECT_EQ(a.ID, 0);
    EXPECT_EQ(a.GearScale, 0.0);
    EXPECT_EQ(a.Min, -1000.0);
    EXPECT_EQ(a.Max, 1000.0);
    EXPECT_EQ(a.VelMax + a.Acc + a.AccInc + a.lz0 + a.Offset, 0.0);
    EXPECT_FALSE(a.named);
    EXPECT_EQ(a.Name, "");
    EXPECT_EQ(a.DirectionAngleToY, 0);
    EXPECT_EQ(a.Dir, 1.0);
}

TEST(ExternalAxis, KinematicText)
{
    // Case is ignored but the whole text has to match: "indep" and "independent " with its
    // trailing space both give Dependent.
    struct {
        const char* text;
        ExternalAxis::ExternalAxisKinematic k;
    } cases[] = {{"INDEPENDENT", ExternalAxis::Independent}, {"Independent", ExternalAxis::Independent},
                 {"indep", ExternalAxis::Dependent},         {"Dependent", ExternalAxis::Dependent},
                 {"", ExternalAxis::Dependent},              {"independent ", ExternalAxis::Dependent}};
    for (const auto& c : cases)
        EXPECT_EQ(ExternalAxis::KinematicFromString(c.text), c.k) << c.text;
    EXPECT_EQ(ExternalAxis::KinematicToString(ExternalAxis::Independent), "Independent");
    EXPECT_EQ(ExternalAxis::KinematicToString(ExternalAxis::Dependent), "Dependent");
    // The fallbacks differ by direction: unknown text reads as Dependent, while this value is
    // written as Independent.
    EXPECT_EQ(ExternalAxis::KinematicToString(static_cast<ExternalAxis::ExternalAxisKinematic>(5)), "Independent");
}

TEST(ExternalAxis, MotionModeText)
{
    struct {
        const char* text;
        int mode;
    } cases[] = {{"Torque", 10}, {"TORQUE", 10}, {"velocity", 2}, {"Position", 4}, {"", 4}, {"speed", 4}};
    for (const auto& c : cases)
        EXPECT_EQ(ExternalAxis::MotionModeFromString(c.text), c.mode) << c.text;

    // 11 and 0 are written as Position, so such a value comes back as 4 after a round trip through
    // text.
    struct {
        int mode;
        const char* text;
    } back[] = {{2, "Velocity"}, {4, "Position"}, {10, "Torque"}, {11, "Position"}, {0, "Position"}};
    for (const auto& b : back)
        EXPECT_EQ(ExternalAxis::MotionModeToString(static_cast<ExternalAxis::JointMode>(b.mode)), b.text);
}

TEST(ExternalAxis, ToStringText)
{
    ExternalAxis a;
    EXPECT_EQ(a.ToString(), "ID=0, CAN-ID=0, Mode=Position, Type=Dependent, Min=-1000, Max=1000");

    // In the summary Number appears as "ID" and the field ID as "CAN-ID"; Torque ends the text
    // there.
    a.Number = 1;
    a.ID = 17;
    a.MotionMode = ExternalAxis::Torque;
    EXPECT_EQ(a.ToString(), "ID=1, CAN-ID=17");

    // Velocity adds the mode, but the type and the limits appear only with Position.
    a.MotionMode = ExternalAxis::Velocity;
    EXPECT_EQ(a.ToString(), "ID=1, CAN-ID=17, Mode=Velocity");

    a.MotionMode = ExternalAxis::Position;
    a.Kinematic = ExternalAxis::Independent;
    a.Min = -12.5;
    a.Max = 1234567.0; // six significant digits, as a stream writes doubles
    EXPECT_EQ(a.ToString(), "ID=1, CAN-ID=17, Mode=Position, Type=Independent, Min=-12.5, Max=1.23457e+06");
}
