// Reads the common parts of a robot configuration file with the failure rules all robot types share.
#pragma once

#include <tinyxml2.h>

#include <cmath>
#include <string>

// One reader per ReadIniFile call. Failures log an error line that begins with the robot type's
// class name and then either set the numbered serious-failure reason with operation mode 1, or
// (the six-axis arm) end the process with exit status 46.
class RobotIniReader {
public:
    enum class OnFailure {
        SetReason,   // set "NN Robot Ini ..." and operation mode 1, reading goes on where it may
        EndProcess,  // flush the log and end the process with status 46
    };
    static constexpr int exitStatus = 46;

    // invalidReason: the text of reason 52 ("52 Robot Ini not correct", or "... not valid").
    RobotIniReader(std::string className, OnFailure onFailure,
                   std::string invalidReason = "52 Robot Ini not correct");
    RobotIniReader(const RobotIniReader&) = delete;
    RobotIniReader& operator=(const RobotIniReader&) = delete;

    // Opens and parses the file and finds the root "Robot" (reasons 51, 52, 53). Null when reading
    // has to stop.
    tinyxml2::XMLElement* Open(const std::string& path);
    // A child of parent (the root when parent is null). Missing: "<class>: line <name> not found in
    // robot ini file!" and reason "<reasonNumber> Robot Ini not complete"; returns null.
    tinyxml2::XMLElement* Section(const char* name, int reasonNumber, tinyxml2::XMLElement* parent = nullptr);
    // "SINGULARITIES"; its message quotes the element name; reason 59.
    tinyxml2::XMLElement* Singularities();

    // Largest magnitude of a length (mm), joint limit, offset (mm or degrees) or margin a robot file
    // may give: 100 m, far beyond any robot, yet small enough that the squares and sums of lengths
    // the kinematics form stay finite and keep a resolution below 0.01 mm in float.
    static constexpr float maxMagnitude = 1e5f;

    // "SoftwareMinMax": "A1Min", "A1Max", ... for joints 1..count into rows 0..count-1 (user form).
    void ReadLimits(const tinyxml2::XMLElement* element, int count, float limits[9][2]) const;
    // "ManufacturerJointConfig": "zOffset", then "A1Offset".., then "A1Dir".. for joints 1..count.
    // A direction other than 1 or -1 is refused with a log line (the user and internal forms only
    // undo each other for those two).
    void ReadJointConfig(const tinyxml2::XMLElement* element, int count, float* zOffset, float* offsets,
                         float* directions) const;
    // A geometry value: beyond maxMagnitude it is refused with a log line like a non-finite one.
    void ReadFloat(const tinyxml2::XMLElement* element, const char* name, float* value) const
    {
        Float(element, name, value, className_, maxMagnitude);
    }

    // Attribute readers of every kinematic: a missing or non-numeric attribute keeps the value; a
    // value that is not finite, or beyond bound in magnitude, is refused with a log line (who: the
    // class name for the log).
    static bool Float(const tinyxml2::XMLElement* element, const char* name, float* value, const std::string& who,
                      double bound = HUGE_VAL);
    static bool Double(const tinyxml2::XMLElement* element, const char* name, double* value,
                       const std::string& who, double bound = HUGE_VAL);
    static bool Int(const tinyxml2::XMLElement* element, const char* name, int* value);
    // A word attribute in lower case; false (text untouched) when it is missing.
    static bool LowerCaseWord(const tinyxml2::XMLElement* element, const char* name, std::string* text);

    // Logs "<class>: <error>" as an error, then applies the failure rule with the given reason.
    void Fail(const std::string& error, const std::string& reason) const;
    // Flushes the log and ends the process with status 46.
    [[noreturn]] static void EndProcess();

private:
    std::string className_;
    OnFailure onFailure_;
    std::string invalidReason_;
    tinyxml2::XMLDocument doc_;
    tinyxml2::XMLElement* root_ = nullptr;
};
