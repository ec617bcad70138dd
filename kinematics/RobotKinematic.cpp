/*
 * Holds what the robot types share: the last accepted joints and pose, the conversion between user
 * and internal joint values, limits, virtual box, external axes and the common reading of the
 * robot file. A derived kind works out a pose or a joint set and can pass it to StoreForward or
 * AcceptSolution, which check first and then store, so a refused move leaves the old joints and
 * pose. Refusals are thrown as the codes that TranslateError turns into text. The checks read
 * limits and box through copies taken under settingsMutex_.
 */
#include "kinematics/RobotKinematic.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "foundation/ExternalAxis.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/RobotState.h"
#include "kinematics/RobotIniReader.h"

namespace {

// Comparisons with NaN are false, so a box corner with one such component would never report a
// violation on that side.
bool Finite(const DataTypes::Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

void AppendBoxText(std::string* text, const char* axis, float value, const char* sign, float limit)
{
    std::ostringstream out;
    out << axis << ' ' << static_cast<double>(value) << ' ' << sign << ' ' << static_cast<double>(limit);
    *text += out.str();
}

} // namespace

const char* RobotKinematic::TranslateError(int code)
{
    switch (code) {
    case KinOk: return "No error";
    case KinJointMin: return "Joint limit min reached";
    case KinJointMax: return "Joint limit max reached";
    case KinCenterSingularity: return "Center singularity";
    case KinOutOfReach: return "Out of reach";
    case KinWristSingularity: return "Wrist singularity";
    case KinVBoxXPlus: return "Virtual box violated in X+";
    case KinVBoxXMinus: return "Virtual box violated in X-";
    case KinVBoxYPlus: return "Virtual box violated in Y+";
    case KinVBoxYMinus: return "Virtual box violated in Y-";
    case KinVBoxZPlus: return "Virtual box violated in Z+";
    case KinVBoxZMinus: return "Virtual box violated in Z-";
    case KinJointNaN: return "NAN value in joint position";
    case KinMotionNotAllowed: return "Motion not allowed";
    default: return "Unknown error";
    }
}

// Both joint limits share one text here, so which end was reached can be told only from the code
// or from TranslateError.
const char* RobotKinematic::TranslateErrorLog(int code)
{
    switch (code) {
    case KinOk: return "KinOK";
    case KinJointMin:
    case KinJointMax: return "ERROR-JointLimit";
    case KinCenterSingularity: return "ERROR-KinCenter";
    case KinOutOfReach: return "ERROR-KinReach";
    case KinWristSingularity: return "ERROR-KinWrist";
    case KinVBoxXPlus: return "ERROR-VBoxX+";
    case KinVBoxXMinus: return "ERROR-VBoxX-";
    case KinVBoxYPlus: return "ERROR-VBoxY+";
    case KinVBoxYMinus: return "ERROR-VBoxY-";
    case KinVBoxZPlus: return "ERROR-VBoxZ+";
    case KinVBoxZMinus: return "ERROR-VBoxZ-";
    case KinJointNaN: return "ERROR-JointNAN";
    case KinMotionNotAllowed: return "MotionNotAllowed";
    default: return "ERROR";
    }
}

RobotKinematic::RobotKinematic() = default;

RobotKinematic::~RobotKinematic() = default;

// Delegates so that the source's mutex is locked before the base part is copied. The new object
// gets a mutex of its own, since a mutex cannot be copied.
RobotKinematic::RobotKinematic(const RobotKinematic& other)
    : RobotKinematic(other, std::unique_lock<std::mutex>(other.settingsMutex_))
{
}

// The lock is a parameter, so it is held while the state is copied and released after.
RobotKinematic::RobotKinematic(const RobotKinematic& other, std::unique_lock<std::mutex> /*sourceLock*/)
    : RobotKinematicState(other)
{
}

RobotKinematic& RobotKinematic::operator=(const RobotKinematic& other)
{
    // Locking one mutex twice would be undefined behaviour, so self-assignment is left out.
    if (&other != this) {
        // scoped_lock takes both mutexes without deadlock, even if another thread assigns the
        // other way round at the same time.
        std::scoped_lock lock(settingsMutex_, other.settingsMutex_);
        RobotKinematicState::operator=(other);
    }
    return *this;
}

void RobotKinematic::AdaptJointsToMotors(float* /*values*/) {}

void RobotKinematic::AdaptMotorsToJoints(float* /*values*/) {}

void RobotKinematic::Init(const std::string& name, const std::string& type, const std::string& /*robotFilePath*/,
                          int setting)
{
    // The setting is used later by ReadIniFileVelocities, so a derived Init has to call this
    // before it reads the file.
    robotName = name;
    robotType = type;
    velocitySetting = setting;
}

void RobotKinematic::SetJoints(const float* /*joints*/, bool /*check*/) {}

void RobotKinematic::SetPosition(DataTypes::Matrix44 /*pose*/, float* /*joints*/) {}

void RobotKinematic::UpdateConfigurationFile(tinyxml2::XMLDocument* /*doc*/, tinyxml2::XMLElement* /*robot*/)
{
    LogSingleton::instance().add("RobotKinematic: UpdateConfigurationFile not implemented for this kinematic");
}

void RobotKinematic::GetJoints(float* out) const
{
    for (int i = 0; i < maxJoints; ++i) {
        // Undoes ToInternal as long as the direction is 1 or -1. With offset 90 and direction -1,
        // user 30 is held as 60, and (60 - 90) * -1 gives 30 again.
        out[i] = (joints[i] - brandTrafoJointOffsets[i]) * brandTrafoJointDirections[i];
    }
}

void RobotKinematic::GetPosition(DataTypes::RobotState* state) const
{
    state->pose = pose;
    state->angleA = poseA;
    state->angleB = poseB;
    state->angleC = poseC;
}

// Takes the joints over without any limit check and leaves pose as it is. The velocities are
// zeroed because the jump is no motion; the next CheckJoints measures from the new joints.
void RobotKinematic::ResetLastJoints(const float* user)
{
    ToInternal(user, joints);
    for (float& v : jointVelocities) {
        v = 0.0f;
    }
}

void RobotKinematic::KinAdaptorToInternalFormat(float* values, float* z) const
{
    *z += zOffset;
    // Converting in place works because ToInternal reads and writes the same slot within one step.
    ToInternal(values, values);
}

void RobotKinematic::ToInternal(const float* user, float* internal) const
{
    for (int i = 0; i < maxJoints; ++i) {
        internal[i] = user[i] * brandTrafoJointDirections[i] + brandTrafoJointOffsets[i];
    }
}

void RobotKinematic::StoreJoints(const float* internal)
{
    StoreJoints(internal, nrRobotJoints);
}

// Slots between robotJoints and 6 keep their old values, while the three external slots are always
// copied. For four joints that means 0 to 3 and 6 to 8, so internal must hold valid external
// values even when no external axis is attached.
void RobotKinematic::StoreJoints(const float* internal, int robotJoints)
{
    for (int i = 0; i < robotJoints && i < maxRobotJoints; ++i) {
        joints[i] = internal[i];
    }
    for (int i = maxRobotJoints; i < maxJoints; ++i) {
        joints[i] = internal[i];
    }
}

// reached is a copy, as the linear axes' shift is added to it. The checks come before the two
// stores, so a throw leaves joints and pose as they were; the box check also needs the old pose,
// to tell which way the robot moves.
void RobotKinematic::StoreForward(DataTypes::Matrix44 reached, const float* q, bool check, int robotJoints)
{
    AddLinearAxisPositionOffset(q, reached);
    RefuseNotFinitePose(reached);
    if (check) {
        CheckVirtualBox(reached.GetTranslation(), pose.GetTranslation());
    }
    StoreJoints(q, robotJoints);
    pose = reached;
}

// The external joints are taken from the caller and must be in q before CheckJoints tests them.
// CheckJoints has to run before StoreJoints, because it takes the velocity from the difference to
// the old joints. On a throw joints and pose stay, but q and jointVelocities may already have
// changed.
void RobotKinematic::AcceptSolution(const DataTypes::Matrix44& reached, float* q, const float* callerJoints,
                                    int robotJoints)
{
    for (int i = maxRobotJoints; i < maxJoints; ++i) {
        q[i] = callerJoints[i];
    }
    CheckJoints(q);
    RefuseNotFinitePose(reached);
    pose = reached;
    StoreJoints(q, robotJoints);
}

void RobotKinematic::RefuseNotFinite(const float* internal, int robotJoints) const
{
    // Same texts as CheckJoints.
    LogSingleton& log = LogSingleton::instance();
    for (int i = 0; i < robotJoints && i < maxRobotJoints; ++i) {
        if (!std::isfinite(internal[i])) {
            log.addFormat("Error in computation, NAN in Joint %d: %lf", i, static_cast<double>(internal[i]));
            throw KinJointNaN;
        }
    }
    for (int k = 0; k < nrExternalJoints && k < maxExternalJoints; ++k) {
        if (!std::isfinite(internal[6 + k])) {
            log.addFormat("Error in computation, NAN in Ext%d", k + 1);
            throw KinJointNaN;
        }
    }
}

void RobotKinematic::RefuseNotFinitePose(const DataTypes::Matrix44& computed) const
{
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            if (!std::isfinite(computed(r, c))) {
                LogSingleton::instance().addFormat("Error in computation, NAN in pose (%d, %d): %lf", r, c,
                                                   static_cast<double>(computed(r, c)));
                throw KinJointNaN;
            }
        }
    }
}

