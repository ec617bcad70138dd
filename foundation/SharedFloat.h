// A float that one thread writes while others read it, inside a value that is copied whole.
#pragma once

#include <atomic>

// Reads and writes are whole (relaxed atomics); a copy takes the value at that moment, so the
// class holding it stays a plain copyable value.
class SharedFloat {
public:
    SharedFloat(float value = 0.0f) : value_(value) {}
    SharedFloat(const SharedFloat& other) : value_(other.load()) {}
    SharedFloat& operator=(const SharedFloat& other)
    {
        value_.store(other.load(), std::memory_order_relaxed);
        return *this;
    }
    SharedFloat& operator=(float value)
    {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    float load() const { return value_.load(std::memory_order_relaxed); }
    operator float() const { return load(); }

private:
    std::atomic<float> value_;
};
