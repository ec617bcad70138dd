// The type-key table: which robot type each key of the robot file ("Kinematic" "Type") creates.
#include "kinematics/RobotKinematic.h"

#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"

#if __has_include("kinematics/RobotKinematicSixAxis.h")
#include "kinematics/RobotKinematicSixAxis.h"
#endif
#if __has_include("kinematics/RobotKinematicCartesian1Axis.h")
#include "kinematics/RobotKinematicCartesian1Axis.h"
#endif
#if __has_include("kinematics/RobotKinematicCartesian2AxisLine.h")
#include "kinematics/RobotKinematicCartesian2AxisLine.h"
#endif
#if __has_include("kinematics/RobotKinematicCartesian2AxisPlane.h")
#include "kinematics/RobotKinematicCartesian2AxisPlane.h"
#endif
#if __has_include("kinematics/RobotKinematicCartesian3Axis.h")
#include "kinematics/RobotKinematicCartesian3Axis.h"
#endif
#if __has_include("kinematics/RobotKinematic3AxisPlane.h")
#include "kinematics/RobotKinematic3AxisPlane.h"
#endif
#if __has_include("kinematics/RobotKinematicTarvo4.h")
#include "kinematics/RobotKinematicTarvo4.h"
#endif
#if __has_include("kinematics/RobotKinematicTarvo5.h")
#include "kinematics/RobotKinematicTarvo5.h"
#endif
#if __has_include("kinematics/RobotKinematicSlider.h")
#include "kinematics/RobotKinematicSlider.h"
#endif
#if __has_include("kinematics/RobotKinematicDelta.h")
#include "kinematics/RobotKinematicDelta.h"
#endif
#if __has_include("kinematics/RobotKinematicDeltaLinear.h")
#include "kinematics/RobotKinematicDeltaLinear.h"
#endif
#if __has_include("kinematics/RobotKinematicDelta2Linear.h")
#include "kinematics/RobotKinematicDelta2Linear.h"
#endif
#if __has_include("kinematics/RobotKinematicSCARALRRR.h")
#include "kinematics/RobotKinematicSCARALRRR.h"
#endif
#if __has_include("kinematics/RobotKinematicSCARARRLR.h")
#include "kinematics/RobotKinematicSCARARRLR.h"
#endif
#if __has_include("kinematics/RobotKinematicSCARARRR.h")
#include "kinematics/RobotKinematicSCARARRR.h"
#endif
#if __has_include("kinematics/RobotKinematicSeparateJointsLinear.h")
#include "kinematics/RobotKinematicSeparateJointsLinear.h"
#endif
#if __has_include("kinematics/RobotKinematicSeparateJointsRotational.h")
#include "kinematics/RobotKinematicSeparateJointsRotational.h"
#endif

