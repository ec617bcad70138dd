/*
 * Keeps the last samples in a ring and sums them anew for each average, so rounding errors do not
 * pile up as in a running sum.
 */
#include "foundation/FilterAverage.h"

namespace DataTypes {

FilterAverage::FilterAverage(int n) : window_(n < 1 ? 1 : (n > maxWindow ? maxWindow : n)) {}

void FilterAverage::ResetFilter()
{
    for (int i = 0; i < window_; ++i)
        samples_[i] = 0.0f;
    index_ = 0;
    average_ = 0.0f;
}

float FilterAverage::GetNewAverage(float x)
{
    ++index_;
    if (index_ >= window_)
        index_ = 0;
    samples_[index_] = x;
    float sum = 0.0f;
    for (int i = 0; i < window_; ++i)
        sum += samples_[i];
    average_ = sum / static_cast<float>(window_);
    return average_;
}

} // namespace DataTypes
