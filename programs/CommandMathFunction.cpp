/*
 * Calculates with two operands and stores the result back into the first one, within a single
 * call. ReadXML only keeps the lower-cased texts; what they refer to is decided by Classify when
 * Interpolate runs, so a variable may change its type between two runs. Scalars go through
 * ScalarOf and Operation, positions through one of the two CalculateVector overloads, depending on
 * whether the second operand is a position or a scalar. Faulty operands and function names end in
 * exceptions before anything is stored.
 */
#include "programs/CommandMathFunction.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "programs/SplitString.h"
#include "programs/StatementSupport.h"

CommandMathFunction::CommandMathFunction()
{
    className = "CommandMathFunction";
    commandType = CommandTypeOther;
}

void CommandMathFunction::ReadXML(tinyxml2::XMLElement* element, bool /*quiet*/)
{
    LogSingleton& log = LogSingleton::instance();
    try {
        const int nr = QueryInt(element, "Nr", 0);
        const char* functionText = element != nullptr ? element->Attribute("Function") : nullptr;
        const char* first = element != nullptr ? element->Attribute("FirstOperand") : nullptr;
        const char* second = element != nullptr ? element->Attribute("SecondOperand") : nullptr;
        if (functionText == nullptr || first == nullptr || second == nullptr) {
            StatementSupport::RefuseIncomplete(*this);
            return;
        }
        // The function name is not compared with the known ones here. An unknown name reads
        // without error and throws only when the statement is executed.
        function = ToLowerCase(functionText);
        firstOperand = ToLowerCase(first);
        secondOperand = ToLowerCase(second);
        log.add(StatementSupport::Format("   Nr. %d: Math %s FirstOp: %s SecondOp: %s", nr, function.c_str(),
                                         firstOperand.c_str(), secondOperand.c_str()));
        readOk = true;
    } catch (const std::exception&) {
        readOk = false;
        log.addError("Error: could not read Math command...");
    }
}

float CommandMathFunction::Operation(float x, float y)
{
    if (function == "add") return x + y;
    if (function == "subtract") return x - y;
    if (function == "set") return y;
    if (function == "multiply") return x * y;
    if (function == "divide") return x / y;
    // fmod keeps the sign of the first operand: -7 modulus 3 gives -1, not 2.
    if (function == "modulus") return std::fmod(x, y);
    throw std::invalid_argument("Unknown operation in MathOperator!");
}

double CommandMathFunction::CalculateScalar(double x, double y)
{
    // Both values are narrowed to single precision first, so the result has the precision of
    // Operation despite the double return type.
    return Operation(Programs::ToSingle(x), Programs::ToSingle(y));
}

DataTypes::RobotState CommandMathFunction::CalculateVector(const DataTypes::RobotState& a,
                                                           const DataTypes::RobotState& b)
{
    // 1 adds, -1 subtracts and 0 replaces the value by that of b.
    int sign = 0;
    if (function == "add") {
        sign = 1;
    } else if (function == "subtract") {
        sign = -1;
    } else if (function != "set") {
        // Two messages tell apart a known function that makes no sense between two positions and a
        // name that no branch knows.
        if (function == "multiply" || function == "divide" || function == "modulus") {
            throw std::invalid_argument("Invalid operation in MathOperator");
        }
        throw std::invalid_argument("Unknown operation in MathOperator");
    }
    // Starts as a copy of a, so whatever is not combined below stays as it was there. That
    // includes the rotation part of the matrix; CommandLinear rebuilds it from the angles when it
    // takes its target from a variable.
    DataTypes::RobotState r(a);
    auto combine = [sign](float& target, float other) {
        target = sign == 0 ? other : (sign > 0 ? target + other : target - other);
    };
    for (int row = 0; row < 3; ++row) {
        combine(r.pose(row, 3), b.pose(row, 3));
    }
    combine(r.angleA, b.angleA);
    combine(r.angleB, b.angleB);
    combine(r.angleC, b.angleC);
    for (int i = 0; i < 9; ++i) {
        combine(r.jointSetpoints[i], b.jointSetpoints[i]);
    }
    return r;
}

