/*
 * Asks a named camera for its target and writes the result into two program variables, a position
 * and a model class. ReadXML only stores names; Interpolate resolves variables and camera anew on
 * every call, so they need to exist when the statement runs, not when it loads. The stores come
 * last, so a failed lookup, type check or camera read throws with both variables as they were.
 */
#include "programs/CommandCamera.h"

#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "foundation/Vector3.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "programs/StatementContext.h"
#include "programs/StatementSupport.h"
#include "vision/CameraInterface.h"
#include "vision/CameraSimulated.h"

namespace {

// The callers rely on this not returning: the code after the camera check dereferences the
// pointer.
[[noreturn]] void Fail(const std::string& text)
{
    LogSingleton::instance().addError(text);
    throw std::invalid_argument(text);
}

} // namespace

CommandCamera::CommandCamera()
{
    className = "CommandCamera";
    commandType = CommandTypeOther;
}

void CommandCamera::ReadXML(tinyxml2::XMLElement* element, bool /*quiet*/)
{
    const char* name = element != nullptr ? element->Attribute("CameraName") : nullptr;
    const char* type = element != nullptr ? element->Attribute("CameraType") : nullptr;
    const char* position = element != nullptr ? element->Attribute("VarTargetPos") : nullptr;
    const char* modelClass = element != nullptr ? element->Attribute("VarModelClass") : nullptr;
    if (name == nullptr || type == nullptr || position == nullptr || modelClass == nullptr) {
        readOk = false;
        LogSingleton::instance().addError("Could not read CommandCamera, incomplete arguments");
        return;
    }
    cameraName = name;
    cameraType = type;
    // Variable names are lowered, while camera name and type are kept as written; the type is
    // later compared without regard to case, the name goes to the lookup as it stands.
    posVariable = ToLowerCase(position);
    classVariable = ToLowerCase(modelClass);
    readOk = true;
    LogSingleton::instance().add(
        StatementSupport::Format("   Nr. %d: Camera: %s Type: %s PosVariable: %s ClassVariable: %s",
                                 QueryInt(element, "Nr", 0), cameraName.c_str(), cameraType.c_str(),
                                 posVariable.c_str(), classVariable.c_str()));
}

int CommandCamera::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* /*state*/)
{
    Programs::MemoryPosition target;
    Programs::MemoryPosition modelClassRecord;
    GetVariableFromProgramMemory(posVariable, &target);
    GetVariableFromProgramMemory(classVariable, &modelClassRecord);

    // The shared pointer keeps the camera alive until this call ends. Without a context the camera
    // counts as not existing.
    const std::shared_ptr<Camera::CameraInterface> camera =
        context != nullptr ? context->FindCamera(cameraName) : nullptr;
    if (!camera) {
        Fail(StatementSupport::Format("CommandCamera: Camera %s does not exist", cameraName.c_str()));
    }
    // A simulated camera stands in for any kind.
    const std::string actual = Camera::toLower(camera->typeId);
    if (Camera::toLower(cameraType) != actual && actual != Camera::toLower(Camera::CameraSimulated::TYPE_ID)) {
        Fail(StatementSupport::Format("CommandCamera: Type of camera %s does not match, expected %s, is %s",
                                      cameraName.c_str(), cameraType.c_str(), camera->typeId.c_str()));
    }

    DataTypes::RobotState& s = target.state;
    // The old pose goes in by reference, and the record itself is changed only after success.
    DataTypes::Vector3 position(s.pose(0, 3), s.pose(1, 3), s.pose(2, 3));
    DataTypes::Vector3 orientation(s.angleA, s.angleB, s.angleC);
    // -1 is what gets stored if the camera reports success without setting a class.
    int modelClass = -1;
    // Without a valid result the camera gives zeros (or nothing), and a move to that would be a
    // move to the origin: the program stops instead.
    if (!camera->GetTargetPos(position, orientation, modelClass)) {
        Fail(StatementSupport::Format("CommandCamera: Camera %s has no valid target", cameraName.c_str()));
    }

    s.pose(0, 3) = position.x;
    s.pose(1, 3) = position.y;
    s.pose(2, 3) = position.z;
    s.angleA = orientation.x;
    s.angleB = orientation.y;
    s.angleC = orientation.z;
    // Rebuilds the matrix from the new angles; without it the pose would pair the new position
    // with the old rotation.
    s.pose.ABCToMatrix(s.angleA, s.angleB, s.angleC);
    Programs::ProgramMemory& memory = StatementSupport::Memory(*this);
    memory.SetVariable(target, Programs::StoreContentType::CartesianGiven);
    modelClassRecord.value = static_cast<double>(modelClass);
    memory.SetVariable(modelClassRecord, Programs::StoreContentType::Number);
    return successor;
}

std::string CommandCamera::ToString()
{
    return StatementSupport::Format(
        "Command Camera %s (%s) PosVariable: %s ClassVariable: %s - Pre: %d - Succ: %d %d %d", cameraName.c_str(),
        cameraType.c_str(), posVariable.c_str(), classVariable.c_str(), predecessor, successor, successor2, successor3);
}
