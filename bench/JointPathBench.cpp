// Planning time of the joint and the linear (Cartesian) path generator side by side: programs of 20
// and 50 statements of joint and linear motions on the six-axis arm.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kinematics/RobotKinematicSixAxis.h"
#include "motion/PathGenerator_01Joint.h"
#include "motion/PathGenerator_02Linear.h"
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "tests/motion/ArmProgramKit.h"

namespace {

// The set-points the program starts from (the first statement's target).
DataTypes::RobotState StartState()
{
    DataTypes::RobotState state;
    const float start[9] = {-40, 5, 10, 0, 45, -10, 0, 0, 0};
    for (int i = 0; i < 9; ++i) {
        state.jointSetpoints[i] = start[i];
    }
    return state;
}

// Sets up the path from statement current as the interpreter does: the statements smoothed into
// each other follow it, within the generator's look-ahead.
void SetChain(PathGenerator& g, const std::vector<std::shared_ptr<Command>>& program, int current,
              DataTypes::RobotState* state)
{
    const int n = static_cast<int>(program.size());
    g.SetFirstCmd(program[current], state, current, program[current]->successor);
    int last = current;
    while (last + 1 < n && program[last]->smooth > 0.0f && g.commandCount < g.lookAhead) {
        g.SetNextCmd(program[last + 1], last + 1, program[last + 1]->successor);
        ++last;
    }
}

// Plans every path of the program in turn, on the calling thread, as the path thread would; the
// argument is the number of statements (joint and linear motions in pairs).
void BM_PlanStatements(benchmark::State& st)
{
    RobotKinematicSixAxis arm;
    std::unique_ptr<RobotKinematic> plan(arm.clone());
    std::vector<std::shared_ptr<Command>> program = ArmProgramKit::ArmProgram(arm, 0, static_cast<int>(st.range(0)) / 2);
    PathGenerator_01Joint g(5);
    g.Init(true, 50, true);
    float acc[9] = {150, 150, 150, 150, 150, 150, 150, 150, 150};
    g.InitVelAcc(acc, acc, acc, 0, 0, 0, 0, 0, 0);
    g.kinematic = plan.get();
    std::size_t samples = 0;
    for (auto _ : st) {
        DataTypes::RobotState state = StartState();
        int current = 0;
        const int n = static_cast<int>(program.size());
        samples = 0;
        while (current >= 0 && current < n) {
            SetChain(g, program, current, &state);
            if (g.ComputePath() != 0 || g.finalPath.empty()) {
                st.SkipWithError("path failed");
                return;
            }
            samples += g.finalPath.size();
            for (int j = 0; j < 9; ++j) {
                state.jointSetpoints[j] = g.finalPath.back().joints[j];
            }
            plan->SetJoints(state.jointSetpoints, false);
            plan->GetPosition(&state);
            current = g.finalPath.back().successorIndex;
        }
        benchmark::DoNotOptimize(samples);
    }
    st.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_PlanStatements)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond);

// The same programs through the linear generator: every chain planned in turn, its end taken from
// one evaluation past the chain's end (one inverse kinematic for a Cartesian chain); the argument
// is the number of statements.
void BM_PlanStatementsLinear(benchmark::State& st)
{
    RobotKinematicSixAxis arm;
    std::unique_ptr<RobotKinematic> plan(arm.clone());
    std::vector<std::shared_ptr<Command>> program = ArmProgramKit::ArmProgram(arm, 0, static_cast<int>(st.range(0)) / 2);
    PathGenerator_02Linear g(20.0f, 10.0f, 5);
    g.Init(true, 50, true);
    float vel[9] = {60, 60, 60, 90, 90, 90, 60, 60, 60};
    float acc[9] = {150, 150, 150, 150, 150, 150, 150, 150, 150};
    float accInc[9] = {600, 600, 600, 600, 600, 600, 600, 600, 600};
    g.InitVelAcc(vel, acc, accInc, 300, 1000, 3000, 90, 500, 2000);
    g.kinematic = plan.get();
    std::size_t elements = 0;
    for (auto _ : st) {
        DataTypes::RobotState state = StartState();
        plan->SetJoints(state.jointSetpoints, false);
        plan->GetPosition(&state);
        int current = 0;
        const int n = static_cast<int>(program.size());
        elements = 0;
        while (current >= 0 && current < n) {
            SetChain(g, program, current, &state);
            g.ComputePath();
            if (!g.pathReady.load() || g.elementCount == 0) {
                st.SkipWithError("path failed");
                return;
            }
            elements += static_cast<std::size_t>(g.elementCount);
            const auto end = static_cast<std::int64_t>(g.timeTable[static_cast<std::size_t>(g.elementCount - 1)]) * 1000 + 1000;
            int index = 0;
            current = g.GetJointPosition(end, state.jointSetpoints, &index);
            plan->SetJoints(state.jointSetpoints, false);
            plan->GetPosition(&state);
        }
        benchmark::DoNotOptimize(elements);
    }
    st.counters["elements"] = static_cast<double>(elements);
}
BENCHMARK(BM_PlanStatementsLinear)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond);

} // namespace
