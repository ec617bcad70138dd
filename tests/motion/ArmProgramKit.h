// Programs of joint motions, each followed by a linear motion from its pose, on the six-axis arm:
// the planning benchmark's program and the re-timing test's drawn variations of it.
#pragma once

#include <tinyxml2.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kinematics/RobotKinematicSixAxis.h"
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"

namespace ArmProgramKit {

// Builds a motion program as a list of shared statements by writing each as XML text and reading
// it back through the statement's own ReadXML. ArmProgram chooses the joint targets, moves the
// caller's arm there to learn the pose, and derives the linear target from that pose. Num formats
// the numbers, ReadStatement parses one element into the wanted class and adds the joint limits,
// and the last loop links the statements by index.
template <class C>
std::shared_ptr<Command> ReadStatement(const std::string& text)
{
    tinyxml2::XMLDocument doc;
    doc.Parse(text.c_str());
    auto cmd = std::make_shared<C>();
    cmd->ReadXML(doc.RootElement(), true);
    const double maxima[9] = {60, 60, 60, 90, 90, 90, 60, 60, 60};
    cmd->InitJointMaxVelocities(maxima);
    cmd->nrExternalJoints = 0;
    return cmd;
}

inline std::string Num(float v)
{
    // The float is printed with six decimals, so 12.5 becomes "12.500000" and the statement holds
    // the rounded value.
    return std::to_string(v);
}

// `pairs` joint motions, each followed by a linear motion from its pose; every other one smoothed.
// Seed 0 is the benchmark's program; other seeds draw positions, speeds, accelerations and smoothing.
inline std::vector<std::shared_ptr<Command>> ArmProgram(RobotKinematicSixAxis& arm, unsigned seed, int pairs = 10)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> wiggle(-1.0f, 1.0f);
    const char* smoothing[] = {"0", "5", "15", "30"};
    std::vector<std::shared_ptr<Command>> p;
    for (int i = 0; i < pairs; ++i) {
        // Joints 1 and 6 repeat after ten pairs: joint 1 runs from -40 at k = 0 to 32 at k = 9.
        const int k = i % 10;
        float j[6] = {-40.0f + 8.0f * k, 5.0f + (i % 3) * 5.0f, 10.0f + (i % 4) * 4.0f, 5.0f * (i % 2), 45.0f,
                      -10.0f + 2.0f * k};
        std::string smooth = i % 2 ? "15" : "0";
        std::string velocity = "70";
        std::string acc = "80";
        float dx = 40, dy = -30, dz = 20;
        std::string linearAcc = "60";
        // The draws share one generator, so adding or reordering one changes every later value of
        // the same seed.
        if (seed != 0) {
            for (float& v : j) {
                v += 15.0f * wiggle(random);
            }
            smooth = smoothing[random() % 4];
            // The wiggle of -1 to 1 becomes 40 to 100 percent; the accelerations below span 50 to
            // 100.
            velocity = Num(40.0f + 30.0f * (wiggle(random) + 1.0f));
            acc = Num(50.0f + 25.0f * (wiggle(random) + 1.0f));
            linearAcc = Num(50.0f + 25.0f * (wiggle(random) + 1.0f));
            dx = 60.0f * wiggle(random);
            dy = 60.0f * wiggle(random);
            dz = 40.0f * wiggle(random);
        }
        p.push_back(ReadStatement<CommandJoint>(
            "<Joint a1=\"" + Num(j[0]) + "\" a2=\"" + Num(j[1]) + "\" a3=\"" + Num(j[2]) + "\" a4=\"" + Num(j[3]) +
            "\" a5=\"" + Num(j[4]) + "\" a6=\"" + Num(j[5]) + "\" velPercent=\"" + velocity + "\" acc=\"" + acc +
            "\" smooth=\"" + smooth + "\" AbortCondition=\"false\"/>"));
        float user[9] = {j[0], j[1], j[2], j[3], j[4], j[5], 0, 0, 0};
        // The pose read next belongs to these joints, so this must come first. The caller's arm is
        // left at the last joint target.
        arm.SetJoints(user, false);
        const DataTypes::Vector3 t = arm.pose.GetTranslation();
        float a = 0, b = 0, c = 0;
        arm.pose.MatrixToABC(&a, &b, &c);
        p.push_back(ReadStatement<CommandLinear>(
            "<Linear x=\"" + Num(t.x + dx) + "\" y=\"" + Num(t.y + dy) + "\" z=\"" + Num(t.z + dz) + "\" a=\"" +
            Num(a) + "\" b=\"" + Num(b) + "\" c=\"" + Num(c) + "\" vel=\"150\" acc=\"" + linearAcc +
            "\" smooth=\"" + smooth + "\" AbortCondition=\"false\"/>"));
    }
    for (std::size_t i = 0; i < p.size(); ++i) {
        // With 20 statements, 0 to 18 point to the next index and 19 gets -2, the end of the
        // program.
        p[i]->successor = i + 1 < p.size() ? static_cast<int>(i) + 1 : -2;
    }
    return p;
}

} // namespace ArmProgramKit
