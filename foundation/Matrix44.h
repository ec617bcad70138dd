// Homogeneous 4x4 transform (row-major floats) in which every pose of the controller travels.
#pragma once

#include <string>

#include "foundation/Vector3.h"
#include "foundation/VectorN.h"

namespace DataTypes {

class Matrix44 {
public:
    // The identity.
    Matrix44();
    Matrix44(const Matrix44&) = default;
    Matrix44& operator=(const Matrix44&) = default;
    // Columns 0 to 3 (c3 the translation); row 3 is (0, 0, 0, 1).
    Matrix44(const Vector3& c0, const Vector3& c1, const Vector3& c2, const Vector3& c3);

    // All sixteen entries 0 (what a fresh robot-state record holds).
    static Matrix44 Zero();

    // Entry 4r + c, unchecked.
    float operator()(int r, int c) const { return e_[4 * r + c]; }
    float& operator()(int r, int c) { return e_[4 * r + c]; }

    // a * b is the matrix product b·a: applied to points, first a, then b.
    Matrix44 operator*(const Matrix44& m) const;
    // Rotation block times v plus the translation.
    Vector3 operator*(const Vector3& v) const;
    // Full 4x4 product; a size other than 4 throws std::length_error.
    VectorN operator*(const VectorN& v) const;

    // Every entry within 0.01.
    bool operator==(const Matrix44& m) const;
    bool operator!=(const Matrix44& m) const { return !(*this == m); }

    // Elementary rotation about "x", "y" or "z"; any other text throws std::invalid_argument.
    void SetRotationDeg(const std::string& axis, double deg);
    void SetRotationRad(const std::string& axis, double rad);
    void SetTranslation(float x, float y, float z);
    void SetTranslation(const Vector3& t);
    Vector3 GetTranslation() const;

    // Scales the rotation columns to unit length (no orthogonalisation).
    void Normalize();
    void GetAxisAngle(Vector3* axis, float* deg) const;
    // Rotates the rotation block about an axis given in the base frame.
    void RotateAxisAngle(Vector3 axis, float deg);
    // Trace of the rotation block.
    float Trace() const;
    void transpose();

    // Orientation of poses: rotation block := Rz(A)·Ry(B)·Rx(C), degrees.
    void ABCToMatrix(float A, float B, float C);
    void MatrixToABC(float* A, float* B, float* C) const;
    // Incremental order: rotation block := Rx(C)·Ry(B)·Rz(A); not the inverse of MatrixToABC.
    void SetRotationABCDeg(float A, float B, float C);

    // General 4x4 inverse; throws std::runtime_error when a pivot product falls below 1e-10.
    static Matrix44 inverse(const Matrix44& m);

    // Rows 0..2 read as a·u + b·v = c; returns (u, v, 0).
    Vector3 SolveLinear2() const;

    std::string ToString() const;

    const float* Data() const { return e_; }

private:
    void SetRotationBlock(const float r[3][3]);

    float e_[16];
};

} // namespace DataTypes
