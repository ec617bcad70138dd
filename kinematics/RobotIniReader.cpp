/*
 * Loads a robot file and hands out its elements and numbers under one rule: a bad value is refused
 * and the old one kept, while a missing element is a failure. Open has to come first, since
 * Section and Singularities search from the root it finds. Failures go through Fail, which either
 * ends the process or raises a serious failure and returns, so callers still have to handle null.
 * The elements belong to the reader's document and are gone once the reader is destroyed or loads
 * another file. The attribute readers are static and serve other classes without a reader.
 */
#include "kinematics/RobotIniReader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/XmlAttributes.h"

RobotIniReader::RobotIniReader(std::string className, OnFailure onFailure, std::string invalidReason)
    : className_(std::move(className)), onFailure_(onFailure), invalidReason_(std::move(invalidReason))
{
}

void RobotIniReader::EndProcess()
{
    // _Exit runs no destructors and need not flush any stream, so whatever is still buffered has
    // to be written out here.
    LogSingleton::instance().Flush();
    // Only the output streams: flushing every stream waits on standard input's lock, which the
    // console thread holds while it waits for a line that may never come.
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit: other threads may already run; static destructors must not race them.
    std::_Exit(exitStatus);
}

void RobotIniReader::Fail(const std::string& error, const std::string& reason) const
{
    const std::string line = className_ + ": " + error;
    if (onFailure_ == OnFailure::EndProcess) {
        LogSingleton::instance().addError(line);
        EndProcess();
    }
    ProcessHealth::instance().RaiseSeriousFailure(reason, line);
}

tinyxml2::XMLElement* RobotIniReader::Open(const std::string& path)
{
    // Cleared first, so that after a failed second Open no pointer into the replaced document
    // remains.
    root_ = nullptr;
    std::FILE* file = Filesystem::OpenRegularFile(path, nullptr);
    if (file == nullptr) {
        Fail("could not find robot ini file: " + path, "51 Robot Ini not found");
        return nullptr;
    }
    const tinyxml2::XMLError parsed = doc_.LoadFile(file);
    // LoadFile leaves a file handed to it open, so it is closed here before the result is looked
    // at, on success and failure alike.
    std::fclose(file);
    if (parsed != tinyxml2::XML_SUCCESS) {
        Fail("could not read robot ini file correctly: " + path, invalidReason_);
        return nullptr;
    }
    root_ = doc_.FirstChildElement("Robot");
    if (root_ == nullptr) {
        Fail("line Robot not found in robot ini file!", "53 Robot Ini not complete");
    }
    return root_;
}

tinyxml2::XMLElement* RobotIniReader::Section(const char* name, int reasonNumber, tinyxml2::XMLElement* parent)
{
    // After a failed Open the root is null, and the search ends in the same failure as a missing
    // element.
    tinyxml2::XMLElement* from = parent != nullptr ? parent : root_;
    tinyxml2::XMLElement* element = from != nullptr ? from->FirstChildElement(name) : nullptr;
    if (element == nullptr) {
        Fail(std::string("line ") + name + " not found in robot ini file!",
             std::to_string(reasonNumber) + " Robot Ini not complete");
    }
    return element;
}

tinyxml2::XMLElement* RobotIniReader::Singularities()
{
    tinyxml2::XMLElement* element = root_ != nullptr ? root_->FirstChildElement("SINGULARITIES") : nullptr;
    if (element == nullptr) {
        Fail("line \"SINGULARITIES\" not found in robot ini file!", "59 Robot Ini not complete");
    }
    return element;
}

void RobotIniReader::ReadLimits(const tinyxml2::XMLElement* element, int count, float limits[9][2]) const
{
    for (int k = 1; k <= count && k <= 9; ++k) {
        const std::string base = "A" + std::to_string(k);
        Float(element, (base + "Min").c_str(), &limits[k - 1][0], className_, maxMagnitude);
        Float(element, (base + "Max").c_str(), &limits[k - 1][1], className_, maxMagnitude);
    }
}

void RobotIniReader::ReadJointConfig(const tinyxml2::XMLElement* element, int count, float* zOffset,
                                     float* offsets, float* directions) const
{
    Float(element, "zOffset", zOffset, className_, maxMagnitude);
    for (int k = 1; k <= count && k <= 9; ++k) {
        Float(element, ("A" + std::to_string(k) + "Offset").c_str(), &offsets[k - 1], className_, maxMagnitude);
    }
    for (int k = 1; k <= count && k <= 9; ++k) {
        const std::string name = "A" + std::to_string(k) + "Dir";
        float direction = directions[k - 1];
        // Read without a bound, as the test below lets through nothing but 1 and -1. The copy
        // keeps the old direction intact until then.
        if (!Float(element, name.c_str(), &direction, className_)) {
            continue;
        }
        // With direction 2 and no offset, a user angle of 30 would be stored as 60 and come back
        // from GetJoints as 120.
        if (direction != 1.0f && direction != -1.0f) {
            LogSingleton::instance().addFormat("%s: attribute %s of %s is %g, not 1 or -1, keeping %g",
                                               className_.c_str(), name.c_str(), element->Name(),
                                               static_cast<double>(direction), static_cast<double>(directions[k - 1]));
            continue;
        }
        directions[k - 1] = direction;
    }
}

namespace {

template <class Number>
bool ReadFinite(const tinyxml2::XMLElement* element, const char* name, Number* value, const std::string& who,
                double bound)
{
    // The number goes into a copy, so *value changes only once it has passed both tests. The
    // default bound HUGE_VAL is infinite and lets every finite number through.
    Number read = *value;
    const DataTypes::XmlRead result = DataTypes::ReadXmlNumber(element, name, &read);
    if (result == DataTypes::XmlRead::Missing || result == DataTypes::XmlRead::Invalid) {
        return false;
    }
    if (result == DataTypes::XmlRead::NotFinite) {
        LogSingleton::instance().addFormat("%s: attribute %s of %s is not a finite number, keeping %.3f",
                                           who.c_str(), name, element->Name(), static_cast<double>(*value));
        return false;
    }
    if (!(std::fabs(static_cast<double>(read)) <= bound)) {
        LogSingleton::instance().addFormat("%s: attribute %s of %s is %g, beyond %g, keeping %.3f", who.c_str(), name,
                                           element->Name(), static_cast<double>(read), bound,
                                           static_cast<double>(*value));
        return false;
    }
    *value = read;
    return true;
}

} // namespace

bool RobotIniReader::Float(const tinyxml2::XMLElement* element, const char* name, float* value,
                           const std::string& who, double bound)
{
    return ReadFinite(element, name, value, who, bound);
}

bool RobotIniReader::Double(const tinyxml2::XMLElement* element, const char* name, double* value,
                            const std::string& who, double bound)
{
    return ReadFinite(element, name, value, who, bound);
}

bool RobotIniReader::Int(const tinyxml2::XMLElement* element, const char* name, int* value)
{
    // A missing and a malformed attribute both give false. There is no log line and no range test
    // here, so a caller that needs a range has to apply it.
    return DataTypes::ReadXmlNumber(element, name, value) == DataTypes::XmlRead::Read;
}

bool RobotIniReader::LowerCaseWord(const tinyxml2::XMLElement* element, const char* name, std::string* text)
{
    const char* value = element != nullptr ? element->Attribute(name) : nullptr;
    if (value == nullptr) {
        return false;
    }
    *text = value;
    // tolower needs a value in the unsigned char range; a plain char above 127 may be negative,
    // which it does not accept.
    std::transform(text->begin(), text->end(), text->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return true;
}