// Takes user values and stores internal ones, or nothing at all: a single bad row returns false
// before the first write. The argument may be jointLimits itself, since the results are gathered
// in converted first.
bool RobotKinematic::SetMinMaxValues(float limits[9][2])
{
    float converted[9][2];
    for (int i = 0; i < maxJoints; ++i) {
        if (!std::isfinite(limits[i][0]) || !std::isfinite(limits[i][1])) {
            LogSingleton::instance().addFormat(
                "RobotKinematic: joint limits refused, joint %d is not a finite number", i);
            return false;
        }
        float lo = limits[i][0] * brandTrafoJointDirections[i] + brandTrafoJointOffsets[i];
        float hi = limits[i][1] * brandTrafoJointDirections[i] + brandTrafoJointOffsets[i];
        // A direction of -1 turns the order round: user -20 to 100 with offset 90 becomes 110 and
        // -10, stored as -10 to 110.
        if (lo > hi) {
            std::swap(lo, hi);
        }
        converted[i][0] = lo;
        converted[i][1] = hi;
    }
    std::lock_guard<std::mutex> lock(settingsMutex_);
    for (int i = 0; i < maxJoints; ++i) {
        jointLimits[i][0] = converted[i][0];
        jointLimits[i][1] = converted[i][1];
    }
    return true;
}

