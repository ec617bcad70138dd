/*
 * Does the arithmetic of three-component vectors, from products and angles to rotations about the
 * axes and the building of a frame. The rotations and Normalize change the object itself, while
 * Normalized and Cross return a new vector.
 */
#include "foundation/Vector3.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace DataTypes {

float& Vector3::operator[](unsigned index)
{
    switch (index) {
    case 0: return x;
    case 1: return y;
    case 2: return z;
    default: throw std::out_of_range("vector component out of range");
    }
}

float Vector3::operator[](unsigned index) const
{
    // The cast lets both overloads share one range check; the other overload only hands out a
    // reference, and the value is copied from it.
    return const_cast<Vector3&>(*this)[index];
}

float Vector3::Dot(const Vector3& a, const Vector3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Vector3 Vector3::Cross(const Vector3& a, const Vector3& b)
{
    return Vector3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

float Vector3::Cos(const Vector3& a, const Vector3& b)
{
    float lengths = a.Length() * b.Length();
    if (lengths < 1e-8f)
        return 0.0f;
    return std::fabs(Dot(a, b)) / lengths;
}

float Vector3::Angle(const Vector3& a, const Vector3& b)
{
    float d = Dot(a, b);
    // Rounding can push the product of two unit vectors slightly past 1, where acos would return
    // NaN.
    if (d > 1.0f)
        d = 1.0f;
    if (d < -1.0f)
        d = -1.0f;
    return std::acos(d);
}

void Vector3::RotateXRad(float r)
{
    float c = std::cos(r), s = std::sin(r);
    // Both results are computed before either is stored, since each needs the old y and z. A
    // quarter turn takes (0, 1, 0) to (0, 0, 1).
    float ny = c * y - s * z;
    float nz = s * y + c * z;
    y = ny;
    z = nz;
}

void Vector3::RotateYRad(float r)
{
    float c = std::cos(r), s = std::sin(r);
    float nx = c * x + s * z;
    float nz = -s * x + c * z;
    x = nx;
    z = nz;
}

void Vector3::RotateZRad(float r)
{
    float c = std::cos(r), s = std::sin(r);
    float nx = c * x - s * y;
    float ny = s * x + c * y;
    x = nx;
    y = ny;
}

float Vector3::Length() const
{
    return std::sqrt(x * x + y * y + z * z);
}

void Vector3::Normalize()
{
    float l = Length();
    if (l > 0.0001f) {
        x /= l;
        y /= l;
        z /= l;
    }
}

Vector3 Vector3::Normalized() const
{
    float l = Length();
    // Written as a negation so that a NaN length throws too.
    if (!(l > 0.0001f))
        throw std::runtime_error("tried to normalize zero length vector");
    return Vector3(x / l, y / l, z / l);
}

std::string Vector3::ToString() const
{
    char text[256];
    std::snprintf(text, sizeof text, "%.1lf, %.1lf, %.1lf", static_cast<double>(x), static_cast<double>(y),
                  static_cast<double>(z));
    return text;
}

void Vector3::CreateCoordSystem(Vector3& a, Vector3& b, Vector3& c)
{
    Vector3 aux = b;
    a.Normalize();
    aux.Normalize();
    float lengths = a.Length() * aux.Length();
    if (lengths >= 1e-8f) {
        double cosine = std::fabs(Dot(a, aux)) / lengths;
        if (cosine > 1.0)
            cosine = 1.0;
        double degrees = std::acos(cosine) * 180.0 / 3.1415927;
        // An auxiliary direction within 5 degrees of a's line, either way round, would make the
        // cross product nearly vanish. With a and b both (0, 0, 1), the x axis steps in, giving c
        // = (0, -1, 0) and b = (1, 0, 0).
        if (degrees < 5.0)
            aux = Vector3(1.0f, 0.0f, 0.0f);
    }
    c = Cross(aux, a);
    b = Cross(a, c);
}

} // namespace DataTypes
