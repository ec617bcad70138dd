// Which joint modules and nodes a robot file's bus section names, for the simulated robots of every bus protocol.
#pragma once

#include <string>
#include <vector>

namespace Sim {

// Reads "Robot" / "BusConfiguration" / "Joints" "NrOfJoints" (0 to maxJoints) and each "Joint<i>"
// "ID" (minId to maxId) into *ids, in file order. False with *error set when the file does not say;
// idName is what the error calls the identifier ("ID", "node ID").
bool ReadBusJointIds(const std::string& robotFile, int maxJoints, int minId, int maxId, const char* idName,
                     std::vector<int>* ids, std::string* error);

// The "Protocol" attribute of the bus section; empty when the file or the attribute is missing.
std::string ReadBusProtocol(const std::string& robotFile);

} // namespace Sim
