// Growable vector of floats for curves and path points of any dimension.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace DataTypes {

class VectorN {
public:
    VectorN() = default;
    explicit VectorN(std::size_t count, float value = 0.0f) : values_(count, value) {}
    VectorN(std::initializer_list<float> values) : values_(values) {}
    VectorN(const VectorN&) = default;
    VectorN(VectorN&&) = default;
    VectorN& operator=(const VectorN& other);
    VectorN& operator=(VectorN&&) = default;

    // The usual growable-array operations.
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    float& operator[](std::size_t i) { return values_[i]; }
    float operator[](std::size_t i) const { return values_[i]; }
    float& at(std::size_t i) { return values_.at(i); }
    float at(std::size_t i) const { return values_.at(i); }
    void push_back(float v) { values_.push_back(v); }
    void resize(std::size_t n, float value = 0.0f) { values_.resize(n, value); }
    void reserve(std::size_t n) { values_.reserve(n); }
    void clear() { values_.clear(); }
    float* data() { return values_.data(); }
    const float* data() const { return values_.data(); }
    std::vector<float>::iterator begin() { return values_.begin(); }
    std::vector<float>::iterator end() { return values_.end(); }
    std::vector<float>::const_iterator begin() const { return values_.begin(); }
    std::vector<float>::const_iterator end() const { return values_.end(); }

    // Sizes must agree; otherwise std::invalid_argument.
    VectorN operator+(const VectorN& other) const;
    VectorN operator-(const VectorN& other) const;
    VectorN operator-() const;
    VectorN operator*(float f) const;
    VectorN operator/(float f) const;
    // Widened to double for the operation, stored back as float.
    VectorN operator*(double f) const;
    VectorN operator/(double f) const;
    VectorN& operator+=(const VectorN& other);
    VectorN& operator-=(const VectorN& other);

    double Magnitude() const;
    double MagnitudeQ() const;
    // Leaves an empty or zero vector unchanged.
    void Normalize();

    // "(" + elements with two decimals separated by one blank + ")".
    std::string ToString() const;

private:
    std::vector<float> values_;
};

} // namespace DataTypes
