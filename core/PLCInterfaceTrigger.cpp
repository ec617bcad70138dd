/*
 * Checks and tidies the data of one PLC trigger. The constructor runs Validate at once, so a
 * trigger built from values already has its channel checked against its signal type and its file
 * name cut; ToString prints what came out of that.
 */
#include "core/PLCInterfaceTrigger.h"

#include <algorithm>
#include <utility>

#include "foundation/Filesystem.h"

namespace PLCTrigger {

char OpReplaceBackslashWithSlash(char c)
{
    return c == '\\' ? '/' : c;
}

PLCInterfaceTrigger::PLCInterfaceTrigger(bool active, SignalType type, int channel, TargetType target,
                                         std::string fileName)
    : Active(active), signalType(type), Channel(channel), targetType(target), FileName(std::move(fileName))
{
    Validate();
}

void PLCInterfaceTrigger::Validate()
{
    // Channel 70 is out of range for DIn (63 is the last) but usable for GSig (up to 99).
    if (Channel < 0 || (signalType == DIn && Channel > maxDIn) || (signalType == GSig && Channel > maxGSig)) {
        Active = false;
    }
    if (FileName.empty()) {
        Active = false;
        return;
    }
    std::transform(FileName.begin(), FileName.end(), FileName.begin(), OpReplaceBackslashWithSlash);
    // Backslashes are turned first because these patterns hold forward slashes:
    // "D:\Data\Programs\a\pick.xml" ends as "a/pick.xml". A name with neither folder stays whole.
    for (const char* folder : {"/Programs/", "/Missions/"}) {
        const std::string::size_type at = FileName.find(folder);
        if (at != std::string::npos) {
            FileName = FileName.substr(at + std::char_traits<char>::length(folder));
        }
    }
    // The name comes from a file or a client: one that leaves its folder is never loaded.
    if (!Filesystem::IsConfinedName(FileName)) {
        Active = false;
    }
}

std::string PLCInterfaceTrigger::ToString() const
{
    return std::string("Active=") + (Active ? "True" : "False") + ", SignalType=" + (signalType == DIn ? "DIn" : "GSig") +
           ", Channel=" + std::to_string(Channel) + ", TargetType=" + (targetType == Program ? "Program" : "Mission") +
           ", FileName=" + FileName;
}

} // namespace PLCTrigger
