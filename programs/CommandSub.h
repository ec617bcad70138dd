// Statement "Sub": calls a further program file; execution returns after it when that program ends.
#pragma once

#include <string>

#include "programs/Command.h"

class CommandSub : public Command {
public:
    // Folder of program files below the data root; a sub-program's file name never leaves it.
    static constexpr const char* programFolder = "Data/Programs/";

    CommandSub();
    CommandSub(const CommandSub&) = default;
    CommandSub& operator=(const CommandSub&) = default;
    ~CommandSub() override = default;

    // Refuses file names that are absolute or hold a ".." component; subfolders are allowed.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // -10 - programIndex; throws std::runtime_error while the loader has not set programIndex.
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() override;

    // rootPath + "Data/Programs/" + fileName for the loader; false (nothing written) for a name
    // that would leave that folder.
    bool ProgramPath(const std::string& rootPath, std::string* path) const;

    std::string fileName;   // relative to "Data/Programs/", "/" as separator
    int programIndex = -1;  // set by the loader: 1 or more
};
