// Bezier curve of any degree and dimension, evaluated by de Casteljau's construction.
#pragma once

#include <type_traits>
#include <vector>

#include "foundation/Vector3.h"
#include "foundation/VectorN.h"

namespace DataTypes {

class BezierCasteljau {
public:
    // A dimension below 1 throws std::invalid_argument.
    explicit BezierCasteljau(int dimension);

    // A point of another dimension throws std::invalid_argument "Bezier: wrong dimension!".
    void AddStartPoint(const VectorN& p);
    void AddStartPoint(const Vector3& p);
    // The first dimension floats at values; a null pointer throws std::invalid_argument.
    void AddStartPoint(const float* values);
    // A point whose first component is value, the others 0. A template so that a literal 0 means
    // this value and not a null pointer.
    template <typename T, typename std::enable_if<std::is_arithmetic<T>::value, int>::type = 0>
    void AddStartPoint(T value)
    {
        AddStartValue(static_cast<float>(value));
    }

    // Writes the point at t (dimension floats) into out; returns 0. Fewer than two control points throw.
    int Interpolate(float t, float* out) const;
    VectorN Interpolate(float t) const;

    // The point about distance further along the curve from *t, sampled every step; stores its
    // parameter in *t. A step that cannot advance (0, negative, not finite, too small to change *t)
    // returns the point at *t and leaves *t.
    VectorN ProceedCart(double* t, double distance, double step) const;

    // Sum of the chords between the points at 0, 1/steps, ..., 1, over the first three components.
    double GetLength3D(int steps) const;

    // Prints the control points and 50 curve points to standard output.
    void Test() const;

    int Dimension() const { return dimension_; }
    int PointCount() const { return static_cast<int>(points_.size()); }

private:
    void AddStartValue(float value);

    int dimension_;
    std::vector<VectorN> points_;
};

} // namespace DataTypes
