// Abstract kinematic of every robot type: joints, limits, checks, tool frame, virtual box, external axes.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "kinematics/Tool.h"
#include "foundation/Matrix44.h"
#include "foundation/PerObject.h"
#include "foundation/Vector3.h"

namespace DataTypes {
class RobotState;
}
namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}
class ExternalAxis;
class RobotIniReader;

// The state every kinematic holds, public: the controller reads and writes several fields directly.
// It is a base of its own so that a kinematic's copy takes all of it under one lock.
struct RobotKinematicState {
    // Period assumed until the controller sets cycleTimeMS from the robot file.
    static constexpr double defaultCycleTimeMS = 10.0;

    Tool tool;
    std::string robotName;
    std::string robotType;
    std::string kinematicType;  // class name of the robot type
    int nrRobotJoints = 0;
    int nrExternalJoints = 0;
    int velocitySetting = -1;
    DataTypes::Matrix44 pose;  // tool centre point of the last successful SetJoints/SetPosition
    float poseA = 0.0f;
    float poseB = 0.0f;
    float poseC = 0.0f;
    float joints[9] = {};           // internal form
    float jointVelocities[9] = {};  // per second, from the last CheckJoints
    float jointLimits[9][2] = {};   // internal form (min, max); (0, 0) means unlimited
    float maxJointVelocities[9] = {};
    float maxJointAccelerations[9] = {};
    float maxJointAccelerationIncs[9] = {};
    double maxVelTrans = 100.0;    // mm/s ("CartVelocities" "VelTrans")
    double maxAccLin = 1000.0;     // "CartAccelerations" "AccLin"
    double maxAccLinInc = 3000.0;  // "AccLinInc"
    double maxAccOri = 1000.0;     // "AccOri"
    double maxAccOriInc = 3000.0;  // "AccOriInc"
    double maxVelOri = 180.0;      // deg/s ("VelOri")
    bool TCPXDirToFront = false;   // five-axis arm only
    bool externalAxisPresent[3] = {false, false, false};
    bool externalAxisIndependent[3] = {true, true, true};
    DataTypes::Vector3 externalAxisShift[3];
    DataTypes::Vector3 externalAxisBase[3];
    int directionAngleToY[3] = {0, 0, 0};
    float zOffset = 0.0f;
    float brandTrafoJointOffsets[9] = {};
    float brandTrafoJointDirections[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    double cycleTimeMS = defaultCycleTimeMS;
    // The project reader may set these directly at start-up; later changes go through SetVirtualBox.
    bool virtualBoxActive = false;
    DataTypes::Vector3 virtualBoxMin;
    DataTypes::Vector3 virtualBoxMax;
    // A limit error is logged once per episode; a copy starts its own episode.
    PerObject<bool, true> logLimitErrors;
};

// Joint values exist in two forms. User form is what users, programs, protocols and the hardware
// see; internal form is what the kinematic model computes with:
//     internal = user * direction + offset        (per joint: brandTrafoJointDirections/Offsets)
// SetJoints, ResetLastJoints and SetMinMaxValues take user form; GetJoints and GetMinMaxValues
// give user form. The fields joints and jointLimits hold internal form.
//
// Joint vectors are 9 floats: robot joints 0 .. nrRobotJoints-1, external joints at 6, 7, 8.
//
// Errors travel as thrown int codes (the constants below); nothing is stored when one is thrown.
//
// The type-key table of the factory is in kinematics/RobotKinematicFactory.cpp.
class RobotKinematic : public RobotKinematicState {
public:
    // ---- kinematic error codes (thrown as int) ----
    static constexpr int KinOk = 0;
    static constexpr int KinDeltaArmReach = 5;       // delta robot: an arm cannot reach
    static constexpr int KinDeltaLinkage = 12;       // delta robot: linkage angle limit
    static constexpr int KinJointMin = 13;           // joint below its minimum, moving further down
    static constexpr int KinJointMax = 14;           // joint above its maximum, moving further up
    static constexpr int KinCenterSingularity = 21;  // wrist point too close to the base axis
    static constexpr int KinOutOfReach = 22;         // target out of reach
    static constexpr int KinWristSingularity = 23;   // wrist singularity
    static constexpr int KinTrilateration = 28;      // linear delta: no trilateration solution
    static constexpr int KinVBoxXPlus = 30;          // virtual box left in X+ (31 X-, 32 Y+, 33 Y-, 34 Z+, 35 Z-)
    static constexpr int KinVBoxXMinus = 31;
    static constexpr int KinVBoxYPlus = 32;
    static constexpr int KinVBoxYMinus = 33;
    static constexpr int KinVBoxZPlus = 34;
    static constexpr int KinVBoxZMinus = 35;
    static constexpr int KinJointNaN = 50;           // joint value is not a number
    static constexpr int KinMotionNotAllowed = 99;   // never thrown: set by the control cycle