void RobotKinematic::GetInternalLimits(float limits[9][2]) const
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    for (int i = 0; i < maxJoints; ++i) {
        limits[i][0] = jointLimits[i][0];
        limits[i][1] = jointLimits[i][1];
    }
}

void RobotKinematic::GetMinMaxValues(float limits[9][2]) const
{
    float internal[9][2];
    GetInternalLimits(internal);
    for (int i = 0; i < maxJoints; ++i) {
        const float direction = brandTrafoJointDirections[i];
        // Skipping leaves the caller's row as it was, so the array should be filled beforehand, as
        // FitIntoLimits does with zeros.
        if (direction == 0.0f) {
            LogSingleton::instance().addFormat("Error while converting kinematic limits: brandTrafoJointDirections "
                                               "for axis %d is 0, skipping axis",
                                               i);
            continue;
        }
        float lo = (internal[i][0] - brandTrafoJointOffsets[i]) / direction;
        float hi = (internal[i][1] - brandTrafoJointOffsets[i]) / direction;
        if (lo > hi) {
            std::swap(lo, hi);
        }
        limits[i][0] = lo;
        limits[i][1] = hi;
    }
}

bool RobotKinematic::SetVirtualBox(bool active, const DataTypes::Vector3& min, const DataTypes::Vector3& max)
{
    if (!Finite(min) || !Finite(max)) {
        LogSingleton::instance().add("RobotKinematic: virtual box refused, a corner is not a finite number");
        return false;
    }
    // Switch and corners change under one lock, so CheckVirtualBox never sees the new switch with
    // old corners.
    std::lock_guard<std::mutex> lock(settingsMutex_);
    virtualBoxActive = active;
    virtualBoxMin = min;
    virtualBoxMax = max;
    return true;
}

