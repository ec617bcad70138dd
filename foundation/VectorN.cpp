/*
 * Implements element-wise arithmetic, length, normalising and printing for vectors of any size.
 * Operators that return a new vector work on a copy of the left operand; + and - pass that copy to
 * += and -=, where the size check sits. Lengths are computed in double, while the elements remain
 * float.
 */
#include "foundation/VectorN.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace DataTypes {

VectorN& VectorN::operator=(const VectorN& other)
{
    if (this != &other)
        values_ = other.values_;
    return *this;
}

VectorN VectorN::operator+(const VectorN& other) const
{
    VectorN r(*this);
    r += other;
    return r;
}

VectorN VectorN::operator-(const VectorN& other) const
{
    VectorN r(*this);
    r -= other;
    return r;
}

VectorN VectorN::operator-() const
{
    VectorN r(*this);
    for (float& v : r.values_)
        v = -v;
    return r;
}

VectorN VectorN::operator*(float f) const
{
    VectorN r(*this);
    for (float& v : r.values_)
        v *= f;
    return r;
}

VectorN VectorN::operator/(float f) const
{
    VectorN r(*this);
    for (float& v : r.values_)
        v /= f;
    return r;
}

VectorN VectorN::operator*(double f) const
{
    VectorN r(*this);
    // The factor keeps its double precision; only the product is rounded to float.
    for (float& v : r.values_)
        v = static_cast<float>(static_cast<double>(v) * f);
    return r;
}

VectorN VectorN::operator/(double f) const
{
    VectorN r(*this);
    for (float& v : r.values_)
        v = static_cast<float>(static_cast<double>(v) / f);
    return r;
}

VectorN& VectorN::operator+=(const VectorN& other)
{
    // Checked before the loop, so a throw leaves this vector unchanged.
    if (other.size() != size())
        throw std::invalid_argument("VectorN+ with differing size!");
    for (std::size_t i = 0; i < values_.size(); ++i)
        values_[i] += other.values_[i];
    return *this;
}

VectorN& VectorN::operator-=(const VectorN& other)
{
    if (other.size() != size())
        throw std::invalid_argument("VectorN- with differing size!");
    for (std::size_t i = 0; i < values_.size(); ++i)
        values_[i] -= other.values_[i];
    return *this;
}

double VectorN::MagnitudeQ() const
{
    double sum = 0.0;
    // Squaring in double avoids overflow: 1e30 squared is 1e60, far above the float limit of about
    // 3.4e38.
    for (float v : values_)
        sum += static_cast<double>(v) * static_cast<double>(v);
    return sum;
}

double VectorN::Magnitude() const
{
    return std::sqrt(MagnitudeQ());
}

void VectorN::Normalize()
{
    double m = Magnitude();
    // The exact comparison is enough, because even the smallest float has a nonzero square in
    // double, so a sum of 0 means that all elements are 0.
    if (values_.empty() || m == 0.0)
        return;
    for (float& v : values_)
        v = static_cast<float>(static_cast<double>(v) / m);
}

std::string VectorN::ToString() const
{
    std::string text = "(";
    // The longest finite float needs 43 characters here: sign, 39 digits, point and two decimals.
    char number[64];
    for (std::size_t i = 0; i < values_.size(); ++i) {
        // The blank goes before every element but the first: "(1.00 2.50)", and "()" for an empty
        // vector.
        if (i > 0)
            text += ' ';
        std::snprintf(number, sizeof number, "%.2f", static_cast<double>(values_[i]));
        text += number;
    }
    text += ')';
    return text;
}

} // namespace DataTypes
