// Three-component point or direction (millimetres, unit directions, rotation axes).
#pragma once

#include <string>

namespace DataTypes {

class Vector3 {
public:
    Vector3() = default;
    Vector3(float x, float y, float z) : x(x), y(y), z(z) {}
    Vector3(const Vector3&) = default;
    Vector3& operator=(const Vector3&) = default;
    virtual ~Vector3() = default;

    // 0 x, 1 y, 2 z; any other index throws std::out_of_range.
    float& operator[](unsigned index);
    float operator[](unsigned index) const;

    static float Dot(const Vector3& a, const Vector3& b);
    static Vector3 Cross(const Vector3& a, const Vector3& b);
    // Cosine between the two lines (never negative); 0 when either is (nearly) zero.
    static float Cos(const Vector3& a, const Vector3& b);
    // Angle in radians between two unit vectors; the dot product is clamped, not normalised.
    static float Angle(const Vector3& a, const Vector3& b);

    void RotateXRad(float r);
    void RotateYRad(float r);
    void RotateZRad(float r);

    float Length() const;
    // Leaves a vector of length 0.0001 or less unchanged.
    void Normalize();
    // Throws std::runtime_error for a vector of length 0.0001 or less.
    Vector3 Normalized() const;

    // "%.1lf, %.1lf, %.1lf" of x, y, z. A std::string so that no caller has to free a buffer.
    std::string ToString() const;

    // Frame from main direction a and auxiliary direction b: c := b' x a, b := a x c.
    static void CreateCoordSystem(Vector3& a, Vector3& b, Vector3& c);

    Vector3 operator+(const Vector3& o) const { return Vector3(x + o.x, y + o.y, z + o.z); }
    Vector3 operator-(const Vector3& o) const { return Vector3(x - o.x, y - o.y, z - o.z); }
    Vector3 operator-() const { return Vector3(-x, -y, -z); }
    Vector3 operator*(float f) const { return Vector3(x * f, y * f, z * f); }
    Vector3 operator/(float f) const { return Vector3(x / f, y / f, z / f); }
    Vector3& operator+=(const Vector3& o) { x += o.x; y += o.y; z += o.z; return *this; }
    Vector3& operator-=(const Vector3& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
    Vector3& operator*=(float f) { x *= f; y *= f; z *= f; return *this; }

    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

inline Vector3 operator*(float f, const Vector3& v) { return v * f; }

} // namespace DataTypes