void RobotKinematic::GetVirtualBox(bool* active, DataTypes::Vector3* min, DataTypes::Vector3* max) const
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    *active = virtualBoxActive;
    *min = virtualBoxMin;
    *max = virtualBoxMax;
}

// Takes the next free one of three slots, whose joint is row 6 + slot in the joint arrays. A
// refused axis leaves the settings unchanged and shows to the caller only in nrExternalJoints and
// the log.
void RobotKinematic::AddExternalAxis(const ExternalAxis& axis)
{
    const int k = nrExternalJoints;
    LogSingleton& log = LogSingleton::instance();
    if (k > 2) {
        log.add("Cannot add more then 3 External Joints!");
        return;
    }
    const double values[] = {axis.Min, axis.Max, axis.VelMax, axis.Acc, axis.AccInc, axis.lz0};
    for (double v : values) {
        if (!std::isfinite(v)) {
            log.addError("RobotKinematic: external axis refused, a limit is not a finite number");
            return;
        }
    }
    // Positions and the base height enter sums with the robot's lengths and are held to the same
    // bound as those; velocity and accelerations need only be finite.
    const double placement[] = {axis.Min, axis.Max, axis.lz0};
    for (double v : placement) {
        if (!(std::fabs(v) <= RobotIniReader::maxMagnitude)) {
            char text[128];
            std::snprintf(text, sizeof text, "RobotKinematic: external axis refused, %g is beyond %g", v,
                          static_cast<double>(RobotIniReader::maxMagnitude));
            log.addError(text);
            return;
        }
    }
    const bool independent = axis.Kinematic == ExternalAxis::Independent;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        externalAxisPresent[k] = true;
        externalAxisIndependent[k] = independent;
        // An independent axis does not carry the robot, so it gets no base height;
        // ComputeLinearAxisPositionOffset leaves it out as well.
        externalAxisBase[k] = independent ? DataTypes::Vector3() : DataTypes::Vector3(0, 0, static_cast<float>(axis.lz0));
        directionAngleToY[k] = axis.DirectionAngleToY;
        jointLimits[6 + k][0] = static_cast<float>(axis.Min);
        jointLimits[6 + k][1] = static_cast<float>(axis.Max);
        maxJointVelocities[6 + k] = static_cast<float>(axis.VelMax);
        maxJointAccelerations[6 + k] = static_cast<float>(axis.Acc);
        maxJointAccelerationIncs[6 + k] = static_cast<float>(axis.AccInc);
        // Raised last, when the slot is complete, since the loops over external joints go by this
        // count.
        nrExternalJoints = k + 1;
    }
    log.addFormat("Kin: Ext%d - lz0: %.1lf  DirectionAngleToY: %d  Min: %.1lf  Max: %.1lf  -  MaxVel: %.1lf  -  "
                  "MaxAcc: %.1lf",
                  k, static_cast<double>(externalAxisBase[k].z), directionAngleToY[k],
                  static_cast<double>(jointLimits[6 + k][0]), static_cast<double>(jointLimits[6 + k][1]),
                  static_cast<double>(maxJointVelocities[6 + k]), static_cast<double>(maxJointAccelerations[6 + k]));
}

