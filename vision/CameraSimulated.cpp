/*
 * Reports one fixed target without any sensor or thread. Read takes the name and pose from the
 * project element, GetTargetPos hands the pose out with its angles normalised, and Write stores
 * the pose as it is held. No lock guards these values, so they have to be set before other threads
 * use the camera.
 */
#include "vision/CameraSimulated.h"

#include <cmath>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "foundation/XmlAttributes.h"

namespace Camera {

namespace {

void ReadValue(const tinyxml2::XMLElement* element, const char* name, float& value, const std::string& camera)
{
    // A refused attribute costs one log line and does not stop the reading of the others.
    if (DataTypes::XmlRefused(DataTypes::ReadXmlNumber(element, name, &value))) {
        LogSingleton::instance().addFormat("Camera Simulated '%s': attribute '%s' is not a finite number, kept",
                                           camera.c_str(), name);
    }
}

} // namespace

CameraSimulated::CameraSimulated(const std::string& cameraName) : CameraInterface(TYPE_ID, cameraName) {}

bool CameraSimulated::GetTargetPos(DataTypes::Vector3& pos, DataTypes::Vector3& ori, int& cls) const
{
    pos = position;
    // Normalises the copy only: a configured 270 is reported as -90, while Write still stores 270.
    ori = DataTypes::Vector3(IntoHalfTurn(orientation.x), IntoHalfTurn(orientation.y), IntoHalfTurn(orientation.z));
    // Read and Write leave the class out, so it keeps the value set in code.
    cls = modelClass;
    return true;
}

bool CameraSimulated::Read(const tinyxml2::XMLElement* element)
{
    // Taken first, so the log lines below already carry the new name.
    if (const char* text = element->Attribute("Name")) {
        name = text;
    }
    ReadValue(element, "X", position.x, name);
    ReadValue(element, "Y", position.y, name);
    ReadValue(element, "Z", position.z, name);
    ReadValue(element, "A", orientation.x, name);
    ReadValue(element, "B", orientation.y, name);
    ReadValue(element, "C", orientation.z, name);
    LogSingleton::instance().add("Camera Simulated '" + name + "': Configuration loaded: Pos=" + position.ToString() +
                                 " Ori=" + orientation.ToString());
    return false;
}

tinyxml2::XMLElement* CameraSimulated::Write(tinyxml2::XMLDocument* document) const
{
    tinyxml2::XMLElement* element = document->NewElement("HwCamera");
    element->SetAttribute("Type", TYPE_ID);
    element->SetAttribute("Name", name.c_str());
    element->SetAttribute("X", position.x);
    element->SetAttribute("Y", position.y);
    element->SetAttribute("Z", position.z);
    element->SetAttribute("A", orientation.x);
    element->SetAttribute("B", orientation.y);
    element->SetAttribute("C", orientation.z);
    return element;
}

std::string CameraSimulated::GetKVTConfigString(int count) const
{
    return "CONFIG Camera " + std::to_string(count) + " " + typeId + " " + name;
}

} // namespace Camera
