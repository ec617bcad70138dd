// What a running statement may ask of the interpreter that runs it. The interpreter implements it,
// so statements never name the interpreter (or the camera and plug-in owners) themselves.
#pragma once

#include <memory>
#include <string>

#include "foundation/RobotState.h"

namespace Camera {
class CameraInterface;
}

namespace Programs {

class StatementContext {
public:
    virtual ~StatementContext() = default;

    // The "Pause" statement: pauses the program with the reason "PROGRAM" and drops the path
    // planned beyond the statement, so a resumed program plans afresh.
    virtual void PauseForStatement() = 0;
    // What a statement creates in the logic program survives the clearing of variables.
    virtual bool RunsLogicProgram() const = 0;
    // The camera of that name (any letter case) among the cameras handed to the interpreter; empty
    // when there is none.
    virtual std::shared_ptr<Camera::CameraInterface> FindCamera(const std::string& name) const = 0;
    // The latest target of the named plug-in among the plug-ins handed to the interpreter, which
    // also sees the joints and digital inputs and outputs of state (may be null): 1 with a target
    // (pose elements 3, 7, 11 and abc set, *modelClass its class), 0 while there is none yet
    // (*modelClass -1). An unknown plug-in or a camera plug-in that is not connected is thrown (a C
    // string), as is an interpreter that was handed no plug-ins (std::runtime_error).
    virtual int PluginTarget(const std::string& name, int* modelClass, float* pose, float* abc,
                             DataTypes::RobotState* state) = 0;

protected:
    StatementContext() = default;
    StatementContext(const StatementContext&) = default;
    StatementContext& operator=(const StatementContext&) = default;
};

} // namespace Programs
