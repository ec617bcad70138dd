// Statement "MathOperator": combines two operands into a number, one element of a position, or a whole position.
#pragma once

#include <string>

#include "programs/Command.h"

class CommandMathFunction : public Command {
public:
    // How an operand text is taken, in the order the tests are made.
    enum class OperandKind {
        Literal,    // a number written in the text (second operand only)
        Number,     // a number variable
        Element,    // "name.element" of a position variable
        Position,   // a whole position variable
    };

    CommandMathFunction();
    CommandMathFunction(const CommandMathFunction&) = default;
    CommandMathFunction& operator=(const CommandMathFunction&) = default;
    ~CommandMathFunction() override = default;

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() override;

    // The scalar operation of function; IEEE results for division and remainder by zero.
    float Operation(float x, float y);
    double CalculateScalar(double x, double y);
    // Position with position: add, subtract or set translation, angles and joint values.
    DataTypes::RobotState CalculateVector(const DataTypes::RobotState& a, const DataTypes::RobotState& b);
    // Position with scalar: multiply, divide or take the remainder of translation, angles and joints.
    DataTypes::RobotState CalculateVector(const DataTypes::RobotState& a, double y);

    // The kind of an operand text against the current variables. Only a second operand can be a literal.
    OperandKind Classify(const std::string& operand, bool second) const;
    // A literal: optional blanks and sign, then a digit or a point and a digit; its value in *value.
    static bool ParseLiteral(const std::string& text, float* value);

    std::string function;
    std::string firstOperand;
    std::string secondOperand;

private:
    // The variable and element names of "name.element"; throws std::invalid_argument otherwise.
    static void SplitElementReference(const std::string& operand, std::string* name, std::string* element);
    float ScalarOf(const std::string& operand, OperandKind kind) const;
};
