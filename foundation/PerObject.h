// A value that belongs to one object, not to the state its copies share.
#pragma once

// A copy starts from Initial, and an assignment leaves the receiver's own value, so a class
// whose copy constructor and assignment are the compiler's still never hands on, say, an episode
// it has logged once already.
template <typename T, T Initial>
class PerObject {
public:
    PerObject() = default;
    PerObject(const PerObject& /*other*/) {}
    PerObject& operator=(const PerObject& /*other*/) { return *this; }
    PerObject& operator=(T value)
    {
        value_ = value;
        return *this;
    }
    operator T() const { return value_; }

private:
    T value_ = Initial;
};
