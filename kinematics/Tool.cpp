/*
 * Loads a gripper description from an XML file in the tool folder and moves the gripper opening
 * step by step towards a target. Init has to run first: it resets the values, reads the file and
 * derives the tool frame, its inverse and the scale from percent to hardware units. After that
 * SetTargetValue and JogGripper change the target, and each Update moves the current opening
 * closer and converts it to the hardware position. SetHWPosition goes the opposite way, from a
 * hardware position to percent. File problems are raised through ProcessHealth, while Init carries
 * on with the values it has.
 */
#include "kinematics/Tool.h"

#include "foundation/Filesystem.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/XmlAttributes.h"

namespace {

// The argument order flips here: callers give the detailed text first, RaiseSeriousFailure takes
// the short reason first.
void Fail(const std::string& error, const char* reason)
{
    ProcessHealth::instance().RaiseSeriousFailure(reason, error);
}

std::string Lower(std::string text)
{
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A missing or non-numeric attribute keeps the default; a non-finite one, or one beyond
// Tool::maxFileMagnitude, is refused.
void ReadFloat(const tinyxml2::XMLElement* element, const char* name, float* value)
{
    // Reads into a local, so *value changes only after every check has passed.
    float read = *value;
    const DataTypes::XmlRead result = DataTypes::ReadXmlNumber(element, name, &read);
    if (result == DataTypes::XmlRead::Missing || result == DataTypes::XmlRead::Invalid) {
        return;
    }
    if (result == DataTypes::XmlRead::NotFinite) {
        LogSingleton::instance().addFormat("Tool: attribute %s is not a finite number, keeping %.3f",
                                           name, static_cast<double>(*value));
        return;
    }
    // Negating the <= also refuses a NaN, for which any comparison is false; a value exactly at
    // the limit is accepted.
    if (!(std::fabs(read) <= Tool::maxFileMagnitude)) {
        LogSingleton::instance().addFormat("Tool: attribute %s is %g, beyond %g, keeping %.3f", name,
                                           static_cast<double>(read), static_cast<double>(Tool::maxFileMagnitude),
                                           static_cast<double>(*value));
        return;
    }
    *value = read;
}

// The attribute, lower-cased, into *text. Missing: *text := "none", the failure, and false.
bool ReadChoice(const tinyxml2::XMLElement* element, const char* name, std::string* text, const char* error,
                const char* reason)
{
    // Only the value is folded, so "Linear" and "LINEAR" both match "linear" in ReadConfigFile,
    // while the attribute name must match exactly.
    const char* value = element->Attribute(name);
    if (value == nullptr) {
        *text = "none";
        Fail(error, reason);
        return false;
    }
    *text = Lower(value);
    return true;
}

float Clamp100(float percent)
{
    return std::min(100.0f, std::max(0.0f, percent));
}

} // namespace

void Tool::Init(const std::string& name)
{
    // Everything the file may set goes back to its default first, because a missing attribute or
    // an early return keeps what is there; otherwise values of a previously loaded tool would
    // survive.
    motion.clear();
    interface.clear();
    positionOffset = DataTypes::Vector3();
    orientationOffset = DataTypes::Vector3();
    busID = 112;
    gearScale = -10.0f;
    gearZero = 210.0f;
    targetValue = 30.0f;
    currentValue = 0.0f;
    motionVel = 3.0f;
    motionMin = 0.0f;
    motionMax = 70.0f;
    hwPosition = 0.0f;
    scale = 0.0f;
    channelEnable = 0;
    channelOpenClose = 0;

    std::string path;
    // A refused name or a failed read does not end Init: frame, inverse and scale are still
    // computed below, so they always match the offsets and range in effect.
    if (Filesystem::ConfinedPath(LogSingleton::instance().get_rootPath() + "Data/Tools/", name, &path)) {
        ReadConfigFile(path);
    } else {
        Fail("Tool: tool name leaves the tool folder: " + name, "41 Tool Ini file not found");
    }

    DataTypes::Matrix44 frame;
    frame.ABCToMatrix(orientationOffset.z, orientationOffset.y, orientationOffset.x);
    frame.SetTranslation(positionOffset);
    toolFrame = frame;
    try {
        // Computed once here so that users of the tool, such as ScaraArm::SetPosition, only need
        // to multiply.
        toolFrameInverse = DataTypes::Matrix44::inverse(frame);
    } catch (const std::exception& e) {
        // Cannot happen for a rotation; keep the pair consistent anyway.
        LogSingleton::instance().addError(std::string("Tool: tool frame has no inverse: ") + e.what());
        toolFrame = DataTypes::Matrix44();
        toolFrameInverse = DataTypes::Matrix44();
    }
    // Hardware units per percent, valid only after the range has been read. The default range 0 to
    // 70 gives 0.7, so an opening of 30 percent lies at 21.
    scale = (motionMax - motionMin) / 100.0f;

    LogSingleton& log = LogSingleton::instance();
    log.addFormat("   Offsets: x: %.1lf  y: %.1lf  z: %.1lf  -   a: %.1lf  b: %.1lf  c: %.1lf",
                  static_cast<double>(positionOffset.x), static_cast<double>(positionOffset.y),
                  static_cast<double>(positionOffset.z), static_cast<double>(orientationOffset.x),
                  static_cast<double>(orientationOffset.y), static_cast<double>(orientationOffset.z));
    if (motion == "rotationaltwofinger") {
        log.addFormat("  RotationalTwoFinger : motionVel %.1lf - motionMin %.1lf - motionMax %.1lf",
                      static_cast<double>(motionVel), static_cast<double>(motionMin),
                      static_cast<double>(motionMax));
    }
}

// Goes through OFFSET, KINEMATIC and INTERFACE in that order and stops at the first failure. What
// earlier sections set stays in effect, for instance the offsets when KINEMATIC is missing. Init
// does not look at the result.
bool Tool::ReadConfigFile(const std::string& path)
{
    LogSingleton& log = LogSingleton::instance();
    log.add("Tool: reading ini file \"" + path + "\"");

    // A link at the tool's name could lead anywhere: never followed, as programs and uploads.
    int error = 0;
    std::FILE* file = Filesystem::OpenRegularFile(path, &error, false);
    if (file == nullptr && error == ELOOP) {
        Fail("Tool: tool ini file is a link, not read: " + path, "41 Tool Ini file not found");
        return false;
    }
    if (file == nullptr) {
        Fail("Tool: could not find tool ini file: " + path, "41 Tool Ini file not found");
        return false;
    }
    tinyxml2::XMLDocument doc;
    // LoadFile leaves a passed-in handle open, so it is closed before the result is tested and
    // both outcomes release it.
    const tinyxml2::XMLError parsed = doc.LoadFile(file);
    std::fclose(file);
    if (parsed != tinyxml2::XML_SUCCESS) {
        Fail("Tool: could not read tool ini file XML code correctly: " + path, "42 Tool Ini file not valid");
        return false;
    }
    // Element names are case-sensitive: the root is "Tool", the sections below it are in capitals.
    const tinyxml2::XMLElement* root = doc.FirstChildElement("Tool");
    if (root == nullptr) {
        Fail("Tool: line \"Tool\" not found in tool ini file!", "43 Tool Ini file not complete");
        return false;
    }

    const tinyxml2::XMLElement* offset = root->FirstChildElement("OFFSET");
    if (offset == nullptr) {
        Fail("Tool: line \"OFFSET\" not found in .ini file!", "44 Tool Ini file not complete");
        return false;
    }
    DataTypes::Vector3 position;
    DataTypes::Vector3 orientation;
    ReadFloat(offset, "OffsetX", &position.x);
    ReadFloat(offset, "OffsetY", &position.y);
    ReadFloat(offset, "OffsetZ", &position.z);
    ReadFloat(offset, "OffsetA", &orientation.x);
    ReadFloat(offset, "OffsetB", &orientation.y);
    ReadFloat(offset, "OffsetC", &orientation.z);
    positionOffset = position;
    orientationOffset = orientation;

    const tinyxml2::XMLElement* kinematic = root->FirstChildElement("KINEMATIC");
    if (kinematic == nullptr) {
        Fail("Tool: line \"KINEMATIC\" not found in ini file!", "45 Tool Ini file not complete");
        return false;
    }
    if (!ReadChoice(kinematic, "Motion", &motion,
                    "Tool: attribute \"Motion\" not found in line \"Kinematic\" of tool file!",
                    "46 Tool Ini file not complete")) {
        return false;
    }
    // Other motions keep the default range of 0 to 70. "digital" reads a velocity below but no
    // range.
    const bool moving = motion == "rotationaltwofinger" || motion == "rotational" || motion == "linear";
    if (moving) {
        ReadFloat(kinematic, "MotionMin", &motionMin);
        ReadFloat(kinematic, "MotionMax", &motionMax);
    }
    if (moving || motion == "digital") {
        // A local copy lets a negative value be turned down before motionVel changes. Zero is
        // accepted and makes Update hold the opening where it is.
        float velocity = motionVel;
        ReadFloat(kinematic, "MotionVel", &velocity);
        if (velocity < 0.0f) {
            // A negative step would drive the opening away from its target for ever.
            log.addFormat("Tool: MotionVel %.3f is negative, keeping %.3f", static_cast<double>(velocity),
                          static_cast<double>(motionVel));
        } else {
            motionVel = velocity;
        }
    }

    const tinyxml2::XMLElement* iface = root->FirstChildElement("INTERFACE");
    if (iface == nullptr) {
        Fail("Tool: line \"INTERFACE\" not found in ini file!", "47 Tool Ini file not complete");
        return false;
    }
    if (!ReadChoice(iface, "Protocol", &interface,
                    "Tool: attribute \"Protocol\" not found in line \"INTERFACE\" of tool file!",
                    "48 Tool Ini file not complete")) {
        return false;
    }
    // Any other protocol text is accepted too and leaves the bus and channel values at their
    // defaults.
    if (interface == "bus") {
        DataTypes::ReadXmlNumber(iface, "BusID", &busID);
        ReadFloat(iface, "GearScale", &gearScale);
        ReadFloat(iface, "GearZero", &gearZero);
    } else if (interface == "digital") {
        DataTypes::ReadXmlNumber(iface, "ChannelEnable", &channelEnable);
        DataTypes::ReadXmlNumber(iface, "ChannelOpenClose", &channelOpenClose);
    }
    return true;
}

// Applies the same folder and link rules as Init, so a link counts as absent. The content is not
// parsed: true does not mean that Init will accept the file. Nothing is raised on false.
bool Tool::CheckConfigFileExists(const std::string& name)
{
    std::string path;
    if (!Filesystem::ConfinedPath(LogSingleton::instance().get_rootPath() + "Data/Tools/", name, &path)) {
        return false;
    }
    std::FILE* file = Filesystem::OpenRegularFile(path, nullptr, false);
    if (file == nullptr) {
        return false;
    }
    std::fclose(file);
    return true;
}

void Tool::SetTargetValue(float percent)
{
    // Has to come before the clamp, which would turn a NaN into 0 and an infinity into 0 or 100
    // and so start a motion.
    if (!std::isfinite(percent)) {
        LogSingleton::instance().addError("Tool: refused a gripper target that is not a finite number");
        return;
    }
    targetValue = Clamp100(percent);
}

// One step of at most motionVel percent per call, so speed depends on how often it is called. From
// 0 to a target of 30 with motionVel 3 takes ten calls.
void Tool::Update()
{
    // One reading of each shared value, so a target set meanwhile never mixes into one step.
    const float target = targetValue;
    float current = currentValue;
    const float d = target - current;
    const float v = motionVel;
    // Closer than one step, the opening lands on the target instead of swinging around it: from 28
    // to 30 with step 3 it goes to 30, not 31.
    if (std::fabs(d) < v) {
        current = target;
    } else if (d > 0.0f) {
        current += v;
    } else if (d < 0.0f) {
        current -= v;
    }
    currentValue = current;
    hwPosition = scale * current + motionMin;
}

// Converts the present opening without moving it towards the target, which stays pending for the
// next Update.
void Tool::UpdateNoVel()
{
    hwPosition = scale * currentValue + motionMin;
}

void Tool::SetHWPosition(float hw)
{
    if (!std::isfinite(hw)) {
        LogSingleton::instance().addError("Tool: refused a gripper position that is not a finite number");
        return;
    }
    hwPosition = hw;
    // Inverts the formula of Update: 35 in a range of 0 to 70 is 50 percent. The target follows as
    // well, or the next Update would drive away from this position. Without a positive scale there
    // is no percent to derive, and both values stay as they were.
    if (scale > 0.0f) {
        targetValue = (hw - motionMin) / scale;
        currentValue = targetValue;
    }
}

void Tool::JogGripper(float value)
{
    if (!std::isfinite(value)) {
        LogSingleton::instance().addError("Tool: refused a gripper jog value that is not a finite number");
        return;
    }
    // The jog value counts in steps of motionVel and its sign gives the direction: 0.5 with
    // motionVel 3 shifts the target by 1.5 percent. It adds to the target, not to the current
    // opening, so quick repeated jogs add up; the clamp also catches a product that overflows.
    targetValue = Clamp100(targetValue.load() + motionVel * value);
}