    // Message text and short log tag of a code ("Unknown error" / "ERROR" for any other code).
    // RobotMaster::TranslateKinError and TranslateKinErrorLog forward here.
    static const char* TranslateError(int code);
    static const char* TranslateErrorLog(int code);

    // ---- factory ----
    // A new kinematic for a type key of the robot file ("Kinematic" "Type"); null for an unknown
    // key, for "Parallel2Axis" and for a key whose class is not built in. The caller owns it.
    static RobotKinematic* Create(const std::string& typeKey);
    // The controller's rule: a new object for a class key; "Parallel2Axis" keeps current (which the
    // caller initialises again), but without a current kinematic it is refused like an unknown key;
    // an unknown key logs "RobotMaster: could not recognize robot type <key>", sets the reason
    // "10 robot type unknown" and operation mode 1, and returns null.
    static RobotKinematic* CreateForTypeKey(const std::string& typeKey, RobotKinematic* current);
    // True for the 18 keys the controller knows (whether or not their class is built in).
    static bool IsKnownTypeKey(const std::string& typeKey);

    static constexpr int maxJoints = 9;
    static constexpr int maxRobotJoints = 6;
    static constexpr int maxExternalJoints = 3;
    RobotKinematic();
    virtual ~RobotKinematic();

    // ---- virtual operations, in the order every robot type follows ----
    // A new object of the same class and state (its copy constructor); the caller owns it.
    virtual RobotKinematic* clone() const = 0;
    // Joint values to motor values and back, in place (the six-axis arm's differential wrist).
    virtual void AdaptJointsToMotors(float* values);
    virtual void AdaptMotorsToJoints(float* values);
    // Stores the names and the velocity setting; the types then read the robot file.
    virtual void Init(const std::string& robotName, const std::string& robotType,
                      const std::string& robotFilePath, int velocitySetting);
    // Forward kinematics of 9 user joints; with check the limits and the virtual box (throw a code).
    virtual void SetJoints(const float* joints, bool check);
    // Inverse kinematics of a pose; joints[6..8] give the external joints. Read the result with GetJoints.
    virtual void SetPosition(DataTypes::Matrix44 pose, float* joints);
    // Writes the type's own values into the open robot file; the base only logs.
    virtual void UpdateConfigurationFile(tinyxml2::XMLDocument* doc, tinyxml2::XMLElement* robot);

    // ---- joint forms ----
    void GetJoints(float* out) const;
    // Copies pose (and poseA/B/C) into the state's pose and angles; nothing else changes.
    void GetPosition(DataTypes::RobotState* state) const;
    // Sets the joints without checks; joint velocities become 0, the pose stays.
    void ResetLastJoints(const float* user);
    // Nine user joints to internal form in place; *z += zOffset.
    void KinAdaptorToInternalFormat(float* joints, float* z) const;

    // ---- limits and virtual box (shared with the text server's threads: go through these) ----
    // User-form limits to internal form. Refuses the whole set (log line, false) when a value is not
    // finite, so a NaN can never switch a check off. Works in place on jointLimits.
    bool SetMinMaxValues(float limits[9][2]);
    void GetMinMaxValues(float limits[9][2]) const;
    // Refuses (log line, false) corners that are not finite.
    bool SetVirtualBox(bool active, const DataTypes::Vector3& min, const DataTypes::Vector3& max);
    void GetVirtualBox(bool* active, DataTypes::Vector3* min, DataTypes::Vector3* max) const;

    // ---- external axes ----
    void AddExternalAxis(const ExternalAxis& axis);
    DataTypes::Vector3 ComputeLinearAxisPositionOffset(const float* joints);
    DataTypes::Vector3 AddLinearAxisPositionOffset(const float* joints, DataTypes::Matrix44& m);
    DataTypes::Vector3 AddLinearAxisPositionOffset(const float* joints, const DataTypes::Vector3& v);
    DataTypes::Vector3 SubtractLinearAxisPositionOffset(const float* joints, DataTypes::Matrix44& m);
    DataTypes::Vector3 SubtractLinearAxisPositionOffset(const float* joints, const DataTypes::Vector3& v);

