// Evaluation cost per sample of each path element kind, and the cost of planning one velocity profile.
#include <benchmark/benchmark.h>

#include <memory>

#include "motion/PathBasicCurve.h"
#include "motion/PathElementCircular.h"
#include "motion/PathElementJointSet.h"
#include "motion/PathElementLine.h"
#include "motion/PathElementSpline.h"
#include "motion/PathElementSpline6.h"

namespace {

// Limits for nine axes, the last three at two thirds of the first six. All path elements receive
// the same values through Give, so their sampling costs are measured under equal limits.
float jointVel[9] = {90, 90, 90, 90, 90, 90, 60, 60, 60};
float jointAcc[9] = {180, 180, 180, 180, 180, 180, 120, 120, 120};
float jointAccInc[9] = {600, 600, 600, 600, 600, 600, 400, 400, 400};

// The angles go into the matrix first and the translation is set last, so x, y and z stand
// whatever the matrix update does to the pose.
DataTypes::RobotState At(float x, float y, float z, float a = 0, float b = 0, float c = 0)
{
    DataTypes::RobotState s;
    s.angleA = a;
    s.angleB = b;
    s.angleC = c;
    s.UpdateMatrixFromABC();
    s.pose.SetTranslation(x, y, z);
    return s;
}

// Each benchmark calls this before Init or InitSpline, so the limits are in place when the profile
// is planned.
void Give(Programs::PathElement& e)
{
    e.SetMotionParameter(jointVel, jointAcc, jointAccInc, 250, 1000, 3000, 100, 1000, 3000);
}

// Samples the element once per simulated millisecond, wrapping at its end.
void Evaluate(benchmark::State& state, Programs::PathElement& e)
{
    DataTypes::RobotState out;
    // Read once, so the element must be fully prepared before Evaluate is called. With a duration
    // of 2.5, t takes the values 0, 1 and 2; the next step gives 3, which is past the end, and
    // sampling restarts at 0.
    const float d = e.GetDuration();
    float t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(e.GetPosition(t, out));
        t += 1.0f;
        if (t > d)
            t = 0;
    }
    benchmark::DoNotOptimize(out);
}

void BM_ProfilePrepare(benchmark::State& state)
{
    for (auto _ : state) {
        // A fresh object in each iteration keeps one plan from reusing the results of the last;
        // its construction is part of the measured time.
        Programs::PathBasicCurve p;
        p.vel = 500;
        p.acc = 1000;
        p.accInc = 3000;
        p.length = 400;
        p.PrepareAcceleration();
        benchmark::DoNotOptimize(p.GetDurationInMs());
    }
}
BENCHMARK(BM_ProfilePrepare);

void BM_LineSample(benchmark::State& state)
{
    Programs::PathElementLine e(0, 1);
    Give(e);
    DataTypes::RobotState start = At(0, 0, 0), end;
    e.Init(At(300, 100, 50, 30, 10, 0), 200, 0, 0, 1, 0, 0);
    // Geometry comes first, then the profile over it. Both run before the timed loop, so only the
    // sampling is measured.
    e.PrepareGeometry(start, 0, 0, end);
    e.PrepareAcceleration();
    Evaluate(state, e);
}
BENCHMARK(BM_LineSample);

void BM_CircularSample(benchmark::State& state)
{
    // The points lie on a circle of radius 100 around the origin. Start and target are opposite
    // ends of a diameter and alone would fit many circles; the middle point fixes the plane and
    // the side. The start and target poses below repeat the first and last point.
    auto circle = std::make_shared<const CircleParameters>(DataTypes::Vector3(100, 0, 0), DataTypes::Vector3(0, 100, 0),
                                                           DataTypes::Vector3(-100, 0, 0));
    Programs::PathElementCircular e(0, 1, circle);
    Give(e);
    DataTypes::RobotState start = At(100, 0, 0), end;
    e.Init(At(-100, 0, 0, 20, 0, 0), 200, 0, 0, 1, 0, 0);
    e.PrepareGeometry(start, 0, 0, end);
    e.PrepareAcceleration();
    Evaluate(state, e);
}
BENCHMARK(BM_CircularSample);

void BM_JointSetSample(benchmark::State& state)
{
    Programs::PathElementJointSet e(0, 1);
    Give(e);
    DataTypes::RobotState start, end, target;
    // The targets run from 10 to 60 in steps of 10, so each joint gets a different one.
    for (int i = 0; i < 6; ++i)
        target.jointSetpoints[i] = 10.0f * (i + 1);
    e.Init(target, 1, 0, 0, 1, 0, 0);
    e.PrepareGeometry(start, 0, 0, end);
    e.PrepareAcceleration();
    Evaluate(state, e);
}
BENCHMARK(BM_JointSetSample);

void BM_SplineSample(benchmark::State& state)
{
    Programs::PathElementSpline e(0, 1);
    Give(e);
    // The points form a right-angled corner, 20 along x and then 20 along y, with angle A rising
    // by 10 on each leg. InitSpline takes all three points itself, so no PrepareGeometry call
    // follows.
    e.InitSpline(At(0, 0, 0), At(20, 0, 0, 10, 0, 0), At(20, 20, 0, 20, 0, 0), 100, 100, 100, 1, 0, 0);
    e.PrepareAcceleration();
    Evaluate(state, e);
}
BENCHMARK(BM_SplineSample);

void BM_Spline6Sample(benchmark::State& state)
{
    Programs::PathElementSpline6 e(0, 1);
    Give(e);
    DataTypes::RobotState a, b, c;
    // The same corner in joint space: joint 0 changes between a and b, joint 1 between b and c.
    // Joint 0 is set in c as well, so that it holds its value on the second leg.
    b.jointSetpoints[0] = 20;
    c.jointSetpoints[0] = 20;
    c.jointSetpoints[1] = 20;
    e.InitSpline(a, b, c, 1, 1, 1, 1, 0, 0);
    e.PrepareAcceleration();
    Evaluate(state, e);
}
BENCHMARK(BM_Spline6Sample);

} // namespace