// Sums how far the axes that carry the robot move its base. It also records each share in
// externalAxisShift, so it cannot be const, and values need the external joints from index 6 on.
DataTypes::Vector3 RobotKinematic::ComputeLinearAxisPositionOffset(const float* values)
{
    DataTypes::Vector3 shift;
    for (int k = 0; k < nrExternalJoints && k < maxExternalJoints; ++k) {
        if (!externalAxisPresent[k] || externalAxisIndependent[k]) {
            continue;
        }
        const float v = values[6 + k];
        DataTypes::Vector3 share;
        // The angle selects a base axis and a sign. With angle 0, a travel of 250 and lz0 = 100
        // the share is (0, 250, 100); with -90 it is (250, 0, 100). An angle other than the three
        // listed counts as 0.
        switch (directionAngleToY[k]) {
        case -90: share = DataTypes::Vector3(v, 0, 0); break;
        case 90: share = DataTypes::Vector3(-v, 0, 0); break;
        case 180: share = DataTypes::Vector3(0, -v, 0); break;
        default: share = DataTypes::Vector3(0, v, 0); break;
        }
        share.z = externalAxisBase[k].z;
        externalAxisShift[k] = share;
        shift += share;
    }
    return shift;
}

// Changes the translation column alone, as a linear axis does not turn the robot.
DataTypes::Vector3 RobotKinematic::AddLinearAxisPositionOffset(const float* values, DataTypes::Matrix44& m)
{
    const DataTypes::Vector3 shift = ComputeLinearAxisPositionOffset(values);
    m(0, 3) += shift.x;
    m(1, 3) += shift.y;
    m(2, 3) += shift.z;
    return shift;
}

DataTypes::Vector3 RobotKinematic::AddLinearAxisPositionOffset(const float* values, const DataTypes::Vector3& v)
{
    return v + ComputeLinearAxisPositionOffset(values);
}

// Takes back what AddLinearAxisPositionOffset adds when given the same values, so an inverse can
// be solved relative to the robot's own base.
DataTypes::Vector3 RobotKinematic::SubtractLinearAxisPositionOffset(const float* values, DataTypes::Matrix44& m)
{
    const DataTypes::Vector3 shift = ComputeLinearAxisPositionOffset(values);
    m(0, 3) -= shift.x;
    m(1, 3) -= shift.y;
    m(2, 3) -= shift.z;
    return shift;
}

DataTypes::Vector3 RobotKinematic::SubtractLinearAxisPositionOffset(const float* values, const DataTypes::Vector3& v)
{
    return v - ComputeLinearAxisPositionOffset(values);
}

