/*
 * Builds and inverts the rigid transforms that arm chains are made of, and settles the geometric
 * side cases of inverse kinematics. The degree versions convert and hand over to the radian ones.
 * The functions keep no state, so they can be called in any order.
 */
#include "kinematics/ArmTransforms.h"

#include <cmath>

#include "foundation/Vector3.h"
#include "kinematics/JointTurns.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;

// Sets only the x-y block and the translation; the other entries rely on a new Matrix44 being the
// identity.
Matrix44 ArmTransforms::RotZRad(double rad, float tx, float ty, float tz)
{
    const float c = static_cast<float>(std::cos(rad));
    const float s = static_cast<float>(std::sin(rad));
    Matrix44 m;
    m(0, 0) = c;
    m(0, 1) = -s;
    m(1, 0) = s;
    m(1, 1) = c;
    m.SetTranslation(tx, ty, tz);
    return m;
}

Matrix44 ArmTransforms::RotYRad(double rad, float tx, float ty, float tz)
{
    const float c = static_cast<float>(std::cos(rad));
    const float s = static_cast<float>(std::sin(rad));
    Matrix44 m;
    m(0, 0) = c;
    m(0, 2) = s;
    // The minus sits below the diagonal, unlike in RotZRad, so a positive angle turns z toward x.
    m(2, 0) = -s;
    m(2, 2) = c;
    m.SetTranslation(tx, ty, tz);
    return m;
}

Matrix44 ArmTransforms::RotZ(double deg, float tx, float ty, float tz)
{
    return RotZRad(deg * degToRad, tx, ty, tz);
}

Matrix44 ArmTransforms::RotY(double deg, float tx, float ty, float tz)
{
    return RotYRad(deg * degToRad, tx, ty, tz);
}

Matrix44 ArmTransforms::Trans(float x, float y, float z)
{
    Matrix44 m;
    m.SetTranslation(x, y, z);
    return m;
}

Matrix44 ArmTransforms::InverseRigid(const Matrix44& m)
{
    Matrix44 r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r(i, j) = m(j, i);
        }
    }
    for (int i = 0; i < 3; ++i) {
        // For a quarter turn about z with translation (1, 0, 0), the inverse translation is (0, 1,
        // 0).
        r(i, 3) = -(m(0, i) * m(0, 3) + m(1, i) * m(1, 3) + m(2, i) * m(2, 3));
    }
    return r;
}

namespace {

// With the tolerance of 1e-5, 1.000004 becomes 1, while 1.1 and NaN pass unchanged and end as NaN.
double OntoUnit(double value)
{
    if (value > 1.0 && value <= 1.0 + ArmTransforms::sideRounding) {
        return 1.0;
    }
    if (value < -1.0 && value >= -1.0 - ArmTransforms::sideRounding) {
        return -1.0;
    }
    return value;
}

} // namespace

double ArmTransforms::AcosOfSide(double cosine)
{
    return std::acos(OntoUnit(cosine));
}

double ArmTransforms::AsinOfSide(double sine)
{
    return std::asin(OntoUnit(sine));
}

Matrix44 ArmTransforms::ProjectIntoArmPlane(const Matrix44& f)
{
    Vector3 u(f(0, 3), f(1, 3), 0.0f);
    u.Normalize();
    const float phi = std::atan2(u.y, u.x);
    Vector3 a(f(0, 2), f(1, 2), f(2, 2));
    // Turning by -phi brings the arm plane onto the x-z plane, where dropping y is the projection.
    a.RotateZRad(-phi);
    a.y = 0.0f;
    a.Normalize();
    // Crossing in this order keeps the frame right-handed: for a = (0, 0, 1), c is x and b is y.
    // It must happen before the axes are turned back by phi.
    Vector3 c = Vector3::Cross(Vector3(0.0f, 1.0f, 0.0f), a);
    Vector3 b = Vector3::Cross(a, c);
    c.RotateZRad(phi);
    b.RotateZRad(phi);
    a.RotateZRad(phi);
    Matrix44 r = f;
    const Vector3* columns[3] = {&c, &b, &a};
    for (int col = 0; col < 3; ++col) {
        r(0, col) = columns[col]->x;
        r(1, col) = columns[col]->y;
        r(2, col) = columns[col]->z;
    }
    return r;
}

bool ArmTransforms::InFrontOfBase(const Vector3& wristPoint, float baseJointDeg)
{
    Vector3 w = wristPoint;
    w.RotateZRad(-baseJointDeg * 3.1415927f / 180.0f);
    return w.x >= 0.0f;
}

bool ArmTransforms::ElbowUp(double elbowBendDeg, bool front)
{
    // A bend of 350 degrees counts as -10: elbow down in front of the base axis, up behind it.
    const bool up = JointTurns::WrapHalfTurn(elbowBendDeg) >= 0.0;
    return front ? up : !up;
}
