/*
 * Stores a constant number or a robot position under a variable name in the program memory.
 * ReadXML decides once which kind it is and, for a position, whether the element gives a full pose
 * or the robot's current state is to be taken; storeType and useCurrentPosition carry that
 * decision to Interpolate. Interpolate builds the value on each run and stores it in a single
 * call, so a current position is that of the moment the statement runs, not of loading.
 */
#include "programs/CommandStoreData.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "programs/StatementSupport.h"

namespace {

// Kept apart because the caller reacts differently: Short, which includes a missing attribute,
// falls back to a default, while NotFinite refuses the whole element.
enum class NumberList { Complete, Short, NotFinite };

// Reads count numbers separated by white space from the start of text; what follows is ignored.
NumberList ReadNumbers(const char* text, int count, float* out)
{
    if (text == nullptr) {
        return NumberList::Short;
    }
    const char* cursor = text;
    for (int i = 0; i < count; ++i) {
        char* end = nullptr;
        errno = 0;
        const float value = std::strtof(cursor, &end);
        // strtof leaves end at cursor when it converts nothing. For "1 2 x" the third pass stops
        // here with Short, and out already holds 1 and 2, so callers must use out only after
        // Complete.
        if (end == cursor) {
            return NumberList::Short;
        }
        // Out-of-range texts become infinities; those and "inf"/"nan" are refused, never stored.
        if (!std::isfinite(value)) {
            return NumberList::NotFinite;
        }
        out[i] = value;
        cursor = end;
    }
    return NumberList::Complete;
}

} // namespace

CommandStoreData::CommandStoreData()
{
    className = "CommandStoreData";
    commandType = CommandTypeOther;
}

void CommandStoreData::ReadXML(tinyxml2::XMLElement* element, bool /*quiet*/)
{
    LogSingleton& log = LogSingleton::instance();
    try {
        const int nr = QueryInt(element, "Nr", 0);
        const char* type = element != nullptr ? element->Attribute("Type") : nullptr;
        const char* name = element != nullptr ? element->Attribute("Name") : nullptr;
        if (type == nullptr || name == nullptr) {
            StatementSupport::RefuseIncomplete(*this);
            return;
        }
        const std::string typeText(type);
        // Lower-cased so that spellings differing only in case name the same variable; the type
        // above is compared exactly as written.
        variableName = ToLowerCase(name);
        if (typeText == "number") {
            numberValue = QueryFloat(element, "Value", 0.0f);
            storeType = typeText;
            log.add(StatementSupport::Format("   Nr. %d: Store number Variable: %s Value: %lf", nr,
                                             variableName.c_str(), static_cast<double>(numberValue)));
        } else if (typeText == "position") {
            storeType = typeText;
            float pose[6] = {};
            const NumberList read = ReadNumbers(element->Attribute("Value"), 6, pose);
            float given[9] = {};
            // Joint values count only beside a full pose; without one the attribute is not even
            // read, and Short stands for "none given".
            const NumberList readJoints =
                read == NumberList::Complete ? ReadNumbers(element->Attribute("ValueJoints"), 9, given)
                                             : NumberList::Short;
            // Returns before any pose member is changed. A pose text of "1 2 inf" ends here,
            // whereas "1 2" alone is Short and means the current position.
            if (read == NumberList::NotFinite || readJoints == NumberList::NotFinite) {
                readOk = false;
                log.addError(StatementSupport::Format(
                    "Error: could not read StoreData command: variable %s has a value that is not a finite number",
                    variableName.c_str()));
                return;
            }
            if (read == NumberList::Complete) {
                useCurrentPosition = false;
                position = DataTypes::Vector3(pose[0], pose[1], pose[2]);
                orientation = DataTypes::Vector3(pose[3], pose[4], pose[5]);
                for (int i = 0; i < 9; ++i) {
                    // All nine or none: a list of five numbers gives nine zeros, not five values
                    // and four zeros.
                    joints[i] = readJoints == NumberList::Complete ? given[i] : 0.0f;
                }
                log.add(StatementSupport::Format(
                    "   Nr. %d: Store position Variable: %s Value: X=%.1lf Y=%.1lf Z=%.1lf A=%.1lf B=%.1lf "
                    "C=%.1lf A1=%.1lf A2=%.1lf A3=%.1lf A4=%.1lf A5=%.1lf A6=%.1lf E1=%.1lf E2=%.1lf E3=%.1lf",
                    nr, variableName.c_str(), double(position.x), double(position.y), double(position.z),
                    double(orientation.x), double(orientation.y), double(orientation.z), double(joints[0]),
                    double(joints[1]), double(joints[2]), double(joints[3]), double(joints[4]), double(joints[5]),
                    double(joints[6]), double(joints[7]), double(joints[8])));
            } else {
                // Fewer than six pose numbers, or no Value at all, is not an error but the way to
                // ask for the current position.
                useCurrentPosition = true;
                log.add(StatementSupport::Format("   Nr. %d: Store position Variable: %s Value: current position",
                                                 nr, variableName.c_str()));
            }
        } else {
            log.add("ERROR: could not read StoreData cmd, wrong type!");
            readOk = false;
            return;
        }
        storeType = ToLowerCase(typeText);
        readOk = true;
    } catch (const std::exception&) {
        readOk = false;
        log.addError("Error: could not read StoreData command");
    }
}

int CommandStoreData::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state)
{
    Programs::ProgramMemory& memory = StatementSupport::Memory(*this);
    // Both kinds of variable are stored with this flag, which tells whether the statement runs in
    // a logic program.
    const bool isStatic = StatementSupport::RunsInLogicProgram(context);
    if (storeType == "number") {
        memory.SetVariable(Programs::MemoryPosition(variableName, static_cast<double>(numberValue), isStatic),
                           Programs::StoreContentType::Number);
    } else if (storeType == "position") {
        // A state is needed even for a pose given in the file, because the stored position starts
        // as a copy of it; numbers do without.
        if (state == nullptr) {
            throw std::runtime_error("CommandStoreData: robot state not given");
        }
        // Works on a copy so that the given pose never reaches the robot's own state. Column 3 of
        // the pose matrix holds the translation; with useCurrentPosition the copy is stored
        // unaltered.
        DataTypes::RobotState target(*state);
        if (!useCurrentPosition) {
            target.pose(0, 3) = position.x;
            target.pose(1, 3) = position.y;
            target.pose(2, 3) = position.z;
            target.angleA = orientation.x;
            target.angleB = orientation.y;
            target.angleC = orientation.z;
            for (int i = 0; i < 9; ++i) {
                target.jointSetpoints[i] = joints[i];
            }
        }
        memory.SetVariable(Programs::MemoryPosition(variableName, target, isStatic),
                           Programs::StoreContentType::Unchanged);
    } else {
        // Reached when ReadXML has accepted no type; -2 then ends the program instead of going on
        // without the variable.
        LogSingleton::instance().addError("ERROR - StoreData: var type not correct!");
        return -2;
    }
    return successor;
}

std::string CommandStoreData::ToString()
{
    return StatementSupport::Format("Command Store %s - Pre: %d - Succ: %d %d %d", variableName.c_str(), predecessor,
                                    successor, successor2, successor3);
}
