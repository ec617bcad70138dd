// Base of every robot-program statement: kind, links, motion settings, XML readers and variable access.
#pragma once

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/RobotState.h"

namespace tinyxml2 {
class XMLElement;
}
namespace Programs {
class ProgramMemory;
class MemoryPosition;
class StatementContext;
} // namespace Programs

// Kind of a statement, as the interpreter sorts them.
enum CommandType : int {
    CommandTypeJoint = 0,      // joint motion, moved by the path generator
    CommandTypeCartesian = 1,  // Cartesian motion (linear, circular, relative in base or tool frame)
    CommandTypeOther = 2,      // acts within one control cycle or waits
};

// Errors of the attribute readers.
class XMLException : public std::runtime_error {
public:
    explicit XMLException(const std::string& text) : std::runtime_error(text) {}
};

class XMLAttribNotFoundException : public XMLException {
public:
    explicit XMLAttribNotFoundException(const std::string& name)
        : XMLException("Could not find attribute '" + name + "'")
    {
    }
};

class XMLAttribParseException : public XMLException {
public:
    explicit XMLAttribParseException(const std::string& name)
        : XMLException("Could not parse attribute '" + name + "'")
    {
    }
};

class Command {
public:
    // What the program loader sets on a statement besides programMemory and the joint counts.
    enum LoaderSets : unsigned {
        SetsNothing = 0,
        SetsJointMaxima = 1u << 0,     // InitJointMaxVelocities with the interpreter's maxima
        SetsOffsets = 1u << 1,         // pointers to the interpreter's joint and Cartesian offsets
        SetsContextBeforeRead = 1u << 2,  // context, before ReadXML
        SetsContextAfterRead = 1u << 3,   // context, after ReadXML
        UsesPlugins = 1u << 4,            // marks the interpreter as using plug-ins
        CapsVelocity = 1u << 5,        // vel capped at the interpreter's Cartesian velocity maximum
        LoadsSubProgram = 1u << 6,     // the named file becomes a further program
    };

    // One row of the element-to-class table.
    struct StatementClass {
        const char* element;    // element name in a program file
        const char* className;  // the class's className
        unsigned loaderSets;    // LoaderSets bits
        std::shared_ptr<Command> (*create)();
    };

    Command() = default;
    Command(const Command&) = default;
    Command& operator=(const Command&) = default;
    virtual ~Command() = default;

    // ---- virtual operations, in the order every statement follows ----
    // Reads the element; clears readOk when it is incomplete or wrong; logs one line unless quiet.
    virtual void ReadXML(tinyxml2::XMLElement* element, bool quiet) = 0;
    // Writes one element line; only a few statements write anything.
    virtual void WriteXML(std::ofstream* out, int number);
    // Re-arms the statement before a fresh program start.
    virtual void Init();
    virtual bool IsCombinable();
    // One control cycle. Result: next index (>= 0), -1 stay, -2 end of program, -10 - n call program n.
    virtual int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    // Abort check of a motion statement while the path generator moves it; -1 continue.
    virtual int InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    virtual void GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& vel,
                                   float& velPercent, float& acc, float& smooth);
    // One-line description, also logged.
    virtual std::string ToString();

    // ---- shared operations ----
    void InitJointMaxVelocities(const double* maxima);
    // Zeroes the robot joints from nrRobotJoints to 5 and the external joints from 6 + nrExternalJoints to 8.
    void EliminateNonexistentJoints(float* joints) const;
    static std::string ToLowerCase(std::string text);

    // Optional attributes: the value, or the default when missing or not parseable. Non-finite
    // floats count as not parseable (logged).
    static int QueryInt(const tinyxml2::XMLElement* element, const std::string& name, int defaultValue);
    static float QueryFloat(const tinyxml2::XMLElement* element, const std::string& name, float defaultValue);
    static bool QueryBool(const tinyxml2::XMLElement* element, const std::string& name, bool defaultValue);
    static std::string QueryString(const tinyxml2::XMLElement* element, const std::string& name,
                                   const std::string& defaultValue);
    // Required attributes: XMLAttribNotFoundException when missing, XMLAttribParseException when the
    // text does not parse (non-finite floats included).
    static int ReadInt(const tinyxml2::XMLElement* element, const std::string& name);
    static float ReadFloat(const tinyxml2::XMLElement* element, const std::string& name);
    static bool ReadBool(const tinyxml2::XMLElement* element, const std::string& name);
    static std::string ReadString(const tinyxml2::XMLElement* element, const std::string& name);

    // Program variables. Errors are thrown (std::runtime_error without memory, std::invalid_argument
    // otherwise) for the interpreter to stop or pause the program.
    bool GetVariableFromProgramMemory(const std::string& name, Programs::MemoryPosition* out) const;
    float GetVariableNumberValue(const std::string& name) const;
    void SetVariableNumberValue(const std::string& name, float value) const;
    // Element "x", "y", "z", "a", "b", "c", "a1".."a6", "e1".."e3" in any letter case.
    float GetVariablePositionElement(const std::string& name, const std::string& element) const;
    void SetVariablePositionElement(const std::string& name, const std::string& element, float value) const;

    // ---- element-to-class table (used by the program loader; in programs/StatementRegistry.cpp) ----
    static const std::vector<StatementClass>& StatementTable();
    // The row of an element name (byte for byte), or null for names outside the table.
    static const StatementClass* FindStatementClass(const std::string& element);
    // "EndLoop", "MatrixEnd", "Else", "EndIf": close a structure; no statement of their own.
    static bool IsStructureEnd(const std::string& element);

    // ---- fields ----
    bool combinable = true;
    // The running interpreter; borrowed; set for Pause, Store, matrix, camera and plug-in statements.
    Programs::StatementContext* context = nullptr;
    Programs::ProgramMemory* programMemory = nullptr;    // borrowed; set by the loader
    CommandType commandType = CommandTypeOther;
    std::string className;
    bool readOk = true;
    int predecessor = -42;
    int successor = -2;
    int successor2 = -2;
    int successor3 = -2;
    bool firstEntry = true;
    int nrRobotJoints = 6;
    int nrExternalJoints = 3;
    float jointMaxVelocities[9] = {45, 45, 45, 45, 45, 45, 45, 45, 45};
    float velPercent = 30.0f;
    float vel = 10.0f;
    float velRot = 90.0f;
    float acc = 30.0f;
    float smooth = 30.0f;
};