    // ---- checks (internal values) ----
    // Velocities, test for NaN and infinite values (50), limits while moving further out (13, 14),
    // logged once per episode.
    void CheckJoints(float* values);
    // Throws 30..35 while the position leaves the box further; logs every violation.
    void CheckVirtualBox(const DataTypes::Vector3& newPos, const DataTypes::Vector3& oldPos);

    // Joint and Cartesian velocity sections of the robot file (reasons 56, 57).
    void ReadIniFileVelocities(tinyxml2::XMLElement* robot);

protected:
    // Copies of a kinematic come from its own class only (clone, or the class's copy and assignment),
    // so no copy mixes two robot types; the state is taken under the source's settings lock.
    RobotKinematic(const RobotKinematic& other);
    RobotKinematic& operator=(const RobotKinematic& other);

    // A consistent copy of jointLimits (internal form), taken under the settings lock.
    void GetInternalLimits(float limits[9][2]) const;
    // internal[i] = user[i] * direction[i] + offset[i] for all 9.
    void ToInternal(const float* user, float* internal) const;
    // joints := the robot joints (0 .. nrRobotJoints-1) and the three external joints of internal.
    void StoreJoints(const float* internal);
    // The same for robot joints 0 .. robotJoints-1 (at most six); maxRobotJoints keeps all nine.
    void StoreJoints(const float* internal, int robotJoints);
    // The serial arms' SetJoints around their forward chain: q := the user joints in internal form,
    // checked when check; the tool-centre-point pose chain(q) gets the external shift, is refused
    // when not finite and, when check, held against the virtual box (all of which may throw); then it
    // becomes the pose and q is stored as StoreJoints(q, robotJoints).
    template <typename Chain>
    void SetJointsAlongChain(const float* user, bool check, int robotJoints, float* q, Chain chain)
    {
        ToInternal(user, q);
        if (check) {
            CheckJoints(q);
        }
        StoreForward(chain(static_cast<const float*>(q)), q, check, robotJoints);
    }
    void StoreForward(DataTypes::Matrix44 reached, const float* q, bool check, int robotJoints);
    // The end of a SetPosition whose inverse gave the robot joints of q: the external joints as the
    // caller holds them, the joint check (which may throw), then reached as the pose and
    // StoreJoints(q, robotJoints).
    void AcceptSolution(const DataTypes::Matrix44& reached, float* q, const float* callerJoints, int robotJoints);
    // The serial arms' and SCARA types' constructor state: joints := start (internal form), every
    // direction 1, every offset 0 but joint 3's, which is 90.
    void SetArmStart(const float* start);
    // The five-axis arm's and SCARA types' Init defaults, which the robot file may override: the pose
    // at (400, 50, 300), and for all nine joints velocity 20, acceleration 100, user limits (-150, 150).
    void SetArmInitDefaults();
    // The arms' robot-file sections after "Kinematic", in this order: "SoftwareMinMax" for joints
    // 1..count (reason 55), the velocity sections, "ManufacturerJointConfig" for joints 1..count (58).
    void ReadLimitsVelocitiesJointConfig(RobotIniReader& reader, tinyxml2::XMLElement* robot, int count);
    // The arms' ReadIniFile: opens the file (nothing more is read when that fails), hands the
    // "Kinematic" section (reason 54) to readKinematic, reads ReadLimitsVelocitiesJointConfig for
    // count joints, then, when readSingularities is given, hands it the "SINGULARITIES" section.
    void ReadArmFile(RobotIniReader& reader, const std::string& path, int count,
                     const std::function<void(tinyxml2::XMLElement*)>& readKinematic,
                     const std::function<void(tinyxml2::XMLElement*)>& readSingularities = nullptr);
    // What CheckJoints refuses first, for the paths that skip the check: a robot joint 0..robotJoints-1
    // or an external joint that is not finite is logged and thrown as 50, so it never becomes a pose.
    void RefuseNotFinite(const float* internal, int robotJoints) const;
    // A pose a kinematic computed (overflowing geometry, a NaN from the formulas) is logged and
    // thrown as 50 before it is stored.
    void RefuseNotFinitePose(const DataTypes::Matrix44& computed) const;
    // Log lines of Init: one per robot joint 0..rows-1 and one per external joint.
    void LogJointData(int rows, bool withAcceleration) const;

private:
    RobotKinematic(const RobotKinematic& other, std::unique_lock<std::mutex> sourceLock);

    // Keeps limit and box changes from other threads apart from a running check.
    mutable std::mutex settingsMutex_;
};
