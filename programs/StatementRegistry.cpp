// The element-to-class table of the statements: the one place that knows every statement class,
// so that their base, Command, needs none of them.
#include "programs/Command.h"

#include <memory>
#include <string>
#include <vector>

// Statement classes of the element-to-class table. Each header is picked up as soon as it exists.
#if __has_include("programs/CommandLinear.h")
#include "programs/CommandLinear.h"
#endif
#if __has_include("programs/CommandCircular.h")
#include "programs/CommandCircular.h"
#endif
#if __has_include("programs/CommandRelative.h")
#include "programs/CommandRelative.h"
#endif
#if __has_include("programs/CommandJoint.h")
#include "programs/CommandJoint.h"
#endif
#if __has_include("programs/CommandComment.h")
#include "programs/CommandComment.h"
#endif
#if __has_include("programs/CommandPause.h")
#include "programs/CommandPause.h"
#endif
#if __has_include("programs/CommandStop.h")
#include "programs/CommandStop.h"
#endif
#if __has_include("programs/CommandWait.h")
#include "programs/CommandWait.h"
#endif
#if __has_include("programs/CommandStoreData.h")
#include "programs/CommandStoreData.h"
#endif
#if __has_include("programs/CommandMathFunction.h")
#include "programs/CommandMathFunction.h"
#endif
#if __has_include("programs/CommandPlugin.h")
#include "programs/CommandPlugin.h"
#endif
#if __has_include("programs/CommandCamera.h")
#include "programs/CommandCamera.h"
#endif
#if __has_include("programs/CommandSystem.h")
#include "programs/CommandSystem.h"
#endif
#if __has_include("programs/CommandDIO.h")
#include "programs/CommandDIO.h"
#endif
#if __has_include("programs/CommandGripper.h")
#include "programs/CommandGripper.h"
#endif
#if __has_include("programs/CommandSetVelocity.h")
#include "programs/CommandSetVelocity.h"
#endif
#if __has_include("programs/CommandSub.h")
#include "programs/CommandSub.h"
#endif
#if __has_include("programs/CommandMatrixDefinition.h")
#include "programs/CommandMatrixDefinition.h"
#endif
#if __has_include("programs/CommandMatrixQuery.h")
#include "programs/CommandMatrixQuery.h"
#endif
#if __has_include("programs/CommandLoop.h")
#include "programs/CommandLoop.h"
#endif
#if __has_include("programs/CommandMatrix.h")
#include "programs/CommandMatrix.h"
#endif
#if __has_include("programs/CommandIf.h")
#include "programs/CommandIf.h"
#endif

namespace {

// One function per statement class, so a table row can hold a function address and the result is a
// std::shared_ptr<Command> whatever the class. Taking &Create<T> in a row instantiates it there,
// which needs the complete class, a default constructor and a pointer convertible to Command. A
// row whose header was not picked up therefore does not compile.
template <class T>
std::shared_ptr<Command> Create()
{
    // make_shared records how to destroy the concrete T, so the object ends as a T even when only
    // Command pointers to it remain.
    return std::make_shared<T>();
}

} // namespace

// To add a statement class: its header (programs/<Class>.h, default constructor) is included above
// automatically; remove the "// " in front of its row below. One row per class, nothing else.
const std::vector<Command::StatementClass>& Command::StatementTable()
{
    // Built on the first call and kept until the program ends; C++ guarantees that concurrent
    // first calls build it just once. Each row gives the element name, the class name, the flags
    // joined with | and the creator. The class name is a plain string, so the compiler does not
    // notice when it differs from the type given to Create. Element and class names need not
    // match: "Output" creates a CommandDIO and "MathOperator" a CommandMathFunction.
    static const std::vector<StatementClass> table = {
        {"Linear", "CommandLinear", SetsJointMaxima | SetsOffsets | CapsVelocity, &Create<CommandLinear>},
        {"Circular", "CommandCircular", SetsJointMaxima | CapsVelocity, &Create<CommandCircular>},
        {"Relative", "CommandRelative", SetsJointMaxima | SetsOffsets | CapsVelocity, &Create<CommandRelative>},
        {"Joint", "CommandJoint", SetsJointMaxima | SetsOffsets, &Create<CommandJoint>},
        {"Comment", "CommandComment", SetsNothing, &Create<CommandComment>},
        {"Pause", "CommandPause", SetsContextAfterRead, &Create<CommandPause>},
        {"Stop", "CommandStop", SetsNothing, &Create<CommandStop>},
        {"Wait", "CommandWait", SetsNothing, &Create<CommandWait>},
        {"Store", "CommandStoreData", SetsContextBeforeRead, &Create<CommandStoreData>},
        {"MathOperator", "CommandMathFunction", SetsNothing, &Create<CommandMathFunction>},
        {"Plugin", "CommandPlugin", SetsJointMaxima | SetsContextAfterRead | UsesPlugins, &Create<CommandPlugin>},
        {"Camera", "CommandCamera", SetsJointMaxima | SetsContextAfterRead, &Create<CommandCamera>},
        {"System", "CommandSystem", SetsNothing, &Create<CommandSystem>},
        {"Output", "CommandDIO", SetsNothing, &Create<CommandDIO>},
        {"Gripper", "CommandGripper", SetsJointMaxima, &Create<CommandGripper>},
        {"SetVel", "CommandSetVelocity", SetsJointMaxima, &Create<CommandSetVelocity>},
        {"Sub", "CommandSub", LoadsSubProgram, &Create<CommandSub>},
        {"MatrixDefinition", "CommandMatrixDefinition", SetsContextBeforeRead, &Create<CommandMatrixDefinition>},
        {"MatrixQuery", "CommandMatrixQuery", SetsContextBeforeRead, &Create<CommandMatrixQuery>},
        {"Loop", "CommandLoop", SetsNothing, &Create<CommandLoop>},
        {"Matrix", "CommandMatrix", SetsNothing, &Create<CommandMatrix>},
        {"If", "CommandIf", SetsNothing, &Create<CommandIf>},
    };
    // Handed out by reference, because FindStatementClass returns pointers to the rows of this one
    // table.
    return table;
}

// The comparison is exact, letter case included: "Joint" finds its row, while "joint" and an empty
// text find none and give nullptr. The element names in the table all differ, so the order of the
// rows does not change which one is found.
const Command::StatementClass* Command::FindStatementClass(const std::string& element)
{
    for (const StatementClass& row : StatementTable()) {
        if (element == row.element) {
            // The pointer stays valid after the return since the static const vector is never
            // resized; the table owns the row, so the caller must not delete it.
            return &row;
        }
    }
    return nullptr;
}