DataTypes::RobotState CommandMathFunction::CalculateVector(const DataTypes::RobotState& a, double y)
{
    // The function is checked before anything is calculated, and the loops below then need no
    // string comparisons.
    enum { Multiply, Divide, Modulus } op;
    if (function == "multiply") {
        op = Multiply;
    } else if (function == "divide") {
        op = Divide;
    } else if (function == "modulus") {
        op = Modulus;
    } else if (function == "add" || function == "subtract" || function == "set") {
        throw std::invalid_argument("Invalid operation in MathOperator");
    } else {
        throw std::invalid_argument("Unknown operation in MathOperator");
    }
    DataTypes::RobotState r(a);
    // The translation is multiplied and divided in single precision. Its modulus, and the angles
    // and joints throughout, are calculated in double and rounded afterwards, so the two ways can
    // differ in the last digits.
    const float yf = Programs::ToSingle(y);
    for (int row = 0; row < 3; ++row) {
        float& t = r.pose(row, 3);
        if (op == Multiply) t = t * yf;
        else if (op == Divide) t = t / yf;
        else t = static_cast<float>(std::fmod(static_cast<double>(t), y));
    }
    auto apply = [op, y](float& v) {
        const double d = v;
        v = static_cast<float>(op == Multiply ? d * y : (op == Divide ? d / y : std::fmod(d, y)));
    };
    apply(r.angleA);
    apply(r.angleB);
    apply(r.angleC);
    for (int i = 0; i < 9; ++i) {
        apply(r.jointSetpoints[i]);
    }
    return r;
}

bool CommandMathFunction::ParseLiteral(const std::string& text, float* value)
{
    // Only texts that start like a decimal number: strtof alone would also take names such as
    // "info" or "nanny" for infinity or not-a-number.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    // A sign may come before the digit or point, so "-.5" counts as a number, while "+p1" or a
    // lone "-" does not. j only looks ahead; the conversion starts at i and sees the sign itself.
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const bool digit = j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]));
    const bool pointDigit = j + 1 < text.size() && text[j] == '.' &&
                            std::isdigit(static_cast<unsigned char>(text[j + 1]));
    if (!digit && !pointDigit) {
        return false;
    }
    // Conversion stops at the first character that does not fit and ignores the rest, so a second
    // operand that starts with a digit is never taken for a variable name. "1e99" is too large for
    // a float, becomes infinity and is refused below.
    const float parsed = std::strtof(text.c_str() + i, nullptr);
    if (!std::isfinite(parsed)) {
        LogSingleton::instance().addFormat("MathOperator: operand %s is not a finite number", text.c_str());
        throw std::invalid_argument("Invalid second operand, not a finite number");
    }
    if (value != nullptr) {
        *value = parsed;
    }
    return true;
}

CommandMathFunction::OperandKind CommandMathFunction::Classify(const std::string& operand, bool second) const
{
    // Must come before the search for a point, or "2.5" would be taken for element "5" of a
    // variable "2". The first operand receives the result, so it is never tried as a literal.
    if (second && ParseLiteral(operand, nullptr)) {
        return OperandKind::Literal;
    }
    const bool hasPoint = operand.find('.') != std::string::npos;
    if (hasPoint) {
        return OperandKind::Element;
    }
    // Whatever is not a number variable counts as a position here, without proof that it is one;
    // Interpolate checks the type after fetching it.
    if (StatementSupport::Memory(*this).GetVariableType(operand) == Programs::MemoryPosition::typeNumber) {
        return OperandKind::Number;
    }
    return OperandKind::Position;
}

