// Statement "Comment": a remark in a program; only logged when read.
#pragma once

#include "programs/Command.h"

class CommandComment : public Command {
public:
    CommandComment();
    CommandComment(const CommandComment&) = default;
    CommandComment& operator=(const CommandComment&) = default;
    ~CommandComment() override = default;

    // Never refuses the element.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
};
