// A robot cell for the program-run tests: kinematics and a path generator on a scratch data root,
// the offline runner, and the statements of the program files written for it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>

#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "foundation/Matrix44.h"
#include "kinematics/RobotKinematicCartesian3Axis.h"
#include "kinematics/RobotKinematicSixAxis.h"
#include "motion/PathGenerator.h"
#include "support/OfflineRunner.h"
#include "support/ScratchDataRoot.h"
#include "tests/kinematics/RobotFileBuilder.h"

namespace ProgramCellKit {

using Joints = std::array<float, 9>;

inline const double jointMaxima[9] = {60, 60, 60, 90, 90, 90, 60, 60, 60};

inline std::string Number(float v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", static_cast<double>(v));
    return text;
}

// The opening of a "Joint" statement, up to its velPercent; StatementEnd closes it.
inline std::string JointStatement(int nr, const Joints& joints, float velPercent)
{
    static const char* const names[9] = {"a1", "a2", "a3", "a4", "a5", "a6", "e1", "e2", "e3"};
    std::string text = "<Joint Nr=\"" + std::to_string(nr) + "\"";
    for (int i = 0; i < 9; ++i) {
        text += std::string(" ") + names[i] + "=\"" + Number(joints[static_cast<std::size_t>(i)]) + "\"";
    }
    return text + " velPercent=\"" + Number(velPercent) + "\"";
}

// The opening of a "Linear" statement to target with the orientation of pose, up to its vel.
inline std::string LinearStatement(int nr, const DataTypes::Vector3& target, const DataTypes::Matrix44& pose, float vel)
{
    float a = 0, b = 0, c = 0;
    pose.MatrixToABC(&a, &b, &c);
    return "<Linear Nr=\"" + std::to_string(nr) + "\" x=\"" + Number(target.x) + "\" y=\"" + Number(target.y) +
           "\" z=\"" + Number(target.z) + "\" a=\"" + Number(a) + "\" b=\"" + Number(b) + "\" c=\"" + Number(c) +
           "\" e1=\"0\" e2=\"0\" e3=\"0\" vel=\"" + Number(vel) + "\"";
}

inline std::string StatementEnd(const std::string& acc, float smooth)
{
    return " acc=\"" + acc + "\" smooth=\"" + Number(smooth) + "\" AbortCondition=\"false\" Descr=\"\"/>";
}

inline std::string ProgramFile(const std::string& robotType, const std::string& statements)
{
    return "<?xml version=\"1.0\"?>\n<Program>\n<Header Software=\"Velnor V348-13-2\" RobotType=\"" + robotType +
           "\" RobotName=\"Cell\" GripperType=\"Gripper\"/>\n" + statements + "</Program>\n";
}

// The robot "Cell" of type "StandardSixAxisPlus" or "Cartesian3Axis": a model for poses, a copy
// for the cycle and one for planning. Attach gives it its generator and the runner.
class ProgramCell {
public:
    ProgramCell(const char* type, const std::string& kinematicAttributes, const std::string& limits)
    {
        ControllerSettings::instance().set_softwareVersion("V348-13-7", 13, 7);
        ControllerSettings::instance().set_robotName("Cell");
        ControllerSettings::instance().set_robotType(std::string("Robots/") + type);
        ControllerSettings::instance().set_robotGripper("Gripper");
        KinTest::RobotFile file;
        file.kinematicAttributes = kinematicAttributes;
        file.limits = limits;
        const std::string path = root.Write("Data/Robots/robot.xml", file.Text());
        if (std::string(type) == "StandardSixAxisPlus") {
            model = std::make_unique<RobotKinematicSixAxis>();
        } else {
            model = std::make_unique<RobotKinematicCartesian3Axis>();
        }
        model->Init("Cell", type, path, 0);
        model->cycleTimeMS = 10;
        cycle.reset(model->clone());
        plan.reset(model->clone());
    }

    // The generator plans on the planning copy; the runner starts from start with the joint maxima
    // and 300 mm/s Cartesian.
    void Attach(std::unique_ptr<PathGenerator> g, const Joints& start)
    {
        generator = std::move(g);
        generator->kinematic = plan.get();
        runner = std::make_unique<TestSupport::OfflineRunner>(root, generator.get());
        IPO& ipo = runner->Ipo();
        std::copy(std::begin(jointMaxima), std::end(jointMaxima), ipo.jointMaxVelocity);
        ipo.cartesianMaxVelocity = 300.0;
        runner->poseKinematic = cycle.get();
        std::copy(start.begin(), start.end(), runner->state.jointSetpoints);
    }

    DataTypes::Matrix44 PoseOf(const Joints& j)
    {
        model->SetJoints(j.data(), false);
        return model->pose;
    }

    TestSupport::ScratchDataRoot root;
    std::unique_ptr<RobotKinematic> model;
    std::unique_ptr<RobotKinematic> cycle;
    std::unique_ptr<RobotKinematic> plan;
    // Before the runner, which waits for the generator's threads when it goes.
    std::unique_ptr<PathGenerator> generator;
    std::unique_ptr<TestSupport::OfflineRunner> runner;
};

} // namespace ProgramCellKit
