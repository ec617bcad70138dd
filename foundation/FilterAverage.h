// Moving average over a fixed window of the last samples (display voltage and current smoothing).
#pragma once

namespace DataTypes {

class FilterAverage {
public:
    static constexpr int maxWindow = 25;

    FilterAverage() : FilterAverage(5) {}
    // The window is clamped to 1 ... 25.
    explicit FilterAverage(int n);
    virtual ~FilterAverage() = default;

    void ResetFilter();
    // Stores x and returns the average of the window; unwritten slots count as 0.
    float GetNewAverage(float x);
    float GetAverage() const { return average_; }
    int GetWindow() const { return window_; }

private:
    int window_;
    float samples_[maxWindow] = {};
    int index_ = 0;
    float average_ = 0.0f;
};

} // namespace DataTypes
