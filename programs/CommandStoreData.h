// Statement "Store": sets a number variable to a constant, or a position variable to a pose or the current state.
#pragma once

#include <string>

#include "foundation/Vector3.h"
#include "programs/Command.h"

class CommandStoreData : public Command {
public:
    CommandStoreData();
    CommandStoreData(const CommandStoreData&) = default;
    CommandStoreData& operator=(const CommandStoreData&) = default;
    ~CommandStoreData() override = default;

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() override;

    std::string variableName;   // lower-cased
    std::string storeType;      // "number" or "position"
    bool useCurrentPosition = false;
    DataTypes::Vector3 position;     // X, Y, Z, mm
    DataTypes::Vector3 orientation;  // A, B, C, degrees
    float joints[9] = {};
    float numberValue = 0.0f;
};