// Refuses a joint set before it is stored, so joints must still hold the previous values.
// jointVelocities are updated on the way, even for a set that its limits then refuse. The first
// joint found at fault decides the code, robot joints before external ones.
void RobotKinematic::CheckJoints(float* values)
{
    LogSingleton& log = LogSingleton::instance();
    // The controller sets the period right after Init; never divide by a value that is not sane.
    const double period = (std::isfinite(cycleTimeMS) && cycleTimeMS > 0.0) ? cycleTimeMS : defaultCycleTimeMS;
    const int robotCount = nrRobotJoints < maxRobotJoints ? nrRobotJoints : maxRobotJoints;
    const int externalCount = nrExternalJoints < maxExternalJoints ? nrExternalJoints : maxExternalJoints;

    // An infinite value is refused like a NaN: on an unlimited joint it would pass the limit test
    // and end up in the pose.
    for (int i = 0; i < robotCount; ++i) {
        if (!std::isfinite(values[i])) {
            log.addFormat("Error in computation, NAN in Joint %d: %lf", i, static_cast<double>(values[i]));
            throw KinJointNaN;
        }
        // Degrees per second from a period in milliseconds: 0.1 degrees in 10 ms gives 10.
        jointVelocities[i] = static_cast<float>((static_cast<double>(values[i]) - joints[i]) / period * 1000.0);
    }
    for (int k = 0; k < externalCount; ++k) {
        if (!std::isfinite(values[6 + k])) {
            log.addFormat("Error in computation, NAN in Ext%d", k + 1);
            throw KinJointNaN;
        }
        jointVelocities[6 + k] =
            static_cast<float>((static_cast<double>(values[6 + k]) - joints[6 + k]) / period * 1000.0);
    }

    float limits[9][2];
    // One copy serves all joints, and the lock is not held during the logging or the throw below.
    GetInternalLimits(limits);

    char text[256];
    int code = KinOk;
    auto test = [&](int row, int number, bool external) {
        const float lo = limits[row][0];
        const float hi = limits[row][1];
        // A pair of zeros marks an unlimited joint; the tolerance is the one IntoJointRange uses,
        // and the two have to agree.
        if (std::fabs(lo) <= 0.001f && std::fabs(hi) <= 0.001f) {
            return false;
        }
        const double value = values[row];
        const double velocity = jointVelocities[row];
        // A joint outside its range is refused only while it moves further out, so it can still be
        // driven back. With a maximum of 150 and the joint at 152, a request for 151 passes and
        // one for 153 is refused.
        if (value < lo && velocity < -0.001) {
            code = KinJointMin;
            if (external) {
                std::snprintf(text, sizeof text, "ExtJointLimits Min exceeded: Nr %d requested %.1lf allowed %.1lf, joint vel %.2lf",
                              number, value, static_cast<double>(lo), velocity);
            } else {
                std::snprintf(text, sizeof text, "JointLimits Min exceeded: Nr %d requested %.1lf\u00b0 allowed %.1lf\u00b0, joint vel %.2lf",
                              number, value, static_cast<double>(lo), velocity);
            }
            return true;
        }
        if (value > hi && velocity > 0.001) {
            code = KinJointMax;
            if (external) {
                std::snprintf(text, sizeof text, "ExtJointLimits Max exceeded: Nr %d requested %.1lf allowed %.1lf, joint vel %.2lf",
                              number, value, static_cast<double>(hi), velocity);
            } else {
                std::snprintf(text, sizeof text, "JointLimits Max exceeded: Nr %d requested %.1lf\u00b0 allowed %.1lf\u00b0, joint vel %.2lf",
                              number, value, static_cast<double>(hi), velocity);
            }
            return true;
        }
        return false;
    };

    bool failed = false;
    for (int i = 0; i < robotCount && !failed; ++i) {
        failed = test(i, i, false);
    }
    for (int k = 0; k < externalCount && !failed; ++k) {
        failed = test(6 + k, k + 1, true);
    }
    if (!failed) {
        logLimitErrors = true;
        return;
    }
    // Logged once, then silent until a set passes again, so a move held against a limit does not
    // fill the log with the same line.
    if (logLimitErrors) {
        log.add(text);
        logLimitErrors = false;
    }
    throw code;
}

void RobotKinematic::CheckVirtualBox(const DataTypes::Vector3& newPos, const DataTypes::Vector3& oldPos)
{
    bool active = false;
    DataTypes::Vector3 lo;
    DataTypes::Vector3 hi;
    GetVirtualBox(&active, &lo, &hi);
    if (!active) {
        return;
    }
    // Old minus new: a negative component means the axis moves in the positive direction. With an
    // upper bound of 500, going from 510 to 505 gives 5 and passes, while 505 to 510 gives -5 and
    // is refused.
    const DataTypes::Vector3 d = oldPos - newPos;
    const char* names[3] = {"x", "y", "z"};
    std::string text;
    int code = KinOk;
    for (unsigned axis = 0; axis < 3; ++axis) {
        const float value = newPos[axis];
        if (value > hi[axis] && d[axis] < 0.0f) {
            AppendBoxText(&text, names[axis], value, ">", hi[axis]);
            // Counts on the codes running X+, X-, Y+, Y-, Z+, Z- in steps of one. If several axes
            // are violated the last one gives the code, while the text names them all.
            code = KinVBoxXPlus + 2 * static_cast<int>(axis);
        } else if (value < lo[axis] && d[axis] > 0.0f) {
            AppendBoxText(&text, names[axis], value, "<", lo[axis]);
            code = KinVBoxXMinus + 2 * static_cast<int>(axis);
        }
    }
    if (code != KinOk) {
        LogSingleton::instance().add("Virtual box violated: " + text);
        throw code;
    }
}

