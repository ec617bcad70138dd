/*
 * Checks a moving average that divides by the full window from the first sample on, so missing
 * samples count as zero.
 */
#include "foundation/FilterAverage.h"

#include <gtest/gtest.h>

using DataTypes::FilterAverage;

TEST(FilterAverage, FirstValuesRiseOverTheWindow)
{
    FilterAverage f;
    EXPECT_EQ(f.GetWindow(), 5);
    // With window 5 the first 5 gives 5 / 5 = 1, the second 10 / 5 = 2, and the fifth fills the
    // window.
    const float expect[] = {1, 2, 3, 4, 5, 5, 5};
    for (float e : expect)
        EXPECT_FLOAT_EQ(f.GetNewAverage(5), e);
    EXPECT_FLOAT_EQ(f.GetAverage(), 5.0f);

    // The oldest sample drops out once the window is full.
    EXPECT_FLOAT_EQ(f.GetNewAverage(10), 6.0f);
    for (int i = 0; i < 4; ++i)
        f.GetNewAverage(10);
    EXPECT_FLOAT_EQ(f.GetAverage(), 10.0f);

    f.ResetFilter();
    EXPECT_FLOAT_EQ(f.GetAverage(), 0.0f);
    EXPECT_FLOAT_EQ(f.GetNewAverage(5), 1.0f);
}

TEST(FilterAverage, WindowIsClamped)
{
    struct {
        int asked, window;
    } cases[] = {{30, 25}, {25, 25}, {0, 1}, {-4, 1}, {1, 1}, {3, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(FilterAverage(c.asked).GetWindow(), c.window) << c.asked;

    FilterAverage passThrough(0);
    EXPECT_FLOAT_EQ(passThrough.GetNewAverage(7.5f), 7.5f);
    EXPECT_FLOAT_EQ(passThrough.GetNewAverage(-2), -2.0f);

    // The window is cut to 25, so the result is 25 / 25 = 1.
    FilterAverage wide(30);
    EXPECT_FLOAT_EQ(wide.GetNewAverage(25), 1.0f);
}
