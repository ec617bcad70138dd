/*
 * Collects control points and evaluates the Bezier curve they span. The AddStartPoint forms reduce
 * their input to a VectorN of dimension_ components, which lets the evaluation index points
 * without checks. Interpolate does the actual curve calculation; stepping along the curve,
 * measuring it and printing it all sample through it, so they need at least two points as soon as
 * they evaluate.
 */
#include "foundation/BezierCasteljau.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace DataTypes {

BezierCasteljau::BezierCasteljau(int dimension) : dimension_(dimension)
{
    if (dimension < 1)
        throw std::invalid_argument("Bezier: wrong dimension!");
}

void BezierCasteljau::AddStartPoint(const VectorN& p)
{
    if (p.size() != static_cast<std::size_t>(dimension_))
        throw std::invalid_argument("Bezier: wrong dimension!");
    points_.push_back(p);
}

void BezierCasteljau::AddStartPoint(const Vector3& p)
{
    if (dimension_ != 3)
        throw std::invalid_argument("Bezier: wrong dimension!");
    points_.push_back(VectorN{p.x, p.y, p.z});
}

// Reads dimension_ floats from values; the length behind the pointer cannot be checked here, so
// the caller must provide that many.
void BezierCasteljau::AddStartPoint(const float* values)
{
    if (values == nullptr)
        throw std::invalid_argument("Bezier: no point values!");
    VectorN p(static_cast<std::size_t>(dimension_));
    for (int d = 0; d < dimension_; ++d)
        p[d] = values[d];
    points_.push_back(p);
}

void BezierCasteljau::AddStartValue(float value)
{
    VectorN p(static_cast<std::size_t>(dimension_));
    p[0] = value;
    points_.push_back(p);
}

int BezierCasteljau::Interpolate(float t, float* out) const
{
    if (points_.size() < 2)
        throw std::invalid_argument("BezierCasteljau: not enough points to interpolate");
    const std::size_t n = points_.size();
    std::vector<float> c(n);
    for (int d = 0; d < dimension_; ++d) {
        for (std::size_t i = 0; i < n; ++i)
            c[i] = points_[i][d];
        // Each round replaces neighbours by the point at t between them, until c[0] is left.
        // Points 0, 10, 10 at t = 0.5 become 5, 10 and then 7.5. Going upwards lets the work
        // happen in place, since c[i + 1] still holds the previous round's value. A t outside 0 to
        // 1 is not clamped and extrapolates.
        for (std::size_t r = 1; r < n; ++r)
            for (std::size_t i = 0; i + r < n; ++i)
                c[i] = c[i] + (c[i + 1] - c[i]) * t;
        out[d] = c[0];
    }
    return 0;
}

VectorN BezierCasteljau::Interpolate(float t) const
{
    VectorN p(static_cast<std::size_t>(dimension_));
    Interpolate(t, p.data());
    return p;
}

VectorN BezierCasteljau::ProceedCart(double* t, double distance, double step) const
{
    if (*t > 1.0)
        return Interpolate(1.0f);
    // Without this the sampling loop below might never end: s would not grow. The negated
    // comparison also catches a NaN step.
    if (!(step > 0.0) || !std::isfinite(step) || !std::isfinite(*t) || *t + step == *t)
        return Interpolate(static_cast<float>(*t));

    VectorN prev = Interpolate(static_cast<float>(*t));
    double s = *t;
    double travelled = 0.0;
    // Adds up chords until they reach distance or s reaches the end. On a straight line of length
    // 10 with evenly spaced points, from *t = 0 with distance 6 and step 0.25, the sums are 2.5, 5
    // and 7.5; the loop stops at s = 0.75 and the result is the point at 0.625.
    if (distance > 0.0) {
        s += step;
        while (s < 1.0) {
            VectorN p = Interpolate(static_cast<float>(s));
            travelled += (p - prev).Magnitude();
            prev = p;
            if (travelled >= distance)
                break;
            s += step;
        }
    }
    s -= step / 2.0; // half a step back: between the last two samples
    if (s > 1.0)
        s = 1.0;
    *t = s;
    return Interpolate(static_cast<float>(s));
}

double BezierCasteljau::GetLength3D(int steps) const
{
    if (steps < 1)
        return 0.0;
    // A curve of one or two dimensions has fewer components than three, so the sum stops at those
    // that exist.
    const int used = dimension_ < 3 ? dimension_ : 3;
    VectorN prev = Interpolate(0.0f);
    double length = 0.0;
    for (int i = 1; i <= steps; ++i) {
        // Dividing the integer counter, rather than adding up a step, makes the last sample
        // exactly t = 1. Chords cut corners, so more steps bring the sum closer to the curve's
        // length.
        VectorN p = Interpolate(static_cast<float>(i) / static_cast<float>(steps));
        double sum = 0.0;
        for (int d = 0; d < used; ++d) {
            double diff = static_cast<double>(p[d]) - static_cast<double>(prev[d]);
            sum += diff * diff;
        }
        length += std::sqrt(sum);
        prev = p;
    }
    return length;
}

void BezierCasteljau::Test() const
{
    // Components the curve does not have print as 0, so the three-column output works for every
    // dimension.
    auto component = [this](const VectorN& p, int d) { return d < dimension_ ? static_cast<double>(p[d]) : 0.0; };
    for (std::size_t i = 0; i < points_.size(); ++i)
        std::printf("Bezier point %d: %f %f %f\n", static_cast<int>(i), component(points_[i], 0),
                    component(points_[i], 1), component(points_[i], 2));
    // Interpolate would throw here; a curve still being built can thus print its points.
    if (points_.size() < 2)
        return;
    for (int i = 1; i <= 50; ++i) {
        VectorN p = Interpolate(static_cast<float>(i) * 0.02f);
        std::printf("t=%.2f: %f %f %f\n", i * 0.02, component(p, 0), component(p, 1), component(p, 2));
    }
}

} // namespace DataTypes