void RobotKinematic::SetArmStart(const float* start)
{
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = start[i];
        brandTrafoJointOffsets[i] = 0.0f;
        brandTrafoJointDirections[i] = 1.0f;
    }
    // start goes in as internal values, so a third joint of 110 reads as 20 in GetJoints as long
    // as this offset holds.
    brandTrafoJointOffsets[2] = 90.0f;
}

void RobotKinematic::SetArmInitDefaults()
{
    pose = DataTypes::Matrix44();
    pose.SetTranslation(400.0f, 50.0f, 300.0f);
    for (int i = 0; i < maxJoints; ++i) {
        maxJointVelocities[i] = 20.0f;
        maxJointAccelerations[i] = 100.0f;
        jointLimits[i][0] = -150.0f;
        jointLimits[i][1] = 150.0f;
    }
}

// The limits arrive in user form and stay so, since the offsets and directions that convert them
// are read after them; the caller has to finish with SetMinMaxValues.
void RobotKinematic::ReadLimitsVelocitiesJointConfig(RobotIniReader& reader, tinyxml2::XMLElement* robot, int count)
{
    if (tinyxml2::XMLElement* limits = reader.Section("SoftwareMinMax", 55)) {
        reader.ReadLimits(limits, count, jointLimits);
    }
    ReadIniFileVelocities(robot);
    if (tinyxml2::XMLElement* config = reader.Section("ManufacturerJointConfig", 58)) {
        reader.ReadJointConfig(config, count, &zOffset, brandTrafoJointOffsets, brandTrafoJointDirections);
    }
}

// A missing section does not stop the reading of the next ones unless the reader ends the process,
// so the rest of the file still counts. With an empty readSingularities that section is not looked
// for, and its absence is then no failure.
void RobotKinematic::ReadArmFile(RobotIniReader& reader, const std::string& path, int count,
                                 const std::function<void(tinyxml2::XMLElement*)>& readKinematic,
                                 const std::function<void(tinyxml2::XMLElement*)>& readSingularities)
{
    tinyxml2::XMLElement* robot = reader.Open(path);
    if (robot == nullptr) {
        return;
    }
    if (tinyxml2::XMLElement* kin = reader.Section("Kinematic", 54)) {
        readKinematic(kin);
    }
    ReadLimitsVelocitiesJointConfig(reader, robot, count);
    if (readSingularities) {
        if (tinyxml2::XMLElement* singular = reader.Singularities()) {
            readSingularities(singular);
        }
    }
}

