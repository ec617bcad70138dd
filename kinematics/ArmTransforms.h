// Elementary link transforms and the arm-plane orientation fit shared by the serial arms and the SCARA types.
#pragma once

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"

// Angles in degrees are converted with the factor of Matrix44::SetRotationDeg, so that the chains
// match the rotations it builds. Every function returns [R | t]: rotation R, then translation t.
class ArmTransforms {
public:
    static constexpr double degToRad = 3.141592 / 180.0;

    static DataTypes::Matrix44 RotZ(double deg, float tx = 0.0f, float ty = 0.0f, float tz = 0.0f);
    static DataTypes::Matrix44 RotY(double deg, float tx = 0.0f, float ty = 0.0f, float tz = 0.0f);
    static DataTypes::Matrix44 RotZRad(double rad, float tx = 0.0f, float ty = 0.0f, float tz = 0.0f);
    static DataTypes::Matrix44 RotYRad(double rad, float tx = 0.0f, float ty = 0.0f, float tz = 0.0f);
    static DataTypes::Matrix44 Trans(float x, float y, float z);
    // Inverse of a rotation-and-translation: [R^T | -R^T t]. Never throws; a chain that is not a
    // number gives one that is not a number, for the joint check to refuse.
    static DataTypes::Matrix44 InverseRigid(const DataTypes::Matrix44& m);

    // Angle (radians) of a cosine or sine the arm triangle gives. A stretched or folded arm can
    // give a value a rounding step beyond 1 in magnitude: that is taken as 1. Further out there is
    // no triangle and the result is NaN, which the joint check refuses.
    static double AcosOfSide(double cosine);
    static double AsinOfSide(double sine);
    // How far beyond 1 a cosine or sine counts as rounding.
    static constexpr double sideRounding = 1e-5;

    // An arm whose joints after the base axis all pitch about its own y axis cannot roll its tool:
    // lays the flange z axis into the vertical plane through the base axis and the flange position
    // and rebuilds x and y from it. The position stays.
    static DataTypes::Matrix44 ProjectIntoArmPlane(const DataTypes::Matrix44& flange);

    // Whether a wrist point lies in front of the base axis (x >= 0 in the arm's own frame, turned
    // by the base joint, degrees): the side the arms with a base joint record after SetJoints.
    static bool InFrontOfBase(const DataTypes::Vector3& wristPoint, float baseJointDeg);
    // The elbow branch they record with it: the sign of the elbow bend (degrees, whichever turn of
    // it the joint value counts), mirrored behind the base axis.
    static bool ElbowUp(double elbowBendDeg, bool front);
};
