// Six-axis forward and inverse kinematics beside Orocos KDL's recursive FK and LMA IK on the same arm.
#include <benchmark/benchmark.h>

#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolverpos_lma.hpp>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchLog.h"
#include "kinematics/RobotKinematicSixAxis.h"
#include "tests/kinematics/SixAxisKdlChain.h"

namespace {

// The vectors are parallel: index i in each one describes the same sample, so a single index gives
// both libraries the same problem. Entries must be added to all five together.
struct Workload {
    std::vector<std::vector<float>> joints;     // user joints, front / elbow up / wrist not flipped
    std::vector<DataTypes::Matrix44> poses;     // their flange poses
    std::vector<KDL::JntArray> kdlJoints;
    std::vector<KDL::Frame> kdlFrames;
    std::vector<KDL::JntArray> kdlSeeds;        // a tracking start: the solution off by about 0.1 rad
};

const Workload& Work()
{
    Bench::QuietLog();
    static const Workload work = [] {
        Workload w;
        RobotKinematicSixAxis arm;
        const KDL::Chain chain = KinTest::SixAxisChain(arm);
        KDL::ChainFkSolverPos_recursive fk(chain);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> j1(-90, 90), j2(-30, 60), j3(-60, 60), j4(-90, 90), j5(20, 100),
            j6(-90, 90), seed(-0.1f, 0.1f);
        // Draws until 256 samples are accepted, so rejected draws cost extra random numbers but
        // never shorten the set.
        while (w.joints.size() < 256) {
            std::vector<float> q = {j1(rng), j2(rng), j3(rng), j4(rng), j5(rng), j6(rng), 0, 0, 0};
            arm.SetJoints(q.data(), false);
            float in[9] = {};
            try {
                // Solving the pose just reached acts as a filter: an int thrown here drops the
                // draw before any vector has grown, which keeps them equally long.
                arm.SetPosition(arm.pose, in);
            } catch (int) {
                continue;
            }
            w.joints.push_back(q);
            w.poses.push_back(arm.pose);
            KDL::JntArray kq = KinTest::ToKdl(arm, q.data());
            KDL::Frame f;
            fk.JntToCart(kq, f);
            KDL::JntArray s(6);
            for (int i = 0; i < 6; ++i) {
                // Each axis gets its own offset, so a solution of 0.50 rad starts the solver
                // somewhere between 0.40 and 0.60.
                s(i) = kq(i) + seed(rng);
            }
            w.kdlJoints.push_back(kq);
            w.kdlFrames.push_back(f);
            w.kdlSeeds.push_back(s);
        }
        return w;
    }();
    return work;
}

RobotKinematicSixAxis& Arm()
{
    // One arm serves both the forward and the inverse runs, so each call starts from the joints
    // the previous one left.
    static RobotKinematicSixAxis* arm = [] {
        auto* a = new RobotKinematicSixAxis();
        a->SetJoints(Work().joints[0].data(), false);  // front, elbow up, wrist not flipped
        return a;
    }();
    return *arm;
}

void OwnForward(size_t i)
{
    RobotKinematicSixAxis& arm = Arm();
    arm.SetJoints(Work().joints[i].data(), false);
    benchmark::DoNotOptimize(arm.pose);
}

void OwnInverse(size_t i)
{
    RobotKinematicSixAxis& arm = Arm();
    float in[9] = {};
    // There is no try here because Work() kept only samples whose SetPosition call did not throw.
    arm.SetPosition(Work().poses[i], in);
    benchmark::DoNotOptimize(arm.joints);
}

// Member order matters: both solvers are constructed from chain and keep referring to it, so it
// must be declared first and must outlive them.
struct Kdl {
    KDL::Chain chain = KinTest::SixAxisChain(RobotKinematicSixAxis());
    KDL::ChainFkSolverPos_recursive fk{chain};
    KDL::ChainIkSolverPos_LMA ik{chain};
    KDL::Frame frame;
    KDL::JntArray out{6};
};

Kdl& Solvers()
{
    static Kdl* kdl = new Kdl();
    return *kdl;
}

void KdlForward(size_t i)
{
    Kdl& k = Solvers();
    k.fk.JntToCart(Work().kdlJoints[i], k.frame);
    benchmark::DoNotOptimize(k.frame);
}

void KdlInverse(size_t i)
{
    Kdl& k = Solvers();
    // Starts from the stored seed rather than the last result, so every pass repeats the same
    // searches.
    k.ik.CartToJnt(Work().kdlSeeds[i], Work().kdlFrames[i], k.out);
    benchmark::DoNotOptimize(k.out);
}

template <void (*F)(size_t)>
void Run(benchmark::State& state)
{
    // Fetching the size first builds the workload outside the timed loop.
    const size_t n = Work().joints.size();
    size_t i = 0;
    for (auto _ : state) {
        F(i);
        i = (i + 1) % n;
    }
}

// Nanoseconds per call over whole passes of the workload.
template <void (*F)(size_t)>
double NsPerCall(int passes)
{
    const size_t n = Work().joints.size();
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < passes; ++p) {
        for (size_t i = 0; i < n; ++i) {
            F(i);
        }
    }
    const auto end = std::chrono::steady_clock::now();
    // With 20 passes over 256 samples the elapsed time is divided by 5120 calls.
    return std::chrono::duration<double, std::nano>(end - start).count() / (static_cast<double>(passes) * n);
}

// KDL time divided by ours: how many times faster this arm's closed form is.
void Ratios(benchmark::State& state)
{
    double fk = 0;
    double ik = 0;
    for (auto _ : state) {
        // KDL is the numerator, so 300 ns against 100 ns gives 3.
        fk = NsPerCall<KdlForward>(20) / NsPerCall<OwnForward>(20);
        ik = NsPerCall<KdlInverse>(2) / NsPerCall<OwnInverse>(2);
    }
    state.counters["fk_speedup_vs_kdl_recursive"] = fk;
    state.counters["ik_speedup_vs_kdl_lma"] = ik;
}

BENCHMARK(Run<OwnForward>)->Name("SixAxis/Forward");
BENCHMARK(Run<KdlForward>)->Name("Kdl/ChainFkSolverPos_recursive");
BENCHMARK(Run<OwnInverse>)->Name("SixAxis/Inverse");
BENCHMARK(Run<KdlInverse>)->Name("Kdl/ChainIkSolverPos_LMA");
// The count is fixed because one iteration already makes 2 x 5120 forward and 2 x 512 inverse
// calls; the counters show the last iteration, not a mean.
BENCHMARK(Ratios)->Name("Ratio/KdlOverSixAxis")->Iterations(3);

} // namespace