void RobotKinematic::ReadIniFileVelocities(tinyxml2::XMLElement* robot)
{
    static const std::string who = "RobotKinematic";
    LogSingleton& log = LogSingleton::instance();
    if (velocitySetting < 0) {
        velocitySetting = 0;
    }
    const std::string suffix = std::to_string(velocitySetting);
    // Setting 2 looks for JointVelocities2 first and falls back to JointVelocities, so a file
    // needs numbered lines only where they differ.
    auto find = [&](const char* name) -> tinyxml2::XMLElement* {
        if (robot == nullptr) {
            return nullptr;
        }
        tinyxml2::XMLElement* element = robot->FirstChildElement((name + suffix).c_str());
        return element != nullptr ? element : robot->FirstChildElement(name);
    };
    // Nine rows are read, external joints included, whatever number of joints the robot has.
    auto perJoint = [&](tinyxml2::XMLElement* element, float* values) {
        for (int k = 1; k <= maxJoints; ++k) {
            const std::string name = "A" + std::to_string(k);
            float read = values[k - 1];
            if (!RobotIniReader::Float(element, name.c_str(), &read, who)) {
                continue;
            }
            // A limit of 0 or below limits nothing: the planners would move that joint at any speed.
            if (!(read > 0.0f)) {
                log.addFormat("RobotKinematic: attribute %s of %s is %g, not above 0, keeping %g", name.c_str(),
                              element->Name(), static_cast<double>(read), static_cast<double>(values[k - 1]));
                continue;
            }
            values[k - 1] = read;
        }
    };

    // Without joint velocities or accelerations a serious failure is raised; for the increases and
    // the Cartesian lines an error is logged and the present values stay.
    if (tinyxml2::XMLElement* e = find("JointVelocities")) {
        perJoint(e, maxJointVelocities);
    } else {
        ProcessHealth::instance().RaiseSeriousFailure(
            "56 Robot Ini not complete", "RobotKinematic: line JointVelocities not found in robot ini file!");
    }
    if (tinyxml2::XMLElement* e = find("JointAccelerations")) {
        perJoint(e, maxJointAccelerations);
    } else {
        ProcessHealth::instance().RaiseSeriousFailure(
            "57 Robot Ini not complete", "RobotKinematic: line JointAccelerations not found in robot ini file!");
    }
    if (tinyxml2::XMLElement* e = find("JointAccelerationIncs")) {
        perJoint(e, maxJointAccelerationIncs);
    } else {
        log.addError("RobotKinematic: line JointAccelerationIncs not found in robot ini file!");
    }
    if (tinyxml2::XMLElement* e = find("CartVelocities")) {
        RobotIniReader::Double(e, "VelTrans", &maxVelTrans, who);
        RobotIniReader::Double(e, "VelOri", &maxVelOri, who);
    } else {
        log.addError("RobotKinematic: line CartVelocities not found in robot ini file!");
    }
    if (tinyxml2::XMLElement* e = find("CartAccelerations")) {
        RobotIniReader::Double(e, "AccLin", &maxAccLin, who);
        RobotIniReader::Double(e, "AccLinInc", &maxAccLinInc, who);
        RobotIniReader::Double(e, "AccOri", &maxAccOri, who);
        RobotIniReader::Double(e, "AccOriInc", &maxAccOriInc, who);
    } else {
        log.addError("RobotKinematic: line CartAccelerations not found in robot ini file!");
    }
}

// Prints jointLimits as they stand, which is the user form only until SetMinMaxValues has run, so
// its place is between reading and converting.
void RobotKinematic::LogJointData(int rows, bool withAcceleration) const
{
    LogSingleton& log = LogSingleton::instance();
    float user[9][2];
    for (int i = 0; i < maxJoints; ++i) {
        user[i][0] = jointLimits[i][0];
        user[i][1] = jointLimits[i][1];
    }
    for (int i = 0; i < rows && i < maxRobotJoints; ++i) {
        if (withAcceleration) {
            log.addFormat("   Joint %d: Min %.1lf Max %.1lf MaxVel %.1lf MaxAcc %.1lf JointOffset %.1lf JointDirection %.1lf",
                          i, static_cast<double>(user[i][0]), static_cast<double>(user[i][1]),
                          static_cast<double>(maxJointVelocities[i]), static_cast<double>(maxJointAccelerations[i]),
                          static_cast<double>(brandTrafoJointOffsets[i]),
                          static_cast<double>(brandTrafoJointDirections[i]));
        } else {
            log.addFormat("   Joint %d: Min %.1lf Max %.1lf MaxVel %.1lf JointOffset %.1lf JointDirection %.1lf", i,
                          static_cast<double>(user[i][0]), static_cast<double>(user[i][1]),
                          static_cast<double>(maxJointVelocities[i]), static_cast<double>(brandTrafoJointOffsets[i]),
                          static_cast<double>(brandTrafoJointDirections[i]));
        }
    }
    for (int k = 0; k < nrExternalJoints && k < maxExternalJoints; ++k) {
        const int row = 6 + k;
        log.addFormat("   ExtJoint %d: Min %.1lf Max %.1lf MaxVel %.1lf JointOffset %.1lf JointDirection %.1lf", k,
                      static_cast<double>(user[row][0]), static_cast<double>(user[row][1]),
                      static_cast<double>(maxJointVelocities[row]), static_cast<double>(brandTrafoJointOffsets[row]),
                      static_cast<double>(brandTrafoJointDirections[row]));
    }
}
