// Motion statement that moves the tool centre point along a circular arc through a helper point to an end point.
#pragma once

#include <memory>
#include <string>

#include "foundation/RobotState.h"
#include "foundation/Vector3.h"
#include "programs/CircleParameters.h"
#include "programs/Command.h"

class CommandCircular : public Command {
public:
    CommandCircular();
    CommandCircular(const CommandCircular&) = default;
    CommandCircular& operator=(const CommandCircular&) = default;
    ~CommandCircular() override = default;

    // Element "Circular"; every attribute is required.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Logic program: moves pose and external joints of state along the arc.
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // Motion program: successor when the abort condition holds, else -1.
    int InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // Renews circle from the start's position and gives the arc's end as target.
    void GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& vel,
                           float& velPercent, float& acc, float& smooth) override;

    // Replaces circle with the circle of these points (over angle when useAngle is set).
    void CalculateCircleParameters(const DataTypes::Vector3& start, const DataTypes::Vector3& helper,
                                   const DataTypes::Vector3& end);

    DataTypes::Vector3 endPoint;
    DataTypes::Vector3 helperPoint;
    DataTypes::Vector3 endOrientation;        // A, B, C in degrees
    DataTypes::Vector3 endExternal;           // joints 7 to 9
    bool useVariables = false;
    std::string helperVariableName = "Position1";
    std::string endVariableName = "Position2";
    bool useAngle = false;
    double angle = 0.0;                       // degrees, for useAngle
    std::string abortCondition = "false";
    std::shared_ptr<const CircleParameters> circle;  // the circle planned last; the path generator takes it
    double arcStep = 0.0;                     // logic program: radians per cycle
    double travelledAngle = 0.0;              // logic program: radians from the start
    double rotationStep = 0.0;                // logic program: degrees per cycle
    DataTypes::Vector3 externalSteps;         // logic program: joints 7 to 9 per cycle
    DataTypes::Vector3 startExternal;         // logic program: joints 7 to 9 at the start
    DataTypes::Vector3 rotationAxis;          // logic program: base coordinates

private:
    // Helper and end point, end orientation and external values: written ones or the variables' now.
    void TakeEndPoints(DataTypes::Vector3* helper, DataTypes::Vector3* end, DataTypes::Vector3* orientation,
                       DataTypes::Vector3* external) const;

    DataTypes::Vector3 arcEndOrientation;     // logic program: end orientation of the running arc
    DataTypes::Vector3 arcEndExternal;        // logic program: end external values of the running arc
};