namespace {

using Creator = RobotKinematic* (*)();

// Gives each robot class a plain function of the Creator type, so one table can hold them all as
// function pointers. T must derive from RobotKinematic and have a default constructor, or its
// table row does not compile. The object comes from new, and the caller of Create has to take it
// over.
template <class T>
RobotKinematic* Make()
{
    return new T();
}

struct TypeKey {
    const char* key;
    Creator create;  // null: class not built in (or "Parallel2Axis")
};

// Compared in this order with the exact text; the first match wins.
// To add a robot type, replace its nullptr by &Make<ClassName> (one line per key).
const TypeKey typeKeys[] = {
    {"StandardSixAxisPlus", &Make<RobotKinematicSixAxis>},  // RobotKinematicSixAxis
    {"Cartesian1Axis", &Make<RobotKinematicCartesian1Axis>},  // RobotKinematicCartesian1Axis
    {"Cartesian2AxisLine", &Make<RobotKinematicCartesian2AxisLine>},  // RobotKinematicCartesian2AxisLine
    {"Cartesian2AxisPlane", &Make<RobotKinematicCartesian2AxisPlane>},  // RobotKinematicCartesian2AxisPlane
    {"Cartesian3Axis", &Make<RobotKinematicCartesian3Axis>},  // RobotKinematicCartesian3Axis
    {"Cartesian", &Make<RobotKinematicCartesian3Axis>},  // RobotKinematicCartesian3Axis
    {"ZEL3AxisPlane", &Make<RobotKinematic3AxisPlane>},  // RobotKinematic3AxisPlane
    {"ZELTarvo4", &Make<RobotKinematicTarvo4>},  // RobotKinematicTarvo4
    {"ZELTarvo5", &Make<RobotKinematicTarvo5>},  // RobotKinematicTarvo5
    {"ZELSlider", &Make<RobotKinematicSlider>},  // RobotKinematicSlider
    {"Delta", &Make<RobotKinematicDelta>},  // RobotKinematicDelta
    {"DeltaLinear", &Make<RobotKinematicDeltaLinear>},  // RobotKinematicDeltaLinear
    {"Delta2Linear", &Make<RobotKinematicDelta2Linear>},  // RobotKinematicDelta2Linear
    {"SCARA-LRRR", &Make<RobotKinematicSCARALRRR>},  // RobotKinematicSCARALRRR
    {"SCARA-RRLR", &Make<RobotKinematicSCARARRLR>},  // RobotKinematicSCARARRLR
    {"SCARA-RRR", &Make<RobotKinematicSCARARRR>},  // RobotKinematicSCARARRR
    {"Parallel2Axis", nullptr},  // no new object: the current kinematic is initialised again
    {"SeparateJointsLinear", &Make<RobotKinematicSeparateJointsLinear>},  // RobotKinematicSeparateJointsLinear
    {"SeparateJoints", &Make<RobotKinematicSeparateJointsLinear>},  // RobotKinematicSeparateJointsLinear
    {"SeparateJointsRotational", &Make<RobotKinematicSeparateJointsRotational>},  // RobotKinematicSeparateJointsRotational
};

// Must stay the same text as the "Parallel2Axis" row above. The row makes the key known and this
// constant makes CreateForTypeKey hand back the current object, so changing only one of them would
// separate the two.
const char* const reuseKey = "Parallel2Axis";

} // namespace

// Tells whether the key has a row, not whether an object can be made from it: "Parallel2Axis"
// gives true here while Create returns null for it. Upper and lower case count, so "delta" is
// unknown, and so is an empty key.
bool RobotKinematic::IsKnownTypeKey(const std::string& typeKey)
{
    for (const TypeKey& entry : typeKeys) {
        if (typeKey == entry.key) {
            return true;
        }
    }
    return false;
}

// Makes a new object on each call; it is only constructed, and Init is left to the caller. Null
// stands both for a key without a row and for a row with a null creator, so a caller who must tell
// the two apart asks IsKnownTypeKey as well. Two keys may share a class, as "Cartesian" and
// "Cartesian3Axis" do.
RobotKinematic* RobotKinematic::Create(const std::string& typeKey)
{
    for (const TypeKey& entry : typeKeys) {
        // Compares the whole text, not a prefix: "DeltaLinear" passes over the "Delta" row and
        // stops at its own. Row order would therefore matter only if a key stood in the table
        // twice.
        if (typeKey == entry.key) {
            // The test comes first because calling a null function pointer is undefined behaviour.
            return entry.create != nullptr ? entry.create() : nullptr;
        }
    }
    return nullptr;
}

// The result is either current itself or a new object, and current is neither changed nor deleted
// here. A caller that replaces its kinematic must compare the two pointers before it deletes the
// old one, or with "Parallel2Axis" it would destroy the object it has just been given.
RobotKinematic* RobotKinematic::CreateForTypeKey(const std::string& typeKey, RobotKinematic* current)
{
    // The class of current is not looked at: whatever kind it is, it is handed back. With a null
    // current the key falls through to Create, whose row yields null and so leads to the failure
    // below.
    if (typeKey == reuseKey && current != nullptr) {
        return current;
    }
    RobotKinematic* created = Create(typeKey);
    if (created == nullptr) {
        // "Parallel2Axis" without a kinematic to re-use ends here too: the controller must never
        // go on with a missing kinematic.
        ProcessHealth::instance().RaiseSeriousFailure(
            "10 robot type unknown", "RobotMaster: could not recognize robot type " + typeKey);
    }
    return created;
}
