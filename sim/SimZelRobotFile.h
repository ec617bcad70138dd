// Which joint modules a robot file's bus section names, for the simulated robots of both joint-module protocols.
#pragma once

#include <string>
#include <vector>

namespace Sim {

// Reads "Robot" / "BusConfiguration" / "Joints" "NrOfJoints" (0 to maxJoints) and each "Joint<i>"
// "ID" (0 to maxId) into *ids, in file order. False with *error set when the file does not say.
bool ReadBusJointIds(const std::string& robotFile, int maxJoints, int maxId, std::vector<int>* ids,
                     std::string* error);

// The "Protocol" attribute of the bus section; empty when the file or the attribute is missing.
std::string ReadBusProtocol(const std::string& robotFile);

} // namespace Sim
