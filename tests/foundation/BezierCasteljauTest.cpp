/*
 * Checks a Bezier curve class by results that can be worked out by hand. Control points are added
 * one at a time; the curve is then evaluated at a parameter t, walked along by a distance, or
 * measured as a sum of chords. Straight lines serve wherever t and distance have to be
 * proportional.
 */
#include "foundation/BezierCasteljau.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

using DataTypes::BezierCasteljau;
using DataTypes::Vector3;
using DataTypes::VectorN;

namespace {

// A curve from the origin along x: the point at t is (length * t, 0, 0), so on Line(100) a t step
// of 0.01 covers 1 unit.
BezierCasteljau Line(float length)
{
    BezierCasteljau b(3);
    b.AddStartPoint(Vector3(0, 0, 0));
    b.AddStartPoint(Vector3(length, 0, 0));
    return b;
}

// The text must match exactly. An exception of another type is not caught here and fails the
// calling test.
void ExpectMessage(const std::function<void()>& f, const char* text)
{
    try {
        f();
        FAIL() << "expected std::invalid_argument " << text;
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

} // namespace

TEST(BezierCasteljau, InterpolatesDeCasteljauPoints)
{
    float out[3];
    BezierCasteljau line = Line(10);
    EXPECT_EQ(line.Interpolate(0.25f, out), 0);
    EXPECT_FLOAT_EQ(out[0], 2.5f);
    EXPECT_FLOAT_EQ(out[1], 0.0f);

    BezierCasteljau arc(3);
    arc.AddStartPoint(Vector3(0, 0, 0));
    arc.AddStartPoint(VectorN{10, 10, 0});
    const float third[3] = {20, 0, 0};
    arc.AddStartPoint(third);
    // The weights at t = 0.5 are 1/4, 1/2 and 1/4, so x = 10/2 + 20/4 = 10 and y = 10/2 = 5.
    arc.Interpolate(0.5f, out);
    EXPECT_FLOAT_EQ(out[0], 10.0f);
    EXPECT_FLOAT_EQ(out[1], 5.0f);
    EXPECT_FLOAT_EQ(out[2], 0.0f);
    // Cubic with control points 0, 1, 1, 0 (one dimension): 3t(1-t) at t = 1/3 is 2/3; beyond 1 it extrapolates.
    BezierCasteljau cubic(1);
    cubic.AddStartPoint(0);
    cubic.AddStartPoint(1.0f);
    cubic.AddStartPoint(1.0);
    cubic.AddStartPoint(0);
    EXPECT_NEAR(cubic.Interpolate(1.0f / 3.0f)[0], 2.0f / 3.0f, 1e-6f);
    // 3 * 2 * (1 - 2) = -6.
    EXPECT_NEAR(cubic.Interpolate(2.0f)[0], -6.0f, 1e-5f);
}

TEST(BezierCasteljau, ValuePointsFillFirstComponent)
{
    BezierCasteljau b(2);
    b.AddStartPoint(0); // a literal 0 is a value, not a null pointer
    b.AddStartPoint(4.0f);
    VectorN mid = b.Interpolate(0.5f);
    ASSERT_EQ(mid.size(), 2u);
    EXPECT_FLOAT_EQ(mid[0], 2.0f);
    EXPECT_FLOAT_EQ(mid[1], 0.0f);
}

TEST(BezierCasteljau, RefusesWrongInput)
{
    BezierCasteljau two(2);
    ExpectMessage([&] { two.AddStartPoint(Vector3(1, 2, 3)); }, "Bezier: wrong dimension!");
    ExpectMessage([&] { two.AddStartPoint(VectorN{1, 2, 3}); }, "Bezier: wrong dimension!");
    // The cast selects the pointer overload, so the null reaches the run-time check.
    EXPECT_THROW(two.AddStartPoint(static_cast<const float*>(nullptr)), std::invalid_argument);
    EXPECT_THROW(BezierCasteljau(0), std::invalid_argument);

    BezierCasteljau one(3);
    one.AddStartPoint(Vector3(1, 2, 3));
    float out[3];
    ExpectMessage([&] { one.Interpolate(0.5f, out); }, "BezierCasteljau: not enough points to interpolate");
}

TEST(BezierCasteljau, ProceedCartAdvancesByChordLength)
{
    BezierCasteljau line = Line(100);

    // A t already past the end is left as it is, yet the point returned is the end, x = 100 and
    // not 120.
    double t = 1.2;
    VectorN end = line.ProceedCart(&t, 5, 0.01);
    EXPECT_FLOAT_EQ(end[0], 100.0f);
    EXPECT_EQ(t, 1.2);

    // Distance 0 still moves t back by half a step: 0.5 - 0.01 / 2 = 0.495.
    t = 0.5;
    VectorN back = line.ProceedCart(&t, 0, 0.01);
    EXPECT_NEAR(t, 0.495, 1e-12);
    EXPECT_NEAR(back[0], 49.5f, 1e-4f);

    // Each step covers 0.1 units, so 10.05 is passed at t = 0.101; half a step back gives 0.1005.
    t = 0;
    VectorN p = line.ProceedCart(&t, 10.05, 0.001);
    EXPECT_NEAR(t, 0.1005, 1e-6);
    EXPECT_NEAR(p[0], 10.05f, 1e-3f);
    EXPECT_FLOAT_EQ(p[1], 0.0f);

    // Running off the end stops at the end.
    t = 0.9;
    p = line.ProceedCart(&t, 50, 0.01);
    EXPECT_LE(t, 1.0);
    EXPECT_GT(t, 0.99);
}

TEST(BezierCasteljau, ProceedCartWithoutUsableStepReturnsCurrentPoint)
{
    BezierCasteljau line = Line(100);
    // None of these can advance t; 1e-300 is positive but vanishes when added to 0.25.
    const double steps[] = {0.0, -0.01, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), 1e-300};
    for (double step : steps) {
        double t = 0.25;
        VectorN p = line.ProceedCart(&t, 10, step);
        EXPECT_EQ(t, 0.25) << step;
        EXPECT_FLOAT_EQ(p[0], 25.0f) << step;
    }
    double t = std::numeric_limits<double>::quiet_NaN();
    (void)line.ProceedCart(&t, 10, 0.01); // returns, whatever the point
    EXPECT_TRUE(std::isnan(t));
}

TEST(BezierCasteljau, Length3D)
{
    EXPECT_NEAR(Line(100).GetLength3D(10), 100.0, 1e-4);
    EXPECT_EQ(Line(100).GetLength3D(0), 0.0);

    // Quarter-circle-like arc: the chord sum grows towards the arc length and stays below it.
    BezierCasteljau arc(3);
    arc.AddStartPoint(Vector3(0, 0, 0));
    arc.AddStartPoint(Vector3(10, 10, 0));
    arc.AddStartPoint(Vector3(20, 0, 0));
    // Two chords run (0,0) to (10,5) to (20,0), each sqrt(100 + 25) long.
    double coarse = arc.GetLength3D(2), fine = arc.GetLength3D(200);
    EXPECT_NEAR(coarse, 2 * std::sqrt(125.0), 1e-4);
    EXPECT_GT(fine, coarse);
    EXPECT_NEAR(fine, 22.955, 1e-2); // closed form of the parabola's length
}