void CommandMathFunction::SplitElementReference(const std::string& operand, std::string* name, std::string* element)
{
    const std::vector<std::string> parts = SplitString(operand, ".");
    // ".x", "p." and "." name no element of a variable.
    if (parts.size() < 2 || operand.front() == '.') {
        throw std::invalid_argument("Invalid element reference in MathOperator: " + operand);
    }
    *name = parts[0];
    *element = parts[1];
}

float CommandMathFunction::ScalarOf(const std::string& operand, OperandKind kind) const
{
    float value = 0.0f;
    switch (kind) {
    case OperandKind::Literal:
        // The return value needs no check, because Classify has already accepted the same text as
        // a literal.
        ParseLiteral(operand, &value);
        return value;
    case OperandKind::Number:
        return GetVariableNumberValue(operand);
    case OperandKind::Element: {
        std::string name, element;
        SplitElementReference(operand, &name, &element);
        return GetVariablePositionElement(name, element);
    }
    case OperandKind::Position:
        break;
    }
    throw std::logic_error("MathOperator: a position is no scalar");
}

int CommandMathFunction::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* /*state*/)
{
    Programs::ProgramMemory& memory = StatementSupport::Memory(*this);
    // Each scalar operand is read as soon as it is classified, the first before the second, so that
    // of two faulty operands the first one's error is the one reported.
    const OperandKind firstKind = Classify(firstOperand, false);
    const bool firstScalar = firstKind != OperandKind::Position;
    const float x = firstScalar ? ScalarOf(firstOperand, firstKind) : 0.0f;
    const OperandKind secondKind = Classify(secondOperand, true);
    const bool secondScalar = secondKind != OperandKind::Position;
    const float y = secondScalar ? ScalarOf(secondOperand, secondKind) : 0.0f;

    // A position cannot be squeezed into a scalar, so this pairing is refused. The reverse is
    // allowed: a position may be multiplied by, divided by or reduced modulo a scalar.
    if (firstScalar && !secondScalar) {
        throw std::invalid_argument("Invalid second operand, must be scalar");
    }
    if (firstScalar) {
        const float r = Operation(x, y);
        // The result goes back in the form in which the operand was found: a whole number
        // variable, or one element of a position whose name is split off again.
        if (firstKind == OperandKind::Number) {
            memory.SetVariable(Programs::MemoryPosition(firstOperand, static_cast<double>(r), false),
                               Programs::StoreContentType::Number);
        } else {
            std::string name, element;
            SplitElementReference(firstOperand, &name, &element);
            SetVariablePositionElement(name, element, r);
        }
        return successor;
    }

    const Programs::MemoryPosition first = memory.GetVariable(firstOperand);
    if (first.type != Programs::MemoryPosition::typePosition && first.type != Programs::MemoryPosition::typeNumber) {
        throw std::invalid_argument("Variable not defined");
    }
    DataTypes::RobotState result;
    if (secondScalar) {
        // The scalar acts on translation, angles and joints alike: dividing by 4 turns an x of 100
        // into 25 and a joint value of 40 into 10.
        result = CalculateVector(first.state, static_cast<double>(y));
    } else {
        const Programs::MemoryPosition second = memory.GetVariable(secondOperand);
        if (second.type != Programs::MemoryPosition::typePosition &&
            second.type != Programs::MemoryPosition::typeNumber) {
            throw std::invalid_argument("Variable not defined");
        }
        result = CalculateVector(first.state, second.state);
    }
    // Stored only once the whole result exists, so an exception above leaves the variable as it
    // was. Both operands were copied first, so adding a position to itself doubles its values.
    memory.SetVariable(Programs::MemoryPosition(firstOperand, result, false), Programs::StoreContentType::Unchanged);
    return successor;
}

std::string CommandMathFunction::ToString()
{
    return StatementSupport::Format("Command Math %s FirstOp: %s SecondOp: %s - Pre: %d - Succ: %d %d %d",
                                    function.c_str(), firstOperand.c_str(), secondOperand.c_str(), predecessor,
                                    successor, successor2, successor3);
}
