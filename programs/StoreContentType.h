// What a caller of ProgramMemory::SetVariable supplies, and so which conversion follows the store.
#pragma once

namespace Programs {

enum class StoreContentType : int {
    Number = 0,          // a number; no conversion
    JointsGiven = 1,     // a position given by its joint values; pose and angles are computed
    CartesianGiven = 2,  // a position given by its Cartesian pose; joint values are computed
    Unchanged = 3,       // a position stored as it is; no conversion
};

} // namespace Programs
