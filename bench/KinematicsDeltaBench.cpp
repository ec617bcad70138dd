// Rotary delta forward kinematics per call: following a path in small steps, and from a start far from the answer.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench/BenchLog.h"
#include "foundation/Matrix44.h"
#include "kinematics/RobotKinematicDelta.h"

namespace {

struct Workload {
    std::vector<std::vector<float>> steps;  // a path in joint steps of at most 0.05 deg
    std::vector<std::vector<float>> far;    // reachable joint sets in random order
};

const Workload& Work()
{
    Bench::QuietLog();
    static const Workload work = [] {
        Workload w;
        RobotKinematicDelta delta;
        delta.Init("bench", "Delta", "", 0);
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> joint(-40.0f, 80.0f);
        std::uniform_real_distribution<float> step(-0.05f, 0.05f);
        while (w.far.size() < 256) {
            std::vector<float> q = {joint(rng), joint(rng), joint(rng), 0, 0, 0, 0, 0, 0};
            try {
                delta.SetJoints(q.data(), false);
            } catch (int) {
                continue;
            }
            w.far.push_back(q);
        }
        std::vector<float> q = w.far[0];
        delta.SetJoints(q.data(), false);
        while (w.steps.size() < 4096) {
            std::vector<float> next = q;
            for (int k = 0; k < 3; ++k) {
                next[k] += step(rng);
            }
            try {
                delta.SetJoints(next.data(), false);
            } catch (int) {
                continue;
            }
            w.steps.push_back(next);
            q = next;
        }
        return w;
    }();
    return work;
}

RobotKinematicDelta& Delta()
{
    static RobotKinematicDelta* delta = [] {
        auto* d = new RobotKinematicDelta();
        d->Init("bench", "Delta", "", 0);
        return d;
    }();
    return *delta;
}

void SmallSteps(benchmark::State& state)
{
    const auto& steps = Work().steps;
    RobotKinematicDelta& delta = Delta();
    delta.SetJoints(steps[0].data(), false);
    size_t i = 0;
    for (auto _ : state) {
        delta.SetJoints(steps[i].data(), false);
        benchmark::DoNotOptimize(delta.pose);
        // Walk the path forth and back so that every call is one small step from the last.
        i = (i + 1) % steps.size();
        if (i == 0) {
            state.PauseTiming();
            delta.SetJoints(steps[0].data(), false);
            state.ResumeTiming();
        }
    }
}

void FarStart(benchmark::State& state)
{
    const auto& far = Work().far;
    RobotKinematicDelta& delta = Delta();
    size_t i = 0;
    for (auto _ : state) {
        delta.SetJoints(far[i].data(), false);
        benchmark::DoNotOptimize(delta.pose);
        i = (i + 1) % far.size();
    }
}

BENCHMARK(SmallSteps)->Name("Delta/Forward/SmallSteps");
BENCHMARK(FarStart)->Name("Delta/Forward/FarStart");

} // namespace
